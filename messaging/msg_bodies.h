// The bodies that follow the transport header of node-to-node messages.
//
// Each body is a little-endian structure built once in place (constructors
// write every field, padding as 0) and sent byte for byte; variable arrays
// follow a body directly. Received bodies are read only after
// net::validate_request / validate_response (body_check.h) accepted their
// size, and then through wire::load or the memcpy accessors below, since a
// received body need not be aligned. Layouts are pinned by static_asserts and
// by the table test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "messaging/msg_id.h"
#include "messaging/net_types.h"
#include "messaging/rpc_header.h"
#include "runtime/tq_assert.h"

namespace net {

// req::flag bit numbers the wire layer needs to size a body.
constexpr uint32_t req_flag_discard_bit = 21;
constexpr size_t block_size = 4096;

// ---- read/write body ------------------------------------------------------

struct rdwr_req_body {
  io::len32 size_;
  uint32_t flags_ = 0;
  dm::dev_id dev_id_ = 0;
  io::off offset_;
  dm::rset_id repl_set_id_ = 0;
  uint32_t num_timestamps_ = 0;
  Timestamp ts_;  // the first timestamp range overlays it when num_timestamps_ > 0

  static constexpr size_t fixed_size = 32;
  static constexpr size_t size_for(uint64_t n_ts) noexcept { return n_ts ? fixed_size + 32 * n_ts : 56; }

  rdwr_req_body() = default;
  rdwr_req_body(dm::dev_id dev, io::off off, io::len32 len, uint32_t flags, dm::rset_id rset,
                const Timestamp& ts) noexcept
      : size_(len), flags_(flags), dev_id_(dev), offset_(off), repl_set_id_(rset), num_timestamps_(0), ts_(ts) {}

  size_t size() const noexcept { return size_for(num_timestamps_); }
  bool discard() const noexcept { return (flags_ >> req_flag_discard_bit) & 1; }
  // Blocks of data the body covers. A size that is negative or not a whole
  // number of blocks is malformed (-22), whoever sent it.
  [[nodiscard]] tq::Status blocks_cnt(uint32_t& n) const noexcept;

  // Writes a body carrying the ranges [first, last) at dst (any alignment)
  // and returns its size; no ranges gives num_timestamps_ 0 and a zero ts_.
  template <class It>
  static size_t write(void* dst, dm::dev_id dev, io::off off, io::len32 len, uint32_t flags, dm::rset_id rset,
                      It first, It last) noexcept {
    rdwr_req_body b(dev, off, len, flags, rset, Timestamp{});
    uint32_t n = 0;
    for (; first != last; ++first, ++n) wire::store(wire::at(dst, fixed_size + 32 * size_t(n)), TimestampRange(*first));
    b.num_timestamps_ = n;
    std::memcpy(dst, &b, fixed_size);
    if (n == 0) wire::store(wire::at(dst, fixed_size), Timestamp{});
    return size_for(n);
  }
  static size_t write(void* dst, const rdwr_req_body& b) noexcept {
    wire::store(dst, b);
    return sizeof(b);
  }
  // The i-th timestamp range of a body read from `p`.
  static TimestampRange range_at(const void* p, uint32_t i) noexcept {
    return wire::load<TimestampRange>(wire::at(p, fixed_size + 32 * size_t(i)));
  }
};
static_assert(sizeof(rdwr_req_body) == 56);
static_assert(offsetof(rdwr_req_body, flags_) == 4 && offsetof(rdwr_req_body, dev_id_) == 8 &&
              offsetof(rdwr_req_body, offset_) == 16 && offsetof(rdwr_req_body, repl_set_id_) == 24 &&
              offsetof(rdwr_req_body, num_timestamps_) == 28 && offsetof(rdwr_req_body, ts_) == 32);

struct rdwr_req {
  msg_hdr hdr_;
  rdwr_req_body body_;

