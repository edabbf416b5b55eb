// The write log across crashes.
//
// A file layer that loses what was not synced shows where the valid range
// ends after a power cut: every write before the last completed sync stays,
// of later pages a random subset, the last page written is torn at 512-byte
// sectors, and the range ends at the first page that did not survive or at
// the torn page when nothing whole follows it (a torn page followed by
// whole ones is refused). The kill -9 rig ends a child that appends transactions
// at random points, on a small log that wraps often, in a file and on a
// loop device: every acknowledged transaction is replayed exactly once with
// its payload, no uncommitted one is, records come in log order, and new
// ids are above the replayed ones, generation after generation.
//
// Each rig runs about 2 s (TQ_LOG_RIG_SECONDS sets another length), and on
// a slow machine or build longer, until its children acknowledged a few
// transactions, so that there is always something to check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fsstore/log.h"
#include "fsstore/log_replay.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "fsstore/log_test_writer.h"
#include "fsstore/writeback.h"
#include "runtime/child_report_test_util.h"
#include "runtime/loop_fs_test_util.h"
#include "runtime/thread_ids.h"
#include "runtime/thread_pool.h"
#include "runtime/tqunistd.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = KiB * KiB;

// A transaction's payload is a function of its id, so either side can
// tell it; FNV-1a over it, record after record, is its hash.
uint8_t payload_byte(uint64_t txid, uint64_t i) { return uint8_t((txid * 2654435761u >> 7) ^ (i * 131) ^ (i >> 9)); }
constexpr uint64_t fnv_init = 1469598103934665603ull;
uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// What replay handed over, per transaction, in the order it came: each
// record's length and hash, and all of them together.
struct replayed_tx {
  std::vector<std::pair<uint64_t, uint64_t>> recs;
  uint32_t records = 0;
  uint64_t len = 0;
  uint64_t hash = fnv_init;
};

// The records a transaction of `len` bytes in `nrec` records is appended
// as: nrec - 1 of len / nrec bytes, the last one with the rest.
std::vector<std::pair<uint64_t, uint64_t>> records_of(uint64_t id, uint32_t nrec, uint64_t len) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::vector<uint8_t> b;
  uint64_t done = 0;
  for (uint32_t i = 0; i < nrec; ++i) {
    const uint64_t l = i + 1 == nrec ? len - done : len / nrec;
    b.resize(l);
    for (uint64_t k = 0; k < l; ++k) b[k] = payload_byte(id, done + k);
    out.push_back({l, fnv(fnv_init, b.data(), l)});
    done += l;
  }
  return out;
}
struct replay_result {
  tq::Status status;
  std::map<uint64_t, replayed_tx> txs;
  bool in_order = true;
  uint64_t last_page = 0;
  size_t reports = 0;
};

replay_result replay_log(const std::string& path, const std::string& device) {
  replay_result out;
  Log log(Log::options{}, path);
  if (!device.empty()) log.preinit(device, "/nonexistent");
  log_test::report_recorder rec;
  testing::internal::CaptureStderr();
  if (log.init() == 0) {
    {
      Log::Iterator it(log, true);
      out.last_page = it.last_page();
    }
    uint64_t prev = 0;
    bool first = true;
    log.register_replay_handler(Log::RecordType::user_data,
                                [&](uint64_t lsn, Log::Record& r, void* d) -> tq::Status {
                                  if (!first && lsn <= prev) out.in_order = false;
                                  first = false;
                                  prev = lsn;
                                  auto& t = out.txs[r.txid_];
                                  ++t.records;
                                  t.len += r.len_;
                                  t.hash = fnv(t.hash, static_cast<uint8_t*>(d), r.len_);
                                  t.recs.push_back({r.len_, fnv(fnv_init, static_cast<uint8_t*>(d), r.len_)});
                                  return 0;
                                });
    out.status = log.replay();
  } else {
    out.status = tq::Status::io_error;
  }
  testing::internal::GetCapturedStderr();
  out.reports = rec.reports().size();
  return out;
}

// ---- the power cut ---------------------------------------------------------

