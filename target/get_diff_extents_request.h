// GetDiffExtentsRequest: answers get_diff_extents (20), the extents in
// which a snapshot of a volume differs from an older one, one batch from a
// given offset, for the node that receives a new replica. Both target
// datastore kinds serve it; the datastore's block_diff_extents computes the
// batch.
//
// The difference can take long, so it runs on a thread of its own per
// request; the machine starts it after the device step and joins it in
// its reply, on a worker. The thread reads only the request's arguments and
// the cancel flag and writes only its result (never status_): the machine
// takes the status from the result once the thread has sent its event. A
// cancel from the sender sets the flag, which the difference polls; the
// request still answers once, with what the stopped difference returned.
#pragma once

#include <atomic>
#include <thread>

#include "messaging/request_bodies.h"
#include "target/remote_request.h"
#include "target/storage_ops.h"

namespace sm::type_id {
inline constexpr uint32_t GetDiffExtentsRequest = 59;
}  // namespace sm::type_id

namespace repl::target {

// Whether a cancel event names the request message `msg`: cancel_local
// with the machine that sent it on this node, or cancel_remote with the
// sender and the sequence of its transport header.
bool cancel_names(const rpc& msg, sm::Event e, void* data);
// The node and sequence a cancel_remote event carries.
net::node_id cancel_node(void* data);
uint32_t cancel_seq(void* data);

class GetDiffExtentsRequest final : public RemoteRequest {
 public:
  enum state : uint16_t { block_diff_extents_st = sm::end + 1, get_device_st, num_states = get_device_st };
  // The most extents a batch holds: what senders ask for, and the bound of
  // the reply whatever a peer asks.
  static constexpr uint32_t max_extents = 65534;

  // The body of a get_diff_extents message; -22 with an ERROR line when it
  // is not one (size, an offset not on a block).
  [[nodiscard]] static tq::Status check_message(const rpc& msg, net::get_diff_extents_req* out);

  GetDiffExtentsRequest(DataStoreInterface& ds, rpc::uptr msg, const net::get_diff_extents_req& body);
  ~GetDiffExtentsRequest() override;
  static sm::TransitionTable& table();
  // Queues the first step: the message handler's thread does none of it.
  void run() override { send_start_event(sm::create, nullptr); }

  // Actions.
  void get_device_step(sm::Event e, void* data);
  void block_diff_extents(sm::Event e, void* data);
  void reply_step(sm::Event e, void* data);
  void cancel(sm::Event e, void* data);

  // The difference's cancel flag (tests).
  bool cancel_requested() const { return cancel_.load(std::memory_order_acquire) != 0; }

 private:
  const net::get_diff_extents_req req_;
  std::thread block_diff_extents_thread_;
  diff_extents block_diff_extents_ret_;  // written by the thread before its event
  std::atomic<int> cancel_{0};
  bool thread_ran_ = false;
};

}  // namespace repl::target
