// The stand-in's block requests without a socket: what a block layer would
// never send is refused, the queue depth holds the rest back, and the data
// moves (TQD_READ_DATA, read replies) only inside the request it belongs to.
#include "tools/lib/kdrv_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "tools/lib/kdrv_proto.h"

namespace kdrv {
namespace {

constexpr uint64_t MiB = 1 << 20;
const device_info dev{7, 4 * MiB, 2};

local_request req(local_op op, uint64_t off, uint32_t len, uint64_t tag = 1, uint32_t flags = 0) {
  return {static_cast<uint32_t>(op), flags, tag, 42, off, len, 0};
}

std::vector<tqd::rdwr_in> records(const std::vector<uint8_t>& pkt) {
  EXPECT_EQ(pkt.size() % sizeof(tqd::rdwr_in), 0u);
  std::vector<tqd::rdwr_in> v(pkt.size() / sizeof(tqd::rdwr_in));
  if (!v.empty()) memcpy(v.data(), pkt.data(), pkt.size());
  return v;
}

template <class... T>
std::vector<uint8_t> message(const T&... parts) {
  std::vector<uint8_t> m;
  auto add = [&](const void* p, size_t n) {
    m.insert(m.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  (add(&parts, sizeof(parts)), ...);
  return m;
}

int64_t as_return(const std::vector<uint8_t>& v) {
  int64_t r = 0;
  EXPECT_EQ(v.size(), 8u);
  if (v.size() == 8) memcpy(&r, v.data(), 8);
  return r;
}

// The daemon's "process" is this one: a plain copy between iovec arrays.
long copy_iov(bool to_daemon, const iovec* l, int nl, const iovec* r, int nr) {
  EXPECT_EQ(nl, 1);
  size_t at = 0;
  for (int i = 0; i < nr; ++i) {
    auto* local = static_cast<uint8_t*>(l[0].iov_base) + at;
    if (to_daemon)
      memcpy(r[i].iov_base, local, r[i].iov_len);
    else
      memcpy(local, r[i].iov_base, r[i].iov_len);
    at += r[i].iov_len;
  }
  return static_cast<long>(at);
}

TEST(KdrvIo, RefusesWhatABlockLayerNeverSends) {
  struct Case {
    const char* name;
    local_request r;
    int want;
  };
  const Case cases[] = {
      {"aligned read", req(local_op::read, 4096, 8192), 0},
      {"flush carries no range", req(local_op::flush, 123, 0), 0},
      {"last block", req(local_op::discard, 4 * MiB - 4096, 4096), 0},
      {"whole sectors inside one block", req(local_op::read, 1536, 1024), 0},
      {"whole sectors across blocks", req(local_op::read, 512, 4096), 0},
      {"offset not a whole sector", req(local_op::read, 100, 4096), -EINVAL},
      {"size not a whole sector", req(local_op::read, 4096, 1000), -EINVAL},
      {"unaligned size", req(local_op::discard, 0, 4000), -EINVAL},
      {"discard of sectors, not whole blocks", req(local_op::discard, 512, 4096), -EINVAL},
      {"discard of one sector", req(local_op::discard, 4096, 512), -EINVAL},
      {"empty read", req(local_op::read, 0, 0), -EINVAL},
      {"above 1 MiB", req(local_op::discard, 0, MiB + 4096), -EINVAL},
      {"past the device", req(local_op::read, 4 * MiB, 4096), -EINVAL},
      {"straddles the end", req(local_op::read, 4 * MiB - 4096, 8192), -EINVAL},
      {"unknown operation", {99, 0, 1, 42, 0, 4096, 0}, -EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_table t;
    EXPECT_EQ(t.submit(1, c.r, dev, {}), c.want);
    EXPECT_EQ(records(t.take_outbox()).size(), c.want == 0 ? 1u : 0u);
  }
  io_table t;
  EXPECT_EQ(t.submit(1, req(local_op::write, 0, 4096), dev, std::vector<uint8_t>(100)), -EINVAL)
      << "data that is not the request's size";
}

TEST(KdrvIo, QueueDepthHoldsRequestsBackAndRepliesReleaseThem) {
  io_table t;
  for (uint64_t tag = 1; tag <= 3; ++tag) ASSERT_EQ(t.submit(9, req(local_op::discard, 0, 4096, tag), dev, {}), 0);
  ASSERT_EQ(t.submit(9, req(local_op::flush, 0, 0, 4), dev, {}), 0);
  auto first = records(t.take_outbox());
  ASSERT_EQ(first.size(), 2u);  // queue depth 2
  EXPECT_EQ(first[0].in.opcode, tqd::TQD_DISCARD);
  EXPECT_EQ(first[0].in.len, 80u);
  EXPECT_EQ(first[0].rdwr.minor, 7u);
  for (const auto& r : first) {
    EXPECT_NE(r.in.unique, 0u);
    EXPECT_NE(r.in.unique, init_unique);
    EXPECT_NE(r.in.unique, ~uint64_t(0));
  }
  EXPECT_NE(first[0].in.unique, first[1].in.unique);
  std::string note;
  auto reply = message(fuse_out_header{16, -95, first[1].in.unique});
  ASSERT_TRUE(t.handles(reply.data(), reply.size()));
  EXPECT_TRUE(t.on_message(reply.data(), reply.size(), copy_iov, note).empty()) << "a status reply is not answered";
  auto done = t.take_finished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].tag, 2u);
  EXPECT_EQ(done[0].status, -95);
  auto next = records(t.take_outbox());
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].rdwr.offset, 0u);
  EXPECT_FALSE(t.handles(reply.data(), reply.size())) << "a second reply to the same request";
  // The daemon goes away: the rest end with the given status, the held flush too.
  t.fail_all(-EIO);
  done = t.take_finished();
  ASSERT_EQ(done.size(), 3u);
  for (const auto& d : done) EXPECT_EQ(d.status, -EIO);
}

TEST(KdrvIo, WriteDataAndReadRepliesMoveOnlyInsideTheirRequest) {
  io_table t;
  std::vector<uint8_t> data(8192);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(t.submit(1, req(local_op::write, 0, 8192, 1), dev, data), 0);
  ASSERT_EQ(t.submit(1, req(local_op::read, 8192, 4096, 2), dev, {}), 0);
  auto recs = records(t.take_outbox());
  ASSERT_EQ(recs.size(), 2u);
  const uint64_t w = recs[0].in.unique, r = recs[1].in.unique;
  std::string note;

  // The second half of the write's data, into two daemon buffers.
  std::vector<uint8_t> a(1024), b(3072);
  iovec dst[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  fuse_out_header h{16 + 16 + 32, static_cast<int32_t>(tqd::TQD_READ_DATA), 0};
  auto m = message(h, tqd::tqd_read_data_out{w, 2, 4096}, dst);
  EXPECT_EQ(as_return(t.on_message(m.data(), m.size(), copy_iov, note)), 4096) << note;
  EXPECT_EQ(memcmp(a.data(), data.data() + 4096, 1024), 0);
  EXPECT_EQ(memcmp(b.data(), data.data() + 5120, 3072), 0);

  struct Bad {
    const char* name;
    std::vector<uint8_t> msg;
    int64_t want;
  };
  iovec big{b.data(), 8192};
  const Bad bad[] = {
      {"more data than the request holds", message(h, tqd::tqd_read_data_out{w, 2, 8192}, dst), -EINVAL},
      {"iovec count disagrees with the message",
       message(fuse_out_header{16 + 16 + 16, int32_t(tqd::TQD_READ_DATA), 0}, tqd::tqd_read_data_out{w, 2, 0},
               big),
       -EINVAL},
      {"a read's id", message(h, tqd::tqd_read_data_out{r, 2, 0}, dst), -ENOENT},
      {"an unknown id", message(h, tqd::tqd_read_data_out{w + 100, 2, 0}, dst), -ENOENT},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_return(t.on_message(c.msg.data(), c.msg.size(), copy_iov, note)), c.want) << note;
  }

  // The read's data comes from two daemon buffers named by the reply.
  std::vector<uint8_t> src(4096, 0x5a);
  src[4095] = 0x11;
  iovec from[2] = {{src.data(), 100}, {src.data() + 100, 3996}};
  auto rep = message(fuse_out_header{16 + 4096, 0, r}, from);
  ASSERT_TRUE(t.handles(rep.data(), rep.size()));
  EXPECT_EQ(as_return(t.on_message(rep.data(), rep.size(), copy_iov, note)), 16 + 4096) << note;
  auto st = message(fuse_out_header{16, 0, w});
  EXPECT_TRUE(t.on_message(st.data(), st.size(), copy_iov, note).empty());
  auto done = t.take_finished();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].tag, 2u);
  EXPECT_EQ(done[0].status, 0);
  EXPECT_EQ(done[0].data, src);
  EXPECT_EQ(done[1].tag, 1u);
  EXPECT_TRUE(done[1].data.empty());
}

