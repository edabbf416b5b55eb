// Value types carried inside node-to-node bodies: write timestamps, block
// locators, timestamp ranges and records, proxy target lists, write-done
// records and the per-set status record. Little-endian, byte for byte, every
// padding field written as 0; layouts are pinned by static_asserts here and
// by the table test. Records that may sit at unaligned offsets (write-done
// records packed back to back) have byte alignment and memcpy accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "messaging/cluster_types.h"
#include "messaging/node_id.h"
#include "messaging/node_list.h"
#include "messaging/wire.h"
#include "runtime/io_types.h"
#include "runtime/status.h"

namespace net {

// The write timestamp of a block: cluster version, time, writing node and
// error word. A coordinator piece's machine id travels in node_ (high half)
// and error_ (low half).
struct Timestamp {
  cdb::version version_ = 0;
  uint64_t time_ = 0;
  node_id node_;
  uint32_t error_ = 0;

  void set_sm_id(uint64_t id) noexcept {
    node_ = node_id(static_cast<uint32_t>(id >> 32));
    error_ = static_cast<uint32_t>(id);
  }
  uint64_t sm_id() const noexcept { return (uint64_t(node_.val_) << 32) | error_; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
static_assert(sizeof(Timestamp) == 24 && offsetof(Timestamp, node_) == 16 && offsetof(Timestamp, error_) == 20);

struct BlockLocator {
  dm::dev_id dev_id_ = 0;
  io::off offset_;
  dm::rset_id repl_set_id_ = 0;
  uint32_t pad_ = 0;
  friend bool operator==(const BlockLocator& a, const BlockLocator& b) noexcept {
    return a.dev_id_ == b.dev_id_ && a.offset_ == b.offset_ && a.repl_set_id_ == b.repl_set_id_;
  }
};
static_assert(sizeof(BlockLocator) == 24 && offsetof(BlockLocator, repl_set_id_) == 16);

struct TimestampRange {
  Timestamp ts;
  io::len len;
};
static_assert(sizeof(TimestampRange) == 32 && offsetof(TimestampRange, len) == 24);

struct TimestampRecord {
  BlockLocator bl_;
  Timestamp ts_;
  uint32_t num_nodes_ = 0;
  node_id stable_nodes_[5] = {};
};
static_assert(sizeof(TimestampRecord) == 72 && offsetof(TimestampRecord, num_nodes_) == 48 &&
              offsetof(TimestampRecord, stable_nodes_) == 52);

// One write-done record: 56 bytes of head, then num_nodes_ node ids. Records
// are packed back to back in a batch, so a record may start at any multiple
// of 4: the class has byte alignment and every field goes through memcpy.
class write_done {
 public:
  static constexpr size_t head_size = 56;
  static constexpr size_t off_num_nodes = 4, off_bl = 8, off_ts = 32, off_nodes = 56;
  static constexpr uint32_t max_nodes = 5;

  static constexpr size_t size(size_t n) noexcept { return head_size + 4 * n; }

  // Writes the head and the nodes of [first, last) right after it (the
  // caller provides size(count) bytes). Empty node-list slots are skipped.
  template <class It>
  write_done(uint32_t num_blocks, const BlockLocator& bl, const Timestamp& ts, It first, It last) noexcept {
    uint32_t n = 0;
    for (; first != last; ++first) {
      node_id node = to_node(*first);
      if (node.val_ == dm::node_list::sentinel) continue;
      wire::store(nodes_ + 4 * size_t(n), node);
      ++n;
    }
    wire::store(raw_, num_blocks);
    wire::store(raw_ + off_num_nodes, n);
    wire::store(raw_ + off_bl, bl);
    wire::store(raw_ + off_ts, ts);
  }
  // From the members of a node subset over its base list.
  write_done(uint32_t num_blocks, const BlockLocator& bl, const Timestamp& ts, dm::node_subset s,
             const dm::node_list& base) noexcept
      : write_done(num_blocks, bl, ts, s.begin(base), s.end(base)) {}

  uint32_t num_blocks() const noexcept { return wire::load<uint32_t>(raw_); }
  uint32_t num_nodes() const noexcept { return wire::load<uint32_t>(raw_ + off_num_nodes); }
  BlockLocator bl() const noexcept { return wire::load<BlockLocator>(raw_ + off_bl); }
  Timestamp ts() const noexcept { return wire::load<Timestamp>(raw_ + off_ts); }
  node_id node(uint32_t i) const noexcept { return wire::load<node_id>(nodes_ + 4 * size_t(i)); }
  size_t size() const noexcept { return size(num_nodes()); }

 private:
  static node_id to_node(node_id n) noexcept { return n; }
  static node_id to_node(node_id16 n) noexcept { return n; }
  static node_id to_node(uint32_t n) noexcept { return n; }

  uint8_t raw_[head_size];
  uint8_t nodes_[];  // num_nodes_ ids follow the head
};
static_assert(sizeof(write_done) == 56 && alignof(write_done) == 1);

// The head of a proxied write's target list; the targets follow.
struct proxy_req {
  using target = node_id;
  node_id source_;
  uint32_t num_targets_ = 0;
};
static_assert(sizeof(proxy_req) == 8);

struct proxy_resp {
  struct target_status {
    node_id node;
    tq::Status status;
  };
  uint32_t num_targets_ = 0;
};
static_assert(sizeof(proxy_resp) == 4 && sizeof(proxy_resp::target_status) == 8);

struct node_value_pair {
  node_id node;
  uint32_t pad_ = 0;
  uint64_t value = 0;
};
static_assert(sizeof(node_value_pair) == 16 && offsetof(node_value_pair, value) == 8);

}  // namespace net

// The state of a replication set as reported to the control plane.
enum class block_runtime_state : uint32_t { invalid = 0, clean = 1, resync = 2, resync_failed = 3, max = 4 };

struct block_status {
  static constexpr int max_nodes = 5;

  dm::rset_id id = 0;
  block_runtime_state state = block_runtime_state::invalid;
  uint32_t num_curr_nodes = 0;
  net::node_id curr_nodes[5] = {};
  uint32_t num_next_nodes = 0;
  net::node_id next_nodes[5] = {};
  uint32_t num_read_nodes = 0;
  net::node_id read_nodes[5] = {};
  uint32_t num_write_nodes = 0;
  net::node_id write_nodes[5] = {};
  net::node_value_pair resync_blocks[5] = {};
  uint64_t num_records = 0;
  uint64_t records_per_node[5] = {};
  uint32_t read_quorum = 0;
  uint32_t write_quorum = 0;
  net::node_value_pair fullresync_blocks[5] = {};
};
static_assert(sizeof(block_status) == 320);
static_assert(offsetof(block_status, next_nodes) == 36 && offsetof(block_status, write_nodes) == 84 &&
              offsetof(block_status, resync_blocks) == 104 && offsetof(block_status, num_records) == 184 &&
              offsetof(block_status, read_quorum) == 232 && offsetof(block_status, fullresync_blocks) == 240);
