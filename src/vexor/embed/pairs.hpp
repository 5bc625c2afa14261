// Pair selection of the pair-based layouts: for every cell its neighbour
// pairs (the nearest of its k nearest neighbours by a scaled distance), its
// mid-near pairs (per slot the second nearest of six random cells) and its
// further pairs (random cells other than itself and its neighbour pairs), and
// the partner lists in which every pair is listed under both of its cells.
//
// Every cell's pairs depend only on the input and on a random stream of that
// cell alone, so the results are the same on every path and for every thread
// count. The kernels hold no interpreter lock and never raise inside a
// parallel region: the caller validates sizes first and allocates the
// working memory before the regions start.
#pragma once
#include "../commons.hpp"
#include "../core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace vx::embed {

inline constexpr float largest_float = std::numeric_limits<float>::max();  // 3.4028235e38
inline constexpr float scale_floor = 3e-10f;

// An uninitialised working array of `count` elements; every element is
// written before it is read.
template <class T>
std::unique_ptr<T[]> uninitialised(uint64_t count) {
    if (count > uint64_t(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    return std::unique_ptr<T[]>(new T[count == 0 ? 1 : count]);
}

// ---- teams ---------------------------------------------------------------------------

// Physical threads worth starting for `work` units when a thread should get
// at least `grain` of them, never more than `T`.
inline uint32_t worth_starting(uint32_t T, uint64_t work, uint64_t grain) {
    return uint32_t(std::max<uint64_t>(
        1, std::min<uint64_t>({uint64_t(T), threads_for_work(work, grain), uint64_t(physical_thread_cap())})));
}

// Cells [0, n) for rounds of work that repeat over the same cells: one home
// range per physical thread, each handed out in pieces from a counter of its
// own. A thread takes the pieces of its own range first (the same cells in
// every round, so that the rows it writes stay in its cache), then the
// pieces left in the other ranges: a thread that the scheduler delays holds
// back at most the piece it is working on. The counters are reset between
// rounds by the calling thread.
class home_ranges {
  public:
    static constexpr uint32_t pieces_per_home = 64;

    home_ranges(uint64_t n, uint32_t homes)
        : n_(n), homes_(std::max<uint32_t>(homes, 1)), next_(new counter[homes_]) {
        reset();
    }

    void reset() {
        for (uint32_t h = 0; h < homes_; ++h) next_[h].value.store(0, std::memory_order_relaxed);
    }

    // Runs body(begin, end) for every piece still to take, starting at the
    // home range of pool slot `slot`.
    template <class F>
    void run(uint32_t slot, F&& body) {
        const uint32_t first = slot % homes_;
        for (uint32_t k = 0; k < homes_; ++k) {
            const uint32_t h = first + k < homes_ ? first + k : first + k - homes_;
            const range home = proportional_split(n_, h, homes_);
            for (uint32_t q; (q = next_[h].value.fetch_add(1, std::memory_order_relaxed)) < pieces_per_home;) {
                const range piece = proportional_split(home.end - home.begin, q, pieces_per_home);
                body(home.begin + piece.begin, home.begin + piece.end);
            }
        }
    }

  private:
    struct alignas(64) counter {
        std::atomic<uint32_t> value;
    };
    uint64_t n_;
    uint32_t homes_;
    std::unique_ptr<counter[]> next_;
};

// Costs are given in rough nanoseconds per cell; a thread is worth starting
// for about 0.1 ms of work (waking it costs microseconds, and far more on a
// busy machine, where every region waits for its slowest thread).
inline constexpr uint64_t work_per_thread = 100000;
inline uint32_t workers_for(uint32_t T, uint64_t n, uint64_t cost) {
    return worth_starting(T, n * std::max<uint64_t>(cost, 1), work_per_thread);
}

// ---- neighbour pairs -----------------------------------------------------------------------

struct neighbor_input {
    uint64_t N;                 // cells
    const uint32_t* neighbors;  // N rows, neighbors_stride columns
    uint64_t neighbors_stride;
    const float* distances;  // N rows, K columns
    uint64_t K;
    uint32_t* neighbor_pairs;  // N rows, n_nn columns (out)
    uint32_t n_nn;
    float* total_distances;  // N (out)
};

// Outcome of the neighbour selection, shared by its threads.
struct neighbor_flags {
    std::atomic<int> too_large{0};
    std::atomic<int> self_neighbors{0};
    // The lowest row whose heap could not be filled because too few of its
    // scaled distances were finite and below the largest float (NaN or
    // overflowing distances); N when every row was filled.
    std::atomic<uint64_t> first_unfilled_row{UINT64_MAX};
};

inline float cell_scale(const float* row) {
    const float s = std::sqrt(row[3]) + std::sqrt(row[4]) + std::sqrt(row[5]);
    return std::max(s, scale_floor);
}

// Selects the neighbour pairs of cell i with `heap` (n_nn floats) as the
// heap's distances. The neighbour indices have been checked (valid_neighbors).
inline void select_neighbors_of(const neighbor_input& in, uint64_t i, float* heap, neighbor_flags& flags) {
    const uint32_t n = in.n_nn;
    uint32_t* row = in.neighbor_pairs + i * n;
    const uint32_t* candidates = in.neighbors + i * in.neighbors_stride;
    const float* distances = in.distances + i * in.K;
    std::fill(heap, heap + n, largest_float);
    float top = largest_float;
    for (uint64_t j = 0; j < in.K; ++j) {
        const uint32_t c = candidates[j];
        const float e = distances[j] / in.total_distances[c];
        if (e < top) {
            capi::max_heap_replace_top_fn(row, heap, c, e, n);
            top = heap[0];
        }
    }
    // A slot that no candidate reached still holds the largest float (every
    // value that enters is below it) and its index was never written.
    if (top == largest_float) {
        uint64_t seen = flags.first_unfilled_row.load(std::memory_order_relaxed);
        while (i < seen && !flags.first_unfilled_row.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
        std::fill(row, row + n, uint32_t(i));  // never left uninitialised
        return;
    }
    capi::max_heap_sort_fn(row, heap, n);
}

// The neighbour indices of cells [b, e) until the first invalid one (index
// >= N, or the cell itself, tested in that order), whose flag is set.
inline bool valid_neighbors(const neighbor_input& in, uint64_t b, uint64_t e, neighbor_flags& flags) {
    for (uint64_t i = b; i < e; ++i) {
        const uint32_t* candidates = in.neighbors + i * in.neighbors_stride;
        for (uint64_t j = 0; j < in.K; ++j) {
            const uint32_t c = candidates[j];
            if (c >= in.N) {
                flags.too_large.fetch_or(1, std::memory_order_relaxed);
                return false;
            }
            if (c == i) {
                flags.self_neighbors.fetch_or(1, std::memory_order_relaxed);
                return false;
            }
        }
    }
    return true;
}

// Per-cell scales, then neighbour pairs, with T logical threads (T = 1: the
// serial form), each over its static block of cells. A logical thread that
// meets an invalid neighbour index skips the rest of its cells; the others
// finish theirs, so both flags can be set. The indices are checked in a
// first pass, so that nothing is written when one is invalid. Requires
// n_nn >= 1, K >= 6 and neighbors_stride >= K (checked by the caller).
inline void get_neighbor_pairs(const neighbor_input& in, uint32_t T, neighbor_flags& flags) {
    const uint64_t N = in.N;
    if (N == 0) return;
    const uint32_t physical = workers_for(T, N, 3 * in.K);
    auto each_logical_thread = [&](auto&& body) {
        if (T <= 1 || physical <= 1) {
            for (uint32_t t = 0; t < T; ++t) body(t);
        } else {
            run_team(T, body, physical);
        }
    };
    each_logical_thread([&](uint32_t t) {
        const range r = static_split(N, t, T);
        valid_neighbors(in, r.begin, r.end, flags);
    });
    if (flags.too_large.load() || flags.self_neighbors.load()) return;
    for_chunks(N, workers_for(T, N, 4), 1, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) in.total_distances[i] = cell_scale(in.distances + i * in.K);
    });
    auto heaps = uninitialised<float>(uint64_t(physical) * in.n_nn);
    each_logical_thread([&](uint32_t t) {
        float* heap = heaps.get() + uint64_t(team_slot()) * in.n_nn;
        const range r = static_split(N, t, T);
        for (uint64_t i = r.begin; i < r.end; ++i) select_neighbors_of(in, i, heap, flags);
    });
}

// ---- mid-near and further pairs ------------------------------------------------------------

inline float squared_distance(const float* a, const float* b, uint64_t D) {
    float s = 0.f;
    for (uint64_t k = 0; k < D; ++k) {
        const float d = a[k] - b[k];
        s += d * d;
    }
    return s;
}

inline bool contains(const uint32_t* p, uint64_t n, uint32_t c) {
    for (uint64_t k = 0; k < n; ++k)
        if (p[k] == c) return true;
    return false;
}

// Requires N >= n_mn + 6 when n_mn > 0 (otherwise the draws never end).
inline void sample_mid_near_pairs(const float* PCs, uint64_t N, uint64_t D, uint32_t* mid_near_pairs, uint32_t n_mn,
                                  uint64_t seed, uint32_t T) {
    if (n_mn == 0) return;
    for_chunks(N, workers_for(T, N, uint64_t(n_mn) * 6 * (D + 4)), 1, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) {
            uint64_t state = capi::srand_fn(seed + i);
            uint32_t* row = mid_near_pairs + i * n_mn;
            const float* x = PCs + i * D;
            for (uint32_t j = 0; j < n_mn; ++j) {
                uint32_t sampled[6];
                for (int s = 0; s < 6; ++s) {
                    uint32_t c;
                    do {
                        c = capi::randint_fn(uint32_t(N), &state);
                    } while (c == i || contains(sampled, uint64_t(s), c) || contains(row, j, c));
                    sampled[s] = c;
                }
                float best = largest_float, second = largest_float;
                uint32_t best_c = sampled[0], second_c = sampled[0];
                for (int s = 0; s < 6; ++s) {
                    const float d = squared_distance(x, PCs + uint64_t(sampled[s]) * D, D);
                    if (d < best) {
                        second = best;
                        second_c = best_c;
                        best = d;
                        best_c = sampled[s];
                    } else if (d < second) {
                        second = d;
                        second_c = sampled[s];
                    }
                }
                row[j] = second_c;
            }
        }
    });
}

