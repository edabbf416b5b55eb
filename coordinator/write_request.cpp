/*
 * Carries a kernel write or discard from its record to one reply, cut at stripe boundaries into
 * pieces of which the request itself is the first. run makes the pieces, maps them to replica sets
 * and starts the state machine, whose table lays its own rows over the replication rows. The
 * machine then reserves units for the whole write and starts the other pieces; the last piece to
 * gather its barriers sets the shared timestamp and asks for all range locks, and the last to
 * finish sends the reply. A write refused at mapping ends its pieces through destroy_children and
 * is answered from write_finish instead. The kernel entry point also sends reads and flushes their
 * own way.
 */
#include "coordinator/write_request.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "coordinator/data_store.h"
#include "coordinator/device_flush.h"
#include "coordinator/read_request.h"
#include "coordinator/rset.h"
#include "coordinator/shm_pool.h"
#include "coordinator/sm_registry.h"
#include "coordinator/tqd.h"
#include "messaging/zmq/pools.h"
#include "runtime/dprintf.h"
#include "trace/tq_request_tp.h"

namespace write_sm {

// Names are matched to states by position, so a state added after last_repl needs its name at the
// same place in the array. The assert stops the build when the enum's span no longer is four.
static_assert(uint32_t(last_write) - uint32_t(last_repl) == 4);
const char* const write_state_names[4] = {"reserve_write_req", "destroy_children",
                                                               "restart_in_prepare", "wait_resync_in_prepare"};

// Also the base of the replay's table, which passes its own finish action and then lays further
// rows on top. The order of the steps counts: the replication rows come first, start is then
// emptied, and the rows after that replace or add cells.
void build_write_rows(sm::TransitionTable& write_table, sm::ActionFunc finish) {
  using namespace sm;
  using W = WriteRequest;
  build_repl_rows(write_table, finish);
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  // A barrier may be granted while the write is still reserving, waiting for a resync or
  // restarting. The grant is kept and the state stays, so that wait_barriers finds it later.
  const ActionFunc store_stay = action(&W::store_barrier_stay);
  // start accepts only its own rows.
  build_cells(write_table, {{start, any_event, invalid_state, nullptr}});
  // need_resync parks the write until the resync ends; restart_in_prepare then maps the pieces
  // again and takes the result as its next event. A node_down is ignored while parked, since that
  // new mapping follows, but deferred in restart_in_prepare, where the mapping's result is already
  // on its way.
  build_cells(write_table, {
      {start, create, reserve_write_req, action(&W::reserve_write_req)},
      {start, write_send_only, reserve_write_req, action(&W::reserve_write_req)},
      {start, destroy, destroy_children, action(&W::destroy_children)},
      {start, resync_failure, destroy_children, action(&W::destroy_children)},
      {start, storage_full, destroy_children, action(&W::destroy_children)},
      {start, need_resync, wait_resync_in_prepare, null},
      {start, send, write_sm::send_requests, action(&WriteReplRequest::send_requests)},
      // reserve_write_req
      {reserve_write_req, success, write_sm::wait_barriers, action(&W::run_children)},
      {reserve_write_req, quiesce_barrier_acquired, reserve_write_req, store_stay, true},
      {reserve_write_req, modify_barrier_acquired, reserve_write_req, store_stay, true},
      // wait_barriers: a late grant of this piece's barriers
      {write_sm::wait_barriers, quiesce_barrier_acquired, write_sm::wait_barriers, action(&W::store_barrier_then_run)},
      {write_sm::wait_barriers, modify_barrier_acquired, write_sm::wait_barriers, action(&W::store_barrier_then_run)},
      // wait_resync_in_prepare
      {wait_resync_in_prepare, resync_success, restart_in_prepare, action(&W::restart_in_prepare_action)},
      {wait_resync_in_prepare, resync_retry, restart_in_prepare, action(&W::restart_in_prepare_action)},
      {wait_resync_in_prepare, resync_failure, destroy_children, action(&W::destroy_children)},
      {wait_resync_in_prepare, storage_full, destroy_children, action(&W::destroy_children)},
      {wait_resync_in_prepare, quiesce_barrier_acquired, wait_resync_in_prepare, store_stay, true},
      {wait_resync_in_prepare, modify_barrier_acquired, wait_resync_in_prepare, store_stay, true},
      {wait_resync_in_prepare, node_down, wait_resync_in_prepare, null, true},
      // restart_in_prepare
      {restart_in_prepare, create, reserve_write_req, action(&W::acquire_send_barriers_then_reserve)},
      {restart_in_prepare, destroy, destroy_children, action(&W::destroy_children)},
      {restart_in_prepare, resync_failure, destroy_children, action(&W::destroy_children)},
      {restart_in_prepare, storage_full, destroy_children, action(&W::destroy_children)},
      {restart_in_prepare, need_resync, wait_resync_in_prepare, null},
      {restart_in_prepare, write_send_only, write_sm::wait_barriers, action(&W::run_children)},
      {restart_in_prepare, quiesce_barrier_acquired, restart_in_prepare, store_stay, true},
      {restart_in_prepare, modify_barrier_acquired, restart_in_prepare, store_stay, true},
      {restart_in_prepare, node_down, restart_in_prepare, defer, true},
      {restart_in_prepare, resync_retry, restart_in_prepare, defer, true},
      {restart_in_prepare, resync_success, restart_in_prepare, defer, true},
      // destroy_children
      {destroy_children, all_children_done, end, finish},
      {destroy_children, child_done, destroy_children, action(&W::child_finished), true},
      // the pieces' children and cache removal end through the write's own end
      {write_sm::reap_children, success, end, finish},
      {write_sm::remove_from_cache, removed_from_cache, end, finish},
  });
}

}  // namespace write_sm

