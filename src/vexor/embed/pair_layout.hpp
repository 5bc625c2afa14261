// The Python-visible pair-based layouts `pacmap` and `localmap`: argument
// conversion, the size checks that keep every read and write inside the
// caller's arrays, pair selection, and the choice of optimiser path.
// `localmap` takes the arguments of `pacmap` with `max_distance` inserted
// after `learning_rate`.
#pragma once
#include "layout.hpp"
#include "values.hpp"

#include <string>
#include <vector>

namespace vx::embed {

// Builds the argument list and the shared body of the two layout functions, with `Local` choosing
// between them. The order of the names fixes the positions that `pair_layout` reads by number.
// `pair_layout` converts the arguments, checks sizes and then values, chooses neighbour pairs, and
// samples further pairs after them because that sampling excludes the chosen neighbours. One
// thread without `match_parallel` then goes to the serial optimiser; otherwise the three pair
// matrices are first rewritten as partner lists for the parallel one. Results stay in the caller's
// arrays.
inline std::vector<std::string> pair_layout_params(bool local) {
    std::vector<std::string> params = {
        "PCs", "embedding", "momentum", "velocity", "gradients", "total_distances", "neighbor_pairs",
        "mid_near_pairs", "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices",
        "mid_near_pair_indptr", "further_pair_indices", "further_pair_indptr", "neighbors", "distances",
        "num_neighbors", "num_extra_neighbors", "num_mid_near_pairs", "num_further_pairs", "num_phase_1_iterations",
        "num_phase_2_iterations", "num_phase_3_iterations", "learning_rate"};
    // Takes position 25, so `seed` moves from 25 to 26 and `num_threads` from 28 to 29; `shift` in
    // `pair_layout` makes up for this.
    if (local) params.push_back("max_distance");
    for (const char* p : {"seed", "match_parallel", "neighbors_key", "num_threads"}) params.push_back(p);
    return params;
}

// ---- messages ------------------------------------------------------------------------------

inline std::string key_repr(PyObject* key) {
    ref r = check(PyObject_Repr(key));
    // The UTF-8 buffer belongs to the string object, so it is valid only while `r` holds that
    // object; the return copies it into a `std::string` before `r` is released.
    const char* s = PyUnicode_AsUTF8(r.get());
    if (!s) raise_already_set();
    return s;
}

// Creates Python objects, so it must be called with the interpreter lock held, after the parallel
// selection has ended.
[[noreturn]] inline void raise_too_large(PyObject* key, uint64_t neighbor_rows, const char* function) {
    raise_value_error("some nearest-neighbor indices in obsm[" + key_repr(key) +
                      "] are >= the total number of cells, " +
                      format_number((unsigned long long)neighbor_rows, ",") +
                      ". This may happen if you subset this VivuvaVeva dataset between neighbors() and " + function +
                      "(); if so, make sure to run neighbors() after, not before, subsetting.");
}

[[noreturn]] inline void raise_self_neighbors(PyObject* key) {
    const std::string r = key_repr(key);
    raise_value_error("some nearest-neighbor indices in obsm[" + r +
                      "] indicate that a cell is its own neighbor, i.e. obsm[" + r +
                      "][i, j] == i for some i and j. This may happen if you created obsm[" + r +
                      "] manually rather than following the recommended approach of running neighbors().");
}

// Extra rows are accepted; only a shortfall would let a loop over N cells run past the end.
inline void require_rows(const char* name, uint64_t rows, uint64_t N) {
    if (rows < N)
        raise_value_error(format("%s has %llu rows but PCs has %llu: every per-cell array needs one row per cell", name,
                                 (unsigned long long)rows, (unsigned long long)N));
}

// The column count must match exactly, not just suffice: the optimiser receives a bare pointer
// without a stride, so a wider matrix would put every row after the first at the wrong offset.
template <class T>
inline void require_cell_matrix(const char* name, const view<T>& v, uint64_t N, uint64_t cols) {
    require_rows(name, v.rows(), N);
    if (v.cols() != cols)
        raise_value_error(
            format("%s has %zu columns but must have %llu", name, v.cols(), (unsigned long long)cols));
}

// Each of the N * n pairs is listed under both of its cells, hence 2 * N * n entries: 1000 cells
// with 10 pairs each need 20,000 indices and 1001 offsets.
inline void require_partner_lists(const char* indices_name, const view<uint32_t>& indices, const char* indptr_name,
                                  const view<uint32_t>& indptr, uint64_t N, uint32_t n, const char* pairs_name) {
    // The list of cell k runs from offset k to offset k + 1, so the last cell needs one entry
    // beyond the N starts.
    if (indptr.size() < N + 1)
        raise_value_error(format("%s has %zu entries but needs the number of cells + 1 = %llu", indptr_name,
                                 indptr.size(), (unsigned long long)(N + 1)));
    const uint64_t needed = 2 * N * uint64_t(n);
    // The final offset equals `needed` and must fit in 32 bits: 100 million cells with 20 pairs
    // give 4,000,000,000, which fits, while 22 pairs give 4,400,000,000 and are refused.
    if (needed > UINT32_MAX)
        raise_value_error(format("%s would list 2 * %llu * %u = %llu partners, more than the 32-bit offsets of %s "
                                 "can hold (%llu)",
                                 indices_name, (unsigned long long)N, n, (unsigned long long)needed, indptr_name,
                                 (unsigned long long)UINT32_MAX));
    if (indices.size() < needed)
        raise_value_error(format("%s has %zu entries but the partner lists of %s need 2 * %llu * %u = %llu",
                                 indices_name, indices.size(), pairs_name, (unsigned long long)N, n,
                                 (unsigned long long)needed));
}

// ---- the function ----------------------------------------------------------------------------

template <bool Local>
PyObject* pair_layout(args& a) {
    constexpr int shift = Local ? 1 : 0;
    const char* function = Local ? "localmap" : "pacmap";
    auto PCs = a.array<const float>(0, 2);
    auto embedding = a.array<float>(1, 2);
    auto momentum = a.array<float>(2, 2);
    auto velocity = a.array<float>(3, 2);
    auto gradients = a.array<float>(4, 2);
    auto total_distances = a.array<float>(5);
    auto neighbor_pairs = a.array<uint32_t>(6, 2);
    auto mid_near_pairs = a.array<uint32_t>(7, 2);
    auto further_pairs = a.array<uint32_t>(8, 2);
    auto nn_indices = a.array<uint32_t>(9);
    auto nn_indptr = a.array<uint32_t>(10);
    auto mn_indices = a.array<uint32_t>(11);
    auto mn_indptr = a.array<uint32_t>(12);
    auto fp_indices = a.array<uint32_t>(13);
    auto fp_indptr = a.array<uint32_t>(14);
    auto neighbors = a.array<const uint32_t>(15, 2);
    auto distances = a.array<const float>(16, 2);
    a.u32(17);  // num_neighbors, num_extra_neighbors: range-checked, not used
    a.u32(18);
    // Used only to offset the seed of the further pairs; the number of mid-near pairs per cell
    // comes from the columns of `mid_near_pairs`.
    const uint32_t num_mid_near_pairs = a.u32(19);
    a.u32(20);  // num_further_pairs: range-checked, not used
    layout_problem p;
    p.P1 = a.u32(21);
    p.P2 = a.u32(22);
    p.P3 = a.u32(23);
    p.learning_rate = a.f32(24);
    if constexpr (Local) {
        const float max_distance = a.f32(25);
        // A `max_distance` of 10 gives a `half` of 5 and a `bound` of 100. The value is tested for
        // finiteness further down, before the optimiser sees either.
        p.half = max_distance * 0.5f;
        p.bound = max_distance * max_distance;
    }
    const uint64_t seed = a.u64(25 + shift);
    const bool match_parallel = a.flag(26 + shift);
    // The key serves error messages only; nothing is looked up with it.
    PyObject* key = a.obj(27 + shift);
    if (key != Py_None && !PyUnicode_Check(key))
        raise(PyExc_TypeError, format("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                                      "neighbors_key", "str", Py_TYPE(key)->tp_name));
    uint32_t num_threads = a.u32(28 + shift);

    // ---- sizes: every array is checked before anything is written ----
    const uint64_t N = PCs.rows();
    const uint64_t D = PCs.cols();
    // The pair counts per cell are the widths of the caller's output matrices, not the `num_*`
    // arguments, so the loops cannot disagree with the arrays they fill.
    const uint32_t n_nn = uint32_t(neighbor_pairs.cols());
    const uint32_t n_mn = uint32_t(mid_near_pairs.cols());
    const uint32_t n_fp = uint32_t(further_pairs.cols());
    const uint64_t K = distances.cols();
    // Cell numbers are stored as `uint32_t` in the pair matrices, and the samplers pass N to the
    // random generator as 32 bits.
    if (N > UINT32_MAX)
        raise_value_error(format("PCs has %llu rows but cells are counted in 32 bits (at most %llu)",
                                 (unsigned long long)N, (unsigned long long)UINT32_MAX));
    if (D < 2) raise_value_error(format("PCs has %llu columns but the initial layout needs at least 2", (unsigned long long)D));
    require_cell_matrix("embedding", embedding, N, 2);
    require_cell_matrix("momentum", momentum, N, 2);
    require_cell_matrix("velocity", velocity, N, 2);
    require_cell_matrix("gradients", gradients, N, 2);
    require_rows("total_distances", total_distances.size(), N);
    require_rows("neighbor_pairs", neighbor_pairs.rows(), N);
    require_rows("mid_near_pairs", mid_near_pairs.rows(), N);
    require_rows("further_pairs", further_pairs.rows(), N);
    require_rows("neighbors", neighbors.rows(), N);
    require_rows("distances", distances.rows(), N);
    // `cell_scale` reads columns 3, 4 and 5 of each row without a check of its own.
    if (K < 6)
        raise_value_error(format("distances has %llu columns but needs at least 6: the scale of a cell is formed from "
                                 "its 4th to 6th neighbor distances",
                                 (unsigned long long)K));
    // Further columns of `neighbors` are allowed: only the first K are read, while rows are still
    // stepped by the full width.
    if (neighbors.cols() < K)
        raise_value_error(format("neighbors has %zu columns but distances has %llu", neighbors.cols(),
                                 (unsigned long long)K));
    // Each candidate enters the heap at most once, so with K = 10 and 12 slots at least two would
    // stay unfilled.
    if (K < n_nn)
        raise_value_error(format("distances has %llu columns but neighbor_pairs has %u: every neighbor pair is chosen "
                                 "from a different candidate",
                                 (unsigned long long)K, n_nn));
    // The tightest draw is the sixth for the last slot: it must avoid the cell itself, five
    // earlier draws and n_mn - 1 chosen pairs. With n_mn = 5 that excludes 10 cells, so 11 are
    // needed or the redraw loop would not end.
    if (N > 0 && n_mn > 0 && N < uint64_t(n_mn) + 6)
        raise_value_error(format("PCs has %llu cells but %u mid-near pairs per cell need at least %u + 6 = %llu",
                                 (unsigned long long)N, n_mn, n_mn, (unsigned long long)(uint64_t(n_mn) + 6)));
    // The last further pair must avoid the cell, its n_nn neighbours and n_fp - 1 earlier picks.
    // With 10 and 20 that excludes 30 cells, so 31 are needed. An empty input draws nothing and
    // passes.
    if (N > 0 && n_fp > 0 && N < uint64_t(n_nn) + n_fp + 1)
        raise_value_error(format("PCs has %llu cells but %u neighbor pairs and %u further pairs per cell need at least "
                                 "%u + %u + 1 = %llu",
                                 (unsigned long long)N, n_nn, n_fp, n_nn, n_fp,
                                 (unsigned long long)(uint64_t(n_nn) + n_fp + 1)));
    // Path: serial only for one thread without match_parallel; 0 threads is
    // the OpenMP runtime's default team.
    const bool parallel = num_threads != 1 || match_parallel;
    // Resolved after `parallel` is set, so a request for 0 threads keeps the parallel path even
    // when the default team has one thread.
    if (num_threads == 0) num_threads = default_team_size();
    // The serial path does not fill the partner lists, so their arrays may be of any size there.
    if (parallel) {
        require_partner_lists("neighbor_pair_indices", nn_indices, "neighbor_pair_indptr", nn_indptr, N, n_nn,
                              "neighbor_pairs");
        require_partner_lists("mid_near_pair_indices", mn_indices, "mid_near_pair_indptr", mn_indptr, N, n_mn,
                              "mid_near_pairs");
        require_partner_lists("further_pair_indices", fp_indices, "further_pair_indptr", fp_indptr, N, n_fp,
                              "further_pairs");
    }

    // ---- values: a NaN or an infinity in the components, the distances or a
    // rate would spread to every coordinate of the layout, and the scale of a
    // cell takes square roots of its squared distances ----
    {
        using namespace embed_values;
        require_finite_scalar("learning_rate", p.learning_rate, a.f64(24));
        if constexpr (Local) require_finite_scalar("max_distance", a.f32(25), a.f64(25));
        const uint32_t check_threads = parallel ? num_threads : 1;
        require_values<allowed::finite>("PCs", PCs.data(), N * D, D, check_threads);
        require_values<allowed::finite_non_negative>("distances", distances.data(), N * K, K, check_threads,
                                                     "squared distances cannot be negative");
    }

    // ---- pair selection ----
    const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, N));
    // Initialised by position: the order must follow the fields of `neighbor_input`.
    neighbor_input in{N, neighbors.data(), neighbors.cols(), distances.data(), K, neighbor_pairs.data(), n_nn,
                      total_distances.data()};
    // Both branches below run the same selection; they differ in the thread count and in whether
    // the interpreter lock is released.
    const bool parallel_selection = T > 1 || match_parallel;
    // The scales are still written to `total_distances` before the error. `get_neighbor_pairs`
    // must not be reached with zero columns, since the selection reads the first heap entry.
    if (n_nn == 0) {
        // The heap of a cell's nearest candidates cannot be empty.
        for (uint64_t i = 0; i < N; ++i) in.total_distances[i] = cell_scale(in.distances + i * K);
        raise_value_error("cannot create an empty working array: the heap of neighbor pairs would have 0 entries "
                          "because neighbor_pairs has 0 columns");
    }
    // The selection threads cannot raise, so they report through these atomics, which are read
    // once the team has finished.
    neighbor_flags flags;
    if (parallel_selection) {
        nogil unlocked;
        // T is 0 when there are no cells, hence the minimum of 1.
        get_neighbor_pairs(in, std::max<uint32_t>(T, 1), flags);
    } else {
        get_neighbor_pairs(in, 1, flags);
    }
    // Different threads can set both flags; the too-large index is then the one reported. In
    // either case no scale or pair has been written yet.
    if (flags.too_large.load()) raise_too_large(key, neighbors.rows(), function);
    if (flags.self_neighbors.load()) raise_self_neighbors(key);
    // Finite distances can still fail here: 1e30 divided by a candidate's floor scale of 3e-10
    // exceeds the largest float, becomes infinite and does not enter the heap. The lowest such row
    // is kept, so the message does not depend on thread timing.
    const uint64_t unfilled = flags.first_unfilled_row.load();
    if (unfilled != UINT64_MAX)
        raise_value_error(format("row %llu of distances has fewer than %u scaled distances that are finite and below "
                                 "the largest float, so its %u neighbor pairs cannot be chosen",
                                 (unsigned long long)unfilled, n_nn, n_nn));

    const uint32_t sampling_threads = parallel ? num_threads : 1;
    run_unlocked_if(parallel, [&] {
        sample_mid_near_pairs(PCs.data(), N, D, mid_near_pairs.data(), n_mn, seed, sampling_threads);
        // Cell i draws from seed + i in both samplers, so the offset keeps their streams apart: 5
        // * 1000 cells starts the further pairs at seed + 5000. The product wraps at 32 bits
        // before it is widened; computing it in 64 bits would change the pairs of large inputs.
        const uint64_t further_seed = seed + uint64_t(uint32_t(num_mid_near_pairs * uint32_t(N)));
        sample_further_pairs(N, neighbor_pairs.data(), n_nn, further_pairs.data(), n_fp, further_seed,
                             sampling_threads);
    });

    // ---- optimisation ----
    p.N = N;
    // `p` borrows raw pointers from the views above, which stay alive until this function returns.
    p.PCs = PCs.data();
    p.D = D;
    p.embedding = embedding.data();
    p.momentum = momentum.data();
    p.velocity = velocity.data();
    p.gradients = gradients.data();
    p.neighbor_pairs = neighbor_pairs.data();
    p.n_nn = n_nn;
    p.mid_near_pairs = mid_near_pairs.data();
    p.n_mn = n_mn;
    p.further_pairs = further_pairs.data();
    p.n_fp = n_fp;
    p.seed = seed;
    if (!parallel) {
        optimize_serial<Local>(p);
        return none();
    }
    // Index 0 is neighbour, 1 mid-near and 2 further pairs; `matrices` and `widths` below must
    // keep the same order.
    p.lists[0] = {nn_indices.data(), nn_indices.size(), nn_indptr.data(), nn_indptr.size()};
    p.lists[1] = {mn_indices.data(), mn_indices.size(), mn_indptr.data(), mn_indptr.size()};
    p.lists[2] = {fp_indices.data(), fp_indices.size(), fp_indptr.data(), fp_indptr.size()};
    // One cursor vector per pair set and the second layout buffer of the
    // optimiser, allocated before any list is built.
    auto cursors = uninitialised<uint32_t>(3 * N);
    auto scratch = uninitialised<float>(2 * N);
    const uint32_t* matrices[3] = {p.neighbor_pairs, p.mid_near_pairs, p.further_pairs};
    const uint32_t widths[3] = {n_nn, n_mn, n_fp};
    // For three cells with one pair each, P = [1, 0, 0], the offsets become [0, 3, 5, 6] and the
    // lists {1, 1, 2}, {0, 0} and {0}. Each pair set has its own N cursors, so the three builds
    // can run at the same time.
    auto build = [&](uint32_t s) { reformat_for_parallel(matrices[s], N, widths[s], p.lists[s], T, cursors.get() + s * N); };
    if (T > 2) {
        nogil unlocked;
        // The cost counts two list entries per pair: 1000 cells with 35 pairs make 70,000 units,
        // less than the 100,000 that justify one thread.
        run_team(3, build, workers_for(3, N, 2 * (uint64_t(n_nn) + n_mn + n_fp)));
    } else {
        for (uint32_t s = 0; s < 3; ++s) build(s);
    }
    check_signals();
    // The last third of `cursors` is handed on as working memory, which is possible only because
    // every list is complete by now.
    optimize_parallel<Local>(p, std::max<uint32_t>(T, 1), cursors.get() + 2 * N, scratch.get());
    return none();
}

}  // namespace vx::embed
