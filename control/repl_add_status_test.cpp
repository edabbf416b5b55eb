/*
 * Runs ReplAddStatDb against real files in a temporary directory and checks each change in the
 * lists in memory, in the bytes on disk, or in a second database object that loads the same paths
 * as a restarted process would. Files built by hand, current and legacy, drive the loading side
 * through its accepted and rejected forms. The failure tests break one step of the persist
 * sequence at a time (creating the temporary file, the rename, the directory sync) and check the
 * returned status.
 */
#include "control/repl_add_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "control/monitor_test_util.h"
#include "runtime/tqunistd.h"

namespace {

using tq::testing::read_file;
using tq::testing::temp_dir;
using tq::testing::write_file;
namespace fs = std::filesystem;

// The leading slash matters: init joins the base directory and these names without adding a
// separator.
const std::string cur = "/sysmond/repladdfile_v2_2";
const std::string legacy = "/sysmond/repladdfile";

// Equal arguments give byte-identical records, timestamp included, so an expected value can be
// rebuilt in place instead of being kept from the put.
repl_add_status rec(uint32_t src, dm::dev_id dev, dm::rset_id rset, uint64_t last = 0) {
  repl_add_timestamp ts{7, 8, net::node_id(9), 10};
  return repl_add_status(src, dm::pool_id(3), dev, dev + 100, 11, 12, io::off(last), rset, 0, ts);
}

// The fields before ts fill their 56 bytes without gaps, so the byte comparison covers each of
// them as well as the timestamp.
bool same(const repl_add_status& a, const repl_add_status& b) { return memcmp(&a, &b, sizeof a) == 0; }

struct ReplAddFixture : ::testing::Test {
  temp_dir dir;
  ReplAddStatDb db;
  void SetUp() override {
    // persist_file creates its file but not the parent directory, so without this the puts would
    // fail with ENOENT.
    fs::create_directories(dir.path + "/sysmond");
    db.init(dir.path, cur, legacy);
  }
  std::string path() { return dir.path + cur; }
};

// The target goes in first to show that the order in the file comes from persist_file, which
// writes sources before targets, and not from the order of the calls.
TEST_F(ReplAddFixture, FileHoldsHeaderSourcesThenTargets) {
  ASSERT_EQ(db.put_repl_add_target_status(rec(0, 3, 0), false), 0);
  ASSERT_EQ(db.put_repl_add_src_status(rec(1, 1, 0), false), 0);
  ASSERT_EQ(db.put_repl_add_src_status(rec(1, 2, 0), false), 0);
  std::string file = read_file(path());
  ASSERT_EQ(file.size(), 8u + 3 * 80);
  // The explicit length keeps the zero padding bytes in the expected string; a plain literal would
  // end after the version byte.
  EXPECT_EQ(file.substr(0, 8), std::string("SMON\x01\0\0\0", 8));
  repl_add_status r[3];
  memcpy(r, file.data() + 8, sizeof r);
  EXPECT_EQ(r[0].dev_id, 1u);
  EXPECT_EQ(r[1].dev_id, 2u);
  EXPECT_EQ(r[2].dev_id, 3u);
  EXPECT_FALSE(fs::exists(path() + ".temp"));

  // A restart reads the same lists back.
  ReplAddStatDb again;
  // Loading sorts records by is_source alone, so the first argument of rec must agree with the
  // list a record was put into.
  again.init(dir.path, cur, legacy);
  ASSERT_EQ(again.source_list().size(), 2u);
  EXPECT_TRUE(same(again.source_list()[1], rec(1, 2, 0)));
  ASSERT_EQ(again.target_list().size(), 1u);
  EXPECT_TRUE(same(again.target_list()[0], rec(0, 3, 0)));
}

TEST_F(ReplAddFixture, PutReplacesInPlaceAndRemoveErasesTheFirstMatch) {
  ASSERT_EQ(db.put_repl_add_target_status(rec(0, 1, 0), false), 0);
  ASSERT_EQ(db.put_repl_add_target_status(rec(0, 1, 1), false), 0);
  ASSERT_EQ(db.put_repl_add_target_status(rec(0, 2, 0), false), 0);
  // Volume 1 with set 1 matches the second record, which is overwritten where it stands: the size
  // stays 3 and index 1 now holds offset 4096.
  ASSERT_EQ(db.put_repl_add_target_status(rec(0, 1, 1, 4096), false), 0);
  auto l = db.target_list();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1].last_offset, 4096u) << "replaced in place";

  // Any set: the first record of the volume goes.
  ASSERT_EQ(db.put_repl_add_target_status(rec(0, 1, ReplAddStatDb::any_rset), true), 0);
  // The wildcard matched on the volume alone and erased (1, 0), so (1, 1) moved to the front.
  l = db.target_list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].rset_id, 1u);
  EXPECT_EQ(read_file(path()).size(), 8u + 2 * 80);

  // Removing what is not there writes nothing.
  fs::remove(path());
  // A removal without a match returns ok before persist_file, so the file deleted above is not
  // created again.
  EXPECT_EQ(db.put_repl_add_target_status(rec(0, 99, 0), true), 0);
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(ReplAddFixture, GetFindsVolumeAndSetOrTheEmptyRecord) {
  ASSERT_EQ(db.put_repl_add_src_status(rec(1, 5, 1), false), 0);
  auto [s1, r1, found1] = db.get_repl_add_src_status(5, 1);
  EXPECT_EQ(s1, 0);
  EXPECT_TRUE(found1);
  EXPECT_TRUE(same(r1, rec(1, 5, 1)));
  auto [s2, r2, found2] = db.get_repl_add_src_status(5, 0);
  EXPECT_FALSE(found2);
  // A miss still returns ok with a default record, so a caller has to look at the bool and not at
  // the status.
  EXPECT_TRUE(same(r2, repl_add_status{}));
  EXPECT_EQ(r2.pool_id, 0xFFFFFFFFu);
  EXPECT_EQ(r2.rset_id, 0xFFFFFFFFu);
  auto [s3, r3, found3] = db.get_repl_add_target_status(5, 1);
  EXPECT_FALSE(found3) << "lists are apart";
}

