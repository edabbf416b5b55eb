// The write-log datastore's operations on whole stored replicas: snapshots,
// the read-only switch, the renames of a snapshot restore, the difference
// of two snapshots and node repair. They run on the caller's thread (a
// request's worker, the difference's own thread, a control-plane call) and
// block it while the device store works.
#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>

#include "fsstore/device_scan_request.h"
#include "fsstore/diff_watch.h"
#include "fsstore/fs_data_store.h"
#include "fsstore/ts_log_port.h"
#include "runtime/dprintf.h"
#include "target/ts/levels.h"

namespace repl::target {

tq::intrusive_ptr<Device> DataStore::live_device(dm::dev_id id) {
  tq::intrusive_ptr<Device> dev = get_fs_device(id);
  if (!dev || dev->is_shutdown()) return nullptr;
  return dev;
}

int DataStore::open_flags(const Device& dev, bool readonly) {
  int flags = O_CREAT | (readonly ? 0 : O_RDWR);
  if (dev.async_io()) flags |= O_DIRECT;
  return flags;
}

tq::Status DataStore::clone(dm::dev_id source, dm::dev_id clone, bool readonly) {
  tq::intrusive_ptr<Device> dev = live_device(source);
  if (!dev || !device_store_) return tq::Status::no_device;
  return device_store_->clone_store(dev->ds_pool_id(), source, clone, readonly);
}

tq::Status DataStore::modify(dm::dev_id id, bool readonly) {
  LOG_INFO("%s: dev_id: %ld readonly: %d", "DataStore::modify", long(id), int(readonly));
  tq::intrusive_ptr<Device> dev = live_device(id);
  if (!dev || !device_store_) return tq::Status::no_device;
  const dm::pool_id pool = dev->ds_pool_id();
  if (tq::Status st = device_store_->modify_store(pool, id, readonly); st != 0) return st;
  const int fd = device_store_->new_store(pool, id, dev->size(), open_flags(*dev, readonly),
                                          DeviceStore::Xattr(uint32_t(dev->xattr())));
  if (fd < 0) {
    // The device keeps the file it has rather than a failed descriptor.
    LOG_ERROR("%s: reopening volume %" PRIu64 " failed: %d", "DataStore::modify", id, fd);
    return tq::Status::system_error;
  }
  dev->set_fd(fd);
  return tq::Status::ok;
}

tq::Status DataStore::move(dm::dev_id volume, dm::dev_id source, dm::dev_id destination) {
  LOG_INFO("%s: n %d src_id %ld dst_id %ld", "DataStore::move", int(identity().val_), long(source),
           long(destination));
  tq::intrusive_ptr<Device> dev = live_device(volume);
  if (!dev || !device_store_) return tq::Status::no_device;
  const dm::pool_id pool = dev->ds_pool_id();
  if (pool == dm::invalid_pool_id) return tq::Status::ok;
  if (destination != 0) {
    device_store_->delete_store(pool, destination);
    return device_store_->move_store(pool, source, destination);
  }
  device_store_->delete_store(pool, source);
  return tq::Status::ok;
}

// While a migration moves a stored replica in, the volume's own storage
// waits under this id (never one the control plane hands out), so that a
// failed move leaves it in place; an aside left by a crash has no volume
// and goes at the next start's collection.
constexpr dm::dev_id migrate_aside_bit = dm::dev_id(1) << 59;

tq::Status DataStore::migrate(dm::pool_id pool, dm::dev_id source, dm::dev_id destination) {
  if (source == destination || source == 0 || (source & migrate_aside_bit) != 0) {
    LOG_ERROR("%s: cannot migrate %" PRIu64 " to %" PRIu64 ": not another stored replica", "DataStore::migrate",
              source, destination);
    return tq::Status::invalid_value;
  }
  tq::intrusive_ptr<Device> dev = live_device(destination);
  if (!dev || !device_store_) return tq::Status::no_device;
  auto stored = [&](dm::dev_id id) {
    const std::string path = device_store_->device_path(pool, id);
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
  };
  if (!stored(source)) {
    LOG_ERROR("%s: no stored replica %" PRIu64 " in pool %u to migrate to %" PRIu64, "DataStore::migrate", source,
              pool.val_, destination);
    return tq::Status::no_device;
  }
  int flags = O_RDWR;
  if (dev->async_io()) flags |= O_DIRECT;
  auto reopen = [&] {
    const int fd = device_store_->new_store(pool, destination, dev->size(), flags,
                                            DeviceStore::Xattr(uint32_t(dev->xattr())));
    if (fd < 0) LOG_ERROR("%s: opening volume %" PRIu64 " failed: %d", "DataStore::migrate", destination, fd);
    return fd;
  };
  dev->set_fd(-1);
  const dm::dev_id aside = destination | migrate_aside_bit;
  const bool had_storage = stored(destination);
  if (had_storage) {
    device_store_->delete_store(pool, aside);
    if (tq::Status st = device_store_->move_store(pool, destination, aside); st != 0) {
      dev->set_fd(reopen());
      return st;
    }
  }
  if (tq::Status st = device_store_->move_store(pool, source, destination); st != 0) {
    // The volume keeps its own storage.
    if (had_storage && device_store_->move_store(pool, aside, destination) != 0)
      LOG_ERROR("%s: volume %" PRIu64 " left at %" PRIu64 " in pool %u", "DataStore::migrate", destination, aside,
                pool.val_);
    dev->set_fd(reopen());
    return st;
  }
  if (had_storage) device_store_->delete_store(pool, aside);
  if (tq::Status st = device_store_->modify_store(pool, destination, false); st != 0) return st;
  const int fd = reopen();
  if (fd < 0) return tq::Status::system_error;
  dev->set_fd(fd);
  return tq::Status::ok;
}

diff_extents DataStore::block_diff_extents(dm::pool_id pool, dm::dev_id id, dm::dev_id clone, dm::dev_id prev_clone,
                                           io::off start, uint32_t max_extents, std::atomic<int>* cancel) {
  diff_extents d;
  bool up = false;
  // The pool comes from the caller: one this node does not have is an
  // error, not a broken invariant.
  for (const pool_status& p : my_pools())
    if (p.id_ == pool) up = p.state_ == PoolState::up;
  if (!up || !device_store_) {
    d.status = tq::Status::system_error;
    return d;
  }
  {
    fsstore::DiffWatch watch(*diff_timers_, cluster(), tq::alert_extent_diff_slow(id, clone, prev_clone, start));
    LOG_INFO("Node: %d starting diff extents for dev: %" PRIu64 ", prev: %" PRIu64 ", clone: %" PRIu64,
             int(identity().val_), id, prev_clone, clone);
    d.status = device_store_->diff(pool, clone, prev_clone, start, d.extents, max_extents, d.truncate_size, d.eof,
                                   cancel);
  }
  LOG_INFO("Node: %d finished diff extents dev: %" PRIu64 ", prev: %" PRIu64 ", clone: %" PRIu64
           " sending %zu extents, status: %d",
           int(identity().val_), id, prev_clone, clone, d.extents.size(), d.status.value());
  return d;
}

tq::Status DataStore::unique_blocks(dm::pool_id pool, std::map<dm::dev_id, uint64_t>& usage) {
  // Only the btrfs store can tell which blocks a replica holds alone.
  if (!device_store_ || storage_.pool_type != config::PoolType::btrfs) return tq::Status::not_supported;
  return device_store_->unique_blocks(pool, usage);
}

int DataStore::repair_node(const runtime_config* conf, const std::string&, const std::string& base_dir_md,
                           const std::string& journal_device) {
  // The directory comes from the control plane: without an absolute one
  // the resets would reach files relative to the root or the working
  // directory.
  if (base_dir_md.empty() || base_dir_md[0] != '/') {
    LOG_ERROR("%s: no metadata directory to repair (\"%s\")", "repair_node", base_dir_md.c_str());
    return tq::Status(tq::Status::invalid_value).value();
  }
  const runtime_config c = conf ? *conf : default_runtime_config();
  const std::string location = !journal_device.empty() ? journal_device : base_dir_md + "/log";
  Log log(c, location);
  fsstore::TimestampLogPort port(log);
  ts::TimestampMap map(c, base_dir_md, port, nullptr,
                       std::make_unique<ts::DiskLevels>(base_dir_md, c.timestamp_locator_mem, nullptr));
  const tq::Status a = map.reset();
  const tq::Status b = log.reset();
  return (a != 0 ? a : b).value();
}

// ---------------------------------------------------------------- device scans

std::unique_ptr<DeviceStore::bad_block_list> DataStore::bad_blocks(dm::pool_id pool, dm::dev_id id, off_t start) {
  if (!device_store_) return nullptr;
  return device_store_->bad_blocks(pool, id, start);
}

tq::Status DataStore::scan_local_devices(bool resume) {
  ScanMonitor* m = scan_monitor();
  if (m == nullptr) return tq::Status::not_supported;
  const std::map<dm::dev_id, uint64_t> progress = m->last_blocks_scanned();
  if (resume && progress.empty()) return tq::Status::not_found;
  if (!resume && !progress.empty()) return tq::Status::exists;
  if (tq::Status st = m->scan_start(); st != 0) return st;
  bool started = false;
  for (const tq::intrusive_ptr<Device>& dev : devices()) {
    if (!device_has_storage(dev->ds_pool_id(), dev->id(), 0)) continue;
    auto p = progress.find(dev->id());
    if (dev->scan(off_t(p != progress.end() ? p->second : 0))) started = true;
  }
  if (!started) m->scan_stop();
  return tq::Status::ok;
}

int DataStore::stop_scans(bool pause) {
  ScanMonitor* m = scan_monitor();
  if (m == nullptr) return tq::Status(tq::Status::not_supported).value();
  if (m->last_blocks_scanned().empty()) return tq::Status(tq::Status::not_found).value();
  m->scan_stop_mode(pause);
  if (m->scans_in_progress())
    for (const tq::intrusive_ptr<Device>& dev : devices()) dev->stop_scan();
  return 0;
}

std::string DataStore::last_scan_status() {
  ScanMonitor* m = scan_monitor();
  return m ? m->last_scan_status() : std::string();
}

std::string DataStore::running_scan_status() {
  ScanMonitor* m = scan_monitor();
  return m ? m->running_scan_status() : std::string();
}

}  // namespace repl::target
