// The compressing path of deflate_encode: greedy matching against one
// candidate per position, within the call's own input.
#pragma once

#include <cstdint>

#include "stream.h"

namespace kest {

// The shortest match the finder takes: one hashed word.
constexpr uint32_t MIN_MATCH = 4;

// A literal run with at most this many bytes of 144 or more (the 9-bit
// literals) goes out as fixed-Huffman literals; a run with more is stored,
// because its ninth bits then outweigh a stored block's framing.
constexpr uint32_t CODED_RUN_MAX_HIGH = 51;

// Writes the deflate data for the whole input of one compressing call,
// in[0, len), through s->out_cursor: matches and literal runs in
// fixed-Huffman blocks, runs rich in 9-bit literals as stored blocks.
void compress_call(compress_stream *s, const uint8_t *in, int64_t len, int more);

}  // namespace kest