// Without verbose notes the messages that went as they should leave no
// note (no log line per request); a refusal, a failed copy or an error
// status still does.
TEST(KdrvIo, QuietNotesOnlyForRefusalsAndErrors) {
  io_table t;
  t.set_verbose(false);
  std::vector<uint8_t> data(4096, 0x3c);
  for (uint64_t tag = 1; tag <= 2; ++tag) ASSERT_EQ(t.submit(1, req(local_op::write, 0, 4096, tag), dev, data), 0);
  auto recs = records(t.take_outbox());
  ASSERT_EQ(recs.size(), 2u);
  const uint64_t w = recs[0].in.unique, w2 = recs[1].in.unique;
  std::vector<uint8_t> a(4096);
  iovec dst{a.data(), a.size()};
  const fuse_out_header h{16 + 16 + 16, static_cast<int32_t>(tqd::TQD_READ_DATA), 0};
  const mover fails = [](bool, const iovec*, int, const iovec*, int) -> long { return -EFAULT; };
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    mover move;
    bool noted;
  };
  const Case cases[] = {
      {"read-data copied whole", message(h, tqd::tqd_read_data_out{w, 1, 0}, dst), copy_iov, false},
      {"read-data refused", message(h, tqd::tqd_read_data_out{w + 100, 1, 0}, dst), copy_iov, true},
      {"read-data whose copy failed", message(h, tqd::tqd_read_data_out{w, 1, 0}, dst), fails, true},
      {"status 0", message(fuse_out_header{16, 0, w}), copy_iov, false},
      {"an error status", message(fuse_out_header{16, -EIO, w2}), copy_iov, true},
      {"a second reply", message(fuse_out_header{16, 0, w}), copy_iov, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string note;
    t.on_message(c.msg.data(), c.msg.size(), c.move, note);
    EXPECT_EQ(!note.empty(), c.noted) << note;
  }
  EXPECT_EQ(a, data);
  auto done = t.take_finished();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].status, 0);
  EXPECT_EQ(done[1].status, -EIO);
}

