// repl::target::DataStoreInterface: the base of the node's one target
// datastore. It owns the cluster state of every volume with (or getting) a
// replica here, the loaded devices with the lookup that loads one on a miss,
// this node's pools and state, the cluster version, six budgets, the two
// write-done batchers with the flush-done push timer, the cluster-event
// handlers and the message handlers every datastore kind shares.
//
// Threads: cluster events on RPC threads, lookups on workers and on the
// transport's thread (classifiers), the timer on the timer thread. lock_
// guards device_states_, every change of devices_ and the replacement of
// my_pools_; lookups in devices_ and reads of my_pools_ are lock-free (RCU
// readers). make_device never runs under lock_. Lock order: lock_, then a
// device's mutex. Failures of outside input are answered, never asserted.
// The storage operations are a datastore kind's: the base stores nothing and
// answers -95 (not supported) where a kind has not built one.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/engine/capabilities.h"
#include "control/engine/cluster_interface.h"
#include "control/engine/cluster_stats.h"
#include "control/engine/iostats.h"
#include "control/engine/node_transport.h"
#include "control/engine/repl_context.h"
#include "control/engine/runtime_config.h"
#include "control/engine/storage_config.h"
#include "runtime/rcu_hash_map.h"
#include "runtime/reservation_pool.h"
#include "runtime/reservation_pool_per_thread.h"
#include "runtime/sched.h"
#include "runtime/sched_keyed.h"
#include "runtime/timer.h"
#include "runtime/tq_mutex.h"
#include "target/device.h"
#include "target/done_batcher.h"
#include "target/repl_add_store.h"
#include "target/storage_ops.h"

namespace repl::target {

class DataStoreInterface : public std::enable_shared_from_this<DataStoreInterface>, public repl::EnginePart {
 public:
  using pool_type = rm::pool<rm::LockPolicy::per_thread, sched::io_origin_device_scheduler>;
  using count_pool_type = rm::pool<rm::LockPolicy::thread_safe, sched::fifo_io_origin>;
  using device_map = tq::rcu_hash_map<dm::dev_id, tq::rcu::intrusive_ptr<DeviceInterface>>;
  using state_ref = std::shared_ptr<const cdb::block_state>;

  static constexpr std::chrono::seconds flush_done_flush_period{10};
  static constexpr size_t flush_done_max_msg = 512;       // 16 records of 32 bytes
  static constexpr size_t writeback_done_max_msg = 4096;  // 128 records

  // Only the derived datastores construct it; the caller is RCU-registered.
  DataStoreInterface(std::shared_ptr<ClusterInterface> cluster, std::shared_ptr<ClusterStats> stats,
                     std::shared_ptr<NodeTransport> transport, const runtime_config& conf,
                     const cdb::ClusterState& state, const config::Storage& storage, DoneBatchers batchers,
                     std::shared_ptr<ReplAddStatusStore> repl_add_store);
  ~DataStoreInterface() override;

  // ---- device lookup (null: no device for the volume here)
  // Lock-free; the caller is an RCU reader. A miss loads the device.
  DeviceInterface* get_device_ptr(dm::dev_id id);
  tq::intrusive_ptr<DeviceInterface> get_device(dm::dev_id id);
  tq::intrusive_ptr<DeviceInterface> get_device_locked(dm::dev_id id, std::unique_lock<tq::mutex>& g);
  std::vector<tq::intrusive_ptr<DeviceInterface>> devices_int();
  std::unordered_map<dm::dev_id, state_ref> devices_states();
  bool device_has_storage(dm::pool_id, dm::dev_id id, dm::dev_id parent);