TEST_F(ReplAddFixture, LoadingOddCurrentFiles) {
  repl_add_status_hdr good;
  repl_add_status_hdr bad_magic;
  bad_magic.smon_magic = 0x11111111;
  repl_add_status_hdr bad_version;
  bad_version.smon_version = 2;
  repl_add_status two[2] = {rec(1, 1, 0), rec(0, 2, 0)};
  // Builds a file image from a header, the first recs records and tail filler bytes.
  auto file = [&](const repl_add_status_hdr& h, size_t recs, size_t tail) {
    std::string s(reinterpret_cast<const char*>(&h), sizeof h);
    s.append(reinterpret_cast<const char*>(two), recs * sizeof(repl_add_status));
    s.append(tail, 'z');
    return s;
  };
  // The source and target counts expected after loading. A tail of 30 bytes never fills an 80-byte
  // record and is dropped, while a header that is short or wrong stops the load before the first
  // record.
  const struct {
    const char* name;
    std::string content;
    size_t src, tgt;
  } cases[] = {
      {"two records", file(good, 2, 0), 1, 1},
      {"trailing 30 bytes", file(good, 2, 30), 1, 1},
      {"bad magic", file(bad_magic, 2, 0), 0, 0},
      {"bad version", file(bad_version, 2, 0), 0, 0},
      {"short header", std::string("SMO"), 0, 0},
      {"header only", file(good, 0, 0), 0, 0},
  };
  for (const auto& c : cases) {
    write_file(path(), c.content);
    ReplAddStatDb d;
    d.init(dir.path, cur, legacy);
    EXPECT_EQ(d.source_list().size(), c.src) << c.name;
    EXPECT_EQ(d.target_list().size(), c.tgt) << c.name;
  }
}

TEST_F(ReplAddFixture, LegacyFileIsReadOnceAndMigrated) {
  v2::repl_add_status old[2] = {
      v2::repl_add_status(dm::pool_id(4), 7, 8, 9, 10, io::off(8192), 1, 1),
      v2::repl_add_status(dm::pool_id(5), 17, 18, 19, 20, io::off(0), 0, 0),
  };
  // The image is 2 * 56 + 2 = 114 bytes; the two extra bytes are a partial record that must not
  // turn into a third entry.
  write_file(dir.path + legacy, std::string(reinterpret_cast<const char*>(old), sizeof old) + "xx");
  ReplAddStatDb d;
  d.init(dir.path, cur, legacy);
  auto l = d.target_list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(d.source_list().empty());
  EXPECT_EQ(l[0].is_source, 0u);
  EXPECT_EQ(l[0].pool_id, 4u);
  EXPECT_EQ(l[0].last_offset, 8192u);
  EXPECT_EQ(l[0].finished, 1u);
  EXPECT_EQ(l[0].ts, repl_add_timestamp{});
  EXPECT_FALSE(fs::exists(dir.path + legacy));
  EXPECT_EQ(read_file(path()).size(), 8u + 2 * 80);

  // A change after the migration survives the next start.
  ASSERT_EQ(d.put_repl_add_target_status(rec(0, 7, 1, 12288), false), 0);
  ReplAddStatDb again;
  again.init(dir.path, cur, legacy);
  // The put replaced the migrated record of volume 7, set 1, so there are still two, and the
  // offset is 12288 rather than the legacy 8192.
  ASSERT_EQ(again.target_list().size(), 2u);
  EXPECT_EQ(again.target_list()[0].last_offset, 12288u);
}

