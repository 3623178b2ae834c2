// Little-endian loads and stores at any alignment: deflate's bit order and
// the match table's words are little-endian whatever the host is.
#pragma once

#include <cstdint>
#include <cstring>

namespace kest {

inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
    return v;
}

inline uint64_t load_le64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
    return v;
}

inline void store_le64(uint8_t *p, uint64_t v) {
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

}  // namespace kest
