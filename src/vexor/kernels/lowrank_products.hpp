// Products with the standardised count matrix Z = (X - 1 m^T) diag(1 / sd)
// without forming it, the clipped per-gene standard deviations, and the raw
// sparse products of the parallel Lanczos path. Python-free.
//
// X is cells x genes, float32 values in a compressed matrix whose index type
// is I (int32 or int64). m holds the per-gene means over all cells (implicit
// zeros included). The kernels rest on two identities:
//   Z v   = y - mean(y) 1   with y = X (v / sd)
//   Z^T u = X^T (u - mean(u) 1) / sd
// All vector arithmetic is float32 and every product is one fused multiply-add.
#pragma once
#include "../core/pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vx::lowrank {

// Threads for a step that covers T logical threads and about `work`
// elementary operations: no thread is handed less than a grain of work
// (waking one costs more than a small share of a cheap loop, far more on a
// busy machine). Every step hands out its logical work items itself, so
// results never depend on how many threads run.
constexpr uint64_t work_grain = 32768;
inline uint32_t physical_threads(uint64_t T, uint64_t work) {
    return uint32_t(std::max<uint64_t>(1, std::min({T, uint64_t(max_team_threads()), work / work_grain})));
}

// Runs f(i) for every i in [0, n) (n < 2^32), each taken by the next free
// thread, with up to `threads` threads.
template <class F>
inline void for_each_item(uint64_t n, uint32_t threads, F&& f) {
    run_rounds(uint32_t(n), 1, threads, [&](uint32_t i, uint64_t) { f(i); }, [](uint64_t) { return false; });
}

// Sparse dot product of stored entries [b, e) with a dense vector: eight
// independent FMA chains from 0 (so the loop vectorises as a gather), added
// pairwise at the end, then the tail.
template <class I>
inline float sparse_dot(const float* data, const I* indices, int64_t b, int64_t e, const float* vec) {
    float acc[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    int64_t p = b;
    for (; p + 8 <= e; p += 8)
        for (int l = 0; l < 8; ++l) acc[l] = std::fma(data[p + l], vec[indices[p + l]], acc[l]);
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    float tail = 0.f;
    for (; p < e; ++p) tail = std::fma(data[p], vec[indices[p]], tail);
    return s + tail;
}

// Float32 sum of n values in eight interleaved partial sums.
inline float dense_sum(const float* x, uint64_t n) {
    float acc[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int l = 0; l < 8; ++l) acc[l] += x[i + l];
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; i < n; ++i) s += x[i];
    return s;
}

// Float32 dot product of two dense vectors, eight FMA chains from 0.
inline float dense_dot(const float* x, const float* y, uint64_t n) {
    float acc[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int l = 0; l < 8; ++l) acc[l] = std::fma(x[i + l], y[i + l], acc[l]);
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    float tail = 0.f;
    for (; i < n; ++i) tail = std::fma(x[i], y[i], tail);
    return s + tail;
}

// The common parameter list of the four serial products, so that the driver
// holds one pointer per product kind. The last four parameters are unused
// by these kernels.
template <class I>
using product_kernel = void (*)(const float* data, const I* indices, const I* indptr, const float* input_vector,
                                const float* clipped_stddev, float* cell_vector, float* gene_vector,
                                uint64_t num_cells, uint32_t num_genes, uint32_t num_threads,
                                const uint32_t* thread_offsets, uint64_t chunk_size, float* block_sums);

inline void scale_input(const float* input, const float* sd, float* out, uint32_t num_genes) {
    for (uint32_t g = 0; g < num_genes; ++g) out[g] = input[g] / sd[g];
}

inline void subtract(float* x, uint64_t n, float value) {
    for (uint64_t i = 0; i < n; ++i) x[i] -= value;
}

// cell_vector = Z input_vector from CSR (rows = cells); gene_vector receives
// input_vector / sd.
template <class I>
void matvec_csr_fast(const float* data, const I* indices, const I* indptr, const float* input_vector,
                     const float* clipped_stddev, float* cell_vector, float* gene_vector, uint64_t num_cells,
                     uint32_t num_genes, uint32_t, const uint32_t*, uint64_t, float*) {
    scale_input(input_vector, clipped_stddev, gene_vector, num_genes);
    float total = 0.f;
    for (uint32_t c = 0; c < num_cells; ++c) {
        const float y = sparse_dot(data, indices, int64_t(indptr[c]), int64_t(indptr[c + 1]), gene_vector);
        cell_vector[c] = y;
        total += y;
    }
    if (num_cells == 0) return;
    subtract(cell_vector, num_cells, total / float(num_cells));
}

