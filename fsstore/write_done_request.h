// repl::target::WriteDoneRequest: applies one write-done batch (message 5)
// from a coordinator: for each record, a timestamp-done record in its own
// write-log transaction and the update of the block timestamp map, then
// one answer to the sender.
//
// Runs as a machine on workers, one action at a time. The batch comes from
// outside: check_batch validates all of it (length, record boundaries, at
// most 5 nodes a record) before a request exists, so a malformed batch is
// answered -22 with nothing applied and never ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fsstore/log.h"
#include "messaging/rpc.h"
#include "runtime/status.h"
#include "target/request.h"

namespace net {
class write_done;
}

namespace repl::target {

class DataStore;

class WriteDoneRequest final : public Request {
 public:
  enum wdr_state : uint16_t { log_reserve_st = sm::end + 1, update_timestamps_st, next_block_st,
                              num_states = next_block_st };

  // 0 for a batch of one or more whole records with at most 5 nodes each
  // that fill exactly data_len_ bytes of a contiguous body; else -22 with
  // an ERROR line naming the sender.
  [[nodiscard]] static tq::Status check_batch(const rpc& msg);
  // Log space of one record of `num_nodes` nodes: 56 + 4 per node.
  static constexpr size_t record_bytes(uint32_t num_nodes) { return 56 + 4 * size_t(num_nodes); }

  // Takes a batch check_batch accepted.
  WriteDoneRequest(DataStore& ds, rpc::uptr msg);
  ~WriteDoneRequest() override;

  // Each request lives in an object of the request pool of the thread that
  // makes it (the messaging thread, for the requests it serves itself) and
  // goes back to the list of the thread that frees it (a worker): no heap
  // allocation a request, and none handed between threads' arenas.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

  static sm::TransitionTable& table();
  bool match_filter(const sm::Filter& f) const override;
  void run() override { run_start_event(sm::create, nullptr); }

  // The transactions used so far, one per record (tests).
  uint32_t records_applied() const { return records_applied_; }

  // ---- actions
  void log_reserve(sm::Event e, void* data);
  void update_timestamps(sm::Event e, void* data);
  void next_block(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  const net::write_done& record() const;

  DataStore& fs_ds_;
  rpc::uptr req_msg_;
  size_t rec_off_;  // the current record, in bytes from the body's start
  size_t remain_;   // bytes of records from the current one to the end
  Tx tx_;
  uint32_t records_applied_ = 0;
};

}  // namespace repl::target
