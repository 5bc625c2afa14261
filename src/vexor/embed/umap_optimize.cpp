// umap_optimize: stochastic gradient descent of a two-dimensional layout of
// a weighted graph given as edge arrays (head, tail, weights), from an
// initial embedding that the call first rescales, jitters and maps onto
// [0, 10] per column.
//
// One thread (min(num_threads, N) = 1) runs every epoch in the calling thread
// with the interpreter lock held, each edge drawing from its head vertex's
// generator: the result is reproducible. Otherwise every epoch is one round
// of a parallel region over contiguous blocks of edges, each logical thread
// drawing from its own generator and all of them updating the shared
// embedding without locks (asynchronous SGD): the result depends on timing.
//
// Signals are checked after every epoch and, on both paths, every few
// thousand edges or negative samples within one: a single epoch can hold
// hours of work (2^32 - 1 negative samples per edge). A handler's exception
// ends the call at the check that sees it; the layout keeps what was done.
#include "../commons.hpp"
#include "../core/parallel.hpp"
#include "../kernels/umap.hpp"
#include "values.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

namespace {

using namespace vx;
using namespace vx::umap_kernels;

// Every vertex number in [0, N): a negative or too large one would address
// memory outside the embedding or the generator states. The largest value,
// compared as unsigned (a negative one wraps to a huge value), is found by a
// vectorised scan; the first offending entry is then named.
template <class I>
void require_vertices(const char* name, const I* v, uint64_t E, uint64_t N) {
    using U = std::make_unsigned_t<I>;
    U largest = 0;
    for (uint64_t i = 0; i < E; ++i) largest = std::max(largest, U(v[i]));
    if (uint64_t(largest) < N) return;
    for (uint64_t i = 0; i < E; ++i)
        if (v[i] < 0 || uint64_t(v[i]) >= N)
            raise_value_error(format("%s[%llu] is %lld, outside [0, %llu) (the rows of embedding)", name,
                                     (unsigned long long)i, (long long)v[i], (unsigned long long)N));
}

void require_finite(const float* y, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (!std::isfinite(y[i]))
            raise_value_error(format("embedding holds a non-finite coordinate at row %llu, column %llu",
                                     (unsigned long long)(i / 2), (unsigned long long)(i % 2)));
}

generator bound_generator() {
    return generator{capi::srand_fn, capi::randint_fn, capi::random_uniform_fn, capi::random_normal_fn};
}

// Scales the largest absolute coordinate to 10 (a scale of 1 when every
// coordinate is 0), adds N(0, 0.0001^2) noise to x then y of each vertex
// from the vertex's own generator, then maps each column onto [0, 10] (a
// constant column onto 0).
void normalise_embedding(float* y, uint64_t N, uint64_t* states, const generator& rng) {
    float m = 0.0f;
    for (uint64_t i = 0; i < 2 * N; ++i) m = std::max(m, std::fabs(y[i]));
    const float s = m == 0.0f ? 1.0f : target_scale / m;
    for (uint64_t v = 0; v < N; ++v) {
        y[2 * v] = y[2 * v] * s + jitter * rng.normal(&states[v]);
        y[2 * v + 1] = y[2 * v + 1] * s + jitter * rng.normal(&states[v]);
    }
    for (int c = 0; c < 2; ++c) {
        float lo = y[c], hi = y[c];
        for (uint64_t v = 1; v < N; ++v) {
            const float w = y[2 * v + c];
            if (w < lo)
                lo = w;
            else if (w > hi)
                hi = w;
        }
        const float scale = lo < hi ? target_scale / (hi - lo) : 0.0f;
        for (uint64_t v = 0; v < N; ++v) y[2 * v + c] = (y[2 * v + c] - lo) * scale;
    }
}

template <class I>
PyObject* umap_optimize(args& a) {
    auto embedding = a.array<float>(0, 2);
    auto head = a.array<const I>(1);
    auto tail = a.array<const I>(2);
    auto weights = a.array<const float>(3);
    const uint32_t num_iterations = a.u32(4);
    const float curve_a = a.f32(5), curve_b = a.f32(6), gamma = a.f32(7), initial_alpha = a.f32(8);
    const uint32_t negative_sample_rate = a.u32(9);
    const uint32_t seed = a.u32(10);
    const uint32_t num_threads = a.u32(11);

    const uint64_t N = embedding.rows(), E = head.size();
    if (embedding.cols() != 2)
        raise_value_error(format("embedding has %zu columns but must have 2", embedding.cols()));
    if (N == 0)
        raise_value_error("embedding has no rows: the per-vertex generator state array cannot be created empty");
    if (N > std::numeric_limits<uint32_t>::max())
        raise_value_error(format("embedding has %llu rows, more than the 4,294,967,295 vertices supported",
                                 (unsigned long long)N));
    if (tail.size() < E)
        raise_value_error(format("tail has %zu entries but head has %llu", tail.size(), (unsigned long long)E));
    if (weights.size() < E)
        raise_value_error(format("weights has %zu entries but head has %llu", weights.size(), (unsigned long long)E));
    // A NaN or an infinity in a curve parameter, the repulsion strength or
    // the learning rate turns every moved coordinate into NaN. Every weight
    // is accepted: it is only compared with the edge's uniform draw, so NaN
    // and -inf switch the edge off like any negative weight and +inf applies
    // it in every epoch like any weight of 1 or more.
    embed_values::require_finite_scalar("a", curve_a, a.f64(5));
    embed_values::require_finite_scalar("b", curve_b, a.f64(6));
    embed_values::require_finite_scalar("gamma", gamma, a.f64(7));
    embed_values::require_finite_scalar("initial_alpha", initial_alpha, a.f64(8));
    require_vertices("head", head.data(), E, N);
    require_vertices("tail", tail.data(), E, N);
    float* y = embedding.data();
    require_finite(y, 2 * N);

    const generator rng = bound_generator();
    std::unique_ptr<uint64_t[]> states(new uint64_t[N]);
    for (uint64_t v = 0; v < N; ++v) states[v] = rng.srand(uint32_t(seed + uint32_t(v)));
    normalise_embedding(y, N, states.get(), rng);

    const uint32_t vertices = uint32_t(N);
    // num_threads 0 stands for the runtime's default team, which is capped at
    // N like any other count: thread t draws from state t of N.
    const uint32_t T = num_threads == 0 ? std::min(default_team_size(), vertices) : std::min(num_threads, vertices);
    const float epoch_modifier = 1.0f / float(num_iterations);
    const I* h = head.data();
    const I* tl = tail.data();
    const float* w = weights.data();

    if (T == 1 && num_threads != 0) {
        const coordinates<false> coords{y};
        auto pending = [] { return PyErr_CheckSignals() < 0; };
        work_meter<decltype(pending)> meter{check_period, pending};
        for (uint32_t e = 0; e < num_iterations; ++e) {
            const float alpha = learning_rate(initial_alpha, e, epoch_modifier);
            const epoch_terms terms =
                make_epoch_terms(curve_a, curve_b, gamma, alpha, negative_sample_rate, vertices);
            for (uint64_t i = 0; i < E; ++i) {
                const uint32_t u = uint32_t(h[i]);
                if (meter.tick() || edge_update(coords, u, uint32_t(tl[i]), w[i], terms, rng, &states[u], meter))
                    raise_already_set();
            }
            check_signals();
        }
        return none();
    }

    // Parallel path: thread t draws from entry t, re-seeded from seed + t
    // unless num_threads is 0 (then the entries keep the jitter's states).
    if (num_threads != 0)
        for (uint32_t t = 0; t < T; ++t) states[t] = rng.srand(uint32_t(seed + t));
    if (E == 0) {  // the epochs run empty; signals are still polled after each
        for (uint32_t e = 0; e < num_iterations; ++e) check_signals();
        return none();
    }
    const coordinates<true> coords{y};
    // An edge update costs a few hundred nanoseconds with its negative
    // samples; a thread is started only for a block worth its wake-up.
    const uint64_t physical = threads_for_work(E * (uint64_t(negative_sample_rate) + 1), 4096);
    const uint32_t workers = physical_team_size(T, physical);
    // The epochs are rounds of one region. In a round, each running thread
    // takes the next logical thread's block of edges not yet taken, so the
    // calling thread (which alone can see signals) runs blocks for as long
    // as any is left, and then waits for the blocks still running elsewhere
    // rather than leaving the round to the pool: it checks for signals every
    // few thousand units of work in its own blocks and every few
    // milliseconds while it waits. A handler's exception stops every block
    // at its next check; between two epochs the calling thread checks again.
    stop_state stop;
    polled_items claims(T);
    {
        nogil unlocked;
        run_team_rounds(
            workers, num_iterations,
            [&](uint32_t, uint64_t e) {
                const float alpha = learning_rate(initial_alpha, uint32_t(e), epoch_modifier);
                const epoch_terms terms =
                    make_epoch_terms(curve_a, curve_b, gamma, alpha, negative_sample_rate, vertices);
                const bool caller = team_slot() == 0;
                auto check = [&] { return caller ? stop.poll_signals() : !stop.is_running(); };
                work_meter<decltype(check)> meter{check_period, check};
                for (uint32_t t; (t = claims.take()) != polled_items::none;) {
                    if (stop.is_running()) {
                        const range r = static_split(E, t, T);
                        edge_block(coords, h, tl, w, r.begin, r.end, terms, rng, &states[t], meter);
                    }
                    claims.finish();
                }
                if (caller) claims.wait_all([&] { stop.poll_signals(); });
            },
            [&](uint64_t) {
                claims.reset();
                return stop.is_running() && !stop.poll_signals();
            },
            physical);
    }
    stop.raise_if_failed();
    return none();
}

void add_umap_optimize(PyObject* m) {
    function_builder f(m, "umap_optimize",
                       {"embedding", "head", "tail", "weights", "num_iterations", "a", "b", "gamma", "initial_alpha",
                        "negative_sample_rate", "seed", "num_threads"},
                       {1, 2});
    f.add({dtype::i32, dtype::i32}, umap_optimize<int32_t>, "umap_optimize[const int[::1],const int[::1]]")
        .add({dtype::i64, dtype::i64}, umap_optimize<int64_t>, "umap_optimize[const long long[::1],const long long[::1]]")
        .done();
}

VEXOR_MODULE_PART(41, add_umap_optimize);

}  // namespace
