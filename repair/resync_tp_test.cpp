// The resync's tq_request events as a private tracing session records them:
// this program's split and merge tables (resync_range_test.cpp,
// resync_request_test.cpp) run under the session. Every resync leaves its
// start with the set's node sets, one timestamp reply per next node, its
// subranges with their newest timestamps, their reads, the write-done
// records that release settled blocks (by reason), each range's end and
// its own end, with the request's own numbers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::Record;
using tq::trace::testing::field;
using tq::trace::testing::Recording;
using tq::trace::testing::record_self;

// The value of field `name` in a record's payload ("" when absent).
// The records of one resync: from its resync_request_id to its
// resync_complete.
std::vector<std::vector<Record>> per_resync(const std::vector<Record>& all) {
  std::vector<std::vector<Record>> out;
  bool open = false;
  for (const Record& r : all) {
    if (r.event == "tq_request:resync_request_id") {
      out.emplace_back();
      open = true;
    }
    if (open) out.back().push_back(r);
    if (r.event == "tq_request:resync_complete") open = false;
  }
  return out;
}

std::map<std::string, std::vector<const Record*>> by_event(const std::vector<Record>& recs) {
  std::map<std::string, std::vector<const Record*>> by;
  for (const Record& r : recs) by[r.event.substr(r.event.find(':') + 1)].push_back(&r);
  return by;
}

// The head of every resync of the rigs: volume 42 mounted on node 1, one set
// over the slots of nodes 1, 2, 3, all current and next.
void expect_head(const Record& head) {
  EXPECT_EQ(field(head, "identity"), "1");
  EXPECT_EQ(field(head, "gid"), "42");
  EXPECT_EQ(field(head, "curr_nodes"), "0x7");
  EXPECT_EQ(field(head, "next_nodes"), "0x7");
  EXPECT_EQ(field(head, "_nodes_length"), "5");
  EXPECT_NE(head.payload.find("[0] = 1, [1] = 2, [2] = 3"), std::string::npos);
}

