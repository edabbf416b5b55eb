// The storage the launcher gives each node of a local cluster, as a
// production node has it: the write log on a block device of its own
// (a loop device over a sparse image, prepared by the log tool), the
// metadata directory on a small tmpfs (never ext4: timestamp files are
// written sparsely near the top of their range), and the node's pool on an
// ext4 (or btrfs) file system of its own, mounted on the pool's directory. Every
// image lives under the node's directory; mounts are made in the caller's
// mount namespace, so that they outlive a daemon restart and tests read
// replica files from outside.
// A node of the native volume store gets instead of the write log a
// zero-filled journal device (a loop device over a sparse image), and its
// pool is one sparse data file, "data" in the pool's directory (where the
// store looks for pool <id>'s data device), on that same ext4 file system,
// which takes O_DIRECT.
//
// Called by the launcher's one thread; needs root. Commands run from
// argument vectors (tq::run_command). Failures are returned as text naming
// the step; what was made before a failure is left for release_run_storage,
// which removes whatever a run made, also after the launcher died.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct storage_sizes {
  uint64_t log = 64ull << 20;   // the log's data area (the device adds its header page)
  uint64_t pool = 4ull << 30;   // apparent size of the pool's image; sparse
  uint64_t md = 256ull << 20;   // limit of the metadata tmpfs
  bool btrfs_pool = false;      // the pool's file system: btrfs instead of ext4
  // The native store: its journal device (the store's smallest journal),
  // and its pool's data file, three quarters of the pool's file system.
  uint64_t native_journal = 1ull << 30;
  uint64_t native_pool() const { return pool / 4 * 3 / (128ull << 20) * (128ull << 20); }
};

struct node_storage {
  std::string journal_dev;  // "/dev/loopN" holding the write log (native: the store's journal)
  std::string pool_dev;     // "/dev/loopN" holding the pool's file system
  std::string pool_dir;     // where that file system is mounted
  std::string pool_file;    // native: the pool's data file in pool_dir
  uint64_t pool_size = 0;   // native: its size in bytes
};

// Makes node `id`'s storage under `node_dir` (images in node_dir/storage):
// the log device prepared with `mklog` (native: the zero-filled journal
// device), a tmpfs on `md_dir`, and the pool mounted on `pool_dir` (native:
// with the sparse data file in it). Empty on success, else what failed.
std::string make_node_storage(uint32_t id, const std::string& node_dir, const std::string& md_dir,
                              const std::string& pool_dir, const std::string& mklog, const storage_sizes& sizes,
                              bool native, node_storage& out);

// Unmounts every mount point under `run_dir` (deepest first) and detaches
// every loop device whose backing image lies under it. Returns how many
// could not be removed (logged on stderr).
int release_run_storage(const std::string& run_dir);

// Called in a node's own mount namespace (private propagation), which
// began as a copy of every mount of the machine: lazily unmounts there the
// copies of loop-backed file systems and of other nodes' metadata tmpfs, so
// that the node pins no other run's (or program's) loop device or memory
// while it runs. Keeps what lies under `node_dir` and any mount that holds
// `node_dir` or one of `keep` (the programs the node runs). Returns what
// could not be unmounted, one line each; empty when all went.
std::string drop_foreign_mounts(const std::string& node_dir, const std::vector<std::string>& keep);

// The loop device ("/dev/loopN") whose backing file is `image`, or empty.
std::string loop_device_of(const std::string& image);

}  // namespace tools
