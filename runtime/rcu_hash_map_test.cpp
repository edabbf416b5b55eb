#include "runtime/rcu_hash_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/tq_rcu.h"

namespace {

// A counted device: the map's value holds one reference; the last release
// records the device as retired (the daemon hands it to deferred deletion).
struct device {
  explicit device(uint64_t i, std::vector<uint64_t>* r, std::mutex* m) : id(i), retired(r), mu(m) {}
  uint64_t id;
  std::atomic<int> refs{1};
  std::atomic<bool> alive{true};
  std::vector<uint64_t>* retired;
  std::mutex* mu;
  void release() {
    int before = refs.fetch_sub(1);
    ASSERT_GE(before, 1);
    if (before == 1) {
      alive = false;
      std::lock_guard<std::mutex> g(*mu);
      retired->push_back(id);
    }
  }
};

struct dev_ref {
  dev_ref() = default;
  explicit dev_ref(device* d) : dev(d) { dev->refs.fetch_add(1); }
  dev_ref(dev_ref&& o) noexcept : dev(o.dev) { o.dev = nullptr; }
  dev_ref(const dev_ref& o) : dev(o.dev) {
    if (dev) dev->refs.fetch_add(1);
  }
  ~dev_ref() {
    if (dev) dev->release();
  }
  device* dev = nullptr;
};

struct identity_hash {
  size_t operator()(uint64_t v) const { return v; }
};

using dev_map = tq::rcu_hash_map<uint64_t, dev_ref, identity_hash>;

// The test thread is a registered reader for the span of each test, like the
// target datastore's RPC thread, and leaves the reader list afterwards.
class RcuHashMap : public ::testing::Test {
 protected:
  void SetUp() override { tq::rcu::register_thread(); }
  void TearDown() override {
    // Every deferred node free has run before the devices go away.
    flush();
    tq::rcu::unregister_thread();
    for (auto* d : devs_) delete d;
  }
  device* make(uint64_t id) {
    devs_.push_back(new device(id, &retired_, &mu_));
    return devs_.back();
  }
  std::vector<uint64_t> retired() {
    std::lock_guard<std::mutex> g(mu_);
    return retired_;
  }
  // Waits for the grace periods after which liburcu frees retired nodes.
  void flush() {
    tq::rcu::thread_offline();
    rcu_barrier();
    tq::rcu::thread_online();
  }

