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

    // Makes every child process count one fork more than its parent, so that
    // an object can tell that the calls it counts were made in the parent.
    // Called once, by the module's initialisation.
    static void count_forks();

private:
    // Runs the call's encoder work with the interpreter lock released (a
    // brief one keeps it when the object's lock is free at once) and the
    // object's lock held, in a buffer of at least room_of() bytes, then
    // returns the buffer's first count bytes.
    template <typename Room, typename Work>
    pybind11::bytes run(Room room_of, bool refuse_if_finished, bool brief, Work work);

    // Takes the interpreter lock back after the encoder work; before is the
    // stream as the call found it.
    void reacquire(PyThreadState *thread, const compress_stream &before);

    bool finished() const { return stream.state == STATE_DEFLATE_DONE || stream.state == STATE_CLOSED; }

    compress_stream stream;
    std::unique_ptr<uint8_t[]> buffer;
    int64_t capacity = 0;  // bytes of buffer; only grows
    std::mutex lock;
    // Calls under way (waiting for the lock or holding it), and the fork
    // generation in which the first of them began. Both change only with
    // the interpreter lock held, so a fork, which holds it too, sees them
    // between calls.
    int calls = 0;
    uint64_t calls_generation = 0;
};

}  // namespace kest
