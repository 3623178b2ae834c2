// The record that carries one stream from call to call, and its states.
#pragma once

#include <cstdint>

namespace kest {

enum : uint16_t {
    STATE_START = 0,           // nothing written; a container header is owed
    STATE_BETWEEN_BLOCKS = 1,  // no block is open
    STATE_IN_FIXED = 2,        // a non-final fixed-Huffman block is open
    STATE_IN_LAST_FIXED = 3,   // the final fixed-Huffman block is open
    STATE_DEFLATE_DONE = 4,    // the final block has been written and closed
    STATE_CLOSED = 5,          // the container trailer has been written
};

enum : int {
    KEST_FMT_GZIP = 0,
    KEST_FMT_ZLIB = 1,
    KEST_FMT_DEFLATE = 2,
};

struct compress_stream {
    uint64_t bit_queue;    // pending bits; bit 0 is the next bit of the stream
    uint32_t bit_count;    // 0..31 between calls; bits above it are zero
    uint8_t *out_cursor;   // set by every encoding or finishing call on entry
    uint16_t state;
    uint8_t level : 1;     // 0 stores, 1 compresses
    uint8_t format : 2;    // 0 gzip, 1 zlib, 2 or 3 raw deflate
    uint32_t check;        // running CRC-32 or Adler-32 of the container
    uint32_t input_size;   // bytes passed to deflate_encode, modulo 2^32
};

}  // namespace kest
