// tq::Callback: the asynchronous client of the control plane's callback
// service, the one ClusterInterface of the process.
//
// An operation takes the next call number, starts one unary call on the
// completion queue and returns; it never waits and never retries. The
// callback-events thread (grpc_events_handler) forgets each call that
// succeeded and ends the process on any failure: _exit(1) once shutdown() was
// called or when the control plane is UNAVAILABLE, abort() otherwise; so does
// a call left unanswered for the completion deadline (600 s).
// Operations may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "callback/cppgo.grpc.pb.h"
#include "control/engine/cluster_interface.h"
#include "runtime/tq_thread.h"

namespace tq {

enum class RpcOp : int32_t {
  START_PROCESSING = 0,
  CLEAR_ALERT = 1,
  RAISE_ALERT = 2,
  BLOCK_READY = 3,
  NODE_DOWN_NOTIFY = 4,
  BLOCK_STATE_NOTIFY = 5,
  BLOCK_STATE_OP_COMPLETE = 6,
  BLOCK_CLONE_COMPLETE = 7,
  STOP_PROCESSING = 8,
};
// The enumerators' names, indexed by value.
extern const char* const RpcOpString[9];

using grpc_tag = uint64_t;

// One call in flight, owned by Callback::rpc_map until its completion.
struct rpc_info {
  common::Empty response;       // filled by the library, never read
  grpc::ClientContext context;  // no deadline, no metadata
  grpc::Status status;          // set on completion
  RpcOp rpc_op;
  explicit rpc_info(RpcOp op) : rpc_op(op) {}
};

class Callback : public ClusterInterface {
 public:
  static constexpr std::chrono::seconds default_completion_deadline{600};
  static constexpr int max_message_size = 20971520;

  // Builds the process's client on a channel to the loopback host at
  // RUK_GO_GRPC_PORT ("9008" when unset) and stores it in instance_.
  static void init();
  static std::shared_ptr<Callback> instance() { return instance_; }
  // The channel target init() uses: "localhost:" and the port.
  static std::string target_from_env();

  // `deadline` bounds the wait for a completion while calls are pending.
  explicit Callback(std::shared_ptr<grpc::Channel> channel,
                    std::chrono::milliseconds deadline = default_completion_deadline);
  ~Callback() override;

  void node_down_notify(net::node_id node, NodeDownNotificationType type) override;
  void block_state_notify(cdb::block_state* state, cdb::token token) override;
  void block_ready() override;
  void raise_alert(AlertType type, void* alert_data) override;
  void clear_alert(AlertType type, void* alert_data) override;
  void block_state_op_complete(cdb::op_id id, tq::Status status) override;
  void block_state_clone_complete(cdb::op_id id, tq::Status status,
                                  const std::vector<net::node_id16>& nodes) override;
  void shutdown() override;
  bool wait_completed(std::chrono::milliseconds timeout) override;

  // The body of the callback-events thread. Returns only after close().
  void grpc_events_handler();
  // Stops the events thread quietly (the daemon never calls it; owners that
  // tear a client down, such as tests, do). Calls made afterwards are lost.
  void close();

  grpc_tag get_grpc_tag();
  bool shutting_down() const noexcept { return shutdown_.load(std::memory_order_relaxed); }

 private:
  template <class Req, class Start>
  void send(grpc_tag tag, RpcOp op, const Req& req, Start start);
  void signal_events_handler(
      std::unique_ptr<grpc::ClientAsyncResponseReader<common::Empty>> reader, rpc_info* info,
      grpc_tag tag);
  [[noreturn]] void fail() const;

  // Fixed after construction.
  std::unique_ptr<callback::CppGo::Stub> stub_;
  grpc::CompletionQueue cq;  // read by the events thread only
  const std::chrono::milliseconds deadline_;

  // Guarded by cv_mtx.
  grpc_tag counter = 1;
  tq::condition_variable cv;       // a call was added, or close()
  tq::condition_variable done_cv;  // a call completed
  std::mutex cv_mtx;
  std::map<grpc_tag, rpc_info*> rpc_map;
  bool closed_ = false;

  // Set by BlockUninit's thread, read by the events thread; it only chooses
  // between abort() and _exit(1), so no ordering is needed.
  std::atomic<bool> shutdown_{false};

  static std::shared_ptr<Callback> instance_;
};

}  // namespace tq
