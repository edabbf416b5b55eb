/*
 * Drives the resync of one replication set as a state machine: it enters two barriers, flushes,
 * lists the next nodes' timestamps and merges the listings block by block through a heap of
 * cursors. Blocks on which the nodes differ collect into runs for ResyncRange children; agreed
 * blocks are released by write-done records, directly or through a ResyncReleaseTimestamps. The
 * merge pauses when a cursor needs another listing or a child needs budgets. A quiescing flush
 * then precedes the proposal that makes the next nodes current. status_ carries a failure through
 * these steps, so a failed resync proposes nothing, and the end waits for the children.
 */
#include "repair/resync_request.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "control/engine/runtime_config.h"
#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/write_done.h"
#include "messaging/request_bodies.h"
#include "repair/resync_range.h"
#include "repair/resync_release.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;
using RR = ResyncRequest;

// num_states is the number of the last state, not a count, so the arrays below have num_states + 1
// entries. A state added after st_drain_messages has to become the new num_states.
enum : uint32_t {
  st_wait_barriers_before_resync = sm::begin_user_states,
  st_flush_before_resync,
  st_flush_write_dones,
  st_reserve_timestamp_requests,
  st_send_timestamp_requests,
  st_next_block,
  st_wait_reserve,
  st_flush_after_resync,
  st_update_cdb,
  st_wait_cdb_update_version,
  st_reap_children,
  st_drain_messages,
  num_states = st_drain_messages
};
Transition cells[(num_states + 1) * sm::num_events];
// Indexed by state number: the names follow the enum's order after invalid, start and end, so a
// new state needs its name at the same place here.
const char* const names[num_states + 1] = {
    "ResyncRequest::invalid",           "ResyncRequest::start",
    "ResyncRequest::end",               "ResyncRequest::wait_barriers_before_resync",
    "ResyncRequest::flush_before_resync", "ResyncRequest::flush_write_dones",
    "ResyncRequest::reserve_timestamp_requests", "ResyncRequest::send_timestamp_requests",
    "ResyncRequest::next_block",        "ResyncRequest::wait_reserve",
    "ResyncRequest::flush_after_resync", "ResyncRequest::update_cdb",
    "ResyncRequest::wait_cdb_update_version", "ResyncRequest::reap_children",
    "ResyncRequest::drain_messages"};
uint16_t watch[num_states + 1] = {};
TransitionTable the_table{sm::num_events, num_states, cells, names, watch, 0, 0, sm::type_id::ResyncRequest};

