// normalize: library-size normalisation with a single-precision log1p, for
// count matrices held as CSR (here) and CSC (normalize/csc.cpp).
//
// Every cell's values are scaled to a common total and log-transformed; the
// raw per-cell totals go to `row_sums`. Results are bit-identical for every
// thread count: integer sums are exact, every float32 sum is formed by one
// thread in a fixed order, and each value goes through the same operations.
#include "core/checks.hpp"
#include "commons.hpp"
#include "core/parallel.hpp"
#include "kernels/normalize.hpp"
#include "normalize/arguments.hpp"

#include <memory>
#include <vector>

namespace {

using namespace vx;
using namespace vx::normalize_kernels;
using namespace vx::normalize_args;

template <class N, class I>
PyObject* normalize_csr(args& a) {
    // the values of `indices` are never used, only its element type
    const call_arguments<N, I> arguments(a);
    const auto& [data, indices, indptr, screen, normalized_data, row_sums, num_cells, method_number, num_threads] = arguments;
    check_at_least("indptr", indptr.size(), "num_cells + 1", num_cells + 1);
    const int64_t last = int64_t(indptr[num_cells]);
    if (last < 0) raise_value_error(format("indptr[num_cells] is %lld", (long long)last));
    check_at_least("data", data.size(), "indptr[num_cells]", uint64_t(last));
    check_at_least("normalized_data", normalized_data.size(), "indptr[num_cells]", uint64_t(last));
    check_counting_cells(method_number, screen, num_cells);
    if (num_cells == 0) return none();
    // Falling offsets would make cells share entries (normalised twice).
    check_offsets(indptr.data(), num_cells, num_threads, "indptr");

    const N* d = data.data();
    const I* p = indptr.data();
    float* out = normalized_data.data();
    uint64_t* sums = row_sums.data();
    const bool has_screen_column = !screen.empty();
    const uint8_t* flags = screen.data();
    const uint32_t cells = uint32_t(num_cells);

    // Entries [b, e) of cell i, kept inside [0, indptr[num_cells]] whatever
    // the offsets in between hold.
    auto bounds = [&](uint32_t i) {
        const int64_t b = std::clamp<int64_t>(int64_t(p[i]), 0, last);
        const int64_t e = std::clamp<int64_t>(int64_t(p[i + 1]), b, last);
        return std::pair<size_t, size_t>(size_t(b), size_t(e));
    };
    // Method 0: sum and transform each row while it is hot.
    auto sum_and_transform = [&](uint32_t start, uint32_t end) {
        for (uint32_t i = start; i < end; ++i) {
            auto [b, e] = bounds(i);
            const uint64_t rs = count_sum(d + b, e - b);
            sums[i] = rs;
            transform_cell<false>(d + b, out + b, e - b, method0_factor, rs);
        }
    };
    // Methods 1 and 2, first pass: row sums, and the total and number of the
    // counting cells among them.
    auto sum_rows = [&](uint32_t start, uint32_t end, uint64_t& total, uint64_t& counted) {
        uint64_t t = 0, c = 0;
        for (uint32_t i = start; i < end; ++i) {
            auto [b, e] = bounds(i);
            const uint64_t rs = count_sum(d + b, e - b);
            sums[i] = rs;
            if (!has_screen_column || flags[i]) {
                t += rs;
                ++c;
            }
        }
        total = t;
        counted = c;
    };
    // Second pass: transform with the common factor; method 2 also sums each
    // cell's transformed values, first entry first.
    auto transform_rows = [&](uint32_t start, uint32_t end, float factor, float* new_row_sums) {
        for (uint32_t i = start; i < end; ++i) {
            auto [b, e] = bounds(i);
            if (new_row_sums)
                new_row_sums[i] = transform_cell<true>(d + b, out + b, e - b, factor, sums[i]);
            else
                transform_cell<false>(d + b, out + b, e - b, factor, sums[i]);
        }
    };
    // Method 2 rescale: each cell's values to the mean transformed total. A
    // cell whose values sum to 0 (no counts) keeps them.
    auto rescale_rows = [&](uint32_t start, uint32_t end, float new_normalization_factor, const float* new_row_sums) {
        for (uint32_t i = start; i < end; ++i) {
            auto [b, e] = bounds(i);
            if (e == b || new_row_sums[i] == 0.0f) continue;
            scale_values(out + b, e - b, new_normalization_factor / new_row_sums[i]);
        }
    };
    // The counting cells' float32 sum of new row sums, in cell order.
    auto new_total = [&](const float* new_row_sums) {
        float s = 0.0f;
        for (uint32_t i = 0; i < cells; ++i)
            if (!has_screen_column || flags[i]) s += new_row_sums[i];
        return s;
    };

    const uint32_t T = threads_for(num_threads, num_cells);
    if (T <= 1) {
        if (method_number == 0) {
            sum_and_transform(0, cells);
            return none();
        }
        uint64_t total_sum, num_screened_cells;
        sum_rows(0, cells, total_sum, num_screened_cells);
        const float normalization_factor = float(total_sum) / float(num_screened_cells);
        if (method_number == 1) {
            transform_rows(0, cells, normalization_factor, nullptr);
            return none();
        }
        std::unique_ptr<float[]> new_row_sums(new float[cells]);
        transform_rows(0, cells, normalization_factor, new_row_sums.get());
        const float new_normalization_factor = new_total(new_row_sums.get()) / float(num_screened_cells);
        rescale_rows(0, cells, new_normalization_factor, new_row_sums.get());
        return none();
    }

    // The parallel path runs with the lock released; the result is made
    // after it is taken back (None's reference count changes).
    auto parallel = [&] {
        const uint64_t indptr_len = num_cells + 1;
        auto rows_of = [&](uint32_t t) { return capi::get_thread_offset<I>(p, indptr_len, t, T); };
        if (method_number == 0) {
            run_team(T, [&](uint32_t t) {
                auto [start, end] = rows_of(t);
                sum_and_transform(start, end);
            });
            return;
        }
        std::vector<uint64_t> thread_total_sums(T), thread_nums_screened_cells(T);
        run_team(T, [&](uint32_t t) {
            auto [start, end] = rows_of(t);
            sum_rows(start, end, thread_total_sums[t], thread_nums_screened_cells[t]);
        });
        uint64_t total_sum = 0, num_screened_cells = 0;
        for (uint32_t t = 0; t < T; ++t) {
            total_sum += thread_total_sums[t];
            num_screened_cells += thread_nums_screened_cells[t];
        }
        const float normalization_factor = float(total_sum) / float(num_screened_cells);
        if (method_number == 1) {
            run_team(T, [&](uint32_t t) {
                auto [start, end] = rows_of(t);
                transform_rows(start, end, normalization_factor, nullptr);
            });
            return;
        }
        std::unique_ptr<float[]> new_row_sums(new float[cells]);
        run_team(T, [&](uint32_t t) {
            auto [start, end] = rows_of(t);
            transform_rows(start, end, normalization_factor, new_row_sums.get());
        });
        const float new_normalization_factor = new_total(new_row_sums.get()) / float(num_screened_cells);
        run_team(T, [&](uint32_t t) {
            auto [start, end] = rows_of(t);
            rescale_rows(start, end, new_normalization_factor, new_row_sums.get());
        });
    };
    {
        nogil unlocked;
        parallel();
    }
    return none();
}

void add_normalize_csr(PyObject* m) {
    add_family(m, "normalize_csr", []<class N, class I>() { return &normalize_csr<N, I>; });
}

VEXOR_MODULE_PART(10, add_normalize_csr);

void module_exec(PyObject* m) {
    ref table = capi::import_table(capi::commons_module_name());
    capi::bind_get_thread_offset(table.get());
    add_module_parts(m);
}

}  // namespace

VEXOR_DEFINE_MODULE("Library-size normalisation with log1p of CSR and CSC count matrices.")
