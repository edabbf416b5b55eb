/*
 * Brings a run of blocks up to date on the nodes of the next membership. One class plays two
 * roles: a main range locks the run, refreshes its timestamps and splits it into subranges, and
 * each subrange copies its blocks, either by asking a holder to forward them or by reading and
 * writing them from here. Subranges share the main range's view and join its barriers. They report
 * child_write_done when their writes are answered, and the main range stays alive until its list
 * of children is empty. Both roles end in finish, which gives back whatever is still held.
 */
#include "repair/resync_range.h"

#include <algorithm>
#include <cstring>

#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/rset.h"
#include "coordinator/write_done.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "repair/resync_request.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/thread_pool.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;
using RG = ResyncRange;

enum : uint32_t {
  st_lock = sm::begin_user_states,
  st_get_timestamps,
  st_split,
  st_reserve_read_range,
  st_read_range,
  st_reserve_write_range,
  st_write_range,
  st_read_write_proxy,
  st_wait_flush,
  st_reap_children,
  st_drain_messages,
  num_states = st_drain_messages
};
Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {
    "ResyncRange::invalid",          "ResyncRange::start",          "ResyncRange::end",
    "ResyncRange::lock",             "ResyncRange::get_timestamps", "ResyncRange::split",
    "ResyncRange::reserve_read_range", "ResyncRange::read_range",   "ResyncRange::reserve_write_range",
    "ResyncRange::write_range",      "ResyncRange::read_write_proxy", "ResyncRange::wait_flush",
    "ResyncRange::reap_children",    "ResyncRange::drain_messages"};
uint16_t watch[num_states + 1] = {};
TransitionTable the_table{sm::num_events, num_states, cells, names, watch, 0, 1200, sm::type_id::ResyncRange};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  // This loop fills each user state with default rows, and the tables after it write some of the
  // same cells again, so it has to come first. The last field of a row is true where the state
  // does not change.
  for (uint32_t s = st_lock; s <= num_states; ++s) {
    const bool draining = s == st_get_timestamps || s == st_read_range || s == st_write_range;
    // A node going down moves the range only where it waits for messages or flushes. With messages
    // in flight it drains them first; in st_wait_flush it goes straight to reaping, since the
    // awaited notice may never come. In the other states the action records the failure and the
    // state stays.
    const uint32_t after_down = draining ? uint32_t(st_drain_messages) : s == st_wait_flush ? uint32_t(st_reap_children) : s;
    build_cells(the_table, {{s, child_done, s, action(&RG::child_done), true},
                            {s, child_write_done, s, action(&RG::child_write_done), true},
                            {s, version_change, s, action(&RG::version_update), true},
                            {s, sm_abort_timeout, s, action(&RG::sm_abort_timeout), true},
                            {s, node_down, after_down, action(&RG::node_down), after_down == s},
                            {s, shutdown, st_drain_messages, action(&RG::stop)},
                            // A flush reported after the range stopped waiting for it.
                            {s, flush_complete, s, null, true},
                            {s, resync_failure, s, null, true},
                            {s, cancel_local, s, null, true},
                            {s, cancel_remote, s, null, true},
                            {s, resync_retry, s, null, true},
                            {s, resync_success, s, null, true},
                            {s, rset_flush, s, null, true},
                            {s, conflict_failure, s, null, true}});
  }
  // In these states a lock or credits have been asked for and not yet granted. Shutdown is put off
  // until the state changes, so the grant is handled by its normal action and finish never meets a
  // lock that is still pending.
  for (uint32_t s : {uint32_t(st_lock), uint32_t(st_reserve_read_range), uint32_t(st_reserve_write_range)})
    build_cells(the_table, {{s, shutdown, s, defer, true}});
  // A flush notice can overtake the last write reply, or arrive while a subrange has fallen back
  // from the proxy to reading, so it is counted in these states too and not only in st_wait_flush.
  for (uint32_t s : {uint32_t(st_read_range), uint32_t(st_write_range), uint32_t(st_read_write_proxy),
                     uint32_t(st_wait_flush), uint32_t(st_reserve_read_range), uint32_t(st_reserve_write_range)})
    build_cells(the_table, {{s, flush_complete, s, action(&RG::flush_complete), true}});
  build_cells(the_table, {
      {start, create, st_lock, action(&RG::lock)},
      {st_lock, lock_acquired, st_get_timestamps, action(&RG::refresh)},
      {st_lock, data_read, st_reserve_read_range, action(&RG::reserve_read)},
      {st_lock, write_send_only, st_read_write_proxy, action(&RG::reserve_proxy)},
      {st_get_timestamps, reservation_done, st_get_timestamps, action(&RG::send_refresh), true},
      {st_get_timestamps, receive_reply, st_get_timestamps, action(&RG::receive_refresh), true},
      {st_get_timestamps, success, st_split, action(&RG::split)},
      {st_get_timestamps, failure, end, action(&RG::finish)},
      {st_split, next, st_split, action(&RG::split), true},
      {st_split, success, st_reap_children, action(&RG::reap_check)},
      {st_split, failure, st_reap_children, action(&RG::reap_check)},
      {st_reserve_read_range, success, st_reserve_read_range, action(&RG::reservation_success), true},
      {st_reserve_read_range, reservation_done, st_read_range, action(&RG::send_read)},
      {st_reserve_read_range, done, st_reap_children, action(&RG::reap_check)},
      {st_read_range, receive_reply, st_read_range, action(&RG::receive_read), true},
      {st_read_range, next, st_reserve_write_range, action(&RG::reserve_write)},
      {st_read_range, repeat, st_reserve_read_range, action(&RG::reserve_read)},
      {st_read_range, failure, end, action(&RG::finish)},
      {st_reserve_write_range, success, st_reserve_write_range, action(&RG::reservation_success), true},
      {st_reserve_write_range, reservation_done, st_write_range, action(&RG::send_write)},
      {st_reserve_write_range, failure, st_reap_children, action(&RG::reap_check)},
      {st_write_range, receive_reply, st_write_range, action(&RG::receive_write), true},
      {st_write_range, next, st_wait_flush, action(&RG::wait_flush)},
      {st_write_range, failure, st_reap_children, action(&RG::reap_check)},
      {st_read_write_proxy, reservation_done, st_read_write_proxy, action(&RG::send_proxy), true},
      {st_read_write_proxy, receive_reply, st_read_write_proxy, action(&RG::receive_proxy), true},
      {st_read_write_proxy, next, st_wait_flush, action(&RG::wait_flush)},
      {st_read_write_proxy, done, st_reap_children, action(&RG::reap_check)},
      {st_read_write_proxy, failure, st_reap_children, action(&RG::reap_check)},
      {st_read_write_proxy, data_read, st_reserve_read_range, action(&RG::reserve_read)},
      {st_wait_flush, flush_complete, st_wait_flush, action(&RG::flush_complete), true},
      {st_wait_flush, next, st_reap_children, action(&RG::reap_check)},
      {st_wait_flush, failure, st_reap_children, action(&RG::reap_check)},
      {st_reap_children, success, end, action(&RG::finish)},
      {st_drain_messages, receive_reply, st_drain_messages, action(&RG::drain_reply), true},
      {st_drain_messages, reservation_done, st_drain_messages, action(&RG::drain_reservation), true},
      {st_drain_messages, success, st_drain_messages, action(&RG::drain_reservation), true},
      {st_drain_messages, done, st_reap_children, action(&RG::reap_check)},
      {st_drain_messages, shutdown, st_drain_messages, null, true},
  });
  // The end state swallows late events, such as a second success posted by reap_check. The two
  // child events are put back afterwards because child_done must still release the child.
  build_cells(the_table, {{end, any_event, end, null, true}});
  build_cells(the_table, {{end, child_done, end, action(&RG::child_done), true},
                          {end, child_write_done, end, action(&RG::child_write_done), true}});
  return register_table("ResyncRange", the_table);
}
const bool registered = build();

