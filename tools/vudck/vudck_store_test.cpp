// The checker's read-only replay against the store's own: a store works on
// a journal and a pool and dies at a chosen write to the pool (its metadata
// pages half written home) or after its last commit; the checker's view of
// the crashed image must be, block for block, what the store's replay then
// writes, and the pool the replay leaves must check clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/vudck/vudck_journal.h"
#include "tools/vudck/vudck_pool.h"
#include "vud/tw_journal_test_util.h"

namespace {

using tw_test::journal_store;
using block = std::array<uint8_t, 4096>;

// Every block of a sparse file that holds data.
std::map<uint64_t, block> data_blocks(const std::string& path) {
  std::map<uint64_t, block> out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  const off_t end = lseek(fd, 0, SEEK_END);
  for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < end;) {
    off_t hole = lseek(fd, at, SEEK_HOLE);
    if (hole < 0) hole = end;
    for (off_t o = at / 4096 * 4096; o < hole; o += 4096) {
      block b{};
      if (pread(fd, b.data(), 4096, o) != 4096) break;
      out[uint64_t(o) / 4096] = b;
    }
    at = lseek(fd, hole, SEEK_DATA);
  }
  close(fd);
  return out;
}

// The checker's view of the pool through the journal, both read from their
// files.
vudck::pool_view checker_view(const journal_store& s, std::string* err) {
  const int jfd = open(s.jpath().c_str(), O_RDONLY | O_CLOEXEC);
  const int pfd = open(s.ppath().c_str(), O_RDONLY | O_CLOEXEC);
  vudck::journal_run run;
  *err = vudck::read_journal(
      [jfd](uint64_t n, uint8_t* b) { return pread(jfd, b, 4096, off_t(n * 4096)) == 4096; }, s.jsize / 4096, &run);
  vudck::pool_view v;
  if (err->empty())
    v = vudck::replay_pool(
        run, [pfd](bool meta, uint64_t n, uint8_t* b) { return !meta && pread(pfd, b, 4096, off_t(n * 4096)) == 4096; },
        false);
  close(jfd);
  close(pfd);
  return v;
}

// A workload of allocations, frees and page changes over several
// transactions, with passes of the flusher that write pages home.
void workload(journal_store& s) {
  vol* rv = s.rvol();
  std::vector<uint64_t> metas;
  for (int round = 0; round < 6; ++round) {
    tranp* t = tw_tranInit(rv);
    const uint64_t d = tw_blockAlloc(rv, 64 + uint64_t(round), false);
    tw_tranAddBlocksAllocated(t, rv, d, 64 + uint64_t(round));
    metas.push_back(tw_blockAllocMeta(t, rv));
    tw_tranCommit(t, true);
    for (size_t i = 0; i < metas.size(); ++i)
      s.change(tw_getActualBlock(metas[i]), uint32_t(64 * round), std::vector<uint8_t>(48, uint8_t(round * 16 + i)),
               round == 0 && i + 1 == metas.size());
    if (round % 2 == 1) s.flush_pass();
  }
  s.sync();
}

constexpr const char* kChildEnv = "TQ_VUDCK_STORE_CHILD";

// The child (this program run again, so that the store's threads never
// live in a forked copy of a threaded process): the store on the files of
// the directory it is given runs the workload and dies at its cut.
TEST(VudckStoreChild, Run) {
  const char* e = getenv(kChildEnv);
  if (e == nullptr) GTEST_SKIP() << "the child of VudckStore.TheCheckersReplayIsTheStores";
  const std::string arg = e;
  journal_store s(tw_test::kJGiB, tw_test::kJGiB, false);
  s.dir = arg.substr(0, arg.find('\t'));
  const uint64_t cut = strtoull(arg.c_str() + arg.find('\t') + 1, nullptr, 10);
  if (s.start() != 0) _exit(2);
  std::optional<tw_test::crash_at_write> at;
  if (cut != 0) at.emplace(s.ppath(), cut);
  workload(s);
  _exit(0);  // as a kill leaves the devices: nothing more is written
}

TEST(VudckStore, TheCheckersReplayIsTheStores) {
  // 0: the store dies after its last commit; n > 0: at its nth write to
  // the pool's file.
  for (uint64_t cut : {0, 1, 3, 6, 10, 20}) {
    SCOPED_TRACE(cut);
    journal_store s;
    const int st = tw_test::run_child_test("VudckStoreChild.Run", kChildEnv, s.dir + "\t" + std::to_string(cut));
    ASSERT_TRUE(WIFEXITED(st) && (WEXITSTATUS(st) == 0 || (cut != 0 && WEXITSTATUS(st) == 9))) << st;
    std::string err;
    const vudck::pool_view view = checker_view(s, &err);
    ASSERT_EQ(err, "");
    ASSERT_TRUE(view.problems.empty()) << view.problems.front();
    EXPECT_TRUE(view.replayed);
    EXPECT_GE(view.committed, 6u);
    // The dump reads the same run.
    const std::string dump = s.dir + "/dump";
    ASSERT_EQ(vudck::journal_dump({s.jpath(), "-l", dump}, &err), 0) << err;
    {
      FILE* f = fopen(dump.c_str(), "r");
      ASSERT_NE(f, nullptr);
      char line[512];
      uint64_t commits = 0;
      while (fgets(line, sizeof line, f) != nullptr)
        commits += strstr(line, " TW_COMMIT") != nullptr && strncmp(line, "  seq ", 6) == 0 ? 1 : 0;
      fclose(f);
      unlink(dump.c_str());
      EXPECT_EQ(commits, view.committed);
    }
    const auto before = data_blocks(s.ppath());
    // The crashed pool seen through the journal checks clean.
    const auto read_before = [&](bool meta, uint64_t n, uint8_t* b) {
      if (meta || n >= s.psize / 4096) return false;
      auto it = before.find(n);
      if (it == before.end())
        memset(b, 0, 4096);
      else
        memcpy(b, it->second.data(), 4096);
      return true;
    };
    const vudck::pool_report crashed = vudck::check_pool(vudck::through(view, read_before), s.psize / 4096, 0);
    EXPECT_TRUE(crashed.problems.empty()) << crashed.problems.front();
    ASSERT_EQ(s.start(), 0) << s.log;
    const auto after = data_blocks(s.ppath());
    size_t changed = 0;
    std::map<uint64_t, bool> seen;
    for (const auto& [n, b] : before) seen[n] = true;
    for (const auto& [n, b] : after) seen[n] = true;
    for (const auto& [k, b] : view.written) seen[k.second] = true;
    for (const auto& [n, unused] : seen) {
      block want{}, got{};
      if (auto it = view.written.find({false, n}); it != view.written.end())
        want = it->second;
      else if (auto b = before.find(n); b != before.end())
        want = b->second;
      if (auto a = after.find(n); a != after.end()) got = a->second;
      if (n == 0) {
        // A start also counts itself in sb_nmounts.
        for (block* x : {&want, &got}) {
          memset(x->data() + 4, 0, 4);
          memset(x->data() + 80, 0, 8);
        }
      }
      EXPECT_TRUE(want == got) << "block " << n;
      const auto b = before.find(n);
      changed += b == before.end() || after.count(n) == 0 || b->second != after.at(n) ? 1 : 0;
    }
    EXPECT_GT(changed, 1u) << "the replay wrote nothing but the super block";
  }
}

}  // namespace
