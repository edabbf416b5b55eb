// The native volume store's completion callbacks and the callback handler.
// See vud_callbacks.h.
#include "vud/vud_callbacks.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <thread>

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

// Links the chain from `newest` (through handoff_next_[k], newest first)
// onto the tail of `l` in hand-over order.
template <class List>
void append_chain(List& l, data_buf_interface* newest, unsigned k) {
  List chain;
  while (newest != nullptr) {
    data_buf_interface* next = newest->handoff_next_[k];
    chain.push_front(*newest);
    newest = next;
  }
  l.splice_after(l.empty() ? l.before_begin() : l.last(), chain);
}

// Moves up to `most` buffers of the head of `src` to the tail of `out`;
// returns how many moved.
template <class List>
size_t move_head(List& src, List& out, size_t most) {
  const size_t n = std::min(src.size(), most);
  if (n == 0) return 0;
  if (n == src.size()) {
    out.splice_after(out.empty() ? out.before_begin() : out.last(), src);
    return n;
  }
  auto last = src.begin();
  std::advance(last, n - 1);
  out.splice_after(out.empty() ? out.before_begin() : out.last(), src, src.before_begin(), last, n);
  return n;
}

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

CallbackHandler::CallbackHandler(tq::thread_pool& pool, size_t list_cap) : pool_(pool), list_cap_(list_cap) {
  TQ_ASSERT(list_cap >= 1 && list_cap <= max_counted);
}

CallbackHandler::~CallbackHandler() {
  std::lock_guard g(cb_lock_);
  flush_bufs_list_.clear();
  stable_bufs_list_.clear();
  wb_bufs_list_.clear();
  std::lock_guard s(spill_lock_);
  flush_spill_.clear();
  stable_spill_.clear();
  wb_spill_.clear();
}

size_t CallbackHandler::queued() const {
  std::lock_guard g(cb_lock_);
  const uint64_t s = state_.load();
  size_t n = flush_done_sms_.size();
  for (unsigned k = 0; k < 3; ++k) n += size_t(count_of(s, k));
  std::lock_guard sg(spill_lock_);
  return n + wb_spill_.size() + flush_spill_.size() + stable_spill_.size();
}

bool CallbackHandler::count_in(list_kind k, size_t n, uint64_t flags, size_t& more) noexcept {
  const uint64_t bufs = counted(k, n);
  // No list counts past list_cap_: adding nothing always fits.
  const uint64_t refuse = n != 0 ? spill_bit(k) : 0;
  uint64_t old = state_.load();
  for (;;) {
    if ((old & refuse) != 0 || count_of(old, k) + n > list_cap_) return false;
    const uint64_t now = (old + bufs) | flags;
    const size_t was = passes(old);
    more = passes(now) - was;
    // Into the pool before state_ shows them: a pass that lowers state_
    // takes back no more than the pool holds.
    if (more != 0) pool_.work_added(work, more);
    if (state_.compare_exchange_weak(old, now)) {
      // A pass that found state_ at 0 may have cleared the bit after
      // work_added set it and before the swap: set it again. The pass
      // clears it and then reads state_; we swapped and now read the bit.
      if (was == 0 && now != 0 && ((pool_.pending_work() >> work) & 1) == 0) pool_.work_added(work, 0);
      return true;
    }
    if (more != 0) pool_.work_consumed(work, more);
  }
}

size_t CallbackHandler::count_flags(uint64_t flags) noexcept {
  TQ_ASSERT((flags & ~flag_bits) == 0);
  size_t more = 0;
  const bool counted_in = count_in(written, 0, flags, more);
  TQ_ASSERT(counted_in);
  return more;
}

void CallbackHandler::count_out(uint64_t taken) noexcept {
  const uint64_t bufs = taken & ~flag_bits;
  uint64_t old = state_.load();
  uint64_t now;
  do {
    now = (old - bufs) & ~(taken & flag_bits);
  } while (!state_.compare_exchange_weak(old, now));
  if (const size_t less = passes(old) - passes(now); less != 0) pool_.work_consumed(work, less);
}

void CallbackHandler::push(list_kind k, const chain& c) noexcept {
  data_buf_interface* top = handoff_[k].load(std::memory_order_relaxed);
  do {
    c.oldest->handoff_next_[k] = top;
  } while (!handoff_[k].compare_exchange_weak(top, c.newest, std::memory_order_release, std::memory_order_relaxed));
}

