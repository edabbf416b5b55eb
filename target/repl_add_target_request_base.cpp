/*
 * Runs one replica add on the receiving node as a state machine. It checks device and pool, takes
 * a request unit and the device's exclusive create barrier, and opens the volume. Then it loops:
 * ask a source replica for a batch of changed extents, copy them in pieces, and ask again from the
 * batch's end until a reply carries the end mark. A flush and, if enabled, a checksum comparison
 * follow. Errors are kept in status_ and lead to finish, which stores the outcome, gives back what
 * was taken and answers the collected messages. Subclasses open the volume and move the pieces.
 */
#include "target/repl_add_target_request_base.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "control/engine/node_transport.h"
#include "messaging/body_check.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc_header.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "target/data_store.h"
#include "target/device.h"
#include "target/get_diff_extents_request.h"
#include "target/migrate.h"
#include "target/repl_add_store.h"
#include "trace/tq_request_tp.h"

// The option's default until an engine start sets it.
std::atomic<uint64_t> ReplAddTargetRequestBase::max_outstanding_{3};
std::atomic<uint32_t> ReplAddTargetRequestBase::max_extents_to_query_{default_extents_to_query};

// Copies the body over a zeroed request: a longer body is cut to the known fields, and a shorter
// one leaves the missing fields at zero.
ReplAddTargetRequestBase::params ReplAddTargetRequestBase::params_of(const rpc& msg) {
  net::repl_add_snap_txfer t(0, 0, 0, 0, 0, dm::pool_id(0), 0, io::off(0), false, false, net::Timestamp{});
  const size_t len = msg.contig_size();
  std::memcpy(static_cast<void*>(&t), msg.data(), std::min(len, sizeof(t)));
  // A body that ends inside the timestamp would leave it half filled, so it is cleared as a whole.
  if (len < sizeof(t)) t.ts_ = net::Timestamp{};
  params p;
  p.req_version = t.hdr_.cluster_version_;
  p.rset_id = t.repl_set_id_;
  p.dest_id = t.dest_id_;
  p.clone_id = t.clone_id_;
  p.prev_clone_id = t.prev_clone_id_;
  p.pool_id = t.dest_pool_id_;
  p.start_offset = t.start_offset_;
  p.finalize = t.finalize_ != 0;
  p.ts = t.ts_;
  return p;
}

// Returns the variable's value if it is a plain decimal number in range, and the default
// otherwise. Nothing is clamped.
uint32_t ReplAddTargetRequestBase::extents_to_query_from_env() {
  const char* v = std::getenv("TQD_TEST_REPL_ADD_EXTENTS");
  if (!v) return default_extents_to_query;
  char* end = nullptr;
  // strtoul reports overflow through errno but does not clear it on success, so an older error
  // would look like one of its own.
  errno = 0;
  const unsigned long n = std::strtoul(v, &end, 10);
  // The first character is checked because strtoul also takes leading blanks and a sign, and would
  // turn "-1" into a huge number. The test of *end refuses trailing text such as "2x".
  if (*v < '0' || *v > '9' || errno != 0 || !end || *end != 0 || n == 0 || n > default_extents_to_query) {
    LOG_ERROR("%s: TQD_TEST_REPL_ADD_EXTENTS=%s is not 1..%u, ignored", "repl-add", v,
              unsigned(default_extents_to_query));
    return default_extents_to_query;
  }
  return uint32_t(n);
}

