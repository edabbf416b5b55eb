// repl::NodeTransport: the node-to-node calls that coordinator and target
// requests (and their datastores) make, so that their code reaches the
// transport through repl::Context::node_transport() and never includes the
// messenger. The daemon's one implementation is the Messenger; tests give an
// in-process double.
//
// Threads: every call may come from any thread (workers running machines,
// the RPC threads building datastores), except register_handler, which runs
// before the transport starts. Misuse (a node id past the transport's table,
// sending more credits than a reservation holds) is a broken invariant;
// failures of the link itself reach the sending machine as a reply with an
// error status, never as a return value here.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <utility>

#include "messaging/cluster_types.h"
#include "messaging/msg_id.h"
#include "messaging/node_event.h"
#include "messaging/node_id.h"
#include "messaging/node_list.h"
#include "messaging/rpc.h"
#include "messaging/zmq/msg.h"
#include "runtime/reservation.h"
#include "runtime/sched_queue.h"
#include "runtime/sm.h"

namespace repl {

class NodeTransport {
 public:
  // How one incoming message id is served: classify picks the scheduling
  // parameters of the request, run serves it on a worker (or, up to
  // serve_on_receiver_up_to bytes, on the thread that received it).
  struct Handler {
    using classify_func = std::function<sched::parameters(const rpc&)>;
    using run_func = std::function<void(rpc::uptr)>;
    classify_func classify;
    run_func run;
    // The transport checks every received body against its message id
    // before anything else sees it and answers -22 to a malformed one; a
    // handler that checks its bodies itself (a test protocol) says so here.
    bool own_check = false;
    // Requests of at most this many bytes are served on the thread that
    // received them (a messaging thread), with no request queue and no
    // worker in between; larger ones, and every request when 0, are queued
    // for a worker. Only for handlers whose every step is short and never
    // waits: that thread carries all of the node's messages and heartbeats.
    size_t serve_on_receiver_up_to = 0;
  };

  virtual ~NodeTransport() = default;

  // A sender whose send to this node's own handler is the last of its
  // request's copies says so for the span of that call; the handler may
  // then run the copy on the sending thread at once (nothing else of the
  // sender waits for that thread) instead of queueing it. The first handler
  // to ask takes the mark: what it sends in turn carries none.
  class last_local_send {
   public:
    last_local_send() noexcept : was_(std::exchange(last_local_send_, true)) {}
    ~last_local_send() { last_local_send_ = was_; }
    last_local_send(const last_local_send&) = delete;
    last_local_send& operator=(const last_local_send&) = delete;

   private:
    const bool was_;
  };
  static bool take_last_local_send() noexcept { return std::exchange(last_local_send_, false); }

  // This node's id.
  virtual net::node_id identity() const noexcept = 0;
  // The cluster version this node's transport has reached: the version
  // that batches and pings built here carry.
  virtual cdb::version version() const noexcept = 0;

  // ---- credits with one peer (the peer's reservation pool)
  // Asks for `credits`; the machine receives `event` once they were added to
  // `res`, queued with the given origin and queue parameters when it waits.
  virtual void acquire_reservation(net::node_id node, uint64_t credits, rm::reservation& res, StateMachine& sm,
                                   sched::io_origin origin, sched::queue_parameters q, sm::Event event) = 0;
  // Takes the credits at once when the pool has them; false leaves `res`
  // as it was.
  [[nodiscard]] virtual bool try_acquire_reservation(net::node_id node, uint64_t credits, rm::reservation& res) = 0;
  // Gives every credit `res` holds back to the node's pool.
  virtual void release_reservation(net::node_id node, rm::reservation& res) = 0;
  // Credits the node's pool could hand out now (the choice of a proxy
  // node); a transport that does not count them says 0.
  virtual uint64_t free_credits(net::node_id) const { return 0; }

  // ---- requests out
  // Sends a request to the node's machine, paid with msg.credits() from
  // `res`; the reply (or an error reply when the request is given up)
  // reaches `sm`. The message is consumed.
  virtual void send_to_node_sm(rm::reservation& res, net::node_id node, rpc& msg, StateMachine& sm) = 0;
  // Sends msg to the node of every reservation of [first, last) (each an
  // rm::reservation with its node in node_): a copy sharing the body to
  // each but the last, the message itself to the last, each paid from its
  // own reservation.
  template <class It>
  void for_each_send_sm(It first, It last, rpc& msg, StateMachine& sm);
  // Gives up the machine's outstanding requests to those nodes; each then
  // gets a reply with an error status.
  virtual void cancel_requests(StateMachine& sm, const dm::node_list& nodes) = 0;

  // ---- requests in
  // Installs a copy of both functions for the id (before the transport
  // starts; id below MsgId::max).
  virtual void register_handler(MsgId id, const Handler& h) = 0;
  // Answers a request; the reply's body starts with its status.
  // `request_header` and `request_id` are those of the request served.
  virtual void send_response(rpc& reply, const void* request_header, zmq::zmq_id request_id) = 0;

  // ---- membership as this node's transport sees it
  // Immutable snapshot of every node's state, indexed by node id.
  virtual node_state_ref node_states() const = 0;
  virtual bool node_online(net::node_id node) const = 0;
  // The node's software version; all zero for a node never seen.
  virtual dm::sw_version node_sw_version(net::node_id node) const = 0;

 private:
  static inline thread_local bool last_local_send_ = false;
};

template <class It>
void NodeTransport::for_each_send_sm(It first, It last, rpc& msg, StateMachine& sm) {
  for (It it = first; it != last;) {
    It next = std::next(it);
    if (next == last) {
      send_to_node_sm(*it, it->node_, msg, sm);
      return;
    }
    rpc copy(msg);
    send_to_node_sm(*it, it->node_, copy, sm);
    it = next;
  }
}

}  // namespace repl
