// io::writeback_list: the process-wide writer of the file-system datastore,
// one instance (instance_) that lives until the process ends. It owns three
// kinds of work that workers of the pool run one item at a time:
//   - log_writeback: the write log's page batches (Log::buf), in arrival
//     order;
//   - data_writeback_high/low: writeback buffers ready to be written into
//     their replicas, queued per pool (up to 32) and served in rotation by
//     pool id within a class of service, the classes in turn; one worker
//     at a time writes a pool's page-cache buffers (see write_data_cos);
//   - sync: a syncfs of one pool, after which the buffers written before it
//     began are clean (the page cache may drop the large ones' pages) and
//     the fsync waiters of its devices are told.
// Per pool it accounts dirty (written, unsynced) data against an adaptive
// limit that tracks the pool's sync speed and, with limiting on, suspends
// writing to a pool at its limit until its next sync begins. While a sync
// of the pool runs, its writers are paced to the sync's expected speed,
// ever slower as the limit nears, rather than writing to the limit early
// in it with a stop for the rest (see pace_allows_locked).
//
// Threads: producers on any worker (add, add_log, add_flushq, force_sync),
// the flush timer on the timer thread, the pace on the list's pacer thread
// (pace_timer_cb), shutdown paths on service threads (not on a worker). lock_ guards the list and the pools' shared state; the
// per-thread flush queues and dirty counters are the owning thread's, and
// the dirty counters are handed over with an atomic exchange. No write, sync
// or wake-up happens under lock_. A failed sync ends the process.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "control/engine/iostats.h"
#include "control/engine/runtime_config.h"
#include "fsstore/log.h"
#include "fsstore/log_buf.h"
#include "fsstore/writeback_buf.h"
#include "fsstore/writeback_device.h"
#include "messaging/pool_status.h"
#include "runtime/deadline_alarm.h"
#include "runtime/pool_work.h"
#include "runtime/queue.h"
#include "runtime/spsc_queue.h"
#include "runtime/thread_pool.h"
#include "runtime/timer.h"
#include "runtime/tq_mutex.h"

namespace io {

class writeback_list final : public tq::writeback_work {
 public:
  using clock = std::chrono::steady_clock;
  static writeback_list instance_;

  static constexpr size_t max_pools = 32;
  // Dirty data a thread collects privately before it takes the lock.
  static constexpr io::len per_thread_dirty_data_max{1 << 20};
  static constexpr io::len dirty_buf_step{5 << 20};
  // A buffer written through the page cache at least this long leaves
  // large folios behind: once the pool's sync has made it clean, its
  // windows are marked in the device's large_windows(). A shorter one is a
  // small write: before it is written, the marked windows it touches have
  // their pages dropped, since a small write into a large folio walks all
  // of the folio's blocks under the file's lock (with writers of the same
  // file spinning on that lock): on a replica written by large writes
  // first, that doubled the CPU time of each later 4 KiB write. The large
  // folios stay for everything else: a 1 MiB read from them costs about a
  // fifth of one from the 4 KiB folios the kernel reads dropped pages back
  // in (bench/replicated_read.sh).
  // The other way round, a clean small buffer's windows are marked in the
  // device's small_windows(), and a large buffer lets the pages of the
  // marked windows it touches go before it is written: a large write into
  // the 4 KiB folios small writes left behind pays the page cache's work
  // per folio, in the write and again in the sync (on a replica written by
  // 4 KiB writes first, 1 MiB writes cost each node about 0.3 ms more of
  // CPU a write, a fifth of the three targets' time), where into a range
  // with no pages it gets large folios.
  static constexpr io::len large_buf_min{64 << 10};
  // Pacing. A sync of at least pace_sync_min, once a sync of that size has
  // measured the pool's speed, is expected to take its amount at that
  // speed; while it runs the writers may take, beyond a start of
  // 1/pace_start_part of the limit at once, a share of the rest that grows
  // with the time the sync has run as 1 - exp(-ran / plan), where the plan
  // is pace_plan_percent / 100 of the expected time: about two fifths of the
  // limit by the expected end, three quarters by two and a half times it,
  // nine tenths by five times it, each further share more slowly the
  // longer the sync overruns, so that an overrunning sync
  // slows the writers down instead of stopping them at the limit (on a disk
  // shared with other work a sync took up to 3x the estimate from the
  // pool's last syncs). The pool syncs less at a time: a paced sync is
  // followed at once by the next while 1/pace_next_part of the limit is
  // dirty again.
  // A paced pool is let go again as soon as its share covers pace_step more
  // (at least pace_min_wait and at most pace_period later), by a thread of
  // the list's own: let go by the timer wheel's 10 ms slots, a pool's
  // writers took 10-20 ms of their share at once and then nothing, and
  // since a pool's writes free the writeback memory that new writes wait
  // for, the volume's writes completed in bursts of the same period.
  static constexpr io::len pace_sync_min{4 << 20};
  static constexpr int64_t pace_plan_percent = 200;
  static constexpr int64_t pace_start_part = 16;
  static constexpr int64_t pace_next_part = 4;
  static constexpr int64_t pace_step = 128 << 10;
  static constexpr std::chrono::microseconds pace_min_wait{500};
  static constexpr std::chrono::milliseconds pace_period{10};
  // The share of the limit a paced sync allows after `ran` of its `plan`.
  static int64_t pace_allowed(int64_t limit, int64_t ran_ns, int64_t plan_ns);
  // How long after `ran` the share reaches `bytes`; -1 when it never does.
  static int64_t pace_wait_ns(int64_t limit, int64_t bytes, int64_t ran_ns, int64_t plan_ns);
  // How many buffers ahead a sync's walks over its buffers load them
  // (writeback_buf::prefetch): the two walks were 1.5% of a target's
  // samples under 4 KiB random writes, nearly all of it the first load of
  // each buffer.
  static constexpr size_t sync_prefetch_ahead = 8;

