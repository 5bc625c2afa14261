// Marker-gene statistics over a cell types x genes block: detection rates,
// fold changes of the rate over all other cells, candidates that reach both
// minimums, and the Pareto front of the candidates of each cell type.
#include "checks.hpp"

#include <cstring>

namespace {

using namespace vx;
using namespace vx::groupstats;

// ===========================================================================================
// detection rates, fold changes and candidates
// ===========================================================================================

enum class stats_mode { rate, fold_change, candidates };

struct detection_problem {
    view<const uint32_t> count, total_count, cells_per_type;
    uint32_t total_cells = 0;
    float min_rate = 0, min_fold_change = 0;
    view<float> rate, fold_change;
    view<uint8_t> is_pareto;
    uint32_t num_threads = 0;
    size_t num_types = 0, num_genes = 0;
};

// One cell type's row. Counts are single-precision numbers (rounded to
// nearest above 2^24); the background of a gene is what remains of its total
// outside the cell type, an unsigned 32-bit difference. Division by zero
// gives IEEE infinities and NaNs, which pass through unchanged.
template <stats_mode Mode>
void type_row(const detection_problem& p, size_t c) {
    const size_t G = p.num_genes;
    const uint32_t* __restrict count = p.count.data() + c * G;
    float* __restrict rate = p.rate.data() + c * G;
    const uint32_t n_c = p.cells_per_type[c];
    const float r = 1.0f / float(n_c);
    if constexpr (Mode == stats_mode::rate) {
        for (size_t g = 0; g < G; ++g) rate[g] = float(count[g]) * r;
    } else {
        const uint32_t* __restrict total = p.total_count.data();
        float* __restrict fold = p.fold_change.data() + c * G;
        const float background_cells = float(uint32_t(p.total_cells - n_c));
        for (size_t g = 0; g < G; ++g) {
            const float x = float(count[g]) * r;
            rate[g] = x;
            fold[g] = (x * background_cells) / float(uint32_t(total[g] - count[g]));
        }
        if constexpr (Mode == stats_mode::candidates) {
            uint8_t* __restrict flag = p.is_pareto.data() + c * G;
            const float min_rate = p.min_rate, min_fold = p.min_fold_change;
            // ordered comparisons: a NaN on either side is no candidate
            for (size_t g = 0; g < G; ++g) flag[g] = uint8_t((rate[g] >= min_rate) & (fold[g] >= min_fold));
        }
    }
}

template <stats_mode Mode>
void rows_in_team(const detection_problem& p, uint32_t T) {
    nogil unlocked;
    run_team(
        T,
        [&](uint32_t t) {
            const range r = static_split(p.num_types, t, T);
            for (uint64_t c = r.begin; c < r.end; ++c) type_row<Mode>(p, size_t(c));
        },
        threads_for_work(uint64_t(p.num_types) * p.num_genes, uint64_t(1) << 15));
}

// The arguments of the three functions, all converted before any check;
// `outputs` is the position of detection_rate, num_threads follows the outputs.
detection_problem read_detection_arguments(args& a, stats_mode mode, int outputs) {
    detection_problem p;
    p.count = a.array<const uint32_t>(0, 2);
    p.total_count = a.array<const uint32_t>(1);
    p.cells_per_type = a.array<const uint32_t>(2);
    p.total_cells = a.u32(3);
    if (mode == stats_mode::candidates) {
        p.min_rate = a.f32(4);
        p.min_fold_change = a.f32(5);
    }
    p.rate = a.array<float>(outputs, 2);
    if (mode != stats_mode::rate) p.fold_change = a.array<float>(outputs + 1, 2);
    if (mode == stats_mode::candidates) p.is_pareto = a.mask<uint8_t>(outputs + 2, 2);
    const int num_outputs = mode == stats_mode::rate ? 1 : mode == stats_mode::fold_change ? 2 : 3;
    p.num_threads = a.u32(outputs + num_outputs);
    p.num_types = p.count.rows();
    p.num_genes = p.count.cols();
    require_same_shape("detection_rate", p.rate, "detection_count", p.count);
    if (mode != stats_mode::rate) require_same_shape("fold_change", p.fold_change, "detection_count", p.count);
    if (mode == stats_mode::candidates) require_same_shape("is_pareto", p.is_pareto, "detection_count", p.count);
    require_length("total_detection_count", p.total_count.size(), p.num_genes,
                   "the number of genes (columns of detection_count)");
    require_length("num_cells_per_cell_type", p.cells_per_type.size(), p.num_types,
                   "the number of cell types (rows of detection_count)");
    return p;
}

PyObject* get_detection_rate(args& a) {
    const detection_problem p = read_detection_arguments(a, stats_mode::rate, 4);
    const uint32_t T = uint32_t(std::min<uint64_t>(p.num_threads, p.num_types));
    if (T <= 1) {
        if (p.num_types && p.num_genes)
            for (size_t c = 0; c < p.num_types; ++c) type_row<stats_mode::rate>(p, c);
    } else {
        rows_in_team<stats_mode::rate>(p, T);
    }
    return none();
}

// The fold-change functions always work in a team: min(num_threads, cell
// types) threads, or the runtime's default team for 0.
template <stats_mode Mode>
void fold_change_team(const detection_problem& p, uint32_t num_threads) {
    if (p.num_types == 0) {
        nogil unlocked;
        return;
    }
    const uint32_t T =
        num_threads ? uint32_t(std::min<uint64_t>(num_threads, p.num_types)) : default_team_size();
    rows_in_team<Mode>(p, T);
}

PyObject* get_detection_rate_and_fold_change(args& a) {
    const detection_problem p = read_detection_arguments(a, stats_mode::fold_change, 4);
    fold_change_team<stats_mode::fold_change>(p, p.num_threads);
    return none();
}

PyObject* get_detection_rate_and_fold_change_and_pareto_candidates(args& a) {
    const detection_problem p = read_detection_arguments(a, stats_mode::candidates, 6);
    fold_change_team<stats_mode::candidates>(p, p.num_threads);
    return none();
}

// ===========================================================================================
// Pareto front
// ===========================================================================================

// Gene k covers gene j when neither statistic of j is greater than k's
// (comparisons with a NaN are false). On the serial path a gene is knocked
// out by a covering gene that is flagged at that moment; on the parallel path
// by any covering gene that comes later or differs from it in a statistic
// (a NaN pair counting as equal: for a covering gene that is "a < x or
// b < y"), flagged or not. Either way, among equal genes the highest index
// survives.
//
// The genes before j and after j are scanned separately, so the tests need
// no index comparison; each scan runs over blocks of genes without branches
// (it vectorises) and stops after the first block holding a gene that knocks
// j out.
template <bool Serial, bool Later>
bool knocked_out_in(float a, float b, const float* __restrict rate, const float* __restrict fold,
                    const uint8_t* __restrict flag, size_t k0, size_t k1) {
    constexpr size_t block = 128;
    for (size_t s = k0; s < k1; s += block) {
        const size_t e = std::min(k1, s + block);
        unsigned any = 0;
        for (size_t k = s; k < e; ++k) {
            const float x = rate[k], y = fold[k];
            const unsigned covers = unsigned(!(a > x)) & unsigned(!(b > y));
            if constexpr (Serial)
                any |= covers & unsigned(flag[k] != 0);
            else if constexpr (Later)
                any |= covers;
            else
                any |= covers & (unsigned(a < x) | unsigned(b < y));
        }
        if (any) return true;
    }
    return false;
}

template <bool Serial>
void front_row(const float* __restrict rate, const float* __restrict fold, uint8_t* __restrict flag, size_t G) {
    for (size_t j = 0; j < G; ++j) {
        if (!flag[j]) continue;
        const float a = rate[j], b = fold[j];
        if (knocked_out_in<Serial, false>(a, b, rate, fold, flag, 0, j) ||
            knocked_out_in<Serial, true>(a, b, rate, fold, flag, j + 1, G))
            flag[j] = 0;
    }
}

PyObject* pareto_front(args& a) {
    // both statistics are requested as writable buffers, although only read
    auto rate = a.array<float>(0, 2);
    auto fold = a.array<float>(1, 2);
    auto flags = a.mask<uint8_t>(2, 2);
    const uint32_t num_threads = a.u32(3);
    require_same_shape("fold_change", fold, "detection_rate", rate);
    require_same_shape("is_pareto", flags, "detection_rate", rate);
    const size_t C = rate.rows(), G = rate.cols();
    if (num_threads == 1) {
        if (C && G)
            for (size_t c = 0; c < C; ++c)
                front_row<true>(rate.data() + c * G, fold.data() + c * G, flags.data() + c * G, G);
        return none();
    }
    if (C > 0) {
        nogil unlocked;
        // threads beyond the cell types would have no row
        const uint32_t requested = num_threads ? num_threads : default_team_size();
        const uint32_t T = uint32_t(std::min<uint64_t>(requested, C));
        // the work is at most one comparison of each flagged gene with each gene
        uint64_t flagged = 0;
        for (size_t i = 0; i < C * G; ++i) flagged += flags[i] != 0;
        run_team(
            T,
            [&](uint32_t t) {
                const range r = static_split(C, t, T);
                for (uint64_t c = r.begin; c < r.end; ++c)
                    front_row<false>(rate.data() + c * G, fold.data() + c * G, flags.data() + c * G, G);
            },
            threads_for_work(flagged * G, uint64_t(1) << 20));
    }
    return none();  // with the lock held: None's reference count changes
}

// ===========================================================================================
// module
// ===========================================================================================

void add(PyObject* m) {
    function_builder(m, "get_detection_rate",
                     {"detection_count", "total_detection_count", "num_cells_per_cell_type", "total_num_cells",
                      "detection_rate", "num_threads"})
        .impl(get_detection_rate)
        .done();
    function_builder(m, "get_detection_rate_and_fold_change",
                     {"detection_count", "total_detection_count", "num_cells_per_cell_type", "total_num_cells",
                      "detection_rate", "fold_change", "num_threads"})
        .impl(get_detection_rate_and_fold_change)
        .done();
    function_builder(m, "get_detection_rate_and_fold_change_and_pareto_candidates",
                     {"detection_count", "total_detection_count", "num_cells_per_cell_type", "total_num_cells",
                      "min_detection_rate", "min_fold_change", "detection_rate", "fold_change", "is_pareto",
                      "num_threads"})
        .impl(get_detection_rate_and_fold_change_and_pareto_candidates)
        .done();
    function_builder(m, "pareto_front", {"detection_rate", "fold_change", "is_pareto", "num_threads"})
        .impl(pareto_front)
        .done();
}

VEXOR_MODULE_PART(10, add);

}  // namespace
