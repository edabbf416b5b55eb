// log_flush: keeps records from sitting in the write log's open page on a
// quiet log. The log starts a disk write only when 8 MiB are pending or a
// sync is asked for; every tick (timer_expired, 500 ms from the timer the
// owner arms) this machine forces the write when the log's unscheduled LSN
// has not moved since the previous tick while appended bytes still wait.
// Data appended to a quiet log is thus handed to the writer at the second
// tick after the append.
//
// Runs in its own actions only; the timer callback just sends the event.
// Nothing fails here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "fsstore/log.h"
#include "runtime/sm.h"
#include "runtime/timer.h"

class log_flush : public StateMachine {
 public:
  static constexpr std::chrono::milliseconds default_period{500};

  enum State : uint32_t {
    timer_wait = sm::begin_user_states,  // one tick per timer_expired
    num_states = timer_wait,
  };

  // Watches `log`, which outlives the machine. Start it with `create`; end
  // it with `destroy` after disarm().
  explicit log_flush(Log& log);
  ~log_flush() override;

  // Arms the periodic tick on `timers` (after the log's replay).
  void arm(tq::timer_list& timers, std::chrono::milliseconds period = default_period);
  // Stops the tick; when it returns no callback runs or will run.
  void disarm();

  // Writes forced so far.
  uint64_t forces() const { return forces_.load(std::memory_order_relaxed); }

  // Actions.
  void tick(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

  static sm::TransitionTable& table();

 private:
  Log& log_;
  // The machine's own (one action at a time).
  Log::lsn_t lsn_ = Log::invalid_lsn;
  Log::lsn_t unscheduled_lsn_ = Log::invalid_lsn;
  std::atomic<uint64_t> forces_{0};

  // Armed between arm() and disarm().
  tq::timer_list* timers_ = nullptr;
  std::chrono::milliseconds period_{default_period};
  tq::timer_list::timer timer_;
};
