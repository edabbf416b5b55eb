// Replica adds on the write road's rig (volume 42 over nodes 1, 2 and 3,
// mounted here on node 1), node 4 with pool 104 being added: a receiver
// model answers the status query and the transfers, the test plays the
// control plane's answers to the proposals. The passes and their snapshot
// ids, the two message forms, resume, the membership proposals, the pool
// per receiver, and the failures (with the clean-up of the add's own
// snapshots). The engine runs on the test's thread.
#include "repair/repl_add_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>

#include "coordinator/data_store.h"
#include "repair/quiesce_test_util.h"

namespace {

using namespace coordinator_testing;
using repair::testing::quiesce_rig;
using td = transport_double;
using R = ReplAddRequest;

constexpr dm::dev_id vol_id = 42;
constexpr dm::dev_id T1 = R::snap_t1(vol_id), T2 = R::snap_t2(vol_id);
constexpr uint64_t GiB = uint64_t(1) << 30;

// What node 4 answers.
struct receiver {
  struct status_answer {
    tq::Status status = tq::Status::ok;
    dm::dev_id dest = vol_id, clone = 0, prev = 0;
    uint64_t offset = 0;
    net::Timestamp ts{};
  };
  struct txfer_answer {
    tq::Status status = tq::Status::ok;
    uint64_t bytes = GiB;
  };
  // Answered in order; once used up, status queries get -22 (the add ends
  // and is not started again) and transfers move 1 GiB.
  std::deque<status_answer> statuses{status_answer{}};
  std::deque<txfer_answer> txfers;
};

struct txfer_msg {
  size_t size;
  net::repl_add_snap_txfer t;
};

struct add_rig : quiesce_rig {
  receiver rcv;
  // Consulted first for every message (a case's own answers).
  td::responder extra;

  explicit add_rig(const road_options& o = {}) : quiesce_rig(o) {
    repair::install_repl_add();
    transport->set_responder([this](net::node_id node, MsgId id, const rpc& rq, rpc& reply) {
      if (extra && extra(node, id, rq, reply)) return true;
      if (node.val_ != 4) return false;
      const bool long_form = ds->capability_enabled(cdb::Capability::resume_repl_add);
      net::repl_add_status st(0);
      if (id == MsgId::repl_add_rcv_status) {
        receiver::status_answer a{tq::Status::invalid_value};
        if (!rcv.statuses.empty()) {
          a = rcv.statuses.front();
          rcv.statuses.pop_front();
        }
        if (!a.status.is_ok()) {
          reply = td::make_status_reply(a.status);
          return true;
        }
        st.dest_id_ = a.dest;
        st.clone_id_ = a.clone;
        st.prev_clone_id_ = a.prev;
        st.start_offset_ = io::off(a.offset);
        st.ts_ = a.ts;
      } else if (id == MsgId::repl_add_new_transfer) {
        receiver::txfer_answer a;
        if (!rcv.txfers.empty()) {
          a = rcv.txfers.front();
          rcv.txfers.pop_front();
        }
        if (!a.status.is_ok()) {
          reply = td::make_status_reply(a.status);
          return true;
        }
        st.bytes_done_ = io::len(a.bytes);
        st.done_ = 1;
      } else {
        return false;
      }
      if (long_form)
        reply.make_request<net::repl_add_rcv_status_resp>(st);
      else
        reply.make_request<net::v2::repl_add_rcv_status_resp>(st);
      return true;
    });
  }

