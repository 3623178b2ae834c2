// gzip members: a fixed 10-byte header, raw deflate data, and a trailer of
// CRC-32 and input size.
#pragma once

#include <cstdint>

#include "encoder/stream.h"

namespace kest {

constexpr int64_t GZIP_HEADER_SIZE = 10;
// Header still owed, the empty final block, the trailer.
constexpr int64_t GZIP_FINISH_BOUND = 20;

void gzip_init(compress_stream *s, int level);
// The first call writes the header, even for an empty chunk. len must be
// below 2^31: the CRC takes a signed 32-bit count.
int64_t gzip_encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more);
int64_t gzip_finish(compress_stream *s, uint8_t *out);

}  // namespace kest
