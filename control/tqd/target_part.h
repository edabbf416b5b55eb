// The target datastore the daemon builds for a runtime context, over the
// node transport, with the write-done batchers and the system monitor's
// replica-add records: for target_ds_type external_fs the write-log
// datastore (replicas in the node's pools, the write log on its journal
// device or in base_dir_md); for vud the native volume store's datastore
// (each pool a data device at base_dir/<pool>/data, base_dir_<pool> for
// mdraid, its journal on the journal device). Without a transport nothing,
// and the caller keeps the journal alone in its place. Its target requests
// count their I/O in `stats`, the
// node's load table (this node's pending I/O, which StorageLoadGet reports
// and the coordinators' reads choose replicas by).
// Runs on the BlockInit RPC thread (RCU-registered); construction failures
// throw and fail the start; start-up failures come from init, after which
// the context destroys the part.
#pragma once

#include <memory>

#include "control/engine/repl_context.h"

std::shared_ptr<repl::EnginePart> daemon_target_datastore(const runtime_config& options,
                                                          const cdb::ClusterState& state,
                                                          const config::Storage& storage,
                                                          const std::shared_ptr<ClusterInterface>& cluster,
                                                          std::shared_ptr<repl::NodeTransport> transport,
                                                          std::shared_ptr<ClusterStats> stats);
