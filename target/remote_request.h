// repl::target::RemoteRequest: the base of every request a target runs for
// a peer's message. It owns the received message and the reply being
// built, finds the replica the message names while checking the cluster
// version the sender saw (the device step), enters the replica's barrier as
// a request, and answers the sender exactly once.
//
// Runs as a state machine on workers, one action at a time; the device
// lookup is lock-free (the worker is an RCU reader). Outcomes of the device
// step: success, failure with status_ (-2, -28, -116 with this node's
// version in the reply), or version_mismatch when the sender is ahead, on
// which a table waits in `wait_version` for the event version_change.
#pragma once

#include <cstdint>

#include "messaging/node_id.h"
#include "messaging/rpc.h"
#include "runtime/gc.h"
#include "runtime/sched_queue.h"
#include "target/device.h"
#include "target/request.h"
#include "target/target_barrier.h"

namespace repl::target {

class RemoteRequest : public Request {
 public:
  // The sender's version that skips the version check.
  static constexpr cdb::version any_version = ~cdb::version(0);

  RemoteRequest(const sm::TransitionTable& table, DataStoreInterface& ds, rpc::uptr msg);
  ~RemoteRequest() override;

  bool match_filter(const sm::Filter& f) const override;
  void mark_owned() override { dev_.mark(); }
  // The request's origin for budgets and scheduling.
  virtual sched::io_origin cos() const { return sched::user_io; }

  net::node_id peer_id() const { return req_msg_->peer_id(); }
  MsgId mid() const;
  DataStoreInterface& ds() const { return ds_; }
  DeviceInterface* dev() const { return dev_.get(); }
  cdb::version found_version() const { return version_; }
  const rpc& request_msg() const { return *req_msg_; }
  const rpc& reply_msg() const { return reply_msg_; }
  bool did_reply() const { return did_reply_; }

  // The device step: fills dev_, version_ and (on failure) status_.
  // `write`: a write refused while this node is storage_down (-28);
  // `adding`: a replica still being added here counts as present.
  sm::Event get_device_and_event(dm::dev_id id, cdb::version remote_version, bool write, bool adding);
  // The step for a request: on success enters the barrier (the barrier
  // sends success), otherwise sends the outcome to itself.
  void get_device(dm::dev_id id, cdb::version remote_version);
  // Enters the barrier as a request (the barrier sends success). Refused
  // when the device's storage release began after the device step read its
  // state: then the request fails with -2, as it would had it looked later.
  void acquire_request_barrier();
  // The entry of the device step's request with `kinds`, refused as above;
  // false (with status_ -2) when refused, and the caller sends failure.
  [[nodiscard]] bool enter_barrier(EventSet kinds, sm::Event event);
  void leave_req_barrier();

  // The status-only body, or the 16-byte stale body for -116.
  void init_reply_with_status();
  // Sends reply_msg_ unless a reply went already.
  void send_response();
  // Leaves the barrier, answers once and drops the request's reference.
  void reply();

  // The reply body of a request that forwarded its work along a chain:
  // [first, last) are the targets it forwarded to (the first answered
  // with `next`). A failed or malformed next reply lists that node with
  // its status (-5 when malformed) and every node behind it with -4.
  void make_proxy_response(const rpc& next, const net::node_id* first, const net::node_id* last);

 protected:
  sm::Event version_mismatch(cdb::version remote_version);

  gc::ptr<DeviceInterface> dev_;
  Barrier::AcquiredInstance barrier_;
  rpc::uptr req_msg_;
  rpc reply_msg_;
  cdb::version version_ = 0;
  // The device's barrier ticket, taken by the device step before it read
  // the device's state.
  uint64_t barrier_ticket_ = Barrier::any_ticket;
  bool did_reply_ = false;
};

}  // namespace repl::target