// Records every write and sync of one descriptor in call order; writes
// reach the file, syncs are only noted (the cut decides what they made
// durable).
struct cut_layer {
  struct call {
    bool sync;
    uint64_t data_off;  // write: data-area offset
    std::vector<uint8_t> bytes;
  };
  static inline std::mutex lock;
  static inline int fd = -1;
  static inline std::vector<call> calls;

  static ssize_t pwritev(int f, const iovec* iov, int n, off_t off) {
    if (f != fd) return ::pwritev(f, iov, n, off);
    std::lock_guard<std::mutex> g(lock);
    call c{false, uint64_t(off) - 4096, {}};
    for (int i = 0; i < n; ++i) {
      auto* b = static_cast<const uint8_t*>(iov[i].iov_base);
      c.bytes.insert(c.bytes.end(), b, b + iov[i].iov_len);
    }
    calls.push_back(std::move(c));
    return ::pwritev(f, iov, n, off);
  }
  static int fsync(int f) {
    if (f != fd) return ::fsync(f);
    std::lock_guard<std::mutex> g(lock);
    calls.push_back({true, 0, {}});
    return 0;
  }
  static size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return calls.size();
  }
};

// Rounds of random transactions written out by two writers racing; the cut
// falls on a sync (mostly), so that the writes of both may be partly lost,
// and the last page written is torn.
TEST(LogCrash, TheValidRangeEndsAtTheFirstHole) {
  constexpr uint32_t ps = 4096;
  const uint64_t size = 32 * MiB;
  int rounds_with_a_hole_inside = 0, rounds_torn_at_end = 0, rounds_refused = 0;
  for (uint32_t round = 0; round < 24; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::mt19937_64 rng(round * 7919 + 1);
    log_test::temp_dir dir;
    const std::string path = dir.path + "/log";
    ASSERT_TRUE(log_test::write_log_file(path, log_test::file_header(8, size), size));
    struct info {
      uint32_t records;
      uint64_t len, hash;
      bool committed;
      size_t told_at = SIZE_MAX;  // calls made when the sync was told
    };
    std::map<uint64_t, info> txs;
    {
      auto log = std::make_unique<Log>(Log::options{}, path);
      testing::internal::CaptureStderr();
      ASSERT_EQ(log->init(), 0);
      ASSERT_EQ(log->replay(), 0);
      testing::internal::GetCapturedStderr();
      cut_layer::calls.clear();
      cut_layer::fd = log->fd();
      tq::file_syscalls layer{};
      layer.pwritev = &cut_layer::pwritev;
      layer.fsync = &cut_layer::fsync;
      const tq::file_syscalls prev = tq::set_file_syscalls(layer);
      {
        log_test::log_writer w1, w2;
        std::vector<uint8_t> buf;
        const int n = 40 + int(rng() % 40);
        for (int i = 0; i < n; ++i) {
          Tx tx(nullptr);
          const uint64_t len = rng() % 3 == 0 ? rng() % 200 : rng() % (64 * KiB);
          const int mode = int(rng() % 8);  // 0: never committed; 1-2: committed, no sync; else a sync
          buf.resize(len);
          for (uint64_t k = 0; k < len; ++k) buf[k] = payload_byte(tx.id(), k);
          txs[tx.id()] = {1, len, fnv(fnv_init, buf.data(), len), mode != 0};
          ASSERT_TRUE(log->try_reserve(tx, 1, len));
          const iovec iov{buf.data(), len};
          const bool flag = mode >= 5;
          (void)log->writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), len, 0,
                            flag ? Log::add_commit | Log::do_sync : 0);
          if (mode == 0) {
            log->unreserve(tx);
          } else if (mode <= 2) {
            ASSERT_EQ(log->commit(tx, false), 0);
          } else {
            ASSERT_EQ(flag ? log->tx_wait_sync(tx) : log->commit(tx, true), 0);
            txs[tx.id()].told_at = cut_layer::count();
          }
        }
      }
      log->shutdown();
      tq::set_file_syscalls(prev);
    }

    // The cut: on one of the syncs (or after the last call).
    std::vector<size_t> syncs;
    for (size_t i = 0; i < cut_layer::calls.size(); ++i)
      if (cut_layer::calls[i].sync) syncs.push_back(i);
    const size_t cut = syncs.empty() || rng() % 6 == 0 ? cut_layer::calls.size() : syncs[rng() % syncs.size()];
    std::map<uint64_t, std::vector<uint8_t>> durable, current;
    std::set<uint64_t> dirty;
    for (size_t i = 0; i < cut; ++i) {
      const auto& c = cut_layer::calls[i];
      if (c.sync) {
        for (uint64_t p : dirty) durable[p] = current[p];
        dirty.clear();
        continue;
      }
      for (uint64_t off = 0; off < c.bytes.size(); off += ps) {
        const uint64_t p = (c.data_off + off) / ps;
        current[p].assign(c.bytes.begin() + off, c.bytes.begin() + off + ps);
        dirty.insert(p);
      }
    }
    const std::string cut_path = dir.path + "/cut";
    uint64_t torn_page = UINT64_MAX;  // a torn page whose header is the new one
    {
      ASSERT_TRUE(log_test::write_log_file(cut_path, log_test::file_header(8, size), size));
      int fd = ::open(cut_path.c_str(), O_WRONLY | O_CLOEXEC);
      for (auto& [p, bytes] : current) {
        const std::vector<uint8_t>* keep = &bytes;
        if (dirty.count(p) && rng() % 2 == 0) {
          auto d = durable.find(p);
          keep = d == durable.end() ? nullptr : &d->second;
        }
        std::vector<uint8_t> zero(ps, 0);
        if (keep == nullptr) keep = &zero;
        ASSERT_EQ(::pwrite(fd, keep->data(), ps, off_t(4096 + p * ps)), ssize_t(ps));
        current[p] = *keep;  // what the disk now holds
      }
      // The last page written, when no sync covered it, is torn: each of
      // its 512-byte sectors holds the new bytes or the old ones.
      for (size_t i = cut; i-- > 0;) {
        const auto& c = cut_layer::calls[i];
        if (c.sync) break;
        if (c.bytes.empty()) continue;
        const uint64_t p = (c.data_off + c.bytes.size()) / ps - 1;
        if (!dirty.count(p)) break;
        const std::vector<uint8_t> fresh(c.bytes.end() - ps, c.bytes.end());
        auto d = durable.find(p);
        const std::vector<uint8_t> old = d == durable.end() ? std::vector<uint8_t>(ps, 0) : d->second;
        std::vector<uint8_t> torn(ps);
        // The header's sector comes through in most rounds: that is the
        // tear replay must tell from a whole page.
        for (uint32_t sec = 0; sec < ps / 512; ++sec) {
          const bool new_sector = sec == 0 ? rng() % 4 != 0 : rng() % 2 == 0;
          memcpy(torn.data() + sec * 512, (new_sector ? fresh : old).data() + sec * 512, 512);
        }
        ASSERT_EQ(::pwrite(fd, torn.data(), ps, off_t(4096 + p * ps)), ssize_t(ps));
        current[p] = torn;
        if (torn != fresh && memcmp(torn.data(), fresh.data(), 512) == 0) torn_page = p;
        break;
      }
      ::close(fd);
    }
    // The first page that is not the stream's own ends the range.
    uint64_t hole = 0;
    for (;; ++hole) {
      auto it = current.find(hole);
      if (it == current.end() || log_test::get32(it->second.data()) != (log_test::page_magic | 8u << 24)) break;
      uint64_t lsn = 0;
      memcpy(&lsn, it->second.data() + 8, 8);
      if (lsn != hole * ps) break;
    }
    for (auto& [pg, bytes] : current) {
      uint64_t lsn = 0;
      memcpy(&lsn, bytes.data() + 8, 8);
      if (pg > hole && lsn == pg * ps) {
        ++rounds_with_a_hole_inside;  // a page after the hole survived
        break;
      }
    }

    const replay_result r = replay_log(cut_path, "");
    if (torn_page < hole) {
      if (torn_page + 1 < hole) {
        // Whole pages of an earlier write came after the torn one: damage
        // followed by whole pages is refused.
        ++rounds_refused;
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.reports, 1u);
        continue;
      }
      // The torn page ends the range.
      ++rounds_torn_at_end;
      hole = torn_page;
    }
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.reports, 0u);
    EXPECT_EQ(r.last_page, hole * ps);
    EXPECT_TRUE(r.in_order);
    for (auto& [id, t] : txs) {
      SCOPED_TRACE(testing::Message() << "tx " << id);
      auto it = r.txs.find(id);
      if (t.told_at <= cut) {
        EXPECT_NE(it, r.txs.end()) << "acknowledged, not replayed";
      }
      if (it == r.txs.end()) continue;
      EXPECT_TRUE(t.committed);
      EXPECT_EQ(it->second.records, t.records);
      EXPECT_EQ(it->second.len, t.len);
      EXPECT_EQ(it->second.hash, t.hash);
    }
    for (auto& [id, t] : r.txs) EXPECT_TRUE(txs.count(id)) << "unknown tx " << id;
  }
  EXPECT_GT(rounds_with_a_hole_inside, 0);
  EXPECT_GT(rounds_torn_at_end, 0);
  RecordProperty("rounds_refused", rounds_refused);
}

