// repl::target::DataStore: the write-log target datastore (external_fs).
// Replicas live in the pools of a DeviceStore; every replicated write is
// first appended to the node's write log and written into the replica's
// file later by the writeback list. Owns the log, the block timestamp map,
// the log flush machine, the two sync-done accumulators and the device
// store; registers the node's target message handlers and the log's replay
// handlers, and answers the timestamp queries.
//
// Threads: construction, init, shutdown and the replay handlers run on the
// control-plane thread; message handlers on workers, but small writes and
// write-done batches on the messaging thread that received them; the log
// flush tick on the timer thread. Must be held by a std::shared_ptr before
// init. Start-up failures are returned by init (the caller destroys the
// datastore); malformed records stop the replay with an error, never a
// crash.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>

#include "fsstore/device_store.h"
#include "fsstore/fs_device.h"
#include "fsstore/log.h"
#include "fsstore/log_flush.h"
#include "fsstore/replay_overlap.h"
#include "fsstore/sync_done_accumulator.h"
#include "fsstore/ts_log_port.h"
#include "fsstore/writeback_device.h"
#include "target/data_store.h"
#include "target/ts/map.h"
#include "target/ts/seams.h"

namespace repl::target {

// Where the block timestamps go once they leave memory: level files and a
// checkpoint in the metadata directory, which must accept sparse files past
// 2^48 bytes (tmpfs, xfs, btrfs), or nowhere (tests whose directory cannot
// hold them; the timestamps then stay in memory and the log keeps them).
enum class TimestampStore { level_files, memory };

class DataStore final : public DataStoreInterface, public io::writeback_store, public ts::Host {
 public:
  static constexpr std::chrono::milliseconds log_flush_period{500};
  // The most blocks one find_timestamps answers (8 + 24 bytes each); the
  // resync asks far fewer. Larger requests are answered -22.
  static constexpr uint32_t max_find_timestamps = 65536;

  DataStore(std::shared_ptr<ClusterInterface> cluster, std::shared_ptr<ClusterStats> stats,
            std::shared_ptr<NodeTransport> transport, const runtime_config& conf, const cdb::ClusterState& state,
            const config::Storage& storage, DoneBatchers batchers, std::shared_ptr<ReplAddStatusStore> repl_add_store,
            TimestampStore timestamp_store = TimestampStore::level_files);
  ~DataStore() override;

  std::shared_ptr<DataStore> fs_shared_from_this() {
    return std::static_pointer_cast<DataStore>(DataStoreInterface::shared_from_this());
  }

  // ---- start and stop
  [[nodiscard]] tq::Status init(const cdb::ClusterState& state) override;
  [[nodiscard]] tq::Status pre_device_init() override;
  [[nodiscard]] tq::Status post_device_init() override;
  void shutdown() override;
  // At the end of init: every replica the replay loaded whose volume does
  // not log its data passes a log_data switch (to that mode) before its
  // first write.
  void switch_unlogged_volumes();

  // ---- volume events
  // A create or a grow of a volume this node holds a replica of, to a size
  // the replica's pool cannot hold (past its file system's largest file),
  // is refused (-22) before any part applies it.
  [[nodiscard]] tq::Status check_block_state_change(cdb::version version, BlockUpdateType type,
                                                    const cdb::block_state& state,
                                                    block_update_flags flags) override;

