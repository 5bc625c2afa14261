// Helpers of the commons functions that take lists of NumPy arrays: the list
// argument, the NumPy array type test, and numpy.empty.
#pragma once
#include "../core/function.hpp"
#include "python_imports.hpp"

namespace vx::commons {

// The `arrays` argument: exactly a list. None fails as the first use of the
// list would fail (`none_text`), any other type with the argument-type text.
inline PyObject* list_argument(PyObject* obj, const char* none_text) {
    if (obj == Py_None) raise(PyExc_TypeError, none_text);
    if (!PyList_CheckExact(obj))
        raise(PyExc_TypeError, format("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "arrays",
                                      PyList_Type.tp_name, Py_TYPE(obj)->tp_name));
    return obj;
}
inline constexpr const char* none_not_subscriptable = "'NoneType' object is not subscriptable";
inline constexpr const char* none_has_no_len = "object of type 'NoneType' has no len()";

// Raises unless `obj` is a NumPy array (or of a subclass).
inline void require_ndarray(PyObject* obj) {
    auto* type = reinterpret_cast<PyTypeObject*>(commons_py::ndarray_type);
    if (!PyObject_TypeCheck(obj, type))
        raise(PyExc_TypeError, format("Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name, type->tp_name));
}

// np.empty(shape, dtype=dtype): a new C-ordered uninitialised array.
inline ref numpy_empty(PyObject* shape, PyObject* dtype) {
    ref empty = check(PyObject_GetAttrString(commons_py::np, "empty"));
    ref positional = check(PyTuple_Pack(1, shape));
    ref keywords = check(PyDict_New());
    if (PyDict_SetItemString(keywords.get(), "dtype", dtype) < 0) raise_already_set();
    return check(PyObject_Call(empty.get(), positional.get(), keywords.get()));
}

}  // namespace vx::commons
