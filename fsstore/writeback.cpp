// The writeback list: log batches, per-pool data queues in classes of
// service, dirty accounting with the adaptive limit, and pool syncs.
#include "fsstore/writeback.h"

#include <bit>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "runtime/dprintf.h"
#include "runtime/node_error.h"
#include "runtime/thread_ids.h"
#include "runtime/tq_thread.h"
#include "runtime/thread_pool.h"
#include "runtime/tq_assert.h"
#include "trace/log_wb_tp.h"

namespace io {

writeback_list writeback_list::instance_;

namespace {
using tpool = tq::thread_pool;
tpool& workers() { return tpool::instance(); }
constexpr int64_t block = 4096;
}  // namespace

writeback_list::writeback_list() {
  for (auto& p : pools_) p.dirty_buf_max_ = dirty_buf_values_.min;
}

writeback_list::~writeback_list() { shutdown(); }

tpool::work_type writeback_list::work_type_of(Cos c) {
  return c == Cos::high ? tpool::data_writeback_high : tpool::data_writeback_low;
}

// ---- pending pools ------------------------------------------------------------------

bool writeback_list::pending_pools::is_pending(const pool& p, uint32_t id) const {
  return (cos_groups_[size_t(p.cos_)].pool_set_ >> id) & 1u;
}

bool writeback_list::pending_pools::add(pool& p, uint32_t id) {
  group& g = cos_groups_[size_t(p.cos_)];
  const bool was = (g.pool_set_ >> id) & 1u;
  g.pool_set_ |= 1u << id;
  cos_set_ |= uint8_t(1u << size_t(p.cos_));
  return !was;
}

void writeback_list::pending_pools::remove(pool& p, uint32_t id) {
  group& g = cos_groups_[size_t(p.cos_)];
  if (!((g.pool_set_ >> id) & 1u)) return;
  const auto n = int64_t(p.bufs_.size());
  TQ_ASSERT(p.num_adds_ >= n);
  if (n != 0) {
    p.num_adds_ -= n;
    workers().work_consumed(work_type_of(p.cos_), size_t(n));
  }
  g.pool_set_ &= ~(1u << id);
  if (g.pool_set_ == 0) cos_set_ &= uint8_t(~(1u << size_t(p.cos_)));
}

uint32_t writeback_list::pending_pools::select_pool(Cos cos) {
  group& g = cos_groups_[size_t(cos)];
  TQ_ASSERT(g.pool_set_ != 0);
  // The next pending id after the last one written, wrapping to the lowest.
  const uint32_t after = g.last_written_pool_ + 1 < 32 ? g.pool_set_ & ~((2u << g.last_written_pool_) - 1) : 0;
  const uint32_t id = uint32_t(std::countr_zero(after != 0 ? after : g.pool_set_));
  g.last_written_pool_ = id;
  return id;
}

bool writeback_list::pending_pools::work_done(Cos cos) {
  if (cos_groups_[size_t(cos)].pool_set_ != 0) return false;
  workers().work_done(work_type_of(cos));
  return true;
}

bool writeback_list::make_pending_locked(pool& p) {
  // A held pool stays out of the set: its writer takes the queue, or makes
  // the pool pending when it lets go, unless stopped at the limit, which
  // whatever calls here lifts (the sync began, or an add came in under it).
  if (p.writer_) {
    p.writer_stop_ = false;
    return false;
  }
  const uint32_t id = pool_index(p);
  if (!pending_pools_.add(p, id)) return false;
  const auto n = int64_t(p.bufs_.size());
  if (n != 0) {
    p.num_adds_ += n;
    workers().work_added(work_type_of(p.cos_), size_t(n));
  }
  return true;
}

// ---- pacing -------------------------------------------------------------------------

// A pool at its dirty limit stops writing until its next sync begins, and
// while the running sync lasts nothing of the pool reaches its file: the
// writers' buffers wait, the writeback budget fills behind them, and the
// volume's writes stop (storage_road.sh, randwrite: stalls of 0.2-0.9 s,
// each the rest of a sync of the limit's 25 MiB). Paced, the writers take
// the limit in step with the running sync instead. The share grows as
// 1 - exp(-ran / plan) rather than in a straight line to the whole limit
// at a planned end: a sync that overran that end (up to 3x the estimate on
// a shared disk) stopped the writers, and with them the volume, for the
// overrun (stalls of 40-270 ms); now an overrun only slows them, each
// further share taking longer, and the limit itself is reached only by a
// sync many times slower than its estimate.
int64_t writeback_list::pace_allowed(int64_t limit, int64_t ran_ns, int64_t plan_ns) {
  const int64_t start = limit / pace_start_part;
  if (plan_ns <= 0 || ran_ns <= 0) return start;
  return start + int64_t(double(limit - start) * -std::expm1(-double(ran_ns) / double(plan_ns)));
}

int64_t writeback_list::pace_wait_ns(int64_t limit, int64_t bytes, int64_t ran_ns, int64_t plan_ns) {
  const int64_t start = limit / pace_start_part;
  if (bytes <= start) return 0;
  if (bytes >= limit || plan_ns <= 0) return -1;
  // The inverse of pace_allowed, rounded up to the next nanosecond.
  const double at = -double(plan_ns) * std::log1p(-double(bytes - start) / double(limit - start));
  return std::max<int64_t>(int64_t(std::ceil(at)) - std::max<int64_t>(ran_ns, 0), 0);
}

bool writeback_list::pace_allows_locked(const pool& p, clock::time_point now) const {
  if (!writeback_limited_ || !p.busy_ || p.sync_plan_ns_ <= 0) return true;
  const int64_t ran = std::chrono::duration_cast<std::chrono::nanoseconds>(now - p.sync_start_).count();
  return p.paced_bytes_ < pace_allowed(p.dirty_buf_max_.to_long(), ran, p.sync_plan_ns_);
}

std::chrono::nanoseconds writeback_list::pace_wait_locked(const pool& p, clock::time_point now) const {
  const int64_t ran = std::chrono::duration_cast<std::chrono::nanoseconds>(now - p.sync_start_).count();
  const int64_t ns = pace_wait_ns(p.dirty_buf_max_.to_long(), p.paced_bytes_ + pace_step, ran, p.sync_plan_ns_);
  const std::chrono::nanoseconds most = pace_period, least = pace_min_wait;
  if (ns < 0 || ns > most.count()) return most;
  return std::max(std::chrono::nanoseconds(ns), least);
}

void writeback_list::pace_locked(pool& p, clock::time_point now) {
  pending_pools_.remove(p, pool_index(p));
  if (!p.paced_) ++p.stats_.paced_;
  p.paced_ = true;
  arm_pace_timer_locked(pace_wait_locked(p, now));
}

void writeback_list::arm_pace_timer_locked(std::chrono::nanoseconds wait) {
  if (!pacer_.joinable() || shutdown_) return;
  const clock::time_point at = clock::now() + wait;
  std::lock_guard<std::mutex> g(pacer_lock_);
  if (at >= pacer_at_) return;
  pacer_at_ = at;
  pacer_alarm_.set(at);
}

void writeback_list::pacer_main() {
  tq::thread::set_name("wb-pacer");
  for (;;) {
    // Until pacer_at_ (the alarm holds it), a stop, or forever when nothing
    // is paced.
    pacer_alarm_.wait();
    {
      std::lock_guard<std::mutex> l(pacer_lock_);
      if (pacer_stop_) return;
      if (pacer_at_ == clock::time_point::max()) continue;
      if (clock::now() < pacer_at_) {
        pacer_alarm_.set(pacer_at_);  // not yet: sleep on toward it
        continue;
      }
      pacer_at_ = clock::time_point::max();
    }
    pace_timer_cb();
  }
}

void writeback_list::pace_timer_cb() {
  long wake = 0;
  {
    std::lock_guard<tq::mutex> g(lock_);
    if (shutdown_) return;
    const clock::time_point now = now_();
    std::chrono::nanoseconds next = std::chrono::nanoseconds::max();
    for (auto& p : pools_) {
      if (!p.paced_) continue;
      if (!pace_allows_locked(p, now)) {
        next = std::min(next, pace_wait_locked(p, now));
        continue;
      }
      p.paced_ = false;
      // At its limit the pool stays suspended until its next sync begins.
      if (!p.bufs_.empty() && p.dirty_data_ < p.dirty_buf_max_ && make_pending_locked(p)) ++wake;
    }
    if (next != std::chrono::nanoseconds::max()) arm_pace_timer_locked(next);
  }
  if (wake != 0) workers().wake_up_workers(wake);
}

// ---- configuration and life ---------------------------------------------------------

void writeback_list::init_conf(const runtime_config& rt, const pool_state_list& pools) {
  std::lock_guard<tq::mutex> g(lock_);
  dirty_buf_values_.min = io::len(rt.writeback_dirty_buf_min);
  dirty_buf_values_.max = io::len(rt.writeback_dirty_buf_max);
  target_sync_duration_ = rt.writeback_target_sync_duration;
  for (auto& p : pools_) p.dirty_buf_max_ = dirty_buf_values_.min;
  // The list comes from the cluster state: an entry this node cannot use
  // is logged and left out, never asserted on. A pool without a class is
  // written as low, which every pool is until configured.
  for (const pool_status& ps : pools) {
    if (ps.id_.val_ >= max_pools || (ps.cos_ != Cos::none && ps.cos_ != Cos::low && ps.cos_ != Cos::high)) {
      LOG_WARN("writeback list: pool %u with class %u ignored", unsigned(ps.id_.val_), unsigned(ps.cos_));
      continue;
    }
    pools_[ps.id_.val_].cos_ = ps.cos_ == Cos::high ? Cos::high : Cos::low;
  }
  flush_period_ = rt.writeback_flush_period;
  writeback_limited_ = rt.writeback_limited;
  repl1_timer_sync_ = rt.writeback_repl1_timer;
  writeback_flush_checkum_.store(rt.writeback_flush_checkum);
}

void writeback_list::init(std::shared_ptr<writeback_store> store, tq::timer_list* timers) {
  std::lock_guard<tq::mutex> g(lock_);
  if (!shutdown_) return;
  shutdown_ = false;
  const size_t n = tq::thread::max_id();
  for (auto& p : pools_) {
    p.per_thread_.reset(new per_thread_data[n]);
    p.num_threads_ = n;
    p.io_stats_ = std::make_unique<stats::Io>();
    p.stats_ = pool_stats{};  // the statistics of this run
    p.flushq_skipped_.store(0, std::memory_order_relaxed);
    p.paced_ = false;
    p.sync_plan_ns_ = 0;
    p.sync_ns_per_byte_ = 0;
  }
  store_ = std::move(store);
  timers_ = timers;
  if (timers_ != nullptr) {
    flush_timer_ = std::make_unique<tq::timer_list::timer>([this](tq::timer_list::timer&) { flush_timer_cb(); });
    arm_timer_locked();
    {
      std::lock_guard<std::mutex> pg(pacer_lock_);
      pacer_stop_ = false;
      pacer_at_ = clock::time_point::max();
      pacer_alarm_.set(pacer_at_);  // drops a stop's ring
    }
    pacer_ = std::thread([this] { pacer_main(); });
  }
}

void writeback_list::arm_timer_locked() {
  if (timers_ != nullptr && flush_timer_ && flush_period_.count() != 0 && !shutdown_)
    timers_->add(*flush_timer_, std::chrono::duration_cast<tq::timer_list::duration>(flush_period_));
}

void writeback_list::runtime_config_change(const runtime_config& rt) {
  LOG_INFO("rtconf update: updating writeback list config");
  std::lock_guard<tq::mutex> g(lock_);
  new_rt_config_.updated = true;
  new_rt_config_.min = io::len(rt.writeback_dirty_buf_min);
  new_rt_config_.max = io::len(rt.writeback_dirty_buf_max);
  new_rt_config_.target_sync_duration = rt.writeback_target_sync_duration;
  new_rt_config_.flush_period = rt.writeback_flush_period;
  new_rt_config_.writeback_flush_checkum = rt.writeback_flush_checkum;
}

bool writeback_list::is_shutdown() const {
  std::lock_guard<tq::mutex> g(lock_);
  return shutdown_;
}

void writeback_list::log_shutdown(Log& log) {
  // No worker is inside writeback work while the log's work is taken out,
  // and none starts any: a buffer or batch being written completes first.
  workers().pause_writeback(tpool::writeback_mask());
  std::deque<std::unique_ptr<Log::buf>> dropped;
  std::vector<writeback_buf::ref> canceled;
  {
    std::lock_guard<tq::mutex> g(lock_);
    std::deque<std::unique_ptr<Log::buf>> kept;
    for (auto& b : log_bufs_) (&b->log() == &log ? dropped : kept).push_back(std::move(b));
    log_bufs_.swap(kept);
    if (!dropped.empty()) workers().work_consumed(tpool::log_writeback, dropped.size());
    if (log_bufs_.empty()) workers().work_done(tpool::log_writeback);

    // Buffers of the log leave their queues, the others keep their order.
    // Canceling one may cancel its dependents, which never reach a queue,
    // so one pass takes everything.
    if (!shutdown_) {
      for (auto& p : pools_) {
        if (p.bufs_.empty()) continue;
        const uint32_t id = pool_index(p);
        tq::queue<writeback_buf::ref, 0> kept_bufs;
        int64_t moved = 0;
        while (!p.bufs_.empty()) {
          writeback_buf::ref b = std::move(p.bufs_.front());
          p.bufs_.pop_front();
          if (&b->log() == &log) {
            canceled.push_back(std::move(b));
            ++moved;
          } else {
            kept_bufs.push_back(std::move(b));
          }
        }
        p.bufs_ = std::move(kept_bufs);
        if (moved != 0 && pending_pools_.is_pending(p, id)) {
          TQ_ASSERT(p.num_adds_ >= moved);
          p.num_adds_ -= moved;
          workers().work_consumed(work_type_of(p.cos_), size_t(moved));
        }
        if (p.bufs_.empty()) pending_pools_.remove(p, id);
      }
      for (auto& b : canceled)
        if (b->get_state() != writeback_buf::state::canceled) b->cancel();
    }
  }
  canceled.clear();
  dropped.clear();
  workers().resume_writeback();
}

void writeback_list::shutdown() {
  {
    std::lock_guard<tq::mutex> g(lock_);
    if (shutdown_) return;
  }
  workers().pause_writeback(tpool::writeback_mask());
  for (auto& p : pools_) {
    std::vector<writeback_buf::ref> drop;
    std::deque<writeback_device::ref> devs;
    {
      std::lock_guard<tq::mutex> g(lock_);
      pending_pools_.remove(p, pool_index(p));
      while (!p.bufs_.empty()) {
        drop.push_back(std::move(p.bufs_.front()));
        p.bufs_.pop_front();
      }
      p.bufs_ = tq::queue<writeback_buf::ref, 0>();
      for (auto& b : drop)
        if (b->get_state() != writeback_buf::state::canceled) b->cancel();
      for (size_t t = 0; t < p.num_threads_; ++t) {
        p.per_thread_[t].flushq.consume_all([&](writeback_buf::ref& b) {
          if (b->get_state() != writeback_buf::state::canceled) b->cancel();
        });
        p.per_thread_[t].dirty_data.store(0, std::memory_order_relaxed);
      }
      p.dirty_data_ = io::len(0);
      p.dirty_ = false;
      p.paced_ = false;
      devs.swap(p.devs_);
      for (auto& d : devs) d->queued_gen_ = 0;
      std::erase(dirty_pools_, &p);
    }
    // Released outside the lock; their waiters are not told.
  }
  workers().resume_writeback();
  std::unique_ptr<tq::timer_list::timer> timer;
  tq::timer_list* timers;
  {
    std::lock_guard<tq::mutex> g(lock_);
    shutdown_ = true;
    timer = std::move(flush_timer_);
    timers = timers_;
  }
  // Not under lock_: del waits for a running callback, and the pacer may be
  // in pace_timer_cb; both take it.
  if (timer && timers != nullptr) timers->del(*timer);
  if (pacer_.joinable()) {
    {
      std::lock_guard<std::mutex> pg(pacer_lock_);
      pacer_stop_ = true;
      pacer_alarm_.ring();
    }
    tq::thread::join(pacer_);
  }
  print_stats();
  std::lock_guard<tq::mutex> g(lock_);
  store_.reset();
}

void writeback_list::print_stats() {
  std::lock_guard<tq::mutex> g(lock_);
  for (size_t i = 0; i < pools_.size(); ++i) {
    const pool_stats& s = pools_[i].stats_;
    if (s.num_bufs_ == 0 && s.num_flushq_bufs_ == 0 && s.num_syncs_ == 0) continue;
    LOG_NOTE(
        "Pool[%d] - bufs: %ld flushq_bufs: %ld num_syncs: %lu num_sync_no_dbufs: %lutimer_flushes: %ld. "
        "dirty_threshold_flushes_ %ld, log_flushes %ld device_flushes %ld",
        int(i), long(s.num_bufs_), long(s.num_flushq_bufs_), (unsigned long)s.num_syncs_,
        (unsigned long)s.num_sync_no_dbufs_, long(s.timer_flushes_), long(s.dirty_threshold_flushes_),
        long(s.log_flushes_), long(s.device_flushes_));
  }
}

// ---- log batches --------------------------------------------------------------------

void writeback_list::add_log(std::unique_ptr<Log::buf> buf) {
  {
    std::lock_guard<tq::mutex> g(lock_);
    log_bufs_.push_back(std::move(buf));
    // Counted under the lock, before a worker can take the batch.
    workers().work_added(tpool::log_writeback, 1);
  }
  workers().wake_up_workers(1);
}

std::unique_ptr<Log::buf> writeback_list::take_log() {
  std::unique_ptr<Log::buf> b;
  {
    std::lock_guard<tq::mutex> g(lock_);
    if (log_bufs_.empty()) {
      workers().work_done(tpool::log_writeback);
      return nullptr;
    }
    b = std::move(log_bufs_.front());
    log_bufs_.pop_front();
    // Cleared under the lock: a batch added after this sets the bit again.
    if (log_bufs_.empty()) workers().work_done(tpool::log_writeback);
    ++log_stats_.num_bufs_written_;
  }
  return b;
}

std::unique_ptr<Log::buf> writeback_list::take_log_consumed() {
  std::unique_ptr<Log::buf> b = take_log();
  if (b) workers().work_consumed(tpool::log_writeback, 1);
  return b;
}

void writeback_list::write_log() {
  std::unique_ptr<Log::buf> b = take_log();
  if (!b) return;
  b->flush();
  workers().work_consumed(tpool::log_writeback, 1);
}

// ---- data ---------------------------------------------------------------------------

void writeback_list::add(writeback_buf::ref buf) {
  bool wake = false;
  {
    std::lock_guard<tq::mutex> g(lock_);
    pool& p = pool_at(buf->pool_id());
    const uint32_t id = pool_index(p);
    // A paced pool waits for the pace timer or the end of its sync.
    if (p.dirty_data_ < p.dirty_buf_max_ && !p.paced_) make_pending_locked(p);
    p.bufs_.push_back(std::move(buf));
    if (pending_pools_.is_pending(p, id)) {
      ++p.num_adds_;
      workers().work_added(work_type_of(p.cos_), 1);
      wake = true;
    }
  }
  if (wake) workers().wake_up_workers(1);
}

void writeback_list::write_data_high() { write_data_cos(Cos::high); }

void writeback_list::write_data_all() {
  Cos cos;
  {
    std::lock_guard<tq::mutex> g(lock_);
    const uint8_t set = pending_pools_.cos_set_;
    if ((set & 0x6) == 0) {
      workers().work_done(tpool::data_writeback_high);
      workers().work_done(tpool::data_writeback_low);
      return;
    }
    // The next class after the last one served, wrapping to the lowest.
    const uint32_t last = uint32_t(pending_pools_.last_written_cos_);
    const uint32_t after = set & ~((2u << last) - 1) & 0x6;
    cos = Cos(std::countr_zero(after != 0 ? after : uint32_t(set & 0x6)));
    pending_pools_.last_written_cos_ = cos;
  }
  write_data_cos(cos);
}

size_t writeback_list::take_run_locked(pool& p, writeback_buf::ref* run, size_t taken, int64_t& bytes,
                                       bool async) {
  const size_t start = taken;
  while (taken < max_run_bufs && !p.bufs_.empty()) {
    const writeback_buf::ref& b = p.bufs_.front();
    const int64_t len = b->len().to_long();
    if (b->dev()->wb_async_io() != async || (taken != 0 && bytes + len > max_run_bytes)) break;
    bytes += len;
    p.paced_bytes_ += len;
    run[taken++] = std::move(p.bufs_.front());
    p.bufs_.pop_front();
  }
  p.stats_.num_bufs_ += taken - start;
  return taken - start;
}

void writeback_list::write_data_cos(Cos cos) {
  // One item writes a run of the pool's queue, not one buffer: every
  // buffer of a pool goes to the files of one file system, whose writers of
  // a file serialise on its inode lock, so workers taking one small buffer
  // each mostly waited for each other (a resync's 2600 scattered 4 KiB
  // writes: 8 workers in pwrite at once, the last buffer written 50-170 ms
  // after the last write came in, against 7-22 ms with runs) and left the
  // node's new requests waiting meanwhile. A run stops at max_run_bytes, so
  // large buffers still go one per worker.
  // Runs alone still let several workers write one pool at once: under a
  // steady stream of 4 KiB writes each new buffer made the pool pending
  // again and woke a worker while another was in pwritev, and the writers
  // of the one replica file spun on its inode lock (osq_lock and
  // rwsem_spin_on_owner, a third of the buffered pwritev's samples on the
  // three-replica bench). So a page-cache run holds the pool until the
  // item lets it go: buffers queued meanwhile wake nobody, and the holder
  // takes them once its run is written, up to the run's bounds over the
  // whole item, so that other pools and other work still get their turn.
  // O_DIRECT buffers go through native AIO, whose submissions do not hold
  // the inode lock for long and overlap in the device: their runs leave the
  // pool pending, and several workers may submit a pool's runs at once.
  writeback_buf::ref run[max_run_bufs];
  size_t done = 0, taken = 0;
  int64_t bytes = 0;
  pool* pp = nullptr;
  bool hold = false;
  bool sync_wake = false;
  {
    std::lock_guard<tq::mutex> g(lock_);
    if (pending_pools_.work_done(cos)) return;
    const uint32_t id = pending_pools_.select_pool(cos);
    pool& p = pools_[id];
    pp = &p;
    TQ_ASSERT(!p.bufs_.empty() && !p.writer_);
    if (const clock::time_point now = now_(); !pace_allows_locked(p, now)) {
      pace_locked(p, now);
      pending_pools_.work_done(cos);
      return;
    }
    hold = !p.bufs_.front()->dev()->wb_async_io();
    taken = take_run_locked(p, run, 0, bytes, !hold);
    TQ_ASSERT(p.num_adds_ >= int64_t(taken));
    p.num_adds_ -= int64_t(taken);
    if (!hold && p.sync_after_run_) {
      // No holder is left to ask for the sync a buffer left to it.
      p.sync_after_run_ = false;
      sync_wake = maybe_mark_pool_dirty_locked(p, io::len(1), true);
    }
    if (hold) {
      // Out of the set while held; the rest of the queue is the holder's.
      p.writer_ = true;
      p.writer_stop_ = false;
      pending_pools_.remove(p, id);
      pending_pools_.work_done(cos);
      TQ_ASSERT(p.num_adds_ == 0);
    } else if (p.bufs_.empty()) {
      pending_pools_.remove(p, id);
      pending_pools_.work_done(cos);
    }
  }
  if (std::exchange(sync_wake, false)) workers().wake_up_workers(1);
  // Only the first run was counted with the workers.
  size_t counted = taken;
  for (;;) {
    // Buffers next to each other in a file go out in one call
    // (writeback_buf::flush_batch): a flush pass that finds hundreds of
    // 4 KiB buffers queued (the log's sync released them all at once)
    // otherwise pays one pwritev each before the file's sync.
    writeback_buf::flush_batch(run + done, taken - done);
    for (; done < taken; ++done) run[done].reset();
    if (counted != 0) workers().work_consumed(work_type_of(cos), std::exchange(counted, 0));
    if (!hold) return;
    bool wake = false;
    {
      std::lock_guard<tq::mutex> g(lock_);
      pool& p = *pp;
      TQ_ASSERT(p.writer_);
      const clock::time_point now = now_();
      const bool paced = !pace_allows_locked(p, now);
      if (!p.writer_stop_ && !paced) taken += take_run_locked(p, run, taken, bytes, false);
      if (taken == done) {
        // Let go: pending again for any worker if buffers are left (of the
        // other kind, or past the bounds), suspended if stopped at the limit,
        // paced if ahead of the running sync.
        p.writer_ = false;
        const bool stopped = std::exchange(p.writer_stop_, false);
        if (!stopped && !p.bufs_.empty()) {
          if (paced)
            pace_locked(p, now);
          else
            wake = make_pending_locked(p);
        }
        if (p.sync_after_run_ && (stopped || p.bufs_.empty() ||
                                  now_() - p.sync_after_run_since_ >= max_sync_after_run_wait)) {
          p.sync_after_run_ = false;
          sync_wake = maybe_mark_pool_dirty_locked(p, io::len(1), true);
        }
        hold = false;
      }
    }
    if (!hold) {
      if (wake || sync_wake) workers().wake_up_workers(long(wake) + long(sync_wake));
      return;
    }
  }
}

void writeback_list::count_io(dm::pool_id pool, stats::io_type t, io::len bytes, stats::timestamp start) {
  stats::Io* s = pools_.at(pool.val_).io_stats_.get();
  if (s == nullptr) return;
  (void)s->start(t, start);
  s->complete(t, bytes, start, stats::timestamp::clock::now());
}

// ---- dirty accounting ---------------------------------------------------------------

void writeback_list::collect_dirty_locked(pool& p) {
  for (size_t t = 0; t < p.num_threads_; ++t)
    p.dirty_data_ += io::len(p.per_thread_[t].dirty_data.exchange(0, std::memory_order_acq_rel));
}

uint64_t writeback_list::device_flushes(dm::pool_id pool) const {
  return pools_.at(pool.val_).device_flushes_.load(std::memory_order_acquire);
}

void writeback_list::add_flushq(writeback_buf::ref buf, io::len len, bool sync, uint64_t device_flushes) {
  pool& p = pool_at(buf->pool_id());
  const bool after_run = sync && buf->sync_after_run();
  const auto me = size_t(tq::thread::id());
  TQ_ASSERT(me < p.num_threads_);
  per_thread_data& t = p.per_thread_[me];
  t.flushq.push_back(std::move(buf));
  const int64_t add = std::max<int64_t>(len.to_long(), block);
  const int64_t mine = t.dirty_data.fetch_add(add, std::memory_order_acq_rel) + add;
  // A device flush raises its count before it collects the counters: when
  // its collection missed the add above, the add saw its exchange, and so
  // the raised count, and the sync is asked for here; otherwise it saw the
  // data and queued the sync itself. Without this a flush that waits for
  // this buffer would wait for the flush timer.
  const bool flush_asked = device_flushes != no_device_flushes &&
                           p.device_flushes_.load(std::memory_order_acquire) != device_flushes;
  if (mine < per_thread_dirty_data_max.to_long() && !sync && !flush_asked) return;
  bool wake;
  {
    std::lock_guard<tq::mutex> g(lock_);
    // Exact whatever the collectors took meanwhile: only what is still in
    // the counter moves, and it moves once.
    p.dirty_data_ += io::len(t.dirty_data.exchange(0, std::memory_order_acq_rel));
    if (writeback_limited_ && p.dirty_data_ >= p.dirty_buf_max_) {
      if (p.susp_count_ == 0) p.susp_start_ = clock::now();
      ++p.susp_count_;
      ++p.stats_.susp_count_total_;
      pending_pools_.remove(p, pool_index(p));
      if (p.writer_) p.writer_stop_ = true;
    }
    bool force = sync || flush_asked;
    if (after_run && !flush_asked && p.writer_) {
      // The holder is writing the pool's queue (this buffer's completion
      // runs on it): it asks for the sync once the queue is written.
      if (!p.sync_after_run_) p.sync_after_run_since_ = now_();
      p.sync_after_run_ = true;
      force = false;
    }
    wake = maybe_mark_pool_dirty_locked(p, p.dirty_buf_max_, force);
    if (wake && !sync) ++(flush_asked ? p.stats_.device_flushes_ : p.stats_.dirty_threshold_flushes_);
  }
  if (wake) workers().wake_up_workers(1);
}

void writeback_list::maybe_add_pool_dirty(const writeback_buf& buf) {
  if (!repl1_timer_sync_) return;
  pool& p = pool_at(const_cast<writeback_buf&>(buf).pool_id());
  // Such a buffer is in no flush queue: the pool's next sync covers its
  // file only as a sync of the whole file system.
  if (!p.unsynced_files_.load(std::memory_order_relaxed)) p.unsynced_files_.store(true, std::memory_order_release);
  const auto me = size_t(tq::thread::id());
  TQ_ASSERT(me < p.num_threads_);
  int64_t zero = 0;
  (void)p.per_thread_[me].dirty_data.compare_exchange_strong(zero, block, std::memory_order_acq_rel);
}

void writeback_list::count_flushq_skipped(dm::pool_id pool) {
  // A plain statistic: the completion path of these buffers takes no lock.
  pool_at(pool).flushq_skipped_.fetch_add(1, std::memory_order_relaxed);
}

bool writeback_list::maybe_mark_pool_dirty_locked(pool& p, io::len threshold, bool force) {
  if (p.dirty_) return false;
  if (!force && p.dirty_data_ < threshold) return false;
  p.dirty_ = true;
  if (p.busy_) return false;  // the running sync queues it again
  mark_pool_dirty_locked(p);
  return true;
}

void writeback_list::mark_pool_dirty_locked(pool& p) {
  dirty_pools_.push_back(&p);
  workers().work_added(tpool::sync, 1);
}

// ---- sync triggers ------------------------------------------------------------------

void writeback_list::flush_timer_cb() {
  long queued = 0;
  {
    std::lock_guard<tq::mutex> g(lock_);
    if (shutdown_) return;
    for (auto& p : pools_) {
      collect_dirty_locked(p);
      if (p.dirty_data_ <= io::len(0)) continue;
      // The first tick that finds dirty data only notes it.
      if (!p.flush_timer_expired_) {
        p.flush_timer_expired_ = true;
        continue;
      }
      if (maybe_mark_pool_dirty_locked(p, io::len(1), false)) {
        p.flush_timer_expired_ = false;
        ++p.stats_.timer_flushes_;
        ++queued;
      }
    }
    arm_timer_locked();
  }
  if (queued != 0) workers().wake_up_workers(queued);
}

void writeback_list::flush_dirty_pools() {
  long queued = 0;
  {
    std::lock_guard<tq::mutex> g(lock_);
    for (auto& p : pools_) {
      collect_dirty_locked(p);
      if (p.dirty_data_ <= io::len(0)) continue;
      if (maybe_mark_pool_dirty_locked(p, io::len(1), false)) {
        ++p.stats_.log_flushes_;
        ++queued;
      }
    }
  }
  if (queued != 0) workers().wake_up_workers(queued);
}

void writeback_list::flush_device_bufs(writeback_device& dev) {
  bool queued = false;
  {
    pool& p = pool_at(dev.wb_pool_id());
    // Before the counters are collected (see add_flushq).
    p.device_flushes_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard<tq::mutex> g(lock_);
    collect_dirty_locked(p);
    if (p.dirty_data_ > io::len(0) && maybe_mark_pool_dirty_locked(p, io::len(1), false)) {
      ++p.stats_.device_flushes_;
      queued = true;
    }
  }
  if (queued) workers().wake_up_workers(1);
}

void writeback_list::flush_arrived(writeback_device& dev) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  // Never 0, which means no flush.
  dev.last_flush_ns_.store(ns != 0 ? ns : 1, std::memory_order_relaxed);
}

