// ts::DiskLevels: the level table of the timestamp map (L0 "timestamps",
// L1 "timestamps.l1", L2 "timestamps.l2" in the metadata directory) and the
// lookups over it: a block's page through the page locators, a block's
// newest timestamp over L2, L1 and L0, a cursor at the first record at or
// after a block, and the per-replica record counts.
//
// Called under the map's mutex; the level handles are replaced only under
// it, and cursors keep their file open. A file found malformed at open is a
// status; a failed or out-of-range read later is reported as a metadata
// error and answers "not found".
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "target/ts/level_file.h"
#include "target/ts/seams.h"

namespace ts {

class DiskLevels final : public Levels {
 public:
  static constexpr const char* file_name_l0 = "timestamps";
  static constexpr const char* file_name_l1 = "timestamps.l1";
  static constexpr const char* file_name_l2 = "timestamps.l2";
  static const char* file_at_level(int level);

  struct operations {
    uint64_t num_lookups_ = 0;
    uint64_t num_flushes_ = 0;
    uint64_t num_bytes_written_ = 0;
    uint64_t num_last_merged_ = 0;
  };
  struct disk_level {
    std::string name_, next_;
    uint64_t threshold_hi_ = 0;
    std::shared_ptr<disk::FileHandle> fh_;
    operations stats_;
  };

  // Names the files under base_dir; opens nothing.
  DiskLevels(std::string base_dir, uint64_t max_locator_size, Host* ds, uint64_t l1_threshold = ~uint64_t(0));

  // Checks the directory with check_dir, deletes the ".next" files a pass
  // left behind, then opens the three files (a missing one is an empty
  // level); the first failing status, with every level left empty.
  [[nodiscard]] tq::Status open() override;
  // Level files write their page locators from byte 2^48 on: a directory
  // whose file system refuses a write there (ext4) fails with the errno
  // (-27 EFBIG) and an ERROR line naming the file systems that work.
  // Writes and removes one sparse page in probe_name.
  [[nodiscard]] static tq::Status check_dir(const std::string& dir);
  static constexpr const char* probe_name = "timestamps.probe";
  lsn_t levels_lsn() const override;

  // ---- Levels
  bool dev_exists(dm::dev_id dev, dm::rset_id rset, int level) const override;
  bool find(const BlockLocator& first, uint32_t n, Timestamp* out) override;
  std::unique_ptr<Cursor> lower_bound(int level, dm::dev_id dev, dm::rset_id rset, uint64_t offset) override;
  uint64_t num_records(dm::dev_id dev, dm::rset_id rset) const override;
  const stats::device* dev_stat(int level, dm::dev_id dev, dm::rset_id rset) const override;
  void for_each_dev_stat(int level,
                         const std::function<void(const stats::device_key&, const stats::device&)>& fn) const override;
  uint64_t file_size(int level) const override;
  bool l1_full() const override;
  // Picks the target as a flush to level 1 does: L2 when it holds a file
  // or L1 is full, else L1; tombstones are kept when the target is L2, or
  // L1 with a non-empty L0.
  std::unique_ptr<Flush> begin_flush(lsn_t lsn) override;
  // The output keeps L1's LSN.
  std::unique_ptr<Flush> begin_merge_l0() override;
  bool on_disk() const override { return true; }

  // ---- the lookups, on one file
  static Timestamp find_in_page(const BlockLocator& bl, const disk::array_page& page);
  // (found, byte offset of the data page that may hold bl); not found
  // gives the first data page.
  static std::pair<bool, uint64_t> find_page(const disk::FileHandle& fh, const BlockLocator& bl);
  static Timestamp find_disk_int(const disk::FileHandle& fh, const BlockLocator& bl, disk::array_page& page,
                                 bool& page_valid);
  // The newest timestamp of bl over L2, L1 and L0 (equal ones: the higher
  // level's).
  Timestamp find_disk(const BlockLocator& bl, disk::array_page& page, bool& page_valid);
  static disk::Iterator lower_bound(const std::shared_ptr<disk::FileHandle>& fh, const BlockLocator& bl);
  disk::Iterator disk_end(int level) const;
  int64_t num_records_disk(dm::dev_id dev, dm::rset_id rset) const { return int64_t(num_records(dev, rset)); }

  // ---- the table, for the passes that write and replace level files
  disk_level& level(int l);
  const disk_level& level(int l) const;
  uint64_t max_locator_size() const { return max_locator_size_; }
  const std::string& base_dir() const { return base_dir_; }
  Host* host() const { return ds_; }
  // Renames `from` to level l's file and syncs the directory, so that the
  // rename survives a crash before the log space behind it is reused; the
  // negated errno of the failing step.
  [[nodiscard]] int rename_into(const std::string& from, int l) const;
  // Replaces level l's handle by a new empty file, removing the old one.
  [[nodiscard]] tq::Status reset_level(int l);

  // Folds every level into L1 (L2 over L1 over L0, tombstones dropped with
  // what they hide) and empties L0 and L2. A crash part-way holds records
  // twice, which lookups answer alike. Not under the map's mutex: no flush
  // thread runs.
  [[nodiscard]] tq::Status merge_level() override;
  // Removes every level file, their ".next" files and the checkpoint
  // ("timestamp.checkpoint" and its ".next"), whose LSN would otherwise
  // beat a log started afresh; the levels are then empty.
  [[nodiscard]] tq::Status reset() override;
  static constexpr const char* checkpoint_name = "timestamp.checkpoint";

 private:
  const std::string base_dir_;
  const uint64_t max_locator_size_;
  Host* const ds_;
  std::array<disk_level, 3> dfh_;
};

}  // namespace ts
