// Format and start of the write-log buffer pool: the bytes it writes, read
// back with the test's own parser, and every way init accepts or refuses an
// object.
#include "coordinator/shm_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <functional>

#include "coordinator/shm_pool_test_util.h"

namespace {

using namespace shm::testing;
using shm::buf_pool;

off_t file_size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(ShmPoolLayout, DefaultGeometryComesOutExact) {
  const geom g{12ull << 20, 256ull << 20};
  EXPECT_EQ(g.object(), 281'022'464u);
  EXPECT_EQ(g.pages(), 65'536u);
  EXPECT_EQ(g.records(), 240'298u);
  EXPECT_EQ(g.page_rec_log_off(), 11'534'336u);
  const runtime_config d = default_runtime_config();
  EXPECT_EQ(d.shm_data_size, g.data);
  EXPECT_EQ(d.shm_log_size, g.log);
  EXPECT_EQ(uint64_t(buf_pool::default_max_allocs_), g.pages());
  EXPECT_EQ(buf_pool::default_log_size_, g.log);
}

// Geometries with leftover bytes after the last record and after the last
// whole page: the pool's counts and area placement match the tables.
TEST(ShmPoolLayout, FormattedObjectMatchesTheTables) {
  const geom cases[] = {small_geom(), for_thread_ids(geom{64 * 1024 + 40, 2 * 1024 * 1024 + 100}),
                        for_thread_ids(geom{100'000, 300 * 4096})};
  for (const geom& g : cases) {
    SCOPED_TRACE(std::to_string(g.log) + "/" + std::to_string(g.data));
    temp_dir d;
    const std::string path = d.file("pool");
    buf_pool p;
    ASSERT_EQ(p.init(3, conf_for(g), path.c_str(), false, false), 0);
    EXPECT_EQ(file_size(path), off_t(g.object()));
    EXPECT_EQ(p.shm_size(), g.object());
    EXPECT_EQ(p.max_allocs(), g.pages());
    EXPECT_EQ(p.num_records(), g.records());
    EXPECT_EQ(p.free_list_size(), g.pages());
    EXPECT_EQ(p.global_free_records(), g.records());
    EXPECT_TRUE(p.scan_done());

    // A write of 3 pages (pages 7, 2, 9 in block order) and a discard.
    rm::reservation res;
    ASSERT_TRUE(p.log_try_reserve(res));
    ASSERT_TRUE(p.log_try_reserve(res));
    const uint32_t pages[3] = {7, 2, 9};
    iovec iov[3];
    for (int i = 0; i < 3; ++i) {
      iov[i] = iovec{p.data_area() + 4096ull * pages[i], 4096};
      std::memset(iov[i].iov_base, 0x40 + i, 4096);
    }
    const BlockChecksum sums[3] = {0x11111111, 0x22222222, 0xdeadbeef};
    net::Timestamp ts;
    ts.version_ = 0x0102030405060708;
    ts.time_ = 0x1112131415161718;
    ts.node_ = net::node_id(0x21222324);
    ts.error_ = 77;
    auto w = p.log_write(res, ts, 0x3132333435363738, io::off(0x4142434445464000), iov, 3, sums);
    ts.time_ += 1;
    auto dsc = p.log_write(res, ts, 99, io::off(8192), nullptr, 8, nullptr);

    const std::vector<uint8_t> b = read_file(path);
    ASSERT_EQ(b.size(), g.object());
    EXPECT_EQ(get<uint32_t>(b, 0), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 4, 3), "LOG");
    EXPECT_EQ(b[7], 3);
    EXPECT_EQ(get<uint64_t>(b, 8), g.log);
    EXPECT_EQ(get<uint64_t>(b, 16), g.data);
    for (uint64_t k = 24; k < 4096; ++k) ASSERT_EQ(b[k], 0) << "header byte " << k;

    // Records are taken from the end of the free list.
    const rec3 r = read_rec(b, g, w.get() - p.records());
    EXPECT_EQ(r.uid, 1u);
    EXPECT_EQ(r.version, 0x0102030405060708u);
    EXPECT_EQ(r.time, 0x1112131415161718u);
    EXPECT_EQ(r.node, 0x21222324u);
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.pad, 0);
    EXPECT_EQ(r.num_blocks, 3);
    EXPECT_EQ(r.dev, 0x3132333435363738u);
    EXPECT_EQ(r.offset, 0x4142434445464000u);
    const rec3 rd = read_rec(b, g, dsc.get() - p.records());
    EXPECT_EQ(rd.uid, 2u);
    EXPECT_EQ(rd.type, 2);
    EXPECT_EQ(rd.num_blocks, 8);
    EXPECT_EQ(rd.dev, 99u);
    EXPECT_EQ(rd.offset, 8192u);
    for (int i = 0; i < 3; ++i) {
      const page3 pr = read_page_rec(b, g, pages[i]);
      EXPECT_EQ(pr.uid, 1u);
      EXPECT_EQ(pr.block_offset, i);
      EXPECT_EQ(pr.pad, 0);
      EXPECT_EQ(pr.checksum, sums[i]);
      EXPECT_EQ(b[g.page_at(pages[i])], 0x40 + i);
      EXPECT_EQ(b[g.page_at(pages[i]) + 4095], 0x40 + i);
    }
    // The discard wrote no page record: every other page record is empty.
    for (uint64_t i = 0; i < g.pages(); ++i) {
      if (i != 7 && i != 2 && i != 9) {
        ASSERT_EQ(read_page_rec(b, g, i).uid, 0u) << "page " << i;
      }
    }
    // The last page record ends where the data area starts.
    EXPECT_EQ(g.page_rec_at(g.pages()), g.page_at(0));

    rm::reservation none;
    p.log_release(none, std::move(w));
    p.log_release(none, std::move(dsc));
    EXPECT_EQ(read_rec(read_file(path), g, 0).type, 0);
    p.clear_and_unmap();
  }
}

enum class expect { created, opened, refused_invalid, refused_io };

struct InitCase {
  const char* name;
  // Prepares the object at `path`; the pool is then opened with `conf`.
  std::function<void(const std::string& path)> prepare;
  geom conf;
  int rc;
  const char* message;  // part of the ERROR line, or null
};

geom other_geom() { return for_thread_ids(geom{96 * 1024, 3 * 1024 * 1024}); }

std::vector<uint8_t> object_with_byte(uint64_t at, uint8_t v, uint64_t extra = 0) {
  std::vector<uint8_t> b = make_object(small_geom(), 3);
  b.resize(b.size() + extra, 0);
  b[at] = v;
  return b;
}

TEST(ShmPoolInit, Table) {
  const geom s = small_geom();
  const std::string one_page_more = "shared memory size " + std::to_string(s.object() + 4096) +
                                    " does not match log header [" + std::to_string(s.log) + " " +
                                    std::to_string(s.data) + "]";
  const InitCase cases[] = {
      {"missing object is created", [](const std::string&) {}, s, 0, nullptr},
      {"existing object keeps its sizes", [&](const std::string& p) { write_file(p, make_object(s, 3)); },
       other_geom(), 0, nullptr},
      {"one page too large",
       [&](const std::string& p) { write_file(p, object_with_byte(7, 3, 4096)); }, s, -22,
       one_page_more.c_str()},
      {"bad magic", [](const std::string& p) { write_file(p, object_with_byte(5, 'X')); }, s, -22,
       "log_hdr magic failed"},
      {"version 0", [](const std::string& p) { write_file(p, object_with_byte(7, 0)); }, s, -22,
       "unsupported version"},
      {"version 4", [](const std::string& p) { write_file(p, object_with_byte(7, 4)); }, s, -22,
       "unsupported version"},
      {"negative version byte", [](const std::string& p) { write_file(p, object_with_byte(7, 0x80)); }, s, -22,
       "unsupported version"},
      {"log size 0", [&](const std::string& p) {
         auto b = make_object(s, 3);
         put<uint64_t>(b, 8, 0);
         write_file(p, b);
       }, s, -22, "invalid log size: 0"},
      {"data size 0", [&](const std::string& p) {
         auto b = make_object(s, 3);
         put<uint64_t>(b, 16, 0);
         write_file(p, b);
       }, s, -22, "invalid data size: 0"},
      {"header sizes that overflow", [&](const std::string& p) {
         auto b = make_object(s, 3);
         put<uint64_t>(b, 8, UINT64_MAX - 100);
         write_file(p, b);
       }, s, -22, "does not match log header"},
      {"configured data area above 2^20 pages", [](const std::string&) {},
       geom{64 * 1024, (4ull << 30) + 4096}, -22, "exceeds"},
      {"configured data area below one largest write", [](const std::string&) {}, geom{64 * 1024, 256 * 4096}, -22,
       "cannot hold one write"},
      {"configured log without room for the page records", [](const std::string&) {}, geom{8192, 2 << 20}, -22,
       "records beside"},
      {"configured log without 128 records per thread id", [](const std::string&) {},
       geom{8192 + 128 * 8 * 48, 2 << 20}, -22, "records beside"},
      {"stored log without 128 records per thread id",
       [](const std::string& p) { write_file(p, make_object(geom{8192 + 100 * 48, 2 << 20}, 3)); }, s, -22,
       "records beside"},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    const std::string path = d.file("pool");
    c.prepare(path);
    const std::vector<uint8_t> before = read_file(path);
    buf_pool p;
    ::testing::internal::CaptureStderr();
    const int rc = p.init(3, conf_for(c.conf), path.c_str(), false, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc);
    if (c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    if (rc != 0) {
      // A refused object is left exactly as it was; a refused new one is
      // not grown. A later init does not pretend the pool is there.
      EXPECT_EQ(read_file(path), before);
      EXPECT_FALSE(p.initialized());
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(p.init(3, conf_for(c.conf), path.c_str(), false, false), c.rc);
      ::testing::internal::GetCapturedStderr();
      continue;
    }
    const geom want = before.empty() ? c.conf : s;
    EXPECT_EQ(file_size(path), off_t(want.object()));
    EXPECT_EQ(p.max_allocs(), want.pages());
    EXPECT_EQ(p.num_records(), want.records());
    // Formatted here: usable at once. Opened: nothing handed out before
    // the replay.
    EXPECT_EQ(p.scan_done(), before.empty());
    EXPECT_EQ(p.free_list_size(), before.empty() ? want.pages() : 0u);

    // A second init changes nothing, whatever it asks for.
    char* data = p.data_area();
    EXPECT_EQ(p.init(3, conf_for(other_geom()), path.c_str(), false, false), 0);
    EXPECT_EQ(p.data_area(), data);
    EXPECT_EQ(p.max_allocs(), want.pages());
    p.clear_and_unmap();
    EXPECT_FALSE(p.initialized());
  }
}

// A failed start followed by a repaired object: the pool opens then.
TEST(ShmPoolInit, LaterInitAfterFailureChecksAgain) {
  temp_dir d;
  const std::string path = d.file("pool");
  write_file(path, object_with_byte(7, 0));
  buf_pool p;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p.init(3, conf_for(small_geom()), path.c_str(), false, false), -22);
  EXPECT_EQ(p.init(3, conf_for(small_geom()), path.c_str(), false, false), -22);
  ::testing::internal::GetCapturedStderr();
  write_file(path, make_object(small_geom(), 3));
  EXPECT_EQ(p.init(3, conf_for(small_geom()), path.c_str(), false, false), 0);
  EXPECT_TRUE(p.initialized());
  EXPECT_EQ(p.max_allocs(), small_geom().pages());
  p.clear_and_unmap();
}

// remove_previous starts over with a new object of the configured size.
TEST(ShmPoolInit, RemovePreviousFormatsAfresh) {
  temp_dir d;
  const std::string path = d.file("pool");
  write_file(path, make_object(other_geom(), 3));
  buf_pool p;
  ASSERT_EQ(p.init(3, conf_for(small_geom()), path.c_str(), true, false), 0);
  EXPECT_EQ(file_size(path), off_t(small_geom().object()));
  EXPECT_TRUE(p.scan_done());
  p.clear_and_unmap();
}

// Names from the control plane: a plain name is a shared-memory object, a
// path a file; anything that could reach another file is refused.
TEST(ShmPoolInit, NamesAreChecked) {
  temp_dir d;
  ::mkdir(d.file("sub").c_str(), 0700);
  write_file(d.file("target"), {});
  ASSERT_EQ(::symlink(d.file("target").c_str(), d.file("link").c_str()), 0);
  struct Case {
    std::string name;
    int rc;
  };
  const Case cases[] = {
      {"", -22},
      {"a/b", -22},
      {"..", -22},
      {d.file("sub/../pool"), -22},
      {d.file("missing/pool"), -22},
      {d.file("sub"), -22},
      {d.file("link"), -22},
      {d.file("sub/"), -22},
      {d.file("sub/pool"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buf_pool p;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(p.init(3, conf_for(small_geom()), c.name.c_str(), false, false), c.rc);
    ::testing::internal::GetCapturedStderr();
    p.clear_and_unmap();
  }
  // Nothing was created through the refused names.
  EXPECT_EQ(file_size(d.file("target")), 0);
  EXPECT_EQ(file_size(d.file("pool")), -1);
}

TEST(ShmPoolInit, PlainNameIsASharedMemoryObject) {
  const std::string name = "tq-shm-pool-test-" + std::to_string(::getpid());
  ::shm_unlink(name.c_str());
  {
    buf_pool p;
    ASSERT_EQ(p.init(3, conf_for(small_geom()), name.c_str(), false, false), 0);
    EXPECT_EQ(file_size("/dev/shm/" + name), off_t(small_geom().object()));
    p.clear_and_unmap();
    // Opened again: the object it formatted, with its header's sizes.
    ASSERT_EQ(p.init(3, conf_for(other_geom()), name.c_str(), false, false), 0);
    EXPECT_EQ(p.max_allocs(), small_geom().pages());
    EXPECT_FALSE(p.scan_done());
    p.clear_and_unmap();
  }
  EXPECT_EQ(::shm_unlink(name.c_str()), 0);
}

}  // namespace
