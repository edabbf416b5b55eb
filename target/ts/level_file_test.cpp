/*
 * Checks level files from two sides: the bytes the writer leaves, parsed at fixed offsets, and the
 * view a handle and its iterator give after opening. check_file does the first, recomputing page,
 * locator and statistics counts from the record count and walking the file from header to last
 * locator page. The open tests write a good file, damage one or build a version 4 image by hand,
 * then look at the status, the locators held and the records walked. The tests put their files in
 * a LevelDir and skip when it has no path.
 */
#include "target/ts/level_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "runtime/node_error.h"
#include "target/target_test_util.h"
#include "target/ts/level_test_util.h"
#include "target/ts/ts_test_util.h"

namespace ts::disk {
namespace {

using namespace ts_testing;
// Locator level 1 starts at this byte offset, so the gap between the statistics and the locators
// is a hole and test files must stay sparse.
constexpr uint64_t two48 = uint64_t(1) << 48;

// Reads back a whole level file through its documented offsets and checks
// its geometry against the records written.
// `rec(i)` gives record i of n; with data_holes the data pages are not read.
void check_file(const std::string& path, uint64_t n, const std::function<TimestampRecord(uint64_t)>& rec,
                uint64_t lsn, uint32_t want_levels, bool data_holes = false) {
  // A failed ASSERT returns from check_file only, not from the test, so the trace is what ties a
  // message to its file and record count.
  SCOPED_TRACE(path + " with " + std::to_string(n) + " records");
  const auto h = read_at(path, 0, 4096);
  ASSERT_EQ(h.size(), 4096u);
  EXPECT_EQ(0, std::memcmp(h.data(), "TSP\0", 4));
  EXPECT_EQ(le(h, 4, 4), 5u);
  EXPECT_EQ(le(h, 12, 4), want_levels);
  EXPECT_EQ(le(h, 16, 8), lsn);
  // Rounds up to whole pages of 56 records: 56 gives 1, 57 gives 112 / 56 = 2, and 0 gives 55 / 56
  // = 0.
  const uint64_t pages = (n + 55) / 56;
  EXPECT_EQ(le(h, 24, 8), n);
  EXPECT_EQ(le(h, 32, 8), pages);
  // The eight entry counts end at byte 88 and the statistics size at 96; the rest of the header
  // page must be zero.
  for (size_t i = 96; i < 4096; ++i) ASSERT_EQ(h[i], 0) << "header pad byte " << i;

  // Data pages: records in order, fillers after the last, 64 zero bytes.
  for (uint64_t p = 1; p <= (data_holes ? 0 : pages); ++p) {
    // Page 0 is the header, so 1-based data page p sits at p * 4096.
    const auto pg = read_at(path, p * 4096, 4096);
    ASSERT_EQ(pg.size(), 4096u);
    // 56 records of 72 bytes fill 4032 bytes, which leaves the 64 checked here.
    for (size_t i = 4032; i < 4096; ++i) ASSERT_EQ(pg[i], 0) << "page " << p << " tail byte " << i;
    for (size_t s = 0; s < 56; ++s) {
      const uint64_t idx = (p - 1) * 56 + s;
      const RawRecord r = raw_record(pg, s * 72);
      if (idx < n) {
        const TimestampRecord w = rec(idx);
        ASSERT_EQ(r.dev, w.bl_.dev_id_);
        ASSERT_EQ(r.offset, w.bl_.offset_);
        ASSERT_EQ(r.rset, w.bl_.repl_set_id_);
        ASSERT_EQ(r.pad, 0u);
        ASSERT_EQ(r.version, w.ts_.version_);
        ASSERT_EQ(r.time, w.ts_.time_);
        ASSERT_EQ(r.node, w.ts_.node_.val_);
        ASSERT_EQ(r.invalid, w.ts_.invalid_);
        ASSERT_EQ(r.num_nodes, w.num_nodes_);
      } else {
        ASSERT_EQ(r.dev, ~uint64_t(0)) << "filler slot " << s;
        ASSERT_EQ(r.offset, ~uint64_t(0));
        ASSERT_EQ(r.rset, 0xFFFFFFFFu);
        // OR-ing the four fields gives zero only if all of them are zero, so one check covers
        // them.
        ASSERT_EQ(r.version | r.time | r.node | r.num_nodes, 0u);
      }
    }
  }

  // Locator levels: level 1 names pages, level k >= 2 byte offsets of the
  // pages of level k - 1; each level is padded with filler locators.
  uint64_t below_start = 0, below_count = 0, at = two48;
  // want_levels counts the data pages as level 0, so a value of 2 means a single locator level and
  // this loop runs once.
  for (uint32_t k = 1; k < want_levels; ++k) {
    const uint64_t count = le(h, 24 + 8 * k, 8);
    // One locator covers one page of the level below, 128 locators to a page. With 129 data pages,
    // level 1 has 129 locators and level 2 has (129 + 127) / 128 = 2.
    EXPECT_EQ(count, k == 1 ? pages : (below_count + 127) / 128) << "level " << k;
    const uint64_t lpages = (count + 127) / 128;
    // An empty file has a count of 0 here, so nothing is read and the size check compares 0 with
    // 0.
    const auto lv = read_at(path, at, lpages * 4096);
    ASSERT_EQ(lv.size(), lpages * 4096);
    for (uint64_t i = 0; i < lpages * 128; ++i) {
      const size_t o = i * 32;
      if (i >= count) {
        ASSERT_EQ(le(lv, o, 8), ~uint64_t(0)) << "filler locator " << i << " of level " << k;
        ASSERT_EQ(le(lv, o + 8, 8), ~uint64_t(0));
        ASSERT_EQ(le(lv, o + 16, 4), 0xFFFFFFFFu);
        ASSERT_EQ(le(lv, o + 20, 4), 0u);
        ASSERT_EQ(le(lv, o + 24, 8), ~uint64_t(0));
        continue;
      }
      if (k == 1) {
        // Level 1 stores a 1-based data page number, not a byte offset, and its key is that of the
        // page's first record, index i * 56.
        ASSERT_EQ(le(lv, o + 24, 8), i + 1) << "level-1 locator " << i;
        const TimestampRecord first = rec(i * 56);
        ASSERT_EQ(le(lv, o, 8), first.bl_.dev_id_);
        ASSERT_EQ(le(lv, o + 8, 8), first.bl_.offset_);
        ASSERT_EQ(le(lv, o + 16, 4), first.bl_.repl_set_id_);
      } else {
        // Pages of one level lie back to back, so locator 1 of level 2 must hold 2^48 + 4096.
        const uint64_t target = below_start + i * 4096;
        ASSERT_EQ(le(lv, o + 24, 8), target) << "level-" << k << " locator " << i;
        // The first 32 bytes of the child page are its first locator, whose key the parent must
        // repeat.
        const auto child = read_at(path, target, 32);
        ASSERT_EQ(le(lv, o, 8), le(child, 0, 8));
        ASSERT_EQ(le(lv, o + 8, 8), le(child, 8, 8));
        ASSERT_EQ(le(lv, o + 16, 4), le(child, 16, 4));
      }
    }
    // The level just checked becomes the child level of the next round, and the next level starts
    // right after its last page.
    below_start = at;
    below_count = count;
    at += lpages * 4096;
  }
  // Counts of levels the file does not have must read as zero, up to the eighth slot.
  for (uint32_t k = want_levels; k < 8; ++k) EXPECT_EQ(le(h, 24 + 8 * k, 8), 0u) << "level " << k;

  // Statistics: one 88-byte record per (volume, set), the count of its
  // records, then zeros to a page boundary.
  std::map<std::pair<uint64_t, uint32_t>, uint64_t> want;
  for (uint64_t i = 0; i < n; ++i) {
    const TimestampRecord r = rec(i);
    ++want[{r.bl_.dev_id_, r.bl_.repl_set_id_}];
  }
  EXPECT_EQ(le(h, 8, 4), want.size());
  const uint64_t st_size = le(h, 88, 8);
  // 46 statistics records take 4048 bytes and fit one page; 47 take 4136 and need two. No records
  // means no statistics page at all.
  EXPECT_EQ(st_size, (want.size() * 88 + 4095) / 4096 * 4096);
  const auto st = read_at(path, 4096 + pages * 4096, st_size);
  ASSERT_EQ(st.size(), st_size);
  std::map<std::pair<uint64_t, uint32_t>, uint64_t> got;
  size_t i = 0;
  // A zero volume id marks the end of the statistics. i keeps its value after the loop, so the
  // zero check below starts exactly where the records stop.
  for (; i + 88 <= st.size() && le(st, i, 8) != 0; i += 88) {
    EXPECT_EQ(le(st, i + 12, 4), 0u);
    got[{le(st, i, 8), uint32_t(le(st, i + 8, 4))}] = le(st, i + 16, 8);
  }
  EXPECT_EQ(got, want);
  for (; i < st.size(); ++i) ASSERT_EQ(st[i], 0) << "statistics pad byte " << i;

  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The last locator page ends the file, except that a file without records is the header page
  // alone, although `at` still stands at 2^48.
  EXPECT_EQ(uint64_t(sb.st_size), pages == 0 ? 4096 : at);
  // st_blocks counts 512-byte units whatever the file system's block size. The limit is the bytes
  // really written plus 1 MiB of slack.
  EXPECT_LT(uint64_t(sb.st_blocks) * 512,
            4096 + (data_holes ? 0 : pages * 4096) + st_size + (at - two48) + (1 << 20))
      << "sparse";
}

void check_file(const std::string& path, const std::vector<TimestampRecord>& recs, uint64_t lsn,
                uint32_t want_levels) {
  check_file(path, recs.size(), [&](uint64_t i) { return recs[i]; }, lsn, want_levels);
}

TEST(LevelFileWriter, GeometryTable) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  struct Case {
    size_t records;
    uint32_t levels;  // 1 + locator levels
  };
  // The counts sit on both sides of a page edge and of a locator page edge. The last case has
  // 43,013 records in 769 data pages, whose locators take 7 level-1 pages and one level-2 page.
  const Case cases[] = {
      {0, 2}, {1, 2}, {56, 2}, {57, 2},
      {128 * 56, 2},      // 128 pages: one full level-1 page
      {128 * 56 + 1, 3},  // 129 pages: a second level-1 page and a level 2
      {256 * 56 * 3 + 5, 3},  // several runs of the writer's buffer
  };
  for (const Case& c : cases) {
    const auto recs = sorted_records(c.records, uint32_t(c.records) + 7);
    const std::string path = dir.file("l" + std::to_string(c.records));
    const Header h = write_level(path, recs, nullptr, 4242 + c.records);
    EXPECT_EQ(h.num_levels_, c.levels);
    check_file(path, recs, 4242 + c.records, c.levels);
  }
}

// 16,385 data pages: level 1 is 129 pages, level 2 two pages, level 3 one.
// The data pages stay holes; with a one-page locator hold the writer puts
// level 2 out in two steps, and the file must come out the same.
TEST(LevelFileWriter, ThreeLocatorLevels) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  const IndexedRecords recs{three_locator_levels_records};
  // Both passes write the same path with the same lsn, so check_file applies one set of
  // expectations to either hold size.
  for (uint64_t hold : {merge_buf_size, page_size}) {
    SCOPED_TRACE("locator hold " + std::to_string(hold));
    const std::string path = dir.file("big");
    const Header h = recs.write(path, true, hold, 777);
    EXPECT_EQ(h.num_levels_, 4u);
    // 917,505 records need 16,385 pages; dividing by 128 and rounding up gives 129, then 2. Those
    // 2 fit one page, so no further level is needed.
    EXPECT_EQ(h.num_entries_[1], 16385u);
    EXPECT_EQ(h.num_entries_[2], 129u);
    EXPECT_EQ(h.num_entries_[3], 2u);
    // Although the data pages are not read, the level-1 keys are still compared with the records
    // computed by index.
    check_file(path, recs.n, [&](uint64_t i) { return recs.at(i); }, 777, 4, true);
  }
}

