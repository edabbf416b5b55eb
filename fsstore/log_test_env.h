// Surroundings of the write-log tests: a private directory removed
// afterwards, a node-error reporter that records instead of ending the
// process, and the log lines a call wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/node_error.h"

namespace log_test {

struct temp_dir {
  std::string path;
  temp_dir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/tqlog.XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~temp_dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
};

// Records every node-error report (with errno as the reporter saw it)
// while it lives, and returns, so one process can run a table of failures.
class report_recorder {
 public:
  struct report {
    int32_t state;
    std::string function;
    int32_t alert;
    int err;
    uint64_t lsn;  // the alert's {u64 lsn} payload, when there is one
  };

  report_recorder() {
    reports().clear();
    prev_ = tq::set_node_error_reporter(record);
  }
  ~report_recorder() { tq::set_node_error_reporter(prev_); }
  report_recorder(const report_recorder&) = delete;
  report_recorder& operator=(const report_recorder&) = delete;

  static std::vector<report>& reports() {
    static std::vector<report> r;
    return r;
  }

 private:
  static void record(int32_t state, const char*, const char* function, int, int32_t alert, void* data) {
    const int err = errno;
    uint64_t lsn = 0;
    if (alert == tq::node_alert_log_checksum_failure && data != nullptr) lsn = *static_cast<uint64_t*>(data);
    reports().push_back({state, function, alert, err, lsn});
  }
  tq::node_error_report_fn prev_;
};

// The log line of one message as the process log writes it.
inline std::string log_line(const char* level, const std::string& msg) {
  return std::string("level=") + level + " msg=\"" + msg + "\"\n";
}

}  // namespace log_test
