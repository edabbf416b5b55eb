// Replica-add status queries and transfers routed to a device.
#include <gtest/gtest.h>

#include <cstring>

#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "target/repl_add_target_request_base.h"
#include "target/target_test_util.h"

namespace {

using namespace target_testing;

// A transfer that only records what reaches it.
struct txfer_table {
  // The array has a row for each state from 0 to sm::end, the invalid one included, and a column
  // per event. The table keeps raw pointers into this object, so it must outlive the machines that
  // use it.
  std::vector<sm::Transition> cells = std::vector<sm::Transition>((sm::end + 1) * sm::num_events);
  const char* names[sm::end + 1] = {"Txfer::invalid", "Txfer::start", "Txfer::end"};
  uint16_t watch[sm::end + 1] = {};
  sm::TransitionTable table;
  txfer_table() {
    table.num_states_ = sm::end;
    table.transitions_ = cells.data();
    table.state_names_ = names;
    table.watch_states_ = watch;
    table.type_ = 246;
    // A device that shuts down fails its running add.
    sm::build_cells(table, {{sm::start, sm::create, sm::start, &StateMachine::null_action},
                            {sm::start, sm::resync_failure, sm::start, &StateMachine::null_action}});
  }
};

// Its table has rows for start only, and none leaves that state, so a started Txfer never reaches
// the base's steps or finish. It stays the device's running request until the test lets go of it.
class Txfer : public ReplAddTargetRequestBase {
 public:
  // The ids equal the defaults of txfer() below (60, 61, 62, pool 101), so add_request accepts a
  // default continuation. The timestamp differs, 3 here and 9 in the message.
  static params ids() {
    params p;
    p.dest_id = 60;
    p.clone_id = 61;
    p.prev_clone_id = 62;
    p.pool_id = dm::pool_id(101);
    p.ts.version_ = 3;
    return p;
  }
  // The fixture must hold the device `vol`, because its state is read through the pointer without
  // a check.
  Txfer(repl::target::DataStoreInterface& ds, rpc::uptr m)
      : ReplAddTargetRequestBase(table(), ds, ds.get_device(vol), ds.get_device(vol)->cdb_state(), ids(),
                                 std::move(m)) {}
  // Both statics are initialised on the first call, so the table is built and registered once
  // however many transfers the tests make.
  static sm::TransitionTable& table() {
    static txfer_table t;
    static bool reg = sm::register_table("Txfer", t.table);
    (void)reg;
    return t.table;
  }
  int open_volume() override { return 0; }
  void init_new_transfer(io::off, io::len, uint64_t, bool) override {}
  void start_new_transfer() override {}
};

rpc::uptr status_query(dm::dev_id dev, uint32_t rset) {
  rpc::uptr m = rpc::make_heap();
  m->make_request<net::repl_add_rcv_status>(cdb::version(7), dev, rset);
  return m;
}
// `existing` tells a continuation from a new transfer. Another `clone` makes the message name a
// different snapshot, and another `pool` one that this node may not have.
rpc::uptr txfer(dm::dev_id dev, uint32_t rset, bool existing, uint32_t pool = 101, dm::dev_id clone = 61) {
  rpc::uptr m = rpc::make_heap();
  net::Timestamp ts;
  ts.version_ = 9;
  m->make_request<net::repl_add_snap_txfer>(cdb::version(7), dev, 60, clone, 62, dm::pool_id(pool), rset,
                                            io::off(0), false, existing, ts);
  return m;
}

// The rows fill this by position. For example {88, 0, 70, 71, 72, 1 << 20, 0, 7, 1, 5} is an
// 88-byte reply with status 0, ids 70, 71 and 72, start offset 1 MiB, no bytes done, version 7,
// done 1 and timestamp version 5.
struct answer {
  size_t size = 0;
  int32_t status = 0;
  uint64_t dest = 0, clone = 0, prev = 0, start = 0, bytes = 0, version = 0;
  uint32_t done = 0;
  uint64_t ts_version = 0;
};
answer decode(const std::vector<uint8_t>& b) {
  answer a;
  a.size = b.size();
  // A body too short for even the old form keeps every other field at 0, so a test sees it by its
  // size.
  if (b.size() < 64) return a;
  net::repl_add_rcv_status_resp r(net::v2::repl_add_rcv_status_resp(0, 0, 0, 0, io::off(0), io::len(0), 0, false));
  std::memcpy(static_cast<void*>(&r), b.data(), b.size());
  // The 64-byte form ends before the timestamp, so the field is cleared and decodes as version 0.
  if (b.size() == 64) r.ts_ = net::Timestamp{};
  a.status = r.status_;
  a.dest = r.dest_id_;
  a.clone = r.clone_id_;
  a.prev = r.prev_clone_id_;
  a.start = uint64_t(r.start_offset_.to_ulong());
  a.bytes = uint64_t(r.bytes_done_.to_ulong());
  a.version = r.version_;
  a.done = r.done_;
  a.ts_version = r.ts_.version_;
  return a;
}

// Ids 70 to 72 differ from the 60 to 62 of the messages and of Txfer, so an answer shows whether
// it came from the record.
repl::target::repl_add_record stored() {
  repl::target::repl_add_record r;
  r.dev_id = vol;
  r.rset_id = 0;
  r.dest_id = 70;
  r.clone_id = 71;
  r.prev_clone_id = 72;
  r.last_offset = 1 << 20;
  r.finished = 1;
  r.ts.version_ = 5;
  return r;
}

TEST(TargetReplAdd, StatusAnswers) {
  struct row {
    const char* name;
    bool resume;  // every node supports resume_repl_add
    dm::dev_id dev;
    bool record, fail;
    answer want;
  };
  const row rows[] = {
      {"no device: zero but the version, 88 bytes", true, 77, false, false, {88, 0, 0, 0, 0, 0, 0, 7, 0, 0}},
      {"no device, an older node: 64 bytes", false, 77, false, false, {64, 0, 0, 0, 0, 0, 0, 7, 0, 0}},
      {"no running request, no record: 0 and clone 0", true, vol, false, false, {88, 0, 0, 0, 0, 0, 0, 7, 0, 0}},
      {"no running request, lookup fails: still 0", true, vol, false, true, {88, 0, 0, 0, 0, 0, 0, 7, 0, 0}},
      {"stored record: its ids and offset", true, vol, true, false, {88, 0, 70, 71, 72, 1 << 20, 0, 7, 1, 5}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cdb::ClusterState cs = cluster_state();
    // One node at 1.9 is enough to take the feature away from the cluster. The change must come
    // before the fixture, which is built from this state.
    if (!r.resume) cs.nodes[3].sw_ver = dm::sw_version{1, 9, 0, 0, 0};
    fixture f(cs);
    // The key is the volume and the replication set, the same pair that the query below names.
    if (r.record) f.store->records[{vol, 0}] = stored();
    f.store->fail = r.fail;
    f.ds->repl_add_status_handler(status_query(r.dev, 0));
    const auto bodies = f.t->bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const answer a = decode(bodies[0]);
    EXPECT_EQ(a.size, r.want.size);
    EXPECT_EQ(a.status, r.want.status);
    EXPECT_EQ(a.dest, r.want.dest);
    EXPECT_EQ(a.clone, r.want.clone);
    EXPECT_EQ(a.prev, r.want.prev);
    EXPECT_EQ(a.start, r.want.start);
    EXPECT_EQ(a.version, r.want.version);
    EXPECT_EQ(a.done, r.want.done);
    EXPECT_EQ(a.ts_version, r.want.ts_version);
  }
}

// Each row sends one transfer message to a new fixture and checks the reply, if there is one, and
// how many transfers the device was asked to build. A count of 1 does not mean that one runs: the
// row with -95 expects it too.
TEST(TargetReplAdd, Transfers) {
  struct row {
    const char* name;
    std::function<void(fixture&, device&)> setup;
    dm::dev_id dev;
    uint32_t rset;
    bool existing;
    bool answered;
    int32_t status;
    int started;  // transfers built
  };
  // The transfer a row started, whose own reference the row drops at its end.
  Txfer* started = nullptr;
  // The hook keeps a plain pointer to the new transfer so that the row can release it. It refers
  // to the fixture, so it must not be called after the row ends.
  const auto runs = [&](fixture& f, device& d) {
    d.new_txfer = [&f, &started](rpc::uptr& m) { return started = new Txfer(*f.ds, std::move(m)); };
  };
  const row rows[] = {
      {"no device: -19", nullptr, 77, 0, false, true, -19, 0},
      {"kind without replica add yet: -95", nullptr, vol, 0, false, true, -95, 1},
      {"a set the volume does not have: -22", nullptr, vol, 9, false, true, -22, 0},
      {"a pool this node does not have: -28", nullptr, vol, 0, false, true, -28, 0},
      {"a node older than 1.3: dropped", [](fixture& f, device&) { f.t->set_sw_version(3, {1, 2, 9, 0, 0}); }, vol,
       0, false, false, 0, 0},
      {"a new transfer starts the request", runs, vol, 0, false, false, 0, 1},
      {"continuation with no request: from the record", [](fixture& f, device&) { f.store->records[{vol, 0}] = stored(); },
       vol, 0, true, true, 0, 0},
      {"continuation with no request, lookup fails: -5", [](fixture& f, device&) { f.store->fail = true; }, vol, 0,
       true, true, -5, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    auto d = f.ds->get_device(vol);
    auto& dev = static_cast<device&>(*d);
    if (r.setup) r.setup(f, dev);
    // The expected status picks the pool: the -28 row names pool 777, which this node lacks, and
    // the others name 101.
    f.ds->repl_add_new_txfer(txfer(r.dev, r.rset, r.existing, r.status == -28 ? 777 : 101));
    const auto bodies = f.t->bodies();
    // A dropped message and a transfer that has started both leave no reply at this point. A
    // started one answers when it ends.
    ASSERT_EQ(bodies.size(), r.answered ? 1u : 0u);
    if (r.answered) {
      const answer a = decode(bodies[0]);
      EXPECT_EQ(a.size, 88u);
      EXPECT_EQ(a.status, r.status);
      EXPECT_EQ(a.version, 7u);
      // A continuation without a running request is answered from the stored record or with an
      // error, so the message's ids are not expected there.
      if (!r.existing) {  // the message's ids come back
        EXPECT_EQ(a.dest, 60u);
        EXPECT_EQ(a.ts_version, 9u);
      }
    }
    EXPECT_EQ(dev.txfers.load(), r.started);
    if (started) started->release();  // the machine's own reference
    // Without the reset, a later row that starts nothing would release the same transfer a second
    // time.
    started = nullptr;
  }
}

// Version 1.2.9 lies just below the 1.3 limit. The sender gets no reply, so the log line is the
// only trace that this test can look for.
TEST(TargetReplAdd, OlderNodeDropsTheTransferWithAnInfoLine) {
  fixture f;
  f.t->set_sw_version(3, {1, 2, 9, 0, 0});
  testing::internal::CaptureStderr();
  f.ds->repl_add_new_txfer(txfer(vol, 0, false));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("node 3 version older than 1.3, ignoring repl-add"), std::string::npos);
  EXPECT_TRUE(f.t->bodies().empty());
}

TEST(TargetReplAdd, RunningTransfer) {
  fixture f;
  auto d = f.ds->get_device(vol);
  auto& dev = static_cast<device&>(*d);
  Txfer* running = nullptr;
  dev.new_txfer = [&](rpc::uptr& m) { return running = new Txfer(*f.ds, std::move(m)); };
  f.ds->repl_add_new_txfer(txfer(vol, 0, false));
  ASSERT_NE(running, nullptr);
  // A status query reports the running request.
  f.ds->repl_add_status_handler(status_query(vol, 0));
  // A continuation reaches it; one naming another snapshot is refused -22
  // and the running one goes on.
  f.ds->repl_add_new_txfer(txfer(vol, 0, true));
  // The message that started the transfer counts as the first and the accepted continuation as the
  // second. The refused one below must leave the count at 2.
  EXPECT_EQ(running->collected(), 2u);
  f.ds->repl_add_new_txfer(txfer(vol, 0, true, 101, 99));
  EXPECT_EQ(running->collected(), 2u);
  // A second new transfer is refused, the first one keeps running.
  f.ds->repl_add_new_txfer(txfer(vol, 0, false));
  // The replies come in call order: the status query, the continuation for snapshot 99, and the
  // second new transfer. The accepted continuation gets none while the transfer runs.
  const auto bodies = f.t->bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const answer s = decode(bodies[0]);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.dest, 60u);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_EQ(s.done, 0u);
  EXPECT_EQ(decode(bodies[1]).status, -22);
  EXPECT_EQ(decode(bodies[1]).clone, 99u);
  EXPECT_EQ(decode(bodies[2]).status, -16);
  // The second new transfer is refused with -16 before the device builds anything, so the count
  // stays at 1.
  EXPECT_EQ(dev.txfers.load(), 1);
  // Its end stores the record (kept: the replica stays here) and frees the slot.
  repl::target::repl_add_record rec = stored();
  d->done_repl_add(rec, tq::Status::ok);
  EXPECT_EQ(f.store->records.count({vol, 0}), 1u);
  // The same record given with an error removes what the first call stored, so a failed add leaves
  // nothing to continue from.
  d->done_repl_add(rec, tq::Status::io_error);
  EXPECT_EQ(f.store->records.count({vol, 0}), 0u);
  running->release();  // the machine's own reference
}

TEST(TargetReplAdd, OlderProtocolRaisesAnAlert) {
  fixture f;
  rpc::uptr m = rpc::make_heap();
  auto* b = m->make_request_size<msg_hdr>(40, MsgId::snap_send, cdb::version(7));
  uint64_t v = 42;
  std::memcpy(reinterpret_cast<uint8_t*>(b) + 24, &v, 8);
  f.ds->repl_add_v1_drop_messages(std::move(m));
  // The old message gets no reply, so its sender learns nothing. The alert is what makes the drop
  // visible.
  EXPECT_TRUE(f.t->bodies().empty());
  const auto alerts = f.cluster->alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].type, tq::AlertType::repl_add_version_mismatch);
}

