// repl::coordinator::Device: the coordinator's view of one volume attached to
// this node: its current immutable state (DeviceState, which owns the
// volume's replication-set machines), the barriers and the byte-range lock
// map that the volume's requests share, and the volume's statistics.
//
// Control-plane threads apply volume changes and cluster events through the
// data store (which holds its own lock first) and shut the device down; the
// worker that ends an unmount calls unmount_complete; requests and the sets'
// machines read the snapshot. Snapshots are replaced under lock_ and read
// without it by RCU readers; requests hold the device through counted or gc
// pointers (the last release hands it to gc::deferred_delete). Lock order:
// the data store's lock, then lock_, then active_requests_lock_. A record
// that breaks the invariants checked in volume_record.h never reaches a
// device (the data store refuses it); building one from it is a broken
// invariant.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/engine/iostats.h"
#include "coordinator/device_state.h"
#include "coordinator/rset_instance.h"
#include "control/engine/runtime_config.h"
#include "runtime/barrier.h"
#include "runtime/bounded_vector.h"
#include "runtime/brlock.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/gc.h"
#include "runtime/io_cache.h"
#include "runtime/open_hash_map.h"
#include "runtime/reservation_pool.h"
#include "runtime/refcnt.h"
#include "runtime/sm_event.h"
#include "runtime/sm.h"
#include "runtime/status.h"
#include "runtime/timer.h"
#include "runtime/tq_mutex.h"
#include "runtime/tq_rcu.h"

class DeviceRequest;
class QuiesceState;
namespace req {
class RequestScheduler;
}  // namespace req
class LinkedRequest;
class RangeReplRequest;
class NodeEventState;
class DomainEventState;
class NodeDownForLongEvent;
class ReplAddChild;

namespace repl::coordinator {

class DataStore;
class Device;
struct flush_runner;
struct page_pool_view;

// The start event of a request on the set of `rset`, given the event decided
// so far (device_map.cpp).
sm::Event calc_start_event(const Device& dev, const ReplicationSetInstance& rset, sm::Event event);

// How the resyncs of a device end when a test scripts them (the scripted
// stand-in); without a script the registered resync runs, or where none is
// registered the holding stand-in.
struct resync_script {
  tq::Status status;          // the resync's result
  bool propose = false;       // first propose current := next under the set's resync token
  bool hold = false;          // end only when the test releases it (ResyncStandIn::release)
};

class Device : public gc::object {
 public:
  // Builds the first snapshot (and the volume's replication sets) from the
  // state. The device starts with one reference, the caller's.
  Device(std::shared_ptr<DataStore> ds, const repl::DeviceState& state);
  ~Device() override;

  dm::dev_id id() const { return id_; }
  bool readonly() const { return readonly_; }
  DataStore* ds() const { return ds_.get(); }

  // Counted reference to the current snapshot.
  DeviceState::ref state() const;
  // The current instance of every set, in set order (empty once shut down).
  std::vector<rset_instance_ref> get_rset_instances() const;
  // Counted references to the sets of the current snapshot.
  std::vector<tq::intrusive_ptr<ReplicationSet>> rsets() const;

  // Device-wide admission: the instances of all sets and the start event of
  // the request (`destroy` and no sets once the device is shut down or
  // unmounting, else `create`); the request takes its barriers on them
  // under the device's locks. The sets' own states do not refine the event
  // yet: a set that waits for a resync is not told apart from a clean one.
  std::vector<rset_instance_ref> map_device(DeviceRequest& req, sm::Event& event, bool check_instances);

