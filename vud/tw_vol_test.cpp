// Volumes: create and open, snapshots in their chains, hiding, changes of a
// volume, validation at start-up, and chains and headers across restarts
// (clean, after a power cut, after a kill) read back both by the store and
// by the offline checker from the devices.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/vudck/vudck_pool.h"
#include "vud/power_loss_test_util.h"
#include "vud/tw_journal_test_util.h"
#include "vud/tw_btree.h"
#include "vud/tw_vol.h"

namespace {

using tw_test::journal_store;
constexpr uint64_t kGiB = 1ull << 30;

vol* V(uint64_t vid) { return reinterpret_cast<vol*>(uintptr_t(vid)); }

// A call with the store's lines captured.
template <class F>
std::string lines_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

uint64_t create(journal_store& s, uint64_t id, uint64_t size = kGiB, uint64_t source = 0, bool ro = false,
                bool make = true, void* cookie = nullptr) {
  uint64_t vid = 0;
  lines_of([&] { vid = tw_vcreate(s.gv, 5, id, source, source != 0 ? 0 : size, ro, make, cookie); });
  return vid;
}

// The chains as the store holds them: top-level volumes newest first, each
// with its snapshot chain, e.g. "1[11 10 12] 2".
std::string chains_in_memory(pool* pl) {
  std::lock_guard<std::mutex> g(pl->pl_vlock);
  std::string out;
  for (vol* v = pl->pl_vhead; v != nullptr; v = v->vl_older) {
    if (!out.empty()) out += " ";
    out += std::to_string(v->vl_header.vh_id);
    if (v->vl_child == nullptr) continue;
    out += "[";
    for (vol* c = v->vl_child; c != nullptr; c = c->vl_older) {
      EXPECT_EQ(c->vl_parent, v) << "snapshot " << c->vl_header.vh_id;
      if (c->vl_older != nullptr) {
        EXPECT_EQ(c->vl_older->vl_newer, c);
      }
      out += std::to_string(c->vl_header.vh_id) + (c->vl_older != nullptr ? " " : "");
    }
    out += "]";
  }
  return out;
}

// The same read by the offline checker from the pool device (the store
// stopped), with its problems.
std::string chains_on_disk(const std::string& ppath, std::vector<std::string>* problems) {
  const int fd = ::open(ppath.c_str(), O_RDONLY | O_CLOEXEC);
  const uint64_t blocks = uint64_t(lseek(fd, 0, SEEK_END)) / TW_BLOCK_SIZE;
  auto read = [&](bool, uint64_t n, uint8_t* buf) {
    return n < blocks && pread(fd, buf, TW_BLOCK_SIZE, off_t(n * TW_BLOCK_SIZE)) == TW_BLOCK_SIZE;
  };
  const vudck::pool_report pr = vudck::check_pool(read, blocks, 0);
  const vudck::volumes_report vr = vudck::check_volumes(read, false, blocks);
  ::close(fd);
  *problems = pr.problems;
  std::string out;
  std::map<uint64_t, uint64_t> id_of;
  for (const auto& e : vr.volumes) id_of[e.block] = e.id;
  uint64_t open_base = 0;
  for (const auto& e : vr.volumes) {
    if (e.parent == 0) {
      if (open_base != 0) out += "]";
      open_base = 0;
      if (!out.empty()) out += " ";
      out += std::to_string(e.id);
    } else {
      out += open_base == 0 ? "[" : " ";
      open_base = e.parent;
      out += std::to_string(e.id);
    }
  }
  if (open_base != 0) out += "]";
  return out;
}

// Waits until the pool's removal threads have removed what was deleted.
void removals_over(journal_store& s) {
  lines_of([&] {
    EXPECT_TRUE(tw_test::eventually([&] {
      std::lock_guard<std::mutex> g(s.pl->pl_vlock);
      return s.pl->pl_deleteCount == 0;
    }));
  });
}

// A clean stop once deleted volumes are removed, the checker's view of the
// devices, and a start again.
void restart(journal_store& s, const std::string& want) {
  removals_over(s);
  s.stop();
  std::vector<std::string> problems;
  EXPECT_EQ(chains_on_disk(s.ppath(), &problems), want);
  EXPECT_TRUE(problems.empty()) << problems[0];
  ASSERT_EQ(s.start(), 0) << s.log;
  removals_over(s);
  EXPECT_EQ(chains_in_memory(s.pl), want);
}

TEST(TwVol, CreateAndOpenAsATable) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  struct row {
    const char* name;
    uint64_t id, size;
    bool create;
    int same_as;  // the row whose handle comes back; -1 a new one; -2 none
    int err;
    const char* line;
  };
  const row rows[] = {
      {"a new volume", 1, kGiB, true, -1, 0, "7 Added Volume"},
      {"created again: the same handle", 1, kGiB, true, 0, 0, nullptr},
      {"another size: the same handle, the size changes", 1, 2 * kGiB, true, 0, 0, nullptr},
      {"opened without create", 1, 2 * kGiB, false, 0, 0, nullptr},
      {"an id the pool does not hold, without create", 2, kGiB, false, -2, ENOENT, "7 Volume with id 2 not found\n"},
      {"a second volume", 2, kGiB, true, -1, 0, "7 Added Volume"},
  };
  std::vector<uint64_t> got;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    uint64_t vid = 0;
    errno = 0;
    const std::string out = lines_of([&] { vid = tw_vcreate(s.gv, 5, r.id, 0, r.size, false, r.create, nullptr); });
    got.push_back(vid);
    if (r.same_as == -2) {
      EXPECT_EQ(vid, TW_INVALID_VID);
      EXPECT_EQ(errno, r.err);
    } else if (r.same_as >= 0) {
      EXPECT_EQ(vid, got[size_t(r.same_as)]);
    } else {
      EXPECT_NE(vid, TW_INVALID_VID);
      for (size_t k = 0; k + 1 < got.size(); ++k) EXPECT_NE(vid, got[k]);
    }
    if (r.line != nullptr) {
      EXPECT_NE(out.find(r.line), std::string::npos) << out;
    }
    if (vid != TW_INVALID_VID) {
      EXPECT_EQ(V(vid)->vl_header.vh_size, r.size);
      EXPECT_EQ(tw_getVol(s.pl, r.id), V(vid));
    }
  }
  // The caller's cookie: taken by an open that finds none, kept by one
  // without, forgotten by a close; the flags the caller switches.
  int cookie = 0;
  vol* one = V(got[0]);
  EXPECT_EQ(create(s, 1, 2 * kGiB, 0, false, false, &cookie), got[0]);
  EXPECT_EQ(one->vl_cookie, &cookie);
  EXPECT_EQ(create(s, 1, 2 * kGiB, 0, false, false, nullptr), got[0]);
  EXPECT_EQ(one->vl_cookie, &cookie);
  EXPECT_EQ(tw_vclose(got[0]), 0);
  EXPECT_EQ(one->vl_cookie, nullptr);
  EXPECT_TRUE(one->vl_stable.load() && !one->vl_skipEmap.load()) << "a volume starts stable, with extent maps";
  EXPECT_EQ(tw_stable(got[0], false), 0);
  EXPECT_EQ(tw_vmodifyEmap(got[0], false), 0);
  EXPECT_TRUE(!one->vl_stable.load() && one->vl_skipEmap.load());
  uint64_t bytes = 1;
  EXPECT_EQ(tw_usage(s.gv, 5, 1, 0, &bytes), 0);
  EXPECT_EQ(bytes, TW_BLOCK_SIZE) << "an empty volume counts its block-map root";
  EXPECT_EQ(tw_usage(s.gv, 5, 3, 0, &bytes), 2);
  EXPECT_EQ(bytes, 0u);
  restart(s, "2 1");
  EXPECT_EQ(tw_getVol(s.pl, 1)->vl_header.vh_size, 2 * kGiB) << "the new size is in the header";
  // The added line names the header and root blocks without bit 63.
  EXPECT_NE(s.log.find("7 Added Volume "), std::string::npos);
  EXPECT_EQ(s.log.find("block -9223"), std::string::npos) << s.log;
  s.stop();
  EXPECT_NE(s.log.find("7 Unloaded Volume "), std::string::npos) << s.log;
}

