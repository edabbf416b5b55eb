// Request statistics per volume: per kind a count, a failure count and the
// total, longest and shortest duration, printed on demand and when a volume
// record is freed. Off, they cost one flag test.
//
// Untimed updates are atomic increments; timed updates and the clear after
// a display take the record's s_lock. Printing walks pools under gv_plock
// and their volumes under pl_vlock.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "vud/tw_internal.h"
#include "vud/tw_io.h"

// Collects request counts and durations in a stats record attached to a volume and logs them as a
// table. A caller stamps a start time with tw_statsBegin; tw_statsAdd turns it into a duration and
// stamps it again, so one timeval can time successive phases. Displaying a volume resets its
// entries, so each table covers the time since the one before. The flag must be on when a volume's
// record is set up for it to get stats, and must stay on until tw_statsDeinit. Labels are indexed
// by request kind, so their order must follow the tw_stats values.
const char* const tw_statLabels[TW_REQUEST_MAX] = {
    "POOL", "JOURNAL", "REPLAY", "CREATE", "MODIFY", "DELETE", "UPDATE_VERSION", "GET_OFFSETS", "FSYNC",
    "FALLOCATE", "DIFF", "STABLE", "USAGE", "POOL_USAGE", "PRESIZE", "PROCESS_UPDATES", "FLUSH_JOURNAL",
    "WRITES_PENDING", "WRITES_WAITING", "WRITER_SLEPT", "WRITE", "WRITE_ADD_BUF", "WRITE_CALL_DONE",
    "WRITE_FLUSH_DONE", "WRITE_ALLOCATE", "WRITE_ALLOCATE_DONE", "WRITE_IOVEC_COPY", "WRITE_IOVEC_FRAG",
    "WRITE_WAIT", "WRITE_IOWAIT", "WRITE_RESPOND", "UPDATE_BTREE", "WRITE_REQUEST_DONE",
    "WRITE_JOURNAL_SPACE", "UPDATER_PROCESS", "UPDATE_COMMIT", "WIO_WRITE", "WIO_SUBMIT", "WIO_QUEUED",
    "WIO_COMPLETE", "WIO_DONE", "WIO_QUEUE_FULL", "READS_WAITING", "READS_PENDING", "READER_SLEPT", "READ",
    "READ_EMAP", "READ_EMAP_LOOKUP", "READ_EMAP_DONE", "READ_DONE", "RIO_READ", "RIO_DONE",
    "RIO_QUEUE_FULL", "READ_IOWAIT", "JOURNAL_WRITE_WAIT", "JOURNAL_WRITE", "SYNC", "JOURNAL_SYNC",
    "META_READ", "META_WRITE", "EMAP", "CHECK_SUM", "VCLOSE", "CLOSE", "JOURNAL_FLUSH_SEG",
    "JOURNAL_FLUSH_PAGES", "BTREE_REMOVE_LEAF", "BTREE_REMOVE_BLOCK", "TRASHCAN_BLOCK", "TRASHCAN_COMMIT",
    "TRASHCAN_PROCESS"};

