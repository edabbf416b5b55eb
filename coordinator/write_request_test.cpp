// The coordinator's write road on the real data store, device, shared-memory
// pool and driver channel: kernel records go through process_request, the
// data comes from a driver double on the other end of a seqpacket pair (it
// copies with process_vm_writev, as the driver does), and three replicas of
// the transport double answer as each case scripts. Checks look at what the
// replicas received, what the kernel was answered, and that nothing is left
// in the pool, the cache or the lock map.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/shm_pool_format.h"
#include "coordinator/write_done.h"
#include "coordinator/write_road_test_util.h"
#include "messaging/zmq/pools.h"
#include "runtime/checksum.h"

namespace {

using namespace coordinator_testing;
using repl::coordinator::Device;
constexpr uint32_t flush_flag = 1, fua_flag = 2;
constexpr uint64_t KiB = 1024;

// Nothing of the writes is left behind.
void expect_clean(write_fx& f) {
  f.drain();
  EXPECT_TRUE(f.dev->mounted_cache_.empty());
  EXPECT_EQ(f.locks_held(), 0u);
  EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before);
  EXPECT_EQ(f.pool.log_space_pool().allocated_unsafe(), 0u);
}

// ---- the main road -------------------------------------------------------------

TEST(WriteRoad, MainRoadReachesEveryReplicaWithTheSameBytes) {
  struct row {
    const char* name;
    uint32_t size;
    bool proxy_capability;
    MsgId id;
  };
  const row rows[] = {
      {"4 KiB", 4096, false, MsgId::write},
      {"64 KiB", 64 * 1024, false, MsgId::write},
      // The first size whose iovecs and checksums do not fit the request.
      {"68 KiB", 68 * 1024, false, MsgId::write},
      {"1 MiB", 1024 * 1024, false, MsgId::write},
      {"4 KiB, proxy form", 4096, true, MsgId::write_proxy},
      {"64 KiB, proxy form", 64 * 1024, true, MsgId::write_proxy},
      {"68 KiB, proxy form", 68 * 1024, true, MsgId::write_proxy},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f(road_options{.proxy_capability = r.proxy_capability});
    ASSERT_TRUE(f.ok);
    const uint64_t u = f.submit(W, 1 << 20, r.size);
    // Acknowledged at quorum, exactly once, with the data read once.
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    ASSERT_EQ(f.kernel.reads().size(), 1u);
    EXPECT_EQ(f.kernel.reads()[0].offset, 0u);
    EXPECT_EQ(f.kernel.reads()[0].bytes, r.size);

    const auto msgs = f.writes();
    ASSERT_EQ(msgs.size(), 3u);
    std::set<uint32_t> nodes;
    std::vector<BlockChecksum> sums(r.size / 4096);
    const std::vector<uint8_t>& client = f.data[u];
    iovec whole{const_cast<uint8_t*>(client.data()), client.size()};
    Checksum::instance()->calculate_block(sums.data(), &whole, 1, client.size(), false);
    for (const auto& m : msgs) {
      nodes.insert(m.node.val_);
      EXPECT_EQ(m.id, r.id);
      EXPECT_EQ(m.credits, r.size / 4096 + 1);
      EXPECT_EQ(f.transport->credits_taken(m.node), r.size / 4096 + 1);
      EXPECT_TRUE(f.targets(m).empty());
      const net::rdwr_req_body b = f.body(m);
      EXPECT_EQ(b.offset_, io::off(1 << 20));
      EXPECT_EQ(b.size_.to_int(), int32_t(r.size));
      EXPECT_EQ(b.dev_id_, dm::dev_id(42));
      // header | one checksum per block | the client's bytes
      const size_t head = f.body_at(m) + b.size();
      ASSERT_EQ(m.whole.size(), head + 4 * sums.size() + r.size);
      // The checksums end the head's iovec, to this node as to the others:
      // the shape a target's body check and its write request take.
      EXPECT_EQ(m.body.size(), head + 4 * sums.size()) << "node " << m.node.val_;
      EXPECT_EQ(net::validate_request(m.body.data(), m.body.size(), m.whole.size()), tq::Status::ok);
      EXPECT_EQ(std::memcmp(m.whole.data() + head, sums.data(), 4 * sums.size()), 0);
      EXPECT_EQ(std::memcmp(m.whole.data() + head + 4 * sums.size(), client.data(), r.size), 0);
      EXPECT_EQ(m.whole, msgs[0].whole);  // one message, built once
    }
    EXPECT_EQ(nodes, (std::set<uint32_t>{1, 2, 3}));

    // Cached (and holding its pages and log record) until every write node
    // reported the write flushed.
    EXPECT_EQ(f.dev->mounted_cache_.size(), 1u);
    f.notify(sm::flush_complete, {2, 3});
    EXPECT_EQ(f.dev->mounted_cache_.size(), 1u);
    f.notify(sm::flush_complete, {1});
    expect_clean(f);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
  }
}

