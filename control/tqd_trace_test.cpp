// The daemon's trace events, recorded from the real daemon by a private
// LTTng session: traced methods fire their event with the request's tag
// first, untraced ones fire none; the engine start and the volume and node
// events of the block API fire with the records they were given.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "control/callback_test_server.h"
#include "control/test_ports.h"
#include "service/gocpp.grpc.pb.h"
#include "trace/testing/catalogue.h"
#include "trace/testing/catalogue_check.h"
#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::Child;
using tq::trace::testing::PrivateLttng;
using tq::trace::testing::RunResult;
using namespace std::chrono_literals;

using tq::testing::free_port;

// Each test spawns the real daemon inside a private LTTng environment, waits for its listening
// line, and then judges it by text that the tracing tools print. The two recording tests start
// their session before the daemon, make gRPC calls, stop and destroy the session, and only then
// kill the daemon and convert the trace with babeltrace2. One of them checks single events, the
// other a whole sequence in order. The third test records nothing: it lists the tracepoints of the
// running daemon and compares them with the catalogue.
TEST(TqdTrace, TracedMethodsFireTheirEventWithTheTag) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  const int port = free_port();
  lttng.add_env("RUK_C_GRPC_PORT=" + std::to_string(port));
  lttng.add_env("RUK_GO_GRPC_PORT=" + std::to_string(free_port()));
  const std::string out = lttng.dir() + "/out";
  // Only the tq_grpc_server provider is enabled here, so the search for BlockMinor at the end
  // cannot hit another provider's event.
  ASSERT_EQ(lttng.start_session("rpc", "tq_grpc_server:*", out), "");
  Child daemon = lttng.spawn({TQD_BINARY});
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(daemon.wait_for("listening on", 20000ms)) << daemon.buffered;

  auto stub = service::GoCpp::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto deadline = [] { return std::chrono::system_clock::now() + 20s; };
  {
    grpc::ClientContext c;
    c.set_deadline(deadline());
    common::NodeRequest req;
    req.set_tag(41);
    req.set_node(3);
    common::Empty rep;
    ASSERT_TRUE(stub->NodeDown(&c, req, &rep).ok());
  }
  {
    grpc::ClientContext c;
    c.set_deadline(deadline());
    // BlockMinor is the untraced case. The call has to succeed, or its absence from the trace
    // would prove nothing.
    common::BlockOpRequest req;
    req.set_tag(43);
    common::BlockMinorResponse rep;
    ASSERT_TRUE(stub->BlockMinor(&c, req, &rep).ok());
  }
  {
    grpc::ClientContext c;
    c.set_deadline(deadline());
    // The version is left unset and must be recorded as 0. The directory does not exist, but that
    // does not fail the RPC, and the event must carry the path as it was sent.
    common::BlockInitCheckRequest req;
    req.set_tag(44);
    req.set_identity(2);
    req.set_base_dir("/no/such/dir");
    common::DiskError rep;
    ASSERT_TRUE(stub->BlockInitCheck(&c, req, &rep).ok());
  }
  // lttng stop waits until the recorded data is written out, so the session is closed while the
  // daemon is still alive and before the trace is read.
  for (std::vector<std::string> cmd : {std::vector<std::string>{"lttng", "stop"}, {"lttng", "destroy", "rpc"}}) {
    RunResult r = lttng.run(cmd);
    ASSERT_EQ(r.status, 0) << cmd[1] << ": " << r.out;
  }
  kill(daemon.pid, SIGKILL);
  daemon.finish(10000ms);

  std::string trace_dir;
  std::error_code ec;
  // The trace lies some levels below the output directory and is found by its metadata file. With
  // the error_code overloads a missing directory leaves trace_dir empty instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(out, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "metadata") trace_dir = it->path().parent_path().string();
  }
  ASSERT_FALSE(trace_dir.empty());
  RunResult text = lttng.run({"babeltrace2", trace_dir});
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(tq_grpc_server:NodeDown: .*\{ request_tag = 41, node = 3 \})")))
      << text.out;
  EXPECT_TRUE(std::regex_search(
      text.out,
      std::regex(R"(tq_grpc_server:BlockInitCheck: .*\{ request_tag = 44, version = 0, identity = 2, base_dir = "/no/such/dir" \})")))
      << text.out;
  // The whole text is searched for the bare name, so an event of that method would fail the test
  // whatever its fields.
  EXPECT_EQ(text.out.find("BlockMinor"), std::string::npos) << text.out;
}

}  // namespace

