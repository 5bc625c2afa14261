// Column and outer selection: columns of a CSR matrix chosen by a selector
// that may repeat, skip and reorder them (all rows, or the rows of a second
// selector). A count call sizes every output row and turns col_offsets into
// the per-column blocks of col_order; a fill call emits, for each stored entry,
// one output entry per selector position of its column.
#include "selection.hpp"

namespace {

using namespace vx;
using namespace vx::selection;

// ---- count calls ----------------------------------------------------------------------

// Clears col_offsets: serially the whole array, in parallel its first
// `columns` entries (no region for none).
template <class I>
void clear_offsets(view<I> col_offsets, uint64_t columns, uint32_t T) {
    if (T <= 1) {
        std::fill(col_offsets.begin(), col_offsets.end(), I(0));
        return;
    }
    if (columns == 0) return;
    nogil released;
    csrops::for_static_blocks(T, columns, [&](uint32_t, uint64_t begin, uint64_t end) {
        std::fill(col_offsets.begin() + begin, col_offsets.begin() + end, I(0));
    });
}

// col_offsets[c] += 1 for each selector entry c; an entry outside
// [0, len(col_offsets)) raises instead of counting.
template <class W, class I>
void count_multiplicities(const W* sel, bool is_signed, uint64_t n, const char* name, view<I> col_offsets) {
    const uint64_t size = col_offsets.size();
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t c = selector_value(sel[k], is_signed);
        if (c >= size)
            raise_value_error(format("%s[%llu] is %s, outside [0, %llu) of col_offsets", name, (unsigned long long)k,
                                     selector_text(sel[k], is_signed).c_str(), (unsigned long long)size));
        col_offsets[c] += 1;
    }
}

template <class I>
void prefix_sums(view<I> col_offsets, uint64_t columns) {
    for (uint64_t c = 1; c < columns; ++c) col_offsets[c] += col_offsets[c - 1];
}

[[noreturn]] void column_outside(uint64_t j, int64_t col, uint64_t size) {
    raise_value_error(format("Aj[%llu] is %lld, outside [0, %llu) of col_offsets", (unsigned long long)j, (long long)col,
                             (unsigned long long)size));
}

// Output entries of row span sp: the sum of the multiplicities of its columns.
template <class I>
int64_t row_size(const I* Aj, const row_span<I>& sp, const I* mult, uint64_t size) {
    int64_t total = 0;
    for (int64_t j = sp.s; j < sp.e; ++j) {
        const uint64_t c = uint64_t(int64_t(Aj[j]));
        if (c >= size) column_outside(uint64_t(j), int64_t(Aj[j]), size);
        total += int64_t(mult[c]);
    }
    return total;
}

// Bp of a count call: serially one 64-bit running total; in parallel each row's
// size, then a serial sweep that adds them up. `row_of(i)` is the row of A
// behind output row i; `region(body)` runs body(i) for every output row.
template <class I, class RowOf, class Region>
void size_rows(view<const I> Ap, view<const I> Aj, view<const I> col_offsets, view<I> Bp, uint64_t n, uint32_t T,
               const RowOf& row_of, Region&& region) {
    const I* mult = col_offsets.data();
    const uint64_t size = col_offsets.size();
    auto count = [&](uint64_t i) {
        return row_size(Aj.data(), checked_row(Ap.data(), row_of(i), Aj.size()), mult, size);
    };
    Bp[0] = 0;
    if (T <= 1) {
        int64_t total = 0;
        for (uint64_t i = 0; i < n; ++i) {
            total += count(i);
            Bp[i + 1] = fit_index<I>(total);
        }
        return;
    }
    region([&](uint64_t i) { Bp[i + 1] = fit_index<I>(count(i)); });
    int64_t total = n ? int64_t(Bp[1]) : 0;
    for (uint64_t i = 1; i < n; ++i) {
        total += int64_t(Bp[i + 1]);
        Bp[i + 1] = fit_index<I>(total);
    }
}

