/*
 * Accounts for the blocks of a pool by walking its metadata and comparing what is reached with
 * what the allocation bitmaps say. The accountant loads the volume list, walks the block map and
 * snapshot map of the volumes, then the trash chain, and files what it finds in one owner table;
 * the later passes read that table and the per-volume sets, so the order of the passes matters.
 * Two further functions reuse the same block tests: restore_replaced works out, in memory, which
 * damaged data blocks can take back the content named by trash records, and export_volume writes
 * out one volume's mapped blocks. The block readers passed in are the way to the devices, and
 * nothing here writes to the pool.
 */
#include "tools/vudck/vudck_space.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <set>

#include "tools/vudck/vudck_btree.h"
#include "tools/vudck/vudck_volumes.h"

namespace vudck {

namespace {

constexpr uint64_t kMeta = uint64_t(1) << 63;
// In a block map this value marks an offset with no block behind it, and as a snapshot-map root it
// means there is no map. It has bit 63 set, so code that looks at that bit alone would take it for
// a metadata block.
constexpr uint64_t kNone = ~uint64_t(0);
constexpr uint64_t kChunk = 32768;
constexpr unsigned kTrashRecords = 92;
constexpr size_t kMaxListed = 20;  // problems of one kind listed one by one

// The declaration order shows in the output: own() names the lower of two clashing roles first, so
// the message reads the same whichever role claimed the block first.
enum class role { header, trash, trash_data, snapmap_node, blockmap_node, data };

const char* role_name(role r) {
  switch (r) {
    case role::header: return "a volume header";
    case role::trash: return "a trash block";
    case role::trash_data: return "a trash record's block";
    case role::snapmap_node: return "a snapshot-map node";
    case role::blockmap_node: return "a block-map node";
    case role::data: return "a data block";
  }
  return "?";
}

// Snapshot-map states.
constexpr unsigned kNotShared = 0;

struct holder {
  uint64_t vol;  // the header block of the volume (0: the pool's own)
  uint64_t off;  // data blocks: the offset that maps it
};

// The first claim on a block fixes its role and family, and later claims are compared with them. A
// new entry gets its first holder in the same call to own(), so holders is not empty once that
// call returns.
struct owner {
  role r;
  uint64_t family;              // base volume's header block (0: none)
  std::vector<holder> holders;  // each volume once
};

// A block's key: its position, with bit 63 for one on a separate metadata
// device (with one device data and metadata blocks share positions).
uint64_t key_of(const pool_geometry& g, uint64_t b) { return (b >> 63) != 0 && g.two ? b : (b & ~kMeta); }

std::string name_of(const pool_geometry& g, uint64_t key) {
  return g.two && (key >> 63) != 0 ? blockno(key) : dec(key);
}

// One volume's snapshot map, as sorted disjoint ranges.
struct snap_ranges {
  // Must be sorted by start before state() is called, since that does a binary search; own_volume
  // sorts it after the walk.
  std::vector<std::tuple<uint64_t, uint64_t, unsigned>> r;  // start, count, state
  // The state of block `b`, or -1 when the map does not record it.
  int state(uint64_t b) const {
    // Finds the first range that starts after b, so the one before it is the only range that can
    // contain b. With a range of 10 blocks from 300, block 305 is 5 into it and gets its state,
    // while 310 is 10 into it and gives -1.
    auto it = std::upper_bound(r.begin(), r.end(), b, [](uint64_t x, const auto& e) { return x < std::get<0>(e); });
    if (it == r.begin()) return -1;
    --it;
    return b - std::get<0>(*it) < std::get<1>(*it) ? int(std::get<2>(*it)) : -1;
  }
};

struct volume_blocks {
  volume_entry e;
  // Copied from the volume's header by load_volumes; they stay 0 when the header cannot be read.
  uint64_t blocks = 0, lblock = 0, lmblock = 0, snap = 0;
  std::set<uint64_t> held;  // block-map nodes and data blocks, as stored (bit 63 for nodes)
  // Counted per visit, not per distinct block: a data block mapped at two offsets adds two to data
  // but one entry to held.
  uint64_t nodes = 0, data = 0;
  snap_ranges map;
  bool has_map = false;
};

class accountant {
 public:
  accountant(const block_reader& read, const pool_geometry& g) : read_(read), g_(g) {}