// A log smaller than the 16 MiB ring: appends never run ahead of the disk
// by more than the log's size, so that a place is written again only once
// its previous page is on disk (two batches of one place in flight at once
// may land in either order, and the older one would win). Records that
// hold no reference free their segments as soon as the log moves on, so
// only this bound stops the writer.
TEST(LogCrash, ALogSmallerThanItsRingNeverRunsAheadOfItsDiskByMoreThanItsSize) {
  for (uint64_t size : {1 * MiB, 4 * MiB}) {
    SCOPED_TRACE(size);
    log_test::temp_dir dir;
    const std::string path = dir.path + "/log";
    ASSERT_TRUE(log_test::write_log_file(path, log_test::file_header(8, size), size));
    Log log(Log::options{}, path);
    testing::internal::CaptureStderr();
    ASSERT_EQ(log.init(), 0);
    ASSERT_EQ(log.replay(), 0);
    testing::internal::GetCapturedStderr();
    std::vector<uint8_t> buf(3000, 7);
    const iovec iov{buf.data(), buf.size()};
    int appended = 0;
    for (; appended < 20000; ++appended) {
      Tx tx(nullptr);
      if (!log.try_reserve(tx, 1, buf.size())) break;
      (void)log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), buf.size(), 0, Log::add_commit);
      log.unreserve(tx);
      log.schedule_write();
    }
    EXPECT_LT(appended, 20000) << "nothing stopped the writer";
    EXPECT_LE(log.lsn() - log.stable_lsn(), size);
    // Once the batches are on disk the writer goes on.
    log_test::write_all();
    Tx tx(nullptr);
    EXPECT_TRUE(log.try_reserve(tx, 1, buf.size()));
    log.unreserve(tx);
    log.shutdown();
  }
}

