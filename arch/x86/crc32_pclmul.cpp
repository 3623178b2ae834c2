// CRC-32 by folding with carry-less multiplication, 128-bit registers.
//
// Eight registers run over the data 128 bytes at a time: each step
// multiplies a register's two halves by x^(1024+64) and x^1024 modulo the
// polynomial and XORs in the block 128 bytes on; eight independent chains
// keep the multiplier busy through its latency. At the end the eight fold
// into one, further 16-byte blocks fold into it (inputs below 128 bytes start
// here, with one register), and a Barrett reduction turns its 128 bits into
// the 32-bit CRC (crc32_fold.h). The copying kernel is the same code with
// every block also stored from its register.
#include "kernels.h"

#if KEST_X86_KERNELS

#include "crc32_fold.h"

namespace kest {
namespace {

template <bool COPY>
KEST_FOLD_TARGET inline uint32_t fold_128(uint32_t crc, const uint8_t *data, uint8_t *copy, int64_t len) {
    __m128i r;
    int64_t i = 0;
    if (len >= 128) {
        const __m128i k1024 = fold_pair(FOLD_1024_LOW, FOLD_1024_HIGH);
        __m128i x[8];
        for (int j = 0; j < 8; j++) x[j] = fold_take<COPY>(data, copy, 16 * j);
        x[0] = _mm_xor_si128(x[0], fold_start(crc));
        for (i = 128; i + 128 <= len; i += 128) {
            fold_prefetch(data + i);
            for (int j = 0; j < 8; j++) x[j] = fold(x[j], k1024, fold_take<COPY>(data, copy, i + 16 * j));
        }
        r = fold_eight(x);
    } else {
        r = _mm_xor_si128(fold_take<COPY>(data, copy, 0), fold_start(crc));
        i = 16;
    }
    return fold_finish(fold_sixteens<COPY>(r, data + i, COPY ? copy + i : copy, len - i));
}

}  // namespace

KEST_FOLD_TARGET uint32_t crc32_fold_pclmul(uint32_t crc, const uint8_t *data, int64_t len) {
    return fold_128<false>(crc, data, nullptr, len);
}

KEST_FOLD_TARGET uint32_t crc32_copy_fold_pclmul(uint32_t crc, uint8_t *dst, const uint8_t *src, int64_t len) {
    return fold_128<true>(crc, src, dst, len);
}

}  // namespace kest

#endif
