/*
 * Pins the wire format of the node-to-node messages, so that a change to a struct that would break
 * communication with peers fails here. One table compares the size and field offsets of each type
 * with fixed numbers. The golden tests construct messages and compare their bytes, printed by hex,
 * with literal strings, then read them back through the accessors. The remaining tests cover
 * variable-length bodies, block counts, padding, conversion from the v2 layouts, and the
 * assertions that stop bad arguments. Many buffers are filled with a nonzero pattern first, so
 * that a byte the constructor skips becomes visible.
 */
#include "messaging/msg_bodies.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/rpc_header.h"

namespace net {
namespace {

// Pairs the offset the compiler chose with the one the wire format requires; the name serves only
// the failure message.
struct Field {
  const char* name;
  size_t offset, want;
};
// An empty fields list means that only the total size is checked, as for ping or client_identity.
struct Layout {
  const char* type;
  size_t size, want_size;
  std::vector<Field> fields;
};

// Turns the member's name into text and takes its real offset, so a row cannot label one field and
// measure another. It is undefined again after the table to keep so short a name from leaking
// further.
#define F(T, m, off) Field{#m, offsetof(T, m), off}

// Every header and body with its total size and the offset of every field,
// as the peers of the older protocol lay them out.
TEST(WireLayout, EveryHeaderAndBody) {
  // Types followed by a variable array are measured with size(0) or head_size(0), their length
  // without elements. Where the fields are not plain members, as in write_done, the row uses the
  // type's own offset constants instead of the macro. A new body or field needs its row here,
  // since nothing finds an omitted one.
  const Layout layouts[] = {
      {"rpc_header", sizeof(rpc_header), 16,
       {F(rpc_header, direction_, 0), F(rpc_header, protocol_version_, 4), F(rpc_header, seq_, 8),
        F(rpc_header, credits_, 12)}},
      {"rpc_req_header", sizeof(rpc_req_header), 16, {}},
      {"rpc_rsp_header", sizeof(rpc_rsp_header), 20, {F(rpc_rsp_header, hdr_, 0), F(rpc_rsp_header, ack_seq_, 16)}},
      {"netreq_hdr", sizeof(netreq_hdr), 32,
       {F(netreq_hdr, direction_, 0), F(netreq_hdr, msg_id_, 4), F(netreq_hdr, peer_id_, 6),
        F(netreq_hdr, credits_, 8), F(netreq_hdr, reserv_, 16), F(netreq_hdr, from_, 24)}},
      {"msg_hdr", sizeof(msg_hdr), 16, {F(msg_hdr, msg_id_, 0), F(msg_hdr, pad_, 4), F(msg_hdr, cluster_version_, 8)}},
      {"client_identity", sizeof(client_identity), 3, {}},
      {"Timestamp", sizeof(Timestamp), 24,
       {F(Timestamp, version_, 0), F(Timestamp, time_, 8), F(Timestamp, node_, 16), F(Timestamp, error_, 20)}},
      {"BlockLocator", sizeof(BlockLocator), 24,
       {F(BlockLocator, dev_id_, 0), F(BlockLocator, offset_, 8), F(BlockLocator, repl_set_id_, 16),
        F(BlockLocator, pad_, 20)}},
      {"TimestampRange", sizeof(TimestampRange), 32, {F(TimestampRange, ts, 0), F(TimestampRange, len, 24)}},
      {"TimestampRecord", sizeof(TimestampRecord), 72,
       {F(TimestampRecord, bl_, 0), F(TimestampRecord, ts_, 24), F(TimestampRecord, num_nodes_, 48),
        F(TimestampRecord, stable_nodes_, 52)}},
      {"write_done", write_done::size(0), 56,
       {{"num_nodes_", write_done::off_num_nodes, 4}, {"bl_", write_done::off_bl, 8},
        {"ts_", write_done::off_ts, 32}, {"nodes_", write_done::off_nodes, 56}}},
      {"proxy_req", sizeof(proxy_req), 8, {F(proxy_req, source_, 0), F(proxy_req, num_targets_, 4)}},
      {"proxy_resp", sizeof(proxy_resp), 4, {F(proxy_resp, num_targets_, 0)}},
      {"target_status", sizeof(proxy_resp::target_status), 8,
       {F(proxy_resp::target_status, node, 0), F(proxy_resp::target_status, status, 4)}},
      {"node_value_pair", sizeof(node_value_pair), 16, {F(node_value_pair, node, 0), F(node_value_pair, value, 8)}},
      {"block_status", sizeof(block_status), 320,
       {F(block_status, id, 0), F(block_status, state, 4), F(block_status, num_curr_nodes, 8),
        F(block_status, curr_nodes, 12), F(block_status, num_next_nodes, 32), F(block_status, next_nodes, 36),
        F(block_status, num_read_nodes, 56), F(block_status, read_nodes, 60), F(block_status, num_write_nodes, 80),
        F(block_status, write_nodes, 84), F(block_status, resync_blocks, 104), F(block_status, num_records, 184),
        F(block_status, records_per_node, 192), F(block_status, read_quorum, 232),
        F(block_status, write_quorum, 236), F(block_status, fullresync_blocks, 240)}},
      {"rdwr_req_body", sizeof(rdwr_req_body), 56,
       {F(rdwr_req_body, size_, 0), F(rdwr_req_body, flags_, 4), F(rdwr_req_body, dev_id_, 8),
        F(rdwr_req_body, offset_, 16), F(rdwr_req_body, repl_set_id_, 24), F(rdwr_req_body, num_timestamps_, 28),
        F(rdwr_req_body, ts_, 32)}},
      {"rdwr_req", sizeof(rdwr_req), 72, {F(rdwr_req, hdr_, 0), F(rdwr_req, body_, 16)}},
      {"write_proxy_req", sizeof(write_proxy_req), 24, {F(write_proxy_req, hdr_, 0), F(write_proxy_req, proxy_, 16)}},
      {"clone_req", sizeof(clone_req), 64,
       {F(clone_req, dev_id_, 16), F(clone_req, clone_dev_id_, 24), F(clone_req, readonly_, 32),
        F(clone_req, pad_, 33), F(clone_req, ts_, 40)}},
      {"v2::clone_req", sizeof(v2::clone_req), 40,
       {F(v2::clone_req, dev_id_, 16), F(v2::clone_req, clone_dev_id_, 24), F(v2::clone_req, readonly_, 32)}},
      {"flush_req", sizeof(flush_req), 32, {F(flush_req, dev_id_, 16), F(flush_req, flags_, 24), F(flush_req, pad_, 28)}},
      {"get_timestamps_req", sizeof(get_timestamps_req), 40,
       {F(get_timestamps_req, dev_id_, 16), F(get_timestamps_req, offset_, 24),
        F(get_timestamps_req, repl_set_id_, 32), F(get_timestamps_req, buf_size_, 36)}},
      {"rdwr_clnt_req", sizeof(rdwr_clnt_req), 40,
       {F(rdwr_clnt_req, size_, 16), F(rdwr_clnt_req, flags_, 20), F(rdwr_clnt_req, dev_id_, 24),
        F(rdwr_clnt_req, offset_, 32)}},
      {"read_clone_req", sizeof(read_clone_req), 80, {F(read_clone_req, body_, 16), F(read_clone_req, clone_id_, 72)}},
      {"remove_clone_req", sizeof(remove_clone_req), 32,
       {F(remove_clone_req, dev_id_, 16), F(remove_clone_req, clone_id_, 24)}},
      {"repl_add_rcv_status", sizeof(repl_add_rcv_status), 32,
       {F(repl_add_rcv_status, dev_id_, 16), F(repl_add_rcv_status, rset_id_, 24), F(repl_add_rcv_status, pad_, 28)}},
      {"repl_add_snap_txfer", sizeof(repl_add_snap_txfer), 104,
       {F(repl_add_snap_txfer, dev_id_, 16), F(repl_add_snap_txfer, dest_id_, 24),
        F(repl_add_snap_txfer, clone_id_, 32), F(repl_add_snap_txfer, prev_clone_id_, 40),
        F(repl_add_snap_txfer, dest_pool_id_, 48), F(repl_add_snap_txfer, repl_set_id_, 52),
        F(repl_add_snap_txfer, start_offset_, 56), F(repl_add_snap_txfer, finalize_, 64),
        F(repl_add_snap_txfer, existing_, 72), F(repl_add_snap_txfer, pad_, 76), F(repl_add_snap_txfer, ts_, 80)}},
      {"v2::repl_add_snap_txfer", sizeof(v2::repl_add_snap_txfer), 80,
       {F(v2::repl_add_snap_txfer, existing_, 72), F(v2::repl_add_snap_txfer, pad_, 76)}},
      {"get_diff_extents_req", sizeof(get_diff_extents_req), 56,
       {F(get_diff_extents_req, dev_id_, 16), F(get_diff_extents_req, clone_id_, 24),
        F(get_diff_extents_req, prev_clone_id_, 32), F(get_diff_extents_req, offset_, 40),
        F(get_diff_extents_req, num_extents_, 48), F(get_diff_extents_req, pad_, 52)}},
      {"device_status_req", sizeof(device_status_req), 24, {F(device_status_req, dev_id_, 16)}},
      {"device_cache_status_req", sizeof(device_cache_status_req), 24, {F(device_cache_status_req, dev_id_, 16)}},
      {"get_vol_checksum_req", sizeof(get_vol_checksum_req), 40,
       {F(get_vol_checksum_req, dev_id_, 16), F(get_vol_checksum_req, clone_id_, 24),
        F(get_vol_checksum_req, checksum_type_, 32), F(get_vol_checksum_req, is_snap_, 36),
        F(get_vol_checksum_req, pad_, 37)}},
      {"cancel_req", sizeof(cancel_req), 24, {F(cancel_req, seq_, 16), F(cancel_req, pad_, 20)}},
      {"ping", sizeof(ping_req), 16, {}},
      {"write_done_req", sizeof(write_done_req), 24, {F(write_done_req, data_len_, 16), F(write_done_req, pad_, 20)}},
      {"wb_done", sizeof(wb_done_record), 32, {F(wb_done_record, offset_, 0), F(wb_done_record, ts_, 8)}},
      {"snapmove_req", sizeof(snapmove_req), 48,
       {F(snapmove_req, dev_id_, 16), F(snapmove_req, src_id_, 24), F(snapmove_req, dst_id_, 32),
        F(snapmove_req, make_rw_, 40), F(snapmove_req, pad, 41)}},
      {"snap_sndrcv_req", sizeof(snap_sndrcv_req), 72,
       {F(snap_sndrcv_req, pool_id_, 16), F(snap_sndrcv_req, dev_id_, 24), F(snap_sndrcv_req, parent_id_, 32),
        F(snap_sndrcv_req, snap_id_, 40), F(snap_sndrcv_req, offset_, 48), F(snap_sndrcv_req, size_, 56),
        F(snap_sndrcv_req, pad_, 60), F(snap_sndrcv_req, chksum_, 64)}},
      {"heartbeat_req", sizeof(heartbeat_req), 12,
       {F(heartbeat_req, msg_id_, 0), F(heartbeat_req, send_seq_, 4), F(heartbeat_req, recv_seq_, 8)}},
      {"heartbeat_resp", heartbeat_resp::size(0), 32,
       {F(heartbeat_resp, send_seq_, 4), F(heartbeat_resp, recv_seq_, 8), F(heartbeat_resp, pad_, 12),
        F(heartbeat_resp, start_version_, 16), F(heartbeat_resp, num_outstanding_, 24),
        {"outstanding_requests_", heartbeat_resp::fixed_size, 28}}},
      {"flush_clnt_req", sizeof(flush_clnt_req), 16, {F(flush_clnt_req, pad_, 4), F(flush_clnt_req, dev_id_, 8)}},
      {"scan_req", sizeof(scan_req), 8, {F(scan_req, resume, 4), F(scan_req, pad, 5)}},
      {"version_mismatch_resp", sizeof(version_mismatch_resp), 16,
       {F(version_mismatch_resp, pad_, 4), F(version_mismatch_resp, version_required_, 8)}},
      {"read_resp", read_resp::head_size(0), 8, {F(read_resp, num_blocks_, 4)}},
      {"write_proxy_resp", write_proxy_resp::size(0), 8, {F(write_proxy_resp, proxy_resp_, 4)}},
      {"get_timestamps_resp", get_timestamps_resp::size(0), 24,
       {F(get_timestamps_resp, num_brec_, 4), F(get_timestamps_resp, eof_, 8), F(get_timestamps_resp, pad_, 12),
        F(get_timestamps_resp, total_recs_, 16)}},
      {"find_timestamps_resp", find_timestamps_resp::size(0), 8, {F(find_timestamps_resp, pad_, 4)}},
      {"read_clnt_resp", sizeof(read_clnt_resp), 4, {}},
      {"repl_add_rcv_status_resp", sizeof(repl_add_rcv_status_resp), 88,
       {F(repl_add_rcv_status_resp, pad1_, 4), F(repl_add_rcv_status_resp, dest_id_, 8),
        F(repl_add_rcv_status_resp, clone_id_, 16), F(repl_add_rcv_status_resp, prev_clone_id_, 24),
        F(repl_add_rcv_status_resp, start_offset_, 32), F(repl_add_rcv_status_resp, bytes_done_, 40),
        F(repl_add_rcv_status_resp, version_, 48), F(repl_add_rcv_status_resp, done_, 56),
        F(repl_add_rcv_status_resp, pad2_, 60), F(repl_add_rcv_status_resp, ts_, 64)}},
      {"v2::repl_add_rcv_status_resp", sizeof(v2::repl_add_rcv_status_resp), 64,
       {F(v2::repl_add_rcv_status_resp, done_, 56), F(v2::repl_add_rcv_status_resp, pad2_, 60)}},
      {"repl_add_status", sizeof(repl_add_status), 88,
       {F(repl_add_status, dest_id_, 8), F(repl_add_status, start_offset_, 32), F(repl_add_status, done_, 56),
        F(repl_add_status, ts_, 64)}},
      {"get_diff_extents_resp", get_diff_extents_resp::size(0), 24,
       {F(get_diff_extents_resp, num_extents_, 4), F(get_diff_extents_resp, eof_, 8),
        F(get_diff_extents_resp, pad_, 12), F(get_diff_extents_resp, truncate_size_, 16)}},
      {"extent", sizeof(get_diff_extents_resp::extent), 16,
       {F(get_diff_extents_resp::extent, offset, 0), F(get_diff_extents_resp::extent, num_blocks, 8)}},
      {"device_status_resp", device_status_resp::size(0), 16,
       {F(device_status_resp, num_entries_, 4), F(device_status_resp, mounted_, 8), F(device_status_resp, pad_, 9)}},
      {"device_cache_status_resp", sizeof(device_cache_status_resp), 16,
       {F(device_cache_status_resp, pad_, 4), F(device_cache_status_resp, num_dirty_, 8)}},
      {"get_vol_checksum_resp", get_vol_checksum_resp::size(0), 16,
       {F(get_vol_checksum_resp, hdr, 0), F(get_vol_checksum_resp, pad, 4), F(get_vol_checksum_resp, len_checksum_, 8)}},
  };
  // Uses EXPECT and not ASSERT, so one run reports every field that moved and not just the first.
  for (const auto& l : layouts) {
    EXPECT_EQ(l.size, l.want_size) << l.type;
    for (const auto& f : l.fields) EXPECT_EQ(f.offset, f.want) << l.type << "::" << f.name;
  }
}
#undef F

// Prints two digits per byte in memory order, so a little-endian integer shows its low byte first:
// 0x01020304 comes out as 04030201.
std::string hex(const void* p, size_t n) {
  std::string s;
  // Room for two digits and the terminating null that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(p)[i]);
    s += b;
  }
  return s;
}

// Prints the whole object including its padding, so constructors that leave padding unset show up
// in the golden strings. Given a pointer it would print the pointer's own bytes; buffers go
// through the overload with a length.
template <class T>
std::string hex(const T& v) {
  return hex(&v, sizeof v);
}

// A stale answer can arrive at any 4-byte offset of a message (after an odd
// number of proxy statuses, say): the version it asks for is read at every
// offset, with no access the alignment of its type would forbid.
TEST(WireLayout, StaleAnswerVersionIsReadAtAnyOffset) {
  const version_mismatch_resp r(cdb::version(0x0123456789abcdefull));
  // The 8 spare bytes leave room for each shift: at offset 7 the 16-byte answer occupies bytes 7
  // to 22 of 24.
  alignas(16) uint8_t buf[sizeof(r) + 8];
  // Goes through all 8 shifts, which is stricter than the 4-byte steps that occur in messages. The
  // version lies 8 bytes into the answer, so only shift 0 leaves it 8-byte aligned.
  for (size_t off = 0; off < 8; ++off) {
    std::memcpy(buf + off, &r, sizeof(r));
    EXPECT_EQ(version_mismatch_resp::required_of(buf + off), cdb::version(0x0123456789abcdefull)) << "offset " << off;
  }
}

TEST(WireGolden, TransportHeaders) {
  // The fields in order are direction, protocol version, sequence and credits. A request writes 2
  // and 2 for the first two, while the response below writes 1 and 0.
  EXPECT_EQ(hex(rpc_req_header(0x01020304, 5)), "02000000" "02000000" "04030201" "05000000");
  // The second argument lands in the credits: 259 is 0x103 and prints as 03010000. The last four
  // bytes are ack_seq_, which starts at 0.
  EXPECT_EQ(hex(rpc_rsp_header(7, 259)), "01000000" "00000000" "07000000" "03010000" "00000000");
  // Three packed bytes: the link type, then the 16-bit node id with its low byte first, so 0x0107
  // prints as 0701.
  EXPECT_EQ(hex(client_identity(link_type::rsp, node_id16(uint16_t{0x0107}))), "020701");
  // The node id sits above bit 16 and the link type in the second byte: node 7 on a request link
  // gives 0x70000 + 0x100 + 0x3. Only the link byte differs for the response link, and
  // peer_of_msg_id finds node 7 in both.
  EXPECT_EQ(link_msg_id(link_type::req, node_id16(uint16_t{7})), 0x70103u);
  EXPECT_EQ(link_msg_id(link_type::rsp, node_id16(uint16_t{7})), 0x70203u);
  EXPECT_EQ(peer_of_msg_id(0x70103), node_id(7));
  EXPECT_EQ(peer_of_msg_id(0x70203), node_id(7));
  // With neither node nor link bits the id names no peer, which is an ordinary result; an id of 0
  // is a caller's error and ends the process.
  EXPECT_EQ(peer_of_msg_id(0x3), node_id::none());
  EXPECT_DEATH(peer_of_msg_id(0), "id != 0");
}

TEST(WireGolden, MsgHdrAndHeartbeat) {
  // The id takes 4 bytes, 27 or 0x1b for write_proxy, and 4 zero bytes of padding bring the 8-byte
  // version to offset 8.
  EXPECT_EQ(hex(msg_hdr(MsgId::write_proxy, 0x1122334455667788ull)), "1b000000" "00000000" "8877665544332211");
  // A ping carries no real cluster version: the field is filled with ones.
  EXPECT_EQ(hex(ping_req()), "10000000" "00000000" "ffffffffffffffff");
  EXPECT_EQ(hex(heartbeat_req(0x10, 0x2000)), "01000000" "10000000" "00200000");
  uint8_t buf[heartbeat_resp::size(2)];
  std::vector<uint32_t> out{9, 10};
  // The outstanding list starts at offset 28, so two entries end at 36 and the length is rounded
  // up to 40. The final four zero bytes in the expected string are that rounding, which write has
  // to fill itself.
  ASSERT_EQ(heartbeat_resp::write(buf, 3, 4, 0x0102, out.begin(), out.end()), 40u);
  EXPECT_EQ(hex(buf, sizeof buf), "01000000" "03000000" "04000000" "00000000" "0201000000000000" "02000000"
                                  "09000000" "0a000000" "00000000");
  EXPECT_EQ(heartbeat_resp::outstanding(buf, 1), sequence(10));
}

TEST(WireGolden, WriteProxyWithThreeTargets) {
  // The head is 16 bytes of msg_hdr, 8 of proxy fields, 4 for each of the 3 targets and 56 of
  // body, 92 in all.
  alignas(8) uint8_t buf[write_proxy_req::head_size(3)];
  // A byte the constructor fails to write would remain ee and break the comparison below.
  std::memset(buf, 0xEE, sizeof buf);
  std::vector<uint32_t> targets{2, 3, 4};
  Timestamp ts{5, 0x99, 1, 0};
  // Built in place because the targets and the body lie beyond the fixed struct; the buffer must
  // already have head_size(3) bytes.
  new (buf) write_proxy_req(MsgId::write_proxy, 5, 1, targets.begin(), targets.end(), 0xAABBCCDD, io::off(0x10000),
                            io::len32(8192), 0x2, 3, ts);
  ASSERT_EQ(sizeof buf, 92u);
  EXPECT_EQ(hex(buf, sizeof buf),
            "1b000000" "00000000" "0500000000000000"  // msg_hdr
            "01000000" "03000000"                     // source, 3 targets
            "02000000" "03000000" "04000000"          // targets
            "00200000" "02000000" "ddccbbaa00000000" "0000010000000000" "03000000" "00000000"  // body at 36
            "0500000000000000" "9900000000000000" "01000000" "00000000");                    // timestamp
  // The accessors take the raw buffer and work out positions from the stored target count, as a
  // receiver must. With 3 targets the body starts at 24 + 12 = 36.
  EXPECT_EQ(write_proxy_req::num_targets(buf), 3u);
  EXPECT_EQ(write_proxy_req::target(buf, 2), node_id(4));
  EXPECT_EQ(write_proxy_req::source(buf), node_id(1));
  rdwr_req_body b = write_proxy_req::body(buf);  // at an offset that is only 4-aligned
  EXPECT_EQ(b.dev_id_, 0xAABBCCDDu);
  EXPECT_EQ(b.offset_, io::off(0x10000));
  EXPECT_EQ(b.ts_, ts);
  // Computed from the count in the message, it must agree with head_size(3), which the sender used
  // to size its buffer.
  EXPECT_EQ(write_proxy_req::head_size_of(buf), 92u);
}

TEST(WireGolden, WriteDoneRecord) {
  dm::node_list nodes;
  // Slots 0 and 2 are filled and slot 1 stays empty, so the test also shows that the record stores
  // only the nodes present, side by side: node(1) is 5, from slot 2.
  nodes.set(0, 2);
  nodes.set(2, 5);
  // 4 bytes of shift and the 64-byte record: 56 fixed bytes and two node ids of 4 bytes.
  alignas(8) uint8_t buf[4 + 64];
  // At a 4-aligned offset, as the second record of a batch would be.
  auto* rec = new (buf + 4) write_done(2, BlockLocator{9, io::off(4096), 1, 0}, Timestamp{3, 4, 5, 6},
                                       nodes.all_begin(), nodes.all_end());
  EXPECT_EQ(rec->num_nodes(), 2u);
  EXPECT_EQ(rec->size(), 64u);
  EXPECT_EQ(hex(buf + 4, 64),
            "02000000" "02000000"                                                  // blocks, nodes
            "0900000000000000" "0010000000000000" "01000000" "00000000"            // locator
            "0300000000000000" "0400000000000000" "05000000" "06000000"            // timestamp
            "02000000" "05000000");
  EXPECT_EQ(rec->node(1), node_id(5));
  EXPECT_EQ(rec->bl(), (BlockLocator{9, io::off(4096), 1, 0}));

  // Bit 2 selects slot 2 of the list, not node 2, so the only node in the record is 5.
  dm::node_subset s(uint8_t{0b100});
  alignas(8) uint8_t sub[write_done::size(1)];
  auto* from_subset = new (sub) write_done(1, BlockLocator{}, Timestamp{}, s, nodes);
  EXPECT_EQ(from_subset->num_nodes(), 1u);
  EXPECT_EQ(from_subset->node(0), node_id(5));
}

TEST(WireBodies, ReadWriteBodyWithRanges) {
  std::vector<TimestampRange> ranges{{Timestamp{1, 2, 3, 4}, io::len(4096)}, {Timestamp{5, 6, 7, 8}, io::len(8192)}};
  alignas(8) uint8_t buf[100];
  // Ranges start at offset 32, the place ts_ has in a body without ranges: 32 + 2 * 32 = 96 bytes.
  // The call returns the length written, not the size of the buffer.
  size_t n = rdwr_req_body::write(buf, 7, io::off(0), io::len32(12288), 0, 2, ranges.begin(), ranges.end());
  EXPECT_EQ(n, 96u);
  auto b = wire::load<rdwr_req_body>(buf);
  EXPECT_EQ(b.num_timestamps_, 2u);
  EXPECT_EQ(b.size(), 96u);  // the checksum area would begin at 96
  // Reads the second range, which a wrong stride or start would miss.
  EXPECT_EQ(rdwr_req_body::range_at(buf, 1).ts, ranges[1].ts);
  // Without ranges a single 24-byte timestamp fills the same place, so the smallest body is 32 +
  // 24 = 56 bytes and not 32.
  EXPECT_EQ(rdwr_req_body::size_for(0), 56u);
  std::vector<TimestampRange> none;
  // An empty list must still write that one timestamp as zeros, replacing what the earlier ranges
  // left in the buffer.
  EXPECT_EQ(rdwr_req_body::write(buf, 7, io::off(0), io::len32(0), 0, 2, none.begin(), none.end()), 56u);
  EXPECT_EQ(wire::load<rdwr_req_body>(buf).ts_, Timestamp{});
}

// 6144 is one and a half blocks and -4096 is a multiple with the wrong sign, so the two reasons
// for refusal are tested apart. 1 << 30 is 262144 blocks of 4096, and size 0 is valid with 0
// blocks.
TEST(WireBodies, BlocksCount) {
  struct Case {
    int32_t size;
    tq::Status want;
    uint32_t blocks;
  } cases[] = {{4096, 0, 1}, {0, 0, 0}, {6144, tq::Status::invalid_value, 0}, {-4096, tq::Status::invalid_value, 0},
               {1 << 30, 0, 262144}};
  for (const auto& c : cases) {
    rdwr_req_body b(1, io::off(0), io::len32(c.size), 0, 0, Timestamp{});
    uint32_t n = 0;
    EXPECT_EQ(b.blocks_cnt(n), c.want) << c.size;
    // The count is compared only on success, because a refused size leaves n untouched.
    if (c.want == 0) {
      EXPECT_EQ(n, c.blocks);
    }
  }
}

TEST(WireBodies, ReadResponseOffsetsAndTimestamps) {
  alignas(8) uint8_t buf[read_resp::head_size(3)];
  new (buf) read_resp(0, 3);
  // An 8-byte head and three 4-byte checksums put the timestamps at 20; three timestamps of 24
  // bytes then put the data at 92.
  EXPECT_EQ(read_resp::timestamps_offset(3), 20u);
  EXPECT_EQ(read_resp::data_offset(buf), 92u);
  // Each element gets values derived from its index, so reading a neighbour by mistake gives a
  // different number.
  for (uint32_t i = 0; i < 3; ++i) {
    read_resp::set_checksum(buf, i, 100 + i);
    read_resp::set_timestamp(buf, i, Timestamp{i, i, i, i});
  }
  EXPECT_EQ(read_resp::get_timestamp_at(buf, 2), (Timestamp{2, 2, 2, 2}));
  EXPECT_EQ(read_resp::checksum_at(buf, 1), 101u);
  Timestamp out[3];
  EXPECT_EQ(read_resp::get_timestamps(buf, 3, out), tq::Status::ok);
  EXPECT_EQ(out[1], (Timestamp{1, 1, 1, 1}));
  // Asking for 2 when the response holds 3 is refused even though 2 would fit, because the counts
  // must be equal.
  EXPECT_EQ(read_resp::get_timestamps(buf, 2, out), tq::Status::invalid_value);
  // Rebuilt with no blocks to show that 0 is refused even when both sides agree on it.
  new (buf) read_resp(0, 0);
  EXPECT_EQ(read_resp::get_timestamps(buf, 0, out), tq::Status::invalid_value);
}

TEST(WireBodies, ConstructorsZeroPadding) {
  // Fills the buffer with ones before each constructor runs, so that padding reads as zero only if
  // the constructor wrote it. Without the refill, zeros left by the previous object could hide an
  // omission.
  auto all_set = [](auto& v) { std::memset(static_cast<void*>(&v), 0xFF, sizeof v); };
  alignas(8) uint8_t buf[128];
  all_set(buf);
  auto* c = new (buf) clone_req(MsgId::clone, 1, 2, 3, true, Timestamp{});
  // readonly_ is one byte at offset 32 and ts_ starts at 40, which leaves these 7 bytes to be
  // cleared.
  EXPECT_EQ(hex(c->pad_, 7), "00000000000000");
  all_set(buf);
  auto* f = new (buf) flush_req(1, 2, 3);
  EXPECT_EQ(f->pad_, 0u);
  EXPECT_EQ(f->hdr_.pad_, 0u);
  all_set(buf);
  auto* t = new (buf) repl_add_snap_txfer(1, 2, 3, 4, 5, dm::pool_id(6), 7, io::off(8), true, false, Timestamp{});
  // The flags travel as wider integers, so true must arrive as exactly 1 and false as 0, with no
  // ones left over from the fill.
  EXPECT_EQ(t->finalize_, 1u);
  EXPECT_EQ(t->existing_, 0u);
  EXPECT_EQ(t->pad_, 0u);

  v2::clone_req old(MsgId::clone_restore, 9, 10, 11, true);
  // Widens the v2 request to the current layout: the shared fields keep their values, and ts_,
  // which the 40-byte form lacks, becomes zero.
  clone_req cur(old);
  EXPECT_EQ(cur.hdr_.msg_id_, MsgId::clone_restore);
  EXPECT_EQ(cur.clone_dev_id_, 11u);
  EXPECT_EQ(cur.ts_, Timestamp{});
  v2::repl_add_rcv_status_resp old_resp(0, 1, 2, 3, io::off(4), io::len(5), 6, true);
  // The same widening for the response, from 64 to 88 bytes. Here too the added timestamp must
  // come out as zero.
  repl_add_rcv_status_resp cur_resp(old_resp);
  EXPECT_EQ(cur_resp.done_, 1u);
  EXPECT_EQ(cur_resp.version_, 6u);
  EXPECT_EQ(cur_resp.ts_, Timestamp{});
  // The constructor accepts the two client ids only, so a plain read id ends the process. The
  // expected text is a regular expression, which is why the bars are escaped.
  EXPECT_DEATH(rdwr_clnt_req(MsgId::read, 1, io::len(4096), io::off(0), 0, 1),
               "msg_id == MsgId::read_clnt \\|\\| msg_id == MsgId::write_clnt");
}

TEST(WireBodies, VolumeChecksumAndExtents) {
  alignas(8) uint8_t buf[64];
  // The text is copied directly behind the 16-byte struct, so the buffer must have room for both;
  // here 19 of 64 bytes are used.
  auto* ok = new (buf) get_vol_checksum_resp(0, "abc");
  EXPECT_EQ(ok->len_checksum_, 3u);
  EXPECT_EQ(get_vol_checksum_resp::checksum(buf), "abc");
  // With an error status the text is ignored and the length stays 0, so old characters still in
  // the buffer are not counted as a checksum.
  auto* failed = new (buf) get_vol_checksum_resp(-5, "whatever");
  EXPECT_EQ(failed->len_checksum_, 0u);

  // A range that starts and ends inside blocks is counted by the blocks it touches: 4096 to 12288
  // is 2, though it spans only 4100 bytes. The offset itself is not rounded down.
  get_diff_extents_resp::extent e(io::range(io::off(4100), io::off(8200)));
  EXPECT_EQ(e.offset, 4100u);
  EXPECT_EQ(e.num_blocks, 2u);
  // An end on a block boundary adds no extra block: 16384 - 8192 is exactly 2.
  get_diff_extents_resp::extent aligned(io::range(io::off(8192), io::off(16384)));
  EXPECT_EQ(aligned.num_blocks, 2u);
  // A range with its end before its start stops the process, so the unsigned subtraction in the
  // extent is not reached with such values.
  EXPECT_DEATH(get_diff_extents_resp::extent(io::range(io::off(10), io::off(5))), "start <= end");
}

}  // namespace
}  // namespace net
