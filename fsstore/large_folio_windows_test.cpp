#include "fsstore/large_folio_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t W = io::large_folio_windows::window_size;

io::range rng(uint64_t start, uint64_t len) { return io::range(io::off(start), io::len(int64_t(len))); }

std::vector<uint64_t> take(io::large_folio_windows& w, io::range r) {
  std::vector<uint64_t> got;
  w.take(r, [&](io::range d) {
    EXPECT_EQ(d.len().to_ulong(), W);
    got.push_back(d.start().to_ulong() / W);
  });
  return got;
}

// Which windows a range touches, at the edges: the end is exclusive.
TEST(LargeFolioWindows, ATakeDropsTheMarkedWindowsItTouchesOnce) {
  struct Case {
    const char* what;
    std::vector<io::range> marks;
    io::range taken;
    std::vector<uint64_t> dropped;
    size_t left;  // windows still marked
  };
  const Case cases[] = {
      {"a range inside a marked window", {rng(W, W)}, rng(W + 4096, 4096), {1}, 0},
      {"a range ending where a marked window starts", {rng(W, W)}, rng(W - 4096, 4096), {}, 1},
      {"a range starting where a marked window ends", {rng(W, W)}, rng(2 * W, 4096), {}, 1},
      {"a range across two marked windows", {rng(W - 65536, 131072)}, rng(W - 4096, 8192), {0, 1}, 0},
      {"a mark across three windows, a take of the middle", {rng(W - 4096, W + 8192)}, rng(W, 4096), {1}, 2},
      {"far past the highest mark", {rng(0, 65536)}, rng(1000 * W, 4096), {}, 1},
      {"an empty range", {rng(0, 65536)}, rng(4096, 0), {}, 1},
      {"marked twice, counted once", {rng(0, 65536), rng(65536, 65536)}, rng(0, 4096), {0}, 0},
      {"windows beyond the 64th", {rng(70 * W, 1 << 20), rng(3 * W, 1 << 20)}, rng(70 * W, 4096), {70}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    io::large_folio_windows w;
    EXPECT_TRUE(take(w, c.taken).empty()) << "nothing marked yet";
    for (io::range m : c.marks) w.mark(m);
    EXPECT_EQ(take(w, c.taken), c.dropped);
    EXPECT_EQ(w.marked(), c.left);
    EXPECT_TRUE(take(w, c.taken).empty()) << "each window is let go once";
  }
}

// Small writes of one window run on several writeback workers at once:
// none may go on before the window's pages are gone, so every take that
// returns has seen the one drop end.
TEST(LargeFolioWindows, ConcurrentTakesReturnOnlyAfterTheDrop) {
  for (int round = 0; round < 20; ++round) {
    io::large_folio_windows w;
    w.mark(rng(0, W));
    std::atomic<int> drops{0}, ended{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        w.take(rng(4096, 4096), [&](io::range) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          ended.fetch_add(1);
          drops.fetch_add(1);
        });
        EXPECT_EQ(ended.load(), 1) << "a take returned before the drop ended";
      });
    go.store(true);
    for (auto& t : ts) t.join();
    EXPECT_EQ(drops.load(), 1);
    EXPECT_EQ(w.marked(), 0u);
  }
}

// Writers of different windows do not wait for each other's drops (a drop
// can take long: it starts the writeback of the window's dirty pages).
TEST(LargeFolioWindows, DropsOfDifferentWindowsRunAtOnce) {
  io::large_folio_windows w;
  w.mark(rng(0, 2 * W));
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped[2] = {false, false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&, t] {
      w.take(rng(uint64_t(t) * W, 4096), [&](io::range) {
        inside.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (inside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        overlapped[t] = inside.load() == 2;
      });
    });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(overlapped[0] && overlapped[1]) << "one drop waited for the other";
  EXPECT_EQ(w.marked(), 0u);
}

}  // namespace