TEST(TargetReplAdd, CleanupAtConstruction) {
  // Volume 42 holds this node (set 0); 43 adds it; 44 is elsewhere.
  cdb::ClusterState cs = cluster_state({PoolState::up}, {volume(), volume(43, {2, 3}, 7, {me}), volume(44, {2, 3})});
  fixture f(cs);
  // Three volumes give two writes: the one still adding this node keeps its record, because a
  // continuation is answered from it.
  ASSERT_EQ(f.store->puts.size(), 2u);
  EXPECT_EQ(f.store->puts[0].dev, vol);
  EXPECT_EQ(f.store->puts[0].rset, 0u);
  EXPECT_TRUE(f.store->puts[0].remove);
  EXPECT_EQ(f.store->puts[1].dev, 44u);
  // This is the record's default set id. It is used here because the node is in no set of volume
  // 44.
  EXPECT_EQ(f.store->puts[1].rset, 0xFFFFFFFFu);
}

}  // namespace

namespace {

// The per-query extent count a test may lower through the environment.
TEST(TargetReplAdd, ExtentsPerQueryFromTheEnvironment) {
  // A value outside 1..65534 falls back to the default and is not clamped, so "0" gives 65534 and
  // not 1. The cases cover both ends of the range, a sign, trailing text, an empty value and a
  // number too large for the parser.
  const char* const name = "TQD_TEST_REPL_ADD_EXTENTS";
  struct tc {
    const char* value;
    uint32_t want;
  } cases[] = {
      {nullptr, 65534}, {"1", 1},   {"65534", 65534}, {"0", 65534},   {"65535", 65534},
      {"-1", 65534},    {"2x", 65534}, {"", 65534},   {"99999999999999999999999", 65534},
  };
  for (const tc& c : cases) {
    if (c.value)
      setenv(name, c.value, 1);
    else
      unsetenv(name);
    EXPECT_EQ(ReplAddTargetRequestBase::extents_to_query_from_env(), c.want) << (c.value ? c.value : "(unset)");
  }
  // The last case leaves the variable set, and later tests in the same process would read it.
  unsetenv(name);
}

}  // namespace
