// lowrank: truncated singular value decomposition of a centred and scaled
// sparse count matrix by the augmented, implicitly restarted Lanczos
// bidiagonalization (irlba). The matrix Z = (X - 1 m^T) diag(1 / sd) is never
// formed: its products come from kernels/lowrank_products.hpp.
//
// Two paths share the passes, the decomposition of the small projected matrix
// and the restart bookkeeping:
// - serial (num_threads = 1 without match_parallel): interpreter lock held,
//   products by the serial kernels, Gram-Schmidt passes and rotations by BLAS;
// - parallel: the lock is released once for all passes; raw sparse products
//   over nnz-balanced thread ranges, every sum over cells formed per cell block
//   and totalled in block order, dense rotations whose elements are each one
//   thread's fixed sequence of multiply-adds. Its results depend on
//   chunk_size, never on the number of threads.
#include "commons.hpp"
#include "core/blas_threads.hpp"
#include "core/checks.hpp"
#include "core/parallel.hpp"
#include "core/work_array.hpp"
#include "kernels/lowrank_blocks.hpp"

#include <climits>
#include <memory>
#include <utility>

namespace {

using namespace vx;
using namespace vx::lowrank;

// ---- LAPACK sgesdd from SciPy's exported table ------------------------------------

constexpr const char* scipy_lapack_module = "scipy.linalg.cython_lapack";
constexpr const char* scipy_table_attribute = "__pyx_capi__";
using sgesdd_t = void (*)(char* jobz, int* m, int* n, float* a, int* lda, float* s, float* u, int* ldu, float* vt,
                          int* ldvt, float* work, int* lwork, int* iwork, int* info);
constexpr const char* sgesdd_sig =
    "void (char *, int *, int *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
    "__pyx_t_5scipy_6linalg_13cython_lapack_s *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
    "__pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
    "int *, int *)";
sgesdd_t sgesdd_fn = nullptr;

// SVD of the ss x (ss + 1) matrix B (overwritten): Sb, Ub (ss x ss) and the
// ss x (ss + 1) Vbt. lwork = -1 is the workspace query. Returns INFO.
int sgesdd(int ss, float* B, float* Sb, float* Ub, float* Vbt, float* work, int lwork, int* iwork) {
    char jobz = 'S';
    int m = ss, n = ss + 1, lda = ss, ldu = ss, ldvt = ss, info = 0;
    sgesdd_fn(&jobz, &m, &n, B, &lda, Sb, Ub, &ldu, Vbt, &ldvt, work, &lwork, iwork, &info);
    return info;
}

[[noreturn]] void raise_lapack_failure(const char* what, int info) {
    raise(PyExc_RuntimeError, format("LAPACK sgesdd %s failed with INFO = %d", what, info));
}

// ---- working storage -----------------------------------------------------------------
// (working arrays come from make_array)

constexpr float clip_val = 1e-8f;
constexpr float vector_norm_floor = 1e-8f;
// eps^(2/3) for the single-precision machine epsilon 2^-23: the least value of
// the largest Ritz value in the convergence threshold.
constexpr float initial_smax = 2.4221817e-05f;

inline float floored(float x) { return x > vector_norm_floor ? x : vector_norm_floor; }

inline void scale(float* x, uint64_t n, float factor) {
    for (uint64_t i = 0; i < n; ++i) x[i] *= factor;
}

template <class I>
struct triple {
    const float* data;
    const I* indices;
    const I* indptr;
    uint64_t nnz;         // entries of data (= entries of indices)
    uint64_t indptr_len;  // major items + 1
};

template <class I>
struct problem {
    triple<I> mv, rmv;
    uint64_t num_cells;
    uint32_t num_genes, k, ss;
    float tolerance;
    uint32_t max_iterations;
    uint64_t seed;
    bool parallel, is_csr;
    uint32_t num_threads;  // 0 already replaced by the runtime's default
    uint64_t chunk_size;
    float* PCs;
};

// Everything one call allocates; all of it is freed on every exit.
struct workspace {
    std::unique_ptr<float[]> clipped_stddev, U, U_new, V, V_new, B, Ub, Sb, Vbt, remainder, work;
    std::unique_ptr<int[]> iwork;
    std::unique_ptr<float[]> block_sums, partial_work;
    int lwork = 0;
};

// ---- the Lanczos driver -----------------------------------------------------------------

template <class I>
class lanczos {
  public:
    explicit lanczos(const problem<I>& p) : p_(p), n_(p.num_cells), genes_(p.num_genes), ss_(p.ss) {}

