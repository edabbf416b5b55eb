/*
 * Checks the n-way merge in two ways: a table of small hand-written cases, and seeded random
 * inputs compared with a map-based model. Both tests fill memory vectors and cursor-backed level
 * vectors, hand them to a fresh MergeState in the same order, and compare the output record by
 * record. Each input's records carry their own node number, so the output shows which input won a
 * tie.
 */
#include "target/ts/merge_state.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>

namespace ts {
namespace {

using Rec = disk::TimestampRecord;

// A level input over a sorted vector.
class VecCursor final : public Levels::Cursor {
 public:
  explicit VecCursor(std::vector<Rec> v) : v_(std::move(v)) {}
  bool at_end() const override { return i_ >= v_.size(); }
  // Uses at() so that reading past the end throws instead of returning stray memory.
  const Rec& record() const override { return v_.at(i_); }
  void next() override { ++i_; }

 private:
  std::vector<Rec> v_;
  size_t i_ = 0;
};

Rec rec(uint64_t block, uint64_t v, uint64_t t, uint32_t node, uint32_t invalid = 0) {
  Rec r;
  r.bl_ = BlockLocator(7, block * block_size, 1);
  r.ts_ = Timestamp(v, t, net::node_id(node), invalid);
  return r;
}

// Compares node_ as well, because two tied records differ in nothing else.
bool same(const Rec& a, const Rec& b) {
  return a.bl_ == b.bl_ && a.ts_.version_ == b.ts_.version_ && a.ts_.time_ == b.ts_.time_ &&
         a.ts_.node_ == b.ts_.node_ && a.ts_.invalid_ == b.ts_.invalid_;
}

// Inputs: `mem` as memory vectors, `disk` as level cursors, each added
// only when it holds a record.
struct Inputs {
  std::vector<std::vector<Rec>> mem, disk;
};

// Memory vectors are added as iterators, so `in` must outlive `ms` and stay unmodified; level
// vectors are copied into their cursors. Skipping empty inputs meets the precondition of add() and
// keeps the relative order that ties depend on.
void add_all(MergeState& ms, const Inputs& in) {
  for (const auto& v : in.mem)
    if (!v.empty()) ms.add(v.cbegin(), v.cend());
  for (const auto& v : in.disk)
    if (!v.empty()) ms.add(std::make_unique<VecCursor>(v));
}

bool no_tombstone(const Rec& r) { return !r.ts_.tombstone(); }

TEST(MergeState, OneNewestRecordPerBlock) {
  struct Case {
    const char* name;
    Inputs in;
    std::vector<Rec> want;
  };
  const Case cases[] = {
      {"newest of three inputs", {{{rec(1, 5, 1, 1)}, {rec(1, 6, 1, 2)}}, {{rec(1, 4, 9, 3)}}}, {rec(1, 6, 1, 2)}},
      {"later time, same version", {{{rec(1, 5, 1, 1)}}, {{rec(1, 5, 2, 3)}}}, {rec(1, 5, 2, 3)}},
      {"tie: the earlier memory input", {{{rec(1, 5, 9, 1)}, {rec(1, 5, 9, 2)}}, {}}, {rec(1, 5, 9, 1)}},
      {"tie: memory over a level", {{{rec(1, 5, 9, 1)}}, {{rec(1, 5, 9, 3)}}}, {rec(1, 5, 9, 1)}},
      {"tie: the earlier level", {{}, {{rec(1, 5, 9, 3)}, {rec(1, 5, 9, 4)}}}, {rec(1, 5, 9, 3)}},
      {"a newest tombstone hides the older records",
       {{{rec(1, 7, 1, 1, 1), rec(2, 1, 1, 1)}}, {{rec(1, 5, 1, 3), rec(3, 1, 1, 3)}}},
       {rec(2, 1, 1, 1), rec(3, 1, 1, 3)}},
      {"an older tombstone is passed over", {{{rec(1, 8, 1, 1)}}, {{rec(1, 5, 1, 3, 1)}}}, {rec(1, 8, 1, 1)}},
      {"disjoint inputs interleave",
       {{{rec(1, 1, 1, 1), rec(4, 1, 1, 1)}}, {{rec(2, 1, 1, 3), rec(3, 1, 1, 3)}, {rec(5, 1, 1, 4)}}},
       {rec(1, 1, 1, 1), rec(2, 1, 1, 3), rec(3, 1, 1, 3), rec(4, 1, 1, 1), rec(5, 1, 1, 4)}},
      {"no inputs", {}, {}},
  };
  for (const Case& c : cases) {
    MergeState ms;
    add_all(ms, c.in);
    std::vector<Rec> out;
    // The limit of 100 exceeds any case's output, so one call must drain every input.
    EXPECT_EQ(ms.merge_nway(std::back_inserter(out), no_tombstone, 100), c.want.size()) << c.name;
    ASSERT_EQ(out.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(same(out[i], c.want[i])) << c.name << " record " << i;
    EXPECT_TRUE(ms.ended()) << c.name;
  }
}

// Random overlapping inputs against a model: per block the newest
// (version, time), the lowest input on a tie; the answer left out when the
// accept test refuses it. Merged in bounded steps, which must add up to
// one merge, and report the end only once every input is consumed.
TEST(MergeState, AgreesWithAModelInSteps) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Inputs in;
    in.mem.resize(rng() % 3);
    in.disk.resize(rng() % 4);
    const uint64_t blocks = 5 + rng() % 300;
    std::map<uint64_t, std::pair<Rec, int>> model;  // block -> (winner, input)
    int pos = 0;
    for (auto* list : {&in.mem, &in.disk})
      for (auto& v : *list) {
        for (uint64_t b = 0; b < blocks; ++b) {
          if (rng() % 3 != 0) continue;
          // Few distinct timestamps, so ties between inputs are common.
          const Rec r = rec(b, 1 + rng() % 3, 1 + rng() % 3, uint32_t(pos + 1), uint32_t(rng() % 8 == 0));
          v.push_back(r);
          auto it = model.find(b);
          // Inputs are visited in merge order, memory before levels, so the strict comparison
          // leaves a tied block with its earliest input.
          if (it == model.end() || r.ts_ > it->second.first.ts_) model[b] = {r, pos};
        }
        ++pos;
      }
    // Refusing version 2 as well covers live records: a block holding versions 1 and 2 must
    // vanish, not fall back to version 1.
    auto accept = [](const Rec& r) { return !r.ts_.tombstone() && r.ts_.version_ != 2; };
    std::vector<Rec> want;
    for (const auto& [b, w] : model)
      if (accept(w.first)) want.push_back(w.first);

    const uint64_t step = 1 + rng() % 40;
    MergeState ms;
    add_all(ms, in);
    std::vector<Rec> got;
    // At most 304 blocks and a step of at least 1 need no more than 305 calls, so the bound only
    // stops a merge that makes no progress.
    for (int guard = 0; guard < 1000; ++guard) {
      const size_t before = got.size();
      const uint64_t n = ms.merge_nway(std::back_inserter(got), accept, step);
      ASSERT_EQ(n, got.size() - before);
      ASSERT_LE(n, step);
      if (n < step) break;
      // After a full step, the inputs may still hold blocks that accept refuses. If blocks 0 to 9
      // exist and 9 is refused, writing block 8 completes the output but ended() must stay false
      // until a further call consumes 9. Here n equals step, at least 1, so want is not empty when
      // back() is evaluated.
      ASSERT_EQ(ms.ended(), got.size() == want.size() && want.back().bl_ == model.rbegin()->second.first.bl_);
    }
    EXPECT_TRUE(ms.ended());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << "record " << i;
  }
}

}  // namespace
}  // namespace ts
