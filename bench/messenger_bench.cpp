// Request/reply on loopback TCP, three ways, in the same run:
//  - messenger: node 0's messenger sends from a state machine to node 1's,
//    whose handler answers on the worker that runs it (both messengers in
//    this process, each with its own messaging context and I/O thread);
//  - stock: a libzmq DEALER thread and a ROUTER thread that answers every
//    request (libzmq loaded with dlopen, so its header never meets ours);
//  - bare: the same DEALER/server pair on our own transport, the server
//    answering from its receive callback on the I/O thread: what the
//    messenger runs on, without the messenger.
// Each does the same work per request: a 16-byte request body (a ping's)
// or a 40-byte head (a client write's) plus 4 KiB of data, answered with a
// 4-byte status, one reply per request; the stream keeps `window` requests
// in flight on every side (the messenger's through node 1's announced credit
// budget, which makes the same number; exceeding it fails the run).
// Figures: round trip of the 16-byte request one at a time (median and 99th
// percentile) and requests/s of a sustained 4 KiB stream. Rounds alternate
// the order of the three sides; the program prints per figure the
// min/median/max over the rounds of messenger/stock (the messenger against
// a stock pair doing the same work), messenger/bare (the messenger's own
// overhead over its transport) and bare/stock. Connection set-up is not
// timed: the first exchange of each pair opens it.
// TQ_BENCH_ROUNDS sets the rounds (5). Short form (TQ_BENCH_SHORT=1): two
// rounds of a few requests, only to prove the program runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/zmq_baseline.h"
#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/request_bodies.h"
#include "messaging/zmq/decoder.h"
#include "messaging/zmq/wrappers.h"
#include "runtime/reservation.h"
#include "runtime/sm.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool short_run() { return std::getenv("TQ_BENCH_SHORT") != nullptr; }
size_t rtt_count() { return short_run() ? 50 : 20000; }
size_t stream_count() { return short_run() ? 200 : 100000; }
constexpr size_t small_body = 16;
// The stream's request head: the messenger checks every request's body by
// its message id, and a ping carries nothing after its 16 bytes, so the
// stream goes as client writes (a 40-byte head, then the data it announces).
constexpr size_t stream_head = 40;
constexpr size_t stream_data = 4096;
constexpr size_t reply_body = 4;  // a status
// Requests the stream keeps in flight: the stock side exactly this many;
// ours asks for up to twice as many credits' worth (2 credits per request:
// 1 + 1 per full 4 KiB) and is held by node 1's announced budget of
// `budget` credits, which makes the same number of requests.
constexpr size_t window = 64;
constexpr uint64_t budget = 2 * window;

struct latencies {
  std::vector<double> us;
  double pct(double p) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    size_t i = std::min(us.size() - 1, static_cast<size_t>(p * double(us.size())));
    return us[i];
  }
};

// ---- stock libzmq
using tq::bench::stock;
using tq::bench::stock_dealer;
using tq::bench::stock_last_endpoint;
using tq::bench::stock_linger;
using tq::bench::stock_rcvhwm;
using tq::bench::stock_router;
using tq::bench::stock_sndhwm;
using tq::bench::stock_sndmore;

// A ROUTER that answers every request with a reply_body-byte status until
// it has answered `n`; requests are received as messages, not copied.
void stock_server(void* s, size_t n) {
  auto& z = stock();
  uint8_t reply[reply_body] = {};
  tq::bench::stock_msg id, req;
  for (size_t i = 0; i < n; ++i) {
    z.msg_init(&id);
    z.msg_init(&req);
    if (z.msg_recv(&id, s, 0) < 0 || z.msg_recv(&req, s, 0) < 0) return;
    z.msg_send(&id, s, stock_sndmore);
    z.send(s, reply, sizeof reply, 0);
    z.msg_close(&req);
  }
}

// Each end has a context of its own, as each of our messengers has: with
// one shared context both ends would share one I/O thread, which reads
// what it has just written without a wake-up of another thread, a hop that
// two nodes never save.
struct stock_pair {
  void* server_ctx = nullptr;
  void* client_ctx = nullptr;
  void* router = nullptr;
  void* dealer = nullptr;
  bool open() {
    auto& z = stock();
    server_ctx = z.ctx_new();
    client_ctx = z.ctx_new();
    router = z.socket(server_ctx, stock_router);
    dealer = z.socket(client_ctx, stock_dealer);
    int zero = 0;
    for (void* s : {router, dealer}) {
      z.setsockopt(s, stock_sndhwm, &zero, sizeof zero);
      z.setsockopt(s, stock_rcvhwm, &zero, sizeof zero);
      z.setsockopt(s, stock_linger, &zero, sizeof zero);
    }
    if (z.bind(router, "tcp://127.0.0.1:*") != 0) return false;
    char ep[256];
    size_t len = sizeof ep;
    z.getsockopt(router, stock_last_endpoint, ep, &len);
    return z.connect(dealer, ep) == 0;
  }
  ~stock_pair() {
    auto& z = stock();
    if (dealer) z.close(dealer);
    if (router) z.close(router);
    if (client_ctx) z.ctx_term(client_ctx);
    if (server_ctx) z.ctx_term(server_ctx);
  }
};