  struct log_stats {
    uint64_t num_bufs_written_ = 0;  // batches taken for writing
  };
  // Per-pool statistics (plain counters, read under lock_).
  struct pool_stats {
    uint64_t num_bufs_ = 0;            // buffers taken for writing
    uint64_t num_flushq_bufs_ = 0;     // buffers cleaned by syncs
    uint64_t num_sync_no_dbufs_ = 0;   // syncs that cleaned none, and joined fsync waits
    uint64_t num_flushq_skipped_ = 0;  // buffers that needed no stable write
    uint64_t num_syncs_ = 0;
    uint64_t timer_flushes_ = 0, dirty_threshold_flushes_ = 0, device_flushes_ = 0, log_flushes_ = 0;
    uint64_t susp_count_total_ = 0;  // suspensions ever
    uint64_t paced_ = 0;             // times writing waited for the pace
  };
  // What a test or the statistics see of one pool.
  struct pool_info {
    io::len dirty_data;      // collected into the pool
    io::len dirty_buf_max;   // current limit
    Cos cos;
    bool pending, dirty, busy;
    bool writing;            // a worker holds the pool's page-cache writes
    bool paced;              // writing waits for the running sync's pace
    size_t queued;           // buffers in bufs_
    uint64_t susp_count;     // suspensions since the last sync
    uint64_t sync_gen;       // syncs started
    std::chrono::nanoseconds sync_plan;  // the running sync's expected time; 0: not paced
    pool_stats stats;
  };

  writeback_list();
  ~writeback_list();
  writeback_list(const writeback_list&) = delete;
  writeback_list& operator=(const writeback_list&) = delete;

  // ---- configuration and life
  // Runtime start: settings, every pool's limit at the minimum, classes.
  void init_conf(const runtime_config& rt, const pool_state_list& pools);
  // Runs the list: per-thread slots, the flush timer on `timers` (none when
  // null: the owner calls flush_timer_cb), the store. Only when shut down.
  void init(std::shared_ptr<writeback_store> store, tq::timer_list* timers = &tq::timer_list::instance);
  // New settings, applied at the next sync.
  void runtime_config_change(const runtime_config& rt);
  // Drops the log's unwritten batches and cancels its queued buffers; not
  // from a worker.
  void log_shutdown(Log& log);
  // Cancels everything queued and flush-queued, prints statistics, stops
  // the timer; not from a worker.
  void shutdown();

