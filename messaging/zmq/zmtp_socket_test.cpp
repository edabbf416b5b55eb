// In-process PAIR channels, socket options reaching the TCP connection,
// and failures of a peer's connection that must stay ordinary events.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include "messaging/zmq/zmtp_test_util.h"

namespace zmq::test {
namespace {

class Sockets : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = zctx_new(); }
  void TearDown() override {
    for (auto it = socks_.rbegin(); it != socks_.rend(); ++it) (*it)->close();
    zctx_deleter()(ctx_);
  }
  socket_base_t* keep(socket_base_t* s) {
    if (s) socks_.push_back(s);
    return s;
  }
  ctx_t* ctx_ = nullptr;
  std::vector<socket_base_t*> socks_;
};

TEST_F(Sockets, InprocPairCarriesBothWaysInOrderWithParts) {
  auto* a = keep(zmq_make_server_sock(ctx_, ZMQ_PAIR, "inproc://control", nullptr, nullptr, nullptr));
  ASSERT_NE(a, nullptr);
  auto* b = keep(zmq_make_client_sock(ctx_, ZMQ_PAIR, "inproc://control"));
  ASSERT_NE(b, nullptr);
  // A second bind of the same name fails; a connect to no name fails.
  EXPECT_EQ(zmq_make_server_sock(ctx_, ZMQ_PAIR, "inproc://control", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(zmq_make_client_sock(ctx_, ZMQ_PAIR, "inproc://nobody"), nullptr);
  for (uint32_t i = 0; i < 100; ++i) {
    msg_t m;
    fill_msg(m, 10 + i, i);
    ASSERT_EQ(zmq_msg_sendr(&m, i % 2 ? a : b, 0), 0);
  }
  for (uint32_t i = 0; i < 100; ++i) {
    msg_t r;
    r.init();
    ASSERT_TRUE(recv_within(i % 2 ? b : a, &r));
    EXPECT_TRUE(check_msg(r, 10 + i, i)) << i;
    r.close();
  }
  // Two frames arrive as one message with more on the first.
  msg_t p1, p2;
  fill_msg(p1, 3, 1);
  fill_msg(p2, 4, 2);
  ASSERT_EQ(zmq_msg_sendr(&p1, b, ZMQ_SNDMORE), 0);
  ASSERT_EQ(zmq_msg_sendr(&p2, b, 0), 0);
  zmq_msg frames[2];
  ASSERT_EQ(zmq_recv_frames(a, frames, 2), 0);
  EXPECT_TRUE(check_msg(*frames[1].get(), 4, 2));
  EXPECT_FALSE(frames[1]->flags() & msg_t::more);
}

TEST_F(Sockets, KeepAliveAndBufferOptionsReachTheConnection) {
  auto* srv = keep(zmq_make_server_sock(ctx_, ZMQ_TQ_SERVER, "tcp://127.0.0.1:*", nullptr, nullptr, nullptr));
  ASSERT_NE(srv, nullptr);
  // Options are set before connecting, so the socket is made by hand.
  auto* d = keep(socket_base_t::create(ZMQ_DEALER, ctx_, 0, 0));
  ASSERT_EQ(zmq_setsockbuf(d, 256 * 1024, 512 * 1024), 0);
  int one = 1, idle = 17;
  ASSERT_EQ(d->setsockopt(ZMQ_TCP_KEEPALIVE, &one, sizeof one), 0);
  ASSERT_EQ(d->setsockopt(ZMQ_TCP_KEEPALIVE_IDLE, &idle, sizeof idle), 0);
  ASSERT_EQ(d->monitor("inproc://mon-opts", ZMQ_EVENT_CONNECTED), 0);
  auto* mon = keep(zmq_make_client_sock(ctx_, ZMQ_PAIR, "inproc://mon-opts"));
  ASSERT_EQ(zmq_connectr(d, endpoint_of(srv).c_str()), 0);
  zmq_sock_event ev;
  ASSERT_TRUE(next_event(mon, &ev));
  ASSERT_EQ(ev.hdr.event, ZMQ_EVENT_CONNECTED);
  EXPECT_EQ(ev.addr, "127.0.0.1");
  int fd = ev.hdr.data, v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  EXPECT_EQ(v, 17);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
  EXPECT_GE(v, 256 * 1024);  // the kernel doubles what it is given
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
  EXPECT_GE(v, 512 * 1024);
}

TEST_F(Sockets, PeerResetWithOutputPendingLeavesTheServerUsable) {
  // Writes to the reset connection fail (without SIGPIPE, whose default
  // action would end this process); only that connection ends.
  collector col;
  auto* srv = keep(zmq_make_server_sock(ctx_, ZMQ_TQ_SERVER, "tcp://127.0.0.1:*", &collector::callback, &col,
                                        &decoder::ops));
  {
    raw_peer p(port_of(endpoint_of(srv)));
    ASSERT_TRUE(p.greet());
    ASSERT_TRUE(p.ready("\x01\x0b\x00"));
    ASSERT_TRUE(p.send(raw_peer::frame({1, 2, 3}, 0)));
    ASSERT_TRUE(col.wait(1));
    // More than the socket buffers hold: the server still has output
    // queued when the peer closes with unread data (a reset).
    for (int i = 0; i < 2000; ++i) {
      msg_t m;
      fill_msg(m, 3000, i);
      m.set_id(0xb0103);
      ASSERT_EQ(srv->send(&m, 0), 0);
    }
  }  // closed
  // The server stays usable: a new peer of the same identity gets through.
  raw_peer q(port_of(endpoint_of(srv)));
  ASSERT_TRUE(q.greet());
  ASSERT_TRUE(q.ready("\x01\x0b\x00"));
  ASSERT_TRUE(q.send(raw_peer::frame({4, 5, 6}, 0)));
  ASSERT_TRUE(col.wait(2));
}

TEST(DecoderErrors, AReadErrorIsAConnectionErrorNotAnAssertion) {
  // A descriptor that is not a socket: readv fails with EBADF.
  void* st = decoder::create(0);
  decoder_ops::read_result r;
  decoder::read(st, -1, &r);
  EXPECT_EQ(r.msg, nullptr);
  EXPECT_EQ(r.error, connection_error);
  decoder::destroy(st);
}

}  // namespace
}  // namespace zmq::test
