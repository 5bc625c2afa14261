// Binding of the sampling kernels to `csr_sample_values`,
// `csr_sample_values_sorted` and `csr_sample_values_canonical`. Each family
// member is a one-line thunk into sample_call, which exists once per (mode,
// index type, value word): the selector types are handled by a converter
// chosen at run time.
#pragma once
#include "frame.hpp"
#include "none_resolve.hpp"
#include "sample.hpp"

namespace vx::csrops {

// The word a sampling kernel adds or moves for element type N: integers of one
// width share one unsigned (wrapping) sum.
template <class N>
struct sample_word {
    using type = N;
};
template <class N>
    requires std::is_integral_v<N>
struct sample_word<N> {
    using type = std::make_unsigned_t<N>;
};
template <class N>
using sample_word_t = typename sample_word<N>::type;

// One-dimensional array of exactly element type `t`, read through words W of
// the same size; None stands for an empty array.
template <class W>
inline view<W> words_or_none(args& a, int i, dtype t) {
    if (a.is_none(i)) return view<W>{};
    return a.raw_array<W>(i, 1, {t}, c_name(t));
}

// A selector array of exactly element type `t`, read through bytes and
// converted element by element, so its data must start at a multiple of the
// element size like every typed array; None stands for an empty array.
inline view<const uint8_t> selectors_or_none(args& a, int i, dtype t) {
    view<const uint8_t> v = words_or_none<const uint8_t>(a, i, t);
    if (!a.is_none(i)) a.buf(i).check_aligned(size_t(a.buf(i).raw().itemsize), a.def().params[i].c_str());
    return v;
}

template <class I>
inline selector_convert_fn<I> selector_converter(dtype s) {
    switch (s) {
        case dtype::i32: return convert_selectors<int32_t, I>;
        case dtype::u32: return convert_selectors<uint32_t, I>;
        case dtype::i64: return convert_selectors<int64_t, I>;
        default: return convert_selectors<uint64_t, I>;
    }
}

inline void require_samples(const char* name, size_t len, long long n_samples) {
    if (uint64_t(n_samples) > len)
        raise_value_error(format("%s has %zu elements but n_samples is %lld", name, len, n_samples));
}

// Describes why sample n cannot be looked up: its row is not covered by Ap,
// its offsets fall, or they lie outside Aj and Ax.
template <class I, class V>
std::string bad_sample_message(const sample_problem<I, V>& p, uint64_t n) {
    I i;
    p.convert_rows(p.Bi, n, 1, &i);
    using U = std::make_unsigned_t<I>;
    if (uint64_t(U(i)) >= p.a_rows)
        return format("Bi[%llu] is row %lld but Ap covers %llu rows", (unsigned long long)n, (long long)i,
                      (unsigned long long)p.a_rows);
    if (p.Ap[i + 1] < p.Ap[i])
        return format("row %lld of A has Ap[%lld] = %lld greater than Ap[%lld] = %lld", (long long)i, (long long)i,
                      (long long)p.Ap[i], (long long)(i + 1), (long long)p.Ap[i + 1]);
    return format("row %lld of Ap spans [%lld, %lld), outside the %llu entries of Aj and Ax", (long long)i,
                  (long long)p.Ap[i], (long long)p.Ap[i + 1], (unsigned long long)p.a_len);
}

// (n_row, Ap, Aj, Ax, n_samples, Bi, Bj, Bx, num_threads)
template <sample_mode M, class I, class V>
PyObject* sample_call(args& a, dtype value_type, dtype row_type, dtype col_type) {
    (void)a.u32(0);  // n_row is converted and checked, not used: rows are checked against Ap
    auto Ap = a.array_or_none<const I>(1);
    auto Aj = a.array_or_none<const I>(2);
    auto Ax = words_or_none<const V>(a, 3, value_type);
    const I n_samples = a.scalar<I>(4);
    auto Bi = selectors_or_none(a, 5, row_type);
    auto Bj = selectors_or_none(a, 6, col_type);
    auto Bx = words_or_none<V>(a, 7, value_type);
    const uint32_t num_threads = a.u32(8);
    if (n_samples <= 0) return none();
    require_samples("Bi", Bi.size(), n_samples);
    require_samples("Bj", Bj.size(), n_samples);
    require_samples("Bx", Bx.size(), n_samples);

    const sample_problem<I, V> p{Ap.data(),
                                 Ap.size() ? Ap.size() - 1 : 0,
                                 Aj.data(),
                                 Ax.data(),
                                 std::min(Aj.size(), Ax.size()),
                                 Bi.data(),
                                 selector_converter<I>(row_type),
                                 Bj.data(),
                                 selector_converter<I>(col_type),
                                 Bx.data()};
    constexpr bool polls = M != sample_mode::canonical;
    const uint64_t n = uint64_t(n_samples);
    const uint32_t T = threads_for(num_threads, n);
    if (T <= 1) {
        for (uint64_t b = 0; b < n; b += sample_chunk) {
            const uint64_t e = std::min(n, b + sample_chunk);
            const uint64_t stop = sample_chunk_range<M>(p, b, e);
            if (stop < e) raise_value_error(bad_sample_message(p, stop));
            if (polls) poll_serial(e - 1);
        }
        return none();
    }
    region reg;
    {
        nogil unlocked;
        static_region_chunks<polls>(T, n, sample_chunk, reg, [&](uint32_t, uint64_t b, uint64_t e) {
            const uint64_t stop = sample_chunk_range<M>(p, b, e);
            if (stop < e) raise_value_error(bad_sample_message(p, stop));
        });
    }
    reg.finish();
    return none();
}

template <sample_mode M, class I, class N, class S, class S2>
PyObject* sample_thunk(args& a) {
    return sample_call<M, I, sample_word_t<N>>(a, dtype_v<N>, dtype_v<S>, dtype_v<S2>);
}

// Registers one sampling function with every (index, value, row selector,
// column selector) combination of `Values`.
template <sample_mode M, class Values>
void add_sampling_function(PyObject* m, const char* name) {
    function_builder f(m, name, {"n_row", "Ap", "Aj", "Ax", "n_samples", "Bi", "Bj", "Bx", "num_threads"},
                       {1, 3, 5, 6});
    // None for Ap, Ax, Bi or Bj: Aj and n_samples decide the index type, Bx
    // the value type.
    using resolver = none_resolver<std::integral_constant<sample_mode, M>>;
    resolver::implied() = {{2, 0}, {7, 1}};
    resolver::index_scalar = 4;
    for_each_type(index_types{}, [&]<class I>() {
        for_each_type(Values{}, [&]<class N>() {
            for_each_type(selector_types{}, [&]<class S>() {
                for_each_type(selector_types{}, [&]<class S2>() {
                    f.add({dtype_v<I>, dtype_v<N>, dtype_v<S>, dtype_v<S2>}, sample_thunk<M, I, N, S, S2>);
                    resolver::add({dtype_v<I>, dtype_v<N>, dtype_v<S>, dtype_v<S2>});
                });
            });
        });
    });
    f.resolve(resolver::resolve).done();
}

}  // namespace vx::csrops
