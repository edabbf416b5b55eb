// Test doubles of the writeback path: a store that records every write,
// discard, sync and page-cache drop (and can fail the Nth of each, run a hook
// inside a sync or a write, and tells the most writes of one descriptor it saw
// in progress at once), a device over a descriptor, and a buffer over its own bytes whose
// hooks record what the writeback path did with it. The list under test
// is the process's instance, run without a timer: tests call the worker
// items and the timer callback themselves.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fsstore/log.h"
#include "fsstore/writeback.h"
#include "fsstore/writeback_buf.h"
#include "fsstore/writeback_device.h"
#include "runtime/checksum.h"
#include "runtime/io_cache.h"
#include "runtime/thread_pool.h"

namespace wb_test {

constexpr int64_t kBlock = 4096;
constexpr int64_t MiB = 1 << 20;

// One operation the store saw.
struct op {
  enum kind { write, discard, sync, drop } k;
  int fd;
  int64_t off, len;  // sync: the pool id in off
  std::string bytes;  // write: the data
  bool operator==(const op& o) const { return k == o.k && off == o.off && len == o.len; }
};

inline std::ostream& operator<<(std::ostream& o, const op& x) {
  static const char* const names[] = {"write", "discard", "sync", "drop"};
  return o << names[x.k] << "(" << x.off << ", " << x.len << ")";
}

class fake_store : public io::writeback_store {
 public:
  int syncfs(dm::pool_id pool) override { return record_sync(pool, -1); }
  // A replica's own sync is recorded as a sync of its pool with its
  // descriptor.
  int sync_file(dm::pool_id pool, int fd) override { return record_sync(pool, fd); }
  int discard(int fd, io::range r) override {
    std::lock_guard g(m_);
    ops_.push_back({op::discard, fd, int64_t(r.start().to_ulong()), r.len().to_long(), {}});
    if (++discards_ == fail_discard_at) {
      errno = EIO;
      return -1;
    }
    if (punch && fd >= 0) return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                             off_t(r.start().to_ulong()), off_t(r.len().to_long()));
    return 0;
  }
  void pwritev(int fd, io::data_desc d, io::range r) override {
    std::string bytes;
    for (int i = 0; i < d.iovcnt_; ++i) bytes.append(static_cast<const char*>(d.iov_[i].iov_base), d.iov_[i].iov_len);
    {
      std::lock_guard g(m_);
      ops_.push_back({op::write, fd, int64_t(r.start().to_ulong()), r.len().to_long(), bytes});
      write_peak_[fd] = std::max(write_peak_[fd], ++writing_[fd]);
    }
    if (write_hook) write_hook(fd, int64_t(r.start().to_ulong()));
    if (fd >= 0) io::writeback_store::pwritev(fd, d, r);
    std::lock_guard g(m_);
    --writing_[fd];
  }
  // The most writes of one descriptor seen in progress at once.
  int write_peak(int fd) {
    std::lock_guard g(m_);
    return write_peak_[fd];
  }

  void drop_cached(int fd, io::range r) override {
    {
      std::lock_guard g(m_);
      ops_.push_back({op::drop, fd, int64_t(r.start().to_ulong()), r.len().to_long(), {}});
    }
    if (fd >= 0) io::writeback_store::drop_cached(fd, r);
  }

  std::vector<op> ops() {
    std::lock_guard g(m_);
    return ops_;
  }
  // The 4 KiB blocks written from the `from`th operation on, of one
  // descriptor or (-1000) of any: adjacent buffers may share one write.
  size_t blocks_written(size_t from = 0, int fd = -1000) {
    std::lock_guard g(m_);
    size_t n = 0;
    for (size_t i = from; i < ops_.size(); ++i)
      if (ops_[i].k == op::write && (fd == -1000 || ops_[i].fd == fd)) n += size_t(ops_[i].len / kBlock);
    return n;
  }
  void clear() {
    std::lock_guard g(m_);
    ops_.clear();
  }
  bool overlapped() const { return overlapped_.load(); }
  int syncs() {
    std::lock_guard g(m_);
    return syncs_;
  }
  // The descriptors of the syncs so far (-1: the pool's file system).
  std::vector<int> sync_fds() {
    std::lock_guard g(m_);
    std::vector<int> r;
    for (const op& o : ops_)
      if (o.k == op::sync) r.push_back(o.fd);
    return r;
  }

  // Set before the list runs.
  int fail_sync_at = 0, fail_discard_at = 0;
  int fail_sync_errno = -EIO;  // what the failing sync returns
  bool punch = false;
  std::function<void(dm::pool_id)> sync_hook;
  // Runs inside each write (descriptor, offset), while it counts as in
  // progress.
  std::function<void(int, int64_t)> write_hook;

 private:
  int record_sync(dm::pool_id pool, int fd) {
    const int in = ++in_sync_[pool.val_];
    if (in > 1) overlapped_.store(true);
    if (sync_hook) sync_hook(pool);
    int ret = 0;
    {
      std::lock_guard g(m_);
      ops_.push_back({op::sync, fd, int64_t(pool.val_), 0, {}});
      if (++syncs_ == fail_sync_at) ret = fail_sync_errno;
    }
    --in_sync_[pool.val_];
    return ret;
  }

  std::mutex m_;
  std::vector<op> ops_;
  std::map<int, int> writing_, write_peak_;
  int syncs_ = 0, discards_ = 0;
  std::atomic<int> in_sync_[io::writeback_list::max_pools] = {};
  std::atomic<bool> overlapped_{false};
};

