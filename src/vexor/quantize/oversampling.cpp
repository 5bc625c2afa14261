// Oversampling initialisation of the k-means driver.
//
// Candidate phase: starting from one random cell, every sweep visits all cells
// and accepts each with probability l × (squared distance to its nearest
// candidate) / (total of those distances), l = num_clusters ×
// oversampling_factor. Each cell draws its number from a generator seeded
// afresh from seed, its index and the sweep number, so the accepted cells do
// not depend on how cells are split among threads. Distances are updated only
// against the candidates of the previous sweep, one matrix product per chunk
// of cells.
//
// Reduction: each candidate is weighted by the number of cells whose nearest
// candidate it is; the first centroid is a uniformly drawn candidate, each
// further one is drawn with probability proportional to weight × squared
// distance to the nearest centroid chosen so far.
//
// The serial variant (lock held throughout) and the parallel variant (lock
// released around its parallel regions) run the same steps with the same
// draws; they differ in how the acceptance threshold is rounded, so they may
// accept different cells. Every sum is taken in an order fixed by its length,
// so within each variant the result never depends on the thread count.
#include "../kernels/quantize.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace vx::quantize {

namespace {

[[noreturn]] void raise_no_progress(uint32_t num_clusters) {
    raise_value_error("num_clusters (" + format_number((unsigned long long)num_clusters) +
                      ") is greater than the number of cells with distinct principal component loadings; "
                      "decrease num_clusters");
}

// A growable per-thread buffer whose new elements are left uninitialised.
template <class T>
struct scratch {
    std::unique_ptr<T[]> data;
    uint64_t size = 0;
    T* reserve(uint64_t n) {
        if (n > size) {
            data.reset();
            size = 0;
            data = std::unique_ptr<T[]>(new T[n]);
            size = n;
        }
        return data.get();
    }
};

class oversampling {
  public:
    oversampling(const problem& p, bool parallel) : p_(p), parallel_(parallel), n_(p.num_cells), d_(p.num_dimensions) {
        const uint32_t K = p.num_clusters;
        l_ = float(K) * p.oversampling_factor;
        if (!(l_ > 0.f))
            raise_value_error("oversampling_factor (" + format_number(double(p.oversampling_factor), "") +
                              ") must be positive: num_clusters x oversampling_factor candidates are drawn per "
                              "sweep");
        // P: the physical threads of the regions over cells (results do not
        // depend on it).
        P_ = parallel ? std::max<uint32_t>(1, team_size(p.T, checked_product(n_, d_))) : 1;
    }

    void run() {
        const uint32_t n32 = uint32_t(n_);
        // Capacity for the expected number of candidates (never beyond what
        // can be accepted).
        const double expected = double(float(float(p_.num_init_iterations) * 1.25f) * l_);
        candidates_.reserve(size_t(std::min<double>(expected, double(n_) + 1)));

        uint64_t state = capi::srand_fn(p_.seed - 1);
        const uint32_t first = capi::randint_fn(n32, &state);
        candidates_.push_back(first);

        squared_norms_ = make_array<float>("squared_norms", n_);
        nearest_ = make_array<uint32_t>("nearest_candidate", n_);
        chunk_sums_ = make_array<float>("chunk_sums", p_.num_chunks);
        float* md = p_.min_distances;
        const float* x_first = p_.row(first);
        run_unlocked_if(parallel_, [&] {
            region_over_cells([&](uint64_t i0, uint64_t i1) {
                for (uint64_t i = i0; i < i1; ++i) md[i] = squared_distance(p_.row(i), x_first, d_);
                row_norms(p_.X, d_, i0, i1, squared_norms_.get() + i0);
            });
        });
        float total = ordered_sum(md, n_);
        if (total == 0.f || std::isnan(total)) raise_value_error("all cells have the same principal component loadings");

        // First sweep (r = 1 gives every cell the generator seed + i).
        uint32_t r = 1;
        run_unlocked_if(parallel_, [&] { sweep(r, total); });
        std::fill(nearest_.get(), nearest_.get() + n_, 0u);
        uint64_t start_new = 1;
        for (uint64_t c = 1; c < candidates_.size(); ++c) nearest_[candidates_[c]] = uint32_t(c);

        for (;;) {
            const uint64_t num_new = candidates_.size() - start_new;
            const uint64_t before = candidates_.size();
            run_unlocked_if(parallel_, [&] {
                if (num_new > 0) total = update_distances(start_new, num_new);
                sweep(r, total);
            });
            start_new = before;
            const uint64_t C = candidates_.size();
            for (uint64_t c = start_new; c < C; ++c) nearest_[candidates_[c]] = uint32_t(c);
            check_signals();
            const bool stuck = C == start_new && (total == 0.f || std::isnan(total));
            // Every cell a candidate: nothing is left to accept, and nothing
            // needs to be.
            if (stuck && C < n_) raise_no_progress(p_.num_clusters);
            ++r;
            // Stop once the sweep count has reached num_init_iterations (at
            // least the two sweeps made so far) with enough candidates, or when
            // every cell is a candidate.
            if ((r >= p_.num_init_iterations && C >= p_.num_clusters) || C >= n_) break;
        }
        run_unlocked_if(parallel_, [&] { reduce(); });
    }

