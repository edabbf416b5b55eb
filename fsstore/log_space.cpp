// Log space: reservations with their fair wait, segment references and the
// reuse of segments in log order, the flush handlers, sync waiters at shut
// down.
//
// available_ is the log space reservations may still take, buf_available_
// the room of the in-memory ring; a reservation takes from both, as the
// worst case of what its records will occupy. Segments are freed only from
// the tail (the oldest segment in use) forward, so a reference on an old
// segment keeps every newer one in use too.
#include <chrono>
#include <thread>

#include "fsstore/log.h"
#include "fsstore/writeback.h"
#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/sm.h"
#include "trace/log_wb_tp.h"

namespace {
// Per-record overhead of a reservation: below version 6 a 16-byte page
// header, from version 6 a 32-byte one, with record header and slack.
constexpr uint64_t overhead_v5 = 64;
constexpr uint64_t overhead_v6 = 80;
}  // namespace

void Log::tell(woken_list& woken) {
  for (waiter* w : woken) w->wait_done();
}

uint64_t Log::space_required(size_t num_records, size_t len) const {
  std::lock_guard<tq::mutex> g(lock_);
  return space_required_locked(num_records, len);
}

uint64_t Log::space_required_locked(size_t num_records, size_t len) const {
  const uint64_t h = hdr_->version() < log_fmt::log_pages_checksummed_version ? overhead_v5 : overhead_v6;
  const uint64_t pages = (uint64_t(len) + page_size_ - 1) / page_size_;
  return uint64_t(len) + 2 * page_size_ + h * (uint64_t(num_records) + pages + 1);
}

bool Log::try_reserve_locked(Tx& tx, uint64_t reserve_len) {
  if (available_ < reserve_len || buf_available_ < reserve_len || !space_waiters_.empty()) return false;
  TQ_ASSERT(tx.reserved_ + reserve_len >= tx.reserved_);
  tx.reserved_ += reserve_len;
  available_ -= reserve_len;
  buf_available_ -= reserve_len;
  return true;
}

void Log::reserve(Tx& tx, size_t num_records, size_t payload, sched::parameters p) {
  woken_list woken;
  std::unique_lock<tq::mutex> lk(lock_);
  const uint64_t len = space_required_locked(num_records, payload);
  bool granted = try_reserve_locked(tx, len);
  // Segments that never held a reference are freed by no release: the
  // tail is looked at here too.
  if (!granted && free_tail_locked(woken)) granted = try_reserve_locked(tx, len);
  if (!granted) {
    // The waiter is granted its whole reserved_ at once when it fits.
    TQ_ASSERT(tx.reserved_ + len >= tx.reserved_);
    tx.reserved_ += len;
    space_waiters_.emplace(p.origin, p.device_queue, space_waiter{&tx, p.cost});
  }
  maybe_start_flush(lk);
  if (lk.owns_lock()) lk.unlock();
  tell(woken);
  if (granted) {
    if (tx.sm_ != nullptr) tx.sm_->send_self(sm::success, &tx);
  } else {
    tracepoint(log_wb, log_full, tx.sm_ != nullptr ? tx.sm_->id() : 0);
  }
}

bool Log::try_reserve(Tx& tx, size_t num_records, size_t len) {
  woken_list woken;
  std::unique_lock<tq::mutex> lk(lock_);
  const uint64_t n = space_required_locked(num_records, len);
  bool granted = try_reserve_locked(tx, n);
  if (!granted && free_tail_locked(woken)) granted = try_reserve_locked(tx, n);
  maybe_start_flush(lk);
  if (lk.owns_lock()) lk.unlock();
  tell(woken);
  return granted;
}

void Log::unreserve(Tx& tx) {
  if (tx.reserved_ == 0) return;
  woken_list woken;
  {
    std::lock_guard<tq::mutex> g(lock_);
    available_ += tx.reserved_;
    buf_available_ += tx.reserved_;
    tx.reserved_ = 0;
    wake_space_waiters_locked(woken);
  }
  tell(woken);
}

void Log::wake_space_waiters_locked(woken_list& woken) {
  while (!space_waiters_.empty()) {
    Tx* tx = space_waiters_.front().tx;
    if (tx->reserved_ > available_ || tx->reserved_ > buf_available_) break;
    available_ -= tx->reserved_;
    buf_available_ -= tx->reserved_;
    space_waiters_.pop();
    woken.push_back(tx);
  }
}

// Asks the flush handlers to push data out once less than two segments are
// left; they are asked again only after space climbed back to three.
void Log::maybe_start_flush(std::unique_lock<tq::mutex>& lk) {
  if (available_ >= 2 * segment_size() || flush_started_) return;
  flush_started_ = true;
  const uint64_t avail = available_;
  lk.unlock();
  tracepoint(log_wb, force_flush, avail, size_);
  for (auto& fn : flush_handlers_) fn();
}

bool Log::has_space(uint32_t len) {
  std::lock_guard<tq::mutex> g(lock_);
  return has_space_locked(len);
}

bool Log::has_space_locked(uint64_t len) const {
  const uint64_t seg = segment_size();
  const uint64_t left = seg - (lsn_ % size_) % seg;
  if (len + sizeof(Record) < left) return true;
  return refs_[(seg_no(lsn_) + 1) % num_segments].load(std::memory_order_acquire) == 0;
}

