/*
 * Runs one read of a device range as a state machine that is both the aggregate and its own first
 * piece. The constructor fixes the first piece; run() cuts the rest, maps all pieces through the
 * device and feeds the resulting event into the start row of the table built here. From there the
 * actions reserve memory, start the other pieces and take the locks when the last piece asks.
 * Piece endings are counted in children_finished_, and the final count leads to read_finish, which
 * settles the status and replies. The data travels by pointer: pieces get slots in one shared
 * iovec array, which the replies walk.
 */
#include "coordinator/read_request.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "coordinator/data_store.h"
#include "coordinator/sm_registry.h"
#include "coordinator/tqd.h"
#include "coordinator/recover_data_request.h"
#include "coordinator/write_request.h"
#include "messaging/zmq/pools.h"
#include "runtime/dprintf.h"
#include "trace/tq_request_tp.h"

namespace {

using namespace read_sm;
constexpr uint64_t page = ReadReplRequest::page;

// Every kind of read fits one object of the request pool (ReadReplRequest's
// operator new).
template <class... T>
constexpr bool fit_request_pool = ((sizeof(T) <= tq::req_pool::object_size &&
                                    alignof(T) <= alignof(std::max_align_t)) && ...);
static_assert(fit_request_pool<ReadReplRequest, ReadRequest, BufferReadRequest, RecoverDataReplRequest>);

// Numbering continues after the replicated read's states, so the rows build_repl_rows fills keep
// their numbers in this larger table. The name list in build() must follow the same order.
enum : uint32_t {
  destroy_children = last_repl + 1,
  reserve_memory,
  restart_in_prepare,
  run_children,
  wait_children,
  wait_resync_in_prepare,
  // This is the highest state number, not a count, hence the + 1 in the array sizes and the <= in
  // the loops.
  num_states = wait_resync_in_prepare,
};

sm::Transition cells[(num_states + 1) * sm::num_events];
const char* names[num_states + 1];
uint16_t watch[num_states + 1] = {};
sm::TransitionTable read_table{sm::num_events, num_states, cells, names, watch, 5, 0, sm::type_id::ReadRequest};

bool build() {
  using namespace sm;
  using A = ReadRequest;
  using R = ReadReplRequest;
  // names keeps raw c_str() pointers into these strings, so the vector is static and is filled
  // completely before a pointer is taken; a later push_back could move the strings.
  static std::vector<std::string> full;
  for (const char* n : {"invalid", "start", "end"}) full.push_back(std::string("ReadRequest::") + n);
  for (const char* n : repl_state_names) full.push_back(std::string("ReadRequest::") + n);
  for (const char* n : {"destroy_children", "reserve_memory", "restart_in_prepare", "run_children", "wait_children",
                        "wait_resync_in_prepare"})
    full.push_back(std::string("ReadRequest::") + n);
  for (uint32_t i = 0; i <= num_states; ++i) names[i] = full[i].c_str();

  const ActionFunc finish = action(&A::read_finish);
  const ActionFunc wait = action(&A::wait_children);
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  // Order matters from here on: the shared rows go in first and the aggregate's rows replace some
  // of them. For example, ensure_quorum with child_done is set by the loop below and again in the
  // last table, where child_finished_ensure_quorum has to win.
  read_sm::build_repl_rows(read_table, finish);
  // Every state but start hears of its pieces' ends; the count is only
  // complete in the two states that wait for it.
  for (uint32_t s = end; s <= num_states; ++s)
    build_cells(read_table, {{s, child_done, s, action(&A::child_finished), true},
                             {s, all_children_done, s, defer, true}});
  // Clears the whole start row, so that of the events in start just the five listed next lead
  // anywhere.
  build_cells(read_table, {{start, any_event, invalid_state, nullptr}});
  build_cells(read_table, {
      // start: the device's answer to the mapping
      {start, create, reserve_memory, action(&A::reserve_memory)},
      {start, storage_full, reserve_memory, action(&A::reserve_memory)},
      {start, destroy, destroy_children, action(&A::destroy_children)},
      {start, resync_failure, destroy_children, action(&A::destroy_children)},
      {start, need_resync, wait_resync_in_prepare, null},
      // the aggregate's own states
      {destroy_children, all_children_done, end, finish},
      {wait_children, all_children_done, end, finish},
      {reserve_memory, success, run_children, action(&A::run_children)},
      {run_children, conflict_failure, wait_conflict_failure, action(&R::wait_resync)},
      {run_children, lock_acquired, make_reservations, action(&R::make_reservations)},
      {restart_in_prepare, create, reserve_memory, action(&A::reserve_memory)},
      {restart_in_prepare, storage_full, reserve_memory, action(&A::reserve_memory)},
      {restart_in_prepare, destroy, destroy_children, action(&A::destroy_children)},
      {restart_in_prepare, resync_failure, destroy_children, action(&A::destroy_children)},
      {restart_in_prepare, need_resync, wait_resync_in_prepare, null},
      {restart_in_prepare, success, restart_in_prepare, null, true},
      {wait_resync_in_prepare, resync_failure, destroy_children, action(&A::destroy_children)},
      {wait_resync_in_prepare, resync_retry, restart_in_prepare, action(&A::restart_in_prepare)},
      {wait_resync_in_prepare, resync_success, restart_in_prepare, action(&A::restart_in_prepare)},
      {wait_resync_in_prepare, storage_full, restart_in_prepare, action(&A::restart_in_prepare)},
      // where the aggregate's own piece ends, it waits for the others
      {ensure_quorum, child_done, ensure_quorum, action(&A::child_finished_ensure_quorum), true},
      {ensure_quorum, success, wait_children, wait},
      {read_sm::send_requests, io_error, wait_children, wait},
      {read_sm::send_requests, success, wait_children, wait},
      {read_sm::restart, destroy, wait_children, wait},
      {read_sm::restart, resync_failure, wait_children, wait},
      {wait_resync, failure, wait_children, wait},
  });
  return register_table("ReadRequest", read_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& ReadRequest::table() {
  (void)registered;
  (void)repl::coordinator::table_names;
  return read_table;
}

// ---- cutting ------------------------------------------------------------------------

bool ReadRequest::fits(const repl::coordinator::DeviceState& s, io::off start, io::len len) {
  const io::off end = start + len;
  int n = 0;
  for (io::off at = start; at < end; ++n) {
    // Bytes are still left after three pieces. With 512 KiB stripes, a read starting 4 KiB before
    // a boundary and 1 MiB + 8 KiB long cuts into 4 KiB, 512 KiB, 512 KiB and a remaining 4 KiB,
    // so it is refused.
    if (n == 3) return false;
    const io::off e = WriteRequest::piece_end(s, at, end);
    if (io::num_blocks(io::range(at, e), io::len(page)) > int64_t(max_blocks)) return false;
    if (e == at) break;
    at = e;
  }
  return true;
}

namespace {

// Computed outside the class because the base constructor needs the first piece before whole_
// exists. The reference keeps the device state alive while the cut is worked out.
io::range first_piece(repl::coordinator::Device& dev, io::range whole) {
  const repl::coordinator::DeviceState::ref s = dev.state();
  return io::range(whole.start(), WriteRequest::piece_end(*s, whole.start(), whole.end()));
}

}  // namespace

// Of the record's flags the low three bits pass; the rest are dropped. A kernel read takes its own
// locks and has no parent.
ReadRequest::ReadRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                         const tqd::rdwr_in& rec)
    : ReadRequest(ds, device, io::range(io::off(rec.rdwr.offset), io::len(int64_t(rec.rdwr.size))), rec.in.unique,
                  req::flags(rec.rdwr.flags & 0x7u), true, nullptr) {}

// The base receives this as its aggregate before the members below are constructed, so the base
// constructor must not reach whole_, reqs_ or iov_storage_ through it.
ReadRequest::ReadRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                         io::range range, req::kernel_id kernel_id, req::flags flags, bool lock_required,
                         StateMachine* parent, const sm::TransitionTable& tt)
    : ReadReplRequest(ds, device, first_piece(*device, range), flags, kernel_id, this, parent, tt),
      whole_(range),
      brlock_required_(lock_required) {
  // One entry per block touched, plus a blank entry 0 that the reply calls expect ahead of the
  // data and that is not counted as data. Bytes 2000 to 6000 touch two blocks, giving three
  // entries. Pieces hold pointers into this array, so it must not be resized afterwards.
  iov_storage_.resize(1 + size_t(io::num_blocks(range, io::len(page))), iovec{nullptr, 0});
  set_iov(iov_storage_.data() + 1);
  tracepoint(tq_request, rr_id_req, this);
  start_time_ = dev_->stats().start(stats::io_type::read, std::chrono::steady_clock::now());
}

// reqs_ is destroyed after this body runs; had entry 0 not been detached, it would drop a
// reference on the object already being destroyed. The list is empty if run() was never called.
ReadRequest::~ReadRequest() {
  // Entry 0 is this request itself: not a reference.
  if (!reqs_.empty()) (void)reqs_[0].release();
}

void ReadRequest::make_children() {
  reqs_.emplace_back(this);
  const io::off first_block = io::align(whole_.start(), io::len(page));
  const io::off end = whole_.end();
  // Starts where the first piece stops, so a range within one stripe adds nothing and the request
  // stays its only piece.
  for (io::off at = WriteRequest::piece_end(*dev_->state(), whole_.start(), end); at < end;) {
    const io::off e = WriteRequest::piece_end(*dev_->state(), at, end);
    gc::ptr<repl::coordinator::Device> d(dev_);
    auto* r = new ReadReplRequest(ds_, d, io::range(at, e), flags_, kernel_id_, this, this);
    // Gives the piece the slots of its own blocks. For a read at 520192 with 512 KiB stripes, the
    // first block is number 127; the piece at 524288 gets data slot 1 and the one at 1048576 gets
    // data slot 129, each shifted by one for the blank entry.
    r->set_iov(iov_storage_.data() + 1 + (io::align(at, io::len(page)) - first_block).to_ulong() / page);
    reqs_.emplace_back(r);
    at = e;
  }
}

// The other pieces are mapped here but get no start event yet. They wait for run_children or
// destroy_children, which lets the mapping be repeated after a resync while none of them is
// running.
void ReadRequest::run() {
  make_children();
  for (size_t i = 0; i < reqs_.size(); ++i) piece(i).make_active();
  const sm::Event e = dev_->map_range(reqs_);
  for (size_t i = 0; i < reqs_.size(); ++i) piece(i).trace_start();
  run_start_event(e, nullptr);
}

// ---- memory, locks -------------------------------------------------------------------

void ReadRequest::reserve_memory(sm::Event, void*) {
  // Reserves for the worst case, in which every current node of a piece's set returns the data:
  // 8192 bytes on three nodes take 24576. A piece without a set adds nothing. The pool reports
  // with success, which leads to run_children.
  uint64_t amount = 0;
  for (size_t i = 0; i < reqs_.size(); ++i)
    if (const ReplicationSetInstance* r = piece(i).rset())
      amount += piece(i).len().to_ulong() * uint64_t(r->curr_nodes().count());
  ds_.read_memory_pool().acquire(amount, reserv_, *this, sm::success, sched::user_io);
}

void ReadRequest::run_children(sm::Event, void*) {
  // determine_status relies on this flag to tell a read that got going from one given up during
  // preparation.
  children_started_ = true;
  for (size_t i = 1; i < reqs_.size(); ++i) reqs_[i]->send_start_event(sm::create, nullptr);
  // This is the first piece's own arrival at the barrier; the others arrive from their own
  // machines.
  acquire_locks();
}

void ReadRequest::acquire_locks() {
  // Pieces may arrive from different workers, and just the one that brings the count to the number
  // of pieces goes on: of three, the first two return. Each piece must call exactly once, or the
  // locks are taken too early or not at all. The acquire-release order lets the last arrival see
  // what the earlier ones wrote.
  if (child_barriers_acquired_.fetch_add(1, std::memory_order_acq_rel) + 1 != reqs_.size()) return;
  if (brlock_required_) {
    dev_->lock_map_.acquire_list(reqs_.begin(), reqs_.end(),
                                 [](const auto& p) -> tq::brlock& { return p->range_lock(); });
    return;
  }
  // The parent write already holds the range, so the pieces are told they have their locks without
  // asking the map. The last arrival may be another piece on another worker, so the direct
  // send_self is used just when this machine is the one running here.
  for (auto& p : reqs_) {
    if (p.get() == this && running_here())
      send_self(sm::lock_acquired, nullptr);
    else
      p->send_event(sm::lock_acquired, nullptr);
  }
}

// Maps all pieces again after the resync's outcome; the device's new answer is handled by the
// restart_in_prepare row, much as in start.
void ReadRequest::restart_in_prepare(sm::Event, void*) { send_self(dev_->map_range(reqs_), nullptr); }

// ---- the end ---------------------------------------------------------------------------

void ReadRequest::count_finished() {
  // The aggregate counts itself as well, so with three pieces the event comes at the third ending.
  // The test is for equality, so a piece counted twice would finish the read early. In states that
  // do not wait for the event it is deferred.
  if (++children_finished_ == reqs_.size()) send_self(sm::all_children_done, nullptr);
}

// Reached when preparation fails, before the pieces have started. They are started with destroy so
// that they end and report child_done in the usual way, and the status becomes io_error because
// children_started_ is still false.
void ReadRequest::destroy_children(sm::Event, void*) {
  children_finished_ = 0;
  for (size_t i = 1; i < reqs_.size(); ++i) reqs_[i]->send_start_event(sm::destroy, nullptr);
  count_finished();
}

void ReadRequest::child_finished(sm::Event, void*) { count_finished(); }

// In this state child_done can come from another piece or from a repair write of the first piece.
// The sender's pointer decides: a match in reqs_ is counted, anything else goes to write_complete.
// Entry 0 is skipped because it is this machine.
void ReadRequest::child_finished_ensure_quorum(sm::Event e, void* data) {
  for (size_t i = 1; i < reqs_.size(); ++i)
    if (reqs_[i].get() == static_cast<StateMachine*>(data)) {
      count_finished();
      return;
    }
  write_complete(e, data);
}

// The first piece has ended: its lock is given back now, without waiting for slower pieces, and it
// joins the count.
void ReadRequest::wait_children(sm::Event, void*) {
  release_lock();
  count_finished();
}

// The first failure in range order wins, whichever piece failed first in time. Pieces that were
// never started have read nothing, so their own statuses are not consulted.
tq::Status ReadRequest::determine_status() const {
  if (!children_started_) return tq::Status::io_error;
  for (size_t i = 0; i < reqs_.size(); ++i)
    if (!piece(i).status().is_ok()) return piece(i).status();
  return tq::Status::ok;
}

void ReadRequest::read_finish(sm::Event, void*) {
  at_finish();
  ds_.read_memory_pool().release(reserv_);
  dev_->stats().complete(stats::io_type::read, whole_.len(), start_time_, std::chrono::steady_clock::now());
  // Must be settled before reply(), which chooses between data and an error by it. A read with a
  // parent sends no reply of its own.
  status_ = determine_status();
  if (!is_child()) reply();
  release_reservations();
  complete();  // a top-level read may end here: the last step
}

// The slots describe whole blocks, so the cursor skips the bytes ahead of the range: for offset
// 2000 and length 4000 it skips 2000 and then covers 4000 across two blocks.
iovec_iter ReadRequest::data() const {
  const io::len skip = whole_.start() - io::align(whole_.start(), io::len(page));
  return iovec_iter(io::data_desc(iov_storage_.data() + 1, int(iov_storage_.size() - 1)), skip, whole_.len());
}

void ReadRequest::reply() {
  if (did_reply_) return;
  did_reply_ = true;
  tracepoint(tq_request, rr_id_req_done, this, status_);
  if (kernel_id_ == req::no_kernel_id) return;
  tqd::Tqd* channel = tqd::Tqd::current();
  if (channel == nullptr) {
    LOG_ERROR("%s: kernel request %lu has no channel to be answered on\n", "ReadRequest::reply",
              (unsigned long)kernel_id_);
    return;
  }
  // An error goes out with no entries and zero length, so no partly read data reaches the kernel.
  if (!status_.is_ok()) {
    channel->read_replyv(kernel_id_, status_, iov_storage_.data(), 0, 0);
    return;
  }
  const uint32_t len = uint32_t(whole_.len().to_ulong());
  const int blocks = int(iov_storage_.size() - 1);
  if (io::aligned(whole_.start(), io::len(page)) && io::aligned(whole_.len(), io::len(page))) {
    channel->read_replyv(kernel_id_, status_, iov_storage_.data(), blocks, len);
    return;
  }
  // A range that is not whole blocks: the same bytes, trimmed at both ends.
  prealloc_vector<iovec, 16> iov;
  // Same layout as iov_storage_: a blank entry in front, left out of the count passed below.
  iov.push_back(iovec{nullptr, 0});
  iovec_iter it = data();
  while (it.remain() > 0) {
    // For offset 2000 and length 4000 this yields 2096 bytes from the first block and 1904 from
    // the second.
    const size_t n = std::min(it.curr_len(), it.remain());
    iov.push_back(iovec{it.curr_buf(), n});
    it.advance(n);
  }
  channel->read_replyv(kernel_id_, status_, iov.data(), int(iov.size() - 1), len);
}

// ---- reads into a buffer ------------------------------------------------------------------

BufferReadRequest::BufferReadRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                                     io::range range, void* buf, done_fn done)
    : ReadRequest(ds, device, range, req::no_kernel_id, req::flags(), true, nullptr),
      buf_(buf),
      done_fn_(std::move(done)) {}

