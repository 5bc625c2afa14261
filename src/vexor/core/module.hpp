// Module start-up shared by every extension module: multi-phase
// initialisation, one interpreter per process, no re-initialisation, the
// interpreter-version warning and the "init vexor.<level>.<module>" traceback.
//
// A module defines `static void module_exec(PyObject* m)` (throwing on
// failure) and then writes VEXOR_DEFINE_MODULE("docstring"), which defines
// the module's definition. Its entry point PyInit_<name> is core/startup.cpp,
// built into every module for the baseline instruction set: it checks that
// the CPU has the module's level before it hands this definition to Python,
// whose create and exec slots are the first code of the level that runs.
#pragma once
#include "function.hpp"
#include "pool.hpp"
#include "registry.hpp"

#include <cstdlib>

namespace vx {

inline int64_t& first_interpreter_id() {
    static int64_t id = -1;
    return id;
}
inline PyObject*& initialised_module() {
    static PyObject* m = nullptr;  // borrowed: lives for the process
    return m;
}

inline PyObject* module_create(PyObject* spec, PyModuleDef*) {
    int64_t current = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    int64_t& first = first_interpreter_id();
    if (first == -1) {
        first = current;
    } else if (first != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}

inline void warn_if_other_python() {
#if defined(VEXOR_BUILT_PY_MAJOR) && defined(VEXOR_BUILT_PY_MINOR)
    const char* v = Py_GetVersion();
    int major = std::atoi(v);
    const char* dot = std::strchr(v, '.');
    int minor = dot ? std::atoi(dot + 1) : -1;
    if (major != VEXOR_BUILT_PY_MAJOR || minor != VEXOR_BUILT_PY_MINOR) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' does not match runtime version %d.%d",
                             VEXOR_BUILT_PY_MAJOR, VEXOR_BUILT_PY_MINOR, module_full_name, major, minor) < 0)
            raise_already_set();
    }
#endif
}

// Imports a Python module by name; raises on failure.
inline ref import(const char* name) { return check(PyImport_ImportModule(name)); }

// os.fork() from a thread that is the caller of a parallel call (a signal
// handler run between two rounds or while the caller polls for signals):
// before the fork the pool's workers finish the items they are running and
// take no more, so that the child, where they are gone, can finish the call
// on its own thread. The lock is released meanwhile, since an item may need
// it to finish. Installed once per process, by the first module imported.
inline PyObject* quiesce_pool_before_fork(PyObject*, PyObject*) {
    if (pool_detail::holds_pool()) {
        Py_BEGIN_ALLOW_THREADS
        pool_detail::quiesce_for_fork();
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

// os.fork() from a thread other than one whose call has an interrupt
// channel open (interrupt.hpp), for example a pool of processes started from
// a worker thread while the main thread is inside a watched call: in the
// child that call never finishes, so its last step is done here, on the
// thread that forked (the child's main thread now), for every such channel.
// The wake-up descriptor that the oldest installed one replaced goes back
// (the channels installed later, by calls made from signal handlers inside
// the oldest call's work, each replaced the one before), and their sockets
// are closed through their own close(), so that no socket object later
// closes a descriptor number the child has reused. The forking thread's own
// channels stay as they are: its calls go on in the child and finish them.
// A step that fails does not keep the others from running; the first error
// is reported (as the interpreter reports any failed fork hook).
inline PyObject* release_orphaned_channels_after_fork(PyObject*, PyObject*) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    auto keep_first_error = [&](PyObject* result) {
        if (result) {
            Py_DECREF(result);
        } else if (!type) {
            PyErr_Fetch(&type, &value, &tb);
        } else {
            PyErr_Clear();
        }
    };
    bool restored = false;
    pool_detail::channel_objects c;
    while (pool_detail::take_orphaned_channel(&c)) {
        if (c.previous_fd && !restored) {
            restored = true;
            keep_first_error(PyObject_CallOneArg(static_cast<PyObject*>(c.set_wakeup_fd),
                                                 static_cast<PyObject*>(c.previous_fd)));
        }
        for (void* sock : {c.read_end, c.write_end})
            keep_first_error(PyObject_CallMethod(static_cast<PyObject*>(sock), "close", nullptr));
    }
    if (type) {
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    Py_RETURN_NONE;
}

inline void install_fork_hooks() {
    if (!pool_detail::claim_fork_hooks()) return;
    static PyMethodDef before = {"_quiesce_pool_before_fork", quiesce_pool_before_fork, METH_NOARGS, nullptr};
    static PyMethodDef after_in_child = {"_release_orphaned_channels_after_fork",
                                         release_orphaned_channels_after_fork, METH_NOARGS, nullptr};
    try {
        ref before_hook = check(PyCFunction_New(&before, nullptr));
        ref child_hook = check(PyCFunction_New(&after_in_child, nullptr));
        ref os = import("os");
        ref register_at_fork = check(PyObject_GetAttrString(os.get(), "register_at_fork"));
        ref no_args = check(PyTuple_New(0));
        ref kwargs = check(Py_BuildValue("{s:O,s:O}", "before", before_hook.get(), "after_in_child", child_hook.get()));
        check(PyObject_Call(register_at_fork.get(), no_args.get(), kwargs.get()));
    } catch (...) {
        pool_detail::release_fork_hooks();
        throw;
    }
}

inline int module_exec_wrapper(PyObject* m, void (*body)(PyObject*)) {
    PyObject*& done = initialised_module();
    if (done) {
        if (done == m) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     module_short_name);
        return -1;
    }
    done = m;
    try {
        warn_if_other_python();
        install_fork_hooks();
        body(m);
        return 0;
    } catch (...) {
        set_python_error_from_current_exception();
    }
    static const std::string entry = std::string("init ") + module_full_name;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, entry.c_str());
    add_traceback(entry.c_str());
    return -1;
}

// Parts of a module that live in their own translation units add themselves
// with VEXOR_MODULE_PART(order, add) (a list per extension module, see
// registry.hpp); module_exec runs them in `order`.
struct alignas(16) module_part_entry {
    int order;
    void (*add)(PyObject* module);
};
VEXOR_LIST_BOUNDS(vexor_module_parts, module_part_entry);
inline void add_module_parts(PyObject* m) {
    for (const module_part_entry& p : ordered_list(vexor_module_parts_begin, vexor_module_parts_end)) p.add(m);
}

// The module's definition, made by VEXOR_DEFINE_MODULE; the entry point in
// core/startup.cpp hands it to Python.
extern PyModuleDef module_definition;

}  // namespace vx

#define VEXOR_MODULE_PART(ORDER, ...) VEXOR_LIST_ENTRY(vexor_module_parts, vx::module_part_entry, ORDER, __VA_ARGS__)

#define VEXOR_DEFINE_MODULE(DOC)                                                                  \
    static int vexor_exec_slot(PyObject* m) { return vx::module_exec_wrapper(m, module_exec); }  \
    static PyModuleDef_Slot vexor_slots[] = {{Py_mod_create, (void*)vx::module_create},          \
                                             {Py_mod_exec, (void*)vexor_exec_slot},              \
                                             {0, nullptr}};                                      \
    constinit PyModuleDef vx::module_definition = {PyModuleDef_HEAD_INIT, VEXOR_MODULE_NAME, DOC, 0, \
                                                   nullptr, vexor_slots, nullptr, nullptr, nullptr};
