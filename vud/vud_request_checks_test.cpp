// Checks of the native-volume target messages: writes whose lengths do not
// match what the message holds, that exceed the store's largest write or
// whose data is not whole aligned blocks never reach the store; reads split
// into store reads; snapshots of a device onto its own id refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "vud/vud_request_checks.h"

namespace {

namespace tqv = repl::target::tqv;
constexpr size_t bs = 4096;
// This is 256 blocks. The tests place one write exactly on the limit and another one block above
// it.
constexpr uint32_t kMaxWrite = 1 << 20;
const net::node_id kFrom(2);

// Memory from aligned_alloc must go back through free; the default deleter of unique_ptr would use
// delete.
struct aligned_deleter {
  void operator()(uint8_t* p) const { free(p); }
};
using pages = std::unique_ptr<uint8_t, aligned_deleter>;
pages alloc_pages(size_t n) {
  // The size is a multiple of the alignment, as aligned_alloc asks. The pages are then zeroed, so
  // bytes a test does not write have a known value.
  auto* p = static_cast<uint8_t*>(aligned_alloc(bs, n * bs));
  std::memset(p, 0, n * bs);
  return pages(p);
}

// A proxied write as the transport delivers it: the head (with its
// timestamp ranges) and checksums in one iovec, the data either right after
// them (placed to start on a block) or in page iovecs of its own.
struct write_msg {
  // The defaults describe a valid two-block write. A test changes these fields before build(),
  // which derives everything below from them; check() needs build() to have run, as body is null
  // until then. The iovecs point into mem, so they live only as long as this object.
  uint32_t targets = 2;
  uint64_t offset = 8 * bs;
  int32_t size = 2 * bs;
  uint32_t flags = 0;
  std::vector<int64_t> ranges;  // lengths of timestamp ranges; none: a plain timestamp
  bool inline_data = true;
  // Set by build().
  pages mem;
  std::vector<iovec> iov;
  uint8_t* body = nullptr;
  size_t contig = 0;
  size_t head = 0;

  bool discard() const { return (flags >> net::req_flag_discard_bit) & 1; }
  // The guard keeps a negative size from turning into a huge block count in the cast.
  uint32_t blocks() const { return size > 0 ? uint32_t(size) / bs : 0; }

