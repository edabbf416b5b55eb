/*
 * Checks the checksum objects against slow reference functions kept here and against fixed values.
 * Data reaches the objects by three routes: calculate takes one buffer and a running value,
 * calculate_block walks an iovec list and handles one value per 4096-byte block, and
 * first_bad_block returns the index of a differing block or -1. With its last argument false,
 * calculate_block fills the array; with true it compares, and a mismatch ends the process. The
 * algorithm chosen by set_instance is process-wide state, so the fixture puts CR32 back after each
 * test.
 */
#include "runtime/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/adler32_simd.h"

namespace {

constexpr size_t kBlock = 4096;

// ---- References written from the algorithms' definitions, sharing nothing
// with the code under test.

uint32_t ref_adler(uint32_t acc, const unsigned char* p, size_t n) {
  // The low half of acc is the byte sum and the high half is the sum of sums. For "abc" from 0, a
  // goes 97, 195, 294 and b goes 97, 292, 586, which packs to 0x024A0126. With n = 0 acc comes
  // back unchanged.
  uint32_t a = acc & 0xFFFF, b = acc >> 16;
  for (size_t i = 0; i < n; ++i) {
    // Reducing after each byte keeps both sums far below 32 bits, so no length can overflow them.
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// Starts from 0, not from the 1 that standard Adler-32 uses, which is why a block of zeros sums to
// 0.
uint32_t ref_adler_from0(const unsigned char* p, size_t n) { return ref_adler(0, p, n); }

// Works one bit at a time, lowest bit first. It neither presets nor inverts the register; the
// callers do that, so one loop serves both CRC polynomials.
uint32_t ref_reflected(uint32_t poly, uint32_t reg, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ ((reg & 1) ? poly : 0);
  }
  return reg;
}

// CR32: register from 0, result inverted.
uint32_t ref_cr32(const unsigned char* p, size_t n) { return ~ref_reflected(0xEDB88320u, 0, p, n); }
// CRHW: standard CRC-32C.
uint32_t ref_crhw(const unsigned char* p, size_t n) {
  return ~ref_reflected(0x82F63B78u, 0xFFFFFFFFu, p, n);
}

// Needs r between 1 and 31: with 0 the right shift would be by 32 bits, which is undefined. The
// callers here pass 1 to 18.
uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
uint32_t rd32(const unsigned char* p) {
  // Assembling the word from bytes gives a little-endian value on any host and needs no alignment.
  // The casts come before the shifts because a promoted int could overflow when shifted by 24.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// XXH32, seed 0, straight from the algorithm's description.
uint32_t ref_xxh32(const unsigned char* p, size_t n) {
  const uint32_t P1 = 2654435761u, P2 = 2246822519u, P3 = 3266489917u, P4 = 668265263u,
                 P5 = 374761393u;
  size_t i = 0;
  uint32_t h;
  if (n >= 16) {
    // The four lanes rely on unsigned wrap-around: both P1 + P2 and 0 - P1 are taken modulo 2^32.
    uint32_t v[4] = {P1 + P2, P2, 0, 0u - P1};
    // Consumes whole 16-byte stripes, one word per lane. i carries over to the tail loops, so a
    // 4096-byte block takes 256 stripes and leaves no tail.
    for (; i + 16 <= n; i += 16)
      for (int k = 0; k < 4; ++k) v[k] = rotl(v[k] + rd32(p + i + 4 * k) * P2, 13) * P1;
    h = rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18);
  } else {
    // Inputs under 16 bytes never touch the lanes, so "abc" goes from here straight to the byte
    // loop.
    h = P5;
  }
  h += static_cast<uint32_t>(n);
  // At most 15 bytes remain: up to three whole words are mixed first, then up to three single
  // bytes. Swapping the two loops would change the hash.
  for (; i + 4 <= n; i += 4) h = rotl(h + rd32(p + i) * P3, 17) * P4;
  for (; i < n; ++i) h = rotl(h + p[i] * P5, 11) * P1;
  h ^= h >> 15;
  h *= P2;
  h ^= h >> 13;
  h *= P3;
  h ^= h >> 16;
  return h;
}

// Ties a code to its enum value and its reference, so one loop body can test each algorithm. Where
// ref is null, a test either skips the entry or expects the output array to stay as it was.
struct Algo {
  const char* code;
  ChecksumType type;
  uint32_t (*ref)(const unsigned char*, size_t);  // null for "NONE"
};

// Leaves out crc16 and INVALID_CHECKSUM, because asking for those yields the CR32 object and would
// only repeat its row.
const Algo kSelectable[] = {
    {"NONE", ChecksumType::none, nullptr},
    {"AD32", ChecksumType::adler32, ref_adler_from0},
    {"CR32", ChecksumType::crc32, ref_cr32},
    {"CRHW", ChecksumType::sse4crc32, ref_crhw},
    {"XX32", ChecksumType::XXHASH, ref_xxh32},
};

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
  // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on each run
  // and a failure can be reproduced.
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// Shared setup for the tests below, which may change the process-wide algorithm or expect a child
// process to die.
class ChecksumTest : public testing::Test {
 protected:
  // In this style the death-test child starts the binary afresh and replays the test body up to
  // the fatal statement, instead of continuing from a bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Leaves the process-wide choice as the engine's default would.
  void TearDown() override {
    // Swallows the line that set_instance logs. Googletest allows one stderr capture at a time, so
    // a test must close its own before it returns.
    testing::internal::CaptureStderr();
    Checksum::set_instance(ChecksumType::crc32, false);
    testing::internal::GetCapturedStderr();
  }
};

// Must stay first in the file: nothing has selected an algorithm yet when
// the test binary runs this test alone (as CTest does).
TEST_F(ChecksumTest, BeforeSelectionTheInstanceIsCr32) {
  EXPECT_EQ(Checksum::instance()->type(), ChecksumType::crc32);
  // Compares pointers: the default is the very object that instance_for_type hands out, not an
  // equal copy.
  EXPECT_EQ(Checksum::instance(), Checksum::instance_for_type(ChecksumType::crc32));
}

TEST_F(ChecksumTest, CodesSpellTheirLetters) {
  const std::pair<ChecksumType, const char*> cases[] = {
      {ChecksumType::none, "NONE"},  {ChecksumType::adler32, "AD32"},
      {ChecksumType::crc32, "CR32"}, {ChecksumType::sse4crc32, "CRHW"},
      {ChecksumType::XXHASH, "XX32"}, {ChecksumType::crc16, "CR16"},
      {ChecksumType::INVALID_CHECKSUM, "INVL"}};
  for (const auto& [t, letters] : cases) {
    // Compares the bytes of the enum value as they lie in memory. On a little-endian machine the
    // first letter is therefore the lowest byte. Four bytes are compared, which leaves out the
    // string's terminator.
    auto v = static_cast<uint32_t>(t);
    EXPECT_EQ(std::memcmp(&v, letters, 4), 0) << letters;
  }
}

// Known values of each code: "abc" and a zero block, from the algorithms'
// published definitions.
TEST_F(ChecksumTest, KnownValuesAndZeroBlocks) {
  struct Case {
    const Checksum* c;
    ChecksumType type;
    uint32_t abc;
    uint32_t zero_block;
  };
  // The zero-block values follow from the starting registers. CR32 starts at 0, stays 0 over zero
  // bytes and is inverted to 0xFFFFFFFF, while CRHW starts from all ones and so ends on a less
  // regular value.
  const Case cases[] = {
      {Checksum::instance_for_type(ChecksumType::none), ChecksumType::none, 0, 0},
      {Checksum::instance_for_type(ChecksumType::adler32), ChecksumType::adler32, 0x024A0126, 0},
      {Checksum::instance_for_type(ChecksumType::crc32), ChecksumType::crc32, 0x359A672F,
       0xFFFFFFFF},
      {Checksum::instance_for_type(ChecksumType::sse4crc32), ChecksumType::sse4crc32, 0x364B3FB7,
       0x98F94189},
      {Checksum::instance_for_type(ChecksumType::XXHASH), ChecksumType::XXHASH, 0x32D153FF,
       0x475546F5},
  };
  std::vector<unsigned char> zeros(kBlock, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.type));
    EXPECT_EQ(c.c->type(), c.type);
    EXPECT_EQ(c.c->calculate("abc", 3, 0), c.abc);
    EXPECT_EQ(c.c->calculate(zeros.data(), kBlock, 0), c.zero_block);
    EXPECT_EQ(c.c->zero_checksum(), c.zero_block);
    // The table holds 256 copies of the zero-block value, enough for 1 MiB of zero blocks.
    ASSERT_EQ(c.c->zero_checksums().size(), 256u);
    for (auto v : c.c->zero_checksums()) EXPECT_EQ(v, c.zero_block);
  }
  // This object reports the same type as the regular CRHW one but has 0 as its zero checksum, so
  // type() alone cannot tell the two apart.
  const Checksum* old = Checksum::get_old_sse4crc32_instance();
  EXPECT_EQ(old->type(), ChecksumType::sse4crc32);
  EXPECT_EQ(old->zero_checksum(), 0u);
  EXPECT_NE(old, Checksum::instance_for_type(ChecksumType::sse4crc32));
}

