// The read path: tw_pread on the caller's thread, or queued for the pool's
// reader thread, which takes each volume's queued reads in offset order,
// looks adjacent requests up together, orders them by position on the data
// device and reads runs of adjacent data blocks with one device read each
// (at most max_read_size blocks). Blocks without data are zero-filled,
// never read.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "vud/tw_btree.h"
#include "vud/tw_fsync.h"
#include "vud/tw_read.h"
#include "vud/tw_vol.h"

// One queued read.
struct readRequest {
  int64_t rd_off;       // first volume block
  uint64_t rd_pcount;   // blocks
  void* rd_cookie;      // readCallBack's cookie, or the waiting caller's condition
  void* rd_buf;
  tw_version* rd_versions;
  uint32_t* rd_crcs;
  const tw_emap* rd_emap;
  readRequest* rd_rnext;
  timeval rd_start;
  bool rd_done;  // a callback request from the start; a waiter's once its data is in
  uint64_t rd_blocks[];  // the data block of each volume block (TW_INVALID_BLOCK: none)
};

namespace {

size_t request_bytes(uint64_t pcount) { return sizeof(readRequest) + pcount * sizeof(uint64_t); }

// A batch of device reads of one volume: every request of the chain
// completes once all of them are in (ri_ioCount also holds the builder's
// reference while it adds reads).
struct tw_readIO : readIO {
  vol* ri_vol;
  readRequest* ri_read;
  iovec* ri_iov;
  uint32_t ri_iovcnt;
  uint64_t ri_bytes;  // the chain's bytes, read or zero-filled
};

// The version pair a block reports under the volume's start versions.
tw_version reported_version(const btentry& e, const tw_version& start) {
  if (e.be_cversion > start.tw_cversion) return {e.be_cversion, e.be_version};
  if (e.be_cversion == start.tw_cversion && e.be_version >= start.tw_version) return {e.be_cversion, e.be_version};
  return {0, 0};
}

tw_version start_versions(vol* v) {
  tw_vLock(v, false);
  const tw_version s{v->vl_header.vh_cversionStart, v->vl_header.vh_versionStart};
  tw_vUnlock(v);
  return s;
}

// Per-block results of `count` entries into the given arrays (any may be
// null); true when every block has data and they follow each other on the
// device.
bool fill_results(vol* v, const btentry* e, uint32_t count, uint64_t* blocks, uint32_t* crcs,
                  tw_version* versions, const tw_version& start) {
  const uint32_t zero = v->vl_gvol->gv_zeroBlockChecksum;
  bool consecutive = true;
  for (uint32_t i = 0; i < count; ++i) {
    const bool none = e[i].be_block == TW_INVALID_BLOCK;
    if (none || (i > 0 && e[i].be_block != e[i - 1].be_block + 1)) consecutive = false;
    if (blocks != nullptr) blocks[i] = e[i].be_block;
    if (crcs != nullptr) crcs[i] = none ? zero : e[i].be_crc;
    if (versions != nullptr) versions[i] = reported_version(e[i], start);
  }
  return consecutive;
}

void wake_reader(pool* pl) {
  std::lock_guard<std::mutex> g(pl->pl_rlock);
  pl->pl_readerTimeout.store(0);
  pl->pl_readPending = true;
  pl->pl_readerCond.notify_one();
}

// Reads the runs of device-adjacent blocks of `blocks` into `buf` on the
// calling thread; blocks without data are zero-filled.
void read_runs(vol* v, uint8_t* buf, const uint64_t* blocks, uint32_t count) {
  pool* pl = v->vl_pool;
  uint32_t run = 0;  // first block of the open run
  auto flush = [&](uint32_t end) {
    if (end > run)
      tw_readBlock(pl->pl_fd, v, blocks[run], size_t(end - run) * TW_BLOCK_SIZE, buf + size_t(run) * TW_BLOCK_SIZE,
                   pl->pl_allocationEndBlock);
  };
  pl->pl_dataReads.fetch_add(1);
  for (uint32_t i = 0; i < count; ++i) {
    if (blocks[i] == TW_INVALID_BLOCK) {
      flush(i);
      memset(buf + size_t(i) * TW_BLOCK_SIZE, 0, TW_BLOCK_SIZE);
      run = i + 1;
    } else if (i > run && blocks[i] != blocks[i - 1] + 1) {
      flush(i);
      run = i;
    }
  }
  flush(count);
  pl->pl_dataReads.fetch_sub(1);
}

ssize_t read_inline(vol* v, uint8_t* buf, uint64_t boff, uint32_t n, tw_version* versions, uint32_t* crcs,
                    const tw_emap* emap) {
  gvol* gv = v->vl_gvol;
  pool* pl = v->vl_pool;
  const bool check = crcs == nullptr && emap == nullptr;
  uint32_t* own = nullptr;
  if (crcs == nullptr) crcs = own = static_cast<uint32_t*>(tw_malloc(v, n * sizeof(uint32_t), TW_MEMTYPE_CRC));
  uint64_t* blocks = static_cast<uint64_t*>(tw_malloc(v, n * sizeof(uint64_t), TW_MEMTYPE_READ));
  const bool consecutive =
      emap != nullptr ? tw_copyEmap(v, boff, blocks, n, emap) : tw_offsetLookup(v, boff, n, blocks, crcs, versions, nullptr);
  if (consecutive) {
    pl->pl_dataReads.fetch_add(1);
    tw_readBlock(pl->pl_fd, v, blocks[0], size_t(n) * TW_BLOCK_SIZE, buf, pl->pl_allocationEndBlock);
    pl->pl_dataReads.fetch_sub(1);
  } else {
    read_runs(v, buf, blocks, n);
  }
  const bool ok = !check || tw_validateDataChecksum(gv, crcs, buf, n, boff, true);
  tw_free(v, blocks, n * sizeof(uint64_t), TW_MEMTYPE_READ);
  if (own != nullptr) tw_free(v, own, n * sizeof(uint32_t), TW_MEMTYPE_CRC);
  return ok ? ssize_t(n) * TW_BLOCK_SIZE : -1;
}

void free_request(vol* v, readRequest* r) { tw_free(v, r, request_bytes(r->rd_pcount), TW_MEMTYPE_READ); }

// The answer to a read of a volume being removed: a line and -1.
ssize_t refuse_removed(vol* v, uint64_t boff, uint32_t n) {
  tw_log("%ld Read of %u blocks at block %ld of volume %ld refused: the volume is being removed\n",
         long(v->vl_gvol->gv_identity), unsigned(n), long(boff), long(v->vl_header.vh_id));
  return -1;
}

ssize_t read_queued(vol* v, uint8_t* buf, uint64_t boff, uint32_t n, tw_version* versions, uint32_t* crcs,
                    void* cookie, const tw_emap* emap) {
  gvol* gv = v->vl_gvol;
  pool* pl = v->vl_pool;
  const uint64_t bytes = uint64_t(n) * TW_BLOCK_SIZE;
  // Left last, after every other local is gone: a volume being removed is
  // freed once its drain saw no caller here.
  struct caller {
    vol* v;
    explicit caller(vol* vol_) : v(vol_) { v->vl_readCallers.fetch_add(1, std::memory_order_relaxed); }
    ~caller() { v->vl_readCallers.fetch_sub(1, std::memory_order_release); }
    caller(const caller&) = delete;
    caller& operator=(const caller&) = delete;
  } inside(v);
  v->vl_readers.fetch_add(1);
  TQ_ASSERT((cookie == nullptr || gv->gv_readCallBack != nullptr) && "a queued read with a cookie needs readCallBack");
  // A waiting caller without CRCs or an extent map has its data checked
  // here; a caller with a cookie gets what it asked for and checks itself.
  const bool check = cookie == nullptr && crcs == nullptr && emap == nullptr;
  uint32_t* own = nullptr;
  if (check) crcs = own = static_cast<uint32_t*>(tw_malloc(v, n * sizeof(uint32_t), TW_MEMTYPE_CRC));
  std::condition_variable cond;
  readRequest* r = static_cast<readRequest*>(tw_malloc(v, request_bytes(n), TW_MEMTYPE_READ));
  r->rd_off = int64_t(boff);
  r->rd_pcount = n;
  r->rd_cookie = cookie != nullptr ? cookie : &cond;
  r->rd_buf = buf;
  r->rd_versions = versions;
  r->rd_crcs = crcs;
  r->rd_emap = emap;
  r->rd_rnext = nullptr;
  tw_statsBegin(&r->rd_start);
  r->rd_done = cookie != nullptr;
  if (v->vl_totalReadData.fetch_add(bytes) == 0) tw_statsAdd(v, TW_READS_WAITING, false, nullptr);
  bool wake = false;
  {
    std::unique_lock<std::mutex> g(v->vl_rlock);
    // A volume being removed takes no new read: its reader may already
    // have let it go, and nothing would ever answer the read. (Checked under
    // vl_rlock: the drain of tw_drainReads decides under it too, after the
    // flag was set.)
    if (v->vl_removed.load()) {
      g.unlock();
      v->vl_totalReadData.fetch_sub(bytes);
      v->vl_readers.fetch_sub(1);
      free_request(v, r);
      if (own != nullptr) tw_free(v, own, n * sizeof(uint32_t), TW_MEMTYPE_CRC);
      return refuse_removed(v, boff, n);
    }
    readRequest* last = v->vl_readsLast;
    if (last == nullptr) {
      v->vl_readsFirst = v->vl_readsLast = r;
    } else if (r->rd_off >= last->rd_off) {
      last->rd_rnext = r;
      v->vl_readsLast = r;
    } else {
      readRequest** pp = &v->vl_readsFirst;
      while ((*pp)->rd_off <= r->rd_off) pp = &(*pp)->rd_rnext;
      r->rd_rnext = *pp;
      *pp = r;
    }
    v->vl_rdata.fetch_add(bytes);
    if (!v->vl_readerWoken && v->vl_rdata.load() >= v->vl_reader_thresh) {
      v->vl_readerWoken = true;
      wake = true;
    }
  }
  const bool last_inside = v->vl_readers.fetch_sub(1) == 1;
  if (wake || (last_inside && pl->pl_readerTimeout.load() != 0)) wake_reader(pl);
  if (cookie != nullptr) return ssize_t(bytes);
  {
    std::unique_lock<std::mutex> g(v->vl_rlock);
    cond.wait(g, [r] { return r->rd_done; });
  }
  tw_statsAdd(v, TW_READ_DONE, false, &r->rd_start);
  free_request(v, r);
  const bool ok = !check || tw_validateDataChecksum(gv, crcs, buf, n, boff, true);
  if (own != nullptr) tw_free(v, own, n * sizeof(uint32_t), TW_MEMTYPE_CRC);
  return ok ? ssize_t(bytes) : -1;
}

// ---- The reader thread ----

void read_done(vol* v, readRequest* r) {
  if (r->rd_done) {
    v->vl_gvol->gv_readCallBack(r->rd_cookie);
    tw_statsAdd(v, TW_READ_DONE, false, &r->rd_start);
    free_request(v, r);
    return;
  }
  std::lock_guard<std::mutex> g(v->vl_rlock);
  r->rd_done = true;
  static_cast<std::condition_variable*>(r->rd_cookie)->notify_one();
}

// Completes every request of the batch's chain and frees the batch.
void respond(pool*, readIO* base) {
  tw_readIO* rio = static_cast<tw_readIO*>(base);
  vol* v = rio->ri_vol;
  tw_statsAdd(v, TW_RIO_DONE, false, nullptr);
  for (readRequest* r = rio->ri_read; r != nullptr;) {
    readRequest* next = r->rd_rnext;
    read_done(v, r);
    r = next;
  }
  if (v->vl_totalReadData.fetch_sub(rio->ri_bytes) == rio->ri_bytes) tw_statsAdd(v, TW_READS_PENDING, false, nullptr);
  if (rio->ri_iov != nullptr) tw_free(v, rio->ri_iov, rio->ri_iovcnt * sizeof(iovec), TW_MEMTYPE_IOV);
  tw_delete(v, rio, TW_MEMTYPE_RIO);
  // A volume leaving the reader waits for its last read (tw_drainReads);
  // the record stays until this pass ends (pl_rpass).
  if (v->vl_threadsExit.load()) {
    std::lock_guard<std::mutex> g(v->vl_rlock);
    v->vl_readerCond.notify_all();
  }
}

// Drops the builder's hold: the batch is answered here when no device read
// is left in flight, else by the completion of the last one.
void release_batch(pool* pl, tw_readIO* rio) {
  TQ_ASSERT(rio->ri_ioCount != 0);
  if (--rio->ri_ioCount != 0) return;
  // Every read was reaped before the hold went: the sizes were not compared
  // at the last completion.
  if (rio->ri_rsize != rio->ri_size) tw_error(rio->ri_vol, 0, int64_t(rio->ri_size / TW_BLOCK_SIZE), int64_t(rio->ri_rsize), true);
  respond(pl, rio);
}

// Orders a group by the data block of each request's first block; requests
// starting without data go last, in their order.
readRequest* sort_group(readRequest* list) {
  std::vector<readRequest*> rs;
  for (readRequest* r = list; r != nullptr; r = r->rd_rnext) rs.push_back(r);
  std::stable_sort(rs.begin(), rs.end(), [](const readRequest* a, const readRequest* b) {
    return a->rd_blocks[0] < b->rd_blocks[0];  // TW_INVALID_BLOCK is the largest
  });
  for (size_t i = 0; i + 1 < rs.size(); ++i) rs[i]->rd_rnext = rs[i + 1];
  rs.back()->rd_rnext = nullptr;
  return rs.front();
}

// Serves one volume's taken reads (a chain in offset order).
void serve(pool* pl, vol* v, readRequest* list) {
  gvol* gv = pl->pl_gvol;
  const uint32_t max = gv->gv_max_read_size;
  const bool async = pl->pl_rctx != 0;
  // Groups: a request with an extent map alone, else requests that follow
  // each other in the volume, up to `max` blocks, looked up together.
  uint64_t total_blocks = 0, total_requests = 0;
  readRequest* sorted = nullptr;
  readRequest** tail = &sorted;
  for (readRequest* r = list; r != nullptr;) {
    readRequest* last = r;
    uint64_t blocks = r->rd_pcount;
    bool consecutive;
    if (r->rd_emap != nullptr) {
      tw_statsAdd(v, TW_READ_EMAP, false, nullptr);
      consecutive = tw_copyEmap(v, uint64_t(r->rd_off), r->rd_blocks, uint32_t(r->rd_pcount), r->rd_emap);
    } else {
      for (readRequest* n = last->rd_rnext; n != nullptr && n->rd_emap == nullptr &&
                                            n->rd_off == last->rd_off + int64_t(last->rd_pcount) &&
                                            blocks + n->rd_pcount <= max;
           n = n->rd_rnext) {
        last = n;
        blocks += n->rd_pcount;
      }
      tw_statsAdd(v, TW_READ_EMAP_LOOKUP, false, nullptr);
      readRequest* after = last->rd_rnext;
      last->rd_rnext = nullptr;
      consecutive = tw_offsetLookup(v, uint64_t(r->rd_off), uint32_t(blocks), nullptr, nullptr, nullptr, r);
      last->rd_rnext = after;
    }
    readRequest* next = last->rd_rnext;
    last->rd_rnext = nullptr;
    readRequest* group = consecutive || r == last ? r : sort_group(r);
    *tail = group;
    for (readRequest* g = group; g != nullptr; g = g->rd_rnext) {
      tail = &g->rd_rnext;
      total_blocks += g->rd_pcount;
      ++total_requests;
    }
    r = next;
  }
  // One batch: runs of blocks adjacent on the device, each one device read
  // of at most `max` blocks (and IOV_MAX pieces); pieces adjacent in the
  // same buffer share an iovec entry.
  tw_readIO* rio = tw_new<tw_readIO>(v, TW_MEMTYPE_RIO);
  rio->ri_vol = v;
  rio->ri_read = sorted;
  rio->ri_ioCount = 1;
  rio->ri_done = &respond;
  rio->ri_bytes = total_blocks * TW_BLOCK_SIZE;
  rio->ri_iovcnt = uint32_t(total_blocks);
  rio->ri_iov = static_cast<iovec*>(tw_zalloc(v, rio->ri_iovcnt * sizeof(iovec), TW_MEMTYPE_IOV));
  uint32_t first = 0, used = 0;  // the open run's first entry, entries used
  uint64_t run_block = TW_INVALID_BLOCK, run_count = 0;
  auto issue = [&] {
    if (run_count == 0) return;
    const iovec* iov = rio->ri_iov + first;
    const int cnt = int(used - first);
    tw_statsAdd(v, TW_RIO_READ, false, nullptr);
    rio->ri_size += run_count * TW_BLOCK_SIZE;
    if (async) {
      rio->ri_ioCount++;
      v->vl_reads.fetch_add(1);
      v->vl_totalRead.fetch_add(run_count * TW_BLOCK_SIZE);
      tw_readBlocksAsync(pl->pl_fd, pl, iov, rio, cnt, run_block, pl->pl_allocationEndBlock);
      tw_asyncReadWait(pl, false, true);
    } else {
      tw_readBlocks(v, iov, cnt, run_block, run_count, pl->pl_allocationEndBlock);
      rio->ri_rsize += run_count * TW_BLOCK_SIZE;
    }
    first = used;
    run_count = 0;
    run_block = TW_INVALID_BLOCK;
  };
  for (readRequest* r = sorted; r != nullptr; r = r->rd_rnext) {
    uint8_t* buf = static_cast<uint8_t*>(r->rd_buf);
    for (uint64_t i = 0; i < r->rd_pcount; ++i) {
      const uint64_t b = r->rd_blocks[i];
      uint8_t* at = buf + i * TW_BLOCK_SIZE;
      if (b == TW_INVALID_BLOCK) {
        issue();
        memset(at, 0, TW_BLOCK_SIZE);
        continue;
      }
      if (run_count != 0 && (b != run_block + run_count || run_count == max || used - first == IOV_MAX)) issue();
      if (run_count == 0) run_block = b;
      iovec* prev = used > first ? &rio->ri_iov[used - 1] : nullptr;
      if (prev != nullptr && static_cast<uint8_t*>(prev->iov_base) + prev->iov_len == at) {
        prev->iov_len += TW_BLOCK_SIZE;
      } else {
        rio->ri_iov[used++] = iovec{at, TW_BLOCK_SIZE};
      }
      ++run_count;
    }
  }
  issue();
  (void)total_requests;
  release_batch(pl, rio);
}

// Takes the volume's queued reads when it is due: the reader slept in this
// pass, or the volume's threshold woke it, or the reader is ending.
readRequest* take_reads(vol* v, bool slept, bool timed_out, bool ending) {
  std::lock_guard<std::mutex> g(v->vl_rlock);
  if (v->vl_readsFirst == nullptr) return nullptr;
  if (!(slept || ending || v->vl_readerWoken || v->vl_threadsExit.load())) return nullptr;
  readRequest* list = v->vl_readsFirst;
  v->vl_readsFirst = v->vl_readsLast = nullptr;
  const uint64_t taken = v->vl_rdata.exchange(0);
  v->vl_readerWoken = false;
  // The threshold follows the load: down to what a timed-out wait
  // gathered, up to what a threshold wake-up found, never above the
  // configured one.
  const uint64_t cap = v->vl_gvol->gv_reader_thresh;
  if (timed_out) {
    if (taken < v->vl_reader_thresh) v->vl_reader_thresh = std::max<uint64_t>(taken, TW_BLOCK_SIZE);
  } else if (taken > v->vl_reader_thresh) {
    v->vl_reader_thresh = std::min(taken, cap);
  }
  return list;
}

void reader(pool* pl) {
  gvol* gv = pl->pl_gvol;
  tw_set_sched();
  if (pl->pl_directIO) tw_aioInit(TW_AIO_EVENTS, &pl->pl_rctx);
  std::vector<vol*> vols;
  bool idle_timeout = false;  // the last sleep timed out and found nothing
  for (;;) {
    bool slept = false, timed_out = false;
    const bool ending = pl->pl_threadsExit.load();
    {
      std::unique_lock<std::mutex> g(pl->pl_rlock);
      if (idle_timeout) pl->pl_readerTimeout.store(60);
      // Reads in flight while nothing waits: take their completions.
      while (!pl->pl_readPending && !ending && pl->pl_aioRCount != 0) {
        g.unlock();
        {
          std::lock_guard<std::mutex> pass(pl->pl_rpass);
          tw_statsAdd(pl->pl_rvol, TW_READ_IOWAIT, false, nullptr);
          tw_asyncReadWait(pl, false, false);
        }
        g.lock();
      }
      if (!pl->pl_readPending && !ending && !pl->pl_threadsExit.load()) {
        timespec dl;
        tw_addSleepInterval(pl->pl_readerTimeout.load(), gv->gv_reader_interval, &dl);
        const auto until = std::chrono::steady_clock::time_point(std::chrono::seconds(dl.tv_sec) +
                                                                 std::chrono::nanoseconds(dl.tv_nsec));
        timed_out = !pl->pl_readerCond.wait_until(
            g, until, [pl] { return pl->pl_readPending || pl->pl_threadsExit.load(); });
        tw_statsAdd(pl->pl_rvol, TW_READER_SLEPT, false, nullptr);
        slept = true;
      }
      pl->pl_readPending = false;
      pl->pl_readerTimeout.store(0);
    }
    // The pass holds pl_rpass from before it copies the list until it is
    // done with every volume of the copy: a volume taken off the list is
    // given up only once no pass can still touch it (tw_drainReads).
    std::lock_guard<std::mutex> pass(pl->pl_rpass);
    {
      std::lock_guard<std::mutex> g(pl->pl_rlock);
      vols.clear();
      for (vol* v = pl->pl_rlist; v != nullptr; v = v->vl_rnext) vols.push_back(v);
    }
    bool served = false;
    for (vol* v : vols) {
      readRequest* list = take_reads(v, slept, timed_out, ending);
      if (list == nullptr) continue;
      served = true;
      serve(pl, v, list);
    }
    idle_timeout = timed_out && !served;
    if (ending && !served) break;
  }
  std::lock_guard<std::mutex> pass(pl->pl_rpass);
  tw_asyncReadWait(pl, true, false);
  tw_aioDone(&pl->pl_rctx, pl->pl_aioRCount);
}

}  // namespace

