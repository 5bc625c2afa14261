// linkage: the shared-nearest-neighbour graph of a k-nearest-neighbour matrix.
//
// Cell i is joined to every cell c with which it shares at least
// `min_shared_neighbors` members of their neighbourhoods (a cell together
// with its k neighbours); the edge weight is the Jaccard index of the two
// neighbourhoods, shared / (2k + 2 - shared). The candidates of a cell are
// gathered from the reverse neighbour lists and counted in per-thread
// counters; a row's kept candidates are written in ascending order.
//
// Two passes over the cells: the first counts each row's edges (so the
// output is allocated once, at its final size), the second fills the rows.
// Each row depends only on read-only inputs and each weight is one division
// of two integers, so the graph is bit-identical for every thread count.
#include "commons.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using namespace vx;

PyObject* numpy_empty_fn = nullptr;  // numpy.empty, looked up at import

// The inputs every row reads.
struct snn_input {
    const uint32_t* neighbors;      // num_cells x k
    const int64_t* map;             // screened -> full numbering, or NULL
    const uint64_t* reverse_indptr;  // num_cells + 1
    const uint32_t* reverse_indices;
    uint64_t num_cells;
    uint32_t k;
    uint32_t min_shared;
    int candidate_bytes;  // bytes that every cell number fits in (radix passes)
};

// Working memory of one thread: a counter per cell (all zero between
// cells), the distinct candidates of the current cell in first-met order, and
// the kept candidates with their counts for the fill pass.
struct scratch {
    std::vector<uint32_t> counts;
    std::vector<uint32_t> unique;  // [0, num_unique) in use
    uint64_t num_unique = 0;
    std::vector<uint64_t> kept;  // candidate << 32 | shared count
    std::vector<uint64_t> sort_buffer;

    void prepare(uint64_t num_cells, uint64_t reserve_size) {
        if (counts.size() != num_cells) counts.assign(num_cells, 0);
        if (unique.size() < reserve_size) unique.resize(reserve_size);
    }
};

// Counts the candidate multiset of cell i: the cells that list i, then each
// neighbour m of i followed by the cells that list m (i itself left out). A
// candidate's multiplicity is its shared count. Counters per cell take the
// place of sorting the multiset and measuring its runs: the same counts,
// without sorting the whole multiset.
inline void gather(const snn_input& in, uint32_t i, scratch& s) {
    const uint64_t* const rev_indptr = in.reverse_indptr;
    const uint32_t* const rev = in.reverse_indices;
    const uint32_t* const row = in.neighbors + uint64_t(i) * in.k;
    // Each gathered entry is stored after the distinct ones found so far and
    // kept only if it is new, so the loop below stores without checks into
    // room for min(gathered entries, cells) + 1 values.
    uint64_t gathered = rev_indptr[i + 1] - rev_indptr[i] + in.k;
    for (uint32_t j = 0; j < in.k; ++j) gathered += rev_indptr[row[j] + 1] - rev_indptr[row[j]];
    const uint64_t room = std::min<uint64_t>(gathered, in.num_cells) + 1;
    if (s.unique.size() < room) s.unique.resize(room);
    uint32_t* const counts = s.counts.data();
    uint32_t* const unique = s.unique.data();
    uint64_t n = 0;
    auto add = [&](uint32_t x) {
        unique[n] = x;
        n += counts[x]++ == 0;
    };
    for (uint64_t p = rev_indptr[i], e = rev_indptr[i + 1]; p < e; ++p) add(rev[p]);
    for (uint32_t j = 0; j < in.k; ++j) {
        const uint32_t m = row[j];
        if (j + 1 < in.k) __builtin_prefetch(&rev[rev_indptr[row[j + 1]]]);
        add(m);
        for (uint64_t p = rev_indptr[m], e = rev_indptr[m + 1]; p < e; ++p) {
            const uint32_t x = rev[p];
            if (x != i) add(x);
        }
    }
    s.num_unique = n;
}

// The weight of a candidate with `shared` common members. The denominator is
// formed in signed 64 bits: rows that repeat a neighbour can push the shared
// count past k + 1, and such pairs get weight 1 (a weight never exceeds 1).
inline float jaccard_weight(uint64_t shared, uint32_t k) {
    int64_t denominator = 2 * int64_t(k) + 2 - int64_t(shared);
    if (denominator < int64_t(shared)) denominator = int64_t(shared);
    return float(shared) / float(denominator);
}

