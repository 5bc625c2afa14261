// Element sampling of a CSR matrix: one (row, column) pair per sample, one
// result per sample. The kernels below know nothing of Python; sample.cpp and
// the sample_*.cpp units bind them to the three module functions.
//
// Code is shared across the type families: the row and column selectors are
// converted to the index type once, in small chunks, so a kernel exists per
// (index type, value word) only; integer values of one width share one
// unsigned (wrapping) summation.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace vx::csrops {

enum class sample_mode { values, sorted, canonical };

// Converts `count` selectors starting at `first` to the index type by integer
// conversion (modulo 2^w of the index width, read as signed).
template <class I>
using selector_convert_fn = void (*)(const void* selectors, uint64_t first, uint64_t count, I* out);

template <class S, class I>
void convert_selectors(const void* selectors, uint64_t first, uint64_t count, I* out) {
    const S* s = static_cast<const S*>(selectors) + first;
    for (uint64_t k = 0; k < count; ++k) out[k] = static_cast<I>(s[k]);
}

// The arrays of one sampling call. `a_len` is the number of stored entries
// that both Aj and Ax hold; `a_rows` the number of rows Ap covers.
template <class I, class V>
struct sample_problem {
    const I* Ap;
    uint64_t a_rows;
    const I* Aj;
    const V* Ax;
    uint64_t a_len;
    const void* Bi;
    selector_convert_fn<I> convert_rows;
    const void* Bj;
    selector_convert_fn<I> convert_cols;
    V* Bx;
};

#if defined(__AVX2__)
// `Vectors` vectors of columns compared at once: bit l of the result tells
// whether aj[l] == j, for the Vectors * 8 (int32) or Vectors * 4 (int64)
// columns starting at aj.
template <int Vectors, class I>
inline uint64_t match_mask(const I* aj, __m256i jv) {
    constexpr int lanes = 32 / int(sizeof(I));
    const __m256i* p = reinterpret_cast<const __m256i*>(aj);
    uint64_t m = 0;
    for (int v = 0; v < Vectors; ++v) {
        const __m256i x = _mm256_loadu_si256(p + v);
        const int bits = sizeof(I) == 4 ? _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x, jv)))
                                        : _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(x, jv)));
        m |= uint64_t(uint32_t(bits)) << (v * lanes);
    }
    return m;
}
#endif

// Sum of the values stored in column j of one row, added in storage order.
// The columns are compared several at a time; matches are added one by one.
template <class I, class V>
inline V sum_column(const I* aj, const V* ax, uint64_t len, I j) {
    V x = V(0);
    uint64_t k = 0;
#if defined(__AVX2__)
    constexpr uint64_t lanes = 32 / sizeof(I);
    const __m256i jv = sizeof(I) == 4 ? _mm256_set1_epi32(int32_t(j)) : _mm256_set1_epi64x(int64_t(j));
    for (; k + 4 * lanes <= len; k += 4 * lanes)
        for (uint64_t m = match_mask<4>(aj + k, jv); m; m &= m - 1) x += ax[k + uint64_t(__builtin_ctzll(m))];
    for (; k + lanes <= len; k += lanes)
        for (uint64_t m = match_mask<1>(aj + k, jv); m; m &= m - 1) x += ax[k + uint64_t(__builtin_ctzll(m))];
#endif
    for (; k < len; ++k)
        if (aj[k] == j) x += ax[k];
    return x;
}

// First position in aj[0, len) (len >= 1) whose column is not less than j,
// or len when there is none, for a row in non-decreasing column order. Short
// rows count their columns below j with vector compares; longer ones halve
// without branches. Reads only inside the row.
template <class I>
inline uint64_t lower_bound(const I* aj, uint64_t len, I j) {
    uint64_t k = 0;
#if defined(__AVX2__)
    constexpr uint64_t lanes = 32 / sizeof(I);
    if (len <= 4 * lanes) {
        const __m256i jv = sizeof(I) == 4 ? _mm256_set1_epi32(int32_t(j)) : _mm256_set1_epi64x(int64_t(j));
        uint64_t below = 0;
        for (; k + lanes <= len; k += lanes) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aj + k));
            const int m = sizeof(I) == 4 ? _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(jv, v)))
                                         : _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(jv, v)));
            below += uint64_t(__builtin_popcount(unsigned(m)));
        }
        for (; k < len; ++k) below += aj[k] < j;
        return below;
    }
