// Many machines on three nodes sending to every node at once (this one
// included) under a small credit budget: every request gets exactly its
// own reply, and once all are answered every count is back where it
// started. Bounded in count (a few seconds at most).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/messenger/request_test_util.h"

namespace {

using namespace messenger_testing;
using access = messenger_test_access;

constexpr MsgId test_id = MsgId::read_clone;
constexpr uint32_t budget = 8;

TEST(MessengerStress, EveryRequestGetsItsReplyAndEveryCountReturns) {
  Server server(/*hold=*/false);
  ClusterOptions o;
  o.conf.remote_rpc_mem = budget * 4096;
  o.workers = 3;
  o.before_init = [&server](size_t, Messenger& m) { m.register_handler(test_id, server.handler(m)); };
  Cluster c(o);

  constexpr int callers_per_node = 3, requests = 120;
  std::vector<std::unique_ptr<Caller>> callers;
  std::vector<std::vector<uint32_t>> sent(3 * callers_per_node);
  std::mt19937 rng(7);
  for (size_t n = 0; n < 3; ++n)
    for (int k = 0; k < callers_per_node; ++k) callers.push_back(std::make_unique<Caller>(c[n]));
  // Interleaved, so that every caller has requests in flight together.
  for (int r = 0; r < requests; ++r) {
    for (size_t i = 0; i < callers.size(); ++i) {
      const net::node_id to(uint32_t(rng() % 3));
      // A few requests carry a data page: two credits.
      const size_t pad = rng() % 8 == 0 ? 4096 : 0;
      rpc body = request_body(test_id, uint32_t(i * requests + r), 1, pad);
      body.data_added(pad);
      callers[i]->send(to, std::move(body));
      sent[i].push_back(uint32_t(i * requests + r));
    }
  }
  for (size_t i = 0; i < callers.size(); ++i) {
    ASSERT_TRUE(callers[i]->wait_replies(requests)) << i;
    std::vector<uint32_t> got;
    for (auto& r : callers[i]->replies()) {
      EXPECT_EQ(r.status, tq::Status::ok);
      got.push_back(r.tag);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, sent[i]) << i;
  }
  EXPECT_EQ(server.count(), callers.size() * requests);

  // Everything is answered: no entry, nothing counted out or in progress,
  // every responder budget whole, and every credit back in its pool. (A
  // ping's reply may still wait for its link: it goes at the next tick.)
  for (size_t n = 0; n < 3; ++n) {
    Messenger& m = c[n];
    EXPECT_TRUE(tq::testing::wait_until([&] {
      size_t busy = 0;
      access::run_as_owner(m, [&] {
        for (uint32_t p = 0; p < 3; ++p) busy += m.peer(p).num_outstanding_requests();
      });
      return busy == 0;
    }));
  }
  for (size_t n = 0; n < 3; ++n) {
    Messenger& m = c[n];
    access::run_as_owner(m, [&] {
      EXPECT_EQ(access::outstanding(m), 0u) << n;
      for (uint32_t p = 0; p < 3; ++p) {
        const Peer& peer = m.peer(p);
        EXPECT_EQ(peer.num_request_out(), 0) << n << "->" << p;
        EXPECT_EQ(peer.num_outstanding_requests(), 0u) << n << "<-" << p;
        if (p != n) {
          EXPECT_EQ(peer.credits(), budget) << n << "<-" << p;
          EXPECT_EQ(peer.ack_seq(), peer.send_seq()) << n << "->" << p;
        }
      }
    });
    for (uint32_t p = 0; p < 3; ++p) {
      if (p == n) continue;
      EXPECT_EQ(m.peer(p).pool().allocated_unsafe(), 0u) << n << "->" << p;
    }
  }
}

}  // namespace
