#include "coordinator/write_done.h"

#include <cstdlib>
#include <cstring>

#include "control/engine/node_transport.h"
#include "messaging/request_bodies.h"
#include "messaging/rpc.h"
#include "runtime/dprintf.h"
#include "runtime/sm_type_ids.h"
#include "runtime/tq_rcu.h"

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;

// ---- WriteDone's table ------------------------------------------------------------

namespace batcher {
enum : uint32_t { accumulate = sm::begin_user_states, destroy_children, num_states = destroy_children };
Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {"WriteDone::invalid", "WriteDone::start", "WriteDone::end",
                                           "WriteDone::accumulate", "WriteDone::destroy_children"};
uint16_t watch[num_states + 1] = {};
TransitionTable table{sm::num_events, num_states, cells, names, watch, 0, 0, sm::type_id::WriteDone};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  build_cells(table, {
                         // start: the owner starts the batcher
                         {start, create, accumulate, null},
                         // ended before a start, holding node machines
                         {start, destroy, destroy_children, action(&WriteDone::destroy_children)},
                         // accumulate: node machines come and go with the records
                         {accumulate, destroy, destroy_children, action(&WriteDone::destroy_children)},
                         {accumulate, cancel_local, accumulate, null, true},
                         {accumulate, cancel_remote, accumulate, null, true},
                         // destroy_children: waits for every node machine to end
                         {destroy_children, child_done, destroy_children, action(&WriteDone::child_done), true},
                         {destroy_children, success, end, action(&WriteDone::finish)},
                         {destroy_children, cancel_local, destroy_children, null, true},
                         {destroy_children, cancel_remote, destroy_children, null, true},
                         // end: released; broadcasts may still arrive
                         {end, cancel_local, end, null, true},
                         {end, cancel_remote, end, null, true},
                         {end, resync_failure, end, null, true},
                         {end, resync_retry, end, null, true},
                         {end, resync_success, end, null, true},
                         {end, version_change, end, null, true},
                     });
  return register_table("WriteDone", table);
}
const bool registered = build();
}  // namespace batcher

// ---- the node machine's table -------------------------------------------------------

namespace node_queue {
enum : uint32_t {
  accumulate = sm::begin_user_states,
  reserve,
  drain_messages,
  num_states = drain_messages,
};
Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {"WriteDoneAccumulator::invalid", "WriteDoneAccumulator::start",
                                           "WriteDoneAccumulator::end", "WriteDoneAccumulator::accumulate",
                                           "WriteDoneAccumulator::reserve", "WriteDoneAccumulator::drain_messages"};
// A credit that never comes (reserve) or a batch never answered
// (drain_messages) is how a node machine can hang; an idle queue may wait in
// accumulate for ever.
uint16_t watch[num_states + 1] = {0, 0, 0, 0, 600, 600};
TransitionTable table{sm::num_events, num_states, cells, names, watch, 0, 0, sm::type_id::WriteDoneAccumulator};

bool build() {
  using namespace sm;
  using A = WriteDone::msg_accumulator;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  const ActionFunc reply = action(&A::receive_reply);
  const ActionFunc stuck = action(&A::reservation_stuck);
  std::vector<rule> rules = {
      {start, create, accumulate, null},
      // accumulate: records gather; `send` asks for the batch's credit
      {accumulate, sm::send, reserve, action(&A::reserve)},
      {accumulate, destroy, drain_messages, action(&A::drain_messages)},
      {accumulate, receive_reply, accumulate, reply, true},
      // reserve: one send at a time; later asks wait for accumulate
      {reserve, reservation_done, accumulate, action(&A::send)},
      {reserve, success, accumulate, null},
      {reserve, receive_reply, reserve, reply, true},
      {reserve, sm::send, reserve, defer, true},
      {reserve, destroy, reserve, defer, true},
      // drain_messages: every batch sent must be answered before the end
      {drain_messages, receive_reply, drain_messages, action(&A::receive_reply_drain), true},
      {drain_messages, success, end, action(&A::finish)},
      {drain_messages, sm::send, drain_messages, defer, true},
      {drain_messages, destroy, drain_messages, defer, true},
      // end: freed after a grace period; producers may still knock
      {end, receive_reply, end, reply, true},
      {end, sm::send, end, defer, true},
      {end, destroy, end, defer, true},
      {end, resync_failure, end, null, true},
      {end, resync_retry, end, null, true},
      {end, resync_success, end, null, true},
      {end, version_change, end, null, true},
  };
  for (uint32_t s : {uint32_t(accumulate), uint32_t(reserve), uint32_t(drain_messages), uint32_t(end)}) {
    rules.push_back({s, state_watch_timeout, s, stuck});
    rules.push_back({s, cancel_local, s, null, true});
    rules.push_back({s, cancel_remote, s, null, true});
  }
  for (const rule& r : rules) build_cells(table, {r});
  return register_table("WriteDoneAccumulator", table);
}
const bool registered = build();
}  // namespace node_queue

}  // namespace

