// Format checks, index sorting and zero elimination of CSR matrices:
// csr_has_canonical_format, csr_has_sorted_indices, csr_sort_indices and
// csr_eliminate_zeros.
//
// Every row these kernels read lies inside the arrays passed: the format
// checks judge a row that reaches outside `Aj` (or starts at a negative
// offset) as failing, and the two kernels that write check every row they
// will touch before the first write.
#include "../core/checks.hpp"
#include "frame.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

namespace {

using namespace vx;

template <class I>
void require_ap(size_t ap_len, uint32_t n_row, bool exact) {
    const uint64_t need = uint64_t(n_row) + 1;
    if (exact ? ap_len != need : ap_len < need)
        raise_value_error(format("Ap has %zu entries but n_row + 1 is %llu", ap_len, (unsigned long long)need));
}

struct row_spans {
    bool disjoint;   // rows of two or more entries share no entry
    uint64_t total;  // entries in all rows read, counted with repeats
};

// Every row that will be read, [start, Ap[i+1]) with start = Ap[i] (or 0 for
// row 0 when `row0_at_zero`), must lie inside [0, limit) unless it is empty or
// reversed (such rows are not read). Rows are disjoint whenever Ap does not
// decrease; where it does, later rows may read entries again.
template <class I>
row_spans require_rows_inside(const I* Ap, uint32_t n_row, bool row0_at_zero, uint64_t limit, const char* what) {
    row_spans s{true, 0};
    I reached = 0;
    for (uint64_t i = 0; i < n_row; ++i) {
        const I b = (i == 0 && row0_at_zero) ? I(0) : Ap[i], e = Ap[i + 1];
        if (b >= e) continue;
        if (b < 0 || uint64_t(e) > limit)
            raise_value_error(format("row %llu spans Ap offsets [%lld, %lld), outside %s of %llu entries",
                                     (unsigned long long)i, (long long)b, (long long)e, what,
                                     (unsigned long long)limit));
        const uint64_t len = uint64_t(e - b);
        s.total = len > UINT64_MAX - s.total ? UINT64_MAX : s.total + len;  // saturates
        if (e - b >= 2) {
            s.disjoint = s.disjoint && b >= reached;
            reached = std::max(reached, e);
        }
    }
    return s;
}

// ---- format checks -------------------------------------------------------------------------

// True when some a[k+1] < a[k] (Strict: a[k+1] <= a[k]) for k in [0, n - 1).
// Reduced branch-free over blocks, so the compiler vectorises it; the scan
// ends at the first block that holds a descent.
template <bool Strict, class I>
inline bool has_descent(const I* a, uint64_t n) {
    constexpr uint64_t block = 256;
    for (uint64_t b = 0; b + 1 < n; b += block) {
        const uint64_t e = std::min(n - 1, b + block);
        unsigned bad = 0;  // an integer accumulator lets the compiler vectorise the scan
        for (uint64_t k = b; k < e; ++k) {
            if constexpr (Strict)
                bad |= unsigned(a[k + 1] <= a[k]);
            else
                bad |= unsigned(a[k + 1] < a[k]);
        }
        if (bad) return true;
    }
    return false;
}

// Row i of a canonical matrix: offsets inside [0, len(Aj)], not decreasing,
// column indices strictly increasing.
template <class I>
inline bool canonical_row_fails(const I* Ap, const I* Aj, uint64_t aj_len, uint64_t i) {
    const I b = Ap[i], e = Ap[i + 1];
    if (e < b || b < 0 || uint64_t(e) > aj_len) return true;
    return has_descent<true>(Aj + b, uint64_t(e - b));
}

// Row i with sorted indices: a row of two or more entries has non-decreasing
// column indices; a row with offsets outside [0, len(Aj)] fails; the order of
// the offsets is not judged otherwise.
template <class I>
inline bool sorted_row_fails(const I* Ap, const I* Aj, uint64_t aj_len, uint64_t i) {
    const I b = Ap[i], e = Ap[i + 1];
    if (b < 0 || e < 0 || uint64_t(b) > aj_len || uint64_t(e) > aj_len) return true;
    return e - b >= 2 && has_descent<false>(Aj + b, uint64_t(e - b));
}

template <class I, bool (*row_fails)(const I*, const I*, uint64_t, uint64_t)>
PyObject* format_check(args& a) {
    const uint32_t n_row = a.u32(0);
    auto Ap = a.array<const I>(1);
    auto Aj = a.array<const I>(2);
    const uint32_t num_threads = a.u32(3);
    require_ap<I>(Ap.size(), n_row, false);
    const uint64_t aj_len = Aj.size();
    const uint32_t T = csrops::threads_for(num_threads, n_row);
    if (T <= 1) {
        for (uint64_t i = 0; i < n_row; ++i)
            if (row_fails(Ap.data(), Aj.data(), aj_len, i)) return boolean(false);
        return boolean(true);
    }
    csrops::flag result(1);
    csrops::region reg;
    {
        nogil unlocked;
        csrops::static_region<false>(T, n_row, reg, [&](uint64_t i) {
            if (row_fails(Ap.data(), Aj.data(), aj_len, i)) {
                result.clear();
                reg.record([] { return boolean(false); });
            }
        });
    }
    if (PyObject* r = reg.finish()) return r;
    return boolean(result.get());
}

// ---- csr_sort_indices: sorting two arrays as one ------------------------------------------

template <class K, class P>
struct iter_tuple_value {
    K key;
    P position;
};

// A (key, position) pair naming one element of each array. Assignment writes
// through to both arrays; swap exchanges both; ordering compares keys alone.
template <class K, class P>
struct iter_tuple_ref {
    K* key;
    P* position;

