// The read-only replay of one pool's part of a journal run. It follows what
// a starting store does with the run, on pages of its own: the records of a
// transaction change pages as they come (a page that a record changes in
// part keeps its content from before the transaction); a commit puts the
// pages on the dirty list, sets the allocation bits and drops the pages of
// the metadata blocks it frees (a start does not write them); a transaction
// without a commit at the end of the log gets its pages' earlier content
// back; then the block counts of the commit records go into the volume
// headers, chunks left loaded or full take the state their bitmaps say,
// chunks left loaded become available, and the dirty pages are what is
// written home, with their checksums. See vudck_journal.h.
#include <string.h>

#include <algorithm>
#include <optional>
#include <set>

#include "tools/vudck/vudck_format.h"
#include "tools/vudck/vudck_journal.h"

namespace vudck {

namespace {

constexpr uint64_t kMetaBit = uint64_t(1) << 63;
constexpr uint64_t kChunk = 32768;
constexpr uint32_t kVolumeMagic = 0xdeaf3149;
constexpr uint64_t kBlocksOffset = 56;  // vh_blocks in a volume header

using key = std::pair<bool, uint64_t>;  // (metadata device, position)
using block = pool_view::block;

struct tran {
  uint64_t tid = 0;
  std::vector<std::pair<key, std::optional<block>>> pages;  // with their content before it
  std::vector<std::pair<uint64_t, uint64_t>> alloc, freed;
};

class replayer {
 public:
  replayer(const pool_block_reader& read, bool two) : read_(read), two_(two) {}

  pool_view run(const journal_run& run) {
    if (!load_super()) return std::move(v_);
    if (run.st == journal_run::state::dirty) {
      v_.replayed = true;
      for (const record& r : run.records) {
        if (r.pid != v_.pid) {
          if (std::find(v_.other_pools.begin(), v_.other_pools.end(), r.pid) == v_.other_pools.end())
            v_.other_pools.push_back(r.pid);
          continue;
        }
        if (const std::string bad = check(r); !bad.empty()) {
          v_.problems.push_back("journal block " + dec(r.jblock) + " at " + dec(r.at) + ": " + bad);
          continue;
        }
        apply(r);
      }
      // The transactions still open had no commit in the log: newest first.
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) undo(*it);
      open_.clear();
      update_usage();
      settle_chunk_states();
    }
    // Whether or not anything was replayed, a start makes the chunks that
    // the last run left loaded available again.
    mark_chunks_available();
    write_home();
    return std::move(v_);
  }

 private:
  // Where a block number of a record lives: block 0 and metadata blocks on
  // the metadata device (the data device when the pool has one device).
  key where(uint64_t b) const {
    if (b == 0) return {two_, 0};
    if ((b >> 63) != 0 && b != ~uint64_t(0)) return {two_, b & ~kMetaBit};
    return {false, b};
  }

  // What a starting store refuses a record for (the whole log is then not
  // replayed); "" when it can be applied.
  std::string check(const record& r) const {
    const auto meta_ok = [&](uint64_t b) {
      if (b == 0) return true;
      const uint64_t n = b & ~kMetaBit;
      return (b >> 63) != 0 && b != ~uint64_t(0) && n >= 256 && n < meta_bound_;
    };
    switch (r.type) {
      case extent_alloc:
      case extent_freed:
        if (r.b == 0) return "an empty run " + blockno(r.a);
        return "";
      case block_data:
      case block_zero_data:
      case btnode_init:
      case trash_init:
        if (!meta_ok(r.a)) return "block " + blockno(r.a) + " is not a metadata block of the pool";
        if (r.type != block_data && r.a == 0) return "a whole-block record of block 0";
        return "";
      case btleaf_init:
        if (!meta_ok(r.a) || r.a == 0) return "block " + blockno(r.a) + " is not a metadata block of the pool";
        return "";
      case block_copy:
        if (!meta_ok(r.a) || !meta_ok(r.b) || r.a == 0 || r.b == 0)
          return "a copy from " + blockno(r.a) + " to " + blockno(r.b) + " outside the pool's metadata";
        return "";
      case commit:
        if (r.a >= tblocks_) return "a commit sets sb_blocks " + dec(r.a) + ", not below sb_tblocks " + dec(tblocks_);
        return "";
      default: return "";
    }
  }