  std::vector<device*> devs_;
  std::mutex mu_;
  std::vector<uint64_t> retired_;
};

TEST_F(RcuHashMap, FindInsertDuplicateAndErase) {
  dev_map m;
  EXPECT_FALSE(m.find(7));
  EXPECT_TRUE(m.empty());

  device* a = make(7);
  auto [it, added] = m.insert(7, dev_ref(a));
  EXPECT_TRUE(added);
  EXPECT_EQ(it.value().dev, a);
  EXPECT_EQ(m.find(7).value().dev, a);
  EXPECT_EQ(a->refs.load(), 2);  // ours and the map's

  // A second insert of the key keeps the first device in the map and drops
  // only the reference it brought.
  device* b = make(7);
  auto [it2, added2] = m.insert(7, dev_ref(b));
  EXPECT_FALSE(added2);
  EXPECT_EQ(it2.value().dev, a);
  EXPECT_EQ(m.find(7).value().dev, a);
  EXPECT_EQ(b->refs.load(), 1);
  EXPECT_EQ(m.size(), 1u);

  // operator[] gives the existing value, or a new default one.
  EXPECT_EQ(m[7].dev, a);
  EXPECT_EQ(m[8].dev, nullptr);
  EXPECT_EQ(m.size(), 2u);

  // Erasing an absent key does nothing.
  EXPECT_FALSE(m.erase(99));
  EXPECT_EQ(m.size(), 2u);

  EXPECT_TRUE(m.erase(7));
  EXPECT_FALSE(m.find(7));
  EXPECT_FALSE(m.erase(7));
  EXPECT_TRUE(m.erase(m.find(8)));
  flush();
  EXPECT_EQ(a->refs.load(), 1);
  a->release();
  b->release();
  EXPECT_EQ(retired(), (std::vector<uint64_t>{7, 7}));
}

TEST_F(RcuHashMap, ClearRetiresEveryNodeAndEachDeviceAtItsLastReference) {
  struct Case {
    int n;
    int extra_refs_every;  // devices we keep a reference to (0: none)
  };
  const Case cases[] = {{0, 0}, {1, 0}, {5, 2}, {300, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    {
      std::lock_guard<std::mutex> g(mu_);
      retired_.clear();
    }
    dev_map m;
    std::vector<dev_ref> kept;
    std::set<uint64_t> expect_now, expect_later;
    for (int i = 0; i < c.n; ++i) {
      device* d = make(i);
      ASSERT_TRUE(m.insert(i, dev_ref(d)).second);
      d->release();  // the map holds the only reference
      if (c.extra_refs_every && i % c.extra_refs_every == 0) {
        kept.emplace_back(d);
        expect_later.insert(i);
      } else {
        expect_now.insert(i);
      }
    }
    EXPECT_EQ(m.size(), static_cast<size_t>(c.n));
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.size(), 0u);
    flush();
    auto r = retired();
    EXPECT_EQ(std::set<uint64_t>(r.begin(), r.end()), expect_now);
    EXPECT_EQ(r.size(), expect_now.size());
    kept.clear();
    r = retired();
    std::set<uint64_t> all = expect_now;
    all.insert(expect_later.begin(), expect_later.end());
    EXPECT_EQ(std::set<uint64_t>(r.begin(), r.end()), all);
    EXPECT_EQ(r.size(), all.size());
  }
}

TEST_F(RcuHashMap, IterationVisitsEveryKeyOnceAcrossResizes) {
  dev_map m;
  constexpr uint64_t kN = 5000;  // many resizes from the initial 4 buckets
  for (uint64_t i = 0; i < kN; ++i) m[i * 7919];
  std::set<uint64_t> seen;
  size_t visits = 0;
  for (auto it = m.begin(); it != m.end(); ++it) {
    seen.insert(it.key());
    ++visits;
  }
  EXPECT_EQ(visits, kN);
  EXPECT_EQ(seen.size(), kN);
  for (uint64_t i = 0; i < kN; ++i) ASSERT_TRUE(m.find(i * 7919)) << i;
  EXPECT_FALSE(m.find(1));
}

TEST_F(RcuHashMap, DestroyingTheMapReleasesEveryValue) {
  {
    dev_map m;
    for (uint64_t i = 0; i < 10; ++i) {
      device* d = make(i);
      m.insert(i, dev_ref(d));
      d->release();
    }
  }
  flush();
  EXPECT_EQ(retired().size(), 10u);
}

TEST_F(RcuHashMap, ErasedValueOutlivesAReaderThatFoundIt) {
  dev_map m;
  device* d = make(1);
  m.insert(1, dev_ref(d));
  d->release();

  std::mutex log_mu;
  std::vector<std::string> log;
  auto note = [&](const std::string& s) {
    std::lock_guard<std::mutex> g(log_mu);
    log.push_back(s);
  };
  std::promise<void> found, erased;
  auto erased_f = erased.get_future();
  std::thread reader([&] {
    tq::rcu::register_thread();
    auto it = m.find(1);
    device* seen = it ? it.value().dev : nullptr;
    found.set_value();
    erased_f.wait();
    note(seen && seen->alive ? "reader used live device" : "reader lost device");
    tq::rcu::quiescent_state();
    tq::rcu::unregister_thread();
  });
  found.get_future().wait();
  EXPECT_TRUE(m.erase(1));
  erased.set_value();
  // Waits for a grace period, which needs the reader's quiescent state.
  flush();
  note(retired() == std::vector<uint64_t>{1} ? "retired" : "not retired");
  reader.join();
  EXPECT_EQ(log, (std::vector<std::string>{"reader used live device", "retired"}));
}

TEST_F(RcuHashMap, ReadersNeverSeeAFreedValueWhileAWriterChurns) {
  struct payload {
    payload() = default;
    explicit payload(uint64_t k) : key(k), check(~k) {}
    ~payload() { check = 0; }
    uint64_t key = 0;
    uint64_t check = 0;
  };
  tq::rcu_hash_map<uint64_t, payload, identity_hash> m;
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, hits{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      tq::rcu::register_thread();
      while (!stop.load(std::memory_order_relaxed)) {
        for (uint64_t k = 0; k < 64; ++k) {
          auto it = m.find(k);
          if (!it) continue;
          hits.fetch_add(1, std::memory_order_relaxed);
          if (it.value().key != k || it.value().check != ~k) bad.fetch_add(1);
        }
        tq::rcu::quiescent_state();
      }
      tq::rcu::unregister_thread();
    });
  for (int round = 0; round < 300; ++round) {
    for (uint64_t k = 0; k < 64; ++k) m.emplace(k, k);
    for (uint64_t k = 0; k < 64; k += 1 + round % 3) m.erase(k);
    tq::rcu::quiescent_state();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  m.clear();
}

// Writers run online and may retire many nodes before their next quiescent
// state; retiring must never wait for a grace period (which they would hold
// up themselves). Likewise the table grows on a helper thread that waits for
// grace periods, and an online owner destroying the map must not wait for
// that helper.
TEST_F(RcuHashMap, OnlineWriterRetiringManyNodesAndDestroyingReturns) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([done] {
    tq::rcu::register_thread();
    {
      tq::rcu_hash_map<uint64_t, uint64_t, identity_hash> m;
      for (uint64_t i = 0; i < 20000; ++i) m.emplace(i, i);
      for (uint64_t i = 0; i < 10000; ++i) m.erase(i);
      m.clear();
    }
    for (int round = 0; round < 20; ++round) {
      tq::rcu_hash_map<uint64_t, uint64_t, identity_hash> m;
      for (uint64_t i = 0; i < 3000; ++i) m.emplace(i, i);
      if (!tq::rcu::is_online()) return;
    }
    tq::rcu::unregister_thread();
    done->set_value();
  }).detach();
  tq::rcu::thread_offline();  // this thread must not hold up grace periods
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  tq::rcu::thread_online();
}

TEST_F(RcuHashMap, AdvancingPastTheEndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dev_map m;
  EXPECT_DEATH(
      {
        auto it = m.end();
        ++it;
      },
      "impl_.node != nullptr");
}

}  // namespace