bool tw_offsetLookup(vol* v, uint64_t boff, uint32_t count, uint64_t* blocks, uint32_t* crcs, tw_version* versions,
                     readRequest* read) {
  btentry* e = static_cast<btentry*>(tw_zalloc(v, count * sizeof(btentry), TW_MEMTYPE_BTENTRY));
  const bool want_versions = versions != nullptr || read != nullptr;
  tw_btreeLookup(v, boff, count, e, want_versions);
  const tw_version start = want_versions ? start_versions(v) : tw_version{0, 0};
  bool consecutive;
  if (read == nullptr) {
    consecutive = fill_results(v, e, count, blocks, crcs, versions, start);
  } else {
    consecutive = fill_results(v, e, count, nullptr, nullptr, nullptr, start);
    uint32_t at = 0;
    for (readRequest* r = read; r != nullptr && at < count; r = r->rd_rnext) {
      TQ_ASSERT(at + r->rd_pcount <= count);
      fill_results(v, e + at, uint32_t(r->rd_pcount), r->rd_blocks, r->rd_crcs, r->rd_versions, start);
      tw_statsAdd(v, TW_READ_EMAP_DONE, false, nullptr);
      at += uint32_t(r->rd_pcount);
    }
    TQ_ASSERT(at == count && "a lookup for more blocks than its requests hold");
  }
  tw_free(v, e, count * sizeof(btentry), TW_MEMTYPE_BTENTRY);
  return consecutive;
}

