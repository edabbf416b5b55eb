// The native-volume target's write request at the message level, over a
// datastore on sparse files: answers (a plain write at once, a FUA write
// only once durable), what reads find in the cache meanwhile, the memory it
// reserves, the stable mark and checksum verification of multi-node writes,
// the notices it queues, the messages it refuses, and what a power cut
// leaves of answered writes and flushes. The store's
// completions run only when a test pumps the callback handler, so what a
// write looks like before them is seen deterministically.
#include "vud/vud_write_remote_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/checksum.h"
#include "runtime/sm_test_util.h"
#include "vud/power_loss_test_util.h"
#include "vud/vud_callbacks.h"
#include "vud/vud_node_test_util.h"

namespace {

using namespace vud_testing;
using W = tqv::WriteRemoteRequest;

constexpr uint32_t source_node = 2;
constexpr uint32_t f_fua = 1u << 1, f_multi = 1u << 16, f_discard = 1u << 21, f_resync = 1u << 23;
// 42: nodes 1, 2, 3 (stable). 46: this node alone, mounted here: its writes
// are answered with the journal written until a multi-node write comes.
constexpr dm::dev_id stable_vol = 42;
constexpr dm::dev_id local_vol = 46;

std::vector<uint8_t> blocks_of(uint8_t seed, size_t n) {
  std::vector<uint8_t> d(n * 4096);
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(seed + i * 13 + i / 4096);
  return d;
}

struct msg_spec {
  dm::dev_id vol = stable_vol;
  uint32_t source = source_node;
  uint64_t off = 0;
  std::vector<uint8_t> data;  // empty: a discard
  uint32_t size = 0;          // the body's size_ (the data's size when 0)
  uint32_t flags = 0;
  bool bad_sum = false;  // block 0's checksum does not match
  std::vector<uint32_t> targets;  // the chain after this node
  uint64_t sm_id = 0;             // a resync range's machine id in the timestamp
};

// A write_proxy message as a peer sends it: one data iovec per block.
rpc::uptr write_message(const msg_spec& s) {
  const bool discard = s.data.empty();
  const uint32_t size = s.size != 0 ? s.size : uint32_t(s.data.size());
  const uint32_t blocks = size / 4096;
  const uint32_t data_blocks = uint32_t(s.data.size() / 4096);
  const size_t head = net::write_proxy_req::head_size(s.targets.size());
  const size_t sums = discard ? 0 : 4 * size_t(blocks);
  net::Timestamp ts;
  ts.version_ = 7;
  ts.time_ = 1000 + s.off / 4096;
  ts.node_ = net::node_id(s.source);
  if (s.sm_id != 0) ts.set_sm_id(s.sm_id);
  const std::vector<uint32_t>& none = s.targets;
  rpc::uptr m = rpc::make_heap();
  m->make_aligned_request_size<net::write_proxy_req>(
      head + sums, s.data.size(), MsgId::write_proxy, cdb::version(7), net::node_id(s.source), none.begin(),
      none.end(), s.vol, io::off(s.off), io::len32(int32_t(size)), s.flags | (discard ? f_discard : 0u),
      dm::rset_id(0), ts);
  if (!discard) {
    m->data_added(s.data.size());
    zmq::msg_t& z = m->msg();
    for (uint32_t b = 0; b < data_blocks; ++b)
      std::memcpy(z.iov()[1 + b].iov_base, s.data.data() + size_t(b) * 4096, 4096);
    std::vector<BlockChecksum> c(blocks);
    for (uint32_t b = 0; b < data_blocks; ++b) c[b] = tqv::vud_crc_calculate(s.data.data() + size_t(b) * 4096, 4096);
    if (s.bad_sum) c[0] ^= 1;
    std::memcpy(m->data() + head, c.data(), sums);
  }
  m->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(net::node_id(s.source))));
  return m;
}

int32_t status_of(const std::vector<uint8_t>& b) {
  int32_t s = 1;
  if (b.size() >= 4) std::memcpy(&s, b.data(), 4);
  return s;
}

// Runs the engine and the store's completions until `done` (60 s at most).
template <class F>
bool pump(F&& done) {
  tqv::CallbackHandler* h = tqv::CallbackHandler::instance();
  return sm::testing::wait_until(
      [&] {
        while (h->queued() != 0) h->do_work();
        sm::testing::drain();
        return done();
      },
      std::chrono::milliseconds(60000));
}