gc::ptr<repl::coordinator::Device> device_of(ResyncRequest& req) { return gc::ptr<repl::coordinator::Device>(req.dev()); }

// The newer of two timestamps by (version, time); the first on equality.
bool newer(const net::Timestamp& a, const net::Timestamp& b) {
  // std::tie compares versions first and times only on a tie: version 6 at time 10 is newer than
  // version 5 at time 900. Equal timestamps are not newer, so the first one seen stays.
  return std::tie(a.version_, a.time_) > std::tie(b.version_, b.time_);
}

bool is_set(const net::Timestamp& t) { return t.version_ != 0 || t.time_ != 0; }

}  // namespace

// ---- views ----------------------------------------------------------------------

const ResyncRange::NodeTimestampView& ResyncRange::ResyncView::find(net::node_id node) const {
  for (const auto& v : ts_)
    if (v.node() == node) return v;
  TQ_ASSERT(!"node has no view in the range");
  return ts_.front();
}

// Returns null for a node without a view, unlike find, which asserts: the node here comes from a
// reply, and receive_refresh turns the null into an I/O error.
ResyncRange::NodeTimestampView* ResyncRange::ResyncView::find_mut(net::node_id node) {
  for (auto& v : ts_)
    if (v.node() == node) return &v;
  return nullptr;
}

// Collects the nodes whose view of the block carries exactly this timestamp, as positions in the
// node list. These are the block's holders, on which the split and the choice of sources and
// targets rest.
dm::node_subset ResyncRange::ResyncView::have_ts(size_t block, const net::Timestamp& ts,
                                                 const dm::node_list& nodes) const {
  dm::node_subset s;
  for (const auto& v : ts_)
    if (v.has_ts(block, ts)) {
      const int pos = nodes.find(v.node());
      if (pos >= 0) s.add(pos);
    }
  return s;
}

// ---- construction -------------------------------------------------------------------

ResyncRange::ResyncRange(ResyncRequest& req) : ResyncRange(req, device_of(req)) {
  // Builds a main range from the blocks the request has gathered in its cursors. Each cursor must
  // hold the same number of entries, entry b standing for the same block in each of them, because
  // the view is indexed by block from here on.
  auto& cursors = req.cursors();
  TQ_ASSERT(!cursors.empty());
  const auto& first = cursors.front().resync();
  TQ_ASSERT(!first.empty() && first.size() <= blocks_per_resync_range());
  num_blocks_ = uint16_t(first.size());
  offset_ = first.front().offset;
  rv_ = std::make_shared<ResyncView>();
  // The table of newest timestamps starts at zero and is filled by the refresh alone; what the
  // cursors brought stays in the nodes' views.
  rv_->ts_tbl_.assign(num_blocks_, net::Timestamp{});
  for (auto& c : cursors) {
    TQ_ASSERT(c.resync().size() == num_blocks_);
    rv_->ts_.emplace_back(c.node(), std::move(c.resync()));
    // The entries have been moved out. Clearing leaves the cursor's list empty for the next range.
    c.resync().clear();
  }
  set_waiter(&req);
}

ResyncRange::ResyncRange(ResyncRequest& req, gc::ptr<repl::coordinator::Device>&& dev)
    : ReplRequest(the_table, req.ds(), dev, req::flags(), req::no_kernel_id, nullptr), resync_req_(req) {
  (void)registered;
  set_rset(req.rset());
}

