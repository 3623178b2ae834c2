// Loads and stores of a fixed byte order at any alignment, the only place
// where the tree meets the host's own: deflate's bit order, the match table's
// words, LEN and NLEN and the gzip trailer are little-endian, and the zlib
// trailer is big-endian, whatever the host is.
#pragma once

#include <cstdint>
#include <cstring>

namespace kest {

inline constexpr bool HOST_BIG_ENDIAN = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (HOST_BIG_ENDIAN) v = __builtin_bswap32(v);
    return v;
}

inline uint64_t load_le64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (HOST_BIG_ENDIAN) v = __builtin_bswap64(v);
    return v;
}

inline void store_le16(uint8_t *p, uint16_t v) {
    if constexpr (HOST_BIG_ENDIAN) v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
}

inline void store_le32(uint8_t *p, uint32_t v) {
    if constexpr (HOST_BIG_ENDIAN) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void store_le64(uint8_t *p, uint64_t v) {
    if constexpr (HOST_BIG_ENDIAN) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline void store_be32(uint8_t *p, uint32_t v) {
    if constexpr (!HOST_BIG_ENDIAN) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

}  // namespace kest
