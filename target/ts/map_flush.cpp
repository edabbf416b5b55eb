// The two flush threads of the timestamp map and the requests that wake
// them. A pass runs without lock_; the threads hold it only to test and
// clear their flags.
#include <algorithm>

#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/node_error.h"
#include "runtime/tq_assert.h"
#include "target/ts/checkpoint_file.h"
#include "runtime/tq_rcu.h"
#include "runtime/tq_thread.h"
#include "target/ts/map.h"
#include "target/ts/steps.h"
#include "trace/tq_ts_tp.h"

namespace ts {

namespace {
#define TS_ASSERT_NAMED(cond, text)                                                        \
  do {                                                                                     \
    if (__builtin_expect(!(cond), 0)) ::tq::assert_fail(text, __FILE__, __LINE__, __func__); \
  } while (0)
}  // namespace

void TimestampMap::init_flush() {
  std::lock_guard g(lock_);
  if (flush_thread_l1_.joinable() || shutdown_) return;
  flush_thread_l1_ = std::thread([this] { flush_thread_func_l1(); });
  flush_thread_l0_ = std::thread([this] { flush_thread_func_l0(); });
}

void TimestampMap::shutdown() {
  {
    std::lock_guard g(lock_);
    shutdown_ = true;
  }
  cond_.notify_all();
  cond_l0_.notify_all();
  prev_buf_refs_cond_.notify_all();
  if (flush_thread_l1_.joinable()) tq::thread::join(flush_thread_l1_);
  if (flush_thread_l0_.joinable()) tq::thread::join(flush_thread_l0_);
}

void TimestampMap::flush_handler() {
  std::lock_guard g(lock_);
  if (!need_flush_) start_flush(false);
}

void TimestampMap::start_flush(bool force_l1) {
  tracepoint(tq_ts, start_flush, ds_ ? ds_->identity() : net::node_id(), curr_map_->size(), log_.lsn(), flush_lsn_);
  force_l1_ = force_l1;
  need_flush_ = true;
  cond_.notify_one();
}

bool TimestampMap::log_needs_flush() const {
  return log_.flush_started() && log_.lsn() - flush_lsn_ > log_.size() / 8 * 7;
}

void TimestampMap::maybe_start_flush() {
  if (!need_flush_ && (curr_map_->size() > max_size_ || log_needs_flush())) start_flush(false);
  if (!need_flush_l0_ && levels_->l1_full()) {
    need_flush_l0_ = true;
    cond_l0_.notify_one();
  }
}

template <class Pass>
void TimestampMap::flush_loop(std::condition_variable& cond, bool& need, const char* name, Pass pass) {
  tq::thread::set_name(name);
  (void)tq::thread::id();  // a slot of the thread-id registry, freed at exit
  tq::rcu::register_thread();
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    {
      // Asleep: RCU-offline, watchdog suspended.
      tq::rcu::thread_offline();
      tq::blocking_guard bg;
      cond.wait(lk, [&] { return shutdown_ || need; });
      tq::rcu::thread_online();
    }
    if (shutdown_) break;
    lk.unlock();
    const bool moved = pass();
    passes_run_.fetch_add(1, std::memory_order_relaxed);
    lk.lock();
    need = false;
    // A pass that moved nothing leaves the triggers as they were: asking
    // again at once would only spin. The next change asks again.
    if (moved) maybe_start_flush();
  }
  lk.unlock();
  tq::rcu::unregister_thread();
}

void TimestampMap::flush_thread_func_l1() {
  flush_loop(cond_, need_flush_, "ts_flush_l1", [this] {
    bool to_l1;
    {
      std::lock_guard g(lock_);
      to_l1 = curr_map_->size() > max_size_ || force_l1_;
      force_l1_ = false;
    }
    const bool moved = to_l1 ? flush_to_l1() : checkpoint();
    update_record_stats();
    return moved;
  });
}

