// Restarted writes on the real write road (data store, device, pool, driver
// double, transport double): a write that loses its quorum after it was
// acknowledged waits for its set's resync and is sent again, whole or as
// the pieces newer writes left of it; a write behind a resync's lock waits
// for the grant; a write waiting for pool room gives way to a flush of its
// set; a write whose pages went back early reads its data back from the
// replica that has it. Checks look at what the replicas received, the
// kernel's answers and that nothing is left behind.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/read_replicas.h"
#include "coordinator/write_road_test_util.h"
#include "runtime/checksum.h"

namespace {

using namespace coordinator_testing;
constexpr uint64_t KiB = 1024;

void expect_clean(write_fx& f) {
  f.drain();
  EXPECT_TRUE(f.dev->mounted_cache_.empty());
  EXPECT_EQ(f.locks_held(), 0u);
  EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before);
  EXPECT_EQ(f.pool.log_space_pool().allocated_unsafe(), 0u);
}

// A notice to one write (by the machine id its messages carry).
void tell(write_fx& f, uint64_t sm_id, sm::Event e, std::vector<uint32_t> nodes) {
  for (uint32_t n : nodes)
    (void)StateMachine::send_to_sm_id_if_accepted(sm_id, e, reinterpret_cast<void*>(uintptr_t(n)));
  f.drain();
}

// The client bytes and the block checksums a data message carries.
struct carried {
  uint64_t offset;
  std::vector<uint8_t> bytes;
  bool sums_match;
};
carried payload(const td::sent& m) {
  const net::rdwr_req_body b = write_fx::body(m);
  const size_t len = size_t(b.size_.to_int());
  const size_t blocks = len / 4096;
  const size_t head = write_fx::body_at(m) + b.size();
  carried c{b.offset_.to_ulong(), {}, false};
  if (m.whole.size() != head + 4 * blocks + len) return c;
  c.bytes.assign(m.whole.begin() + long(head + 4 * blocks), m.whole.end());
  std::vector<BlockChecksum> sums(blocks);
  iovec v{c.bytes.data(), len};
  Checksum::instance()->calculate_block(sums.data(), &v, 1, len, false);
  c.sums_match = std::memcmp(m.whole.data() + head, sums.data(), 4 * blocks) == 0;
  return c;
}

// ---- overwrites while the write waited -------------------------------------------

