// The parsers of thin_dump and thin_delta output, on output recorded from
// the real tools, on damaged output, and (where thin-provisioning-tools is
// installed) on output the tools make now from the same metadata.
#include "fsstore/dmthin/thin_xml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fsstore/dmthin/dmthin_test_util.h"
#include "runtime/tq_thread.h"

namespace {

using tq::testing::kThinDelta1to2;
using tq::testing::kThinDumpAll;
using tq::testing::kThinDumpDev1;
using kind = dmthin::mapping_parser::kind;
using ranges = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t B = 65536;  // the fixtures' block size

struct parsed {
  tq::Status rc;
  ranges r;
  bool eof = false;
  std::string log;
};

// Drives the parser as a caller would: one line at a time without its newline, stopping when
// line() returns false, then finish() in either case. Standard error is captured around the whole
// parse, so that the cases can check both the ERROR lines and their absence.
parsed parse(kind k, int32_t dev, const std::string& out, uint64_t begin, size_t max) {
  std::vector<io::range> ext;
  parsed p;
  ::testing::internal::CaptureStderr();
  dmthin::mapping_parser parser(k, dev, begin, ext, max, p.eof);
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    // A last line without a newline is still fed to the parser, as when a tool's output is cut
    // short.
    if (nl == std::string::npos) nl = out.size();
    if (!parser.line(std::string_view(out).substr(at, nl - at))) break;
    at = nl + 1;
  }
  p.rc = parser.finish();
  p.log = ::testing::internal::GetCapturedStderr();
  // Plain number pairs make the expected ranges easy to write and a mismatch easy to read.
  for (const io::range& r : ext) p.r.push_back({r.start().to_ulong(), r.end().to_ulong()});
  return p;
}

