/*
 * Exercises rpc, the holder of one node-to-node message: parsing received bytes, building
 * requests, swapping headers, copying and moving, and giving memory back. Received input is either
 * a hand-filled zmq message passed to an rpc or a block laid out by DecoderBlock; outgoing input
 * comes from the make and set calls, with a header added after the body. The pool tests compare
 * free-list sizes of the calling thread before and after, so they take the first count only after
 * one allocate and free pair.
 */
#include "messaging/rpc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "messaging/msg_bodies.h"
#include "messaging/zmq/buf_pool.h"
#include "messaging/zmq/pools.h"

namespace {

class RpcTest : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a freshly started process instead of a bare fork,
  // which matters in a binary that also starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A message as the decoder hands it over: header and body bytes in one
// contiguous content, stamped with the link's id.
void received(zmq::msg_t& m, uint32_t direction, size_t total, uint64_t id) {
  m.init_size(total);
  std::memset(m.data(), 0x5A, total);
  // A total under 4 cannot hold the direction word, so the 3-byte and 0-byte cases carry no
  // direction at all.
  if (total >= 4) std::memcpy(m.data(), &direction, 4);
  m.set_id(id);
}

// A parsed message needs at least one byte after its header: 17 in all for the 16-byte request
// header, 21 for the 20-byte response header. A refusal shows as no body and a header size of 0.
TEST_F(RpcTest, ParseRules) {
  struct Case {
    uint32_t direction;
    size_t total;
    rpc::source src;
    bool ok;
    uint16_t hdr;
  } cases[] = {
      {rpc_header::req, 17, rpc::source::remote, true, 16},
      {rpc_header::req, 16, rpc::source::remote, false, 0},  // header only
      {rpc_header::rsp, 20, rpc::source::remote, false, 0},
      {rpc_header::rsp, 21, rpc::source::remote, true, 20},
      {rpc_header::net, 64, rpc::source::remote, false, 0},  // a local header from a peer
      {0, 64, rpc::source::remote, false, 0},
      {4, 64, rpc::source::remote, false, 0},
      {0xFFFFFFFF, 64, rpc::source::local, false, 0},
      {rpc_header::req, 3, rpc::source::remote, false, 0},
      {rpc_header::req, 0, rpc::source::remote, false, 0},
  };
  for (const auto& c : cases) {
    zmq::msg_t m;
    received(m, c.direction, c.total, net::link_msg_id(net::link_type::req, net::node_id16(uint16_t{7})));
    rpc r(&m, c.src);
    SCOPED_TRACE(testing::Message() << "direction " << c.direction << " total " << c.total);
    EXPECT_EQ(r.has_body(), c.ok);
    EXPECT_EQ(r.hdr_size(), c.hdr);
    if (c.ok) {
      EXPECT_EQ(r.size(), c.total - c.hdr);
      // The message still counts the header that size() leaves out: for 17 bytes received, size()
      // is 1 and msg().size() is 17.
      EXPECT_EQ(r.msg().size(), c.total);
      // The first content iovec starts at the body; the header stays readable.
      EXPECT_EQ(static_cast<uint8_t*>(r.msg().iov()[0].iov_base), r.data());
      EXPECT_EQ(wire::load<uint32_t>(r.header()), c.direction);
    }
  }
}

TEST_F(RpcTest, PeerOfEachLink) {
  struct Case {
    net::link_type type;
    // Identity length 3, link type in bits 8 to 15, node 7 from bit 16: 3 + 0x100 + 0x70000 =
    // 0x70103 for a request link, 0x70203 for a response link.
    uint64_t id;
  } cases[] = {{net::link_type::req, 0x70103}, {net::link_type::rsp, 0x70203}};
  for (const auto& c : cases) {
    zmq::msg_t m;
    received(m, rpc_header::req, 40, net::link_msg_id(c.type, net::node_id16(uint16_t{7})));
    rpc r(&m);
    EXPECT_EQ(r.msg_id(), c.id);
    EXPECT_EQ(r.peer_id(), net::node_id(7));
  }
}

TEST_F(RpcTest, LocalHeaderFromAWorker) {
  rpc out;
  out.make_request<net::flush_req>(3, 44, 0);
  out.add_local_header(MsgId::flush, 9, 1, 1, nullptr);
  EXPECT_EQ(out.hdr_size(), 32u);
  zmq::msg_t m;
  m.init();
  m.move(out.msg());
  out.clear();  // the message moved away: forget it without closing
  rpc in(&m, rpc::source::local);
  ASSERT_TRUE(in.has_body());
  // Parsed as local, the 32-byte header is no longer counted, unlike a remote request's 16 bytes,
  // yet the peer given to add_local_header still reads back as node 9.
  EXPECT_EQ(in.hdr_size(), 0u);
  EXPECT_EQ(in.size(), sizeof(net::flush_req));
  EXPECT_EQ(in.rsp_peer_id(), net::node_id(9));
  EXPECT_EQ(wire::load<net::flush_req>(in.data()).dev_id_, 44u);
  // The same local message from the network is refused.
  rpc again;
  again.make_request<net::flush_req>(3, 44, 0);
  again.add_nethdr(static_cast<uint16_t>(MsgId::flush), 9, nullptr);
  zmq::msg_t m2;
  m2.init();
  m2.move(again.msg());
  again.clear();
  rpc refused(&m2, rpc::source::remote);
  EXPECT_FALSE(refused.has_body());
}

TEST_F(RpcTest, HeadersAreReplacedWithoutTouchingTheBody) {
  rpc r;
  auto* body = r.make_request<net::device_status_req>(5, 77);
  r.add_rpc_header(3, 1);
  EXPECT_EQ(r.hdr_size(), 16u);
  EXPECT_EQ(r.size(), 24u);
  EXPECT_EQ(r.msg().size(), 40u);
  // A second header on top of the first aborts, so remove_headers() has to come before a header of
  // another kind. The sizes follow the swap: 24 + 16 = 40, then 24 + 20 = 44.
  EXPECT_DEATH(r.add_rsp_header(3, 1), "hdr_size_ == 0");
  r.remove_headers();
  r.add_rsp_header(3, 1);
  EXPECT_EQ(r.msg().size(), 44u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(body), r.data());
  EXPECT_EQ(wire::load<net::device_status_req>(r.data()).dev_id_, 77u);
  r.msg().push(9);  // the encoder's frame header fits after a response header
  EXPECT_DEATH(r.msg().push(11), "size \\+ hdr_size <= sizeof\\(hdr_\\)");
}

TEST_F(RpcTest, CopyRebasesHeaderIntoItsOwnRoom) {
  rpc a;
  a.make_request<net::cancel_req>(net::sequence(12));
  a.add_rpc_header(99, 4);
  rpc b(a);
  // The header bytes lie inside the message object itself, so a copy must point at its own bytes;
  // a pointer carried over from the source would dangle once the source is gone.
  ASSERT_NE(b.header(), a.header());
  EXPECT_TRUE(b.header() >= reinterpret_cast<uint8_t*>(&b.msg()) &&
              b.header() < reinterpret_cast<uint8_t*>(&b.msg()) + sizeof(zmq::msg_t));
  EXPECT_EQ(std::memcmp(a.header(), b.header(), 16), 0);
  EXPECT_EQ(a.data(), b.data());  // the body is shared, not copied
  EXPECT_TRUE(a.msg().is_shared());
  // A move has the same need to rebase the header, and it leaves the source with no body and no
  // credits.
  rpc c(std::move(b));
  EXPECT_FALSE(b.has_body());
  EXPECT_EQ(b.credits(), 0u);
  EXPECT_EQ(std::memcmp(a.header(), c.header(), 16), 0);
  EXPECT_TRUE(c.header() >= reinterpret_cast<uint8_t*>(&c.msg()) &&
              c.header() < reinterpret_cast<uint8_t*>(&c.msg()) + sizeof(zmq::msg_t));
}

// A message starts at one credit and gains one for each whole 4096 bytes added, rounded down:
// 12287 / 4096 is 2, which makes 3.
TEST_F(RpcTest, CreditsFollowData) {
  struct Case {
    size_t added;
    uint16_t credits;
  } cases[] = {{0, 1}, {4095, 1}, {4096, 2}, {8192, 3}, {12287, 3}};
  for (const auto& c : cases) {
    rpc r(rpc_header::req);
    r.data_added(c.added);
    EXPECT_EQ(r.credits(), c.credits) << c.added;
  }
}

TEST_F(RpcTest, PageDataReturnsPagesOnRelease) {
  auto& pages = tq::page_pool::detail::local_free_list();
  tq::page_pool::free(tq::page_pool::alloc());  // make sure the list exists
  size_t before = pages.size();
  {
    rpc r;
    std::vector<uint32_t> none;
    // The 88-byte head (80 fixed, 8 extra) takes one iovec and the 8192 data bytes take two pages,
    // hence three iovecs and two pages missing from the list.
    auto* w = r.make_aligned_request_size<net::write_proxy_req>(
        net::write_proxy_req::head_size(0) + 8, 8192, MsgId::write_proxy, 1, 2, none.begin(), none.end(), 3,
        io::off(0), io::len32(8192), 0, 0, net::Timestamp{});
    EXPECT_EQ(reinterpret_cast<uint8_t*>(w), r.data());
    EXPECT_EQ(r.msg().iovcnt(), 3);
    EXPECT_EQ(r.size(), 80u + 8 + 8192);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.msg().iov()[1].iov_base) % 4096, 0u);
    EXPECT_EQ(pages.size() + 2, before);
  }
  // Checked after the scope closes, because the rpc's destructor is what returns the two pages.
  EXPECT_EQ(pages.size(), before);
}

