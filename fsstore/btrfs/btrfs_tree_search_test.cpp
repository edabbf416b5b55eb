// The btrfs tree-search iterators against what the kernel reports through
// other calls (FIEMAP, data read back, reflinks), on a real btrfs file
// system on a loop device.
#include "fsstore/btrfs/btrfs_tree_search.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fsstore/btrfs/btrfs_test_util.h"
#include "runtime/crc32c.h"

namespace {

using namespace tq::testing;

struct item {
  uint64_t objectid, start, len, physical;
  bool operator==(const item&) const = default;
};

std::vector<item> walk(BtrfsExtentIterator& it, uint64_t begin) {
  std::vector<item> out;
  for (it.init(begin); it.status() == 0 && !it.eof(); ++it)
    out.push_back({it.objectid(), it.extent_start(), it.extent_len(), it.physical_addr()});
  return out;
}

// A store whose device path is the subvolume's root directory (inode 256),
// so that an extent iterator covers every file in it.
class SubvolRootStore : public BtrfsDeviceStore {
 public:
  using BtrfsDeviceStore::BtrfsDeviceStore;
  std::string device_path(dm::pool_id pool, dm::dev_id dev) const override {
    return ds_pool_base(pool) + "/" + std::to_string(dev);
  }
};

class BtrfsTreeSearch : public BtrfsSuite {};

// Data at 0 (64 KiB), 1 MiB (256 KiB) and 3 MiB (4 KiB) of an 8 MiB file:
// the iterator's items are FIEMAP's extents, with the same disk addresses.
TEST_F(BtrfsTreeSearch, ExtentsOfAFileAreFiemapsExtents) {
  BtrfsPools t = pools("extents");
  const int fd = t.open(7, 8 * MiB);
  ASSERT_GE(fd, 0);
  write_at(fd, 0, pattern(64 * KiB, 1));
  write_at(fd, 1 * MiB, pattern(256 * KiB, 2));
  write_at(fd, 3 * MiB, pattern(4 * KiB, 3));
  const std::vector<fiemap_ext> fm = fiemap_of(fd);
  ASSERT_EQ(fm.size(), 3u);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);

  BtrfsExtentIterator it(*t.store, dm::pool_id(0), 7);
  ASSERT_EQ(it.status(), 0);
  std::vector<item> want;
  for (const fiemap_ext& e : fm) want.push_back({uint64_t(st.st_ino), e.logical, e.length, e.physical});
  std::vector<item> got;
  for (const item& i : walk(it, 0))
    if (i.physical != 0) got.push_back(i);  // hole items, when the file system keeps them
  EXPECT_EQ(got, want);
  EXPECT_EQ(it.status(), 0);
  EXPECT_TRUE(it.eof());
  EXPECT_GE(it.searches(), 1u);

  // A start inside an extent returns that extent first; one that ends
  // exactly at the start is skipped; past the last one: the end at once.
  struct {
    uint64_t begin, first_start;
    bool at_end;
  } cases[] = {
      {0, 0, false},
      {4 * KiB, 0, false},
      {64 * KiB, 1 * MiB, false},
      {1 * MiB + 256 * KiB - 1, 1 * MiB, false},
      {1 * MiB + 256 * KiB, 3 * MiB, false},
      {3 * MiB + 4 * KiB, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begin);
    BtrfsExtentIterator i2(*t.store, dm::pool_id(0), 7);
    i2.init(c.begin);
    while (i2.status() == 0 && !i2.eof() && i2.physical_addr() == 0) ++i2;
    EXPECT_EQ(i2.status(), 0);
    ASSERT_EQ(i2.eof(), c.at_end);
    if (!c.at_end) {
      EXPECT_EQ(i2.extent_start(), c.first_start);
    }
  }
}

