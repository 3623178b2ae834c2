// Appends bit strings to the stream, least significant bit first.
//
// Bits collect in a 64-bit queue. A word leaves the queue as soon as 32 bits
// are pending, as one little-endian 4-byte store, so between calls at most 31
// bits wait and every complete word has been written. The longest string ever
// appended is 18 bits, so one append writes at most one word.
#pragma once

#include "block_format.h"
#include "byte_order.h"
#include "checks.h"
#include "stream.h"

namespace kest {

// The most bits one append may carry: with at most 31 pending, the queue then
// holds at most 63 bits and one word store brings it back below 32.
constexpr uint32_t MAX_APPEND_NBITS = 32;

static inline void put_bits(compress_stream *s, uint64_t value, uint32_t n) {
    KEST_CHECK(n <= MAX_APPEND_NBITS);
    KEST_CHECK((value >> n) == 0);
    KEST_CHECK((s->bit_queue >> s->bit_count) == 0);
    s->bit_queue += value << s->bit_count;  // the bits above bit_count are zero
    s->bit_count += n;
    if (s->bit_count > 31) {
        store_le32(s->out_cursor, uint32_t(s->bit_queue));
        s->out_cursor += 4;
        s->bit_queue >>= 32;
        s->bit_count -= 32;
    }
}

static inline void close_block(compress_stream *s) { put_bits(s, 0, END_OF_BLOCK_NBITS); }

// Puts the fixed block that coded data with this more goes into in place
// (see fixed_block_opening).
static inline void open_fixed_block(compress_stream *s, int more) {
    block_opening b = fixed_block_opening(s->state, more);
    put_bits(s, b.bits, b.nbits);
    s->state = b.state;
}

// Writes the pending bits as whole bytes, zero-filled to the byte boundary.
static inline void flush_bits(compress_stream *s) {
    uint32_t n = s->bit_count;
    if (n == 0) return;
    uint64_t q = s->bit_queue;
    uint8_t *o = s->out_cursor;
    o[0] = uint8_t(q);
    if (n > 8) o[1] = uint8_t(q >> 8);
    if (n > 16) o[2] = uint8_t(q >> 16);
    if (n > 24) o[3] = uint8_t(q >> 24);
    s->out_cursor = o + (n + 7) / 8;
    s->bit_queue = 0;
    s->bit_count = 0;
}

}  // namespace kest
