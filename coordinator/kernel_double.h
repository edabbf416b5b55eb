// Test double of the kernel block driver's side of the control channel, in
// the same process: a seqpacket pair whose far end a thread serves as the
// driver does. TQD_READ_DATA copies the data of the named client request
// into the daemon's pages with process_vm_writev and answers 0 (-22 when
// the request has no such bytes); a read's reply has its data copied out
// with process_vm_readv and is answered 0; replies are recorded in order,
// with their data.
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
  // The bytes that followed the reply header of a request (a read's data).
  std::vector<uint8_t> reply_data(uint64_t unique) const {
    std::lock_guard g(mu_);
    auto it = reply_data_.find(unique);
    return it == reply_data_.end() ? std::vector<uint8_t>() : it->second;
  }
  std::vector<data_read> reads() const {
    std::lock_guard g(mu_);
    return reads_;
  }
  // The answers for one request, waiting for the first up to `limit`. The
  // default is generous: on a loaded machine the engine's threads may stall
  // for seconds, and a wait that ends early only turns a slow pass into a
  // failure; a test that expects no answer names the short window it gives
  // a wrong one to come.
  static constexpr std::chrono::milliseconds answer_wait{30000};
  std::vector<int32_t> answers(uint64_t unique, bool wait = true) const {
    return answers(unique, wait ? answer_wait : std::chrono::milliseconds(0));
  }
  std::vector<int32_t> answers(uint64_t unique, std::chrono::milliseconds limit) const {
    if (limit.count() > 0) {
      std::unique_lock g(mu_);
      cv_.wait_for(g, limit, [&] { return answered(unique); });
    }
    std::vector<int32_t> out;
    for (auto& [u, s] : replies())
      if (u == unique) out.push_back(s);
    return out;
  }
  // Waits (up to `limit`) until `n` status replies came in all.
  bool wait_replies(size_t n, std::chrono::milliseconds limit = answer_wait) const {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] { return replies_.size() >= n; });
  }

  tqd::Tqd chan;

 private:
  void loop() {
    std::vector<uint8_t> buf(4 << 20);  // room for a read reply of 3 x 258 blocks
    while (!stop_.load()) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(peer_, buf.data(), buf.size(), 0);
      if (n < ssize_t(sizeof(tqd::fuse_out_header))) continue;
      tqd::fuse_out_header h;
      std::memcpy(&h, buf.data(), sizeof(h));
      if (h.error != int32_t(tqd::TQD_READ_DATA)) {
        // A read's reply carries the addresses of its data, which the
        // driver copies out (process_vm_readv) and answers.
        std::vector<uint8_t> bytes;
        const bool with_data = size_t(n) > sizeof(h);
        if (with_data) {
          std::vector<iovec> iov((size_t(n) - sizeof(h)) / sizeof(iovec));
          std::memcpy(iov.data(), buf.data() + sizeof(h), sizeof(iovec) * iov.size());
          bytes.resize(h.len - sizeof(h));
          iovec local{bytes.data(), bytes.size()};
          if (::process_vm_readv(::getpid(), &local, 1, iov.data(), iov.size(), 0) != ssize_t(bytes.size()))
            bytes.clear();
        }
        std::lock_guard g(mu_);
        replies_.emplace_back(h.unique, h.error);
        reply_data_[h.unique] = std::move(bytes);
        if (with_data) {
          const int64_t rc = 0;
          (void)::send(peer_, &rc, sizeof(rc), 0);
        }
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
  std::map<uint64_t, std::vector<uint8_t>> reply_data_;
  std::vector<data_read> reads_;
  std::thread thread_;
};

}  // namespace coordinator_testing
