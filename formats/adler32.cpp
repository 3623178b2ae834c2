#include "adler32.h"

#include <cstring>

#include "arch/x86/kernels.h"

namespace kest {

namespace {

// 2^16 is 15 modulo 65521, so the bits above 16 fold down times 15.
inline uint64_t fold(uint64_t v) { return (v & 0xFFFF) + 15 * (v >> 16); }

}  // namespace

// The modulo is deferred to once per block of 4096 bytes: from reduced sums,
// 4096 bytes of 255 leave s1 at most 1,110,000 and s2 at most 2,408,052,720,
// so one fold brings s1 and two folds bring s2 within one subtraction of
// being reduced.
uint32_t adler32_portable(uint32_t adler, const uint8_t *data, int64_t len) {
    uint64_t s1 = adler & 0xFFFF;
    uint64_t s2 = adler >> 16;
    int64_t r = len;
    do {
        int64_t n = r <= 4096 ? r : 4096;
        bool any = r > 0;
        r -= n;
        if (any) {
            for (int64_t i = 0; i < n; i++) {
                s1 += data[i];
                s2 += s1;
            }
            data += n;
        }
        s1 = fold(s1);
        if (s1 > 65520) s1 -= 65521;
        s2 = fold(fold(s2));
        if (s2 > 65520) s2 -= 65521;
    } while (r != 0);
    return uint32_t((s2 << 16) + s1);
}

uint32_t adler32_copy_portable(uint32_t adler, uint8_t *dst, const uint8_t *src, int64_t len) {
    if (len > 0) std::memcpy(dst, src, size_t(len));
    return adler32_portable(adler, src, len);
}

namespace {

// Below this the vector code's set-up and final sums cost more than they save.
constexpr int64_t ADLER32_SHORT = 64;

}  // namespace

const kernel_variant<adler32_fn> adler32_variants[] = {
#if KEST_X86_KERNELS
    {"avx2", CPU_AVX2, adler32_avx2},
    {"ssse3", CPU_SSSE3, adler32_ssse3},
#endif
    {"portable", 0, adler32_portable},
};
const size_t adler32_variant_count = sizeof adler32_variants / sizeof adler32_variants[0];

const kernel_variant<adler32_copy_fn> adler32_copy_variants[] = {
#if KEST_X86_KERNELS
    {"avx2", CPU_AVX2, adler32_copy_avx2},
    {"ssse3", CPU_SSSE3, adler32_copy_ssse3},
#endif
    {"portable", 0, adler32_copy_portable},
};
const size_t adler32_copy_variant_count = sizeof adler32_copy_variants / sizeof adler32_copy_variants[0];

namespace {
using adler32_dispatch = first_call_dispatch<adler32_fn, adler32_variants, adler32_variant_count>;
using adler32_copy_dispatch =
    first_call_dispatch<adler32_copy_fn, adler32_copy_variants, adler32_copy_variant_count>;
}  // namespace

uint32_t adler32_update(uint32_t adler, const uint8_t *data, int64_t len) {
    if (len < ADLER32_SHORT) return adler32_portable(adler, data, len);
    return adler32_dispatch::call(adler, data, len);
}

uint32_t adler32_copy(uint32_t adler, uint8_t *dst, const uint8_t *src, int64_t len) {
    if (len < ADLER32_SHORT) return adler32_copy_portable(adler, dst, src, len);
    return adler32_copy_dispatch::call(adler, dst, src, len);
}

}  // namespace kest
