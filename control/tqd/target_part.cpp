#include "control/tqd/target_part.h"

#include "control/system_monitor.h"
#include "control/target_adapters.h"
#include "fsstore/fs_data_store.h"

std::shared_ptr<repl::EnginePart> daemon_target_datastore(const runtime_config& options,
                                                          const cdb::ClusterState& state,
                                                          const config::Storage& storage,
                                                          const std::shared_ptr<ClusterInterface>& cluster,
                                                          std::shared_ptr<repl::NodeTransport> transport,
                                                          std::shared_ptr<ClusterStats> stats) {
  if (storage.target_ds_type != config::TargetDataStoreType::external_fs || !transport) return nullptr;
  repl::target::DoneBatchers batchers = make_target_done_batchers(transport);
  return std::make_shared<repl::target::DataStore>(cluster, std::move(stats), std::move(transport), options, state, storage,
                                                   std::move(batchers),
                                                   std::make_shared<MonitorReplAddStore>(*SystemMonitor::instance()));
}
