// kest_gzip._native: the checksums at the speed of the module's own kernels,
// over any bytes-like object, the checksum of a concatenation from its
// parts', a copy of a buffer that lets other threads run, and a segment
// through the encoder in one stretch. Arguments are parsed by the
// interpreter's own parser, whose messages name types and never show a
// value, so refusing a large buffer costs nothing and a message never holds
// the data.
#include <pybind11/pybind11.h>

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "checksum_combine.h"
#include "process_module.h"
#include "segment_encoder.h"
#include "formats/adler32.h"
#include "formats/crc32.h"

namespace py = pybind11;

namespace {

// Work without the interpreter lock. Taking it back: while the interpreter
// finalises, a thread other than the finalising one (a writer's daemon
// worker) is ended there by pthread_exit, whose forced unwind would run this
// frame's destructors (buffer releases) without the lock. Such a thread
// stops here instead, for good, and the process exits normally.
template <class Work>
void without_lock(Work &&work) {
    PyThreadState *thread = PyEval_SaveThread();
    work();
    try {
        PyEval_RestoreThread(thread);
    } catch (...) {
        for (;;) pause();
    }
}

// Below this a checksum takes less time than handing the interpreter lock
// over and back.
constexpr Py_ssize_t RELEASE_LOCK_FROM = 64 << 10;

// The CRC kernels take a 32-bit length; larger inputs go in pieces.
constexpr Py_ssize_t CRC_PIECE = Py_ssize_t(1) << 30;

// A buffer held for the length of a call.
struct held_buffer {
    Py_buffer view{};
    ~held_buffer() {
        if (view.obj) PyBuffer_Release(&view);
    }
};

uint32_t crc32_of(const uint8_t *p, Py_ssize_t n, uint32_t crc) {
    while (n > 0) {
        Py_ssize_t piece = n < CRC_PIECE ? n : CRC_PIECE;
        crc = kest::crc32_update(crc, p, int32_t(piece));
        p += piece;
        n -= piece;
    }
    return crc;
}

uint32_t adler32_of(const uint8_t *p, Py_ssize_t n, uint32_t adler) {
    return kest::adler32_update(adler, p, int64_t(n));
}

// The start value as zlib takes it: any integer, its low 32 bits.
bool start_value(PyObject *o, uint32_t *out) {
    unsigned long v = PyLong_AsUnsignedLongMask(o);
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    *out = uint32_t(v);
    return true;
}

template <uint32_t (*checksum)(const uint8_t *, Py_ssize_t, uint32_t), uint32_t initial>
PyObject *checksum_call(PyObject *args, PyObject *kwargs, const char *format) {
    static const char *names[] = {"data", "value", nullptr};
    held_buffer data;
    PyObject *value_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(names), &data.view, &value_obj))
        return nullptr;
    uint32_t value = initial;
    if (value_obj && !start_value(value_obj, &value)) return nullptr;
    const auto *p = static_cast<const uint8_t *>(data.view.buf);
    Py_ssize_t n = data.view.len;
    if (n >= RELEASE_LOCK_FROM) {
        without_lock([&] { value = checksum(p, n, value); });
    } else {
        value = checksum(p, n, value);
    }
    return PyLong_FromUnsignedLong(value);
}

// A check value: an integer from 0 to 2^32 - 1.
bool check_value(PyObject *o, const char *name, uint32_t *out) {
    PyObject *i = PyNumber_Index(o);
    if (!i) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(i);
    Py_DECREF(i);
    if (PyErr_Occurred() || v > 0xFFFFFFFFull) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be from 0 to 2**32-1", name);
        return false;
    }
    *out = uint32_t(v);
    return true;
}

bool length_value(PyObject *o, uint64_t *out) {
    PyObject *i = PyNumber_Index(o);
    if (!i) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(i);
    Py_DECREF(i);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "len2 must be from 0 to 2**64-1");
        return false;
    }
    *out = uint64_t(v);
    return true;
}

