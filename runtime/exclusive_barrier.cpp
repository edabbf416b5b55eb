// Shared/exclusive barriers. exclusive_barrier_per_thread's handshake:
//  1. a shared entry or exit raises its slot's flag, full fence, then reads
//     num_exclusive_; a fold (under lock_) increments num_exclusive_ first,
//     then waits for every flag to be down before it moves the slot counts
//     into shared_count_. One of the two sees the other.
//  2. while num_exclusive_ is non-zero nobody changes a slot without lock_,
//     so shared_count_ alone counts the shared holders.
//  3. after every operation the queue's head, if any, is a live entry, and
//     the queue is empty while the barrier is held shared with no exclusive
//     request inside or queued.
#include "runtime/exclusive_barrier.h"

#include <immintrin.h>

#include <mutex>

#include "runtime/thread_ids.h"
#include "runtime/tq_assert.h"

// ---- exclusive_barrier -------------------------------------------------------

exclusive_barrier::acquired_instance exclusive_barrier::enter(StateMachine& sm, sm::Event event) {
  // try_enter refuses while an exclusive machine is inside or anything is queued, so this request
  // cannot overtake older ones. The queued entry is not counted until wake_waiters or
  // shared_wakeup takes it out.
  if (auto a = try_enter()) return a;
  queue_.push_back({&sm, event, false});
  return {};
}

// Nested entry skips the queue even while an exclusive request waits: held keeps count_ above
// zero, so that request cannot be let in yet, and queueing behind it could leave held's owner
// waiting for itself. The caller makes the second instance for the added count.
void exclusive_barrier::enter(acquired_instance& held) {
  TQ_ASSERT(!owned_exclusive_ && held.get() == this);
  ++count_;
}

exclusive_barrier::acquired_instance exclusive_barrier::enter_exclusive(StateMachine& sm, sm::Event event) {
  // Counted whether the request enters now or queues. wake_waiters does not count it again; leave
  // or exit_wait takes it back.
  ++num_exclusive_;
  if (count_ == 0) {
    count_ = 1;
    owned_exclusive_ = true;
    return acquired_instance(this);
  }
  queue_.push_back({&sm, event, true});
  return {};
}

exclusive_barrier::acquired_instance exclusive_barrier::try_enter() {
  if (!can_enter()) return {};
  owned_exclusive_ = false;
  ++count_;
  return acquired_instance(this);
}

exclusive_barrier::acquired_instance exclusive_barrier::try_enter_exclusive() {
  if (count_ != 0) return {};
  ++num_exclusive_;
  count_ = 1;
  owned_exclusive_ = true;
  return acquired_instance(this);
}

void exclusive_barrier::leave(acquired_instance& held) {
  // release() leaves held empty, so its deleter has nothing to run on later.
  exclusive_barrier* i = held.release();
  TQ_ASSERT(i == this && count_);
  --count_;
  if (owned_exclusive_) {
    TQ_ASSERT(num_exclusive_);
    --num_exclusive_;
    owned_exclusive_ = false;
  }
  if (count_ == 0 && !queue_.empty()) wake_waiters();
}

void exclusive_barrier::drop_withdrawn() {
  while (!queue_.empty() && !queue_.front().sm_) queue_.pop_front();
}

// Needs count_ to be 0. With S1, S2, X3, S4 queued, S1 makes count_ 1, shared_wakeup adds S2 for 2
// and stops at X3, and S4 stays behind it. An exclusive head is let in alone.
void exclusive_barrier::wake_waiters() {
  drop_withdrawn();
  if (queue_.empty()) return;
  const detail::barrier_waiter w = queue_.front();
  queue_.pop_front();
  count_ = 1;
  owned_exclusive_ = w.exclusive_;
  w.sm_->send_event(w.event_, this);
  if (w.exclusive_)
    drop_withdrawn();
  else
    shared_wakeup();
}

void exclusive_barrier::shared_wakeup() {
  while (!queue_.empty() && (!queue_.front().sm_ || !queue_.front().exclusive_)) {
    const detail::barrier_waiter w = queue_.front();
    queue_.pop_front();
    if (!w.sm_) continue;
    ++count_;
    w.sm_->send_event(w.event_, this);
  }
}

// False means the machine has no live entry here, which is also so once its event has been sent:
// it is then inside and still has to leave. With duplicates only the oldest entry is withdrawn.
bool exclusive_barrier::exit_wait(StateMachine& sm) {
  for (auto& w : queue_) {
    if (w.sm_ != &sm) continue;
    if (w.exclusive_) {
      TQ_ASSERT(num_exclusive_);
      --num_exclusive_;
    }
    // Cleared in place, since entries are popped only at the head; one in the middle stays until
    // it gets there. Popping may invalidate the loop's iterator, hence the return below.
    w.sm_ = nullptr;
    drop_withdrawn();
    // With S0 inside and X1, S2 queued, withdrawing X1 lets S2 in at once and count_ goes from 1
    // to 2. If a live exclusive entry is at the head, nothing is woken.
    if (!(owned_exclusive_ && count_)) shared_wakeup();
    return true;
  }
  return false;
}