namespace {

std::atomic<bool> g_statsEnabled{false};

bool shorter(const timeval& a, const timeval& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

void now(timeval* tv) { tw_io().gettimeofday(tv); }

// ctime_r needs at least 26 bytes in out and ends the text with a newline of its own.
void print_ctime(char* out) {
  time_t t = time(nullptr);
  ctime_r(&t, out);
}

}  // namespace

void tw_statsEnable(bool on) { g_statsEnabled.store(on); }
// Relaxed is enough because the flag publishes no other data; a thread may merely notice a switch
// a little late.
bool tw_statsEnabled() { return g_statsEnabled.load(std::memory_order_relaxed); }

void tw_statsNew(vol* v) {
  if (!tw_statsEnabled()) return;
  v->vl_stats = tw_new<stats>(v, TW_MEMTYPE_STATS);
}

// With the flag off the volume must never have been given stats, which the assertion checks.
// Otherwise the last figures are logged before the record goes, and the pointer is nulled so that
// a later tw_statsAdd returns early.
void tw_statsDeinit(vol* v) {
  if (!tw_statsEnabled()) {
    TQ_ASSERT(v->vl_stats == nullptr);
    return;
  }
  tw_displayStats(v);
  if (v->vl_stats != nullptr) tw_delete(v, v->vl_stats, TW_MEMTYPE_STATS);
  v->vl_stats = nullptr;
}

// Takes no lock itself: tw_displayStats calls it with s_lock held, and a std::mutex cannot be
// locked twice by one thread.
void tw_statsClear(stats* s) {
  for (auto& e : s->s_entries) {
    e.s_count.store(0, std::memory_order_relaxed);
    e.s_err.store(0, std::memory_order_relaxed);
    e.s_max = e.s_min = e.s_total = timeval{};
  }
}

void tw_statsBegin(timeval* start) {
  if (!tw_statsEnabled()) return;
  now(start);
}

// A null start only counts the request; otherwise the time since *start is also added to the total
// and weighed against both extremes.
void tw_statsAdd(vol* v, tw_stats type, bool err, timeval* start) {
  if (!tw_statsEnabled() || v == nullptr || v->vl_stats == nullptr) return;
  TQ_ASSERT(type < TW_REQUEST_MAX);
  stats* s = v->vl_stats;
  tw_stat_entry& e = s->s_entries[type];
  if (start == nullptr) {
    e.s_count.fetch_add(1, std::memory_order_relaxed);
    if (err) e.s_err.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  timeval t;
  now(&t);
  timeval el{t.tv_sec - start->tv_sec, t.tv_usec - start->tv_usec};
  // Borrows a second when the microseconds go negative: from 5.900000 to 7.100000 gives 2 s and
  // -800000 us, which becomes 1.200000.
  if (el.tv_usec < 0) {
    el.tv_sec -= 1;
    el.tv_usec += 1000000;
  }
  *start = t;
  std::lock_guard<std::mutex> g(s->s_lock);
  e.s_total.tv_sec += el.tv_sec;
  e.s_total.tv_usec += el.tv_usec;
  // One carry suffices, as both addends are below a second in microseconds: 1.700000 plus 0.500000
  // gives 1 s and 1200000 us, stored as 2.200000.
  if (e.s_total.tv_usec > 999999) {
    e.s_total.tv_sec += 1;
    e.s_total.tv_usec -= 1000000;
  }
  if (shorter(e.s_max, el)) e.s_max = el;
  // A cleared minimum is zero, which no duration undercuts, so the first one is taken by the count
  // test. The count must therefore be raised only after this line.
  if (e.s_count.load(std::memory_order_relaxed) == 0 || shorter(el, e.s_min)) e.s_min = el;
  e.s_count.fetch_add(1, std::memory_order_relaxed);
  if (err) e.s_err.fetch_add(1, std::memory_order_relaxed);
}

// Without overwrite, a dst whose tv_usec is not 0 is kept. The lock stays empty when there is no
// volume or no stats record.
void tw_statsCopy(const timeval* src, timeval* dst, bool overwrite, vol* v) {
  if (!tw_statsEnabled()) return;
  std::unique_lock<std::mutex> g;
  if (v != nullptr && v->vl_stats != nullptr) g = std::unique_lock<std::mutex>(v->vl_stats->s_lock);
  if (overwrite || dst->tv_usec == 0) *dst = *src;
}

void tw_displayStats(vol* v) {
  if (!tw_statsEnabled()) return;
  char when[32];
  print_ctime(when);
  tw_log("\n\nStats for volume %p with root %ld id %ld at %s\n", static_cast<void*>(v),
         long(v->vl_header.vh_root), long(v->vl_header.vh_id), when);
  if (v->vl_pool != nullptr && v->vl_pool->pl_super != nullptr) {
    char created[32];
    time_t ct = time_t(v->vl_pool->pl_super->sb_ctime);
    ctime_r(&ct, created);
    tw_log("\tVolume created at %s", created);
  }
  if (stats* s = v->vl_stats) {
    std::lock_guard<std::mutex> g(s->s_lock);
    tw_log("\t\tRequest:\tTotal\t\tFailed\t  Average\tMax\t\t Min\n\n");
    for (uint32_t k = 0; k < TW_REQUEST_MAX; ++k) {
      const tw_stat_entry& e = s->s_entries[k];
      const uint64_t count = e.s_count.load(std::memory_order_relaxed);
      // Also keeps the division below from dividing by zero.
      if (count == 0) continue;
      // Averaged in whole microseconds: 3.500000 over 2 requests gives 1750000, printed as
      // 1.750000.
      const uint64_t avg = (uint64_t(e.s_total.tv_sec) * 1000000 + uint64_t(e.s_total.tv_usec)) / count;
      tw_log("%23s: %10ld\t%10ld\t%2lds.%06ldu\t%lds.%06ldu\t%2lds.%06ldu\n", tw_statLabels[k], long(count),
             long(e.s_err.load(std::memory_order_relaxed)), long(avg / 1000000), long(avg % 1000000),
             long(e.s_max.tv_sec), long(e.s_max.tv_usec), long(e.s_min.tv_sec), long(e.s_min.tv_usec));
    }
    tw_log("\n\t\tBlocks in use %ld\n", long(v->vl_header.vh_blocks));
    tw_log("\n\n");
    // Still under s_lock, so no timed update can fall between the printing and the reset.
    tw_statsClear(s);
  }
  if (v->vl_rseq.load() != 0) {
    tw_log("rseq %ld wseq %ld cseq %ld fseq %ld iseq %ld dseq %ld useq %ld level %d\n", long(v->vl_rseq.load()),
           long(v->vl_wseq.load()), long(v->vl_cseq.load()), long(v->vl_fseq.load()), long(v->vl_iseq.load()),
           long(v->vl_dseq.load()), long(v->vl_useq.load()), int(v->vl_header.vh_rlevel));
    tw_log("Writes - writes in queue %ld total writes pending %ld writes pending flush %ld pending updater %ld "
           "write threshold %ld\n",
           long(v->vl_wdata.load()), long(v->vl_flushData.load()), long(v->vl_fsyncData.load()),
           long(v->vl_flushedData.load()), long(v->vl_writer_thresh));
    tw_log("Reads - total read pending %ld reads in queue %ld  read threshold %ld\n",
           long(v->vl_totalReadData.load()), long(v->vl_rdata.load()), long(v->vl_reader_thresh));
  }
  // Each counter is loaded once, so the value tested for zero below is the one divided by. Unlike
  // the entries, these counters are not reset by a display.
  const uint64_t reads = v->vl_reads.load(), writes = v->vl_writes.load();
  tw_log("\t%ld meta reads (%ld reads for prefetch) %ld meta writes  %ld data reads %ld data writes\n",
         long(v->vl_mreads.load()), long(v->vl_prefetchReads.load()), long(v->vl_mwrites.load()), long(reads),
         long(writes));
  tw_log("\tavg read size %ld avg write size %ld\n", long(reads ? v->vl_totalRead.load() / reads : 0),
         long(writes ? v->vl_totalWrite.load() / writes : 0));
  tw_log("\n\n");
}

void tw_displayVolumeStats(vol* v) {
  tw_displayMemStats(v);
  tw_displayStats(v);
}

// Locks nest as gv_plock, then pl_vlock, then a volume's s_lock; taking them in another order
// elsewhere could deadlock.
void tw_displayStatsAll(gvol* gv) {
  if (gv->gv_journal != nullptr && gv->gv_journal->j_vol != nullptr) tw_displayVolumeStats(gv->gv_journal->j_vol);
  {
    std::lock_guard<std::mutex> g(gv->gv_plock);
    for (pool* pl = gv->gv_pools; pl != nullptr; pl = pl->pl_next) {
      if (pl->pl_rvol != nullptr) tw_displayVolumeStats(pl->pl_rvol);
      tw_log("Data pending fsync %ld\n", long(pl->pl_fsyncData.load()));
      std::lock_guard<std::mutex> vg(pl->pl_vlock);
      for (vol* v = pl->pl_vols; v != nullptr; v = v->vl_next) tw_displayVolumeStats(v);
    }
  }
  tw_log("Total data pending fsync %ld\n", long(gv->gv_fsyncData.load()));
  uint64_t held;
  {
    // Held just to copy the count, so that logging does not happen under gv_dlock.
    std::lock_guard<std::mutex> g(gv->gv_dlock);
    held = gv->gv_dataBufCount;
  }
  tw_log("Total mmap pages held %ld reused %ld\n", long(held), long(gv->gv_reused.load()));
  if (gv->gv_journal != nullptr)
    tw_log("Journal tseg %d cseg %d\n", int(gv->gv_journal->j_tseg), int(gv->gv_journal->j_cseg));
}

void tw_dump_stats(void* store) { tw_displayStatsAll(static_cast<gvol*>(store)); }