// What one side measured in one round.
struct figures {
  double rtt_p50 = 0, rtt_p99 = 0;  // us
  double stream = 0;                // requests/s
  // Our transport's writes per round trip (both ends), and of those the
  // ones the sending thread made itself (ours and bare only).
  double rtt_writes = 0, rtt_direct = 0;
  bool ok = false;
};

// Counts our transport's writes over a phase.
struct write_counter {
  uint64_t w0 = zmq::stats().writev_calls.load(), d0 = zmq::stats().direct_writes.load();
  void into(figures& f, size_t n) const {
    f.rtt_writes = double(zmq::stats().writev_calls.load() - w0) / double(n);
    f.rtt_direct = double(zmq::stats().direct_writes.load() - d0) / double(n);
  }
};

figures stock_round() {
  figures f;
  if (!stock().ok) return f;
  auto& z = stock();
  stock_pair p;
  if (!p.open()) return f;
  const size_t n = rtt_count(), m = stream_count();
  std::thread server(stock_server, p.router, 1 + n + 1 + m);
  uint8_t req[small_body] = {}, rep[64];
  // The first exchange opens the connection; it is not timed.
  z.send(p.dealer, req, sizeof req, 0);
  z.recv(p.dealer, rep, sizeof rep, 0);
  latencies l;
  l.us.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto s = clock_type::now();
    z.send(p.dealer, req, sizeof req, 0);
    z.recv(p.dealer, rep, sizeof rep, 0);
    l.us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - s).count());
  }
  f.rtt_p50 = l.pct(0.5);
  f.rtt_p99 = l.pct(0.99);
  std::vector<uint8_t> big(stream_head + stream_data, 0x5a);
  z.send(p.dealer, req, sizeof req, 0);
  z.recv(p.dealer, rep, sizeof rep, 0);
  auto t0 = clock_type::now();
  size_t sent = 0, got = 0;
  while (got < m) {
    while (sent < m && sent - got < window) {
      z.send(p.dealer, big.data(), big.size(), 0);
      ++sent;
    }
    z.recv(p.dealer, rep, sizeof rep, 0);
    ++got;
  }
  f.stream = double(m) / std::chrono::duration<double>(clock_type::now() - t0).count();
  server.join();
  f.ok = true;
  return f;
}

// ---- bare: our transport's DEALER and server socket, no messenger. The
// server answers from its receive callback on its I/O thread, routing the
// reply by the request's message id, as the messenger does on its links.
struct bare_server {
  static void callback(void* arg, zmq::msg_t* m) {
    auto* self = static_cast<bare_server*>(arg);
    rpc::uptr req(zmq::decoder::owner_of(m));
    zmq::msg_t reply;
    reply.init_size(reply_body);
    std::memset(reply.data(), 0, reply_body);
    reply.set_id(m->id());
    req.reset();
    (void)self->sock->send(&reply, 0);
  }
  zmq::socket_base_t* sock = nullptr;
};

struct bare_pair {
  zmq::ctx_t* server_ctx = nullptr;
  zmq::ctx_t* client_ctx = nullptr;
  bare_server server;
  zmq::socket_base_t* dealer = nullptr;
  bool open() {
    server_ctx = zmq::zctx_new();
    client_ctx = zmq::zctx_new();
    server.sock = zmq::zmq_make_server_sock(server_ctx, zmq::ZMQ_TQ_SERVER, "tcp://127.0.0.1:*",
                                            &bare_server::callback, &server, &zmq::decoder::ops);
    if (!server.sock) return false;
    char ep[256];
    size_t len = sizeof ep;
    server.sock->getsockopt(zmq::ZMQ_LAST_ENDPOINT, ep, &len);
    const uint8_t id[3] = {1, 7, 0};
    dealer = zmq::zmq_make_client_sock_with_id(client_ctx, zmq::ZMQ_DEALER, id, 3, ep, 30);
    return dealer != nullptr;
  }
  ~bare_pair() {
    if (dealer) dealer->close();
    if (server.sock) server.sock->close();
    if (client_ctx) zmq::zctx_deleter()(client_ctx);
    if (server_ctx) zmq::zctx_deleter()(server_ctx);
  }
  // A request of `data` bytes after its head (a ping's body alone, or a
  // client write's head before data), with a transport header in front, as
  // the messenger's would be.
  void send(size_t data) {
    const size_t head = data ? stream_head : small_body;
    zmq::msg_t m;
    m.init_size(16 + head + data);
    std::memset(m.data(), 0, 16 + head);
    uint32_t req = 2;
    std::memcpy(m.data(), &req, 4);
    (void)dealer->send(&m, 0);
  }
  void recv() {
    zmq::msg_t m;
    m.init();
    while (dealer->recv(&m, 0) != 0 && errno == EINTR) {
    }
    m.close();
  }
};

