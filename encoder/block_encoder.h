// The compressing path of deflate_encode: greedy matching against one
// candidate per position, within the call's own input.
#pragma once

#include <cstdint>

#include "stream.h"

// An empty match_table slot: word 0xFFFFFFFF, position 0xFFFF7FFF. An input
// word of 0xFFFFFFFF matches the word, but the position lies more than 32768
// ahead of every real position, so the distance test always rejects it.
constexpr uint64_t MATCH_EMPTY = 0xFFFFFFFFFFFF7FFFull;

// Writes the deflate data for in[0, len) through s->out_cursor.
void compress_block(compress_stream *s, const uint8_t *in, int64_t len, int more);
