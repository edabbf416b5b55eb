// Snapshots on the write road's rig (volume 7 over nodes 1, 2 and 3,
// mounted here on node 1): the clone messages leave under the hold and the
// I/O goes on once all have answered; how the replies decide the outcome
// and the nodes reported; a snapshot inside a running quiesce of its id
// (no freeze, no flush, the hold lasts until it ends) or of another id
// (its own quiesce, after the first); refusals; the set snapshot of a
// replica add and the removal of a snapshot. The engine runs on the test's
// thread.
#include "repair/clone_request.h"

#include <gtest/gtest.h>

#include <cstring>

#include "repair/freeze_test_util.h"
#include "repair/quiesce_test_util.h"

namespace {

using namespace coordinator_testing;
using repair::testing::quiesce_rig;
using repair::testing::service;
using td = transport_double;
using node_map = std::map<uint32_t, int>;
using nodes = std::vector<uint16_t>;

struct clone_rig : quiesce_rig {
  using quiesce_rig::quiesce_rig;

  void snapshot(cdb::op_id op, dm::dev_id clone, const std::string& quiesce_id = "",
                const std::string& mount_path = "", bool freezefs = false) {
    repl::coordinator::DataStore::clone_args a;
    a.clone_id = clone;
    a.op_id = op;
    a.mount_path = mount_path;
    a.readonly = true;
    a.freezefs = freezefs;
    a.quiesce_id = quiesce_id;
    ds->block_state_clone(vol, a);
    drain();
  }
  std::vector<engine_testing::RecordingCluster::clone_completion> clones_of(cdb::op_id op) const {
    std::vector<engine_testing::RecordingCluster::clone_completion> v;
    for (const auto& c : cluster->clones())
      if (c.op == op) v.push_back(c);
    return v;
  }
  // The one report of op: its status and nodes ("none" when missing or
  // more than one came).
  std::string outcome(cdb::op_id op) const {
    const auto v = clones_of(op);
    if (v.size() != 1) return "reports=" + std::to_string(v.size());
    std::string s = std::to_string(v[0].status.value()) + " [";
    for (uint16_t n : v[0].nodes) s += " " + std::to_string(n);
    return s + " ]";
  }
  // The clone bodies sent, in order.
  std::vector<std::vector<uint8_t>> clone_bodies() const {
    std::vector<std::vector<uint8_t>> v;
    for (const auto& m : transport->sent_messages())
      if (m.id == MsgId::clone) v.push_back(m.body);
    return v;
  }
  // From the moment node `n` answers a flush, its later messages are
  // answered as `s` says.
  void after_flush(uint32_t n, td::script s) {
    transport->set_responder([this, n, s](net::node_id node, MsgId id, const rpc&, rpc&) {
      if (id == MsgId::flush && node.val_ == n) transport->set_script(node, s);
      return false;
    });
  }
  // Clone messages to node `n` are answered with `st`.
  void clone_answer(uint32_t n, tq::Status st) {
    transport->set_responder([n, st](net::node_id node, MsgId id, const rpc&, rpc& reply) {
      if (id != MsgId::clone || node.val_ != n) return false;
      reply = td::make_status_reply(st);
      return true;
    });
  }
};

// The snapshot's clone messages leave after the flush, while client I/O is
// held, and the hold ends when the last clone answer is in; the body is the
// 64-byte form when every node supports it, else the 40-byte one.
TEST(Snapshot, ClonesUnderTheHold) {
  for (bool current_nodes : {true, false}) {
    SCOPED_TRACE(current_nodes ? "every node current" : "an older node in the cluster");
    clone_rig f;
    ASSERT_TRUE(f.ok);
    if (!current_nodes)
      ASSERT_TRUE(f.ds->node_state_change(repl::NodeEvent(8, net::node_id(7), NodeState::up, "", {},
                                                          dm::sw_version{1, 9, 0, 0, 0}, {}))
                      .is_ok());
    f.after_flush(2, {td::answer::hold});
    f.snapshot(21, 500);
    EXPECT_EQ(f.flushes(), (node_map{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(f.sent_of(MsgId::clone), (node_map{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(f.outcome(21), "reports=0") << "node 2 has not answered";
    const uint64_t u = f.submit(W, 0, 4096);
    EXPECT_EQ(f.write_messages(), 0u) << "held while the clone answers are out";
    ASSERT_EQ(f.transport->held_count(), 1u);
    f.transport->set_responder(nullptr);
    f.transport->set_script(net::node_id(2), {td::answer::ok});
    f.transport->release_held(0);
    f.drain();
    EXPECT_EQ(f.outcome(21), "0 [ 1 2 3 ]");
    EXPECT_EQ(f.write_messages(), 3u) << "sent once the snapshot ended";
    f.notify(sm::flush_complete, {1, 2, 3});
    EXPECT_EQ(f.kernel.answers(u).size(), 1u);
    const bool long_form = f.ds->capability_enabled(cdb::Capability::resume_repl_add);
    EXPECT_EQ(long_form, current_nodes);
    for (const auto& b : f.clone_bodies()) {
      ASSERT_EQ(b.size(), long_form ? sizeof(net::clone_req) : sizeof(net::v2::clone_req));
      net::v2::clone_req c;
      std::memcpy(static_cast<void*>(&c), b.data(), sizeof(c));
      EXPECT_EQ(c.dev_id_, f.vol.dev_id);
      EXPECT_EQ(c.clone_dev_id_, 500u);
      EXPECT_TRUE(c.readonly_);
    }
    EXPECT_TRUE(f.pool_free());
  }
}

// How the answers decide: a node down is left out while each set has a
// copy; any other error, or no copy at all, fails the snapshot -5 with no
// nodes; a stale answer is asked again (the flush by a flush, the clone by
// a clone), to the stale nodes only.
TEST(Snapshot, AnswersDecideTheOutcome) {
  struct row {
    const char* name;
    std::function<void(clone_rig&)> setup;
    std::string outcome;
    node_map flushes, clones;
  };
  const node_map once{{1, 1}, {2, 1}, {3, 1}};
  const std::vector<row> rows = {
      {"node 3 answers the clone -112", [](clone_rig& f) { f.clone_answer(3, tq::Status::host_down); },
       "0 [ 1 2 ]", once, once},
      {"node 2 fails the clone -5", [](clone_rig& f) { f.clone_answer(2, tq::Status::io_error); }, "-5 [ ]", once,
       once},
      {"node 2 has no room (-28)", [](clone_rig& f) { f.clone_answer(2, tq::Status::no_space); }, "-5 [ ]", once,
       once},
      {"every node answers the clone -112",
       [](clone_rig& f) {
         f.transport->set_responder([](net::node_id, MsgId id, const rpc&, rpc& reply) {
           if (id != MsgId::clone) return false;
           reply = td::make_status_reply(tq::Status::host_down);
           return true;
         });
       },
       "-5 [ ]", once, once},
      {"nodes 2 and 3 stale to the clone",
       [](clone_rig& f) {
         f.transport->set_responder([&f](net::node_id node, MsgId id, const rpc&, rpc&) {
           if (id == MsgId::flush && node.val_ != 1) f.transport->set_script(node, {td::answer::stale, tq::Status::ok, 0, 1});
           return false;
         });
       },
       "0 [ 1 2 3 ]", once, node_map{{1, 1}, {2, 2}, {3, 2}}},
      {"node 2 stale to the flush",
       [](clone_rig& f) { f.transport->set_script(net::node_id(2), {td::answer::stale, tq::Status::ok, 0, 1}); },
       "0 [ 1 2 3 ]", node_map{{1, 1}, {2, 2}, {3, 1}}, once},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clone_rig f;
    ASSERT_TRUE(f.ok);
    r.setup(f);
    f.snapshot(22, 500);
    EXPECT_EQ(f.outcome(22), r.outcome);
    EXPECT_EQ(f.flushes(), r.flushes);
    EXPECT_EQ(f.sent_of(MsgId::clone), r.clones);
    f.transport->set_responder(nullptr);
    EXPECT_TRUE(f.pool_free());
    const uint64_t u = f.submit(W, 0, 4096);
    EXPECT_EQ(f.write_messages(), 3u) << "no hold left behind";
    f.notify(sm::flush_complete, {1, 2, 3});
    EXPECT_EQ(f.kernel.answers(u).size(), 1u);
  }
}

// A snapshot named with the running quiesce's id runs inside it: no
// freeze, no flush, no unit of its own; the quiesce keeps holding past its
// time until the snapshot has ended. Another id waits for the quiesce and
// then runs its own.
TEST(Snapshot, InsideARunningQuiesce) {
  clone_rig f;
  ASSERT_TRUE(f.ok);
  service svc("ok");
  ASSERT_EQ(f.quiesce(30, 60, "", "q1"), tq::Status::ok);
  ASSERT_EQ(f.completions_of(30), (std::vector<tq::Status>{tq::Status::ok}));
  const node_map once{{1, 1}, {2, 1}, {3, 1}};
  ASSERT_EQ(f.flushes(), once);
  f.transport->set_script(net::node_id(2), {td::answer::hold});
  f.snapshot(31, 500, "q1", "/mnt/v1", true);
  EXPECT_EQ(f.flushes(), once) << "no flush of its own";
  EXPECT_EQ(f.sent_of(MsgId::clone), once);
  EXPECT_TRUE(svc.ops().empty()) << "no freeze of its own";
  const uint64_t u = f.submit(W, 0, 4096);
  f.pass(std::chrono::seconds(61));
  EXPECT_EQ(f.write_messages(), 0u) << "the quiesce's time is over, the snapshot still runs: held";
  f.transport->set_script(net::node_id(2), {td::answer::ok});
  f.transport->release_held(0);
  f.drain();
  EXPECT_EQ(f.outcome(31), "0 [ 1 2 3 ]");
  EXPECT_EQ(f.write_messages(), 3u) << "the hold ended with the snapshot";
  f.notify(sm::flush_complete, {1, 2, 3});
  EXPECT_EQ(f.kernel.answers(u).size(), 1u);
  EXPECT_TRUE(f.pool_free());

  // Another id: its own quiesce, once the running one ends.
  ASSERT_EQ(f.quiesce(32, 60, "", "q2"), tq::Status::ok);
  f.snapshot(33, 501, "q3");
  EXPECT_EQ(f.outcome(33), "reports=0") << "waits for the device's clone unit";
  EXPECT_EQ(f.sent_of(MsgId::clone), once);
  EXPECT_EQ(f.ds->block_unquiesce(f.vol.dev_id), tq::Status::ok);
  f.drain();
  EXPECT_EQ(f.outcome(33), "0 [ 1 2 3 ]");
  EXPECT_EQ(f.flushes(), (node_map{{1, 3}, {2, 3}, {3, 3}})) << "a flush of its own";
  EXPECT_EQ(f.sent_of(MsgId::clone), (node_map{{1, 2}, {2, 2}, {3, 2}}));
  EXPECT_TRUE(f.pool_free());
}

// A snapshot of another id waiting behind a long quiesce for the device's
// clone unit reaches its abort time (the engine's clock is stepped here):
// it gives up -5 with no nodes and leaves the pool's queue, the daemon goes
// on, the quiesce still holds, and the unit serves the next one. A snapshot
// granted its unit is not given up by a late tick.
TEST(Snapshot, WaitBehindALongQuiesceGivesUpAtItsAbortTime) {
  clone_rig f;
  ASSERT_TRUE(f.ok);
  StateMachine::Engine& engine = StateMachine::engine_;
  const uint32_t abort_s = CloneRequest::table().sm_abort_timeout_;
  ASSERT_GT(abort_s, 0u);
  engine.change_timeout_check(true);
  engine.set_grace(0);
  uint32_t tick = engine.tick() + 1;
  auto scan_at = [&](uint32_t t) {
    engine.set_tick(t);
    engine.watchdog_run();
    f.drain();
  };

  ASSERT_EQ(f.quiesce(40, 3 * abort_s, "", "q1"), tq::Status::ok);
  ASSERT_EQ(f.completions_of(40), (std::vector<tq::Status>{tq::Status::ok}));
  f.snapshot(41, 500, "q2");
  scan_at(tick);  // the waiting snapshot's time starts here
  const uint64_t u = f.submit(W, 0, 4096);
  scan_at(tick + abort_s);
  EXPECT_EQ(f.outcome(41), "reports=0") << "at its abort time it still waits";
  scan_at(tick + abort_s + 1);
  EXPECT_EQ(f.outcome(41), "-5 [ ]");
  EXPECT_TRUE(f.sent_of(MsgId::clone).empty());
  EXPECT_EQ(f.flushes(), (node_map{{1, 1}, {2, 1}, {3, 1}})) << "only the quiesce's own flush";
  EXPECT_EQ(f.write_messages(), 0u) << "the quiesce still holds";

  // The quiesce ends; the withdrawn snapshot takes no unit, the next one
  // gets it at once and is not given up by a tick past the first's time.
  EXPECT_EQ(f.ds->block_unquiesce(f.vol.dev_id), tq::Status::ok);
  f.drain();
  EXPECT_EQ(f.write_messages(), 3u);
  f.notify(sm::flush_complete, {1, 2, 3});
  EXPECT_EQ(f.kernel.answers(u).size(), 1u);
  EXPECT_TRUE(f.pool_free());
  f.snapshot(42, 501, "q3");
  scan_at(tick + 2 * abort_s + 2);
  EXPECT_EQ(f.outcome(42), "0 [ 1 2 3 ]");
  EXPECT_EQ(f.outcome(41), "-5 [ ]") << "reported once";
  EXPECT_TRUE(f.pool_free());
}

// A quiesce that fails before it is in place fails the snapshots waiting
// in it; nothing is cloned.
TEST(Snapshot, FailedQuiesceFailsItsSnapshots) {
  clone_rig f;
  ASSERT_TRUE(f.ok);
  f.submit(W, 0, 4096);  // in flight: the quiesce is not in place
  ASSERT_EQ(f.quiesce(34, 60, "", "q1"), tq::Status::ok);
  f.snapshot(35, 500, "q1");
  EXPECT_EQ(f.outcome(35), "reports=0");
  f.dev->send_to_active_requests(sm::node_down, dm::rset_id(0));
  f.drain();
  EXPECT_EQ(f.completions_of(34), (std::vector<tq::Status>{tq::Status::io_error}));
  EXPECT_EQ(f.outcome(35), "-5 [ ]");
  EXPECT_TRUE(f.sent_of(MsgId::clone).empty());
  f.notify(sm::flush_complete, {1, 2, 3});
  EXPECT_TRUE(f.pool_free());
}

// Asked where the volume is not attached (or is being unmounted), the
// snapshot is refused -11 at once, and only an operation is told.
TEST(Snapshot, RefusedWhereTheVolumeIsNotAttached) {
  {
    clone_rig f;
    cdb::block_state other = f.vol;
    other.dev_id = 99;
    repl::coordinator::DataStore::clone_args a;
    a.clone_id = 500;
    a.op_id = 40;
    f.ds->block_state_clone(other, a);
    a.op_id = 0;
    f.ds->block_state_clone(other, a);
    f.drain();
    EXPECT_EQ(f.outcome(40), "-11 [ ]");
    EXPECT_EQ(f.cluster->clones().size(), 1u);
  }
  {
    clone_rig f;
    f.dev->finish_io(41);  // unmounting
    f.drain();
    f.snapshot(42, 500);
    EXPECT_EQ(f.outcome(42), "-11 [ ]");
    EXPECT_TRUE(f.sent_of(MsgId::clone).empty());
  }
}

// A set snapshot (replica add): only the set's current nodes are flushed
// and cloned, always read-only; the parent is told with the status.
TEST(Snapshot, SetSnapshotTellsItsParent) {
  struct row {
    const char* name;
    tq::Status node5;
    tq::Status status;
  };
  for (const row& r : {row{"every node copies", tq::Status::ok, tq::Status::ok},
                       row{"node 5 -112", tq::Status::host_down, tq::Status::ok},
                       row{"node 5 fails", tq::Status::io_error, tq::Status::io_error}}) {
    SCOPED_TRACE(r.name);
    road_options o;
    o.sets = {{1, 2, 3}, {4, 5, 6}};
    clone_rig f(o);
    ASSERT_TRUE(f.ok);
    f.clone_answer(5, r.node5);
    auto* parent = new sm::testing::Recorder();
    parent->send_start_event(sm::create, nullptr);
    f.drain();
    auto* req = new RsetCloneRequest(*f.ds, gc::ptr<repl::coordinator::Device>(f.dev.get()), 600, dm::rset_id(1), {},
                                     net::Timestamp{}, parent);
    req->run();
    f.drain();
    EXPECT_EQ(f.flushes(), (node_map{{4, 1}, {5, 1}, {6, 1}}));
    EXPECT_EQ(f.sent_of(MsgId::clone), (node_map{{4, 1}, {5, 1}, {6, 1}}));
    ASSERT_EQ(parent->count.load(), 2u);
    EXPECT_EQ(parent->log.back().event, sm::child_done);
    EXPECT_EQ(req->status(), r.status);
    EXPECT_TRUE(f.cluster->clones().empty()) << "the control plane is not told";
    for (const auto& b : f.clone_bodies()) {
      net::v2::clone_req c;
      std::memcpy(static_cast<void*>(&c), b.data(), sizeof(c));
      EXPECT_EQ(c.clone_dev_id_, 600u);
      EXPECT_TRUE(c.readonly_);
    }
    req->release();
    parent->release();
    f.transport->set_responder(nullptr);
    const uint64_t u = f.submit(W, 0, 4096);
    EXPECT_EQ(f.write_messages(), 3u) << "no hold left behind";
    f.notify(sm::flush_complete, {1, 2, 3});
    EXPECT_EQ(f.kernel.answers(u).size(), 1u);
    EXPECT_TRUE(f.pool_free());
  }
}

// Removal asks every current node of the set; a node without the snapshot
// (-2) counts as done, the first other error is the status.
TEST(Snapshot, RemovalAsksTheCurrentNodes) {
  struct row {
    const char* name;
    std::map<uint32_t, tq::Status> answers;
    tq::Status status;
  };
  const std::vector<row> rows = {
      {"all remove it", {}, tq::Status::ok},
      {"node 2 has none", {{2, tq::Status::no_entry}}, tq::Status::ok},
      {"node 2 has none, node 3 fails", {{2, tq::Status::no_entry}, {3, tq::Status::io_error}}, tq::Status::io_error},
      {"node 1 has no room", {{1, tq::Status::no_space}}, tq::Status::no_space},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clone_rig f;
    ASSERT_TRUE(f.ok);
    f.transport->set_responder([&r](net::node_id node, MsgId id, const rpc&, rpc& reply) {
      auto it = r.answers.find(node.val_);
      if (id != MsgId::remove_clone || it == r.answers.end()) return false;
      reply = td::make_status_reply(it->second);
      return true;
    });
    auto* parent = new sm::testing::Recorder();
    parent->send_start_event(sm::create, nullptr);
    f.drain();
    auto* req = new CloneStorageRemoveRequest(*f.ds, gc::ptr<repl::coordinator::Device>(f.dev.get()), 500,
                                              f.sets[0]->get_instance(), parent);
    req->run();
    f.drain();
    EXPECT_EQ(f.sent_of(MsgId::remove_clone), (node_map{{1, 1}, {2, 1}, {3, 1}}));
    ASSERT_EQ(parent->count.load(), 2u);
    EXPECT_EQ(req->status(), r.status);
    for (const auto& m : f.transport->sent_messages()) {
      if (m.id != MsgId::remove_clone) continue;
      ASSERT_EQ(m.body.size(), sizeof(net::remove_clone_req));
      EXPECT_EQ(wire::load<dm::dev_id>(m.body.data() + offsetof(net::remove_clone_req, clone_id_)), 500u);
    }
    req->release();
    parent->release();
    f.transport->set_responder(nullptr);
  }
}

}  // namespace
