// repl::target::Barrier orders the work on one replica by kind (request,
// write, writeback, flush). Requests enter and complete kinds; a machine
// that waits gets one completion event per kind it asked for, once every
// entry made before its wait, and every earlier wait's work, has completed.
// A waiter may also hold back later entries of chosen kinds until release.
// A closing wait (the release of the replica's storage) also refuses every
// later entry made with a ticket taken before it: a request that read the
// device's state before the release began and enters only after the wait
// sealed its generation would not be waited for, so it is turned away and
// must not touch the storage.
//
// Any worker may call every operation. enter/try_enter/complete touch only
// the caller's own 64-byte slot of the current generation under the slot's
// spin lock; shared counters are used only after a wait sealed the
// generation. Callers are RCU readers (registered, online): generations are
// read without the barrier's lock and freed only after a grace period.
// Misuse is a broken invariant and ends the process (assertions).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "runtime/assert_deleter.h"
#include "runtime/flagset.h"
#include "runtime/sm.h"
#include "runtime/spinlock.h"

namespace repl::target {

enum class EventType : uint8_t { request = 0, write = 1, writeback = 2, flush = 3 };
constexpr size_t num_event_types = 4;
using EventSet = flagset<EventType, uint8_t>;
inline constexpr EventSet all_event_types{EventType::request, EventType::write, EventType::writeback,
                                          EventType::flush};

class Barrier {
 public:
  // 2^62 - 1: added to a generation's shared counts until its waiter moves
  // the slots' counts in, so that no count reaches 0 before the seal.
  static constexpr int64_t waiter_bias = 0x3fffffffffffffff;

  // One thread's entries minus completions of one generation. A thread may
  // complete what another entered, so one slot may go negative; only the
  // sum over all slots means something. Every field is guarded by `lock`.
  struct alignas(64) ThreadCount {
    int64_t counts[num_event_types] = {};
    bool has_waiter = false;  // sealed: no more entries or completions here
    EventSet blocked;         // copy of the generation's blocked kinds
    tq::spinlock lock;
  };
  static_assert(sizeof(ThreadCount) == 64);

  struct SharedWaiter {
    StateMachine* sm;
    sm::Event event;
  };

  // The shared counters of a generation, indexed by kind.
  struct Counts {
    std::atomic<int64_t> v[num_event_types];
    std::atomic<int64_t>& operator[](EventType t) { return v[size_t(t)]; }
  };

  // One generation: this header, then one ThreadCount per thread id.
  struct alignas(64) Instance {
    // The summary bit that stands for the earlier, unfinished generations.
    // It is the mask value 16 (bit 4), just above the four kinds' bits.
    static constexpr uint32_t queue_ref = 16;

    Instance(StateMachine* owner, EventSet blocked, size_t slots);
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    ThreadCount* slots() { return reinterpret_cast<ThreadCount*>(reinterpret_cast<char*>(this) + sizeof(Instance)); }
    ThreadCount& slot(size_t i);
    static Instance* make(StateMachine* owner, EventSet blocked);
    static void destroy(Instance* i);

    // 2^62 (waiter_bias + 1 for the earlier generations), plus 1 for each
    // blocked kind until the block is lifted. Changed by atomic adds.
    Counts counts_;
    // The number of closing waits before this generation was opened; fixed
    // before it is published.
    uint64_t epoch_ = 0;
    // Bit t while the shared count of kind t is above 0, queue_ref while an
    // earlier generation is unfinished; 0 means finished.
    std::atomic<uint32_t> counts_summary_{0x1F};
    // Written by the waiter before it seals the generation; read by the
    // thread that brings a count to 0 (after the seal, through the counts).
    StateMachine* waiter_ = nullptr;
    EventSet wait_set_;
    // Written only by the thread that brought kind t's count to 0.
    bool sent_[num_event_types] = {};
    // Guarded by the barrier's lock_.
    StateMachine* owner_;
    EventSet blocked_set_;
    // Guarded by waiters_lock_ (taken after a slot's lock or lock_).
    tq::spinlock waiters_lock_;
    std::deque<SharedWaiter> shared_waiters_;
    const size_t num_slots_;
  };

