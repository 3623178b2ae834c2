// The framing of deflate's blocks as this encoder writes them: the sizes of
// their parts, and the bits that put a fixed-Huffman block in place for a
// literal run or a match.
#pragma once

#include <cstdint>

#include "stream.h"

namespace kest {

// End-of-block: symbol 256 is the 7-bit fixed code 0000000.
constexpr uint32_t END_OF_BLOCK_NBITS = 7;
// Every block starts with BFINAL and the two bits of BTYPE.
constexpr uint32_t BLOCK_HEADER_NBITS = 3;

// The largest LEN a stored block can carry.
constexpr uint32_t STORED_MAX_LEN = 65535;
// LEN and NLEN, two bytes each, after the header bits and the padding to the
// byte boundary.
constexpr uint32_t STORED_LEN_NLEN_BYTES = 4;
// A stored block on an empty queue: the header byte, LEN and NLEN.
constexpr uint32_t STORED_FRAMING_BYTES = 1 + STORED_LEN_NLEN_BYTES;

// What to write before coded data, and the state after it.
struct block_opening {
    uint32_t bits;
    uint32_t nbits;
    uint16_t state;
};

// The fixed block that coded data goes into: with more = 1 any open block,
// else a new non-final one; with more = 0 the final one, so an open
// non-final block is ended first. BFINAL, then BTYPE = 01 sent low bit
// first: 2 for a non-final header, 3 for the final one; the end-of-block
// code is all zeros, so the final header after it is 3 shifted past it.
constexpr block_opening fixed_block_opening(uint16_t state, int more) {
    if (state == STATE_BETWEEN_BLOCKS)
        return more ? block_opening{2, BLOCK_HEADER_NBITS, STATE_IN_FIXED}
                    : block_opening{3, BLOCK_HEADER_NBITS, STATE_IN_LAST_FIXED};
    if (!more) return {3u << END_OF_BLOCK_NBITS, END_OF_BLOCK_NBITS + BLOCK_HEADER_NBITS, STATE_IN_LAST_FIXED};
    return {0, 0, state};
}

}  // namespace kest
