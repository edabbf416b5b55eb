// End-to-end: the data path of a three-replica volume mounted on node 0,
// through node 0's driver stand-in: writes, reads, flushes and discards;
// what an answered flush leaves in each replica file; the loss of one
// replica node (kill -9), the writes and reads that go on with the other
// two, and the node's return. Replica files are read by this process from
// outside the nodes' namespaces. Needs root, mount namespaces and loop
// devices; skips without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tools/e2e/volume_e2e_util.h"

namespace {

using namespace std::chrono_literals;
using tq::e2e::KiB;
using tq::e2e::MiB;
using tq::e2e::read_file;
using tq::e2e::run;

// Reads and flushes through the driver are served; the checks that need
// them wait for this switch.
constexpr bool reads_served = true;
constexpr const char* reads_missing = "reads and flushes through the driver answer -95 until the targets serve them";
// With the coordinator's read checksum on (the default) every block written
// fails its checksum on every replica and the read is never answered: until
// that is mended the daemons here run with it off.
constexpr bool coordinator_read_checksum_works = true;

// What the tests below do through the driver, in order.
struct io {
  enum kind { write, fua_write, discard, flush } what;
  uint64_t off = 0;
  uint32_t len = 0;
  const char* name = "";
};

// Writes of several sizes and places (one block, across a 64 KiB boundary,
// 1 MiB, whole 512-byte sectors that cover 4096-byte blocks in part),
// overwrites, a discard inside written data and one of a range never
// written, and flushes between them.
const io mixed[] = {
    {io::write, 0, 4 * KiB, "one block at the start"},
    {io::fua_write, 128 * KiB, 64 * KiB, "64 KiB, FUA"},
    {io::write, 1 * MiB, 1 * MiB, "1 MiB"},
    {io::flush, 0, 0, "a flush"},
    {io::write, 2 * MiB - 8 * KiB, 12 * KiB, "12 KiB across a 64 KiB boundary"},
    {io::write, 1 * MiB + 256 * KiB, 8 * KiB, "an overwrite inside the 1 MiB"},
    {io::discard, 1 * MiB + 512 * KiB, 128 * KiB, "a discard inside the 1 MiB"},
    {io::discard, 3 * MiB, 64 * KiB, "a discard of a range never written"},
    // The coordinator reads the rest of each block a write covers in part.
    {io::write, 1536, 1024, "two sectors inside the first block"},
    {io::write, 190 * KiB + 512, 4 * KiB, "4 KiB from a sector offset, across the FUA write's end"},
    {io::fua_write, 3 * MiB + 4 * KiB - 512, 1024, "two sectors across a block boundary, FUA, in the discarded range"},
    {io::write, 4 * MiB - 4 * KiB, 4 * KiB, "the last block"},
    {io::flush, 0, 0, "a last flush"},
};

class DataPathE2e : public tq::e2e::VolumeClusterE2e {
 protected:
  // A pool that holds the writes still owed to a killed node (they end at
  // its mark-down) beside the ones that go on.
  std::vector<std::string> cp_args() const override {
    std::vector<std::string> a = {"--option", "shm_data_size=8388608"};
    if (!coordinator_read_checksum_works) a.insert(a.end(), {"--option", "read_chksum_coordinator=0"});
    return a;
  }
  // Runs the ios through the driver; each must answer 0.
  void apply(const io* begin, const io* end) {
    for (const io* i = begin; i != end; ++i) {
      SCOPED_TRACE(i->name);
      switch (i->what) {
        case io::write: EXPECT_EQ(write(i->off, i->len), 0); break;
        case io::fua_write: EXPECT_EQ(write(i->off, i->len, kdrv::local_fua), 0); break;
        case io::discard: EXPECT_EQ(discard(i->off, i->len), 0); break;
        case io::flush: EXPECT_EQ(local_.flush(volume), 0); break;
      }
    }
  }
};

TEST_F(DataPathE2e, WritesReadsFlushesAndDiscardsThroughTheDriver) {
  if (!reads_served) GTEST_SKIP() << reads_missing;
  // Each prefix of the sequence reads back as written: reads see the last
  // bytes written, discarded ranges read zeros.
  for (const io* end = std::begin(mixed) + 1; end <= std::end(mixed); ++end) {
    apply(end - 1, end);
    SCOPED_TRACE(std::string("after ") + end[-1].name);
    int status = 0;
    EXPECT_EQ(read_back(&status), int64_t(image_.size())) << "read status " << status;
    if (HasFailure()) break;
  }
  // Reads of sectors that cover blocks in part get exactly their bytes.
  for (const auto& [off, len] : {std::pair<uint64_t, uint32_t>{1024, 2048}, {190 * KiB, 1536}, {3 * MiB + 3584, 512}}) {
    SCOPED_TRACE("a read of " + std::to_string(len) + " bytes at " + std::to_string(off));
    std::vector<uint8_t> got(len, 0xff);
    ASSERT_EQ(local_.read(volume, off, got.data(), len), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image_.begin() + int64_t(off)));
  }
  // A read of exactly a discarded range is zeros.
  std::vector<uint8_t> got(128 * KiB, 0xff);
  ASSERT_EQ(local_.read(volume, 1 * MiB + 512 * KiB, got.data(), static_cast<uint32_t>(got.size())), 0);
  EXPECT_EQ(std::vector<uint8_t>(got.size(), 0), got);
  expect_clean_logs();
}