namespace {

using B = ReplAddTargetRequestBase;
using repl::target::DataStoreInterface;

// take_batch also uses this size as a shift by 12, so the two must change together.
constexpr uint64_t block = 4096;

sm::Transition b_cells[(B::num_states + 1) * sm::num_events];
// Indexed by state number, with the invalid state at 0, so the order must match the state
// constants.
const char* const b_names[B::num_states + 1] = {"ReplAddTargetRequest::invalid",
                                                "ReplAddTargetRequest::start",
                                                "ReplAddTargetRequest::end",
                                                "ReplAddTargetRequest::get_device",
                                                "ReplAddTargetRequest::wait_version",
                                                "ReplAddTargetRequest::reserve_repl_add_target_req",
                                                "ReplAddTargetRequest::acquire_create_barrier",
                                                "ReplAddTargetRequest::create_dest_subvol",
                                                "ReplAddTargetRequest::reserve_get_extents",
                                                "ReplAddTargetRequest::send_get_extents",
                                                "ReplAddTargetRequest::process_extents",
                                                "ReplAddTargetRequest::process_next_extent",
                                                "ReplAddTargetRequest::wait_flush",
                                                "ReplAddTargetRequest::flush_done",
                                                "ReplAddTargetRequest::get_extent_checksum_reservation",
                                                "ReplAddTargetRequest::send_extent_checksum"};
uint16_t b_watch[B::num_states + 1] = {};
sm::TransitionTable b_table{sm::num_events, B::num_states, b_cells, b_names, b_watch, 0, 0,
                            sm::type_id::ReplAddTargetRequest};

// Fills the cells from the explicit rows and then from rows shared by many states, and registers
// the table. A row marked true handles its event without leaving the state.
bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  // child_done is deferred in process_next_extent because a running piece may end while the next
  // one waits for its reservation. The event is handled once the machine is back in
  // process_extents. Replies are handled inside the sending states, and the handler then sends
  // success, retry or failure to move on.
  std::vector<rule> rows = {
      {start, create, B::get_device_st, action(&B::get_device_step)},
      {start, resync_failure, end, action(&B::finish)},
      {B::get_device_st, success, B::reserve_repl_add_target_req_st, action(&B::reserve_repl_add_target_req)},
      {B::get_device_st, version_mismatch, B::wait_version_st, null},
      {B::get_device_st, failure, end, action(&B::finish)},
      {B::wait_version_st, version_change, B::get_device_st, action(&B::get_device_step)},
      {B::reserve_repl_add_target_req_st, success, B::acquire_create_barrier_st, action(&B::acquire_create_barrier)},
      {B::reserve_repl_add_target_req_st, failure, end, action(&B::finish)},
      {B::reserve_repl_add_target_req_st, resync_failure, B::reserve_repl_add_target_req_st,
       action(&B::exit_reserve_repl_add_target_req), true},
      {B::acquire_create_barrier_st, create_barrier_acquired, B::acquire_create_barrier_st,
       action(&B::acquired_create_barrier), true},
      {B::acquire_create_barrier_st, success, B::create_dest_subvol_st, action(&B::create_dest_subvol)},
      {B::acquire_create_barrier_st, failure, end, action(&B::finish)},
      {B::create_dest_subvol_st, success, B::reserve_get_extents_st, action(&B::reserve_get_extents)},
      {B::create_dest_subvol_st, restored_from_snap, end, action(&B::finish)},
      {B::create_dest_subvol_st, failure, end, action(&B::finish)},
      {B::reserve_get_extents_st, success, B::send_get_extents_st, action(&B::send_get_extents)},
      {B::reserve_get_extents_st, failure, end, action(&B::finish)},
      {B::send_get_extents_st, receive_reply, B::send_get_extents_st, action(&B::get_extents_reply), true},
      {B::send_get_extents_st, success, B::process_extents_st, action(&B::process_extents)},
      {B::send_get_extents_st, retry, B::reserve_get_extents_st, action(&B::reserve_get_extents)},
      {B::send_get_extents_st, failure, end, action(&B::finish)},
      {B::send_get_extents_st, resync_failure, B::send_get_extents_st, action(&B::cancel_get_extents), true},
      {B::process_extents_st, next, B::process_next_extent_st, action(&B::process_next_extent)},
      {B::process_extents_st, child_done, B::process_extents_st, action(&B::child_done), true},
      {B::process_extents_st, all_children_done, B::reserve_get_extents_st, action(&B::reserve_get_extents)},
      {B::process_extents_st, wait_flush, B::wait_flush_st, action(&B::wait_flush)},
      {B::process_extents_st, failure, end, action(&B::finish)},
      {B::process_next_extent_st, reservation_done, B::process_extents_st, action(&B::reservation_done)},
      {B::process_next_extent_st, child_done, B::process_next_extent_st, defer, true},
      {B::wait_flush_st, flush_complete, B::flush_done_st, action(&B::flush_done)},
      {B::flush_done_st, all_extents_done, B::get_extent_checksum_reservation_st,
       action(&B::get_extent_checksum_reservation)},
      {B::flush_done_st, done, end, action(&B::finish)},
      {B::get_extent_checksum_reservation_st, reservation_done, B::get_extent_checksum_reservation_st,
       action(&B::reservation_acquired), true},
      {B::get_extent_checksum_reservation_st, success, B::send_extent_checksum_st,
       action(&B::send_extent_checksum)},
      {B::get_extent_checksum_reservation_st, failure, end, action(&B::finish)},
      {B::send_extent_checksum_st, receive_reply, B::send_extent_checksum_st, action(&B::get_vol_checksum_reply),
       true},
      {B::send_extent_checksum_st, success, end, action(&B::finish)},
      {B::send_extent_checksum_st, failure, end, action(&B::finish)},
      {B::send_extent_checksum_st, resync_failure, B::send_extent_checksum_st,
       action(&B::cancel_checksum_requests), true},
  };
  // The loop begins after start, which has just its two rows above. The end state gets the cancel
  // rows here and the rest of its rows below.
  for (uint32_t s = start + 1; s <= B::num_states; ++s) {
    rows.push_back({s, cancel_local, s, action(&B::cancel), true});
    rows.push_back({s, cancel_remote, s, action(&B::cancel), true});
    if (s == end) continue;
    // A barrier grant that comes in another state is deferred and not lost, since a grant that
    // nobody takes could never be given back.
    if (s != B::acquire_create_barrier_st) rows.push_back({s, create_barrier_acquired, s, defer, true});
    // These three states have rows of their own above, because they wait for something that needs
    // its own handling on a cancel.
    if (s != B::reserve_repl_add_target_req_st && s != B::send_get_extents_st && s != B::send_extent_checksum_st)
      rows.push_back({s, resync_failure, s, action(&B::resync_failure), true});
    rows.push_back({s, storage_full, s, action(&B::resync_failure), true});
    // A new volume version matters just to a request that waits for one. Elsewhere the event is
    // taken and ignored.
    if (s != B::wait_version_st) rows.push_back({s, version_change, s, null, true});
  }
  rows.push_back({end, storage_full, end, null, true});
  rows.push_back({end, create_barrier_acquired, end, defer, true});
  // These may still arrive after the request has ended, and the null rows let them pass without
  // effect.
  for (Event e : {resync_failure, resync_retry, resync_success, version_change, child_done, receive_reply,
                  reservation_done, flush_complete})
    rows.push_back({end, e, end, null, true});
  for (const rule& r : rows) build_cells(b_table, {r});
  return register_table("ReplAddTargetRequest", b_table);
}
// The initialiser builds the table at start-up. It must stay below the cells, names and table,
// since initialisers in one file run in order.
const bool registered = build();

// A pool that is not listed counts as not_present. get_device_step calls this with the data
// store's lock held.
PoolState pool_state_of(const DataStoreInterface& ds, dm::pool_id pool) {
  for (const pool_status& p : ds.my_pools())
    if (p.id_ == pool) return p.state_;
  return PoolState::not_present;
}

// A reply without a complete request header names no node, and none() is returned in place of a
// misread id.
net::node_id reply_node(const rpc& reply) {
  if (reply.hdr_size() < sizeof(netreq_hdr)) return net::node_id::none();
  return net::node_id(wire::load<netreq_hdr>(reply.header()).peer_id_);
}

}  // namespace