// The statistics of a set: its nodes from the datastore, and per node the
// records that do not list it as stable; this node never counts a record
// without stable nodes as missing.
TEST(LevelFileWriter, MissingNodeCounts) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  FakeHost host;  // this node is 1
  host.add_volume(target_testing::volume(42, {1, 3, 5}));
  struct Case {
    std::vector<uint32_t> stable;
    uint64_t missing[3];  // nodes 1, 3, 5
  };
  // Stable nodes outside the set are ignored: {2, 3} leaves nodes 1 and 5 missing. {0, 6} matches
  // no member but is not empty, so even this node counts as missing, unlike in the {} case.
  const Case cases[] = {
      {{}, {0, 1, 1}},     {{1, 3, 5}, {0, 0, 0}}, {{3}, {1, 0, 1}},    {{5}, {1, 1, 0}},
      {{2, 3}, {1, 0, 1}}, {{1, 4}, {0, 1, 1}},    {{0, 6}, {1, 1, 1}}, {{1}, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    TimestampRecord r;
    r.bl_ = BlockLocator(42, 0, 0);
    r.ts_ = Timestamp(1, 1, net::node_id(1));
    r.num_nodes_ = uint32_t(c.stable.size());
    for (size_t i = 0; i < c.stable.size(); ++i) r.stable_nodes_[i] = net::node_id(c.stable[i]);
    const std::string path = dir.file("m");
    write_level(path, {r}, &host);
    // One record means one data page, so the statistics start at 4096 + 4096.
    const auto st = read_at(path, 8192, 88);
    ASSERT_EQ(st.size(), 88u);
    EXPECT_EQ(le(st, 0, 8), 42u);
    EXPECT_EQ(le(st, 16, 8), 1u);
    // Within a statistics record the node count is at 24, five 4-byte node ids run from 28, and
    // five 8-byte missing counts run from 48 to the end at 88.
    EXPECT_EQ(le(st, 24, 4), 3u);
    EXPECT_EQ(le(st, 28, 4), 1u);
    EXPECT_EQ(le(st, 32, 4), 3u);
    EXPECT_EQ(le(st, 36, 4), 5u);
    EXPECT_EQ(le(st, 40, 4), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(le(st, 48 + 8 * size_t(i), 8), c.missing[i]) << "node slot " << i;
  }
  // A volume the datastore does not hold: no nodes, no counts.
  TimestampRecord r;
  r.bl_ = BlockLocator(77, 0, 0);
  write_level(dir.file("u"), {r}, &host);
  const auto st = read_at(dir.file("u"), 8192, 88);
  EXPECT_EQ(le(st, 0, 8), 77u);
  EXPECT_EQ(le(st, 24, 4), 0u);
  for (size_t i = 28; i < 88; ++i) EXPECT_EQ(st[i], 0) << i;
}

// ---------------------------------------------------------------- open

TEST(LevelFileOpen, ReadsBackWhatWasWritten) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  FakeHost host;
  host.add_volume(target_testing::volume(10, {1, 2}));
  const auto recs = sorted_records(5000, 9);
  write_level(dir.file("timestamps"), recs, &host, 77);
  auto [st, fh] = FileHandle::open(dir.file("timestamps"), 1 << 20, &host);
  ASSERT_TRUE(st.is_ok()) << int(st);
  EXPECT_EQ(fh->header().lsn_, 77u);
  // size() ends with the data pages: 5000 records give 90 pages, so 91 * 4096 bytes with the
  // header, without statistics or locators.
  EXPECT_EQ(fh->size(), 4096 + (5000 + 55) / 56 * 4096);
  EXPECT_EQ(fh->level(), 1);
  EXPECT_EQ(fh->page_locators().size(), (5000 + 55) / 56);
  uint64_t total = 0;
  for (const auto& [k, d] : fh->disk_stats()) total += d.num_records_;
  EXPECT_EQ(total, 5000u);
  ASSERT_TRUE(fh->disk_stats().count({10, 0}));
  // The node count comes from the volume added to the host, nodes 1 and 2, not from the nodes
  // named in the records.
  EXPECT_EQ(fh->disk_stats().at({10, 0}).num_nodes_, 2u);

  // The iterator walks every record, then the fillers of the last page.
  Iterator it(fh, 4096);
  for (const auto& r : recs) {
    ASSERT_TRUE(it.valid());
    ASSERT_EQ(it->bl_, r.bl_);
    ++it;
  }
  // 5000 records fill 89 pages and 16 slots of the 90th, so 40 fillers follow. The iterator does
  // not hide them; callers must test is_filler themselves.
  for (size_t i = 5000; i % 56 != 0; ++i, ++it) ASSERT_TRUE(is_filler(it->bl_));
  EXPECT_FALSE(it.valid());
}

