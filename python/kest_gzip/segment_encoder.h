// One segment through the encoder, call by call, in one stretch: the same
// calls that compress() and flush() of a stream make, so the same bytes.
// Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/format_ops.h"
#include "formats/output_room.h"

namespace kest {

struct segment_input {
    const uint8_t *data;
    int64_t size;  // below 2^30
};

// What the calls after the header can write, scratch included.
inline int64_t segment_room(const segment_input *calls, size_t count) {
    int64_t room = 0;
    for (size_t i = 0; i < count; i++) room += deflate_encode_room(calls[i].size);
    return room;
}

struct segment_output {
    int64_t body;  // bytes of deflate data at body_out
    int64_t end;   // bytes at end_out: the flush without the trailer
    uint32_t check;
};

// A fresh stream of the format (gzip, zlib or raw): its header call, dropped; the
// calls into body_out (segment_room bytes); the flush into end_out
// (FINISH_ROOM bytes), its trailer cut off. The check value is the stream's
// own, which the trailer holds.
inline segment_output encode_segment(int level, int format, const segment_input *calls, size_t count,
                                     uint8_t *body_out, uint8_t *end_out) {
    compress_stream s;
    format_init(&s, level, format);
    uint8_t header[GZIP_HEADER_SIZE + DEFLATE_ENCODE_SCRATCH + 16];
    static const uint8_t nothing = 0;
    format_encode(&s, header, &nothing, 0, 1);
    segment_output r{0, 0, 0};
    for (size_t i = 0; i < count; i++) r.body += format_encode(&s, body_out + r.body, calls[i].data, calls[i].size, 1);
    int64_t trailer = format == KEST_FMT_GZIP ? 8 : format == KEST_FMT_ZLIB ? 4 : 0;
    r.end = format_finish(&s, end_out) - trailer;
    r.check = trailer ? s.check : 0;
    return r;
}

}  // namespace kest
