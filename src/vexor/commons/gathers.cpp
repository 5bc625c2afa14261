// Parallel gathers of raw 4- or 8-byte words: `parallel_subset_1d` copies
// input_arr[indices[i]] to output_arr[i], `parallel_subset_2d` copies whole
// rows. Values are never interpreted, so float data travels as a view of
// unsigned words of its width (NaN payloads included).
//
// Always one parallel region (0 threads: the runtime's default team), the
// positions divided by the static schedule, the interpreter lock released.
// Indices are read as unsigned 32-bit numbers and are not checked against
// the input; the sizes of the output are checked before anything is copied.
#include "../commons.hpp"
#include "../core/parallel.hpp"

#include <cstring>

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

template <class P, class S>
PyObject* parallel_subset_1d(args& a) {
    auto input = a.array<const P>(0);
    auto indices = a.array<const S>(1);
    auto output = a.array<P>(2);
    const uint32_t num_threads = a.u32(3);
    const uint64_t num_rows = indices.size();
    require_u32_count("len(indices)", num_rows);
    if (output.size() < num_rows)
        raise_value_error(format("output_arr has %zu elements but indices has %llu", output.size(),
                                 (unsigned long long)num_rows));
    const uint32_t T = gather_threads(num_threads);
    const P* in = input.data();
    const S* idx = indices.data();
    P* out = output.data();
    {
        nogil unlocked;
        if (num_rows > 0)
            run_team(T, [&](uint32_t t) {
                const range r = static_split(num_rows, t, T);
                for (uint64_t i = r.begin; i < r.end; ++i) out[i] = in[uint32_t(idx[i])];
            });
    }
    return none();
}

template <class P, class S>
PyObject* parallel_subset_2d(args& a) {
    auto input = a.array<const P>(0, 2);
    auto indices = a.array<const S>(1);
    auto output = a.array<P>(2, 2);
    const uint32_t num_threads = a.u32(3);
    const uint64_t num_rows = indices.size(), num_cols = input.cols();
    require_u32_count("len(indices)", num_rows);
    require_u32_count("the number of columns of input_arr", num_cols);
    if (output.rows() < num_rows)
        raise_value_error(format("output_arr has %zu rows but indices has %llu", output.rows(),
                                 (unsigned long long)num_rows));
    if (output.cols() < num_cols)
        raise_value_error(format("output_arr has %zu columns but input_arr has %llu", output.cols(),
                                 (unsigned long long)num_cols));
    const uint32_t T = gather_threads(num_threads);
    const P* in = input.data();
    const S* idx = indices.data();
    P* out = output.data();
    const uint64_t out_cols = output.cols();
    {
        nogil unlocked;
        if (num_rows > 0 && num_cols > 0)
            run_team(T, [&](uint32_t t) {
                const range r = static_split(num_rows, t, T);
                for (uint64_t i = r.begin; i < r.end; ++i)
                    std::memcpy(out + i * out_cols, in + uint64_t(uint32_t(idx[i])) * num_cols,
                                num_cols * sizeof(P));
            });
    }
    return none();
}

void add_gathers(PyObject* m) {
    {
        function_builder f(m, "parallel_subset_1d", {"input_arr", "indices", "output_arr", "num_threads"}, {0, 1});
        for_each_type(position_types{}, [&]<class P>() {
            for_each_type(selector_types{}, [&]<class S>() {
                f.add({dtype_v<P>, dtype_v<S>}, parallel_subset_1d<P, S>);
            });
        });
        f.done();
    }
    {
        function_builder f(m, "parallel_subset_2d", {"input_arr", "indices", "output_arr", "num_threads"}, {0, 1});
        for_each_type(position_types{}, [&]<class P>() {
            for_each_type(selector_types{}, [&]<class S>() {
                f.add({dtype_v<P>, dtype_v<S>}, parallel_subset_2d<P, S>);
            });
        });
        f.done();
    }
}

const module_part part(11, add_gathers);

}  // namespace