// ---- the kill -9 rig -------------------------------------------------------

double rig_seconds() {
  const char* s = getenv("TQ_LOG_RIG_SECONDS");
  const double v = s ? atof(s) : 0;
  return v > 0 ? v : 2.0;
}

struct rig_config {
  std::string path;    // the log file, or the device
  std::string device;  // the device, for a journal device
  uint64_t max_tx = 300 * KiB;
  int threads = 3;
  uint64_t seed = 1;
};

// The child: replays, holds what it replayed, then appends transactions
// on a few threads and reports on `fd`, one line per event:
//   T id records len hash uncommitted   before anything of it is appended
//   A id                                once its commit is on disk
//   R id                                before its references are dropped
// and G once replay is done, E on an error. It runs until it is killed.
[[noreturn]] void rig_child(const rig_config& cfg, int fd) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 2);
  auto say = [fd](const std::string& s) {
    if (::write(fd, s.data(), s.size()) != ssize_t(s.size())) _exit(4);
  };
  auto fail = [&](const char* what) {
    say(std::string("E ") + what + "\n");
    _exit(3);
  };
  Log log(Log::options{}, cfg.path);
  if (!cfg.device.empty()) log.preinit(cfg.device, "/nonexistent");
  if (log.init() != 0) fail("init");

  struct held {
    uint64_t id;
    std::vector<uint64_t> lsns;
  };
  std::mutex held_lock;
  std::deque<held> holding;
  log.register_replay_handler(Log::RecordType::user_data, [&](uint64_t lsn, Log::Record& r, void*) -> tq::Status {
    log.acquire(lsn, 1);
    if (holding.empty() || holding.back().id != r.txid_) holding.push_back({r.txid_, {}});
    holding.back().lsns.push_back(lsn);
    return 0;
  });
  if (log.replay() != 0) fail("replay");

  tq::thread::init_ids(tq::thread_pool::max_workers);
  auto& pool = tq::thread_pool::instance();
  pool.set_work_sources(tq::work_sources{&io::writeback_list::instance_, nullptr, nullptr, nullptr, nullptr});
  tq::thread_pool::options o;
  o.num_threads = 3;
  o.watchdog_expiry = std::chrono::seconds(0);
  pool.init(o, nullptr);
  say("G\n");

  std::mt19937_64 seed_rng(cfg.seed);
  const size_t max_held = 2 + seed_rng() % 24;
  auto release_oldest = [&] {
    held h;
    {
      std::lock_guard<std::mutex> g(held_lock);
      if (holding.empty()) return false;
      h = std::move(holding.front());
      holding.pop_front();
    }
    say("R " + std::to_string(h.id) + "\n");
    for (uint64_t lsn : h.lsns) log.release(lsn, 1);
    return true;
  };
  auto run = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> buf;
    for (;;) {
      Tx tx(nullptr);
      const uint64_t len = rng() % 2 ? rng() % (4 * KiB) : rng() % (cfg.max_tx + 1);
      const int nrec = len == 0 ? 1 : 1 + int(rng() % 3);
      const int mode = int(rng() % 10);  // 0: never committed; 1-4: commit record; else commit flag
      buf.resize(len);
      for (uint64_t k = 0; k < len; ++k) buf[k] = payload_byte(tx.id(), k);
      std::ostringstream t;
      t << "T " << tx.id() << " " << nrec << " " << len << " " << fnv(fnv_init, buf.data(), len) << " "
        << (mode == 0) << "\n";
      say(t.str());
      while (!log.try_reserve(tx, nrec, len))
        if (!release_oldest()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      held h{tx.id(), {}};
      uint64_t done = 0;
      for (int i = 0; i < nrec; ++i) {
        const uint64_t l = i + 1 == nrec ? len - done : len / nrec;
        const iovec iov{buf.data() + done, l};
        const bool last = i + 1 == nrec;
        const Log::write_flags f = last && mode >= 5 ? Log::add_commit | Log::do_sync : 0;
        const uint64_t lsn = log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), l,
                                        mode == 0 ? 0 : 1, f);
        if (mode != 0) h.lsns.push_back(lsn);
        done += l;
      }
      if (mode == 0) {
        log.unreserve(tx);
        continue;
      }
      const tq::Status st = mode < 5 ? log.commit(tx, true) : log.tx_wait_sync(tx);
      if (st != 0) fail("sync");
      say("A " + std::to_string(tx.id()) + "\n");
      size_t n;
      {
        std::lock_guard<std::mutex> g(held_lock);
        holding.push_back(std::move(h));
        n = holding.size();
      }
      if (n > max_held) release_oldest();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < cfg.threads; ++i) threads.emplace_back(run, seed_rng());
  std::this_thread::sleep_for(std::chrono::seconds(60));
  _exit(0);  // not killed: the parent is gone
}

