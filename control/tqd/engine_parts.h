// The engine parts the daemon builds for each runtime context, in the order
// the fan-out reaches them: the messenger, the coordinator datastore, the
// target datastore. Each is wrapped in a JournalPart, so the log shows every
// cluster change as each part receives it; a part this program does not
// have yet is the journal alone.
// daemon_engine_parts is the factory main() installs before serving; it runs
// on the BlockInit RPC thread.
#pragma once

#include <memory>

#include "control/engine/repl_context.h"

repl::engine_parts daemon_engine_parts(net::node_id identity, const runtime_config& options,
                                       const cdb::ClusterState& state, const config::Storage& storage,
                                       const std::shared_ptr<ClusterInterface>& cluster);
