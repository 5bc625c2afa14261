// partition: communities of a weighted graph by local moving, refinement and
// aggregation (kernels/partition.hpp), at one resolution in the calling
// thread (`partition`) or at many resolutions in parallel, one run per
// resolution, interruptible through the interrupt channel
// (`partition_multiresolution`).
#include "commons.hpp"
#include "core/checks.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "kernels/partition.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace vx;
namespace pt = vx::partition;

// ---- argument checks shared by both functions ------------------------------------------

[[noreturn]] void refuse_none(const char* name) {
    raise(PyExc_TypeError, format("Argument '%s' must be an array, not None", name));
}

template <class T>
view<T> required_array(args& a, int i, const char* name, int ndim = 1) {
    if (a.is_none(i)) refuse_none(name);
    return a.array<T>(i, ndim);
}

// Python's repr of a float: the shortest text that reads back to the same value.
std::string float_repr(double x) {
    ref value = check(PyFloat_FromDouble(x));
    ref text = check(PyObject_Repr(value.get()));
    const char* u = PyUnicode_AsUTF8(text.get());
    if (!u) raise_already_set();
    return u;
}

template <class I>
struct checked_graph {
    pt::graph<I> g;
    uint32_t num_cells;
};

// The first stored entry of [begin, end) whose column is not a cell (below
// n) or whose weight is not a finite non-negative number, or end. Blocks are
// screened without branches, so the common case (all good) vectorises.
template <class I>
uint64_t first_bad_entry(const float* data, const I* indices, uint64_t begin, uint64_t end, uint64_t n) {
    constexpr uint64_t block = 4096;
    constexpr float largest = std::numeric_limits<float>::max();
    for (uint64_t start = begin; start < end; start += block) {
        const uint64_t stop = std::min(end, start + block);
        unsigned bad = 0;
        for (uint64_t q = start; q < stop; ++q)
            bad |= unsigned(uint64_t(int64_t(indices[q])) >= n) |
                   unsigned(!((data[q] >= 0.f) & (data[q] <= largest)));
        if (bad)
            for (uint64_t q = start; q < stop; ++q)
                if (uint64_t(int64_t(indices[q])) >= n || !(data[q] >= 0.f && data[q] <= largest)) return q;
    }
    return end;
}

// The graph must be usable as given: offsets that start at 0 or above and
// never fall, entries within `indices` and `data`, every column a cell, every
// weight finite and non-negative (a NaN is not). Raised before any work; the
// pass over the entries is split over up to T threads.
template <class I>
checked_graph<I> check_graph(const view<float>& data, const view<I>& indices, const view<I>& indptr, uint32_t T) {
    if (indptr.size() == 0) raise_value_error("indptr has 0 entries; it needs num_cells + 1 entries");
    const uint64_t n = indptr.size() - 1;
    if (n > UINT32_MAX)
        raise_value_error(
            format("indptr has %zu entries: more cells than 32-bit cell numbers can index", indptr.size()));
    if (indptr[0] < 0) raise_value_error(format("indptr[0] is %lld, below 0", (long long)indptr[0]));
    for (uint64_t i = 0; i < n; ++i)
        if (indptr[i + 1] < indptr[i])
            raise_value_error(format("indptr decreases at row %llu (%lld to %lld)", (unsigned long long)i,
                                     (long long)indptr[i], (long long)indptr[i + 1]));
    const uint64_t nnz = uint64_t(indptr[n]);
    if (nnz > indices.size())
        raise_value_error(format("indptr ends at %llu but indices has %zu entries", (unsigned long long)nnz,
                                 indices.size()));
    if (nnz > data.size())
        raise_value_error(format("indptr ends at %llu but data has %zu entries", (unsigned long long)nnz, data.size()));
    const uint64_t first = uint64_t(indptr[0]);
    const uint64_t q = first + first_hit(nnz - first, T, uint64_t(1) << 16, [&](uint64_t b, uint64_t e) {
                           return first_bad_entry(data.data() + first, indices.data() + first, b, e, n);
                       });
    if (q < nnz) {
        if (uint64_t(int64_t(indices[q])) >= n)
            raise_value_error(format("indices[%llu] is %lld, outside [0, num_cells = %llu)", (unsigned long long)q,
                                     (long long)indices[q], (unsigned long long)n));
        if (!(data[q] >= 0))
            raise_value_error(format("data[%llu] is %s: edge weights must be non-negative", (unsigned long long)q,
                                     float_repr(double(data[q])).c_str()));
        raise_value_error(format("data[%llu] is %s: edge weights must be finite", (unsigned long long)q,
                                 float_repr(double(data[q])).c_str()));
    }
    return {{data.data(), indices.data(), indptr.data()}, uint32_t(n)};
}

