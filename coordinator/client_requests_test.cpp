// Other nodes' writes, reads and flushes of a volume attached here, through
// the data store's handlers on the write road's rig (the replicas hold
// blocks, read_replicas.h): what the replicas get, what a reader gets back,
// the one response per message, and the refusals of what a peer may send.
#include "coordinator/client_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coordinator/flush_request.h"
#include "coordinator/read_replicas.h"
#include "coordinator/write_road_test_util.h"

namespace {

using namespace coordinator_testing;
using repl::coordinator::Device;
constexpr uint32_t discard_flag = 1u << 21;
constexpr net::node_id peer{5};

void no_free(void*, void*) {}  // the test's message owns its bytes

struct client_rig : write_fx {
  read_replicas replicas{*transport};

  explicit client_rig(const road_options& o = {}) : write_fx(o) {
    ds->adopt_device(dev);
    Device::flush_runner_.store(&repl::coordinator::request_flush_runner());
  }
  ~client_rig() {
    Device::flush_runner_.store(nullptr);
    // The store's shut-down waits for the device's machines through the
    // engine's scan, which nothing runs here: the device leaves first.
    ds->remove_device_from_map(dev->id());
    drain();
  }

  // A write_clnt message; the data follows the 40-byte head in one piece,
  // or, split, in iovecs of `chunk` bytes after a head of its own.
  struct message {
    rpc::uptr msg = rpc::make_heap();
    std::vector<uint8_t> head, data;
    std::vector<iovec> iov;
  };
  static std::unique_ptr<message> write_msg(dm::dev_id dev, uint64_t off, uint32_t size, uint32_t flags,
                                            const std::vector<uint8_t>& data, size_t chunk = 0) {
    auto m = std::make_unique<message>();
    m->data = data;
    const net::rdwr_clnt_req req(MsgId::write_clnt, dev, io::len(size), io::off(off), flags, 1);
    if (chunk == 0) {
      m->msg->make_request_size<net::rdwr_clnt_req>(sizeof(req) + data.size(), req);
      if (!data.empty()) std::memcpy(m->msg->data() + sizeof(req), data.data(), data.size());
      return m;
    }
    m->head.resize(sizeof(req));
    std::memcpy(m->head.data(), &req, sizeof(req));
    m->iov.push_back(iovec{m->head.data(), m->head.size()});
    for (size_t at = 0; at < m->data.size(); at += chunk)
      m->iov.push_back(iovec{m->data.data() + at, std::min(chunk, m->data.size() - at)});
    m->msg->set_req(io::data_desc(m->iov.data(), int(m->iov.size())), sizeof(req) + data.size(), &no_free, nullptr);
    return m;
  }
  static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13 + i / 4096);
    return v;
  }
  // Delivers a message as the messenger's dispatch would; returns the one
  // response it got.
  tq::Status deliver(rpc::uptr msg) {
    const size_t before = transport->responses().size();
    const tq::Status st = transport->deliver(peer, std::move(msg));
    if (!st.is_ok()) return st;
    drain();
    const auto r = transport->responses();
    EXPECT_EQ(r.size(), before + 1) << "exactly one response";
    return r.size() == before + 1 ? r.back() : tq::Status(-999);
  }
  // A read_clnt message; its response's body (status, then the data).
  static rpc::uptr read_msg(dm::dev_id dev, uint64_t off, uint32_t size, uint32_t flags = 0) {
    rpc::uptr m = rpc::make_heap();
    m->make_request<net::rdwr_clnt_req>(MsgId::read_clnt, dev, io::len(size), io::off(off), flags, 1);
    return m;
  }
  std::vector<uint8_t> last_response_body() const {
    const auto b = transport->response_bodies();
    return b.empty() ? std::vector<uint8_t>{} : b.back();
  }
  tq::Status flush_clnt(dm::dev_id dev) {
    rpc::uptr m = rpc::make_heap();
    m->make_request<net::flush_clnt_req>(dev);
    return deliver(std::move(m));
  }
};

// ---- writes ---------------------------------------------------------------------------