  // ---- storage operations
  [[nodiscard]] tq::Status release_storage(dm::pool_id pool, dm::dev_id id) override;
  [[nodiscard]] std::pair<tq::Status, device_stat> usage(dm::pool_id pool, dm::dev_id id) override;
  [[nodiscard]] tq::Status resize(dm::pool_id pool, dm::dev_id id, io::off size) override;
  void gc(const gc_pred& keep) override;
  void fill_node_stats(node_stat* out) override;
  void fill_stats(dm::dev_id id, dm::rset_id rset, uint64_t& count, uint64_t* per_node) override;
  void fill_stats(std::shared_ptr<const std::vector<target_vol_stat>>& out) override;
  // ---- whole stored replicas (fs_data_store_storage.cpp): -19 when the
  // volume has no device here or its snapshot is shut down.
  [[nodiscard]] tq::Status clone(dm::dev_id source, dm::dev_id clone, bool readonly) override;
  // Sets the stored replica's read-only flag and reopens its file in that
  // mode; a failed reopen is returned and the device keeps its file.
  [[nodiscard]] tq::Status modify(dm::dev_id id, bool readonly) override;
  // Snapshot restore: `destination` 0 deletes `source`; otherwise the
  // destination is deleted and the source takes its id. Nothing happens
  // for a volume without a pool here.
  [[nodiscard]] tq::Status move(dm::dev_id volume, dm::dev_id source, dm::dev_id destination) override;
  // The stored `source` replaces the destination volume's storage and is
  // reopened read-write as its file; every failure is returned.
  [[nodiscard]] tq::Status migrate(dm::pool_id pool, dm::dev_id source, dm::dev_id destination) override;
  // The device store's difference of two snapshots, on the caller's thread;
  // -1 when the pool is not up here. A 600 s alarm raises extent_diff_slow.
  diff_extents block_diff_extents(dm::pool_id pool, dm::dev_id id, dm::dev_id clone, dm::dev_id prev_clone,
                                  io::off start, uint32_t max_extents, std::atomic<int>* cancel) override;
  // Node repair: resets the timestamp store in base_dir_md and the write
  // log (the journal device, else base_dir_md/log) of a node that is not
  // running; the timestamp reset's failure first, else the log's. A null
  // configuration means the defaults.
  static int repair_node(const runtime_config* conf, const std::string& base_dir, const std::string& base_dir_md,
                         const std::string& journal_device);
  // ---- device scans (fs_data_store_storage.cpp), through the process's
  // scan monitor (-95 without one)
  // The unreadable blocks of a stored replica from `start` on; null when
  // the store cannot tell.
  std::unique_ptr<DeviceStore::bad_block_list> bad_blocks(dm::pool_id pool, dm::dev_id id, off_t start);
  // Starts (or, with `resume`, resumes) a scan of every replica stored
  // here: -3 when there is nothing to resume, -17 when an interrupted scan
  // must be resumed or stopped first, or the monitor's refusal.
  [[nodiscard]] tq::Status scan_local_devices(bool resume);
  // Stops the running scans (`pause`: resumable later); -3 when no scan
  // is recorded.
  int stop_scans(bool pause);
  std::string last_scan_status();
  std::string running_scan_status();

  // The timer list the difference alarm is armed on (tests pass their own).
  void set_diff_timers(tq::timer_list& timers) { diff_timers_ = &timers; }

  // The replica-add target's open of a replica file.
  int open_volume(dm::pool_id pool, dm::dev_id id, io::off size, int oflags, Xattr xattr);

  // ---- io::writeback_store
  int syncfs(dm::pool_id pool) override;
  int discard(int fd, io::range r) override;

  // ---- ts::Host
  net::node_id identity() const override { return DataStoreInterface::identity(); }
  ClusterInterface& cluster() override { return DataStoreInterface::cluster(); }
  std::unordered_map<dm::dev_id, std::shared_ptr<const cdb::block_state>> devices_states() override {
    return DataStoreInterface::devices_states();
  }
  std::optional<Replica> replica(dm::dev_id dev) override;
  int64_t read_replica(dm::dev_id dev, uint64_t offset, void* buf, size_t len) override;
  void user_data_stable(ts::lsn_t lsn) override;

  // ---- accessors
  tq::intrusive_ptr<Device> get_fs_device(dm::dev_id id);
  std::vector<tq::intrusive_ptr<Device>> devices();
  Log& log() { return log_; }
  const Log& log() const { return log_; }
  ts::TimestampMap& timestamps() { return timestamps_; }
  SyncDoneAccumulator* fsync_done_accumulator() const { return fsync_done_accumulator_; }
  SyncDoneAccumulator* user_data_stable_accumulator() const { return user_data_stable_accumulator_; }
  DeviceStore* device_store() const { return device_store_.get(); }
  log_flush* log_flusher() const { return log_flush_; }
  // The log flush tick is armed (after a successful replay).
  bool log_flush_armed() const { return log_flush_armed_; }

