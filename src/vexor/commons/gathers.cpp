// Parallel gathers of raw 4- or 8-byte words: `parallel_subset_1d` copies
// input_arr[indices[i]] to output_arr[i], `parallel_subset_2d` copies whole
// rows. Values are never interpreted, so float data travels as a view of
// unsigned words of its width (NaN payloads included).
//
// The positions are divided by the static schedule, the interpreter lock
// released (0 threads: the runtime's default team). Indices are read as
// unsigned 32-bit numbers; every one is checked against the input's length
// (rows), and the sizes of the output, before anything is copied. The copy
// does not depend on the team, so the team is capped at the positions and
// at what the work is worth.
#include "../commons.hpp"
#include "../core/parallel.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using namespace vx;

inline uint32_t gather_threads(uint32_t num_threads) {
    return num_threads ? num_threads : default_team_size();
}

inline void require_u32_count(const char* what, uint64_t n) {
    if (n > UINT32_MAX)
        raise_value_error(format("%s is %llu, more than the largest supported count 4294967295", what,
                                 (unsigned long long)n));
}

// One body for both functions: Dims = 1 gathers words, Dims = 2 rows.
template <class P, class S, int Dims>
PyObject* parallel_subset(args& a) {
    auto input = a.array<const P>(0, Dims);
    auto indices = a.array<const S>(1);
    auto output = a.array<P>(2, Dims);
    const uint32_t num_threads = a.u32(3);
    const uint64_t num_rows = indices.size();
    const uint64_t num_cols = Dims == 1 ? 1 : input.cols(), out_cols = Dims == 1 ? 1 : output.cols();
    require_u32_count("len(indices)", num_rows);
    if (output.rows() < num_rows)
        raise_value_error(format("output_arr has %zu %s but indices has %llu", output.rows(),
                                 Dims == 1 ? "elements" : "rows", (unsigned long long)num_rows));
    if constexpr (Dims == 2) {
        require_u32_count("the number of columns of input_arr", num_cols);
        if (out_cols < num_cols)
            raise_value_error(format("output_arr has %llu columns but input_arr has %llu",
                                     (unsigned long long)out_cols, (unsigned long long)num_cols));
    }
    const uint32_t T = uint32_t(std::min<uint64_t>(gather_threads(num_threads), std::max<uint64_t>(1, num_rows)));
    const uint64_t max_physical = threads_for_work(num_rows * num_cols, 1 << 15);
    const uint64_t input_rows = input.rows();
    const P* in = input.data();
    const S* idx = indices.data();
    P* out = output.data();
    if (num_rows == 0 || num_cols == 0) return none();
    // Each logical thread finds the first of its indices outside the input;
    // the smallest such position is reported.
    std::vector<uint64_t> first_bad(T, num_rows);
    {
        nogil unlocked;
        run_team(
            T,
            [&](uint32_t t) {
                const range r = static_split(num_rows, t, T);
                uint32_t largest = 0;
                for (uint64_t i = r.begin; i < r.end; ++i) largest = std::max(largest, uint32_t(idx[i]));
                if (largest < input_rows) return;
                for (uint64_t i = r.begin; i < r.end; ++i)
                    if (uint32_t(idx[i]) >= input_rows) {
                        first_bad[t] = i;
                        return;
                    }
            },
            max_physical);
    }
    const uint64_t bad = *std::min_element(first_bad.begin(), first_bad.end());
    if (bad < num_rows)
        raise_value_error(format("indices[%llu] is %lld, outside input_arr's %llu %s", (unsigned long long)bad,
                                 (long long)idx[bad], (unsigned long long)input_rows,
                                 Dims == 1 ? "elements" : "rows"));
    {
        nogil unlocked;
        run_team(
            T,
            [&](uint32_t t) {
                const range r = static_split(num_rows, t, T);
                for (uint64_t i = r.begin; i < r.end; ++i) {
                    const uint64_t row = uint32_t(idx[i]);
                    if constexpr (Dims == 1) out[i] = in[row];
                    else std::memcpy(out + i * out_cols, in + row * num_cols, num_cols * sizeof(P));
                }
            },
            max_physical);
    }
    return none();
}

template <int Dims>
void add_gather(PyObject* m, const char* name) {
    function_builder f(m, name, {"input_arr", "indices", "output_arr", "num_threads"}, {0, 1});
    for_each_type(position_types{}, [&]<class P>() {
        for_each_type(selector_types{}, [&]<class S>() { f.add({dtype_v<P>, dtype_v<S>}, parallel_subset<P, S, Dims>); });
    });
    f.done();
}

void add_gathers(PyObject* m) {
    add_gather<1>(m, "parallel_subset_1d");
    add_gather<2>(m, "parallel_subset_2d");
}

VEXOR_MODULE_PART(11, add_gathers);

}  // namespace
