// The native volume store's completion callbacks and the callback handler.
// See vud_callbacks.h.
#include "vud/vud_callbacks.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/node_error.h"
#include "runtime/sm.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"
#include "vud/tw.h"
#include "vud/tw_btree.h"

namespace repl::target::tqv {

data_buf_interface::~data_buf_interface() {
  if (vud_read_cookie_ != nullptr) tw_releaseEmap(vud_read_cookie_);
}

io::data_ref data_buf_interface::get_data_ref_cache_locked(io::range range, bool& release_wrr) {
  TQ_ASSERT(includes(get_range(), range));
  release_wrr = false;
  return io::data_ref(io::data_buf::ref(this, tq::ref_action::clone), io::data_desc(nullptr, 0), io::len(0));
}

namespace {

constexpr auto work = tq::thread_pool::vud_callback;

// Moves the run first..last of `src` (from its head when `first` is null)
// to the tail of `dst` in one splice; returns its length. The run must be
// on `src`, in that order: anything else is a broken store invariant.
template <class List>
size_t move_run(List& src, List& dst, data_buf_interface* first, data_buf_interface* last) {
  auto prev = src.before_begin();
  if (first != nullptr) {
    for (;; ++prev) {
      const auto next = std::next(prev);
      TQ_ASSERT(next != src.end());
      if (&*next == first) break;
    }
  }
  size_t n = 0;
  auto it = prev;
  do {
    ++it;
    TQ_ASSERT(it != src.end());
    ++n;
  } while (&*it != last);
  dst.splice_after(dst.empty() ? dst.before_begin() : dst.last(), src, prev, it, n);
  return n;
}

// Moves the first `max` buffers of `src` (all when it holds no more) to the
// empty `dst`; returns how many moved. Taking the whole list is one swap.
template <class List>
size_t take_front(List& src, List& dst, size_t max) {
  const size_t n = src.size();
  if (n <= max) {
    dst.swap(src);
    return n;
  }
  auto last = src.begin();
  std::advance(last, max - 1);
  dst.splice_after(dst.before_begin(), src, src.before_begin(), last, max);
  return max;
}

// Runs `op` on each buffer of `l` in order, unlinking it first, then drops
// the list's reference.
template <class List, class Op>
void complete_all(List& l, Op op) {
  while (!l.empty()) {
    data_buf_interface* b = &l.front();
    l.pop_front();
    op(b);
    intrusive_ptr_release(b);
  }
}

constexpr size_t steps(size_t n, size_t per) { return (n + per - 1) / per; }

}  // namespace

// ---- bufs_to_flush ------------------------------------------------------------

CallbackHandler::bufs_to_flush::bufs_to_flush(dm::dev_id dev, CallbackHandler* handler)
    : dev_(dev), handler_(handler) {
  TQ_ASSERT(handler_ != nullptr);
}

CallbackHandler::bufs_to_flush::~bufs_to_flush() {
  std::lock_guard g(lock_);
  TQ_ASSERT(flush_waiters_.empty());
  wbdone_bufs_.clear();
  flush_bufs_.clear();
  stable_bufs_.clear();
}

void CallbackHandler::bufs_to_flush::clear() {
  std::lock_guard g(lock_);
  TQ_ASSERT(flush_waiters_.empty());
  last_flush_seq_.store(0, std::memory_order_release);
  last_write_seq_.store(0, std::memory_order_release);
  last_unstable_flush_seq_.store(0, std::memory_order_release);
  last_stable_seq_.store(0, std::memory_order_release);
}

uint64_t CallbackHandler::bufs_to_flush::add_flush_waiter(StateMachine* sm) {
  std::lock_guard g(lock_);
  const uint64_t written = last_write_seq_.load(std::memory_order_relaxed);
  if (last_flush_seq_.load(std::memory_order_relaxed) >= written) return 0;
  sm->add_ref();
  flush_waiters_.emplace_back(sm, written);
  return written;
}

bool CallbackHandler::bufs_to_flush::add_flush_waiter(StateMachine* sm, uint64_t seq) {
  std::lock_guard g(lock_);
  if (last_flush_seq_.load(std::memory_order_relaxed) >= seq) return false;
  sm->add_ref();
  flush_waiters_.emplace_back(sm, seq);
  return true;
}

size_t CallbackHandler::bufs_to_flush::flush_waiters() const {
  std::lock_guard g(lock_);
  return flush_waiters_.size();
}

// ---- the handler --------------------------------------------------------------

std::atomic<CallbackHandler*> CallbackHandler::instance_{nullptr};

void CallbackHandler::init() {
  static tq::mutex init_lock;
  std::lock_guard g(init_lock);
  if (instance_.load(std::memory_order_relaxed) != nullptr) return;
  // Lives until the process ends: the store may call back until then.
  static CallbackHandler handler;
  instance_.store(&handler, std::memory_order_release);
}

CallbackHandler::~CallbackHandler() {
  std::lock_guard g(cb_lock_);
  flush_bufs_list_.clear();
  stable_bufs_list_.clear();
  wb_bufs_list_.clear();
}

size_t CallbackHandler::queued() const {
  std::lock_guard g(cb_lock_);
  return flush_bufs_list_.size() + stable_bufs_list_.size() + wb_bufs_list_.size() + flush_done_sms_.size();
}

size_t CallbackHandler::passes_wanted() const noexcept {
  const size_t longest = std::max({wb_bufs_list_.size(), flush_bufs_list_.size(), stable_bufs_list_.size()});
  return std::max(steps(longest, pass_batch), size_t(flush_done_sms_.empty() ? 0 : 1));
}

size_t CallbackHandler::announce() noexcept {
  const size_t want = passes_wanted();
  if (want <= announced_) return 0;
  const size_t more = want - announced_;
  // Raised before the bit is set (see do_work); counted before the lock
  // publishes the buffers to a pass.
  if (announced_ == 0) have_work_.store(true);
  pool_.work_added(work, more);
  announced_ = want;
  return more;
}

void CallbackHandler::wake(size_t n) noexcept {
  // The pool wakes no one while the workers it counts busy cover the work.
  if (n != 0) pool_.wake_up_workers(long(n));
}

void CallbackHandler::enqueue_wb_done_buf(bufs_to_flush* vol, data_buf_interface* begin, data_buf_interface* end) {
  size_t n;
  {
    std::lock_guard v(vol->lock_);
    std::lock_guard g(cb_lock_);
    move_run(vol->wbdone_bufs_, wb_bufs_list_, begin, end);
    n = announce();
  }
  wake(n);
}

void CallbackHandler::enqueue_flush_done_bufs(bufs_to_flush* vol, data_buf_interface* dbuf,
                                              std::vector<StateMachine*>&& sms, dm::dev_id dev, uint64_t seq) {
  size_t n;
  {
    std::lock_guard g(cb_lock_);
    if (dbuf != nullptr) move_run(vol->flush_bufs_, flush_bufs_list_, nullptr, dbuf);
    tracepoint(tq_request, pending_callbacks_size, uint64_t(wb_bufs_list_.size()), uint64_t(flush_bufs_list_.size()),
               dev, int(fsync), seq);
    flush_done_sms_.insert(flush_done_sms_.end(), sms.begin(), sms.end());
    n = announce();
  }
  wake(n);
}

void CallbackHandler::enqueue_stable_done_bufs(bufs_to_flush* vol, data_buf_interface* dbuf) {
  size_t n;
  {
    std::lock_guard g(cb_lock_);
    move_run(vol->stable_bufs_, stable_bufs_list_, nullptr, dbuf);
    n = announce();
  }
  wake(n);
}

void CallbackHandler::do_work() {
  if (!have_work_.load()) {
    // Nothing queued: no need of the lock the store's threads take. The
    // bit is cleared first and the flag read again after: an enqueue that
    // raised the flag before the clear is seen and its bit set again, one
    // after it sets the bit itself.
    pool_.work_done(work);
    if (have_work_.load()) pool_.work_added(work, 0);
    return;
  }
  wb_done_list written;
  flush_list flushed;
  stable_list committed;
  std::vector<StateMachine*> sms;
  {
    std::lock_guard g(cb_lock_);
    size_t taken = take_front(wb_bufs_list_, written, pass_batch);
    taken += take_front(flush_bufs_list_, flushed, pass_batch);
    taken += take_front(stable_bufs_list_, committed, pass_batch);
    taken += flush_done_sms_.size();
    sms.swap(flush_done_sms_);
    // What is left keeps the passes it needs counted (none once the lists
    // are empty: the next enqueue counts afresh). Only a pass that found
    // nothing clears the bit, here under the lock the producers count
    // under: a bit set after this look is never lost, and the worker that
    // emptied the lists looks once more before it sleeps.
    const size_t left = passes_wanted();
    if (announced_ > left) {
      pool_.work_consumed(work, announced_ - left);
      announced_ = left;
      if (left == 0) have_work_.store(false);
    }
    if (taken == 0) {
      pool_.work_done(work);
      return;
    }
  }
  for (StateMachine* m : sms) {
    m->send_event(sm::fsync_done, nullptr);
    m->release();
  }
  complete_all(written, [](data_buf_interface* b) { b->write_done(); });
  complete_all(flushed, [](data_buf_interface* b) { b->fsync_done(false); });
  complete_all(committed, [](data_buf_interface* b) { b->stable(); });
}

// ---- the callbacks ------------------------------------------------------------

void vud_read_cb(void* read_cookie) {
  auto* cb = static_cast<read_callback_data*>(read_cookie);
  cb->sm->send_event(sm::read_done, cb);
}

void vud_addWriteBuf(void* vcookie, void* wcookie, uint64_t seq, tw_emap* emap) {
  auto* vol = static_cast<CallbackHandler::bufs_to_flush*>(vcookie);
  auto* buf = static_cast<data_buf_interface*>(wcookie);
  std::lock_guard g(vol->lock_);
  TQ_ASSERT(seq > vol->last_write_seq_.load(std::memory_order_relaxed));
  TQ_ASSERT(seq > vol->last_flush_seq_.load(std::memory_order_relaxed));
  TQ_ASSERT(seq > vol->last_unstable_flush_seq_.load(std::memory_order_relaxed));
  TQ_ASSERT(buf->seq_ == 0);
  buf->seq_ = seq;
  buf->vud_read_cookie_ = emap;
  vol->last_write_seq_.store(seq, std::memory_order_release);
  tracepoint(tq_request, vud_add_writebuf, buf->sm_id(), seq, uint64_t(reinterpret_cast<uintptr_t>(emap)));
  vol->wbdone_bufs_.push_back(*buf);
  vol->flush_bufs_.push_back(*buf);
  vol->stable_bufs_.push_back(*buf);
}

void vud_queueWriteDone(void* vcookie, void* begin, void* end) {
  auto* vol = static_cast<CallbackHandler::bufs_to_flush*>(vcookie);
  vol->handler().enqueue_wb_done_buf(vol, static_cast<data_buf_interface*>(begin),
                                     static_cast<data_buf_interface*>(end));
}

void vud_fsyncDone_cb(void* vcookie, uint64_t seq, void* cookie, bool fsync) {
  auto* vol = static_cast<CallbackHandler::bufs_to_flush*>(vcookie);
  auto* buf = static_cast<data_buf_interface*>(cookie);
  TQ_ASSERT(buf == nullptr || buf->seq_ == seq);
  std::vector<StateMachine*> released;
  std::lock_guard g(vol->lock_);
  if (fsync) {
    TQ_ASSERT(vol->last_flush_seq_.load(std::memory_order_relaxed) <= seq);
    vol->last_flush_seq_.store(seq, std::memory_order_release);
    // Only a durable flush answers the machines waiting for one: the other
    // kind means no more than "journal written", and the data device may
    // still hold the writes in its cache.
    auto& w = vol->flush_waiters_;
    auto keep = std::stable_partition(w.begin(), w.end(), [seq](const auto& e) { return e.second > seq; });
    for (auto it = keep; it != w.end(); ++it) released.push_back(it->first);
    w.erase(keep, w.end());
  } else {
    TQ_ASSERT(vol->last_unstable_flush_seq_.load(std::memory_order_relaxed) <= seq);
    vol->last_unstable_flush_seq_.store(seq, std::memory_order_release);
  }
  vol->handler().enqueue_flush_done_bufs(vol, buf, std::move(released), vol->dev_id(), seq);
}

void vud_update_cb(void* vcookie, uint64_t seq, void* cookie) {
  auto* vol = static_cast<CallbackHandler::bufs_to_flush*>(vcookie);
  auto* buf = static_cast<data_buf_interface*>(cookie);
  TQ_ASSERT(buf != nullptr && buf->seq_ == seq);
  std::lock_guard g(vol->lock_);
  vol->last_stable_seq_.store(seq, std::memory_order_release);
  vol->handler().enqueue_stable_done_bufs(vol, buf);
}

uint32_t vud_crc_calculate(const void* buf, size_t size) { return Checksum::instance()->calculate(buf, size, 0); }

void vud_err_cb(uint32_t /*pid*/) {
  tq::report_node_error(tq::node_err_metadata, __FILE_NAME__, __func__, __LINE__, tq::node_alert_invalid, nullptr);
  std::abort();
}

net::Timestamp tw_version_to_timestamp(const tw_version& v) noexcept {
  net::Timestamp ts;
  ts.version_ = v.tw_cversion;
  ts.time_ = v.tw_version;
  ts.node_ = net::node_id(0xFFFFFFFFu);
  ts.error_ = 0;
  return ts;
}

}  // namespace repl::target::tqv