namespace {

// Finds the one trace written under `out` and returns its text.
std::string trace_text(PrivateLttng& lttng, const std::string& out) {
  std::string trace_dir;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(out, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "metadata") trace_dir = it->path().parent_path().string();
  }
  // An empty result stands for both a trace that was not found and a failed babeltrace2; the
  // caller asserts that the text is not empty.
  if (trace_dir.empty()) return {};
  RunResult text = lttng.run({"babeltrace2", trace_dir});
  return text.status == 0 ? text.out : std::string();
}

// Builds a 1 MiB volume with one replica set: nodes 0 and 1 with pools 10 and 11, and only node 1
// current. In the trace the current nodes are a bit mask, so node 1 alone gives 1 << 1, which is
// curr_nodes = 0x2. The expected patterns below rely on these numbers.
common::BlockState one_set_volume(uint64_t dev, uint64_t version) {
  common::BlockState v;
  v.set_version(version);
  v.set_dev_id(dev);
  v.set_size(1 << 20);
  v.set_mounted_on(0);
  v.set_num_repl_sets(1);
  auto* rs = v.add_repl_sets();
  rs->set_num_nodes(2);
  rs->set_num_curr_nodes(1);
  for (uint32_t n : {0u, 1u}) {
    rs->add_nodes(n);
    rs->add_pool_ids(n + 10);
  }
  rs->add_curr_nodes(1);
  return v;
}