ResyncRange::ResyncRange(ResyncRequest& req, ResyncRange& parent, uint16_t begin_block, uint16_t end_block)
    : ResyncRange(req, device_of(req)) {
  // Builds a subrange over blocks begin_block to end_block, both inclusive. offset_ and
  // num_blocks_ stay those of the main range, so block numbers index the shared view directly: a
  // subrange 2 to 3 covers two blocks and is entry 2 and 3 of the view.
  set_rset(parent.rset());
  // A plain pointer is enough, as the parent does not leave st_reap_children while this subrange
  // is in its list of children.
  resync_range_ = &parent;
  rv_ = parent.rv_;
  num_blocks_ = parent.num_blocks_;
  offset_ = parent.offset_;
  begin_block_ = begin_block;
  end_block_ = end_block;
  (void)subrange();
  const ReplicationSetInstance& i = *rset_;
  // The subrange enters the barriers through the parent's own entries instead of afresh, so it is
  // covered from the start and stays covered when the parent leaves its send barriers first.
  dup_rset_send_barriers(i, parent.send_barriers_, send_barriers_);
  i.parent()->write_barrier_.enter(parent.write_barrier_);
  write_barrier_.reset(parent.write_barrier_.get());
  i.parent()->modify_barrier_.enter(parent.modify_barrier_);
  modify_barrier_.reset(parent.modify_barrier_.get());
  const net::Timestamp& first = rv_->ts_tbl_[begin_block];
  // The holders of the first block serve for the whole subrange, because split only joins blocks
  // with the same set of holders.
  read_nodes_ = rv_->have_ts(begin_block, first, i.nodes());
  TQ_ASSERT(read_nodes_.any());
  iovecs_.assign(subrange(), iovec{nullptr, 0});
  for (uint16_t b = begin_block; b <= end_block; ++b) {
    const net::Timestamp& t = rv_->ts_tbl_[b];
    // Neighbouring blocks with equal timestamps become one range: T1, T1, T2 gives T1 for 8192
    // bytes and T2 for 4096. The lengths add up to the subrange, which update_timestamps relies on
    // when it walks them.
    if (!timestamp_ranges_.empty() && resync::same_ts(timestamp_ranges_.back().ts, t))
      timestamp_ranges_.back().len += io::len(resync::block_size);
    else
      timestamp_ranges_.push_back(net::TimestampRange{t, io::len(resync::block_size)});
  }
  proxy_ = dev_->can_proxy_write();
  set_waiter(&parent);
  net::Timestamp max_ts = first;
  tracepoint(tq_request, resync_range, id(), parent.id(), identity(), dev_->id(), offset_, begin_block_, end_block_,
             &max_ts);
}

ResyncRange::~ResyncRange() {
  return_budgets();
  TQ_ASSERT(child_requests_.empty());
}

uint16_t ResyncRange::subrange() const {
  TQ_ASSERT(begin_block_ <= end_block_ && end_block_ < num_blocks_);
  return uint16_t(end_block_ - begin_block_ + 1);
}

dm::node_subset ResyncRange::next_nodes() const { return resync_req_.next_nodes(); }

// Called from finish and again from the destructor. The reserved() tests let the second call pass
// over what was already given back.
void ResyncRange::return_budgets() {
  auto& b = *resync_req_.env().budgets;
  if (res_.reserved()) b.read_mem.release(res_);
  if (req_res_.reserved()) b.write_requests.release(req_res_);
  if (resync_mem_res_.reserved()) b.resync_mem.release(resync_mem_res_);
}

// Stale wins over anything recorded before it; otherwise the first error stays. An io_error
// followed by stale ends as stale, and stale followed by io_error stays stale.
void ResyncRange::record_status(tq::Status s) {
  if (s == tq::Status::stale)
    status_ = s;
  else if (!s.is_ok() && status_.is_ok())
    status_ = s;
}

uint32_t ResyncRange::wire_flags(bool write) const {
  req::flags f;
  f.set(req::flag::resync, true);
  if (write)
    f.set(req::flag::multi_node, true);
  else
    f.set(req::flag::read_clean, true);
  return uint32_t(f.to_ulong());
}

void ResyncRange::run() {
  TQ_ASSERT(is_main());
  started_ = std::chrono::steady_clock::now();
  const ReplicationSetInstance& i = *rset_;
  ReplicationSet& set = *i.parent();
  // The request must already hold the modify barrier; the range enters through that entry. The
  // write and send barriers come next, and scheduling is last because a worker may run the range
  // as soon as it is queued.
  auto& held = resync_req_.modify_barrier();
  TQ_ASSERT(held);
  set.modify_barrier_.enter(held);
  modify_barrier_.reset(held.get());
  write_barrier_ = set.write_barrier_.enter();
  acquire_rset_send_barriers(i, send_barriers_, next_nodes());
  resync_req_.note_range_step(ResyncRequest::range_step::started);
  schedule();
}

void ResyncRange::schedule() {
  const uint64_t cost = uint64_t(num_blocks_) * resync::block_size;
  resync_req_.env().admission().emplace(
      sched::parameters(sched::resync, sched::queue_parameters{uint64_t(dev_->id()), 1}, cost), *this);
  // The scheduler leaves waking a worker to its producers. Without it a
  // range waited for a worker that happened to look for new requests: the
  // one building the ranges takes its own events first, so at 1 GiB (2582
  // ranges) the first one waited for the whole merge (27 to 119 ms).
  StateMachine::engine_.pool().wake_up_workers(1);
}

// Works from any point of the range's life: a barrier already left, or never entered, is skipped
// by its null test.
void ResyncRange::leave_barriers() {
  const ReplicationSetInstance& i = *rset_;
  leave_all_rset_send_barriers(i, send_barriers_);
  if (write_barrier_) i.parent()->write_barrier_.leave(write_barrier_, tq::Status());
  if (modify_barrier_) i.parent()->modify_barrier_.leave(modify_barrier_);
}

void ResyncRange::forward(sm::Event e, void* data) {
  for (ResyncRange* r : child_requests_) r->send_event(e, data);
}

// ---- main range: lock and refresh ------------------------------------------------

void ResyncRange::lock(sm::Event, void*) {
  // A subrange takes no block lock of its own. The main range's lock covers it, since the main
  // range releases that lock only in finish, after its children are gone. Here the subrange only
  // picks its path.
  if (!is_main()) {
    send_self(proxy_ ? sm::write_send_only : sm::data_read, nullptr);
    return;
  }
  resync_req_.note_range_step(ResyncRequest::range_step::admitted);
  brlock_.reset(tq::brlock_type::resync,
                io::range(offset_, io::len(uint64_t(num_blocks_) * resync::block_size)), this);
  lock_held_ = true;
  dev_->lock_map_.acquire(brlock_);
}