  // Good for one call per object, as the report is moved out at the end. The volumes must be
  // loaded and walked before sharing() and usage(), and bitmaps() comes last because it needs the
  // complete owner table and also closes the per-kind problem counts.
  space_report run() {
    uint8_t b[kBlock];
    if (!read_(g_.two, 0, b)) {
      problem("block 0 cannot be read");
      return std::move(r_);
    }
    const uint64_t trashcan = le(b + 64, 8);
    load_volumes();
    for (volume_blocks& v : vols_) own_volume(v);
    trash_chain(trashcan);
    sharing();
    usage();
    bitmaps();
    r_.info.emplace_back("reached", dec(owners_.size()));
    return std::move(r_);
  }

 private:
  void problem(const std::string& s) { r_.problems.push_back(s); }

  // Problems of one kind beyond the first few are counted, not listed.
  void listed(const std::string& kind, const std::string& s) {
    if (++counts_[kind] <= kMaxListed) problem(s);
  }

  // The first 256 blocks and everything from area_end on are refused. Metadata numbers are stored
  // with bit 63 set even when the pool has one device, so the bit is required here and stripped
  // before the range test.
  bool meta_ok(uint64_t b) const {
    return b != kNone && (b >> 63) != 0 && (b & ~kMeta) >= 256 && (b & ~kMeta) < g_.area_end;
  }
  bool data_ok(uint64_t b) const { return (b >> 63) == 0 && b >= 256 && b < g_.data_end(); }

  void load_volumes() {
    const auto read_meta = [&](bool meta, uint64_t n, uint8_t* buf) { return read_(meta, n, buf); };
    const volumes_report vr = check_volumes(read_meta, g_.two, g_.area_end);
    uint8_t h[kBlock];
    for (const volume_entry& e : vr.volumes) {
      // The volume is added even when its header cannot be read, so that the list keeps the order
      // of the volume check, on which sharing() relies to find neighbours.
      volume_blocks v;
      v.e = e;
      if (read_(g_.two, e.block & ~kMeta, h)) {
        v.blocks = le(h + 56, 8);
        v.lblock = le(h + 64, 8);
        v.lmblock = le(h + 72, 8);
        v.snap = le(h + 32, 8);
      }
      vols_.push_back(std::move(v));
    }
  }

  // Records that volume `vol` (of `family`) holds block `b` in role `r`.
  void own(uint64_t b, role r, uint64_t vol, uint64_t family, uint64_t off = 0) {
    // On a single device the key drops bit 63, so a data block and a metadata block at the same
    // position meet in one entry and show up as a role clash.
    const uint64_t k = key_of(g_, b);
    auto [it, fresh] = owners_.try_emplace(k, owner{r, family, {}});
    owner& o = it->second;
    const std::string what = name_of(g_, k);
    if (!fresh && o.r != r) {
      listed("roles", "block " + what + " is both " + role_name(std::min(o.r, r)) + " and " + role_name(std::max(o.r, r)));
      return;
    }
    const bool shareable = r == role::blockmap_node || r == role::data;
    if (!fresh && !shareable) {
      listed("twice", "block " + what + ", " + role_name(r) + ", is owned twice");
      return;
    }
    if (!fresh && o.family != family) {
      listed("families", "block " + what + ", " + role_name(r) + ", is held by volumes of two families (headers " +
                             blockno(o.holders.front().vol) + " and " + blockno(vol) + ")");
      return;
    }
    for (const holder& h : o.holders) {
      if (h.vol == vol && r == role::blockmap_node) return;  // a tree walked once per volume
      // Tested before the same-volume return below, so a volume that maps one block at two offsets
      // is caught, as are two volumes of a family that map it at different offsets.
      if (r == role::data && h.off != off) {
        listed("offsets", "data block " + what + " is mapped at offsets " + dec(h.off) + " and " + dec(off));
        return;
      }
      if (h.vol == vol) return;
    }
    o.holders.push_back(holder{vol, off});
  }

