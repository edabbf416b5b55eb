#include "tools/lib/cluster_db.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

cluster_db of_nodes(uint32_t count) {
  std::vector<node_entry> n;
  for (uint32_t i = 0; i < count; ++i) n.push_back(make_node(i, 30000, "/run/node" + std::to_string(i)));
  return cluster_db(n);
}

cluster_db three() { return of_nodes(3); }

TEST(ClusterDb, InitRequestPointsEachNodeAtItsOwnDirectoriesAndPeers) {
  cluster_db db = three();
  auto r = db.init_request(1, 42);
  EXPECT_EQ(r.identity(), 1u);
  EXPECT_EQ(r.tag(), 42u);
  EXPECT_EQ(r.version(), db.version());
  EXPECT_EQ(r.base_dir(), "/run/node1/data");
  EXPECT_EQ(r.base_dir_md(), "/run/node1/md");
  ASSERT_EQ(r.num_nodes(), 3u);
  ASSERT_EQ(r.nodes_size(), 3);
  EXPECT_EQ(r.nodes(2).addr(), "tcp://127.0.0.1:30008");
  ASSERT_EQ(r.num_data_pools(), 1u);
  ASSERT_EQ(r.data_pool_info_size(), 1);
  EXPECT_EQ(r.data_pool_info(0).base_dir(), "/run/node1/data");
  EXPECT_EQ(r.data_pool_info(0).data_pool_id(), 1u);
  EXPECT_EQ(r.num_devices(), 0u);
  ASSERT_EQ(r.domains_size(), 1);
  EXPECT_EQ(r.nodes(0).domain_id(), r.domains(0).id());
  auto c = db.init_check_request(2, 7);
  EXPECT_EQ(c.identity(), 2u);
  EXPECT_EQ(c.base_dir(), "/run/node2/data");
}

// The launcher's storage reaches each daemon: its own log device, the pool
// type the stand-in was told, and pools reported down make a storage head.
TEST(ClusterDb, InitRequestCarriesTheNodesStorage) {
  std::vector<node_entry> n;
  for (uint32_t i = 0; i < 3; ++i) n.push_back(make_node(i, 30000, "/run/node" + std::to_string(i)));
  n[1].journal_dev = "/dev/loop5";
  cluster_db db(n);
  EXPECT_EQ(db.init_request(1, 1).journal_dev(), "/dev/loop5");
  EXPECT_EQ(db.init_request(0, 1).journal_dev(), "") << "no device: the log is a file in base_dir_md";
  EXPECT_EQ(db.init_request(1, 1).target_ds_type(), common::TARGET_DS_TYPE_EXTERNAL_FS);
  EXPECT_EQ(db.init_request(0, 1).data_pool_type(), common::POOLTYPE_EXT4);
  db.set_pool_type(common::POOLTYPE_BTRFS);
  EXPECT_EQ(db.init_request(0, 1).data_pool_type(), common::POOLTYPE_BTRFS);

  EXPECT_FALSE(db.set_pool_down(3, true));
  ASSERT_TRUE(db.set_pool_down(2, true));
  for (uint32_t to : {0u, 2u}) {
    auto r = db.init_request(to, 1);
    ASSERT_EQ(r.nodes(2).pool_status_list_size(), 1);
    EXPECT_EQ(r.nodes(2).pool_status_list(0).state(), common::POOL_DOWN) << "told to node " << to;
    EXPECT_EQ(r.nodes(1).pool_status_list(0).state(), common::POOL_UP);
  }
  EXPECT_EQ(db.node_up(2, 1).node().pool_status_list(0).state(), common::POOL_DOWN);
  ASSERT_TRUE(db.set_pool_down(2, false));
  EXPECT_EQ(db.init_request(2, 1).nodes(2).pool_status_list(0).state(), common::POOL_UP);
}

