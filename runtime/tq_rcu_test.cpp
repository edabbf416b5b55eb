#include "runtime/tq_rcu.h"

#include "runtime/refcnt.h"
#include "runtime/test_wait.h"
#include "runtime/tq_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

// An ordered record of what happened, shared by the threads of one test.
struct event_log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
    cv.notify_all();
  }
  bool wait_for(const std::string& e) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, kDeadline, [&] {
      for (auto& x : events)
        if (x == e) return true;
      return false;
    });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
};

struct tracked {
  explicit tracked(event_log* l, std::string n) : log(l), name(std::move(n)) {}
  ~tracked() {
    alive.store(false);
    log->add("deleted " + name);
  }
  event_log* log;
  std::string name;
  std::atomic<bool> alive{true};
};

// A grace period completes (from an unregistered thread) within the deadline;
// it cannot while a registered thread stays online, or while a thread that
// exited is still on liburcu's reader list.
bool grace_period_completes() {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([done] {
    synchronize_rcu();
    done->set_value();
  }).detach();
  return fut.wait_for(kDeadline) == std::future_status::ready;
}

TEST(RcuRegistration, EnsureRegistersOnceAndUnregistersAtThreadExit) {
  struct Case {
    const char* name;
    int explicit_register;  // 1: register_thread first, unregister before exit
                            // 2: register_thread first, exit still registered
    int ensure_calls;
  };
  const Case cases[] = {
      {"on demand, once", 0, 1},
      {"on demand, many calls", 0, 7},
      {"explicit then ensure", 1, 3},
      {"explicit, never unregistered", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ok{0};
    std::thread t([&] {
      if (tq::rcu::is_registered() || tq::rcu::is_online()) return;
      if (c.explicit_register) tq::rcu::register_thread();
      for (int i = 0; i < c.ensure_calls; ++i) {
        tq::rcu::ensure_thread_registered();
        if (!tq::rcu::is_registered() || !tq::rcu::is_online()) return;
      }
      // A registered thread must report quiescent states for grace periods
      // to end; it still does after many ensure calls.
      tq::rcu::quiescent_state();
      if (c.explicit_register == 1) {
        // Must not be unregistered twice (once here, once at exit).
        tq::rcu::unregister_thread();
        if (tq::rcu::is_registered()) return;
      }
      ok = 1;
    });
    t.join();
    ASSERT_EQ(ok.load(), 1);
    EXPECT_TRUE(grace_period_completes());
  }
}

// liburcu's deferred-free thread starts with the first registration and
// would carry the name of whoever registered first.
TEST(RcuRegistration, LibraryThreadIsNamedForItsRoleAndTheCallerKeepsItsName) {
  std::string own;
  std::thread([&] {
    tq::thread::set_name("registrar");
    tq::rcu::register_thread();
    std::ifstream f("/proc/thread-self/comm");
    std::getline(f, own);
    tq::rcu::unregister_thread();
  }).join();
  EXPECT_EQ(own, "registrar");
  // It may have stopped again with its last queue; while it runs, it is
  // never named after the thread that started it.
  for (const auto& n : tq::testing::thread_names()) EXPECT_NE(n, "registrar");
  tq::rcu::register_thread();
  const auto names = tq::testing::thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "rcu-defer"), names.end());
  tq::rcu::unregister_thread();
}

TEST(RcuRegistration, ReRegistersOnDemandAfterExplicitUnregister) {
  std::atomic<int> ok{0};
  std::thread t([&] {
    tq::rcu::register_thread();
    tq::rcu::unregister_thread();
    if (tq::rcu::is_online()) return;
    tq::rcu::ensure_thread_registered();
    ok = tq::rcu::is_online() ? 1 : 0;
  });
  t.join();
  ASSERT_EQ(ok.load(), 1);
  EXPECT_TRUE(grace_period_completes());
}

TEST(RcuRegistrationDeathTest, RegisteringTwiceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        tq::rcu::register_thread();
        tq::rcu::register_thread();
      },
      "registered");
}

TEST(RcuRegistration, OfflineThreadDoesNotHoldGracePeriods) {
  std::promise<void> registered, release;
  auto release_f = release.get_future();
  std::thread t([&] {
    tq::rcu::register_thread();
    tq::rcu::thread_offline();
    registered.set_value();
    release_f.wait();
    tq::rcu::thread_online();
    tq::rcu::unregister_thread();
  });
  registered.get_future().wait();
  EXPECT_TRUE(grace_period_completes());
  release.set_value();
  t.join();
}

