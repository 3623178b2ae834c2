// The module kest: the class compressobj and the three format constants.
//
// pybind11 registers the class and constructs its native object; the
// methods users call are the interpreter's own fast-call methods, which take
// their arguments as they come and check them here. That keeps a call of
// compress() or flush() down to the interpreter's method call, and lets a
// refusal name the arguments by type: the binding library's own message
// holds the repr() of every argument, which for a large bytearray or str
// costs as much as the argument itself.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "compressobj.h"
#include "process_module.h"
#include "encoder/stream.h"

namespace py = pybind11;
using kest::kest_compressobj;

namespace {

#define INIT_PARAMS "level: int = 1, format: int = 2"
#define COMPRESS_PARAMS "(self: kest.compressobj, obj: bytes) -> bytes"
#define FLUSH_PARAMS "(self: kest.compressobj) -> bytes"

// A method as a refusal shows it: its name and the one signature it accepts.
struct method_info {
    const char *name;
    const char *signature;
    bool constructor;
};

constexpr method_info INIT{"__init__", "kest.compressobj(" INIT_PARAMS ")", true};
constexpr method_info COMPRESS{"compress", COMPRESS_PARAMS, false};
constexpr method_info FLUSH{"flush", FLUSH_PARAMS, false};

// Refusals show no more than a few arguments, each by its type.
constexpr Py_ssize_t SHOWN_ARGS = 8;
constexpr Py_ssize_t SHOWN_CHARS = 40;

std::string cut(std::string text) {
    if (text.size() > size_t(SHOWN_CHARS)) text = text.substr(0, size_t(SHOWN_CHARS)) + "...";
    return text;
}

std::string type_of(PyObject *o) { return cut(Py_TYPE(o)->tp_name); }

// A keyword's name, shortened.
std::string name_of(PyObject *key) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    PyObject *head = PyUnicode_Substring(key, 0, std::min(n, SHOWN_CHARS));
    const char *text = head ? PyUnicode_AsUTF8(head) : nullptr;
    std::string name = text ? text : "?";
    Py_XDECREF(head);
    PyErr_Clear();
    return n > SHOWN_CHARS ? name + "..." : name;
}

// The message for a call that the method does not accept: its signature,
// then the arguments by type (self first, for a method), as the binding
// library words it.
std::string refusal(const method_info &m, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames) {
    std::string msg = std::string(m.name) + "(): incompatible " + (m.constructor ? "constructor" : "function") +
                      " arguments. The following argument types are supported:\n    1. " + m.signature +
                      "\n\nInvoked with types: ";
    Py_ssize_t positional = nargs + (m.constructor ? 0 : 1);
    for (Py_ssize_t i = 0; i < positional; ++i) {
        if (i == SHOWN_ARGS) {
            msg += ", ... (" + std::to_string(positional) + " positional arguments)";
            break;
        }
        PyObject *arg = m.constructor ? args[i] : i == 0 ? self : args[i - 1];
        msg += (i > 0 ? ", " : "") + type_of(arg);
    }
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (keywords > 0) msg += positional > 0 ? "; kwargs: " : "kwargs: ";
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        if (i == SHOWN_ARGS) {
            msg += ", ... (" + std::to_string(keywords) + " keyword arguments)";
            break;
        }
        msg += (i > 0 ? ", " : "") + name_of(PyTuple_GET_ITEM(kwnames, i)) + "=" + type_of(args[nargs + i]);
    }
    return msg;
}

PyObject *refuse(const method_info &m, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                 PyObject *kwnames) {
    try {
        std::string msg = refusal(m, self, args, nargs, kwnames);
        if (PyErr_Occurred())
            py::raise_from(PyExc_TypeError, msg.c_str());
        else
            PyErr_SetString(PyExc_TypeError, msg.c_str());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// Puts each argument of a call in the slot of its parameter, by position
// or by name; false for a call with too many, an unknown name or one
// parameter given twice.
bool place(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *const *names,
           Py_ssize_t count, PyObject **slots) {
    if (nargs > count) return false;
    for (Py_ssize_t i = 0; i < count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
        if (i == count || slots[i]) return false;
        slots[i] = args[nargs + k];
    }
    return true;
}

// Runs a method's work, turning what it throws into the Python exception
// that the binding library would raise for it.
template <typename Work>
PyObject *guarded(Work work) noexcept {
    try {
        return work();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The native object behind self, or null for an object made by __new__
// alone. Its holder tells: a plain pointer would not, as for such an object
// the binding library hands out raw memory that it sets aside for one.
std::shared_ptr<kest_compressobj> held(PyObject *self) {
    try {
        return py::cast<std::shared_ptr<kest_compressobj>>(py::handle(self));
    } catch (const py::cast_error &) {
        return nullptr;
    }
}

std::shared_ptr<kest_compressobj> native_of(PyObject *self, const method_info &m) {
    std::shared_ptr<kest_compressobj> native = held(self);
    if (!native)
        throw py::type_error(std::string(m.name) + "(): the compressobj is not initialised (its __init__ never ran)");
    return native;
}

PyObject *compress(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&]() -> PyObject * {
        std::shared_ptr<kest_compressobj> native = native_of(self, COMPRESS);
        static const char *const names[] = {"obj"};
        PyObject *obj = nullptr;
        if (nargs == 1 && !kwnames)
            obj = args[0];
        else if (!place(args, nargs, kwnames, names, 1, &obj))
            obj = nullptr;
        if (!obj || !PyBytes_Check(obj)) return refuse(COMPRESS, self, args, nargs, kwnames);
        return native->compress(py::reinterpret_borrow<py::bytes>(obj)).release().ptr();
    });
}

PyObject *flush(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&]() -> PyObject * {
        std::shared_ptr<kest_compressobj> native = native_of(self, FLUSH);
        if (nargs > 0 || kwnames) return refuse(FLUSH, self, args, nargs, kwnames);
        return native->flush().release().ptr();
    });
}

