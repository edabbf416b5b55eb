// ts::TimestampMap: for each 4096-byte block of each replica here, the
// newest logged write timestamp and the nodes known to hold it, in a current
// and a previous map with per-volume counts and write-log references; also
// its log records' replay and two flush threads. Workers call insert and
// write_done inside their log transaction, the rest any thread; lock_ guards
// all map state. A malformed record read back stops the replay with a
// status; broken invariants assert.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "control/engine/iostats.h"
#include "control/engine/runtime_config.h"
#include "messaging/net_types.h"
#include "messaging/rpc.h"
#include "runtime/tq_mutex.h"
#include "target/ts/block_table.h"
#include "target/ts/seams.h"

namespace ts {

class TimestampMap {
 public:
  using map_type = BlockTable;
  using stats_map = std::unordered_map<stats::device_key, stats::device, stats::device_key_hasher>;
  using record_stats_type = std::vector<target_vol_stat>;

  enum TSMapLevel { TSM_L0 = 0, TSM_L1 = 1, TSM_MAX = 3 };

  // Each entry is charged this many bytes of timestamp_mem.
  static constexpr uint64_t entry_charge = 160;
  // The most records one listing answers; a resync asks 10,000 at a time,
  // and a larger request is refused with -22.
  static constexpr uint32_t max_list_records = 65536;

  // Registers the replay and flush handlers with `log`. `host` is null in
  // offline repair; `levels` null means no level files (EmptyLevels).
  TimestampMap(const runtime_config& conf, std::string base_dir, LogPort& log, Host* host,
               std::unique_ptr<Levels> levels = nullptr);
  ~TimestampMap();
  TimestampMap(const TimestampMap&) = delete;
  TimestampMap& operator=(const TimestampMap&) = delete;

  // Opens the level files and restores a checkpoint newer than them;
  // flush_lsn_ becomes the newest LSN either covers, so that the replay
  // skips what they hold. Before the replay; the first failing status.
  [[nodiscard]] tq::Status init();
  // After init, before init_flush: folds the level files into level 1
  // (the checkpoint is restored once, by init). The levels' status.
  [[nodiscard]] tq::Status merge_level();
  // Node repair, before the flush threads start: removes the level files
  // and the checkpoint and empties the maps (the write log is reset with
  // them, so no reference goes back to it). The levels' first failure.
  [[nodiscard]] tq::Status reset();
  // Starts the two flush threads; shutdown stops and joins them (also run
  // by the destructor).
  void init_flush();
  void shutdown();

  // ---- data path
  // Logs a `timestamp` record in `tx` and sets the blocks' timestamp;
  // checksums (one per block) are given when the data is not logged.
  lsn_t insert(Tx& tx, const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts,
               const BlockChecksum* checksums);
  // Logs a `timestamp_done` record in `tx` and completes the blocks. The
  // notice has been checked by the dispatch: at most 5 nodes.
  void write_done(Tx& tx, const net::write_done& wd);
  // The data of the checksummed record logged at `lsn` is stable.
  void data_stable(dm::dev_id dev, uint64_t offset, uint32_t num_blocks, dm::rset_id rset, const net::Timestamp& ts,
                   lsn_t lsn);
  Timestamp find(const BlockLocator& bl);
  void find(const BlockLocator& bl, uint32_t num_blocks, net::Timestamp* out);
  void find_unlocked(const BlockLocator& bl, uint32_t num_blocks, net::Timestamp* out);
  // Fills `reply` with the get_timestamps answer.
  void list(rpc& reply, cdb::version version, dm::dev_id dev, dm::rset_id rset, uint64_t offset, uint32_t buf_size);

  // ---- replay (map_replay.cpp), on the log's replay thread
  [[nodiscard]] tq::Status user_data_stable_replay_handler(lsn_t lsn, const void* payload, size_t len);
  [[nodiscard]] tq::Status timestamp_replay_handler(lsn_t lsn, const void* payload, size_t len);
  [[nodiscard]] tq::Status timestamp_done_replay_handler(lsn_t lsn, const void* payload, size_t len);
  void replay_cleanup();
  // The log asks for its space back.
  void flush_handler();

  // ---- the level-1 pass's hand-over of the memory map
  // The current map becomes the previous one (flush_lsn_ moves to
  // last_lsn_); then, once the levels hold it, end_flush_to_l1 gives back
  // the references the levels now cover and drops the previous map.
  void begin_flush_to_l1();
  void end_flush_to_l1();

  // ---- statistics and alerts
  void fill_stats(dm::dev_id dev, dm::rset_id rset, uint64_t* num_records, uint64_t records_per_node[5]);
  void fill_stats(std::shared_ptr<const record_stats_type>& out) const;
  void update_record_stats();
  stats_map curr_stats();
  stats_map prev_stats();
  const stats::replay& replay_stats() const { return replay_stats_; }
  static uint64_t num_records(const stats_map& m, dm::dev_id dev, dm::rset_id rset);
  void update_alert(int unused = 0);
  void alert_ts_init_failed();

