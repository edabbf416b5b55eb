// tq-vudck's export of a volume and its accounting of a pool's blocks, on
// pools a store left: a small fixed volume exports what was written; a pool
// killed in the middle of writes, or cut by a power loss, exports through
// its journal what the store's reads show after its own restart, and
// accounts for every block (TQ_VUDCK_EXPORT_ROUNDS rounds of each, 2 by
// default; TQ_VUD_CRASH_SEED replays a seed), and a committed overwrite
// whose data was lost exports the data it replaced; each
// fault planted in a stopped pool (a leaked block, a block in use but
// free, a block held by two families, a wrong vh_blocks, snapshot-map
// records that contradict what a snapshot holds) is named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/checksum.h"
#include "tools/vudck/vudck_format.h"
#include "tools/vudck/vudck_space.h"
#include "vud/power_loss_test_util.h"
#include "vud/tw_volume_test_util.h"

namespace {

using tw_test::journal_store;
constexpr uint64_t B = TW_BLOCK_SIZE;

uint64_t handle(vol* v) { return uint64_t(reinterpret_cast<uintptr_t>(v)); }

vol* create(journal_store& s, uint64_t id, uint64_t size, vol* source = nullptr) {
  testing::internal::CaptureStderr();
  vol* v = tw_volOf(tw_vcreate(s.gv, 5, id, source != nullptr ? handle(source) : 0, source != nullptr ? 0 : size,
                               source != nullptr, true, nullptr));
  testing::internal::GetCapturedStderr();
  return v;
}

// What a volume holds: `size` bytes, the written blocks' bytes at their
// offsets and zeros elsewhere.
struct content {
  std::string bytes;
  explicit content(uint64_t size) : bytes(size, '\0') {}
  void put(uint64_t off, const std::vector<uint8_t>& fills) {
    for (size_t i = 0; i < fills.size(); ++i) {
      const auto b = tw_test::block_bytes(off + i, fills[i]);
      const uint64_t at = (off + i) * B;
      if (at >= bytes.size()) continue;
      const size_t n = size_t(std::min<uint64_t>(B, bytes.size() - at));
      bytes.replace(at, n, reinterpret_cast<const char*>(b.data()), n);
    }
  }
};

bool contains(const std::vector<std::string>& problems, const std::string& want) {
  for (const auto& p : problems)
    if (p.find(want) != std::string::npos) return true;
  return false;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

TEST(VudckExport, ASmallFixedVolumeExportsWhatWasWritten) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  // Volume 1: 10 blocks and 100 bytes, so the last block is cut; volume 2
  // of 1 MiB; snapshot 20 of volume 1.
  const uint64_t size1 = 10 * B + 100, size2 = 1 << 20;
  vol* v1 = create(s, 1, size1);
  vol* v2 = create(s, 2, size2);
  content c1(size1), c2(size2);
  tw_test::write_blocks(s.ppath(), v1, 0, {0x11});
  c1.put(0, {0x11});
  tw_test::write_blocks(s.ppath(), v1, 3, {0x22, 0x23});
  c1.put(3, {0x22, 0x23});
  tw_test::write_blocks(s.ppath(), v1, 10, {0x33});
  c1.put(10, {0x33});
  tw_test::write_blocks(s.ppath(), v2, 7, {0x44});
  c2.put(7, {0x44});
  create(s, 20, 0, v1);
  s.stop();

  const struct {
    std::vector<std::string> args;  // the pool file's path is appended
    int status;
    const std::string* want;  // the output's bytes when status is 0
    const char* said;         // a line it prints
  } cases[] = {
      {{"--export", "1", "OUT"}, 0, &c1.bytes, "volume 1 size 41060 mapped 4"},
      {{"--export", "20", "OUT"}, 0, &c1.bytes, "volume 20 size 41060 mapped 4"},  // a snapshot: the same map
      {{"export", "2", "OUT"}, 0, &c2.bytes, "volume 2 size 1048576 mapped 1"},
      {{"--export", "1", "-"}, 0, &c1.bytes, ""},  // standard output: every byte
      {{"--export", "3", "OUT"}, 3, nullptr, "the pool holds no active volume with id 3"},
      {{"--export", "x1", "OUT"}, 1, nullptr, "usage:"},
  };
  const std::string out = s.dir + "/out";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "OUT") a = out;
    args.push_back(s.ppath());
    tq::command_output io;
    std::vector<std::string> argv{TQ_VUDCK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const int st = tq::run_command(argv, io);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status) << io.err;
    EXPECT_NE(io.err.find(c.said), std::string::npos) << io.err;
    if (c.status != 0) continue;
    std::string got = io.out;
    if (args[2] != "-") {
      std::string why;
      got.clear();
      FILE* f = fopen(out.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      char buf[65536];
      for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
      fclose(f);
      unlink(out.c_str());
    }
    EXPECT_EQ(got.size(), c.want->size());
    EXPECT_TRUE(got == *c.want) << "the export differs from what was written";
  }
  EXPECT_TRUE(tw_test::reach_problems(s.ppath()).empty()) << joined(tw_test::reach_problems(s.ppath()));
}

