// Submatrix selection: the rows [ir0, ir1) and columns [ic0, ic1) of a CSR
// matrix, as a count call (row offsets Bp) and a fill call (Bj, Bx). Rows are
// shared out by stored entries over the slice of Ap that covers them.
#include "selection.hpp"

#include <algorithm>

namespace {

using namespace vx;
using namespace vx::selection;

enum class count_mode { scan, check, sorted };

// Entries of cols[0, n) inside [lo, hi), by a branch-free sum that vectorises.
template <class I>
int64_t window_count(const I* __restrict cols, int64_t n, I lo, I hi) {
    int64_t c = 0;
    for (int64_t j = 0; j < n; ++j) c += (cols[j] >= lo) & (cols[j] < hi);
    return c;
}

// Column minus ic0: a column inside the window gives a value in
// [0, ic1 - ic0), computed without signed overflow.
template <class I>
inline I shifted(I col, I ic0) {
    using U = std::make_unsigned_t<I>;
    return I(U(col) - U(ic0));
}

// bj[i] = aj[i] - ic0 and bx[i] = ax[i] for i < n: a selected run, or a row
// wholly inside the window.
template <class I, class P>
void copy_run(const I* __restrict aj, const P* __restrict ax, int64_t n, I ic0, I* __restrict bj, P* __restrict bx) {
    for (int64_t i = 0; i < n; ++i) bj[i] = shifted(aj[i], ic0);
    if (n > 0) std::memcpy(bx, ax, size_t(n) * sizeof(P));
}

// Writes the window entries of aj[0, n) (and their ax words) to bj and bx in
// order, for a row known to select `selected` of them. Branch-free: every
// entry is stored at the next slot, which moves on only for a selected one, so
// a store never reaches past slot `selected` - 1 and the loop ends with the
// last selected entry.
template <class I, class P>
void compact_window(const I* __restrict aj, const P* __restrict ax, int64_t n, I ic0, I ic1, I* __restrict bj,
                    P* __restrict bx, int64_t selected) {
    int64_t c = 0;
    for (int64_t j = 0; j < n && c < selected; ++j) {
        const I col = aj[j];
        bj[c] = shifted(col, ic0);
        bx[c] = ax[j];
        c += (col >= ic0) & (col < ic1);
    }
}

// The arguments every submatrix call shares, converted in argument order and
// checked before anything is written.
template <class I>
struct block {
    view<const I> Ap, Aj;
    I ir0, ir1, ic0, ic1;
    uint32_t n;  // selected rows

