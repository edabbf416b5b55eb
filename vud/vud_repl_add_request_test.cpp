// The receiving side of a replica add on a started native-volume datastore
// over sparse files: volume 42 is being added to this node (node 1, pool
// 101) from its replicas on nodes 2 and 3, which the transport's responder
// plays: they answer the difference queries from a table of extents (in
// batches of what was asked) and the snapshot reads with bytes that name
// the block and the snapshot, with their checksums. Each case starts a
// transfer with a repl_add_new_transfer message and checks its reply, what
// the sources were asked and what the store holds. The store's completions
// run only when a test pumps the callback handler.
#include "vud/vud_repl_add_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc_header.h"
#include "messaging/wire.h"
#include "runtime/checksum.h"
#include "vud/vud_request_test_util.h"

namespace {

using namespace vud_request_testing;
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr dm::dev_id dest = 42;
constexpr uint32_t my_pool = 101;

// The bytes snapshot `clone` holds at [off, off + len).
std::vector<uint8_t> snapshot_bytes(dm::dev_id clone, uint64_t off, uint64_t len) {
  std::vector<uint8_t> d(len);
  for (uint64_t i = 0; i < len; ++i) d[i] = uint8_t(clone + ((off + i) / bs) * 7 + (off + i) % bs % 251);
  return d;
}

// What the sources do.
struct sources {
  dm::dev_id clone = 0;                                // the snapshot read (its bytes)
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // [start, end) of the difference
  bool aligned = false;     // the data in pages of their own, as the messenger decodes them
  int64_t bad_block = -1;   // this block's checksum does not match
  // Seen.
  std::vector<std::pair<uint32_t, MsgId>> asked;
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // offset, length
  std::mutex lock;

  bool answer(net::node_id node, MsgId id, const rpc& req, rpc& reply) {
    std::lock_guard g(lock);
    asked.emplace_back(node.val_, id);
    if (id == MsgId::get_diff_extents) {
      const auto q = wire::load<net::get_diff_extents_req>(req.data());
      std::vector<std::pair<uint64_t, uint64_t>> out;
      size_t i = 0;
      while (i < extents.size() && extents[i].second <= q.offset_.to_ulong()) ++i;
      for (; i < extents.size() && out.size() < q.num_extents_; ++i) out.push_back(extents[i]);
      const bool eof = i == extents.size();
      reply.make_request_size<net::get_diff_extents_resp>(net::get_diff_extents_resp::size(out.size()),
                                                          tq::Status::ok, uint32_t(out.size()), eof ? 1u : 0u, 0);
      for (size_t k = 0; k < out.size(); ++k)
        wire::store(wire::at(reply.data(), net::get_diff_extents_resp::size(k)),
                    net::get_diff_extents_resp::extent(out[k].first, (out[k].second - out[k].first) / bs));
      return true;
    }
    if (id != MsgId::read_clone) return false;
    const auto q = wire::load<net::read_clone_req>(req.data());
    const uint64_t off = q.body_.offset_.to_ulong(), len = uint64_t(q.body_.size_.to_int());
    reads.emplace_back(off, len);
    const uint32_t n = uint32_t(len / bs);
    const std::vector<uint8_t> data = snapshot_bytes(clone, off, len);
    const size_t head = 8 + 4 * size_t(n);
    if (aligned) {
      reply.make_aligned_request_size<net::read_resp>(head, data.size(), tq::Status::ok, n);
      reply.data_added(data.size());
      zmq::msg_t& z = reply.msg();
      size_t at = 0;
      for (int i = 1; i < z.iovcnt() && at < data.size(); ++i) {
        std::memcpy(z.iov()[i].iov_base, data.data() + at, z.iov()[i].iov_len);
        at += z.iov()[i].iov_len;
      }
    } else {
      reply.make_request_size<net::read_resp>(head + data.size(), tq::Status::ok, n);
      std::memcpy(reply.data() + head, data.data(), data.size());
    }
    for (uint32_t b = 0; b < n; ++b) {
      uint32_t c = tqv::vud_crc_calculate(data.data() + size_t(b) * bs, bs);
      if (int64_t(b) == bad_block) c ^= 1;
      net::read_resp::set_checksum(reply.data(), b, c);
    }
    return true;
  }
  size_t count(MsgId id) {
    std::lock_guard g(lock);
    size_t k = 0;
    for (auto& [node, m] : asked) k += m == id;
    return k;
  }
};

// Volume 42 (1 GiB) with node 1 being added to its set 0 (sources 2 and 3).
cdb::block_state adding(bool readonly = false) {
  cdb::block_state b = volume(dest, {2, 3}, 7, {me});
  b.readonly = readonly;
  return b;
}

struct txfer {
  dm::dev_id clone = 500, prev = 0;
  uint32_t pool = my_pool;
  bool finalize = false;
};

rpc::uptr txfer_msg(const txfer& t) {
  rpc::uptr m = rpc::make_heap();
  net::Timestamp ts;
  ts.version_ = 7;
  ts.time_ = 99;
  m->make_request<net::repl_add_snap_txfer>(cdb::version(7), dest, dest, t.clone, t.prev, dm::pool_id(t.pool), 0,
                                            io::off(0), t.finalize, false, ts);
  m->add_rpc_header(net::sequence(5), 0);
  m->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(uint16_t(4))));
  return m;
}