  // ---- repairs of the sets (this node mounts the volume)
  // Machines told what the sets learn (resync_success, resync_failure,
  // storage_full), with the set id as data. A request leaves before it ends.
  void add_active_request(StateMachine& m);
  void remove_active_request(StateMachine& m);
  void send_to_active_requests(sm::Event e, dm::rset_id rset);
  // The set's last known repair state: every node current or degraded.
  void update_rset_state(dm::rset_id rset, bool up_to_date);
  bool rset_up_to_date(dm::rset_id rset) const;
  // A set published a newer version.
  void rset_version_updated(dm::rset_id rset);
  uint64_t rset_versions_updated() const;
  // Creates and starts the set's resync / replica add (children of the set).
  LinkedRequest* start_resync(const rset_instance_ref& instance);
  // What builds and starts a set's resync (a child of the set that ends
  // with child_done and reads its result from status()): registered once
  // at start-up by the process that links the repair library, before any
  // device exists; called under the active-requests lock.
  using resync_factory = LinkedRequest* (*)(DataStore& ds, tq::intrusive_ptr<Device>&& dev, rset_instance_ref&& rset);
  static void set_resync_factory(resync_factory f);
  // The same for a set's replica add (built, not yet run); without one the
  // set's stand-in runs.
  using repl_add_factory = ReplAddChild* (*)(DataStore& ds, tq::intrusive_ptr<Device>&& dev, rset_instance_ref&& rset);
  static void set_repl_add_factory(repl_add_factory f);
  // Builds and runs the set's replica add on `instance`; null once the
  // volume is shut down, unmounting or attached elsewhere.
  ReplAddChild* start_repl_add_v2(const rset_instance_ref& instance);
  // Proposes the volume's state with one set's record replaced.
  void update_cdb(cdb::version version, cdb::token token, const cdb::repl_set& record);
  // Reads are served while a pool is full (storage down): the volume is
  // read-only, or every set's current instance has exactly one node.
  bool can_read_in_storage_down() const;
  // Sends `resync_failure` for every set to the active requests and starts
  // the unmount flush; lock_ held by the caller.
  void finish_io_locked(cdb::op_id op_id);
  // Resync stand-in form for this device's sets (tests).
  void script_resyncs(std::optional<resync_script> s);
  std::optional<resync_script> resync_script_for_sets() const;

  // Go-live, before start: makes and runs one replay request per cached
  // piece of the data replayed from the write log (write_replay_request.cpp).
  void make_write_replay_reqs();

  // Publishes a snapshot made from the current one.
  void publish(DeviceState::ref next);
  // Publishes the shut-down snapshot (no sets), destroys the sets and tells
  // the active requests to give up; once.
  void shutdown();

  // ---- life on this node (control-plane threads)
  // Starts / refreshes every set of the current snapshot, in set order.
  void start();
  void update_nodes();
  // Applies a new record of the volume (already checked by the data store)
  // and reports the operation's completion: here, or through the unmount
  // flush when the volume leaves this node.
  void block_state_change(const repl::DeviceState& state, cdb::op_id op_id, cdb::token token);
  // Ends the volume's I/O here: marks the snapshot unmounting and starts
  // the unmount flush, which reports op_id.
  void finish_io(cdb::op_id op_id);
  // The unmount flush has ended: the device leaves the data store unless
  // the volume came back meanwhile.
  void unmount_complete();

  // ---- cluster events, handed on to the sets (nothing once shut down,
  // but the version, which every snapshot follows)
  void node_state_change(tq::intrusive_ptr<const NodeEventState> e);
  void domain_state_change(tq::intrusive_ptr<const DomainEventState> e);
  void node_down_for_long_timeout(tq::intrusive_ptr<const NodeDownForLongEvent> e);
  void version_change_notify(cdb::version version);
  void block_state_notify_failed(cdb::token token);

  // ---- the current record (lock-free readers)
  net::node_id mounted_on() const;
  // Attached to this node (its record's mounted_on is this node).
  bool mounted() const;
  bool mounted_with_device() const;
  uint32_t queue_depth() const;  // 128 when the record says 0
  uint64_t create_time() const;
  bool abort_on_failure() const;
  bool can_proxy_write() const;
  bool is_shutdown() const;
  bool unmounting() const;
  // The set of that id; only ids of the volume's sets.
  tq::intrusive_ptr<ReplicationSet> rset(dm::rset_id id) const;
  // The most nodes any set has now or is moving to; 0 without sets.
  uint32_t replication_factor() const;

  // The kernel block device (the device manager's).
  void set_minor(dev_t minor);
  dev_t minor() const;
  std::string dev_name() const;

  stats::Io& stats() { return stats_; }

  friend void intrusive_ptr_add_ref(Device* p) noexcept { p->refcnt_.add(); }
  friend void intrusive_ptr_release(Device* p) noexcept {
    if (p->refcnt_.drop()) gc::deferred_delete(p);
  }

