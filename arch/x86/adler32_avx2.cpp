// Adler-32, 32 bytes a step (AVX2). The same sums as adler32_ssse3.cpp,
// with lanes twice as wide: the weights run 32, 31, ..., 1 and s1's lane sum
// counts 32 times at the end.
#include "kernels.h"

#if KEST_X86_KERNELS

#include <immintrin.h>

namespace kest {

#define KEST_TARGET __attribute__((target("avx2")))

namespace {

constexpr uint32_t MOD = 65521;
// 1024 steps: s1's lane sum reaches at most 1024 * 1023 / 2 * 2040, below
// 2^31; s2's lanes at most 1024 * 4 * 255 * 32.
constexpr int64_t BLOCK = 32 * 1024;

KEST_TARGET inline uint64_t lane_sum(__m256i v) {
    // The eight 32-bit lanes widened to 64 bits before they are added.
    __m256i lo = _mm256_unpacklo_epi32(v, _mm256_setzero_si256());
    __m256i hi = _mm256_unpackhi_epi32(v, _mm256_setzero_si256());
    __m256i s = _mm256_add_epi64(lo, hi);
    __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return uint64_t(_mm_cvtsi128_si64(t)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t)));
}

}  // namespace

KEST_TARGET uint32_t adler32_avx2(uint32_t adler, const uint8_t *data, int64_t len) {
    uint64_t s1 = (adler & 0xFFFF) % MOD;
    uint64_t s2 = (adler >> 16) % MOD;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                             14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (len >= 32) {
        int64_t n = len < BLOCK ? len & ~int64_t(31) : BLOCK;
        len -= n;
        s2 += s1 * uint64_t(n);
        __m256i vs1 = zero, vs1_sum = zero, vs2 = zero;
        for (const uint8_t *end = data + n; data != end; data += 32) {
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
            vs1_sum = _mm256_add_epi32(vs1_sum, vs1);
            vs1 = _mm256_add_epi32(vs1, _mm256_sad_epu8(b, zero));
            vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(b, weights), ones));
        }
        s1 = (s1 + lane_sum(vs1)) % MOD;
        s2 = (s2 + 32 * lane_sum(vs1_sum) + lane_sum(vs2)) % MOD;
    }
    for (int64_t i = 0; i < len; i++) {
        s1 += data[i];
        s2 += s1;
    }
    s1 %= MOD;
    s2 %= MOD;
    return uint32_t(s2 << 16 | s1);
}

}  // namespace kest

#endif
