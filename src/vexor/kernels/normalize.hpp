// Kernels of library-size normalisation: the branch-free single-precision
// log1p, eight values at a time, and the per-row and per-entry transforms
// that CSR and CSC share. Every multiplication, division, addition and
// subtraction is its own IEEE single-precision operation (the module is built
// with -ffp-contract=off and uses no fused intrinsics), so a value comes out
// bit for bit the same whichever layout, thread or lane computes it.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vx::normalize_kernels {

// ---- constants of the logarithm (float32 bit patterns) ---------------------------------
inline constexpr uint32_t lg1_bits = 0x3F2AAAAA;     // 0.66666663
inline constexpr uint32_t lg2_bits = 0x3ECCCE13;     // 0.40000972
inline constexpr uint32_t lg3_bits = 0x3E91E9EE;     // 0.28498787
inline constexpr uint32_t lg4_bits = 0x3E789E26;     // 0.24279079
inline constexpr uint32_t ln2_hi_bits = 0x3F317180;  // 0.69313812
inline constexpr uint32_t ln2_lo_bits = 0x3717F7D1;  // 9.0580006e-6
inline constexpr uint32_t sqrt_half_bits = 0x3F3504F3;
inline constexpr uint32_t reduction_offset = 0x3F800000u - sqrt_half_bits;  // 0x004AFB0D

inline __m256 splat_bits(uint32_t bits) { return _mm256_castsi256_ps(_mm256_set1_epi32(int(bits))); }

// log1p of eight float32 values: musl's log1pf argument reduction, polynomial
// and constants, applied to every lane without branches. The correction term
// c is formed for every input; +-0 give +0, +inf, NaN and -1 give NaN.
__attribute__((always_inline)) inline __m256 fast_log1p(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 u = _mm256_add_ps(x, one);
    const __m256 cn = _mm256_add_ps(x, _mm256_sub_ps(one, u));
    const __m256i iu = _mm256_add_epi32(_mm256_castps_si256(u), _mm256_set1_epi32(int(reduction_offset)));
    const __m256i k = _mm256_sub_epi32(_mm256_srli_epi32(iu, 23), _mm256_set1_epi32(127));
    const __m256 dk = _mm256_cvtepi32_ps(k);
    const __m256i mantissa = _mm256_add_epi32(_mm256_and_si256(iu, _mm256_set1_epi32(0x007FFFFF)),
                                              _mm256_set1_epi32(int(sqrt_half_bits)));
    const __m256 f = _mm256_sub_ps(_mm256_castsi256_ps(mantissa), one);
    const __m256 c = _mm256_div_ps(cn, u);
    const __m256 s = _mm256_div_ps(f, _mm256_add_ps(_mm256_set1_ps(2.0f), f));
    const __m256 z = _mm256_mul_ps(s, s);
    const __m256 w = _mm256_mul_ps(z, z);
    const __m256 t1 = _mm256_mul_ps(z, _mm256_add_ps(splat_bits(lg1_bits), _mm256_mul_ps(w, splat_bits(lg3_bits))));
    const __m256 t2 = _mm256_mul_ps(w, _mm256_add_ps(splat_bits(lg2_bits), _mm256_mul_ps(w, splat_bits(lg4_bits))));
    const __m256 R = _mm256_add_ps(t1, t2);
    const __m256 hfsq = _mm256_mul_ps(_mm256_mul_ps(f, f), _mm256_set1_ps(0.5f));
    // dk*ln2_hi + (f + (((dk*ln2_lo + c) + s*(hfsq + R)) - hfsq))
    const __m256 lo = _mm256_add_ps(_mm256_mul_ps(dk, splat_bits(ln2_lo_bits)), c);
    const __m256 inner = _mm256_sub_ps(_mm256_add_ps(lo, _mm256_mul_ps(s, _mm256_add_ps(hfsq, R))), hfsq);
    return _mm256_add_ps(_mm256_mul_ps(dk, splat_bits(ln2_hi_bits)), _mm256_add_ps(f, inner));
}

// ---- conversions of a stored value ---------------------------------------------------------

