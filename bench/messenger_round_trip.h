// The messenger round trip the coordinator benches measure against: two
// messengers in this process over loopback, node 1 answering every request
// of node 0 at once; one state machine sends `n` requests one at a time,
// each with its own credit. Under callgrind the batch is instrumented alone
// and dumped as "round_trip". Used from the bench programs' own threads.
#pragma once

#include <valgrind/callgrind.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"

namespace bench_round_trip {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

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

}  // namespace bench_round_trip
