// Interpreter-facing basics shared by every module: error types and their
// translation, interpreter-lock guards, traceback entries, message formatting.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/traceback.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#ifndef VEXOR_LEVEL
#define VEXOR_LEVEL "x86_64_v3"
#endif
#ifndef VEXOR_MODULE_NAME
#define VEXOR_MODULE_NAME "unknown"
#endif

namespace vx {

inline constexpr const char* level = VEXOR_LEVEL;
inline constexpr const char* module_short_name = VEXOR_MODULE_NAME;
inline constexpr const char* module_full_name = "vexor." VEXOR_LEVEL "." VEXOR_MODULE_NAME;

// A Python exception to raise, carrying its type and exact text.
struct py_error {
    PyObject* type;
    std::string message;
};

// A Python exception is already set in the interpreter; just unwind.
struct py_already_set {};

[[noreturn]] inline void raise(PyObject* type, std::string message) {
    throw py_error{type, std::move(message)};
}

[[noreturn]] inline void raise_already_set() { throw py_already_set{}; }

// printf-style formatting into a std::string.
inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), size_t(n) + 1, fmt, ap2);
    va_end(ap2);
    return out;
}

[[noreturn]] inline void raise_value_error(std::string message) { raise(PyExc_ValueError, std::move(message)); }

// Python's own formatting of a number, e.g. format_number(1234567, ",") ->
// "1,234,567", format_number(0.5, ".2f") -> "0.50". Needs the interpreter lock.
inline std::string format_number(PyObject* number, const char* spec) {
    PyObject* s = PyUnicode_FromString(spec);
    if (!s) raise_already_set();
    PyObject* r = PyObject_Format(number, s);
    Py_DECREF(s);
    if (!r) raise_already_set();
    const char* u = PyUnicode_AsUTF8(r);
    std::string out = u ? u : "";
    Py_DECREF(r);
    return out;
}
inline std::string format_number(long long v, const char* spec = ",") {
    PyObject* n = PyLong_FromLongLong(v);
    if (!n) raise_already_set();
    std::string out = format_number(n, spec);
    Py_DECREF(n);
    return out;
}
inline std::string format_number(unsigned long long v, const char* spec = ",") {
    PyObject* n = PyLong_FromUnsignedLongLong(v);
    if (!n) raise_already_set();
    std::string out = format_number(n, spec);
    Py_DECREF(n);
    return out;
}
inline std::string format_number(double v, const char* spec) {
    PyObject* n = PyFloat_FromDouble(v);
    if (!n) raise_already_set();
    std::string out = format_number(n, spec);
    Py_DECREF(n);
    return out;
}

// Adds a traceback entry naming `funcname` to the exception being raised.
inline void add_traceback(const char* funcname, const char* filename = nullptr, int line = 0) {
    vexor_traceback_add(funcname, filename ? filename : module_full_name, line);
}

// Converts whatever a C++ body threw into the pending Python exception. Call
// from a catch(...) block.
inline void set_python_error_from_current_exception() {
    try {
        throw;
    } catch (const py_error& e) {
        PyErr_SetString(e.type, e.message.c_str());
    } catch (const py_already_set&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// The one translation point: runs `body`, returning its PyObject* result, or
// NULL with the Python exception set (and a traceback entry `qualname`).
template <class F>
PyObject* guarded(const char* qualname, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_python_error_from_current_exception();
        if (qualname) add_traceback(qualname);
        return nullptr;
    }
}

// Releases the interpreter lock for its lifetime.
class nogil {
  public:
    nogil() : state_(PyEval_SaveThread()) {}
    ~nogil() { PyEval_RestoreThread(state_); }
    nogil(const nogil&) = delete;
    nogil& operator=(const nogil&) = delete;

  private:
    PyThreadState* state_;
};

// Takes the interpreter lock from any thread (worker or caller) for its lifetime.
class with_gil {
  public:
    with_gil() : state_(PyGILState_Ensure()) {}
    ~with_gil() { PyGILState_Release(state_); }
    with_gil(const with_gil&) = delete;
    with_gil& operator=(const with_gil&) = delete;

  private:
    PyGILState_STATE state_;
};

// Owning reference.
class ref {
  public:
    ref() = default;
    explicit ref(PyObject* p) : p_(p) {}
    ref(const ref&) = delete;
    ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ref& operator=(ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

// Checks a new reference; raises the pending exception if it is NULL.
inline ref check(PyObject* p) {
    if (!p) raise_already_set();
    return ref(p);
}

inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* boolean(bool b) { return PyBool_FromLong(b); }

// Runs work() without the interpreter lock when `release` is true (with it,
// as it is, otherwise) and returns its result once the lock is held again.
// The work builds no Python object and changes no reference count: another
// thread may be running Python code meanwhile. So a body that returns one
// (`return none();` included) does not compile; the caller makes its result
// after this returns.
template <class F>
decltype(auto) run_unlocked_if(bool release, F&& work) {
    using result = std::invoke_result_t<F&>;
    static_assert(!std::is_convertible_v<result, PyObject*> && !std::is_same_v<std::remove_cvref_t<result>, ref>,
                  "a body run without the interpreter lock cannot return a Python object");
    std::optional<nogil> unlocked;
    if (release) unlocked.emplace();
    return work();
}

}  // namespace vx