TEST(TwVol, APoolWithoutRoomFor10000BlocksRefusesANewVolume) {
  // 512 MiB: the blocks the pool keeps in reserve leave no room.
  journal_store s(kGiB, 512ull << 20);
  ASSERT_EQ(s.start(), 0) << s.log;
  uint64_t vid = 0;
  errno = 0;
  const std::string out = lines_of([&] { vid = tw_vcreate(s.gv, 5, 1, 0, kGiB, false, true, nullptr); });
  EXPECT_EQ(vid, TW_INVALID_VID);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_NE(out.find("7 Not enough free space to create a volume\n"), std::string::npos) << out;
  EXPECT_EQ(tw_getVol(s.pl, 1), nullptr);
}

TEST(TwVol, SnapshotsJoinTheirChainsAndShareTheBlockMap) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  const uint64_t base = create(s, 1);
  create(s, 2);
  const uint64_t s10 = create(s, 10, 0, base, true);
  const uint64_t s11 = create(s, 11, 0, base, true);
  // A snapshot of a snapshot lands directly older than its source, with
  // the same parent.
  const uint64_t c13 = create(s, 13, 0, s10, false);
  const uint64_t s12 = create(s, 12, 0, s10, true);
  EXPECT_EQ(chains_in_memory(s.pl), "2 1[11 10 12 13]");
  EXPECT_EQ(V(s12)->vl_parent, V(base));
  EXPECT_EQ(V(s10)->vl_older, V(s12));
  EXPECT_EQ(V(s12)->vl_older, V(c13));
  for (uint64_t v : {s10, s11, s12, c13}) {
    EXPECT_EQ(V(v)->vl_header.vh_root, V(base)->vl_header.vh_root);
    EXPECT_NE(V(v)->vl_header.vh_snapRoot, TW_INVALID_BLOCK);
    EXPECT_EQ(V(v)->vl_header.vh_size, kGiB);
  }
  EXPECT_EQ(V(base)->vl_header.vh_snapRoot, TW_INVALID_BLOCK);
  EXPECT_EQ(V(c13)->vl_header.vh_oldSnap, 1) << "the oldest of its chain when it came";
  EXPECT_EQ(V(s11)->vl_header.vh_oldSnap, 0);
  // A snapshot is served by the reader only; a clone by all three threads.
  EXPECT_TRUE(V(s11)->vl_onRlist && !V(s11)->vl_onWlist && !V(s11)->vl_onUlist);
  EXPECT_TRUE(V(c13)->vl_onRlist && V(c13)->vl_onWlist && V(c13)->vl_onUlist && V(c13)->vl_iov != nullptr);
  // Opening a snapshot again through its source: the same handle.
  EXPECT_EQ(create(s, 12, 0, s10, true), s12);
  EXPECT_EQ(create(s, 12, 0, base, true), s12);
  restart(s, "2 1[11 10 12 13]");
  vol* b = tw_getVol(s.pl, 1);
  for (uint64_t id : {10, 11, 12, 13}) {
    vol* v = tw_getVol(s.pl, id);
    ASSERT_NE(v, nullptr) << id;
    EXPECT_EQ(v->vl_parent, b);
    EXPECT_EQ(v->vl_header.vh_root, b->vl_header.vh_root);
    EXPECT_EQ(bool(v->vl_header.vh_readonly), id != 13);
  }
  // Snapshot numbers grow with the order of loading within one start.
  EXPECT_LT(tw_getVol(s.pl, 2)->vl_snapId, b->vl_snapId);
  EXPECT_LT(b->vl_snapId, tw_getVol(s.pl, 11)->vl_snapId);
}

