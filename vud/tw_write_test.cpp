// The write path seen from the caller: the callbacks each kind of write
// produces (extent maps, device writes, answers), what lands in the block
// map and on the device, zero detection (a block is a hole only when its
// bytes are zeros, whatever its CRC says), the order of callbacks, batches
// absorbing writes up to max_write_size, fairness between volumes, and
// asynchronous writes completed out of order.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "vud/tw_journal_test_util.h"
#include "vud/tw_vol.h"
#include "vud/tw_write.h"
#include "vud/tw_record_test_util.h"
#include "vud/tw_write_test_util.h"

namespace {

// A recorded callback as these tests read it.
struct cb_call {
  enum kind_t { add_buf, queue_done, write_done, update, other } kind;
  uint64_t n;
  uintptr_t vcookie, cookie, last;  // queue_done: the first and last writes' cookies
  uint64_t seq;
  bool fsync;
  std::string emap;  // add_buf: "D2" a data run of two blocks, "Z1" a zero run; "none"
};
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

// An extent map as text: "D2" a data run of two blocks, "Z1" a zero run.
std::string emap_text(const tw_emap* m) {
  if (m == nullptr) return "none";
  // A map of one element holds the whole write; a larger one is sized one
  // element per block, and its elements add up to the block count.
  const bool one = m->pe_size == sizeof(tw_emap) + sizeof(tw_emapExtent);
  uint64_t blocks = one ? m->pe_emap[0].pe_count : (m->pe_size - sizeof(tw_emap)) / sizeof(tw_emapExtent);
  std::string out;
  for (uint32_t i = 0; blocks != 0; ++i) {
    const tw_emapExtent& e = m->pe_emap[i];
    out += (out.empty() ? "" : " ") + std::string(e.pe_block == TW_INVALID_BLOCK ? "Z" : "D") +
           std::to_string(e.pe_count);
    blocks -= std::min<uint64_t>(blocks, e.pe_count);
  }
  return out;
}

// A started store with its callbacks recorded; its writer wakes only when asked
// (a threshold no write reaches, a sleep no test outlasts), so that writes
// queued one after another form one batch.
struct write_store {
  tw_test::callback_recorder rec{true};
  std::mutex lock;
  std::map<uint64_t, std::string> emaps;  // by event number
  std::function<void(const cb_call&)> on_add_buf;  // on the writer thread
  tw_test::journal_store s;
  explicit write_store(const std::function<void(vud_config&)>& tweak = {}) {
    rec.install(s.conf);
    // Extent maps are read as they come and given back at once (they are
    // the volume's memory).
    rec.on_event = [this](tw_test::cb_event& e) {
      if (e.kind != tw_test::cb::add_write_buf) return;
      {
        std::lock_guard<std::mutex> g(lock);
        emaps[e.n] = emap_text(e.emap);
      }
      tw_releaseEmap(e.emap);
      e.emap = nullptr;
      if (on_add_buf) on_add_buf(to_call(e));
    };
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
    // The volume joining the writer's list woke the writer: one pass that
    // begins after that, so that no late wake-up splits the test's batch.
    pool* pl = s.pl;
    const uint64_t passes = pl->pl_writerPasses.load();
    tw_wakeupWriter(reinterpret_cast<vol*>(uintptr_t(vid)), UINT64_MAX);
    for (int i = 0; i < 300000 && pl->pl_writerPasses.load() == passes; ++i) usleep(100);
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
  cb_call to_call(const tw_test::cb_event& e) {
    using tw_test::cb;
    const cb_call::kind_t k = e.kind == cb::add_write_buf      ? cb_call::add_buf
                              : e.kind == cb::queue_write_done ? cb_call::queue_done
                              : e.kind == cb::write_done       ? cb_call::write_done
                              : e.kind == cb::update           ? cb_call::update
                                                               : cb_call::other;
    std::string m;
    if (k == cb_call::add_buf) {
      std::lock_guard<std::mutex> g(lock);
      m = emaps.count(e.n) != 0 ? emaps[e.n] : "";
    }
    return cb_call{k, e.n, uintptr_t(e.vol_cookie), uintptr_t(e.cookie), uintptr_t(e.last), e.seq, e.fsync, m};
  }
  std::vector<cb_call> calls() {
    std::vector<cb_call> out;
    for (const tw_test::cb_event& e : rec.events()) out.push_back(to_call(e));
    return out;
  }
  std::vector<cb_call> calls(cb_call::kind_t k) {
    std::vector<cb_call> out;
    for (const cb_call& c : calls())
      if (c.kind == k) out.push_back(c);
    return out;
  }
  bool wait_count(cb_call::kind_t k, size_t n) {
    return rec.wait_for([&](const std::vector<tw_test::cb_event>& es) {
      size_t c = 0;
      for (const tw_test::cb_event& e : es) c += to_call(e).kind == k;
      return c >= n;
    });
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
    const size_t skip = w.calls().size();
    for (size_t i = 0; i < r.writes.size(); ++i) put(r.writes[i], 1 + i, uint8_t(0x80 + 8 * i));
    w.drain(vid);
    const std::vector<cb_call> all = w.calls();
    const std::vector<cb_call> calls(all.begin() + long(skip), all.end());

    std::vector<std::string> emaps;
    std::vector<std::pair<uintptr_t, uintptr_t>> dev;
    std::vector<uintptr_t> cookie_at;
    for (const cb_call& c : calls) {
      EXPECT_EQ(c.vcookie, 0x77u);
      if (c.kind == cb_call::add_buf) {
        emaps.push_back(c.emap);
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
        EXPECT_EQ(+be[b].be_block, TW_INVALID_BLOCK);
        continue;
      }
      ASSERT_NE(+be[b].be_block, TW_INVALID_BLOCK);
      EXPECT_EQ(+be[b].be_crc, last_data[b].second);
      const std::vector<uint8_t> got = w.device_block(be[b].be_block);
      EXPECT_EQ(memcmp(got.data(), last_data[b].first, TW_BLOCK_SIZE), 0);
    }
    // Blocks of a merged run follow each other on the device.
    if (std::string(r.name).find("merge") != std::string::npos) {
      for (uint32_t b = 1; b < 4; ++b) EXPECT_EQ(+be[b].be_block, be[0].be_block + b);
    }
  }
}

// Queued writes are picked up out of arrival order (a lower offset than the
// list head first; with sort_writes, writes of two blocks or more in offset
// order), but never ahead of a queued write they share a block with: every
// block ends with the last write queued over it, data or zeros.
TEST(TwWrite, OverlappingQueuedWritesKeepTheirOrderAsATable) {
  struct wr {
    uint64_t block;
    const char* shape;  // as wdata: 'd' data, 'z' zeros (version 0: a removal)
  };
  struct row {
    const char* name;
    bool sort;
    std::vector<wr> writes;         // queued together (cookies 1, 2, ...)
    std::vector<uintptr_t> pickup;  // cookies in pick-up order
  };
  const std::vector<row> rows = {
      {"a lower write beside the head is taken first", false, {{2, "dd"}, {0, "dd"}}, {2, 1}},
      {"a lower write over the head's blocks stays behind it", false, {{2, "dd"}, {0, "ddd"}}, {1, 2}},
      {"a lower removal over the head's blocks stays behind it", false, {{2, "dd"}, {0, "zzz"}}, {1, 2}},
      {"a lower write over several queued writes goes last",
       false,
       {{4, "d"}, {2, "d"}, {0, "ddddd"}},
       {2, 1, 3}},
      {"sorted: a write beside its neighbours goes in offset order", true, {{0, "d"}, {8, "dd"}, {4, "dd"}}, {1, 3, 2}},
      {"sorted: a write over a later write's blocks goes last",
       true,
       {{0, "d"}, {4, "dd"}, {8, "dd"}, {3, "dd"}},
       {1, 2, 3, 4}},
      {"sorted: a lower write over the head's blocks stays behind it", true, {{2, "dd"}, {0, "ddd"}}, {1, 2}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_store w([&](vud_config& c) { c.sort_writes = r.sort; });
    const uint64_t vid = w.volume(1, 0x77, false);
    std::vector<std::unique_ptr<wdata>> keep;
    std::map<uint64_t, std::pair<const uint8_t*, char>> last;  // block -> the last write's bytes and shape
    for (size_t i = 0; i < r.writes.size(); ++i) {
      keep.push_back(std::make_unique<wdata>(r.writes[i].shape, uint8_t(0x80 + 8 * i)));
      const wdata& d = *keep.back();
      EXPECT_EQ(w.write(vid, r.writes[i].block, d, 1 + i), ssize_t(d.bytes()));
      for (size_t b = 0; b < d.shape.size(); ++b) last[r.writes[i].block + b] = {d.block(b), d.shape[b]};
    }
    w.drain(vid);
    std::vector<uintptr_t> pickup;
    for (const cb_call& c : w.calls(cb_call::add_buf)) pickup.push_back(c.cookie);
    EXPECT_EQ(pickup, r.pickup);
    for (const auto& [b, want] : last) {
      SCOPED_TRACE("block " + std::to_string(b));
      btentry be{};
      tw_btreeLookup(V(vid), b, 1, &be, true);
      if (want.second == 'z') {
        EXPECT_EQ(+be.be_block, TW_INVALID_BLOCK) << "the older write's data outlived the removal";
        continue;
      }
      ASSERT_NE(+be.be_block, TW_INVALID_BLOCK);
      EXPECT_EQ(memcmp(w.device_block(be.be_block).data(), want.first, TW_BLOCK_SIZE), 0)
          << "the block holds an older write's data";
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
    EXPECT_EQ(w.calls(cb_call::update).size(), 1u);
    EXPECT_GE(V(vid)->vl_cseq.load(), 1u);
    size_t answered = 0;  // durable answers of the fsync pass aside
    for (const cb_call& c : w.calls(cb_call::write_done)) answered += !c.fsync;
    EXPECT_EQ(answered, stable_volume ? 0u : 1u);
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
  w.on_add_buf = [&](const cb_call& r) {
    if (r.cookie < 6) w.write(vid, r.cookie * kQuarter, *data[r.cookie], r.cookie + 1);
  };
  w.write(vid, 0, *data[0], 1);
  tw_fsync(vid, 0);
  ASSERT_TRUE(w.wait_count(cb_call::add_buf, 6));
  tw_processUpdates(vid);
  std::vector<std::pair<uintptr_t, uintptr_t>> dev;
  uint64_t seq = 0;
  for (const cb_call& c : w.calls()) {
    if (c.kind == cb_call::queue_done) dev.emplace_back(c.cookie, c.last);
    if (c.kind == cb_call::add_buf) {
      EXPECT_EQ(c.seq, seq + 1);
      seq = c.seq;
    }
  }
  EXPECT_EQ(dev, (std::vector<std::pair<uintptr_t, uintptr_t>>{{1, 4}, {5, 5}, {6, 6}}));
  check_answers(w.calls(), cb_call::write_done, 6, {1, 2, 3, 4, 5, 6});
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
  w.on_add_buf = [&](const cb_call& r) {
    if (r.vcookie == 0xa && !queued_b) {
      queued_b = true;
      w.write(b, 0, *data[6], 0xb1);
    }
  };
  for (uintptr_t i = 0; i < 6; ++i) w.write(a, i * kQuarter, *data[i], i + 1);
  tw_fsync(a, 0);
  ASSERT_TRUE(w.wait_count(cb_call::queue_done, 3));
  tw_processUpdates(a);
  tw_processUpdates(b);
  std::vector<std::string> order;
  for (const cb_call& c : w.calls()) {
    if (c.kind == cb_call::queue_done)
      order.push_back("dev " + std::to_string(c.cookie) + "-" + std::to_string(c.last));
    if (c.kind == cb_call::add_buf) order.push_back("add " + std::to_string(c.cookie) + "#" + std::to_string(c.seq));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"add 1#1", "add 2#2", "add 3#3", "add 4#4", "dev 1-4", "add 177#1",
                                             "dev 177-177", "add 5#5", "add 6#6", "dev 5-6"}));
  std::vector<cb_call> of_a;
  for (const cb_call& c : w.calls())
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
    for (const cb_call& c : w.calls(cb_call::queue_done)) out.push_back(c.cookie);
    return out;
  };
  auto wait_wseq = [&](uint64_t n) {
    for (int i = 0; i < 30000 && V(vid)->vl_wseq.load() < n; ++i) usleep(1000);
    return V(vid)->vl_wseq.load();
  };
  aio.release(2);
  ASSERT_TRUE(w.wait_count(cb_call::queue_done, 1));
  EXPECT_EQ(device_done(), (std::vector<uintptr_t>{3}));
  EXPECT_EQ(V(vid)->vl_wseq.load(), 0u) << "the third write finished before the first";
  aio.release(0);
  ASSERT_TRUE(w.wait_count(cb_call::queue_done, 2));
  EXPECT_EQ(wait_wseq(1), 1u) << "the second write finished before its data was written";
  aio.release(1);
  tw_processUpdates(vid);
  EXPECT_EQ(device_done(), (std::vector<uintptr_t>{3, 1, 2}));
  EXPECT_EQ(V(vid)->vl_wseq.load(), 3u);
  check_answers(w.calls(), cb_call::write_done, 3, {1, 2, 3});
  aio.hold(false);
  w.s.stop();
}

// How done writes are answered, by the volume's stable flag and the
// thresholds: a stable volume gets updateCallBack and its durable answer
// only from the fsync pass; an unstable one writeDoneCallBack(false) once
// the journal has written the update.
TEST(TwUpdate, AnswersByVolumeKind) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable volume" : "unstable volume");
    write_store w;
    const uint64_t vid = w.volume(1, 0x77, stable);
    bool journal_held = true;
    w.rec.on_event = [&, prev = w.rec.on_event](tw_test::cb_event& e) {
      if (e.kind == tw_test::cb::write_done && !e.fsync)
        journal_held = journal_held && w.s.j()->j_wseq.load() >= V(vid)->vl_tseq.load();
      prev(e);
    };
    wdata a("d", 1), b("dd", 2);
    w.write(vid, 0, a, 1);
    w.write(vid, 1, b, 2);
    w.drain(vid);
    std::vector<uint64_t> early, updates;
    for (const cb_call& c : w.calls(cb_call::write_done))
      if (!c.fsync) early.push_back(c.seq);
    for (const cb_call& c : w.calls(cb_call::update)) updates.push_back(c.seq);
    EXPECT_EQ(updates.back(), 2u);
    if (stable) {
      EXPECT_TRUE(early.empty()) << "a stable volume answered before the fsync pass";
    } else {
      ASSERT_FALSE(early.empty());
      EXPECT_EQ(early.back(), 2u);
      EXPECT_TRUE(journal_held) << "answered before the journal held the update";
    }
    // The durable answer, from the fsync pass, covers both writes.
    ASSERT_TRUE(w.rec.wait_for([](const std::vector<tw_test::cb_event>& es) {
      for (const tw_test::cb_event& e : es)
        if (e.kind == tw_test::cb::write_done && e.fsync && e.seq == 2) return true;
      return false;
    }));
    // An fsync of writes already durable changes nothing.
    const uint64_t fseq = V(vid)->vl_fseq.load();
    EXPECT_EQ(tw_fsync(vid, 0), 0);
    EXPECT_EQ(V(vid)->vl_fseq.load(), fseq);
  }
}

