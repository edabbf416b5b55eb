// The daemon's engine parts: the node's messenger, the coordinator data
// store (also the path of extent I/O), the kernel driver's device manager,
// and the target datastore (the write-log datastore for external_fs, the
// native volume store's for vud).
#include "control/tqd/engine_parts.h"

#include <cstdlib>
#include <cstring>

#include "control/engine/engine_journal.h"
#include "control/tqd/target_part.h"
#include "coordinator/data_store.h"
#include "coordinator/device_manager.h"
#include "messaging/messenger/messenger.h"
#include "messaging/messenger/test_handler.h"
#include "repair/resync_env.h"
#include "repair/clone_request.h"
#include "repair/repl_add_request.h"
#include "repair/resync_request.h"
#include "runtime/dprintf.h"

repl::engine_parts daemon_engine_parts(net::node_id identity, const runtime_config& options,
                                       const cdb::ClusterState& state, const config::Storage& storage,
                                       const std::shared_ptr<ClusterInterface>& cluster) {
  repl::engine_parts parts;
  // Built here, started by the context (init), after the target datastore.
  std::shared_ptr<Messenger> messenger = Messenger::create(options, identity, state, cluster);
  // Tests' request handler, only when TQD_TEST_MSG_ID asks for it.
  net::test::maybe_register_test_handler(*messenger);
  // The coordinator registers its handlers (ping among them) while the
  // messenger has not started.
  auto coordinator = std::make_shared<repl::coordinator::DataStore>(messenger, cluster, options, state);
  coordinator->register_handlers();
  // The sets' resync, with the process's budgets and the set flush.
  repair::install_resync({std::make_shared<repair::resync_budgets>(options), repair::make_rset_flusher()});
  // The volumes' quiesce, snapshots and restores (control-plane commands).
  repair::install_clone();
  // The sets' replica adds, unless a test node drives them from outside
  // (TQD_TEST_REPL_ADD_FROM_PEER=1): then the set's stand-in ends each add
  // at once without a retry, and no snapshot or transfer of this node's
  // coordinator meets the test node's on the receiver.
  if (const char* v = std::getenv("TQD_TEST_REPL_ADD_FROM_PEER"); v && std::strcmp(v, "1") == 0)
    LOG_WARN("%s: TQD_TEST_REPL_ADD_FROM_PEER=1: this node's volumes run no replica add", "engine");
  else
    repair::install_repl_add();
  // One load table: the control plane's updates reach the reads' choices.
  parts.cluster_stats = std::make_shared<ClusterStats>(identity);
  coordinator->set_cluster_stats(parts.cluster_stats);
  // The kernel devices: linked before any node event reaches the data
  // store; the context opens the driver after the other parts have started.
  auto devices = std::make_unique<repl::coordinator::DeviceManager>(coordinator);
  coordinator->set_device_manager(devices.get());
  parts.device_manager = std::move(devices);
  parts.node_transport = messenger;
  parts.messenger = std::make_shared<repl::JournalPart>("messenger", std::move(messenger));
  parts.extent_path = coordinator;
  parts.coordinator_ds = std::make_shared<repl::JournalPart>("coordinator datastore", std::move(coordinator));
  parts.target_ds = std::make_shared<repl::JournalPart>(
      "target datastore", daemon_target_datastore(options, state, storage, cluster, parts.node_transport, parts.cluster_stats));
  return parts;
}
