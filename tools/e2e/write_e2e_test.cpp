// End-to-end: the target write path of real daemons on their own loop
// storage, driven from this process joined to the cluster as a fourth node
// with a messenger of its own. A write sent to node 0 down the chain of
// nodes 1 and 2 is answered with every node's status; when the next node
// fails, it is reported with its status and the node behind it with -4.
// Write-done batches are applied; malformed ones are answered -22 and
// nothing of them reaches the block timestamps. After writes through the
// driver stand-in on node 0, a read from this node returns the bytes from
// every replica, and a proxy read copies a range of node 0's replica down
// the chain. Needs root, mount namespaces and loop devices; skips without.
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

#include "control/engine/runtime_config.h"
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
#include "tools/lib/kdrv_local.h"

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
    // The daemon checks the block with its configured algorithm when it
    // writes it back.
    BlockChecksum sum = 0;
    (void)Checksum::instance_for_type(default_runtime_config().chksum_type)
        ->calculate_block(&sum, &iov[1], 1, net::block_size, false);
    std::memcpy(m.data() + head, &sum, 4);
  };
}

// The same write with one byte of its block changed after the checksum
// was taken: what a link that damaged the payload delivers.
std::function<void(rpc&)> damaged(std::function<void(rpc&)> build) {
  return [=](rpc& m) {
    build(m);
    static_cast<char*>(m.msg().iov()[1].iov_base)[100] ^= 1;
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

// A read of `len` bytes of `vol` at `off`, valid in every cluster version.
std::function<void(rpc&)> read_of(dm::dev_id vol, uint64_t off, uint32_t len, uint32_t flags) {
  return [=](rpc& m) {
    m.make_request<net::rdwr_req>(MsgId::read, msg_hdr::any_version, vol, io::off(off), io::len32(int32_t(len)), flags,
                                  dm::rset_id(0), net::Timestamp{});
  };
}

// A proxy read of `vol` at `off` from the replica of the node it is sent
// to, copied down `targets` under one timestamp range.
std::function<void(rpc&)> proxy_read_of(dm::dev_id vol, uint64_t off, uint32_t len, std::vector<uint32_t> targets) {
  return [=](rpc& m) {
    net::Timestamp ts;
    ts.version_ = 1;
    ts.time_ = 99;
    ts.node_ = net::node_id(self);
    const std::vector<net::TimestampRange> r{net::TimestampRange{ts, io::len(len)}};
    m.make_request_size<net::write_proxy_req>(net::write_proxy_req::head_size(targets.size(), 1),
                                              MsgId::read_write_proxy, msg_hdr::any_version, net::node_id(self),
                                              targets.begin(), targets.end(), vol, io::off(off),
                                              io::len32(int32_t(len)), 0u, dm::rset_id(0), r.begin(), r.end());
  };
}

// Bytes no two (seed, offset) pairs share by accident.
std::vector<uint8_t> stamped(uint64_t off, uint32_t len, uint32_t seed) {
  std::vector<uint8_t> v(len);
  for (uint64_t i = 0; i < len; i += 8) {
    uint64_t x = (off + i) * 0x9e3779b97f4a7c15ull ^ (uint64_t(seed) << 40 | seed);
    x ^= x >> 29;
    std::memcpy(v.data() + i, &x, 8);
  }
  return v;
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

// A write whose block does not match its checksum is refused (-5) by the
// node it is sent to, whichever node of the chain that is, with an ERROR
// line; it goes no further down the chain, and no replica holds its bytes,
// in its cache or its file. Every daemon goes on serving: a sound write
// down the whole chain is answered by all three and reaches every file.
TEST_F(WriteE2e, AWriteThatDoesNotMatchItsChecksumIsRefusedAndTheDaemonsServeOn) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 120000), 0) << read_file(dir_ + "/start.out");
  std::vector<std::string> args = {TQ_CP_BINARY, "--cluster", dir_, "--stdin", "--record", dir_ + "/callbacks",
                                   "--external-node", std::to_string(self_port_)};
  for (const std::string& o : tq::e2e::small_pool_options()) args.push_back(o);
  ASSERT_TRUE(cp_.start(args, dir_ + "/cp.out"));
  for (const char* s : {"init_check all", "init all expect=0", "await_ready all 60000", "node_up all",
                        "volume_create all 5 1048576 replicas=3 mount=0 expect=0"})
    ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
  auto up = cp_.wait_line(std::regex("node 0 node_up -> .* 3@v(\\d+)"), std::chrono::seconds(1));
  ASSERT_TRUE(up) << cp_.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*up, m, std::regex("3@v(\\d+)")));
  ASSERT_NO_FATAL_FAILURE(join(std::stoull(m[1])));

  struct row {
    uint32_t node;
    std::vector<uint32_t> targets;
    uint64_t off;
  } rows[] = {{0, {1, 2}, 8192}, {1, {2}, 16384}, {2, {}, 24576}};
  for (const row& r : rows) {
    SCOPED_TRACE("damaged write sent to node " + std::to_string(r.node));
    auto a = ask(r.node, damaged(write_to(5, r.off, r.targets, 'x')));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(status_of(a), -5);
  }
  {
    SCOPED_TRACE("a sound write down the chain 0, 1, 2 afterwards");
    auto r = ask(0, write_to(5, 32768, {1, 2}, 'g'));
    ASSERT_TRUE(r && r->size() == net::write_proxy_resp::size(2)) << (r ? r->size() : 0);
    EXPECT_EQ(status_of(r), 0);
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(net::write_proxy_resp::target_at(r->data(), i).status, tq::Status::ok);
  }
  const std::vector<uint8_t> zeros(4096, 0), good(4096, 'g');
  for (uint32_t node = 0; node < 3; ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    for (const row& r : rows) {
      auto got = ask(node, read_of(5, r.off, 4096, 0));
      ASSERT_TRUE(got && got->size() == net::read_resp::size(1)) << (got ? got->size() : 0);
      EXPECT_EQ(status_of(got), 0);
      EXPECT_EQ(std::memcmp(got->data() + net::read_resp::head_size(1), zeros.data(), 4096), 0) << "at " << r.off;
    }
    // The sound write reaches the replica file (bounded wait); the damaged
    // ranges beside it stay zeros there.
    const std::string file = node_dir(int(node)) + "/data/" + std::to_string(node) + "/5/tqdev";
    std::string bytes;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      bytes = read_file(file);
      if (bytes.size() >= 32768 + 4096 && std::memcmp(bytes.data() + 32768, good.data(), 4096) == 0) break;
    }
    ASSERT_GE(bytes.size(), 32768u + 4096u) << file;
    EXPECT_EQ(std::memcmp(bytes.data() + 32768, good.data(), 4096), 0) << file;
    for (const row& r : rows)
      EXPECT_EQ(std::memcmp(bytes.data() + r.off, zeros.data(), 4096), 0) << file << " at " << r.off;
    const std::string log = read_file(node_dir(int(node)) + "/tqd.log");
    EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex("level=ERROR msg=\"write from node 3 to 5 at " + std::to_string(rows[node].off) +
                        ": checksum mismatch in block 0\"")))
        << log;
  }
}

