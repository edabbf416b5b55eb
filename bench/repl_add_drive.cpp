// tq-repl-add-drive: one replica-add transfer driven as a volume's
// coordinator drives it, for bench/repl_add_target.sh. Joins a local cluster
// of NODES daemons as node NODES (messaging port SELF_PORT; the stand-in
// control plane announced it with --external-node), has each SOURCE take
// snapshot SNAP of VOLUME (unless --no-snapshot), sends node TARGET the
// first transfer of SNAP into its pool TARGET and, once the reply came,
// prints
//   transfer status=S bytes=B seconds=T
// (T from the send to the reply). Exit status 0 when the transfer ended 0.
// Usage: tq-repl-add-drive NODES BASE_PORT SELF_PORT VERSION VOLUME SNAP TARGET [--no-snapshot] SOURCE...
// BASE_PORT is the launcher's; VERSION the cluster version the stand-in
// printed last.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/e2e/snapshot_queries.h"

int main(int argc, char** argv) {
  if (argc < 9) {
    fprintf(stderr,
            "usage: tq-repl-add-drive NODES BASE_PORT SELF_PORT VERSION VOLUME SNAP TARGET [--no-snapshot] "
            "SOURCE...\n");
    return 2;
  }
  const auto num = [&](int i) { return std::strtoull(argv[i], nullptr, 10); };
  const uint32_t nodes = uint32_t(num(1));
  const int base = int(num(2)), self_port = int(num(3));
  const uint64_t version = num(4), volume = num(5), snap = num(6);
  const uint32_t target = uint32_t(num(7));
  bool take_snapshot = true;
  std::vector<uint32_t> sources;
  for (int i = 8; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-snapshot")
      take_snapshot = false;
    else
      sources.push_back(uint32_t(num(i)));
  }
  tq::e2e::test_peer peer(nodes, base, self_port);
  peer.join(version);
  if (!peer.joined()) {
    fprintf(stderr, "tq-repl-add-drive: could not join\n");
    return 1;
  }
  for (uint32_t n : take_snapshot ? sources : std::vector<uint32_t>{}) {
    const int32_t st = tq::e2e::clone_on(peer, n, volume, snap);
    if (st != 0) {
      fprintf(stderr, "tq-repl-add-drive: snapshot %lu on node %u: %d\n", (unsigned long)snap, n, st);
      return 1;
    }
  }
  peer.messenger().version_change(version);
  const auto start = std::chrono::steady_clock::now();
  auto pending = peer.send(target, [&](rpc& m) {
    net::Timestamp ts;
    ts.version_ = version;
    m.make_request<net::repl_add_snap_txfer>(cdb::version(version), dm::dev_id(volume), dm::dev_id(volume), snap,
                                             dm::dev_id(0), dm::pool_id(target), dm::rset_id(0), io::off(0), false,
                                             false, ts);
  });
  const auto body = peer.wait(*pending, std::chrono::seconds(1800));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!body || body->size() < sizeof(net::v2::repl_add_rcv_status_resp)) {
    fprintf(stderr, "tq-repl-add-drive: no reply to the transfer\n");
    return 1;
  }
  net::repl_add_status st(0);
  std::memcpy(static_cast<void*>(&st), body->data(), std::min(body->size(), sizeof(st)));
  printf("transfer status=%d bytes=%lu seconds=%.3f\n", st.status_.value(), (unsigned long)st.bytes_done_.to_ulong(),
         seconds);
  pending.reset();
  peer.stop();
  return st.status_.is_ok() ? 0 : 1;
}
