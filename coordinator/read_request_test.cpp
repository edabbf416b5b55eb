// The coordinator's read road on the real data store, device, shared-memory
// pool and driver channel: kernel read records go through process_request,
// the replicas of the transport double hold blocks with timestamps and
// checksums (read_replicas.h), and the kernel double records each reply
// with its data. One table per rule: which replicas are read, cutting and
// memory, the cache of writes in flight, the best copy of a block, repair
// writes, recovery reads, replies, and the partial blocks of writes.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/read_replicas.h"
#include "coordinator/read_request.h"
#include "coordinator/recover_data_request.h"
#include "coordinator/write_done.h"
#include "coordinator/write_quorum_request.h"
#include "coordinator/write_road_test_util.h"

namespace {

using namespace coordinator_testing;
using repl::coordinator::Device;
constexpr uint32_t R = tqd::TQD_READ;
constexpr uint64_t B = 4096;
using rr = read_replicas;

struct read_rig : write_fx {
  read_replicas replicas{*transport};
  explicit read_rig(const road_options& o = {}) : write_fx(o) {}

  struct result {
    std::vector<int32_t> answers;  // the kernel's status replies for the read
    std::vector<uint8_t> data;
    std::vector<uint32_t> nodes;   // nodes sent a read, in order
    uint64_t unique = 0;
  };
  // A kernel read through the data path, run until the engine is idle
  // (and, unless it is to wait, until the kernel has its reply).
  result read(uint64_t offset, uint32_t size, bool replies = true) {
    const size_t before = transport->sent_count();
    const uint64_t u = next_unique++;
    issue(u, R, offset, size);
    result r;
    r.unique = u;
    r.answers = kernel.answers(u, replies);
    r.data = kernel.reply_data(u);
    auto sent = transport->sent_messages();
    for (size_t i = before; i < sent.size(); ++i)
      if (sent[i].id == MsgId::read) r.nodes.push_back(sent[i].node.val_);
    return r;
  }
  // The same block on every node of the list.
  void put_all(const std::vector<uint32_t>& nodes, uint64_t off, uint32_t seed, net::Timestamp t) {
    for (uint32_t n : nodes) replicas.put(n, off, rr::pattern(seed), t);
  }
  std::vector<td::sent> writes_since(size_t before) const {
    std::vector<td::sent> out;
    auto all = transport->sent_messages();
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].id == MsgId::write || all[i].id == MsgId::write_proxy) out.push_back(all[i]);
    return out;
  }
  // Nothing of the reads is left behind.
  void expect_clean() {
    drain();
    EXPECT_EQ(locks_held(), 0u);
    EXPECT_EQ(ds->read_memory_pool().available(), default_runtime_config().read_mem);
    for (uint32_t n : {1u, 2u, 3u}) EXPECT_EQ(ds->cluster_stats().load(net::node_id(n)).new_load_.load(), 0u) << n;
  }
};

