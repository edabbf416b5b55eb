/*
 * Keeps every replica and snapshot as an LVM thin volume named by its decimal id, with one volume
 * group per pool. An operation on volumes builds a vg_turn, which waits for the process-wide LVM
 * turn and opens the group, then looks the volume up by name and acts on it. Slow work, such as
 * waiting for a device node, flushing or reading pool metadata, is done after the turn has ended.
 * init has to succeed before diff is used, because it finds dmsetup and learns which options
 * thin_dump takes. diff reads thin ids under a turn, then parses the output of an external tool
 * into ranges.
 */
#include "fsstore/dmthin/dmthin.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <thread>

#include "fsstore/dmthin/lvm_command.h"
#include "fsstore/dmthin/thin_xml.h"
#include "fsstore/dmthin/ticket_lock.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

namespace {

// One LVM turn at a time in the whole process, whichever store asks.
tq::ticket_lock& lvm_turns() {
  static tq::ticket_lock l;
  return l;
}

// Without a configured name pool 3 lives in group ruk3; the pool id is always appended to the
// prefix.
std::string prefix_of(const config::Storage& conf) { return conf.pool_name.empty() ? "ruk" : conf.pool_name; }

std::string prefix_problem(const std::string& prefix) {
  // Checked with the longest pool id appended: that is the name a command
  // and a path will carry.
  return lvm::name_problem(prefix + std::to_string(DeviceStore::max_pools - 1));
}

// Rounds up without adding to `bytes`, so sizes near the 64-bit limit cannot wrap: 10 MiB in
// extents of 4 MiB is 2 + 1 = 3. `extent` must not be 0; grow checks that first.
uint64_t extents(uint64_t bytes, uint64_t extent) { return bytes / extent + (bytes % extent != 0); }

}  // namespace

// The volume group of one pool, open for one turn: the turn is taken first
// and ended last, after the group is closed.
class DmThinDeviceStore::vg_turn {
 public:
  // Logs the reason itself when the group cannot be opened, so callers only test the object and
  // return their own error. The turn is held even then, until the object goes out of scope.
  vg_turn(const DmThinDeviceStore& s, dm::pool_id pool, bool write) : turn_(lvm_turns()) {
    const std::string name = s.vg_name(pool);
    if (!s.has_pool(pool)) {
      LOG_ERROR("Failed to open VG %s: %s", name.c_str(), "no such pool on this node");
    } else if (!s.vg_problem_.empty()) {
      LOG_ERROR("Failed to open VG %s: %s", name.c_str(), s.vg_problem_.c_str());
    } else if (!(vg_ = s.lib_->open(name, write))) {
      LOG_ERROR("Failed to open VG %s: %s", name.c_str(), s.lib_->errmsg().c_str());
    }
  }
  // Test this before using -> or err(): both go through vg_ unchecked.
  explicit operator bool() const { return vg_ != nullptr; }
  lvm::Group* operator->() const { return vg_.get(); }
  std::string err() const { return vg_->errmsg(); }

 private:
  // Members are destroyed in reverse order, so turn_ must stay declared before vg_; swapped, the
  // next turn could start while this group is still open.
  tq::ticket_lock::turn turn_;
  std::unique_ptr<lvm::Group> vg_;
};

DmThinDeviceStore::DmThinDeviceStore(const pool_state_list& pool_list, const config::Storage& storage_conf)
    : DmThinDeviceStore(pool_list, storage_conf, Env{}) {}

// lib_ reads the member env_, since the argument has been moved from, and vg_problem_ reads
// vg_prefix_; the class must declare them in that order. An unusable prefix does not throw: it is
// kept in vg_problem_, which makes init fail and each vg_turn come up empty.
DmThinDeviceStore::DmThinDeviceStore(const pool_state_list& pool_list, const config::Storage& storage_conf, Env env)
    : DeviceStore(pool_list, storage_conf),
      env_(std::move(env)),
      lib_(env_.lvm ? env_.lvm : lvm::command_library()),
      vg_prefix_(prefix_of(storage_conf)),
      vg_problem_(prefix_problem(vg_prefix_)) {}

