// The target's write request on a started write-log datastore: when the
// reply leaves, which notices go to the source, which log records are
// written, what the chain of further targets sees, and that every budget
// comes back; bodies the request cannot serve are refused, not asserted on.
#include "fsstore/write_remote_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fsstore/write_test_util.h"
#include "messaging/response_bodies.h"

namespace {

using namespace write_testing;

struct write_row {
  bool multi, logged, fua, discard;
  uint32_t targets;
  std::string name() const {
    return std::string(multi ? "multi" : "single") + (logged ? "/logs-data" : "/no-log-data") +
           (fua ? "/fua" : "/plain") + (discard ? "/discard" : "/data") + "/" + std::to_string(targets) + "-targets";
  }
};

std::vector<write_row> all_rows() {
  std::vector<write_row> rows;
  for (bool multi : {false, true})
    for (bool logged : {false, true})
      for (bool fua : {false, true})
        for (bool discard : {false, true})
          for (uint32_t n : {0u, 1u, 2u}) rows.push_back({multi, logged, fua, discard, n});
  return rows;
}

// One table over every kind of write. A plain write is answered once its
// reservations are granted and the chain has answered, before anything is
// on the log's disk; a FUA write once its commit is on disk, or, without
// logged data, once its data is stable in the replica. Notices 23 and 6 go
// to the source for plain writes only; timestamp records exist only for
// multi-node writes, the data in the log only for a replica that logs it.
// Discards are 2 MiB, past the 1 MiB of the shared zero table.
TEST(WriteRemoteRequest, TableOfWritesRepliesLogsAndReturnsEveryBudget) {
  write_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  auto& wpool = f.ds->writeback_pool();
  auto& rpool = f.ds->read_on_restart_pool();
  uint64_t off = 0;
  for (const write_row& r : all_rows()) {
    SCOPED_TRACE(r.name());
    const dm::dev_id vol = r.logged ? logged_vol : plain_vol;
    const uint32_t size = r.discard ? (2u << 20) : 8192;
    std::string data;
    if (!r.discard)
      for (uint32_t i = 0; i < size; ++i) data.push_back(char('a' + (off / 4096 + i / 4096) % 26));
    std::vector<uint32_t> targets;
    for (uint32_t i = 0; i < r.targets; ++i) targets.push_back(3 + i);
    if (r.targets) f.t->set_script(net::node_id(3), {coordinator_testing::transport_double::answer::hold});
    const uint32_t flags = (r.multi ? f_multi : 0) | (r.fua ? f_fua : 0);
    const size_t replies0 = f.t->responses().size(), sent0 = f.t->sent_count();
    const size_t wbd0 = f.writeback_done->pushed.size(), fd0 = f.flush_done->pushed.size();
    const uint64_t lsn0 = f.ds->log().lsn(), stable0 = f.ds->log().stable_lsn();
    const uint64_t credits0 = f.t->credits_taken(net::node_id(3));
    const stats::Snapshot io0 = f.ds->net_io_stats().snapshot();

    ASSERT_EQ(f.t->deliver(net::node_id(source_node), write_message(vol, source_node, targets, off, data, size, flags)),
              tq::Status::ok);
    sm::testing::drain();
    if (r.targets) {
      // Forwarded with the next node taken off the list, and held there.
      auto sent = f.t->sent_messages();
      ASSERT_EQ(sent.size(), sent0 + 1);
      const auto& fwd = sent.back();
      EXPECT_EQ(fwd.node.val_, 3u);
      EXPECT_EQ(fwd.id, MsgId::write_proxy);
      EXPECT_EQ(net::write_proxy_req::num_targets(fwd.body.data()), r.targets - 1);
      EXPECT_EQ(net::write_proxy_req::source(fwd.body.data()).val_, source_node);
      EXPECT_EQ(f.t->credits_taken(net::node_id(3)) - credits0, r.discard ? 1u : size / 4096 + 1);
      EXPECT_EQ(f.t->responses().size(), replies0) << "answered before the chain";
      // In flight, the write counts as this node's pending target I/O: what
      // the control plane's load query reports and reads choose by.
      EXPECT_EQ(f.stats->load(f.ds->identity()).reported_load_.st_.pending_io_.load(), size);
      f.t->release_held(0);
      sm::testing::drain();
    }
    if (!r.fua) {
      ASSERT_EQ(f.t->responses().size(), replies0 + 1) << "a plain write waits for nothing more";
      EXPECT_EQ(f.ds->log().stable_lsn(), stable0) << "answered after its data reached the log's disk";
    } else {
      EXPECT_EQ(f.t->responses().size(), replies0) << "FUA answered before its data was durable";
      log_test::write_all();
      sm::testing::drain();
      if (r.logged)
        EXPECT_EQ(f.t->responses().size(), replies0 + 1) << "FUA not answered once its commit was on disk";
      else
        EXPECT_EQ(f.t->responses().size(), replies0) << "FUA answered before its data was stable in the replica";
    }
    f.settle();
    ASSERT_EQ(f.t->responses().size(), replies0 + 1) << "not answered exactly once";
    EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
    const auto body = f.t->bodies().back();
    if (r.targets) {
      ASSERT_EQ(body.size(), net::write_proxy_resp::size(r.targets));
      for (uint32_t i = 0; i < r.targets; ++i) {
        const auto ts = net::write_proxy_resp::target_at(body.data(), i);
        EXPECT_EQ(ts.node.val_, 3 + i);
        EXPECT_EQ(ts.status, tq::Status::ok);
      }
    }
    // Notices to the source.
    EXPECT_EQ(f.writeback_done->pushed.size() - wbd0, r.fua ? 0u : 1u) << "writeback-done notices";
    EXPECT_EQ(f.flush_done->pushed.size() - fd0, r.fua ? 0u : 1u) << "flush-done notices";
    for (size_t i = wbd0; i < f.writeback_done->pushed.size(); ++i) EXPECT_EQ(f.writeback_done->pushed[i], source_node);
    for (size_t i = fd0; i < f.flush_done->pushed.size(); ++i) EXPECT_EQ(f.flush_done->pushed[i], source_node);
    // Log records: timestamps for multi-node writes, data when logged.
    const uint64_t logged_bytes = f.ds->log().lsn() - lsn0;
    EXPECT_EQ(f.ds->timestamps().curr_entry(ts::BlockLocator(vol, off, 0)).has_value(), r.multi);
    if (r.logged && !r.discard)
      EXPECT_GE(logged_bytes, size) << "the data is not in the log";
    else if (!r.logged && !r.multi)
      EXPECT_EQ(logged_bytes, 0u) << "a single-node write without logged data touched the log";
    else
      EXPECT_LT(logged_bytes, 4096u * 4) << "data in the log of a replica that does not log it";
    // The replica holds the data; a discard reads as zeroes.
    const std::string want = r.discard ? std::string(size, '\0') : data;
    EXPECT_TRUE(f.replica_bytes(vol, off, size) == want) << "replica content";
    // Counted once as a write of its size, and no longer in flight.
    const stats::Snapshot io = f.ds->net_io_stats().snapshot();
    EXPECT_EQ(io[stats::io_type::write].num_ops - io0[stats::io_type::write].num_ops, 1u);
    EXPECT_EQ(io[stats::io_type::write].num_bytes - io0[stats::io_type::write].num_bytes, io::len(size));
    EXPECT_EQ(io[stats::io_type::write].in_flight, 0u);
    EXPECT_EQ(f.stats->load(f.ds->identity()).reported_load_.st_.pending_io_.load(), 0u);
    // Every budget is back.
    EXPECT_EQ(wpool.allocated_unsafe(), 0u) << "writeback budget";
    EXPECT_EQ(rpool.allocated_unsafe(), 0u) << "read-on-restart budget";
    EXPECT_EQ(f.t->credits_taken(net::node_id(3)), f.t->credits_returned(net::node_id(3))) << "credits";
    auto dev = f.ds->get_fs_device(vol);
    ASSERT_TRUE(dev);
    EXPECT_TRUE(dev->barrier.empty());
    EXPECT_TRUE(dev->local_cache().empty());
    if (r.targets) f.t->set_script(net::node_id(3), {});
    off += 4u << 20;
  }
}

}  // namespace

