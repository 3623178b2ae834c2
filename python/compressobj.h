// The native object behind kest.compressobj: one stream and its output
// buffer, guarded by a per-object lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "encoder/stream.h"

namespace kest {

class kest_compressobj {
public:
    kest_compressobj(int level, int format);

    pybind11::bytes compress(const pybind11::bytes &obj);
    pybind11::bytes flush();

private:
    // Runs the call's encoder work with the interpreter lock released and
    // the object's lock held, in a buffer of at least room_of() bytes, then
    // returns the buffer's first count bytes.
    template <typename Room, typename Work>
    pybind11::bytes run(Room room_of, bool refuse_if_finished, Work work);

    bool finished() const { return stream.state == STATE_DEFLATE_DONE || stream.state == STATE_CLOSED; }

    compress_stream stream;
    std::unique_ptr<uint8_t[]> buffer;
    int64_t capacity = 0;  // bytes of buffer; only grows
    std::mutex lock;
};

}  // namespace kest