// A row reads state, event, next state, action; the trailing true stands on just those rows that
// stay in their state.
bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  const ActionFunc stop = action(&RR::stop);
  watch[st_wait_cdb_update_version] = 180;
  // Events every state but end takes the same way.
  for (uint32_t s = st_wait_barriers_before_resync; s <= num_states; ++s) {
    build_cells(the_table, {{s, child_done, s, action(&RR::child_done), true},
                        {s, release_timestamps_child_done, s, action(&RR::release_done), true},
                        {s, node_down, s, action(&RR::node_down), true},
                        {s, resync_failure, s, action(&RR::resync_failure), true},
                        {s, version_change, s, action(&RR::version_update), true},
                        {s, credits_reclaimed, s, defer, true},
                        {s, cancel_remote, s, null, true},
                        {s, resync_retry, s, null, true},
                        {s, resync_success, s, null, true},
                        {s, rset_flush, s, null, true},
                        {s, flush_complete, s, null, true},
                        {s, shutdown, st_drain_messages, stop},
                        {s, storage_full, st_drain_messages, stop},
                        // The set drains: the resync stops as on shutdown.
                        {s, cancel_local, st_drain_messages, stop}});
  }
  // These rows replace the general stop for states that must not leave early. A stop during the
  // barrier wait only marks the status: the run goes on through one flush and one scan, then ends
  // without a proposal. The two reserving states defer it until their grants have come in, and a
  // request already draining ignores it.
  for (Event e : {shutdown, storage_full, cancel_local}) {
    build_cells(the_table, {{st_wait_barriers_before_resync, e, st_wait_barriers_before_resync, action(&RR::stop_in_place), true},
                        {st_reserve_timestamp_requests, e, st_reserve_timestamp_requests, defer, true},
                        {st_wait_reserve, e, st_wait_reserve, defer, true},
                        {st_reap_children, e, st_reap_children, action(&RR::stop_in_place), true},
                        {st_drain_messages, e, st_drain_messages, null, true}});
  }
  // While the proposal is out, storage_full is dropped; shutdown and cancel_local still lead to
  // the drain.
  build_cells(the_table, {{st_update_cdb, storage_full, st_update_cdb, null, true}});
  // The main path. Scan and merge alternate: next_block goes back to reserve_timestamp_requests
  // when a cursor has run out, and to wait_reserve when a range or a release needs budgets, and
  // both ways lead back to next_block.
  build_cells(the_table, {
      {start, create, st_wait_barriers_before_resync, action(&RR::wait_barriers)},
      {start, quiesce_barrier_acquired, start, action(&RR::barrier_granted), true},
      {start, modify_barrier_acquired, start, action(&RR::barrier_granted), true},
      {st_wait_barriers_before_resync, quiesce_barrier_acquired, st_wait_barriers_before_resync,
       action(&RR::barrier_granted), true},
      {st_wait_barriers_before_resync, modify_barrier_acquired, st_wait_barriers_before_resync,
       action(&RR::barrier_granted), true},
      {st_wait_barriers_before_resync, success, st_flush_before_resync, action(&RR::first_flush)},
      {st_flush_before_resync, flush_complete, st_flush_write_dones, action(&RR::flush_write_dones)},
      {st_flush_before_resync, skip_resync, st_flush_after_resync, action(&RR::quiesce_and_flush)},
      {st_flush_write_dones, success, st_reserve_timestamp_requests, action(&RR::reserve_timestamp_requests)},
      {st_reserve_timestamp_requests, success, st_reserve_timestamp_requests, action(&RR::reservation_success), true},
      {st_reserve_timestamp_requests, reservation_done, st_send_timestamp_requests,
       action(&RR::send_timestamp_requests)},
      {st_send_timestamp_requests, receive_reply, st_send_timestamp_requests, action(&RR::receive_timestamps), true},
      {st_send_timestamp_requests, success, st_next_block, action(&RR::next_block)},
      {st_send_timestamp_requests, failure, st_flush_after_resync, action(&RR::quiesce_and_flush)},
      {st_next_block, next_block, st_next_block, action(&RR::next_block), true},
      {st_next_block, get_timestamps, st_reserve_timestamp_requests, action(&RR::reserve_timestamp_requests)},
      {st_next_block, wait_reserve, st_wait_reserve, action(&RR::reserve_range)},
      {st_next_block, wait_req_reserve, st_wait_reserve, action(&RR::reserve_release)},
      {st_next_block, success, st_flush_after_resync, action(&RR::quiesce_and_flush)},
      {st_wait_reserve, success, st_wait_reserve, action(&RR::reserve_range), true},
      {st_wait_reserve, reserved_resync_range, st_wait_reserve, action(&RR::reserved_range), true},
      {st_wait_reserve, next_block, st_next_block, action(&RR::next_block)},
      {st_wait_reserve, write_req_reserve, st_next_block, action(&RR::start_release)},
      {st_flush_after_resync, flush_complete, st_update_cdb, action(&RR::update_cdb)},
      {st_update_cdb, cdb_update_success, st_reap_children, action(&RR::reap_check)},
      {st_update_cdb, cdb_update_failed, st_wait_cdb_update_version, action(&RR::check_version)},
      {st_update_cdb, resync_failure_update_cdb, st_update_cdb, action(&RR::update_cdb_failure), true},
      {st_wait_cdb_update_version, version_change, st_wait_cdb_update_version, action(&RR::check_version), true},
      {st_wait_cdb_update_version, success, st_update_cdb, action(&RR::update_cdb)},
      {st_reap_children, credits_reclaimed, end, action(&RR::finish)},
      {st_drain_messages, receive_reply, st_drain_messages, action(&RR::drain_reply), true},
      {st_drain_messages, success, st_reap_children, action(&RR::reap_check)},
      {st_drain_messages, reservation_done, st_drain_messages, action(&RR::drain_check), true},
      {end, child_done, end, action(&RR::child_done), true},
      {end, release_timestamps_child_done, end, action(&RR::release_done), true},
      {end, node_down, end, null, true},
  });
  // In end every other event is ignored.
  build_cells(the_table, {{end, any_event, end, null, true}});
  // Set again after the any_event row, so that in end these two events keep their own actions
  // instead of the null action.
  build_cells(the_table, {{end, child_done, end, action(&RR::child_done), true},
                      {end, release_timestamps_child_done, end, action(&RR::release_done), true}});
  return register_table("ResyncRequest", the_table);
}
const bool registered = build();

}  // namespace

ResyncRequest::ResyncRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                             rset_instance_ref&& rset, const repair::resync_env& env)
    : ReplRequest(the_table, ds, dev, req::flags(), req::no_kernel_id, rset->parent()), env_(env), rset_hold_(rset) {
  (void)registered;
  set_rset(rset_hold_.get());
  const ReplicationSetInstance& i = *rset_hold_;
  next_nodes_ = i.next_nodes();
  for (auto it = next_nodes_.begin(i.nodes()); it != next_nodes_.end(i.nodes()); ++it)
    ts_.emplace_back(net::node_id(*it));
  // The heap holds pointers to the cursors in ts_, so it is filled after the last emplace_back,
  // and the cursors have to stay where they are from here on. ts_next_ divides it: slots below it
  // are the heap, slots from it on are the cursors taken out for the current block. At the start
  // none is taken out.
  for (auto& c : ts_) ts_heap_.push_back(&c);
  ts_next_ = ts_heap_.size();
  // The nodes that can serve as a source of data; their number scales the memory reserved for each
  // range in reserve_range.
  read_nodes_ = intersection(i.curr_nodes(), i.next_nodes()).unpack(i.nodes());
  LOG_INFO("%s: dev %ld rset %d v %ld from [%s] to [%s] clean[%s]\n", "ResyncRequest", long(dev_->id()),
           int(i.repl_set_id()), long(i.version()), dm::to_string(i.curr_nodes(), i.nodes()).c_str(),
           dm::to_string(i.next_nodes(), i.nodes()).c_str(), dm::to_string(i.clean_nodes(), i.nodes()).c_str());
  tracepoint(tq_request, resync_request_id, id(), identity(), dev_->id(), i.version(), i.curr_nodes(),
             i.nodes().all_begin(), uint32_t(dm::node_list::max_nodes), i.next_nodes());
}

