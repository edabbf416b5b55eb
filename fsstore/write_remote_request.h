// repl::target::WriteRemoteRequest: one replicated write (or discard) on
// this node's replica in the write-log datastore. It reserves log space,
// credits toward the next node of its proxy chain and writeback memory,
// forwards the write down the chain without copying its data, records the
// blocks' timestamps, logs the data (or only its head), commits, answers
// by the reply rules, and then lives on as the dirty buffer the writeback
// list writes into the replica file, sending writeback-done (23) and
// flush-done (6) notices to the write's source.
//
// The machine's actions run on workers; the buffer and waiter hooks run on
// the writeback and log threads and touch only the buffer, the barrier, the
// batchers, atomics and events. A body the datastore would have to assert
// on is refused before a request exists (check_message: -22); data that does
// not match its checksums fails that write with -5 and an ERROR line.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "fsstore/log.h"
#include "fsstore/writeback_buf.h"
#include "messaging/net_types.h"
#include "messaging/rdwr_bodies.h"
#include "runtime/bounded_vector.h"
#include "runtime/prealloc_vector.h"
#include "runtime/reservation.h"
#include "target/remote_request.h"

namespace repl::target {

class DataStore;
class Device;

class WriteRemoteRequest final : public RemoteRequest, public io::writeback_buf, public Log::waiter {
 public:
  // Bits of the write's flags this request reads.
  enum flag_bit : uint32_t { flush_bit = 0, fua_bit = 1, multi_node_bit = 16, repair_bit = 17, discard_bit = 21,
                             resync_bit = 23 };
  enum wrr_state : uint16_t { get_device_st = sm::end + 1, log_reserve_st, reserve_cache_st, wait_version_st,
                          write_data_st, num_states = write_data_st };
  static constexpr uint32_t abort_seconds = 1300;
  static constexpr uint16_t wait_version_seconds = 180;

  struct TimestampRangeLsn {
    net::TimestampRange ts_range;
    Log::lsn_t lsn = Log::invalid_lsn;
  };

  // A write almost always carries one timestamp range: two are kept inside
  // the request, more go to the heap.
  using ranges_type = prealloc_vector<TimestampRangeLsn, 2>;

  // Where a checked message keeps its parts.
  struct layout {
    net::rdwr_req_body body;
    ranges_type ranges;
    uint32_t blocks = 0;
    BlockChecksum* chksum = nullptr;  // in the message; null for a discard
    const iovec* data_iov = nullptr;  // one 4096-byte iovec per block
    int data_iovcnt = 0;
  };

  // 0 when the write_proxy message can be served: a head within the first
  // iovec, at most 5 targets, whole blocks at a block offset that does not
  // wrap, timestamp ranges of whole blocks that cover the write exactly,
  // checksums that end the head's iovec and one 4096-byte iovec per block.
  // Otherwise -22 with an ERROR line.
  [[nodiscard]] static tq::Status check_message(const rpc& msg, layout* out = nullptr);

  // Takes a message check_message accepted, with what it found.
  WriteRemoteRequest(DataStore& ds, rpc::uptr msg, layout&& l);
  ~WriteRemoteRequest() override;

  // Each request lives in an object of the request pool of the thread that
  // makes it (the messaging thread, for the requests it serves itself) and
  // goes back to the list of the thread that frees it (a worker): no heap
  // allocation a request, and none handed between threads' arenas.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

  static sm::TransitionTable& table();

  // A write from this node with multi_node is queued, so the coordinator's
  // thread goes on; every other one runs its first step at once.
  void run() override;
  sched::io_origin cos() const override { return has(resync_bit) ? sched::resync : sched::user_io; }
  sched::parameters sched_parameters() const;
  net::node_id write_source() const { return write_source_; }
  bool data_logged() const;
  bool has(flag_bit b) const { return (req_.flags_ >> b) & 1u; }
  bool flush_or_fua() const { return has(flush_bit) || has(fua_bit); }
  bool multi_node() const { return has(multi_node_bit); }
  bool is_discard() const { return has(discard_bit); }
  uint32_t data_refs() const { return data_refs_.load(std::memory_order_acquire); }

