// quantize: k-means of the rows of a dense float32 matrix (cells x principal
// components).
//
// The driver initialises the centroids (random distinct cells, or the
// oversampling initialisation of quantize/oversampling.cpp), runs Lloyd passes
// until the inertia stops improving by a relative tolerance, the labels stop
// changing or a pass cap is reached, then assigns every cell once more to the
// newest centroids.
//
// Distances are computed a chunk of cells at a time, in tiles of at most 1 MiB
// of partial distances ‖c‖² − 2⟨x, c⟩ made by one matrix product each.
// Coordinate sums are kept per chunk and added in chunk order, counts are
// integers, so labels, counts and centroids depend on chunk_size but never on
// the number of threads; every other sum is taken in an order fixed by its
// length, so the serial and the parallel path give identical results.
//
// The two centroid arrays exchange roles after every pass and nothing is copied
// back: the final centroids are in `centroids` when the returned pass count is
// even and in `centroids_new` when it is odd.
#include "kernels/quantize.hpp"
#include "core/blas_threads.hpp"
#include "core/checks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace vx;
using namespace vx::quantize;

constexpr float largest_float = std::numeric_limits<float>::max();  // 0x7f7fffff
constexpr uint32_t poll_every_chunks = 128;

// ---- random initialisation ---------------------------------------------------------------

// Copies num_clusters distinct cells, drawn uniformly with the PCG32 stream of
// `seed`, into the rows of `centroids`. Depends only on seed, num_cells and
// num_clusters (num_clusters <= num_cells, checked by the driver).
void random_init(const problem& p) {
    uint64_t state = capi::srand_fn(p.seed);
    const uint64_t words = (p.num_cells + 63) / 64;
    auto chosen = make_array<uint64_t>("chosen_cells", words);
    std::fill(chosen.get(), chosen.get() + words, uint64_t(0));
    const uint32_t n = uint32_t(p.num_cells);
    const uint32_t d = p.num_dimensions;
    for (uint32_t i = 0; i < p.num_clusters; ++i) {
        uint32_t c;
        do {
            c = capi::randint_fn(n, &state);
        } while (chosen[c >> 6] >> (c & 63) & 1);
        chosen[c >> 6] |= uint64_t(1) << (c & 63);
        std::memcpy(p.centroids + uint64_t(i) * d, p.row(c), sizeof(float) * d);
    }
}

// ---- the Lloyd passes ------------------------------------------------------------------------

// The relocation failure message: more clusters than cells that can seed one.
[[noreturn]] void raise_too_many_clusters(uint32_t num_clusters, uint32_t num_empty) {
    raise_value_error("num_clusters (" + format_number((unsigned long long)num_clusters) +
                      ") is greater than the number of cells with distinct principal component loadings (" +
                      format_number((unsigned long long)(num_clusters - num_empty)) + "); decrease num_clusters");
}

// Rounds an element count up to whole 64-byte lines of 4-byte elements.
inline uint64_t padded(uint64_t count) { return (count + 15) / 16 * 16; }

// What a pass reports to the driver (which raises with the lock held).
struct pass_result {
    uint64_t changed = 0;                  // cells whose label changed
    uint64_t bad_cell = UINT64_MAX;        // first cell left with an invalid label
    uint32_t failed_relocation = 0;        // num_empty when relocation failed
    bool relocated = false;                // some cluster was refilled
};

