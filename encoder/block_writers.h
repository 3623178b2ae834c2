// The two block writers: literal runs as stored blocks or as fixed-Huffman
// literal codes.
#pragma once

#include <cstring>

#include "bit_writer.h"
#include "block_format.h"
#include "byte_order.h"
#include "code_tables.h"

namespace kest {

// Writes data[0, n) as stored blocks of at most STORED_MAX_LEN bytes, each
// block's bytes put in place by copy(dst, src, len). Only the first chunk can
// find a fixed block open; every later chunk starts on an empty queue and
// costs exactly STORED_FRAMING_BYTES. The queue is empty afterwards.
template <typename Copy>
static inline void emit_stored_by(compress_stream *s, const uint8_t *data, uint64_t n, int more, Copy &&copy) {
    uint64_t left = n;
    for (;;) {
        uint32_t chunk = left < STORED_MAX_LEN ? uint32_t(left) : STORED_MAX_LEN;
        uint64_t rest = left - chunk;
        if (s->state != STATE_BETWEEN_BLOCKS) close_block(s);
        uint32_t final = (rest == 0 && !more) ? 1 : 0;
        s->state = final ? STATE_DEFLATE_DONE : STATE_BETWEEN_BLOCKS;
        put_bits(s, final, BLOCK_HEADER_NBITS);  // BFINAL, then BTYPE = 00
        flush_bits(s);  // the header, zero-filled to the byte boundary
        uint8_t *o = s->out_cursor;
        store_le16(o, uint16_t(chunk));
        store_le16(o + 2, uint16_t(~chunk));
        copy(o + STORED_LEN_NLEN_BYTES, data, chunk);
        s->out_cursor = o + STORED_LEN_NLEN_BYTES + chunk;
        data += chunk;
        left = rest;
        if (rest == 0) break;
    }
}

static inline void emit_stored(compress_stream *s, const uint8_t *data, uint64_t n, int more) {
    emit_stored_by(s, data, n, more, [](uint8_t *dst, const uint8_t *src, uint32_t len) { std::memcpy(dst, src, len); });
}

// Writes data[0, n), n >= 1, as literals of a fixed-Huffman block put in
// place by open_fixed_block. The block is left open.
static inline void emit_literals(compress_stream *s, const uint8_t *data, uint32_t n, int more) {
    open_fixed_block(s, more);
    const uint8_t *end = data + n;
    do {
        uint32_t e = fixed_literal_codes[*data++];
        put_bits(s, literal_bits(e), literal_nbits(e));
    } while (data != end);
}

}  // namespace kest