// The snapshot whose map governs sharing for a volume, over one chain
// "base[s4 s3 s2 s1]" whose members' states a row sets in memory.
TEST(TwVol, TheSnapshotWhoseMapGovernsSharing) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  const uint64_t base = create(s, 1);
  std::vector<vol*> snap{nullptr};  // snap[k]: snapshot k, oldest first
  for (uint64_t k = 1; k <= 4; ++k) snap.push_back(V(create(s, k + 1, 0, base, true)));
  struct member {
    int k;
    uint8_t state;
    bool map;
    uint64_t snap_block;
  };
  struct row {
    const char* name;
    std::vector<member> set;
    int from;  // 0: the base, else snapshot k
    int skip;  // snapshot whose number is skipped; 0 none
    uint64_t block;
    int want;  // snapshot k, 0 none
  };
  const uint8_t A = TW_VOLUME_ACTIVE, H = TW_VOLUME_HIDDEN, D = TW_VOLUME_DESTROY;
  const row rows[] = {
      {"the base: its newest snapshot", {}, 0, 0, 0, 4},
      {"a snapshot: its older neighbour", {}, 3, 0, 0, 2},
      {"the oldest snapshot: none", {}, 1, 0, 0, 0},
      {"a snapshot being destroyed without a map is passed over", {{4, D, false, 0}}, 0, 0, 0, 3},
      {"a hidden snapshot with an active one older still counts", {{4, H, true, 0}}, 0, 0, 0, 4},
      {"hidden with none active older: none", {{2, H, true, 0}, {1, H, true, 0}}, 3, 0, 0, 0},
      {"the skipped number ends the walk", {}, 0, 4, 0, 0},
      {"a map torn down above the block is passed over", {{4, D, true, 500}}, 0, 0, 100, 3},
      {"a map torn down only below the block governs", {{4, D, true, 50}}, 0, 0, 100, 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<vheader> saved;
    for (int k = 1; k <= 4; ++k) saved.push_back(snap[size_t(k)]->vl_header);
    for (const member& m : r.set) {
      vheader& h = snap[size_t(m.k)]->vl_header;
      h.vh_state = m.state;
      if (!m.map) h.vh_snapRoot = TW_INVALID_BLOCK;
      h.vh_snapBlock = m.snap_block;
    }
    vol* from = r.from == 0 ? V(base) : snap[size_t(r.from)];
    const uint64_t skip = r.skip == 0 ? 0 : snap[size_t(r.skip)]->vl_snapId;
    vol* got = tw_getSnapVol(from, skip, r.block);
    EXPECT_EQ(got, r.want == 0 ? nullptr : snap[size_t(r.want)]);
    if (got != nullptr) {
      EXPECT_FALSE(tw_tryvLock(got, true)) << "returned with its volume lock held shared";
      EXPECT_TRUE(tw_tryvLock(got, false));
      tw_vUnlock(got);
      tw_vUnlock(got);
    }
    for (int k = 1; k <= 4; ++k) snap[size_t(k)]->vl_header = saved[size_t(k - 1)];
  }
}

