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
    // what was written), or into an area of the object's, copied out.
    enum class output { into_result, copied };

    struct run_options {
        when_finished finished;
        interpreter_lock lock;
    };

    // Every finish, and an empty call at either level, fit in this many
    // bytes.
    static constexpr int64_t SMALL_ROOM = 32;

private:
    class fresh_result;
    struct held_call;

    // Runs the call's encoder work with the object's lock held (and the
    // interpreter lock released unless options say otherwise) in an area of
    // at least room_of(level, header bytes owed) bytes, and returns what it
    // wrote.
    template <output Into, typename Room, typename Work>
    pybind11::bytes run(run_options options, Room room_of, Work work);

    // held_data, grown to room bytes if need be; nullptr when no memory
    // can be had. Called with the object's lock held.
    uint8_t *held_area(int64_t room);

    // Takes the interpreter lock back after the encoder work; before is the
    // stream as the call found it.
    void reacquire(PyThreadState *thread, const compress_stream &before);

    bool finished() const { return stream.state == STATE_DEFLATE_DONE || stream.state == STATE_CLOSED; }

    compress_stream stream;
    // The area of the calls that do not write into their result: the few
    // bytes of small_area until a call needs more, then buffer, which only
    // grows, up to HELD_BUFFER_MAX.
    uint8_t small_area[SMALL_ROOM];
    std::unique_ptr<uint8_t[]> buffer;
    uint8_t *held_data = small_area;
    int64_t capacity = SMALL_ROOM;
    std::mutex lock;
    // The level, and the header bytes still owed, as the interpreter lock
    // guards them: read before a call takes the object's lock, to size its
    // result. A header once written is not owed again, so a value read while
    // another call runs is at worst too large; the room is taken again from
    // the stream under the object's lock all the same.
    int level_bit;
    int64_t header_owed;
    // The shortest input that is written straight into its result.
    int64_t direct_min;
    // Calls under way (waiting for the lock or holding it), and the fork
    // generation in which the first of them began. Both change only with
    // the interpreter lock held, so a fork, which holds it too, sees them
    // between calls.
    int calls = 0;
    uint64_t calls_generation = 0;
};

}  // namespace kest
