// The pieces of CRC-32 by folding with carry-less multiplication that every
// folding kernel shares: the constants, one fold of a 128-bit register, the
// eight registers of a 128-byte stride brought into one, the 16-byte steps,
// the prefetch ahead of the stride and the Barrett finish. Included by the kernels only (crc32_pclmul.cpp,
// crc32_vpclmul.cpp, crc32_copy_*.cpp); each gets a copy of its own (the
// anonymous namespace), inlined into its target-attributed functions.
//
// A 128-bit register holding 16 loaded bytes stands for the message bits in
// them, bit-reflected; a carry-less product of two 64-bit halves lands one
// place short of the top, so each constant is reverse64(x^(n-1) mod P) where
// the fold needs x^n. A register followed by d more bits of message is worth
// (low half) x^(64+d) + (high half) x^d at their position: two products XORed
// into the block d bits on. The derivation, and a bit-exact model of these
// steps checked against zlib, are in crc32_fold_constants.py beside this file.
#pragma once

#include <immintrin.h>

#include <cstdint>

#define KEST_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

namespace kest {
namespace {

// The pairs that move a register's low and high half d bits ahead.
constexpr uint64_t FOLD_1024_LOW = 0x7D657A1000000000u;   // x^1088
constexpr uint64_t FOLD_1024_HIGH = 0x7406FA9500000000u;  // x^1024
constexpr uint64_t FOLD_512_LOW = 0x653D982200000000u;    // x^576
constexpr uint64_t FOLD_512_HIGH = 0xCAD38E8F00000000u;   // x^512
constexpr uint64_t FOLD_128_LOW = 0x65673B4600000000u;    // x^192
constexpr uint64_t FOLD_128_HIGH = 0x9BA54C6F00000000u;   // x^128
// The finish: x^96 and x^64 bring 128 bits down to 64; mu = x^63 div P and
// the polynomial's low 32 bits do the Barrett step.
constexpr uint64_t FINISH_X96 = 0xCCAA009E00000000u;
constexpr uint64_t FINISH_X64 = 0xB8BC676500000000u;
constexpr uint64_t BARRETT_MU = 0xF701164100000000u;
constexpr uint64_t BARRETT_P_LOW = 0xEDB8832000000000u;

KEST_FOLD_TARGET inline __m128i fold_load(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

KEST_FOLD_TARGET inline __m128i fold_pair(uint64_t low, uint64_t high) {
    return _mm_set_epi64x(int64_t(high), int64_t(low));
}

// A register's worth at the position `k` moves it to (low half times k's
// low constant, high half times k's high constant), plus the block there.
KEST_FOLD_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i block) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), block), _mm_clmulepi64_si128(x, k, 0x11));
}

// The running CRC register (the finished value inverted) goes into the
// message's first 32 bits: XORed into the first register loaded.
KEST_FOLD_TARGET inline __m128i fold_start(uint32_t crc) { return _mm_cvtsi32_si128(int(~crc)); }

// Eight registers of consecutive 16-byte blocks (x[0] first) into one: the
// first four fold 512 bits ahead into the last four, those 128 bits at a
// time into one.
KEST_FOLD_TARGET inline __m128i fold_eight(const __m128i x[8]) {
    const __m128i k512 = fold_pair(FOLD_512_LOW, FOLD_512_HIGH);
    const __m128i k128 = fold_pair(FOLD_128_LOW, FOLD_128_HIGH);
    __m128i x4 = fold(x[0], k512, x[4]), x5 = fold(x[1], k512, x[5]);
    __m128i x6 = fold(x[2], k512, x[6]), x7 = fold(x[3], k512, x[7]);
    return fold(fold(fold(x4, k128, x5), k128, x6), k128, x7);
}

// The two cache lines FOLD_PREFETCH bytes past the 128-byte step at p,
// asked for ahead of their loads. Each step's loads wait behind the products
// of the steps before them, so the core's own look-ahead keeps too few lines
// in flight to stream from memory; asked for this far ahead, an input that
// is not in the cache (a large file) folds as fast as a plain copy moves it,
// a third faster than without.
constexpr int64_t FOLD_PREFETCH = 4096;
KEST_FOLD_TARGET inline void fold_prefetch(const uint8_t *p) {
    _mm_prefetch(reinterpret_cast<const char *>(p + FOLD_PREFETCH), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(p + FOLD_PREFETCH + 64), _MM_HINT_T0);
}

// The 16 bytes at p + i, also stored at copy + i when COPY (the kernels that
// copy their input while they fold it: each block is stored from the
// register it was loaded into).
template <bool COPY>
KEST_FOLD_TARGET inline __m128i fold_take(const uint8_t *p, uint8_t *copy, int64_t i) {
    __m128i v = fold_load(p + i);
    if (COPY) _mm_storeu_si128(reinterpret_cast<__m128i *>(copy + i), v);
    return v;
}

// r, then every whole 16-byte block of data[0, len) folded into it.
template <bool COPY>
KEST_FOLD_TARGET inline __m128i fold_sixteens(__m128i r, const uint8_t *data, uint8_t *copy, int64_t len) {
    const __m128i k128 = fold_pair(FOLD_128_LOW, FOLD_128_HIGH);
    for (int64_t i = 0; i + 16 <= len; i += 16) r = fold(r, k128, fold_take<COPY>(data, copy, i));
    return r;
}

// The finished CRC-32 of the message that r stands for.
KEST_FOLD_TARGET inline uint32_t fold_finish(__m128i r) {
    // S x^32 mod P for the 128-bit S that r stands for: S_hi x^96 + S_lo x^32
    // (the high half moved 32 places) ...
    const __m128i kfinish = fold_pair(FINISH_X96, FINISH_X64);
    __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(r, kfinish, 0x00), _mm_slli_si128(_mm_srli_si128(r, 8), 4));
    // ... its top 32 bits times x^64 into the low 64 ...
    t = _mm_xor_si128(t, _mm_clmulepi64_si128(t, kfinish, 0x10));
    uint64_t v = uint64_t(_mm_extract_epi64(t, 1));
    // ... and the Barrett step: the quotient, then the remainder.
    const __m128i kbarrett = fold_pair(BARRETT_MU, BARRETT_P_LOW);
    __m128i q = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(v & 0xFFFFFFFFu)), kbarrett, 0x00);
    __m128i qp = _mm_clmulepi64_si128(q, kbarrett, 0x10);
    uint32_t reg = uint32_t((v >> 32) ^ (uint64_t(_mm_extract_epi64(qp, 1)) >> 31));
    return ~reg;
}

}  // namespace
}  // namespace kest
