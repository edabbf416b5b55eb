// unique_fd: the sole owner of one file descriptor (-1 when it owns none).
// Closing happens on destruction, reset and close; the result of close(2)
// is ignored, as nothing can be done about it once the descriptor is gone.
// Movable, not copyable; one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>

#include "runtime/blocking_guard.h"

class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { close(); }

  // Closes the owned descriptor, if any, and takes fd.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
      tq::blocking_guard g;  // close may wait for the device to flush
      ::close(fd_);
    }
    fd_ = fd;
  }
  void close() noexcept { reset(-1); }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

namespace tq {
using ::unique_fd;
}
