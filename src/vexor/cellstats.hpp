// Building blocks shared by the cell and gene statistics modules (`screen`,
// `dispersion`): value conversions of count data, bounds checks of the index
// values a kernel is about to use, the record of the first bad index, and a
// team runner that gives every physical thread one set of buffers.
//
// The kernels report bad input as a `fault`, which the calling thread turns
// into a ValueError naming the argument, after the parallel region.
#pragma once
#include "commons.hpp"
#include "core/checks.hpp"
#include "core/parallel.hpp"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace vx::cellstats {

// ---- value conversions ---------------------------------------------------------------

// Count data as an unsigned 64-bit integer: signed integers are sign-extended
// and their bits taken as unsigned, floats truncated toward zero. A float
// outside [0, 2^64) is converted without undefined behaviour: negative values
// down to -2^63 wrap like signed integers, larger magnitudes saturate, NaN is 0.
template <class V>
inline uint64_t to_u64(V x) {
    if constexpr (std::is_integral_v<V>) {
        if constexpr (std::is_signed_v<V>)
            return uint64_t(int64_t(x));
        else
            return uint64_t(x);
    } else {
        if (x >= V(0)) return x < V(18446744073709551616.0) ? uint64_t(x) : UINT64_MAX;
        return x > V(-9223372036854775808.0) ? uint64_t(int64_t(x)) : 0;
    }
}

// Count data as an unsigned 32-bit integer: integers keep their low 32 bits,
// floats in [-2^31, 2^32) are truncated toward zero and taken modulo 2^32
// (so -1.5 gives 2^32 - 1); other floats and NaN give 0. Written with a
// 32-bit conversion and selects only, so that loops over it vectorise: a
// truncated value t >= 2^31 becomes t - 2^32, which is exact.
template <class V>
inline uint32_t to_u32(V x) {
    if constexpr (std::is_integral_v<V>) {
        return uint32_t(x);
    } else {
        const V t = std::trunc(x);
        const V wrapped = t - (t >= V(2147483648.0) ? V(4294967296.0) : V(0));
        const bool inside = (t >= V(-2147483648.0)) & (t < V(4294967296.0));
        return uint32_t(int32_t(inside ? wrapped : V(0)));
    }
}

