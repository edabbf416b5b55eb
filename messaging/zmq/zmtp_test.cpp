// Our DEALER against our server socket on loopback: framing, ids, routing,
// handover, reconnection, monitor events and the batching counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "messaging/zmq/zmtp_test_util.h"

namespace zmq::test {
namespace {

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = zctx_new();
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    for (auto* s : socks_) s->close();
    zctx_deleter()(ctx_);
  }
  socket_base_t* server(const char* addr = "tcp://127.0.0.1:*", bool with_decoder = true) {
    col_.decoder_built = with_decoder;
    auto* s = zmq_make_server_sock(ctx_, ZMQ_TQ_SERVER, addr, &collector::callback, &col_,
                                   with_decoder ? &decoder::ops : nullptr);
    if (s) socks_.push_back(s);
    return s;
  }
  // A DEALER with the link identity {type, node id}.
  socket_base_t* link(const std::string& ep, uint8_t type, uint16_t node) {
    uint8_t id[3] = {type, uint8_t(node), uint8_t(node >> 8)};
    auto* s = zmq_make_client_sock_with_id(ctx_, ZMQ_DEALER, id, 3, ep.c_str(), 30);
    if (s) socks_.push_back(s);
    return s;
  }
  socket_base_t* anon(const std::string& ep) {
    auto* s = zmq_make_client_sock(ctx_, ZMQ_DEALER, ep.c_str());
    if (s) socks_.push_back(s);
    return s;
  }
  void close_sock(socket_base_t* s) {
    socks_.erase(std::find(socks_.begin(), socks_.end(), s));
    s->close();
  }
  void send_pattern(socket_base_t* s, size_t n, uint32_t seq) {
    msg_t m;
    fill_msg(m, n, seq);
    ASSERT_EQ(zmq_msg_sendr(&m, s, 0), 0);
  }

  // A receiver with an I/O thread of its own, for sends made on the link's
  // I/O thread: its server closes before its collector goes.
  struct far_end {
    collector got;
    ctx_t* ctx = zctx_new();
    socket_base_t* srv = nullptr;
    ~far_end() {
      if (srv != nullptr) srv->close();
      if (ctx != nullptr) zctx_deleter()(ctx);
    }
  };
  // Opens `fe`'s server and links to it (`d`), primed with one message that
  // arrived and was taken.
  void link_far(far_end& fe, socket_base_t*& d) {
    ASSERT_NE(fe.ctx, nullptr);
    fe.srv = zmq_make_server_sock(fe.ctx, ZMQ_TQ_SERVER, "tcp://127.0.0.1:*", &collector::callback, &fe.got,
                                  &decoder::ops);
    ASSERT_NE(fe.srv, nullptr);
    d = link(endpoint_of(fe.srv), 1, 5);
    ASSERT_NO_FATAL_FAILURE(send_pattern(d, 64, 0));
    ASSERT_TRUE(fe.got.wait(1));
    fe.got.pop();
  }

  ctx_t* ctx_ = nullptr;
  std::vector<socket_base_t*> socks_;
  collector col_;
};

TEST_F(Transport, MixedSizesArriveIntactInOrderWithTheLinkId) {
  auto* srv = server();
  ASSERT_NE(srv, nullptr);
  auto* d = link(endpoint_of(srv), 1, 7);
  ASSERT_NE(d, nullptr);
  // Sizes around the short/long frame boundary, a page plus headers, and
  // messages far larger than one batch of output.
  const size_t sizes[] = {1, 255, 256, 4096 + 20, 1 << 20, 8 << 20};
  uint32_t seq = 0;
  for (int round = 0; round < 3; ++round)
    for (size_t n : sizes) send_pattern(d, n, seq++);
  ASSERT_TRUE(col_.wait(seq));
  for (uint32_t i = 0; i < seq; ++i) {
    auto r = col_.pop();
    size_t n = sizes[i % std::size(sizes)];
    EXPECT_EQ(r->msg_id(), 0x70103u);
    EXPECT_EQ(r->peer_id(), net::node_id(7));
    EXPECT_TRUE(check_msg(r->msg(), n, i)) << "message " << i << " of " << n << " bytes";
  }
}