// The same product from CSC (columns = genes), by scattering each column.
template <class I>
void matvec_csc(const float* data, const I* indices, const I* indptr, const float* input_vector,
                const float* clipped_stddev, float* cell_vector, float* gene_vector, uint64_t num_cells,
                uint32_t num_genes, uint32_t, const uint32_t*, uint64_t, float*) {
    scale_input(input_vector, clipped_stddev, gene_vector, num_genes);
    std::fill(cell_vector, cell_vector + num_cells, 0.f);
    for (uint32_t g = 0; g < num_genes; ++g) {
        const float w = gene_vector[g];
        for (int64_t e = int64_t(indptr[g]), end = int64_t(indptr[g + 1]); e < end; ++e)
            cell_vector[indices[e]] = std::fma(w, data[e], cell_vector[indices[e]]);
    }
    if (num_cells == 0) return;
    subtract(cell_vector, num_cells, dense_sum(cell_vector, num_cells) / float(num_cells));
}

// Centres the cell vector of a transposed product into cell_vector.
inline void center_input(const float* input, float* cell_vector, uint64_t num_cells) {
    if (num_cells == 0) return;
    const float mean = dense_sum(input, num_cells) / float(num_cells);
    for (uint64_t c = 0; c < num_cells; ++c) cell_vector[c] = input[c] - mean;
}

inline void divide(float* gene_vector, const float* sd, uint32_t num_genes) {
    for (uint32_t g = 0; g < num_genes; ++g) gene_vector[g] /= sd[g];
}

// gene_vector = Z^T input_vector from CSR, by scattering each row;
// cell_vector receives the centred input.
template <class I>
void rmatvec_csr(const float* data, const I* indices, const I* indptr, const float* input_vector,
                 const float* clipped_stddev, float* cell_vector, float* gene_vector, uint64_t num_cells,
                 uint32_t num_genes, uint32_t, const uint32_t*, uint64_t, float*) {
    center_input(input_vector, cell_vector, num_cells);
    std::fill(gene_vector, gene_vector + num_genes, 0.f);
    for (uint32_t c = 0; c < num_cells; ++c) {
        const float w = cell_vector[c];
        for (int64_t e = int64_t(indptr[c]), end = int64_t(indptr[c + 1]); e < end; ++e)
            gene_vector[indices[e]] = std::fma(w, data[e], gene_vector[indices[e]]);
    }
    divide(gene_vector, clipped_stddev, num_genes);
}

// The same product from CSC, one gather per gene.
template <class I>
void rmatvec_csc(const float* data, const I* indices, const I* indptr, const float* input_vector,
                 const float* clipped_stddev, float* cell_vector, float* gene_vector, uint64_t num_cells,
                 uint32_t num_genes, uint32_t, const uint32_t*, uint64_t, float*) {
    center_input(input_vector, cell_vector, num_cells);
    for (uint32_t g = 0; g < num_genes; ++g)
        gene_vector[g] = sparse_dot(data, indices, int64_t(indptr[g]), int64_t(indptr[g + 1]), cell_vector);
    divide(gene_vector, clipped_stddev, num_genes);
}

// ---- clipped standard deviations ---------------------------------------------------

// 1 / (n (n - 1)), the product formed in unsigned 64-bit integers.
inline double stddev_factor(uint64_t n) { return 1.0 / double(n * (n - 1)); }

// The unbiased standard deviation over n cells from the float64 sum S1 and
// sum of squares S2 of the stored values, floored at clip_val (a NaN too).
inline float clipped_stddev_value(double s1, double s2, uint64_t n, double factor, float clip_val) {
    const double s1_squared = s1 * s1;
    const float s = float(std::sqrt(std::fma(double(n), s2, -s1_squared) * factor));
    return s >= clip_val ? s : clip_val;
}

