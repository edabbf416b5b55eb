/*
 * Drives a replication set's flush through two waiting states. run() queues the set's barriers and
 * fires create; events do the rest. In wait_barriers a passed send barrier leads to a reservation
 * and then to a flush message, while flush_complete moves the machine to drain_requests. There the
 * handlers settle what is still outstanding and retest the counters, until drain_requests() sends
 * success and finish() ends the machine.
 */
#include "coordinator/flush_rset_request.h"

#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/rset.h"
#include "coordinator/sm_registry.h"
#include "messaging/request_bodies.h"

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;

enum : uint32_t { wait_barriers = sm::begin_user_states, drain_requests, num_states = drain_requests };
Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {"FlushRSetRequest::invalid", "FlushRSetRequest::start",
                                           "FlushRSetRequest::end", "FlushRSetRequest::wait_barriers",
                                           "FlushRSetRequest::drain_requests"};
uint16_t watch[num_states + 1] = {};
TransitionTable rset_flush_table{sm::num_events, num_states, cells, names, watch, 5, 0, sm::type_id::FlushRSetRequest};

bool build() {
  using namespace sm;
  using F = FlushRSetRequest;
  const ActionFunc null = &StateMachine::null_action;
  // start is left out: these rows cover end and both waiting states, so late broadcasts and
  // timeouts leave the state as it is. drain_requests gets another modify_barrier_acquired row
  // below, with the draining action.
  for (uint32_t s = end; s <= num_states; ++s) {
    for (Event e : {cancel_local, cancel_remote, node_down, resync_failure, resync_retry, resync_success, rset_flush,
                    storage_full, version_change})
      build_cells(rset_flush_table, {{s, e, s, null, true}});
    build_cells(rset_flush_table, {
                                      {s, modify_barrier_acquired, s, action(&F::modify_barrier_acquired), true},
                                      {s, sm_abort_timeout, s, action(&Request::sm_abort_timeout), true},
                                      {s, sm_warn_timeout, s, action(&F::sm_warn_timeout), true},
                                  });
  }
  build_cells(rset_flush_table, {
      // start: the barriers are queued; tell the set's requests
      {start, create, wait_barriers, action(&F::start)},
      // wait_barriers: a flush to each write node whose send barrier passes
      {wait_barriers, flush_complete, drain_requests, action(&F::drain_requests)},
      {wait_barriers, receive_reply, wait_barriers, action(&ReplRequest::drop_message), true},
      {wait_barriers, reservation_done, wait_barriers, action(&F::reservation_done), true},
      {wait_barriers, send_barrier_acquired, wait_barriers, action(&F::send_barrier_acquired), true},
      // drain_requests: the parent was told; no more flushes, only answers
      {drain_requests, modify_barrier_acquired, drain_requests, action(&F::modify_barrier_then_drain), true},
      {drain_requests, receive_reply, drain_requests, action(&F::drop_then_drain), true},
      {drain_requests, reservation_done, drain_requests, action(&F::release_then_drain), true},
      {drain_requests, send_barrier_acquired, drain_requests, action(&F::barrier_then_drain), true},
      {drain_requests, success, end, action(&F::finish)},
  });
  return register_table("FlushRSetRequest", rset_flush_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& FlushRSetRequest::table() {
  (void)registered;
  (void)repl::coordinator::table_names;
  return rset_flush_table;
}

namespace {
gc::ptr<repl::coordinator::Device> device_of(const rset_instance_ref& instance) {
  return gc::ptr<repl::coordinator::Device>(instance->parent()->dev_ptr());
}
}  // namespace

FlushRSetRequest::FlushRSetRequest(repl::coordinator::DataStore& ds, const rset_instance_ref& instance, bool quiesce,
                                   StateMachine& parent)
    : FlushRSetRequest(ds, instance, quiesce, parent, device_of(instance)) {}

FlushRSetRequest::FlushRSetRequest(repl::coordinator::DataStore& ds, const rset_instance_ref& instance, bool quiesce,
                                   StateMachine& parent, gc::ptr<repl::coordinator::Device>&& device)
    : ReplRequest(table(), ds, device, req::flags(), req::no_kernel_id, &parent), need_modify_barrier_(quiesce) {
  set_rset(instance.get());
  add_ref();  // the request's own, dropped when it ends
}

FlushRSetRequest::~FlushRSetRequest() {
  if (modify_barrier_) rset_->parent()->modify_barrier_.leave(modify_barrier_);
}

void FlushRSetRequest::run() {
  ReplicationSet& set = *rset_->parent();
  // One hold of the lock covers all the waits, so other holders of it see either none or all of
  // them queued.
  dev_->with_active_requests_lock([&] {
    set.write_barrier_.wait(*this, sm::flush_complete, 0);
    if (need_modify_barrier_) modify_barrier_ = acquire_barrier_exclusive(set.modify_barrier_, sm::modify_barrier_acquired);
    barriers_waited_ += wait_rset_send_barriers(*rset_, *this, sm::send_barrier_acquired);
  });
  run_start_event(sm::create, nullptr);
}

void FlushRSetRequest::start(sm::Event, void*) {
  dev_->send_to_active_requests(sm::rset_flush, rset_->repl_set_id());
}

// The tag in the event data is the node whose barrier passed. Its credit arrives later as
// reservation_done, which sends the flush if the machine is still in wait_barriers but gives the
// credit back if flush_complete came first.
void FlushRSetRequest::send_barrier_acquired(sm::Event, void* data) {
  barrier_acquired();
  make_reservation(net::node_id(wait_status::from_data(data).tag), 1, sched::user_io, sm::reservation_done);
}

void FlushRSetRequest::reservation_done(sm::Event, void* r) {
  auto* res = static_cast<req::node_reservation*>(r);
  --need_reservations_;
  rpc msg;
  msg.make_request<net::flush_req>(rset_->version(), dev_->id(), 0u);
  send_to_reserved(*res, msg);
}

void FlushRSetRequest::modify_barrier_acquired(sm::Event, void* b) {
  barrier_acquired(modify_barrier_, static_cast<exclusive_barrier_per_thread*>(b));
}

void FlushRSetRequest::drain_requests(sm::Event, void*) {
  if (!write_barrier_passed_) {
    write_barrier_passed_ = true;
    // Every earlier write of the set has ended: the parent goes on now.
    if (is_child()) {
      // Must come before the waiter is cleared, as it still has to reach the parent. Clearing then
      // makes is_child() false, which finish() asserts, so the complete() there no longer involves
      // the parent.
      complete();
      set_waiter(nullptr);
    }
  }
  // Say three nodes, with two flushes sent and one send barrier left when the write barrier
  // passes. The first answer gives 1 of 2, the second 2 of 2, yet barriers_waited_ is still 1;
  // only the third barrier lets the test through.
  if (finishing_ || messages_received() != messages_sent() || barriers_waited_ != 0 || need_reservations_ != 0)
    return;
  // Set so that a later event in this state cannot send success twice; end has no row for it.
  finishing_ = true;
  send_self(sm::success, nullptr);
}

void FlushRSetRequest::modify_barrier_then_drain(sm::Event e, void* b) {
  modify_barrier_acquired(e, b);
  drain_requests(e, b);
}

// This handler and the next two settle their event before the counters are tested. The other way
// round, the last event would still count as outstanding and nothing would come to test again.
void FlushRSetRequest::drop_then_drain(sm::Event e, void* msg) {
  drop_message(e, msg);
  drain_requests(e, nullptr);
}

void FlushRSetRequest::release_then_drain(sm::Event e, void* r) {
  release_reservation(e, r);
  drain_requests(e, nullptr);
}

// Asks for no reservation, unlike send_barrier_acquired(), so a node whose barrier passes this
// late gets no flush message.
void FlushRSetRequest::barrier_then_drain(sm::Event e, void* data) {
  barrier_acquired();
  drain_requests(e, data);
}

void FlushRSetRequest::finish(sm::Event, void*) {
  TQ_ASSERT(!is_child());
  // Credits go back before the machine ends: the reservation list requires it of every element
  // when it is cleared.
  release_reservations();
  complete();
}

void FlushRSetRequest::sm_warn_timeout(sm::Event, void*) { dev_->stats().slow(stats::io_type::flush); }