  private:
    const problem& p_;
    const bool parallel_;
    const uint64_t n_;
    const uint32_t d_;
    float l_;
    uint32_t P_;
    std::vector<uint32_t> candidates_;
    std::unique_ptr<float[]> squared_norms_, chunk_sums_;
    std::unique_ptr<uint32_t[]> nearest_;
    std::vector<std::vector<uint32_t>> thread_candidates_;
    std::vector<scratch<float>> tiles_;

    // body(begin, end) over a static split of the cells into P_ parts.
    template <class F>
    void region_over_cells(F&& body) {
        if (P_ <= 1) {
            body(0, n_);
            return;
        }
        run_team(P_, [&](uint32_t t) {
            const range r = static_split(n_, t, P_);
            body(r.begin, r.end);
        });
    }

    // Visits every cell in increasing order (split among threads, the lists
    // joined in thread order) and accepts it when its draw is at most its
    // threshold; an accepted cell's distance becomes 0.
    void sweep(uint32_t r, float total) {
        float* md = p_.min_distances;
        const uint64_t seed = p_.seed;
        const float l = l_;
        const float inv_total = 1.f / total;
        const float l_over_total = l / total;
        const bool parallel_threshold = parallel_;
        auto visit = [&](uint64_t i0, uint64_t i1, std::vector<uint32_t>& out) {
            for (uint64_t i = i0; i < i1; ++i) {
                uint64_t g = capi::srand_fn(seed + uint64_t(uint32_t(r * uint32_t(i))));
                const float u = capi::random_uniform_fn(&g);
                const float threshold = parallel_threshold ? md[i] * l_over_total : (md[i] * l) * inv_total;
                if (u <= threshold) {
                    out.push_back(uint32_t(i));
                    md[i] = 0.f;
                }
            }
        };
        const uint32_t P = P_;
        if (P <= 1) {
            visit(0, n_, candidates_);
            return;
        }
        if (thread_candidates_.size() != P) {
            thread_candidates_.assign(P, {});
            for (auto& list : thread_candidates_) list.reserve(size_t(std::min<double>(double(l * 1.25f) / P, n_)));
        }
        for (auto& list : thread_candidates_) list.clear();
        stop_state stop;
        run_team(P, [&](uint32_t t) {
            try {
                const range r = proportional_split(n_, t, P);
                visit(r.begin, r.end, thread_candidates_[t]);
            } catch (...) {
                stop.record_current_exception();
            }
        });
        if (stop.failed_()) {
            with_gil locked;
            stop.raise_if_failed();
        }
        for (const auto& list : thread_candidates_) candidates_.insert(candidates_.end(), list.begin(), list.end());
    }

    // Compares every cell with the candidates start_new .. start_new +
    // num_new - 1 and keeps the nearer; returns the new total distance.
    float update_distances(uint64_t start_new, uint64_t num_new) {
        const uint32_t m = uint32_t(num_new);
        auto rows = make_array<float>("new_candidate_rows", checked_product(num_new, d_));
        const uint32_t* cand = candidates_.data() + start_new;
        for (uint32_t j = 0; j < m; ++j) std::memcpy(rows.get() + uint64_t(j) * d_, p_.row(cand[j]), sizeof(float) * d_);
        const uint32_t chunk_rows = uint32_t(std::min<uint64_t>(p_.chunk_size, n_));
        const uint64_t tile_len = checked_product(chunk_rows, m);
        const uint32_t P = parallel_ ? std::max<uint32_t>(1, std::min<uint32_t>(p_.num_chunks, team_size(p_.T, checked_product(n_, checked_product(m, d_))))) : 1;
        if (tiles_.size() < P) tiles_.resize(P);
        for (uint32_t t = 0; t < P; ++t) tiles_[t].reserve(tile_len);
        float* md = p_.min_distances;
        const float* sqn = squared_norms_.get();
        uint32_t* nearest = nearest_.get();
        auto chunk = [&](uint32_t k, float* tile) {
            const uint64_t g0 = p_.chunk_start(k);
            const uint32_t nr = p_.chunk_rows(k);
            for (uint32_t i = 0; i < nr; ++i)
                for (uint32_t j = 0; j < m; ++j) tile[uint64_t(i) * m + j] = sqn[cand[j]];
            capi::sgemm_fn('T', 'N', int(m), int(nr), int(d_), -2.f, rows.get(), int(d_), p_.row(g0), int(d_), 1.f,
                           tile, int(m));
            float sum = 0.f;
            for (uint32_t i = 0; i < nr; ++i) {
                const uint64_t g = g0 + i;
                const float* t = tile + uint64_t(i) * m;
                float best_distance = md[g] - sqn[g];
                const uint32_t j = first_below(t, m, best_distance);
                if (j < m) {
                    best_distance = t[j];
                    nearest[g] = uint32_t(start_new + j);
                }
                md[g] = best_distance + sqn[g];
                sum += md[g];
            }
            chunk_sums_[k] = sum;
        };
        if (P <= 1) {
            for (uint32_t k = 0; k < p_.num_chunks; ++k) chunk(k, tiles_[0].data.get());
        } else {
            // Chunks one at a time: each chunk writes only its own cells and
            // its own sum, so the mapping of chunks to threads changes nothing.
            std::atomic<uint32_t> next{0};
            run_team(P, [&](uint32_t t) {
                for (uint32_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < p_.num_chunks;)
                    chunk(k, tiles_[t].data.get());
            });
        }
        return ordered_sum(chunk_sums_.get(), p_.num_chunks);
    }

