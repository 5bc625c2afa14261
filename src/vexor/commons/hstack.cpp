// `csr_hstack`: joins CSR matrices with the same rows side by side. Row i of
// the result holds row i of each matrix in list order, the column indices of
// matrix j shifted by offsets[j] (matrix 0 is never shifted). Values move as
// raw 4- or 8-byte words, so one variant serves every value type of a width.
//
// Two passes over the rows: the row totals (then a prefix sum gives the
// result's indptr), and the copy of each row to its final place. Both paths
// (serial for one thread, otherwise the static schedule over num_threads)
// give the same arrays.
#include "../commons.hpp"
#include "../core/parallel.hpp"
#include "arrays.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

using namespace vx;
using namespace vx::commons;

// One attribute array of a matrix: one-dimensional and C-contiguous, of
// exactly `T` (`exact`) or of any element type of T's width. Errors name the
// matrix and the attribute.
template <class T>
view<const T> matrix_array(buffer& b, PyObject* array, size_t j, const char* attr, bool exact) {
    try {
        b.acquire(array, 1, false);
        if (exact) b.check_type({dtype_v<T>}, c_name<T>());
        else if (size_t(b.raw().itemsize) != sizeof(T))
            raise_value_error(format("elements of %zd bytes, expected %zu-byte words", b.raw().itemsize, sizeof(T)));
        b.check_c_contiguous();
        b.check_aligned(alignof(T), "array");
    } catch (const py_error& e) {
        raise(e.type, format("arrays[%zu].%s: %s", j, attr, e.message.c_str()));
    }
    return b.as_view<const T>();
}

