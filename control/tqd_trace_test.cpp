// The daemon's RPC trace events, recorded from the real daemon by a
// private LTTng session: traced methods fire their event with the request's
// tag first; untraced ones fire none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <regex>

#include "control/test_ports.h"
#include "service/gocpp.grpc.pb.h"
#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::Child;
using tq::trace::testing::PrivateLttng;
using tq::trace::testing::RunResult;
using namespace std::chrono_literals;

using tq::testing::free_port;

TEST(TqdTrace, TracedMethodsFireTheirEventWithTheTag) {
  std::string why = PrivateLttng::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  PrivateLttng lttng;
  if (!lttng.error().empty()) GTEST_SKIP() << lttng.error();
  ASSERT_EQ(lttng.start_sessiond(), "");
  const int port = free_port();
  lttng.add_env("RUK_C_GRPC_PORT=" + std::to_string(port));
  lttng.add_env("RUK_GO_GRPC_PORT=" + std::to_string(free_port()));
  const std::string out = lttng.dir() + "/out";
  for (std::vector<std::string> cmd : {std::vector<std::string>{"lttng", "create", "rpc", "--output=" + out},
                                       {"lttng", "enable-event", "-u", "tq_grpc_server:*"},
                                       {"lttng", "start"}}) {
    RunResult r = lttng.run(cmd);
    ASSERT_EQ(r.status, 0) << cmd[1] << ": " << r.out;
  }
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
    common::BlockOpRequest req;
    req.set_tag(43);
    common::BlockMinorResponse rep;
    ASSERT_TRUE(stub->BlockMinor(&c, req, &rep).ok());
  }
  {
    grpc::ClientContext c;
    c.set_deadline(deadline());
    common::BlockInitCheckRequest req;
    req.set_tag(44);
    req.set_identity(2);
    req.set_base_dir("/no/such/dir");
    common::DiskError rep;
    ASSERT_TRUE(stub->BlockInitCheck(&c, req, &rep).ok());
  }
  for (std::vector<std::string> cmd : {std::vector<std::string>{"lttng", "stop"}, {"lttng", "destroy", "rpc"}}) {
    RunResult r = lttng.run(cmd);
    ASSERT_EQ(r.status, 0) << cmd[1] << ": " << r.out;
  }
  kill(daemon.pid, SIGKILL);
  daemon.finish(10000ms);

  std::string trace_dir;
  std::error_code ec;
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
  EXPECT_EQ(text.out.find("BlockMinor"), std::string::npos) << text.out;
}

}  // namespace