void check_neighbors(const view<const uint32_t>& neighbors, bool given, uint32_t num_cells) {
    if (given && neighbors.rows() < num_cells)
        raise_value_error(format("neighbors has %zu rows but the graph has %u cells", neighbors.rows(), num_cells));
}

template <class I>
pt::settings make_settings(const checked_graph<I>& g, const view<const uint32_t>& neighbors, bool has_neighbors,
                           float resolution, uint32_t min_cluster_size, uint64_t seed) {
    pt::settings s{};
    s.num_cells = g.num_cells;
    s.neighbors = has_neighbors ? neighbors.data() : nullptr;
    s.k = has_neighbors ? uint32_t(neighbors.cols()) : 0;
    s.resolution = resolution;
    s.min_cluster_size = min_cluster_size;
    s.seed = seed;
    s.srand = capi::srand_fn;
    s.randint = capi::randint_fn;
    return s;
}

// The exception of a failed run (interpreter lock held): type and text.
// `suffix` follows the text of the two ValueErrors.
void set_run_error(const pt::run_result& r, const pt::settings& s, const std::string& suffix) {
    const bool large_resolution = s.resolution > 1.0f;
    std::string text;
    switch (r.what) {
        case pt::status::no_move:
            text = "every cell ended up in a cluster by itself";
            if (large_resolution) text += "; consider decreasing resolution";
            break;
        case pt::status::no_neighbors:
            PyErr_SetString(PyExc_TypeError, "'NoneType' is not iterable");
            return;
        case pt::status::unplaceable:
            text = "cell " + std::to_string(r.cell) + " and all of its " + format_number((unsigned long long)s.k, ",") +
                   " nearest neighbors are in clusters smaller than min_cluster_size (" +
                   format_number((unsigned long long)s.min_cluster_size, ",") +
                   "), so it cannot be assigned a cluster label; consider decreasing min_cluster_size";
            if (large_resolution) text += " and/or resolution";
            break;
        default:
            PyErr_SetString(PyExc_SystemError, "partition: unexpected run status");
            return;
    }
    text += suffix;
    PyErr_SetString(PyExc_ValueError, text.c_str());
}

// ---- partition ------------------------------------------------------------------------------

void print_line(const std::string& line) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* print = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
    if (!print) raise(PyExc_RuntimeError, "print is not available");
    Py_INCREF(print);
    ref print_ref(print);
    ref text = check(PyUnicode_FromStringAndSize(line.data(), Py_ssize_t(line.size())));
    check(PyObject_CallOneArg(print, text.get()));
}

// Progress lines through Python's print and signal checks, lock held.
struct partition_hooks {
    bool verbose;
    bool poll() {
        check_signals();
        return false;
    }
    void progress(pt::step what, uint32_t iteration, uint32_t num_nodes) {
        if (!verbose) return;
        std::string line = "Partition iteration " + format_number((unsigned long long)iteration, ",");
        switch (what) {
            case pt::step::move:
                line += ", move phase: " + format_number((unsigned long long)num_nodes, ",") + " nodes";
                break;
            case pt::step::refinement: line += ", refinement"; break;
            case pt::step::aggregation: line += ", aggregation"; break;
        }
        print_line(line);
    }
};