// Values computed by Python's zlib (adler32(block, 0) and crc32(block,
// 0xFFFFFFFF)) over blocks whose byte i is ((i * 2654435761) mod 2^32 >> 13) & 255.
TEST_F(ChecksumTest, MatchesZlibFixture) {
  std::vector<unsigned char> data(3 * kBlock);
  // The product is formed in size_t and then cut to 32 bits, which is the mod 2^32 of the formula.
  // For i = 1, 0x9E3779B1 >> 13 is 0x4F1BB, so byte 1 is 0xBB.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>((static_cast<uint32_t>(i * 2654435761u) >> 13) & 0xFF);
  const uint32_t ad32[3] = {0x1613F6FF, 0xCFD6F7FB, 0x213FF8FF};
  // zlib inverts the running value on entry, so passing it 0xFFFFFFFF starts the register at 0, as
  // CR32 does.
  const uint32_t cr32[3] = {0x465FA972, 0x7042FB83, 0x40D3AE92};
  iovec iov{data.data(), data.size()};
  BlockChecksum out[3];
  Checksum::instance_for_type(ChecksumType::adler32)->calculate_block(out, &iov, 1, data.size(), false);
  for (int b = 0; b < 3; ++b) EXPECT_EQ(out[b], ad32[b]) << b;
  Checksum::instance_for_type(ChecksumType::crc32)->calculate_block(out, &iov, 1, data.size(), false);
  for (int b = 0; b < 3; ++b) EXPECT_EQ(out[b], cr32[b]) << b;
  // The nine digits add up to 477, or 0x1DD, the low half. Starting from 1 instead would raise the
  // low half by 1 and the high half by 9.
  EXPECT_EQ(Checksum::instance_for_type(ChecksumType::adler32)->calculate("123456789", 9, 0),
            0x091501DDu);
  EXPECT_EQ(Checksum::instance_for_type(ChecksumType::crc32)->calculate("123456789", 9, 0),
            0xD202D277u);
}