ResyncRequest::~ResyncRequest() {
  TQ_ASSERT(!resync_range_ && child_requests_.empty());
  // A slot that was granted but not handed to a release request goes back here.
  if (ts_release_req_res_.reserved()) env_.budgets->write_requests.release(ts_release_req_res_);
}

// Both waits are queued before the start event goes out. A grant is accepted in start as well as
// in the waiting state, so it does not matter whether it arrives before or after create.
void ResyncRequest::acquire_barriers(repl::coordinator::Device& dev, sm::Event event) {
  quiesce_barrier_ = acquire_barrier(dev.quiesce_barrier_, sm::quiesce_barrier_acquired);
  modify_barrier_ = acquire_barrier(set().modify_barrier_, sm::modify_barrier_acquired);
  send_start_event(event, nullptr);
}

// Each hold is tested first: quiesce_and_flush may have left the modify barrier already, and a
// stop may come before a barrier was granted.
void ResyncRequest::leave_barriers(repl::coordinator::Device& dev) {
  if (quiesce_barrier_) dev.quiesce_barrier_.leave(quiesce_barrier_);
  if (modify_barrier_) set().modify_barrier_.leave(modify_barrier_);
}

void ResyncRequest::leave_barriers() {
  // Waits still queued are withdrawn (a shutdown before both were granted).
  exit_barrier_wait(dev_->quiesce_barrier_);
  exit_barrier_wait(set().modify_barrier_);
  leave_barriers(*dev_);
}

void ResyncRequest::run() { TQ_ASSERT(!"ResyncRequest is started by its device"); }

// The condition for the end: no flush running, no release request alive and no started range left.
// reap_check waits for it and finish asserts it.
bool ResyncRequest::child_reqs_done() const {
  return !flush_pending_ && num_release_ts_reqs_ == 0 && child_requests_.empty();
}

size_t ResyncRequest::next_node_index(net::node_id node) const {
  for (size_t i = 0; i < ts_.size(); ++i)
    if (ts_[i].node() == node) return i;
  TQ_ASSERT(!"node is not a next node of the resync");
  return 0;
}

// The latest error wins, except that stale stays once set: io_error followed by needs_retry leaves
// needs_retry, while stale followed by io_error leaves stale.
void ResyncRequest::record_status(tq::Status s) {
  if (s.is_ok()) return;
  if (status_ == tq::Status::stale && s != tq::Status::stale) return;
  status_ = s;
}

void ResyncRequest::count(net::node_id node, ReplicationSet::resync_counter c, uint64_t n) {
  set().add_resync_stat(node, c, n);
}

// ---- barriers and flushes -----------------------------------------------------

void ResyncRequest::barrier_granted(sm::Event e, void* data) {
  auto* b = static_cast<exclusive_barrier_per_thread*>(data);
  barrier_acquired(e == sm::quiesce_barrier_acquired ? quiesce_barrier_ : modify_barrier_, b);
  // In start the grant is only recorded, since create runs wait_barriers anyway.
  if (state() == st_wait_barriers_before_resync) wait_barriers(e, data);
}

// One flush at a time: flush_child_ is how child_done tells the flush from a range, and child_done
// clears both it and the pending flag. The quiesce flag is kept because child_done holds on to a
// quiescing flush instead of releasing it.
void ResyncRequest::flush(bool quiesce) {
  TQ_ASSERT(!flush_pending_);
  flush_pending_ = true;
  flush_quiesce_ = quiesce;
  flush_child_ = env_.flusher->start(ds_, rset_hold_, quiesce, *this);
}

void ResyncRequest::first_flush(sm::Event, void*) {
  timing_.barriers = timing::clock::now();
  const ReplicationSetInstance& i = *rset_;
  // A trivial resync needs neither this flush nor the scan: skip_resync leads straight to the
  // quiescing flush and from there to the proposal.
  if (dm::is_trivial_resync(i)) {
    LOG_INFO("dev %ld rset %d trivial resync from [%s] to [%s]\n", long(dev_->id()), int(i.repl_set_id()),
             dm::to_string(i.curr_nodes(), i.nodes()).c_str(), dm::to_string(i.next_nodes(), i.nodes()).c_str());
    send_self(sm::skip_resync, nullptr);
    return;
  }
  flush(false);
}

// Sends queued write-done records to the next nodes ahead of the scan, so that settled blocks can
// drop out of their listings. No answer is awaited; success follows at once.
void ResyncRequest::flush_write_dones(sm::Event, void*) {
  timing_.flushed = timing::clock::now();
  for (const auto& c : ts_) ds_.write_done().flush_node(c.node());
  send_self(sm::success, nullptr);
}

