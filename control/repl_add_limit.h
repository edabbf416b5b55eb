// The process-wide limit on replica-add transfers that this node's target
// runs at once. The engine start sets it from the option
// `repl_add_outstanding`; the target's replica-add requests read it when they
// decide whether another transfer may start. The target's request base class
// extends this declaration with its own members.
// Written on the BlockInit RPC thread, read by workers: relaxed atomic, as a
// changed limit only has to be seen by the next transfer.
#pragma once

#include <atomic>
#include <cstdint>

class ReplAddTargetRequestBase {
 public:
  static std::atomic<uint64_t> max_outstanding_;
};