// The daemon names a reply's data page by page. Pieces that follow each
// other in its memory move as one; the bytes keep the reply's order, also
// when pieces come back to front, are empty or touch only the wrong way.
TEST(KdrvIo, ReadReplyPiecesMoveInTheirOrderNeighboursAsOne) {
  std::vector<uint8_t> src(4 * 4096);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 31 + i / 4096);
  uint8_t* s = src.data();
  struct Case {
    const char* name;
    std::vector<iovec> from;
    int moved_as;  // iovecs the copy is handed
  };
  const Case cases[] = {
      {"four neighbouring pages", {{s, 4096}, {s + 4096, 4096}, {s + 8192, 4096}, {s + 12288, 4096}}, 1},
      {"back to front", {{s + 12288, 4096}, {s + 8192, 4096}, {s + 4096, 4096}, {s, 4096}}, 4},
      {"an empty piece between neighbours", {{s, 4096}, {s + 4096, 0}, {s + 4096, 12288}}, 1},
      {"split pages, a gap, then the end", {{s + 8192, 100}, {s + 8292, 3996}, {s, 4096}, {s + 12288, 4096}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_table t;
    size_t len = 0;
    for (const iovec& v : c.from) len += v.iov_len;
    ASSERT_EQ(t.submit(1, req(local_op::read, 0, static_cast<uint32_t>(len)), dev, {}), 0);
    const auto recs = records(t.take_outbox());
    ASSERT_EQ(recs.size(), 1u);
    std::vector<uint8_t> rep = message(fuse_out_header{static_cast<uint32_t>(16 + len), 0, recs[0].in.unique});
    rep.insert(rep.end(), reinterpret_cast<const uint8_t*>(c.from.data()),
               reinterpret_cast<const uint8_t*>(c.from.data() + c.from.size()));
    int handed = -1;
    const mover count = [&](bool to_daemon, const iovec* l, int nl, const iovec* r, int nr) {
      handed = nr;
      return copy_iov(to_daemon, l, nl, r, nr);
    };
    std::string note;
    EXPECT_EQ(as_return(t.on_message(rep.data(), rep.size(), count, note)), static_cast<int64_t>(16 + len)) << note;
    EXPECT_EQ(handed, c.moved_as);
    std::vector<uint8_t> want;
    for (const iovec& v : c.from)
      want.insert(want.end(), static_cast<uint8_t*>(v.iov_base), static_cast<uint8_t*>(v.iov_base) + v.iov_len);
    const auto done = t.take_finished();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, 0);
    EXPECT_EQ(done[0].data, want);
  }
}