TEST_F(RpcTest, PooledObjectsGoBackToTheFreeingThread) {
  auto& objects = zmq::detail::local_pool();
  // Leaves a block on the list, so that make_pooled() shows up as a drop of exactly one.
  zmq::msg_object_free(zmq::msg_object_alloc());
  size_t before = objects.size();
  rpc::uptr p = rpc::make_pooled();
  EXPECT_EQ(p->pool_id(), rpc::pool);
  EXPECT_EQ(objects.size() + 1, before);
  p.reset();
  EXPECT_EQ(objects.size(), before);
}

// A decoder-built object: one message-object block holding the rpc, the
// content block, three iovecs and the header bytes; two data pages.
struct DecoderBlock {
  // `head` counts the 16 header bytes plus the body bytes kept in the block, so it must be at
  // least 16 or the fill length below wraps around. `total` receives head + 8192.
  static rpc::uptr make(size_t head, size_t& total) {
    void* raw = zmq::msg_object_alloc();
    auto* base = static_cast<uint8_t*>(raw);
    // Rounds the rpc's size up to a multiple of 8 so the content block starts aligned; a size of
    // 100 would give 104.
    size_t content_off = (sizeof(rpc) + 7) & ~size_t(7);
    auto* content = reinterpret_cast<zmq_content*>(base + content_off);
    auto* iov = reinterpret_cast<iovec*>(base + content_off + sizeof(zmq_content));
    uint8_t* bytes = reinterpret_cast<uint8_t*>(iov + 3);
    rpc_req_header h(1, 3);
    std::memcpy(bytes, &h, sizeof h);
    std::memset(bytes + 16, 0x11, head - 16);
    iov[0] = {bytes, head};
    for (int i = 1; i < 3; ++i) {
      iov[i] = {tq::page_pool::alloc(), 4096};
      // Each page gets its own fill, 0x31 and then 0x32, so a test can tell which page it reads.
      std::memset(iov[i].iov_base, 0x30 + i, 4096);
    }
    total = head + 8192;
    // Constructs the rpc in place at the start of the block, so one release covers the rpc,
    // content, iovecs and header bytes together.
    auto* r = new (raw) rpc(rpc::contig_alloc_tag{}, content, iov, 3, total, rpc::pool);
    return rpc::uptr(r);
  }
};