TEST_F(Transport, SendsOnAnIdleLinkKeepOrderWhenTheSocketTakesOnlyPart) {
  auto* srv = server();
  auto* d = link(endpoint_of(srv), 1, 7);
  // Once the first message is through, the link is up and idle: the next
  // send is written by the sending thread, and so are the next ones while
  // the socket takes them whole. Once its buffer is full, one goes out only
  // partly; the I/O thread must finish it before the ones sent right behind
  // it, and every byte must arrive once. Messages too large for a direct
  // write go through the I/O thread, and so do those queued behind them.
  send_pattern(d, 10, 0);
  ASSERT_TRUE(col_.wait(1));
  col_.pop();
  constexpr size_t mb = (1 << 20) - 6;
  const size_t sizes[] = {mb, mb, 1, mb, 300, mb, mb, 4096 + 20, mb, mb, mb, 17, 3 << 20, mb, 5, mb, mb, mb, mb};
  uint32_t seq = 1;
  for (int round = 0; round < 3; ++round) {
    for (size_t n : sizes) send_pattern(d, n, seq++);
    // Idle again between rounds, so that each round starts with a direct
    // (partial) write.
    ASSERT_TRUE(col_.wait(seq - 1));
  }
  for (uint32_t i = 1; i < seq; ++i) {
    auto r = col_.pop();
    size_t n = sizes[(i - 1) % std::size(sizes)];
    EXPECT_TRUE(check_msg(r->msg(), n, i)) << "message " << i << " of " << n << " bytes";
  }
}

TEST_F(Transport, PlainFramesWithoutDecoderOps) {
  auto* srv = server("tcp://127.0.0.1:*", false);
  auto* d = link(endpoint_of(srv), 2, 7);
  send_pattern(d, 100, 1);
  send_pattern(d, 70000, 2);
  ASSERT_TRUE(col_.wait(2));
  auto a = col_.pop(), b = col_.pop();
  EXPECT_EQ(a->msg().id(), 0x70203u);
  EXPECT_TRUE(check_msg(a->msg(), 100, 1));
  EXPECT_TRUE(check_msg(b->msg(), 70000, 2));
}

TEST_F(Transport, RepliesRoutedByIdReachTheirPeerUnknownIdsAreDropped) {
  auto* srv = server();
  std::string ep = endpoint_of(srv);
  auto* named = link(ep, 2, 9);
  auto* anonymous = anon(ep);
  // The anonymous peer has no short identity: its messages are queued on
  // the socket, stamped with a generated id.
  send_pattern(anonymous, 10, 1);
  msg_t in;
  in.init();
  ASSERT_TRUE(recv_within(srv, &in));
  zmq_id anon_id = in.id();
  EXPECT_EQ(anon_id & 0xff, 5u);
  EXPECT_TRUE(check_msg(in, 10, 1));
  in.close();
  send_pattern(named, 10, 2);
  ASSERT_TRUE(col_.wait(1));

  struct {
    zmq_id id;
    socket_base_t* to;
  } cases[] = {{0x90203, named}, {anon_id, anonymous}, {0x123456789a03ull, nullptr}, {anon_id + (1ull << 40), nullptr}};
  uint32_t seq = 100;
  for (auto& c : cases) {
    msg_t m;
    fill_msg(m, 33, seq);
    m.set_id(c.id);
    ASSERT_EQ(srv->send(&m, 0), 0);  // an unknown id is dropped, not an error
    if (c.to) {
      msg_t r;
      r.init();
      ASSERT_TRUE(recv_within(c.to, &r));
      EXPECT_TRUE(check_msg(r, 33, seq));
      r.close();
    }
    ++seq;
  }
  // Nothing else arrived anywhere: the dropped replies went nowhere.
  msg_t r;
  r.init();
  EXPECT_NE(named->recv(&r, ZMQ_DONTWAIT), 0);
  EXPECT_NE(anonymous->recv(&r, ZMQ_DONTWAIT), 0);
}

