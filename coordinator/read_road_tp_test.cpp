// The read road's tq_request events as a private tracing session records
// them: this program's replica-choice, cutting, faulty-answer, recovery and
// extent-read cases (read_request_test.cpp) run under the session. Every
// read leaves its request, each of its pieces naming the read, one send per
// replica read, the checksums of every answer it verified, and (without a
// parent) one answer to its origin, with the request's own numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runtime/sm_type_ids.h"
#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::PrivateLttng;
using tq::trace::testing::Record;
using tq::trace::testing::field;
using tq::trace::testing::Recording;
using tq::trace::testing::record_run;
using tq::trace::testing::record_self;

// The value of field `name` in a record's payload ("" when absent).
std::string event(const Record& r) { return r.event.substr(r.event.find(':') + 1); }

// One read as recorded: its head (rr_id_req, or the recovery read's piece)
// and every later record of it or of its pieces.
struct read_records {
  const Record* head = nullptr;
  std::set<std::string> sms;  // the read and its pieces
  std::vector<const Record*> pieces, sends, chksums, done;
  std::vector<const Record*> repairs;     // quorum writes of its pieces
  std::vector<const Record*> mismatches;  // copies a recovery read refused
};

// The machine id of a record, as the hex fields show it.
std::string sm_of(const Record& r) {
  if (r.event != "tq_request:ts_mismatch") return field(r, "sm");
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(std::stoull(field(r, "sm"))));
  return buf;
}

std::vector<read_records> per_read(const std::vector<Record>& all) {
  std::vector<read_records> out;
  for (const Record& r : all) {
    const std::string e = event(r);
    const bool own_piece = e == "rr_repl_id_req" && !out.empty() && out.back().sms.count(field(r, "parent_sm"));
    if (e == "rr_id_req" || (e == "rr_repl_id_req" && !own_piece)) {
      out.emplace_back();
      out.back().head = &r;
      out.back().sms.insert(field(r, "sm"));
    }
    if (out.empty()) continue;
    read_records& x = out.back();
    if (e == "rr_repl_id_req") {
      x.pieces.push_back(&r);
      x.sms.insert(field(r, "sm"));
    } else if (e == "wr_repl_id_req") {
      EXPECT_EQ(x.sms.count(field(r, "parent_sm")), 1u) << "a repair of no read in flight: " << r.payload;
      x.repairs.push_back(&r);
    } else if (x.sms.count(sm_of(r)) == 0) {
      ADD_FAILURE() << "a record of no read in flight: " << r.event << " " << r.payload;
    } else if (e == "rr_send_read_sm") {
      x.sends.push_back(&r);
    } else if (e == "rrr_chksum") {
      x.chksums.push_back(&r);
    } else if (e == "rr_id_req_done") {
      x.done.push_back(&r);
    } else if (e == "ts_mismatch") {
      x.mismatches.push_back(&r);
    }
  }
  return out;
}

