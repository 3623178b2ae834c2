// Adler-32, 32 bytes a step, with 16-byte vectors (SSSE3); the sums are in
// adler32_vectors.h.
#include "kernels.h"

#if KEST_X86_KERNELS

#include <immintrin.h>

#define KEST_TARGET __attribute__((target("ssse3")))

namespace kest {
namespace {

struct ssse3_vectors {
    using vec = __m128i;
    static constexpr int64_t BYTES = 16;
    KEST_TARGET static vec load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    KEST_TARGET static void store(uint8_t *p, vec v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    KEST_TARGET static vec zero() { return _mm_setzero_si128(); }
    KEST_TARGET static vec add32(vec a, vec b) { return _mm_add_epi32(a, b); }
    // The sum of each 8 bytes, in the low half of its 64-bit lane.
    KEST_TARGET static vec byte_sums(vec a) { return _mm_sad_epu8(a, _mm_setzero_si128()); }
    // The bytes times their weights, summed four by four into 32-bit lanes.
    KEST_TARGET static vec weighted_sums(vec a, vec w) {
        return _mm_madd_epi16(_mm_maddubs_epi16(a, w), _mm_set1_epi16(1));
    }
    // The four 32-bit lanes widened to 64 bits before they are added.
    KEST_TARGET static uint64_t lane_sum(vec v) {
        __m128i s = _mm_add_epi64(_mm_unpacklo_epi32(v, _mm_setzero_si128()), _mm_unpackhi_epi32(v, _mm_setzero_si128()));
        return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
    }
};

}  // namespace
}  // namespace kest

#include "adler32_vectors.h"

namespace kest {

KEST_TARGET uint32_t adler32_ssse3(uint32_t adler, const uint8_t *data, int64_t len) {
    return adler32_vectors<ssse3_vectors, false>(adler, data, nullptr, len);
}

KEST_TARGET uint32_t adler32_copy_ssse3(uint32_t adler, uint8_t *dst, const uint8_t *src, int64_t len) {
    return adler32_vectors<ssse3_vectors, true>(adler, src, dst, len);
}

}  // namespace kest

#endif