// ---- A pool killed in the middle of writes ----

constexpr const char* kChildEnv = "TQ_VUDCK_EXPORT_CHILD";
constexpr uint64_t kVolumes = 3, kVolBlocks = 256;

// The child, killed by VudckExport.AKilledPoolExportsWhatTheRestartShows:
// volumes 1 to 3 written (new blocks and overwrites) until the kill; says
// "S" once the journal holds its first writes.
TEST(VudckExportChild, Run) {
  const char* e = getenv(kChildEnv);
  if (e == nullptr) GTEST_SKIP() << "the child of VudckExport.AKilledPoolExportsWhatTheRestartShows";
  const std::string arg = e;
  journal_store s(tw_test::kJGiB, tw_test::kJGiB, false);
  s.dir = arg.substr(0, arg.find('\t'));
  std::mt19937_64 rng(strtoull(arg.c_str() + arg.find('\t') + 1, nullptr, 10));
  if (s.start() != 0) _exit(4);
  std::vector<vol*> vols;
  for (uint64_t id = 1; id <= kVolumes; ++id) vols.push_back(create(s, id, kVolBlocks * B));
  for (uint64_t i = 0;; ++i) {
    vol* v = vols[rng() % vols.size()];
    const uint64_t n = 1 + rng() % 8, off = rng() % (kVolBlocks - n);
    std::vector<uint8_t> fills(n);
    for (auto& f : fills) f = uint8_t(1 + rng() % 255);
    tw_test::write_blocks(s.ppath(), v, off, fills, i + 1);
    if (i == 20) {
      s.sync();
      if (::write(3, "S", 1) != 1) _exit(3);
    }
  }
}

// Volume `id` as the running store's read path shows it, 16 blocks a read
// (the store checks each block against its CRC); "" when a read fails.
std::string store_view(journal_store& s, uint64_t id) {
  vol* v = tw_getVol(s.pl, id);
  if (v == nullptr) return "";
  const uint64_t size = v->vl_header.vh_size;
  constexpr size_t kRun = 16 * B;
  void* buf = aligned_alloc(B, kRun);
  std::string out;
  for (uint64_t at = 0; at < size; at += kRun) {
    const ssize_t n = tw_pread(handle(v), buf, int(std::min<uint64_t>(kRun, size - at)), at, nullptr, nullptr,
                               nullptr, nullptr);
    if (n <= 0) {
      out.clear();
      break;
    }
    out.append(static_cast<const char*>(buf), size_t(n));
  }
  free(buf);
  return out;
}

// The journal and the pool as a power cut left them: emptied, then what
// reached each device laid back.
void lay_cut(const journal_store& s, const std::vector<tw_test::power_loss::image>& cut) {
  for (const std::string& path : {s.jpath(), s.ppath()}) {
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    ASSERT_EQ(truncate(path.c_str(), off_t(tw_test::kJGiB)), 0);
  }
  for (size_t d = 0; d < 2; ++d) {
    const int fd = ::open(d == 0 ? s.jpath().c_str() : s.ppath().c_str(), O_RDWR | O_CLOEXEC);
    tw_test::power_loss::apply(fd, cut[d]);
    ::close(fd);
  }
}