class lloyd {
  public:
    explicit lloyd(const problem& p) : p_(p), K_(p.num_clusters), d_(p.num_dimensions) {
        const uint64_t kd = checked_product(K_, d_);
        centroid_norms_ = make_array<float>("centroid_norms", K_);
        slabs_ = make_array<float>("chunk_centroids_new", checked_product(p.num_chunks, kd));
        // Physical threads of the assignment regions: every chunk is a whole
        // unit of work, so which thread takes it changes nothing.
        P_ = p.parallel ? std::max<uint32_t>(1, team_size(p.T, checked_product(p.num_cells, kd))) : 1;
        P_clusters_ = p.parallel ? std::max<uint32_t>(1, team_size(p.T, checked_product(p.num_chunks + 1, kd))) : 1;
        P_norms_ = p.parallel ? std::max<uint32_t>(1, team_size(p.T, kd)) : 1;
        rows_ = uint32_t(std::min<uint64_t>(p.chunk_size, p.num_cells));
        // Per-thread rows start on their own cache lines.
        tile_len_ = padded(checked_product(rows_, p.cluster_tile_size));
        counts_stride_ = padded(K_);
        previous_stride_ = padded(rows_);
        tiles_ = make_array<float>("thread_distances", checked_product(P_, tile_len_));
        counts_ = make_array<uint32_t>("thread_num_cells_per_cluster", checked_product(P_, counts_stride_));
        previous_ = make_array<uint32_t>("previous_labels", checked_product(P_, previous_stride_));
        work_.resize(P_);
    }

    // One Lloyd pass from the centroids C into N (see the file comment). On
    // the parallel path the caller has released the interpreter lock.
    pass_result pass(const float* C, float* N, bool parallel) {
        pass_result r;
        centroid_norms(C);
        assign_all(C, /*lloyd=*/true, parallel, r);
        if (r.bad_cell != UINT64_MAX) return r;
        reduce(N);
        r.failed_relocation = relocate(C, N, r.relocated);
        // The serial path reports a failed relocation at once; the parallel
        // path finishes the pass first.
        if (r.failed_relocation && !parallel) return r;
        update(N);
        return r;
    }

    // The final assignment to the newest centroids C and the final counts.
    pass_result final_stage(const float* C, bool parallel) {
        pass_result r;
        centroid_norms(C);
        assign_all(C, /*lloyd=*/false, parallel, r);
        if (r.bad_cell != UINT64_MAX) return r;
        over(P_clusters_, K_, [&](uint32_t, uint64_t k0, uint64_t k1) { total_counts(k0, k1); });
        return r;
    }

  private:
    const problem& p_;
    const uint32_t K_, d_;
    uint32_t P_, P_clusters_, P_norms_, rows_;
    uint64_t tile_len_, counts_stride_, previous_stride_;
    std::unique_ptr<float[]> centroid_norms_, slabs_, tiles_;
    std::unique_ptr<uint32_t[]> counts_, previous_;
    struct alignas(64) thread_result {
        uint64_t changed, bad_cell;
    };
    std::vector<thread_result> work_;

    // Runs body(t, begin, end) for the static split of [0, n) into P parts,
    // in one parallel region (inline for one part).
    template <class F>
    static void over(uint32_t P, uint64_t n, F&& body) {
        if (P <= 1) {
            body(0, 0, n);
            return;
        }
        run_team(P, [&](uint32_t t) {
            const range r = static_split(n, t, P);
            body(t, r.begin, r.end);
        });
    }

    void centroid_norms(const float* C) {
        over(P_norms_, K_, [&](uint32_t, uint64_t k0, uint64_t k1) {
            row_norms(C, d_, k0, k1, centroid_norms_.get() + k0);
        });
    }

