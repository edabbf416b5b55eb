// Memory accounting: every allocation of the store is counted per volume and
// memory type (or process-wide for global records), so that freeing a volume
// and stopping the store can prove that all was returned. Block buffers are
// anonymous mappings recycled through a bounded pool of spare buffers.
//
// Counters are atomic; the buffer pool is guarded by gv_dlock. A failed heap
// allocation or mapping ends the process with a line saying so; a counter
// that would fall below zero is a broken invariant.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include "vud/tw_internal.h"
#include "vud/tw_io.h"

tw_mem_t tw_mem;

// Indexed by memory type, so the order must follow tw_memTypes; a type added there needs its label
// at the same position here.
const char* const tw_memTypeLabels[TW_MEMTYPE_MAX] = {
    "GLOBAL", "PCLOCK",  "EXTENT", "BCACHE",     "BLOCK", "PAGE",    "DATA",        "TRANP",   "JIOVEC",
    "JBUF",   "CHECKSUM", "READ",  "CHUNKCACHE", "CHUNK", "WRITES",  "IOV",         "REPLAY",  "IOCB",
    "STATS",  "CRC",     "BUFPOOL", "EMAP_COOKIE", "BTENTRY", "WIO", "RIO", "TASK"};

namespace {

std::atomic<bool> g_memStatsEnabled{true};

gvol* gvol_of(vol* v) { return v != nullptr ? v->vl_gvol : nullptr; }

uint64_t identity_of(vol* v) {
  gvol* gv = gvol_of(v);
  return gv != nullptr ? gv->gv_identity : 0;
}

// Subtracts n from a counter that must hold at least n.
void sub_checked(std::atomic<uint64_t>& c, uint64_t n) {
  // fetch_sub returns the value before the subtraction, so the check needs no second read that
  // another thread could disturb: taking 24 from a counter at 8 sees old = 8 and asserts.
  uint64_t old = c.fetch_sub(n, std::memory_order_relaxed);
  TQ_ASSERT(old >= n);
}

// Bytes go to the volume and, when it has one, to its store; the allocation count is kept per type
// on the volume alone. Without a volume only TW_MEMTYPE_GLOBAL is accepted, because the
// process-wide counters have no split by type.
void account_alloc(vol* v, size_t size, tw_memTypes type) {
  TQ_ASSERT(type < TW_MEMTYPE_MAX);
  if (!g_memStatsEnabled.load(std::memory_order_relaxed)) return;
  if (v != nullptr) {
    v->vl_memory.fetch_add(size, std::memory_order_relaxed);
    if (gvol* gv = gvol_of(v)) gv->gv_memory.fetch_add(size, std::memory_order_relaxed);
    v->vl_malloc[type].fetch_add(1, std::memory_order_relaxed);
  } else {
    TQ_ASSERT(type == TW_MEMTYPE_GLOBAL);
    tw_mem.m_globalMemory.fetch_add(size, std::memory_order_relaxed);
    tw_mem.m_globalMalloc.fetch_add(1, std::memory_order_relaxed);
  }
}

// Mirrors account_alloc and must get the same volume, size and type. The free is counted first and
// then compared: after one allocation, a second free makes freed 2 against 1 and asserts before
// any bytes are subtracted.
void account_free(vol* v, size_t size, tw_memTypes type) {
  TQ_ASSERT(type < TW_MEMTYPE_MAX);
  TQ_ASSERT(size != 0 || type == TW_MEMTYPE_GLOBAL);
  if (!g_memStatsEnabled.load(std::memory_order_relaxed)) return;
  if (v != nullptr) {
    uint64_t freed = v->vl_free[type].fetch_add(1, std::memory_order_relaxed) + 1;
    TQ_ASSERT(freed <= v->vl_malloc[type].load(std::memory_order_relaxed));
    sub_checked(v->vl_memory, size);
    if (gvol* gv = gvol_of(v)) sub_checked(gv->gv_memory, size);
  } else {
    TQ_ASSERT(type == TW_MEMTYPE_GLOBAL);
    uint64_t freed = tw_mem.m_globalFree.fetch_add(1, std::memory_order_relaxed) + 1;
    TQ_ASSERT(freed <= tw_mem.m_globalMalloc.load(std::memory_order_relaxed));
    sub_checked(tw_mem.m_globalMemory, size);
  }
}

// Reports ENOMEM whatever errno holds, and exits with it as the process status. Callers rely on it
// not returning and do not check for null afterwards.
[[noreturn]] void out_of_memory(vol* v, const char* what, size_t size) {
  tw_log("%lu %s of %zu bytes failed: %s\n", identity_of(v), what, size, strerror(ENOMEM));
  tw_exit(ENOMEM);
}

void* map_block(vol* v, size_t size) {
  void* p = tw_io().mmap(size);
  if (p == MAP_FAILED || p == nullptr) out_of_memory(v, "mmap", size);
  return p;
}

}  // namespace

void tw_memStatsEnable() { g_memStatsEnabled.store(true); }

// Counting comes before the allocation and is never undone on failure, since a failure ends the
// process.
void* tw_malloc(vol* v, size_t size, tw_memTypes type) {
  account_alloc(v, size, type);
  void* p = tw_io().malloc(size);
  if (p == nullptr) out_of_memory(v, "malloc", size);
  return p;
}

void* tw_zalloc(vol* v, size_t size, tw_memTypes type) {
  void* p = tw_malloc(v, size, type);
  memset(p, 0, size);
  return p;
}