// A begin_offset need not fall on a block boundary: 100000 lies inside block 1 (65536 to 131072),
// and the range starts exactly there. The eof flag separates a finished volume from a parse
// stopped by the limit. With a limit of 1, device 2 stops at its second range without eof, while
// device 1 reaches its end because its later mapping only lengthens the first range.
TEST(ThinXml, RecordedToolOutput) {
  struct {
    const char* name;
    kind k;
    int32_t dev;
    const char* out;
    uint64_t begin;
    size_t max;
    ranges want;
    bool eof;
  } cases[] = {
      {"blocks 0-3 and 4-5 merge into one range", kind::dump, 1, kThinDumpDev1, 0, 64, {{0, 6 * B}}, true},
      {"cut at begin_offset", kind::dump, 1, kThinDumpDev1, 100000, 64, {{100000, 6 * B}}, true},
      {"a begin_offset past every mapping", kind::dump, 1, kThinDumpDev1, 6 * B, 64, {}, true},
      {"the clone's device out of a whole dump", kind::dump, 2, kThinDumpAll, 0, 64, {{0, 3 * B}, {9 * B, 10 * B}},
       true},
      {"max_extents 1: the first range only", kind::dump, 2, kThinDumpAll, 0, 1, {{0, 3 * B}}, false},
      {"a full list still takes what lengthens its last range", kind::dump, 1, kThinDumpDev1, 0, 1, {{0, 6 * B}},
       true},
      {"max_extents 0: nothing", kind::dump, 2, kThinDumpAll, 0, 0, {}, false},
      {"a device not in the dump", kind::dump, 5, kThinDumpAll, 0, 64, {}, false},
      {"different, left_only and right_only; same skipped", kind::delta, 2, kThinDelta1to2, 0, 64,
       {{2 * B, 6 * B}, {9 * B, 10 * B}}, true},
      {"delta cut at begin_offset", kind::delta, 2, kThinDelta1to2, 4 * B + 1, 64, {{4 * B + 1, 6 * B}, {9 * B, 10 * B}},
       true},
      {"delta max_extents 1", kind::delta, 2, kThinDelta1to2, 0, 1, {{2 * B, 6 * B}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed p = parse(c.k, c.dev, c.out, c.begin, c.max);
    // Stopping at the limit or never meeting the device is still a successful parse, and it logs
    // nothing.
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.r, c.want);
    EXPECT_EQ(p.eof, c.eof);
    EXPECT_TRUE(p.log.empty()) << p.log;
  }
}

// Damage has three outcomes. A bad superblock or an overflowing number fails the parse, an element
// with a missing or unreadable attribute is logged and skipped, and truncated output or a line
// that is no element ends the parse quietly, keeping the ranges read so far.
TEST(ThinXml, DamagedOutput) {
  // 128 sectors of 512 bytes make 65536, the same block size as B. The case with 4194304 sectors
  // means 2 GiB, twice the largest size taken.
  const std::string sb = "<superblock uuid=\"\" data_block_size=\"128\" nr_data_blocks=\"1024\">\n";
  const std::string dev = "  <device dev_id=\"1\" mapped_blocks=\"6\">\n";
  // The two overflow cases meet different checks. The offset 2^64 - 1 parses as a number but is
  // refused before it is multiplied. The length 70368744177664 is 2^46 blocks, exactly 2^62 bytes,
  // and is refused only because starting at block 1 pushes the end past the limit.
  struct {
    const char* name;
    kind k;
    std::string out;
    int rc;
    ranges want;
    bool eof;
    const char* log;  // part of an ERROR line, or null for none
  } cases[] = {
      {"empty output", kind::dump, "", -1, {}, false, "diff: bad XML output"},
      {"a first line that is no superblock", kind::dump, "thin_dump: bad checksum\n" + dev, -1, {}, false,
       "diff: bad XML output"},
      {"a superblock without a block size", kind::delta, "<superblock uuid=\"\">\n", -1, {}, false, "elem=data_block_size="},
      {"a zero block size", kind::dump, "<superblock data_block_size=\"0\">\n", -1, {}, false, "diff: bad XML output"},
      {"a block size past 1 GiB", kind::dump, "<superblock data_block_size=\"4194304\">\n", -1, {}, false,
       "diff: bad XML output"},
      {"a mapping without its length is skipped", kind::dump,
       sb + dev + "    <range_mapping origin_begin=\"0\" data_begin=\"1\"/>\n    <single_mapping origin_block=\"7\"/>\n  </device>\n",
       0, {{7 * B, 8 * B}}, true, "elem=length="},
      {"a number that is not one", kind::dump,
       sb + dev + "    <single_mapping origin_block=\"x7\"/>\n  </device>\n", 0, {}, true, "elem=origin_block="},
      {"an offset past 2^62 bytes", kind::dump,
       sb + dev + "    <range_mapping origin_begin=\"18446744073709551615\" length=\"1\"/>\n", -1, {}, false,
       "diff: bad XML output"},
      {"a length past 2^62 bytes", kind::delta,
       sb + "<diff>\n    <different begin=\"1\" length=\"70368744177664\"/>\n", -1, {}, false, "diff: bad XML output"},
      {"output cut short ends without eof", kind::dump,
       sb + dev + "    <single_mapping origin_block=\"1\"/>\n", 0, {{B, 2 * B}}, false, nullptr},
      {"a line that is no element ends the parse", kind::delta,
       sb + "<diff>\n    <different begin=\"1\" length=\"1\"/>\nWARNING\n    <different begin=\"5\" length=\"1\"/>\n", 0,
       {{B, 2 * B}}, false, nullptr},
      {"an attribute name inside another is not it", kind::delta,
       sb + "<diff>\n    <different left_data_begin=\"1\" length=\"1\"/>\n</diff>\n", 0, {}, true, "elem=begin="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed p = parse(c.k, 1, c.out, 0, 64);
    EXPECT_EQ(p.rc, c.rc);
    EXPECT_EQ(p.r, c.want);
    EXPECT_EQ(p.eof, c.eof);
    if (c.log) {
      EXPECT_NE(p.log.find("level=ERROR"), std::string::npos) << p.log;
      EXPECT_NE(p.log.find(c.log), std::string::npos) << p.log;
    } else {
      EXPECT_TRUE(p.log.empty()) << p.log;
    }
  }
}

// The ranges of a parse before this one are never merged into.
TEST(ThinXml, EarlierRangesAreKept) {
  // An empty range ending at 0 touches the first mapping, which also starts at 0, so merging by
  // position alone would swallow it. It has to be in the list before the parser is built, since
  // the constructor records the list's size.
  std::vector<io::range> ext{io::range(io::off(0), io::off(uint64_t(0)))};
  bool eof = false;
  dmthin::mapping_parser parser(kind::dump, 1, 0, ext, 64, eof);
  size_t at = 0;
  const std::string out = kThinDumpDev1;
  // The loop ends when line() returns false at the closing device element.
  while (at < out.size() && parser.line(std::string_view(out).substr(at, out.find('\n', at) - at)))
    at = out.find('\n', at) + 1;
  EXPECT_EQ(parser.finish(), 0);
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext[1], io::range(io::off(0), io::off(6 * B)));
}

// The recorded output still is what the installed tools print.
TEST(ThinXml, InstalledToolsAgreeWithTheRecording) {
  // All three tools are needed: one builds the metadata and the other two read it back.
  for (const char* tool : {"/usr/sbin/thin_restore", "/usr/sbin/thin_dump", "/usr/sbin/thin_delta"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  tq::testing::tmp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string xml = dir.path + "/meta.xml", meta = dir.path + "/meta.bin";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // thin_restore reads it.
  std::ofstream(xml) << tq::testing::kThinMetadataXml;
  {
    std::ofstream m(meta);
  }
  // thin_restore writes into an existing file and does not size it, so the empty file is first
  // extended to 4 MiB.
  ASSERT_EQ(::truncate(meta.c_str(), 4 << 20), 0);
  tq::command_output io;
  ASSERT_EQ(tq::run_command({"/usr/sbin/thin_restore", "-i", xml, "-o", meta}, io), 0) << io.err;
  struct {
    std::vector<std::string> argv;
    kind k;
    int32_t dev;
    const char* recorded;
  } cases[] = {
      {{"/usr/sbin/thin_dump", "--dev-id", "1", meta}, kind::dump, 1, kThinDumpDev1},
      {{"/usr/sbin/thin_dump", meta}, kind::dump, 2, kThinDumpAll},
      {{"/usr/sbin/thin_delta", "--thin1", "1", "--thin2", "2", meta}, kind::delta, 2, kThinDelta1to2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    ASSERT_EQ(tq::run_command(c.argv, io), 0) << io.err;
    // Parsed results are compared instead of text, so tools that print other attributes or spacing
    // still agree as long as the ranges are the same.
    const parsed now = parse(c.k, c.dev, io.out, 0, 64), then = parse(c.k, c.dev, c.recorded, 0, 64);
    EXPECT_EQ(now.rc, 0);
    EXPECT_EQ(now.r, then.r);
    EXPECT_EQ(now.eof, then.eof);
  }
}

}  // namespace
