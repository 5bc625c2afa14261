// harmony and harmony_original: batch correction of principal components by
// soft clustering with a diversity penalty and per-cluster ridge regression.
//
// Each outer iteration runs the clustering iterations (centroids from the
// soft assignments R, then R recomputed block by block over a fixed random
// cell order, the batch-by-cluster masses E and O kept up to date after every
// block) and then the correction (one ridge regression on the batch
// indicators per cluster, removed from the components).
//
// harmony works in chunks of `chunk_size` consecutive cells: every partial sum
// lives per chunk and is combined in the calling thread in chunk order, so its
// results depend on chunk_size but never on the number of threads. Per-thread
// arrays hold scratch only. The products inside its parallel regions come
// from the module's own kernels (kernels/harmonize.hpp), not from BLAS:
// SciPy's OpenBLAS runs its own thread pool, and calling it from every
// OpenMP worker oversubscribes the machine (20,000 cells took 14 s instead of
// 0.6 s). BLAS serves the small per-cluster products of the calling thread
// and the serial twin. harmony_original is the serial twin: the same
// steps in the calling thread, removing a whole block's old assignments
// before computing the block's diversity factors.
#include "core/checks.hpp"
#include "harmonize/common.hpp"

#include <atomic>
#include <climits>
#include <cmath>
#include <utility>
#include <vector>

namespace {

using namespace vx;
using namespace vx::harmonize;
using namespace vx::harmonize_kernels;

// ---- BLAS through SciPy's table (every argument by address) ----------------------------------

void sgemm(char transa, char transb, uint64_t m, uint64_t n, uint64_t k, float alpha, const float* a, uint64_t lda,
           const float* b, uint64_t ldb, float beta, float* c, uint64_t ldc) {
    int m_ = int(m), n_ = int(n), k_ = int(k), lda_ = int(lda), ldb_ = int(ldb), ldc_ = int(ldc);
    capi::scipy_sgemm(&transa, &transb, &m_, &n_, &k_, &alpha, const_cast<float*>(a), &lda_, const_cast<float*>(b),
                      &ldb_, &beta, c, &ldc_);
}

void sgemv(char trans, uint64_t m, uint64_t n, float alpha, const float* a, uint64_t lda, const float* x, float beta,
           float* y) {
    int m_ = int(m), n_ = int(n), lda_ = int(lda), one = 1;
    capi::scipy_sgemv(&trans, &m_, &n_, &alpha, const_cast<float*>(a), &lda_, const_cast<float*>(x), &one, &beta, y,
                      &one);
}

// ---- arguments and derived sizes --------------------------------------------------------------

struct problem {
    const float* PCs;
    float* Z;
    float* Y;
    float* R;
    const uint32_t* batch_labels;
    uint64_t N;  // cells
    uint64_t d;  // components
    uint64_t K;  // clusters
    uint64_t B;  // batches
    uint32_t max_iterations, max_clustering_iterations;
    float block_proportion, tolerance;
    bool early_stopping;
    float clustering_tolerance, theta, tau, alpha, sigma;
    uint64_t chunk_size;
    uint64_t seed;
    bool verbose;
    uint32_t num_threads;
    // derived
    uint64_t num_chunks, block_size, num_blocks, max_chunks_per_block;
    uint64_t chunk_rows;  // rows of the largest chunk: min(chunk_size, N)
    uint32_t num_threads_or_chunks;
    float two_over_sigma, exp_neg_two_over_sigma;
};

// BLAS takes every dimension as a C int.
constexpr uint64_t blas_limit = uint64_t(INT_MAX);

problem convert(args& a, bool parallel) {
    problem p{};
    const auto PCs = a.array<const float>(0, 2);
    const auto Z = a.array<float>(1, 2);
    const auto Y = a.array<float>(2, 2);
    const auto R = a.array<float>(3, 2);
    const auto labels = a.array<const uint32_t>(4);
    p.B = a.u32_via_int(5);
    p.max_iterations = a.u32_via_int(6);
    p.max_clustering_iterations = a.u32_via_int(7);
    p.block_proportion = a.f32(8);
    p.tolerance = a.f32(9);
    p.early_stopping = a.flag(10);
    p.clustering_tolerance = a.f32(11);
    p.theta = a.f32(12);
    p.tau = a.f32(13);
    p.alpha = a.f32(14);
    p.sigma = a.f32(15);
    p.chunk_size = a.u32_via_int(16);
    p.seed = a.u64_via_int(17);
    p.verbose = a.flag(18);
    p.num_threads = parallel ? a.u32_via_int(19) : 1;

    p.N = Z.rows();
    p.d = Z.cols();
    p.K = Y.rows();
    // Sizes that would leave a working array empty.
    if (parallel && p.num_threads == 0) raise_value_error("num_threads must be at least 1");
    if (p.B == 0) raise_value_error("num_batches must be at least 1");
    if (p.N == 0) raise_value_error("Z has no rows (no cells)");
    if (p.d == 0) raise_value_error("Z has no columns (no components)");
    if (p.K == 0) raise_value_error("Y has no rows (no clusters)");
    // Divisors of the set-up.
    if (p.chunk_size == 0) raise_value_error("chunk_size must be at least 1");
    if (!(p.block_proportion > 0.0f && p.block_proportion <= 1.0f))
        raise_value_error(format("block_proportion must be in (0, 1], got %s",
                                 format_number(double(p.block_proportion), "g").c_str()));
    // The bandwidth divides: 2 / sigma must be a positive finite number.
    if (!(p.sigma > 0.0f) || !std::isfinite(p.sigma) || !std::isfinite(2.0f / p.sigma))
        raise_value_error(format("sigma must be positive and finite, got %s",
                                 format_number(double(p.sigma), "g").c_str()));
    // Weights, tolerances and the ridge scale must be numbers; infinities
    // and NaN would carry into the assignments, the correction or the
    // convergence tests (a NaN tolerance ends the iterations at once).
    const std::pair<const char*, float> finite_scalars[] = {{"tolerance", p.tolerance},
                                                            {"clustering_tolerance", p.clustering_tolerance},
                                                            {"theta", p.theta},
                                                            {"tau", p.tau},
                                                            {"alpha", p.alpha}};
    for (const auto& [name, value] : finite_scalars)
        if (!std::isfinite(value))
            raise_value_error(
                format("%s must be finite, got %s", name, format_number(double(value), "g").c_str()));
    // Shapes against N, d and K.
    if (Y.cols() != p.d)
        raise_value_error(format("Y has %zu columns but Z has %llu", Y.cols(), (unsigned long long)p.d));
    if (PCs.rows() != p.N || PCs.cols() != p.d)
        raise_value_error(format("PCs has shape (%zu, %zu) but Z has shape (%llu, %llu)", PCs.rows(), PCs.cols(),
                                 (unsigned long long)p.N, (unsigned long long)p.d));
    if (R.rows() != p.N || R.cols() != p.K)
        raise_value_error(format("R has shape (%zu, %zu) but must be (num_cells, num_clusters) = (%llu, %llu)",
                                 R.rows(), R.cols(), (unsigned long long)p.N, (unsigned long long)p.K));
    if (labels.size() != p.N)
        raise_value_error(format("batch_labels has %zu elements but Z has %llu rows", labels.size(),
                                 (unsigned long long)p.N));
    if (p.N > blas_limit || p.d > blas_limit || p.K > blas_limit || p.B + 1 > blas_limit)
        raise_value_error(format("num_cells, num_PCs, num_clusters and num_batches + 1 must each be at most %llu",
                                 (unsigned long long)blas_limit));
    const uint64_t bad = first_at_least(labels.data(), 0, p.N, uint32_t(p.B));
    if (bad < p.N)
        raise_value_error(format("batch_labels[%llu] is %u but num_batches is %llu", (unsigned long long)bad,
                                 labels[bad], (unsigned long long)p.B));
    // Every value the iterations read must be finite: one pass over each
    // input matrix (split over the threads in harmony). R is only written.
    const struct {
        const char* name;
        const float* values;
        uint64_t rows;
    } inputs[] = {{"PCs", PCs.data(), p.N}, {"Z", Z.data(), p.N}, {"Y", Y.data(), p.K}};
    for (const auto& m : inputs) {
        const uint64_t count = m.rows * p.d;
        const uint64_t i = first_nonfinite_team(m.values, count, p.num_threads);
        if (i < count)
            raise_value_error(format("%s[%llu, %llu] is %s: its values must be finite", m.name,
                                     (unsigned long long)(i / p.d), (unsigned long long)(i % p.d),
                                     nonfinite_name(m.values[i])));
    }

    p.PCs = PCs.data();
    p.Z = Z.data();
    p.Y = Y.data();
    p.R = R.data();
    p.batch_labels = labels.data();

    p.num_chunks = (p.N + p.chunk_size - 1) / p.chunk_size;
    p.chunk_rows = std::min(p.chunk_size, p.N);
    p.block_size = uint64_t(uint32_t(std::ceil(float(p.N) * p.block_proportion)));
    if (p.block_size == 0) raise_value_error("block_size would be 0");
    p.num_blocks = (p.N + p.block_size - 1) / p.block_size;
    // In 64 bits: a chunk_size near 2^32 must not wrap the sum around.
    p.max_chunks_per_block = (p.block_size + p.chunk_size - 1) / p.chunk_size;
    p.num_threads_or_chunks = threads_for(p.num_threads, p.num_chunks);
    p.two_over_sigma = 2.0f / p.sigma;
    p.exp_neg_two_over_sigma = std::exp(-p.two_over_sigma);
    return p;
}

// ---- what both twins share ----------------------------------------------------------------------

struct objective_values {
    float objective, quantize_error, entropy_term, diversity_penalty;
};

std::string fixed2(float x) { return format_number(double(x), ".2f"); }
std::string count(uint64_t x) { return format_number((unsigned long long)x, ","); }
const char* plural(uint64_t x) { return x == 1 ? "" : "s"; }

std::string metrics(const objective_values& v) {
    return "objective = " + fixed2(v.objective) + " (k-means error = " + fixed2(v.quantize_error) +
           ", entropy term = " + fixed2(v.entropy_term) + ", diversity penalty = " + fixed2(v.diversity_penalty) +
           ")";
}

// The working arrays both twins have, sized at set-up.
struct shared_arrays {
    std::unique_ptr<uint32_t[]> N_b, cell_order;
    std::unique_ptr<float[]> Pr_b, theta_batch, cluster_diversity_penalty, E, O, diversity;
    std::unique_ptr<float[]> inv_cov_2, inv_cov_1, inv_cov, R_scaled_PCs, W;

