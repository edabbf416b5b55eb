// The report pipe of a child that a kill -9 rig runs and kills: the child
// writes one line per event, "G" once it is ready (its replay has ended) and
// "A <number>" for every answer it gave, so the rig knows when to kill and
// what the child acknowledged before it died. Owned by the rig's thread.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tq::testing {

class child_report {
 public:
  explicit child_report(int fd) : fd_(fd) {}
  child_report(const child_report&) = delete;
  child_report& operator=(const child_report&) = delete;
  ~child_report() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits up to `timeout_ms` for bytes and takes in every complete line.
  void read_some(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    if (eof_ || poll(&pfd, 1, timeout_ms) <= 0) return;
    char b[65536];
    const ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) {
      eof_ = true;
      return;
    }
    data_.append(b, size_t(n));
    for (size_t nl; (nl = data_.find('\n', scanned_)) != std::string::npos; scanned_ = nl + 1) {
      if (data_.compare(scanned_, 2, "A ") == 0) {
        ++acks_;
        last_ack_ = strtoull(data_.c_str() + scanned_ + 2, nullptr, 10);
      }
      if (data_.compare(scanned_, 2, "G\n") == 0 && !ready_) {
        ready_ = true;
        ready_at_ = std::chrono::steady_clock::now();
      }
    }
  }
  // Reads until the child's end closes the pipe (after the kill).
  void drain() {
    while (!eof_) read_some(100);
  }

  bool eof() const { return eof_; }
  bool ready() const { return ready_; }
  std::chrono::steady_clock::time_point ready_at() const { return ready_at_; }
  int acks() const { return acks_; }
  // The number of the last "A" line; meaningful once acks() > 0.
  uint64_t last_ack() const { return last_ack_; }
  // The complete lines read so far.
  std::string lines() const { return data_.substr(0, scanned_); }
  // The last `n` bytes read, for failure messages.
  std::string tail(size_t n) const { return data_.substr(data_.size() > n ? data_.size() - n : 0); }

 private:
  int fd_;
  std::string data_;
  size_t scanned_ = 0;
  bool eof_ = false, ready_ = false;
  std::chrono::steady_clock::time_point ready_at_{};
  int acks_ = 0;
  uint64_t last_ack_ = 0;
};

}  // namespace tq::testing
