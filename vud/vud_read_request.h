// The reads of a replica on the native volume store, for a peer:
// ReadRemoteRequest answers `read` (4) with the blocks of a range, one
// checksum and one write timestamp per block; ReadCloneRemoteRequest
// answers `read_clone` (21) from a snapshot volume, with checksums and no
// timestamps.
//
// A read takes the replica's barrier as a request entry and a read lock on
// its range, then splits the range under the device cache's lock: pieces
// covered by writes the store has not committed yet are served from those
// writes (their bytes while the write still holds them, else the store's
// extent map of the write), the rest from the store's block map, in store
// reads of at most the store's largest read. With asynchronous reads on,
// the store answers each read on its reader thread and the request waits
// until every one has come back (num_pending_reads_ counts them, plus one
// for the issuing step).
//
// Threads: actions on workers, one at a time; read_done arrives as an event
// carrying the store's cookie. The request owns its response buffer (the
// messaging layer keeps a reference on the request until the body is sent)
// and the references on the cached writes it reads, until it ends. Bodies
// are checked before a request exists (vud_request_checks.h). A replica
// without a volume answers -5; a store read failure is a metadata failure
// of the store (system-monitor report, the process stops).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "messaging/net_types.h"
#include "messaging/rdwr_bodies.h"
#include "runtime/brlock.h"
#include "runtime/data_buf.h"
#include "runtime/reservation.h"
#include "runtime/sm_table.h"
#include "vud/vud_device.h"
#include "vud/vud_remote_request.h"

struct tw_emap;

namespace repl::target::tqv {

class DataStore;
struct read_callback_data;

class ReadRemoteRequest : public RemoteRequest {
 public:
  // Bits of the read's flags this request reads.
  enum flag_bit : uint32_t { read_clean_bit = 19, repl_add_bit = 22, resync_bit = 23 };
  // One state list for both machines; each table names the ones it uses.
  enum rd_state : uint16_t { get_device_st = sm::end + 1, wait_version_st, get_lock_st, reserve_memory_st,
                             read_data_st, wait_read_st, num_states = wait_read_st };
  static constexpr uint32_t abort_seconds = 1300;
  static constexpr uint16_t wait_version_seconds = 180;
  static constexpr size_t bs = 4096;

  // Takes a message check_read accepted, with the body it found.
  ReadRemoteRequest(DataStore& ds, rpc::uptr msg, const net::rdwr_req_body& body);
  ~ReadRemoteRequest() override;

  static sm::TransitionTable& table();
  sched::io_origin cos() const override;
  bool has(flag_bit b) const { return (req_.flags_ >> b) & 1u; }

  // ---- actions
  void get_device_step(sm::Event e, void* data);
  void get_lock(sm::Event e, void* data);
  void reserve_memory(sm::Event e, void* data);
  virtual void read_data(sm::Event e, void* data);
  // One asynchronous store read came back (data: its cookie).
  void read_done(sm::Event e, void* data);
  void wait_read(sm::Event e, void* data);
  void reply_step(sm::Event e, void* data);

 protected:
  ReadRemoteRequest(const sm::TransitionTable& t, DataStore& ds, rpc::uptr msg, const net::rdwr_req_body& body,
                    bool with_lock);

  // The response buffer: status 0, the block count, the checksums (and
  // room for the timestamps), then the data on a 4096-byte boundary; the
  // reply's body, holding a reference on the request until it was sent.
  void alloc_response(bool with_timestamps);
  uint32_t* resp_checksums() const;
  uint8_t* resp_data() const { return data_; }
  uint32_t blocks() const { return uint32_t(req_.size_.to_int() / int32_t(bs)); }
  io::range range() const { return io::range(req_.offset_, io::len(req_.size_.to_int())); }
  // Reads `r` of volume `fh` into `dst`, in store reads of at most the
  // store's largest read: per block the checksum into `csum` and the
  // timestamp into `ts` (each may be null); through the store's extent map
  // `cookie` of a cached write when given. Asynchronous reads are counted
  // in num_pending_reads_.
  void read_from_disk(FileHandle fh, uint8_t* dst, io::range r, net::Timestamp* ts, uint32_t* csum, tw_emap* cookie);
  // The replica's volume, or invalid_fh after failing the request (-5).
  FileHandle volume_or_fail();
  void complete_stats();

  net::rdwr_req_body req_{};
  cdb::version remote_version_ = 0;
  // The response buffer (tq::read_buffers), owned by the request; body_ and
  // data_ point into it.
  void* buf_ = nullptr;
  uint8_t* body_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t body_len_ = 0;
  // One per block, copied into the response (whose timestamps need not be
  // aligned for the type) when it is sent; empty for a snapshot read.
  std::vector<net::Timestamp> timestamps_;
  std::atomic<int> num_pending_reads_{0};
  rm::reservation reserv_;
  tq::brlock brlock_;
  // The cached writes the read met, held until it ends (a write's extent
  // map lives as long as its buffer).
  std::vector<io::ref> held_;
  bool stats_started_ = false;
};

class ReadCloneRemoteRequest final : public ReadRemoteRequest {
 public:
  ReadCloneRemoteRequest(DataStore& ds, rpc::uptr msg, const net::rdwr_req_body& body, dm::dev_id clone);
  static sm::TransitionTable& table();

  void get_device_clone(sm::Event e, void* data);
  void read_data(sm::Event e, void* data) override;

 private:
  const dm::dev_id clone_id_;
  FileHandle fh_ = invalid_fh;
};

}  // namespace repl::target::tqv
