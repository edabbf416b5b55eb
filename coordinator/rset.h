// ReplicationSet: the machine of one replication set of a volume on the node
// of its coordinator device. It owns the set's barriers and publishes the
// set's membership (ReplicationSetInstance) through an RCU pointer.
//
// The machine (table "RSet") follows the cluster's record of the set and, on
// the node that mounts the volume, repairs it: it resyncs when the next
// nodes differ from the current ones, starts replica adds and node removals,
// and tells the device's active requests when the set is usable again or
// must fail. Its actions run one at a time on the engine's workers
// (rset.cpp: states and repair; rset_update.cpp: membership updates).
// Readers on any thread take the instance without a lock (get_instance_ptr,
// RCU) or counted under lock_ (get_instance); the machine publishes, and
// set_resync_switch (the replica add's thread) republishes at the same
// version. Broken invariants end the process; malformed control-plane
// events are logged and survived.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <vector>

#include "coordinator/rset_instance.h"
#include "runtime/barrier.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/sm.h"
#include "runtime/tq_mutex.h"
#include "runtime/tq_rcu.h"
#include "messaging/block_state_event.h"
#include "messaging/cluster_snapshot.h"
#include "messaging/net_types.h"

namespace repl::coordinator {
class DataStore;
class Device;
class DeviceState;
}  // namespace repl::coordinator
class LinkedRequest;
class RemoveNodeRequest;
class ReplAddChild;

class ReplicationSet : public StateMachine {
 public:
  enum rset_state : uint32_t { clean = sm::begin_user_states, drain_requests, resync, resync_failed, num_states = resync_failed };

  // Per-node progress of the repairs; the repair requests add, fill_status reads.
  struct ResyncStat {
    std::atomic<uint64_t> blocks_resynced_{0};
    std::atomic<uint64_t> blocks_timestamp_done_{0};
    std::atomic<uint64_t> timestamps_processed_{0};
    uint64_t blocks_sentrecvd_ = 0;
    ResyncStat() = default;
    ResyncStat(const ResyncStat& o)
        : blocks_resynced_(o.blocks_resynced_.load()), blocks_timestamp_done_(o.blocks_timestamp_done_.load()),
          timestamps_processed_(o.timestamps_processed_.load()), blocks_sentrecvd_(o.blocks_sentrecvd_) {}
  };
  using ResyncStatVec = std::vector<ResyncStat>;  // by node id

  using clock = std::chrono::steady_clock;
  // How long waiting requests of a failed resync wait before they fail.
  static clock::duration abort_io_duration;
  // The clock the set reads (tests replace it).
  static clock::time_point (*now)();

  static sm::TransitionTable& table();

  // A new set with its first instance built from the record, whose current
  // nodes are also its next nodes; returns a counted reference (the machine
  // keeps its own as well).
  static tq::intrusive_ptr<ReplicationSet> make(tq::intrusive_ptr<repl::coordinator::Device> device,
                                                const repl::coordinator::DeviceState& state,
                                                const cdb::repl_set& record);

  bool match_filter(const sm::Filter& f) const override;

  // Counted reference to the published instance (under lock_); null once
  // the set is destroyed.
  rset_instance_ref get_instance() const;
  // Uncounted; valid until the caller's next RCU quiescent state.
  const ReplicationSetInstance* get_instance_ptr() const { return curr_instance_.get(); }
  // Publishes a new instance: it has nodes and its version is not below
  // the published one. A newer version sends the set version_advanced.
  void set_instance(rset_instance_ref instance);

  // ---- driven by the device and the control plane (any thread)
  // Starts the machine once; later calls, and a call after shut_down, do
  // nothing.
  void start();
  // Ends the set: a started set is sent `destroy`; one never started is
  // started with it, which drains it to its end (releasing its instance and
  // its own reference) and runs what was queued to it meanwhile there.
  void shut_down();
  void block_state_change(tq::intrusive_ptr<repl::coordinator::DeviceState> state, cdb::token token);
  void version_change_notify(cdb::version version);
  void block_state_notify_failed(cdb::token token);
  // Recomputes the node subsets from the transport's node states and the
  // device's pool states (only on the node that mounts the volume).
  void update_nodes();
  // A write failed on `node` while it stays a member (any worker): until a
  // resync that starts after this call has ended well, the node is not
  // clean, so reads compare every current node rather than pick it alone;
  // the set is sent need_resync.
  void write_failed_on(net::node_id node);
  void set_resync_switch(bool value);
  bool has_node(net::node_id node) const;
  bool is_degraded() const;
  bool mounted() const;
  net::node_id mounted_on() const;
  block_runtime_state runtime_state() const;
  ResyncStatVec resync_stats() const;
  // Adds n to one counter of a node's entry (the node has one: its id is
  // below the vector's size); repair requests on any worker.
  enum class resync_counter { blocks_resynced, blocks_timestamp_done, timestamps_processed };
  void add_resync_stat(net::node_id node, resync_counter c, uint64_t n);
  void fill_status(block_status& out) const;
  sm::Event resync_event() const;
  cdb::token resync_token() const { return resync_token_; }
  cdb::token add_node_token() const { return add_node_token_; }
  cdb::token remove_node_token() const { return remove_node_token_; }
  LinkedRequest* resync_request() const { return resync_request_; }
  repl::coordinator::DataStore* ds() const;
  net::node_id identity() const;
  // Sends the event to the child that proposed under the token.
  void forward_cdb_update_event(cdb::token token, sm::Event e);
  void set_abort_io_ts_timer();
  void clear_abort_io_start_ts() { abort_io_timer_start_ts_ = {}; }

