// FlushRSetRequest: the flush of one replication set that a resync runs
// before it switches the set over. It waits for the set's write barrier
// (every earlier write of the set has ended), optionally takes the set's
// modify barrier exclusively (so no new write enters while the resync
// switches), waits the send barriers of the set's write nodes and sends a
// flush message to each node whose barrier passes before the write barrier
// does; the set's active requests are told `rset_flush`.
//
// Use: `new FlushRSetRequest(ds, instance, quiesce, parent)` then run(). The
// parent is told child_done (this request as data) as soon as the set's
// earlier writes have ended, before any flush answer, and then forgotten.
// The creator's reference is the parent's to drop (release()); the request
// holds one of its own and drops it once every message is answered and
// every barrier has passed. The modify barrier, when taken, is held until
// both are gone (the request is destroyed), so a parent keeps its
// reference for as long as it needs the set quiet. Its actions run on
// workers; broken invariants end the process.
#pragma once

#include "coordinator/request.h"

class FlushRSetRequest : public ReplRequest {
 public:
  FlushRSetRequest(repl::coordinator::DataStore& ds, const rset_instance_ref& instance, bool quiesce,
                   StateMachine& parent);
  ~FlushRSetRequest() override;

  static sm::TransitionTable& table();
  void run() override;

  // Whether the set's modify barrier is held now.
  bool holds_modify_barrier() const { return bool(modify_barrier_); }
  bool write_barrier_passed() const { return write_barrier_passed_; }

  // Actions.
  void start(sm::Event e, void* data);
  void send_barrier_acquired(sm::Event e, void* data);
  void reservation_done(sm::Event e, void* node_reservation);
  void modify_barrier_acquired(sm::Event e, void* barrier);
  void drain_requests(sm::Event e, void* data);
  void modify_barrier_then_drain(sm::Event e, void* barrier);
  void drop_then_drain(sm::Event e, void* msg);
  void release_then_drain(sm::Event e, void* node_reservation);
  void barrier_then_drain(sm::Event e, void* data);
  void finish(sm::Event e, void* data);
  void sm_warn_timeout(sm::Event e, void* data);

 private:
  FlushRSetRequest(repl::coordinator::DataStore& ds, const rset_instance_ref& instance, bool quiesce,
                   StateMachine& parent, gc::ptr<repl::coordinator::Device>&& device);

  const bool need_modify_barrier_;
  bool write_barrier_passed_ = false;
  bool finishing_ = false;
  exclusive_barrier_per_thread::acquired_instance modify_barrier_;
};
