/*
 * Carries a read of whole blocks through a transition table: each action does one step and reports
 * the outcome with send_self, and the table picks the next step. A pass takes the lock, reserves a
 * credit per read node, asks the cache and the replicas, and waits at check_all_received until
 * both kinds of answer are in. all_received then ends the read, starts repair writes, or parks it
 * until the set changes, after which restart begins a new pass. The caller's iovecs point straight
 * into the answers held here, so those answers must outlive any use of the iovecs.
 */
#include "coordinator/read_repl_request.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "control/engine/cluster_stats.h"
#include "control/engine/node_transport.h"
#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/read_answer.h"
#include "coordinator/read_request.h"
#include "coordinator/rset.h"
#include "coordinator/sm_registry.h"
#include "coordinator/write_quorum_request.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/zmq/pools.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "trace/tq_request_tp.h"

namespace {

constexpr uint64_t page = ReadReplRequest::page;

// Version decides first and time breaks ties: version 7 at time 1 is newer than version 6 at time
// 9. The order is strict, so two equal stamps are newer in neither direction, which is how
// find_best_block recognises agreeing copies. The error field takes no part.
bool newer(const net::Timestamp& a, const net::Timestamp& b) {
  return a.version_ != b.version_ ? a.version_ > b.version_ : a.time_ > b.time_;
}

}  // namespace

// ---- the table ------------------------------------------------------------------

namespace read_sm {
// Kept in the order of the enum, because build() assigns names by position after invalid, start
// and end.
const char* const repl_state_names[last_repl - ensure_quorum + 1] = {
    "ensure_quorum", "lock", "make_reservations", "restart", "send_requests", "upgrade_lock",
    "wait_conflict_failure", "wait_resync", "wait_version"};

// The shared rows go in first and each state's own rows second. The order matters, since pairs
// such as wait_resync with resync_success occur in both lists. The loop runs to the table's own
// state count, so states an aggregate adds get the shared rows too.
void build_repl_rows(sm::TransitionTable& t, sm::ActionFunc finish) {
  using namespace sm;
  using namespace read_sm;
  using R = ReadReplRequest;
  const ActionFunc null = &StateMachine::null_action;
  // The shared rows give this to the three resync notices; end and wait_resync replace all three,
  // restart replaces resync_failure.
  const ActionFunc defer = &StateMachine::defer_action;
  // Rows shared by every state but start.
  for (uint32_t s = end; s <= t.num_states_; ++s)
    build_cells(t, {{s, cancel_local, s, null, true},
                    {s, cancel_remote, s, null, true},
                    {s, node_down, s, null, true},
                    {s, rset_flush, s, null, true},
                    {s, sm_abort_timeout, s, action(&Request::sm_abort_timeout), true},
                    {s, state_watch_timeout, s, action(&Request::state_watch_timeout), true},
                    {s, sm_warn_timeout, s, action(&R::sm_warn_timeout), true},
                    {s, conflict_failure, s, null, true},
                    {s, lock_acquired, s, null, true},
                    {s, resync_failure, s, defer, true},
                    {s, resync_retry, s, defer, true},
                    {s, resync_success, s, defer, true},
                    {s, storage_full, s, null, true},
                    {s, version_change, s, action(&ReplRequest::version_update), true}});
  // In these rows a trailing true goes with staying in the same state. A restarted read enters
  // upgrade_lock rather than lock, because it still has a lock that was stepped aside instead of
  // one to take afresh.
  build_cells(t, {
      // end: late notices of the set
      {end, resync_failure, end, null, true},
      {end, resync_retry, end, null, true},
      {end, resync_success, end, null, true},
      {end, version_change, end, null, true},
      // ensure_quorum: the repair writes run
      {ensure_quorum, child_done, ensure_quorum, action(&R::write_complete), true},
      {ensure_quorum, failure, wait_resync, action(&R::wait_resync)},
      {ensure_quorum, quorum_success, ensure_quorum, null, true},
      {ensure_quorum, success, end, finish},
      {ensure_quorum, version_mismatch, wait_version, action(&ReplRequest::wait_version)},
      // lock and upgrade_lock
      {lock, conflict_failure, wait_conflict_failure, action(&R::wait_resync)},
      {lock, lock_acquired, make_reservations, action(&R::make_reservations)},
      {upgrade_lock, conflict_failure, wait_conflict_failure, action(&R::wait_resync)},
      {upgrade_lock, lock_acquired, make_reservations, action(&R::make_reservations)},
      // make_reservations
      {make_reservations, reservation_done, read_sm::send_requests, action(&R::send_requests)},
      {make_reservations, success, make_reservations, action(&ReplRequest::reservation_success), true},
      // restart: the device's answer for the refreshed set
      {restart, create, upgrade_lock, action(&RangeReplRequest::upgrade_lock)},
      {restart, storage_full, upgrade_lock, action(&RangeReplRequest::upgrade_lock)},
      {restart, destroy, end, finish},
      {restart, resync_failure, end, finish},
      {restart, need_resync, wait_resync, action(&R::wait_resync)},
      // send_requests
      {read_sm::send_requests, data_read, read_sm::send_requests, action(&R::cached_data_read), true},
      {read_sm::send_requests, io_error, end, finish},
      {read_sm::send_requests, success, end, finish},
      {read_sm::send_requests, quorum_failure, wait_resync, action(&R::wait_resync)},
      {read_sm::send_requests, quorum_success, ensure_quorum, action(&R::ensure_quorum)},
      {read_sm::send_requests, receive_reply, read_sm::send_requests, action(&R::process_response), true},
      {read_sm::send_requests, version_mismatch, wait_version, action(&ReplRequest::wait_version)},
      // wait_conflict_failure
      {wait_conflict_failure, lock_acquired, upgrade_lock, action(&RangeReplRequest::upgrade_lock)},
      // wait_resync
      {wait_resync, create, restart, action(&R::restart)},
      {wait_resync, failure, end, finish},
      {wait_resync, resync_failure, wait_resync, action(&RangeReplRequest::resync_failure), true},
      {wait_resync, resync_retry, wait_resync, action(&RangeReplRequest::resync_success), true},
      {wait_resync, resync_success, wait_resync, action(&RangeReplRequest::resync_success), true},
      {wait_resync, storage_full, wait_resync, action(&RangeReplRequest::resync_success), true},
      // wait_version
      {wait_version, create, restart, action(&R::restart)},
      {wait_version, version_change, wait_version, action(&ReplRequest::wait_version), true},
  });
}

}  // namespace read_sm