    // Assigns the cells of chunk c to their nearest centroid of C (the lowest
    // index among equal partial distances; NaN never wins; a cell that finds
    // nothing below the largest float keeps its label) and counts them into
    // `counts`; in a Lloyd pass also sums their coordinates into the chunk's
    // slab.
    void assign_chunk(uint32_t c, const float* C, float* tile, uint32_t* counts, uint32_t* previous, bool lloyd,
                      thread_result& w) {
        const uint64_t start = p_.chunk_start(c);
        const uint32_t rows = p_.chunk_rows(c);
        const uint32_t ts = p_.cluster_tile_size;
        uint32_t* labels = p_.cluster_labels + start;
        float* md = p_.min_distances + start;
        std::copy(labels, labels + rows, previous);
        std::fill(md, md + rows, largest_float);
        const float* x = p_.row(start);
        for (uint32_t tile_start = 0; tile_start < K_; tile_start += ts) {
            const uint32_t width = std::min(ts, K_ - tile_start);
            capi::partial_distances_fn(x, C + uint64_t(tile_start) * d_, centroid_norms_.get() + tile_start, tile,
                                       rows, width, ts, d_);
            for (uint32_t i = 0; i < rows; ++i) {
                const float* t = tile + uint64_t(i) * ts;
                const uint32_t j = first_below(t, width, md[i]);
                if (j < width) {
                    md[i] = t[j];
                    labels[i] = tile_start + j;
                }
            }
        }
        float* slab = lloyd ? slabs_.get() + uint64_t(c) * K_ * d_ : nullptr;
        if (slab) std::fill(slab, slab + uint64_t(K_) * d_, 0.f);
        uint64_t changed = 0, bad_cell = UINT64_MAX;
        for (uint32_t i = 0; i < rows; ++i) {
            const uint32_t k = labels[i];
            changed += k != previous[i];
            if (k >= K_) {  // no distance below the largest float and no valid fallback
                bad_cell = std::min(bad_cell, start + i);
                continue;
            }
            ++counts[k];
            if (slab) {
                float* s = slab + uint64_t(k) * d_;
                const float* xi = x + uint64_t(i) * d_;
                for (uint32_t j = 0; j < d_; ++j) s[j] += xi[j];
            }
        }
        w.changed += changed;
        w.bad_cell = std::min(w.bad_cell, bad_cell);
    }

    void assign_all(const float* C, bool lloyd, bool parallel, pass_result& r) {
        for (auto& w : work_) w = {0, UINT64_MAX};
        const uint32_t P = parallel ? P_ : 1;
        if (parallel && P > 1) {
            // Chunks are handed out one at a time: every chunk's results are
            // its own (sums per chunk, integer counts), so which thread takes
            // which chunk changes nothing, and a thread that the system
            // pauses holds up the others by one chunk at most.
            std::atomic<uint32_t> next{0};
            run_team(P, [&](uint32_t t) {
                uint32_t* counts = counts_.get() + t * counts_stride_;
                std::fill(counts, counts + K_, 0u);
                for (uint32_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < p_.num_chunks;)
                    assign_chunk(c, C, tiles_.get() + t * tile_len_, counts, previous_.get() + t * previous_stride_,
                                 lloyd, work_[t]);
            });
        } else {
            std::fill(counts_.get(), counts_.get() + P_ * counts_stride_, 0u);
            for (uint32_t c = 0; c < p_.num_chunks; ++c) {
                assign_chunk(c, C, tiles_.get(), counts_.get(), previous_.get(), lloyd, work_[0]);
                // The serial path holds the interpreter lock: a pending signal
                // ends the call with the pass half done.
                if (!p_.parallel && lloyd && c % poll_every_chunks == poll_every_chunks - 1) check_signals();
            }
        }
        for (const auto& w : work_) {
            r.changed += w.changed;
            r.bad_cell = std::min(r.bad_cell, w.bad_cell);
        }
    }

    void total_counts(uint64_t k0, uint64_t k1) {
        for (uint64_t k = k0; k < k1; ++k) {
            uint32_t n = 0;
            for (uint32_t t = 0; t < P_; ++t) n += counts_[t * counts_stride_ + k];
            p_.num_cells_per_cluster[k] = n;
        }
    }

    // Counts per cluster, and N[k] = the chunk sums of cluster k in chunk order.
    void reduce(float* N) {
        const uint64_t kd = uint64_t(K_) * d_;
        over(P_clusters_, K_, [&](uint32_t, uint64_t k0, uint64_t k1) {
            total_counts(k0, k1);
            float* n0 = N + k0 * d_;
            std::fill(n0, N + k1 * d_, 0.f);
            for (uint32_t c = 0; c < p_.num_chunks; ++c) {
                const float* s = slabs_.get() + c * kd + k0 * d_;
                for (uint64_t e = 0; e < (k1 - k0) * d_; ++e) n0[e] += s[e];
            }
        });
    }

