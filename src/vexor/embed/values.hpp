// Value checks of the float inputs of the embed functions, made before
// anything is written: a NaN or an infinity (or a negative distance) would
// otherwise run through the arithmetic and come out as a layout of NaN or as
// weights that mean nothing. One pass over the array, branch-free per block
// so that it vectorises, split over threads where the call is parallel; only
// a block that holds an offending value is searched again to name it.
#pragma once
#include "../core/checks.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vx::embed_values {

inline constexpr float largest = std::numeric_limits<float>::max();

// What the values of an array may be.
enum class allowed { finite, finite_non_negative };

template <allowed A>
inline bool bad(float x) {
    if constexpr (A == allowed::finite)
        return !(std::fabs(x) <= largest);
    else
        return !(x >= 0.f && x <= largest);  // NaN fails both; -0 passes
}

// Index of the first offending entry of x[0, n), or n, searched in chunks
// by up to `threads` threads when the array is long enough to pay for them.
// The interpreter lock must be held; it is released for a split search.
template <allowed A>
inline uint64_t first_bad_team(const float* x, uint64_t n, uint32_t threads) {
    return first_hit(n, threads, uint64_t(1) << 15,
                     [x](uint64_t b, uint64_t e) { return first_where(x, b, e, bad<A>); });
}

// "NaN", "inf", "-inf" or the number itself (Python's formatting).
inline std::string describe(float x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    return format_number(double(x), ".8g");
}

// Raises ValueError naming the first offending entry of the n leading
// values of an array of `cols` columns (cols = 0: a one-dimensional array).
// `negative_text` explains why a negative value is refused.
template <allowed A>
inline void require_values(const char* name, const float* x, uint64_t n, uint64_t cols, uint32_t threads,
                           const char* negative_text = "") {
    const uint64_t i = first_bad_team<A>(x, n, threads);
    if (i == n) return;
    const float v = x[i];
    const bool negative = std::isfinite(v);
    std::string where = cols == 0 ? format("entry %llu", (unsigned long long)i)
                                   : format("row %llu, column %llu", (unsigned long long)(i / cols),
                                            (unsigned long long)(i % cols));
    std::string message = std::string(name) + " holds " + describe(v) + " at " + where;
    if (negative) message += std::string("; ") + negative_text;
    raise_value_error(message);
}

// Raises ValueError unless the scalar argument `name`, converted to single
// precision, is finite; `given` is the value the caller passed.
inline void require_finite_scalar(const char* name, float converted, double given) {
    if (std::isfinite(converted)) return;
    raise_value_error(std::string(name) + " must be a finite single-precision number, not " +
                      format_number(given, ""));
}

}  // namespace vx::embed_values