TEST(TwVol, ADeletedVolumeIsNoLongerFoundAtOnce) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  const uint64_t base = create(s, 1);
  const uint64_t snap = create(s, 10, 0, base, true);
  const uint64_t lone = create(s, 2);
  const std::string out = lines_of([&] { EXPECT_EQ(tw_vdelete(snap), 0); });
  EXPECT_NE(out.find("7 Removing vol 0x"), std::string::npos) << out;
  EXPECT_EQ(tw_getVol(s.pl, 10), nullptr);
  uint64_t bytes = 1;
  EXPECT_EQ(tw_usage(s.gv, 5, 10, 0, &bytes), 2);
  EXPECT_EQ(create(s, 10, 0, base, true, false), TW_INVALID_VID);
  lines_of([&] { EXPECT_EQ(tw_vdelete(lone), 0); });
  EXPECT_EQ(tw_getVol(s.pl, 2), nullptr);
  EXPECT_EQ(tw_getVol(s.pl, 1), V(base)) << "the base stays";
  // The family's removal threads then take the hidden volumes out of their
  // chains and off the disk.
  restart(s, "1");
  EXPECT_EQ(tw_getVol(s.pl, 10), nullptr);
  EXPECT_EQ(tw_getVol(s.pl, 2), nullptr);
  EXPECT_FALSE(tw_getVol(s.pl, 1)->vl_deletePending);
}

TEST(TwVol, SetattrBothWays) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  const uint64_t v1 = create(s, 1);
  const uint64_t v2 = create(s, 2);
  const uint64_t v3 = create(s, 3);
  vol* a = V(v1);
  a->vl_rseq.store(4);
  a->vl_cseq.store(4);
  // A journal block the volume's transactions reached (no pass may see a
  // volume beyond the journal).
  const uint64_t tseq = s.j()->j_bseq.load();
  ASSERT_NE(tseq, 0u);
  a->vl_tseq.store(tseq);
  struct row {
    const char* name;
    std::function<int()> call;
    std::function<void()> check;
  };
  const row rows[] = {
      {"read-only", [&] { return tw_vmodify(v1, true); },
       [&] {
         EXPECT_EQ(a->vl_header.vh_readonly, 1);
         EXPECT_TRUE(a->vl_onRlist && !a->vl_onWlist && !a->vl_onUlist);
         EXPECT_FALSE(a->vl_threadsExit.load());
         EXPECT_EQ(a->vl_rseq.load() + a->vl_cseq.load(), 0u) << "the numbering restarts";
         EXPECT_EQ(a->vl_tseq.load(), tseq) << "but not the journal's";
       }},
      {"writable again", [&] { return tw_vmodify(v1, false); },
       [&] {
         EXPECT_EQ(a->vl_header.vh_readonly, 0);
         EXPECT_TRUE(a->vl_onRlist && a->vl_onWlist && a->vl_onUlist && a->vl_iov != nullptr);
       }},
      {"size", [&] { return tw_vresize(v1, 3 * kGiB); }, [&] { EXPECT_EQ(a->vl_header.vh_size, 3 * kGiB); }},
      {"start versions", [&] { return tw_vsetStartVersions(v1, 5, 100); },
       [&] {
         EXPECT_EQ(a->vl_header.vh_cversionStart, 5u);
         EXPECT_EQ(a->vl_header.vh_versionStart, 100u);
       }},
      {"move onto a free id", [&] { return tw_vmove(v1, 50); },
       [&] {
         EXPECT_EQ(tw_getVol(s.pl, 50), a);
         EXPECT_EQ(tw_getVol(s.pl, 1), nullptr);
       }},
      {"move onto an existing id",
       [&] {
         // Held, so that its removal waits until it is looked at.
         tw_vLock(V(v2), false);
         return tw_vmove(v3, 2);
       },
       [&] {
         // The volume that held id 2 steps aside, hidden, with the moved
         // volume's old id.
         EXPECT_EQ(tw_getVol(s.pl, 2), V(v3));
         EXPECT_EQ(tw_getVol(s.pl, 3), nullptr);
         EXPECT_EQ(V(v2)->vl_header.vh_state, TW_VOLUME_HIDDEN);
         EXPECT_EQ(V(v2)->vl_header.vh_id, 3u);
         EXPECT_TRUE(V(v2)->vl_removed.load());
         EXPECT_FALSE(V(v2)->vl_onRlist || V(v2)->vl_onWlist);
         tw_vUnlock(V(v2));
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int rc = -1;
    const std::string out = lines_of([&] { rc = r.call(); });
    EXPECT_EQ(rc, 0);
    r.check();
    if (std::string(r.name) == "move onto an existing id") {
      EXPECT_NE(out.find("7 Removing volume 3 after restore\n"), std::string::npos) << out;
    }
  }
  // Headers on disk hold every change, and the volume that stepped aside
  // is removed. The top-level chain keeps the order of creation, whatever
  // the ids.
  restart(s, "2 50");
  vol* m = tw_getVol(s.pl, 50);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->vl_header.vh_size, 3 * kGiB);
  EXPECT_EQ(m->vl_header.vh_cversionStart, 5u);
  EXPECT_EQ(m->vl_header.vh_versionStart, 100u);
  EXPECT_EQ(m->vl_header.vh_readonly, 0);
  ASSERT_NE(tw_getVol(s.pl, 2), nullptr);
  EXPECT_EQ(tw_getVol(s.pl, 3), nullptr) << "the hidden volume is not found by its new id";
}