std::vector<std::string> fields(const std::vector<const Record*>& recs, const std::string& name, bool sorted = false) {
  std::vector<std::string> out;
  for (const Record* r : recs) out.push_back(field(*r, name));
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> strs(const std::vector<uint64_t>& v) {
  std::vector<std::string> out;
  for (uint64_t x : v) out.push_back(std::to_string(x));
  return out;
}

TEST(ReadRoadTracepoints, EveryReadPieceAndAnswerAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:rr*,tq_request:ts_mismatch,tq_request:wr_repl_id_req", "ReadRoad.ClusterStatsChooseTheReplicaAndFailuresMoveOn:"
                              "ReadRoad.CuttingAtStripesAndTheMemoryReservation:"
                              "ReadRoad.DisagreeingBlocksAreRepairedByQuorumWrites:"
                              "ReadRoad.CorruptOrMisshapenAnswersCountAsFailed:"
                              "ReadRoad.RecoveryReadsAcceptOnlyCopiesAsNewAsTheWrite:"
                              "ReadRoad.ExtentReadsCopyOnlyOnSuccessAndReportOnce",
                             std::chrono::milliseconds(240000));
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);

  // Volume 42 mounted on node 1; a kernel read's id is 100 (a fresh
  // fixture per case), reads without one carry all ones.
  constexpr uint64_t stripe = 512 * 1024, B = 4096;
  const std::string none = std::to_string(~uint64_t(0));
  enum kind { kernel, with_parent, extent, recovery };
  struct want {
    kind k;
    uint64_t offset, size;
    std::vector<uint64_t> pieces;    // piece starts
    std::vector<uint64_t> peers;     // reads sent, in order
    std::vector<uint64_t> verified;  // answers whose checksums were checked
    int status;                      // the answer to the origin (kernel, extent)
    // One node read at a time (the set is clean): the sends and answers
    // come in this order. Otherwise the pieces or replicas are read at
    // once and only the sets are compared.
    bool one_at_a_time = true;
    bool clean = true;  // the pieces carry read_clean
    std::vector<uint64_t> repairs = {};  // offsets of the one-block quorum writes
    size_t mismatches = 0;               // copies refused as older than the write
    bool refused_without_ts = false;     // the refused copies answered time 0 (else 3/99)
  };
  const want wants[] = {
      // Replica choice: the least loaded node, then the untried ones; all
      // three failing ends with the failed resync's -5.
      {kernel, 8192, B, {8192}, {1}, {1}, 0},
      {kernel, 8192, B, {8192}, {3}, {3}, 0},
      {kernel, 8192, B, {8192}, {1, 3}, {3}, 0},
      {kernel, 8192, B, {8192}, {1, 2, 3}, {3}, 0},
      {kernel, 8192, B, {8192}, {1, 2, 3}, {}, -5},
      // Cutting at stripes (a parent, no answer of its own); the 259-block
      // read is refused before any request is made.
      {with_parent, B, 8192, {B}, {1}, {1}, 0},
      // Three pieces at once: each books the least loaded node.
      {with_parent, stripe - B, stripe + 8192, {stripe - B, stripe, 2 * stripe}, {1, 2, 3}, {1, 2, 3}, 0, false},
      {with_parent, stripe - B, 2 * stripe + B, {stripe - B, stripe, 2 * stripe}, {1, 2, 3}, {1, 2, 3}, 0, false},
      // Three disagreeing blocks of an unclean set: three repair writes;
      // when they fail the piece waits, and the failed resync ends it; one
      // answered stale is sent again.
      {kernel, 0, 3 * B, {0}, {1, 2, 3}, {1, 2, 3}, 0, false, false, {0, B, 2 * B}},
      {kernel, 0, 3 * B, {0}, {1, 2, 3}, {1, 2, 3}, -5, false, false, {0, B, 2 * B}},
      // A repair write answered stale restarts on the newer version.
      {kernel, 0, 3 * B, {0}, {1, 2, 3}, {1, 2, 3}, 0, false, false, {0, B, 2 * B}},
      // Faulty answers: a corrupt one was verified, a misshapen one never.
      {kernel, 0, 2 * B, {0}, {1, 2}, {1, 2}, 0},
      {kernel, 0, 2 * B, {0}, {1, 2}, {2}, 0},
      // With every node read, the corrupt copy is not counted and the
      // node's two blocks are rewritten.
      {kernel, 0, 2 * B, {0}, {1, 2, 3}, {1, 2, 3}, 0, false, false, {0, B}},
      // Recovery reads: one node at a time among those that acknowledged.
      {recovery, 0, B, {0}, {1, 2}, {1, 2}, 0, true, true, {}, 1},
      {recovery, 0, B, {0}, {2}, {2}, 0, true, true, {}, 1},
      {recovery, 0, B, {0}, {1, 3}, {}, 0},
      {recovery, 0, B, {0}, {1}, {1}, 0},
      // ... also under a membership replaced since the write bound it.
      {recovery, 0, B, {0}, {1, 2}, {1, 2}, 0, true, true, {}, 1},
      // Copies without a timestamp: taken from a current, clean node only.
      {recovery, 0, B, {0}, {1}, {1}, 0},
      {recovery, 0, B, {0}, {1, 2}, {1, 2}, 0, true, true, {}, 1, true},
      {recovery, 0, B, {0}, {1, 2}, {1, 2}, 0, true, true, {}, 2, true},
      {recovery, 0, B, {0}, {1, 2}, {1, 2}, 0, true, true, {}, 1, true},
      {recovery, 0, B, {0}, {1}, {1}, 0},
      {recovery, 0, B, {0}, {1, 2}, {1, 2}, 0, true, true, {}, 1, true},
      {recovery, 0, B, {0}, {1, 2}, {1, 2}, 0, true, true, {}, 1, true},
      // ... and from one resynced since the write bound a membership
      // without clean nodes; refused from all three while they resync.
      {recovery, 0, B, {0}, {1}, {1}, 0},
      {recovery, 0, B, {0}, {1, 2, 3}, {1, 2, 3}, 0, true, true, {}, 3, true},
      // Extent reads answer the control plane.
      {extent, 8192, B, {8192}, {1}, {1}, 0},
      {extent, 8192, B, {8192}, {1, 2, 3}, {1, 2, 3}, -5},
  };
  const auto reads = per_read(run.records);
  ASSERT_EQ(reads.size(), std::size(wants));
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE("read " + std::to_string(i));
    const want& x = wants[i];
    const read_records& r = reads[i];
    const Record& head = *r.head;
    const std::string sm = field(head, "sm");
    EXPECT_EQ(field(head, "identity"), "1");
    EXPECT_EQ(field(head, "gid"), "42");
    EXPECT_EQ(field(head, "offset"), std::to_string(x.offset));
    EXPECT_EQ(field(head, "size"), std::to_string(x.size));
    const uint64_t head_flags = std::stoull(field(head, "flags"));
    if (x.k == recovery) {
      EXPECT_EQ(event(head), "rr_repl_id_req");
      EXPECT_EQ(field(head, "type"), std::to_string(int(sm::type_id::RecoverDataReplRequest)));
      EXPECT_NE(field(head, "parent_sm"), sm);  // the write that asked
      EXPECT_TRUE(head_flags & (1u << 20)) << "bypasses the cache";
    } else {
      EXPECT_EQ(event(head), "rr_id_req");
      EXPECT_EQ(field(head, "type"), std::to_string(int(sm::type_id::ReadRequest)));
      EXPECT_EQ(field(head, "parent_sm") == "0x0", x.k != with_parent);
      EXPECT_EQ(field(head, "unique_id"), x.k == kernel ? "100" : none);
      // The read is the piece of its first stripe; the others name it.
      ASSERT_EQ(r.pieces.size(), x.pieces.size());
      EXPECT_EQ(field(*r.pieces[0], "sm"), sm);
      for (size_t p = 0; p < r.pieces.size(); ++p) {
        EXPECT_EQ(field(*r.pieces[p], "parent_sm"), sm);
        EXPECT_EQ(field(*r.pieces[p], "repl_set_id"), std::to_string(x.pieces.size() > 1 ? p : 0));
        EXPECT_EQ((std::stoull(field(*r.pieces[p], "flags")) >> 19) & 1, uint64_t(x.clean)) << "read_clean";
      }
      EXPECT_EQ(r.sms.size(), x.pieces.size());
    }
    EXPECT_EQ(fields(r.pieces, "offset"), strs(x.pieces));
    std::map<std::string, uint64_t> piece_blocks;
    for (const Record* p : r.pieces) piece_blocks[field(*p, "sm")] = std::stoull(field(*p, "size")) / B;
    EXPECT_EQ(fields(r.sends, "peer", !x.one_at_a_time), strs(x.peers));
    for (const Record* s : r.sends) EXPECT_EQ(field(*s, "identity"), "1");
    // Each verified answer's checksums, one per block of its piece.
    EXPECT_EQ(fields(r.chksums, "peer_id", !x.one_at_a_time), strs(x.verified));
    for (const Record* c : r.chksums) {
      EXPECT_EQ(field(*c, "identity"), "1");
      EXPECT_EQ(field(*c, "_chksum_length"), std::to_string(piece_blocks[field(*c, "sm")]));
    }
    // The repairs, each one block from the read's piece, flush, FUA and
    // repair.
    EXPECT_EQ(fields(r.repairs, "offset"), strs(x.repairs));
    for (const Record* w : r.repairs) {
      EXPECT_EQ(field(*w, "size"), std::to_string(B));
      EXPECT_EQ(std::stoull(field(*w, "flags")) & ((1u << 17) | 3u), (1u << 17) | 3u);
    }
    // The refused copy (written at 3/99, or without a timestamp) against
    // the write (3/100).
    ASSERT_EQ(r.mismatches.size(), x.mismatches);
    for (const Record* m : r.mismatches) {
      EXPECT_EQ(field(*m, "node_ts_version"), x.refused_without_ts ? "0" : "3");
      EXPECT_EQ(field(*m, "node_ts_time"), x.refused_without_ts ? "0" : "99");
      EXPECT_EQ(field(*m, "expected_ts_version"), "3");
      EXPECT_EQ(field(*m, "expected_ts_time"), "100");
    }
    // One answer for a read without a parent, last, with its status.
    if (x.k == kernel || x.k == extent) {
      ASSERT_EQ(r.done.size(), 1u);
      EXPECT_EQ(field(*r.done[0], "sm"), sm);
      EXPECT_EQ(field(*r.done[0], "unique_id"), field(head, "unique_id"));
      EXPECT_EQ(field(*r.done[0], "gid"), "42");
      EXPECT_EQ(field(*r.done[0], "status"), std::to_string(x.status));
    } else {
      EXPECT_TRUE(r.done.empty());
    }
  }
}

}  // namespace