  // ---- membership updates (rset_update.cpp)
  void update_nodes(node_state_ref node_states, pool_state_ref pool_states, const dm::node_list& clean,
                    cdb::version version);
  void update_curr_instance(const NodeEventState& ne);
  sm::Event node_set_event(const dm::node_list& list, const dm::pool_list& pools, const NodeEventState& ne) const;
  sm::Event node_state_change_event(const NodeEventState& ne) const;

  // ---- actions
  void start_resync(sm::Event e, void* data);
  void clean_action(sm::Event e, void* data);
  void resync_failed_action(sm::Event e, void* data);
  void resync_failed_timeout(sm::Event e, void* data);
  void drain_requests_action(sm::Event e, void* data);
  void destroy_action(sm::Event e, void* data);
  void child_done(sm::Event e, void* data);
  void try_add_after_child_done(sm::Event e, void* data);
  void child_done_then_drain(sm::Event e, void* data);
  void try_add_nodes(sm::Event e, void* data);
  void try_remove_nodes(sm::Event e, void* data);
  void remove_nodes_in_resync_failed(sm::Event e, void* data);
  void version_advanced(sm::Event e, void* data);
  void process_cdb_update(sm::Event e, void* data);
  void node_state_change(sm::Event e, void* data);
  void node_storage_down(sm::Event e, void* data);
  void node_down_then_failed(sm::Event e, void* data);
  void node_storage_up(sm::Event e, void* data);
  void node_down_for_long(sm::Event e, void* data);
  void domain_state_change(sm::Event e, void* data);
  void domain_state_change_then_resync(sm::Event e, void* data);
  void version_update(sm::Event e, void* data);

  dm::rset_id repl_set_id() const { return repl_set_id_; }
  dm::dev_id dev_id() const { return dev_id_; }
  repl::coordinator::Device& dev() const { return *dev_; }
  repl::coordinator::Device* dev_ptr() const { return dev_.get(); }

  friend void intrusive_ptr_add_ref(ReplicationSet* p) noexcept { p->add_ref(); }
  friend void intrusive_ptr_release(ReplicationSet* p) noexcept { p->release(); }

  // Asynchronous replays of writes running on the set: while any runs, a
  // resync releases agreeing blocks only through their byte-range lock.
  std::atomic<uint32_t> async_replay_in_progress_{0};

  // Barriers of the set; shared by the requests that run on it.
  exclusive_barrier_per_thread modify_barrier_;
  barrier_per_thread write_barrier_;
  // One per node slot of the instance: replicated writes enter the slot of
  // each node they send to and leave when that node has answered.
  std::array<barrier_per_thread, dm::max_repl_nodes> send_barriers;

 private:
  ReplicationSet(tq::intrusive_ptr<repl::coordinator::Device> device, const repl::coordinator::DeviceState& state,
                 const cdb::repl_set& record);
  void set_instance_locked(rset_instance_ref instance);
  // To itself: a self-event on its own thread, else a queued one.
  void send_to_self(sm::Event e, void* data = nullptr);
  // A device without a data store (tests of the snapshot alone) mounts nothing.
  bool mounted_here(const ReplicationSetInstance& i) const { return ds() && i.mounted_on() == identity(); }
  void resize_resync_stats();
  void resync_complete(LinkedRequest& r);
  void remove_complete(RemoveNodeRequest& r);
  void try_add_nodes();
  void try_remove_nodes();
  // The child's end in any state; returns whether it was the replica add.
  bool handle_child(LinkedRequest* child, bool retry_add);
  void drain_if_idle();

  // Fixed after construction.
  const dm::rset_id repl_set_id_;
  const dm::dev_id dev_id_;
  const tq::intrusive_ptr<repl::coordinator::Device> dev_;
  cdb::token resync_token_, add_node_token_, remove_node_token_;
  // Set by whichever of start() and shut_down() comes first.
  std::atomic<bool> started_{false};
  // Whether a replica add runs: written beside add_request_, read by status
  // queries on other threads.
  std::atomic<bool> adding_{false};
  // The machine's thread only.
  ReplAddChild* add_request_ = nullptr;
  LinkedRequest* resync_request_ = nullptr;
  dm::node_list resync_next_nodes_;  // the next nodes the running resync brings up to date
  RemoveNodeRequest* remove_request_ = nullptr;
  clock::time_point abort_io_timer_start_ts_{};
  // Guarded by lock_.
  ResyncStatVec resync_stats_;
  // Nodes that failed a write and are not clean until a resync has caught
  // them up: every instance published meanwhile leaves them out of its
  // clean nodes. A failure bumps the generation; a resync clears the list
  // only when none came after it started.
  dm::node_list write_failed_;
  uint64_t write_fail_gen_ = 0;
  uint64_t resync_fail_gen_ = 0;
  // Replaced under lock_; read without it by RCU readers.
  tq::rcu::intrusive_ptr<const ReplicationSetInstance> curr_instance_;
  mutable tq::mutex lock_;
};

// Waits, for every slot of the instance's write nodes (lowest first), on that
// slot's send barrier of the instance's set, with the slot's node id as the
// tag; each barrier sends `event` once every write that entered it before
// has left. Returns the number of waits.
int wait_rset_send_barriers(const ReplicationSetInstance& instance, StateMachine& sm, sm::Event event);
// Withdraws those waits; returns how many were withdrawn.
int exit_wait_rset_send_barriers(const ReplicationSetInstance& instance, StateMachine& sm);
