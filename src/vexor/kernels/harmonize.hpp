// Kernels of the batch-integration module: the dense products of one chunk
// of cells with the centroids (below), and row-wise L2 normalisation of dense
// single-precision matrices, in the two ways the module takes a row's
// reciprocal length:
// - exact: r = 1 / sqrt(s), a correctly rounded square root and division
//   (serial code);
// - estimate: the processor's reciprocal square-root estimate refined by one
//   Newton step (parallel regions).
// There is no epsilon: a row whose squares sum to zero becomes NaN either way
// (1/0 = inf times 0 on the exact path, 0 * inf = NaN inside the Newton step).
#pragma once
#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace vx::harmonize_kernels {

// Sum of squares of x[0..d), eight lanes of fused multiply-adds, then the
// lanes and the tail in a fixed order: the same row gives the same sum
// whichever thread or path computes it.
inline float sum_squares(const float* x, uint64_t d) {
    uint64_t j = 0;
    float s = 0.0f;
    if (d >= 8) {
        __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(x));
        for (j = 8; j + 8 <= d; j += 8) {
            const __m256 v = _mm256_loadu_ps(x + j);
            acc = _mm256_fmadd_ps(v, v, acc);
        }
        const __m128 lo = _mm256_castps256_ps128(acc), hi = _mm256_extractf128_ps(acc, 1);
        const __m128 q = _mm_add_ps(lo, hi);                      // 4 lanes
        const __m128 p = _mm_add_ps(q, _mm_movehl_ps(q, q));      // 2 lanes
        s = _mm_cvtss_f32(_mm_add_ss(p, _mm_movehdup_ps(p)));     // 1 lane
    }
    for (; j < d; ++j) s = std::fma(x[j], x[j], s);
    return s;
}

// 1 / sqrt(s) from the reciprocal square-root estimate and one Newton step:
// r = (r0 * -0.5) * (s * r0 * r0 - 3), the last multiply-subtract fused.
inline float rsqrt_newton(float s) {
    const float r0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
    return (r0 * -0.5f) * std::fma(s * r0, r0, -3.0f);
}

inline float rsqrt_exact(float s) { return 1.0f / std::sqrt(s); }

inline void scale_row(const float* in, float* out, uint64_t d, float r) {
    for (uint64_t j = 0; j < d; ++j) out[j] = in[j] * r;
}

// Normalises row `in` into `out` (which may be `in`): the reciprocal length is
// complete before the first element is written.
template <bool exact>
inline void normalize_row(const float* in, float* out, uint64_t d) {
    const float s = sum_squares(in, d);
    scale_row(in, out, d, exact ? rsqrt_exact(s) : rsqrt_newton(s));
}

}  // namespace vx::harmonize_kernels

