// The stand-in's shared copies: a large copy cut in pieces among the crew
// moves the same bytes to the same places as one call would, whatever the
// daemon's iovecs look like, and reports a fault the way one call would.
#include "tools/lib/kdrv_copy_crew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace kdrv {
namespace {

// A plain copy between iovec arrays in this process, as the mover of the
// table's tests; `fault_at` fails the piece whose remote bytes reach that
// address (-EFAULT when it is the piece's first iovec, else a short copy).
struct fake_daemon {
  const uint8_t* fault_at = nullptr;
  std::atomic<int> calls{0};
  long operator()(bool to_daemon, const iovec* l, int nl, const iovec* r, int nr) {
    EXPECT_EQ(nl, 1);
    calls.fetch_add(1);
    size_t at = 0;
    for (int i = 0; i < nr; ++i) {
      const auto* b = static_cast<const uint8_t*>(r[i].iov_base);
      if (fault_at != nullptr && fault_at >= b && fault_at < b + r[i].iov_len)
        return at > 0 ? static_cast<long>(at) : -EFAULT;
      auto* local = static_cast<uint8_t*>(l[0].iov_base) + at;
      if (to_daemon)
        memcpy(r[i].iov_base, local, r[i].iov_len);
      else
        memcpy(local, r[i].iov_base, r[i].iov_len);
      at += r[i].iov_len;
    }
    return static_cast<long>(at);
  }
};

// The daemon's buffer named as iovecs of the given lengths, back to front
// in memory so that no two neighbours touch.
std::vector<iovec> scattered(std::vector<uint8_t>& mem, const std::vector<size_t>& lens) {
  std::vector<iovec> v;
  size_t end = mem.size();
  for (size_t len : lens) {
    end -= len;
    v.push_back({mem.data() + end, len});
  }
  return v;
}

TEST(KdrvCopyCrew, PiecesMoveTheBytesOneCallWould) {
  constexpr size_t MiB = 1 << 20, piece = 256 << 10;
  struct Case {
    const char* name;
    size_t total;
    std::vector<size_t> lens;  // the daemon's iovecs
  };
  std::vector<size_t> pages(256, 4096), odd;
  for (size_t left = MiB; left > 0;) {
    const size_t n = std::min(left, size_t(12345) + odd.size() * 977);
    odd.push_back(n);
    left -= n;
  }
  const Case cases[] = {
      {"one iovec of 1 MiB", MiB, {MiB}},
      {"256 pages", MiB, pages},
      {"iovecs that end anywhere", MiB, odd},
      {"short of two pieces: one call", piece + 4096, {piece + 4096}},
      {"not whole pages", MiB - 100, {MiB - 100}},
  };
  copy_crew crew(3, piece);
  for (const Case& c : cases) {
    for (const bool to_daemon : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (to_daemon ? ", into the daemon" : ", out of the daemon"));
      std::vector<uint8_t> daemon(c.total + 8192), here(c.total + 4096, 0xee);
      for (size_t i = 0; i < daemon.size(); ++i) daemon[i] = static_cast<uint8_t>(i * 7 + i / 4096);
      const std::vector<uint8_t> before = daemon;
      std::vector<uint8_t> src(c.total);
      for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13 + 1);
      if (to_daemon) memcpy(here.data(), src.data(), c.total);
      const std::vector<iovec> remote = scattered(daemon, c.lens);
      fake_daemon d;
      const mover move = [&d](bool t, const iovec* l, int nl, const iovec* r, int nr) { return d(t, l, nl, r, nr); };
      EXPECT_EQ(crew.copy(move, to_daemon, {here.data(), c.total}, remote), static_cast<long>(c.total));
      // One piece per 256 KiB, at most one per helper and one for the caller.
      EXPECT_EQ(d.calls.load(), static_cast<int>(std::min<size_t>(4, std::max<size_t>(1, c.total / piece))));
      // The bytes in the daemon's iovecs, in their order.
      size_t at = 0;
      for (const iovec& v : remote) {
        const auto* b = static_cast<const uint8_t*>(v.iov_base);
        EXPECT_EQ(memcmp(b, (to_daemon ? src.data() : here.data()) + at, v.iov_len), 0) << "at " << at;
        at += v.iov_len;
      }
      if (!to_daemon) EXPECT_EQ(here[c.total], 0xee) << "past the copy";
      if (to_daemon) {
        // Outside the named iovecs the daemon's memory is untouched.
        std::vector<uint8_t> rest = daemon;
        for (const iovec& v : remote) {
          const size_t off = static_cast<const uint8_t*>(v.iov_base) - daemon.data();
          memcpy(rest.data() + off, before.data() + off, v.iov_len);
        }
        EXPECT_EQ(rest, before);
      }
    }
  }
}

// A fault reads as from one call: the bytes of the whole pieces before it
// (and what the faulting piece moved), or -EFAULT when nothing before it
// moved.
TEST(KdrvCopyCrew, AFaultCountsOnlyTheBytesBeforeIt) {
  constexpr size_t MiB = 1 << 20, piece = 256 << 10;
  std::vector<uint8_t> daemon(MiB), here(MiB);
  std::vector<size_t> pages(256, 4096);
  const std::vector<iovec> remote = scattered(daemon, pages);
  struct Case {
    const char* name;
    size_t page;  // the daemon's page (in remote's order) that faults
    long want;
  };
  const Case cases[] = {
      {"first page", 0, -EFAULT},
      {"inside the first piece", 10, 10 * 4096},
      {"first page of the third piece", 128, 2 * piece},
      {"last page", 255, MiB - 4096},
  };
  copy_crew crew(3, piece);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_daemon d;
    d.fault_at = static_cast<const uint8_t*>(remote[c.page].iov_base);
    const mover move = [&d](bool t, const iovec* l, int nl, const iovec* r, int nr) { return d(t, l, nl, r, nr); };
    EXPECT_EQ(crew.copy(move, false, {here.data(), MiB}, remote), c.want);
  }
}

// Copies from several threads at once share the helpers; each gets its own
// bytes.
TEST(KdrvCopyCrew, CallersAtOnceEachGetTheirOwnBytes) {
  constexpr size_t MiB = 1 << 20;
  copy_crew crew(3, 256 << 10);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&crew, &wrong, t] {
      std::vector<uint8_t> daemon(MiB, static_cast<uint8_t>(t + 1)), here(MiB);
      const std::vector<iovec> remote = scattered(daemon, std::vector<size_t>(256, 4096));
      fake_daemon d;
      const mover move = [&d](bool to, const iovec* l, int nl, const iovec* r, int nr) {
        return d(to, l, nl, r, nr);
      };
      for (int i = 0; i < 20; ++i) {
        std::fill(here.begin(), here.end(), 0);
        if (crew.copy(move, false, {here.data(), MiB}, remote) != static_cast<long>(MiB) ||
            std::count(here.begin(), here.end(), static_cast<uint8_t>(t + 1)) != static_cast<long>(MiB))
          wrong.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kdrv