DmThinDeviceStore::~DmThinDeviceStore() = default;

// ---- names -----------------------------------------------------------------------

std::string DmThinDeviceStore::vg_name(dm::pool_id pool) const { return vg_prefix_ + std::to_string(pool.val_); }

std::string DmThinDeviceStore::device_path(dm::pool_id pool, dm::dev_id dev) const {
  // No path for a pool this node does not have, nor for a group name that
  // LVM would refuse: callers fail on the empty name.
  if (!has_pool(pool) || !vg_problem_.empty()) return std::string();
  return env_.dev_dir + "/" + vg_name(pool) + "/" + vol_name(dev);
}

// LVM gives the name ending in -tpool to the device-mapper device that carries the live thin-pool
// target; that is the one that accepts pool messages.
std::string DmThinDeviceStore::pool_path(dm::pool_id pool) const {
  return env_.dev_dir + "/mapper/" + vg_name(pool) + "-" + thinpool + "-tpool";
}

// LVM's hidden volume with the pool's metadata, which thin_dump and thin_delta read directly.
std::string DmThinDeviceStore::meta_path(dm::pool_id pool) const {
  return env_.dev_dir + "/mapper/" + vg_name(pool) + "-" + thinpool + "_tmeta";
}

dm::dev_id DmThinDeviceStore::volname2devid(std::string_view name) {
  // Only what vol_name writes: digits, no leading zero, no overflow. Any
  // other volume of the group belongs to someone else.
  if (name.empty() || name.size() > 20 || name[0] == '0') return invalid_id;
  dm::dev_id id = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return invalid_id;
    const dm::dev_id d = dm::dev_id(c - '0');
    // Tested before multiplying, as the product could wrap. For 18446744073709551615 the first 19
    // digits give 1844674407370955161, which equals (UINT64_MAX - 5) / 10 and passes; with a last
    // digit of 6 the limit is one lower and the name is refused.
    if (id > (UINT64_MAX - d) / 10) return invalid_id;
    id = id * 10 + d;
  }
  return id;
}

// ---- start-up --------------------------------------------------------------------

int DmThinDeviceStore::init() {
  if (!vg_problem_.empty()) {
    LOG_ERROR("Invalid volume group prefix %s: %s", vg_prefix_.c_str(), vg_problem_.c_str());
    return -1;
  }
  // Counts down once for each filled slot of the table: with pools 0 and 1 it goes 2, 1, 0. The
  // assertion after the loop holds only if num_pools_ agrees with the slots. The first pool that
  // fails ends init with its error.
  uint32_t num_pools = num_pools_;
  for (uint32_t i = 0; i < max_pools; ++i) {
    if (base_dir_[i].empty()) continue;
    --num_pools;
    if (int rc = init_pool(dm::pool_id(i)); rc != 0) {
      LOG_ERROR("Failed to init pool (%d): %s", int(i), errstr(-rc).c_str());
      return rc;
    }
    if (thinpool_check(dm::pool_id(i)) != 0) {
      LOG_ERROR("Failed to validate thinpool (%d)", int(i));
      return -1;
    }
  }
  TQ_ASSERT(num_pools == 0);
  return check_thin_dump();
}

int DmThinDeviceStore::thinpool_check(dm::pool_id pool) {
  vg_turn vg(*this, pool, false);
  if (!vg) return -1;
  // A zero extent size is refused at start-up because growing a volume divides by it.
  if (vg->extent_size() == 0) {
    LOG_ERROR("Failed to get vg_extent_size from VG %s", vg->name().c_str());
    return -1;
  }
  std::optional<lvm::Volume> tp = vg->lookup(thinpool);
  if (!tp) {
    LOG_ERROR("Failed to find thin-pool %s", thinpool);
    return -1;
  }
  // Thin volumes can only be created in a volume of this type, so another volume that happens to
  // have the name must stop the start-up.
  if (tp->segtype != "thin-pool") {
    LOG_ERROR("Invalid segtype for thin-pool %s", thinpool);
    return -1;
  }
  return 0;
}