  // ---- producers
  void add(writeback_buf::ref buf);
  void add_log(std::unique_ptr<Log::buf> buf);
  // A written buffer that needs a stable write: queued for the pool's next
  // sync; `sync` asks for that sync now. The calling thread's own queue.
  // `device_flushes` is what device_flushes() said before the buffer told
  // its owner it was written: a device flush asked since then (its owner's
  // flush may be the one waiting) may have found the pool clean before the
  // buffer was counted here, so the sync is asked for now too.
  static constexpr uint64_t no_device_flushes = ~uint64_t(0);
  void add_flushq(writeback_buf::ref buf, io::len len, bool sync, uint64_t device_flushes = no_device_flushes);
  // Device flushes asked of the pool so far (flush_device_bufs).
  uint64_t device_flushes(dm::pool_id pool) const;
  // A written buffer that needs no stable write: makes sure the flush
  // timer syncs the pool (the thread's dirty counter becomes 4096 if 0).
  void maybe_add_pool_dirty(const writeback_buf& buf);
  void count_flushq_skipped(dm::pool_id pool);
  void force_sync(writeback_device& dev, StateMachine* sm);

  // ---- sync triggers
  void flush_timer_cb();
  // Lets paced pools write again as their running syncs allow; asks for
  // the next look while a pool is still paced (from the pacer thread, or
  // the test that owns the list when it runs without timers).
  void pace_timer_cb();
  void flush_dirty_pools();
  void flush_device_bufs(writeback_device& dev);
  // A flush of the device arrived (any thread): for eager_sync_window
  // from now, a buffer of the device that needs a stable write asks for
  // its pool's sync as soon as its data is in the file
  // (sync_when_written), rather than when a flush finds it there.
  void flush_arrived(writeback_device& dev);
  // A device whose user flushes after its writes (a durable write stream:
  // write, flush, write, flush) has its data synced while the write's
  // answer and the flush that follows it travel, so that the flush finds
  // the data stable or its sync under way: the flush of a single durable
  // 4 KiB write waited for the whole sync after it arrived
  // (bench/storage_road.sh write_qd1). A pool whose devices see no
  // flushes keeps syncing by the timer and its dirty limit.
  static constexpr std::chrono::milliseconds eager_sync_window{10};
  bool sync_when_written(const writeback_device& dev) const;
  // A flush of the device arrived within `window` of now (any thread).
  bool flushed_within(const writeback_device& dev, std::chrono::nanoseconds window) const;

  // ---- worker items
  void write_log() override;
  // Takes the oldest queued batch as write_log does and counts the item
  // consumed at once, for a caller that writes batches in an order of its
  // own (Log::buf::flush); null when none is queued.
  std::unique_ptr<Log::buf> take_log_consumed();
  // Each writes a run of one pool's queue: at most max_run_bufs buffers
  // and, past the first, max_run_bytes, all of one kind (page cache or
  // O_DIRECT). A page-cache run holds the pool: no other worker writes it
  // meanwhile, and the holder takes the buffers that arrive while it
  // writes, within the same bounds, before it lets the pool go.
  void write_data_all() override;
  void write_data_high() override;
  static constexpr size_t max_run_bufs = 32;
  static constexpr int64_t max_run_bytes = 256 << 10;
  void sync() override;
  // A sync that makes stable the replicas of at most this many files
  // syncs each of them (fdatasync); one of more files, or one that must
  // cover data no flush queue holds, syncs the pool's file system
  // (syncfs). On ext4 a syncfs commits the journal for the inode times
  // every write changed, a second device flush that a replica's fdatasync
  // skips: bench/storage_road.sh (write_qd1).
  static constexpr size_t max_file_syncs = 4;
  // How long a sync asked for after the run waits at most for the queue
  // to be written (sync_after_run).
  static constexpr std::chrono::milliseconds max_sync_after_run_wait{20};

  // ---- used by buffers
  writeback_store& store() const { return *store_; }
  bool writeback_flush_checksum() const { return writeback_flush_checkum_.load(); }
  void count_io(dm::pool_id pool, stats::io_type t, io::len bytes, stats::timestamp start);
  io::kaio& aio() const { return *aio_.load(std::memory_order_acquire); }
  // Tests: an engine of their own instead of the process's.
  void set_aio(io::kaio* k) { aio_.store(k != nullptr ? k : &io::kaio::instance_, std::memory_order_release); }

