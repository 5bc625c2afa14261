// Shared pieces of the selection kernels (submatrix, row, column and outer
// selection), on top of the kernel frame: 64-bit count totals, the row-form
// flags, and the bounds checks that keep every read and write inside the
// caller's arrays.
#pragma once
#include "../core/checks.hpp"
#include "frame.hpp"

#include <limits>
#include <cstring>
#include <type_traits>

namespace vx::selection {

using csrops::poll_due;

template <class I>
inline const char* index_name() {
    return sizeof(I) == 4 ? "int32" : "int64";
}

// A count total of a selection, accumulated in 64 bits, as the index type.
template <class I>
inline I fit_index(int64_t total) {
    if (total > int64_t(std::numeric_limits<I>::max()))
        raise(PyExc_OverflowError, format("the selection has %lld stored entries, more than the index type %s can hold",
                                          (long long)total, index_name<I>()));
    return I(total);
}

// Bounds of the stored entries [s, e) of one row of A, checked against the
// arrays that are read with them. A row whose end equals its start is empty
// and reads nothing; a row whose end lies below its start is refused.
template <class I>
struct row_span {
    int64_t s, e;
    int64_t size() const { return e > s ? e - s : 0; }
};
template <class I>
inline row_span<I> checked_row(const I* Ap, uint64_t r, uint64_t entries) {
    const int64_t s = int64_t(Ap[r]), e = int64_t(Ap[r + 1]);
    if (e > s && (s < 0 || uint64_t(e) > entries))
        raise_value_error(format("row %llu of A spans entries [%lld, %lld) but A has %llu stored entries", (unsigned long long)r,
                                 (long long)s, (long long)e, (unsigned long long)entries));
    if (e < s)
        raise_value_error(format("row %llu of A has Ap[%llu] = %lld greater than Ap[%llu] = %lld",
                                 (unsigned long long)r, (unsigned long long)r, (long long)s,
                                 (unsigned long long)(r + 1), (long long)e));
    return {s, e};
}

// The rows [first, first + n) of A, whose offsets are known to rise from a
// non-negative start, lie inside `entries` stored entries; otherwise the
// first row that reaches past them is refused as checked_row refuses it.
template <class I>
inline void require_rows_inside(const I* Ap, uint64_t first, uint64_t n, uint64_t entries) {
    if (n == 0 || uint64_t(Ap[first + n]) <= entries) return;
    uint64_t r = first;
    while (uint64_t(Ap[r + 1]) <= entries) ++r;
    checked_row(Ap, r, entries);
}

// The offsets [Ap[first], Ap[first + n]] of n rows of A rise from a
// non-negative start and stay inside `entries` stored entries: checked in
// one pass before a kernel reads the rows (and writes anything).
template <class I>
inline void require_row_offsets(const I* Ap, uint64_t first, uint64_t n, uint64_t entries, uint32_t T) {
    if (n == 0) return;
    check_offsets_at(Ap, first, n, T, "Ap");
    require_rows_inside(Ap, first, n, entries);
}

// col_offsets of a fill call: the ends of the per-column blocks of col_order,
// rising from a non-negative first end to at most len(col_order).
template <class I>
inline void require_column_blocks(const I* col_offsets, uint64_t columns, uint64_t order_size, uint32_t T) {
    if (columns == 0) return;
    check_offsets(col_offsets, columns - 1, T, "col_offsets");
    const int64_t last = int64_t(col_offsets[columns - 1]);
    if (uint64_t(last) > order_size)
        raise_value_error(format("col_offsets[%llu] is %lld but col_order has %llu entries",
                                 (unsigned long long)(columns - 1), (long long)last, (unsigned long long)order_size));
}

// The output slots [Bp[k], Bp[k + 1]) of output row k, checked to lie in the
// output arrays (`room` entries) and not to be inverted.
template <class I>
inline void checked_slots(const I* Bp, uint64_t k, uint64_t room, int64_t& begin, int64_t& end) {
    begin = int64_t(Bp[k]);
    end = int64_t(Bp[k + 1]);
    if (begin < 0 || end < begin || uint64_t(end) > room)
        raise_value_error(format("Bp[%llu] = %lld and Bp[%llu] = %lld do not give output row %llu a slot range inside "
                                 "Bj and Bx (%llu entries)",
                                 (unsigned long long)k, (long long)begin, (unsigned long long)(k + 1), (long long)end,
                                 (unsigned long long)k, (unsigned long long)room));
}

[[noreturn]] inline void slots_mismatch(uint64_t k, int64_t need, int64_t have) {
    raise_value_error(format("Bp does not match the selection: output row %llu has %lld entries but Bp gives it %lld slots",
                             (unsigned long long)k, (long long)need, (long long)have));
}
[[noreturn]] inline void slots_overrun(uint64_t k, int64_t have) {
    raise_value_error(format("Bp does not match the selection: output row %llu has more entries than the %lld slots Bp "
                             "gives it",
                             (unsigned long long)k, (long long)have));
}
[[noreturn]] inline void cursor_overrun(uint64_t room) {
    raise_value_error(format("Bj and Bx have room for %llu entries but the selection has more", (unsigned long long)room));
}

inline void require_length(const char* name, uint64_t have, uint64_t need, const char* what) {
    if (have < need)
        raise_value_error(format("%s has %llu entries but %s needs %llu", name, (unsigned long long)have, what,
                                 (unsigned long long)need));
}

// Bj and Bx must hold Bp[n] entries; returns the room both have.
template <class I>
inline uint64_t require_output(uint64_t bj_len, uint64_t bx_len, const I* Bp, uint64_t n) {
    const int64_t total = int64_t(Bp[n]);
    if (total > 0 && uint64_t(total) > bj_len)
        raise_value_error(format("Bj has %llu entries but Bp[%llu] is %lld", (unsigned long long)bj_len,
                                 (unsigned long long)n, (long long)total));
    if (total > 0 && uint64_t(total) > bx_len)
        raise_value_error(format("Bx has %llu entries but Bp[%llu] is %lld", (unsigned long long)bx_len,
                                 (unsigned long long)n, (long long)total));
    return std::min(bj_len, bx_len);
}

// A selector word as an unsigned 64-bit number; negative values of a signed
// selector type become the largest number, so they fail every bound test.
template <class W>
inline uint64_t selector_value(W word, bool is_signed) {
    using SW = std::make_signed_t<W>;
    if (is_signed && SW(word) < 0) return UINT64_MAX;
    return uint64_t(word);
}

// A selector word as the caller wrote it, for messages.
template <class W>
inline std::string selector_text(W word, bool is_signed) {
    return is_signed ? format("%lld", (long long)std::make_signed_t<W>(word)) : format("%llu", (unsigned long long)word);
}

// Row numbers of a selector array `name` of W words, each checked to be a
// row of A (`rows` rows).
template <class W>
struct selector_rows {
    const W* words;
    bool is_signed;
    uint64_t rows;
    const char* name;
    uint64_t operator()(uint64_t k) const {
        const uint64_t r = selector_value(words[k], is_signed);
        if (r >= rows)
            raise_value_error(format("%s[%llu] is %s, not a row of A (Ap has %llu rows)", name, (unsigned long long)k,
                                     selector_text(words[k], is_signed).c_str(), (unsigned long long)rows));
        return r;
    }
    // The row of selector entry k, or UINT64_MAX when it is not a row of A;
    // never raises (for prefetching ahead).
    uint64_t peek(uint64_t k) const {
        const uint64_t r = selector_value(words[k], is_signed);
        return r < rows ? r : UINT64_MAX;
    }
};

// Runs a region with the interpreter lock released, then (lock held again)
// raises the first error recorded in it.
template <class F>
inline void unlocked(csrops::region& reg, F&& run) {
    {
        nogil released;
        run();
    }
    reg.finish();
}

// The pair of row-form flags reported by the _check kernels. On the parallel
// path threads clear them with atomic exchanges.
struct form_flags {
    csrops::flag canonical{1}, sorted{1};
    void clear(bool not_canonical, bool not_sorted) {
        if (not_canonical) canonical.clear();
        if (not_sorted) sorted.clear();
    }
    PyObject* result() const {
        return check(Py_BuildValue("(OO)", canonical.get() ? Py_True : Py_False, sorted.get() ? Py_True : Py_False))
            .release();
    }
};

// Prefetch of the first `lines` cache lines of [p, p + n) elements, to be read
// soon: rows visited one after another at scattered places are otherwise
// fetched one dependent miss at a time.
template <class T>
inline void prefetch_run(const T* p, int64_t n, int lines) {
    const char* b = reinterpret_cast<const char*>(p);
    const int64_t bytes = n * int64_t(sizeof(T));
    for (int64_t o = 0, i = 0; o < bytes && i < lines; o += 64, ++i) __builtin_prefetch(b + o);
}

// Pair test of one row: any consecutive columns p, q with p >= q (not
// canonical) or p > q (not sorted).
// Accumulated in integers rather than bools, which keeps the loop vectorisable.
template <class I>
inline void pair_test(const I* __restrict cols, int64_t n, bool& not_canonical, bool& not_sorted) {
    unsigned ge = 0, gt = 0;
    for (int64_t j = 1; j < n; ++j) {
        ge |= unsigned(cols[j - 1] >= cols[j]);
        gt |= unsigned(cols[j - 1] > cols[j]);
    }
    not_canonical = ge != 0;
    not_sorted = gt != 0;
}

}  // namespace vx::selection
