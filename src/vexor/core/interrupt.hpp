// The interrupt channel: lets work that runs without the interpreter lock
// notice signals. For the duration of the work the write end of a private
// socket pair is installed as the process's signal wake-up descriptor (only
// when the call runs on the interpreter's main thread, the only thread
// allowed to change it); the interpreter writes one byte there per signal and
// the working threads poll the read end (signal_watch, below). One object per
// call sets the channel up and, on every exit, puts the previous descriptor
// back and closes both sockets.
//
// While its sockets are open, a channel is entered in the process's record
// of open channels (pool.hpp): a child that another thread forks meanwhile
// never runs the call's last step, and its fork hook (module.hpp) does that
// part in its place.
#pragma once
#include "pool.hpp"
#include "python.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>

namespace vx {

// The Python callables the channel uses, looked up on first use (interpreter
// lock held) and kept for the life of the process. A module may call
// interrupt_imports() during its initialisation to look them up at import.
struct interrupt_names {
    PyObject* current_thread = nullptr;  // threading.current_thread
    PyObject* main_thread = nullptr;     // threading.main_thread
    PyObject* socketpair = nullptr;      // socket.socketpair
    PyObject* set_wakeup_fd = nullptr;   // signal.set_wakeup_fd
};

inline const interrupt_names& interrupt_imports() {
    static interrupt_names names;
    if (!names.set_wakeup_fd) {
        auto attr = [](const char* module, const char* name) {
            ref m = check(PyImport_ImportModule(module));
            return check(PyObject_GetAttrString(m.get(), name)).release();
        };
        interrupt_names found;
        ref current(attr("threading", "current_thread"));
        ref main(attr("threading", "main_thread"));
        ref pair(attr("socket", "socketpair"));
        ref wakeup(attr("signal", "set_wakeup_fd"));
        found.current_thread = current.release();
        found.main_thread = main.release();
        found.socketpair = pair.release();
        found.set_wakeup_fd = wakeup.release();
        names = found;
    }
    return names;
}

// True when the calling thread is the interpreter's main thread
// (threading.current_thread() is threading.main_thread()). Lock held.
inline bool on_main_thread() {
    const interrupt_names& n = interrupt_imports();
    ref current = check(PyObject_CallNoArgs(n.current_thread));
    ref main = check(PyObject_CallNoArgs(n.main_thread));
    return current.get() == main.get();
}

class interrupt_channel {
  public:
    // Set-up, on the calling thread with the interpreter lock held. An error
    // of any step propagates at once; the wake-up descriptor is swapped last,
    // so nothing needs restoring then, and sockets already made are closed.
    explicit interrupt_channel(bool main_thread) : main_(main_thread) {
        const interrupt_names& n = interrupt_imports();
        try {
            ref pair = check(PyObject_CallNoArgs(n.socketpair));
            ref r = check(PySequence_GetItem(pair.get(), 0));
            ref w = check(PySequence_GetItem(pair.get(), 1));
            r_ = std::move(r);
            w_ = std::move(w);
            open_[0] = open_[1] = true;
            // Entered before any step that may let another thread run (a
            // socket's setblocking releases the lock).
            key_ = pool_detail::channel_opened(r_.get(), w_.get());
            check(PyObject_CallMethod(r_.get(), "setblocking", "O", Py_False));
            check(PyObject_CallMethod(w_.get(), "setblocking", "O", Py_False));
            read_fd_ = fileno(r_.get());
            if (main_) {
                ref write_fd = check(PyLong_FromLong(fileno(w_.get())));
                old_fd_ = check(PyObject_CallOneArg(n.set_wakeup_fd, write_fd.get()));
                installed_ = true;
                pool_detail::channel_installed(key_, n.set_wakeup_fd, old_fd_.get());
            }
        } catch (...) {
            close_sockets_keeping_error();
            forget();
            throw;
        }
    }

    interrupt_channel(const interrupt_channel&) = delete;
    interrupt_channel& operator=(const interrupt_channel&) = delete;

    // Runs the final step if close() has not, keeping any pending exception.
    ~interrupt_channel() {
        if (finished_) return;
        try {
            finish(true);
        } catch (...) {
        }
    }

    // Any thread, without the interpreter lock: takes every byte queued on
    // the channel (never waits) and reports whether there was any, that is
    // whether a signal has arrived since the last drain. Draining at every
    // poll keeps the socket's buffer from filling, which the interpreter
    // would report as an unraisable error for each further signal.
    bool drain() noexcept {
        char queued[64];
        bool any = false;
        while (::recv(read_fd_, queued, sizeof queued, 0) > 0) any = true;
        return any;
    }