TEST(TwVol, StartUpHidesVolumesTheCallerNoLongerKnows) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  const uint64_t base = create(s, 1);
  create(s, 10, 0, base, true);
  create(s, 3);
  s.stop();
  static std::set<uint64_t> asked;
  asked.clear();
  s.conf.volume_valid = [](void*, uint32_t pid, uint64_t id) {
    asked.insert(id);
    return pid == 5 && id != 3 && id != 10;
  };
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_EQ(asked, (std::set<uint64_t>{1, 3, 10}));
  EXPECT_EQ(tw_getVol(s.pl, 3), nullptr);
  EXPECT_EQ(tw_getVol(s.pl, 10), nullptr);
  EXPECT_NE(tw_getVol(s.pl, 1), nullptr);
  EXPECT_NE(s.log.find("7 Removing volume 3 no longer valid\n"), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("7 Removing volume 10 no longer valid\n"), std::string::npos) << s.log;
  s.conf.volume_valid = nullptr;
  asked.clear();
  restart(s, "1");
  EXPECT_EQ(tw_getVol(s.pl, 3), nullptr) << "removed";
}

// Volumes created, snapshotted and deleted from several threads at once
// (one family shared by all, one of each thread's own), with readers
// looking volumes up meanwhile: every chain holds what was made, in memory
// and on disk.
TEST(TwVol, ConcurrentChangesKeepTheChainsSound) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  const uint64_t shared = create(s, 1);
  constexpr int kThreads = 4, kEach = 6;
  std::atomic<bool> done{false};
  if (!journal_store::show_log()) testing::internal::CaptureStderr();
  std::thread reader([&] {
    uint64_t bytes;
    while (!done.load()) {
      for (uint64_t id = 1; id < 500; id += 7) {
        tw_getVol(s.pl, id);
        tw_usage(s.gv, 5, id, 0, &bytes);
      }
    }
  });
  std::vector<std::thread> workers;
  for (int k = 0; k < kThreads; ++k)
    workers.emplace_back([&, k] {
      const uint64_t own = tw_vcreate(s.gv, 5, 10 + k, 0, kGiB, false, true, nullptr);
      for (int j = 0; j < kEach; ++j) {
        tw_vcreate(s.gv, 5, 100 + k * 10 + j, 0, kGiB, false, true, nullptr);
        tw_vcreate(s.gv, 5, 300 + k * 10 + j, shared, 0, true, true, nullptr);
        const uint64_t snap = tw_vcreate(s.gv, 5, 200 + k * 10 + j, own, 0, true, true, nullptr);
        if (j % 3 == 2) tw_vdelete(snap);
      }
    });
  for (auto& w : workers) w.join();
  done.store(true);
  reader.join();
  if (!journal_store::show_log()) testing::internal::GetCapturedStderr();
  removals_over(s);
  const std::string mem = chains_in_memory(s.pl);
  vol* base = V(shared);
  int n = 0;
  for (vol* c = base->vl_child; c != nullptr; c = c->vl_older) ++n;
  EXPECT_EQ(n, kThreads * kEach) << mem;
  for (int k = 0; k < kThreads; ++k) {
    vol* own = tw_getVol(s.pl, 10 + k);
    ASSERT_NE(own, nullptr);
    int m = 0;
    for (vol* c = own->vl_child; c != nullptr; c = c->vl_older) ++m;
    EXPECT_EQ(m, kEach - kEach / 3) << "the deleted snapshots are removed";
    for (int j = 0; j < kEach; ++j) EXPECT_EQ(tw_getVol(s.pl, 200 + k * 10 + j) == nullptr, j % 3 == 2);
  }
  restart(s, mem);
}

// Threads that open one new id at the same moment (the daemon builds a
// device on whichever thread needs it first, and may build it twice) all
// get the one volume the first made: never a volume each, of which only
// one would take the writes while the others shadow it on disk.
TEST(TwVol, RacingOpensOfOneNewIdMakeOneVolume) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  constexpr int kThreads = 4, kRounds = 20;
  if (!journal_store::show_log()) testing::internal::CaptureStderr();
  for (int r = 0; r < kRounds; ++r) {
    const uint64_t id = 1000 + r;
    std::atomic<int> ready{0};
    std::vector<uint64_t> got(kThreads, TW_INVALID_VID);
    std::vector<std::thread> ts;
    for (int k = 0; k < kThreads; ++k)
      ts.emplace_back([&, k] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        got[size_t(k)] = tw_vcreate(s.gv, 5, id, 0, kGiB, false, true, nullptr);
      });
    for (auto& t : ts) t.join();
    for (int k = 0; k < kThreads; ++k) EXPECT_EQ(got[size_t(k)], got[0]) << "round " << r << " thread " << k;
    int same_id = 0;
    {
      std::lock_guard<std::mutex> g(s.pl->pl_vlock);
      for (vol* v = s.pl->pl_vols; v != nullptr; v = v->vl_next) same_id += v->vl_header.vh_id == id;
    }
    EXPECT_EQ(same_id, 1) << "round " << r;
  }
  if (!journal_store::show_log()) testing::internal::GetCapturedStderr();
  std::string want;
  for (int r = kRounds - 1; r >= 0; --r) want += std::to_string(1000 + r) + (r > 0 ? " " : "");
  restart(s, want);
}

