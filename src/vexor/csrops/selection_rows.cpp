// Row selection and slicing: whole rows of a CSR matrix, named by a selector
// array or by a range start:stop:step, copied as blocks into the caller's Bj
// and Bx at the offsets Bp the caller computed.
#include "selection.hpp"

namespace {

using namespace vx;
using namespace vx::selection;

// The arrays every row selection shares.
template <class I, class P>
struct row_copy {
    view<const I> Ap, Aj;
    view<const P> Ax;
    view<I> Bp, Bj;
    view<P> Bx;
    uint64_t rows_of_a() const { return Ap.size() ? Ap.size() - 1 : 0; }

    // Stored entries [s, e) of row r of A, checked against Aj and Ax.
    row_span<I> span(uint64_t r) const { return checked_row(Ap.data(), r, std::min(Aj.size(), Ax.size())); }
    void copy(const row_span<I>& sp, int64_t dest) const {
        const size_t len = size_t(sp.e - sp.s);
        if (len == 0) return;
        std::memcpy(Bj.data() + dest, Aj.data() + sp.s, len * sizeof(I));
        std::memcpy(Bx.data() + dest, Ax.data() + sp.s, len * sizeof(P));
    }
};

template <class I, class P>
row_copy<I, P> read_arrays(args& a, int first) {
    row_copy<I, P> c;
    c.Ap = a.array_or_none<const I>(first);
    c.Aj = a.array_or_none<const I>(first + 1);
    c.Ax = a.array_or_none<const P>(first + 2);
    c.Bp = a.array_or_none<I>(first + 3);
    c.Bj = a.array_or_none<I>(first + 4);
    c.Bx = a.array_or_none<P>(first + 5);
    return c;
}

// Row numbers of a slice: start + k * step in 32-bit arithmetic, read as an
// unsigned 32-bit number.
struct slice_rows {
    int32_t start, step;
    uint64_t rows;
    uint64_t operator()(uint64_t k) const {
        const uint32_t r = uint32_t(start) + uint32_t(k) * uint32_t(step);
        if (r >= rows)
            raise_value_error(format("the slice reaches row %lld, not a row of A (Ap has %llu rows)",
                                     (long long)int32_t(r), (unsigned long long)rows));
        return r;
    }
    uint64_t peek(uint64_t k) const {
        const uint32_t r = uint32_t(start) + uint32_t(k) * uint32_t(step);
        return r < rows ? r : UINT64_MAX;
    }
};

// Selected rows ahead of the one being copied that are prefetched: the offsets
// of the row 2 * distance ahead, the words of the row `distance` ahead (its
// offsets fetched a round before). Scattered rows are otherwise fetched one
// dependent miss after another.
constexpr uint64_t row_prefetch_distance = 4;

template <class I, class P, class Rows>
inline void prefetch_rows(const row_copy<I, P>& c, const Rows& row_of, uint64_t k, uint64_t n) {
    const uint64_t far = k + 2 * row_prefetch_distance, near = k + row_prefetch_distance;
    if (far < n) {
        const uint64_t r = row_of.peek(far);
        if (r != UINT64_MAX) __builtin_prefetch(c.Ap.data() + r);
    }
    if (near < n) {
        const uint64_t r = row_of.peek(near);
        if (r == UINT64_MAX) return;
        const int64_t s = int64_t(c.Ap[r]), e = int64_t(c.Ap[r + 1]);
        if (s < 0 || e <= s || uint64_t(e) > std::min(c.Aj.size(), c.Ax.size())) return;
        prefetch_run(c.Aj.data() + s, e - s, 16);
        prefetch_run(c.Ax.data() + s, e - s, 16);
    }
}

// The selection of n rows given by `row_of`, serially with one write cursor or
// in parallel at the offsets Bp. `form` adds the pair test and returns the
// flags.
template <class I, class P, class Rows>
PyObject* select_rows(const row_copy<I, P>& c, uint64_t n, const Rows& row_of, bool form, uint32_t num_threads) {
    form_flags flags;
    const uint32_t T = threads_for(num_threads, n);
    if (T <= 1) {
        const int64_t room = int64_t(std::min(c.Bj.size(), c.Bx.size()));
        int64_t dest = 0;
        bool not_canonical = false, not_sorted = false;
        for (uint64_t k = 0; k < n; ++k) {
            prefetch_rows(c, row_of, k, n);
            const row_span<I> sp = c.span(row_of(k));
            if (form) {
                bool nc, ns;
                pair_test(c.Aj.data() + sp.s, sp.e - sp.s, nc, ns);
                not_canonical |= nc;
                not_sorted |= ns;
            }
            if (sp.e - sp.s > room - dest) cursor_overrun(uint64_t(room));
            c.copy(sp, dest);
            dest += sp.e - sp.s;
            if (poll_due(k)) check_signals();
        }
        flags.clear(not_canonical, not_sorted);
    } else {
        require_length("Bp", c.Bp.size(), n + 1, format("a selection of %llu rows", (unsigned long long)n).c_str());
        check_offsets(c.Bp.data(), n, T, "Bp");
        const uint64_t room = require_output(c.Bj.size(), c.Bx.size(), c.Bp.data(), n);
        csrops::region reg;
        unlocked(reg, [&] {
            csrops::static_region<true>(T, n, reg, [&](uint64_t k) {
                prefetch_rows(c, row_of, k, n);
                const row_span<I> sp = c.span(row_of(k));
                if (form) {
                    bool nc, ns;
                    pair_test(c.Aj.data() + sp.s, sp.e - sp.s, nc, ns);
                    flags.clear(nc, ns);
                }
                int64_t begin, end;
                checked_slots(c.Bp.data(), k, room, begin, end);
                if (end - begin != sp.e - sp.s) slots_mismatch(k, sp.e - sp.s, end - begin);
                c.copy(sp, begin);
            });
        });
    }
    return form ? flags.result() : none();
}

template <class S, class I, class P>
PyObject* row_index(args& a, bool form) {
    const uint32_t n = a.u32(0);
    auto rows = a.array_or_none<const S>(1);
    row_copy<I, P> c = read_arrays<I, P>(a, 2);
    const uint32_t num_threads = a.u32(8);
    require_length("rows", rows.size(), n, format("n_row_idx = %u", n).c_str());
    using W = std::make_unsigned_t<S>;
    const selector_rows<W> row_of{reinterpret_cast<const W*>(rows.data()), std::is_signed_v<S>, c.rows_of_a(), "rows"};
    return select_rows(c, n, row_of, form, num_threads);
}

// Number of rows of start:stop:step, in signed 32-bit arithmetic with
// truncating division.
uint32_t num_iterations(int32_t start, int32_t stop, int32_t step) {
    int64_t n = 0;
    if (start < stop && step > 0)
        n = int64_t(int32_t(uint32_t(stop) - uint32_t(start) - 1u + uint32_t(step))) / step;
    else if (start > stop && step < 0)
        n = int64_t(int32_t(uint32_t(start) - uint32_t(stop) - 1u - uint32_t(step))) / -int64_t(step);
    return n > 0 ? uint32_t(n) : 0;
}

// Every row the slice reaches must be a row of A; negative row numbers are
// left to the row-by-row handling.
void check_slice_rows(int32_t start, int32_t step, uint32_t n, uint64_t rows) {
    if (n == 0) return;
    const int64_t first = start, last = int64_t(start) + int64_t(n - 1) * step;
    const int64_t hi = std::max(first, last);
    if (hi >= 0 && uint64_t(hi) >= rows)
        raise_value_error(format("the slice reaches row %lld but Ap has %llu rows", (long long)hi,
                                 (unsigned long long)rows));
}

template <class I, class P>
PyObject* row_slice(args& a, bool form) {
    const int32_t start = a.i32(0), stop = a.i32(1), step = a.i32(2);
    row_copy<I, P> c = read_arrays<I, P>(a, 3);
    const uint32_t num_threads = a.u32(9);
    const uint32_t n = num_iterations(start, stop, step);
    check_slice_rows(start, step, n, c.rows_of_a());
    if (form || threads_for(num_threads, n) > 1)
        return select_rows(c, n, slice_rows{start, step, c.rows_of_a()}, form, num_threads);

    // Serial csr_row_slice: the row numbers come from the interpreter's range
    // and are converted one by one, so a zero step and a negative row raise
    // the interpreter's own errors. Signals are checked by row number.
    ref range = check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "iii", start, stop, step));
    ref it = check(PyObject_GetIter(range.get()));
    const int64_t room = int64_t(std::min(c.Bj.size(), c.Bx.size()));
    const uint64_t rows = c.rows_of_a();
    int64_t dest = 0;
    const slice_rows ahead{start, step, rows};
    for (uint64_t k = 0; PyObject* item = PyIter_Next(it.get()); ++k) {
        ref owned(item);
        prefetch_rows(c, ahead, k, n);
        const uint32_t r = to_u32(item);
        if (r >= rows)
            raise_value_error(format("the slice reaches row %u, not a row of A (Ap has %llu rows)", r,
                                     (unsigned long long)rows));
        const row_span<I> sp = c.span(r);
        if (sp.e - sp.s > room - dest) cursor_overrun(uint64_t(room));
        c.copy(sp, dest);
        dest += sp.e - sp.s;
        if (poll_due(r)) check_signals();
    }
    if (PyErr_Occurred()) raise_already_set();
    return none();
}