  rdwr_req(MsgId id, cdb::version v, dm::dev_id dev, io::off off, io::len32 len, uint32_t flags, dm::rset_id rset,
           const Timestamp& ts) noexcept
      : hdr_(id, v), body_(dev, off, len, flags, rset, ts) {}
};
static_assert(sizeof(rdwr_req) == 72 && offsetof(rdwr_req, body_) == 16);

// A proxied write: msg_hdr, source and target count, the targets, then the
// read/write body at 24 + 4n (which may be only 4-aligned), then for a
// write_proxy that is not a discard the checksums and the data.
class write_proxy_req {
 public:
  msg_hdr hdr_;
  proxy_req proxy_;

  static constexpr size_t fixed_size = 24;
  static constexpr size_t body_offset(uint64_t n_targets) noexcept { return fixed_size + 4 * n_targets; }
  // Bytes up to the end of the read/write body.
  static constexpr size_t head_size(uint64_t n_targets, uint64_t n_ts = 0) noexcept {
    return body_offset(n_targets) + rdwr_req_body::size_for(n_ts);
  }

  // Targets from [first, last) in iteration order (node ids or a node
  // subset's iterators); the caller provides head_size(count) bytes.
  template <class It>
  write_proxy_req(MsgId id, cdb::version v, node_id source, It first, It last, dm::dev_id dev, io::off off,
                  io::len32 len, uint32_t flags, dm::rset_id rset, const Timestamp& ts) noexcept
      : hdr_(id, v), proxy_{source, 0} {
    uint32_t n = put_targets(first, last);
    rdwr_req_body::write(wire::at(this, body_offset(n)), rdwr_req_body(dev, off, len, flags, rset, ts));
  }
  // The same with timestamp ranges in the body (read_write_proxy).
  template <class It, class RIt>
  write_proxy_req(MsgId id, cdb::version v, node_id source, It first, It last, dm::dev_id dev, io::off off,
                  io::len32 len, uint32_t flags, dm::rset_id rset, RIt rfirst, RIt rlast) noexcept
      : hdr_(id, v), proxy_{source, 0} {
    uint32_t n = put_targets(first, last);
    rdwr_req_body::write(wire::at(this, body_offset(n)), dev, off, len, flags, rset, rfirst, rlast);
  }

  // Readers over the bytes of a body (validated first).
  static uint32_t num_targets(const void* p) noexcept { return wire::load<uint32_t>(wire::at(p, 20)); }
  static node_id source(const void* p) noexcept { return wire::load<node_id>(wire::at(p, 16)); }
  static node_id target(const void* p, uint32_t i) noexcept {
    return wire::load<node_id>(wire::at(p, fixed_size + 4 * size_t(i)));
  }
  static const uint8_t* body_ptr(const void* p) noexcept { return wire::at(p, body_offset(num_targets(p))); }
  static rdwr_req_body body(const void* p) noexcept { return wire::load<rdwr_req_body>(body_ptr(p)); }
  static size_t head_size_of(const void* p) noexcept {
    return body_offset(num_targets(p)) + rdwr_req_body::size_for(body(p).num_timestamps_);
  }

 private:
  template <class It>
  uint32_t put_targets(It first, It last) noexcept {
    uint32_t n = 0;
    for (; first != last; ++first, ++n) wire::store(wire::at(this, fixed_size + 4 * size_t(n)), node_id(*first));
    proxy_.num_targets_ = n;
    return n;
  }
};
static_assert(sizeof(write_proxy_req) == 24 && offsetof(write_proxy_req, proxy_) == 16);

struct clone_req;
namespace v2 {
struct clone_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  dm::dev_id clone_dev_id_;
  bool readonly_;
  uint8_t pad_[7];

  clone_req() noexcept : clone_req(MsgId::null, 0, 0, 0, false) {}
  clone_req(MsgId id, cdb::version v, dm::dev_id dev, dm::dev_id clone, bool ro) noexcept
      : hdr_(id, v), dev_id_(dev), clone_dev_id_(clone), readonly_(ro), pad_{} {}
};
static_assert(sizeof(clone_req) == 40 && offsetof(clone_req, readonly_) == 32);
}  // namespace v2