TEST_F(Transport, SecondConnectionWithTheSameIdentityTakesOver) {
  auto* srv = server();
  std::string ep = endpoint_of(srv);
  auto* first = link(ep, 1, 4);
  send_pattern(first, 8, 1);
  ASSERT_TRUE(col_.wait(1));
  auto* second = link(ep, 1, 4);
  send_pattern(second, 8, 2);
  ASSERT_TRUE(col_.wait(2));
  msg_t m;
  fill_msg(m, 16, 3);
  m.set_id(0x40103);
  ASSERT_EQ(srv->send(&m, 0), 0);
  msg_t r;
  r.init();
  ASSERT_TRUE(recv_within(second, &r));
  EXPECT_TRUE(check_msg(r, 16, 3));
  r.close();
}

TEST_F(Transport, RestartedListenerIsReconnectedAndQueuedMessagesFollowInOrder) {
  auto* srv = server();
  std::string ep = endpoint_of(srv);
  auto* d = link(ep, 1, 3);
  send_pattern(d, 64, 0);
  ASSERT_TRUE(col_.wait(1));
  col_.pop();
  ASSERT_EQ(d->monitor("inproc://mon-restart", ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED), 0);
  auto* mon = zmq_make_client_sock(ctx_, ZMQ_PAIR, "inproc://mon-restart");
  ASSERT_NE(mon, nullptr);
  socks_.push_back(mon);
  close_sock(srv);
  // Wait until the link has seen the disconnection, then queue.
  zmq_sock_event ev;
  do {
    ASSERT_TRUE(next_event(mon, &ev));
  } while (ev.hdr.event != ZMQ_EVENT_DISCONNECTED);
  EXPECT_EQ(ev.addr, ep);
  for (uint32_t i = 1; i <= 50; ++i) send_pattern(d, 100 + i, i);
  auto start = std::chrono::steady_clock::now();
  ASSERT_NE(server(ep.c_str()), nullptr);
  ASSERT_TRUE(col_.wait(50));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);  // reconnection interval is 100 ms
  for (uint32_t i = 1; i <= 50; ++i) {
    auto r = col_.pop();
    EXPECT_TRUE(check_msg(r->msg(), 100 + i, i)) << i;
  }
  // The connection after the restart was reported with the peer's address.
  bool connected = false;
  while (!connected) {
    ASSERT_TRUE(next_event(mon, &ev));
    if (ev.hdr.event == ZMQ_EVENT_CONNECTED) {
      connected = true;
      EXPECT_EQ(ev.addr, "127.0.0.1");
    }
  }
}

TEST_F(Transport, QueuedBurstGoesOutInBatchesOfAHundred) {
  // Bind a server to learn a free port, close it, and queue a burst on a
  // link to that port before the server comes back.
  auto* probe = server();
  std::string ep = endpoint_of(probe);
  close_sock(probe);
  auto* d = link(ep, 1, 5);
  const int n = 20000;
  for (int i = 0; i < n; ++i) send_pattern(d, 64, i);
  auto w0 = stats().writev_calls.load();
  ASSERT_NE(server(ep.c_str()), nullptr);
  ASSERT_TRUE(col_.wait(n));
  auto writes = stats().writev_calls.load() - w0;
  EXPECT_LE(writes, uint64_t(n / 100 + 10)) << writes << " writes for " << n << " messages";
  for (int i = 0; i < n; ++i) {
    auto r = col_.pop();
    ASSERT_TRUE(check_msg(r->msg(), 64, i)) << i;
  }
}