// ---- answers --------------------------------------------------------------------------

TEST(WriteRoad, AnswerTable) {
  struct row {
    const char* name;
    std::map<uint32_t, td::script> scripts;
    sm::Event outcome;  // the resync outcome the waiting write hears (0: none)
    int32_t kernel_status;
    std::map<uint32_t, size_t> messages_to;  // node -> messages it got
    std::vector<uint32_t> flushed;           // nodes that report the write flushed
  };
  const td::script interrupted_once{td::answer::interrupted, tq::Status::io_error, 0, 1};
  const td::script stale_once{td::answer::stale, tq::Status::io_error, 1, 1};
  const td::script fail{td::answer::fail, tq::Status::io_error, 0, 0};
  const td::script fail_once{td::answer::fail, tq::Status::io_error, 0, 1};
  const td::script fail_other{td::answer::fail, tq::Status::no_space, 0, 0};
  const sm::Event none = sm::Event(0);
  const row rows[] = {
      {"-4: sent again once the others answered", {{2, interrupted_once}}, none, 0, {{1, 1}, {2, 2}, {3, 1}},
       {1, 2, 3}},
      {"-116 on one node: restarted, sent again to that node only", {{2, stale_once}}, none, 0,
       {{1, 1}, {2, 2}, {3, 1}}, {1, 2, 3}},
      {"-116 on two nodes: restarted on the newer version", {{2, stale_once}, {3, stale_once}}, none, 0,
       {{1, 1}, {2, 2}, {3, 2}}, {1, 2, 3}},
      {"a failed node is not sent again", {{3, fail}}, none, 0, {{3, 1}}, {1, 2}},
      {"two failed nodes: below quorum, the resync fails", {{2, fail}, {3, fail_other}}, sm::resync_failure, -5,
       {{2, 1}, {3, 1}}, {}},
      {"below quorum, storage_full on a set with room: -5", {{2, fail}, {3, fail}}, sm::storage_full, -5, {{2, 1}, {3, 1}}, {}},
      {"below quorum, the resync succeeds: written again", {{2, fail_once}, {3, fail_once}}, sm::resync_success, 0,
       {{1, 1}, {2, 2}, {3, 2}}, {1, 2, 3}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f;
    ASSERT_TRUE(f.ok);
    for (auto& [n, s] : r.scripts) f.transport->set_script(net::node_id(n), s);
    const uint64_t u = f.submit(W, 0, 8192);
    if (r.outcome != none) {
      EXPECT_TRUE(f.kernel.answers(u, false).empty()) << "the write waits for a resync";
      EXPECT_EQ(f.locks_held(), 1u) << "its lock stays, stepped aside";
      f.resync_outcome(r.outcome);
    }
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{r.kernel_status});
    std::map<uint32_t, size_t> got;
    for (auto& m : f.writes()) ++got[m.node.val_];
    for (auto& [n, count] : r.messages_to) EXPECT_EQ(got[n], count) << "node " << n;
    if (r.messages_to.count(2) && r.messages_to.at(2) == 2 && r.messages_to.at(1) == 1 &&
        r.messages_to.at(3) == 1) {
      // The second message to node 2 follows the answers of the others.
      const auto msgs = f.writes();
      EXPECT_EQ(msgs.back().node.val_, 2u);
    }
    // A write sent again carries the same version and time.
    for (auto& m : f.writes()) {
      EXPECT_EQ(f.body(m).ts_.version_, f.body(f.writes()[0]).ts_.version_);
      EXPECT_EQ(f.body(m).ts_.time_, f.body(f.writes()[0]).ts_.time_);
    }
    if (!r.flushed.empty()) f.notify(sm::flush_complete, r.flushed);
    expect_clean(f);
    EXPECT_EQ(f.kernel.answers(u).size(), 1u);
  }
}

