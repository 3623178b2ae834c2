// The most that one encoder call can write, for every format: what a caller
// must provide at out before the call, since no operation checks its room.
#pragma once

#include <cstdint>

#include "encoder/encode_bound.h"
#include "encoder/stream.h"
#include "gzip.h"
#include "zlib.h"

namespace kest {

// One encode call of n bytes (n below 2^31), with the container header if
// it is still owed.
inline int64_t encode_room(const compress_stream &s, int64_t n) {
    int64_t header = 0;
    if (s.state == STATE_START) header = s.format == KEST_FMT_GZIP ? GZIP_HEADER_SIZE : ZLIB_HEADER_SIZE;
    return header + deflate_encode_room(n);
}

// Any finish call, header still owed or not.
constexpr int64_t FINISH_ROOM = GZIP_FINISH_BOUND;
static_assert(FINISH_ROOM >= ZLIB_FINISH_BOUND && FINISH_ROOM >= DEFLATE_FINISH_BOUND);

}  // namespace kest
