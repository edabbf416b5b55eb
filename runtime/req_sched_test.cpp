#include "runtime/req_sched.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/sm_test_util.h"
#include "runtime/thread_pool.h"

namespace {

using sm::testing::ensure_engine;

// Stand-ins for the coordinator's device and records and the messenger:
// the scheduler only needs what their owners' traits give it.
struct Dev : gc::object {
  explicit Dev(uint64_t id) : id_(id) {}
  uint64_t id_;
};

struct Ran {
  int kind;
  int tag;
  bool lock_free;  // the scheduler's mutex was free while the request ran
};
std::vector<Ran>* ran_log = nullptr;
req::RequestScheduler* running_on = nullptr;

// Called from inside a running request. Another thread holding the mutex at that moment would also
// read as not free, so the flag means something only while one thread both queues and steps.
void note(int kind, int tag) {
  bool free = running_on->lock().try_lock();
  if (free) running_on->lock().unlock();
  if (ran_log) ran_log->push_back({kind, tag, free});
}

struct KernelRec {
  int32_t opcode;
  uint64_t offset;
  uint64_t size;
  uint64_t unique_id;
  int tag;
};
struct ExtentRec {
  uint64_t size;
  int tag;
};

struct Msgr : gc::object {
  // The handle is taken by value, so the int is freed when the call returns.
  void server_process_msg(std::unique_ptr<int> h) { note(req::NewRequest::network, *h); }
};

}  // namespace

template <>
struct req::record_traits<KernelRec> {
  // driver routes the record to user_io in emplace_locked. These traits have no size(), so the
  // cost comes from the record's size member.
  static constexpr NewRequest::type kind = NewRequest::driver;
  static void run(Dev*, const KernelRec& r) { note(NewRequest::driver, r.tag); }
  static int32_t opcode(const KernelRec& r) { return r.opcode; }
  static uint64_t offset(const KernelRec& r) { return r.offset; }
  static uint64_t unique_id(const KernelRec& r) { return r.unique_id; }
};
template <>
struct req::record_traits<ExtentRec> {
  // grpc routes the record to repl_add.
  static constexpr NewRequest::type kind = NewRequest::grpc;
  static void run(Dev*, const ExtentRec& r) { note(NewRequest::grpc, r.tag); }
};

namespace {

class ReqSched : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queueing and stepping both report to the engine's pool, so the engine has to exist first.
    ensure_engine();
    sm::testing::drain();
    ran_log = &ran_;
    running_on = &s_;
  }
  void TearDown() override {
    // ran_ and s_ end with the fixture, so the globals must not keep pointing at them.
    ran_log = nullptr;
    running_on = nullptr;
  }
  // The queue a request landed in: its origin's map, then the volume.
  const sched::queue<sched::ring<req::NewRequest>>* volume_queue(sched::io_origin o, uint64_t tag) {
    // find() adds nothing to the map, so a volume that was never queued gives null.
    auto& map = s_.scheduler().queues()[o].items_.queues();
    auto it = map.find(tag);
    return it == map.end() ? nullptr : &it->value;
  }
  req::RequestScheduler s_;
  std::vector<Ran> ran_;
};

