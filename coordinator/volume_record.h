// The checks a volume record passes before a coordinator device is built
// from it or changed by it: a stripe size that is a non-zero multiple of
// 256 KiB, at least one replication set, each with at least one node, an
// aggregation type the device knows (none or basic), no several sets
// without aggregation, and, for a change, the same number of sets as before
// (the sets' machines are made once, with the device).
//
// A volume event from the control plane passes more before any engine part
// applies it (check_volume_request): a volume id, a size the data path and
// the stores can address (whole 4 KiB blocks, not 0, below 2^63), nodes of
// the cluster, and for a change no shrink and no new node from outside the
// cluster. Every node runs the same checks on the same record and cluster
// view, so all refuse alike.
//
// Pure functions on any thread. A refusal is -22 with one ERROR line that
// names the volume and what is wrong.
#pragma once

#include <functional>

#include "control/engine/cluster_state.h"
#include "runtime/status.h"

namespace repl::coordinator {

// The stripe size of every volume is a multiple of this.
inline constexpr uint64_t stripe_size_multiple = 256 * 1024;
// A volume is whole blocks of this size (the kernel device's and the data
// path's block).
inline constexpr uint64_t volume_block = 4096;
// The largest volume: every byte offset in it and every length stay below
// 2^63 (the data path's signed lengths, the stores' off_t).
inline constexpr uint64_t max_volume_size = (uint64_t(1) << 63) - volume_block;

// `where` names the operation in the log line ("block_state_change", ...).
[[nodiscard]] tq::Status check_volume_record(const cdb::block_state& record, const char* where);
// The record's own checks, and the set count of `prev` kept.
[[nodiscard]] tq::Status check_volume_change(const cdb::block_state& prev, const cdb::block_state& next,
                                             const char* where);

// Whether a node id names a node of the cluster (added, up, down or with
// its storage down; not one never added or removed).
using node_in_cluster = std::function<bool(net::node_id)>;
// A volume record as the control plane sends it, against the cluster's
// nodes; `prev` is the record the node holds for the volume (null when it
// knows none): then the size may not shrink and every node that the change
// brings in must be a node of the cluster.
[[nodiscard]] tq::Status check_volume_request(const cdb::block_state& record, const cdb::block_state* prev,
                                              const node_in_cluster& in_cluster, const char* where);

}  // namespace repl::coordinator
