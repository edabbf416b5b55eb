// The quiesce of a volume's I/O on the write road's rig (volume 7 over one
// set of nodes 1, 2 and 3, mounted here on node 1): who is flushed, when
// the control plane hears of it, that client writes wait out the hold, how
// the hold ends (timer, lift, timeout 0), the freeze and thaw around it
// (the freeze service's stand-in on a socket of the test) and the ways it
// fails. The engine runs on the test's thread; the freeze threads' events
// are waited for with a deadline.
#include "repair/quiesce_request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "repair/freeze_test_util.h"
#include "repair/quiesce_test_util.h"

namespace {

using namespace coordinator_testing;
using repair::testing::quiesce_rig;
using repair::testing::service;
using td = transport_double;

using flush_map = std::map<uint32_t, int>;
const std::vector<tq::Status> ok_once{tq::Status::ok};
const std::vector<tq::Status> failed_once{tq::Status::io_error};

TEST(Quiesce, NoDeviceIsNoEntry) {
  quiesce_rig f;
  repl::coordinator::DataStore::quiesce_args a;
  a.op_id = 5;
  EXPECT_EQ(f.ds->block_quiesce(99, a), tq::Status::no_entry);
  EXPECT_EQ(f.ds->block_unquiesce(99), tq::Status::no_entry);
  f.drain();
  EXPECT_TRUE(f.completions_of(5).empty());
}

// Timeout 0: every current node is flushed once, the report comes, then
// the hold ends at once; nothing is left on the device.
TEST(Quiesce, TimeoutZeroReportsThenEnds) {
  quiesce_rig f;
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.quiesce(11, 0), tq::Status::ok);
  EXPECT_EQ(f.flushes(), (flush_map{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(f.completions_of(11), ok_once);
  // The hold ended: a write goes through at once.
  const uint64_t u = f.submit(W, 0, 4096);
  EXPECT_EQ(f.write_messages(), 3u);
  f.notify(sm::flush_complete, {1, 2, 3});
  EXPECT_EQ(f.kernel.answers(u).size(), 1u);
  EXPECT_TRUE(f.pool_free());
}

// Writes issued during the hold wait until it ends, by its timer or by the
// control plane's lift; a lift before the quiesce is in place waits for it.
TEST(Quiesce, WritesWaitOutTheHold) {
  enum class ends { timer, lift, early_lift };
  for (ends how : {ends::timer, ends::lift, ends::early_lift}) {
    SCOPED_TRACE(int(how));
    quiesce_rig f;
    ASSERT_TRUE(f.ok);
    if (how == ends::early_lift) {
      // A write in flight keeps the quiesce from being in place.
      f.submit(W, 0, 4096);
      ASSERT_EQ(f.write_messages(), 3u);
      EXPECT_EQ(f.quiesce(12, 60), tq::Status::ok);
      EXPECT_TRUE(f.completions_of(12).empty()) << "not in place while a write is in flight";
      EXPECT_EQ(f.ds->block_unquiesce(f.vol.dev_id), tq::Status::ok);
      f.drain();
      f.notify(sm::flush_complete, {1, 2, 3});
      EXPECT_EQ(f.completions_of(12), ok_once);
      // The lift waited for the quiesce and ended it then.
      const uint64_t u = f.submit(W, 8192, 4096);
      EXPECT_EQ(f.write_messages(), 6u);
      f.notify(sm::flush_complete, {1, 2, 3});
      EXPECT_EQ(f.kernel.answers(u).size(), 1u);
      continue;
    }
    EXPECT_EQ(f.quiesce(12, 60), tq::Status::ok);
    EXPECT_EQ(f.completions_of(12), ok_once);
    const uint64_t u = f.submit(W, 0, 4096);
    EXPECT_EQ(f.write_messages(), 0u) << "held";
    f.pass(std::chrono::seconds(30));
    EXPECT_EQ(f.write_messages(), 0u) << "still held halfway";
    if (how == ends::timer)
      f.pass(std::chrono::seconds(31));
    else
      EXPECT_EQ(f.ds->block_unquiesce(f.vol.dev_id), tq::Status::ok);
    f.drain();
    EXPECT_EQ(f.write_messages(), 3u) << "sent once the hold ended";
    f.notify(sm::flush_complete, {1, 2, 3});
    EXPECT_EQ(f.kernel.answers(u).size(), 1u);
    EXPECT_TRUE(f.pool_free());
  }
}

// The ways a quiesce fails before it is in place: each ends -5, and the
// control plane hears of it.
TEST(Quiesce, FailuresEndMinusFive) {
  struct row {
    const char* name;
    std::function<void(quiesce_rig&)> setup;
    flush_map flushes;
  };
  const std::vector<row> rows = {
      {"every node skipped", [](quiesce_rig&) {}, {}},
      {"a replica fails the flush",
       [](quiesce_rig& f) {
         f.transport->set_script(net::node_id(2), {td::answer::fail, tq::Status::io_error, 0, 1});
       },
       {{1, 1}, {2, 1}, {3, 1}}},
      {"another request holds the quiesce barrier exclusively",
       [](quiesce_rig& f) {
         static exclusive_barrier_per_thread::acquired_instance held;
         held = f.dev->quiesce_barrier_.try_enter_exclusive();
         ASSERT_TRUE(held);
         f.after = [&f] { f.dev->quiesce_barrier_.leave(held); };
       },
       {}},
      {"no current node answered 0",
       [](quiesce_rig& f) {
         for (uint32_t n : {1u, 2u, 3u})
           f.transport->set_script(net::node_id(n), {td::answer::fail, tq::Status::host_down, 0, 1});
       },
       {{1, 1}, {2, 1}, {3, 1}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    quiesce_rig f;
    ASSERT_TRUE(f.ok);
    r.setup(f);
    if (std::string(r.name) == "every node skipped")
      f.quiesce_skipping(13, {net::node_id(1), net::node_id(2), net::node_id(3)});
    else
      EXPECT_EQ(f.quiesce(13, 60), tq::Status::ok);
    EXPECT_EQ(f.completions_of(13), failed_once);
    EXPECT_EQ(f.flushes(), r.flushes);
    if (f.after) f.after();
    EXPECT_TRUE(f.pool_free());
    const uint64_t u = f.submit(W, 0, 4096);
    EXPECT_EQ(f.write_messages(), 3u) << "no hold left behind";
    f.notify(sm::flush_complete, {1, 2, 3});
    EXPECT_EQ(f.kernel.answers(u).size(), 1u);
  }
}

// A replica down (-112) does not fail the quiesce while another current
// node of the set flushed; two stale replicas are asked again, alone.
TEST(Quiesce, DownAndStaleReplies) {
  {
    quiesce_rig f;
    f.transport->set_script(net::node_id(3), {td::answer::fail, tq::Status::host_down});
    EXPECT_EQ(f.quiesce(14, 0), tq::Status::ok);
    EXPECT_EQ(f.completions_of(14), ok_once);
  }
  {
    quiesce_rig f;
    for (uint32_t n : {2u, 3u}) f.transport->set_script(net::node_id(n), {td::answer::stale, tq::Status::ok, 0, 1});
    EXPECT_EQ(f.quiesce(15, 0), tq::Status::ok);
    EXPECT_EQ(f.flushes(), (flush_map{{1, 1}, {2, 2}, {3, 2}}));
    EXPECT_EQ(f.completions_of(15), ok_once);
  }
}

// A second quiesce of the device waits for the first's clone unit, and
// runs once the first has ended.
TEST(Quiesce, SecondWaitsForTheFirst) {
  quiesce_rig f;
  EXPECT_EQ(f.quiesce(16, 60), tq::Status::ok);
  EXPECT_EQ(f.completions_of(16), ok_once);
  // The device's one clone unit is the first quiesce's: the second waits
  // for it; the lift ends the first, then the second runs (and is in place).
  EXPECT_EQ(f.quiesce(17, 0, "", "q2"), tq::Status::ok);
  EXPECT_TRUE(f.completions_of(17).empty());
  EXPECT_EQ(f.ds->block_unquiesce(f.vol.dev_id), tq::Status::ok);
  f.drain();
  EXPECT_EQ(f.completions_of(17), ok_once);
  EXPECT_TRUE(f.pool_free());
}

// The freeze: one freeze before any flush, one thaw after the barriers were
// left (a write waiting in the hold is sent before the thaw is asked); a
// refused freeze still thaws and fails the quiesce; a path the service may
// not be given sends nothing.
TEST(Quiesce, FreezeAndThaw) {
  {
    quiesce_rig f;
    service svc("ok");
    size_t freezes_at_first_flush = 99;
    f.transport->set_responder([&](net::node_id, MsgId id, const rpc&, rpc&) {
      if (id == MsgId::flush && freezes_at_first_flush == 99) freezes_at_first_flush = svc.ops().size();
      return false;
    });
    repl::coordinator::DataStore::quiesce_args a;
    a.op_id = 18;
    a.mount_path = "/mnt/v1";
    a.quiesce_id = "q";
    a.timeout_sec = 0;
    ASSERT_EQ(f.ds->block_quiesce(f.vol.dev_id, a), tq::Status::ok);
    ASSERT_TRUE(f.settle_until([&] { return f.pool_free(); }));
    EXPECT_EQ(freezes_at_first_flush, 1u) << "frozen before the first flush";
    EXPECT_EQ(svc.ops(), (std::vector<std::string>{"freeze", "thaw"}));
    EXPECT_EQ(f.completions_of(18), ok_once);
    f.transport->set_responder(nullptr);
  }
  struct row {
    const char* mode;
    std::string path;
    std::vector<std::string> ops;
  };
  const std::vector<row> rows = {
      {"refuse-freeze", "/mnt/v1", {"freeze", "thaw"}},
      {"refuse", "/mnt/v1", {"freeze", "thaw"}},
      {"ok", R"(/mnt/v1","--u","/x)", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode + (" " + r.path));
    quiesce_rig f;
    service svc(r.mode);
    repl::coordinator::DataStore::quiesce_args a;
    a.op_id = 19;
    a.mount_path = r.path;
    a.quiesce_id = "q";
    ASSERT_EQ(f.ds->block_quiesce(f.vol.dev_id, a), tq::Status::ok);
    ASSERT_TRUE(f.settle_until([&] { return !f.completions_of(19).empty(); }));
    EXPECT_EQ(f.completions_of(19), failed_once);
    EXPECT_TRUE(f.flushes().empty()) << "nothing flushed";
    EXPECT_EQ(svc.ops(), r.ops);
    EXPECT_TRUE(f.pool_free());
  }
}

}  // namespace
