#include "runtime/io_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/data_buf_test_util.h"

namespace io {
namespace {

using testing::expected_bytes;
using testing::make_buf;
using testing::read_all;
using testing::root_label;
using testing::test_buf;

io::range R(uint64_t s, uint64_t e) { return io::range(io::off(s), io::off(e)); }

// One cached entry as a test sees it: its range, its root's label, and
// whether it is a piece cut by the cache.
struct Entry {
  uint64_t start, end;
  char root;
  bool piece;
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "[" << e.start << "," << e.end << ")" << e.root << (e.piece ? "*" : "");
}

std::vector<Entry> entries(cache& c, io::range r = R(0, uint64_t(1) << 40)) {
  std::vector<Entry> out;
  c.apply(r, [&](io::range part, const ref& b) {
    out.push_back({part.start().to_ulong(), part.end().to_ulong(), root_label(*b), bool(b->parent())});
  });
  return out;
}

// The labels of a root's dependents, in recording order.
std::string dependents_of(const data_buf& b) {
  std::string s;
  for (const ref& d : b.dependents()) s.push_back(root_label(*d));
  return s;
}

struct Op {
  enum Kind { add, invalidate, remove } kind;
  char label;  // the buffer added or removed
  uint64_t start = 0, end = 0;
};

struct Scenario {
  const char* name;
  bool track;
  std::vector<Op> ops;
  std::vector<Entry> want;
  std::map<char, int> deps;                // num_dependencies per buffer
  std::map<char, std::string> dependents;  // the dependents lists of roots
  // References per buffer: the owner's, the cache's if cached whole, one
  // per live piece, one per dependents list naming it.
  std::map<char, uint32_t> refs = {};
  // The cache's shards and the size of their regions (64-byte regions
  // here, so that small ranges cross them).
  uint32_t shards = 1;
  unsigned region_shift = 6;
};

// Worked examples and edge cases: what stays cached (and cut from which
// root), and what dependencies were recorded.
TEST(IoCache, Scenarios) {
  using K = Op::Kind;
  const Scenario cases[] = {
      {"inside one buffer leaves two pieces of its root", true,
       {{K::add, 'A', 0, 100}, {K::add, 'N', 20, 50}},
       {{0, 20, 'A', true}, {20, 50, 'N', false}, {50, 100, 'A', true}},
       {{'A', 1}, {'N', 2}},
       {{'A', "N"}, {'N', ""}},
       {{'A', 3}, {'N', 3}}},
      {"over two whole buffers and the start of a third", true,
       {{K::add, 'A', 0, 100}, {K::add, 'B', 100, 200}, {K::add, 'C', 250, 400}, {K::add, 'N', 0, 300}},
       {{0, 300, 'N', false}, {300, 400, 'C', true}},
       {{'A', 1}, {'B', 1}, {'C', 1}, {'N', 4}},
       {{'A', "N"}, {'B', "N"}, {'C', "N"}}},
      {"identical range replaces whole, no cut", true,
       {{K::add, 'A', 0, 4096}, {K::add, 'N', 0, 4096}},
       {{0, 4096, 'N', false}},
       {{'N', 2}},
       {{'A', "N"}},
       {{'A', 1}, {'N', 3}}},
      {"touching buffers leave each other alone", true,
       {{K::add, 'A', 0, 100}, {K::add, 'N', 100, 200}, {K::add, 'M', 200, 300}},
       {{0, 100, 'A', false}, {100, 200, 'N', false}, {200, 300, 'M', false}},
       {{'A', 1}, {'N', 1}, {'M', 1}},
       {{'A', ""}, {'N', ""}},
       {{'A', 2}, {'N', 2}, {'M', 2}}},
      {"without tracking nothing is recorded", false,
       {{K::add, 'A', 0, 100}, {K::add, 'N', 20, 50}},
       {{0, 20, 'A', true}, {20, 50, 'N', false}, {50, 100, 'A', true}},
       {{'A', 1}, {'N', 1}},
       {{'A', ""}}},
      {"invalidate cuts without recording", true,
       {{K::add, 'A', 0, 100}, {K::invalidate, 0, 20, 50}},
       {{0, 20, 'A', true}, {50, 100, 'A', true}},
       {{'A', 1}},
       {{'A', ""}}},
      {"invalidate over a gap and two ends", true,
       {{K::add, 'A', 0, 100}, {K::add, 'B', 200, 300}, {K::invalidate, 0, 50, 250}},
       {{0, 50, 'A', true}, {250, 300, 'B', true}},
       {},
       {{'A', ""}, {'B', ""}}},
      {"invalidate of everything", false,
       {{K::add, 'A', 0, 100}, {K::add, 'B', 200, 300}, {K::invalidate, 0, 0, 1000}},
       {},
       {},
       {}},
      {"cutting a piece cuts its root again", true,
       {{K::add, 'A', 0, 100}, {K::add, 'N', 20, 50}, {K::add, 'M', 10, 30}},
       {{0, 10, 'A', true}, {10, 30, 'M', false}, {30, 50, 'N', true}, {50, 100, 'A', true}},
       {{'A', 1}, {'N', 2}, {'M', 3}},
       {{'A', "NM"}, {'N', "M"}},
       {{'A', 3}, {'N', 3}, {'M', 4}}},
      {"newer buffer over two pieces of one root is listed twice", true,
       {{K::add, 'A', 0, 100}, {K::add, 'N', 40, 60}, {K::add, 'M', 0, 100}},
       {{0, 100, 'M', false}},
       {{'N', 2}, {'M', 4}},
       {{'A', "NMM"}, {'N', "M"}}},
      {"new buffer starting inside one and ending inside another", true,
       {{K::add, 'A', 0, 100}, {K::add, 'B', 100, 200}, {K::add, 'N', 50, 150}},
       {{0, 50, 'A', true}, {50, 150, 'N', false}, {150, 200, 'B', true}},
       {{'N', 3}},
       {{'A', "N"}, {'B', "N"}}},
      {"remove of a cut root takes all its pieces, not others'", true,
       {{K::add, 'A', 0, 100}, {K::add, 'B', 100, 200}, {K::add, 'N', 50, 150}, {K::add, 'M', 20, 30},
        {K::remove, 'A'}},
       {{20, 30, 'M', false}, {50, 150, 'N', false}, {150, 200, 'B', true}},
       {},
       {}},
      {"remove of a superseded buffer changes nothing", true,
       {{K::add, 'A', 0, 100}, {K::add, 'N', 0, 100}, {K::remove, 'A'}},
       {{0, 100, 'N', false}},
       {},
       {}},
      {"remove of a whole buffer among others", false,
       {{K::add, 'A', 0, 100}, {K::add, 'B', 100, 200}, {K::add, 'C', 300, 400}, {K::remove, 'B'}},
       {{0, 100, 'A', false}, {300, 400, 'C', false}},
       {},
       {}},
      {"add in front of and behind the cached ones", true,
       {{K::add, 'A', 100, 200}, {K::add, 'N', 0, 50}, {K::add, 'M', 500, 600}},
       {{0, 50, 'N', false}, {100, 200, 'A', false}, {500, 600, 'M', false}},
       {{'N', 1}, {'M', 1}},
       {}},
      // Sharded: four shards of 64-byte regions.
      {"sharded: a buffer inside one region stays whole", false,
       {{K::add, 'A', 10, 50}},
       {{10, 50, 'A', false}},
       {{'A', 1}},
       {},
       {{'A', 2}},
       4},
      {"sharded: a buffer across a boundary is cached as a piece per region", false,
       {{K::add, 'A', 32, 100}},
       {{32, 64, 'A', true}, {64, 100, 'A', true}},
       {{'A', 1}},
       {},
       {{'A', 3}},
       4},
      {"sharded: a buffer over more regions than shards", false,
       {{K::add, 'A', 0, 6 * 64}},
       {{0, 64, 'A', true}, {64, 128, 'A', true}, {128, 192, 'A', true}, {192, 256, 'A', true},
        {256, 320, 'A', true}, {320, 384, 'A', true}},
       {},
       {},
       {{'A', 7}},
       4},
      {"sharded: a newer write over a boundary cuts both sides", false,
       {{K::add, 'A', 0, 128}, {K::add, 'N', 50, 80}},
       {{0, 50, 'A', true}, {50, 64, 'N', true}, {64, 80, 'N', true}, {80, 128, 'A', true}},
       {},
       {},
       {{'A', 3}, {'N', 3}},
       4},
      {"sharded: a root cached in pieces leaves whole, cut pieces too", false,
       {{K::add, 'A', 0, 128}, {K::add, 'N', 100, 110}, {K::add, 'B', 128, 140}, {K::remove, 'A'}},
       {{100, 110, 'N', false}, {128, 140, 'B', false}},
       {},
       {},
       {{'A', 1}, {'N', 2}, {'B', 2}},
       4},
      {"sharded, tracking: a newer write waits once for each piece it cuts", true,
       {{K::add, 'A', 0, 128}, {K::add, 'N', 50, 80}, {K::add, 'M', 60, 70}},
       {{0, 50, 'A', true}, {50, 60, 'N', true}, {60, 64, 'M', true}, {64, 70, 'M', true}, {70, 80, 'N', true},
        {80, 128, 'A', true}},
       {{'A', 1}, {'N', 3}, {'M', 3}},
       {{'A', "NN"}, {'N', "MM"}, {'M', ""}},
       {},
       4},
      {"sharded: an invalidation across shards, regions five shards apart", false,
       {{K::add, 'A', 0, 64}, {K::add, 'B', 4 * 64, 5 * 64}, {K::add, 'C', 5 * 64 + 10, 5 * 64 + 20},
        {K::invalidate, 0, 30, 5 * 64 + 15}},
       {{0, 30, 'A', true}, {5 * 64 + 15, 5 * 64 + 20, 'C', true}},
       {},
       {},
       {{'A', 2}, {'B', 1}, {'C', 2}},
       4},
  };
  for (const Scenario& sc : cases) {
    SCOPED_TRACE(sc.name);
    std::atomic<int> disposed{0};
    std::map<char, ref> bufs;
    int created = 0;
    {
      cache c(sc.track, sc.shards, sc.region_shift);
      for (const Op& op : sc.ops) {
        switch (op.kind) {
          case Op::add:
            bufs[op.label] = make_buf(op.start, op.end, op.label, &disposed);
            ++created;
            c.add(*bufs[op.label]);
            break;
          case Op::invalidate:
            c.invalidate(R(op.start, op.end));
            break;
          case Op::remove:
            bufs.at(op.label)->remove_from_cache();
            break;
        }
      }
      EXPECT_EQ(entries(c), sc.want);
      EXPECT_EQ(c.size(), sc.want.size());
      EXPECT_EQ(c.empty(), sc.want.empty());
      for (auto [label, n] : sc.deps) EXPECT_EQ(bufs.at(label)->num_dependencies(), n) << label;
      for (auto& [label, d] : sc.dependents) EXPECT_EQ(dependents_of(*bufs.at(label)), d) << label;
      for (auto [label, n] : sc.refs) EXPECT_EQ(bufs.at(label)->refs(), n) << label;
      // Every cached piece is a piece of a root, and its bytes are its root's
      // at the same offsets.
      c.apply(R(0, 1 << 20), [&](io::range part, const ref& b) {
        if (b->parent()) {
          EXPECT_FALSE(b->parent()->parent());
        }
        data_ref dr = b->get_data_ref(part);
        EXPECT_EQ(read_all(dr.iter()),
                  expected_bytes(root_label(*b), part.start().to_ulong(), part.end().to_ulong()));
      });
      for (auto& [label, b] : bufs) b->remove_from_cache();
      EXPECT_TRUE(c.empty());
    }
    // Only the owners' references and the dependents lists remain; the
    // writeback layer would take the lists.
    for (auto& [label, b] : bufs) (void)b->take_dependents();
    bufs.clear();
    EXPECT_EQ(disposed.load(), created);
  }
}

// A cache as the tests build it: tracking, shards, region shift.
struct Config {
  const char* name;
  bool track;
  uint32_t shards;
  unsigned region_shift;
};
// One index; and shards of regions small enough that the tests' buffers
// cross them.
const Config configs[] = {{"one shard", false, 1, 20}, {"four shards of 64 bytes", false, 4, 6}};

const data_buf* root_of(const ref& b) { return b ? (b->parent() ? b->parent().get() : b.get()) : nullptr; }

TEST(IoCache, LookupResults) {
 for (const Config& cf : configs) {
  SCOPED_TRACE(cf.name);
  cache c(cf.track, cf.shards, cf.region_shift);
  ref a = make_buf(0, 100, 'A'), b = make_buf(120, 200, 'B');
  c.add(*a);
  c.add(*b);
  struct Case {
    const char* name;
    uint64_t off, len;
    data_buf* want;
  };
  const Case cases[] = {
      {"range starting in a gap reaches the next", 100, 50, b.get()},
      {"range inside the gap", 100, 10, nullptr},
      {"range ending where the next starts", 100, 20, nullptr},
      {"one byte into the next", 100, 21, b.get()},
      {"inside the first", 50, 10, a.get()},
      {"over both gives the lowest", 0, 300, a.get()},
      {"last byte of the first", 99, 1, a.get()},
      {"past the end", 200, 10, nullptr},
      {"empty range", 50, 0, nullptr},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Across regions the entry found is a piece of the buffer: its root.
    ref got = c.lookup(io::off(cs.off), io::len(cs.len));
    EXPECT_EQ(root_of(got), cs.want);
    if (got) {
      EXPECT_TRUE(got->offset() < io::off(cs.off + cs.len) && got->end() > io::off(cs.off));
    }
    EXPECT_EQ(root_of(c.lookup(io::range(io::off(cs.off), io::len(cs.len)))), cs.want);
  }
  const struct {
    uint64_t off;
    data_buf* want;
  } next[] = {{0, a.get()}, {99, a.get()}, {100, b.get()}, {110, b.get()}, {199, b.get()}, {200, nullptr}};
  for (auto n : next) {
    ref got = c.lookup_next(io::off(n.off));
    EXPECT_EQ(root_of(got), n.want) << n.off;
    // The first entry ending after the offset: it holds the byte, or
    // starts after it.
    if (got) {
      EXPECT_GT(got->end(), io::off(n.off));
    }
  }
  // References handed out are the caller's.
  ref held = c.lookup(io::off(0), io::len(1));
  EXPECT_EQ(held->refs(), held->parent() ? 2u : 3u);
  c.invalidate(R(0, 1000));
 }
}

TEST(IoCache, ApplyReportsClippedPartsInOrder) {
  // One index.
  cache c(false);
  ref a = make_buf(0, 100, 'A'), b = make_buf(120, 200, 'B'), d = make_buf(200, 300, 'C');
  c.add(*a);
  c.add(*b);
  c.add(*d);
  struct Case {
    io::range r;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {R(50, 250), {{50, 100, 'A', false}, {120, 200, 'B', false}, {200, 250, 'C', false}}},
      {R(0, 300), {{0, 100, 'A', false}, {120, 200, 'B', false}, {200, 300, 'C', false}}},
      {R(100, 120), {}},
      {R(150, 160), {{150, 160, 'B', false}}},
      {R(110, 200), {{120, 200, 'B', false}}},
      {R(199, 201), {{199, 200, 'B', false}, {200, 201, 'C', false}}},
      {R(310, 400), {}},
      {R(50, 50), {}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(::testing::Message() << cs.r.start().to_ulong() << "-" << cs.r.end().to_ulong());
    EXPECT_EQ(entries(c, cs.r), cs.want);
  }
  c.invalidate(R(0, 1000));
}

// Four shards of 64-byte regions: a range over fewer regions than shards
// is read a region at a time, a longer one by merging the shards; either
// way in ascending order, the pieces clipped to the range.
TEST(IoCache, ShardedApplyReportsPiecesInOrder) {
  cache c(false, 4, 6);
  ref a = make_buf(0, 100, 'A'), b = make_buf(120, 200, 'B'), d = make_buf(200, 300, 'C'), e = make_buf(1000, 1010, 'D');
  for (ref* x : {&a, &b, &d, &e}) c.add(**x);
  struct Case {
    io::range r;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {R(50, 250),
       {{50, 64, 'A', true},
        {64, 100, 'A', true},
        {120, 128, 'B', true},
        {128, 192, 'B', true},
        {192, 200, 'B', true},
        {200, 250, 'C', true}}},
      {R(0, 2000),
       {{0, 64, 'A', true},
        {64, 100, 'A', true},
        {120, 128, 'B', true},
        {128, 192, 'B', true},
        {192, 200, 'B', true},
        {200, 256, 'C', true},
        {256, 300, 'C', true},
        {1000, 1010, 'D', false}}},
      {R(300, 1000), {}},
      {R(999, 1001), {{1000, 1001, 'D', false}}},
      {R(130, 1005),
       {{130, 192, 'B', true}, {192, 200, 'B', true}, {200, 256, 'C', true}, {256, 300, 'C', true},
        {1000, 1005, 'D', false}}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(::testing::Message() << cs.r.start().to_ulong() << "-" << cs.r.end().to_ulong());
    EXPECT_EQ(entries(c, cs.r), cs.want);
  }
  EXPECT_EQ(c.size(), 8u);
  c.invalidate(R(0, 2000));
  EXPECT_TRUE(c.empty());
}

// The last entry leaving and the empty callbacks, with the interleavings
// forced at the race point between the two: a callback registered there
// is called once, at once; an add in a shard the removal does not hold
// keeps the callbacks for the next time the cache empties.
TEST(IoCache, EmptyCallbacksAtTheLastRemoval) {
  struct Case {
    const char* name;
    bool register_first;   // a callback registered before the removal
    bool register_at_race;  // one registered at the race point
    bool add_at_race;       // a buffer of another shard added there
    std::vector<std::string> after_remove, at_end;
  };
  const Case cases[] = {
      {"registered before: called by the removal", true, false, false, {"first=0"}, {"first=0"}},
      {"registered at the race: called at once, once", false, true, false, {"race=0"}, {"race=0"}},
      {"both: each called once", true, true, false, {"race=0", "first=0"}, {"race=0", "first=0"}},
      {"an add at the race: kept for the next emptying", true, false, true, {}, {"first=0"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<std::string> calls;
    auto cb = [&calls](const char* name) {
      return [&calls, name](tq::Status s) { calls.push_back(std::string(name) + "=" + std::to_string(s.value())); };
    };
    cache c(false, 4, 6);
    ref a = make_buf(0, 10, 'A'), b = make_buf(64, 70, 'B');  // shards 0 and 1
    c.add(*a);
    if (cs.register_first) c.add_cache_empty_cb(cb("first"));
    int races = 0;
    c.set_sync_point([&](const char* point) {
      if (std::string(point) != "emptied" || races++) return;
      if (cs.register_at_race) c.add_cache_empty_cb(cb("race"));
      if (cs.add_at_race) c.add(*b);
    });
    a->remove_from_cache();
    EXPECT_EQ(races, 1);
    EXPECT_EQ(calls, cs.after_remove);
    b->remove_from_cache();
    EXPECT_EQ(calls, cs.at_end);
    EXPECT_TRUE(c.empty());
  }
}

TEST(IoCache, EmptyCallbacks) {
  std::vector<std::string> calls;
  auto cb = [&](const char* name) {
    return [&calls, name](tq::Status s) { calls.push_back(std::string(name) + "=" + std::to_string(s.value())); };
  };
  cache c(true);

  // Empty now: called at once, not kept.
  c.add_cache_empty_cb(cb("now"));
  EXPECT_EQ(calls, (std::vector<std::string>{"now=0"}));

  ref a = make_buf(0, 100, 'A'), b = make_buf(100, 200, 'B'), n = make_buf(50, 150, 'N');
  c.add(*a);
  c.add(*b);
  c.add(*n);
  c.add_cache_empty_cb(cb("first"));
  c.add_cache_empty_cb(cb("second"));
  a->remove_from_cache();
  n->remove_from_cache();
  EXPECT_EQ(calls.size(), 1u);  // B's piece is still cached
  b->remove_from_cache();
  EXPECT_EQ(calls, (std::vector<std::string>{"now=0", "first=0", "second=0"}));

  // Forgotten once called.
  c.add(*a);
  a->remove_from_cache();
  EXPECT_EQ(calls.size(), 3u);

  // An invalidation that empties the cache does not call them; the owner's
  // remove that follows does.
  c.add(*b);
  c.add_cache_empty_cb(cb("late"));
  c.invalidate(R(0, 1000));
  EXPECT_EQ(calls.size(), 3u);
  b->remove_from_cache();
  EXPECT_EQ(calls.back(), "late=0");
  EXPECT_EQ(calls.size(), 4u);
}

TEST(IoCache, DestroyCallsCallbacksWithIoErrorBeforeReleasingBuffers) {
  std::atomic<int> disposed{0};
  std::vector<int> got;
  int refs_seen = -1;
  ref a = make_buf(0, 100, 'A', &disposed);
  {
    auto c = std::make_unique<cache>(false);
    c->add(*a);
    c->add(*make_buf(200, 300, 'B', &disposed));  // held by the cache only
    c->add_cache_empty_cb([&](tq::Status s) {
      got.push_back(s);
      refs_seen = static_cast<int>(a->refs());
    });
    c->add_cache_empty_cb([&](tq::Status s) { got.push_back(s); });
    EXPECT_TRUE(got.empty());
    c.reset();
  }
  EXPECT_EQ(got, (std::vector<int>{-5, -5}));
  EXPECT_EQ(refs_seen, 2);  // the cache still held A
  EXPECT_EQ(disposed.load(), 1);
  EXPECT_EQ(a->refs(), 1u);
}

TEST(IoCacheDeathTest, BrokenInvariantsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        cache c(false);
        ref a = make_buf(0, 100, 'A');
        c.add(*a);
        c.add(*a);
      },
      "is_linked");
  EXPECT_DEATH(
      {
        cache c(false);
        ref a = make_buf(10, 10, 'A');
        c.add(*a);
      },
      "len");
}

// Threads add, remove, invalidate, look up and walk one cache at once, each
// writing its own buffers over ranges the others use too. Whatever the
// interleaving, what is cached never overlaps, every byte read back is its
// root's, and once every owner has removed its buffers the cache is empty,
// says so once, and every buffer is disposed exactly once.
TEST(IoCache, ConcurrentUseKeepsTheInvariants) {
  // Tracking in one index; and eight shards of 512-byte regions, which the
  // threads' ranges often cross.
  const Config concurrent_configs[] = {
      {"one shard, tracking", true, 1, 20}, {"eight shards", false, 8, 9}, {"eight shards, tracking", true, 8, 9}};
 for (const Config& cf : concurrent_configs) {
  SCOPED_TRACE(cf.name);
  constexpr int threads = 4;
  constexpr int steps = 3000;
  constexpr uint64_t vol = 1 << 14;
  std::atomic<int> disposed{0}, created{0}, empty_calls{0};
  std::atomic<bool> bad{false};
  auto c = std::make_unique<cache>(cf.track, cf.shards, cf.region_shift);
  ref keep = make_buf(vol, vol + 100, 'K', &disposed);  // keeps the cache non-empty until the end
  ++created;
  c->add(*keep);
  c->add_cache_empty_cb([&](tq::Status s) {
    if (s != tq::Status::ok) bad = true;
    ++empty_calls;
  });

  auto worker = [&](int t) {
    std::mt19937_64 rng(77 + t);
    std::vector<ref> mine;
    for (int i = 0; i < steps; ++i) {
      const uint64_t s = rng() % (vol - 512), len = 1 + rng() % 512;
      switch (rng() % 6) {
        case 0:
        case 1: {
          ref b = make_buf(s, s + len, static_cast<char>('a' + t), &disposed);
          ++created;
          c->add(*b);
          mine.push_back(std::move(b));
          break;
        }
        case 2:
          if (!mine.empty()) {
            const size_t k = rng() % mine.size();
            mine[k]->remove_from_cache();
            mine.erase(mine.begin() + static_cast<long>(k));
          }
          break;
        case 3:
          c->invalidate(R(s, s + len / 4 + 1));
          break;
        case 4:
          if (ref b = c->lookup(io::off(s), io::len(len))) {
            if (!(b->offset() < io::off(s + len) && b->end() > io::off(s))) bad = true;
          }
          break;
        case 5: {
          uint64_t prev_end = s;
          c->apply(R(s, s + len), [&](io::range part, const ref& b) {
            if (part.start().to_ulong() < prev_end) bad = true;
            prev_end = part.end().to_ulong();
            data_ref dr = b->get_data_ref(part);
            if (read_all(dr.iter()) != expected_bytes(root_label(*b), part.start().to_ulong(), prev_end))
              bad = true;
          });
          break;
        }
      }
    }
    for (ref& b : mine) b->remove_from_cache();
    // Dependents lists may name buffers of other threads; the writeback
    // layer would take them once written back.
    for (ref& b : mine) (void)b->take_dependents();
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) ts.emplace_back(worker, t);
  for (auto& t : ts) t.join();

  EXPECT_FALSE(bad.load());
  // The keeper alone, whole or in its pieces.
  EXPECT_EQ(c->size(), size_t(c->lookup(io::off(vol), io::len(100))->parent() ? 2 : 1));
  EXPECT_EQ(empty_calls.load(), 0);
  keep->remove_from_cache();
  EXPECT_EQ(empty_calls.load(), 1);
  EXPECT_TRUE(c->empty());
  c.reset();
  EXPECT_EQ(empty_calls.load(), 1);
  (void)keep->take_dependents();
  keep.reset();
  EXPECT_EQ(disposed.load(), created.load());
 }
}

// Fixed-seed random adds, removes and invalidations against a model that
// keeps, per byte, which buffer's data is the newest cached there.
TEST(IoCache, RandomOperationsMatchAByteModel) {
  constexpr uint64_t vol = 2048;
  const Config model_configs[] = {{"not tracking", false, 1, 20},
                                  {"tracking", true, 1, 20},
                                  {"four shards of 64 bytes", false, 4, 6},
                                  {"four shards of 64 bytes, tracking", true, 4, 6}};
  for (const Config& cf : model_configs) {
    SCOPED_TRACE(cf.name);
    const bool track = cf.track;
    std::mt19937_64 rng(20261214);
    std::atomic<int> disposed{0};
    std::vector<ref> bufs;  // owners' references, by id (label = id)
    std::vector<const data_buf*> owner(vol, nullptr);
    int callbacks = 0;
    {
      cache c(track, cf.shards, cf.region_shift);
      auto random_range = [&] {
        const uint64_t s = rng() % vol;
        const uint64_t len = 1 + rng() % std::min<uint64_t>(vol - s, rng() % 2 ? 64 : 512);
        return R(s, s + len);
      };
      for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        const unsigned kind = rng() % 10;
        if (kind < 5 || bufs.empty()) {
          const io::range r = random_range();
          // Labels cycle through printable values; the model stores ids.
          const char label = static_cast<char>(1 + bufs.size() % 120);
          ref b = make_buf(r.start().to_ulong(), r.end().to_ulong(), label, &disposed);
          // What the new buffer supersedes: one dependency per entry.
          const size_t overlapped = entries(c, r).size();
          c.add(*b);
          EXPECT_EQ(b->num_dependencies(), 1 + (track ? int(overlapped) : 0));
          for (uint64_t o = r.start().to_ulong(); o < r.end().to_ulong(); ++o) owner[o] = b.get();
          bufs.push_back(std::move(b));
        } else if (kind < 8) {
          const size_t id = rng() % bufs.size();
          bufs[id]->remove_from_cache();
          for (uint64_t o = bufs[id]->offset().to_ulong(); o < bufs[id]->end().to_ulong(); ++o)
            if (owner[o] == bufs[id].get()) owner[o] = nullptr;
        } else {
          const io::range r = random_range();
          c.invalidate(r);
          for (uint64_t o = r.start().to_ulong(); o < r.end().to_ulong(); ++o) owner[o] = nullptr;
        }

        // The whole cache against the model, byte by byte, data included.
        std::vector<const data_buf*> seen(vol, nullptr);
        uint64_t prev_end = 0;
        bool ok = true;
        c.apply(R(0, vol), [&](io::range part, const ref& b) {
          ok &= part.start().to_ulong() >= prev_end;
          prev_end = part.end().to_ulong();
          ok &= part == b->get_range();
          if (b->parent()) ok &= !b->parent()->parent();
          data_ref dr = b->get_data_ref(part);
          ok &= read_all(dr.iter()) ==
                expected_bytes(root_label(*b), part.start().to_ulong(), part.end().to_ulong());
          const data_buf* root = b->parent() ? b->parent().get() : b.get();
          for (uint64_t o = part.start().to_ulong(); o < part.end().to_ulong(); ++o) seen[o] = root;
        });
        ASSERT_TRUE(ok);
        ASSERT_EQ(seen, owner);

        // A lookup finds the cached entry holding the first cached byte of
        // the range.
        const io::range q = random_range();
        ref got = c.lookup(q);
        uint64_t first = q.start().to_ulong();
        while (first < q.end().to_ulong() && owner[first] == nullptr) ++first;
        if (first == q.end().to_ulong()) {
          ASSERT_FALSE(got);
        } else {
          ASSERT_TRUE(got);
          ASSERT_TRUE(includes(got->get_range(), R(first, first + 1)));
          ASSERT_EQ(got->parent() ? got->parent().get() : got.get(), owner[first]);
        }
      }
      // Everyone leaves: the cache empties and says so.
      c.add_cache_empty_cb([&](tq::Status s) {
        EXPECT_EQ(s, tq::Status::ok);
        ++callbacks;
      });
      for (ref& b : bufs) b->remove_from_cache();
      EXPECT_TRUE(c.empty());
    }
    EXPECT_EQ(callbacks, 1);
    const int created = static_cast<int>(bufs.size());
    // Dependents lists hold newer buffers; the writeback layer would take
    // them. Clearing them here lets every buffer go.
    for (ref& b : bufs) (void)b->take_dependents();
    bufs.clear();
    EXPECT_EQ(disposed.load(), created);
  }
}


// The cache at the size the daemons' caches reach (thousands of buffers,
// so its index has many leaves): whole-block writes, then wide writes,
// invalidations and removals whose ranges and pieces cross many of them,
// against a model of which root owns each 512-byte unit.
TEST(IoCache, ThousandsOfBuffersMatchAUnitModel) {
  // One tracking index; and sixteen shards of 64 KiB regions.
  const Config big_configs[] = {{"one shard, tracking", true, 1, 20}, {"sixteen shards, tracking", true, 16, 16}};
 for (const Config& cf : big_configs) {
  SCOPED_TRACE(cf.name);
  constexpr uint64_t unit = 512, units = 8192;  // a 4 MiB volume
  std::mt19937_64 rng(20261216);
  std::atomic<int> disposed{0};
  std::vector<ref> bufs;
  std::vector<const data_buf*> owner(units, nullptr);
  cache c(cf.track, cf.shards, cf.region_shift);
  auto add = [&](uint64_t s, uint64_t e) {
    ref b = make_buf(s * unit, e * unit, static_cast<char>(1 + bufs.size() % 120), &disposed);
    c.add(*b);
    for (uint64_t u = s; u < e; ++u) owner[u] = b.get();
    bufs.push_back(std::move(b));
  };
  auto check = [&] {
    std::vector<const data_buf*> seen(units, nullptr);
    uint64_t prev_end = 0;
    bool ok = true;
    c.apply(R(0, units * unit), [&](io::range part, const ref& b) {
      ok &= part.start().to_ulong() >= prev_end && part.start().to_ulong() % unit == 0;
      prev_end = part.end().to_ulong();
      const data_buf* root = b->parent() ? b->parent().get() : b.get();
      for (uint64_t o = part.start().to_ulong(); o < part.end().to_ulong(); o += unit) seen[o / unit] = root;
    });
    ASSERT_TRUE(ok);
    ASSERT_EQ(seen, owner);
    for (int i = 0; i < 64; ++i) {
      const uint64_t u = rng() % units;
      ref got = c.lookup(io::off(u * unit + 7), io::len(1));
      ASSERT_EQ(got ? (got->parent() ? got->parent().get() : got.get()) : nullptr, owner[u]) << "unit " << u;
    }
  };
  // Whole 4 KiB blocks at random, some written twice.
  for (int i = 0; i < 3000; ++i) {
    const uint64_t s = (rng() % (units / 8)) * 8;
    add(s, s + 8);
  }
  ASSERT_GT(c.size(), 600u);
  check();
  struct step {
    const char* name;
    Op::Kind kind;
    uint64_t start, end;  // in units
  };
  const step steps[] = {
      {"a wide write cutting blocks at both ends", Op::add, 1003, 3001},
      {"an invalidation across the wide write and blocks", Op::invalidate, 2501, 4095},
      {"a block-sized write inside the wide write", Op::add, 1200, 1208},
      {"the wide write removed: its pieces leave", Op::remove, 0, 0},
      {"an invalidation of nothing but gaps and block halves", Op::invalidate, 4092, 4100},
      {"a write over the whole volume", Op::add, 0, units},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.kind == Op::add) {
      add(st.start, st.end);
    } else if (st.kind == Op::invalidate) {
      c.invalidate(R(st.start * unit, st.end * unit));
      for (uint64_t u = st.start; u < st.end; ++u) owner[u] = nullptr;
    } else {
      // The last wide write added.
      auto it = std::find_if(bufs.rbegin(), bufs.rend(), [](const ref& b) { return b->len() > io::len(4096); });
      ASSERT_NE(it, bufs.rend());
      (*it)->remove_from_cache();
      for (auto& o : owner)
        if (o == it->get()) o = nullptr;
    }
    check();
    if (HasFatalFailure()) return;
  }
  // The last write, over the whole volume: whole, or a piece per region.
  EXPECT_EQ(c.size(), cf.shards == 1 ? 1u : size_t(units * unit >> cf.region_shift));
  for (ref& b : bufs) b->remove_from_cache();
  EXPECT_TRUE(c.empty());
  for (ref& b : bufs) (void)b->take_dependents();
  const int created = static_cast<int>(bufs.size());
  bufs.clear();
  EXPECT_EQ(disposed.load(), created);
 }
}

}  // namespace
}  // namespace io
