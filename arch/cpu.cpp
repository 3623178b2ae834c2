#include "cpu.h"

namespace kest {

uint32_t cpu_features() {
    uint32_t f = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // The compiler's own probe: cpuid, and for AVX2 also whether the system
    // saves the wide registers (XGETBV). Safe to call at any time, also
    // before the runtime's own constructors have run.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) f |= CPU_SSSE3;
    if (__builtin_cpu_supports("sse4.1")) f |= CPU_SSE41;
    if (__builtin_cpu_supports("pclmul")) f |= CPU_PCLMUL;
    if (__builtin_cpu_supports("avx2")) f |= CPU_AVX2;
    if (__builtin_cpu_supports("vpclmulqdq")) f |= CPU_VPCLMUL;
#endif
    return f;
}

uint32_t dispatch_features() {
#ifdef KEST_PORTABLE
    return 0;
#else
    return cpu_features();
#endif
}

}  // namespace kest
