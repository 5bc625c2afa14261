// harmonize: batch integration of principal components (harmony and its
// serial twin harmony_original, in harmonize/harmony.cpp), nearest-neighbour
// label transfer with confidences, and row L2 normalisation.
//
// Unsigned scalars of this module also take objects that are not ints: they
// go through `__int__` first (core/function.hpp, *_via_int).
#include "harmonize/common.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace vx;
using namespace vx::harmonize;
using namespace vx::harmonize_kernels;

// ---- normalize_rows -------------------------------------------------------------------------

PyObject* normalize_rows(args& a) {
    const auto arr = a.array<const float>(0, 2);
    const auto out = a.array<float>(1, 2);
    const uint32_t num_threads = a.u32_via_int(2);
    const bool is_mac = a.flag(3);
    if (out.rows() != arr.rows() || out.cols() != arr.cols())
        raise_value_error(format("out has shape (%zu, %zu) but arr has shape (%zu, %zu)", out.rows(), out.cols(),
                                 arr.rows(), arr.cols()));
    const uint64_t n = arr.rows(), d = arr.cols();
    const float* in = arr.data();
    float* o = out.data();

    const uint32_t T = threads_for(num_threads, n);
    // With is_mac set or more than one thread, rows are scaled by the reciprocal square-root
    // estimate with one Newton step. The plain serial path below uses exact reciprocal lengths, so
    // the last bits of a result can depend on which path ran.
    if (is_mac || T > 1) {
        if (n > 0) {
            nogil unlocked;
            // num_threads 0 asks for the runtime's default team, which can exceed n. The surplus
            // logical threads then get empty row ranges.
            const uint32_t team = num_threads == 0 ? default_team_size() : T;
            run_team(
                team,
                [&](uint32_t t) {
                    const range rows = static_split(n, t, team);
                    // Row ranges are disjoint, so the threads write to out without any
                    // synchronisation.
                    for (uint64_t i = rows.begin; i < rows.end; ++i) normalize_row<false>(in + i * d, o + i * d, d);
                },
                work_cap(n * (d + 8)));
        }
        return none();  // with the lock held: None's reference count changes
    }
    if (d == 0) return none();
    // The interpreter lock stays held here, and normalize_row<true> is the same variant that
    // harmony_original applies to Z and Y.
    for (uint64_t i = 0; i < n; ++i) normalize_row<true>(in + i * d, o + i * d, d);
    return none();
}

// ---- label_transfer -------------------------------------------------------------------------

// first_at_least over the whole array, split among T logical threads.
uint64_t first_at_least_parallel(const uint32_t* x, uint64_t n, uint32_t limit, uint32_t T) {
    if (T <= 1) return first_at_least(x, 0, n, limit);
    // One slot per logical thread, each written only by its own thread and read after the team has
    // finished.
    std::vector<uint64_t> found(T);
    run_team(
        T, [&](uint32_t t) {
            const range r = static_split(n, t, T);
            found[t] = first_at_least(x, r.begin, r.end, limit);
            // A miss comes back as r.end, which is also the first index of the next range, so it
            // must become n or it would win the minimum. With n = 10 and T = 2, thread 0 misses
            // and returns 5 while thread 1 finds 7; storing 10 for the miss makes the answer 7,
            // not 5.
            if (found[t] == r.end) found[t] = n;
        },
        work_cap(n));
    // The smallest index is what the serial scan would return, so an error message names the same
    // element for every thread count.
    return *std::min_element(found.begin(), found.end());
}

// Output arrays indexed by cell. Threads voting on disjoint cell ranges can share one instance,
// and vote<false> leaves the two runner-up pointers untouched.
struct vote_outputs {
    uint32_t* cell_types;
    float* confidences;
    uint32_t* next_best_cell_types;  // NULL: no runner-up
    float* next_best_confidences;
};

