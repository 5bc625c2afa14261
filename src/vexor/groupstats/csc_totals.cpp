// Per-group stored-entry counts and float64 totals over CSC, for a list of
// columns.
#include "groupby.hpp"

namespace {

using namespace vx;
using namespace vx::groupstats;

// Produces entry counts and float64 sums per group for chosen columns of a CSC matrix, in one run
// over shared inputs. The call validates the matrix, the two outputs, the gene list and the group
// map, then gives groupby_csc_run a csc_columns holding both output pointers. Both outputs share
// one pair of dimensions.
template <class V, class I>
struct getnnz_and_total_csc_for_gene_subset {
    static PyObject* call(args& a) {
        auto data = a.array<const V>(0);
        auto indices = a.array<const I>(1);
        auto indptr = a.array<const I>(2);
        auto group_map = a.array<const int32_t>(3);
        auto gene_map = a.array<const uint32_t>(4);
        const bool has_missing = a.flag(5);
        auto nnz = a.array<uint32_t>(6, 2);
        auto total = a.array<double>(7, 2);
        const uint32_t num_threads = a.u32(8);
        check_indptr(indptr, indices.size());
        // Reads the last offset, so it must follow check_indptr. If that offset is 5, four values
        // are refused and six are accepted.
        check_data_length(data.size(), indptr);
        // Only the dimensions of nnz are passed on, so a smaller total would be indexed beyond its
        // end.
        require_same_shape("total", total, "nnz", nnz);
        check_csc_gene_map(indptr, gene_map, nnz.cols());
        check_csc_groups(indices, indptr, group_map, has_missing, nnz.rows(), "nnz", num_threads);
        using columns = csc_columns<V, I, 1>;
        const columns cols{data.data(),     indices.data(), indptr.data(), group_map.data(),
                           gene_map.data(), nnz.data(),     total.data(),  nnz.rows(), nnz.cols()};
        groupby_csc_run(cols, indptr.data(), indptr.size(), false, num_threads, indices.size());
        return none();
    }
};

void add(PyObject* m) {
    // The nine names match argument positions 0 to 8 in call().
    add_data_index_family<getnnz_and_total_csc_for_gene_subset>(
        m, "groupby_getnnz_and_total_csc_for_gene_subset",
        {"data", "indices", "indptr", "group_map", "gene_map", "has_missing", "nnz", "total", "num_threads"});
}

VEXOR_MODULE_PART(30, add);

}  // namespace
