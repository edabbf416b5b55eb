// End-to-end: the target write path of real daemons on their own loop
// storage, driven from this process joined to the cluster as a fourth node
// with a messenger of its own. A write sent to node 0 down the chain of
// nodes 1 and 2 is answered with every node's status; when the next node
// fails, it is reported with its status and the node behind it with -4.
// Write-done batches are applied; malformed ones are answered -22 and
// nothing of them reaches the block timestamps. Needs root, mount
// namespaces and loop devices; skips without.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/net_types.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "runtime/checksum.h"
#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"
#include "tools/e2e/e2e_util.h"
#include "tools/e2e/test_peer.h"

namespace {

using tq::e2e::can_unshare;
using tq::e2e::read_file;
using tq::e2e::run;

constexpr uint32_t self = 3;

// A one-block write of `fill` from this node to `vol` at `off`, forwarded
// to `targets`, with the block's checksum.
std::function<void(rpc&)> write_to(dm::dev_id vol, uint64_t off, std::vector<uint32_t> targets, char fill) {
  return [=](rpc& m) {
    const size_t head = net::write_proxy_req::head_size(targets.size());
    net::Timestamp ts;
    ts.version_ = 1;
    ts.time_ = 42;
    ts.node_ = net::node_id(self);
    m.make_aligned_request_size<net::write_proxy_req>(head + 4, net::block_size, MsgId::write_proxy,
                                                      msg_hdr::any_version, net::node_id(self), targets.begin(),
                                                      targets.end(), vol, io::off(off),
                                                      io::len32(int32_t(net::block_size)), 1u << 16, dm::rset_id(0), ts);
    m.data_added(net::block_size);
    iovec* iov = m.msg().iov();
    std::memset(iov[1].iov_base, fill, net::block_size);
    BlockChecksum sum = 0;
    (void)Checksum::instance()->calculate_block(&sum, &iov[1], 1, net::block_size, false);
    std::memcpy(m.data() + head, &sum, 4);
  };
}

// A write-done batch of one record (num_nodes as written, ids 0 and 1)
// whose data_len_ is `len_delta` off the record bytes.
std::function<void(rpc&)> write_done_to(dm::dev_id vol, uint64_t off, uint32_t num_nodes, int len_delta) {
  return [=](rpc& m) {
    const std::vector<uint32_t> ids{0, 1};
    const size_t rec = net::write_done::size(ids.size());
    auto* h = m.make_request_size<net::write_done_req>(sizeof(net::write_done_req) + rec, MsgId::write_done,
                                                       msg_hdr::any_version, uint32_t(int(rec) + len_delta));
    net::BlockLocator bl;
    bl.dev_id_ = vol;
    bl.offset_ = io::off(off);
    net::Timestamp ts;
    ts.version_ = 1;
    ts.time_ = 77;
    ts.node_ = net::node_id(0);
    uint8_t* r = reinterpret_cast<uint8_t*>(h) + sizeof(*h);
    new (r) net::write_done(1, bl, ts, ids.begin(), ids.end());
    wire::store(wire::at(r, net::write_done::off_num_nodes), num_nodes);
  };
}

std::function<void(rpc&)> find_timestamp(dm::dev_id vol, uint64_t off) {
  return [=](rpc& m) {
    m.make_request<net::get_timestamps_req>(msg_hdr::any_version, vol, dm::rset_id(0), io::off(off), 1u,
                                            MsgId::find_timestamps);
  };
}

class WriteE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "needs loop devices";
    char tmpl[] = "/tmp/tq-e2e-write-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = tq::e2e::pick_ports(10, 17);
    ASSERT_NE(base_, 0);
    self_port_ = base_ + 9;
    peer_ = std::make_unique<tq::e2e::test_peer>(self, base_, self_port_);
  }
  void TearDown() override {
    peer_.reset();
    cp_.stop(20000);
    if (!dir_.empty()) run(launcher("stop"), dir_ + "/stop.out", 60000);
    tq::e2e::drop_run_dir(dir_, HasFailure());
  }
  std::vector<std::string> launcher(const std::string& cmd) { return tq::e2e::launcher_args(cmd, dir_, 3, base_, -1); }
  std::string node_dir(int i) const { return dir_ + "/node" + std::to_string(i); }
  bool step(const std::string& line) { return tq::e2e::cp_step(cp_, seen_, line); }
  void join(cdb::version version) { peer_->join(version); }
  std::optional<std::vector<uint8_t>> ask(uint32_t node, std::function<void(rpc&)> build) {
    return peer_->ask(node, std::move(build));
  }
  static int32_t status_of(const std::optional<std::vector<uint8_t>>& b) { return tq::e2e::test_peer::status_of(b); }

  std::string dir_;
  int base_ = 0;
  int self_port_ = 0;
  tq::e2e::driven_child cp_;
  size_t seen_ = 0;
  std::unique_ptr<tq::e2e::test_peer> peer_;
};