  // ---- cluster events (repl::EnginePart)
  [[nodiscard]] tq::Status node_state_change(const repl::NodeEvent& event) override;
  void domain_state_change(const repl::DomainEvent& event) override;
  void block_state_change(cdb::version version, BlockUpdateType type, const cdb::block_state& state, cdb::op_id op,
                          cdb::token token, block_update_flags flags) override;
  void runtime_config_change(const runtime_config& conf) override;
  void version_change_notify(dm::dev_id id, cdb::version version) override;
  // Stores the version when it is newer and wakes this datastore's machines
  // waiting for one.
  void version_change(cdb::version version) override;
  // The base part of an orderly stop: no more loading, timers off,
  // batchers destroyed. A derived shutdown calls it first.
  void shutdown() override;

  // ---- start and stop (repl::EnginePart): pre_device_init, then
  // post_device_init, which arms the flush-done push timer.
  [[nodiscard]] tq::Status init(const cdb::ClusterState& state) override;
  [[nodiscard]] virtual tq::Status pre_device_init() { return tq::Status::ok; }
  [[nodiscard]] virtual tq::Status post_device_init();
  virtual void pre_device_shutdown() {}
  virtual void post_device_shutdown() {}

  // ---- storage operations of a datastore kind (any thread; none under lock_)
  // Frees the stored replica of a volume in a pool.
  [[nodiscard]] virtual tq::Status release_storage(dm::pool_id pool, dm::dev_id id);
  // A snapshot of the source's stored replica as the clone: -19 when the
  // source has no device here.
  [[nodiscard]] virtual tq::Status clone(dm::dev_id source, dm::dev_id clone, bool readonly);
  [[nodiscard]] virtual tq::Status modify(dm::dev_id id, bool readonly);
  [[nodiscard]] virtual tq::Status move(dm::dev_id volume, dm::dev_id source, dm::dev_id destination);
  // -19 when the destination has no device here.
  [[nodiscard]] virtual tq::Status migrate(dm::pool_id pool, dm::dev_id source, dm::dev_id destination);
  [[nodiscard]] virtual std::pair<tq::Status, device_stat> usage(dm::pool_id pool, dm::dev_id id);
  [[nodiscard]] virtual tq::Status resize(dm::pool_id pool, dm::dev_id id, io::off size);
  // The extents in which `clone` differs from `prev_clone` from `start` on,
  // at most `max_extents`; a set cancel flag stops the walk.
  virtual diff_extents block_diff_extents(dm::pool_id pool, dm::dev_id id, dm::dev_id clone, dm::dev_id prev_clone,
                                          io::off start, uint32_t max_extents, std::atomic<int>* cancel);
  // Removes the stored replicas the predicate does not keep.
  virtual void gc(const gc_pred& keep) {}
  // The node's statistics for the control plane (the base: pool_stats()).
  virtual void fill_node_stats(node_stat* out);
  virtual void dump_stats() {}
  // Per-set counters and per-volume target statistics (none in the base).
  virtual void fill_stats(dm::dev_id id, dm::rset_id rset, uint64_t& count, uint64_t* per_node) {}
  virtual void fill_stats(std::shared_ptr<const std::vector<target_vol_stat>>& out) {}

  // ---- queries
  PoolState pool_state(dm::pool_id pool) const;
  // One entry per pool of this node, with the I/O counters its kind keeps.
  std::vector<pool_stat> pool_stats() const;
  // Blocks held by no other volume's replica, per volume stored in the pool;
  // empty on a storage head, for a pool not here or down, or when the kind
  // cannot count them.
  std::map<dm::dev_id, uint64_t> unique_blocks_size(dm::pool_id pool);

