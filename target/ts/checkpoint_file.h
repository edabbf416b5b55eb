// The checkpoint of the timestamp map, "timestamp.checkpoint" in the
// metadata directory: a 4096-byte header ("TCH\0", version, LSN, count)
// and one 80-byte record per map entry (key and value byte for byte).
// Written whole under ".next", synced, renamed in place and the directory
// synced; read back with every field checked. Any thread, one at a time
// per directory. Failures are statuses with an ERROR line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/status.h"
#include "target/ts/disk_format.h"

namespace ts::disk {

inline constexpr const char* checkpoint_file = "timestamp.checkpoint";

// Writes `recs` as the checkpoint of `dir` at `lsn`.
[[nodiscard]] tq::Status write_checkpoint(const std::string& dir, uint64_t lsn,
                                          const std::vector<CheckpointRecord>& recs);

struct LoadedCheckpoint {
  bool found = false;  // a checkpoint newer than the levels was read
  uint64_t lsn = 0;
  std::vector<CheckpointRecord> recs;  // entries with a non-zero time
};

// Reads the checkpoint of `dir` when its LSN is above `levels_lsn`. No
// file (ENOENT) is "not found"; any other failure to open or read is an
// error, since the entries' log space is already given back. -22 for a bad
// magic, a version other than 4 or 5, a size other than 4096 + 80 N or
// more than max_entries records. Version 4 records come back with invalid
// 0, checkpoint id 0 and node slots past num_nodes_ (at most 5) set to
// 0xFFFFFFFF.
[[nodiscard]] std::pair<tq::Status, LoadedCheckpoint> load_checkpoint(const std::string& dir, uint64_t levels_lsn,
                                                                      uint64_t max_entries);

}  // namespace ts::disk