namespace {

using namespace write_testing;

std::string pattern(uint32_t size, char first) {
  std::string d;
  for (uint32_t i = 0; i < size; ++i) d.push_back(char(first + i / 4096));
  return d;
}

// Bodies the request could only assert on are refused before it exists:
// checksums that do not end the head's iovec, a data iovec that is not one
// block, more than five targets, a range that wraps or is not on blocks.
TEST(WriteRemoteRequest, MalformedBodiesAreRefusedWithInvalidValue) {
  struct row {
    const char* what;
    std::function<void(rpc&)> spoil;
  } rows[] = {
      {"a valid write", [](rpc&) {}},
      {"checksums short of the head's iovec", [](rpc& m) { m.msg().iov()[0].iov_len += 4; }},
      {"a data iovec of half a block", [](rpc& m) { m.msg().iov()[2].iov_len = 2048; }},
      {"six targets", [](rpc& m) { wire::store(wire::at(m.data(), 20), uint32_t(6)); }},
      {"a range that wraps",
       [](rpc& m) { wire::store(wire::at(m.data(), 24 + 16), uint64_t(0x7fffffffffffe000ull)); }},
      {"an offset off the blocks", [](rpc& m) { wire::store(wire::at(m.data(), 24 + 16), uint64_t(1000)); }},
      {"a size of no blocks", [](rpc& m) { wire::store(wire::at(m.data(), 24), int32_t(0)); }},
  };
  for (const row& r : rows) {
    rpc::uptr m = write_message(logged_vol, source_node, {}, 0, pattern(8192, 'a'), 8192, f_multi);
    r.spoil(*m);
    const tq::Status want = std::string(r.what) == "a valid write" ? tq::Status::ok : tq::Status::invalid_value;
    EXPECT_EQ(repl::target::WriteRemoteRequest::check_message(*m), want) << r.what;
  }
}

// A payload damaged on the way fails only its write (-5, nothing cached,
// logged, forwarded or written, no notice, every budget back) on a replica
// that logs its data and on one that does not, whatever its flags; the
// datastore goes on serving. A malformed one that passes the transport's
// check is answered -22; a write whose source is the invalid node sends no
// notice; a failing next node is reported with its status and every node
// behind it with -4.
TEST(WriteRemoteRequest, CorruptPayloadsChainFailuresAndTheInvalidSource) {
  write_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  struct bad_row {
    dm::dev_id vol;
    uint32_t flags;
    std::vector<uint32_t> targets;
    size_t spoiled_block;  // of two
  } bad_rows[] = {
      {logged_vol, f_multi | f_fua, {}, 0},  {logged_vol, 0, {3}, 1},     {plain_vol, f_multi, {3, 4}, 0},
      {plain_vol, f_multi | f_fua, {}, 1},   {plain_vol, 0, {}, 0},       {plain_vol, f_fua, {3}, 1},
  };
  uint64_t off = 0;
  for (const bad_row& r : bad_rows) {
    SCOPED_TRACE("a block that does not match its checksum: volume " + std::to_string(r.vol) + " flags " +
                 std::to_string(r.flags) + " targets " + std::to_string(r.targets.size()) + " block " +
                 std::to_string(r.spoiled_block));
    rpc::uptr m = write_message(r.vol, source_node, r.targets, off, pattern(8192, 'a'), 8192, r.flags);
    static_cast<char*>(m->msg().iov()[1 + r.spoiled_block].iov_base)[100] ^= 1;
    const size_t before = f.t->responses().size(), sent = f.t->sent_count();
    const size_t wbd = f.writeback_done->pushed.size(), fd = f.flush_done->pushed.size();
    ASSERT_EQ(f.t->deliver(net::node_id(source_node), std::move(m)), tq::Status::ok);
    f.settle();
    ASSERT_EQ(f.t->responses().size(), before + 1);
    EXPECT_EQ(f.t->responses().back(), tq::Status::io_error);
    EXPECT_EQ(f.t->sent_count(), sent) << "forwarded down the chain";
    EXPECT_EQ(f.replica_bytes(r.vol, off, 8192), std::string(8192, '\0'));
    for (uint64_t b = 0; b < 2; ++b)
      EXPECT_FALSE(f.ds->timestamps().curr_entry(ts::BlockLocator(r.vol, off + b * 4096, 0)).has_value());
    EXPECT_EQ(f.writeback_done->pushed.size(), wbd);
    EXPECT_EQ(f.flush_done->pushed.size(), fd);
    EXPECT_EQ(f.ds->writeback_pool().allocated_unsafe(), 0u);

    // The same range written soundly afterwards is kept.
    rpc::uptr good = write_message(r.vol, source_node, {}, off, pattern(8192, 'g'), 8192, r.flags | f_fua);
    ASSERT_EQ(f.t->deliver(net::node_id(source_node), std::move(good)), tq::Status::ok);
    f.settle();
    EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
    EXPECT_EQ(f.replica_bytes(r.vol, off, 8192), pattern(8192, 'g'));
    off += 64 * 1024;
  }
  {
    SCOPED_TRACE("a range that wraps");
    rpc::uptr m = write_message(plain_vol, source_node, {}, 0, pattern(8192, 'a'), 8192, 0);
    wire::store(wire::at(m->data(), 24 + 16), uint64_t(0x7fffffffffffe000ull));
    const size_t before = f.t->responses().size();
    ASSERT_EQ(f.t->deliver(net::node_id(source_node), std::move(m)), tq::Status::ok);
    f.settle();
    ASSERT_EQ(f.t->responses().size(), before + 1);
    EXPECT_EQ(f.t->responses().back(), tq::Status::invalid_value);
  }
  {
    SCOPED_TRACE("the invalid node as source");
    const size_t wbd = f.writeback_done->pushed.size(), fd = f.flush_done->pushed.size();
    rpc::uptr m = write_message(plain_vol, net::node_id::none().val_, {}, 1 << 20, pattern(4096, 'q'), 4096, f_multi);
    ASSERT_EQ(f.t->deliver(net::node_id(source_node), std::move(m)), tq::Status::ok);
    f.settle();
    EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
    EXPECT_EQ(f.writeback_done->pushed.size(), wbd);
    EXPECT_EQ(f.flush_done->pushed.size(), fd);
    EXPECT_EQ(f.replica_bytes(plain_vol, 1 << 20, 4096), pattern(4096, 'q'));
  }
  {
    SCOPED_TRACE("the next node fails");
    f.t->set_script(net::node_id(3), {coordinator_testing::transport_double::answer::fail, tq::Status(-5)});
    rpc::uptr m = write_message(plain_vol, source_node, {3, 4}, 2 << 20, pattern(4096, 'z'), 4096, f_multi);
    ASSERT_EQ(f.t->deliver(net::node_id(source_node), std::move(m)), tq::Status::ok);
    f.settle();
    EXPECT_EQ(f.t->responses().back(), tq::Status::ok) << "this node's own status";
    const auto body = f.t->bodies().back();
    ASSERT_EQ(body.size(), net::write_proxy_resp::size(2));
    EXPECT_EQ(net::write_proxy_resp::target_at(body.data(), 0).node.val_, 3u);
    EXPECT_EQ(net::write_proxy_resp::target_at(body.data(), 0).status, tq::Status(-5));
    EXPECT_EQ(net::write_proxy_resp::target_at(body.data(), 1).node.val_, 4u);
    EXPECT_EQ(net::write_proxy_resp::target_at(body.data(), 1).status, tq::Status::interrupted);
    EXPECT_EQ(f.replica_bytes(plain_vol, 2 << 20, 4096), pattern(4096, 'z')) << "the write itself is kept";
  }
}

}  // namespace

