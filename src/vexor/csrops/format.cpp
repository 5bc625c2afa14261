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

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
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
    const uint32_t T = threads_for(num_threads, n_row);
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

// ---- csr_sort_indices: sorting a row's (column, position) pairs in place -------------------
//
// Short rows are sorted by rank (below). Longer ones by an in-place radix
// sort (American flag sort) on the bits in which the row's columns differ: a
// pass counts the entries of each digit value, then moves every pair to its
// digit's bucket along cycles of swaps; buckets of more than `small_limit`
// pairs are sorted again on the next lower digit, smaller ones by rank while
// they are in cache. Nothing is allocated: counts and rank buffers live on
// the stack. Pairs with equal columns end in no particular order.

constexpr uint32_t small_limit = 16;  // a multiple of the keys in a vector
constexpr unsigned max_digit_bits = 11;

#if defined(__AVX2__)
// Vectors of 4- or 8-byte words: the lanes of the vector that starts at
// element `first` that lie below n, and loads and stores of those lanes
// alone (the others are neither read nor written).
template <class T>
inline __m256i lanes_below(uint32_t first, uint32_t n) {
    if constexpr (sizeof(T) == 4)
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n)),
                                  _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(int(first))));
    else
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_add_epi64(_mm256_setr_epi64x(0, 1, 2, 3), _mm256_set1_epi64x(first)));
}
template <class T>
inline __m256i load_lanes(const T* p, __m256i m) {
    if constexpr (sizeof(T) == 4)
        return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), m);
    else
        return _mm256_maskload_epi64(reinterpret_cast<const long long*>(p), m);
}
template <class T>
inline void store_lanes(T* p, __m256i m, __m256i v) {
    if constexpr (sizeof(T) == 4)
        _mm256_maskstore_epi32(reinterpret_cast<int*>(p), m, v);
    else
        _mm256_maskstore_epi64(reinterpret_cast<long long*>(p), m, v);
}
#endif

// Short runs are sorted by rank: each pair goes straight to its place,
// counted without branches as the number of keys below its own plus the
// number of equal keys before it, through a buffer on the stack. Unlike an
// insertion sort it costs no mispredicted branch per pair. The keys are
// compared a vector at a time, padded with the largest key (a pad never
// counts: it is below no key, and equal keys count only before).
template <class K, class P>
[[gnu::always_inline]] inline void rank_sort(K* __restrict k, P* __restrict p, uint64_t n) {
    alignas(32) K keys[small_limit];
    alignas(32) K sk[small_limit];
    alignas(32) P sp[small_limit];
#if defined(__AVX2__)
    constexpr uint32_t lanes = 32 / sizeof(K), vectors = small_limit / lanes;
    const uint32_t m = uint32_t(n);
    __m256i v[vectors], index[vectors];
    for (uint32_t w = 0; w < vectors; ++w) {
        const __m256i inside = lanes_below<K>(w * lanes, m);
        const __m256i pad = sizeof(K) == 4 ? _mm256_set1_epi32(int32_t(std::numeric_limits<K>::max()))
                                           : _mm256_set1_epi64x(int64_t(std::numeric_limits<K>::max()));
        v[w] = w * lanes < m ? _mm256_blendv_epi8(pad, load_lanes(k + w * lanes, inside), inside) : pad;
        _mm256_store_si256(reinterpret_cast<__m256i*>(keys) + w, v[w]);
        index[w] = sizeof(K) == 4 ? _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(int(w * lanes)))
                                  : _mm256_add_epi64(_mm256_setr_epi64x(0, 1, 2, 3), _mm256_set1_epi64x(int64_t(w * lanes)));
    }
    for (uint32_t i = 0; i < m; ++i) {
        const K ki = keys[i];
        uint32_t r = 0;
        if constexpr (sizeof(K) == 4) {
            const __m256i key = _mm256_set1_epi32(int32_t(ki)), at = _mm256_set1_epi32(int32_t(i));
            for (uint32_t w = 0; w < vectors; ++w) {
                const __m256i below = _mm256_cmpgt_epi32(key, v[w]);
                const __m256i before = _mm256_and_si256(_mm256_cmpeq_epi32(key, v[w]), _mm256_cmpgt_epi32(at, index[w]));
                r += uint32_t(__builtin_popcount(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(below, before))))));
            }
        } else {
            const __m256i key = _mm256_set1_epi64x(int64_t(ki)), at = _mm256_set1_epi64x(int64_t(i));
            for (uint32_t w = 0; w < vectors; ++w) {
                const __m256i below = _mm256_cmpgt_epi64(key, v[w]);
                const __m256i before = _mm256_and_si256(_mm256_cmpeq_epi64(key, v[w]), _mm256_cmpgt_epi64(at, index[w]));
                r += uint32_t(__builtin_popcount(unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_or_si256(below, before))))));
            }
        }
        sk[r] = ki;
        sp[r] = p[i];
    }
    for (uint32_t w = 0; w < vectors && w * lanes < m; ++w)
        store_lanes(k + w * lanes, lanes_below<K>(w * lanes, m), _mm256_load_si256(reinterpret_cast<const __m256i*>(sk) + w));
    constexpr uint32_t p_lanes = 32 / sizeof(P);
    for (uint32_t w = 0; w < small_limit / p_lanes && w * p_lanes < m; ++w)
        store_lanes(p + w * p_lanes, lanes_below<P>(w * p_lanes, m), _mm256_load_si256(reinterpret_cast<const __m256i*>(sp) + w));
