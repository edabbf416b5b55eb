// RecoverDataReplRequest: reads back the data of a replicated write from
// the replicas that acknowledged it, when the write no longer holds its
// data but must send it again or hand it to a reader. It reads one of
// those replicas at a time (bypassing the cache of writes in flight) and
// accepts only copies at least as new as the write's timestamp (a copy
// whose replica holds no live timestamp counts as such from a current,
// clean node); a set of one node takes whatever that node holds.
//
// Runs on workers under the engine. The requester gets exactly one
// data_read, synchronously: on success a response pointing into the
// answers (it keeps this request alive until destroyed), else a status:
// -112 when no node answered with data, -5 when none had an acceptable
// copy (logged at WARN).
#pragma once

#include <sys/uio.h>

#include <vector>

#include "coordinator/read_repl_request.h"

class RecoverDataReplRequest final : public ReadReplRequest {
 public:
  // The nodes of `rset` at the slots of `nodes` (the write's successes and
  // written-back slots) are read, in slot order. `rset` is the write's own
  // pointer, which may have been replaced (and retired) since the write
  // bound it; the write keeps it alive until this request ends.
  RecoverDataReplRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                         const gc::ptr<ReplicationSetInstance>& rset, io::range range, const net::Timestamp& ts,
                         dm::node_subset nodes, StateMachine& requester);
  ~RecoverDataReplRequest() override;

  static sm::TransitionTable& table();

  // The write whose data this read recovers.
  StateMachine* requester() const { return requester_; }
  void run() override;
  void set_rset(const ReplicationSetInstance* instance) override;
  bool is_success() const override;
  void all_received() override;
  // Every block's best copy is no older than ts_ (any copy for one node).
  bool timestamp_matches() const;
  // A copy without a live timestamp from read position `pos` (a node that
  // acknowledged the write) counts as no older than the write when that
  // node is current and clean in the instance its set publishes now
  // (whatever the other nodes are, and whatever it was when the write bound
  // its own).
  bool settled_copy_usable(uint32_t pos) const;

  // Actions.
  void failure(sm::Event e, void* status);
  void finish(sm::Event e, void* data);
  void failure_finish(sm::Event e, void* status);
  // WARN line and a slow read counted; the request keeps waiting.
  void sm_warn_timeout(sm::Event e, void* data);

 private:
  class data_resp;

  // One copy of the block is enough (every copy when resyncing).
  void set_quorum();

  net::Timestamp ts_;
  std::vector<iovec> iov_storage_;
  StateMachine* requester_;
};