// The child is this test program again, running LogCrashChild.Run with its
// settings in TQ_LOG_RIG_CHILD and its report pipe as descriptor 3: a fresh
// process (a forked copy of a process with threads could not start its own
// under the thread sanitizer).
constexpr const char* child_env = "TQ_LOG_RIG_CHILD";
constexpr int child_fd = 3;

pid_t start_child(const rig_config& cfg, int report_fd) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  std::string filter = "--gtest_filter=LogCrashChild.Run";
  std::ostringstream conf;
  conf << child_env << "=" << cfg.path << "\t" << cfg.device << "\t" << cfg.seed << "\t" << cfg.max_tx << "\t"
       << cfg.threads;
  std::string setting = conf.str();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    if (strncmp(*e, child_env, strlen(child_env)) != 0) envp.push_back(*e);
  envp.push_back(setting.data());
  envp.push_back(nullptr);
  char* argv[] = {exe, filter.data(), nullptr};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (report_fd == child_fd)
      ::fcntl(child_fd, F_SETFD, 0);
    else
      ::dup2(report_fd, child_fd);
    ::execve(exe, argv, envp.data());
    _exit(127);
  }
  if (null >= 0) ::close(null);
  return pid;
}

TEST(LogCrashChild, Run) {
  const char* e = getenv(child_env);
  if (e == nullptr) GTEST_SKIP() << "the child of the kill -9 rig, started by LogCrash.KillNine*";
  rig_config cfg;
  std::istringstream in(e);
  std::string seed, max_tx, threads;
  std::getline(in, cfg.path, '\t');
  std::getline(in, cfg.device, '\t');
  std::getline(in, seed, '\t');
  std::getline(in, max_tx, '\t');
  std::getline(in, threads, '\t');
  cfg.seed = std::stoull(seed);
  cfg.max_tx = std::stoull(max_tx);
  cfg.threads = std::stoi(threads);
  rig_child(cfg, child_fd);
}

