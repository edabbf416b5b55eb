// The replay of the write log at go-live: this node's logged writes go into
// the caches of their volumes' devices (the newest data of every block
// wins), then each device sends its cache to the replicas again.
#include <sys/uio.h>

#include <vector>

#include "coordinator/data_store.h"
#include "coordinator/shm_replay_buf.h"
#include "runtime/dprintf.h"

namespace repl::coordinator {

bool DataStore::async_writes_replay_handler(shm::buf_pool::log_ref_instance ref, const std::vector<iovec>& iovecs,
                                            const std::vector<BlockChecksum>& checksums) {
  const device_ref dev = get_device(ref->dev);
  if (dev && dev->mounted() && !dev->unmounting()) {
    auto* buf = new io::shm_replay_buf(std::move(ref), iovecs, std::vector<unsigned>(checksums.begin(), checksums.end()));
    dev->mounted_cache_.add(*buf);
    io::intrusive_ptr_release(buf);  // the cache holds it now
    return true;
  }
  LOG_WARN("replay: logged write of dev %ld at %lu (%u blocks) not replayed here: the volume is not attached here\n",
           long(ref->dev), static_cast<unsigned long>(ref->offset.to_ulong()), unsigned(ref->num_blocks));
  (void)ref.release();  // the pool frees the record and its pages
  return false;
}

void DataStore::make_write_replay_reqs() {
  for (const device_ref& d : devices()) d->make_write_replay_reqs();
}

void DataStore::replay_async_writes() {
  shm::buf_pool& pool = shm::buf_pool::instance_;
  uint64_t logged = 0;
  if (pool.initialized() && !pool.replayed())
    logged = pool.log_replay(identity(), [this](shm::buf_pool::log_ref_instance ref, const std::vector<iovec>& iovecs,
                                                const std::vector<BlockChecksum>& checksums) {
      return async_writes_replay_handler(std::move(ref), iovecs, checksums);
    });
  // The replayed writes keep their times; every new one is above them and
  // above what the run before handed out.
  start_times_of_run(logged);
  make_write_replay_reqs();
}

}  // namespace repl::coordinator
