/*
 * Forces a write log's open page out once the log has gone quiet. Each expiry of the timer sends
 * timer_expired, which runs tick() in the machine's only user state. tick() compares the log's
 * unscheduled LSN with the one saved at the previous tick, forces a write if it stood still while
 * bytes waited, then saves both positions for the next tick. destroy runs finish(), which releases
 * the machine.
 */
#include "fsstore/log_flush.h"

#include "runtime/sm_type_ids.h"

namespace {

using L = log_flush;

// One row more than num_states, because state 0 is the invalid one.
sm::Transition cells[(L::num_states + 1) * sm::num_events];
const char* const names[L::num_states + 1] = {"log_flush::invalid", "log_flush::start", "log_flush::end",
                                              "log_flush::timer_wait"};
uint16_t watch[L::num_states + 1] = {};
sm::TransitionTable lf_table{sm::num_events, L::num_states, cells, names, watch, 0, 0, sm::type_id::log_flush};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  build_cells(lf_table, {
                          {start, create, L::timer_wait, null},
                          // timer_wait: one tick per expiry; destroy ends the machine
                          {L::timer_wait, timer_expired, L::timer_wait, action(&L::tick), true},
                          {L::timer_wait, destroy, end, action(&L::finish)},
                          {L::timer_wait, cancel_local, L::timer_wait, null, true},
                          {L::timer_wait, cancel_remote, L::timer_wait, null, true},
                          {end, cancel_local, end, null, true},
                          {end, cancel_remote, end, null, true},
                      });
  return register_table("log_flush", lf_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& log_flush::table() {
  (void)registered;
  return lf_table;
}

log_flush::log_flush(Log& log)
    : StateMachine(table()), log_(log), timer_([this](tq::timer_list::timer& t) {
        send_event(sm::timer_expired, nullptr);
        timers_->add(t, period_);
      }) {}

log_flush::~log_flush() { disarm(); }

void log_flush::arm(tq::timer_list& timers, std::chrono::milliseconds period) {
  // Both fields are set before add(), since the callback reads them to re-arm itself.
  timers_ = &timers;
  period_ = period;
  timers.add(timer_, period);
}

void log_flush::disarm() {
  // Deleted while timers_ is still set: a callback under way re-adds through it.
  if (timers_ != nullptr) timers_->del(timer_);
  timers_ = nullptr;
}

void log_flush::tick(sm::Event, void*) {
  // If u is 20480 and the page header 32 bytes, an idle lsn_ of 20512 gives 20480, which is not
  // above u: a bare header forces nothing.
  const Log::lsn_t u = log_.unscheduled_lsn();
  // No write started since the previous tick, and bytes appended before it
  // are still not handed to the writer: close the page and write.
  if (u == unscheduled_lsn_ && lsn_ != Log::invalid_lsn && u < lsn_ - log_.page_hdr_size()) {
    forces_.fetch_add(1, std::memory_order_relaxed);
    log_.schedule_write();
  }
  // Read again here, after schedule_write() may have moved them.
  lsn_ = log_.lsn();
  unscheduled_lsn_ = log_.unscheduled_lsn();
}

void log_flush::finish(sm::Event, void*) { release(); }
