// The storage release of a removed device: it waits for a replica add
// holding the create barrier, then for the requests and flushes entered
// before it (a flush completion that comes first waits for the requests),
// then for the empty cache, and releases the storage exactly once.
#include "target/free_dev_storage.h"

#include <gtest/gtest.h>

#include "runtime/data_buf.h"
#include "target/target_test_util.h"

namespace {

using namespace target_testing;

struct cached_buf final : io::data_buf {
  explicit cached_buf(io::range r) : io::data_buf(r) {}
  io::data_desc get_data() override { return io::data_desc(nullptr, 0); }
};

struct release_fixture : fixture {
  tq::intrusive_ptr<repl::target::DeviceInterface> dev = ds->get_device(vol);
  device& d() { return static_cast<device&>(*dev); }
  void start() {
    (new repl::target::FreeDevStorage(dev))->run();
    sm::testing::drain();
  }
};

TEST(FreeDevStorage, NothingOutstandingReleasesAtOnce) {
  release_fixture f;
  ASSERT_TRUE(f.dev);
  f.start();
  EXPECT_EQ(f.d().released.load(), 1);
  // The create barrier was left: an exclusive entry is granted now.
  auto held = f.dev->create_barrier().try_enter_exclusive();
  EXPECT_TRUE(held);
  if (held) f.dev->create_barrier().leave(held);
}

// Every hold is let go in turn; the storage stays until the last one went,
// and the flush completion that comes before the request completion does
// not move the release on by itself.
TEST(FreeDevStorage, WaitsForCreateBarrierRequestsFlushesAndCacheInThatOrder) {
  release_fixture f;
  ASSERT_TRUE(f.dev);
  auto repl_add = f.dev->create_barrier().try_enter();  // a replica add under way
  ASSERT_TRUE(repl_add);
  auto request = f.dev->barrier.try_enter(repl::target::EventSet{repl::target::EventType::request});
  auto flush = f.dev->barrier.try_enter(repl::target::EventSet{repl::target::EventType::flush});
  ASSERT_TRUE(request && flush);
  auto* buf = new cached_buf(io::range(io::off(0), io::len(4096)));
  f.dev->local_cache().add(*buf);

  f.start();
  EXPECT_EQ(f.d().released.load(), 0) << "went past the replica add";
  // While the replica add holds the create barrier the release has not
  // begun its barrier wait: a request entered now is waited for. One
  // entered after the wait began is not.
  auto mid = f.dev->barrier.try_enter(repl::target::EventSet{repl::target::EventType::request});
  f.dev->create_barrier().leave(repl_add);
  sm::testing::drain();
  auto later = f.dev->barrier.try_enter(repl::target::EventSet{repl::target::EventType::request});
  f.dev->barrier.complete(flush, repl::target::EventSet{repl::target::EventType::flush});
  sm::testing::drain();
  EXPECT_EQ(f.d().released.load(), 0) << "went past an outstanding request on a flush completion";
  f.dev->barrier.complete(request, repl::target::EventSet{repl::target::EventType::request});
  sm::testing::drain();
  EXPECT_EQ(f.d().released.load(), 0) << "began its barrier wait under the replica add";
  f.dev->barrier.complete(mid, repl::target::EventSet{repl::target::EventType::request});
  sm::testing::drain();
  EXPECT_EQ(f.d().released.load(), 0) << "went past the cache of data not written back";
  f.dev->local_cache().remove(*buf);
  intrusive_ptr_release(buf);
  sm::testing::drain();
  EXPECT_EQ(f.d().released.load(), 1);
  sm::testing::drain();
  EXPECT_EQ(f.d().released.load(), 1) << "released twice";
  if (later) f.dev->barrier.complete(later, later.mask());
}

}  // namespace