// Asks the readers again now that the blocks are locked: a write may have changed the timestamps
// between the merge and the lock.
void ResyncRange::refresh(sm::Event, void*) {
  resync_req_.note_range_step(ResyncRequest::range_step::locked);
  release_reservations();
  const dm::node_list& readers = resync_req_.read_nodes();
  if (readers.empty()) {
    // No node is both current and next: nobody holds data known to be newest.
    status_ = tq::Status::needs_retry;
    send_self(sm::failure, nullptr);
    return;
  }
  for (net::node_id16 n : readers) make_reservation(net::node_id(n), 1, sched::io_origin::resync, sm::reservation_done);
}

// Runs once per granted credit and sends at once, without waiting for the other nodes. The credit
// moves from need_reservations_ to outstanding_, so the two together always tell how many nodes
// have yet to answer.
void ResyncRange::send_refresh(sm::Event, void* data) {
  auto* res = static_cast<req::node_reservation*>(data);
  --need_reservations_;
  const MsgId id = ds_.capability_enabled(cdb::Capability::write_proxy) ? MsgId::find_timestamps
                                                                         : MsgId::get_timestamps;
  rpc msg;
  msg.make_request<net::get_timestamps_req>(rset_->version(), dev_->id(), rset_->repl_set_id(), offset(),
                                            uint32_t(num_blocks_), id);
  ++outstanding_;
  send_to_reserved(*res, msg);
}

// Handles both reply forms. find_timestamps gives one bare timestamp per block, while
// get_timestamps lists records only for blocks that have one. Either way the node's view is
// rewritten and ts_tbl_ keeps the newest timestamp over the replies.
void ResyncRange::receive_refresh(sm::Event, void* data) {
  rpc::uptr reply(static_cast<rpc*>(data));
  count_message_received();
  resync_req_.count_bytes(reply->contig_size(), 0);
  TQ_ASSERT(outstanding_ != 0);
  --outstanding_;
  net::node_id node;
  tq::Status st = reply_status(*reply, &node);
  const netreq_hdr h = wire::load<netreq_hdr>(reply->header());
  NodeTimestampView* v = rv_->find_mut(node);
  if (st.is_ok() && !v) st = tq::Status::io_error;
  const cdb::version version = rset_->version();
  const uint8_t* p = reply->data();
  if (st.is_ok() && MsgId(h.msg_id_) == MsgId::find_timestamps) {
    // One timestamp per block of the range, exactly.
    if (reply->contig_size() != net::find_timestamps_resp::size(num_blocks_)) st = tq::Status::io_error;
    for (uint16_t b = 0; st.is_ok() && b < num_blocks_; ++b) {
      const auto t = wire::load<net::Timestamp>(wire::at(p, net::find_timestamps_resp::size(b)));
      resync::offset_ts& e = v->recs()[b];
      // Only timestamps older than the set's version are of interest. With the set at version 7, a
      // timestamp of version 6 is kept, while one of version 7 or a zero time is cleared together
      // with its stable nodes.
      if (t.time_ != 0 && t.version_ < version) {
        e.ts = t;
        if (newer(t, rv_->ts_tbl_[b])) rv_->ts_tbl_[b] = t;
      } else {
        e.ts = net::Timestamp{};
        e.stable_nodes.reset();
      }
    }
  } else if (st.is_ok()) {
    st = resync::check_reply(*reply, dev_->id(), rset_->repl_set_id(), offset_, num_blocks_);
    const uint32_t n = st.is_ok() ? wire::load<net::get_timestamps_resp>(p).num_brec_ : 0;
    uint32_t k = 0;
    for (uint16_t b = 0; st.is_ok() && b < num_blocks_; ++b) {
      resync::offset_ts& e = v->recs()[b];
      const uint64_t at = offset_.to_ulong() + uint64_t(b) * resync::block_size;
      net::TimestampRecord r;
      // k moves only when its record matches the block. For a range at 0 with four blocks and
      // records at 0 and 8192, blocks 0 and 2 take the records, and blocks 1 and 3 get an empty
      // entry that replaces what the merge had.
      if (k < n && (r = net::get_timestamps_resp::record_at(p, k)).bl_.offset_.to_ulong() == at) {
        ++k;
        e = resync::offset_ts(r, rset_->nodes());
        if (newer(r.ts_, rv_->ts_tbl_[b])) rv_->ts_tbl_[b] = r.ts_;
      } else {
        e = resync::offset_ts(io::off(at));
      }
    }
    // The listing answers from the range's offset on, so records past its
    // end (a block of the range without one lets the list run on) are not
    // this range's: the check above took them in order, none before it.
  }
  if (!st.is_ok() && st != tq::Status::stale && reply_status(*reply).is_ok())
    LOG_ERROR("resync: dev %ld rset %d: malformed timestamps of range at %ld from node %u\n", long(dev_->id()),
              int(rset_->repl_set_id()), long(offset_.to_ulong()), unsigned(node.val_));
  record_status(st);
  // Both counts must be zero: one node may answer while another still waits for its credit. A
  // failure waits as well, so no reply or grant is left over when finish runs.
  if (outstanding_ != 0 || need_reservations_ != 0) return;
  resync_req_.note_range_step(ResyncRequest::range_step::refreshed);
  send_self(status_.is_ok() ? sm::success : sm::failure, nullptr);
}

// ---- main range: split --------------------------------------------------------------

void ResyncRange::split(sm::Event, void*) {
  // Cuts off one subrange per call and posts next to itself until no block is left. begin_block_
  // serves as the cursor of the main range and ends at or beyond the last block that needed work.
  const ReplicationSetInstance& i = *rset_;
  const ResyncView& v = *rv_;
  // A block whose newest timestamp has the set's version or a later one needs no copy; the listing
  // form of the refresh lets those through, so they are sorted out here. Without a newest
  // timestamp the block still needs work if some node's view has one, as a node that was not asked
  // may.
  const auto needs_nothing = [&](uint16_t b) {
    const net::Timestamp& t = v.ts_tbl_[b];
    if (is_set(t)) return t.version_ >= i.version();
    for (const auto& n : v.ts_)
      if (is_set(n.ts(b))) return false;
    return true;
  };
  uint16_t b = begin_block_;
  while (b < num_blocks_ && needs_nothing(b)) ++b;
  if (b >= num_blocks_) {
    send_self(sm::success, nullptr);
    return;
  }
  const dm::node_subset s = v.have_ts(b, v.ts_tbl_[b], i.nodes());
  const bool p = dev_->can_proxy_write();
  uint16_t e = b;
  // Extends the subrange while the holders stay the same, because one source has to serve all its
  // blocks. Holders {0,1}, {0,1}, {0}, {0} give the subranges 0 to 1 and 2 to 3. Without proxy
  // writes the timestamp must also be equal, as the older write message has room for one.
  while (e + 1 < num_blocks_ && v.have_ts(e + 1, v.ts_tbl_[e + 1], i.nodes()) == s &&
         (p || resync::same_ts(v.ts_tbl_[e + 1], v.ts_tbl_[b])))
    ++e;
  auto* sub = new ResyncRange(resync_req_, *this, b, e);
  // Count and list are updated before the subrange is scheduled, since it may run on another
  // worker at once and report back.
  ++num_waiting_writes_;
  child_requests_.push_back(sub);
  sub->schedule();
  begin_block_ = uint16_t(e + 1);
  send_self(sm::next, nullptr);
}

