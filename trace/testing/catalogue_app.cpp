// The catalogue program: linked as the daemon is (every probe library whole,
// every unit that defines tracepoints), so that it registers exactly the
// daemon's providers, for the catalogue check.
//
//   catalogue_app list   prints every event this program registered, one a
//                        line (testing/catalogue_check.h, format_listing)
//   catalogue_app idle   registers, prints "ready", stays until its input
//                        closes (for a session that describes its events)
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "trace/testing/catalogue_check.h"

// Bounds of this program's tracepoint table, laid out by the linker.
extern struct lttng_ust_tracepoint* const __start_lttng_ust_tracepoints_ptrs[]
    __attribute__((weak, visibility("hidden")));
extern struct lttng_ust_tracepoint* const __stop_lttng_ust_tracepoints_ptrs[]
    __attribute__((weak, visibility("hidden")));

// The probe descriptors of the daemon's providers, and one tracepoint of
// each provider whose definitions live in a library's unit that nothing here
// calls: naming it makes the linker take that unit (and all the provider's
// tracepoints) in, as the daemon's emit sites do.
#define TQ_CATALOGUE_PROVIDER(provider, event)                                  \
  extern const struct lttng_ust_probe_desc lttng_ust__probe_desc___##provider; \
  extern struct lttng_ust_tracepoint lttng_ust_tracepoint_##provider##___##event;
TQ_CATALOGUE_PROVIDER(tq_request, enqueued)
TQ_CATALOGUE_PROVIDER(tq_ts, update)
TQ_CATALOGUE_PROVIDER(log_wb, log_full)
TQ_CATALOGUE_PROVIDER(tq_messenger, peer_connection)
TQ_CATALOGUE_PROVIDER(tq, block_check_init)
TQ_CATALOGUE_PROVIDER(tq_node, node_add)
TQ_CATALOGUE_PROVIDER(tq_device, rset_id)
TQ_CATALOGUE_PROVIDER(thread, run)
TQ_CATALOGUE_PROVIDER(tq_sm, run_event_start)
TQ_CATALOGUE_PROVIDER(tq_grpc_server, BlockInitCheck)
TQ_CATALOGUE_PROVIDER(tq_grpc_client, block_ready)
#undef TQ_CATALOGUE_PROVIDER

namespace {

#define TQ_CATALOGUE_PROVIDER(provider, event) {&lttng_ust__probe_desc___##provider, &lttng_ust_tracepoint_##provider##___##event},
struct Provider {
  const lttng_ust_probe_desc* probes;
  const lttng_ust_tracepoint* anchor;
};
const Provider kProviders[] = {
    TQ_CATALOGUE_PROVIDER(tq_request, enqueued)
    TQ_CATALOGUE_PROVIDER(tq_ts, update)
    TQ_CATALOGUE_PROVIDER(log_wb, log_full)
    TQ_CATALOGUE_PROVIDER(tq_messenger, peer_connection)
    TQ_CATALOGUE_PROVIDER(tq, block_check_init)
    TQ_CATALOGUE_PROVIDER(tq_node, node_add)
    TQ_CATALOGUE_PROVIDER(tq_device, rset_id)
    TQ_CATALOGUE_PROVIDER(thread, run)
    TQ_CATALOGUE_PROVIDER(tq_sm, run_event_start)
    TQ_CATALOGUE_PROVIDER(tq_grpc_server, BlockInitCheck)
    TQ_CATALOGUE_PROVIDER(tq_grpc_client, block_ready)
};
#undef TQ_CATALOGUE_PROVIDER

void wait_for_close() {
  pollfd p{0, POLLIN, 0};
  char buf[64];
  // Bounded: a test that forgets to close our input does not leave us behind.
  while (poll(&p, 1, 60000) > 0 && read(0, buf, sizeof buf) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "idle") == 0) {
    printf("ready\n");
    fflush(stdout);
    wait_for_close();
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "list") == 0) {
    std::vector<const lttng_ust_probe_desc*> probes;
    for (const Provider& p : kProviders) {
      if (p.anchor != nullptr) probes.push_back(p.probes);
    }
    std::vector<const lttng_ust_tracepoint*> tracepoints;
    for (auto* const* t = __start_lttng_ust_tracepoints_ptrs; t != __stop_lttng_ust_tracepoints_ptrs; ++t) {
      if (*t != nullptr) tracepoints.push_back(*t);
    }
    fputs(tq::trace::testing::format_listing(tq::trace::testing::describe_probes(probes, tracepoints)).c_str(),
          stdout);
    return 0;
  }
  fprintf(stderr, "usage: %s list|idle\n", argv[0]);
  return 2;
}
