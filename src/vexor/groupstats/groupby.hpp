// Per-group stored-entry counts, float64 totals and unsigned 32-bit sums of a
// count matrix. CSR functions take the groups as runs of row numbers
// (`group_indices`, `group_ends`); CSC functions take a group per cell
// (`group_map`, -1 for a cell in no group). Each stored entry is handed to
// an entry operation, which adds it to the row of its group.
//
// All index values and maps are checked before anything is written (see
// checks.hpp), so the kernels below index without further tests.
#pragma once
#include "../cellstats.hpp"
#include "../commons.hpp"
#include "checks.hpp"

#include <immintrin.h>

#include <cstring>
#include <memory>

namespace vx::groupstats {

// ---- conversions of stored values -----------------------------------------------------------

// float64 value of a stored entry: exact for 32-bit integers and float32,
// rounded to nearest for 64-bit integers beyond 2^53 (unsigned ones stay
// positive).
template <class V>
inline double as_f64(V x) {
    return double(x);
}

// Unsigned 32-bit addend of a stored entry: the low 32 bits of the value,
// so a negative int32 adds its bit pattern, and a float is first truncated
// toward zero to a 64-bit integer by the processor's conversion (2.9 adds 2,
// 0.5 adds 0, -1.5 adds 2^32 - 1, 2^32 + 5 adds 5). That conversion is
// defined for every input: NaN and magnitudes of 2^63 or more give
// 0x8000000000000000, whose low 32 bits add 0.
template <class V>
inline uint32_t addend(V x) {
    if constexpr (std::is_same_v<V, float>)
        return uint32_t(uint64_t(_mm_cvttss_si64(_mm_set_ss(x))));
    else if constexpr (std::is_same_v<V, double>)
        return uint32_t(uint64_t(_mm_cvttsd_si64(_mm_set_sd(x))));
    else
        return uint32_t(x);
}

// Data types whose addends are the same share one kernel.
template <class N>
using addend_storage = cellstats::u32_storage<N>;

template <class I>
inline size_t at(I v) {
    return size_t(std::make_unsigned_t<I>(v));
}

// ---- entry operations ---------------------------------------------------------------------------
// Each adds stored entry k to the output row `row` (counts or sums; the
// second pointer is the matching row of float64 totals where there is one).

template <class I>
struct count_by_column {  // nnz[g, indices[k]] += 1
    const I* indices;
    void operator()(size_t k, uint32_t* row, double*) const { row[at(indices[k])] += 1; }
};

template <class I>
struct count_by_gene_map {  // nnz[g, gene_map[indices[k]]] += 1 unless -1
    const I* indices;
    const int32_t* gene_map;
    void operator()(size_t k, uint32_t* row, double*) const {
        const int32_t col = gene_map[at(indices[k])];
        if (col != -1) row[uint32_t(col)] += 1;
    }
};

template <class V, class I>
struct count_and_total_by_gene_map {  // ... and total[g, col] += float64(data[k])
    const V* data;
    const I* indices;
    const int32_t* gene_map;
    void operator()(size_t k, uint32_t* row, double* total) const {
        const int32_t col = gene_map[at(indices[k])];
        if (col != -1) {
            row[uint32_t(col)] += 1;
            total[uint32_t(col)] += as_f64(data[k]);
        }
    }
};

template <class V, class I>
struct sum_by_column {  // result[g, indices[k]] += addend(data[k]), modulo 2^32
    const V* data;
    const I* indices;
    void operator()(size_t k, uint32_t* row, double*) const { row[at(indices[k])] += addend(data[k]); }
};

// ---- CSR: groups as runs of rows -------------------------------------------------------------------

struct group_runs {
    const uint32_t* indices;  // group_indices
    const uint32_t* ends;     // group_ends
    size_t count;             // number of groups
    uint64_t start(size_t g) const { return g ? ends[g - 1] : 0; }
    uint64_t end(size_t g) const { return ends[g]; }
};

// Adds the stored entries of the rows listed at positions [s, e) of
// group_indices, in that order and each row in storage order.
template <class Op, class I>
inline void add_rows(const Op& op, const I* indptr, const uint32_t* group_indices, uint64_t s, uint64_t e,
                     uint32_t* row, double* total) {
    for (uint64_t cell = s; cell < e; ++cell) {
        const uint32_t r = group_indices[cell];
        const size_t k1 = at(indptr[r + 1]);
        for (size_t k = at(indptr[r]); k < k1; ++k) op(k, row, total);
    }
}

// Per-group counts (and totals) over CSR: the serial path
// for one thread, one team over the groups while there are at least as many
// groups as threads, else per group a team that splits the group's cells,
// counts into rows of per-thread buffers and adds them up gene by gene.
template <bool Totals, class Op, class I>
void groupby_counts_csr(const Op& op, const I* indptr, const group_runs& groups, uint32_t* nnz, double* total,
                        size_t num_genes, uint32_t num_threads, uint64_t listed_cells) {
    const size_t G = groups.count;
    auto whole_group = [&](size_t g) {
        uint32_t* row = nnz + g * num_genes;
        double* trow = Totals ? total + g * num_genes : nullptr;
        std::fill(row, row + num_genes, 0u);
        if constexpr (Totals) std::fill(trow, trow + num_genes, 0.0);
        add_rows(op, indptr, groups.indices, groups.start(g), groups.end(g), row, trow);
    };
    if (num_threads == 1) {
        for (size_t g = 0; g < G; ++g) whole_group(g);
        return;
    }
    if (num_threads <= G || num_threads == 0) {
        nogil unlocked;
        if (G == 0) return;
        const uint32_t T = uint32_t(std::min<uint64_t>(num_threads ? num_threads : default_team_size(), G));
        run_team(
            T,
            [&](uint32_t t) {
                const range r = static_split(G, t, T);
                for (uint64_t g = r.begin; g < r.end; ++g) whole_group(size_t(g));
            },
            threads_for_work(listed_cells, 64));
        return;
    }
    // Per-thread path. Thread t of num_threads counts block t of the group's
    // cells (block_split); blocks past the last cell are empty and add
    // nothing, so only the non-empty ones get a buffer row and a thread.
    if (num_genes == 0)
        raise_value_error(format("Cannot create the per-thread work array: num_threads (%u) x the number of columns "
                                 "of nnz (0) is 0",
                                 num_threads));
    auto blocks_of = [&](size_t g, uint64_t& chunk) -> uint64_t {
        const uint64_t n = groups.end(g) - groups.start(g);
        if (n == 0) return 0;
        chunk = n / num_threads + (n % num_threads != 0);
        return n / chunk + (n % chunk != 0);
    };
    uint64_t buffer_rows = 1;
    for (size_t g = 0; g < G; ++g) {
        uint64_t chunk;
        buffer_rows = std::max(buffer_rows, blocks_of(g, chunk));
    }
    const uint64_t cells = buffer_rows * num_genes;
    std::unique_ptr<uint32_t[]> thread_nnz(new uint32_t[cells]);
    std::unique_ptr<double[]> thread_total(Totals ? new double[cells] : nullptr);
    nogil unlocked;
    for (size_t g = 0; g < G; ++g) {
        uint32_t* row = nnz + g * num_genes;
        double* trow = Totals ? total + g * num_genes : nullptr;
        uint64_t chunk = 0;
        const uint64_t blocks = blocks_of(g, chunk);
        if (blocks == 0) {  // an empty group: a row of zeros
            std::fill(row, row + num_genes, 0u);
            if constexpr (Totals) std::fill(trow, trow + num_genes, 0.0);
            continue;
        }
        const uint64_t s = groups.start(g), e = groups.end(g);
        run_team(
            uint32_t(blocks),
            [&](uint32_t t) {
                uint32_t* own = thread_nnz.get() + size_t(t) * num_genes;
                double* own_total = Totals ? thread_total.get() + size_t(t) * num_genes : nullptr;
                std::fill(own, own + num_genes, 0u);
                if constexpr (Totals) std::fill(own_total, own_total + num_genes, 0.0);
                const uint64_t b = s + t * chunk;
                add_rows(op, indptr, groups.indices, b, std::min(b + chunk, e), own, own_total);
            },
            threads_for_work(e - s, 64));
        const uint32_t R = uint32_t(std::min<uint64_t>(num_threads, num_genes));
        run_team(
            R,
            [&](uint32_t t) {
                // buffer row by buffer row, so the loops over genes vectorise;
                // each total is 0.0 + partial 0 + partial 1 + ... in thread order
                const range r = static_split(num_genes, t, R);
                const size_t j0 = size_t(r.begin), j1 = size_t(r.end);
                for (size_t j = j0; j < j1; ++j) row[j] = thread_nnz[j];
                if constexpr (Totals)
                    for (size_t j = j0; j < j1; ++j) trow[j] = 0.0 + thread_total[j];
                for (uint64_t b = 1; b < blocks; ++b) {
                    const uint32_t* part = thread_nnz.get() + b * num_genes;
                    for (size_t j = j0; j < j1; ++j) row[j] += part[j];
                    if constexpr (Totals) {
                        const double* tpart = thread_total.get() + b * num_genes;
                        for (size_t j = j0; j < j1; ++j) trow[j] += tpart[j];
                    }
                }
            },
            threads_for_work(blocks * num_genes, uint64_t(1) << 15));
    }
}

// Per-group sums over CSR: one team over the groups (min(num_threads,
// groups) threads), each group zeroed and summed by one thread.
template <class Op, class I>
void groupby_sum_csr_run(const Op& op, const I* indptr, const group_runs& groups, uint32_t* result, size_t num_genes,
                         uint32_t num_threads, uint64_t listed_cells) {
    const size_t G = groups.count;
    auto whole_group = [&](size_t g) {
        uint32_t* row = result + g * num_genes;
        std::fill(row, row + num_genes, 0u);
        add_rows(op, indptr, groups.indices, groups.start(g), groups.end(g), row, nullptr);
    };
    const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, G));
    if (T <= 1) {
        for (size_t g = 0; g < G; ++g) whole_group(g);
        return;
    }
    nogil unlocked;
    run_team(
        T,
        [&](uint32_t t) {
            const range r = static_split(G, t, T);
            for (uint64_t g = r.begin; g < r.end; ++g) whole_group(size_t(g));
        },
        threads_for_work(listed_cells, 64));
}