// A node holding 42 and 46.
struct rig {
  node_files f;
  node n;
  rig() {
    cdb::block_state local = volume(local_vol, {1});
    local.mounted_on = net::node_id(me);
    n.start(cluster_state({PoolState::up}, {volume(stable_vol), local}), f.storage());
  }
  tq::intrusive_ptr<tqv::Device> dev(dm::dev_id id) { return n.ds->get_vud_device(id); }
  std::vector<std::vector<uint8_t>> replies() { return n.t->bodies(); }
  // Starts the write of `s` and keeps a reference on it (drop()).
  W* start(const msg_spec& s) { return start(write_message(s)); }
  W* start(rpc::uptr m) {
    tqv::write_layout l;
    EXPECT_EQ(tqv::check_write(*m, n.ds->max_write_size(), l), tq::Status::ok);
    W* w = new W(*n.ds, std::move(m), std::move(l));
    w->add_ref();
    w->run();
    sm::testing::drain();
    return w;
  }
  // Through the datastore's handler, as a peer's message.
  void receive(MsgId id, rpc::uptr m) {
    n.t->handler(id).run(std::move(m));
    sm::testing::drain();
  }
  // Waits until the store's completions of `w` ran (the block map holds
  // it, it is durable) and nothing else is queued for the handler.
  bool settle(W* w) {
    return pump([&] { return w->buf().wrr_refs() == 0 && tqv::CallbackHandler::instance()->queued() == 0; });
  }
  // Writes `s` and waits for its completions.
  void write_settled(const msg_spec& s) {
    W* w = start(s);
    EXPECT_TRUE(settle(w));
    drop(w);
  }
  static void drop(W* w) {
    w->release();
    sm::testing::drain();
  }
  // What a read of [off, off + len) finds in the device's cache: the bytes
  // the cached write lends (or zeros of a discard); empty when nothing is
  // cached there or its bytes must be read from the store.
  std::vector<uint8_t> cached(dm::dev_id id, uint64_t off, size_t len) {
    tq::intrusive_ptr<tqv::Device> d = dev(id);
    const io::range r{io::off(off), io::len(int64_t(len))};
    io::data_buf::ref b = d->local_cache().lookup(r);
    if (!b) return {};
    auto* buf = dynamic_cast<tqv::data_buf_interface*>(b.get());
    if (buf == nullptr) return {};
    bool release_wrr = false;
    std::vector<uint8_t> out;
    {
      io::data_ref ref = buf->get_data_ref_cache_locked(r, release_wrr);
      if (ref.iter().len() == 0) return {};
      out.resize(len);
      ref.iter().copy_out(out.data(), len);
    }
    if (release_wrr) buf->release_req_ref();
    return out;
  }
};

void drop(W* w) { rig::drop(w); }

// A write without flush or FUA is answered 0 as soon as it is with the
// store, before the store reports anything; until the block map holds it,
// reads find its data in the cache; its notices follow its completions.
TEST(VudWriteRemoteRequest, PlainWriteAnsweredAtOnceAndReadFromTheCache) {
  rig g;
  ASSERT_EQ(g.n.init_status, tq::Status::ok) << g.n.log;
  const std::vector<uint8_t> data = blocks_of(3, 2);
  W* w = g.start({stable_vol, source_node, 65536, data});
  ASSERT_EQ(g.replies().size(), 1u);
  EXPECT_EQ(status_of(g.replies()[0]), 0);
  EXPECT_EQ(g.cached(stable_vol, 65536, data.size()), data) << "the write's data, lent from the cache";
  EXPECT_EQ(g.cached(stable_vol, 65536 + 4096, 4096), std::vector<uint8_t>(data.begin() + 4096, data.end()));
  EXPECT_TRUE(g.n.writeback_done->pushed.empty() && g.n.flush_done->pushed.empty()) << "notices before completions";
  ASSERT_TRUE(g.settle(w));
  EXPECT_TRUE(g.dev(stable_vol)->local_cache().empty());
  EXPECT_EQ(read_back(*g.n.ds, g.dev(stable_vol)->fh(), 65536, data.size()), data);
  EXPECT_EQ(g.n.writeback_done->pushed, std::vector<uint32_t>{source_node});
  EXPECT_EQ(g.n.flush_done->pushed, std::vector<uint32_t>{source_node});
  EXPECT_EQ(w->writeback_reserved() + w->resync_reserved(), 0u) << "memory given back";
  drop(w);
}

