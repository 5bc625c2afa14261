// umap_fuzzy_weights: membership weights of the directed neighbour edges from
// each cell's distances to its K nearest neighbours, one bisected bandwidth
// per cell. Rows are independent and each is computed by one thread in a
// fixed order, so the weights are the same for every thread count.
#include "../commons.hpp"
#include "../core/parallel.hpp"
#include "../kernels/umap.hpp"
#include "values.hpp"

#include <cmath>

namespace {

using namespace vx;
using namespace vx::umap_kernels;

PyObject* umap_fuzzy_weights(args& a) {
    auto distances = a.array<const float>(0, 2);
    auto data = a.array<float>(1);
    const uint32_t num_threads = a.u32(2);
    const uint64_t N = distances.rows(), K = distances.cols();
    const uint64_t entries = N * K;  // the size of an existing array: no overflow
    if (data.size() < entries)
        raise_value_error(format("data has %zu entries but distances has %llu x %llu = %llu", data.size(),
                                 (unsigned long long)N, (unsigned long long)K, (unsigned long long)entries));
    if (entries == 0) return none();
    const float* d = distances.data();
    float* out = data.data();
    // A NaN or infinite distance leaves its row without a usable offset, mean
    // or bandwidth (inf - inf, inf / inf), and a negative one is no distance;
    // either is refused before any weight is written.
    const uint32_t check_threads = num_threads == 0 ? default_team_size() : num_threads;
    embed_values::require_values<embed_values::allowed::finite_non_negative>(
        "distances", d, entries, K, check_threads, "distances cannot be negative");
    const float target = weight_sum_target(K);
    auto rows = [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) fuzzy_weights_row(d + i * K, K, target, out + i * K);
    };
    if (num_threads == 1) {
        rows(0, N);
        return none();
    }
    // The weights do not depend on the split, so the team is never larger
    // than the number of rows or than the amount of work repays (a row costs
    // some K x 20 exponentials), and each thread takes one block of rows.
    const uint64_t requested = num_threads == 0 ? default_team_size() : num_threads;
    const uint32_t T = uint32_t(std::min({requested, N, threads_for_work(entries, 512)}));
    {
        nogil unlocked;
        run_team(T, [&](uint32_t t) {
            const range r = static_split(N, t, T);
            rows(r.begin, r.end);
        });
    }
    return none();
}

void add_umap_weights(PyObject* m) {
    function_builder(m, "umap_fuzzy_weights", {"distances", "data", "num_threads"}).impl(umap_fuzzy_weights).done();
}

VEXOR_MODULE_PART(40, add_umap_weights);

}  // namespace