// Walks one daemon through check, start, node up, node down, node removal, volume create and
// volume change, with request versions 5, 5, 6, 7, 8, 9 and 12. The expected patterns tell the
// events apart by these versions, so a changed version or a moved call needs the matching change
// in the list.
TEST(TqdTrace, EngineStartAndBlockApiEventsCarryTheirRecords) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  // Takes the place of the control plane at the port the daemon is given for it. It is declared
  // before the child, so it is destroyed after it.
  tq::testing::CallbackServer control_plane;
  const int port = free_port();
  lttng.add_env("RUK_C_GRPC_PORT=" + std::to_string(port));
  lttng.add_env("RUK_GO_GRPC_PORT=" + std::to_string(control_plane.port()));
  const std::string out = lttng.dir() + "/out";
  const std::string base = lttng.dir() + "/base";
  std::filesystem::create_directories(base);
  ASSERT_EQ(lttng.start_session("eng", "tq:*,tq_node:*", out), "");
  Child daemon = lttng.spawn({TQD_BINARY});
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(daemon.wait_for("listening on", 20000ms)) << daemon.buffered;
  auto stub = service::GoCpp::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  // A gRPC client context serves a single call, so each call makes a new one. The temporary
  // pointer lives until the end of the full expression, which covers the blocking call.
  auto ctx = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 20s);
    return c;
  };
  common::NodeConfig self;
  self.set_state(common::NODE_UP);
  // The daemon's messenger binds this address: a port of the test's own, so
  // that parallel test runs never share it.
  self.set_addr("tcp://127.0.0.1:" + std::to_string(free_port()));
  // Both pools are up in this description. BlockInit sends a copy with them down, NodeUp sends it
  // unchanged, which accounts for the two pool_status events with state = 1 for pools 3 and 4.
  for (uint32_t id : {3u, 4u}) {
    auto* p = self.add_pool_status_list();
    p->set_id(id);
    p->set_state(common::POOL_UP);
  }
  {
    common::BlockInitCheckRequest req;
    req.set_tag(1);
    req.set_version(5);
    req.set_identity(0);
    req.set_base_dir(base);
    common::DiskError rep;
    ASSERT_TRUE(stub->BlockInitCheck(ctx().get(), req, &rep).ok());
  }
  {
    common::BlockInitRequest req;
    req.set_tag(2);
    req.set_version(5);
    req.set_identity(0);
    req.set_num_nodes(2);
    // The native store's type with this node's pools down at start: the
    // datastore starts without its store (no journal device, no pool files),
    // so the daemon needs no write log or pools for these events.
    common::NodeConfig* me = req.add_nodes();
    *me = self;
    for (auto& p : *me->mutable_pool_status_list()) p.set_state(common::POOL_DOWN);
    // The second node carries nothing but its state. The block_init pattern expects the states of
    // the two entries, 2 and 4, in its nodes field.
    req.add_nodes()->set_state(common::NODE_DOWN);
    // This count must agree with the one device added below, volume 9 at version 4, which the
    // block_init_n and block_init_n_rset patterns look for.
    req.set_num_devices(1);
    *req.add_devices() = one_set_volume(9, 4);
    req.set_base_dir(base);
    req.set_target_ds_type(common::TARGET_DS_TYPE_VUD);
    // A small pool in the test's folder: the daemon locks its memory, and
    // parallel tests must not share one object.
    req.set_shm_name(base + "/bufpool.shm");
    (*req.mutable_rt_conf()->mutable_rt_options())["shm_data_size"] = 2 << 20;
    (*req.mutable_rt_conf()->mutable_rt_options())["shm_log_size"] = 1 << 20;
    req.set_context_id(2);
    common::DiskError rep;
    ASSERT_TRUE(stub->BlockInit(ctx().get(), req, &rep).ok());
    // An OK call only means that the request was answered; the result of the start itself is in
    // disk_error.
    ASSERT_EQ(rep.disk_error(), 0);
  }
  {
    common::NodeRequestWithConfig req;
    req.set_tag(3);
    req.set_version(6);
    req.set_node_id(0);
    *req.mutable_node() = self;
    common::Empty rep;
    ASSERT_TRUE(stub->NodeUp(ctx().get(), req, &rep).ok());
  }
  // Node 1 goes down at version 7 and is removed at version 8. The order matters, since the
  // removal is what makes the create below fail.
  for (bool remove : {false, true}) {
    common::NodeRequest req;
    req.set_tag(4);
    req.set_version(remove ? 8 : 7);
    req.set_node(1);
    common::Empty rep;
    ASSERT_TRUE((remove ? stub->NodeRemove(ctx().get(), req, &rep) : stub->NodeDown(ctx().get(), req, &rep)).ok());
  }
  {
    // This one create must leave three events at version 9: block_create, then a
    // block_state_change with op_id, token and update_type 0, then a block_state_rset.
    common::BlockState req = one_set_volume(11, 9);
    req.set_tag(5);
    common::DiskError rep;
    ASSERT_TRUE(stub->BlockCreate(ctx().get(), req, &rep).ok());
    // Node 1 has left the cluster: a volume on it is refused, and its
    // events (fired as the request enters) are written all the same.
    EXPECT_EQ(rep.disk_error(), -22);
  }
  {
    common::BlockStateChangeRequest req;
    req.set_tag(6);
    // The request has version 12 and the volume state inside it version 10. The event must show
    // them as global_version and version, so mixing them up would fail the match.
    req.set_version(12);
    req.set_update_type(common::BLOCK_CHANGE);
    *req.mutable_block_state() = one_set_volume(11, 10);
    req.set_op_id(77);
    req.set_token(88);
    common::Empty rep;
    ASSERT_TRUE(stub->BlockStateChange(ctx().get(), req, &rep).ok());
  }
  {
    common::Generic req;
    req.set_tag(7);
    // The plain number of this request comes out as the token field of the event.
    req.set_num(99);
    common::Empty rep;
    ASSERT_TRUE(stub->BlockStateNotifyFailed(ctx().get(), req, &rep).ok());
  }
  for (std::vector<std::string> cmd : {std::vector<std::string>{"lttng", "stop"}, {"lttng", "destroy", "eng"}}) {
    RunResult r = lttng.run(cmd);
    ASSERT_EQ(r.status, 0) << cmd[1] << ": " << r.out;
  }
  kill(daemon.pid, SIGKILL);
  daemon.finish(10000ms);

  const std::string text = trace_text(lttng, out);
  ASSERT_FALSE(text.empty());
  // Both block_state_rset events end in these fields, because the create and the change send the
  // same replica set.
  const std::string set_fields =
      R"(dev_id = 11, _nodes_length = 2, nodes = \[ \[0\] = 0, \[1\] = 1 \], curr_nodes = 0x2, )"
      R"(_new_rset_nodes_length = 0, new_rset_nodes = \[ \], _remove_nodes_length = 0, remove_nodes = \[ \], )"
      R"(_pool_ids_length = 2, pool_ids = \[ \[0\] = 10, \[1\] = 11 \] \})";
  // In these patterns a dot does not match a line break, so each one stays within the line of a
  // single event. Some stop before the closing brace and leave the remaining fields unchecked.
  const std::vector<std::string> expect = {
      R"(tq:block_check_init: .*\{ version = 5, identity = 0, base_dir = ")" + base + R"(" \})",
      R"(tq:block_init: .*\{ version = 5, identity = 0, _nodes_length = 2, nodes = \[ \[0\] = 2, \[1\] = 4 \], )"
      R"(base_dir = ")" + base + R"(", context_id = 2 \})",
      R"(tq:block_init_n: .*\{ version = 4, dev_id = 9, replication_type = 0, size = 1048576, mounted_on = 0 \})",
      R"(tq:block_init_n_rset: .*\{ global_version = 4, version = 4, dev_id = 9, _nodes_length = 2, )",
      R"(tq_node:node_up: .*\{ version = 6, identity = 0, _nodes_length = 1, nodes = \[ \[0\] = 2 \] \})",
      R"(tq_node:pool_status: .*\{ version = 6, identity = 0, pool_id = 3, state = 1 \})",
      R"(tq_node:pool_status: .*\{ version = 6, identity = 0, pool_id = 4, state = 1 \})",
      R"(tq_node:node_down: .*\{ version = 7, identity = 1 \})",
      R"(tq_node:node_remove: .*\{ version = 8, identity = 1 \})",
      R"(tq:block_create: .*\{ version = 9, dev_id = 11, replication_type = 0, size = 1048576, mounted_on = 0 \})",
      R"(tq:block_state_change: .*\{ global_version = 9, version = 9, op_id = 0, token = 0, update_type = 0, dev_id = 11)",
      R"(tq:block_state_rset: .*\{ global_version = 9, version = 9, )" + set_fields,
      R"(tq:block_state_change: .*\{ global_version = 12, version = 10, op_id = 77, token = 88, update_type = 1, )"
      R"(dev_id = 11, replication_type = 0, size = 1048576, mounted_on = 0 \})",
      R"(tq:block_state_rset: .*\{ global_version = 12, version = 10, )" + set_fields,
      R"(tq:block_state_notify_failed: .*\{ token = 99 \})",
  };
  // In this order, each after the one before.
  size_t at = 0;
  // Other events may lie between two matches, but each search starts behind the match before it.
  // So the second block_state_change pattern cannot be satisfied by the event that matched the
  // first.
  for (const std::string& e : expect) {
    std::smatch m;
    // The match results point into this string, so it needs a name and must outlive m; a temporary
    // would leave them dangling. Positions in m count from the start of rest, hence the addition
    // to at.
    std::string rest = text.substr(at);
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(e))) << e << "\n" << text;
    at += m.position(0) + m.length(0);
  }
}

