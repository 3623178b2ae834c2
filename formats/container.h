// What the gzip and zlib framing share: a raw deflate stream with the
// container's header owed until the first encode call (or the finish, if
// none came), a check value kept over every call's input, and a trailer
// after the deflate data. Each container states its own parts in a record
// F: FORMAT and CHECK_OF_NOTHING, put_header(out) returning its size,
// CHECK (the check value's update and its copying update, check_ops) and
// put_trailer(s, out) returning its end.
#pragma once

#include <cstdint>

#include "encoder/deflate.h"
#include "encoder/stream.h"

namespace kest {

template <typename F>
struct container {
    static void init(compress_stream *s, int level) {
        deflate_init(s, level);
        s->state = STATE_START;
        s->format = F::FORMAT;
        s->check = F::CHECK_OF_NOTHING;
    }

    // The first call writes the header, even for an empty chunk.
    static int64_t encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more) {
        int64_t h = header_if_owed(s, out);
        return h + deflate_encode_checked(s, out + h, in, len, more, F::CHECK);
    }

    static int64_t finish(compress_stream *s, uint8_t *out) {
        uint8_t *o = out + header_if_owed(s, out);
        o += deflate_finish(s, o);
        s->out_cursor = F::put_trailer(s, o);
        s->state = STATE_CLOSED;
        return s->out_cursor - out;
    }

  private:
    static int64_t header_if_owed(compress_stream *s, uint8_t *out) {
        if (s->state != STATE_START) return 0;
        s->state = STATE_BETWEEN_BLOCKS;
        return F::put_header(out);
    }
};

}  // namespace kest
