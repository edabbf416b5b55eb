// repl::target::tqv::WriteRemoteRequest: one replicated write (or discard)
// of a replica on the native volume store, served from a write_proxy message
// (plain writes and discards arrive converted into that form) that
// check_write (vud_request_checks.h) accepted.
//
// It finds the device, enters the device's barrier (request, writeback and
// flush kinds), takes a write lock on its byte range and reserves cache
// memory (a resync write from another node first in the resync pool). Then,
// under the lock: on a stable volume the data is checked against its
// checksums first (a mismatch answers -5, nothing cached or written), the
// buffer goes into the device's range cache (reads see it there until the
// store commits the block map) and to the store; only then is the lock let
// go and a plain write answered 0, so a newer overlapping write reaches the
// store behind it. A write with flush or FUA is answered once a durable
// flush of the volume covers its sequence number: on a volume answered with
// its journal written (one replica, mounted here) that takes a durable
// flush the request waits for. The store's completions then run through the
// buffer: the data on the device (a writeback-done notice on a stable
// volume), the flush (a flush-done notice, the flush kind of the barrier and
// the reservations given back) and the block-map commit (the buffer leaves
// the cache).
//
// A message that names further targets (a coordinator's chain) is sent on
// to the first of them without copying its data once its checksums passed,
// and the write is answered, with each target's status, once both this
// node's write and the next node's answer are in.
//
// Threads: the machine's actions run on workers; the buffer's completions
// run on workers of the callback handler, concurrently with the machine and
// with each other, and touch only the barrier, the batchers, atomics, the
// buffer and events sent to the machine. Reads borrow the data under the
// device cache's lock (buffer::get_data_ref_cache_locked). Lifetime: the
// machine's own reference ends with finish; the buffer holds one reference
// per store completion (written, flushed, committed) and one per read that
// borrowed the data; the message's data stays until the last of the write
// and its borrowers lets it go.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "messaging/rdwr_bodies.h"
#include "runtime/bounded_vector.h"
#include "runtime/brlock.h"
#include "runtime/reservation.h"
#include "runtime/tq_mutex.h"
#include "control/engine/iostats.h"
#include "target/proxy_forward.h"
#include "vud/vud_device.h"
#include "vud/vud_remote_request.h"
#include "vud/vud_request_checks.h"

namespace sm::type_id {
inline constexpr uint32_t VudWriteRemoteRequest = 70;
}  // namespace sm::type_id

namespace repl::target::tqv {

class WriteRemoteRequest final : public RemoteRequest {
 public:
  // Bits of the write's flags this request reads.
  enum flag_bit : uint32_t { flush_bit = 0, fua_bit = 1, multi_node_bit = 16, repair_bit = 17, discard_bit = 21,
                             resync_bit = 23 };
  enum wrr_state : uint16_t { get_device_st = sm::end + 1, wait_version_st, get_lock_st, reserve_cache_st,
                              write_data_st, num_states = write_data_st };
  static constexpr uint32_t abort_seconds = 1300;
  static constexpr uint16_t wait_version_seconds = 180;
  // Cache memory a write takes besides its data (all a discard takes).
  static constexpr uint64_t object_charge = 704;

  // The write's buffer: what the store and the device cache hold.
  class buffer final : public data_buf_interface {
   public:
    buffer(io::range range, const net::Timestamp& ts, WriteRemoteRequest* wrr, bool discard) noexcept
        : data_buf_interface(range, ts), wrr_(wrr), discard_(discard), sm_id_(wrr->id()) {}

    // A discard: zero blocks; else the write's data while it has it.
    io::data_desc get_data() override;
    void fsync_done(bool cancelled) override;
    void write_done() override;
    void stable() override;
    io::data_ref get_data_ref_cache_locked(io::range range, bool& release_wrr) override;
    void release_req_ref() override;
    uint64_t sm_id() const noexcept override { return sm_id_; }

    // One reference on the request per store completion.
    void add_req_refs();
    bool discard() const noexcept { return discard_; }
    int wrr_refs() const noexcept { return wrr_refs_.load(std::memory_order_acquire); }

   private:
    // References this buffer holds on wrr_; wrr_ is cleared by whoever
    // brings the count to 0, and nobody raises it from 0 again.
    std::atomic<int> wrr_refs_{0};
    std::atomic<WriteRemoteRequest*> wrr_;
    const bool discard_;
    const uint64_t sm_id_;  // the request's, kept past its last reference
  };

