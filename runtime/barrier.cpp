// Counting barriers. barrier_per_thread's handshake:
//  1. a unit raises its slot's modifying flag, full fence, then reads the
//     instance's waiter_; the waiter publishes waiter_, full fence, then
//     reads every flag. One of the two sees the other.
//  2. a unit that saw no waiter changes its slot and lowers the flag
//     (release); the waiter spins until the flag is down (acquire) before it
//     sums the slot, so the change is counted.
//  3. a unit that saw the waiter changes waiter_count_ instead; the bias
//     keeps that count from reaching 0 before the waiter added the slot sum.
//  4. one unit of the bias stands for the previous instance: an instance
//     completes only after its predecessor, so events go out in wait order.
#include "runtime/barrier.h"

#include <immintrin.h>

#include <mutex>
#include <new>

#include "runtime/thread_ids.h"
#include "runtime/tq_rcu.h"

// ---- barrier ---------------------------------------------------------------

void barrier::leave(acquired_instance& held, tq::Status status) {
  instance* i = held.release();
  TQ_ASSERT(i != nullptr && i->count_ > 0);
  if (status != 0 && i->status_ == 0) i->status_ = status;
  if (--i->count_ != 0 || !i->waiter_ || i != &queue_.front()) return;
  // Complete this one and every later closed instance that already drained.
  auto it = queue_.begin();
  while (it->count_ == 0 && it->waiter_) {
    if (it->valid_) it->waiter_->send_event(it->completion_event_, wait_status{it->status_, it->tag_}.to_data());
    ++it;
    TQ_ASSERT(it != queue_.end());
  }
  queue_.erase(queue_.begin(), it);
}

void barrier::wait(StateMachine& sm, sm::Event completion_event, unsigned tag) {
  if (queue_.size() == 1 && curr_->count_ == 0) {
    sm.send_event(completion_event, wait_status{curr_->status_, tag}.to_data());
    curr_->status_ = tq::Status();
    return;
  }
  TQ_ASSERT(!curr_->waiter_);
  curr_->waiter_ = &sm;
  curr_->completion_event_ = completion_event;
  curr_->tag_ = tag;
  curr_ = &queue_.emplace_back();
}

bool barrier::exit_wait(StateMachine& sm) {
  for (auto& i : queue_)
    if (i.waiter_ == &sm && i.valid_) {
      i.valid_ = false;
      return true;
    }
  return false;
}

// ---- barrier_per_thread ----------------------------------------------------

namespace {
size_t my_slot() { return size_t(tq::thread::id()); }
inline void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
}  // namespace

barrier_per_thread::instance* barrier_per_thread::make_instance() {
  const size_t n = tq::thread::max_id();
  void* p = ::operator new(instance::alloc_size(n), std::align_val_t(64));
  auto* i = new (p) instance(n);
  for (size_t s = 0; s < n; ++s) new (&i->slots()[s]) thread_count();
  return i;
}

void barrier_per_thread::free_instance(instance* i) {
  for (size_t s = 0; s < i->num_slots_; ++s) i->slots()[s].~thread_count();
  i->~instance();
  ::operator delete(static_cast<void*>(i), std::align_val_t(64));
}

int64_t barrier_per_thread::instance::count_unsafe() {
  if (waiter_.load(std::memory_order_acquire)) return waiter_count_.load(std::memory_order_relaxed);
  int64_t sum = 0;
  for (size_t s = 0; s < num_slots_; ++s) sum += slots()[s].count.load(std::memory_order_relaxed);
  return sum;
}

barrier_per_thread::barrier_per_thread() {
  instance* i = make_instance();
  // The first instance has no predecessor to wait for.
  i->waiter_count_.fetch_sub(1, std::memory_order_relaxed);
  queue_.push_back(i);
  curr_.store(i, std::memory_order_release);
}

barrier_per_thread::~barrier_per_thread() {
  for (instance* i : queue_) free_instance(i);
}

