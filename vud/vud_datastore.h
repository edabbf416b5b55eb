// repl::target::tqv::DataStore: the target datastore of a node whose
// replicas live in the native volume store. It opens the store (journal and
// pools) at construction, replays it and opens the volumes this node holds
// in init, creates, clones, resizes and deletes volumes as the cluster
// changes, and hands the target requests the volume handles they use.
//
// Threads: construction, init and shutdown on the thread that builds the
// engine; cluster events on RPC threads; the storage operations and the
// reads and writes on workers. lock_ (the base's) guards clones_ and
// vol_records_; the store is called with no lock of ours held. Must be owned
// by a std::shared_ptr before init. Control-plane input the store would die
// on (pool lists that do not pair up, an unusable metadata device) is
// refused before the store sees it: init then returns -22. A full pool fails
// the operation that needed room (-28); only the store's metadata failures
// stop the process (after the system-monitor record).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "target/data_store.h"
#include "vud/tw.h"
#include "vud/vud_callbacks.h"
#include "vud/vud_datastore_dump.h"
#include "vud/vud_device.h"

namespace repl::target::tqv {

class DataStore final : public DataStoreInterface, public VolumeHost {
 public:
  struct start_options {
    // The programs and prefix of the start-up journal dump; the daemon's
    // (journal_dump_programs::daemon()) when not given.
    std::optional<journal_dump_programs> dump;
  };

  DataStore(std::shared_ptr<ClusterInterface> cluster, std::shared_ptr<ClusterStats> stats,
            std::shared_ptr<NodeTransport> transport, const runtime_config& conf, const cdb::ClusterState& state,
            const config::Storage& storage, DoneBatchers batchers, std::shared_ptr<ReplAddStatusStore> repl_add_store,
            start_options opts = {});
  ~DataStore() override;

  std::shared_ptr<DataStore> vud_shared_from_this() {
    return std::static_pointer_cast<DataStore>(DataStoreInterface::shared_from_this());
  }

  // The ids registered on a node with storage, in registration order.
  static const std::vector<MsgId>& handler_ids();

  // ---- start and stop
  [[nodiscard]] tq::Status init(const cdb::ClusterState& state) override;
  // Replays the journal.
  [[nodiscard]] tq::Status pre_device_init() override;
  // Arms the flush-done timer.
  [[nodiscard]] tq::Status post_device_init() override;
  void pre_device_shutdown() override;
  void post_device_shutdown() override;
  void shutdown() override;

  // ---- storage operations (-19: the device is missing or shut down)
  [[nodiscard]] tq::Status release_storage(dm::pool_id pool, dm::dev_id id) override;
  // -22 (ERROR line) when the pool holds a volume of the clone's id that
  // is the source, of another family, or of the other read-only flag.
  [[nodiscard]] tq::Status clone(dm::dev_id source, dm::dev_id clone, bool readonly) override;
  [[nodiscard]] tq::Status modify(dm::dev_id id, bool readonly) override;
  [[nodiscard]] tq::Status move(dm::dev_id volume, dm::dev_id source, dm::dev_id destination) override;
  // `destination`'s replica starts again from a copy of `source`'s volume.
  [[nodiscard]] tq::Status migrate(dm::pool_id pool, dm::dev_id source, dm::dev_id destination) override;
  [[nodiscard]] std::pair<tq::Status, device_stat> usage(dm::pool_id pool, dm::dev_id id) override;
  [[nodiscard]] tq::Status resize(dm::pool_id pool, dm::dev_id id, io::off size) override;
  void fill_node_stats(node_stat* out) override;
  void dump_stats() override;
  // The extents in which snapshot `clone` differs from `prev_clone` (all
  // ones: from nothing), at most max_extents (cut to what senders ask for);
  // a non-zero status with eof when the pool holds no such volume.
  diff_extents block_diff_extents(dm::pool_id pool, dm::dev_id id, dm::dev_id clone, dm::dev_id prev_clone,
                                  io::off start, uint32_t max_extents, std::atomic<int>* cancel) override;

  // ---- the timestamp services (get_timestamps 7, find_timestamps 30,
  // write_done 5): answered on the receiving worker, malformed bodies -22
  // with nothing applied.
  void get_timestamps_handler(rpc::uptr msg);
  // The replica requests: a body the request could not serve is answered
  // -22 here (vud_request_checks.h), a sound one starts its request.
  void read_handler(rpc::uptr msg);
  void read_clone_handler(rpc::uptr msg);
  void clone_handler(MsgId id, rpc::uptr msg);
  void write_done_handler(rpc::uptr msg);
  // Releases the write versions of `count` blocks from byte `off` of
  // device `dev` (nothing when there is no such device or volume).
  void release_ts(dm::dev_id dev, uint64_t off, uint64_t count, tw_version& version, bool last);