// The request works from the volume state it was given, whatever newer states come later. rset_
// points into that state, and holding cdb_state_ keeps the pointer valid. Both offsets begin at
// the message's start offset, so a resumed transfer asks from there.
ReplAddTargetRequestBase::ReplAddTargetRequestBase(const sm::TransitionTable& table, DataStoreInterface& ds,
                                                   tq::intrusive_ptr<repl::target::DeviceInterface> dev,
                                                   std::shared_ptr<const cdb::block_state> state, const params& p,
                                                   rpc::uptr first_msg)
    : repl::target::Request(table, ds),
      req_version_(p.req_version),
      dest_id_(p.dest_id),
      clone_id_(p.clone_id),
      prev_clone_id_(p.prev_clone_id),
      pool_id_(p.pool_id),
      finalize_(p.finalize),
      ts_(p.ts),
      dev_(std::move(dev)),
      last_query_offset_(p.start_offset),
      next_query_offset_(p.start_offset),
      rset_id_(p.rset_id),
      cdb_state_(std::move(state)) {
  (void)registered;
  tracepoint(tq_request, repl_add_target_req, id(), type_tag(), ds.identity(), cdb_state_->dev_id, rset_id_, clone_id_,
             prev_clone_id_, io::off(p.start_offset));
  // The routing checked that the set exists: a set the volume state lacks
  // leaves no source to ask, and get_device fails the request.
  for (const cdb::repl_set& s : cdb_state_->repl_sets)
    if (s.id == rset_id_) rset_ = &s;
  if (rset_) {
    for (auto it = rset_->curr_nodes.begin(rset_->nodes); it != rset_->curr_nodes.end(rset_->nodes); ++it) {
      const net::node_id n(*it);
      // If the set names source nodes, just those are asked, otherwise all its current nodes. With
      // current nodes 2 and 3 and a source list of 3, query_nodes_ holds 3 alone.
      if (!rset_->new_rset_source_nodes.empty() && rset_->new_rset_source_nodes.find(n) < 0) continue;
      query_nodes_.push_back(n);
    }
  }
  if (first_msg) req_msgs_.push_back(std::move(first_msg));
}

// Each step that can end the request early must have returned its units by now. A path that skips
// this shows up here and not as a slowly shrinking pool.
ReplAddTargetRequestBase::~ReplAddTargetRequestBase() {
  TQ_ASSERT(send_reservation_.reserved() == 0);
  TQ_ASSERT(req_reservation_.reserved() == 0);
  TQ_ASSERT(!create_barrier_);
  for (auto& [n, r] : checksum_reservations_) TQ_ASSERT(r.reserved() == 0);
}

sm::TransitionTable& ReplAddTargetRequestBase::base_table() {
  (void)registered;
  return b_table;
}

// Compares the data store by address, so a filter for one data store passes over the requests of
// another in the same process.
bool ReplAddTargetRequestBase::match_filter(const sm::Filter& f) const {
  if (f.type == sm::Filter::any) return true;
  return f.type == sm::Filter::target_ds && f.ptr == &ds_;
}

tq::Status ReplAddTargetRequestBase::create_volume_from_snapshot(dm::pool_id pool, dm::dev_id volume,
                                                                 dm::dev_id snapshot) {
  return repl::target::migrate(ds_, pool, volume, snapshot);
}

// Takes a further message for this transfer, to be answered when it ends. On a mismatch it returns
// false and leaves `msg` with the caller, who can still answer it.
bool ReplAddTargetRequestBase::add_request(rpc::uptr& msg) {
  const size_t len = msg->has_body() ? msg->contig_size() : 0;
  net::repl_add_snap_txfer t(0, 0, 0, 0, 0, dm::pool_id(0), 0, io::off(0), false, false, net::Timestamp{});
  std::memcpy(static_cast<void*>(&t), msg->data(), std::min(len, sizeof(t)));
  // The start offset and the timestamp are not compared: a continuation may differ in them and
  // still belong to this transfer.
  if (t.dest_id_ != dest_id_ || t.dest_pool_id_ != pool_id_ || t.clone_id_ != clone_id_ ||
      t.prev_clone_id_ != prev_clone_id_) {
    LOG_ERROR("repl-add transfer of %" PRIu64 " (snapshot %" PRIu64 ", previous %" PRIu64
              ") while another of %" PRIu64 " (snapshot %" PRIu64 ", previous %" PRIu64 ") runs, refused",
              t.dest_id_, t.clone_id_, t.prev_clone_id_, dest_id_, clone_id_, prev_clone_id_);
    return false;
  }
  // cancel and finish walk req_msgs_ under the same lock. A message added after finish had sent
  // its replies would stay unanswered, hence the assertion.
  std::lock_guard g(mtx_);
  TQ_ASSERT(!finished_);
  req_msgs_.push_back(std::move(msg));
  return true;
}

// Keeps an error that is already there, so the first cause is the one reported.
void ReplAddTargetRequestBase::mark_failed() {
  if (status_.is_ok()) status_ = tq::Status::io_error;
}

// ---------------------------------------------------------------- start

void ReplAddTargetRequestBase::get_device_step(sm::Event, void*) {
  // Node and pool state are read under one hold of the lock, so that the checks below see a
  // matching pair.
  NodeState node;
  PoolState pool;
  {
    std::lock_guard g(ds_.lock());
    node = ds_.this_node_state();
    pool = pool_state_of(ds_, pool_id_);
  }
  const repl::target::DeviceState& st = *dev_->device_state();
  // The sender knows a newer volume version than this device. The machine waits for a version
  // change and runs this step again: for a request at 9 and a device at 7, a change to 8 waits
  // once more and 9 goes on.
  if (st.version() < req_version_) {
    send_self(sm::version_mismatch, nullptr);
    return;
  }
  // The current volume state must still list this node as one being added. Otherwise the add has
  // been withdrawn or is already over.
  if (st.shutdown() || !st.state().adding_node(ds_.identity())) {
    status_ = tq::Status::no_entry;
  } else if (node == NodeState::storage_down || pool != PoolState::up) {
    if (pool == PoolState::not_present)
      LOG_ERROR("repl-add of %" PRIu64 ": pool %u is not on this node", dest_id_, unsigned(pool_id_.val_));
    // Storage that is down, a pool that is not up and a pool that is absent share this status. The
    // log line tells the last one apart.
    status_ = tq::Status::no_space;
  } else if (query_nodes_.empty()) {
    LOG_ERROR("repl-add of %" PRIu64 ": set %u has no source replica", dest_id_, unsigned(rset_id_));
    status_ = tq::Status::invalid_value;
  }
  // status_ may hold an error from before this step, for instance a cancel that came while it
  // waited for the version. It ends the request here even if the checks pass.
  send_self(status_.is_ok() ? sm::success : sm::failure, nullptr);
}

