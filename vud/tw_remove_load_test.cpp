// Removal under load. While a removal is stopped in the middle of a tree's
// tear-down (at a named point after its first leaf, holding the locks and
// the open transaction a removal holds there), writes to a volume of
// another family of the pool are taken, placed, entered into the block map
// and answered, durably too; once the removal goes on and ends, the pool is
// clean for tq-vudck and the other volume exports what was written. And
// writes to the writable base of a snapshot being removed, whose family
// lock the removal holds, get in between its leaves instead of waiting for
// the whole tear-down.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vud/tw_record_test_util.h"
#include "vud/tw_remove.h"
#include "vud/tw_volume_test_util.h"

namespace {

using tw_test::journal_store;
constexpr uint64_t B = TW_BLOCK_SIZE;
constexpr uint64_t kVolBytes = 64ull << 20;

vol* V(uint64_t vid) { return reinterpret_cast<vol*>(uintptr_t(vid)); }
uint64_t vid_of(vol* v) { return uint64_t(reinterpret_cast<uintptr_t>(v)); }

// Holds the removal thread at the first leaf it finishes (of either map)
// until released.
struct first_leaf_hold {
  std::mutex m;
  std::condition_variable cv;
  bool hold = true, held = false;
  static first_leaf_hold*& self() {
    static first_leaf_hold* p = nullptr;
    return p;
  }
  static void at_leaf(uint64_t done) {
    first_leaf_hold* p = self();
    if (done != 1) return;
    std::unique_lock<std::mutex> g(p->m);
    p->held = true;
    p->cv.notify_all();
    p->cv.wait(g, [p] { return !p->hold; });
  }
  first_leaf_hold() {
    self() = this;
    tw_teardownPoint.leafDone = [](vol*, uint64_t, uint64_t done) { at_leaf(done); };
    tw_teardownPoint.mapLeafDone = [](vol*, uint64_t done) { at_leaf(done); };
  }
  ~first_leaf_hold() {
    release();
    tw_teardownPoint = tw_teardownPoints{};
    self() = nullptr;
  }
  bool wait_held() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(60), [&] { return held; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    hold = false;
    cv.notify_all();
  }
};

// One aligned write buffer of `n` blocks as tw_test::block_bytes fills them
// from offset `off`.
struct wbuf {
  uint8_t* buf;
  std::vector<uint32_t> crcs;
  iovec iov;
  wbuf(gvol* gv, uint64_t off, uint64_t n, uint8_t fill)
      : buf(static_cast<uint8_t*>(aligned_alloc(B, n * B))), iov{buf, n * B} {
    for (uint64_t k = 0; k < n; ++k) {
      const std::vector<uint8_t> d = tw_test::block_bytes(off + k, fill);
      memcpy(buf + k * B, d.data(), B);
      crcs.push_back(gv->gv_crc_calculate(d.data(), B));
    }
  }
  ~wbuf() { free(buf); }
  wbuf(const wbuf&) = delete;
  wbuf& operator=(const wbuf&) = delete;
};

// Overwrites every other block of a base mapped before its snapshots, one
// write each: the snapshot alone holds each old block, a range of its own,
// and its map is several leaves long.
void scattered_overwrites(journal_store& s, vol* base, uint64_t n) {
  for (uint64_t off = 0; off < n; off += 2) tw_test::write_blocks(s.ppath(), base, off, {uint8_t(off)}, 2);
}

TEST(TwRemoveLoad, WritesToAnotherVolumeAreAnsweredWhileARemovalRuns) {
  // Each row makes the family whose volume is removed and names it; volume
  // 2, of its own family, takes the writes.
  enum kind { top_level, snapshot_writable_base, snapshot_read_only_base };
  struct row {
    const char* name;
    kind k;
  } rows[] = {
      {"a top-level volume's block map", top_level},
      {"a snapshot's map beside its writable base (a pass per leaf)", snapshot_writable_base},
      {"a snapshot's map between read-only neighbours (one pass)", snapshot_read_only_base},
  };
  constexpr uint64_t kMapped = 1600;  // blocks of the removed family: many leaves
  constexpr uint64_t kWrites = 48;
  const uintptr_t kOther = 0x2222;  // volume 2's cookie
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tw_test::callback_recorder rec;
    journal_store s;
    rec.install(s.conf);
    ASSERT_EQ(s.start(), 0) << s.log;
    journal_store::capture();
    vol* base = tw_volOf(tw_vcreate(s.gv, 5, 1, 0, kVolBytes, false, true, nullptr));
    tw_test::write_blocks(s.ppath(), base, 0, std::vector<uint8_t>(kMapped, 0x41));
    vol* victim = base;
    if (r.k != top_level) {
      victim = tw_volOf(tw_vcreate(s.gv, 5, 10, vid_of(base), 0, true, true, nullptr));
      scattered_overwrites(s, base, kMapped);
      if (r.k == snapshot_read_only_base) EXPECT_EQ(tw_vmodify(vid_of(base), true), 0);
    }
    const uint64_t other = tw_vcreate(s.gv, 5, 2, 0, kVolBytes, false, true, reinterpret_cast<void*>(kOther));
    journal_store::captured();
    ASSERT_NE(other, TW_INVALID_VID);
    const uint64_t victim_id = victim->vl_header.vh_id;

    auto hold = std::make_unique<first_leaf_hold>();
    journal_store::capture();
    ASSERT_EQ(tw_vdelete(vid_of(victim)), 0);
    ASSERT_TRUE(hold->wait_held()) << "the removal never finished a leaf";
    // The removal is stopped inside its tear-down: writes to volume 2, of
    // one and of several blocks, overlapping, then an fsync.
    std::map<uint64_t, uint8_t> model;  // offset -> fill
    std::vector<std::unique_ptr<wbuf>> bufs;
    for (uint64_t i = 0; i < kWrites; ++i) {
      const uint64_t off = (i * 37) % 600, n = i % 8 == 0 ? 16 : 1;
      const uint8_t fill = uint8_t(0x80 + i);
      bufs.push_back(std::make_unique<wbuf>(s.gv, off, n, fill));
      const tw_version ver{0, 0};
      ASSERT_EQ(tw_pwritev(other, off * B, n * B, &bufs.back()->iov, 1, &ver, bufs.back()->crcs.data(),
                           reinterpret_cast<void*>(i + 1), false),
                ssize_t(n * B));
      for (uint64_t k = 0; k < n; ++k) model[off + k] = fill;
    }
    EXPECT_EQ(tw_fsync(other, 0), 0);
    const bool answered = rec.wait_for(
        [&](const std::vector<tw_test::cb_event>& es) {
          for (const tw_test::cb_event& e : es)
            if (e.kind == tw_test::cb::write_done && e.fsync && uintptr_t(e.vol_cookie) == kOther && e.seq >= kWrites)
              return true;
          return false;
        },
        120);
    EXPECT_TRUE(answered) << "writes to another volume wait for a removal";
    {
      std::lock_guard<std::mutex> g(s.pl->pl_vlock);
      EXPECT_EQ(s.pl->pl_deleteCount, 1u) << "the removal is still running";
    }
    hold->release();
    ASSERT_TRUE(tw_test::eventually([&] {
      std::lock_guard<std::mutex> g(s.pl->pl_vlock);
      return s.pl->pl_deleteCount == 0;
    }));
    journal_store::captured();
    hold.reset();
    {
      std::lock_guard<std::mutex> g(s.pl->pl_vlock);
      for (vol* v = s.pl->pl_vols; v != nullptr; v = v->vl_next)
        EXPECT_NE(v->vl_header.vh_id, victim_id) << "the removed volume is still listed";
    }
    tw_processUpdates(other);
    s.stop();
    EXPECT_EQ(tw_test::reach_problems(s.ppath()), std::vector<std::string>{});
    std::string why;
    const std::string got = tw_test::exported(s.dir, s.ppath(), 2, &why);
    ASSERT_EQ(why, "");
    ASSERT_GE(got.size(), 600 * B);
    for (const auto& [off, fill] : model) {
      const std::vector<uint8_t> want = tw_test::block_bytes(off, fill);
      EXPECT_EQ(got.compare(off * B, B, reinterpret_cast<const char*>(want.data()), B), 0) << "block " << off;
    }
  }
}