inline uint64_t row_of(const snn_input& in, uint64_t i) { return in.map ? uint64_t(in.map[i]) : i; }
inline uint32_t column_of(const snn_input& in, uint32_t c) { return in.map ? uint32_t(uint64_t(in.map[c])) : c; }

// Count pass for the cells [b, e): indptr[row(i) + 1] = number of kept candidates.
inline void count_rows(const snn_input& in, uint64_t b, uint64_t e, int64_t* indptr, scratch& s) {
    uint32_t* const counts = s.counts.data();
    for (uint64_t i = b; i < e; ++i) {
        gather(in, uint32_t(i), s);
        int64_t kept = 0;
        for (uint64_t u = 0; u < s.num_unique; ++u) {
            const uint32_t c = s.unique[u];
            kept += counts[c] >= in.min_shared;
            counts[c] = 0;
        }
        indptr[row_of(in, i) + 1] = kept;
    }
}

// Sorts entries (candidate << 32 | count) by candidate: least-significant
// digit first, 8 bits a pass, over the `passes` low bytes of the candidate
// (enough for every cell number); a pass whose digit is the same for all
// entries is skipped. Short lists are sorted by insertion.
inline void sort_by_candidate(std::vector<uint64_t>& a, std::vector<uint64_t>& tmp, int passes) {
    const size_t n = a.size();
    if (n <= 32) {
        for (size_t i = 1; i < n; ++i) {
            const uint64_t x = a[i];
            size_t j = i;
            for (; j > 0 && a[j - 1] > x; --j) a[j] = a[j - 1];
            a[j] = x;
        }
        return;
    }
    if (tmp.size() < n) tmp.resize(n);
    uint64_t* src = a.data();
    uint64_t* dst = tmp.data();
    for (int p = 0; p < passes; ++p) {
        const int shift = 32 + 8 * p;
        uint32_t offsets[256] = {};
        for (size_t i = 0; i < n; ++i) ++offsets[(src[i] >> shift) & 255];
        if (offsets[(src[0] >> shift) & 255] == n) continue;
        uint32_t running = 0;
        for (uint32_t& o : offsets) {
            const uint32_t c = o;
            o = running;
            running += c;
        }
        for (size_t i = 0; i < n; ++i) dst[offsets[(src[i] >> shift) & 255]++] = src[i];
        std::swap(src, dst);
    }
    if (src != a.data()) std::copy(src, src + n, a.data());
}

// Bytes needed to hold every cell number below num_cells.
inline int candidate_bytes(uint64_t num_cells) {
    int bytes = 1;
    while (bytes < 4 && (num_cells - 1) >> (8 * bytes)) ++bytes;
    return bytes;
}

// Fill pass for the cells [b, e): the kept candidates in ascending order.
inline void fill_rows(const snn_input& in, uint64_t b, uint64_t e, const int64_t* indptr, uint32_t* indices,
                      float* data, scratch& s) {
    uint32_t* const counts = s.counts.data();
    for (uint64_t i = b; i < e; ++i) {
        gather(in, uint32_t(i), s);
        s.kept.clear();
        for (uint64_t u = 0; u < s.num_unique; ++u) {
            const uint32_t c = s.unique[u];
            if (counts[c] >= in.min_shared) s.kept.push_back(uint64_t(c) << 32 | counts[c]);
            counts[c] = 0;
        }
        sort_by_candidate(s.kept, s.sort_buffer, in.candidate_bytes);
        int64_t p = indptr[row_of(in, i)];
        for (uint64_t x : s.kept) {
            indices[p] = column_of(in, uint32_t(x >> 32));
            data[p] = jaccard_weight(uint32_t(x), in.k);
            ++p;
        }
    }
}

// np.empty(n, dtype) and a writable view of it.
template <class T>
ref new_array(uint64_t n, const char* dtype_name, T*& out) {
    ref length = check(PyLong_FromUnsignedLongLong(n));
    ref dtype = check(PyUnicode_FromString(dtype_name));
    ref array = check(PyObject_CallFunctionObjArgs(numpy_empty_fn, length.get(), dtype.get(), nullptr));
    buffer b;
    b.acquire(array.get(), 1, true);
    out = b.as_view<T>().data();
    return array;
}