void tw_drainReads(vol* v) {
  pool* pl = v->vl_pool;
  std::unique_lock<std::mutex> g(v->vl_rlock);
  while (v->vl_readsFirst != nullptr || v->vl_totalReadData.load() != 0 || v->vl_readers.load() != 0 ||
         v->vl_readCallers.load(std::memory_order_acquire) != 0) {
    g.unlock();
    wake_reader(pl);
    g.lock();
    // Woken by the answer of the volume's last read; the time-out covers a
    // caller still inside the queueing step or freeing its answered request.
    v->vl_readerCond.wait_for(g, std::chrono::milliseconds(5));
  }
}

void tw_releaseReader(vol* v) {
  // A pass that copied the list before the volume left it ends first.
  std::lock_guard<std::mutex> pass(v->vl_pool->pl_rpass);
}

ssize_t tw_pread(uint64_t vid, void* buf, int count, uint64_t offset, tw_version* versions, uint32_t* crcs,
                 void* cookie, tw_emap* emap) {
  vol* v = tw_volOf(vid);
  gvol* gv = v->vl_gvol;
  timeval start;
  tw_statsBegin(&start);
  TQ_ASSERT(offset % TW_BLOCK_SIZE == 0 && "a read at an offset that is not a block's");
  if (v->vl_removed.load()) {
    const ssize_t rc = refuse_removed(v, offset / TW_BLOCK_SIZE, uint32_t(std::max(count, 0) / TW_BLOCK_SIZE));
    tw_statsAdd(v, TW_READ, true, &start);
    return rc;
  }
  TQ_ASSERT(tw_volActive(v) && "a read of a volume that is not active");
  TQ_ASSERT(count > 0 && count % TW_BLOCK_SIZE == 0 && uint64_t(count) / TW_BLOCK_SIZE <= gv->gv_max_read_size &&
            "a read of no block, a part of a block or more than max_read_size");
  const uint64_t size = v->vl_header.vh_size;
  if (offset >= size) return 0;
  uint64_t bytes = std::min<uint64_t>(uint64_t(count), size - offset);
  bytes -= bytes % TW_BLOCK_SIZE;
  if (bytes == 0) return 0;
  const uint64_t boff = offset / TW_BLOCK_SIZE;
  const uint32_t n = uint32_t(bytes / TW_BLOCK_SIZE);
  uint8_t* b = static_cast<uint8_t*>(buf);
  const ssize_t rc = gv->gv_asyncRead ? read_queued(v, b, boff, n, versions, crcs, cookie, emap)
                                      : read_inline(v, b, boff, n, versions, crcs, emap);
  tw_statsAdd(v, TW_READ, rc < 0, &start);
  return rc;
}

void tw_readInstallThreads() {
  // A body a test put in place stays.
  if (tw_poolThreads.reader == nullptr) tw_poolThreads.reader = &reader;
}
