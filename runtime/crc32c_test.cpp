#include "runtime/crc32c.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Bit-at-a-time register update: the textbook definition, nothing shared
// with the tables or the instruction path under test.
uint32_t ref_raw(uint32_t reg, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ ((reg & 1) ? 0x82F63B78u : 0);
  }
  return reg;
}

uint32_t ref_crc32c(const void* p, size_t n) {
  return ~ref_raw(0xFFFFFFFFu, static_cast<const unsigned char*>(p), n);
}

// The old walk as stored pages were checksummed: bytes to alignment, whole
// words, then r bytes from r bytes after the aligned point. Only valid where
// that tail lies inside the range.
uint32_t ref_legacy(uint32_t reg, const unsigned char* p, size_t n) {
  size_t head = 0;
  while (head < n && (reinterpret_cast<uintptr_t>(p + head) & 7) != 0) ++head;
  reg = ref_raw(reg, p, head);
  const unsigned char* a = p + head;
  size_t rest = n - head;
  size_t words = rest / 8 * 8, r = rest % 8;
  reg = ref_raw(reg, a, words);
  if (r != 0 && words != 0) reg = ref_raw(reg, a + r, r);
  if (r != 0 && words == 0) reg = ref_raw(reg, a, r);  // the short-range rule
  return reg;
}

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

TEST(Crc32c, KnownVectors) {
  std::vector<unsigned char> zeros32(32, 0), ones32(32, 0xFF), inc32(32), dec32(32);
  for (int i = 0; i < 32; ++i) {
    inc32[i] = static_cast<unsigned char>(i);
    dec32[i] = static_cast<unsigned char>(31 - i);
  }
  std::vector<unsigned char> zero_block(4096, 0);
  struct Case {
    const char* name;
    const void* p;
    size_t n;
    uint32_t want;
  };
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"123456789", "123456789", 9, 0xE3069283},
      {"abc", "abc", 3, 0x364B3FB7},
      {"32 zeros", zeros32.data(), 32, 0x8A9136AA},
      {"32 x 0xff", ones32.data(), 32, 0x62A8AB43},
      {"0..31", inc32.data(), 32, 0x46DD794E},
      {"31..0", dec32.data(), 32, 0x113FDB5C},
      {"zero block", zero_block.data(), 4096, 0x98F94189},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tq::crc32c::extend(0, c.p, c.n), c.want);
    EXPECT_EQ(ref_crc32c(c.p, c.n), c.want);
    EXPECT_EQ(~tq::crc32c::update_raw_portable(~0u, c.p, c.n), c.want);
    if (tq::crc32c::hardware_accelerated()) {
      EXPECT_EQ(~tq::crc32c::update_raw_sse42(~0u, c.p, c.n), c.want);
    }
  }
}

TEST(Crc32c, HardwarePathMatchesWhatTheCpuOffers) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  EXPECT_EQ(tq::crc32c::hardware_accelerated(), static_cast<bool>(__builtin_cpu_supports("sse4.2")));
#else
  EXPECT_FALSE(tq::crc32c::hardware_accelerated());
#endif
}

// Every implementation against the bitwise reference, over lengths that hit
// each interleaving tier's edges, at every alignment and from odd registers.
TEST(Crc32c, ImplementationsAgreeWithBitwiseReference) {
  auto buf = random_bytes(3 * 4096 + 64, 7);
  const size_t lengths[] = {0,    1,    7,    8,    9,    15,   16,   383,  384,  385,  767,
                            768,  1000, 4079, 4080, 4081, 4095, 4096, 4097, 8159, 8160, 8161,
                            8192, 12288};
  const uint32_t regs[] = {0, 0xFFFFFFFFu, 0x12345678u};
  for (size_t n : lengths)
    for (size_t align = 0; align < 8; ++align)
      for (uint32_t reg : regs) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " align=" << align << " reg=" << reg);
        const unsigned char* p = buf.data() + align;
        uint32_t want = ref_raw(reg, p, n);
        EXPECT_EQ(tq::crc32c::update_raw(reg, p, n), want);
        EXPECT_EQ(tq::crc32c::update_raw_portable(reg, p, n), want);
        if (tq::crc32c::hardware_accelerated()) {
          EXPECT_EQ(tq::crc32c::update_raw_sse42(reg, p, n), want);
        }
      }
}