// AD32 continued from any value over any length and alignment, around the
// lengths where the sums are reduced (runs of 5536 bytes 32 at a time, 5504
// bytes 64 at a time), and over all-0xFF bytes (the largest sums), equals
// the definition: through the checksum object and through every vector form
// this CPU has, as another machine may pick another one.
TEST_F(ChecksumTest, Adler32OverLengthsAlignmentsAndRunningValues) {
  const Checksum* c = Checksum::instance_for_type(ChecksumType::adler32);
  // Holds 16,672 bytes, one more than the longest case, so that case still fits at shift 1.
  auto rnd = random_bytes(3 * 5536 + 64, 5);
  std::vector<unsigned char> ff(3 * 5536 + 64, 0xFF);
  struct Case {
    size_t len;
    uint32_t acc;
  };
  // 0xFFF0FFF0 sets both halves to 65520, the largest reduced value, which leaves the least
  // headroom before a reduction is due. Values taken % 65521 leave the high half at 0. Lengths sit
  // on, just below and just above the 32, 64, 5504 and 5536 byte steps.
  const Case cases[] = {{0, 0},        {1, 1},          {31, 0},          {32, 0xFFF0FFF0},
                        {33, 7},       {63, 0xFFF0FFF0}, {64, 0},         {65, 3},
                        {96, 0xFFF0FFF0}, {127, 9},     {4096, 0},       {4096, 0xFFF0FFF0},
                        {5503, 2},     {5504, 0xFFF0FFF0}, {5505, 0},     {5535, 0x12345678 % 65521},
                        {5536, 0},     {5537, 0xFFF0FFF0}, {5536 * 2 + 40, 1}, {3 * 5536 + 63, 0xABCD1234 % 65521}};
  struct Form {
    const char* name;
    std::function<uint32_t(uint32_t, const unsigned char*, size_t)> fn;
  };
  // The object takes its arguments in another order than the vector functions, so a lambda adapts
  // it to the common signature.
  std::vector<Form> forms = {{"object", [c](uint32_t acc, const unsigned char* p, size_t n) {
                                return uint32_t(c->calculate(p, n, acc));
                              }}};
  // A vector form is added only if the CPU reports support, since running it elsewhere would hit
  // an illegal instruction. On a CPU with neither, just the object is tested.
  if (tq::adler32_simd::have_avx2()) forms.push_back({"avx2", tq::adler32_simd::avx2});
  if (tq::adler32_simd::have_avx512_vnni()) forms.push_back({"avx512_vnni", tq::adler32_simd::avx512_vnni});
  for (const Form& f : forms)
    for (const auto* data : {&rnd, &ff})
      for (size_t shift : {size_t(0), size_t(1), size_t(13)})
        for (const Case& k : cases) {
          // Drops one combination, the longest length at shift 13, which would read 12 bytes past
          // the buffer.
          if (k.len + shift > data->size()) continue;
          SCOPED_TRACE(testing::Message() << f.name << " len " << k.len << " shift " << shift << " acc " << k.acc
                                          << (data == &ff ? " 0xff" : " random"));
          EXPECT_EQ(f.fn(k.acc, data->data() + shift, k.len), ref_adler(k.acc, data->data() + shift, k.len));
        }
}