void Log::acquire(lsn_t lsn, uint32_t num_refs) {
  TQ_ASSERT(num_refs > 0);
  refs_[seg_no(lsn)].fetch_add(num_refs, std::memory_order_relaxed);
  if (debug_log_refs_) {
    std::lock_guard<tq::mutex> g(outstanding_refs_lock_);
    outstanding_refs_.emplace(lsn, outstanding_ref{RecordType::invalid, num_refs});
  }
}

void Log::release(lsn_t lsn, uint32_t num_refs) {
  if (lsn == invalid_lsn) return;
  if (debug_log_refs_) {
    std::lock_guard<tq::mutex> g(outstanding_refs_lock_);
    auto res = outstanding_refs_.equal_range(lsn);
    TQ_ASSERT(res.first != res.second);
    uint32_t remain = num_refs;
    for (auto it = res.first; it != res.second && remain != 0;) {
      const uint32_t take = std::min(remain, it->second.count_);
      it->second.count_ -= take;
      remain -= take;
      it = it->second.count_ == 0 ? outstanding_refs_.erase(it) : std::next(it);
    }
    TQ_ASSERT(!remain);
  }
  std::atomic<uint32_t>* refcnt = &refs_[seg_no(lsn)];
  const uint32_t count = num_refs;
  TQ_ASSERT(refcnt->load(std::memory_order_relaxed) >= count);
  // acq_rel: the thread that drops the last reference sees every write of
  // the holders before it frees the segment.
  if (refcnt->fetch_sub(count, std::memory_order_acq_rel) == count) release_segments();
}

uint32_t Log::refs(int seg_no) const {
  TQ_ASSERT(0 <= seg_no && seg_no < num_segments);
  return refs_[seg_no].load(std::memory_order_acquire);
}

void Log::release_segments() {
  woken_list woken;
  std::unique_lock<tq::mutex> lk(lock_);
  if (!free_tail_locked(woken)) return;
  lk.unlock();
  tell(woken);
}

// Frees segments from the tail while the tail holds no reference and is not
// the segment being written, then wakes the space waiters that now fit.
bool Log::free_tail_locked(woken_list& woken) {
  const int curr = seg_no(lsn_);
  auto tail_free = [&] {
    return last_used_seg_ != curr && refs_[last_used_seg_].load(std::memory_order_acquire) == 0;
  };
  if (!tail_free()) return false;
  while (tail_free()) {
    available_ += segment_size();
    LOG_DEBUG("%s: %s lsn %ld curr %d last seg %d avail %ld\n", "release_segments", path_.c_str(), long(lsn_), curr,
              last_used_seg_, long(available_));
    last_used_seg_ = (last_used_seg_ + 1) % num_segments;
  }
  wake_space_waiters_locked(woken);
  if (available_ >= 3 * segment_size()) flush_started_ = false;
  return true;
}

void Log::calc_available() {
  std::unique_lock<tq::mutex> lk(lock_);
  const int curr = seg_no(lsn_);
  available_ = 0;
  int seg = (curr + 1) % num_segments;
  while (seg != curr && refs_[seg].load(std::memory_order_acquire) == 0) {
    available_ += segment_size();
    seg = (seg + 1) % num_segments;
  }
  last_used_seg_ = seg;
  buf_available_ = stable_lsn_ + ring_limit() - lsn_;
  maybe_start_flush(lk);
}

void Log::register_flush_handler(std::function<void()> fn) {
  std::lock_guard<tq::mutex> g(lock_);
  flush_handlers_.push_back(std::move(fn));
}

void Log::force_flush() {
  auto any_ref = [&] {
    for (auto& r : refs_)
      if (r.load(std::memory_order_acquire) != 0) return true;
    return false;
  };
  std::unique_lock<tq::mutex> lk(lock_);
  while (any_ref()) {
    lk.unlock();
    for (auto& fn : flush_handlers_) fn();
    {
      tq::blocking_guard g;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lk.lock();
  }
}

void Log::add_sync_waiter(waiter& w, lsn_t lsn) {
  std::unique_lock<tq::mutex> lk(lock_);
  if (shutdown_) {
    lk.unlock();
    w.release();
    return;
  }
  add_sync_waiter_locked(w, lsn);
}

void Log::add_sync_waiter_locked(waiter& w, lsn_t lsn) {
  // Sorted by LSN, ties in arrival order.
  auto it = sync_waiters_.end();
  while (it != sync_waiters_.begin() && std::prev(it)->first > lsn) --it;
  sync_waiters_.emplace(it, lsn, &w);
}

void Log::shutdown() {
  {
    std::lock_guard<tq::mutex> g(lock_);
    shutdown_ = true;
  }
  // Batches not written yet are dropped: their waiters are released below,
  // and the next start replays what reached the disk.
  io::writeback_list::instance_.log_shutdown(*this);
  std::deque<std::pair<lsn_t, waiter*>> waiters;
  {
    std::lock_guard<tq::mutex> g(lock_);
    waiters.swap(sync_waiters_);
  }
  for (auto& [lsn, w] : waiters) w->release();
}
