// Snapshots against a model, from a fixed seed: base volumes and writable
// clones take runs of writes (new offsets and overwrites, each a new data
// block entered into the block map), snapshots are taken of bases, of
// snapshots and of clones, and after each step every volume's block map is
// looked up against the model (the data blocks read back byte for byte);
// every few steps the differences between two volumes of a family
// (tw_diff) and the version scan of a volume equal what the model says;
// at a clean restart midway and at the end the offline checker accounts
// for every block of the pool and exports every volume as the model holds
// it. TQ_VUD_MODEL_STEPS sets the number of steps (default 120) and
// TQ_VUD_MODEL_SEED the seed.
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
constexpr uint64_t kBlocks = 600;  // blocks of every volume (more than one leaf holds)

uint64_t env_u64(const char* name, uint64_t def) {
  const char* s = getenv(name);
  return s != nullptr && *s != '\0' ? strtoull(s, nullptr, 0) : def;
}

// A block as the model knows it: the write that stored it (its version),
// the clone version current then, and its fill byte.
struct written {
  uint64_t version, cversion;
  uint8_t fill;
  bool operator==(const written& o) const { return version == o.version; }
};

struct model_volume {
  uint64_t id;
  bool readonly;
  size_t family;  // index of the family's base in the model's volumes
  std::map<uint64_t, written> blocks;
};

class SnapshotModel : public testing::Test {
 protected:
  journal_store s;
  std::vector<model_volume> vols;
  std::map<size_t, uint64_t> snaps_of;  // family -> snapshots taken (the clone version of its writes)
  uint64_t next_version = 1;

  void SetUp() override { start(); }
  void TearDown() override { s.stop(); }
  void start() {
    ASSERT_EQ(s.start(), 0) << s.log;
  }

  vol* V(const model_volume& m) {
    vol* v = tw_getVol(s.pl, m.id);
    EXPECT_NE(v, nullptr) << "volume " << m.id;
    return v;
  }