struct clone_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  dm::dev_id clone_dev_id_;
  bool readonly_;
  uint8_t pad_[7];
  Timestamp ts_;

  clone_req() noexcept : clone_req(MsgId::null, 0, 0, 0, false, Timestamp{}) {}
  clone_req(MsgId id, cdb::version v, dm::dev_id dev, dm::dev_id clone, bool ro, const Timestamp& ts) noexcept
      : hdr_(id, v), dev_id_(dev), clone_dev_id_(clone), readonly_(ro), pad_{}, ts_(ts) {}
  // The current form of an older request: the timestamp is zero.
  explicit clone_req(const v2::clone_req& o) noexcept
      : clone_req(o.hdr_.msg_id_, o.hdr_.cluster_version_, o.dev_id_, o.clone_dev_id_, o.readonly_, Timestamp{}) {}
};
static_assert(sizeof(clone_req) == 64 && offsetof(clone_req, ts_) == 40);

struct flush_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  uint32_t flags_;
  uint32_t pad_;
  flush_req(cdb::version v, dm::dev_id dev, uint32_t flags) noexcept
      : hdr_(MsgId::flush, v), dev_id_(dev), flags_(flags), pad_(0) {}
};
static_assert(sizeof(flush_req) == 32 && offsetof(flush_req, flags_) == 24);

struct get_timestamps_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  io::off offset_;
  dm::rset_id repl_set_id_;
  uint32_t buf_size_;
  get_timestamps_req(cdb::version v, dm::dev_id dev, dm::rset_id rset, io::off off, uint32_t buf_size,
                     MsgId id = MsgId::get_timestamps) noexcept
      : hdr_(id, v), dev_id_(dev), offset_(off), repl_set_id_(rset), buf_size_(buf_size) {}
};
static_assert(sizeof(get_timestamps_req) == 40 && offsetof(get_timestamps_req, repl_set_id_) == 32);

// read_clnt / write_clnt; a write's data follows.
struct rdwr_clnt_req {
  msg_hdr hdr_;
  io::len32 size_;
  uint32_t flags_;
  dm::dev_id dev_id_;
  io::off offset_;
  rdwr_clnt_req(MsgId msg_id, dm::dev_id dev, io::len len, io::off off, uint32_t flags, cdb::version v) noexcept
      : hdr_(msg_id, v), size_(len), flags_(flags), dev_id_(dev), offset_(off) {
    TQ_ASSERT(msg_id == MsgId::read_clnt || msg_id == MsgId::write_clnt);
  }
  static const uint8_t* data(const void* p) noexcept { return wire::at(p, sizeof(rdwr_clnt_req)); }
};
static_assert(sizeof(rdwr_clnt_req) == 40 && offsetof(rdwr_clnt_req, offset_) == 32);

struct read_clone_req {
  msg_hdr hdr_;
  rdwr_req_body body_;
  dm::dev_id clone_id_;
  read_clone_req(cdb::version v, dm::dev_id dev, dm::dev_id clone, io::off off, io::len32 len,
                 const Timestamp& ts) noexcept
      : hdr_(MsgId::read_clone, v), body_(dev, off, len, 0, 0, ts), clone_id_(clone) {}
};
static_assert(sizeof(read_clone_req) == 80 && offsetof(read_clone_req, clone_id_) == 72);

struct remove_clone_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  dm::dev_id clone_id_;
  remove_clone_req(cdb::version v, dm::dev_id dev, dm::dev_id clone) noexcept
      : hdr_(MsgId::remove_clone, v), dev_id_(dev), clone_id_(clone) {}
};
static_assert(sizeof(remove_clone_req) == 32);

struct repl_add_rcv_status {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  dm::rset_id rset_id_;
  uint32_t pad_;
  repl_add_rcv_status(cdb::version v, dm::dev_id dev, dm::rset_id rset) noexcept
      : hdr_(MsgId::repl_add_rcv_status, v), dev_id_(dev), rset_id_(rset), pad_(0) {}
};
static_assert(sizeof(repl_add_rcv_status) == 32);