    // Moves the cells farthest from their centroid (in C) into the empty
    // clusters: the j-th empty cluster in index order takes the j-th farthest
    // cell, in the sums of N and in the counts; labels are left for the next
    // assignment. Returns 0, or num_empty when no cell lies away from its
    // centroid (or fewer cells than empty clusters have a distance at all).
    uint32_t relocate(const float* C, float* N, bool& relocated) {
        uint32_t* counts = p_.num_cells_per_cluster;
        std::vector<uint32_t> empty;
        for (uint32_t k = 0; k < K_; ++k)
            if (counts[k] == 0) empty.push_back(k);
        const uint32_t num_empty = uint32_t(empty.size());
        if (num_empty == 0) return 0;
        std::vector<uint32_t> cells(num_empty, UINT32_MAX);
        std::vector<float> distances(num_empty, -largest_float);
        const uint32_t* labels = p_.cluster_labels;
        for (uint64_t i = 0; i < p_.num_cells; ++i) {
            const float distance = squared_distance(p_.row(i), C + uint64_t(labels[i]) * d_, d_);
            if (distance > distances[0])
                capi::min_heap_replace_top_fn(cells.data(), distances.data(), uint32_t(i), distance, num_empty);
        }
        capi::min_heap_sort_fn(cells.data(), distances.data(), num_empty);
        // After the sort the largest distance comes first; a slot that no cell
        // reached keeps the most negative float and has no cell to give.
        if (distances[0] == 0.f || cells[num_empty - 1] == UINT32_MAX) return num_empty;
        for (uint32_t j = 0; j < num_empty; ++j) {
            const uint32_t e = empty[j], cell = cells[j], old = labels[cell];
            const float* x = p_.row(cell);
            float* n_old = N + uint64_t(old) * d_;
            float* n_e = N + uint64_t(e) * d_;
            for (uint32_t k = 0; k < d_; ++k) {
                n_old[k] -= x[k];
                n_e[k] = x[k];
            }
            --counts[old];
            ++counts[e];
        }
        relocated = true;
        return 0;
    }

    void update(float* N) {
        over(P_clusters_, K_, [&](uint32_t, uint64_t k0, uint64_t k1) {
            for (uint64_t k = k0; k < k1; ++k) {
                const uint32_t n = p_.num_cells_per_cluster[k];
                if (n == 0) continue;
                const float s = 1.f / float(n);
                float* row = N + k * d_;
                for (uint32_t j = 0; j < d_; ++j) row[j] *= s;
            }
        });
    }
};

[[noreturn]] void raise_bad_cell(const problem& p, uint64_t cell) {
    raise_value_error(format("cell %llu has no distance below the largest float32 to any centroid (non-finite "
                             "coordinates?) and its cluster_labels entry %u is not below num_clusters (%u)",
                             (unsigned long long)cell, p.cluster_labels[cell], p.num_clusters));
}

// Squared norms of every cell (stored when cell_norms is given) and their sum.
float cell_norms(const problem& p) {
    std::unique_ptr<float[]> scratch;
    float* norms = p.cell_norms;
    if (!norms) {
        scratch = make_array<float>("cell_norms", p.num_cells);
        norms = scratch.get();
    }
    const uint32_t P = p.parallel ? team_size(p.T, checked_product(p.num_cells, p.num_dimensions)) : 1;
    if (P > 1) {
        nogil unlocked;
        run_team(P, [&](uint32_t t) {
            const range r = static_split(p.num_cells, t, P);
            row_norms(p.X, p.num_dimensions, r.begin, r.end, norms + r.begin);
        });
    } else {
        row_norms(p.X, p.num_dimensions, 0, p.num_cells, norms);
    }
    return ordered_sum(norms, p.num_cells);
}