  void create(uint64_t id, const model_volume* source, bool readonly) {
    testing::internal::CaptureStderr();
    const uint64_t src = source != nullptr ? uint64_t(reinterpret_cast<uintptr_t>(V(*source))) : 0;
    const uint64_t vid = tw_vcreate(s.gv, 5, id, src, source != nullptr ? 0 : kBlocks * B, readonly, true, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(vid, TW_INVALID_VID);
    model_volume m{id, readonly, vols.size(), {}};
    if (source != nullptr) {
      m.family = source->family;
      m.blocks = source->blocks;
      ++snaps_of[m.family];
    }
    vols.push_back(std::move(m));
  }

  // One run of writes: every block of it gets the run's version pair (the
  // insert stores the first entry's pair for the whole run).
  void write(model_volume& m, uint64_t off, uint64_t n) {
    std::vector<uint8_t> fills(n);
    const uint64_t version = next_version;
    next_version += n;
    for (uint64_t i = 0; i < n; ++i) {
      fills[i] = uint8_t(1 + (version + i) % 255);
      m.blocks[off + i] = written{version, snaps_of[m.family], fills[i]};
    }
    tw_test::write_blocks(s.ppath(), V(m), off, fills, version, snaps_of[m.family]);
  }

  // Every volume's block map against the model, data read back.
  void lookups(const std::string& when) {
    const int fd = ::open(s.ppath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct closer {
      int fd;
      ~closer() { ::close(fd); }
    } c{fd};
    std::vector<uint8_t> got(B);
    for (const model_volume& m : vols) {
      vol* v = V(m);
      ASSERT_NE(v, nullptr);
      std::vector<btentry> e(kBlocks);
      tw_btreeLookup(v, 0, uint32_t(kBlocks), e.data(), true);
      for (uint64_t off = 0; off < kBlocks; ++off) {
        auto it = m.blocks.find(off);
        if (it == m.blocks.end()) {
          ASSERT_EQ(uint64_t{e[off].be_block}, TW_INVALID_BLOCK) << when << ": volume " << m.id << " offset " << off;
          continue;
        }
        ASSERT_NE(uint64_t{e[off].be_block}, TW_INVALID_BLOCK) << when << ": volume " << m.id << " offset " << off;
        ASSERT_EQ(uint64_t{e[off].be_version}, it->second.version) << when << ": volume " << m.id << " offset " << off;
        ASSERT_EQ(pread(fd, got.data(), B, off_t(e[off].be_block * B)), ssize_t(B));
        ASSERT_TRUE(got == tw_test::block_bytes(off, it->second.fill))
            << when << ": volume " << m.id << " offset " << off << " reads other data (block " << uint64_t{e[off].be_block}
            << ")";
      }
    }
  }

  // tw_diff of `newer` against `older`: the runs of offsets that `newer`
  // maps to another block than `older` does.
  void diff(const model_volume& newer, const model_volume& older) {
    std::vector<pextent> want;
    for (const auto& [off, w] : newer.blocks) {
      auto it = older.blocks.find(off);
      if (it != older.blocks.end() && it->second == w) continue;
      if (!want.empty() && want.back().pe_off + want.back().pe_len == off)
        ++want.back().pe_len;
      else
        want.push_back(pextent{off, 1});
    }
    std::vector<pextent> got(want.size() + 4);
    bool eof = false;
    ASSERT_EQ(tw_diff(s.gv, 5, newer.id, older.id, 0, uint32_t(got.size()), got.data(), &eof), 0);
    EXPECT_TRUE(eof);
    std::vector<pextent> filled;
    for (const pextent& e : got)
      if (e.pe_len != 0) filled.push_back(e);
    ASSERT_EQ(filled.size(), want.size()) << "volume " << newer.id << " against " << older.id;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(filled[i].pe_off, want[i].pe_off) << "volume " << newer.id << " against " << older.id << " run " << i;
      EXPECT_EQ(filled[i].pe_len, want[i].pe_len) << "volume " << newer.id << " against " << older.id << " run " << i;
    }
  }

  // The version scan of `m` for clone version `cversion`: the offsets whose
  // block was written while fewer snapshots of the family existed.
  void versions(const model_volume& m, uint64_t cversion) {
    std::vector<tw_offVersions> want;
    for (const auto& [off, w] : m.blocks)
      if (w.cversion < cversion) want.push_back(tw_offVersions{off, {w.cversion, w.version}});
    std::vector<tw_offVersions> got(kBlocks);
    uint32_t total = 0;
    tw_volumeGetOffsetsWithVersion(V(m), uint32_t(got.size()), cversion, &total, got.data(), 0, 0, 0);
    ASSERT_EQ(total, want.size()) << "volume " << m.id << " clone version " << cversion;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].tw_offset, want[i].tw_offset) << "volume " << m.id << " entry " << i;
      EXPECT_EQ(got[i].tw_vers.tw_cversion, want[i].tw_vers.tw_cversion) << "volume " << m.id << " entry " << i;
      EXPECT_EQ(got[i].tw_vers.tw_version, want[i].tw_vers.tw_version) << "volume " << m.id << " entry " << i;
    }
  }

  // A clean stop: the checker accounts for every block and exports every
  // volume as the model holds it; then a start again.
  void stopped_pool(const std::string& when) {
    s.stop();
    const auto problems = tw_test::reach_problems(s.ppath());
    std::string all;
    for (const auto& p : problems) all += p + "\n";
    EXPECT_TRUE(problems.empty()) << when << ":\n" << all;
    for (const model_volume& m : vols) {
      std::string want(kBlocks * B, '\0');
      for (const auto& [off, w] : m.blocks) {
        const auto b = tw_test::block_bytes(off, w.fill);
        want.replace(off * B, B, reinterpret_cast<const char*>(b.data()), B);
      }
      std::string why;
      const std::string got = tw_test::exported(s.dir, s.ppath(), m.id, &why);
      EXPECT_EQ(why, "") << when;
      EXPECT_TRUE(got == want) << when << ": the export of volume " << m.id << " differs from the model";
    }
    start();
  }
};

