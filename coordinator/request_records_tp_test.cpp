// What request records hold, as a private tracing session records them:
//  - where a request has no parent or no set: RequestRecordsRoad.TwoPieces
//    marks the start of two read pieces of one volume, one standing alone
//    (no parent, no set) and one under a parent on set 1; the recording
//    reads back the parent's id or 0, and the set's id or all ones in the
//    low 32 bits;
//  - the partial-block reads of writes (read_request_test.cpp's cases of
//    writes with unaligned ends): one wrr_msg_read per write that has
//    partial blocks, with their number and the write's own byte range.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "coordinator/read_repl_request.h"
#include "coordinator/write_road_test_util.h"
#include "runtime/sm_test_util.h"
#include "trace/testing/lttng_harness.h"

namespace {

using namespace coordinator_testing;
using repl::coordinator::Device;
using tq::trace::testing::Record;
using tq::trace::testing::Recording;
using tq::trace::testing::record_self;

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

TEST(RequestRecordsRoad, TwoPieces) {
  write_fx f(road_options{.sets = {{1, 2, 3}, {1, 2, 3}}});
  ASSERT_TRUE(f.ok);
  gc::ptr<Device> d(f.dev.get()), d2(f.dev.get());  // each request takes its own
  auto* parent = new sm::testing::Recorder();
  parent->send_start_event(sm::create, nullptr);
  auto* alone = new ReadReplRequest(*f.ds, d, io::range(io::off(0), io::len(4096)), req::flags(), req::no_kernel_id,
                                    nullptr, nullptr);
  auto* child = new ReadReplRequest(*f.ds, d2, io::range(io::off(8192), io::len(8192)), req::flags(),
                                    req::no_kernel_id, nullptr, parent);
  ASSERT_EQ(alone->rset(), nullptr);
  child->set_rset(f.sets[1]->get_instance_ptr());
  alone->trace_start();
  child->trace_start();
  // The ids the recording looks for.
  std::printf("records alone %s child %s parent %s volume %llu\n", hex(alone->id()).c_str(), hex(child->id()).c_str(),
              hex(parent->id()).c_str(), static_cast<unsigned long long>(f.vol.dev_id));
  std::fflush(stdout);
  alone->release();
  child->release();
  parent->release();
  f.drain();
}

TEST(RequestRecordsTracepoints, NoParentRecordsZeroAndNoSetAllOnes) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:rr_repl_id_req", "RequestRecordsRoad.TwoPieces");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.program.out, m,
                                std::regex(R"(records alone (0x[0-9A-F]+) child (0x[0-9A-F]+) parent (0x[0-9A-F]+) volume (\d+))")))
      << run.program.out;
  const std::string alone = m[1], child = m[2], parent = m[3], volume = m[4];

  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);
  // sm, parent_sm, type, identity, gid, offset, repl_set_id, size, flags.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"sm = " + alone + ", parent_sm = 0x0, ", "identity = 1, gid = " + volume +
                                                    ", offset = 0, repl_set_id = 4294967295, size = 4096, flags = 0"},
      {"sm = " + child + ", parent_sm = " + parent + ", ",
       "identity = 1, gid = " + volume + ", offset = 8192, repl_set_id = 1, size = 8192, flags = "},
  };
  ASSERT_EQ(run.records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& p = run.records[i].payload;
    EXPECT_EQ(p.rfind(want[i].first, 0), 0u) << p;
    const size_t at = p.find("identity = ");
    ASSERT_NE(at, std::string::npos) << p;
    EXPECT_EQ(p.substr(at, want[i].second.size()), want[i].second) << p;
  }
}

TEST(RequestRecordsTracepoints, PartialBlockReadsOfWrites) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:wrr_msg_read", "ReadRoad.WritesMergeTheirPartialBlocks");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);
  // identity, gid, partial_blocks, offset, size; an aligned write reads
  // nothing and leaves no record.
  const std::vector<std::string> want = {
      "identity = 1, gid = 42, partial_blocks = 1, offset = 100, size = 200",
      "identity = 1, gid = 42, partial_blocks = 2, offset = 2000, size = 4000",
      "identity = 1, gid = 42, partial_blocks = 1, offset = 100, size = 200",
  };
  ASSERT_EQ(run.records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& p = run.records[i].payload;
    ASSERT_EQ(p.rfind("sm = 0x", 0), 0u) << p;
    EXPECT_EQ(p.substr(p.find(", ") + 2), want[i]);
  }
}

}  // namespace