TEST(WriteRoad, ProxyChoiceAndProxyFailures) {
  struct row {
    const char* name;
    std::vector<uint32_t> set;
    std::map<uint32_t, uint64_t> free_credits;
    std::map<uint32_t, td::script> scripts;
    // (node, targets) of each message in send order
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> sends;
    std::vector<uint32_t> flushed;
  };
  const td::script fail{td::answer::fail, tq::Status::io_error, 0, 0};
  const td::script foreign{td::answer::proxy_foreign, tq::Status::io_error, 0, 1};
  const row rows[] = {
      {"the local node is the proxy", {1, 2, 3}, {{2, 500}}, {}, {{1, {2, 3}}}, {1, 2, 3}},
      {"most free credits", {2, 3, 4}, {{2, 10}, {3, 300}, {4, 200}}, {}, {{3, {2, 4}}}, {2, 3, 4}},
      {"a tie keeps the lower slot", {2, 3, 4}, {{3, 50}, {4, 50}}, {}, {{3, {2, 4}}}, {2, 3, 4}},
      {"a failed proxy counts for itself only", {1, 2, 3}, {}, {{1, fail}}, {{1, {2, 3}}, {2, {3}}}, {2, 3}},
      {"a proxy naming a node outside the set fails",
       {1, 2, 3},
       {},
       {{1, foreign}},
       {{1, {2, 3}}, {3, {}}},
       {2, 3}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f(road_options{.sets = {r.set}, .proxy_capability = true, .proxy_volume = true});
    ASSERT_TRUE(f.ok);
    for (auto& [n, c] : r.free_credits) f.transport->set_free_credits(net::node_id(n), c);
    for (auto& [n, s] : r.scripts) f.transport->set_script(net::node_id(n), s);
    const uint64_t u = f.submit(W, 0, 4096);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> sends;
    for (auto& m : f.writes()) {
      EXPECT_EQ(m.id, MsgId::write_proxy);
      sends.emplace_back(m.node.val_, f.targets(m));
    }
    EXPECT_EQ(sends, r.sends);
    f.notify(sm::flush_complete, r.flushed);
    expect_clean(f);
  }
}

// ---- durability -------------------------------------------------------------------------

TEST(WriteRoad, DurabilityTable) {
  struct row {
    const char* name;
    uint32_t flags;
    int early_ack_percent;
    bool hold;            // replies held back until the test lets them go
    int32_t early_status; // the kernel's answer while replies are held (1: none yet)
    std::vector<std::pair<sm::Event, std::vector<uint32_t>>> notices;
    bool cached_after_answers;
  };
  const row rows[] = {
      {"a plain write waits for every flush", 0, -1, false, 1, {{sm::flush_complete, {1, 2, 3}}}, true},
      {"a node that goes down counts as failed", 0, -1, false, 1,
       {{sm::node_down, {3}}, {sm::flush_complete, {1, 2}}}, true},
      {"flush ends at quorum", flush_flag, -1, false, 1, {}, false},
      {"fua ends at quorum", fua_flag, -1, false, 1, {}, false},
      {"early acknowledge right after the data", 0, 100, true, 0, {{sm::flush_complete, {1, 2, 3}}}, true},
      {"never early for fua", fua_flag, 100, true, 1, {}, false},
      {"no early acknowledge over the threshold", 0, 0, true, 1, {{sm::flush_complete, {1, 2, 3}}}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f(road_options{.early_ack_percent = r.early_ack_percent});
    ASSERT_TRUE(f.ok);
    if (r.hold)
      for (uint32_t n : {1, 2, 3}) f.transport->set_script(net::node_id(n), td::script{td::answer::hold});
    const uint64_t u = f.submit(W, 0, 16384, r.flags);
    if (r.hold) {
      if (r.early_status == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(f.kernel.answers(u, false).empty());
      } else {
        EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{r.early_status});
      }
      while (f.transport->held_count() != 0) f.transport->release_held(0);
      f.drain();
    }
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    EXPECT_EQ(f.dev->mounted_cache_.size(), r.cached_after_answers ? 1u : 0u);
    for (auto& [e, nodes] : r.notices) f.notify(e, nodes);
    expect_clean(f);
  }
}

// Below quorum on a full set: two nodes refuse the write for lack of room
// while the control plane reports every pool of the set full; the write
// ends -28 (no room), not -5, and leaves nothing behind.
TEST(WriteRoad, BelowQuorumOnAFullSetGivesNoSpace) {
  write_fx f;
  ASSERT_TRUE(f.ok);
  const td::script no_room{td::answer::fail, tq::Status::no_space, 0, 0};
  f.transport->set_script(net::node_id(1), td::script{td::answer::hold});
  f.transport->set_script(net::node_id(2), no_room);
  f.transport->set_script(net::node_id(3), no_room);
  const uint64_t u = f.submit(W, 0, 8192);
  ASSERT_EQ(f.transport->held_count(), 1u);
  EXPECT_TRUE(f.kernel.answers(u, std::chrono::milliseconds(2000)).empty());
  // The control plane's view while the write is out: every pool full.
  for (uint32_t n : {1, 2, 3}) f.view.set_pool(n, PoolState::full);
  const rset_instance_ref before = f.sets[0]->get_instance();
  f.sets[0]->update_nodes(std::make_shared<NodeStateList>(f.view.states),
                          std::make_shared<node_pool_status_list>(f.view.pools), before->curr_nodes_list(),
                          before->version());
  f.drain();
  while (f.transport->held_count() != 0) f.transport->release_held(0);
  f.drain();
  // Below quorum it waits for the set's resync, which finds no room.
  EXPECT_TRUE(f.kernel.answers(u, false).empty());
  f.resync_outcome(sm::storage_full);
  EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{-28});
  expect_clean(f);
}