TEST(ClientRequests, WritesReachEveryReplicaWithTheClientsBytes) {
  struct row {
    const char* name;
    uint64_t offset;
    uint32_t size;
    size_t chunk;  // 0: the data in the message's head
  };
  const row rows[] = {
      {"4 KiB in one piece", 8192, 4096, 0},
      {"64 KiB in iovecs of 1000 bytes", 1 << 20, 64 * 1024, 1000},
      {"1 MiB, the largest", 0, 1 << 20, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client_rig f;
    ASSERT_TRUE(f.ok);
    const std::vector<uint8_t> bytes = client_rig::pattern(r.size, uint8_t(r.size / 7));
    auto m = client_rig::write_msg(42, r.offset, r.size, 0, bytes, r.chunk);
    EXPECT_EQ(f.deliver(std::move(m->msg)), tq::Status::ok);
    EXPECT_TRUE(f.kernel.reads().empty()) << "the data came with the message";
    const auto msgs = f.writes();
    ASSERT_EQ(msgs.size(), 3u);
    for (const auto& w : msgs) {
      EXPECT_EQ(w.id, MsgId::write);
      const net::rdwr_req_body b = f.body(w);
      EXPECT_EQ(b.offset_, io::off(r.offset));
      EXPECT_EQ(b.size_.to_int(), int32_t(r.size));
      const size_t data_at = w.whole.size() - r.size;
      EXPECT_EQ(std::memcmp(w.whole.data() + data_at, bytes.data(), r.size), 0);
    }
    f.notify(sm::flush_complete, {1, 2, 3});
    EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before) << "the write gave the pages back";
  }
}

TEST(ClientRequests, DiscardAllocatesNoPages) {
  client_rig f;
  ASSERT_TRUE(f.ok);
  const size_t before = f.pool.allocated_unsafe();
  f.transport->set_script(net::node_id(2), {transport_double::answer::hold});
  // The dispatch check wants the body to carry `size` bytes: a small one.
  auto m = client_rig::write_msg(42, 0, 8192, discard_flag, std::vector<uint8_t>(8192, 0xAB));
  const size_t responses = f.transport->responses().size();
  ASSERT_TRUE(f.transport->deliver(peer, std::move(m->msg)).is_ok());
  f.drain();
  EXPECT_EQ(f.pool.allocated_unsafe(), before) << "no page while the discard runs";
  f.transport->release_held(0);
  f.drain();
  ASSERT_EQ(f.transport->responses().size(), responses + 1);
  EXPECT_EQ(f.transport->responses().back(), tq::Status::ok);
  for (const auto& w : f.writes()) {
    EXPECT_EQ(w.id, MsgId::discard);
    EXPECT_EQ(w.credits, 1u) << "no data travels";
  }
  EXPECT_EQ(f.writes().size(), 3u);
  f.notify(sm::flush_complete, {1, 2, 3});
}

// A write whose ends are not block aligned: the data lands at its offset
// within the first page, and the blocks' other bytes come from the
// replicas, so whole blocks are sent.
TEST(ClientRequests, UnalignedWriteMergesThePartialBlocks) {
  client_rig f;
  ASSERT_TRUE(f.ok);
  constexpr uint64_t B = read_replicas::block;
  for (uint32_t n : {1u, 2u, 3u})
    for (uint64_t b = 0; b < 2; ++b) f.replicas.put(n, b * B, read_replicas::pattern(uint32_t(70 + b)), read_replicas::ts(1, 1));
  const std::vector<uint8_t> bytes = client_rig::pattern(4096, 9);
  auto m = client_rig::write_msg(42, 512, 4096, 0, bytes);
  EXPECT_EQ(f.deliver(std::move(m->msg)), tq::Status::ok);
  std::vector<uint8_t> want = read_replicas::pattern(70);
  const std::vector<uint8_t> second = read_replicas::pattern(71);
  want.insert(want.end(), second.begin(), second.end());
  std::memcpy(want.data() + 512, bytes.data(), bytes.size());
  const auto msgs = f.writes();
  ASSERT_EQ(msgs.size(), 3u);
  for (const auto& w : msgs) {
    const net::rdwr_req_body b = f.body(w);
    EXPECT_EQ(b.offset_, io::off(0));
    EXPECT_EQ(uint64_t(b.size_.to_int()), 2 * B);
    ASSERT_GE(w.whole.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), w.whole.end() - long(want.size())));
  }
  f.notify(sm::flush_complete, {1, 2, 3});
  EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before);
}