// The copy comes before the callback, so the buffer is filled by the time done hears of success;
// on failure the buffer is left untouched.
void BufferReadRequest::reply() {
  if (did_reply_) return;
  did_reply_ = true;
  tracepoint(tq_request, rr_id_req_done, this, status_);
  if (status_.is_ok()) {
    iovec_iter it = data();
    it.copy_out(buf_, it.remain());
  }
  // Moved to a local, so whatever the callback captured is let go when this call returns, not when
  // the request is destroyed.
  done_fn done = std::move(done_fn_);
  if (done) done(status_);
}

namespace repl::coordinator {

void start_extent_read(DataStore& ds, Device& dev, io::range range, void* buf, cdb::op_id op) {
  std::shared_ptr<ClusterInterface> cluster = ds.cluster_ref();
  if (!ReadRequest::fits(*dev.state(), range.start(), range.len())) {
    LOG_ERROR("dev %ld: extent read of %ld bytes at %lu does not fit the read path: refused\n", long(dev.id()),
              long(range.len().to_long()), static_cast<unsigned long>(range.start().to_ulong()));
    cluster->block_state_op_complete(op, tq::Status::invalid_value);
    return;
  }
  gc::ptr<Device> d(&dev);
  // The captured shared pointer keeps the cluster interface alive until the read ends. As the
  // request has no parent, it finishes by itself through read_finish.
  auto* r = new BufferReadRequest(ds, d, range, buf, [cluster, op](tq::Status st) {
    cluster->block_state_op_complete(op, st);
  });
  // The read may have ended and gone when this returns, so r must not be used after it.
  r->run();
}

}  // namespace repl::coordinator
