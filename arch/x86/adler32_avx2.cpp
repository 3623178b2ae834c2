// Adler-32, 64 bytes a step (AVX2). The same sums as adler32_ssse3.cpp,
// with lanes twice as wide and two vectors a step: the first vector's bytes
// weigh 64, 63, ..., 33 and the second's 32, ..., 1, and s1's lane sum
// counts 64 times at the end. One 32-byte step (weights 32 to 1, the bytes
// before it in the block counted 32 times) takes a block's last 32 bytes
// when its length is an odd multiple of 32.
#include "kernels.h"

#if KEST_X86_KERNELS

#include <immintrin.h>

namespace kest {

#define KEST_TARGET __attribute__((target("avx2")))

namespace {

constexpr uint32_t MOD = 65521;
// 1024 steps: s1's lane sum reaches at most 1024 * 1023 / 2 * 4080 (16
// bytes of 255 per 64-bit lane and step), below 2^32; s2's lanes at most
// 1024 * 2 * 4 * 255 * 64.
constexpr int64_t BLOCK = 64 * 1024;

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
    const __m256i weights_first = _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49,
                                                   48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33);
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                             14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (len >= 32) {
        int64_t n = len < BLOCK ? len & ~int64_t(31) : BLOCK;
        len -= n;
        s2 += s1 * uint64_t(n);
        __m256i vs1 = zero, vs1_sum = zero, vs2_first = zero, vs2 = zero;
        for (const uint8_t *end = data + (n & ~int64_t(63)); data != end; data += 64) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + 32));
            vs1_sum = _mm256_add_epi32(vs1_sum, vs1);
            vs1 = _mm256_add_epi32(vs1, _mm256_add_epi32(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero)));
            vs2_first = _mm256_add_epi32(vs2_first, _mm256_madd_epi16(_mm256_maddubs_epi16(a, weights_first), ones));
            vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(b, weights), ones));
        }
        uint64_t last = 0;
        if (n & 32) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
            last = 32 * lane_sum(vs1);
            vs1 = _mm256_add_epi32(vs1, _mm256_sad_epu8(a, zero));
            vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(a, weights), ones));
            data += 32;
        }
        s1 = (s1 + lane_sum(vs1)) % MOD;
        s2 = (s2 + 64 * lane_sum(vs1_sum) + last + lane_sum(vs2_first) + lane_sum(vs2)) % MOD;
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