namespace {

using namespace write_sm;
using ilen = std::numeric_limits<int32_t>;
constexpr uint32_t num_states = last_write;

// State numbers run from 0 (invalid) to num_states inclusive, hence the one extra row here and the
// extra entry in the arrays below.
sm::Transition cells[(num_states + 1) * sm::num_events];
const char* names[num_states + 1];
uint16_t watch[num_states + 1] = {};
sm::TransitionTable write_table{sm::num_events, num_states, cells, names, watch, 5, 0, sm::type_id::WriteRequest};

bool build() {
  // Static because names keeps bare pointers into these strings for as long as the table is used.
  // The strings must be pushed in state order: the three common states, then the replication
  // states, then the write's own.
  static std::vector<std::string> full;
  for (const char* n : {"invalid", "start", "end"}) full.push_back(std::string("WriteRequest::") + n);
  for (const char* n : repl_state_names) full.push_back(std::string("WriteRequest::") + n);
  for (const char* n : write_state_names) full.push_back(std::string("WriteRequest::") + n);
  // Pointers are taken only after the last push_back: a growing vector moves its strings, which
  // would leave earlier pointers dangling.
  for (uint32_t i = 0; i <= num_states; ++i) names[i] = full[i].c_str();
  build_write_rows(write_table, sm::action(&WriteRequest::write_finish));
  return sm::register_table("WriteRequest", write_table);
}
// The table is filled during static initialization. A static initializer in another source file
// that calls table() could run earlier and see it empty.
const bool registered = build();

}  // namespace

sm::TransitionTable& WriteRequest::table() {
  (void)registered;
  (void)repl::coordinator::table_names;
  return write_table;
}

// ---- striping ------------------------------------------------------------------