// From CSR: one pass over all stored entries (the whole data and indices
// arrays, nnz of them). Allocates two float64 vectors (std::bad_alloc).
template <class I>
void clipped_stddev_csr(const float* data, const I* indices, uint64_t nnz, uint64_t num_cells, uint32_t num_genes,
                        float clip_val, float* clipped_stddev) {
    std::vector<double> s1(num_genes, 0.0), s2(num_genes, 0.0);
    for (uint64_t e = 0; e < nnz; ++e) {
        const double v = double(data[e]);
        const I g = indices[e];
        s1[g] += v;
        s2[g] = std::fma(v, v, s2[g]);
    }
    const double factor = stddev_factor(num_cells);
    for (uint32_t g = 0; g < num_genes; ++g)
        clipped_stddev[g] = clipped_stddev_value(s1[g], s2[g], num_cells, factor, clip_val);
}

template <class I>
inline void clipped_stddev_genes(const float* data, const I* indptr, uint64_t num_cells, float clip_val,
                                 float* clipped_stddev, double factor, uint32_t begin, uint32_t end) {
    for (uint32_t g = begin; g < end; ++g) {
        double s1 = 0.0, s2 = 0.0;
        for (int64_t e = int64_t(indptr[g]), stop = int64_t(indptr[g + 1]); e < stop; ++e) {
            const double v = double(data[e]);
            s1 += v;
            s2 = std::fma(v, v, s2);
        }
        clipped_stddev[g] = clipped_stddev_value(s1, s2, num_cells, factor, clip_val);
    }
}

// From CSC, one gene per column: serially for min(num_genes, num_threads) <= 1,
// otherwise logical thread t computes genes [thread_offsets[t], thread_offsets[t+1]).
template <class I>
void clipped_stddev_csc(const float* data, const I* indptr, uint64_t num_cells, uint32_t num_genes, float clip_val,
                        float* clipped_stddev, uint32_t num_threads, const uint32_t* thread_offsets) {
    const double factor = stddev_factor(num_cells);
    const uint32_t T = std::min(num_genes, num_threads);
    if (T <= 1) {
        clipped_stddev_genes(data, indptr, num_cells, clip_val, clipped_stddev, factor, 0, num_genes);
        return;
    }
    for_each_item(T, physical_threads(T, uint64_t(indptr[num_genes] - indptr[0])), [&](uint32_t t) {
        clipped_stddev_genes(data, indptr, num_cells, clip_val, clipped_stddev, factor, thread_offsets[t],
                             thread_offsets[t + 1]);
    });
}

// ---- raw products of the parallel path -----------------------------------------------

// One dot product per major item over the `pieces` ranges of `offsets`
// (pieces + 1 entries), each range taken by the next free one of up to T
// threads: row c of a CSR matrix times a gene vector, or column g of a CSC
// matrix times a cell vector. No centring, no scaling. Each output is one
// thread's dot product, so the result does not depend on T or on the pieces.
template <class I>
void sparse_gather_parallel_raw(const float* data, const I* indices, const I* indptr, const float* input,
                                float* output, uint32_t T, uint32_t pieces, const uint32_t* offsets) {
    const uint64_t work = uint64_t(indptr[offsets[pieces]] - indptr[offsets[0]]) + offsets[pieces];
    for_each_item(pieces, physical_threads(T, work), [&](uint32_t t) {
        for (uint32_t i = offsets[t], end = offsets[t + 1]; i < end; ++i)
            output[i] = sparse_dot(data, indices, int64_t(indptr[i]), int64_t(indptr[i + 1]), input);
    });
}

// cell_vector[c] = row c of the CSR matrix . gene_vector.
template <class I>
inline void matvec_csr_parallel_raw(const float* data, const I* indices, const I* indptr, const float* gene_vector,
                                    float* cell_vector, uint32_t num_threads, uint32_t pieces,
                                    const uint32_t* offsets) {
    sparse_gather_parallel_raw(data, indices, indptr, gene_vector, cell_vector, num_threads, pieces, offsets);
}

// gene_vector[g] = column g of the CSC matrix . input_vector.
template <class I>
inline void rmatvec_csc_parallel_raw(const float* data, const I* indices, const I* indptr, const float* input_vector,
                                     float* gene_vector, uint32_t num_threads, uint32_t pieces,
                                     const uint32_t* offsets) {
    sparse_gather_parallel_raw(data, indices, indptr, input_vector, gene_vector, num_threads, pieces, offsets);
}

}  // namespace vx::lowrank
