// The stand-in's load generator against a plain file (O_DIRECT): a mixed
// run verifies every block it reads back, its log of acknowledged writes
// checks out afterwards, and a block that lost its last write is found and
// named. Needs no root; the file lives in a temporary directory on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/e2e/e2e_util.h"

namespace {

using tq::e2e::read_file;
using tq::e2e::run;

class KdrvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/var/tmp/tq-kdrv-load-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/dev";
    const int fd = open(file_.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 2 << 20), 0);
    close(fd);
  }
  void TearDown() override { tq::e2e::drop_run_dir(dir_, HasFailure()); }
  int load(std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin(), {TQ_KDRV_BINARY, "load", "--file", file_});
    return run(args, dir_ + "/" + out, 60000);
  }
  std::string dir_, file_;
};

TEST_F(KdrvLoad, VerifiesWhatItReadsAndFindsALostWrite) {
  ASSERT_EQ(load({"--qd", "4", "--bs", "8192", "--read-pct", "50", "--count", "3000", "--size", "1048576",
                  "--log-writes", dir_ + "/writes"},
                 "run.out"),
            0)
      << read_file(dir_ + "/run.out");
  const std::string out = read_file(dir_ + "/run.out");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex(R"(load: ios=3000 reads=(\d+) writes=(\d+) errors=0 verify_failures=0 )"
                                           R"(seconds=[0-9.]+ iops=\d+ bw_mib=[0-9.]+ p50_us=\d+ p99_us=\d+)")))
      << out;
  EXPECT_GT(std::stoul(m[1]), 0u);
  EXPECT_GT(std::stoul(m[2]), 0u);

  ASSERT_EQ(load({"--check-log", dir_ + "/writes"}, "check.out"), 0) << read_file(dir_ + "/check.out");
  EXPECT_NE(read_file(dir_ + "/check.out").find("verify_failures=0 unreadable=0"), std::string::npos);

  // The block at 8192 loses its content: the check names it.
  const std::string writes = read_file(dir_ + "/writes");
  ASSERT_NE(writes.find("write 8192 8192 "), std::string::npos) << "the run wrote every slot's blocks";
  const int fd = open(file_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<char> zero(4096, 0);
  ASSERT_EQ(pwrite(fd, zero.data(), zero.size(), 8192), 4096);
  close(fd);
  EXPECT_EQ(load({"--check-log", dir_ + "/writes"}, "check2.out"), 1);
  const std::string bad = read_file(dir_ + "/check2.out");
  EXPECT_NE(bad.find("block at 8192 lost generation"), std::string::npos) << bad;
  EXPECT_NE(bad.find("verify_failures=1 "), std::string::npos) << bad;
}

