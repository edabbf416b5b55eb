/*
 * Runs validate_request and validate_response over tables of message bodies, each row stating
 * whether the body must be accepted. The helpers build a body from the real wire structs, then
 * pad, cut or overwrite it, so that a refused row usually differs from an accepted one in a single
 * respect. Each row also says how many leading bytes lie in one piece, because a received body may
 * be split, with its data in separate pages. Only the accept or refuse outcome is compared, not
 * which error status comes back.
 */
#include "messaging/body_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "messaging/msg_bodies.h"
#include "runtime/dprintf.h"

namespace net {
namespace {

using bytes = std::vector<uint8_t>;

// Copies the object representation of v and appends `extra` zero bytes. With extra left at 0 the
// body is exactly sizeof v long, so one added byte is enough to test a strict length check.
template <class T>
bytes of(const T& v, size_t extra = 0) {
  bytes b(sizeof v + extra, 0);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// The extra bytes follow the 72-byte request and stand for checksums and data, all zero. A write
// of 8192 bytes has two blocks, so it needs 2 * 4 checksum bytes plus 8192 data bytes: extra is 8
// + 8192 and the whole body is 8272 bytes.
bytes rdwr(MsgId id, int32_t size, size_t extra, uint32_t flags = 0) {
  return of(rdwr_req(id, 1, 2, io::off(0), io::len32(size), flags, 0, Timestamp{}), extra);
}

// The head grows with the number of targets and ranges, so the buffer is sized by head_size before
// the request is constructed in it. Three targets without ranges give 80 + 3 * 4 = 92 bytes. Two
// block checksums then end at byte 100, which is why the split cases accept a contiguous part of
// 100 and refuse 99.
bytes proxy(MsgId id, std::vector<uint32_t> targets, int32_t size, size_t extra, uint32_t flags = 0,
            uint32_t ranges = 0) {
  std::vector<TimestampRange> rs(ranges, TimestampRange{Timestamp{1, 2, 3, 4}, io::len(4096)});
  bytes b(write_proxy_req::head_size(targets.size(), ranges) + extra, 0);
  // The two constructors lay out different heads: one appends the ranges, the other takes a single
  // timestamp. The choice must agree with the `ranges` given to head_size above, or the head would
  // not match the buffer.
  if (ranges)
    new (b.data()) write_proxy_req(id, 1, 9, targets.begin(), targets.end(), 2, io::off(0), io::len32(size), flags,
                                   0, rs.begin(), rs.end());
  else
    new (b.data()) write_proxy_req(id, 1, 9, targets.begin(), targets.end(), 2, io::off(0), io::len32(size), flags,
                                   0, Timestamp{});
  return b;
}

// Builds a header followed by records packed back to back. For write_done a record's length
// depends on its node count, while for the other ids it is 32 bytes whatever the count, so {1, 1}
// gives 64 bytes. len_adjust changes only the length the header declares, not the bytes present.
bytes write_done_batch(MsgId id, std::vector<uint32_t> node_counts, int32_t len_adjust = 0) {
  size_t len = 0;
  for (uint32_t n : node_counts) len += id == MsgId::write_done ? write_done::size(n) : 32;
  bytes b(sizeof(write_done_req) + len, 0);
  // With len_adjust -1 and one 32-byte record the header declares 31 bytes while 32 follow, which
  // leaves a partial record.
  new (b.data()) write_done_req(id, 1, static_cast<uint32_t>(len + len_adjust));
  size_t off = sizeof(write_done_req);
  for (uint32_t n : node_counts) {
    // Records of the other ids stay zero-filled; only their total length matters to these cases.
    if (id != MsgId::write_done) {
      off += 32;
      continue;
    }
    std::vector<uint32_t> nodes(n, 1);
    auto* rec = new (b.data() + off) write_done(1, BlockLocator{}, Timestamp{}, nodes.begin(), nodes.end());
    // Above max_nodes the count is stored directly over the constructed record, so that the body
    // claims n nodes whatever the constructor wrote. The buffer was already sized for n by the
    // first loop.
    if (n > write_done::max_nodes) wire::store(b.data() + off + write_done::off_num_nodes, n);
    off += rec->size();
  }
  return b;
}

// One row of the request table. A `contig` smaller than the body simulates a message whose first
// piece ends there; the bytes are still in one vector, but the validator is told it may see only
// that many together.
struct Case {
  const char* name;
  bytes body;
  bool ok;
  size_t contig = ~size_t{0};  // all of it unless given
};

// TearDown sets INFO rather than restoring the level found in SetUp, so a test that depends on
// another level has to set it itself.
class BodyCheck : public ::testing::Test {
 protected:
  void SetUp() override { set_log_level(tq::LOG_CRIT); }  // rejections log at WARN
  void TearDown() override { set_log_level(tq::LOG_INFO); }
};

TEST_F(BodyCheck, Requests) {
  // Overwrites 32 bits at a raw offset, for values such as a huge count or an unknown id. The body
  // is taken by value, so each row patches its own copy.
  auto with = [](bytes b, size_t off, uint32_t v) {
    wire::store(b.data() + off, v);
    return b;
  };
  bytes hb_short = of(heartbeat_req(1, 2));
  hb_short.pop_back();
  // The rows pin down several rules. A partial block is refused even when the byte count fits:
  // 6144 bytes is one and a half blocks. Reads and discards carry a size but no data, and a read
  // is also bounded by the reply it would cause. Checksums must lie in the contiguous part, while
  // proxy data may lie beyond it. Client writes need not be whole blocks, as the 100-byte one
  // shows. Requests with an older layout are accepted at that layout's exact size.
  const Case cases[] = {
      {"heartbeat", of(heartbeat_req(1, 2)), true},
      {"heartbeat long", of(heartbeat_req(1, 2), 1), false},
      {"heartbeat short", hb_short, false},
      {"ping", of(ping_req()), true},
      {"ping long", of(ping_req(), 4), false},
      {"write", rdwr(MsgId::write, 8192, 8 + 8192), true},
      {"write short data", rdwr(MsgId::write, 8192, 8 + 8191), false},
      {"write long data", rdwr(MsgId::write, 8192, 8 + 8193), false},
      {"write partial block", rdwr(MsgId::write, 6144, 4 + 6144), false},
      {"write negative size", rdwr(MsgId::write, -4096, 0), false},
      {"write checksums split", rdwr(MsgId::write, 8192, 8 + 8192), false, 72},
      {"write ranges past body", with(rdwr(MsgId::write, 0, 0), 44, 0xFFFFFFFF), false},
      {"discard", rdwr(MsgId::discard, 1 << 20, 0), true},
      {"discard with data", rdwr(MsgId::discard, 4096, 4096), false},
      {"read", rdwr(MsgId::read, 1 << 20, 0), true},
      {"read reply too large", rdwr(MsgId::read, 1 << 30, 0), false},
      {"read unaligned", rdwr(MsgId::read, 100, 0), false},
      {"proxy 3 targets", proxy(MsgId::write_proxy, {2, 3, 4}, 8192, 8 + 8192), true},
      {"proxy data in pages", proxy(MsgId::write_proxy, {2, 3, 4}, 8192, 8 + 8192), true, 100},
      {"proxy checksums in pages", proxy(MsgId::write_proxy, {2, 3, 4}, 8192, 8 + 8192), false, 99},
      {"proxy no targets", proxy(MsgId::write_proxy, {}, 4096, 4 + 4096), true},
      {"proxy 6 targets", proxy(MsgId::write_proxy, {1, 2, 3, 4, 5, 6}, 4096, 4 + 4096), false},
      {"proxy count past body", with(proxy(MsgId::write_proxy, {2}, 0, 0), 20, 1000), false},
      {"proxy short data", proxy(MsgId::write_proxy, {2, 3}, 4096, 4 + 4095), false},
      {"proxy discard", proxy(MsgId::write_proxy, {2}, 1 << 20, 0, 1u << req_flag_discard_bit), true},
      {"read_write_proxy", proxy(MsgId::read_write_proxy, {2, 3}, 4096, 0, 0, 1), true},
      {"read_write_proxy without ranges", proxy(MsgId::read_write_proxy, {2, 3}, 4096, 0), false},
      {"read_write_proxy with data", proxy(MsgId::read_write_proxy, {2}, 4096, 4 + 4096, 0, 1), false},
      {"write_done", write_done_batch(MsgId::write_done, {2, 0, 5}), true},
      {"write_done 6 nodes", write_done_batch(MsgId::write_done, {6}), false},
      {"write_done length mismatch", write_done_batch(MsgId::write_done, {2}, 4), false},
      {"write_done partial record", write_done_batch(MsgId::write_done, {2}, -4), false},
      {"flush_done", write_done_batch(MsgId::flush_done, {1, 1}), true},
      {"writeback_done partial", write_done_batch(MsgId::writeback_done, {1}, -1), false},
      {"get_timestamps", of(get_timestamps_req(1, 2, 0, io::off(0), 1000)), true},
      {"get_timestamps huge reply", of(get_timestamps_req(1, 2, 0, io::off(0), 0xFFFFFFFF)), false},
      {"find_timestamps", of(get_timestamps_req(1, 2, 0, io::off(0), 256, MsgId::find_timestamps)), true},
      {"clone", of(clone_req(MsgId::clone, 1, 2, 3, false, Timestamp{})), true},
      {"clone older form", of(v2::clone_req(MsgId::clone_restore, 1, 2, 3, false)), true},
      {"clone odd size", of(v2::clone_req(MsgId::clone, 1, 2, 3, false), 8), false},
      {"write_clnt", of(rdwr_clnt_req(MsgId::write_clnt, 1, io::len(100), io::off(0), 0, 1), 100), true},
      {"write_clnt short", of(rdwr_clnt_req(MsgId::write_clnt, 1, io::len(100), io::off(0), 0, 1), 99), false},
      {"read_clnt", of(rdwr_clnt_req(MsgId::read_clnt, 1, io::len(4096), io::off(0), 0, 1)), true},
      {"repl transfer", of(repl_add_snap_txfer(1, 2, 3, 4, 5, dm::pool_id(6), 7, io::off(0), 0, 0, Timestamp{})), true},
      {"repl transfer older", of(v2::repl_add_snap_txfer(1, 2, 3, 4, 5, dm::pool_id(6), 7, io::off(0), 0, 0)), true},
      {"diff extents", of(get_diff_extents_req(1, 2, 3, 4, io::off(0), 100)), true},
      {"diff extents huge", of(get_diff_extents_req(1, 2, 3, 4, io::off(0), 0xFFFFFFFF)), false},
      {"read_clone", of(read_clone_req(1, 2, 3, io::off(0), io::len32(4096), Timestamp{})), true},
      {"cancel", of(cancel_req(4)), true},
      {"flush_clnt", of(flush_clnt_req(3)), true},
      {"device_scan", of(scan_req(true)), true},
      {"null id", with(of(ping_req()), 0, 0), false},
      {"id max", with(of(ping_req()), 0, 32), false},
      {"id huge", with(of(ping_req()), 0, 0xFFFFFFFF), false},
      {"3 bytes", bytes{1, 0, 0}, false},
      {"empty", bytes{}, false},
  };
  for (const auto& c : cases) {
    // The default contig is the largest size_t, so the minimum turns it into the full body length.
    // An explicit 72 for the 8272-byte write stays 72, just before its checksums.
    size_t contig = std::min(c.contig, c.body.size());
    // For the empty row data() may be null, so the length has to be looked at before the first
    // byte.
    EXPECT_EQ(validate_request(c.body.data(), contig, c.body.size()).is_ok(), c.ok) << c.name;
  }
}

TEST_F(BodyCheck, Responses) {
  std::vector<uint32_t> outstanding{1, 2};
  bytes hb(heartbeat_resp::size(2));
  heartbeat_resp::write(hb.data(), 1, 2, 3, outstanding.begin(), outstanding.end());
  bytes rr(read_resp::size(3));
  new (rr.data()) read_resp(0, 3);
  // Both read bodies are built by the same read_resp(0, 3) and differ only in length. The id
  // passed to the validator decides which of the two layouts is expected, so each body is refused
  // under the other's id.
  bytes cr(read_resp::clone_head_size(3) + 3 * block_size);
  new (cr.data()) read_resp(0, 3);
  bytes wp(write_proxy_resp::size(3));
  new (wp.data()) write_proxy_resp(0, 3);
  bytes vc(get_vol_checksum_resp::size(3));
  new (vc.data()) get_vol_checksum_resp(0, "abc");
  auto status = [](int32_t s) { return of(s); };
  // A reply is judged together with the id of the request it answers. An error status alone is
  // accepted for a read, but status 0 alone is not, since a successful read must bring its blocks.
  // Requests without a reply refuse even a bare error status. The head of a read reply must be
  // contiguous, while its data may follow in pages.
  struct RCase {
    const char* name;
    MsgId id;
    bytes body;
    bool ok;
    size_t contig = ~size_t{0};
  } cases[] = {
      {"heartbeat", MsgId::heartbeat, hb, true},
      {"heartbeat short", MsgId::heartbeat, bytes(hb.begin(), hb.end() - 4), false},
      {"stale", MsgId::read, of(version_mismatch_resp(9)), true},
      {"error status alone", MsgId::read, status(-5), true},
      {"ok status alone for a read", MsgId::read, status(0), false},
      {"read 3 blocks", MsgId::read, rr, true},
      {"read split head", MsgId::read, rr, false, 60},
      {"read data in pages", MsgId::read, rr, true, read_resp::head_size(3)},
      {"read short", MsgId::read_clone, bytes(rr.begin(), rr.end() - 1), false},
      {"snapshot read 3 blocks", MsgId::read_clone, cr, true},
      {"snapshot read with timestamps", MsgId::read_clone, rr, false},
      {"snapshot read layout for a read", MsgId::read, cr, false},
      {"proxy reply", MsgId::write_proxy, wp, true},
      {"proxy status", MsgId::write, status(0), true},
      {"proxy reply short", MsgId::write_proxy, bytes(wp.begin(), wp.end() - 8), false},
      {"device status negative", MsgId::device_status, of(device_status_resp(0, -1, false)), false},
      {"device status none", MsgId::device_status, of(device_status_resp(0, 0, true)), true},
      {"vol checksum", MsgId::get_vol_checksum, vc, true},
      {"vol checksum long", MsgId::get_vol_checksum, of(get_vol_checksum_resp(0, ""), 1), false},
      {"timestamps", MsgId::get_timestamps, of(get_timestamps_resp(0, 0, 1, 0)), true},
      {"find timestamps", MsgId::find_timestamps, of(find_timestamps_resp(0), 48), true},
      {"find timestamps partial", MsgId::find_timestamps, of(find_timestamps_resp(0), 47), false},
      {"flush", MsgId::flush, status(0), true},
      {"flush long", MsgId::flush, of(int64_t{0}), false},
      {"cancel has no reply", MsgId::cancel, status(0), false},
      {"snap_send has no reply", MsgId::snap_send, status(-5), false},
      {"unknown id", MsgId::max, status(0), false},
      {"empty", MsgId::ping, bytes{}, false},
  };
  for (const auto& c : cases) {
    size_t contig = std::min(c.contig, c.body.size());
    EXPECT_EQ(validate_response(c.id, c.body.data(), contig, c.body.size()).is_ok(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace net
