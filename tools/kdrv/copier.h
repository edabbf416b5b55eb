// kdrv::copier: the driver stand-in's threads that move block data between
// a client's shared area and the daemon, as the kernel copies in each
// caller's own system call rather than on one thread. A job's copy is made
// with process_vm_readv/writev on the daemon's pid, its answer sent on the
// data connection it came on, and the job then waits in a done list that
// the stand-in's thread takes (its descriptor is readable meanwhile).
// The stand-in's thread queues jobs and takes them back; copier threads
// touch only the job, the descriptor it names and the two lists. A failed
// send is reported with the job, never acted on here.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/file_descriptor.h"
#include "tools/lib/kdrv_io.h"

namespace kdrv {

class copier {
 public:
  struct done {
    int fd;
    std::unique_ptr<io_table::copy_job> job;
    long rc;    // bytes moved or -errno
    bool sent;  // the answer went out whole
  };

  explicit copier(int threads);
  ~copier();
  copier(const copier&) = delete;
  copier& operator=(const copier&) = delete;

  // Readable while finished jobs wait to be taken.
  int fd() const { return efd_.get(); }
  void submit(int fd, pid_t pid, std::unique_ptr<io_table::copy_job> job);
  std::vector<done> take();
  // Waits until every queued job has finished (they are then in take()).
  void drain();

 private:
  struct item {
    int fd;
    pid_t pid;
    std::unique_ptr<io_table::copy_job> job;
  };
  void run();

  unique_fd efd_;
  std::mutex mu_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<item> queue_;
  std::vector<done> done_;
  int busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kdrv