void ResyncRequest::quiesce_and_flush(sm::Event, void*) {
  // Reached after the merge, after a failed scan and for a trivial resync alike. A failed resync
  // also passes through this flush; update_cdb is where it is kept from proposing.
  timing_.merged = timing::clock::now();
  // The flush enters the modify barrier exclusively: leave the shared hold.
  if (modify_barrier_) set().modify_barrier_.leave(modify_barrier_);
  flush(true);
}

// ---- timestamp scan -----------------------------------------------------------

void ResyncRequest::reserve_timestamp_requests(sm::Event, void*) {
  // Gives back the reservations of the previous round, then makes one for each cursor whose
  // listing has run out. Cursors that still hold records, or are at their end, are not asked
  // again.
  release_reservations();
  bool any = false;
  for (auto& c : ts_) {
    if (!c.need_send()) continue;
    any = true;
    make_reservation(c.node(), 1, sched::io_origin::resync, sm::success);
  }
  if (!any) send_self(sm::reservation_done, nullptr);
}

void ResyncRequest::send_timestamp_requests(sm::Event, void*) {
  // Too few next nodes for a read quorum end the scan before a message is sent: with a read quorum
  // of 2, a single next node gives needs_retry.
  if (size_t(next_nodes_.count()) < rset_->read_quorum_size()) {
    status_ = tq::Status::needs_retry;
    send_self(sm::failure, nullptr);
    return;
  }
  // The reservations were made by walking ts_ with the same need_send test, so both sequences run
  // in step; the assertion catches a cursor whose need changed in between.
  auto res = send_reservations_.begin();
  for (auto& c : ts_) {
    if (!c.need_send()) continue;
    TQ_ASSERT(res != send_reservations_.end() && res->node_ == c.node());
    rpc msg;
    // The listing resumes at the cursor's next offset. receive_timestamps checks the reply against
    // this same offset and buffer size, so the two places have to agree.
    msg.make_request<net::get_timestamps_req>(rset_->version(), dev_->id(), rset_->repl_set_id(), c.next_offset(),
                                             uint32_t(buf_size_));
    ++outstanding_;
    send_to_reserved(*res, msg);
    ++res;
  }
  TQ_ASSERT(outstanding_ != 0);
}

// Takes ownership of the reply. A bad one marks the status, but the decision waits for the last
// reply of the round.
void ResyncRequest::receive_timestamps(sm::Event, void* data) {
  rpc::uptr reply(static_cast<rpc*>(data));
  count_message_received();
  TQ_ASSERT(outstanding_ != 0);
  --outstanding_;
  net::node_id node;
  tq::Status st = reply_status(*reply, &node);
  resync::node_timestamps* c = nullptr;
  for (auto& t : ts_)
    if (t.node() == node) c = &t;
  if (!c) {
    LOG_ERROR("resync: dev %ld rset %d: timestamps from node %u, which is not a next node\n", long(dev_->id()),
              int(rset_->repl_set_id()), unsigned(node.val_));
    st = tq::Status::io_error;
  } else if (st.is_ok()) {
    // Checked before reset, while the cursor still has the offset that was asked for; a malformed
    // listing thus does not reach the merge.
    st = resync::check_reply(*reply, dev_->id(), rset_->repl_set_id(), c->next_offset(), uint32_t(buf_size_));
    if (!st.is_ok())
      LOG_ERROR("resync: dev %ld rset %d: malformed timestamps from node %u\n", long(dev_->id()),
                int(rset_->repl_set_id()), unsigned(node.val_));
  }
  if (st.is_ok()) {
    c->reset(std::move(reply));
    tracepoint(tq_request, resync_timestamp_msg, id(), identity(), dev_->id(), rset_->version(), node,
               int(c->remaining()), int(c->eof()), st);
  } else {
    record_status(st);
    tracepoint(tq_request, resync_timestamp_msg, id(), identity(), dev_->id(), rset_->version(), node, 0, 0, st);
  }
  // A failure seen early also waits here, because the states that follow have no row for
  // receive_reply.
  if (outstanding_ != 0) return;
  if (!status_.is_ok()) {
    send_self(sm::failure, nullptr);
    return;
  }
  // The refilled cursors have new positions, so the heap is built anew over all of them.
  // next_block had put back the ones it took out before it asked for more.
  std::make_heap(ts_heap_.begin(), ts_heap_.end(), resync::less);
  ts_next_ = ts_heap_.size();
  send_self(sm::success, nullptr);
}

// ---- the merge ----------------------------------------------------------------