// An isolated send is written by the sending thread; sends that follow each
// other closely are gathered by the I/O thread, many to a writev, and read
// many to a readv; order holds across both paths.
TEST_F(Transport, StreamsAreGatheredIsolatedSendsGoOutOnTheSender) {
  auto* srv = server();
  auto* d = link(endpoint_of(srv), 1, 5);
  uint32_t seq = 0;
  send_pattern(d, 64, seq++);
  ASSERT_TRUE(col_.wait(seq));
  const size_t bursts[] = {1, 20000, 1, 3, 1, 500};
  for (size_t burst : bursts) {
    // Idle long past the batch gap, and long enough for the I/O thread to
    // have found its queue empty after the last batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Built beforehand, so that the sends follow each other as closely as
    // a sender's in a stream.
    std::vector<msg_t> msgs(burst);
    for (auto& m : msgs) fill_msg(m, 64, seq++);
    const uint64_t w0 = stats().writev_calls.load(), d0 = stats().direct_writes.load();
    const uint64_t k0 = stats().output_wakeups.load(), r0 = stats().readv_calls.load();
    ASSERT_EQ(zmq_msg_sendr(&msgs[0], d, 0), 0);
    // The first message of every burst goes out on this thread before
    // send() returns, the I/O thread untouched.
    EXPECT_EQ(stats().direct_writes.load() - d0, 1u) << "burst of " << burst;
    EXPECT_EQ(stats().output_wakeups.load() - k0, 0u) << "burst of " << burst;
    for (size_t i = 1; i < burst; ++i) ASSERT_EQ(zmq_msg_sendr(&msgs[i], d, 0), 0);
    ASSERT_TRUE(col_.wait(seq)) << "burst of " << burst << ": " << col_.size() << " of " << seq << " arrived";
#if !defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer each instrumented send takes longer than
    // the I/O thread's uninstrumented write of the one before it, so the
    // sends no longer follow each other closely enough to be gathered: the
    // counts below hold for the normal build only; order is checked in both.
    if (burst >= 500) {
      // The rest go out gathered: far fewer writes, reads and wake-ups of
      // the I/O thread than messages (a sender preempted for longer than
      // the batch gap may write the odd one itself).
      const uint64_t writes = stats().writev_calls.load() - w0, reads = stats().readv_calls.load() - r0;
      const uint64_t wakeups = stats().output_wakeups.load() - k0;
      EXPECT_LE(writes, burst / 5) << writes << " writes for " << burst << " messages";
      EXPECT_LE(reads, burst / 5) << reads << " reads for " << burst << " messages";
      EXPECT_LE(wakeups, burst / 5) << wakeups << " wake-ups for " << burst << " messages";
    }
#else
    (void)w0;
    (void)r0;
#endif
  }
  col_.pop();
  for (uint32_t i = 1; i < seq; ++i) {
    auto r = col_.pop();
    ASSERT_TRUE(check_msg(r->msg(), 64, i)) << "message " << i;
  }
}

