// Adler-32, 64 bytes a step, with 32-byte vectors (AVX2); the sums are in
// adler32_vectors.h.
#include "kernels.h"

#if KEST_X86_KERNELS

#include <immintrin.h>

#define KEST_TARGET __attribute__((target("avx2")))

namespace kest {
namespace {

struct avx2_vectors {
    using vec = __m256i;
    static constexpr int64_t BYTES = 32;
    KEST_TARGET static vec load(const uint8_t *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    KEST_TARGET static void store(uint8_t *p, vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    KEST_TARGET static vec zero() { return _mm256_setzero_si256(); }
    KEST_TARGET static vec add32(vec a, vec b) { return _mm256_add_epi32(a, b); }
    // The sum of each 8 bytes, in the low half of its 64-bit lane.
    KEST_TARGET static vec byte_sums(vec a) { return _mm256_sad_epu8(a, _mm256_setzero_si256()); }
    // The bytes times their weights, summed four by four into 32-bit lanes.
    KEST_TARGET static vec weighted_sums(vec a, vec w) {
        return _mm256_madd_epi16(_mm256_maddubs_epi16(a, w), _mm256_set1_epi16(1));
    }
    // The eight 32-bit lanes widened to 64 bits before they are added.
    KEST_TARGET static uint64_t lane_sum(vec v) {
        __m256i lo = _mm256_unpacklo_epi32(v, _mm256_setzero_si256());
        __m256i hi = _mm256_unpackhi_epi32(v, _mm256_setzero_si256());
        __m256i s = _mm256_add_epi64(lo, hi);
        __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
        return uint64_t(_mm_cvtsi128_si64(t)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t)));
    }
};

}  // namespace
}  // namespace kest

#include "adler32_vectors.h"

namespace kest {

KEST_TARGET uint32_t adler32_avx2(uint32_t adler, const uint8_t *data, int64_t len) {
    return adler32_vectors<avx2_vectors, false>(adler, data, nullptr, len);
}

KEST_TARGET uint32_t adler32_copy_avx2(uint32_t adler, uint8_t *dst, const uint8_t *src, int64_t len) {
    return adler32_vectors<avx2_vectors, true>(adler, src, dst, len);
}

}  // namespace kest

#endif