  // ---- io::data_buf / io::writeback_buf hooks
  io::data_desc get_data() override;
  io::data_ref get_data_ref(io::range range) override;
  // A reader's response holds a data reference: the received message, whose
  // pages the bytes are, stays until the reader is done with them.
  void get_data_async(StateMachine& sm, io::range range) override;
  void release_data() override;
  void dispose() override;
  void write_done() override;
  bool needs_stable_write() override;
  bool needs_sync_now() override;
  bool sync_after_run() override;
  void flush_done(io::writeback_buf::state s) override;

  // ---- Log::waiter: the commit that holds the data is on disk, or the
  // log gave the wait up.
  void wait_done() override;
  void release() override;

  // The free function of the forwarded message.
  static void free_proxy(void* data, void* hint);

  // ---- actions
  void get_device_step(sm::Event e, void* data);
  void log_reserve(sm::Event e, void* data);
  void reserve_cache(sm::Event e, void* data);
  void on_reservation(sm::Event e, void* data);
  void write_data(sm::Event e, void* data);
  void data_stable(sm::Event e, void* data);
  void write_failed(sm::Event e, void* data);
  void receive_reply(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  void reservation_done();
  void net_reservation_acquired();
  void log_and_write_data();
  void write_data_single();
  void write_data_to_log();
  void update_timestamps();
  void update_timestamps_data_stable();
  void add_to_tx();
  void commit();
  void maybe_reply();
  void send_reply();
  void check_all_received();
  void notice_flush_done();
  // The first data block that does not match the checksum the sender sent
  // for it, or -1.
  int64_t first_bad_received_block() const;
  // Gives back whatever the three cache reservations still hold.
  void return_cache();
  Device& fs_dev() const;
  uint64_t object_charge() const;

  DataStore& fs_ds_;
  Tx tx_;
  // References to the received message's data: the request's own, the
  // forwarded copy's and every get_data_ref; at 0 the message is freed.
  std::atomic<uint32_t> data_refs_{1};
  rm::reservation proxy_reservation_;
  net::node_id write_source_;
  bounded_vector<net::node_id, 5> proxy_targets_;
  bool proxy_reply_received_ = false;
  bool reservation_done_ = false;
  // The device's log_data mode when the write was prepared.
  bool logged_ = false;
  // The received checksums were compared with the data on receipt.
  bool sums_checked_ = false;
  net::rdwr_req_body req_;
  ranges_type timestamps_;
  cdb::version remote_version_ = 0;
  size_t head_len_ = 0;  // the received head up to the end of the read/write body
  // The request's header and message id, so that the reply can go after
  // the message itself was freed.
  std::array<uint8_t, 64> saved_header_{};
  size_t saved_header_len_ = 0;
  zmq::zmq_id saved_id_ = 0;
  rm::reservation writeback_reserv_, read_on_restart_reserv_, resync_reserv_;
  int need_reservations_ = 0;
  int iov_data_idx_ = -1;
  int iovcnt_ = -1;
  // The log record's head, its checksums and one iovec per block: a write
  // of up to two blocks needs no allocation.
  prealloc_vector<iovec, 4> iov_;
  BlockChecksum* msg_chksum_ = nullptr;
  const iovec* msg_data_iov_ = nullptr;
  uint32_t blocks_ = 0;
  // The zero-block checksums a discard records when its data is not logged.
  std::vector<BlockChecksum> discard_chksums_;
  uint8_t record_head_[24] = {};
  // The forwarded message: its own head (the targets less the next node)
  // and the received data iovecs.
  std::vector<uint8_t> fwd_head_;
  std::vector<iovec> fwd_iov_;
  tq::intrusive_ptr<DeviceInterface> dev_ref_;
  stats::timestamp start_time_;
};

}  // namespace repl::target