// ---- CSC: a group per cell ------------------------------------------------------------------------

// Output column j of a CSC function: the stored entries of matrix column
// `column` (j itself, or gene_map[j]) added to the rows of their cells'
// groups. Cells in no group (-1) are skipped; the map holds -1 only when
// has_missing is true (checked beforehand), so the test needs no flag.
template <class V, class I, int Kind>
struct csc_columns {
    enum { counts = 0, totals = 1, sums = 2 };
    static constexpr bool has_totals = Kind == totals;
    const V* data;
    const I* indices;
    const I* indptr;
    const int32_t* group_map;
    const uint32_t* gene_map;  // NULL: output column = matrix column
    uint32_t* out;             // counts or sums, num_rows x num_columns
    double* total;
    size_t num_rows, num_columns;

    size_t source(size_t j) const { return gene_map ? gene_map[j] : j; }

    // Adds the entries of matrix column c to out[g * stride] (and total).
    void add_column(size_t c, uint32_t* __restrict to, double* __restrict to_total, size_t stride) const {
        const size_t k1 = at(indptr[c + 1]);
        for (size_t k = at(indptr[c]); k < k1; ++k) {
            const int32_t g = group_map[at(indices[k])];
            if (g < 0) continue;
            const size_t o = size_t(uint32_t(g)) * stride;
            if constexpr (Kind == sums) {
                to[o] += addend(data[k]);
            } else {
                to[o] += 1;
                if constexpr (Kind == totals) to_total[o] += as_f64(data[k]);
            }
        }
    }

