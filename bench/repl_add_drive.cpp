// tq-repl-add-drive: one replica-add transfer driven as a volume's
// coordinator drives it, for bench/repl_add_target.sh, or (--checksum) the
// digest queries a new replica sends its sources, for bench/snapshot.sh.
// Joins a local cluster of NODES daemons as node NODES (messaging port
// SELF_PORT; the stand-in control plane announced it with --external-node).
// Transfer: has each SOURCE take snapshot SNAP of VOLUME (unless
// --no-snapshot), sends node TARGET the first transfer of SNAP into its pool
// TARGET and, once the reply came, prints
//   transfer status=S bytes=B seconds=T
// (T from the send to the reply). Exit status 0 when the transfer ended 0.
// --checksum: asks node TARGET COUNT times, one after the other, for the
// digest (get_vol_checksum, md5) of its snapshot SNAP of VOLUME and prints a
// line for each
//   checksum status=S seconds=T digest=D
// (T from the send to the reply). Exit status 0 when every answer was 0.
// Usage: tq-repl-add-drive NODES BASE_PORT SELF_PORT VERSION VOLUME SNAP TARGET [--no-snapshot] SOURCE...
//        tq-repl-add-drive --checksum NODES BASE_PORT SELF_PORT VERSION VOLUME SNAP TARGET COUNT
// BASE_PORT is the launcher's; VERSION the cluster version the stand-in
// printed last.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/e2e/snapshot_queries.h"

namespace {

constexpr auto reply_limit = std::chrono::seconds(1800);

// The digest queries; returns the exit status.
int checksums(tq::e2e::test_peer& peer, uint64_t volume, uint64_t snap, uint32_t target, uint64_t count) {
  int rc = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto pending = peer.send(target, [&](rpc& m) {
      m.make_request<net::get_vol_checksum_req>(msg_hdr::any_version, dm::dev_id(volume), snap,
                                                net::repl_add_checksum_type::md5, true);
    });
    const auto body = peer.wait(*pending, reply_limit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pending.reset();
    const int32_t st = tq::e2e::test_peer::status_of(body);
    std::string digest;
    if (st == 0) {
      // A sound answer holds its digest whole after the head.
      if (body->size() < net::get_vol_checksum_resp::size(0) ||
          body->size() != net::get_vol_checksum_resp::size(net::get_vol_checksum_resp::checksum(body->data()).size())) {
        fprintf(stderr, "tq-repl-add-drive: checksum answer of %zu bytes does not hold its digest\n", body->size());
        return 1;
      }
      digest = std::string(net::get_vol_checksum_resp::checksum(body->data()));
    } else {
      rc = 1;
    }
    printf("checksum status=%d seconds=%.3f digest=%s\n", st, seconds, digest.c_str());
    fflush(stdout);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const bool checksum_mode = argc > 1 && std::string(argv[1]) == "--checksum";
  const int a = checksum_mode ? 2 : 1;  // the first positional argument
  if (argc < a + 8) {  // seven numbers, then a SOURCE or the COUNT
    fprintf(stderr,
            "usage: tq-repl-add-drive NODES BASE_PORT SELF_PORT VERSION VOLUME SNAP TARGET [--no-snapshot] "
            "SOURCE...\n"
            "       tq-repl-add-drive --checksum NODES BASE_PORT SELF_PORT VERSION VOLUME SNAP TARGET COUNT\n");
    return 2;
  }
  const auto num = [&](int i) { return std::strtoull(argv[a + i], nullptr, 10); };
  const uint32_t nodes = uint32_t(num(0));
  const int base = int(num(1)), self_port = int(num(2));
  const uint64_t version = num(3), volume = num(4), snap = num(5);
  const uint32_t target = uint32_t(num(6));
  bool take_snapshot = true;
  std::vector<uint32_t> sources;
  for (int i = a + 7; !checksum_mode && i < argc; ++i) {
    if (std::string(argv[i]) == "--no-snapshot")
      take_snapshot = false;
    else
      sources.push_back(uint32_t(std::strtoull(argv[i], nullptr, 10)));
  }
  tq::e2e::test_peer peer(nodes, base, self_port);
  peer.join(version);
  if (!peer.joined()) {
    fprintf(stderr, "tq-repl-add-drive: could not join\n");
    return 1;
  }
  if (checksum_mode) {
    const int rc = checksums(peer, volume, snap, target, num(7));
    peer.stop();
    return rc;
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
  const auto body = peer.wait(*pending, reply_limit);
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