struct rig {
  node_files f;
  node n;
  sources src;
  explicit rig(bool readonly = false, runtime_config conf = vud_conf()) {
    n.start(f, cluster_state({PoolState::up}, {adding(readonly)}), conf);
    n.t->set_responder([this](net::node_id node, MsgId id, const rpc& req, rpc& reply) {
      return src.answer(node, id, req, reply);
    });
  }
  tq::intrusive_ptr<tqv::Device> dev(dm::dev_id id = dest) { return n.ds->get_vud_device(id); }
  // Starts a transfer.
  void start(const txfer& t) {
    src.clone = t.clone;
    n.t->handler(MsgId::repl_add_new_transfer).run(txfer_msg(t));
  }
  // Runs a transfer to its reply: status, bytes done (status 1: none came).
  std::pair<int32_t, uint64_t> run(const txfer& t) {
    const size_t before = n.t->bodies().size();
    start(t);
    if (!node::settle_until([&] { return n.t->bodies().size() > before; })) return {1, 0};
    const std::vector<uint8_t> last = n.t->bodies().back();
    EXPECT_EQ(last.size(), 88u);
    net::repl_add_status st(0);
    std::memcpy(static_cast<void*>(&st), last.data(), std::min(last.size(), sizeof(st)));
    return {st.status_.value(), uint64_t(st.bytes_done_.to_ulong())};
  }
  // What volume `id` holds at [off, off + len) (and its blocks' stored
  // checksums); empty when it has no volume.
  std::vector<uint8_t> held(uint64_t off, uint64_t len, std::vector<uint32_t>* crcs = nullptr, dm::dev_id id = dest) {
    tq::intrusive_ptr<tqv::Device> d = dev(id);
    if (!d || !d->has_volume()) return {};
    std::vector<uint8_t> out;
    for (uint64_t at = 0; at < len; at += MiB) {
      const uint64_t n_bytes = std::min(MiB, len - at);
      block_bytes b{std::vector<uint8_t>(n_bytes)};
      std::vector<uint32_t> c(n_bytes / bs);
      if (n.ds->read(d->fh(), b.iov().iov_base, n_bytes, off_t(off + at), nullptr, c.data(), false, nullptr) !=
          ssize_t(n_bytes))
        return {};
      const auto* p = static_cast<const uint8_t*>(b.iov().iov_base);
      out.insert(out.end(), p, p + n_bytes);
      if (crcs) crcs->insert(crcs->end(), c.begin(), c.end());
    }
    return out;
  }
  // Store writes handed to the destination's volume so far.
  uint64_t store_writes() { return dev()->flush_record().last_write_seq(); }
};

std::vector<uint8_t> zeros(uint64_t len) { return std::vector<uint8_t>(len, 0); }