    operator iter_tuple_value<K, P>() const { return {*key, *position}; }
    iter_tuple_ref& operator=(const iter_tuple_value<K, P>& v) {
        *key = v.key;
        *position = v.position;
        return *this;
    }
    iter_tuple_ref& operator=(const iter_tuple_ref& o) {
        *key = *o.key;
        *position = *o.position;
        return *this;
    }
    friend void swap(iter_tuple_ref a, iter_tuple_ref b) {
        std::swap(*a.key, *b.key);
        std::swap(*a.position, *b.position);
    }
};

template <class K, class P>
inline K key_of(const iter_tuple_ref<K, P>& r) { return *r.key; }
template <class K, class P>
inline K key_of(const iter_tuple_value<K, P>& v) { return v.key; }

template <class A, class B>
inline auto operator<(const A& a, const B& b) -> decltype(key_of(a) < key_of(b)) { return key_of(a) < key_of(b); }

// IterTuple: a random-access iterator over a key array and a position array
// that advances both pointers alike.
template <class K, class P>
class IterTuple {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = iter_tuple_value<K, P>;
    using reference = iter_tuple_ref<K, P>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;

    IterTuple() = default;
    IterTuple(K* k, P* p) : k_(k), p_(p) {}

    reference operator*() const { return {k_, p_}; }
    reference operator[](difference_type n) const { return {k_ + n, p_ + n}; }
    IterTuple& operator++() { ++k_, ++p_; return *this; }
    IterTuple& operator--() { --k_, --p_; return *this; }
    IterTuple operator++(int) { IterTuple t = *this; ++*this; return t; }
    IterTuple operator--(int) { IterTuple t = *this; --*this; return t; }
    IterTuple& operator+=(difference_type n) { k_ += n, p_ += n; return *this; }
    IterTuple& operator-=(difference_type n) { k_ -= n, p_ -= n; return *this; }
    friend IterTuple operator+(IterTuple it, difference_type n) { return it += n; }
    friend IterTuple operator+(difference_type n, IterTuple it) { return it += n; }
    friend IterTuple operator-(IterTuple it, difference_type n) { return it -= n; }
    friend difference_type operator-(const IterTuple& a, const IterTuple& b) { return a.k_ - b.k_; }
    friend bool operator==(const IterTuple& a, const IterTuple& b) { return a.k_ == b.k_; }
    friend bool operator!=(const IterTuple& a, const IterTuple& b) { return a.k_ != b.k_; }
    friend bool operator<(const IterTuple& a, const IterTuple& b) { return a.k_ < b.k_; }
    friend bool operator>(const IterTuple& a, const IterTuple& b) { return a.k_ > b.k_; }
    friend bool operator<=(const IterTuple& a, const IterTuple& b) { return a.k_ <= b.k_; }
    friend bool operator>=(const IterTuple& a, const IterTuple& b) { return a.k_ >= b.k_; }

  private:
    K* k_ = nullptr;
    P* p_ = nullptr;
};

// Sorts the rows of [first, end) by column index, each position moving with
// its column index. Rows already in order (and reversed rows) are left as
// they are.
template <class I, class P>
inline void sort_rows(const I* Ap, I* Aj, P* Ax, uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i) {
        const I b = Ap[i], e = Ap[i + 1];
        if (e < b || e - b < 2) continue;  // a reversed row is left as it is; short rows are sorted
        if (!has_descent<false>(Aj + b, uint64_t(e - b))) continue;  // already in order: one cheap pass
        std::sort(IterTuple<I, P>(Aj + b, Ax + b), IterTuple<I, P>(Aj + e, Ax + e));
    }
}