// A 16 KiB write on nodes 2, 3 and 4 (this node, 1, holds no replica) is
// acknowledged and cached; newer writes may cut it; then 3 and 4 go down
// before it is durable there, so it waits for a resync of its set, which
// succeeds: the write sends what is still its own to 3 and 4 again.
TEST(WriteRestart, OverwrittenWhileWaiting) {
  struct row {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> newer;  // (offset, size) written after it
    std::vector<io::range> resent;                     // ranges sent again, in order
  };
  const row rows[] = {
      {"still cached whole: sent again whole", {}, {io::range(io::off(0), io::off(16 * KiB))}},
      {"split in two: two children with exactly their slices",
       {{4 * KiB, 4096}},
       {io::range(io::off(0), io::off(4 * KiB)), io::range(io::off(8 * KiB), io::off(16 * KiB))}},
      {"trimmed at its end: one child", {{12 * KiB, 8192}}, {io::range(io::off(0), io::off(12 * KiB))}},
      {"fully overwritten: nothing sent", {{0, 16 * KiB}}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f(road_options{.sets = {{2, 3, 4}}});
    ASSERT_TRUE(f.ok);
    const uint64_t a = f.submit(W, 0, 16 * KiB);
    ASSERT_EQ(f.kernel.answers(a), std::vector<int32_t>{0});
    const uint64_t a_id = f.body(f.writes()[0]).ts_.sm_id();
    const net::Timestamp a_ts = f.body(f.writes()[0]).ts_;
    for (auto [off, size] : r.newer) EXPECT_EQ(f.kernel.answers(f.submit(W, off, size)), std::vector<int32_t>{0});
    const size_t sent_before = f.writes().size();

    // Durable on 2 only; 3 and 4 went down: below quorum.
    tell(f, a_id, sm::flush_complete, {2});
    tell(f, a_id, sm::node_down, {3, 4});
    EXPECT_EQ(f.writes().size(), sent_before);
    f.transport->set_script(net::node_id(3), td::script{td::answer::hold});
    f.resync_outcome(sm::resync_success);

    // What goes out again: to 3 and 4 only, each piece from its place in
    // the first write's pages, with its version and time.
    const std::vector<td::sent> all = f.writes();
    std::vector<td::sent> again(all.begin() + long(sent_before), all.end());
    ASSERT_EQ(again.size(), 2 * r.resent.size());
    std::set<uint64_t> ids;
    for (size_t i = 0; i < again.size(); ++i) {
      const td::sent& m = again[i];
      EXPECT_TRUE(m.node.val_ == 3 || m.node.val_ == 4) << m.node.val_;
      const net::rdwr_req_body b = f.body(m);
      EXPECT_EQ(b.ts_.version_, a_ts.version_);
      EXPECT_EQ(b.ts_.time_, a_ts.time_);
      ids.insert(b.ts_.sm_id());
      const carried c = payload(m);
      EXPECT_TRUE(c.sums_match);
      bool known = false;
      for (const io::range& want : r.resent) {
        if (c.offset != want.start().to_ulong()) continue;
        known = true;
        ASSERT_EQ(c.bytes.size(), want.len().to_ulong());
        EXPECT_EQ(std::memcmp(c.bytes.data(), f.data[a].data() + c.offset, c.bytes.size()), 0);
      }
      EXPECT_TRUE(known) << "offset " << c.offset;
    }
    const bool split = r.resent.size() != 1 || r.resent[0] != io::range(io::off(0), io::off(16 * KiB));
    if (!r.resent.empty()) {
      EXPECT_EQ(ids.size(), r.resent.size());
    }
    if (split && !r.resent.empty()) {
      EXPECT_EQ(ids.count(a_id), 0u) << "children send, not the write";
      // Each child holds exactly its slice of the lock while node 3's
      // answer is held.
      std::vector<io::range> locked;
      f.dev->lock_map_.for_each_entry([&](const tq::brlock& e) { locked.push_back(e.range()); });
      EXPECT_EQ(locked, r.resent);
    }
    while (f.transport->held_count() != 0) f.transport->release_held(0);
    f.drain();
    EXPECT_EQ(f.kernel.answers(a), std::vector<int32_t>{0}) << "answered once";
    // Everything written reports flushed on every node; the first write
    // ends only after its children.
    f.notify(sm::flush_complete, {2, 3, 4});
    expect_clean(f);
  }
}

// ---- a lock behind a resync's ---------------------------------------------------

// The first write waits for a resync with its lock stepped aside; a second
// write on the same blocks queues behind it, gives up its barriers and
// continues once the first write lets go after its restart.
TEST(WriteRestart, LockConflictWaitsForTheGrant) {
  write_fx f;
  ASSERT_TRUE(f.ok);
  const td::script fail_once{td::answer::fail, tq::Status::io_error, 0, 1};
  f.transport->set_script(net::node_id(2), fail_once);
  f.transport->set_script(net::node_id(3), fail_once);
  const uint64_t a = f.submit(W, 0, 8192);
  const uint64_t b = f.submit(W, 4096, 8192);
  EXPECT_TRUE(f.kernel.answers(a, false).empty());
  EXPECT_TRUE(f.kernel.answers(b, false).empty());
  EXPECT_EQ(f.kernel.reads().size(), 1u) << "the second write has not read its data";
  EXPECT_EQ(f.writes().size(), 3u);
  f.resync_outcome(sm::resync_success);
  EXPECT_EQ(f.kernel.answers(a), std::vector<int32_t>{0});
  EXPECT_EQ(f.kernel.answers(b), std::vector<int32_t>{0});
  EXPECT_EQ(f.kernel.reads().size(), 2u);
  std::map<uint64_t, size_t> per_offset;
  for (auto& m : f.writes()) ++per_offset[f.body(m).offset_.to_ulong()];
  EXPECT_EQ(per_offset, (std::map<uint64_t, size_t>{{0, 5}, {4096, 3}}));
  f.notify(sm::flush_complete, {1, 2, 3});
  expect_clean(f);
}

// ---- a flush of the set while the write waits for pool room --------------------

TEST(WriteRestart, SetFlushWithdrawsAWaitForPoolRoom) {
  struct row {
    const char* name;
    bool log_room;  // waits for a log record (else for pages)
  };
  for (const row& r : {row{"waiting for log room", true}, row{"waiting for pages", false}}) {
    SCOPED_TRACE(r.name);
    write_fx f;
    ASSERT_TRUE(f.ok);
    // Take what the write needs.
    std::vector<rm::reservation> records;
    std::vector<iovec> pages;
    if (r.log_room) {
      for (;;) {
        records.emplace_back();
        if (!f.pool.log_try_reserve(records.back())) break;
      }
      records.pop_back();
    } else {
      // One page held is enough for a write as large as the whole pool
      // to wait (pages parked on other threads' lists come back to it).
      iovec v{};
      ASSERT_TRUE(f.pool.try_alloc(&v, 1));
      pages.push_back(v);
    }
    const uint32_t size = r.log_room ? 8192 : uint32_t(f.pool.max_allocs() * 4096);
    const uint64_t u = f.submit(W, 0, size);
    EXPECT_TRUE(f.kernel.answers(u, false).empty());
    EXPECT_TRUE(f.kernel.reads().empty());
    // A flush of the set waits for the writes inside its write barrier.
    auto* waiter = new sm::testing::Recorder();
    waiter->send_start_event(sm::create, nullptr);
    f.drain();
    f.sets[0]->write_barrier_.wait(*waiter, sm::success, 0);
    f.drain();
    EXPECT_EQ(waiter->log.size(), 1u) << "the write holds the set's write barrier";
    // A flush of another set leaves it waiting.
    f.dev->send_to_active_requests(sm::rset_flush, dm::rset_id(1));
    f.drain();
    EXPECT_EQ(waiter->log.size(), 1u);
    EXPECT_EQ(f.locks_held(), 1u);
    // A flush of its set: it withdraws, leaves the barrier and waits anew.
    f.dev->send_to_active_requests(sm::rset_flush, dm::rset_id(0));
    f.drain();
    ASSERT_EQ(waiter->log.size(), 2u);
    EXPECT_EQ(waiter->log[1].event, sm::success);
    EXPECT_TRUE(f.kernel.answers(u, false).empty());
    // Room again: the write goes on from where it restarted.
    for (auto& res : records) f.pool.log_space_pool().release(res);
    for (auto& v : pages) f.pool.free(&v, 1);
    f.drain();
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    EXPECT_EQ(f.kernel.reads().size(), 1u);
    EXPECT_EQ(f.writes().size(), 3u);
    f.notify(sm::flush_complete, {1, 2, 3});
    waiter->release();
    expect_clean(f);
  }
}

// ---- data read back after an early release --------------------------------------

// This node wrote the data back, so the pages went early; then 2 and 3 went
// down. After the resync the write reads its data back from node 1 and
// sends a copy to each node, never through a proxy; if the copy read back
// is older than the write, the remaining nodes fail and the write waits
// again.
TEST(WriteRestart, DataReadBackForTheNodesStillToWrite) {
  struct row {
    const char* name;
    bool stale_copy;
  };
  for (const row& r : {row{"a current copy is sent to each node", false},
                       row{"an older copy fails the remaining nodes", true}}) {
    SCOPED_TRACE(r.name);
    write_fx f(road_options{.proxy_capability = true, .proxy_volume = true});
    ASSERT_TRUE(f.ok);
    read_replicas replicas(*f.transport);
    const uint64_t a = f.submit(W, 0, 8192);
    ASSERT_EQ(f.kernel.answers(a), std::vector<int32_t>{0});
    const td::sent first = f.writes()[0];
    const uint64_t a_id = f.body(first).ts_.sm_id();
    const net::Timestamp written = f.body(first).ts_;
    const net::Timestamp ts = read_replicas::ts(written.version_, written.time_ - (r.stale_copy ? 1 : 0));
    for (uint64_t off : {0ul, 4096ul})
      replicas.put(1, off, std::vector<uint8_t>(f.data[a].begin() + long(off), f.data[a].begin() + long(off + 4096)),
                   ts);
    tell(f, a_id, sm::flush_complete, {1});
    EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before) << "the pages went early";
    tell(f, a_id, sm::node_down, {2, 3});
    const size_t sent_before = f.writes().size();
    testing::internal::CaptureStderr();
    f.resync_outcome(sm::resync_success);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<td::sent> all = f.writes();
    std::vector<td::sent> again(all.begin() + long(sent_before), all.end());
    std::vector<uint32_t> reads_from;
    for (auto& m : f.transport->sent_messages())
      if (m.id == MsgId::read) reads_from.push_back(m.node.val_);
    EXPECT_EQ(reads_from, std::vector<uint32_t>{1});
    if (r.stale_copy) {
      EXPECT_TRUE(again.empty());
      EXPECT_NE(err.find("Failed to recover async write data dev 42 off 0 len 8192 status -5"), std::string::npos)
          << err;
      f.resync_outcome(sm::resync_failure);
    } else {
      std::set<uint32_t> to;
      for (const td::sent& m : again) {
        to.insert(m.node.val_);
        EXPECT_TRUE(f.targets(m).empty()) << "no proxy";
        const carried c = payload(m);
        EXPECT_TRUE(c.sums_match);
        EXPECT_EQ(c.bytes, f.data[a]);
        EXPECT_EQ(f.body(m).ts_.time_, f.body(first).ts_.time_);
      }
      EXPECT_EQ(to, (std::set<uint32_t>{2, 3}));
      EXPECT_EQ(again.size(), 2u);
      tell(f, a_id, sm::flush_complete, {2, 3});
    }
    EXPECT_EQ(f.kernel.answers(a), std::vector<int32_t>{0}) << "answered once, early";
    expect_clean(f);
  }
}

}  // namespace

