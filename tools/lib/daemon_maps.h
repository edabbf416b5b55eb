// kdrv::daemon_maps: the daemon's shared read buffers, mapped into the
// driver stand-in so that a read reply's data is copied with a plain memcpy,
// as the kernel copies from the daemon's pages, instead of with
// process_vm_readv, which pins every remote page one by one (about a third
// of a 1 MiB copy's time on the build machine).
// Only the daemon's sealed shared objects are mapped (runtime/shared_object.h:
// a memfd named with tq::shared_object_prefix that cannot shrink): the daemon
// keeps them mapped until it ends, so an address in one stays valid for the
// daemon's whole life. Its read buffers (tq::read_buffers: read answers and
// large received frames) live there.
// Everything else, and any failure, is left to the caller's process_vm_*
// copy. Any thread may call copy; reset forgets the daemon (it went away).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kdrv {

class daemon_maps {
 public:
  // Copies `local` to (to_daemon) or from the daemon's `remote` iovecs, whose
  // lengths add up to local.iov_len, when every one of them lies in a mapped
  // buffer object of the process `pid`: the bytes copied, or -1 when it
  // cannot (nothing copied).
  long copy(pid_t pid, bool to_daemon, const iovec& local, const iovec* remote, int nremote);
  void reset();

 private:
  struct region {
    uintptr_t start = 0, end = 0;
    uint8_t* here = nullptr;  // null: not mappable; go to process_vm_*
    std::shared_ptr<void> keep;
  };
  // The region holding [a, a + len), found in /proc/PID/maps on a miss.
  const region* find_locked(pid_t pid, uintptr_t a, size_t len);
  region map_line_locked(pid_t pid, const std::string& line);

  // Guarded by mu_; lock held across one lookup or one mapping.
  std::mutex mu_;
  pid_t pid_ = -1;
  std::vector<region> regions_;
  // Ranges found not to be shared buffers are forgotten now and then: the
  // daemon may later map its buffers where one of them was.
  std::chrono::steady_clock::time_point misses_since_{};
};

}  // namespace kdrv