// The messenger hands each reply over on the thread that received it. Good
// answers are taken there: the quorum's answer reaches the kernel and the
// write moves on to wait for its notices with nothing queued for a worker.
TEST(WriteRoad, GoodAnswersRunOnTheReceivingThread) {
  write_fx f;
  ASSERT_TRUE(f.ok);
  for (uint32_t n : {1, 2, 3}) f.transport->set_script(net::node_id(n), td::script{td::answer::hold});
  const uint64_t u = f.submit(W, 0, 8192);
  ASSERT_EQ(f.transport->held_count(), 3u);
  for (int i = 0; i < 3; ++i) {
    f.transport->release_held(0, true);
    ASSERT_EQ(StateMachine::engine_.run_queue_size(), 0u) << "answer " << i << " taken on this thread";
  }
  EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
  f.notify(sm::flush_complete, {1, 2, 3});
  expect_clean(f);
}

// A FUA write whose flush the device takes over (delay_flush) is a plain
// write to the replicas, acknowledged only when every current node
// succeeded, and stays cached until they report it flushed.
TEST(WriteRoad, DelayedFlushWaitsForEveryCurrentNode) {
  write_fx f(road_options{.flush_mode = FlushMode::skip});
  ASSERT_TRUE(f.ok);
  for (uint32_t n : {1, 2, 3}) f.transport->set_script(net::node_id(n), td::script{td::answer::hold});
  const uint64_t u = f.submit(W, 0, 8192, fua_flag);
  ASSERT_EQ(f.transport->held_count(), 3u);
  const req::flags stable{req::flag::flush, req::flag::fua, req::flag::delay_flush};
  for (const auto& m : f.writes())
    EXPECT_EQ(f.body(m).flags_ & stable.to_ulong(), 0u) << "the flush is not the replicas' to make";
  f.transport->release_held(0);
  f.transport->release_held(0);
  f.drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(f.kernel.answers(u, false).empty()) << "a quorum is not enough";
  f.transport->release_held(0);
  f.drain();
  EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
  EXPECT_EQ(f.dev->mounted_cache_.size(), 1u);
  f.notify(sm::flush_complete, {1, 2, 3});
  expect_clean(f);
}

// A flush or FUA write drops what is cached for its range; the older write
// ends on its own when its notices come.
TEST(WriteRoad, StableWriteDropsTheCachedRange) {
  write_fx f;
  ASSERT_TRUE(f.ok);
  const uint64_t a = f.submit(W, 0, 8192);
  EXPECT_EQ(f.dev->mounted_cache_.size(), 1u);
  const uint64_t b = f.submit(W, 4096, 4096, fua_flag);
  EXPECT_EQ(f.kernel.answers(b), std::vector<int32_t>{0});
  // Only the first block of the older write is still the newest data.
  ASSERT_EQ(f.dev->mounted_cache_.size(), 1u);
  EXPECT_EQ(f.dev->mounted_cache_.lookup(io::off(0), io::len(8192))->get_range(), io::range(io::off(0), io::off(4096)));
  f.notify(sm::flush_complete, {1, 2, 3});
  expect_clean(f);
  EXPECT_EQ(f.kernel.answers(a), std::vector<int32_t>{0});
}

