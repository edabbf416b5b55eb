// Byte-range locks: the conflict table, scenarios with exact map contents and
// events, and a seeded random run against a per-byte queue model.
#include "runtime/brlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <functional>
#include <vector>

#include "runtime/sm_test_util.h"

namespace {

using sm::testing::drain;
using sm::testing::Recorder;
using tq::brlock;
using tq::brlock_map;
using tq::brlock_type;
using T = brlock_type;

constexpr T kTypes[] = {T::read, T::write, T::resync, T::wait_resync_read, T::wait_resync_write};

io::range rg(uint64_t s, uint64_t e) { return io::range(io::off(s), io::off(e)); }

const char* tname(T t) {
  static const char* n[] = {"R", "W", "S", "WR", "WW"};
  return n[static_cast<uint32_t>(t)];
}

TEST(BrlockConflicts, TableIsExactAndSymmetric) {
  // Only read+read, resync+wait_resync_*, wait_resync_read+wait_resync_read
  // may share bytes.
  const int want[5][5] = {
      {0, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 1, 1, 0, 0}, {1, 1, 0, 0, 1}, {1, 1, 0, 1, 1},
  };
  for (int h = 0; h < 5; ++h)
    for (int n = 0; n < 5; ++n) {
      SCOPED_TRACE(std::string(tname(kTypes[h])) + " vs " + tname(kTypes[n]));
      EXPECT_EQ(tq::conflicts_map[h][n], want[h][n]);
      EXPECT_EQ(tq::conflicts_map[h][n], tq::conflicts_map[n][h]);
      brlock a(kTypes[h], rg(0, 10), nullptr), b(kTypes[n], rg(0, 10), nullptr);
      EXPECT_EQ(a.conflicts(b), want[h][n] != 0);
    }
}

// A fixture with a map, lock slots and one recording machine per slot.
class Fixture {
 public:
  static constexpr int kSlots = 8;
  // shards, region_shift: the map's (1: one set under one mutex).
  explicit Fixture(uint32_t shards = 1, unsigned region_shift = 20) : map_(shards, region_shift) {
    sm::testing::ensure_engine();
    drain();
    for (auto& m : m_) {
      m = new Recorder();
      m->run_start_event(sm::create, nullptr);
    }
    drain();
    for (auto& m : m_) m->log.clear();
  }
  ~Fixture() {
    drain();
    for (auto* m : m_) m->release();
    drain();
  }

  void acquire(int i, T t, io::range r) {
    l_[i].reset(t, r, m_[i]);
    map_.acquire(l_[i]);
    drain();
  }

  // Events (lock_acquired "A", conflict_failure "F") each slot got since the
  // last call, e.g. "0:A 2:AF".
  std::string take_events() {
    drain();
    std::string s;
    for (int i = 0; i < kSlots; ++i) {
      std::string e;
      for (auto& x : m_[i]->log) e += x.event == sm::Event::lock_acquired ? "A" : x.event == sm::Event::conflict_failure ? "F" : "?";
      m_[i]->log.clear();
      if (!e.empty()) s += (s.empty() ? "" : " ") + std::to_string(i) + ":" + e;
    }
    return s;
  }

  int slot_of(const brlock* p) const {
    for (int i = 0; i < kSlots; ++i)
      if (&l_[i] == p) return i;
    return -1;
  }

  // Held entries as "[s,e)Type*refs{queued: slot Type ...}".
  std::string dump() {
    std::string s;
    map_.for_each_entry([&](const brlock& e) {
      s += (s.empty() ? "" : " ") + std::string("[") + std::to_string(e.offset().to_ulong()) + "," +
           std::to_string(e.end().to_ulong()) + ")" + tname(e.type()) + "*" + std::to_string(e.refs());
      if (!e.waiters().empty()) {
        s += "{";
        bool first = true;
        for (auto& w : e.waiters()) {
          s += (first ? "" : " ") + std::to_string(slot_of(w.parent())) + tname(w.type());
          first = false;
        }
        s += "}";
      }
    });
    return s;
  }

