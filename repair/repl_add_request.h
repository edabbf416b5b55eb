// ReplAddRequest: a replica add run by the coordinator of a volume. It gives
// one replication set a copy on a new node (the receiver): it repeatedly
// snapshots the set on its source nodes (alternating two ids of its own,
// T1 = volume | bit 60 and T2 = volume | bit 61) and has the receiver pull
// the difference against the previous snapshot, then switches the set's
// writes to resync-style timestamps, transfers a final snapshot and proposes
// the receiver as a member of the set. The receiver's side is the target's
// replica-add request; snapshots are RsetCloneRequest children and their
// removal CloneStorageRemoveRequest children.
//
// At most num_repl_add adds toward one receiver run at once from this node
// (the data store's per-receiver pool, first come first served). A receiver
// that reports an unfinished transfer is resumed where it stopped.
//
// The machine's actions run one at a time on the workers; its children
// report child_done. Peer replies are checked (a malformed one is the
// receiver's -5). Only this volume's T1 and T2 are ever removed, and every
// failure removes the ones the add left on the sources.
#pragma once

#include <cstdint>
#include <string>

#include "coordinator/repair_requests.h"
#include "messaging/net_types.h"
#include "runtime/reservation.h"

class RsetCloneRequest;
class CloneStorageRemoveRequest;

namespace sm::type_id {
// Outside the named list, clear of the other ids.
inline constexpr uint32_t ReplAddRequest = 61;
}  // namespace sm::type_id

class ReplAddRequest final : public ReplAddChild {
 public:
  // Passes stop after max_snap_txfer_count snapshots, or after
  // min_snap_txfer_count + 1 when the transfer before the latest moved at
  // most min_txfer_size bytes.
  static constexpr uint64_t min_txfer_size = 5368709120ull;  // 5 GiB
  static constexpr uint8_t min_snap_txfer_count = 2;
  static constexpr uint8_t max_snap_txfer_count = 4;
  // The add's own snapshot ids of a volume.
  static constexpr dm::dev_id snap_t1(dm::dev_id vol) { return vol | 0x1000000000000000ull; }
  static constexpr dm::dev_id snap_t2(dm::dev_id vol) { return vol | 0x2000000000000000ull; }

  // The set's add: the receiver is the first node of the instance's new
  // node list that is not in its node list, with the pool at its position
  // in the new pool list; the set is the parent.
  ReplAddRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                 gc::ptr<const ReplicationSetInstance>&& rset);
  // An add toward a given receiver and pool, without a parent.
  ReplAddRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                 gc::ptr<const ReplicationSetInstance>&& rset, net::node_id rcv_node, dm::pool_id rcv_pool_id);
  ~ReplAddRequest() override;
  static sm::TransitionTable& table();

  // Starts the machine, or ends it at once (-5, dont_retry) when the
  // receiver or its pool is not up.
  void run() override;

  // Whether the next snapshot is the last one.
  bool last_txfer() const;

  net::node_id rcv_node() const { return rcv_node_; }
  dm::pool_id rcv_pool_id() const { return rcv_pool_id_; }
  uint32_t count() const { return count_; }
  dm::dev_id clone_id() const { return clone_id_; }
  dm::dev_id prev_clone_id() const { return prev_clone_id_; }
  bool switched_resync() const { return switched_resync_; }

  // Actions.
  void reserve_repl_add_req(sm::Event e, void* data);
  void exit_reserve_repl_add_req(sm::Event e, void* data);
  void reserve_rcv(sm::Event e, void* data);
  void send_rcv_status(sm::Event e, void* reservation);
  void rcv_status_reply(sm::Event e, void* msg);
  void snap_remove(sm::Event e, void* data);
  void snap_rm_done(sm::Event e, void* child);
  void snap_create(sm::Event e, void* data);
  void snap_done(sm::Event e, void* child);
  void send_next_txfer(sm::Event e, void* reservation);
  void txfer_reply(sm::Event e, void* msg);
  void set_resync_switch(sm::Event e, void* data);
  void update_cdb(sm::Event e, void* data);
  void wait_version(sm::Event e, void* data);
  void cancel_wait(sm::Event e, void* data);
  void resync_failure(sm::Event e, void* data);
  void cancel_target(sm::Event e, void* data);
  void answer_lost(sm::Event e, void* data);
  void cleanup_before_end(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

  // Test seams: the transfer byte counts last_txfer reads.
  void set_counts_for_test(uint32_t count, uint64_t prev_bytes) {
    count_ = count;
    prev_bytes_txferred_ = prev_bytes;
  }

 private:
  // True (and `e` sent to the machine) when an earlier step failed.
  bool gave_up(sm::Event e);
  ReplAddRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                 gc::ptr<const ReplicationSetInstance>&& rset, StateMachine* parent);
  // A cancel, failure or full pool that concerns this add (its set, or all
  // sets); sets the status to -5 (cancel: and asks for the clean-up).
  bool take_outside_failure(sm::Event e, void* data);
  // The receiver's node and pool both up in `i`.
  bool receiver_up(const ReplicationSetInstance& i) const;
  // Starts the removal of `id` when it is one of this volume's T1/T2;
  // returns whether one was started.
  bool start_removal(dm::dev_id id, CloneStorageRemoveRequest*& slot);
  // Starts the removal of the previous snapshot and, `with_current`, of the
  // current one, but never of `keep`; with none started, goes on at once
  // (success, or done after a failure).
  void remove_snaps(bool with_current, dm::dev_id keep = 0);
  // A reply too short for its form: the receiver's -5, logged with `what`.
  void fail_short_reply(const char* what);
  // Proposes the set (membership unchanged for the switch, node list :=
  // new node list for the final one); `fn` names the caller in the lines.
  void propose(bool final_proposal, const char* fn);
  bool own_snap(dm::dev_id id) const;
  void ask_credit();

  dm::dev_id clone_id_ = 0;
  dm::dev_id prev_clone_id_ = 0;
  net::node_id rcv_node_ = net::invalid_node_id;
  dm::pool_id rcv_pool_id_{0};
  uint32_t count_ = 0;
  uint64_t start_offset_ = 0;
  uint64_t bytes_txferred_ = 0;
  uint64_t prev_bytes_txferred_ = 0;
  // The snapshot of the last transfer the receiver answered 0: it holds it
  // whole, and reports that transfer to the next add, which resumes from it.
  dm::dev_id last_done_clone_ = 0;
  bool switched_resync_ = false;
  bool existing_req_ = false;
  dm::dev_id base_snap_ = 0;
  RsetCloneRequest* snap_req_ = nullptr;
  CloneStorageRemoveRequest* snap_rm_req_ = nullptr;
  CloneStorageRemoveRequest* snap_rm_last_req_ = nullptr;
  bool need_snap_cleanup_ = false;
  cdb::version update_version_ = 0;
  rm::reservation req_reservation_;
  net::Timestamp ts_{};
  bool active_ = false;  // among the device's active requests
};

namespace repair {
// Makes the sets' replica adds run ReplAddRequest.
void install_repl_add();
}  // namespace repair