// A FUA write is answered only once a durable flush covers it: on a volume
// answered with its journal written, the journal-written completion is not
// enough. (Whether a durable flush happens to come first is the store's
// timing: several writes make it unlikely that every one is covered early.)
TEST(VudWriteRemoteRequest, FuaAnsweredOnlyAfterTheDurableFlush) {
  for (dm::dev_id vol : {stable_vol, local_vol}) {
    SCOPED_TRACE(vol == stable_vol ? "stable volume" : "volume answered with its journal written");
    rig g;
    ASSERT_EQ(g.n.init_status, tq::Status::ok) << g.n.log;
    tq::intrusive_ptr<tqv::Device> d = g.dev(vol);
    ASSERT_EQ(d->vud_stable(), vol == stable_vol);
    for (uint64_t i = 0; i < 6; ++i) {
      g.n.t->clear_bodies();
      std::atomic<uint64_t> durable_at_answer{0};
      g.n.t->on_next_response([&] { durable_at_answer = d->flush_record().last_flush_seq(); });
      W* w = g.start({vol, source_node, 8192 * (i + 1), blocks_of(uint8_t(9 + i), 1), 0, f_fua});
      EXPECT_TRUE(g.replies().empty()) << "answered before the store had the write";
      ASSERT_TRUE(pump([&] { return !g.replies().empty(); }));
      EXPECT_EQ(status_of(g.replies()[0]), 0);
      EXPECT_GE(durable_at_answer.load(), w->buf().seq()) << "answered before a durable flush covered the write";
      ASSERT_TRUE(g.settle(w));
      drop(w);
    }
  }
}

}  // namespace

namespace repl::target {
// The base's private flush-done push timer.
struct data_store_test_access {
  static tq::timer_list::timer& flush_done_timer(DataStoreInterface& ds) { return ds.flush_done_flush_timer_; }
};
}  // namespace repl::target