// Runs pass(b, e, buffer) over the cells split statically among T logical
// threads, with the interpreter lock released; the physical team is capped by
// the work (about (k + 1)^2 gathered entries per cell) and the processors.
// The first error is raised after the join.
template <class Pass>
void run_parallel_pass(uint64_t num_cells, uint32_t T, uint64_t reserve_size, std::vector<scratch>& buffers,
                       Pass&& pass) {
    stop_state stop;
    // Each running thread holds a counter per cell: no more of them than the
    // machine has processors.
    const uint64_t max_physical =
        std::min<uint64_t>({buffers.size(), threads_for_work(num_cells * reserve_size, 1 << 16),
                            uint64_t(physical_thread_cap())});
    {
        nogil unlocked;
        run_team(
            T,
            [&](uint32_t t) {
                if (!stop.is_running()) return;
                try {
                    scratch& buf = buffers[size_t(team_slot())];
                    buf.prepare(num_cells, reserve_size);
                    const range r = static_split(num_cells, t, T);
                    pass(r.begin, r.end, buf);
                } catch (...) {
                    stop.record_current_exception();
                }
            },
            max_physical);
    }
    stop.raise_if_failed();
}

PyObject* linkage(args& a) {
    view<const uint32_t> neighbors = a.array_or_none<const uint32_t>(0, 2);
    view<const int64_t> map = a.array_or_none<const int64_t>(1, 1);
    view<int64_t> indptr = a.array<int64_t>(2, 1);
    const uint32_t min_shared = a.u32(3);
    const uint32_t num_threads = a.u32(5);
    PyObject* key = a.obj(4);
    if (key != Py_None && !PyUnicode_CheckExact(key))
        raise(PyExc_TypeError, format("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                                      "neighbors_key", "str", Py_TYPE(key)->tp_name));

    const bool has_map = !map.empty();
    const uint64_t num_rows = neighbors.rows();
    const uint32_t k = uint32_t(neighbors.cols());
    if (has_map && a.is_none(0)) raise(PyExc_TypeError, "'NoneType' is not iterable");
    const uint64_t num_cells = has_map ? map.size() : num_rows;
    if (num_cells == 0)
        raise_value_error("neighbors has no cells, so the reverse neighbour lists would be empty");
    if (num_cells > UINT32_MAX)
        raise_value_error(format("neighbors has %llu cells, more than cell indices of 32 bits can number",
                                 (unsigned long long)num_cells));

    // Sizes the call relies on, checked before anything is written.
    if (!has_map) {
        if (indptr.size() != num_cells + 1)
            raise_value_error(format("indptr has %zu entries but must have num_cells + 1 = %llu "
                                     "(neighbors has %llu rows)",
                                     indptr.size(), (unsigned long long)(num_cells + 1),
                                     (unsigned long long)num_cells));
    } else {
        if (num_rows != num_cells)
            raise_value_error(format("neighbors has %llu rows but screened_to_full_map has %llu entries",
                                     (unsigned long long)num_rows, (unsigned long long)num_cells));
        if (indptr.size() == 0) raise_value_error("indptr has 0 entries but screened_to_full_map is not empty");
        const uint64_t full_cells = indptr.size() - 1;
        std::vector<uint64_t> seen((full_cells + 63) / 64, 0);
        for (uint64_t i = 0; i < num_cells; ++i) {
            const int64_t f = map[i];
            if (f < 0 || uint64_t(f) >= full_cells)
                raise_value_error(format("screened_to_full_map[%llu] is %lld, outside [0, %llu) "
                                         "(indptr has %zu entries)",
                                         (unsigned long long)i, (long long)f, (unsigned long long)full_cells,
                                         indptr.size()));
            uint64_t& word = seen[uint64_t(f) / 64];
            const uint64_t bit = uint64_t(1) << (uint64_t(f) % 64);
            if (word & bit)
                raise_value_error(format("screened_to_full_map[%llu] is %lld, which an earlier entry already holds",
                                         (unsigned long long)i, (long long)f));
            word |= bit;
        }
    }

    // Reverse neighbour lists: count (checking every entry), offsets, place.
    const uint64_t total = num_cells * k;
    std::unique_ptr<uint64_t[]> reverse_indptr(new uint64_t[num_cells + 1]());
    for (uint64_t p = 0; p < total; ++p) {
        const uint32_t e = neighbors[p];
        if (e >= num_cells) {
            ref key_repr = check(PyObject_Repr(key));
            const char* key_text = PyUnicode_AsUTF8(key_repr.get());
            if (!key_text) raise_already_set();
            raise_value_error(std::string("some nearest-neighbor indices in obsm[") + key_text +
                              "] are >= the total number of cells, " +
                              format_number((unsigned long long)num_cells, ",") +
                              ". This may happen if you subset this VivuvaVeva dataset between neighbors() and "
                              "shared_neighbors(); if so, make sure to run neighbors() after, not before, subsetting.");
        }
        ++reverse_indptr[e];
    }
    if (total == 0) raise_value_error("neighbors has 0 columns, so the reverse neighbour lists would be empty");
    {
        uint64_t running = 0;
        for (uint64_t c = 0; c < num_cells; ++c) {
            const uint64_t n = reverse_indptr[c];
            reverse_indptr[c] = running;
            running += n;
        }
        reverse_indptr[num_cells] = running;
    }
    std::unique_ptr<uint32_t[]> reverse_indices(new uint32_t[total]);
    for (uint64_t p = 0; p < total; ++p) reverse_indices[reverse_indptr[neighbors[p]]++] = uint32_t(p / k);
    for (uint64_t c = num_cells; c >= 1; --c) reverse_indptr[c] = reverse_indptr[c - 1];
    reverse_indptr[0] = 0;

    check_signals();

    const snn_input in{neighbors.data(), has_map ? map.data() : nullptr,
                       reverse_indptr.get(), reverse_indices.get(),
                       num_cells,           k,
                       min_shared,          candidate_bytes(num_cells)};
    // A cell has about (k + 1)^2 gathered entries and never more distinct
    // candidates than there are cells.
    const uint64_t reserve_size = std::min<uint64_t>((uint64_t(k) + 1) * (uint64_t(k) + 1), num_cells);
    const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, num_cells));
    int64_t* out_indptr = indptr.data();
    const uint64_t L = indptr.size();

    if (has_map) std::fill(out_indptr, out_indptr + L, int64_t(0));

    std::vector<scratch> buffers;
    if (T <= 1) {
        buffers.resize(1);
        buffers[0].prepare(num_cells, reserve_size);
        count_rows(in, 0, num_cells, out_indptr, buffers[0]);
    } else {
        buffers.resize(size_t(std::min<uint64_t>(T, uint64_t(physical_thread_cap()))));
        run_parallel_pass(num_cells, T, reserve_size, buffers,
                          [&](uint64_t b, uint64_t e, scratch& buf) { count_rows(in, b, e, out_indptr, buf); });
    }

    check_signals();
    out_indptr[0] = 0;
    for (uint64_t p = 2; p < L; ++p) out_indptr[p] += out_indptr[p - 1];
    const uint64_t nnz = uint64_t(out_indptr[L - 1]);

    uint32_t* indices_out = nullptr;
    float* data_out = nullptr;
    ref indices = new_array(nnz, "uint32", indices_out);
    ref data = new_array(nnz, "float32", data_out);

    if (T <= 1) {
        fill_rows(in, 0, num_cells, out_indptr, indices_out, data_out, buffers[0]);
    } else {
        run_parallel_pass(num_cells, T, reserve_size, buffers, [&](uint64_t b, uint64_t e, scratch& buf) {
            fill_rows(in, b, e, out_indptr, indices_out, data_out, buf);
        });
    }
    return check(PyTuple_Pack(2, indices.get(), data.get())).release();
}

void module_exec(PyObject* m) {
    {
        ref np = import("numpy");
        numpy_empty_fn = check(PyObject_GetAttrString(np.get(), "empty")).release();
    }
    ref table = capi::import_table(capi::commons_module_name());
    capi::bind_get_thread_offset(table.get());
    function_builder(m, "linkage",
                     {"neighbors", "screened_to_full_map", "indptr", "min_shared_neighbors", "neighbors_key",
                      "num_threads"})
        .impl(linkage)
        .done();
}

}  // namespace

VEXOR_DEFINE_MODULE("Shared-nearest-neighbour graph of a k-nearest-neighbour matrix.")