    explicit shared_arrays(const problem& p) {
        const uint64_t D = p.B + 1;
        N_b = make_array<uint32_t>("N_b", p.B);
        cell_order = make_array<uint32_t>("cell_order", p.N);
        Pr_b = make_array<float>("Pr_b", p.B);
        theta_batch = make_array<float>("theta_batch", p.B);
        cluster_diversity_penalty = make_array<float>("cluster_diversity_penalty", p.K);
        E = make_array<float>("E", size_product({p.B, p.K}));
        O = make_array<float>("O", size_product({p.B, p.K}));
        diversity = make_array<float>("diversity", size_product({p.B, p.K}));
        inv_cov_2 = make_array<float>("inv_cov_2", size_product({D, D}));
        inv_cov_1 = make_array<float>("inv_cov_1", size_product({D, D}));
        inv_cov = make_array<float>("inv_cov", size_product({D, D}));
        R_scaled_PCs = make_array<float>("R_scaled_PCs", size_product({p.d, D}));
        W = make_array<float>("W", size_product({p.K, D, p.d}));
    }
};

// Pr_b and theta_batch from the batch sizes N_b.
void batch_statistics(const problem& p, shared_arrays& w) {
    const float n = float(p.N);
    for (uint64_t b = 0; b < p.B; ++b) {
        const float n_b = float(w.N_b[b]);
        w.Pr_b[b] = n_b / n;
        w.theta_batch[b] =
            p.tau == 0.0f ? p.theta : p.theta * (1.0f - std::exp(-2.0f * n_b / (float(p.K) * p.tau)));
    }
}

// Initial assignment of cells [begin, end) whose dot products with the
// centroids are the rows of `dots`: R, and the sums of R per cluster
// (`R_sums`), per batch and cluster (`O_part`), of the k-means error (q) and
// of the entropy (h). An assignment of exactly 0 adds 0 to the entropy.
void initial_cells(const problem& p, uint64_t begin, uint64_t end, const float* dots, uint64_t ldd, float* R_sums,
                   float* O_part, float& q, float& h) {
    const uint64_t K = p.K;
    const float tos = p.two_over_sigma;
    for (uint64_t i = begin; i < end; ++i) {
        const float* dot = dots + (i - begin) * ldd;
        float* r = p.R + i * K;
        float* o = O_part + uint64_t(p.batch_labels[i]) * K;
        const float s = exp_row<true>(dot, tos, -tos, nullptr, r, K);
        const float inv = 1.0f / s;
        for (uint64_t k = 0; k < K; ++k) {
            const float x = r[k] * inv;
            r[k] = x;
            R_sums[k] += x;
            o[k] += x;
        }
        objective_row(r, dot, K, q, h);
    }
}

// The k-means error and entropy sums of cells [begin, end) for the current R.
void objective_cells(const problem& p, uint64_t begin, uint64_t end, const float* dots, uint64_t ldd, float& q,
                     float& h) {
    const uint64_t K = p.K;
    for (uint64_t i = begin; i < end; ++i) objective_row(p.R + i * K, dots + (i - begin) * ldd, K, q, h);
}

// The objective from the sums of its first two terms and the current O and E.
objective_values finish_objective(const problem& p, shared_arrays& w, float q, float h) {
    objective_values v;
    v.quantize_error = 2.0f * q;
    v.entropy_term = p.sigma * h;
    const uint64_t BK = p.B * p.K;
    for (uint64_t x = 0; x < BK; ++x) {
        const float o = w.O[x], e1 = w.E[x] + 1.0f;
        w.diversity[x] = o * std::log((o + e1) / e1);
    }
    sgemv('N', p.K, p.B, 1.0f, w.diversity.get(), p.K, w.theta_batch.get(), 0.0f, w.cluster_diversity_penalty.get());
    float s = 0.0f;
    for (uint64_t k = 0; k < p.K; ++k) s += w.cluster_diversity_penalty[k];
    v.diversity_penalty = p.sigma * s;
    v.objective = v.quantize_error + v.entropy_term + v.diversity_penalty;
    return v;
}

// The random cell order: inside-out Fisher-Yates, the call's only draws.
void draw_cell_order(const problem& p, uint64_t& state, uint32_t* cell_order) {
    for (uint32_t i = 0; i < uint32_t(p.N); ++i) {
        const uint32_t j = capi::randint_fn(i + 1, &state);
        cell_order[i] = cell_order[j];
        cell_order[j] = i;
    }
}

// The early stop of the clustering iterations: from iteration 4 on, stop once
// the objective fell by less than the tolerance times the magnitude of the
// sum of the last three, against the one three iterations earlier. A NaN
// stops too.
bool window_stop(float* past, uint32_t iteration, float objective, float clustering_tolerance) {
    if (iteration <= 3) {
        past[iteration - 1] = objective;
        return false;
    }
    const float threshold = clustering_tolerance * std::fabs((past[2] + past[1]) + past[0]);
    if (!(past[0] - objective >= threshold)) return true;
    past[0] = past[1];
    past[1] = past[2];
    past[2] = objective;
    return false;
}

void print_clustering_line(uint32_t iteration, const objective_values& v) {
    print_line("Clustering iteration " + count(iteration) + ": " + metrics(v));
}

// A batch takes no part in cluster k's regression when it has (almost) no
// mass there, or no cells at all.
inline bool excluded(const problem& p, const shared_arrays& w, uint64_t b, uint64_t k) {
    return w.N_b[b] == 0 || w.O[b * p.K + k] < float(w.N_b[b]) * 1e-5f;
}

// inv_cov of cluster k: the closed-form inverse of the regularised design
// covariance (batch block diagonal with O + alpha E, intercept row and column
// O, corner the included mass). False when the design is singular (no
// included mass): the cluster then contributes no correction.
bool ridge_inverse(const problem& p, shared_arrays& w, uint64_t k) {
    const uint64_t B = p.B, D = B + 1;
    float* c1 = w.inv_cov_1.get();
    float* c2 = w.inv_cov_2.get();
    std::fill(c1, c1 + D * D, 0.0f);
    float s = 0.0f;
    for (uint64_t b = 0; b < B; ++b) {
        if (excluded(p, w, b, k)) {
            c2[B * D + b] = 0.0f;
            continue;
        }
        const float o = w.O[b * p.K + k];
        const float u = 1.0f / std::fma(p.alpha, w.E[b * p.K + k], o);
        c1[b * D + b] = u;
        const float v = u * -o;
        c2[B * D + b] = v;
        s = std::fma(1.0f + v, o, s);
    }
    if (s == 0.0f) return false;
    const float factor = 1.0f / s;
    c1[B * D + B] = factor;
    for (uint64_t b = 0; b < B; ++b) c1[B * D + b] = factor * c2[B * D + b];
    sgemm('N', 'T', D, D, D, 1.0f, c2, D, c1, D, 0.0f, w.inv_cov.get(), D);
    return true;
}

// W[k] = inv_cov x scaled^T (scaled: cluster k's R_scaled_PCs, d x (B + 1)),
// or zero for a cluster without correction.
void cluster_coefficients(const problem& p, shared_arrays& w, uint64_t k, bool solvable, const float* scaled) {
    const uint64_t D = p.B + 1;
    float* Wk = w.W.get() + k * D * p.d;
    if (!solvable) {
        std::fill(Wk, Wk + D * p.d, 0.0f);
        return;
    }
    sgemm('T', 'N', p.d, D, D, 1.0f, scaled, D, w.inv_cov.get(), D, 0.0f, Wk, p.d);
}

// Z[i] = PCs[i] - sum over k of R[i, k] W[k, batch of i], for cells [begin, end).
void correct_cells(const problem& p, const shared_arrays& w, uint64_t begin, uint64_t end) {
    const uint64_t d = p.d, K = p.K, D = p.B + 1;
    for (uint64_t i = begin; i < end; ++i) {
        float* z = p.Z + i * d;
        std::copy(p.PCs + i * d, p.PCs + (i + 1) * d, z);
        const uint64_t b = p.batch_labels[i];
        const float* r = p.R + i * K;
        for (uint64_t k = 0; k < K; ++k) {
            const float* wk = w.W.get() + (k * D + b) * d;
            const float x = -r[k];
            for (uint64_t j = 0; j < d; ++j) z[j] = std::fma(x, wk[j], z[j]);
        }
    }
}

// The outer iterations, common to both twins: clustering, correction,
// message, convergence test, signal check, row normalisation of Z.
template <class Engine>
void outer_iterations(Engine& engine, const problem& p, objective_values v, gil_switch& gil) {
    // With no clustering iteration the test sees the initial objective.
    float prev_objective = v.objective;
    for (uint64_t iteration = 1; iteration <= p.max_iterations; ++iteration) {
        engine.clustering(v, gil);
        engine.correction(gil);
        gil.take();
        if (p.verbose) {
            if (p.max_iterations == 2147483647u)
                print_line("Completed " + count(iteration) + " iteration" + plural(iteration) + ": " + metrics(v));
            else
                print_line("Completed " + count(iteration) + " of " + count(p.max_iterations) + " iteration" +
                           plural(p.max_iterations) + ": " + metrics(v));
        }
        if (!std::isfinite(v.objective) || !std::isfinite(prev_objective))
            raise_value_error(format("the objective is no longer finite (objective = %s after %s, before %s): the "
                                     "soft assignments under- or overflowed; try a larger sigma (sigma = %s)",
                                     fixed2(v.objective).c_str(), count(iteration).c_str(),
                                     fixed2(prev_objective).c_str(), format_number(double(p.sigma), "g").c_str()));
        const bool converged = !((prev_objective - v.objective) >= p.tolerance * std::fabs(prev_objective));
        if (converged) {
            if (p.verbose) print_line("Reached convergence after " + count(iteration) + " iteration" + plural(iteration));
            return;
        }
        check_signals();
        engine.normalize_Z(gil);
        prev_objective = v.objective;
    }
    gil.take();
    if (p.verbose)
        print_line("Failed to converge after " + count(p.max_iterations) + " iteration" + plural(p.max_iterations));
}

// ---- harmony: the parallel implementation ------------------------------------------------------

// Clusters whose correction sums share one pass over the components.
constexpr uint64_t cluster_group = 8;

class parallel_harmony {
  public:
    explicit parallel_harmony(const problem& p) : p_(p), w_(p) {
        const uint64_t BK = p.B * p.K, D = p.B + 1;
        slots_ = physical_team_size(p.num_threads_or_chunks);
        Kp_ = padded(p.K);
        R_sums_ = make_array<float>("R_sums", size_product({p.num_chunks, p.K}));
        delta_O_ = make_array<float>("delta_O", size_product({p.num_chunks, BK}));
        delta_E_ = make_array<float>("delta_E", size_product({p.max_chunks_per_block, BK}));
        ratio_ = make_array<float>("ratio", size_product({p.max_chunks_per_block, BK}));
        Y_chunk_ = make_array<float>("Y_chunk", size_product({p.num_chunks, p.d, Kp_}));
        distances_ = make_array<float>("distances", size_product({slots_, p.chunk_rows, Kp_}));
        Yt_ = make_array<float>("Yt", size_product({p.d, Kp_}));
        std::fill(Yt_.get(), Yt_.get() + p.d * Kp_, 0.0f);
        group_ = std::min<uint64_t>(p.K, cluster_group);
        R_scaled_PCs_chunk_ =
            make_array<float>("R_scaled_PCs_chunk", size_product({p.num_chunks, group_, D, p.d}));
        group_scaled_ = make_array<float>("R_scaled_PCs", size_product({group_, p.d, D}));
        quantize_errors_ = make_array<float>("quantize_errors", p.num_chunks);
        entropy_terms_ = make_array<float>("entropy_terms", p.num_chunks);
    }