TEST_F(DataPathE2e, AnsweredKernelFlushLeavesTheDataInEveryReplicaFile) {
  if (!reads_served) GTEST_SKIP() << reads_missing;
  // Writes without FUA, then one flush: once it answers, each replica file
  // holds every write, without waiting for the daemons' own writeback.
  apply(std::begin(mixed), std::begin(mixed) + 3);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(local_.flush(volume), 0);
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(tq::e2e::first_difference(replica_file(n), image_), image_.size()) << "node " << n;
  expect_clean_logs();
}

// kill -9 of node 2: writes go on with nodes 0 and 1 before and after the
// cluster marks node 2 down, and reach both; once node 2 is back (restarted,
// brought back through the control plane) the volume is written through all
// three again. Node 2 never gets what it missed (the set stays in resync),
// so reads must take the newest data, not node 2's.
TEST_F(DataPathE2e, KillNineOfOneReplicaNodeWritesAndReadsGoOn) {
  ASSERT_EQ(write(0, 1 * MiB), 0);
  ASSERT_EQ(write(2 * MiB, 64 * KiB), 0);
  for (int n = 0; n < 3; ++n) ASSERT_EQ(await_replica(n), image_.size()) << "node " << n;
  const std::vector<uint8_t> before_kill = image_;

  ASSERT_EQ(launch("kill", dir_ + "/kill.out", 2), 0) << read_file(dir_ + "/kill.out");
  // Before the mark-down: an overwrite of data node 2 holds, and new data.
  EXPECT_EQ(write(256 * KiB, 64 * KiB), 0);
  EXPECT_EQ(write(1 * MiB, 1 * MiB), 0);
  // The mark-down, once both survivors applied it. (A write still waiting
  // when the set's membership changes restarts on the new membership.)
  ASSERT_TRUE(cp_.wait_line(std::regex("^mark down: node 2 version \\d+"), 60s)) << cp_.text();
  for (const char* n : {"0", "1"})
    ASSERT_TRUE(cp_.wait_line(std::regex(std::string("^node ") + n + ": NodeDown about=2 version=\\d+ -> ok"), 30s))
        << cp_.text();
  // After it; reads go on as well.
  EXPECT_EQ(write(2 * MiB, 4 * KiB), 0);
  EXPECT_EQ(write(3 * MiB, 128 * KiB, kdrv::local_fua), 0);
  int status = 0;
  if (reads_served) {
    EXPECT_EQ(read_back(&status), int64_t(image_.size())) << "read status " << status;
  }
  ASSERT_FALSE(HasFailure()) << read_file(node_file(0, "tqd.log"));
  for (int n = 0; n < 2; ++n) EXPECT_EQ(await_replica(n), image_.size()) << "node " << n;
  // Node 2's file still holds what it had.
  EXPECT_EQ(tq::e2e::first_difference(replica_file(2), before_kill), before_kill.size());
  EXPECT_EQ(kill(std::stoi(read_file(node_file(0, "tqd.pid"))), 0), 0) << "node 0's daemon is gone";

  ASSERT_EQ(launch("restart", dir_ + "/restart.out", 2), 0) << read_file(dir_ + "/restart.out");
  // The node rejoins once its engine runs: rejoined before its daemon is up,
  // a slow start (a loaded machine, a sanitizer) lets node 0 mark it down
  // again before it ever answers.
  for (const char* s : {"init_check 2 expect=0", "init 2 expect=0", "await_ready 2 60000", "node_rejoin 2"})
    ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
  for (const char* n : {"0", "1"})
    ASSERT_TRUE(cp_.wait_line(std::regex(std::string("^node ") + n + ": NodeUp version=\\d+ -> ok"), 30s))
        << cp_.text();
  std::string set_status;
  for (const auto end = tq::e2e::clock_type::now() + 60s; tq::e2e::clock_type::now() < end;) {
    set_status = device_status();
    if (set_status.find(" set0_write=0,1,2") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(set_status.find(" set0_write=0,1,2"), std::string::npos) << set_status << "\n" << cp_.text();
  // The set is written on all three again: a write made now reaches node 2.
  ASSERT_EQ(write(3 * MiB + 512 * KiB, 64 * KiB), 0);
  for (int n = 0; n < 2; ++n) EXPECT_EQ(await_replica(n), image_.size()) << "node " << n;
  {
    std::vector<uint8_t> want(image_.begin() + 3 * MiB + 512 * KiB, image_.begin() + 3 * MiB + 576 * KiB);
    const auto end = tq::e2e::clock_type::now() + 60s;
    std::vector<uint8_t> got(want.size());
    for (;;) {
      const int fd = open(replica_file(2).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const ssize_t n = pread(fd, got.data(), got.size(), 3 * MiB + 512 * KiB);
      close(fd);
      if ((n == ssize_t(got.size()) && got == want) || tq::e2e::clock_type::now() > end) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(got, want) << "the write made after node 2 came back is not in its replica file";
  }
  // Reads take the newest data, not what node 2 kept.
  if (reads_served) {
    EXPECT_EQ(read_back(&status), int64_t(image_.size())) << "read status " << status;
  }
  expect_clean_logs();
  if (!reads_served && !HasFailure()) GTEST_SKIP() << "wrote and checked the replica files; " << reads_missing;
}

}  // namespace