// ---- the device goes away while a write waits -------------------------------------

TEST(WriteRestart, DeviceGoneWhileWaiting) {
  {
    // Never acknowledged: its caller learns it failed, not 0.
    SCOPED_TRACE("a write below its quorum is answered -5");
    write_fx f;
    ASSERT_TRUE(f.ok);
    const td::script fail{td::answer::fail, tq::Status::io_error, 0, 0};
    f.transport->set_script(net::node_id(2), fail);
    f.transport->set_script(net::node_id(3), fail);
    const uint64_t u = f.submit(W, 0, 8192);
    EXPECT_TRUE(f.kernel.answers(u, false).empty());
    f.dev->publish(repl::coordinator::DeviceState::make(*f.dev->state(), f.view.device_state(f.vol), true));
    f.resync_outcome(sm::resync_success);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{-5});
    EXPECT_EQ(f.writes().size(), 3u) << "not sent again";
    expect_clean(f);
  }
  {
    // Acknowledged and cut by a newer write; the device goes while the
    // restarted write waits for its lock behind a third write: it ends
    // without children.
    SCOPED_TRACE("a cut write finds no instance for its pieces");
    write_fx f(road_options{.sets = {{2, 3, 4}}});
    ASSERT_TRUE(f.ok);
    const uint64_t a = f.submit(W, 0, 16 * KiB);
    const uint64_t a_id = f.body(f.writes()[0]).ts_.sm_id();
    EXPECT_EQ(f.kernel.answers(f.submit(W, 4 * KiB, 4096)), std::vector<int32_t>{0});
    f.transport->set_script(net::node_id(2), td::script{td::answer::hold});
    const uint64_t c = f.submit(W, 8 * KiB, 4096);
    tell(f, a_id, sm::flush_complete, {2});
    tell(f, a_id, sm::node_down, {3, 4});
    const size_t sent_before = f.writes().size();
    f.resync_outcome(sm::resync_success);
    f.dev->publish(repl::coordinator::DeviceState::make(*f.dev->state(), f.view.device_state(f.vol), true));
    f.transport->set_script(net::node_id(2), td::script{});
    while (f.transport->held_count() != 0) f.transport->release_held(0);
    f.drain();
    EXPECT_EQ(f.kernel.answers(c), std::vector<int32_t>{0});
    EXPECT_EQ(f.writes().size(), sent_before) << "no piece sent again";
    f.notify(sm::flush_complete, {2, 3, 4});
    EXPECT_EQ(f.kernel.answers(a), std::vector<int32_t>{0});
    expect_clean(f);
  }
}

