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

// The arguments of both functions, converted in order, with the checks that
// do not depend on the layout.
template <class N, class I>
struct call_arguments {
    view<const N> data;
    view<const I> indices, indptr;
    view<uint8_t> screen;
    view<float> normalized_data;
    view<uint64_t> row_sums;
    uint64_t num_cells;
    uint32_t method_number, num_threads;

    explicit call_arguments(args& a)
        : data(a.array<const N>(0)),
          indices(a.array<const I>(1)),
          indptr(a.array<const I>(2)),
          screen(screen_column(a, 3)),
          normalized_data(a.array<float>(4)),
          row_sums(a.array<uint64_t>(5)),
          num_cells(a.u64(6)),
          method_number(a.u32(7)),
          num_threads(a.u32(8)) {
        check_method(method_number);
        check_num_cells(num_cells);
        check_at_least("row_sums", row_sums.size(), "num_cells", num_cells);
        check_screen_column(screen, num_cells);
    }
};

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

// Creates the function `name` with one member per value and index element
// type; impl_of<N, I>() gives the member's implementation.
template <class F>
void add_family(PyObject* m, const char* name, F&& impl_of) {
    function_builder f(m, name, parameters(), {0, 1});
    for_each_type(numeric_types{}, [&]<class N>() {
        for_each_type(index_types{}, [&]<class I>() {
            f.add({dtype_v<N>, dtype_v<I>}, impl_of.template operator()<N, I>());
        });
    });
    f.done();
}

}  // namespace vx::normalize_args