    // Straight into the zeroed outputs.
    void column(size_t j) const { add_column(source(j), out + j, has_totals ? total + j : nullptr, num_columns); }

    // Output columns [j0, j1) (at most `width`) through a num_rows x width
    // block that stays in cache: with many groups, the entries of one column
    // land in as many rows of the outputs, far apart in memory, while the
    // block's rows are `width` elements apart. Each block row is then copied
    // to its output row, so the outputs need no zeroing. The totals are the
    // same running sums from 0.0 in storage order.
    void columns_blocked(size_t j0, size_t j1, size_t width, uint32_t* block, double* block_total) const {
        for (size_t b0 = j0; b0 < j1; b0 += width) {
            const size_t w = std::min(width, j1 - b0);
            std::fill(block, block + num_rows * width, 0u);
            if constexpr (has_totals) std::fill(block_total, block_total + num_rows * width, 0.0);
            for (size_t jj = 0; jj < w; ++jj)
                add_column(source(b0 + jj), block + jj, has_totals ? block_total + jj : nullptr, width);
            for (size_t g = 0; g < num_rows; ++g) {
                std::memcpy(out + g * num_columns + b0, block + g * width, w * sizeof(uint32_t));
                if constexpr (has_totals)
                    std::memcpy(total + g * num_columns + b0, block_total + g * width, w * sizeof(double));
            }
        }
    }
};