// Sends made on the link's own I/O thread while that thread stays busy (the
// messenger runs received messages inline there, and forwards every
// thread's queued sends while it owns the protocol): a whole batch, or a
// queue whose oldest message waited long enough, goes out from the send
// itself, not only once the thread is back in its loop.
TEST_F(Transport, SendsOnTheLinksOwnBusyIoThreadGoOutWithoutWaitingForItsLoop) {
  struct case_t {
    const char* name;
    int first, pause_ms, then;  // sends, a pause, more sends
    size_t arrive;              // must arrive while the thread stays busy
  };
  const case_t cases[] = {
      {"a stream: each whole batch", 1000, 0, 0, out_batch_msgs},
      {"a trickle: the old head takes the queue out", 10, 3, 1, 11},
  };
  far_end fe;
  socket_base_t* d = nullptr;
  ASSERT_NO_FATAL_FAILURE(link_far(fe, d));
  collector& far = fe.got;

  // A message to the trigger server runs the case from the I/O thread's
  // receive callback, which then waits (bounded) for what must arrive.
  struct stream {
    socket_base_t* link;
    collector* far;
    case_t c;
    uint32_t seq = 0;
    bool arrived = false;
    std::atomic<bool> done{false};
    void send(int n) {
      for (int i = 0; i < n; ++i) {
        msg_t out;
        fill_msg(out, 4096, ++seq);
        if (zmq_msg_sendr(&out, link, 0) != 0) return;
      }
    }
    static void callback(void* arg, msg_t* m) {
      auto* s = static_cast<stream*>(arg);
      rpc::uptr own(decoder::owner_of(m));
      s->send(s->c.first);
      std::this_thread::sleep_for(std::chrono::milliseconds(s->c.pause_ms));
      s->send(s->c.then);
      s->arrived = s->far->wait(s->c.arrive, 5s);
      s->done = true;
    }
  };
  uint16_t node = 6;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Left behind should the callback still run when the test fails.
    auto* st_ptr = new stream{d, &far, c};
    stream& st = *st_ptr;
    auto* trigger = zmq_make_server_sock(ctx_, ZMQ_TQ_SERVER, "tcp://127.0.0.1:*", &stream::callback, &st,
                                         &decoder::ops);
    ASSERT_NE(trigger, nullptr);
    socks_.push_back(trigger);
    send_pattern(link(endpoint_of(trigger), 1, node++), 64, 0);
    ASSERT_TRUE(wait_until([&] { return st.done.load(); }, 20s));
    std::unique_ptr<stream> st_owner(st_ptr);
    const uint32_t sent = uint32_t(c.first + c.then);
    ASSERT_EQ(st.seq, sent);
    EXPECT_TRUE(st.arrived) << far.size() << " of " << sent << " arrived while the I/O thread stayed busy";
    // The rest follows once the thread is back in its loop, in order.
    ASSERT_TRUE(far.wait(sent));
    for (uint32_t i = 1; i <= sent; ++i) {
      auto r = far.pop();
      ASSERT_TRUE(check_msg(r->msg(), 4096, i)) << "message " << i;
    }
  }
}

// Sends made on the link's own I/O thread during a round of events (the
// answers to what a round read) wait for the round's end and leave in one
// write, without the thread waking itself; sizes and order hold.
TEST_F(Transport, SendsOfOneRoundOnTheIoThreadLeaveInOneWrite) {
  struct case_t {
    const char* name;
    std::vector<size_t> sizes;
  };
  const case_t cases[] = {
      {"one answer", {64}},
      {"answers of a round", {64, 4096, 300, 64, 12288}},
  };
  far_end fe;
  socket_base_t* d = nullptr;
  ASSERT_NO_FATAL_FAILURE(link_far(fe, d));
  collector& far = fe.got;

  struct round {
    socket_base_t* link;
    const std::vector<size_t>* sizes;
    uint32_t seq = 0;
    uint64_t written_in_round = 0, woken_in_round = 0;
    uint64_t w0 = 0;
    std::atomic<bool> done{false};
    static void callback(void* arg, msg_t* m) {
      auto* r = static_cast<round*>(arg);
      rpc::uptr own(decoder::owner_of(m));
      r->w0 = stats().writev_calls.load();
      const uint64_t k0 = stats().output_wakeups.load();
      for (size_t n : *r->sizes) {
        msg_t out;
        fill_msg(out, n, ++r->seq);
        if (zmq_msg_sendr(&out, r->link, 0) != 0) break;
      }
      r->written_in_round = stats().writev_calls.load() - r->w0;
      r->woken_in_round = stats().output_wakeups.load() - k0;
      r->done = true;
    }
  };
  uint16_t node = 6;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Idle long past the batch gap: the link would take a lone send directly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto* r_ptr = new round{d, &c.sizes};  // left behind should the callback still run when the test fails
    round& r = *r_ptr;
    auto* trigger =
        zmq_make_server_sock(ctx_, ZMQ_TQ_SERVER, "tcp://127.0.0.1:*", &round::callback, &r, &decoder::ops);
    ASSERT_NE(trigger, nullptr);
    socks_.push_back(trigger);
    send_pattern(link(endpoint_of(trigger), 1, node++), 64, 0);
    ASSERT_TRUE(wait_until([&] { return r.done.load(); }, 20s));
    std::unique_ptr<round> r_owner(r_ptr);
    ASSERT_EQ(r.seq, c.sizes.size());
    ASSERT_TRUE(far.wait(c.sizes.size()));
    EXPECT_EQ(r.written_in_round, 0u);
    EXPECT_EQ(r.woken_in_round, 0u);
    EXPECT_EQ(stats().writev_calls.load() - r.w0, 1u);
    for (uint32_t i = 1; i <= r.seq; ++i) {
      auto m = far.pop();
      ASSERT_TRUE(check_msg(m->msg(), c.sizes[i - 1], i)) << "message " << i;
    }
  }
}

