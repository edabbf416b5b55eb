// Upgrade of pools left in format 2, built byte by byte from the old
// format's tables: what the new pool holds, and every old pool the upgrade
// refuses while leaving it untouched.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <functional>

#include "coordinator/shm_pool.h"
#include "coordinator/shm_pool_test_util.h"

namespace {

using namespace shm::testing;
using shm::buf_pool;
using page = v2_writer::page;

// Values of the type field that opens a format-2 record. After an upgrade a w_type record stays
// live with its pages, a freed one keeps only its block count, and a completed one is dropped
// without using up a uid.
constexpr uint32_t w_type = 1, completed = 2, freed = 3;
// Stands in a format-2 page entry where a byte offset would be, for a block that has no page. It
// must fill the whole record or not appear in it: the mixed cases below are refused.
constexpr uint32_t dsc = 0xFFFFFFFFu;

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A copy of one replayed record. The page bytes are copied out of the mapping, so they stay valid
// after clear_and_unmap().
struct Seen {
  uint64_t uid;
  buf_pool::log_record_type type;
  uint16_t num_blocks;
  uint64_t version, time, dev, offset;
  uint32_t node;
  std::vector<std::vector<uint8_t>> data;
  std::vector<BlockChecksum> sums;
};

// Opens (and so upgrades) the object and replays every record of `node`.
std::vector<Seen> open_and_replay(buf_pool& p, const std::string& path, const geom& conf, uint32_t node) {
  std::vector<Seen> seen;
  // EXPECT and not ASSERT: a fatal gtest assertion returns void, which does not compile in a
  // function that returns a vector. The check below stops the replay on a pool that did not open.
  EXPECT_EQ(p.init(3, conf_for(conf), path.c_str(), false, false), 0);
  if (!p.initialized()) return seen;
  p.log_replay(net::node_id(node), [&](buf_pool::log_ref_instance r, const std::vector<iovec>& iov,
                                       const std::vector<BlockChecksum>& sums) {
    // Positional initialisation, so the order must follow the fields of Seen; the empty braces are
    // the page data, filled in by the loop below.
    Seen s{r->uid, r->type, r->num_blocks, r->version, r->time, r->dev, r->offset.to_ulong(), r->node.val_, {}, sums};
    for (const iovec& v : iov) {
      const uint8_t* b = static_cast<const uint8_t*>(v.iov_base);
      s.data.emplace_back(b, b + 4096);
    }
    seen.push_back(std::move(s));
    (void)r.release();
    return false;
  });
  return seen;
}

// Takes a byte offset into the data area, as format-2 entries hold it, not a page index. `g` must
// be the geometry `b` was built with, since the log size decides where the data area starts.
std::vector<uint8_t> page_bytes(const std::vector<uint8_t>& b, const geom& g, uint32_t offset) {
  return std::vector<uint8_t>(b.begin() + ptrdiff_t(g.page_at(0) + offset),
                              b.begin() + ptrdiff_t(g.page_at(0) + offset + 4096));
}

TEST(ShmPoolUpgrade, LiveWritesAreCopiedWithTheirData) {
  const geom g = small_geom();
  temp_dir d;
  const std::string path = d.file("pool");
  // The last argument makes segment 1 the current one.
  std::vector<uint8_t> b = make_object(g, 2, 1);
  // Different seeds give the pages different bytes, so swapped or misplaced copies would show in
  // the comparison.
  fill_page(b, g.page_at(5), 55);
  fill_page(b, g.page_at(9), 99);
  v2_writer w{b, g.log, 1};
  // Segment 0 holds stale records the reader must not look at.
  v2_writer{b, g.log, 0}.add(w_type, 1, 1, 1, 1, 0, {{0, 0}});
  w.add(w_type, 11, 111, 1, 70, 8192, {{5 * 4096, 0xAAAA}, {9 * 4096, 0xBBBB}});
  w.add(completed, 12, 112, 1, 70, 0, {{3 * 4096, 1}});
  // Names three pages, yet must come back with num_blocks 3 and no data.
  w.add(freed, 13, 113, 1, 71, 4096 * 40, {{20 * 4096, 1}, {21 * 4096, 2}, {22 * 4096, 3}});
  w.add(w_type, 14, 114, 1, 72, 4096 * 80, {{dsc, 0}, {dsc, 0}, {dsc, 0}, {dsc, 0}});
  w.add(w_type, 15, 115, 2, 73, 0, {{7 * 4096, 0xCCCC}});  // another node's
  // The writers edit `b` through a reference, so the file is written only after the last add().
  write_file(path, b);

  buf_pool p;
  const std::vector<Seen> seen = open_and_replay(p, path, g, 1);
  EXPECT_FALSE(exists(path + ".new"));
  ASSERT_EQ(seen.size(), 3u);
  // uid 1: the write, its two pages and checksums in block order.
  EXPECT_EQ(seen[0].uid, 1u);
  EXPECT_EQ(seen[0].type, buf_pool::log_record_type::write);
  EXPECT_EQ(seen[0].num_blocks, 2);
  EXPECT_EQ(seen[0].version, 11u);
  EXPECT_EQ(seen[0].time, 111u);
  EXPECT_EQ(seen[0].dev, 70u);
  EXPECT_EQ(seen[0].offset, 8192u);
  EXPECT_EQ(seen[0].sums, (std::vector<BlockChecksum>{0xAAAA, 0xBBBB}));
  ASSERT_EQ(seen[0].data.size(), 2u);
  EXPECT_EQ(seen[0].data[0], page_bytes(b, g, 5 * 4096));
  EXPECT_EQ(seen[0].data[1], page_bytes(b, g, 9 * 4096));
  // uid 2: the freed write, no pages; the completed one was dropped.
  EXPECT_EQ(seen[1].uid, 2u);
  EXPECT_EQ(seen[1].type, buf_pool::log_record_type::freed_write);
  EXPECT_EQ(seen[1].num_blocks, 3);
  EXPECT_TRUE(seen[1].data.empty());
  // uid 3: an all-discard write became a discard record.
  EXPECT_EQ(seen[2].uid, 3u);
  EXPECT_EQ(seen[2].type, buf_pool::log_record_type::discard);
  EXPECT_EQ(seen[2].num_blocks, 4);
  EXPECT_EQ(seen[2].offset, 4096u * 80);
  EXPECT_TRUE(seen[2].data.empty());
  p.clear_and_unmap();

  // The object on disk is a format-3 pool: the other node's record kept
  // its page, and nothing but uid 1 and 4 wrote page records.
  const std::vector<uint8_t> nb = read_file(path);
  EXPECT_EQ(nb[7], 3);
  size_t page_records = 0;
  for (uint64_t i = 0; i < g.pages(); ++i) {
    const page3 pr = read_page_rec(nb, g, i);
    if (pr.uid == 0) continue;
    ++page_records;
    EXPECT_TRUE(pr.uid == 1 || pr.uid == 4) << pr.uid;
    if (pr.uid == 4) {
      EXPECT_EQ(pr.checksum, 0xCCCCu);
    }
  }
  // Two pages from uid 1 and one from uid 4; the freed write and the discard add none.
  EXPECT_EQ(page_records, 3u);
  // Replay was asked for node 1 only, so node 2's record is checked in the file. It is the fourth
  // record kept, hence uid 4 at index 3.
  const rec3 other = read_rec(nb, g, 3);
  EXPECT_EQ(other.uid, 4u);
  EXPECT_EQ(other.node, 2u);
  EXPECT_EQ(other.type, 1);
}

// The new pool takes the larger of the old and the configured sizes.
TEST(ShmPoolUpgrade, SizesAreTheLargerOfOldAndConfigured) {
  struct Case {
    // `want` takes the maximum of log and data separately: the third case gets its log from the
    // old pool (128 KiB) and its data size from the configuration (3 MiB).
    geom old, conf, want;
  };
  const geom small = small_geom();
  const geom big = for_thread_ids(geom{128 * 1024, 4 * 1024 * 1024});
  const Case cases[] = {{big, small, big},
                        {small, big, big},
                        {for_thread_ids(geom{128 * 1024, 2 << 20}), for_thread_ids(geom{64 * 1024, 3 << 20}),
                         for_thread_ids(geom{128 * 1024, 3 << 20})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.old.data) + " -> " + std::to_string(c.conf.data));
    temp_dir d;
    const std::string path = d.file("pool");
    std::vector<uint8_t> b = make_object(c.old, 2);
    // The last old page is the one a wrong bound would miss. A changed log size also moves the
    // data area, so source and target positions must come from their own geometries.
    fill_page(b, c.old.page_at(c.old.pages() - 1), 7);
    v2_writer{b, c.old.log, 0}.add(w_type, 1, 2, 1, 3, 0, {{uint32_t((c.old.pages() - 1) * 4096), 9}});
    write_file(path, b);
    buf_pool p;
    const std::vector<Seen> seen = open_and_replay(p, path, c.conf, 1);
    EXPECT_EQ(p.shm_size(), c.want.object());
    EXPECT_EQ(p.max_allocs(), c.want.pages());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data[0], page_bytes(b, c.old, uint32_t((c.old.pages() - 1) * 4096)));
    p.clear_and_unmap();
  }
}

