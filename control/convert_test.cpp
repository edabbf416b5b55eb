/*
 * Tests the conversions between protobuf control messages and the engine's records. Tests run
 * mostly from tables: a builder makes a valid message, a case alters it, and the test compares the
 * returned status, the output record and the text logged to stderr. The builders stack, since the
 * volume message holds replica set messages and the init request holds a volume, so changing a
 * value in one reaches expectations much further down. Some conversions replace an unknown number
 * by a fallback, while others refuse it with invalid_value and log an error; the tests pin down
 * which does which.
 */
#include "control/convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/dprintf.h"

namespace {

using R = google::protobuf::RepeatedField<uint32_t>;

// Clears first, so calling it on a filled field replaces the list instead of extending it. The
// matching num_ field of the message is left alone; a caller that changes a list's length must set
// the count too, unless the mismatch is what it wants to test.
void fill(R* f, std::vector<uint32_t> v) {
  f->Clear();
  for (uint32_t x : v) f->Add(x);
}

// Builds a replica set message whose counts agree with its lists. Current nodes are given as node
// ids, not as positions. The lists for added and removed nodes stay empty, and tests fill them in
// afterwards.
common::ReplSet rs_msg(uint32_t id, std::vector<uint32_t> nodes, std::vector<uint32_t> curr,
                       std::vector<uint32_t> pools = {}) {
  common::ReplSet m;
  m.set_id(id);
  // An empty pool list means one pool is derived for each node as 100 plus the node id, so nodes
  // 7, 9, 11 get pools 107, 109, 111. Later expectations such as pool 105 for node 5 rest on this
  // rule.
  if (pools.empty())
    for (uint32_t n : nodes) pools.push_back(100 + n);
  m.set_num_nodes(static_cast<uint32_t>(nodes.size()));
  fill(m.mutable_nodes(), nodes);
  fill(m.mutable_pool_ids(), pools);
  m.set_num_curr_nodes(static_cast<uint32_t>(curr.size()));
  fill(m.mutable_curr_nodes(), curr);
  return m;
}

// Unwraps the node ids into plain integers, so that a whole list can be compared in one EXPECT_EQ
// and printed readably when it differs.
std::vector<uint32_t> ids(const dm::node_list& l) {
  std::vector<uint32_t> v;
  for (auto n : l) v.push_back(n.val_);
  return v;
}

std::vector<uint32_t> pool_vals(const std::vector<dm::pool_id>& p) {
  std::vector<uint32_t> v;
  for (auto x : p) v.push_back(x.val_);
  return v;
}

// Runs f with stderr captured; returns what was logged.
template <class F>
std::string logged(F&& f) {
  // The capture is process-wide and googletest allows one stderr capture at a time, so f must not
  // call logged itself. Callers pass the status out through a reference captured by the lambda,
  // because the return value here is the log text.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Conversions that cannot fail: an unknown number becomes a fixed fallback. Node states fall back
// to not_present, policies to strict, media to magnetic, target stores to external_fs, cluster
// database events to connection_resumed and runtime states to invalid. For the class of service, 0
// gives low while 1, 2 and -1 give high.
TEST(Convert, EnumerationFallbacks) {
  struct Case {
    const char* name;
    int in;
    int got;
    int want;
  };
  // Each conversion is called while the table is built, and the results are cast to int so that
  // unrelated enums fit one table. A new row must therefore repeat its input number inside the
  // call that yields got.
  const Case cases[] = {
      {"NodeState NOT_PRESENT", 0, int(get_enum_NodeState(0)), int(NodeState::not_present)},
      {"NodeState ADD", 1, int(get_enum_NodeState(1)), int(NodeState::add)},
      {"NodeState UP", 2, int(get_enum_NodeState(2)), int(NodeState::up)},
      {"NodeState STORAGE_DOWN", 3, int(get_enum_NodeState(3)), int(NodeState::storage_down)},
      {"NodeState DOWN", 4, int(get_enum_NodeState(4)), int(NodeState::down)},
      {"NodeState REMOVE", 5, int(get_enum_NodeState(5)), int(NodeState::remove)},
      {"NodeState unknown", 6, int(get_enum_NodeState(6)), int(NodeState::not_present)},
      {"NodeState negative", -1, int(get_enum_NodeState(-1)), int(NodeState::not_present)},
      {"Cos LOW", 0, int(map_cos_level(0)), int(Cos::low)},
      {"Cos MEDIUM", 1, int(map_cos_level(1)), int(Cos::high)},
      {"Cos HIGH", 2, int(map_cos_level(2)), int(Cos::high)},
      {"Cos -1", -1, int(map_cos_level(-1)), int(Cos::high)},
      {"policy STRICT", 0, int(get_enum_DomainPolicy(0)), int(cdb::DomainPolicy::strict)},
      {"policy EVENTUAL", 1, int(get_enum_DomainPolicy(1)), int(cdb::DomainPolicy::eventual)},
      {"policy 7", 7, int(get_enum_DomainPolicy(7)), int(cdb::DomainPolicy::strict)},
      {"medium 0", 0, int(get_enum_medium(0)), STORAGE_MEDIUM_MAGNETIC},
      {"medium 1", 1, int(get_enum_medium(1)), STORAGE_MEDIUM_SSD},
      {"medium 2", 2, int(get_enum_medium(2)), STORAGE_MEDIUM_NVME},
      {"medium 3", 3, int(get_enum_medium(3)), STORAGE_MEDIUM_MAGNETIC},
      {"target ds EXTERNAL_FS", 0, int(get_enum_TargetDsType(0)), int(config::TargetDataStoreType::external_fs)},
      {"target ds VUD", 1, int(get_enum_TargetDsType(1)), int(config::TargetDataStoreType::vud)},
      {"target ds 5", 5, int(get_enum_TargetDsType(5)), int(config::TargetDataStoreType::external_fs)},
      {"cdb event STOPPED", 0, int(get_enum_ClusterDbEvent(0)), int(ClusterDbEvent::connection_stopped)},
      {"cdb event RESUMED", 1, int(get_enum_ClusterDbEvent(1)), int(ClusterDbEvent::connection_resumed)},
      {"cdb event 9", 9, int(get_enum_ClusterDbEvent(9)), int(ClusterDbEvent::connection_resumed)},
      {"runtime state INVALID", 0, int(get_enum_block_runtime_state(0)), int(block_runtime_state::invalid)},
      {"runtime state CLEAN", 1, int(get_enum_block_runtime_state(1)), int(block_runtime_state::clean)},
      {"runtime state RESYNC", 2, int(get_enum_block_runtime_state(2)), int(block_runtime_state::resync)},
      {"runtime state FAILED", 3, int(get_enum_block_runtime_state(3)), int(block_runtime_state::resync_failed)},
      {"runtime state MAX", 4, int(get_enum_block_runtime_state(4)), int(block_runtime_state::max)},
      {"runtime state 5", 5, int(get_enum_block_runtime_state(5)), int(block_runtime_state::invalid)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The way back, from engine state to message state. The value 17 is cast in because no
  // enumerator has it here; it must come out as BLOCK_STATE_INVALID and not travel on as a raw
  // number.
  struct Back {
    block_runtime_state in;
    common::BlockRuntimeState want;
  } back[] = {
      {block_runtime_state::invalid, common::BLOCK_STATE_INVALID},
      {block_runtime_state::clean, common::BLOCK_STATE_CLEAN},
      {block_runtime_state::resync, common::BLOCK_STATE_RESYNC},
      {block_runtime_state::resync_failed, common::BLOCK_STATE_RESYNC_FAILED},
      {block_runtime_state::max, common::BLOCK_STATE_MAX},
      {static_cast<block_runtime_state>(17), common::BLOCK_STATE_INVALID},
  };
  for (const auto& b : back) EXPECT_EQ(block_runtime_state_2_BlockRuntimeState(b.in), b.want) << int(b.in);
}

// Unlike the fallbacks above, an unknown update type is an error. The result comes through an
// output parameter, and the second argument is the volume id that appears in the log line.
TEST(Convert, UpdateTypes) {
  struct Case {
    int in;
    tq::Status status;
    BlockUpdateType want;
  } cases[] = {
      {common::BLOCK_ADD, tq::Status::ok, BlockUpdateType::add},
      {common::BLOCK_CHANGE, tq::Status::ok, BlockUpdateType::change},
      {common::BLOCK_REMOVE, tq::Status::ok, BlockUpdateType::remove},
      // A tentative change is still a change, never a removal.
      {common::BLOCK_TRY_CHANGE, tq::Status::ok, BlockUpdateType::change},
  };
  for (const auto& c : cases) {
    BlockUpdateType t = BlockUpdateType::add;
    EXPECT_EQ(get_enum_BlockUpdateType(c.in, 9, t), c.status) << c.in;
    EXPECT_EQ(t, c.want) << c.in;
  }
  for (int unknown : {4, 7, -1}) {
    // The output starts as add and must still be add after the refusal. For the input 4 the log
    // has to contain "volume 1234: unknown update type 4", so an operator can see both the volume
    // and the number.
    BlockUpdateType t = BlockUpdateType::add;
    tq::Status s;
    std::string err = logged([&] { s = get_enum_BlockUpdateType(unknown, 1234, t); });
    EXPECT_EQ(s, tq::Status::invalid_value);
    EXPECT_EQ(t, BlockUpdateType::add) << "output untouched";
    EXPECT_NE(err.find("level=ERROR msg=\"volume 1234: unknown update type " + std::to_string(unknown)),
              std::string::npos)
        << err;
  }
}

// The output starts as ext4, so the refused rows want ext4 as proof that the converter left it
// alone. A caller can then rely on its previous value after invalid_value.
TEST(Convert, PoolTypes) {
  struct Case {
    int in;
    tq::Status status;
    config::PoolType want;
  } cases[] = {
      {common::POOLTYPE_BTRFS, tq::Status::ok, config::PoolType::btrfs},
      {common::POOLTYPE_DMTHIN, tq::Status::ok, config::PoolType::dmthin},
      {common::POOLTYPE_MDRAID, tq::Status::ok, config::PoolType::mdraid},
      {common::POOLTYPE_EXT4, tq::Status::ok, config::PoolType::ext4},
      // Kinds without a store here are refused rather than taken for btrfs.
      {common::POOLTYPE_NOCOW, tq::Status::invalid_value, config::PoolType::ext4},
      {common::POOLTYPE_LVM, tq::Status::invalid_value, config::PoolType::ext4},
      {99, tq::Status::invalid_value, config::PoolType::ext4},
  };
  for (const auto& c : cases) {
    config::PoolType t = config::PoolType::ext4;
    tq::Status s;
    std::string err = logged([&] { s = get_enum_PoolType(c.in, t); });
    EXPECT_EQ(s, c.status) << c.in;
    EXPECT_EQ(t, c.want) << c.in;
    // Ties the log to the status in both directions: a refusal must log an error, and an accepted
    // type must log none.
    EXPECT_EQ(err.find("level=ERROR") != std::string::npos, !s.is_ok()) << c.in << ": " << err;
  }
}

// The id space ends at 2999, and 3000 is the first refused value. The input is 64 bits wide
// because the range has to be checked before narrowing: 65537 cut to 16 bits would be node 1, and
// 1 shifted left by 32 would be node 0 when cut to 32 bits, both valid ids.
TEST(Convert, NodeIds) {
  struct Case {
    uint64_t in;
    bool ok;
  } cases[] = {{0, true}, {2999, true}, {3000, false}, {0xFFFE, false}, {0xFFFF, false}, {65537, false},
               {1ull << 32, false}};
  for (const auto& c : cases) {
    net::node_id n(77);
    EXPECT_EQ(node_id_from_message(c.in, n).is_ok(), c.ok) << c.in;
    // A refused id must leave the output as it was, so the 77 set above has to survive. For 2999
    // the output is 2999, for 3000 it is 77.
    EXPECT_EQ(n.val_, c.ok ? c.in : 77u) << c.in;
  }
}

// A path may be empty, otherwise it must be absolute, have no component equal to ".." and hold no
// NUL byte. The component has to match as a whole: "/a/..b/c..." passes, because its names merely
// contain dots, while "/var/lib/.." fails on its last one. The NUL case passes the length 7
// explicitly, since building the string from the literal alone would stop at "/var" and yield an
// acceptable path.
TEST(Convert, PathsFromMessages) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"", true},
      {"/var/lib/tq", true},
      {"/dev/nvme0n1", true},
      {"/a/..b/c...", true},
      {"/", true},
      {"relative/dir", false},
      {"../etc", false},
      {"/var/../etc", false},
      {"/var/lib/..", false},
      {"/..", false},
      {std::string("/var\0/x", 7), false},
  };
  for (const auto& c : cases) {
    tq::Status s;
    // The second argument is the field's label. It opens the logged message, followed by the
    // quoted path, so the log tells which of several path fields was refused.
    std::string err = logged([&] { s = check_path_from_message(c.path, "base_dir"); });
    EXPECT_EQ(s.is_ok(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_NE(err.find("level=ERROR msg=\"base_dir \""), std::string::npos) << err;
    }
  }
}

// Current nodes arrive as node ids but are stored as positions in the node list. With nodes 7, 9,
// 11 and current nodes 11, 7 the result is slots 0 and 2: the message's order is lost and
// iteration goes upwards by slot.
TEST(Convert, ReplSetAccepted) {
  struct Case {
    const char* name;
    common::ReplSet m;
    std::vector<uint32_t> nodes, pools;
    std::vector<int> curr_slots;
  };
  // The count, not the list length, decides how much is read. With num_nodes 2 the third node, 11,
  // and its pool 111 are dropped, leaving nodes 7, 9 and pools 107, 109.
  auto short_count = rs_msg(1, {7, 9, 11}, {7});
  short_count.set_num_nodes(2);
  auto with_new = rs_msg(2, {1, 2}, {2});
  // A set in the middle of a membership change: nodes 3 and 4 are joining with pools 30 and 40,
  // and node 1 is leaving. num_nr_nodes covers both the new node list and the new pool list. The
  // source nodes are set without a count, so the converter goes by that list's own length.
  fill(with_new.mutable_new_rset_nodes(), {3, 4});
  fill(with_new.mutable_new_rset_pool_ids(), {30, 40});
  with_new.set_num_nr_nodes(2);
  fill(with_new.mutable_remove_nodes(), {1});
  with_new.set_num_remove_nodes(1);
  fill(with_new.mutable_new_rset_source_nodes(), {2});
  std::vector<Case> cases = {
      {"current nodes by slot", rs_msg(0, {7, 9, 11}, {11, 7}), {7, 9, 11}, {107, 109, 111}, {0, 2}},
      {"count below list length", short_count, {7, 9}, {107, 109}, {0}},
      {"five nodes", rs_msg(0, {1, 2, 3, 4, 5}, {5}), {1, 2, 3, 4, 5}, {101, 102, 103, 104, 105}, {4}},
      {"empty", common::ReplSet(), {}, {}, {}},
      {"adding and removing", with_new, {1, 2}, {101, 102}, {1}},
  };
  for (const auto& c : cases) {
    cdb::repl_set rs;
    ASSERT_EQ(ReplSet_2_repl_set(c.m, rs), tq::Status::ok) << c.name;
    EXPECT_EQ(rs.id, c.m.id()) << c.name;
    EXPECT_EQ(ids(rs.nodes), c.nodes) << c.name;
    EXPECT_EQ(pool_vals(rs.pool_ids), c.pools) << c.name;
    // The iterators yield slot numbers, which is why the expected values are positions such as 0
    // and 2 and not the node ids.
    EXPECT_EQ(std::vector<int>(rs.curr_nodes.index_begin(), rs.curr_nodes.index_end()), c.curr_slots) << c.name;
  }
  // Converts the changing set once more to look at its membership-change lists, which the table
  // above has no columns for.
  cdb::repl_set rs;
  ASSERT_EQ(ReplSet_2_repl_set(with_new, rs), tq::Status::ok);
  EXPECT_EQ(ids(rs.new_rset_nodes), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(pool_vals(rs.new_rset_pool_ids), (std::vector<uint32_t>{30, 40}));
  EXPECT_EQ(ids(rs.remove_nodes), (std::vector<uint32_t>{1}));
  EXPECT_EQ(ids(rs.new_rset_source_nodes), (std::vector<uint32_t>{2}));
}

// The message counts and ids are untrusted input to fixed-size records: a count must not run past
// its list, an id must lie in the id space, a set holds at most five nodes, and duplicates are
// refused. A case that breaks such a rule must give invalid_value and an error in the log.
TEST(Convert, ReplSetRefused) {
  struct Case {
    const char* name;
    common::ReplSet m;
  };
  std::vector<Case> cases;
  // Starts from a valid set (nodes 7, 9, 11, current node 7) for each case, so the mutation alone
  // causes the refusal. When adding a case, keep the other lists and counts consistent, or it may
  // be refused for a different reason than its name says.
  auto add = [&](const char* name, auto mutate) {
    auto m = rs_msg(3, {7, 9, 11}, {7});
    mutate(m);
    cases.push_back({name, m});
  };
  // The pool list is widened to four as well, so that the three-entry node list is the one that
  // falls short of the count.
  add("num_nodes past nodes", [](common::ReplSet& m) { m.set_num_nodes(4); fill(m.mutable_pool_ids(), {1, 2, 3, 4}); });
  add("num_nodes past pools", [](common::ReplSet& m) { fill(m.mutable_pool_ids(), {1, 2}); });
  add("num_curr_nodes past list", [](common::ReplSet& m) { m.set_num_curr_nodes(2); });
  add("current node not a member", [](common::ReplSet& m) { fill(m.mutable_curr_nodes(), {8}); });
  // 65543 is 65536 + 7, so cut to 16 bits it would become node 7, which is a member. The range
  // check has to come before the membership lookup on the narrowed id.
  add("current node out of id space", [](common::ReplSet& m) { fill(m.mutable_curr_nodes(), {65543}); });
  // The count is raised to 2 so that the second 7 is actually read. Both entries would map to slot
  // 0, and the set would then have fewer current nodes than the message claims.
  add("current node named twice", [](common::ReplSet& m) {
    m.set_num_curr_nodes(2);
    fill(m.mutable_curr_nodes(), {7, 7});
  });
  // The pool for the joining node is present and its node entry is missing; the next case is the
  // mirror image. Together they show that the shared count is checked against both lists.
  add("num_nr_nodes past list", [](common::ReplSet& m) {
    m.set_num_nr_nodes(1);
    fill(m.mutable_new_rset_pool_ids(), {5});
  });
  add("num_nr_nodes past pools", [](common::ReplSet& m) {
    m.set_num_nr_nodes(1);
    fill(m.mutable_new_rset_nodes(), {5});
  });
  add("num_remove_nodes past list", [](common::ReplSet& m) { m.set_num_remove_nodes(1); });
  add("node 65537 would wrap to 1", [](common::ReplSet& m) { fill(m.mutable_nodes(), {7, 65537, 11}); });
  // 0xFFFF and 0xFFFE fit in 16 bits, so a check for narrowing alone would let them through. As
  // list marks they would be mistaken for an empty slot or the end of the list if stored as nodes.
  add("empty-slot mark as a node", [](common::ReplSet& m) { fill(m.mutable_nodes(), {7, 0xFFFF, 11}); });
  add("end mark as a node", [](common::ReplSet& m) { fill(m.mutable_nodes(), {7, 0xFFFE, 11}); });
  add("node past the id space", [](common::ReplSet& m) { fill(m.mutable_nodes(), {7, 3000, 11}); });
  add("same node twice", [](common::ReplSet& m) { fill(m.mutable_nodes(), {7, 9, 7}); });
  // Count, nodes and pools all agree on six, and the current node is moved to 1 so that it stays a
  // member. What remains is the size: five nodes are accepted in the test above, six are not.
  add("six nodes", [](common::ReplSet& m) {
    fill(m.mutable_nodes(), {1, 2, 3, 4, 5, 6});
    fill(m.mutable_pool_ids(), {1, 2, 3, 4, 5, 6});
    m.set_num_nodes(6);
    fill(m.mutable_curr_nodes(), {1});
  });
  // This list has no count to compare with, so its own length has to be held to the limit of five.
  add("six source nodes", [](common::ReplSet& m) { fill(m.mutable_new_rset_source_nodes(), {1, 2, 3, 4, 5, 6}); });
  add("removed node out of id space", [](common::ReplSet& m) {
    fill(m.mutable_remove_nodes(), {70000});
    m.set_num_remove_nodes(1);
  });
  for (const auto& c : cases) {
    cdb::repl_set rs;
    tq::Status s;
    std::string err = logged([&] { s = ReplSet_2_repl_set(c.m, rs); });
    EXPECT_EQ(s, tq::Status::invalid_value) << c.name;
    EXPECT_NE(err.find("level=ERROR"), std::string::npos) << c.name;
  }
}

// A valid volume with recognisable values in its fields, shared by the volume, round-trip, init
// request and state change tests. Node ids run from 1 to 5 across the two sets, and their pools
// from 101 to 105, so a mix-up between the sets shows in the numbers.
common::BlockState volume_msg() {
  common::BlockState m;
  m.set_version(12);
  m.set_dev_id(77);
  m.set_replication_type(1);
  m.set_aggregation_type(common::AGGR_TYPE_BASIC);
  m.set_state(3);
  m.set_size(1ull << 30);
  m.set_mounted_on(2);
  // Has to match the two sets added below: a higher count is refused, and a lower one drops the
  // sets at the end.
  m.set_num_repl_sets(2);
  *m.add_repl_sets() = rs_msg(0, {1, 2, 3}, {1, 3});
  *m.add_repl_sets() = rs_msg(1, {4, 5}, {4, 5});
  // The message field is a number while the record keeps a truth value. 5 therefore reads as true,
  // and comes back as 1 on the way out.
  m.set_abort_on_failure(5);
  m.set_readonly(true);
  m.set_stripe_size(65536);
  m.set_no_device(true);
  m.set_journal(true);
  m.set_cos(common::COS_LOW);
  m.set_flush_mode(common::FLUSH_MODE_SKIP);
  m.set_early_ack_threshold(-3);
  m.set_async_io(true);
  m.set_queue_depth(64);
  m.set_parent_id(66);
  m.set_create_time(123456);
  m.set_nodiscard(true);
  m.set_xattr(common::XATTR_COW_ON_DEMAND);
  m.set_proxy_write(true);
  return m;
}

// Checks the record against volume_msg one field at a time, so a swapped or forgotten assignment
// is reported by the field's name.
TEST(Convert, BlockStateFieldByField) {
  block_state_ptr v;
  ASSERT_EQ(BlockState_2_block_state(volume_msg(), v), tq::Status::ok);
  // Must stop the test here on a null pointer, because the lines below dereference it.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 12u);
  EXPECT_EQ(v->dev_id, 77u);
  EXPECT_EQ(v->replication_type, ReplicationType::simple);
  EXPECT_EQ(v->aggregation_state.type_, AggregationType::basic);
  // The message carries 65536, yet the record holds 524288, which is 512 * 1024.
  EXPECT_EQ(v->aggregation_state.stripe_size_.to_long(), 524288) << "the message's stripe size is not read";
  EXPECT_EQ(v->size.to_ulong(), 1ull << 30);
  EXPECT_EQ(v->mounted_on, net::node_id(2));
  EXPECT_TRUE(v->abort_on_failure);
  EXPECT_TRUE(v->readonly);
  EXPECT_TRUE(v->no_device);
  EXPECT_TRUE(v->log_data);
  EXPECT_TRUE(v->async_io);
  EXPECT_EQ(v->cos, Cos::low);
  EXPECT_EQ(v->flush_mode, FlushMode::skip);
  EXPECT_EQ(v->early_ack_threshold, -3);
  EXPECT_EQ(v->queue_depth, 64);
  EXPECT_EQ(v->parent_id, 66u);
  EXPECT_EQ(v->create_time, 123456u);
  EXPECT_EQ(v->xattr, Xattr::cow_ondemand);
  EXPECT_TRUE(v->proxy_write);
  ASSERT_EQ(v->repl_sets.size(), 2u);
  EXPECT_EQ(ids(v->repl_sets[0].nodes), (std::vector<uint32_t>{1, 2, 3}));
  // Set 0 has nodes 1, 2, 3 with 1 and 3 current, hence a count of 2 out of three members.
  EXPECT_EQ(v->repl_sets[0].curr_nodes.count(), 2);
  EXPECT_EQ(v->repl_sets[1].id, 1u);
  // The lookup goes by node id across the volume's sets: node 5 sits in the second set and got
  // pool 100 + 5 from rs_msg.
  EXPECT_EQ(v->get_pool_id(5).val_, 105u);
}

// Each row changes the message from volume_msg and says what must follow. The lambdas capture
// nothing, which lets them convert to plain function pointers; a row that needs outside data would
// not compile. A null check marks a row that must be refused. Note that 0xFFFFFFFF as mounted_on
// is accepted and means attached nowhere, while 70000 is refused as an id out of range.
TEST(Convert, BlockStateVariants) {
  struct Case {
    const char* name;
    void (*mutate)(common::BlockState&);
    tq::Status status;
    void (*check)(const cdb::block_state&);
  };
  const Case cases[] = {
      {"cos medium is high", [](common::BlockState& m) { m.set_cos(common::COS_MEDIUM); }, tq::Status::ok,
       [](const cdb::block_state& v) { EXPECT_EQ(v.cos, Cos::high); }},
      {"cos -1 is high", [](common::BlockState& m) { m.set_cos(-1); }, tq::Status::ok,
       [](const cdb::block_state& v) { EXPECT_EQ(v.cos, Cos::high); }},
      {"background flush passes as its number", [](common::BlockState& m) { m.set_flush_mode(2); }, tq::Status::ok,
       [](const cdb::block_state& v) { EXPECT_EQ(static_cast<int>(v.flush_mode), 2); }},
      {"fewer sets than listed", [](common::BlockState& m) { m.set_num_repl_sets(1); }, tq::Status::ok,
       [](const cdb::block_state& v) { EXPECT_EQ(v.repl_sets.size(), 1u); }},
      {"attached nowhere", [](common::BlockState& m) { m.set_mounted_on(0xFFFFFFFF); }, tq::Status::ok,
       [](const cdb::block_state& v) { EXPECT_EQ(v.mounted_on, net::invalid_node_id); }},
      {"empty message", [](common::BlockState& m) { m = common::BlockState(); }, tq::Status::ok,
       [](const cdb::block_state& v) {
         EXPECT_TRUE(v.repl_sets.empty());
         // An unset mounted_on reads as 0, and 0 is a valid node id. A sender that means "attached
         // nowhere" therefore has to say so with 0xFFFFFFFF, as in the row above.
         EXPECT_EQ(v.mounted_on, net::node_id(0));
       }},
      {"aggregation type 2 is no type of the schema", [](common::BlockState& m) { m.set_aggregation_type(2); },
       tq::Status::invalid_value, nullptr},
      {"more sets counted than given", [](common::BlockState& m) { m.set_num_repl_sets(3); },
       tq::Status::invalid_value, nullptr},
      {"mounted on a node past the id space", [](common::BlockState& m) { m.set_mounted_on(70000); },
       tq::Status::invalid_value, nullptr},
      {"a refused set refuses the volume",
       [](common::BlockState& m) { m.mutable_repl_sets(1)->set_num_curr_nodes(9); }, tq::Status::invalid_value,
       nullptr},
  };
  for (const auto& c : cases) {
    auto m = volume_msg();
    c.mutate(m);
    block_state_ptr v;
    tq::Status s;
    std::string err = logged([&] { s = BlockState_2_block_state(m, v); });
    EXPECT_EQ(s, c.status) << c.name;
    // On refusal the output pointer must stay null, so no half-converted volume reaches the
    // caller, and the log must name the volume by its id 77.
    if (c.check) {
      ASSERT_TRUE(v) << c.name;
      c.check(*v);
    } else {
      EXPECT_FALSE(v) << c.name;
      EXPECT_NE(err.find("volume 77"), std::string::npos) << c.name << ": " << err;
    }
  }
  // Freeing a null pointer must be harmless, since a refused conversion leaves the caller with
  // one.
  free_block_state(nullptr);
}

// The schema numbers the aggregation types from 0, the engine from 1: they
// are converted by name, both ways.
TEST(Convert, AggregationTypesByName) {
  const struct {
    common::AggregationType message;
    AggregationType engine;
  } cases[] = {
      {common::AGGR_TYPE_NONE, AggregationType::none},
      {common::AGGR_TYPE_BASIC, AggregationType::basic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(common::AggregationType_Name(c.message));
    // Starts from the other type, so the comparison fails if the converter returns ok without
    // writing its output. For none it starts as basic, and for basic as none.
    AggregationType got = c.engine == AggregationType::none ? AggregationType::basic : AggregationType::none;
    ASSERT_EQ(get_enum_AggregationType(c.message, 9, got), tq::Status::ok);
    EXPECT_EQ(got, c.engine);
    EXPECT_EQ(aggregation_type_2_AggregationType(c.engine), c.message);
    // Through a whole volume and back.
    auto m = volume_msg();
    // The single-value functions were checked above; this makes sure the volume conversions really
    // go through them, and do not copy the number across, which would be off by one.
    m.set_aggregation_type(c.message);
    block_state_ptr v;
    ASSERT_EQ(BlockState_2_block_state(m, v), tq::Status::ok);
    EXPECT_EQ(v->aggregation_state.type_, c.engine);
    common::BlockState out;
    block_state_2_BlockState(*v, &out);
    EXPECT_EQ(out.aggregation_type(), uint32_t(c.message));
  }
  // Numbers outside the schema are refused and not mapped to none. The largest 32-bit value is
  // included because it would turn into -1 if taken as a signed int.
  for (uint32_t bad : {2u, 7u, 0xFFFFFFFFu}) {
    AggregationType got = AggregationType::none;
    std::string err = logged([&] { EXPECT_EQ(get_enum_AggregationType(bad, 9, got), tq::Status::invalid_value); });
    EXPECT_NE(err.find("level=ERROR"), std::string::npos) << bad;
    EXPECT_NE(err.find("volume 9"), std::string::npos) << err;
  }
}

// Goes from message to record to message and then to a record again. The trip is lossy by design:
// identity, size, attachment and replica sets are carried, while tuning fields are not, so the two
// messages cannot simply be compared as a whole.
TEST(Convert, BlockStateRoundTrip) {
  auto in = volume_msg();
  // A set with a node being added and one being removed.
  auto* rs = in.mutable_repl_sets(1);
  // Set 1 has nodes 4 and 5; node 6 joins with pool 60 and node 4 leaves. The counts must be set
  // along with the lists, because the converter reads as many entries as the count says.
  fill(rs->mutable_new_rset_nodes(), {6});
  fill(rs->mutable_new_rset_pool_ids(), {60});
  rs->set_num_nr_nodes(1);
  fill(rs->mutable_remove_nodes(), {4});
  rs->set_num_remove_nodes(1);
  block_state_ptr v;
  ASSERT_EQ(BlockState_2_block_state(in, v), tq::Status::ok);
  common::BlockState out;
  block_state_2_BlockState(*v, &out);
  EXPECT_EQ(out.version(), 12u);
  EXPECT_EQ(out.dev_id(), 77u);
  EXPECT_EQ(out.replication_type(), 1u);
  EXPECT_EQ(out.aggregation_type(), uint32_t(common::AGGR_TYPE_BASIC));
  // The message had state 3, but the field is not carried back and reads as its default.
  EXPECT_EQ(out.state(), 0u);
  EXPECT_EQ(out.size(), 1ull << 30);
  EXPECT_EQ(out.mounted_on(), 2u);
  EXPECT_EQ(out.abort_on_failure(), 1u);
  EXPECT_TRUE(out.readonly());
  EXPECT_TRUE(out.no_device());
  // Not sent back: tuning fields keep their defaults.
  EXPECT_EQ(out.stripe_size(), 0u);
  EXPECT_FALSE(out.journal());
  EXPECT_EQ(out.cos(), 0);
  EXPECT_FALSE(out.proxy_write());
  ASSERT_EQ(out.num_repl_sets(), 2u);
  const auto& s0 = out.repl_sets(0);
  EXPECT_EQ(s0.num_nodes(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(s0.nodes().begin(), s0.nodes().end()), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(std::vector<uint32_t>(s0.pool_ids().begin(), s0.pool_ids().end()),
            (std::vector<uint32_t>{101, 102, 103}));
  EXPECT_EQ(s0.num_curr_nodes(), 2u);
  // Slots turn back into node ids here: positions 0 and 2 of nodes 1, 2, 3 give 1 and 3.
  EXPECT_EQ(std::vector<uint32_t>(s0.curr_nodes().begin(), s0.curr_nodes().end()), (std::vector<uint32_t>{1, 3}));
  const auto& s1 = out.repl_sets(1);
  EXPECT_EQ(s1.num_nr_nodes(), 1u);
  EXPECT_EQ(s1.new_rset_nodes(0), 6u);
  EXPECT_EQ(s1.new_rset_pool_ids(0), 60u);
  EXPECT_EQ(s1.num_remove_nodes(), 1u);
  EXPECT_EQ(s1.remove_nodes(0), 4u);
  EXPECT_EQ(s1.new_rset_source_nodes_size(), 0);
  // And back again to the same record (but for the fields not carried).
  block_state_ptr again;
  ASSERT_EQ(BlockState_2_block_state(out, again), tq::Status::ok);
  // The replica sets are compared and not the whole volume, because fields such as the class of
  // service were dropped by the outgoing message.
  EXPECT_EQ(again->repl_sets, v->repl_sets);
}

// This conversion returns no status: odd values are narrowed, mapped or passed on, but the node is
// not refused.
TEST(Convert, NodeConfig) {
  common::NodeConfig m;
  m.set_state(common::NODE_STORAGE_DOWN);
  m.set_addr("10.1.2.3:7000");
  m.set_domain_id("rack-2");
  auto* v = m.mutable_sw_ver();
  // Version parts other than the build are cut to 8 bits: 300 is 256 + 44 and becomes 44, and the
  // patch 256 + 9 becomes 9. The build keeps its full 32 bits, so 0xFFFFFFF0 comes through
  // unchanged.
  v->set_major(300);
  v->set_minor(2);
  v->set_revision(1);
  v->set_patch(256 + 9);
  v->set_build(0xFFFFFFF0);
  auto* p = m.add_pool_status_list();
  p->set_id(4);
  p->set_state(common::POOL_FULL);
  p->set_size(999);
  p->set_cos(common::COS_MEDIUM);
  auto* q = m.add_pool_status_list();
  q->set_id(5);
  // A number without a name in the schema. It must arrive as 7 and not be replaced by a fallback,
  // in contrast to the class of service, where medium becomes high.
  q->set_state(static_cast<common::PoolState>(7));
  q->set_cos(common::COS_LOW);
  node_config n;
  NodeConfig_2_node_config(m, n);
  EXPECT_EQ(n.state, NodeState::storage_down);
  EXPECT_EQ(n.addr, "10.1.2.3:7000");
  EXPECT_EQ(n.domain_id, "rack-2");
  EXPECT_EQ(n.sw_ver, (dm::sw_version{44, 2, 1, 9, 0xFFFFFFF0}));
  ASSERT_EQ(n.pool_status_list.size(), 2u);
  EXPECT_EQ(n.pool_status_list[0], (pool_status{dm::pool_id(4), PoolState::full, false, Cos::high}));
  EXPECT_EQ(static_cast<int>(n.pool_status_list[1].state_), 7) << "pool state passes as its number";
  EXPECT_EQ(n.pool_status_list[1].cos_, Cos::low);

  // An absent version reads as all zero; the list starts afresh.
  node_config again = n;
  NodeConfig_2_node_config(common::NodeConfig(), again);
  EXPECT_EQ(again.sw_ver, dm::sw_version{});
  EXPECT_TRUE(again.pool_status_list.empty());
  EXPECT_EQ(again.state, NodeState::not_present);
}

// An unknown domain state keeps the state the record had before, while the id is overwritten
// regardless. The number 5 is tried from both starting states, since one row alone could not tell
// keeping the state from falling back to a fixed one.
TEST(Convert, Domain) {
  struct Case {
    int state;
    cdb::DomainState before, want;
  } cases[] = {
      {common::DOMAIN_STATE_ACTIVE, cdb::DomainState::inactive, cdb::DomainState::active},
      {common::DOMAIN_STATE_INACTIVE, cdb::DomainState::active, cdb::DomainState::inactive},
      {5, cdb::DomainState::inactive, cdb::DomainState::inactive},
      {5, cdb::DomainState::active, cdb::DomainState::active},
  };
  for (const auto& c : cases) {
    common::Domain m;
    m.set_id("d9");
    m.set_state(static_cast<common::DomainState>(c.state));
    cdb::domain d{"old", c.before};
    Domain_to_domain(m, d);
    EXPECT_EQ(d.id, "d9");
    EXPECT_EQ(d.state, c.want) << c.state;
  }
}

// The resource id is text and is read as a leading integer, without an error for bad input: "12x"
// gives 12, leading blanks and a sign are allowed, and "abc" gives 0. 4294967297 is 2 to the power
// of 32 plus 1, so cutting it to 32 bits leaves 1.
TEST(Convert, StorageResource) {
  struct Case {
    const char* id;
    int32_t want;
  } cases[] = {{"17", 17}, {"abc", 0}, {"12x", 12}, {"  -3", -3}, {"", 0}, {"4294967297", 1}};
  for (const auto& c : cases) {
    common::StorageResourceType m;
    m.set_id(c.id);
    EXPECT_EQ(data_pool_storage_resource_parser(m).pool_id, c.want) << '"' << c.id << '"';
  }
  common::StorageResourceType m;
  m.set_id("3");
  m.set_path("/dev/nvme1n1");
  m.set_medium(2);
  m.set_iops(1000);
  m.set_size(1ull << 40);
  m.set_used(1ull << 20);
  m.set_metadata(true);
  m.set_cache(true);
  auto r = data_pool_storage_resource_parser(m);
  EXPECT_EQ(r, (config::storage_resource{3, "/dev/nvme1n1", STORAGE_MEDIUM_NVME, 1000, 1ull << 40, 1ull << 20, true,
                                          true}));
}

TEST(Convert, PoolInformation) {
  common::PoolInformation m;
  // The explicit length keeps the NUL and what follows it in the string: 8 characters of path, the
  // NUL and 4 of "junk" make 13. The conversion must end the path at the NUL. The path check
  // tested earlier refuses such a string outright, so the two treat it differently.
  m.set_base_dir(std::string("/pools/a\0junk", 13));
  m.set_base_dir_md(std::string("/md/pool8\0junk", 14));
  m.set_data_pool_id(8);
  m.mutable_data_pool()->set_id("8");
  m.mutable_data_pool()->set_medium(1);
  auto p = PoolInformation_2_pool_info(m);
  EXPECT_EQ(p.base_dir, "/pools/a");
  EXPECT_EQ(p.base_dir_md, "/md/pool8") << "the native store's separate metadata device";
  EXPECT_EQ(p.data_pool_id, 8u);
  EXPECT_EQ(p.data_pool.pool_id, 8);
  EXPECT_EQ(p.data_pool.medium, STORAGE_MEDIUM_SSD);
  // Absent resources convert like empty ones.
  EXPECT_EQ(p.metadata, config::storage_resource{});
  EXPECT_EQ(p.journal, config::storage_resource{});
}

TEST(Convert, StatisticsToMessages) {
  // The values differ so that two swapped fields are noticed. The sixth, 99, has no counterpart in
  // the message, which is why the expected list below runs from 1 to 10 without it.
  disk_stat d{1, 2, 3, 4, 5, 99, 6, 7, 8, 9, 10};
  common::DiskStat dm_;
  disk_stat_2_DiskStat(d, &dm_);
  EXPECT_EQ((std::vector<uint64_t>{dm_.bytes_read(), dm_.num_reads(), dm_.bytes_written(), dm_.num_writes(),
                                   dm_.io_depth(), dm_.read_ms(), dm_.write_ms(), dm_.num_slow_reads(),
                                   dm_.num_slow_writes(), dm_.num_slow_flushes()}),
            (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  common::BlockStat bs;
  block_stat_2_BlockStat(block_stat{42, d}, &bs);
  EXPECT_EQ(bs.dev_id(), 42u);
  EXPECT_EQ(bs.s().num_slow_flushes(), 10u);

  common::NetStat ns;
  net_stat_2_NetStat(net_stat{11, 12, 13, 14}, &ns);
  EXPECT_EQ((std::vector<uint64_t>{ns.bytes_sent(), ns.bytes_received(), ns.reservation_waits(),
                                   ns.reservation_wake_ups()}),
            (std::vector<uint64_t>{11, 12, 13, 14}));

  pool_stat p;
  // The cast must be to a reference: it assigns the disk_stat part inside p. A cast to the plain
  // type would assign to a temporary copy and leave p unchanged.
  static_cast<disk_stat&>(p) = d;
  p.pool_id = dm::pool_id(0xFFFFFFFF);
  p.bytes_flushed = 21;
  p.num_flushes = 22;
  p.flush_ms = 23;
  p.bytes_used = 24;
  common::PoolStat ps;
  pool_stat_2_PoolStat(p, &ps);
  EXPECT_EQ(ps.pool_id(), 0xFFFFFFFFu) << "widened, not sign-extended";
  EXPECT_EQ(ps.bytes_flushed(), 21u);
  EXPECT_EQ(ps.num_flushes(), 22u);
  EXPECT_EQ(ps.flush_ms(), 23u);
  EXPECT_EQ(ps.bytes_used(), 24u);
  // Reading an absent submessage yields default zeros, so its presence is asserted before the zero
  // checks below can mean anything.
  ASSERT_TRUE(ps.has_s());
  EXPECT_EQ(ps.s().bytes_written(), 3u);
  EXPECT_EQ(ps.s().num_writes(), 4u);
  EXPECT_EQ(ps.s().write_ms(), 7u);
  // Of the disk counters, the pool message carries the write side. The source has 1 for bytes read
  // and 8 for slow reads, yet both arrive as 0, while bytes written arrives as 3.
  EXPECT_EQ(ps.s().bytes_read(), 0u);
  EXPECT_EQ(ps.s().num_slow_reads(), 0u);

  // The pairs are a node and its record count. Their sum, 100 + 200, equals the 300 timestamp
  // records of the whole set.
  target_vol_stat t{5, 2, 300, {{1, 100}, {3, 200}}};
  common::TargetDsStat ts;
  target_vol_stat_2_TargetDsStat(t, &ts);
  EXPECT_EQ(ts.dev_id(), 5u);
  EXPECT_EQ(ts.repl_set_id(), 2u);
  EXPECT_EQ(ts.timestamp_records(), 300u);
  ASSERT_EQ(ts.records_per_node_size(), 2);
  EXPECT_EQ(ts.records_per_node(1).node(), 3u);
  EXPECT_EQ(ts.records_per_node(1).records(), 200u);
}

TEST(Convert, BlockStatusAlwaysHasFiveResyncEntries) {
  // The record is the plain wire layout (C arrays): fill them from a list.
  auto fill = [](auto& arr, std::initializer_list<uint32_t> v) {
    size_t i = 0;
    // The element type is taken from the array itself, so the same lambda fills arrays of node ids
    // and of plain numbers. It does not look at the array's size: the list must not be longer than
    // the array.
    for (uint32_t x : v) arr[i++] = std::remove_reference_t<decltype(arr[0])>{x};
  };
  block_status s;
  s.id = 3;
  s.state = block_runtime_state::resync;
  // The count is below the five filled entries on purpose: 4 and 5 are sent, and 6, 7, 8 are
  // leftovers that must not reach the message.
  s.num_curr_nodes = 2;
  fill(s.curr_nodes, {4, 5, 6, 7, 8});
  s.num_next_nodes = 3;
  fill(s.next_nodes, {4, 5, 6});
  s.num_read_nodes = 1;
  fill(s.read_nodes, {5});
  s.num_write_nodes = 0;
  // Entries 1 and 4 are set and the rest left alone. The message must still have five entries in
  // each resync list, so that an entry keeps its position; skipping unset ones would move entry 4
  // to the front.
  s.resync_blocks[1].node = net::node_id{5};
  s.resync_blocks[1].value = 64;
  s.fullresync_blocks[4].node = net::node_id{6};
  s.fullresync_blocks[4].value = 128;
  s.num_records = 1000;
  fill(s.records_per_node, {1, 2, 3, 4, 5});
  s.read_quorum = 1;
  s.write_quorum = 2;
  common::BlockStatus m;
  block_status_2_BlockStatus(s, &m);
  EXPECT_EQ(m.id(), 3u);
  EXPECT_EQ(m.state(), common::BLOCK_STATE_RESYNC);
  EXPECT_EQ(m.num_curr_nodes(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(m.curr_nodes().begin(), m.curr_nodes().end()), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(m.next_nodes_size(), 3);
  EXPECT_EQ(m.read_nodes_size(), 1);
  EXPECT_EQ(m.write_nodes_size(), 0);
  ASSERT_EQ(m.resync_blocks_size(), 5);
  ASSERT_EQ(m.fullresync_blocks_size(), 5);
  ASSERT_EQ(m.records_per_node_size(), 5);
  EXPECT_EQ(m.resync_blocks(1).node(), 5u);
  EXPECT_EQ(m.resync_blocks(1).value(), 64u);
  EXPECT_EQ(m.fullresync_blocks(4).value(), 128u);
  EXPECT_EQ(m.records_per_node(4), 5u);
  EXPECT_EQ(m.num_records(), 1000u);
  EXPECT_EQ(m.read_quorum(), 1u);
  EXPECT_EQ(m.write_quorum(), 2u);
}

// A resync or a failed resync decides the status by itself, even when all nodes are current. In
// the clean and invalid rows the current nodes are compared with the members: two of three gives
// DEGRADED, while three of three or one of one gives UP.
TEST(Convert, ReplicationStatus) {
  auto set = [](dm::node_list nodes, dm::node_list current) {
    // Supplies one default pool per node, keeping the pool list as long as the node list.
    return cdb::repl_set(0, nodes, current, {}, {}, std::vector<dm::pool_id>(nodes.size()), {}, {});
  };
  struct Case {
    const char* name;
    block_runtime_state state;
    cdb::repl_set rs;
    common::VolumeReplStatus want;
  } cases[] = {
      {"resync with all current", block_runtime_state::resync, set({1, 2, 3}, {1, 2, 3}), common::RESYNC},
      {"resync failed", block_runtime_state::resync_failed, set({1, 2, 3}, {1, 2, 3}), common::NOT_IN_QUORUM},
      {"clean, two of three current", block_runtime_state::clean, set({1, 2, 3}, {1, 3}), common::DEGRADED},
      {"clean, all current", block_runtime_state::clean, set({1, 2, 3}, {1, 2, 3}), common::UP},
      {"invalid state, one of one", block_runtime_state::invalid, set({4}, {4}), common::UP},
  };
  for (const auto& c : cases) EXPECT_EQ(rset_replication_status(c.state, c.rs), c.want) << c.name;
}

// A valid request with one domain, three nodes, one volume and one data pool. The counts are set
// by hand next to the lists, so whoever adds an entry must raise its count as well, or the
// converter will not read it.
common::BlockInitRequest init_msg() {
  common::BlockInitRequest m;
  m.set_identity(1);
  m.set_version(40);
  m.set_base_dir("/var/lib/tq");
  m.set_base_dir_md("/var/lib/tq-md");
  m.set_shm_name("bufpool.shm");
  m.set_journal_dev("/dev/sdj");
  m.set_target_ds_type(common::TARGET_DS_TYPE_VUD);
  m.set_data_pool_type(common::POOLTYPE_EXT4);
  m.set_policy(common::DOMAIN_POLICY_EVENTUAL);
  auto* d = m.add_domains();
  d->set_id("rack-a");
  d->set_state(common::DOMAIN_STATE_INACTIVE);
  for (int i = 0; i < 3; ++i) {
    auto* n = m.add_nodes();
    n->set_state(common::NODE_UP);
    n->set_addr("10.0.0." + std::to_string(i));
    // Node 2 alone names a domain, and that name must be among the request's domains, otherwise
    // the request is refused. Nodes 0 and 1 leave it unset, which is allowed.
    if (i == 2) n->set_domain_id("rack-a");
  }
  m.set_num_nodes(3);
  *m.add_devices() = volume_msg();
  m.set_num_devices(1);
  auto* p = m.add_data_pool_info();
  p->set_base_dir("/pool0");
  p->set_base_dir_md("/dev/md-pool0");
  p->set_data_pool_id(100);
  m.set_num_data_pools(1);
  return m;
}

// One request fills two outputs: nodes, volumes and domains go to the cluster state, while paths,
// pool type and pool information go to the storage configuration.
TEST(Convert, BlockInitRequest) {
  cdb::ClusterState cs;
  config::Storage st;
  ASSERT_EQ(BlockInitRequest_2_cluster_state(init_msg(), cs, st), tq::Status::ok);
  EXPECT_EQ(cs.version, 40u);
  ASSERT_EQ(cs.nodes.size(), 3u);
  EXPECT_EQ(cs.nodes[1].addr, "10.0.0.1");
  EXPECT_EQ(cs.nodes[2].domain_id, "rack-a");
  ASSERT_EQ(cs.devices.size(), 1u);
  EXPECT_EQ(cs.devices[0].dev_id, 77u);
  ASSERT_EQ(cs.domain_info.domains.size(), 1u);
  EXPECT_EQ(cs.domain_info.domains[0], (cdb::domain{"rack-a", cdb::DomainState::inactive}));
  EXPECT_EQ(cs.domain_info.policy, cdb::DomainPolicy::eventual);
  EXPECT_EQ(st.base_dir, "/var/lib/tq");
  EXPECT_EQ(st.base_dir_md, "/var/lib/tq-md");
  EXPECT_EQ(st.journal_device, "/dev/sdj");
  EXPECT_EQ(st.pool_type, config::PoolType::ext4);
  EXPECT_EQ(st.pool_name, "");
  EXPECT_EQ(st.target_ds_type, config::TargetDataStoreType::vud);
  ASSERT_EQ(st.pool_info.size(), 1u);
  EXPECT_EQ(st.pool_info[0].data_pool_id, 100u);
  EXPECT_EQ(st.pool_info[0].base_dir_md, "/dev/md-pool0");
}

// A fault anywhere in the request refuses all of it, including faults deep inside: a volume with a
// bad set count, or a pool whose journal resource has the relative path "j". Unknown policy and
// target store numbers are the exception and fall back, whereas an unsupported pool type is
// refused.
TEST(Convert, BlockInitRequestVariants) {
  struct Case {
    const char* name;
    void (*mutate)(common::BlockInitRequest&);
    tq::Status status;
    void (*check)(const cdb::ClusterState&, const config::Storage&);
  };
  const Case cases[] = {
      {"policy 7 is strict, target kind 5 the file system",
       [](common::BlockInitRequest& m) {
         m.set_policy(static_cast<common::DomainPolicyType>(7));
         m.set_target_ds_type(static_cast<common::TargetDsType>(5));
       },
       tq::Status::ok,
       [](const cdb::ClusterState& cs, const config::Storage& st) {
         EXPECT_EQ(cs.domain_info.policy, cdb::DomainPolicy::strict);
         EXPECT_EQ(st.target_ds_type, config::TargetDataStoreType::external_fs);
       }},
      {"counts below list lengths use the first entries",
       [](common::BlockInitRequest& m) {
         // Shortening the node count to 2 also drops node 2, the one that named a domain. A count
         // of 0 means an empty result even though the message lists a device and a pool.
         m.set_num_nodes(2);
         m.set_num_devices(0);
         m.set_num_data_pools(0);
       },
       tq::Status::ok,
       [](const cdb::ClusterState& cs, const config::Storage& st) {
         EXPECT_EQ(cs.nodes.size(), 2u);
         EXPECT_TRUE(cs.devices.empty());
         EXPECT_TRUE(st.pool_info.empty());
       }},
      {"empty request", [](common::BlockInitRequest& m) { m = common::BlockInitRequest(); }, tq::Status::ok,
       [](const cdb::ClusterState& cs, const config::Storage& st) {
         EXPECT_TRUE(cs.nodes.empty());
         // An unset pool type reads as btrfs, so a request that leaves it out is accepted.
         EXPECT_EQ(st.pool_type, config::PoolType::btrfs);
       }},
      {"num_nodes past the list", [](common::BlockInitRequest& m) { m.set_num_nodes(4); },
       tq::Status::invalid_value, nullptr},
      {"num_devices past the list", [](common::BlockInitRequest& m) { m.set_num_devices(2); },
       tq::Status::invalid_value, nullptr},
      {"num_data_pools past the list", [](common::BlockInitRequest& m) { m.set_num_data_pools(5); },
       tq::Status::invalid_value, nullptr},
      {"LVM pool type", [](common::BlockInitRequest& m) { m.set_data_pool_type(common::POOLTYPE_LVM); },
       tq::Status::invalid_value, nullptr},
      {"no-copy-on-write pool type", [](common::BlockInitRequest& m) { m.set_data_pool_type(common::POOLTYPE_NOCOW); },
       tq::Status::invalid_value, nullptr},
      {"a refused volume", [](common::BlockInitRequest& m) { m.mutable_devices(0)->set_num_repl_sets(9); },
       tq::Status::invalid_value, nullptr},
      {"relative base directory", [](common::BlockInitRequest& m) { m.set_base_dir("var/lib"); },
       tq::Status::invalid_value, nullptr},
      {"journal device outside /dev by ..", [](common::BlockInitRequest& m) { m.set_journal_dev("/dev/../etc/passwd"); },
       tq::Status::invalid_value, nullptr},
      {"pool device path", [](common::BlockInitRequest& m) { m.mutable_data_pool_info(0)->mutable_journal()->set_path("j"); },
       tq::Status::invalid_value, nullptr},
      {"pool base directory", [](common::BlockInitRequest& m) { m.mutable_data_pool_info(0)->set_base_dir("/p/../../x"); },
       tq::Status::invalid_value, nullptr},
      {"pool metadata device relative",
       [](common::BlockInitRequest& m) { m.mutable_data_pool_info(0)->set_base_dir_md("md/meta"); },
       tq::Status::invalid_value, nullptr},
      {"pool metadata device outside by ..",
       [](common::BlockInitRequest& m) { m.mutable_data_pool_info(0)->set_base_dir_md("/dev/../etc/shadow"); },
       tq::Status::invalid_value, nullptr},
      {"node in an unknown domain", [](common::BlockInitRequest& m) { m.mutable_nodes(1)->set_domain_id("rack-z"); },
       tq::Status::invalid_value, nullptr},
  };
  for (const auto& c : cases) {
    auto m = init_msg();
    c.mutate(m);
    // Fresh outputs for each case, so results of an earlier row cannot satisfy a later check.
    cdb::ClusterState cs;
    config::Storage st;
    tq::Status s;
    std::string err = logged([&] { s = BlockInitRequest_2_cluster_state(m, cs, st); });
    EXPECT_EQ(s, c.status) << c.name;
    if (c.check)
      c.check(cs, st);
    else
      EXPECT_NE(err.find("level=ERROR"), std::string::npos) << c.name;
  }
}

TEST(Convert, BlockStateChangeRequest) {
  common::BlockStateChangeRequest m;
  m.set_version(50);
  m.set_update_type(common::BLOCK_TRY_CHANGE);
  *m.mutable_block_state() = volume_msg();
  m.set_op_id(7);
  m.set_token(8);
  // Bit 40 lies above the 32 bits that the record keeps and is dropped. Bit 1, with the value 2,
  // survives and is the detach_force flag.
  m.set_flags((1ull << 40) | 2);
  block_state_change c;
  ASSERT_EQ(BlockStateChangeRequest_2_block_state_change(m, c), tq::Status::ok);
  EXPECT_EQ(c.version, 50u);
  EXPECT_EQ(c.type, BlockUpdateType::change);
  ASSERT_TRUE(c.state);
  EXPECT_EQ(c.state->dev_id, 77u);
  EXPECT_EQ(c.op_id, 7u);
  EXPECT_EQ(c.token, 8u);
  EXPECT_TRUE(c.flags.test(block_update_flag::detach_force));
  EXPECT_EQ(c.flags.to_ulong(), 2u) << "the low 32 bits only";

  // An unknown type removes nothing: refused, logged with the volume.
  m.set_update_type(static_cast<common::BlockUpdateType>(7));
  tq::Status s;
  std::string err = logged([&] { s = BlockStateChangeRequest_2_block_state_change(m, c); });
  EXPECT_EQ(s, tq::Status::invalid_value);
  EXPECT_NE(err.find("volume 77: unknown update type 7"), std::string::npos) << err;
}

TEST(Convert, ClusterStatsUpdateRequest) {
  common::ClusterStatsUpdateRequest m;
  for (int i = 0; i < 3; ++i) {
    auto* l = m.add_node_load();
    // Node 1 is skipped because calling mutable_st would create the submessage. The pending loads
    // are thus 1000, absent and 3000.
    if (i != 1) l->mutable_st()->set_pending_io(1000 * (i + 1));
    l->set_cpu(0.25f * i);
    l->set_memory(0.5f);
  }
  // A count below the list length takes the first entries, 0 gives an empty result, and 4 is
  // refused since the list has three.
  struct Case {
    uint64_t n;
    tq::Status status;
  } cases[] = {{3, tq::Status::ok}, {2, tq::Status::ok}, {0, tq::Status::ok}, {4, tq::Status::invalid_value}};
  for (const auto& c : cases) {
    m.set_n(c.n);
    std::vector<node_load> out;
    tq::Status s;
    std::string err = logged([&] { s = ClusterStatsUpdateRequest_2_node_loads(m, out); });
    EXPECT_EQ(s, c.status) << c.n;
    if (!s.is_ok()) {
      EXPECT_NE(err.find("level=ERROR"), std::string::npos);
      continue;
    }
    ASSERT_EQ(out.size(), c.n);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].st_.pending_io_.load(), i == 1 ? 0u : 1000 * (i + 1)) << "absent load reads 0";
      EXPECT_FLOAT_EQ(out[i].cpu_, 0.25f * i);
    }
  }
  // A count the load table cannot hold is refused even when the list has it.
  common::ClusterStatsUpdateRequest big;
  for (uint32_t i = 0; i < ClusterStats::max_nodes; ++i) big.add_node_load();
  // The count matches the list exactly, so the table size is what refuses it: a count equal to
  // max_nodes is already too large.
  big.set_n(ClusterStats::max_nodes);
  std::vector<node_load> out;
  tq::Status s;
  // The returned text is not needed; the capture keeps the expected error out of the test output.
  logged([&] { s = ClusterStatsUpdateRequest_2_node_loads(big, out); });
  EXPECT_EQ(s, tq::Status::invalid_value);
}

TEST(Convert, StorageLoad) {
  common::StorageLoad m;
  m.set_pending_io(4096);
  // Starts at 5 to show that the conversion replaces the pending load and does not add to it: the
  // result must be 4096, not 4101.
  storage_load l(5);
  StorageLoad_2_storage_load(m, l);
  EXPECT_EQ(l.pending_io_.load(), 4096u);
}

}  // namespace
