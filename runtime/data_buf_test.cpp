#include "runtime/data_buf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "runtime/data_buf_test_util.h"
#include "runtime/io_cache.h"
#include "runtime/sm_test_util.h"

namespace io {
namespace {

using testing::expected_bytes;
using testing::make_buf;
using testing::read_all;
using testing::test_buf;

io::range R(uint64_t s, uint64_t e) { return io::range(io::off(s), io::off(e)); }

// A reference through a root or a piece yields a cursor into the root's
// bytes at the absolute position asked for, and holds the root.
TEST(DataBuf, DataRefCursorPositions) {
  struct Case {
    const char* name;
    io::range piece;  // empty: ask the root itself
    io::range want;
  };
  const Case cases[] = {
      {"whole root", R(0, 0), R(0, 16384)},
      {"first byte", R(0, 0), R(0, 1)},
      {"last byte", R(0, 0), R(16383, 16384)},
      {"across iovecs", R(0, 0), R(999, 3001)},
      {"empty at end", R(0, 0), R(16384, 16384)},
      {"inside a piece", R(4096, 8192), R(5000, 6000)},
      {"whole piece", R(4096, 8192), R(4096, 8192)},
      {"piece at root end", R(12288, 16384), R(16000, 16384)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ref root = make_buf(0, 16384, 'A');
    ref via = root;
    if (!empty(c.piece))
      via = child_data_buf::make(*root, c.piece.start() - root->offset(), c.piece.len());
    const uint32_t root_refs = root->refs();
    {
      data_ref dr = via->get_data_ref(c.want);
      EXPECT_EQ(dr.buf().get(), root.get());
      EXPECT_EQ(root->refs(), root_refs + 1);
      EXPECT_EQ(dr.iter().remain(), static_cast<size_t>(c.want.len().to_long()));
      EXPECT_EQ(read_all(dr.iter()), expected_bytes('A', c.want.start().to_ulong(), c.want.end().to_ulong()));
    }
    EXPECT_EQ(root->refs(), root_refs);
    EXPECT_EQ(static_cast<test_buf&>(*root).releases(), 1);
  }
}

TEST(DataBufDeathTest, DataRefOutsideTheBufferEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const io::range outside[] = {R(100, 4197), R(0, 4097), R(50, 99), R(4196, 4197)};
  for (io::range r : outside) {
    ref b = make_buf(100, 4196, 'A');
    EXPECT_DEATH((void)b->get_data_ref(r), "includes");
  }
  ref root = make_buf(0, 16384, 'A');
  ref piece = child_data_buf::make(*root, io::len(4096), io::len(4096));
  // Inside the root but outside the piece.
  EXPECT_DEATH((void)piece->get_data_ref(R(8000, 8200)), "includes");
  // Pieces are cut from roots only.
  EXPECT_DEATH((void)child_data_buf::make(*piece, io::len(0), io::len(10)), "parent");
}

TEST(DataBuf, NewBuffersAndPieces) {
  ref root = make_buf(4096, 8192, 'A');
  EXPECT_EQ(root->refs(), 1u);
  EXPECT_EQ(root->num_dependencies(), 1);
  EXPECT_FALSE(root->parent());
  EXPECT_EQ(root->get_range(), R(4096, 8192));
  EXPECT_EQ(root->len(), io::len(4096));

  ref piece = child_data_buf::make(*root, io::len(100), io::len(200));
  EXPECT_EQ(piece->get_range(), R(4196, 4396));
  EXPECT_EQ(piece->refs(), 1u);
  EXPECT_EQ(piece->num_dependencies(), 0);
  EXPECT_EQ(piece->parent().get(), root.get());
  EXPECT_EQ(root->refs(), 2u);
  // A piece hands out its root's whole scatter list.
  EXPECT_EQ(piece->get_data().iov(), root->get_data().iov());
  piece.reset();
  EXPECT_EQ(root->refs(), 1u);
}

// Dependencies recorded on pieces land on their root; a newer buffer
// recorded twice on one root is counted and listed twice.
TEST(DataBuf, DependentsGoToTheRoot) {
  ref root = make_buf(0, 100, 'A');
  ref left = child_data_buf::make(*root, io::len(0), io::len(20));
  ref right = child_data_buf::make(*root, io::len(50), io::len(50));
  ref newer = make_buf(0, 100, 'N');
  ref other = make_buf(200, 300, 'M');

  left->add_dependent(*newer);
  right->add_dependent(*newer);
  root->add_dependent(*other);
  EXPECT_EQ(newer->num_dependencies(), 3);
  EXPECT_EQ(other->num_dependencies(), 2);
  ASSERT_EQ(root->dependents().size(), 3u);
  EXPECT_EQ(root->dependents()[0].get(), newer.get());
  EXPECT_EQ(root->dependents()[1].get(), newer.get());
  EXPECT_EQ(root->dependents()[2].get(), other.get());
  EXPECT_TRUE(left->dependents().empty());
  EXPECT_TRUE(right->dependents().empty());
  // The root's list holds the newer buffer.
  EXPECT_EQ(newer->refs(), 3u);

  // The owner's hold and the two writebacks: only the last frees it.
  EXPECT_FALSE(newer->release_dependency());
  EXPECT_FALSE(newer->release_dependency());
  EXPECT_TRUE(newer->release_dependency());
  EXPECT_EQ(newer->num_dependencies(), 0);
}

TEST(DataBufDeathTest, ReleasingAMissingDependencyEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ref b = make_buf(0, 10, 'A');
  EXPECT_TRUE(b->release_dependency());
  EXPECT_DEATH((void)b->release_dependency(), "before > 0");
}

TEST(DataBuf, DataRefMoveReleasesOnce) {
  ref b = make_buf(0, 4096, 'A');
  auto& tb = static_cast<test_buf&>(*b);
  {
    data_ref a = b->get_data_ref(R(10, 20));
    data_ref moved(std::move(a));
    EXPECT_FALSE(a.buf());
    EXPECT_EQ(b->refs(), 2u);
    EXPECT_EQ(read_all(moved.iter()), expected_bytes('A', 10, 20));
  }
  EXPECT_EQ(tb.releases(), 1);
  EXPECT_EQ(b->refs(), 1u);

  // The two constructors: from the first byte, or at an offset.
  data_ref first(b, b->get_data(), io::len(5));
  EXPECT_EQ(read_all(first.iter()), expected_bytes('A', 0, 5));
  data_ref at(b, b->get_data(), io::len(1998), io::len(4));
  EXPECT_EQ(read_all(at.iter()), expected_bytes('A', 1998, 2002));
}

TEST(DataBuf, AsyncResponses) {
  ref root = make_buf(0, 16384, 'A');
  ref piece = child_data_buf::make(*root, io::len(4096), io::len(4096));
  const uint32_t before = root->refs();
  {
    auto resp = piece->make_async_resp(R(5000, 6000));
    EXPECT_EQ(resp->status(), tq::Status::ok);
    EXPECT_EQ(resp->range(), R(5000, 6000));
    EXPECT_EQ(resp->buf().get(), root.get());
    EXPECT_EQ(root->refs(), before + 1);
    EXPECT_EQ(read_all(resp->iter()), expected_bytes('A', 5000, 6000));
    // Destroyed through the base, as the receiving machine does.
    std::unique_ptr<io::async_data_resp> base(resp.release());
  }
  EXPECT_EQ(root->refs(), before);

  io::async_data_resp failed(R(0, 10), tq::Status::io_error);
  EXPECT_EQ(failed.status(), tq::Status::io_error);
  EXPECT_EQ(failed.range(), R(0, 10));
  EXPECT_EQ(failed.iter().remain(), 0u);

  const iovec iov[2] = {{nullptr, 10}, {nullptr, 10}};
  io::async_data_resp ok(R(100, 115), io::data_desc(iov, 2), io::len(15));
  EXPECT_EQ(ok.status(), tq::Status::ok);
  EXPECT_EQ(ok.iter().remain(), 15u);
}

// Asking a root or a piece for bytes by event: the machine gets data_read
// with a response over the root's bytes that keeps the root alive.
TEST(DataBuf, GetDataAsyncSendsDataRead) {
  sm::testing::ensure_engine();
  sm::testing::drain();
  std::atomic<int> disposed{0};
  ref root = make_buf(0, 16384, 'A', &disposed);
  ref piece = child_data_buf::make(*root, io::len(4096), io::len(4096));
  const struct {
    data_buf* via;
    io::range r;
  } cases[] = {{root.get(), R(0, 16384)}, {root.get(), R(999, 3001)}, {piece.get(), R(5000, 6000)}};
  for (const auto& c : cases) {
    auto* m = new sm::testing::Recorder();
    m->run_start_event(sm::create, nullptr);
    c.via->get_data_async(*m, c.r);
    sm::testing::drain();
    ASSERT_EQ(m->events(), (std::vector<sm::Event>{sm::create, sm::data_read}));
    std::unique_ptr<io::async_data_resp> resp(static_cast<io::async_data_resp*>(m->log[1].data));
    EXPECT_EQ(resp->status(), tq::Status::ok);
    EXPECT_EQ(resp->range(), c.r);
    EXPECT_EQ(read_all(resp->iter()), expected_bytes('A', c.r.start().to_ulong(), c.r.end().to_ulong()));
    auto* typed = dynamic_cast<data_buf::async_data_resp*>(resp.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->buf().get(), root.get());
    m->release();
  }
  // A response outlives every other holder of the bytes.
  auto* m = new sm::testing::Recorder();
  m->run_start_event(sm::create, nullptr);
  piece->get_data_async(*m, R(4096, 4196));
  piece.reset();
  root.reset();
  sm::testing::drain();
  EXPECT_EQ(disposed.load(), 0);
  ASSERT_EQ(m->log.size(), 2u);
  {
    std::unique_ptr<io::async_data_resp> resp(static_cast<io::async_data_resp*>(m->log[1].data));
    EXPECT_EQ(read_all(resp->iter()), expected_bytes('A', 4096, 4196));
  }
  EXPECT_EQ(disposed.load(), 1);
  m->release();
}

// The owner, a cache, pieces, data references and responses each hold the
// buffer; it is disposed once, after the last of them.
TEST(DataBuf, DisposeAfterTheLastHolder) {
  std::atomic<int> disposed{0};
  ref b = make_buf(0, 8192, 'A', &disposed);
  auto c = std::make_unique<cache>(true);
  c->add(*b);
  ref newer = make_buf(4096, 8192, 'N');
  c->add(*newer);  // cuts b: its remaining piece holds it
  auto resp = b->make_async_resp(R(0, 100));
  std::optional<data_ref> dr(b->get_data_ref(R(100, 200)));

  b.reset();
  EXPECT_EQ(disposed.load(), 0);
  c.reset();  // drops the piece of b and newer
  EXPECT_EQ(disposed.load(), 0);
  resp.reset();
  EXPECT_EQ(disposed.load(), 0);
  dr.reset();
  EXPECT_EQ(disposed.load(), 1);
  // newer holds no reference to b (the dependency goes the other way).
  EXPECT_EQ(newer->num_dependencies(), 2);
}

// Threads take and drop references of every kind to one buffer at a time
// while its owner and its cache let go; each buffer must be disposed exactly
// once, and no thread may see it after (the sanitizer builds check that).
TEST(DataBuf, DisposeExactlyOnceUnderConcurrentChurn) {
  constexpr int threads = 4;
  constexpr int rounds = 300;
  constexpr int churn = 50;
  std::atomic<int> disposed{0};
  cache c(true);
  std::vector<ref> shared(threads);
  std::barrier start(threads + 1), done(threads + 1);
  std::atomic<bool> bad_bytes{false};

  auto worker = [&](int t) {
    std::mt19937 rng(1234 + t);
    for (int r = 0; r < rounds; ++r) {
      start.arrive_and_wait();
      ref mine = std::move(shared[t]);
      for (int i = 0; i < churn; ++i) {
        const uint64_t s = rng() % 4000;
        switch (rng() % 4) {
          case 0: {
            ref copy = mine;
            ref again(copy);
            break;
          }
          case 1: {
            data_ref dr = mine->get_data_ref(R(s, s + 96));
            if (read_all(dr.iter()) != expected_bytes('A', s, s + 96)) bad_bytes = true;
            break;
          }
          case 2: {
            auto resp = mine->make_async_resp(R(s, s + 8));
            if (read_all(resp->iter()) != expected_bytes('A', s, s + 8)) bad_bytes = true;
            break;
          }
          case 3: {
            // Pieces the cache may be cutting at the same time.
            if (ref found = c.lookup(io::off(s), io::len(64))) {
              const uint64_t from = std::max(s, found->offset().to_ulong());
              const uint64_t to = std::min(s + 64, found->end().to_ulong());
              data_ref dr = found->get_data_ref(R(from, to));
              if (read_all(dr.iter()) != expected_bytes(testing::root_label(*found), from, to)) bad_bytes = true;
            }
            break;
          }
        }
        if (i == churn / 2 && t == 0) break;  // one holder leaves early
      }
      mine.reset();
      done.arrive_and_wait();
    }
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) ts.emplace_back(worker, t);

  for (int r = 0; r < rounds; ++r) {
    ref b = make_buf(0, 4096, 'A', &disposed);
    c.add(*b);
    for (int t = 0; t < threads; ++t) shared[t] = b;
    start.arrive_and_wait();
    // Cut it while the threads work, then let go as owner and cache.
    ref cut = make_buf(1024 + 16 * (r % 64), 2048, 'N');
    c.add(*cut);
    b->remove_from_cache();
    cut->remove_from_cache();
    b.reset();
    done.arrive_and_wait();
    ASSERT_EQ(disposed.load(), r + 1) << "round " << r;
    ASSERT_TRUE(c.empty());
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad_bytes.load());
}

}  // namespace
}  // namespace io