template <class I, class P>
PyObject* csr_hstack(args& a) {
    using U = std::make_unsigned_t<I>;
    PyObject* list = list_argument(a.obj(0), none_has_no_len);
    auto offsets = a.array<const I>(1);
    auto data = a.array<P>(2);
    auto indices = a.array<I>(3);
    auto indptr = a.array<I>(4);
    const uint32_t num_major = a.u32(5);
    const uint32_t num_threads = a.u32(6);

    // New references to the items: attribute lookups run Python code that
    // could change the list.
    std::vector<ref> matrices;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(list); ++j) matrices.emplace_back(Py_NewRef(PyList_GET_ITEM(list, j)));
    const size_t num_arrays = matrices.size();
    if (num_major > 0 && num_arrays == 0)
        raise_value_error(format("arrays is empty but num_major is %u", num_major));
    if (offsets.size() < num_arrays)
        raise_value_error(format("offsets has %zu entries but arrays holds %zu matrices", offsets.size(), num_arrays));
    if (indptr.size() < uint64_t(num_major) + 1)
        raise_value_error(format("indptr has %zu entries but num_major is %u (need at least %llu)", indptr.size(),
                                 num_major, (unsigned long long)num_major + 1));

    // Every attribute is looked up and checked before anything is written;
    // the buffers keep the arrays alive until the copy is done.
    std::unique_ptr<buffer[]> buffers(new buffer[3 * num_arrays]);
    std::vector<const P*> data_pointers(num_arrays);
    std::vector<const I*> indices_pointers(num_arrays), indptr_pointers(num_arrays);
    __int128 total_nnz = 0;
    for (size_t j = 0; j < num_arrays; ++j) {
        const ref& matrix = matrices[j];
        ref array_data = check(PyObject_GetAttrString(matrix.get(), "data"));
        require_ndarray(array_data.get());
        ref array_indices = check(PyObject_GetAttrString(matrix.get(), "indices"));
        require_ndarray(array_indices.get());
        ref array_indptr = check(PyObject_GetAttrString(matrix.get(), "indptr"));
        require_ndarray(array_indptr.get());
        auto d = matrix_array<P>(buffers[3 * j], array_data.get(), j, "data", false);
        auto x = matrix_array<I>(buffers[3 * j + 1], array_indices.get(), j, "indices", true);
        auto p = matrix_array<I>(buffers[3 * j + 2], array_indptr.get(), j, "indptr", true);
        data_pointers[j] = d.data();
        indices_pointers[j] = x.data();
        indptr_pointers[j] = p.data();
        if (num_major == 0) continue;
        if (p.size() < uint64_t(num_major) + 1)
            raise_value_error(format("arrays[%zu].indptr has %zu entries but num_major is %u (need at least %llu)", j,
                                     p.size(), num_major, (unsigned long long)num_major + 1));
        const I first = p[0], last = p[num_major];
        if (first < 0 || last < first)
            raise_value_error(format("arrays[%zu].indptr runs from %lld to %lld", j, (long long)first,
                                     (long long)last));
        if (uint64_t(last) > d.size() || uint64_t(last) > x.size())
            raise_value_error(format("arrays[%zu] has %zu data and %zu indices entries but its indptr[%u] is %lld", j,
                                     d.size(), x.size(), num_major, (long long)last));
        total_nnz += last - first;
    }
    if (total_nnz > std::numeric_limits<I>::max())
        raise_value_error(format("the result would hold %s stored entries, more than its index type can address",
                                 std::to_string((unsigned long long)total_nnz).c_str()));
    if (uint64_t(total_nnz) > data.size() || uint64_t(total_nnz) > indices.size())
        raise_value_error(format("the result holds %llu stored entries but data has %zu and indices %zu elements",
                                 (unsigned long long)total_nnz, data.size(), indices.size()));

    std::atomic<bool> decreasing{false};
    // Row totals into indptr[i + 1]. A decreasing step inside a matrix's
    // indptr is flagged (the copy would otherwise leave its arrays).
    auto row_total = [&](uint64_t i) {
        U total = 0;
        for (size_t j = 0; j < num_arrays; ++j) {
            const I start = indptr_pointers[j][i], end = indptr_pointers[j][i + 1];
            if (end < start) decreasing.store(true, std::memory_order_relaxed);
            total += U(end) - U(start);
        }
        indptr[i + 1] = I(total);
    };
    auto copy_row = [&](uint64_t i) {
        uint64_t output_offset = uint64_t(indptr[i]);
        for (size_t j = 0; j < num_arrays; ++j) {
            const I start = indptr_pointers[j][i], end = indptr_pointers[j][i + 1];
            const uint64_t nnz = uint64_t(end - start);
            std::memcpy(data.data() + output_offset, data_pointers[j] + start, nnz * sizeof(P));
            I* out = indices.data() + output_offset;
            const I* in = indices_pointers[j] + start;
            if (j == 0) {
                std::memcpy(out, in, nnz * sizeof(I));
            } else {
                const U shift = U(offsets[j]);
                for (uint64_t k = 0; k < nnz; ++k) out[k] = I(U(in[k]) + shift);
            }
            output_offset += nnz;
        }
    };
    auto prefix_sum = [&]() {
        for (uint64_t k = 2; k <= num_major; ++k) indptr[k] = I(U(indptr[k]) + U(indptr[k - 1]));
    };

    if (num_threads == 1) {
        indptr[0] = 0;
        for (uint64_t i = 0; i < num_major; ++i) row_total(i);
        if (!decreasing.load()) {
            prefix_sum();
            for (uint64_t i = 0; i < num_major; ++i) copy_row(i);
        }
    } else {
        // The result does not depend on the split: no more logical threads
        // than rows, and no more started ones than the work repays.
        const uint32_t T = uint32_t(std::min<uint64_t>(num_threads ? num_threads : default_team_size(),
                                                        std::max<uint64_t>(1, num_major)));
        const uint64_t totals_threads = threads_for_work(num_major * num_arrays, 1 << 15);
        const uint64_t copy_threads = threads_for_work(num_major * num_arrays + uint64_t(total_nnz), 1 << 16);
        nogil unlocked;
        indptr[0] = 0;
        if (num_major > 0) {
            run_team(
                T,
                [&](uint32_t t) {
                    const range r = static_split(num_major, t, T);
                    for (uint64_t i = r.begin; i < r.end; ++i) row_total(i);
                },
                totals_threads);
            if (!decreasing.load()) {
                prefix_sum();
                run_team(
                    T,
                    [&](uint32_t t) {
                        const range r = static_split(num_major, t, T);
                        for (uint64_t i = r.begin; i < r.end; ++i) copy_row(i);
                    },
                    copy_threads);
            }
        }
    }
    if (decreasing.load()) {
        for (size_t j = 0; j < num_arrays; ++j)
            for (uint64_t i = 0; i < num_major; ++i)
                if (indptr_pointers[j][i + 1] < indptr_pointers[j][i])
                    raise_value_error(format("arrays[%zu].indptr decreases at row %llu", j, (unsigned long long)i));
    }
    return none();
}

void add_hstack(PyObject* m) {
    function_builder f(m, "csr_hstack", {"arrays", "offsets", "data", "indices", "indptr", "num_major", "num_threads"},
                       {1, 2});
    for_each_type(index_types{}, [&]<class I>() {
        for_each_type(position_types{}, [&]<class P>() { f.add({dtype_v<I>, dtype_v<P>}, csr_hstack<I, P>); });
    });
    f.done();
}

VEXOR_MODULE_PART(9, add_hstack);

}  // namespace
