// net::RetransmitSm: re-sends, one at a time and in the order handed over,
// the saved copies of requests that a peer turned out not to hold.
//
// One machine per peer, made on first need by Peer::retransmit and ended by
// the peer's `destroy` at messenger shut-down. retransmit() runs on the
// messenger's owner; the actions run on engine workers. Each copy goes out
// only after its credits were reserved again on the peer's credit pool, and
// carries those credits in its local send header. Copies still queued when
// the machine ends are freed, never sent.
#pragma once

#include <cstdint>
#include <deque>

#include "messaging/node_id.h"
#include "messaging/rpc.h"
#include "runtime/gc.h"
#include "runtime/reservation.h"
#include "runtime/sm.h"
#include "runtime/tq_mutex.h"

class Messenger;

namespace net {

class RetransmitSm : public StateMachine {
 public:
  enum State : uint32_t {
    drain_requests = sm::begin_user_states,  // 3: destroyed while a reservation was pending
    reserve = 4,                             // waiting for the front copy's credits
    run = 5,                                 // idle, or about to look at the queue
    num_states = run,
  };
  static constexpr uint32_t type_id = 69;

  // Sends itself `create`.
  RetransmitSm(gc::ptr<Messenger>&& messenger, net::node_id node);
  ~RetransmitSm() override;

  // Messenger owner: queues a saved copy (still carrying its local send
  // header) behind the others and wakes the machine.
  void retransmit(rpc::uptr&& msg);
  void mark_owned() override;

  net::node_id node() const { return node_; }
  // Copies not yet sent (tests and diagnostics).
  size_t queued();

  // Table actions.
  void run_action(sm::Event e, void* data);
  void reserve_action(sm::Event e, void* data);
  void send_then_run_action(sm::Event e, void* data);
  void release_then_finish_action(sm::Event e, void* data);
  void finish_action(sm::Event e, void* data);

  static sm::TransitionTable& table();

 private:
  void send_front();

  // Guarded by lock_ (producer: the messenger's owner; consumer: the
  // machine's actions), oldest first.
  std::deque<rpc::uptr> requests_;
  // Fixed after construction.
  gc::ptr<Messenger> messenger_;
  const net::node_id node_;
  // Owned by the machine's actions (and by the peer's pool while a grant is
  // pending): the credits of the copy at the front until it is sent.
  rm::reservation reservation_;
  // Never held while calling the messenger or sending an event.
  tq::mutex lock_;
};

}  // namespace net
