/*
 * Tracks the newest write timestamp of each block in memory and ties entries to the write-log
 * records behind them. insert and write_done append a record and change the current map in one
 * hold of lock_, so log order and map order agree. Each block's log reference is then either kept
 * through the entry's lsn_ or given back. A flush sets the current map aside as the previous one,
 * and end_flush_to_l1 returns its references once the levels hold the data. Lookups take the
 * newest of both maps and the level files.
 */
#include "target/ts/map.h"

#include <algorithm>
#include <cstring>

#include "runtime/blocking_guard.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_ts_tp.h"

namespace ts {

namespace {

// Zero counts as "not set", so a limit read through this helper cannot be configured as 0.
uint64_t or_default(uint64_t v, uint64_t dflt) { return v != 0 ? v : dflt; }

// How many blocks ahead a loop over a run of blocks starts loading the
// index slot of the lookup it will make.
constexpr uint32_t prefetch_ahead = 4;

// An assertion that prints the invariant under its established name.
#define TS_ASSERT_NAMED(cond, text)                                              \
  do {                                                                           \
    if (__builtin_expect(!(cond), 0)) ::tq::assert_fail(text, __FILE__, __LINE__, __func__); \
  } while (0)

}  // namespace

// A timestamp_mem of 16,000 gives 16,000 / 160 = 100 entries, a default high mark of 1,600,000 and
// a default low mark of 800,000. The low mark is computed from size_on_disk_hi_, so that member
// must stay declared before it.
TimestampMap::TimestampMap(const runtime_config& conf, std::string base_dir, LogPort& log, Host* host,
                           std::unique_ptr<Levels> levels)
    : log_(log),
      ds_(host),
      levels_(levels ? std::move(levels) : std::make_unique<EmptyLevels>()),
      base_dir_(std::move(base_dir)),
      max_size_(conf.timestamp_mem / entry_charge),
      max_locator_size_(conf.timestamp_locator_mem),
      size_on_disk_hi_(or_default(conf.timestamp_on_disk_hi, conf.timestamp_mem * 100)),
      size_on_disk_low_(or_default(conf.timestamp_on_disk_low, size_on_disk_hi_ / 2)),
      flush_size_multiplier_(conf.ts_disk_flush_factor),
      curr_map_(std::make_shared<map_type>()),
      prev_map_(std::make_shared<map_type>()),
      record_stats_(std::make_shared<const record_stats_type>()) {
  // The handlers capture this and the destructor does not unregister them, so the log must not
  // call them once the map is gone.
  log_.register_pass_1_replay_handler(LogRecord::user_data_stable, [this](lsn_t lsn, const void* p, size_t len) {
    return user_data_stable_replay_handler(lsn, p, len);
  });
  log_.register_replay_handler(LogRecord::timestamp, [this](lsn_t lsn, const void* p, size_t len) {
    return timestamp_replay_handler(lsn, p, len);
  });
  log_.register_replay_handler(LogRecord::timestamp_done, [this](lsn_t lsn, const void* p, size_t len) {
    return timestamp_done_replay_handler(lsn, p, len);
  });
  log_.register_finalize_replay_handler([this] { replay_cleanup(); });
  log_.register_flush_handler([this] { flush_handler(); });
  // The index holds the map's bound at three quarters full; it grows only
  // if inserts outrun the flush (entries never move, the index does).
  curr_map_->reserve(max_size_);
}

// The flush threads use the members, so they are joined before any member is destroyed.
TimestampMap::~TimestampMap() { shutdown(); }

// ---- data path

lsn_t TimestampMap::insert(Tx& tx, const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts,
                           const BlockChecksum* checksums) {
  // A write of up to 1 MiB encodes on the stack.
  uint8_t stack_buf[sizeof(TimestampChecksumRecord) + 4 * 256];
  // Declared outside the branch because buf may point into it until the append. Without checksums
  // the stack buffer serves any num_blocks; with 300 checksummed blocks the heap buffer holds the
  // header plus 1200 bytes.
  std::vector<uint8_t> heap_buf;
  uint8_t* buf = stack_buf;
  if (checksums != nullptr && num_blocks > 256) {
    heap_buf.resize(sizeof(TimestampChecksumRecord) + 4 * size_t(num_blocks));
    buf = heap_buf.data();
  }
  const size_t len = encode_timestamp_into(buf, bl, num_blocks, ts, checksums,
                                           static_cast<uint32_t>(Checksum::instance()->type()));
  std::lock_guard g(lock_);
  // One count per checksummed record, however many blocks it covers; data_stable takes it back
  // once per record.
  if (checksums != nullptr) ++curr_buf_refs_;
  const lsn_t lsn = log_.append(tx, LogRecord::timestamp, buf, len, num_blocks, false);
  // flush_lsn_ is later copied from last_lsn_, and a record counts as flushed when its LSN is
  // below flush_lsn_. That test relies on the commit LSN lying above the record's own.
  last_lsn_ = log_.commit_lsn(tx);
  update(bl, num_blocks, ts, lsn, checksums != nullptr);
  return lsn;
}

void TimestampMap::write_done(Tx& tx, const net::write_done& wd) {
  const uint32_t num_nodes = wd.num_nodes();
  // The dispatch refuses a batch with a record of more nodes; a larger
  // count here would overrun the entry's node slots.
  TQ_ASSERT(num_nodes <= max_stable_nodes);
  net::node_id nodes[max_stable_nodes];
  for (uint32_t i = 0; i < num_nodes; ++i) nodes[i] = wd.node(i);
  const BlockLocator bl(wd.bl());
  const Timestamp ts(wd.ts());
  const uint32_t num_blocks = wd.num_blocks();
  uint8_t payload[sizeof(TimestampUpdateRecord) + 4 * max_stable_nodes];
  const size_t len = encode_timestamp_done_into(payload, bl, num_blocks, ts, num_nodes, nodes);
  tracepoint(tq_ts, done, ds_ ? ds_->identity() : net::node_id(), bl.dev_id_, io::off(bl.offset_), num_blocks,
             ts.version_, ts.time_, int32_t(num_nodes));
  std::lock_guard g(lock_);
  const lsn_t lsn = log_.append(tx, LogRecord::timestamp_done, payload, len, num_blocks, true);
  last_lsn_ = log_.commit_lsn(tx);
  for (uint32_t i = 0; i < num_blocks; ++i) {
    // For 10 blocks this loads slots 4 to 9 while i runs from 0 to 5; the bound stops it from
    // going past the run.
    if (i + prefetch_ahead < num_blocks) curr_map_->prefetch(bl.next(i + prefetch_ahead));
    // The append took one reference per block, and each call settles one of them: it stores lsn in
    // the entry or releases it.
    done(bl.next(i), ts, num_nodes, nodes, lsn);
  }
}

void TimestampMap::data_stable(dm::dev_id dev, uint64_t offset, uint32_t num_blocks, dm::rset_id rset,
                               const net::Timestamp&, lsn_t lsn) {
  {
    std::lock_guard g(lock_);
    // With flush_lsn_ at 500, a record at 480 is counted in prev_buf_refs_ and one at 500 in
    // curr_buf_refs_. A checkpoint moves the counts and flush_lsn_ in the same way but leaves the
    // entries in the current map.
    if (lsn < flush_lsn_) {
      // The record belongs to the map a flush took.
      TS_ASSERT_NAMED(prev_buf_refs_ != 0, "prev_buf_refs_");
      if (--prev_buf_refs_ == 0) prev_buf_refs_cond_.notify_all();
    } else {
      TS_ASSERT_NAMED(curr_buf_refs_ != 0, "curr_buf_refs_");
      --curr_buf_refs_;
      const BlockLocator first(dev, offset, rset);
      for (uint32_t i = 0; i < num_blocks; ++i) {
        if (i + prefetch_ahead < num_blocks) curr_map_->prefetch(first.next(i + prefetch_ahead));
        TimestampLSN* found = curr_map_->find(first.next(i));
        if (found == nullptr) continue;
        TimestampLSN& e = *found;
        // An entry already at this LSN or a later one has nothing to move; this covers blocks
        // first created by this very write.
        if (e.ts_.tombstone() || !(e.lsn_ < lsn)) continue;
        // Say an entry at LSN 100 got a checksummed write at 200: update released 200's reference
        // and left the entry on 100. Here 200 is acquired again, then 100 is released and the
        // entry moves. Acquiring first means a block whose old reference is still held is never
        // without one.
        log_.acquire(lsn, 1);
        release_log_ref(e, e.lsn_);
        e.lsn_ = lsn;
        // Checkpoint ids run from 1 to 255, so 0 marks an entry that no checkpoint scan has
        // recorded at its present LSN.
        e.checkpoint_id_ = 0;
      }
    }
  }
  // Called after lock_ is dropped, because no callback into the host may run under it.
  if (ds_ != nullptr) ds_->user_data_stable(lsn);
}

// Overwrites the timestamp of every block in the run without comparing it to the old one, unlike
// done. The caller holds lock_ and has taken one reference on lsn per block.
void TimestampMap::update(const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts, lsn_t lsn,
                          bool keep_prev) {
  tracepoint(tq_ts, update, ds_ ? ds_->identity() : net::node_id(), bl.dev_id_, io::off(bl.offset_), num_blocks,
             ts.version_, ts.time_);
  int64_t diff = 0;
  // Only live entries are counted. A run over a new block, a live one and a tombstone adds 1 + 0 +
  // 1 = 2.
  const int64_t counts_new = ts.tombstone() ? 0 : 1;
  for (uint32_t i = 0; i < num_blocks; ++i) {
    if (i + prefetch_ahead < num_blocks) curr_map_->prefetch(bl.next(i + prefetch_ahead));
    // One probe finds the block's entry or makes it.
    auto [found, added] = curr_map_->try_emplace(bl.next(i), TimestampLSN(ts, lsn, 0));
    if (!added) {
      TimestampLSN& e = *found;
      const int64_t counted_old = e.ts_.tombstone() ? 0 : 1;
      // Until data_stable runs, such an entry carries the new timestamp together with the LSN of
      // the older record.
      if (keep_prev && !e.ts_.tombstone() && e.lsn_ != invalid_lsn) {
        // The old record keeps the block's log space until the new data is
        // stable (data_stable moves the entry then).
        log_.release(lsn, 1);
      } else {
        release_log_ref(e, e.lsn_);
        e.lsn_ = lsn;
        e.checkpoint_id_ = 0;
      }
      // Set only after the branch above, which still has to see whether the old entry was a
      // tombstone.
      e.ts_ = ts;
      // The nodes known for the old write say nothing about the new one; done fills them in again.
      e.num_nodes_ = 0;
      e.pad_ = 0;
      diff += counts_new - counted_old;
    } else {
      diff += counts_new;
    }
  }
  update_stats(bl.dev_id_, bl.repl_set_id_, diff);
  maybe_start_flush();
}

// Applies one completion notice to one block. Zero nodes means the block goes away: its entry is
// erased where no older copy can resurface, and otherwise becomes a tombstone. Every path either
// stores lsn in an entry or releases its reference; dropping that balance would leak log space or
// give it back twice.
void TimestampMap::done(const BlockLocator& bl, const Timestamp& ts, uint32_t num_nodes, const net::node_id* nodes,
                        lsn_t lsn) {
  TQ_ASSERT(num_nodes <= max_stable_nodes);
  TimestampLSN* const cur = curr_map_->find(bl);
  // Empty but while a level-1 flush writes it out: no probe then.
  const TimestampLSN* const prev = prev_map_->find(bl);
  const bool has_cur = cur != nullptr;
  const bool has_prev = prev != nullptr;
  const bool erase = num_nodes == 0 && can_erase(has_prev, bl);
  if (erase && !has_cur) {
    log_.release(lsn, 1);
    return;
  }
  if (!has_cur) {
    // Only a strictly older notice is dropped. An equal timestamp is the completion of a write
    // whose entry a flush has just moved to the previous map, and it gets a fresh entry in the
    // current one.
    if (has_prev && ts < prev->ts_) {
      log_.release(lsn, 1);
      return;
    }
    tracepoint(tq_ts, update_cmap_2, bl.dev_id_, io::off(bl.offset_), ts.version_, ts.time_,
               has_prev ? prev->ts_.version_ : 0, has_prev ? prev->ts_.time_ : 0);
    if (num_nodes > 0) update_stats(bl.dev_id_, bl.repl_set_id_, 1);
    TimestampLSN v(ts, lsn, 0);
    if (num_nodes > 0) {
      v.num_nodes_ = uint8_t(num_nodes);
      std::copy(nodes, nodes + num_nodes, v.stable_nodes_);
    } else {
      // The tombstone has to stay in memory, since lookups would otherwise fall back to the older
      // record in the previous map or on disk.
      v.ts_.invalid_ = 1;
    }
    const bool added = curr_map_->try_emplace(bl, v).second;
    TS_ASSERT_NAMED(added, "res.second");
    maybe_start_flush();
    return;
  }
  TimestampLSN& e = *cur;
  if (ts < e.ts_) {
    // A notice for an older write never overrides a newer one.
    log_.release(lsn, 1);
    return;
  }
  // Must come before the entry changes, because it judges by the old lsn_ and checkpoint_id_.
  release_log_ref(e, e.lsn_);
  // Live to no nodes gives -1, tombstone to some nodes +1, and the other two cases 0.
  const int64_t diff = int64_t(num_nodes > 0) - int64_t(!e.ts_.tombstone());
  if (diff != 0) update_stats(bl.dev_id_, bl.repl_set_id_, diff);
  if (erase) {
    // The checkpoint's scan, if one runs, passes over the freed position.
    curr_map_->erase(bl);
    // Two references end here: the old entry's went back above, and the notice's own goes back now
    // as no entry keeps its LSN.
    log_.release(lsn, 1);
    tracepoint(tq_ts, erase_cmap, bl.dev_id_, io::off(bl.offset_), ts.version_, ts.time_);
    return;
  }
  e.ts_ = ts;
  e.lsn_ = lsn;
  e.checkpoint_id_ = 0;
  e.num_nodes_ = uint8_t(num_nodes);
  // Clears all slots first, so that going from 5 nodes to 3 leaves no stale ids in the last two.
  std::fill(std::begin(e.stable_nodes_), std::end(e.stable_nodes_), net::node_id());
  if (num_nodes > 0) {
    e.ts_.invalid_ = 0;
    std::copy(nodes, nodes + num_nodes, e.stable_nodes_);
  } else {
    e.ts_.invalid_ = 1;
  }
  maybe_start_flush();
}

// True only if neither the previous map, a checkpoint nor a level file may hold an older record of
// the block. The checkpoint and level tests work per volume and set, so one recorded block makes
// its whole pair keep tombstones.
bool TimestampMap::can_erase(bool in_prev, const BlockLocator& bl) const {
  if (in_prev) return false;
  if (checkpointed_.count(stats::device_key{bl.dev_id_, bl.repl_set_id_}) != 0) return false;
  return !dev_exists(bl.dev_id_, bl.repl_set_id_, TSM_L1) && !dev_exists(bl.dev_id_, bl.repl_set_id_, TSM_L0) &&
         !dev_exists(bl.dev_id_, bl.repl_set_id_, tsm_top + 1);
}

bool TimestampMap::dev_exists(dm::dev_id dev, dm::rset_id rset, int level) const {
  return levels_->dev_exists(dev, rset, level);
}

// Gives an entry's reference back unless a bulk release covers it. Take a checkpoint moving
// flush_lsn_ from 100 to 200. During its scan an entry at 80 was returned earlier, one at 150
// already scanned is released by checkpoint() itself, and one at 150 not yet scanned must go back
// here, since the scan will no longer find it at that LSN.
void TimestampMap::release_log_ref(const TimestampLSN& e, lsn_t lsn) {
  // References below these bounds went back in bulk with a flush or a
  // checkpoint.
  const bool give_back = checkpoint_in_progress_
                             ? (lsn >= prev_flush_lsn_ && e.checkpoint_id_ != checkpoint_id_)
                             : lsn >= flush_lsn_;
  if (give_back) log_.release(lsn, 1);
}

// Keeps the live count per volume and set in step with the current map. A pair without a count
// stands at zero, so its first change must be positive; a count that falls to zero stays in the
// table.
void TimestampMap::update_stats(dm::dev_id dev, dm::rset_id rset, int64_t diff) {
  if (diff == 0) return;
  auto it = curr_stats_.find({dev, rset});
  if (it != curr_stats_.end()) {
    TS_ASSERT_NAMED((diff < 0 && it->second.num_records_ >= uint64_t(-diff)) ||
                      (diff > 0 && it->second.num_records_ + uint64_t(diff) > it->second.num_records_),
                  "(diff < 0 && it->second.num_records_ >= (uint64_t) -diff) || "
                  "(it->second.num_records_ + diff > it->second.num_records_)");
    it->second.num_records_ += uint64_t(diff);
  } else {
    TS_ASSERT_NAMED(diff > 0, "diff > 0");
    curr_stats_.emplace(stats::device_key{dev, rset}, stats::device(uint64_t(diff)));
  }
}

uint64_t TimestampMap::num_records(const stats_map& m, dm::dev_id dev, dm::rset_id rset) {
  auto it = m.find({dev, rset});
  return it == m.end() ? 0 : it->second.num_records_;
}

// ---- lookups

Timestamp TimestampMap::find(const BlockLocator& bl) {
  // Going through net::Timestamp means that a tombstone comes back with time 0.
  net::Timestamp out;
  find(bl, 1, &out);
  Timestamp t(out);
  return t;
}

void TimestampMap::find(const BlockLocator& bl, uint32_t num_blocks, net::Timestamp* out) {
  std::lock_guard g(lock_);
  find_unlocked(bl, num_blocks, out);
}

// The caller holds lock_. Each block's answer is the greatest timestamp among the current map, the
// previous map and the levels; on a tie the current map wins, then the previous one.
void TimestampMap::find_unlocked(const BlockLocator& bl, uint32_t num_blocks, net::Timestamp* out) {
  num_lookups_.fetch_add(1, std::memory_order_relaxed);
  // The levels answer the whole run at once, reusing their cached page.
  thread_local std::vector<Timestamp> disk;
  // The buffer only grows and may hold results of earlier lookups, so it is read only when the
  // levels report a hit.
  if (disk.size() < num_blocks) disk.resize(num_blocks);
  const bool on_disk = levels_->find(bl, num_blocks, disk.data());
  const bool prev_empty = prev_map_->empty();
  for (uint32_t i = 0; i < num_blocks; ++i) {
    if (i + prefetch_ahead < num_blocks) curr_map_->prefetch(bl.next(i + prefetch_ahead));
    const BlockLocator b = bl.next(i);
    Timestamp best;
    if (const TimestampLSN* e = curr_map_->find(b)) {
      TS_ASSERT_NAMED(e->lsn_ != invalid_lsn, "it->second.lsn_ != Log::invalid_lsn");
      if (!e->ts_.empty()) best = e->ts_;
    }
    if (!prev_empty) {
      if (const TimestampLSN* pe = prev_map_->find(b)) {
        TS_ASSERT_NAMED(pe->lsn_ != invalid_lsn, "it->second.lsn_ != Log::invalid_lsn");
        if (pe->ts_ > best) best = pe->ts_;
      }
    }
    if (on_disk && disk[i] > best) best = disk[i];
    net::Timestamp& o = out[i];
    o.version_ = best.version_;
    // A tombstone is reported as time 0, with its version and node kept.
    o.time_ = best.tombstone() ? 0 : best.time_;
    o.node_ = best.node_;
    o.error_ = 0;
  }
}

// ---- flush hand-over

void TimestampMap::begin_flush_to_l1() {
  std::lock_guard g(lock_);
  begin_flush_to_l1_locked();
}

// Map, statistics, buffer count and LSN bounds switch in one hold of lock_, since data_stable and
// release_log_ref choose sides by flush_lsn_. With flush_lsn_ at 100 and last_lsn_ at 250, the
// bounds become 100 and 250, and end_flush_to_l1 later returns references from 100 up.
void TimestampMap::begin_flush_to_l1_locked() {
  prev_flush_lsn_ = flush_lsn_;
  flush_lsn_ = last_lsn_;
  prev_map_ = std::move(curr_map_);
  curr_map_ = std::make_shared<map_type>();
  curr_map_->reserve(max_size_);
  prev_stats_ = std::move(curr_stats_);
  // A moved-from container has unspecified contents, so it is emptied explicitly.
  curr_stats_.clear();
  prev_buf_refs_ = curr_buf_refs_;
  curr_buf_refs_ = 0;
}

void TimestampMap::end_flush_to_l1() {
  std::shared_ptr<map_type> old;
  lsn_t from;
  {
    std::lock_guard g(lock_);
    // Taking the map out lets the walk and its destruction run without lock_. An empty map
    // replaces it because lookups dereference prev_map_ unconditionally.
    old = std::move(prev_map_);
    prev_map_ = std::make_shared<map_type>();
    prev_stats_.clear();
    from = prev_flush_lsn_;
  }
  old->for_each([&](const BlockLocator&, const TimestampLSN& e) {
    // Entries below this bound had their references returned by an earlier flush or checkpoint.
    if (e.lsn_ >= from) log_.release(e.lsn_, 1);
  });
}

void TimestampMap::wait_bufs_flushed() {
  std::unique_lock<std::mutex> lk(lock_);
  tq::blocking_guard bg;
  // Shutdown also ends the wait, so the caller must test shutdown_ again before it relies on the
  // count being 0.
  prev_buf_refs_cond_.wait(lk, [&] { return shutdown_ || prev_buf_refs_ == 0; });
}

// ---- observers

std::optional<TimestampLSN> TimestampMap::curr_entry(const BlockLocator& bl) {
  std::lock_guard g(lock_);
  // Returns a copy, as the entry may change or vanish once lock_ is released.
  if (const TimestampLSN* e = curr_map_->find(bl)) return *e;
  return std::nullopt;
}

std::optional<TimestampLSN> TimestampMap::prev_entry(const BlockLocator& bl) {
  std::lock_guard g(lock_);
  if (const TimestampLSN* e = prev_map_->find(bl)) return *e;
  return std::nullopt;
}

size_t TimestampMap::curr_size() {
  std::lock_guard g(lock_);
  return curr_map_->size();
}
uint32_t TimestampMap::curr_buf_refs() {
  std::lock_guard g(lock_);
  return curr_buf_refs_;
}
uint32_t TimestampMap::prev_buf_refs() {
  std::lock_guard g(lock_);
  return prev_buf_refs_;
}
uint64_t TimestampMap::num_disk_tombstone() {
  std::lock_guard g(lock_);
  return num_disk_tombstone_;
}
lsn_t TimestampMap::flush_lsn() {
  std::lock_guard g(lock_);
  return flush_lsn_;
}
lsn_t TimestampMap::last_lsn() {
  std::lock_guard g(lock_);
  return last_lsn_;
}
bool TimestampMap::alarm_on() {
  std::lock_guard g(lock_);
  return alarm_on_;
}
void TimestampMap::set_flush_lsn(lsn_t lsn) {
  std::lock_guard g(lock_);
  flush_lsn_ = lsn;
  // Keeps last_lsn_ from falling behind; otherwise the next hand-over would move flush_lsn_
  // backwards.
  if (last_lsn_ < lsn) last_lsn_ = lsn;
}

TimestampMap::stats_map TimestampMap::curr_stats() {
  std::lock_guard g(lock_);
  return curr_stats_;
}
TimestampMap::stats_map TimestampMap::prev_stats() {
  std::lock_guard g(lock_);
  return prev_stats_;
}

// ---- statistics and alerts

void TimestampMap::fill_stats(dm::dev_id dev, dm::rset_id rset, uint64_t* num_records, uint64_t records_per_node[5]) {
  // Sums the level files only; records that are still just in memory are not included.
  std::lock_guard g(lock_);
  *num_records = 0;
  std::fill(records_per_node, records_per_node + 5, 0);
  for (int level = tsm_top; level >= 0; --level) {
    const stats::device* d = levels_->dev_stat(level, dev, rset);
    if (d == nullptr) continue;
    *num_records += d->num_records_;
    for (int i = 0; i < 5; ++i) records_per_node[i] += d->records_per_node_[i];
  }
}

void TimestampMap::fill_stats(std::shared_ptr<const record_stats_type>& out) const {
  std::lock_guard g(record_stats_lock_);
  out = record_stats_;
}

void TimestampMap::update_record_stats() {
  auto next = std::make_shared<record_stats_type>();
  // The level handles are replaced under lock_ (a flush placing its file),
  // so they are read under it too.
  std::lock_guard g(lock_);
  for (int level = tsm_top; level >= 0; --level) {
    levels_->for_each_dev_stat(level, [&](const stats::device_key& k, const stats::device& d) {
      auto it = std::find_if(next->begin(), next->end(), [&](const target_vol_stat& s) {
        return s.dev_id_ == k.dev_id_ && s.repl_set_id_ == k.repl_set_id_;
      });
      if (it == next->end()) {
        next->push_back(target_vol_stat{k.dev_id_, k.repl_set_id_, 0, {}});
        // push_back may reallocate, so the iterator is taken afresh.
        it = next->end() - 1;
      }
      it->num_timestamp_records += d.num_records_;
      for (uint32_t i = 0; i < d.num_nodes_ && i < max_stable_nodes; ++i)
        it->num_timestamp_records_per_node.push_back({d.nodes_[i], d.records_per_node_[i]});
    });
  }
  // After the swap this holds the former snapshot, which is let go only after record_stats_lock_
  // is released. Readers that copied the pointer keep their snapshot alive.
  std::shared_ptr<const record_stats_type> old = std::move(next);
  {
    std::lock_guard g2(record_stats_lock_);
    record_stats_.swap(old);
  }
}

void TimestampMap::update_alert(int) {
  uint64_t sum = 0;
  bool raise = false, clear = false;
  {
    std::lock_guard g(lock_);
    for (int level = 0; level <= tsm_top + 1; ++level) sum += levels_->file_size(level);
    // The two marks give hysteresis. With marks of 100 and 50, the alarm starts above 100, is
    // raised again on each call while the sum is 50 or more, and clears below 50.
    if (!alarm_on_ && sum <= size_on_disk_hi_) return;
    if (sum < size_on_disk_low_) {
      clear = true;
      alarm_on_ = false;
    } else {
      raise = true;
      alarm_on_ = true;
    }
  }
  // The alert calls reach the host, so they run after lock_ is released.
  if (ds_ == nullptr) return;
  tq::alert_ts_usage usage;
  usage.sz = sum;
  if (clear) ds_->cluster().clear_alert(tq::AlertType::ts_high_usage, &usage);
  if (raise) ds_->cluster().raise_alert(tq::AlertType::ts_high_usage, &usage);
}

void TimestampMap::alert_ts_init_failed() {
  if (ds_ != nullptr) ds_->cluster().raise_alert(tq::AlertType::ts_init_failed, nullptr);
}

std::unordered_set<dm::dev_id> get_valid_devs(Host* host) {
  std::unordered_set<dm::dev_id> out;
  // Without a host the empty set means "unknown", not "no volumes"; the flush passes hand the
  // merge a null pointer in that case.
  if (host == nullptr) return out;
  const net::node_id me = host->identity();
  for (const auto& [dev, state] : host->devices_states())
    if (state && state->has_or_adding_node(me)) out.insert(dev);
  return out;
}

}  // namespace ts
