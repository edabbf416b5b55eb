// QuiesceIORequest: holds every client request of one volume at a point
// where each current replica has flushed what it acknowledged, for a given
// time or until the control plane lifts it, optionally with the file system
// mounted on the volume frozen around the window (the node's freeze
// service, repair/freeze.h). It runs on the volume's mount node:
//   reserve a unit of the device's clone pool -> install its QuiesceState
//   on the device -> freeze (own thread) -> the device's quiesce barrier
//   exclusively and the send barriers of every current node -> flush (11)
//   to every current node (a stale node is asked again once the versions
//   catch up) -> in place: report, hold -> leave the barriers -> thaw (own
//   thread) -> end.
// Snapshot requests derive from it and reuse these steps.
//
// One machine, one event at a time on the workers; the freeze and thaw
// threads and the timer only send events, and both threads are joined
// before the machine ends. Every failure before the quiesce is in place
// ends it -5 without a report; a freeze that failed is still thawed.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/data_store.h"
#include "coordinator/device_request.h"
#include "coordinator/quiesce_state.h"
#include "runtime/reservation.h"
#include "runtime/timer.h"

namespace sm::type_id {
// Outside the named list, clear of the other ids.
inline constexpr uint32_t QuiesceIORequest = 50;
}  // namespace sm::type_id

// Who answered a pass of messages, and how.
struct op_responses {
  std::vector<net::node_id16> nodes_down;     // -112
  std::vector<net::node_id16> nodes_success;  // 0
};

class QuiesceIORequest : public DeviceRequest {
 public:
  using duration = std::chrono::nanoseconds;

  QuiesceIORequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev, duration wait_time,
                   const std::string& mount_path, bool freezefs, cdb::op_id op_id, const std::string& quiesce_id,
                   CloneSetType rset_op_type, const std::vector<net::node_id>& skip_nodes,
                   const sm::TransitionTable& table = QuiesceIORequest::table(), StateMachine* parent = nullptr);
  ~QuiesceIORequest() override;

  static sm::TransitionTable& table();
  // The wheel of the hold timers (tests turn their own).
  static tq::timer_list* timers;

  void run() override;
  void acquire_barriers(repl::coordinator::Device& device, const std::vector<rset_instance_ref>& instances) override;

  std::string quiesce_id() const { return qs_.quiesce_id(); }
  QuiesceState& quiesce_state() { return qs_; }

  // Actions.
  void reserve_clone(sm::Event e, void* data);
  void fs_freeze(sm::Event e, void* data);
  void fs_frozen(sm::Event e, void* data);
  void send_barrier_acquired(sm::Event e, void* data);
  void quiesce_barrier_acquired(sm::Event e, void* data);
  void quiesce_barrier_acquired_then_wait(sm::Event e, void* data);
  void quiesce_barrier_acquired_at_end(sm::Event e, void* data);
  void make_reservations(sm::Event e, void* data);
  void process_response(sm::Event e, void* msg);
  void wait_version(sm::Event e, void* data);
  void wait_timer(sm::Event e, void* data);
  void exit_quiesce_wait(sm::Event e, void* data);
  void node_down_at_start(sm::Event e, void* data);
  void cleanup(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 protected:
  virtual void leave_barriers(repl::coordinator::Device& device);
  virtual sm::Event quiesce();
  virtual void reserve_clone_impl();
  virtual void set_quiesce_request(QuiesceState* s);
  virtual void cleanup_impl(sm::Event e);
  // Reports a failure before the quiesce was in place (the snapshots
  // report their own outcome instead).
  virtual void update_op_complete_status();
  virtual void update_quiesce_complete_status();
  virtual void end_request(sm::Event e);
  virtual void leave_quiesce_barriers();
  // The barrier held exclusively for the window: the device's, or the
  // one set's of a set snapshot.
  virtual exclusive_barrier_per_thread& held_barrier();
  // Withdraws a queued wait for held_barrier().
  virtual void exit_wait_held_barrier();
  // After a stale answer: whether the request may go on with the fresh
  // instances (a set snapshot needs its set clean).
  virtual bool may_continue() const { return true; }

  // The nodes a pass asks: the mismatched peers of the last pass, else
  // every current node (or every node, node_set) of every set less the
  // skipped ones; empty: the pass cannot start.
  std::vector<net::node_id> pass_nodes();
  // Classifies one reply into `resp`; a node answering stale is asked again.
  void classify(const rpc& reply, op_responses& resp);
  // The event that ends a pass once every answer is in.
  sm::Event rpc_complete_event(const op_responses& resp);
  // Every answer of the pass is in (and no credit is awaited).
  bool pass_complete() const { return messages_received() == messages_sent() && need_reservations_ == 0; }
  // Withdraws every barrier wait still queued.
  void exit_wait_send_barriers();
  void start_thaw();

  const cdb::op_id op_id_;
  bool reported_ = false;  // the outcome went to the control plane
  std::vector<net::node_id> version_mismatch_peers_;
  op_responses flush_op_resp_;
  rm::reservation req_reservation_;
  bool reserved_ = false;
  exclusive_barrier_per_thread::acquired_instance quiesce_barrier_;
  int send_barriers_waited_ = 0;
  const CloneSetType rset_op_type_;
  const std::vector<net::node_id> skip_nodes_;
  const bool freezefs_;
  // Written by the freeze thread before the event that ends the freeze
  // step; read by the machine afterwards.
  bool fs_frozen_ = false;
  const std::string mount_path_;
  std::thread fs_freeze_thread_;
  std::thread fs_thaw_thread_;
  // Armed-timer mark: the timer thread and the machine race to clear it;
  // whoever clears it acts (sends the event, or removes the timer).
  std::atomic<bool> invoke_timer_cb_{false};
  duration wait_duration_;
  tq::timer_list::timer quiesce_timer_;
  QuiesceState qs_;
};

namespace repair {
// Makes the coordinator data store's quiesce command run QuiesceIORequest.
void install_quiesce();
}  // namespace repair
