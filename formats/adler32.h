// Adler-32 (modulus 65521), computed incrementally; 1 for no bytes.
#pragma once

#include <cstdint>

namespace kest {

// A length of zero or less reads nothing; the value comes back after one
// reduction step, which leaves every reduced value as it is.
uint32_t adler32_update(uint32_t adler, const uint8_t *data, int64_t len);

}  // namespace kest
