#include "zlib.h"

#include "adler32.h"
#include "encoder/byte_order.h"
#include "encoder/deflate.h"

namespace kest {
namespace {

// CMF 0x78: deflate with a 32 KiB window. FLG 0x01: no preset dictionary,
// fastest method, and FCHECK making 0x7801 a multiple of 31.
int64_t put_header(compress_stream *s, uint8_t *out) {
    out[0] = 0x78;
    out[1] = 0x01;
    s->state = STATE_BETWEEN_BLOCKS;
    return ZLIB_HEADER_SIZE;
}

}  // namespace

// A raw deflate stream with the header still owed.
void zlib_init(compress_stream *s, int level) {
    deflate_init(s, level);
    s->state = STATE_START;
    s->format = KEST_FMT_ZLIB;
    s->check = 1;  // the Adler-32 of no bytes
}

int64_t zlib_encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more) {
    int64_t h = 0;
    if (s->state == STATE_START) h = put_header(s, out);
    s->check = adler32_update(s->check, in, len);
    return h + deflate_encode(s, out + h, in, len, more);
}

int64_t zlib_finish(compress_stream *s, uint8_t *out) {
    s->out_cursor = out;
    if (s->state == STATE_START) s->out_cursor = out + put_header(s, out);
    deflate_finish(s, s->out_cursor);
    store_be32(s->out_cursor, s->check);
    s->out_cursor += 4;
    s->state = STATE_CLOSED;
    return s->out_cursor - out;
}

}  // namespace kest
