// ReplAddTargetRequestBase: the target side of adding a replica to a
// replication set, the part every target datastore's replica-add request
// shares. This is the class's one definition; the target's requests add
// their members here.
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

class ReplAddTargetRequestBase {
 public:
  static std::atomic<uint64_t> max_outstanding_;
};