figures bare_round() {
  figures f;
  bare_pair p;
  if (!p.open()) return f;
  const size_t n = rtt_count(), m = stream_count();
  p.send(0);
  p.recv();
  latencies l;
  l.us.reserve(n);
  const write_counter wc;
  for (size_t i = 0; i < n; ++i) {
    auto s = clock_type::now();
    p.send(0);
    p.recv();
    l.us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - s).count());
  }
  wc.into(f, n);
  f.rtt_p50 = l.pct(0.5);
  f.rtt_p99 = l.pct(0.99);
  auto t0 = clock_type::now();
  size_t sent = 0, got = 0;
  while (got < m) {
    while (sent < m && sent - got < window) {
      p.send(stream_data);
      ++sent;
    }
    p.recv();
    ++got;
  }
  f.stream = double(m) / std::chrono::duration<double>(clock_type::now() - t0).count();
  f.ok = true;
  return f;
}

// ---- ours: two messengers in this process
using namespace std::chrono_literals;

// The ids both sides use: a 16-byte body is a ping's, a 4 KiB stream
// request a client write's; the handler answers every request with a 4-byte
// status and the stock server with as many.
constexpr MsgId bench_id = MsgId::ping;
constexpr MsgId stream_id = MsgId::write_clnt;
static_assert(sizeof(net::rdwr_clnt_req) == stream_head);

// Node 0 sends, node 1 answers; node 1 lets node 0 have `budget` credits of
// requests in progress. The messengers are the test fixture's loopback
// cluster (real links, engine workers).
struct our_pair {
  std::unique_ptr<messenger_testing::Cluster> c;
  bool open() {
    messenger_testing::ClusterOptions o;
    o.nodes = 2;
    o.workers = 2;
    o.conf.remote_rpc_mem = budget * 4096;
    o.before_init = [](size_t i, Messenger& m) {
      if (i != 1) return;
      Messenger* server = &m;
      Messenger::Handler h;
      h.classify = &Messenger::null_classify;
      h.run = [server](rpc::uptr msg) {
        rpc reply = Messenger::make_reply_msg(0);
        server->send_response(reply, msg->header(), msg->msg_id());
      };
      m.register_handler(bench_id, h);
      m.register_handler(stream_id, h);
    };
    c = std::make_unique<messenger_testing::Cluster>(std::move(o));
    return true;
  }
  Messenger& client() { return (*c)[0]; }
};

// Sends `n` requests from node 0 to node 1 with up to `depth` in flight,
// reserving each one's credits in turn; records each round trip (depth 1) and the
// most credits ever in flight once the first replies have come back.
class BenchClientSm : public StateMachine {
 public:
  enum State : uint32_t { run = sm::begin_user_states, num_states = run };
  static constexpr uint32_t type_id = 241;

  BenchClientSm(Messenger& m, size_t n, size_t depth, size_t data)
      : StateMachine(table()), m_(m), n_(n), depth_(depth), data_(data) {
    lat_.us.reserve(depth == 1 ? n : 0);
  }
  ~BenchClientSm() override {
    if (res_.reserved()) m_.release_reservation(net::node_id(1), res_);
  }