#endif
    const I* first = aj;
    uint64_t n = len;
    while (n > 1) {
        const uint64_t half = n / 2;
        first += (first[half] < j) ? half : 0;
        n -= half;
    }
    return uint64_t(first - aj) + (*first < j);
}

inline constexpr uint64_t sample_chunk = 512;  // divides the 8192-sample signal period

// Processes the samples [b, e) of one chunk (at most sample_chunk samples).
// Returns e, or the index of the first sample that names a row Ap does not
// cover, whose offsets fall or whose offsets lie outside Aj and Ax (nothing
// is written for it or after it).
template <sample_mode M, class I, class V>
uint64_t sample_chunk_range(const sample_problem<I, V>& p, uint64_t b, uint64_t e) {
    using U = std::make_unsigned_t<I>;
    alignas(64) I rows[sample_chunk];
    alignas(64) I cols[sample_chunk];
    // Two-stage prefetch: the offsets of the row `far` samples ahead, then the
    // start of the entries of the row `near` samples ahead (its offsets are in
    // cache by then). Only rows that Ap covers are touched.
    constexpr uint64_t far = 64, near = 32;
    const uint64_t count = e - b;
    p.convert_rows(p.Bi, b, count, rows);
    p.convert_cols(p.Bj, b, count, cols);
    auto prefetch_offsets = [&](uint64_t k) {
        if (uint64_t(U(rows[k])) < p.a_rows) __builtin_prefetch(p.Ap + rows[k]);
    };
    auto prefetch_entries = [&](uint64_t k) {
        const I r = rows[k];
        if (uint64_t(U(r)) >= p.a_rows) return;
        const I s = p.Ap[r], t = p.Ap[r + 1];
        if (!(s >= 0 && s < t && uint64_t(t) <= p.a_len)) return;
        // The columns a scan reads (up to eight cache lines), or the probes
        // of the first three halving steps of a binary search; then the
        // values where the row starts.
        const uint64_t len = uint64_t(t) - uint64_t(s);
        if (M == sample_mode::values || len * sizeof(I) <= 8 * 64) {
            const uint64_t lines = std::min<uint64_t>(8, (len * sizeof(I) + 63) / 64);
            const char* aj = reinterpret_cast<const char*>(p.Aj + s);
            for (uint64_t l = 0; l < lines; ++l) __builtin_prefetch(aj + 64 * l);
        } else {
            for (uint64_t l = 1; l < 8; ++l) __builtin_prefetch(p.Aj + s + len * l / 8);
        }
        __builtin_prefetch(p.Ax + s);
    };
    for (uint64_t k = 0; k < std::min(count, far); ++k) prefetch_offsets(k);
    for (uint64_t k = 0; k < std::min(count, near); ++k) prefetch_entries(k);
    for (uint64_t k = 0; k < count; ++k) {
        if (k + far < count) prefetch_offsets(k + far);
        if (k + near < count) prefetch_entries(k + near);
        const I i = rows[k];
        if (uint64_t(U(i)) >= p.a_rows) return b + k;
        const I row_start = p.Ap[i], row_end = p.Ap[i + 1];
        V x = V(0);
        if (row_end < row_start) return b + k;
        if (row_start < row_end) {
            if (row_start < 0 || uint64_t(row_end) > p.a_len) return b + k;
            const I* aj = p.Aj + row_start;
            const V* ax = p.Ax + row_start;
            const uint64_t len = uint64_t(row_end) - uint64_t(row_start);
            const I j = cols[k];
            if constexpr (M == sample_mode::values) {
                x = sum_column(aj, ax, len, j);
            } else {
                uint64_t off = lower_bound(aj, len, j);
                if constexpr (M == sample_mode::sorted) {
                    for (; off < len && aj[off] == j; ++off) x += ax[off];
                } else {
                    if (off < len && aj[off] == j) x = ax[off];
                }
            }
        }
        p.Bx[b + k] = x;
    }
    return e;
}

}  // namespace vx::csrops