TEST(KdrvIo, ReadReplyWhoseLengthDisagreesFailsTheRequest) {
  io_table t;
  ASSERT_EQ(t.submit(1, req(local_op::read, 0, 8192), dev, {}), 0);
  auto recs = records(t.take_outbox());
  std::vector<uint8_t> src(8192);
  iovec short_iov{src.data(), 4096};
  auto rep = message(fuse_out_header{16 + 8192, 0, recs[0].in.unique}, short_iov);
  std::string note;
  EXPECT_EQ(as_return(t.on_message(rep.data(), rep.size(), copy_iov, note)), -EINVAL);
  auto done = t.take_finished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, -EIO);
  EXPECT_TRUE(done[0].data.empty());
}

// Bytes in an area outside the table: a write's come from it, a read's go
// to it, and the request keeps the area alive until it ends.
TEST(KdrvIo, AreaBytesMoveInPlaceAndTheAreaLivesAsLongAsItsRequests) {
  io_table t;
  auto area = std::make_shared<std::vector<uint8_t>>(3 * 4096);
  for (size_t i = 0; i < area->size(); ++i) (*area)[i] = static_cast<uint8_t>(i * 11 + 5);
  std::weak_ptr<std::vector<uint8_t>> gone = area;
  auto at = [&](size_t page) { return outside_bytes{area->data() + page * 4096, area}; };
  EXPECT_EQ(t.submit(1, req(local_op::write, 0, 4096), dev, std::vector<uint8_t>(4096), at(1)), -EINVAL)
      << "bytes in the area and carried too";
  EXPECT_EQ(t.submit(1, req(local_op::flush, 0, 0), dev, {}, at(1)), -EINVAL);
  ASSERT_EQ(t.submit(1, req(local_op::write, 0, 8192, 1), dev, {}, at(1)), 0);
  ASSERT_EQ(t.submit(1, req(local_op::read, 8192, 4096, 2), dev, {}, at(0)), 0);
  area.reset();
  ASSERT_FALSE(gone.expired());
  auto recs = records(t.take_outbox());
  ASSERT_EQ(recs.size(), 2u);
  std::string note;

  std::vector<uint8_t> out(8192);
  iovec dst{out.data(), out.size()};
  auto m = message(fuse_out_header{16 + 16 + 16, int32_t(tqd::TQD_READ_DATA), 0},
                   tqd::tqd_read_data_out{recs[0].in.unique, 1, 0}, dst);
  EXPECT_EQ(as_return(t.on_message(m.data(), m.size(), copy_iov, note)), 8192) << note;
  EXPECT_EQ(out[0], static_cast<uint8_t>(4096 * 11 + 5));
  EXPECT_EQ(out[8191], static_cast<uint8_t>((4096 + 8191) * 11 + 5));

  std::vector<uint8_t> src(4096, 0x6e);
  iovec from{src.data(), src.size()};
  auto rep = message(fuse_out_header{16 + 4096, 0, recs[1].in.unique}, from);
  EXPECT_EQ(as_return(t.on_message(rep.data(), rep.size(), copy_iov, note)), 16 + 4096) << note;
  auto done = t.take_finished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].data.empty()) << "the read's bytes are in the area, not in the answer";
  EXPECT_EQ(gone.lock()->at(0), 0x6e);
  EXPECT_FALSE(gone.expired()) << "the write still holds the area";
  auto st = message(fuse_out_header{16, 0, recs[0].in.unique});
  EXPECT_TRUE(t.on_message(st.data(), st.size(), copy_iov, note).empty());
  EXPECT_TRUE(gone.expired());
}