// ---- a stale version and a new membership ----------------------------------------

// Nodes 1 and 2 make a FUA write durable; node 3 answers that it holds a
// newer cluster version, whose membership is 2, 3 and 4. The write waits
// for that version and restarts on it: node 2 keeps its mark at its new
// slot, node 1's goes with it, node 3's stale answer is forgotten, and the
// write goes to 3 and 4 only, with the new version.
TEST(WriteRestart, StaleVersionRestartsOnTheNewMembership) {
  write_fx f;
  ASSERT_TRUE(f.ok);
  const rset_instance_ref old = f.sets[0]->get_instance();
  const cdb::version newer = old->version() + 1;
  f.transport->set_script(net::node_id(3), td::script{td::answer::stale, tq::Status::io_error, newer, 1});
  const uint64_t u = f.submit(W, 0, 8192, 2 /* fua */);
  EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0}) << "durable on a quorum";
  ASSERT_EQ(f.writes().size(), 3u);

  dm::node_list next;
  for (uint32_t n : {2, 3, 4}) next.push_back(n);
  rset_instance_ref base(new ReplicationSetInstance(f.sets[0], *f.dev->state(), record({4, 3, 2}, {4, 3, 2}), next,
                                                    {}),
                         tq::ref_action::adopt);
  f.sets[0]->set_instance(rset_instance_ref(new ReplicationSetInstance(*base, newer), tq::ref_action::adopt));
  f.resync_outcome(sm::version_change);

  const std::vector<td::sent> all = f.writes();
  std::vector<uint32_t> to;
  for (size_t i = 3; i < all.size(); ++i) {
    to.push_back(all[i].node.val_);
    EXPECT_EQ(wire::load<msg_hdr>(all[i].body.data()).cluster_version_, newer);
    const carried c = payload(all[i]);
    EXPECT_TRUE(c.sums_match);
    EXPECT_EQ(c.bytes, f.data[u]);
  }
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0}) << "answered once";
  expect_clean(f);
}

