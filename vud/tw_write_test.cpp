// The write path seen from the caller: the callbacks each kind of write
// produces (extent maps, device writes, answers), what lands in the block
// map and on the device, zero detection (a block is a hole only when its
// bytes are zeros, whatever its CRC says), the order of callbacks, batches
// absorbing writes up to max_write_size, fairness between volumes, and
// asynchronous writes completed out of order.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "vud/tw_journal_test_util.h"
#include "vud/tw_vol.h"
#include "vud/tw_write.h"
#include "vud/tw_write_test_util.h"

namespace {

using tw_test::cb_call;
constexpr uint64_t kVolBytes = 64ull << 20;
constexpr uint32_t kQuarter = 64;  // blocks: a quarter of the default max_write_size

// The test's block checksum (the store only compares it with the zero-block
// checksum on the write path).
uint32_t crc_of(const uint8_t* p) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < TW_BLOCK_SIZE; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}
const uint32_t kZeroCrc = [] {
  static const uint8_t z[TW_BLOCK_SIZE] = {};
  return crc_of(z);
}();

// Aligned data of one write: per block 'd' data, 'z' zeros with the
// zero-block CRC, 'c' non-zero data whose given CRC is the zero-block
// checksum (a collision).
struct wdata {
  std::string shape;
  uint8_t* buf = nullptr;
  std::vector<uint32_t> crcs;
  iovec iov{};
  wdata(const std::string& s, uint8_t fill) : shape(s) {
    buf = static_cast<uint8_t*>(aligned_alloc(TW_BLOCK_SIZE, s.size() * TW_BLOCK_SIZE));
    for (size_t i = 0; i < s.size(); ++i) {
      uint8_t* b = buf + i * TW_BLOCK_SIZE;
      memset(b, s[i] == 'z' ? 0 : 1 + (fill + i) % 255, TW_BLOCK_SIZE);
      crcs.push_back(s[i] == 'd' ? crc_of(b) : kZeroCrc);
    }
    iov = iovec{buf, s.size() * TW_BLOCK_SIZE};
  }
  ~wdata() { free(buf); }
  uint64_t bytes() const { return shape.size() * TW_BLOCK_SIZE; }
  const uint8_t* block(size_t i) const { return buf + i * TW_BLOCK_SIZE; }
};

// A started store with cb_call callbacks; its writer wakes only when asked
// (a threshold no write reaches, a sleep no test outlasts), so that writes
// queued one after another form one batch.
struct write_store {
  tw_test::cb_recorder rec;
  tw_test::journal_store s;
  explicit write_store(const std::function<void(vud_config&)>& tweak = {}) {
    rec.install(s.conf);
    s.conf.writer_thresh = 1ull << 40;
    s.conf.writer_interval = 3600ull * 1000000000ull;
    s.conf.zero_block_checksum = kZeroCrc;
    if (tweak) tweak(s.conf);
    EXPECT_EQ(s.start(), 0) << s.log;
  }
  uint64_t volume(uint64_t id, uintptr_t cookie, bool stable) {
    const uint64_t vid = tw_vcreate(s.gv, 5, id, 0, kVolBytes, false, true, reinterpret_cast<void*>(cookie));
    EXPECT_NE(vid, TW_INVALID_VID);
    tw_stable(vid, stable);
    return vid;
  }
  ssize_t write(uint64_t vid, uint64_t block, const wdata& d, uintptr_t cookie, uint64_t version = 0,
                bool stable = false) {
    const tw_version ver{0, version};
    return tw_pwritev(vid, block * TW_BLOCK_SIZE, d.bytes(), &d.iov, 1, &ver, d.crcs.data(),
                      reinterpret_cast<void*>(cookie), stable);
  }
  // Wakes the writer for everything queued and waits until it is answered.
  void drain(uint64_t vid) {
    tw_fsync(vid, 0);
    tw_processUpdates(vid);
  }
  std::vector<uint8_t> device_block(uint64_t block) {
    std::vector<uint8_t> out(TW_BLOCK_SIZE);
    const int fd = ::open(s.ppath().c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pread(fd, out.data(), TW_BLOCK_SIZE, off_t(block * TW_BLOCK_SIZE)), ssize_t(TW_BLOCK_SIZE));
    ::close(fd);
    return out;
  }
};

vol* V(uint64_t vid) { return reinterpret_cast<vol*>(uintptr_t(vid)); }

