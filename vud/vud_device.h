// repl::target::tqv::Device: one replica of one volume on a node whose target
// datastore is the native volume store. Adds to the target device the handle
// of the replica's volume in the store, the volume's write-tracking record
// (given to the store as the volume cookie), the volume's stable flag and the
// byte-range locks of the target requests. It opens or creates its volume
// when the cluster gives this node a replica, keeps the stable attribute in
// line with the replica set, resizes or frees the volume as the cluster says,
// and asks the store for the durability a flush needs.
//
// Threads: built by the datastore's make_device; block_state_change runs with
// the datastore mutex held and takes the device mutex (datastore, device);
// the store calls (resize, delete) of a change run after the device mutex is
// let go, and a removal frees the volume only once the device has drained
// (FreeDevStorage). The sync operations take only the tracking record's
// mutex. fh() is read lock-free by requests.
//
// Failures: control-plane input the store would die on (a pool not open
// here, a full pool) fails the operation with a status and an ERROR line,
// leaving the device without a volume; a storage-less node keeps its devices
// without volumes. Only metadata failures of the store (a failed extent-map
// switch, stable attribute or resize of a held volume) end the process after
// the node-error report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/brlock.h"
#include "runtime/status.h"
#include "target/device.h"
#include "vud/tw.h"
#include "vud/vud_callbacks.h"

class StateMachine;

namespace repl::target::tqv {

// A volume handle of the store; invalid_fh: no volume.
using FileHandle = uint64_t;
inline constexpr FileHandle invalid_fh = TW_INVALID_VID;

// A temporary volume of a migration: the destination's id with these bits.
inline constexpr dm::dev_id migrate_temp_bits = dm::dev_id(0x3000000000000000ull);

// What a device asks of the datastore that made it, besides the target base.
// The native-volume datastore implements it; it outlives its devices (each
// holds the datastore).
class VolumeHost {
 public:
  // The store handle tw_init returned; null on a storage-less node.
  virtual void* vud_cookie() const noexcept = 0;
  // Brackets a change of stored volumes made outside the datastore's own
  // operations (a device's release of its volume). False once the datastore
  // has begun its shut-down: the store may be stopped, and nothing may be
  // asked of it. Each true is paired with one leave_state_change(). The
  // datastore's shut-down refuses new entries, then waits until those
  // entered have left, before it stops the store (the count is raised
  // before the flag is read, so no entry slips past the wait).
  [[nodiscard]] virtual bool enter_state_change() noexcept = 0;
  virtual void leave_state_change() noexcept = 0;

 protected:
  ~VolumeHost() = default;
};

class Device : public DeviceInterface {
 public:
  using bufs_to_flush = CallbackHandler::bufs_to_flush;

  // `host` is the datastore `ds` seen as a VolumeHost. The volume's pool is
  // this node's pool in the state (none when this node is in no set's
  // nodes). `record` is the volume's write-tracking record: the store keeps
  // the first cookie a volume was opened with, so every device built for
  // one volume (a device unloaded and loaded again) must share it; null
  // makes a fresh one whose completions go to `handler` (the process's one
  // by default). Touches no store.
  Device(std::shared_ptr<DataStoreInterface> ds, VolumeHost& host, const cdb::block_state& state,
         std::shared_ptr<bufs_to_flush> record = nullptr, CallbackHandler* handler = nullptr);
  ~Device() override;

  // ---- DeviceInterface
  // (no_entry, 0) without a pool or volume; else the status and the
  // volume's size in 512-byte units.
  std::pair<tq::Status, device_stat> usage() override;
  // The drained device's volume is deleted (only forgotten once the
  // datastore shut down) and its tracking record starts again.
  void release_storage() override;
  void block_state_change(cdb::version version, BlockUpdateType type, const cdb::block_state& state,
                          node_state_ref nodes, cdb::op_id op, cdb::token token) override;
  // The store answers every write through its own pipeline; nothing is
  // cached here to hold back.
  void start_write_quiesce() override {}
  // The transfer request of a first replica-add message (the routing
  // checked its size, set and pool); called with lock() held. Null (the
  // message answered -95) when the device does not belong to a native
  // volume store's datastore.
  ReplAddTargetRequestBase* make_new_txfer(rpc::uptr& msg) override;

