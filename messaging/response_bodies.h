// Response bodies: each but the heartbeat's begins with the 32-bit status.
// Variable parts (checksums and timestamps of a read, proxy statuses,
// records, extents, set status entries) are read and written through memcpy
// accessors, only after body_check.h accepted the body's size.
#pragma once

#include <string_view>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "messaging/msg_id.h"
#include "messaging/wire.h"
#include "messaging/net_types.h"
#include "messaging/rpc_header.h"
#include "runtime/tq_assert.h"
#include "messaging/net_types.h"
#include "messaging/request_bodies.h"

namespace net {

// ---- responses ------------------------------------------------------------

struct version_mismatch_resp {
  tq::Status status_;
  int32_t pad_;
  cdb::version version_required_;
  explicit version_mismatch_resp(cdb::version required) noexcept
      : status_(tq::Status::stale), pad_(0), version_required_(required) {}
  // The version a received body asks for. A body off the wire need not lie
  // on an 8-byte boundary: read through a copy, never a cast pointer. The
  // caller checked that `body` holds sizeof(version_mismatch_resp) bytes.
  static cdb::version required_of(const void* body) noexcept {
    return wire::load<cdb::version>(wire::at(body, offsetof(version_mismatch_resp, version_required_)));
  }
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
