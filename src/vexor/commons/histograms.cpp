// Histograms of small non-negative integers (cluster, batch or group labels):
// `bin_count`, `weighted_bin_count` and the native table entry
// `bin_count_nogil`.
//
// With T = min(len(arr), num_threads) >= 2, arr is divided by the block split;
// every thread but the last counts its block into a private zeroed array, the
// last one straight into `counts`, and the private arrays are then added in
// thread order (bin by bin, so float sums do not depend on how the bins are
// divided among the threads that add them).
#include "../commons.hpp"
#include "../core/parallel.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace vx;

// Counts arr[begin, end) into `out`: one per element, or the element's weight.
// Integer sums wrap (done unsigned); float sums follow the element order.
// Plain counting of few bins: four interleaved local histograms, so that runs
// of equal labels do not chain every increment on the previous one; integer
// counts do not depend on the order of the increments.
inline constexpr uint64_t few_bins = 1024;

template <class S>
inline void count_few_bins(const S* arr, uint64_t begin, uint64_t end, uint32_t* out, uint64_t B) {
    uint32_t local[4][few_bins];
    for (auto& h : local) std::fill(h, h + B, 0u);
    uint64_t i = begin;
    for (; i + 4 <= end; i += 4) {
        ++local[0][size_t(arr[i])];
        ++local[1][size_t(arr[i + 1])];
        ++local[2][size_t(arr[i + 2])];
        ++local[3][size_t(arr[i + 3])];
    }
    for (; i < end; ++i) ++local[0][size_t(arr[i])];
    for (uint64_t k = 0; k < B; ++k) out[k] += local[0][k] + local[1][k] + local[2][k] + local[3][k];
}

template <class S, class C>
inline void count_block(const S* arr, const C* weights, uint64_t begin, uint64_t end, C* out, uint64_t B) {
    if (!weights) {
        if constexpr (std::is_same_v<C, uint32_t>)
            if (B <= few_bins && end - begin >= 4 * B) return count_few_bins(arr, begin, end, out, B);
        for (uint64_t i = begin; i < end; ++i) out[size_t(arr[i])] += C(1);
    } else if constexpr (std::is_integral_v<C>) {
        using U = std::make_unsigned_t<C>;
        for (uint64_t i = begin; i < end; ++i) {
            C& bin = out[size_t(arr[i])];
            bin = C(U(bin) + U(weights[i]));
        }
    } else {
        for (uint64_t i = begin; i < end; ++i) out[size_t(arr[i])] += weights[i];
    }
}

// Adds private[t] into counts for t in increasing order, bin by bin; bins are
// divided among threads when there are many. Failed threads are skipped.
template <class C>
void add_private_counts(std::vector<std::vector<C>>& thread_counts, const std::vector<uint8_t>& failed, C* counts,
                        uint64_t B, uint32_t T) {
    auto add_bins = [&](uint64_t begin, uint64_t end) {
        for (size_t t = 0; t < thread_counts.size(); ++t) {
            if (failed[t]) continue;
            const C* src = thread_counts[t].data();
            if constexpr (std::is_integral_v<C>) {
                using U = std::make_unsigned_t<C>;
                for (uint64_t k = begin; k < end; ++k) counts[k] = C(U(counts[k]) + U(src[k]));
            } else {
                for (uint64_t k = begin; k < end; ++k) counts[k] += src[k];
            }
        }
    };
    const uint64_t work = B * thread_counts.size();
    const uint32_t merge_threads = work < (uint64_t(1) << 20) ? 1 : uint32_t(std::min<uint64_t>(T, B));
    if (merge_threads <= 1) {
        add_bins(0, B);
        return;
    }
    run_team(merge_threads, [&](uint32_t t) {
        range r = static_split(B, t, merge_threads);
        add_bins(r.begin, r.end);
    });
}

