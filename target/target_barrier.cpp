// The target barrier's generations.
//  1. An entry or completion that took a slot's lock before the waiter
//     sealed that slot (has_waiter, under the same lock) is in the waiter's
//     slot sum; any later one finds has_waiter: an entry retries on curr_,
//     which the waiter published before sealing; a completion goes to the
//     shared counts.
//  2. Until the waiter adds the slot sums, every shared count holds at least
//     waiter_bias, so nothing reaches 0 early. The waiter takes
//     waiter_bias - sum in one subtraction.
//  3. Each count keeps 1 for the earlier generations (summary bit queue_ref)
//     and 1 per kind of a block still held; the first generation starts
//     without the former.
//  4. Counts only fall once sealed, so exactly one thread sees each reach 0
//     and sends that kind's completion; exactly one sees the summary reach 0
//     and finishes the generation, which must then be the queue's front.
//  5. A closing wait publishes its new generation, with the next epoch,
//     before it seals the old one. An entry with a ticket of the old epoch
//     is therefore either counted in the sealed generation (and waited for)
//     or finds the new epoch and is refused, never neither; and whoever
//     reads a ticket of the new epoch reads, after it, everything published
//     before the closing wait began.
#include "target/target_barrier.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "runtime/thread_ids.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_rcu.h"

