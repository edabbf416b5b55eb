#include "messaging/zmq/buf_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "messaging/zmq/msg.h"
#include "messaging/zmq/pools.h"

namespace zmq {
namespace {

TEST(BufPool, AFreeingThreadGivesBackOneBlockAtTwiceTheBlockSize) {
  global_buf_pool global(64, 0);
  std::vector<void*> objs;
  std::thread([&] {
    buf_pool mine(global, 1024);
    for (int i = 0; i < 2048; ++i) objs.push_back(mine.alloc());
    EXPECT_EQ(global.chunk_count(), 2u);
  }).join();
  ASSERT_EQ(global.free_count(), 0u);
  std::thread([&] {
    buf_pool other(global, 1024);
    for (int i = 0; i < 2047; ++i) other.free(objs[i]);
    EXPECT_EQ(other.size(), 2047u);
    EXPECT_EQ(global.free_count(), 0u);
    other.free(objs[2047]);
    EXPECT_EQ(other.size(), 1024u);
    EXPECT_EQ(global.free_count(), 1024u);
  }).join();
  // The thread's list went to the global list at its end.
  EXPECT_EQ(global.free_count(), 2048u);
}

TEST(BufPool, EmptyListTakesABlockFromGlobalBeforeAllocating) {
  global_buf_pool global(32, 0);
  {
    buf_pool a(global, 4);
    void* p = a.alloc();  // a new chunk of 4
    EXPECT_EQ(global.chunk_count(), 1u);
    EXPECT_EQ(a.size(), 3u);
    a.free(p);
  }
  EXPECT_EQ(global.free_count(), 4u);
  buf_pool b(global, 4);
  std::set<void*> seen;
  for (int i = 0; i < 4; ++i) seen.insert(b.alloc());
  EXPECT_EQ(global.chunk_count(), 1u);  // served from the global list
  EXPECT_EQ(seen.size(), 4u);
  b.alloc();
  EXPECT_EQ(global.chunk_count(), 2u);
}

TEST(BufPool, AlignedPages) {
  std::vector<void*> pages;
  for (int i = 0; i < 300; ++i) {
    void* p = tq::page_pool::alloc();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    pages.push_back(p);
  }
  EXPECT_EQ(std::set<void*>(pages.begin(), pages.end()).size(), pages.size());
  for (void* p : pages) tq::page_pool::free(p);
}

TEST(BufPool, ThreadExitReturnsItsListToGlobal) {
  auto& g = tq::page_pool::detail::global_free_list();
  size_t free_before = g.free_count(), chunks_before = g.chunk_count();
  std::thread([] { tq::page_pool::free(tq::page_pool::alloc()); }).join();
  size_t new_chunks = g.chunk_count() - chunks_before;
  EXPECT_EQ(g.free_count(), free_before + new_chunks * tq::page_pool::block_size);
}

// A message closed by a thread-local destructor that runs after the thread's
// message-object list was torn down still returns its block safely.
struct LateCloser {
  msg_t m;
  ~LateCloser() { m.close(); }
};

TEST(BufPool, PoolsOutliveEveryThread) {
  auto& g = global_free_list();
  std::thread([] {
    thread_local LateCloser late;  // built before the list, destroyed after it
    late.m.init();
    late.m.init_size(100);         // first use of this thread's list
    ASSERT_TRUE(late.m.flags() & msg_t::pool_alloc);
  }).join();
  EXPECT_GE(g.free_count(), 1u);
  std::thread([] {
    thread_local LateCloser late;
    late.m.init();
    void* p = tq::req_pool::alloc();
    tq::req_pool::free(p);
  }).join();
}

struct Machine {
  explicit Machine(int v) : v_(v) {}
  int v_;
  bool allocated_from_pool_ = false;
  char pad_[1500];
};

struct Plain {
  int x = 3;
};

TEST(BufPool, RequestPoolMarksMachines) {
  Machine* m = tq::req_pool::make<Machine>(7);
  EXPECT_EQ(m->v_, 7);
  EXPECT_TRUE(m->allocated_from_pool_);
  m->~Machine();
  tq::req_pool::free(m);
  Plain* p = tq::req_pool::make<Plain>();
  EXPECT_EQ(p->x, 3);
  tq::req_pool::free(p);
}

}  // namespace
}  // namespace zmq

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zmq {
namespace {

// Objects flow one way between threads (one takes, the other frees), the
// pattern of messages built on a worker and released by an I/O thread. No
// object is handed out twice and none is lost: when the threads are gone,
// every object of every chunk is back on the global list.
TEST(BufPool, CrossThreadFlowLosesNothing) {
  global_buf_pool global(64, 0);
  constexpr size_t block = 16;
  constexpr int total = 50000;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint64_t*> q;
  bool done = false;
  std::thread producer([&] {
    buf_pool mine(global, block);
    for (int i = 0; i < total; ++i) {
      auto* p = static_cast<uint64_t*>(mine.alloc());
      p[0] = static_cast<uint64_t>(i);  // the consumer checks it arrives intact
      p[7] = ~static_cast<uint64_t>(i);
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, [&] { return q.size() < 64; });  // at most 64 in flight
      q.push_back(p);
      cv.notify_all();
    }
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  });
  std::thread consumer([&] {
    buf_pool mine(global, block);
    int seen = 0;
    for (;;) {
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, [&] { return !q.empty() || done; });
      if (q.empty()) break;
      uint64_t* p = q.front();
      q.pop_front();
      cv.notify_all();
      g.unlock();
      EXPECT_EQ(p[7], ~p[0]);
      EXPECT_EQ(p[0], static_cast<uint64_t>(seen));
      ++seen;
      mine.free(p);
    }
    EXPECT_EQ(seen, total);
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(global.free_count(), global.chunk_count() * block);
  // The consumer's returned blocks fed the producer: with at most 64 in
  // flight, a handful of chunks served all 50000 allocations.
  EXPECT_LE(global.chunk_count() * block, 64 + 2 * block + 2 * block);
}

}  // namespace
}  // namespace zmq
