// Per-row stored-entry counts and threshold masks of CSR matrices, and the
// all-zero-column test of dense matrices.
#include "../commons.hpp"
#include "../core/checks.hpp"
#include "../core/parallel.hpp"

#include <cmath>
#include <type_traits>

namespace {

using namespace vx;

// ============================================================================
// Row statistics and threshold masks
// ============================================================================

void require_indptr(size_t indptr_len, size_t rows) {
    // A CSR matrix of n rows has n + 1 offsets, so even an output of zero rows needs one entry
    // here. A longer indptr is accepted and its extra offsets go unused. The callers run this
    // first because their later reads reach indptr[rows].
    if (indptr_len < rows + 1)
        raise_value_error(format("indptr has %zu entries but output has %zu rows (need at least %zu entries)",
                                 indptr_len, rows, rows + 1));
}

// Sum of a row in the element type of the data: integers wrap modulo 2^w (the
// additions are done unsigned so the wrap is defined), floats are added in
// sixteen interleaved partial sums.
template <class T>
inline T row_sum(const T* p, size_t n) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        // For int32 data, 2147483647 + 1 gives -2147483648 after the cast back to T. An empty row
        // gives 0.
        U s = 0;
        for (size_t k = 0; k < n; ++k) s += U(p[k]);
        return T(s);
    } else {
        // The partial sums are independent of each other, which lets the compiler vectorise the
        // inner loop. With n = 35, two blocks cover elements 0 to 31 and the last three are added
        // one by one at the end; with n < 16 only that last loop adds anything. Changing W changes
        // the order of the additions, and so possibly the rounding of the result.
        constexpr size_t W = 16;
        T acc[W] = {};
        size_t k = 0;
        for (; k + W <= n; k += W)
            for (size_t j = 0; j < W; ++j) acc[j] += p[k + j];
        T s = 0;
        for (size_t j = 0; j < W; ++j) s += acc[j];
        for (; k < n; ++k) s += p[k];
        return s;
    }
}

// Compares a row sum of any element type with the unsigned threshold. Signed sums are widened to
// int64 first, since a direct comparison of an int32 with a uint32 would turn -1 into 4294967295
// and pass it. For float the threshold is rounded as well: 16777217 becomes 16777216. A NaN sum
// gives false.
template <class N>
inline bool at_least(N count, uint32_t threshold) {
    if constexpr (std::is_same_v<N, float>)
        return count >= float(threshold);
    else if constexpr (std::is_same_v<N, double>)
        return count >= double(threshold);
    else if constexpr (std::is_signed_v<N>)
        return int64_t(count) >= int64_t(threshold);
    else
        return uint64_t(count) >= uint64_t(threshold);
}

// Handles the rows of the half-open range [b, e) and writes only out[b] to out[e - 1], so threads
// given disjoint ranges need no locking.
template <class N, class I>
void count_rows(const N* __restrict values, const I* __restrict ip, uint32_t threshold, uint8_t* __restrict out,
                uint64_t b, uint64_t e) {
    for (uint64_t i = b; i < e; ++i) {
        const I lo = ip[i], hi = ip[i + 1];
        // The guard keeps a negative difference from becoming a huge size_t. A row without entries
        // counts as 0, which still passes a threshold of 0.
        const N count = hi > lo ? row_sum(values + lo, size_t(hi - lo)) : N(0);
        out[i] = at_least(count, threshold);
    }
}