io::off WriteRequest::piece_end(const repl::coordinator::DeviceState& s, io::off start, io::off end) {
  const auto& agg = s.block_state().aggregation_state;
  // Without basic aggregation, or with no positive stripe size, the range is not cut. This also
  // keeps the division below from dividing by zero.
  if (agg.type_ != AggregationType::basic || agg.stripe_size_.to_long() <= 0) return end;
  const uint64_t stripe = agg.stripe_size_.to_ulong();
  // Rounds down to the stripe's start. With a stripe of 65536 and a start of 70000, first is 65536
  // and the piece ends at 131072, or at the range's end if that comes sooner.
  const uint64_t first = start.to_ulong() / stripe * stripe;
  // The stripe holding `start` may end past 2^64: then the range ends first.
  if (first > std::numeric_limits<uint64_t>::max() - stripe) return end;
  return std::min(end, io::off(first + stripe));
}

// A dry run of the cutting that make_children does, to be called before a request is built. It
// fails when a fourth piece would be needed, or when a piece's length or its offset in the write
// exceeds a signed 32-bit value. With 1 MiB stripes, 2.5 MiB starting at 0.75 MiB would need four
// pieces and is refused. The caller must have checked that start + len does not wrap.
bool WriteRequest::pieces_fit(const repl::coordinator::DeviceState& s, io::off start, io::len len) {
  const io::off end = start + len;
  int n = 0;
  // The second half of the condition lets an empty range through once: its piece ends where it
  // starts, the loop breaks, and the range fits.
  for (io::off at = start; at < end || (n == 0 && at == end); ++n) {
    if (n == 3) return false;
    const io::off e = piece_end(s, at, end);
    if ((e - at).to_long() > ilen::max() || (at - start).to_long() > ilen::max()) return false;
    if (e == at) break;
    at = e;
  }
  return true;
}

namespace {

// The base constructor needs its range before this object exists, so the first cut is made outside
// it. The reference keeps the device state alive while the cut is computed.
io::range first_piece(repl::coordinator::Device& dev, io::range whole) {
  const repl::coordinator::DeviceState::ref s = dev.state();
  return io::range(whole.start(), WriteRequest::piece_end(*s, whole.start(), whole.end()));
}

req::flags kernel_flags(const tqd::rdwr_in& rec) {
  req::flags f(rec.rdwr.flags & 0x7u);  // the kernel's flush, fua and meta bits
  // Any opcode but a write becomes a discard here, which relies on process_request letting nothing
  // else come this far.
  if (rec.in.opcode != tqd::TQD_WRITE) f.set(req::flag::discard);
  return f;
}

}  // namespace

// ---- construction -------------------------------------------------------------

WriteRequest::WriteRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                           const tqd::rdwr_in& rec)
    : WriteRequest(ds, device, io::range(io::off(rec.rdwr.offset), io::len(int64_t(rec.rdwr.size))), kernel_flags(rec),
                   rec.in.unique, nullptr) {}

// The base receives just the first piece, at offset 0 in the write and with this request as its
// own aggregate, while whole_ keeps the full range for cutting the rest and for the statistics.
// The start time taken here is closed by aggr_reply.
WriteRequest::WriteRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                           io::range range, req::flags flags, req::kernel_id kernel_id, StateMachine* parent,
                           const sm::TransitionTable& tt)
    : WriteReplRequest(ds, device, first_piece(*device, range), io::len(0), flags, kernel_id, this, parent, tt),
      whole_(range),
      aggr_parent_(parent) {
  tracepoint(tq_request, wr_id_req, this);
  start_time_ = dev_->stats().start(stats::io_type::write, std::chrono::steady_clock::now());
}

WriteRequest::~WriteRequest() {
  // Entry 0 is this request itself: not a reference.
  if (!reqs_.empty()) (void)reqs_[0].release();
}

// ---- running -------------------------------------------------------------------

void WriteRequest::run() { run(nullptr); }

