/*
 * Plays one table of scripted enters, leaves, waits and withdrawals against both barrier forms and
 * compares the completions logged by two machines, so the serialised and the per-thread form are
 * held to the same behaviour. Separate tests cover clearing a stored status, a unit left on
 * another thread, misuse that ends the process, and a threaded stress run judged by stamps. Units
 * are held as acquired_instance handles, which must go through leave() before they are destroyed.
 * In the scripted runs drain() follows each operation and precedes the reading of the logs.
 */
#include "runtime/barrier.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "runtime/sm_test_util.h"
#include "runtime/tq_rcu.h"

namespace {

using sm::testing::drain;
using sm::testing::Recorder;

struct Got {
  sm::Event event;
  int32_t status;
  uint32_t tag;
  bool operator==(const Got&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Got& g) {
  return o << "{" << g.event << "," << g.status << "," << g.tag << "}";
}

// Turns a machine's log into comparable values, in log order. The create event that started the
// machine is skipped, since its data is not a packed wait_status.
std::vector<Got> completions(const Recorder& m) {
  std::vector<Got> v;
  for (auto& e : m.log)
    if (e.event != sm::create) {
      auto w = wait_status::from_data(e.data);
      v.push_back({e.event, w.status.value(), w.tag});
    }
  return v;
}

// A scripted run over units u0..u3 and machines m0, m1.
enum OpKind { enter, nested, leave, wait, withdraw };
struct Op {
  OpKind kind;
  int a;         // unit (enter, nested, leave) or machine (wait, withdraw)
  int b = 0;     // status (leave), tag (wait), holding unit (nested)
};
struct Case {
  const char* name;
  std::vector<Op> ops;
  // Completions expected right after the last op, before the clean-up lets the remaining units go.
  // An empty list can therefore mean that a wait is still pending.
  std::vector<Got> m0, m1;
};

// A name starting with "..." extends the script of the case above it. In the cascade case unit 1
// leaves first and drains the second instance, but the first still holds unit 0, so nothing is
// sent. When unit 0 leaves, tags 1 and 2 go out together, in that order.
const Case kCases[] = {
    {"a wait with nothing inside completes at once", {{wait, 0, 7}}, {{sm::next, 0, 7}}, {}},
    {"an immediate wait takes the current status and clears it",
     {{enter, 0}, {leave, 0, -5}, {wait, 0, 1}, {wait, 0, 2}},
     {{sm::next, -5, 1}, {sm::next, 0, 2}},
     {}},
    {"units entered after the wait do not delay it",
     {{enter, 0}, {wait, 0, 1}, {enter, 1}, {leave, 0}},
     {{sm::next, 0, 1}},
     {}},
    {"every unit entered before the wait delays it",
     {{enter, 0}, {enter, 1}, {wait, 0, 1}, {leave, 0}},
     {},
     {}},
    {"... until the last of them leaves",
     {{enter, 0}, {enter, 1}, {wait, 0, 1}, {leave, 0}, {leave, 1}},
     {{sm::next, 0, 1}},
     {}},
    {"a nested entry made after the wait delays it",
     {{enter, 0}, {wait, 0, 1}, {nested, 2, 0}, {leave, 0}},
     {},
     {}},
    {"... until the nested unit leaves",
     {{enter, 0}, {wait, 0, 1}, {nested, 2, 0}, {leave, 0}, {leave, 2}},
     {{sm::next, 0, 1}},
     {}},
    {"a later wait that drains first is sent after the earlier one",
     {{enter, 0}, {wait, 0, 1}, {enter, 1}, {wait, 0, 2}, {leave, 1}},
     {},
     {}},
    {"... in the same cascade",
     {{enter, 0}, {wait, 0, 1}, {enter, 1}, {wait, 0, 2}, {leave, 1}, {leave, 0}},
     {{sm::next, 0, 1}, {sm::next, 0, 2}},
     {}},
    {"the first error wins",
     {{enter, 0}, {enter, 1}, {wait, 0, 1}, {leave, 0, -5}, {leave, 1, -22}},
     {{sm::next, -5, 1}},
     {}},
    {"an error does not reach a later wait",
     {{enter, 0}, {wait, 0, 1}, {leave, 0, -5}, {enter, 1}, {wait, 0, 2}, {leave, 1}},
     {{sm::next, -5, 1}, {sm::next, 0, 2}},
     {}},
    {"a withdrawn wait sends nothing and still holds back the later one",
     {{enter, 0}, {wait, 1, 1}, {enter, 1}, {wait, 0, 2}, {withdraw, 1}, {leave, 1}},
     {},
     {}},
    {"... which completes once the withdrawn instance drained",
     {{enter, 0}, {wait, 1, 1}, {enter, 1}, {wait, 0, 2}, {withdraw, 1}, {leave, 1}, {leave, 0}},
     {{sm::next, 0, 2}},
     {}},
};

template <class B>
void run_cases() {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    B b;
    // A handle that is still set when it is overwritten or destroyed runs assert_deleter and ends
    // the process. A script must therefore leave a unit before reusing its index.
    typename B::acquired_instance u[4];
    Recorder* m[2] = {new Recorder(), new Recorder()};
    for (auto* r : m) r->run_start_event(sm::create, nullptr);
    for (const auto& op : c.ops) {
      switch (op.kind) {
        case enter:
          u[op.a] = b.enter();
          break;
        case nested:
          b.enter(u[op.b]);
          // The nested unit gets a second handle to the holder's instance. Two unique_ptr to one
          // object are harmless here because the deleter frees nothing and leave() releases each
          // handle separately.
          u[op.a].reset(u[op.b].get());
          break;
        case leave:
          b.leave(u[op.a], tq::Status(op.b));
          EXPECT_FALSE(u[op.a]);
          break;
        case wait:
          b.wait(*m[op.a], sm::next, unsigned(op.b));
          break;
        case withdraw:
          EXPECT_TRUE(b.exit_wait(*m[op.a]));
          // The first call cleared valid_, and the scripts give the withdrawn machine no other
          // wait, so a second call finds nothing to withdraw.
          EXPECT_FALSE(b.exit_wait(*m[op.a]));
          break;
      }
      drain();
    }
    EXPECT_EQ(completions(*m[0]), c.m0);
    EXPECT_EQ(completions(*m[1]), c.m1);
    // Let every unit go; the barrier ends empty with every wait answered.
    for (auto& x : u)
      if (x) b.leave(x, tq::Status());
    drain();
    EXPECT_TRUE(b.empty());
    for (auto* r : m) r->release();
  }
}

class Barrier : public ::testing::Test {
 protected:
  void SetUp() override {
    sm::testing::ensure_engine();
    drain();
    // enter() of the per-thread form reads RCU-managed instances.
    tq::rcu::register_thread();
  }
  void TearDown() override {
    drain();
    tq::rcu::unregister_thread();
  }
};

TEST_F(Barrier, Serialised) { run_cases<barrier>(); }
TEST_F(Barrier, PerThread) { run_cases<barrier_per_thread>(); }

TEST_F(Barrier, ResetStatusClearsAnErrorOfAnEmptyBarrier) {
  barrier_per_thread b;
  auto u = b.enter();
  b.leave(u, tq::Status::io_error);
  // Without this the wait below would report io_error, because the status stays with the current
  // instance until a wait takes it.
  b.reset_status();
  auto* m = new Recorder();
  m->run_start_event(sm::create, nullptr);
  b.wait(*m, sm::next, 3);
  drain();
  EXPECT_EQ(completions(*m), (std::vector<Got>{{sm::next, 0, 3}}));
  m->release();
}

TEST_F(Barrier, UnitLeftOnAnotherThreadBalancesTheSlots) {
  barrier_per_thread b;
  auto u = b.enter();
  // The raw pointer stays usable after the unit has left: no wait is made, so the instance remains
  // the current one and is not retired.
  barrier_per_thread::instance* i = u.get();
  size_t other = 0;
  std::thread([&] {
    other = size_t(tq::thread::id());
    b.leave(u, tq::Status());
  }).join();
  const size_t me = size_t(tq::thread::id());
  ASSERT_NE(me, other);
  // enter() added 1 to this thread's slot and leave() took 1 from the other thread's slot. Only
  // the sum, 1 - 1 = 0, tells how many units are inside.
  EXPECT_EQ(i->slot(me).count.load(), 1);
  EXPECT_EQ(i->slot(other).count.load(), -1);
  EXPECT_EQ(i->count_unsafe(), 0);
  EXPECT_TRUE(b.empty());
}

TEST(BarrierDeathTest, Misuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        barrier b;
        auto u = b.enter();
      },
      "TQ_ASSERT|0");
  // The handle would also end the process on leaving the scope, so the pattern asks for the text
  // of the empty() check in reset_status().
  EXPECT_DEATH(
      {
        barrier b;
        auto u = b.enter();
        b.reset_status();
      },
      "empty\\(\\)");
}