namespace v2 {
struct repl_add_snap_txfer {
  msg_hdr hdr_;
  dm::dev_id dev_id_, dest_id_, clone_id_, prev_clone_id_;
  dm::pool_id dest_pool_id_;
  dm::rset_id repl_set_id_;
  io::off start_offset_;
  uint64_t finalize_;
  uint32_t existing_;
  uint32_t pad_;
  repl_add_snap_txfer(cdb::version v, dm::dev_id dev, dm::dev_id dest, dm::dev_id clone, dm::dev_id prev,
                      dm::pool_id pool, dm::rset_id rset, io::off start, bool finalize, bool existing) noexcept
      : hdr_(MsgId::repl_add_new_transfer, v), dev_id_(dev), dest_id_(dest), clone_id_(clone),
        prev_clone_id_(prev), dest_pool_id_(pool), repl_set_id_(rset), start_offset_(start),
        finalize_(finalize ? 1 : 0), existing_(existing ? 1 : 0), pad_(0) {}
};
static_assert(sizeof(repl_add_snap_txfer) == 80 && offsetof(repl_add_snap_txfer, dest_pool_id_) == 48 &&
              offsetof(repl_add_snap_txfer, finalize_) == 64 && offsetof(repl_add_snap_txfer, existing_) == 72);
}  // namespace v2

struct repl_add_snap_txfer {
  msg_hdr hdr_;
  dm::dev_id dev_id_, dest_id_, clone_id_, prev_clone_id_;
  dm::pool_id dest_pool_id_;
  dm::rset_id repl_set_id_;
  io::off start_offset_;
  uint64_t finalize_;
  uint32_t existing_;
  uint32_t pad_;
  Timestamp ts_;
  repl_add_snap_txfer(cdb::version v, dm::dev_id dev, dm::dev_id dest, dm::dev_id clone, dm::dev_id prev,
                      dm::pool_id pool, dm::rset_id rset, io::off start, bool finalize, bool existing,
                      const Timestamp& ts) noexcept
      : hdr_(MsgId::repl_add_new_transfer, v), dev_id_(dev), dest_id_(dest), clone_id_(clone),
        prev_clone_id_(prev), dest_pool_id_(pool), repl_set_id_(rset), start_offset_(start),
        finalize_(finalize ? 1 : 0), existing_(existing ? 1 : 0), pad_(0), ts_(ts) {}
};
static_assert(sizeof(repl_add_snap_txfer) == 104 && offsetof(repl_add_snap_txfer, ts_) == 80);

struct get_diff_extents_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_, clone_id_, prev_clone_id_;
  io::off offset_;
  uint32_t num_extents_;
  uint32_t pad_;
  get_diff_extents_req(cdb::version v, dm::dev_id dev, dm::dev_id clone, dm::dev_id prev, io::off off,
                       uint32_t num_extents) noexcept
      : hdr_(MsgId::get_diff_extents, v), dev_id_(dev), clone_id_(clone), prev_clone_id_(prev), offset_(off),
        num_extents_(num_extents), pad_(0) {}
};
static_assert(sizeof(get_diff_extents_req) == 56 && offsetof(get_diff_extents_req, num_extents_) == 48);

struct device_status_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  device_status_req(cdb::version v, dm::dev_id dev) noexcept : hdr_(MsgId::device_status, v), dev_id_(dev) {}
};
static_assert(sizeof(device_status_req) == 24);

struct device_cache_status_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  device_cache_status_req(cdb::version v, dm::dev_id dev) noexcept
      : hdr_(MsgId::device_cache_status, v), dev_id_(dev) {}
};
static_assert(sizeof(device_cache_status_req) == 24);

enum class repl_add_checksum_type : uint32_t { md5 = 0, md5_data = 1 };

struct get_vol_checksum_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_, clone_id_;
  repl_add_checksum_type checksum_type_;
  bool is_snap_;
  uint8_t pad_[3];
  get_vol_checksum_req(cdb::version v, dm::dev_id dev, dm::dev_id clone, repl_add_checksum_type t,
                       bool is_snap) noexcept
      : hdr_(MsgId::get_vol_checksum, v), dev_id_(dev), clone_id_(clone), checksum_type_(t), is_snap_(is_snap),
        pad_{} {}
};
static_assert(sizeof(get_vol_checksum_req) == 40 && offsetof(get_vol_checksum_req, is_snap_) == 36);

