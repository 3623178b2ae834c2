// zlib streams: a 2-byte header, raw deflate data, and the Adler-32 of the
// input, most significant byte first.
#pragma once

#include <cstdint>

#include "encoder/stream.h"

namespace kest {

constexpr int64_t ZLIB_HEADER_SIZE = 2;
// Header still owed, the empty final block, the trailer.
constexpr int64_t ZLIB_FINISH_BOUND = 8;

void zlib_init(compress_stream *s, int level);
// The first call writes the header, even for an empty chunk.
int64_t zlib_encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more);
int64_t zlib_finish(compress_stream *s, uint8_t *out);

}  // namespace kest