void ReplAddTargetRequestBase::reserve_repl_add_target_req(sm::Event, void*) {
  // The pool sends success itself once the unit is granted, so a request over the limit simply
  // waits in this state.
  ds_.repl_add_req_pool().acquire(1, req_reservation_, *this, sm::success, sched::repl_add);
}

void ReplAddTargetRequestBase::exit_reserve_repl_add_target_req(sm::Event, void*) {
  // The unit still comes (the pool keeps its waiter); the next step meets
  // the status and ends the request, giving the unit back.
  status_ = tq::Status::io_error;
}

void ReplAddTargetRequestBase::acquire_create_barrier(sm::Event, void*) {
  // Picks up an error noted while the request waited for its unit. The same check opens many later
  // steps, because a cancel often just sets status_ and leaves the ending to the next step.
  if (!status_.is_ok()) {
    send_self(sm::failure, nullptr);
    return;
  }
  LOG_INFO("Starting target repl-add transfer for volume: %lu, current snapshot: %lu, previous snapshot: %lu "
           "offset: %lu",
           (unsigned long)dest_id_, (unsigned long)clone_id_, (unsigned long)prev_clone_id_,
           (unsigned long)last_query_offset_.to_ulong());
  {
    std::lock_guard g(ds_.lock());
    // Returns the held barrier if it is free. If not, create_barrier_ stays empty and the grant
    // comes later as create_barrier_acquired.
    create_barrier_ = dev_->create_barrier().enter_exclusive(*this, sm::create_barrier_acquired);
  }
  // Sent just for an immediate grant. A later one goes through acquired_create_barrier, which
  // sends success itself.
  if (create_barrier_) send_self(sm::success, nullptr);
}

void ReplAddTargetRequestBase::acquired_create_barrier(sm::Event, void* data) {
  // The event carries the barrier's per-thread part. It is turned into the held instance that
  // finish later passes to leave().
  create_barrier_ = exclusive_barrier_per_thread::acquired_instance(static_cast<exclusive_barrier_per_thread*>(data));
  send_self(sm::success, nullptr);
}

void ReplAddTargetRequestBase::create_dest_subvol(sm::Event, void*) {
  if (!status_.is_ok()) {
    send_self(sm::failure, nullptr);
    return;
  }
  // Only a full copy from offset 0 can be replaced by a local snapshot. With a previous snapshot
  // or a later offset, the volume already holds data to build on.
  if (prev_clone_id_ == 0 && last_query_offset_.to_ulong() == 0) {
    // Starts as an error so that having no usable local snapshot leads to the normal transfer.
    tq::Status restored = tq::Status::no_entry;
    tq::intrusive_ptr<repl::target::DeviceInterface> snap = ds_.get_device(clone_id_);
    if (snap && !snap->is_shutdown() && snap->device_state()->state().has_or_adding_node(ds_.identity())) {
      LOG_INFO("Repl-add for device %lu has local snapshot copy %lu, restoring from it", (unsigned long)dest_id_,
               (unsigned long)clone_id_);
      restored = create_volume_from_snapshot(snap->ds_pool_id(), dest_id_, clone_id_);
      if (!restored.is_ok())
        LOG_INFO("Failed to restore from local snapshot: %d, transferring from replicas", restored.value());
    }
    // A nonzero result sends no event here, so the subclass must then send one itself or the
    // request stays in this state. The volume is opened after a restore as well.
    if (open_volume() != 0) return;
    // A restored volume needs no extents: restored_from_snap goes straight to finish, without the
    // flush and checksum steps.
    send_self(restored.is_ok() ? sm::restored_from_snap : sm::success, nullptr);
    return;
  }
  if (open_volume() != 0) return;
  send_self(sm::success, nullptr);
}

// ---------------------------------------------------------------- the difference

void ReplAddTargetRequestBase::reserve_get_extents(sm::Event e, void*) {
  // After a finished batch the first source is asked again. After a retry the index stays on the
  // node that get_extents_reply chose.
  if (e == sm::all_children_done) curr_query_node_ = 0;
  if (!status_.is_ok()) {
    send_self(sm::failure, nullptr);
    return;
  }
  // get_device_step has refused an empty list, so the modulo never divides by zero.
  send_node_ = query_nodes_[curr_query_node_ % query_nodes_.size()];
  ds_.messenger().acquire_reservation(send_node_, 1, send_reservation_, *this, sched::repl_add,
                                      sched::queue_parameters{dest_id_, 1}, sm::success);
}

void ReplAddTargetRequestBase::send_get_extents(sm::Event, void*) {
  if (!status_.is_ok()) {
    // The reservation was granted before the error was seen. It must go back here, as the
    // destructor asserts that none is left.
    ds_.messenger().release_reservation(send_node_, send_reservation_);
    send_self(sm::failure, nullptr);
    return;
  }
  rpc msg;
  msg.make_request<net::get_diff_extents_req>(cdb_state_->version, dev_->id(), clone_id_, prev_clone_id_,
                                              next_query_offset_,
                                              max_extents_to_query_.load(std::memory_order_relaxed));
  // Tells cancel_get_extents that a reply is still to come and can be cancelled at the source.
  query_out_ = true;
  query_sent_ = std::chrono::steady_clock::now();
  ds_.messenger().send_to_node_sm(send_reservation_, send_node_, msg, *this);
  // Returns whatever part of the reservation the send did not use up.
  if (send_reservation_.reserved()) ds_.messenger().release_reservation(send_node_, send_reservation_);
}

