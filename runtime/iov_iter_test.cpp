/*
 * Checks iovec_iter against flat strings: each scatter list is cut from one contiguous buffer, so
 * the expected result is a plain substring whatever the split. The tests cover starting offsets,
 * empty and one-byte buffers, differing splits on both sides of a copy, the shared zero page, and
 * the assertions that end the process on a bad length.
 */
#include "runtime/iov_iter.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

// A scatter list over one flat buffer, split at the given lengths.
struct split_list {
  std::string bytes;
  std::vector<iovec> iov;
  explicit split_list(std::vector<size_t> lens, char fill = '.') {
    // The buffer gets its full size before pointers into it are taken. Resizing bytes later, or
    // copying the struct, could leave iov pointing at the wrong memory.
    bytes.assign(std::accumulate(lens.begin(), lens.end(), size_t{0}), fill);
    size_t at = 0;
    for (size_t l : lens) {
      iov.push_back({bytes.data() + at, l});
      at += l;
    }
  }
  int count() const { return static_cast<int>(iov.size()); }
};

// Offset 100 is 64 + 36, so the cursor starts 36 bytes into the second buffer with 28 left there.
// The limit counts from the list's start: 100 + 20 = 120.
TEST(IovecIter, StartsAtAnOffsetInsideTheList) {
  split_list l({64, 64});
  std::iota(l.bytes.begin(), l.bytes.end(), 0);
  iovec_iter it(io::data_desc(l.iov.data(), 2), io::len(100), io::len(20));
  EXPECT_EQ(it.curr(), &l.iov[1]);
  EXPECT_EQ(it.curr_buf(), l.bytes.data() + 64 + 36);
  EXPECT_EQ(it.curr_len(), 28u);
  EXPECT_EQ(it.remain(), 20u);
  EXPECT_EQ(it.len(), 120u);
  char out[20];
  it.copy_out(out, 20);
  EXPECT_EQ(std::string(out, 20), l.bytes.substr(100, 20));
  EXPECT_EQ(it.remain(), 0u);
}

TEST(IovecIter, PiecesCrossEveryKindOfBoundary) {
  struct Case {
    std::vector<size_t> lens;
    size_t skip, n;
  };
  // Skip plus n must not exceed the sum of the lengths. With {7, 9}, skip 5 and n 4, the copy
  // takes 2 bytes from each buffer and leaves 7 untouched at the end.
  const Case cases[] = {
      {{16}, 0, 16},
      {{3, 0, 5, 8}, 0, 16},  // an empty buffer inside
      {{3, 0, 5, 8}, 3, 13},  // starting exactly on a boundary
      {{1, 1, 1, 1, 1, 1}, 2, 3},
      {{7, 9}, 5, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " n " << c.n << " buffers " << c.lens.size());
    const std::string src = std::string("0123456789abcdefghij").substr(0, c.n);

    split_list in(c.lens);
    iovec_iter w(in.iov.data(), in.count(), c.skip + c.n);
    w.advance(c.skip);
    w.copy_in(src.data(), c.n);
    EXPECT_EQ(w.remain(), 0u);
    EXPECT_EQ(in.bytes.substr(c.skip, c.n), src);
    EXPECT_EQ(in.bytes.substr(0, c.skip), std::string(c.skip, '.'));

    // A second cursor, built with the offset constructor, must land where advance() put the first
    // one.
    std::string back(c.n, '?');
    iovec_iter r(io::data_desc(in.iov.data(), in.count()), io::len(c.skip), io::len(c.n));
    r.copy_out(back.data(), c.n);
    EXPECT_EQ(back, src);

    split_list f(c.lens);
    iovec_iter fi(f.iov.data(), f.count(), c.skip + c.n);
    fi.advance(c.skip);
    fi.fill('z', c.n);
    // Comparing the whole buffer also catches a fill that spills before or after its span.
    EXPECT_EQ(f.bytes, std::string(c.skip, '.') + std::string(c.n, 'z') +
                           std::string(f.bytes.size() - c.skip - c.n, '.'));
  }
}

