// CRC-32 by folding with carry-less multiplication.
//
// Eight 128-bit registers run over the data 128 bytes at a time: each step
// multiplies a register's two halves by x^(1024+64) and x^1024 modulo the
// polynomial and XORs in the block 128 bytes on; eight independent chains
// keep the multiplier busy through its latency. At the end the first four
// fold into the last four, those into one, further 16-byte blocks fold into
// it (inputs below 128 bytes start here, with one register), and a Barrett
// reduction turns its 128 bits into the 32-bit CRC. The constants, the reasoning
// behind their form (bit-reflected, one power short, since a reflected
// product lands one place short) and a bit-exact model of this code checked
// against zlib are in crc32_fold_constants.py beside this file.
#include "kernels.h"

#if KEST_X86_KERNELS

#include <immintrin.h>

namespace kest {

#define KEST_TARGET __attribute__((target("pclmul,sse4.1")))

namespace {

// reverse64(x^(n-1) mod P) for the powers that move a register's low and
// high half 512 bits (and 128 bits) ahead.
constexpr uint64_t FOLD_1024_LOW = 0x7D657A1000000000u;   // x^1088
constexpr uint64_t FOLD_1024_HIGH = 0x7406FA9500000000u;  // x^1024
constexpr uint64_t FOLD_512_LOW = 0x653D982200000000u;   // x^576
constexpr uint64_t FOLD_512_HIGH = 0xCAD38E8F00000000u;  // x^512
constexpr uint64_t FOLD_128_LOW = 0x65673B4600000000u;   // x^192
constexpr uint64_t FOLD_128_HIGH = 0x9BA54C6F00000000u;  // x^128
// The finish: x^96 and x^64 bring 128 bits down to 64; mu = x^63 div P and
// the polynomial's low 32 bits do the Barrett step.
constexpr uint64_t FINISH_X96 = 0xCCAA009E00000000u;
constexpr uint64_t FINISH_X64 = 0xB8BC676500000000u;
constexpr uint64_t BARRETT_MU = 0xF701164100000000u;
constexpr uint64_t BARRETT_P_LOW = 0xEDB8832000000000u;

KEST_TARGET inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// A register's worth at the position `k` moves it to (low half times k's
// low constant, high half times k's high constant), plus the block there.
KEST_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i block) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), block), _mm_clmulepi64_si128(x, k, 0x11));
}

}  // namespace

KEST_TARGET uint32_t crc32_fold_pclmul(uint32_t crc, const uint8_t *data, int64_t len) {
    const __m128i k128 = _mm_set_epi64x(int64_t(FOLD_128_HIGH), int64_t(FOLD_128_LOW));
    // The running CRC register (the finished value inverted) goes into the
    // message's first 32 bits.
    const __m128i start = _mm_cvtsi32_si128(int(~crc));
    __m128i r;
    if (len >= 128) {
        const __m128i k1024 = _mm_set_epi64x(int64_t(FOLD_1024_HIGH), int64_t(FOLD_1024_LOW));
        const __m128i k512 = _mm_set_epi64x(int64_t(FOLD_512_HIGH), int64_t(FOLD_512_LOW));
        __m128i x0 = _mm_xor_si128(load(data), start), x1 = load(data + 16), x2 = load(data + 32),
                x3 = load(data + 48), x4 = load(data + 64), x5 = load(data + 80), x6 = load(data + 96),
                x7 = load(data + 112);
        data += 128;
        len -= 128;
        for (; len >= 128; len -= 128, data += 128) {
            x0 = fold(x0, k1024, load(data));
            x1 = fold(x1, k1024, load(data + 16));
            x2 = fold(x2, k1024, load(data + 32));
            x3 = fold(x3, k1024, load(data + 48));
            x4 = fold(x4, k1024, load(data + 64));
            x5 = fold(x5, k1024, load(data + 80));
            x6 = fold(x6, k1024, load(data + 96));
            x7 = fold(x7, k1024, load(data + 112));
        }
        x4 = fold(x0, k512, x4);
        x5 = fold(x1, k512, x5);
        x6 = fold(x2, k512, x6);
        x7 = fold(x3, k512, x7);
        r = fold(fold(fold(x4, k128, x5), k128, x6), k128, x7);
    } else {
        r = _mm_xor_si128(load(data), start);
        data += 16;
        len -= 16;
    }
    for (; len >= 16; len -= 16, data += 16) r = fold(r, k128, load(data));

    // S x^32 mod P for the 128-bit S that r stands for: S_hi x^96 + S_lo x^32
    // (the high half moved 32 places) ...
    const __m128i kfinish = _mm_set_epi64x(int64_t(FINISH_X64), int64_t(FINISH_X96));
    __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(r, kfinish, 0x00), _mm_slli_si128(_mm_srli_si128(r, 8), 4));
    // ... its top 32 bits times x^64 into the low 64 ...
    t = _mm_xor_si128(t, _mm_clmulepi64_si128(t, kfinish, 0x10));
    uint64_t v = uint64_t(_mm_extract_epi64(t, 1));
    // ... and the Barrett step: the quotient, then the remainder.
    const __m128i kbarrett = _mm_set_epi64x(int64_t(BARRETT_P_LOW), int64_t(BARRETT_MU));
    __m128i q = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(v & 0xFFFFFFFFu)), kbarrett, 0x00);
    __m128i qp = _mm_clmulepi64_si128(q, kbarrett, 0x10);
    uint32_t reg = uint32_t((v >> 32) ^ (uint64_t(_mm_extract_epi64(qp, 1)) >> 31));
    return ~reg;
}

}  // namespace kest

#endif