// An extent map as text: "D2" a data run of two blocks, "Z1" a zero run.
std::string emap_text(const cb_call& r) {
  if (!r.has_emap) return "none";
  std::string out;
  for (auto [block, count] : r.emap)
    out += (out.empty() ? "" : " ") + std::string(block == TW_INVALID_BLOCK ? "Z" : "D") + std::to_string(count);
  return out;
}

// Every answer carries a higher sequence than the one before, and the cookie
// of the write at that sequence; the last answers `n` writes.
void check_answers(const std::vector<cb_call>& calls, cb_call::kind_t kind, uint64_t n,
                   const std::vector<uintptr_t>& cookie_at) {
  uint64_t last = 0;
  for (const cb_call& r : calls) {
    if (r.kind != kind || r.fsync) continue;
    EXPECT_GT(r.seq, last) << "answers out of order";
    ASSERT_LE(r.seq, cookie_at.size());
    EXPECT_EQ(r.cookie, cookie_at[r.seq - 1]) << "answer " << r.seq << " with another write's cookie";
    last = r.seq;
  }
  EXPECT_EQ(last, n);
}

TEST(TwWrite, CallbackSequencesAndWhatLandsAsATable) {
  struct wr {
    uint64_t block;
    const char* shape;
    uint64_t version;
  };
  struct row {
    const char* name;
    std::vector<wr> before;          // written and answered first (cookies 101, 102, ...)
    std::vector<wr> writes;          // queued together (cookies 1, 2, ...)
    std::vector<std::string> emaps;  // per write
    std::vector<std::pair<uintptr_t, uintptr_t>> device_writes;  // {first, last} cookies
    const char* map;  // per block from 0: 'm' mapped to the last data written, '-' never written
  };
  const std::vector<row> rows = {
      {"single write", {}, {{0, "dd", 0}}, {"D2"}, {{1, 1}}, "mm-"},
      {"adjacent writes merge into one device write",
       {},
       {{0, "d", 0}, {1, "d", 0}, {2, "dd", 0}},
       {"D1", "D1", "D2"},
       {{1, 3}},
       "mmmm-"},
      {"a zero block between data blocks: only the data extents are written and mapped",
       {{0, "ddd", 0}},
       {{0, "dzd", 0}},
       {"D1 Z1 D1"},
       {{1, 1}},
       "m-m"},
      {"all zeros with version 0 becomes a removal", {{0, "dd", 0}}, {{0, "zz", 0}}, {"Z2"}, {{1, 1}}, "--"},
      {"all zeros with a version is stored", {}, {{0, "zz", 7}}, {"D2"}, {{1, 1}}, "mm"},
      {"a non-zero block with the zero-block checksum is stored", {}, {{0, "c", 0}}, {"D1"}, {{1, 1}}, "m-"},
      {"a collision beside a real zero block", {}, {{0, "zc", 0}}, {"Z1 D1"}, {{1, 1}}, "-m"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_store w;
    const uint64_t vid = w.volume(1, 0x77, false);
    std::vector<std::unique_ptr<wdata>> keep;
    std::map<uint64_t, std::pair<const uint8_t*, uint32_t>> last_data;  // block -> bytes, crc
    auto put = [&](const wr& x, uintptr_t cookie, uint8_t fill) {
      keep.push_back(std::make_unique<wdata>(x.shape, fill));
      const wdata& d = *keep.back();
      EXPECT_EQ(w.write(vid, x.block, d, cookie, x.version), ssize_t(d.bytes()));
      for (size_t i = 0; i < d.shape.size(); ++i)
        last_data[x.block + i] = {d.block(i), d.crcs[i]};
    };
    for (size_t i = 0; i < r.before.size(); ++i) put(r.before[i], 101 + i, uint8_t(0x40 + 8 * i));
    if (!r.before.empty()) w.drain(vid);
    const size_t skip = w.rec.calls().size();
    for (size_t i = 0; i < r.writes.size(); ++i) put(r.writes[i], 1 + i, uint8_t(0x80 + 8 * i));
    w.drain(vid);
    const std::vector<cb_call> all = w.rec.calls();
    const std::vector<cb_call> calls(all.begin() + long(skip), all.end());

    std::vector<std::string> emaps;
    std::vector<std::pair<uintptr_t, uintptr_t>> dev;
    std::vector<uintptr_t> cookie_at;
    for (const cb_call& c : calls) {
      EXPECT_EQ(c.vcookie, 0x77u);
      if (c.kind == cb_call::add_buf) {
        emaps.push_back(emap_text(c));
        EXPECT_EQ(c.seq, r.before.size() + emaps.size()) << "write sequence numbers in pick-up order";
        EXPECT_EQ(c.cookie, emaps.size());
      }
      if (c.kind == cb_call::queue_done) dev.emplace_back(c.cookie, c.last);
    }
    EXPECT_EQ(emaps, r.emaps);
    EXPECT_EQ(dev, r.device_writes);
    for (size_t i = 0; i < r.before.size(); ++i) cookie_at.push_back(101 + i);
    for (size_t i = 0; i < r.writes.size(); ++i) cookie_at.push_back(1 + i);
    check_answers(all, cb_call::write_done, cookie_at.size(), cookie_at);
    check_answers(all, cb_call::update, cookie_at.size(), cookie_at);

    // The block map and the device.
    const uint32_t n = uint32_t(strlen(r.map));
    std::vector<btentry> be(n);
    tw_btreeLookup(V(vid), 0, n, be.data(), true);
    for (uint32_t b = 0; b < n; ++b) {
      SCOPED_TRACE("block " + std::to_string(b));
      if (r.map[b] == '-') {
        EXPECT_EQ(be[b].be_block, TW_INVALID_BLOCK);
        continue;
      }
      ASSERT_NE(be[b].be_block, TW_INVALID_BLOCK);
      EXPECT_EQ(be[b].be_crc, last_data[b].second);
      const std::vector<uint8_t> got = w.device_block(be[b].be_block);
      EXPECT_EQ(memcmp(got.data(), last_data[b].first, TW_BLOCK_SIZE), 0);
    }
    // Blocks of a merged run follow each other on the device.
    if (std::string(r.name).find("merge") != std::string::npos) {
      for (uint32_t b = 1; b < 4; ++b) EXPECT_EQ(be[b].be_block, be[0].be_block + b);
    }
  }
}

TEST(TwWrite, StableWriteReturnsItsSizeOnceAnswered) {
  for (bool stable_volume : {false, true}) {
    SCOPED_TRACE(stable_volume ? "stable volume" : "unstable volume");
    write_store w;
    const uint64_t vid = w.volume(1, 0x77, stable_volume);
    wdata d("ddd", 3);
    EXPECT_EQ(w.write(vid, 5, d, 1, 0, true), ssize_t(d.bytes()));
    // Answered before the call returned: no wait here.
    EXPECT_EQ(w.rec.calls(cb_call::update).size(), 1u);
    EXPECT_GE(V(vid)->vl_cseq.load(), 1u);
    EXPECT_EQ(w.rec.calls(cb_call::write_done).size(), stable_volume ? 0u : 1u);
  }
}

// Callbacks of the writer carry strictly increasing sequence numbers, and a
// batch keeps absorbing writes queued while it is processed until its open
// device write reaches max_write_size.
TEST(TwWrite, OneVolumeBatchAbsorbsWritesUpToMaxWriteSize) {
  // Writes of a quarter of max_write_size (1 MiB, the smallest it can be).
  write_store w;
  const uint64_t vid = w.volume(1, 0x77, false);
  std::vector<std::unique_ptr<wdata>> data;
  for (int i = 0; i < 6; ++i) data.push_back(std::make_unique<wdata>(std::string(kQuarter, 'd'), uint8_t(i + 1)));
  // Each write announced queues the next, while the writer is in its batch.
  w.rec.on_add_buf = [&](const cb_call& r) {
    if (r.cookie < 6) w.write(vid, r.cookie * kQuarter, *data[r.cookie], r.cookie + 1);
  };
  w.write(vid, 0, *data[0], 1);
  tw_fsync(vid, 0);
  ASSERT_TRUE(w.rec.wait_count(cb_call::add_buf, 6));
  tw_processUpdates(vid);
  std::vector<std::pair<uintptr_t, uintptr_t>> dev;
  uint64_t seq = 0;
  for (const cb_call& c : w.rec.calls()) {
    if (c.kind == cb_call::queue_done) dev.emplace_back(c.cookie, c.last);
    if (c.kind == cb_call::add_buf) {
      EXPECT_EQ(c.seq, seq + 1);
      seq = c.seq;
    }
  }
  EXPECT_EQ(dev, (std::vector<std::pair<uintptr_t, uintptr_t>>{{1, 4}, {5, 5}, {6, 6}}));
  check_answers(w.rec.calls(), cb_call::write_done, 6, {1, 2, 3, 4, 5, 6});
}

// With two volumes and work pending, a volume stops at max_write_size and
// the rest of its batch goes back to the head of its list, in order.
TEST(TwWrite, TwoVolumesShareTheWriterAtMaxWriteSize) {
  write_store w;
  const uint64_t a = w.volume(1, 0xa, false);
  const uint64_t b = w.volume(2, 0xb, false);
  std::vector<std::unique_ptr<wdata>> data;
  for (int i = 0; i < 7; ++i) data.push_back(std::make_unique<wdata>(std::string(kQuarter, 'd'), uint8_t(i + 1)));
  bool queued_b = false;
  w.rec.on_add_buf = [&](const cb_call& r) {
    if (r.vcookie == 0xa && !queued_b) {
      queued_b = true;
      w.write(b, 0, *data[6], 0xb1);
    }
  };
  for (uintptr_t i = 0; i < 6; ++i) w.write(a, i * kQuarter, *data[i], i + 1);
  tw_fsync(a, 0);
  ASSERT_TRUE(w.rec.wait_count(cb_call::queue_done, 3));
  tw_processUpdates(a);
  tw_processUpdates(b);
  std::vector<std::string> order;
  for (const cb_call& c : w.rec.calls()) {
    if (c.kind == cb_call::queue_done)
      order.push_back("dev " + std::to_string(c.cookie) + "-" + std::to_string(c.last));
    if (c.kind == cb_call::add_buf) order.push_back("add " + std::to_string(c.cookie) + "#" + std::to_string(c.seq));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"add 1#1", "add 2#2", "add 3#3", "add 4#4", "dev 1-4", "add 177#1",
                                             "dev 177-177", "add 5#5", "add 6#6", "dev 5-6"}));
  std::vector<cb_call> of_a;
  for (const cb_call& c : w.rec.calls())
    if (c.vcookie == 0xa) of_a.push_back(c);
  check_answers(of_a, cb_call::update, 6, {1, 2, 3, 4, 5, 6});
}

