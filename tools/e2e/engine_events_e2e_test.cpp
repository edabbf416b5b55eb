// End-to-end: three daemons under the cluster launcher are brought up by the
// control-plane stand-in (init check, init, ready callbacks, node events, a
// volume, statistics, a domain change and a runtime-option change); then an
// unusable node event is sent to each daemon's service directly. Every
// daemon's log must show each change
// reaching its engine parts in the fixed order: messenger, coordinator
// datastore, target datastore (options skip the messenger), and a node event
// the messenger refuses must stop there and come back to the control plane
// as -22. The messenger and the coordinator datastore are the real ones,
// their journals logging what they are given; the target datastore, which
// this program does not have yet, is the daemon's journal part alone. Needs root and mount namespaces; skips without.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <regex>
#include <string>
#include <vector>

#include "service/gocpp.grpc.pb.h"
#include "tools/e2e/e2e_util.h"
#include "tools/lib/cluster_nodes.h"

namespace {

using tq::e2e::can_unshare;
using tq::e2e::read_file;
using tq::e2e::run;

// The "engine part" lines of a daemon log, as "<part>: <what>".
std::vector<std::string> part_lines(const std::string& log) {
  std::vector<std::string> out;
  std::regex re(R"re(msg="engine part ([^"]*)")re");
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

class EngineEventsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    char tmpl[] = "/tmp/tq-e2e-events-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = 21000 + (getpid() % 300) * 30;
  }
  void TearDown() override {
    if (started_) run(cluster("stop"), dir_ + "/stop.out", 60000);
    tq::e2e::drop_run_dir(dir_, HasFailure());
  }
  std::vector<std::string> cluster(const std::string& cmd) {
    return {TQ_CLUSTER_BINARY, cmd,         "--run-dir", dir_,          "--nodes", "3",
            "--base-port",     std::to_string(base_), "--tqd", TQD_BINARY, "--kdrv", TQ_KDRV_BINARY};
  }
  std::string dir_;
  int base_ = 0;
  bool started_ = false;
};

TEST_F(EngineEventsE2e, ClusterChangesReachTheEnginePartsInOrder) {
  ASSERT_EQ(run(cluster("start"), dir_ + "/start.out", 60000), 0) << read_file(dir_ + "/start.out");
  started_ = true;
  std::vector<std::string> cp = {TQ_CP_BINARY, "--cluster", dir_, "--record", dir_ + "/callbacks"};
  for (const std::string& o : tq::e2e::small_pool_options()) cp.push_back(o);
  for (const char* step : {"init_check all", "init all expect=0", "await_ready all 20000", "node_up all",
                           "volume_create all 5 1048576 expect=0", "stats all expect=0",
                           "domain rack-b inactive", "option num_threads=3"}) {
    cp.push_back("--step");
    cp.push_back(step);
  }
  ASSERT_EQ(run(cp, dir_ + "/cp.out", 120000), 0) << read_file(dir_ + "/cp.out");
  const std::string out = read_file(dir_ + "/cp.out");
  // Statistics answer on every node, the load query included, with the
  // messenger's traffic for each of the three nodes; the volume, attached
  // to node 0, is counted there only.
  for (int i = 0; i < 3; ++i) {
    const std::regex stats_ok("node " + std::to_string(i) + " stats -> code=0 volumes=" + (i == 0 ? "1" : "0") +
                              " nodes=3 net_stats=3 .* load_ret=0");
    EXPECT_TRUE(std::regex_search(out, stats_ok)) << out;
  }
  const std::string cbs = read_file(dir_ + "/callbacks");
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(cbs.find("callback node=" + std::to_string(i) + " method=BlockReady"), std::string::npos) << cbs;

  // The domain change took a new cluster version, sent to all three; the
  // option change the next one.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(step line \d+: domain rack-b inactive version (\d+))"))) << out;
  const uint64_t domain_version = std::stoull(m[1]);
  EXPECT_NE(out.find("step line 8: option num_threads=3 version " + std::to_string(domain_version + 1)),
            std::string::npos)
      << out;
  for (const char* rpc : {"DomainStateChange", "RuntimeConfigChange"}) {
    const std::regex sent(std::string("node \\d: ") + rpc + " version=\\d+ -> ok");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), sent), std::sregex_iterator()), 3) << out;
  }
  const uint64_t bad_version = domain_version + 2;

  // A node event the control plane would never send, straight to each
  // daemon's service.
  std::vector<tools::node_entry> nodes;
  ASSERT_EQ(tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), nodes), "");
  ASSERT_EQ(nodes.size(), 3u);
  for (const auto& n : nodes) {
    auto stub = service::GoCpp::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(n.service_port), grpc::InsecureChannelCredentials()));
    auto ctx = [] {
      auto c = std::make_unique<grpc::ClientContext>();
      c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
      return c;
    };
    // An up event whose address the messenger cannot use is refused there:
    // the datastores never see it, and the control plane gets -22.
    common::NodeRequestWithConfig bad;
    bad.set_version(bad_version);
    bad.set_node_id(1);
    bad.mutable_node()->set_state(common::NODE_UP);
    bad.mutable_node()->set_addr("tcp://x");
    bad.set_tag(3);
    common::Empty bad_rep;
    ASSERT_TRUE(stub->NodeUp(ctx().get(), bad, &bad_rep).ok());
    EXPECT_EQ(bad_rep.msg(), "-22");
    EXPECT_EQ(bad_rep.tag(), 3u);
  }
  ASSERT_EQ(run(cluster("stop"), dir_ + "/stop.out", 60000), 0) << read_file(dir_ + "/stop.out");
  started_ = false;

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const std::vector<std::string> lines = part_lines(read_file(dir_ + "/node" + std::to_string(i) + "/tqd.log"));
    // Each change as the three parts must receive it, in this order; the
    // versions are the control plane's and checked only where fixed here.
    std::vector<std::string> expect = {"target datastore: start at version \\d+",
                                       "messenger: start at version \\d+"};
    for (int about = 0; about < 3; ++about)
      for (const char* part : {"messenger", "coordinator datastore", "target datastore"})
        expect.push_back(std::string(part) + ": node " + std::to_string(about) + " up, version \\d+");
    expect.push_back("messenger: cluster version \\d+");
    expect.push_back("coordinator datastore: volume 5 add, version \\d+, op 0, token 0");
    expect.push_back("target datastore: volume 5 add, version \\d+, op 0, token 0");
    for (const char* part : {"messenger", "coordinator datastore", "target datastore"})
      expect.push_back(std::string(part) + ": domain 'rack-b' inactive, version " + std::to_string(domain_version));
    expect.push_back("coordinator datastore: runtime options, 3 threads");
    expect.push_back("target datastore: runtime options, 3 threads");
    expect.push_back("messenger: node 1 up, version " + std::to_string(bad_version));
    expect.push_back("messenger: node 1 event refused: -22");
    ASSERT_GE(lines.size(), expect.size());
    for (size_t k = 0; k < expect.size(); ++k)
      EXPECT_TRUE(std::regex_match(lines[k], std::regex(expect[k]))) << k << ": " << lines[k] << " / " << expect[k];
    // The stop sequence at the daemon's end is not guaranteed (SIGTERM);
    // nothing else reached the parts.
    for (size_t k = expect.size(); k < lines.size(); ++k)
      EXPECT_TRUE(std::regex_match(lines[k], std::regex("[a-z ]+: stop"))) << lines[k];
  }
}

}  // namespace