// ---- subrange: read ---------------------------------------------------------------------

void ResyncRange::reserve_read(sm::Event, void*) {
  // Entered from the lock state, from a failed proxy attempt and again for each further holder, so
  // the credit of the previous round goes back first.
  release_reservations();
  const dm::node_list& nodes = rset_->nodes();
  // The nodes holding the data are exactly the next nodes: nothing has to be copied, and the
  // subrange goes on to its end without any I/O.
  if (read_nodes_ == next_nodes()) {
    send_self(sm::done, nullptr);
    return;
  }
  // A negative position means that no holder has been tried yet. On a repeat receive_read has
  // already set the next one.
  if (read_nodes_iter_ < 0) read_nodes_iter_ = *read_nodes_.index_begin();
  make_reservation(net::node_id(nodes.at(read_nodes_iter_)), 1, sched::io_origin::resync, sm::success);
}

void ResyncRange::send_read(sm::Event, void*) {
  rpc msg;
  msg.make_request<net::rdwr_req>(MsgId::read, rset_->version(), dev_->id(), offset(),
                                  io::len32(uint32_t(subrange()) * uint32_t(resync::block_size)), wire_flags(false),
                                  rset_->repl_set_id(), net::Timestamp{});
  ++outstanding_;
  send_to_reserved(*send_reservations_.begin(), msg);
  tracepoint(tq_request, resync_range_read, id(), resync_range_->id(), identity(), dev_->id(), offset(), subrange());
}

// Fills the subrange's blocks from one holder's reply. Blocks that this holder reports bad are
// left open and asked of the next holder. A reply that failed as a whole ends the subrange
// instead, without trying another.
void ResyncRange::receive_read(sm::Event, void* data) {
  rpc::uptr reply(static_cast<rpc*>(data));
  count_message_received();
  resync_req_.count_bytes(reply->contig_size(), 0);
  TQ_ASSERT(outstanding_ != 0);
  --outstanding_;
  net::node_id node;
  tq::Status st = reply_status(*reply, &node);
  const uint32_t n = subrange();
  const uint8_t* p = reply->data();
  if (st.is_ok() && (net::read_resp::num_blocks(p) != n || reply->contig_size() < net::read_resp::size(n)))
    st = tq::Status::io_error;
  const net::Timestamp first = st.is_ok() ? net::read_resp::get_timestamp_at(p, 0) : net::Timestamp{};
  LOG_DEBUG("%s: %d dev %ld at %ld read resp from %d status %d ts %ld.%ld\n", "receive_read_reply",
            int(identity().val_), long(dev_->id()), long(offset_.to_ulong()), int(node.val_), int(st.value()),
            long(first.version_), long(first.time_));
  if (st.is_ok()) {
    bool used = false;
    for (uint32_t j = 0; j < n; ++j) {
      // A block filled by an earlier holder is kept. If the first of two holders has an error in
      // block 2 of four, its reply supplies blocks 0, 1 and 3, and the second reply supplies only
      // block 2.
      if (iovecs_[j].iov_base || net::read_resp::get_timestamp_at(p, j).error_ != 0) continue;
      // The pointer leads into the reply's own buffer, so a reply that supplied a block must stay
      // in read_responses_ until send_write has copied the pages.
      iovecs_[j] = iovec{const_cast<uint8_t*>(p) + net::read_resp::head_size(n) + size_t(j) * resync::block_size,
                         resync::block_size};
      used = true;
    }
    if (used) read_responses_.push_back(std::move(reply));
  }
  record_status(st);
  if (std::all_of(iovecs_.begin(), iovecs_.end(), [](const iovec& v) { return v.iov_base != nullptr; })) {
    resync_req_.note_range_step(ResyncRequest::range_step::read);
    send_self(sm::next, nullptr);
    return;
  }
  if (!status_.is_ok()) {
    send_self(sm::failure, nullptr);
    return;
  }
  // The next holder, in node-list order, for the blocks still missing.
  int next = -1;
  // Takes the first holder beyond the current position, so each is tried at most once: with
  // holders 0, 2 and 4 and position 0 just read, the next is 2.
  for (auto it = read_nodes_.index_begin(); it != read_nodes_.index_end(); ++it)
    if (*it > read_nodes_iter_) {
      next = *it;
      break;
    }
  if (next >= 0) {
    read_nodes_iter_ = next;
    send_self(sm::repeat, nullptr);
    return;
  }
  LOG_ERROR("resync could not recover all blocks dev %ld rset %d range [%ld,%ld]\n", long(dev_->id()),
            int(rset_->repl_set_id()), long(offset().to_ulong()),
            long(offset_.to_ulong() + (uint64_t(end_block_) + 1) * resync::block_size));
  status_ = tq::Status::io_error;
  send_self(sm::failure, nullptr);
}

// ---- subrange: write -----------------------------------------------------------------------