TEST(Crc32c, ExtendContinuesAcrossAnySplit) {
  auto buf = random_bytes(4096, 11);
  const uint32_t whole = tq::crc32c::extend(0, buf.data(), buf.size());
  for (size_t cut = 0; cut <= buf.size(); cut += 37) {
    uint32_t a = tq::crc32c::extend(0, buf.data(), cut);
    EXPECT_EQ(tq::crc32c::extend(a, buf.data() + cut, buf.size() - cut), whole) << "cut " << cut;
  }
}

TEST(Crc32c, LegacyMatchesOldWalkAndRawWhenNoTail) {
  auto buf = random_bytes(4096 + 64, 3);
  for (size_t align = 0; align < 8; ++align)
    for (size_t n = 0; n <= 80; ++n) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " align=" << align);
      const unsigned char* p = buf.data() + align;
      EXPECT_EQ(tq::crc32c::update_raw_legacy(0x9u, p, n), ref_legacy(0x9u, p, n));
    }
  // Aligned whole words: no tail, so it is the plain raw register.
  const unsigned char* aligned = buf.data();
  while (reinterpret_cast<uintptr_t>(aligned) & 7) ++aligned;
  EXPECT_EQ(tq::crc32c::update_raw_legacy(0, aligned, 4096), ref_raw(0, aligned, 4096));
  std::vector<unsigned char> zeros(4096 + 8, 0);
  EXPECT_EQ(tq::crc32c::update_raw_legacy(0, zeros.data(), 4096), 0u);
  // A tail of r bytes hashes the bytes r after the aligned point, not the
  // last ones: changing the last byte of a 13-byte aligned range (r = 5,
  // tail = bytes 5..9) leaves the value unchanged.
  std::vector<unsigned char> copy(aligned, aligned + 13);
  std::vector<unsigned char> local(32);
  unsigned char* q = local.data();
  while (reinterpret_cast<uintptr_t>(q) & 7) ++q;
  std::memcpy(q, copy.data(), 13);
  uint32_t before = tq::crc32c::update_raw_legacy(0, q, 13);
  q[12] ^= 0x5A;
  EXPECT_EQ(tq::crc32c::update_raw_legacy(0, q, 13), before);
  q[9] ^= 0x5A;
  EXPECT_NE(tq::crc32c::update_raw_legacy(0, q, 13), before);
}

// Ranges that end right before an inaccessible page: the old walk read up to
// 2 x 7 bytes past a short range and would fault here.
TEST(Crc32c, LegacyNeverReadsPastTheRange) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* base = static_cast<unsigned char*>(m);
  auto fill = random_bytes(page, 5);
  std::memcpy(base, fill.data(), page);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  unsigned char* end = base + page;
  for (size_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    const unsigned char* p = end - n;
    // Compare with the reference over a private copy at the same alignment.
    std::vector<unsigned char> copy(n + 16);
    unsigned char* c = copy.data();
    while ((reinterpret_cast<uintptr_t>(c) & 7) != (reinterpret_cast<uintptr_t>(p) & 7)) ++c;
    std::memcpy(c, p, n);
    EXPECT_EQ(tq::crc32c::update_raw_legacy(0x77u, p, n), ref_legacy(0x77u, c, n));
  }
  // A short range right after an aligned point yields the raw register.
  for (size_t n = 1; n < 8; ++n)
    EXPECT_EQ(tq::crc32c::update_raw_legacy(0, end - 8, n), ref_raw(0, end - 8, n)) << n;
  munmap(m, 2 * page);
}

}  // namespace
