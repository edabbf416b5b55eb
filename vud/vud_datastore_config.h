// What the native-volume datastore derives from its configuration before
// it opens the store: the store's configuration record from the runtime
// options, each pool's data and metadata device, and the checks that keep
// control-plane input the store would die on away from it.
//
// Pure functions of their arguments (the checks look at the file system);
// any thread. A refused configuration is -22 with an ERROR line naming it;
// nothing here ends the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/engine/runtime_config.h"
#include "control/engine/storage_config.h"
#include "messaging/pool_status.h"
#include "runtime/status.h"
#include "vud/tw.h"

namespace repl::target::tqv {

// The store's configuration: every vud_* runtime option copied unchanged
// into its field (a zero numeric field takes the store's own default), the
// eight callbacks of vud_callbacks.h, the node identity and the checksum of
// a zero block of the process's checksum. All other bytes are zero.
vud_config make_vud_config(const runtime_config& conf, uint64_t identity);

// The data device of pool `pool_id` under `base_dir`: base_dir_<id> for an
// mdraid pool, base_dir/<id>/data for every other type.
std::string device_for_pool(config::PoolType type, const std::string& base_dir, uint32_t pool_id);

// The pool's separate metadata device, or null (the metadata then lives on
// the data device) when base_dir_md is empty. Valid while `p` is.
const char* metadata_device(const config::pool_info& p);

// A path of a device the store (or its checker) is about to open: absolute,
// without "..", naming an existing block device or regular file (and one
// this process can open read-write with `writable`). -22 after an ERROR line
// naming `what` otherwise.
[[nodiscard]] tq::Status check_store_device(const std::string& path, const char* what, bool writable);

// The pools this node's entry of the cluster state lists are opened with
// the storage configuration's pool_info of the same index: both lists must
// be as long, and every separate metadata device must be usable (the store
// ends the process on one it cannot open). -22 otherwise, before any pool
// is opened.
[[nodiscard]] tq::Status check_pools(const pool_state_list& pools, const config::Storage& storage);

}  // namespace repl::target::tqv