  brlock_map map_;
  brlock l_[kSlots];
  Recorder* m_[kSlots];
};

enum Op { acq, rel, down, up, xfer };
struct Step {
  Op op;
  int slot;
  T type = T::read;
  uint64_t s = 0, e = 0;
  sm::Event ev = sm::Event::conflict_failure;
  std::vector<int> to = {};  // receivers of a hand-over (ranges set before)
};
struct Scenario {
  const char* name;
  std::vector<Step> setup;  // events from these are dropped
  std::vector<Step> ops;
  const char* entries;
  const char* events;
};

void run(Fixture& f, const Step& s) {
  switch (s.op) {
    case acq:
      f.acquire(s.slot, s.type, rg(s.s, s.e));
      break;
    case rel:
      f.map_.release(f.l_[s.slot]);
      break;
    case down:
      f.map_.downgrade(f.l_[s.slot], s.type, s.ev);
      break;
    case up:
      f.map_.upgrade(f.l_[s.slot], s.type);
      break;
    case xfer:
      f.map_.transfer_list(f.l_[s.slot], s.to.begin(), s.to.end(), [&](int i) -> brlock& { return f.l_[i]; });
      break;
  }
  drain();
}

const Scenario kScenarios[] = {
    {"read over exactly a held read shares it through a piece copy",
     {{acq, 0, T::read, 0, 100}}, {{acq, 1, T::read, 0, 100}}, "[0,100)R*2", "1:A"},
    {"... and the first holder may release first",
     {{acq, 0, T::read, 0, 100}, {acq, 1, T::read, 0, 100}}, {{rel, 0}}, "[0,100)R*1", ""},
    {"... or the second",
     {{acq, 0, T::read, 0, 100}, {acq, 1, T::read, 0, 100}}, {{rel, 1}}, "[0,100)R*1", ""},
    {"read over a read entry with a queued write queues behind it",
     {{acq, 0, T::read, 0, 100}, {acq, 1, T::write, 0, 100}}, {{acq, 2, T::read, 0, 100}},
     "[0,100)R*1{1W 2R}", ""},
    {"resync over a wait_resync_write entry is granted despite queued pieces",
     {{acq, 0, T::write, 0, 100}, {acq, 1, T::read, 0, 100}, {down, 0, T::wait_resync_write, 0, 0, sm::Event::lock_acquired}},
     {{acq, 2, T::resync, 0, 100}}, "[0,100)S*2{1R}", "2:A"},
    {"resync over a read entry passes queued writes but not an earlier resync",
     {{acq, 0, T::read, 0, 100}, {acq, 1, T::write, 0, 100}, {acq, 2, T::resync, 0, 100}},
     {{acq, 3, T::resync, 0, 100}}, "[0,100)R*1{2S 3S 1W}", ""},
    // Put at the very front of each queue, 2 would be next on [20,30) ahead
    // of 0, while 0 holds [30,40), which 2 waits for: neither would ever be
    // granted.
    {"overlapping resyncs queue in arrival order on every entry",
     {{acq, 1, T::write, 0, 30}, {acq, 0, T::resync, 20, 40}, {acq, 2, T::resync, 10, 40}},
     {{acq, 3, T::resync, 0, 20}}, "[0,10)W*1{3S} [10,20)W*1{2S 3S} [20,30)W*1{0S 2S} [30,40)S*1{2S}", ""},
    {"a lock half over an entry: the free half is granted, the rest waits",
     {{acq, 0, T::write, 50, 150}}, {{acq, 1, T::read, 0, 100}},
     "[0,50)R*1 [50,100)W*1{1R} [100,150)W*1", ""},
    {"... and is granted when that part frees",
     {{acq, 0, T::write, 50, 150}, {acq, 1, T::read, 0, 100}}, {{rel, 0}}, "[0,50)R*1 [50,100)R*1", "1:A"},
    {"... sharing it at once when compatible",
     {{acq, 0, T::read, 50, 150}}, {{acq, 1, T::read, 0, 100}},
     "[0,50)R*1 [50,100)R*2 [100,150)R*1", "1:A"},
    {"a lock over entries and gaps is cut at every boundary",
     {{acq, 0, T::read, 10, 20}, {acq, 1, T::write, 30, 40}}, {{acq, 2, T::read, 0, 50}},
     "[0,10)R*1 [10,20)R*2 [20,30)R*1 [30,40)W*1{2R} [40,50)R*1", ""},
    {"release of a write grants read, read, and leaves the write queued",
     {{acq, 0, T::write, 0, 10}, {acq, 1, T::read, 0, 10}, {acq, 2, T::read, 0, 10}, {acq, 3, T::write, 0, 10}},
     {{rel, 0}}, "[0,10)R*2{3W}", "1:A 2:A"},
    {"queueing behind a wait_resync entry fails at once and stays queued",
     {{acq, 0, T::read, 0, 10}, {down, 0, T::wait_resync_read, 0, 0, sm::Event::lock_acquired}},
     {{acq, 1, T::write, 0, 10}}, "[0,10)WR*1{1W}", "1:F"},
    {"downgrading a shared read re-queues its part and grants again later",
     {{acq, 0, T::read, 0, 10}, {acq, 1, T::read, 0, 10}},
     {{down, 0, T::wait_resync_read}, {rel, 1}}, "[0,10)WR*1", "0:A"},
    {"downgrade alone lets the waiters see the failure event",
     {{acq, 0, T::write, 0, 10}, {acq, 1, T::read, 0, 10}},
     {{down, 0, T::wait_resync_write}}, "[0,10)WW*1{1R}", "1:F"},
    {"upgrade of a lone holder is granted at once",
     {{acq, 0, T::read, 0, 10}, {down, 0, T::wait_resync_read, 0, 0, sm::Event::lock_acquired}},
     {{up, 0, T::write}}, "[0,10)W*1", "0:A"},
    {"upgrade over a shared entry re-queues and waits",
     {{acq, 0, T::read, 0, 10}, {acq, 1, T::read, 0, 10}},
     {{up, 0, T::write}}, "[0,10)R*1{0W}", ""},
    // 0 re-queues at its own place, ahead of 2 which came later: put at the
    // back each time, two readers that stepped aside together would take
    // turns for ever, each upgrade sending the other behind it.
    {"an upgrade that must wait queues again at its own place",
     {{acq, 0, T::read, 0, 10}, {acq, 1, T::read, 0, 10},
      {down, 0, T::wait_resync_read, 0, 0, sm::Event::lock_acquired},
      {down, 1, T::wait_resync_read, 0, 0, sm::Event::lock_acquired}, {acq, 2, T::read, 0, 10}},
     {{up, 0, T::read}}, "[0,10)WR*1{0R 2R}", "0:F"},
    {"a lock stepping aside first goes ahead of the waiting readers it shared with",
     {{acq, 0, T::read, 0, 20}, {acq, 1, T::write, 10, 20}, {acq, 2, T::read, 0, 20}},
     {{down, 0, T::wait_resync_read}, {down, 1, T::wait_resync_write}, {down, 2, T::wait_resync_read},
      {up, 0, T::read}},
     "[0,10)R*1{2WR} [10,20)R*1{1WW 2WR}", "0:AA 1:F 2:F"},
    {"an upgrade while still waiting takes its queued pieces back and queues again",
     {{acq, 0, T::write, 0, 10}, {acq, 1, T::read, 0, 20}, {down, 1, T::wait_resync_read}},
     {{up, 1, T::read}}, "[0,10)W*1{1R} [10,20)R*1", ""},
    {"releasing the last entry grants its first piece and nothing else",
     {{acq, 0, T::write, 0, 10}, {acq, 1, T::write, 10, 20}, {acq, 2, T::write, 0, 10}, {acq, 3, T::write, 10, 20},
      {acq, 4, T::write, 10, 20}},
     {{rel, 1}}, "[0,10)W*1{2W} [10,20)W*1{4W}", "3:A"},
    {"a queued resync makes a waiting reader give up what it holds",
     {{acq, 0, T::read, 0, 10}, {acq, 1, T::write, 10, 20}, {acq, 2, T::read, 0, 20}},
     {{acq, 3, T::resync, 0, 20}}, "[0,10)R*1{3S 2R} [10,20)W*1{3S 2R}", ""},
    // 2 re-queues on [10,20) for 1 and lands behind 4 there: kept, its share
    // of [20,30) would hold up 4, which holds up 1, which 2 waits for.
    {"a lock made to re-queue behind several resyncs lets go of what each of them waits for",
     {{acq, 5, T::write, 0, 10}, {acq, 6, T::read, 10, 30}, {acq, 2, T::read, 0, 30}, {acq, 4, T::resync, 10, 30}},
     {{acq, 1, T::resync, 0, 20}}, "[0,10)W*1{1S 2R} [10,20)R*1{4S 1S 2R} [20,30)R*1{4S 2R}", ""},
    {"a queued resync takes an entry held alone by a lock waiting elsewhere",
     {{acq, 0, T::write, 10, 20}, {acq, 1, T::read, 0, 20}},
     {{acq, 2, T::resync, 0, 10}}, "[0,10)S*1{1R} [10,20)W*1{1R}", "2:A"},
    {"handing a write over: receivers get their parts, the gap is released",
     {{acq, 0, T::write, 0, 300}, {acq, 5, T::read, 0, 50}, {acq, 6, T::read, 120, 150}},
     {{xfer, 0, T::read, 0, 0, sm::Event::lock_acquired, {1, 2}}},
     "[0,50)W*1{5R} [50,100)W*1 [120,150)R*1 [200,300)W*1", "6:A"},
    {"a second resync over bytes a resync shares beside a stepped-aside lock queues",
     {{acq, 0, T::write, 0, 10}, {down, 0, T::wait_resync_write, 0, 0, sm::Event::lock_acquired},
      {acq, 1, T::resync, 0, 10}},
     {{acq, 2, T::resync, 0, 10}}, "[0,10)S*2{2S}", ""},
    {"... and shares them once the first resync leaves",
     {{acq, 0, T::write, 0, 10}, {down, 0, T::wait_resync_write, 0, 0, sm::Event::lock_acquired},
      {acq, 1, T::resync, 0, 10}, {acq, 2, T::resync, 0, 10}},
     {{rel, 1}}, "[0,10)S*2", "2:A"},
    // Stepping aside retypes queued pieces only; they are looked at again
    // when the holder leaves.
    {"a waiting reader stepping aside behind a stepped-aside reader stays queued behind it",
     {{acq, 0, T::write, 0, 10}, {acq, 1, T::read, 0, 10},
      {down, 0, T::wait_resync_read, 0, 0, sm::Event::lock_acquired}},
     {{down, 1, T::wait_resync_read}}, "[0,10)WR*1{1WR}", ""},
    {"a lock left waiting behind a stepped-aside lock when a resync leaves is told to step aside",
     {{acq, 0, T::write, 0, 10}, {down, 0, T::wait_resync_write, 0, 0, sm::Event::lock_acquired},
      {acq, 1, T::resync, 0, 10}, {acq, 2, T::read, 0, 10}},
     {{rel, 1}}, "[0,10)WW*1{2R}", "2:F"},
    {"a lock waiting beside a queued resync keeps what it shares outside the resync's range",
     {{acq, 0, T::write, 0, 10}, {acq, 4, T::read, 10, 20}, {acq, 1, T::read, 0, 20}},
     {{acq, 3, T::resync, 0, 10}}, "[0,10)W*1{3S 1R} [10,20)R*2", ""},
    {"a resync let in past a waiting lock makes it give up what the resync waits for",
     {{acq, 0, T::write, 10, 20}, {acq, 5, T::write, 0, 20},
      {down, 0, T::wait_resync_write, 0, 0, sm::Event::lock_acquired}},
     {{acq, 3, T::resync, 0, 20}}, "[0,10)S*1{5W} [10,20)S*2{5W}", "3:A"},
};

TEST(BrlockScenario, Table) {
  for (const auto& c : kScenarios) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (int i : {1, 2}) f.l_[i].reset(T::write, i == 1 ? rg(0, 100) : rg(200, 300), f.m_[i]);
    for (auto& s : c.setup) run(f, s);
    f.take_events();
    for (auto& s : c.ops) run(f, s);
    EXPECT_EQ(f.dump(), c.entries);
    EXPECT_EQ(f.take_events(), c.events);
    // Let go of everything granted, repeatedly, until the map is empty.
    for (int round = 0; round < 20; ++round) {
      bool any = false;
      for (auto& l : f.l_)
        if (l.is_acquired() && l.num_conflicts() == 0) {
          f.map_.release(l);
          any = true;
        }
      drain();
      if (!any) break;
    }
    for (auto& l : f.l_) EXPECT_FALSE(l.is_acquired());
    EXPECT_EQ(f.dump(), "");
  }
}

