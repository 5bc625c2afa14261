// Checks of caller-supplied sparse structure, made before a kernel trusts it:
// offsets that never fall, indices inside their dimension, finite values.
// Each raises ValueError naming the array, the first bad entry and the bound.
// The passes are branch-light so that they vectorise; a bad entry is looked
// up only once a pass has seen one.
#pragma once
#include "parallel.hpp"
#include "python.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace vx {

// Index of the first i in [0, n) with offsets[i + 1] < offsets[i], or n.
template <class I>
inline uint64_t first_falling_offset(const I* offsets, uint64_t n) {
    constexpr uint64_t block = 4096;
    for (uint64_t start = 0; start < n; start += block) {
        const uint64_t end = std::min(n, start + block);
        bool falls = false;
        for (uint64_t i = start; i < end; ++i) falls |= offsets[i + 1] < offsets[i];
        if (falls)
            for (uint64_t i = start; i < end; ++i)
                if (offsets[i + 1] < offsets[i]) return i;
    }
    return n;
}

template <class I>
[[noreturn]] inline void raise_falling_offset(const I* offsets, uint64_t i, const char* name) {
    raise_value_error(format("%s falls from %lld to %lld between entries %llu and %llu", name,
                             (long long)offsets[i], (long long)offsets[i + 1], (unsigned long long)i,
                             (unsigned long long)(i + 1)));
}

// Raises unless offsets[0..n] (n + 1 entries) never fall.
template <class I>
inline void check_offsets_rise(const I* offsets, uint64_t n, const char* name) {
    const uint64_t i = first_falling_offset(offsets, n);
    if (i < n) raise_falling_offset(offsets, i, name);
}

// Index of the first i in [0, n) with offsets[i + 1] < offsets[i], or n, the
// pass split over up to T threads when it is long enough to pay for them
// (the interpreter lock must be held; it is released for a split pass).
template <class I>
inline uint64_t first_falling_offset_team(const I* offsets, uint64_t n, uint32_t T) {
    constexpr uint64_t grain = 1 << 16;
    if (T <= 1 || n < 2 * grain) return first_falling_offset(offsets, n);
    T = uint32_t(std::min<uint64_t>(T, n / grain));
    std::vector<uint64_t> first(T, n);
    {
        nogil unlocked;
        run_team(T, [&](uint32_t t) {
            const range r = static_split(n, t, T);
            const uint64_t i = r.begin + first_falling_offset(offsets + r.begin, r.end - r.begin);
            first[t] = i == r.end ? n : i;
        });
    }
    return *std::min_element(first.begin(), first.end());
}

// As check_offsets_rise, with the pass split over up to T threads (the
// interpreter lock must be held). Cheap enough to run before every kernel
// that trusts the offsets: one compare per row.
template <class I>
inline void check_rising(const I* offsets, uint64_t n, uint32_t T, const char* name) {
    const uint64_t i = first_falling_offset_team(offsets, n, T);
    if (i < n) raise_falling_offset(offsets, i, name);
}

// check_rising, and a first offset that is not negative.
template <class I>
inline void check_offsets(const I* offsets, uint64_t n, uint32_t T, const char* name) {
    if (offsets[0] < 0)
        raise_value_error(format("%s[0] is %lld; offsets must not be negative", name, (long long)offsets[0]));
    check_rising(offsets, n, T, name);
}

// Index of the first entry of indices[0, n) outside [0, bound), or n.
template <class I>
inline uint64_t first_index_outside(const I* indices, uint64_t n, uint64_t bound) {
    using U = std::make_unsigned_t<I>;
    constexpr uint64_t block = 4096;
    for (uint64_t start = 0; start < n; start += block) {
        const uint64_t end = std::min(n, start + block);
        static_assert(sizeof(I) >= 4, "one- and two-byte indices would need a wider bound test");
        U largest = 0;  // negative indices read as values of at least 2^31
        for (uint64_t i = start; i < end; ++i) largest = std::max(largest, U(indices[i]));
        if (uint64_t(largest) >= bound)
            for (uint64_t i = start; i < end; ++i)
                if (uint64_t(U(indices[i])) >= bound) return i;
    }
    return n;
}

// Raises unless every entry of indices[0, n) lies in [0, bound).
template <class I>
inline void check_indices_below(const I* indices, uint64_t n, uint64_t bound, const char* name,
                                const char* bound_name) {
    const uint64_t i = first_index_outside(indices, n, bound);
    if (i < n)
        raise_value_error(format("%s[%llu] is %lld, outside [0, %s = %llu)", name, (unsigned long long)i,
                                 (long long)indices[i], bound_name, (unsigned long long)bound));
}