void ResyncRequest::next_block(sm::Event, void*) {
  // Handles one block per call. It puts back the cursors taken for the previous block, finishes or
  // asks for more listings if needed, takes out the cursors at the lowest offset and then settles
  // that block.
  if (timing_.scanned == timing::clock::time_point{}) timing_.scanned = timing::clock::now();
  const auto heap_end = [&] { return ts_heap_.begin() + std::ptrdiff_t(ts_next_); };
  TQ_ASSERT(std::is_heap(ts_heap_.begin(), heap_end(), resync::less));
  bool need_more = false;
  // Moves the cursors of the previous block past it and returns them to the heap. With three
  // cursors and ts_next_ at 1, slots 1 and 2 are advanced and pushed, and ts_next_ ends at 3.
  while (ts_next_ < ts_heap_.size()) {
    resync::node_timestamps* c = ts_heap_[ts_next_];
    if (c->valid()) c->advance();
    if (c->need_send()) need_more = true;
    ++ts_next_;
    std::push_heap(ts_heap_.begin(), heap_end(), resync::less);
  }
  TQ_ASSERT(std::is_heap(ts_heap_.begin(), ts_heap_.end(), resync::less));
  if (std::all_of(ts_.begin(), ts_.end(), [](const auto& c) { return c.complete(); })) {
    // The last run has no later block to close it, so it is closed here. Testing the front cursor
    // is enough, since resync_range adds an entry to each cursor and the lists have equal length.
    // Once that range is started, next_block comes here again, finds no entries and ends the
    // merge.
    if (!ts_.empty() && !ts_.front().resync().empty()) build_range();
    send_self(resync_range_ ? sm::wait_reserve : sm::success, nullptr);
    return;
  }
  // No block may be settled while a cursor is without records it still has to fetch: its node
  // would look as if it lacked the block.
  if (need_more) {
    send_self(sm::get_timestamps, nullptr);
    return;
  }
  // pop_heap moves the top cursor to the last heap slot, and lowering ts_next_ leaves it just
  // outside, so the cursors taken for this block gather from ts_next_ to the end.
  const auto take = [&] {
    std::pop_heap(ts_heap_.begin(), heap_end(), resync::less);
    --ts_next_;
    resync::node_timestamps* c = ts_heap_[ts_next_];
    TQ_ASSERT(c->valid());
    count(c->node(), ReplicationSet::resync_counter::timestamps_processed);
    return c;
  };
  const io::off x = take()->offset();
  while (ts_next_ != 0 && ts_heap_.front()->valid() && ts_heap_.front()->offset() == x) take();
  // A cursor left in the heap belongs to a node without a record for this block, which already
  // counts as a difference. With three nodes of which two list the block, ts_next_ is 1 and the
  // block goes to a range; with ts_next_ at 0 the timestamps in slots 1 and 2 are compared with
  // slot 0.
  bool differ = ts_next_ != 0;
  for (size_t k = ts_next_ + 1; !differ && k < ts_heap_.size(); ++k)
    differ = !resync::same_ts(ts_heap_[k]->ts(), ts_heap_[ts_next_]->ts());
  if (differ) {
    resync_range(x);
    return;
  }
  const ReplicationSetInstance& i = *rset_;
  if (dm::node_subset(i.nodes()) != next_nodes_) {
    // The membership is changing: the block is left alone.
    send_self(sm::next_block, nullptr);
    return;
  }
  // During an asynchronous replay the release goes through a request of its own, which takes the
  // block's lock and looks for overlapping cached writes first. The cursors stay taken out, so
  // start_release still finds the block in slot ts_next_.
  if (set().async_replay_in_progress_.load() != 0) {
    send_self(sm::wait_req_reserve, nullptr);
    return;
  }
  const net::BlockLocator bl{dev_->id(), x, i.repl_set_id(), 0};
  const net::Timestamp ts = ts_heap_[ts_next_]->ts();
  const dm::node_list none;
  for (net::node_id16 n : i.nodes()) {
    ds_.write_done().add_write_done(net::node_id(n), 1, bl, ts, none.begin(), none.end());
    count(net::node_id(n), ReplicationSet::resync_counter::blocks_timestamp_done);
  }
  tracepoint(tq_request, resync_write_done, id(), identity(), dev_->id(), x, io::len(resync::block_size), 2);
  send_self(sm::next_block, nullptr);
}

void ResyncRequest::resync_range(io::off x) {
  // A gap or a full run closes the run before x is added: with 4096-byte blocks, a run ending at
  // 8192 goes on with 12288 but is closed by 16384, and 257 adjacent blocks become ranges of 256
  // and 1.
  const auto& first = ts_.front().resync();
  if (!first.empty() && (x.to_ulong() != first.back().offset.to_ulong() + resync::block_size ||
                         first.size() >= ResyncRange::blocks_per_resync_range()))
    build_range();
  const dm::node_list& nodes = rset_->nodes();
  // Each cursor gets an entry, with the record if it was taken out for this block and with just
  // the offset if its node has none. One index therefore means the same block in all the lists.
  for (size_t k = 0; k < ts_heap_.size(); ++k) {
    resync::node_timestamps* c = ts_heap_[k];
    if (k >= ts_next_)
      c->resync().emplace_back(c->record(), nodes);
    else
      c->resync().emplace_back(x);
  }
  // A range closed above has to get its budgets before the merge goes on; x already waits in the
  // cursors as the first block of the next run.
  send_self(resync_range_ ? sm::wait_reserve : sm::next_block, nullptr);
}

// One range at a time can wait for budgets, hence the single resync_range_ slot. The memory grant
// is tracked per range and starts over here. The assertion confirms that the cursors were emptied,
// as the next run begins from empty lists.
void ResyncRequest::build_range() {
  TQ_ASSERT(!resync_range_);
  resync_range_ = new ResyncRange(*this);
  resync_mem_granted_ = false;
  for (const auto& c : ts_) TQ_ASSERT(c.resync().empty());
}