void CallbackHandler::hand_over(list_kind k, const chain& c) noexcept {
  if (c.n == 0) return;
  size_t more = 0;
  if (c.n <= list_cap_ && count_in(k, c.n, 0, more))
    push(k, c);
  else
    more = spill(k, c);
  wake(more);
}

size_t CallbackHandler::spill(list_kind k, const chain& c) noexcept {
  std::lock_guard g(spill_lock_);
  // The bit cannot change meanwhile: it is set and cleared under this lock.
  size_t more = 0;
  if ((state_.load() & spill_bit(k)) == 0) {
    // The passes may have made room since.
    if (c.n <= list_cap_ && count_in(k, c.n, 0, more)) {
      push(k, c);
      return more;
    }
    more = count_flags(spill_bit(k));
  }
  switch (k) {
    case written:
      append_chain(wb_spill_, c.newest, k);
      break;
    case flushed:
      append_chain(flush_spill_, c.newest, k);
      break;
    case committed:
      append_chain(stable_spill_, c.newest, k);
      break;
  }
  return more;
}

void CallbackHandler::wake(size_t n) noexcept {
  // The pool wakes no one while the workers it counts busy cover the work.
  if (n != 0) pool_.wake_up_workers(long(n));
}

namespace {

// Unlinks the run first..last of `src` (from its head when `first` is
// null) into a chain of list `k`, newest first. The run must be on `src`,
// in that order: anything else is a broken store invariant.
template <class List, class Chain>
Chain unlink_run(List& src, data_buf_interface* first, data_buf_interface* last, unsigned k) {
  auto prev = src.before_begin();
  if (first != nullptr) {
    for (;; ++prev) {
      const auto next = std::next(prev);
      TQ_ASSERT(next != src.end());
      if (&*next == first) break;
    }
  }
  Chain c;
  for (;;) {
    const auto it = std::next(prev);
    TQ_ASSERT(it != src.end());
    data_buf_interface* b = &*it;
    src.erase_after(prev);
    b->handoff_next_[k] = c.newest;
    c.newest = b;
    if (c.oldest == nullptr) c.oldest = b;
    ++c.n;
    if (b == last) return c;
  }
}

}  // namespace

template <class List>
void CallbackHandler::splice_pushed(list_kind k, List& l) noexcept {
  // Looked at before it is taken: an empty chain costs its pushers nothing.
  data_buf_interface* b = handoff_[k].load(std::memory_order_relaxed);
  if (b != nullptr) b = handoff_[k].exchange(nullptr, std::memory_order_acquire);
  if (b != nullptr) append_chain(l, b, k);
}

template <class List>
size_t CallbackHandler::take(list_kind k, uint64_t seen, List& l, List& spill, List& out, size_t& spilled) {
  splice_pushed(k, l);
  size_t n = move_head(l, out, pass_batch);
  if (n == pass_batch || (seen & spill_bit(k)) == 0) return n;
  std::lock_guard g(spill_lock_);
  // An earlier pass may have emptied the spill since `seen`.
  if ((state_.load() & spill_bit(k)) == 0) return n;
  // A volume's runs before its first spilled one were pushed before it
  // spilled: they are on the chain by now, and go first.
  splice_pushed(k, l);
  n += move_head(l, out, pass_batch - n);
  if (!l.empty()) return n;
  spilled += move_head(spill, out, pass_batch - n);
  // The spill is the list's tail: once empty, runs are counted again.
  if (spill.empty()) count_out(spill_bit(k));
  return n;
}

void CallbackHandler::enqueue_wb_done_buf(bufs_to_flush* vol, data_buf_interface* begin, data_buf_interface* end) {
  hand_over(written, unlink_run<wb_done_list, chain>(vol->wbdone_bufs_, begin, end, written));
}