namespace {

using namespace read_sm;
constexpr uint32_t num_states = last_repl;
// State numbers index the table directly and number 0 is the invalid state, hence one row more
// than num_states.
sm::Transition cells[(num_states + 1) * sm::num_events];
const char* names[num_states + 1];
uint16_t watch[num_states + 1] = {};
sm::TransitionTable repl_table{sm::num_events, num_states, cells, names, watch, 5, 0, sm::type_id::ReadReplRequest};

bool build() {
  // Static because names[] keeps bare pointers into these strings for as long as the table is
  // used.
  static std::vector<std::string> full;
  for (const char* n : {"invalid", "start", "end"}) full.push_back(std::string("ReadReplRequest::") + n);
  for (const char* n : repl_state_names) full.push_back(std::string("ReadReplRequest::") + n);
  // Pointers are taken after the last push_back: a growing vector moves its strings, and a short
  // string may store its characters inside the moved object.
  for (uint32_t i = 0; i <= num_states; ++i) names[i] = full[i].c_str();
  const sm::ActionFunc finish = sm::action(&ReadReplRequest::finish);
  read_sm::build_repl_rows(repl_table, finish);
  // Every event in start is first made invalid, then the three accepted ones are put over that.
  // Swapping the two calls would wipe out the accepted rows.
  sm::build_cells(repl_table, {{sm::start, sm::any_event, sm::invalid_state, nullptr}});
  sm::build_cells(repl_table, {
      {sm::start, sm::create, read_sm::lock, sm::action(&ReadReplRequest::acquire_lock)},
      {sm::start, sm::storage_full, read_sm::lock, sm::action(&ReadReplRequest::acquire_lock)},
      {sm::start, sm::destroy, sm::end, finish},
  });
  return sm::register_table("ReadReplRequest", repl_table);
}
// Must stay below cells, names and repl_table: objects at namespace scope in one file are
// initialised in order of declaration, and build() needs them ready.
const bool registered = build();

}  // namespace

sm::TransitionTable& ReadReplRequest::table() {
  (void)registered;
  (void)repl::coordinator::table_names;
  return repl_table;
}