namespace {

using namespace write_testing;

// A reader's reference keeps the received pages after the writeback let
// them go, and only its release gives the memory back; a reader anywhere
// in a discard longer than the shared zero table reads zeroes.
TEST(WriteRemoteRequest, ReadersHoldTheDataAndDiscardsReadAsZeroesAnywhere) {
  write_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  auto dev = f.ds->get_fs_device(plain_vol);
  ASSERT_TRUE(dev);
  const std::string data = pattern(8192, 'k');
  ASSERT_EQ(f.t->deliver(net::node_id(source_node), write_message(plain_vol, source_node, {}, 0, data, 8192, 0)),
            tq::Status::ok);
  // A discard of 4 MiB at 8 MiB.
  ASSERT_EQ(f.t->deliver(net::node_id(source_node), write_message(plain_vol, source_node, {}, 8 << 20, "", 4 << 20, 0)),
            tq::Status::ok);
  sm::testing::drain();
  io::ref cached = dev->local_cache().lookup(io::off(4096), io::len(4096));
  io::ref zeros = dev->local_cache().lookup(io::off((8 << 20) + (3 << 20)), io::len(4096));
  ASSERT_TRUE(cached && zeros);
  std::optional<io::data_ref> ref(cached->get_data_ref(io::range(io::off(4096), io::len(4096))));
  {
    io::data_ref z = zeros->get_data_ref(io::range(io::off((8 << 20) + (3 << 20) + 512), io::len(8192)));
    std::string out(8192, 'x');
    z.iter().copy_out(out.data(), out.size());
    EXPECT_EQ(out, std::string(8192, '\0'));
  }
  cached.reset();
  zeros.reset();
  f.settle();
  EXPECT_EQ(f.replica_bytes(plain_vol, 0, 8192), data);
  EXPECT_NE(f.ds->writeback_pool().allocated_unsafe(), 0u) << "the reader's pages were given back";
  std::string out(4096, 'x');
  ref->iter().copy_out(out.data(), out.size());
  EXPECT_EQ(out, data.substr(4096));
  ref.reset();
  sm::testing::drain();
  EXPECT_EQ(f.ds->writeback_pool().allocated_unsafe(), 0u);
}

}  // namespace

