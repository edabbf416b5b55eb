// Removals against a model, from a fixed seed: families of base volumes
// with read-only snapshots, snapshots of snapshots and writable clones take
// runs of writes and overwrites, and volumes are deleted in random order
// (a hidden base waits for its snapshots). After each deletion's removal
// the stopped pool is checked from outside: every allocated block is
// reached from something and every reached block is allocated (so nothing
// freed is left set in the bitmaps and nothing live was freed), sb_blocks
// is the format's blocks plus the bits set, and every volume left exports
// as the model holds it. At the end every volume is deleted and checked
// the same way. TQ_VUD_REMOVE_STEPS sets the number of steps (default 30)
// and TQ_VUD_REMOVE_SEED the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vud/tw_volume_test_util.h"

namespace {

using tw_test::journal_store;
constexpr uint64_t B = TW_BLOCK_SIZE;
constexpr uint64_t kBlocks = 400;  // blocks of every volume (more than one leaf holds)

uint64_t env_u64(const char* name, uint64_t def) {
  const char* s = getenv(name);
  return s != nullptr && *s != '\0' ? strtoull(s, nullptr, 0) : def;
}

struct model_volume {
  uint64_t id;
  bool readonly;
  bool deleted = false;
  std::map<uint64_t, uint8_t> blocks;  // offset -> fill
};

class RemovalModel : public testing::Test {
 protected:
  journal_store s;
  std::vector<model_volume> vols;
  uint64_t next_version = 1;

  void SetUp() override { ASSERT_EQ(s.start(), 0) << s.log; }

  std::vector<size_t> live(bool writable_only) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < vols.size(); ++i)
      if (!vols[i].deleted && (!writable_only || !vols[i].readonly)) out.push_back(i);
    return out;
  }

  void create(uint64_t id, const model_volume* source, bool readonly) {
    uint64_t src = 0;
    if (source != nullptr) {
      vol* sv = tw_getVol(s.pl, source->id);
      ASSERT_NE(sv, nullptr);
      src = uint64_t(reinterpret_cast<uintptr_t>(sv));
    }
    journal_store::capture();
    const uint64_t vid = tw_vcreate(s.gv, 5, id, src, source != nullptr ? 0 : kBlocks * B, readonly, true, nullptr);
    journal_store::captured();
    ASSERT_NE(vid, TW_INVALID_VID);
    model_volume m{id, readonly};
    if (source != nullptr) m.blocks = source->blocks;
    vols.push_back(std::move(m));
  }

  void write(model_volume& m, uint64_t off, uint64_t n) {
    std::vector<uint8_t> fills(n);
    for (uint64_t i = 0; i < n; ++i) m.blocks[off + i] = fills[i] = uint8_t(1 + (next_version + i) % 255);
    tw_test::write_blocks(s.ppath(), tw_getVol(s.pl, m.id), off, fills, next_version);
    next_version += n;
  }

  // Deletes the volume, waits for the family's removal thread, and checks
  // the stopped pool.
  void remove(model_volume& m, const std::string& when) {
    vol* v = tw_getVol(s.pl, m.id);
    ASSERT_NE(v, nullptr);
    journal_store::capture();
    EXPECT_EQ(tw_vdelete(uint64_t(reinterpret_cast<uintptr_t>(v))), 0);
    m.deleted = true;
    const bool done = tw_test::eventually([&] {
      std::lock_guard<std::mutex> g(s.pl->pl_vlock);
      return s.pl->pl_deleteCount == 0;
    });
    journal_store::captured();
    ASSERT_TRUE(done) << when << ": the removal did not end";
    ASSERT_NO_FATAL_FAILURE(check_stopped(when + ", volume " + std::to_string(m.id) + " deleted"));
  }

  void check_stopped(const std::string& when) {
    s.stop();
    const auto problems = tw_test::reach_problems(s.ppath());
    std::string all;
    for (const auto& p : problems) all += p + "\n";
    EXPECT_TRUE(problems.empty()) << when << ":\n" << all;
    for (const model_volume& m : vols) {
      if (m.deleted) continue;
      std::string want(kBlocks * B, '\0');
      for (const auto& [off, fill] : m.blocks) {
        const auto b = tw_test::block_bytes(off, fill);
        want.replace(off * B, B, reinterpret_cast<const char*>(b.data()), B);
      }
      std::string why;
      const std::string got = tw_test::exported(s.dir, s.ppath(), m.id, &why);
      EXPECT_EQ(why, "") << when;
      EXPECT_TRUE(got == want) << when << ": the export of volume " << m.id << " differs from the model";
    }
    ASSERT_EQ(s.start(), 0) << s.log;
  }
};

TEST_F(RemovalModel, RandomFamiliesDeletedInRandomOrder) {
  const uint64_t seed = env_u64("TQ_VUD_REMOVE_SEED", 78);
  const uint64_t steps = env_u64("TQ_VUD_REMOVE_STEPS", 30);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  uint64_t next_id = 1;
  ASSERT_NO_FATAL_FAILURE(create(next_id++, nullptr, false));
  for (uint64_t step = 0; step < steps; ++step) {
    const std::string when = "step " + std::to_string(step);
    const unsigned op = unsigned(rng() % 20);
    const std::vector<size_t> alive = live(false), writable = live(true);
    if (writable.empty() || op == 0) {
      ASSERT_NO_FATAL_FAILURE(create(next_id++, nullptr, false));
    } else if (op < 12) {
      // Writes: mostly overwrites of what the volume holds.
      model_volume& m = vols[writable[rng() % writable.size()]];
      const uint64_t n = 1 + rng() % 30;
      uint64_t off = rng() % (kBlocks - n);
      if (!m.blocks.empty() && rng() % 3 != 0) {
        auto it = m.blocks.begin();
        std::advance(it, long(rng() % m.blocks.size()));
        off = std::min(it->first, kBlocks - n);
      }
      write(m, off, n);
    } else if (op < 16 && alive.size() < 12) {
      // A snapshot, one time in four a writable clone, of any live volume.
      const model_volume source = vols[alive[rng() % alive.size()]];
      ASSERT_NO_FATAL_FAILURE(create(next_id++, &source, rng() % 4 != 0));
    } else if (!alive.empty()) {
      ASSERT_NO_FATAL_FAILURE(remove(vols[alive[rng() % alive.size()]], when));
    }
  }
  // Everything goes, in random order.
  for (std::vector<size_t> alive = live(false); !alive.empty(); alive = live(false))
    ASSERT_NO_FATAL_FAILURE(remove(vols[alive[rng() % alive.size()]], "the end"));
  std::lock_guard<std::mutex> g(s.pl->pl_vlock);
  EXPECT_EQ(s.pl->pl_vols, nullptr) << "every volume removed";
  EXPECT_EQ(s.pl->pl_super->sb_vroot, 0u);
}

}  // namespace