// Writes through the driver stand-in on node 0 reach all three replicas:
// a read from this node returns them from each. A block written down the
// chain from this node reads back from each with its write's timestamp
// (none under read_clean) while no write-done released it. A block written to node 0 alone is
// copied to nodes 1 and 2 by a proxy read from node 0, which answers with
// both nodes' statuses.
TEST_F(WriteE2e, ReadsFromEveryReplicaAndProxyReadCopiesDownTheChain) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 120000), 0) << read_file(dir_ + "/start.out");
  std::vector<std::string> args = {TQ_CP_BINARY, "--cluster", dir_, "--stdin", "--record", dir_ + "/callbacks",
                                   "--external-node", std::to_string(self_port_)};
  for (const std::string& o : tq::e2e::small_pool_options()) args.push_back(o);
  ASSERT_TRUE(cp_.start(args, dir_ + "/cp.out"));
  for (const char* s : {"init_check all", "init all expect=0", "await_ready all 60000", "node_up all",
                        "volume_create all 5 1048576 replicas=3 mount=0 expect=0"})
    ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
  auto up = cp_.wait_line(std::regex("node 0 node_up -> .* 3@v(\\d+)"), std::chrono::seconds(1));
  ASSERT_TRUE(up) << cp_.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*up, m, std::regex("3@v(\\d+)")));
  ASSERT_NO_FATAL_FAILURE(join(std::stoull(m[1])));

  kdrv::local_client local;
  ASSERT_EQ(local.connect(node_dir(0) + "/kdrv.sock"), 0);
  struct io {
    uint64_t off;
    uint32_t len;
  } ios[] = {{0, 64 * 1024}, {256 * 1024, 12 * 1024}};
  uint32_t seed = 1;
  for (const io& w : ios) {
    const std::vector<uint8_t> data = stamped(w.off, w.len, seed++);
    ASSERT_EQ(local.write(5, w.off, data.data(), w.len), 0);
  }
  // Each replica answers the bytes once its write got there (bounded).
  auto read_until = [&](uint32_t node, uint64_t off, uint32_t len, uint32_t flags,
                        const std::vector<uint8_t>& want) -> std::optional<std::vector<uint8_t>> {
    std::optional<std::vector<uint8_t>> r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      r = ask(node, read_of(5, off, len, flags));
      if (r && r->size() == net::read_resp::size(len / 4096) && status_of(r) == 0 &&
          std::memcmp(r->data() + net::read_resp::head_size(len / 4096), want.data(), len) == 0)
        return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return r;
  };
  seed = 1;
  for (const io& w : ios) {
    const std::vector<uint8_t> want = stamped(w.off, w.len, seed++);
    const uint32_t n = w.len / 4096;
    for (uint32_t node = 0; node < 3; ++node) {
      SCOPED_TRACE("node " + std::to_string(node) + " at " + std::to_string(w.off));
      auto r = read_until(node, w.off, w.len, 0, want);
      ASSERT_TRUE(r && r->size() == net::read_resp::size(n)) << (r ? r->size() : 0);
      EXPECT_EQ(status_of(r), 0);
      EXPECT_EQ(std::memcmp(r->data() + net::read_resp::head_size(n), want.data(), w.len), 0) << "the bytes written";
      // The timestamps may already be released here (node 0 sends the
      // write-done batch 20 ms after the write at the latest), so a read
      // answers them as none: their check is the write below, which no
      // write-done follows.
      auto clean = ask(node, read_of(5, w.off, w.len, 1u << 19));
      ASSERT_TRUE(clean && clean->size() == net::read_resp::size(n));
      for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(net::read_resp::get_timestamp_at(clean->data(), i).time_, 0u);
    }
  }
  {
    SCOPED_TRACE("a write's timestamp until its write-done");
    const uint64_t off = 768 * 1024;
    auto w = ask(0, write_to(5, off, {1, 2}, 't'));
    ASSERT_EQ(status_of(w), 0);
    const std::vector<uint8_t> want(4096, 't');
    for (uint32_t node = 0; node < 3; ++node) {
      SCOPED_TRACE("node " + std::to_string(node));
      // Answered once every node of the chain holds it.
      auto r = ask(node, read_of(5, off, 4096, 0));
      ASSERT_TRUE(r && r->size() == net::read_resp::size(1));
      EXPECT_EQ(status_of(r), 0);
      EXPECT_EQ(std::memcmp(r->data() + net::read_resp::head_size(1), want.data(), 4096), 0);
      const net::Timestamp ts = net::read_resp::get_timestamp_at(r->data(), 0);
      EXPECT_EQ(ts.time_, 42u);
      EXPECT_EQ(ts.node_.val_, self);
      auto clean = ask(node, read_of(5, off, 4096, 1u << 19));
      ASSERT_TRUE(clean && clean->size() == net::read_resp::size(1));
      EXPECT_EQ(net::read_resp::get_timestamp_at(clean->data(), 0).time_, 0u);
    }
  }
  {
    SCOPED_TRACE("a proxy read copies node 0's block to nodes 1 and 2");
    const uint64_t off = 512 * 1024;
    auto w = ask(0, write_to(5, off, {}, 'p'));
    ASSERT_EQ(status_of(w), 0);
    auto before = ask(1, read_of(5, off, 4096, 0));
    ASSERT_TRUE(before && before->size() == net::read_resp::size(1));
    EXPECT_NE(before->at(net::read_resp::head_size(1)), 'p') << "only node 0 had it";
    auto r = ask(0, proxy_read_of(5, off, 4096, {1, 2}));
    ASSERT_TRUE(r && r->size() == net::write_proxy_resp::size(2)) << (r ? r->size() : 0);
    EXPECT_EQ(status_of(r), 0);
    for (uint32_t i = 0; i < 2; ++i) {
      const auto t = net::write_proxy_resp::target_at(r->data(), i);
      EXPECT_EQ(t.node.val_, 1 + i);
      EXPECT_EQ(t.status, tq::Status::ok);
    }
    const std::vector<uint8_t> want(4096, 'p');
    for (uint32_t node = 1; node < 3; ++node) {
      SCOPED_TRACE("node " + std::to_string(node));
      auto got = read_until(node, off, 4096, 0, want);
      ASSERT_TRUE(got && got->size() == net::read_resp::size(1));
      EXPECT_EQ(std::memcmp(got->data() + net::read_resp::head_size(1), want.data(), 4096), 0);
    }
  }
  for (int i = 0; i < 3; ++i) {
    const std::string log = read_file(node_dir(i) + "/tqd.log");
    EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
  }
}

}  // namespace