TEST_F(RpcTest, DecoderPagesGoBackOnlyWithTheLastReference) {
  auto& pages = tq::page_pool::detail::local_free_list();
  tq::page_pool::free(tq::page_pool::alloc());
  size_t total;
  size_t before = pages.size();
  rpc::uptr r = DecoderBlock::make(40, total);
  ASSERT_EQ(r->parse(rpc::source::remote), tq::Status::ok);
  // The size is 40 + 8192 - 16 = 8216: the body runs from the block's own bytes on into the two
  // pages.
  EXPECT_EQ(r->size(), total - 16);
  rpc copy(*r);
  const iovec* page = &copy.msg().iov()[2];
  r.reset();  // the owner goes first; the copy still reads the pages
  EXPECT_EQ(pages.size() + 2, before);
  EXPECT_EQ(static_cast<uint8_t*>(page->iov_base)[4095], 0x32);
  // This drops the last reference, and only now do both pages come back to the list.
  copy.clear();
  EXPECT_EQ(pages.size(), before);
}

// Four references, the owner and three copies, are dropped at once, so any of them may be the
// last. No list sizes are compared, since the last drop may happen on another thread.
TEST_F(RpcTest, DecoderBlockReleasedOnceAcrossThreads) {
  for (int round = 0; round < 100; ++round) {
    size_t total;
    rpc::uptr r = DecoderBlock::make(64, total);
    ASSERT_EQ(r->parse(rpc::source::remote), tq::Status::ok);
    std::vector<rpc> copies(3, *r);
    std::vector<std::thread> ts;
    for (auto& c : copies) ts.emplace_back([&c] { c.clear(); });
    r.reset();
    for (auto& t : ts) t.join();
  }
}

TEST_F(RpcTest, ReceivedMessageForwardsByHeaderSwap) {
  zmq::msg_t m;
  received(m, rpc_header::req, 16 + 24, 0x70103);
  rpc r(&m);
  ASSERT_TRUE(r.has_body());
  // Kept to show that forwarding changes only the header: the body stays at the same address and
  // the total stays 16 + 24 = 40.
  uint8_t* body = r.data();
  r.remove_headers();
  r.add_rpc_header(5, 2);
  EXPECT_EQ(r.data(), body);
  EXPECT_EQ(r.msg().size(), 40u);
  EXPECT_EQ(wire::load<rpc_header>(r.msg().data()).seq_, net::sequence(5));
}

}  // namespace

