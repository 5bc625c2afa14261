// The frame shared by every csrops kernel: thread count, serial and parallel
// signal polling, the two ways a region divides its work, early stop, result
// recording and first-error collection. Kernels include this one header and
// add only their own loops.
//
// How a kernel uses it
// --------------------
//   const uint32_t T = threads_for(num_threads, items);   // rule (a)
//   if (T <= 1) {
//       // serial path, interpreter lock held; a polling kernel calls
//       // csrops::poll_serial(i) after item i (raises KeyboardInterrupt at once)
//       ...
//       return ...;
//   }
//   csrops::region reg;                  // stop state + result slot + first error
//   {
//       nogil unlocked;
//       csrops::static_region<Poll>(T, items, reg, [&](uint64_t i) { ... });
//       // or, rows divided by stored entries through commons' get_thread_offset:
//       csrops::row_range_region<Poll>(T, Ap, Ap_len, reg, [&](uint64_t row) { ... });
//   }
//   if (PyObject* r = reg.finish()) return r;   // raises a recorded error
//   return <result built from the kernel's shared flags>;
//
// Inside a region:
//   - a thread that decides the result sets its shared flag (csrops::flag,
//     atomic OR / exchange) and calls reg.record(make) with a callable that
//     builds the result object; `make` runs under the interpreter lock and a
//     failure (NULL) is recorded as the region's error. The state becomes
//     returned, and static-schedule threads skip their remaining items.
//   - an exception thrown by an item (vx::raise, std::bad_alloc, ...) is
//     recorded as the region's error if it is the first; the state becomes
//     failed. In a static-schedule region the other threads then skip their
//     remaining items; in a row-range region only the failing thread leaves its
//     loop and the others finish their ranges.
//   - Poll = true makes the region check for pending signals after item i
//     whenever i % 8192 == 8191, i counted over the whole kernel (the row
//     index relative to the Ap passed, in a row-range region). Only the
//     calling thread (team member 0) can see a signal; a handler's exception
//     (KeyboardInterrupt) is recorded as the region's error and raised by
//     reg.finish() after the join.
// Item callbacks take (i) or (t, i), t being the logical thread. Kernels with
// a loop shape of their own can use the pieces directly:
// static_region_chunks (stop check per chunk of cheap items),
// for_static_blocks / for_row_ranges (no stop check, no poll),
// reg.poll_parallel(i), reg.running().
// A family whose deciding arrays may all be None (an empty array) sets
// resolve_index_scalar<P> or resolve_first as its resolver.
#pragma once
#include "../commons.hpp"
#include "../core/parallel.hpp"

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace vx::csrops {

// ---- thread count ----------------------------------------------------------------------

// ---- signal polling --------------------------------------------------------------------

inline constexpr uint64_t poll_period = 8192;

// True after item i when the kernel checks for signals.
constexpr bool poll_due(uint64_t item) { return (item & (poll_period - 1)) == poll_period - 1; }

// Serial path (interpreter lock held): after item i, checks for signals when
// due; a handler's exception is raised at once.
inline void poll_serial(uint64_t item) {
    if (poll_due(item)) check_signals();
}

// ---- shared result flags ---------------------------------------------------------------

// A shared 32-bit flag of one region, changed only by atomic read-modify-write
// operations: set() by atomic OR, clear() by atomic exchange.
class flag {
  public:
    explicit flag(uint32_t initial = 0) : v_(initial) {}
    void set() { v_.fetch_or(1u, std::memory_order_acq_rel); }
    uint32_t clear() { return v_.exchange(0u, std::memory_order_acq_rel); }
    bool get() const { return v_.load(std::memory_order_acquire) != 0; }

  private:
    std::atomic<uint32_t> v_;
};

// ---- the region: stop state, result slot, first error ----------------------------------

class region {
  public:
    region() = default;
    region(const region&) = delete;

    // Read by static-schedule loops before every item. The state is an atomic
    // written by the thread that stops the region, so its store reaches the
    // other threads' next loads without a separate memory fence.
    bool running() const { return stop_.is_running(); }

    // Stores the result object built by make() (called under the interpreter
    // lock; a NULL return records the pending exception as the region's
    // error), replacing one stored before, and marks the region returned.
    template <class Make>
    void record(Make&& make) {
        with_gil g;
        PyObject* r = make();
        if (!r) {
            stop_.record_pending_error();
            return;
        }
        stop_.record_result(r);
    }
    // Records the exception in flight (from a catch block), first error wins.
    void record_current_exception() { stop_.record_current_exception(); }
    // Records a Python exception of `type` with `message`, first error wins.
    void record_error(PyObject* type, const std::string& message) { stop_.record_error(type, message); }

    // Parallel path, inside a region: after item i, checks for signals when
    // due, on the calling thread only (the interpreter runs handlers in its
    // main thread alone, so no other team member can see a signal). Takes the
    // interpreter lock for the check. Returns true when a handler raised: the
    // exception is then recorded and the thread must leave its loop.
    bool poll_parallel(uint64_t item) {
        if (!poll_due(item) || team_slot() != 0) return false;
        return stop_.poll_signals();
    }

    // After the join, interpreter lock held: raises the recorded error; returns
    // the recorded result (new reference), or NULL when the region ran to its
    // end without one (the kernel then builds its result from its flags).
    PyObject* finish() {
        stop_.raise_if_failed();
        return stop_.take_result();
    }

    stop_state& stop() { return stop_; }

  private:
    stop_state stop_;
};

// ---- division of work ------------------------------------------------------------------

// OpenMP's static schedule without chunk size over T logical threads: each
// calls block(t, begin, end) once with its contiguous block of [0, n). No stop
// check, no poll; `block` must not throw.
template <class F>
inline void for_static_blocks(uint32_t T, uint64_t n, F&& block) {
    run_team(T, [&](uint32_t t) {
        range r = static_split(n, t, T);
        block(t, r.begin, r.end);
    });
}

// Rows divided by stored entries: each logical thread t of T calls
// rows(t, first, end) with the row range that commons' get_thread_offset gives
// for t out of T over `Ap` (Ap_len entries, i.e. Ap_len - 1 rows). Every t in
// [0, T) runs even if the runtime grants fewer threads. `rows` must not throw.
template <class I, class F>
inline void for_row_ranges(uint32_t T, const I* Ap, uint64_t Ap_len, F&& rows) {
    run_team(T, [&](uint32_t t) {
        auto [first, end] = capi::get_thread_offset<I>(Ap, Ap_len, t, T);
        rows(t, uint64_t(first), uint64_t(end));
    });
}

namespace detail {
template <class F>
inline void call_item(F& f, uint32_t t, uint64_t i) {
    if constexpr (std::is_invocable_v<F&, uint32_t, uint64_t>)
        f(t, i);
    else
        f(i);
}
}  // namespace detail

// Static-schedule region with early stop: item(i) (or item(t, i)) for every i
// of the thread's block while the region is running; the stop state is read
// before every item. Poll: signal check after item i when due. An exception
// thrown by item() is recorded (first error wins) and stops the region.
template <bool Poll, class F>
inline void static_region(uint32_t T, uint64_t n, region& reg, F&& item) {
    run_team(T, [&](uint32_t t) {
        range r = static_split(n, t, T);
        try {
            for (uint64_t i = r.begin; i < r.end; ++i) {
                if (!reg.running()) return;
                detail::call_item(item, t, i);
                if constexpr (Poll)
                    if (reg.poll_parallel(i)) return;
            }
        } catch (...) {
            reg.record_current_exception();
        }
    });
}

// Static-schedule region whose threads work in chunks of at most `chunk`
// items, chunk boundaries falling on multiples of `chunk` (a divisor of 8192)
// counted over the whole kernel: chunk(t, begin, end) runs while the region is
// running, and the stop state is read before every chunk. For loops whose
// items are too cheap to pay for a check each (the chunk body may stop inside
// itself by recording a result). Poll: signal check after a chunk that ends on
// a due item.
template <bool Poll, class F>
inline void static_region_chunks(uint32_t T, uint64_t n, uint64_t chunk, region& reg, F&& body) {
    run_team(T, [&](uint32_t t) {
        range r = static_split(n, t, T);
        try {
            uint64_t b = r.begin;
            while (b < r.end) {
                if (!reg.running()) return;
                uint64_t e = (b / chunk + 1) * chunk;
                if (e > r.end) e = r.end;
                body(t, b, e);
                if constexpr (Poll)
                    if (reg.poll_parallel(e - 1)) return;
                b = e;
            }
        } catch (...) {
            reg.record_current_exception();
        }
    });
}

// Row-range region: row(r) (or row(t, r)) for every row of the thread's
// nnz-balanced range over `Ap`. Threads do not read the stop state: a thread
// whose row throws records the error (first one wins) and leaves its own loop;
// the others finish their ranges. Poll: signal check after row r when due, r
// being the row's index relative to the `Ap` passed.
template <bool Poll, class I, class F>
inline void row_range_region(uint32_t T, const I* Ap, uint64_t Ap_len, region& reg, F&& row) {
    for_row_ranges(T, Ap, Ap_len, [&](uint32_t t, uint64_t first, uint64_t end) {
        try {
            for (uint64_t r = first; r < end; ++r) {
                detail::call_item(row, t, r);
                if constexpr (Poll)
                    if (reg.poll_parallel(r)) return;
            }
        } catch (...) {
            reg.record_current_exception();
        }
    });
}

// ---- None for an array ------------------------------------------------------------------

// Family resolvers for calls whose deciding arrays are all None (an empty
// array) and so leave every member as a candidate. The members must be added
// in the order int32, int64 of the index type I.
//
// resolve_index_scalar<P>: the first candidate whose I accepts the scalar
// argument at position P (so that call goes on exactly as with an empty array
// of that type); if none accepts it, the last candidate, whose own conversion
// then raises.
template <int P>
inline int resolve_index_scalar(PyObject* const* argv, const std::vector<int>& candidates) {
    for (int m : candidates) {
        try {
            if (m == 0)
                (void)to_i32(argv[P]);
            else
                (void)to_i64(argv[P]);
            return m;
        } catch (...) {
            PyErr_Clear();
        }
    }
    return candidates.back();
}
// resolve_first: members that differ only in the element type of the None
// array accept the same other arguments; the first candidate serves.
inline int resolve_first(PyObject* const*, const std::vector<int>& candidates) { return candidates.front(); }

}  // namespace vx::csrops