// The parallel path (T >= 2), interpreter lock already released. A worker
// that cannot allocate its private array records the error in `stop`, marks
// itself in `failed` and leaves its block uncounted. Returns false if the
// work tables could not be made (nothing counted, `counts` unchanged).
template <class S, class C>
bool count_parallel(const S* arr, const C* weights, uint64_t n, C* counts, uint64_t B, uint32_t T, stop_state& stop,
                    std::vector<uint8_t>& failed, std::vector<std::vector<C>>& thread_counts) {
    try {
        failed.assign(T - 1, 0);
        thread_counts.resize(T - 1);
    } catch (...) {
        stop.record_current_exception();
        return false;
    }
    run_team(T, [&](uint32_t t) {
        const range r = block_split(n, t, T);
        if (t == T - 1) {
            std::fill(counts, counts + B, C(0));
            count_block(arr, weights, r.begin, r.end, counts, B);
            return;
        }
        try {
            thread_counts[t].assign(B, C(0));
        } catch (...) {
            failed[t] = 1;
            stop.record_current_exception();
            return;
        }
        count_block(arr, weights, r.begin, r.end, thread_counts[t].data(), B);
    });
    return true;
}

// ---- Python-level functions ------------------------------------------------------

// Every value must name a bin: checked before `counts` is touched. Negative
// values become huge when read unsigned, so one maximum covers both ends.
template <class S>
void check_bins(const S* arr, uint64_t n, uint64_t B, uint32_t T) {
    using U = std::make_unsigned_t<S>;
    auto block_max = [&](uint64_t begin, uint64_t end) {
        U m = 0;
        for (uint64_t i = begin; i < end; ++i) m = std::max(m, U(arr[i]));
        return m;
    };
    bool bad;
    if (T <= 1) {
        bad = n > 0 && uint64_t(block_max(0, n)) >= B;
    } else {
        std::vector<U> maxima(T);
        {
            nogil unlocked;
            run_team(T, [&](uint32_t t) {
                range r = block_split(n, t, T);
                maxima[t] = block_max(r.begin, r.end);
            });
        }
        bad = uint64_t(*std::max_element(maxima.begin(), maxima.end())) >= B;
    }
    if (!bad) return;
    uint64_t i = 0;
    while (uint64_t(U(arr[i])) < B) ++i;
    raise_value_error(format("arr[%llu] is %s, which is not a bin of counts (counts has %llu bins)",
                             (unsigned long long)i, std::to_string(arr[i]).c_str(), (unsigned long long)B));
}

template <class S, class C>
PyObject* histogram(view<const S> arr, const C* weights, view<C> counts, uint32_t num_threads) {
    const uint64_t n = arr.size(), B = counts.size();
    const uint32_t T = uint32_t(std::min<uint64_t>(n, num_threads));
    check_bins(arr.data(), n, B, T);
    if (T <= 1) {
        std::fill(counts.begin(), counts.end(), C(0));
        count_block(arr.data(), weights, 0, n, counts.data(), B);
        return none();
    }
    stop_state stop;
    std::vector<uint8_t> failed;
    std::vector<std::vector<C>> thread_counts;
    {
        nogil unlocked;
        if (count_parallel(arr.data(), weights, n, counts.data(), B, T, stop, failed, thread_counts) &&
            !stop.failed_())
            add_private_counts(thread_counts, failed, counts.data(), B, T);
    }
    stop.raise_if_failed();
    return none();
}

template <class S>
PyObject* bin_count(args& a) {
    auto arr = a.array<const S>(0);
    auto counts = a.array<uint32_t>(1);
    const uint32_t num_threads = a.u32(2);
    return histogram<S, uint32_t>(arr, nullptr, counts, num_threads);
}

template <class S, class N>
PyObject* weighted_bin_count(args& a) {
    auto arr = a.array<const S>(0);
    auto weights = a.array<const N>(1);
    auto counts = a.array<N>(2);
    const uint32_t num_threads = a.u32(3);
    if (weights.size() < arr.size())
        raise_value_error(format("weights has %zu elements but arr has %zu", weights.size(), arr.size()));
    return histogram<S, N>(arr, weights.data(), counts, num_threads);
}

