// The records of the target datastore's storage operations: what a stored
// replica uses, the extents in which two snapshots differ, and the test that
// tells the garbage collection which stored replicas to keep. Each datastore
// kind fills them from its own store; plain values, no locking.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "messaging/cluster_types.h"
#include "runtime/io_types.h"
#include "runtime/status.h"

namespace repl::target {

// Space allocated to one stored replica, in 512-byte blocks.
struct device_stat {
  static constexpr uint64_t block_size = 512;
  uint64_t blocks_physical = 0;
};

// One batch of the extents in which a snapshot differs from the one before
// it; `eof` when the batch is the last.
struct diff_extents {
  tq::Status status;
  bool eof = false;
  uint64_t truncate_size = 0;
  std::vector<io::range> extents;
};

// Whether the stored replica (pool, volume, parent volume) is still wanted.
using gc_pred = std::function<bool(dm::pool_id, dm::dev_id, dm::dev_id)>;

}  // namespace repl::target