// A pool stopped by a crash: exported through its journal (nothing written
// to it) and accounted for; then the store's own restart, whose read path
// must show the same, and a clean stop, after which the export without the
// journal is again the same and the accounting clean.
void check_crashed(journal_store& s) {
  std::vector<std::string> crashed(kVolumes + 1);
  for (uint64_t id = 1; id <= kVolumes; ++id) {
    std::string why;
    crashed[id] = tw_test::exported(s.dir, s.ppath(), id, &why, s.jpath());
    ASSERT_EQ(why, "") << "volume " << id;
    ASSERT_EQ(crashed[id].size(), kVolBlocks * B);
  }
  const auto problems = tw_test::reach_problems(s.ppath(), s.jpath());
  EXPECT_TRUE(problems.empty()) << joined(problems);
  ASSERT_EQ(s.start(), 0) << s.log;
  for (uint64_t id = 1; id <= kVolumes; ++id)
    EXPECT_TRUE(store_view(s, id) == crashed[id]) << "volume " << id << ": the store's reads show other data";
  s.stop();
  for (uint64_t id = 1; id <= kVolumes; ++id) {
    std::string why;
    EXPECT_TRUE(tw_test::exported(s.dir, s.ppath(), id, &why) == crashed[id])
        << "volume " << id << ": the export after the restart differs " << why;
  }
  const auto after = tw_test::reach_problems(s.ppath());
  EXPECT_TRUE(after.empty()) << joined(after);
}

uint64_t rounds() {
  const char* r = getenv("TQ_VUDCK_EXPORT_ROUNDS");
  return r != nullptr && *r != '\0' ? strtoull(r, nullptr, 10) : 2;
}

uint64_t first_seed() {
  const char* sd = getenv("TQ_VUD_CRASH_SEED");
  return sd != nullptr && *sd != '\0' ? strtoull(sd, nullptr, 0) : uint64_t(time(nullptr));
}

TEST(VudckExport, AKilledPoolExportsWhatTheRestartShows) {
  const uint64_t seed0 = first_seed();
  for (uint64_t round = 0; round < rounds(); ++round) {
    const uint64_t seed = seed0 + round;
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (TQ_VUD_CRASH_SEED replays it)");
    journal_store s;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const pid_t pid =
        tw_test::spawn_child_test("VudckExportChild.Run", kChildEnv, s.dir + "\t" + std::to_string(seed), p[1]);
    ::close(p[1]);
    ASSERT_GT(pid, 0);
    char c = 0;
    const bool started = ::read(p[0], &c, 1) == 1 && c == 'S';
    std::this_thread::sleep_for(std::chrono::milliseconds(seed % 150));
    ::kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ::close(p[0]);
    ASSERT_TRUE(started) << "the child did not get through its first writes";
    check_crashed(s);
  }
}

// The same after power cuts on the power-loss layer: the journal, the
// metadata written home and the data blocks each keep what was flushed and
// any part of the rest.
TEST(VudckExport, APowerCutPoolExportsWhatTheRestartShows) {
  const uint64_t seed0 = first_seed();
  for (uint64_t round = 0; round < rounds(); ++round) {
    const uint64_t seed = seed0 + round;
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (TQ_VUD_CRASH_SEED replays it)");
    journal_store s;
    std::vector<tw_test::power_loss::image> cut;
    {
      tw_test::power_loss layer;
      layer.add_file(s.jpath());
      layer.add_file(s.ppath());
      ASSERT_EQ(s.start(), 0) << s.log;
      std::mt19937_64 rng(seed);
      std::vector<vol*> vols;
      for (uint64_t id = 1; id <= kVolumes; ++id) vols.push_back(create(s, id, kVolBlocks * B));
      const uint64_t steps = 40 + seed % 40;
      for (uint64_t i = 0; i < steps; ++i) {
        vol* v = vols[rng() % vols.size()];
        const uint64_t n = 1 + rng() % 8, off = rng() % (kVolBlocks - n);
        std::vector<uint8_t> fills(n);
        for (auto& f : fills) f = uint8_t(1 + rng() % 255);
        tw_test::write_blocks(s.ppath(), v, off, fills, i + 1);
        if (i == steps / 2) s.sync();
      }
      cut = layer.cut_all(seed);
      s.stop();
    }
    ASSERT_NO_FATAL_FAILURE(lay_cut(s, cut));
    check_crashed(s);
  }
}