// The selector's entries are the total of col_offsets; it must fit the index type.
template <class I>
void check_count_total(const char* name, uint64_t n) {
    if (n > uint64_t(std::numeric_limits<I>::max()))
        raise(PyExc_OverflowError, format("%s has %llu entries, more than the index type %s can count",
                                          name, (unsigned long long)n, index_name<I>()));
}

// col_offsets has one entry per column of A: a longer table would let
// selector entries and columns of A beyond the stated count be counted in
// entries that only the serial path clears.
inline void require_exact_columns(uint64_t size, const char* what, uint32_t columns) {
    if (size != columns)
        raise_value_error(format("col_offsets has %llu entries but %s is %u", (unsigned long long)size, what, columns));
}

template <class I>
view<const I> read_only(view<I> v) {
    return view<const I>{v.ptr, v.n, {v.shape[0], v.shape[1]}};
}

// Sizes the rows of csr_column_index1. The parallel sizing divides the n_row
// rows that are sized (the first n_row + 1 offsets of Ap), so it never writes
// past Bp[n_row].
template <class I>
void column_rows(view<const I> Ap, view<const I> Aj, view<I> col_offsets, view<I> Bp, uint32_t n_row, uint32_t T) {
    size_rows(Ap, Aj, read_only(col_offsets), Bp, n_row, T, [](uint64_t i) { return i; }, [&](auto&& body) {
        csrops::region reg;
        unlocked(reg, [&] { csrops::row_range_region<false>(T, Ap.data(), uint64_t(n_row) + 1, reg, body); });
    });
}

template <class S, class I>
PyObject* column_index1(args& a) {
    const uint32_t n_idx = a.u32(0);
    auto col_idxs = a.array_or_none<const S>(1);
    const uint32_t n_row = a.u32(2);
    const uint32_t n_col = a.u32(3);
    auto Ap = a.array_or_none<const I>(4);
    auto Aj = a.array_or_none<const I>(5);
    auto col_offsets = a.array_or_none<I>(6);
    auto Bp = a.array_or_none<I>(7);
    const uint32_t num_threads = a.u32(8);
    require_length("col_idxs", col_idxs.size(), n_idx, format("n_idx = %u", n_idx).c_str());
    check_count_total<I>("the column selector", n_idx);
    require_length("col_offsets", col_offsets.size(), n_col, format("n_col = %u", n_col).c_str());
    require_exact_columns(col_offsets.size(), "n_col", n_col);
    require_length("Ap", Ap.size(), uint64_t(n_row) + 1, format("n_row = %u", n_row).c_str());
    require_length("Bp", Bp.size(), uint64_t(n_row) + 1, format("n_row = %u", n_row).c_str());

    const uint32_t T = threads_for(num_threads, n_row);
    require_row_offsets(Ap.data(), 0, n_row, Aj.size(), T);
    clear_offsets(col_offsets, n_col, T);
    using W = std::make_unsigned_t<S>;
    count_multiplicities(reinterpret_cast<const W*>(col_idxs.data()), std::is_signed_v<S>, n_idx, "col_idxs",
                         col_offsets);
    column_rows(Ap, Aj, col_offsets, Bp, n_row, T);
    prefix_sums(col_offsets, n_col);
    return none();
}

// Sizes the rows of csr_outer_index1: output row i is row row_indices[i] of A.
template <class W, class I>
void outer_rows(view<const I> Ap, view<const I> Aj, view<I> col_offsets, view<I> Bp, const W* rows, bool is_signed,
                uint64_t n, uint32_t T) {
    const selector_rows<W> row_of{rows, is_signed, Ap.size() ? Ap.size() - 1 : 0, "row_indices"};
    size_rows(Ap, Aj, read_only(col_offsets), Bp, n, T, row_of, [&](auto&& body) {
        csrops::region reg;
        unlocked(reg, [&] { csrops::static_region<false>(T, n, reg, body); });
    });
}