    void run() {
        uint64_t state = capi::srand_fn(p_.seed);
        gil_switch gil;
        gil.release();
        // The counts do not depend on the thread count; the histogram keeps a
        // private array per thread, so no more threads than can run at once.
        capi::bin_count_nogil<uint32_t>(p_.batch_labels, p_.N, w_.N_b.get(), p_.B,
                                        physical_team_size(p_.num_threads));
        batch_statistics(p_, w_);
        transpose_centroids();
        const objective_values initial = initial_assignment();
        normalize_rows_inplace_parallel(p_.Y, p_.K, p_.d, p_.num_threads);
        transpose_centroids();
        gil.take();
        draw_cell_order(p_, state, w_.cell_order.get());
        if (p_.verbose) print_line("Initialization is complete: objective = " + fixed2(initial.objective));
        check_signals();
        // From here on these hold the chunks of one block only.
        const uint64_t BK = p_.B * p_.K;
        R_sums_.reset();
        R_sums_ = make_array<float>("R_sums", size_product({p_.max_chunks_per_block, p_.K}));
        delta_O_.reset();
        delta_O_ = make_array<float>("delta_O", size_product({p_.max_chunks_per_block, BK}));
        outer_iterations(*this, p_, initial, gil);
    }

    // The clustering iterations of one outer iteration (lock released).
    void clustering(objective_values& v, gil_switch& gil) {
        gil.release();
        float past[3] = {0.0f, 0.0f, 0.0f};
        const uint32_t last = p_.max_clustering_iterations;
        for (uint32_t iteration = 1; iteration <= last; ++iteration) {
            update_centroids();
            for (uint64_t block = 0; block < p_.num_blocks; ++block) {
                const uint64_t begin = block * p_.block_size;
                update_block(begin, std::min(p_.N, begin + p_.block_size));
            }
            if (!p_.early_stopping && iteration != last) {
                gil.take();
                check_signals();
                gil.release();
                continue;
            }
            v = compute_objective();
            gil.take();
            check_signals();
            if (!p_.early_stopping) break;  // the last iteration
            if (p_.verbose) print_clustering_line(iteration, v);
            gil.release();
            if (window_stop(past, iteration, v.objective, p_.clustering_tolerance)) break;
        }
        gil.release();
    }