// These tests watch retired objects go through liburcu's own callback
// thread. When the state-machine engine has been started in this process
// (other suites of the same binary), it has taken the callbacks over for its
// scan, which nothing runs here: each test puts the default back for its run
// and the engine's sink back after it.
class DefaultCallbackSink : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = tq::rcu::set_callback_sink(nullptr); }
  void TearDown() override { tq::rcu::set_callback_sink(saved_); }

 private:
  tq::rcu::callback_sink saved_ = nullptr;
};
class RcuDeferred : public DefaultCallbackSink {};
class RcuIntrusivePtr : public DefaultCallbackSink {};

// A reader that found an object before it was retired may use it until its
// next quiescent state; the object is destroyed only after that.
TEST_F(RcuDeferred, DeleteWaitsForEveryReaderToPassAQuiescentState) {
  event_log log;
  std::atomic<tracked*> published{new tracked(&log, "obj")};
  std::promise<void> found, retired;
  auto retired_f = retired.get_future();
  std::thread reader([&] {
    tq::rcu::register_thread();
    tracked* p = published.load(std::memory_order_acquire);
    found.set_value();
    retired_f.wait();  // the writer has retired it: we still hold it
    log.add(p->alive.load() ? "reader used live object" : "reader saw dead object");
    tq::rcu::quiescent_state();
    tq::rcu::unregister_thread();
  });
  found.get_future().wait();
  tracked* old = published.exchange(nullptr, std::memory_order_acq_rel);
  tq::rcu::defer_delete(old);
  retired.set_value();
  ASSERT_TRUE(log.wait_for("deleted obj"));
  reader.join();
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"reader used live object", "deleted obj"}));
}

struct alignas(64) slot {
  explicit slot(event_log* l) : t(l, "slot") {}
  tracked t;
  char pad[64];
};

TEST_F(RcuDeferred, AlignedDeleterDestroysThenFreesAfterGracePeriod) {
  event_log log;
  std::promise<void> found, retired;
  auto retired_f = retired.get_future();
  auto owner = tq::rcu::make_aligned<slot, 64>(&log);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(owner.get()) % 64, 0u);
  slot* raw = owner.get();
  std::thread reader([&] {
    tq::rcu::register_thread();
    slot* p = raw;
    found.set_value();
    retired_f.wait();
    log.add(p->t.alive.load() ? "reader used live slot" : "reader saw dead slot");
    tq::rcu::quiescent_state();
    tq::rcu::unregister_thread();
  });
  found.get_future().wait();
  owner.reset();
  retired.set_value();
  ASSERT_TRUE(log.wait_for("deleted slot"));
  reader.join();
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"reader used live slot", "deleted slot"}));
}

// The engine's sink receives every retirement, from registered and
// unregistered threads, and nothing runs until the sink runs it.
std::mutex g_sink_mu;
std::vector<std::function<void()>> g_sink_queue;
void test_sink(std::function<void()>&& fn) {
  std::lock_guard<std::mutex> g(g_sink_mu);
  g_sink_queue.push_back(std::move(fn));
}

TEST_F(RcuDeferred, InstalledSinkTakesEveryKindOfRetirement) {
  event_log log;
  tq::rcu::set_callback_sink(&test_sink);
  tq::rcu::defer_delete(new tracked(&log, "plain"));
  tq::rcu::defer_delete<tracked>(nullptr);  // nothing to retire
  { auto u = tq::rcu::make_aligned<slot>(&log); }
  std::thread([&] { tq::rcu::schedule_callback([&] { log.add("from unregistered thread"); }); }).join();
  tq::rcu::schedule_callback(nullptr);  // an empty function is dropped
  tq::rcu::set_callback_sink(nullptr);

  std::vector<std::function<void()>> q;
  {
    std::lock_guard<std::mutex> g(g_sink_mu);
    q.swap(g_sink_queue);
  }
  ASSERT_EQ(q.size(), 3u);
  EXPECT_TRUE(log.snapshot().empty());
  for (auto& f : q) f();
  EXPECT_EQ(log.snapshot(),
            (std::vector<std::string>{"deleted plain", "deleted slot", "from unregistered thread"}));
}

TEST_F(RcuDeferred, CallbacksFromManyThreadsAllRun) {
  constexpr int kThreads = 4, kEach = 200;
  std::atomic<int> ran{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      if (i % 2) tq::rcu::ensure_thread_registered();
      for (int k = 0; k < kEach; ++k) {
        tq::rcu::schedule_callback([&] { ran.fetch_add(1); });
        if (i % 2) tq::rcu::quiescent_state();
      }
    });
  for (auto& t : ts) t.join();
  rcu_barrier();  // waits for every queued call_rcu callback
  EXPECT_EQ(ran.load(), kThreads * kEach);
}

