// tq::e2e::test_peer: the test process joined to a cluster of daemons as one
// more node (the stand-in control plane announces it with --external-node):
// a messenger of its own over two engine workers, and one-shot probes that
// send a request of the test's making and hand the reply's body back.
//
// The test's thread calls join, ask and stop; probes run on the workers.
// join reports its failures as gtest assertions; ask gives nothing when no
// reply came within 30 seconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"

namespace tq::e2e {

// One message to one node: reserves the credits the message asks for,
// sends it, hands the reply's body to the waiting test and ends itself.
class probe : public StateMachine {
 public:
  enum State : uint32_t { reserve = sm::begin_user_states, wait_reply, num_states = wait_reply };
  struct result {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::vector<uint8_t>> body;
  };

  probe(Messenger& m, net::node_id node, std::function<void(rpc&)> build, std::shared_ptr<result> out)
      : StateMachine(table()), messenger_(&m), node_(node), build_(std::move(build)), out_(std::move(out)) {}
  ~probe() override {
    if (res_.reserved()) messenger_->release_reservation(node_, res_);
  }
  void mark_owned() override { messenger_.mark(); }

  void reserve_action(sm::Event, void*) {
    build_(msg_);
    messenger_->acquire_reservation(node_, msg_.credits(), res_, *this, sched::user_io, sched::queue_parameters{0, 1},
                                    sm::reservation_done);
  }
  void send_action(sm::Event, void*) {
    messenger_->send_to_node_sm(res_, node_, msg_, *this);
    if (res_.reserved()) messenger_->release_reservation(node_, res_);
  }
  void reply_action(sm::Event, void* data) {
    rpc::uptr reply(static_cast<rpc*>(data));
    count_message_received();
    std::vector<uint8_t> body;
    if (reply && reply->has_body()) body = whole_body(*reply);
    {
      std::lock_guard<std::mutex> g(out_->mu);
      out_->body = std::move(body);
      out_->cv.notify_all();
    }
    release();
  }

  // Every byte of a reply's body, also where the data came in pages of
  // their own.
  static std::vector<uint8_t> whole_body(rpc& r) {
    std::vector<uint8_t> out;
    const iovec* iov = r.msg().iov();
    bool in_body = false;
    for (int i = 0; iov != nullptr && i < r.msg().iovcnt(); ++i) {
      const auto* b = static_cast<const uint8_t*>(iov[i].iov_base);
      if (!in_body && r.data() >= b && r.data() < b + iov[i].iov_len) {
        in_body = true;
        b = r.data();
      } else if (!in_body) {
        continue;
      }
      out.insert(out.end(), b, static_cast<const uint8_t*>(iov[i].iov_base) + iov[i].iov_len);
    }
    if (!in_body || out.size() != r.size()) out.assign(r.data(), r.data() + r.contig_size());
    return out;
  }

  static sm::TransitionTable& table() {
    static sm::Transition cells[(num_states + 1) * sm::num_events];
    static const char* const names[num_states + 1] = {"E2eProbe::invalid", "E2eProbe::start", "E2eProbe::end",
                                                      "E2eProbe::reserve", "E2eProbe::wait_reply"};
    static uint16_t watch[num_states + 1] = {};
    static sm::TransitionTable t{sm::num_events, num_states, cells, names, watch, 0, 0, 243};
    static bool built = [] {
      using sm::action;
      const sm::ActionFunc null = &StateMachine::null_action;
      sm::build_cells(t, {
                             {sm::start, sm::create, reserve, action(&probe::reserve_action)},
                             {reserve, sm::reservation_done, wait_reply, action(&probe::send_action)},
                             {wait_reply, sm::receive_reply, sm::end, action(&probe::reply_action)},
                             {reserve, sm::cancel_local, reserve, null, true},
                             {wait_reply, sm::cancel_local, wait_reply, null, true},
                             {sm::end, sm::cancel_local, sm::end, null, true},
                             {sm::end, sm::cancel_remote, sm::end, null, true},
                         });
      return sm::register_table("E2eProbe", t);
    }();
    (void)built;
    return t;
  }

 private:
  gc::ptr<Messenger> messenger_;
  const net::node_id node_;
  std::function<void(rpc&)> build_;
  std::shared_ptr<result> out_;
  rm::reservation res_;
  rpc msg_;
};

// This process as node `self` of daemons 0 .. self - 1, whose messaging
// ports are base + 3 i + 2 (as the cluster launcher gives them); its own is
// self_port.
class test_peer {
 public:
  test_peer(uint32_t self, int base, int self_port) : self_(self), base_(base), self_port_(self_port) {
    // What a messenger in this process needs: engine workers, and a slot
    // per thread in the credit pools' tables.
    tq::thread::init_ids(32);
    workers_ = std::make_unique<sm::testing::worker_pool>(2);
  }
  test_peer(const test_peer&) = delete;
  test_peer& operator=(const test_peer&) = delete;
  ~test_peer() { stop(); }

  std::string address(uint32_t node) const {
    return "tcp://127.0.0.1:" + std::to_string(node == self_ ? self_port_ : base_ + 3 * int(node) + 2);
  }

  // Joins with every node up at `version`.
  void join(cdb::version version) {
    cdb::ClusterState state;
    state.version = version;
    for (uint32_t i = 0; i <= self_; ++i) {
      node_config c;
      c.state = NodeState::up;
      c.addr = address(i);
      c.sw_ver = dm::sw_version::current();
      state.nodes.push_back(c);
    }
    runtime_config conf = default_runtime_config();
    conf.rpc_timeout_sec = 60;
    messenger_ = Messenger::create(conf, net::node_id(self_), state, cluster_);
    ASSERT_EQ(messenger_->init(), 0);
    for (uint32_t i = 0; i <= self_; ++i)
      ASSERT_TRUE(messenger_
                      ->node_state_change(repl::NodeEvent(version, net::node_id(i), NodeState::up, address(i), {},
                                                          dm::sw_version::current(), {}),
                                          nullptr)
                      .is_ok());
  }

