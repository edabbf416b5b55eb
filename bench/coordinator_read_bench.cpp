// One 4 KiB kernel read on the coordinator's road, from the intake
// (process_request) to the data reply written to the driver, on a clean set
// (one replica read) and on a set that is not clean (all three read and
// compared), against one messenger request/reply round trip (two
// messengers in this process over loopback) in the same run. The reads run
// on the real data store, device and driver channel with three replicas of
// the transport double answering at once (zero blocks with their
// checksums, which the coordinator verifies).
//
// Figures: per round, the time of each read and of a round trip and their
// ratios; min/median/max of the ratios. Under callgrind
// (bench/read_road_callgrind.sh) each batch is instrumented alone and
// dumped ("read_clean", "read_unclean", "round_trip"), and the script
// reports instructions per read over instructions per round trip.
// TQ_BENCH_ROUNDS sets the rounds (5); the short form (TQ_BENCH_SHORT=1)
// runs two rounds of a few operations only to prove the program runs.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "bench/bench_util.h"
#include "coordinator/write_road_test_util.h"
#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace coordinator_testing;
using namespace std::chrono_literals;

bool short_run() { return std::getenv("TQ_BENCH_SHORT") != nullptr; }
size_t batch() { return short_run() ? 8 : 100; }
int rounds() {
  if (short_run()) return 2;
  const char* r = std::getenv("TQ_BENCH_ROUNDS");
  return r ? std::max(1, std::atoi(r)) : 5;
}

// Seconds per read over `n` reads, each from the intake to the reply.
double read_batch(write_fx& f, size_t n, const char* dump) {
  const size_t before = f.kernel.replies().size();
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(f.next_unique++);
  CALLGRIND_ZERO_STATS;
  CALLGRIND_START_INSTRUMENTATION;
  const auto t0 = clock_type::now();
  for (size_t i = 0; i < n; ++i) {
    f.issue(ids[i], tqd::TQD_READ, 4096 * i, 4096);
    if (!f.kernel.wait_replies(before + i + 1)) std::abort();
  }
  const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT(dump);
  for (auto& [u, s] : f.kernel.replies())
    if (s != 0) std::abort();
  return secs / double(n);
}

// ---- the messenger round trip -------------------------------------------------------

constexpr MsgId bench_id = MsgId::ping;

// Sends `n` requests to node 1 one at a time, each with its own credit.
class RoundTripSm : public StateMachine {
 public:
  enum State : uint32_t { run = sm::begin_user_states, num_states = run };
  RoundTripSm(Messenger& m, size_t n) : StateMachine(table()), m_(m), n_(n) {}
  ~RoundTripSm() override {
    if (res_.reserved()) m_.release_reservation(net::node_id(1), res_);
  }
  void start_action(sm::Event, void*) { ask(); }
  void granted_action(sm::Event, void*) {
    rpc msg;
    msg.make_request<msg_hdr>(bench_id, m_.version());
    m_.send_to_node_sm(res_, net::node_id(1), msg, *this);
  }
  void reply_action(sm::Event, void* data) {
    rpc::uptr reply(static_cast<rpc*>(data));
    count_message_received();
    if (!reply || reply->status() != 0) failed_ = true;
    if (++got_ < n_) return ask();
    std::lock_guard g(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, 120s, [&] { return done_; }) && !failed_;
  }
  static sm::TransitionTable& table();