template <class S, class S2, class I>
PyObject* outer_index1(args& a) {
    auto row_indices = a.array_or_none<const S>(0);
    auto col_indices = a.array_or_none<const S2>(1);
    const uint32_t num_columns = a.u32(2);
    auto Ap = a.array_or_none<const I>(3);
    auto Aj = a.array_or_none<const I>(4);
    auto col_offsets = a.array_or_none<I>(5);
    auto Bp = a.array_or_none<I>(6);
    const uint32_t num_threads = a.u32(7);
    const uint64_t n = row_indices.size();
    check_count_total<I>("col_indices", col_indices.size());
    require_length("col_offsets", col_offsets.size(), num_columns, format("num_columns = %u", num_columns).c_str());
    require_exact_columns(col_offsets.size(), "num_columns", num_columns);
    require_length("Bp", Bp.size(), n + 1, format("%llu selected rows", (unsigned long long)n).c_str());

    const uint32_t T = threads_for(num_threads, n);
    clear_offsets(col_offsets, num_columns, T);
    using W2 = std::make_unsigned_t<S2>;
    count_multiplicities(reinterpret_cast<const W2*>(col_indices.data()), std::is_signed_v<S2>, col_indices.size(),
                         "col_indices", col_offsets);
    using W = std::make_unsigned_t<S>;
    outer_rows(Ap, Aj, col_offsets, Bp, reinterpret_cast<const W*>(row_indices.data()), std::is_signed_v<S>, n, T);
    prefix_sums(col_offsets, num_columns);
    return none();
}

// ---- fill calls ----------------------------------------------------------------------

[[noreturn]] void block_outside(uint64_t c, int64_t start, int64_t end, uint64_t order_size) {
    raise_value_error(format("col_offsets gives column %llu the block [%lld, %lld) but col_order has %llu entries",
                             (unsigned long long)c, (long long)start, (long long)end, (unsigned long long)order_size));
}

// The emission of stored entries [j0, j1) from the cursor on, as a plain loop
// over unaliased arrays (the stores into bj and bx cannot change the table or
// the selector reads). Entry j in column c gives one output entry per
// selector position col_order[start, end) of c, all with the word ax[j].
// Never writes at or past `limit`: overrun() is called first.
template <class I, class P, class Overrun>
int64_t emit_entries(const I* __restrict aj, const P* __restrict ax, const I* __restrict off, uint64_t size,
                     const int64_t* __restrict order, uint64_t order_size, uint64_t j0, uint64_t j1,
                     I* __restrict bj, P* __restrict bx, int64_t cursor, int64_t limit, Overrun&& overrun) {
    for (uint64_t j = j0; j < j1; ++j) {
        const uint64_t c = uint64_t(int64_t(aj[j]));
        if (c >= size) [[unlikely]]
            column_outside(j, int64_t(aj[j]), size);
        const int64_t start = c ? int64_t(off[c - 1]) : 0, end = int64_t(off[c]);
        if (start < end) {
            if (start < 0 || uint64_t(end) > order_size) [[unlikely]]
                block_outside(c, start, end, order_size);
            if (end - start > limit - cursor) [[unlikely]]
                overrun();
            const P x = ax[j];
            bj[cursor] = I(order[start]);
            bx[cursor] = x;
            ++cursor;
            for (int64_t k = start + 1; k < end; ++k, ++cursor) {
                bj[cursor] = I(order[k]);
                bx[cursor] = x;
            }
        }
    }
    return cursor;
}

// The emission of the fill calls, over A, col_order and col_offsets.
template <class I, class P>
struct emitter {
    view<const int64_t> col_order;
    view<const I> col_offsets, Ap, Aj;
    view<const P> Ax;
    view<I> Bj;
    view<P> Bx;