// A committed overwrite whose new data never reached the device (the data
// device loses every write since its last flush, the journal nothing): the
// next start's check of the trash can finds the new block failing its CRC
// and puts the replaced data back, and the export through the journal shows
// that data, as the restarted store's reads do. The store checks data with
// the daemon's default checksum, which the export assumes.
uint32_t ad32(const void* b, size_t n) {
  return Checksum::instance_for_type(ChecksumType::adler32)->calculate(b, n, 0);
}

TEST(VudckExport, AnOverwriteWhoseDataWasLostExportsWhatItReplaced) {
  journal_store s;
  s.conf.crc_calculate = &ad32;
  s.conf.zero_block_checksum = Checksum::instance_for_type(ChecksumType::adler32)->zero_checksum();
  std::vector<tw_test::power_loss::image> cut;
  content c(kVolBlocks * B);
  {
    tw_test::power_loss layer;
    layer.add_file(s.jpath());
    layer.add_file(s.ppath());
    ASSERT_EQ(s.start(), 0) << s.log;
    std::vector<vol*> vols;
    for (uint64_t id = 1; id <= kVolumes; ++id) vols.push_back(create(s, id, kVolBlocks * B));
    tw_test::write_blocks(s.ppath(), vols[0], 4, {0x11, 0x12}, 1);
    c.put(4, {0x11, 0x12});
    {
      // Its data and the journal flushed.
      const int fd = ::open(s.ppath().c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(tw_io().fsync(fd), 0);
      ::close(fd);
      s.sync();
    }
    // Block 4 overwritten and committed: the journal keeps it, the data
    // device does not.
    tw_test::write_blocks(s.ppath(), vols[0], 4, {0x21}, 2);
    s.sync();
    cut = layer.cut_all(0, "na");
    s.stop();
  }
  ASSERT_NO_FATAL_FAILURE(lay_cut(s, cut));
  // Without the checksum the export is the replayed map alone: block 4 the
  // bytes its lost overwrite's block holds.
  const std::string out = s.dir + "/export.1";
  const auto exported = [&](const std::vector<std::string>& more) {
    std::vector<std::string> args{"--export", "1", out, s.ppath(), "--journal", s.jpath()};
    args.insert(args.end(), more.begin(), more.end());
    std::string said, bytes;
    EXPECT_EQ(tw_test::vudck(args, &said), 0) << said;
    std::ifstream f(out, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    unlink(out.c_str());
    return bytes;
  };
  const std::string plain = exported({});
  ASSERT_EQ(plain.size(), c.bytes.size());
  EXPECT_FALSE(plain.compare(4 * B, B, c.bytes, 4 * B, B) == 0);
  const std::string checked = exported({"--checksum", "AD32"});
  EXPECT_TRUE(checked == c.bytes) << "block 4 is not the data its lost overwrite replaced";
  std::string said;
  EXPECT_EQ(tw_test::vudck({"--export", "1", out, s.ppath(), "--journal", s.jpath(), "--checksum", "XX"}, &said), 1);
  EXPECT_NE(said.find("unknown data checksum XX"), std::string::npos) << said;
  // The restarted store reads the same.
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_TRUE(store_view(s, 1) == checked) << "the store's reads show other data";
  s.stop();
}

// ---- Faults planted in a stopped pool ----

struct planted {
  journal_store s;
  uint64_t h1 = 0, h2 = 0, hs = 0;  // header blocks of volumes 1 and 2 and of snapshot 10 (of 1)
  uint64_t leaf1 = 0, leaf2 = 0, snap_leaf = 0;  // volume 1's and 2's block-map root leaves, the snapshot's map root leaf
  std::vector<uint64_t> data1, data2;
  vudck::pool_geometry g;
  planted() {
    if (s.start() != 0) abort();
    vol* v1 = create(s, 1, 1 << 20);
    vol* v2 = create(s, 2, 1 << 20);
    data1 = tw_test::write_blocks(s.ppath(), v1, 0, {1, 2, 3, 4});
    data2 = tw_test::write_blocks(s.ppath(), v2, 0, {5});
    vol* sn = create(s, 10, 0, v1);
    h1 = tw_getActualBlock(v1->vl_block);
    h2 = tw_getActualBlock(v2->vl_block);
    hs = tw_getActualBlock(sn->vl_block);
    leaf1 = tw_getActualBlock(v1->vl_header.vh_root);
    leaf2 = tw_getActualBlock(v2->vl_header.vh_root);
    snap_leaf = tw_getActualBlock(sn->vl_header.vh_snapRoot);
    if (v1->vl_header.vh_rlevel != 0 || v2->vl_header.vh_rlevel != 0 || sn->vl_header.vh_snapRootLevel != 0) abort();
    s.stop();
    const auto sb = tw_test::read_file_block(s.ppath(), 0);
    if (!vudck::geometry_of(sb.data(), s.psize / B, 0, &g).empty()) abort();
  }
  std::vector<uint8_t> get(uint64_t b) const { return tw_test::read_file_block(s.ppath(), b); }
  // Writes `b` at block `n`, its checksum set again when it has one.
  void put(uint64_t n, std::vector<uint8_t> b, bool crc = true) {
    if (crc) {
      const uint32_t c = vudck::block_crc(b.data());
      memcpy(b.data() + 4, &c, 4);
    }
    tw_test::write_file_block(s.ppath(), n, b);
  }
  static void set(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t len) {
    for (size_t i = 0; i < len; ++i) b[off + i] = uint8_t(v >> (8 * i));
  }
  // The bitmap block of data block `n` and the bit's place in it.
  uint64_t bitmap_of(uint64_t n, uint64_t* bit) const {
    *bit = (n - 256) % 32768;
    return g.area_end + g.cblocks + (n - 256) / 32768;
  }
  void flip_bit(uint64_t n) {
    uint64_t bit;
    const uint64_t m = bitmap_of(n, &bit);
    auto b = get(m);
    b[bit / 8] ^= uint8_t(1u << (bit % 8));
    put(m, b, false);
  }
  // Starts the trash chain with a trash block at `at` holding one record
  // that names data block `blk`; with `bits` both are marked allocated (and
  // counted in sb_blocks).
  void trash(uint64_t at, uint64_t blk, bool bits) {
    std::vector<uint8_t> t(B, 0);
    set(t, 0, 0x352afb75, 4);
    t[24] = 1;               // tr_used
    set(t, 48, 2, 8);        // tv_vid
    set(t, 48 + 16, blk, 8);  // be_block
    put(at, t);
    auto sb = get(0);
    set(sb, 64, at | TW_META_BLOCK, 8);  // sb_trashcan
    if (bits) set(sb, 32, vudck::le(sb.data() + 32, 8) + 2, 8);
    put(0, sb);
    if (bits) {
      flip_bit(at);
      flip_bit(blk);
    }
  }
  // Makes the snapshot's (empty) map record block `blk` with `state`.
  void snap_record(uint64_t blk, unsigned state) {
    auto b = get(snap_leaf);
    b[255] = 1;  // sl_nkeys; sl_index[0] is slot 0
    set(b, 256 + 16 * b[8], blk, 8);
    set(b, 256 + 16 * b[8] + 8, (uint64_t(1) << 2) | state, 8);
    put(snap_leaf, b);
  }
};

TEST(VudckSpace, PlantedFaultsAreNamed) {
  planted f;
  ASSERT_TRUE(tw_test::reach_problems(f.s.ppath()).empty()) << joined(tw_test::reach_problems(f.s.ppath()));
  const uint64_t free_block = f.data2.back() + 100;
  const struct {
    const char* what;
    std::function<void(planted&)> plant;
    std::function<std::string(const planted&)> want;
  } cases[] = {
      {"a leaked block", [&](planted& p) { p.flip_bit(free_block); },
       [&](const planted&) { return "block " + std::to_string(free_block) + " is allocated but reached from nothing"; }},
      {"a data block in use but free", [](planted& p) { p.flip_bit(p.data1[1]); },
       [](const planted& p) { return "block " + std::to_string(p.data1[1]) + ", a data block, is in use but free"; }},
      {"a block of two families",
       [](planted& p) {
         auto b = p.get(p.leaf2);
         planted::set(b, 136 + 20 * b[8] + 8, p.data1[0], 8);  // volume 2's offset 0 onto volume 1's block
         p.put(p.leaf2, b);
       },
       [](const planted& p) { return "block " + std::to_string(p.data1[0]) + ", a data block, is held by volumes of two families"; }},
      {"a block at two offsets",
       [](planted& p) {
         auto b = p.get(p.leaf1);
         planted::set(b, 136 + 20 * b[9] + 8, p.data1[0], 8);  // offset 1 onto offset 0's block
         p.put(p.leaf1, b);
       },
       [](const planted& p) { return "data block " + std::to_string(p.data1[0]) + " is mapped at offsets 0 and 1"; }},
      {"a header that is also a tree node",
       [](planted& p) {
         auto b = p.get(p.h2);
         planted::set(b, 40, p.h1 | TW_META_BLOCK, 8);  // volume 2's vh_root names volume 1's header
         p.put(p.h2, b);
       },
       [](const planted& p) { return "block " + std::to_string(p.h1) + " is both a volume header and a block-map node"; }},
      {"a wrong vh_blocks",
       [](planted& p) {
         auto b = p.get(p.h2);
         planted::set(b, 56, vudck::le(b.data() + 56, 8) + 1, 8);
         p.put(p.h2, b);
       },
       [](const planted&) { return "vh_blocks 3 but it holds 1 block-map nodes and 1 data blocks"; }},
      {"a snapshot holding a block its map says is not shared", [](planted& p) { p.snap_record(p.data1[2], 0); },
       [](const planted& p) { return "holds block " + std::to_string(p.data1[2]) + ", which its map records as not shared"; }},
      {"a snapshot's map recording a block it shares with the base",
       [](planted& p) { p.snap_record(p.data1[2], 1); },
       [](const planted& p) {
         return "shares block " + std::to_string(p.data1[2]) + " with its newer neighbour";
       }},
      {"a trash chain whose blocks are free in the bitmaps",
       [&](planted& p) { p.trash(free_block + 1, free_block + 2, false); },
       [&](const planted&) { return "block " + std::to_string(free_block + 1) + ", a trash block, is in use but free"; }},
      {"a trash record naming a block a volume maps",
       [&](planted& p) { p.trash(free_block + 1, p.data1[0], false); },
       [](const planted& p) { return "block " + std::to_string(p.data1[0]) + " is both a trash record's block and a data block"; }},
      {"a read-only snapshot holding blocks above its largest",
       [](planted& p) {
         auto b = p.get(p.hs);
         planted::set(b, 64, p.data1[0], 8);  // vh_lblock below the volume's last data block
         p.put(p.hs, b);
       },
       [](const planted& p) { return "holds block " + std::to_string(p.data1[3]) + ", above its largest block"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every block the plant may touch, put back afterwards.
    uint64_t bit;
    const std::vector<uint64_t> touched{0,       f.h1,    f.h2,    f.hs,   f.leaf1, f.leaf2, f.snap_leaf,
                                        free_block + 1,   f.bitmap_of(f.data1[0], &bit),
                                        f.bitmap_of(f.data2[0], &bit), f.bitmap_of(free_block, &bit)};
    std::vector<std::vector<uint8_t>> saved;
    for (uint64_t n : touched) saved.push_back(f.get(n));
    c.plant(f);
    const auto problems = tw_test::reach_problems(f.s.ppath());
    EXPECT_TRUE(contains(problems, c.want(f))) << "want: " << c.want(f) << "\ngot:\n" << joined(problems);
    for (size_t i = 0; i < touched.size(); ++i) tw_test::write_file_block(f.s.ppath(), touched[i], saved[i]);
  }
  ASSERT_TRUE(tw_test::reach_problems(f.s.ppath()).empty()) << "the pool is not as it was";
  // A sound trash chain: its block and the block its record names are
  // reached, and allocated.
  f.trash(free_block + 1, free_block + 2, true);
  const auto with_trash = tw_test::reach_problems(f.s.ppath());
  EXPECT_TRUE(with_trash.empty()) << joined(with_trash);
}

}  // namespace
