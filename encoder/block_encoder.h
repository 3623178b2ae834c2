// The compressing path of deflate_encode: greedy matching against one
// candidate per position, within the call's own input.
#pragma once

#include <cstdint>

#include "stream.h"

// Writes the deflate data for in[0, len) through s->out_cursor.
void compress_block(compress_stream *s, const uint8_t *in, int64_t len, int more);