  // The control plane applies a volume record (a new version) with a token.
  void update(cdb::block_state b, cdb::token token = 0) {
    b.version = ++vol.version > b.version ? vol.version : b.version;
    vol = b;
    auto next = repl::coordinator::DeviceState::make(*dev->state(), view.device_state(vol));
    dev->publish(next);
    for (auto& s : sets) s->block_state_change(next, token);
    drain();
  }
  // The control plane asks for node 4 in set `set` (pool 104), with source
  // nodes when given.
  void add_node_4(dm::rset_id set = dm::rset_id(0), std::vector<uint32_t> sources = {}) {
    cdb::block_state b = vol;
    cdb::repl_set& s = b.repl_sets.at(set);
    s.new_rset_nodes = s.nodes;
    s.new_rset_nodes.push_back(net::node_id(4));
    s.new_rset_pool_ids = s.pool_ids;
    s.new_rset_pool_ids.push_back(pool_of(4));
    for (uint32_t n : sources) s.new_rset_source_nodes.push_back(net::node_id(n));
    update(b);
  }
  engine_testing::RecordingCluster::proposal last_proposal() const { return cluster->proposals().back(); }
  size_t proposals() const { return cluster->proposals().size(); }
  void apply_last() {
    auto p = last_proposal();
    update(p.state, p.token);
  }

  std::vector<txfer_msg> txfers() const {
    std::vector<txfer_msg> v;
    for (const auto& m : transport->sent_messages()) {
      if (m.id != MsgId::repl_add_new_transfer) continue;
      txfer_msg t{m.body.size(), net::repl_add_snap_txfer(0, 0, 0, 0, 0, dm::pool_id(0), 0, io::off(0), false,
                                                          false, net::Timestamp{})};
      std::memcpy(static_cast<void*>(&t.t), m.body.data(), std::min(m.body.size(), sizeof(t.t)));
      v.push_back(t);
    }
    return v;
  }
  // "clone/prev[F][E]" per transfer: F the final one, E a resumed one.
  std::vector<std::string> txfer_text() const {
    std::vector<std::string> v;
    for (const auto& m : txfers())
      v.push_back(name(m.t.clone_id_) + "/" + name(m.t.prev_clone_id_) + (m.t.finalize_ ? "F" : "") +
                  (m.t.existing_ ? "E" : ""));
    return v;
  }
  static std::string name(dm::dev_id id) {
    if (id == T1) return "T1";
    if (id == T2) return "T2";
    return std::to_string(id);
  }
  // Snapshot ids made, once per snapshot (node 1's clone messages).
  std::vector<std::string> snapshots() const { return ids_to(MsgId::clone, 1, 16 + 8); }
  // Snapshot ids removed (node 1's remove_clone messages), in order.
  std::vector<std::string> removals() const {
    return ids_to(MsgId::remove_clone, 1, offsetof(net::remove_clone_req, clone_id_));
  }
  std::vector<std::string> ids_to(MsgId id, uint32_t node, size_t at) const {
    std::vector<std::string> v;
    for (const auto& m : transport->sent_messages())
      if (m.id == id && m.node.val_ == node) v.push_back(name(wire::load<dm::dev_id>(m.body.data() + at)));
    return v;
  }
  size_t sent_to_4(MsgId id) const { return size_t(sent_of(id)[4]); }
  // A later add toward node 4 would get the pool's unit at once.
  bool unit_free() {
    rm::reservation r;
    auto& pool = ds->repl_add_req_pool(net::node_id(4));
    if (!pool.try_acquire(1, r)) return false;
    pool.release(r);
    return true;
  }
  // Answers both proposals of an add (the switch, then the membership).
  void answer_proposals() {
    ASSERT_EQ(proposals(), 1u);
    apply_last();
    ASSERT_EQ(proposals(), 2u);
    apply_last();
  }
};

cdb::repl_set set0(const engine_testing::RecordingCluster::proposal& p) { return p.state.repl_sets.at(0); }

// Answers the nth message `id` to `node` with a bare status `st`.
td::responder nth_answered(MsgId id, uint32_t node, int nth, tq::Status st) {
  return [=, seen = 0](net::node_id to, MsgId m, const rpc&, rpc& reply) mutable {
    if (m != id || to.val_ != node || ++seen != nth) return false;
    reply = td::make_status_reply(st);
    return true;
  };
}

// The passes stop after four snapshots, or after three when the transfer
// before the latest moved at most 5 GiB.
TEST(ReplAdd, LastTransfer) {
  struct row {
    uint32_t count;
    uint64_t prev_bytes;
    bool last;
  } rows[] = {{2, 0, false},         {3, 5368709120ull, true}, {3, 5368709121ull, false},
              {3, 0, true},          {4, 5368709121ull, true}, {0, 0, false}};
  add_rig f;
  ASSERT_TRUE(f.ok);
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.count) + " snapshots, " + std::to_string(r.prev_bytes) + " bytes");
    auto* a = new ReplAddRequest(*f.ds, gc::ptr<repl::coordinator::Device>(f.dev.get()),
                                 gc::ptr<const ReplicationSetInstance>(f.sets[0]->get_instance().get()),
                                 net::node_id(4), pool_of(4));
    a->set_counts_for_test(r.count, r.prev_bytes);
    EXPECT_EQ(a->last_txfer(), r.last);
    a->discard();  // made and never run
  }
}

