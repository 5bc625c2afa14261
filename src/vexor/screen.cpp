// screen: per-cell screening metrics (total count, stored entries,
// mitochondrial fraction), mitochondrial keep masks and MALAT1 presence flags
// of a cells-by-genes count matrix, from CSR or CSC.
//
// Counts are converted to unsigned 32-bit integers one by one and summed
// modulo 2^32, so every path and thread count gives the same results. Index
// values that address `mt_genes` or a per-cell array are checked before use:
// a value outside it raises ValueError naming the first offending entry.
#include "cellstats.hpp"
#include "commons.hpp"
#include "core/parallel.hpp"

#include <atomic>
#include <cmath>
#include <vector>

namespace {

using namespace vx;
using namespace vx::cellstats;

// Integer types of one width convert alike (low 32 bits): they share a body.
template <template <class, class> class Body, class N, class I>
PyObject* dispatch_storage(args& a) {
    using V = u32_storage<N>;
    auto d = a.array<const N>(0);
    return Body<V, I>::call(a, view<const V>{reinterpret_cast<const V*>(d.ptr), d.n, {d.n, 0}});
}

inline float fraction(uint32_t mt_sum, uint32_t row_sum) { return float(mt_sum) / float(row_sum); }

// Keep test of a cell: a non-zero total whose fraction does not exceed the maximum.
inline uint8_t keep(uint32_t row_sum, uint32_t mt_sum, float max_mito_fraction) {
    if (row_sum == 0) return 0;
    return max_mito_fraction < fraction(mt_sum, row_sum) ? 0 : 1;
}

// Entries [s, e) of major item `item` lie within the `nnz` entries given,
// and the offsets do not fall.
template <class I>
inline fault check_span(I s, I e, size_t nnz, uint64_t item) {
    if (e < s) return falling_fault(item, item, int64_t(s), int64_t(e));
    if (e > s && (s < 0 || uint64_t(e) > nnz)) return range_fault(item, item, int64_t(s), int64_t(e));
    return {};
}

// ===========================================================================================
// CSR: one cell at a time
// ===========================================================================================

// The flags as a bitset, which stays in the first-level cache while the
// entries stream past.
std::vector<uint64_t> flag_bits(const view<uint8_t>& mt) {
    std::vector<uint64_t> bits((mt.size() + 63) / 64, 0);
    for (size_t g = 0; g < mt.size(); ++g) bits[g >> 6] |= uint64_t(mt[g] != 0) << (g & 63);
    return bits;
}

// Total and mitochondrial sum of row r; the flags are looked up by the
// column of each entry, after checking it against the number of flags.
template <class V, class I>
inline fault row_sums(const V* data, const I* indices, const I* indptr, size_t nnz, const uint64_t* mt, size_t mt_len,
                      uint64_t r, uint32_t& row_sum, uint32_t& mt_sum) {
    using U = std::make_unsigned_t<I>;
    const I s = indptr[r], e = indptr[r + 1];
    uint32_t rs = 0, ms = 0;
    if (fault f = check_span(s, e, nnz, r)) return f;
    if (e > s) {
        // the total vectorises; the flagged part is a scalar pass over the
        // columns, where the bounds check costs a never-taken branch and the
        // flag test is well predicted (few genes are flagged)
        rs = total_u32(data + s, size_t(e - s));
        for (I k = s; k < e; ++k) {
            const U c = U(indices[k]);
            if (c >= mt_len) [[unlikely]]
                return index_fault(r, uint64_t(k), int64_t(indices[k]));
            if ((mt[c >> 6] >> (c & 63)) & 1) ms += to_u32(data[k]);
        }
    }
    row_sum = rs;
    mt_sum = ms;
    return {};
}

template <class V, class I>
struct screen_metrics_csr {
    static PyObject* call(args& a, view<const V> data) {
        auto indices = a.array<const I>(1);
        auto indptr = a.array<const I>(2);
        auto mt = a.mask<uint8_t>(3);
        auto num_counts = a.array<uint32_t>(4);
        auto num_genes_per_cell = a.array<uint32_t>(5);
        auto mito_fraction = a.array<float>(6);
        const uint32_t num_threads = a.u32(7);

        const size_t nnz = indices.size();
        require_data(data.size(), nnz);
        require_indptr(indptr.size());
        const uint32_t rows = uint32_t(indptr.size() - 1);
        require_length("num_counts", num_counts.size(), rows, "the number of cells (len(indptr) - 1)");
        require_length("num_genes_per_cell", num_genes_per_cell.size(), rows, "the number of cells (len(indptr) - 1)");
        require_length("mito_fraction", mito_fraction.size(), rows, "the number of cells (len(indptr) - 1)");

        const fault_names names{"row", format("the length of mt_genes (%zu)", mt.size()), nullptr};
        const std::vector<uint64_t> bits = flag_bits(mt);
        for_each_major(indptr.data(), indptr.size(), num_threads, names, nnz, [&](uint64_t r) -> fault {
            uint32_t rs, ms;
            if (fault f = row_sums(data.data(), indices.data(), indptr.data(), nnz, bits.data(), mt.size(), r, rs, ms))
                return f;
            num_counts[r] = rs;
            num_genes_per_cell[r] = uint32_t(indptr[r + 1]) - uint32_t(indptr[r]);
            mito_fraction[r] = fraction(ms, rs);
            return {};
        });
        return none();
    }
};

template <class V, class I>
struct mito_mask_csr {
    static PyObject* call(args& a, view<const V> data) {
        auto indices = a.array<const I>(1);
        auto indptr = a.array<const I>(2);
        auto mt = a.mask<uint8_t>(3);
        const float max_mito_fraction = a.f32(4);
        auto mito_mask = a.mask<uint8_t>(5);
        const uint32_t num_threads = a.u32(6);

        const size_t nnz = indices.size();
        require_data(data.size(), nnz);
        require_indptr(indptr.size());
        const uint32_t rows = uint32_t(indptr.size() - 1);
        require_length("mito_mask", mito_mask.size(), rows, "the number of cells (len(indptr) - 1)");

        const fault_names names{"row", format("the length of mt_genes (%zu)", mt.size()), nullptr};
        const std::vector<uint64_t> bits = flag_bits(mt);
        for_each_major(indptr.data(), indptr.size(), num_threads, names, nnz, [&](uint64_t r) -> fault {
            uint32_t rs, ms;
            if (fault f = row_sums(data.data(), indices.data(), indptr.data(), nnz, bits.data(), mt.size(), r, rs, ms))
                return f;
            mito_mask[r] = keep(rs, ms, max_mito_fraction);
            return {};
        });
        return none();
    }
};

// ===========================================================================================
// CSC: each gene's entries scattered into per-cell sums
// ===========================================================================================

// Per-cell sums of one thread (or of the serial path), kept together so
// that scattering an entry touches one cache line: the total, the total over
// flagged genes and (for the metrics) the stored entries.
template <bool with_entries>
struct cell_tot {
    uint32_t row, mt, entries;
};
template <>
struct cell_tot<false> {
    uint32_t row, mt;
    static constexpr uint32_t entries = 0;
};
template <bool with_entries>
using cell_sums = std::vector<cell_tot<with_entries>>;

// Adds the entries of gene g to the sums of their cells (cell numbers checked
// against the number of cells first).
template <bool with_entries, class V, class I>
inline fault scatter_gene(const V* data, const I* indices, const I* indptr, size_t nnz, bool flagged, size_t cells,
                          uint64_t g, cell_tot<with_entries>* out) {
    using U = std::make_unsigned_t<I>;
    const I s = indptr[g], e = indptr[g + 1];
    if (fault f = check_span(s, e, nnz, g)) return f;
    if (e == s) return {};
    if (fault f = check_indices<U>(indices, uint64_t(s), uint64_t(e), cells, g)) return f;
    const uint32_t mt_mask = flagged ? ~0u : 0u;
    // the cells are scattered over per-cell sums that may exceed the caches:
    // fetch the sums of an entry a few dozen entries ahead
    constexpr I ahead = 32;
    for (I k = s; k < e; ++k) {
        if (k + ahead < e) __builtin_prefetch(&out[U(indices[k + ahead])], 1);
        cell_tot<with_entries>& x = out[U(indices[k])];
        const uint32_t v = to_u32(data[k]);
        x.row += v;
        x.mt += v & mt_mask;
        if constexpr (with_entries) x.entries += 1;
    }
    return {};
}

// Scatters every gene into per-cell sums, serially (T <= 1) or split by
// stored entries over T threads with one set of sums per thread, then calls
// write(c, row_sum, mt_sum, entries) for every cell. Raises the first fault.
template <bool with_entries, class V, class I, class W>
void csc_cells(const V* data, const view<const I>& indices, const view<const I>& indptr, const uint8_t* mt,
               size_t cells, uint32_t num_threads, const fault_names& names, W&& write) {
    using sums_t = cell_sums<with_entries>;
    const size_t nnz = indices.size();
    const uint32_t genes = uint32_t(indptr.size() - 1);
    auto run = [&](uint64_t g0, uint64_t g1, sums_t& sums) -> fault {
        for (uint64_t g = g0; g < g1; ++g)
            if (fault f = scatter_gene<with_entries>(data, indices.data(), indptr.data(), nnz, mt[g] != 0, cells, g,
                                                     sums.data()))
                return f;
        return {};
    };
    const uint32_t T = threads_for(num_threads, genes);
    if (T <= 1) {
        if (cells == 0) raise_empty_work_array("the number of cells");
        sums_t sums(cells, cell_tot<with_entries>{});
        if (fault f = run(0, genes, sums)) raise_fault(f, names, nnz, genes);
        for (size_t c = 0; c < cells; ++c) write(c, sums[c].row, sums[c].mt, sums[c].entries);
        return;
    }
    // The split searches the offsets, so they must rise for the threads'
    // ranges to cover every gene once.
    check_rising(indptr.data(), genes, T, "indptr");
    std::vector<sums_t> slots(slot_count(T));
    const uint32_t used = run_slots_checked(
        T, [&](uint32_t s) { slots[s].assign(cells, cell_tot<with_entries>{}); },
        [&](uint32_t s, uint32_t t) {
            auto [g0, g1] = capi::get_thread_offset<I>(indptr.data(), indptr.size(), t, T);
            return run(g0, g1, slots[s]);
        },
        [&](const fault& f) { raise_fault(f, names, nnz, genes); });
    reduce_slots(cells, T, [&](uint64_t c) {
        uint32_t rs = 0, ms = 0, en = 0;
        for (uint32_t s = 0; s < used; ++s) {
            rs += slots[s][c].row;
            ms += slots[s][c].mt;
            en += slots[s][c].entries;
        }
        write(c, rs, ms, en);
    });
}

template <class V, class I>
struct screen_metrics_csc {
    static PyObject* call(args& a, view<const V> data) {
        auto indices = a.array<const I>(1);
        auto indptr = a.array<const I>(2);
        auto mt = a.mask<uint8_t>(3);
        auto num_counts = a.array<uint32_t>(4);
        auto num_genes_per_cell = a.array<uint32_t>(5);
        auto mito_fraction = a.array<float>(6);
        const uint32_t num_threads = a.u32(7);

        require_data(data.size(), indices.size());
        require_indptr(indptr.size());
        const size_t cells = num_counts.size();
        if (num_genes_per_cell.size() != cells || mito_fraction.size() != cells)
            raise_value_error(format("num_counts, num_genes_per_cell and mito_fraction must have one length "
                                     "(got %zu, %zu and %zu)",
                                     cells, num_genes_per_cell.size(), mito_fraction.size()));
        require_length("mt_genes", mt.size(), indptr.size() - 1, "the number of genes (len(indptr) - 1)");

        const fault_names names{"gene", format("the number of cells (%zu, the length of num_counts)", cells), nullptr};
        csc_cells<true>(data.data(), indices, indptr, mt.data(), cells, num_threads, names,
                        [&](uint64_t c, uint32_t rs, uint32_t ms, uint32_t en) {
                            num_counts[c] = rs;
                            num_genes_per_cell[c] = en;
                            mito_fraction[c] = fraction(ms, rs);
                        });
        return none();
    }
};

template <class V, class I>
struct mito_mask_csc {
    static PyObject* call(args& a, view<const V> data) {
        auto indices = a.array<const I>(1);
        auto indptr = a.array<const I>(2);
        auto mt = a.mask<uint8_t>(3);
        const float max_mito_fraction = a.f32(4);
        auto mito_mask = a.mask<uint8_t>(5);
        const uint32_t num_threads = a.u32(6);

        require_data(data.size(), indices.size());
        require_indptr(indptr.size());
        require_length("mt_genes", mt.size(), indptr.size() - 1, "the number of genes (len(indptr) - 1)");
        const size_t cells = mito_mask.size();

        const fault_names names{"gene", format("the number of cells (%zu, the length of mito_mask)", cells), nullptr};
        csc_cells<false>(data.data(), indices, indptr, mt.data(), cells, num_threads, names,
                         [&](uint64_t c, uint32_t rs, uint32_t ms, uint32_t) {
                             mito_mask[c] = keep(rs, ms, max_mito_fraction);
                         });
        return none();
    }
};

// ===========================================================================================
// MALAT1 presence flags
// ===========================================================================================

enum class search { bisect, scan, check };

// Whether any of the n indices at p equals `target` (a loop that vectorises).
template <class I>
inline uint8_t holds(const I* p, size_t n, I target) {
    std::make_unsigned_t<I> hit = 0;
    for (size_t j = 0; j < n; ++j) hit |= p[j] == target;
    return uint8_t(hit);
}

// Flags every row of a CSR structure that stores column `target`. The
// bisection relies on sorted rows; the scan stops at the first match; the
// check reads every entry and clears `canonical` (some neighbours not
// strictly increasing) and `sorted` (some neighbours decreasing).
template <search how, class I>
PyObject* malat1_mask(args& a) {
    auto indices = a.array<const I>(0);
    auto indptr = a.array<const I>(1);
    const I target = a.scalar<I>(2);
    auto mask = a.mask<uint8_t>(3);
    const uint32_t num_threads = a.u32(4);

    require_indptr(indptr.size());
    const uint32_t rows = uint32_t(indptr.size() - 1);
    require_length("MALAT1_mask", mask.size(), rows, "the number of cells (len(indptr) - 1)");
    const size_t nnz = indices.size();
    const I* idx = indices.data();

    std::atomic<int> canonical{1}, sorted{1};
    auto row = [&](uint64_t r) -> fault {
        const I s = indptr[r], e = indptr[r + 1];
        if (fault f = check_span(s, e, nnz, r)) return f;
        uint8_t flag = 0;
        if constexpr (how == search::bisect) {
            // Lower bound of `target` in [s, e).
            I first = s;
            uint64_t count = e > s ? uint64_t(e) - uint64_t(s) : 0;
            while (count > 0) {
                const uint64_t half = count / 2;
                if (idx[first + I(half)] < target) {
                    first += I(half) + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
            flag = first != e && idx[first] == target;
        } else if constexpr (how == search::scan) {
            // stops after the first block of entries holding a match
            constexpr I block = 64;
            for (I b = s; b < e && !flag; b += block) flag = holds(idx + b, size_t(std::min<I>(block, e - b)), target);
        } else {
            if (s < e) {
                // flags as integers of the index width, so the loop vectorises
                using U = std::make_unsigned_t<I>;
                U strict = 1, nondecreasing = 1, hit = idx[s] == target;
                for (I j = s + 1; j < e; ++j) {
                    const I prev = idx[j - 1], cur = idx[j];
                    strict &= U(prev < cur);
                    nondecreasing &= U(prev <= cur);
                    hit |= U(cur == target);
                }
                flag = uint8_t(hit);
                if (!strict) canonical.exchange(0, std::memory_order_relaxed);
                if (!nondecreasing) sorted.exchange(0, std::memory_order_relaxed);
            }
        }
        mask[r] = flag;
        return {};
    };
    for_each_major(indptr.data(), indptr.size(), num_threads, fault_names{"row", "", nullptr}, nnz, row);
    if constexpr (how == search::check) {
        ref c = check(boolean(canonical.load() != 0));
        ref s = check(boolean(sorted.load() != 0));
        return check(PyTuple_Pack(2, c.get(), s.get())).release();
    } else {
        return none();
    }
}

// ===========================================================================================
// module
// ===========================================================================================

template <template <class, class> class Body>
void add_family(PyObject* m, const char* name, std::vector<std::string> params) {
    function_builder f(m, name, std::move(params), {0, 1});
    for_each_type(numeric_types{}, [&]<class N>() {
        for_each_type(index_types{}, [&]<class I>() {
            f.add({dtype_v<N>, dtype_v<I>}, dispatch_storage<Body, N, I>);
        });
    });
    f.done();
}

template <search how>
void add_malat1(PyObject* m, const char* name) {
    function_builder f(m, name, {"indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads"}, {0});
    for_each_type(index_types{}, [&]<class I>() { f.add({dtype_v<I>}, malat1_mask<how, I>); });
    f.done();
}

void module_exec(PyObject* m) {
    ref table = capi::import_table(capi::commons_module_name());
    capi::bind_get_thread_offset(table.get());
    add_malat1<search::bisect>(m, "malat1_mask_csr");
    add_malat1<search::check>(m, "malat1_mask_csr_check");
    add_malat1<search::scan>(m, "malat1_mask_csr_scan");
    const std::vector<std::string> mito = {"data", "indices", "indptr", "mt_genes", "max_mito_fraction", "mito_mask",
                                           "num_threads"};
    add_family<mito_mask_csr>(m, "mito_mask_csr", mito);
    add_family<mito_mask_csc>(m, "mito_mask_csc", mito);
    const std::vector<std::string> metrics = {"data",         "indices",           "indptr",
                                              "mt_genes",     "num_counts",        "num_genes_per_cell",
                                              "mito_fraction", "num_threads"};
    add_family<screen_metrics_csr>(m, "screen_metrics_csr", metrics);
    add_family<screen_metrics_csc>(m, "screen_metrics_csc", metrics);
}

}  // namespace

VEXOR_DEFINE_MODULE("Per-cell screening metrics, mitochondrial keep masks and MALAT1 presence flags.")
