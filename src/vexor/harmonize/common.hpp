// What the translation units of the harmonize module share: the bound
// `print`, thread counts, working arrays, row normalisation in place and the
// interpreter-lock switch of the batch correction.
#pragma once
#include "commons.hpp"
#include "core/parallel.hpp"
#include "kernels/harmonize.hpp"

#include <algorithm>
#include <memory>

namespace vx::harmonize {

// The built-in `print`, bound at import.
inline PyObject* print_fn = nullptr;

// Prints one line through Python's print (interpreter lock held).
inline void print_line(const std::string& text) {
    ref s = check(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
    ref r = check(PyObject_CallOneArg(print_fn, s.get()));
}

// Physical threads worth starting for a region of `work` multiply-adds (or
// comparable steps): about 2^15 of them per thread.
inline uint64_t work_cap(uint64_t work) { return threads_for_work(work, uint64_t(1) << 15); }

// An uninitialised working array of `count` elements; an empty one is refused
// (the call could not do its work), naming the array.
template <class T>
std::unique_ptr<T[]> make_array(const char* name, uint64_t count) {
    if (count == 0) raise_value_error(format("working array '%s' would have no elements", name));
    if (count > uint64_t(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    return std::unique_ptr<T[]>(new T[count]);
}

// Product of sizes, refusing (as an allocation failure) what 64 bits cannot hold.
inline uint64_t size_product(std::initializer_list<uint64_t> sizes) {
    uint64_t p = 1;
    for (uint64_t s : sizes)
        if (__builtin_mul_overflow(p, s, &p)) throw std::bad_alloc();
    return p;
}

// Index of the first of x[begin..end) that is >= limit, or end; blocks are
// tested by their maximum first so that the common case (all below the limit)
// vectorises.
inline uint64_t first_at_least(const uint32_t* x, uint64_t begin, uint64_t end, uint32_t limit) {
    constexpr uint64_t block = 4096;
    for (uint64_t b = begin; b < end; b += block) {
        const uint64_t e = std::min(end, b + block);
        uint32_t m = 0;
        for (uint64_t i = b; i < e; ++i) m = x[i] > m ? x[i] : m;
        if (m < limit) continue;
        for (uint64_t i = b; i < e; ++i)
            if (x[i] >= limit) return i;
    }
    return end;
}

// Normalises the n rows of the row-major n x d matrix `arr` in place with the
// parallel rule (reciprocal square-root estimate and one Newton step). Always
// one parallel region (for n > 0), of min(num_threads, n) threads, 0 meaning
// the runtime's default team size; rows divided by the static schedule. Runs
// whether or not the caller holds the interpreter lock, and touches neither.
inline void normalize_rows_inplace_parallel(float* arr, uint64_t n, uint64_t d, uint32_t num_threads) {
    if (n == 0) return;
    const uint32_t T = threads_for(num_threads == 0 ? default_team_size() : num_threads, n);
    run_team(
        T,
        [&](uint32_t t) {
            const range rows = static_split(n, t, T);
            for (uint64_t i = rows.begin; i < rows.end; ++i)
                harmonize_kernels::normalize_row<false>(arr + i * d, arr + i * d, d);
        },
        work_cap(n * (d + 8)));
}

// The interpreter lock of a batch-correction call: released for the numerical
// work, taken back for messages and signal checks, and always held again when
// the call returns or unwinds.
class gil_switch {
  public:
    gil_switch() = default;
    gil_switch(const gil_switch&) = delete;
    gil_switch& operator=(const gil_switch&) = delete;
    ~gil_switch() { take(); }
    void release() {
        if (!state_) state_ = PyEval_SaveThread();
    }
    void take() {
        if (state_) {
            PyEval_RestoreThread(state_);
            state_ = nullptr;
        }
    }

  private:
    PyThreadState* state_ = nullptr;
};

}  // namespace vx::harmonize