    // One ridge regression per cluster into W, then Z from PCs (lock released).
    void correction(gil_switch& gil) {
        gil.release();
        const uint64_t D = p_.B + 1, d = p_.d, N = p_.N;
        float* c2 = w_.inv_cov_2.get();
        std::fill(c2, c2 + D * D, 0.0f);
        for (uint64_t b = 0; b < D; ++b) c2[b * D + b] = 1.0f;
        const uint32_t Td = threads_for(p_.num_threads, d);
        // Clusters go in groups: one pass over the chunks' components serves
        // every cluster of the group. Each slab element is still the sum of
        // its cells in ascending order, each total the sum of the chunks in
        // chunk order, so grouping changes no result.
        for (uint64_t k0 = 0; k0 < p_.K; k0 += group_) {
            const uint64_t g_n = std::min(group_, p_.K - k0);
            // Per-chunk slabs of R[:, k]-weighted components, by batch.
            each_chunk(p_.num_chunks, cap(N * d * g_n, p_.num_chunks),
                       [&](uint64_t c) { weighted_sums(c, k0, g_n); });
            // Sum of the slabs in chunk order; excluded batches are zero.
            run_team(
                Td,
                [&](uint32_t t) {
                    const range rows = static_split(d, t, Td);
                    for (uint64_t g = 0; g < g_n; ++g) combine_weighted_sums(rows.begin, rows.end, k0 + g, g);
                },
                cap(p_.num_chunks * d * D * g_n, d));
            for (uint64_t g = 0; g < g_n; ++g) {
                const uint64_t k = k0 + g;
                cluster_coefficients(p_, w_, k, ridge_inverse(p_, w_, k), group_scaled_.get() + g * d * D);
            }
        }
        const uint32_t Tn = threads_for(p_.num_threads, N);
        run_team(
            Tn,
            [&](uint32_t t) {
                const range cells = static_split(N, t, Tn);
                correct_cells(p_, w_, cells.begin, cells.end);
            },
            cap(N * p_.K * d, N));
    }

