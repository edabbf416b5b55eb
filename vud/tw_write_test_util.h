// Fixtures for tests of the write path and the updater: a cb_recorder of the
// store's callbacks (every call numbered, with its cookies, sequence number
// and extent map) and a native-AIO seam whose write completions the test
// hands back one by one, in any order. One cb_recorder and one seam at a time;
// callbacks arrive on the store's threads.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "vud/tw_io.h"

namespace tw_test {

// Native AIO done by the test: a submission is performed at once (pwritev
// or preadv on its descriptor); a data write's completion is ready only once
// the test releases it (by its number among data writes, from 0), unless
// holding is off; every other completion is ready at once. io_getevents
// waits for ready completions.
class held_aio {
 public:
  held_aio() {
    self() = this;
    tw_io_calls c{};
    c.io_setup = &s_setup;
    c.io_destroy = &s_destroy;
    c.io_submit = &s_submit;
    c.io_getevents = &s_getevents;
    prev_ = tw_set_io_calls(c);
  }
  ~held_aio() {
    tw_set_io_calls(prev_);
    self() = nullptr;
  }
  held_aio(const held_aio&) = delete;
  held_aio& operator=(const held_aio&) = delete;

  void release(size_t k) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = held_.find(k);
    ASSERT_NE(it, held_.end()) << "write " << k << " not submitted or already released";
    ready_[it->second.first].push_back(it->second.second);
    held_.erase(it);
    cond_.notify_all();
  }
  // Releases everything held and stops holding.
  void hold(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    holding_ = on;
    if (!on) {
      for (auto& [k, e] : held_) ready_[e.first].push_back(e.second);
      held_.clear();
    }
    cond_.notify_all();
  }
  // Waits (30 s at most) until `n` writes were submitted.
  bool wait_writes(size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    return cond_.wait_for(g, std::chrono::seconds(30), [&] { return writes_ >= n; });
  }
  size_t writes() const {
    std::lock_guard<std::mutex> g(lock_);
    return writes_;
  }

 private:
  static held_aio*& self() {
    static held_aio* s = nullptr;
    return s;
  }
  static long s_setup(unsigned, aio_context_t* ctx) {
    std::lock_guard<std::mutex> g(self()->lock_);
    *ctx = aio_context_t(++self()->next_);
    return 0;
  }
  static long s_destroy(aio_context_t ctx) {
    std::lock_guard<std::mutex> g(self()->lock_);
    self()->ready_.erase(ctx);
    return 0;
  }
  static long s_submit(aio_context_t ctx, long nr, iocb** cbs) {
    held_aio* s = self();
    for (long i = 0; i < nr; ++i) {
      iocb* cb = cbs[i];
      const bool vec = cb->aio_lio_opcode == IOCB_CMD_PWRITEV || cb->aio_lio_opcode == IOCB_CMD_PREADV;
      const bool write = cb->aio_lio_opcode == IOCB_CMD_PWRITE || cb->aio_lio_opcode == IOCB_CMD_PWRITEV;
      iovec single{reinterpret_cast<void*>(cb->aio_buf), size_t(cb->aio_nbytes)};
      const iovec* iov = vec ? reinterpret_cast<const iovec*>(cb->aio_buf) : &single;
      const int n = vec ? int(cb->aio_nbytes) : 1;
      const ssize_t rc = write ? ::pwritev(int(cb->aio_fildes), iov, n, off_t(cb->aio_offset))
                               : ::preadv(int(cb->aio_fildes), iov, n, off_t(cb->aio_offset));
      const io_event ev{cb->aio_data, reinterpret_cast<uint64_t>(cb), rc < 0 ? -errno : rc, 0};
      // Data writes carry their device write as owner; metadata writes
      // none (they are never held).
      const bool data = write && cb->aio_data != 0;
      std::lock_guard<std::mutex> g(s->lock_);
      if (data && s->holding_)
        s->held_[s->writes_] = {ctx, ev};
      else
        s->ready_[ctx].push_back(ev);
      if (data) s->writes_++;
      s->cond_.notify_all();
    }
    return nr;
  }
  static long s_getevents(aio_context_t ctx, long min_nr, long nr, io_event* ev, timespec*) {
    held_aio* s = self();
    std::unique_lock<std::mutex> g(s->lock_);
    s->cond_.wait(g, [&] { return long(s->ready_[ctx].size()) >= min_nr; });
    long n = 0;
    auto& q = s->ready_[ctx];
    while (n < nr && !q.empty()) {
      ev[n++] = q.front();
      q.pop_front();
    }
    return n;
  }

  tw_io_calls prev_{};
  mutable std::mutex lock_;
  std::condition_variable cond_;
  std::map<aio_context_t, std::deque<io_event>> ready_;
  std::map<size_t, std::pair<aio_context_t, io_event>> held_;
  uint64_t next_ = 0;
  size_t writes_ = 0;
  bool holding_ = true;
};

}  // namespace tw_test