namespace {

using namespace write_testing;

// A plain write or discard (messages 2 and 3, the form used while some node
// lacks write_proxy) that this node's own coordinator sends itself: the
// conversion takes the local send header off the message's size but keeps
// it, and the reply goes back through it to the waiting machine.
TEST(WriteRemoteRequest, OwnPlainWriteIsAnsweredThroughItsLocalHeader) {
  write_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  struct row {
    const char* name;
    MsgId id;
    uint32_t size;
  } rows[] = {{"write", MsgId::write, 8192}, {"discard", MsgId::discard, 8192}};
  // Started, so that the engine's scans can see what it holds; a machine
  // never published keeps every retired object (the replica device among
  // them) from being freed while it lives.
  auto* waiter = new sm::testing::Recorder();
  waiter->send_start_event(sm::create, nullptr);
  sm::testing::drain();
  uint64_t off = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool data = r.id == MsgId::write;
    const uint32_t blocks = r.size / 4096;
    const size_t sums = data ? 4 * size_t(blocks) : 0;
    net::Timestamp ts;
    ts.version_ = 7;
    ts.time_ = 5000 + off / 4096;
    ts.node_ = f.ds->identity();
    rpc::uptr m = rpc::make_heap();
    m->make_aligned_request_size<net::rdwr_req>(sizeof(net::rdwr_req) + sums, data ? r.size : 0, r.id,
                                                cdb::version(7), plain_vol, io::off(off), io::len32(int32_t(r.size)),
                                                data ? 0u : f_discard, dm::rset_id(0), ts);
    if (data) {
      m->data_added(r.size);
      zmq::msg_t& z = m->msg();
      for (uint32_t b = 0; b < blocks; ++b) std::memset(z.iov()[1 + b].iov_base, 'k' + int(b), 4096);
      std::vector<BlockChecksum> s(blocks);
      (void)Checksum::instance()->calculate_block(s.data(), &z.iov()[1], int32_t(blocks), r.size, false);
      std::memcpy(m->data() + sizeof(net::rdwr_req), s.data(), sums);
    }
    const size_t replies0 = f.t->responses().size();
    ASSERT_EQ(f.t->deliver_local(std::move(m), waiter), tq::Status::ok);
    sm::testing::drain();
    f.settle();
    ASSERT_EQ(f.t->responses().size(), replies0 + 1);
    EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
    const netreq_hdr h = f.t->response_headers().back();
    EXPECT_EQ(h.direction_, rpc_header::net) << "the reply lost the local send header";
    EXPECT_EQ(h.msg_id_, uint16_t(r.id));
    EXPECT_EQ(h.from_, waiter);
    if (data) {
      EXPECT_TRUE(f.replica_bytes(plain_vol, off, r.size) == std::string(4096, 'k') + std::string(4096, 'l'));
    }
    off += 1u << 20;
  }
  waiter->release();
}

}  // namespace

