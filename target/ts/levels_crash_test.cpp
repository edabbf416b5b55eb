// The timestamp map across a crash at each step of its passes.
//
// A child process (this test program again, run as TimestampCrashChild.Run)
// drives a small map over level files: workers' writes and write-done
// notices, the log asking for space, flushes to L1 and L2 and merges into
// L0 with a small L1 threshold. Its write log is a journal file: every
// record appended, every reference taken and given back. At the named step
// of a pass, on its k-th time, the child ends with _exit. The parent then
// starts the map again as the datastore does (init, merge_level, replay of
// the log) and checks every block's find against the records the log
// took, and that no ".next" file is left. The replay runs twice: over the
// whole journal (the log space was not yet reused), and over only the
// records that still held a reference (all released space was reused).
//
// A second table ends a child inside merge_level, the start-up fold of the
// levels, and starts again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/test_wait.h"
#include "target/target_test_util.h"
#include "target/ts/level_test_util.h"
#include "target/ts/levels.h"
#include "target/ts/map.h"
#include "target/ts/records.h"
#include "target/ts/steps.h"
#include "target/ts/ts_test_util.h"

namespace ts {
namespace {

using namespace ts_testing;

constexpr dm::dev_id vol = 42;
constexpr int crash_exit = 77, step_not_reached = 3, child_failed = 4, pass_stuck = 5;
constexpr uint64_t l1_threshold = 150, blocks = 400;
constexpr const char* child_env = "TQ_TS_CRASH_CHILD";
constexpr const char* journal_name = "journal";

runtime_config crash_config() {
  runtime_config c;
  c.timestamp_mem = 64 * TimestampMap::entry_charge;  // 64 entries
  return c;
}

// ---- the journal

enum class Entry : uint32_t { append = 1, acquire = 2, release = 3 };
struct EntryHead {
  Entry kind;
  uint32_t type;  // LogRecord of an append
  uint64_t lsn;
  uint32_t n;    // references
  uint32_t len;  // payload bytes that follow
};

// The fake log, whose every change is also written to the journal before
// it takes effect here: what a process that ends at any point leaves is
// what its log held.
class JournalLog : public FakeLog {
 public:
  explicit JournalLog(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600)) {}
  ~JournalLog() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  lsn_t append(Tx& tx, LogRecord type, const void* payload, size_t len, uint32_t num_refs, bool add_commit) override {
    std::lock_guard g(jlock_);
    const lsn_t lsn = lsn_for_next();
    write({Entry::append, uint32_t(type), lsn, num_refs, uint32_t(len)}, payload);
    const lsn_t got = FakeLog::append(tx, type, payload, len, num_refs, add_commit);
    if (got != lsn) _exit(child_failed);
    return got;
  }
  void acquire(lsn_t lsn, uint32_t n) override {
    write({Entry::acquire, 0, lsn, n, 0}, nullptr);
    FakeLog::acquire(lsn, n);
  }
  void release(lsn_t lsn, uint32_t n) override {
    if (lsn == invalid_lsn) return;
    write({Entry::release, 0, lsn, n, 0}, nullptr);
    FakeLog::release(lsn, n);
  }

 private:
  lsn_t lsn_for_next() const { return lsn(); }
  void write(EntryHead h, const void* payload) {
    std::vector<uint8_t> b(sizeof h + h.len);
    std::memcpy(b.data(), &h, sizeof h);
    if (h.len != 0) std::memcpy(b.data() + sizeof h, payload, h.len);
    // One write per entry: an entry is whole or (cut by the end) dropped.
    if (::write(fd_, b.data(), b.size()) != ssize_t(b.size())) _exit(child_failed);
  }

  int fd_;
  std::mutex jlock_;
};

struct Logged {
  LogRecord type;
  lsn_t lsn;
  std::vector<uint8_t> payload;
};

struct Journal {
  std::vector<Logged> records;     // in LSN order
  std::map<lsn_t, int64_t> refs;   // held when the process ended
  std::string fault;               // a release without a reference
  lsn_t end = 0;                   // past the last record
};

Journal read_journal(const std::string& path) {
  Journal j;
  std::vector<uint8_t> b;
  {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      j.fault = "no journal";
      return j;
    }
    uint8_t buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) b.insert(b.end(), buf, buf + n);
    ::close(fd);
  }
  for (size_t at = 0; at + sizeof(EntryHead) <= b.size();) {
    EntryHead h;
    std::memcpy(&h, b.data() + at, sizeof h);
    if (at + sizeof h + h.len > b.size()) break;  // cut by the end
    const uint8_t* p = b.data() + at + sizeof h;
    at += sizeof h + h.len;
    if (h.kind == Entry::append) {
      j.records.push_back({LogRecord(h.type), h.lsn, std::vector<uint8_t>(p, p + h.len)});
      j.end = std::max<lsn_t>(j.end, h.lsn + 16 + (h.len + 7) / 8 * 8);
    }
    int64_t& r = j.refs[h.lsn];
    r += h.kind == Entry::release ? -int64_t(h.n) : int64_t(h.n);
    if (r < 0 && j.fault.empty()) j.fault = "a release without a reference at lsn " + std::to_string(h.lsn);
  }
  return j;
}