TEST_F(Transport, IoThreadIsNamedForItsRole) {
  ASSERT_NE(server(), nullptr);  // the first socket with an endpoint starts it
  EXPECT_TRUE(wait_until([] {
    const auto names = tq::testing::thread_names();
    return std::find(names.begin(), names.end(), "zmtp-io-0") != names.end();
  }));
}

TEST_F(Transport, SteadyStreamNeedsNoPollerChanges) {
  auto* srv = server();
  auto* d = link(endpoint_of(srv), 1, 5);
  send_pattern(d, 64, 0);
  ASSERT_TRUE(col_.wait(1));
  col_.pop();
  const int n = 20000;
  auto w0 = stats().writev_calls.load(), m0 = stats().epoll_mods.load();
  for (int i = 1; i <= n; ++i) send_pattern(d, i % 3 ? 64 : 5000, i);
  ASSERT_TRUE(col_.wait(n));
  // Output interest is registered only when a write would block (the
  // receiver may lag now and then), never per batch: a poller that toggled
  // it on every write would show thousands of changes here.
  EXPECT_LE(stats().epoll_mods.load() - m0, uint64_t(n / 1000));
  EXPECT_LE(stats().writev_calls.load() - w0, uint64_t(n));
  for (int i = 1; i <= n; ++i) {
    auto r = col_.pop();
    ASSERT_TRUE(check_msg(r->msg(), i % 3 ? 64 : 5000, i));
  }
}

TEST_F(Transport, SendsReferToTheCallersBytes) {
  auto* srv = server();
  auto* d = link(endpoint_of(srv), 1, 6);
  // A zero-copy body: released only after it was written, never copied.
  static std::atomic<int> released;
  released = 0;  // also when the test is repeated in one process
  std::vector<uint8_t> body(100000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7);
  msg_t m;
  m.init_data(body.data(), body.size(), [](void*, void*) { released++; }, nullptr);
  ASSERT_EQ(d->send(&m, 0), 0);
  ASSERT_TRUE(col_.wait(1));
  EXPECT_TRUE(wait_until([] { return released.load() == 1; }));
  auto r = col_.pop();
  ASSERT_EQ(r->msg().size(), body.size());
  size_t at = 0;
  for (int v = 0; v < r->msg().iovcnt(); ++v) {
    ASSERT_EQ(std::memcmp(r->msg().iov()[v].iov_base, body.data() + at, r->msg().iov()[v].iov_len), 0);
    at += r->msg().iov()[v].iov_len;
  }
  // Only the bytes that arrived with the frame head were staged.
  EXPECT_EQ(at, body.size());
}

TEST_F(Transport, SocketTypesAndOptions) {
  EXPECT_EQ(socket_base_t::create(1, ctx_, 0, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  auto* srv = server();
  recv_callback_opt cb{&collector::callback, &col_};
  EXPECT_NE(srv->setsockopt(ZMQ_RECV_CALLBACK, &cb, 8), 0);
  EXPECT_EQ(errno, EINVAL);
  auto* d = anon(endpoint_of(srv));
  EXPECT_NE(d->setsockopt(ZMQ_DECODER_OPS, &decoder::ops, sizeof decoder::ops), 0);
  EXPECT_NE(d->setsockopt(ZMQ_RECV_CALLBACK, &cb, sizeof cb), 0);
  // More is set by the flag and cleared without it.
  msg_t m;
  m.init_size(1);
  m.set_flags(msg_t::more);
  m.set_id(0x1234503);
  ASSERT_EQ(srv->send(&m, 0), 0);
}

}  // namespace
}  // namespace zmq::test