// A whole add: snapshots T1, T2, T1, ... each a difference against the one
// before, which is removed once the next has been transferred; the switch
// proposal (the set unchanged, under the add token), a final snapshot sent
// with finalize 1, both snapshots removed before the membership proposal
// (node list := new node list), and the resync that follows. The bytes of
// the transfer before the latest decide the number of passes. Both
// message forms.
TEST(ReplAdd, PassesSwitchAndMembership) {
  struct row {
    const char* name;
    bool long_form;
    std::vector<uint64_t> bytes;  // per transfer
    std::vector<std::string> txfers, removals;
  };
  const std::vector<row> rows = {
      {"three passes, then the final one", true, {GiB, GiB, GiB, GiB},
       {"T1/0", "T2/T1", "T1/T2", "T2/T1F"}, {"T1", "T2", "T1", "T2"}},
      {"a second transfer over 5 GiB makes a fourth pass", true, {GiB, 5368709121ull, GiB, GiB, GiB},
       {"T1/0", "T2/T1", "T1/T2", "T2/T1", "T1/T2F"}, {"T1", "T2", "T1", "T2", "T1"}},
      {"exactly 5 GiB does not", true, {GiB, 5368709120ull, GiB, GiB},
       {"T1/0", "T2/T1", "T1/T2", "T2/T1F"}, {"T1", "T2", "T1", "T2"}},
      {"older nodes: the 80-byte transfer", false, {0, 0, 0, 0},
       {"T1/0", "T2/T1", "T1/T2", "T2/T1F"}, {"T1", "T2", "T1", "T2"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    add_rig f;
    ASSERT_TRUE(f.ok);
    if (!r.long_form) {
      ASSERT_TRUE(f.ds->node_state_change(repl::NodeEvent(8, net::node_id(7), NodeState::up, "", {},
                                                          dm::sw_version{1, 9, 0, 0, 0}, {}))
                      .is_ok());
    }
    ASSERT_EQ(f.ds->capability_enabled(cdb::Capability::resume_repl_add), r.long_form);
    for (uint64_t b : r.bytes) f.rcv.txfers.push_back({tq::Status::ok, b});
    f.add_node_4();
    ASSERT_EQ(f.proposals(), 1u) << "the switch is proposed";
    const auto sw = f.last_proposal();
    EXPECT_EQ(sw.token, f.sets[0]->add_node_token());
    EXPECT_EQ(set0(sw).nodes, f.vol.repl_sets[0].nodes) << "unchanged";
    EXPECT_EQ(set0(sw).new_rset_nodes, f.vol.repl_sets[0].new_rset_nodes);
    EXPECT_TRUE(f.sets[0]->get_instance()->flags().test(dm::rset_flag::resync_switch_in_progress));
    const size_t before_final = f.txfers().size();
    EXPECT_EQ(before_final + 1, r.txfers.size()) << "the final transfer waits for the answer";
    f.apply_last();
    ASSERT_EQ(f.proposals(), 2u) << "the membership is proposed";
    EXPECT_EQ(f.txfer_text(), r.txfers);
    EXPECT_EQ(f.removals(), r.removals) << "both snapshots removed before the membership proposal";
    const auto mem = f.last_proposal();
    EXPECT_EQ(mem.token, f.sets[0]->add_node_token());
    EXPECT_EQ(dm::to_string(set0(mem).nodes), "1 2 3 4");
    EXPECT_EQ(set0(mem).pool_ids, (dm::pool_list{pool_of(1), pool_of(2), pool_of(3), pool_of(4)}));
    EXPECT_EQ(dm::to_string(set0(mem).curr_nodes, set0(mem).nodes), "1 2 3");
    EXPECT_TRUE(set0(mem).new_rset_nodes.empty());
    EXPECT_TRUE(set0(mem).new_rset_pool_ids.empty());
    EXPECT_TRUE(set0(mem).new_rset_source_nodes.empty());
    for (const auto& m : f.txfers()) {
      EXPECT_EQ(m.size, r.long_form ? sizeof(net::repl_add_snap_txfer) : sizeof(net::v2::repl_add_snap_txfer));
      EXPECT_EQ(m.t.dev_id_, vol_id);
      EXPECT_EQ(m.t.dest_id_, vol_id);
      EXPECT_EQ(m.t.dest_pool_id_, pool_of(4));
      EXPECT_EQ(m.t.start_offset_.to_ulong(), 0u);
      if (r.long_form) {
        EXPECT_NE(m.t.ts_.time_, 0u) << "the snapshot's timestamp";
      }
    }
    f.apply_last();
    EXPECT_EQ(f.sets[0]->runtime_state(), block_runtime_state::resync) << "node 4 is resynced";
    EXPECT_TRUE(f.sets[0]->get_instance()->next_nodes().has(net::node_id(4), f.sets[0]->get_instance()->nodes()));
    EXPECT_EQ(f.sent_to_4(MsgId::repl_add_rcv_status), 1u) << "one add";
    EXPECT_TRUE(f.unit_free());
  }
}

// A receiver with an unfinished transfer is resumed with its own ids,
// offset and timestamp (existing 1 once, then 0). A snapshot the add did not
// make (a base snapshot, or one a receiver reports) is never removed: only
// this volume's T1 and T2 are.
TEST(ReplAdd, ResumeAndForeignSnapshots) {
  net::Timestamp ts{};
  ts.version_ = 5;
  ts.time_ = 777;
  struct row {
    const char* name;
    receiver::status_answer status;
    bool base;  // volume 500, a snapshot of volume 42 that has node 4
    std::vector<std::string> txfers, removals;
  };
  const std::vector<row> rows = {
      {"resumes T1 over T2", {tq::Status::ok, vol_id, T1, T2, 12288, ts}, false,
       {"T1/T2E", "T2/T1", "T1/T2", "T2/T1", "T1/T2F"}, {"T2", "T1", "T2", "T1", "T2", "T1"}},
      {"resumes T1 over the base snapshot 500", {tq::Status::ok, vol_id, T1, 500, 12288, ts}, false,
       {"T1/500E", "T2/T1", "T1/T2", "T2/T1", "T1/T2F"}, {"T1", "T2", "T1", "T2", "T1"}},
      {"resumes the base snapshot 500", {tq::Status::ok, vol_id, 500, 0, 12288, ts}, false,
       {"500/0E", "T1/500", "T2/T1", "T1/T2", "T2/T1F"}, {"T1", "T2", "T1", "T2"}},
      {"the base snapshot serves as the first transfer", {}, true,
       {"500/0", "T1/500", "T2/T1", "T1/T2", "T2/T1F"}, {"T1", "T2", "T1", "T2"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    add_rig f;
    ASSERT_TRUE(f.ok);
    if (r.base) {
      cdb::block_state snap = volume({record({1, 2, 3, 4}, {1, 2, 3, 4})}, true, 8, net::invalid_node_id);
      snap.dev_id = 500;
      snap.parent_id = vol_id;
      snap.create_time = 9;
      f.ds->block_state_change(8, BlockUpdateType::add, snap, 0, 0, {});
      ASSERT_EQ(f.ds->base_snap_for_repl_add(vol_id, net::node_id(4)), 500u);
    }
    f.rcv.statuses = {r.status};
    f.add_node_4();
    f.answer_proposals();
    EXPECT_EQ(f.txfer_text(), r.txfers);
    EXPECT_EQ(f.removals(), r.removals);
    const auto t = f.txfers();
    ASSERT_FALSE(t.empty());
    if (r.status.clone != 0) {
      EXPECT_EQ(t[0].t.start_offset_.to_ulong(), 12288u);
      EXPECT_EQ(t[0].t.ts_.time_, 777u);
      EXPECT_EQ(t[1].t.start_offset_.to_ulong(), 0u);
    }
    EXPECT_EQ(f.snapshots().size(), r.txfers.size() - 1) << "no snapshot for the first transfer";
  }
}

// The transfer's failures: the add ends with the receiver's status and its
// snapshots go from the sources (a stale answer too, after which the set
// starts the add again), all but the one the receiver last took whole (T1
// once its transfer was answered 0), which the next add resumes from; a
// failed snapshot ends it without a retry.
TEST(ReplAdd, FailuresRemoveTheAddsSnapshots) {
  struct row {
    const char* name;
    std::vector<receiver::txfer_answer> answers;
    std::function<void(add_rig&)> setup;
    std::vector<std::string> txfers, removals;
    size_t status_queries;  // adds started
  };
  const receiver::txfer_answer ok{};
  const std::vector<row> rows = {
      {"the second transfer fails -5", {ok, {tq::Status::io_error}}, nullptr, {"T1/0", "T2/T1"}, {"T2"}, 2},
      {"the first transfer has no room (-28)", {{tq::Status::no_space}}, nullptr, {"T1/0"}, {"T1"}, 2},
      {"the second transfer is stale (-116): the set starts again", {ok, {tq::Status::stale}}, nullptr,
       {"T1/0", "T2/T1"}, {"T2"}, 2},
      {"the third transfer fails -5: T2 stays, T1 went after T2's transfer", {ok, ok, {tq::Status::io_error}},
       nullptr, {"T1/0", "T2/T1", "T1/T2"}, {"T1", "T1"}, 2},
      {"the second snapshot fails on node 2", {ok},
       [](add_rig& f) { f.extra = nth_answered(MsgId::clone, 2, 2, tq::Status::io_error); }, {"T1/0"}, {"T2"}, 1},
      {"the second transfer's answer is a bare 4-byte status 0 (-5)", {ok},
       [](add_rig& f) { f.extra = nth_answered(MsgId::repl_add_new_transfer, 4, 2, tq::Status::ok); },
       {"T1/0", "T2/T1"}, {"T2"}, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    add_rig f;
    ASSERT_TRUE(f.ok);
    if (r.setup) r.setup(f);
    f.rcv.statuses = {receiver::status_answer{}, receiver::status_answer{tq::Status::invalid_value}};
    for (const auto& a : r.answers) f.rcv.txfers.push_back(a);
    f.add_node_4();
    EXPECT_EQ(f.txfer_text(), r.txfers);
    EXPECT_EQ(f.removals(), r.removals);
    EXPECT_EQ(f.sent_to_4(MsgId::repl_add_rcv_status), r.status_queries);
    EXPECT_EQ(f.proposals(), 0u);
    EXPECT_TRUE(f.unit_free());
    EXPECT_EQ(f.sets[0]->runtime_state(), block_runtime_state::clean) << "no add left running";
  }
}

// The receiver answers the status query -22 (it cannot take the add): the
// control plane is alerted with the volume, and the add ends -22 without a
// retry, giving back the receiver's unit, so a later add toward the node
// runs. A receiver or pool that is not up, or sources none of which is
// current, end it -5 without a retry and without a message to node 4.
TEST(ReplAdd, EndsWithoutRetry) {
  struct row {
    const char* name;
    std::function<void(add_rig&)> setup;
    std::vector<uint32_t> sources;
    size_t status_queries;
    bool alert;
    std::string line;  // in the log
  };
  const std::vector<row> rows = {
      {"status -22", [](add_rig& f) { f.rcv.statuses = {receiver::status_answer{tq::Status::invalid_value}}; }, {},
       1, true, ""},
      {"node 4 down", [](add_rig& f) { f.view.states.at(4) = NodeState::down; }, {}, 0, false,
       "repl add can't make progress because node state"},
      {"pool 104 full", [](add_rig& f) { f.view.set_pool(4, PoolState::full); }, {}, 0, false,
       "repl add can't make progress because node state"},
      {"no current source", nullptr, {6}, 1, false,
       "repl-add 42: not continuing since no sources available, nodes: 1 2 3 current nodes: 1 2 3 , sources: 6 "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    add_rig f;
    ASSERT_TRUE(f.ok);
    if (r.setup) r.setup(f);
    testing::internal::CaptureStderr();
    f.add_node_4(dm::rset_id(0), r.sources);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.sent_to_4(MsgId::repl_add_rcv_status), r.status_queries);
    EXPECT_EQ(f.sent_to_4(MsgId::repl_add_new_transfer), 0u);
    EXPECT_TRUE(f.snapshots().empty());
    EXPECT_EQ(f.proposals(), 0u);
    bool alerted = false;
    for (const auto& a : f.cluster->alerts())
      alerted = alerted || (a.type == tq::AlertType::repl_add_version_mismatch && a.raised);
    EXPECT_EQ(alerted, r.alert);
    if (!r.line.empty()) {
      EXPECT_NE(err.find(r.line), std::string::npos) << err;
    }
    EXPECT_TRUE(f.unit_free());
    EXPECT_EQ(f.sets[0]->runtime_state(), block_runtime_state::clean);
  }
}

// Two sets add node 4 and the receiver takes one add at a time: the second
// waits for the unit in order. A cancel while it waits takes it out of the
// queue and ends it -5 (no message of its own); the first goes on and the
// unit comes back free. A cancel during a transfer asks the messenger to
// cancel it and removes the add's snapshots.
TEST(ReplAdd, OneAddPerReceiverAndCancels) {
  road_options o;
  o.sets = {{1, 2, 3}, {5, 6, 7}};
  add_rig f(o);
  ASSERT_TRUE(f.ok);
  f.rcv.statuses = {receiver::status_answer{}, receiver::status_answer{}};
  f.transport->set_script(net::node_id(4), {td::answer::hold});
  f.add_node_4(dm::rset_id(0));
  ASSERT_EQ(f.transport->held_count(), 1u) << "set 0's status query";
  f.add_node_4(dm::rset_id(1));
  EXPECT_EQ(f.transport->held_count(), 1u) << "set 1's add waits for the unit";
  EXPECT_EQ(f.sets[1]->runtime_state(), block_runtime_state::resync);
  // The control plane drops node 4 from set 1's new nodes: the set cancels.
  cdb::block_state b = f.vol;
  b.repl_sets[1].new_rset_nodes = dm::node_list();
  b.repl_sets[1].new_rset_pool_ids.clear();
  f.update(b);
  EXPECT_EQ(f.sets[1]->runtime_state(), block_runtime_state::clean) << "the waiting add ended";
  EXPECT_EQ(f.sent_to_4(MsgId::repl_add_rcv_status), 1u);
  // Set 0's add goes on: its status answer, its first snapshot and its
  // transfer, which the receiver holds.
  f.transport->release_held(0);
  f.drain();
  ASSERT_EQ(f.transport->held_count(), 1u);
  EXPECT_EQ(f.txfer_text(), (std::vector<std::string>{"T1/0"}));
  // The control plane cancels set 0's add during the transfer.
  b = f.vol;
  b.repl_sets[0].new_rset_nodes = dm::node_list();
  b.repl_sets[0].new_rset_pool_ids.clear();
  f.update(b);
  EXPECT_EQ(f.transport->cancels(), 1u) << "the transfer to node 4 is cancelled";
  f.transport->set_script(net::node_id(4), {});
  f.transport->release_held(0);
  f.drain();
  EXPECT_EQ(f.removals(), (std::vector<std::string>{"T1"}));
  EXPECT_EQ(f.sets[0]->runtime_state(), block_runtime_state::clean);
  EXPECT_EQ(f.proposals(), 0u);
  EXPECT_TRUE(f.unit_free());
}

}  // namespace
