// Pages and log records of the write-log buffer pool: per-thread free lists
// (pages under the thread's own uncontended spin lock, records without a
// lock), the global lists and the page waiters under lock_, and the record
// budget in log_space_pool_. A waiter the global list cannot serve takes
// back the pages parked on every thread's list: a thread that went idle
// would otherwise keep them from it for good.
#include <sys/mman.h>

#include <algorithm>

#include "coordinator/shm_pool.h"
#include "runtime/sm.h"
#include "runtime/thread_ids.h"
#include "runtime/tq_assert.h"

namespace shm {

namespace {

constexpr size_t refill_pages = buf_pool::max_pages_per_thread / 2;      // 128
constexpr size_t record_batch = buf_pool::max_records_per_thread / 2;   // 64

void store_type(buf_pool::log_write_record& rec, buf_pool::log_record_type t) {
  // Release: the fields and page records written before are in memory
  // before the type says the record counts.
  std::atomic_ref<uint8_t>(reinterpret_cast<uint8_t&>(rec.type)).store(uint8_t(t), std::memory_order_release);
}

// Moves the last n entries of `from`, in list order, into the iovecs.
void take_last(std::vector<char*>& from, iovec* iov, size_t n) {
  TQ_ASSERT(from.size() >= n);
  const size_t base = from.size() - n;
  for (size_t i = 0; i < n; ++i) iov[i] = iovec{from[base + i], layout::page_size};
  from.resize(base);
}

}  // namespace

buf_pool::PerThreadAlloc& buf_pool::my_lists() {
  const size_t id = size_t(tq::thread::id());
  TQ_ASSERT(id < per_thread_free_lists_.size());
  return per_thread_free_lists_[id];
}

std::unique_lock<tq::mutex> buf_pool::take_lock() {
  lock_count_.fetch_add(1, std::memory_order_relaxed);
  return std::unique_lock<tq::mutex>(lock_);
}

size_t buf_pool::thread_free_pages() const {
  PerThreadAlloc& t = const_cast<buf_pool*>(this)->my_lists();
  std::lock_guard g(t.pages_lock);
  return t.free_list.size();
}
size_t buf_pool::thread_free_records() const {
  return const_cast<buf_pool*>(this)->my_lists().free_records.size();
}
size_t buf_pool::global_free_records() {
  std::lock_guard g(lock_);
  return record_free_list_.size();
}

size_t buf_pool::free_records_unsafe() {
  size_t n = global_free_records();
  for (const PerThreadAlloc& t : per_thread_free_lists_) n += t.free_records.size();
  return n;
}

uint64_t buf_pool::allocated_unsafe() const {
  uint64_t free = free_list_size();
  for (const PerThreadAlloc& t : per_thread_free_lists_) {
    std::lock_guard g(t.pages_lock);
    free += t.free_list.size();
  }
  return max_allocs_ >= free ? max_allocs_ - free : 0;
}

bool buf_pool::is_shm_buf(const void* p) const {
  return max_allocs_ != 0 && static_cast<const char*>(p) >= buf_mem_;
}

uint32_t buf_pool::page_index(const void* base) const {
  const char* p = static_cast<const char*>(base);
  TQ_ASSERT(p >= buf_mem_);
  const uint64_t off = uint64_t(p - buf_mem_);
  TQ_ASSERT(off % layout::page_size == 0 && off / layout::page_size < max_allocs_);
  return uint32_t(off / layout::page_size);
}

void buf_pool::debug_alloc(const iovec* iov, size_t cnt) {
  if (!debug_) return;
  std::lock_guard g(lock_);
  for (size_t i = 0; i < cnt; ++i) {
    char* p = static_cast<char*>(iov[i].iov_base);
    TQ_ASSERT(in_use_.insert(p).second);
    TQ_ASSERT(::mprotect(p, layout::page_size, PROT_READ | PROT_WRITE) == 0);
  }
}

void buf_pool::debug_free(const iovec* iov, size_t cnt) {
  if (!debug_) return;
  std::lock_guard g(lock_);
  for (size_t i = 0; i < cnt; ++i) {
    char* p = static_cast<char*>(iov[i].iov_base);
    TQ_ASSERT(in_use_.erase(p) == 1);
    TQ_ASSERT(::mprotect(p, layout::page_size, PROT_READ) == 0);
  }
}

void buf_pool::mprotectv(iovec* iov, int iovcnt, int prot) {
  if (!debug_) return;
  std::lock_guard g(lock_);
  for (int i = 0; i < iovcnt; ++i) {
    char* p = static_cast<char*>(iov[i].iov_base);
    TQ_ASSERT(in_use_.count(p) == 1 && iov[i].iov_len == layout::page_size);
    TQ_ASSERT(::mprotect(p, layout::page_size, prot) == 0);
  }
}

// lock_ held: the thread's list keeps its first `keep` pages, the rest go
// to the end of the global list.
void buf_pool::move_to_global(PerThreadAlloc& t, size_t keep) {
  std::lock_guard g(t.pages_lock);
  std::vector<char*>& from = t.free_list;
  if (from.size() <= keep) return;
  free_list_.insert(free_list_.end(), from.begin() + ptrdiff_t(keep), from.end());
  from.resize(keep);
  set_free_count();
}

// lock_ held: every thread's parked pages go to the global list; whether
// there were any.
bool buf_pool::reclaim_parked_pages() {
  const size_t before = free_list_.size();
  for (PerThreadAlloc& t : per_thread_free_lists_) move_to_global(t, 0);
  return free_list_.size() != before;
}

// Without lock_: the thread's own list serves when no waiter is queued.
bool buf_pool::alloc_fast(iovec* iov, size_t cnt, PerThreadAlloc& t) {
  if (num_waiters_.load(std::memory_order_relaxed) != 0) return false;
  {
    std::lock_guard g(t.pages_lock);
    if (t.free_list.size() < cnt) return false;
    take_last(t.free_list, iov, cnt);
  }
  debug_alloc(iov, cnt);
  return true;
}

// lock_ held: global pages first, then the thread's; the thread's list is
// refilled to 128 pages when the global list can spare them.
bool buf_pool::alloc_locked(iovec* iov, size_t cnt, PerThreadAlloc& t) {
  std::lock_guard g(t.pages_lock);
  std::vector<char*>& mine = t.free_list;
  if (!waiters_.empty() || free_list_.size() + mine.size() < cnt) return false;
  if (free_list_.size() < cnt) {
    const size_t from_global = free_list_.size();
    take_last(free_list_, iov, from_global);
    take_last(mine, iov + from_global, cnt - from_global);
  } else {
    take_last(free_list_, iov, cnt);
  }
  if (mine.size() < refill_pages) {
    const size_t shortfall = refill_pages - mine.size();
    if (free_list_.size() > shortfall) {
      mine.insert(mine.end(), free_list_.end() - ptrdiff_t(shortfall), free_list_.end());
      free_list_.resize(free_list_.size() - shortfall);
    }
  }
  set_free_count();
  return true;
}

void buf_pool::alloc(iovec* iov, size_t cnt, StateMachine& sm, sched::queue_parameters qp) {
  TQ_ASSERT(cnt <= max_allocs_);
  PerThreadAlloc& mine = my_lists();
  if (alloc_fast(iov, cnt, mine)) {
    sm.send_self(sm::buffers_allocated, nullptr);
    return;
  }
  auto g = take_lock();
  if (alloc_locked(iov, cnt, mine)) {
    g.unlock();
    debug_alloc(iov, cnt);
    sm.send_self(sm::buffers_allocated, nullptr);
    return;
  }
  waiters_.emplace(qp, cnt, iov, &sm);
  num_waiters_.store(num_waiters_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  move_to_global(mine, 0);
  wake_up_waiters();
}

bool buf_pool::try_alloc(iovec* iov, size_t cnt) {
  TQ_ASSERT(cnt <= max_allocs_);
  PerThreadAlloc& mine = my_lists();
  if (alloc_fast(iov, cnt, mine)) return true;
  auto g = take_lock();
  if (!alloc_locked(iov, cnt, mine)) return false;
  g.unlock();
  debug_alloc(iov, cnt);
  return true;
}

// lock_ held. The waiter the scheduler serves next blocks every other one,
// cancelled or not, until enough pages are free for it; when the global
// list is short, the pages parked on the threads' lists come back first.
void buf_pool::wake_up_waiters() {
  bool reclaimed = false;
  while (!waiters_.empty()) {
    waiter& w = waiters_.front();
    if (free_list_.size() < w.cnt_ && !reclaimed) {
      reclaimed = true;
      reclaim_parked_pages();
    }
    if (free_list_.size() < w.cnt_) break;
    if (!w.cancelled()) {
      take_last(free_list_, w.iov_, w.cnt_);
      set_free_count();
      if (debug_) {
        for (size_t i = 0; i < w.cnt_; ++i) {
          char* p = static_cast<char*>(w.iov_[i].iov_base);
          TQ_ASSERT(in_use_.insert(p).second);
          TQ_ASSERT(::mprotect(p, layout::page_size, PROT_READ | PROT_WRITE) == 0);
        }
      }
      StateMachine* sm = w.sm_;
      waiters_.pop();
      sm->send_event(sm::buffers_allocated, nullptr);
    } else {
      waiters_.pop();
    }
    num_waiters_.store(num_waiters_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
}

void buf_pool::cancel_alloc(iovec* iov, size_t cnt, StateMachine& sm, uint64_t tag) {
  auto g = take_lock();
  bool found = false;
  auto& queues = waiters_.queues();
  if (auto it = queues.find(tag); it != queues.end()) {
    for (waiter& w : it->value.items_) {
      if (w.sm_ == &sm) {
        w.sm_ = nullptr;
        w.iov_ = nullptr;
        found = true;
        break;
      }
    }
  }
  g.unlock();
  if (found) {
    sm.send_self(sm::buffers_allocated, nullptr);
    return;
  }
  // Already granted: the pages are in the iovecs.
  free(iov, int(cnt));
}

void buf_pool::free(iovec* iov, int cnt) {
  if (page_free_hook != nullptr) page_free_hook(iov, cnt);
  PerThreadAlloc& mine = my_lists();
  for (int i = 0; i < cnt; ++i) {
    TQ_ASSERT(iov[i].iov_len == layout::page_size);
    (void)page_index(iov[i].iov_base);
  }
  // Before the pages are on the list, where another thread may take them.
  debug_free(iov, size_t(cnt));
  size_t parked;
  {
    std::lock_guard g(mine.pages_lock);
    for (int i = 0; i < cnt; ++i) mine.free_list.push_back(static_cast<char*>(iov[i].iov_base));
    parked = mine.free_list.size();
  }
  // Read after the list's lock: a waiter queued before a reclaim that
  // missed these pages is seen here.
  if (num_waiters_.load(std::memory_order_relaxed) != 0) {
    auto g = take_lock();
    move_to_global(mine, 0);
    wake_up_waiters();
  } else if (parked > max_pages_per_thread) {
    auto g = take_lock();
    move_to_global(mine, refill_pages);
    wake_up_waiters();
  }
}

void buf_pool::log_reserve(rm::reservation& res, StateMachine& sm, sched::queue_parameters qp) {
  log_space_pool_->acquire(1, res, sm, sm::success, qp);
}

void buf_pool::cancel_log_reserve(rm::reservation& res, StateMachine& sm, uint64_t tag) {
  std::unique_lock g(log_space_pool_->lock());
  auto& queues = log_space_pool_->scheduler().queues();
  if (auto it = queues.find(tag); it != queues.end()) {
    for (rm::detail::waiter& w : it->value.items_) {
      if (w.res_ == &res) {
        w.cancel();
        sm.send_self(sm::success, &res);
        return;
      }
    }
  }
  g.unlock();
  log_space_pool_->release(res);
}

bool buf_pool::log_try_reserve(rm::reservation& res) { return log_space_pool_->try_acquire(1, res); }

// A record comes from the thread's own list, refilled in batches of 64 from
// the global list. The budget keeps more records out of it than the
// per-thread lists can hold, so the global list never runs short here.
buf_pool::log_write_record* buf_pool::take_record() {
  std::vector<log_write_record*>& mine = my_lists().free_records;
  if (mine.empty()) {
    auto g = take_lock();
    TQ_ASSERT(record_free_list_.size() >= record_batch);
    mine.assign(record_free_list_.end() - ptrdiff_t(record_batch), record_free_list_.end());
    record_free_list_.resize(record_free_list_.size() - record_batch);
  }
  log_write_record* rec = mine.back();
  mine.pop_back();
  return rec;
}

void buf_pool::put_record(log_write_record* rec) {
  std::vector<log_write_record*>& mine = my_lists().free_records;
  mine.push_back(rec);
  if (mine.size() >= max_records_per_thread) {
    auto g = take_lock();
    record_free_list_.insert(record_free_list_.end(), mine.end() - ptrdiff_t(record_batch), mine.end());
    mine.resize(mine.size() - record_batch);
  }
}

buf_pool::log_ref_instance buf_pool::log_write(rm::reservation& res, const net::Timestamp& ts, dm::dev_id dev,
                                               io::off offset, const iovec* iov, int iovcnt,
                                               const BlockChecksum* checksums) {
  TQ_ASSERT(iovcnt >= 0 && iovcnt <= UINT16_MAX);
  res.consume(1);
  log_write_record* rec = take_record();
  const uint64_t uid = next_uid.fetch_add(1, std::memory_order_relaxed);
  if (iov != nullptr) {
    for (int i = 0; i < iovcnt; ++i) {
      page_record& pr = page_record_mem_[page_index(iov[i].iov_base)];
      pr.uid = uid;
      pr.block_offset = uint16_t(i);
      pr.pad = 0;
      pr.checksum = checksums[i];
    }
  }
  rec->uid = uid;
  rec->version = ts.version_;
  rec->time = ts.time_;
  rec->node = ts.node_;
  rec->type = log_record_type::invalid;
  rec->pad = 0;
  rec->num_blocks = uint16_t(iovcnt);
  rec->dev = dev;
  rec->offset = offset;
  if (before_type_store_hook != nullptr) before_type_store_hook();
  store_type(*rec, iov != nullptr ? log_record_type::write : log_record_type::discard);
  return log_ref_instance(rec);
}

void buf_pool::log_release(rm::reservation& res, log_ref_instance rec) {
  if (rec) {
    log_write_record* r = rec.release();
    store_type(*r, log_record_type::completed_write);
    put_record(r);
    log_space_pool_->release(1);
  }
  log_space_pool_->release(res);
}

void buf_pool::mark_data_freed(const log_write_record& rec) {
  store_type(const_cast<log_write_record&>(rec), log_record_type::freed_write);
}

}  // namespace shm