// Rewrites header fields of the volume at `block` in the pool file, with a
// right checksum.
void patch_header(const std::string& ppath, uint64_t block, const std::function<void(vheader&)>& f) {
  auto b = tw_test::read_file_block(ppath, block);
  vheader h;
  memcpy(&h, b.data(), sizeof h);
  f(h);
  memcpy(b.data(), &h, TW_VHEADER_SIZE);
  const uint32_t crc = vudck::block_crc(b.data());
  memcpy(b.data() + 4, &crc, 4);
  tw_test::write_file_block(ppath, block, b);
}

TEST(TwVol, UnsoundChainsKeepTheStoreFromStarting) {
  struct row {
    const char* name;
    std::function<void(vheader&, uint64_t self, uint64_t other)> patch;
    const char* why;
  };
  const row rows[] = {
      {"its own successor", [](vheader& h, uint64_t self, uint64_t) { h.vh_nblock = self; }, "its own successor"},
      {"a cycle", [](vheader& h, uint64_t, uint64_t other) { h.vh_nblock = other; }, "reached twice"},
      {"a wrong magic", [](vheader& h, uint64_t, uint64_t) { h.vh_magic = 0x12345678; }, "wrong magic"},
      {"a state out of range", [](vheader& h, uint64_t, uint64_t) { h.vh_state = 7; }, "state 7"},
      {"a link outside the pool", [](vheader& h, uint64_t, uint64_t) { h.vh_nblock = TW_META_BLOCK | (1ull << 40); },
       "not a metadata block of the pool"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    journal_store s;
    ASSERT_EQ(s.start(), 0) << s.log;
    const uint64_t v1 = create(s, 1), v2 = create(s, 2);
    const uint64_t b1 = V(v1)->vl_block, b2 = V(v2)->vl_block;
    s.stop();
    // Volume 1 is the older one: the end of the chain.
    patch_header(s.ppath(), tw_getActualBlock(b1), [&](vheader& h) { r.patch(h, b1, b2); });
    std::vector<std::string> problems;
    chains_on_disk(s.ppath(), &problems);
    EXPECT_FALSE(problems.empty()) << "the checker sees it too";
    EXPECT_EQ(s.start(), -1) << s.log;
    EXPECT_NE(s.log.find("7 Pool 5: volume header "), std::string::npos) << s.log;
    EXPECT_NE(s.log.find(r.why), std::string::npos) << s.log;
    EXPECT_NE(s.log.find("its volumes cannot be loaded, not starting"), std::string::npos) << s.log;
    s.stop();
  }
}

// ---- Restarts after a power cut and after a kill ----

// Creates the volumes of step `i` of a fixed sequence: base volumes,
// snapshots of bases and of snapshots, deletions and moves.
void step(journal_store& s, int i) {
  auto vid = [&](uint64_t id) { return uint64_t(reinterpret_cast<uintptr_t>(tw_getVol(s.pl, id))); };
  lines_of([&] {
    switch (i % 6) {
      case 0: tw_vcreate(s.gv, 5, 100 + i, 0, kGiB, false, true, nullptr); break;
      case 1: tw_vcreate(s.gv, 5, 100 + i, vid(100 + i - 1), 0, true, true, nullptr); break;
      case 2: tw_vcreate(s.gv, 5, 100 + i, vid(100 + i - 1), 0, true, true, nullptr); break;
      case 3: tw_vdelete(vid(100 + i - 2)); break;
      case 4: tw_vmove(vid(100 + i - 4), 900 + i); break;
      case 5: tw_vresize(vid(100 + i - 3), kGiB + uint64_t(i) * TW_BLOCK_SIZE); break;
    }
  });
}

// After a crash: the store starts, every group of steps the journal held
// in whole is there, the checker finds the chains sound on the devices and
// a second start loads the same chains.
void check_after_crash(journal_store& s, int durable_steps, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(s.start(), 0) << s.log;
  removals_over(s);
  const std::string mem = chains_in_memory(s.pl);
  for (int g = 0; g * 6 + 6 <= durable_steps; ++g) {
    const uint64_t first = uint64_t(g) * 6;
    SCOPED_TRACE(testing::Message() << "group " << g << " in " << mem);
    EXPECT_NE(tw_getVol(s.pl, 900 + first + 4), nullptr) << "moved";
    EXPECT_EQ(tw_getVol(s.pl, 100 + first), nullptr) << "moved away";
    EXPECT_EQ(tw_getVol(s.pl, 100 + first + 1), nullptr) << "deleted";
    vol* resized = tw_getVol(s.pl, 100 + first + 2);
    ASSERT_NE(resized, nullptr);
    EXPECT_EQ(resized->vl_header.vh_size, kGiB + (first + 5) * TW_BLOCK_SIZE);
  }
  s.stop();
  std::vector<std::string> problems;
  EXPECT_EQ(chains_on_disk(s.ppath(), &problems), mem);
  EXPECT_TRUE(problems.empty()) << problems[0];
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_EQ(chains_in_memory(s.pl), mem) << "a second start loads the same chains";
  s.stop();
}

TEST(TwVol, ChainsSurviveAPowerCut) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    journal_store s;
    std::vector<tw_test::power_loss::image> cut;
    int durable = 0;
    {
      tw_test::power_loss layer;
      layer.add_file(s.jpath());
      layer.add_file(s.ppath());
      ASSERT_EQ(s.start(), 0) << s.log;
      const int steps = 12 + int(seed) * 5;
      for (int i = 0; i < steps; ++i) {
        step(s, i);
        if (i == steps / 2) {
          s.sync();  // the journal holds every step so far
          durable = i + 1;
        }
      }
      cut = layer.cut_all(seed);
      s.stop();
    }
    for (const std::string& p : {s.jpath(), s.ppath()}) {
      ASSERT_EQ(truncate(p.c_str(), 0), 0);
      ASSERT_EQ(truncate(p.c_str(), off_t(kGiB)), 0);
    }
    for (int d = 0; d < 2; ++d) {
      const int fd = ::open(d == 0 ? s.jpath().c_str() : s.ppath().c_str(), O_RDWR | O_CLOEXEC);
      tw_test::power_loss::apply(fd, cut[size_t(d)]);
      ::close(fd);
    }
    check_after_crash(s, durable, "after the cut");
  }
}

