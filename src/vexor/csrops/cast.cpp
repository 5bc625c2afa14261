// `cast`: element-wise conversion between numeric element types. Every
// conversion is defined for every input: integers wrap modulo 2^w, floats
// round to nearest, and a float that does not truncate to a value of an
// integer target gives the processor's defined result for it (no undefined
// behaviour). Conversions that only move bits share one kernel per word size.
#include "frame.hpp"

#include <immintrin.h>

#include <cstring>

namespace {

using namespace vx;

// Float to integer by the processor's truncating conversions, which are
// defined for every input: a value whose truncation does not fit (NaN and
// infinities included) gives the "integer indefinite" 0x80...0 of the signed
// conversion. Unsigned targets go through the 64-bit signed conversion
// (exact below 2^63; from 2^63 the value is shifted down by 2^63 first).
inline int32_t truncate_i32(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
inline int32_t truncate_i32(double x) { return _mm_cvttsd_si32(_mm_set_sd(x)); }
inline int64_t truncate_i64(float x) { return _mm_cvttss_si64(_mm_set_ss(x)); }
inline int64_t truncate_i64(double x) { return _mm_cvttsd_si64(_mm_set_sd(x)); }

template <class To, class F>
inline To float_to_int(F x) {
    if constexpr (std::is_same_v<To, int32_t>) {
        return truncate_i32(x);
    } else if constexpr (std::is_same_v<To, int64_t>) {
        return truncate_i64(x);
    } else if constexpr (std::is_same_v<To, uint32_t>) {
        return uint32_t(uint64_t(truncate_i64(x)));  // the low 32 bits
    } else {
        constexpr F two63 = F(9223372036854775808.0);
        const bool high = x >= two63;
        const uint64_t r = uint64_t(truncate_i64(high ? x - two63 : x));
        return high ? r ^ (uint64_t(1) << 63) : r;
    }
}

template <class From, class To>
inline To convert(From x) {
    if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>)
        return float_to_int<To>(x);
    else
        return static_cast<To>(x);  // integer wrap, nearest float, or exact widening
}

// The kernel that does the work of a (From, To) pair of integer types: moves
// of one width are one copy, widenings depend only on the source's
// signedness, narrowings keep the low bits.
template <class From, class To>
struct kernel_types {
    using from = From;
    using to = To;
};
template <class From, class To>
    requires(std::is_integral_v<From> && std::is_integral_v<To>)
struct kernel_types<From, To> {
    using from = std::conditional_t<(sizeof(From) >= sizeof(To)), std::make_unsigned_t<From>, From>;
    using to = std::conditional_t<(sizeof(From) < sizeof(To)), uint64_t,
                                  std::conditional_t<(sizeof(From) > sizeof(To)), uint32_t, std::make_unsigned_t<From>>>;
};

template <class From, class To>
void convert_range(const From* in, To* out, uint64_t begin, uint64_t end) {
    uint64_t i = begin;
    if (begin >= end) return;  // also keeps null pointers (None) away from memmove
    if constexpr (std::is_same_v<From, To>) {
        std::memmove(out + begin, in + begin, (end - begin) * sizeof(To));  // in and out may be one array
        return;
    } else if constexpr (std::is_same_v<From, float> && std::is_same_v<To, int32_t>) {
        for (; i + 8 <= end; i += 8)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_cvttps_epi32(_mm256_loadu_ps(in + i)));
    } else if constexpr (std::is_same_v<From, double> && std::is_same_v<To, int32_t>) {
        for (; i + 4 <= end; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvttpd_epi32(_mm256_loadu_pd(in + i)));
    }
    for (; i < end; ++i) out[i] = convert<From, To>(in[i]);
}

template <class From, class To>
void run_cast(const From* in, To* out, uint64_t n, uint32_t num_threads) {
    if (num_threads == 1) {
        convert_range(in, out, 0, n);
        return;
    }
    if (n == 0) return;
    const uint32_t requested = num_threads == 0 ? default_team_size() : num_threads;
    // Threads beyond the n-th would get no element.
    const uint32_t T = uint32_t(std::min<uint64_t>(requested, n));
    nogil unlocked;
    run_team(T, [&](uint32_t t) {
        const range r = static_split(n, t, T);
        convert_range(in, out, r.begin, r.end);
    });
}

template <class From, class To>
PyObject* cast(args& a) {
    auto input = a.array_or_none<const From>(0);
    auto output = a.array_or_none<To>(1);
    const uint32_t num_threads = a.u32(2);
    if (output.size() < input.size())
        raise_value_error(format("output has %zu elements but input has %zu", output.size(), input.size()));
    using K = kernel_types<From, To>;
    run_cast(reinterpret_cast<const typename K::from*>(input.data()), reinterpret_cast<typename K::to*>(output.data()),
             input.size(), num_threads);
    return none();
}

void add(PyObject* m) {
    function_builder f(m, "cast", {"input", "output", "num_threads"}, {0, 1});
    for_each_type(numeric_types{}, [&]<class From>() {
        for_each_type(numeric_types{}, [&]<class To>() { f.add({dtype_v<From>, dtype_v<To>}, cast<From, To>); });
    });
    // None for input or output: an empty array; with nothing to convert any
    // member serves (an output that must hold elements is refused by length).
    f.resolve(csrops::resolve_first).done();
}

VEXOR_MODULE_PART(91, add);

}  // namespace