// The put creates the current file, so init deletes the legacy one unread; had it been read, the
// target list would hold volume 7.
TEST_F(ReplAddFixture, CurrentFileWinsOverAStaleLegacyFile) {
  ASSERT_EQ(db.put_repl_add_src_status(rec(1, 1, 0), false), 0);
  v2::repl_add_status old(dm::pool_id(4), 7, 8, 9, 10, io::off(0), 1, 0);
  write_file(dir.path + legacy, std::string(reinterpret_cast<const char*>(&old), sizeof old));
  ReplAddStatDb d;
  d.init(dir.path, cur, legacy);
  EXPECT_EQ(d.source_list().size(), 1u);
  EXPECT_TRUE(d.target_list().empty());
  EXPECT_FALSE(fs::exists(dir.path + legacy));
}

TEST_F(ReplAddFixture, NeitherFileGivesEmptyLists) {
  EXPECT_TRUE(db.source_list().empty());
  EXPECT_TRUE(db.target_list().empty());
}

TEST_F(ReplAddFixture, FailedRenameIsReported) {
  // A non-empty directory in the file's place cannot be renamed over.
  fs::create_directories(path() + "/busy");
  EXPECT_NE(db.put_repl_add_src_status(rec(1, 1, 0), false), 0);
  // The list is changed before the file is written, which is why the record is there despite the
  // error.
  EXPECT_EQ(db.source_list().size(), 1u) << "the change stays in memory";
}

TEST_F(ReplAddFixture, FailedTemporaryFileIsReported) {
  // With the directory gone, opening the temporary file fails, and its errno comes back negated as
  // the status.
  fs::remove_all(dir.path + "/sysmond");
  EXPECT_EQ(db.put_repl_add_target_status(rec(0, 1, 0), false), -ENOENT);
}

// The rename is durable only once its directory is synced: a directory sync
// that fails is the change's failure, and the change stays in memory so
// that the next one writes it again.
TEST_F(ReplAddFixture, FailedDirectorySyncIsTheRenamesFailure) {
  ASSERT_EQ(db.put_repl_add_target_status(rec(0, 1, 0), false), tq::Status::ok);
  // Static so that the replacement function can count without capturing anything; the assignment
  // below restarts the count if the test runs again in the same process.
  static int dir_syncs = 0;
  dir_syncs = 0;
  tq::file_syscalls failing = tq::system_file_syscalls();
  failing.fsync = [](int) {
    ++dir_syncs;
    errno = EIO;
    return -1;
  };
  const tq::file_syscalls prev = tq::set_file_syscalls(failing);
  const tq::Status s = db.put_repl_add_target_status(rec(0, 2, 0), false);
  // Restored before the checks, so that a failing one cannot leave the fault in place for later
  // tests.
  tq::set_file_syscalls(prev);
  EXPECT_EQ(s, tq::Status::io_error);
  // The file's data is synced with a direct fdatasync, so the directory sync is the one call that
  // reaches the replacement.
  EXPECT_EQ(dir_syncs, 1);
  EXPECT_EQ(db.target_list().size(), 2u) << "the change stays in memory";

  // With the directory syncing again, the next change writes both.
  ASSERT_EQ(db.put_repl_add_target_status(rec(0, 3, 0), false), tq::Status::ok);
  ReplAddStatDb again;
  again.init(dir.path, cur, legacy);
  // Each persist writes the full lists, so the third put also carries the second record to disk.
  EXPECT_EQ(again.target_list().size(), 3u);
}

TEST_F(ReplAddFixture, ResetDeletesTheFileAndEmptiesTheLists) {
  ASSERT_EQ(db.put_repl_add_src_status(rec(1, 1, 0), false), 0);
  db.reset();
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(db.source_list().empty());
}

}  // namespace
