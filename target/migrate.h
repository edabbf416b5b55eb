// The last step of a restore on a target: a stored snapshot becomes the
// storage of its volume. Runs on the caller's worker and blocks it while
// the datastore's store works.
#pragma once

#include "messaging/cluster_types.h"
#include "runtime/status.h"

namespace repl::target {

class DataStoreInterface;

// A writable copy of snapshot `clone` (under a temporary id derived from
// `dev`) replaces the storage of volume `dev` in `pool`. A failure to make
// the copy leaves the volume untouched; the datastore's own status
// otherwise (each logged).
[[nodiscard]] tq::Status migrate(DataStoreInterface& ds, dm::pool_id pool, dm::dev_id dev, dm::dev_id clone);

}  // namespace repl::target
