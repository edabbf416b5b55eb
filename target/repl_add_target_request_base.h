// ReplAddTargetRequestBase: the target side of adding a replica to a
// replication set, the part every target datastore's replica-add request
// shares: what a status query reads of a running transfer, and how a
// continuation message reaches it. A device holds at most one (under its
// mutex) with one machine reference.
//
// max_outstanding_ is the process-wide limit on the replica-add transfers
// that this node's target runs at once. The engine start sets it from the
// option `repl_add_outstanding`; the target's replica-add requests read it
// when they decide whether another transfer may start. Written on the
// BlockInit RPC thread, read by workers: relaxed atomic, as a changed limit
// only has to be seen by the next transfer.
#pragma once

#include <atomic>
#include <cstdint>

#include "messaging/net_types.h"
#include "messaging/rpc.h"
#include "target/request.h"

class ReplAddTargetRequestBase : public repl::target::Request {
 public:
  static std::atomic<uint64_t> max_outstanding_;

  using repl::target::Request::Request;

  // Bytes transferred so far; read under the device mutex.
  virtual uint64_t bytes_done() const = 0;
  // A continuation of this transfer (existing_ set); the request owns it.
  virtual void add_request(rpc::uptr msg) = 0;

  dm::dev_id dest_id_ = 0, clone_id_ = 0, prev_clone_id_ = 0;
  net::Timestamp ts_{};
};
