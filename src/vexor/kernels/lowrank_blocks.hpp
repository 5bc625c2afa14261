// Cell-block reductions and dense products of the parallel Lanczos path.
// Python-free.
//
// Every sum over cells is formed per block of chunk_size cells (block b holds
// cells [b * chunk_size, min(num_cells, (b + 1) * chunk_size))) and the
// calling thread adds the block values in block order, so totals depend on
// chunk_size but never on the number of threads. Dense products compute each
// output element as one thread's fixed sequence of fused multiply-adds.
//
// U is column-major with leading dimension num_cells: U[c, j] = U[c + j * num_cells].
#pragma once
#include "lowrank_products.hpp"

#include <immintrin.h>

#include <type_traits>

namespace vx::lowrank {

struct cell_blocks {
    uint64_t num_cells;
    uint64_t chunk_size;  // at least 1
    uint64_t num_blocks;  // ceil(num_cells / chunk_size)
    uint64_t begin(uint64_t b) const { return b * chunk_size; }
    uint64_t size(uint64_t b) const { return std::min(num_cells, begin(b) + chunk_size) - begin(b); }
};

inline uint64_t num_cell_blocks(uint64_t num_cells, uint64_t chunk_size) {
    return (num_cells + chunk_size - 1) / chunk_size;
}

inline float* column(float* U, uint64_t num_cells, uint64_t j) { return U + j * num_cells; }

// Runs f(b) for every block, each taken by the next free thread, with up to
// T threads; `work` is the number of values the step reads.
template <class F>
inline void for_each_block(const cell_blocks& blocks, uint32_t T, uint64_t work, F&& f) {
    for_each_item(blocks.num_blocks, physical_threads(std::min<uint64_t>(T, blocks.num_blocks), work),
                  [&](uint32_t b) { f(uint64_t(b)); });
}

// block_sums[b] = sum of column j over block b.
inline void cell_block_sums(const float* U, uint64_t j, const cell_blocks& blocks, uint32_t T, float* block_sums) {
    const float* x = U + j * blocks.num_cells;
    for_each_block(blocks, T, blocks.num_cells, [&](uint64_t b) { block_sums[b] = dense_sum(x + blocks.begin(b), blocks.size(b)); });
}

// block_sums[b] as above, and partial_work[b, k] = column j . column k over
// block b for k < j (partial_work row-major with row length stride).
inline void cell_block_sums_and_dots(const float* U, uint64_t j, const cell_blocks& blocks, uint32_t T,
                                     float* block_sums, float* partial_work, uint64_t stride) {
    const uint64_t n = blocks.num_cells;
    const float* x = U + j * n;
    for_each_block(blocks, T, n * (j + 1), [&](uint64_t b) {
        const uint64_t c0 = blocks.begin(b), len = blocks.size(b);
        block_sums[b] = dense_sum(x + c0, len);
        float* row = partial_work + b * stride;
        for (uint64_t k = 0; k < j; ++k) row[k] = dense_dot(x + c0, U + k * n + c0, len);
    });
}

// Adds n values (every stride-th) in increasing order from 0.
inline float block_ordered_sum(const float* values, uint64_t n, uint64_t stride = 1) {
    float s = 0.f;
    for (uint64_t b = 0; b < n; ++b) s += values[b * stride];
    return s;
}

// Column j -= mean; block_sums[b] = squared norm of the new column over block b.
inline void center_column(float* U, uint64_t j, const cell_blocks& blocks, uint32_t T, float mean,
                          float* block_sums) {
    float* x = U + j * blocks.num_cells;
    for_each_block(blocks, T, blocks.num_cells, [&](uint64_t b) {
        float* p = x + blocks.begin(b);
        const uint64_t len = blocks.size(b);
        for (uint64_t c = 0; c < len; ++c) p[c] -= mean;
        block_sums[b] = dense_dot(p, p, len);
    });
}

// Centring and one classical Gram-Schmidt pass in one sweep: for every cell,
// acc = mean, acc = fma(U[c, k], work[k], acc) for k = 0 .. j-1, U[c, j] -= acc;
// then block_sums[b] = squared norm of the new column over block b. Cells are
// taken in tiles so that each column is read contiguously; every cell still
// sees the same sequence of operations.
inline void center_and_project_column(float* U, uint64_t j, const cell_blocks& blocks, uint32_t T, float mean,
                                      const float* work, float* block_sums) {
    const uint64_t n = blocks.num_cells;
    float* x = U + j * n;
    for_each_block(blocks, T, n * (j + 1), [&](uint64_t b) {
        constexpr uint64_t tile = 256;
        float acc[tile];
        const uint64_t c0 = blocks.begin(b), c1 = c0 + blocks.size(b);
        for (uint64_t t0 = c0; t0 < c1; t0 += tile) {
            const uint64_t len = std::min(tile, c1 - t0);
            for (uint64_t c = 0; c < len; ++c) acc[c] = mean;
            for (uint64_t k = 0; k < j; ++k) {
                const float* u = U + k * n + t0;
                const float w = work[k];
                for (uint64_t c = 0; c < len; ++c) acc[c] = std::fma(u[c], w, acc[c]);
            }
            for (uint64_t c = 0; c < len; ++c) x[t0 + c] -= acc[c];
        }
        block_sums[b] = dense_dot(x + c0, x + c0, c1 - c0);
    });
}

// Column j *= inverse_alpha, in chunks of cells.
inline void scale_column(float* U, uint64_t j, uint64_t num_cells, float inverse_alpha, uint32_t T) {
    float* x = U + j * num_cells;
    for_chunks(num_cells, physical_threads(T, num_cells), work_grain, [&](uint64_t b, uint64_t e) {
        for (uint64_t c = b; c < e; ++c) x[c] *= inverse_alpha;
    });
}

// ---- dense products ----------------------------------------------------------------

// C = A B with A m x k (column-major, leading dimension lda), B k x n
// (column-major, ldb). Column-major C (ldc) when col_major_out, row-major C
// (row length ldc) otherwise. Every element C(i, c) is accumulated from 0 by
// fused multiply-adds with l increasing, by one thread, so the result is the
// same for any thread count. Rows go to threads in runs of tiles; inside a
// tile the rows are the vector lanes, and six output columns share each load
// of A.
constexpr int matmul_tile_rows = 16;

// A full tile: 16 rows (two 8-lane vectors) by up to 6 columns per pass, in
// registers. Element (r, c) is fma(A(r, l), B(l, c), acc) for l = 0 .. k-1
// from 0, exactly as the scalar tail below computes it.
template <bool col_major_out>
inline void matmul_full_tile(int64_t i0, int n, int k, const float* A, int64_t lda, const float* B, int64_t ldb,
                             float* C, int64_t ldc) {
    constexpr int R = matmul_tile_rows, W = 6;
    auto store = [&](int c, __m256 lo, __m256 hi) {
        if constexpr (col_major_out) {
            float* out = C + i0 + int64_t(c) * ldc;
            _mm256_storeu_ps(out, lo);
            _mm256_storeu_ps(out + 8, hi);
        } else {
            alignas(32) float v[R];
            _mm256_store_ps(v, lo);
            _mm256_store_ps(v + 8, hi);
            for (int r = 0; r < R; ++r) C[(i0 + r) * ldc + c] = v[r];
        }
    };
    int c0 = 0;
    for (; c0 < n; c0 += W) {
        const int w = std::min(W, n - c0);
        __m256 lo[W], hi[W];
        for (int q = 0; q < W; ++q) lo[q] = hi[q] = _mm256_setzero_ps();
        const float* b = B + int64_t(c0) * ldb;
        // `width` is a constant for full passes, so that the compiler keeps
        // all twelve sums in registers
        auto accumulate = [&](auto width) {
            for (int l = 0; l < k; ++l) {
                const float* a = A + i0 + int64_t(l) * lda;
                const __m256 a0 = _mm256_loadu_ps(a), a1 = _mm256_loadu_ps(a + 8);
                for (int q = 0; q < int(width); ++q) {
                    const __m256 bq = _mm256_broadcast_ss(b + l + int64_t(q) * ldb);
                    lo[q] = _mm256_fmadd_ps(a0, bq, lo[q]);
                    hi[q] = _mm256_fmadd_ps(a1, bq, hi[q]);
                }
            }
        };
        if (w == W)
            accumulate(std::integral_constant<int, W>{});
        else
            accumulate(w);
        for (int q = 0; q < w; ++q) store(c0 + q, lo[q], hi[q]);
    }
}

// The last, partial tile of `rows` rows, one element at a time.
template <bool col_major_out>
inline void matmul_partial_tile(int64_t i0, int rows, int n, int k, const float* A, int64_t lda, const float* B,
                                int64_t ldb, float* C, int64_t ldc) {
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < rows; ++r) {
            float acc = 0.f;
            for (int l = 0; l < k; ++l) acc = std::fma(A[i0 + r + int64_t(l) * lda], B[l + int64_t(c) * ldb], acc);
            if constexpr (col_major_out)
                C[i0 + r + int64_t(c) * ldc] = acc;
            else
                C[(i0 + r) * ldc + c] = acc;
        }
}