// Every selectable code over several random blocks, each block's value equal
// to the reference over that block alone.
TEST_F(ChecksumTest, EveryCodeAgainstIndependentReference) {
  auto data = random_bytes(4 * kBlock, 21);
  iovec iov{data.data(), data.size()};
  for (const auto& a : kSelectable) {
    SCOPED_TRACE(a.code);
    const Checksum* c = Checksum::instance_for_type(a.type);
    // Distinct starting values make an untouched entry recognisable: "NONE" must leave 0xA1 to
    // 0xA4 in place, which is what want becomes when ref is null.
    BlockChecksum out[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    EXPECT_EQ(c->calculate_block(out, &iov, 1, data.size(), false), 0);
    for (int b = 0; b < 4; ++b) {
      uint32_t want = a.ref ? a.ref(data.data() + b * kBlock, kBlock) : 0xA1u + b;
      EXPECT_EQ(out[b], want) << "block " << b;
      if (a.ref) {
        EXPECT_EQ(c->calculate(data.data() + b * kBlock, kBlock, 0), want);
      }
    }
    // Verifying the values just computed passes.
    EXPECT_EQ(c->calculate_block(out, &iov, 1, data.size(), true), 0);
  }
}

// Blocks whose bytes are spread over several iovecs, with cuts at every
// offset class, give the values of the same blocks in one buffer.
TEST_F(ChecksumTest, SplitPointsDoNotChangeValues) {
  auto data = random_bytes(3 * kBlock, 33);
  std::vector<size_t> cuts;
  // 97 is 1 modulo 8, so successive cuts step through all eight offsets within a word: 1, 98, 195
  // give 1, 2, 3.
  for (size_t c = 1; c < 3 * kBlock; c += 97) cuts.push_back(c);
  // Adds the cuts right at word and block edges, which the stride of 97 may step over.
  for (size_t c : {1ul, 3ul, 7ul, 8ul, 4095ul, 4096ul, 4097ul, 8191ul, 8192ul, 12287ul})
    cuts.push_back(c);
  for (const auto& a : kSelectable) {
    SCOPED_TRACE(a.code);
    const Checksum* c = Checksum::instance_for_type(a.type);
    iovec one{data.data(), data.size()};
    BlockChecksum whole[3] = {1, 2, 3};
    c->calculate_block(whole, &one, 1, data.size(), false);
    for (size_t cut : cuts) {
      // Two pieces, and three with an empty iovec and a second cut.
      size_t cut2 = std::min(cut + 1500, data.size());
      iovec two[2] = {{data.data(), cut}, {data.data() + cut, data.size() - cut}};
      // cut2 is capped at the end of the data, so from cut 10,788 on the last piece is empty as
      // well, which covers a trailing empty iovec.
      iovec four[4] = {{data.data(), cut},
                       {data.data() + cut, 0},
                       {data.data() + cut, cut2 - cut},
                       {data.data() + cut2, data.size() - cut2}};
      // Starts from the same 1, 2, 3 as whole, so the comparison also holds for "NONE", which
      // writes nothing.
      BlockChecksum got2[3] = {1, 2, 3}, got4[3] = {1, 2, 3};
      c->calculate_block(got2, two, 2, data.size(), false);
      c->calculate_block(got4, four, 4, data.size(), false);
      for (int b = 0; b < 3; ++b) {
        ASSERT_EQ(got2[b], whole[b]) << "cut " << cut << " block " << b;
        ASSERT_EQ(got4[b], whole[b]) << "cut " << cut << " block " << b;
      }
      EXPECT_EQ(c->calculate_block(whole, two, 2, data.size(), true), 0);
    }
  }
}

// 10,000 bytes are two blocks and 1,808 trailing bytes: the third entry is
// never written and never checked, also when the iovecs run out before len.
TEST_F(ChecksumTest, TrailingPartialBlockIsIgnored) {
  auto data = random_bytes(10000, 44);
  for (const auto& a : kSelectable) {
    if (!a.ref) continue;
    SCOPED_TRACE(a.code);
    const Checksum* c = Checksum::instance_for_type(a.type);
    // The cut at 5000 falls inside the second block, so its value has to be carried from one iovec
    // to the next.
    iovec iov[2] = {{data.data(), 5000}, {data.data() + 5000, 5000}};
    BlockChecksum out[3] = {0, 0, 0xDEADBEEF};
    c->calculate_block(out, iov, 2, 10000, false);
    EXPECT_EQ(out[0], a.ref(data.data(), kBlock));
    EXPECT_EQ(out[1], a.ref(data.data() + kBlock, kBlock));
    EXPECT_EQ(out[2], 0xDEADBEEFu);
    out[2] = 0x12345678;  // garbage where a third value would be
    // A verify that looked at this entry would end the process, so reaching the next line is
    // itself part of the check.
    EXPECT_EQ(c->calculate_block(out, iov, 2, 10000, true), 0);
    // len promises three blocks but the list holds 10,000 bytes: still two.
    BlockChecksum more[3] = {0, 0, 0xDEADBEEF};
    // len says 12,288 bytes but the iovecs hold 10,000. The walk must stop at whichever runs out
    // first, leaving the third entry alone.
    c->calculate_block(more, iov, 2, 3 * kBlock, false);
    EXPECT_EQ(more[1], out[1]);
    EXPECT_EQ(more[2], 0xDEADBEEFu);
  }
}

TEST_F(ChecksumTest, NullArrayAndNoneDoNothing) {
  auto data = random_bytes(2 * kBlock, 55);
  iovec iov{data.data(), data.size()};
  for (const auto& a : kSelectable) {
    const Checksum* c = Checksum::instance_for_type(a.type);
    // A null array means there is nothing to fill or compare, so both modes return 0 for each
    // code.
    EXPECT_EQ(c->calculate_block(nullptr, &iov, 1, data.size(), false), 0) << a.code;
    EXPECT_EQ(c->calculate_block(nullptr, &iov, 1, data.size(), true), 0) << a.code;
  }
  const Checksum* none = Checksum::instance_for_type(ChecksumType::none);
  BlockChecksum out[2] = {0x11, 0x22};
  none->calculate_block(out, &iov, 1, data.size(), false);
  EXPECT_EQ(out[0], 0x11u);
  EXPECT_EQ(out[1], 0x22u);
  // 0x11 and 0x22 are no checksums of this data, yet verifying passes because "NONE" compares
  // nothing.
  EXPECT_EQ(none->calculate_block(out, &iov, 1, data.size(), true), 0);
}

TEST_F(ChecksumTest, XxhashBlocksAreIndependent) {
  auto data = random_bytes(3 * kBlock, 66);
  const Checksum* c = Checksum::instance_for_type(ChecksumType::XXHASH);
  // Cuts inside the second block, so partial hash state must survive the change of iovec but be
  // reset at each block edge.
  iovec iov[2] = {{data.data(), 6000}, {data.data() + 6000, 3 * kBlock - 6000}};
  BlockChecksum out[3];
  c->calculate_block(out, iov, 2, data.size(), false);
  for (int b = 0; b < 3; ++b) {
    iovec alone{data.data() + b * kBlock, kBlock};
    BlockChecksum one;
    c->calculate_block(&one, &alone, 1, kBlock, false);
    EXPECT_EQ(out[b], one) << b;
  }
}

TEST_F(ChecksumTest, VerifyMismatchEndsTheProcess) {
  auto data = random_bytes(2 * kBlock, 77);
  for (const auto& a : kSelectable) {
    if (!a.ref) continue;
    SCOPED_TRACE(a.code);
    const Checksum* c = Checksum::instance_for_type(a.type);
    iovec iov[2] = {{data.data(), 100}, {data.data() + 100, 2 * kBlock - 100}};
    BlockChecksum out[2];
    c->calculate_block(out, iov, 2, data.size(), false);
    // Spoils the stored value of the second block by one bit, so out[1] ^ 1 below is again the
    // computed digest. The pattern casts both to int, so values from 0x80000000 up are expected as
    // negative numbers.
    out[1] ^= 1;
    // XX32 names the block, the stored and the computed value first.
    std::string pattern =
        a.type == ChecksumType::XXHASH
            ? "XXHASH Invalid match: chksum\\[1\\]=" + std::to_string(static_cast<int>(out[1])) +
                  ", digest=" + std::to_string(static_cast<int>(out[1] ^ 1))
            : "Assertion `0' failed";
    // Only the child process dies; the loop carries on here with the next algorithm.
    EXPECT_DEATH(c->calculate_block(out, iov, 2, data.size(), true), pattern);
  }
}

// The verifying form for data from outside names the first block that
// differs instead of ending the process, whichever block it is and however
// the blocks are split over iovecs; "NONE" and a null array match.
TEST_F(ChecksumTest, FirstBadBlockNamesTheFirstMismatchAndLives) {
  auto data = random_bytes(4 * kBlock, 91);
  // The pieces end at bytes 100, 8292 and 16,384, so blocks 0 and 2 straddle two iovecs while
  // blocks 1 and 3 lie within one.
  iovec iov[3] = {{data.data(), 100}, {data.data() + 100, 2 * kBlock}, {data.data() + 100 + 2 * kBlock, 2 * kBlock - 100}};
  for (const auto& a : kSelectable) {
    SCOPED_TRACE(a.code);
    const Checksum* c = Checksum::instance_for_type(a.type);
    BlockChecksum good[4] = {};
    c->calculate_block(good, iov, 3, data.size(), false);
    EXPECT_EQ(c->first_bad_block(good, iov, 3, data.size()), -1);
    EXPECT_EQ(c->first_bad_block(nullptr, iov, 3, data.size()), -1);
    for (int bad : {0, 2, 3}) {
      BlockChecksum sums[4];
      std::copy(good, good + 4, sums);
      sums[bad] ^= 0x10;
      // With blocks 0 and 3 both wrong the answer must be 0, the lowest index.
      if (bad == 0) sums[3] ^= 0x10;  // a later mismatch is not the first
      const int64_t want = a.type == ChecksumType::none ? -1 : bad;
      EXPECT_EQ(c->first_bad_block(sums, iov, 3, data.size()), want) << "block " << bad;
    }
  }
  // Writes of more blocks than the check keeps on its stack (a 1 MiB one
  // is 256), mismatching on either side of that bound.
  auto big = random_bytes(256 * kBlock, 92);
  iovec whole{big.data(), big.size()};
  const Checksum* c = Checksum::instance_for_type(ChecksumType::crc32);
  std::vector<BlockChecksum> good(256);
  c->calculate_block(good.data(), &whole, 1, big.size(), false);
  EXPECT_EQ(c->first_bad_block(good.data(), &whole, 1, big.size()), -1);
  // 63 and 64 are the neighbours on either side of the bound, and 255 is the last block. An index
  // counted from the start of a later batch instead of the whole write would fail for 64 and 255.
  for (int bad : {63, 64, 255}) {
    std::vector<BlockChecksum> sums = good;
    sums[size_t(bad)] ^= 1;
    EXPECT_EQ(c->first_bad_block(sums.data(), &whole, 1, big.size()), bad);
  }
}

TEST_F(ChecksumTest, PedanticSitesOnlyComputeInPedanticMode) {
  auto data = random_bytes(2 * kBlock + 100, 88);
  iovec iov{data.data(), data.size()};
  for (const auto& a : kSelectable) {
    if (!a.ref) continue;
    SCOPED_TRACE(a.code);
    testing::internal::CaptureStderr();
    Checksum::set_instance(a.type, false);
    testing::internal::GetCapturedStderr();
    BlockChecksum out[3] = {7, 7, 7};
    Checksum::instance()->calculate_block_pedantic(out, &iov, 1, data.size(), false);
    // Outside pedantic mode the entries of whole blocks are set to 0, not left at 7. The entry for
    // the trailing 100 bytes is not touched in either mode.
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], 7u);
    out[0] = 0x1234;  // wrong, but nothing checks outside pedantic mode
    EXPECT_EQ(Checksum::instance()->calculate_block_pedantic(out, &iov, 1, data.size(), true), 0);

    testing::internal::CaptureStderr();
    Checksum::set_instance(a.type, true);
    testing::internal::GetCapturedStderr();
    const Checksum* p = Checksum::instance();
    // Pedantic mode installs a separate object that reports the same type, so code must not detect
    // the algorithm by comparing pointers.
    EXPECT_NE(p, Checksum::instance_for_type(a.type));
    EXPECT_EQ(p->type(), a.type);
    Checksum::instance()->calculate_block_pedantic(out, &iov, 1, data.size(), false);
    EXPECT_EQ(out[0], a.ref(data.data(), kBlock));
    EXPECT_EQ(out[1], a.ref(data.data() + kBlock, kBlock));
    EXPECT_EQ(p->calculate(data.data(), kBlock, 0), out[0]);
    BlockChecksum plain[2];
    p->calculate_block(plain, &iov, 1, data.size(), false);
    EXPECT_EQ(plain[1], out[1]);
    out[1] ^= 0x100;
    // The child replays this test from its start, so the set_instance call above is what puts it
    // into pedantic mode too.
    EXPECT_DEATH(Checksum::instance()->calculate_block_pedantic(out, &iov, 1, data.size(), true),
                 "Assertion `0' failed");
  }
}

