// CRC-32 (reflected polynomial 0xEDB88320), computed incrementally.
//
// The register inversion is folded into the tables, so the value taken and
// returned is always the finished CRC-32 of the bytes so far: 0 for none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/kernel.h"

namespace kest {

extern uint32_t crc32_tables[4][256];

// Fills crc32_tables; called by init_static_tables at load time.
void build_crc32_tables();

// A length of zero or less reads nothing and returns crc unchanged. Runs the
// best variant below for this CPU, chosen on the first call.
uint32_t crc32_update(uint32_t crc, const uint8_t *data, int32_t len);

// The four-table code alone: the portable variant, also the one for short
// inputs and for the tail of the others.
uint32_t crc32_portable(uint32_t crc, const uint8_t *data, int32_t len);

// Every variant built in, best first, the portable one last; each gives
// crc32_update's value for every argument. Tests run them all.
using crc32_fn = uint32_t (*)(uint32_t crc, const uint8_t *data, int32_t len);
extern const kernel_variant<crc32_fn> crc32_variants[];
extern const size_t crc32_variant_count;

// crc32_update(crc, src, len) that also copies src[0, len) to dst (the two
// must not overlap) in the same pass over src: the stored blocks' copy of
// their input and the check value over it, while the bytes are in registers.
// len must be below 2^31; zero or less copies and reads nothing.
uint32_t crc32_copy(uint32_t crc, uint8_t *dst, const uint8_t *src, int64_t len);
// memcpy, then the table code.
uint32_t crc32_copy_portable(uint32_t crc, uint8_t *dst, const uint8_t *src, int64_t len);
using crc32_copy_fn = uint32_t (*)(uint32_t crc, uint8_t *dst, const uint8_t *src, int64_t len);
extern const kernel_variant<crc32_copy_fn> crc32_copy_variants[];
extern const size_t crc32_copy_variant_count;

}  // namespace kest
