// The power-loss layer: a test implementation of the store's I/O seam
// (tw_io_calls) that records, per tracked device, every write since the
// device's last flush, and so can say which images a power cut may leave:
// every flushed write, plus any subset of the 4 KiB blocks written since
// (a vectored write may be torn between its blocks). It also fails the Nth
// call, shortens a transfer, runs native AIO itself (submission performs the
// transfer, completions are handed back in a seeded shuffled order) and logs
// the order of writes and flushes for ordering checks.
//
// Writes reach the real descriptors, so the store reads back what it wrote.
// One layer at a time, installed for its lifetime; its calls may come from
// any thread (one mutex). Images are maps block -> 4096 bytes over the
// device's content at registration (absent blocks: unchanged).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vud/tw_io.h"

namespace tw_test {

class power_loss {
 public:
  using image = std::map<uint64_t, std::vector<uint8_t>>;
  enum class op { write, flush, sync_range };
  // One entry of the order log: a write of [block, block + blocks) or a
  // flush of a device.
  struct event {
    op kind;
    int dev;
    uint64_t block;
    uint64_t blocks;
    std::vector<uint8_t> bytes;  // what a write wrote, when keep_bytes() asked for it
  };

  power_loss() {
    std::lock_guard<std::mutex> g(lock());
    current() = this;
    tw_io_calls c{};
    c.pread = &s_pread;
    c.preadv = &s_preadv;
    c.pwrite = &s_pwrite;
    c.pwritev = &s_pwritev;
    c.fsync = &s_fsync;
    c.sync_file_range = &s_sync_file_range;
    c.io_setup = &s_io_setup;
    c.io_destroy = &s_io_destroy;
    c.io_submit = &s_io_submit;
    c.io_getevents = &s_io_getevents;
    prev_ = tw_set_io_calls(c);
  }
  ~power_loss() {
    tw_set_io_calls(prev_);
    std::lock_guard<std::mutex> g(lock());
    current() = nullptr;
  }
  power_loss(const power_loss&) = delete;
  power_loss& operator=(const power_loss&) = delete;

  // Tracks a descriptor; returns its device number (0, 1, ...).
  int add_device(int fd) {
    std::lock_guard<std::mutex> g(lock());
    devs_.push_back(dev_state{fd, {}, {}});
    return int(devs_.size() - 1);
  }
  // Tracks the file at `path` under whatever descriptor the store opens it
  // with (its content now is the base of its images).
  int add_file(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) abort();
    std::lock_guard<std::mutex> g(lock());
    dev_state d{-1, {}, {}};
    d.st_dev = st.st_dev;
    d.st_ino = st.st_ino;
    devs_.push_back(std::move(d));
    return int(devs_.size() - 1);
  }
  // Writes to device `dev` keep their bytes in the order log from now on.
  void keep_bytes(int dev) {
    std::lock_guard<std::mutex> g(lock());
    keep_bytes_.insert(dev);
  }
  // Entries of the order log so far (cheap, for marking points in it).
  size_t log_size() const {
    std::lock_guard<std::mutex> g(lock());
    return log_.size();
  }

  // The call numbering counts every call on a tracked descriptor and every
  // AIO call, from 1. The nth call fails with `err` (a transfer, flush or
  // submission) without doing anything.
  void fail_call(uint64_t n, int err) {
    std::lock_guard<std::mutex> g(lock());
    fail_at_ = n;
    fail_err_ = err;
  }
  // The nth call transfers only `bytes` (a prefix); for an AIO submission its
  // completion reports that count.
  void shorten_call(uint64_t n, uint64_t bytes) {
    std::lock_guard<std::mutex> g(lock());
    short_at_ = n;
    short_bytes_ = bytes;
  }
  // Completions come back in an order shuffled by this seed (0: in order).
  void reorder_completions(uint64_t seed) {
    std::lock_guard<std::mutex> g(lock());
    reorder_seed_ = seed;
  }
  uint64_t calls() const {
    std::lock_guard<std::mutex> g(lock());
    return calls_;
  }
  // The order of writes and flushes so far.
  std::vector<event> log() const {
    std::lock_guard<std::mutex> g(lock());
    return log_;
  }
  // Most AIO requests in flight at once, per context.
  uint64_t max_in_flight() const {
    std::lock_guard<std::mutex> g(lock());
    return max_in_flight_;
  }

