// A test's view of the log's private state: the append position that
// appends would move, the tail segment, and whether the flush handlers were
// asked for space. One definition for every test of the log.
#pragma once

#include <mutex>

#include "fsstore/log.h"

struct LogTestAccess {
  // Moves the append position as appends would (their bytes are not written).
  static void set_lsn(Log& log, Log::lsn_t lsn) {
    std::lock_guard<tq::mutex> g(log.lock_);
    log.lsn_ = lsn;
  }
  static int last_used_seg(Log& log) {
    std::lock_guard<tq::mutex> g(log.lock_);
    return log.last_used_seg_;
  }
  static bool flush_started(Log& log) {
    std::lock_guard<tq::mutex> g(log.lock_);
    return log.flush_started_;
  }
  static size_t outstanding_refs(Log& log) {
    std::lock_guard<tq::mutex> g(log.outstanding_refs_lock_);
    return log.outstanding_refs_.size();
  }
};
