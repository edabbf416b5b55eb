#include "tools/lib/kdrv_copy_crew.h"

#include <algorithm>
#include <cstdint>

namespace kdrv {

copy_crew::copy_crew(int helpers, size_t piece) : piece_(piece) {
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { run(); });
}

copy_crew::~copy_crew() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void copy_crew::work(batch& b, std::unique_lock<std::mutex>& l) {
  while (b.next < b.pieces.size()) {
    piece& p = b.pieces[b.next++];
    l.unlock();
    p.rc = (*b.move)(b.to_daemon, &p.local, 1, p.remote.data(), static_cast<int>(p.remote.size()));
    l.lock();
    ++b.done;
  }
}

void copy_crew::run() {
  std::unique_lock l(mu_);
  for (;;) {
    work_cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    batch* b = queue_.front();
    queue_.pop_front();
    ++b->users;
    work(*b, l);
    if (--b->users == 0 && b->done == b->pieces.size()) b->cv.notify_all();
  }
}

long copy_crew::copy(const mover& move, bool to_daemon, const iovec& local, const std::vector<iovec>& remote) {
  const size_t total = local.iov_len;
  const size_t n = threads_.empty() ? 1 : std::min(threads_.size() + 1, total / piece_);
  if (n < 2) return move(to_daemon, &local, 1, remote.data(), static_cast<int>(remote.size()));
  batch b{&move, to_daemon, {}, 0, 0, 0, {}};
  b.pieces.resize(n);
  // Equal pieces of whole pages, the last taking the rest; each piece's
  // remote iovecs are the slice of the daemon's list its bytes fall in.
  const size_t each = total / n / 4096 * 4096;
  size_t ri = 0, roff = 0;  // where the next piece starts in `remote`
  for (size_t i = 0; i < n; ++i) {
    piece& p = b.pieces[i];
    const size_t at = i * each, len = i + 1 == n ? total - at : each;
    p.local = {static_cast<uint8_t*>(local.iov_base) + at, len};
    for (size_t left = len; left > 0 && ri < remote.size();) {
      const size_t take = std::min(left, remote[ri].iov_len - roff);
      if (take > 0) p.remote.push_back({static_cast<uint8_t*>(remote[ri].iov_base) + roff, take});
      left -= take;
      roff += take;
      if (roff == remote[ri].iov_len) {
        ++ri;
        roff = 0;
      }
    }
  }
  std::unique_lock l(mu_);
  for (size_t i = 1; i < n; ++i) queue_.push_back(&b);
  work_cv_.notify_all();
  work(b, l);
  // Every piece is taken: entries no helper popped are withdrawn, and the
  // batch lives until the helpers in it are done.
  std::erase(queue_, &b);
  b.cv.wait(l, [&b] { return b.done == b.pieces.size() && b.users == 0; });
  l.unlock();
  long moved = 0;
  for (const piece& p : b.pieces) {
    if (p.rc < 0) return moved > 0 ? moved : p.rc;
    moved += p.rc;
    if (static_cast<size_t>(p.rc) != p.local.iov_len) break;
  }
  return moved;
}

}  // namespace kdrv