// What the daemon reads in the table of writes for `unique`: the bytes the
// entry names, or empty when the slot does not hold that write (or is
// caught mid-rewrite, or names a read's buffer).
std::vector<uint8_t> entry_bytes(const write_table& t, uint64_t unique) {
  const tqd::write_table_slot& e = t.slot_of(unique);
  const uint64_t seq = e.seq.load();
  if ((seq & 1) || e.unique.load() != unique || (e.len.load() & tqd::read_entry_bit)) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(e.addr.load()));
  return {p, p + e.len.load()};
}

// Where the daemon may put read `unique`'s bytes by the table: the buffer
// the entry names (null when the slot holds no read of that id).
uint8_t* read_buffer(const write_table& t, uint64_t unique, uint64_t len) {
  const tqd::write_table_slot& e = t.slot_of(unique);
  if ((e.seq.load() & 1) || e.unique.load() != unique || e.len.load() != (len | tqd::read_entry_bit)) return nullptr;
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.addr.load()));
}

// Writes are in the table of writes from the moment their record goes
// until they end, with their own bytes or their area's, and reads with
// their buffers (marked as reads); discards, held writes and a write whose
// slot another holds are not (its data still goes by read-data message),
// and a lost daemon empties the table.
TEST(KdrvIo, WritesInFlightAreInTheTableOfWritesUntilTheyEnd) {
  write_table table(4);
  ASSERT_TRUE(table.ok());
  struct stat st;
  ASSERT_EQ(fstat(table.fd(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), tqd::write_table_bytes(4));
  EXPECT_TRUE(fcntl(table.fd(), F_GET_SEALS) & F_SEAL_SHRINK) << "the daemon maps only a file that cannot shrink";

  io_table t;
  t.set_write_table(&table);
  const device_info deep{7, 4 * MiB, 8};
  std::vector<uint8_t> own(8192);
  for (size_t i = 0; i < own.size(); ++i) own[i] = static_cast<uint8_t>(i * 3 + 1);
  auto area = std::make_shared<std::vector<uint8_t>>(2 * 4096);
  for (size_t i = 0; i < area->size(); ++i) (*area)[i] = static_cast<uint8_t>(i * 5 + 2);
  ASSERT_EQ(t.submit(1, req(local_op::write, 0, 8192, 1), deep, own), 0);
  ASSERT_EQ(t.submit(1, req(local_op::read, 0, 4096, 2), deep, {}), 0);
  ASSERT_EQ(t.submit(1, req(local_op::write, 4096, 4096, 3), deep, {}, outside_bytes{area->data() + 4096, area}), 0);
  ASSERT_EQ(t.submit(1, req(local_op::discard, 0, 4096, 4), deep, {}), 0);
  auto recs = records(t.take_outbox());
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(entry_bytes(table, recs[0].in.unique), own);
  EXPECT_EQ(entry_bytes(table, recs[2].in.unique), std::vector<uint8_t>(area->begin() + 4096, area->end()));
  EXPECT_TRUE(entry_bytes(table, recs[1].in.unique).empty()) << "a read's buffer is no write's data";
  EXPECT_NE(read_buffer(table, recs[1].in.unique, 4096), nullptr) << "a read";
  EXPECT_EQ(read_buffer(table, recs[0].in.unique, 8192), nullptr) << "a write is no read";
  EXPECT_TRUE(entry_bytes(table, recs[3].in.unique).empty()) << "a discard";
  EXPECT_EQ(table.published(), 3u);

  // A fifth request lands on the slot of the first write (4 slots): not in
  // the table, and its data goes by read-data message.
  ASSERT_EQ(t.submit(1, req(local_op::write, 8192, 4096, 5), deep, std::vector<uint8_t>(4096, 0x77)), 0);
  auto more = records(t.take_outbox());
  ASSERT_EQ(more.size(), 1u);
  const uint64_t w5 = more[0].in.unique;
  ASSERT_EQ(w5 & 3, recs[0].in.unique & 3);
  EXPECT_TRUE(entry_bytes(table, w5).empty());
  EXPECT_EQ(entry_bytes(table, recs[0].in.unique), own) << "the slot's write keeps it";
  std::vector<uint8_t> got(4096);
  iovec dst{got.data(), got.size()};
  std::string note;
  auto m = message(fuse_out_header{16 + 16 + 16, int32_t(tqd::TQD_READ_DATA), 0}, tqd::tqd_read_data_out{w5, 1, 0},
                   dst);
  EXPECT_EQ(as_return(t.on_message(m.data(), m.size(), copy_iov, note)), 4096) << note;
  EXPECT_EQ(got, std::vector<uint8_t>(4096, 0x77));

  // The first write ends: its entry goes before its bytes do.
  auto st0 = message(fuse_out_header{16, 0, recs[0].in.unique});
  EXPECT_TRUE(t.on_message(st0.data(), st0.size(), copy_iov, note).empty());
  EXPECT_TRUE(entry_bytes(table, recs[0].in.unique).empty());
  EXPECT_EQ(table.slot_of(recs[0].in.unique).seq.load() % 2, 0u);
  // The daemon goes away: nothing is left in the table.
  t.fail_all(-EIO);
  EXPECT_TRUE(entry_bytes(table, recs[2].in.unique).empty());
  EXPECT_TRUE(entry_bytes(table, w5).empty());
  EXPECT_EQ(read_buffer(table, recs[1].in.unique, 4096), nullptr);
  EXPECT_EQ(table.published(), 0u);
}

// A read published in the table ends on a placed-read reply (the header
// alone, its length counting the data) with the bytes the daemon put into
// its buffer. Such a reply for anything else fails that request -EIO,
// since no bytes of it are where the reply says: a read of another length,
// a write, a read the table does not hold, an error status. A read withdrawn
// with its daemon is published again, same buffer, for the next one.
TEST(KdrvIo, APlacedReadReplyEndsOnlyAReadPublishedWithThatLength) {
  struct Case {
    const char* name;
    bool read;           // the request is a read (else a write)
    bool in_table;       // its slot is free (else a request before it holds it)
    uint32_t reply_len;  // the reply header's length
    int32_t error;
    int32_t want;
  };
  const Case cases[] = {
      {"the read, whole", true, true, 16 + 8192, 0, 0},
      {"a shorter length", true, true, 16 + 4096, 0, -EIO},
      {"a longer length", true, true, 16 + 12288, 0, -EIO},
      {"an error status with a length", true, true, 16 + 8192, -EIO, -EIO},
      {"a write", false, true, 16 + 8192, 0, -EIO},
      {"a read not in the table", true, false, 16 + 8192, 0, -EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_table table(2);
    io_table t;
    t.set_write_table(&table);
    t.set_verbose(false);
    const device_info deep{7, 4 * MiB, 8};
    if (!c.in_table) {
      // Two requests before it: the second holds its slot.
      ASSERT_EQ(t.submit(1, req(local_op::read, 0, 4096, 8), deep, {}), 0);
      ASSERT_EQ(t.submit(1, req(local_op::read, 0, 4096, 9), deep, {}), 0);
    }
    if (c.read)
      ASSERT_EQ(t.submit(1, req(local_op::read, 8192, 8192, 1), deep, {}), 0);
    else
      ASSERT_EQ(t.submit(1, req(local_op::write, 8192, 8192, 1), deep, std::vector<uint8_t>(8192, 3)), 0);
    const auto recs = records(t.take_outbox());
    const uint64_t id = recs.back().in.unique;
    uint8_t* buf = read_buffer(table, id, 8192);
    EXPECT_EQ(buf != nullptr, c.read && c.in_table);
    std::vector<uint8_t> put(8192);
    for (size_t i = 0; i < put.size(); ++i) put[i] = static_cast<uint8_t>(i * 13 + 5);
    if (buf != nullptr) memcpy(buf, put.data(), put.size());
    auto rep = message(fuse_out_header{c.reply_len, c.error, id});
    ASSERT_TRUE(t.handles(rep.data(), rep.size()));
    std::string note;
    EXPECT_TRUE(t.on_message(rep.data(), rep.size(), copy_iov, note).empty()) << "no answer awaited";
    EXPECT_EQ(note.empty(), c.want == 0) << note;
    auto done = t.take_finished();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, 1u);
    EXPECT_EQ(done[0].status, c.want);
    if (c.want == 0) EXPECT_EQ(done[0].data, put);
    EXPECT_EQ(read_buffer(table, id, 8192), nullptr) << "out of the table once ended";
  }

  // Withdrawn when the daemon goes, published again (the same buffer) when
  // the next one takes the read.
  write_table table(4);
  io_table t;
  t.set_write_table(&table);
  ASSERT_EQ(t.submit(1, req(local_op::read, 0, 4096, 1), dev, {}), 0);
  const uint64_t id = records(t.take_outbox()).at(0).in.unique;
  uint8_t* const first = read_buffer(table, id, 4096);
  ASSERT_NE(first, nullptr);
  t.detach(1000);
  EXPECT_EQ(read_buffer(table, id, 4096), nullptr);
  EXPECT_EQ(table.published(), 0u);
  t.attach();
  EXPECT_EQ(records(t.take_outbox()).size(), 1u);
  EXPECT_EQ(read_buffer(table, id, 4096), first);
}

// Held back by the queue depth, a write is not in the table until its
// record goes.
TEST(KdrvIo, AHeldWriteEntersTheTableWhenItsRecordGoes) {
  write_table table;
  io_table t;
  t.set_write_table(&table);
  const device_info shallow{7, 4 * MiB, 1};
  ASSERT_EQ(t.submit(1, req(local_op::write, 0, 4096, 1), shallow, std::vector<uint8_t>(4096, 1)), 0);
  ASSERT_EQ(t.submit(1, req(local_op::write, 4096, 4096, 2), shallow, std::vector<uint8_t>(4096, 2)), 0);
  auto first = records(t.take_outbox());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(table.published(), 1u);
  std::string note;
  auto st = message(fuse_out_header{16, 0, first[0].in.unique});
  EXPECT_TRUE(t.on_message(st.data(), st.size(), copy_iov, note).empty());
  auto second = records(t.take_outbox());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(entry_bytes(table, second[0].in.unique), std::vector<uint8_t>(4096, 2));
  EXPECT_EQ(table.published(), 1u);
}

}  // namespace
}  // namespace kdrv