namespace {

// A durable write leaves its flush-done notice with the batcher until a
// batch fills or the push timer, armed at start, falls due: then every
// pending notice is sent and the timer is armed for the next period.
TEST(VudWriteRemoteRequest, FlushDoneTimerSendsPendingNotices) {
  using clock = tq::timer_list::clock;
  rig g;
  ASSERT_EQ(g.n.init_status, tq::Status::ok) << g.n.log;
  tq::timer_list& wheel = tq::timer_list::instance;
  tq::timer_list::timer& timer = repl::target::data_store_test_access::flush_done_timer(*g.n.ds);
  const auto period = repl::target::DataStoreInterface::flush_done_flush_period;

  W* w = g.start({stable_vol, source_node, 0, blocks_of(5, 1), 0, f_fua});
  const bool settled = g.settle(w);
  drop(w);
  ASSERT_TRUE(settled);
  ASSERT_EQ(status_of(g.replies().at(0)), 0);
  ASSERT_EQ(g.n.flush_done->pushed, std::vector<uint32_t>{source_node}) << "the durable write's notice, pending";
  const int sent_before = g.n.flush_done->flush_alls.load();
  ASSERT_TRUE(wheel.is_armed(timer));
  const auto left = timer.expires() - clock::now();
  EXPECT_GT(left, clock::duration::zero());
  EXPECT_LE(left, period);

  // Brought forward to now: the wheel's thread sends the pending notices.
  wheel.del(timer);
  wheel.add(timer, clock::now());
  EXPECT_TRUE(sm::testing::wait_until(
      [&] { return g.n.flush_done->flush_alls.load() == sent_before + 1 && wheel.is_armed(timer); }));
  EXPECT_GT(timer.expires() - clock::now(), period / 2) << "armed again for a whole period";
}

// The memory a write reserves before it is written: 704 bytes plus its
// data (a discard only the 704); a resync write from another node first in
// the resync pool, then in the writeback pool. All of it goes back with the
// flush completion.
TEST(VudWriteRemoteRequest, Reservations) {
  struct reserve_case {
    const char* name;
    uint32_t source;
    bool discard;
    uint32_t flags;
    uint64_t writeback, resync;
  };
  const reserve_case cases[] = {
      {"a write", source_node, false, 0, 704 + 8192, 0},
      {"a discard", source_node, true, 0, 704, 0},
      {"a resync write from another node", source_node, false, f_resync, 704 + 8192, 704 + 8192},
      {"a resync write from this node", me, false, f_resync, 704 + 8192, 0},
  };
  rig g;
  ASSERT_EQ(g.n.init_status, tq::Status::ok) << g.n.log;
  uint64_t off = 0;
  for (const reserve_case& c : cases) {
    SCOPED_TRACE(c.name);
    msg_spec s{stable_vol, c.source, off, c.discard ? std::vector<uint8_t>{} : blocks_of(1, 2), 8192, c.flags};
    W* w = g.start(s);
    EXPECT_EQ(w->writeback_reserved(), c.writeback);
    EXPECT_EQ(w->resync_reserved(), c.resync);
    ASSERT_TRUE(g.settle(w));
    EXPECT_EQ(w->writeback_reserved() + w->resync_reserved(), 0u);
    drop(w);
    off += 1 << 20;
  }
}

// A discard carries no checksums and, while cached, reads as zeros; the
// store then holds zeros too.
TEST(VudWriteRemoteRequest, DiscardReadsAsZerosWhileCached) {
  rig g;
  ASSERT_EQ(g.n.init_status, tq::Status::ok) << g.n.log;
  const std::vector<uint8_t> data = blocks_of(5, 4);
  g.write_settled({stable_vol, source_node, 1 << 20, data});
  W* w = g.start({stable_vol, source_node, (1 << 20) + 4096, {}, 8192});
  ASSERT_EQ(g.replies().size(), 2u);
  EXPECT_EQ(status_of(g.replies()[1]), 0);
  EXPECT_EQ(w->buf().chksum(), nullptr);
  EXPECT_EQ(g.cached(stable_vol, (1 << 20) + 4096, 8192), std::vector<uint8_t>(8192, 0));
  ASSERT_TRUE(g.settle(w));
  std::vector<uint8_t> want = data;
  std::fill(want.begin() + 4096, want.begin() + 3 * 4096, 0);
  EXPECT_EQ(read_back(*g.n.ds, g.dev(stable_vol)->fh(), 1 << 20, want.size()), want);
  drop(w);
}

// On the volume answered with its journal written, writes are neither
// verified nor noticed as written back; the first multi-node write marks it
// stable, and from then on data that does not match its checksums is
// refused with -5 before anything of it is cached or written, and written
// writes are noticed.
TEST(VudWriteRemoteRequest, FirstMultiNodeWriteMarksTheVolumeStable) {
  rig g;
  ASSERT_EQ(g.n.init_status, tq::Status::ok) << g.n.log;
  tq::intrusive_ptr<tqv::Device> d = g.dev(local_vol);
  ASSERT_FALSE(d->vud_stable());
  const std::vector<uint8_t> first = blocks_of(11, 1);
  g.write_settled({local_vol, source_node, 0, first});
  EXPECT_FALSE(d->vud_stable());
  EXPECT_TRUE(g.n.writeback_done->pushed.empty()) << "a written-back notice from a volume that is not stable";

  W* multi = g.start({local_vol, source_node, 4096, blocks_of(12, 1), 0, f_multi});
  EXPECT_TRUE(d->vud_stable());
  ASSERT_TRUE(g.settle(multi));
  drop(multi);
  EXPECT_EQ(g.n.writeback_done->pushed, std::vector<uint32_t>{source_node});

  const uint64_t seq = d->flush_record().last_write_seq();
  W* bad = nullptr;
  g.n.logged([&] { bad = g.start({local_vol, source_node, 0, blocks_of(13, 1), 0, f_multi, true}); });
  ASSERT_EQ(g.replies().size(), 3u);
  EXPECT_EQ(status_of(g.replies()[2]), -5);
  EXPECT_NE(g.n.log.find("checksum mismatch in block 0"), std::string::npos) << g.n.log;
  EXPECT_TRUE(d->local_cache().empty()) << "a refused write was cached";
  EXPECT_EQ(d->flush_record().last_write_seq(), seq) << "a refused write reached the store";
  EXPECT_EQ(read_back(*g.n.ds, d->fh(), 0, 4096), first);
  EXPECT_TRUE(d->barrier.empty()) << "the refused write left its barrier entry behind";
  drop(bad);
}

// A message whose content others share (a coordinator sends one message
// to each target as copies of it; this node's own target gets its copy as
// built): the store writes from the shared pages and lets them go with its
// copy, never changing them or handing them back while another holder
// still sends or writes them. Pages handed back early would be taken again
// by the next messages this thread builds, which are filled with 0xee.
TEST(VudWriteRemoteRequest, AMessageSharedWithOtherHoldersStaysWholeForEach) {
  struct share_case {
    const char* name;
    bool second_write;  // the other holder is a second write of the same message (else a queued send)
    bool other_first;   // the other holder lets go before the store has written
  };
  const share_case rows[] = {
      {"a queued send keeps the message past the store's write", false, false},
      {"a queued send lets go before the store has written", false, true},
      {"two writes of one message", true, false},
  };
  const std::vector<uint8_t> data = blocks_of(21, 8);
  // Builds (and drops) messages of 64 pages each: pages given back too
  // early come out of this thread's pool again and are overwritten.
  const auto churn = [] {
    for (int i = 0; i < 4; ++i) {
      rpc m;
      m.make_page_data(128, 64 * 4096);
      for (int b = 1; b < m.msg().iovcnt(); ++b) std::memset(m.msg().iov()[b].iov_base, 0xee, 4096);
    }
  };
  const auto pages_of = [](rpc& m) {
    std::vector<uint8_t> out;
    for (int b = 1; b < m.msg().iovcnt(); ++b) {
      const auto* p = static_cast<const uint8_t*>(m.msg().iov()[b].iov_base);
      out.insert(out.end(), p, p + m.msg().iov()[b].iov_len);
    }
    return out;
  };
  for (const share_case& c : rows) {
    SCOPED_TRACE(c.name);
    rig g;
    ASSERT_EQ(g.n.init_status, tq::Status::ok) << g.n.log;
    rpc::uptr m = write_message({stable_vol, source_node, 1 << 20, data});
    const std::vector<uint8_t> head(m->data(), m->data() + m->contig_size());
    rpc::uptr other = rpc::make_heap();
    *other = *m;
    W* w = g.start(std::move(m));
    W* w2 = c.second_write ? g.start(std::move(other)) : nullptr;
    if (c.other_first) {
      other.reset();
      churn();
    }
    ASSERT_TRUE(g.settle(w));
    if (w2 != nullptr) ASSERT_TRUE(g.settle(w2));
    drop(w);
    if (w2 != nullptr) drop(w2);
    churn();
    EXPECT_EQ(read_back(*g.n.ds, g.dev(stable_vol)->fh(), 1 << 20, data.size()), data);
    if (other) {
      EXPECT_EQ(std::vector<uint8_t>(other->data(), other->data() + other->contig_size()), head)
          << "the head and checksums another holder sends";
      EXPECT_EQ(pages_of(*other), data) << "the data another holder sends";
    }
    const std::vector<std::vector<uint8_t>> replies = g.replies();
    ASSERT_EQ(replies.size(), c.second_write ? 2u : 1u);
    for (const auto& r : replies) EXPECT_EQ(status_of(r), 0);
  }
}

// A resync write's timestamp carries its range's machine id in the node and
// error fields, for the notices to find the range by. While the write is
// cached, a read of its blocks reports the write's version and time and no
// error (a coordinator takes an error for a block it cannot use); the
// notices keep the id.
TEST(VudWriteRemoteRequest, AResyncWriteReadWhileCachedReportsNoError) {
  rig g;
  ASSERT_EQ(g.n.init_status, tq::Status::ok) << g.n.log;
  msg_spec s{stable_vol, source_node, 8 * 4096, blocks_of(31, 2), 0, f_resync | f_multi};
  s.sm_id = 0x0000000700000009ull;
  W* w = g.start(s);
  rpc::uptr read = rpc::make_heap();
  read->make_request<net::rdwr_req>(MsgId::read, cdb::version(7), stable_vol, io::off(8 * 4096), io::len32(2 * 4096),
                                    0u, dm::rset_id(0), net::Timestamp{});
  read->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(net::node_id(source_node))));
  g.receive(MsgId::read, std::move(read));
  ASSERT_TRUE(pump([&] { return g.replies().size() == 2; }));
  const std::vector<uint8_t> answer = g.replies()[1];
  ASSERT_EQ(answer.size(), 8 + 2 * 28 + 2 * 4096u);
  EXPECT_EQ(status_of(answer), 0);
  for (uint32_t b = 0; b < 2; ++b) {
    const net::Timestamp ts = net::read_resp::get_timestamp_at(answer.data(), b);
    EXPECT_EQ(ts.version_, 7u) << b;
    EXPECT_EQ(ts.time_, 1008u) << b;
    EXPECT_EQ(ts.error_, 0u) << b;
  }
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 8 + 2 * 28, answer.end()), s.data) << "the write's data, from the cache";
  ASSERT_TRUE(g.settle(w));
  drop(w);
  ASSERT_EQ(g.n.writeback_done->records.size(), 1u);
  EXPECT_EQ(g.n.writeback_done->records[0].ts_.sm_id(), s.sm_id) << "the notice finds the range by its id";
  ASSERT_EQ(g.n.flush_done->records.size(), 1u);
  EXPECT_EQ(g.n.flush_done->records[0].ts_.sm_id(), s.sm_id);
}