// Requires N >= n_nn + n_fp + 1 when n_fp > 0.
inline void sample_further_pairs(uint64_t N, const uint32_t* neighbor_pairs, uint32_t n_nn, uint32_t* further_pairs,
                                 uint32_t n_fp, uint64_t seed, uint32_t T) {
    if (n_fp == 0) return;
    for_chunks(N, workers_for(T, N, uint64_t(n_fp) * (n_nn + n_fp + 4)), 1, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) {
            uint64_t state = capi::srand_fn(seed + i);
            const uint32_t* nn = neighbor_pairs + i * n_nn;
            uint32_t* row = further_pairs + i * n_fp;
            for (uint32_t j = 0; j < n_fp; ++j) {
                uint32_t c;
                do {
                    c = capi::randint_fn(uint32_t(N), &state);
                } while (c == i || contains(nn, n_nn, c) || contains(row, j, c));
                row[j] = c;
            }
        }
    });
}

// ---- partner lists ----------------------------------------------------------------------------

struct partner_lists {
    uint32_t* indices;  // at least 2 * N * n entries
    uint64_t indices_len;
    uint32_t* indptr;  // at least N + 1 entries
    uint64_t indptr_len;
};

// Rewrites the N x n pair matrix P as per-cell lists: pair (k, P[k, j]) is
// listed under k and under P[k, j], each list in the order of a row-major
// scan. `cursor` has N entries. With T > 1 the index entries beyond 2 N n
// are set to 0; with T <= 1 they are left as they are.
inline void reformat_for_parallel(const uint32_t* P, uint64_t N, uint32_t n, const partner_lists& out, uint32_t T,
                                  uint32_t* cursor) {
    const uint64_t used = 2 * N * uint64_t(n);
    if (T > 1 && out.indices_len > used) std::fill(out.indices + used, out.indices + out.indices_len, 0u);
    uint32_t* indptr = out.indptr;
    const uint64_t len = out.indptr_len;
    if (len == 0) return;
    indptr[0] = 0;
    for (uint64_t p = 1; p < len; ++p) indptr[p] = n;
    const uint64_t pairs = N * uint64_t(n);
    for (uint64_t k = 0; k < pairs; ++k) indptr[uint64_t(P[k]) + 1] += 1;
    for (uint64_t p = 2; p < len; ++p) indptr[p] += indptr[p - 1];
    for (uint64_t c = 0; c < N; ++c) cursor[c] = indptr[c];
    uint32_t* indices = out.indices;
    for (uint64_t k = 0; k < N; ++k) {
        const uint32_t* row = P + k * n;
        for (uint32_t j = 0; j < n; ++j) {
            const uint32_t p = row[j];
            indices[cursor[k]++] = p;
            indices[cursor[p]++] = uint32_t(k);
        }
    }
}

}  // namespace vx::embed