// ---- WriteDone ----------------------------------------------------------------------

sm::TransitionTable& WriteDone::table() {
  (void)batcher::registered;
  return batcher::table;
}

WriteDone::WriteDone(std::shared_ptr<repl::NodeTransport> transport, MsgId msg_id, size_t max_msg_size,
                     tq::timer_list::duration idle_flush, tq::timer_list* timers)
    : StateMachine(table()),
      transport_(std::move(transport)),
      msg_id_(msg_id),
      max_msg_size_(max_msg_size),
      idle_flush_(timers ? idle_flush : tq::timer_list::duration{}),
      timers_(timers),
      idle_timer_([this](tq::timer_list::timer&) { idle_flush_fired(); }) {}

WriteDone::~WriteDone() { stop_idle_flush(); }

void WriteDone::start() {
  started_ = true;
  send_start_event(sm::create, nullptr);
}

void WriteDone::end() {
  if (started_) {
    send_event(sm::destroy, nullptr);
    return;
  }
  bool any = false;
  {
    std::lock_guard g(lock_);
    shutdown_ = true;  // no node machine is made from here on
    for (const auto& slot : msg_accumulator_) any |= slot.load(std::memory_order_relaxed) != nullptr;
  }
  // Node machines run and name this batcher: it runs until they ended.
  if (any)
    send_start_event(sm::destroy, nullptr);
  else
    discard();  // nothing to wait for: it goes now, with its maker's claim
}

void WriteDone::arm_idle_flush() {
  std::lock_guard g(idle_lock_);
  if (idle_closed_ || idle_armed_.load(std::memory_order_relaxed) || !timers_->initialized()) return;
  idle_armed_.store(true, std::memory_order_relaxed);
  timers_->add(idle_timer_, idle_flush_);
}

void WriteDone::idle_flush_fired() {
  {
    std::lock_guard g(idle_lock_);
    idle_armed_.store(false, std::memory_order_relaxed);
  }
  // Pairs with the fence of note_queued (see there).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The wheel's thread is an RCU reader: a machine read from its slot stays
  // valid through the call, as for any producer.
  for (auto& slot : msg_accumulator_) {
    msg_accumulator* acc = slot.load(std::memory_order_acquire);
    if (acc && acc->queue().unread_bytes() > 0) send_to(acc);
  }
}

void WriteDone::stop_idle_flush() {
  {
    std::lock_guard g(idle_lock_);
    if (idle_closed_) return;
    idle_closed_ = true;
  }
  // Outside the lock: del() waits for a running callback, which takes it.
  if (timers_ && timers_->initialized()) timers_->del(idle_timer_);
  idle_armed_.store(false, std::memory_order_relaxed);
}

WriteDone::msg_accumulator* WriteDone::accumulator(net::node_id node) const {
  if (node.val_ >= max_nodes) return nullptr;
  return msg_accumulator_[node.val_].load(std::memory_order_acquire);
}

WriteDone::msg_accumulator* WriteDone::get_or_create(net::node_id node) {
  TQ_ASSERT(node.val_ < max_nodes);
  std::atomic<msg_accumulator*>& slot = msg_accumulator_[node.val_];
  // Acquire: a producer that sees the machine sees it constructed.
  if (msg_accumulator* acc = slot.load(std::memory_order_acquire)) return acc;
  std::lock_guard g(lock_);
  if (shutdown_) return nullptr;
  msg_accumulator* acc = slot.load(std::memory_order_relaxed);
  if (!acc) {
    acc = new msg_accumulator(*this, node);
    slot.store(acc, std::memory_order_release);
  }
  return acc;
}

void WriteDone::send_to(msg_accumulator* acc) { acc->send_event(sm::send, nullptr); }

void WriteDone::flush_all() {
  for (auto& slot : msg_accumulator_)
    if (msg_accumulator* acc = slot.load(std::memory_order_acquire)) send_to(acc);
}