    void normalize_Z(gil_switch& gil) {
        gil.release();
        normalize_rows_inplace_parallel(p_.Z, p_.N, p_.d, p_.num_threads);
    }

  private:
    const problem& p_;
    shared_arrays w_;
    uint32_t slots_;
    uint64_t Kp_;     // clusters padded to whole vectors
    uint64_t group_;  // clusters whose weighted sums one pass forms
    // Y_chunk holds each chunk's partial centroid sums transposed (d x Kp);
    // Yt is the current Y transposed (d x Kp, zero padding); a thread's
    // `distances` slot holds its chunk's products with the centroids (rows of
    // Kp) or, in the centroid update, its chunk's rows of R padded to Kp.
    std::unique_ptr<float[]> R_sums_, delta_O_, delta_E_, ratio_, Y_chunk_, distances_, Yt_, R_scaled_PCs_chunk_,
        group_scaled_, quantize_errors_, entropy_terms_;

    // Physical threads for `work` steps spread over `items` independent items.
    static uint64_t cap(uint64_t work, uint64_t items) { return std::min(work_cap(work), items); }

    uint64_t chunk_begin(uint64_t c) const { return c * p_.chunk_size; }
    uint64_t chunk_end(uint64_t c) const { return std::min(p_.N, c * p_.chunk_size + p_.chunk_size); }
    float* distances_slot() const {
        return distances_.get() + uint64_t(team_slot()) * p_.chunk_rows * Kp_;
    }

    // Yt from Y (calling thread; K x d values).
    void transpose_centroids() {
        for (uint64_t k = 0; k < p_.K; ++k)
            for (uint64_t j = 0; j < p_.d; ++j) Yt_[j * Kp_ + k] = p_.Y[k * p_.d + j];
    }

    // Runs chunk_body(c) for c < chunks in one region of num_threads_or_chunks
    // threads (at most `max_physical` started). Each chunk's results go to its
    // own slots and are combined in chunk order afterwards, so which thread
    // takes a chunk changes nothing: the threads take the next free chunk,
    // and a thread that the system holds back (a busy machine) delays only
    // the chunks it has taken, not a fixed share of them.
    template <class F>
    void each_chunk(uint64_t chunks, uint64_t max_physical, F&& chunk_body) const {
        std::atomic<uint64_t> next{0};
        run_team(
            p_.num_threads_or_chunks,
            [&](uint32_t) {
                for (uint64_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
                     c = next.fetch_add(1, std::memory_order_relaxed))
                    chunk_body(c);
            },
            max_physical);
    }

    // Runs chunk_body(c) over all chunks of the cells.
    template <class F>
    void over_chunks(uint64_t work, F&& chunk_body) {
        each_chunk(p_.num_chunks, cap(work, p_.num_chunks), chunk_body);
    }

    // Dot products of the chunk's cells with the centroids into the thread's slot.
    float* chunk_dots(uint64_t c) const {
        float* dots = distances_slot();
        const uint64_t begin = chunk_begin(c), n = chunk_end(c) - begin, d = p_.d;
        const float* Z = p_.Z + begin * d;
        harmonize_kernels::chunk_dots([&](uint64_t i) { return Z + i * d; }, n, Yt_.get(), Kp_, d, 1.0f, dots);
        return dots;
    }

    objective_values initial_assignment() {
        const uint64_t K = p_.K, BK = p_.B * K;
        over_chunks(p_.N * K * (p_.d + 32), [&](uint64_t c) {
            const float* dots = chunk_dots(c);
            float* rs = R_sums_.get() + c * K;
            float* dO = delta_O_.get() + c * BK;
            std::fill(rs, rs + K, 0.0f);
            std::fill(dO, dO + BK, 0.0f);
            float q = 0.0f, h = 0.0f;
            initial_cells(p_, chunk_begin(c), chunk_end(c), dots, Kp_, rs, dO, q, h);
            quantize_errors_[c] = q;
            entropy_terms_[c] = h;
        });
        // Sums over the chunks in chunk order, read chunk by chunk.
        std::vector<float> R_sum(K, 0.0f);
        for (uint64_t c = 0; c < p_.num_chunks; ++c)
            for (uint64_t k = 0; k < K; ++k) R_sum[k] += R_sums_[c * K + k];
        for (uint64_t b = 0; b < p_.B; ++b)
            for (uint64_t k = 0; k < K; ++k) w_.E[b * K + k] = R_sum[k] * w_.Pr_b[b];
        std::fill(w_.O.get(), w_.O.get() + BK, 0.0f);
        for (uint64_t c = 0; c < p_.num_chunks; ++c)
            for (uint64_t x = 0; x < BK; ++x) w_.O[x] += delta_O_[c * BK + x];
        return finish_from_chunks();
    }