  // ---- the volume (the datastore's device set-up and migration)
  // Opens the volume of a replica this node holds in `state`, creating it
  // when the pool has none. Does nothing (ok) when this node is in no set's
  // nodes: a node being added gets its volume from init_volume_for_repl_add.
  // -19 on a storage-less node, -22 when the pool is not open here, -28 when
  // the pool is full; each with an ERROR line, the device kept without a
  // volume.
  [[nodiscard]] tq::Status init_volume(const cdb::block_state& state);
  // The volume of a replica being added here: stable, with its extent map
  // off until the add completes, created writable (the transfer writes it).
  // Opens or creates it as above; errors as above.
  [[nodiscard]] tq::Status init_volume_for_repl_add();
  // Puts a clone of `src`'s volume (made in `pool`) in place of this
  // device's volume, which is retired; a device without a volume just takes
  // the clone. -19 when either device is shut down or `src` has no volume,
  // -22 when `pool` is not `src`'s, -28 when the pool is full; the device's
  // volume is unchanged then.
  [[nodiscard]] tq::Status migrate_from(dm::pool_id pool, Device& src);

  // ---- the stable attribute: a volume is answered durably (stable) unless
  // it is mounted here with a replica set of this node alone.
  void set_local_storage_flags(const cdb::block_state& state);
  void set_vud_stable(bool stable);
  bool vud_stable() const noexcept { return vud_stable_.load(std::memory_order_acquire); }

  // Queues a version reset of `count` blocks at byte `off` (nothing when the
  // device has no volume or is shut down).
  void release_ts(uint64_t off, uint64_t count, tw_version& version, bool last);

  // Asks the store to make every write picked up so far durable; does not
  // wait (the store answers through the flush callback).
  void sync_upto_last_write();
  // A flush that must wait: `sm` gets fsync_done once every write picked up
  // so far is durable on the data device (at once when it already is).
  void sync_upto_last_shm_release(StateMachine* sm);

  FileHandle fh() const noexcept { return fh_.load(std::memory_order_acquire); }
  bool has_volume() const noexcept { return fh() != invalid_fh; }
  bufs_to_flush& flush_record() const noexcept { return *bufs_to_flush_; }
  const std::shared_ptr<bufs_to_flush>& flush_record_ref() const noexcept { return bufs_to_flush_; }
  tq::brlock_map& lock_map() noexcept { return lock_map_; }
  VolumeHost& host() const noexcept { return host_; }

  friend void intrusive_ptr_add_ref(Device* d) noexcept { intrusive_ptr_add_ref(static_cast<DeviceInterface*>(d)); }
  friend void intrusive_ptr_release(Device* d) noexcept { intrusive_ptr_release(static_cast<DeviceInterface*>(d)); }

 private:
  net::node_id me() const;
  // Decides the stable attribute from `state`; lock() held.
  void set_local_storage_flags_locked(const cdb::block_state& state);
  // tw_stable on the volume, if there is one; a failure ends the process.
  void set_vud_stable_attr(bool stable);
  // tw_vcreate of this device's own volume (see init_volume), read-only as
  // `readonly`.
  [[nodiscard]] tq::Status open_volume(const char* why, bool readonly);
  tq::intrusive_ptr<DeviceInterface> self_ref();

  VolumeHost& host_;
  // Set by the set-up and the migration, cleared by the release (each on a
  // device nothing else changes the volume of); loaded by requests.
  std::atomic<FileHandle> fh_{invalid_fh};
  // Never null; the store's volume cookie, shared with every device of the
  // volume (it lives as long as the last of them, or the datastore's copy).
  const std::shared_ptr<bufs_to_flush> bufs_to_flush_;
  // Written under lock(); read by the write path when a write's data is on
  // the device (the release store publishes the flag alone).
  std::atomic<bool> vud_stable_{false};
  tq::brlock_map lock_map_;
};

}  // namespace repl::target::tqv