bool TimestampMap::flush_to_l1() {
  std::unique_ptr<Levels::Flush> flush;
  std::vector<disk::TimestampRecord> sorted;
  {
    std::lock_guard g(lock_);
    flush = levels_->begin_flush(last_lsn_);
    if (!flush) return false;
    tracepoint(tq_ts, flush_l1, ds_ ? ds_->identity() : net::node_id(), curr_map_->size(), prev_map_->size());
    begin_flush_to_l1_locked();
    sorted.reserve(prev_map_->size());
    prev_map_->for_each([&](const BlockLocator& bl, const TimestampLSN& e) { sorted.push_back(strip_lsn(bl, e)); });
  }
  at_step("flush_l1.swapped");
  std::sort(sorted.begin(), sorted.end(),
            [](const disk::TimestampRecord& a, const disk::TimestampRecord& b) { return a.bl_ < b.bl_; });
  std::unordered_set<dm::dev_id> devs;
  if (ds_ != nullptr) devs = get_valid_devs(ds_);
  if (!flush->merge(sorted, ds_ != nullptr ? &devs : nullptr)) return false;
  at_step("flush_l1.merged");
  // The log holds the previous map's records up to flush_lsn_ on disk, and
  // writes still in flight on its blocks end, before the file counts.
  if (!wait_log_flushed(flush_lsn())) return false;
  wait_bufs_flushed();
  {
    std::lock_guard g(lock_);
    // Stopping: the new file is dropped, the level files stay as they were.
    if (shutdown_) return false;
    if (!flush->place()) return false;
    num_disk_tombstone_ = flush->tombstones_written();
    // The levels now hold all a checkpoint held; a restart ignores it.
    checkpointed_.clear();
  }
  at_step("flush_l1.placed");
  end_flush_to_l1();
  at_step("flush_l1.released");
  update_alert();
  LOG_DEBUG("%s: flush_lsn: %lu", "flush_to_l1", (unsigned long)flush_lsn());
  return true;
}

tq::Status TimestampMap::init() {
  if (tq::Status st = levels_->open(); !st.is_ok()) return st;
  lsn_t lsn = levels_->levels_lsn();
  if (levels_->on_disk()) {
    // Room for what the map may hold when the checkpoint was taken.
    auto [st, ck] = disk::load_checkpoint(base_dir_, lsn, 16 * max_size_ + 65536);
    if (!st.is_ok()) return st;
    if (ck.found) {
      lsn = ck.lsn;
      std::lock_guard g(lock_);
      for (const auto& r : ck.recs) {
        checkpointed_.insert(stats::device_key{r.bl_.dev_id_, r.bl_.repl_set_id_});
        if (!curr_map_->try_emplace(r.bl_, r.v_).second) continue;
        if (!r.v_.ts_.tombstone()) update_stats(r.bl_.dev_id_, r.bl_.repl_set_id_, 1);
      }
    }
  }
  {
    std::lock_guard g(lock_);
    flush_lsn_ = prev_flush_lsn_ = lsn;
    if (last_lsn_ < lsn) last_lsn_ = lsn;
  }
  update_record_stats();
  return tq::Status();
}

tq::Status TimestampMap::merge_level() {
  {
    std::lock_guard g(lock_);
    if (tq::Status st = levels_->merge_level(); !st.is_ok()) return st;
  }
  update_record_stats();
  return tq::Status();
}

