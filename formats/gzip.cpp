#include "gzip.h"

#include <cstring>

#include "container.h"
#include "crc32.h"
#include "encoder/byte_order.h"

namespace kest {
namespace {

struct gzip_parts {
    static constexpr uint8_t FORMAT = KEST_FMT_GZIP;
    static constexpr uint32_t CHECK_OF_NOTHING = 0;  // the CRC-32 of no bytes

    // ID1 ID2, CM = deflate, no flags, no MTIME, XFL = fastest, OS = Unix.
    static int64_t put_header(uint8_t *out) {
        static constexpr uint8_t bytes[GZIP_HEADER_SIZE] = {0x1F, 0x8B, 0x08, 0x00, 0x00,
                                                            0x00, 0x00, 0x00, 0x04, 0x03};
        std::memcpy(out, bytes, GZIP_HEADER_SIZE);
        return GZIP_HEADER_SIZE;
    }

    // The CRC takes a signed 32-bit count: gzip_encode's len is below 2^31.
    static uint32_t update(uint32_t crc, const uint8_t *data, int64_t len) {
        return crc32_update(crc, data, int32_t(len));
    }
    static constexpr check_ops CHECK = {update, crc32_copy};

    // CRC-32 and the input size modulo 2^32, little-endian.
    static uint8_t *put_trailer(const compress_stream *s, uint8_t *out) {
        store_le32(out, s->check);
        store_le32(out + 4, s->input_size);
        return out + 8;
    }
};

using gzip = container<gzip_parts>;

}  // namespace

void gzip_init(compress_stream *s, int level) { gzip::init(s, level); }

int64_t gzip_encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more) {
    return gzip::encode(s, out, in, len, more);
}

int64_t gzip_finish(compress_stream *s, uint8_t *out) { return gzip::finish(s, out); }

}  // namespace kest