template <class I>
PyObject* partition(args& a) {
    view<float> data = required_array<float>(a, 0, "data");
    view<I> indices = required_array<I>(a, 1, "indices");
    view<I> indptr = required_array<I>(a, 2, "indptr");
    view<const uint32_t> neighbors = a.array_or_none<const uint32_t>(3, 2);
    view<uint32_t> final_communities = required_array<uint32_t>(a, 4, "final_communities");
    const float resolution = a.f32(5);
    const uint32_t min_cluster_size = a.u32(6);
    const uint64_t seed = a.u64(7);
    const bool verbose = a.flag(8);

    const checked_graph<I> g = check_graph(data, indices, indptr, 1);
    // Any finite resolution has its meaning, a negative one included.
    if (!std::isfinite(resolution))
        raise_value_error("resolution is " + float_repr(double(resolution)) + "; it must be a finite number");
    if (g.num_cells == 0)
        raise_value_error("the graph has no cells (indptr has 1 entry): no work array can be created");
    const bool has_neighbors = !a.is_none(3);
    check_neighbors(neighbors, has_neighbors, g.num_cells);
    if (final_communities.size() < g.num_cells)
        raise_value_error(format("final_communities has %zu entries but the graph has %u cells",
                                 final_communities.size(), g.num_cells));

    pt::settings s = make_settings(g, neighbors, has_neighbors, resolution, min_cluster_size, seed);
    s.final_communities = final_communities.data();
    partition_hooks hooks{verbose};
    const pt::run_result r = pt::run_partition(g.g, s, hooks);
    switch (r.what) {
        case pt::status::ok:
        case pt::status::too_large:
        case pt::status::self_neighbors:
            return check(Py_BuildValue("(INN)", r.num_final_communities, boolean(r.what == pt::status::too_large),
                                       boolean(r.what == pt::status::self_neighbors)))
                .release();
        default:
            set_run_error(r, s, "");
            raise_already_set();
    }
}

// ---- partition_multiresolution ------------------------------------------------------------

// Runs without the interpreter lock poll the call's signals: the calling
// thread runs the handlers there, and every run stops once one has raised.
struct channel_hooks {
    signal_watch* signals;
    bool poll() { return signals->poll(); }
    void progress(pt::step, uint32_t, uint32_t) {}
};