// Asynchronous device writes completed out of order are answered to the
// caller as they complete (queueWriteDone) but finish in issue order.
TEST(TwWrite, AsyncWritesCompletedOutOfOrderFinishInIssueOrder) {
  tw_test::held_aio aio;
  // Writes of max_write_size each: each is a device write of its own.
  write_store w([](vud_config& c) { c.async_write = true; });
  const uint64_t vid = w.volume(1, 0x77, false);
  std::vector<std::unique_ptr<wdata>> data;
  for (uintptr_t i = 0; i < 3; ++i) {
    data.push_back(std::make_unique<wdata>(std::string(4 * kQuarter, 'd'), uint8_t(16 * i + 1)));
    w.write(vid, 4 * kQuarter * i, *data.back(), i + 1);
  }
  tw_fsync(vid, 0);
  ASSERT_TRUE(aio.wait_writes(3));
  auto device_done = [&] {
    std::vector<uintptr_t> out;
    for (const cb_call& c : w.rec.calls(cb_call::queue_done)) out.push_back(c.cookie);
    return out;
  };
  auto wait_wseq = [&](uint64_t n) {
    for (int i = 0; i < 30000 && V(vid)->vl_wseq.load() < n; ++i) usleep(1000);
    return V(vid)->vl_wseq.load();
  };
  aio.release(2);
  ASSERT_TRUE(w.rec.wait_count(cb_call::queue_done, 1));
  EXPECT_EQ(device_done(), (std::vector<uintptr_t>{3}));
  EXPECT_EQ(V(vid)->vl_wseq.load(), 0u) << "the third write finished before the first";
  aio.release(0);
  ASSERT_TRUE(w.rec.wait_count(cb_call::queue_done, 2));
  EXPECT_EQ(wait_wseq(1), 1u) << "the second write finished before its data was written";
  aio.release(1);
  tw_processUpdates(vid);
  EXPECT_EQ(device_done(), (std::vector<uintptr_t>{3, 1, 2}));
  EXPECT_EQ(V(vid)->vl_wseq.load(), 3u);
  check_answers(w.rec.calls(), cb_call::write_done, 3, {1, 2, 3});
  aio.hold(false);
  w.s.stop();
}

}  // namespace
