// The fixed Huffman code of deflate, as finished bit strings.
//
// Deflate sends a Huffman code most significant bit first, while put_bits
// appends least significant bit first, so every code here is stored
// bit-reversed within its own length; extra bits sit unreversed directly
// above the code bits. Emitting a symbol is one load, one shift and one add.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kest {

// How each table entry packs its bit string and its length. Every reader
// goes through these, so the layouts are stated once.

// fixed_literal_codes: bits 0-3 the code length, bits 4-15 the reversed code.
constexpr uint32_t literal_bits(uint32_t e) { return e >> 4; }
constexpr uint32_t literal_nbits(uint32_t e) { return e & 15; }
constexpr uint16_t pack_literal(uint32_t bits, uint32_t nbits) { return uint16_t((bits << 4) | nbits); }

// length_codes: bits 0-15 the bit string, bits 16-31 its length.
constexpr uint32_t length_bits(uint32_t e) { return e & 0xFFFF; }
constexpr uint32_t length_nbits(uint32_t e) { return e >> 16; }
constexpr uint32_t pack_length(uint32_t bits, uint32_t nbits) { return (nbits << 16) | bits; }

// distance_codes: bits 0-4 the length, bits 5-22 the bit string.
constexpr uint32_t distance_bits(uint32_t e) { return e >> 5; }
constexpr uint32_t distance_nbits(uint32_t e) { return e & 31; }
constexpr uint32_t pack_distance(uint32_t bits, uint32_t nbits) { return (bits << 5) | nbits; }

namespace code_tables_detail {

constexpr uint32_t reverse_bits(uint32_t code, int length) {
    uint32_t r = 0;
    for (int i = 0; i < length; i++) r |= ((code >> i) & 1u) << (length - 1 - i);
    return r;
}

// The fixed code of a literal/length symbol and its length in bits.
struct fixed_code {
    uint32_t code;
    int length;
};

constexpr fixed_code fixed_code_of(int symbol) {
    if (symbol < 144) return {0x30u + uint32_t(symbol), 8};
    if (symbol < 256) return {0x190u + uint32_t(symbol - 144), 9};
    if (symbol < 280) return {uint32_t(symbol - 256), 7};
    return {0xC0u + uint32_t(symbol - 280), 8};
}

constexpr std::array<uint16_t, 288> make_literal_codes() {
    std::array<uint16_t, 288> t{};
    for (int s = 0; s < 288; s++) {
        fixed_code c = fixed_code_of(s);
        t[s] = pack_literal(reverse_bits(c.code, c.length), uint32_t(c.length));
    }
    return t;
}

// Symbols 257..264 are the lengths 3..10; from 265 on, each group of four
// symbols takes one more extra bit. 285 is 258 alone, with no extra bits, so
// 258 is never written as 284 with the extra value 31.
constexpr std::array<uint32_t, 259> make_length_codes() {
    std::array<uint32_t, 259> t{};
    int base = 3;
    for (int symbol = 257; symbol <= 284; symbol++) {
        int idx = symbol - 257;
        int extra = idx < 8 ? 0 : idx / 4 - 1;
        fixed_code c = fixed_code_of(symbol);
        uint32_t rev = reverse_bits(c.code, c.length);
        for (int v = 0; v < (1 << extra) && base + v <= 257; v++)
            t[base + v] = pack_length((uint32_t(v) << c.length) | rev, uint32_t(c.length + extra));
        base += 1 << extra;
    }
    fixed_code c = fixed_code_of(285);
    t[258] = pack_length(reverse_bits(c.code, c.length), uint32_t(c.length));
    return t;
}

template <typename T, std::size_t N>
constexpr uint32_t most_nbits(const std::array<T, N> &t, std::size_t first, std::size_t last,
                              uint32_t (*nbits)(uint32_t)) {
    uint32_t most = 0;
    for (std::size_t i = first; i <= last; i++) most = nbits(t[i]) > most ? nbits(t[i]) : most;
    return most;
}

}  // namespace code_tables_detail

// Literal/length symbol 0..287: bits 0-3 the code length (7, 8 or 9),
// bits 4-15 the reversed code. Only 0..255 are read.
inline constexpr std::array<uint16_t, 288> fixed_literal_codes = code_tables_detail::make_literal_codes();

