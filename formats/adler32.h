// Adler-32 (modulus 65521), computed incrementally; 1 for no bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/kernel.h"

namespace kest {

// A length of zero or less reads nothing; the value comes back after one
// reduction step, which leaves every reduced value as it is. Runs the best
// variant below for this CPU, chosen on the first call.
uint32_t adler32_update(uint32_t adler, const uint8_t *data, int64_t len);

// The scalar code: the portable variant, also the one for short inputs.
uint32_t adler32_portable(uint32_t adler, const uint8_t *data, int64_t len);

// Every variant built in, best first, the portable one last; each gives
// adler32_update's value for every argument. Tests run them all.
using adler32_fn = uint32_t (*)(uint32_t adler, const uint8_t *data, int64_t len);
extern const kernel_variant<adler32_fn> adler32_variants[];
extern const size_t adler32_variant_count;

// adler32_update(adler, src, len) that also copies src[0, len) to dst (the
// two must not overlap) in the same pass over src: the stored blocks' copy of
// their input and the check value over it, while the bytes are in registers.
// Zero or less copies nothing.
uint32_t adler32_copy(uint32_t adler, uint8_t *dst, const uint8_t *src, int64_t len);
// memcpy, then the scalar code.
uint32_t adler32_copy_portable(uint32_t adler, uint8_t *dst, const uint8_t *src, int64_t len);
using adler32_copy_fn = uint32_t (*)(uint32_t adler, uint8_t *dst, const uint8_t *src, int64_t len);
extern const kernel_variant<adler32_copy_fn> adler32_copy_variants[];
extern const size_t adler32_copy_variant_count;

}  // namespace kest
