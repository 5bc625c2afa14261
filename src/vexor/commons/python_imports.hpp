// The Python objects that commons imports at initialisation and that its
// translation units share (the concatenations and the interrupt channel use
// `np`, `threading`, `set_wakeup_fd` and `socketpair`).
//
// Each pointer is a strong reference taken once, with the interpreter lock,
// and never released: the module is initialised once and never unloaded, and
// releasing at process exit would run after the interpreter is gone.
#pragma once
#include "../core/module.hpp"

namespace vx::commons_py {

inline PyObject* ndarray_type = nullptr;   // numpy.ndarray
inline PyObject* dtype_type = nullptr;     // numpy.dtype
inline PyObject* np = nullptr;             // numpy
inline PyObject* threading = nullptr;      // threading
inline void** array_api = nullptr;         // NumPy's native array interface (its _ARRAY_API table)
inline PyObject* set_wakeup_fd = nullptr;  // signal.set_wakeup_fd
inline PyObject* socketpair = nullptr;     // socket.socketpair

namespace detail {
inline PyObject* type_attribute(PyObject* module, const char* module_name, const char* name) {
    PyObject* t = PyObject_GetAttrString(module, name);
    if (!t) raise_already_set();
    if (!PyType_Check(t)) {
        Py_DECREF(t);
        raise(PyExc_TypeError, format("%s.%s is not a type object", module_name, name));
    }
    return t;
}
// `from module_name import name`
inline PyObject* import_from(const char* module_name, const char* name) {
    ref m = import(module_name);
    PyObject* value = PyObject_GetAttrString(m.get(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_already_set();
        PyErr_Clear();
        raise(PyExc_ImportError, format("cannot import name '%s' from '%s'", name, module_name));
    }
    return value;
}
inline void bind_in_module(PyObject* module, const char* name, PyObject* value) {
    if (PyObject_SetAttrString(module, name, value) < 0) raise_already_set();
}
}  // namespace detail

// NumPy's type objects, which the module's array handling refers to.
inline void import_numpy_types() {
    ref numpy = import("numpy");
    dtype_type = detail::type_attribute(numpy.get(), "numpy", "dtype");
    ndarray_type = detail::type_attribute(numpy.get(), "numpy", "ndarray");
}

// NumPy's native array interface: the function table that NumPy's own
// extension modules import (NumPy 2 moved it from numpy.core to numpy._core).
inline void import_array_api() {
    PyObject* m = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (!m && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        m = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    ref umath = check(m);
    ref capsule = check(PyObject_GetAttrString(umath.get(), "_ARRAY_API"));
    if (!PyCapsule_CheckExact(capsule.get())) raise(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (!table) raise_already_set();
    array_api = static_cast<void**>(table);
}

// The Python-level imports, in this order: numpy (bound in the module as
// `np`), threading, the native array interface, signal.set_wakeup_fd and
// socket.socketpair (each bound in the module under its own name).
inline void import_python_modules(PyObject* module) {
    np = import("numpy").release();
    detail::bind_in_module(module, "np", np);
    threading = import("threading").release();
    detail::bind_in_module(module, "threading", threading);
    import_array_api();
    set_wakeup_fd = detail::import_from("signal", "set_wakeup_fd");
    detail::bind_in_module(module, "set_wakeup_fd", set_wakeup_fd);
    socketpair = detail::import_from("socket", "socketpair");
    detail::bind_in_module(module, "socketpair", socketpair);
}

}  // namespace vx::commons_py