template <class I>
PyObject* partition_multiresolution(args& a) {
    view<float> data = required_array<float>(a, 0, "data");
    view<I> indices = required_array<I>(a, 1, "indices");
    view<I> indptr = required_array<I>(a, 2, "indptr");
    view<const uint32_t> neighbors = a.array_or_none<const uint32_t>(3, 2);
    view<uint32_t> final_communities = required_array<uint32_t>(a, 4, "final_communities", 2);
    view<uint32_t> num_final_communities = required_array<uint32_t>(a, 5, "num_final_communities");
    view<const float> resolutions = a.array_or_none<const float>(6);
    const uint32_t min_cluster_size = a.u32(7);
    const uint64_t seed = a.u64(8);
    const uint32_t num_threads = a.u32(9);

    const uint32_t team = num_threads == 0 ? default_team_size() : num_threads;
    const checked_graph<I> g = check_graph(data, indices, indptr, team);
    const bool has_neighbors = !a.is_none(3);
    check_neighbors(neighbors, has_neighbors, g.num_cells);
    const uint64_t num_resolutions = resolutions.size();
    const uint64_t bad_resolution = first_nonfinite_team(resolutions.data(), num_resolutions, team);
    if (bad_resolution < num_resolutions)
        raise_value_error(format("resolutions[%llu] is %s; every resolution must be a finite number",
                                 (unsigned long long)bad_resolution,
                                 float_repr(double(resolutions[bad_resolution])).c_str()));
    if (final_communities.rows() != num_resolutions || final_communities.cols() != g.num_cells)
        raise_value_error(format("final_communities has shape (%zu, %zu) but must be (resolutions, cells) = "
                                 "(%llu, %u)",
                                 final_communities.rows(), final_communities.cols(),
                                 (unsigned long long)num_resolutions, g.num_cells));
    if (num_final_communities.size() < num_resolutions)
        raise_value_error(format("num_final_communities has %zu entries but there are %llu resolutions",
                                 num_final_communities.size(), (unsigned long long)num_resolutions));

    const bool main_thread = on_main_thread();
    std::atomic<int> too_large{0}, self_neighbors{0};
    stop_state stop;
    interrupt_channel channel(main_thread);
    signal_watch signals(channel);
    if (num_resolutions > 0) {
        // The resolutions in (at most 2^32 - 1) contiguous blocks, each taken
        // by the next free thread: runs at high resolutions take far longer
        // than at low ones. No more threads than runs or than num_threads,
        // and (each running thread holding a run's working state) no more
        // than processors. The calling thread runs blocks too, and runs the
        // signal handlers at its polls and, once no block is left, while it
        // waits for the runs still going elsewhere.
        const uint32_t blocks = uint32_t(std::min<uint64_t>(num_resolutions, UINT32_MAX));
        const uint64_t max_physical = std::min<uint64_t>(team, num_resolutions);
        nogil unlocked;
        run_team_watched(
            blocks,
            [&](uint32_t t) {
                const range block = static_split(num_resolutions, t, blocks);
                for (uint64_t r = block.begin; r < block.end; ++r) {
                    // A failed run lets the runs under way finish but starts
                    // no other; a handler that raised stops them all.
                    if (!stop.is_running() || signals.stopped()) return;
                    pt::settings s = make_settings(g, neighbors, has_neighbors, resolutions[r], min_cluster_size, seed);
                    s.final_communities = final_communities.data() + r * g.num_cells;
                    try {
                        pt::run_result res{pt::status::no_move, 0, 0};
                        if (g.num_cells > 0) {
                            channel_hooks hooks{&signals};
                            res = pt::run_partition(g.g, s, hooks);
                        }
                        switch (res.what) {
                            case pt::status::too_large: too_large.fetch_or(1); break;
                            case pt::status::self_neighbors: self_neighbors.fetch_or(1); break;
                            default: break;
                        }
                        if (res.what == pt::status::ok || res.what == pt::status::too_large ||
                            res.what == pt::status::self_neighbors) {
                            num_final_communities[r] = res.num_final_communities;
                            continue;
                        }
                        with_gil locked;
                        try {
                            set_run_error(res, s, " (resolution = " + float_repr(double(resolutions[r])) + ")");
                        } catch (...) {
                            set_python_error_from_current_exception();
                        }
                        stop.record_pending_error();
                        return;
                    } catch (const pt::run_interrupted&) {
                        return;
                    } catch (...) {
                        stop.record_current_exception();
                        return;
                    }
                }
            },
            [&] { signals.poll(); }, max_physical);
    }
    // The previous wake-up descriptor back before anything is raised; a
    // handler's exception comes before a run's.
    channel.close();
    signals.raise_if_stopped();
    stop.raise_if_failed();
    return check(Py_BuildValue("(NN)", boolean(too_large.load() != 0), boolean(self_neighbors.load() != 0))).release();
}

// Both deciding arrays given as None leave the variant open; the int32
// variant then refuses the None arrays itself.
int first_candidate(PyObject* const*, const std::vector<int>& candidates) { return candidates.front(); }

void module_exec(PyObject* m) {
    ref table = capi::import_table(capi::commons_module_name());
    capi::bind_srand(table.get());
    capi::bind_randint(table.get());
    interrupt_imports();

    function_builder single(m, "partition",
                            {"data", "indices", "indptr", "neighbors", "final_communities", "resolution",
                             "min_cluster_size", "seed", "verbose"},
                            {1});
    for_each_type(index_types{}, [&]<class I>() { single.add({dtype_v<I>}, partition<I>); });
    single.resolve(first_candidate).done();

    function_builder multi(m, "partition_multiresolution",
                           {"data", "indices", "indptr", "neighbors", "final_communities", "num_final_communities",
                            "resolutions", "min_cluster_size", "seed", "num_threads"},
                           {1});
    for_each_type(index_types{}, [&]<class I>() { multi.add({dtype_v<I>}, partition_multiresolution<I>); });
    multi.resolve(first_candidate).done();
}

}  // namespace

VEXOR_DEFINE_MODULE("Communities of a weighted graph by local moving, refinement and aggregation.")
