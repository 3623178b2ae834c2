// The native object behind kest.compressobj: one stream, guarded by a
// per-object lock, and a small output buffer of its own.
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

    // How run() treats a call on a finished stream.
    enum class when_finished { refuse, return_empty };
    // Whether a call may keep the interpreter lock: only one whose work is
    // briefer than handing the lock over and taking it back.
    enum class interpreter_lock { keep_if_free, release };
    // Where the encoder writes: straight into the bytes object that the call
    // returns (made before the encoder runs, at the room's size, then cut to
    // what was written), or into the object's buffer, copied out afterwards.
    enum class output { into_result, copied };

    struct run_options {
        when_finished finished;
        interpreter_lock lock;
        output into;
    };

private:
    class fresh_result;
    struct held_call;

    // Runs the call's encoder work with the object's lock held (and the
    // interpreter lock released unless options say otherwise) in an area of
    // at least room_of(level, header bytes owed) bytes, and returns what it
    // wrote.
    template <typename Room, typename Work>
    pybind11::bytes run(run_options options, Room room_of, Work work);

    // The area for a call that needs room bytes, under the object's lock:
    // the fresh result if it is large enough, else a small buffer (the
    // caller's, or the object's, grown) or one for this call alone (spare).
    // nullptr when no memory can be had.
    uint8_t *area(int64_t room, fresh_result &fresh, uint8_t *small, int64_t small_size,
                  std::unique_ptr<uint8_t[]> &spare);

    // Takes the interpreter lock back after the encoder work; before is the
    // stream as the call found it.
    void reacquire(PyThreadState *thread, const compress_stream &before);

    // The bytes object the call returns: the fresh result cut to count bytes,
    // or a copy of the area's first count bytes. On failure the stream goes
    // back to before.
    PyObject *result(fresh_result &fresh, const uint8_t *area, int64_t count, const compress_stream &before);

    bool finished() const { return stream.state == STATE_DEFLATE_DONE || stream.state == STATE_CLOSED; }

    compress_stream stream;
    std::unique_ptr<uint8_t[]> buffer;
    int64_t capacity = 0;  // bytes of buffer; only grows, up to HELD_BUFFER_MAX
    std::mutex lock;
    // The level, and the header bytes still owed, as the interpreter lock
    // guards them: read before a call takes the object's lock, to size its
    // result. A header once written is not owed again, so a value read while
    // another call runs is at worst too large; the room is taken again from
    // the stream under the object's lock all the same.
    int level_bit;
    int64_t header_owed;
    // Calls under way (waiting for the lock or holding it), and the fork
    // generation in which the first of them began. Both change only with
    // the interpreter lock held, so a fork, which holds it too, sees them
    // between calls.
    int calls = 0;
    uint64_t calls_generation = 0;
};

}  // namespace kest