void WriteRequest::run(StateMachine* parent) {
  make_children(parent);
  pieces_made();
  // Each piece is entered in the device's active requests before the mapping below runs.
  for (size_t i = 0; i < reqs_.size(); ++i) {
    piece(i).active_ = true;
    dev_->add_active_request(piece(i));
  }
  const sm::Event e = map_range();
  for (size_t i = 1; i < reqs_.size(); ++i) {
    tracepoint(tq_request, wr_repl_id_req, &piece(i));
  }
  // The mapping's result is the machine's first event and so picks the row in start. It comes
  // last: nothing here touches the request once the machine is running.
  run_start_event(e, nullptr);
}

void WriteRequest::make_children(StateMachine* parent) {
  // Slot 0 is the request itself, without a reference of its own; the destructor takes it out
  // again before the list is torn down.
  reqs_.emplace_back(this);
  const io::off end = whole_.end();
  // Goes on where the constructor's first piece ended. With 1 MiB stripes, a write from 1020 KiB
  // to 1032 KiB keeps 1020-1024 KiB for itself and gets one child for 1024-1032 KiB, at offset 4
  // KiB in the write.
  for (io::off at = range_.end(); at < end;) {
    const io::off e = piece_end(*dev_->state(), at, end);
    gc::ptr<repl::coordinator::Device> d(dev_);
    WriteReplRequest* w = make_child_request(ds_, d, io::range(at, e), at - whole_.start(), flags_, kernel_id_, this,
                                             parent, WriteReplRequest::table());
    // The write holds each other piece until it is destroyed.
    w->add_ref();
    reqs_.emplace_back(w);
    at = e;
  }
  for (auto& st : piece_status_) st.store(0, std::memory_order_relaxed);
  // One count per piece, this request included, set before any child is started; write_done takes
  // them off again.
  writes_unfinished_.store(uint32_t(reqs_.size()), std::memory_order_relaxed);
}

sm::Event WriteRequest::map_range() {
  const sm::Event e = dev_->map_range(reqs_);
  // A refused write asks for no barriers. Otherwise those of all pieces are requested under one
  // hold of the active requests' lock.
  if (e == sm::destroy) return e;
  dev_->with_active_requests_lock([&] {
    for (size_t i = 0; i < reqs_.size(); ++i) piece(i).acquire_barriers_if(*dev_, e);
  });
  return e;
}

void WriteRequest::reserve_write_req(sm::Event, void*) {
  // One unit per piece, taken in one step; the write waits in the pool's
  // queue (in admission order) when max_pending_writes are in flight.
  const uint64_t units = reqs_.size();
  // A write that restarts after a resync can come here with its units already in hand; asking
  // again would charge it twice. Below, only the missing units are requested.
  if (req_res_.reserved() >= units) {
    send_self(sm::success, &req_res_);
    return;
  }
  ds_.write_req_pool().acquire(units - req_res_.reserved(), req_res_, *this, sm::success, sched::user_io);
}

void WriteRequest::run_children(sm::Event e, void* data) {
  // Several rows lead here, among them a late barrier grant and a restart, so the children's start
  // is guarded to happen once. The wait for this piece's own barriers at the end runs each time.
  if (!children_started_) {
    children_started_ = true;
    // With several pieces, another one may be the last to finish, after this piece's own work is
    // over. The extra reference keeps the aggregate alive until write_done has replied; a single
    // piece needs none.
    if (reqs_.size() > 1) {
      add_ref();
      self_ref_ = true;
    }
    for (size_t i = 1; i < reqs_.size(); ++i) {
      // Gives each child one unit and keeps the last for this piece: with three reserved, two
      // children take one each and one stays here.
      if (req_res_.reserved() > 1) piece(i).req_res_ = rm::reservation(req_res_, 1);
      reqs_[i]->send_start_event(sm::create, nullptr);
    }
  }
  LinkedRequest::wait_barriers(e, data);
}

void WriteRequest::store_barrier_stay(sm::Event e, void* data) {
  auto* b = static_cast<exclusive_barrier_per_thread*>(data);
  // Any event other than the quiesce grant is taken as the modify grant, so rows may use this
  // action for those two events only.
  if (e == sm::quiesce_barrier_acquired)
    barrier_acquired(quiesce_barrier_, b);
  else
    barrier_acquired(modify_barrier_, b);
}

