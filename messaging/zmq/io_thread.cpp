#include "messaging/zmq/io_thread.h"

#include <errno.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>

#include "messaging/zmq/zmtp.h"
#include "runtime/dprintf.h"
#include "runtime/status.h"
#include "runtime/thread_pool.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_rcu.h"
#include "runtime/tq_thread.h"

namespace zmq {

transport_stats& stats() noexcept {
  static transport_stats s;
  return s;
}

io_thread::io_thread(int sched_policy, int sched_priority, int index) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  evfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  TQ_ASSERT(epfd_ >= 0 && evfd_ >= 0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the mailbox
  TQ_ASSERT(epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev) == 0);
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  thread_ = std::thread([&, sched_policy, sched_priority, index] {
    tq::thread::set_name("zmtp-io-", index);
    // Timers here are as fine as a batch's linger (20 us): the default
    // slack of 50 us would stretch them threefold.
    (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    if (sched_policy >= 0) {
      // Real-time I/O threads when the system allows it; a refusal
      // (no CAP_SYS_NICE) leaves the thread as it is.
      sched_param sp{};
      sp.sched_priority = sched_priority;
      tq::ignore(tq::Status(-pthread_setschedparam(pthread_self(), sched_policy, &sp)), "a refusal is expected");
    }
    {
      // Notified under the lock: the constructor's cv lives on its stack and
      // goes as soon as the wait sees `started`.
      std::lock_guard g(m);
      tid_ = std::this_thread::get_id();
      started = true;
      cv.notify_one();
    }
    loop();
  });
  std::unique_lock g(m);
  cv.wait(g, [&] { return started; });
}

io_thread::~io_thread() {
  {
    std::lock_guard g(lock_);
    stop_.store(true, std::memory_order_release);
  }
  uint64_t one = 1;
  tq::ignore(tq::sys_status(write(evfd_, &one, sizeof one)), "a saturated counter wakes the thread all the same");
  // Joining waits for the thread's RCU unregistration: an online RCU reader
  // must not hold up a grace period meanwhile.
  bool online = tq::rcu::is_registered() && tq::rcu::is_online();
  if (online) tq::rcu::thread_offline();
  thread_.join();
  if (online) tq::rcu::thread_online();
  for (handle* h : retired_) delete h;
  close(epfd_);
  close(evfd_);
}

void io_thread::post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard g(lock_);
    wake = mailbox_.empty();
    mailbox_.push_back(std::move(fn));
    ++load_;
  }
  if (wake) {
    uint64_t one = 1;
    tq::ignore(tq::sys_status(write(evfd_, &one, sizeof one)), "a saturated counter wakes the thread all the same");
  }
}

