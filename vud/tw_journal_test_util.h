// Fixtures of the journal tests: a store with a journal device and one pool
// on sparse files in a fresh directory, started through replay the way the
// datastore starts it, stopped cleanly or dropped as after a crash; readers
// of the devices from outside the store; and helpers that append records
// through transactions on metadata pages of the pool.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vud/tw_alloc.h"
#include "vud/tw_io.h"
#include "vud/tw_test_util.h"

extern char** environ;

namespace tw_test {

constexpr uint64_t kJGiB = 1ull << 30;

inline std::vector<uint8_t> read_file_block(const std::string& path, uint64_t block) {
  std::vector<uint8_t> b(TW_BLOCK_SIZE, 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort();
  if (::pread(fd, b.data(), b.size(), off_t(block * TW_BLOCK_SIZE)) < 0) abort();
  ::close(fd);
  return b;
}

inline void write_file_block(const std::string& path, uint64_t block, const std::vector<uint8_t>& b) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, b.data(), b.size(), off_t(block * TW_BLOCK_SIZE)) != ssize_t(b.size())) abort();
  ::close(fd);
}

inline journalSuper read_journal_super(const std::string& path) {
  journalSuper js;
  const auto b = read_file_block(path, 0);
  memcpy(&js, b.data(), sizeof js);
  return js;
}

inline journalBlock block_head(const std::vector<uint8_t>& b) {
  journalBlock h;
  memcpy(&h, b.data(), sizeof h);
  return h;
}

// Waits (with a deadline) until `pred` holds.
template <class P>
bool eventually(P&& pred, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Keeps a long journal run off the disk: writes to the file at `path` land
// only for blocks below `low` or from `high` on (the blocks a test reads
// back); the others are dropped and read back as zeros. Installed for its
// lifetime, while no store thread runs. It also watches the tail segment
// that journal blocks carry: tail_moves() counts the changes, and
// unflushed_moves() those with no flush of another device (the pools'
// metadata) since the previous change.
class sparse_journal {
 public:
  sparse_journal(const std::string& path, uint64_t low, uint64_t high) : low_(low), high_(high) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) abort();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    self() = this;
    tw_io_calls c{};
    c.pwrite = &s_pwrite;
    c.pwritev = &s_pwritev;
    c.fsync = &s_fsync;
    prev_ = tw_set_io_calls(c);
  }
  uint64_t tail_moves() const { return moves_.load(); }
  uint64_t unflushed_moves() const { return unflushed_.load(); }
  ~sparse_journal() {
    tw_set_io_calls(prev_);
    self() = nullptr;
  }

 private:
  static sparse_journal*& self() {
    static sparse_journal* p = nullptr;
    return p;
  }
  bool ours(int fd) const {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_ino == ino_ && st.st_dev == dev_;
  }
  static ssize_t s_pwrite(int fd, const void* buf, size_t n, off_t off) {
    iovec v{const_cast<void*>(buf), n};
    return s_pwritev(fd, &v, 1, off);
  }
  static int s_fsync(int fd) {
    sparse_journal* s = self();
    if (!s->ours(fd)) s->flushes_.fetch_add(1);
    return ::fsync(fd);
  }
  static ssize_t s_pwritev(int fd, const iovec* iov, int cnt, off_t off) {
    sparse_journal* s = self();
    if (!s->ours(fd)) return ::pwritev(fd, iov, cnt, off);
    ssize_t done = 0;
    for (int i = 0; i < cnt; ++i) {
      const uint64_t block = uint64_t(off + done) / TW_BLOCK_SIZE;
      if (block >= TW_JOURNAL_FIRST_BLOCK && iov[i].iov_len == TW_BLOCK_SIZE) {
        const uint8_t tseg = static_cast<const uint8_t*>(iov[i].iov_base)[22];
        if (tseg != s->tseg_) {
          s->tseg_ = tseg;
          s->moves_.fetch_add(1);
          if (s->flushes_.exchange(0) == 0) s->unflushed_.fetch_add(1);
        }
      }
      if (block < s->low_ || block >= s->high_) {
        if (::pwrite(fd, iov[i].iov_base, iov[i].iov_len, off + done) != ssize_t(iov[i].iov_len)) return -1;
      }
      done += ssize_t(iov[i].iov_len);
    }
    return done;
  }
  uint64_t low_, high_;
  uint8_t tseg_ = 0;  // the journal writer's thread only
  std::atomic<uint64_t> flushes_{0}, moves_{0}, unflushed_{0};
  dev_t dev_;
  ino_t ino_;
  tw_io_calls prev_{};
};

