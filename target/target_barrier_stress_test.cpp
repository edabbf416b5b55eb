// Many threads enter, complete, wait and release on one barrier at random;
// every call is stamped from one clock, and the run is checked against what
// the barrier promises: each wait gets each asked kind's completion exactly
// once, only after every entry of that kind made before the wait completed;
// one machine's waits are answered in the order it made them; an entry is
// refused only while a block is held; every entry's machine gets its event
// once. An entry counted in no generation or in two shows as an assertion
// (a count going below 0) or as a final wait that never completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"
#include "runtime/tq_rcu.h"
#include "target/target_barrier.h"

namespace {

using repl::target::Barrier;
using repl::target::EventSet;
using repl::target::EventType;
using repl::target::num_event_types;
using sm::testing::Recorder;
using sm::testing::wait_until;

const std::array<sm::Event, 4> kCompletion = {sm::success, sm::write_complete, sm::writeback_complete,
                                              sm::flush_complete};
constexpr sm::Event kGo = sm::next;

int kind_of(sm::Event e) {
  for (size_t i = 0; i < num_event_types; ++i)
    if (kCompletion[i] == e) return int(i);
  return -1;
}

// acq_rel: a smaller stamp happened before a larger one.
struct Clock {
  std::atomic<uint64_t> t{1};
  uint64_t now() { return t.fetch_add(1, std::memory_order_acq_rel); }
};

struct Entry {
  Barrier::AcquiredInstance ai;
  EventSet kinds;
  uint64_t enter_before = 0, enter_after = 0;
  uint64_t complete_before[num_event_types] = {};
  Recorder* go = nullptr;  // null for try_enter
  size_t go_count = 0;     // the go machine's count once this entry may run
  EventSet handed;         // kinds given to a completer; guarded by the pool lock
};

struct Wait {
  EventSet wait_set;
  uint64_t before = 0, after = 0;
};

struct Block {
  uint64_t wait_before = 0, release_after = 0;
};

struct Refusal {
  uint64_t before = 0, after = 0;
};

// The waiter machine of one thread: completion stamps by kind.
struct WaiterLog {
  std::vector<uint64_t> stamps[num_event_types];
  std::atomic<int> wrong{0};
};

struct Shared {
  Barrier barrier{kCompletion};
  Clock clock;
  std::mutex pool_lock;
  std::vector<Entry*> pool;  // entries with kinds not yet handed out
};

bool may_run(const Entry& e) { return !e.go || e.go->count.load(std::memory_order_acquire) >= e.go_count; }

class Worker {
 public:
  static constexpr int go_machines = 4;

  Worker(Shared& s, unsigned seed) : s_(s), rng_(seed) {
    waiter_ = new Recorder();
    waiter_->hook = [this](Recorder&, sm::Event e, void*) {
      if (e == sm::create) return;
      const int k = kind_of(e);
      if (k < 0) {
        log_.wrong.fetch_add(1);
        return;
      }
      log_.stamps[k].push_back(s_.clock.now());
    };
    waiter_->send_start_event(sm::create, nullptr);
    for (auto& g : go_) {
      g = new Recorder();
      g->send_start_event(sm::create, nullptr);
    }
  }
  ~Worker() {
    waiter_->release();
    for (auto* g : go_) g->release();
  }

  void run(int ops) {
    tq::rcu::register_thread();
    for (int i = 0; i < ops; ++i) {
      const unsigned r = rng_() % 100;
      if (r < 35)
        enter();
      else if (r < 80)
        complete_one();
      else if (r < 90)
        wait();
      if (block_ && --block_left_ <= 0) release();
      tq::rcu::quiescent_state();
    }
    if (block_) release();
    tq::rcu::unregister_thread();
  }

  Recorder& waiter() { return *waiter_; }
  const WaiterLog& log() const { return log_; }
  const std::vector<Wait>& waits() const { return waits_; }
  const std::vector<Block>& blocks() const { return blocks_; }
  const std::vector<Refusal>& refusals() const { return refusals_; }
  std::vector<std::unique_ptr<Entry>>& entries() { return entries_; }
  size_t gos_sent(int i) const { return go_sent_[i]; }
  Recorder& go(int i) { return *go_[i]; }

 private:
  EventSet random_kinds(bool may_be_empty) {
    for (;;) {
      EventSet k(uint8_t(rng_() & 0xF));
      if (k.any() || may_be_empty) return k;
    }
  }