TEST_F(ReqSched, EmplaceFormsRouteToOriginVolumeAndCost) {
  Dev d7(7), d9(9);
  Msgr msgr;
  auto* m = new sm::testing::Recorder();
  struct Case {
    const char* name;
    std::function<void()> emplace;
    sched::io_origin origin;
    uint64_t tag;
    uint64_t cost;
    req::NewRequest::type type;
  };
  // The second row's size is 2^32 + 5; the cast to uint32_t in emplace_locked keeps the low 32
  // bits, so its cost is 5. The machine and peer rows take their cost from the parameters instead.
  const Case cases[] = {
      {"kernel request: user_io by device, cost = size",
       [&] { s_.emplace(&d7, KernelRec{1, 4096, 8192, 77, 1}); }, sched::user_io, 7, 8192, req::NewRequest::driver},
      {"extent over RPC: repl_add, size cut to 32 bits",
       [&] { s_.emplace(&d9, ExtentRec{(uint64_t(1) << 32) + 5, 2}); }, sched::repl_add, 9, 5,
       req::NewRequest::grpc},
      {"machine: its own origin, volume and cost",
       [&] { s_.emplace(sched::parameters(sched::resync, {42, 1}, 1 << 20), *m); }, sched::resync, 42, 1 << 20,
       req::NewRequest::state_machine},
      {"peer request: its own origin, handle moved in",
       [&] { s_.emplace(sched::parameters(sched::net_io, {5, 1}, 300), &msgr, std::make_unique<int>(4)); },
       sched::net_io, 5, 300, req::NewRequest::network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.emplace();
    auto* q = volume_queue(c.origin, c.tag);
    ASSERT_NE(q, nullptr);
    // Nothing runs inside this loop, so a row that landed in another row's queue would make the
    // size 2 and fail here.
    ASSERT_EQ(q->items_.size(), 1u);
    EXPECT_EQ(q->weight_, 1);
    EXPECT_EQ(q->items_.back().cost(), c.cost);
    EXPECT_EQ(q->items_.back().get_type(), c.type);
  }
  // Each runs once, outside the mutex.
  for (int i = 0; i < 4; ++i) s_.process_new_request();
  EXPECT_TRUE(s_.empty());
  s_.process_new_request();  // nothing left: clears the pending bit only
  // Three, not four: the machine writes to its own recorder instead of calling note().
  ASSERT_EQ(ran_.size(), 3u);
  for (auto& r : ran_) EXPECT_TRUE(r.lock_free) << r.kind;
  ASSERT_EQ(m->log.size(), 1u);
  EXPECT_EQ(m->log[0].event, sm::create);
  // Drops the reference the test kept so that it could read the log after the run.
  m->release();
}

// A batch lands as the same records queued one by one: each in its
// device's queue, in the batch's order, with its own cost; each then runs
// once, outside the mutex.
TEST_F(ReqSched, BatchOfKernelRequestsQueuesEachInOrder) {
  Dev d7(7), d9(9);
  const std::pair<Dev*, KernelRec> batch[] = {
      {&d7, KernelRec{1, 0, 4096, 1, 10}},     {&d9, KernelRec{1, 0, 8192, 2, 20}},
      {&d7, KernelRec{1, 4096, 4096, 3, 11}},  {&d7, KernelRec{1, 8192, 0, 4, 12}},
      {&d9, KernelRec{1, 8192, 4096, 5, 21}},
  };
  s_.emplace_n(std::size(batch), [&](size_t i) -> const std::pair<Dev*, KernelRec>& { return batch[i]; });
  // A count of 0 returns before the lambda is called or the mutex is taken.
  s_.emplace_n(0, [&](size_t i) -> const std::pair<Dev*, KernelRec>& { return batch[i]; });  // nothing
  // Device 7 gets batch entries 0, 2 and 3, device 9 gets entries 1 and 4. The record of size 0
  // keeps its place in the queue like any other.
  const struct {
    uint64_t tag;
    std::vector<uint64_t> costs;
  } want[] = {{7, {4096, 4096, 0}}, {9, {8192, 4096}}};
  for (const auto& w : want) {
    auto* q = volume_queue(sched::user_io, w.tag);
    ASSERT_NE(q, nullptr);
    std::vector<uint64_t> costs;
    for (const req::NewRequest& r : q->items_) costs.push_back(r.cost());
    EXPECT_EQ(costs, w.costs) << w.tag;
  }
  while (!s_.empty()) s_.process_new_request();
  // Order is compared per device, because how the two volumes interleave is the scheduler's
  // choice. Tags below 20 belong to device 7.
  std::vector<int> d7_order, d9_order;
  for (const Ran& r : ran_) {
    EXPECT_TRUE(r.lock_free);
    (r.tag < 20 ? d7_order : d9_order).push_back(r.tag);
  }
  EXPECT_EQ(d7_order, (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(d9_order, (std::vector<int>{20, 21}));
}

TEST_F(ReqSched, ZeroSizeKernelRequestNeedsNoCredit) {
  Dev d(1);
  for (int i = 0; i < 3; ++i) s_.emplace(&d, KernelRec{1, 0, 1 << 20, 0, i});
  s_.emplace(&d, KernelRec{1, 0, 0, 0, 99});  // a flush
  Dev other(2);
  s_.emplace(&other, KernelRec{1, 0, 4096, 0, 50});
  while (!s_.empty()) s_.process_new_request();
  ASSERT_EQ(ran_.size(), 5u);
  std::vector<int> order;
  for (auto& r : ran_) order.push_back(r.tag);
  // Per-volume order holds, and the flush is served right after its
  // volume's earlier requests.
  auto pos = [&](int t) { return std::find(order.begin(), order.end(), t) - order.begin(); };
  EXPECT_LT(pos(0), pos(1));
  EXPECT_LT(pos(1), pos(2));
  // Tag 50 has no fixed place, but it must not fall between 2 and 99: a request of cost 0 may not
  // wait for another round of credit.
  EXPECT_EQ(pos(99), pos(2) + 1);
}

TEST_F(ReqSched, MovedFromRequestIsNeverRun) {
  // This style runs the death test in a freshly started copy of the binary, not straight on from a
  // fork, which matters once the process may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Dev d(1);
        req::NewRequest a(&d, ExtentRec{1, 1}, 1);
        req::NewRequest b(std::move(a));
        a.run();
      },
      "0");
}

TEST_F(ReqSched, DestroyingAQueuedPeerRequestReleasesItsHandle) {
  struct counted_delete {
    std::atomic<int>* n;
    void operator()(int* p) const {
      n->fetch_add(1);
      delete p;
    }
  };
  std::atomic<int> freed{0};
  struct MsgrC : gc::object {
    void server_process_msg(std::unique_ptr<int, counted_delete>) {}
  } msgr;
  {
    req::RequestScheduler s;
    for (int i = 0; i < 3; ++i)
      s.emplace(sched::parameters(sched::net_io, {1, 1}, 10), &msgr,
                std::unique_ptr<int, counted_delete>(new int(i), counted_delete{&freed}));
    // Running one request moves its handle into the by-value parameter, which deletes it on
    // return: freed becomes 1.
    s.process_new_request();
    EXPECT_EQ(freed.load(), 1);
  }
  // The scheduler's destructor destroys the two requests that never ran, and their handles with
  // them: 1 + 2 = 3. The handle moved out earlier is null and adds nothing.
  EXPECT_EQ(freed.load(), 3);
}

TEST_F(ReqSched, QueuedRequestKeepsItsDeviceAliveAcrossAScan) {
  std::atomic<int> deleted{0};
  struct TrackedDev : Dev {
    TrackedDev(uint64_t id, std::atomic<int>* d) : Dev(id), deleted(d) {}
    ~TrackedDev() override { deleted->fetch_add(1); }
    std::atomic<int>* deleted;
  };
  auto& s = req::RequestScheduler::instance();
  running_on = &s;
  auto* dev = new TrackedDev(3, &deleted);
  s.emplace(static_cast<Dev*>(dev), KernelRec{1, 0, 4096, 0, 1});
  // The device is given up for deletion while a queued request still points at it; the two runs
  // below must find it through mark_owned and leave it alone.
  gc::deferred_delete(dev);
  StateMachine::engine_.watchdog_run();
  StateMachine::engine_.watchdog_run();
  EXPECT_EQ(deleted.load(), 0);
  s.process_new_request();
  EXPECT_EQ(ran_.size(), 1u);
  // The request has run and been destroyed, so the queue no longer marks the device and this run
  // deletes it.
  StateMachine::engine_.watchdog_run();
  EXPECT_EQ(deleted.load(), 1);
}

// Shares under continuous load: the scheduler never runs dry, so every pop
// is a decision between the two sides.
TEST_F(ReqSched, WeightedSharesUnderContinuousLoad) {
  struct Case {
    const char* name;
    sched::io_origin a_origin, b_origin;
    uint64_t a_vol, b_vol, a_size, b_size;
    double want_ratio;  // bytes of a per byte of b
  };
  // Origin weights 100 and 1 give a ratio of 100, and 100 against repl_add's 2 gives 50. In the
  // last row both volumes share one origin with weight 1 each, so bytes come out equal: about 256
  // requests of 4 KiB for each one of 1 MiB.
  const Case cases[] = {
      {"kernel I/O against resync, 100:1", sched::user_io, sched::resync, 1, 1, 4096, 4096, 100.0},
      {"extent I/O over RPC is served at repl_add's weight", sched::user_io, sched::repl_add, 1, 1, 4096, 4096,
       50.0},
      {"two volumes, 4 KiB against 1 MiB requests: equal bytes", sched::user_io, sched::user_io, 1, 2, 4096,
       1 << 20, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    req::RequestScheduler s;
    Msgr side_a, side_b;
    // The peer form takes its origin from the parameters, so one messenger type can load any
    // origin, and the messenger's address tells the sides apart later.
    auto push = [&](Msgr* side) {
      const bool a = side == &side_a;
      s.emplace(sched::parameters(a ? c.a_origin : c.b_origin, {a ? c.a_vol : c.b_vol, 1}, a ? c.a_size : c.b_size),
                side, std::make_unique<int>(0));
    };
    for (int i = 0; i < 16; ++i) {
      push(&side_a);
      push(&side_b);
    }
    uint64_t bytes_a = 0, bytes_b = 0;
    for (int i = 0; i < 100000; ++i) {
      // Popped by hand so that owner and cost can be read; the request is destroyed without being
      // run.
      req::NewRequest r(std::move(s.front()));
      s.pop();
      auto* side = static_cast<Msgr*>(r.owner());
      (side == &side_a ? bytes_a : bytes_b) += r.cost();
      // The side just served goes from 15 back to 16 queued requests, so neither share is limited
      // by a lack of work.
      push(side);  // keep both sides queued
    }
    ASSERT_GT(bytes_b, 0u);
    const double ratio = double(bytes_a) / double(bytes_b);
    EXPECT_NEAR(ratio, c.want_ratio, c.want_ratio * 0.05) << bytes_a << " " << bytes_b;
  }
}

TEST_F(ReqSched, ConcurrentProducersEachRequestRunsOnce) {
  constexpr int kProducers = 4, kPerProducer = 3000;
  sm::testing::worker_pool workers(3);
  auto& s = req::RequestScheduler::instance();
  running_on = &s;
  ran_log = nullptr;
  // Static because a local class such as CountingMsgr cannot use its function's automatic
  // variables. The counts would survive a repeated run, so they are cleared first.
  static std::atomic<int> runs[kProducers][kPerProducer];
  for (auto& row : runs)
    for (auto& x : row) x.store(0);
  struct CountingMsgr : gc::object {
    std::atomic<int> total{0};
    void server_process_msg(std::unique_ptr<int> h) {
      // Undoes p * kPerProducer + i: 6005 is producer 2 (6005 / 3000), request 5 (6005 % 3000).
      runs[*h / kPerProducer][*h % kPerProducer].fetch_add(1);
      // Counted last and with release, so a waiter that reads the full total also sees the
      // increments in runs.
      total.fetch_add(1, std::memory_order_release);
    }
  } msgr;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        s.emplace(sched::parameters(p % 2 ? sched::net_io : sched::resync, {uint64_t(p), 1}, 4096), &msgr,
                  std::make_unique<int>(p * kPerProducer + i));
        // emplace only announces the work; waking a worker is left to the producer.
        workers.pool().wake_up_workers(1);
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(sm::testing::wait_until([&] { return msgr.total.load() == kProducers * kPerProducer; }));
  // The total alone would miss one request run twice while another was lost.
  for (auto& row : runs)
    for (auto& x : row) EXPECT_EQ(x.load(), 1);
  ASSERT_TRUE(sm::testing::wait_until([&] { return s.empty(); }));
}

}  // namespace
