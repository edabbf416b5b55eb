// tq::ticket_lock: hands out turns in the order their tickets were taken
// (first come, first served, unlike a mutex). Any thread; a thread waiting
// for its turn is RCU-offline with its watchdog suspended (a blocking
// guard). The thin-pool store serialises every LVM call of the process
// with one of these. Cannot fail; a turn must be ended exactly once.
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime/tq_thread.h"

namespace tq {

class ticket_lock {
 public:
  // Takes the next ticket without waiting.
  uint64_t take() {
    std::lock_guard l(m_);
    return ticket_++;
  }
  // Waits until ticket `t` is served.
  void wait(uint64_t t) {
    std::unique_lock l(m_);
    if (serving_ == t) return;
    cv_.wait(l, [&] { return serving_ == t; });  // blocking-guarded
  }
  // Ends the turn in progress and wakes every waiter (each checks its own
  // ticket).
  void next() {
    {
      std::lock_guard l(m_);
      ++serving_;
    }
    cv_.notify_all();
  }

  // One turn, from taking the ticket to its end.
  class turn {
   public:
    explicit turn(ticket_lock& l) : l_(l) { l_.wait(l_.take()); }
    ~turn() { l_.next(); }
    turn(const turn&) = delete;
    turn& operator=(const turn&) = delete;

   private:
    ticket_lock& l_;
  };

 private:
  std::mutex m_;  // guards the two counters
  tq::condition_variable cv_;
  uint64_t ticket_ = 0;   // the next ticket to hand out
  uint64_t serving_ = 0;  // the ticket whose holder has the turn
};

}  // namespace tq