TEST(VudReplAddTarget, Transfers) {
  struct row {
    const char* name;
    std::function<void(rig&)> check;
    bool readonly = false;
  };
  const std::vector<row> rows = {
      {"a 1 MiB piece is one store write of 256 blocks with their 256 checksums (answer in one buffer)",
       [](rig& r) {
         r.src.extents = {{MiB, 2 * MiB}};
         EXPECT_EQ(r.run({}), std::make_pair(0, MiB));
         EXPECT_EQ(r.src.reads, (std::vector<std::pair<uint64_t, uint64_t>>{{MiB, MiB}}));
         EXPECT_EQ(r.store_writes(), 1u);
         std::vector<uint32_t> crcs;
         const std::vector<uint8_t> want = snapshot_bytes(500, MiB, MiB);
         EXPECT_TRUE(r.held(MiB, MiB, &crcs) == want);
         ASSERT_EQ(crcs.size(), 256u);
         for (size_t b = 0; b < 256; ++b)
           EXPECT_EQ(crcs[b], tqv::vud_crc_calculate(want.data() + b * bs, bs)) << "block " << b;
       }},
      {"the same with the answer's data in pages of its own, written as they are", [](rig& r) {
         r.src.aligned = true;
         r.src.extents = {{MiB, 2 * MiB}};
         EXPECT_EQ(r.run({}), std::make_pair(0, MiB));
         EXPECT_EQ(r.store_writes(), 1u);
         EXPECT_TRUE(r.held(MiB, MiB) == snapshot_bytes(500, MiB, MiB));
       }},
      {"a difference in several batches lands where it belongs; 2.5 MiB go as 1, 1 and 0.5 MiB", [](rig& r) {
         r.src.extents = {{0, 8 * KiB}, {64 * KiB, 128 * KiB}, {4 * MiB, 6 * MiB + 512 * KiB}};
         ReplAddTargetRequestBase::max_extents_to_query_ = 1;
         const auto got = r.run({});
         ReplAddTargetRequestBase::max_extents_to_query_ = ReplAddTargetRequestBase::default_extents_to_query;
         EXPECT_EQ(got, std::make_pair(0, 8 * KiB + 64 * KiB + 2 * MiB + 512 * KiB));
         EXPECT_EQ(r.src.count(MsgId::get_diff_extents), 3u);
         EXPECT_EQ(r.src.reads, (std::vector<std::pair<uint64_t, uint64_t>>{
                                    {0, 8 * KiB}, {64 * KiB, 64 * KiB}, {4 * MiB, MiB}, {5 * MiB, MiB},
                                    {6 * MiB, 512 * KiB}}));
         EXPECT_EQ(r.store_writes(), 5u);
         for (auto [s, e] : r.src.extents) EXPECT_TRUE(r.held(s, e - s) == snapshot_bytes(500, s, e - s)) << s;
         EXPECT_TRUE(r.held(8 * KiB, 56 * KiB) == zeros(56 * KiB)) << "between the extents";
       }},
      {"a snapshot this node holds: the first transfer starts from it and asks no source; the next moves only "
       "the difference, also past the snapshot's size",
       [](rig& r) {
         // Snapshot 500 of 512 MiB, stored here read-only.
         cdb::block_state snap = volume(500, {1, 2, 3}, 8);
         snap.size = io::off(512 * MiB);
         r.n.ds->block_state_change(8, BlockUpdateType::add, snap, 0, 0, block_update_flags());
         r.n.step();
         ASSERT_TRUE(r.dev(500) && r.dev(500)->has_volume());
         ASSERT_TRUE(write_durable(*r.n.ds, 500, 0, snapshot_bytes(500, 0, 64 * KiB), 0, 0));
         ASSERT_EQ(r.n.ds->modify(500, true), tq::Status::ok);
         EXPECT_EQ(r.run({500, 0}), std::make_pair(0, uint64_t(0)));
         EXPECT_EQ(r.src.count(MsgId::get_diff_extents), 0u);
         EXPECT_TRUE(r.src.reads.empty());
         EXPECT_TRUE(r.held(0, 64 * KiB) == snapshot_bytes(500, 0, 64 * KiB)) << "the snapshot's data";
         r.src.extents = {{64 * KiB, 68 * KiB}, {768 * MiB, 768 * MiB + 4 * KiB}};
         EXPECT_EQ(r.run({501, 500}), std::make_pair(0, 8 * KiB));
         EXPECT_EQ(r.src.reads,
                   (std::vector<std::pair<uint64_t, uint64_t>>{{64 * KiB, 4 * KiB}, {768 * MiB, 4 * KiB}}));
         EXPECT_TRUE(r.held(0, 64 * KiB) == snapshot_bytes(500, 0, 64 * KiB));
         EXPECT_TRUE(r.held(64 * KiB, 4 * KiB) == snapshot_bytes(501, 64 * KiB, 4 * KiB));
         EXPECT_TRUE(r.held(768 * MiB, 4 * KiB) == snapshot_bytes(501, 768 * MiB, 4 * KiB));
         EXPECT_TRUE(r.held(0, 64 * KiB, nullptr, 500) == snapshot_bytes(500, 0, 64 * KiB)) << "snapshot kept";
       }},
      {"a block that does not match its checksum fails the piece with -5 and nothing is written", [](rig& r) {
         r.src.extents = {{0, MiB}};
         r.src.bad_block = 17;
         testing::internal::CaptureStderr();
         EXPECT_EQ(r.run({}).first, -5);
         const std::string err = testing::internal::GetCapturedStderr();
         EXPECT_NE(err.find("refused: block checksum"), std::string::npos) << err;
         EXPECT_EQ(r.store_writes(), 0u);
         EXPECT_TRUE(r.held(0, MiB) == zeros(MiB));
       }},
      {"a pool listed up here that the store has not opened: -5 with the device's line, no pool kept; the "
       "right pool then works",
       [](rig& r) {
         ASSERT_TRUE(r.n.ds
                         ->node_state_change(repl::NodeEvent(
                             7, net::node_id(me), NodeState::up, "",
                             {pool_status{dm::pool_id(my_pool), PoolState::up, false, Cos::none},
                              pool_status{dm::pool_id(102), PoolState::up, false, Cos::none}},
                             dm::sw_version::current(), {}))
                         .is_ok());
         r.src.extents = {{0, 8 * KiB}};
         testing::internal::CaptureStderr();
         EXPECT_EQ(r.run({500, 0, 102}).first, -5);
         const std::string err = testing::internal::GetCapturedStderr();
         EXPECT_NE(err.find("pool 102 is not open"), std::string::npos) << err;
         EXPECT_NE(err.find("Failed to open device, error: 42"), std::string::npos) << err;
         EXPECT_FALSE(r.dev()->has_volume());
         EXPECT_EQ(r.dev()->ds_pool_id(), dm::invalid_pool_id);
         EXPECT_TRUE(r.src.reads.empty());
         EXPECT_EQ(r.run({501, 0}).first, 0);
         EXPECT_EQ(r.dev()->ds_pool_id(), dm::pool_id(my_pool));
         EXPECT_TRUE(r.held(0, 8 * KiB) == snapshot_bytes(501, 0, 8 * KiB));
       }},
      {"a pool not on this node: -28 before anything", [](rig& r) {
         EXPECT_EQ(r.run({500, 0, 9}).first, -28);
         EXPECT_EQ(r.src.count(MsgId::get_diff_extents), 0u);
         EXPECT_FALSE(r.dev()->has_volume());
       }},
      {"a read-only volume is written by its transfer", [](rig& r) {
         r.src.extents = {{0, 8 * KiB}};
         EXPECT_EQ(r.run({500, 0, my_pool, true}).first, 0);
         EXPECT_TRUE(r.held(0, 8 * KiB) == snapshot_bytes(500, 0, 8 * KiB));
       }, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rig g(r.readonly);
    ASSERT_EQ(g.n.init_status, tq::Status::ok);
    ASSERT_TRUE(g.dev() && !g.dev()->has_volume());
    r.check(g);
  }
}

// The store writes each piece through to its device before it reports it,
// so the transfer keeps four times max_outstanding_ whole pieces in flight,
// and small pieces run more at once still, within the bytes of those whole
// ones: a few at a time would leave the transfer waiting on the device's
// latency rather than moving bytes. No piece reports before the test pumps
// the store's completions: the writes handed to the store are the pieces
// running at once.
TEST(VudReplAddTarget, SmallPiecesRunMoreAtOnceWithinTheBytesOfWholeOnes) {
  ASSERT_EQ(ReplAddTargetRequestBase::max_outstanding_.load(), 3u) << "the default";
  const uint64_t limit = 4 * ReplAddTargetRequestBase::max_outstanding_.load();
  struct row {
    const char* name;
    uint64_t piece;    // bytes of each extent (one piece each)
    uint64_t at_once;  // pieces handed to the store before any reports
    uint64_t option = 3;
  };
  const std::vector<row> rows = {
      {"whole pieces: four times the option", MiB, limit},
      {"half pieces: the bytes of those whole ones", 512 * KiB, 2 * limit},
      {"4 KiB pieces: at most 16 times as many", 4 * KiB, 16 * limit},
      {"an option of 0: one piece at a time", 4 * KiB, 1, 0},
      {"an option beyond what the count holds: 255 pieces", 4 * KiB, 255, 300},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    const uint64_t extents = c.at_once + 16;
    ReplAddTargetRequestBase::max_outstanding_ = c.option;
    struct restore {
      ~restore() { ReplAddTargetRequestBase::max_outstanding_ = 3; }
    } restored;
    rig g;
    ASSERT_EQ(g.n.init_status, tq::Status::ok);
    for (uint64_t i = 0; i < extents; ++i) g.src.extents.emplace_back(i * 2 * MiB, i * 2 * MiB + c.piece);
    const size_t answers = g.n.t->bodies().size();
    g.start({});
    // Only the machines run: every piece waits for its written report.
    ASSERT_TRUE(tq::testing::wait_until(
        [&] {
          sm::testing::drain();
          return g.store_writes() >= c.at_once;
        },
        std::chrono::milliseconds(60000)));
    for (int i = 0; i < 20; ++i) {
      sm::testing::drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(g.store_writes(), c.at_once);
    EXPECT_EQ(g.src.reads.size(), c.at_once) << "no source read beyond them";
    // With the reports, every piece lands where it belongs.
    ASSERT_TRUE(node::settle_until([&] { return g.n.t->bodies().size() > answers; }));
    EXPECT_EQ(tq::Status(wire::load<int32_t>(g.n.t->bodies().back().data())), tq::Status::ok);
    EXPECT_EQ(g.store_writes(), extents);
    for (uint64_t i : {uint64_t(0), c.at_once, extents - 1})
      EXPECT_TRUE(g.held(i * 2 * MiB, c.piece) == snapshot_bytes(500, i * 2 * MiB, c.piece)) << "extent " << i;
  }
}

// The store's writer lets writes below its threshold gather for up to its
// interval; a piece is waited for, so its write is taken at once. With an
// interval of an hour, a difference of small extents in batches of one
// (each piece waits for the one before) still ends.
TEST(VudReplAddTarget, SmallPiecesDoNotWaitForTheWritersInterval) {
  runtime_config conf = vud_conf();
  conf.vud_writer_interval = 3600ull * 1000000000;  // nanoseconds
  rig g(false, conf);
  ASSERT_EQ(g.n.init_status, tq::Status::ok);
  g.src.extents = {{0, 4 * KiB}, {MiB, MiB + 8 * KiB}, {3 * MiB, 3 * MiB + 4 * KiB}};
  ReplAddTargetRequestBase::max_extents_to_query_ = 1;
  const auto got = g.run({});
  ReplAddTargetRequestBase::max_extents_to_query_ = ReplAddTargetRequestBase::default_extents_to_query;
  EXPECT_EQ(got, std::make_pair(0, 16 * KiB));
  for (auto [s, e] : g.src.extents) EXPECT_TRUE(g.held(s, e - s) == snapshot_bytes(500, s, e - s)) << s;
}

// A piece's memory (the source's answer and its reservations) goes back
// when the store reports the data written, before the store reports it
// durable. The store's fsync pass comes on its own thread after the write:
// the test pumps the completions one work item at a time and looks after
// each. That a pass may come before the written completion was seen is the
// store's timing, so several pieces are tried; the memory must be back no
// later than the durable report every time.
TEST(VudReplAddTarget, PieceMemoryGoesBackWhenWrittenBeforeDurable) {
  rig g;
  ASSERT_EQ(g.n.init_status, tq::Status::ok);
  tqv::CallbackHandler* h = tqv::CallbackHandler::instance();
  int seen_before_durable = 0;
  for (dm::dev_id clone : {500, 501, 502}) {
    SCOPED_TRACE(clone);
    g.src.extents = {{0, 256 * KiB}};
    const size_t answers = g.n.t->bodies().size();
    const size_t sent_before = g.n.t->sent_count();
    g.start({clone, 0});
    // The piece reads and hands its write to the store; no completion runs
    // until the handler is pumped.
    tqv::TxferExtentRequest* piece = nullptr;
    ASSERT_TRUE(tq::testing::wait_until([&] {
      sm::testing::drain();
      const auto sent = g.n.t->sent_messages();
      for (size_t i = sent_before; i < sent.size(); ++i)
        if (sent[i].id == MsgId::read_clone) piece = dynamic_cast<tqv::TxferExtentRequest*>(sent[i].from);
      return piece != nullptr && g.store_writes() == uint64_t(clone - 499);
    }, std::chrono::milliseconds(60000)));
    piece->add_ref();
    const uint64_t seq = g.store_writes();
    EXPECT_TRUE(piece->holds_data());
    EXPECT_GT(piece->reserved(), 0u);
    bool released = false;
    ASSERT_TRUE(tq::testing::wait_until(
        [&] {
          if (h->queued() != 0) h->do_work();
          const bool durable = g.dev()->flush_record().last_flush_seq() >= seq;
          const bool back = !piece->holds_data() && piece->reserved() == 0;
          if (back && !released && !durable) ++seen_before_durable;
          released = released || back;
          sm::testing::drain();
          return g.n.t->bodies().size() > answers;
        },
        std::chrono::milliseconds(60000)));
    EXPECT_TRUE(released);
    EXPECT_EQ(tq::Status(wire::load<int32_t>(g.n.t->bodies().back().data())), tq::Status::ok);
    piece->release();
    g.n.step();
  }
  EXPECT_GE(seen_before_durable, 1) << "the memory was never seen back before the durable report";
}

}  // namespace