  // Refuses node numbers outside the metadata area before any read, so a damaged pointer looks to
  // the tree walk like a block that cannot be read. The returned reader uses this object and must
  // not outlive it.
  node_reader nodes() const {
    return [this](uint64_t n, uint8_t* buf) { return meta_ok(n) && read_(g_.two, n & ~kMeta, buf); };
  }

  void own_volume(volume_blocks& v) {
    const volume_entry& e = v.e;
    // A snapshot belongs to the family of its parent and a base volume to its own, so blocks
    // shared between a base and its snapshots carry the same family number.
    const uint64_t family = e.parent != 0 ? e.parent : e.block;
    own(e.block, role::header, e.block, family);
    // The level and root are tested first because they come from disk. A volume that fails the
    // test is not walked, and its held set stays empty.
    if (e.rlevel < 16 && meta_ok(e.root)) {
      tree_visit visit;
      visit.node = [&](uint64_t n) {
        own(n, role::blockmap_node, e.block, family);
        // Stored with bit 63 still set, unlike the owner table on a single device, because
        // sharing() uses the bit to tell nodes from data blocks and looks the number up in the
        // snapshot map as it stands.
        v.held.insert(n);
        ++v.nodes;
      };
      visit.map_record = [&](uint64_t off, uint64_t blk) {
        if (blk == kNone) return;
        if (!data_ok(blk)) {
          listed("bad data", "volume header " + blockno(e.block) + ": offset " + dec(off) + " maps block " +
                                 blockno(blk) + ", outside the data blocks");
          return;
        }
        own(blk, role::data, e.block, family, off);
        v.held.insert(blk);
        ++v.data;
      };
      check_tree(nodes(), e.root, e.rlevel, tree_kind::blockmap, false, &visit);
    }
    if (e.snap_root != kNone && e.snap_level < 16 && meta_ok(e.snap_root)) {
      v.has_map = true;
      tree_visit visit;
      visit.node = [&](uint64_t n) { own(n, role::snapmap_node, e.block, family); };
      visit.snap_record = [&](uint64_t start, uint64_t count, unsigned st) { v.map.r.emplace_back(start, count, st); };
      check_tree(nodes(), e.snap_root, e.snap_level, tree_kind::snapmap, false, &visit);
      // Ranges arrive in the order of the walk, which a malformed tree can upset, and state()
      // needs them sorted.
      std::sort(v.map.r.begin(), v.map.r.end());
    }
  }

  // Follows the chain from block to block until a next pointer of 0. Position, cycle, read and
  // magic are tested in that order before any field is used, and the first failure ends the walk,
  // since the next pointer could not be relied on.
  void trash_chain(uint64_t first) {
    std::set<uint64_t> seen;
    uint8_t t[kBlock];
    for (uint64_t b = first; b != 0;) {
      if (!meta_ok(b)) return problem("trash chain: block " + blockno(b) + " is not a metadata block of the pool");
      if (!seen.insert(b).second) return problem("trash chain: block " + blockno(b) + " reached twice (a cycle)");
      if (!read_(g_.two, b & ~kMeta, t)) return problem("trash chain: block " + blockno(b) + " cannot be read");
      if (le(t, 4) != 0x352afb75) return problem("trash chain: block " + blockno(b) + " is not a trash block");
      own(b, role::trash, 0, 0);
      const unsigned used = t[24];
      if (used > kTrashRecords) problem("trash block " + blockno(b) + ": " + dec(used) + " records in use");
      // The count is one byte and can reach 255, so it is capped. Records are 44 bytes from byte
      // 48 on, and 92 of them end exactly at byte 4096 (48 + 44 * 92); an excess count is reported
      // above, but the first 92 records are still taken.
      for (unsigned i = 0; i < std::min(used, kTrashRecords); ++i) {
        const uint64_t blk = le(t + 48 + 44 * i + 16, 8);
        if (!data_ok(blk)) {
          listed("bad trash", "trash block " + blockno(b) + " record " + dec(i) + " names block " + blockno(blk) +
                                  ", outside the data blocks");
          continue;
        }
        // Trash blocks may not be shared, so a block named by two records is reported as owned
        // twice, and one that a volume still maps as having two roles.
        own(blk, role::trash_data, 0, 0);
      }
      b = le(t + 8, 8);
    }
  }