  bool load_super() {
    uint8_t* s = page({two_, 0}, true);
    if (le(s, 4) != 0x5f5f5f5f || le(s + 12, 4) != 5) {
      v_.problems.push_back("block 0 is not a pool super block");
      return false;
    }
    v_.pid = uint32_t(le(s + 8, 4));
    tblocks_ = le(s + 24, 8);
    const uint64_t mb = le(s + 16, 8);
    meta_bound_ = two_ ? mb : tblocks_;
    cblocks_ = le(s + 40, 8);
    bblocks_ = le(s + 48, 8);
    // The allocation areas: whole chunks from block 256, then the summary
    // and bitmap blocks (on the metadata device when there is one).
    if (two_) {
      data_end_ = tblocks_;
      meta_end_ = mb >= 256 + cblocks_ + bblocks_ ? 256 + (mb - 256 - cblocks_ - bblocks_) / kChunk * kChunk : 256;
      meta_chunk_start_ = (data_end_ - 256) / kChunk;
    } else {
      data_end_ = tblocks_ >= 256 + cblocks_ + bblocks_
                      ? 256 + (tblocks_ - 256 - cblocks_ - bblocks_) / kChunk * kChunk
                      : 256;
      meta_end_ = data_end_;
      meta_chunk_start_ = 0;
    }
    return true;
  }

  // The page of `k`, read from the device the first time (no checksum
  // check: a page whose home write was torn is rewritten whole by its
  // records or was never committed).
  uint8_t* page(key k, bool read) {
    auto it = cache_.find(k);
    if (it != cache_.end()) return it->second.data();
    block& b = cache_[k];
    b.fill(0);
    if (read && !read_(k.first, k.second, b.data()))
      v_.problems.push_back("replay reads block " + dec(k.second) + " of the " + dev(k.first) +
                            " device, which cannot be read");
    return b.data();
  }

  std::string dev(bool meta) const { return meta ? "metadata" : "data"; }

  // The page of block `b` in transaction `t`; `clone`: its content before
  // the transaction is kept for an undo.
  uint8_t* tran_page(tran& t, uint64_t b, bool clone) {
    const key k = where(b);
    const bool cached = cache_.count(k) != 0;
    uint8_t* p = page(k, clone || cached);
    for (auto& [pk, before] : t.pages)
      if (pk == k) return p;
    std::optional<block> before;
    if (clone) {
      before.emplace();
      memcpy(before->data(), p, kBlock);
    }
    t.pages.emplace_back(k, std::move(before));
    return p;
  }

  tran& find(uint64_t tid) {
    for (auto& t : open_)
      if (t.tid == tid) return t;
    open_.push_back(tran{});
    open_.back().tid = tid;
    return open_.back();
  }

  void apply(const record& r) {
    tran& t = find(r.tid);
    switch (r.type) {
      case extent_alloc: t.alloc.emplace_back(r.a, r.b); break;
      case extent_freed: t.freed.emplace_back(r.a, r.b); break;
      case block_data: memcpy(tran_page(t, r.a, true) + r.off, r.data.data(), r.len); break;
      case block_zero_data: memset(tran_page(t, r.a, false), 0, kBlock); break;
      case btleaf_init: {
        uint8_t* p = tran_page(t, r.a, false);
        memset(p, 0, kBlock);
        put(p, r.leaf_type == 0 ? 0x4ac8dfa6 : 0x5bd7ca43, 4);
        const unsigned cap = r.leaf_type == 0 ? 110 : 240;
        for (unsigned i = 0; i < cap; ++i) p[8 + i] = uint8_t(i);
        break;
      }
      case btnode_init: {
        uint8_t* p = tran_page(t, r.a, false);
        memset(p, 0, kBlock);
        put(p, 0x8457acde, 4);
        for (unsigned i = 0; i < 239; ++i) p[24 + i] = uint8_t(i);
        break;
      }
      case trash_init: {
        uint8_t* p = tran_page(t, r.a, false);
        memset(p, 0, kBlock);
        put(p, 0x352afb75, 4);
        break;
      }
      case block_copy: {
        block src;
        memcpy(src.data(), page(where(r.a), true), kBlock);
        memcpy(tran_page(t, r.b, false), src.data(), kBlock);
        break;
      }
      case volume_delete: usage_.erase(r.a); break;
      case pool_fsync: break;
      case commit_nodata: done(t, true); break;
      case commit: {
        put(page({two_, 0}, true) + 32, r.a, 8);
        super_dirty_ = true;
        for (const auto& [h, n] : r.usage) usage_[h] = n;
        done(t, true);
        break;
      }
      default: break;
    }
  }

