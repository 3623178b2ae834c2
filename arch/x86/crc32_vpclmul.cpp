// CRC-32 by folding with carry-less multiplication, 256-bit registers
// (VPCLMULQDQ with VEX encoding, AVX2): each instruction multiplies two
// 128-bit lanes at once, so one step folds twice the bytes of the 128-bit
// kernel for the same number of instructions.
//
// Eight 256-bit registers, sixteen consecutive 16-byte lanes, run over the
// data 256 bytes at a time: every lane moves 2048 bits ahead, by the same
// pair of constants in both halves of the multiplier. At the end the first
// four registers fold 1024 bits (128 bytes) ahead into the last four; their
// eight lanes are then, in order, eight 16-byte registers 128 bytes apart,
// exactly what the 128-bit kernel holds after its loop, and they finish the
// same way (crc32_fold.h). Inputs below 256 bytes go to that kernel. The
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

KEST_TARGET inline __m256i pair256(uint64_t low, uint64_t high) {
    return _mm256_set_epi64x(int64_t(high), int64_t(low), int64_t(high), int64_t(low));
}

// len at least 256 and a multiple of 16.
template <bool COPY>
KEST_TARGET inline uint32_t fold_256(uint32_t crc, const uint8_t *data, uint8_t *copy, int64_t len) {
    const __m256i k2048 = pair256(FOLD_2048_LOW, FOLD_2048_HIGH);
    __m256i y[8];
    for (int j = 0; j < 8; j++) y[j] = take256<COPY>(data, copy, 32 * j);
    // The running register goes into the low lane's first 32 bits only.
    y[0] = _mm256_xor_si256(y[0], _mm256_zextsi128_si256(fold_start(crc)));
    int64_t i = 256;
    for (; i + 256 <= len; i += 256)
        for (int j = 0; j < 8; j++) y[j] = fold256(y[j], k2048, take256<COPY>(data, copy, i + 32 * j));
    const __m256i k1024 = pair256(FOLD_1024_LOW, FOLD_1024_HIGH);
    __m128i x[8];
    for (int j = 0; j < 4; j++) {
        __m256i z = fold256(y[j], k1024, y[j + 4]);
        x[2 * j] = _mm256_castsi256_si128(z);
        x[2 * j + 1] = _mm256_extracti128_si256(z, 1);
    }
    // 128 bytes or more left take one more step of the 128-bit kernel's
    // stride before its eight registers become one.
    if (i + 128 <= len) {
        const __m128i k1024x = fold_pair(FOLD_1024_LOW, FOLD_1024_HIGH);
        for (int j = 0; j < 8; j++) x[j] = fold(x[j], k1024x, fold_take<COPY>(data, copy, i + 16 * j));
        i += 128;
    }
    return fold_finish(fold_sixteens<COPY>(fold_eight(x), data + i, COPY ? copy + i : copy, len - i));
}

}  // namespace

KEST_TARGET uint32_t crc32_fold_vpclmul(uint32_t crc, const uint8_t *data, int64_t len) {
    if (len < 256) return crc32_fold_pclmul(crc, data, len);
    return fold_256<false>(crc, data, nullptr, len);
}

KEST_TARGET uint32_t crc32_copy_fold_vpclmul(uint32_t crc, uint8_t *dst, const uint8_t *src, int64_t len) {
    if (len < 256) return crc32_copy_fold_pclmul(crc, dst, src, len);
    return fold_256<true>(crc, src, dst, len);
}

}  // namespace kest

#endif