    // Emits the stored entries [j0, j1) in storage order from the cursor on:
    // each one gives an output entry per selector position of its column.
    // Never writes at or past `limit`.
    template <class Overrun>
    int64_t entries(uint64_t j0, uint64_t j1, int64_t cursor, int64_t limit, Overrun&& overrun) const {
        return emit_entries(Aj.data(), Ax.data(), col_offsets.data(), col_offsets.size(), col_order.data(),
                            col_order.size(), j0, j1, Bj.data(), Bx.data(), cursor, limit, overrun);
    }
    // Output row k made of the stored entries of row r of A, in the slots
    // [Bp[k], Bp[k + 1]).
    void row(uint64_t k, uint64_t r, const I* Bp, uint64_t room) const {
        const row_span<I> sp = checked_row(Ap.data(), r, std::min(Aj.size(), Ax.size()));
        int64_t begin, end;
        checked_slots(Bp, k, room, begin, end);
        const int64_t cursor =
            sp.e > sp.s ? entries(uint64_t(sp.s), uint64_t(sp.e), begin, end, [&] { slots_overrun(k, end - begin); })
                        : begin;
        if (cursor != end) slots_mismatch(k, cursor - begin, end - begin);
    }
};

template <class I, class P>
emitter<I, P> read_emitter(args& a, int col_order, int col_offsets, int Ap) {
    emitter<I, P> e;
    e.col_order = a.array_or_none<const int64_t>(col_order);
    e.col_offsets = a.array_or_none<const I>(col_offsets);
    (void)a.scalar<I>(col_offsets + 1);  // nnz, converted here in argument order
    e.Ap = a.array_or_none<const I>(Ap);
    e.Aj = a.array_or_none<const I>(Ap + 1);
    e.Ax = a.array_or_none<const P>(Ap + 2);
    return e;
}

void require_rows(uint64_t ap_len) {
    if (ap_len == 0) raise_value_error("Ap has 0 entries but needs at least 1");
}

template <class I, class P>
PyObject* column_index2(args& a) {
    emitter<I, P> e = read_emitter<I, P>(a, 0, 1, 3);
    const I nnz = a.scalar<I>(2);
    auto Bp = a.array_or_none<I>(6);
    e.Bj = a.array_or_none<I>(7);
    e.Bx = a.array_or_none<P>(8);
    const uint32_t num_threads = a.u32(9);
    require_rows(e.Ap.size());
    const uint64_t rows = e.Ap.size() - 1;
    // Both paths visit the entries [0, nnz): the serial one by nnz, the
    // parallel one by the rows of Ap.
    if (e.Ap[0] != 0) raise_value_error(format("Ap[0] is %lld, not 0", (long long)e.Ap[0]));
    if (nnz != e.Ap[rows])
        raise_value_error(format("nnz is %lld but Ap[%llu] is %lld", (long long)nnz, (unsigned long long)rows,
                                 (long long)e.Ap[rows]));
    const uint32_t T = threads_for(num_threads, rows);
    require_row_offsets(e.Ap.data(), 0, rows, std::min(e.Aj.size(), e.Ax.size()), T);
    require_column_blocks(e.col_offsets.data(), e.col_offsets.size(), e.col_order.size(), T);
    if (T <= 1) {
        // Storage order over all nnz entries with one cursor; the emission reads
        // neither Ap (only checked above) nor Bp.
        if (nnz <= 0) return none();
        require_length("Aj", e.Aj.size(), uint64_t(nnz), format("nnz = %lld", (long long)nnz).c_str());
        require_length("Ax", e.Ax.size(), uint64_t(nnz), format("nnz = %lld", (long long)nnz).c_str());
        const int64_t room = int64_t(std::min(e.Bj.size(), e.Bx.size()));
        // Checks for signals after every 2^20 entries.
        constexpr uint64_t period = uint64_t(1) << 20;
        int64_t cursor = 0;
        for (uint64_t j = 0; j < uint64_t(nnz); j += period) {
            const uint64_t end = std::min(uint64_t(nnz), j + period);
            cursor = e.entries(j, end, cursor, room, [&] { cursor_overrun(uint64_t(room)); });
            if (end - j == period) check_signals();
        }
        return none();
    }
    require_length("Bp", Bp.size(), rows + 1, format("%llu rows of A", (unsigned long long)rows).c_str());
    check_offsets(Bp.data(), rows, T, "Bp");
    const uint64_t room = require_output(e.Bj.size(), e.Bx.size(), Bp.data(), rows);
    csrops::region reg;
    unlocked(reg, [&] {
        csrops::row_range_region<true>(T, e.Ap.data(), e.Ap.size(), reg, [&](uint64_t i) { e.row(i, i, Bp.data(), room); });
    });
    return none();
}