barrier_per_thread::acquired_instance barrier_per_thread::enter() {
  const size_t me = my_slot();
  for (;;) {
    // acquire: pairs with the publishing store in wait().
    instance* i = curr_.load(std::memory_order_acquire);
    thread_count& s = i->slot(me);
    s.modifying.store(1, std::memory_order_relaxed);
    full_fence();
    if (!i->waiter_.load(std::memory_order_relaxed)) {
      s.count.store(s.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      // release: the waiter that sees the flag down sees the count.
      s.modifying.store(0, std::memory_order_release);
      full_fence();
      return acquired_instance(i);
    }
    // Closed: curr_ already names its successor.
    s.modifying.store(0, std::memory_order_release);
    full_fence();
  }
}

void barrier_per_thread::enter(const acquired_instance& held) {
  instance* i = held.get();
  thread_count& s = i->slot(my_slot());
  s.modifying.store(1, std::memory_order_relaxed);
  full_fence();
  if (i->waiter_.load(std::memory_order_relaxed))
    i->waiter_count_.fetch_add(1, std::memory_order_relaxed);
  else
    s.count.store(s.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  s.modifying.store(0, std::memory_order_release);
  full_fence();
}

void barrier_per_thread::leave(acquired_instance& held, tq::Status status) {
  instance* i = held.release();
  TQ_ASSERT(i != nullptr);
  if (status != 0) {
    int32_t none = 0;
    // The completing thread reads it after the count chain below (acq_rel).
    i->status_.compare_exchange_strong(none, status.value(), std::memory_order_relaxed);
  }
  thread_count& s = i->slot(my_slot());
  s.modifying.store(1, std::memory_order_relaxed);
  full_fence();
  if (!i->waiter_.load(std::memory_order_relaxed)) {
    s.count.store(s.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    s.modifying.store(0, std::memory_order_release);
    full_fence();
    return;
  }
  s.modifying.store(0, std::memory_order_release);
  // acq_rel: the thread that brings the count to 0 sees every status stored
  // by the units that left before it, and the waiter's event fields.
  const int64_t before = i->waiter_count_.fetch_sub(1, std::memory_order_acq_rel);
  TQ_ASSERT(before >= 1);
  if (before == 1) complete_wait(i);
}

void barrier_per_thread::wait(StateMachine& sm, sm::Event completion_event, unsigned tag) {
  instance* next = make_instance();
  instance* i;
  {
    std::lock_guard g(lock_);
    i = queue_.back();
    queue_.push_back(next);
    curr_.store(next, std::memory_order_release);
  }
  i->completion_event_ = completion_event;
  i->tag_ = tag;
  // release: whoever sees the waiter sees the event fields.
  i->waiter_.store(&sm, std::memory_order_release);
  full_fence();
  int64_t sum = i->counts_sum_;
  for (size_t s = 0; s < i->num_slots_; ++s) {
    thread_count& c = i->slots()[s];
    while (c.modifying.load(std::memory_order_acquire)) _mm_pause();
    sum += c.count.load(std::memory_order_relaxed);
  }
  i->counts_sum_ = sum;
  const int64_t after_add = i->waiter_count_.fetch_add(sum, std::memory_order_acq_rel) + sum;
  TQ_ASSERT(after_add >= waiter_bias - 1);
  const int64_t before = i->waiter_count_.fetch_sub(waiter_bias - 1, std::memory_order_acq_rel);
  if (before == waiter_bias - 1) complete_wait(i);
}

void barrier_per_thread::complete_wait(instance* i) {
  for (;;) {
    instance* next;
    {
      std::lock_guard g(lock_);
      TQ_ASSERT(i == queue_.front());
      if (i->valid_)
        i->waiter_.load(std::memory_order_relaxed)
            ->send_event(i->completion_event_,
                         wait_status{tq::Status(i->status_.load(std::memory_order_relaxed)), i->tag_}.to_data());
      queue_.pop_front();
      next = queue_.front();
    }
    // enter() may still be looking at it: freed after a grace period.
    tq::rcu::schedule_callback([i] { free_instance(i); });
    // Its share for the previous instance.
    const int64_t before = next->waiter_count_.fetch_sub(1, std::memory_order_acq_rel);
    TQ_ASSERT(before >= 1);
    if (before != 1) return;
    i = next;
  }
}

bool barrier_per_thread::exit_wait(StateMachine& sm) {
  std::lock_guard g(lock_);
  for (instance* i : queue_)
    if (i->waiter_.load(std::memory_order_relaxed) == &sm && i->valid_) {
      i->valid_ = false;
      return true;
    }
  return false;
}

bool barrier_per_thread::empty() {
  std::lock_guard g(lock_);
  return queue_.size() == 1 && queue_.front()->count_unsafe() == 0;
}

void barrier_per_thread::reset_status() {
  TQ_ASSERT(empty());
  curr_.load(std::memory_order_relaxed)->status_.store(0, std::memory_order_relaxed);
}