struct cancel_req {
  msg_hdr hdr_;
  sequence seq_;
  uint32_t pad_;
  explicit cancel_req(sequence seq) noexcept : hdr_(MsgId::cancel, msg_hdr::any_version), seq_(seq), pad_(0) {}
};
static_assert(sizeof(cancel_req) == 24);

struct ping_req {
  msg_hdr hdr_;
  ping_req() noexcept : hdr_(MsgId::ping, msg_hdr::any_version) {}
};
static_assert(sizeof(ping_req) == 16);

// The head of a write-done batch; data_len_ bytes of records follow.
struct write_done_req {
  msg_hdr hdr_;
  uint32_t data_len_;
  uint32_t pad_;
  write_done_req(MsgId id, cdb::version v, uint32_t data_len) noexcept : hdr_(id, v), data_len_(data_len), pad_(0) {}
};
static_assert(sizeof(write_done_req) == 24);

// The 32-byte record of flush-done and writeback-done batches.
struct wb_done_record {
  io::off offset_;
  Timestamp ts_;
};
static_assert(sizeof(wb_done_record) == 32);

struct snapmove_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_, src_id_, dst_id_;
  bool make_rw_;
  uint8_t pad[7];
  snapmove_req(MsgId id, cdb::version v, dm::dev_id dev, dm::dev_id src, dm::dev_id dst, bool make_rw) noexcept
      : hdr_(id, v), dev_id_(dev), src_id_(src), dst_id_(dst), make_rw_(make_rw), pad{} {}
};
static_assert(sizeof(snapmove_req) == 48 && offsetof(snapmove_req, make_rw_) == 40);

struct snap_sndrcv_req {
  msg_hdr hdr_;
  dm::pool_id pool_id_;
  uint32_t pad0_ = 0;
  dm::dev_id dev_id_ = 0, parent_id_ = 0, snap_id_ = 0;
  uint64_t offset_ = 0;
  uint32_t size_ = 0;
  uint32_t pad_ = 0;
  uint64_t chksum_ = 0;
};
static_assert(sizeof(snap_sndrcv_req) == 72 && offsetof(snap_sndrcv_req, dev_id_) == 24 &&
              offsetof(snap_sndrcv_req, size_) == 56 && offsetof(snap_sndrcv_req, chksum_) == 64);

// ---- bodies without msg_hdr ----------------------------------------------

struct heartbeat_req {
  MsgId msg_id_;
  sequence send_seq_;
  sequence recv_seq_;
  heartbeat_req(sequence send, sequence recv) noexcept : msg_id_(MsgId::heartbeat), send_seq_(send), recv_seq_(recv) {}
};
static_assert(sizeof(heartbeat_req) == 12);

// The head of a heartbeat reply; num_outstanding_ sequences and 4 zero
// bytes follow.
struct heartbeat_resp {
  MsgId msg_id_;
  sequence send_seq_;
  sequence recv_seq_;
  uint32_t pad_;
  cdb::version start_version_;
  uint32_t num_outstanding_;

  static constexpr size_t fixed_size = 28;
  static constexpr size_t size(uint64_t n) noexcept { return 32 + 4 * n; }
  // Writes the whole reply at dst (size(count) bytes).
  template <class It>
  static size_t write(void* dst, sequence send, sequence recv, cdb::version start, It first, It last) noexcept {
    uint32_t n = 0;
    for (; first != last; ++first, ++n) wire::store(wire::at(dst, fixed_size + 4 * size_t(n)), sequence(*first));
    wire::store(wire::at(dst, fixed_size + 4 * size_t(n)), uint32_t{0});
    wire::store(dst, MsgId::heartbeat);
    wire::store(wire::at(dst, 4), send);
    wire::store(wire::at(dst, 8), recv);
    wire::store(wire::at(dst, 12), uint32_t{0});
    wire::store(wire::at(dst, 16), start);
    wire::store(wire::at(dst, 24), n);
    return size(n);
  }
  static sequence outstanding(const void* p, uint32_t i) noexcept {
    return wire::load<sequence>(wire::at(p, fixed_size + 4 * size_t(i)));
  }
};
static_assert(offsetof(heartbeat_resp, start_version_) == 16 && offsetof(heartbeat_resp, num_outstanding_) == 24);