// env_.run, when set, takes the place of starting a process. Callers treat -1 as a failure of the
// run itself, apart from a tool's own exit status.
int DmThinDeviceStore::run(const std::vector<std::string>& argv, tq::command_output& io) const {
  return env_.run ? env_.run(argv, io) : tq::run_command(argv, io);
}

int DmThinDeviceStore::check_thin_dump() {
  dmsetup_path_.clear();
  // The first executable path wins and is kept for reserve_meta_snap.
  for (const std::string& p : env_.dmsetup_paths)
    if (::access(p.c_str(), X_OK) == 0) {
      dmsetup_path_ = p;
      break;
    }
  if (dmsetup_path_.empty()) {
    LOG_ERROR("DmThinDeviceStore::diff Cannot access dmsetup");
    return -1;
  }
  if (::access(env_.thin_dump.c_str(), X_OK) != 0) {
    LOG_ERROR("DmThinDeviceStore::diff Cannot access thin_dump");
    return -1;
  }
  // Whether thin_dump can dump one device: its usage names the option.
  tq::command_output io;
  // Usage text may come on either stream and with a non-zero exit, so only -1 counts against it.
  // If the option is not found, diff dumps without it and relies on the device id given to the
  // parser.
  const int st = run({env_.thin_dump, "--help"}, io);
  dump_supports_devid_ = st != -1 && (io.out.find("dev-id") != std::string::npos ||
                                      io.err.find("dev-id") != std::string::npos);
  return 0;
}

// ---- replicas --------------------------------------------------------------------

int DmThinDeviceStore::grow(vg_turn& vg, const char* op, const lvm::Volume& vol, dm::dev_id dev, uint64_t size) {
  const uint64_t e = vg->extent_size();
  if (e == 0) {
    LOG_ERROR("Failed to get vg_extent_size from VG %s", vg->name().c_str());
    return -1;
  }
  const uint64_t want = extents(size, e), have = extents(vol.size, e);
  if (want == have) return 0;
  if (want < have) {
    // The size comes from the volume's record; a smaller one would cut off
    // written data.
    LOG_ERROR("%s: volume %" PRIu64 " is %" PRIu64 " bytes, refusing to shrink it to %" PRIu64, op, dev, vol.size,
              size);
    return tq::Status::invalid_value;
  }
  if (vg->resize(vol.name, size) != 0) {
    LOG_ERROR("%s: Failed to resize vol %s: %s", op, vol.name.c_str(), vg.err().c_str());
    return -1;
  }
  return 0;
}