// On a stable volume, done writes wait for an answer while fewer than
// flushCallPendingMin are unanswered and less than write_commit_size is
// queued, or fewer than flushCallPendingMax whatever is queued; the
// thresholds answer them before the last write is done, with
// updateCallBack only (the durable answer is the fsync pass's).
TEST(TwUpdate, StableAnswerThresholdsAsATable) {
  struct row {
    const char* name;
    uint32_t done;          // single-block writes whose data completes
    uint32_t commit_size;   // write_commit_size, 0 for the default
    bool answered;          // answered while the last write is still in flight
  } rows[] = {
      {"few writes, little queued: they wait", 3, 0, false},
      {"answered bytes reach write_commit_size", 3, TW_BLOCK_SIZE, true},
      {"flushCallPendingMin writes with write_commit_size queued", 128, 129 * TW_BLOCK_SIZE, true},
      {"one write fewer than flushCallPendingMin", 127, 128 * TW_BLOCK_SIZE, false},
      {"flushCallPendingMax writes, little queued", 4096, 0, true},
      {"one write fewer than flushCallPendingMax", 4095, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tw_test::held_aio aio;
    write_store w([&](vud_config& c) {
      c.async_write = true;
      c.write_commit_size = r.commit_size;
      c.fsync_thresh = TW_BLOCK_SIZE;  // every finished device write wakes the updater
    });
    const uint64_t vid = w.volume(1, 0x77, true);
    vol* v = V(vid);
    std::vector<std::unique_ptr<wdata>> data;
    for (uint32_t i = 0; i < r.done; ++i) {
      data.push_back(std::make_unique<wdata>("d", uint8_t(i)));
      w.write(vid, i, *data.back(), i + 1);
    }
    // The last write has a zero block: it travels alone, in a device write
    // of its own that the test holds. The others merge into device writes
    // of max_write_size (256 blocks).
    data.push_back(std::make_unique<wdata>("zd", 9));
    w.write(vid, r.done, *data.back(), r.done + 1);
    tw_wakeupWriter(v, v->vl_rseq.load());
    const size_t merged = (r.done + 255) / 256;
    ASSERT_TRUE(aio.wait_writes(merged + 1));
    for (size_t k = 0; k < merged; ++k) aio.release(k);
    auto answered_up_to = [&](uint64_t seq) {
      return [seq](const std::vector<tw_test::cb_event>& es) {
        for (const tw_test::cb_event& e : es)
          if (e.kind == tw_test::cb::update && e.seq >= seq) return true;
        return false;
      };
    };
    if (r.answered) {
      EXPECT_TRUE(w.rec.wait_for(answered_up_to(r.done)));
      EXPECT_EQ(w.calls(cb_call::update).back().seq, r.done);
      for (const cb_call& c : w.calls(cb_call::write_done))
        EXPECT_TRUE(c.fsync) << "a stable volume answered with writeDoneCallBack before the fsync pass";
    } else {
      // Two updater passes that began after the writes were done.
      for (int i = 0; i < 300000 && v->vl_wseq.load() < r.done; ++i) usleep(100);
      ASSERT_EQ(v->vl_wseq.load(), r.done);
      for (int pass = 0; pass < 2; ++pass) {
        const uint64_t p = w.s.pl->pl_updaterPasses.load();
        tw_wakeupUpdater(w.s.pl, v, 0, false);
        for (int i = 0; i < 300000 && w.s.pl->pl_updaterPasses.load() == p; ++i) usleep(100);
      }
      EXPECT_TRUE(w.calls(cb_call::update).empty());
    }
    aio.release(merged);
    tw_processUpdates(vid);
    EXPECT_EQ(w.calls(cb_call::update).back().seq, r.done + 1);
    aio.hold(false);
    w.s.stop();
  }
}

// Version resets queued with `last` false are applied at the next wake-up
// of the updater; a reset at or above a block's version clears the
// version and keeps the block with its data and CRC (a lookup then shows
// version 0); the version scan from offset 0 waits for queued writes.
TEST(TwUpdate, VersionResetsAndTheVersionScan) {
  write_store w;
  const uint64_t vid = w.volume(1, 0x77, false);
  wdata first("ddd", 3);
  w.write(vid, 4, first, 1, 9);
  w.drain(vid);
  std::vector<btentry> before(3), after(3);
  tw_btreeLookup(V(vid), 4, 3, before.data(), true);
  const tw_version ver{0, 9};
  EXPECT_EQ(tw_resetBlockVersion(vid, 4 * TW_BLOCK_SIZE, 2, &ver, false), 0);
  EXPECT_EQ(V(vid)->vl_blockVersionResetProcessed.load(), 0u);
  const tw_version next{0, 10};
  EXPECT_EQ(tw_resetBlockVersion(vid, 6 * TW_BLOCK_SIZE, 1, &next, false), 0);
  tw_processUpdates(vid);
  EXPECT_EQ(V(vid)->vl_blockVersionResetProcessed.load(), 2u);
  tw_btreeLookup(V(vid), 4, 3, after.data(), true);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("block " + std::to_string(4 + i));
    EXPECT_EQ(+before[i].be_version, 9u);
    EXPECT_EQ(+after[i].be_version, 0u);
    EXPECT_EQ(+after[i].be_block, +before[i].be_block);
    EXPECT_EQ(+after[i].be_crc, first.crcs[i]);
  }

  // A write still queued (the writer sleeps) is in the scan from offset 0.
  wdata d("d", 5);
  const tw_version wv{1, 5};
  tw_pwritev(vid, 20 * TW_BLOCK_SIZE, d.bytes(), &d.iov, 1, &wv, d.crcs.data(), reinterpret_cast<void*>(1), false);
  std::vector<tw_offVersions> out(16);
  uint32_t total = 99;
  EXPECT_EQ(tw_getOffsetsWithVersion(vid, 10, out.data(), 16, &total, 0), 0);
  bool found = false;
  for (uint32_t i = 0; i < total; ++i)
    if (out[i].tw_offset == 20) {
      found = true;
      EXPECT_EQ(out[i].tw_vers.tw_cversion, 1u);
      EXPECT_EQ(out[i].tw_vers.tw_version, 5u);
    }
  EXPECT_TRUE(found) << "the scan did not wait for the queued write";
}

}  // namespace