// ---- the request ------------------------------------------------------------------

ReadReplRequest::ReadReplRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                                 io::range range, req::flags flags, req::kernel_id kernel_id,
                                 LinkedRequest* aggregate, StateMachine* parent, const sm::TransitionTable& tt)
    : RangeReplRequest(tt, ds, device, tq::brlock_type::read, range.align(io::len(page)), flags, kernel_id, aggregate,
                       parent) {
  TQ_ASSERT(range_.start() <= range_.end());
  // The base has already widened the range, so bytes 5000 to 9000 become 4096 to 12288 and count
  // as 2 blocks.
  num_blocks_ = uint32_t(io::num_blocks(range_, io::len(page)));
  // blocks_ is a fixed array indexed by block number, so a piece may cover at most 258 * 4096 =
  // 1056768 bytes.
  TQ_ASSERT(num_blocks_ <= max_blocks);
}

ReadReplRequest::~ReadReplRequest() { release_read_state(); }

void* ReadReplRequest::operator new(size_t size) { return tq::req_pool::alloc_fitting(size); }

// The destructor is virtual, so the size passed here is that of the most derived object, matching
// what operator new was given.
void ReadReplRequest::operator delete(void* p, size_t size) { tq::req_pool::free_fitting(p, size); }

void ReadReplRequest::trace_start() { tracepoint(tq_request, rr_repl_id_req, this); }

void ReadReplRequest::set_rset(const ReplicationSetInstance* instance) {
  ReplRequest::set_rset(instance);
  // Positions in this list are not slots of the set. With slots 0 and 2 current, slot 2 becomes
  // position 1. rsp_msgs_, peers_contacted_, read_id_ and a block's best copy use positions, while
  // successes_ uses slots; mixing them picks the wrong replica.
  read_nodes_ = dm::node_list();
  const dm::node_subset curr = instance->curr_nodes();
  for (int i = 0; i < dm::max_repl_nodes; ++i)
    if (curr[i] && !instance->nodes().slot_empty(i)) read_nodes_.push_back(net::node_id(instance->nodes().at(i)));
  quorum_size_ = instance->read_quorum_size();
  // A resync read wants an answer from every current node, whatever the set itself would accept.
  min_read_size_ = flags_.test(req::flag::read_resync) ? uint32_t(read_nodes_.size()) : instance->min_read_size();
  // Set or cleared on each new set, and sent to the replicas with the other flags in the read
  // header.
  flags_.set(req::flag::read_clean, min_read_size_ == 1);
}

void ReadReplRequest::release_read_state() {
  // iov_ entries may point into anything dropped here, so they must not be used again until a new
  // pass fills them. rsp_msgs_ keeps its length with empty slots, which answer() reports as null.
  for (auto& m : rsp_msgs_) m.reset();
  cached_responses_.clear();
  cached_bufs_.clear();
  bounce_.clear();
}

// ---- lock, credits, sending -------------------------------------------------------

void ReadReplRequest::acquire_lock(sm::Event, void*) {
  // The aggregate can be this very object; it then takes its lock directly below instead of
  // calling acquire_locks. Either way the outcome arrives later as lock_acquired or
  // conflict_failure.
  if (aggr_req_ != nullptr && aggr_req_ != this) {
    static_cast<ReadRequest*>(aggr_req_)->acquire_locks();
    return;
  }
  dev_->lock_map_.acquire(brlock_);
}

void ReadReplRequest::make_reservations(sm::Event, void*) {
  release_reservations();
  // With no node there is no reservation whose success could move the state on, so the request
  // sends the event itself.
  if (read_nodes_.empty()) {
    send_self(sm::reservation_done, nullptr);
    return;
  }
  // Every read node gets a reservation even when one replica will be read: receive_failure may
  // turn to any other node, and send_read_sm insists on finding a reservation for it.
  for (net::node_id16 n : read_nodes_) make_reservation(net::node_id(n), 1, sched::user_io, sm::success);
}