// ---- budgets of a range or a release ------------------------------------------

void ResyncRequest::reserve_range(sm::Event e, void*) {
  // Runs twice for a range. wait_reserve asks for resync memory and returns; success, sent on that
  // grant, asks for the write slot and the read memory together. While it waits for the first
  // budget the range therefore holds neither of the other two.
  TQ_ASSERT(resync_range_);
  ResyncRange& r = *resync_range_;
  // One copy of the range per possible source node: 2 nodes with 256 blocks of 4096 bytes reserve
  // 2097152 bytes.
  const uint64_t s = uint64_t(read_nodes_.size()) * r.num_blocks() * resync::block_size;
  if (e == sm::wait_reserve) TQ_ASSERT(num_wait_reserve_done_ == 0);
  if (!resync_mem_granted_) {
    if (e == sm::success) {
      resync_mem_granted_ = true;
    } else {
      env_.budgets->resync_mem.acquire(s, r.resync_mem_res_, *this, sm::success, sched::io_origin::resync);
      return;
    }
  }
  // Set before the two acquires, since each grant sends reserved_resync_range, which takes one
  // off.
  num_wait_reserve_done_ = 2;
  env_.budgets->write_requests.acquire(1, r.req_res_, *this, sm::reserved_resync_range, sched::io_origin::resync);
  env_.budgets->read_mem.acquire(s, r.res_, *this, sm::reserved_resync_range, sched::io_origin::resync);
}

void ResyncRequest::reserved_range(sm::Event, void*) {
  TQ_ASSERT(num_wait_reserve_done_ != 0 && resync_range_);
  // The first of the two grants only counts down; the second starts the range.
  if (--num_wait_reserve_done_ != 0) return;
  ResyncRange* r = resync_range_;
  resync_range_ = nullptr;
  // The range is listed before it runs, because child_done asserts that it finds it there.
  // Clearing resync_range_ lets the merge build the next range while this one works.
  child_requests_.push_back(r);
  ++timing_.ranges;
  start_range(*r);
  send_self(sm::next_block, nullptr);
}

void ResyncRequest::start_range(ResyncRange& r) { r.run(); }

void ResyncRequest::reserve_release(sm::Event, void*) {
  TQ_ASSERT(num_wait_reserve_done_ == 0);
  num_wait_reserve_done_ = 1;
  env_.budgets->write_requests.acquire(1, ts_release_req_res_, *this, sm::write_req_reserve,
                                       sched::io_origin::resync);
}

// Runs when the write-request slot is granted. The cursors are still the ones next_block took out,
// and they agree on the block, so the timestamp of any of them will do. The release is counted
// before it runs, as release_done counts it down, and the slot moves into it.
void ResyncRequest::start_release(sm::Event, void*) {
  TQ_ASSERT(num_wait_reserve_done_ == 1);
  --num_wait_reserve_done_;
  ++num_release_ts_reqs_;
  const io::off x = ts_heap_[ts_next_]->offset();
  auto* r = new ResyncReleaseTimestamps(gc::ptr<repl::coordinator::Device>(dev_.get()), rset_hold_,
                                        io::range(x, io::len(resync::block_size)), ts_.front().ts(), *this,
                                        std::move(ts_release_req_res_), env_.budgets);
  r->run();
  send_self(sm::next_block, nullptr);
}

// ---- the proposal -------------------------------------------------------------

void ResyncRequest::update_cdb(sm::Event, void*) {
  if (timing_.last_flush == timing::clock::time_point{}) timing_.last_flush = timing::clock::now();
  // cdb_update_success is also the way out when there is nothing to propose: it only moves on to
  // reaping, and status_ tells how the resync ended.
  if (!status_.is_ok()) {
    send_self(sm::cdb_update_success, nullptr);
    return;
  }
  ReplicationSet& s = set();
  const rset_instance_ref cur = s.get_instance();
  // The proposal holds only for the next nodes that were scanned. If the set is gone, is mounted
  // on another node or has other next nodes by now, the work no longer fits and the resync ends as
  // stale.
  if (!cur || cur->mounted_on() != identity() || cur->next_nodes_list() != rset_->next_nodes_list()) {
    status_ = tq::Status::stale;
    send_self(sm::cdb_update_success, nullptr);
    return;
  }
  if (rset_->next_nodes_list() == rset_->curr_nodes_list()) {
    send_self(sm::cdb_update_success, nullptr);
    return;
  }
  // The version may have moved on with the same next nodes. The request takes over the latest
  // instance, so that the proposal names its version and check_version waits for one newer than
  // that.
  rset_hold_ = cur;
  set_rset(rset_hold_.get());
  LOG_INFO("%s: node %d token %ld vers %ld\n", "update_cdb", int(identity().val_), long(s.resync_token()),
           long(cur->version()));
  dm::print_rset("update_cdb", *cur);
  cdb::repl_set record = cur->cdb_state();
  // The resynced nodes become the current ones: current 1 2 with next 1 2 3 is proposed as current
  // 1 2 3.
  record.curr_nodes = cur->next_nodes();
  TQ_ASSERT(record.curr_nodes.unpack(record.nodes).size() == size_t(cur->next_nodes().count()));
  dev_->update_cdb(cur->version(), s.resync_token(), record);
}