    // Runs the whole call; true if the first k Ritz vectors converged (PCs
    // written), false if the passes ran out (PCs untouched).
    bool run() {
        allocate();
        if (p_.parallel) return run_parallel();
        return run_serial();
    }

  private:
    const problem<I>& p_;
    const uint64_t n_;      // cells
    const uint64_t genes_;  // genes
    const uint32_t ss_;
    workspace w_;
    float* U_ = nullptr;
    float* U_new_ = nullptr;
    float* V_ = nullptr;
    float* V_new_ = nullptr;
    uint64_t state_ = 0;
    cell_blocks blocks_{};
    uint32_t k_current_ = 0;
    float smax_ = initial_smax;
    // parallel path
    uint32_t num_matvec_threads_ = 0, num_rmatvec_threads_ = 0, num_threads_or_cells_ = 0;
    std::unique_ptr<uint32_t[]> rmatvec_offsets_;  // T ranges of genes, for the standard deviations
    // The products' pieces: a few per thread, balanced by stored entries, so
    // that a thread the scheduler delays holds back a small part of each.
    static constexpr uint32_t pieces_per_thread = 4;
    uint32_t num_matvec_pieces_ = 0, num_rmatvec_pieces_ = 0;
    std::unique_ptr<uint32_t[]> matvec_pieces_, rmatvec_pieces_;
    // serial path
    product_kernel<I> matvec_ = nullptr, rmatvec_ = nullptr;

    float* Ucol(uint64_t j) const { return U_ + j * n_; }
    float* Vcol(uint64_t j) const { return V_ + j * genes_; }
    float& B(uint64_t r, uint64_t c) const { return w_.B[r + c * ss_]; }
    float Ub(uint64_t r, uint64_t c) const { return w_.Ub[r + c * ss_]; }

    void allocate() {
        const uint64_t ss = ss_;
        state_ = capi::srand_fn(p_.seed);
        blocks_ = {n_, p_.chunk_size, num_cell_blocks(n_, p_.chunk_size)};
        w_.clipped_stddev = make_array<float>("clipped_stddev", genes_);
        w_.U = make_array<float>("U", n_ * ss);
        w_.U_new = make_array<float>("U_new", n_ * ss);
        w_.V = make_array<float>("V", genes_ * ss);
        w_.V_new = make_array<float>("V_new", genes_ * ss);
        w_.B = make_array<float>("B", ss * (ss + 1));
        w_.Ub = make_array<float>("Ub", ss * ss);
        w_.Sb = make_array<float>("Sb", ss);
        w_.Vbt = make_array<float>("Vbt", ss * (ss + 1));
        w_.remainder = make_array<float>("remainder", genes_);
        w_.iwork = make_array<int>("iwork", 8 * ss);
        float query = 0.f;
        const int info = sgesdd(int(ss_), w_.B.get(), w_.Sb.get(), w_.Ub.get(), w_.Vbt.get(), &query, -1,
                                w_.iwork.get());
        if (info != 0) raise_lapack_failure("workspace query", info);
        w_.lwork = int(query);
        // The same buffer holds up to ss Gram-Schmidt coefficients.
        w_.work = make_array<float>("work", std::max<uint64_t>(uint64_t(std::max(w_.lwork, 1)), ss));
        w_.block_sums = make_array<float>("block_sums", blocks_.num_blocks);
        w_.partial_work = make_array<float>("partial_work", blocks_.num_blocks * ss);
        U_ = w_.U.get();
        U_new_ = w_.U_new.get();
        V_ = w_.V.get();
        V_new_ = w_.V_new.get();
    }

