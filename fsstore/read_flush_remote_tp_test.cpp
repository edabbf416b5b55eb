// The target's read and flush requests' tq_request events as a private
// tracing session records them: the table of reads, the snapshot read and
// the proxy reads (read_remote_request_test.cpp), and the table of flushes
// (flush_remote_request_test.cpp) run under the session. Every read leaves
// its arrival (its source, the message, its range and flags) and what it
// did with the timestamps (cleared under read_clean, else the first block's
// as looked up); a snapshot read is announced as one too; every flush
// leaves its arrival.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fsstore/write_test_util.h"
#include "runtime/sm_type_ids.h"
#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::PrivateLttng;
using tq::trace::testing::Record;
using tq::trace::testing::field;
using tq::trace::testing::Recording;
using tq::trace::testing::record_self;

std::string str(uint64_t v) { return std::to_string(v); }

TEST(TargetReadFlushTracepoints, EveryReadAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:rrr_*,tq_request:rcr_*",
                         "ReadRemoteRequest.TableOfReadsFromCacheDiskAndBoth:"
                         "ReadRemoteRequest.SnapshotThatCannotBeOpenedAnswersNoDevice:"
                         "ReadRemoteRequest.ProxyReadForwardsTheRangeOrNothing",
                         std::chrono::milliseconds(240000));
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  if (run.program.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "the reads skipped";
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);

  // Each arrival with the records of its machine that follow it.
  struct arrival {
    const Record* msg;
    std::vector<const Record*> rest;
  };
  std::vector<arrival> arrivals;
  for (const Record& r : run.records) {
    if (r.event == "tq_request:rrr_msg_id") {
      arrivals.push_back({&r, {}});
      continue;
    }
    ASSERT_FALSE(arrivals.empty()) << r.payload;
    EXPECT_EQ(field(r, "sm"), field(*arrivals.back().msg, "sm")) << "a record of another read: " << r.payload;
    arrivals.back().rest.push_back(&r);
  }

  constexpr uint64_t bsz = 4096;
  const uint32_t f_clean = 1u << 19;
  // The table's rows: {cached, on disk, mixed} x {pread, AIO where a file
  // system here takes direct I/O} x {read, read_clean} x {checksums off,
  // on}, each 64 blocks further on; then the snapshot read, then the two
  // proxy reads.
  const size_t others = 3;
  ASSERT_TRUE(arrivals.size() == 12 + others || arrivals.size() == 24 + others) << arrivals.size();
  const bool aio = arrivals.size() == 24 + others;
  size_t i = 0;
  uint64_t off = 0;
  for (int where = 0; where < 3; ++where)
    for (bool a : {false, true})
      for (bool clean : {false, true})
        for (bool sums : {false, true}) {
          (void)sums;
          if (a && !aio) continue;
          off += 64 * bsz;
          SCOPED_TRACE("row " + std::to_string(i));
          const arrival& x = arrivals[i++];
          EXPECT_EQ(field(*x.msg, "type"), str(uint32_t(sm::type_id::ReadRemoteRequest)));
          EXPECT_EQ(field(*x.msg, "identity"), "1");
          EXPECT_EQ(field(*x.msg, "peer_id"), str(write_testing::source_node));
          EXPECT_EQ(field(*x.msg, "gid"), str(a ? 44 : uint64_t(write_testing::plain_vol)));
          EXPECT_EQ(field(*x.msg, "msg_id"), str(uint32_t(MsgId::read)));
          EXPECT_EQ(field(*x.msg, "offset"), str(off));
          EXPECT_EQ(field(*x.msg, "size"), str(4 * bsz));
          EXPECT_EQ(field(*x.msg, "flags"), str(clean ? f_clean : 0));
          ASSERT_EQ(x.rest.size(), 1u);
          const Record& ts = *x.rest[0];
          EXPECT_EQ(ts.event, clean ? "tq_request:rrr_fill_ts" : "tq_request:rrr_read_ts");
          EXPECT_EQ(field(ts, "gid"), field(*x.msg, "gid"));
          EXPECT_EQ(field(ts, "offset"), str(off));
          EXPECT_EQ(field(ts, "size"), str(4 * bsz));
          if (!clean) {
            // The first block keeps the timestamp of the write that wrote it.
            EXPECT_EQ(field(ts, "ts_version"), "7");
            EXPECT_EQ(field(ts, "ts_time"), str(1000 + off / bsz));
          }
        }
  // The snapshot read: announced as a read and as a snapshot read (777),
  // and it never reads timestamps.
  {
    SCOPED_TRACE("snapshot read");
    const arrival& x = arrivals[i++];
    EXPECT_EQ(field(*x.msg, "type"), str(uint32_t(sm::type_id::ReadCloneRemoteRequest)));
    EXPECT_EQ(field(*x.msg, "msg_id"), str(uint32_t(MsgId::read_clone)));
    ASSERT_EQ(x.rest.size(), 1u);
    EXPECT_EQ(x.rest[0]->event, "tq_request:rcr_msg_id");
    for (const char* f : {"type", "identity", "peer_id", "gid", "msg_id", "xid", "offset", "size", "flags"})
      EXPECT_EQ(field(*x.rest[0], f), field(*x.msg, f)) << f;
  }
  // The proxy reads: the good range and the one with an unreadable block,
  // both flagged read_clean on arrival; they look up no timestamp.
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE("proxy read " + std::to_string(p));
    const arrival& x = arrivals[i++];
    EXPECT_EQ(field(*x.msg, "type"), str(uint32_t(sm::type_id::ReadWriteProxyRemoteRequest)));
    EXPECT_EQ(field(*x.msg, "msg_id"), str(uint32_t(MsgId::read_write_proxy)));
    EXPECT_EQ(field(*x.msg, "offset"), str(80 * bsz));
    EXPECT_EQ(field(*x.msg, "size"), str(3 * bsz));
    EXPECT_EQ(field(*x.msg, "flags"), str(f_clean));
    EXPECT_TRUE(x.rest.empty());
  }
  std::set<std::string> sms;
  for (const arrival& x : arrivals) sms.insert(field(*x.msg, "sm"));
  EXPECT_EQ(sms.size(), arrivals.size());
}

TEST(TargetReadFlushTracepoints, EveryFlushAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:flush_rr_*", "FlushRemoteRequest.TableOfFlushesAnswersOnlyWhenEarlierWritesAreDurable",
                           std::chrono::milliseconds(240000));
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  if (run.program.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "the flushes skipped";
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);
  // {does not log data, logs data} x {single-node, multi-node}, two
  // flushes each.
  ASSERT_EQ(run.records.size(), 8u);
  std::set<std::string> sms;
  for (size_t i = 0; i < run.records.size(); ++i) {
    SCOPED_TRACE("flush " + std::to_string(i));
    const Record& r = run.records[i];
    EXPECT_EQ(r.event, "tq_request:flush_rr_msg_id");
    EXPECT_EQ(field(r, "identity"), "1");
    EXPECT_EQ(field(r, "peer_id"), str(write_testing::source_node));
    EXPECT_EQ(field(r, "gid"), str(i < 4 ? write_testing::plain_vol : write_testing::logged_vol));
    EXPECT_EQ(field(r, "msg_id"), str(uint32_t(MsgId::flush)));
    sms.insert(field(r, "sm"));
  }
  EXPECT_EQ(sms.size(), run.records.size());
}

}  // namespace
