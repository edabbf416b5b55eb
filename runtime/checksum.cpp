#include "runtime/checksum.h"

#include <immintrin.h>
#include <zlib.h>

#include <algorithm>

#include "runtime/adler32_simd.h"
#include "runtime/crc32c.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

// The streaming state lives on the walker's stack instead of the heap.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace {

constexpr size_t kBlock = Checksum::block_size;

alignas(64) const unsigned char kZeroBlock[kBlock] = {};

// Walks the whole blocks of a scatter list and hands each block's value to
// `emit(index, value)`. `algo` computes a value either from one contiguous
// block (`whole`, the common case) or piece by piece (`begin`, `feed`,
// `finish`) when iovec boundaries fall inside the block. It stops at the
// first block the data cannot complete, whether `len` or the iovecs run out,
// so a trailing partial block is never computed and nothing is read beyond
// the list. Allocates nothing.
template <class Algo, class Emit>
void walk_blocks(const Algo& algo, const iovec* iov, int32_t iovcnt, size_t len, Emit&& emit) {
  const size_t nblocks = len / kBlock;
  int32_t i = 0;
  size_t off = 0;  // offset inside iov[i]
  auto settle = [&] {
    while (i < iovcnt && off == iov[i].iov_len) {
      ++i;
      off = 0;
    }
    return i < iovcnt;
  };
  for (size_t b = 0; b < nblocks; ++b) {
    if (!settle()) return;
    const auto* base = static_cast<const unsigned char*>(iov[i].iov_base);
    BlockChecksum v;
    if (iov[i].iov_len - off >= kBlock) {
      v = algo.whole(base + off);
      off += kBlock;
    } else {
      typename Algo::state s;
      algo.begin(s);
      size_t need = kBlock;
      while (need != 0) {
        if (!settle()) return;
        size_t take = std::min(need, iov[i].iov_len - off);
        algo.feed(s, static_cast<const unsigned char*>(iov[i].iov_base) + off, take);
        off += take;
        need -= take;
      }
      v = algo.finish(s);
    }
    emit(b, v);
  }
}

// Stores values, or compares them and ends the process on a mismatch.
template <class Algo>
void store_or_verify(const Algo& algo, BlockChecksum* chksum, const iovec* iov, int32_t iovcnt,
                     size_t len, bool verify) {
  if (!verify) {
    walk_blocks(algo, iov, iovcnt, len, [chksum](size_t b, BlockChecksum v) { chksum[b] = v; });
    return;
  }
  walk_blocks(algo, iov, iovcnt, len, [&](size_t b, BlockChecksum v) {
    if (chksum[b] != v) {
      algo.mismatch(b, chksum[b], v);
      TQ_ASSERT(0);
    }
  });
}

// Algorithms whose running value continues through calculate().
struct running_value {
  const Checksum* c;
  using state = BlockChecksum;
  BlockChecksum whole(const unsigned char* p) const { return c->calculate(p, kBlock, 0); }
  void begin(state& s) const { s = 0; }
  void feed(state& s, const unsigned char* p, size_t n) const { s = c->calculate(p, n, s); }
  BlockChecksum finish(state& s) const { return s; }
  void mismatch(size_t, BlockChecksum, BlockChecksum) const {}
};

// CR32 carries zlib's running value (the inverted register): the register
// starts at 0, i.e. zlib's value at 0xFFFFFFFF, and zlib's value after the
// block is the inverted register, which is the checksum.
struct crc32_register {
  using state = uLong;
  BlockChecksum whole(const unsigned char* p) const {
    return static_cast<BlockChecksum>(::crc32(0xFFFFFFFFul, p, kBlock));
  }
  void begin(state& s) const { s = 0xFFFFFFFFul; }
  void feed(state& s, const unsigned char* p, size_t n) const {
    s = ::crc32_z(s, p, n);
  }
  BlockChecksum finish(state& s) const { return static_cast<BlockChecksum>(s); }
  void mismatch(size_t, BlockChecksum, BlockChecksum) const {}
};

struct xxh32_stream {
  using state = XXH32_state_t;
  BlockChecksum whole(const unsigned char* p) const { return XXH32(p, kBlock, 0); }
  void begin(state& s) const { XXH32_reset(&s, 0); }
  void feed(state& s, const unsigned char* p, size_t n) const {
    XXH_errorcode rc = XXH32_update(&s, p, n);
    if (rc != XXH_OK) {
      LOG_INFO("XXH32 chksum calculation error: %d, buf:%p", static_cast<int>(rc),
               static_cast<const void*>(p));
      TQ_ASSERT(0);
    }
  }
  BlockChecksum finish(state& s) const { return XXH32_digest(&s); }
  void mismatch(size_t b, BlockChecksum stored, BlockChecksum digest) const {
    LOG_INFO("XXHASH Invalid match: chksum[%d]=%d, digest=%d", static_cast<int>(b),
             static_cast<int>(stored), static_cast<int>(digest));
  }
};