    // Starting vector: standard normal deviates, normalised; B = 0.
    void start() {
        float* v = Vcol(0);
        for (uint64_t g = 0; g < genes_; ++g) v[g] = capi::random_normal_fn(&state_);
        scale(v, genes_, 1.f / capi::norm(v, genes_));
        std::fill(w_.B.get(), w_.B.get() + uint64_t(ss_) * (ss_ + 1), 0.f);
    }

    // ---- serial path ----

    bool run_serial() {
        if (p_.is_csr) {
            matvec_ = matvec_csr_fast<I>;
            rmatvec_ = rmatvec_csr<I>;
            clipped_stddev_csr(p_.mv.data, p_.mv.indices, p_.mv.nnz, n_, p_.num_genes, clip_val,
                               w_.clipped_stddev.get());
        } else {
            matvec_ = matvec_csc<I>;
            rmatvec_ = rmatvec_csc<I>;
            clipped_stddev_csc(p_.rmv.data, p_.rmv.indptr, n_, p_.num_genes, clip_val, w_.clipped_stddev.get(),
                               p_.num_threads, nullptr);
        }
        start();
        return passes<false>();
    }

    // Lanczos step j with the serial products and BLAS Gram-Schmidt passes.
    void serial_step(uint32_t j) {
        const int cells = int(n_), genes = int(genes_);
        const float* sd = w_.clipped_stddev.get();
        float* work = w_.work.get();
        float* u = Ucol(j);
        matvec_(p_.mv.data, p_.mv.indices, p_.mv.indptr, Vcol(j), sd, u, w_.remainder.get(), n_, p_.num_genes, 0,
                nullptr, 0, nullptr);
        if (j > 0) {
            capi::sgemv_fn('T', cells, int(j), 1.f, U_, cells, u, 1, 0.f, work, 1);
            capi::sgemv_fn('N', cells, int(j), -1.f, U_, cells, work, 1, 1.f, u, 1);
        }
        const float alpha = floored(capi::norm(u, n_));
        scale(u, n_, 1.f / alpha);
        B(j, j) = alpha;
        const bool last = j == ss_ - 1;
        float* t = last ? w_.remainder.get() : Vcol(j + 1);
        rmatvec_(p_.rmv.data, p_.rmv.indices, p_.rmv.indptr, u, sd, U_new_, t, n_, p_.num_genes, 0, nullptr, 0,
                 nullptr);
        const float* v = Vcol(j);
        for (uint64_t g = 0; g < genes_; ++g) t[g] = std::fma(-alpha, v[g], t[g]);
        const int columns = last ? int(ss_) : int(j) + 1;
        capi::sgemv_fn('T', genes, columns, 1.f, V_, genes, t, 1, 0.f, work, 1);
        capi::sgemv_fn('N', genes, columns, -1.f, V_, genes, work, 1, 1.f, t, 1);
        if (last) return;
        const float beta = floored(capi::norm(t, genes_));
        scale(t, genes_, 1.f / beta);
        B(j, j + 1) = beta;
        check_signals();
    }

    // ---- parallel path ----

