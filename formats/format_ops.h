// The encode and finish operations of a stream, chosen by its format field:
// 0 gzip, 1 zlib, 2 and 3 raw deflate.
#pragma once

#include <cstdint>

#include "../encoder/deflate.h"
#include "../encoder/stream.h"
#include "gzip.h"
#include "zlib.h"

inline int64_t format_encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more) {
    switch (s->format) {
    case KEST_FMT_GZIP:
        return gzip_encode(s, out, in, len, more);
    case KEST_FMT_ZLIB:
        return zlib_encode(s, out, in, len, more);
    default:
        return deflate_encode(s, out, in, len, more);
    }
}

inline int64_t format_finish(compress_stream *s, uint8_t *out) {
    switch (s->format) {
    case KEST_FMT_GZIP:
        return gzip_finish(s, out);
    case KEST_FMT_ZLIB:
        return zlib_finish(s, out);
    default:
        return deflate_finish(s, out);
    }
}
