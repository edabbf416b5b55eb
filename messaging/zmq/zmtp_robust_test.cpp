// A running server socket that admits identities, against misbehaving raw
// peers: each bad peer is disconnected, nothing is allocated for refused
// frames, the memory of frames being received stays within its budget and
// goes back when their connections end, and a good link keeps working
// throughout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "messaging/zmq/zmtp_test_util.h"

namespace zmq::test {
namespace {

class Robust : public ::testing::Test {
 protected:
  // Frames being received may hold this much here (small enough for a test
  // to reach it).
  static constexpr size_t budget = size_t(8) << 20;

  void SetUp() override {
    decoder::set_partial_limit(budget);
    ctx_ = zctx_new();
    srv_ = zmq_make_server_sock(ctx_, ZMQ_TQ_SERVER, "tcp://127.0.0.1:*", &collector::callback, &col_, &decoder::ops,
                                &admit_);
    ASSERT_NE(srv_, nullptr);
    ep_ = endpoint_of(srv_);
    port_ = port_of(ep_);
    uint8_t id[3] = {1, 2, 0};
    good_ = zmq_make_client_sock_with_id(ctx_, ZMQ_DEALER, id, 3, ep_.c_str(), 30);
    ASSERT_NE(good_, nullptr);
  }
  void TearDown() override {
    good_->close();
    srv_->close();
    zctx_deleter()(ctx_);
    decoder::set_partial_limit(decoder::default_partial_limit);
  }
  // Every identity is admitted: what a connection may send before it showed
  // one is what the tests look at.
  static bool admit_all(void*, const void*, size_t, const ::sockaddr_in*) { return true; }
  // A raw peer through the handshake with the given identity.
  std::unique_ptr<raw_peer> admitted(const std::string& identity) {
    auto p = std::make_unique<raw_peer>(port_);
    EXPECT_TRUE(p->greet());
    EXPECT_TRUE(p->ready(identity));
    return p;
  }
  // The good link still delivers.
  void expect_good_link_works() {
    size_t before = col_.size();
    msg_t m;
    fill_msg(m, 50, seq_);
    ASSERT_EQ(good_->send(&m, 0), 0);
    ASSERT_TRUE(col_.wait(before + 1));
    rpc::uptr r;
    while (col_.size()) r = col_.pop();
    EXPECT_EQ(r->msg_id(), 0x20103u);
    EXPECT_TRUE(check_msg(r->msg(), 50, seq_));
    ++seq_;
  }
  static std::vector<uint8_t> u32le(std::vector<uint8_t> b, size_t at, uint32_t v) {
    std::memcpy(&b[at], &v, 4);
    return b;
  }