// What a peer may send that the volume must not act on: one response each,
// nothing written, no page kept.
TEST(ClientRequests, RefusedWrites) {
  struct row {
    const char* name;
    dm::dev_id dev;
    uint64_t offset;
    uint32_t size;
    uint32_t flags;
    size_t body;  // data bytes in the body
    tq::Status status;
    const char* log;
  };
  const uint64_t end = ~uint64_t(0) - 4095;
  const row rows[] = {
      {"no data", 42, 0, 0, 0, 0, tq::Status::invalid_value, "no data"},
      {"more than 1 MiB", 42, 0, (1 << 20) + 4096, 0, (1 << 20) + 4096, tq::Status::invalid_value,
       "more than 1 MiB"},
      {"range past 2^64", 42, end, 8192, 0, 8192, tq::Status::invalid_value, "range past 2^64"},
      {"discard range past 2^64", 42, end, 8192, discard_flag, 8192, tq::Status::invalid_value, "range past 2^64"},
      {"unknown volume", 43, 0, 4096, 0, 4096, tq::Status::no_device, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client_rig f;
    auto m = client_rig::write_msg(r.dev, r.offset, r.size, r.flags, std::vector<uint8_t>(r.body, 1));
    testing::internal::CaptureStderr();
    const tq::Status st = f.deliver(std::move(m->msg));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, r.status);
    if (r.log) {
      EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
      EXPECT_NE(err.find(r.log), std::string::npos) << err;
    }
    EXPECT_TRUE(f.writes().empty());
    EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before);
  }
}

// A body shorter than its size never reaches the handler through the
// dispatch check; the request refuses it on its own as well.
TEST(ClientRequests, ShortBodyRefusedWithoutTheDispatchCheck) {
  client_rig f;
  auto m = client_rig::write_msg(42, 0, 8192, 0, std::vector<uint8_t>(4096, 1));
  m->msg->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(peer)));
  testing::internal::CaptureStderr();
  (new repl::coordinator::WriteClientRequest(*f.ds, std::move(m->msg)))->run();
  f.drain();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.transport->responses(), std::vector<tq::Status>{tq::Status::invalid_value});
  EXPECT_NE(err.find("body shorter than its data"), std::string::npos) << err;
  EXPECT_TRUE(f.writes().empty());
  EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before);
}

// ---- reads ------------------------------------------------------------------------------

TEST(ClientRequests, ReadsAnswerTheDataAfterTheStatus) {
  struct row {
    const char* name;
    uint64_t offset;
    uint32_t size;
  };
  const row rows[] = {
      {"one block", 8192, 4096},
      {"inside a block", 8192 + 100, 200},
      {"three blocks, both ends unaligned", 8192 + 4000, 4096 + 200},
  };
  constexpr uint64_t B = read_replicas::block;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client_rig f;
    ASSERT_TRUE(f.ok);
    std::vector<uint8_t> volume;
    for (uint64_t b = 0; b < 6; ++b) {
      const auto p = read_replicas::pattern(uint32_t(40 + b));
      for (uint32_t n : {1u, 2u, 3u}) f.replicas.put(n, b * B, p, read_replicas::ts(1, 1));
      volume.insert(volume.end(), p.begin(), p.end());
    }
    EXPECT_EQ(f.deliver(client_rig::read_msg(42, r.offset, r.size)), tq::Status::ok);
    const std::vector<uint8_t> body = f.last_response_body();
    ASSERT_EQ(body.size(), 4 + size_t(r.size));
    EXPECT_TRUE(std::equal(body.begin() + 4, body.end(), volume.begin() + long(r.offset)));
  }
}

