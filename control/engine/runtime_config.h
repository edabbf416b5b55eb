// runtime_config: the engine's tuning record and its compiled-in presets.
//
// The record is a plain value: built on an RPC thread from the named integer
// options the control plane sends (RuntimeConfig_2_runtime_config in
// control/convert.h, at engine start and on every change) and handed by
// constant reference to the engine's start and to runtime_config_change,
// which copy what they need. Nothing here can fail.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/checksum.h"

enum class DebugLevel : uint32_t { low = 0, normal = 1, pedantic = 2, max = 3 };

struct runtime_config {
  using duration = std::chrono::nanoseconds;  // of the steady clock

  duration target_device_idle_timeout = std::chrono::seconds(30);
  uint64_t timestamp_locator_mem = 100ull << 20;
  uint64_t timestamp_mem = 50ull << 20;
  uint64_t timestamp_on_disk_hi = 32ull << 30;
  uint64_t timestamp_on_disk_low = 16ull << 30;
  uint64_t read_mem = 256ull << 20;
  uint64_t remote_read_mem = 256ull << 20;
  uint64_t remote_rpc_mem = 64ull << 20;
  uint64_t writeback_cache_mem = 256ull << 20;
  uint64_t read_on_restart_limit_ = 1ull << 30;
  uint64_t writeback_dirty_buf_max = 100ull << 20;
  uint64_t writeback_dirty_buf_min = 25ull << 20;
  duration writeback_target_sync_duration = std::chrono::milliseconds(500);
  duration writeback_flush_period = std::chrono::milliseconds(100);
  bool writeback_limited = true;
  ChecksumType chksum_type = ChecksumType::adler32;
  DebugLevel debug_level = DebugLevel::normal;
  uint64_t log_size = 128ull << 20;
  bool proxy_writes = false;
  bool debug_log_refs = false;
  int32_t keep_alive_idle_seconds = 300;
  int32_t num_threads = 8;
  int32_t num_high_cos_threads = 0;
  int32_t num_low_cos_threads = 0;
  int32_t num_io_threads = 0;
  int32_t num_cpu_threads = 0;
  int32_t max_aio_in_progress = 1024;
  uint64_t rpc_timeout_sec = 15;
  uint64_t log_max_write_dependency_size = 0;
  uint64_t max_pending_writes = 86928;
  bool relaxed_recovery = true;
  uint64_t shm_data_size = 256ull << 20;
  uint64_t shm_log_size = 12ull << 20;
  uint8_t read_weight = 100;
  uint8_t write_weight = 100;
  uint8_t resync_weight = 1;
  uint8_t repl_add_weight = 2;
  uint64_t ts_disk_flush_factor = 5;
  uint64_t resync_mem = 128ull << 20;
  uint64_t num_repl_add = 1;
  uint64_t num_target_clones = 1;
  uint64_t repl_add_outstanding = 3;
  uint64_t device_flush_count_high = 128;
  duration device_flush_period = std::chrono::milliseconds(500);
  uint32_t num_sms = 262144;
  duration sm_warn_timeout = std::chrono::seconds(5);
  duration sm_abort_timeout = duration(0);
  duration pool_down_timeout = std::chrono::seconds(600);
  duration watchdog_expiry = std::chrono::seconds(10);
  bool abort_on_watchdog_expiry = false;
  bool repladd_checksum = false;
  uint64_t vud_log_size = 0;
  uint64_t vud_reader_thresh = 0;
  uint64_t vud_writer_thresh = 0;
  uint64_t vud_fsync_thresh = 0;
  uint64_t vud_reader_interval = 0;
  uint64_t vud_writer_interval = 0;
  bool vud_sort_writes = false;
  bool vud_disable_direct_io = false;
  bool vud_direct_io = true;
  bool vud_meta_direct_io = true;
  bool vud_journal_direct_io = true;
  bool vud_stopWritesForSync = true;
  bool vud_syncFileRange = true;
  bool vud_async_write = true;
  bool vud_async_read = true;
  bool vud_pageNoReclaim = true;
  uint32_t vud_pcache_size = 0;
  uint32_t vud_pclock_count = 0;
  uint32_t vud_write_cluster_size = 0;
  uint32_t vud_page_free_interval = 0;
  uint32_t vud_pool_page_max = 0;
  uint32_t vud_flusher_interval = 0;
  uint8_t vud_journal_segments_flush = 0;
  uint8_t vud_journal_segments_fsync = 0;
  uint8_t vud_journal_full_segments = 0;
  uint32_t vud_journal_iovcnt = 0;
  uint32_t vud_dirty_page_max = 0;
  uint32_t vud_max_read_size = 0;
  uint32_t vud_max_write_size = 0;
  uint32_t vud_write_commit_size = 0;
  uint32_t vud_chunk_cache_size = 0;
  bool vud_dump_journal_on_startup = false;
  bool vud_stats_enabled = false;
  bool writeback_repl1_timer = true;
  duration rset_degraded_timeout_period = duration(0);
  bool read_chksum_coordinator = true;
  bool read_chksum_target = true;
  bool writeback_flush_checkum = true;

  friend bool operator==(const runtime_config&, const runtime_config&) = default;
};

// The compiled-in defaults (both return the same record).
runtime_config default_runtime_config();
runtime_config base_runtime_config();

// The defaults with more memory and threads, for a well-equipped node:
// num_threads is the processor count for a storage node, half of it
// otherwise (8 stands in for a count the system cannot tell).
runtime_config high_resource_runtime_config(bool storage_node);
runtime_config high_resource_runtime_config(bool storage_node, unsigned processors);
