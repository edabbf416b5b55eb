// End-to-end: another node reads a volume mounted on node 0. The three-node
// cluster of the data-path tests holds a three-replica volume mounted on
// node 0; this process joins it as one more node (node 3, a messenger of its
// own) and sends node 0 read_clnt messages, which node 0 serves through its
// coordinator as it serves the driver. Each answer must carry status 0 and
// exactly the bytes written through node 0's driver: ranges written once,
// overwritten, discarded, never written, unaligned inside a block, and a
// whole 1 MiB read of data still on its way to the replicas. Needs root,
// mount namespaces and loop devices; skips without.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "tools/e2e/test_peer.h"
#include "tools/e2e/volume_e2e_util.h"

namespace {

using tq::e2e::KiB;
using tq::e2e::MiB;
using tq::e2e::read_file;

constexpr uint32_t peer_node = 3;  // after the launcher's nodes 0 to 2

class ClientReadE2e : public tq::e2e::VolumeClusterE2e {
 protected:
  // The peer's messaging port: the last of the ten the fixture's port block
  // starts with (the daemons take the first nine).
  int peer_port() const { return base_ + 9; }
  std::vector<std::string> cp_args() const override { return {"--external-node", std::to_string(peer_port())}; }

  void SetUp() override {
    tq::e2e::VolumeClusterE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Node 0 was told of every node, the peer included, at this version.
    auto up = cp_.wait_line(std::regex("node 0 node_up -> .* 3@v(\\d+)"), std::chrono::seconds(5));
    ASSERT_TRUE(up) << cp_.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*up, m, std::regex("3@v(\\d+)")));
    peer_ = std::make_unique<tq::e2e::test_peer>(peer_node, base_, peer_port());
    ASSERT_NO_FATAL_FAILURE(peer_->join(std::stoull(m[1])));
  }
  void TearDown() override {
    peer_.reset();
    tq::e2e::VolumeClusterE2e::TearDown();
  }

  // Node 0's answer to a read_clnt of [off, off + len): its status, and the
  // data after it (empty unless the status is 0).
  struct answer {
    int32_t status = 1;  // 1: no answer at all
    std::vector<uint8_t> data;
  };
  answer read_clnt(uint64_t off, uint32_t len) {
    const auto body = peer_->ask(0, [&](rpc& m) {
      m.make_request<net::rdwr_clnt_req>(MsgId::read_clnt, dm::dev_id(volume), io::len(len), io::off(off), 0u,
                                         msg_hdr::any_version);
    });
    answer a;
    a.status = tq::e2e::test_peer::status_of(body);
    if (a.status == 0) a.data.assign(body->begin() + sizeof(net::read_clnt_resp), body->end());
    return a;
  }
  std::vector<uint8_t> expected(uint64_t off, uint32_t len) const {
    return std::vector<uint8_t>(image_.begin() + long(off), image_.begin() + long(off + len));
  }

  std::unique_ptr<tq::e2e::test_peer> peer_;
};

TEST_F(ClientReadE2e, AnotherNodeReadsTheBytesWrittenThroughNodeZero) {
  // Written, flushed, overwritten, discarded; the last 1 MiB is read at once,
  // while it may still be on its way to the replicas' files.
  ASSERT_EQ(write(0, 1 * MiB), 0);
  ASSERT_EQ(local_.flush(volume), 0);
  ASSERT_EQ(write(64 * KiB, 8 * KiB), 0);
  ASSERT_EQ(discard(512 * KiB, 64 * KiB), 0);
  ASSERT_EQ(write(2 * MiB, 1 * MiB), 0);
  struct row {
    const char* name;
    uint64_t off;
    uint32_t len;
  };
  const row rows[] = {
      {"one block written once", 0, 4 * KiB},
      {"an overwrite inside older data", 60 * KiB, 16 * KiB},
      {"a discarded range and its edges", 508 * KiB, 72 * KiB},
      {"a range never written", 1 * MiB + 128 * KiB, 64 * KiB},
      {"unaligned, inside one block", 70 * KiB + 100, 1000},
      {"1 MiB just written", 2 * MiB, 1 * MiB},
      {"1 MiB across written and never written", 1 * MiB + 512 * KiB, 1 * MiB},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const answer a = read_clnt(r.off, r.len);
    ASSERT_EQ(a.status, 0) << read_file(node_file(0, "tqd.log"));
    EXPECT_EQ(a.data.size(), r.len);
    EXPECT_TRUE(a.data == expected(r.off, r.len)) << "the bytes differ";
  }
  // Reads of the other node and of the driver agree.
  int status = 0;
  EXPECT_EQ(read_back(&status), int64_t(image_.size())) << "read status " << status;
  expect_clean_logs();
}

}  // namespace