// ---- what each block must answer

struct Want {
  Timestamp ts;
  bool tombstone = false;
};

// The newest write of each block and whether a notice of no stable node
// ended it, from the records the log took.
std::map<BlockLocator, Want> model_of(const Journal& j) {
  std::map<BlockLocator, Want> m;
  for (const Logged& r : j.records) {
    if (r.type == LogRecord::timestamp) {
      DecodedTimestamp d;
      if (!decode_timestamp(r.payload.data(), r.payload.size(), d).is_ok()) continue;
      for (uint32_t i = 0; i < d.rec.num_blocks_; ++i) {
        Want& w = m[d.rec.bl().next(i)];
        if (d.rec.ts() > w.ts) w = Want{d.rec.ts(), false};
      }
    } else if (r.type == LogRecord::timestamp_done) {
      DecodedTimestampDone d;
      if (!decode_timestamp_done(r.payload.data(), r.payload.size(), d).is_ok()) continue;
      for (uint32_t i = 0; i < d.rec.num_blocks_; ++i) {
        Want& w = m[d.rec.bl().next(i)];
        if (!(d.rec.ts() < w.ts) && !(w.ts < d.rec.ts())) w.tombstone = d.rec.num_nodes_ == 0;
      }
    }
  }
  return m;
}

const char* const leftovers[] = {"timestamps.next", "timestamps.l1.next", "timestamps.l2.next",
                                 "timestamp.checkpoint.next"};

FakeHost& host() {
  static FakeHost* h = [] {
    auto* x = new FakeHost;  // this node is 1
    x->add_volume(target_testing::volume(vol, {1, 2, 3}));
    return x;
  }();
  return *h;
}

// The datastore's start on `dir`: open the levels and the checkpoint, fold
// the levels, replay the log (all records, or those still holding a
// reference); then every block of the model must answer as written.
void restart_and_check(const std::string& dir, const Journal& j, bool only_held, const std::string& what) {
  SCOPED_TRACE(what + (only_held ? " (released log space reused)" : " (log space kept)"));
  FakeLog log;
  log.set_lsn(j.end);
  auto levels = std::make_unique<DiskLevels>(dir, 1 << 20, &host(), l1_threshold);
  DiskLevels* disk = levels.get();
  TimestampMap map(crash_config(), dir, log, &host(), std::move(levels));
  ASSERT_TRUE(map.init().is_ok());
  for (const char* n : leftovers) EXPECT_FALSE(std::filesystem::exists(dir + "/" + n)) << n << " left behind";
  ASSERT_TRUE(disk->merge_level().is_ok());
  for (const Logged& r : j.records) {
    if (only_held) {
      auto it = j.refs.find(r.lsn);
      if (it == j.refs.end() || it->second <= 0) continue;
    }
    if (r.type != LogRecord::timestamp && r.type != LogRecord::timestamp_done) continue;
    ASSERT_TRUE(log.handler(r.type)(r.lsn, r.payload.data(), r.payload.size()).is_ok()) << r.lsn;
  }
  log.finalize()();
  int wrong = 0;
  for (const auto& [bl, w] : model_of(j)) {
    const Timestamp got = map.find(bl);
    const bool ok = w.tombstone ? got.time_ == 0 : got.version_ == w.ts.version_ && got.time_ == w.ts.time_;
    if (!ok && ++wrong <= 5)
      ADD_FAILURE() << "block " << bl.offset_ / block_size << ": got " << got.version_ << "/" << got.time_
                    << ", written " << w.ts.version_ << "/" << w.ts.time_ << (w.tombstone ? " then ended" : "");
  }
  EXPECT_EQ(wrong, 0);
}

// ---- the child

struct ChildConfig {
  std::string dir, step;
  int occurrence = 1;
  uint32_t seed = 1;
};

std::atomic<int> step_seen{0};
const ChildConfig* child_conf = nullptr;

void crash_at(const char* step) {
  if (child_conf->step == step && step_seen.fetch_add(1) + 1 == child_conf->occurrence) _exit(crash_exit);
}