// A stored value as a count for the row sum: integers converted to uint64
// (modulo 2^64), floating-point values truncated toward zero. Floats outside
// the uint64 range (and NaN) get a defined value instead of undefined
// behaviour: negatives wrap like the int64 they truncate to, too large ones
// saturate, NaN counts 0.
template <class N>
inline uint64_t count_of(N v) {
    if constexpr (std::is_integral_v<N>) {
        return uint64_t(v);
    } else {
        if (v > N(-9223372036854775808.0) && v < N(9223372036854775808.0)) return uint64_t(int64_t(v));
        if (v >= N(0)) return v < N(18446744073709551616.0) ? uint64_t(v) : std::numeric_limits<uint64_t>::max();
        return v < N(0) ? uint64_t(std::numeric_limits<int64_t>::min()) : 0;
    }
}

// Sum of counts of n stored values, modulo 2^64. Integer sums do not depend on
// the order of addition, so the lanes below may add in any order.
template <class N>
inline uint64_t count_sum(const N* p, size_t n) {
    uint64_t s = 0;
    size_t k = 0;
    if constexpr (std::is_same_v<N, float>) {
        // Eight at a time while every value lies in [0, 2^31): truncate to
        // int32, widen to 64 bits and add.
        __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
        const __m256 zero = _mm256_setzero_ps(), limit = _mm256_set1_ps(2147483648.0f);
        for (; k + 8 <= n; k += 8) {
            const __m256 v = _mm256_loadu_ps(p + k);
            const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GE_OQ), _mm256_cmp_ps(v, limit, _CMP_LT_OQ));
            if (_mm256_movemask_ps(ok) != 0xFF) {
                for (size_t j = 0; j < 8; ++j) s += count_of(p[k + j]);
                continue;
            }
            const __m256i t = _mm256_cvttps_epi32(v);
            acc0 = _mm256_add_epi64(acc0, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(t)));
            acc1 = _mm256_add_epi64(acc1, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(t, 1)));
        }
        alignas(32) uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(acc0, acc1));
        s += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    } else if constexpr (std::is_same_v<N, double>) {
        __m256i acc = _mm256_setzero_si256();
        const __m256d zero = _mm256_setzero_pd(), limit = _mm256_set1_pd(2147483648.0);
        for (; k + 4 <= n; k += 4) {
            const __m256d v = _mm256_loadu_pd(p + k);
            const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(v, zero, _CMP_GE_OQ), _mm256_cmp_pd(v, limit, _CMP_LT_OQ));
            if (_mm256_movemask_pd(ok) != 0xF) {
                for (size_t j = 0; j < 4; ++j) s += count_of(p[k + j]);
                continue;
            }
            acc = _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(_mm256_cvttpd_epi32(v)));
        }
        alignas(32) uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
        s += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    for (; k < n; ++k) s += count_of(p[k]);
    return s;
}

// Eight stored values as float32, each rounded to the nearest float32.
template <class N>
__attribute__((always_inline)) inline __m256 load8(const N* p) {
    if constexpr (std::is_same_v<N, float>) {
        return _mm256_loadu_ps(p);
    } else if constexpr (std::is_same_v<N, int32_t>) {
        return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    } else if constexpr (std::is_same_v<N, uint32_t>) {
        // high and low halves convert exactly; the product by 2^16 is exact,
        // so the one rounding is the addition's (no fused operation needed)
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 16));
        const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)));
        return _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(65536.0f)), lo);
    } else if constexpr (std::is_same_v<N, double>) {
        const __m128 lo = _mm256_cvtpd_ps(_mm256_loadu_pd(p));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_loadu_pd(p + 4));
        return _mm256_set_m128(hi, lo);
    } else {
        alignas(32) float tmp[8];
        for (int j = 0; j < 8; ++j) tmp[j] = float(p[j]);
        return _mm256_load_ps(tmp);
    }
}

// ---- transforms --------------------------------------------------------------------------

// out[k] = fast_log1p(factor * float32(data[k])) for k < n (one row). With
// `Sum`, also returns the float32 sum of the results, first entry first: the
// in-order additions (a latency chain) overlap with the next vector's
// transform instead of taking a pass of their own.
template <bool Sum, class N>
inline float transform_row(const N* data, float* out, size_t n, float factor) {
    const __m256 vf = _mm256_set1_ps(factor);
    float s = 0.0f;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        _mm256_storeu_ps(out + k, fast_log1p(_mm256_mul_ps(vf, load8(data + k))));
        if constexpr (Sum)
            for (size_t j = 0; j < 8; ++j) s += out[k + j];
    }
    if (k < n) {
        N x[8] = {};
        for (size_t j = 0; k + j < n; ++j) x[j] = data[k + j];
        alignas(32) float r[8];
        _mm256_store_ps(r, fast_log1p(_mm256_mul_ps(vf, load8(x))));
        for (size_t j = 0; k + j < n; ++j) {
            out[k + j] = r[j];
            if constexpr (Sum) s += r[j];
        }
    }
    return s;
}