// ---- a message still held when the write is sent again ---------------------------

// Node 1's target keeps the message it got (as its dirty buffer) while the
// write is sent again: after a stale answer on a newer membership, after
// its proxy failed (a head with one target fewer), or whole after a resync.
// What each kept message carries stays as it was sent, and a message sent
// again never shares the iovecs or head of one still held. Once the kept
// messages go, the pages go back to the pool.
TEST(WriteRestart, AMessageStillHeldIsNeverRewritten) {
  struct row {
    const char* name;
    road_options opts;
    std::map<uint32_t, td::script> scripts;
    bool stale_on_3;                      // node 3 names the next version once
    std::function<void(write_fx&)> then;  // what makes the write go out again
    size_t first_sends;                   // messages of the first send
    std::vector<uint32_t> flushed;
  };
  const td::script fail_once{td::answer::fail, tq::Status::io_error, 0, 1};
  const td::script fail{td::answer::fail, tq::Status::io_error, 0, 0};
  const road_options proxy{.sets = {{1, 2, 3}}, .proxy_capability = true, .proxy_volume = true};
  const auto new_membership = [](write_fx& f) {
    const cdb::version newer = f.sets[0]->get_instance()->version() + 1;
    dm::node_list next;
    for (uint32_t n : {2, 3, 4}) next.push_back(n);
    rset_instance_ref base(new ReplicationSetInstance(f.sets[0], *f.dev->state(), record({4, 3, 2}, {4, 3, 2}),
                                                      next, {}),
                           tq::ref_action::adopt);
    f.sets[0]->set_instance(rset_instance_ref(new ReplicationSetInstance(*base, newer), tq::ref_action::adopt));
    f.resync_outcome(sm::version_change);
  };
  const row rows[] = {
      {"stale on node 3: restarted on the newer membership",
       {},
       {},
       true,
       new_membership,
       3,
       {}},
      {"the proxy failed: node 2 proxies for node 3", proxy, {{1, fail}}, false, nullptr, 1, {2, 3}},
      {"below quorum, the resync succeeds: sent again whole",
       {},
       {{2, fail_once}, {3, fail_once}},
       false,
       [](write_fx& f) { f.resync_outcome(sm::resync_success); },
       3,
       {1, 2, 3}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f(r.opts);
    ASSERT_TRUE(f.ok);
    f.transport->keep_copies(true);
    for (auto& [n, s] : r.scripts) f.transport->set_script(net::node_id(n), s);
    if (r.stale_on_3)
      f.transport->set_script(net::node_id(3), td::script{td::answer::stale, tq::Status::io_error,
                                                          f.sets[0]->get_instance()->version() + 1, 1});
    const uint64_t u = f.submit(W, 0, 16 * KiB, 2 /* fua */);
    if (r.then) r.then(f);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});

    std::vector<rpc> kept;
    for (rpc& m : f.transport->kept()) {
      const MsgId id = MsgId(wire::load<uint32_t>(m.data()));
      if (id == MsgId::write || id == MsgId::write_proxy) kept.push_back(m);
    }
    const std::vector<td::sent> sent = f.writes();
    ASSERT_EQ(kept.size(), sent.size());
    ASSERT_GT(sent.size(), r.first_sends) << "sent again";
    for (size_t i = 0; i < kept.size(); ++i) {
      std::vector<uint8_t> now;
      for (int v = 0; v < kept[i].msg().iovcnt(); ++v) {
        const auto* p = static_cast<const uint8_t*>(kept[i].msg().iov()[v].iov_base);
        now.insert(now.end(), p, p + kept[i].msg().iov()[v].iov_len);
      }
      EXPECT_EQ(now, sent[i].whole) << "message " << i << " to node " << sent[i].node.val_;
      if (i < r.first_sends) continue;
      EXPECT_NE(kept[i].msg().iov(), kept[0].msg().iov()) << "message " << i;
      EXPECT_NE(kept[i].msg().iov()[0].iov_base, kept[0].msg().iov()[0].iov_base) << "message " << i;
    }
    kept.clear();
    f.transport->drop_kept();
    if (!r.flushed.empty()) f.notify(sm::flush_complete, r.flushed);
    expect_clean(f);
    EXPECT_EQ(f.kernel.answers(u).size(), 1u);
  }
}