// Runs on entry after a failed proposal and again on each version_change. The check on entry
// matters because a newer version may have arrived while the proposal was out. If version 7 was
// refused, the request waits until it sees 8 or finds no instance; update_cdb then decides afresh
// whether to propose.
void ResyncRequest::check_version(sm::Event, void*) {
  const rset_instance_ref cur = set().get_instance();
  if (!cur || cur->version() > rset_->version()) send_self(sm::success, nullptr);
}

// The state stays update_cdb: the ranges are told and an error is noted, while the proposal's own
// result still moves the request on.
void ResyncRequest::update_cdb_failure(sm::Event e, void* data) {
  forward(sm::resync_failure, data);
  if (status_.is_ok()) status_ = tq::Status::io_error;
}

// ---- children and the end -----------------------------------------------------

void ResyncRequest::child_done(sm::Event, void* data) {
  auto* child = static_cast<LinkedRequest*>(data);
  // A flush and a range report with the same event; the pointer tells them apart.
  if (flush_child_ && child == flush_child_) {
    record_status(env_.flusher->result(*flush_child_));
    // The quiescing flush keeps the set quiet through the proposal.
    if (flush_quiesce_ && !flush_hold_)
      flush_hold_ = flush_child_;
    else
      env_.flusher->release(*flush_child_);
    flush_child_ = nullptr;
    flush_pending_ = false;
    // The flush drives the state only where it is awaited. After a stop has moved the request on,
    // its end just clears the pending flag.
    if (state() == st_flush_before_resync || state() == st_flush_after_resync) send_self(sm::flush_complete, nullptr);
  } else {
    auto it = std::find(child_requests_.begin(), child_requests_.end(), static_cast<ResyncRange*>(child));
    TQ_ASSERT(it != child_requests_.end());
    // Refers to the range itself, not to its place in the list, so it remains usable after the
    // erase and up to the release below.
    const ResyncRange& r = **it;
    child_requests_.erase(it);
    timing_.longest_range = std::max(timing_.longest_range, timing::clock::now() - r.started());
    timing_.range_abort_s = r.sm_abort_timeout_seconds();
    // Unlike record_status, this keeps the first failure.
    if (status_.is_ok()) status_ = child->status();
    child->release();
  }
  if (state() == st_reap_children) reap_check(sm::child_done, nullptr);
}

void ResyncRequest::release_done(sm::Event, void* data) {
  TQ_ASSERT(num_release_ts_reqs_ != 0);
  --num_release_ts_reqs_;
  static_cast<StateMachine*>(data)->release();
  if (state() == st_reap_children) reap_check(sm::release_timestamps_child_done, nullptr);
}

// Called on entry to the reaping state and after each child that ends there. The time is taken on
// the first call only, so waiting for children does not shift it.
void ResyncRequest::reap_check(sm::Event, void*) {
  if (timing_.proposed == timing::clock::time_point{}) timing_.proposed = timing::clock::now();
  if (child_reqs_done()) send_self(sm::credits_reclaimed, nullptr);
}

// Reaches the started ranges only. Releases and flushes are not told; they run to their own end,
// and child_reqs_done waits for them.
void ResyncRequest::forward(sm::Event e, void* data) {
  for (ResyncRange* r : child_requests_) r->send_event(e, data);
}

// The event carries the node id in place of a pointer. The request itself does not stop: a range
// that fails over the lost node brings its status back through child_done.
void ResyncRequest::node_down(sm::Event e, void* data) {
  const net::node_id node(uint32_t(reinterpret_cast<uintptr_t>(data)));
  if (next_nodes_.has(node, rset_->nodes())) forward(e, data);
}

// The event carries a set id in place of a pointer; 0xFFFFFFFF stops the resync, and any other id
// has no effect here.
void ResyncRequest::resync_failure(sm::Event, void* data) {
  if (dm::rset_id(reinterpret_cast<uintptr_t>(data)) == dm::rset_id(0xFFFFFFFFu)) send_self(sm::shutdown, nullptr);
}

// Used where the table moves on to drain_messages: replies and reservations still on their way
// have to come in before the children are reaped. An error already recorded is kept.
void ResyncRequest::stop(sm::Event e, void* data) {
  forward(e, data);
  if (status_.is_ok()) status_ = tq::Status::io_error;
  drain_check(e, data);
}

// The stop for states that keep their place: the barrier wait goes on to its grants, and reaping
// checks again whether the children are done.
void ResyncRequest::stop_in_place(sm::Event e, void* data) {
  forward(e, data);
  if (status_.is_ok()) status_ = tq::Status::io_error;
  if (state() == st_reap_children) reap_check(e, data);
}

// A listing that arrives after the stop is freed unread, but it still counts as answered, since
// the drain waits for the count to reach zero.
void ResyncRequest::drain_reply(sm::Event e, void* data) {
  rpc::uptr(static_cast<rpc*>(data)).reset();
  count_message_received();
  if (outstanding_ != 0) --outstanding_;
  drain_check(e, data);
}