TEST(LevelFileOpen, LocatorBudgetPicksTheLevelHeld) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  // 129 pages: level 1 is two pages, level 2 one page.
  write_level(dir.file("f"), sorted_records(129 * 56, 4));
  struct Case {
    uint64_t budget;
    int level;
    size_t held;
  };
  // Level 1 fills 8192 bytes, yet a budget of just 8192 falls back to level 2. With 8192 * 4 / 3 +
  // 4 = 10926 level 1 is held.
  const Case cases[] = {
      {1 << 20, 1, 129},
      {8192 * 4 / 3 + 4, 1, 129},
      {8192, 2, 2},
      {0, 2, 2},  // below one page: the top level is still held
  };
  for (const Case& c : cases) {
    auto [st, fh] = FileHandle::open(dir.file("f"), c.budget, nullptr);
    ASSERT_TRUE(st.is_ok());
    EXPECT_EQ(fh->level(), c.level) << "budget " << c.budget;
    EXPECT_EQ(fh->page_locators().size(), c.held) << "budget " << c.budget;
  }
  // A file whose level 1 is one page keeps it even without a budget.
  write_level(dir.file("g"), sorted_records(3, 4));
  auto [st, fh] = FileHandle::open(dir.file("g"), 0, nullptr);
  ASSERT_TRUE(st.is_ok());
  EXPECT_EQ(fh->level(), 1);
  EXPECT_EQ(fh->page_locators().size(), 1u);
}