TEST_F(SnapshotModel, WritesSnapshotsAndOverwritesFollowTheModel) {
  const uint64_t seed = env_u64("TQ_VUD_MODEL_SEED", 76);
  const uint64_t steps = env_u64("TQ_VUD_MODEL_STEPS", 120);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  create(1, nullptr, false);
  create(2, nullptr, false);
  uint64_t next_id = 100;
  for (uint64_t step = 0; step < steps; ++step) {
    const std::string when = "step " + std::to_string(step);
    const unsigned op = unsigned(rng() % 10);
    if (op < 7) {
      // A run of writes to a writable volume: mostly where it has data
      // (overwrites), sometimes anywhere.
      std::vector<size_t> writable;
      for (size_t i = 0; i < vols.size(); ++i)
        if (!vols[i].readonly) writable.push_back(i);
      model_volume& m = vols[writable[rng() % writable.size()]];
      const uint64_t n = 1 + rng() % 24;
      uint64_t off = rng() % (kBlocks - n);
      if (!m.blocks.empty() && rng() % 3 != 0) {
        auto it = m.blocks.begin();
        std::advance(it, long(rng() % m.blocks.size()));
        off = std::min(it->first, kBlocks - n);
      }
      write(m, off, n);
    } else if (vols.size() < 14) {
      // A snapshot (or, one time in four, a writable clone) of any volume
      // but a clone that has snapshots.
      const size_t src = rng() % vols.size();
      const bool clone = rng() % 4 == 0;
      const model_volume source = vols[src];
      create(next_id++, &source, !clone);
    }
    ASSERT_NO_FATAL_FAILURE(lookups(when));
    if (step % 10 == 9) {
      for (size_t i = 0; i < vols.size(); ++i) {
        const size_t j = rng() % vols.size();
        if (i != j && vols[i].family == vols[j].family) {
          ASSERT_NO_FATAL_FAILURE(diff(vols[i], vols[j]));
        }
      }
      const model_volume& m = vols[rng() % vols.size()];
      ASSERT_NO_FATAL_FAILURE(versions(m, 1 + rng() % (snaps_of[m.family] + 1)));
    }
    if (step == steps / 2) {
      ASSERT_NO_FATAL_FAILURE(stopped_pool("a restart midway"));
    }
  }
  ASSERT_NO_FATAL_FAILURE(lookups("the end"));
  ASSERT_NO_FATAL_FAILURE(stopped_pool("the end"));
  ASSERT_NO_FATAL_FAILURE(lookups("after the last restart"));
}

}  // namespace

namespace {

// A snapshot taken after a crash copies its base's largest data block from
// the header as the journal left it, and counts the blocks above it as not
// its own: the value a write raised must have been journaled with it, or
// the base's next overwrite frees a block the snapshot still maps.
constexpr const char* kChildEnv = "TQ_VUD_SNAP_CRASH_CHILD";

// The child of SnapshotAfterACrash.KeepsTheBlocksItMaps (a fresh process,
// so that no store thread lives in a forked copy of a threaded one): writes
// three blocks of volume 1 on the devices of the directory it is given,
// waits until the journal holds them and ends as a kill would.
TEST(SnapshotAfterACrashChild, Run) {
  const char* e = getenv(kChildEnv);
  if (e == nullptr) GTEST_SKIP() << "the child of SnapshotAfterACrash.KeepsTheBlocksItMaps";
  journal_store c(tw_test::kJGiB, tw_test::kJGiB, false);
  c.dir = e;
  if (c.start() != 0) _exit(2);
  vol* v = tw_volOf(tw_vcreate(c.gv, 5, 1, 0, 64 * B, false, true, nullptr));
  tw_test::write_blocks(c.ppath(), v, 0, {0x11, 0x12, 0x13});
  c.sync();
  _exit(0);
}

TEST(SnapshotAfterACrash, KeepsTheBlocksItMaps) {
  journal_store s;
  const int st = tw_test::run_child_test("SnapshotAfterACrashChild.Run", kChildEnv, s.dir);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ASSERT_EQ(s.start(), 0) << s.log;
  vol* v = tw_getVol(s.pl, 1);
  ASSERT_NE(v, nullptr);
  std::vector<btentry> e(3);
  tw_btreeLookup(v, 0, 3, e.data(), false);
  const uint64_t last = std::max({uint64_t{e[0].be_block}, uint64_t{e[1].be_block}, uint64_t{e[2].be_block}});
  EXPECT_EQ(uint64_t{v->vl_header.vh_lblock}, last) << "the largest data block did not survive the crash";
  testing::internal::CaptureStderr();
  const uint64_t snap = tw_vcreate(s.gv, 5, 10, uint64_t(reinterpret_cast<uintptr_t>(v)), 0, true, true, nullptr);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(snap, TW_INVALID_VID);
  tw_test::write_blocks(s.ppath(), v, 0, {0x21, 0x22, 0x23}, 2);
  // The snapshot still reads its own data, and the stopped pool accounts
  // for every block: none of the snapshot's is in the trash can or free.
  std::vector<btentry> se(3);
  tw_btreeLookup(tw_volOf(snap), 0, 3, se.data(), false);
  for (uint64_t off = 0; off < 3; ++off)
    EXPECT_TRUE(tw_test::read_file_block(s.ppath(), se[off].be_block) == tw_test::block_bytes(off, uint8_t(0x11 + off)))
        << "offset " << off;
  s.stop();
  const auto problems = tw_test::reach_problems(s.ppath());
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  EXPECT_TRUE(problems.empty()) << all;
}

}  // namespace