// One cell of the CSR transform, from its row sum; a cell whose counts sum
// to 0 gets log1p of a zero count, +0, everywhere. Returns the float32 sum of
// the cell's results in entry order when `Sum` is set.
template <bool Sum, class N>
inline float transform_cell(const N* data, float* out, size_t n, float normalization_factor, uint64_t row_sum) {
    if (n == 0) return 0.0f;
    if (row_sum == 0) {
        std::memset(out, 0, n * sizeof(float));
        return 0.0f;
    }
    const float inverse_size_factor = normalization_factor / float(row_sum);
    return transform_row<Sum>(data, out, n, inverse_size_factor);
}

// v[k] = factor * v[k].
inline void scale_values(float* v, size_t n, float factor) {
    for (size_t k = 0; k < n; ++k) v[k] = factor * v[k];
}

// Marks a cell whose counts sum to 0 in the per-cell factors of the CSC
// transform. Real factors are never negative: they are quotients of
// non-negative values.
inline constexpr float no_factor = -1.0f;

// Per-cell factors of the CSC transform: normalization_factor / float32(row
// sum), the quotient the CSR path forms once per cell, so each entry comes out
// bit for bit as there.
inline void cell_factors(const uint64_t* row_sums, float* factors, size_t begin, size_t end,
                         float normalization_factor) {
    for (size_t i = begin; i < end; ++i)
        factors[i] = row_sums[i] == 0 ? no_factor : normalization_factor / float(row_sums[i]);
}

// Eight per-cell factors of entries j .. j+7 (scalar loads: faster than a
// hardware gather on several x86 cores).
template <class I>
__attribute__((always_inline)) inline __m256 gather8(const float* factors, const I* indices) {
    alignas(32) float f[8];
    for (int k = 0; k < 8; ++k) f[k] = factors[indices[k]];
    return _mm256_load_ps(f);
}

// The CSC transform of entries [begin, end): fast_log1p(factor of the entry's
// cell * float32(value)); entries of a cell whose counts sum to 0 become +0.
template <class N, class I>
inline void transform_entries(const N* data, const I* indices, const float* factors, float* out, size_t begin,
                              size_t end) {
    const __m256 zero = _mm256_setzero_ps();
    size_t j = begin;
    for (; j + 8 <= end; j += 8) {
        const __m256 f = gather8(factors, indices + j);
        const __m256 r = fast_log1p(_mm256_mul_ps(f, load8(data + j)));
        _mm256_storeu_ps(out + j, _mm256_blendv_ps(r, zero, _mm256_cmp_ps(f, zero, _CMP_LT_OQ)));
    }
    if (j < end) {
        const size_t m = end - j;
        N x[8] = {};
        alignas(32) float f[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (size_t k = 0; k < m; ++k) {
            f[k] = factors[indices[j + k]];
            x[k] = data[j + k];
        }
        const __m256 vf = _mm256_load_ps(f);
        const __m256 r = fast_log1p(_mm256_mul_ps(vf, load8(x)));
        alignas(32) float res[8];
        _mm256_store_ps(res, _mm256_blendv_ps(r, zero, _mm256_cmp_ps(vf, zero, _CMP_LT_OQ)));
        for (size_t k = 0; k < m; ++k) out[j + k] = res[k];
    }
}

// Per-cell factors of the method-2 rescale: new_normalization_factor / the
// cell's sum of transformed values. A cell whose values sum to 0 keeps them:
// its factor is 1, and multiplying by 1 changes no float.
inline void cell_rescale_factors(const float* new_row_sums, float* factors, size_t begin, size_t end,
                                 float new_normalization_factor) {
    for (size_t i = begin; i < end; ++i)
        factors[i] = new_row_sums[i] == 0.0f ? 1.0f : new_normalization_factor / new_row_sums[i];
}

// The CSC rescale of entries [begin, end): v = factor of the entry's cell * v.
template <class I>
inline void rescale_entries(const I* indices, const float* factors, float* out, size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j) out[j] = factors[indices[j]] * out[j];
}

}  // namespace vx::normalize_kernels