TEST_F(ChecksumTest, SetInstanceSelectsLogsAndFallsBack) {
  // in is the requested type and chosen the one that must end up installed; letters names the
  // chosen one, and warns tells whether the request was replaced.
  struct Case {
    ChecksumType in;
    ChecksumType chosen;
    const char* letters;
    bool warns;
  };
  const Case cases[] = {
      {ChecksumType::none, ChecksumType::none, "NONE", false},
      {ChecksumType::adler32, ChecksumType::adler32, "AD32", false},
      {ChecksumType::crc32, ChecksumType::crc32, "CR32", false},
      {ChecksumType::sse4crc32, ChecksumType::sse4crc32, "CRHW", false},
      {ChecksumType::XXHASH, ChecksumType::XXHASH, "XX32", false},
      {ChecksumType::crc16, ChecksumType::crc32, "CR32", true},
      {ChecksumType::INVALID_CHECKSUM, ChecksumType::crc32, "CR32", true},
      {static_cast<ChecksumType>(0), ChecksumType::crc32, "CR32", true},
      {static_cast<ChecksumType>(12345), ChecksumType::crc32, "CR32", true},
  };
  for (const auto& c : cases)
    for (bool pedantic : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.letters << " in=" << static_cast<uint32_t>(c.in)
                                      << " pedantic=" << pedantic);
      testing::internal::CaptureStderr();
      Checksum::set_instance(c.in, pedantic);
      std::string log = testing::internal::GetCapturedStderr();
      // The warning prints the rejected value as a number, so a request for 12345 reads "Unknown
      // checksum type: 12345".
      std::string warn = "level=WARN msg=\"Unknown checksum type: " +
                         std::to_string(static_cast<int>(c.in)) + ", reverting to default\"\n";
      EXPECT_EQ(log.find(warn) != std::string::npos, c.warns) << log;
      // The INFO line names the algorithm in effect after any fallback, so a request for crc16
      // logs CR32.
      EXPECT_NE(log.find(std::string("level=INFO msg=\"Using checksum: ") + c.letters + "\"\n"),
                std::string::npos)
          << log;
      const Checksum* inst = Checksum::instance();
      EXPECT_EQ(inst->type(), c.chosen);
      EXPECT_EQ(inst->zero_checksum(), Checksum::instance_for_type(c.chosen)->zero_checksum());
      // The shared per-type object is installed exactly when pedantic is false, for fallbacks as
      // well.
      EXPECT_EQ(inst == Checksum::instance_for_type(c.chosen), !pedantic);
      // type_is_valid must agree with set_instance: it rejects just those values that cause a
      // warning.
      EXPECT_EQ(Checksum::type_is_valid(c.in), !c.warns);
    }
}