  // What enter, try_enter and wait hand out: the kinds still held and their
  // generation. The holder completes every kind (or releases the block)
  // before the object goes; both steps clear it.
  class AcquiredInstance {
   public:
    AcquiredInstance() = default;
    AcquiredInstance(EventSet mask, Instance* i) : mask_(uint8_t(mask.to_ulong())), instance(i) {}
    AcquiredInstance(AcquiredInstance&& o) noexcept;
    AcquiredInstance& operator=(AcquiredInstance&& o) noexcept;
    ~AcquiredInstance();

    EventSet mask() const { return EventSet(mask_.load(std::memory_order_acquire)); }
    Instance* get() const { return instance.get(); }
    explicit operator bool() const { return instance != nullptr; }

   private:
    friend class Barrier;
    // Kinds of one entry may complete on different threads at once.
    std::atomic<uint8_t> mask_{0};
    std::unique_ptr<Instance, tq::assert_deleter<Instance>> instance;
  };

  explicit Barrier(const std::array<sm::Event, num_event_types>& completion_events);
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  // A ticket that every generation takes.
  static constexpr uint64_t any_ticket = ~uint64_t(0);

  // Counts an entry of every kind in the set; `sm` gets `event` at once, or
  // at release when one of the kinds is blocked. With a ticket (from
  // ticket(), taken before the caller read what the entry relies on), an
  // entry after a closing wait that began since is refused: the result is
  // empty, nothing is counted and no event is sent.
  AcquiredInstance enter(StateMachine& sm, EventSet event_set, sm::Event event, uint64_t ticket = any_ticket);
  // The current ticket: it changes with every closing wait.
  uint64_t ticket() const;
  // Counts an entry unless one of the kinds is blocked; empty then.
  AcquiredInstance try_enter(EventSet event_set);
  // Marks the kinds of `event_set` still held by `ai` done.
  void complete(AcquiredInstance& ai, EventSet event_set);
  // Seals the current generation with `sm` waiting for `wait_set` and opens
  // a new one; a non-empty `blocked_set` makes `sm` the owner of a block on
  // those kinds, and the result holds it (empty otherwise).
  AcquiredInstance wait(StateMachine& sm, EventSet wait_set, EventSet blocked_set);
  // The same with nothing blocked, closing: entries with a ticket taken
  // before it are refused from now on (the storage release).
  void wait_closing(StateMachine& sm, EventSet wait_set);
  // Gives up the block `sm` holds through `ai`.
  void release(StateMachine& sm, AcquiredInstance& ai);
  // No wait pending and no request-kind entry outstanding.
  bool empty();

 private:
  struct InstanceDeleter {
    void operator()(Instance* i) const;  // after an RCU grace period
  };
  using queue_type = std::deque<std::unique_ptr<Instance, InstanceDeleter>>;

  AcquiredInstance wait_impl(StateMachine& sm, EventSet wait_set, EventSet blocked_set, bool closing);
  void send_completion(Instance* instance, EventType event_type);
  // Takes 1 from the shared count of every kind in `kinds`, sends the
  // completions of those that reach 0 and clears their summary bits with
  // `extra_bits`; true when the summary became 0.
  bool drop_shared(Instance* instance, EventSet kinds, uint32_t extra_bits);
  bool clear_summary(Instance* instance, uint32_t completed);
  void complete_wait(Instance* instance);

  // Fixed at construction.
  const std::array<sm::Event, num_event_types> completion_events_;
  // Guards queue_ and the replacement of curr_; taken before a slot's lock
  // or a generation's waiters_lock_.
  tq::spinlock lock_;
  queue_type queue_;  // oldest first; the back is curr_
  // Published under lock_, read without it (release/acquire: a reader that
  // sees the pointer sees the generation built).
  std::atomic<Instance*> curr_{nullptr};
};

}  // namespace repl::target
