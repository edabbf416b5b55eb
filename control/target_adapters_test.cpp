// The target datastore's adapters: write-done batchers over WriteDone
// between real messengers (node 2 plays the target that batches, nodes 0 and
// 1 the coordinators that count what arrives), and the replica-add record
// store over a system monitor in a private directory.
#include "control/target_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "control/monitor_test_util.h"
#include "control/system_monitor.h"
#include "coordinator/write_done.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/request_bodies.h"
#include "runtime/tq_rcu.h"

namespace {

using namespace messenger_testing;

// The sending node; the cluster's nodes are 0, 1 and 2.
constexpr size_t target = 2;

// Only the offset varies between records; the timestamp is fixed because the batch rows check
// sizes, not contents.
io::wb_done record_for(uint64_t offset) {
  net::Timestamp ts;
  ts.version_ = 1;
  ts.time_ = 5;
  ts.set_sm_id(7);
  return io::wb_done(io::off(offset), ts);
}

// What reached a coordinator node: one entry per batch.
struct batch {
  // Index of the coordinator that received the batch, not of its sender.
  size_t node;
  MsgId id;
  // Payload length from the request header. A record takes 32 bytes, so 16 records show as 512.
  uint32_t bytes;
  friend bool operator==(const batch&, const batch&) = default;
};
// Lets gtest print a readable batch when a comparison fails.
std::ostream& operator<<(std::ostream& o, const batch& b) {
  return o << "{node " << b.node << " msg " << unsigned(b.id) << " bytes " << b.bytes << "}";
}

// The batchers' timer wheel runs on a clock the rows move by hand.
std::atomic<int64_t> wheel_ns{1'000'000'000};
// The rows share this clock and it only moves forward, so a row may rely on elapsed time but not
// on absolute values.
tq::timer_list::time_point wheel_now() { return tq::timer_list::time_point(std::chrono::nanoseconds(wheel_ns.load())); }

// A three-node cluster with the batcher pair on the target node. Handlers on the other two nodes
// append to got under lock while the test thread reads copies of it. Teardown order matters:
// batchers, then machines, then messengers, then the wheel.
struct fixture {
  tq::timer_list wheel{&wheel_now};  // outlives the machines that arm it
  std::mutex lock;
  std::vector<batch> got;
  std::unique_ptr<Cluster> c;
  repl::target::DoneBatchers b;

  fixture() {
    // With no thread of its own the wheel fires timers only when forward() advances it, which
    // keeps the idle-flush row independent of real time.
    wheel.init_without_thread();
    ClusterOptions o;
    o.nodes = 3;
    o.workers = 3;
    o.before_init = [this](size_t i, Messenger& msgr) {
      // The target only sends batches, so it needs no handler for them.
      if (i == target) return;
      Messenger* mp = &msgr;
      for (MsgId id : {MsgId::flush_done, MsgId::writeback_done})
        msgr.register_handler(id, Messenger::Handler{Messenger::null_classify, [this, mp, i, id](rpc::uptr msg) {
                                                       net::write_done_req hdr(MsgId::null, 0, 0);
                                                       // Overwrites the placeholder header built above.
                                                       // Copying instead of casting means the message
                                                       // buffer's alignment does not matter.
                                                       std::memcpy(&hdr, msg->data(), sizeof(hdr));
                                                       {
                                                         // The inner scope drops the lock before the reply is
                                                         // sent.
                                                         std::lock_guard g(lock);
                                                         got.push_back({i, id, hdr.data_len_});
                                                       }
                                                       // The reply is needed for teardown: a machine
                                                       // reaches its end state only once its last batch is
                                                       // answered.
                                                       rpc reply = Messenger::make_reply_msg(tq::Status::ok);
                                                       mp->send_response(reply, msg->header(), msg->msg_id());
                                                     }});
    };
    c = std::make_unique<Cluster>(o);
    // The aliasing constructor with an empty owner gives a pointer that owns nothing. The cluster
    // keeps the messenger, so it must outlive both machines.
    b = make_target_done_batchers(
        std::shared_ptr<repl::NodeTransport>(std::shared_ptr<repl::NodeTransport>(), &(*c)[target]),
        WriteDoneBatcher::writeback_done_idle_flush, &wheel);
  }
  ~fixture() {
    // The machines end once their last batch is answered; only then may
    // the messengers go.
    std::vector<WriteDone*> machines;
    for (auto* w : {b.flush_done.get(), b.writeback_done.get()}) {
      WriteDone* m = &static_cast<WriteDoneBatcher*>(w)->machine();
      // Taken before the batchers go, since their destructors drop their own references and
      // state() is still polled afterwards.
      m->add_ref();
      machines.push_back(m);
    }
    // Destroys both batchers, and their destructors flush what is pending and queue the destroy
    // event.
    b = {};
    for (WriteDone* m : machines) {
      EXPECT_TRUE(wait_until([&] { return m->state() == sm::end; }));
      // Balances the add_ref() above, once the machine has nothing left to do.
      m->release();
    }
    c.reset();
    // Last, because a machine may have a timer armed on the wheel until it ends.
    wheel.shutdown();
  }
  void forward(std::chrono::milliseconds d) {
    // The clock moves first, so the wheel advances to the new time and runs what has fallen due.
    wheel_ns += std::chrono::nanoseconds(d).count();
    wheel.advance(wheel_now());
  }
  std::vector<batch> batches() {
    // Returns a copy, so callers can sort or compare it while handlers go on appending.
    std::lock_guard g(lock);
    return got;
  }
  // Waits until `n` batches arrived, then a little longer for any extra one.
  std::vector<batch> wait_for(size_t n) {
    EXPECT_TRUE(wait_until([&] { return batches().size() >= n; })) << "only " << batches().size();
    // Without this pause a surplus batch that arrives late would go unnoticed by the exact
    // comparisons.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return batches();
  }
};

struct row {
  const char* name;
  std::function<void(fixture&)> run;
};

TEST(TargetDoneBatchers, OverWriteDoneBetweenMessengers) {
  const row rows[] = {
      {"flush-done: the 16th record sends one 512-byte batch of message 6; the 17th waits for flush_node",
       [](fixture& f) {
         // 16 records of 32 bytes make exactly 512, so the last push fills the batch and no flush
         // call is needed.
         for (int i = 0; i < 16; ++i) f.b.flush_done->push_back(net::node_id(1), record_for(i));
         EXPECT_EQ(f.wait_for(1), (std::vector<batch>{{1, MsgId::flush_done, 512}}));
         f.b.flush_done->push_back(net::node_id(1), record_for(16));
         // Proving that nothing was sent takes a real wait, long enough for a wrongly sent batch
         // to arrive.
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_EQ(f.batches().size(), 1u);
         f.b.flush_done->flush_node(net::node_id(1));
         EXPECT_EQ(f.wait_for(2),
                   (std::vector<batch>{{1, MsgId::flush_done, 512}, {1, MsgId::flush_done, 32}}));
       }},
      {"writeback-done: 128 records make one 4096-byte batch of message 23", [](fixture& f) {
         // 127 records come to 4064 bytes, one record short of the 4096 limit.
         for (int i = 0; i < 127; ++i) f.b.writeback_done->push_back(net::node_id(0), record_for(i));
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_TRUE(f.batches().empty());
         f.b.writeback_done->push_back(net::node_id(0), record_for(127));
         EXPECT_EQ(f.wait_for(1), (std::vector<batch>{{0, MsgId::writeback_done, 4096}}));
       }},
      {"writeback-done records that fill no batch leave on their own after the idle delay, flush-done ones do not",
       [](fixture& f) {
         using namespace std::chrono_literals;
         // A coordinator holds each write's pages until this notice: 1 MiB
         // writes never gather 128 records before its pool runs dry.
         for (int i = 0; i < 3; ++i) f.b.writeback_done->push_back(net::node_id(0), record_for(i));
         f.b.writeback_done->push_back(net::node_id(1), record_for(0));
         for (int i = 0; i < 3; ++i) f.b.flush_done->push_back(net::node_id(1), record_for(i));
         // 10 ms of the 20 ms delay: too early for any idle flush.
         f.forward(WriteDoneBatcher::writeback_done_idle_flush / 2);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_TRUE(f.batches().empty());
         // Another 40 ms brings the total to 50 ms, well past the delay for both nodes' batches.
         f.forward(WriteDoneBatcher::writeback_done_idle_flush + 20ms);
         std::vector<batch> got = f.wait_for(2);
         // The two nodes handle their batches independently, so arrival order is not fixed;
         // sorting by node makes the comparison stable.
         std::sort(got.begin(), got.end(), [](const batch& a, const batch& b) { return a.node < b.node; });
         EXPECT_EQ(got, (std::vector<batch>{{0, MsgId::writeback_done, 96}, {1, MsgId::writeback_done, 32}}));
         // Quiet again: nothing more, however long; flush-done waits for its
         // batch to fill or to be asked for (the datastore's 10 s timer).
         f.forward(60s);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         // Still the two writeback-done batches: the three flush-done records have now sat for
         // over a minute of wheel time.
         EXPECT_EQ(f.batches().size(), 2u);
         f.b.flush_done->flush_node(net::node_id(1));
         // Arrivals are appended, so back() is the batch just flushed: 3 records of 32 bytes.
         EXPECT_EQ(f.wait_for(3).back(), (batch{1, MsgId::flush_done, 96}));
       }},
      {"flush_all sends every node's pending batch", [](fixture& f) {
         f.b.writeback_done->push_back(net::node_id(0), record_for(0));
         f.b.writeback_done->push_back(net::node_id(1), record_for(0));
         f.b.writeback_done->push_back(net::node_id(1), record_for(1));
         f.b.writeback_done->flush_all();
         std::vector<batch> got = f.wait_for(2);
         std::sort(got.begin(), got.end(), [](const batch& a, const batch& b) { return a.node < b.node; });
         // One record for node 0 and two for node 1, hence 32 and 64 bytes.
         EXPECT_EQ(got, (std::vector<batch>{{0, MsgId::writeback_done, 32}, {1, MsgId::writeback_done, 64}}));
       }},
      {"destroy sends what is pending; later records, flushes and a second destroy do nothing", [](fixture& f) {
         for (int i = 0; i < 3; ++i) f.b.flush_done->push_back(net::node_id(1), record_for(i));
         f.b.flush_done->destroy();
         // All 96 bytes arrive although no flush was called: destroy() flushes before it queues
         // the destroy event.
         EXPECT_EQ(f.wait_for(1), (std::vector<batch>{{1, MsgId::flush_done, 96}}));
         f.b.flush_done->push_back(net::node_id(1), record_for(9));
         f.b.flush_done->flush_all();
         f.b.flush_done->flush_node(net::node_id(1));
         f.b.flush_done->destroy();
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_EQ(f.batches().size(), 1u);
       }},
      {"a record for a node id beyond the machine's table is dropped, not a crash", [](fixture& f) {
         // The first id past the table, then a far larger one.
         f.b.writeback_done->push_back(net::node_id(WriteDone::max_nodes), record_for(0));
         f.b.writeback_done->push_back(net::node_id(~0u), record_for(0));
         // Would send a batch if either record had been filed under some valid node instead of
         // dropped.
         f.b.writeback_done->flush_all();
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_TRUE(f.batches().empty());
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh fixture for each row keeps batch counts from carrying over. It is declared after the
    // trace, so failures in its teardown also name the row.
    fixture f;
    r.run(f);
  }
}

// Producers on several threads while the batcher is destroyed: every record
// either arrives or is dropped, and nothing touches a freed machine (the
// address and thread sanitizers watch this one).
TEST(TargetDoneBatchers, ProducersRacingDestroy) {
  fixture f;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t)
    producers.emplace_back([&, t] {
      // Producers are RCU readers, as workers are: a node machine that
      // ends under them is freed only after they pass a quiescent state.
      tq::rcu::register_thread();
      while (!go.load()) std::this_thread::yield();
      // Threads 0 and 2 both push to node 0 and thread 1 to node 1, so producers race each other
      // as well as destroy().
      for (int i = 0; i < 2000; ++i) {
        f.b.writeback_done->push_back(net::node_id(t % 2), record_for(i));
        // Announced between pushes, when this thread is no longer inside a batcher call.
        tq::rcu::quiescent_state();
      }
      tq::rcu::unregister_thread();
    });
  // Releases the producers together, after all of them have been created.
  go.store(true);
  // A short head start, so that destroy() tends to land while records are still being pushed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.b.writeback_done->destroy();
  // Once joined, no producer can add a record; the pause after it lets batches already sent
  // arrive.
  for (auto& p : producers) p.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint64_t bytes = 0;
  for (const batch& b : f.batches()) bytes += b.bytes;
  // At most 3 * 2000 * 32 = 192000 bytes, so no record is sent twice on the whole. There is no
  // lower bound, since how many are dropped depends on timing.
  EXPECT_LE(bytes, 3u * 2000u * sizeof(io::wb_done));
  // Batches carry whole records even when cut short by destroy().
  EXPECT_EQ(bytes % sizeof(io::wb_done), 0u);
}

// ---- the replica-add record store ----------------------------------------------

struct ReplAddStoreOverMonitor : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the directory outlasts the monitor,
  // and the monitor outlasts the store that refers to it.
  tq::testing::temp_dir dir;
  SystemMonitor mon;
  MonitorReplAddStore store{mon};
  void SetUp() override {
    mon.init(dir.path);
    ASSERT_EQ(mon.start(nullptr), 0);  // loads the replica-add records
  }
};

// Sets every field that same() compares, with mostly distinct values (clone_id 11, prev_clone_id
// 12), so that a field lost or swapped in conversion shows up.
repl::target::repl_add_record full_record(uint64_t dev, uint32_t rset) {
  repl::target::repl_add_record r;
  r.pool_id = 3;
  r.dev_id = dev;
  r.dest_id = dev + 100;
  r.clone_id = 11;
  r.prev_clone_id = 12;
  r.last_offset = 1 << 20;
  r.rset_id = rset;
  r.finished = 1;
  r.ts = net::Timestamp{7, 8, net::node_id(9), 10};
  return r;
}

// Compares field by field, except for the timestamp, which is compared as raw bytes.
bool same(const repl::target::repl_add_record& a, const repl::target::repl_add_record& b) {
  return a.pool_id == b.pool_id && a.dev_id == b.dev_id && a.dest_id == b.dest_id && a.clone_id == b.clone_id &&
         a.prev_clone_id == b.prev_clone_id && a.last_offset == b.last_offset && a.rset_id == b.rset_id &&
         a.finished == b.finished && std::memcmp(&a.ts, &b.ts, sizeof a.ts) == 0;
}

TEST_F(ReplAddStoreOverMonitor, RecordsGoToTheMonitorsTargetListWhole) {
  const repl::target::repl_add_record r = full_record(42, 1);
  ASSERT_EQ(store.put(r, false), tq::Status::ok);
  // Stored as a target record, every field kept, in the monitor's file.
  ASSERT_EQ(mon.repl_add_db().target_list().size(), 1u);
  EXPECT_TRUE(mon.repl_add_db().source_list().empty());
  EXPECT_EQ(mon.repl_add_db().target_list()[0].is_source, 0u);
  // A second database object reads the monitor's files afresh, which shows that the record reached
  // the disk and not just the monitor's memory.
  ReplAddStatDb again;
  again.init(dir.path, SystemMonitor::repladdfile, SystemMonitor::repladdfile_v2);
  auto [st, stored, found] = again.get_repl_add_target_status(42, 1);
  ASSERT_EQ(st, tq::Status::ok);
  ASSERT_TRUE(found);
  EXPECT_TRUE(same(MonitorReplAddStore::to_record(stored), r));

  struct lookup {
    const char* name;
    uint64_t dev;
    uint32_t rset;
    bool found;
  };
  // A source record of the same volume and set is another list's.
  ASSERT_EQ(mon.put_repl_add_src_status(MonitorReplAddStore::to_status(full_record(43, 0)), false), tq::Status::ok);
  // The misses differ from the stored key (42, 1) in the set alone, in the volume alone, or by
  // being in the source list.
  for (const lookup& l : {lookup{"the stored record", 42, 1, true}, lookup{"another set of the volume", 42, 0, false},
                          lookup{"another volume", 41, 1, false}, lookup{"only a source record", 43, 0, false}}) {
    SCOPED_TRACE(l.name);
    repl::target::repl_add_record out;
    // A marker value: still 999 afterwards means get() left out alone.
    out.dev_id = 999;
    // Starts as the opposite of the expected answer, so get() has to set it in both cases.
    bool f = !l.found;
    ASSERT_EQ(store.get(l.dev, l.rset, out, f), tq::Status::ok);
    EXPECT_EQ(f, l.found);
    if (l.found)
      EXPECT_TRUE(same(out, r));
    else
      EXPECT_EQ(out.dev_id, 999u) << "left as it was";
  }

  // Removing takes the (volume, set) whatever the other fields.
  repl::target::repl_add_record key;
  // Only the key is filled in; the other fields do not match the stored record, and the removal
  // must work all the same.
  key.dev_id = 42;
  key.rset_id = 1;
  ASSERT_EQ(store.put(key, true), tq::Status::ok);
  repl::target::repl_add_record out;
  // Starts true, so the false checked below must come from get(). A missing record is not an
  // error: the status is still ok.
  bool f = true;
  ASSERT_EQ(store.get(42, 1, out, f), tq::Status::ok);
  EXPECT_FALSE(f);
}

TEST_F(ReplAddStoreOverMonitor, AFailedWriteIsReturned) {
  // Takes the monitor's directory away after start, so the next write has nowhere to go.
  std::filesystem::remove_all(dir.path + "/sysmond");
  // The errno comes back negated through put(), neither swallowed nor replaced.
  EXPECT_EQ(store.put(full_record(42, 1), false), -ENOENT);
}

}  // namespace
