/*
 * Holds the requests waiting in one quiesce and passes its outcome to them as events. Requests
 * join and leave through the wait calls, while quiesced() or quiesce_fail() settles the result
 * once.
 */
#include "coordinator/quiesce_state.h"

#include <algorithm>

#include "runtime/tq_assert.h"

QuiesceState::QuiesceState(StateMachine& parent, std::string quiesce_id)
    : quiesce_id_(std::move(quiesce_id)), parent_(parent) {}

bool QuiesceState::wait_quiesce(StateMachine& req, const std::string& quiesce_id) {
  if (quiesce_id != quiesce_id_) return false;
  std::lock_guard g(lock_);
  if (failed_) {
    req.send_event(sm::failure, nullptr);
    return true;
  }
  // A request is listed even when the quiesce is already in place, because the holder is let go
  // only when the list empties.
  if (std::find(reqs_.begin(), reqs_.end(), &req) == reqs_.end()) reqs_.push_back(&req);
  if (quiesced_) req.send_event(sm::success, nullptr);
  return true;
}

void QuiesceState::remove_wait_quiesce(StateMachine& req) {
  std::lock_guard g(lock_);
  auto it = std::find(reqs_.begin(), reqs_.end(), &req);
  if (it == reqs_.end()) return;
  reqs_.erase(it);
  if (reqs_.empty() && quiesced_) parent_.send_event(sm::exit_quiesce_wait, nullptr);
}

void QuiesceState::quiesced() {
  std::lock_guard g(lock_);
  TQ_ASSERT(!quiesced_);
  quiesced_ = true;
  for (StateMachine* r : reqs_) r->send_event(sm::success, nullptr);
}

void QuiesceState::quiesce_fail() {
  std::lock_guard g(lock_);
  if (quiesced_) return;
  quiesced_ = true;
  failed_ = true;
  for (StateMachine* r : reqs_) r->send_event(sm::failure, nullptr);
  // With the list empty, a failed waiter that leaves later is not found and sends the holder
  // nothing.
  reqs_.clear();
}

void QuiesceState::unquiesce() {
  std::lock_guard g(lock_);
  parent_.send_event(sm::exit_quiesce_wait, nullptr);
}

bool QuiesceState::empty() const {
  std::lock_guard g(lock_);
  return reqs_.empty();
}

bool QuiesceState::is_quiesced() const {
  std::lock_guard g(lock_);
  return quiesced_;
}