void ReadReplRequest::check_cache() {
  struct piece {
    io::data_buf::ref buf;
    io::range r;
  };
  std::vector<piece> found;
  dev_->mounted_cache_.apply(range_, [&](io::range part, io::data_buf::ref buf) {
    // Only whole blocks of the piece can be served from it.
    const io::off s = io::alignup(part.start(), io::len(page)), e = io::align(part.end(), io::len(page));
    // A piece from 1000 to 9000 shrinks to 4096 to 8192, one block. One from 1000 to 5000 gives
    // 4096 for both ends, holds no whole block and is left to the replicas.
    if (s >= e) return;
    const io::range blocks(s, e);
    found.push_back(piece{std::move(buf), blocks});
  });
  // Asked outside the cache's lock: the answer comes as data_read.
  for (piece& p : found) {
    // Block numbers count from the start of the request: with range_ at 8192, a piece from 16384
    // to 24576 gives first 2 and n 2, so blocks 2 and 3.
    const uint32_t first = uint32_t((p.r.start() - range_.start()).to_ulong() / page);
    const uint32_t n = uint32_t(p.r.len().to_ulong() / page);
    for (uint32_t b = first; b < first + n; ++b) blocks_[b].set_cached();
    // Adding up piece sizes relies on pieces that share no block; send_requests compares this sum
    // with num_blocks_ to decide whether replicas are needed.
    num_cached_blocks_ += n;
    // Stored before the data is asked for: the size of this list is the number of data_read
    // answers that check_all_received waits for.
    cached_bufs_.push_back(p.buf);
    p.buf->get_data_async(*this, p.r);
  }
}

void ReadReplRequest::send_requests(sm::Event, void*) {
  rsp_msgs_.clear();
  // One empty slot per read node, so that an answer can be stored at its node's position in
  // whatever order answers arrive.
  for (size_t i = 0; i < read_nodes_.size(); ++i) rsp_msgs_.emplace_back();
  // Resets each best copy to 31, meaning none, and clears the flags of an earlier pass. It must
  // precede check_cache, which sets the cached bits.
  for (uint32_t b = 0; b < num_blocks_; ++b) blocks_[b] = block_status{};
  if (!flags_.test(req::flag::bypass_cache)) check_cache();
  if (num_cached_blocks_ == num_blocks_) {
    // Nothing is sent to replicas, so the last data_read normally completes the read. An empty
    // range passes the check at once, having nothing to wait for.
    check_all_received();
    return;
  }
  const uint64_t bytes = uint64_t(num_blocks_) * page;
  if (min_read_size_ == 1 && !read_nodes_.empty()) {
    const int pos = read_pos(ds_.cluster_stats().select_node_for_io(read_nodes_, bytes));
    TQ_ASSERT(pos >= 0);
    // Makes the loop below start at the chosen node instead of position 0; with want at 1 it sends
    // a single message.
    read_id_ = uint32_t(pos);
  } else {
    ds_.cluster_stats().reserve_nodes_for_io(read_nodes_, bytes);
  }
  const uint32_t want = std::min<uint32_t>(min_read_size_, uint32_t(read_nodes_.size()));
  while (messages_sent() - messages_received() < want && read_id_ < read_nodes_.size()) send_read_sm();
  // Covers the case where no message went out, such as a set without current nodes: no reply would
  // arrive to drive the request on.
  check_all_received();
}

void ReadReplRequest::send_read_sm() {
  TQ_ASSERT(read_id_ < read_nodes_.size());
  const net::node_id node(read_nodes_.at(int(read_id_)));
  // The whole range is requested even when some blocks are cached; find_best_response later skips
  // the replicas' copies of those.
  net::rdwr_req head(MsgId::read, rset_->version(), dev_->id(), range_.start(), io::len32(range_.len()),
                     uint32_t(flags_.to_ulong()), rset_->repl_set_id(), net::Timestamp{});
  rpc msg;
  msg.set_req(&head, sizeof(head));
  req::node_reservation* res = nullptr;
  for (req::node_reservation& r : send_reservations_)
    if (r.node_ == node) res = &r;
  TQ_ASSERT(res != nullptr);
  peers_contacted_.add(int(read_id_));
  // Lets the loop in send_requests walk on to the next position. receive_failure sets read_id_
  // afresh before it sends.
  ++read_id_;
  tracepoint(tq_request, rr_send_read_sm, id(), identity(), node);
  send_to_reserved(*res, msg);
}