// Whether lock a stands ahead of lock b: resyncs first, then by submission.
bool ahead(const brlock& a, const brlock& b) {
  const bool ra = a.type() == T::resync, rb = b.type() == T::resync;
  return ra != rb ? ra : a.ticket() < b.ticket();
}

// Checks the map's invariants against the lock slots: entries do not overlap,
// queued pieces match their entry, each submitted lock's entries tile it, its
// queued-piece count is its conflict count, each entry's holders are exactly
// counted and pairwise compatible, every queue is in lock order, and no lock
// that waits holds bytes on which a lock ahead of it waits (so the first
// waiting lock in the order waits only for granted holders: no circular wait).
void check_invariants(Fixture& f) {
  std::vector<const brlock*> entries;
  f.map_.for_each_entry([&](const brlock& e) { entries.push_back(&e); });
  for (size_t i = 0; i + 1 < entries.size(); ++i) ASSERT_LE(entries[i]->end(), entries[i + 1]->offset());
  for (int i = 0; i < Fixture::kSlots; ++i) {
    const brlock& l = f.l_[i];
    if (!l.is_acquired()) continue;
    io::off at = l.offset();
    uint32_t queued = 0;
    for (auto* e : entries) {
      if (e->offset() < l.offset() || e->offset() >= l.end()) continue;
      ASSERT_EQ(e->offset(), at) << "slot " << i;
      at = e->end();
      for (auto& w : e->waiters()) queued += w.parent() == &l;
    }
    ASSERT_EQ(at, l.end()) << "slot " << i;
    ASSERT_EQ(queued, l.num_conflicts()) << "slot " << i << " " << f.dump();
  }
  for (auto* e : entries) {
    for (auto& w : e->waiters()) ASSERT_EQ(w.range(), e->range());
    std::vector<T> holders;
    for (int i = 0; i < Fixture::kSlots; ++i) {
      const brlock& l = f.l_[i];
      if (!l.is_acquired() || l.offset() > e->offset() || l.end() < e->end()) continue;
      bool waits = false;
      for (auto& w : e->waiters()) waits |= w.parent() == &l;
      if (!waits) holders.push_back(l.type());
    }
    ASSERT_EQ(e->refs(), holders.size()) << f.dump();
    const brlock* prev = nullptr;
    for (auto& w : e->waiters()) {
      if (prev) {
        ASSERT_TRUE(ahead(*prev, *w.parent())) << "queue out of order: " << f.dump();
      }
      prev = w.parent();
    }
    if (!e->waiters().empty())
      for (int i = 0; i < Fixture::kSlots; ++i) {
        const brlock& l = f.l_[i];
        if (!l.is_acquired() || !l.num_conflicts() || l.offset() > e->offset() || l.end() < e->end()) continue;
        bool waits = false;
        for (auto& w : e->waiters()) waits |= w.parent() == &l;
        if (!waits) {
          ASSERT_FALSE(ahead(*e->waiters().front().parent(), l))
              << "slot " << i << " waits but holds bytes a lock ahead of it waits for: " << f.dump();
        }
      }
    // Holders that do I/O (read, write, resync) share bytes only with what
    // they do not conflict with. Two locks that stepped aside may sit on the
    // same bytes in conflicting types: both were let in beside a resync and
    // neither does I/O until it is granted its own type again.
    auto aside = [](T t) { return t == T::wait_resync_read || t == T::wait_resync_write; };
    for (size_t a = 0; a < holders.size(); ++a)
      for (size_t b = a + 1; b < holders.size(); ++b)
        if (!aside(holders[a]) || !aside(holders[b])) {
          ASSERT_EQ(tq::conflicts_map[uint32_t(holders[a])][uint32_t(holders[b])], 0) << f.dump();
        }
  }
}