// `build` damages a valid, empty format-2 object in place. `message` must not be null here, unlike
// in the init table, because it is searched for unconditionally.
struct BadCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&, const geom&)> build;
  int rc;
  const char* message;
};

TEST(ShmPoolUpgrade, BadOldPoolsAreRefusedUntouched) {
  const BadCase cases[] = {
      {"used past the segment", [](auto& b, const geom& g) {
         // Fills the 1 MiB segment with well-formed 72-byte records up to byte 1,048,540, where
         // another no longer fits, so that the used count set next is what is wrong.
         v2_writer w{b, g.log, 0};
         while (w.used() + 72 <= g.log / 2) w.add(completed, 0, 0, 1, 0, 0, {});
         put<uint32_t>(b, 4096, uint32_t(g.log / 2 + 1000));
       }, -7, "int shm::v2::buf_pool::log_scan(): segment 0 overflow"},
      {"record running past the segment", [](auto& b, const geom& g) {
         v2_writer w{b, g.log, 1};
         // The block count claims 72 + 8 * 200,000 = 1,600,072 bytes in a segment of 1,048,576,
         // though only one page entry is written.
         w.add(w_type, 0, 0, 1, 0, 0, {{0, 0}}, 200000);
         put<uint32_t>(b, 0, 1);
         // Sets the used count to exactly the segment size, which is in range, so the record's own
         // length causes the refusal.
         put<uint32_t>(b, 4096 + g.log / 2, uint32_t(g.log / 2));
       }, -7, "segment 1 overflow"},
      {"type 5", [](auto& b, const geom& g) { v2_writer{b, g.log, 0}.add(5, 0, 0, 1, 0, 0, {{0, 0}}); }, -22,
       "unexpected record type 5 at 4"},
      {"discard mixed with a page", [](auto& b, const geom& g) {
         v2_writer{b, g.log, 0}.add(w_type, 0, 0, 1, 0, 0, {{dsc, 0}, {4096, 0}});
       }, -22, "outside the data area or mixed"},
      {"page mixed with a discard", [](auto& b, const geom& g) {
         v2_writer{b, g.log, 0}.add(w_type, 0, 0, 1, 0, 0, {{4096, 0}, {dsc, 0}});
       }, -22, "outside the data area or mixed"},
      {"page outside the data area", [](auto& b, const geom& g) {
         // The first offset past the data area. It is page-aligned, so only the range can be at
         // fault.
         v2_writer{b, g.log, 0}.add(w_type, 0, 0, 1, 0, 0, {{uint32_t(g.data), 0}});
       }, -22, "outside the data area"},
      {"page offset not aligned", [](auto& b, const geom& g) {
         v2_writer{b, g.log, 0}.add(w_type, 0, 0, 1, 0, 0, {{100, 0}});
       }, -22, "outside the data area"},
      {"live record of 0 blocks", [](auto& b, const geom& g) {
         v2_writer{b, g.log, 0}.add(freed, 0, 0, 1, 0, 0, {});
       }, -22, "has 0 blocks"},
      {"live record above 65,535 blocks", [](auto& b, const geom& g) {
         // One more than the 16-bit num_blocks of format 3 can hold. The record takes 72 + 8 *
         // 65,536 = 524,360 bytes and still fits its segment.
         std::vector<page> pages(65536, page{dsc, 0});
         v2_writer{b, g.log, 0}.add(w_type, 0, 0, 1, 0, 0, pages);
       }, -22, "has 65536 blocks"},
      {"pages named more often than the new pool has pages", [](auto& b, const geom& g) {
         // 513 entries all name page 0, while old and configured sizes both give 512 pages.
         // Entries are counted, not distinct pages.
         std::vector<page> pages(g.pages() + 1, page{0, 0});
         v2_writer{b, g.log, 0}.add(w_type, 0, 0, 1, 0, 0, pages);
       }, -22, "do not fit"},
      {"current segment out of range", [](auto& b, const geom&) { put<uint32_t>(b, 0, 2); }, -22,
       "current segment 2"},
      {"old header and size disagree", [](auto& b, const geom&) { b.resize(b.size() + 4096); }, -22,
       "does not match log header"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A log large enough for a record of 65,536 blocks.
    const geom g{2 * 1024 * 1024, 2 * 1024 * 1024};
    temp_dir d;
    const std::string path = d.file("pool");
    std::vector<uint8_t> b = make_object(g, 2);
    c.build(b, g);
    write_file(path, b);
    buf_pool p;
    ::testing::internal::CaptureStderr();
    const int rc = p.init(3, conf_for(small_geom()), path.c_str(), false, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("failed to upgrade shm: " + std::to_string(c.rc)), std::string::npos) << err;
    // The refused object must match byte for byte what was written, so a later attempt finds the
    // same old pool.
    EXPECT_EQ(read_file(path), b);
    EXPECT_FALSE(exists(path + ".new"));
    EXPECT_FALSE(p.initialized());
  }
}

// A pool kept as a shared-memory object is renamed within the
// shared-memory folder.
TEST(ShmPoolUpgrade, SharedMemoryObject) {
  const std::string name = "tq-shm-upgrade-test-" + std::to_string(::getpid());
  const geom g = small_geom();
  std::vector<uint8_t> b = make_object(g, 2);
  fill_page(b, g.page_at(1), 1);
  v2_writer{b, g.log, 0}.add(w_type, 1, 2, 1, 3, 0, {{4096, 77}});
  // On Linux a plain shared-memory name appears as a file under /dev/shm, which lets the file
  // helpers build and read the object.
  write_file("/dev/shm/" + name, b);
  buf_pool p;
  const std::vector<Seen> seen = open_and_replay(p, name, g, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sums, std::vector<BlockChecksum>{77});
  EXPECT_FALSE(exists("/dev/shm/" + name + ".new"));
  p.clear_and_unmap();
  EXPECT_EQ(read_file("/dev/shm/" + name)[7], 3);
  EXPECT_EQ(::shm_unlink(name.c_str()), 0);
}

}  // namespace