// A node of the native store is told so, with its journal device and the
// size of its pool's data file; its file-system neighbours are not.
TEST(ClusterDb, ANativeNodeGetsTheNativeStoreAndItsPoolSize) {
  std::vector<node_entry> n;
  for (uint32_t i = 0; i < 2; ++i) {
    n.push_back(make_node(i, 30000, "/run/node" + std::to_string(i)));
    n[i].journal_dev = "/dev/loop" + std::to_string(i);
  }
  n[1].native = true;
  n[1].pool_size = 3ull << 30;
  cluster_db db(n);
  const auto fs = db.init_request(0, 1);
  EXPECT_EQ(fs.target_ds_type(), common::TARGET_DS_TYPE_EXTERNAL_FS);
  EXPECT_EQ(fs.data_pool_info(0).data_pool().size(), 0u);
  const auto native = db.init_request(1, 1);
  EXPECT_EQ(native.target_ds_type(), common::TARGET_DS_TYPE_VUD);
  EXPECT_EQ(native.journal_dev(), "/dev/loop1");
  ASSERT_EQ(native.data_pool_info_size(), 1);
  EXPECT_EQ(native.data_pool_info(0).data_pool_id(), 1u);
  EXPECT_EQ(native.data_pool_info(0).data_pool().size(), 3ull << 30);
  EXPECT_EQ(native.data_pool_info(0).base_dir(), "/run/node1/data");
  EXPECT_EQ(native.data_pool_info(0).base_dir_md(), "") << "the metadata lives in the data file";
}

TEST(ClusterDb, EveryChangeRaisesTheOneVersion) {
  cluster_db db = three();
  uint64_t v = db.version();
  auto up = db.node_up(0, 1);
  EXPECT_GT(up.version(), v);
  EXPECT_EQ(up.node().state(), common::NODE_UP);
  v = db.version();
  // Telling another daemon about the same node changes nothing.
  EXPECT_EQ(db.node_up(0, 2).version(), v);
  common::BlockState vol;
  ASSERT_TRUE(db.add_volume(9, 1 << 20, vol));
  EXPECT_GT(vol.version(), v);
  EXPECT_EQ(vol.repl_sets(0).num_nodes(), 3u);
  EXPECT_FALSE(db.add_volume(9, 1 << 20, vol));
  EXPECT_EQ(db.init_request(0, 1).num_devices(), 1u);
}

// A volume's layout: each set holds its replicas in node order, starting
// at the set's own index; one set means no aggregation, several basic.
TEST(ClusterDb, VolumeShapesAndChanges) {
  cluster_db db = three();
  cluster_db::volume_shape shape;
  shape.stripe_size = 768 * 1024;
  shape.sets = 3;
  shape.replicas = 2;
  shape.mounted_on = 1;
  shape.readonly = true;
  shape.log_data = true;
  shape.async_io = true;
  shape.early_ack_threshold = 40;
  common::BlockState vol;
  ASSERT_TRUE(db.add_volume(7, 1 << 20, shape, vol));
  EXPECT_TRUE(vol.journal());
  EXPECT_TRUE(vol.async_io());
  EXPECT_EQ(vol.early_ack_threshold(), 40);
  EXPECT_EQ(vol.stripe_size(), 768u * 1024);
  EXPECT_EQ(vol.aggregation_type(), uint32_t(common::AGGR_TYPE_BASIC));
  EXPECT_EQ(vol.mounted_on(), 1u);
  EXPECT_TRUE(vol.readonly());
  ASSERT_EQ(vol.repl_sets_size(), 3);
  const std::vector<std::vector<uint32_t>> nodes = {{0, 1}, {1, 2}, {0, 2}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vol.repl_sets(i).id(), uint32_t(i));
    EXPECT_EQ(std::vector<uint32_t>(vol.repl_sets(i).nodes().begin(), vol.repl_sets(i).nodes().end()), nodes[i]);
    EXPECT_EQ(vol.repl_sets(i).curr_nodes_size(), 2);
  }
  ASSERT_TRUE(db.add_volume(8, 1 << 20, vol));
  EXPECT_FALSE(vol.journal()) << "the targets log only timestamps unless asked";
  EXPECT_FALSE(vol.async_io()) << "replicas go through the page cache unless asked";
  EXPECT_EQ(vol.early_ack_threshold(), 0) << "no early acknowledgement unless asked";
  EXPECT_EQ(vol.aggregation_type(), uint32_t(common::AGGR_TYPE_NONE));
  EXPECT_EQ(vol.stripe_size(), 1024u * 1024);

  const uint64_t before = db.version();
  common::BlockStateChangeRequest change;
  ASSERT_TRUE(db.change_volume(7, 99, [](common::BlockState& b) { b.set_mounted_on(2); }, change));
  EXPECT_EQ(change.version(), before + 1);
  EXPECT_EQ(change.op_id(), 99u);
  EXPECT_EQ(change.update_type(), common::BLOCK_CHANGE);
  EXPECT_EQ(change.block_state().mounted_on(), 2u);
  EXPECT_EQ(change.block_state().version(), before + 1);
  EXPECT_EQ(db.volumes().at(7).mounted_on(), 2u);
  EXPECT_FALSE(db.change_volume(6, 100, [](common::BlockState&) {}, change));
  EXPECT_EQ(db.version(), before + 1);
}