bool writeback_list::sync_when_written(const writeback_device& dev) const {
  return flushed_within(dev, eager_sync_window);
}

bool writeback_list::flushed_within(const writeback_device& dev, std::chrono::nanoseconds window) const {
  const int64_t last = dev.last_flush_ns();
  if (last == 0) return false;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  return ns - last < window.count();
}

void writeback_list::force_sync(writeback_device& dev, StateMachine* sm) {
  bool wake = false;
  {
    std::lock_guard<tq::mutex> g(lock_);
    pool& p = pool_at(dev.wb_pool_id());
    std::lock_guard<tq::mutex> dg(dev.fsync_lock_);
    // The waiter is told by the first sync that starts after this call,
    // never by one already running: that one may have begun before the
    // caller's data reached the file.
    const uint64_t next = p.sync_gen_ + 1;
    if (dev.queued_gen_ != next) {
      dev.queued_gen_ = next;
      p.devs_.push_back(writeback_device::ref(&dev, tq::ref_action::clone));
      if (!p.dirty_) {
        p.dirty_ = true;
        if (!p.busy_) {
          mark_pool_dirty_locked(p);
          wake = true;
        }
      }
    } else {
      ++p.stats_.num_sync_no_dbufs_;
    }
    dev.fsync_waiters_.push_back({next, sm});
  }
  if (wake) workers().wake_up_workers(1);
}

