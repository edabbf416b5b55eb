#include "coordinator/write_repl_request.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <limits>
#include <memory>
#include <vector>

#include "control/engine/capabilities.h"
#include "control/engine/node_transport.h"
#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/read_request.h"
#include "coordinator/recover_data_request.h"
#include "coordinator/rset.h"
#include "coordinator/sm_registry.h"
#include "coordinator/tqd.h"
#include "coordinator/write_done.h"
#include "coordinator/write_request.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/zmq/pools.h"
#include "messaging/response_bodies.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/iov_iter.h"
#include "trace/tq_request_tp.h"

namespace {

constexpr uint64_t page = 4096;
using ilen = std::numeric_limits<int32_t>;

shm::buf_pool& pool() { return shm::buf_pool::instance_; }

// A data_request: who asks and for which bytes.
struct data_ask {
  StateMachine* asker;
  io::range range;
};

// Zeros for a reader of a discarded range: one iovec per block, each over
// the same page of zeros. Up to 256 blocks use the process-wide table; a
// longer range gets its own table of that length.
class zero_data_resp final : public io::async_data_resp {
 public:
  static std::unique_ptr<zero_data_resp> make(io::range r) {
    const io::range blocks = r.align(io::len(page));
    const size_t n = size_t(blocks.len().to_ulong() / page);
    std::vector<iovec> own;
    const iovec* iov = iovec_iter::zeroes_iovec;
    if (n > std::size(iovec_iter::zeroes_iovec)) {
      own.assign(n, iovec_iter::zeroes_iovec[0]);
      iov = own.data();
    }
    return std::unique_ptr<zero_data_resp>(
        new zero_data_resp(r, iov, int(n), r.start() - blocks.start(), std::move(own)));
  }

 private:
  zero_data_resp(io::range r, const iovec* iov, int n, io::len skip, std::vector<iovec> own)
      : io::async_data_resp(r, iovec_iter(io::data_desc(iov, n), skip, r.len())), own_(std::move(own)) {}
  std::vector<iovec> own_;  // the heap keeps its address when moved
};

}  // namespace

// ---- readers of the pages ---------------------------------------------------

class WriteReplRequest::async_data_resp final : public io::async_data_resp {
 public:
  async_data_resp(WriteReplRequest& w, io::range r)
      : io::async_data_resp(r, iovec_iter(w.data_iov(), r.start() - w.range_.start(), r.len())), req_(&w) {
    req_->async_data_resp_ref_.add();
    req_->data_refs_.add();
    req_->add_ref();
  }
  ~async_data_resp() override {
    // A count of the responses in flight, kept to be looked at; nothing
    // waits for it to reach zero.
    static_cast<void>(req_->async_data_resp_ref_.drop());
    req_->release_data_ref();
    req_->release();
  }

 private:
  WriteReplRequest* req_;
};

// ---- the table ------------------------------------------------------------------