// Messages the store could not take are refused before a request exists.
TEST(VudWriteRemoteRequest, RefusedMessages) {
  rig g;
  ASSERT_EQ(g.n.init_status, tq::Status::ok) << g.n.log;
  const uint32_t max = g.n.ds->max_write_size();
  ASSERT_GT(max, 0u);
  struct refused_case {
    const char* name;
    MsgId id;
    std::function<rpc::uptr()> make;
    int32_t status;
  };
  const refused_case cases[] = {
      {"above the store's largest write", MsgId::write_proxy,
       [&] { return write_message({stable_vol, source_node, 0, blocks_of(1, max / 4096 + 1)}); }, -22},
      {"a message holding less data than its size", MsgId::write_proxy,
       [] { return write_message({stable_vol, source_node, 0, blocks_of(1, 1), 8192}); }, -22},
      {"a plain write without its data", MsgId::write,
       [] {
         rpc::uptr m = rpc::make_heap();
         m->make_request<net::rdwr_req>(MsgId::write, 7, stable_vol, io::off(0), io::len32(4096), 0, 0,
                                        net::Timestamp{});
         m->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(net::node_id(source_node))));
         return m;
       },
       -22},
      {"a write to a volume not held here", MsgId::write_proxy,
       [] { return write_message({44, source_node, 0, blocks_of(1, 1)}); }, -2},
      {"the largest write", MsgId::write_proxy,
       [&] { return write_message({stable_vol, source_node, 0, blocks_of(1, max / 4096)}); }, 0},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    g.n.t->clear_bodies();
    g.n.logged([&] { g.receive(c.id, c.make()); });
    ASSERT_EQ(g.replies().size(), 1u) << g.n.log;
    EXPECT_EQ(status_of(g.replies()[0]), c.status) << g.n.log;
  }
  ASSERT_TRUE(node::drain_writes());
  EXPECT_EQ(g.dev(stable_vol)->flush_record().last_write_seq(), 1u) << "only the largest write reached the store";
}

