// The test request handler between real messengers in one process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "messaging/messenger/messenger_test_util.h"
#include "messaging/messenger/test_handler.h"

namespace net::test {
namespace {

// One reply, delivered on a worker, awaited by the test.
struct reply_box {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<int32_t, uint64_t>> got;
  std::function<void(int32_t, uint64_t)> sink() {
    return [this](int32_t s, uint64_t v) {
      std::lock_guard<std::mutex> g(mu);
      got.emplace(s, v);
      cv.notify_all();
    };
  }
  std::optional<std::pair<int32_t, uint64_t>> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, limit, [&] { return got.has_value(); });
    return got;
  }
};

// Three messengers serving the handler: each op over real links, to the
// node itself, and a refused body; a held request stays outstanding until
// the messenger shuts down and then ends -112.
TEST(TestHandlerTraffic, EchoHoldRelayAndRefusal) {
  const MsgId id = MsgId::device_cache_status;
  const uint32_t me = static_cast<uint32_t>(getpid());
  reply_box echo, self, relayed, held, refused;
  {
    messenger_testing::ClusterOptions o;
    o.before_init = [&](size_t, Messenger& m) { EXPECT_EQ(register_test_handler(m, id), tq::Status::ok); };
    messenger_testing::Cluster c(o);
    // A second registration for the same id is refused.
    EXPECT_EQ(register_test_handler(c[0], id), tq::Status::exists);

    send_test_request(c[0], id, net::node_id(1), test_op::echo, 0, 0, 0, false, echo.sink());
    send_test_request(c[0], id, net::node_id(0), test_op::echo, 0, 0, 0, false, self.sink());
    send_test_request(c[0], id, net::node_id(1), test_op::relay, uint8_t(test_op::echo), 2, 0, true, relayed.sink());
    send_test_request(c[1], id, net::node_id(2), test_op::relay, uint8_t(test_op::relay), 0, 0, false,
                      refused.sink());
    for (auto* b : {&echo, &self, &relayed, &refused}) ASSERT_TRUE(b->wait());
    EXPECT_EQ(*echo.got, std::make_pair(0, uint64_t(me)));
    EXPECT_EQ(*self.got, std::make_pair(0, uint64_t(me)));
    EXPECT_EQ(*relayed.got, std::make_pair(0, uint64_t(me)));
    EXPECT_EQ(refused.got->first, tq::Status::invalid_value);

    // Held by node 2 (this process), so it stays outstanding at node 0.
    const uint64_t before = held_count();
    send_test_request(c[0], id, net::node_id(2), test_op::hold, 0, 0, me, false, held.sink());
    ASSERT_TRUE(tq::testing::wait_until([&] { return held_count() == before + 1; }));
    EXPECT_FALSE(held.wait(std::chrono::milliseconds(0)));
    size_t outstanding = 0;
    messenger_test_access::run_as_owner(c[0], [&] { outstanding = messenger_test_access::outstanding(c[0]); });
    EXPECT_EQ(outstanding, 1u);
  }
  ASSERT_TRUE(held.wait());
  EXPECT_EQ(held.got->first, tq::Status::host_down);
}

}  // namespace
}  // namespace net::test