  // ---- devices and volumes
  tq::intrusive_ptr<Device> get_vud_device(dm::dev_id id);
  FileHandle get_device_fh(dm::dev_id id);
  // Opens (or creates) the volume of a replica this node holds (nothing to
  // do when it does not). A full pool leaves the device without a volume
  // (-28, ERROR line); so do a pool not open here (-22) and a node started
  // without storage (-19). Never stops the process for these.
  [[nodiscard]] tq::Status init_device(const cdb::block_state& state, Device& dev);
  // The volume of a replica this node starts receiving (stable, extent map
  // off); -1 without storage or room.
  int init_volume_for_repl_add(Device& dev);

  // ---- VolumeHost
  void* vud_cookie() const noexcept override { return vud_cookie_; }
  [[nodiscard]] bool enter_state_change() noexcept override;
  void leave_state_change() noexcept override;

  // ---- the replica I/O of the target requests
  // Hands a write to the store (three extra references on `buf`, one per
  // completion list). The store version is {version, ts}, or {0, 0} when
  // `ts` is 0. `crcs` holds one checksum per block (not for a discard).
  int write(FileHandle vid, data_buf_interface& buf, const uint32_t* crcs, uint64_t ts, cdb::version version);
  // A waiting read; one timestamp per block into `ts` when given (all
  // zeros with `read_clean`). Bytes read, or -1.
  ssize_t read(FileHandle vid, void* buf, size_t len, off_t offset, net::Timestamp* ts, uint32_t* csum,
               bool read_clean, tw_emap* read_cookie);
  // An asynchronous read answered through vud_read_cb(cb).
  ssize_t read_async(FileHandle vid, void* buf, size_t len, off_t offset, uint32_t* csum, read_callback_data* cb,
                     tw_emap* read_cookie);
  static void release_read_cookie(tw_emap* cookie);

  // ---- snapshots opened by reads and transfers
  // The snapshot volume `clone` of device `source` (opened with its own
  // read-only flag), kept open for later callers; invalid_fh when there is
  // none, or when the id names `source` itself or a volume of another
  // family (ERROR line).
  FileHandle open_internal_clone(dm::dev_id source, dm::dev_id clone, bool readonly);
  void remove_internal_clone(dm::dev_id source, dm::dev_id clone, bool readonly);

  // ---- accessors
  bool async_read_enabled() const noexcept { return async_read_enabled_; }
  // The largest write and read the store takes, in bytes (0 on a node
  // without a store: nothing is taken).
  uint32_t max_write_size() const noexcept { return max_write_size_; }
  uint32_t max_read_size() const noexcept { return max_read_size_; }
  config::PoolType pool_type() const noexcept { return pool_type_; }
  // What refused the configuration at construction (init returns it).
  tq::Status start_status() const noexcept { return start_status_; }

 protected:
  tq::intrusive_ptr<DeviceInterface> make_device(const cdb::block_state& state) override;
  void device_added(const cdb::block_state& state) override;
  void free_dev_storage(tq::intrusive_ptr<DeviceInterface> dev) override;
  void writeback_runtime_config_change(const runtime_config&) override {}

 private:
  void register_handlers();
  void not_supported_handler(rpc::uptr msg);
  // write_proxy, and write and discard once converted: a message
  // check_write refuses is answered -22.
  void write_proxy_handler(rpc::uptr msg);
  [[nodiscard]] tq::Status init_pools(const pool_state_list& pools, const config::Storage& storage);
  // The record a volume's devices share (made on first use).
  std::shared_ptr<Device::bufs_to_flush> record_for(dm::dev_id id);
  // The device of `id` when it exists and is not shut down.
  tq::intrusive_ptr<Device> live_device(dm::dev_id id);

  // A running device_added or release_storage, counted for
  // pre_device_shutdown (entered: the datastore was not yet shut down).
  class change_guard {
   public:
    explicit change_guard(DataStore& ds) : ds_(ds), entered_(ds.enter_state_change()) {}
    ~change_guard() {
      if (entered_) ds_.leave_state_change();
    }
    bool entered() const noexcept { return entered_; }

   private:
    DataStore& ds_;
    const bool entered_;
  };

  // Fixed after construction.
  void* vud_cookie_ = nullptr;  // null on a storage head or a refused start
  config::PoolType pool_type_ = config::PoolType::btrfs;
  std::string base_dir_;
  const std::string btrs_dev = "data";
  const bool async_read_enabled_;
  tq::Status start_status_ = tq::Status::ok;
  uint32_t max_write_size_ = 0;
  uint32_t max_read_size_ = 0;
  // Set once the journal is replayed: devices built from then on open
  // their volumes (before, they are only built, so the replay's check of
  // the volumes finds them).
  std::atomic<bool> volumes_open_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<uint32_t> state_changes_in_progress_{0};
  // Guarded by the base's lock().
  std::unordered_map<dm::dev_id, FileHandle> clones_;
  std::unordered_map<dm::dev_id, std::shared_ptr<Device::bufs_to_flush>> vol_records_;
};

// When `vid` is all ones (the store's failure), records an unrecoverable
// metadata error with the system monitor and stops the process.
void check_for_error(uint64_t id, const char* file, const char* function, int line);

}  // namespace repl::target::tqv
