// The timestamp, difference and write-done services over a started store:
// reply layouts checked byte by byte, where a scan starts and how far a
// reply reaches, version releases merged from write-done batches, bodies
// refused whole, read-only volumes and closed pools answered instead of
// handed to the store (which ends the process for them).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "vud/tw_journal_test_util.h"
#include "vud/tw_vol.h"
#include "vud/vud_ts_services.h"

namespace {

namespace tqv = repl::target::tqv;
using bytes = std::vector<uint8_t>;

constexpr uint64_t kVolBytes = 256ull << 20;  // 65536 blocks
constexpr dm::dev_id kDev = 41;
constexpr dm::rset_id kRset = 3;
constexpr cdb::version kScanVersion = 10;  // versions of clone version below it are reported

// Little-endian appenders for expected replies written out field by field.
void put32(bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put64(bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

bytes reply_bytes(const rpc& r) { return bytes(r.data(), r.data() + r.size()); }

bytes timestamps_body(MsgId id, uint64_t offset, uint32_t buf_size, cdb::version v = kScanVersion) {
  const net::get_timestamps_req req(v, kDev, kRset, io::off(offset), buf_size, id);
  bytes b(sizeof(req));
  std::memcpy(b.data(), &req, sizeof(req));
  return b;
}

// A started store with volume kDev in pool 5.
struct ts_store {
  tw_test::journal_store s;
  uint64_t vid = TW_INVALID_VID;
  explicit ts_store(bool readonly = false) {
    EXPECT_EQ(s.start(), 0) << s.log;
    vid = tw_vcreate(s.gv, 5, kDev, 0, kVolBytes, readonly, true, nullptr);
    EXPECT_NE(vid, TW_INVALID_VID);
  }
  // One block of data at `blk` with version pair `v`, answered before return.
  void write(uint64_t blk, tw_version v) {
    void* buf = aligned_alloc(TW_BLOCK_SIZE, TW_BLOCK_SIZE);
    std::memset(buf, 0x5a, TW_BLOCK_SIZE);
    const iovec iov{buf, TW_BLOCK_SIZE};
    const uint32_t crc = 1;
    EXPECT_EQ(tw_pwritev(vid, blk * TW_BLOCK_SIZE, TW_BLOCK_SIZE, &iov, 1, &v, &crc, nullptr, true),
              ssize_t(TW_BLOCK_SIZE));
    tw_processUpdates(vid);
    free(buf);
  }
  // `count` blocks of zeros from `blk` with version pair `v`: block-map
  // records without data that carry the version (cheap for many blocks).
  void write_zeros(uint64_t blk, uint64_t count, tw_version v) {
    constexpr uint64_t chunk = 256;  // blocks of the store's largest write
    void* buf = aligned_alloc(TW_BLOCK_SIZE, chunk * TW_BLOCK_SIZE);
    std::memset(buf, 0, chunk * TW_BLOCK_SIZE);
    const std::vector<uint32_t> crcs(chunk, 0);  // the zero-block checksum of the store's configuration
    for (uint64_t done = 0; done < count;) {
      const uint64_t n = std::min(chunk, count - done);
      const iovec iov{buf, n * TW_BLOCK_SIZE};
      EXPECT_EQ(tw_pwritev(vid, (blk + done) * TW_BLOCK_SIZE, n * TW_BLOCK_SIZE, &iov, 1, &v, crcs.data(), nullptr,
                           true),
                ssize_t(n * TW_BLOCK_SIZE));
      done += n;
    }
    tw_processUpdates(vid);
    free(buf);
  }
  rpc answer(const bytes& body, uint64_t handle) {
    tqv::timestamps_query q;
    EXPECT_TRUE(tqv::parse_timestamps_query(body.data(), body.size(), q).is_ok());
    rpc r;
    tqv::timestamps_reply(q, handle, r);
    return r;
  }
  rpc answer(const bytes& body) { return answer(body, vid); }
};

// The reported blocks of a get_timestamps reply, after checking its size
// against its record count.
std::vector<uint64_t> reported_blocks(const rpc& r) {
  const auto h = wire::load<net::get_timestamps_resp>(r.data());
  EXPECT_EQ(r.size(), net::get_timestamps_resp::size(h.num_brec_));
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < h.num_brec_; ++i)
    out.push_back(net::get_timestamps_resp::record_at(r.data(), i).bl_.offset_.to_ulong() / TW_BLOCK_SIZE);
  return out;
}

TEST(VudTimestamps, RepliesLaidOutByteByByte) {
  ts_store st;
  st.write(3, {1, 7});
  st.write(5, {2, 9});

  // get_timestamps: 24-byte head, then 72 bytes per record.
  bytes want;
  put32(want, 0);  // status
  put32(want, 2);  // records
  put32(want, 1);  // eof: fewer than asked
  put32(want, 0);
  put64(want, 2);  // total
  for (auto [blk, cv, t] : {std::tuple{3ull, 1ull, 7ull}, std::tuple{5ull, 2ull, 9ull}}) {
    put64(want, kDev);
    put64(want, blk * 4096);
    put32(want, kRset);
    put32(want, 0);
    put64(want, cv);
    put64(want, t);
    put32(want, 0xFFFFFFFFu);  // node: all ones
    put32(want, 0);            // error
    put32(want, 0);            // num_nodes
    for (int i = 0; i < 5; ++i) put32(want, 0);
  }
  EXPECT_EQ(reply_bytes(st.answer(timestamps_body(MsgId::get_timestamps, 0, 16))), want);

  // find_timestamps of 8 blocks from byte 8192: an 8-byte head, one 24-byte
  // timestamp per block asked; blocks 3 and 5 are entries 1 and 3.
  want.clear();
  put32(want, 0);
  put32(want, 0);
  for (uint64_t blk = 2; blk < 10; ++blk) {
    const bool has = blk == 3 || blk == 5;
    put64(want, blk == 3 ? 1 : blk == 5 ? 2 : 0);
    put64(want, blk == 3 ? 7 : blk == 5 ? 9 : 0);
    put32(want, has ? 0xFFFFFFFFu : 0);
    put32(want, 0);
  }
  EXPECT_EQ(reply_bytes(st.answer(timestamps_body(MsgId::find_timestamps, 8192, 8))), want);
}

TEST(VudTimestamps, WhereAScanStartsAndWhatItReports) {
  ts_store st;
  for (uint64_t blk : {1, 3, 6}) st.write(blk, {1, 100 + blk});
  st.write(8, {kScanVersion, 5});  // written in the version asked about: not reported
  struct row {
    const char* what;
    uint64_t offset;
    uint32_t buf_size;
    std::vector<uint64_t> blocks;
    uint32_t eof;
  };
  const row rows[] = {
      {"from the start", 0, 16, {1, 3, 6}, 1},
      {"a partial block is passed over", 4097, 16, {3, 6}, 1},
      {"an aligned offset starts at its block", 3 * 4096, 16, {3, 6}, 1},
      {"as many as asked, more to come", 0, 2, {1, 3}, 0},
      {"past every version", 7 * 4096, 16, {}, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const rpc reply = st.answer(timestamps_body(MsgId::get_timestamps, r.offset, r.buf_size));
    EXPECT_EQ(reported_blocks(reply), r.blocks);
    const auto h = wire::load<net::get_timestamps_resp>(reply.data());
    EXPECT_EQ(h.eof_, r.eof);
    EXPECT_EQ(h.total_recs_, r.blocks.size());
  }
}

// Far more asked than one reply may hold: records stop at 30000, and a
// find_timestamps reply covers no more blocks than that (a reply sized by
// the ask would call block 30000 onward unwritten, and a u32 ask would
// size it past 100 GB).
TEST(VudTimestamps, RepliesAreCappedAt30000) {
  ts_store st;
  st.write_zeros(0, 29999, {1, 4});
  rpc r = st.answer(timestamps_body(MsgId::get_timestamps, 0, 50000));
  auto h = wire::load<net::get_timestamps_resp>(r.data());
  EXPECT_EQ(h.num_brec_, 29999u);
  EXPECT_EQ(h.eof_, 1u) << "fewer than 30000 matched";

  st.write_zeros(29999, 2, {1, 5});  // blocks 0 .. 30000 all carry versions
  r = st.answer(timestamps_body(MsgId::get_timestamps, 0, 50000));
  h = wire::load<net::get_timestamps_resp>(r.data());
  EXPECT_EQ(h.num_brec_, 30000u);
  EXPECT_EQ(h.total_recs_, 30000u);
  EXPECT_EQ(h.eof_, 0u);
  EXPECT_EQ(r.size(), net::get_timestamps_resp::size(30000));
  EXPECT_EQ(net::get_timestamps_resp::record_at(r.data(), 29999).ts_.time_, 5u);

  for (uint32_t ask : {50000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(ask);
    r = st.answer(timestamps_body(MsgId::find_timestamps, 0, ask));
    ASSERT_EQ(r.size(), net::find_timestamps_resp::size(30000));
    EXPECT_EQ(net::find_timestamps_resp::timestamp_at(r.data(), 0).time_, 4u);
    EXPECT_EQ(net::find_timestamps_resp::timestamp_at(r.data(), 29999).time_, 5u);
  }
}

// A read-only volume is never scanned nor reset (the store ends the process
// for either): the replies carry -30 and no version, nothing is queued.
TEST(VudTimestamps, ReadOnlyVolumesAreAnsweredNotScanned) {
  ts_store st;
  st.write(3, {1, 7});
  ASSERT_EQ(tw_vmodify(st.vid, true), 0);
  const uint64_t resets = tw_volOf(st.vid)->vl_blockVersionReset;

  rpc r = st.answer(timestamps_body(MsgId::get_timestamps, 0, 16));
  bytes want;
  put32(want, uint32_t(-30));
  put32(want, 0);
  put32(want, 1);
  put32(want, 0);
  put64(want, 0);
  EXPECT_EQ(reply_bytes(r), want);

  r = st.answer(timestamps_body(MsgId::find_timestamps, 8192, 4));
  want.assign(8 + 24 * 4, 0);
  want[0] = 0xe2, want[1] = want[2] = want[3] = 0xff;  // -30
  EXPECT_EQ(reply_bytes(r), want);

  EXPECT_EQ(tqv::reset_block_versions(st.vid, 3 * 4096, 1, {1, 7}, true), tq::Status::read_only_fs);
  EXPECT_EQ(tw_volOf(st.vid)->vl_blockVersionReset, resets);

  // Writable again, the same volume answers as before.
  ASSERT_EQ(tw_vmodify(st.vid, false), 0);
  EXPECT_EQ(reported_blocks(st.answer(timestamps_body(MsgId::get_timestamps, 0, 16))), std::vector<uint64_t>{3});
}

TEST(VudTimestamps, DeviceWithoutVolumeMatchesNothing) {
  ts_store st;
  st.write(3, {1, 7});
  rpc r = st.answer(timestamps_body(MsgId::get_timestamps, 0, 16), TW_INVALID_VID);
  bytes want;
  put32(want, 0);
  put32(want, 0);
  put32(want, 1);
  put32(want, 0);
  put64(want, 0);
  EXPECT_EQ(reply_bytes(r), want);
  r = st.answer(timestamps_body(MsgId::find_timestamps, 0, 6), TW_INVALID_VID);
  EXPECT_EQ(reply_bytes(r), bytes(8 + 24 * 6, 0));
}

TEST(VudTimestamps, MalformedRequestsAreRefused) {
  tqv::timestamps_query q;
  bytes b = timestamps_body(MsgId::get_timestamps, 0, 4);
  EXPECT_EQ(tqv::parse_timestamps_query(b.data(), b.size() - 1, q), tq::Status::invalid_value);
  b.push_back(0);
  EXPECT_EQ(tqv::parse_timestamps_query(b.data(), b.size(), q), tq::Status::invalid_value);
  b = timestamps_body(MsgId::read, 0, 4);
  EXPECT_EQ(tqv::parse_timestamps_query(b.data(), b.size(), q), tq::Status::invalid_value);
  b = timestamps_body(MsgId::find_timestamps, 4096, 9, 77);
  ASSERT_TRUE(tqv::parse_timestamps_query(b.data(), b.size(), q).is_ok());
  EXPECT_EQ(q.id, MsgId::find_timestamps);
  EXPECT_EQ(q.version, 77u);
  EXPECT_EQ(q.dev, kDev);
  EXPECT_EQ(q.offset, 4096u);
  EXPECT_EQ(q.rset, kRset);
  EXPECT_EQ(q.buf_size, 9u);
}

// ---- write_done ----

struct wd_rec {
  dm::dev_id dev;
  uint64_t block;
  uint32_t blocks;
  cdb::version cversion;
  uint64_t time;
  std::vector<uint32_t> nodes = {};
};

bytes write_done_body(const std::vector<wd_rec>& recs) {
  bytes b(sizeof(net::write_done_req));
  for (const wd_rec& r : recs) {
    const size_t at = b.size();
    b.resize(at + net::write_done::size(r.nodes.size()));
    const net::BlockLocator bl{r.dev, io::off(r.block * 4096), kRset, 0};
    net::Timestamp ts;
    ts.version_ = r.cversion;
    ts.time_ = r.time;
    ts.node_ = net::node_id(1);
    new (b.data() + at) net::write_done(r.blocks, bl, ts, r.nodes.begin(), r.nodes.end());
  }
  const net::write_done_req h(MsgId::write_done, 5, uint32_t(b.size() - sizeof(net::write_done_req)));
  std::memcpy(b.data(), &h, sizeof(h));
  return b;
}

std::vector<tqv::version_release> merged(const bytes& body, tq::Status* st = nullptr) {
  std::vector<tqv::version_release> out;
  const tq::Status s =
      tqv::merge_write_done(body.data(), body.size(), body.size(), [&](const tqv::version_release& r) { out.push_back(r); });
  if (st) *st = s;
  return out;
}

tqv::version_release rel(dm::dev_id dev, uint64_t block, uint64_t count, cdb::version cv, uint64_t time, bool last) {
  return {dev, block * 4096, count, tw_version{cv, time}, last};
}

}  // namespace

namespace repl::target::tqv {
void PrintTo(const version_release& r, std::ostream* os) {
  *os << "{dev " << r.dev << " block " << r.offset / 4096 << " x" << r.count << " v" << r.version.tw_cversion << "."
      << r.version.tw_version << (r.last ? " last}" : "}");
}
}  // namespace repl::target::tqv

namespace {

TEST(VudWriteDone, RecordsMergeIntoRuns) {
  struct row {
    const char* what;
    std::vector<wd_rec> recs;
    std::vector<tqv::version_release> want;
  };
  const row rows[] = {
      {"adjacent, times 7 and 8: one run with the later time",
       {{kDev, 10, 2, 1, 7}, {kDev, 12, 2, 1, 8}},
       {rel(kDev, 10, 4, 1, 8, true)}},
      {"a record listing nodes with a time is skipped and breaks no run",
       {{kDev, 10, 2, 1, 7}, {kDev, 30, 2, 1, 9, {1, 2}}, {kDev, 12, 2, 1, 8}},
       {rel(kDev, 10, 4, 1, 8, true)}},
      {"a record listing nodes without a time is applied",
       {{kDev, 10, 2, 1, 0, {1, 2}}},
       {rel(kDev, 10, 2, 1, 0, true)}},
      {"apart: two runs, only the second last",
       {{kDev, 10, 2, 1, 7}, {kDev, 20, 2, 1, 7}},
       {rel(kDev, 10, 2, 1, 7, false), rel(kDev, 20, 2, 1, 7, true)}},
      {"a record just before the run moves its start",
       {{kDev, 12, 2, 1, 7}, {kDev, 10, 2, 1, 7}},
       {rel(kDev, 10, 4, 1, 7, true)}},
      {"times two apart do not merge",
       {{kDev, 10, 2, 1, 7}, {kDev, 12, 2, 1, 9}},
       {rel(kDev, 10, 2, 1, 7, false), rel(kDev, 12, 2, 1, 9, true)}},
      {"an older time joins and keeps the newer",
       {{kDev, 10, 2, 1, 8}, {kDev, 12, 2, 1, 7}},
       {rel(kDev, 10, 4, 1, 8, true)}},
      {"another clone version does not merge",
       {{kDev, 10, 2, 1, 7}, {kDev, 12, 2, 2, 7}},
       {rel(kDev, 10, 2, 1, 7, false), rel(kDev, 12, 2, 2, 7, true)}},
      {"another device ends the run as the device's last",
       {{kDev, 10, 2, 1, 7}, {kDev + 1, 12, 2, 1, 7}},
       {rel(kDev, 10, 2, 1, 7, true), rel(kDev + 1, 12, 2, 1, 7, true)}},
      {"an empty body releases nothing", {}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    tq::Status st;
    EXPECT_EQ(merged(write_done_body(r.recs), &st), r.want);
    EXPECT_TRUE(st.is_ok());
  }
}

// A malformed body is refused whole: not even the records before the fault
// are released.
TEST(VudWriteDone, MalformedBodiesReleaseNothing) {
  const std::vector<wd_rec> good = {{kDev, 10, 2, 1, 7}, {kDev, 20, 2, 1, 7}};
  struct row {
    const char* what;
    std::function<void(bytes&)> spoil;
  };
  auto set32 = [](bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  auto set64 = [](bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
  const size_t second = sizeof(net::write_done_req) + net::write_done::size(0);
  const row rows[] = {
      {"data_len_ past the body", [&](bytes& b) { set32(b, 16, uint32_t(b.size())); }},
      {"data_len_ short of the body", [&](bytes& b) { set32(b, 16, uint32_t(b.size() - 24 - 4)); }},
      {"six nodes in a record", [&](bytes& b) { set32(b, second + 4, 6); }},
      {"nodes past the end", [&](bytes& b) { set32(b, second + 4, 1); }},
      {"a partial record head", [&](bytes& b) { b.resize(b.size() - 8), set32(b, 16, uint32_t(b.size() - 24)); }},
      {"an offset off the block grid", [&](bytes& b) { set64(b, second + 16, 20 * 4096 + 512); }},
      {"a record without blocks", [&](bytes& b) { set32(b, second, 0); }},
      {"a range that wraps", [&](bytes& b) { set64(b, second + 16, ~uint64_t(4095)); }},
      {"another message id", [&](bytes& b) { set32(b, 0, uint32_t(MsgId::flush_done)); }},
      {"only part of the head", [&](bytes& b) { b.resize(20); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bytes b = write_done_body(good);
    r.spoil(b);
    tq::Status st;
    EXPECT_TRUE(merged(b, &st).empty());
    EXPECT_EQ(st, tq::Status::invalid_value);
  }
  const bytes b = write_done_body(good);
  EXPECT_EQ(tqv::merge_write_done(b.data(), b.size() - 1, b.size(), [](const tqv::version_release&) { FAIL(); }),
            tq::Status::invalid_value)
      << "records not contiguous";
}

// Merged runs reach the store as version resets: a block whose stored
// version is at or below its run's is no longer reported; a run the store
// would end the process for is refused on its own.
TEST(VudWriteDone, RunsReleaseVersionsInTheStore) {
  ts_store st;
  for (uint64_t blk : {10, 11}) st.write(blk, {1, 7});
  for (uint64_t blk : {12, 13}) st.write(blk, {1, 8});
  st.write(20, {1, 9});  // not in the batch
  st.write(21, {1, 9});  // written again after the write the batch releases
  st.write(40, {2, 3});
  EXPECT_EQ(reported_blocks(st.answer(timestamps_body(MsgId::get_timestamps, 0, 16))),
            (std::vector<uint64_t>{10, 11, 12, 13, 20, 21, 40}));
  const bytes body =
      write_done_body({{kDev, 10, 2, 1, 7}, {kDev, 12, 2, 1, 8}, {kDev, 21, 1, 1, 8}, {kDev, 40, 1, 2, 3}});
  ASSERT_TRUE(tqv::merge_write_done(body.data(), body.size(), body.size(), [&](const tqv::version_release& r) {
                EXPECT_TRUE(tqv::reset_block_versions(st.vid, r.offset, r.count, r.version, r.last).is_ok());
              }).is_ok());
  tw_processUpdates(st.vid);
  const rpc r = st.answer(timestamps_body(MsgId::get_timestamps, 0, 16));
  EXPECT_EQ(reported_blocks(r), (std::vector<uint64_t>{20, 21}));
  EXPECT_EQ(net::get_timestamps_resp::record_at(r.data(), 1).ts_.time_, 9u);

  const uint64_t blocks = kVolBytes / 4096;
  const uint64_t resets = tw_volOf(st.vid)->vl_blockVersionReset;
  struct row {
    uint64_t offset, count;
  };
  for (const row& bad : {row{blocks * 4096, 1}, row{(blocks - 1) * 4096, 2}, row{512, 1}, row{0, 0},
                         row{0, uint64_t(UINT32_MAX) + 1}, row{~uint64_t(4095), 1}}) {
    SCOPED_TRACE(bad.offset);
    EXPECT_EQ(tqv::reset_block_versions(st.vid, bad.offset, bad.count, {1, 1}, true), tq::Status::invalid_value);
  }
  EXPECT_EQ(tw_volOf(st.vid)->vl_blockVersionReset, resets);
  EXPECT_TRUE(tqv::reset_block_versions(st.vid, (blocks - 1) * 4096, 1, {1, 1}, true).is_ok()) << "the last block";
}

// A block lists the version pair of its last write, whatever the times
// (a resync copies what the nodes that took the last write hold), and a
// write-done release clears it only at or above the stored time: a late
// release of an earlier write leaves a later one listed as long as later
// writes carry higher times, which a coordinator's times do across its
// restarts too. Were a restart to hand out lower times, a late release of
// the run before would clear the newer write's version (the last row).
TEST(VudWriteDone, ABlockListsItsLastWriteUntilAReleaseAtOrAboveItsTime) {
  struct row {
    const char* what;
    uint64_t first, second;  // the two writes' times, in the order written
    uint64_t release;        // the time a late release carries; 0: none
    uint64_t listed;         // the time the block lists; 0: not listed
  };
  const row rows[] = {
      {"times rising across a restart: the earlier write's late release keeps the later", 900, 1000, 900, 1000},
      {"the later write's own release clears it", 900, 1000, 1000, 0},
      {"the last write is listed, not the higher time", 900, 5, 0, 5},
      {"times that fell across a restart: the earlier write's late release clears the later", 900, 5, 900, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ts_store st;
    st.write(30, {1, r.first});
    st.write(30, {1, r.second});
    if (r.release != 0) {
      ASSERT_TRUE(tqv::reset_block_versions(st.vid, 30 * TW_BLOCK_SIZE, 1, {1, r.release}, true).is_ok());
      tw_processUpdates(st.vid);
    }
    const rpc reply = st.answer(timestamps_body(MsgId::get_timestamps, 0, 16));
    if (r.listed == 0) {
      EXPECT_EQ(reported_blocks(reply), std::vector<uint64_t>{});
      continue;
    }
    ASSERT_EQ(reported_blocks(reply), std::vector<uint64_t>{30});
    const net::Timestamp ts = net::get_timestamps_resp::record_at(reply.data(), 0).ts_;
    EXPECT_EQ(ts.version_, 1u);
    EXPECT_EQ(ts.time_, r.listed);
  }
}

// ---- block_diff_extents ----

TEST(VudDiffExtents, SnapshotDifferencesAsByteRanges) {
  ts_store st;
  for (uint64_t blk : {2, 3, 7}) st.write(blk, {1, 1});
  const uint64_t s1 = tw_vcreate(st.s.gv, 5, 100, st.vid, 0, true, true, nullptr);
  ASSERT_NE(s1, TW_INVALID_VID);
  for (uint64_t blk : {10, 11, 20}) st.write(blk, {1, 2});
  const uint64_t s2 = tw_vcreate(st.s.gv, 5, 101, st.vid, 0, true, true, nullptr);
  ASSERT_NE(s2, TW_INVALID_VID);

  auto ranges = [](const repl::target::diff_extents& d) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const io::range& r : d.extents) out.emplace_back(r.start().to_ulong(), r.end().to_ulong());
    return out;
  };
  using v = std::vector<std::pair<uint64_t, uint64_t>>;
  auto d = tqv::volume_diff_extents(st.s.gv, 5, 100, TW_INVALID_VID, 0, 16);
  EXPECT_TRUE(d.status.is_ok());
  EXPECT_TRUE(d.eof);
  EXPECT_EQ(d.truncate_size, 0u);
  EXPECT_EQ(ranges(d), (v{{2 * 4096, 4 * 4096}, {7 * 4096, 8 * 4096}}));

  d = tqv::volume_diff_extents(st.s.gv, 5, 101, 100, 0, 16);
  EXPECT_EQ(ranges(d), (v{{10 * 4096, 12 * 4096}, {20 * 4096, 21 * 4096}}));

  d = tqv::volume_diff_extents(st.s.gv, 5, 101, 100, 0, 1);
  EXPECT_EQ(ranges(d), (v{{10 * 4096, 12 * 4096}}));
  EXPECT_FALSE(d.eof);

  // A peer's count is cut to what senders ask for; nothing is sized by it.
  d = tqv::volume_diff_extents(st.s.gv, 5, 101, 100, 12 * 4096, UINT32_MAX);
  EXPECT_EQ(ranges(d), (v{{20 * 4096, 21 * 4096}}));
  EXPECT_LE(d.extents.capacity(), size_t(tqv::max_diff_extents));

  // No such snapshot, or a pool that is not open (the store ends the process
  // for that one): a failure with eof and no extents.
  for (auto [pool, clone] : {std::pair{5u, dm::dev_id(999)}, std::pair{9u, dm::dev_id(100)}}) {
    SCOPED_TRACE(pool);
    d = tqv::volume_diff_extents(st.s.gv, pool, clone, TW_INVALID_VID, 0, 16);
    EXPECT_FALSE(d.status.is_ok());
    EXPECT_TRUE(d.eof);
    EXPECT_TRUE(d.extents.empty());
  }
}

}  // namespace

namespace {

// The handlers' bodies from a received message to its reply bytes.
TEST(VudTsHandlers, MessagesInRepliesOut) {
  ts_store st;
  st.write(3, {1, 7});
  st.write(5, {1, 8});
  auto volume_of = [&](dm::dev_id d) { return d == kDev ? st.vid : TW_INVALID_VID; };
  auto message = [](const bytes& b) {
    rpc m;
    m.set_req(b.data(), b.size());
    return m;
  };
  const bytes minus22 = {0xea, 0xff, 0xff, 0xff};

  rpc reply;
  tqv::answer_timestamps(message(timestamps_body(MsgId::find_timestamps, 8192, 8)), volume_of, reply);
  ASSERT_EQ(reply.size(), 8u + 24 * 8);
  for (uint32_t i = 0; i < 8; ++i)
    EXPECT_EQ(net::find_timestamps_resp::timestamp_at(reply.data(), i).time_, i == 1 ? 7u : i == 3 ? 8u : 0u) << i;
  tqv::answer_timestamps(message(timestamps_body(MsgId::get_timestamps, 4097, 8)), volume_of, reply);
  EXPECT_EQ(reported_blocks(reply), (std::vector<uint64_t>{3, 5}));
  bytes short_body = timestamps_body(MsgId::get_timestamps, 0, 8);
  short_body.pop_back();
  tqv::answer_timestamps(message(short_body), volume_of, reply);
  EXPECT_EQ(reply_bytes(reply), minus22);

  std::vector<tqv::version_release> runs;
  auto release = [&](const tqv::version_release& r) {
    runs.push_back(r);
    EXPECT_TRUE(tqv::reset_block_versions(volume_of(r.dev), r.offset, r.count, r.version, r.last).is_ok());
  };
  tqv::answer_write_done(message(write_done_body({})), release, reply);
  EXPECT_EQ(reply_bytes(reply), bytes(4, 0)) << "an empty batch";
  bytes spoilt = write_done_body({{kDev, 3, 1, 1, 7}, {kDev, 5, 1, 1, 8, {1, 2}}});
  spoilt.resize(spoilt.size() - 4);  // the second record's last node is cut off
  const uint32_t len = uint32_t(spoilt.size() - sizeof(net::write_done_req));
  std::memcpy(spoilt.data() + offsetof(net::write_done_req, data_len_), &len, 4);
  tqv::answer_write_done(message(spoilt), release, reply);
  EXPECT_EQ(reply_bytes(reply), minus22);
  EXPECT_TRUE(runs.empty()) << "the record before the fault was released";
  tqv::answer_write_done(message(write_done_body({{kDev, 3, 1, 1, 7}, {kDev, 5, 1, 1, 8}})), release, reply);
  EXPECT_EQ(reply_bytes(reply), bytes(4, 0));
  EXPECT_EQ(runs, (std::vector<tqv::version_release>{rel(kDev, 3, 1, 1, 7, false), rel(kDev, 5, 1, 1, 8, true)}));
  tw_processUpdates(st.vid);
  tqv::answer_timestamps(message(timestamps_body(MsgId::get_timestamps, 0, 8)), volume_of, reply);
  EXPECT_TRUE(reported_blocks(reply).empty()) << "both releases reached the store";
}

}  // namespace
