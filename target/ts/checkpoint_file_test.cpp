/*
 * Checks the writer and the reader against bytes at fixed offsets, so that a layout change made in
 * both at once still shows. One test compares each field of a written file, one damages a good
 * file in a table of ways and expects a status for each, and one builds a version 4 file by hand.
 * Each test works in its own temporary directory, which is removed when the test ends.
 */
#include "target/ts/checkpoint_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "target/ts/level_test_util.h"

namespace ts::disk {
namespace {

using namespace ts_testing;

// A directory of the test's own under the build tree (checkpoints are
// small and dense).
class TempDir {
 public:
  // mkdtemp replaces the X's inside t, so t is the finished path afterwards. On failure the path
  // stays empty, and each test asserts against that before using it.
  TempDir() {
    std::string t = tq::testing::test_base_dir() + "/ts-ckpt.XXXXXX";
    path_ = mkdtemp(t.data()) ? t : "";
  }
  // The error_code overload reports file system errors through ec instead of throwing them out of
  // a destructor.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

// Fields vary with block, so that swapped or shifted ones show: block 5 gives device 42, set 1,
// invalid 1 and LSN 1005. Unused node slots hold 0xFFFFFFFF, the filler load_checkpoint also uses.
CheckpointRecord entry(uint64_t block, uint64_t time, uint8_t num_nodes, uint8_t id = 3) {
  CheckpointRecord r;
  r.bl_ = BlockLocator(40 + block % 3, block * block_size, uint32_t(block % 2));
  r.v_ = TimestampLSN(Timestamp(7, time, net::node_id(2), uint32_t(block % 5 == 0)), 1000 + block, id);
  r.v_.num_nodes_ = num_nodes;
  for (uint32_t s = 0; s < max_stable_nodes; ++s) r.v_.stable_nodes_[s] = net::node_id(s < num_nodes ? 10 + s : ~0u);
  return r;
}

TEST(CheckpointFile, WrittenByteForByte) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // No nodes, some nodes and all five slots in use; 255 is the largest checkpoint id its one byte
  // holds.
  const std::vector<CheckpointRecord> recs{entry(1, 11, 0), entry(5, 12, 2), entry(9, 13, 5, 255)};
  ASSERT_TRUE(write_checkpoint(dir.path(), 0x1122334455, recs).is_ok());
  const std::string p = dir.file("timestamp.checkpoint");
  EXPECT_FALSE(std::filesystem::exists(p + ".next"));
  EXPECT_EQ(std::filesystem::file_size(p), 4096u + 3 * 80);
  const auto b = read_at(p, 0, 4096 + 3 * 80);
  ASSERT_EQ(b.size(), 4096u + 240);
  EXPECT_EQ(0, std::memcmp(b.data(), "TCH\0", 4));
  EXPECT_EQ(le(b, 4, 4), 5u);
  EXPECT_EQ(le(b, 8, 8), 0x1122334455u);
  EXPECT_EQ(le(b, 16, 8), 3u);
  for (size_t i = 24; i < 4096; ++i) ASSERT_EQ(b[i], 0) << "header pad " << i;
  for (size_t i = 0; i < recs.size(); ++i) {
    const size_t at = 4096 + i * 80;
    const auto& r = recs[i];
    EXPECT_EQ(le(b, at, 8), r.bl_.dev_id_);
    EXPECT_EQ(le(b, at + 8, 8), r.bl_.offset_);
    EXPECT_EQ(le(b, at + 16, 4), r.bl_.repl_set_id_);
    EXPECT_EQ(le(b, at + 20, 4), 0u);
    EXPECT_EQ(le(b, at + 24, 8), 7u);
    EXPECT_EQ(le(b, at + 32, 8), r.v_.ts_.time_);
    EXPECT_EQ(le(b, at + 40, 4), 2u);
    EXPECT_EQ(le(b, at + 44, 4), r.v_.ts_.invalid_);
    EXPECT_EQ(le(b, at + 48, 8), r.v_.lsn_);
    EXPECT_EQ(le(b, at + 56, 1), r.v_.checkpoint_id_);
    EXPECT_EQ(le(b, at + 57, 1), r.v_.num_nodes_);
    EXPECT_EQ(le(b, at + 58, 2), 0u);
    for (uint32_t s = 0; s < 5; ++s) EXPECT_EQ(le(b, at + 60 + s * 4, 4), r.v_.stable_nodes_[s].val_) << i << "/" << s;
  }
  // Read back when newer than the levels.
  auto [st, ck] = load_checkpoint(dir.path(), 0x1122334454, 100);
  ASSERT_TRUE(st.is_ok());
  ASSERT_TRUE(ck.found);
  EXPECT_EQ(ck.lsn, 0x1122334455u);
  ASSERT_EQ(ck.recs.size(), 3u);
  // The bytes can match exactly because no record has time 0, the pads were already zero and the
  // reader changes nothing else in version 5 records.
  EXPECT_EQ(0, std::memcmp(ck.recs.data(), recs.data(), 3 * 80));
}

TEST(CheckpointFile, OpenTable) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string p = dir.file("timestamp.checkpoint");
  // The middle record has time 0: it counts in the header and in the file size but is not
  // returned, so a good load gives 2 of 3.
  std::vector<CheckpointRecord> recs{entry(1, 11, 1), entry(2, 0, 1), entry(3, 13, 1)};
  ASSERT_TRUE(write_checkpoint(dir.path(), 500, recs).is_ok());
  const auto good = read_at(p, 0, 4096 + 240);
  // Builds an action that writes the good image back with width bytes at offset at replaced by v.
  // The file size stays the same, so only the patched field can cause the refusal.
  auto patch = [&](size_t at, int width, uint64_t v) {
    return [=](const std::string& path) {
      auto b = good;
      put_le(b, at, width, v);
      write_at(path, 0, b);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    uint64_t levels_lsn;
    int status;
    bool found;
    size_t records;
  };
  // Patching byte 0 to 'T' changes nothing, so those rows vary only levels_lsn around the file's
  // LSN of 500. A directory opens for reading but fails in pread with EISDIR (-21). A count of 4
  // expects 4416 bytes where the file has 4336. In the last row the third record is bad after the
  // first was already accepted, and still no records may come back.
  const Case cases[] = {
      {"as written", patch(0, 1, 'T'), 499, 0, true, 2},  // the entry of time 0 is skipped
      {"no checkpoint", [](const std::string& x) { ::unlink(x.c_str()); }, 0, 0, false, 0},
      {"older than the levels", patch(0, 1, 'T'), 501, 0, false, 0},
      {"as old as the levels", patch(0, 1, 'T'), 500, 0, false, 0},
      {"cannot be read", [](const std::string& x) { ::unlink(x.c_str()); ::mkdir(x.c_str(), 0700); }, 0, -21, false, 0},
      {"short header", [](const std::string& x) { ::truncate(x.c_str(), 100); }, 0, -1, false, 0},
      {"bad magic", patch(2, 1, 'X'), 0, -22, false, 0},
      {"version 3", patch(4, 4, 3), 0, -22, false, 0},
      {"version 6", patch(4, 4, 6), 0, -22, false, 0},
      {"one record too many", patch(16, 8, 4), 0, -22, false, 0},
      {"huge count", patch(16, 8, ~uint64_t(0) / 80 + 2), 0, -22, false, 0},
      {"trailing bytes", [](const std::string& x) { ::truncate(x.c_str(), 4096 + 250); }, 0, -22, false, 0},
      {"too many nodes", patch(4096 + 80 + 80 + 57, 1, 6), 0, -22, false, 0},
  };
  for (const Case& c : cases) {
    // The row that cannot be read leaves a directory under this name and another leaves nothing;
    // remove_all copes with both, so each row starts from the good file.
    std::filesystem::remove_all(p);
    write_at(p, 0, good);
    c.make(p);
    auto [st, ck] = load_checkpoint(dir.path(), c.levels_lsn, 1000);
    EXPECT_EQ(int(st), c.status) << c.name;
    EXPECT_EQ(ck.found, c.found) << c.name;
    EXPECT_EQ(ck.recs.size(), c.records) << c.name;
  }
  // More entries than the map can hold are refused before reading them.
  std::filesystem::remove_all(p);
  write_at(p, 0, good);
  // The limit applies to the header's count of 3, although only two of those records have a
  // non-zero time.
  EXPECT_EQ(int(load_checkpoint(dir.path(), 0, 2).first), -22);
}

// A version 4 checkpoint: the word at 44 was an error code, bytes 56 and
// 58-59 meant nothing; restore takes invalid 0 and checkpoint id 0, and
// fills node slots past the count.
TEST(CheckpointFile, Version4Records) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Built by hand because write_checkpoint writes version 5. Bytes not set below, such as the
  // header pad and the set ids, stay zero.
  std::vector<uint8_t> b(4096 + 2 * 80, 0);
  std::memcpy(b.data(), "TCH\0", 4);
  put_le(b, 4, 4, 4);
  put_le(b, 8, 8, 900);
  put_le(b, 16, 8, 2);
  for (size_t i = 0; i < 2; ++i) {
    const size_t at = 4096 + i * 80;
    put_le(b, at, 8, 50);
    put_le(b, at + 8, 8, i * 4096);
    put_le(b, at + 20, 4, 0x77);  // pad: cleared
    put_le(b, at + 24, 8, 3);
    put_le(b, at + 32, 8, 30 + i);
    put_le(b, at + 40, 4, 4);
    put_le(b, at + 44, 4, uint32_t(-5));
    put_le(b, at + 48, 8, 800 + i);
    put_le(b, at + 56, 1, 9);
    put_le(b, at + 57, 1, i == 0 ? 2 : 9);  // 9: at most 5
    put_le(b, at + 58, 2, 0xBEEF);
    // Zero in the unused slots lets the checks below tell a slot the reader filled with 0xFFFFFFFF
    // from one it left alone.
    for (size_t s = 0; s < 5; ++s) put_le(b, at + 60 + s * 4, 4, 0);
    put_le(b, at + 60, 4, 6);
    put_le(b, at + 64, 4, 7);
  }
  write_at(dir.file("timestamp.checkpoint"), 0, b);
  auto [st, ck] = load_checkpoint(dir.path(), 0, 100);
  ASSERT_TRUE(st.is_ok());
  ASSERT_EQ(ck.recs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& r = ck.recs[i];
    EXPECT_EQ(r.bl_.pad_, 0u);
    EXPECT_EQ(r.v_.ts_.invalid_, 0u);
    EXPECT_EQ(r.v_.checkpoint_id_, 0u);
    EXPECT_EQ(r.v_.lsn_, 800 + i);
    // Record 0 keeps its count of 2 and has slots 2 to 4 filled. Record 1 goes from 9 to 5, so all
    // its slots count as used and the last three stay 0.
    const uint32_t n = i == 0 ? 2 : 5;
    EXPECT_EQ(r.v_.num_nodes_, n);
    EXPECT_EQ(r.v_.stable_nodes_[0].val_, 6u);
    EXPECT_EQ(r.v_.stable_nodes_[1].val_, 7u);
    for (uint32_t s = 2; s < 5; ++s) EXPECT_EQ(r.v_.stable_nodes_[s].val_, s < n ? 0u : 0xFFFFFFFFu) << i << "/" << s;
  }
}

}  // namespace
}  // namespace ts::disk