#else
    std::fill(keys, keys + small_limit, std::numeric_limits<K>::max());
    std::copy(k, k + n, keys);
    for (uint32_t i = 0; i < uint32_t(n); ++i) {
        const K ki = keys[i];
        uint32_t r = 0;
        for (uint32_t j = 0; j < small_limit; ++j) r += uint32_t(keys[j] < ki) + uint32_t((keys[j] == ki) & (j < i));
        sk[r] = ki;
        sp[r] = p[i];
    }
    std::copy(sk, sk + n, k);
    std::copy(sp, sp + n, p);
#endif
}

template <class K, class P>
inline void insertion_sort(K* __restrict k, P* __restrict p, uint64_t n) {
    for (uint64_t i = 1; i < n; ++i) {
        const K key = k[i];
        if (!(key < k[i - 1])) continue;
        const P pos = p[i];
        uint64_t j = i;
        do {
            k[j] = k[j - 1];
            p[j] = p[j - 1];
            --j;
        } while (j > 0 && key < k[j - 1]);
        k[j] = key;
        p[j] = pos;
    }
}

inline unsigned bit_width(uint64_t x) { return x ? 64u - unsigned(__builtin_clzll(x)) : 0u; }

template <bool Dense, class C, class K, class P>
void sort_buckets(K* __restrict k, P* __restrict p, const C* tail, uint32_t buckets, std::make_unsigned_t<K> base,
                  unsigned shift);

// Sorts k[0, n) (p moving alongside) by the lowest `bits` bits of
// U(key) - base, above which the keys agree, up to runs of at most
// small_limit pairs left for a final insertion pass. C counts the pairs.
template <class C, class K, class P>
void radix_sort(K* __restrict k, P* __restrict p, C n, std::make_unsigned_t<K> base, unsigned bits) {
    using U = std::make_unsigned_t<K>;
    // Digits of about log2(n) + 1 bits: buckets then hold one pair or none
    // as a rule, the insertion pass has little left to do, and the counts
    // cost about as much as the pairs.
    const unsigned d = std::min({bits, max_digit_bits, bit_width(n) + 1});
    const unsigned shift = bits - d;
    const uint32_t buckets = 1u << d;
    const U mask = U(buckets - 1);
    auto digit = [&](K key) { return uint32_t(((U(key) - base) >> shift) & mask); };
    C head[1u << max_digit_bits], tail[1u << max_digit_bits];  // next open slot and end of each bucket
    std::fill(tail, tail + buckets, C(0));
    for (C i = 0; i < n; ++i) ++tail[digit(k[i])];
    C sum = 0;
    for (uint32_t b = 0; b < buckets; ++b) {
        head[b] = sum;
        sum += tail[b];
        tail[b] = sum;
    }
    for (uint32_t b = 0; b < buckets; ++b) {
        while (head[b] < tail[b]) {
            // Carry the pair at the bucket's first open slot to its own
            // bucket, taking up the pair found there, until one belongs here.
            K key = k[head[b]];
            P pos = p[head[b]];
            for (uint32_t e = digit(key); e != b; e = digit(key)) {
                const C slot = head[e]++;
                std::swap(key, k[slot]);
                std::swap(pos, p[slot]);
            }
            k[head[b]] = key;
            p[head[b]] = pos;
            ++head[b];
        }
    }
    if (shift == 0) return;  // every bucket holds one column
    // Where buckets hold several pairs as a rule, the small ones are sorted by
    // rank while in cache; sparse buckets are left to the insertion pass.
    if (n >= 4 * C(buckets))
        sort_buckets<true>(k, p, tail, buckets, base, shift);
    else
        sort_buckets<false>(k, p, tail, buckets, base, shift);
}

// The buckets ending at tail[0, buckets) after a radix pass: those of more
// than small_limit pairs get a pass on the next digit; with Dense, the
// smaller ones are sorted by rank.
template <bool Dense, class C, class K, class P>
[[gnu::noinline]] void sort_buckets(K* __restrict k, P* __restrict p, const C* tail, uint32_t buckets,
                                    std::make_unsigned_t<K> base, unsigned shift) {
    C start = 0;
    for (uint32_t b = 0; b < buckets; ++b) {
        const C len = tail[b] - start;
        if (len > small_limit)
            radix_sort<C>(k + start, p + start, len, base, shift);
        else if (Dense && len > 1)
            rank_sort(k + start, p + start, len);
        start = tail[b];
    }
}

// Sorts a row of more than small_limit pairs.
template <class K, class P>
[[gnu::noinline]] void sort_long_row(K* k, P* p, uint64_t n) {
    using U = std::make_unsigned_t<K>;
    K lo = k[0], hi = k[0];
    for (uint64_t i = 1; i < n; ++i) {
        lo = std::min(lo, k[i]);
        hi = std::max(hi, k[i]);
    }
    // Keys less the smallest keep their order as unsigned numbers.
    const unsigned bits = bit_width(uint64_t(U(U(hi) - U(lo))));
    if (n <= UINT32_MAX)
        radix_sort<uint32_t>(k, p, uint32_t(n), U(lo), bits);
    else
        radix_sort<uint64_t>(k, p, n, U(lo), bits);
    insertion_sort(k, p, n);
}

// Sorts one row of n pairs by column; a row already in order is left as it is.
template <class K, class P>
inline void sort_row(K* k, P* p, uint64_t n) {
    if (n < 2 || !has_descent<false>(k, n)) return;
    if (n <= small_limit)
        rank_sort(k, p, n);
    else
        sort_long_row(k, p, n);
}

// Sorts the rows of [first, end) by column index, each position moving with
// its column index.
template <class I, class P>
inline void sort_rows(const I* Ap, I* Aj, P* Ax, uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i) {
        const I b = Ap[i], e = Ap[i + 1];
        if (e - b >= 2) sort_row(Aj + b, Ax + b, uint64_t(e - b));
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
    const uint32_t T = threads_for(num_threads, n_row);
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

VEXOR_MODULE_PART(20, add_format);

}  // namespace