  const admit_opt admit_{&admit_all, nullptr};
  ctx_t* ctx_ = nullptr;
  socket_base_t* srv_ = nullptr;
  socket_base_t* good_ = nullptr;
  std::string ep_;
  int port_ = 0;
  collector col_;
  uint32_t seq_ = 0;
};

std::vector<uint8_t> long_head(uint64_t n, uint8_t flags = 0) {
  std::vector<uint8_t> f{uint8_t(flags | 2)};
  for (int i = 7; i >= 0; --i) f.push_back(uint8_t(n >> (8 * i)));
  return f;
}

// A long frame head announcing n bytes followed by the first `body` of them.
std::vector<uint8_t> head_and_part(uint64_t n, size_t body, uint8_t flags = 0) {
  auto f = long_head(n, flags);
  f.resize(f.size() + body, 0x5a);
  return f;
}

// A write_proxy head: a frame announcing `frame` bytes, then transport
// header, proxy head with n targets and the body size.
std::vector<uint8_t> proxy_head(uint64_t frame, uint32_t n, int32_t data_len) {
  auto f = long_head(frame);
  f.resize(9 + 40 + 4 * size_t(n) + 4 + 160, 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
  put(9, 2);
  put(13, 2);
  put(25, 27);
  put(45, n);
  put(49 + 4 * size_t(n), uint32_t(data_len));
  return f;
}

TEST_F(Robust, BadPeersAreDisconnectedOthersUnaffected) {
  expect_good_link_works();
  std::vector<uint8_t> random(300);
  uint32_t x = 7;
  for (auto& b : random) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  random[0] = 0x17;  // not a versioned greeting
  std::vector<uint8_t> no_version(64, 0);
  no_version[0] = 0xff;
  no_version[9] = 0x7e;

  struct step {
    const char* what;
    const char* mech;      // greeting to send, null for raw bytes only
    uint8_t major;
    const char* identity;  // READY to send, null for none
    const char* type;
    std::vector<uint8_t> bytes;
    int built = -1;  // frames the decoder builds; -1: the READY alone when one is sent
  } cases[] = {
      {"random bytes", nullptr, 0, nullptr, nullptr, random},
      {"unversioned greeting", nullptr, 0, nullptr, nullptr, no_version},
      {"revision 1 (ZMTP 2.0)", "NULL", 1, nullptr, nullptr, {}},
      {"PLAIN peer", "PLAIN", 3, nullptr, nullptr, {}},
      {"CURVE peer", "CURVE", 3, nullptr, nullptr, {}},
      {"identity of 8 bytes", "NULL", 3, "\x01\x02\x03\x04\x05\x06\x07\x08", "DEALER", {}},
      {"incompatible socket type", "NULL", 3, "\x01\x05\x00", "PUB", {}},
      {"data before READY", "NULL", 3, nullptr, nullptr, {0, 3, 1, 2, 3}},
      {"frame of 100 MB", "NULL", 3, "\x01\x05\x00", "DEALER", long_head(104857600)},
      {"frame of 2^63 bytes", "NULL", 3, "\x01\x05\x00", "DEALER", long_head(1ull << 63)},
      {"write_proxy with 33 targets", "NULL", 3, "\x01\x05\x00", "DEALER", proxy_head(1 << 20, 33, 8192)},
      {"write_proxy with negative length", "NULL", 3, "\x01\x05\x00", "DEALER", proxy_head(1 << 20, 3, -8192)},
      {"write_proxy with unaligned length", "NULL", 3, "\x01\x05\x00", "DEALER", proxy_head(1 << 20, 3, 5000)},
      {"write_proxy data beyond the frame", "NULL", 3, "\x01\x05\x00", "DEALER", proxy_head(8192, 3, 8192)},
      // Before an admitted identity a connection carries small frames only.
      {"READY announcing 100 MiB - 1", "NULL", 3, nullptr, nullptr, head_and_part(104857599, 4096, 4), 0},
      {"READY of 513 bytes", "NULL", 3, nullptr, nullptr, raw_peer::frame(std::vector<uint8_t>(513, 1), 4), 0},
      {"anonymous frame announcing 100 MiB - 1", "NULL", 3, "", "DEALER", head_and_part(104857599, 4096)},
      {"anonymous frame of 513 bytes", "NULL", 3, "", "DEALER", raw_peer::frame(std::vector<uint8_t>(513, 7), 0)},
      // An admitted peer is bounded by the budget of frames being received.
      {"frame past the budget of frames being received", "NULL", 3, "\x01\x05\x00", "DEALER",
       head_and_part(budget + 1, 4096)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto frames = stats().frames_decoded.load();
    raw_peer p(port_);
    ASSERT_GE(p.fd, 0);
    if (c.mech) {
      ASSERT_TRUE(p.greet(c.mech, c.major));
    }
    if (c.identity) {
      ASSERT_TRUE(p.ready(c.identity, c.type));
    }
    if (!c.bytes.empty()) p.send(c.bytes);
    EXPECT_TRUE(p.closed_within());
    // Only the READY command was built; nothing for the refused frame.
    if (c.built >= 0) {
      EXPECT_EQ(stats().frames_decoded.load(), frames + uint64_t(c.built));
    } else if (c.identity) {
      EXPECT_EQ(stats().frames_decoded.load(), frames + 1);
    }
    EXPECT_EQ(decoder::partial_bytes(), 0u);
    expect_good_link_works();
  }
}

// The control cases of the rows above: an anonymous peer's frames up to the
// limit (heartbeats are far smaller) reach the socket's queue, and an
// admitted peer's large frames are not limited by it.
TEST_F(Robust, SmallFramesOfAnonymousPeersAndLargeFramesOfAdmittedOnesPass) {
  raw_peer anon(port_);
  ASSERT_TRUE(anon.greet());
  ASSERT_TRUE(anon.ready(""));
  std::vector<uint8_t> body(max_unadmitted_frame, 3);
  ASSERT_TRUE(anon.send(raw_peer::frame(body, 0)));
  ASSERT_TRUE(wait_until([&] {
    size_t len = sizeof(int);
    int ev = 0;
    srv_->getsockopt(ZMQ_EVENTS, &ev, &len);
    return (ev & ZMQ_POLLIN) != 0;
  }));
  msg_t in;
  in.init();
  ASSERT_EQ(srv_->recv(&in, ZMQ_DONTWAIT), 0);
  EXPECT_EQ(in.size(), max_unadmitted_frame);
  in.close();

  auto named = admitted("\x01\x06\x00");
  ASSERT_TRUE(named->send(raw_peer::frame(std::vector<uint8_t>(1 << 20, 9), 0)));
  ASSERT_TRUE(col_.wait(1));
  auto r = col_.pop();
  EXPECT_EQ(r->msg().size(), size_t(1) << 20);
  EXPECT_EQ(r->msg_id(), 0x00060102u);  // two identity bytes: the literal ends at its NUL
  EXPECT_TRUE(anon.open_for(100ms));
}

// Frames being received on all connections share one budget: two partial
// frames hold their announced sizes, a third that would pass the budget
// closes its connection, and what a frame held goes back when it completes
// or its connection ends half-way.
TEST_F(Robust, FramesBeingReceivedShareOneBudget) {
  constexpr size_t mib = size_t(1) << 20;
  auto a = admitted("\x01\x05\x00");
  auto b = admitted("\x01\x06\x00");
  ASSERT_TRUE(a->send(head_and_part(3 * mib, 1000)));
  ASSERT_TRUE(b->send(head_and_part(3 * mib, 1000)));
  ASSERT_TRUE(wait_until([] { return decoder::partial_bytes() == 6 * mib; })) << decoder::partial_bytes();
  auto c = admitted("\x01\x07\x00");
  ASSERT_TRUE(c->send(head_and_part(3 * mib, 1000)));
  EXPECT_TRUE(c->closed_within());
  EXPECT_EQ(decoder::partial_bytes(), 6 * mib);
  // The rest of a's frame: it is delivered and gives its share back.
  ASSERT_TRUE(a->send(std::vector<uint8_t>(3 * mib - 1000, 0x5a)));
  ASSERT_TRUE(col_.wait(1));
  EXPECT_EQ(col_.pop()->msg().size(), 3 * mib);
  EXPECT_TRUE(wait_until([] { return decoder::partial_bytes() == 3 * mib; })) << decoder::partial_bytes();
  // b goes away half-way: its frame is freed with its connection.
  b.reset();
  EXPECT_TRUE(wait_until([] { return decoder::partial_bytes() == 0; })) << decoder::partial_bytes();
  expect_good_link_works();
}

// The resident size of this process, in bytes.
size_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  size_t total = 0, resident = 0;
  f >> total >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

// Peers that announce a frame, send half of it and go away, again and again:
// every half-filled frame is freed with its connection, so the budget comes
// back to nothing and the resident size stays flat (the address sanitizer's
// leak check at exit covers the same under that build, whose quarantine
// keeps freed memory resident on purpose).
TEST_F(Robust, ConnectionsCutMidFrameLeaveNothingBehind) {
  constexpr size_t frame = size_t(1) << 20;
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto p = admitted("\x01\x05\x00");
      ASSERT_TRUE(p->send(head_and_part(frame, frame / 2)));
      // The peer ends its side: the server reads the half into the frame,
      // then the end, and closes the connection.
      ASSERT_EQ(::shutdown(p->fd, SHUT_WR), 0);
      ASSERT_TRUE(p->closed_within());
    }
    ASSERT_TRUE(wait_until([] { return decoder::partial_bytes() == 0; })) << decoder::partial_bytes();
  };
  round(20);  // pools, threads and the allocator's arenas settle first
  const size_t before = resident_bytes();
  round(200);
  const size_t grown = resident_bytes() > before ? resident_bytes() - before : 0;
#if !defined(__SANITIZE_ADDRESS__)
  // 200 leaked halves would be 100 MiB.
  EXPECT_LT(grown, size_t(32) << 20) << "resident size grew by " << grown << " bytes";
#else
  (void)grown;
#endif
  expect_good_link_works();
}

TEST_F(Robust, SilentPeerIsDisconnectedAtTheHandshakeDeadline) {
  auto* srv = socket_base_t::create(ZMQ_TQ_SERVER, ctx_, 0, 0);
  int ivl = 200;
  ASSERT_EQ(srv->setsockopt(ZMQ_HANDSHAKE_IVL, &ivl, sizeof ivl), 0);
  ASSERT_EQ(srv->bind("tcp://127.0.0.1:*"), 0);
  {
    raw_peer silent(port_of(endpoint_of(srv)));
    EXPECT_TRUE(silent.closed_within());
    raw_peer half(port_of(endpoint_of(srv)));
    ASSERT_TRUE(half.greet());  // greeting, but never READY
    EXPECT_TRUE(half.closed_within());
  }
  srv->close();
  expect_good_link_works();  // the default deadline left it alone
}

TEST_F(Robust, ShortIdentityOverRawPeerIsAccepted) {
  // The control case of the table above: a well-behaved raw peer of 7
  // identity bytes reaches the callback with its id.
  raw_peer p(port_);
  ASSERT_TRUE(p.greet("NULL", 3, 1));
  ASSERT_TRUE(p.ready(std::string("\x01\x02\x03\x04\x05\x06\x07", 7)));
  ASSERT_TRUE(p.send(raw_peer::frame({9, 8, 7}, 0)));
  ASSERT_TRUE(col_.wait(1));
  auto r = col_.pop();
  EXPECT_EQ(r->msg_id(), 0x0706050403020107ull);
  EXPECT_EQ(r->msg().size(), 3u);
}

TEST_F(Robust, MultiPartMessagesAreDroppedAndTheConnectionLeavesTheCallback) {
  raw_peer p(port_);
  ASSERT_TRUE(p.greet());
  ASSERT_TRUE(p.ready("\x02\x09"));
  // A request of two frames, then a single-frame request.
  std::vector<uint8_t> req(30, 0);
  req[0] = 2;
  req[4] = 2;
  req[16] = 16;
  auto a = raw_peer::frame(req, 1), b = raw_peer::frame(req, 0), c = raw_peer::frame(req, 0);
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  ASSERT_TRUE(p.send(a));
  msg_t probe;
  probe.init();
  // The multi-part one is dropped ("too many frames in msg").
  ASSERT_TRUE(wait_until([&] {
    size_t len = sizeof(int);
    int ev = 0;
    srv_->getsockopt(ZMQ_EVENTS, &ev, &len);
    return (ev & ZMQ_POLLIN) != 0;
  }));
  auto dropped = rpc_recv(srv_, 0);
  EXPECT_FALSE(dropped->has_body());
  // The next message of that connection also comes through the queue.
  auto next = rpc_recv(srv_, 0);
  ASSERT_TRUE(next->has_body());
  EXPECT_EQ(next->msg_id(), 0x90202u);
  EXPECT_EQ(next->size(), 14u);
  EXPECT_EQ(col_.size(), 0u);
}

}  // namespace
}  // namespace zmq::test
