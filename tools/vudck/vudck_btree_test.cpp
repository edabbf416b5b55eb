// tq-vudck --tree on a pool the store wrote: a block map built in the store
// and written home checks clean with its node and record counts; a leaf
// damaged on the device, or a tree asked for as the wrong kind, is a
// problem with status 3; arguments that are not numbers are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/tq_thread.h"
#include "vud/tw_alloc_test_util.h"
#include "vud/tw_btree_test_util.h"

namespace {

struct run_result {
  int status;
  std::string out;
};

run_result vudck(const std::vector<std::string>& args) {
  std::vector<std::string> argv{TQ_VUDCK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  tq::command_output io;
  const int st = tq::run_command(argv, io);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, io.out + io.err};
}

std::string dec(uint64_t v) { return std::to_string(v); }

TEST(VudckTree, ChecksATreeTheStoreWroteHome) {
  tw_test::pool_fixture f;
  vol* v = f.volume();
  std::vector<tw_test::map_rec> recs;
  for (uint64_t o = 0; o < 300; ++o) recs.push_back({o * 2, 100000 + o, uint32_t(o), 1, 0});
  const tw_test::tree t = tw_test::build_map(v, recs, 40, 4);
  ASSERT_EQ(t.height, 2);
  tw_test::set_root(v, t);
  const uint64_t leaf = tw_btreeGetBlock(v, 0, 0);
  f.close();  // writes every page home with its checksum

  const std::string root = dec(tw_getActualBlock(t.root)), h = dec(t.height);
  run_result r = vudck({"--tree", f.data_path(), root, h});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  nodes 11 records 300\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nclean\n"), std::string::npos) << r.out;

  r = vudck({"--tree", f.data_path(), root, h, "snapmap"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("snapshot-map leaf expected"), std::string::npos) << r.out;
  r = vudck({"--tree", f.data_path(), root, dec(t.height + 1)});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("inner node expected"), std::string::npos) << r.out;

  // A key of the first leaf changed on the device: its checksum and its
  // order both fail.
  const int fd = ::open(f.data_path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t b[4096];
  ASSERT_EQ(pread(fd, b, sizeof b, off_t(tw_getActualBlock(leaf) * 4096)), 4096);
  const btreeLeaf* l = reinterpret_cast<const btreeLeaf*>(b);
  const uint32_t slot = l->bl_map.bl_index[1];
  const uint64_t big = 1000000;
  memcpy(b + TW_BL_RECORDS_OFF + 20 * slot, &big, sizeof big);
  ASSERT_EQ(pwrite(fd, b, sizeof b, off_t(tw_getActualBlock(leaf) * 4096)), 4096);
  ::close(fd);
  r = vudck({"--tree", f.data_path(), root, h});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("checksum mismatch"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("offset 1000000 outside"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not clean"), std::string::npos) << r.out;

  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--tree", f.data_path(), "x", h}, {"--tree", f.data_path(), root, "300"},
           {"--tree", f.data_path(), root, h, "trash"}, {"--tree", f.data_path(), root}}) {
    r = vudck(bad);
    EXPECT_EQ(r.status, 1) << r.out;
  }
  // A root past the device's end is a problem, not a crash.
  r = vudck({"--tree", f.data_path(), dec(uint64_t(1) << 40), "1"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("cannot be read"), std::string::npos) << r.out;
}

}  // namespace