// A journal on `jpath()` and pool 5 on `ppath()`, both sparse files.
struct journal_store {
  std::string dir;
  uint64_t jsize, psize;
  vud_config conf{};
  gvol* gv = nullptr;
  pool* pl = nullptr;
  std::string log;  // standard error of the last start or stop
  int rc = 0;       // the first non-zero result of the last start

  explicit journal_store(uint64_t jsize_ = kJGiB, uint64_t psize_ = kJGiB, bool create = true)
      : jsize(jsize_), psize(psize_) {
    conf.identity = 7;
    conf.flusher_interval = 3600;  // passes only when asked for or when segments fill
    if (!create) return;  // a store on devices someone else owns
    std::string t = test_dir() + "/twjournal_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    dir = t;
    make_file(jpath(), jsize);
    make_file(ppath(), psize);
  }
  ~journal_store() {
    stop();
    if (dir.empty()) return;
    unlink(jpath().c_str());
    unlink(ppath().c_str());
    unlink(p6path().c_str());
    rmdir(dir.c_str());
  }
  std::string jpath() const { return dir + "/journal"; }
  std::string ppath() const { return dir + "/pool"; }
  std::string p6path() const { return dir + "/pool6"; }
  bool with_pool6 = false;  // start() opens pool 6 on p6path() too
  pool* pool6() const { return tw_getPool(gv, 6, true); }
  static void make_file(const std::string& p, uint64_t bytes) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) abort();
    ::close(fd);
  }

  // tw_init, tw_journal, tw_pool, tw_replayJournal; stops at the first
  // failure (rc). Standard error goes to `log`.
  // TQ_TW_SHOW_LOG=1 shows the store's lines instead of capturing them (to
  // see the last line before an assertion ends the test).
  static bool show_log() { return getenv("TQ_TW_SHOW_LOG") != nullptr; }
  static void capture() {
    if (!show_log()) testing::internal::CaptureStderr();
  }
  static std::string captured() { return show_log() ? std::string() : testing::internal::GetCapturedStderr(); }

  int start() {
    capture();
    gv = static_cast<gvol*>(tw_init(nullptr, &conf));
    rc = tw_journal(gv, jpath().c_str(), STORAGE_MEDIUM_MAGNETIC);
    if (rc == 0)
      rc = tw_pool(gv, 5, ppath().c_str(), psize, nullptr, STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC, 0);
    if (rc == 0 && with_pool6) {
      make_file(p6path(), psize);
      rc = tw_pool(gv, 6, p6path().c_str(), psize, nullptr, STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC, 0);
    }
    if (rc == 0) {
      pl = tw_getPool(gv, 5, true);
      rc = tw_replayJournal(gv);
    }
    log = captured();
    return rc;
  }
  void stop() {
    if (gv == nullptr) return;
    capture();
    tw_stop(gv);
    log = captured();
    gv = nullptr;
    pl = nullptr;
  }
  journal* j() const { return gv->gv_journal; }
  vol* rvol() const { return pl->pl_rvol; }

  // Closes the open block and waits until the journal holds everything
  // appended so far (written, and with `flush` flushed).
  void sync(bool flush = true) {
    const uint64_t seq = j()->j_bseq.load();
    if (seq == 0) return;
    if (flush)
      tw_journalWait(j(), seq);
    else
      tw_journalWriteWait(j(), seq);
  }
  // Asks the flusher for a pass and waits until one that began afterwards
  // has ended.
  void flush_pass() {
    const uint64_t before = j()->j_passesDone.load();
    tw_journalRequestFlush(j(), false);
    ASSERT_TRUE(eventually([&] {
      if (j()->j_passesDone.load() < before + 2) tw_journalRequestFlush(j(), false);
      return j()->j_passesDone.load() >= before + 2;
    }));
  }

  // A metadata block newly taken from the allocator, filled with `fill` in
  // one committed, stable transaction; its handle (tw_getActualBlock gives
  // its position).
  uint64_t new_meta_block(uint8_t fill) {
    tranp* t = tw_tranInit(rvol());
    const uint64_t b = tw_blockAllocMeta(t, rvol());
    page* p = tw_getPageNewData(t, rvol(), b);
    memset(p->p_data, fill, TW_BLOCK_SIZE);
    p->p_dvalid.store(1);
    tw_pageAddChange(rvol(), p, 0, TW_BLOCK_SIZE);
    tw_tranAddPage(t, p);
    tw_tranCommitStable(t, true, true);
    return b;
  }

  // Writes `bytes` at `off` of metadata block `block` (a block of the pool's
  // metadata area, by its position) in one committed transaction; the first
  // change of a block takes it as new data (zeros).
  uint64_t change(uint64_t block, uint32_t off, const std::vector<uint8_t>& bytes, bool fresh = false,
                  bool stable = false, bool wait_space = true, pool* in = nullptr) {
    const uint64_t b = block | TW_META_BLOCK;
    vol* rv = in != nullptr ? in->pl_rvol : rvol();
    if (wait_space) tw_journalCheckSpace(j(), rv, true);
    tranp* t = tw_tranInit(rv);
    page* p;
    if (fresh) {
      p = tw_getPageNewData(t, rv, b);
      memset(p->p_data, 0, TW_BLOCK_SIZE);
      p->p_dvalid.store(1);
      tw_pageAddChange(rv, p, 0, TW_BLOCK_SIZE);
    } else {
      p = tw_getPage(t, rv, b, true);
    }
    memcpy(p->p_data + off, bytes.data(), bytes.size());
    tw_pageAddChange(rv, p, off, uint32_t(bytes.size()));
    tw_tranAddPage(t, p);
    return tw_tranCommitStable(t, true, stable);
  }
};