  // create, and every reply: keep the pipe full.
  void start_action(sm::Event, void*) { refill(); }
  void granted_action(sm::Event, void*) {
    acquiring_ = false;
    while (res_.reserved() >= credits() && sent_ < n_ && sent_ - got_ < depth_) send_one();
    if (res_.reserved()) m_.release_reservation(net::node_id(1), res_);
    refill();
  }
  void reply_action(sm::Event, void* data) {
    rpc::uptr reply(static_cast<rpc*>(data));
    count_message_received();
    if (!reply || reply->status() != 0) failed_ = true;
    reply.reset();
    if (depth_ == 1) lat_.us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - sent_at_).count());
    ++got_;
    // Once the requests sent under the initial 259 credits are all answered
    // (and so acknowledged), every grant was made under node 1's
    // announcement: the credits sent and not acknowledged stay within it.
    // Read as the messenger's owner, every 8th reply.
    if (depth_ > 1 && got_ > Peer::pool_initial_max / credits() && got_ % 8 == 0) {
      uint32_t in_flight = 0;
      messenger_test_access::run_as_owner(m_, [&] {
        const Peer& p = m_.peer(net::node_id(1));
        in_flight = p.send_seq().val_ - p.ack_seq().val_;
      });
      max_in_flight_ = std::max<uint64_t>(max_in_flight_, in_flight);
    }
    if (got_ == n_) {
      std::lock_guard g(mu_);
      finished_ = true;
      cv_.notify_all();
      return;
    }
    refill();
  }

  bool wait(std::chrono::seconds limit) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] { return finished_; });
  }
  latencies& lat() { return lat_; }
  bool failed() const { return failed_; }
  uint64_t max_in_flight() const { return max_in_flight_; }

  static sm::TransitionTable& table();

 private:
  uint64_t credits() const { return 1 + data_ / 4096; }
  void refill() {
    if (acquiring_ || sent_ >= n_) return;
    if (sent_ - got_ >= depth_) return;
    // One request's credits at a time, as a request machine asks: a larger
    // ask than the pool's maximum would be granted alone, past it.
    acquiring_ = true;
    m_.acquire_reservation(net::node_id(1), credits(), res_, *this, sched::user_io, sched::queue_parameters{0, 1},
                           sm::reservation_done);
  }
  void send_one() {
    rpc msg;
    if (data_ == 0) {
      msg.make_request<msg_hdr>(bench_id, m_.version());
    } else {
      // The data sits in pool pages after the head, as a write's would.
      msg.make_aligned_request_size<net::rdwr_clnt_req>(sizeof(net::rdwr_clnt_req), data_, stream_id, dm::dev_id(1),
                                                         io::len(data_), io::off(0), 0u, m_.version());
      msg.data_added(data_);
    }
    ++sent_;
    sent_at_ = clock_type::now();
    m_.send_to_node_sm(res_, net::node_id(1), msg, *this);
  }

  Messenger& m_;
  const size_t n_, depth_, data_;
  size_t sent_ = 0, got_ = 0;
  bool acquiring_ = false;
  bool failed_ = false;
  uint64_t max_in_flight_ = 0;
  clock_type::time_point sent_at_;
  latencies lat_;
  rm::reservation res_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;  // mu_
};

namespace client_table {
sm::Transition transitions[(BenchClientSm::num_states + 1) * sm::num_events];
const char* const names[BenchClientSm::num_states + 1] = {"BenchClientSm::invalid", "BenchClientSm::start",
                                                          "BenchClientSm::end", "BenchClientSm::run"};
uint16_t watch[BenchClientSm::num_states + 1] = {};
sm::TransitionTable table{sm::num_events, BenchClientSm::num_states, transitions, names, watch, 0, 0,
                          BenchClientSm::type_id};
bool build() {
  using sm::action;
  const sm::ActionFunc null = &StateMachine::null_action;
  sm::build_cells(table, {
                             {sm::start, sm::create, BenchClientSm::run, action(&BenchClientSm::start_action)},
                             {BenchClientSm::run, sm::reservation_done, BenchClientSm::run,
                              action(&BenchClientSm::granted_action)},
                             {BenchClientSm::run, sm::receive_reply, BenchClientSm::run,
                              action(&BenchClientSm::reply_action)},
                             {BenchClientSm::run, sm::cancel_local, BenchClientSm::run, null, true},
                             {BenchClientSm::run, sm::cancel_remote, BenchClientSm::run, null, true},
                         });
  return sm::register_table("BenchClientSm", table);
}
bool registered = build();
}  // namespace client_table
sm::TransitionTable& BenchClientSm::table() { return client_table::table; }

// Runs one client to completion; null when it did not finish in time.
StateMachine::ref run_client(our_pair& p, size_t n, size_t depth, size_t data, double& secs) {
  auto* c = new BenchClientSm(p.client(), n, depth, data);
  StateMachine::ref r(c);  // the creator's reference, dropped once it is done
  auto t0 = clock_type::now();
  c->send_start_event(sm::create, nullptr);
  if (!c->wait(120s)) {
    // Replies may still come for it: it must outlive the run.
    (void)r.release();
    return nullptr;
  }
  secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  return r;
}