void ResyncRequest::drain_check(sm::Event, void*) {
  // Both have to be zero: a reply or a grant still to come would otherwise find the request
  // already reaping or ended. reservation_done leads here as well.
  if (outstanding_ != 0 || need_reservations_ != 0) return;
  if (status_.is_ok()) status_ = tq::Status::shutdown;
  send_self(sm::success, nullptr);
}

// Entered through credits_reclaimed, which reap_check sends once the children are gone.
// Reservations and barriers are given back first and complete() comes last, when nothing is held
// any more.
void ResyncRequest::finish(sm::Event, void*) {
  release_reservations();
  TQ_ASSERT(child_reqs_done() && !resync_range_);
  TQ_ASSERT(!did_reply_);
  const ReplicationSetInstance& i = *rset_;
  tracepoint(tq_request, resync_complete, id(), identity(), dev_->id(), i.version(), i.curr_nodes(),
             i.nodes().all_begin(), uint32_t(dm::node_list::max_nodes), i.next_nodes(), status_);
  leave_barriers();
  log_timing();
  if (flush_hold_) env_.flusher->release(*std::exchange(flush_hold_, nullptr));
  // The releases of this resync leave now rather than with some later batch:
  // the nodes drop the settled timestamps as the resync ends.
  for (const auto& c : ts_) ds_.write_done().flush_node(c.node());
  did_reply_ = true;
  complete();
}

void ResyncRequest::log_timing() const {
  // Seconds from the request's making to each step it reached (-1: not).
  const auto at = [&](timing::clock::time_point t) {
    return t == timing::clock::time_point{} ? -1.0 : std::chrono::duration<double>(t - timing_.created).count();
  };
  // The counters are nanoseconds and print as seconds, first before last: 1500000000 and
  // 2250000000 give 1.500/2.250.
  const auto step = [&](range_step s) {
    char b[40];
    snprintf(b, sizeof b, "%.3f/%.3f", double(range_step_first_ns_[size_t(s)].load(std::memory_order_relaxed)) / 1e9,
             double(range_step_ns_[size_t(s)].load(std::memory_order_relaxed)) / 1e9);
    return std::string(b);
  };
  const ReplicationSetInstance& i = *rset_;
  LOG_INFO("%s: dev %ld rset %d v %ld status %d ranges %u longest_range %.3f s of %u s; barriers %.3f flushed %.3f "
           "scanned %.3f merged %.3f last_flush %.3f proposed %.3f end %.3f s; longest to written %.3f flush wait "
           "%.3f s; bytes in %lu out %lu; ranges' steps first/last: started %s admitted %s locked %s refreshed %s read %s "
           "write_sent %s written %s flushed %s s\n",
           "resync_done", long(dev_->id()), int(i.repl_set_id()), long(i.version()), status_.value(), timing_.ranges,
           std::chrono::duration<double>(timing_.longest_range).count(), timing_.range_abort_s, at(timing_.barriers),
           at(timing_.flushed), at(timing_.scanned), at(timing_.merged), at(timing_.last_flush), at(timing_.proposed),
           at(timing::clock::now()), double(longest_to_written_ns_.load(std::memory_order_relaxed)) / 1e9,
           double(longest_flush_wait_ns_.load(std::memory_order_relaxed)) / 1e9, static_cast<unsigned long>(bytes_in_.load(std::memory_order_relaxed)),
           static_cast<unsigned long>(bytes_out_.load(std::memory_order_relaxed)), step(range_step::started).c_str(),
           step(range_step::admitted).c_str(), step(range_step::locked).c_str(), step(range_step::refreshed).c_str(),
           step(range_step::read).c_str(), step(range_step::write_sent).c_str(), step(range_step::written).c_str(),
           step(range_step::flushed).c_str());
}

// ---- the process's resync -----------------------------------------------------

namespace repair {

// Ranges may reserve half of the configured resync memory: a setting of 64 MiB leaves a budget of
// 32 MiB.
resync_budgets::resync_budgets(const runtime_config& c)
    : resync_budgets(c.max_pending_writes, c.resync_mem / 2, c.read_mem) {}

namespace {
// One environment per process, made on first use, so it does not depend on the order in which
// static objects are built.
resync_env& installed() {
  static resync_env env;
  return env;
}

// acquire_barriers sends the start event itself, so the request returned is already under way and
// run() must not be called on it.
LinkedRequest* make_resync(repl::coordinator::DataStore& ds, tq::intrusive_ptr<repl::coordinator::Device>&& dev,
                           rset_instance_ref&& rset) {
  repl::coordinator::Device& d = *dev;
  auto* r = new ResyncRequest(ds, gc::ptr<repl::coordinator::Device>(dev.get()), std::move(rset), installed());
  r->acquire_barriers(d, sm::create);
  return r;
}
}  // namespace

void install_resync(const resync_env& env) {
  // The environment is stored before the factory is registered, so that a resync made right
  // afterwards finds it filled in.
  installed() = env;
  repl::coordinator::Device::set_resync_factory(&make_resync);
}

}  // namespace repair