TEST(ResyncTracepoints, RangesReadsReleasesAndEndsAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:resync_*", "ResyncRangeSplit.SubrangesTimestampRangesAndWrites");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);

  // One entry per case of the split table, in its order.
  struct want {
    std::vector<std::pair<int, int>> subranges;  // begin, end block
    std::vector<uint64_t> newest_times;           // per subrange
    size_t reads;
    std::vector<std::pair<uint64_t, uint64_t>> released;  // offset, size (reason 3)
  };
  const want wants[] = {
      {{{0, 0}, {1, 1}}, {100, 200}, 2, {{0, 4096}, {4096, 4096}}},
      {{{0, 1}}, {100}, 0, {{0, 4096}, {4096, 4096}}},
      {{{0, 0}, {1, 1}}, {100, 100}, 2, {{0, 4096}, {4096, 4096}}},
      {{{0, 0}}, {100}, 0, {{0, 4096}}},
  };
  const auto resyncs = per_resync(run.records);
  ASSERT_EQ(resyncs.size(), std::size(wants));
  for (size_t k = 0; k < resyncs.size(); ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    const want& x = wants[k];
    const auto& recs = resyncs[k];
    expect_head(recs.front());
    const std::string sm = field(recs.front(), "sm");
    auto by = by_event(recs);

    // The scan: one reply per next node, each complete; node 3 has none.
    ASSERT_EQ(by["resync_timestamp_msg"].size(), 3u);
    std::set<std::string> peers;
    for (const Record* r : by["resync_timestamp_msg"]) {
      EXPECT_EQ(field(*r, "sm"), sm);
      EXPECT_EQ(field(*r, "status"), "0");
      EXPECT_EQ(field(*r, "eof"), "1");
      peers.insert(field(*r, "peer_id"));
      if (field(*r, "peer_id") == "3") {
        EXPECT_EQ(field(*r, "recs"), "0");
      }
    }
    EXPECT_EQ(peers, (std::set<std::string>{"1", "2", "3"}));

    // The subranges, all children of one main range.
    ASSERT_EQ(by["resync_range"].size(), x.subranges.size());
    std::set<std::string> parents, subs;
    for (size_t i = 0; i < x.subranges.size(); ++i) {
      const Record& r = *by["resync_range"][i];
      EXPECT_EQ(field(r, "offset"), "0");
      EXPECT_EQ(field(r, "begin_block"), std::to_string(x.subranges[i].first));
      EXPECT_EQ(field(r, "end_block"), std::to_string(x.subranges[i].second));
      EXPECT_EQ(field(r, "max_ts_version"), "5");
      EXPECT_EQ(field(r, "max_ts_time"), std::to_string(x.newest_times[i]));
      parents.insert(field(r, "parent_sm"));
      subs.insert(field(r, "sm"));
    }
    ASSERT_EQ(parents.size(), 1u);
    EXPECT_EQ(subs.size(), x.subranges.size());
    EXPECT_EQ(subs.count(*parents.begin()), 0u);

    ASSERT_EQ(by["resync_range_read"].size(), x.reads);
    for (const Record* r : by["resync_range_read"]) {
      EXPECT_EQ(subs.count(field(*r, "sm")), 1u);
      EXPECT_EQ(field(*r, "parent_sm"), *parents.begin());
      EXPECT_EQ(field(*r, "num_blocks"), "1");
    }

    // Releases after the writes (reason 3), in block order, by subranges.
    std::vector<std::pair<uint64_t, uint64_t>> released;
    for (const Record* r : by["resync_write_done"]) {
      EXPECT_EQ(field(*r, "reason"), "3");
      EXPECT_EQ(subs.count(field(*r, "sm")), 1u);
      released.emplace_back(std::stoull(field(*r, "offset")), std::stoull(field(*r, "size")));
    }
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, x.released);

    // Every subrange ends, then its main range, then the resync, all with 0.
    ASSERT_EQ(by["resync_range_complete"].size(), x.subranges.size() + 1);
    std::set<std::string> ended;
    for (const Record* r : by["resync_range_complete"]) {
      EXPECT_EQ(field(*r, "status"), "0");
      EXPECT_EQ(field(*r, "next_nodes"), "0x7");
      ended.insert(field(*r, "sm"));
    }
    EXPECT_EQ(field(*by["resync_range_complete"].back(), "sm"), *parents.begin()) << "the main range ends last";
    subs.insert(*parents.begin());
    EXPECT_EQ(ended, subs);
    ASSERT_EQ(by["resync_complete"].size(), 1u);
    EXPECT_EQ(recs.back().event, "tq_request:resync_complete");
    EXPECT_EQ(field(recs.back(), "sm"), sm);
    EXPECT_EQ(field(recs.back(), "status"), "0");
  }
}

TEST(ResyncTracepoints, SettledBlocksAreReleasedDirectlyOrUnderTheirLock) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:resync_*", "ResyncMerge.RangesReleasesAndCounters");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);

  // Per case of the merge table: blocks released by the merge itself
  // (reason 2) and through a release under the block's lock (reason 4);
  // none where the membership changes or a cached write covers the block.
  struct want {
    std::vector<uint64_t> direct, locked;
  };
  const want wants[] = {
      {{0}, {}}, {{4}, {}}, {{}, {}}, {{}, {}}, {{1}, {}}, {{0, 1}, {}}, {{}, {}}, {{}, {0, 2}}, {{}, {0, 1}},
  };
  const auto resyncs = per_resync(run.records);
  ASSERT_EQ(resyncs.size(), std::size(wants));
  for (size_t k = 0; k < resyncs.size(); ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    const auto& recs = resyncs[k];
    const std::string sm = field(recs.front(), "sm");
    std::vector<uint64_t> direct, locked;
    for (const Record& r : recs) {
      if (r.event != "tq_request:resync_write_done") continue;
      EXPECT_EQ(field(r, "size"), "4096");
      const uint64_t block = std::stoull(field(r, "offset")) / 4096;
      if (field(r, "reason") == "2") {
        EXPECT_EQ(field(r, "sm"), sm);
        direct.push_back(block);
      } else {
        EXPECT_EQ(field(r, "reason"), "4");
        EXPECT_NE(field(r, "sm"), sm) << "the release machine's own id";
        locked.push_back(block);
      }
    }
    EXPECT_EQ(direct, wants[k].direct);
    std::sort(locked.begin(), locked.end());
    EXPECT_EQ(locked, wants[k].locked);
    EXPECT_EQ(field(recs.back(), "status"), "0");
  }
}

}  // namespace
