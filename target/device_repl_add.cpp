// Replica-add messages routed to a device: transfers and status queries.
#include <cstring>

#include "control/engine/node_transport.h"
#include "messaging/request_bodies.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "target/data_store.h"
#include "target/device.h"
#include "target/repl_add_target_request_base.h"

namespace repl::target {

namespace {

// The fields of a transfer message, of either form (the older one has no
// timestamp). The handler checked the length.
net::repl_add_snap_txfer read_txfer(const rpc& msg) {
  // The zeros are placeholders; the copy below overwrites as much of them as the message holds.
  net::repl_add_snap_txfer t(0, 0, 0, 0, 0, dm::pool_id(0), 0, io::off(0), false, false, net::Timestamp{});
  const size_t len = msg.contig_size();
  std::memcpy(static_cast<void*>(&t), msg.data(), std::min(len, sizeof(t)));
  // A message shorter than the full struct may have filled the timestamp partly or not at all, so
  // it is reset whole rather than left half read.
  if (len < sizeof(t)) t.ts_ = net::Timestamp{};
  return t;
}

// True for 0.9 and 1.2, false for 1.3 and 2.0.
bool older_than_1_3(const dm::sw_version& v) { return v.major == 0 || (v.major == 1 && v.minor <= 2); }

}  // namespace

// The reply's form follows the capability, not the length of the request, so a short request can
// still get the newer form.
void DataStoreInterface::send_repl_add_status(const net::repl_add_status& st, const rpc& request) {
  rpc reply;
  if (capability(cdb::Capability::resume_repl_add))
    reply.make_request<net::repl_add_rcv_status_resp>(st);
  else
    reply.make_request<net::v2::repl_add_rcv_status_resp>(st);
  respond(reply, request);
}

// Refusals are decided under lock_ and sent after it is let go. The message stays owned here until
// a request takes it, since each reply needs it as the request being answered.
void DeviceInterface::repl_add_new_txfer(rpc::uptr msg) {
  const net::repl_add_snap_txfer t = read_txfer(*msg);
  std::unique_lock g(lock_);
  if (t.existing_ != 0) {
    if (repl_add_req_) {
      // Holds only if a finishing request is cleared through done_repl_add before its done state
      // can be seen under lock_.
      TQ_ASSERT(!repl_add_req_->done());
      // On true the request has taken the message; on false it is still here and is used for the
      // reply below.
      if (repl_add_req_->add_request(msg)) return;
      // A message naming another transfer than the running one.
      net::repl_add_status st(t.hdr_.cluster_version_);
      st.status_ = tq::Status::invalid_value;
      st.dest_id_ = t.dest_id_;
      st.clone_id_ = t.clone_id_;
      st.prev_clone_id_ = t.prev_clone_id_;
      st.ts_ = t.ts_;
      g.unlock();
      ds_->send_repl_add_status(st, *msg);
      return;
    }
    // No request runs in this branch, which is what fill_repl_add_status_locked asserts. Without a
    // record the reply carries the io_error set there.
    net::repl_add_status st(t.hdr_.cluster_version_);
    fill_repl_add_status_locked(&st, t.repl_set_id_);
    g.unlock();
    ds_->send_repl_add_status(st, *msg);
    return;
  }
  // Lets go of lock_ before sending, so a caller must return right after it: state guarded by the
  // lock may no longer be read, and a second call would unlock a lock not held.
  const auto answer = [&](tq::Status s) {
    net::repl_add_status st(t.hdr_.cluster_version_);
    st.status_ = s;
    st.dest_id_ = t.dest_id_;
    st.clone_id_ = t.clone_id_;
    st.prev_clone_id_ = t.prev_clone_id_;
    st.ts_ = t.ts_;
    g.unlock();
    ds_->send_repl_add_status(st, *msg);
  };
  if (repl_add_req_) {
    // Two transfers writing one replica would corrupt it, and the first
    // one's end would clear the second.
    LOG_ERROR("dev %lu: repl-add transfer while one runs, refused", (unsigned long)id_);
    answer(tq::Status::busy);
    return;
  }
  // The reference points into the current snapshot without counting it; a replaced snapshot is
  // freed only after a grace period, so it outlasts these checks.
  const cdb::block_state& st = device_state()->state();
  const cdb::repl_set* set = nullptr;
  for (const cdb::repl_set& s : st.repl_sets)
    if (s.id == t.repl_set_id_) set = &s;
  if (!set) {
    LOG_ERROR("dev %lu: repl-add transfer for set %u the volume does not have", (unsigned long)id_,
              unsigned(t.repl_set_id_));
    answer(tq::Status::invalid_value);
    return;
  }
  // The destination must be among this node's own pools. This is checked before a request is made,
  // so a refusal leaves nothing to undo.
  bool pool_here = false;
  for (const pool_status& p : ds_->my_pools()) pool_here = pool_here || p.id_ == t.dest_pool_id_;
  if (!pool_here) {
    LOG_ERROR("dev %lu: repl-add transfer into pool %u this node does not have", (unsigned long)id_,
              unsigned(t.dest_pool_id_.val_));
    answer(tq::Status::no_space);
    return;
  }
  // One old node is enough: with versions 1.4, 1.3 and 1.2 in the set the transfer is dropped.
  // Unlike the other refusals this one sends no reply.
  for (net::node_id16 n : set->nodes) {
    if (older_than_1_3(ds_->messenger().node_sw_version(net::node_id(n)))) {
      LOG_INFO("node %d version older than 1.3, ignoring repl-add", int(net::node_id(n).val_));
      return;
    }
  }
  // Called with lock_ held, so no second transfer can pass the running check before repl_add_req_
  // is set. On null the message is still here for the answer.
  ReplAddTargetRequestBase* req = make_new_txfer(msg);
  if (!req) {
    answer(tq::Status::not_supported);
    return;
  }
  repl_add_req_ = req;
  // Taken before the unlock, because done_repl_add releases it under lock_ and could otherwise
  // drop a reference not yet counted.
  req->add_ref();  // the device's reference
  g.unlock();
  // Run without lock_, which done_repl_add takes itself when the request ends.
  req->run();
}

void DeviceInterface::get_repl_add_status(net::repl_add_status* status, dm::rset_id rset) {
  std::lock_guard g(lock_);
  if (!repl_add_req_) {
    // No record (or none readable): no earlier transfer.
    if (!fill_repl_add_status_locked(status, rset)) {
      // Replaces the io_error left by the failed fill: the asker sees ok with clone 0, not an
      // error.
      status->clone_id_ = 0;
      status->status_ = tq::Status::ok;
    }
    return;
  }
  LOG_INFO("Returning currently running repl-add req");
  TQ_ASSERT(!repl_add_req_->done());
  status->dest_id_ = repl_add_req_->dest_id_;
  status->clone_id_ = repl_add_req_->clone_id_;
  status->prev_clone_id_ = repl_add_req_->prev_clone_id_;
  // Progress comes from the live request; a stored record reports 0 bytes done and gives its last
  // offset as the start offset instead.
  status->bytes_done_ = io::len(int64_t(repl_add_req_->bytes_done()));
  status->done_ = 0;
  status->status_ = tq::Status::ok;
  status->ts_ = repl_add_req_->ts_;
}

// For callers that know no request is running; the locked form asserts it.
bool DeviceInterface::fill_repl_add_status(net::repl_add_status* status, dm::rset_id rset) {
  std::lock_guard g(lock_);
  return fill_repl_add_status_locked(status, rset);
}

bool DeviceInterface::fill_repl_add_status_locked(net::repl_add_status* status, dm::rset_id rset) {
  TQ_ASSERT(repl_add_req_ == nullptr);
  repl_add_record rec;
  bool found = false;
  ReplAddStatusStore* store = ds_->repl_add_store();
  // A datastore without a record store is treated like a failed lookup.
  const tq::Status st = store ? store->get(id_, rset, rec, found) : tq::Status(tq::Status::io_error);
  if (!st.is_ok() || !found) {
    status->status_ = tq::Status::io_error;
    return found;
  }
  LOG_INFO("Loading previous repl-add request dev: %lu, previous: %lu, curr: %lu off: %lu ts %lu:%lu",
           (unsigned long)id_, (unsigned long)rec.prev_clone_id, (unsigned long)rec.clone_id,
           (unsigned long)rec.last_offset, (unsigned long)rec.ts.version_, (unsigned long)rec.ts.time_);
  // A stored target record is always a finished one.
  TQ_ASSERT(rec.finished != 0);
  status->status_ = tq::Status::ok;
  status->bytes_done_ = io::len(0);
  status->dest_id_ = rec.dest_id;
  status->clone_id_ = rec.clone_id;
  status->prev_clone_id_ = rec.prev_clone_id;
  status->start_offset_ = io::off(rec.last_offset);
  status->done_ = rec.finished;
  status->ts_ = rec.ts;
  return true;
}

// Only sends the event; repl_add_req_ stays set, and new transfers stay refused as busy, until
// done_repl_add clears it.
void DeviceInterface::fail_repl_add_locked() {
  if (repl_add_req_) repl_add_req_->send_event(sm::resync_failure, nullptr);
}

void DeviceInterface::done_repl_add(const repl_add_record& rec, tq::Status st) {
  std::lock_guard g(lock_);
  if (repl_add_req_) {
    // Gives back the device's reference taken in repl_add_new_txfer; the pointer is cleared under
    // the same lock, so no status query can reach a released request.
    repl_add_req_->release();
    repl_add_req_ = nullptr;
  }
  // A successful add still loses its record if the snapshot now lists this node neither as a
  // holder nor as being added.
  const bool remove = !st.is_ok() || !device_state()->state().has_or_adding_node(ds_->identity());
  if (ReplAddStatusStore* store = ds_->repl_add_store())
    tq::ignore(store->put(rec, remove), "the next transfer starts afresh without a record");
}

}  // namespace repl::target