  // ---- the idle-device timer (period target_device_idle_timeout), which
  // nothing arms by default: each tick marks the loaded devices whose
  // barrier is empty and unloads those already marked on the tick before
  // (a lookup hit clears the mark; the next lookup loads the device again).
  // Unloaded devices are shut down, logged at INFO. shutdown() disarms it.
  void arm_device_idle_timer();
  void unload_idle_devices();
  net::node_id identity() const { return identity_; }
  NodeTransport& messenger() const { return *transport_; }
  const std::shared_ptr<NodeTransport>& messenger_ref() const { return transport_; }
  ClusterInterface& cluster() const { return *cluster_; }
  const std::shared_ptr<ClusterStats>& cluster_stats() const { return cluster_stats_; }
  // The I/O counters of the requests peers send here (any thread).
  stats::Io& net_io_stats() { return net_io_stats_; }
  cdb::Capabilities capabilities() const { return enabled_caps_.load(std::memory_order_acquire); }
  bool capability(cdb::Capability c) const { return capabilities().test(c); }
  cdb::version version() const { return version_.load(std::memory_order_acquire); }
  bool is_storage_head() const { return is_storage_head_; }
  bool repladd_checksum() const { return repladd_checksum_; }
  // Tests turn the comparison on (the option is forced off at start).
  void set_repladd_checksum(bool on) { repladd_checksum_ = on; }
  NodeState this_node_state() const { return this_node_state_.load(std::memory_order_acquire); }
  tq::mutex& lock() { return lock_; }
  pool_type& resync_pool() { return resync_pool_; }
  pool_type& read_memory_pool() { return read_memory_pool_; }
  pool_type& writeback_pool() { return writeback_pool_; }
  pool_type& read_on_restart_pool() { return read_on_restart_pool_; }
  count_pool_type& repl_add_req_pool() { return repl_add_req_pool_; }
  count_pool_type& clone_req_pool() { return clone_req_pool_; }
  DoneBatcher& flush_done() { return *batchers_.flush_done; }
  DoneBatcher& writeback_done() { return *batchers_.writeback_done; }
  // This node's pools (RCU readers; valid until the next quiescent state).
  const pool_state_list& my_pools() const { return *my_pools_.load(std::memory_order_acquire); }
  // The answer of a handler: `reply` on the request's connection.
  void respond(rpc& reply, const rpc& request);
  // Blocks until no live machine of this datastore is left.
  void wait_requests_drained();

  // ---- message handlers (data_store_handlers.cpp)
  // On a storage head: every target message id answered -5.
  void register_storage_down_handlers();
  void storage_down_handler(rpc::uptr msg);
  void invalid_message_handler(rpc::uptr msg);
  void get_device_cache_status_handler(rpc::uptr msg);
  // Replica-add status query (18), transfer (19), and the older protocol's
  // messages (13, 14: an alert, no answer).
  void repl_add_status_handler(rpc::uptr msg);
  void repl_add_new_txfer(rpc::uptr msg);
  void repl_add_v1_drop_messages(rpc::uptr msg);
  // A replica-add status answer: 88 bytes while every node supports
  // resume_repl_add, else the older 64.
  void send_repl_add_status(const net::repl_add_status& st, const rpc& request);
  // Removes the stored target record of the set that holds this node,
  // unless a replica add to this node is under way.
  void cleanup_repl_add_status(const cdb::block_state& state);
  ReplAddStatusStore* repl_add_store() const { return repl_add_store_.get(); }
  // The ids a storage head answers -5, in registration order.
  static const std::vector<MsgId>& storage_down_ids();

 protected:
  // Builds a device of this datastore kind, never under lock_.
  virtual tq::intrusive_ptr<DeviceInterface> make_device(const cdb::block_state& state) = 0;
  // A volume was added (default: record its state when it has a replica
  // here, then renew versions).
  virtual void device_added(const cdb::block_state& state);
  // Hands a removed device to the storage release, which frees its stored
  // replica once its work has drained.
  virtual void free_dev_storage(tq::intrusive_ptr<DeviceInterface> dev) = 0;
  // Passes a new runtime configuration to the writeback list.
  virtual void writeback_runtime_config_change(const runtime_config& conf) = 0;
  // Takes every loaded device out of the map and shuts it down (the
  // derived shutdown's last step; devices hold the datastore).
  void unload_devices();
  // Arms the flush-done push timer (post_device_init of both kinds).
  void arm_flush_done_timer();
  // Counts the blocks of each volume of the map held by no other replica in
  // the pool (the kind's device store); the base cannot: -95.
  [[nodiscard]] virtual tq::Status unique_blocks(dm::pool_id pool, std::map<dm::dev_id, uint64_t>& usage);
  // Fills a pool's I/O counters (the kind's writeback list); the base has none.
  virtual void pool_io_stats(pool_stat& out) const {}

