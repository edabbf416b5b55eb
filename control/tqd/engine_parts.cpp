// The daemon's engine parts. The datastores and the device manager are not
// part of this program yet: their journals take the events in their place.
#include "control/tqd/engine_parts.h"

#include "control/engine_journal.h"

repl::engine_parts daemon_engine_parts(net::node_id, const runtime_config&, const cdb::ClusterState&,
                                       const config::Storage&, const std::shared_ptr<ClusterInterface>&) {
  repl::engine_parts parts;
  parts.messenger = std::make_shared<repl::JournalPart>("messenger", nullptr);
  parts.coordinator_ds = std::make_shared<repl::JournalPart>("coordinator datastore", nullptr);
  parts.target_ds = std::make_shared<repl::JournalPart>("target datastore", nullptr);
  return parts;
}
