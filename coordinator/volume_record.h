// The checks a volume record passes before a coordinator device is built
// from it or changed by it: a stripe size that is a non-zero multiple of
// 256 KiB, at least one replication set, an aggregation type the device
// knows (none or basic), no several sets without aggregation, and, for a
// change, the same number of sets as before (the sets' machines are made
// once, with the device).
//
// Pure functions on any thread. A refusal is -22 with one ERROR line that
// names the volume and what is wrong.
#pragma once

#include "control/engine/cluster_state.h"
#include "runtime/status.h"

namespace repl::coordinator {

// The stripe size of every volume is a multiple of this.
inline constexpr uint64_t stripe_size_multiple = 256 * 1024;

// `where` names the operation in the log line ("block_state_change", ...).
[[nodiscard]] tq::Status check_volume_record(const cdb::block_state& record, const char* where);
// The record's own checks, and the set count of `prev` kept.
[[nodiscard]] tq::Status check_volume_change(const cdb::block_state& prev, const cdb::block_state& next,
                                             const char* where);

}  // namespace repl::coordinator