struct rig_tx {
  uint32_t records;
  uint64_t len, hash;
  bool uncommitted;
};

// Runs generations of children on one log until the time is up (three at
// least, and enough acknowledgements) and checks each replay against what
// the children reported.
void run_rig(rig_config cfg) {
  std::mt19937_64 rng(cfg.seed);
  std::map<uint64_t, rig_tx> known;
  // Acknowledged (the whole transaction) or replayed (what was replayed),
  // and not released since: the records replay must hand over again.
  std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> must;
  uint64_t max_replayed = 0;
  size_t acked_total = 0, replayed_total = 0;
  // Past its time the rig goes on until enough was acknowledged, up to a cap.
  constexpr size_t min_acked = 20;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(rig_seconds());
  const auto cap = until + std::chrono::seconds(90);
  auto more = [&](int gen) {
    const auto now = std::chrono::steady_clock::now();
    return gen < 3 || now < until || (acked_total < min_acked && now < cap);
  };
  for (int gen = 0; more(gen); ++gen) {
    SCOPED_TRACE(testing::Message() << "generation " << gen);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    cfg.seed = rng();
    const pid_t pid = start_child(cfg, p[1]);
    ::close(p[1]);
    ASSERT_GE(pid, 0);
    // Kill after a random number of acknowledgements or a random time from
    // the end of replay (a sanitizer's child may take seconds to get there).
    const int acks_wanted = 1 + int(rng() % 60);
    const auto after_ready = std::chrono::milliseconds(5 + rng() % 400);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // While the rig is short of acknowledgements, no child goes before its first.
    const bool need_ack = acked_total < min_acked;
    tq::testing::child_report rep(p[0]);
    // A slow child (a sanitizer's) gets up to 2 s more for its first one.
    auto due = [&] {
      const auto now = std::chrono::steady_clock::now();
      const auto deadline = rep.ready_at() + after_ready;
      if (rep.acks() >= acks_wanted) return true;
      if (now < deadline) return false;
      return rep.acks() > 0 || (!need_ack && now >= deadline + std::chrono::seconds(2));
    };
    while (!rep.eof() && std::chrono::steady_clock::now() < give_up && !(rep.ready() && due())) rep.read_some(5);
    ASSERT_FALSE(rep.eof()) << "the child ended by itself: " << rep.tail(200);
    ASSERT_TRUE(rep.ready()) << "the child did not replay in time";
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    rep.drain();

    // What the child said, in order; a line the kill cut short is dropped.
    std::istringstream in(rep.lines());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      char kind;
      uint64_t id;
      ls >> kind;
      if (kind == 'G') continue;
      ASSERT_NE(kind, 'E') << line;
      ls >> id;
      if (kind == 'T') {
        rig_tx t;
        int unc;
        ls >> t.records >> t.len >> t.hash >> unc;
        t.uncommitted = unc != 0;
        // An id that never reached the log may come again in a later
        // generation; one that did is below every new one.
        EXPECT_GT(id, max_replayed) << "a new id not above the replayed ones";
        known[id] = t;
      } else if (kind == 'A') {
        ASSERT_EQ(known.count(id), 1u);
        must[id] = records_of(id, known[id].records, known[id].len);
        ++acked_total;
      } else if (kind == 'R') {
        must.erase(id);
      }
    }

    const replay_result r = replay_log(cfg.path, cfg.device);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.reports, 0u);
    EXPECT_TRUE(r.in_order) << "records out of log order";
    for (auto& [id, recs] : must) EXPECT_EQ(r.txs.count(id), 1u) << "tx " << id << " acknowledged, not replayed";
    for (auto& [id, t] : r.txs) {
      auto k = known.find(id);
      ASSERT_NE(k, known.end()) << "replayed tx " << id << " was never appended";
      EXPECT_FALSE(k->second.uncommitted) << "uncommitted tx " << id << " replayed";
      const auto want = records_of(id, k->second.records, k->second.len);
      if (auto m = must.find(id); m != must.end()) {
        // Held: each record once, with its payload.
        EXPECT_EQ(t.recs, m->second) << "tx " << id;
        if (m->second == want) {
          EXPECT_EQ(t.len, k->second.len) << "tx " << id;
          EXPECT_EQ(t.hash, k->second.hash) << "tx " << id;
        }
      } else {
        // Released: the log may have reused the segments of its first
        // records; what is left is its last records, each once and intact.
        ASSERT_LE(t.recs.size(), want.size()) << "tx " << id;
        EXPECT_TRUE(std::equal(t.recs.begin(), t.recs.end(), want.end() - t.recs.size())) << "tx " << id;
      }
      max_replayed = std::max(max_replayed, id);
    }
    if (testing::Test::HasFailure()) return;
    // The next child holds everything it replays until it reports it released.
    must.clear();
    for (auto& [id, t] : r.txs) must[id] = t.recs;
    replayed_total += r.txs.size();
  }
  EXPECT_GT(acked_total, 0u);
  EXPECT_GT(replayed_total, 0u);
}

