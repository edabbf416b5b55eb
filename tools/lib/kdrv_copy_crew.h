// kdrv::copy_crew: helper threads that share a large copy between the
// daemon's memory and the stand-in's with the thread that asked for it.
// process_vm_readv/writev pin the daemon's pages one by one before they
// copy; for a 1 MiB reply that is about 0.4 ms of one thread while the
// daemon's sender waits, where the kernel's own copy in the sender's system
// call takes a fraction of it. A copy of at least two pieces is cut at page
// boundaries into up to one piece per helper plus one; the caller moves
// pieces too and returns once every piece has moved.
// Any thread may call copy(); the crew outlives every call. The result is
// what one call would give: the bytes of the leading pieces that moved whole
// (and the bytes the first short one moved), or the first piece's -errno.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/lib/kdrv_io.h"

namespace kdrv {

class copy_crew {
 public:
  // `helpers` threads; copies shorter than two `piece` bytes are moved by
  // the caller alone.
  copy_crew(int helpers, size_t piece);
  ~copy_crew();
  copy_crew(const copy_crew&) = delete;
  copy_crew& operator=(const copy_crew&) = delete;

  long copy(const mover& move, bool to_daemon, const iovec& local, const std::vector<iovec>& remote);

 private:
  struct piece {
    iovec local;
    std::vector<iovec> remote;
    long rc = 0;
  };
  // One copy's pieces; lives on its caller's stack until every piece moved
  // and no helper holds it.
  struct batch {
    const mover* move;
    bool to_daemon;
    std::vector<piece> pieces;
    size_t next = 0;  // the first piece nobody took
    size_t done = 0;
    int users = 0;  // helpers working on it
    std::condition_variable cv;  // the caller waits here
  };
  void run();
  // Takes and moves pieces of b until none is left; mu_ held on entry and
  // on return.
  void work(batch& b, std::unique_lock<std::mutex>& l);

  const size_t piece_;
  std::mutex mu_;  // guards every batch's next/done/users and the fields below
  std::condition_variable work_cv_;
  std::deque<batch*> queue_;  // one entry per helper a batch asks for
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kdrv
