#include "runtime/crc32c.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define TQ_CRC32C_X86 1
#endif

namespace tq::crc32c {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

using table = std::array<uint32_t, 256>;

// Slicing tables: byte[0] is the classic one-byte table; byte[k][b] is the
// register contribution of byte b followed by k zero bytes.
constexpr std::array<table, 8> make_slicing_tables() {
  std::array<table, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b;
    for (int i = 0; i < 8; ++i) r = (r >> 1) ^ ((r & 1) ? kPoly : 0);
    t[0][b] = r;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr std::array<table, 8> kSlice = make_slicing_tables();

// The register update is linear, so the register after `len` zero bytes is a
// fixed linear map of the register before them. Four byte-indexed tables
// apply that map with four lookups; they let independent streams over
// consecutive chunks be joined: reg(a, X || Y) = shift(reg(a, X), |Y|) ^ reg(0, Y).
constexpr std::array<table, 4> make_shift_tables(size_t len) {
  std::array<uint32_t, 32> basis{};
  for (int j = 0; j < 32; ++j) {
    uint32_t r = 1u << j;
    for (size_t i = 0; i < len; ++i) r = (r >> 8) ^ kSlice[0][r & 0xFF];
    basis[j] = r;
  }
  std::array<table, 4> t{};
  for (int k = 0; k < 4; ++k)
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t v = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (b & (1u << bit)) v ^= basis[8 * k + bit];
      t[k][b] = v;
    }
  return t;
}

inline uint64_t load64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Chunk sizes of the three interleaved streams. The crc32 instruction has a
// latency of 3 cycles but issues one per cycle, so three independent streams
// keep it busy. 3 x 1360 = 4080 leaves two words of a 4096-byte block for the
// single stream; the small tier serves pieces of scatter lists that split a
// block.
constexpr size_t kBig = 1360;
constexpr size_t kSmall = 128;
static_assert(kBig % 8 == 0 && kSmall % 8 == 0);

constexpr std::array<table, 4> kShiftBig = make_shift_tables(kBig);
constexpr std::array<table, 4> kShiftSmall = make_shift_tables(kSmall);

inline uint32_t shift(const std::array<table, 4>& t, uint32_t r) noexcept {
  return t[0][r & 0xFF] ^ t[1][(r >> 8) & 0xFF] ^ t[2][(r >> 16) & 0xFF] ^ t[3][r >> 24];
}

using raw_fn = uint32_t (*)(uint32_t, const void*, size_t) noexcept;

raw_fn pick() noexcept {
#ifdef TQ_CRC32C_X86
  // May run from a static constructor before the runtime initialised the
  // cpu model; initialising it twice is harmless.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.2")) return &update_raw_sse42;
#endif
  return &update_raw_portable;
}

uint32_t resolve_and_run(uint32_t reg, const void* data, size_t n) noexcept;

// Constant-initialised, so it is valid before any static constructor runs;
// the first call replaces it with the chosen implementation. Relaxed order is
// enough: every thread computes the same choice, and the functions it points
// to need no published data.
std::atomic<raw_fn> g_raw{&resolve_and_run};

uint32_t resolve_and_run(uint32_t reg, const void* data, size_t n) noexcept {
  raw_fn f = pick();
  g_raw.store(f, std::memory_order_relaxed);
  return f(reg, data, n);
}

// Choose at load time, so the first checksum on a worker does not pay for it.
struct resolve_at_load {
  resolve_at_load() noexcept { g_raw.store(pick(), std::memory_order_relaxed); }
} g_resolve_at_load;

}  // namespace

uint32_t update_raw_portable(uint32_t reg, const void* data, size_t n) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n >= 8) {
    uint64_t w = load64(p) ^ reg;  // little-endian: the first byte is the low byte
    reg = kSlice[7][w & 0xFF] ^ kSlice[6][(w >> 8) & 0xFF] ^ kSlice[5][(w >> 16) & 0xFF] ^
          kSlice[4][(w >> 24) & 0xFF] ^ kSlice[3][(w >> 32) & 0xFF] ^ kSlice[2][(w >> 40) & 0xFF] ^
          kSlice[1][(w >> 48) & 0xFF] ^ kSlice[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) reg = (reg >> 8) ^ kSlice[0][(reg ^ *p++) & 0xFF];
  return reg;
}

#ifdef TQ_CRC32C_X86
__attribute__((target("sse4.2"))) uint32_t update_raw_sse42(uint32_t reg, const void* data,
                                                              size_t n) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t c0 = reg;
  while (n >= 3 * kBig) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < kBig; i += 8) {
      c0 = _mm_crc32_u64(c0, load64(p + i));
      c1 = _mm_crc32_u64(c1, load64(p + kBig + i));
      c2 = _mm_crc32_u64(c2, load64(p + 2 * kBig + i));
    }
    c0 = shift(kShiftBig, static_cast<uint32_t>(c0)) ^ c1;
    c0 = shift(kShiftBig, static_cast<uint32_t>(c0)) ^ c2;
    p += 3 * kBig;
    n -= 3 * kBig;
  }
  while (n >= 3 * kSmall) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < kSmall; i += 8) {
      c0 = _mm_crc32_u64(c0, load64(p + i));
      c1 = _mm_crc32_u64(c1, load64(p + kSmall + i));
      c2 = _mm_crc32_u64(c2, load64(p + 2 * kSmall + i));
    }
    c0 = shift(kShiftSmall, static_cast<uint32_t>(c0)) ^ c1;
    c0 = shift(kShiftSmall, static_cast<uint32_t>(c0)) ^ c2;
    p += 3 * kSmall;
    n -= 3 * kSmall;
  }
  while (n >= 8) {
    c0 = _mm_crc32_u64(c0, load64(p));
    p += 8;
    n -= 8;
  }
  auto c = static_cast<uint32_t>(c0);
  while (n--) c = _mm_crc32_u8(c, *p++);
  return c;
}
#else
uint32_t update_raw_sse42(uint32_t reg, const void* data, size_t n) noexcept {
  return update_raw_portable(reg, data, n);
}
#endif

uint32_t update_raw(uint32_t reg, const void* data, size_t n) noexcept {
  return g_raw.load(std::memory_order_relaxed)(reg, data, n);
}

uint32_t extend(uint32_t crc, const void* data, size_t n) noexcept {
  return ~update_raw(~crc, data, n);
}

uint32_t update_raw_legacy(uint32_t reg, const void* data, size_t n) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t head = (-reinterpret_cast<uintptr_t>(p)) & 7;
  if (head > n) head = n;
  reg = update_raw(reg, p, head);
  p += head;
  n -= head;
  size_t words = n & ~size_t{7};
  size_t r = n & 7;
  reg = update_raw(reg, p, words);
  if (r == 0) return reg;
  // The old tail: r bytes starting r bytes after the aligned point. With at
  // least one whole word (words >= 8 > r) they lie inside the range.
  if (words != 0) return update_raw(reg, p + r, r);
  // Fewer than 8 bytes after alignment: the old walk read outside the range
  // here; hash the bytes that are actually there.
  return update_raw(reg, p, r);
}

bool hardware_accelerated() noexcept {
  return pick() == &update_raw_sse42;
}

}  // namespace tq::crc32c
