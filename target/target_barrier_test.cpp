/*
 * Runs the barrier through a table of scenarios and checks, after each step, which events reach
 * which state machine and in what order. Within a scenario, one barrier, four recording machines
 * and an array of handles live on from step to step, so a later step can complete or release what
 * an earlier one took. Each step calls the barrier, checks the returned handle, looks for the
 * expected events in the machines' queues, then drains the engine and compares what was logged.
 * Separate tests cover the per-thread counters, the memory layout and the assertions that end the
 * process on misuse.
 */
#include "target/target_barrier.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"
#include "runtime/tq_rcu.h"

namespace {

using repl::target::Barrier;
using repl::target::EventSet;
using repl::target::EventType;
using sm::testing::drain;
using sm::testing::Recorder;

constexpr EventSet none{};
constexpr EventSet R{EventType::request};
constexpr EventSet W{EventType::write};
constexpr EventSet WB{EventType::writeback};
constexpr EventSet F{EventType::flush};
constexpr EventSet all = repl::target::all_event_types;

// What a device sets: the event each kind's waiter gets.
const std::array<sm::Event, 4> kCompletion = {sm::success, sm::write_complete, sm::writeback_complete,
                                              sm::flush_complete};
// The event an entry's machine gets when it may go on.
constexpr sm::Event kGo = sm::next;

// One delivery. Machine and event are compared together, so comparing two vectors of these also
// checks the order of events between different machines.
struct Got {
  int machine;
  sm::Event event;
  bool operator==(const Got&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Got& g) { return o << "{m" << g.machine << "," << g.event << "}"; }

enum class Op { enter, try_enter, complete, wait, release, expect_empty, expect_summary, take_ticket };

// One step of a scenario; `got` lists the events the step itself sends, in
// delivery order, and nothing else may arrive by then.
struct Step {
  Op op;
  // Indexes the runner's handle array, so it must stay within 0 to 5. expect_summary uses it too,
  // to pick the generation that the handle was entered into. A number can be used again once its
  // handle is empty.
  int h = 0;                // handle: entry (enter, try_enter, complete) or block (wait, release)
  // A completion may name part of what was entered: after entering W | F, completing F leaves the
  // handle holding W.
  EventSet kinds = none;    // entered or completed kinds; the wait set of a wait
  // When this is empty the wait returns no handle, and `h` is not used.
  EventSet blocked = none;  // wait: kinds to hold back
  // A completion needs no machine: the barrier itself knows which waiters to tell.
  int m = 0;                // machine: enters, waits, releases
  // Honoured by enter and complete only; the other operations run on the test's thread whatever
  // this says.
  bool other_thread = false;
  int64_t value = 0;  // try_enter: 1 when held; expect_empty: 1 when empty; expect_summary: the summary
  std::vector<Got> got = {};
  int ticket = -1;       // take_ticket: where it goes; enter: the ticket it shows (-1: none)
  // The closing form is given the wait set only, so `blocked` has no effect with it.
  bool closing = false;  // wait: a closing one
  // A refused entry must return an empty handle, and with `got` left empty its machine must not
  // receive kGo either.
  bool refused = false;  // enter: turned away
};

// Steps build on each other within a scenario, but nothing carries over to the next one, which
// starts with a new barrier and new machines.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// clang-format off
const Scenario kScenarios[] = {
    {"an entry completed on another thread before any wait adds nothing to it",
     {{.op = Op::enter, .h = 0, .kinds = R | W, .m = 2, .got = {{2, kGo}}},
      {.op = Op::complete, .h = 0, .kinds = R | W, .other_thread = true},
      {.op = Op::wait, .kinds = R | W, .m = 0, .got = {{0, sm::success}, {0, sm::write_complete}}},
      {.op = Op::expect_empty, .value = 1}}},
    {"a wait with nothing outstanding is answered before it returns; an empty wait set gets nothing",
     {{.op = Op::wait, .kinds = all, .m = 0,
       .got = {{0, sm::success}, {0, sm::write_complete}, {0, sm::writeback_complete}, {0, sm::flush_complete}}},
      {.op = Op::wait, .kinds = none, .m = 1},
      {.op = Op::expect_empty, .value = 1}}},
    {"a wait waits for the entries before it, kind by kind, and not for later ones",
     {{.op = Op::enter, .h = 0, .kinds = W | F, .m = 2, .got = {{2, kGo}}},
      {.op = Op::wait, .kinds = W | F, .m = 0},
      {.op = Op::enter, .h = 1, .kinds = W, .m = 2, .got = {{2, kGo}}},
      {.op = Op::complete, .h = 0, .kinds = F, .got = {{0, sm::flush_complete}}},
      {.op = Op::complete, .h = 0, .kinds = W, .got = {{0, sm::write_complete}}},
      {.op = Op::complete, .h = 1, .kinds = W}}},
    {"two waits complete in order although the second one's entries finished first",
     {{.op = Op::enter, .h = 0, .kinds = R | W, .m = 2, .got = {{2, kGo}}},
      {.op = Op::wait, .kinds = W, .m = 0},
      {.op = Op::enter, .h = 1, .kinds = W, .m = 2, .got = {{2, kGo}}},
      {.op = Op::wait, .kinds = W | R, .m = 1},
      {.op = Op::complete, .h = 1, .kinds = W, .other_thread = true},
      {.op = Op::complete, .h = 0, .kinds = W, .got = {{0, sm::write_complete}}},
      {.op = Op::complete, .h = 0, .kinds = R, .other_thread = true,
       .got = {{1, sm::success}, {1, sm::write_complete}}}}},
    {"a block holds back later entries of its kinds, counted, and lets others through",
     {{.op = Op::wait, .h = 0, .kinds = none, .blocked = W, .m = 0},
      {.op = Op::enter, .h = 1, .kinds = W | R, .m = 2},
      {.op = Op::try_enter, .h = 2, .kinds = W, .value = 0},
      {.op = Op::try_enter, .h = 2, .kinds = R, .value = 1},
      {.op = Op::enter, .h = 3, .kinds = F, .m = 2, .got = {{2, kGo}}},
      // The parked entry is counted: a wait made now waits for it.
      {.op = Op::wait, .kinds = W, .m = 1},
      {.op = Op::expect_empty, .value = 0},
      {.op = Op::release, .h = 0, .m = 0, .got = {{2, kGo}}},
      {.op = Op::try_enter, .h = 4, .kinds = W, .value = 1},
      {.op = Op::complete, .h = 1, .kinds = W | R, .got = {{1, sm::write_complete}}},
      {.op = Op::complete, .h = 4, .kinds = W, .other_thread = true}}},
    {"a block on a sealed generation holds its waiter until release",
     {{.op = Op::wait, .h = 0, .kinds = none, .blocked = R, .m = 0},
      // Nothing was entered: only the blocked kind is still held.
      {.op = Op::wait, .kinds = R | W, .m = 1, .got = {{1, sm::write_complete}}},
      {.op = Op::release, .h = 0, .m = 0, .got = {{1, sm::success}}}}},
    {"nested blocks: the first owner releases first",
     {{.op = Op::wait, .h = 0, .kinds = none, .blocked = W, .m = 0},
      {.op = Op::enter, .h = 2, .kinds = W, .m = 2},
      {.op = Op::wait, .h = 1, .kinds = none, .blocked = R, .m = 1},
      {.op = Op::enter, .h = 3, .kinds = W, .m = 3},
      {.op = Op::enter, .h = 4, .kinds = R, .m = 3},
      {.op = Op::release, .h = 0, .m = 0, .got = {{2, kGo}}},
      {.op = Op::try_enter, .h = 5, .kinds = W, .value = 0},
      {.op = Op::release, .h = 1, .m = 1, .got = {{3, kGo}, {3, kGo}}},
      {.op = Op::try_enter, .h = 5, .kinds = W | R, .value = 1}}},
    {"nested blocks: the second owner releases first and its block passes to the first",
     {{.op = Op::wait, .h = 0, .kinds = none, .blocked = W, .m = 0},
      {.op = Op::enter, .h = 2, .kinds = W, .m = 2},
      {.op = Op::wait, .h = 1, .kinds = none, .blocked = R, .m = 1},
      {.op = Op::enter, .h = 3, .kinds = R, .m = 3},
      {.op = Op::release, .h = 1, .m = 1},
      {.op = Op::try_enter, .h = 5, .kinds = R, .value = 0},
      // A wait without a block of its own keeps the block going.
      {.op = Op::wait, .kinds = none, .m = 1},
      {.op = Op::enter, .h = 4, .kinds = W, .m = 3},
      {.op = Op::release, .h = 0, .m = 0, .got = {{2, kGo}, {3, kGo}, {3, kGo}}},
      {.op = Op::try_enter, .h = 5, .kinds = W | R, .value = 1}}},
    {"a wait set without a kind gets no event of it, yet the generation waits for it",
     {{.op = Op::enter, .h = 0, .kinds = R | WB, .m = 2, .got = {{2, kGo}}},
      {.op = Op::wait, .kinds = R, .m = 0},
      {.op = Op::complete, .h = 0, .kinds = R, .got = {{0, sm::success}}},
      {.op = Op::wait, .kinds = R, .m = 1},
      {.op = Op::complete, .h = 0, .kinds = WB, .got = {{1, sm::success}}}}},
    {"empty() is false while a waited generation is queued",
     {{.op = Op::expect_empty, .value = 1},
      {.op = Op::enter, .h = 0, .kinds = WB, .m = 2, .got = {{2, kGo}}},
      {.op = Op::expect_empty, .value = 1},
      {.op = Op::wait, .kinds = WB, .m = 0},
      {.op = Op::expect_empty, .value = 0},
      {.op = Op::complete, .h = 0, .kinds = WB, .got = {{0, sm::writeback_complete}}},
      {.op = Op::expect_empty, .value = 1},
      {.op = Op::enter, .h = 1, .kinds = R, .m = 2, .got = {{2, kGo}}},
      {.op = Op::expect_empty, .value = 0},
      {.op = Op::complete, .h = 1, .kinds = R},
      {.op = Op::expect_empty, .value = 1}}},
    {"a closing wait refuses the entries that show a ticket taken before it, and only those",
     {{.op = Op::take_ticket, .ticket = 0},
      {.op = Op::enter, .h = 0, .kinds = R, .m = 2, .got = {{2, kGo}}, .ticket = 0},
      {.op = Op::take_ticket, .ticket = 1},
      // A plain wait changes no ticket.
      {.op = Op::wait, .kinds = none, .m = 1},
      {.op = Op::enter, .h = 1, .kinds = R, .m = 2, .got = {{2, kGo}}, .ticket = 1},
      {.op = Op::wait, .kinds = R | F, .m = 0, .closing = true},
      // Read before the closing wait, entered after it: turned away, counted nowhere.
      {.op = Op::enter, .h = 2, .kinds = R | W, .m = 3, .ticket = 1, .refused = true},
      // Entries without a ticket (an earlier request's further work) still go.
      {.op = Op::enter, .h = 3, .kinds = W, .m = 2, .got = {{2, kGo}}},
      {.op = Op::take_ticket, .ticket = 2},
      {.op = Op::enter, .h = 4, .kinds = R, .m = 3, .got = {{3, kGo}}, .ticket = 2},
      // The closing wait waits for the entries counted before it alone.
      {.op = Op::complete, .h = 0, .kinds = R, .got = {{0, sm::flush_complete}}},
      {.op = Op::complete, .h = 1, .kinds = R, .other_thread = true, .got = {{0, sm::success}}},
      {.op = Op::complete, .h = 3, .kinds = W},
      {.op = Op::complete, .h = 4, .kinds = R}}},
    {"summary: the first generation 0x0F, a new one 0x1F, a finished one 0",
     {{.op = Op::enter, .h = 0, .kinds = R, .m = 2, .got = {{2, kGo}}},
      {.op = Op::expect_summary, .h = 0, .value = 0x0F},
      {.op = Op::wait, .kinds = R, .m = 0},
      {.op = Op::enter, .h = 1, .kinds = W, .m = 2, .got = {{2, kGo}}},
      {.op = Op::expect_summary, .h = 1, .value = 0x1F},
      // Sealed with only the request kind outstanding.
      {.op = Op::expect_summary, .h = 0, .value = 0x01},
      {.op = Op::complete, .h = 0, .kinds = R, .got = {{0, sm::success}}},
      {.op = Op::expect_summary, .h = 0, .value = 0},
      // The earlier generation's share is gone; the bias keeps the rest.
      {.op = Op::expect_summary, .h = 1, .value = 0x0F},
      {.op = Op::complete, .h = 1, .kinds = W}}},
};
// clang-format on

class TargetBarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    sm::testing::ensure_engine();
    drain();
    // enter() reads RCU-managed generations; while this thread stays online
    // no grace period ends, so finished generations stay readable.
    tq::rcu::register_thread();
  }
  // Events still queued are run before this thread leaves RCU.
  void TearDown() override {
    drain();
    tq::rcu::unregister_thread();
  }
};

