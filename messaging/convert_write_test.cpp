/*
 * Feeds convert_write with messages as they arrive from a remote peer or from the same node, and
 * compares the result field by field: layout, source node, checksums, data pages and reply header.
 * Requests that cannot be converted must return the expected status and leave no output. The last
 * test checks that make_convert_handler routes each outcome to the right function.
 */
#include "messaging/convert_write.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "messaging/body_check.h"
#include "messaging/msg_bodies.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"

namespace net {
namespace {

// Set as the message id of each received frame. The conversion must keep it unchanged and derive
// node 7 as the write's source.
constexpr uint64_t from_node_7 = 0x70103;

// A write of `blocks` blocks as a peer of the older protocol sends it:
// request header, rdwr_req, checksums, data; received on node 7's link.
rpc received_write(MsgId id, int32_t size, uint32_t blocks, bool corrupt = false, uint32_t n_ts = 0) {
  std::vector<uint8_t> data(size_t(blocks) * 4096);
  // A varying pattern rather than zeros, so that data copied from the wrong offset can show up in
  // the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint32_t> sums(blocks);
  iovec v{data.data(), data.size()};
  if (blocks) Checksum::instance()->calculate_block(sums.data(), &v, 1, data.size(), false);
  // Flipped after the checksums were computed, so they no longer match the last block. With two
  // blocks this is byte 4106. It needs at least one block.
  if (corrupt) data[4096 * (blocks - 1) + 10] ^= 1;

  rdwr_req req(id, 42, 0xD1, io::off(8192), io::len32(size), 0x3, 2, Timestamp{42, 1000, 7, 0});
  // Changes only the declared count; no ranges are put into the frame.
  req.body_.num_timestamps_ = n_ts;
  // The frame is the 16-byte request header, the 72-byte request, the checksums and the data. Two
  // blocks give 16 + 72 + 8 + 8192 = 8288 bytes.
  std::vector<uint8_t> frame(16 + sizeof req + 4 * blocks + data.size());
  rpc_req_header h(77, 5);
  std::memcpy(frame.data(), &h, 16);
  std::memcpy(frame.data() + 16, &req, sizeof req);
  if (blocks) {
    std::memcpy(frame.data() + 16 + sizeof req, sums.data(), 4 * blocks);
    std::memcpy(frame.data() + 16 + sizeof req + 4 * blocks, data.data(), data.size());
  }
  zmq::msg_t m;
  m.init_size(frame.size());
  std::memcpy(m.data(), frame.data(), frame.size());
  m.set_id(from_node_7);
  rpc r(&m);
  EXPECT_TRUE(r.has_body());
  return r;
}

class ConvertWrite : public ::testing::Test {
 protected:
  void SetUp() override { set_log_level(tq::LOG_CRIT); }
  void TearDown() override { set_log_level(tq::LOG_INFO); }
};

TEST_F(ConvertWrite, RemoteWriteBecomesProxyWrite) {
  rpc in = received_write(MsgId::write, 8192, 2);
  rpc::uptr out;
  ASSERT_EQ(convert_write(in, out), tq::Status::ok);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 80u + 8 + 8192);
  // One piece for the head with its checksums and one for each of the two blocks.
  EXPECT_EQ(out->msg().iovcnt(), 3);
  auto head = wire::load<msg_hdr>(out->data());
  EXPECT_EQ(head.msg_id_, MsgId::write_proxy);
  EXPECT_EQ(head.cluster_version_, 42u);
  EXPECT_EQ(write_proxy_req::source(out->data()), node_id(7));
  EXPECT_EQ(write_proxy_req::num_targets(out->data()), 0u);
  rdwr_req_body b = write_proxy_req::body(out->data());
  EXPECT_EQ(b.dev_id_, 0xD1u);
  EXPECT_EQ(b.offset_, io::off(8192));
  EXPECT_EQ(b.size_, io::len32(8192));
  EXPECT_EQ(b.flags_, 0x3u);
  EXPECT_EQ(b.repl_set_id_, 2u);
  EXPECT_EQ(b.num_timestamps_, 0u);
  EXPECT_EQ(b.ts_, (Timestamp{42, 1000, 7, 0}));
  // Checksums after the 80-byte head, data in pages.
  EXPECT_EQ(std::memcmp(out->data() + 80, in.data() + 72, 8), 0);
  // Byte 5 of the second block is byte 4101 of the data: 4101 * 7 + 3 = 28710, which is 38 in
  // eight bits.
  EXPECT_EQ(static_cast<uint8_t*>(out->msg().iov()[2].iov_base)[5], static_cast<uint8_t>((4096 + 5) * 7 + 3));
  // The transport header and the message id come along: the reply goes back.
  auto h = wire::load<rpc_header>(out->header());
  EXPECT_EQ(h.seq_, sequence(77));
  EXPECT_EQ(h.credits_, 5u);
  EXPECT_EQ(out->msg_id(), from_node_7);
  EXPECT_EQ(out->credits(), 3u);
  // The result has to pass the same validation as a write_proxy that came from a peer.
  EXPECT_EQ(validate_request(out->data(), out->contig_size(), out->size()), tq::Status::ok);
}

TEST_F(ConvertWrite, DiscardHasNoDataPages) {
  // The size of 1 MiB names the range to discard. It survives as a field, while the message itself
  // is only the head.
  rpc in = received_write(MsgId::discard, 1 << 20, 0);
  rpc::uptr out;
  ASSERT_EQ(convert_write(in, out), tq::Status::ok);
  EXPECT_EQ(out->size(), 80u);
  EXPECT_EQ(out->msg().iovcnt(), 1);
  EXPECT_EQ(write_proxy_req::body(out->data()).size_, io::len32(1 << 20));
}

TEST_F(ConvertWrite, RefusesWhatItCannotConvert) {
  struct Case {
    const char* name;
    rpc in;
    tq::Status want;
  };
  // The expected status tells the two kinds of failure apart: io_error for data that does not
  // match its checksums, invalid_value for a request that is malformed or of the wrong kind. The
  // read is there because a well-formed message with another id must be refused too.
  std::vector<Case> cases;
  cases.push_back({"corrupted data", received_write(MsgId::write, 8192, 2, true), tq::Status::io_error});
  cases.push_back({"partial block", received_write(MsgId::write, 6144, 2), tq::Status::invalid_value});
  cases.push_back({"timestamp ranges", received_write(MsgId::write, 0, 0, false, 1), tq::Status::invalid_value});
  cases.push_back({"a read", received_write(MsgId::read, 4096, 0), tq::Status::invalid_value});
  for (auto& c : cases) {
    rpc::uptr out;
    EXPECT_EQ(convert_write(c.in, out), c.want) << c.name;
    EXPECT_FALSE(out) << c.name;
  }
}

TEST_F(ConvertWrite, LocalWriteKeepsItsLocalHeader) {
  rpc w;
  // Room for the 72-byte request, one checksum and one zero block, 4172 bytes in all. The checksum
  // is still computed and stored, since the conversion verifies zero data like any other.
  std::vector<uint8_t> body(sizeof(rdwr_req) + 4 + 4096, 0);
  new (body.data()) rdwr_req(MsgId::write, 3, 1, io::off(0), io::len32(4096), 0, 0, Timestamp{});
  iovec v{body.data() + sizeof(rdwr_req) + 4, 4096};
  Checksum::instance()->calculate_block(reinterpret_cast<uint32_t*>(body.data() + sizeof(rdwr_req)), &v, 1, 4096,
                                        false);
  w.set_req(body.data(), body.size());
  // A recognizable address with no object behind it. It may be carried and compared, but not
  // dereferenced.
  auto* waiter = reinterpret_cast<StateMachine*>(0x1234);
  w.add_local_header(MsgId::write, 4, 2, 2, waiter);
  // Moves the content out of the sending rpc and wraps it again as a local message, which is how
  // the conversion learns to read a local header instead of a transport one.
  zmq::msg_t m;
  m.init();
  m.move(w.msg());
  w.clear();
  rpc in(&m, rpc::source::local);
  rpc::uptr out;
  ASSERT_EQ(convert_write(in, out), tq::Status::ok);
  EXPECT_EQ(out->hdr_size(), 0u);
  EXPECT_TRUE(out->carries_local_header());
  // Node 4 comes from the local header. A local write did not arrive over a link, so its source is
  // taken from there, both here and in the converted head below.
  EXPECT_EQ(out->rsp_peer_id(), node_id(4));
  auto h = wire::load<netreq_hdr>(out->header());
  EXPECT_EQ(h.msg_id_, static_cast<uint16_t>(MsgId::write));
  EXPECT_EQ(h.from_, waiter);
  EXPECT_EQ(write_proxy_req::source(out->data()), node_id(4));
}

}  // namespace
}  // namespace net