template <class S, class I, class P, bool check>
PyObject* row_index_entry(args& a) {
    return row_index<S, I, P>(a, check);
}
template <class I, class P, bool check>
PyObject* row_slice_entry(args& a) {
    return row_slice<I, P>(a, check);
}

void add_rows(PyObject* m) {
    const std::vector<std::string> index_params = {"n_row_idx", "rows", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx",
                                                   "num_threads"};
    const std::vector<std::string> slice_params = {"start", "stop", "step", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx",
                                                   "num_threads"};
    auto index = [&]<bool check>(const char* name) {
        function_builder f(m, name, index_params, {1, 2, 4});
        for_each_type(selector_types{}, [&]<class S>() {
            for_each_type(index_types{}, [&]<class I>() {
                for_each_type(position_types{}, [&]<class P>() {
                    f.add({dtype_v<S>, dtype_v<I>, dtype_v<P>}, row_index_entry<S, I, P, check>);
                });
            });
        });
        f.resolve(csrops::resolve_first).done();
    };
    index.operator()<false>("csr_row_index");
    index.operator()<true>("csr_row_index_check");
    auto slice = [&]<bool check>(const char* name) {
        function_builder f(m, name, slice_params, {3, 5});
        for_each_type(index_types{}, [&]<class I>() {
            for_each_type(position_types{}, [&]<class P>() {
                f.add({dtype_v<I>, dtype_v<P>}, row_slice_entry<I, P, check>);
            });
        });
        f.resolve(csrops::resolve_first).done();
    };
    slice.operator()<false>("csr_row_slice");
    slice.operator()<true>("csr_row_slice_check");
}

VEXOR_MODULE_PART(41, add_rows);

}  // namespace
