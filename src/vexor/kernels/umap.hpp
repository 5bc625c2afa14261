// UMAP kernels: the membership weights of the directed k-nearest-neighbour
// edges (smooth nearest-neighbour calibration) and the stochastic layout
// optimiser (attraction along edges, repulsion from random vertices).
//
// Everything is single precision and follows the formulas term by term, left
// to right; with -ffp-contract=off no product is fused into an addition.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vx::umap_kernels {

// ---- edge weights -------------------------------------------------------------------------

inline constexpr float largest_float = 3.4028235e38f;  // the open upper bound of the bisection
inline constexpr int bisection_steps = 64;
inline constexpr float weight_sum_tolerance = 0.00001f;
inline constexpr float sigma_floor_factor = 0.001f;

// log2(K) of K converted to single precision: the weight sum every row aims at.
inline float weight_sum_target(size_t K) { return std::log2(float(K)); }

// One row: its K distances `d` (column 0 gives rho) to its K weights `out`.
// The bandwidth is bisected, starting at 1 and doubling while no upper bound
// is known, until the row's weights sum to within the tolerance of `target`,
// then floored at 0.001 times the row's mean distance.
inline void fuzzy_weights_row(const float* d, size_t K, float target, float* out) {
    if (K == 0) return;
    float ith_sum = 0.0f;
    for (size_t j = 0; j < K; ++j) ith_sum += d[j];
    const float mean_ith = ith_sum / float(K);
    const float rho = d[0];
    float lo = 0.0f, mid = 1.0f, hi = largest_float;
    for (int step = 0; step < bisection_steps; ++step) {
        float psum = 0.0f;
        for (size_t j = 0; j < K; ++j) {
            const float diff = d[j] - rho;
            psum += diff <= 0.0f ? 1.0f : std::exp(-diff / mid);
        }
        if (std::fabs(psum - target) < weight_sum_tolerance) break;
        if (psum > target) {
            hi = mid;
            mid = (lo + mid) / 2.0f;
        } else {
            lo = mid;
            if (hi == largest_float)
                mid = mid * 2.0f;
            else
                mid = (mid + hi) / 2.0f;
        }
    }
    const float floor = sigma_floor_factor * mean_ith;
    const float sigma = floor > mid ? floor : mid;
    for (size_t j = 0; j < K; ++j) {
        const float diff = d[j] - rho;
        out[j] = (diff <= 0.0f || sigma == 0.0f) ? 1.0f : std::exp(-diff / sigma);
    }
}

// ---- layout optimisation ------------------------------------------------------------------

// The commons generator entries the optimiser draws from.
struct generator {
    uint64_t (*srand)(uint64_t seed);
    uint32_t (*randint)(uint32_t n, uint64_t* rng_state);
    float (*uniform)(uint64_t* rng_state);
    float (*normal)(uint64_t* rng_state);
};

inline constexpr float target_scale = 10.0f;
inline constexpr float jitter = 0.0001f;
inline constexpr float repulsion_offset = 0.001f;
inline constexpr float clip_bound = 4.0f;

// Cuts a movement component to [-4, 4]; NaN passes through.
inline float clip(float x) { return x > clip_bound ? clip_bound : (x < -clip_bound ? -clip_bound : x); }

// Per-epoch constants of the edge update. The coefficients are formed left
// to right, so their leading products, -2 a b alpha and 2 gamma b alpha, are
// the same in every edge of an epoch and are formed once.
struct epoch_terms {
    float a, b, b_minus_1;
    float attraction;  // -2 * a * b * alpha
    float repulsion;   // 2 * gamma * b * alpha
    uint32_t negative_sample_rate;
    uint32_t num_vertices;
};

inline epoch_terms make_epoch_terms(float a, float b, float gamma, float alpha, uint32_t negative_sample_rate,
                                    uint32_t num_vertices) {
    epoch_terms t;
    t.a = a;
    t.b = b;
    t.b_minus_1 = b - 1.0f;
    t.attraction = -2.0f * a * b * alpha;
    t.repulsion = 2.0f * gamma * b * alpha;
    t.negative_sample_rate = negative_sample_rate;
    t.num_vertices = num_vertices;
    return t;
}

// Coordinates of the embedding (row v at 2 v). Shared = true reads and
// writes each coordinate as one relaxed atomic access: the parallel path lets
// threads update rows concurrently without locks, and these accesses keep
// that well defined (plain moves on x86).
template <bool Shared>
struct coordinates {
    float* base;
    float load(uint64_t i) const {
        if constexpr (Shared)
            return std::atomic_ref<float>(base[i]).load(std::memory_order_relaxed);
        else
            return base[i];
    }
    // Asks for the cache line of coordinate i ahead of its use.
    void prefetch(uint64_t i) const { __builtin_prefetch(base + i, 0, 3); }
    void prefetch_for_write(uint64_t i) const { __builtin_prefetch(base + i, 1, 3); }
    void store(uint64_t i, float x) const {
        if constexpr (Shared)
            std::atomic_ref<float>(base[i]).store(x, std::memory_order_relaxed);
        else
            base[i] = x;
    }
};

