// The queries a node receiving a new replica sends its sources, on a
// started write-log datastore over a btrfs loop file system (volume 42 in
// pool 1): the difference of two snapshots (get_diff_extents, 20) in
// batches, its refusals and its cancel; the digest of a replica or of a
// snapshot (get_vol_checksum, 28).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "fsstore/btrfs/btrfs_test_util.h"
#include "fsstore/checksum_remote_request.h"
#include "fsstore/fs_storage_test_util.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc_header.h"
#include "target/get_diff_extents_request.h"

namespace {

using namespace target_testing;
using repl::target::GetChecksumRemoteRequest;
using repl::target::GetDiffExtentsRequest;

// Adds nothing to the suite: the tests reach the shared file system through the inherited fs_, and
// each builds its own storage_fixture on it under a name of its own (diff0, diff1, digest).
class DiffChecksumRemote : public tq::testing::BtrfsSuite {};

// A message from node 2 with the body given and the transport header of
// sequence `seq`.
rpc::uptr message(const void* body, size_t len, uint32_t seq = 7) {
  rpc::uptr m = rpc::make_heap();
  // The header is read through `body` whatever `len` says, so even a message meant to be too short
  // must point to a full msg_hdr in memory.
  m->make_request_size<msg_hdr>(len, *static_cast<const msg_hdr*>(body));
  std::memcpy(m->data(), body, len);
  m->add_rpc_header(net::sequence(seq), 0);
  m->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(uint16_t(2))));
  return m;
}

// Serving clone_msg(vol, 500) is how these tests take snapshot 500 of the volume, through the same
// handler table as the queries.
rpc::uptr clone_msg(dm::dev_id dev, dm::dev_id clone) {
  const net::clone_req b(MsgId::clone, cdb::version(-1), dev, clone, true, net::Timestamp{});
  return message(&b, sizeof(b));
}

// The volume is fixed to vol; a query for another volume has to be built by hand.
rpc::uptr diff_msg(dm::dev_id clone, dm::dev_id prev, uint64_t off, uint32_t n, uint32_t seq = 7) {
  const net::get_diff_extents_req b(cdb::version(7), vol, clone, prev, io::off(off), n);
  return message(&b, sizeof(b), seq);
}

rpc::uptr checksum_msg(dm::dev_id dev, dm::dev_id clone, bool snap,
                       net::repl_add_checksum_type t = net::repl_add_checksum_type::md5) {
  const net::get_vol_checksum_req b(cdb::version(7), dev, clone, t, snap);
  return message(&b, sizeof(b));
}