  static void put(uint8_t* p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
  }

  // Sets (alloc) or clears the bitmap bits of a run of blocks. A freed run
  // of metadata blocks also takes their pages out of the view, as a
  // starting store drops them unwritten: a freed block may hold a data
  // block's bytes by now (data never goes through the journal), and the
  // records that changed it before the free are no longer its content.
  void set_bits(uint64_t start, uint64_t count, bool alloc) {
    const bool meta = (start >> 63) != 0;
    const uint64_t first = start & ~kMetaBit;
    const uint64_t end = meta ? meta_end_ : data_end_;
    if (first < 256 || count > end || first > end - count) {
      v_.problems.push_back(std::string("a committed ") + (alloc ? "allocated" : "freed") + " run " +
                            blockno(start) + " count " + dec(count) + " lies outside the allocation area");
      return;
    }
    for (uint64_t b = first; b < first + count; ++b) {
      uint64_t chunk = (b - 256) / kChunk;
      if (meta && two_) chunk += meta_chunk_start_;
      const uint64_t bit = (b - 256) % kChunk;
      uint8_t* p = page({two_, meta_end_ + cblocks_ + chunk}, true);
      if (alloc)
        p[bit / 8] |= uint8_t(1u << (bit % 8));
      else
        p[bit / 8] &= uint8_t(~(1u << (bit % 8)));
      dirty_.insert(key{two_, meta_end_ + cblocks_ + chunk});
    }
    if (!alloc && meta) drop_pages(where(start), count);
  }

  // Forgets the pages of `count` blocks from `first` on: a later read takes
  // the device's content.
  void drop_pages(key first, uint64_t count) {
    const key end{first.first, first.second + count};
    for (auto it = dirty_.lower_bound(first); it != dirty_.end() && *it < end;) it = dirty_.erase(it);
    for (auto it = cache_.lower_bound(first); it != cache_.end() && it->first < end;) it = cache_.erase(it);
  }

  void done(tran& t, bool committed) {
    if (committed) {
      // The transaction's own pages first: one of them in a run it frees is
      // dropped with the others.
      for (const auto& [k, before] : t.pages) dirty_.insert(k);
      for (const auto& [s, n] : t.alloc) set_bits(s, n, true);
      for (const auto& [s, n] : t.freed) set_bits(s, n, false);
      ++v_.committed;
      const uint64_t tid = t.tid;
      open_.erase(std::remove_if(open_.begin(), open_.end(), [&](const tran& o) { return o.tid == tid; }),
                  open_.end());
      return;
    }
    undo(t);
  }

  // A page changed in part gets its content before the transaction back;
  // a page the transaction set whole is read from its device again. The
  // super block keeps the block count of the commits (a commit sets it
  // while another transaction holds the block).
  void undo(tran& t) {
    const key super{two_, 0};
    for (const auto& [k, before] : t.pages) {
      if (!before) {
        if (k != super) cache_.erase(k);
        continue;
      }
      uint8_t* p = cache_[k].data();
      uint8_t blocks[8];
      memcpy(blocks, p + 32, 8);
      memcpy(p, before->data(), kBlock);
      if (k == super) memcpy(p + 32, blocks, 8);
    }
    ++v_.undone;
  }