// Nothing stored with the allocation tells its size or type, so the caller must repeat those given
// to tw_malloc; a wrong size leaves the byte counters off even though the counts balance.
void tw_free(vol* v, void* ptr, size_t size, tw_memTypes type) {
  free(ptr);
  account_free(v, size, type);
}

// Maps directly and never takes a spare buffer, as the pool holds only buffers of TW_BLOCK_SIZE.
// Release it through tw_unmapFree, not tw_free, which would hand a mapping to the heap.
void tw_mallocBlockAlignedSize(vol* v, void** out, size_t size, tw_memTypes type) {
  *out = map_block(v, size);
  account_alloc(v, size, type);
}

// Takes the newest spare buffer if there is one, else maps a new one; a null gv skips the pool. A
// recycled buffer is not cleared here, so callers must not count on zeros.
void tw_mallocBlockAligned(gvol* gv, vol* v, void** out, tw_memTypes type) {
  void* buf = nullptr;
  tw_dbuf* node = nullptr;
  if (gv != nullptr) {
    std::lock_guard<std::mutex> g(gv->gv_dlock);
    if ((node = gv->gv_dataBufPool) != nullptr) {
      gv->gv_dataBufPool = node->db_next;
      gv->gv_dataBufCount--;
      gv->gv_reused.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // The list node was needed only while the buffer was spare. It is freed after gv_dlock is
  // released, and the buffer is then charged to the new owner.
  if (node != nullptr) {
    buf = node->db_buf;
    tw_free(nullptr, node, sizeof(tw_dbuf), TW_MEMTYPE_GLOBAL);
  } else {
    buf = map_block(v, TW_BLOCK_SIZE);
  }
  account_alloc(v, TW_BLOCK_SIZE, type);
  *out = buf;
}

void tw_unmapFree(gvol* gv, vol* v, void* ptr, size_t size, tw_memTypes type) {
  TQ_ASSERT(size != 0 || type == TW_MEMTYPE_GLOBAL);
  bool pooled = false;
  if (gv != nullptr && size == TW_BLOCK_SIZE && !gv->gv_stopping.load()) {
    // The node is allocated before gv_dlock is taken, which keeps the heap call out of the lock.
    // If the pool turns out to be full, the node is freed again and the buffer unmapped.
    tw_dbuf* node = static_cast<tw_dbuf*>(tw_malloc(nullptr, sizeof(tw_dbuf), TW_MEMTYPE_GLOBAL));
    node->db_buf = ptr;
    {
      std::lock_guard<std::mutex> g(gv->gv_dlock);
      if (gv->gv_dataBufCount < TW_BUFPOOL_MAX) {
        node->db_next = gv->gv_dataBufPool;
        gv->gv_dataBufPool = node;
        gv->gv_dataBufCount++;
        pooled = true;
      }
    }
    if (!pooled) tw_free(nullptr, node, sizeof(tw_dbuf), TW_MEMTYPE_GLOBAL);
  }
  if (!pooled) munmap(ptr, size);
  // The volume is credited even when the buffer stays mapped in the pool: spare buffers belong to
  // no volume, so they cannot upset its leak check.
  account_free(v, size, type);
}

void tw_releaseBufPool(gvol* gv) {
  std::lock_guard<std::mutex> g(gv->gv_dlock);
  while (tw_dbuf* node = gv->gv_dataBufPool) {
    gv->gv_dataBufPool = node->db_next;
    munmap(node->db_buf, TW_BLOCK_SIZE);
    tw_free(nullptr, node, sizeof(tw_dbuf), TW_MEMTYPE_GLOBAL);
    gv->gv_dataBufCount--;
  }
  TQ_ASSERT(gv->gv_dataBufCount == 0);
}

// Type 0 is TW_MEMTYPE_GLOBAL, which is normally counted in tw_mem, so the loop starts at 1. The
// byte check also catches a free whose size differs from its allocation, where the counts still
// match.
void tw_checkMemStats(vol* v) {
  for (uint32_t t = 1; t < TW_MEMTYPE_MAX; ++t) TQ_ASSERT(v->vl_malloc[t].load() == v->vl_free[t].load());
  TQ_ASSERT(v->vl_memory.load() == 0);
}

void tw_displayGlobalMemStats() {
  const uint64_t in_use = tw_mem.m_globalMemory.load();
  if (in_use == 0) return;
  tw_log("\tGlobal Allocated %ld Freed %ld Total in use %ld bytes\n", long(tw_mem.m_globalMalloc.load()),
         long(tw_mem.m_globalFree.load()), long(in_use));
}

void tw_displayMemStats(vol* v) {
  const uint64_t in_use = v->vl_memory.load();
  if (in_use == 0) return;
  // ctime_r needs room for 26 bytes, and its text ends in a newline of its own.
  char when[32];
  time_t now = time(nullptr);
  ctime_r(&now, when);
  tw_log("\n\nMemory Stats for vol %p with index %ld at %s\n", static_cast<void*>(v),
         long(v->vl_header.vh_id), when);
  for (uint32_t t = 1; t < TW_MEMTYPE_MAX; ++t) {
    const uint64_t a = v->vl_malloc[t].load(), f = v->vl_free[t].load();
    if (a == 0) continue;
    tw_log("\t%s Allocated %ld Freed %ld in use %ld\n", tw_memTypeLabels[t], long(a), long(f), long(a - f));
  }
  tw_log("\n\tTotal memory in use %ld bytes\n\n", long(in_use));
}
