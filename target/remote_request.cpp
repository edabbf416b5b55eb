/*
 * Shared steps of the requests a target runs for its peers. The device step looks up the replica,
 * compares versions and leaves the outcome in dev_, version_, status_ and the barrier ticket,
 * which the barrier entry then uses. reply leaves the barrier, sends the answer unless one went
 * out, and releases the request.
 */
#include "target/remote_request.h"

#include "control/engine/node_transport.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc_header.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "target/data_store.h"
#include "trace/tq_request_tp.h"

namespace repl::target {

RemoteRequest::RemoteRequest(const sm::TransitionTable& table, DataStoreInterface& ds, rpc::uptr msg)
    : Request(table, ds), req_msg_(std::move(msg)), reply_msg_(rpc_header::rsp) {}

// A request must have completed its barrier entry before it is destroyed.
RemoteRequest::~RemoteRequest() { TQ_ASSERT(barrier_.mask().none()); }

bool RemoteRequest::match_filter(const sm::Filter& f) const {
  if (f.type == sm::Filter::any) return true;
  return f.type == sm::Filter::target_ds && f.ptr == &ds_;
}

MsgId RemoteRequest::mid() const {
  if (!req_msg_->has_body() || req_msg_->contig_size() < sizeof(uint32_t)) return MsgId::null;
  return MsgId(wire::load<uint32_t>(req_msg_->data()));
}

sm::Event RemoteRequest::get_device_and_event(dm::dev_id id, cdb::version remote_version, bool write, bool adding) {
  DeviceInterface* d = ds_.get_device_ptr(id);
  dev_ = gc::ptr<DeviceInterface>::wrap_unchecked(d);
  if (!d) {
    // Without a device the datastore's own version stands in, so a sender that is behind learns
    // that first and not that the volume is missing.
    version_ = ds_.version();
    if (remote_version != any_version && remote_version != version_) return version_mismatch(remote_version);
    status_ = write && ds_.this_node_state() == NodeState::storage_down ? tq::Status::no_space : tq::Status::no_entry;
    return sm::failure;
  }
  // Before the state: a storage release that began before the ticket was
  // taken published its state first, and is seen below.
  barrier_ticket_ = d->barrier.ticket();
  const DeviceState& st = *d->device_state();
  version_ = st.version();
  if (remote_version != any_version && remote_version != version_) return version_mismatch(remote_version);
  if (write && st.this_node_state() == NodeState::storage_down) {
    status_ = tq::Status::no_space;
    return sm::failure;
  }
  // A replica still being added counts only if the caller passed adding; a device that is shut
  // down never does.
  if (!st.shutdown() && (st.has_local_storage() || (adding && st.adding_local_storage()))) return sm::success;
  status_ = tq::Status::no_entry;
  return sm::failure;
}

// The caller has ruled out equal versions. With version 7 here, a sender at 5 fails as stale,
// while one at 9 yields version_mismatch and leaves status_ alone, since no reply is due yet.
sm::Event RemoteRequest::version_mismatch(cdb::version remote_version) {
  if (remote_version < version_) {
    // The sender is behind: it learns the version to catch up to.
    status_ = tq::Status::stale;
    tracepoint(tq_request, rr_get_device, id(), "vstale", ds_.identity(), version_, remote_version);
    return sm::failure;
  }
  TQ_ASSERT(version_ < remote_version);
  tracepoint(tq_request, rr_get_device, id(), "vmismatch", ds_.identity(), version_, remote_version);
  return sm::version_mismatch;
}

void RemoteRequest::get_device(dm::dev_id id, cdb::version remote_version) {
  const sm::Event e = get_device_and_event(id, remote_version, false, false);
  if (e == sm::success) {
    acquire_request_barrier();
    return;
  }
  send_self(e, nullptr);
}

void RemoteRequest::acquire_request_barrier() {
  // On success nothing is sent here, because the barrier itself sends the event once the request
  // is in.
  if (!enter_barrier(EventSet{EventType::request}, sm::success)) send_self(sm::failure, nullptr);
}

bool RemoteRequest::enter_barrier(EventSet kinds, sm::Event event) {
  // Passing the ticket from the device step lets the barrier refuse an entry when a storage
  // release began in between.
  barrier_ = dev_->barrier.enter(*this, kinds, event, barrier_ticket_);
  if (barrier_) return true;
  LOG_INFO("request %s for %ld from node %u: the replica's storage is being released", msg_id_name(mid()),
           long(dev_->id()), unsigned(peer_id().val_));
  status_ = tq::Status::no_entry;
  return false;
}

// Does nothing for a request that has no device or never entered, so reply can call it on each
// path.
void RemoteRequest::leave_req_barrier() {
  if (dev_ && barrier_ && barrier_.mask().test(EventType::request))
    dev_->barrier.complete(barrier_, EventSet{EventType::request});
}

void RemoteRequest::init_reply_with_status() {
  if (status_ == tq::Status::stale) {
    reply_msg_.make_request<net::version_mismatch_resp>(version_);
    return;
  }
  struct status_body {
    tq::Status status_;
    uint32_t pad_;
  };
  static_assert(sizeof(status_body) == 8);
  reply_msg_.make_request<status_body>(status_body{status_, 0});
}

void RemoteRequest::send_response() {
  if (did_reply_) return;
  // A body that an action has already built is kept; otherwise the reply is made from status_.
  if (!reply_msg_.has_body()) init_reply_with_status();
  ds_.messenger().send_response(reply_msg_, req_msg_->header(), req_msg_->msg_id());
  did_reply_ = true;
}

void RemoteRequest::reply() {
  leave_req_barrier();
  send_response();
  // Last, as the object may be gone once its reference is dropped.
  release();
}

void RemoteRequest::make_proxy_response(const rpc& next, const net::node_id* first, const net::node_id* last) {
  const uint32_t n = uint32_t(last - first);
  TQ_ASSERT(n > 0);
  reply_msg_.make_request_size<net::write_proxy_resp>(net::write_proxy_resp::size(n), tq::Status::ok, n);
  void* body = reply_msg_.data();
  const net::node_id next_node = next.header() ? next.rsp_peer_id() : *first;
  const size_t len = next.has_body() ? next.contig_size() : 0;
  // The length is checked first, because the status can be read only from a complete response
  // header.
  tq::Status st = len < sizeof(net::response_header) ? tq::Status(tq::Status::io_error) : next.status();
  if (len < sizeof(net::response_header)) {
    LOG_ERROR("proxy reply from node %u: %zu bytes", unsigned(next_node.val_), len);
  } else if (st.is_ok()) {
    // The next node vouches for the nodes behind it only with a reply that
    // lists exactly them.
    if (len < net::write_proxy_resp::size(0) || net::write_proxy_resp::num_targets(next.data()) != n - 1 ||
        len < net::write_proxy_resp::size(n - 1)) {
      LOG_ERROR("proxy reply from node %u: %zu bytes for %u targets", unsigned(next_node.val_), len, n - 1);
      st = tq::Status::io_error;
    }
  }
  net::write_proxy_resp::set_target(body, 0, net::proxy_resp::target_status{next_node, st});
  // Entry i-1 of the next node's reply becomes entry i here, as that node is not in its own list.
  // For targets {2, 3, 4}, node 2 lists 3 and 4, which land in slots 1 and 2. If its reply failed,
  // both are marked interrupted.
  for (uint32_t i = 1; i < n; ++i) {
    net::proxy_resp::target_status t{first[i], tq::Status::interrupted};
    if (st.is_ok()) t = net::write_proxy_resp::target_at(next.data(), i - 1);
    net::write_proxy_resp::set_target(body, i, t);
  }
}

}  // namespace repl::target