// Checks the whole batch before any member changes. A refused batch therefore leaves
// next_query_offset_ and the extents as they were, and another source can be asked the same
// question.
tq::Status ReplAddTargetRequestBase::take_batch(const rpc& reply) {
  const uint8_t* p = reply.data();
  const auto head = wire::load<net::get_diff_extents_resp>(p);
  const uint64_t size = cdb_state_->size.to_ulong();
  const char* why = nullptr;
  if (head.num_extents_ > max_extents_to_query_.load(std::memory_order_relaxed)) why = "more extents than asked";
  // process_extents takes an empty batch as the end of the transfer, and flush_done asserts the
  // end mark, so the two must come together.
  if (!why && head.num_extents_ == 0 && head.eof_ == 0) why = "no extents and no end mark";
  std::vector<io::range> got;
  // The first extent may not begin before the offset asked for, and each later one not before the
  // end of its predecessor. Adjacent extents pass, overlapping or repeated ones do not.
  uint64_t prev_end = next_query_offset_.to_ulong();
  for (uint32_t i = 0; !why && i < head.num_extents_; ++i) {
    const auto e = net::get_diff_extents_resp::extent_at(p, i);
    // The block count is bounded before it is multiplied and the offset before it is subtracted,
    // so neither can wrap. In a volume of 1 MiB, one block at offset 1044480 just fits (1048576 -
    // 1044480 = 4096), and two blocks are refused.
    if (e.num_blocks == 0 || e.offset % block != 0 || e.num_blocks > (size >> 12) || e.offset > size ||
        e.num_blocks * block > size - e.offset)
      why = "extent outside the volume";
    else if (e.offset < prev_end)
      why = "extents out of order";
    else
      got.emplace_back(io::off(e.offset), io::len(int64_t(e.num_blocks * block)));
    if (!why) prev_end = e.offset + e.num_blocks * block;
  }
  if (why) {
    LOG_ERROR("repl-add of %" PRIu64 ": difference batch from node %u at %" PRIu64 " refused: %s", dest_id_,
              unsigned(reply_node(reply).val_), uint64_t(next_query_offset_.to_ulong()), why);
    return tq::Status::io_error;
  }
  if (head.eof_ != 0) {
    eof_ = true;
    truncate_size_ = head.truncate_size_;
  }
  bytes_txferred_ = 0;
  extents_ = std::move(got);
  curr_extent_ = 0;
  curr_processed_ = 0;
  // Counts failures in a row, so each good batch gives the next query the full number of tries.
  num_query_retries_ = 0;
  return tq::Status::ok;
}

void ReplAddTargetRequestBase::get_extents_reply(sm::Event, void* data) {
  // The event hands over ownership of the reply, and the unique pointer frees it on each way out.
  rpc::uptr reply(static_cast<rpc*>(data));
  count_message_received();
  query_out_ = false;
  query_us_ += uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - query_sent_).count());
  queries_ += 1;
  // An error noted while the query was out, such as a cancel, wins over the reply, even a good
  // one.
  if (!status_.is_ok()) {
    send_self(sm::failure, nullptr);
    return;
  }
  // A malformed reply counts as an I/O error. A well-formed one brings its own status.
  tq::Status st = net::validate_response(MsgId::get_diff_extents, *reply).is_ok() ? reply->status()
                                                                                  : tq::Status(tq::Status::io_error);
  if (st.is_ok()) st = take_batch(*reply);
  if (!st.is_ok()) {
    num_query_retries_ += 1;
    // Each source gets one try per batch. With three sources the first two failures move on to the
    // next node and the third ends the request with the last error. A retry goes back to the
    // reservation step because a reservation belongs to one node.
    if (num_query_retries_ < query_nodes_.size()) {
      curr_query_node_ = (curr_query_node_ + 1) % query_nodes_.size();
      send_self(sm::retry, nullptr);
      return;
    }
    status_ = st;
    send_self(sm::failure, nullptr);
    return;
  }
  send_self(sm::success, nullptr);
}

void ReplAddTargetRequestBase::process_extents(sm::Event, void*) {
  // The source had no more changes after the last batch, so there is nothing to copy and just the
  // flush is left.
  if (extents_.empty()) {
    send_self(sm::wait_flush, nullptr);
    return;
  }
  // With an error, or with the batch's last piece started, no new piece begins. child_done takes
  // the next step when the running ones end.
  if (!status_.is_ok() || curr_extent_ >= extents_.size()) return;
  if (room_for_next()) send_self(sm::next, nullptr);
}

// Decides whether another piece may start now. The callers make sure that curr_extent_ is a valid
// index, since the piece's length is read from it.
bool ReplAddTargetRequestBase::room_for_next() const {
  // curr_outstanding_ counts to 255, whatever the option says.
  constexpr uint64_t most = 255;
  // The option is capped before the multiplication, so a huge value cannot wrap, and the product
  // is capped again. With the default of 3 and, say, 4 pieces per outstanding, the limit would be
  // 12.
  const uint64_t limit =
      std::min(std::min(max_outstanding_.load(std::memory_order_relaxed), most) * pieces_per_outstanding(), most);
  const uint64_t running = curr_outstanding_.load(std::memory_order_relaxed);
  // One piece always runs: a limit of 0 would stall the transfer.
  if (running < limit || running == 0) return true;
  // Past the limit further pieces may run if they are small, up to this second bound.
  if (running >= std::min(limit * small_pieces_per_whole, most)) return false;
  const io::range& ex = extents_[curr_extent_];
  const uint64_t len = std::min(uint64_t(ex.len().to_long()) - curr_processed_, piece_size_);
  // The limit is also a byte budget of that many full pieces. At a limit of 12, twelve half-size
  // pieces use the bytes of 6, so one more full piece fits.
  return bytes_outstanding_.load(std::memory_order_relaxed) + len <= limit * piece_size_;
}

