/*
 * Pins the payload layouts against bytes written out by hand, then checks that damaged payloads
 * are refused. Comparing with literal bytes rather than only round-tripping catches a layout
 * change made alike in encoder and decoder, which would make existing logs unreadable. The valid
 * payloads double as raw material for the malformed ones, which patch single fields at fixed byte
 * positions.
 */
#include "target/ts/records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/checksum.h"

namespace ts {
namespace {

using bytes = std::vector<uint8_t>;

// Joins the parts in order, so an expected payload can be listed one field per row.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Parentheses matter here: braces would build a two-element list of n and 0.
bytes zeros(size_t n) { return bytes(n, 0); }

// dev 0x0102030405060708, offset 8192, set 3, 2 blocks, node 0x12345 (kept
// as 0x2345), AD32 checksums 0xAABBCCDD and 0x01020304, time 0x1122, version 9.
const bytes timestamp_head(bool with_csum) {
  // The rows start at bytes 0, 8, 16, 20, 24, 26, 27, 28, 32, 40 and 48. with_csum sets only the
  // flag at 26; the caller appends the checksums, or leaves them out to get a payload that is too
  // short.
  return cat({{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
              {0x00, 0x20, 0, 0, 0, 0, 0, 0},
              {0x03, 0, 0, 0},
              {0x02, 0, 0, 0},
              {0x45, 0x23},
              {uint8_t(with_csum ? 1 : 0)},
              {0x00},
              {'A', 'D', '3', '2'},
              zeros(8),
              {0x22, 0x11, 0, 0, 0, 0, 0, 0},
              {0x09, 0, 0, 0, 0, 0, 0, 0}});
}
const bytes timestamp_csums = {0xDD, 0xCC, 0xBB, 0xAA, 0x04, 0x03, 0x02, 0x01};

// dev 5, offset 4096, set 1, 3 blocks, node 0x10002, nodes 7 and
// 0x0A0B0C0D, time 0x33, version 4.
const bytes done_bytes = cat({{0x05, 0, 0, 0, 0, 0, 0, 0},
                              {0x00, 0x10, 0, 0, 0, 0, 0, 0},
                              {0x01, 0, 0, 0},
                              {0x03, 0, 0, 0},
                              {0x02, 0x00, 0x01, 0x00},
                              {0x02, 0, 0, 0},
                              zeros(8),
                              {0x33, 0, 0, 0, 0, 0, 0, 0},
                              {0x04, 0, 0, 0, 0, 0, 0, 0},
                              {0x07, 0, 0, 0},
                              {0x0D, 0x0C, 0x0B, 0x0A}});

TEST(TimestampRecords, TimestampPayloadBytes) {
  const BlockLocator bl(0x0102030405060708ull, 8192, 3);
  const Timestamp ts(9, 0x1122, net::node_id(0x12345));
  const BlockChecksum csums[2] = {0xAABBCCDD, 0x01020304};
  const uint32_t ad32 = uint32_t(ChecksumType::adler32);

  EXPECT_EQ(encode_timestamp(bl, 2, ts, csums, ad32), cat({timestamp_head(true), timestamp_csums}));
  // Without checksums the type code stays in the header and only the flag changes.
  EXPECT_EQ(encode_timestamp(bl, 2, ts, nullptr, ad32), timestamp_head(false));

  DecodedTimestamp d;
  const bytes in = cat({timestamp_head(true), timestamp_csums});
  ASSERT_EQ(decode_timestamp(in.data(), in.size(), d), 0);
  EXPECT_EQ(d.rec.bl(), bl);
  EXPECT_EQ(d.rec.num_blocks_, 2u);
  EXPECT_EQ(d.rec.ts().node_.val_, 0x2345u);  // the low 16 bits only
  EXPECT_EQ(d.rec.ts().version_, 9u);
  EXPECT_EQ(d.rec.ts().time_, 0x1122u);
  EXPECT_EQ(d.rec.checksum_type_, ad32);
  EXPECT_EQ(d.checksums, (std::vector<BlockChecksum>{0xAABBCCDD, 0x01020304}));
}

// Unlike the timestamp record, this one keeps the writer's node id at full width, so 0x10002 must
// survive the round trip.
TEST(TimestampRecords, TimestampDonePayloadBytes) {
  const net::node_id nodes[2] = {7, 0x0A0B0C0D};
  EXPECT_EQ(encode_timestamp_done(BlockLocator(5, 4096, 1), 3, Timestamp(4, 0x33, net::node_id(0x10002)), 2, nodes),
            done_bytes);
  DecodedTimestampDone d;
  ASSERT_EQ(decode_timestamp_done(done_bytes.data(), done_bytes.size(), d), 0);
  EXPECT_EQ(d.rec.bl(), BlockLocator(5, 4096, 1));
  EXPECT_EQ(d.rec.num_blocks_, 3u);
  EXPECT_EQ(d.rec.ts().node_.val_, 0x10002u);  // all 32 bits
  EXPECT_EQ(d.rec.num_nodes_, 2u);
  EXPECT_EQ(d.nodes[0].val_, 7u);
  EXPECT_EQ(d.nodes[1].val_, 0x0A0B0C0Du);
}

TEST(TimestampRecords, UserDataStablePayloadBytes) {
  const bytes want = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(encode_user_data_stable({0x0102030405060708ull, 0x10}), want);
  std::vector<lsn_t> lsns;
  ASSERT_EQ(decode_user_data_stable(want.data(), want.size(), lsns), 0);
  EXPECT_EQ(lsns, (std::vector<lsn_t>{0x0102030405060708ull, 0x10}));
}

// A payload read back from the log is refused, never trusted.
TEST(TimestampRecords, MalformedPayloadsAreRefused) {
  // Takes the payload by value and overwrites bytes in place, so the shared originals stay intact
  // and the length does not change.
  auto with = [](bytes b, size_t at, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + at);
    return b;
  };
  const bytes ts_full = cat({timestamp_head(true), timestamp_csums});
  const bytes ts_bare = timestamp_head(false);
  // Most cases keep the rest of the payload consistent, so that one particular check has to refuse
  // them. Six nodes come with 8 + 16 = 24 bytes of ids, so the length fits and only the
  // max_stable_nodes bound can fail. Flag 2 keeps its 8 checksum bytes for the same reason. The
  // block count cases use the bare header, whose expected length is 56 whatever the count;
  // 0x00010001 is 65537, one above the maximum.
  struct Case {
    const char* what;
    bool done;
    bytes payload;
  } cases[] = {
      {"timestamp shorter than its head", false, bytes(ts_bare.begin(), ts_bare.end() - 1)},
      {"checksums missing", false, timestamp_head(true)},
      {"a checksum too many", false, cat({ts_full, {0, 0, 0, 0}})},
      {"bytes after a record without checksums", false, cat({timestamp_head(false), {0, 0, 0, 0}})},
      {"checksum flag 2", false, with(ts_full, 26, {2})},
      {"unaligned offset", false, with(ts_full, 8, {0x01})},
      {"no blocks", false, with(timestamp_head(false), 20, {0, 0, 0, 0})},
      {"too many blocks", false, with(timestamp_head(false), 20, {0x01, 0x00, 0x01, 0x00})},
      {"offset past the end", false, with(timestamp_head(false), 8, {0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"done shorter than its head", true, bytes(done_bytes.begin(), done_bytes.begin() + 40)},
      {"done with six nodes", true, cat({with(done_bytes, 28, {6}), zeros(16)})},
      {"done node list cut", true, bytes(done_bytes.begin(), done_bytes.end() - 4)},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases share the same two assertions.
    SCOPED_TRACE(c.what);
    if (c.done) {
      DecodedTimestampDone d;
      EXPECT_EQ(decode_timestamp_done(c.payload.data(), c.payload.size(), d), -22);
    } else {
      DecodedTimestamp d;
      EXPECT_EQ(decode_timestamp(c.payload.data(), c.payload.size(), d), -22);
    }
  }
  std::vector<lsn_t> lsns;
  // Twelve bytes are one and a half LSNs.
  const bytes twelve(12, 1);
  EXPECT_EQ(decode_user_data_stable(twelve.data(), twelve.size(), lsns), -22);
}

}  // namespace
}  // namespace ts