// Raises unless every value of data[0, n) is finite.
template <class F>
inline void check_finite(const F* data, uint64_t n, const char* name) {
    constexpr uint64_t block = 4096;
    for (uint64_t start = 0; start < n; start += block) {
        const uint64_t end = std::min(n, start + block);
        F sum = 0;  // inf or NaN anywhere makes the block's sum of x * 0 NaN
        for (uint64_t i = start; i < end; ++i) sum += data[i] * F(0);
        if (sum != sum)
            for (uint64_t i = start; i < end; ++i)
                if (!std::isfinite(data[i]))
                    raise_value_error(format("%s[%llu] is %s; the values must be finite", name,
                                             (unsigned long long)i, data[i] != data[i] ? "nan"
                                                                    : data[i] > 0     ? "inf"
                                                                                      : "-inf"));
    }
}

// The first hit of a search over [0, n): `first_in(begin, end)` returns the
// first hit in [begin, end), or end, and must not throw. With T > 1 and at
// least `grain` items for each of two threads, the range is cut into a few
// chunks per thread, each searched by the next free one of up to T threads
// (the interpreter lock must be held; it is released for the split search),
// and the smallest hit wins, so the answer is the serial one.
template <class F>
inline uint64_t first_hit(uint64_t n, uint32_t T, uint64_t grain, F&& first_in) {
    grain = std::max<uint64_t>(grain, 1);
    if (T <= 1 || n < 2 * grain) return first_in(uint64_t(0), n);
    T = uint32_t(std::min<uint64_t>(T, n / grain));
    const uint32_t chunks = uint32_t(std::min<uint64_t>(uint64_t(T) * 4, n / grain));
    std::vector<uint64_t> first(chunks, n);
    {
        nogil unlocked;
        run_team(
            chunks,
            [&](uint32_t c) {
                const range r = static_split(n, c, chunks);
                const uint64_t i = first_in(r.begin, r.end);
                first[c] = i == r.end ? n : i;
            },
            T);
    }
    return *std::min_element(first.begin(), first.end());
}

// Index of the first x[i] in [begin, end) with bad(x[i]), or end. Blocks are
// screened with one branch-free test per value, so the common case (none
// bad) vectorises when `bad` is a plain comparison.
template <class F, class Bad>
inline uint64_t first_where(const F* x, uint64_t begin, uint64_t end, Bad&& bad) {
    constexpr uint64_t block = 4096;
    for (uint64_t start = begin; start < end; start += block) {
        const uint64_t stop = std::min(end, start + block);
        unsigned any = 0;
        for (uint64_t i = start; i < stop; ++i) any |= unsigned(bad(x[i]));
        if (any)
            for (uint64_t i = start; i < stop; ++i)
                if (bad(x[i])) return i;
    }
    return end;
}

// Index of the first NaN or infinity in x[begin, end), or end.
template <class F>
inline uint64_t first_nonfinite(const F* x, uint64_t begin, uint64_t end) {
    return first_where(x, begin, end, [](F v) { return !(std::fabs(v) <= std::numeric_limits<F>::max()); });
}

// Index of the first NaN or infinity in x[0, n), or n, the search split over
// up to T threads when it is long enough to pay for them (interpreter lock
// held; released for a split search).
template <class F>
inline uint64_t first_nonfinite_team(const F* x, uint64_t n, uint32_t T) {
    return first_hit(n, T, uint64_t(1) << 16, [x](uint64_t b, uint64_t e) { return first_nonfinite(x, b, e); });
}

// Python's spelling of a value that is not finite: nan, inf or -inf.
template <class F>
inline const char* nonfinite_name(F x) {
    return x != x ? "nan" : x > 0 ? "inf" : "-inf";
}

// As check_offsets, over the n + 1 entries offsets[first .. first + n] of a
// longer array (the offsets of a run of rows), naming entries by their place
// in the whole array.
template <class I>
inline void check_offsets_at(const I* offsets, uint64_t first, uint64_t n, uint32_t T, const char* name) {
    if (offsets[first] < 0)
        raise_value_error(format("%s[%llu] is %lld; offsets must not be negative", name, (unsigned long long)first,
                                 (long long)offsets[first]));
    const uint64_t i = first_falling_offset_team(offsets + first, n, T);
    if (i < n) raise_falling_offset(offsets, first + i, name);
}

}  // namespace vx