template <class W, class I, class P>
PyObject* outer_index2_kernel(const W* rows, bool is_signed, uint64_t n, args& a) {
    emitter<I, P> e = read_emitter<I, P>(a, 1, 2, 4);
    auto Bp = a.array_or_none<I>(7);
    e.Bj = a.array_or_none<I>(8);
    e.Bx = a.array_or_none<P>(9);
    const uint32_t num_threads = a.u32(10);
    require_rows(e.Ap.size());
    const uint32_t T = threads_for(num_threads, e.Ap.size() - 1);
    if (n == 0) return none();
    require_column_blocks(e.col_offsets.data(), e.col_offsets.size(), e.col_order.size(), T);
    require_length("Bp", Bp.size(), n + 1, format("%llu selected rows", (unsigned long long)n).c_str());
    check_offsets(Bp.data(), n, T, "Bp");
    const uint64_t room = require_output(e.Bj.size(), e.Bx.size(), Bp.data(), n);
    const selector_rows<W> row_of{rows, is_signed, e.Ap.size() - 1, "row_indices"};
    auto body = [&](uint64_t i) { e.row(i, row_of(i), Bp.data(), room); };
    if (T <= 1) {
        for (uint64_t i = 0; i < n; ++i) {
            body(i);
            if (poll_due(i)) check_signals();
        }
        return none();
    }
    csrops::region reg;
    unlocked(reg, [&] { csrops::static_region<true>(T, n, reg, body); });
    return none();
}

template <class S, class I, class P>
PyObject* outer_index2(args& a) {
    auto row_indices = a.array_or_none<const S>(0);
    using W = std::make_unsigned_t<S>;
    return outer_index2_kernel<W, I, P>(reinterpret_cast<const W*>(row_indices.data()), std::is_signed_v<S>,
                                        row_indices.size(), a);
}

void add_columns(PyObject* m) {
    {
        function_builder f(m, "csr_column_index1",
                           {"n_idx", "col_idxs", "n_row", "n_col", "Ap", "Aj", "col_offsets", "Bp", "num_threads"}, {1, 4});
        for_each_type(selector_types{}, [&]<class S>() {
            for_each_type(index_types{}, [&]<class I>() { f.add({dtype_v<S>, dtype_v<I>}, column_index1<S, I>); });
        });
        f.resolve(csrops::resolve_first).done();
    }
    {
        function_builder f(m, "csr_column_index2",
                           {"col_order", "col_offsets", "nnz", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads"}, {1, 5});
        for_each_type(index_types{}, [&]<class I>() {
            for_each_type(position_types{}, [&]<class P>() { f.add({dtype_v<I>, dtype_v<P>}, column_index2<I, P>); });
        });
        f.resolve(csrops::resolve_first).done();
    }
    {
        function_builder f(m, "csr_outer_index1",
                           {"row_indices", "col_indices", "num_columns", "Ap", "Aj", "col_offsets", "Bp", "num_threads"},
                           {0, 1, 3});
        for_each_type(selector_types{}, [&]<class S>() {
            for_each_type(selector_types{}, [&]<class S2>() {
                for_each_type(index_types{}, [&]<class I>() {
                    f.add({dtype_v<S>, dtype_v<S2>, dtype_v<I>}, outer_index1<S, S2, I>);
                });
            });
        });
        f.resolve(csrops::resolve_first).done();
    }
    {
        function_builder f(m, "csr_outer_index2",
                           {"row_indices", "col_order", "col_offsets", "nnz", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx",
                            "num_threads"},
                           {0, 2, 6});
        for_each_type(selector_types{}, [&]<class S>() {
            for_each_type(index_types{}, [&]<class I>() {
                for_each_type(position_types{}, [&]<class P>() {
                    f.add({dtype_v<S>, dtype_v<I>, dtype_v<P>}, outer_index2<S, I, P>);
                });
            });
        });
        f.resolve(csrops::resolve_first).done();
    }
}

VEXOR_MODULE_PART(42, add_columns);

}  // namespace
