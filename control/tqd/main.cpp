// The storage daemon: serves the control plane's service until the process
// ends. No arguments, no configuration file; the environment names the
// ports (RUK_C_GRPC_PORT, RUK_GO_GRPC_PORT) and, to listen beyond the
// loopback address, RUK_C_GRPC_ADDR.
#include <csignal>
#include <cstdlib>

#include "control/engine/repl_context.h"
#include "control/service.h"
#include "control/tqd/engine_parts.h"

int main() {
  // A peer that goes away mid-send must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Every engine a BlockInit starts is built from the daemon's parts.
  repl::set_engine_parts_factory(&daemon_engine_parts);
  if (RunServer() != 0) exit(1);
  return 0;
}