int DmThinDeviceStore::new_store(dm::pool_id pool, dm::dev_id dev, io::off size, int oflags, Xattr) {
  const std::string path = device_path(pool, dev), name = vol_name(dev);
  // O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access mode is masked out and
  // compared.
  const bool writing = (oflags & O_ACCMODE) != O_RDONLY;
  {
    vg_turn vg(*this, pool, true);
    if (!vg) return -1;
    struct stat st {};
    const bool node = ::stat(path.c_str(), &st) == 0;
    std::optional<lvm::Volume> vol = vg->lookup(name);
    // A device node without a volume of that name in the group contradicts LVM's own records;
    // creating over it is refused.
    if (node && !vol) {
      LOG_ERROR("%s: Failed to lookup existing vol %s", "new_store", name.c_str());
      return -1;
    }
    if (vol) {
      // A volume without its device is inactive, as snapshots are after a
      // restart (they are made with the activation-skip flag).
      if (!node && vg->activate(name) != 0) {
        LOG_ERROR("%s: Failed to activate vol %s: %s", "new_store", name.c_str(), vg.err().c_str());
        return -1;
      }
      // Only an open for writing may change the size: snapshots are opened
      // read-only with whatever size the caller has at hand.
      if (writing) {
        if (int rc = grow(vg, "new_store", *vol, dev, size.to_ulong()); rc != 0) return rc;
      }
    } else if (!(oflags & O_CREAT)) {
      // Without O_CREAT a missing volume is an error, so a plain open never allocates anything in
      // the pool.
      LOG_ERROR("open non-existant device %s without create", name.c_str());
      return -1;
    } else {
      if (vg->validate_name(name) != 0) {
        LOG_ERROR("%s: Failed to validate vol %s: %s", "new_store", name.c_str(), vg.err().c_str());
        return -1;
      }
      if (vg->create_thin(thinpool, name, size.to_ulong()) != 0) {
        LOG_ERROR("%s: Failed to create thin vol %s: %s", "new_store", name.c_str(), vg.err().c_str());
        return -1;
      }
    }
  }
  // Outside the turn: the device node may appear late.
  int err = 0;
  for (int i = 0; i < env_.open_tries; ++i) {
    // O_CREAT is taken off because open would otherwise make an ordinary file where the node has
    // not appeared yet, and the replica's data would go there.
    const int fd = ::open(path.c_str(), (oflags & ~O_CREAT) | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Saved at once, since the sleep and the logging may change errno; the message reports the
    // last attempt.
    err = errno;
    tq::blocking_guard g;
    std::this_thread::sleep_for(env_.open_retry);
  }
  LOG_ERROR("%s: Failed to open thin device %s: %s", "new_store", path.c_str(), errstr(err).c_str());
  return -1;
}

// Goes through grow, so it can only enlarge, and a size that rounds to the same number of extents
// succeeds without a change.
int DmThinDeviceStore::resize(dm::pool_id pool, dm::dev_id dev, io::off size) {
  vg_turn vg(*this, pool, true);
  if (!vg) return -1;
  const std::string name = vol_name(dev);
  std::optional<lvm::Volume> vol = vg->lookup(name);
  if (!vol) {
    LOG_ERROR("%s: Failed to lookup vol %s", "resize", name.c_str());
    return -1;
  }
  return grow(vg, "resize", *vol, dev, size.to_ulong());
}

tq::Status DmThinDeviceStore::clone_store(dm::pool_id pool, dm::dev_id src, dm::dev_id clone, bool) {
  vg_turn vg(*this, pool, true);
  if (!vg) return tq::Status::system_error;
  const std::string from = vol_name(src), name = vol_name(clone);
  if (!vg->lookup(from)) {
    LOG_ERROR("%s: Failed to lookup source vol %s", "clone_store", from.c_str());
    return tq::Status::system_error;
  }
  if (vg->validate_name(name) != 0) {
    LOG_ERROR("%s: Failed to validate snapshot name %s: %s", "clone_store", name.c_str(), vg.err().c_str());
    return tq::Status::system_error;
  }
  if (vg->create_snapshot(from, name) != 0) {
    LOG_ERROR("%s: Failed to create snapshot vol %s: %s", "clone_store", name.c_str(), vg.err().c_str());
    return tq::Status::system_error;
  }
  // Snapshots are made with the activation-skip flag, so without this step the new one would have
  // no device node to open.
  if (vg->activate(name) != 0) {
    LOG_ERROR("%s: Failed to activate snapshot vol %s: %s", "clone_store", name.c_str(), vg.err().c_str());
    return tq::Status::system_error;
  }
  return tq::Status::ok;
}

// Collects the ids under a turn and flushes after it, so slow devices do not hold up other LVM
// work. The first failure ends the sync; a volume removed between the two steps fails its open and
// so the whole sync.
int DmThinDeviceStore::syncfs(dm::pool_id pool) {
  std::vector<dm::dev_id> ids;
  {
    vg_turn vg(*this, pool, true);
    if (!vg) return -1;
    std::optional<std::vector<lvm::Volume>> vols = vg->list();
    if (!vols) {
      LOG_ERROR("%s: lvm_vg_list_lvs(%s): %s", "syncfs", vg->name().c_str(), vg.err().c_str());
      return -1;
    }
    ids.reserve(vols->size());
    for (const lvm::Volume& v : *vols) {
      // An inactive volume has no device, so nothing written and not yet
      // flushed: it cannot be deactivated while open.
      if (v.segtype != "thin" || v.name == meta_fs || !v.active) continue;
      // Volumes not named by an id are not this store's to sync.
      if (dm::dev_id id = volname2devid(v.name); id != invalid_id) ids.push_back(id);
    }
  }
  tq::blocking_guard g;
  for (dm::dev_id id : ids) {
    // A volume that cannot be opened cannot be flushed: the sync fails, or
    // its buffers would be taken for stable and their log space released.
    unique_fd fd(::open(device_path(pool, id).c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
      // Taken before logging, which may overwrite errno.
      const int e = errno;
      LOG_ERROR("%s: open failed for vol: %" PRIu64 " (%s)", "syncfs", id, errstr(e).c_str());
      return -e;
    }
    if (::fsync(fd.get()) != 0) {
      const int e = errno;
      LOG_ERROR("%s: fsync failed for vol: %" PRIu64 " (%s)", "syncfs", id, errstr(e).c_str());
      return -e;
    }
  }
  return 0;
}

int DmThinDeviceStore::discard(int fd, io::range range) {
  // BLKDISCARD takes a start and a length in bytes, not an end: [8192, 12288) becomes {8192,
  // 4096}. The kernel wants both aligned to sectors and the descriptor open for writing.
  uint64_t r[2] = {range.start().to_ulong(), uint64_t(range.len().to_ulong())};
  tq::blocking_guard g;
  if (::ioctl(fd, BLKDISCARD, r) != 0) {
    const int e = errno;
    LOG_ERROR("Failed to discard: %s", errstr(e).c_str());
    return -e;
  }
  return 0;
}

// A missing volume is not an error, so a delete can be repeated. The caller gets no result; a
// failed removal shows only in the log.
void DmThinDeviceStore::delete_store(dm::pool_id pool, dm::dev_id dev) {
  vg_turn vg(*this, pool, true);
  if (!vg) return;
  const std::string name = vol_name(dev);
  if (!vg->lookup(name)) return;  // already gone
  if (vg->remove(name) != 0)
    LOG_ERROR("%s: Failed to remove vol %s: %s", "delete_store", name.c_str(), vg.err().c_str());
}

// Changes nothing: it only confirms that the volume exists, for which a group opened read-only is
// enough.
tq::Status DmThinDeviceStore::modify_store(dm::pool_id pool, dm::dev_id dev, bool) {
  vg_turn vg(*this, pool, false);
  if (!vg) return tq::Status::system_error;
  const std::string name = vol_name(dev);
  if (!vg->lookup(name)) {
    LOG_ERROR("%s: Failed to lookup vol %s", "modify_store", name.c_str());
    return tq::Status::system_error;
  }
  return tq::Status::ok;
}

tq::Status DmThinDeviceStore::move_store(dm::pool_id pool, dm::dev_id src, dm::dev_id dst) {
  vg_turn vg(*this, pool, true);
  if (!vg) return tq::Status::system_error;
  const std::string from = vol_name(src), to = vol_name(dst);
  if (!vg->lookup(from)) {
    LOG_ERROR("%s: Failed to lookup vol %s", "move_store", from.c_str());
    return tq::Status::system_error;
  }
  // Only the source was looked up; a destination name already in use is left for rename to report.
  if (vg->rename(from, to) != 0) {
    LOG_ERROR("%s: Failed to rename vol %s: %s", "move_store", from.c_str(), vg.err().c_str());
    return tq::Status::system_error;
  }
  return tq::Status::ok;
}

// The first value is 0 on success, -2 when the volume is not found and -1 when the group cannot be
// opened or no allocation figure is known.
std::pair<int, DeviceStore::device_stat> DmThinDeviceStore::usage(dm::pool_id pool, dm::dev_id dev) {
  vg_turn vg(*this, pool, false);
  if (!vg) return {-1, device_stat{}};
  const std::string name = vol_name(dev);
  // Allocation grows with every write: never the list in memory.
  std::optional<lvm::Volume> vol = vg->lookup_now(name);
  if (!vol) {
    LOG_ERROR("%s: Failed to lookup vol %s", "usage", name.c_str());
    return {-2, device_stat{}};
  }
  if (vol->data_percent < 0) return {-1, device_stat{}};
  // 100,000,000 is 100 %; 128 bits so that a large volume cannot overflow.
  const unsigned __int128 blocks = (unsigned __int128)(vol->size / block_size) * uint64_t(vol->data_percent);
  return {0, device_stat{uint64_t(blocks / 100000000u)}};
}

// ---- collection ------------------------------------------------------------------

void DmThinDeviceStore::gc(const gc_pred& valid_pred) {
  for (uint32_t i = 0; i < max_pools; ++i)
    if (!base_dir_[i].empty()) gc_pool(dm::pool_id(i), valid_pred);
}

// The turn is held for the whole pass, calls of valid_pred included, so a predicate that needed a
// turn of its own would wait behind this one.
void DmThinDeviceStore::gc_pool(dm::pool_id pool, const gc_pred& valid_pred) {
  vg_turn vg(*this, pool, true);
  if (!vg) return;
  std::optional<std::vector<lvm::Volume>> vols = vg->list();
  if (!vols) {
    LOG_ERROR("%s: lvm_vg_list_lvs(%s): %s", "gc_pool", vg->name().c_str(), vg.err().c_str());
    return;
  }
  // Names are gathered first and removed afterwards, so the group does not change while its list
  // is being judged.
  std::vector<std::string> doomed;
  for (const lvm::Volume& v : *vols) {
    if (v.segtype != "thin" || v.name == meta_fs) continue;
    // Only volumes named by an id are this store's: every other one is left
    // alone (read as id 0, no predicate would claim it).
    const dm::dev_id id = volname2devid(v.name);
    if (id == invalid_id) continue;
    // A volume without an origin and one whose origin is not named by an id both reach the
    // predicate with invalid_id as parent.
    const dm::dev_id parent = v.origin.empty() ? invalid_id : volname2devid(v.origin);
    if (valid_pred(pool, id, parent)) continue;
    LOG_INFO("DmThinDeviceStore: GC deleting vol %s", v.name.c_str());
    doomed.push_back(v.name);
  }
  for (const std::string& name : doomed)
    if (vg->remove(name) != 0) LOG_ERROR("%s: Failed to remove vol %s: %s", "gc_pool", name.c_str(), vg.err().c_str());
}

// ---- snapshot differences --------------------------------------------------------

int DmThinDeviceStore::reserve_meta_snap(dm::pool_id pool, bool reserve) {
  tq::command_output io;
  const int st = run({dmsetup_path_, "message", pool_path(pool), "0",
                      reserve ? "reserve_metadata_snap" : "release_metadata_snap"},
                     io);
  if (st == 0) return 0;
  LOG_ERROR("DmThinDeviceStore::reserve_meta_snap failed");
  return -1;
}

tq::Status DmThinDeviceStore::run_parser(const std::vector<std::string>& argv, const char* tool, int kind,
                                         int32_t dev_id, uint64_t begin_offset, std::vector<io::range>& extents,
                                         size_t max_extents, bool& eof, std::atomic<int>* cancel) const {
  dmthin::mapping_parser parser(dmthin::mapping_parser::kind(kind), dev_id, begin_offset, extents, max_extents, eof);
  bool canceled = false;
  tq::command_output io;
  io.on_line = [&](std::string_view line) {
    // `cancel` may be null. It is looked at once per output line, so a tool that prints nothing is
    // not interrupted. Relaxed order is enough, as the flag guards no other data.
    if (cancel && cancel->load(std::memory_order_relaxed) != 0) {
      canceled = true;
      return false;
    }
    return parser.line(line);
  };
  const int st = run(argv, io);
  // Comes before the checks of status and parser, because a stopped tool may leave a failure
  // status and half-read output that would hide the cancel.
  if (canceled) return tq::Status::canceled;
  if (st == -1) {
    LOG_ERROR("diff: %s failed", tool);
    return tq::Status::system_error;
  }
  if (tq::Status rc = parser.finish(); rc != 0) return rc;
  // A tool that failed before its output was complete: the ranges so far
  // cannot be trusted to be all of them.
  if (!parser.ended() && st != 0) {
    LOG_ERROR("diff: %s failed", tool);
    return tq::Status::system_error;
  }
  return tq::Status::ok;
}

tq::Status DmThinDeviceStore::diff(dm::pool_id pool, dm::dev_id clone, dm::dev_id src, io::off begin_offset,
                                   std::vector<io::range>& extents, size_t max_extents, uint64_t& volume_size,
                                   bool& eof, std::atomic<int>* cancel) {
  LOG_DEBUG("%s: clone=%s src=%s off=%" PRIu64 ", max=%zu", "diff", vol_name(clone).c_str(), vol_name(src).c_str(),
            begin_offset.to_ulong(), max_extents);
  uint64_t clone_size = 0;
  // src_id stays 0 when `src` is invalid_id, and 0 later selects the full dump instead of the
  // comparison.
  int32_t clone_id = -1, src_id = 0;
  {
    vg_turn vg(*this, pool, false);
    if (!vg) return tq::Status::system_error;
    std::optional<lvm::Volume> c = vg->lookup(vol_name(clone));
    if (!c) {
      LOG_ERROR("%s: Failed to lookup clone", "diff");
      return tq::Status::system_error;
    }
    clone_size = c->size;
    clone_id = c->thin_id;
    if (clone_id < 0) return tq::Status::system_error;
    if (src != invalid_id) {
      std::optional<lvm::Volume> s = vg->lookup(vol_name(src));
      if (!s || s->thin_id < 0) return tq::Status::system_error;
      src_id = s->thin_id;
    }
  }
  extents.clear();
  // Both names lead to the same thin device, so the difference is empty and complete without
  // running a tool.
  if (clone_id == src_id) {
    eof = true;
    volume_size = clone_size;
    return tq::Status::ok;
  }
  // From here on no path may return before the release below, which is why the parser's result is
  // kept in rc. A snapshot left reserved would make the next difference of this pool fail.
  if (reserve_meta_snap(pool, true) != 0) return tq::Status::system_error;
  tq::Status rc = tq::Status::ok;
  // Without a source, the mappings of the clone alone are listed by thin_dump; with one,
  // thin_delta compares the two thin ids.
  if (src_id == 0) {
    std::vector<std::string> argv{env_.thin_dump, "-m"};
    if (dump_supports_devid_) {
      argv.push_back("--dev-id");
      argv.push_back(std::to_string(clone_id));
    }
    argv.push_back(meta_path(pool));
    rc = run_parser(argv, "thin_dump", int(dmthin::mapping_parser::kind::dump), clone_id, begin_offset.to_ulong(),
                    extents, max_extents, eof, cancel);
  } else {
    rc = run_parser({env_.thin_delta, "-m", "--thin1", std::to_string(src_id), "--thin2", std::to_string(clone_id),
                     meta_path(pool)},
                    "thin_delta", int(dmthin::mapping_parser::kind::delta), clone_id, begin_offset.to_ulong(), extents,
                    max_extents, eof, cancel);
  }
  tq::ignore(tq::Status(reserve_meta_snap(pool, false)), "the difference is read; a failed release is logged there");
  if (rc != 0) return rc;
  // Set only on success, from the size read under the turn together with the thin ids.
  volume_size = clone_size;
  return tq::Status::ok;
}
