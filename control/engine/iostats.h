// I/O statistics: cheap per-thread counters on the data path (stats::Io),
// their summed snapshot (stats::Snapshot), and the records built from
// snapshots that the control plane reads (disk_stat, block_stat, pool_stat,
// node_stat, block_status).
//
// stats::Io: each thread writes only its own cache-line-aligned slot with
// relaxed stores of its own (no locked instruction); the slow counters are
// shared atomics. snapshot() runs on another thread and reads the slots with
// relaxed loads, so its sums are approximate
// while I/O is in flight (a count may be seen before its bytes). All counts
// are cumulative since the object was built; no rates are computed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "messaging/cluster_types.h"
#include "messaging/net_types.h"
#include "messaging/node_id.h"
#include "runtime/io_types.h"

// One device's (or the write log's) counters as the control plane sees them.
struct disk_stat {
  uint64_t bytes_read = 0;
  uint64_t num_reads = 0;
  uint64_t bytes_written = 0;
  uint64_t num_writes = 0;
  uint64_t io_depth = 0;
  uint64_t io_time = 0;  // ms, read and write time together
  uint64_t read_ms = 0;
  uint64_t write_ms = 0;
  uint64_t num_slow_reads = 0;
  uint64_t num_slow_writes = 0;
  uint64_t num_slow_flushes = 0;

  friend bool operator==(const disk_stat&, const disk_stat&) = default;
};

// One volume's coordinator statistics.
struct block_stat {
  dm::dev_id dev_id = 0;
  disk_stat s;
};

// One pool's writeback statistics.
struct pool_stat : disk_stat {
  dm::pool_id pool_id;
  uint64_t bytes_flushed = 0;
  uint64_t num_flushes = 0;
  uint64_t flush_ms = 0;
  uint64_t bytes_used = 0;  // set by the native volume store only
};

// One peer node's traffic (filled by the messenger).
struct net_stat {
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t reservation_waits = 0;
  uint64_t reservation_wake_ups = 0;
};

struct node_value_pair {
  net::node_id node;
  uint64_t value = 0;

  friend bool operator==(const node_value_pair&, const node_value_pair&) = default;
};

// One replica's timestamp records on this node.
struct target_vol_stat {
  dm::dev_id dev_id_ = 0;
  dm::rset_id repl_set_id_ = 0;
  uint64_t num_timestamp_records = 0;
  std::vector<node_value_pair> num_timestamp_records_per_node;
};

// The node's statistics. The two arrays are owned by the block API that
// fills the record and live as long as it.
struct node_stat {
  block_stat* vol_stats = nullptr;
  uint32_t num_vols = 0;
  net_stat* net_stats = nullptr;
  std::vector<pool_stat> pool_stats;
  disk_stat log_stats;
  uint32_t num_nodes = 0;
  std::shared_ptr<const std::vector<target_vol_stat>> target_vol_stats;
};

// block_runtime_state and block_status are the wire records of
// messaging/net_types.h: the block API fills them for the control plane and
// for peers alike.

namespace stats {

enum class io_type : int { read = 0, write = 1, flush = 2 };
inline constexpr int num_io_types = 3;

using duration = std::chrono::nanoseconds;
using timestamp = std::chrono::steady_clock::time_point;

struct Snapshot {
  struct per_type {
    uint64_t num_ops = 0;
    io::len num_bytes;
    uint64_t in_flight = 0;
    duration queue_time{0};
    uint64_t slow = 0;
  };
  std::array<per_type, num_io_types> t{};
  timestamp stamp_{};

  const per_type& operator[](io_type type) const noexcept { return t[static_cast<int>(type)]; }
};

class Io {
 public:
  // Throws std::bad_alloc when the slots cannot be allocated.
  Io();
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  // Counts one I/O of `type` in flight on the calling thread; returns
  // `start` for the caller to hand back to complete().
  timestamp start(io_type type, timestamp start);
  // Counts one finished I/O; may run on another thread than start().
  void complete(io_type type, io::len bytes, timestamp start, timestamp now);
  // One request of `type` passed its warning time.
  void slow(io_type type);
  // From now on snapshots count from zero (operations, bytes, queue time
  // and slow counts; the depth in flight stays). The per-thread counters
  // are never written by another thread: a reset keeps a baseline that
  // later snapshots subtract. Any thread.
  void reset();

  Snapshot snapshot() const;

 private:
  // Written only by the slot's own thread, with a relaxed load and store
  // (no locked instruction); read by snapshots on any thread. Relaxed atomics
  // make those reads defined without ordering anything: a snapshot may still
  // see a count before its bytes.
  struct per_type {
    std::atomic<uint64_t> num_ops{0};
    std::atomic<int64_t> num_bytes{0};
    std::atomic<int64_t> in_flight{0};  // per slot; may go negative when completed elsewhere
    std::atomic<int64_t> queue_ns{0};
  };
  // One thread's counters on cache lines of their own.
  struct alignas(64) slot {
    std::array<per_type, num_io_types> t;
  };
  static_assert(sizeof(slot) % 64 == 0);

  slot& my_slot();
  // The counters summed, without the baseline.
  Snapshot raw_snapshot() const;

  // Fixed after construction.
  size_t num_slots_;
  std::unique_ptr<slot[]> per_thread_stats_;
  // Written by any thread.
  std::array<std::atomic<uint64_t>, num_io_types> slow_;
  // What reset() saw; guarded by base_lock_.
  mutable std::mutex base_lock_;
  Snapshot base_;
};

::disk_stat disk_stat(const Snapshot& s);
::block_stat block_stat(dm::dev_id volume, const Snapshot& s);
::pool_stat pool_stat(dm::pool_id pool, const Snapshot& s);
::target_vol_stat target_vol_stat(dm::dev_id volume, dm::rset_id set);

}  // namespace stats
