// Crash harnesses of the store, over one seeded workload of metadata
// transactions (byte changes of metadata pages, metadata block allocations
// and frees, super block updates), each committed either stable or only
// written, with write-home passes of the journal in between:
// - a power-loss loop on the power-loss layer: the devices are cut at a
//   random moment, rebuilt from the cut and started again through replay;
// - a kill -9 rig: a child process (this program again) runs the workload
//   on the devices until it is killed at a random moment, on a sparse file
//   and on a bare loop device, about 2 s each (TQ_VUD_RIG_SECONDS sets
//   another length; TQ_VUD_CRASH_SEED replays a failed run's seed).
// After every cut or kill: the offline checker's read-only replay of the
// crashed devices equals what the store's own replay then writes; the
// restart succeeds; the checker finds the pool consistent; the pages hold
// the state after some prefix of the transactions that contains every
// transaction whose stable commit returned and none that never began.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "runtime/child_report_test_util.h"
#include "runtime/loop_fs_test_util.h"
#include "tools/vudck/vudck_journal.h"
#include "tools/vudck/vudck_pool.h"
#include "vud/power_loss_test_util.h"
#include "vud/tw_journal_test_util.h"

namespace {

using tw_test::journal_store;
constexpr uint64_t M = TW_META_BLOCK;
constexpr uint64_t kFirstPage = 1000;
constexpr int kPages = 8;
constexpr uint32_t kSuperOff = 3000;  // inside sb_pad

uint64_t env_u64(const char* name, uint64_t def) {
  const char* s = getenv(name);
  return s != nullptr && *s != '\0' ? strtoull(s, nullptr, 0) : def;
}

double rig_seconds() {
  const char* s = getenv("TQ_VUD_RIG_SECONDS");
  const double v = s ? atof(s) : 0;
  return v > 0 ? v : 2.0;
}

// The state the workload's pages and super block bytes have after a number
// of transactions.
struct state {
  std::array<std::vector<uint8_t>, kPages> pages;
  uint64_t super_bytes = 0;
  bool operator==(const state& o) const { return pages == o.pages && super_bytes == o.super_bytes; }
};

state initial_state() {
  state s;
  for (auto& p : s.pages) p.assign(TW_BLOCK_SIZE, 0);
  return s;
}

// Transaction `i` of a workload: its changes depend on the seed and its
// number only, so that every generation of the rig agrees on them.
struct tx_plan {
  struct piece {
    int page;
    uint32_t off;
    std::vector<uint8_t> bytes;
  };
  std::vector<piece> pieces;
  bool super = false;
  bool alloc = false, free_one = false;
  bool stable = false;
};

tx_plan plan(uint64_t seed, uint64_t i) {
  std::mt19937_64 rng(seed * 1000003 + i);
  tx_plan t;
  const int n = 1 + int(rng() % 3);
  for (int k = 0; k < n; ++k) {
    tx_plan::piece p;
    p.page = int(rng() % kPages);
    const uint32_t len = 1 + uint32_t(rng() % 64);
    p.off = 8 + uint32_t(rng() % (TW_BLOCK_SIZE - 8 - len));
    p.bytes.resize(len);
    for (auto& b : p.bytes) b = uint8_t(rng());
    t.pieces.push_back(std::move(p));
  }
  t.super = rng() % 4 == 0;
  t.alloc = rng() % 3 == 0;
  t.free_one = rng() % 4 == 0;
  t.stable = rng() % 4 == 0;
  return t;
}

void apply_plan(state& s, const tx_plan& t, uint64_t i) {
  for (const auto& p : t.pieces) memcpy(s.pages[size_t(p.page)].data() + p.off, p.bytes.data(), p.bytes.size());
  if (t.super) s.super_bytes = i + 1;
}

// The states after 0, 1, ... n transactions.
std::vector<state> states(uint64_t seed, uint64_t n) {
  std::vector<state> out{initial_state()};
  for (uint64_t i = 0; i < n; ++i) {
    state s = out.back();
    apply_plan(s, plan(seed, i), i);
    out.push_back(std::move(s));
  }
  return out;
}

// Runs transaction `i` on the store; `mine` holds the metadata blocks this
// run allocated and may free.
uint64_t run_tx(journal_store& s, uint64_t seed, uint64_t i, std::vector<uint64_t>& mine) {
  const tx_plan p = plan(seed, i);
  vol* rv = s.rvol();
  tw_journalCheckSpace(s.j(), rv, true);
  tranp* t = tw_tranInit(rv);
  const uint64_t tid = t->t_id;
  for (const auto& pc : p.pieces) {
    page* pg = tw_getPage(t, rv, (kFirstPage + uint64_t(pc.page)) | M, true);
    memcpy(pg->p_data + pc.off, pc.bytes.data(), pc.bytes.size());
    tw_pageAddChange(rv, pg, pc.off, uint32_t(pc.bytes.size()));
    tw_tranAddPage(t, pg);
  }
  if (p.super) {
    const uint64_t v = i + 1;
    tw_superUpdate(t, s.pl, kSuperOff, &v, sizeof v);
  }
  uint64_t got = 0;
  if (p.alloc) got = tw_blockAllocMeta(t, rv);
  if (p.free_one && !mine.empty()) {
    tw_blockFree(t, rv, mine.front(), 1, nullptr, false);
    mine.erase(mine.begin());
  }
  tw_tranCommitStable(t, true, p.stable);
  if (got != 0) mine.push_back(got);
  return tid;
}

// Creates the workload's pages in one stable transaction.
uint64_t setup_pages(journal_store& s) {
  vol* rv = s.rvol();
  tranp* t = tw_tranInit(rv);
  const uint64_t tid = t->t_id;
  for (int k = 0; k < kPages; ++k) {
    page* pg = tw_getPageNewData(t, rv, (kFirstPage + uint64_t(k)) | M);
    memset(pg->p_data, 0, TW_BLOCK_SIZE);
    pg->p_dvalid.store(1);
    tw_pageAddChange(rv, pg, 0, TW_BLOCK_SIZE);
    tw_tranAddPage(t, pg);
  }
  tw_tranCommitStable(t, true, true);
  return tid;
}

// The workload's state as the devices hold it (read from outside).
state read_state(const std::string& ppath) {
  state s;
  for (int k = 0; k < kPages; ++k) {
    auto b = tw_test::read_file_block(ppath, kFirstPage + uint64_t(k));
    memset(b.data() + 4, 0, 4);  // the checksum the store writes home
    s.pages[size_t(k)] = std::move(b);
  }
  const auto sb = tw_test::read_file_block(ppath, 0);
  memcpy(&s.super_bytes, sb.data() + kSuperOff, sizeof s.super_bytes);
  return s;
}

// The offline checker's replay of the devices as they are now (nothing is
// written): the blocks the next start will write home.
vudck::pool_view checker_replay(const std::string& jpath, const std::string& ppath, std::string* why) {
  vudck::pool_view view;
  const int jfd = ::open(jpath.c_str(), O_RDONLY | O_CLOEXEC);
  const int pfd = ::open(ppath.c_str(), O_RDONLY | O_CLOEXEC);
  const uint64_t jblocks = uint64_t(lseek(jfd, 0, SEEK_END)) / TW_BLOCK_SIZE;
  vudck::journal_run run;
  *why = vudck::read_journal(
      [&](uint64_t n, uint8_t* buf) { return pread(jfd, buf, TW_BLOCK_SIZE, off_t(n * TW_BLOCK_SIZE)) == 4096; },
      jblocks, &run);
  if (why->empty())
    view = vudck::replay_pool(
        run,
        [&](bool, uint64_t n, uint8_t* buf) { return pread(pfd, buf, TW_BLOCK_SIZE, off_t(n * TW_BLOCK_SIZE)) == 4096; },
        false);
  ::close(jfd);
  ::close(pfd);
  return view;
}

std::vector<std::string> checker_problems(const std::string& ppath) {
  const int fd = ::open(ppath.c_str(), O_RDONLY | O_CLOEXEC);
  const uint64_t blocks = uint64_t(lseek(fd, 0, SEEK_END)) / TW_BLOCK_SIZE;
  auto r = vudck::check_pool(
      [&](bool, uint64_t n, uint8_t* buf) {
        return n < blocks && pread(fd, buf, TW_BLOCK_SIZE, off_t(n * TW_BLOCK_SIZE)) == 4096;
      },
      blocks, 0);
  ::close(fd);
  return r.problems;
}

// After a crash: the checker's replay, the store's restart, and the state
// against the model. `lo`..`hi`: the prefixes the state may be.
void check_restart(journal_store& s, const std::vector<state>& model, uint64_t lo, uint64_t hi,
                   const std::string& what) {
  SCOPED_TRACE(what);
  std::string why;
  const vudck::pool_view view = checker_replay(s.jpath(), s.ppath(), &why);
  EXPECT_EQ(why, "") << "the checker refuses the crashed journal";
  EXPECT_TRUE(view.problems.empty()) << (view.problems.empty() ? "" : view.problems[0]);
  ASSERT_EQ(s.start(), 0) << s.log;
  s.stop();
  // Every block the checker says replay writes home is what the store
  // wrote (the pool super block changes again at every start and stop).
  for (const auto& [where, blk] : view.written) {
    if (where.second == 0) continue;
    const auto dev = tw_test::read_file_block(s.ppath(), where.second);
    EXPECT_TRUE(std::equal(blk.begin(), blk.end(), dev.begin())) << "block " << where.second;
  }
  const auto problems = checker_problems(s.ppath());
  EXPECT_TRUE(problems.empty()) << problems[0];
  const state got = read_state(s.ppath());
  bool found = false;
  for (uint64_t p = lo; p <= hi && p < model.size() && !found; ++p) found = model[p] == got;
  EXPECT_TRUE(found) << "the pages are not the state after any of transactions " << lo << " to " << hi;
}

// The journal block of each transaction's commit record, by transaction id.
struct commit_recorder {
  std::mutex lock;
  std::map<uint64_t, uint64_t> commit_seq;
  static void on(void* arg, const tw_jrecord& r) {
    if (r.type != TW_COMMIT && r.type != TW_COMMIT_NODATA) return;
    auto* self = static_cast<commit_recorder*>(arg);
    std::lock_guard<std::mutex> g(self->lock);
    self->commit_seq[r.tid] = r.seq;
  }
};

// From the power-loss layer's order log of a run that did not wrap: every
// image of a workload page written home is the state after some
// transaction, and the journal was flushed past that transaction's commit
// before the write. `tids[j]`: the transaction after which the pages are in
// state j + 1 (tids[0] the set-up, for state 0).
void check_write_home_order(const std::vector<tw_test::power_loss::event>& log, int jdev, int pdev,
                            const std::vector<state>& model, const std::vector<uint64_t>& tids,
                            commit_recorder& rec) {
  uint64_t written = 0, flushed = 0, homes = 0;
  std::lock_guard<std::mutex> g(rec.lock);
  for (const auto& e : log) {
    if (e.dev == jdev && e.kind == tw_test::power_loss::op::write && e.block >= TW_JOURNAL_FIRST_BLOCK)
      written = std::max(written, e.block + e.blocks - TW_JOURNAL_FIRST_BLOCK);  // jb_seq = block - 255
    if (e.dev == jdev && e.kind == tw_test::power_loss::op::flush) flushed = written;
    if (e.dev != pdev || e.kind != tw_test::power_loss::op::write) continue;
    for (uint64_t k = 0; k < e.blocks; ++k) {
      const uint64_t x = e.block + k;
      if (x < kFirstPage || x >= kFirstPage + kPages) continue;
      std::vector<uint8_t> img(e.bytes.begin() + long(k * TW_BLOCK_SIZE), e.bytes.begin() + long((k + 1) * TW_BLOCK_SIZE));
      memset(img.data() + 4, 0, 4);
      size_t j = 0;
      while (j < model.size() && model[j].pages[x - kFirstPage] != img) ++j;
      ASSERT_LT(j, model.size()) << "page " << x << " went home in a state no transaction left";
      const uint64_t tid = tids[j == 0 ? 0 : j];
      ASSERT_EQ(rec.commit_seq.count(tid), 1u);
      EXPECT_LE(rec.commit_seq[tid], flushed)
          << "page " << x << " went home in state " << j << " before the journal held its commit";
      ++homes;
    }
  }
  EXPECT_GT(homes, 0u) << "no page went home";
}

uint64_t seed_of(uint64_t def) { return env_u64("TQ_VUD_CRASH_SEED", def); }

TEST(TwCrash, PowerLossLoop) {
  const uint64_t base = seed_of(1);
  const uint64_t rounds = env_u64("TQ_VUD_POWER_LOSS_ROUNDS", 4);
  for (uint64_t round = 0; round < rounds; ++round) {
    const uint64_t seed = base + round;
    SCOPED_TRACE(testing::Message() << "TQ_VUD_CRASH_SEED=" << seed << " (round " << round << ")");
    std::mt19937_64 rng(seed);
    const uint64_t n = 40 + rng() % 40;
    const std::vector<state> model = states(seed, n);
    journal_store s;
    std::vector<tw_test::power_loss::image> cut;
    std::atomic<uint64_t> acked{0}, begun{0};
    uint64_t lo = 0, hi = 0;
    {
      tw_test::power_loss layer;
      const int jdev = layer.add_file(s.jpath());
      const int pdev = layer.add_file(s.ppath());
      layer.keep_bytes(pdev);
      ASSERT_EQ(s.start(), 0) << s.log;
      commit_recorder rec;
      s.gv->gv_jrecorderArg = &rec;
      s.gv->gv_jrecorder = &commit_recorder::on;
      std::vector<uint64_t> tids{setup_pages(s)};
      const uint64_t cut_at = rng() % n;
      const auto delay = std::chrono::microseconds(rng() % 3000);
      const bool rng_cut_after_home = rng() % 4 != 0;
      std::thread cutter;
      std::vector<uint64_t> mine;
      for (uint64_t i = 0; i < n; ++i) {
        if (i == cut_at)
          cutter = std::thread([&] {
            std::this_thread::sleep_for(delay);
            // Most cuts come right after a write home of metadata, when the
            // journal has to hold what the pages carry.
            const size_t from = layer.log_size();
            if (rng_cut_after_home) {
              const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
              while (std::chrono::steady_clock::now() < until) {
                const auto log = layer.log();
                bool home = false;
                for (size_t k = from; k < log.size() && !home; ++k)
                  home = log[k].dev == 1 && log[k].kind == tw_test::power_loss::op::write;
                if (home) break;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
              }
            }
            lo = acked.load();
            cut = layer.cut_all(seed);
            hi = begun.load();
          });
        begun.store(i + 1);
        tids.push_back(run_tx(s, seed, i, mine));
        if (plan(seed, i).stable) acked.store(i + 1);
        if (rng() % 4 == 0) tw_journalRequestFlush(s.j(), false);
      }
      cutter.join();
      s.flush_pass();
      s.gv->gv_jrecorder = nullptr;
      check_write_home_order(layer.log(), jdev, pdev, model, tids, rec);
      s.stop();
    }
    ASSERT_EQ(cut.size(), 2u);
    // The devices as the cut left them.
    for (const std::string& p : {s.jpath(), s.ppath()}) {
      ASSERT_EQ(truncate(p.c_str(), 0), 0);
      ASSERT_EQ(truncate(p.c_str(), off_t(tw_test::kJGiB)), 0);
    }
    for (int d = 0; d < 2; ++d) {
      const int fd = ::open(d == 0 ? s.jpath().c_str() : s.ppath().c_str(), O_RDWR | O_CLOEXEC);
      tw_test::power_loss::apply(fd, cut[size_t(d)]);
      ::close(fd);
    }
    if (cut[1].empty()) continue;  // cut before the pool was formatted
    check_restart(s, model, lo, hi, "after the cut");
    if (testing::Test::HasFailure()) return;
  }
}

// ---- the kill -9 rig ----

constexpr const char* kChildEnv = "TQ_VUD_RIG_CHILD";
constexpr int kChildFd = 3;

// The child: starts the store on the devices (replaying what the last one
// left), says "G", then runs transactions from the first one the devices
// do not hold, saying "A i" when transaction i's stable commit returned,
// until it is killed.
TEST(TwCrashChild, Run) {
  const char* e = getenv(kChildEnv);
  if (e == nullptr) GTEST_SKIP() << "the child of the kill -9 rig, started by TwCrash.KillNine*";
  std::istringstream in(e);
  std::string jpath, ppath, seed_s, next_s;
  std::getline(in, jpath, '\t');
  std::getline(in, ppath, '\t');
  std::getline(in, seed_s, '\t');
  std::getline(in, next_s, '\t');
  const uint64_t seed = strtoull(seed_s.c_str(), nullptr, 10);
  uint64_t next = strtoull(next_s.c_str(), nullptr, 10);
  const auto say = [](const std::string& line) {
    if (::write(kChildFd, line.data(), line.size()) != ssize_t(line.size())) _exit(3);
  };
  journal_store s(tw_test::kJGiB, tw_test::kJGiB, false);
  s.conf.flusher_interval = 1;
  s.gv = static_cast<gvol*>(tw_init(nullptr, &s.conf));
  if (tw_journal(s.gv, jpath.c_str(), STORAGE_MEDIUM_MAGNETIC) != 0) say("E journal\n"), _exit(4);
  if (tw_pool(s.gv, 5, ppath.c_str(), tw_test::kJGiB, nullptr, STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC, 0) != 0)
    say("E pool\n"), _exit(4);
  s.pl = tw_getPool(s.gv, 5, true);
  if (tw_replayJournal(s.gv) != 0) say("E replay\n"), _exit(4);
  if (next == 0) setup_pages(s);
  say("G\n");
  std::vector<uint64_t> mine;
  std::mt19937_64 rng(seed + next);
  for (uint64_t i = next;; ++i) {
    run_tx(s, seed, i, mine);
    if (plan(seed, i).stable) say("A " + std::to_string(i) + "\n");
    if (rng() % 8 == 0) tw_journalRequestFlush(s.j(), false);
  }
}

pid_t start_child(const std::string& jpath, const std::string& ppath, uint64_t seed, uint64_t next, int fd) {
  return tw_test::spawn_child_test("TwCrashChild.Run", kChildEnv,
                                   jpath + "\t" + ppath + "\t" + std::to_string(seed) + "\t" + std::to_string(next), fd);
}

// Runs generations of children on the journal at `jpath` and the pool file
// at `s.ppath()` until the rig's time is up.
void run_rig(journal_store& s, const std::string& jpath, uint64_t seed) {
  SCOPED_TRACE(testing::Message() << "TQ_VUD_CRASH_SEED=" << seed);
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(rig_seconds());
  uint64_t next = 0;  // transactions the devices hold
  std::vector<state> model = states(seed, 64);
  uint64_t kills = 0, acked_total = 0;
  while (std::chrono::steady_clock::now() < end || kills == 0) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const pid_t pid = start_child(jpath, s.ppath(), seed, next, p[1]);
    ::close(p[1]);
    ASSERT_GT(pid, 0);
    const int acks_wanted = 1 + int(rng() % 30);
    const auto after_ready = std::chrono::milliseconds(rng() % 300);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    tq::testing::child_report rep(p[0]);
    auto due = [&] {
      if (rep.acks() >= acks_wanted) return true;
      return rep.acks() > 0 && std::chrono::steady_clock::now() >= rep.ready_at() + after_ready;
    };
    while (!rep.eof() && std::chrono::steady_clock::now() < give_up && !(rep.ready() && due())) rep.read_some(5);
    ASSERT_FALSE(rep.eof()) << "the child ended by itself: " << rep.tail(4096);
    ASSERT_TRUE(rep.ready()) << "the child did not start in time";
    ::kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    rep.drain();
    const int acks = rep.acks();
    const bool any_ack = acks > 0;
    const uint64_t last_ack = rep.last_ack();
    ++kills;
    acked_total += uint64_t(acks);
    // The child may have begun any transaction after its last answer.
    const uint64_t lo = any_ack ? last_ack + 1 : next;
    const uint64_t hi = lo + 40;
    if (model.size() <= hi) model = states(seed, hi + 64);
    std::string why;
    const vudck::pool_view view = checker_replay(jpath, s.ppath(), &why);
    EXPECT_EQ(why, "") << "the checker refuses the crashed journal";
    // The store's own restart, in this process.
    s.conf.flusher_interval = 3600;
    testing::internal::CaptureStderr();
    s.gv = static_cast<gvol*>(tw_init(nullptr, &s.conf));
    ASSERT_EQ(tw_journal(s.gv, jpath.c_str(), STORAGE_MEDIUM_MAGNETIC), 0);
    ASSERT_EQ(tw_pool(s.gv, 5, s.ppath().c_str(), tw_test::kJGiB, nullptr, STORAGE_MEDIUM_MAGNETIC,
                      STORAGE_MEDIUM_MAGNETIC, 0),
              0);
    s.pl = tw_getPool(s.gv, 5, true);
    const int rc = tw_replayJournal(s.gv);
    tw_stop(s.gv);
    s.gv = nullptr;
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << log;
    for (const auto& [where, blk] : view.written) {
      if (where.second == 0) continue;
      const auto dev = tw_test::read_file_block(s.ppath(), where.second);
      EXPECT_TRUE(std::equal(blk.begin(), blk.end(), dev.begin())) << "block " << where.second;
    }
    const auto problems = checker_problems(s.ppath());
    EXPECT_TRUE(problems.empty()) << problems[0];
    const state got = read_state(s.ppath());
    uint64_t held = UINT64_MAX;
    for (uint64_t q = lo == 0 ? 0 : lo; q <= hi && held == UINT64_MAX; ++q)
      if (model[q] == got) held = q;
    ASSERT_NE(held, UINT64_MAX) << "kill " << kills << ": the pages are not the state after any of transactions "
                                << lo << " to " << hi << "\n" << rep.tail(300);
    // Prefix `held` of a state seen again later is fine: the next child
    // goes on from the state the devices hold.
    next = held;
    if (next == 0 && !any_ack) next = 0;
  }
  EXPECT_GT(kills, 0u);
  EXPECT_GT(acked_total, 0u);
}

TEST(TwCrash, KillNineOnAFile) {
  journal_store s;
  run_rig(s, s.jpath(), seed_of(21));
}

TEST(TwCrash, KillNineWithTheJournalOnALoopDevice) {
  tq::testing::loop_fs_options o;
  o.type = tq::testing::fs_type::none;
  o.size = tw_test::kJGiB;
  tq::testing::loop_fs fs(o);
  if (fs.path().empty()) GTEST_SKIP() << fs.why();
  journal_store s;
  run_rig(s, fs.device(), seed_of(31));
}

}  // namespace