  // ---- message handlers
  void get_timestamps_handler(rpc::uptr msg);
  void find_timestamps_handler(rpc::uptr msg);
  // Ids whose request classes this program does not have yet: -95.
  void not_supported_handler(rpc::uptr msg);
  // A write_proxy (27), or a write or discard converted into one: the
  // write request; a body it cannot serve is answered -22
  // (fs_data_store_requests.cpp).
  void write_proxy_handler(rpc::uptr msg);
  // A write or discard of the older form: converted, then as write_proxy;
  // -22 when malformed, -5 when its data does not match its checksums.
  void write_handler(rpc::uptr msg);
  // A write-done batch (5): validated whole, then the write-done request.
  void write_done_handler(rpc::uptr msg);
  // Reads of a replica (4), of a snapshot (21) and proxy reads (29): a
  // body the request cannot serve is answered -22.
  void read_handler(rpc::uptr msg);
  void read_clone_handler(rpc::uptr msg);
  void read_write_proxy_handler(rpc::uptr msg);
  // A flush (11) of a replica's earlier writes.
  void flush_handler(rpc::uptr msg);
  // A device scan (17): starts or resumes the scans of the replicas here.
  void device_scan_handler(rpc::uptr msg);
  // The ids registered by this datastore, in registration order.
  static const std::vector<MsgId>& handler_ids();

  // ---- replay handlers
  [[nodiscard]] tq::Status user_data_replay_handler(Log::lsn_t lsn, Log::Record& rec, void* payload);
  [[nodiscard]] tq::Status discard_replay_handler(Log::lsn_t lsn, Log::Record& rec, void* payload);
  [[nodiscard]] tq::Status fsync_done_replay_handler(Log::lsn_t lsn, Log::Record& rec, void* payload);

  // Opens (or creates) the replica's file when this node is in one of the
  // volume's sets; a held replica that cannot be opened ends the process.
  void init_device(const cdb::block_state& state, Device& dev);

 protected:
  tq::intrusive_ptr<DeviceInterface> make_device(const cdb::block_state& state) override;
  void device_added(const cdb::block_state& state) override;
  void free_dev_storage(tq::intrusive_ptr<DeviceInterface> dev) override;
  void writeback_runtime_config_change(const runtime_config& conf) override;
  [[nodiscard]] tq::Status unique_blocks(dm::pool_id pool, std::map<dm::dev_id, uint64_t>& usage) override;

 private:
  // The fs device of a volume whose snapshot is not shut down, or null.
  tq::intrusive_ptr<Device> live_device(dm::dev_id id);
  // The open flags of a device's file in the given mode.
  static int open_flags(const Device& dev, bool readonly);

  void register_handlers();
  void register_replay_handlers();
  // Waits (1 ms steps) until `bytes` of writeback budget are free and
  // reserves them; a request above the whole budget takes it all once free.
  void reserve_replay_budget(uint64_t bytes, rm::reservation& res);

  const config::Storage storage_;
  const runtime_config conf_;
  std::unique_ptr<DeviceStore> device_store_;  // null on a storage head
  SyncDoneAccumulator* fsync_done_accumulator_ = nullptr;
  SyncDoneAccumulator* user_data_stable_accumulator_ = nullptr;
  Log log_;
  fsstore::TimestampLogPort ts_port_;
  log_flush* log_flush_ = nullptr;
  bool log_flush_armed_ = false;
  ts::TimestampMap timestamps_;
  std::unordered_set<uint64_t> replay_fsync_done_txids_;
  // The first malformed record the gathering pass met: the log's first
  // pass ignores handler results, so the data handlers and the end of the
  // replay stop on it.
  tq::Status replay_error_ = tq::Status::ok;
  fsstore::ReplayOverlap replay_overlap_;
  bool writeback_started_ = false;
  tq::timer_list* diff_timers_ = &tq::timer_list::instance;
};

}  // namespace repl::target