// Columns per cache block of a CSC run with `rows` output rows, or 0 when
// the direct way is better (few rows: their lines stay in cache anyway; very
// many rows: a block of a few columns would not).
inline size_t csc_block_width(size_t rows, size_t bytes_per_element) {
    constexpr size_t block_bytes = size_t(1) << 18, min_rows = 64, min_width = 8, max_width = 64;
    if (rows < min_rows) return 0;
    const size_t width = std::min(max_width, block_bytes / (rows * bytes_per_element));
    return width >= min_width ? width : 0;
}

// Computes every output column once: serially for min(num_threads, columns)
// <= 1, else in a team of that many logical threads, thread t taking the
// nnz-balanced range of the matrix columns (`balanced`) or block t of the
// output columns. Called with the interpreter lock held; the outputs are
// zeroed here first (in the calling thread) unless they are written in
// cache blocks, which overwrite every element.
template <class Columns, class I>
void groupby_csc_run(const Columns& cols, const I* indptr, size_t indptr_len, bool balanced, uint32_t num_threads,
                     uint64_t num_entries) {
    const size_t n = cols.num_columns, rows = cols.num_rows;
    if (n == 0 || rows == 0) return;
    const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, n));
    const size_t width = csc_block_width(rows, sizeof(uint32_t) + (Columns::has_totals ? sizeof(double) : 0));
    // one block per physical thread of the region (or the calling thread)
    const uint64_t max_physical = threads_for_work(num_entries + n, uint64_t(1) << 14);
    const size_t slots = T <= 1 ? 1 : size_t(std::min<uint64_t>({T, uint64_t(physical_thread_cap()), max_physical}));
    std::unique_ptr<uint32_t[]> blocks;
    std::unique_ptr<double[]> block_totals;
    if (width) {
        blocks.reset(new uint32_t[slots * rows * width]);
        if (Columns::has_totals) block_totals.reset(new double[slots * rows * width]);
    } else {
        std::memset(cols.out, 0, rows * n * sizeof(uint32_t));
        if (Columns::has_totals) std::fill(cols.total, cols.total + rows * n, 0.0);
    }
    auto run_range = [&](size_t b, size_t e, size_t slot) {
        if (width)
            cols.columns_blocked(b, e, width, blocks.get() + slot * rows * width,
                                 Columns::has_totals ? block_totals.get() + slot * rows * width : nullptr);
        else
            for (size_t j = b; j < e; ++j) cols.column(j);
    };
    if (T <= 1) {
        run_range(0, n, 0);
        return;
    }
    nogil unlocked;
    run_team(
        T,
        [&](uint32_t t) {
            size_t b, e;
            if (balanced) {
                auto [s, f] = capi::get_thread_offset<I>(indptr, indptr_len, t, T);
                b = s;
                e = f;
            } else {
                const range r = block_split(n, t, T);
                b = size_t(r.begin);
                e = size_t(r.end);
            }
            run_range(b, e, size_t(team_slot()));
        },
        max_physical);
}

