// repl::target::Device: one replica of one volume on a node that runs the
// write-log datastore. Adds to the target device its replica's open file in
// the device store, a descriptor per open snapshot for snapshot reads, and
// the log_data mode; it is also the writeback path's device (its file,
// pool, log and fsync waiters).
//
// A replica of a multi-node volume whose state does not ask for logged data
// logs it anyway while its flushes come one after another: a durable write
// then costs the log's commit alone (one device flush), where the commit
// (its page with the blocks' timestamps) and then the replica file's sync
// (a second flush) went in series. The mode changes only through
// SwitchLogData, at a quiet point, exactly as a change of the volume's
// mode does: every write whose data was logged is stable in the file and
// listed in the log before the first write without logged data goes on,
// so the replay never writes older logged data over newer data in the file.
//
// Threads: built by the datastore's make_device without the datastore
// mutex; block_state_change runs with the datastore mutex held and takes
// the device mutex (lock order: datastore, device); it does no file-system
// work of a removal itself but starts a FreeDevStorage, which closes and
// deletes the replica on a worker once every request, flush and cached
// write has drained. fd_ is set before the device is published; requests
// read it without a lock (an atomic load). A failed resize of a held
// replica ends the process after a node-error report.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "fsstore/writeback_device.h"
#include "runtime/file_descriptor.h"
#include "target/device.h"

namespace repl::target {

class DataStore;
class DeviceScanRequest;

class Device final : public DeviceInterface, public io::writeback_device {
 public:
  // Replica-add snapshot ids of a volume: bit 60 and bit 61 set.
  static constexpr dm::dev_id repl_add_snap_bit_a = dm::dev_id(1) << 60;
  static constexpr dm::dev_id repl_add_snap_bit_b = dm::dev_id(1) << 61;

  Device(std::shared_ptr<DataStore> ds, const cdb::block_state& state);
  ~Device() override;

  // ---- DeviceInterface
  std::pair<tq::Status, device_stat> usage() override;
  void release_storage() override;
  void block_state_change(cdb::version version, BlockUpdateType type, const cdb::block_state& state,
                          node_state_ref nodes, cdb::op_id op, cdb::token token) override;
  void start_write_quiesce() override;
  ReplAddTargetRequestBase* make_new_txfer(rpc::uptr& msg) override;

  // A read descriptor of the snapshot `clone`, kept until the snapshot is
  // removed or the storage released: one per snapshot, so that reading one
  // snapshot never closes the descriptor under a read of another. The
  // device store's negative result when it cannot be opened.
  int open_clone(dm::dev_id clone);
  // Forgets the snapshot's descriptor and deletes its storage.
  void remove_clone(dm::dev_id clone);
  // Whether a descriptor of the snapshot is held.
  bool clone_open(dm::dev_id clone);

  // ---- device scan (device_scan_request.h), under scan_lock_
  // Starts a scan of the replica from `start` unless one is running; true
  // when this call started one.
  bool scan(off_t start);
  // Stops the running scan, if any (it ends "interrupted").
  void stop_scan();
  // The running scan ended or did not start.
  void clear_scan();
  bool scan_running();

  // Takes `fd` and closes the descriptor held before, if any.
  void set_fd(int fd);
  int fd() const { return fd_.load(std::memory_order_acquire); }
  DataStore& fs_ds() const { return *fs_ds_; }
  bool log_data() const { return log_data_.load(std::memory_order_acquire); }
  void set_log_data(bool v) { log_data_.store(v, std::memory_order_release); }

  // ---- the mode the flushes choose (any worker)
  // A flush comes within this of the one before it: the replica logs its
  // data from the next quiet point on.
  static constexpr std::chrono::milliseconds auto_log_window{100};
  // ... and the writes since that one were this small at most: a stream
  // of large writes with flushes (bound by the disk's bandwidth, which
  // logged data would halve) keeps the volume's mode.
  static constexpr uint64_t auto_log_max_bytes = 256 * 1024;
  // No flush for this long: a write takes the replica back to the volume's
  // mode.
  static constexpr std::chrono::milliseconds auto_log_quiet{1000};
  // Logs its data although the volume's state does not ask for it.
  bool auto_log_data() const;
  // A multi-node flush arrived; `frequent`: the one before it came within
  // auto_log_window. May start the switch to logged data.
  void flush_for_auto_log_data(bool frequent);
  // A write of `bytes` arrived (counted before it waits at the barrier, so
  // that writes held by a switch count too).
  void write_arrived(uint64_t bytes) { bytes_since_flush_.fetch_add(bytes, std::memory_order_relaxed); }
  // A write is about to read the mode. May start the switch back.
  void write_for_auto_log_data();
  // The switch a flush or a write started has ended.
  void auto_switch_done() { auto_switching_.store(false, std::memory_order_release); }

  // ---- io::writeback_device
  dm::dev_id wb_id() const override { return id(); }
  dm::pool_id wb_pool_id() const override { return ds_pool_id(); }
  int wb_fd() const override { return fd(); }
  bool wb_async_io() const override { return async_io(); }
  bool wb_log_data() const override { return log_data(); }
  Log& wb_log() const override;
  void wb_add_ref() noexcept override { intrusive_ptr_add_ref(static_cast<DeviceInterface*>(this)); }
  void wb_release() noexcept override { intrusive_ptr_release(static_cast<DeviceInterface*>(this)); }

  friend void intrusive_ptr_add_ref(Device* d) noexcept { intrusive_ptr_add_ref(static_cast<DeviceInterface*>(d)); }
  friend void intrusive_ptr_release(Device* d) noexcept { intrusive_ptr_release(static_cast<DeviceInterface*>(d)); }

 private:
  // A new reference to this device, for a machine that works on it.
  tq::intrusive_ptr<DeviceInterface> self_ref();
  void start_auto_switch(bool log_data);

  DataStore* const fs_ds_;
  // The replica's descriptor (-1: none). Replaced only on a quiet device
  // (set at build, by the snapshot requests on a quiesced device, by the
  // storage release after the drain); the store publishes the descriptor
  // to requests that load it without the device mutex.
  std::atomic<int> fd_{-1};
  std::map<dm::dev_id, unique_fd> clone_fds_;  // lock()
  std::atomic<bool> log_data_;
  // A switch started by a flush or a write is on its way: one at a time.
  std::atomic<bool> auto_switching_{false};
  // Bytes written since the last flush (relaxed: a hint).
  std::atomic<uint64_t> bytes_since_flush_{0};
  std::mutex scan_lock_;
  DeviceScanRequest* scan_ = nullptr;  // scan_lock_
};

}  // namespace repl::target
