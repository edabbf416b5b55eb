// The write log's bytes: the log's own structures against the test builder
// (and both against literal bytes), and which page checksums are accepted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fsstore/log.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "runtime/checksum.h"
#include "runtime/crc32c.h"

namespace {

using log_test::report_recorder;

// Copies an object's first n bytes as they lie in memory, padding included, so it suits only
// layouts without gaps.
template <class T>
std::vector<uint8_t> bytes_of(const T& v, size_t n = sizeof(T)) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  return std::vector<uint8_t>(p, p + n);
}

// Turns pairs of hex digits into bytes, skipping spaces: "4C 4F" gives 0x4C, 0x4F. Two characters
// are taken at a time, so a digit without its partner is not supported.
std::vector<uint8_t> hex(const char* s) {
  std::vector<uint8_t> out;
  for (const char* p = s; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(uint8_t(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Compares struct, builder and literal bytes, so that an error shared by the struct and the
// builder still shows against the literal.
TEST(LogFormat, FileHeader) {
  Log::DiskHeaderPage page{};
  page.hdr_ = {Log::magic, Log::version_, 0x100000};
  const auto built = log_test::file_header(8, 0x100000);
  EXPECT_EQ(bytes_of(page), built);
  EXPECT_EQ(std::vector<uint8_t>(built.begin(), built.begin() + 16),
            hex("4C 4F 47 00 08 00 00 00 00 00 10 00 00 00 00 00"));
  // 4096 bytes less the 16 of the header leave 4080, all zero.
  EXPECT_EQ(std::count(built.begin() + 16, built.end(), 0), 4080);
}

TEST(LogFormat, PageHeaders) {
  struct Case {
    uint32_t version;
    const char* golden;
  };
  // The version is the top byte of the first word, so it comes fourth on disk. Then follow used
  // (0x10 or 0x20, the header's own size) and the page LSN 0x3000, lowest byte first.
  const Case cases[] = {
      {5, "4C 4F 47 05 10 00 00 00 00 30 00 00 00 00 00 00"},
      {6, "4C 4F 47 06 20 00 00 00 00 30 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {8, "4C 4F 47 08 20 00 00 00 00 30 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Built in place over bytes that are not zero, as in a reused ring slot.
    alignas(8) uint8_t slot[64];
    // With 0xEE underneath, a field the constructor forgets to set shows up in the comparison, and
    // so does a write past the header.
    memset(slot, 0xEE, sizeof slot);
    auto* h = new (slot) Log::PageHeader(log_fmt::page_magic, c.version, 0x3000);
    const log_test::page built(4096, c.version, 0x3000);
    // Cut to h->size(), not sizeof: the struct is 32 bytes for every version, but only 16 of them
    // belong to a version-5 header.
    const std::vector<uint8_t> mine(slot, slot + h->size());
    EXPECT_EQ(mine, std::vector<uint8_t>(built.data(), built.data() + built.header_size()));
    EXPECT_EQ(mine, hex(c.golden));
    // A version-5 header leaves the bytes after its 16 alone.
    EXPECT_EQ(slot[h->size()], 0xEE);
    EXPECT_EQ(h->magic(), log_fmt::page_magic);
    EXPECT_EQ(h->version(), c.version);
    EXPECT_EQ(h->page_lsn(), 0x3000u);
    // A new page already counts its header as used, so the first record goes right after it.
    EXPECT_EQ(h->used(), h->size());
    EXPECT_EQ(h->checksum(), 0u);
    h->update_csum(0xABCD);
    EXPECT_EQ(h->checksum(), c.version >= 6 ? 0xABCDu : 0u);
    if (c.version < 6) {
      // Offset 16 is where csum_ lies in the struct; in a version-5 page the first record starts
      // there, so update_csum() must not store.
      EXPECT_EQ(slot[16], 0xEE);
    }
  }
}

TEST(LogFormat, RecordWord) {
  using RT = Log::RecordType;
  struct Case {
    RT type;
    bool more, commit, no_csum;
    uint32_t word;
  };
  // The more bit is bit 0 and the type field starts at bit 1, so each type value appears doubled:
  // user_data, 5, gives 0x0A, and 0x0B with more. By the same shift the no-checksum flag becomes
  // 0x40000000 and the commit flag 0x80000000; all three on user_data give 0xC000000B.
  const Case cases[] = {
      {RT::user_data, false, false, false, 0x0000000A},
      {RT::user_data, true, false, false, 0x0000000B},
      {RT::fragment, true, false, true, 0x40000005},
      {RT::timestamp, false, true, false, 0x80000008},
      {RT::user_data, true, true, true, 0xC000000B},
      {RT::fsync_done, false, false, false, 0x00000014},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const Log::Record r(c.type, 77, 0x1122334455667788ull, c.more, c.commit, c.no_csum);
    const auto built = log_test::record_header(uint32_t(c.type), 77, 0x1122334455667788ull, c.more, c.commit,
                                               c.no_csum);
    EXPECT_EQ(bytes_of(r), built);
    EXPECT_EQ(log_test::record_word(uint32_t(c.type), c.more, c.commit, c.no_csum), c.word);
    EXPECT_EQ(log_test::get32(built.data()), c.word);
    // The rest of the header is the same in every case: length 77 is 0x4D, then the transaction
    // id, lowest byte first.
    EXPECT_EQ(std::vector<uint8_t>(built.begin() + 4, built.end()), hex("4D 00 00 00 88 77 66 55 44 33 22 11"));
    // Read back from the bytes: the flags come off the type.
    Log::Record back(RT::invalid, 0, 0, false, false, false);
    memcpy(&back, built.data(), sizeof back);
    EXPECT_EQ(back.get_type(), c.type);
    EXPECT_EQ(back.more(), c.more);
    EXPECT_EQ(back.commit(), c.commit);
    EXPECT_EQ(back.no_checksum(), c.no_csum);
    // Clears the type and both flags but leaves the more bit, so a reader can still tell that
    // another piece follows.
    back.invalidate();
    EXPECT_EQ(back.get_type(), RT::invalid);
    EXPECT_EQ(back.more(), c.more);
  }
}

TEST(LogFormat, PadAndCommitRecords) {
  log_test::page built(4096, 8, 0);
  built.piece(log_test::t_user_data, std::string(1000, 'u'), 5).commit(5).pad();
  // Page header 32, then a piece of 16 + 1000, then a commit of 16: the commit is at 1048 and the
  // pad at 1064.
  const uint32_t pad_at = 32 + 1016 + 16;
  const Log::Record commit = log_fmt::commit_record(5);
  // The pad's length is 4096 - 1064 - 16 = 3016, or 0x0BC8. The subtraction is unsigned, so
  // pad_record() needs at least 16 free bytes, or the length wraps.
  const Log::Record pad = log_fmt::pad_record(4096, pad_at);
  EXPECT_EQ(bytes_of(commit), std::vector<uint8_t>(built.data() + 1048, built.data() + 1064));
  EXPECT_EQ(bytes_of(pad), std::vector<uint8_t>(built.data() + pad_at, built.data() + pad_at + 16));
  // The commit type 3 appears doubled as 6. A commit record is known by its type and does not
  // carry the commit flag.
  EXPECT_EQ(bytes_of(commit), hex("06 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00"));
  EXPECT_EQ(bytes_of(pad), hex("02 00 00 00 C8 0B 00 00 FF FF FF FF FF FF FF FF"));
  EXPECT_EQ(built.used(), 4096u);  // the pad fills the page
  // With fewer than 16 bytes left no pad is written.
  log_test::page full(4096, 8, 0);
  // A payload of 4033 bytes fills the page to 4081 and leaves 15, one too few for a record header.
  full.piece(log_test::t_user_data, std::string(4096 - 32 - 16 - 15, 'u'), 6).pad();
  EXPECT_EQ(full.used(), 4096u - 15);
}

// The builder's framing of logical records, which the append and replay
// tests of the log compare against.
TEST(LogFormat, BuilderFraming) {
  {  // 5000 bytes at the start of a fresh version-8 page
    log_test::stream s(4096, 8, 0);
    // The first page has room for 4096 - 32 - 16 = 4048 payload bytes; the other 952 go to the
    // second page behind a header of their own.
    s.record(log_test::t_user_data, std::string(5000, 'a'), 9);
    ASSERT_EQ(s.pages().size(), 2u);
    auto& p0 = s.pages()[0];
    auto& p1 = s.pages()[1];
    // Only the first piece keeps the record's type, here with the more bit set; the continuation
    // is a fragment, and the last one has more clear.
    EXPECT_EQ(log_test::get32(p0.data() + 32), log_test::record_word(log_test::t_user_data, true, false, false));
    EXPECT_EQ(log_test::get32(p0.data() + 36), 4048u);
    EXPECT_EQ(log_test::get32(p1.data() + 32), log_test::record_word(log_test::t_fragment, false, false, false));
    EXPECT_EQ(log_test::get32(p1.data() + 36), 952u);
    EXPECT_EQ(s.lsn(), 4096u + 32 + 16 + 952);
  }
  {  // a 24-byte checksummed prefix
    log_test::stream s(4096, 8, 0);
    // The last argument splits the record: 24 bytes go in the first piece and the other 76 in a
    // fragment flagged no-checksum, although all would fit in one piece.
    s.record(log_test::t_user_data, std::string(100, 'b'), 9, false, 24);
    auto& p = s.pages()[0];
    EXPECT_EQ(log_test::get32(p.data() + 36), 24u);
    // The second piece starts after the first one's 16-byte header and 24 bytes of payload, 40
    // past the page header.
    EXPECT_EQ(log_test::get32(p.data() + 32 + 40), log_test::record_word(log_test::t_fragment, false, false, true));
    EXPECT_EQ(log_test::get32(p.data() + 32 + 44), 76u);
  }
  {  // exactly 16 bytes left: a header-only first piece; 15: the next page
    log_test::stream s(4096, 8, 0);
    // 4032 payload bytes bring the page to 4080, which leaves room for just one header.
    s.record(log_test::t_user_data, std::string(4096 - 32 - 16 - 16, 'c'), 9);
    s.record(log_test::t_timestamp, std::string(10, 'd'), 9);
    EXPECT_EQ(log_test::get32(s.pages()[0].data() + 4080), log_test::record_word(log_test::t_timestamp, true, false, false));
    // A first piece of length 0 is valid: it carries the type and the more bit, and all 10 payload
    // bytes follow on the next page.
    EXPECT_EQ(log_test::get32(s.pages()[0].data() + 4084), 0u);
    EXPECT_EQ(log_test::get32(s.pages()[1].data() + 36), 10u);
    log_test::stream t(4096, 8, 0);
    t.record(log_test::t_user_data, std::string(4096 - 32 - 16 - 15, 'c'), 9);
    // record() returns the LSN at which the record starts, here right after the second page's
    // header. The first page keeps its 15 free bytes out of used().
    EXPECT_EQ(t.record(log_test::t_commit, "", 9), 4096u + 32);
    EXPECT_EQ(t.pages()[0].used(), 4096u - 15);
  }
}

// A version-8 page (a checksummed piece, a piece with a no-checksum tail, a
// commit) summed by the given rule.
log_test::page sample_page(uint32_t version, log_test::sum how) {
  log_test::page p(4096, version, 0x7000);
  // Pieces follow each other without alignment: with payloads of 61, 24 and 1003 bytes the headers
  // sit at 32, 109, 149 and 1168.
  p.piece(log_test::t_timestamp, std::string(61, 't'), 3);
  p.piece(log_test::t_user_data, std::string(24, 'h'), 3, true);
  p.piece(log_test::t_fragment, std::string(1003, 'd'), 3, false, false, true);
  p.commit(3);
  // Sealed last, because the sum has to cover all the pieces.
  p.seal(how);
  return p;
}

TEST(LogFormat, ChecksumOnWriteFollowsTheVersion) {
  // This log is never opened: the checksum functions work from the page and its header alone, so
  // the path need not exist.
  const Log log(Log::options{}, "/nonexistent");
  for (uint32_t v : {6u, 7u, 8u}) {
    SCOPED_TRACE(v);
    auto p = sample_page(v, log_test::sum::by_version);
    const auto& hdr = *reinterpret_cast<const Log::PageHeader*>(p.data());
    EXPECT_EQ(log.checksum_page(hdr, Log::get_page_checksum_instance(hdr)), p.checksum());
  }
  log_test::page v5(4096, 5, 0);
  // Version 5 has no checksum field, so there is no routine to return and callers must expect
  // null.
  EXPECT_EQ(Log::get_page_checksum_instance(*reinterpret_cast<const Log::PageHeader*>(v5.data())), nullptr);
}

TEST(LogFormat, PageChecksumAcceptance) {
  using log_test::sum;
  enum Change { none, checksummed_byte, unchecked_byte, header_byte };
  struct Case {
    uint32_t version;
    sum how;
    Change change;
    bool accepted;
  };
  // Version 8 takes CRC-32C alone, version 7 either per-piece rule, version 6 the old sum over
  // pieces or over the whole page, and version 5 accepts anything. Rows with a changed byte show
  // what each rule covers: a flip in the no-checksum piece passes unless the whole page is summed.
  const Case cases[] = {
      {8, sum::crc32c, none, true},
      {8, sum::crc32c, checksummed_byte, false},
      {8, sum::crc32c, header_byte, false},
      {8, sum::crc32c, unchecked_byte, true},
      {8, sum::old_per_piece, none, false},  // version 8 takes CRC-32C only
      {7, sum::old_per_piece, none, true},
      {7, sum::old_per_piece, checksummed_byte, false},
      {7, sum::old_per_piece, unchecked_byte, true},
      {7, sum::adler_per_piece, none, true},
      {7, sum::adler_per_piece, checksummed_byte, false},
      {7, sum::adler_per_piece, unchecked_byte, true},
      {7, sum::crc32c, none, false},
      {7, sum::old_whole_page, none, false},
      {6, sum::old_whole_page, none, true},
      {6, sum::old_whole_page, checksummed_byte, false},
      {6, sum::old_whole_page, unchecked_byte, false},  // the whole page is covered
      {6, sum::old_per_piece, none, true},
      {6, sum::old_per_piece, checksummed_byte, false},
      {6, sum::old_per_piece, unchecked_byte, true},
      {6, sum::adler_per_piece, none, false},
      {5, sum::none, none, true},
      {5, sum::none, checksummed_byte, true},
  };
  const Log log(Log::options{}, "/nonexistent");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " rule " << int(c.how) << " change "
                                    << c.change);
    auto p = sample_page(c.version, c.how);
    const uint32_t stored = p.stored_checksum();
    // Piece 1 is the 24-byte user_data piece, which is summed.
    if (c.change == checksummed_byte) p.data()[p.payload_offset(1) + 5] ^= 1;
    // Piece 2 is the 1003-byte fragment flagged no-checksum, so byte 500 lies well inside it.
    if (c.change == unchecked_byte) p.data()[p.payload_offset(2) + 500] ^= 1;
    // The id fills the last 8 bytes of the 16-byte record header, just before the payload; record
    // headers are summed too.
    if (c.change == header_byte) p.data()[p.payload_offset(0) - 8] ^= 1;  // a txid byte
    report_recorder rec;
    testing::internal::CaptureStderr();
    const bool ok = log.verify_page_checksum(*reinterpret_cast<const Log::PageHeader*>(p.data()), 0x7000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(report_recorder::reports().empty());
      continue;
    }
    // Reported with the checksum of the version's own rule.
    const uint32_t expected = p.checksum(log_test::sum::by_version);
    char msg[128];
    // The LSN is printed in decimal, 28672 for 0x7000, and the two sums in hex.
    snprintf(msg, sizeof msg, "Log page checksum incorrect at lsn: %d, expected: %x found: %x", 0x7000, expected,
             stored);
    EXPECT_NE(err.find(log_test::log_line("ERROR", msg)), std::string::npos) << err;
    ASSERT_EQ(report_recorder::reports().size(), 1u);
    const auto& r = report_recorder::reports()[0];
    EXPECT_EQ(r.state, tq::node_err_metadata);
    EXPECT_EQ(r.alert, tq::node_alert_log_checksum_failure);
    EXPECT_EQ(r.lsn, 0x7000u);
    EXPECT_EQ(r.err, EIO);
  }
}

// Pages read back are outside input: pieces that run past used_, or used_
// past the page, are refused without reading outside the page.
TEST(LogFormat, DamagedPageLayoutIsRefused) {
  const Log log(Log::options{}, "/nonexistent");
  struct Case {
    const char* what;
    uint32_t used;
    uint32_t piece_len;
  };
  // The intact page uses 32 + 16 + 10 = 58 bytes. In the last case used is 65, which leaves 7
  // bytes after the piece, fewer than a 16-byte header.
  const Case cases[] = {
      {"used past the page", 8192, 10},
      {"used below the header", 8, 10},
      {"piece past used", 32 + 16 + 10, 5000},
      {"a partial piece header", 32 + 16 + 10 + 7, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_test::page p(4096, 8, 0);
    p.piece(log_test::t_user_data, std::string(10, 'x'), 1).seal();
    // used is the second word of the page header and the length the second word of the first
    // record header. Both are stored in each case, though mostly only one differs from the intact
    // page.
    log_test::put32(p.data() + 4, c.used);
    log_test::put32(p.data() + 32 + 4, c.piece_len);
    report_recorder rec;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(log.verify_page_checksum(*reinterpret_cast<const Log::PageHeader*>(p.data()), 0));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(report_recorder::reports().size(), 1u);
  }
}

// The builder's own checksum routines against the runtime's.
TEST(LogFormat, BuilderChecksumsMatchTheRuntime) {
  // Held as 64-bit words so that base is 8-byte aligned: starts 1 and 3 are then truly unaligned,
  // and 0 and 8 aligned. The furthest read ends at 8 + 300 = 308, within the 512 bytes.
  std::vector<uint64_t> words(64);
  auto* base = reinterpret_cast<uint8_t*>(words.data());
  // 37 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (size_t i = 0; i < 512; ++i) base[i] = uint8_t(i * 37 + 11);
  for (size_t start : {0u, 1u, 3u, 8u}) {
    for (size_t n : {0u, 5u, 16u, 23u, 100u, 300u}) {
      SCOPED_TRACE(testing::Message() << start << "+" << n);
      // A nonzero starting value also checks that a sum can be continued from an earlier one; with
      // n = 0 both sides must treat empty input alike.
      EXPECT_EQ(log_test::crc32c(0x1234, base + start, n), tq::crc32c::extend(0x1234, base + start, n));
      EXPECT_EQ(log_test::old_crc(0x55, base + start, n), tq::crc32c::update_raw_legacy(0x55, base + start, n));
      // The runtime's calculate() takes the starting value last, the builder's adler() first.
      EXPECT_EQ(log_test::adler(7, base + start, n),
                Checksum::instance_for_type(ChecksumType::adler32)->calculate(base + start, n, 7));
    }
  }
}

}  // namespace
