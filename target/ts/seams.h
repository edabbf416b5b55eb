// What the block timestamp map needs around it: the write log (ts::LogPort,
// implemented over Log by the file-system store), the level files
// (ts::Levels; ts::EmptyLevels answers "no record" until they exist) and
// the owning datastore (ts::Host, absent in offline repair). Levels are
// called under the map's mutex (the level-1 thread's statistics walk
// aside); Host calls other than identity never are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "control/engine/cluster_interface.h"
#include "control/engine/cluster_state.h"
#include "runtime/status.h"
#include "target/ts/records.h"
#include "target/ts/types.h"

class Tx;  // a write-log transaction, opaque here

namespace ts {

class LogPort {
 public:
  // The record's LSN, its payload and length; a non-zero result stops the
  // replay.
  using ReplayHandler = std::function<tq::Status(lsn_t lsn, const void* payload, size_t len)>;

  virtual ~LogPort() = default;

  // Appends one record of `len` bytes to `tx`, taking num_refs references
  // on the segment that holds it (add_commit: the record also commits the
  // transaction). Returns the record's LSN.
  virtual lsn_t append(Tx& tx, LogRecord type, const void* payload, size_t len, uint32_t num_refs,
                       bool add_commit) = 0;
  // The transaction's commit LSN, once a record has been appended.
  virtual lsn_t commit_lsn(const Tx& tx) const = 0;
  virtual void acquire(lsn_t lsn, uint32_t num_refs) = 0;
  // Ignores invalid_lsn.
  virtual void release(lsn_t lsn, uint32_t num_refs) = 0;
  virtual lsn_t lsn() const = 0;
  virtual uint64_t size() const = 0;
  // The log asked its flush handlers to free space and has not yet
  // finished that flush.
  virtual bool flush_started() const = 0;
  // Blocks until the log is on disk up to `lsn` (a position from
  // commit_lsn): the levels and the checkpoint stand for the records below
  // their LSN only once those records are durable. Non-zero when the log
  // shut down first. The default is a log that is always on disk.
  [[nodiscard]] virtual tq::Status wait_synced(lsn_t) { return tq::Status(); }

  virtual void register_pass_1_replay_handler(LogRecord type, ReplayHandler fn) = 0;
  virtual void register_replay_handler(LogRecord type, ReplayHandler fn) = 0;
  virtual void register_finalize_replay_handler(std::function<void()> fn) = 0;
  virtual void register_flush_handler(std::function<void()> fn) = 0;
};

// The level files as the map's lookups see them. Levels: 0, 1 and 2.
class Levels {
 public:
  static constexpr int num_levels = 3;

  // A walk over one level's records of one (volume, set), from an offset.
  class Cursor {
   public:
    virtual ~Cursor() = default;
    virtual bool at_end() const = 0;
    virtual const disk::TimestampRecord& record() const = 0;
    virtual void next() = 0;
  };

  virtual ~Levels() = default;
  // The level holds any record of (dev, rset).
  virtual bool dev_exists(dm::dev_id dev, dm::rset_id rset, int level) const = 0;
  // The newest timestamp of each of n blocks from `first` over all levels,
  // or the zero timestamp; false (out untouched) when no level holds a
  // record, so that a map without level files pays nothing here.
  virtual bool find(const BlockLocator& first, uint32_t n, Timestamp* out) = 0;
  // A cursor at the first record >= (dev, rset, offset), bounded to (dev, rset).
  virtual std::unique_ptr<Cursor> lower_bound(int level, dm::dev_id dev, dm::rset_id rset, uint64_t offset) = 0;
  virtual uint64_t num_records(dm::dev_id dev, dm::rset_id rset) const = 0;
  // The level's statistics entry of (dev, rset), or null.
  virtual const stats::device* dev_stat(int level, dm::dev_id dev, dm::rset_id rset) const = 0;
  // Calls fn for every statistics entry of the level.
  virtual void for_each_dev_stat(int level,
                                 const std::function<void(const stats::device_key&, const stats::device&)>& fn) const = 0;
  // The file size of the level, in bytes.
  virtual uint64_t file_size(int level) const = 0;
  // Level 1 holds more records than its threshold.
  virtual bool l1_full() const = 0;

