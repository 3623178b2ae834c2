// CRC-32 by folding with carry-less multiplication, 256-bit registers
// (VPCLMULQDQ with VEX encoding, AVX2): each instruction multiplies two
// 128-bit lanes at once, so one step folds twice the bytes of the 128-bit
// kernel for the same number of instructions.
//
// Four 256-bit registers hold eight consecutive 16-byte lanes, in order: the
// 128-bit kernel's eight registers, two to a register. Each step moves every
// lane 1024 bits (128 bytes) ahead by the same pair of constants in both
// halves of the multiplier, exactly as that kernel moves its registers, so
// after the loop the eight lanes are that kernel's registers and finish the
// same way (crc32_fold.h). Inputs below 128 bytes go to that kernel. Eight
// 256-bit registers 256 bytes a step measured slower here, mostly so in the
// copying kernel: the multiplier, one product every two cycles, is the limit
// either way, and fewer registers in flight leave the stores room. The
// copying kernel is the same code with every block also stored from its
// register.
#include "kernels.h"

#if KEST_X86_KERNELS

#include "crc32_fold.h"

namespace kest {

#define KEST_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

namespace {

template <bool COPY>
KEST_TARGET inline __m256i take256(const uint8_t *p, uint8_t *copy, int64_t i) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
    if (COPY) _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy + i), v);
    return v;
}

// fold() on both lanes at once.
KEST_TARGET inline __m256i fold256(__m256i x, __m256i k, __m256i block) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), block),
                            _mm256_clmulepi64_epi128(x, k, 0x11));
}

// len at least 128 and a multiple of 16.
template <bool COPY>
KEST_TARGET inline uint32_t fold_256(uint32_t crc, const uint8_t *data, uint8_t *copy, int64_t len) {
    const __m256i k1024 = _mm256_set_epi64x(int64_t(FOLD_1024_HIGH), int64_t(FOLD_1024_LOW),
                                            int64_t(FOLD_1024_HIGH), int64_t(FOLD_1024_LOW));
    __m256i y[4];
    for (int j = 0; j < 4; j++) y[j] = take256<COPY>(data, copy, 32 * j);
    // The running register goes into the low lane's first 32 bits only.
    y[0] = _mm256_xor_si256(y[0], _mm256_zextsi128_si256(fold_start(crc)));
    int64_t i = 128;
    for (; i + 128 <= len; i += 128) {
        fold_prefetch(data + i);
        for (int j = 0; j < 4; j++) y[j] = fold256(y[j], k1024, take256<COPY>(data, copy, i + 32 * j));
    }
    __m128i x[8];
    for (int j = 0; j < 4; j++) {
        x[2 * j] = _mm256_castsi256_si128(y[j]);
        x[2 * j + 1] = _mm256_extracti128_si256(y[j], 1);
    }
    return fold_finish(fold_sixteens<COPY>(fold_eight(x), data + i, COPY ? copy + i : copy, len - i));
}

}  // namespace

KEST_TARGET uint32_t crc32_fold_vpclmul(uint32_t crc, const uint8_t *data, int64_t len) {
    if (len < 128) return crc32_fold_pclmul(crc, data, len);
    return fold_256<false>(crc, data, nullptr, len);
}

KEST_TARGET uint32_t crc32_copy_fold_vpclmul(uint32_t crc, uint8_t *dst, const uint8_t *src, int64_t len) {
    if (len < 128) return crc32_copy_fold_pclmul(crc, dst, src, len);
    return fold_256<true>(crc, src, dst, len);
}

}  // namespace kest

#endif