namespace write_sm {

const char* const repl_state_names[last_repl - wait_barriers + 1] = {
    "wait_barriers", "lock",          "buf_pool_reserve",      "alloc_buffers",  "read",
    "send_requests", "wait_flush",    "remove_from_cache",     "wait_resync",    "wait_conflict_failure",
    "wait_version",  "restart",       "reacquire_barriers",    "upgrade_lock",   "check_overwrites",
    "reap_children", "free_resources_and_restart"};

void build_repl_rows(sm::TransitionTable& t, sm::ActionFunc finish) {
  using namespace sm;
  using W = WriteReplRequest;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  const ActionFunc wb = action(&W::writeback_complete);
  // Rows shared by every state but start; those but end also ignore, run or
  // defer the set's and the write-done handlers' notices.
  for (uint32_t s = end; s <= t.num_states_; ++s) {
    build_cells(t, {{s, sm_abort_timeout, s, action(&Request::sm_abort_timeout), true},
                    {s, state_watch_timeout, s, action(&Request::state_watch_timeout), true},
                    {s, sm_warn_timeout, s, action(&W::sm_warn_timeout), true},
                    {s, data_request, s, action(&W::data_request), true},
                    {s, cancel_local, s, null, true},
                    {s, cancel_remote, s, null, true}});
    if (s == end) continue;
    build_cells(t, {{s, conflict_failure, s, null, true},
                    {s, lock_acquired, s, null, true},
                    {s, rset_flush, s, null, true},
                    {s, version_change, s, null, true},
                    {s, writeback_complete, s, wb, true},
                    {s, flush_complete, s, defer, true},
                    {s, node_down, s, defer, true},
                    {s, removed_from_cache, s, defer, true},
                    {s, resync_failure, s, defer, true},
                    {s, resync_retry, s, defer, true},
                    {s, resync_success, s, defer, true},
                    {s, storage_full, s, defer, true}});
  }
  build_cells(t, {
      // start: admitted (create), refused at mapping (destroy), or a piece of
      // a restarted write that only sends (send).
      {start, create, wait_barriers, action(&LinkedRequest::wait_barriers)},
      {start, destroy, remove_from_cache, action(&W::cache_remove)},
      {start, send, send_requests, action(&W::send_requests)},
      // wait_barriers
      {wait_barriers, quiesce_barrier_acquired, wait_barriers, action(&W::quiesce_barrier_acquired)},
      {wait_barriers, modify_barrier_acquired, wait_barriers, action(&W::modify_barrier_acquired)},
      {wait_barriers, success, lock, action(&W::acquire_lock)},
      // lock
      {lock, lock_acquired, buf_pool_reserve, action(&W::buf_pool_reserve)},
      {lock, conflict_failure, wait_conflict_failure, action(&W::wait_resync)},
      // buf_pool_reserve
      {buf_pool_reserve, success, alloc_buffers, action(&W::alloc_buffers)},
      {buf_pool_reserve, rset_flush_this_rset, free_resources_and_restart, action(&W::cancel_buf_pool_reserve)},
      {buf_pool_reserve, rset_flush, buf_pool_reserve, action(&W::rset_flush), true},
      // alloc_buffers
      {alloc_buffers, buffers_allocated, read, action(&W::read)},
      {alloc_buffers, rset_flush_this_rset, free_resources_and_restart, action(&W::cancel_alloc_buffers)},
      {alloc_buffers, rset_flush, alloc_buffers, action(&W::rset_flush), true},
      // read
      {read, success, send_requests, action(&W::send_requests)},
      {read, failure, remove_from_cache, action(&W::cache_remove)},
      {read, child_done, read, action(&W::process_partial_read), true},
      // send_requests
      {send_requests, quorum_success, wait_flush, action(&W::wait_flush)},
      {send_requests, quorum_failure, wait_resync, action(&W::wait_resync)},
      {send_requests, retry, send_requests, action(&W::send_requests)},
      {send_requests, version_mismatch, wait_version, action(&ReplRequest::wait_version)},
      {send_requests, receive_reply, send_requests, action(&W::process_response), true},
      {send_requests, success, send_requests, action(&W::reservation_success), true},
      {send_requests, flush_complete, send_requests, action(&W::flush_complete_in_send), true},
      {send_requests, data_read, send_requests, action(&W::process_read_response), true},
      // wait_flush
      {wait_flush, success, remove_from_cache, action(&W::cache_remove)},
      {wait_flush, resync_failure, remove_from_cache, action(&W::cache_remove)},
      {wait_flush, storage_full, remove_from_cache, action(&W::cache_remove)},
      {wait_flush, quorum_failure, wait_resync, action(&W::wait_resync)},
      {wait_flush, flush_complete, wait_flush, action(&W::flush_complete), true},
      {wait_flush, node_down, wait_flush, action(&W::node_down), true},
      {wait_flush, writeback_complete, wait_flush, action(&W::writeback_complete_in_wait), true},
      // wait_resync: the set's barriers are given up until a resync of the
      // set decides (create restarts, failure leaves)
      {wait_resync, create, restart, action(&W::restart)},
      {wait_resync, failure, remove_from_cache, action(&W::cache_remove)},
      {wait_resync, resync_success, wait_resync, action(&RangeReplRequest::resync_success), true},
      {wait_resync, resync_retry, wait_resync, action(&RangeReplRequest::resync_success), true},
      {wait_resync, resync_failure, wait_resync, action(&RangeReplRequest::resync_failure), true},
      {wait_resync, storage_full, wait_resync, action(&RangeReplRequest::resync_failure), true},
      {wait_resync, node_down, wait_resync, action(&W::node_down), true},
      {wait_resync, writeback_complete, wait_resync, action(&W::writeback_complete_in_wait), true},
      {wait_resync, quorum_failure, wait_resync, null, true},
      // wait_conflict_failure: the lock waits behind a resync's
      {wait_conflict_failure, lock_acquired, reacquire_barriers, action(&W::reacquire_barriers)},
      // wait_version
      {wait_version, create, restart, action(&W::restart)},
      {wait_version, version_change, wait_version, action(&ReplRequest::wait_version)},
      // restart: the event of the refreshed instance
      {restart, create, reacquire_barriers, action(&W::reacquire_barriers)},
      {restart, need_resync, wait_resync, action(&W::wait_resync)},
      {restart, destroy, remove_from_cache, action(&W::cache_remove)},
      {restart, resync_failure, remove_from_cache, action(&W::cache_remove)},
      {restart, storage_full, remove_from_cache, action(&W::cache_remove)},
      // reacquire_barriers, upgrade_lock: the set's barriers, then the lock
      {reacquire_barriers, success, upgrade_lock, action(&RangeReplRequest::upgrade_lock)},
      {reacquire_barriers, modify_barrier_acquired, upgrade_lock, action(&W::modify_barrier_then_upgrade)},
      {upgrade_lock, lock_acquired, check_overwrites, action(&W::check_overwrites)},
      {upgrade_lock, conflict_failure, wait_conflict_failure, action(&W::wait_resync)},
      // check_overwrites: sent again whole (success) or as its current
      // pieces (in_progress); destroy when the device went meanwhile
      {check_overwrites, success, buf_pool_reserve, action(&W::buf_pool_reserve)},
      {check_overwrites, in_progress, reap_children, action(&W::reap_children)},
      {check_overwrites, destroy, remove_from_cache, action(&W::cache_remove)},
      {reap_children, child_done, reap_children, action(&W::child_done_then_reap)},
      {reap_children, success, end, finish},
      // free_resources_and_restart: the withdrawn waits answer, then restart
      {free_resources_and_restart, success, free_resources_and_restart, action(&W::discard_success_then_free)},
      {free_resources_and_restart, buffers_allocated, free_resources_and_restart,
       action(&W::discard_success_then_free)},
      {free_resources_and_restart, create, reacquire_barriers, action(&W::reacquire_barriers)},
      // remove_from_cache
      {remove_from_cache, removed_from_cache, end, finish},
      // end: late grants and notices
      {end, barrier_acquired, end, action(&LinkedRequest::barrier_acquired), true},
      {end, modify_barrier_acquired, end, action(&LinkedRequest::release_exclusive_barrier), true},
      {end, quiesce_barrier_acquired, end, action(&LinkedRequest::release_exclusive_barrier), true},
      {end, removed_from_cache, end, defer, true},
      {end, storage_full, end, defer, true},
  });
  for (Event e : {conflict_failure, lock_acquired, rset_flush, version_change, writeback_complete, flush_complete,
                  node_down, resync_failure, resync_retry, resync_success})
    build_cells(t, {{end, e, end, null, true}});
}

}  // namespace write_sm

