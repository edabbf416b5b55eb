// Test double of the kernel block driver's side of the control channel, in
// the same process: a seqpacket pair whose far end a thread serves as the
// driver does. TQD_READ_DATA copies the data of the named client request
// into the daemon's pages with process_vm_writev and answers 0 (-22 when
// the request has no such bytes); status replies are recorded in order.
// The channel (chan) is the process's current one while the double lives.
// Test-only; the recorded state is guarded by one mutex.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "coordinator/tqd.h"

namespace coordinator_testing {

struct no_minors : tqd::minor_map {
  repl::coordinator::Device* find_minor_ptr(uint64_t) const override { return nullptr; }
};

// The driver's side of the channel: the data of each client write by its
// request id, copied into the daemon's pages on TQD_READ_DATA; status
// replies are recorded.
class kernel_double {
 public:
  struct data_read {
    uint64_t unique;
    uint32_t offset;
    size_t bytes;
  };

  kernel_double() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    peer_ = sv[1];
    if (!chan.init_fd(unique_fd(sv[0]), tqd::transport::form::seqpacket, minors_).is_ok()) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~kernel_double() {
    stop_.store(true);
    thread_.join();
    ::close(peer_);
  }

  void put(uint64_t unique, std::vector<uint8_t> bytes) {
    std::lock_guard g(mu_);
    data_[unique] = std::move(bytes);
  }
  std::vector<std::pair<uint64_t, int32_t>> replies() const {
    std::lock_guard g(mu_);
    return replies_;
  }
  std::vector<data_read> reads() const {
    std::lock_guard g(mu_);
    return reads_;
  }
  // The answers for one request (waiting up to two seconds for the first).
  std::vector<int32_t> answers(uint64_t unique, bool wait = true) const {
    if (wait) {
      std::unique_lock g(mu_);
      cv_.wait_for(g, std::chrono::seconds(2), [&] { return answered(unique); });
    }
    std::vector<int32_t> out;
    for (auto& [u, s] : replies())
      if (u == unique) out.push_back(s);
    return out;
  }
  // Waits until `n` status replies came in all.
  bool wait_replies(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] { return replies_.size() >= n; });
  }

  tqd::Tqd chan;

 private:
  void loop() {
    std::vector<uint8_t> buf(1 << 16);
    while (!stop_.load()) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(peer_, buf.data(), buf.size(), 0);
      if (n < ssize_t(sizeof(tqd::fuse_out_header))) continue;
      tqd::fuse_out_header h;
      std::memcpy(&h, buf.data(), sizeof(h));
      if (h.error != int32_t(tqd::TQD_READ_DATA)) {
        std::lock_guard g(mu_);
        replies_.emplace_back(h.unique, h.error);
        cv_.notify_all();
        continue;
      }
      tqd::tqd_read_data_out out;
      std::memcpy(&out, buf.data() + sizeof(h), sizeof(out));
      std::vector<iovec> iov(size_t(out.iovcnt));
      std::memcpy(iov.data(), buf.data() + sizeof(h) + sizeof(out), sizeof(iovec) * iov.size());
      size_t total = 0;
      for (const iovec& v : iov) total += v.iov_len;
      int64_t rc = 0;
      {
        std::lock_guard g(mu_);
        const std::vector<uint8_t>& src = data_[out.unique];
        if (out.offset + total > src.size()) {
          rc = -22;
        } else {
          iovec local{const_cast<uint8_t*>(src.data()) + out.offset, total};
          if (::process_vm_writev(::getpid(), &local, 1, iov.data(), iov.size(), 0) != ssize_t(total)) rc = -14;
        }
        reads_.push_back(data_read{out.unique, out.offset, total});
      }
      (void)::send(peer_, &rc, sizeof(rc), 0);
    }
  }

  bool answered(uint64_t unique) const {
    for (auto& r : replies_)
      if (r.first == unique) return true;
    return false;
  }

  int peer_ = -1;
  no_minors minors_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<uint64_t, std::vector<uint8_t>> data_;
  std::vector<std::pair<uint64_t, int32_t>> replies_;
  std::vector<data_read> reads_;
  std::thread thread_;
};

}  // namespace coordinator_testing
