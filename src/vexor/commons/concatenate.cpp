// Parallel concatenation of NumPy arrays along their first axis
// (`concatenate_dense`, interruptible through the interrupt channel) and of
// the offset arrays of CSR matrices stacked on top of each other
// (`concatenate_indptrs_int32`, `concatenate_indptrs_int64`).
//
// The copy is divided into 64-byte chunks numbered globally in list order
// (no chunk spans two arrays); thread t of T takes the chunks
// [t * total / T, (t + 1) * total / T) and moves its part of each array it
// touches with one copy.
#include "../commons.hpp"
#include "../core/checks.hpp"
#include "../core/interrupt.hpp"
#include "../core/parallel.hpp"
#include "arrays.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

using namespace vx;
using namespace vx::commons;

// Chunk counts of the arrays of one call and the global number of each
// array's first chunk.
struct chunk_plan {
    std::vector<uint64_t> count, offset;
    uint64_t total = 0;

    void add(uint64_t chunks) {
        offset.push_back(total);
        count.push_back(chunks);
        total += chunks;
    }
    // The first array whose chunks reach past `chunk` (arrays without chunks
    // are passed over).
    size_t first_array(uint64_t chunk) const {
        size_t lo = 0, hi = count.size();
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (offset[mid] + count[mid] > chunk) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    }
};

// Walks the chunks [begin, end): step(k, first_local_chunk, num_chunks) once
// per array touched, then after(prev_chunk, current_chunk); a true result of
// `after` stops the walk. Returns the chunk reached.
template <class Step, class After>
uint64_t walk_chunks(const chunk_plan& plan, uint64_t begin, uint64_t end, Step&& step, After&& after) {
    if (begin >= end) return end;
    size_t k = plan.first_array(begin);
    uint64_t current = begin;
    while (current < end) {
        const uint64_t local = current - plan.offset[k];
        const uint64_t num_chunks = std::min(plan.count[k] - local, end - current);
        step(k, local, num_chunks);
        const uint64_t prev = current;
        current += num_chunks;
        if (after(prev, current)) break;
        ++k;
    }
    return current;
}

inline constexpr auto never_stop = [](uint64_t, uint64_t) { return false; };

// New references to the list's items, so that the call does not depend on
// the list staying unchanged.
std::vector<ref> list_items(PyObject* list) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) raise_value_error("arrays is empty: there is nothing to concatenate");
    std::vector<ref> items;
    items.reserve(size_t(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyList_GET_ITEM(list, k);
        Py_INCREF(item);
        items.emplace_back(item);
    }
    return items;
}

// ============================================================================
// concatenate_dense
// ============================================================================

// NumPy's C-level array description (`__array_struct__`).
struct numpy_array_struct {
    int two;
    int nd;
    char typekind;
    int itemsize;
    int flags;
    Py_intptr_t* shape;
    Py_intptr_t* strides;
    void* data;
    PyObject* descr;
};

struct array_layout {
    char* data;
    int ndim;
    uint64_t rows, cols, elements;
    bool c_contiguous;
};

array_layout layout_of(PyObject* array) {
    ref capsule = check(PyObject_GetAttrString(array, "__array_struct__"));
    auto* s = static_cast<numpy_array_struct*>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!s) raise_already_set();
    if (s->two != 2) raise(PyExc_ValueError, "unexpected NumPy array description");
    array_layout l{static_cast<char*>(s->data), s->nd, 1, 1, 1, true};
    for (int d = 0; d < s->nd; ++d) l.elements *= uint64_t(s->shape[d]);
    // C order: each stride is the size of one step along that axis (axes of
    // length 1 may have any stride; an empty array is contiguous).
    if (s->strides && l.elements > 0) {
        Py_intptr_t step = s->itemsize;
        for (int d = s->nd - 1; d >= 0; --d) {
            if (s->shape[d] != 1 && s->strides[d] != step) l.c_contiguous = false;
            step *= s->shape[d];
        }
    }
    if (s->nd >= 1) l.rows = uint64_t(s->shape[0]);
    if (s->nd >= 2) l.cols = uint64_t(s->shape[1]);
    return l;
}

inline constexpr uint64_t serial_segment = uint64_t(1) << 25;  // 32 MiB between signal checks
inline constexpr int poll_block_shift = 19;                    // 2^19 chunks = 32 MiB (see the parallel copy)