namespace repl::target {

namespace {

constexpr int64_t fresh_count = int64_t(1) << 62;  // waiter_bias + 1

// Subtracts `count` from a counter that must hold at least that much;
// returns the new value. acq_rel: the thread that sees a count reach 0 sees
// everything done before every earlier change of it (the waiter's fields
// among them).
int64_t sub_checked(std::atomic<int64_t>& refcnt, int64_t count) {
  TQ_ASSERT(refcnt.load(std::memory_order_relaxed) >= count);
  return refcnt.fetch_sub(count, std::memory_order_acq_rel) - count;
}

template <class Fn>
void for_each_kind(EventSet set, Fn fn) {
  for (size_t i = 0; i < num_event_types; ++i)
    if (set.test(EventType(i))) fn(EventType(i));
}

size_t my_slot() { return size_t(tq::thread::id()); }

}  // namespace

// ---- generations -----------------------------------------------------------

Barrier::Instance::Instance(StateMachine* owner, EventSet blocked, size_t num_slots)
    : owner_(owner), blocked_set_(blocked), num_slots_(num_slots) {
  for (size_t i = 0; i < num_event_types; ++i)
    counts_.v[i].store(fresh_count + (blocked.test(EventType(i)) ? 1 : 0), std::memory_order_relaxed);
  for (size_t s = 0; s < num_slots; ++s) new (&slots()[s]) ThreadCount();
  for (size_t s = 0; s < num_slots; ++s) slots()[s].blocked = blocked;
}

Barrier::ThreadCount& Barrier::Instance::slot(size_t i) {
  TQ_ASSERT(i < num_slots_);
  return slots()[i];
}

Barrier::Instance* Barrier::Instance::make(StateMachine* owner, EventSet blocked) {
  const size_t n = tq::thread::max_id();
  void* p = ::operator new(sizeof(Instance) + n * sizeof(ThreadCount), std::align_val_t(64));
  return new (p) Instance(owner, blocked, n);
}

void Barrier::Instance::destroy(Instance* i) {
  for (size_t s = 0; s < i->num_slots_; ++s) i->slots()[s].~ThreadCount();
  i->~Instance();
  ::operator delete(static_cast<void*>(i), std::align_val_t(64));
}

void Barrier::InstanceDeleter::operator()(Instance* i) const {
  // enter() and the completions may still be looking at it.
  tq::rcu::schedule_callback([i] { Instance::destroy(i); });
}

// ---- AcquiredInstance --------------------------------------------------------

Barrier::AcquiredInstance::AcquiredInstance(AcquiredInstance&& o) noexcept
    : mask_(o.mask_.exchange(0, std::memory_order_acq_rel)), instance(std::move(o.instance)) {}

Barrier::AcquiredInstance& Barrier::AcquiredInstance::operator=(AcquiredInstance&& o) noexcept {
  if (this == &o) return *this;
  // Overwriting a held entry would lose it.
  TQ_ASSERT(instance == nullptr);
  mask_.store(o.mask_.exchange(0, std::memory_order_acq_rel), std::memory_order_release);
  instance = std::move(o.instance);
  return *this;
}

Barrier::AcquiredInstance::~AcquiredInstance() {
  const EventSet mask = this->mask();
  TQ_ASSERT(mask.none());
  // A generation still held ends the process through its assert_deleter.
}

// ---- barrier -----------------------------------------------------------------

Barrier::Barrier(const std::array<sm::Event, num_event_types>& completion_events)
    : completion_events_(completion_events) {
  Instance* first = Instance::make(nullptr, EventSet());
  // Nothing precedes it: no share for earlier generations.
  for (size_t i = 0; i < num_event_types; ++i) first->counts_.v[i].fetch_sub(1, std::memory_order_relaxed);
  first->counts_summary_.fetch_and(~Instance::queue_ref, std::memory_order_relaxed);
  queue_.emplace_back(first);
  // release: a reader that sees the pointer sees the generation built.
  curr_.store(first, std::memory_order_release);
}

uint64_t Barrier::ticket() const { return curr_.load(std::memory_order_acquire)->epoch_; }

Barrier::AcquiredInstance Barrier::enter(StateMachine& sm, EventSet event_set, sm::Event event, uint64_t ticket) {
  const size_t me = my_slot();
  for (;;) {
    // acquire: pairs with the publishing store in the constructor and wait().
    Instance* g = curr_.load(std::memory_order_acquire);
    // A closing wait began after the ticket was taken (invariant 5).
    if (ticket != any_ticket && g->epoch_ != ticket) return AcquiredInstance();
    ThreadCount& s = g->slot(me);
    s.lock.lock();
    if (s.has_waiter) {
      // Sealed meanwhile; curr_ already names its successor.
      s.lock.unlock();
      continue;
    }
    for_each_kind(event_set, [&](EventType t) { ++s.counts[size_t(t)]; });
    if ((event_set & s.blocked).any()) {
      {
        std::lock_guard w(g->waiters_lock_);
        g->shared_waiters_.push_back(SharedWaiter{&sm, event});
      }
      s.lock.unlock();
    } else {
      s.lock.unlock();
      sm.send_event(event, nullptr);
    }
    return AcquiredInstance(event_set, g);
  }
}

Barrier::AcquiredInstance Barrier::try_enter(EventSet event_set) {
  const size_t me = my_slot();
  for (;;) {
    Instance* g = curr_.load(std::memory_order_acquire);
    ThreadCount& s = g->slot(me);
    std::lock_guard l(s.lock);
    if (s.has_waiter) continue;
    if ((event_set & s.blocked).any()) return AcquiredInstance();
    for_each_kind(event_set, [&](EventType t) { ++s.counts[size_t(t)]; });
    return AcquiredInstance(event_set, g);
  }
}

void Barrier::complete(AcquiredInstance& ai, EventSet event_set) {
  // Read before the mask changes: the thread that empties the mask clears
  // the pointer, after (acq_rel on the mask) every earlier reader read it.
  Instance* g = ai.instance.get();
  if (g == nullptr) return;
  uint8_t cur = ai.mask_.load(std::memory_order_acquire);
  EventSet a;
  do {
    a = EventSet(cur) & event_set;
    if (a.none()) return;
  } while (!ai.mask_.compare_exchange_weak(cur, uint8_t(cur & ~a.to_ulong()), std::memory_order_acq_rel,
                                           std::memory_order_acquire));
  if ((cur & ~a.to_ulong()) == 0) ai.instance.release();

  ThreadCount& s = g->slot(my_slot());
  s.lock.lock();
  if (!s.has_waiter) {
    for_each_kind(a, [&](EventType t) { --s.counts[size_t(t)]; });
    s.lock.unlock();
    return;
  }
  s.lock.unlock();
  if (drop_shared(g, a, 0)) complete_wait(g);
}

Barrier::AcquiredInstance Barrier::wait(StateMachine& sm, EventSet wait_set, EventSet blocked_set) {
  return wait_impl(sm, wait_set, blocked_set, false);
}

void Barrier::wait_closing(StateMachine& sm, EventSet wait_set) {
  AcquiredInstance none = wait_impl(sm, wait_set, EventSet(), true);
  TQ_ASSERT(!none);
}

Barrier::AcquiredInstance Barrier::wait_impl(StateMachine& sm, EventSet wait_set, EventSet blocked_set,
                                             bool closing) {
  Instance* g;
  Instance* next;
  {
    std::lock_guard l(lock_);
    g = curr_.load(std::memory_order_relaxed);
    StateMachine* owner = blocked_set.any() ? &sm : g->owner_;
    EventSet blocked = g->owner_ ? (blocked_set | g->blocked_set_) : blocked_set;
    next = Instance::make(owner, blocked);
    next->epoch_ = g->epoch_ + (closing ? 1 : 0);
    queue_.emplace_back(next);
    curr_.store(next, std::memory_order_release);
  }
  // Only this thread seals g, and the seal below publishes these.
  g->waiter_ = &sm;
  g->wait_set_ = wait_set;

  int64_t sum[num_event_types] = {};
  for (size_t i = 0; i < g->num_slots_; ++i) {
    ThreadCount& s = g->slots()[i];
    std::lock_guard l(s.lock);
    s.has_waiter = true;
    for (size_t t = 0; t < num_event_types; ++t) sum[t] += s.counts[t];
  }

  uint32_t completed = 0;
  for (size_t i = 0; i < num_event_types; ++i) {
    const EventType t = EventType(i);
    const int64_t d = waiter_bias - sum[i];
    if (sub_checked(g->counts_[t], d) == 0) {
      send_completion(g, t);
      completed |= EventSet::toval(t);
    }
  }
  if (clear_summary(g, completed)) complete_wait(g);
  if (blocked_set.none()) return AcquiredInstance();
  return AcquiredInstance(blocked_set, next);
}

void Barrier::release(StateMachine& sm, AcquiredInstance& ai) {
  TQ_ASSERT(ai.instance != nullptr);
  Instance* const mine = ai.instance.get();
  bool finished = false;
  std::vector<std::deque<SharedWaiter>> moved;
  {
    std::lock_guard l(lock_);
    TQ_ASSERT(ai.instance->owner_ == &sm);
    StateMachine* prev = nullptr;
    auto it = queue_.begin();
    for (; it != queue_.end() && (*it)->owner_ != &sm; ++it) prev = (*it)->owner_;
    TQ_ASSERT(it != queue_.end());
    Instance* instance = it->get();
    TQ_ASSERT(instance == ai.instance.get());
    for (; it != queue_.end() && (*it)->owner_ == &sm; ++it) {
      Instance* g = it->get();
      g->owner_ = prev;
      // With an earlier owner the block stays and passes to it.
      if (prev != nullptr) continue;
      for (size_t i = 0; i < g->num_slots_; ++i) {
        ThreadCount& s = g->slots()[i];
        std::lock_guard sl(s.lock);
        s.blocked = EventSet();
      }
      {
        std::lock_guard w(g->waiters_lock_);
        if (!g->shared_waiters_.empty()) moved.push_back(std::move(g->shared_waiters_));
        g->shared_waiters_.clear();
      }
      const bool done = drop_shared(g, g->blocked_set_, 0);
      // Only the first of them can finish here: every later one still
      // counts it as an earlier generation.
      TQ_ASSERT(!done || g == mine);
      finished = finished || done;
      g->blocked_set_ = EventSet();
    }
  }
  if (finished) complete_wait(mine);
  for (auto& q : moved)
    for (auto& w : q) w.sm->send_event(w.event, nullptr);
  ai.instance.release();
  ai.mask_.store(0, std::memory_order_release);
}

bool Barrier::empty() {
  std::lock_guard l(lock_);
  if (queue_.size() != 1) return false;
  Instance* g = queue_.front().get();
  int64_t sum = 0;
  for (size_t i = 0; i < g->num_slots_; ++i) {
    ThreadCount& s = g->slots()[i];
    std::lock_guard sl(s.lock);
    sum += s.counts[size_t(EventType::request)];
  }
  return sum == 0;
}

void Barrier::send_completion(Instance* instance, EventType event_type) {
  if (!instance->wait_set_.test(event_type)) return;
  TQ_ASSERT(!instance->sent_[size_t(event_type)]);
  instance->sent_[size_t(event_type)] = true;
  instance->waiter_->send_event(completion_events_[size_t(event_type)], nullptr);
}

bool Barrier::drop_shared(Instance* instance, EventSet kinds, uint32_t extra_bits) {
  uint32_t completed = 0;
  for_each_kind(kinds, [&](EventType t) {
    if (sub_checked(instance->counts_[t], 1) == 0) {
      send_completion(instance, t);
      completed |= EventSet::toval(t);
    }
  });
  return clear_summary(instance, completed | extra_bits);
}

bool Barrier::clear_summary(Instance* instance, uint32_t completed) {
  if (completed == 0) return false;
  auto& counts_summary_ = instance->counts_summary_;
  TQ_ASSERT((counts_summary_.load(std::memory_order_relaxed) & completed) == completed);
  // acq_rel: the thread that clears the last bit sees every count at 0.
  const uint32_t before = counts_summary_.fetch_and(~completed, std::memory_order_acq_rel);
  return (before & ~completed) == 0;
}

void Barrier::complete_wait(Instance* instance) {
  for (;;) {
    Instance* h;
    std::unique_ptr<Instance, InstanceDeleter> gone;
    {
      std::lock_guard l(lock_);
      for (size_t i = 0; i < num_event_types; ++i) TQ_ASSERT(instance->counts_[EventType(i)] == 0);
      TQ_ASSERT(instance == queue_.front().get());
      gone = std::move(queue_.front());
      queue_.pop_front();
      // The newest generation has no waiter, so it never finishes.
      TQ_ASSERT(!queue_.empty());
      h = queue_.front().get();
    }
    gone.reset();
    // h no longer waits for earlier generations.
    if (!drop_shared(h, all_event_types, Instance::queue_ref)) return;
    instance = h;
  }
}

}  // namespace repl::target