void ResyncRange::reserve_write(sm::Event, void*) {
  release_reservations();
  const ReplicationSetInstance& i = *rset_;
  stable_ = rv_->have_ts(begin_block_, timestamp_ranges_.front().ts, i.nodes());
  // Writes go to the next nodes that lack the data. With next nodes {0,1,2} and holder {0}, the
  // targets are {1,2}, and two write replies and two flush notices are awaited.
  write_nodes_ = difference(next_nodes(), stable_);
  num_writes_ = uint16_t(write_nodes_.count());
  TQ_ASSERT(num_writes_ != 0);
  for (auto it = write_nodes_.begin(i.nodes()); it != write_nodes_.end(i.nodes()); ++it)
    make_reservation(net::node_id(*it), uint64_t(subrange()) + 1, sched::io_origin::resync, sm::success);
}

// Runs once the credits of all targets are granted, unlike the refresh, which sends per grant. The
// targets share one set of pages, and the read replies behind it are dropped at the end.
void ResyncRange::send_write(sm::Event, void*) {
  const ReplicationSetInstance& i = *rset_;
  const uint32_t n = subrange();
  const size_t len = size_t(n) * resync::block_size;
  TQ_ASSERT(offset().to_ulong() + len <= dev_->state()->block_state().size.to_ulong());
  std::vector<BlockChecksum> sums(n);
  // The sums are computed from the pages as they were read, before the copy into the message, and
  // travel in its head.
  const int rc = Checksum::instance()->calculate_block(sums.data(), iovecs_.data(), int32_t(n), len, false);
  TQ_ASSERT(rc == 0);
  // The flush notices of the writes find this range by its id.
  timestamp_ranges_.front().ts.set_sm_id(id());
  const bool proxy_form = ds_.capability_enabled(cdb::Capability::write_proxy);
  // The message is the request head, then one checksum per block, then the pages. Four blocks put
  // four checksums at offset hdr and 16384 bytes of data behind them.
  const size_t hdr = proxy_form ? net::write_proxy_req::head_size(0, timestamp_ranges_.size()) : sizeof(net::rdwr_req);
  const size_t sums_len = sizeof(BlockChecksum) * n;
  // The data goes in pages of its own, as the messenger delivers a write
  // from another node: a write to this node's own target reaches it as
  // built, and a store writing with direct I/O takes only whole aligned
  // blocks. The targets share the one message: each copy holds the pages
  // until its store and its send have let them go.
  rpc msg;
  {
    uint8_t* head;
    if (proxy_form) {
      const dm::node_list none;
      head = reinterpret_cast<uint8_t*>(msg.make_aligned_request_size<net::write_proxy_req>(
          hdr + sums_len, len, MsgId::write_proxy, i.version(), identity(), none.begin(), none.end(), dev_->id(),
          offset(), io::len32(uint32_t(len)), wire_flags(true), i.repl_set_id(), timestamp_ranges_.begin(),
          timestamp_ranges_.end()));
    } else {
      // The older form carries one timestamp: the split gave this subrange
      // one.
      TQ_ASSERT(timestamp_ranges_.size() == 1);
      head = reinterpret_cast<uint8_t*>(msg.make_aligned_request_size<net::rdwr_req>(
          hdr + sums_len, len, MsgId::write, i.version(), dev_->id(), offset(), io::len32(uint32_t(len)),
          wire_flags(true), i.repl_set_id(), timestamp_ranges_.front().ts));
    }
    std::memcpy(head + hdr, sums.data(), sums_len);
    // Element 0 of the message's vector is the head with the checksums, so the data pages start at
    // element 1 and the vector has n + 1 elements.
    const iovec* pages = msg.msg().iov() + 1;
    TQ_ASSERT(msg.msg().iovcnt() == int(n) + 1);
    for (uint32_t j = 0; j < n; ++j) std::memcpy(pages[j].iov_base, iovecs_[j].iov_base, resync::block_size);
    (void)Checksum::instance()->calculate_block(sums.data(), pages, int32_t(n), len, true);
    msg.data_added(len);
  }
  for (auto it = write_nodes_.begin(i.nodes()); it != write_nodes_.end(i.nodes()); ++it)
    i.parent()->add_resync_stat(net::node_id(*it), ReplicationSet::resync_counter::blocks_resynced, n);
  resync_req_.count_bytes(0, uint64_t(hdr + sums_len + len) * send_reservations_.size());
  resync_req_.note_range_step(ResyncRequest::range_step::write_sent);
  for (auto& res : send_reservations_) {
    rpc copy(msg);
    ++outstanding_;
    send_to_reserved(res, copy);
  }
  // The data is in the messages: the read replies may go.
  read_responses_.clear();
  iovecs_.assign(n, iovec{nullptr, 0});
}

// A failed write does not cut the wait short: the other targets' replies are still collected, and
// the recorded status decides once the last one is in.
void ResyncRange::receive_write(sm::Event, void* data) {
  rpc::uptr reply(static_cast<rpc*>(data));
  count_message_received();
  TQ_ASSERT(outstanding_ != 0);
  --outstanding_;
  record_status(reply_status(*reply));
  if (outstanding_ == 0) all_writes_received();
}

void ResyncRange::all_writes_received() {
  // Shared by the direct and the proxy path. writes_done_ is set before the parent is told, which
  // keeps finish from sending child_write_done a second time and unbalancing the parent's count.
  leave_all_rset_send_barriers(*rset_, send_barriers_);
  writes_done_ = true;
  writes_answered_ = std::chrono::steady_clock::now();
  resync_req_.note_range_step(ResyncRequest::range_step::written);
  resync_req_.note_range_times(writes_answered_ - resync_range_->started(), {});
  // Sent on failure too, because the parent counts finished writes and not successful ones.
  resync_range_->send_event(sm::child_write_done, this);
  if (!status_.is_ok()) {
    send_self(sm::failure, nullptr);
    return;
  }
  send_self(sm::next, nullptr);
}

// ---- subrange: proxy path -------------------------------------------------------------------

void ResyncRange::reserve_proxy(sm::Event, void*) {
  // Picks the first holder as the one that will read the blocks and forward them. If the holders
  // are exactly the next nodes, nothing is left to forward and the subrange is done.
  release_reservations();
  const ReplicationSetInstance& i = *rset_;
  stable_ = rv_->have_ts(begin_block_, timestamp_ranges_.front().ts, i.nodes());
  TQ_ASSERT(stable_.any());
  if (stable_ == next_nodes()) {
    send_self(sm::done, nullptr);
    return;
  }
  make_reservation(net::node_id(*stable_.begin(i.nodes())), 1, sched::io_origin::resync, sm::reservation_done);
}

