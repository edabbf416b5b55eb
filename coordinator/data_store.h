// repl::coordinator::DataStore: the coordinator side of one node. It keeps
// the record of every volume of the cluster as the control plane last gave
// it, one coordinator device per volume attached here (from go-live on),
// the coordinator's views of pools, domains and node capabilities, the
// write-done batcher and handlers, and registers the coordinator's message
// handlers. It is the single entry of extent work (submit, then
// process_grpc_request on a worker) and an engine part of the runtime
// context, which hands it node, domain, volume and version events.
//
// Control-plane threads deliver events and volume commands; workers run the
// queued extents and the message handlers. lock_ serialises the events and
// every read or change of devices_, device_states_, version_ and
// capabilities_; the order is lock_, then a device's lock, then
// views_lock_ (held only to copy or replace a view pointer). Refused input
// (a volume record that breaks a device's invariants, a malformed extent)
// is answered -22 with a log line and changes nothing.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/engine/capabilities.h"
#include "control/engine/cluster_stats.h"
#include "control/engine/cluster_interface.h"
#include "control/engine/io_driver.h"
#include "control/engine/node_transport.h"
#include "control/engine/repl_context.h"
#include "control/engine/runtime_config.h"
#include "coordinator/device.h"
#include "coordinator/pool_down_tracker.h"
#include "coordinator/shm_pool.h"
#include "messaging/domain_info.h"
#include "messaging/net_types.h"
#include "messaging/node_id.h"
#include "messaging/pool_status.h"
#include "runtime/reservation_pool.h"
#include "runtime/sched.h"
#include "runtime/timer.h"
#include "runtime/tq_mutex.h"

class WriteDone;