namespace kdrv {
namespace {

// The daemon's channel closes with requests in flight and held: they wait,
// with those made while no daemon is there, and the next daemon gets them
// in the order they were first sent (same ids), then the held ones; what
// waits past the limit ends -EIO; a daemon's answer ends one as before.
TEST(KdrvIo, RequestsOutliveTheDaemonUntilTheWaitLimit) {
  struct Case {
    const char* name;
    uint64_t attach_at;  // ms after the close; 0: never attaches
    uint64_t look_at;    // ms after the close the table expires what waited
  };
  const Case cases[] = {
      {"the next daemon takes them in their order", 5000, 5000},
      {"just under the limit they still wait", 0, 59999},
      {"at the limit every waiting request ends -EIO", 0, 60000},
      {"a daemon that came in time keeps them past the limit", 1000, 70000},
  };
  constexpr uint64_t close_at = 1000, limit = 60000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_table t;
    for (uint64_t tag = 1; tag <= 3; ++tag)
      ASSERT_EQ(t.submit(9, req(local_op::discard, tag * 4096, 4096, tag), dev, {}), 0);
    const auto first = records(t.take_outbox());
    ASSERT_EQ(first.size(), 2u);  // queue depth 2: tag 3 held
    t.detach(close_at);
    EXPECT_FALSE(t.attached());
    EXPECT_TRUE(t.take_finished().empty()) << "nothing fails at the close";
    // Made while no daemon is there: waits too, and nothing is sent.
    ASSERT_EQ(t.submit(9, req(local_op::write, 0, 4096, 4), dev, std::vector<uint8_t>(4096, 1)), 0);
    EXPECT_TRUE(t.take_outbox().empty());
    EXPECT_EQ(t.waiting(), 4u);
    EXPECT_EQ(t.first_wait(), close_at);
    if (c.attach_at != 0) {
      t.expire(close_at + c.attach_at, limit);
      t.attach();
    }
    t.expire(close_at + c.look_at, limit);
    auto done = t.take_finished();
    if (c.attach_at == 0) {
      const bool over = c.look_at >= limit;
      EXPECT_EQ(done.size(), over ? 4u : 0u);
      for (const auto& d : done) EXPECT_EQ(d.status, -EIO);
      EXPECT_EQ(t.waiting(), over ? 0u : 4u);
      continue;
    }
    EXPECT_TRUE(done.empty());
    // The two in flight at the close, as they were, then the held ones as
    // the queue depth frees.
    auto again = records(t.take_outbox());
    ASSERT_EQ(again.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(again[i].in.unique, first[i].in.unique);
      EXPECT_EQ(again[i].rdwr.offset, first[i].rdwr.offset);
    }
    std::string note;
    auto reply = message(fuse_out_header{16, 0, again[0].in.unique});
    ASSERT_TRUE(t.handles(reply.data(), reply.size()));
    t.on_message(reply.data(), reply.size(), copy_iov, note);
    done = t.take_finished();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, 1u);
    EXPECT_EQ(done[0].status, 0);
    auto rest = records(t.take_outbox());
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].rdwr.offset, 3 * 4096u) << "the held discard before the write made during the wait";
  }
}

