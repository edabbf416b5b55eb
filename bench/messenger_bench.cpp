// Request/reply through two messengers on loopback TCP against stock libzmq
// DEALER/ROUTER request/reply on the same machine, in the same run:
//  - round trip of a 16-byte request body answered with a 4-byte status,
//    one at a time: median and 99th percentile;
//  - a sustained stream of 4 KiB requests answered at once, with up to
//    `window` requests in flight: requests/s.
// Ours: node 0's messenger sends from a state machine to node 1's, whose
// handler answers on the worker that runs it; both messengers live in this
// process (their own messaging contexts and I/O threads). While the stream
// runs, the credits sent to node 1 and not yet acknowledged are checked
// against the budget node 1 announces (its remote_rpc_mem, smaller than the
// 259 credits a peer may use before the first reply): exceeding it fails
// the run.
// Stock: a DEALER thread and a ROUTER thread that echoes (libzmq loaded with
// dlopen, so its header never meets ours).
// Prints the ratios ours/stock. Short form (TQ_BENCH_SHORT=1): a few
// requests each, only to prove the program runs.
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
#include "runtime/reservation.h"
#include "runtime/sm.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool short_run() { return std::getenv("TQ_BENCH_SHORT") != nullptr; }
size_t rtt_count() { return short_run() ? 50 : 20000; }
size_t stream_count() { return short_run() ? 200 : 100000; }
constexpr size_t small_body = 16;
constexpr size_t stream_data = 4096;
constexpr size_t reply_body = 4;  // a status
// Requests the stream keeps in flight: the stock side exactly this many;
// ours asks for up to twice as many credits' worth (2 credits per request:
// 1 + 1 per full 4 KiB) and is held by node 1's announced budget of
// `budget` credits, which makes the same number of requests.
constexpr size_t window = 64;
constexpr uint64_t budget = 2 * window;

// Figures of the last run of each side: "rtt_p50", "rtt_p99" (us),
// "stream" (requests/s).
std::map<std::string, double> g_fig;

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