// ---- exclusive_barrier_per_thread ----------------------------------------------

namespace {
// Keeps the store to modifying ahead of the load of num_exclusive_ that follows it; without the
// fence the load could be done first, and a shared entry and a fold could miss each other.
inline void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
}  // namespace

// num_counts_ is declared before counts_ and so is set first, which the array size relies on. A
// thread whose id is not below this bound fails the assertion in my_count.
exclusive_barrier_per_thread::exclusive_barrier_per_thread()
    : num_counts_(tq::thread::max_id()), counts_(new per_thread_count[num_counts_]) {}

exclusive_barrier_per_thread::per_thread_count& exclusive_barrier_per_thread::my_count() {
  const size_t id = size_t(tq::thread::id());
  TQ_ASSERT(id < num_counts_);
  return counts_[id];
}

// A null sm is the try form: when refused it gets an empty instance and no queue entry.
exclusive_barrier_per_thread::acquired_instance exclusive_barrier_per_thread::enter_shared(StateMachine* sm,
                                                                                       sm::Event event) {
  per_thread_count& c = my_count();
  c.modifying.store(1, std::memory_order_relaxed);
  full_fence();
  if (num_exclusive_.load(std::memory_order_relaxed) == 0) {
    c.count.store(c.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // leave drops num_exclusive_ before it clears owned_exclusive_, so a shared entry can arrive
    // in between. If the old true stayed visible, this holder's own leave could take the exclusive
    // branch. Loading first spares the usual entry a write to a line all threads share.
    if (owned_exclusive_.load(std::memory_order_relaxed)) owned_exclusive_.store(false, std::memory_order_relaxed);
    // release: a fold that sees the flag down sees the count.
    c.modifying.store(0, std::memory_order_release);
    full_fence();
    return acquired_instance(this);
  }
  // The flag must be down before lock_ is taken: a fold spins on it while holding lock_, so
  // waiting with it raised would deadlock.
  c.modifying.store(0, std::memory_order_release);
  full_fence();
  std::lock_guard g(lock_);
  // Read again, as the request seen above may be gone. Under lock_ the brief increments of
  // try_enter_exclusive and count_unsafe are already taken back, so non-zero means a real request,
  // and this entry will not be queued with nobody left to wake it.
  if (num_exclusive_.load(std::memory_order_relaxed) != 0) {
    if (sm) queue_.push_back({sm, event, false});
    return {};
  }
  // No fold can run while lock_ is held.
  c.count.store(c.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  owned_exclusive_.store(false, std::memory_order_relaxed);
  return acquired_instance(this);
}

exclusive_barrier_per_thread::acquired_instance exclusive_barrier_per_thread::enter(StateMachine& sm,
                                                                                sm::Event event) {
  return enter_shared(&sm, event);
}

exclusive_barrier_per_thread::acquired_instance exclusive_barrier_per_thread::try_enter() {
  return enter_shared(nullptr, sm::success);
}

void exclusive_barrier_per_thread::enter(acquired_instance& held) {
  TQ_ASSERT(!owned_exclusive_.load(std::memory_order_relaxed) && held.get() == this);
  per_thread_count& c = my_count();
  c.modifying.store(1, std::memory_order_relaxed);
  full_fence();
  // This adds to shared_count_ without lock_, which is why a fold must use fetch_add for its total
  // rather than a load and a store.
  if (num_exclusive_.load(std::memory_order_relaxed) != 0)
    shared_count_.fetch_add(1, std::memory_order_relaxed);
  else
    c.count.store(c.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  c.modifying.store(0, std::memory_order_release);
  full_fence();
}

// Needs lock_. Returns with num_exclusive_ one higher, which the caller keeps as its request or
// takes back.
void exclusive_barrier_per_thread::aggregate_shared_count() {
  num_exclusive_.fetch_add(1, std::memory_order_seq_cst);
  int64_t total = 0;
  for (size_t i = 0; i < num_counts_; ++i) {
    while (counts_[i].modifying.load(std::memory_order_acquire)) _mm_pause();
    // A slot goes negative when holders leave on another thread than they entered on: slots 1, 1
    // and -1 fold to one holder.
    total += counts_[i].count.load(std::memory_order_relaxed);
    counts_[i].count.store(0, std::memory_order_relaxed);
  }
  shared_count_.fetch_add(total, std::memory_order_relaxed);
}

exclusive_barrier_per_thread::acquired_instance exclusive_barrier_per_thread::enter_exclusive(StateMachine& sm,
                                                                                          sm::Event event) {
  std::lock_guard g(lock_);
  aggregate_shared_count();  // its increment is this request's own share
  // Being the only exclusive request also means the queue is empty. With another exclusive machine
  // inside, shared_count_ is 0 but num_exclusive_ is 2, so this request queues.
  if (shared_count_.load(std::memory_order_relaxed) == 0 && num_exclusive_.load(std::memory_order_relaxed) == 1) {
    owned_exclusive_.store(true, std::memory_order_relaxed);
    return acquired_instance(this);
  }
  queue_.push_back({&sm, event, true});
  return {};
}

exclusive_barrier_per_thread::acquired_instance exclusive_barrier_per_thread::try_enter_exclusive() {
  std::lock_guard g(lock_);
  aggregate_shared_count();
  if (shared_count_.load(std::memory_order_relaxed) == 0 && num_exclusive_.load(std::memory_order_relaxed) == 1) {
    owned_exclusive_.store(true, std::memory_order_relaxed);
    return acquired_instance(this);
  }
  // The folded counts stay in shared_count_. A sole holder is then slot 0 and shared_count_ 1; its
  // later leave makes a slot -1, and the next fold adds up to 0.
  num_exclusive_.fetch_sub(1, std::memory_order_relaxed);
  return {};
}

int64_t exclusive_barrier_per_thread::count_unsafe() {
  std::lock_guard g(lock_);
  // An exclusive holder is in no slot and not in shared_count_, so the sum below would give 0.
  if (owned_exclusive_.load(std::memory_order_relaxed)) return 1;
  aggregate_shared_count();
  num_exclusive_.fetch_sub(1, std::memory_order_relaxed);
  return shared_count_.load(std::memory_order_relaxed);
}

void exclusive_barrier_per_thread::leave(acquired_instance& held) {
  exclusive_barrier_per_thread* i = held.release();
  TQ_ASSERT(i == this);
  if (owned_exclusive_.load(std::memory_order_relaxed)) {
    std::lock_guard g(lock_);
    TQ_ASSERT(num_exclusive_.load(std::memory_order_relaxed));
    num_exclusive_.fetch_sub(1, std::memory_order_relaxed);
    owned_exclusive_.store(false, std::memory_order_relaxed);
    if (!queue_.empty()) wake_waiters();
    return;
  }
  per_thread_count& c = my_count();
  c.modifying.store(1, std::memory_order_relaxed);
  full_fence();
  if (num_exclusive_.load(std::memory_order_relaxed) == 0) {
    c.count.store(c.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    c.modifying.store(0, std::memory_order_release);
    full_fence();
    return;
  }
  c.modifying.store(0, std::memory_order_release);
  full_fence();
  std::lock_guard g(lock_);
  TQ_ASSERT(shared_count_.load(std::memory_order_relaxed) > 0);
  if (shared_count_.fetch_sub(1, std::memory_order_relaxed) == 1 && !queue_.empty()) wake_waiters();
}

void exclusive_barrier_per_thread::drop_withdrawn() {
  while (!queue_.empty() && !queue_.front().sm_) queue_.pop_front();
}

void exclusive_barrier_per_thread::wake_waiters() {
  drop_withdrawn();
  if (queue_.empty()) return;
  const detail::barrier_waiter w = queue_.front();
  queue_.pop_front();
  // Mode and count are set before the event goes out: the machine may run on another thread at
  // once, and its leave reads owned_exclusive_ without lock_.
  owned_exclusive_.store(w.exclusive_, std::memory_order_relaxed);
  if (!w.exclusive_) shared_count_.fetch_add(1, std::memory_order_relaxed);
  w.sm_->send_event(w.event_, this);
  if (w.exclusive_)
    drop_withdrawn();
  else
    shared_wakeup();
}

void exclusive_barrier_per_thread::shared_wakeup() {
  while (!queue_.empty() && (!queue_.front().sm_ || !queue_.front().exclusive_)) {
    const detail::barrier_waiter w = queue_.front();
    queue_.pop_front();
    if (!w.sm_) continue;
    shared_count_.fetch_add(1, std::memory_order_relaxed);
    w.sm_->send_event(w.event_, this);
  }
}

bool exclusive_barrier_per_thread::exit_wait(StateMachine& sm) {
  std::lock_guard g(lock_);
  for (auto& w : queue_) {
    if (w.sm_ != &sm) continue;
    if (w.exclusive_) {
      TQ_ASSERT(num_exclusive_.load(std::memory_order_relaxed));
      num_exclusive_.fetch_sub(1, std::memory_order_relaxed);
    }
    w.sm_ = nullptr;
    drop_withdrawn();
    // Once num_exclusive_ is 0, shared leaves take the unlocked path and never look at the queue,
    // so shared entries left behind here would not be woken.
    if (!owned_exclusive_.load(std::memory_order_relaxed)) shared_wakeup();
    return true;
  }
  return false;
}