// The binding library's constructor, which makes the native object of an
// instance; __init__ calls it once the arguments are checked. For an object
// that has one already it does nothing, so it says when it made one.
PyObject *construct = nullptr;
bool made_one = false;

std::shared_ptr<kest_compressobj> make(int level, int format) {
    auto native = std::make_shared<kest_compressobj>(level, format);
    made_one = true;
    return native;
}

// An int argument by the binding library's conversion rules: a float is
// refused, an int or an object with __index__ gives its value, any other
// number goes through int(); the value must fit in 32 bits.
bool to_int(PyObject *arg, int &value) {
    try {
        value = py::cast<int>(py::handle(arg));
        return true;
    } catch (const py::cast_error &) {
        return false;
    }
}

// A second __init__ on a live object is refused, as a stream is made once:
// what it has returned so far is the start of a stream that its caller is
// still writing, and another thread may be inside one of its calls.
PyObject *init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&]() -> PyObject * {
        static const char *const names[] = {"level", "format"};
        PyObject *given[2];
        int values[2] = {1, int(kest::KEST_FMT_DEFLATE)};
        if (!place(args, nargs, kwnames, names, 2, given)) return refuse(INIT, self, args, nargs, kwnames);
        for (int i = 0; i < 2; ++i)
            if (given[i] && !to_int(given[i], values[i])) return refuse(INIT, self, args, nargs, kwnames);
        made_one = false;
        py::object none = py::handle(construct)(py::handle(self), values[0], values[1]);
        if (made_one) return none.release().ptr();
        // Arguments the first call would refuse are refused as it would.
        kest_compressobj probe(values[0], values[1]);
        throw py::type_error("__init__(): the compressobj is already initialised: make a new compressobj");
    });
}

// A compressobj cannot be pickled or copied: its stream is in the middle of
// output that someone else holds. (Without this, protocols 0 and 1 and
// __reduce__ would call the binding library's common base class, which
// aborts when called.)
PyObject *refuse_pickling(PyObject *self, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

PyMethodDef methods[] = {
    {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init)), METH_FASTCALL | METH_KEYWORDS,
     "__init__(self: kest.compressobj, " INIT_PARAMS ") -> None\n"},
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress)),
     METH_FASTCALL | METH_KEYWORDS, "compress" COMPRESS_PARAMS "\n"},
    {"flush", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(flush)), METH_FASTCALL | METH_KEYWORDS,
     "flush" FLUSH_PARAMS "\n"},
    {"__reduce_ex__", refuse_pickling, METH_O, "A compressobj cannot be pickled or copied."},
    {"__reduce__", refuse_pickling, METH_NOARGS, "A compressobj cannot be pickled or copied."},
};

// The class has a base of its own without a constructor, so that calling
// compressobj.__base__ raises TypeError like any class that cannot be
// made; the binding library's common base aborts when called.
struct no_object {};

// The binding library gives every class it registers one common base, whose
// tp_new makes an instance of any subtype. For a type that no binding
// registered (the base itself, or a Python class derived from it alone) it
// throws a C++ exception into the interpreter, which ends the process; the
// base is reachable from compressobj through __mro__. So the slot is wrapped
// to refuse such a type with TypeError, and every other type goes through
// the library's own code as before. The classes that copied the slot before
// (ours, and any other module's made earlier) get the wrapper too: __new__
// called on a class insists that its slot be the base's.
newfunc library_new = nullptr;

PyObject *guarded_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (py::detail::all_type_info(type).empty()) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
    return library_new(type, args, kwargs);
}

void take_guarded_new(py::handle type) {
    auto *t = reinterpret_cast<PyTypeObject *>(type.ptr());
    if (t->tp_new == library_new) {
        t->tp_new = guarded_new;
        PyType_Modified(t);
    }
    for (py::handle sub : type.attr("__subclasses__")()) take_guarded_new(sub);
}

void guard_common_base() {
    auto *base = reinterpret_cast<PyTypeObject *>(py::detail::get_internals().instance_base);
    if (base->tp_new == guarded_new) return;
    library_new = base->tp_new;
    take_guarded_new(reinterpret_cast<PyObject *>(base));
}

void define(py::module_ &m) {
    kest_compressobj::count_forks();
    py::class_<no_object, std::shared_ptr<no_object>> base(m, "compressobj_base");
    py::delattr(m, "compressobj_base");
    py::class_<kest_compressobj, std::shared_ptr<kest_compressobj>> cls(m, "compressobj", base);
    cls.def(py::init(&make));
    construct = py::object(cls.attr("__init__")).release().ptr();
    for (PyMethodDef &def : methods) {
        PyObject *method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &def);
        if (!method) throw py::error_already_set();
        py::setattr(cls, def.ml_name, py::reinterpret_steal<py::object>(method));
    }
    guard_common_base();
    m.attr("KEST_FMT_GZIP") = int(kest::KEST_FMT_GZIP);
    m.attr("KEST_FMT_ZLIB") = int(kest::KEST_FMT_ZLIB);
    m.attr("KEST_FMT_DEFLATE") = int(kest::KEST_FMT_DEFLATE);
}

}  // namespace

PyMODINIT_FUNC PyInit_kest() { return kest::process_module<define>::init("kest"); }
