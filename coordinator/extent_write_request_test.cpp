// Extent writes of the control plane on the write road's rig: the data
// comes from the caller's buffer, nothing of the shared-memory pool is
// used, and the control plane hears of the write exactly once, after the
// write has answered and every piece has let go of the buffer.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/extent_write_request.h"
#include "coordinator/write_road_test_util.h"

namespace {

using namespace coordinator_testing;
using engine_testing::RecordingCluster;
constexpr uint64_t KiB = 1024;
constexpr uint64_t stripe = 512 * KiB;

struct extent_fx : write_fx {
  using write_fx::write_fx;
  std::vector<RecordingCluster::completion> completions(cdb::op_id op) const {
    std::vector<RecordingCluster::completion> v;
    for (const auto& c : cluster->completions())
      if (c.op == op) v.push_back(c);
    return v;
  }
  void write(io::off at, std::vector<uint8_t>& bytes, cdb::op_id op) {
    repl::coordinator::start_extent_write(*ds, dev.get(), io::range(at, io::len(int64_t(bytes.size()))),
                                          bytes.empty() ? nullptr : bytes.data(), op);
    drain();
  }
  // The machines the replicas were sent data by, by the offset they wrote.
  std::map<uint64_t, uint64_t> pieces() const {
    std::map<uint64_t, uint64_t> ids;
    for (auto& m : writes()) ids[body(m).offset_.to_ulong()] = body(m).ts_.sm_id();
    return ids;
  }
  // What the write-done handler tells a piece once the nodes flushed it.
  void flushed(uint64_t sm_id, std::vector<uint32_t> nodes) {
    for (uint32_t n : nodes)
      (void)StateMachine::send_to_sm_id_if_accepted(sm_id, sm::flush_complete, reinterpret_cast<void*>(uintptr_t(n)));
    drain();
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13 + i / 4096);
  return v;
}

// A write over a stripe boundary: two pieces, each sent from its blocks of
// the caller's buffer; the completion comes once, only when the second
// piece has also released the buffer; the pool is not touched throughout.
TEST(ExtentWrite, TwoPiecesCompleteOnceAfterBothReleasedTheBuffer) {
  for (const bool lower_first : {true, false}) {
    SCOPED_TRACE(lower_first ? "the write's own piece flushed first" : "its second piece flushed first");
    extent_fx f(road_options{.sets = {{1, 2, 3}, {1, 2, 3}}});
    ASSERT_TRUE(f.ok);
    const uint64_t locks = f.pool.lock_count();
    std::vector<uint8_t> bytes = pattern(16 * KiB, 7);
    const io::off at(stripe - 8 * KiB);
    f.write(at, bytes, 501);

    const auto msgs = f.writes();
    ASSERT_EQ(msgs.size(), 6u);
    for (const auto& m : msgs) {
      const net::rdwr_req_body b = f.body(m);
      EXPECT_EQ(b.size_.to_int(), int32_t(8 * KiB));
      EXPECT_EQ(b.repl_set_id_, dm::rset_id((b.offset_.to_ulong() / stripe) % 2));
      const size_t head = f.body_at(m) + b.size() + 4 * size_t(b.size_.to_int() / 4096);
      EXPECT_EQ(std::memcmp(m.whole.data() + head, bytes.data() + (b.offset_ - at).to_ulong(), 8 * KiB), 0);
    }
    EXPECT_TRUE(f.kernel.reads().empty());
    // Answered (both pieces cached), but the buffer is still in use.
    EXPECT_EQ(f.dev->mounted_cache_.size(), 2u);
    EXPECT_TRUE(f.completions(501).empty());
    EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before);
    EXPECT_EQ(f.pool.log_space_pool().allocated_unsafe(), 0u);

    const auto ids = f.pieces();
    ASSERT_EQ(ids.size(), 2u);
    const uint64_t first = lower_first ? ids.begin()->second : ids.rbegin()->second;
    const uint64_t second = lower_first ? ids.rbegin()->second : ids.begin()->second;
    f.flushed(first, {1, 2, 3});
    EXPECT_TRUE(f.completions(501).empty()) << "the other piece still holds the buffer";
    f.flushed(second, {1, 2, 3});
    const auto done = f.completions(501);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, tq::Status::ok);
    EXPECT_TRUE(f.dev->mounted_cache_.empty());
    EXPECT_EQ(f.locks_held(), 0u);
    EXPECT_EQ(f.pool.lock_count(), locks);
    EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before);
    EXPECT_EQ(f.pool.log_space_pool().allocated_unsafe(), 0u);
  }
}

