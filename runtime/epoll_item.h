// epoll_item: one descriptor registered in the worker pool's shared poll set.
//
// The owner constructs it with the function to run when the descriptor is
// readable and keeps it alive while it is registered (thread_pool::
// add_poll_item / del_poll_item). The function runs on any worker but never
// on two at once: flags_ carries busy (a worker is serving the item) and
// pending (readiness seen while it was busy, so that worker runs it again).
#pragma once

#include <atomic>
#include <cstdint>

namespace tq {

class thread_pool;

class epoll_item {
 public:
  using func_t = void (*)(void* data, epoll_item& item);
  enum state : uint32_t { busy = 1, pending = 2 };

  epoll_item(func_t func, void* data) noexcept : data_(data), func_(func) {}
  epoll_item(const epoll_item&) = delete;
  epoll_item& operator=(const epoll_item&) = delete;

  // The registered descriptor, -1 before registration.
  int fd() const noexcept { return fd_.load(std::memory_order_relaxed); }
  uint32_t flags() const noexcept { return flags_.load(std::memory_order_relaxed); }

 private:
  friend class thread_pool;
  // Fixed at construction.
  void* const data_;
  const func_t func_;
  // busy|pending protocol, changed by the pool's workers only.
  std::atomic<uint32_t> flags_{0};
  // Set by the pool when it registers the descriptor.
  std::atomic<int> fd_{-1};
};

}  // namespace tq