TEST(LevelFileOpen, EmptyAndMissingFiles) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  {
    auto [st, fh] = FileHandle::open(dir.file("missing"), 1 << 20, nullptr);
    ASSERT_TRUE(st.is_ok());
    EXPECT_EQ(fh->size(), 0u);
    EXPECT_TRUE(fh->page_locators().empty());
    EXPECT_FALSE(Iterator(fh, 4096).valid());
    struct stat sb;
    // Opening a missing path creates the file, so stat must succeed afterwards and show owner-only
    // access.
    ASSERT_EQ(::stat(dir.file("missing").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
  write_level(dir.file("zero"), {});
  auto [st, fh] = FileHandle::open(dir.file("zero"), 1 << 20, nullptr);
  ASSERT_TRUE(st.is_ok());
  // A level written without records still has its header page, which sets it apart from the
  // freshly created file of size 0 above.
  EXPECT_EQ(fh->size(), 4096u);
  EXPECT_TRUE(fh->page_locators().empty());
  EXPECT_TRUE(fh->disk_stats().empty());
  EXPECT_FALSE(Iterator(fh, 4096).valid());
}

// Damaged files are refused with a status, never a crash or an allocation
// sized by a damaged word.
TEST(LevelFileOpen, MalformedFilesTable) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  const std::string good = dir.file("good");
  // 200 records make 4 data pages and one locator page; the offsets and counts in the table below
  // rest on that.
  write_level(good, sorted_records(200, 5));
  const auto header = read_at(good, 0, 4096);
  struct Case {
    const char* name;
    int status;
    std::function<void(const std::string&)> damage;
  };
  auto patch = [&](size_t at, int width, uint64_t v) {
    // Captures by value because at, width and v are parameters of patch and are gone when the
    // damage runs. Starting from the good header keeps the damage to one field per case.
    return [=](const std::string& p) {
      auto h = header;
      put_le(h, at, width, v);
      write_at(p, 0, h);
    };
  };
  // -5 is EIO, for a header that cannot be read in full, and -22 is EINVAL, for content that does
  // not fit together. Versions 3 and 6 lie just outside the accepted 4 and 5.
  const Case cases[] = {
      {"short header", -5, [](const std::string& p) { ::truncate(p.c_str(), 100); }},
      {"bad magic", -22, patch(0, 4, 0x00505355)},
      {"version 3", -22, patch(4, 4, 3)},
      {"version 6", -22, patch(4, 4, 6)},
      {"records past the end", -22, patch(24, 8, 1000000)},
      {"huge record count", -22, patch(24, 8, ~uint64_t(0) / 2)},
      {"no locator level", -22, patch(12, 4, 1)},
      {"too many levels", -22, patch(12, 4, 9)},
      {"level-1 count", -22, patch(32, 8, 3)},
      {"statistics size", -22, patch(88, 8, uint64_t(1) << 40)},
      {"statistics not whole pages", -22, patch(88, 8, 100)},
      {"device count", -22, patch(8, 4, 500)},
      {"data pages cut off", -22, [](const std::string& p) { ::truncate(p.c_str(), 16384); }},
      {"locator page cut off", -22, [](const std::string& p) { ::truncate(p.c_str(), two48 + 10); }},
      {"repeated statistics record",
       -22,
       [&](const std::string& p) {
         // The statistics follow the header and 4 data pages. Copying the first record over the
         // second slot gives two records with the same volume and set.
         auto st = read_at(p, 4096 + 4 * 4096, 88);
         write_at(p, 4096 + 4 * 4096 + 88, st);
       }},
  };
  for (const Case& c : cases) {
    const std::string p = dir.file(c.name);
    ASSERT_TRUE(copy_sparse(good, p)) << c.name;
    c.damage(p);
    auto [st, fh] = FileHandle::open(p, 1 << 20, nullptr);
    EXPECT_EQ(int(st), c.status) << c.name;
    EXPECT_EQ(fh, nullptr) << c.name;
  }
}

// ---------------------------------------------------------------- version 4

std::vector<uint8_t> v4_file(const std::vector<TimestampRecord>& recs, uint64_t lsn) {
  // Builds the image by hand, as header and data pages only; it has no statistics and no locator
  // pages, so a conversion has to produce both.
  const uint64_t pages = (recs.size() + 55) / 56;
  std::vector<uint8_t> f(4096 + pages * 4096, 0);
  std::memcpy(f.data(), "TSP\0", 4);
  put_le(f, 4, 4, 4);
  put_le(f, 12, 4, 2);
  put_le(f, 16, 8, lsn);
  put_le(f, 24, 8, recs.size());
  put_le(f, 32, 8, pages);
  for (size_t i = 0; i < pages * 56; ++i) {
    // Record 57 is slot 1 of the second data page: 4096 + 4096 + 72 = 8264.
    const size_t at = 4096 + (i / 56) * 4096 + (i % 56) * 72;
    if (i >= recs.size()) {
      for (size_t b = 0; b < 72; ++b) f[at + b] = 0xEE;  // whatever an old writer left
      continue;
    }
    const auto& r = recs[i];
    put_le(f, at, 8, r.bl_.dev_id_);
    put_le(f, at + 8, 8, r.bl_.offset_);
    put_le(f, at + 16, 4, r.bl_.repl_set_id_);
    put_le(f, at + 20, 4, 0xAAAA);  // pad: not copied
    put_le(f, at + 24, 8, r.ts_.version_);
    put_le(f, at + 32, 8, r.ts_.time_);
    put_le(f, at + 40, 4, r.ts_.node_.val_);
    // Version 5 keeps the tombstone flag at this offset, so carrying the value over would turn
    // live records into tombstones.
    put_le(f, at + 44, 4, uint32_t(-5));  // an error code, dropped
    put_le(f, at + 48, 4, i % 9 == 0 ? 7 : r.num_nodes_);  // 7: clamped to 5
    // All five slots get an id whatever the node count says, so the test can tell whether slots
    // past the count are reset.
    for (size_t s = 0; s < 5; ++s) put_le(f, at + 52 + s * 4, 4, 100 + s);
  }
  return f;
}

TEST(LevelFileConvert, Version4IsRewritten) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  const auto recs = sorted_records(300, 11);
  const std::string p = dir.file("timestamps");
  write_at(p, 0, v4_file(recs, 555));
  auto [st, fh] = FileHandle::open(p, 1 << 20, nullptr);
  ASSERT_TRUE(st.is_ok()) << int(st);
  EXPECT_EQ(fh->header().version_, 5u);
  EXPECT_EQ(fh->header().lsn_, 555u);
  EXPECT_EQ(fh->num_records(), 300u);
  // The conversion must not leave a temporary file beside the level.
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  // The file in place is version 5 now, byte for byte.
  const auto h = read_at(p, 0, 4096);
  EXPECT_EQ(le(h, 4, 4), 5u);
  const uint64_t pages = (300 + 55) / 56;
  for (uint64_t i = 0; i < 300; ++i) {
    const auto pg = read_at(p, 4096 + (i / 56) * 4096, 4096);
    const RawRecord r = raw_record(pg, (i % 56) * 72);
    ASSERT_EQ(r.dev, recs[i].bl_.dev_id_);
    ASSERT_EQ(r.offset, recs[i].bl_.offset_);
    ASSERT_EQ(r.pad, 0u);
    ASSERT_EQ(r.invalid, 0u) << "record " << i;
    ASSERT_EQ(r.time, recs[i].ts_.time_);
    const uint32_t n = i % 9 == 0 ? 5 : recs[i].num_nodes_;
    ASSERT_EQ(r.num_nodes, n);
    // Slots below the clamped count keep their ids and the others become ~0: a record with two
    // nodes ends as 100, 101 and three times 0xFFFFFFFF.
    for (uint32_t s = 0; s < 5; ++s) ASSERT_EQ(r.stable[s], s < n ? 100 + s : 0xFFFFFFFFu) << "record " << i;
  }
  // check_file covers the locators and statistics that the version 4 image lacked, but not the
  // stable nodes, hence the loop above. The expected records get the same two changes as the
  // conversion makes: no tombstones, and 7 nodes cut to 5.
  check_file(p, [&] {
    auto v = recs;
    for (auto& r : v) r.ts_.invalid_ = 0;
    for (size_t i = 0; i < v.size(); i += 9) v[i].num_nodes_ = 5;
    return v;
  }(), 555, 2);
  (void)pages;
  // Opened again it is not converted again.
  auto [st2, fh2] = FileHandle::open(p, 1 << 20, nullptr);
  ASSERT_TRUE(st2.is_ok());
  EXPECT_EQ(fh2->page_locators().size(), pages);
}