// A read over two stripes whose second piece fails answers that status
// alone, without data.
TEST(ClientRequests, ReadWithAFailedPieceAnswersItsStatusAndNoData) {
  constexpr uint64_t stripe = 512 * 1024;
  client_rig f(road_options{.sets = {{1, 2, 3}, {4, 5, 6}}});
  ASSERT_TRUE(f.ok);
  for (uint32_t n : {4u, 5u, 6u}) f.transport->set_script(net::node_id(n), {transport_double::answer::fail});
  ASSERT_TRUE(f.transport->deliver(peer, client_rig::read_msg(42, stripe - 4096, 8192)).is_ok());
  f.drain();
  EXPECT_TRUE(f.transport->responses().empty()) << "the second piece waits for its set's resync";
  f.dev->send_to_active_requests(sm::resync_failure, dm::rset_id(1));
  f.drain();
  EXPECT_EQ(f.transport->responses(), std::vector<tq::Status>{tq::Status::io_error});
  EXPECT_EQ(f.last_response_body().size(), 4u) << "no data";
}

TEST(ClientRequests, RefusedReads) {
  struct row {
    const char* name;
    dm::dev_id dev;
    uint64_t offset;
    uint32_t size;
    tq::Status status;
    const char* log;
  };
  const row rows[] = {
      {"no data", 42, 0, 0, tq::Status::invalid_value, "no data"},
      {"more than 1 MiB", 42, 0, (1 << 20) + 1, tq::Status::invalid_value, "more than 1 MiB"},
      {"range past 2^64", 42, ~uint64_t(0) - 100, 4096, tq::Status::invalid_value, "range past 2^64"},
      {"unknown volume", 43, 0, 4096, tq::Status::no_device, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client_rig f;
    testing::internal::CaptureStderr();
    const tq::Status st = f.deliver(client_rig::read_msg(r.dev, r.offset, r.size));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, r.status);
    if (r.log) {
      EXPECT_NE(err.find(r.log), std::string::npos) << err;
    }
    EXPECT_EQ(f.last_response_body().size(), 4u);
    for (const auto& m : f.transport->sent_messages()) EXPECT_NE(m.id, MsgId::read);
  }
}

// ---- flushes and volumes not served here ------------------------------------------------

TEST(ClientRequests, FlushWaitsForTheVolumesWrites) {
  client_rig f;
  ASSERT_TRUE(f.ok);
  const uint64_t w = f.submit(W, 0, 4096);
  ASSERT_EQ(f.kernel.answers(w), std::vector<int32_t>{0});
  rpc::uptr m = rpc::make_heap();
  m->make_request<net::flush_clnt_req>(42);
  ASSERT_TRUE(f.transport->deliver(peer, std::move(m)).is_ok());
  f.drain();
  EXPECT_TRUE(f.transport->responses().empty()) << "the write has not ended";
  f.notify(sm::flush_complete, {1, 2, 3});
  EXPECT_EQ(f.transport->responses(), std::vector<tq::Status>{tq::Status::ok});
}

TEST(ClientRequests, VolumesNotServedHere) {
  for (MsgId id : {MsgId::write_clnt, MsgId::read_clnt, MsgId::flush_clnt}) {
    SCOPED_TRACE(int(id));
    client_rig f;
    const auto send = [&](dm::dev_id dev) {
      if (id == MsgId::flush_clnt) return f.flush_clnt(dev);
      if (id == MsgId::read_clnt) return f.deliver(client_rig::read_msg(dev, 0, 4096));
      auto m = client_rig::write_msg(dev, 0, 4096, 0, std::vector<uint8_t>(4096, 2));
      return f.deliver(std::move(m->msg));
    };
    EXPECT_EQ(send(43), tq::Status::no_device);
    f.dev->finish_io(900);
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(42), tq::Status::no_block_device);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("get_device: 1 dev 42 not mounted"), std::string::npos) << err;
    EXPECT_TRUE(f.writes().empty());
    for (const auto& m : f.transport->sent_messages()) EXPECT_NE(m.id, MsgId::read);
    // The unmount flush looks at the device's machines once per scan until
    // none is left, then reports its operation done. It must end here: a
    // machine left waiting would be visited by the next test's scans after
    // this device is gone.
    const auto unmounted = [&] {
      for (const auto& c : f.cluster->completions())
        if (c.op == 900) return c.status.is_ok();
      return false;
    };
    for (int i = 0; i < 1000 && !unmounted(); ++i) {
      StateMachine::engine_.watchdog_run();
      f.drain();
    }
    EXPECT_TRUE(unmounted()) << "the unmount flush never ended";
  }
}

}  // namespace