// Signal checks inside an epoch: one edge, or one negative sample of an
// edge, is one unit of work, and a meter runs its check() once every
// `check_period` units. An epoch can hold any number of units (an edge alone
// up to 2^32 - 1 negative samples), so the checks cannot wait for its end.
inline constexpr uint32_t check_period = 1u << 14;

// check() returns true when the work is to stop.
template <class Check>
struct work_meter {
    uint32_t left = check_period;  // units before the next check, at least 1
    Check check;

    // Counts one unit; true when the work is to stop.
    bool tick() {
        if (--left != 0) return false;
        left = check_period;
        return check();
    }
};

// One edge (u = head, v = tail) in one epoch, drawing from `state`: applied
// with probability `weight`; u and v attract each other, then u is pushed
// away from `negative_sample_rate` random vertices. v is written back before
// the negative samples are read, u at the end. The negative samples count
// on `meter`; when its check stops the work, u is written back as far as it
// got and the function returns true.
inline constexpr uint32_t draw_ahead = 8;
inline constexpr uint64_t tail_ahead = 4;

template <bool Shared, class Meter>
inline bool edge_update(const coordinates<Shared>& y, uint32_t u, uint32_t v, float weight, const epoch_terms& t,
                        const generator& rng, uint64_t* state, Meter& meter) {
    // The draw is made whatever the weight. r lies in [0, 1], so a weight of
    // 1 or more (+inf too) always applies the edge; a negative one (-inf
    // too) never does, nor does NaN, for which the comparison is false.
    const float r = rng.uniform(state);
    if (!(r <= weight)) return false;
    const uint64_t iu = 2 * uint64_t(u), iv = 2 * uint64_t(v);
    float ux = y.load(iu), uy = y.load(iu + 1);
    float vx = y.load(iv), vy = y.load(iv + 1);
    {
        const float dx = ux - vx, dy = uy - vy;
        const float d2 = dx * dx + dy * dy;
        if (d2 != 0.0f) {
            const float p = std::pow(d2, t.b_minus_1);
            const float c = t.attraction * p / (1.0f + t.a * d2 * p);
            const float mx = clip(c * dx), my = clip(c * dy);
            ux += mx;
            uy += my;
            vx -= mx;
            vy -= my;
        }
    }
    y.store(iv, vx);
    y.store(iv + 1, vy);
    // The samples run in stretches that end where the meter's count does.
    // The vertices are drawn `draw_ahead` samples ahead of their use (the
    // draws keep their order), so that their rows are on their way from
    // memory, often from another core's cache, while earlier samples are
    // worked on.
    const uint32_t rate = t.negative_sample_rate;
    uint32_t ahead[draw_ahead];
    for (uint32_t n = 0; n < rate && n < draw_ahead; ++n) {
        ahead[n] = rng.randint(t.num_vertices, state);
        y.prefetch(2 * uint64_t(ahead[n]));
    }
    for (uint32_t n = 0; n < rate;) {
        const uint32_t end = rate - n < meter.left ? rate : n + meter.left;
        meter.left -= end - n;
        for (; n < end; ++n) {
            uint32_t& slot = ahead[n % draw_ahead];
            const uint32_t k = slot;
            if (rate - n > draw_ahead) {
                slot = rng.randint(t.num_vertices, state);
                y.prefetch(2 * uint64_t(slot));
            }
            if (k == u) continue;
            const uint64_t ik = 2 * uint64_t(k);
            const float dx = ux - y.load(ik), dy = uy - y.load(ik + 1);
            const float d2 = dx * dx + dy * dy;
            if (d2 == 0.0f) continue;
            const float q = std::pow(d2, t.b);
            const float c = t.repulsion / ((d2 + repulsion_offset) * (1.0f + t.a * q));
            ux += clip(c * dx);
            uy += clip(c * dy);
        }
        if (meter.left == 0) {
            meter.left = check_period;
            if (meter.check()) {
                y.store(iu, ux);
                y.store(iu + 1, uy);
                return true;
            }
        }
    }
    y.store(iu, ux);
    y.store(iu + 1, uy);
    return false;
}

// Edges [begin, end) of one epoch, all drawing from one generator state
// (a thread's own, kept in a register while its block runs). Returns true
// when the meter's check stopped the work.
template <class I, class Meter>
inline bool edge_block(const coordinates<true>& y, const I* head, const I* tail, const float* weights, uint64_t begin,
                       uint64_t end, const epoch_terms& t, const generator& rng, uint64_t* state, Meter& meter) {
    uint64_t s = *state;
    bool stopped = false;
    for (uint64_t i = begin; i < end && !stopped; ++i) {
        // The row of a later edge's tail, which that edge will write.
        if (end - i > tail_ahead) y.prefetch_for_write(2 * uint64_t(tail[i + tail_ahead]));
        stopped = meter.tick() || edge_update(y, uint32_t(head[i]), uint32_t(tail[i]), weights[i], t, rng, &s, meter);
    }
    *state = s;
    return stopped;
}

// The learning rate of epoch e: initial_alpha * (1 - e / num_iterations).
inline float learning_rate(float initial_alpha, uint32_t epoch, float epoch_modifier) {
    return initial_alpha - initial_alpha * (float(epoch) * epoch_modifier);
}

}  // namespace vx::umap_kernels