[[noreturn]] void run_child(const ChildConfig& c) {
  child_conf = &c;
  JournalLog log(c.dir + "/" + journal_name);
  if (!log.ok()) _exit(child_failed);
  TimestampMap map(crash_config(), c.dir, log, &host(),
                   std::make_unique<DiskLevels>(c.dir, 1 << 20, &host(), l1_threshold));
  if (!map.init().is_ok()) _exit(child_failed);
  set_step_hook(crash_at);
  map.init_flush();
  std::mt19937 rng(c.seed);
  Tx tx(nullptr);
  uint64_t time = 1;
  // Rounds of writes, each a few dozen, then the log asks for space: the
  // map flushes when it grew past its size, else it takes a checkpoint.
  for (int round = 0; round < 400; ++round) {
    const int n = 10 + int(rng() % 90);
    for (int i = 0; i < n; ++i) {
      const BlockLocator bl(vol, (rng() % blocks) * block_size, 0);
      const Timestamp ts(2 + time / 1000, time, net::node_id(2));
      ++time;
      map.insert(tx, bl, 1, ts, nullptr);
      const uint32_t pick = rng() % 20;
      if (pick < 10) {
        const std::vector<uint32_t> nodes = pick == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{1, 2};
        alignas(8) uint8_t buf[net::write_done::size(2)];
        auto* wd = new (buf) net::write_done(1, bl.to_net(), ts.to_net(), nodes.begin(), nodes.end());
        map.write_done(tx, *wd);
      }
    }
    const uint64_t before = map.passes_run();
    map.flush_handler();
    // Mostly let the pass run alone; sometimes write on while it runs. A
    // pass counts itself just before it clears its flag, so the handler
    // may find the last one still flagged: ask until one more ran. A pass
    // syncs its files, which on a loaded machine's shared disk may take
    // many seconds: only a pass that never ends counts as stuck.
    if (rng() % 3 != 0 && !tq::testing::wait_until(
                              [&] {
                                if (map.passes_run() == before) map.flush_handler();
                                return map.passes_run() > before;
                              },
                              std::chrono::minutes(2)))
      _exit(pass_stuck);
  }
  _exit(step_not_reached);
}

ChildConfig parse_child(const char* s) {
  ChildConfig c;
  std::istringstream in(s);
  std::getline(in, c.dir, '\t');
  std::getline(in, c.step, '\t');
  in >> c.occurrence >> c.seed;
  return c;
}

TEST(TimestampCrashChild, Run) {
  const char* s = getenv(child_env);
  if (s == nullptr) GTEST_SKIP() << "runs only as the child of TimestampCrash tests";
  run_child(parse_child(s));
}

// Runs this program as the child with `setting`; its exit code, or -1.
int run_child_process(const std::string& test, const std::string& setting) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  std::string filter = "--gtest_filter=" + test;
  std::string env = std::string(child_env) + "=" + setting;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, child_env, std::strlen(child_env)) != 0) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  char* argv[] = {exe, filter.data(), nullptr};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execve(exe, argv, envp.data());
    _exit(127);
  }
  if (null >= 0) ::close(null);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void copy_dir(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::create_directory(to);
  for (const auto& e : std::filesystem::directory_iterator(from))
    ASSERT_TRUE(copy_sparse(e.path().string(), to + "/" + e.path().filename().string())) << e.path();
}

// Each step of the checkpoint, of the flush to L1 (and L2) and of the merge
// into L0, the second time it is reached, so that earlier passes left
// files behind; "none" lets the child run to its end.
TEST(TimestampCrash, EveryStepOfThePasses) {
  LevelDir fs;
  if (fs.path().empty()) GTEST_SKIP() << fs.why();
  struct Case {
    const char* step;
    int occurrence;
  };
  const Case cases[] = {
      {"checkpoint.scanned", 2},     {"checkpoint.header_written", 2}, {"checkpoint.written", 2},
      {"checkpoint.synced", 2},      {"checkpoint.renamed", 2},        {"checkpoint.placed", 2},
      {"checkpoint.released", 3},    {"flush_l1.swapped", 2},          {"flush_l1.merged", 2},
      {"flush_l1.renamed", 3},       {"flush_l1.placed", 2},           {"flush_l1.released", 4},
      {"flush_l0.merged", 1},        {"flush_l0.renamed", 2},          {"flush_l0.placed", 2},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const std::string what = std::string(c.step) + " #" + std::to_string(c.occurrence);
    SCOPED_TRACE(what);
    const std::string dir = fs.path() + "/run", copy = fs.path() + "/copy";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    std::ostringstream setting;
    setting << dir << "\t" << c.step << "\t" << c.occurrence << "\t" << seed++;
    const int code = run_child_process("TimestampCrashChild.Run", setting.str());
    ASSERT_EQ(code, crash_exit) << what << ": the child did not end at the step (3: never reached, 5: a pass never ended)";
    const Journal j = read_journal(dir + "/" + journal_name);
    ASSERT_TRUE(j.fault.empty()) << j.fault;
    ASSERT_FALSE(j.records.empty());
    copy_dir(dir, copy);
    restart_and_check(dir, j, false, what);
    restart_and_check(copy, j, true, what);
  }
}