void ReadReplRequest::receive_failure() {
  // When several replicas are read, a failed one is simply missing from successes_, and the quorum
  // test decides.
  if (min_read_size_ != 1 || all_contacted()) return;
  dm::node_list left;
  for (size_t i = 0; i < read_nodes_.size(); ++i)
    if (!peers_contacted_[int(i)]) left.push_back(net::node_id(read_nodes_.at(int(i))));
  // If position 0 of three has failed, the choice is between positions 1 and 2. The choice comes
  // back as a node id and is turned into a position again below.
  const net::node_id n = ds_.cluster_stats().select_node_for_io(left, uint64_t(num_blocks_) * page);
  const int pos = read_pos(n);
  TQ_ASSERT(pos >= 0);
  read_id_ = uint32_t(pos);
  send_read_sm();
}

// ---- answers ----------------------------------------------------------------------

void ReadReplRequest::cached_data_read(sm::Event, void* data) {
  std::unique_ptr<io::async_data_resp> r(static_cast<io::async_data_resp*>(data));
  if (!r->status().is_ok()) {
    // all_received decides whether the read waits for a resync or fails.
    LOG_WARN("dev %ld off %lu: cached data of a write in flight not read (%d)\n", long(dev_->id()),
             static_cast<unsigned long>(r->range().start().to_ulong()), r->status().value());
    if (cache_status_.is_ok()) cache_status_ = r->status();
    // Kept apart from cache_status_, which records just the first failure; is_success tests this
    // flag.
    cache_failure_ = true;
  } else {
    iovec_iter& it = r->iter();
    const uint32_t first = uint32_t((r->range().start() - range_.start()).to_ulong() / page);
    const uint32_t n = uint32_t(r->range().len().to_ulong() / page);
    for (uint32_t b = first; b < first + n; ++b) {
      // iov_ has one entry per block, so a cached block must lie in one stretch of memory.
      TQ_ASSERT(it.curr_len() >= page);
      iov_[b] = iovec{it.curr_buf(), page};
      it.advance(page);
    }
  }
  // Failed answers are stored too, or the count in check_all_received would never match. For good
  // ones this also keeps alive the memory that iov_ now points to.
  cached_responses_.push_back(std::move(r));
  check_all_received();
}

bool ReadReplRequest::answer_usable(const rpc& msg, net::node_id node, int slot) {
  const long dev = long(dev_->id());
  const unsigned long off = range_.start().to_ulong();
  // Both tests are needed: a node can have a slot in the set and still be absent from read_nodes_
  // because it is not current.
  if (slot < 0 || read_pos(node) < 0) {
    LOG_ERROR("dev %ld off %lu: read answer from node %u, which the set does not read, counts as failed\n", dev, off,
              node.val_);
    return false;
  }
  const uint32_t n = net::read_resp::num_blocks(msg.data());
  // Later steps index timestamps and data by this request's block numbers, so an answer with
  // another count cannot be used even in part.
  if (n != num_blocks_) {
    LOG_ERROR("dev %ld off %lu: read answer from node %u carries %u blocks for %u asked, counts as failed\n", dev, off,
              node.val_, n, num_blocks_);
    return false;
  }
  if (repl::coordinator::Device::read_checksum_.load(std::memory_order_relaxed)) {
    std::vector<BlockChecksum> sums(n);
    for (uint32_t i = 0; i < n; ++i) sums[i] = net::read_resp::checksum_at(msg.data(), i);
    tracepoint(tq_request, rrr_chksum, id(), identity(), node, n, sums.data());
    read_answer::segments data;
    if (!read_answer::data_segments(msg, 0, uint64_t(n) * page, data)) return false;
    // A negative result means every block matched. Otherwise it is a block index: with off 8192,
    // index 2 is logged as 16384.
    const int64_t bad = Checksum::instance()->first_bad_block(sums.data(), data.data(), int32_t(data.size()),
                                                              size_t(n) * page);
    if (bad >= 0) {
      LOG_ERROR("dev %ld off %lu: block at %lu from node %u fails its checksum, answer counts as failed\n", dev, off,
                off + uint64_t(bad) * page, node.val_);
      return false;
    }
  }
  return true;
}