TEST_F(ChecksumTest, PedanticXxhashKeepsItsZeroValueAndCode) {
  testing::internal::CaptureStderr();
  Checksum::set_instance(ChecksumType::XXHASH, true);
  testing::internal::GetCapturedStderr();
  // The same value as the plain XX32 object gives for a zero block; the pedantic object must not
  // fall back to a default of its own.
  EXPECT_EQ(Checksum::instance()->zero_checksum(), 0x475546F5u);
  EXPECT_EQ(Checksum::instance()->type(), ChecksumType::XXHASH);
  EXPECT_EQ(Checksum::instance()->zero_checksums().front(), 0x475546F5u);
}

TEST_F(ChecksumTest, InstanceForUnlistedCodesIsCr32) {
  const Checksum* cr32 = Checksum::instance_for_type(ChecksumType::crc32);
  // This lookup falls back to the CR32 object for unlisted values, so callers get a usable pointer
  // and need no null check for them.
  for (auto t : {ChecksumType::crc32, ChecksumType::crc16, ChecksumType::INVALID_CHECKSUM,
                 static_cast<ChecksumType>(0), static_cast<ChecksumType>(0xFFFFFFFFu)})
    EXPECT_EQ(Checksum::instance_for_type(t), cr32) << static_cast<uint32_t>(t);
  for (const auto& a : kSelectable)
    EXPECT_EQ(Checksum::instance_for_type(a.type)->type(), a.type) << a.code;
}

}  // namespace