void ResyncRange::send_proxy(sm::Event, void* data) {
  auto* res = static_cast<req::node_reservation*>(data);
  --need_reservations_;
  const ReplicationSetInstance& i = *rset_;
  write_nodes_ = difference(next_nodes(), stable_);
  num_writes_ = uint16_t(write_nodes_.count());
  TQ_ASSERT(num_writes_ != 0);
  timestamp_ranges_.front().ts.set_sm_id(id());
  const dm::node_list targets = write_nodes_.unpack(i.nodes());
  const uint32_t len = uint32_t(subrange()) * uint32_t(resync::block_size);
  rpc msg;
  // Carries no data, only the targets, the timestamp ranges and the extent, so its size is
  // head_size alone. The holder supplies the blocks, and one reply answers for all targets.
  msg.make_request_size<net::write_proxy_req>(
      net::write_proxy_req::head_size(size_t(num_writes_), timestamp_ranges_.size()), MsgId::read_write_proxy,
      i.version(), identity(), targets.begin(), targets.end(), dev_->id(), offset(), io::len32(len), wire_flags(true),
      i.repl_set_id(), timestamp_ranges_.begin(), timestamp_ranges_.end());
  resync_req_.count_bytes(0, msg.contig_size());
  ++outstanding_;
  send_to_reserved(*res, msg);
}

void ResyncRange::receive_proxy(sm::Event, void* data) {
  rpc::uptr reply(static_cast<rpc*>(data));
  count_message_received();
  resync_req_.count_bytes(reply->contig_size(), 0);
  TQ_ASSERT(outstanding_ != 0);
  --outstanding_;
  tq::Status st = reply_status(*reply);
  // Both tests are needed: reply_status may also yield io_error for a reply whose own status is
  // different. Only the holder's own io_error leads to the fallback, and it is not recorded, so
  // the direct path starts with a clean status.
  if (st == tq::Status::io_error && reply->status() == tq::Status::io_error) {
    // The holder could not do it: read and write from here.
    release_reservations();
    proxy_ = false;
    send_self(sm::data_read, nullptr);
    return;
  }
  const ReplicationSetInstance& i = *rset_;
  if (st.is_ok()) {
    const uint8_t* p = reply->data();
    const uint32_t n = net::write_proxy_resp::num_targets(p);
    // The answer must name each target exactly once. The count matches num_writes_, each node must
    // be a target, and seen refuses repeats: for targets {1,2}, an answer naming 1 twice is
    // malformed.
    dm::node_subset seen;
    if (n != num_writes_ || reply->contig_size() < net::write_proxy_resp::size(n)) st = tq::Status::io_error;
    for (uint32_t k = 0; st.is_ok() && k < n; ++k) {
      const auto t = net::write_proxy_resp::target_at(p, k);
      const int pos = i.nodes().find(t.node);
      // The test for pos < 0 stands before the lookups, so a node outside the set never indexes
      // the subsets.
      if (t.node.val_ >= 300 || pos < 0 || !write_nodes_[pos] || seen[pos]) st = tq::Status::io_error;
      if (pos >= 0) seen.add(pos);
    }
    // A second pass, so that no target's status or statistics are taken from an answer that turns
    // out malformed further on. One failed target fails the subrange, but the others are still
    // counted as resynced.
    for (uint32_t k = 0; st.is_ok() && k < n; ++k) {
      const auto t = net::write_proxy_resp::target_at(p, k);
      if (!t.status.is_ok())
        record_status(t.status);
      else
        i.parent()->add_resync_stat(t.node, ReplicationSet::resync_counter::blocks_resynced, subrange());
    }
    if (!st.is_ok())
      LOG_ERROR("resync: dev %ld rset %d: malformed proxy answer for range at %ld\n", long(dev_->id()),
                int(i.repl_set_id()), long(offset().to_ulong()));
  }
  record_status(st);
  all_writes_received();
}

// ---- flushes ------------------------------------------------------------------------------

void ResyncRange::flush_complete(sm::Event, void* data) {
  // The event's data is the node number itself packed into a pointer; it must not be dereferenced.
  const net::node_id node(uint32_t(reinterpret_cast<uintptr_t>(data)));
  const int pos = rset_->nodes().find(node);
  // Notices from nodes that were not written to, and repeated ones, are dropped. A node already in
  // stable_ either held the data before or has been counted, so each target counts once.
  if (pos < 0 || !write_nodes_[pos] || stable_[pos]) return;
  stable_.add(pos);
  ++num_flush_complete_;
  // In earlier states the notice is only counted. wait_flush looks at the count on entering
  // st_wait_flush, so a flush that came early is not lost.
  if (state() == st_wait_flush) wait_flush(sm::flush_complete, nullptr);
}

void ResyncRange::wait_flush(sm::Event, void*) {
  // Called on entering the state and after each counted notice. With two targets the second notice
  // posts next, and since repeats were dropped no further notice can post it again.
  if (num_flush_complete_ < int16_t(num_writes_)) return;
  resync_req_.note_range_step(ResyncRequest::range_step::flushed);
  send_self(sm::next, nullptr);
}

// ---- children and the end -------------------------------------------------------------------

void ResyncRange::child_done(sm::Event, void* data) {
  auto* child = static_cast<ResyncRange*>(data);
  auto it = std::find(child_requests_.begin(), child_requests_.end(), child);
  TQ_ASSERT(it != child_requests_.end());
  // The child is taken off the list before it is released, as the pointer may be dead afterwards.
  // Its status is read in between and kept only if this range has no error yet.
  child_requests_.erase(it);
  if (status_.is_ok()) status_ = child->status();
  child->release();
  // In other states an empty list does not mean the end: while splitting, the next call may still
  // add a child.
  if (state() == st_reap_children) reap_check(sm::child_done, nullptr);
}