class fake_device : public io::writeback_device {
 public:
  fake_device(Log& log, dm::pool_id pool, int fd = -1, bool async = false, dm::dev_id id = 7)
      : log_(log), pool_(pool), fd_(fd), async_(async), id_(id) {}
  dm::dev_id wb_id() const override { return id_; }
  dm::pool_id wb_pool_id() const override { return pool_; }
  int wb_fd() const override { return fd_; }
  bool wb_async_io() const override { return async_; }
  bool wb_log_data() const override { return false; }
  Log& wb_log() const override { return log_; }
  void wb_add_ref() noexcept override { refs.fetch_add(1); }
  void wb_release() noexcept override { refs.fetch_sub(1); }

  io::cache cache{true};
  std::atomic<int> refs{0};

 private:
  Log& log_;
  dm::pool_id pool_;
  int fd_;
  bool async_;
  dm::dev_id id_;
};

// A buffer over its own bytes. Blocks are given as a pattern: 'D' data,
// 'Z' zero bytes, 'X' non-zero bytes whose stored checksum is the zero
// block's (stored checksums are the real ones otherwise).
class test_buf : public io::writeback_buf {
 public:
  test_buf(fake_device& dev, int64_t off, const std::string& blocks, char fill = 'a', bool discard = false)
      : writeback_buf(&dev, io::range(io::off(off), io::len(int64_t(blocks.size()) * kBlock)), Log::invalid_lsn),
        dev_(dev),
        discard_(discard),
        size_(blocks.size() * kBlock),
        data_(static_cast<char*>(std::aligned_alloc(size_t(kBlock), size_)), &std::free),
        csums_(blocks.size()) {
    memset(data_.get(), 0, size_);
    for (size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i] != 'Z')
        for (size_t j = 0; j < size_t(kBlock); ++j) data_.get()[i * kBlock + j] = char(fill + (j + i) % 7);
    iov_ = {data_.get(), size_};
    (void)Checksum::instance()->calculate_block(csums_.data(), &iov_, 1, size_, false);
    for (size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i] == 'X') csums_[i] = Checksum::instance()->zero_checksum();
    if (!discard) set_chksum(csums_.data());
  }

  io::data_desc get_data() override {
    if (discard_) return io::data_desc(iovec_iter::zeroes_iovec, int(len().to_long() / kBlock));
    return io::data_desc(&iov_, 1);
  }
  void write_done() override {
    ++write_dones;
    remove_from_cache();
    release_dependents();
    if (on_write_done) on_write_done(*this);
  }
  bool needs_stable_write() override { return stable; }
  bool needs_sync_now() override { return sync_now; }
  bool sync_after_run() override { return after_run; }
  void flush_done(state s) override {
    set_state(s);
    (s == state::flushed ? flushed : canceled)++;
    if (on_flush_done) on_flush_done(*this, s);
  }

  // A copy of the buffer's bytes (4096-aligned in memory, for O_DIRECT).
  std::string bytes() const { return std::string(data_.get(), size_); }

  bool stable = true, sync_now = false, after_run = false;
  std::atomic<int> write_dones{0}, flushed{0}, canceled{0};
  std::function<void(test_buf&, state)> on_flush_done;
  // Runs where the owner learns the data is in the file (a flush that
  // waited for it goes on from there).
  std::function<void(test_buf&)> on_write_done;

 private:
  fake_device& dev_;
  bool discard_;
  size_t size_;
  std::unique_ptr<char, decltype(&std::free)> data_;
  std::vector<BlockChecksum> csums_;
  iovec iov_;
};

using buf_ref = tq::intrusive_ptr<test_buf>;
inline buf_ref make_buf(fake_device& dev, int64_t off, const std::string& blocks, char fill = 'a',
                        bool discard = false) {
  return buf_ref(new test_buf(dev, off, blocks, fill, discard), tq::ref_action::adopt);
}

inline runtime_config default_config() {
  runtime_config rt;
  return rt;
}

// The list's classes as the pool's counters see them: both must be back to
// zero after every burst of work.
inline long pending_items() {
  auto& p = tq::thread_pool::instance();
  return p.items_pending(tq::thread_pool::io_high) + p.items_pending(tq::thread_pool::io_low);
}

// Runs the list's data and sync items until none is left.
inline void run_all(io::writeback_list& l) {
  for (int guard = 0; guard < 100000; ++guard) {
    auto& p = tq::thread_pool::instance();
    const uint64_t pending = p.pending_work();
    const uint64_t data_bits = (1ull << tq::thread_pool::data_writeback_low) | (1ull << tq::thread_pool::data_writeback_high);
    const uint64_t sync_bit = 1ull << tq::thread_pool::sync;
    if (pending & sync_bit)
      l.sync();
    else if (pending & data_bits)
      l.write_data_all();
    else
      return;
  }
}

// Runs everything, then syncs every pool with dirty data, as the flush
// timer would.
inline void settle(io::writeback_list& l) {
  run_all(l);
  l.flush_dirty_pools();
  run_all(l);
}

// The list configured and running for one test, shut down after it.
class list_fixture : public testing::Test {
 protected:
  void SetUp() override {
    baseline_ = pending_items();
    start(default_config(), {{dm::pool_id(0), PoolState::up, false, Cos::low}});
  }
  void start(const runtime_config& rt, const pool_state_list& pools) {
    store_ = std::make_shared<fake_store>();
    wb_.init_conf(rt, pools);
    wb_.init(store_, nullptr);
  }
  void TearDown() override {
    testing::internal::CaptureStderr();
    wb_.shutdown();
    testing::internal::GetCapturedStderr();
    wb_.after_take = nullptr;
    wb_.set_clock(nullptr);
    EXPECT_EQ(pending_items(), baseline_) << "the pool's class counters are back where they were";
  }

  io::writeback_list& wb_ = io::writeback_list::instance_;
  std::shared_ptr<fake_store> store_;
  Log log_{Log::options{}, "unused"};
  long baseline_ = 0;
};

}  // namespace wb_test