namespace repl::target {

// Removes this node's stored record for the volume. The new_rset_nodes test comes first, so a set
// naming this node in both lists keeps its record.
void DataStoreInterface::cleanup_repl_add_status(const cdb::block_state& state) {
  uint32_t rset = 0xFFFFFFFFu;
  for (const cdb::repl_set& s : state.repl_sets) {
    if (dm::node_in_list(s.new_rset_nodes, identity_)) return;  // an add to this node is under way
    if (dm::node_in_list(s.nodes, identity_)) {
      rset = s.id;
      break;
    }
  }
  if (!repl_add_store_) return;
  // Only the device and set ids are filled in; the true passed to put asks for removal, as in
  // done_repl_add.
  repl_add_record rec;
  rec.dev_id = state.dev_id;
  rec.rset_id = rset;
  tq::ignore(repl_add_store_->put(rec, true), "a stale record is refused by the next transfer's checks");
}

void DataStoreInterface::repl_add_status_handler(rpc::uptr msg) {
  if (!msg->has_body() || msg->contig_size() < sizeof(net::repl_add_rcv_status)) {
    LOG_ERROR("repl-add status: body of %zu bytes", msg->has_body() ? msg->contig_size() : size_t(0));
    invalid_message_handler(std::move(msg));
    return;
  }
  net::repl_add_rcv_status q(0, 0, 0);
  std::memcpy(static_cast<void*>(&q), msg->data(), sizeof(q));
  net::repl_add_status st(q.hdr_.cluster_version_);
  // With no such device the status goes out as constructed, so the asker still gets a reply.
  if (tq::intrusive_ptr<DeviceInterface> d = get_device(q.dev_id_)) d->get_repl_add_status(&st, q.rset_id_);
  send_repl_add_status(st, *msg);
}

void DataStoreInterface::repl_add_new_txfer(rpc::uptr msg) {
  // Checked against the older, shorter form so that both forms pass; read_txfer tells them apart
  // by length.
  if (!msg->has_body() || msg->contig_size() < sizeof(net::v2::repl_add_snap_txfer)) {
    LOG_ERROR("repl-add transfer: body of %zu bytes", msg->has_body() ? msg->contig_size() : size_t(0));
    invalid_message_handler(std::move(msg));
    return;
  }
  // Read here for the device id and the refusal fields; the device reads the message again, since
  // it is passed on whole.
  const net::repl_add_snap_txfer t = read_txfer(*msg);
  tq::intrusive_ptr<DeviceInterface> d = get_device(t.dev_id_);
  if (!d || d->is_shutdown()) {
    net::repl_add_status st(t.hdr_.cluster_version_);
    st.status_ = tq::Status::no_device;
    st.dest_id_ = t.dest_id_;
    st.clone_id_ = t.clone_id_;
    st.prev_clone_id_ = t.prev_clone_id_;
    st.ts_ = t.ts_;
    send_repl_add_status(st, *msg);
    return;
  }
  d->repl_add_new_txfer(std::move(msg));
}

void DataStoreInterface::repl_add_v1_drop_messages(rpc::uptr msg) {
  uint64_t vol = 0;
  // The id takes bytes 24 to 31, hence the minimum of 32; a shorter body raises the alert with 0.
  if (msg->has_body() && msg->contig_size() >= 32) std::memcpy(&vol, msg->data() + 24, sizeof(vol));
  // The id itself is carried in the pointer argument, so nothing is allocated for it. The sender
  // gets no reply.
  cluster_->raise_alert(tq::AlertType::repl_add_version_mismatch, reinterpret_cast<void*>(uintptr_t(vol)));
}

}  // namespace repl::target