template <uint32_t (*combine)(uint32_t, uint32_t, uint64_t)>
PyObject *combine_call(PyObject *args, PyObject *kwargs, const char *format, const char *const names[]) {
    PyObject *a = nullptr, *b = nullptr, *n = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(names), &a, &b, &n)) return nullptr;
    uint32_t va, vb;
    uint64_t len2;
    if (!check_value(a, names[0], &va) || !check_value(b, names[1], &vb) || !length_value(n, &len2)) return nullptr;
    return PyLong_FromUnsignedLong(combine(va, vb, len2));
}

// A bytes copy of any buffer. A large copy runs without the interpreter
// lock: the writer makes one per encoder call, and a worker thread that is
// waiting for the lock takes it meanwhile instead of waiting for the
// interpreter's switch interval.
PyObject *copy(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"data", nullptr};
    held_buffer data;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:copy", const_cast<char **>(names), &data.view))
        return nullptr;
    PyObject *out = PyBytes_FromStringAndSize(nullptr, data.view.len);
    if (!out) return nullptr;
    char *to = PyBytes_AS_STRING(out);
    if (data.view.len >= RELEASE_LOCK_FROM) {
        without_lock([&] { std::memcpy(to, data.view.buf, size_t(data.view.len)); });
    } else {
        std::memcpy(to, data.view.buf, size_t(data.view.len));
    }
    return out;
}

// encode_segment(calls, level, format) -> (body, end, check, size): one
// segment, given as the encoder's calls (bytes-like objects), through a
// fresh gzip, zlib or raw stream in one stretch without the interpreter lock; a
// worker thus takes the lock back once per segment rather than once per
// call. body: the deflate data; end: the flush without the trailer (the
// pending bits and an empty final block); check: the CRC-32 or Adler-32 of
// the calls (0 for raw deflate); size: their total length.
PyObject *encode_segment_call(PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"calls", "level", "format", nullptr};
    PyObject *calls_obj = nullptr;
    int level = 1, format = kest::KEST_FMT_GZIP;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oii:encode_segment", const_cast<char **>(names), &calls_obj,
                                     &level, &format))
        return nullptr;
    if (format != kest::KEST_FMT_GZIP && format != kest::KEST_FMT_ZLIB && format != kest::KEST_FMT_DEFLATE) {
        PyErr_SetString(PyExc_ValueError, "format must be gzip (0), zlib (1) or raw deflate (2)");
        return nullptr;
    }
    PyObject *seq = PySequence_Fast(calls_obj, "calls must be a sequence of bytes-like objects");
    if (!seq) return nullptr;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
    const size_t n = static_cast<size_t>(count);
    std::vector<held_buffer> views(n);
    std::vector<kest::segment_input> inputs(n);
    int64_t size = 0;
    for (Py_ssize_t i = 0; i < count; i++) {
        if (PyObject_GetBuffer(PySequence_Fast_GET_ITEM(seq, i), &views[size_t(i)].view, PyBUF_SIMPLE) != 0) {
            Py_DECREF(seq);
            return nullptr;
        }
        const Py_buffer &v = views[size_t(i)].view;
        if (v.len >= CRC_PIECE) {
            Py_DECREF(seq);
            PyErr_SetString(PyExc_ValueError, "each call must be below 1 GiB");
            return nullptr;
        }
        inputs[size_t(i)] = {static_cast<const uint8_t *>(v.buf), int64_t(v.len)};
        size += v.len;
    }
    Py_DECREF(seq);
    int64_t room = kest::segment_room(inputs.data(), inputs.size());
    PyObject *body = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(room));
    if (!body) return nullptr;
    uint8_t end[kest::FINISH_ROOM];
    auto *out = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(body));
    kest::segment_output r;
    without_lock([&] { r = kest::encode_segment(level & 1, format, inputs.data(), inputs.size(), out, end); });
    if (_PyBytes_Resize(&body, Py_ssize_t(r.body)) != 0) return nullptr;
    PyObject *tail = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(end), Py_ssize_t(r.end));
    if (!tail) {
        Py_DECREF(body);
        return nullptr;
    }
    return Py_BuildValue("(NNkL)", body, tail, static_cast<unsigned long>(r.check), static_cast<long long>(size));
}

