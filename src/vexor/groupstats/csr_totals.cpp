// Per-group stored-entry counts and float64 totals over CSR, for a subset of
// genes through a per-gene map.
#include "groupby.hpp"

namespace {

using namespace vx;
using namespace vx::groupstats;

// Gathers entry counts and float64 sums per group over CSR rows, for genes selected by a map.
// Group runs are checked first and yield the group_runs and the listed value that the final
// groupby_counts_csr call needs; the checks on values, output shapes and gene map follow before
// that call fills nnz and total.
template <class V, class I>
struct getnnz_and_total_csr_for_gene_subset {
    static PyObject* call(args& a) {
        auto data = a.array<const V>(0);
        auto indices = a.array<const I>(1);
        auto indptr = a.array<const I>(2);
        auto group_indices = a.array<const uint32_t>(3);
        auto group_ends = a.array<const uint32_t>(4);
        auto gene_map = a.array<const int32_t>(5);
        auto nnz = a.array<uint32_t>(6, 2);
        auto total = a.array<double>(7, 2);
        const uint32_t num_threads = a.u32(8);
        uint64_t listed;
        const group_runs groups =
            check_csr_groups(indices, indptr, group_indices, group_ends, true, nnz.rows(), "nnz", num_threads, listed);
        check_data_length(data.size(), indptr);
        // One column count, taken from nnz, serves both outputs, so a 2 x 3 nnz requires a 2 x 3
        // total.
        require_same_shape("total", total, "nnz", nnz);
        check_csr_gene_map(indices, indptr, gene_map, nnz.cols(), num_threads);
        // The true argument pairs with a real total pointer and with a functor that also carries
        // the values.
        groupby_counts_csr<true>(count_and_total_by_gene_map<V, I>{data.data(), indices.data(), gene_map.data()},
                                 indptr.data(), groups, nnz.data(), total.data(), nnz.cols(), num_threads, listed);
        return none();
    }
};

void add(PyObject* m) {
    add_data_index_family<getnnz_and_total_csr_for_gene_subset>(
        m, "groupby_getnnz_and_total_csr_for_gene_subset",
        {"data", "indices", "indptr", "group_indices", "group_ends", "gene_map", "nnz", "total", "num_threads"});
}

VEXOR_MODULE_PART(50, add);

}  // namespace