  // ---- observers
  std::optional<TimestampLSN> curr_entry(const BlockLocator& bl);
  std::optional<TimestampLSN> prev_entry(const BlockLocator& bl);
  size_t curr_size();
  uint32_t curr_buf_refs();
  uint32_t prev_buf_refs();
  lsn_t flush_lsn();
  lsn_t last_lsn();
  bool alarm_on();
  uint64_t max_size() const { return max_size_; }
  uint64_t num_lookups() const { return num_lookups_.load(std::memory_order_relaxed); }
  // Tombstones the last flush to L1 wrote.
  uint64_t num_disk_tombstone();
  // Level passes run so far (both threads), for tests of the loops.
  uint64_t passes_run() const { return passes_run_.load(std::memory_order_relaxed); }
  // Sets flush_lsn_ (the levels' start-up restores it).
  void set_flush_lsn(lsn_t lsn);
  // Waits until prev_buf_refs_ is 0 or shutdown (the level-1 flush).
  void wait_bufs_flushed();
  // Waits until the log is on disk up to `lsn`; false (logged) when it
  // shut down first, and the pass then drops its result.
  bool wait_log_flushed(lsn_t lsn);

 private:
  // Under lock_.
  void update(const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts, lsn_t lsn, bool keep_prev);
  void done(const BlockLocator& bl, const Timestamp& ts, uint32_t num_nodes, const net::node_id* nodes, lsn_t lsn);
  bool can_erase(bool in_prev, const BlockLocator& bl) const;
  bool dev_exists(dm::dev_id dev, dm::rset_id rset, int level) const;
  void release_log_ref(const TimestampLSN& e, lsn_t lsn);
  void update_stats(dm::dev_id dev, dm::rset_id rset, int64_t diff);
  void maybe_start_flush();
  void start_flush(bool force_l1);
  bool log_needs_flush() const;

  // The passes of the two threads: true when they moved entries out of
  // memory. Without level files there is nothing to write, so they leave
  // the maps as they are. flush_to_l1 (map_flush.cpp) writes the current
  // map into level 1 or 2 and then gives back its log references.
  bool flush_to_l1();
  void begin_flush_to_l1_locked();
  bool checkpoint();
  bool flush_to_l0();
  void flush_thread_func_l1();
  void flush_thread_func_l0();
  template <class Pass>
  void flush_loop(std::condition_variable& cond, bool& need, const char* name, Pass pass);

  // Replay (map_replay.cpp).
  [[nodiscard]] tq::Status calculate_checksums(const TimestampChecksumRecord& rec, std::vector<BlockChecksum>& out);
  void update_replay_stats(const TimestampChecksumRecord& rec, bool stable);

  // Fixed after construction.
  const int tsm_top = TSM_L1;
  LogPort& log_;
  Host* const ds_;
  const std::unique_ptr<Levels> levels_;
  const std::string base_dir_;
  const uint64_t max_size_;
  const uint64_t max_locator_size_;
  const uint64_t size_on_disk_hi_;
  const uint64_t size_on_disk_low_;
  const uint64_t flush_size_multiplier_;

  std::atomic<uint64_t> num_lookups_{0};
  std::atomic<uint64_t> passes_run_{0};

  // Lock order: lock_ is taken last; no callback into the log's waiters or
  // the host runs under it.
  tq::mutex lock_;
  std::shared_ptr<map_type> curr_map_, prev_map_;
  stats_map curr_stats_, prev_stats_;
  // The (volume, set) pairs of which a checkpoint on disk, or one being
  // written, may hold records: the checkpoint restored at start and every
  // one scanned since the last level-1 flush (whose levels supersede them).
  // A block of such a pair keeps a tombstone instead of leaving the map, so
  // that a restart never brings back the checkpoint's older record.
  std::unordered_set<stats::device_key, stats::device_key_hasher> checkpointed_;
  bool alarm_on_ = false;
  bool shutdown_ = false;
  bool need_flush_ = false;
  bool force_l1_ = false;
  bool need_flush_l0_ = false;
  bool checkpoint_in_progress_ = false;
  uint8_t checkpoint_id_ = 0;
  // The checkpoint scan's next position in curr_map_.
  BlockTable::pos_t checkpoint_pos_ = 0;
  lsn_t last_lsn_ = 0, flush_lsn_ = 0, prev_flush_lsn_ = 0;
  uint32_t curr_buf_refs_ = 0, prev_buf_refs_ = 0;
  uint64_t num_disk_tombstone_ = 0;
  std::condition_variable prev_buf_refs_cond_;
  std::condition_variable cond_, cond_l0_;
  std::thread flush_thread_l1_, flush_thread_l0_;

  // Replay thread only.
  std::unordered_set<uint64_t> replay_stable_lsns_;
  stats::replay replay_stats_;

  // Replaced whole by the flush threads; readers copy the pointer, both
  // under record_stats_lock_ (a plain lock: the standard library's atomic
  // shared pointer hides its own lock from the thread sanitizer).
  mutable std::mutex record_stats_lock_;
  std::shared_ptr<const record_stats_type> record_stats_;
};

// The volumes whose cluster state names this node among the nodes or the
// new nodes of a set; empty without a host.
std::unordered_set<dm::dev_id> get_valid_devs(Host* host);

}  // namespace ts
