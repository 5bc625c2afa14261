// normalize_csc: the library-size normalisation of normalize_csr for a count
// matrix held as CSC (genes as columns, `indices` naming the cell of each
// stored entry). Per-cell sums are scattered over the entries; every value
// comes out bit for bit as normalize_csr gives it for the same matrix.
#include "../core/parallel.hpp"
#include "../kernels/normalize.hpp"
#include "arguments.hpp"

#include <memory>
#include <vector>

namespace {

using namespace vx;
using namespace vx::normalize_kernels;
using namespace vx::normalize_args;

constexpr uint64_t no_bad_entry = UINT64_MAX;

// Adds the counts of entries [begin, end) into sums[cell]. Returns the first
// entry whose cell is not below num_cells (nothing is added from it on), or
// no_bad_entry.
template <class N, class I>
uint64_t scatter_counts(const N* data, const I* indices, uint64_t* sums, uint64_t begin, uint64_t end,
                        uint64_t num_cells) {
    for (uint64_t j = begin; j < end; ++j) {
        const uint64_t cell = uint64_t(int64_t(indices[j]));  // a negative index becomes huge
        if (cell >= num_cells) return j;
        sums[cell] += count_of(data[j]);
    }
    return no_bad_entry;
}

template <class I>
[[noreturn]] void raise_bad_index(const I* indices, uint64_t j, uint64_t num_cells) {
    raise_value_error(format("indices[%llu] is %lld but num_cells is %llu", (unsigned long long)j,
                             (long long)indices[j], (unsigned long long)num_cells));
}

template <class N, class I>
PyObject* normalize_csc(args& a) {
    // `indptr` is never read: only its element type matters
    const call_arguments<N, I> arguments(a);
    const auto& [data, indices, indptr, screen, normalized_data, row_sums, num_cells, method_number, num_threads] = arguments;
    const uint64_t num_elements = data.size();
    check_at_least("indices", indices.size(), "the number of entries of data", num_elements);
    check_at_least("normalized_data", normalized_data.size(), "the number of entries of data", num_elements);
    check_counting_cells(method_number, screen, num_cells);

    const N* d = data.data();
    const I* idx = indices.data();
    float* out = normalized_data.data();
    uint64_t* sums = row_sums.data();
    const bool has_screen_column = !screen.empty();
    const uint8_t* flags = screen.data();

    auto counted_cells = [&](uint64_t begin, uint64_t end, uint64_t& total, uint64_t& counted) {
        uint64_t t = 0, c = 0;
        for (uint64_t i = begin; i < end; ++i)
            if (!has_screen_column || flags[i]) {
                t += sums[i];
                ++c;
            }
        total = t;
        counted = c;
    };
    // Method 2: each cell's transformed values summed in entry order, then the
    // counting cells' sums in cell order; one thread does both. new_row_sums
    // then holds per-cell rescale factors.
    auto new_sums = [&](float* new_row_sums) {
        std::fill(new_row_sums, new_row_sums + num_cells, 0.0f);
        for (uint64_t j = 0; j < num_elements; ++j) new_row_sums[idx[j]] += out[j];
        float s = 0.0f;
        for (uint64_t i = 0; i < num_cells; ++i)
            if (!has_screen_column || flags[i]) s += new_row_sums[i];
        return s;
    };

    const uint32_t T = threads_for(num_threads, std::min(num_elements, num_cells));
    if (T <= 1) {
        std::fill(row_sums.begin(), row_sums.end(), uint64_t(0));
        const uint64_t bad = scatter_counts(d, idx, sums, 0, num_elements, num_cells);
        if (bad != no_bad_entry) raise_bad_index(idx, bad, num_cells);
        float normalization_factor = method0_factor;
        uint64_t total_sum = 0, num_screened_cells = 0;
        if (method_number != 0) {
            counted_cells(0, num_cells, total_sum, num_screened_cells);
            normalization_factor = float(total_sum) / float(num_screened_cells);
        }
        std::unique_ptr<float[]> factors(new float[num_cells]);
        cell_factors(sums, factors.get(), 0, num_cells, normalization_factor);
        transform_entries(d, idx, factors.get(), out, 0, num_elements);
        if (method_number == 2) {
            const float new_normalization_factor = new_sums(factors.get()) / float(num_screened_cells);
            cell_rescale_factors(factors.get(), factors.get(), 0, num_cells, new_normalization_factor);
            rescale_entries(idx, factors.get(), out, 0, num_elements);
        }
        return none();
    }

    stop_state stop;
    uint64_t bad = no_bad_entry;
    // Runs without the interpreter lock; a recorded error or a bad index ends
    // it early and is raised once the lock is back.
    auto parallel = [&]() {
        // Threads 0 .. T-2 scatter into private counters, the last one
        // straight into row_sums.
        std::vector<std::unique_ptr<uint64_t[]>> thread_row_sums(T - 1);
        std::vector<uint64_t> thread_bad(T, no_bad_entry);
        std::fill(row_sums.begin(), row_sums.end(), uint64_t(0));
        run_team_guarded(T, stop, [&](uint32_t t) {
            uint64_t* target = sums;
            if (t + 1 < T) {
                thread_row_sums[t].reset(new uint64_t[num_cells]());
                target = thread_row_sums[t].get();
            }
            const range r = block_split(num_elements, t, T);
            thread_bad[t] = scatter_counts(d, idx, target, r.begin, r.end, num_cells);
        });
        if (stop.failed_()) return;
        for (uint32_t t = 0; t < T; ++t) bad = std::min(bad, thread_bad[t]);
        if (bad != no_bad_entry) return;
        for (uint32_t t = 0; t + 1 < T; ++t) {
            const uint64_t* part = thread_row_sums[t].get();
            for (uint64_t i = 0; i < num_cells; ++i) sums[i] += part[i];
            thread_row_sums[t].reset();
        }

        float normalization_factor = method0_factor;
        uint64_t num_screened_cells = 0;
        if (method_number != 0) {
            std::vector<uint64_t> thread_total(T), thread_counted(T);
            run_team(T, [&](uint32_t t) {
                const range r = static_split(num_cells, t, T);
                counted_cells(r.begin, r.end, thread_total[t], thread_counted[t]);
            });
            uint64_t total_sum = 0;
            for (uint32_t t = 0; t < T; ++t) {
                total_sum += thread_total[t];
                num_screened_cells += thread_counted[t];
            }
            normalization_factor = float(total_sum) / float(num_screened_cells);
        }
        std::unique_ptr<float[]> factors(new float[num_cells]);
        run_team(T, [&](uint32_t t) {
            const range r = static_split(num_cells, t, T);
            cell_factors(sums, factors.get(), r.begin, r.end, normalization_factor);
        });
        run_team(T, [&](uint32_t t) {
            const range r = static_split(num_elements, t, T);
            transform_entries(d, idx, factors.get(), out, r.begin, r.end);
        });
        if (method_number == 2) {
            const float new_normalization_factor = new_sums(factors.get()) / float(num_screened_cells);
            run_team(T, [&](uint32_t t) {
                const range r = static_split(num_cells, t, T);
                cell_rescale_factors(factors.get(), factors.get(), r.begin, r.end, new_normalization_factor);
            });
            run_team(T, [&](uint32_t t) {
                const range r = static_split(num_elements, t, T);
                rescale_entries(idx, factors.get(), out, r.begin, r.end);
            });
        }
    };
    {
        nogil unlocked;
        parallel();
    }
    stop.raise_if_failed();
    if (bad != no_bad_entry) raise_bad_index(idx, bad, num_cells);
    return none();
}

void add_normalize_csc(PyObject* m) {
    add_family(m, "normalize_csc", []<class N, class I>() { return &normalize_csc<N, I>; });
}

VEXOR_MODULE_PART(20, add_normalize_csc);

}  // namespace
