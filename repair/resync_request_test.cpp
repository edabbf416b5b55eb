/*
 * Runs a ResyncRequest against the resync_fx fixture and checks what it sends, counts, proposes
 * and ends with. The table-driven merge test feeds per-node timestamp records in and compares the
 * ranges, releases and requests that come out. The outcome tests play the control plane and the
 * transport by hand: they start a request, send it events or let held replies go, drain the
 * fixture, and then look at ended() and status(). A request is released by the test itself, after
 * its last use.
 */
#include "repair/resync_request.h"

#include <gtest/gtest.h>

#include <set>

#include "repair/resync_test_util.h"
#include "runtime/data_buf_test_util.h"

namespace {

using namespace resync_testing;

// ---- the merge ------------------------------------------------------------------

struct merge_case {
  const char* name;
  // Node numbers of the set instance the case starts from. A node in next but not in clean has its
  // timestamps read.
  std::vector<uint32_t> curr, next, clean;
  // Keyed by node, then by block number. A block absent from a node's map is a missing record,
  // which counts as a difference.
  std::map<uint32_t, node_records> records;
  // Per node, the blocks at which a reply stops early. With {2, {0}} node 2's first reply ends at
  // block 0, so block 1 takes a second request.
  std::map<uint32_t, std::vector<uint64_t>> batch_ends;
  bool async_replay;
  std::vector<std::pair<uint64_t, uint32_t>> ranges;  // first block, block count
  std::vector<uint64_t> released;                      // blocks every listed node is told done
  std::vector<size_t> timestamp_requests;              // per node 1..3
  // Has a default so that rows without cached writes can leave it out.
  std::vector<uint64_t> cached = {};                   // blocks under a write in flight
};

// Covers the half-open span from first to first + n: run_of(10, 256, a) fills blocks 10 to 265.
node_records run_of(uint64_t first, uint64_t n, net::Timestamp t) {
  node_records r;
  for (uint64_t b = first; b < first + n; ++b) r[b] = t;
  return r;
}

// On a block present in both, b's record wins. That is how a row changes single blocks of a longer
// run.
node_records join(node_records a, const node_records& b) {
  for (auto& [k, v] : b) a[k] = v;
  return a;
}

dm::node_list list_of(const std::vector<uint32_t>& v) {
  dm::node_list l;
  for (uint32_t n : v) l.push_back(net::node_id(n));
  return l;
}

// Each row gets its own fixture, so flags, cached buffers and budgets don't carry over from one
// case to the next.
TEST(ResyncMerge, RangesReleasesAndCounters) {
  const net::Timestamp a = ts(5, 100), b = ts(5, 200);
  const std::vector<uint32_t> all{1, 2, 3};
  const std::vector<merge_case> cases = {
      {"a node missing a record makes the block differ",
       all, all, {},
       {{1, {{0, a}, {1, a}}}, {2, {{0, a}, {1, a}}}, {3, {{0, a}}}},
       {}, false, {{1, 1}}, {0}, {1, 1, 1}},
      {"records differing only in node and error fields are equal",
       all, all, {},
       {{1, {{4, ts(5, 100, 1, 0)}}}, {2, {{4, ts(5, 100, 2, 7)}}}, {3, {{4, ts(5, 100, 3, 0)}}}},
       {}, false, {}, {4}, {1, 1, 1}},
      {"256 adjacent differing blocks form one range",
       all, all, {},
       {{1, run_of(10, 256, a)}, {2, run_of(10, 256, b)}, {3, run_of(10, 256, a)}},
       {}, false, {{10, 256}}, {}, {1, 1, 1}},
      {"a 257th adjacent block opens a second range",
       all, all, {},
       {{1, run_of(10, 257, a)}, {2, run_of(10, 257, b)}, {3, run_of(10, 257, a)}},
       {}, false, {{10, 256}, {266, 1}}, {}, {1, 1, 1}},
      {"one agreeing block between two differing ones closes the range",
       all, all, {},
       {{1, run_of(0, 3, a)}, {2, join(run_of(0, 3, a), {{0, b}, {2, b}})}, {3, run_of(0, 3, a)}},
       {}, false, {{0, 1}, {2, 1}}, {1}, {1, 1, 1}},
      {"a batch ending at the block in hand is refilled before the next block",
       all, all, {},
       {{1, run_of(0, 2, a)}, {2, run_of(0, 2, a)}, {3, run_of(0, 2, a)}},
       {{2, {0}}}, false, {}, {0, 1}, {1, 2, 1}},
      {"with the membership changing agreeing blocks are left alone",
       {1, 2}, {1, 2}, {},
       {{1, join(run_of(0, 2, a), {{5, a}})}, {2, run_of(0, 2, a)}},
       {}, false, {{5, 1}}, {}, {1, 1, 0}},
      {"during an asynchronous replay each agreeing block is released through its lock",
       all, all, {},
       {{1, run_of(0, 3, a)}, {2, join(run_of(0, 3, a), {{1, b}})}, {3, run_of(0, 3, a)}},
       {}, true, {{1, 1}}, {0, 2}, {1, 1, 1}},
      {"during an asynchronous replay a block under a cached write is not released",
       all, all, {},
       {{1, run_of(0, 3, a)}, {2, run_of(0, 3, a)}, {3, run_of(0, 3, a)}},
       {}, true, {}, {0, 1}, {1, 1, 1}, {2}},
  };
  for (const merge_case& c : cases) {
    SCOPED_TRACE(c.name);
    resync_fx f;
    f.records = c.records;
    f.batch_ends = c.batch_ends;
    // Set before the start so that the whole resync runs with a replay in progress; agreeing
    // blocks must then go through ResyncReleaseTimestamps.
    if (c.async_replay) f.set->async_replay_in_progress_ = 1;
    // Holds the references to the buffers for as long as the device's cache lists them.
    std::vector<io::data_buf::ref> in_flight;
    for (uint64_t blk : c.cached) {
      // The buffer spans exactly one 4096-byte block: block 2 is bytes 8192 up to 12288.
      in_flight.push_back(io::testing::make_buf(blk * 4096, blk * 4096 + 4096, 'w'));
      f.dev->mounted_cache_.add(*in_flight.back());
    }
    // The counters are compared as differences from this reading, so their starting values don't
    // matter.
    const auto before = f.set->resync_stats();
    recorded_resync* r = f.start(f.instance(list_of(c.curr), list_of(c.next), list_of(c.clean)));
    ResyncRequest* done = f.ended();
    // On a hang ended() doesn't return r, and the message names the state the machine stopped in.
    ASSERT_EQ(done, r) << r->table().state_names_[r->state()];
    EXPECT_EQ(r->status(), tq::Status::ok);

    std::vector<std::pair<uint64_t, uint32_t>> got;
    for (const auto& g : r->ranges) {
      // Offsets are in bytes and the table is in blocks: the second range of the 257-block case
      // starts at 1089536, which gives 266.
      got.emplace_back(g.offset / 4096, g.blocks);
      EXPECT_EQ(g.views.size(), c.next.size()) << "one view per next node";
      for (const auto& v : g.views) EXPECT_EQ(v.size(), g.blocks) << "views stay parallel";
    }
    EXPECT_EQ(got, c.ranges);

    // A released block is expected at all three nodes, one block per record: releasing 0 and 2
    // makes six entries.
    std::vector<wd> want;
    for (uint64_t blk : c.released)
      for (uint32_t n : all) want.push_back(wd{n, blk, 1});
    // The list was built block by block, so it is sorted before the comparison, which depends on
    // order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(f.write_dones(), want);
    EXPECT_EQ(f.write_dones_queued(), 0u) << "the releases leave as the resync ends";

    // Counters: one processed timestamp per record, one done block per
    // node per released block.
    for (uint32_t n : all) {
      const uint64_t recs = c.records.count(n) ? c.records.at(n).size() : 0;
      const bool next = std::find(c.next.begin(), c.next.end(), n) != c.next.end();
      // A node outside next isn't read, so its count must stay at 0 even if it is a member
      // otherwise, as node 3 is when the membership is changing.
      EXPECT_EQ(f.stat(n, 0) - before.at(n).timestamps_processed_.load(), next ? recs : 0) << "node " << n;
      EXPECT_EQ(f.stat(n, 1) - before.at(n).blocks_timestamp_done_.load(), c.released.size()) << "node " << n;
    }
    for (uint32_t n : all) {
      size_t asked = 0;
      for (auto& m : f.sent(MsgId::get_timestamps)) asked += m.node.val_ == n;
      EXPECT_EQ(asked, c.timestamp_requests.at(n - 1)) << "node " << n;
    }
    // Whatever the ranges and releases reserved must be back by the time the request has ended.
    EXPECT_EQ(f.env.budgets->write_requests.allocated(), 0u);
    EXPECT_EQ(f.env.budgets->read_mem.allocated(), 0u);
    EXPECT_EQ(f.env.budgets->resync_mem.allocated(), 0u);
    // Must come before in_flight drops its references at the end of the iteration.
    for (auto& b : in_flight) f.dev->mounted_cache_.remove(*b);
    r->release();
  }
}

// ---- request outcomes -------------------------------------------------------------

TEST(ResyncOutcome, TrivialResyncFlushesAndProposesWithoutTimestamps) {
  resync_fx f;
  // All next nodes are clean, so there is nothing to compare and the scan with its first flush is
  // skipped.
  ResyncRequest* r = f.start(f.instance({1, 2}, {1, 2, 3}, {1, 2, 3}));
  EXPECT_TRUE(f.sent(MsgId::get_timestamps).empty());
  EXPECT_EQ(f.flush->quiesce, std::vector<bool>{true}) << "one flush, with quiesce";
  EXPECT_TRUE(f.flush->held_exclusive);
  ASSERT_EQ(f.cluster->proposals().size(), 1u);
  const auto p = f.cluster->proposals().back();
  EXPECT_EQ(p.token, f.set->resync_token());
  EXPECT_EQ(p.state.repl_sets.at(0).curr_nodes, f.set->get_instance()->next_nodes());
  EXPECT_EQ(f.ended(), nullptr) << "waits for the answer";
  // The request stays in wait after proposing; this event stands for the control plane's
  // acceptance.
  r->send_event(sm::cdb_update_success, nullptr);
  f.drain();
  ASSERT_EQ(f.ended(), r);
  EXPECT_EQ(r->status(), tq::Status::ok);
  r->release();
}

TEST(ResyncOutcome, FewerNextNodesThanReadQuorumEndsNeedsRetry) {
  resync_fx f;
  ResyncRequest* r = f.start(f.instance({1, 2, 3}, {1}, {}));
  ASSERT_EQ(f.ended(), r);
  EXPECT_EQ(r->status(), tq::Status::needs_retry);
  EXPECT_TRUE(f.sent(MsgId::get_timestamps).empty());
  // The plain flush ahead of the scan and the quiescing one at the end both run, although no
  // timestamps are read.
  EXPECT_EQ(f.flush->quiesce, (std::vector<bool>{false, true}));
  EXPECT_TRUE(f.cluster->proposals().empty());
  r->release();
}

TEST(ResyncOutcome, RejectedProposalIsMadeAgainAfterANewerVersion) {
  for (bool change_next : {false, true}) {
    SCOPED_TRACE(change_next ? "next nodes changed meanwhile" : "same next nodes");
    resync_fx f;
    ResyncRequest* r = f.start(f.instance({1, 2}, {1, 2, 3}, {}));
    ASSERT_EQ(f.cluster->proposals().size(), 1u);
    r->send_event(sm::cdb_update_failed, nullptr);
    f.drain();
    // The set still has its old version here, so the event alone must not bring a second proposal.
    r->send_event(sm::version_change, nullptr);
    f.drain();
    EXPECT_EQ(f.cluster->proposals().size(), 1u) << "no newer version yet";
    // Keeps the old instance alive past set_instance, so that i->version() below still gives the
    // version of the first proposal.
    const rset_instance_ref i = f.set->get_instance();
    auto* n = new ReplicationSetInstance(*i, i->version() + 1);
    if (change_next) n->set_next_nodes(dm::node_list{net::node_id(1), net::node_id(2)});
    // Adopting hands over the reference the new instance was created with, rather than adding
    // another.
    f.set->set_instance(rset_instance_ref(n, tq::ref_action::adopt));
    f.drain();
    r->send_event(sm::version_change, nullptr);
    f.drain();
    if (change_next) {
      EXPECT_EQ(f.cluster->proposals().size(), 1u);
      ASSERT_EQ(f.ended(), r);
      // The proposal was for next nodes {1, 2, 3}; with {1, 2} now in place it no longer applies,
      // so the request gives up instead of proposing again.
      EXPECT_EQ(r->status(), tq::Status::stale);
    } else {
      EXPECT_EQ(f.cluster->proposals().size(), 2u);
      EXPECT_EQ(f.cluster->proposals().back().state.version, i->version() + 1);
      r->send_event(sm::cdb_update_success, nullptr);
      f.drain();
      ASSERT_EQ(f.ended(), r);
      EXPECT_EQ(r->status(), tq::Status::ok);
    }
    r->release();
  }
}

TEST(ResyncOutcome, ShutdownDuringTheScanEndsOnceRepliesAreIn) {
  resync_fx f;
  // Holding the replies keeps the request in its scan, with one request outstanding per node, when
  // the shutdown arrives.
  for (uint32_t n : {1, 2, 3}) f.transport->set_script(net::node_id(n), td::script{td::answer::hold});
  ResyncRequest* r = f.start(f.instance({1, 2, 3}, {1, 2, 3}, {}));
  ASSERT_EQ(f.transport->held_count(), 3u);
  r->send_event(sm::shutdown, nullptr);
  f.drain();
  EXPECT_EQ(f.ended(), nullptr) << "replies outstanding";
  // Position 0 is used each time, since the held list closes up as replies leave it. After these
  // two, one reply is still outstanding.
  f.transport->release_held(0);
  f.transport->release_held(0);
  f.drain();
  EXPECT_EQ(f.ended(), nullptr);
  f.transport->release_held(0);
  f.drain();
  ASSERT_EQ(f.ended(), r);
  EXPECT_EQ(r->status(), tq::Status::io_error);
  EXPECT_TRUE(f.cluster->proposals().empty());
  r->release();
}

TEST(ResyncOutcome, MalformedOrFailedTimestampRepliesEndTheScan) {
  struct row {
    const char* name;
    td::script script;
    node_records records;  // node 2's
    tq::Status want;
  };
  const std::vector<row> rows = {
      {"a failure status is kept", td::script{td::answer::fail, tq::Status::io_error}, {}, tq::Status::io_error},
      {"stale is kept", td::script{td::answer::stale, tq::Status::ok, 9}, {}, tq::Status::stale},
      {"a record of another set is malformed", td::script{}, {}, tq::Status::io_error},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    resync_fx f;
    f.transport->set_script(net::node_id(2), w.script);
    // The rows with a failing script are answered by that script; a reply with a bad record has to
    // be built here.
    if (w.script.mode == td::answer::ok)
      f.transport->set_responder([](net::node_id node, MsgId id, const rpc&, rpc& reply) {
        // Returning false declines the message, so this responder answers nothing but
        // get_timestamps.
        if (id != MsgId::get_timestamps) return false;
        net::TimestampRecord rec;
        // Node 2's record names set 5 while the others name set 0, so the error can come from node
        // 2 alone.
        rec.bl_ = net::BlockLocator{42, io::off(0), node.val_ == 2 ? dm::rset_id(5) : dm::rset_id(0), 0};
        rec.ts_ = ts(5, 1);
        auto* h = reply.make_request_size<net::get_timestamps_resp>(net::get_timestamps_resp::size(1), tq::Status::ok,
                                                                    1u, 1u, uint64_t(1));
        // The record goes directly behind the fixed header, in the room that size(1) added for it.
        std::memcpy(reinterpret_cast<uint8_t*>(h) + sizeof(*h), &rec, sizeof(rec));
        return true;
      });
    ResyncRequest* r = f.start(f.instance({1, 2, 3}, {1, 2, 3}, {}));
    ASSERT_EQ(f.ended(), r);
    EXPECT_EQ(r->status(), w.want);
    EXPECT_TRUE(f.cluster->proposals().empty());
    r->release();
  }
}

}  // namespace