void ReadReplRequest::process_response(sm::Event, void* data) {
  rpc::uptr msg(static_cast<rpc*>(data));
  // Counted before the reply is judged, because failed answers must also bring the received count
  // up to the sent count.
  count_message_received();
  net::node_id node;
  const tq::Status st = reply_status(*msg, &node);
  // Gives back the load booked when the node was chosen, for failed replies as well.
  if (read_pos(node) >= 0) ds_.cluster_stats().finished_node_io(node, uint64_t(num_blocks_) * page);
  const int slot = rset_->nodes().find(node);
  if (!st.is_ok() || !answer_usable(*msg, node, slot)) {
    if (st == tq::Status::stale) version_mismatch(*msg);
    // If this sends to another replica, the sent count rises again and the check below does not
    // yet conclude.
    receive_failure();
    check_all_received();
    return;
  }
  // Recorded by slot, as has_read_quorum expects, while the message on the next line is stored by
  // position.
  successes_.add(slot);
  rsp_msgs_[size_t(read_pos(node))] = std::move(msg);
  check_all_received();
}

void ReadReplRequest::check_all_received() {
  // Replies and cached data arrive in any order, and whichever comes last passes this test. With 2
  // of 2 replies but 1 of 2 cached pieces, the request keeps waiting.
  if (messages_sent() != messages_received() || cached_responses_.size() != cached_bufs_.size()) return;
  all_received();
}

bool ReadReplRequest::is_success() const {
  if (!rset_ || cache_failure_) return false;
  // Blocks served wholly from the cache need no replica, hence no quorum.
  if (num_cached_blocks_ == num_blocks_) return true;
  return rset_->has_read_quorum(successes_) && !write_failed_;
}

bool ReadReplRequest::cache_failure_waits() const {
  if (!rset_ || cache_status_ == tq::Status::host_down) return true;
  // Replicas that missed their quorum wait as for any read.
  if (num_cached_blocks_ != num_blocks_ && !rset_->has_read_quorum(successes_)) return true;
  // Asks for the set's present instance, since membership may have changed while the read ran, and
  // falls back to the one used for reading. A minimum read size of 1 marks a clean set.
  const rset_instance_ref now = rset_->parent()->get_instance();
  return (now ? *now : *rset_).min_read_size() != 1;
}

void ReadReplRequest::all_received() {
  if (!is_success()) {
    if (cache_failure_ && !version_mismatch_ && !cache_failure_waits()) {
      // The write's replicas answered but none holds its data, and the set
      // is clean: no resync would ever restart a wait, so the read fails.
      LOG_ERROR("dev %ld off %lu: cached data of a write in flight could not be read back (%d): the read fails\n",
                long(dev_->id()), static_cast<unsigned long>(range_.start().to_ulong()), cache_status_.value());
      status_ = cache_status_;
      send_self(sm::io_error, nullptr);
      return;
    }
    if (cache_failure_)
      LOG_WARN("dev %ld off %lu: the read waits for a resync of its set\n", long(dev_->id()),
               static_cast<unsigned long>(range_.start().to_ulong()));
    // A version mismatch takes precedence and leads to wait_version; anything else waits for a
    // resync.
    send_self(version_mismatch_ ? sm::version_mismatch : sm::quorum_failure, nullptr);
    return;
  }
  if (!find_best_response()) {
    // Earlier answers stay in rsp_msgs_ and the block flags stay set, so the next pass judges old
    // and new copies together. If the first replica has block 3 with error 1 and the second has it
    // intact, the second is returned and the block is still marked for repair.
    if (min_read_size_ == 1 && !all_contacted()) {
      receive_failure();
      return;
    }
    LOG_ERROR("unrecoverable error dev %ld off %ld len %ld\n", long(dev_->id()), long(range_.start().to_ulong()),
              long(range_.len().to_long()));
    status_ = tq::Status::io_error;
    send_self(sm::io_error, nullptr);
    return;
  }
  for (uint32_t b = 0; b < num_blocks_; ++b)
    if (!blocks_[b].cached() && (blocks_[b].mismatch() || blocks_[b].has_errors())) {
      // Here quorum_success means the data is in hand but some replica needs repair; it leads to
      // ensure_quorum, whereas success ends the read.
      send_self(sm::quorum_success, nullptr);
      return;
    }
  send_self(sm::success, nullptr);
}

// ---- best copies ------------------------------------------------------------------