// Runs `fn` on a new thread and joins it, so its effects are complete before the caller goes on
// and capturing the caller's locals by reference is sound. RCU registration belongs to a thread,
// hence the new one makes its own.
void on_other_thread(const std::function<void()>& fn) {
  std::thread([&] {
    tq::rcu::register_thread();
    fn();
    tq::rcu::unregister_thread();
  }).join();
}

TEST_F(TargetBarrier, Scenarios) {
  // These bound the indices in the table: `m` below 4, `h` below 6. Tickets share the bound of the
  // handles. Raise them before adding a scenario that needs more.
  constexpr int machines = 4, handles = 6;
  for (const auto& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    Barrier b(kCompletion);
    std::vector<Got> log;
    Recorder* m[machines];
    for (int i = 0; i < machines; ++i) {
      m[i] = new Recorder();
      // All machines append to the one log, which is what makes their relative order visible. `i`
      // is captured by value because the loop variable changes.
      m[i]->hook = [&log, i](Recorder&, sm::Event e, void*) {
        // The start event is dropped, or it would show up in the comparison of the first step.
        if (e != sm::create) log.push_back({i, e});
      };
      m[i]->run_start_event(sm::create, nullptr);
    }
    Barrier::AcquiredInstance h[handles];
    uint64_t tickets[handles] = {};
    // Kept apart from the handles because completing the last kind empties a handle, while
    // expect_summary still reads its generation afterwards. The fixture's RCU registration keeps
    // that memory readable.
    Barrier::Instance* gen[handles] = {};
    // A block has to be released by the machine that waited for it, so the final cleanup needs to
    // know which one that was.
    int owner[handles] = {};
    bool is_block[handles] = {};
    for (size_t n = 0; n < sc.steps.size(); ++n) {
      const Step& s = sc.steps[n];
      SCOPED_TRACE("step " + std::to_string(n));
      switch (s.op) {
        case Op::enter: {
          // Without a ticket the entry passes any_ticket, which a closing wait does not turn away.
          const uint64_t ticket = s.ticket >= 0 ? tickets[s.ticket] : Barrier::any_ticket;
          auto run = [&] { h[s.h] = b.enter(*m[s.m], s.kinds, kGo, ticket); };
          s.other_thread ? on_other_thread(run) : run();
          gen[s.h] = h[s.h].get();
          EXPECT_EQ(bool(h[s.h]), !s.refused);
          EXPECT_EQ(h[s.h].mask(), s.refused ? none : s.kinds);
          break;
        }
        case Op::take_ticket:
          // Read in a step of its own so that a closing wait can fall between reading and
          // entering: ticket 1 is read, the closing wait runs, and the entry for handle 2 that
          // shows it is refused.
          tickets[s.ticket] = b.ticket();
          break;
        case Op::try_enter: {
          // No machine is passed, so a failed attempt is neither parked nor told later. With W
          // blocked, trying W gives an empty handle at once, while trying R succeeds.
          auto ai = b.try_enter(s.kinds);
          EXPECT_EQ(bool(ai), s.value == 1);
          if (ai) {
            h[s.h] = std::move(ai);
            gen[s.h] = h[s.h].get();
          }
          break;
        }
        case Op::complete: {
          auto run = [&] { b.complete(h[s.h], s.kinds); };
          s.other_thread ? on_other_thread(run) : run();
          // The handle stays set exactly as long as it has kinds left. An entry of R | WB is still
          // held after R completes and becomes empty once WB does.
          EXPECT_EQ(bool(h[s.h]), h[s.h].mask().any());
          break;
        }
        case Op::wait: {
          if (s.closing) {
            b.wait_closing(*m[s.m], s.kinds);
            break;
          }
          auto ai = b.wait(*m[s.m], s.kinds, s.blocked);
          // A handle comes back only if the wait holds some kinds back, and it carries those
          // kinds, not the wait set.
          EXPECT_EQ(bool(ai), s.blocked.any());
          EXPECT_EQ(ai.mask(), s.blocked);
          if (ai) {
            h[s.h] = std::move(ai);
            owner[s.h] = s.m;
            is_block[s.h] = true;
          }
          break;
        }
        case Op::release:
          // Releasing need not wake anyone. With W blocked by machine 0 and then R by machine 1,
          // releasing the second block first sends nothing, as it passes to the first; releasing
          // the first then lets all three parked entries go, in the order they arrived.
          b.release(*m[s.m], h[s.h]);
          EXPECT_FALSE(h[s.h]);
          EXPECT_TRUE(h[s.h].mask().none());
          break;
        case Op::expect_empty:
          EXPECT_EQ(b.empty(), s.value == 1);
          break;
        case Op::expect_summary:
          // Read through the saved pointer, since the handle may be empty by now: in the summary
          // scenario handle 0 is completed and its generation must then read 0.
          EXPECT_EQ(gen[s.h]->counts_summary_.load(), uint32_t(s.value));
          break;
      }
      // What the step sent is queued before anything runs.
      for (int i = 0; i < machines; ++i)
        for (const Got& g : s.got)
          if (g.machine == i) {
            // Checked before draining, so the event must come from the step itself and not from
            // work the engine does later. Only the first event expected for each machine is looked
            // up; in the first scenario's wait that is sm::success, and the log comparison covers
            // write_complete.
            EXPECT_TRUE(sm::event_pending_unsafe(*m[i], g.event)) << g;
            break;
          }
      // The log grows over the whole scenario, so its length now marks where this step's events
      // begin.
      const size_t before = log.size();
      drain();
      // Comparing the whole tail catches surplus events as well as missing or reordered ones; an
      // empty `got` means that nothing may arrive.
      EXPECT_EQ(std::vector<Got>(log.begin() + before, log.end()), s.got);
    }
    // Whatever is still held goes; the barrier ends empty.
    for (int i = 0; i < handles; ++i) {
      if (!h[i]) continue;
      // The flag is not cleared during a scenario, so a handle number used for a block must not be
      // used for an entry later in the same scenario.
      if (is_block[i])
        b.release(*m[owner[i]], h[i]);
      else
        b.complete(h[i], h[i].mask());
    }
    // Cleanup may let parked entries go. Their events are run before the machines are released,
    // and are not compared with anything.
    drain();
    EXPECT_TRUE(b.empty());
    for (auto* r : m) r->release();
  }
}

