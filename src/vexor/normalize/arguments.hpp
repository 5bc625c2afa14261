// Argument checks shared by normalize_csr and normalize_csc. Every check here
// runs before either function writes anything.
#pragma once
#include "../core/module.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::normalize_args {

// Target total per cell of method 0.
inline constexpr float method0_factor = 10000.0f;

// The optional per-cell flags: None is an empty array.
inline view<uint8_t> screen_column(args& a, int i) {
    if (a.is_none(i)) return view<uint8_t>{};
    return a.mask<uint8_t>(i);
}

inline void check_method(uint32_t method_number) {
    if (method_number > 2)
        raise_value_error(format("method_number must be 0, 1 or 2, got %u", method_number));
}

inline void check_num_cells(uint64_t num_cells) {
    if (num_cells > UINT32_MAX)
        raise_value_error(format("num_cells is %llu but at most %u cells are supported",
                                 (unsigned long long)num_cells, UINT32_MAX));
}

inline void check_at_least(const char* name, size_t have, const char* what, uint64_t need) {
    if (have < need)
        raise_value_error(format("%s has %zu entries but %s is %llu", name, have, what, (unsigned long long)need));
}

inline void check_screen_column(const view<uint8_t>& screen, uint64_t num_cells) {
    if (!screen.empty() && screen.size() != num_cells)
        raise_value_error(format("screen_column has %zu entries but num_cells is %llu (it must be empty or have "
                                 "one entry per cell)",
                                 screen.size(), (unsigned long long)num_cells));
}

// Methods 1 and 2 average over the counting cells; with a screen_column that
// selects none there is no average to take.
inline void check_counting_cells(uint32_t method_number, const view<uint8_t>& screen, uint64_t num_cells) {
    if (method_number == 0 || num_cells == 0 || screen.empty()) return;
    if (std::none_of(screen.begin(), screen.end(), [](uint8_t f) { return f != 0; }))
        raise_value_error(format("screen_column selects none of the %llu cells: methods 1 and 2 need at least one "
                                 "counting cell",
                                 (unsigned long long)num_cells));
}

// Parameters of both functions, in order.
inline std::vector<std::string> parameters() {
    return {"data", "indices", "indptr", "screen_column", "normalized_data", "row_sums", "num_cells",
            "method_number", "num_threads"};
}

// Thread count of rule (a): min(num_threads, items).
inline uint32_t threads_for(uint32_t num_threads, uint64_t items) {
    return uint32_t(std::min<uint64_t>(num_threads, items));
}

}  // namespace vx::normalize_args
