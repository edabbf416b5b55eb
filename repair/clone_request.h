// Snapshots of a volume, taken by its coordinator on its mount node:
// - CloneRequest: a snapshot of the whole volume for the control plane. It
//   quiesces the volume as QuiesceIORequest does (clone-pool unit, freeze,
//   barriers, flush of every current node), then sends clone (10) to every
//   current node while the I/O is held, and lets the I/O go when all have
//   answered; the outcome goes to the control plane with the nodes that
//   made their copy. Named with the quiesce id of a quiesce that runs on
//   the device, it runs inside that one instead: no unit, no freeze, no
//   flush of its own, and the quiesce holds until the snapshot has left.
// - RsetCloneRequest: a read-only snapshot of one replication set (the
//   set's own exclusive barrier), a child of a replica add; no freeze, no
//   report: the parent reads its status.
// - CloneStorageRemoveRequest: removes a snapshot on the current nodes of
//   one set (remove_clone, 22); a node without it (-2) counts as done.
//
// Stale answers (-116) are asked again once the versions catch up: in the
// flush pass by a new flush, in the clone pass by a new clone, each to the
// stale nodes only. Every failure ends the snapshot -5 with no nodes.
// A snapshot still waiting for the device's clone unit when its abort time
// comes (a long quiesce of another id holds the unit) gives up -5: it holds
// nothing yet, and the daemon is not ended for a wait the control plane
// asked for. Past that wait the abort time ends the process as for any
// request.
// One machine, one event at a time on the workers.
#pragma once

#include <string>
#include <vector>

#include "repair/quiesce_request.h"

namespace sm::type_id {
// Outside the named list, clear of the other ids.
inline constexpr uint32_t CloneRequest = 56;
inline constexpr uint32_t RsetCloneRequest = 57;
inline constexpr uint32_t CloneStorageRemoveRequest = 58;
}  // namespace sm::type_id

class CloneRequest : public QuiesceIORequest {
 public:
  CloneRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev, dm::dev_id clone_id,
               cdb::op_id op_id, const std::string& mount_path, bool readonly, bool freezefs,
               const std::string& quiesce_id, CloneSetType clone_set, const std::vector<net::node_id>& skip_nodes,
               const net::Timestamp& ts);
  static sm::TransitionTable& table();

  dm::dev_id clone_id() const { return clone_id_; }
  bool external_quiesce() const { return external_quiesce_; }

  // Actions.
  void wait_quiesce_clone(sm::Event e, void* data);
  void send_clone_request(sm::Event e, void* node_reservation);
  void process_clone_response(sm::Event e, void* msg);
  void clone_unit_wait_timeout(sm::Event e, void* data);

 protected:
  CloneRequest(const sm::TransitionTable& table, repl::coordinator::DataStore& ds,
               gc::ptr<repl::coordinator::Device>&& dev, dm::dev_id clone_id, cdb::op_id op_id,
               const std::string& mount_path, bool readonly, bool freezefs, const std::string& quiesce_id,
               CloneSetType clone_set, const std::vector<net::node_id>& skip_nodes, const net::Timestamp& ts,
               StateMachine* parent);

  void acquire_barriers(repl::coordinator::Device& device, const std::vector<rset_instance_ref>& instances) override;
  void reserve_clone_impl() override;
  // A snapshot never offers a quiesce of its own to others.
  void set_quiesce_request(QuiesceState*) override {}
  void cleanup_impl(sm::Event e) override;
  void update_op_complete_status() override;
  void update_quiesce_complete_status() override {}
  void leave_quiesce_barriers() override;

  const dm::dev_id clone_id_;
  const bool readonly_;
  op_responses clone_op_resp_;
  bool external_quiesce_ = false;
  bool joined_ = false;  // waits in the device's running quiesce
  const net::Timestamp ts_;
};

class RsetCloneRequest final : public CloneRequest {
 public:
  RsetCloneRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev, dm::dev_id clone_id,
                   dm::rset_id rset_id, const std::vector<net::node_id>& skip_nodes, const net::Timestamp& ts,
                   StateMachine* parent);
  static sm::TransitionTable& table();

  void run() override;
  void acquire_barriers(repl::coordinator::Device& device, const std::vector<rset_instance_ref>& instances) override;

 protected:
  sm::Event quiesce() override;
  void update_op_complete_status() override {}
  exclusive_barrier_per_thread& held_barrier() override;
  void exit_wait_held_barrier() override;
  bool may_continue() const override;

 private:
  const dm::rset_id rset_id_;
  ReplicationSet* set_ = nullptr;  // the set's machine, once admitted
};

class CloneStorageRemoveRequest final : public ReplRequest {
 public:
  CloneStorageRemoveRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                            dm::dev_id clone_id, const rset_instance_ref& rset, StateMachine* parent_sm);
  static sm::TransitionTable& table();
  void run() override;

  // Actions.
  void reserve_send(sm::Event e, void* data);
  void send_request(sm::Event e, void* node_reservation);
  void process_response(sm::Event e, void* msg);
  void finish(sm::Event e, void* data);

 private:
  const dm::dev_id clone_id_;
};

namespace repair {
// Makes the coordinator data store's snapshot command run CloneRequest.
void install_clone();
}  // namespace repair
