// The write road's tq_request events as a private tracing session records
// them: this program's striping and refusal cases (write_request_test.cpp)
// run under the session, and every client write leaves its request, each
// later piece, each piece's checksums, answer and end, and one answer to
// the kernel, in that order, with the request's own numbers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::PrivateLttng;
using tq::trace::testing::Record;
using tq::trace::testing::field;
using tq::trace::testing::Recording;
using tq::trace::testing::record_run;
using tq::trace::testing::record_self;

// The value of field `name` in a record's payload ("" when absent).
// The records of one client write: from its wr_id_req to the next one.
std::vector<std::vector<Record>> per_write(const std::vector<Record>& all) {
  std::vector<std::vector<Record>> out;
  for (const Record& r : all) {
    if (r.event == "tq_request:wr_id_req") out.emplace_back();
    if (!out.empty()) out.back().push_back(r);
  }
  return out;
}

TEST(WriteRoadTracepoints, EveryWriteAndPieceAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:wr_*", "WriteRoad.AggregateCutsAtStripes:WriteRoad.RefusedWrites");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);

  // Volume 42 mounted on node 1; every case's first kernel request is 100.
  constexpr uint64_t stripe = 512 * 1024;
  struct want {
    uint64_t offset;
    uint32_t size;
    std::vector<uint64_t> pieces;  // piece starts
    int status;                    // the kernel's answer
    bool read;                     // the data was read and checksummed
    // The ends of the pieces that left through the cache, in order: every
    // piece of a write that ran; a refused write's later pieces only (its
    // first piece is the write itself, which ends its children).
    std::vector<int> piece_ends;
  };
  const want wants[] = {
      {stripe + 4096, 8192, {stripe + 4096}, 0, true, {0}},
      {stripe - 8192, 16384, {stripe - 8192, stripe}, 0, true, {0, 0}},
      {stripe - 4096, uint32_t(stripe + 8192), {stripe - 4096, stripe, 2 * stripe}, 0, true, {0, 0, 0}},
      // The device is going away: the piece was never mapped to a set.
      {stripe - 4096, 8192, {stripe - 4096, stripe}, -5, false, {0}},
      // Every set is full: the piece below its quorum on a full set.
      {stripe - 4096, 8192, {stripe - 4096, stripe}, -28, false, {-28}},
  };
  const auto writes = per_write(run.records);
  ASSERT_EQ(writes.size(), std::size(wants)) << "the last refusals (-22) make no request";
  for (size_t w = 0; w < writes.size(); ++w) {
    SCOPED_TRACE("write " + std::to_string(w));
    const want& x = wants[w];
    const std::vector<Record>& recs = writes[w];
    const Record& head = recs.front();
    EXPECT_EQ(field(head, "parent_sm"), "0x0");
    EXPECT_EQ(field(head, "identity"), "1");
    EXPECT_EQ(field(head, "gid"), "42");
    EXPECT_EQ(field(head, "unique_id"), "100");
    EXPECT_EQ(field(head, "offset"), std::to_string(x.offset));
    EXPECT_EQ(field(head, "size"), std::to_string(x.size));
    const std::string sm = field(head, "sm");

    std::map<std::string, std::vector<const Record*>> by;
    for (const Record& r : recs) by[r.event.substr(r.event.find(':') + 1)].push_back(&r);
    const size_t n = x.pieces.size();
    // The pieces after the first, each naming the write as its parent.
    ASSERT_EQ(by["wr_repl_id_req"].size(), n - 1);
    std::set<std::string> piece_sms{sm};
    for (size_t i = 1; i < n; ++i) {
      const Record& p = *by["wr_repl_id_req"][i - 1];
      EXPECT_EQ(field(p, "parent_sm"), sm);
      EXPECT_EQ(field(p, "offset"), std::to_string(x.pieces[i]));
      // Its checksum buffer as laid out for its blocks (not computed yet).
      EXPECT_EQ(field(p, "_chksum_length"), std::to_string((std::stoll(field(p, "size")) + 4095) / 4096));
      piece_sms.insert(field(p, "sm"));
    }
    EXPECT_EQ(piece_sms.size(), n);
    // Checksums once per piece read: one per block, no proxy, credits
    // blocks + 1.
    ASSERT_EQ(by["wr_repl_id_req_csum"].size(), x.read ? n : 0u);
    for (const Record* c : by["wr_repl_id_req_csum"]) {
      EXPECT_EQ(piece_sms.count(field(*c, "sm")), 1u);
      const int blocks = std::stoi(field(*c, "size")) / 4096;
      EXPECT_EQ(field(*c, "_chksum_length"), std::to_string(blocks));
      EXPECT_EQ(field(*c, "proxy_node"), "4294967295");
      EXPECT_EQ(field(*c, "credits_reserved"), std::to_string(blocks + 1));
    }
    // Each piece's answer (when it reached quorum) and end; one answer to
    // the kernel; the write's own end last.
    EXPECT_EQ(by["wr_repl_reply"].size(), x.read ? n : 0u);
    for (const Record* r : by["wr_repl_reply"]) EXPECT_EQ(field(*r, "status"), "0");
    ASSERT_EQ(by["wr_repl_id_req_done"].size(), x.piece_ends.size());
    for (size_t i = 0; i < x.piece_ends.size(); ++i)
      EXPECT_EQ(field(*by["wr_repl_id_req_done"][i], "status"), std::to_string(x.piece_ends[i]));
    ASSERT_EQ(by["wr_reply"].size(), 1u);
    EXPECT_EQ(field(*by["wr_reply"][0], "sm"), sm);
    EXPECT_EQ(field(*by["wr_reply"][0], "unique_id"), "100");
    EXPECT_EQ(field(*by["wr_reply"][0], "status"), std::to_string(x.status));
    EXPECT_EQ(recs.back().event, "tq_request:wr_id_req_done");
    EXPECT_EQ(field(recs.back(), "sm"), sm);
    // The write's own status as a piece: a refused write never ran one.
    EXPECT_EQ(field(recs.back(), "status"), "0");
  }
}

}  // namespace

// A write whose pages went early sends its data read back from a replica
// to the nodes still to write (write_restart_test.cpp): those re-sends are
// recorded as such, one per node, with the copy's checksums, and the first
// send of each case only as a first send.
TEST(WriteRoadTracepoints, ReSendsOfDataReadBackAreToldApart) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:wr_repl_id_req_csum*", "WriteRestart.DataReadBackForTheNodesStillToWrite");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);
  size_t firsts = 0, resends = 0;
  for (const Record& r : run.records) {
    EXPECT_EQ(field(r, "offset"), "0");
    EXPECT_EQ(field(r, "_chksum_length"), "2");
    if (r.event == "tq_request:wr_repl_id_req_csum_rr")
      ++resends;
    else if (r.event == "tq_request:wr_repl_id_req_csum")
      ++firsts;
    else
      ADD_FAILURE() << r.event;
  }
  EXPECT_EQ(firsts, 2u) << "one first send per case";
  EXPECT_EQ(resends, 2u) << "a copy to nodes 2 and 3; none of an older copy";
}