    objective_values compute_objective() {
        over_chunks(p_.N * p_.K * (p_.d + 24), [&](uint64_t c) {
            const float* dots = chunk_dots(c);
            float q = 0.0f, h = 0.0f;
            objective_cells(p_, chunk_begin(c), chunk_end(c), dots, Kp_, q, h);
            quantize_errors_[c] = q;
            entropy_terms_[c] = h;
        });
        return finish_from_chunks();
    }

    objective_values finish_from_chunks() {
        float q = 0.0f, h = 0.0f;
        for (uint64_t c = 0; c < p_.num_chunks; ++c) {
            q += quantize_errors_[c];
            h += entropy_terms_[c];
        }
        return finish_objective(p_, w_, q, h);
    }

    // Y from per-chunk partial products R^T Z, summed in chunk order, rows
    // scaled to unit length.
    void update_centroids() {
        const uint64_t K = p_.K, d = p_.d, Kp = Kp_;
        over_chunks(p_.N * K * d, [&](uint64_t c) {
            const uint64_t begin = chunk_begin(c), n = chunk_end(c) - begin;
            float* Rp = distances_slot();
            for (uint64_t i = 0; i < n; ++i) {
                std::copy(p_.R + (begin + i) * K, p_.R + (begin + i + 1) * K, Rp + i * Kp);
                std::fill(Rp + i * Kp + K, Rp + (i + 1) * Kp, 0.0f);
            }
            chunk_weighted_sums(p_.Z + begin * d, d, Rp, Kp, n, Y_chunk_.get() + c * d * Kp);
        });
        // Threads beyond the clusters would have no rows: the static schedule
        // gives every cluster the same thread either way.
        const uint32_t T = threads_for(p_.num_threads, K);
        run_team(
            T,
            [&](uint32_t t) {
                // The thread's clusters, summed over the chunks in chunk
                // order, reading each chunk's contiguous run of them.
                const range clusters = static_split(K, t, T);
                const uint64_t k0 = clusters.begin, k1 = clusters.end;
                std::fill(p_.Y + k0 * d, p_.Y + k1 * d, 0.0f);
                for (uint64_t c = 0; c < p_.num_chunks; ++c)
                    for (uint64_t j = 0; j < d; ++j) {
                        const float* part = Y_chunk_.get() + (c * d + j) * Kp;
                        for (uint64_t k = k0; k < k1; ++k) p_.Y[k * d + j] += part[k];
                    }
                for (uint64_t k = k0; k < k1; ++k) {
                    float* y = p_.Y + k * d;
                    normalize_row<false>(y, y, d);
                    for (uint64_t j = 0; j < d; ++j) Yt_[j * Kp + k] = y[j];
                }
            },
            cap(p_.num_chunks * K * d, K));
    }

    // Reassigns the cells at positions [block_begin, block_end) of the cell
    // order. Each chunk of the block discounts only its own old assignments
    // from E and O; the chunks' changes are merged in chunk order afterwards.
    void update_block(uint64_t block_begin, uint64_t block_end) {
        const uint64_t K = p_.K, B = p_.B, BK = B * K, d = p_.d;
        const uint64_t length = block_end - block_begin;
        const uint64_t chunks = (length + p_.chunk_size - 1) / p_.chunk_size;
        const uint32_t* order = w_.cell_order.get() + block_begin;
        each_chunk(chunks, cap(length * K * (d + 32), chunks), [&](uint64_t c) {
            const uint64_t begin = c * p_.chunk_size, end = std::min(begin + p_.chunk_size, length);
            reassign_chunk(order + begin, end - begin, c);
        });
        for (uint64_t c = 0; c < chunks; ++c) {
            const float* dE = delta_E_.get() + c * BK;
            const float* dO = delta_O_.get() + c * BK;
            for (uint64_t x = 0; x < BK; ++x) {
                w_.E[x] += dE[x];
                w_.O[x] += dO[x];
            }
        }
    }