// Writes the entries the levels do not hold yet, at flush_lsn_, so that
// their log space can be given back while they stay in memory.
bool TimestampMap::checkpoint() {
  if (!levels_->on_disk()) return false;
  std::vector<disk::CheckpointRecord> recs;
  lsn_t lsn, from;
  uint8_t id;
  {
    std::lock_guard g(lock_);
    recs.reserve(curr_map_->size() * 3 / 2);
    TS_ASSERT_NAMED(prev_buf_refs_ == 0, "!prev_buf_refs_");
    prev_flush_lsn_ = flush_lsn_;
    flush_lsn_ = last_lsn_;
    prev_buf_refs_ = curr_buf_refs_;
    curr_buf_refs_ = 0;
    checkpoint_in_progress_ = true;
    checkpoint_pos_ = 0;
    checkpoint_id_ = checkpoint_id_ == 255 ? 1 : uint8_t(checkpoint_id_ + 1);
    tracepoint(tq_ts, checkpoint_start, ds_ ? ds_->identity() : net::node_id(), last_lsn_, curr_map_->size());
    lsn = flush_lsn_;
    from = prev_flush_lsn_;
    id = checkpoint_id_;
  }
  // The scan gives the mutex up every 1000 positions of the table, whose
  // entries stay in place while writers insert and erase between steps.
  for (bool more = true; more;) {
    std::lock_guard g(lock_);
    checkpoint_pos_ = curr_map_->walk(checkpoint_pos_, 1000, [&](const BlockLocator& bl, TimestampLSN& e) {
      if (!(e.lsn_ < lsn)) return;
      recs.push_back(disk::CheckpointRecord{bl, e});
      e.checkpoint_id_ = id;
      checkpointed_.insert(stats::device_key{bl.dev_id_, bl.repl_set_id_});
    });
    more = checkpoint_pos_ != curr_map_->walk_end();
  }
  {
    std::lock_guard g(lock_);
    checkpoint_in_progress_ = false;
    tracepoint(tq_ts, checkpoint_scan_done, ds_ ? ds_->identity() : net::node_id());
  }
  at_step("checkpoint.scanned");
  // The log is on disk up to the checkpoint's LSN, and writes still in
  // flight on the entries end, before the file counts.
  const bool log_synced = wait_log_flushed(lsn);
  wait_bufs_flushed();
  {
    std::lock_guard g(lock_);
    if (shutdown_ || !log_synced) return false;
  }
  if (tq::Status st = disk::write_checkpoint(base_dir_, lsn, recs); !st.is_ok()) {
    tq::report_node_error(tq::node_err_metadata, "timestamps", "checkpoint", __LINE__, tq::node_alert_invalid);
    return false;
  }
  at_step("checkpoint.placed");
  for (const auto& r : recs)
    if (r.v_.lsn_ >= from) log_.release(r.v_.lsn_, 1);
  at_step("checkpoint.released");
  tracepoint(tq_ts, checkpoint_done, ds_ ? ds_->identity() : net::node_id());
  return !recs.empty();
}

bool TimestampMap::flush_to_l0() {
  std::unique_ptr<Levels::Flush> merge;
  {
    std::lock_guard g(lock_);
    merge = levels_->begin_merge_l0();
    if (!merge) return false;
    tracepoint(tq_ts, flush_l0, ds_ ? ds_->identity() : net::node_id(), levels_->file_size(0), levels_->file_size(1));
  }
  std::unordered_set<dm::dev_id> devs;
  if (ds_ != nullptr) devs = get_valid_devs(ds_);
  if (!merge->merge({}, ds_ != nullptr ? &devs : nullptr)) return false;
  at_step("flush_l0.merged");
  {
    std::lock_guard g(lock_);
    if (shutdown_) return false;
    if (!merge->place()) return false;
  }
  at_step("flush_l0.placed");
  update_alert();
  return true;
}

bool TimestampMap::wait_log_flushed(lsn_t lsn) {
  if (tq::Status st = log_.wait_synced(lsn); !st.is_ok()) {
    LOG_ERROR("TimestampMap: the log did not reach the disk up to %lu: %d; pass dropped", (unsigned long)lsn,
              int(st));
    return false;
  }
  return true;
}

tq::Status TimestampMap::reset() {
  LOG_INFO("Resetting timestamps..");
  {
    std::lock_guard g(lock_);
    TQ_ASSERT(!flush_thread_l1_.joinable() && !flush_thread_l0_.joinable());
  }
  tq::Status st = levels_->reset();
  std::lock_guard g(lock_);
  // The log is reset with the levels: no reference is given back to it.
  curr_map_ = std::make_shared<map_type>();
  prev_map_ = std::make_shared<map_type>();
  curr_stats_.clear();
  prev_stats_.clear();
  curr_buf_refs_ = prev_buf_refs_ = 0;
  last_lsn_ = flush_lsn_ = prev_flush_lsn_ = 0;
  num_disk_tombstone_ = 0;
  if (st.is_ok()) checkpointed_.clear();
  return st;
}

void TimestampMap::flush_thread_func_l0() {
  flush_loop(cond_l0_, need_flush_l0_, "ts_flush_l0", [this] { return flush_to_l0(); });
}

}  // namespace ts