// Built together on first use, in this order, and forced at load time below.
struct singletons {
  ChecksumNone none;
  ChecksumAdler32 adler32;
  ChecksumCrc32 crc32;
  ChecksumSSE4crc32 sse4crc32;
  ChecksumSSE4crc32Old sse4crc32_old;
  ChecksumXXHASH xxhash;
  ChecksumPedantic pedantic{&adler32};
};

singletons& all() {
  static singletons s;
  return s;
}

[[maybe_unused]] const singletons& g_built_at_load = all();

}  // namespace

std::atomic<const Checksum*> Checksum::instance_{nullptr};

void Checksum::init_zero_checksums() {
  zero_checksum_ = calculate(kZeroBlock, kBlock, 0);
  zero_checksums_.assign(zero_range_blocks, zero_checksum_);
}

int Checksum::calculate_block(BlockChecksum* chksum, const iovec* iov, int32_t iovcnt, size_t len,
                              bool verify) const {
  if (chksum == nullptr) return 0;
  store_or_verify(running_value{this}, chksum, iov, iovcnt, len, verify);
  return 0;
}

int64_t Checksum::first_bad_block(const BlockChecksum* chksum, const iovec* iov, int32_t iovcnt,
                                  size_t len) const {
  if (chksum == nullptr) return -1;
  const size_t blocks = len / kBlock;
  // Computed over a copy of the expected values: an algorithm that leaves
  // the array as it was ("NONE") then matches. Every write a target
  // receives comes here, so a write of up to 256 KiB takes no allocation.
  constexpr size_t on_stack = 64;
  BlockChecksum local[on_stack];
  std::vector<BlockChecksum> heap;
  BlockChecksum* got = local;
  if (blocks > on_stack) {
    heap.resize(blocks);
    got = heap.data();
  }
  std::copy_n(chksum, blocks, got);
  (void)calculate_block(got, iov, iovcnt, len, false);
  for (size_t i = 0; i < blocks; ++i)
    if (got[i] != chksum[i]) return int64_t(i);
  return -1;
}

int Checksum::calculate_block_pedantic(BlockChecksum* chksum, const iovec*, int32_t, size_t len,
                                       bool verify) const {
  if (chksum != nullptr && !verify) std::fill_n(chksum, len / kBlock, BlockChecksum{0});
  return 0;
}

const Checksum* Checksum::default_instance() noexcept { return &all().crc32; }

const Checksum* Checksum::instance_for_type(ChecksumType type) noexcept {
  singletons& s = all();
  switch (type) {
    case ChecksumType::adler32:
      return &s.adler32;
    case ChecksumType::XXHASH:
      return &s.xxhash;
    case ChecksumType::none:
      return &s.none;
    case ChecksumType::sse4crc32:
      return &s.sse4crc32;
    default:
      return &s.crc32;
  }
}

const Checksum* Checksum::get_old_sse4crc32_instance() noexcept { return &all().sse4crc32_old; }

bool Checksum::type_is_valid(ChecksumType type) noexcept {
  switch (type) {
    case ChecksumType::none:
    case ChecksumType::adler32:
    case ChecksumType::crc32:
    case ChecksumType::sse4crc32:
    case ChecksumType::XXHASH:
      return true;
    default:
      return false;
  }
}

void Checksum::set_instance(ChecksumType type, bool pedantic) {
  singletons& s = all();
  if (!type_is_valid(type)) {
    LOG_WARN("Unknown checksum type: %d, reverting to default", static_cast<int>(type));
    type = ChecksumType::crc32;
  }
  const Checksum* chosen = instance_for_type(type);
  if (pedantic) {
    s.pedantic.wrap(chosen);
    chosen = &s.pedantic;
  }
  instance_.store(chosen, std::memory_order_release);
  {
    const Checksum* instance_ = chosen;  // NOLINT: names the check as it reads
    TQ_ASSERT(type == instance_->type());
  }
  const auto code = static_cast<uint32_t>(type);
  const char letters[4] = {static_cast<char>(code), static_cast<char>(code >> 8),
                           static_cast<char>(code >> 16), static_cast<char>(code >> 24)};
  LOG_INFO("Using checksum: %.*s", 4, letters);
}

