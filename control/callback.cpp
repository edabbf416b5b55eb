/*
 * Sends each notification to the control plane as one asynchronous gRPC call and settles its
 * outcome on another thread. An operation takes a number, puts it in a protobuf message and hands
 * both to send, which starts the call and registers it in rpc_map through signal_events_handler.
 * grpc_events_handler takes completions off the queue, finds the entry by its number and either
 * erases it or ends the process. The numbering, the map and the closed flag share cv_mtx. Teardown
 * order is close(), join the thread, destroy.
 */
#include "control/callback.h"

#include <unistd.h>

#include <cstdlib>

#include "control/convert.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_grpc_client_tp.h"

namespace tq {

// The order must follow RpcOp, because signal_events_handler indexes the table with the enum
// value: 7 has to give BLOCK_CLONE_COMPLETE.
const char* const RpcOpString[9] = {
    "START_PROCESSING",   "CLEAR_ALERT",        "RAISE_ALERT",
    "BLOCK_READY",        "NODE_DOWN_NOTIFY",   "BLOCK_STATE_NOTIFY",
    "BLOCK_STATE_OP_COMPLETE", "BLOCK_CLONE_COMPLETE", "STOP_PROCESSING",
};

std::shared_ptr<Callback> Callback::instance_;

std::string Callback::target_from_env() {
  const char* port = getenv("RUK_GO_GRPC_PORT");
  return std::string("localhost:") + (port ? port : "9008");
}

// Creating a channel doesn't connect, so a control plane that is down shows up with the first
// call, not here. The owner still has to run grpc_events_handler on a thread.
void Callback::init() {
  grpc::ChannelArguments args;
  args.SetInt("grpc.max_connection_age_ms", 2147483647);
  args.SetInt("grpc.max_connection_idle_ms", 2147483647);
  args.SetMaxReceiveMessageSize(max_message_size);
  auto channel = grpc::CreateCustomChannel(target_from_env(), grpc::InsecureChannelCredentials(), args);
  instance_ = std::make_shared<Callback>(std::move(channel));
}

Callback::Callback(std::shared_ptr<grpc::Channel> channel, std::chrono::milliseconds deadline)
    : stub_(callback::CppGo::NewStub(std::move(channel))), deadline_(deadline) {}

Callback::~Callback() {
  // Only a closed client whose events thread has returned is destroyed;
  // calls still in flight are cancelled so that the queue drains.
  for (auto& [t, info] : rpc_map) info->context.TryCancel();
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  // Until a call completes, the library may write to its response and status, and the queue's tags
  // point at map keys, so freeing waits for the drain.
  for (auto& [t, info] : rpc_map) delete info;
}

grpc_tag Callback::get_grpc_tag() {
  std::lock_guard lk(cv_mtx);
  return counter++;
}

void Callback::signal_events_handler(
    std::unique_ptr<grpc::ClientAsyncResponseReader<common::Empty>> reader, rpc_info* info,
    grpc_tag tag) {
  // Held across the insert and Finish, so the events thread can't look up or free this entry
  // before it is set up, nor miss the wake-up between its check and its wait.
  std::lock_guard lk(cv_mtx);
  tracepoint(tq_grpc_client, signal_events_handler, tag, static_cast<int>(info->rpc_op),
             RpcOpString[static_cast<int>(info->rpc_op)]);
  // std::map doesn't move its nodes when others come or go, so the key's address stays valid as a
  // tag until this entry is erased.
  auto [it, inserted] = rpc_map.emplace(tag, info);
  TQ_ASSERT(inserted);
  // The completion carries the address of the stored key: the call number.
  reader->Finish(&info->response, &info->status, const_cast<grpc_tag*>(&it->first));
  cv.notify_all();
}

template <class Req, class Start>
void Callback::send(grpc_tag tag, RpcOp op, const Req& req, Start start) {
  // On the heap because context, response and status must outlive this function. Once registered,
  // it is deleted by the events thread on success, otherwise by the destructor. The request may go
  // earlier: gRPC serializes it at the start.
  auto* info = new rpc_info(op);
  auto reader = start(&info->context, req);
  signal_events_handler(std::move(reader), info, tag);
}

void Callback::node_down_notify(net::node_id node, NodeDownNotificationType type) {
  grpc_tag tag = get_grpc_tag();
  tracepoint(tq_grpc_client, node_down_notify, static_cast<int32_t>(node.val_), tag);
  common::NodeDownNotifyRequest req;
  req.set_tag(tag);
  req.set_node(node.val_);
  req.set_notify_type(type == NodeDownNotificationType::warning ? common::NODE_DOWN_NOTIFY_TYPE_WARN
                                                                : common::NODE_DOWN_NOTIFY_TYPE_MARK_DOWN);
  send(tag, RpcOp::NODE_DOWN_NOTIFY, req, [&](grpc::ClientContext* c, const auto& r) {
    return stub_->AsyncNodeDownNotify(c, r, &cq);
  });
}

void Callback::block_state_notify(cdb::block_state* state, cdb::token token) {
  TQ_ASSERT(state != nullptr);
  grpc_tag tag = get_grpc_tag();
  tracepoint(tq_grpc_client, block_state_notify, token, state->dev_id, tag);
  common::BlockStateNotifyRequest req;
  req.set_tag(tag);
  block_state_2_BlockState(*state, req.mutable_block_state());
  req.set_token(token);
  send(tag, RpcOp::BLOCK_STATE_NOTIFY, req, [&](grpc::ClientContext* c, const auto& r) {
    return stub_->AsyncBlockStateNotify(c, r, &cq);
  });
}

void Callback::block_ready() {
  grpc_tag tag = get_grpc_tag();
  tracepoint(tq_grpc_client, block_ready, static_cast<int>(RpcOp::BLOCK_READY), tag);
  common::Empty req;
  req.set_tag(tag);
  send(tag, RpcOp::BLOCK_READY, req, [&](grpc::ClientContext* c, const auto& r) {
    return stub_->AsyncBlockReady(c, r, &cq);
  });
}

namespace {

// Packs the payload of an alert kind into the message; a kind without a
// payload must come without data, and `invalid` is never sent.
void pack_alert(AlertType type, void* data, common::Alert& msg) {
  // The switch has no default, so a value such as 42 would otherwise run through it and be sent
  // without a payload.
  TQ_ASSERT(static_cast<int32_t>(type) >= 0 && static_cast<int32_t>(type) <= 8);
  msg.set_alert_type(static_cast<common::AlertType>(type));
  switch (type) {
    case AlertType::ts_high_usage: {
      TQ_ASSERT(data != nullptr);
      common::AlertTsUsage p;
      p.set_sz(static_cast<alert_ts_usage*>(data)->sz);
      // PackFrom stores the message's type name beside its bytes, so the receiver can tell the
      // kinds apart. The caller must pass the struct that belongs to the alert type.
      msg.mutable_alert_data()->PackFrom(p);
      break;
    }
    case AlertType::scan_complete: {
      TQ_ASSERT(data != nullptr);
      auto* a = static_cast<alert_scan_complete*>(data);
      common::AlertScanComplete p;
      p.set_corrected(a->corrected);
      p.set_uncorrected(a->uncorrectable);
      msg.mutable_alert_data()->PackFrom(p);
      break;
    }
    case AlertType::repl_add_version_mismatch: {
      common::AlertReplAddVersionMismatch p;
      // Here data is not an address but the device id itself, so it is not dereferenced and null
      // means id 0.
      p.set_dev_id(reinterpret_cast<uintptr_t>(data));
      msg.mutable_alert_data()->PackFrom(p);
      break;
    }
    case AlertType::extent_diff_slow: {
      TQ_ASSERT(data != nullptr);
      auto* a = static_cast<alert_extent_diff_slow*>(data);
      common::AlertExtentDiffSlow p;
      p.set_dev_id(a->dev_id);
      p.set_clone_id(a->clone_id);
      p.set_prev_clone_id(a->prev_clone_id);
      p.set_offset(a->offset.to_ulong());
      msg.mutable_alert_data()->PackFrom(p);
      break;
    }
    case AlertType::log_checksum_failure: {
      TQ_ASSERT(data != nullptr);
      common::AlertLogChecksumFailure p;
      p.set_lsn(static_cast<alert_log_checksum_failure*>(data)->lsn);
      msg.mutable_alert_data()->PackFrom(p);
      break;
    }
    case AlertType::io_error_warn: {
      TQ_ASSERT(data != nullptr);
      auto* a = static_cast<alert_io_error_warn*>(data);
      common::AlertIoErrorWarn p;
      p.set_dev_id(a->dev_id);
      p.set_offset(a->offset);
      msg.mutable_alert_data()->PackFrom(p);
      break;
    }
    case AlertType::ts_init_failed:
    case AlertType::log_init_failed:
    case AlertType::driver_init_failed:
      TQ_ASSERT(data == nullptr);
      break;
    case AlertType::invalid:
      TQ_ASSERT(false);
  }
}

}  // namespace

void Callback::raise_alert(AlertType type, void* alert_data) {
  grpc_tag tag = get_grpc_tag();
  tracepoint(tq_grpc_client, raise_alert, static_cast<common::AlertType>(type), tag);
  common::Alert req;
  req.set_tag(tag);
  pack_alert(type, alert_data, req);
  send(tag, RpcOp::RAISE_ALERT, req, [&](grpc::ClientContext* c, const auto& r) {
    return stub_->AsyncRaiseAlert(c, r, &cq);
  });
}

void Callback::clear_alert(AlertType type, void* alert_data) {
  grpc_tag tag = get_grpc_tag();
  tracepoint(tq_grpc_client, clear_alert, static_cast<common::AlertType>(type), tag);
  // Only usage and scan alerts are ever cleared; the tag is used up anyway.
  if (type != AlertType::ts_high_usage && type != AlertType::scan_complete) return;
  common::Alert req;
  req.set_tag(tag);
  pack_alert(type, alert_data, req);
  send(tag, RpcOp::CLEAR_ALERT, req, [&](grpc::ClientContext* c, const auto& r) {
    return stub_->AsyncClearAlert(c, r, &cq);
  });
}

void Callback::block_state_op_complete(cdb::op_id id, tq::Status status) {
  grpc_tag tag = get_grpc_tag();
  tracepoint(tq_grpc_client, block_state_op_complete, id, status.value(), tag);
  common::BlockStateOpCompleteRequest req;
  req.set_tag(tag);
  req.set_op_id(id);
  // This status is payload: reporting io_error still counts as a success if the RPC itself returns
  // OK.
  req.set_status(status.value());
  send(tag, RpcOp::BLOCK_STATE_OP_COMPLETE, req, [&](grpc::ClientContext* c, const auto& r) {
    return stub_->AsyncBlockStateOpComplete(c, r, &cq);
  });
}

void Callback::block_state_clone_complete(cdb::op_id id, tq::Status status,
                                          const std::vector<net::node_id16>& nodes) {
  grpc_tag tag = get_grpc_tag();
  tracepoint(tq_grpc_client, block_state_op_complete, id, status.value(), tag);
  common::BlockCloneCompleteResponse req;
  req.set_tag(tag);
  req.set_op_id(id);
  req.set_status(status.value());
  for (auto n : nodes) req.add_nodes(n.val_);
  send(tag, RpcOp::BLOCK_CLONE_COMPLETE, req, [&](grpc::ClientContext* c, const auto& r) {
    return stub_->AsyncBlockStateCloneComplete(c, r, &cq);
  });
}

void Callback::shutdown() {
  LOG_INFO("Shutdown invoked, will exit without core");
  // Just a flag: the events thread keeps running and calls are still accepted, but fail() now
  // exits instead of aborting.
  shutdown_.store(true, std::memory_order_relaxed);
}

bool Callback::wait_completed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(cv_mtx);
  // Fixing the limit now keeps new calls from prolonging the wait. With counter at 5 and call 3
  // pending, the wait ends once 3 is erased, even if 5 was added meanwhile, because begin() is the
  // lowest number in the map.
  const grpc_tag last = counter;  // every call numbered below this one
  return done_cv.wait_for(lk, timeout, [&] {
    return closed_ || rpc_map.empty() || rpc_map.begin()->first >= last;
  });
}