// Extents the road cannot carry are refused before anything is sent, and
// a write on a device going away fails; each completes exactly once.
TEST(ExtentWrite, RefusedAndFailedWritesCompleteOnce) {
  struct row {
    const char* name;
    uint64_t offset;
    size_t size;
    bool no_buffer;
    bool device_going;
    tq::Status status;
  };
  const row rows[] = {
      {"part of a block", 0, 512, false, false, tq::Status::invalid_value},
      {"a block and a half", 0, 6 * KiB, false, false, tq::Status::invalid_value},
      {"no bytes", 0, 0, false, false, tq::Status::invalid_value},
      {"no buffer", 0, 4 * KiB, true, false, tq::Status::invalid_value},
      {"the device going away", stripe - 4 * KiB, 8 * KiB, false, true, tq::Status::io_error},
  };
  cdb::op_id op = 600;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    extent_fx f(road_options{.sets = {{1, 2, 3}, {1, 2, 3}}});
    ASSERT_TRUE(f.ok);
    if (r.device_going)
      f.dev->publish(repl::coordinator::DeviceState::make(*f.dev->state(), f.view.device_state(f.vol), true));
    std::vector<uint8_t> bytes = pattern(r.size, 3);
    repl::coordinator::start_extent_write(*f.ds, f.dev.get(), io::range(io::off(r.offset), io::len(int64_t(r.size))),
                                          r.no_buffer ? nullptr : bytes.data(), ++op);
    f.drain();
    const auto done = f.completions(op);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, r.status);
    EXPECT_TRUE(f.writes().empty());
    EXPECT_TRUE(f.dev->mounted_cache_.empty());
    EXPECT_EQ(f.locks_held(), 0u);
  }
  {
    SCOPED_TRACE("no device");
    extent_fx f;
    std::vector<uint8_t> bytes = pattern(4096, 1);
    repl::coordinator::start_extent_write(*f.ds, nullptr, io::range(io::off(0), io::len(4096)), bytes.data(), 700);
    ASSERT_EQ(f.completions(700).size(), 1u);
    EXPECT_EQ(f.completions(700)[0].status, tq::Status::no_entry);
  }
}


