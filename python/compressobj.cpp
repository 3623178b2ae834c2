#include "compressobj.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include "encoder/deflate.h"
#include "formats/format_ops.h"
#include "formats/output_room.h"

namespace py = pybind11;

namespace kest {
namespace {

// The longest input that goes to the encoder in one piece: the largest n for
// which n + n/16, the room that a buffer growing by that rule would ask
// for, still fits a signed 32-bit count. The encoder's own limits lie
// beyond it: the CRC-32 takes its length as a signed 32-bit count, and a
// call's positions stay below 2^32 - 32768.
constexpr int64_t ONE_PIECE_MAX = 2021161080;
static_assert(ONE_PIECE_MAX + ONE_PIECE_MAX / 16 == INT32_MAX);
static_assert(ONE_PIECE_MAX < (int64_t(1) << 31) && ONE_PIECE_MAX < (int64_t(1) << 32) - 32768);

// Longer inputs go in pieces of PIECE bytes while more than ONE_PIECE_MAX
// are left, then the rest in one piece. A piece is a whole number of stored
// blocks, so storing writes the same blocks as in one piece; compressing
// differs only in that no match reaches back across a cut.
constexpr int64_t PIECE = ONE_PIECE_MAX / STORED_MAX_LEN * STORED_MAX_LEN;
static_assert(PIECE == 30840 * int64_t(STORED_MAX_LEN));

constexpr int64_t next_piece(int64_t left) { return left > ONE_PIECE_MAX ? PIECE : left; }

// The most that compressing n bytes can write, with head bytes of header
// owed: exactly what it writes when storing.
constexpr int64_t compress_room(int level, int64_t head, int64_t n) {
    if (n <= ONE_PIECE_MAX) return head + deflate_room(level, n);
    int64_t room = head, left = n;
    do {
        int64_t piece = next_piece(left);
        room += deflate_room(level, piece);
        left -= piece;
    } while (left > 0);
    return room;
}

int64_t owed_header(const compress_stream &s) { return s.state == STATE_START ? container_header_size(s.format) : 0; }

// Calls of up to this many bytes keep the interpreter lock (see run): a few
// microseconds of work at most, less than the cost of handing the lock over.
constexpr int64_t BRIEF_CALL = 4096;

// Where a call writes. A storing call writes straight into its result,
// made at the exact size. A compressing call of fewer than DIRECT_MIN bytes
// writes into the object's buffer, and the output is copied into the
// result: below about that size, a bytes object made at the room's size and
// cut down afterwards costs as much as the copy or more (measured call by
// call: even at 4 KiB, 3% fewer instructions at 16 KiB and 64 KiB). From
// DIRECT_MIN on, it writes straight into its result too.
constexpr int64_t DIRECT_MIN = 8192;

// So the object's own buffer never grows past the room of the largest call
// that copies: a stream holds a few KiB at most whatever it was once given.
// Should a call find its result too small once it holds the object's lock
// (after a call that a shutdown stopped put its stream back), it writes into
// the object's buffer, or where that would grow past HELD_BUFFER_MAX, into an
// area of its own that goes with the call.
constexpr int64_t HELD_BUFFER_MAX = compress_room(1, GZIP_HEADER_SIZE, DIRECT_MIN - 1);

static_assert(FINISH_ROOM <= kest_compressobj::SMALL_ROOM &&
              compress_room(1, GZIP_HEADER_SIZE, 0) <= kest_compressobj::SMALL_ROOM);

// Forks between the process that loaded the module and this one.
std::atomic<uint64_t> fork_generation{0};

void one_more_fork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Counts a call as under way for as long as it lives.
class call_under_way {
public:
    call_under_way(int &calls, uint64_t &calls_generation) : calls(calls) {
        // A child of a fork has only the thread that forked; calls counted in
        // an earlier generation were made by threads that it does not have,
        // and one of them may have held the object's lock, which then stays
        // locked, or been halfway through the stream.
        uint64_t generation = fork_generation.load(std::memory_order_relaxed);
        if (calls > 0 && calls_generation != generation)
            throw std::runtime_error("compressobj was in use by another thread when the process forked: "
                                     "its stream cannot go on in this process; make a new compressobj");
        if (calls++ == 0) calls_generation = generation;
    }
    ~call_under_way() { --calls; }
    call_under_way(const call_under_way &) = delete;
    call_under_way &operator=(const call_under_way &) = delete;

private:
    int &calls;
};

}  // namespace

// A bytes object made for a call to write into, owned until it is handed
// over as the result. Made and dropped with the interpreter lock held.
class kest_compressobj::fresh_result {
public:
    fresh_result() = default;
    ~fresh_result() { Py_XDECREF(obj); }
    fresh_result(const fresh_result &) = delete;
    fresh_result &operator=(const fresh_result &) = delete;

    void make(int64_t n) {
        obj = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
        if (!obj) {
            PyErr_Clear();
            throw std::bad_alloc();
        }
        size = n;
    }
    uint8_t *data() const { return reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(obj)); }
    int64_t room() const { return size; }

    // The object cut to its first count bytes; nullptr if that fails.
    PyObject *take(int64_t count) {
        PyObject *o = obj;
        obj = nullptr;
        if (count != size && _PyBytes_Resize(&o, Py_ssize_t(count)) != 0) return nullptr;
        return o;
    }

private:
    PyObject *obj = nullptr;
    int64_t size = -1;
};

void kest_compressobj::count_forks() {
    if (pthread_atfork(nullptr, nullptr, one_more_fork) != 0) throw std::runtime_error("cannot register a fork handler");
}

