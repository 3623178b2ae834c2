// The two block writers: literal runs as stored blocks or as fixed-Huffman
// literal codes.
#pragma once

#include <cstring>

#include "bit_writer.h"
#include "code_tables.h"

namespace kest {

// The largest LEN a stored block can carry.
constexpr uint32_t STORED_MAX_LEN = 65535;
// LEN and NLEN, two bytes each, after the header bits and the padding to the
// byte boundary.
constexpr uint32_t STORED_LEN_NLEN_BYTES = 4;
// A stored block on an empty queue: the header byte, LEN and NLEN.
constexpr uint32_t STORED_FRAMING_BYTES = 1 + STORED_LEN_NLEN_BYTES;

// Writes data[0, n) as stored blocks of at most STORED_MAX_LEN bytes. Only
// the first chunk can find a fixed block open; every later chunk starts on an
// empty queue and costs exactly STORED_FRAMING_BYTES.
static inline void emit_stored(compress_stream *s, const uint8_t *data, uint32_t n, int more) {
    uint32_t left = n;
    for (;;) {
        uint32_t chunk = left < STORED_MAX_LEN ? left : STORED_MAX_LEN;
        uint32_t rest = left - chunk;
        if (s->state != STATE_BETWEEN_BLOCKS) close_block(s);
        uint32_t final = (rest == 0 && !more) ? 1 : 0;
        s->state = final ? STATE_DEFLATE_DONE : STATE_BETWEEN_BLOCKS;
        put_bits(s, final, BLOCK_HEADER_NBITS);  // BFINAL, then BTYPE = 00
        flush_bits(s);  // the header, zero-filled to the byte boundary
        uint8_t *o = s->out_cursor;
        o[0] = uint8_t(chunk);
        o[1] = uint8_t(chunk >> 8);
        o[2] = uint8_t(~chunk);
        o[3] = uint8_t(~chunk >> 8);
        std::memcpy(o + STORED_LEN_NLEN_BYTES, data, chunk);
        s->out_cursor = o + STORED_LEN_NLEN_BYTES + chunk;
        data += chunk;
        left = rest;
        if (rest == 0) break;
    }
}

// Writes data[0, n), n >= 1, as literals of a fixed-Huffman block, opening
// one if none is open. With more = 0 the run goes into a final block, so an
// open non-final block is ended first. The block is left open.
static inline void emit_literals(compress_stream *s, const uint8_t *data, uint32_t n, int more) {
    if (s->state == STATE_BETWEEN_BLOCKS) {
        open_fixed_block(s, !more);
        s->state = more ? STATE_IN_FIXED : STATE_IN_LAST_FIXED;
    } else if (!more) {
        close_block(s);
        open_fixed_block(s, 1);
        s->state = STATE_IN_LAST_FIXED;
    }
    const uint8_t *end = data + n;
    do {
        uint32_t e = fixed_literal_codes[*data++];
        put_bits(s, literal_bits(e), literal_nbits(e));
    } while (data != end);
}

}  // namespace kest
