// repl::target::FlushRemoteRequest: a peer's flush (11) of one replica on
// the write-log datastore. When it answers, every write to the replica
// admitted before it is durable, the flush-done notices of those writes are
// queued for their sources, and the notices queued for the flush's sender
// have left ahead of the answer. It waits in the replica's barrier for the
// earlier writes, makes the write log durable up to its end, waits for the
// earlier writebacks where the replica does not keep its data in the log,
// and syncs the replica's pool when nothing else makes the data durable.
//
// Runs on workers; the barrier, the log and the writeback list deliver its
// events from their threads. Answers 0, -2 (no replica here), or -5 when
// the log gave the sync up (shutting down): the earlier writes may not be
// durable, so the sender must not take them for it.
#pragma once

#include <cstdint>

#include "fsstore/log.h"
#include "target/remote_request.h"

namespace repl::target {

class DataStore;
class Device;

class FlushRemoteRequest final : public RemoteRequest {
 public:
  enum fl_state : uint16_t { cleanup_st = sm::end + 1, flush_st, flush_wait_st, force_sync_st, get_device_st,
                             log_reserve_st, wait_version_st, wait_write_complete_st, wait_writeback_complete_st,
                             num_states = wait_writeback_complete_st };
  static constexpr uint32_t multi_node_bit = 16;
  static constexpr uint32_t abort_seconds = 1300;
  static constexpr uint16_t wait_version_seconds = 180;

  // 0 when the body is a whole flush body; -22 with an ERROR line.
  [[nodiscard]] static tq::Status check_message(const rpc& msg);

  FlushRemoteRequest(DataStore& ds, rpc::uptr msg);
  ~FlushRemoteRequest() override;
  static sm::TransitionTable& table();

  dm::dev_id dev_id() const { return dev_id_; }
  bool multi_node() const { return (flags_ >> multi_node_bit) & 1u; }

  // ---- actions
  void log_reserve(sm::Event e, void* data);
  void get_device_step(sm::Event e, void* data);
  void wait_write_complete(sm::Event e, void* data);
  void flush(sm::Event e, void* data);
  void wait_writeback_complete(sm::Event e, void* data);
  void writeback_complete(sm::Event e, void* data);
  void force_sync(sm::Event e, void* data);
  void cleanup(sm::Event e, void* data);
  void cleanup_flush_complete(sm::Event e, void* data);
  void cleanup_writeback_complete(sm::Event e, void* data);
  void reply_step(sm::Event e, void* data);

 private:
  Device& fs_dev() const;
  net::node_id sender() const;

  DataStore& fs_ds_;
  Tx tx_;
  // The barrier kinds whose completion is still owed to this request.
  EventSet wait_set_{EventType::write, EventType::flush};
  dm::dev_id dev_id_ = 0;
  uint32_t flags_ = 0;
  // The replica's log_data mode as this flush found it, before its barrier
  // wait: every step follows that one road, whatever the mode becomes
  // meanwhile (a switch ends once every write before it is stable, so the
  // writes this flush waits for stay in the mode it found, or are stable).
  bool logs_data_ = false;
  tq::intrusive_ptr<DeviceInterface> dev_ref_;
};

}  // namespace repl::target