void ReadReplRequest::find_best_block(uint32_t b) {
  // The first scan finds the newest timestamp, how many answers carry it, and the last of those
  // without an error. The second scan runs when no such copy is intact and looks among older ones.
  block_status& bs = blocks_[b];
  const uint32_t n = uint32_t(read_nodes_.size());
  bool have = false;
  net::Timestamp newest;
  uint32_t count = 0;
  int valid = -1;
  for (uint32_t i = 0; i < n; ++i) {
    const rpc* a = answer(i);
    if (a == nullptr) {
      // On a clean set the unread replicas are expected to be missing, so a gap says nothing about
      // disagreement there.
      if (min_read_size_ != 1) bs.set_mismatch();
      continue;
    }
    const net::Timestamp ts = net::read_resp::get_timestamp_at(a->data(), b);
    if (!have) {
      have = true;
      newest = ts;
      count = 1;
      valid = ts.error_ == 0 ? int(i) : -1;
    } else if (newer(ts, newest)) {
      newest = ts;
      count = 1;
      // A newer copy with an error discards the older valid one: old data must not win before the
      // quorum test below has been made.
      valid = ts.error_ == 0 ? int(i) : -1;
      bs.set_mismatch();
    } else if (newer(newest, ts)) {
      bs.set_mismatch();
    } else {
      ++count;
      if (ts.error_ == 0) valid = int(i);
    }
    bs.set_has_errors(ts.error_ & 1);
  }
  if (valid >= 0) {
    bs.set_best(uint8_t(valid));
    return;
  }
  const uint64_t off = range_.start().to_ulong() + uint64_t(b) * page;
  // Counts the newest copies plus the replicas without a usable answer. If they could form a read
  // quorum, older data must not be returned. With 3 nodes and quorum 2, one damaged newest copy
  // and 3 answers give 1 + 3 - 3 = 1, so an older copy may serve; with 2 answers the sum is 2 and
  // the block gets none.
  if (quorum_size_ != 1 && count + n - uint32_t(successes_.count()) >= quorum_size_) {
    LOG_WARN("dev %ld off %ld read quorum without valid data\n", long(dev_->id()), long(off));
    return;
  }
  // The newest copy without an error, the first of equals.
  int best = -1;
  net::Timestamp best_ts;
  for (uint32_t i = 0; i < n; ++i) {
    const rpc* a = answer(i);
    if (a == nullptr) continue;
    const net::Timestamp ts = net::read_resp::get_timestamp_at(a->data(), b);
    if (ts.error_ != 0) continue;
    if (best < 0) {
      best = int(i);
      best_ts = ts;
    } else if (newer(ts, best_ts) || newer(best_ts, ts)) {
      bs.set_mismatch();
      if (newer(ts, best_ts)) {
        best = int(i);
        best_ts = ts;
      }
    }
  }
  if (best >= 0) bs.set_best(uint8_t(best));
}

bool ReadReplRequest::find_best_response() {
  bool all = true;
  for (uint32_t b = 0; b < num_blocks_; ++b) {
    if (blocks_[b].cached()) continue;
    find_best_block(b);
    if (blocks_[b].best() == no_best_response) {
      all = false;
      // Goes on after a block without a copy, so that the flags of the remaining blocks are
      // recorded as well.
      continue;
    }
    point_at(b, blocks_[b].best());
  }
  return all;
}

void ReadReplRequest::point_at(uint32_t b, uint32_t n) {
  const rpc& a = *answer(n);
  const uint64_t len = std::min<uint64_t>(page, range_.len().to_ulong() - uint64_t(b) * page);
  read_answer::segments seg;
  const bool whole = read_answer::data_segments(a, uint64_t(b) * page, len, seg);
  TQ_ASSERT(whole);  // the body check made the answer this long
  // The usual cheap case: the iovec points into the message, which rsp_msgs_ keeps alive.
  if (seg.size() == 1) {
    iov_[b] = seg[0];
    return;
  }
  // A block split as 1000 and 3096 bytes over two buffers is joined here, because the caller gets
  // a single iovec per block.
  auto copy = std::make_unique<uint8_t[]>(page);
  size_t at = 0;
  for (const iovec& v : seg) {
    std::memcpy(copy.get() + at, v.iov_base, v.iov_len);
    at += v.iov_len;
  }
  // The address is read before the move below empties the pointer. The heap block itself stays put
  // when bounce_ grows.
  iov_[b] = iovec{copy.get(), len};
  bounce_.push_back(std::move(copy));
}

// ---- repair -----------------------------------------------------------------------

