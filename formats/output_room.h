// The most that one encoder call can write, for every format: what a caller
// must provide at out before the call, since no operation checks its room.
#pragma once

#include <cstdint>

#include "encoder/encode_bound.h"
#include "encoder/stream.h"
#include "gzip.h"
#include "zlib.h"

namespace kest {

// The header that the first encode or finish call of a stream of this
// format writes.
constexpr int64_t container_header_size(int format) {
    return format == KEST_FMT_GZIP ? GZIP_HEADER_SIZE : format == KEST_FMT_ZLIB ? ZLIB_HEADER_SIZE : 0;
}

// What a storing call of n bytes writes, exactly: a storing stream has
// nothing pending between calls, so every started STORED_MAX_LEN bytes cost
// STORED_FRAMING_BYTES and nothing is written past them.
constexpr int64_t stored_size(int64_t n) {
    return n + STORED_FRAMING_BYTES * ((n + STORED_MAX_LEN - 1) / STORED_MAX_LEN);
}

// The room of the deflate data of one encode call of n bytes at a level:
// exactly what it writes when storing, its bound and scratch when
// compressing.
constexpr int64_t deflate_room(int level, int64_t n) {
    return (level & 1) ? deflate_encode_room(n) : stored_size(n);
}

// One encode call of n bytes (n below 2^31), with the container header if
// it is still owed.
inline int64_t encode_room(const compress_stream &s, int64_t n) {
    int64_t header = s.state == STATE_START ? container_header_size(s.format) : 0;
    return header + deflate_room(s.level, n);
}

// Any finish call, header still owed or not.
constexpr int64_t FINISH_ROOM = GZIP_FINISH_BOUND;
static_assert(FINISH_ROOM >= ZLIB_FINISH_BOUND && FINISH_ROOM >= DEFLATE_FINISH_BOUND);

}  // namespace kest