namespace net {
namespace {

TEST_F(ConvertWrite, HandlerRunsTheProxyWriteOrRejects) {
  std::vector<MsgId> ran;
  std::vector<tq::Status> rejected;
  auto handler = make_convert_handler(
      [&](rpc::uptr m) { ran.push_back(wire::load<msg_hdr>(m->data()).msg_id_); },
      [&](rpc::uptr m, tq::Status s) {
        EXPECT_TRUE(m && m->has_body());  // the original, to answer or drop
        rejected.push_back(s);
      });
  // The handler takes ownership of a heap rpc, while received_write returns one by value.
  auto heap = [](rpc r) {
    rpc::uptr p = rpc::make_heap();
    *p = std::move(r);
    return p;
  };
  handler(heap(received_write(MsgId::write, 4096, 1)));
  handler(heap(received_write(MsgId::write, 4096, 1, true)));
  handler(heap(received_write(MsgId::discard, 4096, 0)));
  // Three messages went in: the intact write and the discard reach the run function in that order,
  // both as write_proxy, and the corrupted one appears only in the rejected list.
  EXPECT_EQ(ran, (std::vector<MsgId>{MsgId::write_proxy, MsgId::write_proxy}));
  EXPECT_EQ(rejected, (std::vector<tq::Status>{tq::Status::io_error}));
}

}  // namespace
}  // namespace net
