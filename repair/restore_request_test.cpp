// Restores through the coordinator data store's command on a store that
// knows volume 42 (not attached here) over the nodes given, every node and
// pool up unless a case says otherwise: who is sent clone_restore and in
// which form, and what the control plane hears. The engine runs on the
// test's thread.
#include "repair/restore_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/transport_double.h"
#include "repair/clone_request.h"
#include "runtime/sm_test_util.h"

namespace {

using namespace coordinator_testing;
using td = transport_double;

struct restore_rig {
  const bool engine = (sm::testing::ensure_engine(), true);
  std::shared_ptr<td> transport = std::make_shared<td>(1);
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<repl::coordinator::DataStore> ds = std::make_shared<repl::coordinator::DataStore>(transport, cluster);

  // sets: the nodes of each set; old_node: a node of an older release
  // joins (no timestamp in the bodies).
  explicit restore_rig(const std::vector<std::vector<uint32_t>>& sets, bool old_node = false,
                       uint32_t pool_down = 0) {
    repair::install_clone();
    for (uint32_t n = 1; n <= 6; ++n) {
      const PoolState ps = n == pool_down ? PoolState::down : PoolState::up;
      EXPECT_TRUE(ds->node_state_change(repl::NodeEvent(2, net::node_id(n), NodeState::up, "",
                                                        {pool_status{pool_of(n), ps}}, dm::sw_version::current(), {}))
                      .is_ok());
    }
    if (old_node)
      EXPECT_TRUE(ds->node_state_change(repl::NodeEvent(3, net::node_id(7), NodeState::up, "", {},
                                                        dm::sw_version{1, 9, 0, 0, 0}, {}))
                      .is_ok());
    std::vector<cdb::repl_set> recs;
    for (size_t i = 0; i < sets.size(); ++i) recs.push_back(record(sets[i], sets[i], dm::rset_id(i)));
    cdb::block_state vol = volume(recs, false, 7, net::invalid_node_id);
    ds->block_state_change(7, BlockUpdateType::add, vol, 0, 0, block_update_flags());
    sm::testing::drain();
  }
  ~restore_rig() {
    ds->shutdown();
    // The write-done machines started at go-live end as high-priority work.
    do sm::testing::drain();
    while (StateMachine::engine_.pool().run_high_priority_work() != 0);
  }
  std::map<uint32_t, size_t> restores() const {  // node -> body size
    std::map<uint32_t, size_t> m;
    for (const auto& s : transport->sent_messages())
      if (s.id == MsgId::clone_restore) m[s.node.val_] = s.body.size();
    return m;
  }
  std::vector<tq::Status> completions_of(cdb::op_id op) const {
    std::vector<tq::Status> v;
    for (const auto& c : cluster->completions())
      if (c.op == op) v.push_back(c.status);
    return v;
  }
  // clone_restore to the nodes in `answers` is answered with their status.
  void answer(std::map<uint32_t, tq::Status> answers) {
    transport->set_responder([answers](net::node_id node, MsgId id, const rpc&, rpc& reply) {
      auto it = answers.find(node.val_);
      if (id != MsgId::clone_restore || it == answers.end()) return false;
      reply = td::make_status_reply(it->second);
      return true;
    });
  }
};

const size_t long_body = sizeof(net::clone_req), short_body = sizeof(net::v2::clone_req);

TEST(Restore, EveryNodeOfEverySetIsAsked) {
  {
    restore_rig f({{1, 2, 3}, {3, 4, 5}});
    EXPECT_EQ(f.ds->block_restore(42, 500, 60), tq::Status::ok);
    sm::testing::drain();
    EXPECT_EQ(f.restores(), (std::map<uint32_t, size_t>{
                                {1, long_body}, {2, long_body}, {3, long_body}, {4, long_body}, {5, long_body}}));
    EXPECT_EQ(f.completions_of(60), (std::vector<tq::Status>{tq::Status::ok}));
    for (const auto& s : f.transport->sent_messages()) {
      if (s.id != MsgId::clone_restore) continue;
      net::clone_req b;
      std::memcpy(static_cast<void*>(&b), s.body.data(), sizeof(b));
      EXPECT_EQ(b.dev_id_, 42u);
      EXPECT_EQ(b.clone_dev_id_, 500u);
      EXPECT_FALSE(b.readonly_);
      EXPECT_EQ(b.hdr_.cluster_version_, 7u);
    }
  }
  {
    restore_rig f({{1, 2, 3}}, true);
    EXPECT_EQ(f.ds->block_restore(42, 500, 61), tq::Status::ok);
    sm::testing::drain();
    EXPECT_EQ(f.restores(), (std::map<uint32_t, size_t>{{1, short_body}, {2, short_body}, {3, short_body}}))
        << "an older node in the cluster: the body without timestamp";
    EXPECT_EQ(f.completions_of(61), (std::vector<tq::Status>{tq::Status::ok}));
  }
}

// What is refused before anything is sent, and which answer is reported.
TEST(Restore, RefusalsAndAnswers) {
  struct row {
    const char* name;
    std::vector<std::vector<uint32_t>> sets;
    std::function<void(restore_rig&)> setup;
    dm::dev_id volume;
    size_t sent;
    tq::Status status;
  };
  const std::vector<row> rows = {
      {"no such volume", {{1, 2, 3}}, [](restore_rig&) {}, 43, 0, tq::Status::no_device},
      {"a node down", {{1, 2, 3}},
       [](restore_rig& f) { f.transport->set_node_state(net::node_id(2), NodeState::down); }, 42, 0,
       tq::Status::needs_retry},
      // The store refuses such a record, so the restore never waits for an
      // answer that cannot come.
      {"a volume without a set", {}, [](restore_rig&) {}, 42, 0, tq::Status::no_device},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restore_rig f(r.sets);
    r.setup(f);
    EXPECT_EQ(f.ds->block_restore(r.volume, 500, 62), tq::Status::ok);
    sm::testing::drain();
    EXPECT_EQ(f.restores().size(), r.sent);
    EXPECT_EQ(f.completions_of(62), (std::vector<tq::Status>{r.status}));
  }
  {
    SCOPED_TRACE("a pool down");
    restore_rig f({{1, 2, 3}}, false, 3);
    EXPECT_EQ(f.ds->block_restore(42, 500, 63), tq::Status::ok);
    sm::testing::drain();
    EXPECT_TRUE(f.restores().empty());
    EXPECT_EQ(f.completions_of(63), (std::vector<tq::Status>{tq::Status::needs_retry}));
  }
  // The first non-zero answer to arrive is reported, whichever node sent it.
  for (bool node3_first : {true, false}) {
    SCOPED_TRACE(node3_first ? "node 3's -2 first" : "node 2's -5 first");
    restore_rig f({{1, 2, 3}});
    f.answer({{2, tq::Status::io_error}, {3, tq::Status::no_entry}});
    for (uint32_t n : {2u, 3u}) f.transport->set_script(net::node_id(n), {td::answer::hold});
    EXPECT_EQ(f.ds->block_restore(42, 500, 64), tq::Status::ok);
    sm::testing::drain();
    ASSERT_EQ(f.transport->held_count(), 2u);
    EXPECT_TRUE(f.completions_of(64).empty());
    f.transport->release_held(node3_first ? 1 : 0);  // held in send order: node 2, node 3
    sm::testing::drain();
    f.transport->release_held(0);
    sm::testing::drain();
    EXPECT_EQ(f.completions_of(64),
              (std::vector<tq::Status>{node3_first ? tq::Status::no_entry : tq::Status::io_error}));
  }
}

}  // namespace