struct flush_clnt_req {
  MsgId msg_id_;
  uint32_t pad_;
  dm::dev_id dev_id_;
  explicit flush_clnt_req(dm::dev_id dev) noexcept : msg_id_(MsgId::flush_clnt), pad_(0), dev_id_(dev) {}
};
static_assert(sizeof(flush_clnt_req) == 16);

struct scan_req {
  MsgId msg_id;
  bool resume;
  uint8_t pad[3];
  explicit scan_req(bool r) noexcept : msg_id(MsgId::device_scan), resume(r), pad{} {}
};
static_assert(sizeof(scan_req) == 8);

// ---- responses ------------------------------------------------------------

struct version_mismatch_resp {
  tq::Status status_;
  int32_t pad_;
  cdb::version version_required_;
  explicit version_mismatch_resp(cdb::version required) noexcept
      : status_(tq::Status::stale), pad_(0), version_required_(required) {}
};
static_assert(sizeof(version_mismatch_resp) == 16);

// A read reply: status, block count n, n checksums, n timestamps at 8 + 4n
// (4-aligned only when n is odd), then n blocks of data.
struct read_resp {
  tq::Status status_;
  uint32_t num_blocks_;

  static constexpr size_t head_size(uint64_t n) noexcept { return 8 + 28 * n; }
  static constexpr size_t size(uint64_t n) noexcept { return head_size(n) + block_size * n; }
  static constexpr size_t timestamps_offset(uint64_t n) noexcept { return 8 + 4 * n; }

  read_resp(tq::Status s, uint32_t n) noexcept : status_(s), num_blocks_(n) {}

  static uint32_t num_blocks(const void* p) noexcept { return wire::load<uint32_t>(wire::at(p, 4)); }
  static uint32_t checksum_at(const void* p, uint32_t i) noexcept { return wire::load<uint32_t>(wire::at(p, 8 + 4 * size_t(i))); }
  static void set_checksum(void* p, uint32_t i, uint32_t c) noexcept { wire::store(wire::at(p, 8 + 4 * size_t(i)), c); }
  // The i-th timestamp; i must be below the block count (a caller's loop
  // bound, not input).
  static Timestamp get_timestamp_at(const void* p, uint32_t idx) noexcept {
    TQ_ASSERT(idx < num_blocks(p));
    return wire::load<Timestamp>(wire::at(p, timestamps_offset(num_blocks(p)) + 24 * size_t(idx)));
  }
  static void set_timestamp(void* p, uint32_t i, const Timestamp& ts) noexcept {
    wire::store(wire::at(p, timestamps_offset(num_blocks(p)) + 24 * size_t(i)), ts);
  }
  // Copies the n timestamps of a reply that must carry exactly n (> 0)
  // blocks; a reply with another count is malformed (-22).
  [[nodiscard]] static tq::Status get_timestamps(const void* p, uint32_t n, Timestamp* out) noexcept;
  static size_t data_offset(const void* p) noexcept { return head_size(num_blocks(p)); }
};
static_assert(sizeof(read_resp) == 8);

// A proxied write's reply: status, target count n, n {node, status}.
struct write_proxy_resp {
  tq::Status status_;
  proxy_resp proxy_resp_;

  static constexpr size_t size(uint64_t n) noexcept { return 8 + 8 * n; }
  write_proxy_resp(tq::Status s, uint32_t n) noexcept : status_(s), proxy_resp_{n} {}
  static uint32_t num_targets(const void* p) noexcept { return wire::load<uint32_t>(wire::at(p, 4)); }
  static proxy_resp::target_status target_at(const void* p, uint32_t i) noexcept {
    return wire::load<proxy_resp::target_status>(wire::at(p, 8 + 8 * size_t(i)));
  }
  static void set_target(void* p, uint32_t i, proxy_resp::target_status t) noexcept {
    wire::store(wire::at(p, 8 + 8 * size_t(i)), t);
  }
};
static_assert(sizeof(write_proxy_resp) == 8);