// A read reply whose data cannot be copied: when the daemon is gone (its
// buffers with it) the read waits for the next daemon and is sent to it
// again; any other failed copy ends the read -EIO.
TEST(KdrvIo, AReadReplyCutByTheDaemonsDeathWaitsForTheNextDaemon) {
  struct Case {
    const char* name;
    long copy_rc;
    bool waits;
  };
  const Case cases[] = {
      {"the daemon is gone", -ESRCH, true},
      {"a bad buffer address", -EFAULT, false},
      {"a short copy", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_table t;
    ASSERT_EQ(t.submit(1, req(local_op::read, 8192, 4096, 5), dev, {}), 0);
    const auto sent = records(t.take_outbox());
    ASSERT_EQ(sent.size(), 1u);
    std::vector<uint8_t> src(4096, 0x5a);
    iovec from{src.data(), src.size()};
    auto rep = message(fuse_out_header{16 + 4096, 0, sent[0].in.unique}, from);
    std::string note;
    const mover failing = [&](bool, const iovec*, int, const iovec*, int) { return c.copy_rc; };
    t.on_message(rep.data(), rep.size(), failing, note);
    EXPECT_NE(note, "") << "a failed copy is logged";
    auto done = t.take_finished();
    if (!c.waits) {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].status, -EIO);
      continue;
    }
    EXPECT_TRUE(done.empty());
    t.detach(1000);
    EXPECT_EQ(t.waiting(), 1u);
    t.attach();
    const auto again = records(t.take_outbox());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].in.unique, sent[0].in.unique);
    EXPECT_EQ(again[0].rdwr.offset, 8192u);
    auto rep2 = message(fuse_out_header{16 + 4096, 0, again[0].in.unique}, from);
    t.on_message(rep2.data(), rep2.size(), copy_iov, note);
    done = t.take_finished();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, 0);
    EXPECT_EQ(done[0].data, src);
  }
}

