// The operations of a stream by its format: 0 gzip, 1 zlib, 2 and 3 raw
// deflate. Init takes the format as given; encode and finish read the
// stream's format field.
#pragma once

#include <cstdint>

#include "encoder/deflate.h"
#include "encoder/stream.h"
#include "gzip.h"
#include "zlib.h"

namespace kest {

// Any format other than 0 and 1 starts a raw deflate stream whose format
// field keeps the value's low two bits.
inline void format_init(compress_stream *s, int level, int format) {
    switch (format) {
    case KEST_FMT_GZIP:
        gzip_init(s, level);
        return;
    case KEST_FMT_ZLIB:
        zlib_init(s, level);
        return;
    default:
        deflate_init(s, level);
        s->format = uint8_t(format & 3);
    }
}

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

}  // namespace kest