uint32_t run(const problem& p) {
    // Products come one per tile from our own threads (or from the one thread
    // the caller asked for): BLAS must not start threads of its own.
    single_threaded_blas blas_limit;
    // Initial centroids into `centroids`.
    if (p.quantize_barbar) {
        if (p.parallel)
            barbar_init_parallel(p);
        else
            barbar_init(p);
    } else {
        random_init(p);
    }
    const float sum_of_squared_norms = cell_norms(p);
    lloyd passes(p);

    float* current = p.centroids;
    float* next = p.centroids_new;
    uint32_t iteration = 0;
    float total_min_distance = sum_of_squared_norms;
    bool relocated_before = true;  // the initial centroids are no means of any labels
    for (;;) {
        const float old_total_min_distance = total_min_distance;
        pass_result r;
        if (p.parallel) {
            nogil unlocked;
            r = passes.pass(current, next, true);
        } else {
            r = passes.pass(current, next, false);
        }
        if (r.bad_cell != UINT64_MAX) raise_bad_cell(p, r.bad_cell);
        if (r.failed_relocation) raise_too_many_clusters(p.num_clusters, r.failed_relocation);
        std::swap(current, next);
        check_signals();
        ++iteration;
        if (iteration == p.num_quantize_iterations) break;
        total_min_distance = sum_of_squared_norms + ordered_sum(p.min_distances, p.num_cells);
        if (iteration >= 2 &&
            !(old_total_min_distance - total_min_distance >= old_total_min_distance * p.tolerance))
            break;
        // A pass that changed no label, between two passes without relocation,
        // made exactly the centroids it started from: every further pass would
        // repeat it.
        if (iteration >= 2 && r.changed == 0 && !r.relocated && !relocated_before) break;
        relocated_before = r.relocated;
    }

    pass_result r;
    if (p.parallel) {
        nogil unlocked;
        r = passes.final_stage(current, true);
    } else {
        r = passes.final_stage(current, false);
    }
    if (r.bad_cell != UINT64_MAX) raise_bad_cell(p, r.bad_cell);
    return iteration;
}

// ---- argument checks and the Python-visible function -------------------------------------------

// The largest squared norm a cell may have. Every squared distance the passes
// and the initialisations form, between two cells or between a cell and a
// mean of cells, is at most (‖x‖ + ‖y‖)², four times the largest squared
// norm; the sums of such distances over the cells (the totals of the
// oversampling initialisation, the inertia, the costs of the reduction) are
// at most num_cells times that. With a factor of two left for rounding, all
// of them stay finite in single precision when every squared norm is at most
// the largest float / (8 × num_cells).
double squared_norm_limit(uint64_t num_cells) { return double(largest_float) / (8.0 * double(num_cells)); }

// The first cell of [r0, r1) with a coordinate that is not finite or a
// squared norm above `limit`, or r1. The squares are summed in single
// precision, eight lanes per row: a coordinate that is not finite, or one
// whose square overflows, makes the sum infinite or NaN, and the limit lies
// far enough below the float range that rounding cannot matter.
uint64_t first_unfit_cell(const float* X, uint32_t d, uint64_t r0, uint64_t r1, float limit) {
    constexpr uint32_t lanes = 8;
    for (uint64_t i = r0; i < r1; ++i) {
        const float* x = X + i * d;
        float acc[lanes] = {};
        uint32_t j = 0;
        for (; j + lanes <= d; j += lanes)
            for (uint32_t l = 0; l < lanes; ++l) acc[l] = std::fma(x[j + l], x[j + l], acc[l]);
        float sum = 0.f;
        for (; j < d; ++j) sum = std::fma(x[j], x[j], sum);
        for (uint32_t l = 0; l < lanes; ++l) sum += acc[l];
        if (!(sum <= limit)) return i;
    }
    return r1;
}

