// The CPU features that the kernels need, as bits, and the two views of
// them: what the CPU has, and what the run-time choice of kernels may use.
#pragma once

#include <cstdint>

namespace kest {

enum : uint32_t {
    CPU_SSSE3 = 1u << 0,
    CPU_SSE41 = 1u << 1,
    CPU_PCLMUL = 1u << 2,
    CPU_AVX2 = 1u << 3,
    CPU_VPCLMUL = 1u << 4,  // VPCLMULQDQ: carry-less products on 256-bit registers (with AVX2)
};

// The features of the CPU this process runs on (0 on a CPU without kernels
// of its own). Tests and the fuzz harness use it to run every variant the
// CPU can run.
uint32_t cpu_features();

// The features the run-time choice may use: cpu_features(), or none in a
// build configured with KEST_PORTABLE, which then always takes the portable
// code.
uint32_t dispatch_features();

}  // namespace kest
