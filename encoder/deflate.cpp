/*
 * Carries a raw deflate stream through one compress_stream: init, then encode calls, then finish.
 * Each encode or finish call points out_cursor at its own output and returns the bytes written.
 * The block state and up to 31 queued bits pass from call to call.
 */
#include "deflate.h"

#include "bit_writer.h"
#include "block_encoder.h"
#include "block_writers.h"
#include "encode_bound.h"

namespace kest {

void deflate_init(compress_stream *s, int level) {
    s->check = 0;
    s->input_size = 0;
    s->state = STATE_BETWEEN_BLOCKS;
    s->bit_count = 0;
    s->bit_queue = 0;
    s->level = uint8_t(level & 1);  // every odd level compresses, every even one stores
    s->format = KEST_FMT_DEFLATE;
}

int64_t deflate_encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more) {
    s->out_cursor = out;
    if (s->level)
        compress_call(s, in, len, more);
    else if (len > 0)
        emit_stored(s, in, uint32_t(len), more);
    s->input_size += uint32_t(len);
    return s->out_cursor - out;
}

int64_t deflate_encode_checked(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more,
                               const check_ops &ops) {
    if (s->level) {
        s->check = ops.update(s->check, in, len);
        return deflate_encode(s, out, in, len, more);
    }
    s->out_cursor = out;
    // With no input, emit_stored_by would still write an empty stored block; deflate_finish ends
    // the stream instead.
    if (len > 0)
        emit_stored_by(s, in, uint64_t(len), more, [s, &ops](uint8_t *dst, const uint8_t *src, uint32_t n) {
            s->check = ops.copy(s->check, dst, src, n);
        });
    s->input_size += uint32_t(len);
    return s->out_cursor - out;
}

int64_t deflate_finish(compress_stream *s, uint8_t *out) {
    s->out_cursor = out;
    // A compressing call with more = 0 can leave its final block open, lacking only the
    // end-of-block code.
    if (s->state == STATE_IN_LAST_FIXED) {
        close_block(s);
        s->state = STATE_DEFLATE_DONE;
    }
    // An open non-final block is ended by the final one, which stays empty.
    if (s->state != STATE_DEFLATE_DONE) {
        open_fixed_block(s, 0);
        close_block(s);
        s->state = STATE_DEFLATE_DONE;
    }
    // Pads the last partial byte with zeros.
    flush_bits(s);
    return s->out_cursor - out;
}

}  // namespace kest