// ---- the sync -----------------------------------------------------------------------

io::len writeback_list::adjust_dirty_buf_max(io::len dirty_max, io::len written,
                                             std::chrono::nanoseconds duration) const {
  if (!writeback_limited_ || written < dirty_buf_values_.min / 2 || duration.count() == 0) return dirty_max;
  const io::len r(int64_t(double(written.to_long()) * double(target_sync_duration_.count()) /
                          double(duration.count())));
  if (r < dirty_max) return std::max(r, dirty_buf_values_.min);
  return std::min({dirty_max + dirty_buf_step, r, dirty_buf_values_.max});
}

void writeback_list::sync() {
  pool* pp;
  io::len amount;
  uint64_t gen;
  std::deque<writeback_device::ref> devs;
  long wake_writers = 0;
  uint64_t susp_ms = 0;
  {
    std::lock_guard<tq::mutex> g(lock_);
    if (new_rt_config_.updated) {
      LOG_INFO("updated writeback list config");
      dirty_buf_values_.max = new_rt_config_.max;
      dirty_buf_values_.min = new_rt_config_.min;
      target_sync_duration_ = new_rt_config_.target_sync_duration;
      flush_period_ = new_rt_config_.flush_period;
      writeback_flush_checkum_.store(new_rt_config_.writeback_flush_checkum);
      new_rt_config_.updated = false;
    }
    if (dirty_pools_.empty()) {
      workers().work_done(tpool::sync);
      return;
    }
    ++sync_in_progress_;
    pp = dirty_pools_.front();
    dirty_pools_.pop_front();
    if (dirty_pools_.empty()) workers().work_done(tpool::sync);
    pool& p = *pp;
    collect_dirty_locked(p);
    amount = p.dirty_data_;
    p.busy_ = true;
    p.dirty_ = false;
    p.dirty_data_ = io::len(0);
    gen = ++p.sync_gen_;
    devs.swap(p.devs_);
    // The pace of this sync: its amount at the pool's measured speed.
    p.paced_ = false;
    p.paced_bytes_ = 0;
    p.sync_start_ = now_();
    // Before a sync has measured the pool, the speed the limit is sized
    // for (the limit in wb_target_sync_duration): a first sync left
    // unpaced let the writers run to the limit and stop there for the rest
    // of it (storage_road.sh: a 484 ms stall early in a run on a busy disk).
    const double per_byte = p.sync_ns_per_byte_ > 0
                                ? p.sync_ns_per_byte_
                                : double(target_sync_duration_.count()) / double(p.dirty_buf_max_.to_long());
    p.sync_plan_ns_ = writeback_limited_ && per_byte > 0 && amount >= pace_sync_min
                          ? int64_t(double(amount.to_long()) * per_byte) * pace_plan_percent / 100
                          : 0;
    // Writing resumes as soon as the sync begins.
    if (!p.bufs_.empty() && make_pending_locked(p)) {
      if (p.susp_count_ != 0)
        susp_ms = uint64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - p.susp_start_).count());
      wake_writers = long(p.bufs_.size());
    }
    p.susp_count_ = 0;
  }
  if (wake_writers != 0) workers().wake_up_workers(wake_writers);
  pool& p = *pp;
  const dm::pool_id id(pool_index(p));

  std::vector<writeback_buf::ref> bufs;
  bufs.reserve(p.max_flush_bufs_);
  for (size_t t = 0; t < p.num_threads_; ++t)
    p.per_thread_[t].flushq.consume_all([&](writeback_buf::ref& b) { bufs.push_back(std::move(b)); });
  {
    std::lock_guard<tq::mutex> g(lock_);
    p.stats_.num_flushq_bufs_ += bufs.size();
    if (bufs.empty()) ++p.stats_.num_sync_no_dbufs_;
    p.max_flush_bufs_ = std::max(p.max_flush_bufs_, bufs.size());
  }
  // A copy: the hook may replace itself.
  if (auto hook = after_take) hook(id);

  // The replicas this sync must make stable: those of the drained buffers
  // and of the devices waiting for it.
  sync_files files;
  files.whole = p.unsynced_files_.exchange(false, std::memory_order_acq_rel);
  for (size_t i = 0; i < bufs.size(); ++i) {
    if (i + sync_prefetch_ahead < bufs.size()) bufs[i + sync_prefetch_ahead]->prefetch();
    files.note(bufs[i]->fd());
  }
  for (auto& d : devs) files.note(d->wb_fd());

  const net::node_id me = store_->identity();
  tracepoint(log_wb, fsync_data, id, me, p.stats_.num_syncs_, p.dirty_buf_max_, amount, int64_t(bufs.size()));
  const auto start = clock::now();
  const auto timed = now_();  // the steady clock's start but in tests
  int ret = 0;
  {
    tpool::watchdog_disable_guard guard;
    if (!files.whole && files.n != 0) {
      for (size_t i = 0; i < files.n && ret == 0; ++i) ret = store_->sync_file(id, files.fds[i]);
      // A descriptor that went away (its replica reopened meanwhile) is
      // no reason to fail: the file system's sync covers whatever it was.
      if (ret == -EBADF) files.whole = true;
    } else {
      files.whole = true;
    }
    if (files.whole) ret = store_->syncfs(id);
  }
  if (ret != 0) {
    const int e = -ret;
    LOG_ERROR("syncfs failed: %d(%s)", e, strerror(e));
    errno = e;  // the monitor records the sync's error, not a leftover one
    tq::report_node_error(tq::node_err_metadata, "writeback", "sync", __LINE__);
    abort();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - timed);
  if (p.io_stats_) {
    (void)p.io_stats_->start(stats::io_type::flush, start);
    p.io_stats_->complete(stats::io_type::flush, amount, start, clock::now());
  }
  const uint64_t ms = uint64_t(elapsed.count() / 1000000);
  const uint64_t bw = ms != 0 && amount > io::len(0) ? (uint64_t(amount.to_long()) * 1000 / ms) >> 20 : 0;

  bool requeue, resume;
  {
    std::lock_guard<tq::mutex> g(lock_);
    tracepoint(log_wb, fsync_data_done, id, me, p.stats_.num_syncs_, amount, p.dirty_data_, susp_ms, ms, bw,
               p.dirty_data_ >= p.dirty_buf_max_);
    ++p.stats_.num_syncs_;
    if (!bufs.empty() || !devs.empty()) p.dirty_buf_max_ = adjust_dirty_buf_max(p.dirty_buf_max_, amount, elapsed);
    --sync_in_progress_;
    workers().work_consumed(tpool::sync, 1);
    if (amount >= pace_sync_min && elapsed.count() > 0) {
      const double per_byte = double(elapsed.count()) / double(amount.to_long());
      p.sync_ns_per_byte_ = p.sync_ns_per_byte_ > 0 ? (p.sync_ns_per_byte_ + per_byte) / 2 : per_byte;
    }
    p.busy_ = false;
    p.flush_timer_expired_ = false;
    collect_dirty_locked(p);
    if (p.dirty_data_ >= p.dirty_buf_max_) p.dirty_ = true;
    // A paced sync is followed at once by the next while a part of the
    // limit is dirty again: the writers stay paced rather than run free to
    // the limit and wait for a sync of all of it.
    if (p.sync_plan_ns_ > 0 && p.dirty_data_ >= p.dirty_buf_max_ / pace_next_part) p.dirty_ = true;
    p.sync_plan_ns_ = 0;
    requeue = p.dirty_;
    if (requeue) mark_pool_dirty_locked(p);
    // The pace ends with the sync; at its limit the pool stays suspended
    // until the next sync begins.
    resume = std::exchange(p.paced_, false) && !p.bufs_.empty() && p.dirty_data_ < p.dirty_buf_max_ &&
             make_pending_locked(p);
  }
  if (requeue || resume) workers().wake_up_workers(long(requeue) + long(resume));

  for (size_t i = 0; i < bufs.size(); ++i) {
    if (i + sync_prefetch_ahead < bufs.size()) bufs[i + sync_prefetch_ahead]->prefetch();
    writeback_buf::ref& b = bufs[i];
    // Clean now: a later write of the other size may let its pages go.
    if (!b->dev()->wb_async_io()) {
      io::writeback_device& d = *b->dev();
      (b->len() >= large_buf_min ? d.large_windows() : d.small_windows()).mark(b->get_range());
    }
    b->mark_clean();
  }
  for (auto& d : devs) d->sync_done(gen);
}

// ---- observation --------------------------------------------------------------------

size_t writeback_list::log_queued() const {
  std::lock_guard<tq::mutex> g(lock_);
  return log_bufs_.size();
}

writeback_list::log_stats writeback_list::stats() const {
  std::lock_guard<tq::mutex> g(lock_);
  return log_stats_;
}

writeback_list::pool_info writeback_list::info(dm::pool_id id) const {
  std::lock_guard<tq::mutex> g(lock_);
  const pool& p = pools_.at(id.val_);
  pool_info i{p.dirty_data_,
              p.dirty_buf_max_,
              p.cos_,
              pending_pools_.is_pending(p, id.val_),
              p.dirty_,
              p.busy_,
              p.writer_,
              p.paced_,
              p.bufs_.size(),
              p.susp_count_,
              p.sync_gen_,
              std::chrono::nanoseconds(p.sync_plan_ns_),
              p.stats_};
  i.stats.num_flushq_skipped_ = p.flushq_skipped_.load(std::memory_order_relaxed);
  return i;
}

}  // namespace io