// ---- argument checks of the two layouts ----------------------------------------------------------

// A CSR call's matrix and groups: indptr rises within indices, the group runs
// stay within group_indices (and, with `rising`, never end before they
// start), every listed row is a row of the matrix, and the output
// `out_name` has a row for every group.
template <class I>
group_runs check_csr_groups(const view<const I>& indices, const view<const I>& indptr,
                            const view<const uint32_t>& group_indices, const view<const uint32_t>& group_ends,
                            bool rising, size_t out_rows, const char* out_name, uint32_t num_threads,
                            uint64_t& listed_cells) {
    check_indptr(indptr, indices.size());
    listed_cells = check_group_ends(group_ends, group_indices.size(), rising);
    check_group_indices(group_indices, listed_cells, indptr.size() - 1, num_threads);
    if (out_rows < group_ends.size())
        raise_value_error(format("%s has %zu rows but group_ends has %zu entries (one per group)", out_name, out_rows,
                                 group_ends.size()));
    return group_runs{group_indices.data(), group_ends.data(), group_ends.size()};
}

// A CSR subset call's gene map: every column index of the matrix has an entry,
// and every entry is -1 or a column of nnz.
template <class I>
void check_csr_gene_map(const view<const I>& indices, const view<const I>& indptr, const view<const int32_t>& gene_map,
                        size_t num_genes, uint32_t num_threads) {
    check_index_values(indices, indptr, gene_map.size(), format("the length of gene_map (%zu)", gene_map.size()),
                       num_threads);
    const size_t k = first_failing(
        gene_map.data(), gene_map.size(),
        [num_genes](int32_t v) { return (v == -1) | (uint64_t(uint32_t(v)) < num_genes); }, num_threads);
    if (k < gene_map.size())
        raise_value_error(format("gene_map[%zu] is %d, neither -1 nor a column of nnz (which has %zu columns)", k,
                                 gene_map[k], num_genes));
}

// A CSC call's matrix and group map: indptr rises within indices, every cell
// reached has an entry in group_map, and every group is a row of `out_name`
// (or -1 with has_missing).
template <class I>
void check_csc_groups(const view<const I>& indices, const view<const I>& indptr, const view<const int32_t>& group_map,
                      bool has_missing, size_t out_rows, const char* out_name, uint32_t num_threads) {
    check_index_values(indices, indptr, group_map.size(), format("the length of group_map (%zu)", group_map.size()),
                       num_threads);
    check_group_map(group_map, out_rows, has_missing, out_name, num_threads);
}

// A CSC subset call's gene map: an entry for each of the `num_columns`
// output columns, each a column of the matrix.
template <class I>
void check_csc_gene_map(const view<const I>& indptr, const view<const uint32_t>& gene_map, size_t num_columns) {
    if (gene_map.size() < num_columns)
        raise_value_error(format("gene_map has %zu entries but nnz has %zu columns (one entry per column needed)",
                                 gene_map.size(), num_columns));
    const size_t matrix_columns = indptr.size() - 1;
    for (size_t j = 0; j < num_columns; ++j)
        if (gene_map[j] >= matrix_columns)
            raise_value_error(format("gene_map[%zu] is %u, not a column of the matrix (indptr has %zu columns)", j,
                                     gene_map[j], matrix_columns));
}

// ---- element-type families ---------------------------------------------------------------------------

// A family chosen by the index type of parameter `deciding`.
template <template <class> class Impl>
void add_index_family(PyObject* m, const char* name, std::vector<std::string> params, int deciding) {
    function_builder f(m, name, std::move(params), {deciding});
    for_each_type(index_types{}, [&]<class I>() { f.add({dtype_v<I>}, Impl<I>::call); });
    f.done();
}

}  // namespace vx::groupstats
