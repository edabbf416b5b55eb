// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) for block checksums
// and the write log.
//
// Stateless functions, callable from any thread at any time, including from
// static constructors while the program loads. The implementation is chosen
// on first use: the SSE4.2 crc32 instruction when the processor has it, a
// portable slicing-by-8 table otherwise, so a host without SSE4.2 gets the
// same values more slowly instead of dying on an illegal instruction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tq::crc32c {

// Standard CRC-32C continued from a finished value: extend(0, a) is the
// CRC-32C of a, and extend(extend(0, a), b) equals extend(0, a followed by b).
uint32_t extend(uint32_t crc, const void* data, size_t n) noexcept;

// The bare register update of the crc32 instruction: no inversion before or
// after. update_raw(0, zeros) is 0. extend(c, d) == ~update_raw(~c, d).
uint32_t update_raw(uint32_t reg, const void* data, size_t n) noexcept;

// The register update that older program versions used for their write-log
// pages (raw register, no inversion). It walks the range as single bytes up
// to an 8-byte-aligned address, then the whole 8-byte words after that point,
// and then, for the r = (rest mod 8) bytes left over, it hashes the r bytes
// that start r bytes after the aligned point rather than the last r bytes of
// the range. Pages written that way must keep verifying, so this is kept
// bit-exact wherever it stays inside the range. When no whole word follows
// the aligned point (fewer than 8 bytes left), the old walk would have read
// past the end; this one hashes the remaining bytes of the range instead, so
// the result there is the plain raw register of the range.
uint32_t update_raw_legacy(uint32_t reg, const void* data, size_t n) noexcept;

// Whether the SSE4.2 instruction path is in use.
bool hardware_accelerated() noexcept;

// The two implementations of update_raw, exposed so tests can compare them
// on any host. update_raw_sse42 may only be called when
// hardware_accelerated() is true.
uint32_t update_raw_portable(uint32_t reg, const void* data, size_t n) noexcept;
uint32_t update_raw_sse42(uint32_t reg, const void* data, size_t n) noexcept;

}  // namespace tq::crc32c
