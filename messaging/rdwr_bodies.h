// The read/write body carried by reads, writes and proxied writes, and the
// proxied write's own body. Built once in place; a received body is read
// through the memcpy accessors only after body_check.h accepted it, since the
// read/write body of a proxied write may lie at an offset that is only
// 4-aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace net