// ---- "NONE"

ChecksumNone::ChecksumNone() : Checksum(ChecksumType::none) { init_zero_checksums(); }

int ChecksumNone::calculate_block(BlockChecksum*, const iovec*, int32_t, size_t, bool) const {
  return 0;
}

BlockChecksum ChecksumNone::calculate(const void*, size_t, BlockChecksum) const { return 0; }

// ---- "AD32"

namespace tq::adler32_simd {

constexpr uint32_t kAdlerBase = 65521;
// Bytes taken between two reductions: with a and b below the base at the
// start, b stays below 2^32 (the largest multiple of 32 not above 5552).
constexpr size_t kAdlerRun = 5536;

// Adler-32 continued from `acc` over len bytes, 32 bytes a step. For the
// bytes x[0..31] of a step, b grows by 32 a + sum (32 - i) x[i] and a by
// sum x[i]: the lanes keep the byte sums (vsum), the weighted sums (vwb)
// and the sum of the byte sums before each step (vprev, times 32 at the end).
__attribute__((target("avx2"))) uint32_t avx2(uint32_t acc, const unsigned char* p, size_t len) {
  uint32_t a = acc & 0xFFFF, b = acc >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (len >= 32) {
    const size_t run = std::min(len, kAdlerRun) & ~size_t(31);
    const size_t steps = run / 32;
    __m256i vsum = zero, vwb = zero, vprev = zero;
    for (size_t k = 0; k < steps; ++k) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      vprev = _mm256_add_epi32(vprev, vsum);
      vsum = _mm256_add_epi32(vsum, _mm256_sad_epu8(x, zero));
      vwb = _mm256_add_epi32(vwb, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
    }
    const __m256i vb = _mm256_add_epi32(vwb, _mm256_slli_epi32(vprev, 5));
    alignas(32) uint32_t ls[8], lb[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(ls), vsum);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lb), vb);
    uint64_t sum = 0, wsum = 0;
    for (int i = 0; i < 8; ++i) {
      sum += ls[i];
      wsum += lb[i];
    }
    b = uint32_t((b + uint64_t(a) * run + wsum) % kAdlerBase);
    a = uint32_t((a + sum) % kAdlerBase);
    p += run;
    len -= run;
  }
  for (size_t i = 0; i < len; ++i) {
    a += p[i];
    b += a;
  }
  return ((b % kAdlerBase) << 16) | (a % kAdlerBase);
}

// The same 64 bytes a step, with one dot-product instruction for the
// weighted sums (u8 times s8 summed into 32-bit lanes, weights 64 to 1):
// about 1.4 times the 32-byte form's rate over 1 MiB of 4 KiB blocks in
// bench/checksum_bench (medians of 5, same run, load 20: 53 against 37 GB/s,
// and 46 against 34). Runs end at a multiple of 64 not above 5552: in 86
// steps a 64-bit lane of vsum grows by at most 2040 a step, so vprev's stay
// below 2040 x 86 x 85 / 2 (added on 32 bits, shifted on 64), and a 32-bit
// lane of vwb below 4 x 255 x 64 x 86.
constexpr size_t kAdlerRun64 = 5504;
__attribute__((target("avx512f,avx512bw,avx512vnni"))) uint32_t avx512_vnni(uint32_t acc, const unsigned char* p,
                                                                             size_t len) {
  uint32_t a = acc & 0xFFFF, b = acc >> 16;
  const __m512i weights = _mm512_set_epi8(
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
      31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58,
      59, 60, 61, 62, 63, 64);
  const __m512i zero = _mm512_setzero_si512();
  while (len >= 64) {
    const size_t run = std::min(len, kAdlerRun64) & ~size_t(63);
    const size_t steps = run / 64;
    __m512i vsum = zero, vwb = zero, vprev = zero;
    for (size_t k = 0; k < steps; ++k) {
      const __m512i x = _mm512_loadu_si512(p + 64 * k);
      vprev = _mm512_add_epi32(vprev, vsum);
      vsum = _mm512_add_epi32(vsum, _mm512_sad_epu8(x, zero));
      vwb = _mm512_dpbusd_epi32(vwb, x, weights);
    }
    alignas(64) uint64_t ls[8], lp[8];
    alignas(64) uint32_t lw[16];
    _mm512_store_si512(ls, vsum);
    _mm512_store_si512(lp, vprev);
    _mm512_store_si512(lw, vwb);
    uint64_t sum = 0, wsum = 0;
    for (int i = 0; i < 8; ++i) {
      sum += ls[i];
      wsum += (lp[i] << 6) + lw[2 * i] + lw[2 * i + 1];
    }
    b = uint32_t((b + uint64_t(a) * run + wsum) % kAdlerBase);
    a = uint32_t((a + sum) % kAdlerBase);
    p += run;
    len -= run;
  }
  // The rest (under 64 bytes) 32 bytes a step, then byte by byte.
  return avx2((b << 16) | a, p, len);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool have_avx512_vnni() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vnni");
  return yes;
}

}  // namespace tq::adler32_simd