  // The snapshot maps against what the volumes of each chain hold.
  void sharing() {
    // vols_ is in chain order: each base followed by its snapshots, newest
    // first, so a snapshot's newer neighbour is the volume before it.
    for (size_t i = 0; i < vols_.size(); ++i) {
      const volume_blocks& s = vols_[i];
      // Skips base volumes, snapshots without a walked map and those in state 2, so the lookup of
      // the previous volume is made for snapshots alone.
      if (s.e.parent == 0 || !s.has_map || s.e.state == 2) continue;
      const volume_blocks& newer = vols_[i - 1];  // a snapshot never comes first
      const std::string who = "snapshot header " + blockno(s.e.block);
      for (uint64_t b : s.held) {
        // Two answers must be kept apart: -1 means the map says nothing about the block, while 0
        // is a recorded state that contradicts the snapshot holding it.
        const int st = s.map.state(b);
        if (st == int(kNotShared))
          listed("not shared", who + " holds block " + blockno(b) + ", which its map records as not shared");
        // Nodes and data blocks have separate limits, chosen by bit 63, and the comparison then
        // strips the bit from both sides.
        const uint64_t largest = (b >> 63) != 0 ? s.lmblock : s.lblock;
        if (s.e.readonly != 0 && (b & ~kMeta) > (largest & ~kMeta))
          listed("largest", who + " (read-only) holds block " + blockno(b) + ", above its largest block " +
                                blockno(largest));
        // A snapshot's map is expected to leave out blocks its newer neighbour also holds, so any
        // recorded state for such a block, 0 or more, is a contradiction.
        if (st >= 0 && newer.held.count(b) != 0)
          listed("recorded", who + " shares block " + blockno(b) + " with its newer neighbour, header " +
                                 blockno(newer.e.block) + ", but its map records it (state " + dec(unsigned(st)) + ")");
      }
    }
  }

  void usage() {
    for (const volume_blocks& v : vols_) {
      // The walk counts nodes and data blocks whether or not another volume shares them, so the
      // total is compared only for volumes with no parent, no snapshot map and a zero in header
      // field 32. One with 3 nodes and 500 mapped blocks must say 503.
      if (v.e.parent != 0 || v.snap != 0 || v.has_map) continue;
      if (v.blocks != v.nodes + v.data)
        problem("volume header " + blockno(v.e.block) + ": vh_blocks " + dec(v.blocks) + " but it holds " +
                dec(v.nodes) + " block-map nodes and " + dec(v.data) + " data blocks");
    }
  }