  // ---- request mapping, quiesce admission, snapshot check (device_map.cpp)
  using range_children = bounded_vector<std::unique_ptr<RangeReplRequest, StateMachine::deleter>, 3>;
  // The current snapshot without a lock: valid until the caller's next RCU
  // quiescent state.
  const DeviceState* state_ptr() const { return curr_cdb_state_.get(); }
  // The published instance of the set holding `offset` (RCU, like state_ptr).
  static const ReplicationSetInstance* map_offset(const DeviceState& state, io::off offset);
  // Gives every child of a split request its set; returns the start event.
  sm::Event map_range(const range_children& reqs) const;
  // Admission of a quiesce of the set `rset_id` (-1: all).
  std::vector<rset_instance_ref> quiesce(DeviceRequest& req, sm::Event& event, dm::rset_id rset_id);
  // The newest instance of the set of `rset` and the event to start with.
  std::pair<rset_instance_ref, sm::Event> refresh_instance(const ReplicationSetInstance& rset) const;
  std::pair<gc::ptr<ReplicationSetInstance>, sm::Event> refresh_instance_ptr(const ReplicationSetInstance& rset) const;
  // Whether a snapshot of the set `rset_id` (-1: all) may be taken now.
  bool can_clone(dm::rset_id rset_id, CloneSetType clone_set) const;
  void exit_wait_quiesce_barrier(LinkedRequest& req);

  // ---- the running quiesce (device_map.cpp), each under lock_, then the
  // state's own lock. The quiesce installs its state (null clears it).
  void set_quiesce_state(QuiesceState* s);
  // Clears the state when it is still `s`.
  void clear_quiesce_state(QuiesceState* s);
  // The control plane lifts the quiesce: tells its holder when one runs; 0.
  tq::Status block_unquiesce();
  // A request naming `quiesce_id` waits in the running quiesce (false: no
  // quiesce, or another id).
  bool wait_quiesce(StateMachine& req, const std::string& quiesce_id);
  void remove_wait_quiesce(StateMachine& req);
  // When nobody waits in `s`: withdraws it from the device and answers
  // true; one step under the locks, so that nobody joins a quiesce whose
  // holder goes on to end it.
  bool reset_quiesce_if_empty(QuiesceState& s);
  // One snapshot or quiesce of the volume at a time.
  using clone_pool_type = rm::pool<rm::LockPolicy::thread_safe, sched::fifo_io_origin>;
  clone_pool_type& clone_req_pool() { return clone_req_pool_; }
  static bool rset_matches(const ReplicationSet& rset, dm::rset_id rset_id);
  // The volume's current record is mounted on this node.
  bool attached_here(const DeviceState& s) const;

  // ---- flush batching and early acknowledge (device_flush.cpp)
  using flush_clock = std::chrono::steady_clock;
  // Process-wide settings from the runtime options (written by the
  // configuration path, read by workers: relaxed atomics).
  static std::atomic<flush_clock::duration> device_flush_period;
  static std::atomic<int> device_flush_count_high;
  static std::atomic_bool read_checksum_;
  static std::atomic<flush_clock::duration> rset_degraded_timeout_period_;
  static void set_device_runtime_config(const runtime_config& conf);
  // The clock of the degraded-set timestamps and the wheel of the flush
  // timers (tests put both on a synthetic clock).
  static flush_clock::time_point (*flush_now)();
  static tq::timer_list* flush_timers;
  // What runs the flushes and reads the page pool; installed at start.
  static std::atomic<flush_runner*> flush_runner_;
  static std::atomic<page_pool_view*> page_pool_;

  // A kernel flush: `flags` are the record's, `unique` its request id.
  void process_flush(uint32_t flags, uint64_t unique);
  bool process_sync_write();
  bool can_delay_flush() const;
  bool enqueue_flush();
  void flush_timer_cb(tq::timer_list::timer& t);
  void timer_flush_complete(tq::Status status);
  // Called by every flush request of the volume as it replies; returns the
  // status to report.
  tq::Status flush_complete(tq::Status status);
  // The last flush's result (0 = ok); a failure no flush has reported yet
  // is reported by the next successful one.
  tq::Status last_flush_status() const { return tq::Status(int32_t(last_flush_status_.load() & 0xFFFFFFFFu)); }
  // A return of the volume to this node clears it.
  void set_last_flush_status(int32_t s) { last_flush_status_.store(uint32_t(s)); }
  bool can_early_ack() const;
  void setup_early_ack(const cdb::block_state& state);
  uint64_t early_ack_threshold() const { return early_ack_threshold_.load(std::memory_order_relaxed); }
  int flush_accumulated_count() const;
  int flush_timer_count() const;
  bool flush_timer_active() const;
  // Removes the flush timer (shut-down).
  void stop_flush_timer();

