// The engine's compiled-in option presets.
#include "control/engine/runtime_config.h"

#include <thread>

namespace {

const runtime_config k_defaults{};

}  // namespace

runtime_config default_runtime_config() { return k_defaults; }
runtime_config base_runtime_config() { return k_defaults; }

runtime_config high_resource_runtime_config(bool storage_node) {
  return high_resource_runtime_config(storage_node, std::thread::hardware_concurrency());
}

// Only the fields assigned here differ from the defaults. Most scale by a factor, so read_mem goes
// from 256 MiB to 1 GiB and shm_log_size from 12 MiB to 96 MiB.
runtime_config high_resource_runtime_config(bool storage_node, unsigned processors) {
  runtime_config c = k_defaults;
  c.read_mem = k_defaults.read_mem * 4;
  c.remote_read_mem = k_defaults.remote_read_mem * 4;
  c.remote_rpc_mem = k_defaults.remote_rpc_mem * 8;
  c.writeback_cache_mem = k_defaults.writeback_cache_mem * 4;
  c.shm_data_size = k_defaults.shm_data_size * 8;
  c.shm_log_size = k_defaults.shm_log_size * 8;
  // The two dirty-buffer bounds are fixed sizes, so changing their defaults does not move them.
  c.writeback_dirty_buf_max = 1ull << 30;
  c.writeback_dirty_buf_min = 128ull << 20;
  c.writeback_limited = false;
  c.writeback_flush_period = k_defaults.writeback_flush_period * 4;
  // hardware_concurrency() may return 0; the default of 8 then gives 8 threads on a storage node
  // and 4 elsewhere.
  int cpus = processors == 0 ? k_defaults.num_threads : static_cast<int>(processors);
  c.num_threads = storage_node ? cpus : cpus / 2;
  return c;
}
