/*
 * Walks a scatter list piece by piece, so that copies, fills and skips can start and stop at any
 * byte. Each operation checks the request against remain() first, then takes the smaller of the
 * bytes still wanted and those left in the current buffer, and lets step() move the cursor. The
 * position persists between calls, so one call continues where the previous one ended.
 */
#include "runtime/iov_iter.h"

#include <algorithm>
#include <cstring>

#include "runtime/tq_assert.h"

namespace {

alignas(4096) const char zero_page[4096] = {};

}  // namespace

// iov_base is a non-const pointer, hence the casts; using this list as a destination would write
// to a const page. The macros expand to 4 * 64 = 256 entries.
constinit const iovec iovec_iter::zeroes_iovec[256] = {
#define TQ_Z4 {const_cast<char*>(zero_page), 4096}, {const_cast<char*>(zero_page), 4096}, \
              {const_cast<char*>(zero_page), 4096}, {const_cast<char*>(zero_page), 4096}
#define TQ_Z16 TQ_Z4, TQ_Z4, TQ_Z4, TQ_Z4
#define TQ_Z64 TQ_Z16, TQ_Z16, TQ_Z16, TQ_Z16
    TQ_Z64, TQ_Z64, TQ_Z64, TQ_Z64
#undef TQ_Z64
#undef TQ_Z16
#undef TQ_Z4
};

// Each loop below takes pieces of at most the bytes left in the current
// buffer. The per-piece checks keep a limit larger than the list (a broken
// caller) from reading or writing past the iovec array.

void iovec_iter::advance(size_t len) noexcept {
  TQ_ASSERT(remain() >= len);
  while (len > 0) {
    TQ_ASSERT(cur_ < iov_ + iovcnt_);
    // An empty buffer gives n = 0, and step(0) still moves past it, so the loop cannot stall
    // there.
    size_t n = std::min(len, cur_->iov_len - off_);
    step(n);
    len -= n;
  }
  TQ_ASSERT(cur_ - iov_ <= iovcnt_);
}

void iovec_iter::copy_in(const void* src, size_t len) noexcept {
  TQ_ASSERT(remain() >= len);
  const char* s = static_cast<const char*>(src);
  while (len > 0) {
    TQ_ASSERT(cur_ < iov_ + iovcnt_);
    size_t n = std::min(len, cur_->iov_len - off_);
    memcpy(static_cast<char*>(cur_->iov_base) + off_, s, n);
    s += n;
    step(n);
    len -= n;
  }
}

void iovec_iter::copy_out(void* dst, size_t len) noexcept {
  TQ_ASSERT(remain() >= len);
  char* d = static_cast<char*>(dst);
  while (len > 0) {
    TQ_ASSERT(cur_ < iov_ + iovcnt_);
    size_t n = std::min(len, cur_->iov_len - off_);
    memcpy(d, static_cast<const char*>(cur_->iov_base) + off_, n);
    d += n;
    step(n);
    len -= n;
  }
  TQ_ASSERT(cur_ <= iov_ + iovcnt_);
}

void iovec_iter::copy_into_iter(iovec_iter& dst, size_t len) noexcept {
  TQ_ASSERT(remain() >= len);
  TQ_ASSERT(dst.remain() >= len);
  while (len > 0) {
    TQ_ASSERT(cur_ < iov_ + iovcnt_);
    TQ_ASSERT(dst.cur_ < dst.iov_ + dst.iovcnt_);
    // Whichever buffer ends first bounds the piece. Source buffers {1, 7, 8} copied into {5, 5}
    // for 10 bytes go as pieces of 1, 4, 3 and 2.
    size_t n = std::min({len, cur_->iov_len - off_, dst.cur_->iov_len - dst.off_});
    memcpy(static_cast<char*>(dst.cur_->iov_base) + dst.off_,
           static_cast<const char*>(cur_->iov_base) + off_, n);
    step(n);
    dst.step(n);
    len -= n;
  }
  TQ_ASSERT(cur_ <= iov_ + iovcnt_);
}

void iovec_iter::fill(int c, size_t len) noexcept {
  TQ_ASSERT(remain() >= len);
  while (len > 0) {
    TQ_ASSERT(cur_ - iov_ < iovcnt_);
    size_t n = std::min(len, cur_->iov_len - off_);
    memset(static_cast<char*>(cur_->iov_base) + off_, c, n);
    step(n);
    len -= n;
  }
}