// --expect-written: a read run over a region an earlier run filled checks
// every block, those it did not write itself too: a whole block of another
// offset, a torn one or zeros are each named.
TEST_F(KdrvLoad, ReadsOfAFilledRegionCheckEveryBlock) {
  ASSERT_EQ(load({"--qd", "4", "--bs", "1048576", "--rw", "seq", "--count", "2"}, "fill.out"), 0)
      << read_file(dir_ + "/fill.out");
  const std::vector<std::string> reads = {"--qd", "1", "--bs", "65536", "--rw", "seq", "--read-pct", "100",
                                          "--count", "32", "--expect-written"};
  ASSERT_EQ(load(reads, "clean.out"), 0) << read_file(dir_ + "/clean.out");
  EXPECT_NE(read_file(dir_ + "/clean.out").find("reads=32 writes=0 errors=0 verify_failures=0 "), std::string::npos)
      << read_file(dir_ + "/clean.out");
  const int fd = open(file_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> b(4096);
  ASSERT_EQ(pread(fd, b.data(), 4096, 4096), 4096);
  ASSERT_EQ(pwrite(fd, b.data(), 4096, 65536), 4096);  // block 4096's stamp at 65536
  b[100] ^= 1;
  ASSERT_EQ(pwrite(fd, b.data(), 4096, 4096), 4096);  // torn
  std::vector<uint8_t> zero(4096, 0);
  ASSERT_EQ(pwrite(fd, zero.data(), 4096, 1 << 20), 4096);
  close(fd);
  EXPECT_EQ(load(reads, "bad.out"), 1);
  const std::string bad = read_file(dir_ + "/bad.out");
  for (const char* at : {"4096", "65536", "1048576"})
    EXPECT_NE(bad.find(std::string("block at ") + at + " does not hold a whole block written before"),
              std::string::npos)
        << at << "\n" << bad;
  EXPECT_NE(bad.find("verify_failures=3 "), std::string::npos) << bad;
}

// After a crash a write that failed may still have landed: a block newer
// than its logged generation is fine. A block older than it, torn, or any
// unlogged block holding other than zeros or a whole stamp of its own is
// named with what it holds.
TEST_F(KdrvLoad, CheckTakesNewerGenerationsAndNamesWhatABadBlockHolds) {
  const std::vector<std::string> run = {"--qd", "4", "--bs", "8192", "--count", "1500", "--size", "1048576"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), run.begin(), run.end());
    return extra;
  };
  ASSERT_EQ(load(with({"--log-writes", dir_ + "/first"}), "run1.out"), 0) << read_file(dir_ + "/run1.out");
  const int fd = open(file_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> old_block(4096);
  ASSERT_EQ(pread(fd, old_block.data(), 4096, 8192), 4096);
  ASSERT_EQ(load(with({"--seed", "2", "--first-generation", "1000000", "--log-writes", dir_ + "/second"}),
                 "run2.out"),
            0)
      << read_file(dir_ + "/run2.out");
  const std::string second = read_file(dir_ + "/second");
  for (const char* w : {"write 8192 8192 ", "write 16384 8192 "})
    ASSERT_NE(second.find(w), std::string::npos) << "the run wrote every slot's blocks";

  // The first run's log: every block it names holds a newer generation now.
  ASSERT_EQ(load({"--check-log", dir_ + "/first"}, "check1.out"), 0) << read_file(dir_ + "/check1.out");
  std::smatch m;
  const std::string check1 = read_file(dir_ + "/check1.out");
  ASSERT_TRUE(std::regex_search(check1, m,
                                std::regex(R"(check: blocks=(\d+) verify_failures=0 unreadable=0 scanned=512 newer=(\d+))")))
      << check1;
  EXPECT_GT(std::stoul(m[2]), 0u);
  ASSERT_EQ(load({"--check-log", dir_ + "/second"}, "check2.out"), 0) << read_file(dir_ + "/check2.out");

  std::vector<uint8_t> torn(4096), foreign(4096, 0);
  ASSERT_EQ(pread(fd, torn.data(), 4096, 16384), 4096);
  torn[2000] ^= 0x40;
  foreign[100] = 1;
  struct fault {
    const char* name;
    uint64_t offset;
    const std::vector<uint8_t>& bytes;
    const char* named;
  };
  const fault faults[] = {
      {"an older generation", 8192, old_block, R"(block at 8192 lost generation \d+: it holds generation \d+)"},
      {"a torn block", 16384, torn, R"(block at 16384 lost generation \d+: it holds no whole block of this volume)"},
      {"foreign bytes in a block never written", 1572864, foreign,
       R"(block at 1572864 holds no whole block of this volume)"},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    std::vector<uint8_t> keep(4096);
    ASSERT_EQ(pread(fd, keep.data(), 4096, static_cast<off_t>(f.offset)), 4096);
    ASSERT_EQ(pwrite(fd, f.bytes.data(), 4096, static_cast<off_t>(f.offset)), 4096);
    EXPECT_EQ(load({"--check-log", dir_ + "/second"}, "bad.out"), 1);
    const std::string bad = read_file(dir_ + "/bad.out");
    EXPECT_TRUE(std::regex_search(bad, std::regex(f.named))) << bad;
    EXPECT_NE(bad.find("verify_failures=1 "), std::string::npos) << bad;
    ASSERT_EQ(pwrite(fd, keep.data(), 4096, static_cast<off_t>(f.offset)), 4096);
  }
  close(fd);
}