namespace vx::harmonize_kernels {

// ---- dense products of the chunked batch correction ------------------------------------
//
// The products of one chunk of cells with the K centroids, computed by the
// thread that owns the chunk. Cluster-indexed rows are padded to a multiple of
// eight (`ldk`), the padding of inputs holding zeros. Every output element is
// one sequence of fused multiply-adds over the shared dimension in ascending
// order, so it does not depend on the thread or the chunk boundaries.

inline constexpr uint64_t lanes = 8;

inline uint64_t padded(uint64_t k) { return (k + lanes - 1) / lanes * lanes; }

// out[i][k] = alpha * sum_j Z[i][j] * Yt[j][k] for n rows of Z (stride d),
// Yt being d x ldk, out n x ldk; two rows and V vectors of clusters at a time.
template <int V>
inline void dots_block(const float* z0, const float* z1, const float* Yt, uint64_t ldk, uint64_t d, float alpha,
                       float* o0, float* o1) {
    __m256 a0[V], a1[V];
    for (int v = 0; v < V; ++v) a0[v] = a1[v] = _mm256_setzero_ps();
    for (uint64_t j = 0; j < d; ++j) {
        const __m256 b0 = _mm256_set1_ps(z0[j]), b1 = _mm256_set1_ps(z1[j]);
        const float* y = Yt + j * ldk;
        for (int v = 0; v < V; ++v) {
            const __m256 w = _mm256_loadu_ps(y + 8 * v);
            a0[v] = _mm256_fmadd_ps(b0, w, a0[v]);
            a1[v] = _mm256_fmadd_ps(b1, w, a1[v]);
        }
    }
    const __m256 s = _mm256_set1_ps(alpha);
    for (int v = 0; v < V; ++v) {
        _mm256_storeu_ps(o0 + 8 * v, _mm256_mul_ps(a0[v], s));
        _mm256_storeu_ps(o1 + 8 * v, _mm256_mul_ps(a1[v], s));
    }
}

template <class RowOf>
inline void chunk_dots(RowOf row_of, uint64_t n, const float* Yt, uint64_t ldk, uint64_t d, float alpha,
                       float* out) {
    for (uint64_t i = 0; i < n; i += 2) {
        const float* z0 = row_of(i);
        const float* z1 = i + 1 < n ? row_of(i + 1) : z0;
        float* o0 = out + i * ldk;
        float* o1 = i + 1 < n ? out + (i + 1) * ldk : o0;
        uint64_t k = 0;
        for (; k + 32 <= ldk; k += 32) dots_block<4>(z0, z1, Yt + k, ldk, d, alpha, o0 + k, o1 + k);
        switch ((ldk - k) / 8) {
            case 3: dots_block<3>(z0, z1, Yt + k, ldk, d, alpha, o0 + k, o1 + k); break;
            case 2: dots_block<2>(z0, z1, Yt + k, ldk, d, alpha, o0 + k, o1 + k); break;
            case 1: dots_block<1>(z0, z1, Yt + k, ldk, d, alpha, o0 + k, o1 + k); break;
            default: break;
        }
    }
}

// out[j][k] = sum_i Z[i][j] * Rp[i][k] over n rows: the transposed partial
// centroid sums of a chunk (d x ldk), Rp being the chunk's rows of R padded
// to ldk; two components and V vectors of clusters at a time.
template <int V>
inline void weighted_block(const float* Z, uint64_t d, uint64_t j0, uint64_t j1, const float* Rp, uint64_t ldk,
                           uint64_t n, float* o0, float* o1) {
    __m256 a0[V], a1[V];
    for (int v = 0; v < V; ++v) a0[v] = a1[v] = _mm256_setzero_ps();
    for (uint64_t i = 0; i < n; ++i) {
        const __m256 b0 = _mm256_set1_ps(Z[i * d + j0]), b1 = _mm256_set1_ps(Z[i * d + j1]);
        const float* r = Rp + i * ldk;
        for (int v = 0; v < V; ++v) {
            const __m256 w = _mm256_loadu_ps(r + 8 * v);
            a0[v] = _mm256_fmadd_ps(b0, w, a0[v]);
            a1[v] = _mm256_fmadd_ps(b1, w, a1[v]);
        }
    }
    for (int v = 0; v < V; ++v) {
        _mm256_storeu_ps(o0 + 8 * v, a0[v]);
        _mm256_storeu_ps(o1 + 8 * v, a1[v]);
    }
}

inline void chunk_weighted_sums(const float* Z, uint64_t d, const float* Rp, uint64_t ldk, uint64_t n, float* out) {
    for (uint64_t j = 0; j < d; j += 2) {
        const uint64_t j1 = j + 1 < d ? j + 1 : j;
        float* o0 = out + j * ldk;
        float* o1 = out + j1 * ldk;
        uint64_t k = 0;
        for (; k + 32 <= ldk; k += 32) weighted_block<4>(Z, d, j, j1, Rp + k, ldk, n, o0 + k, o1 + k);
        switch ((ldk - k) / 8) {
            case 3: weighted_block<3>(Z, d, j, j1, Rp + k, ldk, n, o0 + k, o1 + k); break;
            case 2: weighted_block<2>(Z, d, j, j1, Rp + k, ldk, n, o0 + k, o1 + k); break;
            case 1: weighted_block<1>(Z, d, j, j1, Rp + k, ldk, n, o0 + k, o1 + k); break;
            default: break;
        }
    }
}

}  // namespace vx::harmonize_kernels

