// iovec_iter: a cursor over a scatter list that copies, fills and advances
// across buffer boundaries, limited to a length counted from the list's
// start.
//
// The creator guarantees that the limit does not exceed the list's total
// length. Asking for more than remain() bytes, or running past the last
// iovec, is a broken invariant of the caller and ends the process. A cursor
// neither owns the iovecs nor the memory they describe; one thread at a
// time.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "runtime/io_types.h"

class iovec_iter {
 public:
  // 256 iovecs describing one static 4096-byte page of zeros: zero-filled
  // scatter lists of up to 1 MiB without allocating. The page is read-only.
  static const iovec zeroes_iovec[256];

  iovec_iter(const iovec* iov, int iovcnt, size_t len) noexcept
      : iov_(iov), iovcnt_(iovcnt), cur_(iov), len_(len) {}
  // Starts `offset` bytes into the list; remain() is `len`.
  iovec_iter(io::data_desc d, io::len offset, io::len len) noexcept
      : iov_(d.iov_), iovcnt_(d.iovcnt_), cur_(d.iov_), len_((offset + len).to_ulong()) {
    advance(offset.to_ulong());
  }

  void advance(size_t len) noexcept;
  void copy_in(const void* src, size_t len) noexcept;
  void copy_out(void* dst, size_t len) noexcept;
  void copy_into_iter(iovec_iter& dst, size_t len) noexcept;
  void fill(int c, size_t len) noexcept;

  size_t remain() const noexcept { return len_ - copied_; }
  size_t len() const noexcept { return len_; }
  const iovec* iov() const noexcept { return iov_; }
  int iovcnt() const noexcept { return iovcnt_; }
  const iovec* curr() const noexcept { return cur_; }
  char* curr_buf() const noexcept { return static_cast<char*>(cur_->iov_base) + off_; }
  size_t curr_len() const noexcept { return cur_->iov_len - off_; }

 private:
  // Moves the cursor over a piece of n bytes within the current buffer;
  // a used-up buffer leaves the cursor at the start of the next one.
  void step(size_t n) noexcept {
    off_ += n;
    copied_ += n;
    if (off_ == cur_->iov_len) {
      ++cur_;
      off_ = 0;
    }
  }

  const iovec* iov_;
  int32_t iovcnt_;
  const iovec* cur_;
  size_t off_ = 0;
  size_t len_;
  size_t copied_ = 0;
};

namespace tq {
using ::iovec_iter;
}
