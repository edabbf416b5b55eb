// The receiving side of a replica add on a started write-log datastore
// over a btrfs loop file system: volume 42 is being added to this node
// (node 1, pool 1) from the current replicas on nodes 2 and 3, which the
// transport's responder plays: they answer the difference queries from a
// table of extents (in batches of what was asked) and the snapshot reads
// with a pattern of the offset and their checksums. Each case starts the
// transfer with a repl_add_new_transfer message and checks its reply, the
// new replica file and what the sources were asked.
#include "fsstore/repl_add_target_request.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fsstore/btrfs/btrfs_test_util.h"
#include "fsstore/fs_device.h"
#include "fsstore/fs_storage_test_util.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc_header.h"
#include "runtime/checksum.h"

namespace {

using namespace target_testing;
// Offsets and lengths built from these must stay whole 4 KiB blocks: the answers and file_holds
// work in blocks.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

class ReplAddTarget : public tq::testing::BtrfsSuite {};

// The byte follows the block number: offset 0 gives 1, 4 KiB gives 8, 64 KiB gives 16 * 7 + 1 =
// 113. Block 0 is non-zero, so a hole there does not pass for copied data. The values repeat after
// 256 blocks, so blocks exactly 1 MiB apart look alike and must be told apart by the recorded
// reads.
uint8_t pattern(uint64_t off) { return uint8_t((off / 4096) * 7 + 1); }

// What the sources do.
struct sources {
  // Keep these sorted and disjoint: answer() walks them in order from the asked offset.
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // [start, end) of the difference
  std::set<uint32_t> diff_fails, read_fails;           // nodes answering -5
  std::map<uint32_t, std::string> digests;             // node -> checksum text ("" : -2)
  // Looked up before digests, so a node listed here answers with this status alone even if it has
  // a text.
  std::map<uint32_t, int32_t> digest_status;
  // checksum and count spoil the snapshot reads; wrap and empty_no_eof spoil the difference
  // answers, so those two can be refused before any data is read.
  enum class bad { none, checksum, count, wrap, empty_no_eof } corrupt = bad::none;
  // Seen.
  std::vector<std::pair<uint32_t, MsgId>> asked;
  // In the order asked, failed reads included: a piece retried at another node appears twice.
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // offset, length
  std::mutex lock;
};

// Fills `reply` and returns true for the three messages a source plays, false for others. A
// source's failure is also a true return, with the status inside the reply.
bool answer(sources& s, net::node_id node, MsgId id, const rpc& req, rpc& reply) {
  std::lock_guard g(s.lock);
  s.asked.emplace_back(node.val_, id);
  if (id == MsgId::get_diff_extents) {
    const auto q = wire::load<net::get_diff_extents_req>(req.data());
    if (s.diff_fails.count(node.val_)) {
      reply.make_request<net::get_diff_extents_resp>(tq::Status::io_error, 0, 0, 0);
      return true;
    }
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // Skips extents that end at or before the asked offset. Asked from 8 KiB with [0, 8 KiB) and
    // [64 KiB, 128 KiB), the batch starts at the second. An extent that straddles the offset is
    // sent whole, from its own start.
    size_t i = 0;
    while (i < s.extents.size() && s.extents[i].second <= q.offset_.to_ulong()) ++i;
    for (; i < s.extents.size() && out.size() < q.num_extents_; ++i) out.push_back(s.extents[i]);
    // Set when the batch reaches the table's end, also for an empty table. Three extents asked for
    // one at a time give 0, 0, 1, hence three queries.
    const bool eof = i == s.extents.size();
    // Neither extents nor an end mark: accepting this would leave the transfer with nothing to
    // copy and no new offset to ask from.
    if (s.corrupt == sources::bad::empty_no_eof) {
      reply.make_request<net::get_diff_extents_resp>(tq::Status::ok, 0, 0, 0);
      return true;
    }
    reply.make_request_size<net::get_diff_extents_resp>(net::get_diff_extents_resp::size(out.size()), tq::Status::ok,
                                                        uint32_t(out.size()), eof ? 1u : 0u, 0);
    for (size_t k = 0; k < out.size(); ++k) {
      // Start in bytes, length in blocks: [64 KiB, 128 KiB) becomes 65536 and 16.
      net::get_diff_extents_resp::extent e(out[k].first, (out[k].second - out[k].first) / 4096);
      // This start is 2^64 - 4096, so adding four blocks overflows to 12288, which looks like a
      // small, plausible end.
      if (s.corrupt == sources::bad::wrap) e = net::get_diff_extents_resp::extent(~uint64_t(0) - 4095, 4);
      // size(k) is the length of a reply with k extents, which is also where extent k begins.
      wire::store(wire::at(reply.data(), net::get_diff_extents_resp::size(k)), e);
    }
    return true;
  }
  if (id == MsgId::read_clone) {
    const auto q = wire::load<net::read_clone_req>(req.data());
    const uint64_t off = q.body_.offset_.to_ulong(), len = uint64_t(q.body_.size_.to_int());
    s.reads.emplace_back(off, len);
    if (s.read_fails.count(node.val_)) {
      reply.make_request<net::response_header>(net::response_header{tq::Status::io_error});
      return true;
    }
    uint32_t n = uint32_t(len / 4096);
    // The reply still agrees with itself, checksums included; it takes a comparison with the
    // length asked for to see that a block is missing.
    if (s.corrupt == sources::bad::count) n -= 1;
    // A fixed 8 bytes, then a 4-byte checksum per block, then the data: a 16 KiB read has n = 4,
    // head = 24 and a reply of 16408 bytes.
    const size_t head = 8 + 4 * size_t(n);
    reply.make_request_size<net::read_resp>(head + size_t(n) * 4096, tq::Status::ok, n);
    uint8_t* data = reply.data() + head;
    // Filled by the offset in the volume, not in the reply, so file_holds can check a block
    // without knowing which read brought it.
    for (uint32_t b = 0; b < n; ++b) std::memset(data + size_t(b) * 4096, pattern(off + uint64_t(b) * 4096), 4096);
    std::vector<BlockChecksum> sums(n);
    iovec v{data, size_t(n) * 4096};
    (void)Checksum::instance()->calculate_block(sums.data(), &v, 1, v.iov_len, false);
    // Done after the sums are computed: the data is right and one bit of block 0's checksum is
    // not.
    if (s.corrupt == sources::bad::checksum) sums[0] ^= 1;
    for (uint32_t b = 0; b < n; ++b) net::read_resp::set_checksum(reply.data(), b, sums[b]);
    return true;
  }
  if (id == MsgId::get_vol_checksum) {
    auto st = s.digest_status.find(node.val_);
    if (st != s.digest_status.end()) {
      reply.make_request<net::response_header>(net::response_header{tq::Status(st->second)});
      return true;
    }
    const std::string& text = s.digests[node.val_];
    reply.make_request_size<net::get_vol_checksum_resp>(net::get_vol_checksum_resp::size(text.size()),
                                                        tq::Status::ok, text);
    return true;
  }
  return false;
}

// Volume 42 with node 1 being added to its set 0 (sources 2 and 3).
cdb::block_state adding(cdb::version v) {
  cdb::block_state b = storage_fixture::held(vol);
  b.version = v;
  b.repl_sets.clear();
  // Node 1 appears just in the list of nodes being added, with pool 1, which is also txfer_msg's
  // default.
  b.repl_sets.push_back(cdb::repl_set(0, dm::node_list{2, 3}, dm::node_list{2, 3}, dm::node_list{1}, {},
                                      {dm::pool_id(2), dm::pool_id(3)}, {dm::pool_id(1)}, {}));
  return b;
}

// Version 8 is the state add_fixture puts in place; the message keeps it even where a row has
// moved the volume on to version 10. Give two messages in flight different `seq` values, as a
// cancel names its target by sending node and sequence.
rpc::uptr txfer_msg(uint64_t clone, uint64_t prev, bool existing = false, uint32_t seq = 5, uint32_t pool = 1) {
  rpc::uptr m = rpc::make_heap();
  net::Timestamp ts;
  ts.version_ = 8;
  ts.time_ = 99;
  m->make_request<net::repl_add_snap_txfer>(cdb::version(8), vol, vol, clone, prev, dm::pool_id(pool), 0, io::off(0),
                                            false, existing, ts);
  m->add_rpc_header(net::sequence(seq), 0);
  m->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(uint16_t(4))));
  return m;
}

