// Test fixtures for data buffers and the range cache: a buffer over its own
// memory whose bytes follow a pattern of (label, absolute offset), split
// into several iovecs so that cursors cross iovec boundaries, counting its
// disposals and data releases.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/data_buf.h"

namespace io::testing {

inline char pattern(char label, uint64_t off) { return static_cast<char>(label * 31 + off % 251); }

class test_buf : public data_buf {
 public:
  // `disposed` (if given) counts dispose() calls and outlives the buffer.
  test_buf(io::range r, char label, std::atomic<int>* disposed = nullptr, size_t seg = 1000)
      : data_buf(r), label_(label), disposed_(disposed), bytes_(static_cast<size_t>(r.len().to_long())) {
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = pattern(label, r.start().to_ulong() + i);
    for (size_t at = 0; at < bytes_.size(); at += seg)
      iov_.push_back(iovec{bytes_.data() + at, std::min(seg, bytes_.size() - at)});
  }

  io::data_desc get_data() override { return io::data_desc(iov_); }
  void dispose() override {
    if (disposed_) disposed_->fetch_add(1, std::memory_order_relaxed);
    delete this;
  }
  void release_data() override { releases_.fetch_add(1, std::memory_order_relaxed); }

  char label() const { return label_; }
  int releases() const { return releases_.load(std::memory_order_relaxed); }

 private:
  const char label_;
  std::atomic<int>* const disposed_;
  std::vector<char> bytes_;
  std::vector<iovec> iov_;
  std::atomic<int> releases_{0};
};

// The owner's reference to a new test buffer.
inline ref make_buf(uint64_t start, uint64_t end, char label, std::atomic<int>* disposed = nullptr) {
  return ref(new test_buf(io::range(io::off(start), io::off(end)), label, disposed), tq::ref_action::adopt);
}

// The label of a buffer's root.
inline char root_label(const data_buf& b) {
  const data_buf& root = b.parent() ? *b.parent() : b;
  return static_cast<const test_buf&>(root).label();
}

// Reads `n` bytes through a cursor.
inline std::string read_all(iovec_iter& it) {
  std::string s(it.remain(), '\0');
  it.copy_out(s.data(), s.size());
  return s;
}

inline std::string expected_bytes(char label, uint64_t start, uint64_t end) {
  std::string s;
  for (uint64_t o = start; o < end; ++o) s.push_back(pattern(label, o));
  return s;
}

}  // namespace io::testing
