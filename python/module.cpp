#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "compressobj.h"
#include "encoder/stream.h"

namespace py = pybind11;

namespace {

// The binding library's own dispatch of a call to a bound function.
struct binding : py::cpp_function {
    static PyCFunctionWithKeywords dispatch() { return &cpp_function::dispatcher; }
};

PyCFunction as_method(PyCFunctionWithKeywords f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Refusals list the arguments by type, and by no more than a few of them:
// the binding library's own message holds the repr() of every argument,
// which for a large bytearray or str costs as much as the argument itself.
constexpr size_t SHOWN_ARGS = 8;
constexpr Py_ssize_t SHOWN_CHARS = 40;

std::string cut(std::string text) {
    if (text.size() > size_t(SHOWN_CHARS)) text = text.substr(0, size_t(SHOWN_CHARS)) + "...";
    return text;
}

std::string type_of(PyObject *o) { return cut(Py_TYPE(o)->tp_name); }

// A keyword's name, shortened.
std::string name_of(PyObject *key) {
    if (!PyUnicode_Check(key)) return "<" + type_of(key) + ">";
    Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    PyObject *head = PyUnicode_Substring(key, 0, std::min(n, SHOWN_CHARS));
    const char *text = head ? PyUnicode_AsUTF8(head) : nullptr;
    std::string name = text ? text : "?";
    Py_XDECREF(head);
    PyErr_Clear();
    return n > SHOWN_CHARS ? name + "..." : name;
}

// The binding library's message for a call that no signature accepts, with
// the arguments shown by their types.
std::string refusal(const py::detail::function_record *rec, PyObject *args, PyObject *kwargs) {
    std::string msg = std::string(rec->name) + "(): incompatible " +
                      (rec->is_constructor ? "constructor" : "function") +
                      " arguments. The following argument types are supported:\n";
    int number = 0;
    for (const py::detail::function_record *r = rec; r; r = r->next) {
        msg += "    " + std::to_string(++number) + ". ";
        std::string sig = r->signature;
        size_t start = sig.find('(') + 7;  // after "(self: "
        size_t end = sig.find(", "), next = end + 2, ret = sig.rfind(" -> ");
        if (end >= sig.size()) next = end = sig.find(')');
        if (rec->is_constructor && start < sig.size() && start < end && next < sig.size())
            // (self: T, level: int = 1, ...) -> None is shown as T(level: int = 1, ...)
            msg += sig.substr(start, end - start) + "(" + sig.substr(next, ret - next);
        else
            msg += sig;
        msg += '\n';
    }
    msg += "\nInvoked with types: ";
    Py_ssize_t n = PyTuple_GET_SIZE(args), first = rec->is_constructor ? 1 : 0;
    size_t shown = 0;
    for (Py_ssize_t i = first; i < n; ++i) {
        if (shown++ == SHOWN_ARGS) {
            msg += ", ... (" + std::to_string(n - first) + " positional arguments)";
            break;
        }
        msg += (i > first ? ", " : "") + type_of(PyTuple_GET_ITEM(args, i));
    }
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        msg += n > first ? "; kwargs: " : "kwargs: ";
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        shown = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (shown++ == SHOWN_ARGS) {
                msg += ", ... (" + std::to_string(PyDict_GET_SIZE(kwargs)) + " keyword arguments)";
                break;
            }
            msg += (shown > 1 ? ", " : "") + name_of(key) + "=" + type_of(value);
        }
    }
    return msg;
}

// Every call of the constructor or a method comes here, in place of the
// binding library's dispatch, which it then calls. The functions are bound
// as operators, so that when no signature accepts the arguments the
// dispatch returns NotImplemented instead of building its own message; the
// TypeError is raised here. A method called on an object whose __init__
// never ran (made by __new__ alone) would find no native object, only raw
// memory that the binding library sets aside for one on first use.
PyObject *call(PyObject *self, PyObject *args, PyObject *kwargs) {
    auto *rec = static_cast<const py::detail::function_record *>(
        PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
    if (!rec) return nullptr;
    if (!rec->is_constructor && PyTuple_GET_SIZE(args) > 0) {
        PyObject *obj = PyTuple_GET_ITEM(args, 0);
        if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(rec->scope.ptr())) &&
            !reinterpret_cast<py::detail::instance *>(obj)->get_value_and_holder().holder_constructed()) {
            PyErr_Format(PyExc_TypeError, "%s(): the compressobj is not initialised (its __init__ never ran)",
                         rec->name);
            return nullptr;
        }
    }
    PyObject *result = binding::dispatch()(self, args, kwargs);
    if (result != Py_NotImplemented) return result;
    Py_DECREF(result);
    try {
        std::string msg = refusal(rec, args, kwargs);
        if (PyErr_Occurred())
            py::raise_from(PyExc_TypeError, msg.c_str());
        else
            PyErr_SetString(PyExc_TypeError, msg.c_str());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// Sends the calls of the function `name` of cls through call().
void checked(const py::handle &cls, const char *name) {
    py::object method = cls.attr(name);
    PyObject *f = PyInstanceMethod_Check(method.ptr()) ? PyInstanceMethod_GET_FUNCTION(method.ptr()) : method.ptr();
    if (!PyCFunction_Check(f) || PyCFunction_GET_FUNCTION(f) != as_method(binding::dispatch()))
        throw std::runtime_error(std::string("compressobj.") + name + " is not a bound function");
    reinterpret_cast<PyCFunctionObject *>(f)->m_ml->ml_meth = as_method(call);
}

}  // namespace

PYBIND11_MODULE(kest, m) {
    using kest::kest_compressobj;
    kest_compressobj::count_forks();
    py::class_<kest_compressobj, std::shared_ptr<kest_compressobj>> cls(m, "compressobj");
    cls.def(py::init<int, int>(), py::arg("level") = 1, py::arg("format") = int(kest::KEST_FMT_DEFLATE), py::is_operator())
        .def("compress", &kest_compressobj::compress, py::arg("obj"), py::is_operator())
        .def("flush", &kest_compressobj::flush, py::is_operator());
    for (const char *name : {"__init__", "compress", "flush"}) checked(cls, name);
    m.attr("KEST_FMT_GZIP") = int(kest::KEST_FMT_GZIP);
    m.attr("KEST_FMT_ZLIB") = int(kest::KEST_FMT_ZLIB);
    m.attr("KEST_FMT_DEFLATE") = int(kest::KEST_FMT_DEFLATE);
}