// With relaxed recovery the pages go once this node wrote the data back,
// while the log record (marked freed) stays until the write ends; the
// write-done record then goes to every node with an empty list when all are
// stable, else to the stable nodes with theirs.
TEST(WriteRoad, EarlyReleaseAndWriteDoneRecords) {
  struct row {
    const char* name;
    td::script node3;
    std::vector<uint32_t> flushed;
    std::set<uint32_t> told;
    size_t list_len;
  };
  const row rows[] = {
      {"all stable", {}, {1, 2, 3}, {1, 2, 3}, 0},
      {"node 3 failed", td::script{td::answer::fail}, {1, 2}, {1, 2}, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f;
    ASSERT_TRUE(f.ok);
    f.transport->set_script(net::node_id(3), r.node3);
    f.submit(W, 0, 8192);
    EXPECT_GT(f.pool.allocated_unsafe(), f.pages_before);
    f.notify(sm::flush_complete, {1});
    // Pages back, record still held: the write is still cached.
    EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before);
    EXPECT_EQ(f.pool.log_space_pool().allocated_unsafe(), 1u);
    EXPECT_EQ(f.dev->mounted_cache_.size(), 1u);
    f.notify(sm::flush_complete, r.flushed);
    expect_clean(f);
    // The records wait in the batcher's node queues (sent by size or time).
    std::set<uint32_t> told;
    for (uint32_t n = 0; n < 8; ++n) {
      WriteDone::msg_accumulator* acc = f.ds->write_done().accumulator(net::node_id(n));
      if (!acc || acc->queue().writes_since_mark() == 0) continue;
      told.insert(n);
      EXPECT_EQ(acc->queue().writes_since_mark(), net::write_done::size(r.list_len)) << "node " << n;
    }
    EXPECT_EQ(told, r.told);
  }
}

// A write is in the pool's log before its first copy leaves, with the
// timestamp its copies carry: a process that dies before any replica
// answered replays it to every replica, so no replica keeps a copy the
// others lack. The record goes when the write ends.
TEST(WriteRoad, LoggedBeforeTheFirstCopyLeaves) {
  struct row {
    const char* name;
    uint32_t op;
    uint32_t flags;
    shm::layout::log_record_type type;
  };
  const row rows[] = {
      {"write", W, 0, shm::layout::log_record_type::write},
      {"FUA write", W, fua_flag, shm::layout::log_record_type::write},
      {"discard", D, 0, shm::layout::log_record_type::discard},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f;
    ASSERT_TRUE(f.ok);
    for (uint32_t n : {1u, 2u, 3u}) f.transport->set_script(net::node_id(n), td::script{td::answer::hold});
    const uint64_t u = f.submit(r.op, 64 * KiB, 8192, r.flags);
    const auto msgs = f.writes();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_TRUE(f.kernel.answers(u, false).empty()) << "no replica answered yet";
    std::vector<const shm::layout::log_write_record*> live;
    for (uint32_t i = 0; i < f.pool.num_records(); ++i)
      if (f.pool.records()[i].type != shm::layout::log_record_type::invalid) live.push_back(&f.pool.records()[i]);
    ASSERT_EQ(live.size(), 1u);
    const shm::layout::log_write_record& rec = *live[0];
    const net::rdwr_req_body b = f.body(msgs[0]);
    EXPECT_EQ(rec.type, r.type);
    EXPECT_EQ(rec.dev, dm::dev_id(42));
    EXPECT_EQ(rec.offset, io::off(64 * KiB));
    EXPECT_EQ(rec.num_blocks, 2u);
    EXPECT_EQ(rec.version, b.ts_.version_);
    EXPECT_EQ(rec.time, b.ts_.time_);
    for (int i = 0; i < 3; ++i) f.transport->release_held(0);
    f.drain();
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    f.notify(sm::flush_complete, {1, 2, 3});
    expect_clean(f);
  }
}

// ---- the aggregate --------------------------------------------------------------------

