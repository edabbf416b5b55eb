// Fixtures for tests of the write path and the updater: a cb_recorder of the
// store's callbacks (every call numbered, with its cookies, sequence number
// and extent map) and a native-AIO seam whose write completions the test
// hands back one by one, in any order. One cb_recorder and one seam at a time;
// callbacks arrive on the store's threads.
#pragma once

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "vud/tw_io.h"
#include "vud/tw_types.h"

namespace tw_test {

struct cb_call {
  enum kind_t { add_buf, queue_done, write_done, update } kind;
  uint64_t n;       // order of the call among all cb_call, from 1
  uintptr_t vcookie;
  uintptr_t cookie;  // the write's (queue_done: the first write's)
  uintptr_t last;    // queue_done: the last write's cookie
  uint64_t seq;
  bool fsync;
  bool has_emap;
  std::vector<std::pair<uint64_t, uint32_t>> emap;  // {block, count} per element
};

class cb_recorder {
 public:
  cb_recorder() { self() = this; }
  ~cb_recorder() { self() = nullptr; }
  cb_recorder(const cb_recorder&) = delete;
  cb_recorder& operator=(const cb_recorder&) = delete;

  void install(vud_config& c) {
    c.addWriteBuf = &s_add_buf;
    c.queueWriteDone = &s_queue_done;
    c.writeDoneCallBack = &s_write_done;
    c.updateCallBack = &s_update;
  }
  std::vector<cb_call> calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  std::vector<cb_call> calls(cb_call::kind_t k) const {
    std::vector<cb_call> out;
    for (const cb_call& r : calls())
      if (r.kind == k) out.push_back(r);
    return out;
  }
  // Waits (30 s at most) until `pred(calls)` holds; false on the deadline.
  bool wait(const std::function<bool(const std::vector<cb_call>&)>& pred) {
    std::unique_lock<std::mutex> g(lock_);
    return cond_.wait_for(g, std::chrono::seconds(30), [&] { return pred(calls_); });
  }
  bool wait_count(cb_call::kind_t k, size_t n) {
    return wait([&](const std::vector<cb_call>& cs) {
      size_t c = 0;
      for (const cb_call& r : cs) c += r.kind == k;
      return c >= n;
    });
  }
  // Runs on the writer thread after an addWriteBuf is cb_call.
  std::function<void(const cb_call&)> on_add_buf;

 private:
  static cb_recorder*& self() {
    static cb_recorder* r = nullptr;
    return r;
  }
  void add(cb_call r) {
    {
      std::lock_guard<std::mutex> g(lock_);
      r.n = calls_.size() + 1;
      calls_.push_back(r);
    }
    cond_.notify_all();
  }
  static void s_add_buf(void* vc, void* wc, uint64_t seq, tw_emap* m) {
    cb_call r{cb_call::add_buf, 0, uintptr_t(vc), uintptr_t(wc), 0, seq, false, m != nullptr, {}};
    if (m != nullptr) {
      // A map of one element holds the whole write; a larger one is sized
      // one element per block, and its elements add up to the block count.
      const bool one = m->pe_size == sizeof(tw_emap) + sizeof(tw_emapExtent);
      uint64_t blocks = one ? m->pe_emap[0].pe_count : (m->pe_size - sizeof(tw_emap)) / sizeof(tw_emapExtent);
      for (uint32_t i = 0; blocks != 0; ++i) {
        r.emap.emplace_back(m->pe_emap[i].pe_block, m->pe_emap[i].pe_count);
        blocks -= std::min<uint64_t>(blocks, m->pe_emap[i].pe_count);
      }
      tw_releaseEmap(m);
    }
    self()->add(r);
    if (self()->on_add_buf) self()->on_add_buf(r);
  }
  static void s_queue_done(void* vc, void* first, void* last) {
    self()->add(cb_call{cb_call::queue_done, 0, uintptr_t(vc), uintptr_t(first), uintptr_t(last), 0, false, false, {}});
  }
  static void s_write_done(void* vc, uint64_t seq, void* c, bool fsync) {
    self()->add(cb_call{cb_call::write_done, 0, uintptr_t(vc), uintptr_t(c), 0, seq, fsync, false, {}});
  }
  static void s_update(void* vc, uint64_t seq, void* c) {
    self()->add(cb_call{cb_call::update, 0, uintptr_t(vc), uintptr_t(c), 0, seq, false, false, {}});
  }

  mutable std::mutex lock_;
  std::condition_variable cond_;
  std::vector<cb_call> calls_;
};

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
