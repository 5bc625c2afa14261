// Per-group unsigned 32-bit sums of the stored values (pseudobulk counts),
// over CSR with groups as runs of rows and over CSC with a group per cell.
// Every value becomes an unsigned 32-bit addend and every addition wraps
// modulo 2^32, so the sums do not depend on the thread count. Data types
// with the same addends (int32 and uint32; int64 and uint64) share a kernel.
#include "groupby.hpp"

namespace {

using namespace vx;
using namespace vx::groupstats;

template <class N>
view<const addend_storage<N>> data_as_storage(args& a) {
    using S = addend_storage<N>;
    auto d = a.array<const N>(0);
    return view<const S>{reinterpret_cast<const S*>(d.ptr), d.n, {d.n, 0}};
}

template <class N, class I>
struct sum_csr {
    static PyObject* call(args& a) {
        using V = addend_storage<N>;
        auto data = data_as_storage<N>(a);
        auto indices = a.array<const I>(1);
        auto indptr = a.array<const I>(2);
        auto group_indices = a.array<const uint32_t>(3);
        auto group_ends = a.array<const uint32_t>(4);
        auto result = a.array<uint32_t>(5, 2);
        const uint32_t num_threads = a.u32(6);
        uint64_t listed;
        // a run that ends where or before it starts is empty
        const group_runs groups = check_csr_groups(indices, indptr, group_indices, group_ends, false, result.rows(),
                                                   "result", num_threads, listed);
        check_data_length(data.size(), indptr);
        check_index_values(indices, indptr, result.cols(),
                           format("the number of columns of result (%zu)", result.cols()), num_threads);
        groupby_sum_csr_run(sum_by_column<V, I>{data.data(), indices.data()}, indptr.data(), groups, result.data(),
                            result.cols(), num_threads, listed);
        return none();
    }
};

template <class N, class I>
struct sum_csc {
    static PyObject* call(args& a) {
        using V = addend_storage<N>;
        auto data = data_as_storage<N>(a);
        auto indices = a.array<const I>(1);
        auto indptr = a.array<const I>(2);
        auto group_map = a.array<const int32_t>(3);
        const bool has_missing = a.flag(4);
        auto result = a.array<uint32_t>(5, 2);
        const uint32_t num_threads = a.u32(6);
        check_indptr(indptr, indices.size());
        if (indptr.size() != result.cols() + 1)
            raise_value_error(format("indptr has %zu entries but result has %zu columns (indptr needs one entry "
                                     "more than there are columns)",
                                     indptr.size(), result.cols()));
        check_data_length(data.size(), indptr);
        check_csc_groups(indices, indptr, group_map, has_missing, result.rows(), "result", num_threads);
        using columns = csc_columns<V, I, 2>;
        const columns cols{data.data(), indices.data(), indptr.data(), group_map.data(), nullptr, result.data(),
                           nullptr,     result.rows(), result.cols()};
        groupby_csc_run(cols, indptr.data(), indptr.size(), true, num_threads, indices.size());
        return none();
    }
};

void add(PyObject* m) {
    add_data_index_family<sum_csr>(m, "groupby_sum_csr",
                             {"data", "indices", "indptr", "group_indices", "group_ends", "result", "num_threads"});
    add_data_index_family<sum_csc>(m, "groupby_sum_csc",
                             {"data", "indices", "indptr", "group_map", "has_missing", "result", "num_threads"});
}

VEXOR_MODULE_PART(60, add);

}  // namespace