void CallbackHandler::enqueue_flush_done_bufs(bufs_to_flush* vol, data_buf_interface* dbuf,
                                              std::vector<StateMachine*>&& sms, dm::dev_id dev, uint64_t seq) {
  chain c;
  if (dbuf != nullptr) c = unlink_run<flush_list, chain>(vol->flush_bufs_, nullptr, dbuf, flushed);
  if (!sms.empty()) {
    // Counted before the buffers: a pass answers the machines no later
    // than it completes the buffers.
    size_t more;
    {
      std::lock_guard g(cb_lock_);
      flush_done_sms_.insert(flush_done_sms_.end(), sms.begin(), sms.end());
      more = count_flags(machines_bit);
    }
    wake(more);
  }
  hand_over(flushed, c);
  const uint64_t s = state_.load(std::memory_order_relaxed);
  tracepoint(tq_request, pending_callbacks_size, count_of(s, written), count_of(s, flushed), dev, int(fsync), seq);
}

void CallbackHandler::enqueue_stable_done_bufs(bufs_to_flush* vol, data_buf_interface* dbuf) {
  hand_over(committed, unlink_run<stable_list, chain>(vol->stable_bufs_, nullptr, dbuf, committed));
}

void CallbackHandler::no_work() noexcept {
  // The bit is cleared first and state_ read again after: a store thread
  // that counted before the clear is seen and the bit set again, one that
  // counts after it sets the bit itself (count_in).
  pool_.work_done(work);
  if (state_.load() != 0) pool_.work_added(work, 0);
}

void CallbackHandler::do_work() {
  // Nothing counted: no need of the lock.
  const uint64_t seen = state_.load();
  if (seen == 0) return no_work();
  wb_done_list written_bufs;
  flush_list flushed_bufs;
  stable_list committed_bufs;
  std::vector<StateMachine*> sms;
  uint64_t taken = 0;
  size_t spilled = 0;
  {
    std::lock_guard g(cb_lock_);
    taken |= counted(written, take(written, seen, wb_bufs_list_, wb_spill_, written_bufs, spilled));
    taken |= counted(flushed, take(flushed, seen, flush_bufs_list_, flush_spill_, flushed_bufs, spilled));
    taken |= counted(committed, take(committed, seen, stable_bufs_list_, stable_spill_, committed_bufs, spilled));
    if (!flush_done_sms_.empty()) {
      sms.swap(flush_done_sms_);
      taken |= machines_bit;
    }
    // What is left keeps the passes it needs counted. The bit stays: the
    // worker that emptied the lists looks once more before it sleeps.
    if (taken != 0) count_out(taken);
  }
  if (taken == 0 && spilled == 0) {
    // Another pass took what was counted, or a store thread counted its
    // run and has not pushed it yet: look again, after it had a turn.
    if (state_.load() == 0) return no_work();
    std::this_thread::yield();
    return;
  }
  for (StateMachine* m : sms) {
    m->send_event(sm::fsync_done, nullptr);
    m->release();
  }
  complete_all(written_bufs, [](data_buf_interface* b) { b->write_done(); });
  complete_all(flushed_bufs, [](data_buf_interface* b) { b->fsync_done(false); });
  complete_all(committed_bufs, [](data_buf_interface* b) { b->stable(); });
}

// ---- the callbacks ------------------------------------------------------------

void vud_read_cb(void* read_cookie) {
  auto* cb = static_cast<read_callback_data*>(read_cookie);
  cb->sm->send_event(sm::read_done, cb);
}

void vud_addWriteBuf(void* vcookie, void* wcookie, uint64_t seq, tw_emap* emap) {
  auto* vol = static_cast<CallbackHandler::bufs_to_flush*>(vcookie);
  auto* buf = static_cast<data_buf_interface*>(wcookie);
  TQ_ASSERT(seq > vol->last_write_seq_.load(std::memory_order_relaxed));
  TQ_ASSERT(buf->seq_ == 0);
  buf->seq_ = seq;
  buf->vud_read_cookie_ = emap;
  tracepoint(tq_request, vud_add_writebuf, buf->sm_id(), seq, uint64_t(reinterpret_cast<uintptr_t>(emap)));
  // The written list is this (the writer) thread's alone.
  vol->wbdone_bufs_.push_back(*buf);
  std::lock_guard g(vol->lock_);
  TQ_ASSERT(seq > vol->last_flush_seq_.load(std::memory_order_relaxed));
  TQ_ASSERT(seq > vol->last_unstable_flush_seq_.load(std::memory_order_relaxed));
  vol->last_write_seq_.store(seq, std::memory_order_release);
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
