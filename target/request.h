// repl::target::Request: the root of the target side's requests. A target
// request answers no kernel request and has no parent: it is started by the
// message handler that made it and runs on its own. Same threading as every
// machine: one event at a time on a worker.
#pragma once

#include "runtime/request.h"

namespace repl::target {

class DataStoreInterface;

class Request : public ::Request {
 public:
  Request(const sm::TransitionTable& table, DataStoreInterface& ds)
      : ::Request(table, req::no_kernel_id, nullptr), ds_(ds) {}
  // Starts the machine with `create`.
  void run() override { run_start_event(sm::create, nullptr); }

 protected:
  DataStoreInterface& ds_;
};

}  // namespace repl::target