void ReadReplRequest::ensure_quorum(sm::Event, void*) {
  // A restarted read can come here again, so counts of earlier repairs must not carry over.
  writes_sent_ = writes_completed_ = 0;
  for (uint32_t b = 0; b < num_blocks_; ++b) {
    const block_status bs = blocks_[b];
    if (bs.cached() || !(bs.mismatch() || bs.has_errors())) continue;
    const io::off off = range_.start() + io::len(int64_t(uint64_t(b) * page));
    if (bs.has_errors())
      LOG_INFO("recover block dev %ld off %ld from %d\n", long(dev_->id()), long(off.to_ulong()),
               int(read_nodes_.at(bs.best()).val_));
    // The repair stores the chosen data under a fresh timestamp of the current set version, not
    // under the one it was read with.
    const net::Timestamp ts = ds_.new_timestamp(rset_->version());
    // Copies of this request's pointers: either may have been retired while
    // the read ran (a new membership published, the device going away), and
    // this request keeps both alive until its children end.
    gc::ptr<repl::coordinator::Device> d = dev_;
    // The child gets the address of this request's iovec, so the answers behind it must stay until
    // the child has ended.
    auto* w = new WriteQuorumRequest(ds_, d, rset_, off, &iov_[b], ts, *this);
    ++writes_sent_;
    w->run();
  }
  // Holds because all_received sends quorum_success on finding a block that meets the same
  // condition as the loop above.
  TQ_ASSERT(writes_sent_);
}

void ReadReplRequest::write_complete(sm::Event, void* data) {
  // The pointer travelled as a StateMachine pointer, so it is cast back to that type first; going
  // straight from void to the derived type could give a wrong address.
  auto* w = static_cast<WriteReplRequest*>(static_cast<StateMachine*>(data));
  if (write_failed_ || !w->curr_ok() || !w->status().is_ok()) write_failed_ = true;
  ++writes_completed_;
  w->release();
  // Waits for the last child even after a failure, since the others may still be using this
  // request's buffers. A failure then leads to wait_resync, not to an error.
  if (writes_completed_ == writes_sent_) send_self(write_failed_ ? sm::failure : sm::success, nullptr);
}

// ---- waits and restarts -------------------------------------------------------------

void ReadReplRequest::wait_resync(sm::Event, void*) {
  if (rset_) set_abort_timeout();
  downgrade_lock();
  // Credits are not held during a wait; make_reservations takes new ones after the restart.
  release_reservations();
  // A restart reads everything again: cached writes the read held can
  // leave the cache (and end) while it waits.
  release_read_state();
}

void ReadReplRequest::restart(sm::Event, void*) {
  reset_abort_sm_timeout();
  // Without a set there is nothing to refresh, and destroy takes the request from restart to its
  // end.
  sm::Event e = sm::destroy;
  if (rset_) {
    auto [inst, ev] = dev_->refresh_instance_ptr(*rset_);
    e = ev;
    // Without a new instance the request keeps its old set and node positions.
    if (inst) set_rset(inst.get());
  }
  // Clears what the next pass adds to or tests: check_cache adds to num_cached_blocks_, read_id_
  // must start at 0 for the send loop, and a leftover write_failed_ would defeat is_success. If
  // the read ends from here instead, the empty successes_ makes at_finish report an error.
  successes_.reset();
  read_id_ = 0;
  write_failed_ = false;
  num_cached_blocks_ = 0;
  peers_contacted_.reset();
  cache_failure_ = false;
  cache_status_ = tq::Status::ok;
  release_read_state();
  ReplRequest::restart();
  send_self(e, nullptr);
}

// ---- the end ------------------------------------------------------------------------

void ReadReplRequest::make_active() {
  // Remembered so that at_finish removes just those requests that were added.
  active_ = true;
  dev_->add_active_request(*this);
}

void ReadReplRequest::at_finish() {
  // Catches reads that end without a result or a recorded error, such as one destroyed before it
  // had a set. A status recorded earlier is kept.
  if (status_.is_ok() && !is_success()) status_ = tq::Status::io_error;
  release_lock();
  if (active_) {
    active_ = false;
    dev_->remove_active_request(*this);
  }
}

void ReadReplRequest::finish(sm::Event, void*) {
  at_finish();
  release_reservations();
  // Comes last, after the lock, the device's entry and the reservations have been given back. The
  // answers are still held, so iov_ stays readable until the request itself goes.
  complete();
}

// Only counts the read as slow; the table keeps the state, so the read goes on.
void ReadReplRequest::sm_warn_timeout(sm::Event, void*) { dev_->stats().slow(stats::io_type::read); }