namespace {

// The set's own flush in place of the double: the quiescing flush keeps
// the set's modify barrier until the resync has its answer to the proposal.
TEST(ResyncOutcome, TrivialResyncWithTheSetsFlush) {
  resync_fx f;
  // The request keeps its own copy of the environment, so the flusher has to be replaced before
  // the start.
  f.env.flusher = repair::make_rset_flusher();
  ResyncRequest* r = f.start(f.instance({1, 2}, {1, 2, 3}, {1, 2, 3}));
  ASSERT_EQ(f.cluster->proposals().size(), 1u);
  // A null result means the barrier is held exclusively and no writer could enter while the
  // proposal is open.
  EXPECT_EQ(f.set->modify_barrier_.try_enter(), nullptr) << "the set stays quiet through the proposal";
  r->send_event(sm::cdb_update_success, nullptr);
  f.drain();
  ASSERT_EQ(f.ended(), r);
  EXPECT_EQ(r->status(), tq::Status::ok);
  f.drain();
  auto in = f.set->modify_barrier_.try_enter();
  EXPECT_NE(in, nullptr) << "and is let go at the end";
  // Undoes the successful entry, so that the barrier isn't left occupied when the fixture goes
  // away.
  if (in) f.set->modify_barrier_.leave(in);
  r->release();
}

}  // namespace
