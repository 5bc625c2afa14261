// dispersion: per-gene means, unbiased variances, stored-entry counts and
// clipped sums of a cells-by-genes count matrix, from CSR or CSC.
//
// Every count is converted to an unsigned 64-bit integer and summed exactly
// (modulo 2^64), so results do not depend on the thread count or the order in
// which entries are visited. Index values that address a per-gene or per-cell
// array are checked before use: a value outside it raises ValueError naming
// the first offending entry, the same on every path.
#include "commons.hpp"
#include "core/parallel.hpp"
#include "cellstats.hpp"

#include <cmath>
#include <vector>

namespace {

using namespace vx;
using namespace vx::cellstats;

// ---- visiting the entries of CSR matrices ----------------------------------------------------

// Gene numbers, cell numbers of the clipped CSC mask and selected rows are the
// low 32 bits of the stored index taken as unsigned.
using narrow_t = uint32_t;

// Accumulates the entries [s, e) of row `row` (checked against the entries
// given and the number of genes) into `op`. A row whose offsets fall is a
// fault (its entries would overlap the next rows'); an empty row contributes
// nothing.
template <class I>
inline fault falling_span(const I* indptr, uint64_t item, uint64_t order) {
    if (indptr[item + 1] < indptr[item]) return falling_fault(order, item, int64_t(indptr[item]), int64_t(indptr[item + 1]));
    return {};
}

template <class V, class I, class Op>
inline fault visit_row(const V* data, const I* indices, const I* indptr, size_t nnz, uint32_t num_genes,
                       uint64_t row, uint64_t order, Op& op) {
    using U = std::make_unsigned_t<I>;
    if (fault f = falling_span(indptr, row, order)) return f;
    const U s = U(indptr[row]), e = U(indptr[row + 1]);
    if (e <= s) return {};
    if (uint64_t(e) > nnz) return range_fault(order, row, int64_t(indptr[row]), int64_t(indptr[row + 1]));
    if (fault f = check_indices<narrow_t>(indices, s, e, num_genes, order)) return f;
    for (U k = s; k < e; ++k) op(narrow_t(U(indices[k])), to_u64(data[k]));
    return {};
}

// Entries of the selected cells at positions [i0, i1) of `cells`.
template <class V, class I, class Op>
inline fault visit_cells(const V* data, const I* indices, const I* indptr, size_t nnz, size_t rows,
                         const int64_t* cells, uint64_t i0, uint64_t i1, uint32_t num_genes, Op& op) {
    for (uint64_t i = i0; i < i1; ++i) {
        const narrow_t c = narrow_t(uint64_t(cells[i]));
        if (c >= rows) return selector_fault(i, i, cells[i]);
        if (fault f = visit_row(data, indices, indptr, nnz, num_genes, c, i, op)) return f;
    }
    return {};
}

// All entries of rows [r0, r1).
template <class V, class I, class Op>
inline fault visit_rows(const V* data, const I* indices, const I* indptr, size_t nnz, uint64_t r0, uint64_t r1,
                        uint32_t num_genes, Op& op) {
    for (uint64_t r = r0; r < r1; ++r)
        if (fault f = visit_row(data, indices, indptr, nnz, num_genes, r, r, op)) return f;
    return {};
}

// Stored entries [k0, k1), checked in blocks that stay in the cache between
// the check and the accumulation.
template <class V, class I, class Op>
inline fault visit_entries(const V* data, const I* indices, uint64_t k0, uint64_t k1, uint32_t num_genes, Op& op) {
    constexpr uint64_t block = 4096;
    for (uint64_t b = k0; b < k1; b += block) {
        const uint64_t e = std::min(k1, b + block);
        if (fault f = check_indices<narrow_t>(indices, b, e, num_genes, b)) {
            f.order = f.where;
            return f;
        }
        for (uint64_t k = b; k < e; ++k) op(narrow_t(std::make_unsigned_t<I>(indices[k])), to_u64(data[k]));
    }
    return {};
}

// ---- accumulators ------------------------------------------------------------------------------

// Per-gene totals of one thread, kept together so that an entry touches one
// cache line: the sum and sum of squares of the values taken, and a count
// (stored entries, or clipped entries), each modulo 2^64. The clipped sums
// keep the gene's clip value beside them.
struct alignas(32) gene_totals {
    uint64_t s1, s2, n;
    float clip;
};
using totals = std::vector<gene_totals>;

inline void reset(totals& t, uint32_t num_genes, const float* clip_val = nullptr) {
    t.assign(num_genes, gene_totals{0, 0, 0, 0.0f});
    if (clip_val)
        for (uint32_t g = 0; g < num_genes; ++g) t[g].clip = clip_val[g];
}

// Sum, sum of squares and stored-entry count.
struct moments_op {
    gene_totals* t;
    void operator()(uint32_t g, uint64_t v) {
        gene_totals& x = t[g];
        x.s1 += v;
        x.s2 += v * v;
        x.n += 1;
    }
};

// Unclipped sum, unclipped sum of squares and clipped-entry count.
struct clipped_op {
    gene_totals* t;
    void operator()(uint32_t g, uint64_t v) {
        // without branches: whether an entry is clipped is data, not pattern
        gene_totals& x = t[g];
        const uint64_t clipped = float(v) > x.clip;
        const uint64_t kept = v & (clipped - 1);
        x.n += clipped;
        x.s1 += kept;
        x.s2 += kept * kept;
    }
};

// ---- output formulas -----------------------------------------------------------------------------

struct variance_constants {
    float inv_num_cells;
    double inv_num_pairs_of_cells;
    double n;
    explicit variance_constants(uint64_t num_cells)
        : inv_num_cells(1.0f / float(num_cells)),
          inv_num_pairs_of_cells(1.0 / double(num_cells * (num_cells - 1))),
          n(double(num_cells)) {}
    float mean(uint64_t s1) const { return float(s1) * inv_num_cells; }
    // (n S2 - S1^2) / (n (n - 1)): S1^2 rounded first, then one fused
    // multiply-subtract.
    float var(uint64_t s1, uint64_t s2) const {
        const double d1 = double(s1);
        const double sq1 = d1 * d1;
        return float(std::fma(n, double(s2), -sq1) * inv_num_pairs_of_cells);
    }
};

inline void write_clipped(float clip, uint64_t s1, uint64_t s2, uint64_t n, float& sum_out, float& sq_out) {
    const float c2 = clip * clip;
    sum_out = std::fma(float(n), clip, float(s1));
    sq_out = std::fma(c2, float(n), float(s2));
}

// ---- accumulation over CSR work items ----------------------------------------------------------

// Accumulates per-gene totals with `Op` over the work items [0, n): serially
// in the calling thread when T <= 1, else over items(t) for each of T logical
// threads, each physical thread into its own totals, which a second region
// adds gene by gene. Raises the first fault; otherwise calls serial_done()
// (serial path only) and then write(g, totals of g) for every gene.
template <class Op, class Items, class Visit, class SerialDone, class Write>
void accumulate_csr(uint32_t T, uint64_t n, uint32_t num_genes, const float* clip, const fault_names& names,
                    size_t nnz, size_t rows, Items&& items, Visit&& visit, SerialDone&& serial_done, Write&& write) {
    if (T <= 1) {
        if (num_genes == 0) raise_empty_work_array("num_dataset_genes");
        totals t;
        reset(t, num_genes, clip);
        Op op{t.data()};
        if (fault f = visit(0, n, op)) raise_fault(f, names, nnz, rows);
        serial_done();
        for (uint32_t g = 0; g < num_genes; ++g) write(g, t[g]);
        return;
    }
    std::vector<totals> slots(slot_count(T));
    const uint32_t used = run_slots_checked(
        T, [&](uint32_t s) { reset(slots[s], num_genes, clip); },
        [&](uint32_t s, uint32_t t) {
            const range r = items(t);
            Op op{slots[s].data()};
            return visit(r.begin, r.end, op);
        },
        [&](const fault& f) { raise_fault(f, names, nnz, rows); });
    reduce_slots(num_genes, T, [&](uint64_t g) {
        gene_totals x{0, 0, 0, 0.0f};
        for (uint32_t s = 0; s < used; ++s) {
            x.s1 += slots[s][g].s1;
            x.s2 += slots[s][g].s2;
            x.n += slots[s][g].n;
        }
        write(g, x);
    });
}

// ===========================================================================================
// gene_mean_and_variance_csr
// ===========================================================================================

template <class V, class I>
PyObject* gene_mean_and_variance_csr_body(args& a, view<const V> data_) {
    auto indices = a.array<const I>(1);
    auto indptr = a.array<const I>(2);
    auto cells = a.array_or_none<const int64_t>(3);
    const uint64_t num_cells = a.u64(4);
    const uint32_t num_genes = a.u32(5);
    auto mean = a.array<float>(6);
    auto var = a.array<float>(7);
    auto nonzero_count = a.array<uint32_t>(8);
    const uint32_t num_threads = a.u32(9);

    const V* data = data_.data();
    const size_t nnz = indices.size();
    require_data(data_.size(), nnz);
    require_length("mean", mean.size(), num_genes, "num_dataset_genes");
    require_length("var", var.size(), num_genes, "num_dataset_genes");
    require_length("nonzero_count", nonzero_count.size(), num_genes, "num_dataset_genes");
    const bool selected = !cells.empty();
    if (selected) require_length("cell_indices", cells.size(), num_cells, "num_cells");
    const size_t rows = indptr.empty() ? 0 : indptr.size() - 1;

    const fault_names names{"row", format("num_dataset_genes (%u)", num_genes), "cell_indices"};
    const variance_constants k(num_cells);
    // work items: the selected cells, or else the stored entries
    const uint64_t n = selected ? num_cells : nnz;
    const uint32_t T = threads_for(num_threads, n);
    accumulate_csr<moments_op>(
        T, n, num_genes, nullptr, names, nnz, rows, [&](uint32_t t) { return block_split(n, t, T); },
        [&](uint64_t i0, uint64_t i1, moments_op& op) {
            return selected ? visit_cells(data, indices.data(), indptr.data(), nnz, rows, cells.data(), i0, i1,
                                          num_genes, op)
                            : visit_entries(data, indices.data(), i0, i1, num_genes, op);
        },
        // the serial path clears all of nonzero_count, beyond the genes too
        [&] { std::fill(nonzero_count.begin(), nonzero_count.end(), 0u); },
        [&](uint64_t g, const gene_totals& x) {
            mean[g] = k.mean(x.s1);
            var[g] = k.var(x.s1, x.s2);
            nonzero_count[g] = uint32_t(x.n);
        });
    return none();
}

// ===========================================================================================
// gene_mean_and_variance_csc
// ===========================================================================================

// One gene's sum, sum of squares and count; cells with a zero mask byte are
// skipped (the mask is indexed by the full-width row number).
template <class V, class I>
inline fault gene_moments(const V* data, const I* indices, const I* indptr, size_t nnz, const uint8_t* mask,
                          size_t mask_len, uint64_t g, uint64_t& s1_out, uint64_t& s2_out, uint32_t& count_out) {
    using U = std::make_unsigned_t<I>;
    if (fault f = falling_span(indptr, g, g)) return f;
    const U s = U(indptr[g]), e = U(indptr[g + 1]);
    uint64_t s1 = 0, s2 = 0;
    uint32_t count = 0;
    if (e > s) {
        if (uint64_t(e) > nnz) return range_fault(g, g, int64_t(indptr[g]), int64_t(indptr[g + 1]));
        if (mask_len) {
            if (fault f = check_indices<uint64_t>(indices, s, e, mask_len, g)) return f;
            for (U k = s; k < e; ++k) {
                const uint64_t selected = mask[U(indices[k])] != 0;
                const uint64_t v = to_u64(data[k]) & (0 - selected);
                s1 += v;
                s2 += v * v;
                count += uint32_t(selected);
            }
        } else {
            for (U k = s; k < e; ++k) {
                const uint64_t v = to_u64(data[k]);
                s1 += v;
                s2 += v * v;
            }
            count = uint32_t(e - s);
        }
    }
    s1_out = s1;
    s2_out = s2;
    count_out = count;
    return {};
}

template <class V, class I>
PyObject* gene_mean_and_variance_csc_body(args& a, view<const V> data_) {
    auto indices = a.array<const I>(1);
    auto indptr = a.array<const I>(2);
    auto mask = a.is_none(3) ? view<uint8_t>{} : a.mask<uint8_t>(3);
    const uint64_t num_cells = a.u64(4);
    const uint32_t num_genes = a.u32(5);
    auto mean = a.array<float>(6);
    auto var = a.array<float>(7);
    auto nonzero_count = a.array<uint32_t>(8);
    const uint32_t num_threads = a.u32(9);

    const V* data = data_.data();
    const size_t nnz = indices.size();
    require_data(data_.size(), nnz);
    require_length("indptr", indptr.size(), uint64_t(num_genes) + 1, "num_dataset_genes + 1");
    require_length("mean", mean.size(), num_genes, "num_dataset_genes");
    require_length("var", var.size(), num_genes, "num_dataset_genes");
    require_length("nonzero_count", nonzero_count.size(), num_genes, "num_dataset_genes");
    if (num_genes == 0) raise_empty_work_array("num_dataset_genes");

    const fault_names names{"gene", format("the length of cell_mask (%zu)", mask.size()), ""};
    std::vector<uint64_t> sum(num_genes), sum_of_squares(num_genes);
    std::vector<uint32_t> count(num_genes);
    for_each_major(indptr.data(), uint64_t(num_genes) + 1, num_threads, names, nnz, [&](uint64_t g) {
        return gene_moments(data, indices.data(), indptr.data(), nnz, mask.data(), mask.size(), g, sum[g],
                            sum_of_squares[g], count[g]);
    });
    const variance_constants k(num_cells);
    for (uint32_t g = 0; g < num_genes; ++g) {
        mean[g] = k.mean(sum[g]);
        var[g] = k.var(sum[g], sum_of_squares[g]);
        nonzero_count[g] = count[g];
    }
    return none();
}

// ===========================================================================================
// clipped_sum_csr
// ===========================================================================================

template <class V, class I>
PyObject* clipped_sum_csr_body(args& a, view<const V> data_) {
    auto indices = a.array<const I>(1);
    auto indptr = a.array<const I>(2);
    const uint64_t num_cells = a.u64(3);
    const uint32_t num_genes = a.u32(4);
    auto cells = a.array_or_none<const int64_t>(5);
    auto clip_val = a.array<const float>(6);
    auto batch_counts_sum = a.array<float>(7);
    auto squared_batch_counts_sum = a.array<float>(8);
    const uint32_t num_threads = a.u32(9);

    const V* data = data_.data();
    const size_t nnz = indices.size();
    require_data(data_.size(), nnz);
    require_length("clip_val", clip_val.size(), num_genes, "num_dataset_genes");
    require_length("batch_counts_sum", batch_counts_sum.size(), num_genes, "num_dataset_genes");
    require_length("squared_batch_counts_sum", squared_batch_counts_sum.size(), num_genes, "num_dataset_genes");
    const bool selected = !cells.empty();
    const size_t rows = indptr.empty() ? 0 : indptr.size() - 1;
    if (selected) {
        require_length("cell_indices", cells.size(), num_cells, "num_cells");
    } else if (indptr.empty() || num_cells != rows) {
        // Without a selection the serial path visits num_cells rows and the
        // parallel path every row of indptr: both must be the same rows.
        raise_value_error(format("num_cells is %llu but indptr has %zu entries (%zu rows)",
                                 (unsigned long long)num_cells, indptr.size(), rows));
    }

    const fault_names names{"row", format("num_dataset_genes (%u)", num_genes), "cell_indices"};
    const uint32_t T = threads_for(num_threads, num_cells);
    // The split searches the offsets, so they must rise for the threads'
    // ranges to cover every row once.
    if (!selected && T > 1) check_rising(indptr.data(), rows, T, "indptr");
    accumulate_csr<clipped_op>(
        T, num_cells, num_genes, clip_val.data(), names, nnz, rows,
        [&](uint32_t t) {
            if (selected) return block_split(num_cells, t, T);
            auto [r0, r1] = capi::get_thread_offset<I>(indptr.data(), indptr.size(), t, T);
            return range{r0, r1};
        },
        [&](uint64_t i0, uint64_t i1, clipped_op& op) {
            return selected ? visit_cells(data, indices.data(), indptr.data(), nnz, rows, cells.data(), i0, i1,
                                          num_genes, op)
                            : visit_rows(data, indices.data(), indptr.data(), nnz, i0, i1, num_genes, op);
        },
        [] {},
        [&](uint64_t g, const gene_totals& x) {
            write_clipped(clip_val[g], x.s1, x.s2, x.n, batch_counts_sum[g], squared_batch_counts_sum[g]);
        });
    return none();
}

// ===========================================================================================
// clipped_sum_csc
// ===========================================================================================

// One gene's clipped totals; with a mask, only entries of cells whose mask
// byte (indexed by the narrowed cell number) is non-zero are used.
template <class V, class I>
inline fault gene_clipped(const V* data, const I* indices, const I* indptr, size_t nnz, const uint8_t* mask,
                          size_t mask_len, float clip, uint64_t g, uint64_t& s1_out, uint64_t& s2_out,
                          uint64_t& out_out) {
    using U = std::make_unsigned_t<I>;
    if (fault f = falling_span(indptr, g, g)) return f;
    const U s = U(indptr[g]), e = U(indptr[g + 1]);
    uint64_t s1 = 0, s2 = 0, out = 0;
    if (e > s) {
        if (uint64_t(e) > nnz) return range_fault(g, g, int64_t(indptr[g]), int64_t(indptr[g + 1]));
        if (mask_len)
            if (fault f = check_indices<narrow_t>(indices, s, e, mask_len, g)) return f;
        // without branches, as whether an entry is taken or clipped is data
        for (U k = s; k < e; ++k) {
            const uint64_t selected = mask_len == 0 || mask[narrow_t(U(indices[k]))] != 0;
            const uint64_t v = to_u64(data[k]);
            const uint64_t clipped = selected & uint64_t(float(v) > clip);
            const uint64_t kept = v & (0 - (selected & (clipped ^ 1)));
            out += clipped;
            s1 += kept;
            s2 += kept * kept;
        }
    }
    s1_out = s1;
    s2_out = s2;
    out_out = out;
    return {};
}

template <class V, class I>
PyObject* clipped_sum_csc_body(args& a, view<const V> data_) {
    auto indices = a.array<const I>(1);
    auto indptr = a.array<const I>(2);
    auto mask = a.is_none(3) ? view<uint8_t>{} : a.mask<uint8_t>(3);
    auto clip_val = a.array<const float>(4);
    auto batch_counts_sum = a.array<float>(5);
    auto squared_batch_counts_sum = a.array<float>(6);
    const uint32_t num_threads = a.u32(7);

    const V* data = data_.data();
    const size_t nnz = indices.size();
    require_data(data_.size(), nnz);
    require_indptr(indptr.size());
    const uint32_t num_genes = uint32_t(indptr.size() - 1);
    require_length("clip_val", clip_val.size(), num_genes, "the number of genes (len(indptr) - 1)");
    require_length("batch_counts_sum", batch_counts_sum.size(), num_genes, "the number of genes (len(indptr) - 1)");
    require_length("squared_batch_counts_sum", squared_batch_counts_sum.size(), num_genes,
                   "the number of genes (len(indptr) - 1)");
    if (num_genes == 0) raise_empty_work_array("the number of genes (len(indptr) - 1)");

    const fault_names names{"gene", format("the length of cell_mask (%zu)", mask.size()), ""};
    std::vector<uint64_t> sum(num_genes), sum_of_squares(num_genes), out_of_range(num_genes);
    for_each_major(indptr.data(), indptr.size(), num_threads, names, nnz, [&](uint64_t g) {
        return gene_clipped(data, indices.data(), indptr.data(), nnz, mask.data(), mask.size(), clip_val[g], g,
                            sum[g], sum_of_squares[g], out_of_range[g]);
    });
    for (uint32_t g = 0; g < num_genes; ++g)
        write_clipped(clip_val[g], sum[g], sum_of_squares[g], out_of_range[g], batch_counts_sum[g],
                      squared_batch_counts_sum[g]);
    return none();
}

// ===========================================================================================
// module
// ===========================================================================================

// Element types that convert alike (int64 and uint64) share one body.
#define VEXOR_FAMILY(fn)                                                                \
    template <class N, class I>                                                         \
    struct fn##_t {                                                                     \
        static PyObject* call(args& a) {                                                \
            using V = u64_storage<N>;                                                   \
            auto d = a.array<const N>(0);                                               \
            return fn##_body<V, I>(a, view<const V>{reinterpret_cast<const V*>(d.ptr), d.n, {d.n, 0}}); \
        }                                                                               \
    };