  // The bitmaps against the blocks reached.
  void bitmaps() {
    uint8_t sum[kBlock], map[kBlock];
    std::set<uint64_t> marked;
    uint64_t leaked = 0;
    for (uint64_t c = 0; c < g_.chunks; ++c) {
      if (!read_(g_.two, g_.area_end + c / 16384, sum)) return problem("summary of chunk " + dec(c) + " cannot be read");
      // The summary holds two bits per chunk, four chunks to a byte and 16384 to a block. Chunk
      // 16389 is in the second summary block, at index 5 there: byte 1, shifted right by 2.
      const unsigned st = (sum[(c % 16384) / 4] >> (2 * (c % 4))) & 3;
      // Owned blocks in such a chunk are not added to marked, so the second pass still reports
      // them as in use but free.
      if (st == 0) continue;  // never used: nothing in it is allocated
      if (!read_(g_.two, g_.area_end + g_.cblocks + c, map)) {
        problem("bitmap block of chunk " + dec(c) + " cannot be read");
        continue;
      }
      const bool meta_chunk = g_.two && c >= g_.data_chunks;
      // Chunks of the data device are numbered first and those of the metadata device follow. With
      // 10 data chunks, chunk 12 is metadata chunk 2 and starts at block 256 + 2 * 32768 = 65792.
      const uint64_t first = 256 + (meta_chunk ? c - g_.data_chunks : c) * kChunk;
      for (uint64_t i = 0; i < kChunk; ++i) {
        if ((map[i / 8] >> (i % 8) & 1) == 0) continue;
        // Must be built the same way as key_of() builds its keys, with bit 63 only for a separate
        // metadata device, or the lookup would miss the owner.
        const uint64_t k = (first + i) | (meta_chunk ? kMeta : 0);
        if (owners_.count(k) != 0) {
          marked.insert(k);
        } else {
          ++leaked;
          listed("leaked", "block " + name_of(g_, k) + " is allocated but reached from nothing (leaked)");
        }
      }
    }
    uint64_t unmarked = 0;
    for (const auto& [k, o] : owners_) {
      if (marked.count(k) != 0) continue;
      ++unmarked;
      listed("free", "block " + name_of(g_, k) + ", " + role_name(o.r) + ", is in use but free in its bitmap");
    }
    if (leaked != 0) r_.info.emplace_back("leaked", dec(leaked));
    if (unmarked != 0) r_.info.emplace_back("in use but free", dec(unmarked));
    for (const auto& [kind, n] : counts_)
      if (n > kMaxListed) problem(dec(n - kMaxListed) + " more problems like the one above (" + kind + ")");
  }

