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
// given and the number of genes) into `op`. Rows whose end is not above their
// start, by unsigned comparison, contribute nothing.
template <class V, class I, class Op>
inline fault visit_row(const V* data, const I* indices, const I* indptr, size_t nnz, uint32_t num_genes,
                       uint64_t row, uint64_t order, Op& op) {
    using U = std::make_unsigned_t<I>;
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

// Sum, sum of squares and stored-entry count per gene.
struct moments {
    std::vector<uint64_t> sum, sum_of_squares;
    std::vector<uint32_t> count;
    void resize(size_t n) {
        sum.assign(n, 0);
        sum_of_squares.assign(n, 0);
        count.assign(n, 0);
    }
};
struct moments_op {
    uint64_t* sum;
    uint64_t* sq;
    uint32_t* count;
    explicit moments_op(moments& m) : sum(m.sum.data()), sq(m.sum_of_squares.data()), count(m.count.data()) {}
    void operator()(uint32_t g, uint64_t v) {
        sum[g] += v;
        sq[g] += v * v;
        count[g] += 1;
    }
};

// Unclipped sum, unclipped sum of squares and clipped-entry count per gene.
struct clipped {
    std::vector<uint64_t> sum, sum_of_squares, out_of_range;
    void resize(size_t n) {
        sum.assign(n, 0);
        sum_of_squares.assign(n, 0);
        out_of_range.assign(n, 0);
    }
};
struct clipped_op {
    uint64_t* sum;
    uint64_t* sq;
    uint64_t* out;
    const float* clip;
    clipped_op(clipped& c, const float* clip_val)
        : sum(c.sum.data()), sq(c.sum_of_squares.data()), out(c.out_of_range.data()), clip(clip_val) {}
    void operator()(uint32_t g, uint64_t v) {
        if (float(v) > clip[g]) {
            out[g] += 1;
        } else {
            sum[g] += v;
            sq[g] += v * v;
        }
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

// ---- per-slot buffers --------------------------------------------------------------------------

// The buffers of the slots that ran, summed gene by gene over [0, num_genes)
// in a second region; `write(g, totals...)` stores gene g's outputs.
template <class Acc, class Write>
void reduce_slots(std::vector<Acc>& slots, uint32_t used, uint32_t num_genes, uint32_t T, Write&& write) {
    const uint32_t team = std::min(T, slot_count(T));
    run_team(team, [&](uint32_t t) {
        const range r = static_split(num_genes, t, team);
        for (uint64_t g = r.begin; g < r.end; ++g) write(g, slots, used);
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
    const uint64_t n = selected ? num_cells : nnz;
    const uint32_t T = threads_for(num_threads, n);

    auto visit = [&](uint64_t i0, uint64_t i1, moments_op& op) {
        return selected ? visit_cells(data, indices.data(), indptr.data(), nnz, rows, cells.data(), i0, i1, num_genes, op)
                        : visit_entries(data, indices.data(), i0, i1, num_genes, op);
    };

    if (T <= 1) {
        if (num_genes == 0) raise_empty_work_array("num_dataset_genes");
        moments m;
        m.resize(num_genes);
        moments_op op(m);
        if (fault f = visit(0, n, op)) raise_fault(f, names, nnz, rows);
        std::fill(nonzero_count.begin(), nonzero_count.end(), 0u);
        for (uint32_t g = 0; g < num_genes; ++g) {
            mean[g] = k.mean(m.sum[g]);
            var[g] = k.var(m.sum[g], m.sum_of_squares[g]);
            nonzero_count[g] = m.count[g];
        }
        return none();
    }

    std::vector<moments> slots(slot_count(T));
    std::vector<fault> faults;
    stop_state stop;
    uint32_t used;
    {
        nogil unlocked;
        used = run_slots(
            T, stop, faults, [&](uint32_t s) { slots[s].resize(num_genes); },
            [&](uint32_t s, uint32_t t) {
                const range r = block_split(n, t, T);
                moments_op op(slots[s]);
                return visit(r.begin, r.end, op);
            });
    }
    stop.raise_if_failed();
    if (fault f = first_fault(faults)) raise_fault(f, names, nnz, rows);
    if (num_genes > 0) {
        nogil unlocked;
        reduce_slots(slots, used, num_genes, T, [&](uint64_t g, std::vector<moments>& b, uint32_t u) {
            uint64_t s1 = 0, s2 = 0;
            uint32_t c = 0;
            for (uint32_t s = 0; s < u; ++s) {
                s1 += b[s].sum[g];
                s2 += b[s].sum_of_squares[g];
                c += b[s].count[g];
            }
            mean[g] = k.mean(s1);
            var[g] = k.var(s1, s2);
            nonzero_count[g] = c;
        });
    }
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
    const U s = U(indptr[g]), e = U(indptr[g + 1]);
    uint64_t s1 = 0, s2 = 0;
    uint32_t count = 0;
    if (e > s) {
        if (uint64_t(e) > nnz) return range_fault(g, g, int64_t(indptr[g]), int64_t(indptr[g + 1]));
        if (mask_len) {
            if (fault f = check_indices<uint64_t>(indices, s, e, mask_len, g)) return f;
            for (U k = s; k < e; ++k) {
                if (mask[U(indices[k])]) {
                    const uint64_t v = to_u64(data[k]);
                    s1 += v;
                    s2 += v * v;
                    count += 1;
                }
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
    auto genes = [&](uint64_t g0, uint64_t g1) -> fault {
        for (uint64_t g = g0; g < g1; ++g)
            if (fault f = gene_moments(data, indices.data(), indptr.data(), nnz, mask.data(), mask.size(), g, sum[g],
                                       sum_of_squares[g], count[g]))
                return f;
        return {};
    };

    const uint32_t T = threads_for(num_threads, num_genes);
    if (T <= 1) {
        if (fault f = genes(0, num_genes)) raise_fault(f, names, nnz, num_genes);
    } else {
        std::vector<fault> faults;
        stop_state stop;
        {
            nogil unlocked;
            run_slots(
                T, stop, faults, [](uint32_t) {},
                [&](uint32_t, uint32_t t) {
                    auto [g0, g1] = capi::get_thread_offset<I>(indptr.data(), uint64_t(num_genes) + 1, t, T);
                    return genes(g0, g1);
                });
        }
        stop.raise_if_failed();
        if (fault f = first_fault(faults)) raise_fault(f, names, nnz, num_genes);
    }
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
    auto visit = [&](uint64_t i0, uint64_t i1, clipped_op& op) {
        return selected ? visit_cells(data, indices.data(), indptr.data(), nnz, rows, cells.data(), i0, i1, num_genes, op)
                        : visit_rows(data, indices.data(), indptr.data(), nnz, i0, i1, num_genes, op);
    };

    const uint32_t T = threads_for(num_threads, num_cells);
    if (T <= 1) {
        if (num_genes == 0) raise_empty_work_array("num_dataset_genes");
        clipped c;
        c.resize(num_genes);
        clipped_op op(c, clip_val.data());
        if (fault f = visit(0, num_cells, op)) raise_fault(f, names, nnz, rows);
        for (uint32_t g = 0; g < num_genes; ++g)
            write_clipped(clip_val[g], c.sum[g], c.sum_of_squares[g], c.out_of_range[g], batch_counts_sum[g],
                          squared_batch_counts_sum[g]);
        return none();
    }

    std::vector<clipped> slots(slot_count(T));
    std::vector<fault> faults;
    stop_state stop;
    uint32_t used;
    {
        nogil unlocked;
        used = run_slots(
            T, stop, faults, [&](uint32_t s) { slots[s].resize(num_genes); },
            [&](uint32_t s, uint32_t t) {
                clipped_op op(slots[s], clip_val.data());
                if (selected) {
                    const range r = block_split(num_cells, t, T);
                    return visit(r.begin, r.end, op);
                }
                auto [r0, r1] = capi::get_thread_offset<I>(indptr.data(), indptr.size(), t, T);
                return visit(r0, r1, op);
            });
    }
    stop.raise_if_failed();
    if (fault f = first_fault(faults)) raise_fault(f, names, nnz, rows);
    if (num_genes > 0) {
        nogil unlocked;
        reduce_slots(slots, used, num_genes, T, [&](uint64_t g, std::vector<clipped>& b, uint32_t u) {
            uint64_t s1 = 0, s2 = 0, out = 0;
            for (uint32_t s = 0; s < u; ++s) {
                s1 += b[s].sum[g];
                s2 += b[s].sum_of_squares[g];
                out += b[s].out_of_range[g];
            }
            write_clipped(clip_val[g], s1, s2, out, batch_counts_sum[g], squared_batch_counts_sum[g]);
        });
    }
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
    const U s = U(indptr[g]), e = U(indptr[g + 1]);
    uint64_t s1 = 0, s2 = 0, out = 0;
    if (e > s) {
        if (uint64_t(e) > nnz) return range_fault(g, g, int64_t(indptr[g]), int64_t(indptr[g + 1]));
        if (mask_len)
            if (fault f = check_indices<narrow_t>(indices, s, e, mask_len, g)) return f;
        for (U k = s; k < e; ++k) {
            if (mask_len && !mask[narrow_t(U(indices[k]))]) continue;
            const uint64_t v = to_u64(data[k]);
            if (float(v) > clip) {
                out += 1;
            } else {
                s1 += v;
                s2 += v * v;
            }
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
    auto genes = [&](uint64_t g0, uint64_t g1) -> fault {
        for (uint64_t g = g0; g < g1; ++g)
            if (fault f = gene_clipped(data, indices.data(), indptr.data(), nnz, mask.data(), mask.size(), clip_val[g],
                                       g, sum[g], sum_of_squares[g], out_of_range[g]))
                return f;
        return {};
    };

    const uint32_t T = threads_for(num_threads, num_genes);
    if (T <= 1) {
        if (fault f = genes(0, num_genes)) raise_fault(f, names, nnz, num_genes);
    } else {
        std::vector<fault> faults;
        stop_state stop;
        {
            nogil unlocked;
            run_slots(
                T, stop, faults, [](uint32_t) {},
                [&](uint32_t, uint32_t t) {
                    auto [g0, g1] = capi::get_thread_offset<I>(indptr.data(), indptr.size(), t, T);
                    return genes(g0, g1);
                });
        }
        stop.raise_if_failed();
        if (fault f = first_fault(faults)) raise_fault(f, names, nnz, num_genes);
    }
    for (uint32_t g = 0; g < num_genes; ++g)
        write_clipped(clip_val[g], sum[g], sum_of_squares[g], out_of_range[g], batch_counts_sum[g],
                      squared_batch_counts_sum[g]);
    return none();
}

// ===========================================================================================
// module
// ===========================================================================================

template <template <class, class> class Impl>
void add_family(PyObject* m, const char* name, std::vector<std::string> params) {
    function_builder f(m, name, std::move(params), {0, 1});
    for_each_type(numeric_types{}, [&]<class N>() {
        for_each_type(index_types{}, [&]<class I>() { f.add({dtype_v<N>, dtype_v<I>}, Impl<N, I>::call); });
    });
    f.done();
}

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
    add_family<gene_mean_and_variance_csr_t>(m, "gene_mean_and_variance_csr",
                                             {"data", "indices", "indptr", "cell_indices", "num_cells",
                                              "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads"});
    add_family<gene_mean_and_variance_csc_t>(m, "gene_mean_and_variance_csc",
                                             {"data", "indices", "indptr", "cell_mask", "num_cells",
                                              "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads"});
    add_family<clipped_sum_csr_t>(m, "clipped_sum_csr",
                                  {"data", "indices", "indptr", "num_cells", "num_dataset_genes", "cell_indices",
                                   "clip_val", "batch_counts_sum", "squared_batch_counts_sum", "num_threads"});
    add_family<clipped_sum_csc_t>(m, "clipped_sum_csc",
                                  {"data", "indices", "indptr", "cell_mask", "clip_val", "batch_counts_sum",
                                   "squared_batch_counts_sum", "num_threads"});
}

}  // namespace

VEXOR_DEFINE_MODULE("Per-gene means, variances, stored-entry counts and clipped sums.")
