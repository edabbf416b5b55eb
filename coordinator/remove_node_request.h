// RemoveNodeRequest: proposes to the control plane the record of one
// replication set without the first node of its remove_nodes, once that node
// is neither current nor next. A child machine of the set, on the node that
// mounts the volume; it reads only its own immutable instance. The control
// plane's answer arrives through the set (cdb_update_success /
// cdb_update_failed); a refused proposal ends it with -116 (the set tries
// again), an applied one with 0, and the set's drain (cancel_local) with
// -108 without waiting for the answer. Starting it on a set it does not fit
// is a broken invariant.
#pragma once

#include "coordinator/request.h"
#include "coordinator/rset_instance.h"

class RemoveNodeRequest : public LinkedRequest {
 public:
  static sm::TransitionTable& table();

  explicit RemoveNodeRequest(rset_instance_ref rset);
  ~RemoveNodeRequest() override;

  void run() override;
  const ReplicationSetInstance& rset() const { return *rset_; }

  // The record proposed for the instance: its first node to remove taken
  // out of nodes, new_rset_nodes and remove_nodes, pools following.
  static cdb::repl_set record_without(const ReplicationSetInstance& i, net::node_id node);

  // Actions.
  void update_cdb(sm::Event e, void* data);
  void cdb_update_failed(sm::Event e, void* data);
  void cancelled(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  rset_instance_ref rset_;
};

namespace dm {
// Takes the node out of the list, the later nodes moving one slot towards
// the front; a node not in the list changes nothing.
void remove_from_list(node_list& list, net::node_id node);
}  // namespace dm