namespace {

using namespace write_testing;

// A write this node's own coordinator sends came on no wire; it is checked
// against its checksums on receipt only where nothing checks it later: on a
// replica that logs its data, and on any once the check before the
// writeback is off. There a damaged block is refused (-5) as one from a
// peer is, and nothing of it reaches the replica; the sound write after it
// is kept.
TEST(WriteRemoteRequest, OwnWritesAreCheckedOnReceiptWhereNothingChecksThemLater) {
  struct row {
    const char* what;
    dm::dev_id vol;
    bool writeback_check;
  } rows[] = {{"a replica that logs its data", logged_vol, true},
              {"the writeback's check turned off", plain_vol, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    write_fixture f;
    f.conf.writeback_flush_checkum = r.writeback_check;
    std::string why;
    ASSERT_TRUE(f.start(&why)) << why;
    auto* waiter = new sm::testing::Recorder();
    waiter->send_start_event(sm::create, nullptr);
    sm::testing::drain();
    const uint32_t self = f.ds->identity().val_;
    rpc::uptr bad = write_message(r.vol, self, {}, 0, pattern(8192, 'a'), 8192, f_multi);
    static_cast<char*>(bad->msg().iov()[2].iov_base)[7] ^= 1;
    const size_t replies0 = f.t->responses().size();
    ASSERT_EQ(f.t->deliver_local(std::move(bad), waiter), tq::Status::ok);
    sm::testing::drain();
    f.settle();
    ASSERT_EQ(f.t->responses().size(), replies0 + 1);
    EXPECT_EQ(f.t->responses().back(), tq::Status::io_error);
    EXPECT_EQ(f.replica_bytes(r.vol, 0, 8192), std::string(8192, '\0'));
    EXPECT_FALSE(f.ds->timestamps().curr_entry(ts::BlockLocator(r.vol, 0, 0)).has_value());

    ASSERT_EQ(f.t->deliver_local(write_message(r.vol, self, {}, 0, pattern(8192, 'g'), 8192, f_multi | f_fua), waiter),
              tq::Status::ok);
    sm::testing::drain();
    f.settle();
    ASSERT_EQ(f.t->responses().size(), replies0 + 2);
    EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
    EXPECT_EQ(f.replica_bytes(r.vol, 0, 8192), pattern(8192, 'g'));
    waiter->release();
  }
}

}  // namespace

namespace {

using namespace write_testing;

// A resync write needs neither a flush nor the log's timer to become
// durable: its commit goes out with the next log batch and, once its data
// is in the replica file, the pool's sync is asked for at once, so its
// flush-done notice leaves after that batch, the data write and that sync
// alone. A plain multi-node write still waits for a flush or the timers.
TEST(WriteRemoteRequest, AResyncWriteIsMadeDurableWithoutAFlush) {
  constexpr uint32_t f_resync = 1u << 23;
  write_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  auto& wb = io::writeback_list::instance_;
  struct row {
    const char* what;
    uint32_t flags;
    bool notice_before_settle;
  };
  const row rows[] = {{"resync", f_multi | f_resync, true}, {"plain", f_multi, false}};
  uint64_t off = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    f.settle();
    const size_t fd0 = f.flush_done->pushed.size(), replies0 = f.t->responses().size();
    const std::string data(8192, r.flags & f_resync ? 'r' : 'p');
    ASSERT_EQ(f.t->deliver(net::node_id(source_node), write_message(plain_vol, source_node, {}, off, data, 8192, r.flags)),
              tq::Status::ok);
    sm::testing::drain();
    ASSERT_EQ(f.t->responses().size(), replies0 + 1);
    // What a worker pool does with no flush and no timer: the queued log
    // batches, then the queued data writes and syncs.
    for (int round = 0; round < 3; ++round) {
      log_test::write_all();
      sm::testing::drain();
      wb_test::run_all(wb);
      sm::testing::drain();
    }
    EXPECT_EQ(f.flush_done->pushed.size() - fd0, r.notice_before_settle ? 1u : 0u);
    f.settle();
    EXPECT_EQ(f.flush_done->pushed.size() - fd0, 1u);
    EXPECT_TRUE(f.replica_bytes(plain_vol, off, data.size()) == data);
    off += 1u << 20;
  }
}


// A plain write's data reaches the replica file without a flush, the log's
// timer or its dependency bound: its commit goes out with the next log
// batch, then its data is written back and its writeback-done notice sent.
// Only then may a durable write's flush find its data written and go
// straight to the file's sync.
TEST(WriteRemoteRequest, APlainWriteIsWrittenBackWithoutWaitingForTheLogsTimer) {
  write_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  auto& wb = io::writeback_list::instance_;
  struct row {
    const char* what;
    size_t len;
  };
  const row rows[] = {{"4 KiB", 4u << 10}, {"60 KiB", 60u << 10}, {"1 MiB", 1u << 20}};
  uint64_t off = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    f.settle();
    const size_t wd0 = f.writeback_done->pushed.size(), replies0 = f.t->responses().size();
    const std::string data(r.len, r.what[0]);
    ASSERT_EQ(f.t->deliver(net::node_id(source_node),
                           write_message(plain_vol, source_node, {}, off, data, uint32_t(r.len), f_multi)),
              tq::Status::ok);
    sm::testing::drain();
    ASSERT_EQ(f.t->responses().size(), replies0 + 1);
    for (int round = 0; round < 3; ++round) {
      log_test::write_all();
      sm::testing::drain();
      wb_test::run_all(wb);
      sm::testing::drain();
    }
    EXPECT_EQ(f.writeback_done->pushed.size() - wd0, 1u);
    EXPECT_TRUE(f.replica_bytes(plain_vol, off, data.size()) == data);
    off += 2u << 20;
  }
}

}  // namespace