  void enter() {
    auto e = std::make_unique<Entry>();
    e->kinds = random_kinds(false);
    // An idle go machine, if any: each has at most one entry waiting for it.
    int idle = -1;
    for (int i = 0; i < go_machines && idle < 0; ++i)
      if (go_[i]->count.load(std::memory_order_acquire) >= go_sent_[i] + 1) idle = i;
    e->enter_before = s_.clock.now();
    if (idle >= 0 && rng_() % 2) {
      e->ai = s_.barrier.enter(*go_[idle], e->kinds, kGo);
      e->go = go_[idle];
      e->go_count = ++go_sent_[idle] + 1;  // the create event comes first
    } else {
      e->ai = s_.barrier.try_enter(e->kinds);
    }
    e->enter_after = s_.clock.now();
    if (!e->ai) {
      refusals_.push_back({e->enter_before, e->enter_after});
      return;
    }
    std::lock_guard l(s_.pool_lock);
    s_.pool.push_back(e.get());
    entries_.push_back(std::move(e));
  }

  // Completes some of the kinds of an open entry, made by any thread; the
  // rest stay for another completer, maybe at the same time.
  void complete_one() {
    Entry* e = nullptr;
    EventSet some;
    {
      std::lock_guard l(s_.pool_lock);
      if (s_.pool.empty()) return;
      const size_t at = rng_() % s_.pool.size();
      if (!may_run(*s_.pool[at])) return;
      e = s_.pool[at];
      const EventSet left = e->kinds & ~e->handed;
      do {
        some = left & random_kinds(false);
      } while (some.none());
      e->handed |= some;
      if (e->handed == e->kinds) {
        s_.pool[at] = s_.pool.back();
        s_.pool.pop_back();
      }
    }
    const uint64_t now = s_.clock.now();
    for (size_t t = 0; t < num_event_types; ++t)
      if (some.test(EventType(t))) e->complete_before[t] = now;
    s_.barrier.complete(e->ai, some);
  }

  void wait() {
    Wait w;
    w.wait_set = random_kinds(true);
    const bool block = !block_ && rng_() % 12 == 0;
    const EventSet blocked = block ? random_kinds(false) : EventSet();
    w.before = s_.clock.now();
    auto ai = s_.barrier.wait(*waiter_, w.wait_set, blocked);
    w.after = s_.clock.now();
    waits_.push_back(w);
    if (block) {
      block_.emplace(std::move(ai));
      block_left_ = 1 + int(rng_() % 8);
      blocks_.push_back({w.before, 0});
    }
  }

  void release() {
    s_.barrier.release(*waiter_, *block_);
    blocks_.back().release_after = s_.clock.now();
    block_.reset();
  }

  Shared& s_;
  std::mt19937 rng_;
  Recorder* waiter_;
  Recorder* go_[go_machines];
  size_t go_sent_[go_machines] = {};
  WaiterLog log_;
  std::optional<Barrier::AcquiredInstance> block_;
  int block_left_ = 0;
  std::vector<Wait> waits_;
  std::vector<Block> blocks_;
  std::vector<Refusal> refusals_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

int ops_per_thread() {
  const char* s = getenv("TQ_BARRIER_STRESS_OPS");
  const int v = s ? atoi(s) : 0;
  return v > 0 ? v : 3000;
}

TEST(TargetBarrierStress, RandomCallsAgreeWithTheReferenceModel) {
  constexpr int threads = 12;
  // Room for the callers, the pool's workers and this thread, before any
  // generation is sized by it.
  tq::thread::init_ids(16);
  ASSERT_GE(tq::thread::max_id(), size_t(threads + 4));
  sm::testing::worker_pool workers(2);
  auto s = std::make_unique<Shared>();
  std::vector<std::unique_ptr<Worker>> w;
  for (int i = 0; i < threads; ++i) w.push_back(std::make_unique<Worker>(*s, 1000u + unsigned(i)));
  const int ops = ops_per_thread();

  std::atomic<int> running{threads};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&, i] {
      w[i]->run(ops);
      running.fetch_sub(1);
    });
  // Meanwhile the engine's scans free the finished generations after their
  // grace periods, as they do in the daemon.
  while (running.load() > 0) {
    StateMachine::engine_.watchdog_run();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& t : ts) t.join();

  // Every block is released: each open entry gets its event, then goes.
  tq::rcu::register_thread();
  for (Entry* e : s->pool) {
    ASSERT_TRUE(wait_until([&] { return may_run(*e); })) << "a parked entry never got its event";
    const uint64_t now = s->clock.now();
    const EventSet left = e->kinds & ~e->handed;
    for (size_t t = 0; t < num_event_types; ++t)
      if (left.test(EventType(t))) e->complete_before[t] = now;
    s->barrier.complete(e->ai, left);
  }
  s->pool.clear();
  auto* fin = new Recorder();
  fin->send_start_event(sm::create, nullptr);
  (void)s->barrier.wait(*fin, repl::target::all_event_types, EventSet());
  ASSERT_TRUE(fin->wait_count(1 + num_event_types)) << "the final wait never completed";
  ASSERT_TRUE(wait_until([] { return StateMachine::engine_.run_queue_size() == 0; }));
  EXPECT_TRUE(s->barrier.empty());
  tq::rcu::unregister_thread();

