// Per-group stored-entry counts over CSC: all columns (threads balanced by
// stored entries), or a list of columns (threads given equal blocks).
#include "groupby.hpp"

namespace {

using namespace vx;
using namespace vx::groupstats;

// Counts stored entries per group and column of a CSC matrix, adding nothing up but the entries
// themselves. Two entry points, one for the whole matrix and one for a gene list, follow the same
// path: arguments are read by position, checked against each other, packed as raw pointers into a
// csc_columns, and passed to groupby_csc_run. The checks must come first, since the packed struct
// carries bare pointers and only the dimensions of nnz. The result goes into the caller's nnz
// array, and the Python return value is None.
template <class I>
struct getnnz_csc {
    static PyObject* call(args& a) {
        auto indices = a.array<const I>(0);
        auto indptr = a.array<const I>(1);
        auto group_map = a.array<const int32_t>(2);
        const bool has_missing = a.flag(3);
        auto nnz = a.array<uint32_t>(4, 2);
        const uint32_t num_threads = a.u32(5);
        check_indptr(indptr, indices.size());
        // check_indptr has already refused an empty indptr, so the subtraction cannot wrap.
        // Offsets {0, 2, 5} describe two columns, so nnz needs exactly two.
        if (nnz.cols() != indptr.size() - 1)
            raise_value_error(format("nnz has %zu columns but indptr has %zu entries (%zu columns)", nnz.cols(),
                                     indptr.size(), indptr.size() - 1));
        check_csc_groups(indices, indptr, group_map, has_missing, nnz.rows(), "nnz", num_threads);
        using columns = csc_columns<char, I, 0>;
        // Counting needs no values, so the data and total pointers are null and char only fills
        // the value type. The gene map is null too, because here nnz has one column per matrix
        // column.
        const columns cols{nullptr, indices.data(), indptr.data(), group_map.data(), nullptr, nnz.data(), nullptr,
                           nnz.rows(), nnz.cols()};
        groupby_csc_run(cols, indptr.data(), indptr.size(), true, num_threads, indices.size());
        return none();
    }
};

template <class I>
struct getnnz_csc_for_gene_subset {
    static PyObject* call(args& a) {
        auto indices = a.array<const I>(0);
        auto indptr = a.array<const I>(1);
        auto group_map = a.array<const int32_t>(2);
        auto gene_map = a.array<const uint32_t>(3);
        const bool has_missing = a.flag(4);
        auto nnz = a.array<uint32_t>(5, 2);
        const uint32_t num_threads = a.u32(6);
        check_indptr(indptr, indices.size());
        // nnz is sized by the gene list here, not by indptr, so its column count is checked
        // against gene_map instead.
        check_csc_gene_map(indptr, gene_map, nnz.cols());
        check_csc_groups(indices, indptr, group_map, has_missing, nnz.rows(), "nnz", num_threads);
        using columns = csc_columns<char, I, 0>;
        const columns cols{nullptr, indices.data(), indptr.data(), group_map.data(), gene_map.data(), nnz.data(),
                           nullptr, nnz.rows(), nnz.cols()};
        groupby_csc_run(cols, indptr.data(), indptr.size(), false, num_threads, indices.size());
        return none();
    }
};

void add(PyObject* m) {
    // The names follow the positions that call() reads, so reordering either side alone would bind
    // arguments wrongly.
    add_index_family<getnnz_csc>(m, "groupby_getnnz_csc",
                                 {"indices", "indptr", "group_map", "has_missing", "nnz", "num_threads"}, 0);
    add_index_family<getnnz_csc_for_gene_subset>(
        m, "groupby_getnnz_csc_for_gene_subset",
        {"indices", "indptr", "group_map", "gene_map", "has_missing", "nnz", "num_threads"}, 0);
}

VEXOR_MODULE_PART(20, add);

}  // namespace
