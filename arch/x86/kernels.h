// The x86-64 kernels. Each is compiled for its instruction sets with
// per-function target attributes, so the rest of the build stays at the
// baseline; only the run-time choice (arch/kernel.h) may call one, after
// checking the CPU.
#pragma once

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KEST_X86_KERNELS 1

namespace kest {

// CRC-32 by carry-less multiplication (PCLMULQDQ, SSE4.1; VPCLMULQDQ and
// AVX2 for 256-bit registers): the finished CRC-32 of the earlier bytes (crc)
// followed by data[0 .. len), for len at least CRC32_FOLD_MIN and a multiple
// of 16. The caller takes any rest. The copy_ kernels also copy src[0 .. len)
// to dst (the two must not overlap) in the same pass.
constexpr int64_t CRC32_FOLD_MIN = 16;
uint32_t crc32_fold_pclmul(uint32_t crc, const uint8_t *data, int64_t len);
uint32_t crc32_fold_vpclmul(uint32_t crc, const uint8_t *data, int64_t len);
uint32_t crc32_copy_fold_pclmul(uint32_t crc, uint8_t *dst, const uint8_t *src, int64_t len);
uint32_t crc32_copy_fold_vpclmul(uint32_t crc, uint8_t *dst, const uint8_t *src, int64_t len);

// Adler-32 with 16-byte (SSSE3) and 32-byte (AVX2) vectors: the same values
// as adler32_update for every adler and every len, a length of zero or less
// included.
uint32_t adler32_ssse3(uint32_t adler, const uint8_t *data, int64_t len);
uint32_t adler32_avx2(uint32_t adler, const uint8_t *data, int64_t len);
// The same, also copying src[0 .. len) to dst (the two must not overlap) in
// the same pass; nothing for a length of zero or less.
uint32_t adler32_copy_ssse3(uint32_t adler, uint8_t *dst, const uint8_t *src, int64_t len);
uint32_t adler32_copy_avx2(uint32_t adler, uint8_t *dst, const uint8_t *src, int64_t len);

}  // namespace kest

#else
#define KEST_X86_KERNELS 0
#endif