  // An image of device `dev` after a power cut now: the flushed blocks, and
  // each block of every write since the last flush kept or lost by `seed`.
  image cut(int dev, uint64_t seed) const {
    std::lock_guard<std::mutex> g(lock());
    const dev_state& d = devs_.at(size_t(dev));
    image img = d.durable;
    std::mt19937_64 rng(seed);
    for (const auto& [block, bytes] : d.pending)
      if (rng() & 1) img[block] = bytes;
    return img;
  }
  // Images of every device after one power cut now (one instant for all).
  std::vector<image> cut_all(uint64_t seed) const {
    std::lock_guard<std::mutex> g(lock());
    std::vector<image> out;
    std::mt19937_64 rng(seed);
    for (const dev_state& d : devs_) {
      image img = d.durable;
      for (const auto& [block, bytes] : d.pending)
        if (rng() & 1) img[block] = bytes;
      out.push_back(std::move(img));
    }
    return out;
  }
  // Images of every device after one power cut now, with `lose[d]` saying
  // what device d loses of its writes since its last flush: 'r' each block
  // by `seed` (as cut_all), 'n' nothing, 'a' all of them.
  std::vector<image> cut_all(uint64_t seed, const std::string& lose) const {
    std::lock_guard<std::mutex> g(lock());
    std::vector<image> out;
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < devs_.size(); ++i) {
      const dev_state& d = devs_[i];
      const char how = i < lose.size() ? lose[i] : 'r';
      image img = d.durable;
      for (const auto& [block, bytes] : d.pending)
        if (how == 'n' || (how == 'r' && (rng() & 1))) img[block] = bytes;
      out.push_back(std::move(img));
    }
    return out;
  }
  // Every image a cut now may leave on device `dev` (2^pending blocks
  // choices; for small scripted tests).
  std::set<image> allowed_images(int dev) const {
    std::lock_guard<std::mutex> g(lock());
    const dev_state& d = devs_.at(size_t(dev));
    std::set<image> out;
    const size_t n = d.pending.size();
    for (uint64_t mask = 0; mask < (uint64_t(1) << n); ++mask) {
      image img = d.durable;
      for (size_t i = 0; i < n; ++i)
        if (mask & (uint64_t(1) << i)) img[d.pending[i].first] = d.pending[i].second;
      out.insert(std::move(img));
    }
    return out;
  }
  // Writes an image over a descriptor holding the device's content at
  // registration.
  static void apply(int fd, const image& img) {
    for (const auto& [block, bytes] : img)
      if (::pwrite(fd, bytes.data(), bytes.size(), off_t(block * 4096)) != ssize_t(bytes.size())) abort();
  }

 private:
  struct dev_state {
    int fd;
    image durable;
    // Blocks written since the last flush, in order (a block may repeat).
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pending;
    dev_t st_dev = 0;  // a device tracked by its file (add_file)
    ino_t st_ino = 0;
  };
  struct ctx_state {
    std::deque<io_event> done;
    uint64_t in_flight = 0;
  };

  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static power_loss*& current() {
    static power_loss* p = nullptr;
    return p;
  }

  int dev_of(int fd) {
    bool by_file = false;
    for (size_t i = 0; i < devs_.size(); ++i) {
      if (devs_[i].st_ino != 0) {
        by_file = true;
        continue;
      }
      if (devs_[i].fd == fd) return int(i);
    }
    if (!by_file) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    for (size_t i = 0; i < devs_.size(); ++i)
      if (devs_[i].st_ino != 0 && devs_[i].st_ino == st.st_ino && devs_[i].st_dev == st.st_dev) {
        devs_[i].fd = fd;
        return int(i);
      }
    return -1;
  }

  // Counts a call; returns 0 to go on, -errno to fail it, or sets `limit`
  // for a shortened transfer.
  int count_call(uint64_t* limit) {
    ++calls_;
    if (calls_ == fail_at_) return -fail_err_;
    if (calls_ == short_at_ && limit != nullptr) *limit = short_bytes_;
    return 0;
  }

  void record_write(int dev, const std::vector<uint8_t>& bytes, off_t off) {
    dev_state& d = devs_[size_t(dev)];
    const uint64_t first = uint64_t(off) / 4096;
    uint64_t blocks = 0;
    for (size_t o = 0; o < bytes.size(); o += 4096, ++blocks) {
      const size_t len = std::min<size_t>(4096, bytes.size() - o);
      std::vector<uint8_t> b(bytes.begin() + long(o), bytes.begin() + long(o + len));
      if (len < 4096) {  // a partial block: keep the rest of what the device holds
        std::vector<uint8_t> whole(4096, 0);
        if (::pread(d.fd, whole.data(), 4096, off_t((first + blocks) * 4096)) < 0) abort();
        memcpy(whole.data(), b.data(), len);
        b.swap(whole);
      }
      d.pending.emplace_back(first + blocks, std::move(b));
    }
    log_.push_back({op::write, dev, first, blocks, keep_bytes_.count(dev) ? bytes : std::vector<uint8_t>()});
  }

  // A block-aligned copy of `bytes` (a device opened with O_DIRECT takes
  // nothing else).
  static std::unique_ptr<uint8_t, void (*)(void*)> aligned(const std::vector<uint8_t>& bytes) {
    const size_t n = (bytes.size() + 4095) / 4096 * 4096;
    std::unique_ptr<uint8_t, void (*)(void*)> p(static_cast<uint8_t*>(aligned_alloc(4096, n == 0 ? 4096 : n)), &free);
    if (!bytes.empty()) memcpy(p.get(), bytes.data(), bytes.size());
    return p;
  }

  // A transfer of `iov` at `off` on a tracked device, done with the real call
  // (cut to `limit` bytes) and recorded.
  ssize_t do_write(int dev, const iovec* iov, int iovcnt, off_t off, uint64_t limit) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < iovcnt; ++i) {
      const uint8_t* p = static_cast<const uint8_t*>(iov[i].iov_base);
      bytes.insert(bytes.end(), p, p + iov[i].iov_len);
    }
    if (bytes.size() > limit) bytes.resize(limit);
    ssize_t rc = ::pwrite(devs_[size_t(dev)].fd, aligned(bytes).get(), bytes.size(), off);
    if (rc < 0) return -1;
    bytes.resize(size_t(rc));
    record_write(dev, bytes, off);
    return rc;
  }
  ssize_t do_read(int fd, const iovec* iov, int iovcnt, off_t off, uint64_t limit) {
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    std::vector<uint8_t> bytes(std::min<uint64_t>(total, limit));
    auto buf = aligned(bytes);
    ssize_t rc = ::pread(fd, buf.get(), bytes.size(), off);
    if (rc > 0) memcpy(bytes.data(), buf.get(), size_t(rc));
    if (rc < 0) return -1;
    size_t o = 0;
    for (int i = 0; i < iovcnt && o < size_t(rc); ++i) {
      const size_t n = std::min(iov[i].iov_len, size_t(rc) - o);
      memcpy(iov[i].iov_base, bytes.data() + o, n);
      o += n;
    }
    return rc;
  }

  ssize_t transfer(int fd, const iovec* iov, int iovcnt, off_t off, bool write) {
    std::unique_lock<std::mutex> g(lock());
    const int dev = dev_of(fd);
    if (dev < 0) {
      g.unlock();
      return write ? ::pwritev(fd, iov, iovcnt, off) : ::preadv(fd, iov, iovcnt, off);
    }
    uint64_t limit = UINT64_MAX;
    if (int e = count_call(&limit); e != 0) {
      errno = -e;
      return -1;
    }
    return write ? do_write(dev, iov, iovcnt, off, limit) : do_read(fd, iov, iovcnt, off, limit);
  }

  static ssize_t s_pread(int fd, void* buf, size_t n, off_t off) {
    iovec v{buf, n};
    return current()->transfer(fd, &v, 1, off, false);
  }
  static ssize_t s_preadv(int fd, const iovec* iov, int n, off_t off) {
    return current()->transfer(fd, iov, n, off, false);
  }
  static ssize_t s_pwrite(int fd, const void* buf, size_t n, off_t off) {
    iovec v{const_cast<void*>(buf), n};
    return current()->transfer(fd, &v, 1, off, true);
  }
  static ssize_t s_pwritev(int fd, const iovec* iov, int n, off_t off) {
    return current()->transfer(fd, iov, n, off, true);
  }
  static int s_fsync(int fd) {
    std::unique_lock<std::mutex> g(lock());
    power_loss* self = current();
    const int dev = self->dev_of(fd);
    if (dev < 0) return ::fsync(fd);
    if (int e = self->count_call(nullptr); e != 0) {
      errno = -e;
      return -1;
    }
    dev_state& d = self->devs_[size_t(dev)];
    for (auto& [block, bytes] : d.pending) d.durable[block] = std::move(bytes);
    d.pending.clear();
    self->log_.push_back({op::flush, dev, 0, 0, {}});
    return 0;
  }
  static int s_sync_file_range(int fd, off_t off, off_t n, unsigned flags) {
    std::unique_lock<std::mutex> g(lock());
    power_loss* self = current();
    const int dev = self->dev_of(fd);
    if (dev < 0) return ::sync_file_range(fd, off, n, flags);
    if (int e = self->count_call(nullptr); e != 0) {
      errno = -e;
      return -1;
    }
    self->log_.push_back({op::sync_range, dev, uint64_t(off) / 4096, uint64_t(n) / 4096, {}});
    return 0;  // starts write-back only: nothing becomes durable
  }
  static long s_io_setup(unsigned, aio_context_t* ctx) {
    std::lock_guard<std::mutex> g(lock());
    power_loss* self = current();
    *ctx = aio_context_t(++self->next_ctx_);
    self->ctxs_[*ctx];
    return 0;
  }
  static long s_io_destroy(aio_context_t ctx) {
    std::lock_guard<std::mutex> g(lock());
    current()->ctxs_.erase(ctx);
    return 0;
  }
  // Performs each request at once and queues its completion.
  static long s_io_submit(aio_context_t ctx, long nr, iocb** cbs) {
    power_loss* self = current();
    for (long i = 0; i < nr; ++i) {
      iocb* cb = cbs[i];
      const bool vec = cb->aio_lio_opcode == IOCB_CMD_PWRITEV || cb->aio_lio_opcode == IOCB_CMD_PREADV;
      const bool write = cb->aio_lio_opcode == IOCB_CMD_PWRITE || cb->aio_lio_opcode == IOCB_CMD_PWRITEV;
      iovec single{reinterpret_cast<void*>(cb->aio_buf), size_t(cb->aio_nbytes)};
      const iovec* iov = vec ? reinterpret_cast<const iovec*>(cb->aio_buf) : &single;
      const int n = vec ? int(cb->aio_nbytes) : 1;
      std::unique_lock<std::mutex> g(lock());
      uint64_t limit = UINT64_MAX;
      if (int e = self->count_call(&limit); e != 0) {
        errno = -e;
        return i == 0 ? -1 : i;
      }
      const int fd = int(cb->aio_fildes);
      const int dev = self->dev_of(fd);
      ssize_t rc;
      if (write && dev >= 0) {
        rc = self->do_write(dev, iov, n, off_t(cb->aio_offset), limit);
      } else if (write) {
        g.unlock();
        rc = ::pwritev(fd, iov, n, off_t(cb->aio_offset));
        g.lock();
      } else {
        rc = self->do_read(fd, iov, n, off_t(cb->aio_offset), limit);
      }
      ctx_state& c = self->ctxs_.at(ctx);
      c.done.push_back(io_event{cb->aio_data, reinterpret_cast<uint64_t>(cb), rc < 0 ? -errno : rc, 0});
      self->max_in_flight_ = std::max(self->max_in_flight_, ++c.in_flight);
    }
    return nr;
  }
  static long s_io_getevents(aio_context_t ctx, long min_nr, long nr, io_event* ev, timespec*) {
    std::lock_guard<std::mutex> g(lock());
    power_loss* self = current();
    ctx_state& c = self->ctxs_.at(ctx);
    if (long(c.done.size()) < min_nr) abort();  // every submission completes at once
    if (self->reorder_seed_ != 0) {
      std::mt19937_64 rng(self->reorder_seed_ + self->calls_);
      std::shuffle(c.done.begin(), c.done.end(), rng);
    }
    long n = 0;
    while (n < nr && !c.done.empty()) {
      ev[n++] = c.done.front();
      c.done.pop_front();
      --c.in_flight;
    }
    return n;
  }

  tw_io_calls prev_{};
  std::vector<dev_state> devs_;
  std::vector<event> log_;
  std::set<int> keep_bytes_;
  std::map<aio_context_t, ctx_state> ctxs_;
  uint64_t next_ctx_ = 0;
  uint64_t calls_ = 0;
  uint64_t fail_at_ = 0;
  int fail_err_ = 0;
  uint64_t short_at_ = 0;
  uint64_t short_bytes_ = 0;
  uint64_t reorder_seed_ = 0;
  uint64_t max_in_flight_ = 0;
};

}  // namespace tw_test