void WriteRequest::store_barrier_then_run(sm::Event e, void* data) {
  // The grant must be stored first, because run_children goes on to check which barriers are still
  // outstanding.
  store_barrier_stay(e, data);
  run_children(e, data);
}

// The result of the new mapping is sent as an event, so restart_in_prepare's rows decide between
// reserving, sending, another resync wait and giving up. It calls the device directly, so no
// barriers are requested here; the reserving row does that for pieces that lack send barriers.
void WriteRequest::restart_in_prepare_action(sm::Event, void*) { send_self(dev_->map_range(reqs_), nullptr); }

void WriteRequest::acquire_send_barriers_then_reserve(sm::Event e, void* data) {
  for (size_t i = 0; i < reqs_.size(); ++i) {
    WriteReplRequest& p = piece(i);
    // Pieces that already hold send barriers keep them. The others ask for the write nodes of
    // their set that are not yet stable, which requires that the mapping gave each piece a set.
    if (p.rset_send_barriers_.acquired_mask.none())
      acquire_rset_send_barriers(*p.rset(), p.rset_send_barriers_, difference(p.rset()->write_nodes(), p.stable()));
  }
  reserve_write_req(e, data);
}

// ---- locks and timestamp -------------------------------------------------------------

void WriteRequest::init_timestamp() {
  // A timestamp set beforehand stays, as in a replay, which must carry the logged one.
  if (timestamp_inited_) return;
  // One timestamp serves all pieces, so it takes the highest version among their sets: versions 3
  // and 5 give 5. A piece without a set adds nothing.
  cdb::version v = 0;
  for (size_t i = 0; i < reqs_.size(); ++i)
    if (piece(i).rset()) v = std::max(v, piece(i).rset()->version());
  aggr_timestamp_ = ds_.new_timestamp(v);
  timestamp_inited_ = true;
}

void WriteRequest::acquire_locks() {
  // Each piece counts itself in and only the last goes on. With three pieces the counter returns
  // 0, 1 and 2, and the caller that saw 2 sets the timestamp and asks for the locks on behalf of
  // all.
  if (child_barriers_acquired_.fetch_add(1, std::memory_order_acq_rel) + 1 != reqs_.size()) return;
  init_timestamp();
  for (size_t i = 0; i < reqs_.size(); ++i) {
    WriteReplRequest& p = piece(i);
    p.set_timestamp(aggr_timestamp_);
    if (p.is_stable() && dev_->process_sync_write()) p.flags_.set(req::flag::delay_flush);
  }
  // The pieces' locks are requested as one list, after each piece has its timestamp.
  dev_->lock_map_.acquire_list(reqs_.begin(), reqs_.end(),
                               [](const auto& p) -> tq::brlock& { return p->range_lock(); });
}

// ---- acknowledgement ------------------------------------------------------------------