TEST_F(WriteE2e, ProxyChainAndWriteDoneBatchesOnRealDaemons) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 120000), 0) << read_file(dir_ + "/start.out");
  std::vector<std::string> args = {TQ_CP_BINARY, "--cluster", dir_, "--stdin", "--record", dir_ + "/callbacks",
                                   "--external-node", std::to_string(self_port_)};
  for (const std::string& o : tq::e2e::small_pool_options()) args.push_back(o);
  ASSERT_TRUE(cp_.start(args, dir_ + "/cp.out"));
  for (const char* s : {"init_check all", "init all expect=0", "await_ready all 60000", "node_up all",
                        "volume_create all 5 1048576 replicas=3 mount=0 expect=0",
                        "volume_create all 6 1048576 replicas=1 mount=0 expect=0"})
    ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
  auto up = cp_.wait_line(std::regex("node 0 node_up -> .* 3@v(\\d+)"), std::chrono::seconds(1));
  ASSERT_TRUE(up) << cp_.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*up, m, std::regex("3@v(\\d+)")));
  ASSERT_NO_FATAL_FAILURE(join(std::stoull(m[1])));

  {
    SCOPED_TRACE("a write down the chain 0, 1, 2");
    auto r = ask(0, write_to(5, 0, {1, 2}, 'c'));
    ASSERT_TRUE(r && r->size() == net::write_proxy_resp::size(2)) << (r ? r->size() : 0);
    EXPECT_EQ(status_of(r), 0);
    for (uint32_t i = 0; i < 2; ++i) {
      const auto t = net::write_proxy_resp::target_at(r->data(), i);
      EXPECT_EQ(t.node.val_, 1 + i);
      EXPECT_EQ(t.status, tq::Status::ok);
    }
  }
  {
    SCOPED_TRACE("the next node holds no replica of the volume (6 lives on node 0 alone)");
    auto r = ask(0, write_to(6, 0, {1, 2}, 'd'));
    ASSERT_TRUE(r && r->size() == net::write_proxy_resp::size(2)) << (r ? r->size() : 0);
    EXPECT_EQ(status_of(r), 0) << "node 0's own status";
    const auto first = net::write_proxy_resp::target_at(r->data(), 0);
    const auto second = net::write_proxy_resp::target_at(r->data(), 1);
    EXPECT_EQ(first.node.val_, 1u);
    EXPECT_EQ(first.status, tq::Status::no_entry) << "node 1's own status";
    EXPECT_EQ(second.node.val_, 2u);
    EXPECT_EQ(second.status, tq::Status::interrupted);
  }
  {
    SCOPED_TRACE("write-done batches");
    EXPECT_EQ(status_of(ask(0, write_done_to(5, 65536, 2, 0))), 0);
    auto found = ask(0, find_timestamp(5, 65536));
    ASSERT_TRUE(found && found->size() == 8 + 24) << (found ? found->size() : 0);
    EXPECT_EQ(wire::load<net::Timestamp>(found->data() + 8).time_, 77u);
    struct row {
      const char* what;
      uint64_t off;
      uint32_t num_nodes;
      int len_delta;
    } rows[] = {{"data_len past the record", 131072, 2, 8},
                {"data_len short of the record", 135168, 2, -4},
                {"six nodes", 139264, 6, 0}};
    for (const row& x : rows) {
      SCOPED_TRACE(x.what);
      EXPECT_EQ(status_of(ask(0, write_done_to(5, x.off, x.num_nodes, x.len_delta))), -22);
      auto none = ask(0, find_timestamp(5, x.off));
      ASSERT_TRUE(none && none->size() == 8 + 24);
      EXPECT_EQ(wire::load<net::Timestamp>(none->data() + 8).time_, 0u) << "applied";
    }
  }
  for (int i = 0; i < 3; ++i) {
    const std::string log = read_file(node_dir(i) + "/tqd.log");
    EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
  }
}

}  // namespace