PyObject* concatenate_dense(args& a) {
    uint32_t num_threads = a.u32(1);
    PyObject* list = list_argument(a.obj(0), none_not_subscriptable);
    std::vector<ref> items = list_items(list);
    const size_t num_arrays = items.size();
    const uint32_t itemsize = to_u32(check(PyObject_GetAttrString(items[0].get(), "itemsize")).get());
    const bool main_thread = on_main_thread();
    // One thread and no thread both mean a serial copy.
    if (num_threads == 0) num_threads = 1;

    // The copy moves raw bytes, so every array must be a C-contiguous NumPy
    // array of the first one's element type (holding no object references),
    // dimensionality and column count.
    std::vector<const char*> source(num_arrays);
    std::vector<uint64_t> byte_count(num_arrays);
    ref first_dtype;
    int ndim = 0;
    uint64_t cols = 0, total_rows = 0;
    for (size_t k = 0; k < num_arrays; ++k) {
        PyObject* item = items[k].get();
        require_ndarray(item);
        ref dtype = check(PyObject_GetAttrString(item, "dtype"));
        array_layout l = layout_of(item);
        if (k == 0) {
            ref has_object = check(PyObject_GetAttrString(dtype.get(), "hasobject"));
            if (to_bool(has_object.get())) {
                ref text = check(PyObject_Str(dtype.get()));
                raise(PyExc_TypeError, format("arrays[0] has element type %s, which holds object references; "
                                              "only arrays of plain data can be concatenated",
                                              PyUnicode_AsUTF8(text.get())));
            }
            if (l.ndim != 1 && l.ndim != 2)
                raise_value_error(format("arrays[0] has %d dimensions (expected 1 or 2)", l.ndim));
            first_dtype = std::move(dtype);
            ndim = l.ndim;
            cols = l.cols;
        } else {
            int same = PyObject_RichCompareBool(dtype.get(), first_dtype.get(), Py_EQ);
            if (same < 0) raise_already_set();
            if (!same) {
                ref got = check(PyObject_Str(dtype.get()));
                ref expected = check(PyObject_Str(first_dtype.get()));
                raise_value_error(format("arrays[%zu] has element type %s but arrays[0] has %s", k,
                                         PyUnicode_AsUTF8(got.get()), PyUnicode_AsUTF8(expected.get())));
            }
            if (l.ndim != ndim)
                raise_value_error(format("arrays[%zu] has %d dimensions but arrays[0] has %d", k, l.ndim, ndim));
            if (ndim == 2 && l.cols != cols)
                raise_value_error(format("arrays[%zu] has %llu columns but arrays[0] has %llu", k,
                                         (unsigned long long)l.cols, (unsigned long long)cols));
        }
        if (!l.c_contiguous) raise_value_error(format("arrays[%zu] is not C contiguous", k));
        source[k] = l.data;
        byte_count[k] = l.elements * itemsize;
        total_rows += l.rows;
    }

    ref shape = ndim == 1 ? check(Py_BuildValue("(K)", (unsigned long long)total_rows))
                          : check(Py_BuildValue("(KK)", (unsigned long long)total_rows, (unsigned long long)cols));
    ref output = numpy_empty(shape.get(), first_dtype.get());
    char* out = layout_of(output.get()).data;

    if (num_threads == 1) {
        uint64_t position = 0;
        for (size_t k = 0; k < num_arrays; ++k) {
            for (uint64_t done = 0; done < byte_count[k];) {
                const uint64_t n = std::min(byte_count[k] - done, serial_segment);
                std::memcpy(out + position + done, source[k] + done, n);
                done += n;
                check_signals();
            }
            position += byte_count[k];
        }
        return output.release();
    }

    chunk_plan plan;
    std::vector<uint64_t> byte_offset(num_arrays);
    uint64_t bytes_before = 0;
    for (size_t k = 0; k < num_arrays; ++k) {
        byte_offset[k] = bytes_before;
        bytes_before += byte_count[k];
        plan.add((byte_count[k] + 63) / 64);
    }
    if (plan.total == 0) return output.release();
    const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, plan.total));
    auto copy = [&](size_t k, uint64_t local, uint64_t num_chunks) {
        const uint64_t from = 64 * local;
        const uint64_t n = std::min(64 * num_chunks, byte_count[k] - from);
        std::memcpy(out + byte_offset[k] + from, source[k] + from, n);
    };

    // A thread moves its part of each array it touches with one copy, however
    // large, and polls the call's signals only between copies: after a copy
    // that reaches or crosses a multiple of 2^19 chunks (32 MiB) in the
    // global chunk numbering. So it polls at most once per array, never
    // inside a copy, and not at all when none of its copies crosses such a
    // multiple. The calling thread runs the handlers at its polls and, once
    // its own part is done, every few milliseconds while it waits for the
    // others, so a handler that returns lets the copy go on. One that raises
    // stops every thread at its next poll, and its exception ends the call.
    interrupt_channel channel(main_thread);
    signal_watch signals(channel);
    {
        nogil unlocked;
        run_team_watched(
            T,
            [&](uint32_t t) {
                const range r = proportional_split(plan.total, t, T);
                walk_chunks(plan, r.begin, r.end, copy, [&](uint64_t prev, uint64_t current) {
                    return (prev >> poll_block_shift) != (current >> poll_block_shift) && signals.poll();
                });
            },
            [&] { signals.poll(); });
    }
    channel.close();
    signals.raise_if_stopped();
    return output.release();
}

