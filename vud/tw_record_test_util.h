// A vud_config whose callbacks record every call in one numbered list
// (kind, volume cookie, sequence, cookies, fsync flag), for tests that check
// what the store reports and in which order. One recorder is live at a
// time: the callbacks are plain functions and find it through a global.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vud/tw.h"

namespace tw_test {

enum class cb { read, add_write_buf, queue_write_done, write_done, update, err };

struct cb_event {
  uint64_t n;  // position in the list, from 1
  cb kind;
  void* vol_cookie;
  uint64_t seq;
  void* cookie;  // the read or write cookie (queueWriteDone: the first)
  void* last;    // queueWriteDone: the last cookie
  bool fsync;
  tw_emap* emap;  // addWriteBuf: kept by the callback_recorder unless `keep_emaps` is false
  uint32_t pid;   // err_callback
};

class callback_recorder {
 public:
  // With `keep_emaps` false the extent maps handed to addWriteBuf are freed
  // at once.
  explicit callback_recorder(bool keep_emaps = false) : keep_emaps_(keep_emaps) {
    current() = this;
  }
  ~callback_recorder() {
    release_emaps();
    current() = nullptr;
  }
  // Frees the extent maps kept so far (before the store stops: they count
  // towards their volume's memory).
  void release_emaps() {
    std::lock_guard<std::mutex> g(lock_);
    for (cb_event& e : events_)
      if (e.emap != nullptr) {
        tw_releaseEmap(e.emap);
        e.emap = nullptr;
      }
  }
  callback_recorder(const callback_recorder&) = delete;
  callback_recorder& operator=(const callback_recorder&) = delete;

  // The callbacks filled in, the rest of `c` kept.
  void install(vud_config& c) {
    c.readCallBack = &s_read;
    c.addWriteBuf = &s_add;
    c.queueWriteDone = &s_queued;
    c.writeDoneCallBack = &s_done;
    c.updateCallBack = &s_update;
    c.err_callback = &s_err;
  }

  std::vector<cb_event> events() const {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  std::vector<cb_event> of(cb kind) const {
    std::vector<cb_event> out;
    for (const cb_event& e : events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  // Waits (up to `seconds`) until `pred` holds for the list; false when it
  // never did.
  bool wait_for(const std::function<bool(const std::vector<cb_event>&)>& pred, int seconds = 30) {
    std::unique_lock<std::mutex> g(lock_);
    return cond_.wait_for(g, std::chrono::seconds(seconds), [&] { return pred(events_); });
  }
  // Runs on the callback's thread while the event is added, under the
  // callback_recorder's lock (a test notes store state at the moment of the call).
  std::function<void(cb_event&)> on_event;

 private:
  static callback_recorder*& current() {
    static callback_recorder* r = nullptr;
    return r;
  }
  void add(cb_event e) {
    std::lock_guard<std::mutex> g(lock_);
    e.n = events_.size() + 1;
    if (e.emap != nullptr && !keep_emaps_) {
      tw_releaseEmap(e.emap);
      e.emap = nullptr;
    }
    if (on_event) on_event(e);
    events_.push_back(e);
    cond_.notify_all();
  }
  static void s_read(void* c) { current()->add({0, cb::read, nullptr, 0, c, nullptr, false, nullptr, 0}); }
  static void s_add(void* vc, void* wc, uint64_t seq, tw_emap* m) {
    current()->add({0, cb::add_write_buf, vc, seq, wc, nullptr, false, m, 0});
  }
  static void s_queued(void* vc, void* first, void* last) {
    current()->add({0, cb::queue_write_done, vc, 0, first, last, false, nullptr, 0});
  }
  static void s_done(void* vc, uint64_t seq, void* c, bool fsync) {
    current()->add({0, cb::write_done, vc, seq, c, nullptr, fsync, nullptr, 0});
  }
  static void s_update(void* vc, uint64_t seq, void* c) {
    current()->add({0, cb::update, vc, seq, c, nullptr, false, nullptr, 0});
  }
  static void s_err(uint32_t pid) { current()->add({0, cb::err, nullptr, 0, nullptr, nullptr, false, nullptr, pid}); }

  bool keep_emaps_;
  mutable std::mutex lock_;
  std::condition_variable cond_;
  std::vector<cb_event> events_;
};

}  // namespace tw_test