// The init message carries the pending records behind its devices; its
// length field counts only the init part, as the daemon checks it.
TEST(KdrvIo, InitMessageCarriesThePendingRecords) {
  session s(10, {{1, 0, 42, 4 * MiB}}, init_mode::message);
  EXPECT_EQ(s.init_record_room(), (max_devices - 1) * sizeof(tqd_dev_id) / sizeof(tqd::rdwr_in));
  io_table t;
  for (uint64_t tag = 1; tag <= 2; ++tag) ASSERT_EQ(t.submit(9, req(local_op::discard, 0, 4096, tag), dev, {}), 0);
  const auto recs = t.take_outbox(s.init_record_room());
  const auto msg = s.on_connect(recs);
  fuse_in_header h;
  memcpy(&h, msg.data(), sizeof(h));
  EXPECT_EQ(h.opcode, tqd::TQD_INIT);
  EXPECT_EQ(h.len, tqd::init_message_head + sizeof(tqd_dev_id));
  ASSERT_EQ(msg.size(), h.len + 2 * sizeof(tqd::rdwr_in));
  EXPECT_EQ(memcmp(msg.data() + h.len, recs.data(), recs.size()), 0);
  EXPECT_EQ(session(10, {}, init_mode::ioctl).init_record_room(), 0u) << "the init ioctl carries no records";
}

}  // namespace
}  // namespace kdrv
