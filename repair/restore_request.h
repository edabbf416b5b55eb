// RestoreRequest: makes a volume's content equal to one of its snapshots on
// every replica. It runs wherever the control plane asks (the volume need
// not be attached here): it checks that every node of every set of the
// volume and that node's pool for the set are up, sends clone_restore (24)
// to each node once (one credit each) and reports the first non-zero
// answer, or 0, under the operation id. The replicas do the work; no
// barrier, no quiesce. A volume unknown here is reported -19, a node or
// pool not up -11 (nothing sent), a volume without any set -22.
// One machine, one event at a time on the workers.
#pragma once

#include <memory>

#include "coordinator/data_store.h"
#include "coordinator/node_reservations.h"
#include "coordinator/request.h"

namespace sm::type_id {
// Outside the named list, clear of the other ids.
inline constexpr uint32_t RestoreRequest = 59;
}  // namespace sm::type_id

namespace repl::coordinator {

class RestoreRequest final : public Request {
 public:
  RestoreRequest(std::shared_ptr<DataStore> ds, dm::dev_id restore_dev, dm::dev_id snap_dev, cdb::op_id op_id);
  ~RestoreRequest() override;
  static sm::TransitionTable& table();
  void run() override;

  // Actions.
  void make_reservations(sm::Event e, void* data);
  void reservation_success(sm::Event e, void* data);
  void send_restore(sm::Event e, void* data);
  void receive_reply(sm::Event e, void* msg);
  void finish(sm::Event e, void* data);

 private:
  const std::shared_ptr<DataStore> ds_ptr_;
  const cdb::op_id op_id_;
  const dm::dev_id restore_dev_;
  const dm::dev_id snap_dev_;
  req::node_reservation_list send_reservations_;
  uint32_t need_reservations_ = 0;
  std::shared_ptr<const cdb::block_state> dev_state_;
};

}  // namespace repl::coordinator

namespace repair {
// Makes the coordinator data store's restore command run RestoreRequest.
void install_restore();
}  // namespace repair
