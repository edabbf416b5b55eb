// The value types of the block timestamp map: the key of one block
// (ts::BlockLocator), a write timestamp and its order (ts::Timestamp), the
// value held per block (ts::TimestampLSN), the 72-byte record the level
// files and listings carry, and the per-volume statistics records.
//
// Plain values with pinned layouts; nothing here locks or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "messaging/cluster_types.h"
#include "messaging/net_types.h"
#include "messaging/node_id.h"

namespace ts {

using lsn_t = uint64_t;
inline constexpr lsn_t invalid_lsn = ~lsn_t(0);
inline constexpr uint64_t block_size = 4096;
inline constexpr uint32_t max_stable_nodes = 5;

struct BlockLocator {
  dm::dev_id dev_id_ = 0;
  uint64_t offset_ = 0;  // bytes, a multiple of 4096
  dm::rset_id repl_set_id_ = 0;
  uint32_t pad_ = 0;

  BlockLocator() = default;
  BlockLocator(dm::dev_id dev, uint64_t offset, dm::rset_id rset) : dev_id_(dev), offset_(offset), repl_set_id_(rset) {}
  explicit BlockLocator(const net::BlockLocator& b)
      : dev_id_(b.dev_id_), offset_(b.offset_.to_ulong()), repl_set_id_(b.repl_set_id_) {}

  // The block `i` blocks further on.
  BlockLocator next(uint64_t i = 1) const { return {dev_id_, offset_ + i * block_size, repl_set_id_}; }
  net::BlockLocator to_net() const {
    net::BlockLocator b;
    b.dev_id_ = dev_id_;
    b.offset_ = io::off(offset_);
    b.repl_set_id_ = repl_set_id_;
    return b;
  }

  friend bool operator==(const BlockLocator& a, const BlockLocator& b) noexcept {
    return a.dev_id_ == b.dev_id_ && a.offset_ == b.offset_ && a.repl_set_id_ == b.repl_set_id_;
  }
  // The order of the level files and of listings: volume, set, offset.
  friend bool operator<(const BlockLocator& a, const BlockLocator& b) noexcept {
    if (a.dev_id_ != b.dev_id_) return a.dev_id_ < b.dev_id_;
    if (a.repl_set_id_ != b.repl_set_id_) return a.repl_set_id_ < b.repl_set_id_;
    return a.offset_ < b.offset_;
  }
};
static_assert(sizeof(BlockLocator) == 24 && offsetof(BlockLocator, repl_set_id_) == 16);

struct BlockLocatorHash {
  size_t operator()(const BlockLocator& b) const noexcept {
    return size_t(b.dev_id_ ^ b.offset_ ^ uint64_t(b.repl_set_id_));
  }
};

struct Timestamp {
  cdb::version version_ = 0;
  uint64_t time_ = 0;
  net::node_id node_;
  uint32_t invalid_ = 0;  // 1: a tombstone

  Timestamp() = default;
  Timestamp(cdb::version v, uint64_t t, net::node_id n, uint32_t invalid = 0)
      : version_(v), time_(t), node_(n), invalid_(invalid) {}
  explicit Timestamp(const net::Timestamp& t) : version_(t.version_), time_(t.time_), node_(t.node_) {}

  // Version and time both 0: no timestamp.
  bool empty() const noexcept { return version_ == 0 && time_ == 0; }
  bool tombstone() const noexcept { return invalid_ != 0; }
  net::Timestamp to_net() const {
    net::Timestamp t;
    t.version_ = version_;
    t.time_ = time_;
    t.node_ = node_;
    return t;
  }
};
static_assert(sizeof(Timestamp) == 24 && offsetof(Timestamp, node_) == 16);

// Older and newer: version first, then time, both unsigned; node and the
// tombstone flag take no part.
inline bool operator<(const Timestamp& a, const Timestamp& b) noexcept {
  return a.version_ < b.version_ || (a.version_ == b.version_ && a.time_ < b.time_);
}
inline bool operator>(const Timestamp& a, const Timestamp& b) noexcept { return b < a; }

struct TimestampLSN {
  Timestamp ts_;
  lsn_t lsn_ = invalid_lsn;
  uint8_t checkpoint_id_ = 0;
  uint8_t num_nodes_ = 0;
  uint16_t pad_ = 0;
  net::node_id stable_nodes_[max_stable_nodes] = {};

  TimestampLSN() = default;
  TimestampLSN(const Timestamp& ts, lsn_t lsn, uint8_t checkpoint_id) : ts_(ts), lsn_(lsn), checkpoint_id_(checkpoint_id) {}

  bool pending() const noexcept { return !ts_.tombstone() && num_nodes_ == 0; }
};
static_assert(sizeof(TimestampLSN) == 56 && offsetof(TimestampLSN, stable_nodes_) == 36);

namespace disk {

// One block's record in a level file and in a listing: 72 bytes.
struct TimestampRecord {
  BlockLocator bl_;
  Timestamp ts_;
  uint32_t num_nodes_ = 0;
  net::node_id stable_nodes_[max_stable_nodes] = {};
};
static_assert(sizeof(TimestampRecord) == 72 && offsetof(TimestampRecord, num_nodes_) == 48 &&
              offsetof(TimestampRecord, stable_nodes_) == 52);

}  // namespace disk

// A map entry as a record; node slots past num_nodes_ hold 0xFFFFFFFF.
inline disk::TimestampRecord strip_lsn(const BlockLocator& bl, const TimestampLSN& v) {
  disk::TimestampRecord r;
  r.bl_ = bl;
  r.bl_.pad_ = 0;
  r.ts_ = v.ts_;
  r.num_nodes_ = v.num_nodes_;
  for (uint32_t i = 0; i < max_stable_nodes; ++i)
    r.stable_nodes_[i] = i < v.num_nodes_ ? v.stable_nodes_[i] : net::node_id(0xFFFFFFFFu);
  return r;
}

namespace stats {

struct device_key {
  dm::dev_id dev_id_ = 0;
  dm::rset_id repl_set_id_ = 0;
  friend bool operator==(const device_key&, const device_key&) = default;
  friend bool operator<(const device_key& a, const device_key& b) noexcept {
    return a.dev_id_ != b.dev_id_ ? a.dev_id_ < b.dev_id_ : a.repl_set_id_ < b.repl_set_id_;
  }
};
struct device_key_hasher {
  size_t operator()(const device_key& k) const noexcept { return size_t(k.dev_id_ ^ uint64_t(k.repl_set_id_)); }
};

struct device {
  uint64_t num_records_ = 0;
  uint32_t num_nodes_ = 0;
  net::node_id nodes_[max_stable_nodes] = {};
  uint64_t records_per_node_[max_stable_nodes] = {};
  device() = default;
  explicit device(uint64_t n) : num_records_(n) {}
};

// The replay's counters.
struct replay {
  uint64_t ts_ = 0;
  uint64_t ts_done_ = 0;
  uint64_t ts_checksum_ = 0;
  uint64_t ts_checksum_stable_ = 0;
  uint64_t ts_skipped_ = 0;
  uint64_t bytes_read_ = 0;
  uint64_t ts_csum_replayed_ = 0;
};

}  // namespace stats
}  // namespace ts
