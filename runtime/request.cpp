/*
 * Ends a request in one of two ways: a top-level one drops a reference on itself, while a child
 * sets done_ and reports to its parent. A timeout instead logs the current state and aborts the
 * process.
 */
#include "runtime/request.h"

#include <cstdlib>

#include "runtime/dprintf.h"

Request::Request(const sm::TransitionTable& table, req::kernel_id kernel_id, StateMachine* parent)
    : StateMachine(table), kernel_id_(kernel_id), parent_sm_(parent) {}

void Request::complete() {
  if (!parent_sm_) {
    StateMachine::release();
    return;
  }
  // Set before the send, because the parent handles child_done synchronously and may read done()
  // during the call.
  done_ = true;
  parent_sm_->send_event_sync(sm::child_done, this);
}

void Request::state_watch_timeout(sm::Event, void*) {
  LOG_ERROR("%s: sm %p timeout in state %d(%s)\n", "void Request::state_watch_timeout(sm::Event, void*)",
            static_cast<void*>(this), int(state()), table().state_name(state()));
  std::abort();
}

void Request::sm_abort_timeout(sm::Event, void*) {
  LOG_ERROR("%s: sm %p abort timeout, current state %d(%s)\n", "void Request::sm_abort_timeout(sm::Event, void*)",
            static_cast<void*>(this), int(state()), table().state_name(state()));
  std::abort();
}

namespace req {

void release_zmq(void*, void* hint) { static_cast<StateMachine*>(hint)->release(); }
void release(void* request) { static_cast<StateMachine*>(request)->release(); }

}  // namespace req