TEST(LogCrash, KillNineOnAFile) {
  log_test::temp_dir dir;
  rig_config cfg;
  cfg.path = dir.path + "/log";
  const uint64_t size = 4 * MiB;  // segments of 256 KiB
  ASSERT_TRUE(log_test::write_log_file(cfg.path, log_test::file_header(8, size), size));
  cfg.seed = 11;
  run_rig(cfg);
}

TEST(LogCrash, KillNineOnALoopDevice) {
  tq::testing::loop_fs_options o;
  o.type = tq::testing::fs_type::none;
  o.size = 8 * MiB;
  tq::testing::loop_fs fs(o);
  if (fs.path().empty()) GTEST_SKIP() << fs.why();
  rig_config cfg;
  cfg.path = cfg.device = fs.device();
  const uint64_t size = 4 * MiB;  // pages of 512 bytes
  {
    // Zeroed before the header goes on, as the log is prepared.
    int fd = ::open(cfg.path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> zeros(MiB, 0);
    for (uint64_t off = 0; off < size + 4096; off += zeros.size())
      ASSERT_EQ(::pwrite(fd, zeros.data(), std::min<uint64_t>(zeros.size(), size + 4096 - off), off_t(off)),
                ssize_t(std::min<uint64_t>(zeros.size(), size + 4096 - off)));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  ASSERT_TRUE(log_test::write_log_header(cfg.path, log_test::file_header(8, size)));
  cfg.seed = 23;
  cfg.max_tx = 300 * KiB;
  run_rig(cfg);
}

}  // namespace
