#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/gc.h"
#include "runtime/req_sched.h"
#include "runtime/sm.h"
#include "runtime/sm_test_util.h"
#include "runtime/tq_rcu.h"

namespace {

using sm::testing::drain;
using sm::testing::ensure_engine;
using sm::testing::Recorder;
using sm::testing::RecorderTable;
using sm::testing::TrackedObject;

StateMachine::Engine& engine() { return StateMachine::engine_; }

class SmScan : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_engine();
    drain();
    engine().change_timeout_check(true);
    engine().set_grace(0);
  }
  void TearDown() override {
    engine().set_sync_point(nullptr);
    drain();
  }
  // One scan on this thread, then deliver what it sent.
  void scan() {
    engine().watchdog_run();
    drain();
  }
};

// Events a machine received after its start.
std::vector<sm::Event> after_create(const Recorder& m) {
  std::vector<sm::Event> v;
  for (size_t i = 1; i < m.log.size(); ++i) v.push_back(m.log[i].event);
  return v;
}

TEST_F(SmScan, TimeoutTable) {
  struct Case {
    const char* name;
    uint32_t warn, abort;
    uint16_t watch, grace;
    uint32_t first, last, tick;
    std::vector<sm::Event> want;
  };
  const auto W = sm::sm_warn_timeout, A = sm::sm_abort_timeout, S = sm::state_watch_timeout;
  const Case cases[] = {
      {"warn after its warn time", 5, 0, 0, 0, 10, 10, 16, {W}},
      {"not before", 5, 0, 0, 0, 10, 10, 15, {}},
      {"first seen now: no warn yet", 5, 0, 0, 0, 0, 0, 100, {}},
      {"unwatched state past the abort time", 0, 100, 0, 0, 1000, 1000, 1101, {A}},
      {"unwatched state at the abort time", 0, 100, 0, 0, 1000, 1000, 1100, {}},
      {"lifetime past three abort times in a watched state", 0, 100, 50, 0, 1000, 1260, 1301, {A}},
      {"lifetime at three abort times", 0, 100, 50, 0, 1000, 1260, 1300, {}},
      {"watched state is judged by its watch time, not the abort time", 0, 100, 500, 0, 1000, 1000, 1150, {}},
      {"watched state overstayed", 0, 0, 180, 0, 10, 10, 191, {S}},
      {"watched state at its watch time", 0, 0, 180, 0, 10, 10, 190, {}},
      {"abort and watch together", 0, 100, 50, 0, 1000, 1000, 1301, {A, S}},
      {"grace relaxes the abort limit", 0, 100, 0, 300, 1000, 1000, 1101, {}},
      {"grace used up by the limit", 0, 100, 0, 300, 1000, 1000, 1401, {A}},
      {"grace relaxes the watch limit", 0, 0, 180, 300, 10, 10, 191, {}},
      {"grace does not relax the warn time", 5, 0, 0, 300, 10, 10, 16, {W}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderTable t(c.warn, c.abort, c.watch, 253);
    auto* m = new Recorder(t.table);
    m->run_start_event(sm::create, nullptr);
    engine().set_tick(c.tick);
    engine().set_grace(c.grace);
    m->set_timeout_ticks(c.first, c.last);
    scan();
    EXPECT_EQ(after_create(*m), c.want);
    if (c.grace) {
      EXPECT_EQ(engine().grace(), c.grace - 1);  // one machine examined
    }
    m->release();
  }
}

TEST_F(SmScan, FirstAndLastTicksAreRecordedAndWatchRepeatsOncePerPeriod) {
  RecorderTable t(5, 0, 180, 253);
  auto* m = new Recorder(t.table);
  m->run_start_event(sm::create, nullptr);
  engine().set_tick(100);
  scan();
  EXPECT_EQ(m->first_tick(), 100u);
  EXPECT_EQ(m->last_tick(), 100u);
  engine().set_tick(281);
  scan();
  EXPECT_EQ(after_create(*m), (std::vector<sm::Event>{sm::sm_warn_timeout, sm::state_watch_timeout}));
  scan();  // same tick: neither repeats
  EXPECT_EQ(m->log.size(), 3u);
  engine().set_tick(462);
  scan();
  EXPECT_EQ(after_create(*m).back(), sm::state_watch_timeout);
  EXPECT_EQ(m->log.size(), 4u);
  // A new state restarts the time in state.
  m->send_event_sync(sm::next, nullptr);  // run -> run: same state, time in state goes on
  EXPECT_EQ(m->last_tick(), 462u);
  m->release();
}

TEST_F(SmScan, DisabledChecksSendNothingAndReEnableGrantsGrace) {
  RecorderTable t(5, 100, 0, 253);
  auto* m = new Recorder(t.table);
  m->run_start_event(sm::create, nullptr);
  engine().change_timeout_check(false);
  engine().set_tick(5000);
  scan();
  EXPECT_TRUE(after_create(*m).empty());
  EXPECT_EQ(m->first_tick(), 0u);  // not recorded: not warned either
  engine().change_timeout_check(true);
  EXPECT_EQ(engine().grace(), StateMachine::Engine::max_watch_timeout_grace_seconds);
  scan();
  EXPECT_EQ(m->first_tick(), 5000u);
  EXPECT_EQ(engine().grace(), 299);
  // Machines with their abort check switched off are never aborted.
  m->disable_abort_timeout();
  engine().set_grace(0);
  engine().set_tick(6000);
  scan();
  EXPECT_EQ(after_create(*m), (std::vector<sm::Event>{sm::sm_warn_timeout}));
  m->reset_abort_sm_timeout();
  EXPECT_EQ(m->first_tick(), 6000u);
  m->release();
}

// ---- collection ----------------------------------------------------------------

TEST_F(SmScan, GcObjectSurvivesWhileAMachineMarksIt) {
  std::atomic<int> deleted{0};
  auto* obj = new TrackedObject(&deleted);
  auto* m = new Recorder();
  m->owned.push_back(gc::ptr<gc::object>(obj));
  m->run_start_event(sm::create, nullptr);
  gc::deferred_delete(obj);
  EXPECT_TRUE(obj->gc_pending());
  scan();
  scan();
  EXPECT_EQ(deleted.load(), 0);
  m->release();
  scan();
  EXPECT_EQ(deleted.load(), 1);
  scan();
  EXPECT_EQ(deleted.load(), 1);
}

TEST_F(SmScan, UnmarkedObjectIsDeletedInTheFirstScan) {
  std::atomic<int> deleted{0};
  gc::deferred_delete(new TrackedObject(&deleted));
  std::thread([&] { gc::deferred_delete(new TrackedObject(&deleted)); }).join();  // an ended thread's list
  scan();
  EXPECT_EQ(deleted.load(), 2);
}

TEST_F(SmScan, GcPtrFromPendingObjectIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ensure_engine();
        std::atomic<int> deleted{0};
        auto* obj = new TrackedObject(&deleted);
        gc::deferred_delete(obj);
        gc::ptr<gc::object> p(obj);
      },
      "gc_pending");
}