// A write naming further targets goes on to the first of them with itself
// taken off the targets and the data as received; the answer waits for that
// node's and lists each target's status after this node's own.
TEST(VudWriteRemoteRequest, ChainedWriteGoesOnToTheNextTarget) {
  struct chain_case {
    const char* name;
    bool next_fails;
    int32_t st3, st4;
  };
  const chain_case cases[] = {{"the chain answers", false, 0, 0}, {"the next node fails", true, -5, -4}};
  rig g;
  ASSERT_EQ(g.n.init_status, tq::Status::ok) << g.n.log;
  uint64_t off = 0;
  for (const chain_case& c : cases) {
    SCOPED_TRACE(c.name);
    g.n.t->clear_bodies();
    if (c.next_fails) g.n.t->set_script(net::node_id(3), {coordinator_testing::transport_double::answer::fail});
    const size_t before = g.n.t->sent_count();
    const std::vector<uint8_t> data = blocks_of(uint8_t(21 + off / 65536), 2);
    W* w = g.start({stable_vol, source_node, off, data, 0, 0, false, {3, 4}});
    ASSERT_EQ(g.n.t->sent_count(), before + 1);
    const auto sent = g.n.t->sent_messages().back();
    EXPECT_EQ(sent.node.val_, 3u);
    EXPECT_EQ(sent.id, MsgId::write_proxy);
    const uint8_t* p = sent.whole.data();
    ASSERT_GE(sent.whole.size(), net::write_proxy_req::head_size(1) + 8 + data.size());
    EXPECT_EQ(net::write_proxy_req::source(p).val_, source_node);
    ASSERT_EQ(net::write_proxy_req::num_targets(p), 1u);
    EXPECT_EQ(net::write_proxy_req::target(p, 0).val_, 4u);
    const net::rdwr_req_body b = net::write_proxy_req::body(p);
    EXPECT_EQ(b.offset_.to_ulong(), off);
    EXPECT_EQ(uint64_t(b.size_.to_int()), data.size());
    const size_t head = net::write_proxy_req::head_size(1);
    EXPECT_EQ(wire::load<uint32_t>(p + head), tqv::vud_crc_calculate(data.data(), 4096));
    EXPECT_EQ(std::vector<uint8_t>(p + head + 8, p + head + 8 + data.size()), data);
    ASSERT_EQ(g.replies().size(), 1u);
    const std::vector<uint8_t> r = g.replies()[0];
    ASSERT_GE(r.size(), net::write_proxy_resp::size(2));
    EXPECT_EQ(status_of(r), 0);
    ASSERT_EQ(net::write_proxy_resp::num_targets(r.data()), 2u);
    EXPECT_EQ(net::write_proxy_resp::target_at(r.data(), 0).node.val_, 3u);
    EXPECT_EQ(int32_t(net::write_proxy_resp::target_at(r.data(), 0).status), c.st3);
    EXPECT_EQ(net::write_proxy_resp::target_at(r.data(), 1).node.val_, 4u);
    EXPECT_EQ(int32_t(net::write_proxy_resp::target_at(r.data(), 1).status), c.st4);
    ASSERT_TRUE(g.settle(w));
    EXPECT_EQ(read_back(*g.n.ds, g.dev(stable_vol)->fh(), off, data.size()), data);
    drop(w);
    off += 65536;
  }
}