// Indexed by the match length itself (entries 0-2 are zero): bits 0-15 the
// reversed length code with its extra-bits value above it, bits 16-31 the
// total number of bits (7 to 13).
inline constexpr std::array<uint32_t, 259> length_codes = code_tables_detail::make_length_codes();

// The code of distance - 1 = i: bits 0-4 the total number of bits (5 to
// 18), bits 5-9 the reversed 5-bit distance code, bits 10-22 the
// extra-bits value. Computed where it is needed, never tabled whole: a table
// of all 32768 would be 128 KiB built and paged in at every load of the
// module, which encodes from the compact one below.
constexpr uint32_t distance_code_of(uint32_t i) {
    uint32_t code = i, extra = 0;
    if (i >= 4) {
        // i has its top bit at position extra + 1; the bit below the top
        // picks the even or the odd code of the pair.
        uint32_t top = 31 - uint32_t(__builtin_clz(i));
        extra = top - 1;
        code = 2 * top + ((i >> extra) & 1u);
    }
    // The extra bits sit unreversed directly above the 5 code bits.
    uint32_t bits = ((i & ((1u << extra) - 1)) << 5) | code_tables_detail::reverse_bits(code, 5);
    return pack_distance(bits, 5 + extra);
}

// The same codes from a table small enough to stay in the first-level cache
// beside the match table (4 KiB against 128 KiB): distance - 1 = i below
// NEAR_DISTANCES has an entry of its own, the code of a farther one depends
// only on i >> FAR_DISTANCE_SHIFT, and its extra bits are the low bits of i.
// An entry holds the code without those bits in its low half and, for the
// far ones, the mask that takes them from i << 10 in its high half.
constexpr uint32_t NEAR_DISTANCES = 256;
constexpr uint32_t FAR_DISTANCE_SHIFT = 7;

namespace code_tables_detail {

constexpr std::array<uint64_t, NEAR_DISTANCES + (32768 >> FAR_DISTANCE_SHIFT)> make_compact_distance_codes() {
    std::array<uint64_t, NEAR_DISTANCES + (32768 >> FAR_DISTANCE_SHIFT)> t{};
    for (uint32_t i = 0; i < NEAR_DISTANCES; i++) t[i] = distance_code_of(i);
    for (uint32_t j = NEAR_DISTANCES >> FAR_DISTANCE_SHIFT; j < (32768 >> FAR_DISTANCE_SHIFT); j++) {
        uint32_t e = distance_code_of(j << FAR_DISTANCE_SHIFT);
        uint32_t extra = (e & 31) - 5;
        t[NEAR_DISTANCES + j] = uint64_t(((1u << extra) - 1) << 10) << 32 | (e & 0x3FF);
    }
    return t;
}

}  // namespace code_tables_detail

inline constexpr auto compact_distance_codes = code_tables_detail::make_compact_distance_codes();

// distance_code_of(i) for i = distance - 1 < 32768, from compact_distance_codes.
constexpr uint32_t compact_distance_code(uint32_t i) {
    uint32_t j = i < NEAR_DISTANCES ? i : NEAR_DISTANCES + (i >> FAR_DISTANCE_SHIFT);
    uint64_t e = compact_distance_codes[j];
    return uint32_t(e) | ((i << 10) & uint32_t(e >> 32));
}

namespace code_tables_detail {

constexpr bool compact_distance_codes_agree() {
    for (uint32_t i = 0; i < 32768; i++)
        if (compact_distance_code(i) != distance_code_of(i)) return false;
    return true;
}
static_assert(compact_distance_codes_agree());

}  // namespace code_tables_detail

// The longest bit string of each kind: a literal byte (only 0-255 are ever
// read), a match length (4 to 258) and a distance, whose 5-bit code carries
// up to 13 extra bits.
constexpr uint32_t MAX_LITERAL_NBITS = code_tables_detail::most_nbits(fixed_literal_codes, 0, 255, literal_nbits);
constexpr uint32_t MAX_LENGTH_NBITS = code_tables_detail::most_nbits(length_codes, 4, 258, length_nbits);
constexpr uint32_t MAX_DISTANCE_NBITS = 5 + 13;
static_assert(MAX_LITERAL_NBITS == 9 && MAX_LENGTH_NBITS == 13);

}  // namespace kest