// Units enter and leave on three threads while a fourth keeps waiting on one
// machine. Stamps from one clock show that every wait completes exactly
// once, in the order made, and never before a unit that entered before it
// had left.
TEST(BarrierStress, PerThreadWaitsCompleteInOrderAfterEarlierUnits) {
  sm::testing::worker_pool workers(2);
  constexpr int unit_threads = 3, units_per_thread = 3000, waits = 150;
  barrier_per_thread b;
  std::atomic<uint64_t> clock{0};
  struct Unit {
    uint64_t entered, left;
  };
  // Each unit thread appends to its own vector, and the vectors are read only after the joins, so
  // they need no lock.
  std::vector<Unit> units[unit_threads];
  std::vector<uint64_t> wait_stamp(waits), event_stamp;
  std::vector<uint32_t> tags;
  auto* m = new Recorder();
  m->hook = [&](Recorder&, sm::Event e, void* d) {
    if (e != sm::next) return;
    event_stamp.push_back(clock.fetch_add(1));
    tags.push_back(wait_status::from_data(d).tag);
  };
  m->send_start_event(sm::create, nullptr);
  std::vector<std::thread> ts;
  for (int t = 0; t < unit_threads; ++t)
    ts.emplace_back([&, t] {
      tq::rcu::register_thread();
      units[t].reserve(units_per_thread);
      for (int i = 0; i < units_per_thread; ++i) {
        auto u = b.enter();
        Unit x;
        // Both stamps lie within the real stay: this one is taken after enter() returned, the
        // other before leave() is called. Stamping before enter() could make a unit look older
        // than a wait that it actually entered after, and the check would fail wrongly.
        x.entered = clock.fetch_add(1);
        // Gives other threads a chance to run while this unit is inside, so that some waits find
        // units in flight.
        if (i % 7 == 0) std::this_thread::yield();
        x.left = clock.fetch_add(1);
        b.leave(u, tq::Status());
        units[t].push_back(x);
      }
      tq::rcu::unregister_thread();
    });
  std::thread waiter([&] {
    for (int k = 0; k < waits; ++k) {
      // Taken before the wait is made, so a unit with a smaller entered stamp was certainly
      // inside, or already gone, when wait() closed the instance.
      wait_stamp[k] = clock.fetch_add(1);
      b.wait(*m, sm::next, unsigned(k));
      for (int y = 0; y < 20; ++y) std::this_thread::yield();
    }
  });
  for (auto& t : ts) t.join();
  waiter.join();
  // One create event plus 150 completions, 151 in all.
  ASSERT_TRUE(m->wait_count(1 + waits));
  // A few scans free the instances the ended threads retired, with the
  // queues they left behind.
  for (int i = 0; i < 4; ++i) StateMachine::engine_.watchdog_run();
  ASSERT_TRUE(sm::testing::wait_until([] { return StateMachine::engine_.run_queue_size() == 0; }));
  // More tags would mean a wait completed twice, fewer that one was lost.
  ASSERT_EQ(tags.size(), size_t(waits));
  for (int k = 0; k < waits; ++k) {
    // One thread makes all the waits with tags 0 to 149, so completion k must carry tag k. This
    // also justifies pairing event_stamp[k] with wait_stamp[k] below.
    ASSERT_EQ(tags[k], uint32_t(k)) << "waits completed out of order";
    for (auto& per : units) {
      for (auto& x : per) {
        // With entered 10, wait stamp 12 and event stamp 20, the unit's left stamp must be below
        // 20. A unit stamped after 12 is not checked, since it may have entered on either side of
        // the wait.
        if (x.entered < wait_stamp[k]) {
          ASSERT_LT(x.left, event_stamp[k]) << "wait " << k << " completed early";
        }
      }
    }
  }
  EXPECT_TRUE(b.empty());
  m->release();
}

}  // namespace