ChecksumAdler32::ChecksumAdler32() : Checksum(ChecksumType::adler32) { init_zero_checksums(); }

BlockChecksum ChecksumAdler32::calculate(const void* buf, size_t len, BlockChecksum acc) const {
  // zlib's own answer for no buffer.
  namespace simd = tq::adler32_simd;
  if (buf == nullptr || !simd::have_avx2()) return static_cast<BlockChecksum>(::adler32_z(acc, static_cast<const Bytef*>(buf), len));
  if (simd::have_avx512_vnni()) return simd::avx512_vnni(acc, static_cast<const unsigned char*>(buf), len);
  return simd::avx2(acc, static_cast<const unsigned char*>(buf), len);
}

// ---- "CR32"

ChecksumCrc32::ChecksumCrc32() : Checksum(ChecksumType::crc32) { init_zero_checksums(); }

int ChecksumCrc32::calculate_block(BlockChecksum* chksum, const iovec* iov, int32_t iovcnt,
                                   size_t len, bool verify) const {
  if (chksum == nullptr) return 0;
  store_or_verify(crc32_register{}, chksum, iov, iovcnt, len, verify);
  return 0;
}

BlockChecksum ChecksumCrc32::calculate(const void* buf, size_t len, BlockChecksum acc) const {
  // zlib inverts on entry and on exit; inverting acc first leaves the
  // register started at acc and only the result inverted.
  return static_cast<BlockChecksum>(
      ::crc32_z(static_cast<uLong>(~acc), static_cast<const Bytef*>(buf), len));
}

// ---- "CRHW"

ChecksumSSE4crc32::ChecksumSSE4crc32() : Checksum(ChecksumType::sse4crc32) {
  init_zero_checksums();
}

BlockChecksum ChecksumSSE4crc32::calculate(const void* buf, size_t len, BlockChecksum acc) const {
  return tq::crc32c::extend(acc, buf, len);
}

ChecksumSSE4crc32Old::ChecksumSSE4crc32Old() : Checksum(ChecksumType::sse4crc32) {
  init_zero_checksums();
}

BlockChecksum ChecksumSSE4crc32Old::calculate(const void* buf, size_t len,
                                              BlockChecksum acc) const {
  return tq::crc32c::update_raw_legacy(acc, buf, len);
}

// ---- "XX32"

ChecksumXXHASH::ChecksumXXHASH() : Checksum(ChecksumType::XXHASH) { init_zero_checksums(); }

int ChecksumXXHASH::calculate_block(BlockChecksum* chksum, const iovec* iov, int32_t iovcnt,
                                    size_t len, bool verify) const {
  if (chksum == nullptr) return 0;
  store_or_verify(xxh32_stream{}, chksum, iov, iovcnt, len, verify);
  return 0;
}

BlockChecksum ChecksumXXHASH::calculate(const void* buf, size_t len, BlockChecksum acc) const {
  TQ_ASSERT(acc == 0);
  return XXH32(buf, len, 0);
}

// ---- pedantic wrapper

ChecksumPedantic::ChecksumPedantic(const Checksum* wrapped)
    : Checksum(wrapped->type()), chksum_(wrapped) {
  wrap(wrapped);
}

void ChecksumPedantic::wrap(const Checksum* wrapped) {
  chksum_ = wrapped;
  type_ = wrapped->type();
  zero_checksum_ = wrapped->zero_checksum();
  zero_checksums_ = wrapped->zero_checksums();
}

int ChecksumPedantic::calculate_block(BlockChecksum* chksum, const iovec* iov, int32_t iovcnt,
                                      size_t len, bool verify) const {
  return chksum_->calculate_block(chksum, iov, iovcnt, len, verify);
}

int ChecksumPedantic::calculate_block_pedantic(BlockChecksum* chksum, const iovec* iov,
                                               int32_t iovcnt, size_t len, bool verify) const {
  return chksum_->calculate_block(chksum, iov, iovcnt, len, verify);
}

BlockChecksum ChecksumPedantic::calculate(const void* buf, size_t len, BlockChecksum acc) const {
  return chksum_->calculate(buf, len, acc);
}
