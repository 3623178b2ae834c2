// An extension module that exists once per process, in the main interpreter.
//
// Both extensions keep state for the whole process (kest's classes in the
// binding library's registry, its fork counter and handler; the checksum
// tables), so each refuses to be imported into a sub-interpreter, and every
// later import in the main interpreter (after the module was dropped from
// sys.modules) gets the module of the first one.
//
// The module is initialised in phases, so that every interpreter's import
// comes through create(): a module initialised in one phase is copied into a
// sub-interpreter without its initialisation running. The refusal comes
// first, before the binding library is touched: its set-up waits for the
// interpreter lock there, forever.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace kest {

// define fills the module in; it may throw.
template <void (*define)(pybind11::module_ &)>
class process_module {
    static inline PyObject *made = nullptr;

    static PyObject *create(PyObject *spec, PyModuleDef *def) {
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            PyErr_Format(PyExc_ImportError,
                         "%s cannot be imported in a sub-interpreter: its state is process-wide; "
                         "import it in the main interpreter",
                         def->m_name);
            return nullptr;
        }
        if (made) return Py_NewRef(made);
        PyObject *name = PyObject_GetAttrString(spec, "name");
        PyObject *module = name ? PyModule_NewObject(name) : nullptr;
        Py_XDECREF(name);
        return module;
    }

    static int exec(PyObject *module) {
        if (module == made) return 0;
        try {
            auto m = pybind11::reinterpret_borrow<pybind11::module_>(module);
            define(m);
            made = Py_NewRef(module);
            return 0;
        } catch (pybind11::error_already_set &e) {
            pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_ImportError, e.what());
        }
        return -1;
    }

    static inline PyModuleDef_Slot slots[] = {{Py_mod_create, reinterpret_cast<void *>(create)},
                                              {Py_mod_exec, reinterpret_cast<void *>(exec)},
                                              {0, nullptr}};

public:
    // The body of the module's PyInit_ function. name is its full dotted
    // name, as an import shows it.
    static PyObject *init(const char *name, const char *doc = nullptr) {
        PYBIND11_CHECK_PYTHON_VERSION
        static PyModuleDef definition = {PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots,
                                         nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&definition);
    }
};

}  // namespace kest