// A snapshot-like object: its last release retires it (here: logs it).
struct snapshot {
  snapshot(event_log* l, std::string n) : log(l), name(std::move(n)) {}
  event_log* log;
  std::string name;
  tq::refcnt<int> refs{1};
  std::atomic<bool> retired{false};
};
void intrusive_ptr_add_ref(snapshot* s) { s->refs.add(); }
void intrusive_ptr_release(snapshot* s) {
  if (s->refs.drop()) {
    s->retired = true;
    s->log->add("retired " + s->name);
  }
}

TEST_F(RcuIntrusivePtr, StoreDropsTheOldReferenceOnlyThroughTheCallbackQueue) {
  event_log log;
  auto* a = new snapshot(&log, "a");
  auto* b = new snapshot(&log, "b");
  tq::rcu::set_callback_sink(&test_sink);
  {
    tq::rcu::intrusive_ptr<snapshot> p(tq::intrusive_ptr<snapshot>(a, tq::ref_action::adopt));
    EXPECT_EQ(p.get(), a);
    {
      auto copy = p.load();
      EXPECT_EQ(copy.get(), a);
      EXPECT_EQ(a->refs.load(), 2);
    }
    EXPECT_EQ(a->refs.load(), 1);
    p.store(tq::intrusive_ptr<snapshot>(b, tq::ref_action::adopt));
    EXPECT_EQ(p.get(), b);
    // The published reference to a lives until the grace period has passed.
    EXPECT_EQ(a->refs.load(), 1);
    EXPECT_TRUE(log.snapshot().empty());
    p.reset();
    EXPECT_FALSE(p);
    EXPECT_EQ(b->refs.load(), 1);
  }
  tq::rcu::set_callback_sink(nullptr);
  std::vector<std::function<void()>> q;
  {
    std::lock_guard<std::mutex> g(g_sink_mu);
    q.swap(g_sink_queue);
  }
  ASSERT_EQ(q.size(), 2u);
  for (auto& f : q) f();
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"retired a", "retired b"}));
  delete a;
  delete b;
}

TEST_F(RcuIntrusivePtr, ReaderMayCountAPointerItFoundBeforeTheStore) {
  event_log log;
  auto* a = new snapshot(&log, "a");
  tq::rcu::intrusive_ptr<snapshot> p(tq::intrusive_ptr<snapshot>(a, tq::ref_action::adopt));
  std::promise<void> found, stored;
  auto stored_f = stored.get_future();
  std::thread reader([&] {
    tq::rcu::register_thread();
    snapshot* raw = p.get();
    found.set_value();
    stored_f.wait();
    {
      // Counting it now is safe: the writer's reference is still held.
      tq::intrusive_ptr<snapshot> kept(raw, tq::ref_action::clone);
      tq::rcu::quiescent_state();
      log.add(kept->retired ? "reader kept a retired object" : "reader kept live object");
    }
    log.add("reader dropped it");
    tq::rcu::unregister_thread();
  });
  found.get_future().wait();
  p.store(tq::intrusive_ptr<snapshot>(new snapshot(&log, "b"), tq::ref_action::adopt));
  stored.set_value();
  ASSERT_TRUE(log.wait_for("retired a"));
  reader.join();
  // The reader saw a live object, and a retired exactly once after that. The
  // last of the two drops retires it: the writer's deferred drop when the
  // reader let go first, or the reader's own drop when the grace period
  // ended while it still held its count (then "retired a" comes before
  // "reader dropped it").
  auto events = log.snapshot();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "reader kept live object");
  EXPECT_EQ(std::count(events.begin(), events.end(), "retired a"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "reader dropped it"), 1);
  delete a;
  snapshot* b = p.get();
  p.reset();
  ASSERT_TRUE(log.wait_for("retired b"));
  delete b;
}

struct gc_device : gc::object {
  tq::refcnt<int> refs{1};
};
void intrusive_ptr_add_ref(gc_device* d) { d->refs.add(); }
void intrusive_ptr_release(gc_device* d) {
  if (d->refs.drop()) gc::deferred_delete(d);
}

TEST_F(RcuIntrusivePtr, LoadGcGivesThePublishedObjectWithoutCounting) {
  auto* d = new gc_device;
  tq::rcu::intrusive_ptr<gc_device> p(tq::intrusive_ptr<gc_device>(d, tq::ref_action::adopt));
  gc::ptr<gc_device> g = p.load_gc();
  EXPECT_EQ(g.get(), d);
  EXPECT_EQ(d->refs.load(), 1);
  EXPECT_FALSE(p.load_gc().get()->gc_pending());
  tq::rcu::intrusive_ptr<gc_device> empty;
  EXPECT_FALSE(empty.load_gc());
  // p's destruction drops the last count: d goes to the engine's collection.
}

}  // namespace