template <class N, class I>
PyObject* get_count_at_least_threshold_csr(args& a) {
    auto data = a.array<const N>(0);
    auto indptr = a.array<const I>(1);
    const uint32_t threshold = a.u32(2);
    auto output = a.mask(3);
    const uint32_t num_threads = a.u32(4);
    const size_t rows = output.size();
    require_indptr(indptr.size(), rows);
    check_offsets(indptr.data(), rows, num_threads, "indptr");
    // The last offset is read only when there are rows, and must lie within data, because the row
    // sums index values with these offsets. The sign is tested before the cast to unsigned.
    if (rows > 0 && (indptr[rows] < 0 || uint64_t(indptr[rows]) > data.size()))
        raise_value_error(format("data has %zu entries but indptr[%zu] is %lld", data.size(), rows,
                                 (long long)indptr[rows]));
    const N* values = data.data();
    const I* ip = indptr.data();
    uint8_t* out = output.data();
    const uint32_t T = threads_for(num_threads, rows);
    if (T <= 1) {
        count_rows(values, ip, threshold, out, 0, rows);
    } else {
        // Both paths cover exactly the rows of `output`: the split runs over
        // its rows + 1 offsets.
        nogil unlocked;
        // The cost is one unit per row plus one per stored entry: 1000 rows with offsets running
        // from 0 to 50000 give 51000. A negative difference is clamped to 0 so that it cannot wrap
        // in the unsigned sum.
        const uint64_t work = rows + uint64_t(std::max<int64_t>(0, int64_t(ip[rows]) - int64_t(ip[0])));
        run_team(
            T,
            [&](uint32_t t) {
                auto [start, end] = nnz_balanced_range(ip, rows + 1, t, T);
                count_rows(values, ip, threshold, out, start, end);
            },
            threads_for_work(work, 1 << 18));
    }
    // The scope of `unlocked` has ended by now, so the Python result is made after its destructor
    // has run.
    return none();
}

// Shared driver of the three per-row formulas: serial with the lock held for
// T <= 1, otherwise the static schedule over T threads. `eval(begin, end)`
// handles a contiguous block of rows.
template <class F>
inline void for_rows(size_t rows, uint32_t num_threads, F&& eval) {
    const uint32_t T = threads_for(num_threads, rows);
    if (T <= 1) {
        eval(uint64_t(0), uint64_t(rows));
        return;
    }
    // Declared after the serial return, so it covers only the threaded path and lasts until this
    // function returns. On this path `eval` runs on several threads at once and must not touch
    // Python objects.
    nogil unlocked;
    run_team(
        T,
        [&](uint32_t t) {
            range r = static_split(rows, t, T);
            eval(r.begin, r.end);
        },
        threads_for_work(rows, 1 << 15));
}

// The row loops are plain functions over restrict pointers: a one-byte output
// may alias anything, so a loop that reads its pointers out of a closure
// reloads them after every store and is not vectorised.

template <class I>
void nnz_rows(const I* __restrict ip, uint32_t* __restrict out, uint64_t b, uint64_t e) {
    // Both offsets are widened to 64 bits before subtracting, so the difference is taken unsigned;
    // offsets 3 and 7 give 4.
    for (uint64_t i = b; i < e; ++i) out[i] = uint32_t(uint64_t(ip[i + 1]) - uint64_t(ip[i]));
}

template <class I>
void nnz_at_least_rows(const I* __restrict ip, I threshold, uint8_t* __restrict out, uint64_t b, uint64_t e) {
    using U = std::make_unsigned_t<I>;
    // Offsets 0, 3, 4 with a threshold of 2 give counts 3 and 1, and so the mask 1, 0.
    for (uint64_t i = b; i < e; ++i) {
        const I count = I(U(ip[i + 1]) - U(ip[i]));  // wraps instead of overflowing
        out[i] = count >= threshold;
    }
}

template <class S>
void at_least_rows(const S* __restrict in, S threshold, uint8_t* __restrict out, uint64_t b, uint64_t e) {
    for (uint64_t i = b; i < e; ++i) out[i] = in[i] >= threshold;
}

template <class I>
PyObject* getnnz_csr(args& a) {
    auto indptr = a.array<const I>(0);
    auto output = a.array<uint32_t>(1);
    const uint32_t num_threads = a.u32(2);
    require_indptr(indptr.size(), output.size());
    check_offsets(indptr.data(), output.size(), num_threads, "indptr");
    const I* ip = indptr.data();
    uint32_t* out = output.data();
    // The closure copies the two pointers and hands them on as arguments, which is what gives the
    // loop its restrict-qualified parameters.
    for_rows(output.size(), num_threads, [=](uint64_t b, uint64_t e) { nnz_rows(ip, out, b, e); });
    return none();
}