void ReplAddTargetRequestBase::process_next_extent(sm::Event, void*) {
  // `next` is sent only while a piece is left, and child_done is deferred in this state, so the
  // index is still valid.
  TQ_ASSERT(curr_extent_ < extents_.size());
  const io::range& ex = extents_[curr_extent_];
  // finish stores this offset in the record. It is the start of the extent and not of the piece,
  // so it does not point into a half-copied extent.
  last_query_offset_ = ex.start();
  const uint64_t remaining = uint64_t(ex.len().to_long()) - curr_processed_;
  const uint64_t len = std::min(remaining, piece_size_);
  const bool last_of_extent = len == remaining;
  // Asks for a flush at each boundary and at the batch's last piece. bytes_txferred_ is 0 at the
  // first piece of a batch, so that one flushes too.
  const bool flush = bytes_txferred_ % flush_boundary_ == 0 || (last_of_extent && curr_extent_ + 1 == extents_.size());
  // This prepares the piece. start_new_transfer runs later, when reservation_done arrives.
  init_new_transfer(io::off(ex.start().to_ulong() + curr_processed_), io::len(int64_t(len)), 0, flush);
  // The piece counts as outstanding before it has started, so its completion finds it counted.
  // child_done takes off the count but not the bytes.
  curr_outstanding_.fetch_add(1, std::memory_order_relaxed);
  bytes_outstanding_.fetch_add(len, std::memory_order_relaxed);
  bytes_txferred_ += len;
  curr_processed_ += len;
  // An extent of two and a half piece sizes gives two full pieces and a half one. The third
  // reaches the end, moves to the next extent and clears the progress within it.
  if (last_of_extent) {
    curr_extent_ += 1;
    curr_processed_ = 0;
  }
}

