/*
 * Builds the target datastore that the configured storage type asks for and wires it to its
 * collaborators. Both kinds get the same write-done batchers and the same replica-add store, so
 * the choice of type changes only the class built.
 */
#include "control/tqd/target_part.h"

#include "control/system_monitor.h"
#include "control/target_adapters.h"
#include "fsstore/fs_data_store.h"
#include "vud/vud_datastore.h"

std::shared_ptr<repl::EnginePart> daemon_target_datastore(const runtime_config& options,
                                                          const cdb::ClusterState& state,
                                                          const config::Storage& storage,
                                                          const std::shared_ptr<ClusterInterface>& cluster,
                                                          std::shared_ptr<repl::NodeTransport> transport,
                                                          std::shared_ptr<ClusterStats> stats) {
  if (!transport) return nullptr;
  // Copies transport, which must still be valid for the datastore; the final use in each case
  // below moves it.
  repl::target::DoneBatchers batchers = make_target_done_batchers(transport);
  // The store keeps a plain reference, so the monitor instance must outlive the datastore.
  auto repl_add_store = std::make_shared<MonitorReplAddStore>(*SystemMonitor::instance());
  switch (storage.target_ds_type) {
    case config::TargetDataStoreType::external_fs:
      return std::make_shared<repl::target::DataStore>(cluster, std::move(stats), std::move(transport), options, state,
                                                       storage, std::move(batchers), std::move(repl_add_store));
    case config::TargetDataStoreType::vud:
      // Opens the store's journal and this node's pools here; a configuration
      // it refused fails the start in init.
      return std::make_shared<repl::target::tqv::DataStore>(cluster, std::move(stats), std::move(transport), options,
                                                            state, storage, std::move(batchers),
                                                            std::move(repl_add_store));
  }
  // Reached for a type that matches neither case; the batchers built above are then destroyed on
  // return.
  return nullptr;
}
