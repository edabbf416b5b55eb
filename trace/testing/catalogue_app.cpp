// The catalogue program: linked as the daemon is (every probe library whole,
// every unit that defines tracepoints), so that it registers exactly the
// daemon's providers, for the catalogue check.
//
//   catalogue_app list   prints every event this program registered, one a
//                        line (testing/catalogue_check.h, format_listing)
//   catalogue_app idle   registers, prints "ready", stays until its input
//                        closes (for a session that describes its events)
//   catalogue_app emit   fires a fixed set of the daemon's events with the
//                        records and values whose conversions the record
//                        checks read back
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "control/engine/cluster_state.h"
#include "messaging/messenger/messenger.h"
#include "trace/log_wb_tp.h"
#include "trace/testing/catalogue_check.h"
#include "trace/tq_device_store_tp.h"
#include "trace/tq_messenger_tp.h"
#include "trace/tq_node_tp.h"
#include "trace/tq_request_tp.h"
#include "trace/tq_tp.h"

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
TQ_CATALOGUE_PROVIDER(tq_device_store, read_extent_map)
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
    TQ_CATALOGUE_PROVIDER(tq_device_store, read_extent_map)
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

// Events whose records the record checks read, in this order.
void emit() {
  // A 64-bit volume id in frd_reply's 32-bit gid keeps its low bits.
  tracepoint(tq_request, frd_reply, 0x100000002ull, 7);
  // A 64-bit length in a 32-bit size keeps its low bits.
  tracepoint(tq_request, resync_write_done, 1, net::node_id{2}, dm::dev_id{3}, io::off{4096},
             io::len{int64_t(0x100001000)}, 2);
  // A set of three nodes, an empty removal list; the clone's version twice.
  cdb::block_state bs;
  bs.version = 9;
  bs.dev_id = 42;
  bs.size = io::off{1 << 20};
  bs.mounted_on = net::node_id{0xfffffffeu};
  cdb::repl_set set;
  set.nodes = dm::node_list{net::node_id{4}, net::node_id{1}, net::node_id{3}};
  set.pool_ids = {dm::pool_id{11}, dm::pool_id{12}, dm::pool_id{13}};
  bs.repl_sets.push_back(set);
  tracepoint(tq, block_state_clone, 5, "/mnt", &bs);
  tracepoint(tq, block_state_rset, bs.version, &bs, &bs.repl_sets[0]);
  tracepoint(tq, block_state_change, 10, BlockUpdateType::change, &bs, 5, 6);
  tracepoint(tq, block_create, &bs);
  // Node records: one state each for node_add, N states in node order.
  std::vector<node_config> nodes(3);
  nodes[0].state = NodeState::up;
  nodes[1].state = NodeState::down;
  nodes[2].state = NodeState::storage_down;
  tracepoint(tq_node, node_add, 3, net::node_id{1}, &nodes[1]);
  tracepoint(tq, block_init, 3, net::node_id{0}, nodes.size(), nodes.data(), "/base", 1);
  // A replayed write's checksums; a replayed discard has none.
  uint32_t sums[2] = {0xdeadbeef, 5};
  tracepoint(log_wb, pwrite_replay, dm::dev_id{42}, net::node_id{1}, io::len32{8192}, io::off{4096}, sums, 2);
  tracepoint(log_wb, pwrite_replay_discard, dm::dev_id{42}, net::node_id{1}, io::len32{4096}, io::off{0}, nullptr, 0);
  // The btrfs request numbers; a damaged extent's length -1.
  tracepoint(tq_device_store, btrfs_fs_info_start, dm::pool_id{1}, dm::dev_id{2}, 0x8400941full, 0);
  tracepoint(tq_device_store, btrfs_fs_info_start, dm::pool_id{1}, dm::dev_id{2}, 0xd000941eull, 3);
  tracepoint(tq_device_store, extent_error, "/pool/file", 8192, ssize_t(-1));
  // A socket-monitor code the messenger has no name for: an empty event.
  tracepoint(tq_messenger, peer_connection, Messenger::zmq_event_str(0x800), 7, "tcp://127.0.0.1:9");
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
  if (argc == 2 && strcmp(argv[1], "emit") == 0) {
    emit();
    return 0;
  }
  fprintf(stderr, "usage: %s list|idle|emit\n", argv[0]);
  return 2;
}