// A creation, a snapshot and a size change are answered only once the
// journal holds them flushed: a power cut right after the answers, losing
// every write not flushed yet, keeps all three.
TEST(TwVol, AnsweredCreationsSurviveAPowerCutAtOnce) {
  journal_store s;
  std::vector<tw_test::power_loss::image> cut;
  {
    tw_test::power_loss layer;
    layer.add_file(s.jpath());
    layer.add_file(s.ppath());
    ASSERT_EQ(s.start(), 0) << s.log;
    const uint64_t base = create(s, 61);
    ASSERT_NE(base, TW_INVALID_VID);
    ASSERT_NE(create(s, 62, 0, base, true), TW_INVALID_VID);
    ASSERT_NE(create(s, 63), TW_INVALID_VID);
    ASSERT_NE(create(s, 63, 2 * kGiB), TW_INVALID_VID);  // opened at another size
    cut = layer.cut_all(1, "aa");
    s.stop();
  }
  for (const std::string& p : {s.jpath(), s.ppath()}) {
    ASSERT_EQ(truncate(p.c_str(), 0), 0);
    ASSERT_EQ(truncate(p.c_str(), off_t(kGiB)), 0);
  }
  for (int d = 0; d < 2; ++d) {
    const int fd = ::open(d == 0 ? s.jpath().c_str() : s.ppath().c_str(), O_RDWR | O_CLOEXEC);
    tw_test::power_loss::apply(fd, cut[size_t(d)]);
    ::close(fd);
  }
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_EQ(chains_in_memory(s.pl), "63 61[62]");
  vol* resized = tw_getVol(s.pl, 63);
  ASSERT_NE(resized, nullptr);
  EXPECT_EQ(resized->vl_header.vh_size, 2 * kGiB);
  s.stop();
}

constexpr const char* kChildEnv = "TQ_TWVOL_CHILD";

// The store killed by TwVol.ChainsSurviveAKill (a fresh process: no store
// threads in a forked copy of a threaded one): runs the steps on the
// devices in the directory the variable names, says "S" once the journal
// holds the first 21, and goes on until it is killed.
TEST(TwVolChild, Run) {
  const char* e = getenv(kChildEnv);
  if (e == nullptr) GTEST_SKIP() << "the child of TwVol.ChainsSurviveAKill";
  const std::string dir(e);
  journal_store s(kGiB, kGiB, false);
  s.dir = dir;
  if (s.start() != 0) _exit(4);
  for (int i = 0; i < 600; ++i) {
    step(s, i);
    if (i == 20) {
      s.sync();
      if (::write(3, "S\n", 2) != 2) _exit(3);
    }
  }
  for (;;) pause();
}