TEST(WriteRoad, AggregateCutsAtStripes) {
  struct row {
    const char* name;
    uint64_t offset;
    uint32_t size;
    std::vector<uint32_t> read_offsets;
  };
  constexpr uint64_t stripe = 512 * KiB;
  const row rows[] = {
      {"inside one stripe", stripe + 4096, 8192, {0}},
      {"crossing one stripe", stripe - 8192, 16384, {0, 8192}},
      {"three pieces", stripe - 4096, uint32_t(stripe + 8192), {0, 4096, uint32_t(stripe + 4096)}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f(road_options{.sets = {{1, 2, 3}, {1, 2, 3}}});
    ASSERT_TRUE(f.ok);
    const uint64_t u = f.submit(W, r.offset, r.size);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    std::vector<uint32_t> offs;
    for (auto& rd : f.kernel.reads()) offs.push_back(rd.offset);
    std::sort(offs.begin(), offs.end());
    EXPECT_EQ(offs, r.read_offsets);
    const auto msgs = f.writes();
    ASSERT_EQ(msgs.size(), 3 * r.read_offsets.size());
    // One version and time for every piece; each piece on the set its
    // stripe maps to, and its bytes from its place in the client's data.
    std::set<uint64_t> ids;
    for (const auto& m : msgs) {
      const net::rdwr_req_body b = f.body(m);
      EXPECT_EQ(b.ts_.version_, f.body(msgs[0]).ts_.version_);
      EXPECT_EQ(b.ts_.time_, f.body(msgs[0]).ts_.time_);
      EXPECT_EQ(b.repl_set_id_, dm::rset_id((b.offset_.to_ulong() / stripe) % 2));
      const size_t head = f.body_at(m) + b.size() + 4 * size_t(b.size_.to_int() / 4096);
      EXPECT_EQ(std::memcmp(m.whole.data() + head, f.data[u].data() + (b.offset_.to_ulong() - r.offset),
                            size_t(b.size_.to_int())),
                0);
      ids.insert(b.ts_.sm_id());
    }
    EXPECT_EQ(ids.size(), r.read_offsets.size());
    f.notify(sm::flush_complete, {1, 2, 3});
    expect_clean(f);
    EXPECT_EQ(f.kernel.answers(u).size(), 1u);
    const stats::Snapshot s = f.dev->stats().snapshot();
    EXPECT_EQ(s[stats::io_type::write].num_ops, 1u);
    EXPECT_EQ(s[stats::io_type::write].num_bytes, io::len(r.size));
  }
}

// A kernel write and the pieces it cuts are objects of the calling thread's
// request pool, not of the heap: the two objects on top of this thread's
// list are the write and its second piece, and they go back when the write
// ends.
TEST(WriteRoad, KernelWritesAndTheirPiecesLiveInTheRequestPool) {
  write_fx f(road_options{.sets = {{1, 2, 3}, {1, 2, 3}}});
  ASSERT_TRUE(f.ok);
  for (uint32_t n : {1u, 2u, 3u}) f.transport->set_script(net::node_id(n), td::script{td::answer::hold});
  constexpr uint64_t stripe = 512 * KiB;
  const uint64_t u = f.stage(W, 16384);
  void* first = tq::req_pool::alloc();
  void* second = tq::req_pool::alloc();
  tq::req_pool::free(second);
  tq::req_pool::free(first);
  const size_t listed = tq::req_pool::detail::local_free_list().size();
  f.issue(u, W, stripe - 8192, 16384);
  std::set<const void*> senders;
  for (const auto& m : f.writes()) senders.insert(m.from);
  EXPECT_EQ(senders, (std::set<const void*>{first, second}));
  EXPECT_EQ(tq::req_pool::detail::local_free_list().size(), listed - 2);
  for (int i = 0; i < 6; ++i) f.transport->release_held(0);
  f.notify(sm::flush_complete, {1, 2, 3});
  expect_clean(f);
  EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
  EXPECT_EQ(tq::req_pool::detail::local_free_list().size(), listed);
}

TEST(WriteRoad, RefusedWrites) {
  {
    SCOPED_TRACE("a device going away answers -5 without reading");
    write_fx f(road_options{.sets = {{1, 2, 3}, {1, 2, 3}}});
    ASSERT_TRUE(f.ok);
    f.dev->publish(repl::coordinator::DeviceState::make(*f.dev->state(), f.view.device_state(f.vol), true));
    const uint64_t u = f.submit(W, 512 * KiB - 4096, 8192);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{-5});
    EXPECT_TRUE(f.kernel.reads().empty());
    EXPECT_TRUE(f.writes().empty());
    expect_clean(f);
  }
  {
    // Every pool of the set is full: the set failed its resync and the
    // write is refused at mapping, across two sets too.
    SCOPED_TRACE("a full set answers -28 at mapping");
    write_fx f(road_options{.sets = {{1, 2, 3}, {1, 2, 3}}, .full_pools = {1, 2, 3}});
    ASSERT_EQ(f.sets[0]->state(), ReplicationSet::resync_failed);
    const uint64_t u = f.submit(W, 512 * KiB - 4096, 8192);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{-28});
    EXPECT_TRUE(f.kernel.reads().empty());
    EXPECT_TRUE(f.writes().empty());
    expect_clean(f);
  }
  {
    SCOPED_TRACE("pieces that do not fit the wire, or a range past 2^64");
    write_fx f;
    ASSERT_TRUE(f.ok);
    const uint64_t big = f.submit(D, 0, 0x80000000u);
    EXPECT_EQ(f.kernel.answers(big), std::vector<int32_t>{-22});
    const uint64_t wrap = f.submit(W, ~uint64_t(0) - 4095, 8192);
    EXPECT_EQ(f.kernel.answers(wrap), std::vector<int32_t>{-22});
    EXPECT_TRUE(f.writes().empty());
    expect_clean(f);
  }
}

