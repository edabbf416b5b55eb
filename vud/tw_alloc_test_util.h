// Fixtures of the allocator and transaction tests: a pool opened with
// tw_pool on sparse files in a fresh directory, volumes of it (with or
// without a header block), a recorder of the metadata records, and readers
// of a chunk's bitmap through the page cache.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/vudck/vudck_pool.h"
#include "vud/tw_alloc.h"
#include "vud/tw_test_util.h"

namespace tw_test {

constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

// The records appended since the recorder was set, with copies of their
// bytes.
struct recorded {
  uint64_t seq;
  journalRecordType type;
  uint64_t tid, block, off, len;
  std::vector<uint8_t> data;
  uint64_t cr_blocks;
  std::vector<tw_usageRecord> usage;
};
struct recorder {
  std::vector<recorded> recs;
  static void on(void* arg, const tw_jrecord& r) {
    recorded x{r.seq, r.type, r.tid, r.block, r.off, r.len, {}, r.cr_blocks, {}};
    if (r.data != nullptr) x.data.assign(r.data, r.data + r.len);
    for (uint8_t i = 0; i < r.cr_count; ++i) x.usage.push_back(r.usage[i]);
    static_cast<recorder*>(arg)->recs.push_back(std::move(x));
  }
  std::vector<journalRecordType> types() const {
    std::vector<journalRecordType> t;
    for (const auto& r : recs) t.push_back(r.type);
    return t;
  }
};

// Pool 5 on `data` (and `meta`) in a fresh directory, opened by a store of
// its own; reopen() closes it and opens it again (the device files stay).
struct pool_fixture {
  std::string dir;
  uint64_t size, msize;
  store* s = nullptr;
  pool* pl = nullptr;
  recorder rec;
  std::vector<vol*> vols;

  explicit pool_fixture(uint64_t size_ = kGiB, uint64_t msize_ = 0) : size(size_), msize(msize_) {
    std::string t = test_dir() + "/twalloc_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    dir = t;
    if (msize != 0) {
      temp_file_at(meta_path(), msize);
    }
    open();
  }
  ~pool_fixture() {
    close();
    unlink(data_path().c_str());
    unlink(meta_path().c_str());
    rmdir(dir.c_str());
  }
  std::string data_path() const { return dir + "/data"; }
  std::string meta_path() const { return dir + "/meta"; }
  static void temp_file_at(const std::string& p, uint64_t bytes) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) abort();
    ::close(fd);
  }

  void open() {
    s = new store();
    testing::internal::CaptureStderr();
    const int rc = tw_pool(s->gv, 5, data_path().c_str(), size, msize != 0 ? meta_path().c_str() : nullptr,
                           STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    if (rc != 0) {
      fprintf(stderr, "%s", err.c_str());
      abort();
    }
    pl = tw_getPool(s->gv, 5, true);
    s->gv->gv_jrecorder = &recorder::on;
    s->gv->gv_jrecorderArg = &rec;
  }
  void close() {
    if (s == nullptr) return;
    for (vol* v : vols) drop_volume(v);
    vols.clear();
    testing::internal::CaptureStderr();
    tw_poolClose(s->gv, pl);
    testing::internal::GetCapturedStderr();
    delete s;
    s = nullptr;
    pl = nullptr;
  }
  void reopen() {
    close();
    open();
  }

  vol* rvol() const { return pl->pl_rvol; }

  // A volume of the pool (on pl_vols); with `header` it gets a header block
  // so that its block count is journaled.
  vol* volume(bool header = false) {
    vol* v = tw_newVol(s->gv, pl);
    if (header) {
      tranp* t = tw_tranInit(rvol());
      const uint64_t hb = tw_blockAllocMeta(t, rvol());
      page* p = tw_getPageNewData(t, rvol(), hb);
      memset(p->p_data, 0, TW_BLOCK_SIZE);
      v->vl_header.vh_magic = 0xdeaf3149;
      v->vl_header.vh_id = vols.size() + 1;
      memcpy(p->p_data, &v->vl_header, sizeof(vheader));
      p->p_dvalid.store(1);
      tw_pageAddChange(rvol(), p, 0, sizeof(vheader));
      tw_tranAddPage(t, p);
      tw_tranCommit(t, true);
      v->vl_block = hb;
    }
    {
      std::lock_guard<std::mutex> g(pl->pl_vlock);
      v->vl_next = pl->pl_vols;
      pl->pl_vols = v;
    }
    vols.push_back(v);
    return v;
  }
  void drop_volume(vol* v) {
    tw_releaseChunks(v);
    std::lock_guard<std::mutex> g(pl->pl_vlock);
    for (vol** pp = &pl->pl_vols; *pp != nullptr; pp = &(*pp)->vl_next)
      if (*pp == v) {
        *pp = v->vl_next;
        break;
      }
    tw_freeVolRecord(s->gv, v);
  }

  // The bitmap of chunk `ch` as the page cache holds it.
  std::vector<uint8_t> bitmap(uint64_t ch) {
    page* p = tw_getPage(nullptr, rvol(), tw_chunkBitmapBlock(pl, ch), false);
    std::vector<uint8_t> b(p->p_data, p->p_data + TW_BLOCK_SIZE);
    p->p_lock.unlock_shared();
    tw_releasePage(p);
    return b;
  }
  tw_chunkState state(uint64_t ch) {
    page* p = tw_getPage(nullptr, rvol(), tw_chunkBlock(pl, ch), false);
    const tw_chunkState st = tw_getChunkState(p->p_data, ch);
    p->p_lock.unlock_shared();
    tw_releasePage(p);
    return st;
  }
  // The offline checker's problems with the devices (the pool closed).
  std::vector<std::string> check() const {
    const int fds[2] = {::open(data_path().c_str(), O_RDONLY), msize ? ::open(meta_path().c_str(), O_RDONLY) : -1};
    uint64_t blocks[2] = {0, 0};
    for (int d = 0; d < 2; ++d)
      if (fds[d] >= 0) blocks[d] = uint64_t(lseek(fds[d], 0, SEEK_END)) / 4096;
    const auto read = [&](bool meta, uint64_t n, uint8_t* buf) {
      const int d = meta ? 1 : 0;
      return n < blocks[d] && pread(fds[d], buf, 4096, off_t(n * 4096)) == 4096;
    };
    auto r = vudck::check_pool(read, blocks[0], blocks[1]);
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    return r.problems;
  }
  uint64_t chunks() const { return pl->pl_metaChunkStart + (msize != 0 ? (tw_getActualBlock(pl->pl_metaAllocationEndBlock) - 256) / TW_CHUNK_SIZE : 0); }
};

}  // namespace tw_test