    // Final step, lock held: the previous wake-up descriptor back (main
    // thread only), then the read end and the write end closed. An error of
    // a step propagates; the sockets left open are still closed.
    void close() { finish(false); }

  private:
    static int fileno(PyObject* sock) {
        ref fd = check(PyObject_CallMethod(sock, "fileno", nullptr));
        long v = PyLong_AsLong(fd.get());
        if (v == -1 && PyErr_Occurred()) raise_already_set();
        return int(v);
    }

    // Closes socket i (0: the read end, 1: the write end) unless it is
    // closed already; false, with the error set, if its close() raised.
    bool close_socket(int i) {
        if (!open_[i]) return true;
        open_[i] = false;
        PyObject* res = PyObject_CallMethod((i == 0 ? r_ : w_).get(), "close", nullptr);
        if (!res) return false;
        Py_DECREF(res);
        return true;
    }

    // Closes whatever socket is still open; a pending exception survives.
    void close_sockets_keeping_error() noexcept {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        for (int i = 0; i < 2; ++i)
            if (!close_socket(i)) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }

    // The channel leaves the process's record once both sockets are closed
    // (a close releases the lock, and a fork meanwhile leaves the child a
    // socket to close); the objects are kept until then.
    void forget() noexcept {
        if (key_) pool_detail::channel_closed(key_);
        key_ = 0;
    }

    void finish(bool quiet) {
        finished_ = true;
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        if (quiet) PyErr_Fetch(&type, &value, &tb);
        bool ok = true;
        if (installed_) {
            installed_ = false;
            PyObject* res = PyObject_CallOneArg(interrupt_imports().set_wakeup_fd, old_fd_.get());
            if (res) Py_DECREF(res);
            else ok = false;
        }
        for (int i = 0; i < 2 && ok; ++i) ok = close_socket(i);
        // A failed step (for example a signal handler that raised while
        // Python code ran) ends the final step; the sockets still open are
        // closed all the same and the first error is the one reported.
        if (!ok) close_sockets_keeping_error();
        forget();
        if (quiet) {
            if (!ok) PyErr_Clear();
            PyErr_Restore(type, value, tb);
        } else if (!ok) {
            raise_already_set();
        }
    }

    bool main_;
    bool installed_ = false;
    bool finished_ = false;
    bool open_[2] = {false, false};
    uint64_t key_ = 0;
    ref r_, w_, old_fd_;
    int read_fd_ = -1;
};

// The signals of a call whose work runs without the interpreter lock while
// its channel is installed. Every thread of the work polls; the thread that
// made the watch (the calling thread, the only one on which the interpreter
// runs handlers) runs the handlers of the signals that have arrived,
// taking the lock for that alone, while the other threads go on working. A
// handler that returns normally therefore costs the call its own time and
// nothing more; only one that raises stops the work, at every thread's next
// poll, and its exception then ends the call.
class signal_watch {
  public:
    // Made by the calling thread, lock held, with the channel installed.
    explicit signal_watch(interrupt_channel& channel) : channel_(channel), caller_(pthread_self()) {}
    signal_watch(const signal_watch&) = delete;
    signal_watch& operator=(const signal_watch&) = delete;
    // Lock held (see raise_if_stopped).
    ~signal_watch() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }

    // Any thread of the work, without the lock: true once the work must stop.
    bool poll() noexcept {
        if (channel_.drain()) arrived_.store(true, std::memory_order_release);
        if (pthread_equal(pthread_self(), caller_) && !stop_.load(std::memory_order_relaxed) &&
            arrived_.exchange(false, std::memory_order_acq_rel))
            run_handlers();
        return stop_.load(std::memory_order_relaxed);
    }
    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }

    // After the work, on the calling thread with the lock held: raises the
    // exception of the handler that stopped the work, if one did.
    void raise_if_stopped() {
        if (!type_) return;
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
        raise_already_set();
    }

  private:
    // The interpreter marks a signal pending before it writes the signal's
    // byte, so every signal whose byte has been taken is pending here.
    void run_handlers() noexcept {
        PyGILState_STATE g = PyGILState_Ensure();
        if (PyErr_CheckSignals() < 0) {
            PyErr_Fetch(&type_, &value_, &tb_);
            stop_.store(true, std::memory_order_relaxed);
        }
        PyGILState_Release(g);
    }

    interrupt_channel& channel_;
    const pthread_t caller_;
    std::atomic<bool> arrived_{false};
    std::atomic<bool> stop_{false};
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

}  // namespace vx
