/*
 * Keeps the bookkeeping that data-path requests share while they wait: barriers not yet granted,
 * network credits not yet received and the cluster version a stale peer asked for. These waits are
 * numbers checked on events, and the machine goes on by sending itself success, reservation_done
 * or create. A request binds to a set, reserves credits, sends against them and checks the
 * replies; after a stale reply it waits for a newer membership, and restart clears the round.
 */
#include "coordinator/request.h"

#include "control/engine/node_transport.h"
#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/rset.h"
#include "trace/tq_request_tp.h"
#include "messaging/body_check.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"

// ---- LinkedRequest -------------------------------------------------------------

LinkedRequest::LinkedRequest(const sm::TransitionTable& table, repl::coordinator::DataStore& ds,
                             req::kernel_id kernel_id, StateMachine* parent)
    : Request(table, kernel_id, parent), ds_(ds) {}

LinkedRequest::~LinkedRequest() { TQ_ASSERT(!barriers_waited_); }

net::node_id LinkedRequest::identity() const { return ds_.identity(); }

// Counts just the waits that were queued: an empty result means the event will come later, and its
// handler must call barrier_acquired to bring the count down again.
exclusive_barrier_per_thread::acquired_instance LinkedRequest::acquire_barrier(exclusive_barrier_per_thread& b,
                                                                               sm::Event event) {
  auto held = b.enter(*this, event);
  if (!held) ++barriers_waited_;
  return held;
}

exclusive_barrier_per_thread::acquired_instance LinkedRequest::acquire_barrier_exclusive(
    exclusive_barrier_per_thread& b, sm::Event event) {
  auto held = b.enter_exclusive(*this, event);
  if (!held) ++barriers_waited_;
  return held;
}

void LinkedRequest::barrier_acquired() {
  TQ_ASSERT(barriers_waited_);
  --barriers_waited_;
}

void LinkedRequest::barrier_acquired(exclusive_barrier_per_thread::acquired_instance& holder,
                                     exclusive_barrier_per_thread* b) {
  TQ_ASSERT(!holder);
  holder.reset(b);
  barrier_acquired();
}

void LinkedRequest::exit_barrier_wait(exclusive_barrier_per_thread& b) {
  if (b.exit_wait(*this)) barrier_acquired();
}

void LinkedRequest::exit_barrier_wait(barrier_per_thread& b) {
  if (b.exit_wait(*this)) barrier_acquired();
}

void LinkedRequest::barrier_acquired(sm::Event, void*) { barrier_acquired(); }

// Sends nothing while grants are due, so it has to run again after them: with two awaited, the run
// after the first grant sees 1 and the run after the second sends success.
void LinkedRequest::wait_barriers(sm::Event, void*) {
  if (barriers_waited_ == 0) send_self(sm::success, nullptr);
}

// Wraps the raw pointer from the event in an instance because leave takes one. The barrier must
// have been granted to this machine; the count of awaited barriers is left alone.
void LinkedRequest::release_exclusive_barrier(sm::Event, void* instance) {
  auto* b = static_cast<exclusive_barrier_per_thread*>(instance);
  exclusive_barrier_per_thread::acquired_instance held(b);
  b->leave(held);
}

// ---- ReplRequest ------------------------------------------------------------------

ReplRequest::ReplRequest(const sm::TransitionTable& table, repl::coordinator::DataStore& ds,
                         gc::ptr<repl::coordinator::Device>& device, req::flags flags, req::kernel_id kernel_id,
                         StateMachine* parent)
    : LinkedRequest(table, ds, kernel_id, parent), dev_(device), flags_(flags) {
  device.reset();
}

ReplRequest::~ReplRequest() = default;

repl::NodeTransport& ReplRequest::transport() const { return ds_.transport(); }

bool ReplRequest::match_filter(const sm::Filter& f) const {
  switch (f.type) {
    case sm::Filter::any:
      return true;
    case sm::Filter::coordinator_ds:
      return f.ptr == &ds_;
    case sm::Filter::coordinator_device:
      return f.ptr == dev_.get();
    case sm::Filter::replication_set:
      return rset_ && f.ptr == rset_->parent();
    default:
      return false;
  }
}

void ReplRequest::mark_owned() {
  rset_.mark();
  dev_.mark();
}

void ReplRequest::set_rset(const ReplicationSetInstance* instance) {
  // The published instance is kept alive for the request by mark_owned.
  rset_ = gc::ptr<ReplicationSetInstance>(const_cast<ReplicationSetInstance*>(instance));
  set_node_flags();
}

void ReplRequest::share_rset(const gc::ptr<ReplicationSetInstance>& held) {
  rset_ = held;
  set_node_flags();
}

void ReplRequest::set_node_flags() {
  const ReplicationSetInstance* instance = rset_.get();
  if (instance == nullptr) return;  // unbound: the device went away
  int occupied = 0;
  // Slots may have gaps, so the loop visits all positions: node 6 alone in slot 3 counts 1 and
  // clears the flag, nodes in slots 0 to 2 count 3 and set it.
  for (int i = 0; i < dm::max_repl_nodes; ++i)
    if (!instance->nodes().slot_empty(i)) ++occupied;
  flags_.set(req::flag::multi_node, occupied > 1);
}

