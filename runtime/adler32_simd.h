// tq::adler32_simd: the vector forms of Adler-32 behind the AD32 checksum
// (runtime/checksum.h picks the widest one the CPU has). Each continues the
// value `acc` over len bytes of any alignment and equals zlib's adler32;
// callers must check the CPU first (have_*). Pure functions, any thread.
// Declared here only so that tests can hold every form to the definition on
// a machine that would pick just one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tq::adler32_simd {

bool have_avx2();
bool have_avx512_vnni();
// 32 bytes a step.
uint32_t avx2(uint32_t acc, const unsigned char* p, size_t len);
// 64 bytes a step, the tail by avx2.
uint32_t avx512_vnni(uint32_t acc, const unsigned char* p, size_t len);

}  // namespace tq::adler32_simd
