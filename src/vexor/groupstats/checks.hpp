// Argument checks shared by the groupstats functions. Every check runs before
// a function writes anything, and raises ValueError naming the argument and
// the numbers that disagree.
#pragma once
#include "../core/checks.hpp"
#include "../core/module.hpp"
#include "../core/parallel.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vx::groupstats {

// ---- shapes ------------------------------------------------------------------------------

// `v` (two-dimensional) must have the shape of `ref` (named `ref_name`).
template <class A, class B>
inline void require_same_shape(const char* name, const view<A>& v, const char* ref_name, const view<B>& ref) {
    if (v.rows() != ref.rows() || v.cols() != ref.cols())
        raise_value_error(format("%s has shape (%zu, %zu) but %s has shape (%zu, %zu)", name, v.rows(), v.cols(),
                                 ref_name, ref.rows(), ref.cols()));
}

inline void require_length(const char* name, size_t have, uint64_t need, const char* what) {
    if (have != need)
        raise_value_error(format("%s has %zu entries but %s is %llu", name, have, what, (unsigned long long)need));
}

inline void require_at_least(const char* name, size_t have, uint64_t need, const char* what) {
    if (have < need)
        raise_value_error(
            format("%s has %zu entries but %s is %llu", name, have, what, (unsigned long long)need));
}

// ---- first element that fails a test -----------------------------------------------------

// Position of the first of the n elements at p for which ok() is false, or n.
// The whole array is tested first with a branch-free reduction (which the
// compiler vectorises); the position is searched only when something failed.
// With more than one thread, contiguous blocks are tested in parallel.
template <class E, class Ok>
inline size_t first_failing(const E* p, size_t n, Ok ok, uint32_t num_threads) {
    auto any_fails = [&](size_t b, size_t e) {
        unsigned bad = 0;
        for (size_t i = b; i < e; ++i) bad |= unsigned(!ok(p[i]));
        return bad != 0;
    };
    constexpr uint64_t grain = uint64_t(1) << 18;
    const uint32_t T = uint32_t(std::min<uint64_t>(std::max<uint32_t>(num_threads, 1), (n + grain - 1) / grain));
    bool failed;
    if (T <= 1) {
        failed = any_fails(0, n);
    } else {
        std::vector<uint8_t> block_failed(T, 0);
        {
            nogil unlocked;
            run_team(T, [&](uint32_t t) {
                const range r = block_split(n, t, T);
                block_failed[t] = any_fails(r.begin, r.end);
            });
        }
        failed = std::find(block_failed.begin(), block_failed.end(), 1) != block_failed.end();
    }
    if (!failed) return n;
    size_t i = 0;
    while (i < n && ok(p[i])) ++i;
    return i;
}

// ---- compressed matrices -------------------------------------------------------------------

// indptr must have at least one entry, start at 0 or above, never fall, and
// end within the `num_entries` stored entries.
template <class I>
inline void check_indptr(const view<const I>& indptr, size_t num_entries) {
    if (indptr.empty()) raise_value_error("indptr has 0 entries; it needs at least 1");
    if (indptr[0] < 0) raise_value_error(format("indptr[0] is %lld; offsets cannot be negative", (long long)indptr[0]));
    const size_t falls = size_t(first_falling_offset(indptr.data(), indptr.size() - 1));
    if (falls < indptr.size() - 1) {
        const size_t i = falls + 1;
        raise_value_error(format("indptr[%zu] is %lld, below indptr[%zu] (%lld)", i, (long long)indptr[i], i - 1,
                                 (long long)indptr[i - 1]));
    }
    const long long last = (long long)indptr[indptr.size() - 1];
    if (uint64_t(last) > num_entries)
        raise_value_error(
            format("indptr[%zu] is %lld but indices has %zu entries", indptr.size() - 1, last, num_entries));
}

// data must hold a value for every stored entry that indptr addresses.
template <class I>
inline void check_data_length(size_t data_len, const view<const I>& indptr) {
    const long long last = (long long)indptr[indptr.size() - 1];
    if (data_len < uint64_t(last))
        raise_value_error(
            format("data has %zu entries but indptr[%zu] is %lld", data_len, indptr.size() - 1, last));
}

// The index values of the stored entries that indptr addresses must lie in
// [0, limit); `limit_text` says what the limit is.
template <class I>
inline void check_index_values(const view<const I>& indices, const view<const I>& indptr, uint64_t limit,
                               const std::string& limit_text, uint32_t num_threads) {
    const size_t b = size_t(indptr[0]), e = size_t(indptr[indptr.size() - 1]);
    if (e <= b) return;
    using U = std::make_unsigned_t<I>;
    // a negative value becomes a large unsigned one and fails as well
    const size_t k = first_failing(indices.data() + b, e - b, [limit](I v) { return uint64_t(U(v)) < limit; },
                                   num_threads);
    if (k < e - b)
        raise_value_error(format("indices[%zu] is %lld, not below %s", b + k, (long long)indices[b + k],
                                 limit_text.c_str()));
}

// ---- groups ---------------------------------------------------------------------------------

// Checks the ends of the group runs against the length of group_indices
// (and, with `rising`, that they never fall); returns how many leading
// positions of group_indices the runs reach (the largest end).
inline uint64_t check_group_ends(const view<const uint32_t>& group_ends, size_t num_group_indices, bool rising) {
    uint32_t reach = 0;
    for (size_t g = 0; g < group_ends.size(); ++g) {
        const uint32_t end = group_ends[g];
        if (rising && g > 0 && end < group_ends[g - 1])
            raise_value_error(format("group_ends[%zu] is %u, below group_ends[%zu] (%u); group runs cannot end "
                                     "before they start",
                                     g, end, g - 1, group_ends[g - 1]));
        if (end > num_group_indices)
            raise_value_error(
                format("group_ends[%zu] is %u but group_indices has %zu entries", g, end, num_group_indices));
        reach = std::max(reach, end);
    }
    return reach;
}

// Every row listed in the first `reach` positions of group_indices must be a
// row of the matrix.
inline void check_group_indices(const view<const uint32_t>& group_indices, uint64_t reach, uint64_t num_rows,
                                uint32_t num_threads) {
    const size_t k = first_failing(group_indices.data(), size_t(reach), [num_rows](uint32_t r) { return r < num_rows; },
                                   num_threads);
    if (k < reach)
        raise_value_error(format("group_indices[%zu] is %u, not a row of the matrix (indptr has %llu rows)", k,
                                 group_indices[k], (unsigned long long)num_rows));
}

// Every cell's group must be a row of the output `out_name` (with
// `out_rows` rows), or -1 when has_missing is true.
inline void check_group_map(const view<const int32_t>& group_map, uint64_t out_rows, bool has_missing,
                            const char* out_name, uint32_t num_threads) {
    const size_t k = first_failing(
        group_map.data(), group_map.size(),
        [out_rows, has_missing](int32_t v) { return uint64_t(uint32_t(v)) < out_rows || (has_missing & (v == -1)); },
        num_threads);
    if (k == group_map.size()) return;
    const int32_t v = group_map[k];
    if (v == -1)
        raise_value_error(format("group_map[%zu] is -1 but has_missing is false", k));
    raise_value_error(format("group_map[%zu] is %d, not a row of %s (which has %llu rows)", k, v, out_name,
                             (unsigned long long)out_rows));
}

}  // namespace vx::groupstats