// An extent write acknowledged on nodes 2, 3 and 4 (this node holds no
// replica), then cut by newer client writes while it waits for a resync
// (3 and 4 went down before it was durable there): once the resync
// succeeds it sends what is still its own to 3 and 4 again, from the
// caller's buffer, with its first version and time. It never was in the
// write log, which a cut write otherwise always is. The control plane
// hears of it once, after the pieces sent again have let go of the buffer.
TEST(ExtentWrite, CutByNewerWritesWhileWaitingSendsItsOwnPiecesAgain) {
  struct row {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> newer;  // (offset, size) of client writes after it
    std::vector<io::range> resent;                     // ranges sent again
  };
  const row rows[] = {
      {"not cut: sent again whole", {}, {io::range(io::off(0), io::off(16 * KiB))}},
      {"split in two: two children with exactly their slices",
       {{4 * KiB, 4096}},
       {io::range(io::off(0), io::off(4 * KiB)), io::range(io::off(8 * KiB), io::off(16 * KiB))}},
      {"trimmed at its start: one child", {{0, 8192}}, {io::range(io::off(8 * KiB), io::off(16 * KiB))}},
      {"fully overwritten: nothing sent", {{0, 16 * KiB}}, {}},
  };
  cdb::op_id op = 800;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    extent_fx f(road_options{.sets = {{2, 3, 4}}});
    ASSERT_TRUE(f.ok);
    std::vector<uint8_t> bytes = pattern(16 * KiB, 11);
    f.write(io::off(0), bytes, ++op);
    ASSERT_EQ(f.writes().size(), 3u);
    const net::Timestamp ts = f.body(f.writes()[0]).ts_;
    const uint64_t id = ts.sm_id();
    for (auto [off, size] : r.newer) EXPECT_EQ(f.kernel.answers(f.submit(W, off, size)), std::vector<int32_t>{0});
    const size_t sent_before = f.writes().size();
    const uint64_t pool_pages = f.pool.allocated_unsafe();

    // Durable on 2 only; 3 and 4 went down: below quorum, it waits.
    f.flushed(id, {2});
    for (uint32_t n : {3u, 4u})
      (void)StateMachine::send_to_sm_id_if_accepted(id, sm::node_down, reinterpret_cast<void*>(uintptr_t(n)));
    f.drain();
    EXPECT_EQ(f.writes().size(), sent_before);
    f.transport->set_script(net::node_id(3), td::script{td::answer::hold});
    f.resync_outcome(sm::resync_success);

    const std::vector<td::sent> all = f.writes();
    const std::vector<td::sent> again(all.begin() + long(sent_before), all.end());
    ASSERT_EQ(again.size(), 2 * r.resent.size());
    std::set<uint64_t> senders;
    for (const td::sent& m : again) {
      EXPECT_TRUE(m.node.val_ == 3 || m.node.val_ == 4) << m.node.val_;
      const net::rdwr_req_body b = f.body(m);
      EXPECT_EQ(b.ts_.version_, ts.version_);
      EXPECT_EQ(b.ts_.time_, ts.time_);
      senders.insert(b.ts_.sm_id());
      const uint64_t at = b.offset_.to_ulong(), len = uint64_t(b.size_.to_int());
      EXPECT_TRUE(std::count(r.resent.begin(), r.resent.end(), io::range(io::off(at), io::off(at + len))) == 1)
          << at << "+" << len;
      const size_t head = f.body_at(m) + b.size() + 4 * size_t(len / 4096);
      ASSERT_EQ(m.whole.size(), head + len);
      EXPECT_EQ(std::memcmp(m.whole.data() + head, bytes.data() + at, len), 0) << "from the caller's buffer";
    }
    if (!r.resent.empty()) {
      EXPECT_EQ(senders.size(), r.resent.size()) << "one sender per piece";
    }
    if (r.resent.size() > 1 || (r.resent.size() == 1 && r.resent[0].len().to_ulong() < 16 * KiB)) {
      std::vector<io::range> locked;
      f.dev->lock_map_.for_each_entry([&](const tq::brlock& e) { locked.push_back(e.range()); });
      EXPECT_EQ(locked, r.resent) << "each child holds exactly its slice of the lock";
    }
    EXPECT_EQ(f.pool.allocated_unsafe(), pool_pages) << "the pieces sent again take no pool pages";
    if (!r.resent.empty()) {
      EXPECT_TRUE(f.completions(op).empty()) << "a piece still holds the caller's buffer";
    }

    while (f.transport->held_count() != 0) f.transport->release_held(0);
    f.drain();
    f.notify(sm::flush_complete, {2, 3, 4});
    const auto done = f.completions(op);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, tq::Status::ok);
    EXPECT_TRUE(f.dev->mounted_cache_.empty());
    EXPECT_EQ(f.locks_held(), 0u);
    EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before);
    EXPECT_EQ(f.pool.log_space_pool().allocated_unsafe(), 0u);
  }
}

}  // namespace
