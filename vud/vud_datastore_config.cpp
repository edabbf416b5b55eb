// The native-volume datastore's configuration. See vud_datastore_config.h.
#include "vud/vud_datastore_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/path_check.h"
#include "vud/vud_callbacks.h"

namespace repl::target::tqv {

// Starts from a value-initialised struct, so a field this list does not assign keeps its default
// rather than garbage. The settings are copied from conf as they stand, with no range check here;
// the callbacks are fixed functions.
vud_config make_vud_config(const runtime_config& conf, uint64_t identity) {
  vud_config c{};
  c.readCallBack = vud_read_cb;
  c.addWriteBuf = vud_addWriteBuf;
  c.queueWriteDone = vud_queueWriteDone;
  c.writeDoneCallBack = vud_fsyncDone_cb;
  c.updateCallBack = vud_update_cb;
  c.volume_valid = vud_volume_exists;
  c.crc_calculate = vud_crc_calculate;
  c.err_callback = vud_err_cb;
  c.identity = identity;
  c.log_size = conf.vud_log_size;
  c.reader_thresh = conf.vud_reader_thresh;
  c.writer_thresh = conf.vud_writer_thresh;
  c.fsync_thresh = conf.vud_fsync_thresh;
  c.reader_interval = conf.vud_reader_interval;
  c.writer_interval = conf.vud_writer_interval;
  c.pcache_size = conf.vud_pcache_size;
  c.pclock_count = conf.vud_pclock_count;
  c.write_cluster_size = conf.vud_write_cluster_size;
  c.page_free_interval = conf.vud_page_free_interval;
  c.pool_page_max = conf.vud_pool_page_max;
  c.flusher_interval = conf.vud_flusher_interval;
  c.journal_segments_flush = conf.vud_journal_segments_flush;
  c.journal_segments_fsync = conf.vud_journal_segments_fsync;
  c.journal_full_segments = conf.vud_journal_full_segments;
  c.journal_iovcnt = conf.vud_journal_iovcnt;
  c.dirty_page_max = conf.vud_dirty_page_max;
  c.max_read_size = conf.vud_max_read_size;
  c.max_write_size = conf.vud_max_write_size;
  c.write_commit_size = conf.vud_write_commit_size;
  c.chunk_cache_size = conf.vud_chunk_cache_size;
  // Comes from the process's Checksum instance, not from conf, so it is not a setting an operator
  // can change.
  c.zero_block_checksum = Checksum::instance()->zero_checksum();
  c.sort_writes = conf.vud_sort_writes;
  c.disable_direct_io = conf.vud_disable_direct_io;
  c.direct_io = conf.vud_direct_io;
  c.meta_direct_io = conf.vud_meta_direct_io;
  c.journal_direct_io = conf.vud_journal_direct_io;
  c.async_write = conf.vud_async_write;
  c.async_read = conf.vud_async_read;
  c.pageNoReclaim = conf.vud_pageNoReclaim;
  c.stopWritesForSync = conf.vud_stopWritesForSync;
  c.syncFileRange = conf.vud_syncFileRange;
  c.stats_enabled = conf.vud_stats_enabled;
  return c;
}

// With base_dir "/vud" and pool 3, mdraid gives "/vud_3" and every other type gives "/vud/3/data".
// Only builds the string: nothing is looked up or created.
std::string device_for_pool(config::PoolType type, const std::string& base_dir, uint32_t pool_id) {
  if (type == config::PoolType::mdraid) return base_dir + "_" + std::to_string(pool_id);
  return base_dir + "/" + std::to_string(pool_id) + "/data";
}

// Null stands for an empty base_dir_md. Otherwise the pointer borrows the string inside `p`, so
// `p` must outlive its use and stay unmodified.
const char* metadata_device(const config::pool_info& p) {
  return p.base_dir_md.empty() ? nullptr : p.base_dir_md.c_str();
}

// The checks run from cheapest to most intrusive, and the first failure logs its reason and
// returns invalid_value. `what` only labels the log lines.
tq::Status check_store_device(const std::string& path, const char* what, bool writable) {
  if (!tq::is_plain_absolute_path(path)) {
    LOG_ERROR("%s \"%s\" is not an absolute path without \"..\", refused", what, path.c_str());
    return tq::Status::invalid_value;
  }
  struct stat st;
  // stat follows symbolic links, so a link to a block device is judged by its target.
  if (stat(path.c_str(), &st) != 0) {
    LOG_ERROR("%s \"%s\": %s, refused", what, path.c_str(), strerror(errno));
    return tq::Status::invalid_value;
  }
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
    LOG_ERROR("%s \"%s\" is neither a block device nor a regular file, refused", what, path.c_str());
    return tq::Status::invalid_value;
  }
  if (writable) {
    // As the store opens its devices: a refusal there ends the process.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOATIME);
    // O_NOATIME makes open fail with EPERM on Linux when the process neither owns the file nor has
    // CAP_FOWNER, so write permission alone is not enough to pass.
    if (fd < 0) {
      LOG_ERROR("%s \"%s\" cannot be opened for writing: %s, refused", what, path.c_str(), strerror(errno));
      return tq::Status::invalid_value;
    }
    // The descriptor was only a probe; nothing was written through it.
    close(fd);
  }
  return tq::Status::ok;
}

// Entry k of `pools` is described by entry k of pool_info, so order matters as well as count.
// Stops at the first bad pool; two empty lists pass.
tq::Status check_pools(const pool_state_list& pools, const config::Storage& storage) {
  // The loop indexes pool_info by the position in `pools`: with 3 pools and 2 descriptions, k = 2
  // would read past the end.
  if (pools.size() != storage.pool_info.size()) {
    LOG_ERROR("vud: this node lists %zu pools but the storage configuration describes %zu, refused", pools.size(),
              storage.pool_info.size());
    return tq::Status::invalid_value;
  }
  for (size_t k = 0; k < pools.size(); ++k) {
    const config::pool_info& p = storage.pool_info[k];
    // No separate metadata device is configured, the case where metadata_device returns null, so
    // there is nothing to probe.
    if (p.base_dir_md.empty()) continue;
    if (tq::Status s = check_store_device(p.base_dir_md, "vud meta device", true); !s.is_ok()) {
      // check_store_device has already logged the path and cause; this line adds which pool it
      // belongs to.
      LOG_ERROR("vud: pool %u: no usable metadata device, refused", pools[k].id_.val_);
      return s;
    }
  }
  return tq::Status::ok;
}

}  // namespace repl::target::tqv
