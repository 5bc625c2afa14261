// k-means of the rows of a dense float32 matrix: the pieces shared by the
// driver (quantize.cpp) and the oversampling initialisation
// (quantize/oversampling.cpp). Kernels here hold no interpreter state; the
// driver decides where the interpreter lock is held.
#pragma once
#include "commons.hpp"
#include "core/parallel.hpp"
#include "core/work_array.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vx::quantize {

// Everything one call works on, as the driver validated it.
struct problem {
    const float* X;
    uint64_t num_cells;
    uint32_t num_dimensions;
    uint32_t num_clusters;
    uint32_t* cluster_labels;
    float* centroids;
    float* centroids_new;
    uint32_t* num_cells_per_cluster;
    float* min_distances;
    float* cell_norms;  // nullptr: the norms are not stored
    bool quantize_barbar;
    uint32_t num_init_iterations;
    uint32_t num_quantize_iterations;
    float tolerance;
    float oversampling_factor;
    uint32_t chunk_size;
    uint64_t seed;
    bool is_mac;
    uint32_t num_threads;
    // derived
    uint32_t num_chunks;
    uint32_t cluster_tile_size;
    uint32_t T;  // min(num_threads, num_chunks)
    bool parallel;

    uint64_t chunk_start(uint32_t c) const { return uint64_t(c) * chunk_size; }
    uint32_t chunk_rows(uint32_t c) const {
        const uint64_t s = chunk_start(c);
        return uint32_t(std::min<uint64_t>(chunk_size, num_cells - s));
    }
    const float* row(uint64_t i) const { return X + i * num_dimensions; }
};

// 64-bit product that reports overflow as an allocation failure (no array of
// that many elements can exist).
inline uint64_t checked_product(uint64_t a, uint64_t b) {
    unsigned __int128 p = (unsigned __int128)a * b;
    if (p > UINT64_MAX) throw std::bad_alloc();
    return uint64_t(p);
}

// ‖x‖²: the first coordinate's square as a plain product, the others added
// with fused multiply-adds (d >= 1).
inline float sum_of_squares(const float* x, uint32_t d) {
    float acc = x[0] * x[0];
    for (uint32_t j = 1; j < d; ++j) acc = std::fma(x[j], x[j], acc);
    return acc;
}

// ‖a - b‖² in the same form.
inline float squared_distance(const float* a, const float* b, uint32_t d) {
    const float t0 = a[0] - b[0];
    float acc = t0 * t0;
    for (uint32_t j = 1; j < d; ++j) {
        const float t = a[j] - b[j];
        acc = std::fma(t, t, acc);
    }
    return acc;
}

// Squared norms of rows [r0, r1) of a row-major matrix; eight rows at a time,
// each row its own chain of multiply-adds.
inline void row_norms(const float* X, uint32_t d, uint64_t r0, uint64_t r1, float* out) {
    constexpr int block = 8;
    uint64_t i = r0;
    for (; i + block <= r1; i += block) {
        float acc[block];
        for (int r = 0; r < block; ++r) {
            const float x = X[(i + r) * d];
            acc[r] = x * x;
        }
        for (uint32_t j = 1; j < d; ++j)
            for (int r = 0; r < block; ++r) {
                const float x = X[(i + r) * d + j];
                acc[r] = std::fma(x, x, acc[r]);
            }
        for (int r = 0; r < block; ++r) out[i - r0 + r] = acc[r];
    }
    for (; i < r1; ++i) out[i - r0] = sum_of_squares(X + i * d, d);
}

// Single-precision sum whose order depends on n alone: 16 interleaved partial
// sums, added pairwise at the end.
inline float ordered_sum(const float* x, uint64_t n) {
    constexpr int lanes = 16;
    float acc[lanes] = {};
    uint64_t k = 0;
    for (; k + lanes <= n; k += lanes)
        for (int j = 0; j < lanes; ++j) acc[j] += x[k + j];
    for (int j = 0; k < n; ++k, ++j) acc[j] += x[k];
    for (int width = lanes / 2; width >= 1; width /= 2)
        for (int j = 0; j < width; ++j) acc[j] += acc[j + width];
    return acc[0];
}

// The position of the first smallest entry of t[0, width) that lies strictly
// below `bound` (width if none does; NaN entries never count): the result of
// scanning the row in order and keeping an entry only when it is strictly
// smaller than the best so far. The minimum is found in two registers of
// eight independent lanes, then its first position. A NaN bound admits
// nothing, as the scan would.
typedef float float8 __attribute__((vector_size(32)));

inline uint32_t first_below(const float* t, uint32_t width, float bound) {
    float8 m0, m1;
    for (int l = 0; l < 8; ++l) m0[l] = m1[l] = bound;
    uint32_t j = 0;
    for (; j + 16 <= width; j += 16) {
        float8 a, b;
        std::memcpy(&a, t + j, sizeof a);
        std::memcpy(&b, t + j + 8, sizeof b);
        m0 = a < m0 ? a : m0;
        m1 = b < m1 ? b : m1;
    }
    m0 = m1 < m0 ? m1 : m0;
    float smallest = bound;
    for (int l = 0; l < 8; ++l) smallest = m0[l] < smallest ? m0[l] : smallest;
    for (; j < width; ++j) smallest = t[j] < smallest ? t[j] : smallest;
    if (!(smallest < bound)) return width;
    for (j = 0; !(t[j] == smallest); ++j) {
    }
    return j;
}

// Physical threads worth starting for `work` multiply-adds split `T` ways.
inline uint32_t team_size(uint32_t T, uint64_t work) {
    constexpr uint64_t grain = uint64_t(1) << 16;
    return uint32_t(std::min<uint64_t>(T, threads_for_work(work, grain)));
}

// The oversampling initialisation (quantize/oversampling.cpp). The serial
// variant runs with the interpreter lock held; the parallel one is called with
// the lock held and releases it around its parallel regions.
void barbar_init(const problem& p);
void barbar_init_parallel(const problem& p);

}  // namespace vx::quantize