void ReplAddTargetRequestBase::piece_times(uint64_t waiting_us, uint64_t reading_us, uint64_t writing_us) {
  // Raises a maximum without a lock: a failed exchange reloads `cur`, and the loop ends once the
  // stored value is at least `v`.
  auto raise = [](std::atomic<uint64_t>& m, uint64_t v) {
    uint64_t cur = m.load(std::memory_order_relaxed);
    while (cur < v && !m.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  };
  clock_.pieces.fetch_add(1, std::memory_order_relaxed);
  clock_.waiting_us.fetch_add(waiting_us, std::memory_order_relaxed);
  clock_.reading_us.fetch_add(reading_us, std::memory_order_relaxed);
  clock_.writing_us.fetch_add(writing_us, std::memory_order_relaxed);
  raise(clock_.max_reading_us, reading_us);
  raise(clock_.max_writing_us, writing_us);
}

// Starts the prepared piece and at once looks for room for another, which is how several pieces
// come to run side by side.
void ReplAddTargetRequestBase::reservation_done(sm::Event e, void* data) {
  start_new_transfer();
  process_extents(e, data);
}

void ReplAddTargetRequestBase::child_done(sm::Event, void* data) {
  // The status travels as a number inside the pointer value, so `data` must not be dereferenced.
  const tq::Status st(int32_t(reinterpret_cast<intptr_t>(data)));
  TQ_ASSERT(curr_outstanding_.load(std::memory_order_relaxed) > 0);
  curr_outstanding_.fetch_sub(1, std::memory_order_relaxed);
  if (!st.is_ok()) {
    // The first failing piece sets the reported error, and later ones do not replace it.
    if (status_.is_ok()) status_ = st;
  } else if (status_.is_ok() && curr_extent_ < extents_.size()) {
    // A later completion starts the next piece when this one's bytes do
    // not make room for it.
    if (room_for_next()) send_self(sm::next, nullptr);
    // Pieces of this batch are still to be started. If none is running, room_for_next says yes
    // whatever the limit, so the transfer cannot stall here.
    return;
  }
  // A failure also waits for the last running piece, so that finish does not let go of the barrier
  // while writes are under way.
  if (curr_outstanding_.load(std::memory_order_relaxed) != 0) return;
  if (!status_.is_ok()) {
    send_self(sm::failure, nullptr);
  } else if (eof_) {
    // The last batch's bytes stay in bytes_txferred_, because flush_done checks and adds them.
    send_self(sm::wait_flush, nullptr);
  } else {
    // Every extent of the batch is written: the next batch starts after
    // the last one (from an extent's start, a batch of one extent would
    // come back the same for ever).
    const io::range& last = extents_.back();
    total_bytes_txferred_.fetch_add(bytes_txferred_, std::memory_order_relaxed);
    bytes_txferred_ = 0;
    next_query_offset_ = last.end();
    last_query_offset_ = last.end();
    send_self(sm::all_children_done, nullptr);
  }
}

void ReplAddTargetRequestBase::wait_flush(sm::Event, void*) {
  // The copied data counts as complete only after the device's next flush. flush_complete then
  // moves the machine on.
  flush_wait_ = dev_->barrier.wait(*this, repl::target::EventSet{repl::target::EventType::flush},
                                   repl::target::EventSet{});
}

void ReplAddTargetRequestBase::flush_done(sm::Event, void*) {
  TQ_ASSERT(eof_);
  uint64_t total = 0;
  for (const io::range& r : extents_) total += uint64_t(r.len().to_long());
  // The pieces started must cover the extents of the last batch exactly. For an empty last batch
  // both sides are 0.
  TQ_ASSERT(total == bytes_txferred_);
  total_bytes_txferred_.fetch_add(total, std::memory_order_relaxed);
  bytes_txferred_ = 0;
  // Only the transfer marked as final fixes the volume's pool and access mode. A failure to set
  // the mode is logged and does not fail the add.
  if (finalize_) {
    dev_->set_ds_pool_id(pool_id_);
    if (tq::Status st = ds_.modify(dest_id_, dev_->is_readonly()); !st.is_ok())
      LOG_ERROR("repl-add of %" PRIu64 ": access mode not set: %d", dest_id_, st.value());
  }
  // Without the checksum option the request is done here, and `done` leads straight to finish.
  send_self(ds_.repladd_checksum() ? sm::all_extents_done : sm::done, nullptr);
}

// ---------------------------------------------------------------- checksums

void ReplAddTargetRequestBase::get_extent_checksum_reservation(sm::Event, void*) {
  checksum_status_ = tq::Status::ok;
  checksum_reservations_.clear();
  // One entry per source and one for this node: two sources give three reservations and three
  // messages. The list is complete before the first acquire, because growing it later could move
  // reservations the messenger still refers to.
  for (net::node_id n : query_nodes_) checksum_reservations_.emplace_back(n, rm::reservation());
  checksum_reservations_.emplace_back(ds_.identity(), rm::reservation());
  TQ_ASSERT(checksum_reservations_.size() <= max_checksum_nodes);
  // Set before any reservation is asked for, since each grant lowers the count and the last one
  // moves the request on.
  checksum_messages_sent_ = checksum_reservations_count_ = uint32_t(checksum_reservations_.size());
  checksum_messages_received_ = 0;
  for (auto& [n, r] : checksum_reservations_)
    ds_.messenger().acquire_reservation(n, 1, r, *this, sched::repl_add, sched::queue_parameters{dest_id_, 1},
                                        sm::reservation_done);
}

void ReplAddTargetRequestBase::reservation_acquired(sm::Event, void*) {
  TQ_ASSERT(checksum_reservations_count_ > 0);
  // Grants may come in any order, and just the last one sends success.
  if (--checksum_reservations_count_ == 0) send_self(sm::success, nullptr);
}

void ReplAddTargetRequestBase::send_extent_checksum(sm::Event, void*) {
  // All grants are in by now, so an error noted meanwhile means that each of them goes back before
  // the request ends.
  if (!status_.is_ok()) {
    for (auto& [n, r] : checksum_reservations_)
      if (r.reserved()) ds_.messenger().release_reservation(n, r);
    send_self(sm::failure, nullptr);
    return;
  }
  for (auto& [n, r] : checksum_reservations_) {
    const bool self = n == ds_.identity();
    rpc msg;
    // This node is asked about the volume it has just written (snapshot 0), the sources about the
    // snapshot it was copied from. Their contents should be equal.
    msg.make_request<net::get_vol_checksum_req>(cdb_state_->version, dest_id_, self ? dm::dev_id(0) : clone_id_,
                                                net::repl_add_checksum_type::md5, !self);
    ds_.messenger().send_to_node_sm(r, n, msg, *this);
    if (r.reserved()) ds_.messenger().release_reservation(n, r);
  }
}

void ReplAddTargetRequestBase::get_vol_checksum_reply(sm::Event, void* data) {
  rpc::uptr reply(static_cast<rpc*>(data));
  count_message_received();
  ++checksum_messages_received_;
  const net::node_id node = reply_node(*reply);
  tq::Status st = net::validate_response(MsgId::get_vol_checksum, *reply).is_ok() ? reply->status()
                                                                                  : tq::Status(tq::Status::io_error);
  // A source that no longer has the snapshot or is down is left out without an error. Any other
  // failure is remembered in checksum_status_ and matters if too few results remain.
  if (st.is_ok() && reply->contig_size() >= sizeof(net::get_vol_checksum_resp))
    checksum_results_.emplace_back(node, std::string(net::get_vol_checksum_resp::checksum(reply->data())));
  else if (st.is_ok())
    checksum_status_ = tq::Status::io_error;
  else if (st != tq::Status::no_entry && st != tq::Status::host_down)
    checksum_status_ = st;
  // Nothing is decided before every message has its reply, so no reply is still on its way when
  // the request ends.
  if (checksum_messages_received_ < checksum_messages_sent_) return;
  if (!status_.is_ok()) {
    send_self(sm::failure, nullptr);
    return;
  }
  // It takes two results to compare. A single one passes only if another node answered
  // invalid_value, and the add then succeeds without a comparison.
  if (checksum_results_.size() < 2) {
    if (checksum_results_.size() == 1 && checksum_status_ == tq::Status::invalid_value) {
      send_self(sm::success, nullptr);
      return;
    }
    LOG_ERROR("ReplAdd Checksum did not receive enough replies, status: %d", checksum_status_.value());
    status_ = checksum_status_.is_ok() ? tq::Status(tq::Status::io_error) : checksum_status_;
    send_self(sm::failure, nullptr);
    return;
  }
  // Comparing each result with the first is enough to show that all are equal. With three nodes of
  // which one is down, two equal checksums pass.
  const auto& [first_node, first] = checksum_results_.front();
  for (const auto& [n, c] : checksum_results_) {
    if (c == first) continue;
    LOG_ERROR("ReplAdd Checksum Mismatch: Node %u:%s Node %u:%s. %lu replies, cloneid: %lu dest_id: %lu",
              unsigned(n.val_), c.c_str(), unsigned(first_node.val_), first.c_str(),
              (unsigned long)checksum_results_.size(), (unsigned long)clone_id_, (unsigned long)dest_id_);
    status_ = tq::Status::io_error;
    send_self(sm::failure, nullptr);
    return;
  }
  send_self(sm::success, nullptr);
}

// ---------------------------------------------------------------- cancel

void ReplAddTargetRequestBase::cancel(sm::Event e, void* data) {
  // Looks for the cancelled request among the collected messages, by sender and sequence number if
  // remote and by the machine if local. One match fails the whole transfer, including the other
  // messages' share in it.
  bool hit = false;
  {
    std::lock_guard g(mtx_);
    for (const rpc::uptr& m : req_msgs_) {
      if (!repl::target::cancel_names(*m, e, data)) continue;
      if (e == sm::cancel_remote)
        LOG_INFO("%d cancel target repl add request from %d xid 0x%0x", int(ds_.identity().val_),
                 int(repl::target::cancel_node(data).val_), repl::target::cancel_seq(data));
      else
        LOG_INFO("%d cancel target repl add request from %d id 0x%0lx", int(ds_.identity().val_),
                 int(ds_.identity().val_), (unsigned long)static_cast<StateMachine*>(data)->id());
      hit = true;
    }
  }
  // The cancel becomes a resync_failure sent to itself, so each state reacts through its own row.
  // It is sent after the lock is released.
  if (hit && !finished_) send_self(sm::resync_failure, nullptr);
}

void ReplAddTargetRequestBase::resync_failure(sm::Event, void*) {
  // Just notes the error and sends nothing. The event that the state is waiting for still comes,
  // and the step it leads to sees status_.
  if (status_.is_ok()) status_ = tq::Status::io_error;
}

void ReplAddTargetRequestBase::cancel_get_extents(sm::Event e, void* data) {
  resync_failure(e, data);
  // If the cluster lacks the capability, or no query is out, noting the error must do. The reply
  // then arrives as usual and get_extents_reply fails the request.
  if (query_out_ && ds_.capability(cdb::Capability::request_cancellation)) {
    dm::node_list nodes;
    nodes.push_back(send_node_);
    ds_.messenger().cancel_requests(*this, nodes);
  }
}

void ReplAddTargetRequestBase::cancel_checksum_requests(sm::Event e, void* data) {
  resync_failure(e, data);
  if (!ds_.capability(cdb::Capability::request_cancellation)) return;
  dm::node_list nodes;
  // Names every node that was asked, this one included. get_vol_checksum_reply still waits until
  // all the replies are in.
  for (auto& [n, r] : checksum_reservations_) nodes.push_back(n);
  ds_.messenger().cancel_requests(*this, nodes);
}

// ---------------------------------------------------------------- end

void ReplAddTargetRequestBase::send_reply() {
  // Builds one status and sends it for each collected message that has a header to answer to. The
  // caller holds mtx_, so the list cannot grow meanwhile.
  net::repl_add_status st(dev_->version());
  st.status_ = status_;
  st.dest_id_ = dest_id_;
  st.clone_id_ = clone_id_;
  st.prev_clone_id_ = prev_clone_id_;
  st.start_offset_ = io::off(0);
  st.bytes_done_ = io::len(int64_t(total_bytes_txferred_.load(std::memory_order_relaxed)));
  st.done_ = 1;
  st.ts_ = ts_;
  for (const rpc::uptr& m : req_msgs_)
    if (m->hdr_size() != 0) ds_.send_repl_add_status(st, *m);
}

void ReplAddTargetRequestBase::finish(sm::Event e, void*) {
  // An event that reports failure must not end as ok in the record and the replies, so a missing
  // cause becomes an I/O error.
  if (e == sm::failure && status_.is_ok()) status_ = tq::Status::io_error;
  if (e == sm::resync_failure && status_.is_ok()) status_ = tq::Status::io_error;
  repl::target::repl_add_record rec;
  rec.pool_id = pool_id_.val_;
  rec.dev_id = dev_->id();
  rec.dest_id = dest_id_;
  rec.clone_id = clone_id_;
  rec.prev_clone_id = prev_clone_id_;
  // Where a later transfer can go on: the end of the last complete batch, or the start of the
  // extent last begun.
  rec.last_offset = last_query_offset_.to_ulong();
  rec.rset_id = rset_id_;
  rec.finished = 1;
  rec.ts = ts_;
  if (!status_.is_ok())
    LOG_ERROR("repl-add of %" PRIu64 " (snapshot %" PRIu64 ", previous %" PRIu64 ") failed: %d", dest_id_,
              clone_id_, prev_clone_id_, status_.value());
  {
    // At least 1, so that a request which failed before its first piece does not divide by zero
    // below.
    const uint64_t n = std::max<uint64_t>(clock_.pieces.load(std::memory_order_relaxed), 1);
    const auto ms = [](uint64_t us) { return double(us) / 1000.0; };
    LOG_INFO("repl-add of %" PRIu64 ": snapshot %" PRIu64 ": %" PRIu64 " bytes in %.1f ms, %u difference queries "
             "%.1f ms, %" PRIu64 " pieces, each on average waiting %.2f ms, reading %.2f ms (max %.1f), writing "
             "%.2f ms (max %.1f)",
             dest_id_, clone_id_, total_bytes_txferred_.load(std::memory_order_relaxed),
             ms(uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                               started_)
                             .count())),
             queries_, ms(query_us_), clock_.pieces.load(std::memory_order_relaxed),
             ms(clock_.waiting_us.load(std::memory_order_relaxed) / n),
             ms(clock_.reading_us.load(std::memory_order_relaxed) / n),
             ms(clock_.max_reading_us.load(std::memory_order_relaxed)),
             ms(clock_.writing_us.load(std::memory_order_relaxed) / n),
             ms(clock_.max_writing_us.load(std::memory_order_relaxed)));
  }
  // Tells the device first, so that it stops handing new messages to this request before finished_
  // is set. add_request asserts that order.
  dev_->done_repl_add(rec, status_);
  // Empty if the request failed before it got the barrier.
  if (create_barrier_) dev_->create_barrier().leave(create_barrier_);
  {
    // The flag and the replies share one hold of the lock, so a message is either in the list and
    // answered or meets the assertion in add_request.
    std::lock_guard g(mtx_);
    finished_ = true;
    send_reply();
  }
  // Gives the unit back so that a waiting add can start. It is missing if the request ended before
  // the reservation step.
  if (req_reservation_.reserved()) ds_.repl_add_req_pool().release(req_reservation_);
  done_ = true;
  // Must stay last: dropping this reference may destroy the object, so no member may be used after
  // it.
  release();
}
