// QuiesceState: one running quiesce of a volume, shared with the snapshot
// requests that run inside it (those naming the same quiesce id). The
// quiesce (its holder, `parent`) owns it; the coordinator device points at
// it while the quiesce may take waiters (Device::set_quiesce_state) and the
// holder withdraws it before it ends.
//
// Any thread: every operation runs under lock_, which is taken after the
// device's lock when called through the device; the events to the waiters
// and to the holder are sent under it (they are queued, never run here).
#pragma once

#include <string>
#include <vector>

#include "runtime/sm.h"
#include "runtime/tq_mutex.h"

class QuiesceState {
 public:
  QuiesceState(StateMachine& parent, std::string quiesce_id);
  QuiesceState(const QuiesceState&) = delete;
  QuiesceState& operator=(const QuiesceState&) = delete;

  const std::string& quiesce_id() const { return quiesce_id_; }
  // A request naming `quiesce_id` joins: false when the id differs; else it
  // waits in the quiesce (once) and gets `success` now when the quiesce is
  // in place, else when it is (`failure` if it fails).
  bool wait_quiesce(StateMachine& req, const std::string& quiesce_id);
  // A waiter leaves; the last to leave a quiesce in place lets the holder
  // end (exit_quiesce_wait).
  void remove_wait_quiesce(StateMachine& req);
  // The quiesce is in place: every waiter gets `success`.
  void quiesced();
  // The quiesce failed: every waiter gets `failure` and leaves. Once the
  // quiesce was in place nothing changes (its waiters go on).
  void quiesce_fail();
  // The control plane ends the hold: the holder gets exit_quiesce_wait.
  void unquiesce();
  bool empty() const;
  bool is_quiesced() const;

 private:
  const std::string quiesce_id_;
  mutable tq::mutex lock_;
  bool quiesced_ = false;  // in place, or failed
  bool failed_ = false;    // failed: a late joiner fails at once
  StateMachine& parent_;
  std::vector<StateMachine*> reqs_;
};