namespace {

// Counts releases through the hint pointer, which lets one free function serve every case.
struct Freed {
  int calls = 0;
  static void fn(void*, void* hint) { ++static_cast<Freed*>(hint)->calls; }
};

TEST_F(RpcTest, BodyOperations) {
  std::vector<uint8_t> payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  Freed freed;
  // The content block occupies the first 56 bytes and the body follows directly, so
  // set_req_content needs no separate body pointer.
  alignas(16) uint8_t block[56 + 100];
  std::memcpy(block + 56, payload.data(), 100);
  // Two pieces of one buffer, 60 + 40 = 100 bytes; the first starts at the payload, so data() must
  // equal the caller's pointer.
  iovec iov[2] = {{payload.data(), 60}, {payload.data() + 60, 40}};
  zmq_content desc;
  struct Case {
    const char* name;
    std::function<void(rpc&)> build;
    bool copies;  // the body lives in the message, not in the caller's buffer
    int releases;
  } cases[] = {
      {"copy", [&](rpc& r) { r.set_req(payload.data(), payload.size()); }, true, 0},
      {"zero copy", [&](rpc& r) { r.set_req(payload.data(), payload.size(), Freed::fn, &freed); }, false, 1},
      {"content block", [&](rpc& r) { r.set_req_content(reinterpret_cast<zmq_content*>(block), 100, Freed::fn, &freed); },
       true, 1},
      {"caller iovecs", [&](rpc& r) { r.set_req(io::data_desc(iov, 2), 100, Freed::fn, &freed); }, false, 1},
      {"caller block and iovecs",
       [&](rpc& r) { r.set_req_content_iov(&desc, io::data_desc(iov, 2), 100, Freed::fn, &freed); }, false, 1},
  };
  for (const auto& c : cases) {
    // The counter is shared by all cases, so each one starts it again from zero.
    freed.calls = 0;
    {
      rpc r;
      c.build(r);
      ASSERT_TRUE(r.has_body()) << c.name;
      EXPECT_EQ(r.size(), 100u) << c.name;
      EXPECT_EQ(r.data()[7], 7) << c.name;
      EXPECT_EQ(r.data() == payload.data(), !c.copies) << c.name;
      EXPECT_EQ(r.credits(), 1u);
      r.add_rpc_header(1, 1);
      EXPECT_EQ(r.msg().size(), 116u) << c.name;
      // A message built here has no link id, and peer_of_msg_id() asserts on a zero id, so it must
      // not be asked for this message's peer.
      EXPECT_EQ(r.msg().id(), 0u) << c.name;
    }
    // Read after the rpc is destroyed. The plain copy never received the free function, so its
    // count stays 0; the others must release exactly once.
    EXPECT_EQ(freed.calls, c.releases) << c.name;
  }
}

TEST_F(RpcTest, BareMessageBuilders) {
  zmq::msg_t m;
  auto* st = zmq_msg_init<tq::Status>(m, tq::Status::stale);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(*st, tq::Status::stale);
  // Closed before the same message is built again, so the first body is released and not
  // overwritten.
  m.close();
  auto* resp = zmq_msg_init_size<net::write_proxy_resp>(m, net::write_proxy_resp::size(2), 0, 2);
  EXPECT_EQ(m.size(), 24u);
  EXPECT_EQ(resp->proxy_resp_.num_targets_, 2u);
  m.close();
  // Four bytes cannot hold the response struct, so the builder aborts before constructing it past
  // the end of the body.
  EXPECT_DEATH(zmq_msg_init_size<net::write_proxy_resp>(m, 4, 0, 0), "size >= sizeof\\(T\\)");
}

}  // namespace

namespace {

// Assignment replaces body, header and size but not pool_id(), which belongs to the object's own
// storage. Taking the source's value would send a pooled block to the wrong place on release.
TEST_F(RpcTest, AssignmentKeepsWhereTheStorageCameFrom) {
  rpc::uptr pooled = rpc::make_pooled();
  pooled->make_request<net::ping_req>();
  rpc source;
  source.make_request<net::cancel_req>(net::sequence(3));
  source.add_rpc_header(8, 1);
  *pooled = source;  // copy: shares the body
  EXPECT_EQ(pooled->pool_id(), rpc::pool);
  EXPECT_EQ(pooled->data(), source.data());
  EXPECT_EQ(pooled->size(), sizeof(net::cancel_req));
  *pooled = std::move(source);
  EXPECT_EQ(pooled->pool_id(), rpc::pool);
  EXPECT_FALSE(source.has_body());
  // Sequence 8 was set on the source, so the header travelled with the move.
  EXPECT_EQ(wire::load<rpc_header>(pooled->header()).seq_, net::sequence(8));
  pooled.reset();  // back to the message-object list, not to the heap
}

}  // namespace