  // ---- observation
  size_t log_queued() const;
  log_stats stats() const;
  pool_info info(dm::pool_id pool) const;
  bool is_shutdown() const;
  // The limit after a sync of `written` bytes that took `duration`.
  io::len adjust_dirty_buf_max(io::len dirty_max, io::len written, std::chrono::nanoseconds duration) const;
  // Race point for tests: runs in sync() once the pool's device list and
  // flush queues were taken, before the pool is synced.
  std::function<void(dm::pool_id)> after_take;
  // Tests: the clock that times syncs and paces writers (null: the steady
  // clock). Set while the list is idle.
  using now_fn = clock::time_point (*)();
  void set_clock(now_fn now) { now_ = now != nullptr ? now : &clock::now; }

 private:
  // The oldest queued batch, or null; the caller counts the item consumed.
  std::unique_ptr<Log::buf> take_log();
  struct alignas(64) per_thread_data {
    tq::spsc_queue<writeback_buf::ref, 128, 1024> flushq;
    // The owner adds; any thread collects with an exchange under lock_.
    std::atomic<int64_t> dirty_data{0};
  };

  struct pool {
    std::deque<writeback_device::ref> devs_;
    std::unique_ptr<per_thread_data[]> per_thread_;
    size_t num_threads_ = 0;
    size_t max_flush_bufs_ = 0;
    int64_t num_adds_ = 0;
    tq::queue<writeback_buf::ref, 0> bufs_;
    bool dirty_ = false;
    bool busy_ = false;
    bool flush_timer_expired_ = false;
    io::len dirty_data_;
    io::len dirty_buf_max_;
    Cos cos_ = Cos::low;
    uint64_t sync_gen_ = 0;  // syncs started
    // Counted without the lock: buffers that need no stable write.
    std::atomic<uint64_t> flushq_skipped_{0};
    // Raised by flush_device_bufs before it reads the dirty counters.
    std::atomic<uint64_t> device_flushes_{0};
    // Set by maybe_add_pool_dirty, taken by the next sync: data of the
    // pool was written that no flush queue holds, so that sync syncs the
    // whole file system.
    std::atomic<bool> unsynced_files_{false};
    pool_stats stats_;
    std::unique_ptr<stats::Io> io_stats_;
    uint64_t susp_count_ = 0;
    clock::time_point susp_start_{};
    // Pacing, guarded by lock_. The running sync began at sync_start_ and
    // is expected to take sync_plan_ns_ (0: writers are not paced);
    // paced_bytes_ were taken for writing since it began; paced_: the pool
    // is out of the pending set until the pace timer finds the sync far
    // enough along (or the sync ends). sync_ns_per_byte_: the pool's sync
    // speed, averaged over its syncs of pace_sync_min or more (0: none yet).
    clock::time_point sync_start_{};
    int64_t sync_plan_ns_ = 0;
    int64_t paced_bytes_ = 0;
    bool paced_ = false;
    double sync_ns_per_byte_ = 0;
    // Guarded by lock_. writer_: one worker writes the pool's page-cache
    // runs (write_data_cos). The pool is then out of pending_pools_, so no
    // other worker selects it, and buffers queued meanwhile are not counted
    // with the workers (num_adds_ stays 0): the holder takes them or makes
    // the pool pending again when it lets go. writer_stop_, only while
    // writer_: the pool reached its dirty limit (add_flushq), so the holder
    // stops after its current run and leaves the pool suspended; whatever
    // would make the pool pending again (the sync's start, an add under
    // the limit) clears it instead, and the holder goes on.
    bool writer_ = false;
    bool writer_stop_ = false;
    // A buffer that asked for a sync after the run (sync_after_run) came
    // in while a holder wrote the pool (since sync_after_run_since_): the
    // holder asks for the sync when it lets the pool go with its queue
    // written or stopped, or once the first such buffer has waited
    // max_sync_after_run_wait (a queue that other writes keep full).
    bool sync_after_run_ = false;
    clock::time_point sync_after_run_since_;
  };

  // The distinct descriptors a sync covers, up to max_file_syncs; `whole`
  // once the file system must be synced instead.
  struct sync_files {
    int fds[max_file_syncs];
    size_t n = 0;
    bool whole = false;
    void note(int fd) {
      if (whole) return;
      if (n != 0 && fds[n - 1] == fd) return;
      for (size_t i = 0; i + 1 < n; ++i)
        if (fds[i] == fd) return;
      if (fd < 0 || n == max_file_syncs) {
        whole = true;
        return;
      }
      fds[n++] = fd;
    }
  };

