/*
 * Runs the callback client against a test server and checks what arrives: call numbers, message
 * contents and the absence of waiting in the caller. Tests of normal operation use Client, which
 * runs the events thread, and look calls up by tag, since calls may arrive in another order than
 * they were made. The death tests build a bare tq::Callback instead; those about failed or
 * unanswered calls run the events loop on their own thread, because the process is expected to end
 * inside it.
 */
#include "control/callback.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <set>
#include <thread>

#include "common/common.pb.h"
#include "control/callback_test_server.h"

namespace {

using namespace std::chrono_literals;
using tq::testing::CallbackServer;

// A client on a test server with its events thread; torn down in order.
struct Client {
  explicit Client(CallbackServer& server, std::chrono::milliseconds deadline = 600s)
      : cb(std::make_shared<tq::Callback>(server.channel(), deadline)),
        events([c = cb] { c->grpc_events_handler(); }) {}
  // The thread has to be joined before cb is released, because the destructor of tq::Callback
  // drains the queue the thread reads. Destroying a joinable std::thread would also terminate the
  // process.
  ~Client() {
    cb->close();
    events.join();
  }
  // Declared before events, as members are initialized in this order and the thread's lambda
  // copies cb.
  std::shared_ptr<tq::Callback> cb;
  std::thread events;
};

// The cast is unchecked, so M must be the request type of the method called. The result refers
// into the received call, which has to stay alive.
template <class M>
const M& req(const tq::testing::received_call& c) {
  return static_cast<const M&>(*c.request);
}

TEST(Callback, TagsCountFromOneWhateverTheOperation) {
  CallbackServer server;
  Client client(server);
  auto& cb = *client.cb;
  cb.block_ready();
  cb.node_down_notify(net::node_id(3), tq::NodeDownNotificationType::warning);
  // Only usage and scan alerts are cleared: this one sends nothing but
  // uses its number.
  cb.clear_alert(tq::AlertType::io_error_warn, nullptr);
  cb.block_state_op_complete(77, tq::Status::io_error);
  // Four operations but three calls, since clear_alert returned after taking number 3.
  auto calls = server.wait_for(3);
  ASSERT_EQ(calls.size(), 3u);
  std::map<uint64_t, std::string> by_tag;
  for (auto& c : calls) by_tag[c.tag] = c.method;
  EXPECT_EQ(by_tag, (std::map<uint64_t, std::string>{
                        {1, "BlockReady"}, {2, "NodeDownNotify"}, {4, "BlockStateOpComplete"}}));
  // Asking for the number also uses it up. No call carries 5, yet the wait below succeeds because
  // it depends on registered calls.
  EXPECT_EQ(cb.get_grpc_tag(), 5u);
  ASSERT_TRUE(cb.wait_completed(10s));
}

TEST(Callback, NodeDownTypeMapsToWarnOrMarkDown) {
  CallbackServer server;
  Client client(server);
  // The 7 in the last row is no named value; it pins down that everything except warning is sent
  // as a mark-down.
  const struct {
    tq::NodeDownNotificationType in;
    common::NodeDownNotifyType out;
  } cases[] = {
      {tq::NodeDownNotificationType::warning, common::NODE_DOWN_NOTIFY_TYPE_WARN},
      {tq::NodeDownNotificationType::mark_down, common::NODE_DOWN_NOTIFY_TYPE_MARK_DOWN},
      {static_cast<tq::NodeDownNotificationType>(7), common::NODE_DOWN_NOTIFY_TYPE_MARK_DOWN},
  };
  for (const auto& c : cases) client.cb->node_down_notify(net::node_id(9), c.in);
  auto calls = server.wait_for(3);
  ASSERT_EQ(calls.size(), 3u);
  for (auto& call : calls) {
    const auto& r = req<common::NodeDownNotifyRequest>(call);
    EXPECT_EQ(r.node(), 9u);
    // A new client numbers from 1 and the loop ran in table order, so tag 3 belongs to cases[2].
    EXPECT_EQ(r.notify_type(), cases[call.tag - 1].out) << "tag " << call.tag;
  }
}

TEST(Callback, AlertPayloadsArePackedPerKind) {
  CallbackServer server;
  Client client(server);
  auto& cb = *client.cb;
  tq::alert_ts_usage usage{123};
  tq::alert_scan_complete scan{4, 5};
  tq::alert_extent_diff_slow slow(10, 11, 12, io::off(4096));
  tq::alert_log_checksum_failure lsn{99};
  tq::alert_io_error_warn ioerr{7, 8192};
  cb.raise_alert(tq::AlertType::ts_high_usage, &usage);                                      // 1
  cb.raise_alert(tq::AlertType::scan_complete, &scan);                                       // 2
  // This kind takes the device id in the pointer value itself, so 0x1234 needs no object behind
  // it.
  cb.raise_alert(tq::AlertType::repl_add_version_mismatch, reinterpret_cast<void*>(0x1234));  // 3
  cb.raise_alert(tq::AlertType::extent_diff_slow, &slow);                                    // 4
  cb.raise_alert(tq::AlertType::ts_init_failed, nullptr);                                    // 5
  cb.raise_alert(tq::AlertType::log_checksum_failure, &lsn);                                 // 6
  cb.raise_alert(tq::AlertType::io_error_warn, &ioerr);                                      // 7
  cb.clear_alert(tq::AlertType::scan_complete, &scan);                                       // 8
  auto calls = server.wait_for(8);
  ASSERT_EQ(calls.size(), 8u);
  std::map<uint64_t, tq::testing::received_call> by_tag;
  for (auto& c : calls) by_tag[c.tag] = c;
  // The auto return type drops the reference, so each use works on its own copy of the message.
  auto alert = [&](uint64_t tag) { return req<common::Alert>(by_tag.at(tag)); };

  common::AlertTsUsage u;
  // UnpackTo fails if the stored type differs, so this checks the payload's kind as well as its
  // contents.
  ASSERT_TRUE(alert(1).alert_data().UnpackTo(&u));
  EXPECT_EQ(u.sz(), 123u);
  common::AlertScanComplete s;
  ASSERT_TRUE(alert(2).alert_data().UnpackTo(&s));
  EXPECT_EQ(s.corrected(), 4u);
  EXPECT_EQ(s.uncorrected(), 5u);
  common::AlertReplAddVersionMismatch m;
  ASSERT_TRUE(alert(3).alert_data().UnpackTo(&m));
  EXPECT_EQ(m.dev_id(), 0x1234u);
  common::AlertExtentDiffSlow d;
  ASSERT_TRUE(alert(4).alert_data().UnpackTo(&d));
  EXPECT_EQ(d.dev_id(), 10u);
  EXPECT_EQ(d.clone_id(), 11u);
  EXPECT_EQ(d.prev_clone_id(), 12u);
  EXPECT_EQ(d.offset(), 4096u);
  EXPECT_EQ(alert(5).alert_type(), common::TS_INIT_FAILED);
  EXPECT_FALSE(alert(5).has_alert_data());
  common::AlertLogChecksumFailure l;
  ASSERT_TRUE(alert(6).alert_data().UnpackTo(&l));
  EXPECT_EQ(l.lsn(), 99u);
  common::AlertIoErrorWarn w;
  ASSERT_TRUE(alert(7).alert_data().UnpackTo(&w));
  EXPECT_EQ(w.dev_id(), 7u);
  EXPECT_EQ(w.offset(), 8192u);
  EXPECT_EQ(by_tag.at(8).method, "ClearAlert");
  ASSERT_TRUE(alert(8).alert_data().UnpackTo(&s));
  EXPECT_EQ(s.corrected(), 4u);
}

TEST(CallbackDeathTest, AlertWithoutItsPayloadRulesIsAnInvariantBreak) {
  // The threadsafe style starts the test program anew for each death check instead of only
  // forking, which matters because gRPC runs threads of its own. Each child therefore builds its
  // own server and client.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CallbackServer server;
  auto cb = std::make_shared<tq::Callback>(server.channel());
  tq::alert_ts_usage usage{1};
  EXPECT_DEATH(cb->raise_alert(tq::AlertType::driver_init_failed, &usage), "");
  EXPECT_DEATH(cb->raise_alert(tq::AlertType::invalid, nullptr), "");
  EXPECT_DEATH(cb->raise_alert(static_cast<tq::AlertType>(42), nullptr), "");
}

TEST(Callback, BlockStateNotifySendsSetsNodesAndCurrentSlots) {
  CallbackServer server;
  Client client(server);
  dm::node_list nodes{net::node_id16(uint16_t(1)), net::node_id16(uint16_t(2)), net::node_id16(uint16_t(3))};
  // Node 2 is left out, so set0 has three nodes but two current ones, and the counts checked below
  // must differ.
  dm::node_list current{net::node_id16(uint16_t(1)), net::node_id16(uint16_t(3))};
  cdb::repl_set set0(0, nodes, current, {}, {}, {dm::pool_id(10), dm::pool_id(20), dm::pool_id(30)}, {}, {});
  cdb::repl_set set1(1, nodes, nodes, {}, {}, {dm::pool_id(1), dm::pool_id(2), dm::pool_id(3)}, {}, {});
  cdb::repl_set sets[] = {set0, set1};
  cdb::block_state state(55, 9, ReplicationType::simple, AggregationType::basic, io::off(1 << 20), true, false,
                         net::node_id(1), false, 2, sets, false, false, Cos::none, FlushMode::strict, 0, 0, 0, 0,
                         Xattr::none);
  client.cb->block_state_notify(&state, 4242);
  auto calls = server.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  const auto& r = req<common::BlockStateNotifyRequest>(calls[0]);
  EXPECT_EQ(r.token(), 4242u);
  const auto& bs = r.block_state();
  EXPECT_EQ(bs.dev_id(), 55u);
  EXPECT_EQ(bs.num_repl_sets(), 2u);
  ASSERT_EQ(bs.repl_sets_size(), 2);
  const auto& s0 = bs.repl_sets(0);
  EXPECT_EQ(s0.num_nodes(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(s0.nodes().begin(), s0.nodes().end()), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(std::vector<uint32_t>(s0.pool_ids().begin(), s0.pool_ids().end()), (std::vector<uint32_t>{10, 20, 30}));
  EXPECT_EQ(s0.num_curr_nodes(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(s0.curr_nodes().begin(), s0.curr_nodes().end()), (std::vector<uint32_t>{1, 3}));
}

TEST(Callback, CloneCompleteWidensNodes) {
  CallbackServer server;
  Client client(server);
  // 65000 doesn't fit a signed 16-bit integer. Sign extension would turn it into 4294966760, so
  // the value shows that node ids are widened as unsigned.
  client.cb->block_state_clone_complete(8, tq::Status::ok, {net::node_id16(uint16_t(4)), net::node_id16(uint16_t(65000))});
  auto calls = server.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "BlockStateCloneComplete");
  const auto& r = req<common::BlockCloneCompleteResponse>(calls[0]);
  EXPECT_EQ(r.op_id(), 8u);
  EXPECT_EQ(std::vector<uint32_t>(r.nodes().begin(), r.nodes().end()), (std::vector<uint32_t>{4, 65000}));
}

TEST(Callback, CallsReturnBeforeTheControlPlaneAnswers) {
  CallbackServer server;
  server.hold();
  Client client(server);
  client.cb->block_ready();
  client.cb->block_state_op_complete(1, tq::Status::ok);
  // Both arrive while neither is answered: the caller did not wait.
  EXPECT_EQ(server.wait_for(2).size(), 2u);
  // Both calls are still registered, so the wait runs its full 50 ms and reports false.
  EXPECT_FALSE(client.cb->wait_completed(50ms));
  // Needed before teardown too: with calls still pending, the events thread could sit in AsyncNext
  // until the 600 s deadline, and the join would wait for it.
  server.release();
  EXPECT_TRUE(client.cb->wait_completed(10s));
}

TEST(Callback, TargetDefaultsToLoopbackPort9008) {
  const char* saved = getenv("RUK_GO_GRPC_PORT");
  // Copied because setenv and unsetenv may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  unsetenv("RUK_GO_GRPC_PORT");
  EXPECT_EQ(tq::Callback::target_from_env(), "localhost:9008");
  setenv("RUK_GO_GRPC_PORT", "7100", 1);
  EXPECT_EQ(tq::Callback::target_from_env(), "localhost:7100");
  if (saved)
    setenv("RUK_GO_GRPC_PORT", keep.c_str(), 1);
  else
    unsetenv("RUK_GO_GRPC_PORT");
}

// A failed callback ends the process: how depends on the status and on
// whether shutdown was invoked.
void fail_one_call(grpc::StatusCode code, bool after_shutdown) {
  CallbackServer server;
  server.answer_with(grpc::Status(code, "refused"));
  // No Client here: the handler runs on this thread. The call has to be made first, or the handler
  // would wait on an empty rpc_map and never see a failure.
  auto cb = std::make_shared<tq::Callback>(server.channel());
  if (after_shutdown) cb->shutdown();
  cb->block_ready();
  cb->grpc_events_handler();  // ends the process
}

TEST(CallbackDeathTest, FailedCallEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The number in the pattern is the gRPC status code: 14 is UNAVAILABLE, which exits with 1 even
  // without shutdown().
  EXPECT_EXIT(fail_one_call(grpc::StatusCode::UNAVAILABLE, false), testing::ExitedWithCode(1),
              "rpc call failed: RPC Status: 14");
  EXPECT_EXIT(fail_one_call(grpc::StatusCode::INTERNAL, false), testing::KilledBySignal(SIGABRT),
              "rpc call failed: RPC Status: 13");
  // The same INTERNAL status that aborted above now exits with 1, because shutdown() was called
  // first.
  EXPECT_EXIT(fail_one_call(grpc::StatusCode::INTERNAL, true), testing::ExitedWithCode(1),
              "Shutdown invoked, will exit without core");
  EXPECT_EXIT(fail_one_call(grpc::StatusCode::NOT_FOUND, true), testing::ExitedWithCode(1), "RPC Status: 5");
}

void leave_one_call_unanswered(bool after_shutdown) {
  CallbackServer server;
  server.hold();
  // A deadline of 300 ms stands in for the default 600 s, so the timeout comes quickly.
  auto cb = std::make_shared<tq::Callback>(server.channel(), 300ms);
  if (after_shutdown) cb->shutdown();
  cb->block_ready();
  cb->grpc_events_handler();
}

TEST(CallbackDeathTest, UnansweredCallEndsTheProcessAtTheDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The 2 is the queue's TIMEOUT result, not an RPC status.
  EXPECT_EXIT(leave_one_call_unanswered(false), testing::KilledBySignal(SIGABRT),
              "client CompletionQueue Failure: 2. Exiting");
  EXPECT_EXIT(leave_one_call_unanswered(true), testing::ExitedWithCode(1), "CompletionQueue Failure: 2");
}

}  // namespace

namespace {

// Several threads calling at once: every call gets its own number, all of
// them arrive, and all complete.
TEST(Callback, ConcurrentCallersGetDistinctTagsAndAllComplete) {
  CallbackServer server;
  Client client(server);
  constexpr int threads = 4, per_thread = 100;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      // The factor 1000 exceeds per_thread, so ids can't collide: thread 3 sends 3000 to 3099.
      for (int i = 0; i < per_thread; ++i) client.cb->block_state_op_complete(t * 1000 + i, tq::Status::ok);
    });
  for (auto& t : ts) t.join();
  auto calls = server.wait_for(threads * per_thread);
  ASSERT_EQ(calls.size(), size_t(threads * per_thread));
  std::set<uint64_t> tags, ops;
  for (auto& c : calls) {
    tags.insert(c.tag);
    ops.insert(req<common::BlockStateOpCompleteRequest>(c).op_id());
  }
  EXPECT_EQ(tags.size(), size_t(threads * per_thread));
  EXPECT_EQ(*tags.begin(), 1u);
  // With 400 distinct tags, a lowest of 1 and a highest of 400 leave no room for gaps.
  EXPECT_EQ(*tags.rbegin(), uint64_t(threads * per_thread));
  EXPECT_EQ(ops.size(), size_t(threads * per_thread));
  // All callers have been joined, so the limit taken inside is 401 and covers every call made
  // above.
  EXPECT_TRUE(client.cb->wait_completed(20s));
}

}  // namespace
