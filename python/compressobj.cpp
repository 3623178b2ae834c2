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

// Larger inputs go to the encoder in pieces, so that every count inside it
// (positions, run lengths, the CRC's signed length) stays within 32 bits.
constexpr int64_t PIECE = int64_t(1) << 30;

// Calls of up to this many bytes keep the interpreter lock (see run): a few
// microseconds of work at most, less than the cost of handing the lock over.
constexpr int64_t BRIEF_CALL = 4096;

// The most that compressing n bytes can write: every piece but the first
// finds the header written.
int64_t compress_room(const compress_stream &s, int64_t n) {
    int64_t pieces = n == 0 ? 1 : (n + PIECE - 1) / PIECE;
    return encode_room(s, n) + (pieces - 1) * deflate_encode_bound(0);
}

// Both rooms are above the buffer's growth rules (n + n/16 for compress, 12
// for flush).
static_assert(FINISH_ROOM >= 12);

// Forks between the process that loaded the module and this one.
std::atomic<uint64_t> fork_generation{0};

void one_more_fork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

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
}

template <typename Room, typename Work>
py::bytes kest_compressobj::run(Room room_of, bool refuse_if_finished, bool brief, Work work) {
    // A child of a fork has only the thread that forked; calls counted in
    // an earlier generation were made by threads that it does not have, and
    // one of them may have held the object's lock, which then stays locked,
    // or been halfway through the stream.
    uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (calls > 0 && calls_generation != generation)
        throw std::runtime_error("compressobj was in use by another thread when the process forked: "
                                 "its stream cannot go on in this process; make a new compressobj");
    if (calls++ == 0) calls_generation = generation;
    struct call_ends {
        int &calls;
        ~call_ends() { --calls; }
    } ends{calls};

    enum { DONE, REFUSED, NO_MEMORY } outcome = DONE;
    int64_t count = 0;
    compress_stream before;
    // The object's lock is only ever waited for without the interpreter
    // lock, so the two can never deadlock. A brief call keeps the
    // interpreter lock if the object's lock is free at once: giving it up and
    // taking it back would cost more than the call's own work.
    PyThreadState *thread = nullptr;
    if (!(brief && lock.try_lock())) {
        thread = PyEval_SaveThread();
        lock.lock();
    }
    before = stream;
    if (finished()) {
        outcome = refuse_if_finished ? REFUSED : DONE;
    } else {
        int64_t room = room_of();
        if (capacity < room) {
            // The new area is in hand before the old one goes, so a
            // failure leaves buffer and capacity as they were.
            uint8_t *grown = new (std::nothrow) uint8_t[size_t(room)];
            if (grown) {
                buffer.reset(grown);
                capacity = room;
            } else {
                outcome = NO_MEMORY;
            }
        }
        if (outcome == DONE) count = work(buffer.get());
    }
    if (thread) reacquire(thread, before);
    std::unique_lock<std::mutex> held(lock, std::adopt_lock);
    if (outcome == REFUSED) throw py::value_error("compress() called after flush(): the stream is finished");
    if (outcome == NO_MEMORY) throw std::bad_alloc();
    PyObject *result = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(buffer.get()), count);
    if (!result) {
        // Undo the call, so that the stream loses nothing and can go on.
        PyErr_Clear();
        stream = before;
        throw std::runtime_error("Could not allocate bytes object!");
    }
    return py::reinterpret_steal<py::bytes>(result);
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
    return run([&] { return compress_room(stream, n); }, true, n <= BRIEF_CALL, [&](uint8_t *out) {
        int64_t written = 0, done = 0;
        do {
            int64_t piece = n - done < PIECE ? n - done : PIECE;
            written += format_encode(&stream, out + written, in + done, piece, 1);
            done += piece;
        } while (done < n);
        return written;
    });
}

py::bytes kest_compressobj::flush() {
    // A finished stream gives b'': a second trailer would corrupt it.
    return run([] { return FINISH_ROOM; }, false, true, [&](uint8_t *out) { return format_finish(&stream, out); });
}

}  // namespace kest