namespace vx::harmonize_kernels {

// ---- exponentials of the soft assignments ---------------------------------------------------
//
// expf of eight values: x = n ln2 + r with |r| <= ln2 / 2 (ln2 in two parts),
// e^r by a degree-7 polynomial (Cephes' expf coefficients, about 1 ulp), and
// 2^n applied in two halves so that results down to the smallest subnormal
// come out right. Overflow gives +inf, large negative arguments +0, NaN stays
// NaN. Each lane is computed alone, so a value does not depend on its
// neighbours in the vector.
inline __m256 exp8(__m256 x) {
    const __m256 xc = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-104.0f)), _mm256_set1_ps(89.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(xc, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), xc);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i ni = _mm256_cvtps_epi32(n);
    const __m256i n1 = _mm256_srai_epi32(ni, 1);
    const __m256i n2 = _mm256_sub_epi32(ni, n1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
    const __m256 y = _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
    return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// out[k] = exp(a * x[k] + b) (the argument one fused multiply-add) when
// `affine`, else exp(x[k]) * m[k]; returns the sum of the n results (eight
// lane sums added in a fixed order, then the tail).
template <bool affine>
inline float exp_row(const float* x, float a, float b, const float* m, float* out, uint64_t n) {
    __m256 acc = _mm256_setzero_ps();
    uint64_t k = 0;
    auto one = [&](__m256 v, __m256 mv) {
        return affine ? exp8(_mm256_fmadd_ps(v, _mm256_set1_ps(a), _mm256_set1_ps(b))) : _mm256_mul_ps(exp8(v), mv);
    };
    for (; k + 8 <= n; k += 8) {
        const __m256 e = one(_mm256_loadu_ps(x + k), affine ? _mm256_setzero_ps() : _mm256_loadu_ps(m + k));
        _mm256_storeu_ps(out + k, e);
        acc = _mm256_add_ps(acc, e);
    }
    alignas(32) float lane[8];
    _mm256_store_ps(lane, acc);
    float s = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
    if (k < n) {
        alignas(32) float xs[8] = {0, 0, 0, 0, 0, 0, 0, 0}, ms[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (uint64_t t = k; t < n; ++t) {
            xs[t - k] = x[t];
            if (!affine) ms[t - k] = m[t];
        }
        _mm256_store_ps(xs, one(_mm256_load_ps(xs), _mm256_load_ps(ms)));
        for (uint64_t t = k; t < n; ++t) {
            out[t] = xs[t - k];
            s += xs[t - k];
        }
    }
    return s;
}

}  // namespace vx::harmonize_kernels

namespace vx::harmonize_kernels {

// ---- the objective's sums -------------------------------------------------------------------
//
// logf of eight positive values (Cephes' logf: mantissa in [sqrt(1/2),
// sqrt(2)), degree-8 polynomial, ln2 in two parts; about 1 ulp), subnormal
// inputs scaled into the normal range first. +inf gives +inf and NaN NaN;
// other inputs (0, negatives) are not used by the callers.
inline __m256 log8(__m256 x) {
    const __m256 tiny = _mm256_cmp_ps(x, _mm256_set1_ps(1.17549435e-38f), _CMP_LT_OQ);
    const __m256 xs = _mm256_blendv_ps(x, _mm256_mul_ps(x, _mm256_set1_ps(8388608.0f)), tiny);  // 2^23
    const __m256i bits = _mm256_castps_si256(xs);
    __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126)));
    e = _mm256_sub_ps(e, _mm256_and_ps(tiny, _mm256_set1_ps(23.0f)));
    // mantissa in [0.5, 1)
    __m256 m = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F000000)));
    const __m256 small = _mm256_cmp_ps(m, _mm256_set1_ps(0.707106781186547524f), _CMP_LT_OQ);
    e = _mm256_sub_ps(e, _mm256_and_ps(small, _mm256_set1_ps(1.0f)));
    m = _mm256_sub_ps(_mm256_add_ps(m, _mm256_and_ps(small, m)), _mm256_set1_ps(1.0f));
    const __m256 z = _mm256_mul_ps(m, m);
    __m256 y = _mm256_set1_ps(7.0376836292e-2f);
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-1.1514610310e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(1.1676998740e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-1.2420140846e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(1.4249322787e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-1.6668057665e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(2.0000714765e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-2.4999993993e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(3.3333331174e-1f));
    y = _mm256_mul_ps(_mm256_mul_ps(y, m), z);
    y = _mm256_fmadd_ps(e, _mm256_set1_ps(-2.12194440e-4f), y);
    y = _mm256_fnmadd_ps(z, _mm256_set1_ps(0.5f), y);
    __m256 r = _mm256_add_ps(m, y);
    r = _mm256_fmadd_ps(e, _mm256_set1_ps(0.693359375f), r);
    // +inf and NaN pass through.
    const __m256 special = _mm256_cmp_ps(x, _mm256_set1_ps(3.40282347e38f), _CMP_NLE_UQ);
    return _mm256_blendv_ps(r, x, special);
}

inline float lane_sum(__m256 v) {
    alignas(32) float lane[8];
    _mm256_store_ps(lane, v);
    return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}

// Adds the row's k-means error sum_k r[k] (1 - dot[k]) to q and its entropy
// sum_k r[k] log r[k] to h (an assignment of exactly 0 adds 0), eight lanes
// of fused multiply-adds, then the tail.
inline void objective_row(const float* r, const float* dot, uint64_t n, float& q, float& h) {
    __m256 qa = _mm256_setzero_ps(), ha = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 rv = _mm256_loadu_ps(r + k);
        qa = _mm256_fmadd_ps(rv, _mm256_sub_ps(one, _mm256_loadu_ps(dot + k)), qa);
        const __m256 l = _mm256_blendv_ps(log8(rv), zero, _mm256_cmp_ps(rv, zero, _CMP_EQ_OQ));
        ha = _mm256_fmadd_ps(rv, l, ha);
    }
    float qs = lane_sum(qa), hs = lane_sum(ha);
    for (; k < n; ++k) {
        qs = std::fma(r[k], 1.0f - dot[k], qs);
        if (r[k] != 0.0f) hs = std::fma(r[k], std::log(r[k]), hs);
    }
    q += qs;
    h += hs;
}

}  // namespace vx::harmonize_kernels