    bool run_parallel() {
        const uint32_t T = p_.num_threads;
        num_matvec_threads_ = uint32_t(std::min<uint64_t>(n_, T));
        num_rmatvec_threads_ = uint32_t(std::min<uint64_t>(genes_, T));
        num_threads_or_cells_ = uint32_t(std::min<uint64_t>(n_, T));
        rmatvec_offsets_.reset(new uint32_t[num_rmatvec_threads_ + 1]);
        capi::get_thread_offsets(p_.rmv.indptr, p_.rmv.indptr_len, rmatvec_offsets_.get(), num_rmatvec_threads_);
        num_matvec_pieces_ = uint32_t(std::min<uint64_t>(n_, uint64_t(T) * pieces_per_thread));
        num_rmatvec_pieces_ = uint32_t(std::min<uint64_t>(genes_, uint64_t(T) * pieces_per_thread));
        matvec_pieces_.reset(new uint32_t[num_matvec_pieces_ + 1]);
        rmatvec_pieces_.reset(new uint32_t[num_rmatvec_pieces_ + 1]);
        capi::get_thread_offsets(p_.mv.indptr, p_.mv.indptr_len, matvec_pieces_.get(), num_matvec_pieces_);
        capi::get_thread_offsets(p_.rmv.indptr, p_.rmv.indptr_len, rmatvec_pieces_.get(), num_rmatvec_pieces_);
        {
            nogil unlocked;
            clipped_stddev_csc(p_.rmv.data, p_.rmv.indptr, n_, p_.num_genes, clip_val, w_.clipped_stddev.get(), T,
                               rmatvec_offsets_.get());
        }
        start();
        // The lock stays released for all passes and the final product; a
        // signal check takes it for the check alone.
        nogil unlocked;
        return passes<true>();
    }

    void parallel_step(uint32_t j) {
        const uint32_t T = p_.num_threads;
        const float* sd = w_.clipped_stddev.get();
        float* work = w_.work.get();
        float* remainder = w_.remainder.get();
        float* block_sums = w_.block_sums.get();
        float* u = Ucol(j);
        const float* v = Vcol(j);
        // Left side: u = Z v, centred and projected against the earlier columns.
        for (uint64_t g = 0; g < genes_; ++g) remainder[g] = v[g] / sd[g];
        matvec_csr_parallel_raw(p_.mv.data, p_.mv.indices, p_.mv.indptr, remainder, u, num_matvec_threads_,
                                num_matvec_pieces_, matvec_pieces_.get());
        const uint64_t nb = blocks_.num_blocks;
        const float cells = float(n_);
        if (j == 0) {
            cell_block_sums(U_, j, blocks_, T, block_sums);
            const float mean = block_ordered_sum(block_sums, nb) / cells;
            center_column(U_, j, blocks_, T, mean, block_sums);
        } else {
            float* partial = w_.partial_work.get();
            cell_block_sums_and_dots(U_, j, blocks_, T, block_sums, partial, ss_);
            const float mean = block_ordered_sum(block_sums, nb) / cells;
            for (uint32_t i = 0; i < j; ++i) work[i] = block_ordered_sum(partial + i, nb, ss_);
            center_and_project_column(U_, j, blocks_, T, mean, work, block_sums);
        }
        const float alpha = floored(std::sqrt(block_ordered_sum(block_sums, nb)));
        scale_column(U_, j, n_, 1.f / alpha, num_threads_or_cells_);
        B(j, j) = alpha;
        // Right side: t = Z^T u on the calling thread after the raw product.
        const bool last = j == ss_ - 1;
        float* t = last ? remainder : Vcol(j + 1);
        rmatvec_csc_parallel_raw(p_.rmv.data, p_.rmv.indices, p_.rmv.indptr, u, t, num_rmatvec_threads_,
                                 num_rmatvec_pieces_, rmatvec_pieces_.get());
        for (uint64_t g = 0; g < genes_; ++g) t[g] /= sd[g];
        for (uint64_t g = 0; g < genes_; ++g) t[g] = std::fma(-alpha, v[g], t[g]);
        const uint32_t columns = last ? ss_ : j + 1;
        for (uint32_t i = 0; i < columns; ++i) {
            const float* vi = Vcol(i);
            float dot = 0.f;
            for (uint64_t g = 0; g < genes_; ++g) dot = std::fma(vi[g], t[g], dot);
            work[i] = dot;
        }
        for (uint64_t g = 0; g < genes_; ++g) {
            float acc = 0.f;
            for (uint32_t i = 0; i < columns; ++i) acc = std::fma(V_[g + i * genes_], work[i], acc);
            t[g] -= acc;
        }
        if (last) return;
        const float beta = floored(capi::norm(t, genes_));
        scale(t, genes_, 1.f / beta);
        B(j, j + 1) = beta;
        // Signal check with the lock taken for the check alone.
        bool raised;
        {
            with_gil locked;
            raised = PyErr_CheckSignals() < 0;
        }
        if (raised) raise_already_set();
    }

