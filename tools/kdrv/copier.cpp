/*
 * Worker threads share one locked queue: submit adds a job and wakes a worker, which copies and
 * answers with the lock released, then files the job in the done list and signals the eventfd. The
 * owner calls take when that descriptor turns readable, and drain to wait until no job is queued
 * or running.
 */
#include "tools/kdrv/copier.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>

namespace kdrv {

copier::copier(int threads) : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

copier::~copier() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void copier::submit(int fd, pid_t pid, std::unique_ptr<io_table::copy_job> job) {
  {
    std::lock_guard g(mu_);
    queue_.push_back({fd, pid, std::move(job)});
  }
  work_cv_.notify_one();
}

std::vector<copier::done> copier::take() {
  uint64_t v;
  // The counter is cleared before the list is taken: a job finishing in between leaves at worst a
  // wakeup with an empty list, whereas the other order could lose its wakeup.
  while (::read(efd_.get(), &v, sizeof(v)) > 0) {
  }
  std::lock_guard g(mu_);
  return std::exchange(done_, {});
}

void copier::drain() {
  std::unique_lock l(mu_);
  idle_cv_.wait(l, [this] { return queue_.empty() && busy_ == 0; });
}

void copier::run() {
  std::unique_lock l(mu_);
  for (;;) {
    work_cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    item it = std::move(queue_.front());
    queue_.pop_front();
    // Counted before the lock is released, so drain cannot see an empty queue and miss the job in
    // hand.
    ++busy_;
    l.unlock();
    const io_table::copy_job& j = *it.job;
    const auto nl = 1ul, nr = static_cast<unsigned long>(j.remote.size());
    const ssize_t k = j.to_daemon ? ::process_vm_writev(it.pid, &j.local, nl, j.remote.data(), nr, 0)
                                  : ::process_vm_readv(it.pid, &j.local, nl, j.remote.data(), nr, 0);
    const long rc = k < 0 ? -errno : static_cast<long>(k);
    const int64_t answer = j.answer(rc);
    ssize_t n;
    do {
      n = ::send(it.fd, &answer, sizeof(answer), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    l.lock();
    done_.push_back({it.fd, std::move(it.job), rc, n == static_cast<ssize_t>(sizeof(answer))});
    --busy_;
    const uint64_t one = 1;
    (void)!::write(efd_.get(), &one, sizeof(one));
    if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace kdrv