void WriteRequest::write_done(WriteReplRequest& from) {
  // The status is stored before the count drops. The acquire-release decrement publishes it, so
  // the piece that brings the count to zero sees the statuses of all others even though the stores
  // are relaxed.
  for (size_t i = 0; i < reqs_.size(); ++i)
    if (reqs_[i].get() == &from) piece_status_[i].store(int32_t(from.status().value()), std::memory_order_relaxed);
  if (writes_unfinished_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  aggr_reply();
  if (self_ref_) {
    // Cleared before the release, since the members may be gone afterwards.
    self_ref_ = false;
    release();  // may end this request: the last step
  }
}

int WriteRequest::curr_successes_all() const {
  int n = 0;
  for (size_t i = 0; i < reqs_.size(); ++i) n += piece(i).curr_successes();
  return n;
}

tq::Status WriteRequest::determine_status() const {
  // An error already set on the whole write wins over the pieces' results. After that the first
  // failed piece in range order decides: 0, -5, -28 gives -5.
  if (!aggr_status_.is_ok()) return aggr_status_;
  if (children_started_) {
    for (size_t i = 0; i < reqs_.size(); ++i)
      if (const int32_t s = piece_status_[i].load(std::memory_order_relaxed); s != 0) return tq::Status(s);
    return tq::Status::ok;
  }
  // Refused at mapping: -28 when every set is full or down and one is full.
  bool any_full = false;
  // A piece with no set, or with one that is up, gives an I/O error at once, whatever the earlier
  // pieces said. Full and down together give no_space; full and up give an I/O error.
  for (size_t i = 0; i < reqs_.size(); ++i) {
    const ReplicationSetInstance* r = piece(i).rset();
    if (!r) return tq::Status::io_error;
    switch (r->repl_io_state()) {
      case ReplicationSetInstance::ReplIOState::full:
        any_full = true;
        break;
      case ReplicationSetInstance::ReplIOState::down:
      case ReplicationSetInstance::ReplIOState::down_error:
        break;
      case ReplicationSetInstance::ReplIOState::up:
        return tq::Status::io_error;
    }
  }
  return any_full ? tq::Status::no_space : tq::Status::io_error;
}

void WriteRequest::aggr_reply() {
  // Both write_done and write_finish can get here; the exchange lets the first one reply and turns
  // the other away.
  if (did_aggr_reply_.exchange(true)) return;
  aggr_status_ = determine_status();
  reply_to_caller();
  dev_->stats().complete(stats::io_type::write, whole_.len(), start_time_, std::chrono::steady_clock::now());
}

void WriteRequest::reply_to_caller() {
  if (aggr_parent_ == nullptr) {
    tracepoint(tq_request, wr_reply, this, aggr_status_);
    // Requests that did not come from the kernel, such as replays, end here without an answer.
    if (kernel_id_ == req::no_kernel_id) return;
    // The channel is the one of the calling thread. On a thread without one the reply cannot be
    // delivered, and only the log tells of it.
    if (tqd::Tqd* channel = tqd::Tqd::current())
      channel->status_reply(kernel_id_, aggr_status_);
    else
      LOG_ERROR("%s: kernel request %lu has no channel to be answered on\n", "WriteRequest::reply_to_caller",
                (unsigned long)kernel_id_);
    return;
  }
  StateMachine* p = aggr_parent_;
  // The parent pointer is taken out and done_ set before the event goes out, so the parent finds
  // this request in its final state.
  aggr_parent_ = nullptr;
  done_ = true;
  p->send_event(sm::child_done, static_cast<StateMachine*>(this));
}

// ---- refused writes -----------------------------------------------------------------

void WriteRequest::destroy_children(sm::Event, void*) {
  children_finished_ = 1;  // this request itself
  for (size_t i = 1; i < reqs_.size(); ++i) {
    // As a child it keeps its own reference until its report (child_finished).
    static_cast<::Request&>(*reqs_[i]).set_waiter(this);
    reqs_[i]->send_start_event(sm::destroy, nullptr);
  }
  // A write of one piece has nobody to wait for and ends at once. With three pieces the count
  // starts at 1 and two child_done events bring it to 3.
  if (children_finished_ == reqs_.size()) send_self(sm::all_children_done, nullptr);
}

void WriteRequest::child_finished(sm::Event, void* data) {
  // Drops the reference the child kept for its report; the one in reqs_ still holds it until this
  // request is destroyed.
  static_cast<StateMachine*>(data)->release();
  if (++children_finished_ == reqs_.size()) send_self(sm::all_children_done, nullptr);
}

void WriteRequest::write_finish(sm::Event e, void* data) {
  // When the children never started, write_done did not run for them, so a refused write gets its
  // answer here. This must precede the base's finish, which ends the request.
  if (!children_started_) aggr_reply();
  tracepoint(tq_request, wr_id_req_done, this, status_);
  WriteReplRequest::finish(e, data);
}

// ---- the kernel's records -----------------------------------------------------------

namespace repl::coordinator {

namespace {

struct shm_view final : page_pool_view {
  uint64_t max_allocations() const override { return shm::buf_pool::instance_.max_allocs(); }
  uint64_t free_entries() const override { return shm::buf_pool::instance_.free_list_size(); }
};

// A kernel read: refused (-22) when its range cannot be cut into the read
// path's pieces, else a ReadRequest answers it.
void process_read(tqd::Tqd& channel, Device* dev, const tqd::rdwr_in& rec) {
  if (dev == nullptr || dev->ds() == nullptr) {
    channel.status_reply(rec.in.unique, tq::Status::io_error);
    return;
  }
  const uint64_t off = rec.rdwr.offset, size = rec.rdwr.size;
  // Written as a subtraction so that the test itself cannot wrap: an offset of 2^64 - 4096 with
  // size 8192 would add up to 4096 and look valid. It has to come before fits.
  if (off > std::numeric_limits<uint64_t>::max() - size ||
      !ReadRequest::fits(*dev->state(), io::off(off), io::len(int64_t(size)))) {
    LOG_ERROR("%s: kernel read %lu at %lu size %lu refused\n", "process_request", (unsigned long)rec.in.unique,
              (unsigned long)off, (unsigned long)size);
    channel.status_reply(rec.in.unique, tq::Status::invalid_value);
    return;
  }
  gc::ptr<Device> d(dev);
  auto* r = new ReadRequest(*dev->ds(), d, rec);
  r->run();
}

}  // namespace

page_pool_view& shm_page_pool_view() {
  static shm_view v;
  return v;
}

void process_request(tqd::Tqd& channel, Device* dev, const tqd::rdwr_in& rec) {
  const uint32_t op = rec.in.opcode;
  const bool write = op == tqd::TQD_WRITE && rec.rdwr.size != 0;
  // An empty write is a flush, provided a device is given and a flush runner is installed.
  // Otherwise it falls through to the not_supported reply below, because write is false for size
  // 0.
  if (op == tqd::TQD_WRITE && rec.rdwr.size == 0 && dev != nullptr &&
      Device::flush_runner_.load(std::memory_order_acquire) != nullptr) {
    dev->process_flush(rec.rdwr.flags, rec.in.unique);
    return;
  }
  if (op == tqd::TQD_READ) {
    process_read(channel, dev, rec);
    return;
  }
  if (!write && op != tqd::TQD_DISCARD) {
    channel.status_reply(rec.in.unique, tq::Status::not_supported);
    return;
  }
  if (dev == nullptr || dev->ds() == nullptr) {
    channel.status_reply(rec.in.unique, tq::Status::io_error);
    return;
  }
  const uint64_t off = rec.rdwr.offset, size = rec.rdwr.size;
  const DeviceState::ref state = dev->state();
  // The wrap test comes first because pieces_fit adds offset and size. An empty discard passes
  // both and runs as a single piece.
  if (off > std::numeric_limits<uint64_t>::max() - size ||
      !WriteRequest::pieces_fit(*state, io::off(off), io::len(int64_t(size)))) {
    LOG_ERROR("%s: kernel %s %lu at %lu size %lu refused\n", "process_request", write ? "write" : "discard",
              (unsigned long)rec.in.unique, (unsigned long)off, (unsigned long)size);
    channel.status_reply(rec.in.unique, tq::Status::invalid_value);
    return;
  }
  gc::ptr<Device> d(dev);
  // An object of this thread's request pool (WriteReplRequest's operator new).
  static_assert(sizeof(WriteRequest) <= tq::req_pool::object_size, "a kernel write fits the request pool");
  auto* w = new WriteRequest(*dev->ds(), d, rec);
  w->run();
}

}  // namespace repl::coordinator