 private:
  void ask() {
    m_.acquire_reservation(net::node_id(1), 1, res_, *this, sched::user_io, sched::queue_parameters{0, 1},
                           sm::reservation_done);
  }
  Messenger& m_;
  const size_t n_;
  size_t got_ = 0;
  bool failed_ = false;
  rm::reservation res_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

namespace rtt_table {
sm::Transition transitions[(RoundTripSm::num_states + 1) * sm::num_events];
const char* const names[RoundTripSm::num_states + 1] = {"RoundTripSm::invalid", "RoundTripSm::start",
                                                        "RoundTripSm::end", "RoundTripSm::run"};
uint16_t watch[RoundTripSm::num_states + 1] = {};
sm::TransitionTable table{sm::num_events, RoundTripSm::num_states, transitions, names, watch, 0, 0, 240};
bool build() {
  using sm::action;
  const sm::ActionFunc null = &StateMachine::null_action;
  sm::build_cells(table, {{sm::start, sm::create, RoundTripSm::run, action(&RoundTripSm::start_action)},
                          {RoundTripSm::run, sm::reservation_done, RoundTripSm::run,
                           action(&RoundTripSm::granted_action)},
                          {RoundTripSm::run, sm::receive_reply, RoundTripSm::run, action(&RoundTripSm::reply_action)},
                          {RoundTripSm::run, sm::cancel_local, RoundTripSm::run, null, true},
                          {RoundTripSm::run, sm::cancel_remote, RoundTripSm::run, null, true}});
  return sm::register_table("RoundTripSm", table);
}
bool registered = build();
}  // namespace rtt_table
sm::TransitionTable& RoundTripSm::table() { return rtt_table::table; }

std::unique_ptr<messenger_testing::Cluster> make_pair() {
  messenger_testing::ClusterOptions o;
  o.nodes = 2;
  o.workers = 2;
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
  return std::make_unique<messenger_testing::Cluster>(std::move(o));
}

// Seconds per round trip over `n`; 0 when the exchange failed.
double round_trip_batch(messenger_testing::Cluster& c, size_t n) {
  auto* m = new RoundTripSm(c[0], n);
  StateMachine::ref keep(m);
  CALLGRIND_ZERO_STATS;
  CALLGRIND_START_INSTRUMENTATION;
  const auto t0 = clock_type::now();
  m->send_start_event(sm::create, nullptr);
  const bool ok = m->wait();
  const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT("round_trip");
  if (!ok) {
    (void)keep.release();
    return 0;
  }
  return secs / double(n);
}

std::vector<double> g_clean, g_unclean, g_rtt;

void reads(bool unclean, std::vector<double>& out, benchmark::State& state) {
  write_fx f(road_options{.unclean = unclean});
  if (!unclean && !f.ok) {
    state.SkipWithError("the sets did not come up");
    return;
  }
  f.transport->keep_sent(false);
  (void)read_batch(f, 2, unclean ? "read_unclean" : "read_clean");  // warms the lists
  for (int i = 0; i < rounds(); ++i) out.push_back(read_batch(f, batch(), unclean ? "read_unclean" : "read_clean"));
}

void BM_rounds(benchmark::State& state) {
  for (auto _ : state) {
    // The read sides run on this thread (no workers) before the
    // messengers bring their workers.
    reads(false, g_clean, state);
    reads(true, g_unclean, state);
    auto pair = make_pair();
    (void)round_trip_batch(*pair, 2);  // opens the links
    for (int i = 0; i < rounds(); ++i) {
      const double t = round_trip_batch(*pair, batch());
      if (t == 0) {
        state.SkipWithError("the round trips failed");
        return;
      }
      g_rtt.push_back(t);
    }
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_rounds)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rtt.empty() || g_clean.size() != g_rtt.size() || g_unclean.size() != g_rtt.size()) return 1;
  std::vector<double> clean, unclean;
  for (size_t i = 0; i < g_rtt.size(); ++i) {
    std::printf("round %zu: clean read %.2f us, read of three %.2f us, round trip %.2f us, ratios %.2f %.2f\n", i,
                g_clean[i] * 1e6, g_unclean[i] * 1e6, g_rtt[i] * 1e6, g_clean[i] / g_rtt[i], g_unclean[i] / g_rtt[i]);
    clean.push_back(g_clean[i] / g_rtt[i]);
    unclean.push_back(g_unclean[i] / g_rtt[i]);
  }
  const tq::bench::spread a = tq::bench::spread_of(clean), b = tq::bench::spread_of(unclean);
  std::printf("clean read/round trip (time): min %.2f median %.2f max %.2f\n", a.min, a.median, a.max);
  std::printf("read of three/round trip (time): min %.2f median %.2f max %.2f\n", b.min, b.median, b.max);
  return 0;
}
