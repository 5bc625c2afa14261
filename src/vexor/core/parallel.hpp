// Thread teams (on the pool of pool.hpp), work splits, stop state,
// first-error recording and signal polling for parallel work.
//
// Work is divided by a logical thread index t in [0, T), and every t is done
// however many threads actually run (the processors, OMP_THREAD_LIMIT, a
// call made from inside another): each running thread takes the next t not
// yet taken, so the split, and therefore every result, depends on T alone.
#pragma once
#include "pool.hpp"
#include "python.hpp"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

namespace vx {

// ---- splits -------------------------------------------------------------------------

struct range {
    uint64_t begin, end;
};

// block = ceil(n / T); thread t takes [t*block, min(n, (t+1)*block)).
inline range block_split(uint64_t n, uint64_t t, uint64_t T) {
    uint64_t block = n / T + (n % T != 0);
    uint64_t b = std::min<unsigned __int128>((unsigned __int128)t * block, n);
    uint64_t e = std::min<unsigned __int128>((unsigned __int128)(t + 1) * block, n);
    return {b, e};
}

// thread t takes [t*n/T, (t+1)*n/T), the last ending at n.
inline range proportional_split(uint64_t n, uint64_t t, uint64_t T) {
    uint64_t b = uint64_t((unsigned __int128)t * n / T);
    uint64_t e = t + 1 == T ? n : uint64_t((unsigned __int128)(t + 1) * n / T);
    return {b, e};
}

// OpenMP's static schedule without chunk size: the first n % T threads take
// one iteration more than the others.
inline range static_split(uint64_t n, uint64_t t, uint64_t T) {
    uint64_t q = n / T, r = n % T;
    uint64_t b = t < r ? t * (q + 1) : t * q + r;
    return {b, b + q + (t < r)};
}

// The nnz-balanced split of a compressed matrix's offsets: boundary t of T is
// the first position p of `indptr` (all rows + 1 entries) with
// indptr[p] >= t * share (share = nnz / T), capped at rows; boundary 0 is 0
// and boundary T is rows. The int32 variant divides in unsigned 32-bit
// arithmetic, the int64 variant in signed 64-bit arithmetic.
template <class I>
inline uint64_t nnz_share(const I* indptr, uint32_t rows, uint32_t T) {
    if constexpr (sizeof(I) == 4)
        return uint64_t(uint32_t(indptr[rows]) / T);
    else
        return uint64_t(int64_t(indptr[rows]) / int64_t(T));
}

template <class I>
inline uint32_t nnz_boundary(const I* indptr, uint32_t rows, uint64_t target) {
    // lower bound over [0, rows] comparing entries as non-negative integers
    uint64_t lo = 0, count = uint64_t(rows) + 1;
    while (count > 0) {
        uint64_t step = count / 2, mid = lo + step;
        if (uint64_t(int64_t(indptr[mid])) < target) {
            lo = mid + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return uint32_t(std::min<uint64_t>(lo, rows));
}

template <class I>
inline std::pair<uint32_t, uint32_t> nnz_balanced_range(const I* indptr, uint64_t indptr_len, uint32_t t, uint32_t T) {
    const uint32_t rows = uint32_t(indptr_len - 1);
    const uint64_t share = nnz_share(indptr, rows, T);
    uint32_t start = t == 0 ? 0 : nnz_boundary(indptr, rows, uint64_t(t) * share);
    uint32_t end = t + 1 == T ? rows : nnz_boundary(indptr, rows, uint64_t(t + 1) * share);
    return {start, end};
}

template <class I>
inline void nnz_balanced_offsets(const I* indptr, uint64_t indptr_len, uint32_t* offsets, uint32_t T) {
    const uint32_t rows = uint32_t(indptr_len - 1);
    const uint64_t share = nnz_share(indptr, rows, T);
    offsets[0] = 0;
    for (uint32_t t = 1; t < T; ++t) offsets[t] = nnz_boundary(indptr, rows, uint64_t(t) * share);
    offsets[T] = rows;
}

// ---- teams ---------------------------------------------------------------------------

// The most threads one call runs (see max_team_threads in pool.hpp); logical
// threads beyond it are taken in turn by the threads that run.
inline int physical_thread_cap() { return int(max_team_threads()); }

// Thread count of rule (a): min(num_threads, work items), counted in 64 bits
// so that no count is taken modulo 2^32. At most 1 means the serial path in
// the calling thread (so 0 means serial).
inline uint32_t threads_for(uint32_t num_threads, uint64_t items) {
    return uint32_t(std::min<uint64_t>(num_threads, items));
}

// The team size that "0 means the runtime's default" stands for.
inline uint32_t default_team_size() { return uint32_t(std::max(1, omp_get_max_threads())); }

// Physical threads worth running for `work` items when each thread should get
// at least `grain` of them: handing work to a thread costs microseconds (far
// more on a busy machine), more than a small share of a cheap loop.
inline uint64_t threads_for_work(uint64_t work, uint64_t grain) { return std::max<uint64_t>(1, work / grain); }

// The threads run_team runs for T logical threads: a body can keep scratch
// per physical thread in this many slots, indexed by team_slot().
inline uint32_t physical_team_size(uint32_t T, uint64_t max_physical = UINT64_MAX) {
    return uint32_t(std::max<uint64_t>(1, std::min<uint64_t>({T, uint64_t(physical_thread_cap()), max_physical})));
}

// Runs body(t) for every logical thread t in [0, T). Each running thread
// takes the next logical thread not yet taken, so a thread that the
// scheduler delays holds back only its own; logical thread 0 always runs on
// the calling thread. `body` must not throw (use run_team_guarded) and must
// not wait for another logical thread. `max_physical` caps the threads that
// run, for example by the amount of work (see threads_for_work); the logical
// split still has T parts.
template <class F>
inline void run_team(uint32_t T, F&& body, uint64_t max_physical = UINT64_MAX) {
    if (T == 0) return;
    run_rounds(T, 1, physical_team_size(T, max_physical), [&](uint32_t t, uint64_t) { body(t); },
               [](uint64_t) { return false; });
}

// For r = 0 .. rounds - 1: body(t, r) for every logical thread t in [0, T),
// each running thread taking the next logical thread not yet taken, then
// between(r) on the calling thread once every part of the round is done;
// between returns false to end the rounds there. At most `max_physical`
// threads run, and threads that wait for the next round spin briefly and
// then sleep. `body` and `between` must not throw.
template <class Body, class Between>
inline void run_team_rounds(uint32_t T, uint64_t rounds, Body&& body, Between&& between,
                            uint64_t max_physical = UINT64_MAX) {
    if (T == 0 || rounds == 0) return;
    run_rounds(T, rounds, physical_team_size(T, max_physical), body, between);
}

// The logical items of one round, shared out by the threads of the round
// themselves (each takes the next one not yet taken), for rounds in which
// the calling thread must keep checking for signals until every item is
// done, however long an item runs elsewhere: the caller runs items like the
// others, then waits for the rest, spinning briefly and then sleeping in
// naps of a few milliseconds with poll() after each. reset() before every
// round, by the calling thread.
class polled_items {
  public:
    explicit polled_items(uint32_t items) : items_(items) {}

    void reset() {
        next_.store(0, std::memory_order_relaxed);
        finished_.store(0, std::memory_order_relaxed);
    }

    // The next item to run, or none once all are taken. The counter never
    // passes the item count, so it cannot wrap around to items already taken
    // however many times threads ask (with up to 2^32 - 1 items).
    static constexpr uint32_t none = UINT32_MAX;
    uint32_t take() {
        uint32_t i = next_.load(std::memory_order_relaxed);
        while (i < items_ && !next_.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) {
        }
        return i < items_ ? i : none;
    }

    // Reports one taken item as done.
    void finish() {
        if (finished_.fetch_add(1, std::memory_order_seq_cst) + 1 == items_)
            pool_detail::wake_if_sleeping(finished_, caller_sleeping_);
    }

    // Returns once every item is done.
    template <class Poll>
    void wait_all(Poll&& poll) {
        const uint64_t spins = pool_detail::pauses_for(pool_detail::spin_micros);
        for (uint64_t i = 0; i < spins; ++i) {
            if (finished_.load(std::memory_order_acquire) == items_) return;
            _mm_pause();
        }
        for (;;) {
            caller_sleeping_.store(1, std::memory_order_seq_cst);
            const uint32_t seen = finished_.load(std::memory_order_seq_cst);
            if (seen != items_) pool_detail::futex_wait_for(&finished_, seen, nap_nanos);
            caller_sleeping_.store(0, std::memory_order_relaxed);
            if (finished_.load(std::memory_order_acquire) == items_) return;
            poll();
        }
    }

  private:
    static constexpr long nap_nanos = 2000000;
    uint32_t items_;
    alignas(64) std::atomic<uint32_t> next_{0};
    alignas(64) std::atomic<uint32_t> finished_{0};
    std::atomic<uint32_t> caller_sleeping_{0};
};

// Runs body(t) for every logical thread t in [0, T) on up to `max_physical`
// threads, each running thread taking the next logical thread not yet taken;
// the calling thread, once none is left to take, waits for the ones still
// running elsewhere and calls watch() every few milliseconds meanwhile (see
// polled_items). For work during which the calling thread has a duty of its
// own (running signal handlers) until the very end. `body` and `watch` must
// not throw.
template <class Body, class Watch>
inline void run_team_watched(uint32_t T, Body&& body, Watch&& watch, uint64_t max_physical = UINT64_MAX) {
    if (T == 0) return;
    const uint32_t P = physical_team_size(T, max_physical);
    const pthread_t caller = pthread_self();
    polled_items parts(T);
    run_team(P, [&](uint32_t) {
        for (uint32_t t; (t = parts.take()) != polled_items::none;) {
            body(t);
            parts.finish();
        }
        if (pthread_equal(pthread_self(), caller)) parts.wait_all(watch);
    }, P);
}

// ---- stop state and first error -----------------------------------------------------

// Shared by the threads of one region: running, returned (a result was
// recorded) or failed (an error was recorded). The first error wins; it is
// raised by the calling thread after the join.
class stop_state {
  public:
    enum : int { running = 0, returned = 1, failed = 2 };

    stop_state() = default;
    stop_state(const stop_state&) = delete;
    ~stop_state() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
        Py_XDECREF(result_);
    }

    bool is_running() const { return state_.load(std::memory_order_relaxed) == running; }
    int state() const { return state_.load(std::memory_order_acquire); }
    bool failed_() const { return state() == failed; }

    // Records the pending Python exception (interpreter lock held) if no
    // error has been recorded yet; clears it otherwise.
    void record_pending_error() {
        if (!type_) {
            PyErr_Fetch(&type_, &value_, &tb_);
        } else {
            PyErr_Clear();
        }
        state_.store(failed, std::memory_order_release);
    }
    // Records the exception in flight (call from a catch block on any thread).
    void record_current_exception() {
        with_gil g;
        set_python_error_from_current_exception();
        record_pending_error();
    }
    // Records a Python exception of `type` with `message` from any thread.
    void record_error(PyObject* type, const std::string& message) {
        with_gil g;
        PyErr_SetString(type, message.c_str());
        record_pending_error();
    }
    // Stores a result object (a new reference, stolen), replacing an earlier one.
    void record_result(PyObject* result) {
        with_gil g;
        Py_XDECREF(result_);
        result_ = result;
        int expected = running;
        state_.compare_exchange_strong(expected, returned);
    }
    // Marks the region as stopped with a result decided by shared flags.
    void mark_returned() {
        int expected = running;
        state_.compare_exchange_strong(expected, returned);
    }
    // After the join, with the interpreter lock: raises the recorded error.
    void raise_if_failed() {
        if (type_) {
            PyErr_Restore(type_, value_, tb_);
            type_ = value_ = tb_ = nullptr;
            raise_already_set();
        }
    }
    // The recorded result object (new reference), or NULL.
    PyObject* take_result() {
        PyObject* r = result_;
        result_ = nullptr;
        return r;
    }

    // Checks for pending signals from inside a region: only the interpreter's
    // main thread runs handlers, so other threads see nothing. Takes the
    // interpreter lock for the check alone. Returns true if a handler raised
    // (the exception is then recorded).
    bool poll_signals() {
        with_gil g;
        if (PyErr_CheckSignals() < 0) {
            record_pending_error();
            return true;
        }
        return false;
    }

  private:
    std::atomic<int> state_{running};
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
    PyObject* result_ = nullptr;
};

// Runs body(t) for every logical thread; an exception thrown by a body is
// recorded in `stop` (first one wins) and ends that logical thread's work.
template <class F>
inline void run_team_guarded(uint32_t T, stop_state& stop, F&& body) {
    run_team(T, [&](uint32_t t) {
        try {
            body(t);
        } catch (...) {
            stop.record_current_exception();
        }
    });
}

// Serial-path signal check (interpreter lock held): raises at once.
inline void check_signals() {
    if (PyErr_CheckSignals() < 0) raise_already_set();
}

}  // namespace vx
