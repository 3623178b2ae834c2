// Raw deflate streams: the operations every output format is built on.
//
// No operation checks its output room or the calling order: before each call
// the caller provides at least deflate_encode_room(n) bytes for an encode
// call of n bytes and DEFLATE_FINISH_BOUND for the finish (encode_bound.h).
#pragma once

#include <cstdint>

#include "stream.h"

namespace kest {

void deflate_init(compress_stream *s, int level);

// more != 0: further input may follow; 0: this call's input ends the stream.
// The input of one call must be shorter than 2^32 - 32768 bytes.
int64_t deflate_encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more);

int64_t deflate_finish(compress_stream *s, uint8_t *out);

}  // namespace kest