// The majority vote of cells [begin, end): the winner is the lowest-indexed
// type with the highest count, the runner-up the lowest-indexed of the other
// types with the highest remaining count. With a single cell type the
// runner-up is type 0 with no votes.
template <bool runner_up>
void vote(const uint32_t* neighbors, uint64_t k, const uint32_t* codes, uint32_t num_cell_types, uint32_t* counts,
          float inv_num_neighbors, const vote_outputs& out, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        // The counters are reused from cell to cell and arrive uninitialised, so they must be
        // cleared before each vote.
        std::fill(counts, counts + num_cell_types, 0u);
        const uint32_t* row = neighbors + i * k;
        // Neither index is checked here: label_transfer has already verified that each neighbour
        // is below the number of codes and each code below num_cell_types. A neighbour listed
        // twice in a row votes twice.
        for (uint64_t j = 0; j < k; ++j) ++counts[codes[row[j]]];
        uint32_t best, best_count, second, second_count;
        // With one type there is no counts[1], so the seeding from the first two counters cannot
        // be used.
        if (num_cell_types == 1) {
            best = 0, best_count = counts[0], second = 0, second_count = 0;
        } else {
            // The strict comparison gives a tie to type 0, leaving type 1 as runner-up.
            const bool one_wins = counts[1] > counts[0];
            best = one_wins ? 1 : 0;
            second = one_wins ? 0 : 1;
            best_count = std::max(counts[0], counts[1]);
            second_count = std::min(counts[0], counts[1]);
        }
        for (uint32_t c = 2; c < num_cell_types; ++c) {
            const uint32_t n = counts[c];
            // A new winner demotes the old one to runner-up. Counts {1, 3, 3, 4} start with best 1
            // and second 0; type 2 ties with the best and becomes second; type 3 then wins and
            // pushes type 1 back to second, ahead of the equal but higher-indexed type 2.
            if (n > best_count) {
                if constexpr (runner_up) second = best, second_count = best_count;
                best = c, best_count = n;
            } else if (runner_up && n > second_count) {
                second = c, second_count = n;
            }
        }
        out.cell_types[i] = best;
        // The confidence is the winner's share of the k votes: 3 votes out of 4 give 3 * 0.25 =
        // 0.75.
        out.confidences[i] = float(best_count) * inv_num_neighbors;
        if constexpr (runner_up) {
            out.next_best_cell_types[i] = second;
            out.next_best_confidences[i] = float(second_count) * inv_num_neighbors;
        }
    }
}