namespace {

using namespace write_sm;
constexpr uint32_t num_states = last_repl;
sm::Transition cells[(num_states + 1) * sm::num_events];
const char* names[num_states + 1];
uint16_t watch[num_states + 1] = {};
sm::TransitionTable repl_table{sm::num_events, num_states, cells, names, watch, 5, 0, sm::type_id::WriteReplRequest};

bool build() {
  static std::vector<std::string> full;
  full.push_back("WriteReplRequest::invalid");
  full.push_back("WriteReplRequest::start");
  full.push_back("WriteReplRequest::end");
  for (const char* n : repl_state_names) full.push_back(std::string("WriteReplRequest::") + n);
  for (uint32_t i = 0; i <= num_states; ++i) names[i] = full[i].c_str();
  build_repl_rows(repl_table, sm::action(&WriteReplRequest::finish));
  return sm::register_table("WriteReplRequest", repl_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& WriteReplRequest::table() {
  (void)registered;
  (void)&write_sm::send_only_table;  // registered with the write child's table
  (void)repl::coordinator::table_names;
  return repl_table;
}

// ---- the request ------------------------------------------------------------------

WriteReplRequest::WriteReplRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                                   io::range range, io::len data_offset, req::flags flags, req::kernel_id kernel_id,
                                   LinkedRequest* aggregate, StateMachine* parent, const sm::TransitionTable& tt)
    : RangeReplRequest(tt, ds, device, tq::brlock_type::write, range, flags, kernel_id, aggregate, parent),
      // A write's pages are whole blocks (its partial blocks are read and
      // merged before it is shared), and so is what it serves to readers.
      io::data_buf(flags.test(req::flag::discard) ? range : range.align(io::len(page))),
      data_offset_(data_offset) {
  // The callers refuse what the wire cannot carry before they get here.
  TQ_ASSERT(range.len().to_long() <= ilen::max());
  TQ_ASSERT(data_offset.to_long() <= ilen::max());
  iovcnt_ = is_discard() ? 0 : int(io::num_blocks(range, io::len(page)));
  iovec_buf_.init(iovcnt_);
}

WriteReplRequest::~WriteReplRequest() {
  // Every record, instance and send barrier is given back in finish.
  TQ_ASSERT(!buf_log_ref_);
  TQ_ASSERT(rset_send_barriers_.acquired_mask.none());
}

void* WriteReplRequest::operator new(size_t size) { return tq::req_pool::alloc_fitting(size); }

void WriteReplRequest::operator delete(void* p, size_t size) { tq::req_pool::free_fitting(p, size); }

// The pieces of every kernel write and of every restarted write are plain
// WriteReplRequests: they must be objects of the pool.
static_assert(sizeof(WriteReplRequest) <= tq::req_pool::object_size);
static_assert(alignof(WriteReplRequest) <= alignof(std::max_align_t));

void WriteReplRequest::run() { send_start_event(sm::create, nullptr); }

// ---- iovecs, head and checksums ---------------------------------------------------

static_assert(WriteReplRequest::ChecksumIovecBuf::bytes_for(WriteReplRequest::prealloc_blocks) ==
              WriteReplRequest::ChecksumIovecBuf::prealloc_bytes);

WriteReplRequest::ChecksumIovecBuf::~ChecksumIovecBuf() {
  if (!in_place()) delete[] ptr_;
}

void WriteReplRequest::ChecksumIovecBuf::init(int blocks) {
  TQ_ASSERT(blocks >= 0 && iovcnt_ == 0 && in_place());
  iovcnt_ = blocks;
  if (blocks > prealloc_blocks) ptr_ = new uint8_t[bytes_for(blocks)];
  std::memset(ptr_, 0, bytes_for(blocks));
}

uint8_t* WriteReplRequest::ChecksumIovecBuf::head(size_t len) {
  TQ_ASSERT(len <= head_room);
  return ptr_ + checksums_at() - len;
}

void WriteReplRequest::set_timestamp(const net::Timestamp& ts) {
  timestamp_.version_ = ts.version_;
  timestamp_.time_ = ts.time_;
  timestamp_.set_sm_id(id());
}

uint64_t WriteReplRequest::credits_needed() const {
  return is_discard() ? 1 : uint64_t(range_.len().to_ulong() / page) + 1;
}

dm::node_subset WriteReplRequest::nodes_to_write() const {
  return difference(rset_->write_nodes(), successes_ | stable_failed_);
}

int WriteReplRequest::curr_failures() const {
  TQ_ASSERT(messages_received() == messages_sent());
  return rset_->curr_nodes().count() - curr_successes_;
}

bool WriteReplRequest::curr_ok() const {
  return rset_ && curr_successes_ >= rset_->write_quorum_size() && rset_->has_write_quorum(successes_);
}

bool WriteReplRequest::curr_stable() const { return rset_ && curr_stable_ >= rset_->write_quorum_size(); }

sm::Event WriteReplRequest::write_complete_event() const {
  if (version_mismatch_) return sm::version_mismatch;
  if (nodes_to_write().any()) return sm::retry;
  return curr_ok() ? sm::quorum_success : sm::quorum_failure;
}

// ---- barriers -------------------------------------------------------------------

void WriteReplRequest::acquire_barriers_if(repl::coordinator::Device& device, sm::Event event) {
  if (!barrier_acquire_started_) acquire_barriers(device, event);
}

void WriteReplRequest::acquire_barriers(repl::coordinator::Device& device, sm::Event event) {
  barrier_acquire_started_ = true;
  quiesce_barrier_ = acquire_barrier(device.quiesce_barrier_, sm::quiesce_barrier_acquired);
  if (quiesce_barrier_ && rset_->flags().test(dm::rset_flag::resync_switch_in_progress)) {
    flags_.set(req::flag::multi_node);
    resync_switch_ = true;
  }
  if (event == sm::create)
    acquire_rset_send_barriers(*rset_, rset_send_barriers_, difference(rset_->write_nodes(), stable_));
  dev_write_barrier_ = device.repl_write_barrier_.enter();
  rset_write_barrier_ = rset_->parent()->write_barrier_.enter();
  modify_barrier_ = acquire_barrier(rset_->parent()->modify_barrier_, sm::modify_barrier_acquired);
}

void WriteReplRequest::quiesce_barrier_acquired(sm::Event e, void* data) {
  barrier_acquired(quiesce_barrier_, static_cast<exclusive_barrier_per_thread*>(data));
  if (rset_->flags().test(dm::rset_flag::resync_switch_in_progress)) {
    flags_.set(req::flag::multi_node);
    resync_switch_ = true;
  }
  LinkedRequest::wait_barriers(e, data);
}

void WriteReplRequest::modify_barrier_acquired(sm::Event e, void* data) {
  barrier_acquired(modify_barrier_, static_cast<exclusive_barrier_per_thread*>(data));
  LinkedRequest::wait_barriers(e, data);
}

void WriteReplRequest::leave_barriers() {
  if (quiesce_barrier_)
    dev_->quiesce_barrier_.leave(quiesce_barrier_);
  else
    exit_barrier_wait(dev_->quiesce_barrier_);
  if (dev_write_barrier_) dev_->repl_write_barrier_.leave(dev_write_barrier_, status_);
  if (rset_) {
    ReplicationSet& set = *rset_->parent();
    if (rset_write_barrier_) set.write_barrier_.leave(rset_write_barrier_, status_);
    leave_all_rset_send_barriers(*rset_, rset_send_barriers_);
    if (modify_barrier_)
      set.modify_barrier_.leave(modify_barrier_);
    else
      exit_barrier_wait(set.modify_barrier_);
  }
}

// ---- lock, log room, pages, data ----------------------------------------------

void WriteReplRequest::acquire_lock(sm::Event, void*) {
  if (aggr_req_) {
    static_cast<WriteRequest*>(aggr_req_)->acquire_locks();
    return;
  }
  dev_->lock_map_.acquire(brlock_);
}

void WriteReplRequest::buf_pool_reserve(sm::Event, void*) {
  if (shm_logged_ || buf_pool_reserv_.reserved() || !uses_write_log()) {
    send_self(sm::success, nullptr);
    return;
  }
  pool().log_reserve(buf_pool_reserv_, *this, sched::queue_parameters{dev_->id(), 1});
}

void WriteReplRequest::alloc_buffers(sm::Event, void*) {
  if (data_read_ || is_discard()) {
    send_self(sm::buffers_allocated, nullptr);
    return;
  }
  data_allocated_ = true;
  pool().alloc(data_iovecs(), size_t(iovcnt_), *this, sched::queue_parameters{dev_->id(), 1});
}

void WriteReplRequest::set_data(io::data_desc d, bool in_shm) {
  data_read_ = true;
  if (d.iovcnt_ > 0) {
    TQ_ASSERT(d.iovcnt_ == iovcnt_);
    data_allocated_ = true;
    std::copy(d.iov_, d.iov_ + d.iovcnt_, data_iovecs());
  }
  data_in_shm_ = in_shm;
}

namespace {

// The pages at the ends of a range that it covers only in part (0 to 2).
int partial_pages(io::range r) {
  const uint64_t s = r.start().to_ulong(), e = r.end().to_ulong();
  const bool head = s % page != 0, tail = e % page != 0;
  if (head && tail && s / page == (e - 1) / page) return 1;
  return int(head) + int(tail);
}

}  // namespace

void WriteReplRequest::read(sm::Event, void*) {
  const bool partial = !io::aligned(range_.start(), io::len(page)) || !io::aligned(range_.end(), io::len(page));
  if (!data_read_ && !is_discard()) {
    tqd::Tqd* channel = tqd::Tqd::current();
    if (channel == nullptr) {
      LOG_ERROR("%s: no driver channel for write %lu\n", "WriteReplRequest::read", (unsigned long)kernel_id_);
      status_ = tq::Status::io_error;
      send_self(sm::failure, nullptr);
      return;
    }
    tq::Status copied;
    if (!partial) {
      copied = channel->read_write_data(data_iov(), uint32_t(data_offset_.to_long()), kernel_id_);
    } else {
      // The client's bytes land at their offsets within the block pages;
      // the rest of the first and last pages comes from the replicas.
      const io::len head = range_.start() - io::align(range_.start(), io::len(page));
      prealloc_vector<iovec, prealloc_blocks> iov;
      iovec_iter it(data_iov(), head, range_.len());
      while (it.remain() > 0) {
        const size_t n = std::min(it.curr_len(), it.remain());
        iov.push_back(iovec{it.curr_buf(), n});
        it.advance(n);
      }
      copied = channel->read_write_data(io::data_desc(iov.data(), int(iov.size())),
                                        uint32_t(data_offset_.to_long()), kernel_id_);
    }
    if (!copied.is_ok()) {
      status_ = copied;
      send_self(sm::failure, nullptr);
      return;
    }
    data_read_ = true;
  }
  if (partial && !is_discard()) {
    tracepoint(tq_request, wrr_msg_read, this, partial_pages(range_));
    start_partial_reads();
    return;
  }
  data_complete();
}

void WriteReplRequest::data_complete() {
  maybe_early_ack();
  if (data_allocated_ && pool().initialized()) pool().mprotectv(data_iovecs(), iovcnt_, PROT_READ);
  send_self(sm::success, nullptr);
}

void WriteReplRequest::start_partial_reads() {
  const io::len block(page);
  const io::off first = io::align(range_.start(), block);
  const io::off last = io::align(range_.end(), block);
  const bool head = !io::aligned(range_.start(), block);
  const bool tail = !io::aligned(range_.end(), block) && !(head && first == last);
  partial_blocks_ = reads_complete_ = reads_success_ = 0;
  std::vector<ReadRequest*> reads;
  for (const auto& [on, at] : {std::pair{head, first}, std::pair{tail, last}}) {
    if (!on) continue;
    gc::ptr<repl::coordinator::Device> d(dev_);
    reads.push_back(new ReadRequest(ds_, d, io::range(at, block), req::no_kernel_id, req::flags(), false, this));
    ++partial_blocks_;
  }
  for (ReadRequest* r : reads) r->run();
}

void WriteReplRequest::process_partial_read(sm::Event, void* data) {
  auto* r = static_cast<ReadRequest*>(static_cast<StateMachine*>(data));
  ++reads_complete_;
  if (r->status().is_ok()) {
    ++reads_success_;
    const io::len block(page);
    const io::off blk = r->whole_range().start();
    const uint64_t s = (range_.start() - blk).to_ulong() < page ? (range_.start() - blk).to_ulong() : 0;
    const bool holds_start = blk == io::align(range_.start(), block) && s != 0;
    const bool holds_end = blk == io::align(range_.end(), block) && !io::aligned(range_.end(), block);
    const uint64_t e = holds_end ? (range_.end() - blk).to_ulong() : page;
    iovec_iter src = r->data();
    auto copy = [&](const iovec& dst, uint64_t from, uint64_t to) {
      iovec_iter in = src;
      in.advance(from);
      in.copy_out(static_cast<uint8_t*>(dst.iov_base) + from, to - from);
    };
    const iovec& first_page = data_iovecs()[0];
    const iovec& last_page = data_iovecs()[iovcnt_ - 1];
    if (holds_start) {
      copy(first_page, 0, s);
      if (holds_end) copy(first_page, e, page);
    } else if (holds_end) {
      copy(last_page, e, page);
    }
  } else if (status_.is_ok()) {
    status_ = r->status();
  }
  r->release();
  if (reads_complete_ != partial_blocks_) return;
  if (reads_success_ != partial_blocks_) {
    send_self(sm::failure, nullptr);
    return;
  }
  // The write now covers whole blocks (its cached range did from the
  // start) and so does its last page.
  range_ = range_.align(io::len(page));
  data_iovecs()[iovcnt_ - 1].iov_len = page;
  data_complete();
}

void WriteReplRequest::maybe_early_ack() {
  if (!is_stable() && dev_->can_early_ack()) reply();
}

// ---- sending --------------------------------------------------------------------

net::node_id WriteReplRequest::best_proxy_node(dm::node_subset nodes) const {
  const dm::node_list& list = rset_->nodes();
  const net::node_id self = identity();
  for (auto it = nodes.index_begin(); it != nodes.index_end(); ++it)
    if (net::node_id(list.at(*it)) == self) return self;
  net::node_id best{uint32_t(-1)};
  uint64_t best_free = 0;
  for (auto it = nodes.index_begin(); it != nodes.index_end(); ++it) {
    const net::node_id n(list.at(*it));
    const uint64_t free = transport().free_credits(n);
    if (best.val_ == uint32_t(-1) || free > best_free) {
      best = n;
      best_free = free;
    }
  }
  return best;
}

void WriteReplRequest::send_requests(sm::Event, void*) {
  // Logged before the first copy leaves, not only at the reply: a copy
  // that reaches some replica before this process dies is then replayed to
  // every replica by the next run. Unlogged, it would stay on the nodes it
  // reached, with a timestamp the set's next resync does not look at.
  if (!shm_logged_ && uses_write_log() && ((data_allocated_ && data_in_shm_) || is_discard()) && !curr_stable())
    log_bufs();
  const dm::node_subset nodes = nodes_to_write();
  if (nodes.none()) {
    if (curr_ok()) reply();
    send_self(write_complete_event(), nullptr);
    return;
  }
  uint64_t credits;
  if (data_allocated_)
    credits = credits_needed();
  else if (is_discard())
    credits = 1;
  else if (read_resp_) {
    // Data read back earlier: one copy per node, never through a proxy.
    start_sends_from_read_resp();
    return;
  } else {
    // The pages were let go early: the data comes back from the replicas
    // that have it (data_read), then goes to each node on its own.
    release_reservations();
    read_pending_ = true;
    recover_data(*this, range_);
    return;
  }
  release_reservations();
  const dm::node_list& list = rset_->nodes();
  if (dev_->can_proxy_write()) {
    const net::node_id proxy = best_proxy_node(nodes);
    target_nodes_ = nodes;
    target_nodes_.remove(list.find(proxy));
    proxy_node_ = proxy;
    make_reservation(proxy, credits, sched::user_io, sm::success);
    return;
  }
  target_nodes_.reset();
  proxy_node_ = net::node_id(uint32_t(-1));
  for (auto it = nodes.index_begin(); it != nodes.index_end(); ++it)
    make_reservation(net::node_id(list.at(*it)), credits, sched::user_io, sm::success);
}

void WriteReplRequest::reservation_success(sm::Event, void* data) {
  auto* res = static_cast<req::node_reservation*>(data);
  --need_reservations_;
  if (data_allocated_) {
    if (res->node_ == identity() && need_reservations_ == 0) {
      // This node's copy is the last to go (grants made at once run
      // last-made first: so whenever this node leads its set's list): its
      // handler runs it on this thread now rather than queue it for a
      // worker. A copy that other sends still follow keeps the queue, and
      // none is held back for credits another node lacks.
      repl::NodeTransport::last_local_send last;
      send_from_msg_data(*res);
    } else {
      send_from_msg_data(*res);
    }
  } else if (is_discard()) {
    send_discard(*res);
  } else if (read_resp_) {
    send_from_read_resp(*res);
  } else {
    transport().release_reservation(res->node_, *res);
    check_all_received();
  }
}

void WriteReplRequest::calculate_checksum() {
  if (checksum_calculated_ || is_discard()) return;
  Checksum::instance()->calculate_block(iovec_buf_.checksums(), data_iovecs(), iovcnt_,
                                        size_t(range_.len().to_ulong()), false);
  checksum_calculated_ = true;
  tracepoint(tq_request, wr_repl_id_req_csum, this, iovec_buf_.checksums(), uint32_t(iovcnt_), proxy_node_.val_,
             credits_needed());
}

uint32_t WriteReplRequest::wire_flags(req::flags f) {
  if (f.test(req::flag::delay_flush)) f.reset(req::flag::flush).reset(req::flag::fua).reset(req::flag::delay_flush);
  return uint32_t(f.to_ulong());
}

struct WriteReplRequest::own_head {
  WriteReplRequest* req;
  std::vector<uint8_t> head;  // the head, then the checksums
  std::vector<iovec> iov;     // as the request's: the first two for the head
};

void WriteReplRequest::init_write_msg(rpc& msg) {
  const bool proxy_form = ds_.capability_enabled(cdb::Capability::write_proxy);
  const io::len32 len(range_.len());
  alignas(8) uint8_t built[ChecksumIovecBuf::head_room];
  size_t hdr;
  if (proxy_form) {
    const dm::node_list targets = target_nodes_.unpack(rset_->nodes());
    new (built) net::write_proxy_req(MsgId::write_proxy, rset_->version(), identity(), targets.begin(), targets.end(),
                                     dev_->id(), range_.start(), len, wire_flags(flags_), rset_->repl_set_id(),
                                     timestamp_);
    hdr = net::write_proxy_req::head_size(size_t(target_nodes_.count()));
  } else {
    new (built) net::rdwr_req(MsgId::write, rset_->version(), dev_->id(), range_.start(), len, wire_flags(flags_),
                              rset_->repl_set_id(), timestamp_);
    hdr = sizeof(net::rdwr_req);
  }
  TQ_ASSERT(hdr <= sizeof(built));
  // The head and the checksums in one iovec, then one per block: the head
  // goes right before the checksums in the request's buffer.
  const size_t sums = sizeof(BlockChecksum) * size_t(iovcnt_);
  uint8_t* head;
  iovec* iov;
  zmq::free_fn* ffn = &WriteReplRequest::release_zmq;
  void* hint = this;
  if (zmq_refs_.load_acquire() == 0) {
    head = iovec_buf_.head(hdr);
    iov = iovec_buf_.iov();
  } else {
    // A message sent before is still held: this node's target keeps it as
    // its dirty buffer (reading the head and the checksums at their place),
    // a link may still have it queued. Rewriting the head or the iovecs
    // under it would tear it (a head of another size starts elsewhere).
    const iovec* mine = iovec_buf_.iov();
    auto* own = new own_head{this, std::vector<uint8_t>(hdr + sums),
                             std::vector<iovec>(mine, mine + iov_offset + iovcnt_)};
    std::memcpy(own->head.data() + hdr, iovec_buf_.checksums(), sums);
    head = own->head.data();
    iov = own->iov.data();
    ffn = &WriteReplRequest::release_own_head;
    hint = own;
  }
  std::memcpy(head, built, hdr);
  iov[0] = iovec{nullptr, 0};
  iov[1] = iovec{head, hdr + sums};
  const size_t size = hdr + sums + size_t(range_.len().to_ulong());
  add_data_ref();
  msg.set_req(io::data_desc(iov + 1, iovcnt_ + 1), size, ffn, hint);
  msg.data_added(size_t(range_.len().to_ulong()));
}

void WriteReplRequest::send_from_msg_data(req::node_reservation& res) {
  calculate_checksum();
  if (write_msg_.size() == 0) init_write_msg(write_msg_);
  if (need_reservations_ != 0) {
    rpc copy(write_msg_);
    send_to_reserved(res, copy);
    return;
  }
  send_to_reserved(res, write_msg_);
  write_msg_.clear();
}

void WriteReplRequest::send_discard(req::node_reservation& res) {
  alignas(8) uint8_t head[100];
  size_t hdr;
  const io::len32 len(range_.len());
  if (ds_.capability_enabled(cdb::Capability::write_proxy)) {
    const dm::node_list targets = target_nodes_.unpack(rset_->nodes());
    new (head) net::write_proxy_req(MsgId::write_proxy, rset_->version(), identity(), targets.begin(), targets.end(),
                                    dev_->id(), range_.start(), len, uint32_t(flags_.to_ulong()),
                                    rset_->repl_set_id(), timestamp_);
    hdr = net::write_proxy_req::head_size(size_t(target_nodes_.count()));
  } else {
    new (head) net::rdwr_req(MsgId::discard, rset_->version(), dev_->id(), range_.start(), len,
                             uint32_t(flags_.to_ulong()), rset_->repl_set_id(), timestamp_);
    hdr = sizeof(net::rdwr_req);
  }
  rpc msg;
  msg.set_req(head, hdr);
  send_to_reserved(res, msg);
}

// ---- answers --------------------------------------------------------------------

void WriteReplRequest::process_response(sm::Event, void* data) {
  rpc::uptr msg(static_cast<rpc*>(data));
  count_message_received();
  net::node_id node;
  tq::Status st = reply_status(*msg, &node);
  cdb::version v = 0;
  if (st == tq::Status::stale) {
    if (msg->contig_size() >= sizeof(net::version_mismatch_resp))
      v = net::version_mismatch_resp::required_of(msg->data());
  } else if (st.is_ok() && proxy_node_.val_ != uint32_t(-1) && node == proxy_node_ &&
             msg->contig_size() >= sizeof(net::write_proxy_resp)) {
    // The proxy's answer carries the statuses of the nodes it forwarded to.
    const dm::node_list& list = rset_->nodes();
    const uint32_t n = net::write_proxy_resp::num_targets(msg->data());
    for (uint32_t i = 0; i < n; ++i) {
      const net::proxy_resp::target_status t = net::write_proxy_resp::target_at(msg->data(), i);
      const int slot = list.find(t.node);
      if (slot < 0 || !target_nodes_[slot]) {
        LOG_ERROR("%s: proxy %u answered for node %u, not a target of write %#lx: proxy failed\n",
                  "WriteReplRequest::process_response", node.val_, t.node.val_, (unsigned long)id());
        st = tq::Status::io_error;
        continue;
      }
      process_peer_response(t.node, t.status, 0);
    }
  }
  process_peer_response(node, st, v);
  if (flags_.test(req::flag::delay_flush)) {
    if (curr_successes_ == rset_->curr_nodes().count()) reply();
  } else if (curr_ok()) {
    reply();
  }
  check_all_received();
}

bool WriteReplRequest::runs_on_receiver(sm::Event e, void* data) const {
  // A failed or stale answer (a restart, a wait for a newer version) goes
  // to a worker as before. What a good one leads to never waits either:
  // a quorum missed through an earlier failure only gives up barriers and
  // downgrades the lock (wait_resync).
  return e == sm::receive_reply && state() == write_sm::send_requests &&
         static_cast<const rpc*>(data)->status().is_ok();
}

void WriteReplRequest::process_peer_response(net::node_id node, tq::Status st, cdb::version v) {
  if (st == tq::Status::stale) {
    version_mismatch(v);
    return;
  }
  if (st == tq::Status::interrupted) return;
  const int slot = rset_->nodes().find(node);
  if (slot < 0) {
    LOG_ERROR("%s: answer from node %u outside the set of write %#lx ignored\n", "WriteReplRequest::process_response",
              node.val_, (unsigned long)id());
    return;
  }
  leave_rset_send_barrier(*rset_, rset_send_barriers_, slot);
  if (!st.is_ok()) {
    if (rset_->write_nodes()[slot] && !stable_[slot]) stable_failed_.add(slot);
    return;
  }
  if (successes_[slot]) return;
  successes_.add(slot);
  if (rset_->curr_nodes()[slot]) ++curr_successes_;
  if (is_remote_stable()) stable_on_node(slot);
}

void WriteReplRequest::check_all_received() {
  if (messages_sent() != messages_received() || need_reservations_ != 0 || read_pending_) return;
  write_msg_.clear();
  send_self(write_complete_event(), nullptr);
}

// ---- acknowledgement and durability --------------------------------------------

void WriteReplRequest::reply() {
  if (did_reply_) return;
  did_reply_ = true;
  if (is_remote_stable()) {
    dev_->mounted_cache_.invalidate(range_);
  } else {
    if (!in_cache_) {
      in_cache_ = true;
      dev_->mounted_cache_.add(*this);
      // From now on the cache's hold is the last: when it lets go,
      // dispose tells the request.
      io::intrusive_ptr_release(static_cast<io::data_buf*>(this));
    }
    log_bufs();
  }
  tracepoint(tq_request, wr_repl_reply, this, status_);
  if (aggr_req_) {
    auto* aggr = static_cast<WriteRequest*>(aggr_req_);
    aggr_req_ = nullptr;
    aggr->write_done(*this);
  }
}

void WriteReplRequest::log_bufs() {
  if (curr_stable()) {
    release_shm_log_ref();
    return;
  }
  if (shm_logged_ || !pool().initialized()) return;
  shm_logged_ = true;
  net::Timestamp ts;
  ts.version_ = timestamp_.version_;
  ts.time_ = timestamp_.time_;
  ts.node_ = identity();
  ts.error_ = 0;
  if (is_discard()) {
    buf_log_ref_ = pool().log_write(buf_pool_reserv_, ts, dev_->id(), range_.start(), nullptr,
                                    int(io::num_blocks(range_, io::len(page))), nullptr);
  } else {
    calculate_checksum();
    buf_log_ref_ = pool().log_write(buf_pool_reserv_, ts, dev_->id(), range_.start(), data_iovecs(), iovcnt_,
                                    iovec_buf_.checksums());
  }
}

void WriteReplRequest::release_shm_log_ref() {
  if (!buf_log_ref_ && buf_pool_reserv_.reserved() == 0) return;
  pool().log_release(buf_pool_reserv_, std::move(buf_log_ref_));
}

void WriteReplRequest::stable_on_node(int slot) {
  if (stable_[slot]) return;
  stable_.add(slot);
  if (!successes_[slot]) {
    successes_.add(slot);
    if (rset_->curr_nodes()[slot]) ++curr_successes_;
  }
  if (rset_->curr_nodes()[slot]) ++curr_stable_;
}

void WriteReplRequest::check_all_flushed() {
  if (difference(rset_->write_nodes(), stable_ | stable_failed_).any()) return;
  send_self(curr_stable_ < rset_->write_quorum_size() ? sm::quorum_failure : sm::success, nullptr);
}

void WriteReplRequest::wait_flush(sm::Event, void*) {
  read_resp_.reset();
  maybe_free_data();
  // Acknowledged without the nodes that failed it: they stay members but
  // lack the write, so reads must not take their copies alone until a
  // resync has caught them up. Told before the lock goes, so that no read
  // of the range can start in between.
  const dm::node_list& list = rset_->nodes();
  for (auto it = stable_failed_.begin(list); it != stable_failed_.end(list); ++it)
    rset_->parent()->write_failed_on(net::node_id(*it));
  release_lock();
  if (is_remote_stable()) {
    send_self(sm::success, nullptr);
    return;
  }
  check_all_flushed();
}

namespace {
int slot_of(const ReplicationSetInstance& rset, void* data) {
  return rset.nodes().find(net::node_id(uint32_t(reinterpret_cast<uintptr_t>(data))));
}
}  // namespace

void WriteReplRequest::flush_complete(sm::Event, void* data) {
  const int slot = slot_of(*rset_, data);
  if (slot < 0 || !rset_->write_nodes()[slot] || stable_[slot] || stable_failed_[slot]) return;
  writeback_complete_.add(slot);
  maybe_free_data();
  stable_on_node(slot);
  check_all_flushed();
}

void WriteReplRequest::flush_complete_in_send(sm::Event, void* data) {
  const int slot = slot_of(*rset_, data);
  if (slot < 0 || !rset_->write_nodes()[slot] || stable_[slot] || stable_failed_[slot]) return;
  stable_on_node(slot);
}

void WriteReplRequest::writeback_complete(sm::Event, void* data) {
  if (!rset_) return;
  const int slot = slot_of(*rset_, data);
  if (slot >= 0) writeback_complete_.add(slot);
}

void WriteReplRequest::writeback_complete_in_wait(sm::Event e, void* data) {
  writeback_complete(e, data);
  maybe_free_data();
}

void WriteReplRequest::node_down(sm::Event, void* data) {
  const int slot = slot_of(*rset_, data);
  if (slot < 0 || !rset_->write_nodes()[slot] || stable_[slot] || stable_failed_[slot]) return;
  successes_.remove(slot);
  stable_failed_.add(slot);
  check_all_flushed();
}

// ---- data references -------------------------------------------------------------

void WriteReplRequest::add_data_ref() {
  add_ref();
  zmq_refs_.add();
  data_refs_.add();
}

void WriteReplRequest::release_zmq(void*, void* hint) {
  static_cast<WriteReplRequest*>(static_cast<StateMachine*>(hint))->message_released();
}

void WriteReplRequest::release_own_head(void*, void* hint) {
  std::unique_ptr<own_head> own(static_cast<own_head*>(hint));
  WriteReplRequest* w = own->req;
  own.reset();
  w->message_released();
}

void WriteReplRequest::message_released() {
  (void)zmq_refs_.drop();  // the count only tells whether a message still holds the head
  release_data_ref();
  release();
}

void WriteReplRequest::release_data_ref() {
  if (!data_refs_.drop()) return;
  if (iovcnt_ == 0 || !data_in_shm_ || data_iovecs()[0].iov_base == nullptr) return;
  if (release_func_) {
    release_func_();
    return;
  }
  pool().free(data_iovecs(), iovcnt_);
}

void WriteReplRequest::release_shm_data() {
  write_msg_.clear();
  if (!data_allocated_) return;
  data_allocated_ = false;
  release_data_ref();
}

void WriteReplRequest::maybe_free_data() {
  if (!ds_.relaxed_recovery() || !flags_.test(req::flag::multi_node) || !buf_log_ref_ || !data_allocated_) return;
  const dm::node_subset wn = rset_->write_nodes();
  const int self = rset_->nodes().find(identity());
  const bool all = difference(wn, writeback_complete_).none();
  if (!all && !(self >= 0 && writeback_complete_[self])) return;
  pool().mark_data_freed(*buf_log_ref_);
  data_in_shm_ = true;
  release_shm_data();
}

// ---- leaving ---------------------------------------------------------------------

void WriteReplRequest::cache_remove(sm::Event e, void*) {
  if (status_.is_ok()) {
    // The set as it is now (as mapped once it is gone): pools that filled
    // up while the write was out are why it fell short.
    if (rset_ && curr_stable_ < rset_->write_quorum_size()) {
      const rset_instance_ref now = rset_->parent()->get_instance();
      status_ = (now ? *now : *rset_).repl_io_state() == ReplicationSetInstance::ReplIOState::full
                    ? tq::Status::no_space
                    : tq::Status::io_error;
    } else if (e == sm::failure)
      status_ = tq::Status::io_error;
  }
  tracepoint(tq_request, wr_repl_id_req_done, this, status_);
  ds_.write_req_pool().release(req_res_);
  if (aggr_req_) {
    auto* aggr = static_cast<WriteRequest*>(aggr_req_);
    aggr_req_ = nullptr;
    aggr->write_done(*this);
  }
  release_lock();
  if (in_cache_) {
    // The cache's hold goes: dispose sends removed_from_cache (already
    // sent when a newer write took the whole range over).
    in_cache_ = false;
    io::data_buf::remove_from_cache();
  } else {
    send_self(sm::removed_from_cache, nullptr);
  }
}

void WriteReplRequest::dispose() {
  if (disposed_.exchange(true)) return;
  send_event(sm::removed_from_cache, nullptr);
}

void WriteReplRequest::update_replica_timestamps() {
  if (!rset_ || !flags_.test(req::flag::multi_node)) return;
  const dm::node_list& list = rset_->nodes();
  net::BlockLocator bl;
  bl.dev_id_ = dev_->id();
  bl.offset_ = range_.start();
  bl.repl_set_id_ = rset_->repl_set_id();
  const int blocks = int(range_.len().to_ulong() / page);
  WriteDone& wd = ds_.write_done();
  if (stable_ == dm::node_subset(list) && !resync_switch_) {
    for (net::node_id16 n : list) add_write_done(wd, net::node_id(n), blocks, bl, timestamp_);
    return;
  }
  for (auto it = stable_.begin(list); it != stable_.end(list); ++it)
    add_write_done(wd, net::node_id(*it), blocks, bl, timestamp_, stable_.begin(list), stable_.end(list));
}

void WriteReplRequest::finish(sm::Event, void*) {
  release_reservations();
  ds_.write_req_pool().release(req_res_);  // a write refused before it ran
  release_shm_log_ref();
  update_replica_timestamps();
  if (barrier_acquire_started_) leave_barriers();
  release_shm_data();
  if (active_) {
    active_ = false;
    dev_->remove_active_request(*this);
  }
  complete();
}

// ---- readers ---------------------------------------------------------------------

io::data_desc WriteReplRequest::get_data() {
  if (is_discard()) {
    const int n = int(io::num_blocks(range_, io::len(page)));
    return io::data_desc(iovec_iter::zeroes_iovec, std::min<int>(n, int(std::size(iovec_iter::zeroes_iovec))));
  }
  return data_iov();
}

void WriteReplRequest::get_data_async(StateMachine& sm, io::range range) {
  send_event(sm::data_request, new data_ask{&sm, range});
}

void WriteReplRequest::data_request(sm::Event, void* data) {
  std::unique_ptr<data_ask> ask(static_cast<data_ask*>(data));
  io::range r = ask->range;
  if (!io::includes(range_, r)) {
    ask->asker->send_event(sm::data_read, new io::async_data_resp(r, tq::Status::invalid_value));
    return;
  }
  if (is_discard()) {
    ask->asker->send_event(sm::data_read, zero_data_resp::make(r).release());
    return;
  }
  if (data_allocated_) {
    ask->asker->send_event(sm::data_read, new async_data_resp(*this, r));
    return;
  }
  // The pages went back early (every replica had written them back): the
  // asker gets the range read back from the replicas that acknowledged the
  // write, no older than it. Answering it a failure instead would send a
  // reader to wait for a resync while it holds this buffer, which then
  // never leaves the cache.
  if (!rset_) {
    ask->asker->send_event(sm::data_read, new io::async_data_resp(r, tq::Status::io_error));
    return;
  }
  recover_data(*ask->asker, r);
}

void WriteReplRequest::sm_warn_timeout(sm::Event, void*) { dev_->stats().slow(stats::io_type::write); }