// A ROUTER that answers every request with a reply_body-byte message until
// it has answered `n`.
void stock_server(void* s, size_t n) {
  auto& z = stock();
  static thread_local std::vector<uint8_t> buf(stream_data + 64);
  uint8_t id[256];
  uint8_t reply[reply_body] = {};
  for (size_t i = 0; i < n; ++i) {
    int idn = z.recv(s, id, sizeof id, 0);
    if (idn < 0 || z.recv(s, buf.data(), buf.size(), 0) < 0) return;
    z.send(s, id, size_t(idn), stock_sndmore);
    z.send(s, reply, sizeof reply, 0);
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

// Opens the stock pair of one run, or marks the run skipped with the reason.
bool open_stock(benchmark::State& state, stock_pair& p) {
  if (!stock().ok) {
    state.SkipWithError("libzmq.so.5 not found");
    return false;
  }
  if (!p.open()) {
    state.SkipWithError("stock sockets failed");
    return false;
  }
  return true;
}

void BM_stock_rtt(benchmark::State& state) {
  auto& z = stock();
  for (auto _ : state) {
    stock_pair p;
    if (!open_stock(state, p)) return;
    const size_t n = rtt_count();
    std::thread server(stock_server, p.router, n + 1);
    uint8_t req[small_body] = {}, rep[64];
    // The first exchange opens the connection; it is not timed.
    z.send(p.dealer, req, sizeof req, 0);
    z.recv(p.dealer, rep, sizeof rep, 0);
    latencies l;
    l.us.reserve(n);
    auto t0 = clock_type::now();
    for (size_t i = 0; i < n; ++i) {
      auto s = clock_type::now();
      z.send(p.dealer, req, sizeof req, 0);
      z.recv(p.dealer, rep, sizeof rep, 0);
      l.us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - s).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
    server.join();
    g_fig["stock/rtt_p50"] = state.counters["p50_us"] = l.pct(0.5);
    g_fig["stock/rtt_p99"] = state.counters["p99_us"] = l.pct(0.99);
  }
}

void BM_stock_stream(benchmark::State& state) {
  auto& z = stock();
  for (auto _ : state) {
    stock_pair p;
    if (!open_stock(state, p)) return;
    const size_t n = stream_count();
    std::thread server(stock_server, p.router, n + 1);
    std::vector<uint8_t> req(small_body + stream_data, 0x5a);
    uint8_t rep[64];
    z.send(p.dealer, req.data(), small_body, 0);
    z.recv(p.dealer, rep, sizeof rep, 0);
    auto t0 = clock_type::now();
    size_t sent = 0, got = 0;
    while (got < n) {
      while (sent < n && sent - got < window) {
        z.send(p.dealer, req.data(), req.size(), 0);
        ++sent;
      }
      z.recv(p.dealer, rep, sizeof rep, 0);
      ++got;
    }
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    state.SetIterationTime(secs);
    server.join();
    g_fig["stock/stream"] = state.counters["req_per_s"] = double(n) / secs;
  }
}

BENCHMARK(BM_stock_rtt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stock_stream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- ours: two messengers in this process
using namespace std::chrono_literals;

// The id both sides use: a 16-byte body is a ping's; the handler answers
// every request with a 4-byte status and the stock server with as many.
constexpr MsgId bench_id = MsgId::ping;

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
      msg.make_aligned_request_size<msg_hdr>(sizeof(msg_hdr), data_, bench_id, m_.version());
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

void BM_ours_rtt(benchmark::State& state) {
  for (auto _ : state) {
    our_pair p;
    if (!p.open()) {
      state.SkipWithError("messengers failed to start");
      return;
    }
    double secs = 0;
    // The first exchange opens the links; it is not counted.
    if (!run_client(p, 1, 1, 0, secs)) {
      state.SkipWithError("no reply");
      return;
    }
    auto r = run_client(p, rtt_count(), 1, 0, secs);
    auto* c = static_cast<BenchClientSm*>(r.get());
    if (!c || c->failed()) {
      state.SkipWithError("requests failed or timed out");
      return;
    }
    state.SetIterationTime(secs);
    g_fig["ours/rtt_p50"] = state.counters["p50_us"] = c->lat().pct(0.5);
    g_fig["ours/rtt_p99"] = state.counters["p99_us"] = c->lat().pct(0.99);
  }
}

void BM_ours_stream(benchmark::State& state) {
  for (auto _ : state) {
    our_pair p;
    if (!p.open()) {
      state.SkipWithError("messengers failed to start");
      return;
    }
    double secs = 0;
    if (!run_client(p, 1, 1, 0, secs)) {
      state.SkipWithError("no reply");
      return;
    }
    const size_t n = stream_count();
    auto r = run_client(p, n, 2 * window, stream_data, secs);
    auto* c = static_cast<BenchClientSm*>(r.get());
    if (!c || c->failed()) {
      state.SkipWithError("requests failed or timed out");
      return;
    }
    state.SetIterationTime(secs);
    g_fig["ours/stream"] = state.counters["req_per_s"] = double(n) / secs;
    state.counters["max_credits_in_flight"] = double(c->max_in_flight());
    if (c->max_in_flight() > budget) {
      std::fprintf(stderr, "credits in flight %lu, budget %lu\n", (unsigned long)c->max_in_flight(),
                   (unsigned long)budget);
      state.SkipWithError("credits in flight exceeded the announced budget");
    }
  }
}

BENCHMARK(BM_ours_rtt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ours_stream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto show = [](const char* what, const char* key, bool lower_is_better) {
    auto o = g_fig.find(std::string("ours/") + key), s = g_fig.find(std::string("stock/") + key);
    if (o == g_fig.end() || s == g_fig.end() || s->second == 0) return;
    std::printf("messenger %-18s ours %.1f, stock %.1f, ratio ours/stock %.2f (%s is better)\n", what, o->second,
                s->second, o->second / s->second, lower_is_better ? "lower" : "higher");
  };
  show("rtt median (us)", "rtt_p50", true);
  show("rtt p99 (us)", "rtt_p99", true);
  show("4 KiB stream (req/s)", "stream", false);
  benchmark::Shutdown();
  return 0;
}