// Refuses coordinates that are not finite, and cells so far from the origin
// that squared distances or their sums would overflow (see
// squared_norm_limit), naming the first such cell. One pass over X, split
// over the call's threads on the parallel path.
void check_coordinates(const problem& p) {
    const uint64_t n = p.num_cells;
    const uint32_t d = p.num_dimensions;
    const double limit = squared_norm_limit(n);
    const uint64_t grain = std::max<uint64_t>(1, (uint64_t(1) << 16) / d);
    const uint64_t cell = first_hit(n, p.parallel ? p.T : 1, grain, [&](uint64_t r0, uint64_t r1) {
        return first_unfit_cell(p.X, d, r0, r1, float(limit));
    });
    if (cell == n) return;
    const float* x = p.row(cell);
    const uint64_t j = first_nonfinite(x, 0, d);
    if (j < d)
        raise_value_error(format("cell %llu has a coordinate that is not finite: X[%llu, %llu] is %s",
                                 (unsigned long long)cell, (unsigned long long)cell, (unsigned long long)j,
                                 nonfinite_name(x[j])));
    double norm = 0.0;  // in double precision for the message: it may exceed the float range
    for (uint32_t k = 0; k < d; ++k) norm += double(x[k]) * double(x[k]);
    raise_value_error("cell " + std::to_string(cell) + " has squared norm " + format_number(norm, ".4g") +
                      ", above " + format_number(limit, ".4g") + " = the largest float32 / (8 x " +
                      format_number((unsigned long long)n) +
                      " cells): its squared distances and their sums over the cells would overflow single "
                      "precision; scale X down");
}

// BLAS takes its dimensions as signed 32-bit integers.
constexpr uint64_t blas_dimension_limit = uint64_t(INT32_MAX) + 1;  // 2^31

bool overlap(const void* a, size_t a_bytes, const void* b, size_t b_bytes) {
    const char *pa = static_cast<const char*>(a), *pb = static_cast<const char*>(b);
    return a_bytes && b_bytes && pa < pb + b_bytes && pb < pa + a_bytes;
}