void WriteDone::flush_node(net::node_id node) {
  // On the calling thread when the node machine is idle: the batch is then
  // handed to the transport before this returns, ahead of whatever the
  // caller sends next (a target's flush answer, which the coordinator can
  // use only with these notices), rather than after a worker's wake-up.
  if (msg_accumulator* acc = accumulator(node)) acc->send_event_sync(sm::send, nullptr);
}

void WriteDone::destroy_children(sm::Event, void*) {
  // Records queued from now on are not sent; the timer must be gone before
  // the batcher is released.
  stop_idle_flush();
  std::lock_guard g(lock_);
  shutdown_ = true;
  bool any = false;
  for (auto& slot : msg_accumulator_) {
    msg_accumulator* acc = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (!acc) continue;
    acc->send_event(sm::destroy, nullptr);
    count_message_sent();
    any = true;
  }
  if (!any) send_self(sm::success, nullptr);
}

void WriteDone::child_done(sm::Event, void*) {
  count_message_received();
  if (messages_received() == messages_sent()) send_self(sm::success, nullptr);
}

void WriteDone::finish(sm::Event, void*) { StateMachine::release(); }

// ---- the node machine -----------------------------------------------------------------

sm::TransitionTable& WriteDone::msg_accumulator::table() {
  (void)node_queue::registered;
  return node_queue::table;
}

WriteDone::msg_accumulator::msg_accumulator(WriteDone& parent, net::node_id node)
    : StateMachine(table()), node_(node), parent_(parent), queue_(queue_node_size) {
  set_priority(sm::high);
  send_start_event(sm::create, nullptr);
}

WriteDone::msg_accumulator::~msg_accumulator() {
  if (reservation_.reserved()) parent_.transport().release_reservation(node_, reservation_);
}

void WriteDone::msg_accumulator::reserve(sm::Event, void*) {
  parent_.transport().acquire_reservation(node_, 1, reservation_, *this, sched::user_io, sched::queue_parameters{0, 1},
                                          sm::reservation_done);
}

void WriteDone::msg_accumulator::send(sm::Event, void*) {
  iovecs_.clear();
  size_t bytes = 0;
  const tq::var_spsc_queue::mark m = queue_.read_segments([&](const void* p, size_t n) {
    iovecs_.push_back(iovec{const_cast<void*>(p), n});
    bytes += n;
  });
  if (bytes == 0) {
    parent_.transport().release_reservation(node_, reservation_);
    return;
  }
  rpc msg;
  auto* hdr = msg.make_request_size<net::write_done_req>(sizeof(net::write_done_req) + bytes, parent_.msg_id(),
                                                          parent_.transport().version(), uint32_t(bytes));
  uint8_t* dst = reinterpret_cast<uint8_t*>(hdr) + sizeof(net::write_done_req);
  for (const iovec& v : iovecs_) {
    std::memcpy(dst, v.iov_base, v.iov_len);
    dst += v.iov_len;
  }
  // A batch the node lost while up is sent again rather than failed.
  msg.set_needs_retransmit(true);
  parent_.transport().send_to_node_sm(reservation_, node_, msg, *this);
  queue_.release(m);
}

void WriteDone::msg_accumulator::receive_reply(sm::Event, void* m) {
  // The status is not looked at: a failed batch is only counted.
  count_message_received();
  rpc::uptr(static_cast<rpc*>(m)).reset();
}

void WriteDone::msg_accumulator::drain_messages(sm::Event, void*) {
  if (messages_received() == messages_sent()) send_self(sm::success, nullptr);
}

void WriteDone::msg_accumulator::receive_reply_drain(sm::Event e, void* m) {
  receive_reply(e, m);
  drain_messages(e, nullptr);
}

void WriteDone::msg_accumulator::finish(sm::Event, void*) {
  if (reservation_.reserved()) parent_.transport().release_reservation(node_, reservation_);
  parent_.send_event(sm::child_done, this);
  // Producers may have read the slot before it was cleared: free the machine
  // only after every reader has passed a quiescent state.
  tq::rcu::schedule_callback([this] { StateMachine::release(); });
}

void WriteDone::msg_accumulator::reservation_stuck(sm::Event, void*) {
  LOG_ERROR("%s: sm %p timeout in state %d(%s)\n", "void WriteDone::msg_accumulator::reservation_stuck(sm::Event, void*)",
            static_cast<void*>(this), int(state()), table().state_name(state()));
  std::abort();
}