TEST(LevelFileConvert, OutOfOrderVersion4IsRefused) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  auto recs = sorted_records(100, 12);
  // Both records are on the first data page, so comparing only the first keys of pages would not
  // notice the swap.
  std::swap(recs[40], recs[41]);
  const std::string p = dir.file("timestamps");
  const auto bytes = v4_file(recs, 1);
  write_at(p, 0, bytes);
  auto [st, fh] = FileHandle::open(p, 1 << 20, nullptr);
  EXPECT_EQ(int(st), -22);
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  EXPECT_EQ(read_at(p, 0, bytes.size()), bytes) << "the old file is left as it was";
}

// A failed read of the data area while iterating is a metadata error,
// reported; the walk ends instead of reading garbage.
int reports = 0;
void count_report(int32_t state, const char*, const char*, int, int32_t, void*) {
  if (state == tq::node_err_metadata) ++reports;
}

TEST(LevelFileIterator, ReadFailureIsReported) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  const std::string p = dir.file("f");
  write_level(p, sorted_records(300, 13));
  auto [st, fh] = FileHandle::open(p, 1 << 20, nullptr);
  ASSERT_TRUE(st.is_ok());
  // Cut after the open, so the handle still has its header and locators while the data pages
  // behind them are gone.
  ASSERT_EQ(::truncate(p.c_str(), 4096), 0);
  reports = 0;
  auto prev = tq::set_node_error_reporter(count_report);
  // The constructor already loads the first page, so the report arrives here and the earlier
  // reporter can be put back before the checks.
  Iterator it(fh, 4096);
  tq::set_node_error_reporter(prev);
  EXPECT_FALSE(it.valid());
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace ts::disk