    const I* rows() const { return Ap.data() + ir0; }
    row_span<I> row(uint64_t k) const { return checked_row(Ap.data(), uint64_t(ir0) + k, Aj.size()); }
    // [p0, p1): the window's run of a sorted row, by two lower-bound searches.
    std::pair<int64_t, int64_t> run(const row_span<I>& r) const {
        if (r.e <= r.s) return {r.s, r.s};
        const I* b = Aj.data() + r.s;
        const I* end = Aj.data() + r.e;
        const I* p0 = std::lower_bound(b, end, ic0);
        const I* p1 = p0 == end ? end : std::lower_bound(p0, end, ic1);
        return {r.s + (p0 - b), r.s + (p1 - b)};
    }
    // Selected entries of a row, counted by a branch-free sum.
    int64_t count(const row_span<I>& r) const { return window_count(Aj.data() + r.s, r.size(), ic0, ic1); }
    // Prefetch of the column words of selected row k (if it exists), for the
    // bisections of the sorted calls: a row's probes otherwise wait on one
    // memory access after another.
    void prefetch_row(uint64_t k) const {
        if (k >= n) return;
        const int64_t s = int64_t(Ap[uint64_t(ir0) + k]), e = int64_t(Ap[uint64_t(ir0) + k + 1]);
        if (s >= 0 && e > s && uint64_t(e) <= Aj.size()) prefetch_run(Aj.data() + s, e - s, 32);
    }
};

// Row rows ahead whose column words the sorted calls prefetch.
constexpr uint64_t prefetch_distance = 4;

template <class I>
block<I> read_block(args& a, int first_scalar, view<const I> Ap, view<const I> Aj) {
    block<I> b{Ap, Aj, a.scalar<I>(first_scalar), a.scalar<I>(first_scalar + 1), a.scalar<I>(first_scalar + 2),
               a.scalar<I>(first_scalar + 3), 0};
    return b;
}

template <class I>
void check_block(block<I>& b) {
    if (b.ir0 < 0 || b.ir1 < b.ir0)
        raise_value_error(format("the selected rows need 0 <= ir0 <= ir1, got ir0 = %lld and ir1 = %lld",
                                 (long long)b.ir0, (long long)b.ir1));
    require_length("Ap", b.Ap.size(), uint64_t(b.ir1) + 1, format("ir1 = %lld", (long long)b.ir1).c_str());
    b.n = uint32_t(uint64_t(b.ir1) - uint64_t(b.ir0));
}

template <class I, count_mode mode>
PyObject* submatrix_count(args& a) {
    a.u32(0);  // n_row, n_col: converted and range-tested only
    a.u32(1);
    auto Ap = a.array_or_none<const I>(2);
    auto Aj = a.array_or_none<const I>(3);
    block<I> b = read_block<I>(a, 4, Ap, Aj);
    auto Bp = a.array_or_none<I>(8);
    const uint32_t num_threads = a.u32(9);
    check_block(b);
    const uint32_t n = b.n;
    require_length("Bp", Bp.size(), uint64_t(n) + 1, format("a selection of %u rows", n).c_str());
    const uint32_t T = threads_for(num_threads, n);
    require_row_offsets(Ap.data(), uint64_t(b.ir0), n, Aj.size(), T);

    form_flags flags;
    bool not_canonical = false, not_sorted = false;
    auto row_count = [&](uint64_t k) -> int64_t {
        const row_span<I> r = b.row(k);
        if constexpr (mode == count_mode::sorted) {
            b.prefetch_row(k + prefetch_distance);
            auto [p0, p1] = b.run(r);
            return p1 - p0;
        } else {
            if constexpr (mode == count_mode::check) {
                bool nc, ns;
                pair_test(Aj.data() + r.s, r.size(), nc, ns);
                not_canonical |= nc;
                not_sorted |= ns;
            }
            return b.count(r);
        }
    };
    constexpr bool poll = mode != count_mode::sorted;

    Bp[0] = 0;
    if (T <= 1) {
        int64_t total = 0;
        for (uint64_t k = 0; k < n; ++k) {
            total += row_count(k);
            Bp[k + 1] = fit_index<I>(total);
            if (poll && poll_due(k)) check_signals();
        }
        if constexpr (mode == count_mode::check) flags.clear(not_canonical, not_sorted);
    } else {
        csrops::region reg;
        unlocked(reg, [&] {
            csrops::row_range_region<poll>(T, b.rows(), uint64_t(n) + 1, reg, [&](uint64_t k) {
                if constexpr (mode == count_mode::check) {
                    // Each thread clears the shared flags for its own rows.
                    const row_span<I> r = b.row(k);
                    bool nc, ns;
                    pair_test(Aj.data() + r.s, r.size(), nc, ns);
                    flags.clear(nc, ns);
                    Bp[k + 1] = I(b.count(r));
                } else {
                    Bp[k + 1] = I(row_count(k));
                }
            });
        });
        int64_t total = int64_t(Bp[1]);
        for (uint64_t k = 2; k <= n; ++k) {
            total += int64_t(Bp[k]);
            Bp[k] = fit_index<I>(total);
        }
    }
    if constexpr (mode == count_mode::check) return flags.result();
    return none();
}

template <class I, class P, bool sorted>
PyObject* submatrix_fill(args& a) {
    a.u32(0);
    a.u32(1);
    auto Ap = a.array_or_none<const I>(2);
    auto Aj = a.array_or_none<const I>(3);
    auto Ax = a.array_or_none<const P>(4);
    block<I> b = read_block<I>(a, 5, Ap, Aj);
    auto Bp = a.array_or_none<I>(9);
    auto Bj = a.array_or_none<I>(10);
    auto Bx = a.array_or_none<P>(11);
    const uint32_t num_threads = a.u32(12);
    check_block(b);
    const uint32_t n = b.n;
    // Rows are read from Aj and Ax alike.
    const uint64_t entries = std::min(Aj.size(), Ax.size());
    b.Aj.n = entries;
    if (n == 0) return none();
    const uint32_t T = threads_for(num_threads, n);
    require_row_offsets(Ap.data(), uint64_t(b.ir0), n, entries, T);

    const I ic0 = b.ic0, ic1 = b.ic1;
    // Writes the selected entries of row k from slot c on, never at or past
    // `limit` (a row with more calls overrun() before it writes); returns the
    // next slot.
    auto fill_row = [&, ic0, ic1](uint64_t k, int64_t c, int64_t limit, auto&& overrun) -> int64_t {
        const row_span<I> r = b.row(k);
        const I* const aj = Aj.data();
        const P* const ax = Ax.data();
        if constexpr (sorted) {
            b.prefetch_row(k + prefetch_distance);
            auto [p0, p1] = b.run(r);
            if (p1 - p0 > limit - c) overrun();
            copy_run(aj + p0, ax + p0, p1 - p0, ic0, Bj.data() + c, Bx.data() + c);
            return c + (p1 - p0);
        } else {
            const int64_t selected = b.count(r);
            if (selected > limit - c) overrun();
            if (selected == 0) return c;
            // From the first selected entry on: a contiguous run (as in a sorted
            // row) is copied as a block, anything else compacted.
            const I* const row = aj + r.s;
            const int64_t len = r.size();
            int64_t p = 0;
            while (p < len && !(row[p] >= ic0 && row[p] < ic1)) ++p;
            if (selected <= len - p && window_count(row + p, selected, ic0, ic1) == selected)
                copy_run(row + p, ax + r.s + p, selected, ic0, Bj.data() + c, Bx.data() + c);
            else
                compact_window(row + p, ax + r.s + p, len - p, ic0, ic1, Bj.data() + c, Bx.data() + c, selected);
            return c + selected;
        }
    };
    constexpr bool poll = !sorted;

    if (T <= 1) {
        // One slot counter across all rows; Bp is not read.
        const int64_t room = int64_t(std::min(Bj.size(), Bx.size()));
        int64_t c = 0;
        for (uint64_t k = 0; k < n; ++k) {
            c = fill_row(k, c, room, [&] { cursor_overrun(uint64_t(room)); });
            if (poll && poll_due(k)) check_signals();
        }
        return none();
    }
    require_length("Bp", Bp.size(), uint64_t(n) + 1, format("a selection of %u rows", n).c_str());
    check_offsets(Bp.data(), n, T, "Bp");
    const uint64_t room = require_output(Bj.size(), Bx.size(), Bp.data(), n);
    csrops::region reg;
    unlocked(reg, [&] {
        csrops::row_range_region<poll>(T, b.rows(), uint64_t(n) + 1, reg, [&](uint64_t k) {
            int64_t begin, end;
            checked_slots(Bp.data(), k, room, begin, end);
            const int64_t c = fill_row(k, begin, end, [&] { slots_overrun(k, end - begin); });
            if (c != end) slots_mismatch(k, c - begin, end - begin);
        });
    });
    return none();
}

void add_submatrix(PyObject* m) {
    const std::vector<std::string> count_params = {"n_row", "n_col", "Ap", "Aj", "ir0", "ir1", "ic0", "ic1", "Bp",
                                                   "num_threads"};
    const std::vector<std::string> fill_params = {"n_row", "n_col", "Ap", "Aj", "Ax", "ir0", "ir1",
                                                  "ic0", "ic1", "Bp", "Bj", "Bx", "num_threads"};
    auto count = [&]<count_mode mode>(const char* name) {
        function_builder f(m, name, count_params, {2});
        for_each_type(index_types{}, [&]<class I>() { f.add({dtype_v<I>}, submatrix_count<I, mode>); });
        f.resolve(csrops::resolve_first).done();
    };
    count.operator()<count_mode::scan>("get_csr_submatrix1");
    count.operator()<count_mode::check>("get_csr_submatrix1_check");
    count.operator()<count_mode::sorted>("get_csr_submatrix1_sorted");
    auto fill = [&]<bool sorted>(const char* name) {
        function_builder f(m, name, fill_params, {2, 4});
        for_each_type(index_types{}, [&]<class I>() {
            for_each_type(position_types{}, [&]<class P>() {
                f.add({dtype_v<I>, dtype_v<P>}, submatrix_fill<I, P, sorted>);
            });
        });
        f.resolve(csrops::resolve_first).done();
    };
    fill.operator()<false>("get_csr_submatrix2");
    fill.operator()<true>("get_csr_submatrix2_sorted");
}

VEXOR_MODULE_PART(40, add_submatrix);

}  // namespace