// Entering adds one in the slot of the entering thread and completing subtracts one in the slot of
// the completing thread. The slots hold 1 and -1 for each kind, and only their sum, 0, shows that
// nothing is outstanding.
TEST_F(TargetBarrier, EntryCompletedOnAnotherThreadLeavesOppositeSlots) {
  Barrier b(kCompletion);
  auto ai = b.try_enter(R | W);
  // Taken now because the completion empties `ai`.
  Barrier::Instance* g = ai.get();
  size_t other = 0;
  on_other_thread([&] {
    other = size_t(tq::thread::id());
    b.complete(ai, R | W);
  });
  const size_t me = size_t(tq::thread::id());
  // With equal ids both changes would land in one slot, which would read 0, and the checks below
  // would mean nothing.
  ASSERT_NE(me, other);
  for (size_t t : {0, 1}) {
    EXPECT_EQ(g->slot(me).counts[t], 1);
    EXPECT_EQ(g->slot(other).counts[t], -1);
  }
  EXPECT_TRUE(b.empty());
}

// Checks that the generation and its first slot start at multiples of 64 bytes, and that there are
// as many slots as max_id() reports, since slots are looked up by thread id.
TEST_F(TargetBarrier, LayoutKeepsSlotsOnTheirOwnCacheLines) {
  Barrier b(kCompletion);
  auto ai = b.try_enter(R);
  Barrier::Instance* g = ai.get();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(g) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&g->slot(0)) % 64, 0u);
  EXPECT_EQ(g->num_slots_, tq::thread::max_id());
  // The entry must be given back: a handle destroyed while it holds kinds fails an assertion, as
  // the death test below shows.
  b.complete(ai, R);
}

TEST(TargetBarrierDeathTest, Misuse) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sm::testing::ensure_engine();
  // `ai` is destroyed before `b`, still holding R, and that must end the process. The pattern is a
  // regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        Barrier b(kCompletion);
        auto ai = b.try_enter(R);
      },
      "mask.none\\(\\)");
  // Machine m0 waits and so owns the block on W; a release in the name of m1 must fail the
  // ownership assertion.
  EXPECT_DEATH(
      {
        Barrier b(kCompletion);
        Recorder m0;
        Recorder m1;
        auto ai = b.wait(m0, none, W);
        b.release(m1, ai);
      },
      "owner_ == &sm");
}

}  // namespace