std::vector<uint8_t> blocks_of(std::initializer_list<uint32_t> seeds) {
  std::vector<uint8_t> out;
  for (uint32_t s : seeds) {
    auto b = rr::pattern(s);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// A parent for reads started directly: keeps the child_done of each.
struct parent_machine {
  sm::testing::Recorder* m = new sm::testing::Recorder();
  parent_machine() { m->send_start_event(sm::create, nullptr); }
  ~parent_machine() { m->release(); }
  StateMachine* done_child() const {
    for (auto& e : m->log)
      if (e.event == sm::child_done) return static_cast<StateMachine*>(e.data);
    return nullptr;
  }
};

// ---- choosing replicas -----------------------------------------------------------------

TEST(ReadRoad, ClusterStatsChooseTheReplicaAndFailuresMoveOn) {
  struct row {
    const char* name;
    std::vector<uint32_t> loads;     // pending bytes of nodes 1, 2, 3
    std::vector<uint32_t> failing;   // nodes that answer -5
    std::vector<uint32_t> nodes;     // nodes read, in order
    bool waits = false;              // no node left: the read waits for a resync
  };
  const row rows[] = {
      {"a tie reads the first node", {0, 0, 0}, {}, {1}},
      {"the least loaded node", {8192, 4096, 0}, {}, {3}},
      {"a failure moves to the least loaded untried node", {0, 8192, 0}, {1}, {1, 3}},
      {"each node at most once", {0, 0, 0}, {1, 2}, {1, 2, 3}},
      {"all three fail: wait for a resync", {0, 0, 0}, {1, 2, 3}, {1, 2, 3}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    read_rig f;
    ASSERT_TRUE(f.ok);
    f.ds->cluster_stats().op_started(net::node_id(1), r.loads[0]);
    std::vector<node_load> loads(4);
    loads[2].st_.pending_io_ = r.loads[1];
    loads[3].st_.pending_io_ = r.loads[2];
    f.ds->cluster_stats().update_stats(loads.data(), uint32_t(loads.size()));
    for (uint32_t n : r.failing) f.transport->set_script(net::node_id(n), td::script{td::answer::fail});
    f.put_all({1, 2, 3}, 8192, 5, rr::ts(1, 10));
    const auto res = f.read(8192, 4096, !r.waits);
    EXPECT_EQ(res.nodes, r.nodes);
    if (r.waits) {
      EXPECT_TRUE(res.answers.empty());
      // A failed resync of the set ends the read with -5 and no data.
      f.dev->send_to_active_requests(sm::resync_failure, dm::rset_id(0));
      f.drain();
      EXPECT_EQ(f.kernel.answers(res.unique), std::vector<int32_t>{-5});
      EXPECT_TRUE(f.kernel.reply_data(res.unique).empty());
    } else {
      EXPECT_EQ(res.answers, std::vector<int32_t>{0});
      EXPECT_EQ(res.data, rr::pattern(5));
    }
    f.ds->cluster_stats().op_ended(net::node_id(1), r.loads[0]);
    f.expect_clean();
  }
}

TEST(ReadRoad, UncleanSetsReadEveryCurrentNodeAndReadOnlyVolumesOne) {
  struct row {
    const char* name;
    road_options opts;
    std::vector<uint32_t> nodes;
  };
  const row rows[] = {
      {"clean: one node", road_options{}, {1}},
      {"not clean: every current node", road_options{.unclean = true}, {1, 2, 3}},
      {"read-only, not clean: one node", road_options{.unclean = true, .readonly = true}, {1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    read_rig f(r.opts);
    f.put_all({1, 2, 3}, 0, 9, rr::ts(1, 10));
    const auto res = f.read(0, 8192);
    EXPECT_EQ(res.nodes, r.nodes);
    EXPECT_EQ(res.answers, std::vector<int32_t>{0});
    std::vector<uint8_t> want = rr::pattern(9);
    want.resize(8192, 0);  // the second block was never written
    EXPECT_EQ(res.data, want);
    f.expect_clean();
  }
}

// ---- cutting and memory ------------------------------------------------------------------

TEST(ReadRoad, CuttingAtStripesAndTheMemoryReservation) {
  constexpr uint64_t stripe = 512 * 1024;
  struct row {
    const char* name;
    uint64_t offset;
    uint64_t len;
    std::vector<uint64_t> piece_lens;
  };
  const row rows[] = {
      {"inside one stripe: the request is its only piece", 4096, 8192, {8192}},
      {"three stripes", stripe - 4096, stripe + 8192, {4096, stripe, 4096}},
      {"three stripes of 258 blocks at most", stripe - 4096, 2 * stripe + 4096, {4096, stripe, stripe}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    read_rig f(road_options{.sets = {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}});
    ASSERT_TRUE(f.ok);
    for (uint32_t n : {1u, 2u, 3u}) f.transport->set_script(net::node_id(n), td::script{td::answer::hold});
    parent_machine p;
    gc::ptr<Device> d(f.dev.get());
    auto* req = new ReadRequest(*f.ds, d, io::range(io::off(r.offset), io::len(int64_t(r.len))), req::no_kernel_id,
                                req::flags(), true, p.m);
    req->run();
    f.drain();
    ASSERT_EQ(req->num_pieces(), r.piece_lens.size());
    uint64_t want = 0;
    for (size_t i = 0; i < r.piece_lens.size(); ++i) {
      EXPECT_EQ(req->piece(i).len().to_ulong(), r.piece_lens[i]) << i;
      EXPECT_LE(req->piece(i).num_blocks(), ReadReplRequest::max_blocks);
      want += r.piece_lens[i] * 3;  // three current nodes per set
    }
    EXPECT_EQ(req->memory_reserved(), want);
    EXPECT_EQ(f.ds->read_memory_pool().available(), default_runtime_config().read_mem - want);
    // The read is in flight in the volume's statistics; past its warning
    // time it counts as slow, once.
    EXPECT_EQ(f.dev->stats().snapshot()[stats::io_type::read].in_flight, 1u);
    req->send_event(sm::sm_warn_timeout, nullptr);
    f.drain();
    while (f.transport->held_count() > 0) f.transport->release_held(0);
    f.drain();
    ASSERT_EQ(p.done_child(), req);
    EXPECT_TRUE(req->status().is_ok());
    const stats::Snapshot st = f.dev->stats().snapshot();
    EXPECT_EQ(st[stats::io_type::read].num_ops, 1u);
    EXPECT_EQ(st[stats::io_type::read].num_bytes, io::len(int64_t(r.len)));
    EXPECT_EQ(st[stats::io_type::read].in_flight, 0u);
    EXPECT_EQ(st[stats::io_type::read].slow, 1u);
    req->release();
    f.expect_clean();
  }
  // A fourth piece, or a piece past 258 blocks, is refused before any
  // machine is made.
  read_rig f(road_options{.sets = {{1, 2, 3}, {1, 2, 3}}});
  EXPECT_FALSE(ReadRequest::fits(*f.dev->state(), io::off(stripe - 4096), io::len(int64_t(2 * stripe + 8192))));
  read_rig one;
  EXPECT_FALSE(ReadRequest::fits(*one.dev->state(), io::off(0), io::len(int64_t(259 * B))));
  const auto res = one.read(0, 259 * B);
  EXPECT_EQ(res.answers, std::vector<int32_t>{-22});
  EXPECT_TRUE(res.nodes.empty());
}

// ---- the cache of writes in flight ----------------------------------------------------------

TEST(ReadRoad, CachedWritesServeTheirBlocks) {
  struct row {
    const char* name;
    uint64_t offset;
    uint32_t size;
    bool bypass;
    size_t messages;
  };
  // A write of blocks 1 and 2 stays in the cache (no flush notice yet).
  const row rows[] = {
      {"fully cached: no message", B, 2 * B, false, 0},
      {"partly cached: the whole range is read", 0, 4 * B, false, 1},
      {"bypass_cache reads the replica", B, 2 * B, true, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    read_rig f;
    ASSERT_TRUE(f.ok);
    for (uint64_t b = 0; b < 4; ++b) f.put_all({1, 2, 3}, b * B, uint32_t(20 + b), rr::ts(1, 1));
    const uint64_t w = f.submit(W, B, 2 * B);
    ASSERT_EQ(f.kernel.answers(w), std::vector<int32_t>{0});
    ASSERT_FALSE(f.dev->mounted_cache_.empty());
    std::vector<uint8_t> want = blocks_of({20, 21, 22, 23});
    std::memcpy(want.data() + B, f.data[w].data(), 2 * B);
    want = std::vector<uint8_t>(want.begin() + long(r.offset), want.begin() + long(r.offset + r.size));
    std::vector<uint8_t> got;
    size_t messages = 0;
    if (!r.bypass) {
      const auto res = f.read(r.offset, r.size);
      EXPECT_EQ(res.answers, std::vector<int32_t>{0});
      got = res.data;
      messages = res.nodes.size();
    } else {
      const size_t before = f.transport->sent_count();
      parent_machine p;
      gc::ptr<Device> d(f.dev.get());
      req::flags fl;
      fl.set(req::flag::bypass_cache);
      auto* req = new ReadRequest(*f.ds, d, io::range(io::off(r.offset), io::len(int64_t(r.size))),
                                  req::no_kernel_id, fl, true, p.m);
      req->run();
      f.drain();
      ASSERT_EQ(p.done_child(), req);
      got.resize(r.size);
      req->data().copy_out(got.data(), got.size());
      req->release();
      messages = f.transport->sent_count() - before;
      want = blocks_of({21, 22});
    }
    EXPECT_EQ(messages, r.messages);
    EXPECT_EQ(got, want);
    f.notify(sm::flush_complete, {1, 2, 3});
    f.expect_clean();
  }
}

// A write whose replicas have all written it back gives its pages up early
// but stays in the cache until its flush notice: a read of its blocks then
// gets them back from the replicas that acknowledged the write, instead of
// failing its cached piece and waiting for a resync that may never come.
// A replica answers a block without a live timestamp (time 0: forgotten, or
// a tombstone) once a newer write that passed by the cache, such as a
// repair write, is done everywhere; on a clean set that copy is no older
// than the write.
TEST(ReadRoad, CachedWritesWithoutPagesAreReadBackFromTheirReplicas) {
  enum class copy { newer, forgotten, tombstone };
  struct row {
    const char* name;
    bool unclean;
    uint64_t offset;
    uint32_t size;
    copy second;  // how the replicas answer the write's second block
  };
  const row rows[] = {
      {"clean set, the write's blocks only", false, B, 2 * B, copy::newer},
      {"clean set, the write inside a larger read", false, 0, 4 * B, copy::newer},
      {"set in resync, the write inside a larger read", true, 0, 4 * B, copy::newer},
      {"clean set, a block a later repair left without a timestamp", false, 0, 4 * B, copy::forgotten},
      {"clean set, a block a later repair left as a tombstone", false, B, 2 * B, copy::tombstone},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    road_options o;
    o.unclean = r.unclean;
    read_rig f(o);
    ASSERT_TRUE(f.ok);
    for (uint64_t b = 0; b < 4; ++b) f.put_all({1, 2, 3}, b * B, uint32_t(20 + b), rr::ts(1, 1));
    const uint64_t w = f.submit(W, B, 2 * B);
    ASSERT_EQ(f.kernel.answers(w), std::vector<int32_t>{0});
    const net::Timestamp written = f.body(f.writes()[0]).ts_;
    // The replicas hold the write now (newer than the write's own stamp).
    for (uint64_t b = 0; b < 2; ++b) {
      net::Timestamp t = rr::ts(1000, 1000);
      if (b == 1 && r.second == copy::forgotten) t = rr::ts(0, 0);
      if (b == 1 && r.second == copy::tombstone) t = rr::ts(written.version_, 0);
      for (uint32_t n : {1u, 2u, 3u})
        f.replicas.put(n, B + b * B,
                       std::vector<uint8_t>(f.data[w].begin() + long(b * B), f.data[w].begin() + long((b + 1) * B)),
                       t);
    }
    const uint64_t pages = f.pool.allocated_unsafe();
    f.notify(sm::writeback_complete, {1, 2, 3});
    ASSERT_LT(f.pool.allocated_unsafe(), pages);  // the write gave its pages back
    ASSERT_FALSE(f.dev->mounted_cache_.empty());
    std::vector<uint8_t> want = blocks_of({20, 21, 22, 23});
    std::memcpy(want.data() + B, f.data[w].data(), 2 * B);
    want = std::vector<uint8_t>(want.begin() + long(r.offset), want.begin() + long(r.offset + r.size));
    const auto res = f.read(r.offset, r.size, false);
    ASSERT_EQ(res.answers, std::vector<int32_t>{0});
    EXPECT_EQ(res.data, want);
    f.notify(sm::flush_complete, {1, 2, 3});
    EXPECT_TRUE(f.dev->mounted_cache_.empty());
    f.expect_clean();
  }
}

// When the write's data cannot be read back, the read is answered or waits
// for something that comes: on a clean set (no resync will run) it fails
// with the read-back's status at once; on a set in resync it waits for the
// resync's outcome without holding the write, which can meanwhile end and
// leave the cache, so that the restarted read goes to the replicas.
TEST(ReadRoad, AFailedReadBackOfACachedWriteNeverWaitsForNothing) {
  struct row {
    const char* name;
    bool unclean;
    net::Timestamp (*copy)(const net::Timestamp& written);  // the replicas' stamp of the write's block
  };
  const row rows[] = {
      {"clean set, only copies older than the write: -5",
       false,
       [](const net::Timestamp& t) { return rr::ts(t.version_ - 1, t.time_ + 1); }},
      {"set in resync, a copy without a timestamp: the read waits for the resync",
       true,
       [](const net::Timestamp&) { return rr::ts(0, 0); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    road_options o;
    o.unclean = r.unclean;
    read_rig f(o);
    ASSERT_TRUE(f.ok);
    const uint64_t w = f.submit(W, 0, B);
    ASSERT_EQ(f.kernel.answers(w), std::vector<int32_t>{0});
    const net::Timestamp written = f.body(f.writes()[0]).ts_;
    ASSERT_GT(written.version_, 0u);
    f.put_all({1, 2, 3}, 0, 7, r.copy(written));
    f.notify(sm::writeback_complete, {1, 2, 3});
    ASSERT_FALSE(f.dev->mounted_cache_.empty());
    ::testing::internal::CaptureStderr();
    const auto res = f.read(0, B, !r.unclean);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to recover async write data dev 42 off 0 len 4096 status -5"), std::string::npos)
        << log;
    if (!r.unclean) {
      EXPECT_EQ(res.answers, std::vector<int32_t>{-5});
      EXPECT_NE(log.find("dev 42 off 0: cached data of a write in flight could not be read back (-5): the read fails"),
                std::string::npos)
          << log;
      f.notify(sm::flush_complete, {1, 2, 3});
    } else {
      EXPECT_TRUE(res.answers.empty()) << "waits for the resync";
      EXPECT_NE(log.find("dev 42 off 0: the read waits for a resync of its set"), std::string::npos) << log;
      // The write's flush notices end it (its write-done records queue up):
      // the waiting read does not hold it.
      f.notify(sm::flush_complete, {1, 2, 3});
      EXPECT_TRUE(f.dev->mounted_cache_.empty());
      WriteDone::msg_accumulator* acc = f.ds->write_done().accumulator(net::node_id(1));
      EXPECT_TRUE(acc != nullptr && acc->queue().writes_since_mark() > 0) << "the waiting read keeps the write";
      f.resync_outcome(sm::resync_success);
      EXPECT_EQ(f.kernel.answers(res.unique), std::vector<int32_t>{0});
      EXPECT_EQ(f.kernel.reply_data(res.unique), rr::pattern(7));
    }
    f.expect_clean();
  }
}

// A current node that fails a write the others acknowledge keeps its older
// copy: reads must not take that copy alone, even when the node is the
// least loaded, until a resync has brought it up to date; then it serves
// reads alone again.
TEST(ReadRoad, AReplicaThatFailedAWriteIsNotReadAloneUntilResynced) {
  read_rig f;
  ASSERT_TRUE(f.ok);
  f.put_all({1, 2, 3}, 0, 5, rr::ts(1, 1));
  // Node 2 is the one a read would pick.
  f.ds->cluster_stats().op_started(net::node_id(1), 8192);
  std::vector<node_load> loads(4);
  loads[3].st_.pending_io_ = 8192;
  f.ds->cluster_stats().update_stats(loads.data(), uint32_t(loads.size()));
  ASSERT_EQ(f.read(0, B).nodes, std::vector<uint32_t>{2});

  f.transport->set_script(net::node_id(2), td::script{td::answer::fail, tq::Status::io_error, 0, 1});
  const uint64_t w = f.submit(W, 0, B);
  ASSERT_EQ(f.kernel.answers(w), std::vector<int32_t>{0}) << "acknowledged by nodes 1 and 3";
  // As the targets keep it: the write's version and time.
  const net::Timestamp written = rr::ts(f.body(f.writes()[0]).ts_.version_, f.body(f.writes()[0]).ts_.time_);
  for (uint32_t n : {1u, 3u}) f.replicas.put(n, 0, f.data[w], written);
  f.notify(sm::flush_complete, {1, 3});
  EXPECT_TRUE(f.dev->mounted_cache_.empty()) << "the write has ended";
  const rset_instance_ref after = f.sets[0]->get_instance();
  EXPECT_FALSE(after->clean_nodes().has(net::node_id(2), after->nodes()));
  EXPECT_EQ(f.sets[0]->state(), ReplicationSet::resync);

  for (int i = 0; i < 100; ++i) {
    const auto res = f.read(0, B);
    ASSERT_EQ(res.answers, std::vector<int32_t>{0}) << "read " << i;
    ASSERT_EQ(res.data, f.data[w]) << "read " << i << " from nodes " << ::testing::PrintToString(res.nodes);
  }

  // The resync copies the write to node 2; the node is clean again and
  // serves reads alone.
  f.replicas.put(2, 0, f.data[w], written);
  auto* resync = static_cast<ResyncStandIn*>(f.sets[0]->resync_request());
  ASSERT_NE(resync, nullptr);
  resync->release();
  f.drain();
  EXPECT_EQ(f.sets[0]->state(), ReplicationSet::clean);
  const rset_instance_ref clean = f.sets[0]->get_instance();
  EXPECT_TRUE(clean->clean_nodes().has(net::node_id(2), clean->nodes()));
  const auto res = f.read(0, B);
  EXPECT_EQ(res.nodes, std::vector<uint32_t>{2});
  EXPECT_EQ(res.data, f.data[w]);
  f.ds->cluster_stats().op_ended(net::node_id(1), 8192);
  f.expect_clean();
}

// ---- the best copy of a block ----------------------------------------------------------------

TEST(ReadRoad, TheBestCopyOfEachBlock) {
  struct copy {
    uint32_t node;
    uint32_t seed;
    net::Timestamp ts;
  };
  struct row {
    const char* name;
    bool unclean;
    std::vector<copy> copies;
    int32_t status;
    uint32_t want_seed;
    size_t repairs;
    std::vector<std::string> lines;      // expected in the log
    std::vector<std::string> no_lines;   // not expected
  };
  const std::string info = "recover block dev 42 off 0 from 2";
  const row rows[] = {
      {"a newer version wins and is repaired",
       true,
       {{1, 1, rr::ts(1, 5)}, {2, 2, rr::ts(2, 1)}, {3, 1, rr::ts(1, 5)}},
       0,
       2,
       1,
       {},
       {"recover block"}},
      {"equal timestamps: the copy without an error",
       true,
       {{1, 1, rr::ts(1, 5, 1)}, {2, 2, rr::ts(1, 5)}, {3, 3, rr::ts(1, 5, 1)}},
       0,
       2,
       1,
       {info},
       {}},
      {"a quorum without valid data",
       true,
       {{1, 1, rr::ts(1, 5, 1)}, {2, 2, rr::ts(1, 5, 1)}, {3, 3, rr::ts(1, 5, 1)}},
       -5,
       0,
       0,
       {"dev 42 off 0 read quorum without valid data", "unrecoverable error dev 42 off 0 len 4096"},
       {}},
      {"one node at a time, none without an error",
       false,
       {{1, 1, rr::ts(1, 5, 1)}, {2, 2, rr::ts(1, 5, 1)}, {3, 3, rr::ts(1, 5, 1)}},
       -5,
       0,
       0,
       {"unrecoverable error dev 42 off 0 len 4096"},
       {"read quorum without valid data"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    read_rig f(road_options{.unclean = r.unclean});
    for (const copy& c : r.copies) f.replicas.put(c.node, 0, rr::pattern(c.seed), c.ts);
    const size_t before = f.transport->sent_count();
    ::testing::internal::CaptureStderr();
    const auto res = f.read(0, 4096);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.answers, std::vector<int32_t>{r.status});
    if (r.status == 0)
      EXPECT_EQ(res.data, rr::pattern(r.want_seed));
    else
      EXPECT_TRUE(res.data.empty());  // an error reply carries no data
    EXPECT_EQ(f.writes_since(before).size(), r.repairs * 3);
    for (const auto& l : r.lines) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
    for (const auto& l : r.no_lines) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
    f.expect_clean();
  }
}

// ---- repair writes --------------------------------------------------------------------------

TEST(ReadRoad, DisagreeingBlocksAreRepairedByQuorumWrites) {
  struct row {
    const char* name;
    std::vector<uint32_t> failing_writes;  // nodes that answer the repair writes as `answer` says
    bool waits;
    td::script answer{td::answer::fail};
  };
  const row rows[] = {
      {"three one-block writes, the reply carries the best copies", {}, false},
      {"a failed write fails the piece, which waits for a resync", {2, 3}, true},
      {"a stale answer restarts that block's write, sent again to that node", {2}, false,
       td::script{td::answer::stale, tq::Status::io_error, 0, 1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    read_rig f(road_options{.unclean = true});
    for (uint64_t b = 0; b < 3; ++b) {
      f.put_all({1, 3}, b * B, uint32_t(b), rr::ts(1, 5));
      f.replicas.put(2, b * B, rr::pattern(uint32_t(10 + b)), rr::ts(1, 6));
    }
    // The reads are held; the writes meet the failures scripted after them.
    for (uint32_t n : {1u, 2u, 3u}) f.transport->set_script(net::node_id(n), td::script{td::answer::hold});
    const size_t before = f.transport->sent_count();
    const uint64_t u = f.next_unique++;
    f.issue(u, R, 0, 3 * B);
    ASSERT_EQ(f.transport->held_count(), 3u);
    for (uint32_t n : {1u, 2u, 3u}) f.transport->set_script(net::node_id(n), td::script{});
    for (uint32_t n : r.failing_writes) f.transport->set_script(net::node_id(n), r.answer);
    while (f.transport->held_count() > 0) f.transport->release_held(0);
    f.drain();
    const auto writes = f.writes_since(before);
    const bool again = r.answer.mode == td::answer::stale;
    // Three blocks, three nodes each (and the block node 2 answered stale
    // to node 2 again).
    ASSERT_EQ(writes.size(), again ? 10u : 9u);
    std::map<std::pair<uint32_t, uint64_t>, int> per_node_block;
    for (size_t i = 0; i < writes.size(); ++i) {
      const net::rdwr_req_body b = write_fx::body(writes[i]);
      const uint64_t blk = b.offset_.to_ulong() / B;
      ++per_node_block[{writes[i].node.val_, blk}];
      if (i < 9 && !again) {
        EXPECT_EQ(b.offset_.to_ulong(), (i / 3) * B);
      }
      EXPECT_EQ(b.size_.to_int(), int32_t(B));
      EXPECT_EQ(b.flags_ & 0x7u, 0x3u);  // flush and fua
      EXPECT_TRUE(b.flags_ & (1u << unsigned(req::flag::repair)));
      EXPECT_EQ(writes[i].credits, 2u);
      const auto& whole = writes[i].whole;
      ASSERT_GE(whole.size(), B);
      EXPECT_TRUE(std::equal(whole.end() - long(B), whole.end(), rr::pattern(uint32_t(10 + blk)).begin()));
    }
    int twice = 0;
    for (uint32_t n : {1u, 2u, 3u})
      for (uint64_t blk = 0; blk < 3; ++blk) {
        const int got = per_node_block[{n, blk}];
        EXPECT_EQ(got, got == 2 && n == 2 ? 2 : 1) << "node " << n << " block " << blk;
        twice += got == 2;
      }
    EXPECT_EQ(twice, again ? 1 : 0);
    if (!r.waits) {
      EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
      EXPECT_EQ(f.kernel.reply_data(u), blocks_of({10, 11, 12}));
    } else {
      EXPECT_TRUE(f.kernel.answers(u, false).empty());
      f.dev->send_to_active_requests(sm::resync_failure, dm::rset_id(0));
      f.drain();
      EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{-5});
    }
    f.expect_clean();
  }
}

// ---- faults in answers ------------------------------------------------------------------------

TEST(ReadRoad, CorruptOrMisshapenAnswersCountAsFailed) {
  struct row {
    const char* name;
    bool unclean;
    bool corrupt;  // else a wrong block count
    std::vector<uint32_t> nodes;
    std::string line;
  };
  const row rows[] = {
      {"a corrupt block: the next replica", false, true, {1, 2}, "block at 4096 from node 1 fails its checksum"},
      {"a wrong block count: the next replica", false, false, {1, 2}, "from node 1 carries 3 blocks for 2 asked"},
      {"a corrupt block with every node read: not counted", true, true, {1, 2, 3},
       "block at 4096 from node 1 fails its checksum"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    read_rig f(road_options{.unclean = r.unclean});
    for (uint64_t b = 0; b < 2; ++b) f.put_all({1, 2, 3}, b * B, uint32_t(30 + b), rr::ts(1, 1));
    if (r.corrupt)
      f.replicas.corrupt(1, B);
    else
      f.replicas.wrong_count(1);
    ::testing::internal::CaptureStderr();
    const auto res = f.read(0, 2 * B);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.nodes, r.nodes);
    EXPECT_EQ(res.answers, std::vector<int32_t>{0});
    EXPECT_EQ(res.data, blocks_of({30, 31}));  // never the corrupt copy
    EXPECT_NE(log.find(r.line), std::string::npos) << log;
    f.expect_clean();
  }
}

// ---- recovery reads ---------------------------------------------------------------------------

// A copy without a live timestamp (time 0) is taken only from a node that
// can hold nothing older than the write: one that acknowledged it and is
// current and clean, so that its timestamp went only because a write no
// older than its newest was done on every replica. A node that is stale
// (even on a read-only volume, whose plain reads take any current node), or
// no longer current, may answer time 0 for a block it never got.
TEST(ReadRoad, RecoveryReadsAcceptOnlyCopiesAsNewAsTheWrite) {
  struct row {
    const char* name;
    std::vector<std::vector<uint32_t>> sets;
    std::vector<uint32_t> acked;      // nodes that acknowledged the write
    std::vector<uint32_t> old_copy;   // nodes holding a copy older than the write
    std::vector<uint32_t> failing;
    int32_t status;
    std::vector<uint32_t> nodes;      // nodes read, in order
    bool replaced = false;            // a newer membership published before the read starts
    std::vector<uint32_t> no_ts = {};  // nodes answering time 0, with a copy of their own (seed 3)
    std::vector<uint32_t> stale = {};  // current nodes left out of the clean ones
    std::vector<uint32_t> gone = {};   // nodes no longer current
    bool readonly = false;
    uint32_t seed = 2;                 // the copy the requester gets
    std::vector<uint32_t> stale_later = {};  // left out of the clean nodes after the write bound its membership
    bool resynced_later = false;  // every node clean in a membership published after the write bound its own
  };
  const row rows[] = {
      {"an old copy is refused, the next node has the write", {{1, 2, 3}}, {1, 2, 3}, {1}, {}, 0, {1, 2}},
      {"only old copies: -5", {{1, 2, 3}}, {2}, {2}, {}, -5, {2}},
      {"no node with data: -112", {{1, 2, 3}}, {1, 3}, {}, {1, 3}, -112, {1, 3}},
      {"a set of one node takes any copy", {{1}}, {1}, {1}, {}, 0, {1}, false, {}, {}, {}, false, 1},
      {"the write's membership replaced since it bound it: read from its nodes", {{1, 2, 3}}, {1, 2, 3}, {1}, {}, 0,
       {1, 2}, true},
      {"clean set: a settled copy without a timestamp is taken", {{1, 2, 3}}, {1, 2, 3}, {}, {}, 0, {1}, false, {1},
       {}, {}, false, 3},
      {"read-only volume: a stale node's copy without a timestamp is refused", {{1, 2, 3}}, {1, 2, 3}, {}, {}, 0,
       {1, 2}, false, {1}, {1}, {}, true},
      {"read-only volume, every copy without a timestamp stale: -5", {{1, 2, 3}}, {1, 2}, {}, {}, -5, {1, 2}, false,
       {1, 2}, {1, 2}, {}, true},
      {"set in resync: a stale node's copy without a timestamp is refused", {{1, 2, 3}}, {1, 2, 3}, {}, {}, 0,
       {1, 2}, false, {1}, {1}},
      {"set in resync: a clean node's settled copy is taken", {{1, 2, 3}}, {1, 3}, {}, {}, 0, {1}, false, {1, 3},
       {2}, {}, false, 3},
      {"a node no longer current answers without a timestamp: refused", {{1, 2, 3}}, {1, 2, 3}, {}, {}, 0, {1, 2},
       false, {1}, {}, {1}},
      {"a node stale in the membership published since the write bound its own: refused", {{1, 2, 3}}, {1, 2, 3},
       {}, {}, 0, {1, 2}, false, {1}, {}, {}, false, 2, {1}},
      // A write bound while every node resynced (as at a coordinator's
      // restart) stays in the cache after the resync: once its nodes are
      // clean their settled copies are its data, else the range would stay
      // unreadable until the write leaves the cache.
      {"write bound in a resync of every node, clean since: a settled copy is taken", {{1, 2, 3}}, {1, 2, 3}, {},
       {}, 0, {1}, false, {1, 2, 3}, {1, 2, 3}, {}, false, 3, {}, true},
      {"write bound in a resync of every node, still resyncing: -5", {{1, 2, 3}}, {1, 2, 3}, {}, {}, -5, {1, 2, 3},
       false, {1, 2, 3}, {1, 2, 3}},
  };
  const net::Timestamp write_ts = rr::ts(3, 100);
  auto has = [](const std::vector<uint32_t>& v, uint32_t n) { return std::find(v.begin(), v.end(), n) != v.end(); };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    road_options o;
    o.sets = r.sets;
    o.readonly = r.readonly;
    read_rig f(o);
    ASSERT_TRUE(f.ok);
    for (uint32_t n : {1u, 2u, 3u}) {
      if (has(r.no_ts, n))
        f.replicas.put(n, 0, rr::pattern(3), rr::ts(0, 0));
      else if (has(r.old_copy, n))
        f.replicas.put(n, 0, rr::pattern(1), rr::ts(3, 99));
      else
        f.replicas.put(n, 0, rr::pattern(2), write_ts);
    }
    for (uint32_t n : r.failing) f.transport->set_script(net::node_id(n), td::script{td::answer::fail});
    if (!r.stale.empty() || !r.gone.empty()) {
      // The membership the write is bound to, as the control plane left it.
      const ReplicationSetInstance& now = *f.sets[0]->get_instance_ptr();
      auto* changed = new ReplicationSetInstance(now, now.version() + 1);
      dm::node_list clean, curr;
      for (uint32_t n : r.sets[0]) {
        if (!has(r.stale, n) && !has(r.gone, n)) clean.push_back(net::node_id(n));
        if (!has(r.gone, n)) curr.push_back(net::node_id(n));
      }
      changed->set_curr_nodes(curr);
      changed->set_clean_nodes(clean);
      f.sets[0]->set_instance(rset_instance_ref(changed, tq::ref_action::adopt));
    }
    // The write's own pointer to its membership, as it asks for the read.
    const gc::ptr<ReplicationSetInstance> inst(const_cast<ReplicationSetInstance*>(f.sets[0]->get_instance_ptr()));
    ASSERT_EQ(inst->min_read_size() == 1, r.stale.empty() || r.readonly);
    if (r.replaced) {
      f.sets[0]->set_instance(
          rset_instance_ref(new ReplicationSetInstance(*inst, inst->version() + 1), tq::ref_action::adopt));
      // One scan lets the published reference go: the old membership is
      // retired, and only the request below keeps it from the next sweep.
      sm::testing::settle(1);
      ASSERT_TRUE(inst->gc_pending());
    }
    if (r.resynced_later) {
      auto* later = new ReplicationSetInstance(*inst, inst->version() + 1);
      later->set_clean_nodes(inst->nodes());
      f.sets[0]->set_instance(rset_instance_ref(later, tq::ref_action::adopt));
    }
    if (!r.stale_later.empty()) {
      auto* later = new ReplicationSetInstance(*inst, inst->version() + 1);
      dm::node_list clean;
      for (uint32_t n : r.sets[0])
        if (!has(r.stale_later, n)) clean.push_back(net::node_id(n));
      later->set_clean_nodes(clean);
      f.sets[0]->set_instance(rset_instance_ref(later, tq::ref_action::adopt));
    }
    dm::node_subset acked;
    for (uint32_t n : r.acked) acked.add(inst->nodes().find(net::node_id(n)));
    parent_machine p;
    gc::ptr<Device> d(f.dev.get());
    const size_t before = f.transport->sent_count();
    ::testing::internal::CaptureStderr();
    auto* req = new RecoverDataReplRequest(*f.ds, d, inst, io::range(io::off(0), io::len(int64_t(B))), write_ts,
                                           acked, *p.m);
    req->run();
    f.drain();
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<uint32_t> nodes;
    auto sent = f.transport->sent_messages();
    for (size_t i = before; i < sent.size(); ++i) {
      nodes.push_back(sent[i].node.val_);
      // A clean read would have the replicas answer time 0 for every block.
      EXPECT_FALSE(f.body(sent[i]).flags_ & (1u << unsigned(req::flag::read_clean))) << "node " << nodes.back();
    }
    EXPECT_EQ(nodes, r.nodes);
    size_t reads = 0;
    for (auto& e : p.m->log) {
      if (e.event != sm::data_read) continue;
      ++reads;
      std::unique_ptr<io::async_data_resp> resp(static_cast<io::async_data_resp*>(e.data));
      EXPECT_EQ(resp->status().value(), r.status);
      if (r.status != 0 || !resp->status().is_ok()) continue;
      std::vector<uint8_t> got(B);
      resp->iter().copy_out(got.data(), got.size());
      EXPECT_EQ(got, rr::pattern(r.seed));
    }
    EXPECT_EQ(reads, 1u);  // exactly one data_read
    const bool warned = log.find("Failed to recover async write data dev 42 off 0 len 4096 status") != std::string::npos;
    EXPECT_EQ(warned, r.status != 0) << log;
    f.expect_clean();
  }
}

// ---- replies ------------------------------------------------------------------------------------

TEST(ReadRoad, ExtentReadsCopyOnlyOnSuccessAndReportOnce) {
  struct row {
    const char* name;
    bool fail;  // every copy of the block is in error
    int32_t status;
  };
  const row rows[] = {{"success copies the data", false, 0}, {"failure leaves the buffer", true, -5}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    read_rig f;
    f.put_all({1, 2, 3}, 8192, 44, rr::ts(1, 1, r.fail ? 1 : 0));
    std::vector<uint8_t> buf(B, 0xEE);
    f.ds->process_grpc_request(f.dev.get(), grpc::rdwr_req::read_request(buf.data(), io::len(int64_t(B)),
                                                                         io::off(8192), 901));
    f.drain();
    const auto done = f.cluster->completions();
    size_t n = 0;
    for (const auto& c : done)
      if (c.op == 901) {
        ++n;
        EXPECT_EQ(c.status.value(), r.status);
      }
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf, r.fail ? std::vector<uint8_t>(B, 0xEE) : rr::pattern(44));
    f.expect_clean();
  }
}

// ---- partial blocks of writes ----------------------------------------------------------------------

TEST(ReadRoad, WritesMergeTheirPartialBlocks) {
  struct row {
    const char* name;
    uint64_t offset;
    uint32_t size;
    size_t reads;
    bool fail;  // the replicas hold the blocks in error: the read fails
  };
  const row rows[] = {
      {"inside one block, both ends unaligned: one read", 100, 200, 1, false},
      {"two blocks with unaligned ends: both merged", 2000, 4000, 2, false},
      {"aligned: no read", B, 2 * B, 0, false},
      {"a failed partial read ends the write with its status (each node tried once)", 100, 200, 3, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    read_rig f;
    ASSERT_TRUE(f.ok);
    for (uint64_t b = 0; b < 3; ++b) f.put_all({1, 2, 3}, b * B, uint32_t(50 + b), rr::ts(1, 1, r.fail ? 1 : 0));
    const size_t before = f.transport->sent_count();
    const uint64_t u = f.submit(W, r.offset, r.size);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{r.fail ? -5 : 0});
    size_t reads = 0;
    auto sent = f.transport->sent_messages();
    for (size_t i = before; i < sent.size(); ++i) reads += sent[i].id == MsgId::read;
    EXPECT_EQ(reads, r.reads);
    const auto writes = f.writes_since(before);
    if (r.fail) {
      EXPECT_TRUE(writes.empty());
    } else {
      ASSERT_EQ(writes.size(), 3u);
      const io::range blocks = io::range(io::off(r.offset), io::len(int64_t(r.size))).align(io::len(int64_t(B)));
      std::vector<uint8_t> want;
      for (uint64_t b = blocks.start().to_ulong() / B; b < blocks.end().to_ulong() / B; ++b) {
        auto p = rr::pattern(uint32_t(50 + b));
        want.insert(want.end(), p.begin(), p.end());
      }
      std::memcpy(want.data() + (r.offset - blocks.start().to_ulong()), f.data[u].data(), r.size);
      const net::rdwr_req_body body = write_fx::body(writes[0]);
      EXPECT_EQ(body.offset_.to_ulong(), blocks.start().to_ulong());
      EXPECT_EQ(uint64_t(body.size_.to_int()), blocks.len().to_ulong());
      const auto& whole = writes[0].whole;
      ASSERT_GE(whole.size(), want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), whole.end() - long(want.size())));
    }
    f.notify(sm::flush_complete, {1, 2, 3});
    EXPECT_TRUE(f.dev->mounted_cache_.empty());
    f.expect_clean();
  }
}

}  // namespace