  // Held by reference, so the reader and the geometry must outlive the accountant.
  const block_reader& read_;
  const pool_geometry& g_;
  space_report r_;
  std::vector<volume_blocks> vols_;
  std::map<uint64_t, owner> owners_;
  std::map<std::string, size_t> counts_;
};

}  // namespace

// Returns an empty string on success, otherwise the reason. After a failure the area end and the
// chunk counts have not been set, so g must not be used.
std::string geometry_of(const uint8_t* sb, uint64_t data_blocks, uint64_t meta_blocks, pool_geometry* g) {
  (void)data_blocks;
  g->two = meta_blocks != 0;
  const uint64_t mb = le(sb + 16, 8), tb = le(sb + 24, 8), cb = le(sb + 40, 8), bb = le(sb + 48, 8);
  g->tblocks = tb;
  g->cblocks = cb;
  const uint64_t area_dev = g->two ? mb : tb;
  // The two single comparisons catch counts so large that the sum wraps round: with cb at 2^64 - 1
  // and bb at 1 the sum is just 256 and would pass the first test.
  if (area_dev < 256 + cb + bb || cb > area_dev || bb > area_dev) return "device too small for its summary and bitmap blocks";
  if (g->two && tb < 256) return "sb_tblocks " + dec(tb) + " below the first chunk";
  // Rounds down to whole chunks after the first 256 blocks. A device of 100000 blocks with cb 1
  // and bb 3 has 99740 left, which is 3 chunks, so the area ends at 256 + 98304 = 98560.
  g->area_end = 256 + (area_dev - 256 - cb - bb) / kChunk * kChunk;
  g->data_chunks = g->two ? (tb - 256) / kChunk : (g->area_end - 256) / kChunk;
  g->chunks = g->data_chunks + (g->two ? (g->area_end - 256) / kChunk : 0);
  return "";
}

space_report check_space(const block_reader& read, const pool_geometry& g) { return accountant(read, g).run(); }

// Computes what the pool's data blocks would hold after a restore, without writing them: the
// result maps block numbers to new content, to be laid over a reader by with_restored(). Any fault
// in the trash chain ends the work before a block is restored.
restore_report restore_replaced(const block_reader& read, const pool_geometry& g, const data_crc& crc) {
  restore_report r;
  const auto meta_ok = [&](uint64_t b) {
    return b != kNone && (b >> 63) != 0 && (b & ~kMeta) >= 256 && (b & ~kMeta) < g.area_end;
  };
  const auto data_ok = [&](uint64_t b) { return (b >> 63) == 0 && b >= 256 && b < g.data_end(); };
  uint8_t b[kBlock];
  if (!read(g.two, 0, b)) {
    r.problems.push_back("block 0 cannot be read");
    return r;
  }
  // The records in chain order (oldest first): volume id, then the replaced
  // entry (offset, block, CRC; the versions are not needed here).
  struct record {
    uint64_t vid, off, block;
    uint32_t crc;
  };
  std::vector<record> records;
  std::set<uint64_t> seen;
  uint64_t prev_fsync = 0;
  for (uint64_t t = le(b + 64, 8); t != 0;) {
    // The tests build on each other: the position is checked before the read, and the later ones
    // look at the block just read. Unlike trash_chain(), too many records is fatal here, which
    // keeps the record loop below inside the block.
    std::string fault;
    if (!meta_ok(t))
      fault = "outside the metadata area";
    else if (!seen.insert(t).second)
      fault = "in a cycle";
    else if (!read(g.two, t & ~kMeta, b))
      fault = "that cannot be read";
    else if (le(b, 4) != 0x352afb75)
      fault = "without its magic";
    else if (b[24] > kTrashRecords)
      fault = "with more records than it holds";
    else if (le(b + 16, 8) < prev_fsync)
      fault = "older than the block before it";
    if (!fault.empty()) {
      r.problems.push_back("trash block " + blockno(t) + " " + fault + ": the store would not start");
      return r;
    }
    prev_fsync = le(b + 16, 8);
    for (unsigned i = 0; i < b[24]; ++i) {
      const uint8_t* x = b + 48 + 44 * i;
      records.push_back({le(x, 8), le(x + 8, 8), le(x + 16, 8), uint32_t(le(x + 24, 4))});
    }
    t = le(b + 8, 8);
  }
  if (records.empty()) return r;
  const volumes_report vr = check_volumes(read, g.two, g.area_end);
  // Each volume's entries, read once when a record first names it; a
  // restore gives its entry the record's CRC.
  std::map<uint64_t, std::map<uint64_t, std::pair<uint64_t, uint32_t>>> maps;
  const auto entries_of = [&](uint64_t vid) -> std::map<uint64_t, std::pair<uint64_t, uint32_t>>* {
    if (auto it = maps.find(vid); it != maps.end()) return &it->second;
    const volume_entry* v = nullptr;
    for (const volume_entry& e : vr.volumes)
      if (e.id == vid && (v == nullptr || e.state == 0)) v = &e;
    if (v == nullptr) return nullptr;
    // The pointer handed out stays valid while other volumes are added, because a std::map does
    // not move its elements.
    auto& m = maps[vid];
    tree_visit visit;
    visit.map_entry = [&](uint64_t off, uint64_t blk, uint32_t c) {
      if (blk != kNone) m[off] = {blk, c};
    };
    (void)check_tree([&](uint64_t n, uint8_t* buf) { return meta_ok(n) && read(g.two, n & ~kMeta, buf); }, v->root,
                     v->rlevel, tree_kind::blockmap, false, &visit);
    return &m;
  };
  const auto data = [&](uint64_t blk, uint8_t* buf) {
    // Content restored earlier in this run takes precedence over the device, so an older record is
    // judged against what a newer one has already put in place.
    if (auto it = r.data.find(blk); it != r.data.end()) {
      memcpy(buf, it->second.data(), kBlock);
      return true;
    }
    return data_ok(blk) && read(false, blk, buf);
  };
  std::set<std::pair<uint64_t, uint64_t>> barred;
  uint8_t cur[kBlock], old[kBlock];
  // Goes from newest to oldest, so the most recent usable content wins.
  for (auto x = records.rbegin(); x != records.rend(); ++x) {
    // A record with bit 63 set in its offset restores nothing; it bars the older records of that
    // volume and offset, which come later in this loop.
    if ((x->off & kMeta) != 0) {
      barred.emplace(x->vid, x->off & ~kMeta);
      continue;
    }
    if (barred.count({x->vid, x->off}) != 0) continue;
    auto* m = entries_of(x->vid);
    if (m == nullptr) continue;
    const auto e = m->find(x->off);
    if (e == m->end()) continue;
    auto& [blk, c] = e->second;
    // A block that still matches the CRC in its map entry needs no restore.
    if (!data(blk, cur) || crc(cur) == c) continue;
    if (!data(x->block, old) || crc(old) != x->crc) continue;
    r.data[blk].assign(old, old + kBlock);
    // Changes the cached map entry through the reference. If offset 5 maps block 900 and gets the
    // content of block 700, the entry now carries the CRC of 700, so an older record for offset 5
    // finds a match and leaves it alone.
    c = x->crc;
  }
  return r;
}

// Keeps a reference to the report, which must outlive the returned reader. Metadata reads pass
// straight through, as the restored content is keyed by data block number.
block_reader with_restored(const restore_report& r, block_reader read) {
  return [&r, read = std::move(read)](bool meta, uint64_t n, uint8_t* buf) {
    if (!meta) {
      if (auto it = r.data.find(n); it != r.data.end()) {
        memcpy(buf, it->second.data(), kBlock);
        return true;
      }
    }
    return read(meta, n, buf);
  };
}

// Writes the mapped blocks in rising offset order through the callback. Offsets that are unmapped
// or cannot be read get no call, so the caller decides what such gaps hold.
export_report export_volume(const block_reader& read, const pool_geometry& g, uint64_t id,
                            const std::function<bool(uint64_t off, const uint8_t* data, size_t len)>& write) {
  export_report r;
  const auto meta_ok = [&](uint64_t b) {
    return b != kNone && (b >> 63) != 0 && (b & ~kMeta) >= 256 && (b & ~kMeta) < g.area_end;
  };
  const volumes_report vr = check_volumes(read, g.two, g.area_end);
  const volume_entry* found = nullptr;
  for (const volume_entry& e : vr.volumes)
    if (e.id == id && e.state == 0) {
      found = &e;
      break;
    }
  if (found == nullptr) {
    r.problems.push_back("the pool holds no active volume with id " + dec(id));
    return r;
  }
  uint8_t h[kBlock];
  if (!read(g.two, found->block & ~kMeta, h)) {
    r.problems.push_back("volume header " + blockno(found->block) + " cannot be read");
    return r;
  }
  r.size = le(h + 16, 8);
  // The mapped blocks in offset order (the tree check walks keys in order,
  // but a malformed tree may not be).
  std::map<uint64_t, uint64_t> mapped;
  tree_visit visit;
  visit.map_record = [&](uint64_t off, uint64_t blk) {
    if (blk != kNone) mapped[off] = blk;
  };
  const tree_report t = check_tree([&](uint64_t n, uint8_t* buf) { return meta_ok(n) && read(g.two, n & ~kMeta, buf); },
                                   found->root, found->rlevel, tree_kind::blockmap, true, &visit);
  // Tree problems are reported but do not stop the export; whatever the walk did reach is still
  // written.
  for (const auto& p : t.problems) r.problems.push_back("block map: " + p);
  // Rounds up so that a partly filled last block counts. A size of two and a half blocks gives 3,
  // and the block at offset 2 is then written at half length.
  const uint64_t end_block = (r.size + kBlock - 1) / kBlock;
  uint8_t buf[kBlock];
  for (const auto& [off, blk] : mapped) {
    if (off >= end_block) {
      r.problems.push_back("offset " + dec(off) + " is mapped beyond the volume's size");
      // The offsets are sorted, so all that follow lie beyond the size too and one report is
      // enough.
      break;
    }
    if ((blk >> 63) != 0 || blk < 256 || blk >= g.data_end() || !read(false, blk, buf)) {
      r.problems.push_back("offset " + dec(off) + " maps block " + blockno(blk) + ", which cannot be read");
      continue;
    }
    ++r.mapped;
    const uint64_t at = off * kBlock;
    if (!write(at, buf, size_t(std::min<uint64_t>(kBlock, r.size - at)))) {
      r.problems.push_back("the output cannot be written");
      return r;
    }
  }
  return r;
}

}  // namespace vudck
