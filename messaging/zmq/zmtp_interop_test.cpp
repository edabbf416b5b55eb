// Interoperability with stock ZeroMQ (libzmq 4.3, ZMTP 3.1 greetings)
// through the Debian Python binding in a separate process. Skipped when
// python3-zmq is not installed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "messaging/zmq/zmtp_test_util.h"

namespace zmq::test {
namespace {

const char* python = "/usr/bin/python3";

std::string script() { return std::string(TQ_ZMQ_TESTDATA) + "/stock_peer.py"; }

bool have_stock_zmq() {
  std::string cmd = std::string(python) + " -c 'import zmq' >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// A stock peer process; its standard output is read line by line.
struct stock_peer {
  FILE* out = nullptr;
  // The 30-second timeout ends a hung peer, so line() and wait() return and the test fails instead
  // of blocking.
  explicit stock_peer(const std::string& args) {
    std::string cmd = std::string("timeout 30 ") + python + " " + script() + " " + args;
    out = popen(cmd.c_str(), "r");
  }
  // Returns an empty string at end of output as well as for a blank line; a line over 511
  // characters arrives in pieces.
  std::string line() {
    char buf[512];
    if (!out || !fgets(buf, sizeof buf, out)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int wait() {
    // pclose waits for the process to exit. Clearing out afterwards keeps the destructor from
    // closing the stream twice.
    int st = pclose(out);
    out = nullptr;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~stock_peer() {
    if (out) pclose(out);
  }
};

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before the context exists; TearDown still runs and relies on ctx_
    // being null then.
    if (!have_stock_zmq()) GTEST_SKIP() << "python3-zmq is not installed";
    ctx_ = zctx_new();
  }
  void TearDown() override {
    if (!ctx_) return;
    // Sockets go first, because terminating the context closes none of them.
    for (auto* s : socks_) s->close();
    zctx_deleter()(ctx_);
  }
  // The wildcard lets the system pick a free port, which the tests read back through endpoint_of.
  socket_base_t* server() {
    auto* s = zmq_make_server_sock(ctx_, ZMQ_TQ_SERVER, "tcp://127.0.0.1:*", &collector::callback, &col_,
                                   &decoder::ops);
    socks_.push_back(s);
    return s;
  }
  ctx_t* ctx_ = nullptr;
  std::vector<socket_base_t*> socks_;
  collector col_;
};

TEST_F(Interop, StockDealerReachesTheCallbackWithItsIdAndGetsItsReply) {
  auto* srv = server();
  const int n = 20;
  stock_peer peer("dealer " + std::to_string(port_of(endpoint_of(srv))) + " " + std::to_string(n));
  ASSERT_TRUE(col_.wait(n));
  for (int i = 0; i < n; ++i) {
    auto r = col_.pop();
    // The low byte of the id is the identity's length and the bytes above it are the identity:
    // 0x70103 is length 3, then 01 07 00.
    EXPECT_EQ(r->msg_id(), 0x70103u);
    // Sizes run from 1 byte at i = 0 to 704 at i = 19, so both short and long frames are covered;
    // the first byte checks the order.
    ASSERT_EQ(r->msg().size(), size_t(1 + i * 37));
    EXPECT_EQ(static_cast<uint8_t*>(r->msg().iov()[0].iov_base)[0], uint8_t(i));
  }
  msg_t m;
  m.init_size(5);
  std::memcpy(m.data(), "pong!", 5);
  m.set_id(0x70103);
  ASSERT_EQ(srv->send(&m, 0), 0);
  EXPECT_EQ(peer.line(), "reply pong!");
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(Interop, StockAnonymousDealerGetsItsReply) {
  auto* srv = server();
  stock_peer peer("anon " + std::to_string(port_of(endpoint_of(srv))));
  msg_t in;
  in.init();
  ASSERT_TRUE(recv_within(srv, &in));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in.iov()[0].iov_base), in.size()), "hello from anon");
  msg_t m;
  m.init_size(9);
  std::memcpy(m.data(), "pong-anon", 9);
  // An anonymous peer has no identity to build an id from, so the reply is routed by the id
  // stamped on its message, read before in is closed.
  m.set_id(in.id());
  in.close();
  ASSERT_EQ(srv->send(&m, 0), 0);
  EXPECT_EQ(peer.line(), "reply pong-anon");
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(Interop, StockMultiPartMessageIsDropped) {
  auto* srv = server();
  stock_peer peer("multipart " + std::to_string(port_of(endpoint_of(srv))));
  msg_t probe;
  probe.init();
  auto dropped = rpc_recv(srv, 0);
  EXPECT_FALSE(dropped->has_body());
  zmq_msg next;
  // Getting the following message whole shows that the drop consumed every frame of the multi-part
  // one. Both are read from the queue, not the callback.
  ASSERT_EQ(zmsg_recv(srv, 0, &next), 0);
  EXPECT_EQ(next->id(), 0x70203u);
  EXPECT_EQ(next->size(), 6u);
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(Interop, OurDealerTalksToAStockRouter) {
  stock_peer peer("router");
  std::string port = peer.line();
  ASSERT_FALSE(port.empty());
  uint8_t id[3] = {1, 7, 0};
  std::string ep = "tcp://127.0.0.1:" + port;
  auto* d = zmq_make_client_sock_with_id(ctx_, ZMQ_DEALER, id, 3, ep.c_str(), 30);
  ASSERT_NE(d, nullptr);
  socks_.push_back(d);
  msg_t m;
  // 70000 bytes exceeds the 255 a short frame can carry, so this sends a long frame to the stock
  // router.
  fill_msg(m, 70000, 1);
  ASSERT_EQ(d->send(&m, 0), 0);
  EXPECT_EQ(peer.line(), "from 010700 frames 1 size 70000");
  msg_t r;
  r.init();
  ASSERT_TRUE(recv_within(d, &r));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data()), r.size()), "reply");
  r.close();
  msg_t ack;
  ack.init_size(3);
  ASSERT_EQ(d->send(&ack, 0), 0);
  EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
}  // namespace zmq::test
