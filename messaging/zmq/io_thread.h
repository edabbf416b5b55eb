// io_thread: one of a context's I/O threads, an epoll loop over the
// connections and listeners assigned to it, with a mailbox of commands from
// other threads and a list of timers.
//
// Everything registered with a thread (poll handles, timers, the objects
// behind them) is touched only on that thread; other threads reach it with
// post(). The thread is an RCU reader for its lifetime: offline while it
// waits in epoll_wait, a quiescent state before each event. Output interest
// is applied lazily: set/reset_pollout_state change a wanted flag and
// sync_pollout_state re-registers only when the flag differs from epoll's.
// A round is what the thread runs for one return of epoll_wait (the
// events' handlers, the mailbox's commands, the due timers); work a handler
// leaves for the round's end (at_round_end) runs once they all have, so
// that a round's sends to one peer leave in one write.
#pragma once

#include <sys/epoll.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zmq {

struct i_poll_events {
  virtual ~i_poll_events() = default;
  virtual void in_event() = 0;
  virtual void out_event() = 0;
};

class io_thread {
 public:
  struct handle {
    int fd;
    i_poll_events* sink;
    uint32_t registered;  // the events epoll holds
    bool want_out;        // the output interest wanted
    bool retired;
  };
  using clock = std::chrono::steady_clock;

  // The thread is named "zmtp-io-<index>".
  io_thread(int sched_policy, int sched_priority, int index = 0);
  ~io_thread();  // stops and joins the thread
  io_thread(const io_thread&) = delete;
  io_thread& operator=(const io_thread&) = delete;

  // Any thread: runs fn on this thread, in order of posting.
  void post(std::function<void()> fn);
  // Any thread: posts fn and waits until it ran (not from this thread).
  void run_sync(std::function<void()> fn);
  bool in_thread() const noexcept { return std::this_thread::get_id() == tid_; }
  // Commands waiting in the mailbox (an estimate, for load balancing).
  size_t load() const noexcept { return load_; }

  // ---- this thread only
  handle* add_fd(int fd, i_poll_events* sink);
  // Unregisters; the handle is freed after the current round of events.
  void rm_fd(handle* h);
  void set_pollin(handle* h);
  void reset_pollin(handle* h);
  void set_pollout(handle* h);
  void reset_pollout(handle* h);
  void set_pollout_state(handle* h) noexcept { h->want_out = true; }
  void reset_pollout_state(handle* h) noexcept { h->want_out = false; }
  void sync_pollout_state(handle* h);
  // A one-shot timer; returns its id for cancel_timer.
  uint64_t add_timer(int ms, std::function<void()> fn);
  // The same with a finer delay (the thread's timer slack is 1 us).
  uint64_t add_timer(std::chrono::nanoseconds delay, std::function<void()> fn);
  void cancel_timer(uint64_t id);
  // Inside a round of events (this thread only; false outside the loop,
  // as when the thread drains its mailbox on the way out).
  bool in_round() const noexcept { return in_round_; }
  // Runs fn when the current round ends, after its handlers and timers and
  // before the thread waits again; outside a round, at once.
  void at_round_end(std::function<void()> fn);

 private:
  void loop();
  void modify(handle* h, uint32_t events);
  // Null (wait without a limit) or the time until the first timer.
  const timespec* next_timeout(timespec* ts);
  void run_timers();
  void drain_mailbox();
  // Leaves the round and runs what waited for its end.
  void end_round();

  // Fixed after construction.
  int epfd_ = -1;
  int evfd_ = -1;
  std::thread::id tid_;
  std::thread thread_;
  // Guarded by lock_.
  std::mutex lock_;
  std::vector<std::function<void()>> mailbox_;
  std::atomic<bool> stop_{false};  // written under lock_; read without it by the loop
  size_t load_ = 0;
  // This thread only.
  std::vector<std::function<void()>> running_;  // the commands being run; swapped with mailbox_
  std::vector<handle*> retired_;
  std::multimap<clock::time_point, uint64_t> timer_order_;
  std::map<uint64_t, std::pair<clock::time_point, std::function<void()>>> timers_;
  uint64_t next_timer_id_ = 1;
  bool pwait2_ = true;  // the kernel has epoll_pwait2 (nanosecond waits)
  bool in_round_ = false;
  // What waits for the round's end; the second is the one being run.
  std::vector<std::function<void()>> round_end_, round_end_running_;
};

}  // namespace zmq