template <class I>
PyObject* getnnz_at_least_threshold_csr(args& a) {
    auto indptr = a.array<const I>(0);
    const I threshold = a.scalar<I>(1);
    auto output = a.mask(2);
    const uint32_t num_threads = a.u32(3);
    require_indptr(indptr.size(), output.size());
    check_offsets(indptr.data(), output.size(), num_threads, "indptr");
    const I* ip = indptr.data();
    uint8_t* out = output.data();
    for_rows(output.size(), num_threads, [=](uint64_t b, uint64_t e) { nnz_at_least_rows(ip, threshold, out, b, e); });
    return none();
}

template <class S>
PyObject* greater_than_or_equal(args& a) {
    auto nnz = a.array<const S>(0);
    const S threshold = a.scalar<S>(1);
    auto output = a.mask(2);
    const uint32_t num_threads = a.u32(3);
    // Only the first output.size() elements of nnz are compared, so a longer nnz is accepted.
    if (nnz.size() < output.size())
        raise_value_error(format("nnz has %zu elements but output has %zu", nnz.size(), output.size()));
    const S* in = nnz.data();
    uint8_t* out = output.data();
    for_rows(output.size(), num_threads, [=](uint64_t b, uint64_t e) { at_least_rows(in, threshold, out, b, e); });
    return none();
}

template <class N>
PyObject* has_all_zero_columns(args& a) {
    auto X = a.array<const N>(0, 2);
    const size_t rows = X.rows(), cols = X.cols();
    // The order of these two tests decides the 0 x 0 case, which gives false: there is no column
    // to be all zero. With columns but no rows, every column is all zero.
    if (cols == 0) return boolean(false);
    if (rows == 0) return boolean(true);
    // Columns not yet seen non-zero, scanned row by row (cache friendly); the
    // scan ends as soon as every column has a non-zero entry.
    std::vector<uint32_t> open(cols);
    for (size_t j = 0; j < cols; ++j) open[j] = uint32_t(j);
    size_t n_open = cols;
    for (size_t i = 0; i < rows && n_open > 0; ++i) {
        const N* row = X.data() + i * cols;
        size_t kept = 0;
        // Compacts the list in place; `kept` never passes k, so no unread index is overwritten.
        // For three columns, the row 0, 5, 0 leaves columns 0 and 2, and a following row 1, 0, 0
        // leaves column 2. NaN counts as non-zero, negative zero as zero.
        for (size_t k = 0; k < n_open; ++k) {
            const uint32_t j = open[k];
            if (row[j] == N(0)) open[kept++] = j;
        }
        n_open = kept;
    }
    return boolean(n_open > 0);
}

void add_row_statistics(PyObject* m) {
    {
        // The functions fetch their arguments by position, so the order of the names here must
        // match the indices they use.
        function_builder f(m, "get_count_at_least_threshold_csr", {"data", "indptr", "threshold", "output", "num_threads"},
                           {0, 1});
        // Registers one instantiation for each pair of value and index type, with the types listed
        // in the order of the arguments data and indptr.
        for_each_type(numeric_types{}, [&]<class N>() {
            for_each_type(index_types{}, [&]<class I>() {
                f.add({dtype_v<N>, dtype_v<I>}, get_count_at_least_threshold_csr<N, I>);
            });
        });
        f.done();
    }
    {
        function_builder f(m, "getnnz_csr", {"indptr", "output", "num_threads"}, {0});
        for_each_type(index_types{}, [&]<class I>() { f.add({dtype_v<I>}, getnnz_csr<I>); });
        f.done();
    }
    {
        function_builder f(m, "getnnz_at_least_threshold_csr", {"indptr", "threshold", "output", "num_threads"}, {0});
        for_each_type(index_types{}, [&]<class I>() { f.add({dtype_v<I>}, getnnz_at_least_threshold_csr<I>); });
        f.done();
    }
    {
        function_builder f(m, "greater_than_or_equal", {"nnz", "threshold", "output", "num_threads"}, {0});
        for_each_type(selector_types{}, [&]<class S>() { f.add({dtype_v<S>}, greater_than_or_equal<S>); });
        f.done();
    }
    {
        function_builder f(m, "has_all_zero_columns", {"X"}, {0});
        for_each_type(numeric_types{}, [&]<class N>() { f.add({dtype_v<N>}, has_all_zero_columns<N>); });
        f.done();
    }
}

VEXOR_MODULE_PART(10, add_row_statistics);

}  // namespace