// ============================================================================
// concatenate_indptrs_int32 / concatenate_indptrs_int64
// ============================================================================

// Entry k of the result past the leading 0 comes from array j's entry
// i + 1 plus the stored-entry count of the arrays before j.
template <class I>
PyObject* concatenate_indptrs(args& a) {
    using U = std::make_unsigned_t<I>;
    uint32_t num_threads = a.u32(1);
    PyObject* list = list_argument(a.obj(0), none_has_no_len);
    std::vector<ref> items = list_items(list);
    const size_t num_arrays = items.size();
    if (num_threads == 0) num_threads = 1;

    std::unique_ptr<buffer[]> buffers(new buffer[num_arrays]);
    std::vector<const I*> source(num_arrays);
    std::vector<uint64_t> element_count(num_arrays), element_offset(num_arrays);
    std::vector<I> nnz_offset(num_arrays);
    __int128 total_nnz = 0;
    uint64_t total_elements = 0;
    for (size_t k = 0; k < num_arrays; ++k) {
        PyObject* item = items[k].get();
        require_ndarray(item);
        buffer& b = buffers[k];
        b.acquire(item, 1, false);
        b.check_type({dtype_v<I>}, c_name<I>());
        b.check_c_contiguous();
        std::string name = format("arrays[%zu]", k);
        view<const I> v = b.as_view<const I>(name.c_str());
        if (v.size() == 0) {
            // NumPy's own error for reading the last entry of an empty array.
            ref index = check(PyLong_FromLong(-1));
            check(PyObject_GetItem(item, index.get()));
            raise(PyExc_IndexError, format("arrays[%zu] has no entries", k));
        }
        source[k] = v.data() + 1;
        element_count[k] = v.size() - 1;
        element_offset[k] = total_elements;
        total_elements += element_count[k];
        nnz_offset[k] = I(total_nnz);
        total_nnz += v[v.size() - 1];
        if (total_nnz < 0)
            raise(PyExc_OverflowError, format("can't convert negative value to %s", c_name<U>()));
        if (total_nnz > std::numeric_limits<I>::max())
            raise(PyExc_OverflowError, format("value too large to convert to %s", c_name<I>()));
        // Offsets that fall (or start below 0) would give a result that is
        // no offsets array.
        check_offsets(v.data(), v.size() - 1, 1, name.c_str());
    }

    ref length = check(PyLong_FromUnsignedLongLong(total_elements + 1));
    ref dtype = check(PyUnicode_FromString(sizeof(I) == 4 ? "int32" : "int64"));
    ref output = numpy_empty(length.get(), dtype.get());
    buffer out_buffer;
    out_buffer.acquire(output.get(), 1, true);
    I* out = out_buffer.as_view<I>().data();
    out[0] = 0;

    // The shifted additions are done unsigned, so that they wrap instead of
    // overflowing for entries beyond an array's last one.
    auto copy = [&](size_t k, uint64_t first, uint64_t count) {
        const I* src = source[k] + first;
        I* dst = out + 1 + element_offset[k] + first;
        if (k == 0) {
            std::memcpy(dst, src, count * sizeof(I));
        } else {
            const U shift = U(nnz_offset[k]);
            for (uint64_t i = 0; i < count; ++i) dst[i] = I(U(src[i]) + shift);
        }
    };

    if (num_threads == 1) {
        for (size_t k = 0; k < num_arrays; ++k) copy(k, 0, element_count[k]);
        return output.release();
    }

    constexpr uint64_t chunk_size = 64 / sizeof(I);
    chunk_plan plan;
    for (size_t k = 0; k < num_arrays; ++k) plan.add((element_count[k] + chunk_size - 1) / chunk_size);
    if (plan.total == 0) return output.release();
    const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, plan.total));
    {
        nogil unlocked;
        run_team(T, [&](uint32_t t) {
            range r = proportional_split(plan.total, t, T);
            walk_chunks(
                plan, r.begin, r.end,
                [&](size_t k, uint64_t local, uint64_t num_chunks) {
                    const uint64_t first = chunk_size * local;
                    copy(k, first, std::min(chunk_size * num_chunks, element_count[k] - first));
                },
                never_stop);
        });
    }
    return output.release();
}

void add_concatenate(PyObject* m) {
    function_builder(m, "concatenate_dense", {"arrays", "num_threads"}).impl(concatenate_dense).done();
    function_builder(m, "concatenate_indptrs_int32", {"arrays", "num_threads"})
        .impl(concatenate_indptrs<int32_t>)
        .done();
    function_builder(m, "concatenate_indptrs_int64", {"arrays", "num_threads"})
        .impl(concatenate_indptrs<int64_t>)
        .done();
}

VEXOR_MODULE_PART(8, add_concatenate);

// The interrupt channel's Python names are looked up at import, so that a
// missing one fails the import.
VEXOR_MODULE_PART(1, [](PyObject*) { interrupt_imports(); });

}  // namespace