void ResyncRange::child_write_done(sm::Event, void*) {
  TQ_ASSERT(num_waiting_writes_ != 0);
  // The count can reach zero while split is still adding subranges, and then again later; the
  // reserved() test keeps the read memory from being released twice.
  if (--num_waiting_writes_ == 0 && res_.reserved()) resync_req_.env().budgets->read_mem.release(res_);
}

// Called on entering st_reap_children and again whenever a child goes or a node fails there. A
// subrange has no children of its own and passes straight through.
void ResyncRange::reap_check(sm::Event, void*) {
  leave_all_rset_send_barriers(*rset_, send_barriers_);
  if (child_requests_.empty()) send_self(sm::success, nullptr);
}

void ResyncRange::node_down(sm::Event e, void* data) {
  const net::node_id node(uint32_t(reinterpret_cast<uintptr_t>(data)));
  TQ_ASSERT(next_nodes().has(node, rset_->nodes()));
  // Children wait on the same nodes, so they are told as well; each then drains or reaps according
  // to its own state.
  forward(e, data);
  if (status_.is_ok()) status_ = tq::Status::host_down;
  // state() is already the state the table moved to. The range has just entered draining or
  // reaping, or was there before, and the matching check has to run now in case there is nothing
  // left to wait for.
  if (state() == st_drain_messages) drain_check();
  if (state() == st_reap_children) reap_check(e, data);
}

void ResyncRange::stop(sm::Event e, void* data) {
  forward(e, data);
  drain_check();
}

// The reply's content no longer matters, but it must still be freed and counted, as draining ends
// only when none is outstanding.
void ResyncRange::drain_reply(sm::Event, void* data) {
  rpc::uptr(static_cast<rpc*>(data)).reset();
  count_message_received();
  if (outstanding_ != 0) --outstanding_;
  drain_check();
}

void ResyncRange::drain_reservation(sm::Event, void* data) {
  // A credit granted after the range gave up goes straight back, since no message will use it. An
  // event without a reservation only repeats the check.
  if (data) {
    auto* res = static_cast<req::node_reservation*>(data);
    --need_reservations_;
    transport().release_reservation(res->node_, *res);
  }
  drain_check();
}

void ResyncRange::drain_check() {
  // With one reply outstanding and one credit pending, both have to arrive, in either order,
  // before the range moves on. This keeps the reservations and message buffers in place while
  // others may still refer to them.
  if (outstanding_ != 0 || need_reservations_ != 0) return;
  // A node that went down keeps its -112; anything else ends as a shutdown.
  if (status_ != tq::Status::host_down) status_ = tq::Status::shutdown;
  send_self(sm::done, nullptr);
}

// Queues the write-done notices that tell the next nodes about the copied blocks. It walks
// timestamp_ranges_ with the byte offset and the block number advancing in step, so the notices
// match the extents that were written.
void ResyncRange::update_timestamps() {
  const ReplicationSetInstance& i = *rset_;
  const dm::node_subset next = next_nodes();
  WriteDone& wd = ds_.write_done();
  // When the whole set is next, one notice per timestamp range and node is enough, with an empty
  // list of stable nodes. Otherwise each block gets its own notice: a range of three blocks and
  // two next nodes takes six instead of two.
  const bool all_next = dm::node_subset(i.nodes()) == next;
  uint64_t at = offset().to_ulong();
  uint16_t block = begin_block_;
  for (const net::TimestampRange& r : timestamp_ranges_) {
    const uint64_t blocks = r.len.to_ulong() / resync::block_size;
    if (all_next) {
      const net::BlockLocator bl{dev_->id(), io::off(at), i.repl_set_id(), 0};
      const dm::node_list none;
      for (auto it = next.begin(i.nodes()); it != next.end(i.nodes()); ++it) {
        wd.add_write_done(net::node_id(*it), uint32_t(blocks), bl, r.ts, none.begin(), none.end());
        i.parent()->add_resync_stat(net::node_id(*it), ReplicationSet::resync_counter::blocks_timestamp_done, 1);
      }
      tracepoint(tq_request, resync_write_done, id(), identity(), dev_->id(), io::off(at), r.len, 3);
    } else {
      for (uint64_t k = 0; k < blocks; ++k) {
        // The stable nodes of a block are the original holders and the targets whose flush was
        // reported, joined with those that any node's record names for this block.
        dm::node_subset stable = stable_;
        for (const auto& v : rv_->ts_) stable |= v.stable(block + k);
        const net::BlockLocator bl{dev_->id(), io::off(at + k * resync::block_size), i.repl_set_id(), 0};
        for (auto it = next.begin(i.nodes()); it != next.end(i.nodes()); ++it)
          wd.add_write_done(net::node_id(*it), 1, bl, r.ts, stable.begin(i.nodes()), stable.end(i.nodes()));
      }
    }
    at += blocks * resync::block_size;
    block = uint16_t(block + blocks);
  }
}

// The one way out for both roles, on success and on failure, so each release must cope with
// something never acquired. Only a subrange without an error queues write-done notices; the main
// range leaves that to its children.
void ResyncRange::finish(sm::Event, void*) {
  return_budgets();
  if (lock_held_) {
    dev_->lock_map_.release(brlock_);
    lock_held_ = false;
  }
  release_reservations();
  leave_barriers();
  if (!is_main() && status_.is_ok()) update_timestamps();
  // The flush time is noted only if writes were answered at all: a subrange that had nothing to
  // copy never set writes_answered_.
  if (!is_main() && status_.is_ok() && writes_answered_ != std::chrono::steady_clock::time_point{})
    resync_req_.note_range_times({}, std::chrono::steady_clock::now() - writes_answered_);
  const ReplicationSetInstance& i = *rset_;
  tracepoint(tq_request, resync_range_complete, id(), identity(), dev_->id(), i.version(), i.curr_nodes(),
             i.nodes().all_begin(), uint32_t(dm::node_list::max_nodes), i.next_nodes(), status_);
  if (!is_main() && !writes_done_) {
    // Nothing was written (every next node held the data, or the read
    // failed): the main range still counts this subrange's writes done.
    writes_done_ = true;
    resync_range_->send_event(sm::child_write_done, this);
  }
  // Comes last, after the parent has been told, because the range must not be used once it has
  // completed.
  complete();
}