  struct pending_pools {
    struct group {
      uint32_t pool_set_ = 0;
      uint32_t last_written_pool_ = 0;
    };
    uint8_t cos_set_ = 0;
    Cos last_written_cos_ = Cos::low;
    std::array<group, 3> cos_groups_{};

    bool is_pending(const pool& p, uint32_t id) const;
    bool add(pool& p, uint32_t id);
    void remove(pool& p, uint32_t id);
    uint32_t select_pool(Cos cos);
    bool work_done(Cos cos);
  };

  static tq::thread_pool::work_type work_type_of(Cos c);
  pool& pool_at(dm::pool_id id) { return pools_.at(id.val_); }
  uint32_t pool_index(const pool& p) const { return uint32_t(&p - pools_.data()); }
  // The rest with lock_ held.
  void collect_dirty_locked(pool& p);
  bool maybe_mark_pool_dirty_locked(pool& p, io::len threshold, bool force);
  void mark_pool_dirty_locked(pool& p);
  bool make_pending_locked(pool& p);
  // Whether the pool's writers may take another run now: always, but
  // while a paced sync runs, when fewer bytes were taken since it began
  // than the share of the limit its elapsed time allows.
  bool pace_allows_locked(const pool& p, clock::time_point now) const;
  // How long until the pool's share lets its writers take pace_step more.
  std::chrono::nanoseconds pace_wait_locked(const pool& p, clock::time_point now) const;
  // The pool leaves the pending set until the pace timer lets it go on.
  void pace_locked(pool& p, clock::time_point now);
  // The pacer looks at the paced pools `wait` from now at the latest.
  void arm_pace_timer_locked(std::chrono::nanoseconds wait);
  void pacer_main();
  // Moves buffers of the pool's queue into run[taken...] while the bounds
  // above allow, stopping at a buffer of the other kind than `async`.
  size_t take_run_locked(pool& p, writeback_buf::ref* run, size_t taken, int64_t& bytes, bool async);
  void write_data_cos(Cos cos);
  void arm_timer_locked();
  void print_stats();

  // Lock order: a log's lock (add_log), then lock_, then a device's
  // fsync lock. Held neither while a buffer or batch is written, nor while
  // a pool is synced or a worker woken.
  mutable tq::mutex lock_;
  bool shutdown_ = true;
  uint8_t sync_in_progress_ = 0;
  std::deque<std::unique_ptr<Log::buf>> log_bufs_;
  log_stats log_stats_;
  std::array<pool, max_pools> pools_;
  pending_pools pending_pools_;
  struct {
    io::len min{25 << 20}, max{100 << 20};
  } dirty_buf_values_;
  struct {
    bool updated = false;
    io::len min, max;
    std::chrono::nanoseconds target_sync_duration{0}, flush_period{0};
    bool writeback_flush_checkum = true;
  } new_rt_config_;
  std::chrono::nanoseconds target_sync_duration_{std::chrono::milliseconds(500)};
  std::chrono::nanoseconds flush_period_{std::chrono::milliseconds(100)};
  std::deque<pool*> dirty_pools_;
  std::shared_ptr<writeback_store> store_;
  bool writeback_limited_ = true;
  bool repl1_timer_sync_ = true;
  std::atomic<bool> writeback_flush_checkum_{true};
  std::atomic<io::kaio*> aio_{&io::kaio::instance_};

  // The flush timer: armed by init on timers_, re-armed by its callback.
  tq::timer_list* timers_ = nullptr;
  std::unique_ptr<tq::timer_list::timer> flush_timer_;
  // The pacer: started by init with timers (a list without them is paced
  // by its owner's calls of pace_timer_cb), stopped by shutdown. It sleeps
  // until pacer_at_ (max: nothing paced) and then runs pace_timer_cb.
  // pacer_lock_ guards pacer_at_ and pacer_stop_, and serialises the
  // alarm's settings; lock order: lock_, then pacer_lock_, which the pacer
  // never holds while it paces. An arm that moves pacer_at_ earlier moves
  // the alarm there without waking the pacer (a writer's arm used to wake
  // it only for it to go back to sleep until that time).
  std::thread pacer_;
  std::mutex pacer_lock_;
  tq::deadline_alarm pacer_alarm_;
  clock::time_point pacer_at_ = clock::time_point::max();
  bool pacer_stop_ = false;
  now_fn now_ = &clock::now;
};

}  // namespace io
