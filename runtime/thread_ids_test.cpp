#include "runtime/thread_ids.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tq::thread::detail::id_registry;

pthread_t fake(int i) { return static_cast<pthread_t>(0x1000 + i); }

TEST(IdRegistry, LowestFreeSlotIsReused) {
  id_registry r;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.take(fake(i)), i);
  r.give_back(fake(3));
  r.give_back(fake(1));
  EXPECT_EQ(r.count(), 3u);
  EXPECT_EQ(r.take(fake(10)), 1);
  EXPECT_EQ(r.take(fake(11)), 3);
  EXPECT_EQ(r.take(fake(12)), 5);
}

struct InitCase {
  int num_threads;
  int ids_in_use;  // slots 0..ids_in_use-1 taken before init
  size_t want_max_id;
};

TEST(IdRegistry, InitSizeIsClampedAndKeepsIdsInUse) {
  const InitCase cases[] = {
      {8, 0, 13},    // the default configuration
      {100, 0, 69},  // more than 64 workers is clamped to 64
      {64, 0, 69},
      {1, 0, 6},     // below the load-time size when nothing is in use
      {0, 0, 6},     // 0 and negatives count as one worker
      {-5, 0, 6},
      {1, 8, 8},     // a small configuration never drops slots in use
      {2, 7, 7},
      {2, 3, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "num_threads " << c.num_threads << " in use " << c.ids_in_use);
    id_registry r;
    for (int i = 0; i < c.ids_in_use; ++i) ASSERT_EQ(r.take(fake(i)), i);
    r.init(c.num_threads);
    EXPECT_EQ(r.max_id(), c.want_max_id);
    // Every slot up to max_id can be handed out, and no more.
    for (size_t i = c.ids_in_use; i < c.want_max_id; ++i) EXPECT_EQ(r.take(fake(100 + i)), (int)i);
    for (int i = 0; i < c.ids_in_use; ++i) r.give_back(fake(i));
  }
}

TEST(IdRegistry, SecondInitKeepsTheFirstSize) {
  id_registry r;
  r.init(8);
  r.init(30);
  EXPECT_EQ(r.max_id(), 13u);
}

TEST(IdRegistry, ShrunkSlotInUseCanBeGivenBack) {
  id_registry r;
  for (int i = 0; i < 8; ++i) r.take(fake(i));
  r.init(1);
  r.give_back(fake(7));  // slot 7 survived the small configuration
  EXPECT_EQ(r.take(fake(20)), 7);
}

// Runs f on a fresh thread and returns the id it was given.
int id_of_new_thread() {
  int id = -1;
  std::thread t([&] { id = tq::thread::id(); });
  t.join();
  return id;
}

TEST(ThreadIds, ExitedThreadsSlotGoesToTheNextThread) {
  const int mine = tq::thread::id();
  const int first = id_of_new_thread();
  EXPECT_NE(first, mine);
  // The slot of the thread that ended is the lowest free one again.
  EXPECT_EQ(id_of_new_thread(), first);
}

// Holds `n` threads with ids until released.
struct held_threads {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  std::vector<std::thread> threads;

  void start(int n) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        (void)tq::thread::id();
        std::unique_lock l(m);
        ++started;
        cv.notify_all();
        cv.wait(l, [this] { return release; });
      });
    }
    std::unique_lock l(m);
    cv.wait(l, [&] { return started == n; });
  }
  ~held_threads() {
    {
      std::lock_guard l(m);
      release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
};

TEST(ThreadIdsDeathTest, OneThreadMoreThanSlotsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        tq::thread::init_ids(8);
        ASSERT_EQ(tq::thread::max_id(), 13u);
        held_threads h;
        // The main thread may hold an id already; fill up to 13 holders.
        (void)tq::thread::id();
        h.start(static_cast<int>(13 - tq::thread::count()));
        (void)id_of_new_thread();  // the fourteenth
      },
      "too many threads created");
}

TEST(ThreadIdsDeathTest, ThirteenThreadsFit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tq::thread::init_ids(8);
        (void)tq::thread::id();
        {
          held_threads h;
          h.start(static_cast<int>(12 - tq::thread::count()));
          fprintf(stderr, "last id %d\n", id_of_new_thread());
        }
        exit(0);
      },
      testing::ExitedWithCode(0), "last id 12");
}

}  // namespace
