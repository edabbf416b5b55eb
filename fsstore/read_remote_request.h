// The target's reads of a replica on the write-log datastore, for a peer:
// ReadRemoteRequest answers `read` (4) with the blocks of a range, each
// with its write timestamp and (while target read checksums are on) its
// checksum; ReadCloneRemoteRequest answers `read_clone` (21) from a
// snapshot's file, with checksums and without timestamps;
// ReadWriteProxyRemoteRequest answers `read_write_proxy` (29): it reads a
// range here and forwards it as a `write_proxy` down a chain of replicas,
// answering with the chain's per-node statuses.
//
// Bytes still in the replica's range cache come from the cache, the rest
// from the replica file by native AIO (files opened for direct I/O) or by
// pread. Actions run on workers; AIO completions run on the worker that
// collects them and touch only their item, one timestamp slot, status_ and
// the atomic count of pending reads. A body the request cannot serve is
// refused before a request exists (check_*: -22 and an ERROR line); a block
// that cannot be read is flagged per block or fails the read with -5.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "messaging/net_types.h"
#include "messaging/rdwr_bodies.h"
#include "runtime/bounded_vector.h"
#include "runtime/iov_iter.h"
#include "runtime/kaio.h"
#include "runtime/reservation.h"
#include "runtime/sm_table.h"
#include "target/remote_request.h"

namespace repl::target {

class DataStore;
class Device;

// The node a received message came from (none when it names none).
net::node_id message_sender(const rpc& msg);

// The rows every read table shares: cancels and version changes ignored
// (but in wait_version), the abort and watch timeouts, resync events in end.
void read_request_common_rows(std::vector<sm::rule>& rows, uint32_t num_states, bool has_wait_version);

class ReadRemoteRequest : public RemoteRequest {
 public:
  // Bits of the read's flags this request reads or sets.
  enum flag_bit : uint32_t { multi_node_bit = 16, read_clean_bit = 19, repl_add_bit = 22, resync_bit = 23 };
  // One state list for the three machines; each table names the ones it uses.
  enum rd_state : uint16_t { get_device_st = sm::end + 1, reserve_memory_st, read_data_st, wait_version_st,
                             check_data_st, reserve_net_st, send_request_st, num_states = send_request_st };
  static constexpr uint32_t abort_seconds = 1300;
  static constexpr uint16_t wait_version_seconds = 180;
  // The largest read any sender makes: 1 MiB plus a block at each end. A
  // larger one would reserve read memory beyond the budget's maximum.
  static constexpr uint32_t max_blocks = 258;
  static constexpr size_t bs = 4096;

  struct no_stats_tag {};

  // 0 when a read body can be served: a size of 1 to max_blocks whole
  // blocks at a block offset that does not wrap. Otherwise -22 with an
  // ERROR line naming `what` and the sender.
  [[nodiscard]] static tq::Status check_body(const net::rdwr_req_body& b, net::node_id from, const char* what);
  // The same for a `read` message; fills `out` when it can be served.
  [[nodiscard]] static tq::Status check_message(const rpc& msg, net::rdwr_req_body* out);

  // Takes a message check_message accepted, with the body it found.
  ReadRemoteRequest(DataStore& ds, rpc::uptr msg, const net::rdwr_req_body& body);
  ~ReadRemoteRequest() override;

  // Each request lives in an object of the request pool of the thread that
  // makes it (the messaging thread, for the requests it serves itself) and
  // goes back to the list of the thread that frees it (a worker): no heap
  // allocation a request, and none handed between threads' arenas. A
  // larger derived kind comes from the heap.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

  static sm::TransitionTable& table();
  sched::io_origin cos() const override;
  bool has(flag_bit b) const { return (req_.flags_ >> b) & 1u; }
  const net::rdwr_req_body& body() const { return req_; }

  // ---- actions
  void get_device_step(sm::Event e, void* data);
  void reserve_memory(sm::Event e, void* data);
  virtual void read_data(sm::Event e, void* data);
  void reply_step(sm::Event e, void* data);

  // ---- for the AIO items (any worker)
  // The block at `off` could not be read: flagged in `ts` when timestamps
  // are collected, else the request fails with -5; an alert either way.
  void block_failed(io::off off, net::Timestamp* ts);
  // One pending read is over; the last one ends the read step.
  void read_done();

 protected:
  ReadRemoteRequest(const sm::TransitionTable& t, DataStore& ds, rpc::uptr msg, no_stats_tag);

