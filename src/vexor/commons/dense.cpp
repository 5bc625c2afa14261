// Single-precision dense entries of the C-level table: the Euclidean norm,
// thin wrappers of SciPy's BLAS sgemm and sgemv (bound at commons import),
// and the partial squared distances that k-means ranks centroids by.
#include "../commons.hpp"

#include <cmath>

namespace {

using namespace vx;

// sqrt of the sum of squares, accumulated with fused multiply-adds in 32
// interleaved single-precision partial sums that are added pairwise at the
// end. No scaling: squares beyond the float32 range give infinity.
float norm_entry(capi::c_view x) {
    const float* p = static_cast<const float*>(x.data);
    const uint64_t n = x.size;
    constexpr int lanes = 32;
    float acc[lanes] = {};
    uint64_t k = 0;
    for (; k + lanes <= n; k += lanes)
        for (int j = 0; j < lanes; ++j) acc[j] = std::fma(p[k + j], p[k + j], acc[j]);
    for (int j = 0; k < n; ++k, ++j) acc[j] = std::fma(p[k], p[k], acc[j]);
    for (int width = lanes / 2; width >= 1; width /= 2)
        for (int j = 0; j < width; ++j) acc[j] += acc[j + width];
    return std::sqrt(acc[0]);
}

// Every argument goes to BLAS by address, in BLAS's order; nothing is
// swapped, transposed or validated (BLAS's error routine reports bad ones).
void sgemm_entry(char transa, char transb, int m, int n, int k, float alpha, const float* a, int lda, const float* b,
                 int ldb, float beta, float* c, int ldc) {
    capi::scipy_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(b), &ldb,
                      &beta, c, &ldc);
}

void sgemv_entry(char trans, int m, int n, float alpha, const float* a, int lda, const float* x, int incx, float beta,
                 float* y, int incy) {
    capi::scipy_sgemv(&trans, &m, &n, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(x), &incx, &beta, y,
                      &incy);
}

// D[i * row_stride_d + j] = y_sq_norms[j] - 2 <X_i, Y_j> for row-major X
// (num_rows_x rows) and Y (num_rows_y rows), both with num_dimensions
// contiguous columns. Read by BLAS (column-major), D is the num_rows_y x
// num_rows_x matrix with leading dimension row_stride_d, so one
// D = -2 Y^T X + D product on the prefilled norms gives the row-major block.
void partial_distances_entry(const float* X, const float* Y, const float* y_sq_norms, float* D, uint32_t num_rows_x,
                             uint32_t num_rows_y, uint32_t row_stride_d, uint32_t num_dimensions) {
    if (num_rows_x != 0 && num_rows_y != 0)
        for (uint32_t i = 0; i < num_rows_x; ++i)
            for (uint32_t j = 0; j < num_rows_y; ++j) D[uint32_t(i * row_stride_d + j)] = y_sq_norms[j];
    sgemm_entry('T', 'N', int(num_rows_y), int(num_rows_x), int(num_dimensions), -2.0f, Y, int(num_dimensions), X,
                int(num_dimensions), 1.0f, D, int(row_stride_d));
}

VEXOR_TABLE_PART(capi::entry_order::norm, [](capi::table_writer& w) {
    w.plain("norm", capi::norm_t{norm_entry}, capi::norm_sig);
});
VEXOR_TABLE_PART(capi::entry_order::sgemm, [](capi::table_writer& w) {
    w.plain("sgemm", capi::sgemm_t{sgemm_entry}, capi::sgemm_sig);
});
VEXOR_TABLE_PART(capi::entry_order::sgemv, [](capi::table_writer& w) {
    w.plain("sgemv", capi::sgemv_t{sgemv_entry}, capi::sgemv_sig);
});
VEXOR_TABLE_PART(capi::entry_order::partial_distances, [](capi::table_writer& w) {
    w.plain("partial_distances", capi::partial_distances_t{partial_distances_entry}, capi::partial_distances_sig);
});

}  // namespace