TEST(IovecIter, CopyIntoIterWithDifferentSplits) {
  split_list a({1, 7, 8, 0, 16});
  std::iota(a.bytes.begin(), a.bytes.end(), 'A');
  const std::vector<std::vector<size_t>> dst_splits = {{32}, {5, 5, 6, 16}, {16, 16}, {3, 0, 29}};
  for (const auto& split : dst_splits) {
    split_list b(split);
    iovec_iter src(a.iov.data(), a.count(), 32);
    iovec_iter dst(b.iov.data(), b.count(), 32);
    // Ten bytes stop 2 bytes into the source's third buffer, so the second call must resume in the
    // middle of a buffer.
    src.copy_into_iter(dst, 10);
    src.copy_into_iter(dst, 22);
    EXPECT_EQ(b.bytes, a.bytes);
    EXPECT_EQ(src.remain(), 0u);
    EXPECT_EQ(dst.remain(), 0u);
    // A used-up list leaves the cursor one past its last iovec.
    EXPECT_EQ(dst.curr(), b.iov.data() + b.count());
    EXPECT_EQ(src.curr(), a.iov.data() + a.count());
  }
}

TEST(IovecIter, ExactEndOfABufferMovesToTheNext) {
  split_list l({4, 4});
  iovec_iter it(l.iov.data(), 2, 8);
  it.advance(4);
  EXPECT_EQ(it.curr(), &l.iov[1]);
  EXPECT_EQ(it.curr_buf(), l.bytes.data() + 4);
  it.advance(4);
  EXPECT_EQ(it.curr(), l.iov.data() + 2);
}

TEST(IovecIter, ZeroesIovecDescribesOneZeroPage) {
  const void* page = iovec_iter::zeroes_iovec[0].iov_base;
  for (const iovec& v : iovec_iter::zeroes_iovec) {
    EXPECT_EQ(v.iov_base, page);
    EXPECT_EQ(v.iov_len, 4096u);
  }
  const char* p = static_cast<const char*>(page);
  EXPECT_EQ(std::count(p, p + 4096, 0), 4096);
  // 1 MiB of zeros read through a cursor.
  iovec_iter it(iovec_iter::zeroes_iovec, 256, 1 << 20);
  // Starting from ones makes a byte that the copy missed show up in the count.
  std::vector<char> out(1 << 20, 1);
  it.copy_out(out.data(), out.size());
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 1 << 20);
}

// Each death statement runs in a child process, so the parent's cursors do not move and can be
// used again. The patterns match the assertion text, so rewording a check in iov_iter.cpp means
// changing them here.
TEST(IovecIterDeathTest, BrokenCallersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  split_list l({64, 64});
  iovec_iter at_end(io::data_desc(l.iov.data(), 2), io::len(100), io::len(20));
  char out[20];
  at_end.copy_out(out, 20);
  EXPECT_DEATH(at_end.advance(1), "iov_iter.cpp.*remain\\(\\) >= len");
  iovec_iter it(l.iov.data(), 2, 10);
  char big[11] = {};
  EXPECT_DEATH(it.copy_in(big, 11), "remain\\(\\) >= len");
  EXPECT_DEATH(it.fill(0, 11), "remain\\(\\) >= len");
  // The source still has 10 bytes, so a request for 6 passes its check and fails on the
  // destination's limit of 5.
  iovec_iter dst(l.iov.data(), 2, 5);
  EXPECT_DEATH(it.copy_into_iter(dst, 6), "dst.remain\\(\\) >= len");
  // A limit beyond the list's length is caught at the end of the array,
  // before anything past it is touched.
  iovec_iter overlong(l.iov.data(), 2, 200);
  // The limit of 200 lets 150 through the first check. Two pieces of 64 use up the list, and the
  // per-piece check stops the remaining 22 bytes.
  EXPECT_DEATH(overlong.advance(150), "cur_ < iov_ \\+ iovcnt_");
  iovec_iter overlong_fill(l.iov.data(), 2, 200);
  EXPECT_DEATH(overlong_fill.fill(0, 150), "cur_ - iov_ < iovcnt_");
  iovec_iter overlong_in(l.iov.data(), 2, 200);
  std::vector<char> src(150);
  EXPECT_DEATH(overlong_in.copy_in(src.data(), 150), "cur_ < iov_ \\+ iovcnt_");
}

}  // namespace