TEST(TwRemoveLoad, WritesToTheBaseGetInBetweenTheLeavesOfItsSnapshotsRemoval) {
  // The removal of a snapshot beside its writable base holds the base's
  // family lock, which the base's updater needs, but lets it go between
  // leaves: writes to the base queued while the removal holds it are
  // entered into the base's block map before the removal's last leaf.
  constexpr uint64_t kMapped = 3200;
  constexpr uint64_t kWrites = 4;
  const uintptr_t kBase = 0x1111;
  tw_test::callback_recorder rec;
  journal_store s;
  rec.install(s.conf);
  ASSERT_EQ(s.start(), 0) << s.log;
  journal_store::capture();
  const uint64_t bvid = tw_vcreate(s.gv, 5, 1, 0, kVolBytes, false, true, reinterpret_cast<void*>(kBase));
  vol* base = tw_volOf(bvid);
  tw_test::write_blocks(s.ppath(), base, 0, std::vector<uint8_t>(kMapped, 0x41));
  vol* snap = tw_volOf(tw_vcreate(s.gv, 5, 10, bvid, 0, true, true, nullptr));
  scattered_overwrites(s, base, kMapped);
  journal_store::captured();

  struct seen_t {
    std::mutex m;
    std::condition_variable cv;
    bool hold = true, held = false;
    vol* base = nullptr;
    std::vector<uint64_t> useq;  // the base's updates in, per leaf done
  };
  static seen_t* seen = nullptr;
  seen_t st;
  st.base = base;
  seen = &st;
  tw_teardownPoint.passStart = [](vol*) {
    std::unique_lock<std::mutex> g(seen->m);
    seen->held = true;
    seen->cv.notify_all();
    seen->cv.wait(g, [] { return !seen->hold; });
  };
  tw_teardownPoint.leafDone = [](vol*, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(seen->m);
    seen->useq.push_back(seen->base->vl_useq.load());
  };
  journal_store::capture();
  ASSERT_EQ(tw_vdelete(vid_of(snap)), 0);
  {
    std::unique_lock<std::mutex> g(st.m);
    ASSERT_TRUE(st.cv.wait_for(g, std::chrono::seconds(60), [&] { return st.held; }));
  }
  std::vector<std::unique_ptr<wbuf>> bufs;
  for (uint64_t i = 0; i < kWrites; ++i) {
    bufs.push_back(std::make_unique<wbuf>(s.gv, 1 + 2 * i, 1, uint8_t(0x90 + i)));
    const tw_version ver{0, 0};
    ASSERT_EQ(tw_pwritev(bvid, (1 + 2 * i) * B, B, &bufs.back()->iov, 1, &ver, bufs.back()->crcs.data(),
                         reinterpret_cast<void*>(i + 1), false),
              ssize_t(B));
  }
  EXPECT_EQ(tw_fsync(bvid, 0), 0);
  // Their data is on the device, and the updater waits for the family lock.
  ASSERT_TRUE(rec.wait_for([&](const std::vector<tw_test::cb_event>& es) {
    for (const tw_test::cb_event& e : es)
      if (e.kind == tw_test::cb::queue_write_done && uintptr_t(e.vol_cookie) == kBase &&
          uintptr_t(e.last) == kWrites)
        return true;
    return false;
  }));
  ASSERT_TRUE(tw_test::eventually([&] { return base->vl_dlockWaiters.load() != 0; }));
  EXPECT_EQ(base->vl_useq.load(), 0u);
  {
    std::lock_guard<std::mutex> g(st.m);
    st.hold = false;
    st.cv.notify_all();
  }
  ASSERT_TRUE(tw_test::eventually([&] {
    std::lock_guard<std::mutex> g(s.pl->pl_vlock);
    return s.pl->pl_deleteCount == 0;
  }));
  journal_store::captured();
  tw_teardownPoint = tw_teardownPoints{};
  seen = nullptr;
  // Each yield between leaves lets the updater in for at least one commit.
  ASSERT_GT(st.useq.size(), kWrites + 1);
  EXPECT_EQ(st.useq[st.useq.size() - 2], kWrites) << "the base's writes waited for the whole removal";
  EXPECT_TRUE(rec.wait_for([&](const std::vector<tw_test::cb_event>& es) {
    for (const tw_test::cb_event& e : es)
      if (e.kind == tw_test::cb::write_done && e.fsync && uintptr_t(e.vol_cookie) == kBase && e.seq >= kWrites)
        return true;
    return false;
  })) << "the base's writes were not answered";
  tw_processUpdates(bvid);
  s.stop();
  EXPECT_EQ(tw_test::reach_problems(s.ppath()), std::vector<std::string>{});
}

}  // namespace