struct get_timestamps_resp {
  tq::Status status_;
  uint32_t num_brec_;
  uint32_t eof_;
  uint32_t pad_;
  uint64_t total_recs_;
  static constexpr size_t size(uint64_t n) noexcept { return 24 + 72 * n; }
  get_timestamps_resp(tq::Status s, uint32_t num_brec, uint32_t eof, uint64_t total) noexcept
      : status_(s), num_brec_(num_brec), eof_(eof), pad_(0), total_recs_(total) {}
  static TimestampRecord record_at(const void* p, uint32_t i) noexcept {
    return wire::load<TimestampRecord>(wire::at(p, 24 + 72 * size_t(i)));
  }
};
static_assert(sizeof(get_timestamps_resp) == 24);

struct find_timestamps_resp {
  tq::Status status_;
  uint32_t pad_;
  static constexpr size_t size(uint64_t n) noexcept { return 8 + 24 * n; }
  explicit find_timestamps_resp(tq::Status s) noexcept : status_(s), pad_(0) {}
  static Timestamp timestamp_at(const void* p, uint32_t i) noexcept {
    return wire::load<Timestamp>(wire::at(p, 8 + 24 * size_t(i)));
  }
};
static_assert(sizeof(find_timestamps_resp) == 8);

struct read_clnt_resp {
  tq::Status status_;
  explicit read_clnt_resp(tq::Status s) noexcept : status_(s) {}
};
static_assert(sizeof(read_clnt_resp) == 4);

// The in-memory record a target fills a replica-add status reply from.
struct repl_add_status {
  tq::Status status_;
  uint32_t pad1_ = 0;
  dm::dev_id dest_id_ = 0, clone_id_ = 0, prev_clone_id_ = 0;
  io::off start_offset_;
  io::len bytes_done_;
  cdb::version version_ = 0;
  uint32_t done_ = 0;
  uint32_t pad2_ = 0;
  Timestamp ts_;
  explicit repl_add_status(cdb::version v) noexcept : status_(0), version_(v) {}
};
static_assert(sizeof(repl_add_status) == 88 && offsetof(repl_add_status, ts_) == 64);

namespace v2 {
struct repl_add_rcv_status_resp {
  tq::Status status_;
  uint32_t pad1_;
  dm::dev_id dest_id_, clone_id_, prev_clone_id_;
  io::off start_offset_;
  io::len bytes_done_;
  cdb::version version_;
  uint32_t done_;
  uint32_t pad2_;
  repl_add_rcv_status_resp(tq::Status s, dm::dev_id dest, dm::dev_id clone, dm::dev_id prev, io::off start,
                           io::len done_bytes, cdb::version v, bool done) noexcept
      : status_(s), pad1_(0), dest_id_(dest), clone_id_(clone), prev_clone_id_(prev), start_offset_(start),
        bytes_done_(done_bytes), version_(v), done_(done ? 1 : 0), pad2_(0) {}
  explicit repl_add_rcv_status_resp(const repl_add_status& r) noexcept
      : repl_add_rcv_status_resp(r.status_, r.dest_id_, r.clone_id_, r.prev_clone_id_, r.start_offset_,
                                 r.bytes_done_, r.version_, r.done_ != 0) {}
};
static_assert(sizeof(repl_add_rcv_status_resp) == 64 && offsetof(repl_add_rcv_status_resp, done_) == 56);
}  // namespace v2