  void set_this_node_state(NodeState s) { this_node_state_.store(s, std::memory_order_release); }

 private:
  // Tests reach the private timers through it (defined by the test).
  friend struct data_store_test_access;

  tq::intrusive_ptr<DeviceInterface> get_device_locked_miss(dm::dev_id id, std::unique_lock<tq::mutex>& g);
  void update_device(cdb::version version, BlockUpdateType type, const cdb::block_state& state, cdb::op_id op,
                     cdb::token token);
  void remove_device(dm::dev_id id, cdb::version version);
  // Replaces every entry of device_states_ older than `version` by a copy
  // at `version` (lock_).
  void renew_states(cdb::version version);
  void renew_state(dm::dev_id id, cdb::version version);
  void publish_caps() { enabled_caps_.store(capabilities_.enabled(), std::memory_order_release); }

  // The lookup of every message: a flat copy of devices_ (open addressing
  // over a power-of-two table of {volume, device}), rebuilt under lock_ on
  // every change of devices_ and published for RCU readers; the old copy is
  // freed by liburcu's call_rcu thread after a grace period, as the map's
  // nodes are. A device leaves the copy before it leaves devices_, so a
  // reader of an old copy is covered by the grace period that frees the
  // map's node (and its device reference).
  struct device_index : rcu_head {
    struct slot {
      dm::dev_id id = 0;
      DeviceInterface* dev = nullptr;  // null: empty
    };
    size_t mask = 0;
    std::vector<slot> slots;
    static size_t home(dm::dev_id id, size_t mask) { return size_t((id * 0x9E3779B97F4A7C15ull) >> 32) & mask; }
    DeviceInterface* find(dm::dev_id id) const {
      for (size_t i = home(id, mask);; i = (i + 1) & mask) {
        const slot& s = slots[i];
        if (s.dev == nullptr) return nullptr;
        if (s.id == id) return s.dev;
      }
    }
  };
  // Rebuilds the copy from devices_ without `leaving` (lock_ held).
  void publish_index(const std::vector<dm::dev_id>& leaving = {});
  static void retire_index(const device_index* old);

  tq::mutex lock_;
  const std::shared_ptr<ClusterInterface> cluster_;
  const std::shared_ptr<ClusterStats> cluster_stats_;
  stats::Io net_io_stats_;
  const std::shared_ptr<NodeTransport> transport_;
  const net::node_id identity_;
  std::atomic<cdb::version> version_;
  cdb::CapabilityTracker capabilities_;  // lock_
  std::atomic<cdb::Capabilities> enabled_caps_;
  bool shutdown_ = false;  // lock_
  bool is_storage_head_ = false;
  bool repladd_checksum_ = false;
  // Entries are shared immutable copies: an event that renews a version
  // replaces the copy, so a builder reading one without lock_ never races.
  std::unordered_map<dm::dev_id, state_ref> device_states_;  // lock_
  std::atomic<const pool_state_list*> my_pools_{nullptr};     // replaced under lock_
  device_map devices_;
  std::atomic<const device_index*> index_{nullptr};  // replaced under lock_
  std::atomic<NodeState> this_node_state_{NodeState::not_present};
  pool_type resync_pool_, read_memory_pool_, writeback_pool_, read_on_restart_pool_;
  count_pool_type repl_add_req_pool_, clone_req_pool_;
  DoneBatchers batchers_;
  const std::shared_ptr<ReplAddStatusStore> repl_add_store_;
  tq::timer_list::timer flush_done_flush_timer_;
  tq::timer_list::timer device_idle_timer_;
  const tq::timer_list::duration device_idle_period_;
};

}  // namespace repl::target