// A machine started while the scan runs, holding what a machine that ended
// meanwhile passed on, keeps the object alive.
TEST_F(SmScan, MachineStartedDuringTheScanKeepsItsObjects) {
  std::atomic<int> deleted{0};
  auto* obj = new TrackedObject(&deleted);
  auto* parent = new Recorder();
  parent->owned.push_back(gc::ptr<gc::object>(obj));
  parent->run_start_event(sm::create, nullptr);
  gc::deferred_delete(obj);

  Recorder* child = nullptr;
  engine().set_sync_point([&](const char* point) {
    if (std::string(point) != "live_ids_collected" || child) return;
    // After the live ids were taken: the parent hands its pointer to a new
    // child and ends before the scan reaches it.
    child = new Recorder();
    child->owned = parent->owned;
    child->run_start_event(sm::create, nullptr);
    parent->release();
  });
  scan();
  engine().set_sync_point(nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(deleted.load(), 0);
  scan();
  EXPECT_EQ(deleted.load(), 0);
  child->release();
  scan();
  EXPECT_EQ(deleted.load(), 1);
}

// A machine whose constructor lets a scan run in the middle of it: its slot
// is taken (the base constructor ran) but what it owns is stored only after
// the hook, as a derived constructor does after its base.
class HalfBuilt : public Recorder {
 public:
  HalfBuilt(const std::function<void()>& midway, std::vector<gc::ptr<gc::object>> take) {
    midway();
    owned = std::move(take);
    built = true;
  }
  bool built = false;
};

// The interleavings of a scan with a constructor, forced at the scan's race
// points by a second thread that builds the machine. In each, the machine's
// owner hands its pointer to the machine being built and ends; the object
// must outlive the new machine, and no visit may see the machine unbuilt.
TEST_F(SmScan, ScanNeverVisitsAMachineBeforeItsConstructorEnds) {
  struct Case {
    const char* name;
    const char* pause_at;   // the scan waits here until the constructor is midway
    const char* resume_at;  // and lets it finish here (nullptr: after the scan)
    bool start_before_resume;  // the maker starts the machine before the scan goes on
  };
  const Case cases[] = {
      {"built before the live ids, finished after the scan", "scan_open", nullptr, false},
      {"built before the live ids, finished before the sweep", "scan_open", "before_sweep", false},
      {"built before the live ids, started before the sweep", "scan_open", "before_sweep", true},
      {"built after the live ids, finished after the scan", "live_ids_collected", nullptr, false},
      {"built after the live ids, started before the sweep", "live_ids_collected", "before_sweep", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> deleted{0};
    auto* obj = new TrackedObject(&deleted);
    auto* owner = new Recorder();
    owner->owned.push_back(gc::ptr<gc::object>(obj));
    owner->run_start_event(sm::create, nullptr);
    gc::deferred_delete(obj);

    // Every machine a visit sees must be complete.
    std::atomic<int> unbuilt_visits{0};
    sm::for_each(
        sm::Filter{},
        [&](StateMachine& m) {
          if (auto* h = dynamic_cast<HalfBuilt*>(&m); h && !h->built) unbuilt_visits.fetch_add(1);
        },
        nullptr);

    std::atomic<int> step{0};  // 1: midway; 2: may finish; 3: finished (and started when asked)
    HalfBuilt* made = nullptr;
    std::thread maker;
    auto build = [&] {
      maker = std::thread([&] {
        auto* h = new HalfBuilt(
            [&] {
              step.store(1);
              ASSERT_TRUE(sm::testing::wait_until([&] { return step.load() >= 2; }));
            },
            owner->owned);
        if (c.start_before_resume) h->run_start_event(sm::create, nullptr);
        made = h;
        step.store(3);
      });
      ASSERT_TRUE(sm::testing::wait_until([&] { return step.load() == 1; }));
      // The owner ends while its successor is being built.
      owner->release();
    };
    engine().set_sync_point([&](const char* point) {
      const std::string p(point);
      if (p == c.pause_at) build();
      if (c.resume_at && p == c.resume_at) {
        step.store(2);
        ASSERT_TRUE(sm::testing::wait_until([&] { return step.load() == 3; }));
      }
    });
    scan();
    engine().set_sync_point(nullptr);
    step.store(2);
    maker.join();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(unbuilt_visits.load(), 0);
    EXPECT_EQ(deleted.load(), 0) << "the object of a machine being built was freed";
    if (!c.start_before_resume) made->run_start_event(sm::create, nullptr);
    scan();
    EXPECT_EQ(deleted.load(), 0);
    made->release();
    scan();
    EXPECT_EQ(deleted.load(), 1);
  }
}

// ---- deferred callbacks --------------------------------------------------------

TEST_F(SmScan, RcuCallbacksRunOnlyAtTheEndOfAScan) {
  std::atomic<int> ran{0};
  tq::rcu::schedule_callback([&] { ran.fetch_add(1); });
  std::thread([&] { tq::rcu::schedule_callback([&] { ran.fetch_add(1); }); }).join();
  int ran_at_sweep = -1;
  engine().set_sync_point([&](const char* point) {
    if (std::string(point) == "live_ids_collected") ran_at_sweep = ran.load();
  });
  EXPECT_EQ(ran.load(), 0);
  scan();
  EXPECT_EQ(ran_at_sweep, 0);
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(SmScan, ScanWaitsForOnlineReaders) {
  std::atomic<int> ran{0};
  std::atomic<bool> scan_open{false}, reader_quiescent{false};
  bool quiescent_at_live_ids = false;
  engine().set_sync_point([&](const char* point) {
    std::string p(point);
    if (p == "scan_open") scan_open.store(true);
    if (p == "live_ids_collected") quiescent_at_live_ids = reader_quiescent.load();
  });
  std::atomic<bool> registered{false};
  bool ran_while_reading = true;
  std::thread reader([&] {
    tq::rcu::register_thread();  // online: a reader that has not passed a quiescent state
    registered.store(true);
    ASSERT_TRUE(sm::testing::wait_until([&] { return scan_open.load(); }));
    ran_while_reading = ran.load() != 0;
    reader_quiescent.store(true);
    tq::rcu::thread_offline();
    tq::rcu::thread_online();
    tq::rcu::unregister_thread();
  });
  ASSERT_TRUE(sm::testing::wait_until([&] { return registered.load(); }));
  tq::rcu::schedule_callback([&] { ran.fetch_add(1); });
  engine().watchdog_run();
  reader.join();
  EXPECT_FALSE(ran_while_reading);
  EXPECT_TRUE(quiescent_at_live_ids);
  EXPECT_EQ(ran.load(), 1);
}

// A scan asked from a second thread while one runs (a test's thread beside
// the watchdog machine) begins only once the first has ended. The second
// thread is an online reader: were it to wait online, the first scan's
// grace periods would never end. Its for_each and its retired object are
// the first scan's to take, once.
TEST_F(SmScan, AScanAskedWhileAnotherRunsWaitsOfflineForItsEnd) {
  std::mutex m;
  std::vector<std::string> points;  // "first scan_open", "second scan_wait", ...
  auto seen = [&](const std::string& p) {
    std::lock_guard<std::mutex> g(m);
    return std::find(points.begin(), points.end(), p) != points.end();
  };
  std::atomic<int> deleted{0}, completions{0};
  gc::deferred_delete(new TrackedObject(&deleted));
  sm::for_each(sm::Filter{}, [](StateMachine&) {}, [&] { completions.fetch_add(1); });
  const std::thread::id first = std::this_thread::get_id();
  std::thread second;
  engine().set_sync_point([&](const char* point) {
    const bool by_first = std::this_thread::get_id() == first;
    if (std::string(point) == "before_sweep") return;  // only when there is something to sweep
    {
      std::lock_guard<std::mutex> g(m);
      points.push_back(std::string(by_first ? "first " : "second ") + point);
    }
    if (!by_first || std::string(point) != "scan_open" || second.joinable()) return;
    second = std::thread([&] {
      tq::rcu::register_thread();
      engine().watchdog_run();
      tq::rcu::unregister_thread();
    });
    // The second scan has either begun beside this one or is waiting.
    EXPECT_TRUE(sm::testing::wait_until([&] { return seen("second scan_wait") || seen("second scan_open"); }));
  });
  engine().watchdog_run();
  second.join();
  engine().set_sync_point(nullptr);
  const std::vector<std::string> want = {"first scan_open",           "second scan_wait", "first live_ids_collected",
                                         "first scan_done",           "second scan_open", "second live_ids_collected",
                                         "second scan_done"};
  EXPECT_EQ(points, want);
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(completions.load(), 1);
}

// ---- for_each and the listing ----------------------------------------------------

TEST_F(SmScan, ForEachVisitsMatchingMachinesThenCompletes) {
  auto* a = new Recorder();
  auto* b = new Recorder();
  a->run_start_event(sm::create, nullptr);
  b->run_start_event(sm::create, nullptr);
  std::vector<uint64_t> visited_any, visited_ds;
  int completions = 0;
  sm::for_each(sm::Filter{}, [&](StateMachine& m) { visited_any.push_back(m.id()); }, [&] { ++completions; });
  sm::for_each(
      sm::Filter{sm::Filter::coordinator_ds, nullptr}, [&](StateMachine& m) { visited_ds.push_back(m.id()); },
      [&] { ++completions; });
  EXPECT_EQ(completions, 0);
  scan();
  EXPECT_EQ(completions, 2);
  EXPECT_NE(std::find(visited_any.begin(), visited_any.end(), a->id()), visited_any.end());
  EXPECT_NE(std::find(visited_any.begin(), visited_any.end(), b->id()), visited_any.end());
  EXPECT_TRUE(visited_ds.empty());  // the base accepts only the `any` filter
  scan();
  EXPECT_EQ(completions, 2);  // actions run once
  a->release();
  b->release();
}

TEST_F(SmScan, DumpSmsCountsLiveMachines) {
  long before = -1;
  StateMachine::dump_sms(&before);
  std::vector<Recorder*> ms;
  for (int i = 0; i < 3; ++i) {
    ms.push_back(new Recorder());
    ms.back()->run_start_event(sm::create, nullptr);
  }
  long count = 0;
  StateMachine::dump_sms(&count);
  EXPECT_EQ(count, before + 3);
  scan();
  for (auto* m : ms) m->release();
  StateMachine::dump_sms(&count);
  EXPECT_EQ(count, before);
  scan();
}

}  // namespace

#include "runtime/watchdog_sm.h"

namespace {

TEST(WatchdogSm, TableAsRegistered) {
  ensure_engine();
  const sm::SmNameTableInfo& info = sm::tables[68];
  ASSERT_EQ(info.table_, &sm::WatchdogSm::table);
  EXPECT_STREQ(info.name_, "WatchdogSm");
  const sm::TransitionTable& t = *info.table_;
  EXPECT_EQ(t.num_states_, 3u);
  EXPECT_STREQ(t.state_names_[3], "WatchdogSm::run");
  EXPECT_EQ(t.sm_warn_timeout_, 0u);
  EXPECT_EQ(t.sm_abort_timeout_, 0u);
  struct Cell {
    uint32_t state;
    sm::Event e;
    uint32_t next;
    bool internal;
  };
  const Cell cells[] = {{sm::start, sm::create, 3, false},     {3, sm::success, 3, true},
                        {3, sm::destroy, sm::end, false},      {3, sm::cancel_local, 3, true},
                        {3, sm::cancel_remote, 3, true},       {sm::end, sm::cancel_local, sm::end, true},
                        {sm::end, sm::cancel_remote, sm::end, true}};
  for (const auto& c : cells) {
    EXPECT_EQ(t.cell(c.state, c.e).state_, c.next) << c.state << " " << c.e;
    EXPECT_EQ(t.cell(c.state, c.e).internal_, c.internal) << c.state << " " << c.e;
    EXPECT_FALSE(t.cell(c.state, c.e).trace_);
  }
  EXPECT_EQ(t.cell(3, sm::next).action_, &StateMachine::invalid_action);
}

// The scan as the engine runs it: a high-priority item on a worker.
TEST(WatchdogSm, ScanRunsAsHighPriorityWorkOnAWorker) {
  sm::testing::worker_pool workers(2);
  std::atomic<int> worker_id{-2};
  auto* w = new sm::Watchdog();
  EXPECT_EQ(w->priority(), sm::high);
  w->send_start_event(sm::create, nullptr);
  tq::rcu::schedule_callback([&] { worker_id.store(tq::thread_pool::current_worker_id()); });
  w->send_event_once(sm::success);
  ASSERT_TRUE(sm::testing::wait_until([&] { return worker_id.load() != -2; }));
  EXPECT_GE(worker_id.load(), 0);
  w->send_event(sm::destroy, nullptr);
  ASSERT_TRUE(sm::testing::wait_until([&] { return w->state() == sm::end; }));
  w->release();
}

}  // namespace

namespace {

std::atomic<int64_t> fake_ns{1'000'000'000};
tq::timer_list::time_point fake_now() {
  return tq::timer_list::time_point(std::chrono::nanoseconds(fake_ns.load()));
}

// A whole engine life in a child process: started on a pool and a timer
// wheel, scanning once a second of the wheel's clock, then stopped.
void engine_life() {
  tq::thread_pool pool;
  pool.set_work_sources(tq::work_sources{nullptr, nullptr, &StateMachine::engine_, nullptr, nullptr});
  StateMachine::engine_.set_pool(&pool);
  tq::thread_pool::options po;
  po.num_threads = 2;
  po.watchdog_expiry = std::chrono::seconds(0);
  pool.init(po, nullptr);
  tq::timer_list timers(&fake_now);
  timers.init_without_thread();
  StateMachine::options o;
  o.timers = &timers;
  o.num_sms = 1 << 16;
  StateMachine::init(o);

  std::atomic<int> deleted{0}, ran{0};
  gc::deferred_delete(new TrackedObject(&deleted));
  fake_ns += 1'100'000'000;
  timers.advance(fake_now());  // one tick: the watchdog scans on a worker
  if (!sm::testing::wait_until([&] { return deleted.load() == 1; })) _exit(2);
  if (StateMachine::engine_.tick() != 1) _exit(3);

  gc::deferred_delete(new TrackedObject(&deleted));
  tq::rcu::schedule_callback([&] { ran.fetch_add(1); });
  StateMachine::shutdown();  // no further scan: shutdown frees and runs them
  if (deleted.load() != 2 || ran.load() != 1) _exit(4);
  pool.shutdown();
  _exit(0);
}

TEST(SmEngineLife, TimerDrivesTheScanAndShutdownFreesWhatIsLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(engine_life(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
