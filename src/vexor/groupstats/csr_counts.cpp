// Per-group stored-entry counts over CSR: all genes, or a subset of genes
// through a per-gene map.
#include "groupby.hpp"

namespace {

using namespace vx;
using namespace vx::groupstats;

// Counts stored entries per group over a CSR matrix, where groups are given as runs of row numbers
// instead of a group per cell. Each entry point turns the checked run arrays into a group_runs,
// picks a small functor that says how a stored entry is counted, and passes both to
// groupby_counts_csr. The functor is the main difference between them: one uses the column index,
// the other goes through gene_map.
template <class I>
struct getnnz_csr {
    static PyObject* call(args& a) {
        auto indices = a.array<const I>(0);
        auto indptr = a.array<const I>(1);
        auto group_indices = a.array<const uint32_t>(2);
        auto group_ends = a.array<const uint32_t>(3);
        auto nnz = a.array<uint32_t>(4, 2);
        const uint32_t num_threads = a.u32(5);
        // Left unset here because check_csr_groups fills it; groupby_counts_csr needs the value
        // later, so the check cannot be dropped or moved below it.
        uint64_t listed;
        const group_runs groups =
            check_csr_groups(indices, indptr, group_indices, group_ends, true, nnz.rows(), "nnz", num_threads, listed);
        // The column index picks the nnz column directly, so it must be below nnz.cols(). With
        // three columns, index 2 passes and 3 raises, as does a negative index.
        check_index_values(indices, indptr, nnz.cols(), format("the number of columns of nnz (%zu)", nnz.cols()),
                           num_threads);
        groupby_counts_csr<false>(count_by_column<I>{indices.data()}, indptr.data(), groups, nnz.data(), nullptr,
                                  nnz.cols(), num_threads, listed);
        return none();
    }
};

template <class I>
struct getnnz_csr_for_gene_subset {
    static PyObject* call(args& a) {
        auto indices = a.array<const I>(0);
        auto indptr = a.array<const I>(1);
        auto group_indices = a.array<const uint32_t>(2);
        auto group_ends = a.array<const uint32_t>(3);
        auto gene_map = a.array<const int32_t>(4);
        auto nnz = a.array<uint32_t>(5, 2);
        const uint32_t num_threads = a.u32(6);
        uint64_t listed;
        const group_runs groups =
            check_csr_groups(indices, indptr, group_indices, group_ends, true, nnz.rows(), "nnz", num_threads, listed);
        // Matrix columns need not fit in nnz here, since they are translated by gene_map first, so
        // the map is checked in place of the plain index limit.
        check_csr_gene_map(indices, indptr, gene_map, nnz.cols(), num_threads);
        // The false argument goes with the null total pointer: this form keeps counts only.
        groupby_counts_csr<false>(count_by_gene_map<I>{indices.data(), gene_map.data()}, indptr.data(), groups,
                                  nnz.data(), nullptr, nnz.cols(), num_threads, listed);
        return none();
    }
};

void add(PyObject* m) {
    add_index_family<getnnz_csr>(m, "groupby_getnnz_csr",
                                 {"indices", "indptr", "group_indices", "group_ends", "nnz", "num_threads"}, 0);
    add_index_family<getnnz_csr_for_gene_subset>(
        m, "groupby_getnnz_csr_for_gene_subset",
        {"indices", "indptr", "group_indices", "group_ends", "gene_map", "nnz", "num_threads"}, 0);
}

VEXOR_MODULE_PART(40, add);

}  // namespace