// Adding a node to a set lists it, with its pool, among the set's new
// nodes and leaves the set's members as they are; a request that does not
// fit the volume changes nothing.
TEST(ClusterDb, AddingANodeToASet) {
  cluster_db db = of_nodes(6);
  cluster_db::volume_shape shape;
  shape.replicas = 2;
  shape.sets = 2;
  common::BlockState vol;
  ASSERT_TRUE(db.add_volume(5, 1 << 20, shape, vol));  // set 0: 0,1; set 1: 1,2
  shape.replicas = 5;
  shape.sets = 1;
  ASSERT_TRUE(db.add_volume(6, 1 << 20, shape, vol));  // 0..4
  struct refusal {
    uint64_t dev;
    uint32_t set, node;
    std::vector<uint32_t> sources;
    const char* error_has;
  } refusals[] = {
      {4, 0, 2, {}, "no volume 4"},
      {5, 2, 2, {}, "has no set 2"},
      {5, 0, 6, {}, "no node 6"},
      {5, 0, 1, {}, "in set 0 already"},
      {6, 0, 5, {}, "holds five nodes"},
      {5, 0, 3, {0, 2}, "source 2 is no current node"},
  };
  const uint64_t before = db.version();
  common::BlockStateChangeRequest change;
  for (const refusal& r : refusals) {
    const std::string e = db.add_node_to_set(r.dev, r.set, r.node, r.node, r.sources, 1, change);
    EXPECT_NE(e.find(r.error_has), std::string::npos) << r.error_has << " -> " << e;
  }
  EXPECT_EQ(db.version(), before) << "a refused add changes nothing";

  ASSERT_EQ(db.add_node_to_set(5, 1, 3, 7, {2}, 42, change), "");
  EXPECT_EQ(change.version(), before + 1);
  EXPECT_EQ(change.op_id(), 42u);
  EXPECT_EQ(change.update_type(), common::BLOCK_CHANGE);
  const common::ReplSet& rs = change.block_state().repl_sets(1);
  const auto list = [](const google::protobuf::RepeatedField<uint32_t>& l) {
    return std::vector<uint32_t>(l.begin(), l.end());
  };
  EXPECT_EQ(list(rs.nodes()), (std::vector<uint32_t>{1, 2})) << "members stay until the add is done";
  EXPECT_EQ(list(rs.curr_nodes()), (std::vector<uint32_t>{1, 2}));
  // The new node list is the membership once the add is done (what the
  // coordinator proposes as the node list at its end).
  EXPECT_EQ(list(rs.new_rset_nodes()), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(list(rs.new_rset_pool_ids()), (std::vector<uint32_t>{1, 2, 7}));
  EXPECT_EQ(rs.num_nr_nodes(), 3u);
  EXPECT_EQ(list(rs.new_rset_source_nodes()), (std::vector<uint32_t>{2}));
  EXPECT_EQ(change.block_state().repl_sets(0).new_rset_nodes_size(), 0) << "other sets untouched";
  EXPECT_EQ(db.volumes().at(5).repl_sets(1).new_rset_nodes_size(), 3);
  EXPECT_NE(db.add_node_to_set(5, 1, 3, 3, {}, 43, change), "") << "being added already";
  ASSERT_EQ(db.add_node_to_set(5, 1, 4, 4, {}, 44, change), "");
  EXPECT_EQ(list(change.block_state().repl_sets(1).new_rset_nodes()), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(list(change.block_state().repl_sets(1).new_rset_source_nodes()), (std::vector<uint32_t>{2}))
      << "no sources named: the set's stay";
  ASSERT_EQ(db.add_node_to_set(5, 1, 5, 5, {}, 45, change), "");
  EXPECT_NE(db.add_node_to_set(5, 1, 0, 0, {}, 46, change).find("five"), std::string::npos)
      << "two members and three being added fill the set";
}

TEST(ClusterDb, ProposalsOfKnownVolumesAreAppliedWithANewVersion) {
  cluster_db db = three();
  common::BlockState vol;
  cluster_db::volume_shape shape;
  shape.stripe_size = 256 * 1024;
  shape.flush_mode = common::FLUSH_MODE_DELAYED;
  ASSERT_TRUE(db.add_volume(5, 1 << 20, shape, vol));
  EXPECT_EQ(vol.flush_mode(), common::FLUSH_MODE_DELAYED);
  common::BlockStateNotifyRequest p;
  *p.mutable_block_state() = vol;
  p.mutable_block_state()->set_readonly(true);
  // What a daemon's proposal does not carry is kept from the record.
  p.mutable_block_state()->clear_stripe_size();
  p.mutable_block_state()->clear_flush_mode();
  p.set_token(77);
  p.set_tag(3);
  common::BlockStateChangeRequest change;
  ASSERT_TRUE(db.apply_proposal(p, change));
  EXPECT_GT(change.version(), vol.version());
  EXPECT_EQ(change.version(), db.version());
  EXPECT_EQ(change.block_state().version(), change.version());
  EXPECT_TRUE(change.block_state().readonly());
  EXPECT_EQ(change.block_state().stripe_size(), 256u * 1024);
  EXPECT_EQ(change.block_state().flush_mode(), common::FLUSH_MODE_DELAYED);
  EXPECT_EQ(change.token(), 77u);
  EXPECT_EQ(change.update_type(), common::BLOCK_CHANGE);
  EXPECT_TRUE(db.volumes().at(5).readonly());

  const uint64_t before = db.version();
  p.mutable_block_state()->set_dev_id(6);
  EXPECT_FALSE(db.apply_proposal(p, change));
  EXPECT_EQ(db.version(), before);
}

// Volume 5 on nodes 0 and 1.
bool add_two_replica_volume(cluster_db& db) {
  cluster_db::volume_shape shape;
  shape.replicas = 2;
  common::BlockState vol;
  return db.add_volume(5, 1 << 20, shape, vol);
}

// Cancelling an add empties the set's add lists with a new version; the
// members stay, and a set that adds nothing, or an unknown one, is refused.
TEST(ClusterDb, CancellingAnAdd) {
  cluster_db db = three();
  ASSERT_TRUE(add_two_replica_volume(db));
  common::BlockStateChangeRequest change;
  EXPECT_NE(db.cancel_add(5, 0, 41, change), "") << "no add runs";
  EXPECT_NE(db.cancel_add(5, 1, 41, change), "") << "no such set";
  EXPECT_NE(db.cancel_add(6, 0, 41, change), "") << "no such volume";
  ASSERT_EQ(db.add_node_to_set(5, 0, 2, 2, {1}, 42, change), "");
  const uint64_t before = db.version();
  ASSERT_EQ(db.cancel_add(5, 0, 43, change), "");
  EXPECT_EQ(change.version(), before + 1);
  EXPECT_EQ(change.op_id(), 43u);
  const common::ReplSet& rs = change.block_state().repl_sets(0);
  EXPECT_EQ(rs.new_rset_nodes_size(), 0);
  EXPECT_EQ(rs.new_rset_pool_ids_size(), 0);
  EXPECT_EQ(rs.new_rset_source_nodes_size(), 0);
  EXPECT_EQ(rs.num_nr_nodes(), 0u);
  EXPECT_EQ(std::vector<uint32_t>(rs.nodes().begin(), rs.nodes().end()), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(db.volumes().at(5).repl_sets(0).new_rset_nodes_size(), 0);
}

// A daemon's record of a set leaves out the source nodes the control plane
// named for an add: a proposal during the add (a node dropped from the
// current ones) keeps them, the add's final proposal (no new nodes) ends
// them.
TEST(ClusterDb, AnAddsSourceNodesOutliveTheProposalsOfTheAdd) {
  cluster_db db = three();
  ASSERT_TRUE(add_two_replica_volume(db));
  common::BlockStateChangeRequest change;
  ASSERT_EQ(db.add_node_to_set(5, 0, 2, 2, {1}, 40, change), "");
  const auto sources = [&] {
    const auto& l = db.volumes().at(5).repl_sets(0).new_rset_source_nodes();
    return std::vector<uint32_t>(l.begin(), l.end());
  };
  ASSERT_EQ(sources(), (std::vector<uint32_t>{1}));
  common::BlockStateNotifyRequest p;
  *p.mutable_block_state() = db.volumes().at(5);
  common::ReplSet* rs = p.mutable_block_state()->mutable_repl_sets(0);
  rs->clear_new_rset_source_nodes();
  rs->clear_curr_nodes();
  rs->add_curr_nodes(0);
  rs->set_num_curr_nodes(1);
  ASSERT_TRUE(db.apply_proposal(p, change));
  EXPECT_EQ(db.volumes().at(5).repl_sets(0).curr_nodes_size(), 1);
  EXPECT_EQ(sources(), (std::vector<uint32_t>{1})) << "the add goes on from node 1 only";
  EXPECT_EQ(change.block_state().repl_sets(0).new_rset_source_nodes_size(), 1) << "and the daemons learn it";

  rs->clear_new_rset_nodes();
  rs->clear_new_rset_pool_ids();
  rs->set_num_nr_nodes(0);
  ASSERT_TRUE(db.apply_proposal(p, change));
  EXPECT_TRUE(sources().empty()) << "the add is over";
}

std::vector<uint32_t> ids(const google::protobuf::RepeatedField<uint32_t>& l) {
  return std::vector<uint32_t>(l.begin(), l.end());
}

// A recorded snapshot is a volume attached nowhere whose parent is the
// volume, created at its own version; its sets list only the nodes that
// made their copy (with their pools) and carry no add of the volume's, so
// that a daemon holds it only where the copy is. Later inits carry it.
TEST(ClusterDb, ASnapshotListsTheNodesThatMadeTheirCopy) {
  cluster_db db = of_nodes(4);
  cluster_db::volume_shape shape;
  shape.replicas = 3;
  shape.sets = 2;
  common::BlockState vol;
  ASSERT_TRUE(db.add_volume(5, 1 << 20, shape, vol));  // set 0: 0,1,2; set 1: 1,2,3
  common::BlockStateChangeRequest change;
  ASSERT_EQ(db.add_node_to_set(5, 0, 3, 3, {1}, 40, change), "");
  struct row {
    const char* name;
    uint64_t snap;
    std::vector<uint32_t> made;
    std::vector<uint32_t> set0, pools0, set1;
  } rows[] = {
      {"every member made its copy", 600, {0, 1, 2, 3}, {0, 1, 2}, {0, 1, 2}, {1, 2, 3}},
      {"node 1 made none", 601, {0, 2, 3}, {0, 2}, {0, 2}, {2, 3}},
      {"a node being added is no holder", 602, {3}, {0, 1, 2}, {0, 1, 2}, {3}},
      {"no nodes reported: the members", 603, {}, {0, 1, 2}, {0, 1, 2}, {1, 2, 3}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t before = db.version();
    common::BlockState s;
    ASSERT_TRUE(db.add_snapshot(5, r.snap, true, r.made, s));
    EXPECT_EQ(s.version(), before + 1);
    EXPECT_EQ(s.create_time(), s.version()) << "later snapshots are newer";
    EXPECT_EQ(s.dev_id(), r.snap);
    EXPECT_EQ(s.parent_id(), 5u);
    EXPECT_EQ(s.mounted_on(), 0xFFFFFFFFu);
    EXPECT_TRUE(s.readonly());
    EXPECT_EQ(s.size(), vol.size());
    ASSERT_EQ(s.repl_sets_size(), 2);
    const common::ReplSet& s0 = s.repl_sets(0);
    EXPECT_EQ(ids(s0.nodes()), r.set0);
    EXPECT_EQ(ids(s0.pool_ids()), r.pools0);
    EXPECT_EQ(ids(s0.curr_nodes()), r.set0);
    EXPECT_EQ(s0.num_nodes(), r.set0.size());
    EXPECT_EQ(s0.num_curr_nodes(), r.set0.size());
    EXPECT_EQ(s0.new_rset_nodes_size() + s0.new_rset_pool_ids_size() + s0.new_rset_source_nodes_size(), 0);
    EXPECT_EQ(s0.num_nr_nodes(), 0u);
    EXPECT_EQ(ids(s.repl_sets(1).nodes()), r.set1);
    EXPECT_EQ(ids(s.repl_sets(1).pool_ids()), r.set1);
  }
  EXPECT_EQ(db.volumes().at(5).repl_sets(0).new_rset_nodes_size(), 4) << "the volume's add goes on";
  common::BlockState s;
  const uint64_t before = db.version();
  EXPECT_FALSE(db.add_snapshot(5, 600, true, {0}, s)) << "taken";
  EXPECT_FALSE(db.add_snapshot(9, 700, true, {0}, s)) << "no volume 9";
  EXPECT_EQ(db.version(), before);
  const common::BlockInitRequest init = db.init_request(2, 1);
  std::vector<uint64_t> devs;
  for (const common::BlockState& d : init.devices()) devs.push_back(d.dev_id());
  EXPECT_EQ(devs, (std::vector<uint64_t>{5, 600, 601, 602, 603}));
  EXPECT_EQ(ids(init.devices(2).repl_sets(0).nodes()), (std::vector<uint32_t>{0, 2}));
}

// A node leaves a set's members, pools and current nodes with a new
// version; a node that is no member, the last member, or a set that adds
// a node is refused with nothing changed.
TEST(ClusterDb, RemovingANodeFromASet) {
  cluster_db db = three();
  cluster_db::volume_shape shape;
  shape.replicas = 3;
  common::BlockState vol;
  ASSERT_TRUE(db.add_volume(5, 1 << 20, shape, vol));
  shape.replicas = 1;
  ASSERT_TRUE(db.add_volume(6, 1 << 20, shape, vol));
  common::BlockStateChangeRequest change;
  struct refusal {
    uint64_t dev;
    uint32_t set, node;
    const char* error_has;
  } refusals[] = {
      {4, 0, 1, "no volume 4"},
      {5, 1, 1, "has no set 1"},
      {6, 0, 1, "no member"},
      {6, 0, 0, "last member"},
  };
  const uint64_t before = db.version();
  for (const refusal& r : refusals) {
    const std::string e = db.remove_node_from_set(r.dev, r.set, r.node, 1, change);
    EXPECT_NE(e.find(r.error_has), std::string::npos) << r.error_has << " -> " << e;
  }
  EXPECT_EQ(db.version(), before);
  ASSERT_EQ(db.remove_node_from_set(5, 0, 1, 42, change), "");
  EXPECT_EQ(change.version(), before + 1);
  EXPECT_EQ(change.op_id(), 42u);
  const common::ReplSet& rs = change.block_state().repl_sets(0);
  EXPECT_EQ(ids(rs.nodes()), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(ids(rs.pool_ids()), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(ids(rs.curr_nodes()), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(rs.num_nodes(), 2u);
  EXPECT_EQ(rs.num_curr_nodes(), 2u);
  EXPECT_EQ(ids(db.volumes().at(5).repl_sets(0).nodes()), (std::vector<uint32_t>{0, 2}));
  ASSERT_EQ(db.add_node_to_set(5, 0, 1, 1, {}, 43, change), "");
  EXPECT_NE(db.remove_node_from_set(5, 0, 2, 44, change).find("adding a node"), std::string::npos);
}

// A mark-down is applied once: the first raises the version and names the
// node; repeats (the messenger asks on every tick) and unknown nodes change
// nothing. Later BlockInits describe the node as down.
TEST(ClusterDb, MarkDownIsAppliedOnceWithANewVersion) {
  cluster_db db = three();
  for (uint32_t i = 0; i < 3; ++i) db.node_up(i, 1);
  const uint64_t v = db.version();
  auto down = db.node_down(2, 9);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->version(), v + 1);
  EXPECT_EQ(down->node(), 2u);
  EXPECT_EQ(down->tag(), 9u);
  EXPECT_EQ(db.state(2), common::NODE_DOWN);
  EXPECT_FALSE(db.node_down(2, 10));
  EXPECT_FALSE(db.node_down(3, 11));
  EXPECT_EQ(db.version(), v + 1);
  EXPECT_EQ(db.state(3), common::NODE_NOT_PRESENT);
  auto init = db.init_request(0, 1);
  EXPECT_EQ(init.nodes(2).state(), common::NODE_DOWN);
  EXPECT_EQ(init.nodes(1).state(), common::NODE_UP);
  EXPECT_EQ(init.version(), v + 1);
}

TEST(ClusterDb, InitCarriesTheRuntimeOptionsAndTheNodesVersion) {
  cluster_db db = three();
  EXPECT_TRUE(db.init_request(0, 1).rt_conf().rt_options().empty());
  db.set_option("rpc_timeout_sec", 4);
  db.set_option("rpc_timeout_sec", 5);
  auto r = db.init_request(1, 2);
  ASSERT_EQ(r.rt_conf().rt_options().size(), 1u);
  EXPECT_EQ(r.rt_conf().rt_options().at("rpc_timeout_sec"), 5u);
  EXPECT_EQ(r.nodes(0).sw_ver().major(), 255u);

  // An older node is announced with its own version everywhere it appears.
  EXPECT_FALSE(db.set_sw_version(3, {2, 0, 9, 9, 0}));
  ASSERT_TRUE(db.set_sw_version(2, {2, 0, 9, 9, 7}));
  for (uint32_t to : {0u, 2u}) {
    const auto req = db.init_request(to, 3);
    const auto& sw = req.nodes(2).sw_ver();
    EXPECT_EQ(sw.major(), 2u);
    EXPECT_EQ(sw.minor(), 0u);
    EXPECT_EQ(sw.revision(), 9u);
    EXPECT_EQ(sw.patch(), 9u);
    EXPECT_EQ(sw.build(), 7u);
    EXPECT_EQ(db.init_request(to, 3).nodes(1).sw_ver().major(), 255u);
  }
  EXPECT_EQ(db.node_up(2, 4).node().sw_ver().minor(), 0u);
}

// Domain and option changes raise the one version like any other change,
// and a daemon initialised later holds what the live ones were sent.
TEST(ClusterDb, DomainAndOptionChangesRaiseTheVersionAndReachLaterInits) {
  cluster_db db = three();
  db.set_option("rpc_timeout_sec", 5);
  const uint64_t v = db.version();
  auto d = db.domain_change("rack-b", common::DOMAIN_STATE_INACTIVE, 7);
  EXPECT_EQ(d.version(), v + 1);
  EXPECT_EQ(d.domain().id(), "rack-b");
  EXPECT_EQ(d.domain().state(), common::DOMAIN_STATE_INACTIVE);
  EXPECT_EQ(d.update_type(), common::DOMAIN_CHANGE_TYPE_UPDATE);
  EXPECT_EQ(d.tag(), 7u);
  auto o = db.option_change("num_threads", 3, 8);
  EXPECT_EQ(db.version(), v + 2);
  EXPECT_TRUE(o.is_storage_node());
  EXPECT_EQ(o.tag(), 8u);
  EXPECT_EQ(o.rt_conf().rt_options().size(), 2u);
  EXPECT_EQ(o.rt_conf().rt_options().at("num_threads"), 3u);
  EXPECT_EQ(o.rt_conf().rt_options().at("rpc_timeout_sec"), 5u);
  // The same domain again: its state is replaced, not added twice.
  EXPECT_EQ(db.domain_change("rack-b", common::DOMAIN_STATE_ACTIVE, 9).version(), v + 3);
  db.domain_change("domain0", common::DOMAIN_STATE_INACTIVE, 10);
  auto init = db.init_request(0, 11);
  EXPECT_EQ(init.version(), v + 4);
  ASSERT_EQ(init.domains_size(), 2);
  EXPECT_EQ(init.domains(0).id(), "domain0");
  EXPECT_EQ(init.domains(0).state(), common::DOMAIN_STATE_INACTIVE);
  EXPECT_EQ(init.domains(1).id(), "rack-b");
  EXPECT_EQ(init.domains(1).state(), common::DOMAIN_STATE_ACTIVE);
  EXPECT_EQ(init.rt_conf().rt_options().at("num_threads"), 3u);
}

}  // namespace
}  // namespace tools