TEST(TwVol, ChainsSurviveAKill) {
  journal_store s;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = tw_test::spawn_child_test("TwVolChild.Run", kChildEnv, s.dir, p[1]);
  ::close(p[1]);
  ASSERT_GT(pid, 0);
  char c = 0;
  const bool synced = ::read(p[0], &c, 1) == 1 && c == 'S';
  ::kill(pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ::close(p[0]);
  ASSERT_TRUE(synced) << "the child did not get through its first steps";
  check_after_crash(s, 21, "after the kill");
}

// ---- Checksums and differences ----

// A stand-in block checksum the store is configured with: the data's
// bytes summed with their positions.
uint32_t test_crc(const void* buf, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  uint32_t c = 7;
  for (size_t i = 0; i < n; ++i) c = c * 31 + b[i];
  return c;
}
constexpr uint32_t kZeroCrc = 0x5a5a0001;

struct mapped {
  uint64_t off, block;
  uint8_t fill;  // the data block's bytes; 0: the zero block (CRC kZeroCrc)
};

// Writes the data blocks into the pool device and puts the records into
// the volume's root leaf (slots in key order), in one transaction.
void map_blocks(journal_store& s, vol* v, const std::vector<mapped>& recs) {
  for (const mapped& m : recs)
    if (m.fill != 0) tw_test::write_file_block(s.ppath(), m.block, std::vector<uint8_t>(TW_BLOCK_SIZE, m.fill));
  tranp* t = tw_tranInit(v);
  page* p = tw_getPage(t, v, v->vl_header.vh_root, true);
  btreeLeaf* l = reinterpret_cast<btreeLeaf*>(p->p_data);
  ASSERT_EQ(l->bl_magic, TW_BTREE_VOLUME_MAGIC);
  for (size_t i = 0; i < recs.size(); ++i) {
    const std::vector<uint8_t> data(TW_BLOCK_SIZE, recs[i].fill);
    l->bl_map.bl_records[i] = btentryDisk{recs[i].off, recs[i].block,
                                          recs[i].fill == 0 ? kZeroCrc : test_crc(data.data(), data.size())};
    l->bl_map.bl_versions[i] = 1;
  }
  l->bl_map.bl_nkeys = uint8_t(recs.size());
  tw_pageAddChange(v, p, 8, TW_BLOCK_SIZE - 8);
  tw_tranAddPage(t, p);
  tw_tranCommit(t, true);
}

std::string digest(uint64_t vid, bool data) {
  uint8_t d[16];
  lines_of([&] { tw_vchecksum(vid, data, d); });
  std::string hex;
  for (uint8_t b : d) {
    char x[3];
    snprintf(x, sizeof x, "%02x", b);
    hex += x;
  }
  return hex;
}

TEST(TwVol, ChecksumsOfSmallFixedVolumes) {
  journal_store s;
  s.conf.crc_calculate = &test_crc;
  s.conf.zero_block_checksum = kZeroCrc;
  ASSERT_EQ(s.start(), 0) << s.log;
  const uint64_t empty = create(s, 1), zeros = create(s, 2), small = create(s, 3), other = create(s, 4);
  map_blocks(s, V(zeros), {{0, 2000, 0}, {7, 2001, 0}});
  map_blocks(s, V(small), {{0, 3000, 0x11}, {1, 3001, 0}, {5, 3002, 0x22}});
  map_blocks(s, V(other), {{0, 4000, 0x11}, {1, 4001, 0}, {5, 4002, 0x23}});
  // Volume 3's digests worked out outside the store: MD5 of the two stored
  // CRCs (little-endian), and of the two data blocks; the zero block is
  // left out of both.
  EXPECT_EQ(digest(small, false), "681a5f2d26423737f2609fefcc47f1e0");
  EXPECT_EQ(digest(small, true), "8d76148570912edea76c9ba37062fa5f");
  EXPECT_EQ(digest(zeros, false), digest(empty, false)) << "a volume of zero blocks equals an empty one";
  EXPECT_EQ(digest(zeros, true), digest(empty, true));
  EXPECT_NE(digest(small, false), digest(other, false));
  // The data form covers the data bytes: change a byte of a data block
  // without touching its stored CRC.
  const std::string before = digest(small, true);
  EXPECT_NE(before, digest(small, false));
  auto b = tw_test::read_file_block(s.ppath(), 3002);
  b[100] ^= 1;
  tw_test::write_file_block(s.ppath(), 3002, b);
  EXPECT_NE(digest(small, true), before);
  const std::string out = lines_of([&] {
    uint8_t d[16];
    tw_vchecksum(small, true, d);
  });
  EXPECT_NE(out.find("7 Calculating checksum of data for volume 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("7 Checksum of data calculated for volume 3 in "), std::string::npos) << out;
}

TEST(TwVol, DifferencesOfClones) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  const uint64_t base = create(s, 1);
  map_blocks(s, V(base), {{3, 3000, 0x11}, {4, 3001, 0x12}, {9, 3002, 0x13}});
  create(s, 10, 0, base, true);
  create(s, 11, 0, base, true);
  std::vector<pextent> ext(4, pextent{99, 99});
  bool eof = false;
  // Two clones sharing one root: done at once, nothing differs.
  EXPECT_EQ(tw_diff(s.gv, 5, 11, 10, 0, 4, ext.data(), &eof), 0);
  EXPECT_TRUE(eof);
  for (const pextent& e : ext) EXPECT_TRUE(e.pe_off == 0 && e.pe_len == 0);
  // Against nothing: every mapped run.
  EXPECT_EQ(tw_diff(s.gv, 5, 11, TW_INVALID_VID, 0, 4, ext.data(), &eof), 0);
  EXPECT_TRUE(eof);
  EXPECT_EQ(ext[0].pe_off, 3u);
  EXPECT_EQ(ext[0].pe_len, 2u);
  EXPECT_EQ(ext[1].pe_off, 9u);
  EXPECT_EQ(ext[1].pe_len, 1u);
  // A clone the pool does not hold, or one hidden: -1 with eof.
  eof = false;
  EXPECT_EQ(tw_diff(s.gv, 5, 12, 10, 0, 4, ext.data(), &eof), -1);
  EXPECT_TRUE(eof);
  lines_of([&] { tw_vdelete(uint64_t(reinterpret_cast<uintptr_t>(tw_getVol(s.pl, 11)))); });
  eof = false;
  EXPECT_EQ(tw_diff(s.gv, 5, 11, 10, 0, 4, ext.data(), &eof), -1);
  EXPECT_TRUE(eof);
}

}  // namespace