  // Runs f under the active-requests lock: the writes of a request enter
  // their barriers atomically with the device's admission of them.
  template <class F>
  void with_active_requests_lock(F&& f) {
    std::lock_guard a(active_requests_lock_);
    f();
  }

  // Shared by the volume's requests (they synchronise themselves).
  // The writes in flight whose data is newer than the replicas', in 16
  // shards by 1 MiB region: every write adds itself as it is answered and
  // leaves when its replicas hold it, on whichever worker runs it.
  io::cache mounted_cache_{false, 16};
  barrier_per_thread repl_write_barrier_;
  exclusive_barrier_per_thread quiesce_barrier_;
  // In 16 shards by 1 MiB region, as the cache: the volume's writes lock
  // and release their ranges on whichever worker runs them.
  tq::brlock_map lock_map_{16};

 private:
  // The scheduler queues a volume's work under its id_.
  friend class req::RequestScheduler;

  // Fixed after construction.
  const std::shared_ptr<DataStore> ds_;
  const dm::dev_id id_;
  const bool readonly_;
  tq::refcnt<unsigned int> refcnt_{1};
  // lock_ serialises the changes of the device (a new snapshot is built
  // and published under it); state_lock_, taken after it and held only to
  // store or count the pointer, lets the accessors read the snapshot
  // without lock_, also from a device manager called inside a change.
  // Lock-free readers use RCU.
  mutable tq::mutex lock_;
  mutable tq::mutex state_lock_;
  tq::rcu::intrusive_ptr<DeviceState> curr_cdb_state_;
  // Publishes a snapshot; lock_ held.
  void store_state(DeviceState::ref next);
  // Serialises device-wide admission with the start of repairs; guards the
  // fields below.
  mutable tq::mutex active_requests_lock_;
  // Every id of active_requests_, as often as it was added; the lock held.
  std::vector<uint64_t> active_ids_locked() const;
  // Machine ids of the requests in flight, each with the times it was
  // added: tens of thousands while writes wait for every replica's
  // writeback, so adding and removing one touches only its own slot. The
  // ids come in runs (each worker takes a batch of them): mixed, or the
  // runs pile up in the table.
  tq::open_hash_map<uint64_t, uint32_t, tq::mixed_hash> active_requests_;
  std::vector<bool> rset_up_to_date_;       // by set id
  // Under lock_: the running quiesce's state, or null.
  QuiesceState* quiesce_state_ = nullptr;
  clone_pool_type clone_req_pool_{1, {}};
  uint64_t versions_updated_ = 0;
  std::optional<resync_script> resync_script_;

  // ---- flush batching (device_flush.cpp); under lock_ unless said.
  void flush_timer_add();
  tq::timer_list::timer flush_timer_{[this](tq::timer_list::timer& t) { flush_timer_cb(t); }};
  int flush_accumulated_count_ = 0;
  int flush_timer_count_ = 0;
  bool timer_active_ = false;
  bool timer_flush_pending_ = false;
  std::vector<bool> rset_degraded_;  // by set id
  flush_clock::time_point rset_degraded_detected_timestamp_{};
  // Read and written without lock_: one atomic word each. The low half is
  // the status, unreported_failure marks one that no flush has answered.
  static constexpr uint64_t unreported_failure = uint64_t(1) << 32;
  std::atomic<uint64_t> last_flush_status_{0};
  std::atomic<uint64_t> early_ack_threshold_{0};
  // The kernel block device, set by the device manager, also from inside a
  // volume change (which holds lock_): guarded by minor_lock_ alone.
  mutable tq::mutex minor_lock_;
  dev_t minor_ = 0;
  std::string dev_name_;
  stats::Io stats_;
};

}  // namespace repl::coordinator

namespace dm {
// A failed resync fails the requests waiting on the set at once: the volume
// asks so, or it is not attached here (nobody here waits for its resync to
// be retried).
bool abort_on_resync_failure(const repl::coordinator::Device& dev);
bool abort_on_resync_failure(const repl::coordinator::Device& dev, const repl::coordinator::DeviceState& state);
}  // namespace dm