void Callback::close() {
  std::lock_guard lk(cv_mtx);
  // Set before the queue is shut down, so that a thread getting SHUTDOWN from AsyncNext finds the
  // flag and returns instead of calling fail(). The destructor frees entries left in rpc_map.
  closed_ = true;
  cq.Shutdown();
  cv.notify_all();
  done_cv.notify_all();
}

void Callback::fail() const {
  if (shutting_down()) _exit(1);
  abort();
}

void Callback::grpc_events_handler() {
  for (;;) {
    {
      std::unique_lock lk(cv_mtx);
      cv.wait(lk, [&] { return !rpc_map.empty() || closed_; });
      if (closed_) return;
    }
    void* got = nullptr;
    bool ok = false;
    // The lock is not held here, so callers can register while this blocks. The deadline starts
    // afresh on each turn: it limits the silence between completions, not the age of one call.
    auto next = cq.AsyncNext(&got, &ok, std::chrono::system_clock::now() + deadline_);
    if (next != grpc::CompletionQueue::GOT_EVENT) {
      {
        std::lock_guard lk(cv_mtx);
        if (closed_) return;
      }
      LOG_ERROR("callback client: client CompletionQueue Failure: %d. Exiting", static_cast<int>(next));
      tracepoint(tq_grpc_client, grpc_events_handler, 0, static_cast<int>(next), 0);
      fail();
    }
    // The key was stored under cv_mtx; read it under the same lock (the
    // queue orders the two as well, but not in a way tools can see).
    std::unique_lock lk(cv_mtx);
    // Copied, since erasing the entry destroys the key that got points to.
    const grpc_tag tag = *static_cast<const grpc_tag*>(got);
    if (!ok) {
      lk.unlock();
      LOG_ERROR("callback client: client CompletionQueue Failure: %d Recv Tag: %d. Retrying",
                static_cast<int>(next), static_cast<int>(tag));
      continue;
    }
    auto it = rpc_map.find(tag);
    if (it == rpc_map.end()) {
      LOG_INFO("callback client: client received an unknown tag");
      continue;
    }
    rpc_info* info = it->second;
    if (info->status.ok()) {
      tracepoint(tq_grpc_client, grpc_events_handler, tag, 1, 0);
      delete info;
      rpc_map.erase(it);
      done_cv.notify_all();
      continue;
    }
    const int code = static_cast<int>(info->status.error_code());
    LOG_INFO("callback client: client rpc call failed: RPC Status: %d", code);
    lk.unlock();
    tracepoint(tq_grpc_client, grpc_events_handler, tag, 1, code);
    // Exits without a core whether or not shutdown() was called; INTERNAL, by contrast, aborts
    // unless it was.
    if (code == grpc::StatusCode::UNAVAILABLE) _exit(1);
    fail();
  }
}

}  // namespace tq