    void reassign_chunk(const uint32_t* cells, uint64_t n, uint64_t c) {
        const uint64_t K = p_.K, B = p_.B, BK = B * K, d = p_.d;
        float* rs = R_sums_.get() + c * K;
        float* dO = delta_O_.get() + c * BK;
        float* dE = delta_E_.get() + c * BK;
        float* ratio = ratio_.get() + c * BK;
        float* dist = distances_slot();
        std::fill(rs, rs + K, 0.0f);
        std::fill(dO, dO + BK, 0.0f);
        // Take out the old assignments.
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t cell = cells[i];
            const float* r = p_.R + cell * K;
            float* o = dO + uint64_t(p_.batch_labels[cell]) * K;
            for (uint64_t k = 0; k < K; ++k) {
                rs[k] += r[k];
                o[k] -= r[k];
            }
        }
        // Diversity factors against E and O as the block found them.
        for (uint64_t b = 0; b < B; ++b) {
            const float pr = w_.Pr_b[b], th = w_.theta_batch[b];
            for (uint64_t k = 0; k < K; ++k) {
                const uint64_t x = b * K + k;
                dE[x] = -pr * rs[k];
                const float e = (w_.E[x] + dE[x]) + 1.0f;
                const float o = w_.O[x] + dO[x];
                ratio[x] = std::pow(e / (e + o), th) * p_.exp_neg_two_over_sigma;
            }
        }
        // Scaled products of the chunk's cells, gathered in cell order.
        harmonize_kernels::chunk_dots([&](uint64_t i) { return p_.Z + uint64_t(cells[i]) * d; }, n, Yt_.get(), Kp_,
                                      d, p_.two_over_sigma, dist);
        std::fill(rs, rs + K, 0.0f);
        // New assignments.
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t cell = cells[i];
            const uint64_t b = p_.batch_labels[cell];
            float* r = p_.R + cell * K;
            const float* dd = dist + i * Kp_;
            const float* rt = ratio + b * K;
            const float f = 1.0f / exp_row<false>(dd, 0.0f, 0.0f, rt, r, K);
            float* o = dO + b * K;
            for (uint64_t k = 0; k < K; ++k) {
                r[k] *= f;
                rs[k] += r[k];
                o[k] += r[k];
            }
        }
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t k = 0; k < K; ++k) dE[b * K + k] = std::fma(w_.Pr_b[b], rs[k], dE[b * K + k]);
    }

    // Slab of chunk c for cluster k: per component and batch, the sum of
    // R[i, k] PCs[i, j] over the chunk's cells of that batch. Held here as
    // (B + 1) x d so that a cell's update is one contiguous row.
    // (for the g_n clusters from k0 on, slab g of the chunk's group).
    void weighted_sums(uint64_t c, uint64_t k0, uint64_t g_n) {
        const uint64_t d = p_.d, D = p_.B + 1, K = p_.K;
        float* slabs = R_scaled_PCs_chunk_.get() + c * group_ * D * d;
        std::fill(slabs, slabs + g_n * D * d, 0.0f);
        for (uint64_t i = chunk_begin(c), end = chunk_end(c); i < end; ++i) {
            const float* r = p_.R + i * K + k0;
            const float* pc = p_.PCs + i * d;
            float* row = slabs + uint64_t(p_.batch_labels[i]) * d;
            for (uint64_t g = 0; g < g_n; ++g, row += D * d) {
                const float x = r[g];
                for (uint64_t j = 0; j < d; ++j) row[j] = std::fma(x, pc[j], row[j]);
            }
        }
    }

    // Rows [j0, j1) of cluster k's R_scaled_PCs (slot g of the group): per
    // included batch the sum over the chunks in chunk order, the intercept
    // column the sum of the included batches in batch order.
    void combine_weighted_sums(uint64_t j0, uint64_t j1, uint64_t k, uint64_t g) {
        const uint64_t d = p_.d, B = p_.B, D = B + 1;
        float* rows = group_scaled_.get() + g * d * D;
        for (uint64_t j = j0; j < j1; ++j) rows[j * D + B] = 0.0f;
        for (uint64_t b = 0; b < B; ++b) {
            for (uint64_t j = j0; j < j1; ++j) rows[j * D + b] = 0.0f;
            if (excluded(p_, w_, b, k)) continue;
            for (uint64_t c = 0; c < p_.num_chunks; ++c) {
                const float* slab = R_scaled_PCs_chunk_.get() + ((c * group_ + g) * D + b) * d;
                for (uint64_t j = j0; j < j1; ++j) rows[j * D + b] += slab[j];
            }
            for (uint64_t j = j0; j < j1; ++j) rows[j * D + B] += rows[j * D + b];
        }
    }
};

// ---- harmony_original: the serial twin -----------------------------------------------------------

class serial_harmony {
  public:
    explicit serial_harmony(const problem& p) : p_(p), w_(p) {
        block_rows_ = std::min(p.block_size, p.N);
        R_sums_ = make_array<float>("R_sums", p.K);
        ratio_ = make_array<float>("ratio", size_product({p.B, p.K}));
        Z_block_ = make_array<float>("Z_block", size_product({block_rows_, p.d}));
        // One chunk at a time for the objective, one block for the update.
        distances_ = make_array<float>("distances", size_product({std::max(block_rows_, p.chunk_rows), p.K}));
    }

    void run() {
        uint64_t state = capi::srand_fn(p_.seed);
        gil_switch gil;
        capi::bin_count_nogil<uint32_t>(p_.batch_labels, p_.N, w_.N_b.get(), p_.B, 1);
        batch_statistics(p_, w_);
        const objective_values initial = initial_assignment();
        for (uint64_t k = 0; k < p_.K; ++k) normalize_row<true>(p_.Y + k * p_.d, p_.Y + k * p_.d, p_.d);
        draw_cell_order(p_, state, w_.cell_order.get());
        if (p_.verbose) print_line("Initialization is complete: objective = " + fixed2(initial.objective));
        check_signals();
        outer_iterations(*this, p_, initial, gil);
    }

    void clustering(objective_values& v, gil_switch&) {
        float past[3] = {0.0f, 0.0f, 0.0f};
        const uint32_t last = p_.max_clustering_iterations;
        const uint64_t K = p_.K, d = p_.d;
        for (uint32_t iteration = 1; iteration <= last; ++iteration) {
            sgemm('N', 'T', d, K, p_.N, 1.0f, p_.Z, d, p_.R, K, 0.0f, p_.Y, d);
            for (uint64_t k = 0; k < K; ++k) normalize_row<true>(p_.Y + k * d, p_.Y + k * d, d);
            for (uint64_t block = 0; block < p_.num_blocks; ++block) {
                const uint64_t begin = block * p_.block_size;
                update_block(begin, std::min(p_.N, begin + p_.block_size));
            }
            check_signals();
            if (!p_.early_stopping && iteration != last) continue;
            v = compute_objective();
            if (!p_.early_stopping) break;
            if (p_.verbose) print_clustering_line(iteration, v);
            if (window_stop(past, iteration, v.objective, p_.clustering_tolerance)) break;
        }
    }