  // Takes a message check_write accepted, with what it found.
  WriteRemoteRequest(DataStore& ds, rpc::uptr msg, write_layout&& l);
  ~WriteRemoteRequest() override;

  static sm::TransitionTable& table();

  // A write this node sent itself with multi_node is queued for a worker,
  // so that the coordinator's thread goes on; any other runs its first step
  // at once.
  void run() override;
  sched::io_origin cos() const override { return has(resync_bit) ? sched::resync : sched::user_io; }

  bool has(flag_bit b) const { return (req_.flags_ >> b) & 1u; }
  bool flush_or_fua() const { return has(flush_bit) || has(fua_bit); }
  bool multi_node() const { return has(multi_node_bit); }
  bool is_discard() const { return has(discard_bit); }
  net::node_id write_source() const { return write_source_; }
  const net::Timestamp& ts() const { return req_.ts_; }
  uint32_t data_refs() const { return uint32_t(data_refs_.load(std::memory_order_acquire)); }
  // What the reservations hold now (observation).
  uint64_t writeback_reserved() const;
  uint64_t resync_reserved() const;
  const buffer& buf() const { return *buf_; }

  // ---- actions
  void get_device_step(sm::Event e, void* data);
  void get_lock(sm::Event e, void* data);
  void reserve_cache(sm::Event e, void* data);
  void write_data(sm::Event e, void* data);
  void data_stable(sm::Event e, void* data);
  void durable(sm::Event e, void* data);
  void write_failed(sm::Event e, void* data);
  void on_reservation(sm::Event e, void* data);
  void receive_reply(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

  // The free function of the forwarded message.
  static void free_proxy(void* data, void* hint);

  // ---- the store's completions, through the buffer
  void write_done();
  void fsync_done(bool cancelled);
  // The data for a reader: one more user of it, or an empty descriptor
  // once it is gone.
  io::data_desc get_data_ref();
  // One user of the data less; the last frees the message.
  void release_data();

 private:
  Device& dev() const { return *dev_ref_; }
  void send_reply();
  // Sends the write on to the next target.
  void forward();
  // Answers and ends once this node's write and the chain's answer are in.
  void check_done();
  // Whether a durable flush of the volume covers this write's sequence
  // number; otherwise registers the request as a flush waiter for it (it
  // gets fsync_done) and asks the store for the flush.
  bool durable_or_wait();
  void return_reservations();
  // The data's bytes while the write has them.
  io::data_desc data() const { return io::data_desc(data_iov_.data(), int(data_iov_.size())); }

  // Fixed at construction.
  const net::node_id write_source_;
  const net::rdwr_req_body req_;
  const cdb::version remote_version_;
  const uint8_t* const msg_chksum_;  // in the message; null for a discard
  const std::vector<iovec> data_iov_;  // in the message; none for a discard
  // The request's header and message id, so that the reply can go after
  // the message itself was freed.
  std::array<uint8_t, 64> saved_header_{};
  size_t saved_header_len_ = 0;
  zmq::zmq_id saved_id_ = 0;
  stats::timestamp start_time_;
  bounded_vector<net::node_id, 5> proxy_targets_;

  // Machine actions only (before the buffer is handed to the store).
  tq::brlock brlock_;
  tq::intrusive_ptr<Device> dev_ref_;
  tq::intrusive_ptr<buffer> buf_;
  // Set once the buffer went to the store (its completions then complete
  // the writeback and flush kinds of the barrier).
  bool submitted_ = false;
  // This node's part is done (answered as far as it goes).
  bool local_done_ = false;
  // The write went on to the next target and its answer is not in yet.
  bool proxy_pending_ = false;
  rm::reservation proxy_reservation_;
  ProxyForward fwd_;
  // Taken by the machine before submission; given back by the completions
  // (release_data, the flush completion) or the destructor, under
  // reserv_lock_, since two completions may run at once.
  mutable tq::mutex reserv_lock_;
  rm::reservation writeback_reserv_, resync_reserv_;
  // Users of the message data: the request, and each reader that borrowed
  // it (a borrowed share is never given back: the data then stays until the
  // request is destroyed).
  std::atomic<int> data_refs_{1};
};

}  // namespace repl::target::tqv
