#include "runtime/var_spsc_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace tq {

struct var_spsc_queue_test_access {
  static size_t chain_length(const var_spsc_queue& q) {
    size_t n = 0;
    for (auto* p = q.r.read_node_; p != nullptr; p = p->next.load()) ++n;
    return n;
  }
  static bool one_node(const var_spsc_queue& q) { return q.r.read_node_ == q.w.write_node_; }
  static uint64_t read_start(const var_spsc_queue& q) { return q.r.read_start_index_; }
  static const void* read_node(const var_spsc_queue& q) { return q.r.read_node_; }
  static const void* write_node(const var_spsc_queue& q) { return q.w.write_node_; }
};

}  // namespace tq

namespace {

using tq::var_spsc_queue;
using access = tq::var_spsc_queue_test_access;

// A record that fills its whole size with a pattern derived from a tag.
struct patterned {
  uint32_t len;
  uint32_t tag;
  patterned(uint32_t l, uint32_t t) : len(l), tag(t) {
    auto* p = reinterpret_cast<unsigned char*>(this) + sizeof(*this);
    for (uint32_t i = 0; i < l - sizeof(*this); ++i) p[i] = static_cast<unsigned char>(t * 31 + i);
  }
};

std::vector<unsigned char> expected_bytes(uint32_t len, uint32_t tag) {
  std::vector<unsigned char> v(len);
  std::memcpy(v.data(), &len, 4);
  std::memcpy(v.data() + 4, &tag, 4);
  for (uint32_t i = 0; i < len - 8; ++i) v[8 + i] = static_cast<unsigned char>(tag * 31 + i);
  return v;
}

// Reads everything unread as segments, releases it, and returns the
// segments' lengths and the concatenated bytes.
std::vector<unsigned char> drain(var_spsc_queue& q, std::vector<size_t>* segs = nullptr) {
  std::vector<unsigned char> out;
  auto m = q.read_segments([&](const void* p, size_t n) {
    if (segs) segs->push_back(n);
    auto* b = static_cast<const unsigned char*>(p);
    out.insert(out.end(), b, b + n);
  });
  q.release(m);
  return out;
}

void put(var_spsc_queue& q, uint32_t len, uint32_t tag) {
  auto g = q.write_lock();
  q.emplace_back_size<patterned>(len, len, tag);
}

TEST(VarSpscQueue, RecordCrossingANodeIsSplitOverTwo) {
  var_spsc_queue q(4096);
  std::vector<unsigned char> want;
  for (uint32_t i = 0; i < 255; ++i) {  // 255 x 16 = 4080 bytes
    put(q, 16, i);
    auto e = expected_bytes(16, i);
    want.insert(want.end(), e.begin(), e.end());
  }
  EXPECT_TRUE(access::one_node(q));
  put(q, 32, 999);  // 16 bytes in this node, 16 in a new one
  auto e = expected_bytes(32, 999);
  want.insert(want.end(), e.begin(), e.end());
  EXPECT_EQ(access::chain_length(q), 2u);
  std::vector<size_t> segs;
  EXPECT_EQ(drain(q, &segs), want);
  EXPECT_EQ(segs, (std::vector<size_t>{4096, 16}));
  // The first node was completed and released.
  EXPECT_EQ(access::chain_length(q), 1u);
  EXPECT_EQ(access::read_start(q), 4096u);
}

TEST(VarSpscQueue, RecordEndingOnBoundaryAppendsNodeAtOnce) {
  var_spsc_queue q(64);
  put(q, 40, 1);
  put(q, 24, 2);  // ends exactly at 64
  EXPECT_EQ(access::chain_length(q), 2u);
  EXPECT_FALSE(access::one_node(q));
  // Released up to the boundary: the full node has a successor and goes.
  auto bytes = drain(q);
  EXPECT_EQ(bytes.size(), 64u);
  EXPECT_EQ(access::chain_length(q), 1u);
  EXPECT_TRUE(access::one_node(q));
}

// A node the consumer has released becomes the producer's next node, with
// its old link cleared.
TEST(VarSpscQueue, ReleasedNodesAreReused) {
  var_spsc_queue q(64);
  const void* first = access::read_node(q);
  put(q, 64, 1);  // fills the first node, a second is appended
  EXPECT_EQ(drain(q), expected_bytes(64, 1));
  EXPECT_NE(access::read_node(q), first);
  put(q, 64, 2);  // fills the second; the third is the first one again
  EXPECT_EQ(access::write_node(q), first);
  EXPECT_EQ(access::chain_length(q), 2u);
  put(q, 20, 3);
  auto want = expected_bytes(64, 2), more = expected_bytes(20, 3);
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(drain(q), want);
  EXPECT_EQ(access::chain_length(q), 1u);
}

// Records larger than a node span several nodes; segments never exceed a node.
TEST(VarSpscQueue, LargeRecordsSpanSeveralNodes) {
  var_spsc_queue q(64);
  put(q, 12, 7);
  put(q, 200, 8);  // 52 + 64 + 64 + 20
  std::vector<size_t> segs;
  auto bytes = drain(q, &segs);
  auto a = expected_bytes(12, 7), b = expected_bytes(200, 8);
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(bytes, a);
  EXPECT_EQ(segs, (std::vector<size_t>{64, 64, 64, 20}));
  EXPECT_EQ(access::chain_length(q), 1u);
}

TEST(VarSpscQueue, MarksAndEmptyRelease) {
  var_spsc_queue q(64);
  auto empty = q.read_segments([](const void*, size_t) { ADD_FAILURE(); });
  EXPECT_EQ(empty.start, empty.end);
  q.release(empty);  // changes nothing
  EXPECT_EQ(q.unread_bytes(), 0u);
  {
    auto g = q.write_lock();
    EXPECT_EQ(q.writes_since_mark(), 0u);
    q.emplace_back_size<patterned>(20, 20u, 1u);
    q.emplace_back_size<patterned>(30, 30u, 2u);
    EXPECT_EQ(q.writes_since_mark(), 50u);
    q.mark_write();
    EXPECT_EQ(q.writes_since_mark(), 0u);
  }
  EXPECT_EQ(q.unread_bytes(), 50u);
  EXPECT_EQ(drain(q).size(), 50u);
  EXPECT_EQ(q.unread_bytes(), 0u);
}

TEST(VarSpscQueue, MoveTakesTheStream) {
  var_spsc_queue a(64);
  put(a, 100, 3);
  var_spsc_queue b(std::move(a));
  EXPECT_EQ(drain(b), expected_bytes(100, 3));
  put(b, 10, 4);
  EXPECT_EQ(drain(b), expected_bytes(10, 4));
}

TEST(VarSpscQueueDeathTest, ReleaseOutOfOrderEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  var_spsc_queue q(64);
  put(q, 16, 1);
  EXPECT_DEATH(q.release({8, 16}), "read == m.start");
  EXPECT_DEATH(q.release({0, 1000}), "m.end <= w.write_index_");
}

// Two producers serialised by the write lock and one consumer shipping
// segments: every record arrives whole, each producer's in order, none lost.
TEST(VarSpscQueueStress, ProducersAndConsumerKeepEveryRecord) {
  var_spsc_queue q(256);
  constexpr uint32_t per_producer = 50'000;
  auto produce = [&](uint32_t who) {
    for (uint32_t i = 0; i < per_producer; ++i) {
      uint32_t len = 8 + (i * 7 + who) % 90;  // 8..97 bytes, many crossings
      auto g = q.write_lock();
      q.emplace_back_size<patterned>(len, len, who << 24 | i);
    }
  };
  std::thread p0(produce, 0), p1(produce, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<unsigned char> pending;
  uint32_t next_seq[2] = {0, 0};
  bool ok = true;
  while ((next_seq[0] < per_producer || next_seq[1] < per_producer) && ok &&
         std::chrono::steady_clock::now() < deadline) {
    auto bytes = drain(q);
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    size_t pos = 0;
    while (ok && pending.size() - pos >= 8) {
      uint32_t len, tag;
      std::memcpy(&len, &pending[pos], 4);
      std::memcpy(&tag, &pending[pos + 4], 4);
      if (len < 8 || len > 97) {
        ok = false;
        break;
      }
      if (pending.size() - pos < len) break;
      uint32_t who = tag >> 24, seq = tag & 0xFFFFFF;
      ok = who < 2 && seq == next_seq[who] &&
           std::memcmp(&pending[pos], expected_bytes(len, tag).data(), len) == 0;
      if (ok) ++next_seq[who];
      pos += len;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(pos));
  }
  p0.join();
  p1.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(next_seq[0], per_producer);
  EXPECT_EQ(next_seq[1], per_producer);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(access::chain_length(q), 1u);
}

}  // namespace