    // ---- passes, shared by both paths ----

    // The serial path holds the interpreter lock; the parallel path takes it
    // for the check alone.
    template <bool parallel>
    void poll_signals() {
        if constexpr (parallel) {
            bool raised;
            {
                with_gil locked;
                raised = PyErr_CheckSignals() < 0;
            }
            if (raised) raise_already_set();
        } else {
            check_signals();
        }
    }

    template <bool parallel>
    bool passes() {
        const uint64_t ss = ss_;
        float* Ub = w_.Ub.get();
        float* Sb = w_.Sb.get();
        float* remainder = w_.remainder.get();
        bool converged = false;
        for (uint32_t iteration = 0; iteration < p_.max_iterations; ++iteration) {
            for (uint32_t j = k_current_; j < ss_; ++j) {
                if constexpr (parallel)
                    parallel_step(j);
                else
                    serial_step(j);
            }
            // LAPACK does not return on a matrix holding inf or NaN.
            for (uint64_t i = 0; i < ss * (ss + 1); ++i)
                if (!std::isfinite(w_.B[i]))
                    raise_value_error("the projected matrix is no longer finite (the products overflow single "
                                      "precision); PCs are left unchanged");
            const int info = sgesdd(int(ss_), w_.B.get(), Sb, Ub, w_.Vbt.get(), w_.work.get(), w_.lwork,
                                    w_.iwork.get());
            if (info != 0) raise_lapack_failure("decomposition", info);
            const float remainder_norm = capi::norm(remainder, genes_);
            scale(remainder, genes_, 1.f / remainder_norm);
            if (Sb[0] > smax_) smax_ = Sb[0];
            uint32_t num_converged = 0;
            if (p_.k == 0) {
                converged = true;
            } else {
                const float threshold = p_.tolerance * smax_;
                for (uint32_t i = 0; i < p_.k; ++i)
                    if (std::fabs(remainder_norm * Ub[(ss - 1) + i * ss]) < threshold) ++num_converged;
                converged = num_converged == p_.k;
            }
            if (converged) break;
            restart(remainder_norm, num_converged);
            // At least one signal check per restart, however few steps a
            // restart takes.
            poll_signals<parallel>();
        }
        if (!converged) return false;
        // Scores: PCs = U Ub[:, :k] diag(Sb[:k]), written row-major.
        for (uint32_t i = 0; i < p_.k; ++i) scale(Ub + i * ss, ss, Sb[i]);
        if (p_.k > 0) {
            if constexpr (parallel)
                matmul_nn_c_out(int(n_), int(p_.k), int(ss_), U_, int64_t(n_), Ub, int64_t(ss), p_.PCs, p_.k,
                                num_threads_or_cells_);
            else
                capi::sgemm_fn('T', 'T', int(p_.k), int(n_), int(ss_), 1.f, Ub, int(ss_), U_, int(n_), 0.f, p_.PCs,
                               int(p_.k));
        }
        return true;
    }