namespace repl::coordinator {

class DeviceManagerOps;
class WriteDoneHandler;

// Answers a ping (16) with status 0: the coordinator's ping handler, which
// the daemon registers on its transport.
void register_ping_handler(repl::NodeTransport& transport);

class DataStore : public repl::EnginePart,
                  public grpc::ExtentPath,
                  public std::enable_shared_from_this<DataStore> {
 public:
  using device_ref = tq::intrusive_ptr<Device>;

  // A store with the default options and an empty cluster; its handlers are
  // registered by register_handlers (tests of the write-done path).
  DataStore(std::shared_ptr<repl::NodeTransport> transport, std::shared_ptr<ClusterInterface> cluster);
  // The daemon's store: keeps the cluster's volume records and views and
  // registers the coordinator's handlers with the transport (which has not
  // started yet). Records that a device could not be built from are
  // refused (logged) and not kept.
  DataStore(std::shared_ptr<repl::NodeTransport> transport, std::shared_ptr<ClusterInterface> cluster,
            const runtime_config& conf, const cdb::ClusterState& state);
  ~DataStore() override;
  DataStore(const DataStore&) = delete;
  DataStore& operator=(const DataStore&) = delete;

  repl::NodeTransport& transport() const { return *transport_; }
  const std::shared_ptr<repl::NodeTransport>& transport_ref() const { return transport_; }
  net::node_id identity() const { return transport_->identity(); }
  ClusterInterface& cluster() const { return *cluster_; }
  const std::shared_ptr<ClusterInterface>& cluster_ref() const { return cluster_; }

  // The batcher of write_done (5) records to the targets. Records that do
  // not fill a batch leave after write_done_idle_flush at the latest: a
  // target keeps a block's timestamp until its record arrives, and a quiet
  // volume would otherwise leave them queued until the next resync.
  static constexpr std::chrono::milliseconds write_done_idle_flush{20};
  WriteDone& write_done() const { return *write_done_; }

  // The memory budget of coordinator reads (runtime option read_mem).
  using read_pool_type = rm::pool<rm::LockPolicy::thread_safe, sched::drr_io_origin>;
  read_pool_type& read_memory_pool() { return read_memory_pool_; }
  // The bound on client writes in flight (runtime option
  // max_pending_writes): one unit per piece, from admission to the piece's
  // removal from the cache.
  using write_pool_type = rm::pool<rm::LockPolicy::per_thread, sched::drr_io_origin>;
  write_pool_type& write_req_pool() { return write_req_pool_; }
  // One first-come pool per receiving node: at most num_repl_add replica
  // adds toward that node run at once from this coordinator. Made on first
  // use and kept for the store's life (references stay valid).
  using repl_add_pool_type = rm::pool<rm::LockPolicy::thread_safe, sched::fifo_io_origin>;
  repl_add_pool_type& repl_add_req_pool(net::node_id node);
  // The node loads reads choose replicas by: the engine's table once
  // linked (before the first node event), else one of the store's own.
  ClusterStats& cluster_stats() const { return *cluster_stats_.load(std::memory_order_acquire); }
  void set_cluster_stats(std::shared_ptr<ClusterStats> stats);

  // Registers the handlers of write_clnt (8), read_clnt (9), flush_clnt
  // (12), flush_done (6), writeback_done (23), ping (16) and device_status
  // (25) with the transport; once, before it starts.
  void register_handlers();
  // Makes the two write-done handlers (going live); once.
  void start_write_done_handlers();

  // The handler machines, null before going live and after shut-down.
  WriteDoneHandler* writeback_done_handler() const { return writeback_done_handler_.load(std::memory_order_acquire); }
  WriteDoneHandler* flush_done_handler() const { return flush_done_handler_.load(std::memory_order_acquire); }

  // ---- linking (before the first node event)
  void set_device_manager(DeviceManagerOps* manager) { device_manager_.store(manager, std::memory_order_release); }
  DeviceManagerOps* device_manager() const { return device_manager_.load(std::memory_order_acquire); }

  // ---- engine part: events of the control plane
  [[nodiscard]] tq::Status node_state_change(const repl::NodeEvent& event) override;
  void domain_state_change(const repl::DomainEvent& event) override;
  // Refuses, before any part applies it, a volume event this node (and so
  // every node, with the same view) cannot carry out: a version older than
  // the cluster's (stale), a record check_volume_request refuses (-22), a
  // create of a known volume with another record (exists), and the removal
  // of a volume still mounted on a node without the force flag (busy).
  [[nodiscard]] tq::Status check_block_state_change(cdb::version version, BlockUpdateType type,
                                                    const cdb::block_state& state,
                                                    block_update_flags flags) override;
  void block_state_change(cdb::version version, BlockUpdateType type, const cdb::block_state& state,
                          cdb::op_id op_id, cdb::token token, block_update_flags flags) override;
  void version_change_notify(dm::dev_id dev_id, cdb::version version) override;
  void version_change(cdb::version version) override;
  // Stops the devices (waiting until none of their machines is alive) and
  // the write-done machines; once.
  void shutdown() override;
  // The control plane refused a proposal: every device hears of it.
  tq::Status block_state_notify_failed(cdb::token token);

  // ---- extents (grpc::ExtentPath): any RPC thread. A malformed extent (an
  // unknown type, a range past 2^64) is -22, a volume without a device
  // here -2; an accepted one is queued and completes once from a worker.
  [[nodiscard]] tq::Status submit(dm::dev_id volume, const grpc::rdwr_req& req) override;
  void process_grpc_request(Device* dev, const grpc::rdwr_req& req);

  // ---- replay of the write log at go-live (data_store_replay.cpp)
  // Takes one logged write of this node (oldest first) into its volume's
  // cache when the volume is attached here and not unmounting; else
  // declines it (the pool frees it).
  bool async_writes_replay_handler(shm::buf_pool::log_ref_instance ref, const std::vector<iovec>& iovecs,
                                   const std::vector<BlockChecksum>& checksums);
  // Every device, in turn, replays its cache.
  void make_write_replay_reqs();

  // ---- volume commands of the block API
  // Ends the volume's I/O here; the unmount flush reports op_id (-2 at once
  // without a device).
  void block_finish_io(dm::dev_id dev_id, cdb::op_id op_id);
  // One record per replication set, in set order, with whether the volume
  // is attached here; -2 without a device or once it is shut down.
  tq::Status block_status_get(dm::dev_id dev_id, std::vector<block_status>& out, bool* mounted = nullptr) const;
  std::vector<::block_stat> get_block_stats() const;
  // Takes the device out of the map, detaches its kernel device and shuts
  // it down; nothing for an id without a device.
  void remove_device_from_map(dm::dev_id dev_id);

  // ---- quiesce, snapshots and restore (the requests live in the repair
  // library, which installs them at start-up; without them the commands
  // answer -95)
  struct quiesce_args {
    cdb::op_id op_id = 0;
    std::string mount_path;
    std::string quiesce_id;
    uint64_t timeout_sec = 0;
  };
  struct clone_args {
    dm::dev_id clone_id = 0;
    cdb::op_id op_id = 0;
    std::string mount_path;
    bool readonly = false;
    bool freezefs = false;
    std::string quiesce_id;
    std::vector<net::node_id> skip_nodes;
  };
  struct repair_factories {
    // Builds and runs a quiesce of the device.
    void (*quiesce)(DataStore& ds, device_ref&& dev, const quiesce_args& args) = nullptr;
    // Builds and runs a snapshot of the device.
    void (*clone)(DataStore& ds, device_ref&& dev, const clone_args& args) = nullptr;
    // Builds and runs a restore of volume `dev` from its snapshot `snap`.
    void (*restore)(DataStore& ds, dm::dev_id dev, dm::dev_id snap, cdb::op_id op_id) = nullptr;
  };
  static void set_repair_factories(const repair_factories& f);
  // What is installed now (all null before any).
  static repair_factories repair_factories_installed();
  // Quiesces the volume's I/O (and freezes the file system at mount_path
  // when one is given) for timeout_sec; the result is reported under op_id.
  // -2 without a device, else 0.
  tq::Status block_quiesce(dm::dev_id dev_id, const quiesce_args& args);
  // Lifts the running quiesce; -2 without a device.
  tq::Status block_unquiesce(dm::dev_id dev_id);
  // Snapshots the volume `state` names into args.clone_id; the outcome is
  // reported through block_state_clone_complete: at once -11 when the
  // volume is not attached here (or is being unmounted), -95 without the
  // snapshot requests.
  void block_state_clone(const cdb::block_state& state, const clone_args& args);
  // Restores volume dev_id from its snapshot snap_id on every replica; the
  // outcome is reported under op_id. 0, or -95 without the request.
  tq::Status block_restore(dm::dev_id dev_id, dm::dev_id snap_id, cdb::op_id op_id);

  // Enters a device built outside the control plane's events (tests of the
  // data path); the store must hold none of that volume.
  void adopt_device(device_ref dev);

  // ---- queries
  device_ref get_device(dm::dev_id id) const;
  std::vector<device_ref> devices() const;
  // The volume's record (null when unknown) with the current views.
  repl::DeviceState device_state(dm::dev_id dev_id) const;
  // The snapshot volume of dev_id holding or adding `target` with the
  // greatest create time (the first met on a tie); 0 when there is none.
  dm::dev_id base_snap_for_repl_add(dm::dev_id dev_id, net::node_id target) const;
  // A timestamp of `version` from the process-wide counter (first 2; from
  // go-live on above every time an earlier run of this daemon handed out).
  net::Timestamp new_timestamp(cdb::version version) const;
  pool_state_ref pool_states() const;
  cdb::domain_info_ref domain_info() const;
  bool capability_enabled(cdb::Capability c) const;
  bool proxy_writes() const { return proxy_writes_; }
  bool relaxed_recovery() const { return relaxed_recovery_; }
  bool is_up() const { return up_.load(std::memory_order_acquire); }
  cdb::version version() const;

  // New runtime options: the process-wide settings of the devices.
  void runtime_config_change(const runtime_config& conf) override;

  // ---- the node-down-for-long check (data_store_views.cpp)
  // The wheel and the clock of the check; tests put both on a synthetic
  // clock before they build a store.
  static tq::timer_list* check_timers;
  static PoolDownTracker::clock::time_point (*check_now)();
  // Every node_down_for_long_period from go-live on (the wheel's thread).
  void abort_io_timer_cb(tq::timer_list::timer& t);
  // Copy of the pools not up since the time given (under lock_).
  std::map<PoolDownTracker::key, PoolDownTracker::clock::time_point> pools_down() const;

 private:
  // Hands this node's logged writes to the devices and replays them, once
  // per process (the pool's replay), when the pool is open.
  void replay_async_writes();
  // Arms the check (go-live) and removes it (shut-down).
  void start_abort_io_timer();
  void stop_abort_io_timer();

  // Go-live, on the thread of the first qualifying node event.
  tq::Status init();
  // Builds the volume's device and enters it in devices_; lock_ held, and
  // no device of that volume.
  device_ref init_device(const cdb::block_state& record);
  // init_device, update_nodes, start and the kernel attach; lock_ held. A
  // volume that has a device keeps it.
  device_ref make_mounted_device(const cdb::block_state& record);
  // lock_ held: every device, or only the named one with sparse notices.
  void version_change_notify_locked(dm::dev_id dev_id, cdb::version version, bool only_named);
  void make_device(const cdb::block_state& state, cdb::op_id op_id);
  void update_device(const cdb::block_state& state, cdb::op_id op_id, cdb::token token);
  void remove_device(const cdb::block_state& state, cdb::version version);
  // The views a device is built from, for `record`; lock_ held.
  repl::DeviceState views_for(std::shared_ptr<const cdb::block_state> record) const;
  void device_status_handler(rpc::uptr msg);

  // Fixed after construction.
  const std::shared_ptr<repl::NodeTransport> transport_;
  const std::shared_ptr<ClusterInterface> cluster_;
  const bool relaxed_recovery_;
  const bool proxy_writes_;
  WriteDone* write_done_ = nullptr;  // the machine releases itself once destroyed
  read_pool_type read_memory_pool_;
  write_pool_type write_req_pool_;
  const uint64_t num_repl_add_;
  // Guards only repl_add_req_pool_ (a leaf: nothing is taken under it).
  tq::mutex repl_add_req_pool_lock_;
  std::unordered_map<uint32_t, repl_add_pool_type> repl_add_req_pool_;
  // Set before workers run (construction, then linking); read by workers.
  std::shared_ptr<ClusterStats> own_cluster_stats_;
  std::shared_ptr<ClusterStats> linked_cluster_stats_;
  std::atomic<ClusterStats*> cluster_stats_{nullptr};

  // Guarded by lock_ (taken before any device's lock).
  mutable tq::mutex lock_;
  std::unordered_map<dm::dev_id, device_ref> devices_;
  // Every volume of the cluster, in the order first seen (base snapshot
  // searches take the first met on a tie).
  std::map<dm::dev_id, std::shared_ptr<const cdb::block_state>> device_states_;
  cdb::version version_ = 0;
  cdb::CapabilityTracker capabilities_;
  bool shutdown_ = false;

  // Replaced whole under views_lock_ (writers also hold lock_); copied
  // under it by readers.
  mutable tq::mutex views_lock_;
  pool_state_ref pool_states_;
  cdb::domain_info_ref domain_info_;
  // The pools not up, and the check's timer; guarded by lock_.
  PoolDownTracker pools_down_;
  tq::timer_list::timer abort_io_timer_{[this](tq::timer_list::timer& t) { abort_io_timer_cb(t); }};

  // capabilities_.enabled() as last computed under lock_, for readers that
  // hold a device's lock (no order: a plain copy of a word).
  std::atomic<unsigned> enabled_caps_;

  // Set once at go-live (the event's thread, before it takes lock_).
  std::atomic<bool> up_{false};
  // Written once before the first node event.
  std::atomic<DeviceManagerOps*> device_manager_{nullptr};
  // Set and cleared by the context's thread, read by the receiving thread
  // (acquire: it sees the machine built); a machine is freed a grace period
  // after it is cleared.
  std::atomic<WriteDoneHandler*> writeback_done_handler_{nullptr};
  std::atomic<WriteDoneHandler*> flush_done_handler_{nullptr};
  std::atomic<bool> stopped_{false};  // shutdown ran

  // Where the counter goes at go-live. A run that comes back at the cluster
  // version it crashed in must not hand out times below those of the run
  // before: the replicas rank a block's records by (version, time), in
  // memory and in their level files, and would take the older run's for
  // the newest. Above the wall clock in nanoseconds (a run hands out far
  // fewer than one time a nanosecond, so a later start is above every
  // earlier run's times), and above `logged`, the newest time the
  // shared-memory log still holds for this node (0: none), with room for
  // the writes the log no longer shows (the clock may have been set back).
  static uint64_t first_time_of_run(uint64_t logged, uint64_t clock_ns);
  // Raises next_timestamp_ to first_time_of_run(logged, the wall clock);
  // never lowers it.
  static void start_times_of_run(uint64_t logged);

  static std::atomic<uint64_t> next_timestamp_;
};

}  // namespace repl::coordinator