figures messenger_round() {
  figures f;
  our_pair p;
  if (!p.open()) return f;
  double secs = 0;
  // The first exchange opens the links; it is not counted.
  if (!run_client(p, 1, 1, 0, secs)) return f;
  {
    const write_counter wc;
    auto r = run_client(p, rtt_count(), 1, 0, secs);
    auto* c = static_cast<BenchClientSm*>(r.get());
    if (!c || c->failed()) return f;
    wc.into(f, rtt_count());
    f.rtt_p50 = c->lat().pct(0.5);
    f.rtt_p99 = c->lat().pct(0.99);
  }
  const size_t n = stream_count();
  auto r = run_client(p, n, 2 * window, stream_data, secs);
  auto* c = static_cast<BenchClientSm*>(r.get());
  if (!c || c->failed()) return f;
  if (c->max_in_flight() > budget) {
    std::fprintf(stderr, "credits in flight %lu, budget %lu\n", (unsigned long)c->max_in_flight(),
                 (unsigned long)budget);
    return f;
  }
  f.stream = double(n) / secs;
  f.ok = true;
  return f;
}

int rounds() {
  if (short_run()) return 2;
  const char* r = std::getenv("TQ_BENCH_ROUNDS");
  return r && atoi(r) > 0 ? atoi(r) : 5;
}

// Per round: the three sides' figures.
struct round_figures {
  figures messenger, stock, bare;
};
std::vector<round_figures> g_rounds;

void BM_rounds(benchmark::State& state) {
  if (!stock().ok) {
    state.SkipWithError("skipped: libzmq.so.5 not found");
    return;
  }
  for (auto _ : state) {
    double total = 0;
    for (int i = 0; i < rounds(); ++i) {
      round_figures r;
      // Even rounds: stock, bare, messenger; odd rounds the other way.
      if (i % 2 == 0) {
        r.stock = stock_round();
        r.bare = bare_round();
        r.messenger = messenger_round();
      } else {
        r.messenger = messenger_round();
        r.bare = bare_round();
        r.stock = stock_round();
      }
      if (!r.messenger.ok || !r.stock.ok || !r.bare.ok) {
        state.SkipWithError("a side failed or timed out");
        return;
      }
      total += double(rtt_count()) * r.messenger.rtt_p50 / 1e6 + double(stream_count()) / r.messenger.stream;
      g_rounds.push_back(r);
    }
    state.SetIterationTime(total);
  }
}

BENCHMARK(BM_rounds)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void show(const char* what, double figures::*f, bool lower_is_better) {
  struct ratio {
    const char* name;
    figures round_figures::*a;
    figures round_figures::*b;
  } ratios[] = {{"messenger/stock", &round_figures::messenger, &round_figures::stock},
                {"messenger/bare", &round_figures::messenger, &round_figures::bare},
                {"bare/stock", &round_figures::bare, &round_figures::stock}};
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> m, s, b;
  for (const auto& r : g_rounds) {
    m.push_back(r.messenger.*f);
    s.push_back(r.stock.*f);
    b.push_back(r.bare.*f);
  }
  std::printf("messenger %-20s median messenger %.1f, stock %.1f, bare %.1f (%s is better)\n", what, med(m), med(s),
              med(b), lower_is_better ? "lower" : "higher");
  for (const auto& q : ratios) {
    std::vector<double> v;
    for (const auto& r : g_rounds) v.push_back((r.*q.a).*f / (r.*q.b).*f);
    std::sort(v.begin(), v.end());
    std::printf("    %-16s min %.2f median %.2f max %.2f over %zu rounds\n", q.name, v.front(), med(v), v.back(),
                v.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (!g_rounds.empty()) {
    auto med = [](double figures::*f, figures round_figures::*side) {
      std::vector<double> v;
      for (const auto& r : g_rounds) v.push_back((r.*side).*f);
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("messenger rtt writes per round trip (median): messenger %.2f (%.2f by the sending thread), bare %.2f "
                "(%.2f)\n",
                med(&figures::rtt_writes, &round_figures::messenger), med(&figures::rtt_direct, &round_figures::messenger),
                med(&figures::rtt_writes, &round_figures::bare), med(&figures::rtt_direct, &round_figures::bare));
    show("rtt median (us)", &figures::rtt_p50, true);
    show("rtt p99 (us)", &figures::rtt_p99, true);
    show("4 KiB stream (req/s)", &figures::stream, false);
  }
  benchmark::Shutdown();
  return 0;
}
