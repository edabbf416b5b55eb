// Small fixtures for the store's unit tests: a store context from a
// configuration, a pool record over an open descriptor with its root volume,
// page cache and an in-memory super block, and sparse device files (on the
// loop file system when O_DIRECT is wanted). Made and torn down on the
// test's thread, before and after any store thread runs.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <cstring>
#include <mutex>

#include "vud/tw_alloc.h"

namespace tw_test {

// A sparse file of `size` bytes in a fresh directory under `base`.
struct temp_file {
  std::string dir, path;
  int fd = -1;
  temp_file(const std::string& base, uint64_t size, bool direct = false) {
    std::string tmpl = base + "/tw_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;
    path = dir + "/dev";
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (direct ? O_DIRECT : 0), 0600);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) abort();
  }
  ~temp_file() {
    if (fd >= 0) ::close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

inline std::string test_dir() {
  const char* e = getenv("TQ_TEST_DIR");
  return e && *e ? std::string(e) : std::string(".");
}

// A store context; stopped (with its leak checks) when the object goes.
struct store {
  gvol* gv;
  explicit store(vud_config c = {}) : gv(static_cast<gvol*>(tw_init(nullptr, &c))) {}
  ~store() {
    if (gv != nullptr) tw_stop(gv);
  }
};

// A pool record over `fd` (data and metadata on one device of `blocks`
// blocks): metadata allocation area [256, blocks) with bit 63, an in-memory
// super block, a root volume, a page cache. Not on the context's pool list
// unless `listed`.
struct test_pool {
  gvol* gv;
  pool* pl;
  explicit test_pool(gvol* g, int fd, uint64_t blocks, uint32_t pid = 7, bool listed = false) : gv(g) {
    pl = tw_new<pool>(nullptr, TW_MEMTYPE_GLOBAL);
    pl->pl_fd = pl->pl_mfd = fd;
    pl->pl_gvol = gv;
    pl->pl_rvol = tw_newVol(gv, pl);
    void* sb;
    tw_mallocBlockAligned(gv, pl->pl_rvol, &sb, TW_MEMTYPE_BLOCK);
    memset(sb, 0, TW_BLOCK_SIZE);
    pl->pl_super = static_cast<super*>(sb);
    pl->pl_super->sb_magic = TW_SUPER_MAGIC;
    pl->pl_super->sb_pid = pid;
    pl->pl_super->sb_version = 5;
    pl->pl_super->sb_tblocks = blocks;
    pl->pl_metaAllocationStartBlock = 256 | TW_META_BLOCK;
    pl->pl_metaAllocationEndBlock = blocks | TW_META_BLOCK;
    pl->pl_allocationStartBlock = 256;
    pl->pl_allocationEndBlock = blocks;
    tw_bcacheInit(pl, gv->gv_pcache_size, gv->gv_pclock_count);
    if (listed) {
      std::lock_guard<std::mutex> g(gv->gv_plock);
      pl->pl_next = gv->gv_pools;
      gv->gv_pools = pl;
    }
  }
  ~test_pool() {
    {
      std::lock_guard<std::mutex> g(gv->gv_plock);
      for (pool** pp = &gv->gv_pools; *pp != nullptr; pp = &(*pp)->pl_next)
        if (*pp == pl) {
          *pp = pl->pl_next;
          break;
        }
    }
    tw_freeChunks(pl);
    tw_destroyPages(gv, pl, true);
    tw_aioDone(&pl->pl_mctx, pl->pl_aioMCount);
    tw_aioDone(&pl->pl_pctx, pl->pl_paioCount);
    tw_unmapFree(gv, pl->pl_rvol, pl->pl_super, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
    tw_freeVolRecord(gv, pl->pl_rvol);
    tw_delete(nullptr, pl, TW_MEMTYPE_GLOBAL);
  }
  vol* rvol() const { return pl->pl_rvol; }
};

// Pool 5 on a sparse data file of `size` bytes in a fresh directory under
// test_dir(), opened by a store of its own with tw_pool (benchmarks and
// tests that want a whole pool without the test framework); closed and
// removed when the object goes.
struct pool_file {
  std::string dir;
  store* s = nullptr;
  pool* pl = nullptr;
  explicit pool_file(uint64_t size, const char* name = "pool") {
    std::string t = test_dir() + "/" + name + "_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    dir = t;
    s = new store();
    fflush(stderr);
    if (tw_pool(s->gv, 5, (dir + "/data").c_str(), size, nullptr, STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC,
                0) != 0)
      abort();
    pl = tw_getPool(s->gv, 5, true);
  }
  ~pool_file() {
    tw_poolClose(s->gv, pl);
    delete s;
    unlink((dir + "/data").c_str());
    rmdir(dir.c_str());
  }
  pool_file(const pool_file&) = delete;
  pool_file& operator=(const pool_file&) = delete;
};

}  // namespace tw_test