template <class I, class P>
PyObject* csr_sort_indices(args& a) {
    const uint32_t n_row = a.u32(0);
    auto Ap = a.array<const I>(1);
    auto Aj = a.array<I>(2);
    auto Ax = a.array<P>(3);
    const uint32_t num_threads = a.u32(4);
    require_ap<I>(Ap.size(), n_row, true);
    require_rows_inside(Ap.data(), n_row, false, std::min<uint64_t>(Aj.size(), Ax.size()), "Aj and Ax");
    const uint32_t T = csrops::threads_for(num_threads, n_row);
    // Rows that overlap (where Ap falls) would be sorted into each other.
    if (n_row > 0) check_offsets(Ap.data(), n_row, T, "Ap");
    if (T <= 1) {
        sort_rows(Ap.data(), Aj.data(), Ax.data(), 0, n_row);
        return none();
    }
    {
        nogil unlocked;
        csrops::for_row_ranges(T, Ap.data(), Ap.size(), [&](uint32_t, uint64_t first, uint64_t end) {
            sort_rows(Ap.data(), Aj.data(), Ax.data(), first, end);
        });
    }
    return none();
}

// ---- csr_eliminate_zeros ----------------------------------------------------------------------

// Shared by value types of one word size: W is the value's word, Float says
// whether the word holds an IEEE float (zero when every bit but the sign is 0,
// so +0.0 and -0.0 go and NaN stays) or an integer (zero when all bits are 0).
template <class I, class W, bool Float>
void eliminate_zeros_words(uint32_t n_row, I* Ap, I* Aj, W* Ax) {
    I nnz = 0, row_start = 0;
    for (uint64_t i = 0; i < n_row; ++i) {
        const I row_end = Ap[i + 1];
        for (I j = row_start; j < row_end; ++j) {
            const W w = Ax[j];
            const bool zero = Float ? W(w << 1) == 0 : w == 0;
            if (!zero) {
                Aj[nnz] = Aj[j];
                Ax[nnz] = w;
                ++nnz;
            }
        }
        Ap[i + 1] = nnz;
        row_start = row_end;
    }
}

template <class I, class N>
PyObject* csr_eliminate_zeros(args& a) {
    const uint32_t n_row = a.u32(0);
    (void)a.u32(1);  // n_col: converted, not used
    auto Ap = a.array<I>(2);
    auto Aj = a.array<I>(3);
    auto Ax = a.array<N>(4);
    require_ap<I>(Ap.size(), n_row, false);
    const uint64_t limit = std::min<uint64_t>(Aj.size(), Ax.size());
    // The kept entries are written one after the other from position 0: where
    // Ap decreases, rows read entries again and could write past the end.
    const uint64_t total = require_rows_inside(Ap.data(), n_row, true, limit, "Aj and Ax").total;
    if (total > limit || total > uint64_t(std::numeric_limits<I>::max()))
        raise_value_error(format("the rows of Ap hold %llu entries in all, more than Aj and Ax hold (%llu)",
                                 (unsigned long long)total, (unsigned long long)limit));
    using W = std::conditional_t<sizeof(N) == 4, uint32_t, uint64_t>;
    eliminate_zeros_words<I, W, std::is_floating_point_v<N>>(n_row, Ap.data(), Aj.data(), reinterpret_cast<W*>(Ax.data()));
    return none();
}

void add_format(PyObject* m) {
    const std::vector<std::string> check_params = {"n_row", "Ap", "Aj", "num_threads"};
    {
        function_builder f(m, "csr_has_canonical_format", check_params, {1});
        f.add({dtype::i32}, format_check<int32_t, canonical_row_fails<int32_t>>)
            .add({dtype::i64}, format_check<int64_t, canonical_row_fails<int64_t>>)
            .done();
    }
    {
        function_builder f(m, "csr_has_sorted_indices", check_params, {1});
        f.add({dtype::i32}, format_check<int32_t, sorted_row_fails<int32_t>>)
            .add({dtype::i64}, format_check<int64_t, sorted_row_fails<int64_t>>)
            .done();
    }
    {
        function_builder f(m, "csr_sort_indices", {"n_row", "Ap", "Aj", "Ax", "num_threads"}, {1, 3});
        for_each_type(index_types{}, [&]<class I>() {
            for_each_type(position_types{}, [&]<class P>() { f.add({dtype_v<I>, dtype_v<P>}, csr_sort_indices<I, P>); });
        });
        f.done();
    }
    {
        function_builder f(m, "csr_eliminate_zeros", {"n_row", "n_col", "Ap", "Aj", "Ax"}, {2, 4});
        for_each_type(index_types{}, [&]<class I>() {
            for_each_type(numeric_types{}, [&]<class N>() { f.add({dtype_v<I>, dtype_v<N>}, csr_eliminate_zeros<I, N>); });
        });
        f.done();
    }
}

const module_part part(20, add_format);

}  // namespace
