// The snapshot questions a joined test node asks a daemon as a volume's
// coordinator or a new replica would: take a snapshot of its replica
// (clone), walk the difference of two snapshots, the digest of one. Each
// waits for its reply (test_peer::ask's limit).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "tools/e2e/test_peer.h"

namespace tq::e2e {

using extents = std::vector<std::pair<uint64_t, uint64_t>>;  // [start, end) in bytes

// Node `node` snapshots its replica of `volume` as `snap`; the reply's status.
inline int32_t clone_on(test_peer& peer, uint32_t node, uint64_t volume, uint64_t snap) {
  return test_peer::status_of(peer.ask(node, [&](rpc& m) {
    m.make_request<net::clone_req>(MsgId::clone, msg_hdr::any_version, dm::dev_id(volume), snap, true,
                                   net::Timestamp{});
  }));
}

// The difference of `clone` against `prev` on `node`, batch by batch of
// one extent; nothing when a batch failed or did not fit its query.
inline std::optional<extents> difference(test_peer& peer, uint32_t node, uint64_t volume, uint64_t clone,
                                         uint64_t prev) {
  extents all;
  uint64_t from = 0;
  for (int i = 0; i < 1000; ++i) {
    auto body = peer.ask(node, [&](rpc& m) {
      m.make_request<net::get_diff_extents_req>(msg_hdr::any_version, dm::dev_id(volume), clone, prev,
                                                io::off(from), 1u);
    });
    if (test_peer::status_of(body) != 0 || body->size() < net::get_diff_extents_resp::size(0)) return std::nullopt;
    const auto head = wire::load<net::get_diff_extents_resp>(body->data());
    if (head.num_extents_ > 1 || body->size() != net::get_diff_extents_resp::size(head.num_extents_))
      return std::nullopt;
    if (head.num_extents_ == 1) {
      const auto e = net::get_diff_extents_resp::extent_at(body->data(), 0);
      all.emplace_back(e.offset, e.offset + 4096 * e.num_blocks);
      from = all.back().second;
    }
    if (head.eof_ != 0) return all;
    if (head.num_extents_ == 0) return std::nullopt;
  }
  return std::nullopt;
}

// The digest of snapshot `clone` of `volume` on `node`, or "status N".
inline std::string digest(test_peer& peer, uint32_t node, uint64_t volume, uint64_t clone,
                          net::repl_add_checksum_type type = net::repl_add_checksum_type::md5) {
  auto body = peer.ask(node, [&](rpc& m) {
    m.make_request<net::get_vol_checksum_req>(msg_hdr::any_version, dm::dev_id(volume), clone, type, true);
  });
  const int32_t st = test_peer::status_of(body);
  if (st != 0) return "status " + std::to_string(st);
  return std::string(net::get_vol_checksum_resp::checksum(body->data()));
}

}  // namespace tq::e2e
