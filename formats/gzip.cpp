#include "gzip.h"

#include <cstring>

#include "crc32.h"
#include "encoder/byte_order.h"
#include "encoder/deflate.h"

namespace kest {
namespace {

// ID1 ID2, CM = deflate, no flags, no MTIME, XFL = fastest, OS = Unix.
constexpr uint8_t gzip_header_bytes[GZIP_HEADER_SIZE] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03};

int64_t put_header(compress_stream *s, uint8_t *out) {
    std::memcpy(out, gzip_header_bytes, GZIP_HEADER_SIZE);
    s->state = STATE_BETWEEN_BLOCKS;
    return GZIP_HEADER_SIZE;
}

}  // namespace

// A raw deflate stream with the header still owed.
void gzip_init(compress_stream *s, int level) {
    deflate_init(s, level);
    s->state = STATE_START;
    s->format = KEST_FMT_GZIP;
    s->check = 0;  // the CRC-32 of no bytes
}

int64_t gzip_encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more) {
    int64_t h = 0;
    if (s->state == STATE_START) h = put_header(s, out);
    s->check = crc32_update(s->check, in, int32_t(len));
    return h + deflate_encode(s, out + h, in, len, more);
}

int64_t gzip_finish(compress_stream *s, uint8_t *out) {
    s->out_cursor = out;
    if (s->state == STATE_START) s->out_cursor = out + put_header(s, out);
    deflate_finish(s, s->out_cursor);
    store_le32(s->out_cursor, s->check);
    store_le32(s->out_cursor + 4, s->input_size);
    s->out_cursor += 8;
    s->state = STATE_CLOSED;
    return s->out_cursor - out;
}

}  // namespace kest