namespace {

using namespace write_testing;

// A sender keeps its byte-range lock until every replica answered, so a
// newer write over the same blocks reaches this node only after the older
// one's answer. The answer must therefore mean that the older write holds
// its place here: a worker descheduled right after answering (the hook
// below runs the newer write to its end at that point, on a second thread)
// must not let the older data land over the newer one in the replica file
// or its timestamp over the newer one's.
TEST(WriteRemoteRequest, AWriteSentAfterTheAnswerOfAnOverlappingOneEndsNewest) {
  write_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  struct row {
    dm::dev_id vol;
    uint32_t flags;
    const char* name;
  };
  const row rows[] = {
      {plain_vol, 0, "single node, data not logged"},
      {logged_vol, 0, "single node, data logged"},
      {plain_vol, f_multi, "multi-node, data not logged"},
      {logged_vol, f_multi, "multi-node, data logged"},
  };
  constexpr uint32_t size = 16384, shift = 8192;  // the newer write covers the older one's second half
  uint64_t off = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string older = pattern(size, 'a'), newer = pattern(size, 'n');
    const size_t replies0 = f.t->responses().size();
    bool newer_done = false;
    f.t->on_next_response([&] {
      std::thread other([&] {
        rcu_registration reg;
        ASSERT_EQ(f.t->deliver(net::node_id(source_node),
                               write_message(r.vol, source_node, {}, off + shift, newer, size, r.flags)),
                  tq::Status::ok);
        for (int i = 0; i < 100 && f.t->responses().size() < replies0 + 2; ++i) sm::testing::drain();
        newer_done = f.t->responses().size() == replies0 + 2;
      });
      other.join();
    });
    ASSERT_EQ(f.t->deliver(net::node_id(source_node), write_message(r.vol, source_node, {}, off, older, size,
                                                                     r.flags)),
              tq::Status::ok);
    sm::testing::drain();
    ASSERT_TRUE(newer_done) << "the newer write was not answered while the older one's worker stood still";
    f.settle();
    ASSERT_EQ(f.t->responses().size(), replies0 + 2);
    EXPECT_EQ(f.t->responses()[replies0], tq::Status::ok);
    EXPECT_EQ(f.t->responses()[replies0 + 1], tq::Status::ok);
    EXPECT_TRUE(f.replica_bytes(r.vol, off, shift) == older.substr(0, shift)) << "the older write's own half";
    EXPECT_TRUE(f.replica_bytes(r.vol, off + shift, size) == newer) << "older data over the newer write";
    if (r.flags & f_multi) {
      const auto e = f.ds->timestamps().curr_entry(ts::BlockLocator(r.vol, off + shift, 0));
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->ts_.time_, 1000 + (off + shift) / 4096) << "the older write's timestamp over the newer one's";
    }
    auto dev = f.ds->get_fs_device(r.vol);
    ASSERT_TRUE(dev);
    EXPECT_TRUE(dev->local_cache().empty());
    off += 1u << 20;
  }
}

}  // namespace