    // The correction runs without the interpreter lock.
    void correction(gil_switch& gil) {
        gil.release();
        const uint64_t B = p_.B, D = B + 1, d = p_.d, K = p_.K;
        float* c2 = w_.inv_cov_2.get();
        std::fill(c2, c2 + D * D, 0.0f);
        for (uint64_t b = 0; b < D; ++b) c2[b * D + b] = 1.0f;
        float* scaled = w_.R_scaled_PCs.get();
        for (uint64_t k = 0; k < K; ++k) {
            const bool solvable = ridge_inverse(p_, w_, k);
            if (solvable) {
                std::fill(scaled, scaled + d * D, 0.0f);
                for (uint64_t i = 0; i < p_.N; ++i) {
                    const float r = p_.R[i * K + k];
                    const float* pc = p_.PCs + i * d;
                    float* column = scaled + p_.batch_labels[i];
                    for (uint64_t j = 0; j < d; ++j) column[j * D] = std::fma(r, pc[j], column[j * D]);
                }
                for (uint64_t j = 0; j < d; ++j) {
                    float* row = scaled + j * D;
                    float total = 0.0f;
                    for (uint64_t b = 0; b < B; ++b) {
                        if (excluded(p_, w_, b, k))
                            row[b] = 0.0f;
                        else
                            total += row[b];
                    }
                    row[B] = total;
                }
            }
            cluster_coefficients(p_, w_, k, solvable, scaled);
        }
        correct_cells(p_, w_, 0, p_.N);
        gil.take();
    }

    // Inline, with the lock held: exact reciprocal lengths.
    void normalize_Z(gil_switch&) {
        for (uint64_t i = 0; i < p_.N; ++i) normalize_row<true>(p_.Z + i * p_.d, p_.Z + i * p_.d, p_.d);
    }

  private:
    const problem& p_;
    shared_arrays w_;
    uint64_t block_rows_;
    std::unique_ptr<float[]> R_sums_, ratio_, Z_block_, distances_;

    objective_values initial_assignment() {
        const uint64_t K = p_.K, d = p_.d, BK = p_.B * K;
        float* rs = R_sums_.get();
        std::fill(rs, rs + K, 0.0f);
        std::fill(w_.O.get(), w_.O.get() + BK, 0.0f);
        float q = 0.0f, h = 0.0f;
        for (uint64_t begin = 0; begin < p_.N; begin += p_.chunk_size) {
            const uint64_t end = std::min(p_.N, begin + p_.chunk_size);
            sgemm('T', 'N', K, end - begin, d, 1.0f, p_.Y, d, p_.Z + begin * d, d, 0.0f, distances_.get(), K);
            initial_cells(p_, begin, end, distances_.get(), K, rs, w_.O.get(), q, h);
        }
        for (uint64_t b = 0; b < p_.B; ++b)
            for (uint64_t k = 0; k < K; ++k) w_.E[b * K + k] = w_.Pr_b[b] * rs[k];
        return finish_objective(p_, w_, q, h);
    }

    objective_values compute_objective() {
        const uint64_t K = p_.K, d = p_.d;
        float q = 0.0f, h = 0.0f;
        for (uint64_t begin = 0; begin < p_.N; begin += p_.chunk_size) {
            const uint64_t end = std::min(p_.N, begin + p_.chunk_size);
            sgemm('T', 'N', K, end - begin, d, 1.0f, p_.Y, d, p_.Z + begin * d, d, 0.0f, distances_.get(), K);
            objective_cells(p_, begin, end, distances_.get(), K, q, h);
        }
        return finish_objective(p_, w_, q, h);
    }

    // The whole block's old assignments leave E and O before its factors are
    // computed.
    void update_block(uint64_t block_begin, uint64_t block_end) {
        const uint64_t K = p_.K, B = p_.B, d = p_.d, n = block_end - block_begin;
        const uint32_t* cells = w_.cell_order.get() + block_begin;
        float* rs = R_sums_.get();
        float* O = w_.O.get();
        float* E = w_.E.get();
        std::fill(rs, rs + K, 0.0f);
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t cell = cells[i];
            const float* r = p_.R + cell * K;
            float* o = O + uint64_t(p_.batch_labels[cell]) * K;
            for (uint64_t k = 0; k < K; ++k) {
                o[k] -= r[k];
                rs[k] += r[k];
            }
            std::copy(p_.Z + cell * d, p_.Z + (cell + 1) * d, Z_block_.get() + i * d);
        }
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t k = 0; k < K; ++k) E[b * K + k] = std::fma(-w_.Pr_b[b], rs[k], E[b * K + k]);
        float* dist = distances_.get();
        sgemm('T', 'N', K, n, d, p_.two_over_sigma, p_.Y, d, Z_block_.get(), d, 0.0f, dist, K);
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t k = 0; k < K; ++k) {
                const uint64_t x = b * K + k;
                const float e1 = E[x] + 1.0f;
                ratio_[x] = std::pow(e1 / (e1 + O[x]), w_.theta_batch[b]) * p_.exp_neg_two_over_sigma;
            }
        std::fill(rs, rs + K, 0.0f);
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t cell = cells[i];
            const uint64_t b = p_.batch_labels[cell];
            float* r = p_.R + cell * K;
            const float* dd = dist + i * K;
            const float* rt = ratio_.get() + b * K;
            const float sum = exp_row<false>(dd, 0.0f, 0.0f, rt, r, K);
            float* o = O + b * K;
            for (uint64_t k = 0; k < K; ++k) {
                r[k] /= sum;
                o[k] += r[k];
                rs[k] += r[k];
            }
        }
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t k = 0; k < K; ++k) E[b * K + k] = std::fma(w_.Pr_b[b], rs[k], E[b * K + k]);
    }
};

// ---- the Python-visible functions ------------------------------------------------------------

PyObject* harmony(args& a) {
    const problem p = convert(a, true);
    parallel_harmony h(p);
    h.run();
    return none();
}

PyObject* harmony_original(args& a) {
    const problem p = convert(a, false);
    serial_harmony h(p);
    h.run();
    return none();
}

constexpr const char* shared_params[] = {
    "PCs", "Z", "Y", "R", "batch_labels", "num_batches", "max_iterations", "max_clustering_iterations",
    "block_proportion", "tolerance", "early_stopping", "clustering_tolerance", "theta", "tau", "alpha", "sigma",
    "chunk_size", "seed", "verbose"};

void add_harmony(PyObject* m) {
    const std::vector<std::string> shared(std::begin(shared_params), std::end(shared_params));
    std::vector<std::string> params = shared;
    params.push_back("num_threads");
    function_builder(m, "harmony", params).impl(harmony).done();
    function_builder(m, "harmony_original", shared).impl(harmony_original).done();
}

VEXOR_MODULE_PART(10, add_harmony);

}  // namespace