  // The body of `node`'s reply to the message `build` makes.
  std::optional<std::vector<uint8_t>> ask(uint32_t node, std::function<void(rpc&)> build) {
    auto out = std::make_shared<probe::result>();
    (new probe(*messenger_, net::node_id(node), std::move(build), out))->send_start_event(sm::create, nullptr);
    std::unique_lock<std::mutex> l(out->mu);
    out->cv.wait_for(l, std::chrono::seconds(30), [&] { return out->body.has_value(); });
    return out->body;
  }
  // A message on its way: its reply is collected later with wait, and the
  // test may cancel it meanwhile as its sender would (the peer then gets
  // the cancel of that request, the reply still comes).
  struct pending {
    std::shared_ptr<probe::result> out;
    probe* machine = nullptr;  // holds a reference until the handle goes
    uint32_t node = 0;
    pending() = default;
    pending(const pending&) = delete;
    pending& operator=(const pending&) = delete;
    ~pending() {
      if (machine) machine->release();
    }
  };
  std::unique_ptr<pending> send(uint32_t node, std::function<void(rpc&)> build) {
    auto p = std::make_unique<pending>();
    p->out = std::make_shared<probe::result>();
    p->node = node;
    p->machine = new probe(*messenger_, net::node_id(node), std::move(build), p->out);
    p->machine->add_ref();
    p->machine->send_start_event(sm::create, nullptr);
    return p;
  }
  void cancel(pending& p) {
    dm::node_list to;
    to.push_back(net::node_id(p.node));
    messenger_->cancel_requests(*p.machine, to);
  }
  std::optional<std::vector<uint8_t>> wait(pending& p, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(p.out->mu);
    p.out->cv.wait_for(l, limit, [&] { return p.out->body.has_value(); });
    return p.out->body;
  }

  // `node`'s whole listing of set 0 of `volume` (get_timestamps, a page of
  // 100 at a time), by byte offset; nullopt when a page was not answered
  // or malformed (`why` says how).
  std::optional<std::map<uint64_t, net::TimestampRecord>> list_timestamps(uint32_t node, uint64_t volume,
                                                                          std::string& why) {
    std::map<uint64_t, net::TimestampRecord> out;
    uint64_t from = 0;
    for (int pages = 0; pages < 64; ++pages) {
      auto body = ask(node, [from, volume](rpc& m) {
        m.make_request<net::get_timestamps_req>(msg_hdr::any_version, dm::dev_id(volume), dm::rset_id(0),
                                                io::off(from), 100u);
      });
      if (!body || body->size() < sizeof(net::get_timestamps_resp)) {
        why = body ? "short answer" : "no answer";
        return std::nullopt;
      }
      net::get_timestamps_resp head(tq::Status(), 0, 0, 0);
      std::memcpy(&head, body->data(), sizeof head);
      if (head.status_ != tq::Status::ok || body->size() != net::get_timestamps_resp::size(head.num_brec_)) {
        why = "status " + std::to_string(int(head.status_)) + ", " + std::to_string(body->size()) + " bytes";
        return std::nullopt;
      }
      for (uint32_t i = 0; i < head.num_brec_; ++i) {
        const net::TimestampRecord r = net::get_timestamps_resp::record_at(body->data(), i);
        const uint64_t off = r.bl_.offset_.to_ulong();
        if (r.bl_.dev_id_ != volume || off < from || out.count(off) != 0 || r.num_nodes_ > 5) {
          why = "record " + std::to_string(i) + " at " + std::to_string(off) + " out of place";
          return std::nullopt;
        }
        out[off] = r;
      }
      if (head.eof_) return out;
      if (head.num_brec_ == 0) {
        why = "an empty page before the end";
        return std::nullopt;
      }
      from = out.rbegin()->first + 4096;
    }
    why = "more than 64 pages";
    return std::nullopt;
  }

  // The status a reply body starts with; 1 when there was none.
  static int32_t status_of(const std::optional<std::vector<uint8_t>>& b) {
    if (!b || b->size() < 4) return 1;
    int32_t s = 0;
    std::memcpy(&s, b->data(), 4);
    return s;
  }

  // Leaves: the messenger shuts down and goes with the workers.
  void stop() {
    if (messenger_) {
      messenger_->shutdown();
      messenger_.reset();
    }
    if (workers_) {
      workers_.reset();
      // Two scans: the first takes the dropped messenger off the thread's
      // list, the second deletes it (its threads end with it).
      StateMachine::engine_.watchdog_run();
      StateMachine::engine_.watchdog_run();
    }
  }

  Messenger& messenger() { return *messenger_; }
  bool joined() const { return bool(messenger_); }
  messenger_testing::RecordingCluster& cluster() { return *cluster_; }

 private:
  const uint32_t self_;
  const int base_;
  const int self_port_;
  // This process's callbacks: it must never have anything to report.
  std::shared_ptr<messenger_testing::RecordingCluster> cluster_ =
      std::make_shared<messenger_testing::RecordingCluster>();
  std::unique_ptr<sm::testing::worker_pool> workers_;
  std::shared_ptr<Messenger> messenger_;
};

}  // namespace tq::e2e