    // Turns the candidates into num_clusters centroids (see the file comment).
    void reduce() {
        const uint64_t C = candidates_.size();
        const uint32_t K = p_.num_clusters;
        // Weights: how many cells have each candidate as their nearest.
        std::vector<uint32_t> weights(C, 0u);
        const uint32_t P = parallel_ ? std::max<uint32_t>(1, team_size(p_.T, n_ / 16)) : 1;
        if (P <= 1) {
            for (uint64_t i = 0; i < n_; ++i) ++weights[nearest_[i]];
        } else {
            std::vector<std::vector<uint32_t>> partial(P - 1, std::vector<uint32_t>(C, 0u));
            run_team(P, [&](uint32_t t) {
                const range r = block_split(n_, t, P);
                uint32_t* w = t + 1 == P ? weights.data() : partial[t].data();
                for (uint64_t i = r.begin; i < r.end; ++i) ++w[nearest_[i]];
            });
            for (const auto& w : partial)
                for (uint64_t c = 0; c < C; ++c) weights[c] += w[c];
        }
        uint64_t state = capi::srand_fn(p_.seed - 2);
        const uint32_t j0 = capi::randint_fn(uint32_t(C), &state);
        std::memcpy(p_.centroids, p_.row(candidates_[j0]), sizeof(float) * d_);
        if (K == 1) return;
        std::vector<float> costs(C);
        const uint32_t Pc = parallel_ ? std::max<uint32_t>(1, team_size(p_.T, checked_product(C, d_))) : 1;
        auto over_candidates = [&](auto&& body) {
            if (Pc <= 1) {
                body(0, C);
                return;
            }
            run_team(Pc, [&](uint32_t t) {
                const range r = static_split(C, t, Pc);
                body(r.begin, r.end);
            });
        };
        const float* x0 = p_.row(candidates_[j0]);
        over_candidates([&](uint64_t c0, uint64_t c1) {
            for (uint64_t c = c0; c < c1; ++c)
                costs[c] = squared_distance(p_.row(candidates_[c]), x0, d_) * float(weights[c]);
        });
        float S = ordered_sum(costs.data(), C);
        for (uint32_t k = 1; k < K; ++k) {
            float u = capi::random_uniform_fn(&state);
            const float inv = 1.f / S;
            uint64_t chosen = C - 1;
            for (uint64_t c = 0; c + 1 < C; ++c) {
                u = std::fma(-inv, costs[c], u);
                if (u < 0.f || std::isnan(u)) {
                    chosen = c;
                    break;
                }
            }
            costs[chosen] = 0.f;
            float* centroid = p_.centroids + uint64_t(k) * d_;
            std::memcpy(centroid, p_.row(candidates_[chosen]), sizeof(float) * d_);
            if (k + 1 < K) {
                over_candidates([&](uint64_t c0, uint64_t c1) {
                    for (uint64_t c = c0; c < c1; ++c) {
                        const float h = squared_distance(p_.row(candidates_[c]), centroid, d_) * float(weights[c]);
                        if (h < costs[c] || std::isnan(h) || std::isnan(costs[c])) costs[c] = h;
                    }
                });
                S = ordered_sum(costs.data(), C);
            }
        }
    }
};

}  // namespace

void barbar_init(const problem& p) { oversampling(p, false).run(); }

void barbar_init_parallel(const problem& p) { oversampling(p, true).run(); }

}  // namespace vx::quantize