// Over the root directory of the subvolume the items of every file come,
// in key order (file by file, offset by offset).
TEST_F(BtrfsTreeSearch, SubvolumeRootListsEveryFile) {
  BtrfsPools base = pools("subvolroot");
  const int fd = base.open(7, 4 * MiB);
  ASSERT_GE(fd, 0);
  write_at(fd, 2 * MiB, pattern(8 * KiB, 4));
  write_at(fd, 0, pattern(8 * KiB, 5));
  ASSERT_EQ(::fsync(fd), 0);
  struct stat a {};
  ASSERT_EQ(::fstat(fd, &a), 0);
  ::close(fd);
  const std::string other = base.vol(0, 7) + "/other";
  const int ofd = ::open(other.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(ofd, 0);
  write_at(ofd, 0, pattern(16 * KiB, 6));
  ASSERT_EQ(::fsync(ofd), 0);
  struct stat b {};
  ASSERT_EQ(::fstat(ofd, &b), 0);
  ::close(ofd);

  config::Storage conf;
  conf.base_dir = base.base;
  SubvolRootStore store({pool_status{dm::pool_id(0)}}, conf);
  ASSERT_EQ(store.init(), 0);
  BtrfsExtentIterator it(store, dm::pool_id(0), 7);
  ASSERT_EQ(it.status(), 0);
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> got;
  for (const item& i : walk(it, 0))
    if (i.physical != 0) got.emplace_back(i.objectid, i.start, i.len);
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> want{
      {a.st_ino, 0, 8 * KiB}, {a.st_ino, 2 * MiB, 8 * KiB}, {b.st_ino, 0, 16 * KiB}};
  EXPECT_EQ(got, want);
}

// The stored checksum of each block is its CRC-32C; the zero block is
// recognised by its checksum alone. Ascending addresses inside the batch
// never search again, a lower one is found in the same batch, and an
// address outside it searches anew.
TEST_F(BtrfsTreeSearch, ChecksumsAreTheBlocksCrc32c) {
  std::vector<char> zeros(4096, 0);
  EXPECT_EQ(tq::crc32c::extend(0, zeros.data(), zeros.size()), BtrfsChecksumIterator::zero_page_crc);

  BtrfsPools t = pools("csums");
  const int fd = t.open(7, 4 * MiB);
  ASSERT_GE(fd, 0);
  std::vector<char> data = pattern(64 * KiB, 7);
  std::memset(data.data() + 5 * 4096, 0, 4096);  // block 5 is zeros
  write_at(fd, 0, data);
  const std::vector<fiemap_ext> fm = fiemap_of(fd);
  ::close(fd);
  ASSERT_EQ(fm.size(), 1u);
  ASSERT_EQ(fm[0].length, 64 * KiB);

  auto base_it = t.store->make_csum_iterator(dm::pool_id(0), 7, 0);
  auto* it = dynamic_cast<BtrfsChecksumIterator*>(base_it.get());
  ASSERT_NE(it, nullptr);
  ASSERT_EQ(it->status(), 0);
  EXPECT_EQ(it->csum_size(), 4u);
  EXPECT_EQ(it->sector_size(), 4096u);
  auto check_block = [&](int b) {
    SCOPED_TRACE(b);
    const char* c = it->checksum_page(fm[0].physical + uint64_t(b) * 4096);
    ASSERT_NE(c, nullptr);
    uint32_t stored;
    std::memcpy(&stored, c, 4);
    EXPECT_EQ(stored, tq::crc32c::extend(0, data.data() + size_t(b) * 4096, 4096));
    EXPECT_EQ(it->is_zero_page(c), b == 5);
    EXPECT_EQ(it->checksum(), c);
  };
  check_block(0);
  const uint64_t after_first = it->searches();
  EXPECT_GE(after_first, 1u);
  for (int b = 1; b < 16; ++b) check_block(b);
  check_block(3);
  EXPECT_EQ(it->searches(), after_first);
  // Far past every checksum: a new search, no checksum.
  EXPECT_EQ(it->checksum_page(fm[0].physical + 64 * MiB), nullptr);
  EXPECT_GT(it->searches(), after_first);
  EXPECT_EQ(it->status(), 0);
  check_block(9);
}

// The extent tree: each data extent is found with its length and owning
// tree; once the data is also referenced by a reflinked copy it is no
// longer exclusive.
TEST_F(BtrfsTreeSearch, PhysicalExtentsFindDataReferences) {
  BtrfsPools t = pools("phys");
  const int fd = t.open(7, 4 * MiB);
  ASSERT_GE(fd, 0);
  write_at(fd, 0, pattern(1 * MiB, 8));
  const std::vector<fiemap_ext> fm = fiemap_of(fd);
  ASSERT_FALSE(fm.empty());
  ASSERT_EQ(::syncfs(fd), 0);
  uint64_t root = 0;
  ASSERT_EQ(t.bs().btrfs_rootid(dm::pool_id(0), 7, root), 0);
  EXPECT_GE(root, 256u);

  auto exclusive_of_file = [&] {
    std::map<uint64_t, std::pair<uint64_t, bool>> found;  // start -> (length, exclusive)
    BtrfsPhysExtentIterator it(*t.store, dm::pool_id(0));
    EXPECT_EQ(it.status(), 0);
    EXPECT_GT(it.nodesize(), 0u);
    for (it.init(0); it.status() == 0 && !it.eof(); ++it)
      if (it.btrfs_extent_rootid() == root && it.type() == BTRFS_EXTENT_ITEM_KEY)
        found[it.objectid()] = {it.physical_extent_len(), it.is_exclusive()};
    EXPECT_EQ(it.status(), 0);
    return found;
  };
  auto found = exclusive_of_file();
  for (const fiemap_ext& e : fm) {
    ASSERT_TRUE(found.count(e.physical)) << e.physical;
    EXPECT_EQ(found[e.physical].first, e.length);
    EXPECT_TRUE(found[e.physical].second);
  }
  // The subvolume's own tree blocks count too, a node each.
  BtrfsPhysExtentIterator meta(*t.store, dm::pool_id(0));
  const uint64_t node = meta.nodesize();
  ASSERT_GT(node, 0u);
  uint64_t unique = 0;
  EXPECT_EQ(t.store->unique_blocks(dm::pool_id(0), 7, unique), 0);
  EXPECT_GE(unique, 1 * MiB);
  EXPECT_LT(unique, 2 * MiB);
  EXPECT_EQ((unique - 1 * MiB) % node, 0u);

  // A reflinked copy in the same subvolume shares every extent.
  const int cfd = ::open((t.vol(0, 7) + "/copy").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(cfd, 0);
  ASSERT_EQ(::ioctl(cfd, FICLONE, fd), 0);
  ASSERT_EQ(::syncfs(fd), 0);
  ::close(cfd);
  ::close(fd);
  found = exclusive_of_file();
  for (const fiemap_ext& e : fm) {
    ASSERT_TRUE(found.count(e.physical)) << e.physical;
    EXPECT_FALSE(found[e.physical].second);
  }
  EXPECT_EQ(t.store->unique_blocks(dm::pool_id(0), 7, unique), 0);
  EXPECT_LT(unique, 1 * MiB);
  EXPECT_EQ(unique % node, 0u);
}

// The first inline reference decides: a data reference holding every
// reference is exclusive, a tree block is when it has one reference, a
// shared reference never is, and a short item tells nothing.
TEST(BtrfsPhysExtentClassify, FirstInlineReferenceDecides) {
  auto item = [](uint64_t refs, uint64_t flags, uint8_t ref_type, std::vector<char> ref) {
    std::vector<char> v(24 + 1);
    std::memcpy(v.data(), &refs, 8);
    std::memcpy(v.data() + 16, &flags, 8);
    v[24] = char(ref_type);
    v.insert(v.end(), ref.begin(), ref.end());
    return v;
  };
  auto data_ref = [](uint64_t root, uint32_t count) {
    std::vector<char> r(28);
    std::memcpy(r.data(), &root, 8);
    std::memcpy(r.data() + 24, &count, 4);
    return r;
  };
  std::vector<char> owner(8);
  const uint64_t tree = 259;
  std::memcpy(owner.data(), &tree, 8);
  struct {
    const char* name;
    std::vector<char> data;
    uint32_t type;
    uint64_t len, root;
    bool exclusive;
  } cases[] = {
      {"data ref holding all refs", item(2, BTRFS_EXTENT_FLAG_DATA, BTRFS_EXTENT_DATA_REF_KEY, data_ref(257, 2)),
       BTRFS_EXTENT_ITEM_KEY, 65536, 257, true},
      {"data ref holding some", item(2, BTRFS_EXTENT_FLAG_DATA, BTRFS_EXTENT_DATA_REF_KEY, data_ref(257, 1)),
       BTRFS_EXTENT_ITEM_KEY, 65536, 257, false},
      {"shared data ref", item(1, BTRFS_EXTENT_FLAG_DATA, BTRFS_SHARED_DATA_REF_KEY, std::vector<char>(12)),
       BTRFS_EXTENT_ITEM_KEY, 0, 0, false},
      {"tree block, one ref", item(1, BTRFS_EXTENT_FLAG_TREE_BLOCK, BTRFS_TREE_BLOCK_REF_KEY, owner),
       BTRFS_METADATA_ITEM_KEY, 16384, 259, true},
      {"tree block, two refs", item(2, BTRFS_EXTENT_FLAG_TREE_BLOCK, BTRFS_TREE_BLOCK_REF_KEY, owner),
       BTRFS_METADATA_ITEM_KEY, 16384, 259, false},
      {"shared block ref", item(1, BTRFS_EXTENT_FLAG_TREE_BLOCK, BTRFS_SHARED_BLOCK_REF_KEY, owner),
       BTRFS_METADATA_ITEM_KEY, 0, 0, false},
      {"data ref cut short", item(1, BTRFS_EXTENT_FLAG_DATA, BTRFS_EXTENT_DATA_REF_KEY, std::vector<char>(10)),
       BTRFS_EXTENT_ITEM_KEY, 0, 0, false},
      {"no inline ref", std::vector<char>(24), BTRFS_EXTENT_ITEM_KEY, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = BtrfsPhysExtentIterator::classify(c.data.data(), uint32_t(c.data.size()), c.type, 65536, 16384);
    EXPECT_EQ(r.length, c.len);
    EXPECT_EQ(r.root, c.root);
    EXPECT_EQ(r.exclusive, c.exclusive);
  }
}

// Outside btrfs: the search fails, status -1 and not at the end; a path
// that cannot be opened is -22.
TEST(BtrfsTreeSearchFailures, NotBtrfsAndMissingPath) {
  char tmpl[] = "/tmp/tq_btrfs_search.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  config::Storage conf;
  conf.base_dir = tmpl;
  BtrfsDeviceStore store({pool_status{dm::pool_id(0)}}, conf);
  ASSERT_EQ(::mkdir((std::string(tmpl) + "/0").c_str(), 0700), 0);
  ASSERT_EQ(store.init(), 0);
  const int fd = store.new_store(dm::pool_id(0), 7, io::off(MiB), O_CREAT | O_RDWR, DeviceStore::Xattr::none);
  // Not btrfs: no subvolume can be made here.
  EXPECT_LT(fd, 0);
  ASSERT_EQ(::mkdir((std::string(tmpl) + "/0/7").c_str(), 0700), 0);
  ASSERT_EQ(::close(::open((std::string(tmpl) + "/0/7/tqdev").c_str(), O_CREAT | O_RDWR, 0600)), 0);
  std::string log = capture([&] {
    BtrfsExtentIterator it(store, dm::pool_id(0), 7);
    EXPECT_EQ(it.status(), 0);
    it.init(0);
    EXPECT_EQ(it.status(), -1);
    EXPECT_FALSE(it.eof());
  });
  EXPECT_TRUE(has(log, "ioctl failed for dev 7 err ")) << log;
  log = capture([&] {
    BtrfsExtentIterator it(store, dm::pool_id(0), 8);
    EXPECT_EQ(it.status(), -22);
  });
  EXPECT_TRUE(has(log, "Failed to lookup subvolume " + std::string(tmpl) + "/0/8/tqdev err 2")) << log;
  EXPECT_TRUE(has(log, "Failed to initialize BtrfsExtentIterator dev 8 err -22")) << log;
  std::filesystem::remove_all(tmpl);
}

}  // namespace