  // The disk half of a flush of the previous map to level 1, made by
  // begin_flush under the map's mutex (it picks the target level and holds
  // its file). merge runs without the mutex and writes the target's
  // ".next" file; place, under the mutex again, renames it in place, syncs
  // the directory and installs the new file. Dropped before place, it
  // leaves the level files as they were.
  class Flush {
   public:
    virtual ~Flush() = default;
    virtual int target() const = 0;
    // `sorted`: the map's records in record order (none for the merge of
    // L1 into L0); `devs` the volumes still held here (null: all). False when the file could not be written (reported).
    [[nodiscard]] virtual bool merge(const std::vector<disk::TimestampRecord>& sorted,
                                     const std::unordered_set<dm::dev_id>* devs) = 0;
    // False when the rename failed (reported); the old file stays in use.
    [[nodiscard]] virtual bool place() = 0;
    // Records with the invalid flag the merge wrote.
    virtual uint64_t tombstones_written() const { return 0; }
  };
  // Null without level files: the maps then stay in memory.
  virtual std::unique_ptr<Flush> begin_flush(lsn_t) { return nullptr; }
  // Level files and a checkpoint exist in the map's directory.
  virtual bool on_disk() const { return false; }
  // Opens the level files; the newest LSN they cover (after open).
  [[nodiscard]] virtual tq::Status open() { return tq::Status(); }
  virtual lsn_t levels_lsn() const { return 0; }
  // The merge of L1 into L0 (target 0): L1's records over L0's, without
  // tombstones; placing it empties L1. Null without level files.
  virtual std::unique_ptr<Flush> begin_merge_l0() { return nullptr; }
  // Start-up, before the flush threads: folds every level into L1.
  [[nodiscard]] virtual tq::Status merge_level() { return tq::Status(); }
  // Node repair: removes the level files, their ".next" files and the
  // checkpoint; the levels are then empty.
  [[nodiscard]] virtual tq::Status reset() { return tq::Status(); }
};

class EmptyLevels final : public Levels {
 public:
  bool dev_exists(dm::dev_id, dm::rset_id, int) const override { return false; }
  bool find(const BlockLocator&, uint32_t, Timestamp*) override { return false; }
  std::unique_ptr<Cursor> lower_bound(int, dm::dev_id, dm::rset_id, uint64_t) override { return nullptr; }
  uint64_t num_records(dm::dev_id, dm::rset_id) const override { return 0; }
  const stats::device* dev_stat(int, dm::dev_id, dm::rset_id) const override { return nullptr; }
  void for_each_dev_stat(int, const std::function<void(const stats::device_key&, const stats::device&)>&) const override {}
  uint64_t file_size(int) const override { return 0; }
  bool l1_full() const override { return false; }
};

// The owning datastore.
class Host {
 public:
  using state_ref = std::shared_ptr<const cdb::block_state>;
  // A replica as the replay sees it.
  struct Replica {
    state_ref state;
    bool open = false;  // its file is open for reading
  };

  virtual ~Host() = default;
  virtual net::node_id identity() const = 0;
  virtual ClusterInterface& cluster() = 0;
  // The cluster state of every volume known to the datastore.
  virtual std::unordered_map<dm::dev_id, state_ref> devices_states() = 0;
  // Loads the volume's device; nothing when the volume is not here.
  virtual std::optional<Replica> replica(dm::dev_id dev) = 0;
  // Reads [offset, offset + len) of the replica file: the bytes read, or a
  // negative errno.
  virtual int64_t read_replica(dm::dev_id dev, uint64_t offset, void* buf, size_t len) = 0;
  // The checksummed write logged at `lsn` has its data on stable storage:
  // queued to be logged as a user_data_stable record.
  virtual void user_data_stable(lsn_t lsn) = 0;
};

}  // namespace ts