// ---- power cut ----

// What a replica answered before a power cut holds after it, on a volume
// of one replica mounted here (not stable: its plain writes are answered
// before the data device is synced): every FUA write and every write an
// answered flush covered reads back after the restart; a block that only
// plain writes nothing flushed reached reads as one of them or as zeros,
// and one written again after its durable write reads as that write or a
// later one. The cuts: right after each FUA or flush answer, every write
// not flushed by then lost; at the end also seeded choices of which
// unflushed blocks made it.
TEST(VudWriteRemoteRequest, AnsweredFuaWritesAndFlushesSurviveAPowerCut) {
  enum kind { plain, fua, flush };
  struct step {
    kind k;
    uint64_t block;
    uint32_t blocks;
    uint8_t seed;
  };
  const step steps[] = {
      {plain, 16, 4, 1}, {fua, 32, 2, 2},  {plain, 48, 1, 3}, {flush, 0, 0, 0},  {plain, 17, 2, 4},
      {fua, 64, 3, 5},   {plain, 33, 1, 6}, {plain, 80, 8, 7}, {fua, 81, 1, 8},  {plain, 17, 1, 9},
      {plain, 90, 4, 10},
  };
  constexpr uint64_t kBlocks = 96;
  // Per block, the contents in write order, and how many of them from the
  // first on were answered durable (the newest of those must survive).
  struct written {
    std::vector<std::vector<uint8_t>> contents;
    size_t durable = 0;
  };
  struct cut {
    std::string name;
    std::vector<tw_test::power_loss::image> images;
    std::vector<written> model;  // as of the cut
  };
  std::vector<written> model(kBlocks);
  std::vector<cut> cuts;

  node_files f;
  const std::string pool = f.pool_file(101);
  std::ofstream(pool).close();
  fs::resize_file(pool, kGiB);  // all zeros: formatted at the first start
  cdb::block_state local = volume(local_vol, {1});
  local.mounted_on = net::node_id(me);
  const cdb::ClusterState cs = cluster_state({PoolState::up}, {volume(stable_vol), local});
  const auto answered = [](node& n, MsgId id, rpc::uptr m) {
    const size_t before = n.t->bodies().size();
    n.t->handler(id).run(std::move(m));
    if (!pump([&] { return n.t->bodies().size() > before; })) return -1000;
    return status_of(n.t->bodies().back());
  };

  {
    tw_test::power_loss layer;
    layer.add_file(f.journal());
    layer.add_file(pool);
    node n;
    n.start(cs, f.storage());
    ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
    tq::intrusive_ptr<tqv::Device> d = n.ds->get_vud_device(local_vol);
    ASSERT_TRUE(d && d->fh() != tqv::invalid_fh);
    for (const step& st : steps) {
      const std::string name = std::string(st.k == flush ? "flush" : st.k == fua ? "FUA write" : "write") +
                               " at block " + std::to_string(st.block);
      SCOPED_TRACE(name);
      if (st.k == flush) {
        rpc::uptr m = rpc::make_heap();
        m->make_request<net::flush_req>(net::flush_req(7, local_vol, 0));
        m->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(net::node_id(source_node))));
        ASSERT_EQ(answered(n, MsgId::flush, std::move(m)), 0);
        for (written& w : model) w.durable = w.contents.size();
      } else {
        const std::vector<uint8_t> data = blocks_of(st.seed, st.blocks);
        ASSERT_EQ(answered(n, MsgId::write_proxy,
                           write_message({local_vol, source_node, st.block * 4096, data, 0, st.k == fua ? f_fua : 0u})),
                  0);
        for (uint32_t b = 0; b < st.blocks; ++b) {
          written& w = model[st.block + b];
          w.contents.emplace_back(data.begin() + ptrdiff_t(b) * 4096, data.begin() + ptrdiff_t(b + 1) * 4096);
          if (st.k == fua) w.durable = w.contents.size();
        }
      }
      // The cut at the instant of a durable answer.
      if (st.k != plain) cuts.push_back({"right after the " + name, layer.cut_all(1, "aa"), model});
    }
    EXPECT_FALSE(d->vud_stable()) << "the volume became stable: its writes would be answered durable anyway";
    cuts.push_back({"at the end, all unflushed lost", layer.cut_all(1, "aa"), model});
    cuts.push_back({"at the end, seed 2", layer.cut_all(2, "rr"), model});
    cuts.push_back({"at the end, seed 3", layer.cut_all(3, "rr"), model});
    d.reset();
    n.stop();
  }

  const std::vector<uint8_t> zeros(4096, 0);
  for (const cut& c : cuts) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {f.journal(), pool}) {
      fs::resize_file(p, 0);
      fs::resize_file(p, kGiB);
    }
    for (int dev = 0; dev < 2; ++dev) {
      const int fd = ::open(dev == 0 ? f.journal().c_str() : pool.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      tw_test::power_loss::apply(fd, c.images[size_t(dev)]);
      ::close(fd);
    }
    node n;
    n.start(cs, f.storage());
    ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
    const tqv::FileHandle fh = n.ds->get_device_fh(local_vol);
    ASSERT_NE(fh, tqv::invalid_fh);
    const std::vector<uint8_t> got = read_back(*n.ds, fh, 0, kBlocks * 4096);
    ASSERT_EQ(got.size(), kBlocks * 4096);
    for (uint64_t b = 0; b < kBlocks; ++b) {
      const written& w = c.model[b];
      const std::vector<uint8_t> block(got.begin() + ptrdiff_t(b * 4096), got.begin() + ptrdiff_t((b + 1) * 4096));
      std::vector<const std::vector<uint8_t>*> allowed;
      if (w.durable == 0) allowed.push_back(&zeros);
      for (size_t i = w.durable == 0 ? 0 : w.durable - 1; i < w.contents.size(); ++i) allowed.push_back(&w.contents[i]);
      const bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const auto* a) { return *a == block; });
      EXPECT_TRUE(ok) << "block " << b << ": " << (w.durable != 0 ? "an answered durable write was lost"
                                                                 : "neither zeros nor a write made to it");
    }
    n.stop();
  }
}

}  // namespace
