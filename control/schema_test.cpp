// The control-plane schema is a wire contract: these tests decode bytes
// built by hand from field numbers and wire types, so that a renumbered,
// retyped or renamed field or method fails here rather than in the field.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "callback/cppgo.grpc.pb.h"
#include "common/common.pb.h"
#include "service/gocpp.grpc.pb.h"

namespace {

// Minimal protobuf wire writer: enough to build test messages by hand.
struct Wire {
  // The encoded bytes so far. Each method appends here and returns the writer, so the order of the
  // chained calls is the order of the fields on the wire.
  std::string b;

  // Writes seven bits per byte, lowest group first, with the top bit set on each byte that has a
  // successor. For 300 the first byte is 0x2c | 0x80 = 0xac and the rest, 300 >> 7 = 2, ends it as
  // 0x02. Zero skips the loop and still writes one byte.
  Wire& varint(uint64_t v) {
    while (v >= 0x80) {
      b.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    b.push_back(static_cast<char>(v));
    return *this;
  }
  // The key is itself a varint: field 1 with wire type 0 gives 0x08, while field 16 gives 128 and
  // so takes two bytes, 0x80 0x01.
  Wire& key(unsigned field, unsigned wire_type) { return varint((uint64_t{field} << 3) | wire_type); }
  // Writes the field even when the value is 0, unlike a proto3 serializer, which leaves out a
  // plain scalar that holds its default.
  Wire& u(unsigned field, uint64_t v) { return key(field, 0).varint(v); }
  // Wire type 2 serves strings, nested messages and packed lists alike, so a nested message is
  // built in a Wire of its own first: its length has to be known before its bytes are written.
  Wire& bytes(unsigned field, const std::string& s) {
    key(field, 2).varint(s.size());
    b += s;
    return *this;
  }
  // Wire type 5 is four bytes in little-endian order. The float is copied as it lies in memory, so
  // this relies on a little-endian host.
  Wire& f32(unsigned field, float f) {
    key(field, 5);
    char raw[4];
    std::memcpy(raw, &f, 4);
    b.append(raw, 4);
    return *this;
  }
  // The list shares one key and one length: {7, 9, 11} becomes the length 3 and three one-byte
  // varints. An empty list would still write the key and a length of 0.
  Wire& packed(unsigned field, const std::vector<uint64_t>& vs) {
    Wire inner;
    for (uint64_t v : vs) inner.varint(v);
    return bytes(field, inner.b);
  }
};

template <class M>
M parse(const Wire& w) {
  // Both checks are EXPECTs, so a failed decode is reported and the message is still returned for
  // the caller's own comparisons. The unknown set looked at is that of the outer message; a nested
  // one is covered only by the values that the caller reads from it.
  M m;
  EXPECT_TRUE(m.ParseFromString(w.b));
  // A field the schema does not know lands in the unknown set: that would
  // mean the number is not where the contract puts it.
  EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 0) << m.GetTypeName();
  return m;
}

// One scalar field: its number and how to read it back as an integer.
template <class M>
struct ScalarCase {
  // The accessor's result is widened to uint64_t, which lets one table hold fields of different
  // integer and enum types.
  unsigned field;
  std::function<uint64_t(const M&)> get;
};

// Sets each listed field alone to a distinct value (big enough to need
// several varint bytes) and checks that exactly that accessor sees it.
template <class M>
void check_scalars(const std::vector<ScalarCase<M>>& cases, uint64_t mask = ~uint64_t{0}) {
  for (const auto& c : cases) {
    // 0x1234567 is 19088743, so field 1 gets 19089720 and field 2 gets 19090697. The step of 977
    // keeps the values apart, and each takes four varint bytes, so a field read as a narrower type
    // would not give its value back.
    uint64_t v = (0x1234567ull + c.field * 977ull) & mask;
    M m = parse<M>(Wire{}.u(c.field, v));
    EXPECT_EQ(c.get(m), v) << M::descriptor()->name() << " field " << c.field;
  }
}

TEST(Schema, BlockStateScalarFieldsSitAtTheirNumbers) {
  using M = common::BlockState;
  // The mask holds the values to 31 bits, which an int32 or enum field keeps without turning
  // negative. The casts to uint32_t serve the same end: they stop a sign from spreading when the
  // result is widened. An enum accessor gives back a number its enum does not list, because proto3
  // enums are open.
  check_scalars<M>({
      {1, [](const M& m) { return m.version(); }},
      {2, [](const M& m) { return m.dev_id(); }},
      {3, [](const M& m) { return m.replication_type(); }},
      {4, [](const M& m) { return m.aggregation_type(); }},
      {5, [](const M& m) { return m.state(); }},
      {6, [](const M& m) { return m.size(); }},
      {7, [](const M& m) { return m.mounted_on(); }},
      {8, [](const M& m) { return m.num_repl_sets(); }},
      {10, [](const M& m) { return m.abort_on_failure(); }},
      {12, [](const M& m) { return m.stripe_size(); }},
      {16, [](const M& m) { return static_cast<uint32_t>(m.cos()); }},
      {17, [](const M& m) { return static_cast<uint32_t>(m.flush_mode()); }},
      {18, [](const M& m) { return static_cast<uint32_t>(m.early_ack_threshold()); }},
      {20, [](const M& m) { return static_cast<uint32_t>(m.queue_depth()); }},
      {21, [](const M& m) { return m.parent_id(); }},
      {22, [](const M& m) { return m.create_time(); }},
      {24, [](const M& m) { return static_cast<uint32_t>(m.xattr()); }},
      {26, [](const M& m) { return m.tag(); }},
  }, 0x7fffffff);
  // The bools, one at a time, so a swapped pair is caught.
  struct BoolCase {
    // Bools need their own table because a bool reads back as 1 whatever non-zero number was sent,
    // so the distinct values of check_scalars could not be compared.
    unsigned field;
    std::function<bool(const M&)> get;
  };
  const std::vector<BoolCase> bools = {
      {11, [](const M& m) { return m.readonly(); }},   {14, [](const M& m) { return m.no_device(); }},
      {15, [](const M& m) { return m.journal(); }},    {19, [](const M& m) { return m.async_io(); }},
      {23, [](const M& m) { return m.nodiscard(); }},  {25, [](const M& m) { return m.proxy_write(); }},
  };
  for (const auto& c : bools) {
    M m = parse<M>(Wire{}.u(c.field, 1));
    EXPECT_TRUE(c.get(m)) << "field " << c.field;
    // Counting over the whole table shows that the one field sent turned on its own accessor and
    // no other.
    int set = 0;
    for (const auto& o : bools) set += o.get(m);
    EXPECT_EQ(set, 1) << "field " << c.field;
  }
}

TEST(Schema, BlockStateFieldThirteenIsAGap) {
  common::BlockState m;
  // parse() is not used here because it fails on unknown fields, and an unknown field is the
  // expected outcome: the count of 1 shows that no field of the message has claimed number 13.
  ASSERT_TRUE(m.ParseFromString(Wire{}.u(13, 5).b));
  EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
}

TEST(Schema, ReplSetListsArePackedAtTheirNumbers) {
  Wire w;
  // The lists are paired with separate count fields, which are plain numbers on the wire: field 2
  // holds 3 for the three nodes in field 3, and field 4 holds 2 for the two in field 5. The
  // decoder does not tie them together, so both are checked.
  w.u(1, 3).u(2, 3).packed(3, {7, 9, 11}).u(4, 2).packed(5, {11, 7}).u(6, 1).packed(7, {13});
  w.u(8, 1).packed(9, {9}).packed(10, {100, 101, 102}).packed(11, {103}).packed(12, {7});
  auto m = parse<common::ReplSet>(w);
  EXPECT_EQ(m.id(), 3u);
  EXPECT_EQ(m.num_nodes(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(m.nodes().begin(), m.nodes().end()), (std::vector<uint32_t>{7, 9, 11}));
  EXPECT_EQ(m.num_curr_nodes(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(m.curr_nodes().begin(), m.curr_nodes().end()), (std::vector<uint32_t>{11, 7}));
  EXPECT_EQ(m.num_nr_nodes(), 1u);
  ASSERT_EQ(m.new_rset_nodes_size(), 1);
  EXPECT_EQ(m.new_rset_nodes(0), 13u);
  EXPECT_EQ(m.num_remove_nodes(), 1u);
  ASSERT_EQ(m.remove_nodes_size(), 1);
  EXPECT_EQ(m.remove_nodes(0), 9u);
  EXPECT_EQ(std::vector<uint32_t>(m.pool_ids().begin(), m.pool_ids().end()), (std::vector<uint32_t>{100, 101, 102}));
  ASSERT_EQ(m.new_rset_pool_ids_size(), 1);
  EXPECT_EQ(m.new_rset_pool_ids(0), 103u);
  ASSERT_EQ(m.new_rset_source_nodes_size(), 1);
  EXPECT_EQ(m.new_rset_source_nodes(0), 7u);
  // Packed lists are what proto3 writes; the daemon writes them that way too.
  std::string out;
  ASSERT_TRUE(m.SerializeToString(&out));
  // The bytes can be compared whole because the request was written with ascending field numbers,
  // as the C++ serializer does, and without zero scalars, which it would drop. A list that lost
  // its packed form would still decode but would fail here.
  EXPECT_EQ(out, w.b);
}

TEST(Schema, BlockStateChangeRequestCarriesNestedStateAndOpenEnum) {
  Wire bs;
  // Field 9 carries a complete ReplSet message: id 1, one node, and a packed list holding node 5.
  // It is finished before the outer state, which is then finished before the request that wraps it
  // at field 3.
  bs.u(2, 42).bytes(9, Wire{}.u(1, 1).u(2, 1).packed(3, {5}).b);
  Wire w;
  w.u(1, 9).u(2, 7).bytes(3, bs.b).u(4, 11).u(5, 12).u(6, 13).u(7, 14);
  auto m = parse<common::BlockStateChangeRequest>(w);
  EXPECT_EQ(m.version(), 9u);
  // An update type the schema does not list passes through as its number.
  EXPECT_EQ(static_cast<int>(m.update_type()), 7);
  EXPECT_EQ(m.block_state().dev_id(), 42u);
  ASSERT_EQ(m.block_state().repl_sets_size(), 1);
  EXPECT_EQ(m.block_state().repl_sets(0).nodes(0), 5u);
  EXPECT_EQ(m.op_id(), 11u);
  EXPECT_EQ(m.token(), 12u);
  EXPECT_EQ(m.flags(), 13u);
  EXPECT_EQ(m.tag(), 14u);
}

TEST(Schema, BlockInitRequestFields) {
  using M = common::BlockInitRequest;
  // The numbers left out of this table, such as 3, 5 and 7, belong to strings and nested messages;
  // they are filled by hand below.
  check_scalars<M>({
      {1, [](const M& m) { return static_cast<uint32_t>(m.driver_type()); }},
      {2, [](const M& m) { return m.identity(); }},
      {4, [](const M& m) { return m.num_nodes(); }},
      {6, [](const M& m) { return m.num_devices(); }},
      {11, [](const M& m) { return m.context_id(); }},
      {12, [](const M& m) { return m.version(); }},
      {13, [](const M& m) { return m.tag(); }},
      {14, [](const M& m) { return m.num_data_pools(); }},
      {16, [](const M& m) { return static_cast<uint32_t>(m.target_ds_type()); }},
      {17, [](const M& m) { return static_cast<uint32_t>(m.data_pool_type()); }},
      {20, [](const M& m) { return static_cast<uint32_t>(m.policy()); }},
  }, 0x7fffffff);

  Wire rt;
  // A protobuf map travels as a repeated message with the key at field 1 and the value at field 2,
  // so this one entry must come back as num_threads mapped to 12.
  rt.u(1, 3).u(2, 2).bytes(3, Wire{}.bytes(1, "num_threads").u(2, 12).b);
  Wire pool;
  // Field 4 is the pool's data device. No metadata device is written, so that has_metadata() can
  // be seen to tell an absent message from an empty one.
  pool.bytes(1, "/pool").bytes(2, "/md").u(3, 4).bytes(4, Wire{}.bytes(1, "4").bytes(2, "/dev/sdb").u(3, 2).b);
  Wire node;
  // The node's parts get different values, such as 2, 1 and 77 for the version, so that two fields
  // that changed places would be noticed.
  node.u(1, 2).bytes(2, "10.0.0.1:5000").bytes(3, Wire{}.u(1, 2).u(2, 1).u(5, 77).b);
  node.bytes(4, Wire{}.u(1, 4).u(2, 3).u(3, 1000).u(4, 2).b).bytes(5, "rack1");
  Wire w;
  w.bytes(3, rt.b).bytes(5, node.b).bytes(7, Wire{}.u(2, 8).b).bytes(8, "/base").bytes(9, "/basemd");
  w.bytes(10, "bufpool.shm").bytes(15, "/dev/j").bytes(18, pool.b).bytes(19, Wire{}.bytes(1, "d1").u(2, 1).b);
  auto m = parse<M>(w);
  EXPECT_EQ(m.rt_conf().tag(), 3u);
  // Enum fields were sent as bare numbers: the 2 at field 2 has to be RUNTIME_CONFIG_HIGH, which
  // pins the enum's value as well as the field's position.
  EXPECT_EQ(m.rt_conf().rt_config_type(), common::RUNTIME_CONFIG_HIGH);
  ASSERT_EQ(m.rt_conf().rt_options().count("num_threads"), 1u);
  EXPECT_EQ(m.rt_conf().rt_options().at("num_threads"), 12u);
  ASSERT_EQ(m.nodes_size(), 1);
  const auto& n = m.nodes(0);
  EXPECT_EQ(n.state(), common::NODE_UP);
  EXPECT_EQ(n.addr(), "10.0.0.1:5000");
  EXPECT_EQ(n.sw_ver().major(), 2u);
  EXPECT_EQ(n.sw_ver().minor(), 1u);
  EXPECT_EQ(n.sw_ver().build(), 77u);
  ASSERT_EQ(n.pool_status_list_size(), 1);
  EXPECT_EQ(n.pool_status_list(0).id(), 4u);
  EXPECT_EQ(n.pool_status_list(0).state(), common::POOL_FULL);
  EXPECT_EQ(n.pool_status_list(0).size(), 1000u);
  EXPECT_EQ(n.pool_status_list(0).cos(), common::COS_HIGH);
  EXPECT_EQ(n.domain_id(), "rack1");
  ASSERT_EQ(m.devices_size(), 1);
  EXPECT_EQ(m.devices(0).dev_id(), 8u);
  EXPECT_EQ(m.base_dir(), "/base");
  EXPECT_EQ(m.base_dir_md(), "/basemd");
  EXPECT_EQ(m.shm_name(), "bufpool.shm");
  EXPECT_EQ(m.journal_dev(), "/dev/j");
  ASSERT_EQ(m.data_pool_info_size(), 1);
  EXPECT_EQ(m.data_pool_info(0).base_dir(), "/pool");
  EXPECT_EQ(m.data_pool_info(0).base_dir_md(), "/md");
  EXPECT_EQ(m.data_pool_info(0).data_pool_id(), 4u);
  EXPECT_EQ(m.data_pool_info(0).data_pool().id(), "4");
  EXPECT_EQ(m.data_pool_info(0).data_pool().path(), "/dev/sdb");
  EXPECT_EQ(m.data_pool_info(0).data_pool().medium(), 2);
  EXPECT_FALSE(m.data_pool_info(0).has_metadata());
  ASSERT_EQ(m.domains_size(), 1);
  EXPECT_EQ(m.domains(0).id(), "d1");
  EXPECT_EQ(m.domains(0).state(), common::DOMAIN_STATE_INACTIVE);
}

TEST(Schema, BlockInitRequestWithoutOptionsOrDevicesDecodesEmpty) {
  auto m = parse<common::BlockInitRequest>(Wire{}.u(2, 1));
  // Reading rt_conf() when it was never sent is allowed: protobuf returns a shared default
  // instance, so the options map is empty and has_rt_conf() stays false.
  EXPECT_FALSE(m.has_rt_conf());
  EXPECT_TRUE(m.rt_conf().rt_options().empty());
  EXPECT_EQ(m.devices_size(), 0);
}

TEST(Schema, StorageResourceFields) {
  Wire w;
  // Size is 2 to the power of 40, more than 32 bits can hold, so a size field narrowed to 32 bits
  // would fail. The two flags come last, at 7 and 8.
  w.bytes(1, "17").bytes(2, "/dev/nvme0n1").u(3, 2).u(4, 5000).u(5, 1ull << 40).u(6, 1ull << 30).u(7, 1).u(8, 1);
  auto m = parse<common::StorageResourceType>(w);
  EXPECT_EQ(m.id(), "17");
  EXPECT_EQ(m.path(), "/dev/nvme0n1");
  EXPECT_EQ(m.medium(), 2);
  EXPECT_EQ(m.iops(), 5000u);
  EXPECT_EQ(m.size(), 1ull << 40);
  EXPECT_EQ(m.used(), 1ull << 30);
  EXPECT_TRUE(m.metadata());
  EXPECT_TRUE(m.cache());
}

TEST(Schema, LoadsCarryFloatsAndNestedPendingIo) {
  auto m = parse<common::ClusterStatsUpdateRequest>(
      Wire{}.bytes(1, Wire{}.bytes(1, Wire{}.u(1, 4096).u(2, 5).b).f32(2, 0.5f).f32(3, 0.25f).b).u(2, 1).u(3, 6));
  // Three levels are unwrapped: the request holds a node load, which holds the pending I/O record
  // and two floats. 0.5 and 0.25 have exact binary forms, so no rounding enters the comparison.
  ASSERT_EQ(m.node_load_size(), 1);
  EXPECT_EQ(m.node_load(0).st().pending_io(), 4096u);
  EXPECT_EQ(m.node_load(0).st().tag(), 5u);
  EXPECT_FLOAT_EQ(m.node_load(0).cpu(), 0.5f);
  EXPECT_FLOAT_EQ(m.node_load(0).memory(), 0.25f);
  EXPECT_EQ(m.n(), 1u);
  EXPECT_EQ(m.tag(), 6u);
}

TEST(Schema, StatisticsRecords) {
  using D = common::DiskStat;
  // No mask is passed to these tables, so the accessors are compared with the full 64-bit value.
  check_scalars<D>({
      {1, [](const D& m) { return m.bytes_read(); }},      {2, [](const D& m) { return m.num_reads(); }},
      {3, [](const D& m) { return m.bytes_written(); }},   {4, [](const D& m) { return m.num_writes(); }},
      {5, [](const D& m) { return m.io_depth(); }},        {6, [](const D& m) { return m.read_ms(); }},
      {7, [](const D& m) { return m.write_ms(); }},        {8, [](const D& m) { return m.num_slow_reads(); }},
      {9, [](const D& m) { return m.num_slow_writes(); }}, {10, [](const D& m) { return m.num_slow_flushes(); }},
  });
  using P = common::PoolStat;
  check_scalars<P>({
      {1, [](const P& m) { return m.pool_id(); }},       {3, [](const P& m) { return m.bytes_flushed(); }},
      {4, [](const P& m) { return m.num_flushes(); }},   {5, [](const P& m) { return m.flush_ms(); }},
      {6, [](const P& m) { return m.bytes_used(); }},
  });
  using N = common::NetStat;
  check_scalars<N>({
      {1, [](const N& m) { return m.bytes_sent(); }},
      {2, [](const N& m) { return m.bytes_received(); }},
      {3, [](const N& m) { return m.reservation_waits(); }},
      {4, [](const N& m) { return m.reservation_wake_ups(); }},
  });
  // RecordsPerNode has no field 2: records sit at 3.
  auto r = parse<common::RecordsPerNode>(Wire{}.u(1, 4).u(3, 99));
  EXPECT_EQ(r.node(), 4u);
  EXPECT_EQ(r.records(), 99u);

  Wire bs;
  // Every list again has a count before it. The two lists of node and value pairs, at 11 and 16,
  // get different contents (1 with 64, 2 with 128) so that one cannot pass for the other.
  bs.u(1, 2).u(2, 3).u(3, 2).packed(4, {1, 2}).u(5, 1).packed(6, {3}).u(7, 1).packed(8, {1});
  bs.u(9, 2).packed(10, {1, 2}).bytes(11, Wire{}.u(1, 1).u(2, 64).b).u(12, 500).packed(13, {1, 2, 3, 4, 5});
  bs.u(14, 1).u(15, 2).bytes(16, Wire{}.u(1, 2).u(2, 128).b);
  auto s = parse<common::BlockStatus>(bs);
  EXPECT_EQ(s.id(), 2u);
  EXPECT_EQ(s.state(), common::BLOCK_STATE_RESYNC_FAILED);
  EXPECT_EQ(s.num_curr_nodes(), 2u);
  EXPECT_EQ(s.curr_nodes(1), 2u);
  EXPECT_EQ(s.num_next_nodes(), 1u);
  EXPECT_EQ(s.next_nodes(0), 3u);
  EXPECT_EQ(s.num_read_nodes(), 1u);
  EXPECT_EQ(s.num_write_nodes(), 2u);
  EXPECT_EQ(s.write_nodes(1), 2u);
  EXPECT_EQ(s.resync_blocks(0).node(), 1u);
  EXPECT_EQ(s.resync_blocks(0).value(), 64u);
  EXPECT_EQ(s.num_records(), 500u);
  EXPECT_EQ(s.records_per_node(4), 5u);
  EXPECT_EQ(s.read_quorum(), 1u);
  EXPECT_EQ(s.write_quorum(), 2u);
  EXPECT_EQ(s.fullresync_blocks(0).node(), 2u);
  EXPECT_EQ(s.fullresync_blocks(0).value(), 128u);
}

TEST(Schema, AlertCarriesAnyPayload) {
  common::AlertIoErrorWarn payload;
  payload.set_dev_id(5);
  payload.set_offset(4096);
  Wire any;
  // An Any holds a type URL at field 1 and the packed message's bytes at field 2. UnpackTo
  // compares the name after the last slash with the target's full name, so renaming the message or
  // its package makes it return false.
  any.bytes(1, "type.googleapis.com/common.AlertIoErrorWarn").bytes(2, Wire{}.u(1, 5).u(2, 4096).b);
  auto a = parse<common::Alert>(Wire{}.u(1, 8).bytes(2, any.b).u(3, 1));
  EXPECT_EQ(a.alert_type(), common::IO_ERROR_WARN);
  common::AlertIoErrorWarn out;
  ASSERT_TRUE(a.alert_data().UnpackTo(&out));
  EXPECT_EQ(out.dev_id(), 5u);
  EXPECT_EQ(out.offset(), 4096u);
  EXPECT_EQ(a.tag(), 1u);
}

TEST(Schema, ExtentAndSharedMemoryRequests) {
  auto e = parse<common::ExtentRWRequest>(
      Wire{}.u(1, 3).u(2, 2).bytes(3, Wire{}.u(1, 8192).u(2, 4096).u(3, 77).u(4, 0x7f0000001000).b).u(4, 9));
  EXPECT_EQ(e.volume(), 3u);
  EXPECT_EQ(e.op_type(), common::FSYNC);
  ASSERT_EQ(e.extents_size(), 1);
  EXPECT_EQ(e.extents(0).offset(), 8192u);
  EXPECT_EQ(e.extents(0).length(), 4096u);
  EXPECT_EQ(e.extents(0).requestid(), 77u);
  EXPECT_EQ(e.extents(0).bufoffset(), 0x7f0000001000u);
  EXPECT_EQ(e.tag(), 9u);

  auto s = parse<common::ShmOpRequest>(Wire{}.u(1, 11).u(2, 12).u(3, 1).u(4, 13).u(5, 14).u(6, 15));
  EXPECT_EQ(s.shm_id(), 11u);
  EXPECT_EQ(s.shm_addr(), 12u);
  EXPECT_EQ(s.op_type(), common::SHM_DETACH);
  EXPECT_EQ(s.shm_len(), 13u);
  EXPECT_EQ(s.shm_guard_len(), 14u);
  EXPECT_EQ(s.tag(), 15u);
}

TEST(Schema, EnumerationValues) {
  // Values that are not 0 or consecutive are where a slip goes unnoticed.
  EXPECT_EQ(common::FLUSH_MODE_SKIP, 4);
  EXPECT_EQ(common::FLUSH_MODE_BACKGROUND, 2);
  // 20971520 is 20 * 1024 * 1024, that is 20 MiB, kept as an enum value so that it is part of the
  // schema itself.
  EXPECT_EQ(common::MAX_MSG_SIZE, 20971520);
  EXPECT_EQ(common::BLOCK_TRY_CHANGE, 3);
  EXPECT_EQ(common::POOLTYPE_LVM, 5);
  EXPECT_EQ(common::DOMAIN_POLICY_EVENTUAL, 1);
  EXPECT_EQ(common::IO_ERROR_WARN, 8);
  EXPECT_EQ(common::NES_ERR_MAX, 3);
  EXPECT_EQ(common::CHECKSUM_SSE4CRC32, 5);
  EXPECT_EQ(common::RESTORE, 5);
  EXPECT_EQ(common::CONNECTION_RESUMED, 1);
}

// One expected method. The message names are given without their package; check_service puts
// "common." in front of both.
struct MethodRow {
  const char* name;
  const char* request;
  const char* reply;
};

void check_service(const google::protobuf::ServiceDescriptor* svc, const std::vector<MethodRow>& rows) {
  // The two ASSERTs guard what follows: a missing service would be a null pointer, and a differing
  // count could index past the rows. They return from this helper only, so the calling test goes
  // on after it.
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(svc->method_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    // Position counts, not just presence: a method inserted in the middle shifts the ones after
    // it, and each of those then fails with its one-based number.
    EXPECT_EQ(m->name(), rows[i].name) << "method #" << i + 1;
    EXPECT_EQ(m->input_type()->full_name(), std::string("common.") + rows[i].request) << m->name();
    EXPECT_EQ(m->output_type()->full_name(), std::string("common.") + rows[i].reply) << m->name();
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
  }
}

TEST(Schema, ServedServiceMethodsInOrder) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Looking the files up by path also pins the import paths under which the generated code
  // registers them. The service's full name matters because gRPC builds the request path from it,
  // as in /service.GoCpp/Ping.
  ASSERT_NE(pool->FindFileByName("service/gocpp.proto"), nullptr);
  ASSERT_NE(pool->FindFileByName("common/common.proto"), nullptr);
  EXPECT_STREQ(service::GoCpp::service_full_name(), "service.GoCpp");
  check_service(pool->FindServiceByName("service.GoCpp"),
                {
                    {"BlockInitCheck", "BlockInitCheckRequest", "DiskError"},
                    {"BlockInit", "BlockInitRequest", "DiskError"},
                    {"BlockRepair", "BlockInitRequest", "DiskError"},
                    {"DefaultRuntimeConfig", "Empty", "RuntimeConfig"},
                    {"BlockConsistencyCheck", "Empty", "DiskError"},
                    {"BlockConsistencyCheckClear", "Empty", "Empty"},
                    {"BlockBytesUsed", "BlockBytesUsedRequest", "BlockBytesUsedResponse"},
                    {"GetBlockActiveRequests", "BlockActiveRequest", "BlockActiveResponse"},
                    {"BlockCreate", "BlockState", "DiskError"},
                    {"BlockMinor", "BlockOpRequest", "BlockMinorResponse"},
                    {"BlockStateClone", "BlockStateCloneRequest", "Empty"},
                    {"BlockCanClone", "BlockCanClone", "GenericBool"},
                    {"BlockUninit", "BlockUninitRequest", "Empty"},
                    {"DeviceScanStart", "ScanStart", "DiskError"},
                    {"DeviceScanStop", "ScanStop", "DiskError"},
                    {"DeviceScanStatus", "Empty", "ScanStatus"},
                    {"NodeDown", "NodeRequest", "Empty"},
                    {"NodeStorageDown", "NodeRequestWithConfig", "Empty"},
                    {"NodeUp", "NodeRequestWithConfig", "Empty"},
                    {"NodeAdd", "NodeRequestWithConfig", "Empty"},
                    {"NodeRemove", "NodeRequest", "Empty"},
                    {"BlockStateChange", "BlockStateChangeRequest", "Empty"},
                    {"BlockStateNotifyFailed", "Generic", "Empty"},
                    {"ClusterStatsUpdate", "ClusterStatsUpdateRequest", "Empty"},
                    {"StorageLoadGet", "StorageLoad", "StorageLoadResponse"},
                    {"DeviceStatusGet", "DeviceStatusGetRequest", "DeviceStatusGetResponse"},
                    {"NodeStatGet", "NodeStat", "NodeStat"},
                    {"UniqueBlocksSizeStatGet", "UniqueBlocksSizeStatsRequest", "UniqueBlocksSizeStatsResponse"},
                    {"Ping", "PingRequest", "GenericInt"},
                    {"MigrateCloudSnap", "CloudSnapRequest", "GenericInt"},
                    {"BlockRestore", "BlockRestoreRequest", "GenericInt"},
                    {"BlockQuiesce", "BlockQuiesceRequest", "GenericInt"},
                    {"BlockUnquiesce", "BlockQuiesceRequest", "GenericInt"},
                    {"BlockDiffExtents", "ExtentGetRequest", "ExtentGetResponse"},
                    {"BlockFinishIORequest", "BlockFinishIORequest", "Empty"},
                    {"DomainStateChange", "DomainStateChangeNotifyRequest", "Empty"},
                    {"RuntimeConfigChange", "RuntimeConfigChangeRequest", "Empty"},
                    {"ExtentReadWrite", "ExtentRWRequest", "GenericInt"},
                    {"ShmOpProcess", "ShmOpRequest", "ShmOpResponse"},
                    {"ClusterDbEventNotify", "ClusterDbEvent", "Empty"},
                });
}

TEST(Schema, CallbackServiceMethodsInOrder) {
  // The second service is checked by the same rules. Its methods answer with Empty, so a change
  // that gives one a result has to be made here as well.
  EXPECT_STREQ(callback::CppGo::service_full_name(), "callback.CppGo");
  check_service(google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("callback.CppGo"),
                {
                    {"NodeDownNotify", "NodeDownNotifyRequest", "Empty"},
                    {"BlockStateNotify", "BlockStateNotifyRequest", "Empty"},
                    {"BlockStateOpComplete", "BlockStateOpCompleteRequest", "Empty"},
                    {"BlockStateCloneComplete", "BlockCloneCompleteResponse", "Empty"},
                    {"BlockReady", "Empty", "Empty"},
                    {"RaiseAlert", "Alert", "Empty"},
                    {"ClearAlert", "Alert", "Empty"},
                });
}

}  // namespace
