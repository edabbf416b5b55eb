// The daemon's engine parts: the node's messenger, and journals standing in
// for the coordinator and target datastores, which are not part of this
// program yet.
#include "control/tqd/engine_parts.h"

#include "control/engine/engine_journal.h"
#include "coordinator/data_store.h"
#include "messaging/messenger/messenger.h"
#include "messaging/messenger/test_handler.h"

repl::engine_parts daemon_engine_parts(net::node_id identity, const runtime_config& options,
                                       const cdb::ClusterState& state, const config::Storage&,
                                       const std::shared_ptr<ClusterInterface>& cluster) {
  repl::engine_parts parts;
  // Built here, started by the context (init), after the target datastore.
  std::shared_ptr<Messenger> messenger = Messenger::create(options, identity, state, cluster);
  // Tests' request handler, only when TQD_TEST_MSG_ID asks for it.
  net::test::maybe_register_test_handler(*messenger);
  // Other nodes' pings are answered before the coordinator itself is here.
  repl::coordinator::register_ping_handler(*messenger);
  parts.node_transport = messenger;
  parts.messenger = std::make_shared<repl::JournalPart>("messenger", std::move(messenger));
  parts.coordinator_ds = std::make_shared<repl::JournalPart>("coordinator datastore", nullptr);
  parts.target_ds = std::make_shared<repl::JournalPart>("target datastore", nullptr);
  return parts;
}