  for (auto& x : w) {
    // Every completion asked for arrives, and nothing else.
    size_t want[num_event_types] = {};
    for (const Wait& wt : x->waits())
      for (size_t t = 0; t < num_event_types; ++t) want[t] += wt.wait_set.test(EventType(t));
    const size_t total = 1 + want[0] + want[1] + want[2] + want[3];
    ASSERT_TRUE(x->waiter().wait_count(total));
    for (int i = 0; i < Worker::go_machines; ++i) ASSERT_TRUE(x->go(i).wait_count(1 + x->gos_sent(i)));
  }
  ASSERT_TRUE(wait_until([] { return StateMachine::engine_.run_queue_size() == 0; }));

  // Entries by kind, ordered by the end of their enter, with the latest
  // completion among them so far.
  struct Done {
    uint64_t entered, latest_completion;
  };
  std::vector<Done> by_kind[num_event_types];
  size_t entries = 0;
  for (auto& x : w)
    for (auto& e : x->entries()) {
      ++entries;
      for (size_t t = 0; t < num_event_types; ++t)
        if (e->kinds.test(EventType(t))) {
          ASSERT_NE(e->complete_before[t], 0u);
          by_kind[t].push_back({e->enter_after, e->complete_before[t]});
        }
    }
  for (auto& v : by_kind) {
    std::sort(v.begin(), v.end(), [](const Done& a, const Done& b) { return a.entered < b.entered; });
    for (size_t i = 1; i < v.size(); ++i)
      v[i].latest_completion = std::max(v[i].latest_completion, v[i - 1].latest_completion);
  }
  auto latest_before = [&](size_t t, uint64_t when) -> uint64_t {
    auto& v = by_kind[t];
    auto it = std::lower_bound(v.begin(), v.end(), when, [](const Done& d, uint64_t x) { return d.entered < x; });
    return it == v.begin() ? 0 : (it - 1)->latest_completion;
  };

  size_t waits = 0, blocks = 0, refusals = 0;
  std::vector<Block> all_blocks;
  for (auto& x : w) all_blocks.insert(all_blocks.end(), x->blocks().begin(), x->blocks().end());
  for (size_t n = 0; n < w.size(); ++n) {
    auto& x = w[n];
    SCOPED_TRACE("thread " + std::to_string(n));
    EXPECT_EQ(x->log().wrong.load(), 0);
    EXPECT_EQ(x->waiter().overlaps.load(), 0);
    size_t next[num_event_types] = {};
    uint64_t earlier_waits_latest = 0;
    for (const Wait& wt : x->waits()) {
      ++waits;
      uint64_t first = UINT64_MAX, last = 0;
      for (size_t t = 0; t < num_event_types; ++t) {
        if (!wt.wait_set.test(EventType(t))) continue;
        ASSERT_LT(next[t], x->log().stamps[t].size()) << "a completion is missing";
        const uint64_t got = x->log().stamps[t][next[t]++];
        ASSERT_GT(got, wt.before);
        ASSERT_LT(latest_before(t, wt.before), got) << "kind " << t << " completed before an earlier entry";
        first = std::min(first, got);
        last = std::max(last, got);
      }
      if (last == 0) continue;
      ASSERT_GT(first, earlier_waits_latest) << "a wait was answered before an earlier one of its machine";
      earlier_waits_latest = last;
    }
    for (size_t t = 0; t < num_event_types; ++t) EXPECT_EQ(next[t], x->log().stamps[t].size()) << "extra completion";
    for (int i = 0; i < Worker::go_machines; ++i) EXPECT_EQ(x->go(i).count.load(), 1 + x->gos_sent(i));
    blocks += x->blocks().size();
    for (const Refusal& r : x->refusals()) {
      ++refusals;
      const bool held = std::any_of(all_blocks.begin(), all_blocks.end(), [&](const Block& b) {
        return b.wait_before < r.after && b.release_after > r.before;
      });
      ASSERT_TRUE(held) << "an entry was refused while no block was held";
    }
  }
  // The run did what it is meant to exercise.
  EXPECT_GT(entries, size_t(threads));
  EXPECT_GT(waits, size_t(threads));
  EXPECT_GT(blocks, 0u);
  RecordProperty("entries", int(entries));
  RecordProperty("waits", int(waits));
  RecordProperty("blocks", int(blocks));
  RecordProperty("refusals", int(refusals));
  for (int i = 0; i < 4; ++i) StateMachine::engine_.watchdog_run();
  fin->release();
}

}  // namespace