// Writes on workers at once, some crossing a stripe and overlapping each
// other: the pieces run on different threads, the locks order the overlaps,
// newer writes cut older cached ones, and every write is answered once and
// leaves nothing behind.
// Writes in flight are bounded by max_pending_writes: of a burst of kernel
// writes only that many run (the rest wait for a slot before they send
// anything), and each ended write lets the next one in, in the order the
// writes were admitted.
TEST(WriteRoad, MaxPendingWritesBoundsWritesInFlight) {
  road_options o;
  o.max_pending_writes = 4;
  write_fx f(o);
  ASSERT_TRUE(f.ok);
  for (uint32_t n : {1u, 2u, 3u}) f.transport->set_script(net::node_id(n), td::script{td::answer::hold});
  constexpr size_t burst = 64;
  std::vector<uint64_t> uniques;
  for (size_t i = 0; i < burst; ++i) {
    uniques.push_back(f.stage(W, 4096));
    f.issue(uniques.back(), W, i * 4096, 4096);
  }
  // The writes' machines in the order they first sent, with their offsets.
  auto running = [&] {
    std::vector<std::pair<uint64_t, uint64_t>> ids;
    for (const auto& m : f.writes()) {
      const auto b = f.body(m);
      if (std::none_of(ids.begin(), ids.end(), [&](const auto& x) { return x.first == b.ts_.sm_id(); }))
        ids.emplace_back(b.ts_.sm_id(), b.offset_.to_ulong());
    }
    return ids;
  };
  size_t most = 0;
  for (size_t done = 0; done < burst; ++done) {
    const auto ids = running();
    ASSERT_GT(ids.size(), done) << "no write runs after " << done;
    most = std::max(most, ids.size() - done);
    ASSERT_LE(ids.size() - done, 4u) << "after " << done << " ended";
    EXPECT_EQ(ids[done].second, done * 4096) << "admitted out of order";
    // The oldest write's three answers, then its flush notices: it ends.
    for (int i = 0; i < 3; ++i) f.transport->release_held(0);
    f.drain();
    for (uint32_t n : {1u, 2u, 3u})
      (void)StateMachine::send_to_sm_id_if_accepted(ids[done].first, sm::flush_complete,
                                                    reinterpret_cast<void*>(uintptr_t(n)));
    f.drain();
  }
  EXPECT_EQ(most, 4u);
  ASSERT_TRUE(f.kernel.wait_replies(burst));
  std::vector<uint64_t> answered;
  for (const auto& [u, status] : f.kernel.replies()) {
    EXPECT_EQ(status, 0) << u;
    answered.push_back(u);
  }
  EXPECT_EQ(answered, uniques) << "answered in admission order";
}

TEST(WriteRoad, ConcurrentWritesOnWorkers) {
  write_fx f(road_options{.sets = {{1, 2, 3}, {1, 2, 3}}, .early_ack_percent = 100});
  ASSERT_TRUE(f.ok);
  constexpr uint64_t stripe = 512 * KiB;
  std::vector<uint64_t> ids;
  {
    sm::testing::worker_pool workers(3);
    for (int i = 0; i < 24; ++i) {
      const uint64_t off = stripe - 16 * KiB + uint64_t(i % 4) * 8 * KiB;
      const uint32_t size = uint32_t((i % 3 + 1) * 8 * KiB);
      ids.push_back(f.stage(W, size));
      f.issue(ids.back(), W, off, size, i % 5 == 0 ? fua_flag : 0, false);
    }
    ASSERT_TRUE(f.kernel.wait_replies(ids.size()));
    // A write acknowledged early may answer the kernel before it sends:
    // every write sent so far hears that the nodes flushed it, until all
    // have left.
    ASSERT_TRUE(sm::testing::wait_until([&] {
      f.notify(sm::flush_complete, {1, 2, 3}, false);
      return f.dev->mounted_cache_.empty() && f.locks_held() == 0;
    }));
  }
  for (uint64_t u : ids) EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0}) << u;
  expect_clean(f);
}

// ---- order of overlapping writes ---------------------------------------------------------