// Runs the engine and the log until the answer to a message handed over
// is out; its body (empty: none came).
std::vector<uint8_t> wait_answer(storage_fixture& f, size_t before) {
  // The engine, the log and the write-back advance only as this loop drives them, while work on
  // another thread needs time. After the first hundred rounds each one sleeps 1 ms, so a lost
  // answer costs about 1.9 s of sleep (1899 rounds) before the wait gives up.
  for (int round = 0; round < 2000 && f.t->bodies().size() == before; ++round) {
    sm::testing::drain();
    log_test::write_all();
    wb_test::settle(io::writeback_list::instance_);
    if (round > 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto b = f.t->bodies();
  return b.size() > before ? b.back() : std::vector<uint8_t>{};
}

std::vector<uint8_t> serve(storage_fixture& f, MsgId id, rpc::uptr m) {
  // Counted before the handler runs, because the answer may be out by the time run returns;
  // counted later, it would be missed and the wait would run to its limit.
  const size_t before = f.t->bodies().size();
  f.t->handler(id).run(std::move(m));
  return wait_answer(f, before);
}

tq::Status status_of(const std::vector<uint8_t>& b) {
  // A missing or cut-off answer reads as status 1, so it cannot pass for success.
  return b.size() < 4 ? tq::Status(1) : tq::Status(wire::load<int32_t>(b.data()));
}

// One decoded answer. The extents are in bytes, so the end of the last one can be used directly as
// the next query's offset.
struct batch {
  tq::Status status;
  bool eof = false;
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // [start, end)
};

batch decode(const std::vector<uint8_t>& b) {
  batch r;
  r.status = status_of(b);
  // An answer shorter than the fixed head carries a status alone; eof stays false and the extents
  // stay empty.
  if (b.size() < sizeof(net::get_diff_extents_resp)) return r;
  const auto head = wire::load<net::get_diff_extents_resp>(b.data());
  r.eof = head.eof_ != 0;
  EXPECT_EQ(b.size(), net::get_diff_extents_resp::size(head.num_extents_));
  for (uint32_t i = 0; i < head.num_extents_; ++i) {
    const auto e = net::get_diff_extents_resp::extent_at(b.data(), i);
    // The wire counts blocks of 4096 bytes: offset 8192 with one block becomes [8192, 12288).
    r.extents.emplace_back(e.offset, e.offset + 4096 * e.num_blocks);
  }
  return r;
}

// Turns a refusal into text such as "status -22", so one string comparison checks either a digest
// or an error.
std::string checksum_of(const std::vector<uint8_t>& b) {
  if (b.size() < sizeof(net::get_vol_checksum_resp) || status_of(b) != 0) return "status " + std::to_string(status_of(b).value());
  // The 64-bit word at byte 8 is the length of the text; the whole body must be exactly as long as
  // that length implies.
  EXPECT_EQ(b.size(), net::get_vol_checksum_resp::size(wire::load<uint64_t>(b.data() + 8)));
  return std::string(net::get_vol_checksum_resp::checksum(b.data()));
}

void write_page(int fd, uint64_t off, char c) {
  std::vector<char> p(4096, c);
  ASSERT_EQ(::pwrite(fd, p.data(), p.size(), off_t(off)), ssize_t(p.size()));
  // Flushed so that the page has its extent in the file system before a snapshot or a query looks
  // for it.
  ASSERT_EQ(::fsync(fd), 0);
}

TEST_F(DiffChecksumRemote, DifferenceBatchesRefusalsAndCancel) {
  struct row {
    const char* name;
    std::function<void(storage_fixture&)> check;
  };
  // Each row runs on a fresh storage_fixture, so rows may reuse the snapshot ids 500 and 501.
  const std::vector<row> rows = {
      {"the difference equals the store's, and batches of one walk it to the end mark", [](storage_fixture& f) {
         auto d = f.dev();
         write_page(d->fd(), 0, 'a');
         ASSERT_EQ(status_of(serve(f, MsgId::clone, clone_msg(vol, 500))), 0);
         // These two pages are written after snapshot 500 and before 501, so they must show up
         // against both predecessors; the page at 0 is older than both snapshots.
         write_page(d->fd(), 8192, 'b');
         write_page(d->fd(), 1 << 20, 'c');
         ASSERT_EQ(status_of(serve(f, MsgId::clone, clone_msg(vol, 501))), 0);
         std::atomic<int> no_cancel{0};
         for (dm::dev_id prev : {dm::dev_id(0), dm::dev_id(500)}) {
           SCOPED_TRACE(prev);
           // The expected ranges come straight from the store, bypassing the messages, so the
           // comparison tests what the request and its encoding add.
           const auto want = f.ds->block_diff_extents(dm::pool_id(1), vol, 501, prev, io::off(0), 65534, &no_cancel);
           ASSERT_EQ(want.status, 0);
           ASSERT_TRUE(want.eof);
           // A count beyond what senders ask for is served as theirs.
           const batch all = decode(serve(f, MsgId::get_diff_extents, diff_msg(501, prev, 0, 0xFFFFFFFFu)));
           EXPECT_EQ(all.status, 0);
           EXPECT_TRUE(all.eof);
           ASSERT_EQ(all.extents.size(), want.extents.size());
           for (size_t i = 0; i < all.extents.size(); ++i)
             EXPECT_EQ(all.extents[i], std::make_pair(uint64_t(want.extents[i].start().to_ulong()),
                                                      uint64_t(want.extents[i].end().to_ulong())));
           std::vector<std::pair<uint64_t, uint64_t>> walked;
           uint64_t off = 0;
           // Asks for one extent at a time and resumes at the end of the last: after [8192, 12288)
           // the next offset is 12288. An empty batch without the end mark would leave the offset
           // where it was, which is why it is refused below. The bound of 100 makes a walk that
           // never ends fail.
           for (int i = 0; i < 100; ++i) {
             const batch b = decode(serve(f, MsgId::get_diff_extents, diff_msg(501, prev, off, 1)));
             ASSERT_EQ(b.status, 0);
             ASSERT_LE(b.extents.size(), 1u);
             walked.insert(walked.end(), b.extents.begin(), b.extents.end());
             if (b.eof) break;
             ASSERT_EQ(b.extents.size(), 1u) << "a batch without the end mark holds an extent";
             off = b.extents.back().second;
           }
           EXPECT_EQ(walked, all.extents);
           // The pages written between the snapshots are in the difference.
           for (uint64_t page : {uint64_t(8192), uint64_t(1 << 20)}) {
             bool in = false;
             // An extent may cover more than the page, so the test is that one extent contains it
             // whole, not that the bounds are equal.
             for (auto [s, e] : all.extents) in = in || (s <= page && page + 4096 <= e);
             EXPECT_TRUE(in) << page;
           }
         }
       }},
      {"malformed queries answer -22, unknown volumes -2 and snapshots the store's error, without a thread",
       [](storage_fixture& f) {
         const net::get_diff_extents_req b(cdb::version(7), vol, 501, 500, io::off(0), 16);
         for (size_t len : {size_t(48), size_t(55), size_t(57)}) {
           // The message is cut from a zeroed 64-byte buffer, so the longest length, 57, is still
           // read within bounds.
           std::vector<uint8_t> bytes(64, 0);
           std::memcpy(bytes.data(), &b, sizeof(b));
           EXPECT_EQ(status_of(serve(f, MsgId::get_diff_extents, message(bytes.data(), len))), -22) << len;
         }
         EXPECT_EQ(status_of(serve(f, MsgId::get_diff_extents, diff_msg(501, 500, 0, 0))), -22) << "no extents";
         EXPECT_EQ(status_of(serve(f, MsgId::get_diff_extents, diff_msg(501, 501, 0, 16))), -22) << "against itself";
         // An offset with the top bit set would be negative as a signed 64-bit file offset.
         EXPECT_EQ(status_of(serve(f, MsgId::get_diff_extents, diff_msg(501, 500, uint64_t(1) << 63, 16))), -22);
         const net::get_diff_extents_req other(cdb::version(7), 43, 501, 500, io::off(0), 16);
         EXPECT_EQ(status_of(serve(f, MsgId::get_diff_extents, message(&other, sizeof(other)))), -2);
         // Snapshot 777 was never made. The error is the store's own, so only a status other than
         // 0 and the absence of extents are checked.
         const batch missing = decode(serve(f, MsgId::get_diff_extents, diff_msg(777, 0, 0, 16)));
         EXPECT_NE(missing.status, 0);
         EXPECT_TRUE(missing.extents.empty());
       }},
      {"a cancel from the sender stops the difference, which still answers once; another sequence's does not",
       [](storage_fixture& f) {
         write_page(f.dev()->fd(), 0, 'a');
         ASSERT_EQ(status_of(serve(f, MsgId::clone, clone_msg(vol, 500))), 0);
         // The request carries sequence 7 both times; only the cancel's sequence changes, so 8
         // must leave the difference running.
         for (uint32_t seq : {7u, 8u}) {
           SCOPED_TRACE(seq);
           net::get_diff_extents_req body(0, 0, 0, 0, io::off(0), 0);
           rpc::uptr m = diff_msg(500, 0, 0, 16, 7);
           // Fills `body` from the message. It has to happen before the message is moved into the
           // machine.
           ASSERT_EQ(GetDiffExtentsRequest::check_message(*m, &body), 0);
           const size_t before = f.t->bodies().size();
           auto* r = new GetDiffExtentsRequest(*f.ds, std::move(m), body);
           // A new machine belongs to its maker: the cancels wait in its
           // queue. Its start event would run ahead of them, and the
           // difference could end before the flag went up; so the maker runs
           // the cancels first, and the flag is settled before the
           // difference begins whatever the timing.
           const uint64_t pair = uint64_t(2) | (uint64_t(seq) << 32);
           r->send_event(sm::cancel_remote, reinterpret_cast<void*>(uintptr_t(pair)));
           r->send_event(sm::cancel_local, r);  // not this node's request
           r->publish();
           StateMachine::run_sm_events(r);
           EXPECT_EQ(r->cancel_requested(), seq == 7);
           r->send_event(sm::create, nullptr);
           const batch b = decode(wait_answer(f, before));
           EXPECT_EQ(b.status, seq == 7 ? tq::Status::canceled : tq::Status::ok);
           // Further rounds after the first answer give a second one the chance to appear before
           // the count is checked.
           for (int i = 0; i < 20; ++i) sm::testing::drain();
           EXPECT_EQ(f.t->bodies().size(), before + 1) << "one answer";
         }
       }},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    storage_fixture f(*fs_, "diff" + std::to_string(n++));
    // The rows use f.dev() without checking it, so a volume that did not open must end the test
    // here.
    ASSERT_TRUE(f.dev());
    r.check(f);
  }
}

TEST_F(DiffChecksumRemote, DigestText) {
  // Each byte is written in hexadecimal without padding: 0a gives "a", 00 gives "0", 10 gives "10"
  // and ff gives "ff", joined to "a010ff".
  const unsigned char md[4] = {0x0a, 0x00, 0x10, 0xff};
  EXPECT_EQ(GetChecksumRemoteRequest::digest_text(md, 4), "a010ff");
}

TEST_F(DiffChecksumRemote, Digests) {
  storage_fixture f(*fs_, "digest");
  auto d = f.dev();
  ASSERT_TRUE(d);
  // No mapped extent: the digest of no input, its zero bytes one digit each
  // (d4 1d 8c d9 8f 00 b2 04 e9 80 09 98 ec f8 42 7e).
  EXPECT_EQ(checksum_of(serve(f, MsgId::get_vol_checksum, checksum_msg(vol, 0, false))),
            "d41d8cd98f0b24e980998ecf8427e");
  write_page(d->fd(), 0, 'x');
  write_page(d->fd(), 4096, '\0');
  ASSERT_EQ(status_of(serve(f, MsgId::clone, clone_msg(vol, 500))), 0);
  const std::string vol_digest = checksum_of(serve(f, MsgId::get_vol_checksum, checksum_msg(vol, 0, false)));
  // Sixteen digest bytes of one or two digits each give a text of 16 to 32 characters.
  EXPECT_GE(vol_digest.size(), 16u);
  EXPECT_LE(vol_digest.size(), 32u);
  EXPECT_EQ(checksum_of(serve(f, MsgId::get_vol_checksum, checksum_msg(vol, 500, true))), vol_digest)
      << "a snapshot and the volume it copies agree";
  write_page(d->fd(), 4096, 'y');
  const std::string changed = checksum_of(serve(f, MsgId::get_vol_checksum, checksum_msg(vol, 0, false)));
  EXPECT_NE(changed, vol_digest);
  // btrfs writes changed data to a new place, so getting the first digest back also shows that it
  // depends on content and file offset, not on where the data lies on disk.
  write_page(d->fd(), 4096, '\0');
  EXPECT_EQ(checksum_of(serve(f, MsgId::get_vol_checksum, checksum_msg(vol, 0, false))), vol_digest)
      << "a zero page adds its offset only, wherever it lies";

  EXPECT_EQ(checksum_of(serve(f, MsgId::get_vol_checksum,
                              checksum_msg(vol, 0, false, net::repl_add_checksum_type::md5_data))),
            "status -95");
  // The refusals differ by cause: -95 for a digest type not served, -19 for a snapshot that does
  // not exist, -2 for an unknown volume and -22 for a message of the wrong length.
  EXPECT_EQ(checksum_of(serve(f, MsgId::get_vol_checksum, checksum_msg(vol, 501, true))), "status -19");
  EXPECT_EQ(checksum_of(serve(f, MsgId::get_vol_checksum, checksum_msg(43, 0, false))), "status -2");
  const net::get_vol_checksum_req b(cdb::version(7), vol, 0, net::repl_add_checksum_type::md5, false);
  EXPECT_EQ(checksum_of(serve(f, MsgId::get_vol_checksum, message(&b, 32))), "status -22");
}

}  // namespace