// ---- the level files alone: merge_level, and a flush to L2 that finds
// L1 emptied and places its result in L1

disk::TimestampRecord rec(uint64_t block, uint64_t v, uint32_t invalid = 0) {
  disk::TimestampRecord r;
  r.bl_ = BlockLocator(vol, block * block_size, 0);
  r.ts_ = Timestamp(v, 100 + block, net::node_id(2), invalid);
  return r;
}

struct LevelScenario {
  std::vector<disk::TimestampRecord> l0, l1, l2, mem;  // mem: a flush of these
};

const LevelScenario& level_scenario() {
  static const LevelScenario s{
      {rec(1, 4), rec(3, 1), rec(5, 1), rec(9, 2)},
      {rec(2, 2), rec(9, 3, 1)},
      {rec(1, 6), rec(3, 2, 1), rec(7, 1)},
      {rec(2, 3), rec(7, 2), rec(8, 1)},
  };
  return s;
}

TEST(TimestampCrashChild, Levels) {
  const char* s = getenv(child_env);
  if (s == nullptr) GTEST_SKIP() << "runs only as the child of TimestampCrash tests";
  static ChildConfig c = parse_child(s);
  child_conf = &c;
  DiskLevels levels(c.dir, 1 << 20, &host());
  if (!levels.open().is_ok()) _exit(child_failed);
  set_step_hook(crash_at);
  if (c.seed == 0) {
    if (!levels.merge_level().is_ok()) _exit(child_failed);
  } else {
    auto flush = levels.begin_flush(5000);
    if (!flush || flush->target() != 2) _exit(child_failed);
    if (!flush->merge(level_scenario().mem, nullptr) || !flush->place()) _exit(child_failed);
  }
  _exit(step_not_reached);
}

// The newest record of each block over `sets`; a tombstone answers time 0.
void check_levels(DiskLevels& levels, const std::vector<const std::vector<disk::TimestampRecord>*>& sets) {
  std::map<BlockLocator, Timestamp> want;
  for (const auto* v : sets)
    for (const auto& r : *v)
      if (want[r.bl_] < r.ts_) want[r.bl_] = r.ts_;
  for (const auto& [bl, ts] : want) {
    Timestamp got;
    levels.find(bl, 1, &got);
    const uint64_t time = got.tombstone() ? 0 : got.time_;
    if (ts.tombstone())
      EXPECT_EQ(time, 0u) << "block " << bl.offset_ / block_size;
    else
      EXPECT_TRUE(got.version_ == ts.version_ && time == ts.time_)
          << "block " << bl.offset_ / block_size << ": got " << got.version_ << "/" << time << ", want "
          << ts.version_ << "/" << ts.time_;
  }
}

// Ended at each step, the start that follows (open, then merge_level)
// finds every block as before: records may be held twice, never lost.
TEST(TimestampCrash, LevelFilesAtEachStep) {
  LevelDir fs;
  if (fs.path().empty()) GTEST_SKIP() << fs.why();
  struct Case {
    const char* step;
    bool flush;  // a flush to L2 folded into L1, else merge_level
  };
  const Case cases[] = {
      {"merge_level.upper_written", false}, {"merge_level.written", false}, {"merge_level.renamed", false},
      {"merge_level.moved", false},         {"merge_level.l0_removed", false},    {"flush_l1.renamed", true},
  };
  const LevelScenario& sc = level_scenario();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string dir = fs.path() + "/levels";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    write_level(dir + "/timestamps", sc.l0, nullptr, 10);
    if (!c.flush) write_level(dir + "/timestamps.l1", sc.l1, nullptr, 20);
    write_level(dir + "/timestamps.l2", sc.l2, nullptr, 30);
    std::ostringstream setting;
    setting << dir << "\t" << c.step << "\t1\t" << (c.flush ? 1 : 0);
    ASSERT_EQ(run_child_process("TimestampCrashChild.Levels", setting.str()), crash_exit);
    DiskLevels levels(dir, 1 << 20, &host());
    ASSERT_TRUE(levels.open().is_ok());
    for (const char* n : leftovers) EXPECT_FALSE(std::filesystem::exists(dir + "/" + n)) << n << " left behind";
    std::vector<const std::vector<disk::TimestampRecord>*> sets{&sc.l0, &sc.l2};
    if (c.flush) sets.push_back(&sc.mem);
    else sets.push_back(&sc.l1);
    check_levels(levels, sets);
    ASSERT_TRUE(levels.merge_level().is_ok());
    check_levels(levels, sets);
    EXPECT_EQ(levels.level(0).fh_->num_records() + levels.level(2).fh_->num_records(), 0u);
  }
}

}  // namespace
}  // namespace ts
