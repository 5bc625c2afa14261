// The optimiser of the pair-based layouts (`pacmap`, and `localmap`, which
// changes only phase 3): initial layout, the three-phase pair weights, the
// gradient of every cell and the Adam step, on a serial path that computes
// each pair's term once and applies it to both cells, and a parallel path
// that sums every cell's gradient from its own partner lists (so its layout
// does not depend on the thread count).
#pragma once
#include "pairs.hpp"

#include <immintrin.h>
#include <omp.h>

#include <cmath>

namespace vx::embed {

struct layout_problem {
    uint64_t N = 0;
    const float* PCs = nullptr;  // N rows, D columns
    uint64_t D = 0;
    float* embedding = nullptr;  // N x 2 each
    float* momentum = nullptr;
    float* velocity = nullptr;
    float* gradients = nullptr;
    const uint32_t* neighbor_pairs = nullptr;
    uint32_t n_nn = 0;
    const uint32_t* mid_near_pairs = nullptr;
    uint32_t n_mn = 0;
    uint32_t* further_pairs = nullptr;
    uint32_t n_fp = 0;
    partner_lists lists[3] = {};  // neighbour, mid-near, further
    uint32_t P1 = 0, P2 = 0, P3 = 0;
    float learning_rate = 0.f;
    // localmap only
    float half = 0.f;   // max_distance * 0.5
    float bound = 0.f;  // max_distance * max_distance
    uint64_t seed = 0;
};

// ---- weights, terms, Adam ---------------------------------------------------------------

struct pair_weights {
    float nn, mn, fp;
    bool phase3;
};

inline pair_weights weights_at(uint32_t t, uint32_t P1, uint32_t P12, float inverse_P1) {
    if (t < P1) return {2.f, 1000.f + (-997.f * float(t)) * inverse_P1, 1.f, false};
    if (t < P12) return {3.f, 3.f, 1.f, false};
    return {1.f, 0.f, 1.f, true};
}

// Coefficients c of the terms c * (y_i - y_j) of one iteration.
struct term_factors {
    float nn;    // 20 w_NN (times half in phase 3 of localmap)
    float mn;    // 20000 w_MN
    bool scaled; // phase-3 neighbour term of localmap
};

inline float neighbor_coefficient(float q, const term_factors& f) {
    if (f.scaled) {
        const float s1 = 1.f + q;
        const float s = s1 + 10.f;
        return f.nn / (std::sqrt(s1) * (s * s));
    }
    const float s = 11.f + q;
    return f.nn / (s * s);
}
inline float mid_near_coefficient(float q, const term_factors& f) {
    const float s = 10001.f + q;
    return f.mn / (s * s);
}
inline float further_coefficient(float q) {
    const float s = 2.f + q;
    return -2.f / (s * s);  // repulsion: the term enters with a minus sign
}

inline constexpr float beta1 = 0.9f;
inline constexpr float beta2 = 0.999f;
inline constexpr float one_minus_beta1 = 1.f - beta1;  // 0.100000024
inline constexpr float one_minus_beta2 = 1.f - beta2;  // 0.0009999871
inline constexpr float adam_epsilon = 1e-7f;

inline float adam_step_size(float learning_rate, uint32_t t) {
    const float e = float(uint64_t(t) + 1);
    return learning_rate * std::sqrt(1.f - std::pow(beta2, e)) / (1.f - std::pow(beta1, e));
}

// The Adam step of coordinates [b, e) (two per cell): moments in place, the
// layout from `from` into `to` (which may be the same array).
inline void adam_coordinates(const layout_problem& p, float lr_t, const float* from, float* to, uint64_t b,
                             uint64_t e) {
    for (uint64_t k = b; k < e; ++k) {
        const float g = p.gradients[k];
        float m = p.momentum[k], v = p.velocity[k];
        m = m + one_minus_beta1 * (g - m);
        v = v + one_minus_beta2 * (g * g - v);
        p.momentum[k] = m;
        p.velocity[k] = v;
        to[k] = from[k] - lr_t * m / (std::sqrt(v) + adam_epsilon);
    }
}

inline void initial_layout(const layout_problem& p, uint64_t b, uint64_t e) {
    for (uint64_t i = b; i < e; ++i) {
        p.embedding[2 * i] = 0.01f * p.PCs[i * p.D];
        p.embedding[2 * i + 1] = 0.01f * p.PCs[i * p.D + 1];
    }
}

// ---- parallel gradient -------------------------------------------------------------------

// The coefficients of the three terms for eight values of q: the operations
// of the scalar functions above, lane by lane.
struct neighbor_term {
    const term_factors& f;
    __m256 operator()(__m256 q) const {
        if (f.scaled) {
            const __m256 s1 = _mm256_add_ps(_mm256_set1_ps(1.f), q);
            const __m256 s = _mm256_add_ps(s1, _mm256_set1_ps(10.f));
            return _mm256_div_ps(_mm256_set1_ps(f.nn), _mm256_mul_ps(_mm256_sqrt_ps(s1), _mm256_mul_ps(s, s)));
        }
        const __m256 s = _mm256_add_ps(_mm256_set1_ps(11.f), q);
        return _mm256_div_ps(_mm256_set1_ps(f.nn), _mm256_mul_ps(s, s));
    }
};
struct mid_near_term {
    const term_factors& f;
    __m256 operator()(__m256 q) const {
        const __m256 s = _mm256_add_ps(_mm256_set1_ps(10001.f), q);
        return _mm256_div_ps(_mm256_set1_ps(f.mn), _mm256_mul_ps(s, s));
    }
};
struct further_term {
    __m256 operator()(__m256 q) const {
        const __m256 s = _mm256_add_ps(_mm256_set1_ps(2.f), q);
        return _mm256_div_ps(_mm256_set1_ps(-2.f), _mm256_mul_ps(s, s));
    }
};

// Running sums of one cell's gradient, eight lanes per coordinate.
struct gradient_sums {
    __m256 x8 = _mm256_setzero_ps(), y8 = _mm256_setzero_ps();
};

inline float lane_sum(__m256 v) {
    alignas(32) float l[8];
    _mm256_store_ps(l, v);
    return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// Adds coefficient(q) * (y_i - y_j) over the partners j of one list, eight
// partners at a time, each (x, y) pair loaded as one 64-bit word; the lanes
// of a last, partial group take the cell itself as partner (d = 0, a zero
// term). Which partner lands in which lane depends only on its list
// position, so the sums do not depend on how cells are split over threads.
template <class Term>
inline void add_list_terms(const float* Y, const partner_lists& l, uint64_t i, float xi, float yi,
                           gradient_sums& g, const Term& term) {
    uint32_t k = l.indptr[i];
    const uint32_t end = l.indptr[i + 1];
    const __m256 xi8 = _mm256_set1_ps(xi), yi8 = _mm256_set1_ps(yi);
    const double* pairs = reinterpret_cast<const double*>(Y);
    auto two_pairs = [&](uint32_t j0, uint32_t j1) {
        return _mm_movelh_ps(_mm_castpd_ps(_mm_load_sd(pairs + j0)), _mm_castpd_ps(_mm_load_sd(pairs + j1)));
    };
    auto group = [&](const uint32_t* j) {
        const __m256 a = _mm256_set_m128(two_pairs(j[2], j[3]), two_pairs(j[0], j[1]));
        const __m256 b = _mm256_set_m128(two_pairs(j[6], j[7]), two_pairs(j[4], j[5]));
        // x and y of partners 0, 1, 4, 5 | 2, 3, 6, 7
        const __m256 xs = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 ys = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 dx = _mm256_sub_ps(xi8, xs), dy = _mm256_sub_ps(yi8, ys);
        const __m256 q = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
        const __m256 c = term(q);
        g.x8 = _mm256_add_ps(g.x8, _mm256_mul_ps(c, dx));
        g.y8 = _mm256_add_ps(g.y8, _mm256_mul_ps(c, dy));
    };
    for (; end - k >= 8; k += 8) group(l.indices + k);
    if (k < end) {
        uint32_t j[8];
        for (uint32_t r = 0; r < 8; ++r) j[r] = k + r < end ? l.indices[k + r] : uint32_t(i);
        group(j);
    }
}

// g_i from cell i's partner lists over the layout Y: neighbour, then
// mid-near, then further terms.
inline void cell_gradient(const layout_problem& p, const term_factors& f, const float* Y, uint64_t i) {
    const float xi = Y[2 * i], yi = Y[2 * i + 1];
    gradient_sums g;
    add_list_terms(Y, p.lists[0], i, xi, yi, g, neighbor_term{f});
    add_list_terms(Y, p.lists[1], i, xi, yi, g, mid_near_term{f});
    add_list_terms(Y, p.lists[2], i, xi, yi, g, further_term{});
    p.gradients[2 * i] = lane_sum(g.x8);
    p.gradients[2 * i + 1] = lane_sum(g.y8);
}

// ---- serial gradient -----------------------------------------------------------------------

template <int Kind>
inline void serial_row(const layout_problem& p, const term_factors& f, uint64_t i, const uint32_t* row, uint32_t n,
                       float& ax, float& ay) {
    float* Y = p.embedding;
    float* G = p.gradients;
    const float xi = Y[2 * i], yi = Y[2 * i + 1];
    for (uint32_t k = 0; k < n; ++k) {
        const uint64_t j = row[k];
        const float dx = xi - Y[2 * j], dy = yi - Y[2 * j + 1];
        const float q = dx * dx + dy * dy;
        float c;
        if constexpr (Kind == 0)
            c = neighbor_coefficient(q, f);
        else if constexpr (Kind == 1)
            c = mid_near_coefficient(q, f);
        else
            c = further_coefficient(q);
        const float tx = c * dx, ty = c * dy;
        G[2 * j] -= tx;
        G[2 * j + 1] -= ty;
        ax += tx;
        ay += ty;
    }
}

inline void serial_gradient(const layout_problem& p, const term_factors& f) {
    std::fill(p.gradients, p.gradients + 2 * p.N, 0.f);
    for (uint64_t i = 0; i < p.N; ++i) {
        float ax = 0.f, ay = 0.f;
        serial_row<0>(p, f, i, p.neighbor_pairs + i * p.n_nn, p.n_nn, ax, ay);
        serial_row<1>(p, f, i, p.mid_near_pairs + i * p.n_mn, p.n_mn, ax, ay);
        serial_row<2>(p, f, i, p.further_pairs + i * p.n_fp, p.n_fp, ax, ay);
        p.gradients[2 * i] += ax;
        p.gradients[2 * i + 1] += ay;
    }
}

// ---- localmap: nearby further pairs ----------------------------------------------------------

// Redraws the further pairs of cells [b, e) among cells within sqrt(bound)
// of them in the current layout: at most 100 draws per slot from a stream
// seeded with seed + t + i; a slot without an accepted draw keeps its pair.
inline void resample_further_nearby(const layout_problem& p, const float* Y, uint32_t t, uint64_t b, uint64_t e) {
    const uint32_t N32 = uint32_t(p.N);
    for (uint64_t i = b; i < e; ++i) {
        uint64_t state = capi::srand_fn(p.seed + uint64_t(t) + i);
        const uint32_t* nn = p.neighbor_pairs + i * p.n_nn;
        uint32_t* row = p.further_pairs + i * p.n_fp;
        const float xi = Y[2 * i], yi = Y[2 * i + 1];
        for (uint32_t j = 0; j < p.n_fp; ++j) {
            for (int draw = 0; draw < 100; ++draw) {
                const uint32_t c = capi::randint_fn(N32, &state);
                if (c == i) continue;
                // A candidate is taken only if it passes every test, so the
                // cheap distance test, which rejects most, goes first.
                const float dx = xi - Y[2 * uint64_t(c)], dy = yi - Y[2 * uint64_t(c) + 1];
                if (dx * dx + dy * dy > p.bound || contains(nn, p.n_nn, c) || contains(row, j, c)) continue;
                row[j] = c;
                break;
            }
        }
    }
}

// ---- the two paths ---------------------------------------------------------------------------

inline term_factors factors_for(const pair_weights& w, bool local, float half) {
    const bool scaled = local && w.phase3;
    return {scaled ? 20.f * w.nn * half : 20.f * w.nn, 20000.f * w.mn, scaled};
}

inline bool resamples_at(bool local, uint32_t t, uint32_t P12) { return local && t >= P12 && t % 10 == 0; }

// Serial path: interpreter lock held (released only for the resampling);
// pending signals are checked every eighth iteration and raised at once.
template <bool Local>
void optimize_serial(const layout_problem& p) {
    initial_layout(p, 0, p.N);
    std::fill(p.momentum, p.momentum + 2 * p.N, 0.f);
    std::fill(p.velocity, p.velocity + 2 * p.N, 0.f);
    const uint32_t P12 = p.P1 + p.P2, P = P12 + p.P3;
    const float inverse_P1 = 1.f / float(p.P1);
    for (uint32_t t = 0; t < P; ++t) {
        const pair_weights w = weights_at(t, p.P1, P12, inverse_P1);
        serial_gradient(p, factors_for(w, Local, p.half));
        adam_coordinates(p, adam_step_size(p.learning_rate, t), p.embedding, p.embedding, 0, 2 * p.N);
        if (resamples_at(Local, t, P12)) {
            nogil unlocked;
            resample_further_nearby(p, p.embedding, t, 0, p.N);
        } else if ((t & 7) == 7) {
            check_signals();
        }
    }
}

// The terms of one iteration of the parallel path, set by the calling
// thread before the round that uses them.
struct iteration_terms {
    term_factors f;
    float lr_t;
};

template <bool Local>
inline iteration_terms terms_of(const layout_problem& p, uint32_t t, uint32_t P12, float inverse_P1) {
    return {factors_for(weights_at(t, p.P1, P12, inverse_P1), Local, p.half), adam_step_size(p.learning_rate, t)};
}

// Parallel path with T threads (T >= 1). `cursor` has N entries and
// `scratch` 2 N floats. The gradient of every cell reads the layout of the
// previous iteration and its Adam step writes the next layout into the
// other of two buffers, so one round does both. All iterations are rounds
// of one region, so that no iteration pays for a team start: in each round
// every thread works through the pieces of its own range of cells and then
// takes the pieces left in the others' (a thread the scheduler delays holds
// back only the piece it is on, not its share of the round), and between
// two rounds the calling thread alone redraws localmap's further pairs or
// checks for signals while the others wait. The lock is released for
// everything but the signal checks; a signal handler's exception ends the
// rounds (the embedding then holds the layout of the last completed
// iteration) and is raised with the lock held.
template <bool Local>
void optimize_parallel(const layout_problem& p, uint32_t T, uint32_t* cursor, float* scratch) {
    const uint64_t N = p.N;
    const uint32_t P12 = p.P1 + p.P2, P = P12 + p.P3;
    const float inverse_P1 = 1.f / float(p.P1);
    const uint64_t pairs_per_cell = 2 * (uint64_t(p.n_nn) + p.n_mn + p.n_fp) + 2;
    const uint32_t step_workers = workers_for(T, N, pairs_per_cell);
    const uint32_t copy_workers = workers_for(T, N, 2);
    const uint32_t resample_workers = workers_for(T, N, uint64_t(p.n_fp) * (p.n_nn + p.n_fp + 8));
    home_ranges cells(N, step_workers);
    float* const layouts[2] = {p.embedding, scratch};  // iteration t reads layouts[t & 1]
    uint32_t completed = 0;
    bool interrupted = false;
    {
        nogil unlocked;
        for_chunks(N, copy_workers, 1, [&](uint64_t b, uint64_t e) {
            initial_layout(p, b, e);
            std::fill(p.momentum + 2 * b, p.momentum + 2 * e, 0.f);
            std::fill(p.velocity + 2 * b, p.velocity + 2 * e, 0.f);
        });
        iteration_terms terms = terms_of<Local>(p, 0, P12, inverse_P1);
        if (N > 0)
            run_team_rounds(
                step_workers, P,
                [&](uint32_t, uint64_t round) {
                    const float* current = layouts[round & 1];
                    float* next = layouts[(round & 1) ^ 1];
                    cells.run(team_slot(), [&](uint64_t b, uint64_t e) {
                        for (uint64_t i = b; i < e; ++i) cell_gradient(p, terms.f, current, i);
                        adam_coordinates(p, terms.lr_t, current, next, 2 * b, 2 * e);
                    });
                },
                [&](uint64_t round) {
                    const uint32_t t = uint32_t(round);
                    completed = t + 1;
                    cells.reset();
                    if (resamples_at(Local, t, P12)) {
                        const float* current = layouts[completed & 1];
                        for_chunks(N, resample_workers, 1, [&](uint64_t b, uint64_t e) {
                            resample_further_nearby(p, current, t, b, e);
                        });
                        reformat_for_parallel(p.further_pairs, N, p.n_fp, p.lists[2], T, cursor);
                    } else if ((t & 7) == 7) {
                        with_gil locked;
                        if (PyErr_CheckSignals() < 0) {
                            interrupted = true;
                            return false;
                        }
                    }
                    if (completed < P) terms = terms_of<Local>(p, completed, P12, inverse_P1);
                    return true;
                },
                step_workers);
        const float* current = layouts[completed & 1];
        if (current != p.embedding)
            for_chunks(N, copy_workers, 1, [&](uint64_t b, uint64_t e) {
                std::copy(current + 2 * b, current + 2 * e, p.embedding + 2 * b);
            });
    }
    if (interrupted) raise_already_set();
}

}  // namespace vx::embed
