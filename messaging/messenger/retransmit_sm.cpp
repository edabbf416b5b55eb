#include "messaging/messenger/retransmit_sm.h"

#include "messaging/messenger/messenger.h"
#include "messaging/wire.h"
#include "runtime/sched_queue.h"

namespace net {

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;

Transition transitions[(RetransmitSm::num_states + 1) * sm::num_events];
const char* const state_names[RetransmitSm::num_states + 1] = {
    "RetransmitSm::invalid", "RetransmitSm::start", "RetransmitSm::end", "RetransmitSm::drain_requests",
    "RetransmitSm::reserve", "RetransmitSm::run"};
uint16_t watch[RetransmitSm::num_states + 1] = {};
TransitionTable retransmit_table{sm::num_events, RetransmitSm::num_states, transitions, state_names, watch, 0, 0,
                                 RetransmitSm::type_id};

bool build() {
  using namespace sm;
  using R = RetransmitSm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc run = action(&R::run_action);
  const ActionFunc reserve = action(&R::reserve_action);
  const ActionFunc send_then_run = action(&R::send_then_run_action);
  const ActionFunc release_then_finish = action(&R::release_then_finish_action);
  const ActionFunc finish = action(&R::finish_action);
  build_cells(retransmit_table,
              {
                  // start: the constructor's create looks at the queue
                  {start, create, R::run, run},
                  // run: idle or about to reserve for the front copy
                  {R::run, sm::send, R::reserve, reserve},
                  {R::run, destroy, end, finish},
                  {R::run, cancel_local, R::run, null, true},
                  {R::run, cancel_remote, R::run, null, true},
                  // reserve: credits asked for the front copy (or the queue was empty)
                  {R::reserve, reservation_done, R::run, send_then_run},
                  {R::reserve, success, R::run, run},
                  {R::reserve, sm::send, R::reserve, null, true},
                  {R::reserve, destroy, R::drain_requests, null},
                  {R::reserve, cancel_local, R::reserve, null, true},
                  {R::reserve, cancel_remote, R::reserve, null, true},
                  // drain_requests: the pending grant must come back before the end
                  {R::drain_requests, reservation_done, end, release_then_finish},
                  {R::drain_requests, sm::send, R::drain_requests, null, true},
                  {R::drain_requests, cancel_local, R::drain_requests, null, true},
                  {R::drain_requests, cancel_remote, R::drain_requests, null, true},
                  // end: the machine is released; broadcasts may still reach it
                  {end, sm::send, end, null, true},
                  {end, cancel_local, end, null, true},
                  {end, cancel_remote, end, null, true},
              });
  return register_table("RetransmitSm", retransmit_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& RetransmitSm::table() {
  (void)registered;
  return retransmit_table;
}

RetransmitSm::RetransmitSm(gc::ptr<Messenger>&& messenger, net::node_id node)
    : StateMachine(table()), messenger_(std::move(messenger)), node_(node) {
  send_start_event(sm::create, nullptr);
}

RetransmitSm::~RetransmitSm() {
  // Only a machine destroyed with its grant unreturned gets here holding
  // credits (the table returns them before `end`); they go back all the same.
  if (reservation_.reserved()) messenger_->release_reservation(node_, reservation_);
}

void RetransmitSm::retransmit(rpc::uptr&& msg) {
  {
    std::lock_guard g(lock_);
    requests_.push_back(std::move(msg));
  }
  send_event(sm::send, nullptr);
}

void RetransmitSm::mark_owned() { messenger_.mark(); }

size_t RetransmitSm::queued() {
  std::lock_guard g(lock_);
  return requests_.size();
}

void RetransmitSm::run_action(sm::Event, void*) {
  bool more;
  {
    std::lock_guard g(lock_);
    more = !requests_.empty();
  }
  if (more) send_self(sm::send, nullptr);
}

void RetransmitSm::reserve_action(sm::Event, void*) {
  bool empty;
  uint64_t credits = 0;
  {
    std::lock_guard g(lock_);
    empty = requests_.empty();
    if (!empty) credits = requests_.front()->credits();
  }
  if (empty) {
    send_self(sm::success, nullptr);
    return;
  }
  // The copy stays queued until the grant: a destroy meanwhile frees it.
  messenger_->acquire_reservation(node_, credits, reservation_, *this, sched::user_io, sched::queue_parameters{0, 1},
                                  sm::reservation_done);
}

void RetransmitSm::send_front() {
  rpc::uptr msg;
  {
    std::lock_guard g(lock_);
    TQ_ASSERT(!requests_.empty());
    msg = std::move(requests_.front());
    requests_.pop_front();
  }
  // The credits just reserved travel in the local send header and are spent
  // when the messenger gives the copy its new sequence number.
  const uint64_t n = reservation_.reserved();
  reservation_.consume(n);
  auto hdr = wire::load<netreq_hdr>(msg->header());
  hdr.reserv_ = n;
  wire::store(msg->header(), hdr);
  messenger_->send_to_node_sm_remote(*msg);
}

void RetransmitSm::send_then_run_action(sm::Event e, void* data) {
  send_front();
  run_action(e, data);
}

void RetransmitSm::release_then_finish_action(sm::Event e, void* data) {
  messenger_->release_reservation(node_, reservation_);
  finish_action(e, data);
}

void RetransmitSm::finish_action(sm::Event, void*) { release(); }

}  // namespace net