struct repl_add_rcv_status_resp {
  tq::Status status_;
  uint32_t pad1_;
  dm::dev_id dest_id_, clone_id_, prev_clone_id_;
  io::off start_offset_;
  io::len bytes_done_;
  cdb::version version_;
  uint32_t done_;
  uint32_t pad2_;
  Timestamp ts_;
  repl_add_rcv_status_resp(tq::Status s, dm::dev_id dest, dm::dev_id clone, dm::dev_id prev, io::off start,
                           io::len done_bytes, cdb::version v, bool done, const Timestamp& ts) noexcept
      : status_(s), pad1_(0), dest_id_(dest), clone_id_(clone), prev_clone_id_(prev), start_offset_(start),
        bytes_done_(done_bytes), version_(v), done_(done ? 1 : 0), pad2_(0), ts_(ts) {}
  explicit repl_add_rcv_status_resp(const repl_add_status& r) noexcept
      : repl_add_rcv_status_resp(r.status_, r.dest_id_, r.clone_id_, r.prev_clone_id_, r.start_offset_,
                                 r.bytes_done_, r.version_, r.done_ != 0, r.ts_) {}
  // The current form of an older reply: the timestamp is zero.
  explicit repl_add_rcv_status_resp(const v2::repl_add_rcv_status_resp& o) noexcept
      : repl_add_rcv_status_resp(o.status_, o.dest_id_, o.clone_id_, o.prev_clone_id_, o.start_offset_,
                                 o.bytes_done_, o.version_, o.done_ != 0, Timestamp{}) {}
};
static_assert(sizeof(repl_add_rcv_status_resp) == 88 && offsetof(repl_add_rcv_status_resp, ts_) == 64);

struct get_diff_extents_resp {
  struct extent {
    uint64_t offset;
    uint64_t num_blocks;
    extent(uint64_t off, uint64_t n) noexcept : offset(off), num_blocks(n) {}
    // The blocks the range touches, from its start as given.
    explicit extent(const io::range& r) noexcept;
  };
  tq::Status status_;
  uint32_t num_extents_;
  uint32_t eof_;
  uint32_t pad_;
  uint64_t truncate_size_;
  static constexpr size_t size(uint64_t n) noexcept { return 24 + 16 * n; }
  get_diff_extents_resp(tq::Status s, uint32_t n, uint32_t eof, uint64_t truncate) noexcept
      : status_(s), num_extents_(n), eof_(eof), pad_(0), truncate_size_(truncate) {}
  static extent extent_at(const void* p, uint32_t i) noexcept { return wire::load<extent>(wire::at(p, 24 + 16 * size_t(i))); }
};
static_assert(sizeof(get_diff_extents_resp) == 24 && sizeof(get_diff_extents_resp::extent) == 16);

struct device_status_resp {
  tq::Status status_;
  int32_t num_entries_;
  bool mounted_;
  uint8_t pad_[7];
  static constexpr size_t size(uint64_t n) noexcept { return 16 + 320 * n; }
  device_status_resp(tq::Status s, int32_t n, bool mounted) noexcept
      : status_(s), num_entries_(n), mounted_(mounted), pad_{} {}
  static block_status entry_at(const void* p, uint32_t i) noexcept {
    return wire::load<block_status>(wire::at(p, 16 + 320 * size_t(i)));
  }
};
static_assert(sizeof(device_status_resp) == 16);

struct device_cache_status_resp {
  tq::Status status_;
  uint32_t pad_;
  uint64_t num_dirty_;
  device_cache_status_resp(tq::Status s, uint64_t dirty) noexcept : status_(s), pad_(0), num_dirty_(dirty) {}
};
static_assert(sizeof(device_cache_status_resp) == 16);

// status, pad, length, then the checksum bytes.
struct get_vol_checksum_resp {
  tq::Status hdr;
  uint32_t pad;
  uint64_t len_checksum_;
  static constexpr size_t size(uint64_t len) noexcept { return 16 + len; }
  // With status 0 the checksum bytes follow the head (the caller provides
  // size(checksum.size()) bytes); with any other status nothing does.
  get_vol_checksum_resp(tq::Status s, std::string_view checksum) noexcept;
  static std::string_view checksum(const void* p) noexcept {
    return {reinterpret_cast<const char*>(wire::at(p, 16)), static_cast<size_t>(wire::load<uint64_t>(wire::at(p, 8)))};
  }
};
static_assert(sizeof(get_vol_checksum_resp) == 16);

}  // namespace net