// A write over blocks that an earlier write still sends waits for that
// write's byte-range lock, which it keeps until every node answered: each
// node gets the two in the order they were issued. Here the earlier 1 MiB
// write waits for one node's credits after its quorum answered (so the
// client has its acknowledgement and issues the next write), and the later
// 12 KiB write over its last two blocks could be paid at once; it reaches
// no node before the earlier write, whether its data messages go straight
// to the nodes or through a proxy, and whether the held credits are
// granted before or after the later write is issued.
TEST(WriteRoad, OverlappingWritesReachEachNodeInIssueOrder) {
  struct row {
    const char* name;
    road_options opts;
    uint32_t held;          // the node whose credits are held back
    bool acked_first;       // the earlier write is acknowledged before the later one is issued
    bool grant_before_next; // the credits are granted (their event queued) before the later write comes
  };
  const row rows[] = {
      {"straight to the nodes, one replica's credits held", {}, 3, true, false},
      {"straight to the nodes, the grant queued as the next write comes", {}, 3, true, true},
      {"through a proxy, the proxy's credits held",
       road_options{.proxy_capability = true, .proxy_volume = true}, 1, false, false},
  };
  constexpr uint64_t a_off = 1024 * KiB, b_off = 2048 * KiB - 8 * KiB;
  constexpr uint32_t a_len = 1024 * KiB, b_len = 12 * KiB;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f(r.opts);
    ASSERT_TRUE(f.ok);
    f.transport->withhold_credits(net::node_id(r.held), true);
    const uint64_t a = f.submit(W, a_off, a_len);
    if (r.acked_first) {
      EXPECT_EQ(f.kernel.answers(a), std::vector<int32_t>{0});
    }
    const uint64_t b = f.stage(W, b_len);
    if (r.grant_before_next) f.transport->withhold_credits(net::node_id(r.held), false);
    f.issue(b, W, b_off, b_len);
    if (!r.grant_before_next) f.transport->withhold_credits(net::node_id(r.held), false);
    f.drain();
    EXPECT_EQ(f.kernel.answers(a), std::vector<int32_t>{0});
    EXPECT_EQ(f.kernel.answers(b), std::vector<int32_t>{0});

    // Per node, every message over blocks an earlier message to that node
    // covered carries a timestamp no older than it.
    const auto msgs = f.writes();
    size_t overlaps_on_held = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
      const net::rdwr_req_body bi = f.body(msgs[i]);
      const io::range ri(bi.offset_, io::len(int64_t(bi.size_.to_int())));
      for (size_t j = i + 1; j < msgs.size(); ++j) {
        if (msgs[j].node != msgs[i].node) continue;
        const net::rdwr_req_body bj = f.body(msgs[j]);
        const io::range rj(bj.offset_, io::len(int64_t(bj.size_.to_int())));
        if (rj.start() >= ri.end() || ri.start() >= rj.end()) continue;
        if (msgs[i].node.val_ == r.held) ++overlaps_on_held;
        EXPECT_TRUE(std::pair(bi.ts_.version_, bi.ts_.time_) <= std::pair(bj.ts_.version_, bj.ts_.time_))
            << "node " << msgs[i].node.val_ << " got a newer write at " << bi.offset_.to_ulong()
            << " ahead of an older one at " << bj.offset_.to_ulong();
      }
    }
    EXPECT_GT(overlaps_on_held, 0u) << "the held node never got both writes";
    f.notify(sm::flush_complete, {1, 2, 3});
    expect_clean(f);
  }
}

// ---- readers of cached writes ------------------------------------------------------------

TEST(WriteRoad, ReadersServedFromTheCache) {
  struct row {
    const char* name;
    uint32_t op;
    uint32_t size;
    io::range ask;
  };
  const row rows[] = {
      {"a write's pages", W, 16384, io::range(io::off(4096 + 100), io::off(12288))},
      {"a discard reads zeros", D, 8192, io::range(io::off(0), io::off(8192))},
      {"a discard of more than 256 blocks", D, 2048 * 1024, io::range(io::off(4096), io::off(2044 * 1024))},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f;
    ASSERT_TRUE(f.ok);
    const uint64_t u = f.submit(r.op, 0, r.size);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    auto* reader = new sm::testing::Recorder();
    reader->send_start_event(sm::create, nullptr);
    f.drain();
    io::data_buf::ref buf = f.dev->mounted_cache_.lookup(r.ask);
    ASSERT_TRUE(buf);
    // A write over a boundary of the cache's regions is cached in pieces:
    // the asker reads the write they were cut from.
    io::data_buf::ref whole = buf->parent() ? buf->parent() : buf;
    buf.reset();
    whole->get_data_async(*reader, r.ask);
    whole.reset();
    f.drain();
    ASSERT_EQ(reader->log.size(), 2u);
    ASSERT_EQ(reader->log[1].event, sm::data_read);
    std::unique_ptr<io::async_data_resp> resp(static_cast<io::async_data_resp*>(reader->log[1].data));
    ASSERT_TRUE(resp->status().is_ok());
    std::vector<uint8_t> got(size_t(r.ask.len().to_ulong()));
    resp->iter().copy_out(got.data(), got.size());
    std::vector<uint8_t> want(got.size(), 0);
    if (r.op == W)
      std::memcpy(want.data(), f.data[u].data() + r.ask.start().to_ulong(), want.size());
    EXPECT_EQ(got, want);
    // The reader holds the write: it ends only after the reader lets go.
    f.notify(sm::flush_complete, {1, 2, 3});
    resp.reset();
    reader->release();
    expect_clean(f);
  }
}

}  // namespace
