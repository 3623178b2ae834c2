#include "zlib.h"

#include "adler32.h"
#include "container.h"
#include "encoder/byte_order.h"

namespace kest {
namespace {

struct zlib_parts {
    static constexpr uint8_t FORMAT = KEST_FMT_ZLIB;
    static constexpr uint32_t CHECK_OF_NOTHING = 1;  // the Adler-32 of no bytes

    // CMF 0x78: deflate with a 32 KiB window. FLG 0x01: no preset
    // dictionary, fastest method, and FCHECK making 0x7801 a multiple of 31.
    static int64_t put_header(uint8_t *out) {
        out[0] = 0x78;
        out[1] = 0x01;
        return ZLIB_HEADER_SIZE;
    }

    static constexpr check_ops CHECK = {adler32_update, adler32_copy};

    // The Adler-32, most significant byte first.
    static uint8_t *put_trailer(const compress_stream *s, uint8_t *out) {
        store_be32(out, s->check);
        return out + 4;
    }
};

using zlib = container<zlib_parts>;

}  // namespace

void zlib_init(compress_stream *s, int level) { zlib::init(s, level); }

int64_t zlib_encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more) {
    return zlib::encode(s, out, in, len, more);
}

int64_t zlib_finish(compress_stream *s, uint8_t *out) { return zlib::finish(s, out); }

}  // namespace kest