void io_thread::run_sync(std::function<void()> fn) {
  TQ_ASSERT(!in_thread());
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    fn();
    std::lock_guard g(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock g(m);
  cv.wait(g, [&] { return done; });
}

io_thread::handle* io_thread::add_fd(int fd, i_poll_events* sink) {
  auto* h = new handle{fd, sink, 0, false, false};
  epoll_event ev{};
  ev.events = 0;
  ev.data.ptr = h;
  TQ_ASSERT(epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0);
  return h;
}

void io_thread::rm_fd(handle* h) {
  epoll_ctl(epfd_, EPOLL_CTL_DEL, h->fd, nullptr);
  h->retired = true;
  retired_.push_back(h);
}

void io_thread::modify(handle* h, uint32_t events) {
  if (h->registered == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = h;
  bump(stats().epoll_mods);
  TQ_ASSERT(epoll_ctl(epfd_, EPOLL_CTL_MOD, h->fd, &ev) == 0);
  h->registered = events;
}

void io_thread::set_pollin(handle* h) { modify(h, h->registered | EPOLLIN); }
void io_thread::reset_pollin(handle* h) { modify(h, h->registered & ~uint32_t(EPOLLIN)); }
void io_thread::set_pollout(handle* h) {
  h->want_out = true;
  modify(h, h->registered | EPOLLOUT);
}
void io_thread::reset_pollout(handle* h) {
  h->want_out = false;
  modify(h, h->registered & ~uint32_t(EPOLLOUT));
}
void io_thread::sync_pollout_state(handle* h) {
  if (h->retired) return;
  bool has = h->registered & EPOLLOUT;
  if (has != h->want_out) modify(h, h->want_out ? (h->registered | EPOLLOUT) : (h->registered & ~uint32_t(EPOLLOUT)));
}

uint64_t io_thread::add_timer(int ms, std::function<void()> fn) {
  return add_timer(std::chrono::milliseconds(ms), std::move(fn));
}

uint64_t io_thread::add_timer(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto at = clock::now() + delay;
  uint64_t id = next_timer_id_++;
  timers_.emplace(id, std::make_pair(at, std::move(fn)));
  timer_order_.emplace(at, id);
  return id;
}

void io_thread::cancel_timer(uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  auto range = timer_order_.equal_range(it->second.first);
  for (auto o = range.first; o != range.second; ++o)
    if (o->second == id) {
      timer_order_.erase(o);
      break;
    }
  timers_.erase(it);
}

const timespec* io_thread::next_timeout(timespec* ts) {
  if (timer_order_.empty()) return nullptr;
  const int64_t ns = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(timer_order_.begin()->first - clock::now()).count());
  ts->tv_sec = ns / 1'000'000'000;
  ts->tv_nsec = ns % 1'000'000'000;
  return ts;
}

void io_thread::run_timers() {
  auto now = clock::now();
  while (!timer_order_.empty() && timer_order_.begin()->first <= now) {
    uint64_t id = timer_order_.begin()->second;
    timer_order_.erase(timer_order_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    auto fn = std::move(it->second.second);
    timers_.erase(it);
    fn();
  }
}

void io_thread::drain_mailbox() {
  uint64_t v;
  tq::ignore(tq::sys_status(read(evfd_, &v, sizeof v)), "an empty counter has nothing to clear");
  {
    std::lock_guard g(lock_);
    running_.swap(mailbox_);
    load_ = 0;
  }
  for (auto& c : running_) c();
  // Cleared, not freed: the next swap hands the room back to post().
  running_.clear();
}

void io_thread::at_round_end(std::function<void()> fn) {
  if (!in_round_) {
    fn();
    return;
  }
  round_end_.push_back(std::move(fn));
}

void io_thread::end_round() {
  in_round_ = false;
  // What these run may ask for another (a send made while a batch goes
  // out): outside the round now, that one runs at once.
  while (!round_end_.empty()) {
    round_end_running_.swap(round_end_);
    for (auto& f : round_end_running_) f();
    // Cleared, not freed: both vectors keep their room for the next round.
    round_end_running_.clear();
  }
}

void io_thread::loop() {
  tq::rcu::register_thread();
  epoll_event evs[256];
  for (;;) {
    // The mailbox lock is taken only once a stop was asked for: posters
    // would otherwise meet this thread on it at every round of events.
    if (stop_.load(std::memory_order_acquire)) {
      std::lock_guard g(lock_);
      if (mailbox_.empty()) break;
    }
    tq::rcu::thread_offline();
    timespec ts;
    const timespec* limit = next_timeout(&ts);
    int n = -1;
    errno = ENOSYS;
    if (pwait2_) n = epoll_pwait2(epfd_, evs, 256, limit, nullptr);
    if (n < 0 && errno == ENOSYS) {
      // A kernel before 5.11: whole milliseconds, rounded up.
      pwait2_ = false;
      const int ms = limit ? int(std::min<int64_t>(INT_MAX, limit->tv_sec * 1000 + (limit->tv_nsec + 999'999) / 1'000'000))
                           : -1;
      n = epoll_wait(epfd_, evs, 256, ms);
    }
    tq::rcu::thread_online();
    if (n < 0 && errno != EINTR) {
      LOG_ERROR("%s: epoll_wait failed %d(%s)\n", "io_thread", errno, strerror(errno));
      continue;
    }
    // The requests and answers of one round of events hand their work to
    // the workers with one wake-up per few items, made when the round ends.
    tq::thread_pool::wake_batch batch;
    in_round_ = true;
    for (int i = 0; i < n; ++i) {
      tq::rcu::quiescent_state();
      auto* h = static_cast<handle*>(evs[i].data.ptr);
      if (!h) {
        drain_mailbox();
        continue;
      }
      if (h->retired) continue;
      uint32_t e = evs[i].events;
      if (e & (EPOLLERR | EPOLLHUP)) h->sink->in_event();
      if (h->retired) continue;
      if (e & EPOLLOUT) {
        h->sink->out_event();
        sync_pollout_state(h);
      }
      if (h->retired) continue;
      if ((e & EPOLLIN) && !(e & (EPOLLERR | EPOLLHUP))) h->sink->in_event();
    }
    run_timers();
    end_round();
    for (handle* h : retired_) delete h;
    retired_.clear();
  }
  drain_mailbox();
  tq::rcu::unregister_thread();
}

}  // namespace zmq
