// Byte positions, lengths and ranges (namespace io) and scatter-list
// descriptors.
//
// io::off, io::len and io::len32 wrap one integer each and convert only
// explicitly, so an offset cannot be passed where a length is wanted. They
// are plain values used by one thread at a time. Broken invariants (a range
// whose end precedes its start, a length too large for len32) end the
// process through TQ_ASSERT; never build them from unchecked outside input.
#pragma once

#include <sys/uio.h>

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "runtime/tq_assert.h"

// The checksum of one 4096-byte block.
using BlockChecksum = uint32_t;

namespace io {

class len32;

// A byte length (may be negative as the result of a subtraction).
class len {
 public:
  constexpr len() noexcept = default;
  template <std::integral I>
  constexpr explicit len(I v) noexcept : v_(static_cast<int64_t>(v)) {}
  constexpr len(len32 l) noexcept;  // NOLINT: widening is always safe

  constexpr int64_t to_long() const noexcept { return v_; }
  constexpr uint64_t to_ulong() const noexcept { return static_cast<uint64_t>(v_); }

  constexpr len& operator+=(len o) noexcept { v_ += o.v_; return *this; }
  constexpr len& operator-=(len o) noexcept { v_ -= o.v_; return *this; }

  friend constexpr len operator+(len a, len b) noexcept { return len(a.v_ + b.v_); }
  friend constexpr len operator-(len a, len b) noexcept { return len(a.v_ - b.v_); }
  friend constexpr len operator%(len a, len b) noexcept { return len(a.v_ % b.v_); }
  friend constexpr len operator-(len a) noexcept { return len(-a.v_); }
  template <std::integral I>
  friend constexpr len operator*(len a, I n) noexcept { return len(a.v_ * static_cast<int64_t>(n)); }
  template <std::integral I>
  friend constexpr len operator*(I n, len a) noexcept { return len(a.v_ * static_cast<int64_t>(n)); }
  // Truncates toward zero, as signed 64-bit division does.
  template <std::integral I>
  friend constexpr len operator/(len a, I n) noexcept { return len(a.v_ / static_cast<int64_t>(n)); }
  friend constexpr int64_t operator/(len a, len b) noexcept { return a.v_ / b.v_; }
  friend constexpr auto operator<=>(len a, len b) noexcept = default;

 private:
  int64_t v_ = 0;
};

// A byte length that fits 32 bits (on-wire and per-request lengths).
class len32 {
 public:
  constexpr len32() noexcept = default;
  template <std::integral I>
  constexpr explicit len32(I v) noexcept : v_(static_cast<int32_t>(v)) {}
  constexpr explicit len32(len l) noexcept : v_(static_cast<int32_t>(l.to_long())) {
    TQ_ASSERT(l.to_long() <= std::numeric_limits<int32_t>::max());
    TQ_ASSERT(l.to_long() >= std::numeric_limits<int32_t>::min());
  }
  constexpr int32_t to_int() const noexcept { return v_; }
  friend constexpr auto operator<=>(len32 a, len32 b) noexcept = default;

 private:
  int32_t v_ = 0;
};

constexpr len::len(len32 l) noexcept : v_(l.to_int()) {}

// A byte offset.
class off {
 public:
  constexpr off() noexcept = default;
  template <std::integral I>
  constexpr explicit off(I v) noexcept : v_(static_cast<uint64_t>(v)) {}
  constexpr explicit off(len l) noexcept : v_(l.to_ulong()) {}

  constexpr uint64_t to_ulong() const noexcept { return v_; }

  constexpr off& operator+=(len l) noexcept { v_ += l.to_ulong(); return *this; }
  constexpr off& operator-=(len l) noexcept { v_ -= l.to_ulong(); return *this; }

  friend constexpr off operator+(off o, len l) noexcept { return off(o.v_ + l.to_ulong()); }
  friend constexpr off operator-(off o, len l) noexcept { return off(o.v_ - l.to_ulong()); }
  friend constexpr len operator-(off a, off b) noexcept {
    return len(static_cast<int64_t>(a.v_ - b.v_));
  }
  friend constexpr auto operator<=>(off a, off b) noexcept = default;