// The idle daemon (started, nothing asked of it) offers every event of the
// catalogue with its level, the never-emitted ones included, and no other
// provider but the tracing library's own.
TEST(TqdTrace, IdleDaemonListsTheWholeCatalogueWithLevels) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  lttng.add_env("RUK_C_GRPC_PORT=" + std::to_string(free_port()));
  lttng.add_env("RUK_GO_GRPC_PORT=" + std::to_string(free_port()));
  Child daemon = lttng.spawn({TQD_BINARY});
  ASSERT_GT(daemon.pid, 0);
  // Registered with the session daemon before main runs.
  ASSERT_TRUE(daemon.wait_for("listening on", 20000ms)) << daemon.buffered;
  // lttng lists the tracepoints of processes that are registered at that moment, so the list is
  // taken before the daemon is killed.
  RunResult list = lttng.run({"lttng", "list", "-u"});
  kill(daemon.pid, SIGKILL);
  daemon.finish(10000ms);
  ASSERT_EQ(list.status, 0) << list.out;

  // "      provider:event (loglevel: TRACE_NAME (N)) (type: tracepoint)"
  static const std::regex line(R"x(^\s+([A-Za-z0-9_]+):([A-Za-z0-9_]+) \(loglevel: \w+ \((\d+)\)\) \(type: tracepoint\)$)x");
  tq::trace::testing::ObservedCatalogue listed;
  std::istringstream in(list.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // Headings, process lines and blank lines do not fit the pattern and are passed over.
    if (!std::regex_match(l, m, line)) continue;
    const std::string provider = m[1];
    bool ours = false;
    for (const auto& p : tq::trace::testing::catalogue_providers()) ours = ours || p == provider;
    // rfind with position 0 tests for a prefix. A provider outside the catalogue is accepted only
    // if its name begins with lttng_ust_.
    EXPECT_TRUE(ours || provider.rfind("lttng_ust_", 0) == 0) << l;
    // Library events are entered as well. An event that is listed twice shares one entry, and the
    // later level stays.
    listed[provider + ":" + m[2].str()].level = std::stoi(m[3]);
  }
  size_t never_emitted = 0;
  for (const auto& e : tq::trace::testing::catalogue()) {
    // An event missing from the list gets no entry here, so the copied fields cannot hide its
    // absence from the comparison below.
    auto it = listed.find(tq::trace::testing::full_name(e));
    if (it != listed.end()) it->second.fields = e.fields;  // a list shows no fields
    never_emitted += e.emitted ? 0 : 1;
  }
  // The number is tied to the catalogue: marking an event as emitted, or adding one that is not,
  // means changing it here too.
  EXPECT_EQ(never_emitted, 34u);
  tq::trace::testing::CheckParts parts;
  parts.signatures = false;
  parts.declarations = false;
  parts.no_level_as = tq::trace::testing::kLibraryDefaultLevel;
  std::string diffs;
  // Differences are collected into one string, so a single failure shows them all together with
  // the raw list.
  for (const auto& d : tq::trace::testing::catalogue_differences(tq::trace::testing::catalogue(), listed, parts))
    diffs += d + "\n";
  EXPECT_EQ(diffs, "") << list.out;
}

}  // namespace