  // The spoil function runs last, on a finished message, so it can make the bytes, the iovecs and
  // contig disagree. Nothing is recomputed after it.
  void build(std::function<void(write_msg&)> spoil = {}) {
    head = net::write_proxy_req::head_size(targets, ranges.size());
    const size_t sums = discard() ? 0 : 4 * size_t(blocks());
    const size_t data = discard() ? 0 : size_t(std::max(size, 0));
    // The body sits so that what follows its checksums starts on a block.
    const size_t lead = (bs - (head + sums) % bs) % bs;
    // The lead makes lead + head + sums a multiple of a block, so the data starts on one. The two
    // extra pages cover the remainder the division drops and leave slack, which the case that
    // moves the message four bytes on writes into.
    mem = alloc_pages((lead + head + sums + data) / bs + 2);
    body = mem.get() + lead;
    std::vector<uint32_t> t(targets);
    for (uint32_t i = 0; i < targets; ++i) t[i] = i + 1;
    std::vector<net::TimestampRange> rs;
    for (int64_t l : ranges) rs.push_back(net::TimestampRange{net::Timestamp{3, 9, net::node_id(1), 0}, io::len(l)});
    // Built on an aligned copy: the body itself may be only 4-aligned.
    std::vector<uint64_t> tmp((head + 7) / 8);
    // The constructor chosen decides what follows the fixed part of the body: a single timestamp,
    // or the list of ranges with its count.
    if (ranges.empty())
      new (tmp.data()) net::write_proxy_req(MsgId::write_proxy, 7, net::node_id(1), t.begin(), t.end(), 5,
                                            io::off(offset), io::len32(size), flags, 0,
                                            net::Timestamp{3, 9, net::node_id(1), 0});
    else
      new (tmp.data()) net::write_proxy_req(MsgId::write_proxy, 7, net::node_id(1), t.begin(), t.end(), 5,
                                            io::off(offset), io::len32(size), flags, 0, rs.begin(), rs.end());
    // Only head bytes are taken, leaving out the padding that rounded the copy up to 8-byte words.
    std::memcpy(body, tmp.data(), head);
    // The values are just the block numbers. The check locates the checksums but never compares
    // them with the data, so any values would do.
    for (uint32_t i = 0; i < blocks() && !discard(); ++i) std::memcpy(body + head + 4 * i, &i, 4);
    // A discard takes this branch whatever inline_data says; its sums and data are 0, so the iovec
    // holds the head alone.
    if (discard() || inline_data) {
      iov = {iovec{body, head + sums + data}};
      contig = head + sums + data;
    } else {
      // The data still lies right behind the checksums in memory, but each block is described by
      // its own iovec and contig ends at the checksums. The check must therefore go by the iovecs
      // and not by what happens to be adjacent.
      iov = {iovec{body, head + sums}};
      contig = head + sums;
      for (uint32_t i = 0; i < blocks(); ++i) iov.push_back(iovec{body + head + sums + i * bs, bs});
    }
    if (spoil) spoil(*this);
  }
  tq::Status check(tqv::write_layout& out) const {
    return tqv::check_write(body, contig, iov.data(), int(iov.size()), kMaxWrite, kFrom, out);
  }
};

TEST(VudWriteCheck, WellFormedWritesAndWhereTheirPartsAre) {
  {
    SCOPED_TRACE("data after the checksums");
    write_msg m;
    m.build();
    tqv::write_layout l;
    ASSERT_TRUE(m.check(l).is_ok());
    EXPECT_EQ(l.blocks, 2u);
    EXPECT_EQ(l.source, net::node_id(1));
    EXPECT_EQ(l.chksum, m.body + m.head);
    ASSERT_EQ(l.data.size(), 1u);
    // Two blocks have two 4-byte checksums, so the data starts 8 bytes after the head.
    EXPECT_EQ(l.data[0].iov_base, m.body + m.head + 8);
    EXPECT_EQ(l.data[0].iov_len, 2 * bs);
    EXPECT_EQ(l.body.ts_.time_, 9u);
  }
  {
    SCOPED_TRACE("data in pages, two timestamp ranges");
    write_msg m;
    m.size = 3 * bs;
    m.inline_data = false;
    m.ranges = {bs, 2 * bs};
    m.build();
    tqv::write_layout l;
    ASSERT_TRUE(m.check(l).is_ok());
    ASSERT_EQ(l.data.size(), 3u);
    // Entry 0 of the message holds the head and checksums, hence the shift by one. The layout
    // points at the message's own pages, with no copy made.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(l.data[i].iov_base, m.iov[i + 1].iov_base);
    EXPECT_EQ(l.body.num_timestamps_, 2u);
  }
  {
    SCOPED_TRACE("a discard of 1 GiB: no data, no checksums, no write limit");
    write_msg m;
    // 2^30 / 4096 gives the 262144 blocks expected below. The size is far above kMaxWrite and
    // passes because the limit is tested only for writes that carry data.
    m.size = 1 << 30;
    m.flags = 1u << net::req_flag_discard_bit;
    m.build();
    tqv::write_layout l;
    ASSERT_TRUE(m.check(l).is_ok());
    EXPECT_EQ(l.chksum, nullptr);
    EXPECT_TRUE(l.data.empty());
    EXPECT_EQ(l.blocks, 262144u);
  }
  {
    SCOPED_TRACE("the largest write");
    write_msg m;
    // Exactly the limit must pass, as the check refuses only what is larger.
    m.size = kMaxWrite;
    m.inline_data = false;
    m.build();
    tqv::write_layout l;
    EXPECT_TRUE(m.check(l).is_ok());
  }
}

// Each of these reached the store (or copied bytes past the message into
// the volume) when the message's own counts were trusted.
TEST(VudWriteCheck, MalformedWritesAreRefused) {
  // An empty function means no change at that stage, so a row can alter the inputs of build(), its
  // result, or both.
  struct row {
    const char* what;
    std::function<void(write_msg&)> setup;  // before build
    std::function<void(write_msg&)> spoil;  // after build
  };
  // Overwrites four bytes at an offset from the start of the read/write body. The rows use 0 for
  // the size and 28 for the count of ranges. It copies bytes because the body may not be aligned
  // for a wider store.
  auto set_body32 = [](write_msg& m, size_t at, uint32_t v) {
    std::memcpy(m.body + net::write_proxy_req::body_offset(m.targets) + at, &v, 4);
  };
  // Several rows keep the other totals right so that the intended rule is the one reached. The
  // short page iovec has 512 + 4096 + 3584 = 8192 bytes, the correct sum, and fails only on whole
  // blocks. Ranges of 4608 and 3584 also add up to 8192, but the first is off the grid. The
  // wrapping offset is 2^64 - 4096, which is itself on a block.
  const row rows[] = {
      {"above the store's largest write", [](write_msg& m) { m.size = kMaxWrite + bs, m.inline_data = false; }, {}},
      {"size_ larger than the data the message holds",
       {},
       [&](write_msg& m) {
         // The checksums would now take 12 bytes and the data 12288, but the iovec has only 8 +
         // 8192 bytes after the head, so the data size test refuses it.
         set_body32(m, 0, 3 * bs);  // three blocks said, two there
       }},
      {"paged data short of size_", [](write_msg& m) { m.inline_data = false; }, [](write_msg& m) { m.iov.pop_back(); }},
      {"paged data past size_",
       [](write_msg& m) { m.inline_data = false; },
       [](write_msg& m) { m.iov.push_back(m.iov.back()); }},
      {"data not on a block boundary",
       {},
       [](write_msg& m) {
         // The same message four bytes further on.
         std::memmove(m.body + 4, m.body, m.contig);
         // Body and iovec move together and contig stays the same, so every length still agrees
         // and only the alignment of the data is wrong.
         m.body += 4;
         m.iov = {iovec{m.body, m.contig}};
       }},
      {"a page iovec that is not whole blocks",
       [](write_msg& m) { m.inline_data = false; },
       [](write_msg& m) { m.iov[1].iov_len = 512, m.iov.push_back(iovec{m.iov[2].iov_base, bs - 512}); }},
      {"timestamp ranges that do not cover the write", [](write_msg& m) { m.ranges = {bs}; }, {}},
      {"a timestamp range off the block grid", [](write_msg& m) { m.ranges = {bs + 512, bs - 512}; }, {}},
      {"a count of ranges past the message", {}, [&](write_msg& m) { set_body32(m, 28, 0xFFFFFFFFu); }},
      {"six targets", {}, [](write_msg& m) { std::memset(m.body + 20, 6, 1); }},
      {"a size that is not whole blocks", {}, [&](write_msg& m) { set_body32(m, 0, 2 * bs - 1); }},
      {"no data at all", {}, [&](write_msg& m) { set_body32(m, 0, 0); }},
      {"an offset off the block grid", [](write_msg& m) { m.offset = 8 * bs + 512; }, {}},
      {"a range that wraps", [](write_msg& m) { m.offset = ~uint64_t(bs - 1); }, {}},
      {"checksums past the body", {}, [](write_msg& m) { m.contig = m.head + 4, m.iov[0].iov_len = m.head + 4; }},
      {"a discard that carries data",
       [](write_msg& m) { m.flags = 1u << net::req_flag_discard_bit; },
       [](write_msg& m) { m.iov.push_back(iovec{m.mem.get(), bs}); }},
      {"a body outside its iovecs", {}, [](write_msg& m) { m.iov[0].iov_base = m.mem.get() + 3 * bs; }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    write_msg m;
    if (r.setup) r.setup(m);
    m.build(r.spoil);
    tqv::write_layout l;
    // All rows expect the same status; the reason for a refusal shows only in the logged line.
    EXPECT_EQ(m.check(l), tq::Status::invalid_value);
  }
}

TEST(VudReadCheck, ReadsAreWholeBlocksSplitIntoStoreReads) {
  using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct row {
    uint64_t offset, size;
    uint32_t max_read;
    ranges want;  // in blocks
  };
  // In the second row 512 KiB is 128 blocks, so 258 blocks from block 1 on split at 129 and 257
  // and leave a last piece of two.
  const row rows[] = {
      {0, 3 * bs, 1 << 20, {{0, 3}}},
      {bs, (1 << 20) + 2 * bs, 1 << 19, {{1, 129}, {129, 257}, {257, 259}}},
      {0, 3 * bs, 6000, {{0, 1}, {1, 2}, {2, 3}}},  // down to whole blocks
      {0, 2 * bs, 100, {{0, 1}, {1, 2}}},          // one block at least
      {0, 2 * bs, 2 * bs, {{0, 2}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.max_read);
    ranges got;
    for (const io::range& x : tqv::split_read(r.offset, r.size, r.max_read))
      got.emplace_back(x.start().to_ulong() / bs, x.end().to_ulong() / bs);
    EXPECT_EQ(got, r.want);
  }

  struct bad {
    const char* what;
    uint64_t offset;
    int32_t size;
  };
  // The last case is 259 blocks, one over the limit, and still fits a 32-bit size. The wrapping
  // offset is a multiple of a block, so it gets past the grid test.
  for (const bad& b : {bad{"no blocks", 0, 0}, bad{"a partial block", 0, 512}, bad{"negative", 0, -4096},
                       bad{"off the grid", 100, 4096}, bad{"wraps", ~uint64_t(bs - 1), 4096},
                       bad{"more blocks than any sender reads", 0, int32_t((tqv::max_read_blocks + 1) * bs)}}) {
    SCOPED_TRACE(b.what);
    // The same offset and size go through both read checks, because each makes its own calls to
    // the range and size tests.
    const net::rdwr_req rr(MsgId::read, 7, 5, io::off(b.offset), io::len32(b.size), 0, 0, net::Timestamp{});
    net::rdwr_req_body out;
    EXPECT_EQ(tqv::check_read(reinterpret_cast<const uint8_t*>(&rr), sizeof(rr), kFrom, out),
              tq::Status::invalid_value);
    const net::read_clone_req rc(7, 5, 6, io::off(b.offset), io::len32(b.size), net::Timestamp{});
    dm::dev_id clone = 0;
    EXPECT_EQ(tqv::check_read_clone(reinterpret_cast<const uint8_t*>(&rc), sizeof(rc), kFrom, out, clone),
              tq::Status::invalid_value);
  }
  const net::rdwr_req rr(MsgId::read, 7, 5, io::off(16 * bs), io::len32(4 * bs), 0, 0, net::Timestamp{});
  net::rdwr_req_body out;
  ASSERT_TRUE(tqv::check_read(reinterpret_cast<const uint8_t*>(&rr), sizeof(rr), kFrom, out).is_ok());
  EXPECT_EQ(out.offset_.to_ulong(), 16 * bs);
  // 258 blocks is the largest read accepted, the other side of the 259-block case above.
  const net::rdwr_req most(MsgId::read, 7, 5, io::off(0), io::len32(tqv::max_read_blocks * bs), 0, 0, net::Timestamp{});
  EXPECT_TRUE(tqv::check_read(reinterpret_cast<const uint8_t*>(&most), sizeof(most), kFrom, out).is_ok());
  // The length must match exactly, so a body one byte short is refused before any of it is loaded.
  EXPECT_EQ(tqv::check_read(reinterpret_cast<const uint8_t*>(&rr), sizeof(rr) - 1, kFrom, out),
            tq::Status::invalid_value);
  // Device 5 and snapshot 6 differ, so the id checked below shows which of the two was handed out.
  const net::read_clone_req rc(7, 5, 6, io::off(2 * bs), io::len32(bs), net::Timestamp{});
  dm::dev_id clone = 0;
  ASSERT_TRUE(tqv::check_read_clone(reinterpret_cast<const uint8_t*>(&rc), sizeof(rc), kFrom, out, clone).is_ok());
  EXPECT_EQ(clone, 6u);
  EXPECT_EQ(out.size_.to_int(), int32_t(bs));
}

TEST(VudCloneCheck, BothFormsAndASnapshotOfItself) {
  const net::Timestamp ts{4, 11, net::node_id(1), 0};
  const net::clone_req now(MsgId::clone, 7, 5, 9, true, ts);
  const net::v2::clone_req old(MsgId::clone, 7, 5, 9, true);
  // The length passed is the size of the struct given, so the type of the argument alone selects
  // the form.
  auto check = [](const auto& body, bool resume, net::clone_req& out) {
    return tqv::check_clone(reinterpret_cast<const uint8_t*>(&body), sizeof(body), resume, kFrom, out);
  };
  net::clone_req out;
  ASSERT_TRUE(check(now, true, out).is_ok());
  EXPECT_EQ(out.ts_, ts);
  EXPECT_EQ(out.clone_dev_id_, 9u);
  ASSERT_TRUE(check(old, false, out).is_ok());
  // The same out held a timestamp from the call before, so this also shows that a successful check
  // replaces the whole request.
  EXPECT_EQ(out.ts_, net::Timestamp{}) << "the older form has no timestamp";
  EXPECT_TRUE(out.readonly_);
  // A body of the other form is served by its size, never read past.
  ASSERT_TRUE(check(old, true, out).is_ok());
  EXPECT_EQ(out.dev_id_, 5u);

  // Both forms are tried with the capability on and off, since a form that does not match is only
  // warned about and must still reach the test of the ids.
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume);
    EXPECT_EQ(check(net::clone_req(MsgId::clone, 7, 5, 5, true, ts), resume, out), tq::Status::invalid_value);
    EXPECT_EQ(check(net::v2::clone_req(MsgId::clone_restore, 7, 5, 5, false), resume, out),
              tq::Status::invalid_value);
  }
  // 50 bytes lies between the two forms of 40 and 64, so the length alone gets it refused and the
  // content is not looked at.
  uint8_t odd[50] = {};
  EXPECT_EQ(tqv::check_clone(odd, sizeof(odd), true, kFrom, out), tq::Status::invalid_value);
}

}  // namespace