template <bool col_major_out>
void matmul_nn(int m, int n, int k, const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc,
               uint32_t num_threads) {
    if (m <= 0) return;
    constexpr int R = matmul_tile_rows;
    const int64_t tiles = (int64_t(m) + R - 1) / R;
    const uint64_t work = uint64_t(m) * uint64_t(std::max(n, 1)) * uint64_t(std::max(k, 1));
    const uint64_t tile_work = work / uint64_t(tiles);
    for_chunks(uint64_t(tiles), physical_threads(num_threads, work), work_grain / std::max<uint64_t>(tile_work, 1),
               [&](uint64_t first, uint64_t last) {
                   for (int64_t t = int64_t(first); t < int64_t(last); ++t) {
                       const int64_t i0 = t * R;
                       const int rows = int(std::min<int64_t>(R, m - i0));
                       if (rows == R)
                           matmul_full_tile<col_major_out>(i0, n, k, A, lda, B, ldb, C, ldc);
                       else
                           matmul_partial_tile<col_major_out>(i0, rows, n, k, A, lda, B, ldb, C, ldc);
                   }
               });
}

// Column-major C = A B.
inline void matmul_nn_f_out(int m, int n, int k, const float* A, int64_t lda, const float* B, int64_t ldb, float* C,
                            int64_t ldc, uint32_t num_threads) {
    matmul_nn<true>(m, n, k, A, lda, B, ldb, C, ldc, num_threads);
}

// Row-major C = A B.
inline void matmul_nn_c_out(int m, int n, int k, const float* A, int64_t lda, const float* B, int64_t ldb, float* C,
                            int64_t ldc, uint32_t num_threads) {
    matmul_nn<false>(m, n, k, A, lda, B, ldb, C, ldc, num_threads);
}

}  // namespace vx::lowrank