  void init_stats();
  void complete_stats();
  // The response buffer: status 0, the block count, zeroed checksums (and
  // timestamps), then the data area on a 4096-byte boundary; the reply's
  // body, holding a machine reference until the messaging layer sent it.
  void alloc_response(bool with_timestamps);
  uint8_t* resp_checksums() const { return body_ + 8; }
  uint8_t* resp_data() const { return data_; }
  // Zeroes (read_clean) or looks up the timestamps of every block.
  void fill_timestamps();
  // After a failed block under read_clean: its real timestamp, so that the
  // sender sees which write it missed.
  virtual void get_timestamp(io::off off, net::Timestamp* slot);
  // Reads [offset, offset + size) into the iovecs: cached parts copied,
  // gaps read from the replica file. `ts` has one slot per block, or null.
  void do_read_data(net::Timestamp* ts, const iovec* iov, int iovcnt);
  void read_from_disk(int fd, iovec_iter& it, io::range r, net::Timestamp* ts);
  void read_from_disk_sync(int fd, iovec_iter& it, io::range r, net::Timestamp* ts);
  void read_from_disk_aio(int fd, iovec_iter& it, io::range r, net::Timestamp* ts);
  virtual void calc_checksums();
  // False (the step failed with -5 and an ERROR line) when the replica
  // file is not open.
  bool replica_open();
  // Gives the read memory back (also done by the destructor).
  void release_memory();
  Device& fs_dev() const;
  uint32_t blocks() const { return uint32_t(req_.size_.to_int() / int32_t(bs)); }
  io::range range() const { return io::range(req_.offset_, io::len(req_.size_.to_int())); }

  DataStore& fs_ds_;
  net::rdwr_req_body req_{};
  cdb::version remote_version_ = 0;
  // The response buffer (tq::read_buffers), owned by the request; body_ and
  // data_ point into it.
  void* buf_ = nullptr;
  uint8_t* body_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t body_len_ = 0;
  // One per block; copied into the response (whose timestamps may sit at
  // an offset the type's alignment does not allow) when it is sent.
  std::vector<net::Timestamp> timestamps_;
  // Reads still running; the submitting step counts one while it runs.
  std::atomic<int> num_pending_reads_{0};
  // A block failed where no timestamp could flag it: the read answers -5.
  std::atomic<bool> read_failed_{false};
  rm::reservation reserv_;
  tq::intrusive_ptr<DeviceInterface> dev_ref_;
  // A read body with timestamps to look up (not the proxy read's).
  bool has_read_body_ = true;
  bool stats_started_ = false;
};

class ReadCloneRemoteRequest final : public ReadRemoteRequest {
 public:
  // 0 when the snapshot read can be served (as check_body); fills the
  // body and the snapshot's id.
  [[nodiscard]] static tq::Status check_message(const rpc& msg, net::rdwr_req_body* out, dm::dev_id* clone);

  ReadCloneRemoteRequest(DataStore& ds, rpc::uptr msg, const net::rdwr_req_body& body, dm::dev_id clone);
  static sm::TransitionTable& table();

  void get_device_clone(sm::Event e, void* data);
  void read_data(sm::Event e, void* data) override;
  void reply_clone(sm::Event e, void* data);

 private:
  void calc_checksums() override;

  dm::dev_id clone_id_;
  int fd_ = -1;  // the device's snapshot descriptor (the device owns it)
};

class ReadWriteProxyRemoteRequest final : public ReadRemoteRequest {
 public:
  // 0 when the proxy read can be served: at least one target (the wire
  // allows none, and the forward needs a first one), a read body as
  // check_body, and timestamp ranges of whole blocks that cover it exactly
  // (the next node refuses anything else).
  [[nodiscard]] static tq::Status check_message(const rpc& msg, net::rdwr_req_body* out);

  ReadWriteProxyRemoteRequest(DataStore& ds, rpc::uptr msg, const net::rdwr_req_body& body);
  ~ReadWriteProxyRemoteRequest() override;
  static sm::TransitionTable& table();

  void read_data(sm::Event e, void* data) override;
  void check_data(sm::Event e, void* data);
  void reserve_net(sm::Event e, void* data);
  void send_request(sm::Event e, void* data);
  void process_response(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  void get_timestamp(io::off, net::Timestamp*) override {}

  net::node_id source_;
  bounded_vector<net::node_id, 5> targets_;
  size_t head_len_ = 0;  // the received head up to the end of the read body
  rpc proxy_msg_;
  rm::reservation send_reservation_;
};

}  // namespace repl::target
