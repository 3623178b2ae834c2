// Adler-32, 32 bytes a step (SSSE3).
//
// Over a block of n bytes, s1 gains the sum of the bytes and s2 gains n
// times the s1 before the block plus each byte times the number of bytes
// from it to the block's end (itself included). Each step of two 16-byte
// vectors adds the bytes' sum to s1's lanes (PSADBW), first adding s1's
// lanes as they stood to a lane sum that counts 32 times at the end (the
// earlier steps' bytes weigh 32 more for every later step), and adds the
// bytes times 32, 31, ..., 1 to s2's lanes (PMADDUBSW, then PMADDWD to 32
// bits). One 16-byte step (weights 16 to 1, the bytes before it in the block
// counted 16 times) takes a block's last 16 bytes when its length is an odd
// multiple of 16. The modulo comes once per block, sized so that no 32-bit
// lane can overflow.
#include "kernels.h"

#if KEST_X86_KERNELS

#include <immintrin.h>

namespace kest {

#define KEST_TARGET __attribute__((target("ssse3")))

namespace {

constexpr uint32_t MOD = 65521;
// 1024 steps: the lane sum of s1's lanes reaches at most 1024 * 1023 / 2 *
// 4080 (16 bytes of 255 per 64-bit lane and step), below 2^32; s2's lanes
// at most 1024 * 2 * 4 * 255 * 32.
constexpr int64_t BLOCK = 32 * 1024;

KEST_TARGET inline uint64_t lane_sum(__m128i v) {
    // The four 32-bit lanes widened to 64 bits before they are added.
    __m128i s = _mm_add_epi64(_mm_unpacklo_epi32(v, _mm_setzero_si128()), _mm_unpackhi_epi32(v, _mm_setzero_si128()));
    return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}

}  // namespace

KEST_TARGET uint32_t adler32_ssse3(uint32_t adler, const uint8_t *data, int64_t len) {
    uint64_t s1 = (adler & 0xFFFF) % MOD;
    uint64_t s2 = (adler >> 16) % MOD;
    const __m128i weights_first = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    while (len >= 16) {
        int64_t n = len < BLOCK ? len & ~int64_t(15) : BLOCK;
        len -= n;
        s2 += s1 * uint64_t(n);
        __m128i vs1 = zero, vs1_sum = zero, vs2_first = zero, vs2 = zero;
        for (const uint8_t *end = data + (n & ~int64_t(31)); data != end; data += 32) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16));
            vs1_sum = _mm_add_epi32(vs1_sum, vs1);
            vs1 = _mm_add_epi32(vs1, _mm_add_epi32(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
            vs2_first = _mm_add_epi32(vs2_first, _mm_madd_epi16(_mm_maddubs_epi16(a, weights_first), ones));
            vs2 = _mm_add_epi32(vs2, _mm_madd_epi16(_mm_maddubs_epi16(b, weights), ones));
        }
        uint64_t last = 0;
        if (n & 16) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
            last = 16 * lane_sum(vs1);
            vs1 = _mm_add_epi32(vs1, _mm_sad_epu8(a, zero));
            vs2 = _mm_add_epi32(vs2, _mm_madd_epi16(_mm_maddubs_epi16(a, weights), ones));
            data += 16;
        }
        s1 = (s1 + lane_sum(vs1)) % MOD;
        s2 = (s2 + 32 * lane_sum(vs1_sum) + last + lane_sum(vs2_first) + lane_sum(vs2)) % MOD;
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