kest_compressobj::kest_compressobj(int level, int format) {
    // Low bits 0 or 1 other than 0 and 1 themselves would put a gzip or zlib
    // trailer on data that has no header; every value with low bits 2 or 3
    // is raw deflate.
    if (format != KEST_FMT_GZIP && format != KEST_FMT_ZLIB && (format & 2) == 0)
        throw py::value_error("invalid format " + std::to_string(format) +
                              ": use KEST_FMT_GZIP, KEST_FMT_ZLIB or KEST_FMT_DEFLATE");
    format_init(&stream, level, format);
    level_bit = stream.level;
    header_owed = owed_header(stream);
    direct_min = level_bit ? DIRECT_MIN : 1;
}

inline uint8_t *kest_compressobj::held_area(int64_t room) {
    if (room <= capacity) return held_data;
    // The new area is in hand before the old one goes, so a failure leaves
    // the buffer and its capacity as they were.
    uint8_t *grown = new (std::nothrow) uint8_t[size_t(room)];
    if (!grown) return nullptr;
    buffer.reset(grown);
    held_data = grown;
    capacity = room;
    return held_data;
}

template <kest_compressobj::output Into, typename Room, typename Work>
py::bytes kest_compressobj::run(run_options options, Room room_of, Work work) {
    constexpr bool into_result = Into == output::into_result;
    call_under_way counted(calls, calls_generation);
    // The result is made before the lock is given up, at the room that the
    // interpreter lock's view of the stream gives; the room is taken again
    // under the object's lock, where the stream cannot change.
    fresh_result fresh;
    if (into_result) fresh.make(room_of(level_bit, header_owed));
    std::unique_ptr<uint8_t[]> spare;

    enum { DONE, REFUSED, NO_MEMORY } outcome = DONE;
    uint8_t *out = nullptr;
    int64_t count = 0;
    // The object's lock is only ever waited for without the interpreter
    // lock, so the two can never deadlock. A brief call keeps the
    // interpreter lock if the object's lock is free at once: giving it up and
    // taking it back would cost more than the call's own work.
    PyThreadState *thread = nullptr;
    if (!(options.lock == interpreter_lock::keep_if_free && lock.try_lock())) {
        thread = PyEval_SaveThread();
        lock.lock();
    }
    compress_stream before = stream;
    if (finished()) {
        if (options.finished == when_finished::refuse) outcome = REFUSED;
    } else {
        int64_t room = room_of(stream.level, owed_header(stream));
        if (into_result && room <= fresh.room()) {
            out = fresh.data();
        } else if (!into_result || room <= HELD_BUFFER_MAX) {
            // A call that copies never needs more than HELD_BUFFER_MAX.
            out = held_area(room);
        } else {
            spare.reset(new (std::nothrow) uint8_t[size_t(room)]);
            out = spare.get();
        }
        if (out)
            count = work(out);
        else
            outcome = NO_MEMORY;
    }
    if (thread) reacquire(thread, before);
    std::unique_lock<std::mutex> held(lock, std::adopt_lock);
    if (outcome == REFUSED) throw py::value_error("compress() called after flush(): the stream is finished");
    if (outcome == NO_MEMORY) throw std::bad_alloc();
    PyObject *r = into_result && out == fresh.data()
                      ? fresh.take(count)
                      : PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), count);
    if (!r) {
        // Undo the call, so that the stream loses nothing and can go on.
        PyErr_Clear();
        stream = before;
        throw std::runtime_error("Could not allocate bytes object!");
    }
    if (before.state == STATE_START) header_owed = owed_header(stream);
    return py::reinterpret_steal<py::bytes>(r);
}

void kest_compressobj::reacquire(PyThreadState *thread, const compress_stream &before) {
    try {
        PyEval_RestoreThread(thread);
    } catch (...) {
        // While the interpreter finalises, a thread other than the one that
        // finalises is ended here by pthread_exit (nothing else can leave
        // this C function by unwinding). That forced unwind would run on
        // through the binding library's frames, which release Python objects
        // without the interpreter lock, and through any frame that cannot
        // unwind. So the thread stops here instead, for good: nobody receives
        // this call's output, the stream goes back to where the call found
        // it, the lock is freed for whatever still runs (a finaliser may yet
        // flush the object), and the thread sleeps until the process ends.
        // (Caught as abi::__forced_unwind, it would bind a reference to null.)
        stream = before;
        lock.unlock();
        for (;;) pause();
    }
}

py::bytes kest_compressobj::compress(const py::bytes &obj) {
    const uint8_t *in = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(obj.ptr()));
    int64_t n = PyBytes_GET_SIZE(obj.ptr());
    run_options options{when_finished::refuse,
                        n <= BRIEF_CALL ? interpreter_lock::keep_if_free : interpreter_lock::release};
    auto room_of = [n](int level, int64_t head) { return compress_room(level, head, n); };
    auto work = [&](uint8_t *out) {
        int64_t written = 0, done = 0;
        do {
            int64_t piece = next_piece(n - done);
            written += format_encode(&stream, out + written, in + done, piece, 1);
            done += piece;
        } while (done < n);
        return written;
    };
    if (n >= direct_min) return run<output::into_result>(options, room_of, work);
    return run<output::copied>(options, room_of, work);
}

py::bytes kest_compressobj::flush() {
    // A finished stream gives b'': a second trailer would corrupt it. The
    // finish writes a few bytes at most, into the object's small area.
    static_assert(FINISH_ROOM >= 12);
    return run<output::copied>({when_finished::return_empty, interpreter_lock::keep_if_free},
               [](int, int64_t) { return FINISH_ROOM; }, [&](uint8_t *out) { return format_finish(&stream, out); });
}

}  // namespace kest
