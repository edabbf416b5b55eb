// DmThinDeviceStore: the device store of a node whose pools are LVM thin
// pools. Pool p is the volume group `pool_name` + p (the prefix "ruk" when
// the configuration names none) holding the thin pool "tqpool"; each
// replica is a thin volume named by its volume id in decimal, each
// snapshot a thin snapshot named by the clone's id, opened as a block
// device under /dev. Every volume-group call of the process goes through
// the lvm::Library one turn at a time, handed out in order by one ticket
// lock; snapshot differences are read from the pool's metadata with
// thin_dump / thin_delta while dmsetup holds a metadata snapshot. Every
// outside program runs with an argument vector. Any thread may call; every
// operation opens and closes its own turn. Failures are logged at ERROR and
// returned (-1, or -errno / -22 where noted); volumes only grow.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsstore/device_store.h"
#include "fsstore/dmthin/lvm.h"
#include "runtime/tq_thread.h"

class DmThinDeviceStore : public DeviceStore {
 public:
  // Where the store finds what it works with; the defaults are the real
  // system, tests give a fake library, a temporary device directory and a
  // fake runner.
  struct Env {
    std::shared_ptr<lvm::Library> lvm;  // null: the `lvm` command (lvm::command_library())
    std::string dev_dir = "/dev";       // volumes: dev_dir/GROUP/ID; pools: dev_dir/mapper/...
    // Runs dmsetup, thin_dump and thin_delta (tq::run_command when empty).
    std::function<int(const std::vector<std::string>&, tq::command_output&)> run;
    std::vector<std::string> dmsetup_paths{"/usr/sbin/dmsetup", "/sbin/dmsetup"};
    std::string thin_dump = "/usr/sbin/thin_dump";
    std::string thin_delta = "/usr/sbin/thin_delta";
    // A new volume's device node may appear a little after the command.
    int open_tries = 1000;
    std::chrono::microseconds open_retry{1000};
  };

  // The thin pool of every group, and the foreign volume never touched.
  static constexpr const char* thinpool = "tqpool";
  static constexpr const char* meta_fs = "tqMetaFS";
  // Volume id 0: no volume (the parent given to the gc predicate).
  static constexpr dm::dev_id invalid_id = 0;

  DmThinDeviceStore(const pool_state_list& pool_list, const config::Storage& storage_conf);
  DmThinDeviceStore(const pool_state_list& pool_list, const config::Storage& storage_conf, Env env);
  ~DmThinDeviceStore() override;

  int init() override;
  int new_store(dm::pool_id pool, dm::dev_id dev, io::off size, int oflags, Xattr xattr) override;
  tq::Status clone_store(dm::pool_id pool, dm::dev_id src, dm::dev_id clone, bool readonly) override;
  int syncfs(dm::pool_id pool) override;
  int discard(int fd, io::range range) override;
  void delete_store(dm::pool_id pool, dm::dev_id dev) override;
  tq::Status modify_store(dm::pool_id pool, dm::dev_id dev, bool readonly) override;
  tq::Status move_store(dm::pool_id pool, dm::dev_id src, dm::dev_id dst) override;
  void gc(const gc_pred& valid_pred) override;
  std::pair<int, device_stat> usage(dm::pool_id pool, dm::dev_id dev) override;
  int resize(dm::pool_id pool, dm::dev_id dev, io::off size) override;
  std::string device_path(dm::pool_id pool, dm::dev_id dev) const override;
  tq::Status diff(dm::pool_id pool, dm::dev_id clone, dm::dev_id src, io::off begin_offset,
                  std::vector<io::range>& extents, size_t max_extents, uint64_t& volume_size, bool& eof,
                  std::atomic<int>* cancel) override;

  // Names and paths of pool p.
  std::string vg_name(dm::pool_id pool) const;
  std::string pool_path(dm::pool_id pool) const;  // the thin pool's device
  std::string meta_path(dm::pool_id pool) const;  // its metadata device
  static std::string vol_name(dm::dev_id dev) { return std::to_string(dev); }
  // The volume id a volume name stands for: only a plain decimal id (as
  // vol_name writes it) is one of this store's; 0 for any other name.
  static dm::dev_id volname2devid(std::string_view name);

  // What init found.
  const std::string& dmsetup_path() const { return dmsetup_path_; }
  bool dump_supports_devid() const { return dump_supports_devid_; }

 private:
  class vg_turn;

  int thinpool_check(dm::pool_id pool);
  int check_thin_dump();
  // dmsetup's "reserve" or "release" of the pool's metadata snapshot.
  int reserve_meta_snap(dm::pool_id pool, bool reserve);
  void gc_pool(dm::pool_id pool, const gc_pred& valid_pred);
  // Grows the volume when `size` needs more extents; -22 when it needs
  // fewer (a volume is never shrunk).
  int grow(vg_turn& vg, const char* op, const lvm::Volume& vol, dm::dev_id dev, uint64_t size);
  int run(const std::vector<std::string>& argv, tq::command_output& io) const;
  // Runs thin_dump / thin_delta through the parser; 0 or -1.
  tq::Status run_parser(const std::vector<std::string>& argv, const char* tool, int kind, int32_t dev_id,
                        uint64_t begin_offset, std::vector<io::range>& extents, size_t max_extents, bool& eof,
                        std::atomic<int>* cancel) const;

  // Fixed after construction.
  const Env env_;
  const std::shared_ptr<lvm::Library> lib_;
  const std::string vg_prefix_;
  const std::string vg_problem_;  // why the prefix is not a group name; empty when it is
  // Set by init, read-only afterwards.
  std::string dmsetup_path_;
  bool dump_supports_devid_ = false;
};