// Per byte, the locks in arrival order. With only reads and writes a lock is
// granted exactly when on each of its bytes everything ahead of it shares
// with it: that is first-come-first-served without passing.
struct ByteModel {
  std::vector<int> q[64];
  T type[Fixture::kSlots];
  bool granted(int s, uint64_t b, uint64_t e) const {
    for (uint64_t x = b; x < e; ++x)
      for (int o : q[x]) {
        if (o == s) break;
        if (type[s] != T::read || type[o] != T::read) return false;
      }
    return true;
  }
};

TEST(BrlockRandom, MatchesByteModelAndKeepsInvariants) {
  // One set; and four shards of 8-byte regions, which most locks cross.
  for (uint32_t shards : {1u, 4u}) {
    SCOPED_TRACE(shards == 1 ? "one shard" : "four shards");
    Fixture f(shards, 3);
    ByteModel m;
    uint64_t lo[Fixture::kSlots] = {}, hi[Fixture::kSlots] = {};
    bool was_granted[Fixture::kSlots] = {};
    std::mt19937 rng(3);
    auto step_events = [&] {
      drain();
      for (int i = 0; i < Fixture::kSlots; ++i) {
        int a = 0;
        for (auto& x : f.m_[i]->log) {
          EXPECT_EQ(x.event, sm::Event::lock_acquired) << "slot " << i;
          ++a;
        }
        f.m_[i]->log.clear();
        bool g = f.l_[i].is_acquired() && f.l_[i].num_conflicts() == 0;
        // One grant event exactly when the lock becomes granted.
        EXPECT_EQ(a, (g && !was_granted[i]) ? 1 : 0) << "slot " << i;
        was_granted[i] = g;
        if (f.l_[i].is_acquired()) {
          EXPECT_EQ(g, m.granted(i, lo[i], hi[i])) << "slot " << i << " " << f.dump();
        }
      }
    };
    for (int n = 0; n < 3000; ++n) {
      int s = int(rng() % Fixture::kSlots);
      brlock& l = f.l_[s];
      if (!l.is_acquired()) {
        lo[s] = rng() % 63;
        hi[s] = lo[s] + 1 + rng() % std::min<uint64_t>(16, 64 - lo[s] - 1 + 1);
        if (hi[s] > 64) hi[s] = 64;
        T t = rng() % 2 ? T::read : T::write;
        m.type[s] = t;
        for (uint64_t x = lo[s]; x < hi[s]; ++x) m.q[x].push_back(s);
        f.acquire(s, t, rg(lo[s], hi[s]));
      } else if (l.num_conflicts() == 0) {
        f.map_.release(l);
        for (uint64_t x = lo[s]; x < hi[s]; ++x) std::erase(m.q[x], s);
      } else {
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(check_invariants(f)) << "step " << n;
      step_events();
    }
    // No lost wake-up: releasing what is granted always lets the rest through.
    for (int round = 0; round < 100; ++round) {
      bool any = false;
      for (int i = 0; i < Fixture::kSlots; ++i)
        if (f.l_[i].is_acquired() && f.l_[i].num_conflicts() == 0) {
          f.map_.release(f.l_[i]);
          for (uint64_t x = lo[i]; x < hi[i]; ++x) std::erase(m.q[x], i);
          any = true;
          step_events();
        }
      if (!any) break;
    }
    for (auto& l : f.l_) EXPECT_FALSE(l.is_acquired()) << f.dump();
  }
}

// What a byte looks like from the map: the locks holding it and the locks
// queued on it, front first.
struct ByteView {
  std::vector<int> holders;
  std::vector<int> queued;
};

std::vector<ByteView> byte_views(Fixture& f, uint64_t size) {
  std::vector<ByteView> v(size);
  f.map_.for_each_entry([&](const brlock& e) {
    for (uint64_t x = e.offset().to_ulong(); x < e.end().to_ulong() && x < size; ++x) {
      for (auto& w : e.waiters()) v[x].queued.push_back(f.slot_of(w.parent()));
      for (int i = 0; i < Fixture::kSlots; ++i) {
        const brlock& l = f.l_[i];
        if (!l.is_acquired() || l.offset() > e.offset() || l.end() < e.end()) continue;
        if (std::find(v[x].queued.begin(), v[x].queued.end(), i) == v[x].queued.end()) v[x].holders.push_back(i);
      }
    }
  });
  return v;
}

// The resync rule seen per byte: a queued resync lock never waits on a byte
// held by a lock it conflicts with that is itself queued behind that resync
// somewhere, since such a lock would wait for the resync that waits for it.
void check_resync_order(Fixture& f, uint64_t size) {
  auto v = byte_views(f, size);
  for (int r = 0; r < Fixture::kSlots; ++r) {
    if (!f.l_[r].is_acquired() || f.l_[r].type() != T::resync || f.l_[r].num_conflicts() == 0) continue;
    std::vector<bool> behind(Fixture::kSlots);
    for (auto& b : v) {
      auto at = std::find(b.queued.begin(), b.queued.end(), r);
      if (at == b.queued.end()) continue;
      for (auto it = std::next(at); it != b.queued.end(); ++it) behind[*it] = true;
    }
    for (auto& b : v) {
      if (std::find(b.queued.begin(), b.queued.end(), r) == b.queued.end()) continue;
      for (int h : b.holders)
        if (f.l_[r].conflicts(f.l_[h])) {
          ASSERT_FALSE(behind[h]) << "resync " << r << " waits on " << h << ": " << f.dump();
        }
    }
  }
  // Resyncs never step aside, so resyncs each waiting on bytes another one
  // holds, round in a circle, would wait for ever.
  std::vector<std::vector<int>> waits_on(Fixture::kSlots);
  auto is_resync = [&](int i) { return f.l_[i].is_acquired() && f.l_[i].type() == T::resync; };
  for (auto& b : v)
    for (int q : b.queued)
      for (int h : b.holders)
        if (is_resync(q) && is_resync(h)) waits_on[q].push_back(h);
  for (int start = 0; start < Fixture::kSlots; ++start) {
    std::vector<int> todo = waits_on[start];
    std::vector<bool> seen(Fixture::kSlots);
    while (!todo.empty()) {
      int x = todo.back();
      todo.pop_back();
      ASSERT_NE(x, start) << "resync " << start << " waits on itself through others: " << f.dump();
      if (seen[x]) continue;
      seen[x] = true;
      todo.insert(todo.end(), waits_on[x].begin(), waits_on[x].end());
    }
  }
}

// What owners do in a seeded run.
struct Behaviour {
  const char* name;
  // Resyncs of several sets may cover the same bytes at once; otherwise a
  // new resync never overlaps one already submitted.
  bool overlapping_resyncs;
  // A lock granted again after stepping aside upgrades back to its own type
  // and does its I/O once granted; otherwise it gives its lock up and the
  // request starts over later with a new one.
  bool upgrade_after_aside;
  // The map's shards (of 8-byte regions when more than one).
  uint32_t shards = 1;
};

void PrintTo(const Behaviour& b, std::ostream* os) { *os << b.name; }

// Owners as the range requests and the resync behave: a read or write lock
// told conflict_failure while it waits steps aside (downgrade to its
// wait_resync type, passing conflict_failure on); a holder may step aside on
// its own, as it does for a resync over its range; a lock granted again after
// stepping aside upgrades or starts over (see Behaviour); resync locks are
// released once granted. In the end no new locks are taken and every lock
// must still be granted and released.
class Owners {
 public:
  static constexpr uint64_t kSize = 64;
  Owners(uint32_t seed, Behaviour b) : f(b.shards, 3), rng_(seed), b_(b) {}

  Fixture f;
  std::mt19937 rng_;
  Behaviour b_;
  T base_[Fixture::kSlots] = {};
  bool aside_[Fixture::kSlots] = {};
  bool failed_[Fixture::kSlots] = {};    // conflict_failure not yet acted on
  bool granted_[Fixture::kSlots] = {};   // as last seen
  int ops = 0;
  int downgraded_ = -1;  // the slot that stepped aside in this step
  std::string last_;

  bool granted(int s) const { return f.l_[s].is_acquired() && f.l_[s].num_conflicts() == 0; }
  static T aside_type(T t) { return t == T::read ? T::wait_resync_read : T::wait_resync_write; }

  // Checks the step's events against the locks' state and notes failures.
  void take_events() {
    drain();
    for (int i = 0; i < Fixture::kSlots; ++i) {
      int a = 0;
      for (auto& x : f.m_[i]->log) {
        if (x.event == sm::Event::lock_acquired) {
          ++a;
        } else {
          ASSERT_EQ(x.event, sm::Event::conflict_failure);
          // Only a lock that waits is told to step aside.
          EXPECT_FALSE(granted(i)) << "slot " << i << " " << f.dump();
          failed_[i] = true;
        }
      }
      f.m_[i]->log.clear();
      bool g = granted(i);
      // A granted lock stepping aside may give up shared bytes and get them
      // back in the same step: granted again, with the event.
      if (i == downgraded_ && g && granted_[i] && a == 1) a = 0;
      EXPECT_EQ(a, g && !granted_[i] ? 1 : 0) << "slot " << i << " step " << ops << " " << f.dump();
      granted_[i] = g;
    }
  }

  // One owner's next move, if it has one; false when it has nothing to do.
  bool act(int s, bool take_new) {
    brlock& l = f.l_[s];
    last_ = "slot " + std::to_string(s) + " acted on " + f.dump() + " / " + describe();
    downgraded_ = -1;
    if (!l.is_acquired()) {
      failed_[s] = false;
      if (!take_new) return false;
      uint64_t lo = rng_() % (kSize - 1);
      uint64_t hi = std::min(kSize, lo + 1 + rng_() % 16);
      base_[s] = rng_() % 4 == 0 ? T::resync : (rng_() % 2 ? T::read : T::write);
      if (base_[s] == T::resync && !b_.overlapping_resyncs)
        for (int i = 0; i < Fixture::kSlots; ++i)
          if (f.l_[i].is_acquired() && f.l_[i].type() == T::resync && f.l_[i].offset().to_ulong() < hi &&
              lo < f.l_[i].end().to_ulong())
            base_[s] = T::write;
      aside_[s] = false;
      f.acquire(s, base_[s], rg(lo, hi));
    } else if (failed_[s]) {
      failed_[s] = false;
      if (base_[s] == T::resync || aside_[s] || granted(s)) return true;  // nothing to step aside from
      aside_[s] = true;
      f.map_.downgrade(l, aside_type(base_[s]), sm::Event::conflict_failure);
    } else if (!granted(s)) {
      return false;
    } else if (aside_[s]) {
      aside_[s] = false;
      if (b_.upgrade_after_aside) {
        f.map_.upgrade(l, base_[s]);
      } else {
        f.map_.release(l);
      }
      // Granted again only through the event that follows.
      granted_[s] = false;
    } else if (base_[s] != T::resync && take_new && rng_() % 3 == 0) {
      aside_[s] = true;
      downgraded_ = s;
      f.map_.downgrade(l, aside_type(base_[s]), sm::Event::conflict_failure);
    } else {
      f.map_.release(l);
    }
    ++ops;
    return true;
  }

  // Each submitted lock as "slot:own type/current type[s,e) waits-on-n",
  // with "+aside" when it stepped aside.
  std::string describe() const {
    std::string s;
    for (int i = 0; i < Fixture::kSlots; ++i) {
      const brlock& l = f.l_[i];
      if (!l.is_acquired()) continue;
      s += std::to_string(i) + ":" + tname(base_[i]) + "/" + tname(l.type()) + "[" +
           std::to_string(l.offset().to_ulong()) + "," + std::to_string(l.end().to_ulong()) + ") waits-on-" +
           std::to_string(l.num_conflicts()) + (aside_[i] ? "+aside " : " ");
    }
    return s;
  }

  void check() {
    ASSERT_NO_FATAL_FAILURE(take_events());
    ASSERT_NO_FATAL_FAILURE(check_invariants(f)) << "step " << ops << " " << f.dump() << " / " << describe() << "; before: " << last_;
    ASSERT_NO_FATAL_FAILURE(check_resync_order(f, kSize)) << "step " << ops << "; before: " << last_ << "; after: " << describe();
  }
};

// One seeded run: owners act at random, then wind down.
void run_owners(uint32_t seed, Behaviour b) {
  auto owners = std::make_unique<Owners>(seed, b);
  Owners& o = *owners;
  // A failed run leaves locks submitted, which may not be destroyed: keep
  // them, so that the other seeds still run and report.
  struct Keep {
    std::unique_ptr<Owners>& p;
    ~Keep() {
      for (auto& l : p->f.l_)
        if (l.is_acquired()) {
          (void)p.release();
          return;
        }
    }
  } keep{owners};
  for (int n = 0; n < 4000; ++n) {
    if (!o.act(int(o.rng_() % Fixture::kSlots), true)) continue;
    ASSERT_NO_FATAL_FAILURE(o.check());
  }
  // Wind down: nobody takes a new lock; every owner keeps acting until all
  // locks are released. A round in which nobody can act is a lost wake-up
  // or a circular wait; rounds running out, owners taking turns for ever.
  for (int round = 0; round < 1000; ++round) {
    bool any = false;
    for (int i = 0; i < Fixture::kSlots; ++i)
      if (o.act(i, false)) {
        any = true;
        ASSERT_NO_FATAL_FAILURE(o.check());
      }
    if (!any) break;
  }
  ASSERT_EQ(o.f.dump(), "") << o.describe();
}

class BrlockOwners : public ::testing::TestWithParam<Behaviour> {};

TEST_P(BrlockOwners, ResyncWithOwnersSteppingAsideRunsToTheEnd) {
  // Fixed seeds, bounded steps; TQ_BRLOCK_SEEDS runs more of them.
  uint32_t seeds = 16;
  if (const char* e = std::getenv("TQ_BRLOCK_SEEDS")) seeds = uint32_t(std::strtoul(e, nullptr, 10));
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    run_owners(seed, GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Random, BrlockOwners,
                         ::testing::Values(Behaviour{"OneResyncAtATime_StartOver", false, false},
                                           Behaviour{"OverlappingResyncs_StartOver", true, false},
                                           Behaviour{"OneResyncAtATime_Upgrade", false, true},
                                           Behaviour{"OverlappingResyncs_Upgrade", true, true},
                                           Behaviour{"OverlappingResyncs_StartOver_Sharded", true, false, 4},
                                           Behaviour{"OverlappingResyncs_Upgrade_Sharded", true, true, 4}),
                         [](const ::testing::TestParamInfo<Behaviour>& i) { return std::string(i.param.name); });

// A sharded map (two shards of 8-byte regions): locks are cut at region
// boundaries, and a lock waiting in both shards is granted once, by
// whichever release frees its last piece, whatever runs in the other shard
// while a release is still inside its own (forced at the race point after a
// release's first region).
TEST(BrlockShards, LockWaitingInTwoShardsIsGrantedOnce) {
  struct Case {
    const char* name;
    // Run at the race point of slot 0's release (shard 0 held).
    std::function<void(Fixture&)> at_race;
    std::string after_race;  // events once slot 0's release returned
    std::string dump_after;
  };
  const Case cases[] = {
      {"the other blocker released meanwhile: granted once",
       [](Fixture& f) { f.map_.release(f.l_[1]); }, "2:A", "[4,8)W*1 [8,12)W*1"},
      {"a new lock over the other shard meanwhile: it queues behind the waiting one",
       [](Fixture& f) { f.acquire(3, T::write, rg(8, 16)); }, "",
       "[4,8)W*1 [8,12)W*1{2W 3W} [12,16)W*1{3W}"},
      {"nothing meanwhile: still waiting in the other shard", [](Fixture&) {}, "",
       "[4,8)W*1 [8,12)W*1{2W} [12,16)W*1"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Fixture f(2, 3);
    f.acquire(0, T::write, rg(0, 8));   // region 0, shard 0
    f.acquire(1, T::write, rg(8, 16));  // region 1, shard 1
    f.acquire(2, T::write, rg(4, 12));  // waits in both
    EXPECT_EQ(f.take_events(), "0:A 1:A");
    EXPECT_EQ(f.l_[2].num_conflicts(), 2u);
    int races = 0;
    f.map_.set_sync_point([&](const char* point) {
      if (std::string(point) == "part_released" && races++ == 0) cs.at_race(f);
    });
    f.map_.release(f.l_[0]);
    f.map_.set_sync_point(nullptr);
    EXPECT_EQ(f.take_events(), cs.after_race);
    EXPECT_EQ(f.dump(), cs.dump_after);
    ASSERT_NO_FATAL_FAILURE(check_invariants(f));
    // Everyone else through, in order.
    if (f.l_[1].is_acquired()) f.map_.release(f.l_[1]);
    if (f.l_[2].num_conflicts() == 0 && cs.after_race.empty()) {
      EXPECT_EQ(f.take_events(), "2:A");
    }
    f.map_.release(f.l_[2]);
    if (f.l_[3].is_acquired()) {
      EXPECT_EQ(f.take_events(), "3:A");
      f.map_.release(f.l_[3]);
    }
    EXPECT_EQ(f.dump(), "");
  }
}

// Threads lock and release write locks over random ranges of a sharded map
// (most cross a region, some several) and check, while granted, that no
// other granted lock holds any of their bytes.
TEST(BrlockShards, ConcurrentWritersExcludeEachOther) {
  constexpr int threads = 4, steps = 1500;
  constexpr uint64_t size = 256;
  brlock_map map(4, 4);  // regions of 16 bytes
  std::atomic<int> owner[size];
  for (auto& o : owner) o.store(-1);
  std::atomic<bool> bad{false};
  auto worker = [&](int t) {
    std::mt19937 rng(91 + t);
    brlock l;
    for (int i = 0; i < steps; ++i) {
      const uint64_t lo = rng() % (size - 1), hi = std::min(size, lo + 1 + rng() % 40);
      l.reset(T::write, rg(lo, hi), nullptr);
      map.acquire(l);
      while (l.num_conflicts() != 0) std::this_thread::yield();
      for (uint64_t x = lo; x < hi; ++x) {
        int free = -1;
        if (!owner[x].compare_exchange_strong(free, t)) bad = true;
      }
      for (uint64_t x = lo; x < hi; ++x) owner[x].store(-1);
      map.release(l);
    }
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) ts.emplace_back(worker, t);
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
  int entries = 0;
  map.for_each_entry([&](const brlock&) { ++entries; });
  EXPECT_EQ(entries, 0);
}

TEST(BrlockDeath, ZeroLengthOrDoubleSubmit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ brlock b(T::read, rg(5, 5), nullptr); }, "len");
  EXPECT_DEATH(
      {
        brlock_map m;
        brlock b(T::read, rg(0, 5), nullptr);
        m.acquire(b);
        m.acquire(b);
      },
      "refs");
}

}  // namespace
