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

// The check value of a container over the input, as the container computes
// it: update(check, data, len) over bytes, and copy(check, dst, src, len),
// the same value while it also copies src[0, len) to dst in one pass.
struct check_ops {
    uint32_t (*update)(uint32_t check, const uint8_t *data, int64_t len);
    uint32_t (*copy)(uint32_t check, uint8_t *dst, const uint8_t *src, int64_t len);
};

// deflate_encode that also carries s->check over the call's input: a
// storing stream's blocks take their bytes through ops.copy, so the input is
// read once for both; a compressing one runs ops.update first. The output
// is deflate_encode's, byte for byte.
int64_t deflate_encode_checked(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more,
                               const check_ops &ops);

int64_t deflate_finish(compress_stream *s, uint8_t *out);

}  // namespace kest
