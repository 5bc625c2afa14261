// Row-wise L2 normalisation of dense single-precision matrices, the two ways
// the batch-integration module takes a row's reciprocal length:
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