namespace {

using namespace write_testing;

// A logged plain write whose device is shut down (its volume left this
// node) before its commit reaches the disk sends no flush-done notice for
// it, yet lets the flush kind of the device's barrier go, so that what
// waits there (a storage release, a flush) is not held for ever.
TEST(WriteRemoteRequest, ALoggedWriteOfADeviceShutDownSendsNoFlushDoneNotice) {
  write_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  for (bool shut_down : {false, true}) {
    SCOPED_TRACE(shut_down ? "device shut down before the commit" : "device live");
    const size_t fd0 = f.flush_done->pushed.size();
    ASSERT_EQ(f.t->deliver(net::node_id(source_node),
                           write_message(logged_vol, source_node, {}, shut_down ? 1u << 20 : 0, std::string(8192, 'w'),
                                         8192, f_multi)),
              tq::Status::ok);
    sm::testing::drain();
    auto dev = f.ds->get_fs_device(logged_vol);
    ASSERT_TRUE(dev);
    if (shut_down) dev->shutdown();
    f.settle();
    EXPECT_EQ(f.flush_done->pushed.size(), fd0 + (shut_down ? 0 : 1));
    EXPECT_TRUE(dev->barrier.empty()) << "the write's flush kind was never completed";
  }
}

}  // namespace

namespace {

using namespace write_testing;

// A cluster event that reaches this node after a newer one (the control
// plane's calls may cross) leaves the replica at the newer version: a write
// sent at that version is served at once, rather than waiting in
// wait_version for a version this node already had.
TEST(WriteRemoteRequest, AnOlderClusterEventDoesNotHoldWritesAtTheNewerVersion) {
  write_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  struct row {
    const char* what;
    std::function<void()> event;
  };
  const row rows[] = {
      {"node event",
       [&] {
         const repl::NodeEvent up(6, net::node_id(source_node), NodeState::up, "", {}, dm::sw_version::current(), {});
         ASSERT_TRUE(f.ds->node_state_change(up).is_ok());
       }},
      {"domain event", [&] { f.ds->domain_state_change(repl::DomainEvent{6, {}, {}}); }},
  };
  uint64_t off = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(f.ds->get_fs_device(plain_vol));
    r.event();
    EXPECT_EQ(f.ds->version(), 7u);
    EXPECT_EQ(f.ds->get_fs_device(plain_vol)->version(), 7u);
    EXPECT_EQ(f.ds->devices_states().at(plain_vol)->version, 7u);
    const size_t replies0 = f.t->responses().size();
    const std::string data(8192, 'v');
    ASSERT_EQ(f.t->deliver(net::node_id(source_node), write_message(plain_vol, source_node, {}, off, data, 8192, 0)),
              tq::Status::ok);
    sm::testing::drain();
    if (f.t->responses().size() != replies0 + 1) {
      ADD_FAILURE() << "the write at the node's own version waits for it";
      // A newer version lets the held write go (answered stale), so that
      // the datastore can stop.
      f.ds->version_change_notify(plain_vol, 8);
      f.settle();
      return;
    }
    EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
    f.settle();
    EXPECT_TRUE(f.replica_bytes(plain_vol, off, data.size()) == data);
    off += 1u << 20;
  }
}

}  // namespace