 private:
  uint64_t v_ = 0;
};

// They travel in records and messages as plain integers.
static_assert(sizeof(off) == 8 && sizeof(len) == 8 && sizeof(len32) == 4);

// The logical block size and the largest single I/O.
inline constexpr len lbs{4096};
inline constexpr len max_io_len{1048576};

// The size of an on-disk record type as a length.
template <class T>
inline constexpr len len_of{sizeof(T)};

// Lowers o to a multiple of n (n > 0).
constexpr off align(off o, len n) noexcept {
  return off(o.to_ulong() - o.to_ulong() % n.to_ulong());
}
// Raises o to a multiple of n (n > 0).
constexpr off alignup(off o, len n) noexcept { return align(o + n - len(1), n); }
constexpr bool aligned(off o, len n) noexcept { return o.to_ulong() % n.to_ulong() == 0; }
constexpr bool aligned(len l, len n) noexcept { return l.to_ulong() % n.to_ulong() == 0; }

// The bytes [start, end).
class range {
 public:
  constexpr range() noexcept = default;
  constexpr range(off start, off end) noexcept : start_(start), end_(end) {
    TQ_ASSERT(start <= end);
  }
  // The end is start + l; an overflowing or negative length fails the
  // same assertion.
  constexpr range(off start, io::len l) noexcept : start_(start), end_(start + l) {
    TQ_ASSERT(start <= end_);
  }

  constexpr off start() const noexcept { return start_; }
  constexpr off end() const noexcept { return end_; }
  constexpr io::len len() const noexcept { return end_ - start_; }

  // Widened to multiples of n: start lowered, end raised.
  constexpr range align(io::len n) const noexcept {
    return range(io::align(start_, n), io::alignup(end_, n));
  }
  constexpr void shrink_left(io::len n) noexcept {
    start_ += n;
    TQ_ASSERT(start_ <= end_);
  }
  constexpr void extend_right(io::len n) noexcept { end_ += n; }

  friend constexpr bool operator==(const range& a, const range& b) noexcept = default;

 private:
  off start_;
  off end_;
};

constexpr bool empty(const range& r) noexcept { return r.start() == r.end(); }
constexpr bool includes(const range& whole, const range& part) noexcept {
  return part.start() >= whole.start() && part.end() <= whole.end();
}
// Blocks of bs bytes that r touches.
constexpr int64_t num_blocks(const range& r, len bs) noexcept { return r.align(bs).len() / bs; }

// A scatter list in memory. It owns neither the iovec array nor the memory
// it describes. A null iov_ with a non-zero count describes blocks that
// carry no data.
struct data_desc {
  const iovec* const iov_;
  const int iovcnt_;

  constexpr data_desc(const iovec* iov, int iovcnt) noexcept : iov_(iov), iovcnt_(iovcnt) {}
  // Any contiguous vector of iovec (std::vector, prealloc_vector, ...).
  template <class Vec>
    requires requires(const Vec& v) {
      { v.data() } -> std::convertible_to<const iovec*>;
      v.size();
    }
  constexpr data_desc(const Vec& v) noexcept  // NOLINT: a vector is a scatter list
      : iov_(v.data()), iovcnt_(static_cast<int>(v.size())) {}

  constexpr const iovec* iov() const noexcept { return iov_; }
  constexpr int iovcnt() const noexcept { return iovcnt_; }
};

// A scatter list with one BlockChecksum per 4096 bytes of its data.
struct checksum_data_desc : data_desc {
  const BlockChecksum* const csum_;

  constexpr checksum_data_desc(const iovec* iov, int iovcnt, const BlockChecksum* csum) noexcept
      : data_desc(iov, iovcnt), csum_(csum) {}
  constexpr checksum_data_desc(data_desc d, const BlockChecksum* csum) noexcept
      : data_desc(d), csum_(csum) {}

  constexpr const BlockChecksum* csum() const noexcept { return csum_; }
};

}  // namespace io