// All checks and the counter allocations come before the first vote, so a call that raises leaves
// the output arrays unwritten.
PyObject* label_transfer(args& a) {
    const auto neighbors = a.array<const uint32_t>(0, 2);
    const auto codes = a.array<const uint32_t>(1);
    const uint32_t num_cell_types = a.u32_via_int(2);
    const auto cell_types = a.array<uint32_t>(3);
    const auto confidences = a.array<float>(4);
    const auto next_best_cell_types = a.array_or_none<uint32_t>(5);
    const auto next_best_confidences = a.array_or_none<float>(6);
    const uint32_t num_threads = a.u32_via_int(7);

    const uint64_t n = neighbors.rows(), k = neighbors.cols();
    if (num_cell_types == 0) raise_value_error("num_cell_types must be at least 1");
    // k is a divisor, both in the vote share and when a flat position is turned into a row and
    // column.
    if (k == 0) raise_value_error("neighbors has no columns: every cell needs at least one neighbour");
    if (n > UINT32_MAX)
        raise_value_error(format("neighbors has %llu rows but at most 4,294,967,295 cells are supported",
                                 (unsigned long long)n));
    // Longer output arrays are accepted; only their first n elements are written.
    if (cell_types.size() < n)
        raise_value_error(format("cell_types has %zu elements but neighbors has %llu rows", cell_types.size(),
                                 (unsigned long long)n));
    if (confidences.size() < n)
        raise_value_error(format("confidences has %zu elements but neighbors has %llu rows", confidences.size(),
                                 (unsigned long long)n));
    // The runner-up is produced when next_best_cell_types has elements; both
    // runner-up arrays are then needed, and neither may come alone.
    const bool runner_up = !next_best_cell_types.empty();
    // On two booleans != is an exclusive or. Two empty arrays pass and turn the runner-up off.
    if (runner_up != !next_best_confidences.empty())
        raise_value_error(runner_up ? "next_best_cell_types is given but next_best_confidences is not"
                                    : "next_best_confidences is given but next_best_cell_types is not");
    if (runner_up && next_best_cell_types.size() < n)
        raise_value_error(format("next_best_cell_types has %zu elements but neighbors has %llu rows",
                                 next_best_cell_types.size(), (unsigned long long)n));
    if (runner_up && next_best_confidences.size() < n)
        raise_value_error(format("next_best_confidences has %zu elements but neighbors has %llu rows",
                                 next_best_confidences.size(), (unsigned long long)n));

    const uint32_t T = threads_for(num_threads, n);
    const uint64_t m = codes.size();
    // The parallel path runs without the interpreter lock, its checks
    // included; None is returned once the lock is back.
    run_unlocked_if(T > 1, [&] {
        // Every neighbour must index a labelled cell and every code a type.
        const uint64_t bad_code = first_at_least_parallel(codes.data(), m, num_cell_types, T);
        // The scan covers every code, including those of cells that no neighbour refers to.
        if (bad_code < m)
            raise_value_error(format("original_cell_type_column[%llu] is %u but num_cell_types is %u",
                                     (unsigned long long)bad_code, codes[bad_code], num_cell_types));
        const uint64_t entries = n * k;
        const uint32_t limit = uint32_t(std::min<uint64_t>(m, UINT32_MAX));
        // When m exceeds UINT32_MAX every 32-bit neighbour index is in range, so the scan is
        // skipped and entries stands for "none found". With m = 0 the limit is 0 and the very
        // first entry is reported.
        const uint64_t bad = m > UINT32_MAX ? entries : first_at_least_parallel(neighbors.data(), entries, limit, T);
        // With k = 5, flat position 17 is reported as row 3, column 2.
        if (bad < entries)
            raise_value_error(format("neighbors[%llu, %llu] is %u but original_cell_type_column has %llu elements",
                                     (unsigned long long)(bad / k), (unsigned long long)(bad % k), neighbors[bad],
                                     (unsigned long long)m));
        if (n == 0) return;

        const float inv_num_neighbors = 1.0f / float(k);
        const vote_outputs out{cell_types.data(), confidences.data(),
                               runner_up ? next_best_cell_types.data() : nullptr,
                               runner_up ? next_best_confidences.data() : nullptr};
        // Picks the template once per range, keeping the runner-up test out of the voting loops.
        // Concurrent calls need separate counts arrays.
        auto run = [&](uint32_t* counts, uint64_t begin, uint64_t end) {
            if (runner_up)
                vote<true>(neighbors.data(), k, codes.data(), num_cell_types, counts, inv_num_neighbors, out, begin,
                           end);
            else
                vote<false>(neighbors.data(), k, codes.data(), num_cell_types, counts, inv_num_neighbors, out, begin,
                            end);
        };
        if (T <= 1) {
            auto counts_buffer = make_array<uint32_t>("counts_buffer", num_cell_types);
            run(counts_buffer.get(), 0, n);
            return;
        }
        // One set of counters per thread that runs, reused for every logical
        // thread it takes.
        const uint64_t cap = work_cap(n * (k + num_cell_types));
        const uint32_t slots = physical_team_size(T, cap);
        std::vector<std::unique_ptr<uint32_t[]>> thread_counts(slots);
        // Allocated in the calling thread, so a failure is raised before any worker starts.
        for (auto& c : thread_counts) c = make_array<uint32_t>("thread_counts", num_cell_types);
        run_team(
            T,
            [&](uint32_t t) {
                const range cells = static_split(n, t, T);
                // Cells follow the logical thread t, while the counters follow the physical thread
                // running it.
                run(thread_counts[size_t(team_slot())].get(), cells.begin, cells.end);
            },
            cap);
    });
    return none();
}

// ---- the module ----------------------------------------------------------------------------

void module_exec(PyObject* m) {
    {
        // The batch counts and the random cell order in harmony call through these pointers, so
        // they are bound at import.
        ref table = capi::import_table(capi::commons_module_name());
        capi::bind_srand(table.get());
        capi::bind_randint(table.get());
        capi::bind_bin_count_nogil(table.get());
    }
    capi::bind_scipy_blas();
    {
        ref builtins = import("builtins");
        // release() keeps the reference alive for print_line after builtins is dropped.
        print_fn = check(PyObject_GetAttrString(builtins.get(), "print")).release();
    }
    function_builder(m, "label_transfer",
                     {"neighbors", "original_cell_type_column", "num_cell_types", "cell_types", "confidences",
                      "next_best_cell_types", "next_best_confidences", "num_threads"})
        .impl(label_transfer)
        .done();
    function_builder(m, "normalize_rows", {"arr", "out", "num_threads", "is_mac"}).impl(normalize_rows).done();
    // Adds the functions registered through VEXOR_MODULE_PART, among them harmony and
    // harmony_original.
    add_module_parts(m);
}

}  // namespace

VEXOR_DEFINE_MODULE("Batch integration of principal components, label transfer and row normalisation.")