void add_histograms(PyObject* m) {
    {
        function_builder f(m, "bin_count", {"arr", "counts", "num_threads"}, {0});
        for_each_type(selector_types{}, [&]<class S>() { f.add({dtype_v<S>}, bin_count<S>); });
        f.done();
    }
    {
        function_builder f(m, "weighted_bin_count", {"arr", "weights", "counts", "num_threads"}, {0, 1});
        for_each_type(selector_types{}, [&]<class S>() {
            for_each_type(numeric_types{}, [&]<class N>() {
                f.add({dtype_v<S>, dtype_v<N>}, weighted_bin_count<S, N>);
            });
        });
        f.done();
    }
}

VEXOR_MODULE_PART(6, add_histograms);

// ---- the native entry ---------------------------------------------------------------

std::string nogil_context() { return std::string(module_full_name) + ".bin_count_nogil"; }

// Reports the recorded error as the interpreter reports an error it cannot
// raise: printed with its traceback, then passed to the unraisable-error hook
// with this function's qualified name as context. Interpreter lock held.
void report_unraisable(stop_state& stop) {
    try {
        stop.raise_if_failed();
    } catch (const py_already_set&) {
    }
    if (!PyErr_Occurred()) return;
    const std::string context = nogil_context();
    add_traceback(context.c_str());
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    PyErr_PrintEx(0);
    PyErr_Restore(type, value, tb);
    PyObject* ctx = PyUnicode_FromString(context.c_str());
    PyErr_WriteUnraisable(ctx ? ctx : Py_None);
    Py_XDECREF(ctx);
}

// Values are not checked (the caller guarantees 0 <= arr[i] < len(counts)).
// Callable with or without the interpreter lock; it is released around the
// parallel region only if the caller holds it. Cannot raise: an allocation
// failure is reported as unraisable, and the blocks of the threads that
// failed are then counted here, so that `counts` is always complete.
template <class S>
void bin_count_nogil_entry(capi::c_view arr_view, capi::c_mview counts_view, uint32_t num_threads) {
    const S* arr = static_cast<const S*>(arr_view.data);
    uint32_t* counts = static_cast<uint32_t*>(counts_view.data);
    const uint64_t n = arr_view.size, B = counts_view.size;
    const uint32_t T = uint32_t(std::min<uint64_t>(n, num_threads));
    if (T <= 1) {
        std::fill(counts, counts + B, 0u);
        count_block<S, uint32_t>(arr, nullptr, 0, n, counts, B);
        return;
    }
    PyThreadState* saved = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
    stop_state stop;
    std::vector<uint8_t> failed;
    std::vector<std::vector<uint32_t>> thread_counts;
    if (count_parallel<S, uint32_t>(arr, nullptr, n, counts, B, T, stop, failed, thread_counts)) {
        add_private_counts(thread_counts, failed, counts, B, T);
        for (uint32_t t = 0; t + 1 < T; ++t)
            if (failed[t]) {
                const range r = block_split(n, t, T);
                count_block<S, uint32_t>(arr, nullptr, r.begin, r.end, counts, B);
            }
    } else {
        std::fill(counts, counts + B, 0u);
        count_block<S, uint32_t>(arr, nullptr, 0, n, counts, B);
    }
    if (saved) PyEval_RestoreThread(saved);
    if (stop.failed_()) {
        with_gil g;
        report_unraisable(stop);
    }
}

VEXOR_TABLE_PART(capi::entry_order::bin_count_nogil, [](capi::table_writer& w) {
    // Index order of the specialisations: int32, uint32, int64, uint64.
    static const capi::bin_count_nogil_t fns[4] = {bin_count_nogil_entry<int32_t>, bin_count_nogil_entry<uint32_t>,
                                                   bin_count_nogil_entry<int64_t>, bin_count_nogil_entry<uint64_t>};
    w.specialised("bin_count_nogil", fns, capi::bin_count_nogil_sig, capi::bin_count_types, {0, 2, 1, 3});
});

}  // namespace