VEXOR_FAMILY(gene_mean_and_variance_csr)
VEXOR_FAMILY(gene_mean_and_variance_csc)
VEXOR_FAMILY(clipped_sum_csr)
VEXOR_FAMILY(clipped_sum_csc)
#undef VEXOR_FAMILY

void module_exec(PyObject* m) {
    ref table = capi::import_table(capi::commons_module_name());
    capi::bind_get_thread_offset(table.get());
    add_data_index_family<gene_mean_and_variance_csr_t>(m, "gene_mean_and_variance_csr",
                                             {"data", "indices", "indptr", "cell_indices", "num_cells",
                                              "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads"});
    add_data_index_family<gene_mean_and_variance_csc_t>(m, "gene_mean_and_variance_csc",
                                             {"data", "indices", "indptr", "cell_mask", "num_cells",
                                              "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads"});
    add_data_index_family<clipped_sum_csr_t>(m, "clipped_sum_csr",
                                  {"data", "indices", "indptr", "num_cells", "num_dataset_genes", "cell_indices",
                                   "clip_val", "batch_counts_sum", "squared_batch_counts_sum", "num_threads"});
    add_data_index_family<clipped_sum_csc_t>(m, "clipped_sum_csc",
                                  {"data", "indices", "indptr", "cell_mask", "clip_val", "batch_counts_sum",
                                   "squared_batch_counts_sum", "num_threads"});
}

}  // namespace

VEXOR_DEFINE_MODULE("Per-gene means, variances, stored-entry counts and clipped sums.")
