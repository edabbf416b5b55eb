// A removal cut short in the middle of a snapshot map's tear-down, after
// leaf k: by a kill (the store killed at the named point, in a child
// process) and by a power cut (the devices as a cut at that point may
// leave them). The next start finishes the removal before it reports the
// store started, without visiting the leaves done before the cut, without
// freeing anything twice, and the stopped pool is clean for tq-vudck with
// the base's data as written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <string>
#include <vector>

#include "vud/power_loss_test_util.h"
#include "vud/tw_remove.h"
#include "vud/tw_volume_test_util.h"

namespace {

using tw_test::journal_store;
constexpr uint64_t B = TW_BLOCK_SIZE;
constexpr uint64_t kBlocks = 1600;
constexpr uint64_t kLeaf = 2;  // the cut comes after this many leaves
constexpr const char* kChildEnv = "TQ_VUD_REMOVE_CRASH_CHILD";

// The base's content: its first write everywhere, every other block
// overwritten after the snapshot.
uint8_t fill_at(uint64_t off) { return off % 2 == 0 ? uint8_t(off) : 0x41; }

// Volume 1 and its snapshot 10, whose map the overwrites after it make
// several leaves long; the store is stopped cleanly.
void make_family(journal_store& s) {
  ASSERT_EQ(s.start(), 0) << s.log;
  journal_store::capture();
  vol* base = tw_volOf(tw_vcreate(s.gv, 5, 1, 0, kBlocks * B, false, true, nullptr));
  tw_test::write_blocks(s.ppath(), base, 0, std::vector<uint8_t>(kBlocks, 0x41));
  const uint64_t snap = tw_vcreate(s.gv, 5, 10, uint64_t(reinterpret_cast<uintptr_t>(base)), 0, true, true, nullptr);
  journal_store::captured();
  ASSERT_NE(snap, TW_INVALID_VID);
  for (uint64_t off = 0; off < kBlocks; off += 2) tw_test::write_blocks(s.ppath(), base, off, {fill_at(off)}, 2);
  ASSERT_GT(tw_volOf(snap)->vl_header.vh_snapRootLevel, 0) << "the fixture: a map of more than one leaf";
  s.stop();
}

// The leaves a start's removal hands on, by their upper bounds.
struct leaves_seen {
  std::mutex m;
  std::vector<uint64_t> uppers;
  static leaves_seen*& self() {
    static leaves_seen* p = nullptr;
    return p;
  }
  leaves_seen() {
    self() = this;
    tw_teardownPoint.leafDone = [](vol*, uint64_t upper, uint64_t) {
      std::lock_guard<std::mutex> g(self()->m);
      self()->uppers.push_back(upper);
    };
  }
  ~leaves_seen() {
    tw_teardownPoint = tw_teardownPoints{};
    self() = nullptr;
  }
};

// The start after the cut: the removal is over once the start returns,
// began after the mark `cut_upper`, and the pool is clean with the base's
// data.
void check_restart(journal_store& s, uint64_t cut_upper) {
  leaves_seen seen;
  ASSERT_EQ(s.start(), 0) << s.log;
  {
    std::lock_guard<std::mutex> g(s.pl->pl_vlock);
    for (vol* v = s.pl->pl_vols; v != nullptr; v = v->vl_next)
      EXPECT_NE(v->vl_header.vh_id, 10u) << "the interrupted removal is not finished by the start";
  }
  EXPECT_NE(s.log.find("7 Removing volume 10 header "), std::string::npos) << s.log;
  {
    std::lock_guard<std::mutex> g(seen.m);
    ASSERT_FALSE(seen.uppers.empty());
    EXPECT_GT(seen.uppers.front(), cut_upper) << "a leaf handed on before the cut was visited again";
  }
  s.stop();
  const auto problems = tw_test::reach_problems(s.ppath());
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  EXPECT_TRUE(problems.empty()) << all;
  std::string want(kBlocks * B, '\0');
  for (uint64_t off = 0; off < kBlocks; ++off) {
    const auto b = tw_test::block_bytes(off, fill_at(off));
    want.replace(off * B, B, reinterpret_cast<const char*>(b.data()), B);
  }
  std::string why;
  EXPECT_TRUE(tw_test::exported(s.dir, s.ppath(), 1, &why) == want) << why;
}

// The child of RemovalCut.ByAKillAfterLeafK: deletes the snapshot on the
// devices of the directory it is given and ends as a kill would once leaf
// kLeaf is in the journal, reporting that leaf's upper bound on fd 3.
TEST(RemovalCutChild, Run) {
  const char* e = getenv(kChildEnv);
  if (e == nullptr) GTEST_SKIP() << "the child of RemovalCut.ByAKillAfterLeafK";
  static journal_store c(tw_test::kJGiB, tw_test::kJGiB, false);
  c.dir = e;
  if (c.start() != 0) _exit(2);
  tw_teardownPoint.leafDone = [](vol*, uint64_t upper, uint64_t done) {
    if (done != kLeaf) return;
    c.sync();
    if (::write(3, &upper, sizeof upper) != ssize_t(sizeof upper)) _exit(3);
    _exit(9);
  };
  tw_vdelete(uint64_t(reinterpret_cast<uintptr_t>(tw_getVol(c.pl, 10))));
  for (;;) pause();
}

TEST(RemovalCut, ByAKillAfterLeafK) {
  journal_store s;
  ASSERT_NO_FATAL_FAILURE(make_family(s));
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = tw_test::spawn_child_test("RemovalCutChild.Run", kChildEnv, s.dir, p[1]);
  ::close(p[1]);
  ASSERT_GT(pid, 0);
  uint64_t cut_upper = 0;
  const bool reported = ::read(p[0], &cut_upper, sizeof cut_upper) == ssize_t(sizeof cut_upper);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ::close(p[0]);
  ASSERT_TRUE(reported && WIFEXITED(st) && WEXITSTATUS(st) == 9) << "the child did not reach leaf " << kLeaf;
  check_restart(s, cut_upper);
}

TEST(RemovalCut, ByAPowerCutAfterLeafK) {
  for (uint64_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    journal_store s;
    ASSERT_NO_FATAL_FAILURE(make_family(s));
    // The cut's images are over the devices as the layer first sees them.
    const std::string paths[] = {s.jpath(), s.ppath()};
    for (const std::string& p : paths)
      ASSERT_EQ(system(("cp --sparse=always " + p + " " + p + ".before").c_str()), 0);
    static std::vector<tw_test::power_loss::image> cut;
    static uint64_t cut_upper, cut_seed;
    static journal_store* store;
    static tw_test::power_loss* layer;
    cut.clear();
    cut_seed = seed;
    store = &s;
    {
      tw_test::power_loss pl;
      layer = &pl;
      pl.add_file(s.jpath());
      pl.add_file(s.ppath());
      ASSERT_EQ(s.start(), 0) << s.log;
      tw_teardownPoint.leafDone = [](vol*, uint64_t upper, uint64_t done) {
        if (done != kLeaf) return;
        store->sync();  // the leaves so far are in the journal: the cut keeps them
        cut = layer->cut_all(cut_seed);
        cut_upper = upper;
      };
      journal_store::capture();
      tw_vdelete(uint64_t(reinterpret_cast<uintptr_t>(tw_getVol(s.pl, 10))));
      const bool done = tw_test::eventually([&] {
        std::lock_guard<std::mutex> g(s.pl->pl_vlock);
        return s.pl->pl_deleteCount == 0;
      });
      journal_store::captured();
      tw_teardownPoint = tw_teardownPoints{};
      ASSERT_TRUE(done);
      s.stop();
    }
    ASSERT_EQ(cut.size(), 2u) << "the removal never reached leaf " << kLeaf;
    for (int d = 0; d < 2; ++d) {
      ASSERT_EQ(rename((paths[d] + ".before").c_str(), paths[d].c_str()), 0);
      const int fd = ::open(paths[d].c_str(), O_RDWR | O_CLOEXEC);
      tw_test::power_loss::apply(fd, cut[size_t(d)]);
      ::close(fd);
    }
    check_restart(s, cut_upper);
  }
}

}  // namespace