// Joins a datastore, the sources' table and the loops that drive the engine, the log and the
// writeback. A row picks what gets driven, so it can hold a transfer midway and look at it.
struct add_fixture {
  storage_fixture f;
  sources src;
  uint32_t done = 0;  // of the last reply
  add_fixture(tq::testing::loop_fs& fs, const std::string& name) : f(fs, name) {
    f.ds->block_state_change(8, BlockUpdateType::change, adding(8), 0, 0, block_update_flags());
    sm::testing::drain();
    f.t->set_responder([this](net::node_id n, MsgId id, const rpc& req, rpc& reply) {
      return answer(src, n, id, req, reply);
    });
  }
  // Lets whatever can run now run (the engine, the log, the writeback).
  void run_idle() {
    // Work done by one stage can queue work for another, so the three take turns. The fixed number
    // of rounds suits rows where no reply is due, such as while credits are withheld.
    for (int round = 0; round < 20; ++round) {
      sm::testing::drain();
      log_test::write_all();
      wb_test::settle(io::writeback_list::instance_);
    }
  }
  // Gives up after 5000 rounds without failing the test, so callers must check the outcome
  // themselves. The first 51 rounds do not pause and the rest sleep 1 ms each, so a hang costs
  // about five seconds or more.
  void run_until(const std::function<bool()>& done) {
    for (int round = 0; round < 5000 && !done(); ++round) {
      sm::testing::drain();
      log_test::write_all();
      wb_test::settle(io::writeback_list::instance_);
      if (round > 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Starts a transfer and waits for its reply: status, bytes done.
  std::pair<int32_t, uint64_t> run(rpc::uptr m, size_t replies = 1) {
    // Replies pile up over the fixture's life; counting from here keeps an earlier transfer's
    // reply from being taken for this one's.
    const size_t before = f.t->bodies().size();
    f.t->handler(MsgId::repl_add_new_transfer).run(std::move(m));
    run_until([&] { return f.t->bodies().size() >= before + replies; });
    const auto b = f.t->bodies();
    // Status 1 means no reply in time. It fails the checks for 0 and for a given negative status,
    // but passes a bare non-zero check, so such a row needs further evidence, such as a log line.
    if (b.size() < before + replies) return {1, 0};
    const auto& last = b.back();
    EXPECT_EQ(last.size(), 88u);
    net::repl_add_status st(0);
    // The size check above does not stop the test, so the copy is bounded by both sizes.
    std::memcpy(static_cast<void*>(&st), last.data(), std::min(last.size(), sizeof(st)));
    done = st.done_;
    return {st.status_.value(), uint64_t(st.bytes_done_.to_ulong())};
  }
  // Needs whole blocks in `off` and `len`. A missing file and a read that ends early both give
  // false, so a false result does not show that the file exists.
  bool file_holds(uint64_t off, uint64_t len) {
    std::string buf(len, '\0');
    const int fd = ::open(f.file(vol).c_str(), O_RDONLY);
    if (fd < 0) return false;
    const ssize_t got = ::pread(fd, buf.data(), len, off_t(off));
    ::close(fd);
    if (got != ssize_t(len)) return false;
    for (uint64_t b = 0; b < len; b += 4096)
      if (std::string(4096, char(pattern(off + b))) != buf.substr(b, 4096)) return false;
    return true;
  }
  // Sums over all nodes, so a query tried at two sources counts twice.
  size_t count(MsgId id) {
    std::lock_guard g(src.lock);
    size_t n = 0;
    for (auto& [node, m] : src.asked) n += m == id;
    return n;
  }
};

TEST_F(ReplAddTarget, Transfers) {
  struct row {
    const char* name;
    std::function<void(add_fixture&)> check;
  };
  const std::vector<row> rows = {
      {"a difference of several batches lands in the replica file; bytes done count every batch",
       [](add_fixture& a) {
         a.src.extents = {{0, 8 * KiB}, {64 * KiB, 128 * KiB}, {1 * MiB, 1 * MiB + 4 * KiB}};
         // One extent per answer forces several batches. The limit is a static shared with the
         // other rows, so it is put back right after the run.
         ReplAddTargetRequestBase::max_extents_to_query_ = 1;
         const auto [st, bytes] = a.run(txfer_msg(500, 0));
         ReplAddTargetRequestBase::max_extents_to_query_ = 65534;
         EXPECT_EQ(st, 0);
         EXPECT_EQ(a.done, 1u);
         // Holes do not count: 76 KiB are reported although the last extent ends at 1 MiB + 4 KiB.
         EXPECT_EQ(bytes, 8 * KiB + 64 * KiB + 4 * KiB);
         EXPECT_EQ(a.count(MsgId::get_diff_extents), 3u);
         for (auto [s, e] : a.src.extents) EXPECT_TRUE(a.file_holds(s, e - s)) << s;
       }},
      {"a 2.5 MiB extent is copied as 1, 1 and 0.5 MiB", [](add_fixture& a) {
         a.src.extents = {{4 * MiB, 6 * MiB + 512 * KiB}};
         EXPECT_EQ(a.run(txfer_msg(500, 0)).first, 0);
         std::vector<std::pair<uint64_t, uint64_t>> want = {
             {4 * MiB, MiB}, {5 * MiB, MiB}, {6 * MiB, 512 * KiB}};
         // Comparing the whole list also fixes the order and rules out a repeated read.
         EXPECT_EQ(a.src.reads, want);
         EXPECT_TRUE(a.file_holds(4 * MiB, 2 * MiB + 512 * KiB));
       }},
      {"a batch of no extents with the end mark goes straight to the end", [](add_fixture& a) {
         // The table is empty, so the first answer carries count 0 together with the end mark.
         EXPECT_EQ(a.run(txfer_msg(500, 0)), std::make_pair(0, uint64_t(0)));
         EXPECT_TRUE(a.src.reads.empty());
       }},
      {"a failing first source moves the query and the reads to the next", [](add_fixture& a) {
         a.src.extents = {{0, 16 * KiB}};
         // Node 2 refuses both stages, so good data in the file can have come from node 3 alone.
         a.src.diff_fails = {2};
         a.src.read_fails = {2};
         EXPECT_EQ(a.run(txfer_msg(500, 0)).first, 0);
         EXPECT_TRUE(a.file_holds(0, 16 * KiB));
       }},
      {"every source failing the query: the source's status; every source failing a read: -112",
       [](add_fixture& a) {
         a.src.extents = {{0, 16 * KiB}};
         a.src.diff_fails = {2, 3};
         EXPECT_EQ(a.run(txfer_msg(500, 0)).first, -5);
         a.src.diff_fails.clear();
         // Now the query succeeds and both sources answer the read with -5, yet the transfer ends
         // with -112: a failed read does not pass on the source's status as a failed query does.
         a.src.read_fails = {2, 3};
         EXPECT_EQ(a.run(txfer_msg(501, 0)).first, -112);
       }},
      {"answers that do not fit fail with -5 and write nothing", [](add_fixture& a) {
         a.src.extents = {{0, 16 * KiB}};
         for (auto bad : {sources::bad::checksum, sources::bad::count}) {
           a.src.corrupt = bad;
           EXPECT_EQ(a.run(txfer_msg(500, 0)).first, -5) << int(bad);
           EXPECT_FALSE(a.file_holds(0, 4 * KiB));
         }
         // The two cases above did read. Forgetting those reads lets the next two show that a bad
         // query answer is refused before any read.
         a.src.reads.clear();
         for (auto bad : {sources::bad::wrap, sources::bad::empty_no_eof}) {
           a.src.corrupt = bad;
           EXPECT_EQ(a.run(txfer_msg(500, 0)).first, -5) << int(bad);
           EXPECT_TRUE(a.src.reads.empty());
         }
       }},
      {"a node that holds the snapshot restores from it and asks no source", [](add_fixture& a) {
         // Back to holding the volume for a moment: write, snapshot 500, and
         // record the snapshot as a volume this node stores.
         a.f.ds->block_state_change(9, BlockUpdateType::change, [] {
           cdb::block_state b = storage_fixture::held(vol);
           b.version = 9;
           return b;
         }(), 0, 0, block_update_flags());
         sm::testing::drain();
         std::string page(4096, char(pattern(0)));
         ASSERT_EQ(::pwrite(a.f.dev()->fd(), page.data(), page.size(), 0), 4096);
         const net::clone_req c(MsgId::clone, cdb::version(-1), vol, 500, true, net::Timestamp{});
         rpc::uptr m = rpc::make_heap();
         m->make_request<net::clone_req>(c);
         m->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(uint16_t(2))));
         const size_t before = a.f.t->bodies().size();
         a.f.t->handler(MsgId::clone).run(std::move(m));
         // The snapshot must be taken before it is declared as a volume and before the page is
         // overwritten below.
         a.run_until([&] { return a.f.t->bodies().size() > before; });
         cdb::block_state snap = storage_fixture::held(500);
         snap.version = 10;
         snap.readonly = true;
         a.f.ds->block_state_change(10, BlockUpdateType::add, snap, 0, 0, block_update_flags());
         a.f.ds->block_state_change(10, BlockUpdateType::change, adding(10), 0, 0, block_update_flags());
         sm::testing::drain();
         // Makes the live file differ from the snapshot: if nothing were restored, block 0 would
         // hold 'z' bytes and file_holds would fail.
         ASSERT_EQ(::pwrite(a.f.dev()->fd(), std::string(4096, 'z').data(), 4096, 0), 4096);
         // The sources offer the same bytes as the snapshot, so the file's content cannot tell the
         // two apart; the query count of 0 does.
         a.src.extents = {{0, 4 * KiB}};
         EXPECT_EQ(a.run(txfer_msg(500, 0)).first, 0);
         EXPECT_EQ(a.count(MsgId::get_diff_extents), 0u);
         EXPECT_TRUE(a.file_holds(0, 4 * KiB)) << "the snapshot's data, not what came after";
       }},
      {"a cancel from the sending coordinator ends with -5; a second message of the transfer gets the same reply",
       [](add_fixture& a) {
         a.src.extents = {{0, 16 * KiB}};
         // Without credits the query to node 2 cannot go out, which holds the transfer at its
         // first step.
         a.f.t->withhold_credits(net::node_id(2), true);
         const size_t before = a.f.t->bodies().size();
         a.f.t->handler(MsgId::repl_add_new_transfer).run(txfer_msg(500, 0, false, 5));
         a.f.t->handler(MsgId::repl_add_new_transfer).run(txfer_msg(500, 0, true, 6));
         a.run_idle();
         EXPECT_EQ(a.f.t->bodies().size(), before) << "nothing answered while the query waits";
         // The coordinator (node 4) cancels its second message.
         const uint64_t pair = uint64_t(4) | (uint64_t(6) << 32);
         // The event goes to each state machine; its argument, node 4 in the low half and sequence
         // 6 in the high half, says which request is meant.
         sm::for_each(sm::Filter{}, [pair](StateMachine& m) {
           m.send_event(sm::cancel_remote, reinterpret_cast<void*>(uintptr_t(pair)));
         }, [] {});
         // The cancel must land while the query still waits; with credits back first, the transfer
         // could run on and finish.
         sm::testing::settle();
         a.f.t->withhold_credits(net::node_id(2), false);
         // The cancel names just the second message, yet both must be answered.
         a.run_until([&] { return a.f.t->bodies().size() >= before + 2; });
         const auto b = a.f.t->bodies();
         ASSERT_EQ(b.size(), before + 2);
         for (size_t i = before; i < b.size(); ++i) {
           EXPECT_EQ(b[i].size(), 88u);
           EXPECT_EQ(wire::load<int32_t>(b[i].data()), -5);
         }
         EXPECT_TRUE(a.src.reads.empty());
       }},
      {"the volume dropped from this node during an add fails it; the replica goes after the add ends",
       [](add_fixture& a) {
         a.src.extents = {{0, 16 * KiB}};
         a.f.t->withhold_credits(net::node_id(2), true);
         const size_t before = a.f.t->bodies().size();
         a.f.t->handler(MsgId::repl_add_new_transfer).run(txfer_msg(500, 0));
         a.run_idle();
         // The new state lists nodes 2 and 3, so this node has no part in the volume any more.
         cdb::block_state gone = volume(vol, {2, 3}, 11);
         a.f.ds->block_state_change(11, BlockUpdateType::change, gone, 0, 0, block_update_flags());
         a.run_idle();
         struct stat st {};
         EXPECT_EQ(::stat(a.f.file(vol).c_str(), &st), 0) << "kept while the add holds the device";
         a.f.t->withhold_credits(net::node_id(2), false);
         a.run_until([&] { return a.f.t->bodies().size() > before; });
         ASSERT_GT(a.f.t->bodies().size(), before);
         EXPECT_EQ(wire::load<int32_t>(a.f.t->bodies().back().data()), -5);
         // The reply can come before the file is removed, so this waits for the file itself.
         a.run_until([&] { return ::stat(a.f.file(vol).c_str(), &st) != 0; });
         EXPECT_NE(::stat(a.f.file(vol).c_str(), &st), 0) << "released once the add ended";
       }},
      {"the datastore shut down while pieces wait in the writeback list: the add ends -5, answered, nothing recorded",
       [](add_fixture& a) {
         a.src.extents = {{0, 2 * MiB}};
         const size_t before = a.f.t->bodies().size();
         a.f.t->handler(MsgId::repl_add_new_transfer).run(txfer_msg(500, 0));
         // The engine and the log run, the writeback list does not: the
         // pieces read are queued there, unwritten.
         for (int round = 0; round < 20; ++round) {
           sm::testing::drain();
           log_test::write_all();
         }
         // Guards the premise: with no piece read, the shut-down would meet an empty writeback
         // list.
         ASSERT_FALSE(a.src.reads.empty()) << "pieces were read";
         EXPECT_EQ(a.f.t->bodies().size(), before) << "nothing answered before the shut-down";
         const auto answered = [&] { return a.f.t->bodies().size() > before; };
         a.f.shutdown(answered);
         ASSERT_GT(a.f.t->bodies().size(), before);
         EXPECT_EQ(wire::load<int32_t>(a.f.t->bodies().back().data()), -5);
         repl::target::repl_add_record rec;
         // Starts true, so a get that leaves it untouched fails the check below.
         bool found = true;
         ASSERT_TRUE(a.f.store->get(vol, 0, rec, found).is_ok());
         EXPECT_FALSE(found) << "a failed add leaves no record";
       }},
      {"a pool this node does not have: -28 before anything", [](add_fixture& a) {
         EXPECT_EQ(a.run(txfer_msg(500, 0, false, 5, 9)).first, -28);
         EXPECT_EQ(a.count(MsgId::get_diff_extents), 0u);
       }},
      {"checksums: equal digests succeed, a difference fails, one -22 with this node's succeeds, -2 and -112 alone "
       "do not",
       [](add_fixture& a) {
         a.f.ds->set_repladd_checksum(true);
         a.src.extents = {{0, 8 * KiB}};
         // Every digest, this node's own included, comes through the
         // transport; the digest request itself is tested on its own.
         a.src.digests = {{1, "abc"}, {2, "abc"}, {3, "abc"}};
         EXPECT_EQ(a.run(txfer_msg(500, 0)).first, 0);
         // The count is cumulative; at this point it is one request to each of nodes 1, 2 and 3.
         EXPECT_EQ(a.count(MsgId::get_vol_checksum), 3u);
         a.src.digests[3] = "abd";
         testing::internal::CaptureStderr();
         EXPECT_NE(a.run(txfer_msg(501, 0)).first, 0);
         const std::string err = testing::internal::GetCapturedStderr();
         // The first digest in is the one compared against.
         EXPECT_NE(err.find("ReplAdd Checksum Mismatch: Node 3:abd Node "), std::string::npos) << err;
         EXPECT_NE(err.find(":abc. 3 replies, cloneid: 501 dest_id: 42"), std::string::npos) << err;
         // Statuses win over texts, so node 1's "abc" is the one digest left. The -22 is what
         // makes it enough, as the next case shows.
         a.src.digest_status = {{2, -22}, {3, -2}};
         EXPECT_EQ(a.run(txfer_msg(502, 0)).first, 0);
         // Again just node 1's digest arrives, this time with no -22 beside it.
         a.src.digest_status = {{2, -2}, {3, -112}};
         testing::internal::CaptureStderr();
         EXPECT_NE(a.run(txfer_msg(503, 0)).first, 0);
         EXPECT_NE(testing::internal::GetCapturedStderr().find(
                       "ReplAdd Checksum did not receive enough replies, status: 0"),
                   std::string::npos);
       }},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh fixture named add0, add1 and so on keeps one row's files and replies out of the
    // next.
    add_fixture a(*fs_, "add" + std::to_string(n++));
    ASSERT_TRUE(a.f.dev());
    // An ASSERT inside a check leaves just that lambda and later rows still run; the one above
    // ends the whole test.
    r.check(a);
  }
}

}  // namespace
