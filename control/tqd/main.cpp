// The storage daemon: serves the control plane's service until the process
// ends. No arguments, no configuration file; the environment names the
// ports (RUK_C_GRPC_PORT, RUK_GO_GRPC_PORT) and, to listen beyond the
// loopback address, RUK_C_GRPC_ADDR.
#include <csignal>
#include <cstdlib>

#include "control/engine/repl_context.h"
#include "control/service.h"
#include "control/tqd/engine_parts.h"
#include "runtime/dprintf.h"
#include "runtime/tq_thread.h"

namespace {

// The stack of every thread the daemon and its libraries start without an
// explicit size (the engine's threads, gRPC's, liburcu's). The daemon locks
// its memory, so each stack is resident whole: the glibc default of 8 MiB
// cost 31 threads 248 MiB. Measured under the address sanitizer (whose
// frames are larger than this build's) on the deepest paths known, the
// engine's start and the RPC handlers of a bring-up and requests served and
// relayed by the messenger (tools/e2e, DaemonThreadsAreNamedAndTheirStacksSmall),
// the deepest thread touched 36 KiB of its stack, its TLS included: this
// leaves seven times that, for paths deeper than those and for libc calls
// that take large stack buffers (name resolution on gRPC's threads).
constexpr size_t thread_stack_size = 256 * 1024;

}  // namespace

int main() {
  // Before any thread starts: threads started earlier keep the old default.
  if (int err = tq::thread::set_default_stack_size(thread_stack_size))
    LOG_WARN("%s: default thread stack size not set: %d", "main", err);
  // A peer that goes away mid-send must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Every engine a BlockInit starts is built from the daemon's parts.
  repl::set_engine_parts_factory(&daemon_engine_parts);
  if (RunServer() != 0) exit(1);
  return 0;
}