    void restart(float remainder_norm, uint32_t num_converged) {
        const uint64_t ss = ss_;
        const float* Ub = w_.Ub.get();
        k_current_ = std::min(std::max(k_current_, p_.k + num_converged), ss_ - 1);
        const int kc = int(k_current_);
        if (p_.parallel)
            matmul_nn_f_out(int(n_), kc, int(ss_), U_, int64_t(n_), Ub, int64_t(ss), U_new_, int64_t(n_),
                            num_threads_or_cells_);
        else
            capi::sgemm_fn('N', 'N', int(n_), kc, int(ss_), 1.f, U_, int(n_), Ub, int(ss_), 0.f, U_new_, int(n_));
        std::swap(U_, U_new_);
        capi::sgemm_fn('N', 'T', int(genes_), kc, int(ss_), 1.f, V_, int(genes_), w_.Vbt.get(), int(ss_), 0.f, V_new_,
                       int(genes_));
        std::swap(V_, V_new_);
        std::copy(w_.remainder.get(), w_.remainder.get() + genes_, Vcol(k_current_));
        std::fill(w_.B.get(), w_.B.get() + ss * (ss + 1), 0.f);
        for (uint32_t i = 0; i < k_current_; ++i) {
            B(i, i) = w_.Sb[i];
            B(i, k_current_) = remainder_norm * Ub[(ss - 1) + i * ss];
        }
    }
};

// ---- argument checks and the Python-visible function ---------------------------------------

constexpr uint64_t blas_dimension_limit = uint64_t(INT_MAX) + 1;  // 2^31

template <class I>
triple<I> check_triple(const view<const float>& data, const view<const I>& indices, const view<const I>& indptr,
                       const char* which, const char* major_name, uint64_t major) {
    if (data.size() != indices.size())
        raise_value_error(format("data_%s has %zu entries but indices_%s has %zu", which, data.size(), which,
                                 indices.size()));
    if (indptr.size() != major + 1)
        raise_value_error(format("indptr_%s has %zu entries but must have %s + 1 = %llu", which, indptr.size(),
                                 major_name, (unsigned long long)(major + 1)));
    const long long first = (long long)indptr[0], last = (long long)indptr[major];
    if (first < 0 || last < first || uint64_t(last) > data.size())
        raise_value_error(format("indptr_%s runs from %lld to %lld but data_%s has %zu entries", which, first, last,
                                 which, data.size()));
    return {data.data(), indices.data(), indptr.data(), data.size(), indptr.size()};
}

// Checks what a triple holds, once the lengths of both triples are known to
// agree: offsets that rise, indices inside the minor dimension and finite
// values (inf or NaN would reach LAPACK, which does not return on them).
template <class I>
void check_contents(const triple<I>& t, const char* which, uint64_t major, const char* minor_name, uint64_t minor) {
    const uint64_t first = uint64_t(t.indptr[0]), count = uint64_t(t.indptr[major]) - first;
    const std::string name = which;
    check_offsets_rise(t.indptr, major, ("indptr_" + name).c_str());
    check_indices_below(t.indices + first, count, minor, ("indices_" + name).c_str(), minor_name);
    check_finite(t.data + first, count, ("data_" + name).c_str());
}

template <class I>
PyObject* irlba(args& a) {
    auto data_mv = a.array<const float>(0);
    auto indices_mv = a.array<const I>(1);
    auto indptr_mv = a.array<const I>(2);
    auto data_rmv = a.array<const float>(3);
    auto indices_rmv = a.array<const I>(4);
    auto indptr_rmv = a.array<const I>(5);
    problem<I> p{};
    p.num_cells = a.u64(6);
    p.num_genes = a.u32(7);
    p.k = a.u32(8);
    p.ss = a.u32(9);
    p.tolerance = a.f32(10);
    p.max_iterations = a.u32(11);
    p.seed = a.u64(12);
    const bool match_parallel = a.flag(13);
    p.is_csr = a.flag(14);
    const uint32_t num_threads = a.u32(15);
    p.chunk_size = a.u64(16);
    auto PCs = a.array<float>(17, 2);

    if (p.chunk_size == 0) raise_value_error("chunk_size must be at least 1");
    if (p.k > p.ss)
        raise_value_error(format("k (%u) must not be greater than subspace_size (%u)", p.k, p.ss));
    if (p.num_cells >= blas_dimension_limit)
        raise_value_error(format("num_cells (%llu) must be below 2^31 = %llu", (unsigned long long)p.num_cells,
                                 (unsigned long long)blas_dimension_limit));
    if (p.num_genes >= blas_dimension_limit)
        raise_value_error(format("num_genes (%u) must be below 2^31 = %llu", p.num_genes,
                                 (unsigned long long)blas_dimension_limit));
    if (uint64_t(p.ss) + 1 >= blas_dimension_limit)
        raise_value_error(format("subspace_size (%u) must be below 2^31 - 1 = %llu", p.ss,
                                 (unsigned long long)(blas_dimension_limit - 1)));
    if (PCs.rows() != p.num_cells || PCs.cols() != p.k)
        raise_value_error(format("PCs has shape (%zu, %zu) but must be (num_cells, k) = (%llu, %u)", PCs.rows(),
                                 PCs.cols(), (unsigned long long)p.num_cells, p.k));

    // Path: serial only for one thread without match_parallel; 0 threads is
    // the OpenMP runtime's default team size.
    p.parallel = num_threads != 1 || match_parallel;
    p.num_threads = num_threads == 0 ? default_team_size() : num_threads;
    if (p.parallel) {
        p.mv = check_triple(data_mv, indices_mv, indptr_mv, "matvec", "num_cells", p.num_cells);
        p.rmv = check_triple(data_rmv, indices_rmv, indptr_rmv, "rmatvec", "num_genes", p.num_genes);
        check_contents(p.mv, "matvec", p.num_cells, "num_genes", p.num_genes);
        check_contents(p.rmv, "rmatvec", p.num_genes, "num_cells", p.num_cells);
    } else {
        const char* major_name = p.is_csr ? "num_cells" : "num_genes";
        const char* minor_name = p.is_csr ? "num_genes" : "num_cells";
        const uint64_t major = p.is_csr ? p.num_cells : p.num_genes;
        const uint64_t minor = p.is_csr ? p.num_genes : p.num_cells;
        p.mv = check_triple(data_mv, indices_mv, indptr_mv, "matvec", major_name, major);
        p.rmv = check_triple(data_rmv, indices_rmv, indptr_rmv, "rmatvec", major_name, major);
        check_contents(p.mv, "matvec", major, minor_name, minor);
        if (p.rmv.data != p.mv.data || p.rmv.indices != p.mv.indices || p.rmv.indptr != p.mv.indptr)
            check_contents(p.rmv, "rmatvec", major, minor_name, minor);
    }
    p.PCs = PCs.data();
    // The products are small and issued from our own threads (or from the one
    // thread asked for): BLAS threads of its own would only oversubscribe.
    single_threaded_blas blas_limit;
    lanczos<I> solver(p);
    return boolean(solver.run());
}

void module_exec(PyObject* m) {
    {
        ref table = capi::import_table(scipy_lapack_module, scipy_table_attribute);
        capi::bind(table.get(), scipy_lapack_module, "sgesdd", sgesdd_sig, sgesdd_fn);
    }
    ref table = capi::import_table(capi::commons_module_name());
    capi::bind_get_thread_offsets(table.get());
    capi::bind_norm(table.get());
    capi::bind_random_normal(table.get());
    capi::bind_srand(table.get());
    capi::bind_sgemm(table.get());
    capi::bind_sgemv(table.get());

    function_builder f(m, "irlba",
                       {"data_matvec", "indices_matvec", "indptr_matvec", "data_rmatvec", "indices_rmatvec",
                        "indptr_rmatvec", "num_cells", "num_genes", "k", "subspace_size", "tolerance",
                        "max_iterations", "seed", "match_parallel", "is_csr", "num_threads", "chunk_size", "PCs"},
                       {1, 2, 4, 5});
    f.add({dtype::i32, dtype::i32, dtype::i32, dtype::i32}, irlba<int32_t>,
          "irlba[const int[::1],const int[::1],const int[::1],const int[::1]]");
    f.add({dtype::i64, dtype::i64, dtype::i64, dtype::i64}, irlba<int64_t>,
          "irlba[const long long[::1],const long long[::1],const long long[::1],const long long[::1]]");
    f.done();
}

}  // namespace

VEXOR_DEFINE_MODULE("Truncated SVD of a centred and scaled sparse matrix by restarted Lanczos bidiagonalization.")