PyObject* quantize_fn(args& a) {
    auto X = a.array<const float>(0, 2);
    auto cluster_labels = a.array<uint32_t>(1);
    auto centroids = a.array<float>(2, 2);
    auto centroids_new = a.array<float>(3, 2);
    auto num_cells_per_cluster = a.array<uint32_t>(4);
    auto min_distances = a.array<float>(5);
    auto cell_norms_arg = a.array_or_none<float>(6);
    problem p{};
    p.quantize_barbar = a.flag(7);
    p.num_init_iterations = a.u32(8);
    p.num_quantize_iterations = a.u32(9);
    p.tolerance = a.f32(10);
    p.oversampling_factor = a.f32(11);
    p.chunk_size = a.u32(12);
    p.seed = a.u64(13);
    p.is_mac = a.flag(14);
    p.num_threads = a.u32(15);

    const uint64_t n = X.rows(), K = centroids.rows(), d = centroids.cols();
    // Every shape is checked before anything is written.
    if (X.cols() != d)
        raise_value_error(format("X has %zu columns but centroids has %llu; they must be equal", X.cols(),
                                 (unsigned long long)d));
    if (centroids_new.rows() != K || centroids_new.cols() != d)
        raise_value_error(format("centroids_new has shape (%zu, %zu) but must have the shape of centroids (%llu, %llu)",
                                 centroids_new.rows(), centroids_new.cols(), (unsigned long long)K,
                                 (unsigned long long)d));
    if (cluster_labels.size() != n)
        raise_value_error(format("cluster_labels has %zu entries but X has %llu rows", cluster_labels.size(),
                                 (unsigned long long)n));
    if (min_distances.size() != n)
        raise_value_error(format("min_distances has %zu entries but X has %llu rows", min_distances.size(),
                                 (unsigned long long)n));
    if (!cell_norms_arg.empty() && cell_norms_arg.size() != n)
        raise_value_error(format("cell_norms has %zu entries but must have 0 or num_cells = %llu",
                                 cell_norms_arg.size(), (unsigned long long)n));
    if (num_cells_per_cluster.size() != K)
        raise_value_error(format("num_cells_per_cluster has %zu entries but centroids has %llu rows",
                                 num_cells_per_cluster.size(), (unsigned long long)K));
    if (p.chunk_size == 0) raise_value_error("chunk_size must be at least 1");
    // Any number, infinities included, is a tolerance; NaN would end the
    // passes after the second one whatever the inertia did.
    if (std::isnan(p.tolerance)) raise_value_error("tolerance is nan; it must be a number");
    if (n >= blas_dimension_limit)
        raise_value_error(format("X has %llu rows but must have fewer than 2^31 = %llu", (unsigned long long)n,
                                 (unsigned long long)blas_dimension_limit));
    if (d >= blas_dimension_limit || K > UINT32_MAX)
        raise_value_error(format("centroids has shape (%llu, %llu) but must have fewer than 2^31 columns and 2^32 rows",
                                 (unsigned long long)K, (unsigned long long)d));
    if (n == 0) raise_value_error("Cannot create an array from a null pointer: X has no rows (no cells)");
    if (K == 0) raise_value_error("Cannot create an array from a null pointer: centroids has no rows (no clusters)");
    if (d == 0)
        raise_value_error("Cannot create an array from a null pointer: centroids has no columns (no dimensions)");
    if (!p.quantize_barbar && K > n)
        raise_value_error(format("num_clusters (%llu) must not be greater than the number of cells (%llu) for random "
                                 "initialisation",
                                 (unsigned long long)K, (unsigned long long)n));
    const size_t centroid_bytes = size_t(K * d * sizeof(float));
    if (overlap(centroids.data(), centroid_bytes, centroids_new.data(), centroid_bytes))
        raise_value_error("centroids and centroids_new must not share memory");

    p.X = X.data();
    p.num_cells = n;
    p.num_dimensions = uint32_t(d);
    p.num_clusters = uint32_t(K);
    p.cluster_labels = cluster_labels.data();
    p.centroids = centroids.data();
    p.centroids_new = centroids_new.data();
    p.num_cells_per_cluster = num_cells_per_cluster.data();
    p.min_distances = min_distances.data();
    p.cell_norms = cell_norms_arg.empty() ? nullptr : cell_norms_arg.data();
    p.num_chunks = uint32_t((n + p.chunk_size - 1) / p.chunk_size);
    p.cluster_tile_size =
        uint32_t(std::min<uint64_t>(K, p.chunk_size <= 262144 ? 1048576 / (4 * uint64_t(p.chunk_size)) : 1));
    p.T = std::min(p.num_threads, p.num_chunks);
    p.parallel = p.is_mac || p.T > 1;
    if (p.is_mac && p.num_threads == 0) raise_value_error("num_threads must be at least 1 when is_mac is set");
    check_coordinates(p);
    return check(PyLong_FromUnsignedLong(run(p))).release();
}

void module_exec(PyObject* m) {
    ref table = capi::import_table(capi::commons_module_name());
    capi::bind_random_uniform(table.get());
    capi::bind_srand(table.get());
    capi::bind_randint(table.get());
    capi::bind_sgemm(table.get());
    capi::bind_partial_distances(table.get());
    capi::bind_min_heap_sort(table.get());
    capi::bind_min_heap_replace_top(table.get());

    function_builder(m, "quantize",
                     {"X", "cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster", "min_distances",
                      "cell_norms", "quantize_barbar", "num_init_iterations", "num_quantize_iterations", "tolerance",
                      "oversampling_factor", "chunk_size", "seed", "is_mac", "num_threads"})
        .impl(quantize_fn)
        .done();
}

}  // namespace

VEXOR_DEFINE_MODULE("k-means clustering of the rows of a dense single-precision matrix.")