// Sum modulo 2^32 of the n counts at p, each converted by to_u32. Integer
// loops vectorise as written; the float conversions are spelled out with AVX2
// (both instruction-set levels have it), because the compiler keeps the
// selects of the scalar form as branches.
template <class V>
inline uint32_t total_u32(const V* p, size_t n) {
    size_t k = 0;
    uint32_t s = 0;
    if constexpr (std::is_same_v<V, float>) {
        const __m256 lim_lo = _mm256_set1_ps(-2147483648.0f), lim_mid = _mm256_set1_ps(2147483648.0f);
        const __m256 lim_hi = _mm256_set1_ps(4294967296.0f);
        __m256i acc = _mm256_setzero_si256();
        for (; k + 8 <= n; k += 8) {
            const __m256 t = _mm256_round_ps(_mm256_loadu_ps(p + k), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m256 w = _mm256_sub_ps(t, _mm256_and_ps(_mm256_cmp_ps(t, lim_mid, _CMP_GE_OQ), lim_hi));
            const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(t, lim_lo, _CMP_GE_OQ), _mm256_cmp_ps(t, lim_hi, _CMP_LT_OQ));
            acc = _mm256_add_epi32(acc, _mm256_and_si256(_mm256_cvttps_epi32(w), _mm256_castps_si256(inside)));
        }
        alignas(32) uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
        for (uint32_t x : lanes) s += x;
    } else if constexpr (std::is_same_v<V, double>) {
        const __m256d lim_lo = _mm256_set1_pd(-2147483648.0), lim_mid = _mm256_set1_pd(2147483648.0);
        const __m256d lim_hi = _mm256_set1_pd(4294967296.0);
        __m128i acc = _mm_setzero_si128();
        for (; k + 4 <= n; k += 4) {
            const __m256d t = _mm256_round_pd(_mm256_loadu_pd(p + k), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m256d w = _mm256_sub_pd(t, _mm256_and_pd(_mm256_cmp_pd(t, lim_mid, _CMP_GE_OQ), lim_hi));
            const __m256d inside =
                _mm256_and_pd(_mm256_cmp_pd(t, lim_lo, _CMP_GE_OQ), _mm256_cmp_pd(t, lim_hi, _CMP_LT_OQ));
            // the 64-bit lane masks narrowed to 32 bits: the low half of each lane
            const __m128i mask = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
                _mm256_castpd_si256(inside), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
            acc = _mm_add_epi32(acc, _mm_and_si128(_mm256_cvttpd_epi32(w), mask));
        }
        alignas(16) uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
        for (uint32_t x : lanes) s += x;
    }
    for (; k < n; ++k) s += to_u32(p[k]);
    return s;
}

// Element types that convert identically share one kernel: the storage type
// a kernel is instantiated for.
template <class N>
using u64_storage = std::conditional_t<std::is_same_v<N, int64_t>, uint64_t, N>;
template <class N>
using u32_storage = std::conditional_t<std::is_same_v<N, int32_t>, uint32_t,
                                       std::conditional_t<std::is_same_v<N, int64_t>, uint64_t, N>>;

// ---- bounds of index values -------------------------------------------------------------

// Largest of the n index values at p, each narrowed to W (unsigned). A plain
// reduction that the compiler vectorises; kernels call it before a scatter or
// gather loop so that loop itself stays free of checks.
template <class W, class I>
inline W max_index(const I* p, size_t n) {
    W m = 0;
    for (size_t k = 0; k < n; ++k) {
        const W v = W(std::make_unsigned_t<I>(p[k]));
        m = v > m ? v : m;
    }
    return m;
}

// First k in [0, n) whose narrowed index is not below `limit`.
template <class W, class I>
inline size_t first_at_or_above(const I* p, size_t n, uint64_t limit) {
    size_t k = 0;
    while (k < n && uint64_t(W(std::make_unsigned_t<I>(p[k]))) < limit) ++k;
    return k;
}

// The first thing found wrong in a kernel's input, in the order in which the
// serial path visits the work items.
struct fault {
    enum kind_t : uint8_t {
        none,
        index,     // entry `where` holds index value `a`, not below the limit
        range,     // major item `where` spans entries [a, b) outside the entries given
        selector,  // position `where` of a selection holds `a`, not a major item
        falling,   // major item `where` ends at `b`, before its start `a`
    };
    kind_t kind = none;
    uint64_t order = UINT64_MAX;  // position of the work item in serial order
    uint64_t where = 0;
    int64_t a = 0, b = 0;
    explicit operator bool() const { return kind != none; }
};

inline fault index_fault(uint64_t order, uint64_t k, int64_t value) { return {fault::index, order, k, value, 0}; }
inline fault range_fault(uint64_t order, uint64_t item, int64_t start, int64_t end) {
    return {fault::range, order, item, start, end};
}
inline fault falling_fault(uint64_t order, uint64_t item, int64_t start, int64_t end) {
    return {fault::falling, order, item, start, end};
}
inline fault selector_fault(uint64_t order, uint64_t position, int64_t value) {
    return {fault::selector, order, position, value, 0};
}

// Checks the narrowed index values of entries [s, e) against `limit`;
// returns the fault of the first that is not below it (order = `order`).
template <class W, class I>
inline fault check_indices(const I* indices, uint64_t s, uint64_t e, uint64_t limit, uint64_t order) {
    if (e <= s) return {};
    if (uint64_t(max_index<W>(indices + s, size_t(e - s))) < limit) return {};
    const uint64_t k = s + first_at_or_above<W>(indices + s, size_t(e - s), limit);
    return index_fault(order, k, int64_t(indices[k]));
}

// ---- teams with one buffer set per physical thread ----------------------------------------

// Threads a team of T logical threads runs.
inline uint32_t slot_count(uint32_t T) { return T == 0 ? 0 : physical_team_size(T); }

// Runs body(slot, t) for every logical thread t of [0, T) with slot_count(T)
// threads, each taking the next logical thread not yet taken; the thread
// running t is its `slot`, whose buffers it accumulates into (integer sums,
// so how logical threads share a buffer does not change any result).
// init(slot) runs before a slot's first logical thread; an exception it or
// the body throws is recorded in `stop` and ends that slot's work. A body
// returns a fault: the first one a slot meets is kept in faults[slot] and
// ends that slot's work (a slot takes logical threads in rising order, and
// every logical thread before a fault was taken by some slot).
// Returns the number of slots to combine: every slot below it has been
// through init.
template <class Init, class Body>
inline uint32_t run_slots(uint32_t T, stop_state& stop, std::vector<fault>& faults, Init&& init, Body&& body) {
    const uint32_t slots = slot_count(T);
    faults.assign(slots, fault{});
    if (slots == 0) return 0;
    // 0: not started, 1: running, 2: stopped (fault or exception)
    std::vector<uint8_t> state(slots, 0);
    run_team(
        T,
        [&](uint32_t t) {
            const uint32_t slot = team_slot();
            if (state[slot] == 2) return;
            try {
                if (state[slot] == 0) {
                    state[slot] = 1;
                    init(slot);
                }
                fault f = body(slot, t);
                if (f) {
                    faults[slot] = f;
                    state[slot] = 2;
                }
            } catch (...) {
                state[slot] = 2;
                stop.record_current_exception();
            }
        },
        slots);
    // Slots that ran are not always the first ones (a worker may find every
    // logical thread taken): those before the last that ran get their init
    // too, so that the caller can combine slots [0, used) alike.
    uint32_t used = slots;
    while (used > 0 && state[used - 1] == 0) --used;
    for (uint32_t slot = 0; slot < used; ++slot) {
        if (state[slot] != 0) continue;
        try {
            init(slot);
        } catch (...) {
            stop.record_current_exception();
        }
    }
    return used;
}

// The earliest of the recorded faults (in serial order), or none.
inline fault first_fault(const std::vector<fault>& faults) {
    fault best;
    for (const fault& f : faults)
        if (f && f.order < best.order) best = f;
    return best;
}

// ---- messages ------------------------------------------------------------------------------

[[noreturn]] inline void raise_empty_work_array(const char* what) {
    raise_value_error(format("Cannot create a work array from a null pointer: %s is 0, so it would have no entries",
                             what));
}

// `name` must have at least `need` entries (`need_name` says where the number comes from).
inline void require_length(const char* name, size_t have, uint64_t need, const char* need_name) {
    if (have < need)
        raise_value_error(format("%s has %zu entries but %s is %llu", name, have, need_name, (unsigned long long)need));
}

inline void require_data(size_t data_len, size_t indices_len) {
    if (data_len < indices_len)
        raise_value_error(format("data has %zu entries but indices has %zu", data_len, indices_len));
}

inline void require_indptr(size_t indptr_len) {
    if (indptr_len == 0) raise_value_error("indptr has 0 entries; it needs at least 1");
}

// What a fault refers to, for its message.
struct fault_names {
    const char* major;      // "row" or "gene": the major items of the matrix
    std::string limit;      // what index values must stay below, with its value
    const char* selection;  // the argument that selects rows ("cell_indices"), if any
};

[[noreturn]] inline void raise_fault(const fault& f, const fault_names& n, size_t num_entries, size_t num_major) {
    switch (f.kind) {
        case fault::index:
            raise_value_error(format("indices[%llu] is %lld, not below %s", (unsigned long long)f.where,
                                     (long long)f.a, n.limit.c_str()));
        case fault::range:
            raise_value_error(format("%s %llu spans entries %lld to %lld of indptr, outside the %zu entries of indices",
                                     n.major, (unsigned long long)f.where, (long long)f.a, (long long)f.b,
                                     num_entries));
        case fault::falling:
            raise_value_error(format("indptr falls from %lld to %lld between entries %llu and %llu", (long long)f.a,
                                     (long long)f.b, (unsigned long long)f.where, (unsigned long long)(f.where + 1)));
        case fault::selector:
            raise_value_error(format("%s[%llu] is %lld, not a row of the matrix (indptr has %zu rows)", n.selection,
                                     (unsigned long long)f.where, (long long)f.a, num_major));
        default:
            raise(PyExc_SystemError, "unknown fault");
    }
}

// ---- major items of a compressed matrix --------------------------------------------------------

// run_slots without the interpreter lock, then, with it again, raises a
// recorded exception or passes the first fault to raise_first (which must
// throw). Returns the number of slots that ran.
template <class Init, class Body, class Raise>
inline uint32_t run_slots_checked(uint32_t T, Init&& init, Body&& body, Raise&& raise_first) {
    std::vector<fault> faults;
    stop_state stop;
    uint32_t used;
    {
        nogil unlocked;
        used = run_slots(T, stop, faults, init, body);
    }
    stop.raise_if_failed();
    if (fault f = first_fault(faults)) raise_first(f);
    return used;
}

// Combines the slots item by item: reduce(i) for every i of [0, n), the items
// shared out by the static schedule over slot_count(T) threads, without the
// interpreter lock.
template <class F>
inline void reduce_slots(uint64_t n, uint32_t T, F&& reduce) {
    if (n == 0) return;
    nogil unlocked;
    const uint32_t team = slot_count(T);
    run_team(team, [&](uint32_t t) {
        const range r = static_split(n, t, team);
        for (uint64_t i = r.begin; i < r.end; ++i) reduce(i);
    });
}

// Runs item(i) -> fault for every major item i of [0, indptr_len - 1):
// serially in the calling thread when min(num_threads, items) <= 1, else in
// T threads, thread t taking the nnz-balanced range get_thread_offset(indptr,
// t, T). Raises the first fault in item order.
template <class I, class F>
void for_each_major(const I* indptr, uint64_t indptr_len, uint32_t num_threads, const fault_names& names,
                    size_t nnz, F&& item) {
    const uint32_t n = uint32_t(indptr_len - 1);
    const uint32_t T = threads_for(num_threads, n);
    if (T <= 1) {
        for (uint32_t i = 0; i < n; ++i)
            if (fault f = item(i)) raise_fault(f, names, nnz, n);
        return;
    }
    // The split searches the offsets, so they must rise for the threads'
    // ranges to cover every item once.
    check_rising(indptr, n, T, "indptr");
    run_slots_checked(
        T, [](uint32_t) {},
        [&](uint32_t, uint32_t t) -> fault {
            auto [i0, i1] = capi::get_thread_offset<I>(indptr, indptr_len, t, T);
            for (uint32_t i = i0; i < i1; ++i)
                if (fault f = item(i)) return f;
            return {};
        },
        [&](const fault& f) { raise_fault(f, names, nnz, n); });
}

}  // namespace vx::cellstats