// With --flush-each every acknowledged write is followed by its own flush
// (fdatasync here): as many flushes as writes, none for reads.
TEST_F(KdrvLoad, FlushEachFollowsEveryWrite) {
  ASSERT_EQ(load({"--qd", "2", "--read-pct", "25", "--count", "400", "--size", "1048576", "--flush-each"}, "run.out"),
            0)
      << read_file(dir_ + "/run.out");
  const std::string out = read_file(dir_ + "/run.out");
  std::smatch w, f;
  ASSERT_TRUE(std::regex_search(out, w, std::regex(R"(load: ios=400 reads=\d+ writes=(\d+) errors=0 )"))) << out;
  ASSERT_TRUE(std::regex_search(out, f, std::regex(R"(load: flushes=(\d+)\n)"))) << out;
  EXPECT_GT(std::stoul(w[1]), 0u);
  EXPECT_LT(std::stoul(w[1]), 400u);
  EXPECT_EQ(f[1], w[1]);
}

// --lat-log holds every request once, by start, with its kind: as many
// reads and writes as the summary counts, each slot's requests one after
// another (a slot starts its next request only once the last one ended).
TEST_F(KdrvLoad, LatencyLogHoldsEveryRequestInOrder) {
  ASSERT_EQ(load({"--qd", "3", "--read-pct", "30", "--count", "600", "--size", "1048576", "--lat-log",
                  dir_ + "/lat"},
                 "run.out"),
            0)
      << read_file(dir_ + "/run.out");
  const std::string out = read_file(dir_ + "/run.out");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(load: ios=600 reads=(\d+) writes=(\d+) .* gap_max_us=(\d+) )")))
      << out;
  const unsigned long gap_max = std::stoul(m[3]);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(gaps: no request ended for 2000 us or more \d+ times, )"
                                                R"([0-9.]+ ms in all \([0-9.]+% of the run\), longest [0-9.]+ ms)")))
      << out;
  std::istringstream in(read_file(dir_ + "/lat"));
  unsigned long start = 0, lat = 0, slot = 0, prev = 0, reads = 0, writes = 0, lines = 0;
  char kind = 0;
  std::vector<unsigned long> slot_free(3, 0), ends;
  while (in >> start >> lat >> slot >> kind) {
    ++lines;
    EXPECT_GE(start, prev) << "line " << lines;
    prev = start;
    ASSERT_LT(slot, 3u) << "line " << lines;
    EXPECT_GE(start, slot_free[slot]) << "slot " << slot << " started before its last request ended, line " << lines;
    slot_free[slot] = start + lat;
    ends.push_back(start + lat);
    if (kind == 'r')
      ++reads;
    else if (kind == 'w')
      ++writes;
    else
      ADD_FAILURE() << "kind " << kind << " on line " << lines;
  }
  EXPECT_EQ(lines, 600u);
  EXPECT_EQ(reads, std::stoul(m[1]));
  EXPECT_EQ(writes, std::stoul(m[2]));
  // The longest stretch without an end is the widest step between the
  // log's ends in time.
  std::sort(ends.begin(), ends.end());
  unsigned long widest = 0, widest_from = 0;
  for (size_t i = 1; i < ends.size(); ++i)
    if (ends[i] - ends[i - 1] > widest) {
      widest = ends[i] - ends[i - 1];
      widest_from = ends[i - 1];
    }
  EXPECT_EQ(gap_max, widest);
  // The longest stretches of 2 ms or more are named with where they began,
  // the longest first.
  std::smatch g;
  const bool named = std::regex_search(out, g, std::regex(R"(gaps: the longest ([0-9.]+) ms from ([0-9.]+) s)"));
  EXPECT_EQ(named, widest >= 2000) << out;
  if (named) {
    EXPECT_NEAR(std::stod(g[1]) * 1000, double(widest), 50.0) << out;
    EXPECT_NEAR(std::stod(g[2]) * 1e6, double(widest_from), 500.0) << out;
  }
}

TEST_F(KdrvLoad, RefusesWhatItCannotRun) {
  for (const std::vector<std::string>& a : std::vector<std::vector<std::string>>{
           {"--count", "10", "--bs", "1000"},  // not a multiple of 4096
           {"--count", "10", "--bs", "2097152"},  // above 1 MiB
           {"--qd", "0", "--count", "10"},
           {"--read-pct", "101", "--count", "10"},
           {"--rw", "zigzag", "--count", "10"},
           {},  // neither a time nor a count
           {"--in-driver", "--count", "10"},  // a run inside the stand-in needs --local
       }) {
    SCOPED_TRACE(a.empty() ? "no length" : a[a.size() - 2] + " " + a.back());
    EXPECT_EQ(load(a, "bad.out"), 2) << read_file(dir_ + "/bad.out");
  }
}

}  // namespace