  void update_usage() {
    for (const auto& [h, n] : usage_) {
      uint8_t* p = page(where(h), true);
      if (le(p, 4) != kVolumeMagic) {
        v_.problems.push_back("the block count of volume header " + blockno(h) + " is replayed into a block of magic " +
                              hex(le(p, 4)));
        continue;
      }
      put(p + kBlocksOffset, n, 8);
      dirty_.insert(where(h));
    }
    const uint64_t used = le(page({two_, 0}, true) + 32, 8);
    const uint64_t after_format = two_ ? 256 : 256 + cblocks_ + bblocks_;
    if (used < after_format)
      v_.problems.push_back("sb_blocks " + dec(used) + " below the " + dec(after_format) + " blocks used after format");
  }

  // After a replay every chunk left loaded (2) or full (3) takes the state
  // its bitmap says: full when no block is free, else available (1).
  void settle_chunk_states() {
    const uint64_t chunks = (data_end_ - 256) / kChunk + (two_ ? (meta_end_ - 256) / kChunk : 0);
    for (uint64_t s = 0; s < cblocks_; ++s) {
      const key k{two_, meta_end_ + s};
      uint8_t* p = page(k, true);
      bool changed = false;
      for (uint64_t i = 0; i < 16384 && s * 16384 + i < chunks; ++i) {
        const uint64_t c = s * 16384 + i;
        const unsigned shift = 2 * unsigned(i % 4);
        const unsigned st = (p[i / 4] >> shift) & 3;
        if (st != 2 && st != 3) continue;
        const uint8_t* map = page({two_, meta_end_ + cblocks_ + c}, true);
        bool all = true;
        for (size_t b = 0; b < kBlock && all; ++b) all = map[b] == 0xff;
        const unsigned want = all ? 3 : 1;
        if (want == st) continue;
        p[i / 4] = uint8_t((p[i / 4] & ~(3u << shift)) | (want << shift));
        changed = true;
      }
      if (changed) dirty_.insert(k);
    }
  }

  // Chunks the previous run had loaded (state 2) are available again.
  void mark_chunks_available() {
    for (uint64_t s = 0; s < cblocks_; ++s) {
      const key k{two_, meta_end_ + s};
      uint8_t* p = page(k, true);
      bool changed = false;
      for (size_t i = 0; i < kBlock; ++i) {
        if (p[i] == 0xff) continue;
        for (int c = 0; c < 4; ++c)
          if (((p[i] >> (2 * c)) & 3) == 2) {
            p[i] = uint8_t(p[i] ^ (3u << (2 * c)));  // 10 -> 01
            changed = true;
          }
      }
      if (changed) dirty_.insert(k);
    }
  }

  // Block 0 and the blocks of the allocation areas carry a checksum.
  bool has_crc(key k) const {
    if (k.second == 0) return true;
    const uint64_t end = k.first ? meta_end_ : data_end_;
    return k.second >= 256 && k.second < end;
  }

  void write_home() {
    if (super_dirty_) dirty_.insert(key{two_, 0});
    for (const key& k : dirty_) {
      block b;
      memcpy(b.data(), page(k, true), kBlock);
      if (has_crc(k)) {
        put(b.data() + 4, 0, 4);
        put(b.data() + 4, crc32c_raw(b.data(), kBlock), 4);
      }
      v_.written[k] = b;
    }
  }

  const pool_block_reader& read_;
  const bool two_;
  pool_view v_;
  uint64_t tblocks_ = 0, meta_bound_ = 0, cblocks_ = 0, bblocks_ = 0, data_end_ = 0, meta_end_ = 0, meta_chunk_start_ = 0;
  std::map<key, block> cache_;
  std::vector<tran> open_;  // oldest first
  std::map<uint64_t, uint64_t> usage_;
  std::set<key> dirty_;
  bool super_dirty_ = false;
};

}  // namespace

pool_view replay_pool(const journal_run& run, const pool_block_reader& read, bool two) {
  return replayer(read, two).run(run);
}

pool_block_reader through(const pool_view& view, pool_block_reader read) {
  return [&view, read = std::move(read)](bool meta, uint64_t n, uint8_t* buf) {
    auto it = view.written.find({meta, n});
    if (it == view.written.end()) return read(meta, n, buf);
    memcpy(buf, it->second.data(), kBlock);
    return true;
  };
}

}  // namespace vudck