void ReplRequest::make_reservation(net::node_id node, uint64_t credits, sched::io_origin origin, sm::Event event) {
  // Elements never move: the pool writes a waiting one through its address.
  req::node_reservation& res = send_reservations_.emplace_back(node);
  ++need_reservations_;
  transport().acquire_reservation(node, credits, res, *this, origin,
                                  sched::queue_parameters{dev_ ? dev_->id() : 0, 1}, event);
}

// To be run once per grant: for seven reservations the first six calls bring the counter down to 1
// and the seventh sends reservation_done.
void ReplRequest::reservation_success(sm::Event, void*) {
  --need_reservations_;
  if (need_reservations_ == 0) send_self(sm::reservation_done, nullptr);
}

// Takes the place of reservation_success for a grant that is not wanted, since both count it down.
// No reservation_done is sent at zero, and the element stays in the list until
// release_reservations.
void ReplRequest::release_reservation(sm::Event, void* r) {
  auto* res = static_cast<req::node_reservation*>(r);
  --need_reservations_;
  transport().release_reservation(res->node_, *res);
}

void ReplRequest::release_reservations() {
  // Set to zero at once, as grants already counted down and grants not yet handled are given back
  // alike.
  need_reservations_ = tq::safe_counter<uint32_t>();
  for (req::node_reservation& r : send_reservations_)
    if (r.reserved()) transport().release_reservation(r.node_, r);
  send_reservations_.clear();
}

void ReplRequest::send_to_reserved(req::node_reservation& res, rpc& msg) {
  transport().send_to_node_sm(res, res.node_, msg, *this);
}

void ReplRequest::send_to_all_reserved(rpc& msg) {
  transport().for_each_send_sm(send_reservations_.begin(), send_reservations_.end(), msg, *this);
}

// Frees the reply, so its status and version must be read before.
void ReplRequest::drop_message(sm::Event, void* m) {
  count_message_received();
  rpc::uptr(static_cast<rpc*>(m)).reset();
}

tq::Status ReplRequest::reply_status(const rpc& reply, net::node_id* node) {
  // The transport re-addresses every reply with the local header of the
  // request it answers.
  TQ_ASSERT(reply.hdr_size() == sizeof(netreq_hdr));
  const netreq_hdr h = wire::load<netreq_hdr>(reply.header());
  if (node) *node = net::node_id(h.peer_id_);
  // Checked before the status is believed: a body that does not fit the request type gives
  // io_error even if its status says ok. The node is filled in first, so the failure can still be
  // laid to it.
  if (!net::validate_response(MsgId(h.msg_id_), reply).is_ok()) return tq::Status::io_error;
  return reply.status();
}

void ReplRequest::version_mismatch(cdb::version v) {
  tracepoint(tq_request, version_mismatch, id(), version_required_, v);
  version_mismatch_ = true;
  if (v > version_required_) version_required_ = v;
}

void ReplRequest::version_mismatch(rpc& reply) {
  const net::response_header head{reply.status()};
  const net::response_header* resp = &head;
  TQ_ASSERT(resp->status_ == tq::Status::stale);
  // A stale reply made up locally (the peer lost the request) is the bare
  // status: it names no version.
  cdb::version v = 0;
  // A version of 0 records the mismatch but raises nothing, since version_required_ keeps the
  // highest value named.
  if (reply.contig_size() >= sizeof(net::version_mismatch_resp))
    v = net::version_mismatch_resp::required_of(reply.data());
  version_mismatch(v);
}

void ReplRequest::wait_version(sm::Event, void*) {
  const repl::coordinator::DeviceState::ref state = dev_->state();
  if (state->shutdown_) {
    send_self(sm::create, nullptr);  // the restart logic ends the request
    return;
  }
  // Asks the set for its published instance; rset_ is the snapshot bound earlier and keeps its old
  // version. Required 20 against published 7 sends nothing, and a later version_change has to run
  // this again.
  const rset_instance_ref curr = rset_->parent()->get_instance();
  if (curr->version() >= version_required_) send_self(sm::create, nullptr);
}

void ReplRequest::version_update(sm::Event e, void* version) {
  tracepoint(tq_request, version_update, id(), e, rset_ ? rset_->version() : ~cdb::version(0),
             cdb::version(reinterpret_cast<uintptr_t>(version)));
}

// Must follow wait_version, which still needs version_required_. The bound set, the flags and the
// count of awaited barriers are kept.
void ReplRequest::restart() {
  status_ = tq::Status();
  release_reservations();
  version_mismatch_ = false;
  version_required_ = 0;
}

void ReplRequest::set_abort_timeout() {
  const rset_instance_ref curr = rset_->parent()->get_instance();
  if (!curr->next_has_required_domains()) disable_abort_timeout();
}

// ---- repl::coordinator::Request -----------------------------------------------------

namespace repl::coordinator {

Request::Request(const sm::TransitionTable& table, DataStore& ds, req::kernel_id kernel_id, StateMachine* parent)
    : ::Request(table, kernel_id, parent), ds_(ds) {}

void Request::run() { run_start_event(sm::create, nullptr); }

}  // namespace repl::coordinator