// Starts the test `test` of this program in a child process (a fresh one:
// a forked copy of a threaded process may not start threads of its own
// under the thread sanitizer) with `env`=`value` set and, when `report_fd`
// is given, that descriptor as its descriptor 3; its standard output and
// error are dropped. Returns its pid.
inline pid_t spawn_child_test(const std::string& test, const char* env, const std::string& value,
                              int report_fd = -1) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  std::string filter = "--gtest_filter=" + test;
  std::string setting = std::string(env) + "=" + value;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    if (strncmp(*e, env, strlen(env)) != 0 || (*e)[strlen(env)] != '=') envp.push_back(*e);
  envp.push_back(setting.data());
  envp.push_back(nullptr);
  char* argv[] = {exe, filter.data(), nullptr};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (report_fd >= 0) ::dup2(report_fd, 3);
    ::execve(exe, argv, envp.data());
    _exit(127);
  }
  if (null >= 0) ::close(null);
  return pid;
}

// Runs `fn` on a started store in a forked child that then ends without
// stopping it, the way a kill leaves the devices: everything written stays,
// nothing more is written. True when the child got through. (The thread
// sanitizer refuses threads in a forked copy of a threaded process: a test
// that runs under it uses spawn_child_test.)
template <class F>
bool crash_after(journal_store& s, F&& fn) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (s.start() != 0) _exit(2);
    fn(s);
    _exit(0);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// spawn_child_test, waited for: its wait status (-1 when it could not run).
inline int run_child_test(const std::string& test, const char* env, const std::string& value) {
  const pid_t pid = spawn_child_test(test, env, value);
  int st = -1;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return st;
}

// Ends the process at the `n`th write to the file at `path` (before it),
// as a crash in the middle of writing would.
class crash_at_write {
 public:
  crash_at_write(const std::string& path, uint64_t n) : n_(n) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) abort();
    ino_ = st.st_ino;
    self() = this;
    tw_io_calls c{};
    c.pwrite = &s_pwrite;
    c.pwritev = &s_pwritev;
    prev_ = tw_set_io_calls(c);
  }
  ~crash_at_write() {
    tw_set_io_calls(prev_);
    self() = nullptr;
  }

 private:
  static crash_at_write*& self() {
    static crash_at_write* p = nullptr;
    return p;
  }
  static void count(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_ino == self()->ino_ && ++self()->seen_ == self()->n_) _exit(9);
  }
  static ssize_t s_pwrite(int fd, const void* buf, size_t n, off_t off) {
    count(fd);
    return ::pwrite(fd, buf, n, off);
  }
  static ssize_t s_pwritev(int fd, const iovec* iov, int cnt, off_t off) {
    count(fd);
    return ::pwritev(fd, iov, cnt, off);
  }
  uint64_t n_;
  std::atomic<uint64_t> seen_{0};
  ino_t ino_;
  tw_io_calls prev_{};
};

}  // namespace tw_test
