// CRC-32 (reflected polynomial 0xEDB88320), computed incrementally.
//
// The register inversion is folded into the tables, so the value taken and
// returned is always the finished CRC-32 of the bytes so far: 0 for none.
#pragma once

#include <cstdint>

namespace kest {

extern uint32_t crc32_tables[4][256];

// Fills crc32_tables; called by init_static_tables at load time.
void build_crc32_tables();

// A length of zero or less reads nothing and returns crc unchanged.
uint32_t crc32_update(uint32_t crc, const uint8_t *data, int32_t len);

}  // namespace kest
