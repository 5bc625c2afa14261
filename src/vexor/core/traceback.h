// Traceback entries for native code, made from the interpreter's public API
// only, so that they build on every Python the package supports (the
// interpreter's own helper for this is not declared in the public headers
// from 3.13 on).
//
// Plain C with internal linkage: core/startup.cpp includes it too, and its
// copy must be built for the baseline instruction set like the rest of that
// file. A translation unit that needs the copy in a section of its own defines
// VEXOR_TRACEBACK_SECTION before including this header.
#pragma once
#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
#include <frameobject.h>

#ifndef VEXOR_TRACEBACK_SECTION
#define VEXOR_TRACEBACK_SECTION
#endif

// Adds the entry "File <filename>, line <line>, in <funcname>" to the
// traceback of the exception being raised, as a call of a Python function of
// that name would: an empty code object of that name, file and first line, a
// frame of it, and PyTraceBack_Here. The frame's line is the code's first
// line, since the frame has run no instruction.
//
// The exception is set aside while the code object and the frame are made:
// making them can run Python code (the file-system codec decodes the file
// name), which must not start with an exception set. If either cannot be
// made, the exception is raised as it was, without the entry.
static inline VEXOR_TRACEBACK_SECTION void vexor_traceback_add(const char* funcname, const char* filename,
                                                               int line) {
    if (!PyErr_Occurred()) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* raised = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
#endif
    PyFrameObject* frame = NULL;
    PyObject* globals = PyDict_New();
    PyCodeObject* code = globals ? PyCode_NewEmpty(filename, funcname, line) : NULL;
    if (code) frame = PyFrame_New(PyThreadState_Get(), code, globals, NULL);
    Py_XDECREF(code);
    Py_XDECREF(globals);
    if (!frame) PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(raised);
#else
    PyErr_Restore(type, value, tb);
#endif
    if (!frame) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}