PyObject *encode_segment(PyObject *, PyObject *args, PyObject *kwargs) {
    try {
        return encode_segment_call(args, kwargs);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

// glibc's malloc told to keep freed memory for reuse (freed_memory.py says
// why); here rather than through ctypes, whose import (with os) costs a
// threaded run of the command more start-up than the rest of its set-up.
PyObject *keep_freed_memory(PyObject *, PyObject *) {
#ifdef __GLIBC__
    // 32 MiB: glibc's largest mmap threshold; trimming only past 256 MiB.
    bool kept = mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 256 << 20) == 1;
    return PyBool_FromLong(kept);
#else
    Py_RETURN_FALSE;
#endif
}

PyObject *crc32(PyObject *, PyObject *args, PyObject *kwargs) {
    return checksum_call<crc32_of, 0>(args, kwargs, "y*|O:crc32");
}

PyObject *adler32(PyObject *, PyObject *args, PyObject *kwargs) {
    return checksum_call<adler32_of, 1>(args, kwargs, "y*|O:adler32");
}

PyObject *crc32_combine(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const names[] = {"crc1", "crc2", "len2", nullptr};
    return combine_call<kest::crc32_combine>(args, kwargs, "OOO:crc32_combine", names);
}

PyObject *adler32_combine(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const names[] = {"adler1", "adler2", "len2", nullptr};
    return combine_call<kest::adler32_combine>(args, kwargs, "OOO:adler32_combine", names);
}

PyCFunction as_method(PyCFunctionWithKeywords f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef methods[] = {
    {"crc32", as_method(crc32), METH_VARARGS | METH_KEYWORDS,
     "crc32(data, value=0)\n--\n\nThe CRC-32 of data (any bytes-like object), continuing from value; "
     "the same as zlib.crc32."},
    {"adler32", as_method(adler32), METH_VARARGS | METH_KEYWORDS,
     "adler32(data, value=1)\n--\n\nThe Adler-32 of data (any bytes-like object), continuing from value; "
     "the same as zlib.adler32."},
    {"crc32_combine", as_method(crc32_combine), METH_VARARGS | METH_KEYWORDS,
     "crc32_combine(crc1, crc2, len2)\n--\n\nThe CRC-32 of A followed by B, from crc1 of A, crc2 of B and "
     "the length of B in bytes (0 to 2**64-1)."},
    {"adler32_combine", as_method(adler32_combine), METH_VARARGS | METH_KEYWORDS,
     "adler32_combine(adler1, adler2, len2)\n--\n\nThe Adler-32 of A followed by B, from adler1 of A, "
     "adler2 of B and the length of B in bytes (0 to 2**64-1)."},
    {"copy", as_method(copy), METH_VARARGS | METH_KEYWORDS,
     "copy(data)\n--\n\nA bytes copy of data (any contiguous bytes-like object); a large copy runs without "
     "the interpreter lock."},
    {"encode_segment", as_method(encode_segment), METH_VARARGS | METH_KEYWORDS,
     "encode_segment(calls, level, format)\n--\n\nOne segment through a fresh gzip (0), zlib (1) or raw (2) stream, "
     "call by call, without the interpreter lock: (deflate data, the flush without its trailer, check value, "
     "size)."},
    {"keep_freed_memory", keep_freed_memory, METH_NOARGS,
     "keep_freed_memory()\n--\n\nTells glibc's malloc to keep freed memory for reuse rather than hand it back "
     "to the kernel (process-wide); True if it did, False elsewhere (not glibc)."},
    {nullptr, nullptr, 0, nullptr},
};

void define(py::module_ &m) {
    // Warm the table of powers now rather than in the first call.
    kest::crc32_math::power_table();
    for (PyMethodDef *def = methods; def->ml_name; def++) {
        PyObject *fn = PyCFunction_NewEx(def, nullptr, m.attr("__name__").ptr());
        if (!fn) throw py::error_already_set();
        m.attr(def->ml_name) = py::reinterpret_steal<py::object>(fn);
    }
}

}  // namespace

PyMODINIT_FUNC PyInit__native() {
    return kest::process_module<define>::init(
        "kest_gzip._native",
        "The checksums of kest_gzip: CRC-32 and Adler-32 over any bytes-like object, and their combination.");
}
