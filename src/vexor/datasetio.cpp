// datasetio: parallel positioned reads of what the package's Python layer has
// located in an open data file: the bytes of large fixed-size datasets into
// the caller's arrays, chunks into memory the caller names by address, and
// variable-length strings from global heap collections, returned as an
// offsets array and a bytes array per string dataset.
//
// One call runs four parallel phases with serial steps between them:
//   A  every read whose position the arguments give (byte shares of the large
//      arrays, the chunks, the string references), references decoded;
//   B  the size field of every global heap collection the references name;
//   C  every collection read whole, walked and its strings resolved;
//   D  the strings copied into their datasets' data arrays.
// While the phases run, the process's signal wake-up descriptor is the
// interrupt channel: the calling thread runs the handlers of signals that
// arrive while the reads go on, and only a handler that raises stops the
// workers (within one read portion) and, with its exception, the call.
#include "core/interrupt.hpp"
#include "core/module.hpp"
#include "core/parallel.hpp"
#include "kernels/positioned_read.hpp"
#include "kernels/vlen_strings.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

using namespace vx;
using namespace vx::datasetio;

// numpy and the names the call uses, taken at import.
PyObject* ndarray_type = nullptr;
PyObject* numpy_zeros = nullptr;
PyObject* numpy_empty = nullptr;

// Datasets with at least this many strings have their references read in
// shares by all threads; smaller ones are read whole by one thread.
inline constexpr uint64_t large_vlen_strings = 10000;

// Physical threads worth starting: each should read at least 1 MiB or make
// 256 reads of its own (a few hundred microseconds from the page cache, well
// above the cost of waking a thread).
inline constexpr uint64_t bytes_per_thread = uint64_t(1) << 20;
inline constexpr uint64_t reads_per_thread = 256;

inline uint64_t io_threads(uint64_t bytes, uint64_t reads) {
    return std::max(threads_for_work(bytes, bytes_per_thread), threads_for_work(reads, reads_per_thread));
}

// Working arrays, always written before they are read, so left
// uninitialised. Large ones are aligned to 2 MiB and marked for transparent
// huge pages: first touching a fresh buffer of tens of megabytes otherwise
// costs as much as reading the file into it.
struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using work_array = std::unique_ptr<T[], free_deleter>;

inline constexpr size_t huge_page = size_t(1) << 21;

template <class T>
work_array<T> uninitialised(uint64_t n) {
    static_assert(std::is_trivially_default_constructible_v<T>);
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = std::max<size_t>(size_t(n) * sizeof(T), 1);
    void* p;
    if (bytes >= 2 * huge_page) {
        const size_t rounded = (bytes + huge_page - 1) & ~(huge_page - 1);
        p = std::aligned_alloc(huge_page, rounded);
        if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
    } else {
        p = std::malloc(bytes);
    }
    if (!p) throw std::bad_alloc();
    return work_array<T>(static_cast<T*>(p));
}

// A new 1-D NumPy array of `n` elements made by numpy.zeros or numpy.empty,
// and the address of its memory.
template <class T>
ref new_array(PyObject* maker, uint64_t n, const char* dtype_name, T*& data) {
    ref length = check(PyLong_FromUnsignedLongLong(n));
    ref args = check(PyTuple_Pack(1, length.get()));
    ref kwargs = check(Py_BuildValue("{s:s}", "dtype", dtype_name));
    ref array = check(PyObject_Call(maker, args.get(), kwargs.get()));
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) raise_already_set();
    data = static_cast<T*>(view.buf);
    PyBuffer_Release(&view);  // the array itself keeps the memory
    return array;
}

// The working data of one string dataset.
struct vlen_dataset {
    uint64_t n = 0;
    work_array<unsigned char> raw_references;
    work_array<uint64_t> addresses;
    work_array<uint32_t> object_indices;
    work_array<uint32_t> sorted_order;
    std::vector<uint64_t> collection_addresses;  // distinct, ascending
    std::vector<uint64_t> group_boundaries;      // collection j: sorted positions [b[j], b[j + 1])
    std::vector<uint64_t> collection_sizes;
    std::vector<uint64_t> collection_offsets;  // where each starts in the collection buffer
    uint64_t first_collection = 0;             // the dataset's first collection, numbered over all datasets
    uint64_t buffer_total = 0;
    work_array<unsigned char> collection_buffer;
    work_array<uint64_t> string_offsets;  // where each string starts in the collection buffer
    ref offsets_array, data_array;
    int64_t* offsets = nullptr;
    unsigned char* data = nullptr;

    uint64_t num_collections() const { return collection_addresses.size(); }
};

[[noreturn]] void raise_read_error(int32_t code) {
    if (code == end_of_file) raise(PyExc_EOFError, "pread() reached unexpected EOF");
    ref os = import("os");
    ref text = check(PyObject_CallMethod(os.get(), "strerror", "i", int(code)));
    const char* s = PyUnicode_AsUTF8(text.get());
    if (!s) raise_already_set();
    raise(PyExc_OSError, std::string("pread() failed: ") + s);
}

// After a phase has joined (lock held): raises the exception of a signal
// handler that stopped the phase, or else one for a read error.
void phase_done(signal_watch& signals, const std::atomic<int32_t>& error) {
    signals.raise_if_stopped();
    if (const int32_t code = error.load()) raise_read_error(code);
}

// The size of the data file, or UINT64_MAX when the descriptor is not a
// regular file or cannot be examined (its reads then fail on their own).
uint64_t file_size_of(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
    return uint64_t(st.st_size);
}

// Orders the strings by collection address (any order among equal
// addresses) and splits them into one group per distinct address. Strings
// are stored collection by collection, so the references form long runs of
// one address: the runs are sorted, not the strings.
void group_by_collection(vlen_dataset& d) {
    struct run {
        uint64_t address, first, count;
    };
    const uint64_t n = d.n;
    const uint64_t* addresses = d.addresses.get();
    std::vector<run> runs;
    for (uint64_t k = 0; k < n; ++k) {
        if (k == 0 || addresses[k] != addresses[k - 1]) runs.push_back({addresses[k], k, 0});
        ++runs.back().count;
    }
    std::sort(runs.begin(), runs.end(), [](const run& a, const run& b) { return a.address < b.address; });
    d.sorted_order = uninitialised<uint32_t>(n);
    uint32_t* order = d.sorted_order.get();
    uint64_t position = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
        if (r == 0 || runs[r].address != runs[r - 1].address) {
            d.collection_addresses.push_back(runs[r].address);
            d.group_boundaries.push_back(position);
        }
        for (uint64_t k = runs[r].first; k < runs[r].first + runs[r].count; ++k) order[position++] = uint32_t(k);
    }
    d.group_boundaries.push_back(n);
    d.addresses.reset();
}

std::string describe_collection(size_t i, uint64_t address) {
    return format("string dataset %zu: the global heap collection at file offset %llu", i,
                  (unsigned long long)address);
}

// The first (dataset, string) pair, in dataset and string order, of the
// strings that name no object of their collection, kept across threads.
struct first_unresolved {
    std::atomic<uint64_t> key{UINT64_MAX};

    void offer(uint64_t i, uint64_t k) {
        // Datasets below 2^32 and strings below 2^32: one 64-bit key orders both.
        const uint64_t candidate = (i << 32) | k;
        uint64_t current = key.load();
        while (candidate < current && !key.compare_exchange_weak(current, candidate)) {
        }
    }
};

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

// The memory of one of the caller's large arrays, held (so that it can neither
// move nor be freed) until released with the interpreter lock held.
class held_memory {
  public:
    held_memory() = default;
    held_memory(const held_memory&) = delete;
    ~held_memory() {
        if (held_) PyBuffer_Release(&view_);
    }
    // The array receives raw bytes, so it must be one writable block holding
    // no object references.
    void acquire(PyObject* array, size_t i) {
        ref dtype = check(PyObject_GetAttrString(array, "dtype"));
        ref has_object = check(PyObject_GetAttrString(dtype.get(), "hasobject"));
        if (to_bool(has_object.get()))
            raise(PyExc_TypeError, format("large_fixed_arrays[%zu] holds object references; only arrays of plain data "
                                          "can receive bytes from a file", i));
        if (PyObject_GetBuffer(array, &view_, PyBUF_WRITABLE | PyBUF_STRIDES) != 0) raise_already_set();
        held_ = true;
        if (!PyBuffer_IsContiguous(&view_, 'A'))
            raise_value_error(format("large_fixed_arrays[%zu] is not contiguous", i));
    }
    char* data() const { return static_cast<char*>(view_.buf); }
    uint64_t bytes() const { return held_ ? uint64_t(view_.len) : 0; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

PyObject* read_all_datasets(args& a) {
    const int fd = a.i32(0);
    PyObject* arrays_obj = a.obj(1);
    if (arrays_obj != Py_None && !PyList_CheckExact(arrays_obj))
        raise(PyExc_TypeError, format("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                                      "large_fixed_arrays", PyList_Type.tp_name, Py_TYPE(arrays_obj)->tp_name));
    // Requested writable, as the callers have always passed them; only read.
    const view<uint64_t> large_offsets = a.array<uint64_t>(2);
    const view<uint64_t> chunk_offsets = a.array<uint64_t>(3);
    const view<uint64_t> chunk_sizes = a.array<uint64_t>(4);
    const view<uint64_t> chunk_destinations = a.array<uint64_t>(5);
    const view<uint64_t> boundaries = a.array<uint64_t>(6);
    const view<uint64_t> vlen_offsets = a.array<uint64_t>(7);
    const view<uint64_t> vlen_counts = a.array<uint64_t>(8);
    const uint32_t length_size = a.u32(9);
    const uint32_t offset_size = a.u32(10);
    const uint32_t T = a.u32(11);

    // ---- arguments, all checked before anything is read --------------------
    for (auto [name, value] : {std::pair{"length_size", length_size}, std::pair{"offset_size", offset_size}})
        if (value != 2 && value != 4 && value != 8)
            raise_value_error(format("%s is %u but a data file's sizes are 2, 4 or 8 bytes", name, value));
    if (T == 0) raise_value_error("num_threads is 0 but at least 1 thread is needed");
    const uint64_t num_chunks = chunk_offsets.size();
    if (chunk_sizes.size() < num_chunks)
        raise_value_error(format("chunk_byte_sizes has %zu entries but chunk_file_offsets has %zu", chunk_sizes.size(),
                                 size_t(num_chunks)));
    if (chunk_destinations.size() < num_chunks)
        raise_value_error(format("chunk_destinations has %zu entries but chunk_file_offsets has %zu",
                                 chunk_destinations.size(), size_t(num_chunks)));
    if (boundaries.size() < uint64_t(T) + 1)
        raise_value_error(format("chunk_thread_boundaries has %zu entries but num_threads + 1 = %llu are needed",
                                 boundaries.size(), (unsigned long long)T + 1));
    for (uint32_t t = 0; t <= T; ++t) {
        if (boundaries[t] > num_chunks)
            raise_value_error(format("chunk_thread_boundaries[%u] is %llu but there are %llu chunks", t,
                                     (unsigned long long)boundaries[t], (unsigned long long)num_chunks));
        if (t > 0 && boundaries[t] < boundaries[t - 1])
            raise_value_error(format("chunk_thread_boundaries falls from %llu to %llu at entry %u",
                                     (unsigned long long)boundaries[t - 1], (unsigned long long)boundaries[t], t));
    }
    const size_t num_datasets = vlen_offsets.size();
    if (num_datasets > UINT32_MAX)
        raise_value_error(format("vlen_file_offsets has %zu entries but at most 4,294,967,295 string datasets are "
                                 "supported", num_datasets));
    if (vlen_counts.size() < num_datasets)
        raise_value_error(format("vlen_num_strings has %zu entries but vlen_file_offsets has %zu", vlen_counts.size(),
                                 num_datasets));
    for (size_t i = 0; i < num_datasets; ++i)
        if (vlen_counts[i] > UINT32_MAX)
            raise_value_error(format("vlen_num_strings[%zu] is %llu but a dataset holds at most 4,294,967,295 strings",
                                     i, (unsigned long long)vlen_counts[i]));

    // ---- the large arrays: their memory, held for the call ----------------
    const size_t num_large = large_offsets.size();
    std::unique_ptr<held_memory[]> large(new held_memory[num_large]);
    if (num_large > 0) {
        if (arrays_obj == Py_None) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        if (size_t(PyList_GET_SIZE(arrays_obj)) < num_large)
            raise_value_error(format("large_fixed_arrays has %zd arrays but large_fixed_file_offsets has %zu entries",
                                     PyList_GET_SIZE(arrays_obj), num_large));
        ref items = check(PyList_GetSlice(arrays_obj, 0, Py_ssize_t(num_large)));  // our own references
        auto* type = reinterpret_cast<PyTypeObject*>(ndarray_type);
        for (size_t i = 0; i < num_large; ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), Py_ssize_t(i));
            if (!PyObject_TypeCheck(item, type))
                raise(PyExc_TypeError,
                      format("%.1sCannot convert %.200s to %.200s", "", Py_TYPE(item)->tp_name, type->tp_name));
            large[i].acquire(item, i);
        }
    }

    // ---- chunks against the file's size, the last check before any read -------
    // Every chunk that a thread reads must lie inside the file: its bytes go
    // straight to the caller's address, whose memory is sized for the chunk,
    // and a size that runs past the end (any value up to 2^64 - 1) would
    // have the read write whatever the file holds after the offset. A chunk
    // past the end is what a file cut short gives (its chunk index still
    // names the missing chunks), so it raises the error of a read that found
    // the end of the file, before anything is written. Empty chunks read
    // nothing. A descriptor that is no regular file has no size to check
    // against; its reads fail on their own.
    const uint64_t file_size = file_size_of(fd);
    if (file_size != UINT64_MAX)
        for (uint64_t j = boundaries[0]; j < boundaries[T]; ++j)
            if (chunk_sizes[j] != 0 && (chunk_sizes[j] > file_size || chunk_offsets[j] > file_size - chunk_sizes[j]))
                raise_read_error(end_of_file);

    // ---- the string datasets' working data ---------------------------------
    const uint64_t ref_size = uint64_t(offset_size) + 8;
    const uint64_t header_size = heap_header_size(length_size);
    std::vector<vlen_dataset> datasets(num_datasets);
    std::vector<uint32_t> small_vlen, large_vlen;
    uint64_t total_strings = 0;
    for (size_t i = 0; i < num_datasets; ++i) {
        vlen_dataset& d = datasets[i];
        d.n = vlen_counts[i];
        if (d.n == 0) continue;
        d.raw_references = uninitialised<unsigned char>(d.n * ref_size);
        d.addresses = uninitialised<uint64_t>(d.n);
        d.object_indices = uninitialised<uint32_t>(d.n);
        (d.n >= large_vlen_strings ? large_vlen : small_vlen).push_back(uint32_t(i));
        total_strings += d.n;
    }

    // Work of phase A, for the number of threads worth starting.
    uint64_t phase_a_bytes = total_strings * ref_size, phase_a_reads = num_datasets + (boundaries[T] - boundaries[0]);
    for (size_t i = 0; i < num_large; ++i) {
        phase_a_bytes = saturating_add(phase_a_bytes, large[i].bytes());
        phase_a_reads += T;
    }
    for (uint64_t j = boundaries[0]; j < boundaries[T]; ++j) phase_a_bytes = saturating_add(phase_a_bytes, chunk_sizes[j]);

    std::atomic<int32_t> error{0};
    const bool main_thread = on_main_thread();
    interrupt_channel channel(main_thread);
    signal_watch signals(channel);

    // A read of n bytes; false when it failed or the phase must stop (a
    // handler raised, or another thread's read failed).
    auto read = [&](void* destination, uint64_t n, uint64_t file_offset) {
        return pread_all(fd, static_cast<char*>(destination), n, file_offset, error, [&] { return signals.poll(); }) &&
               error.load(std::memory_order_relaxed) == 0 && !signals.stopped();
    };
    // Runs a phase with logical threads 0 ... T - 1; the calling thread runs
    // the signal handlers at its own reads' polls and while it waits for the
    // other threads.
    auto run_phase = [&](uint64_t max_physical, auto&& body) {
        {
            nogil unlocked;
            run_team_watched(T, body, [&] { signals.poll(); }, max_physical);
        }
        phase_done(signals, error);
    };

    // ---- phase A -------------------------------------------------------------
    run_phase(io_threads(phase_a_bytes, phase_a_reads), [&](uint32_t t) {
        for (size_t i = 0; i < num_large; ++i) {
            const range r = proportional_split(large[i].bytes(), t, T);
            if (!read(large[i].data() + r.begin, r.end - r.begin, large_offsets[i] + r.begin)) return;
        }
        for (uint64_t j = boundaries[t]; j < boundaries[t + 1]; ++j)
            if (!read(reinterpret_cast<void*>(uintptr_t(chunk_destinations[j])), chunk_sizes[j], chunk_offsets[j]))
                return;
        auto read_references = [&](uint32_t i, uint64_t s, uint64_t e) {
            vlen_dataset& d = datasets[i];
            if (!read(d.raw_references.get() + s * ref_size, (e - s) * ref_size, vlen_offsets[i] + s * ref_size))
                return false;
            decode_references(d.raw_references.get(), s, e, offset_size, d.addresses.get(), d.object_indices.get());
            return true;
        };
        for (const uint32_t i : large_vlen) {
            const range r = proportional_split(datasets[i].n, t, T);
            if (!read_references(i, r.begin, r.end)) return;
        }
        const range mine = proportional_split(small_vlen.size(), t, T);
        for (uint64_t k = mine.begin; k < mine.end; ++k)
            if (!read_references(small_vlen[k], 0, datasets[small_vlen[k]].n)) return;
    });

    // ---- strings grouped by collection; their addresses checked ---------------
    // Object indices above the heap's 16-bit range name no object and do not
    // size the object tables.
    uint64_t max_object_index = 0;
    for (const vlen_dataset& d : datasets)
        for (uint64_t k = 0; k < d.n; ++k) {
            const uint64_t x = d.object_indices[k];
            if (x <= max_heap_object_index && x > max_object_index) max_object_index = x;
        }
    const uint64_t stride = max_object_index + 1;
    uint64_t num_collections = 0;
    for (size_t i = 0; i < num_datasets; ++i) {
        vlen_dataset& d = datasets[i];
        if (d.n == 0) continue;
        group_by_collection(d);
        d.first_collection = num_collections;
        num_collections += d.num_collections();
        // A collection whose header (its size field with it) the file does not
        // hold is one of a file cut short.
        for (uint64_t address : d.collection_addresses)
            if (address != 0 && (address > file_size || file_size - address < header_size))
                raise_read_error(end_of_file);
        d.collection_sizes.assign(d.num_collections(), 0);
    }

    // ---- phase B: collection sizes -------------------------------------------------
    run_phase(threads_for_work(num_collections, reads_per_thread), [&](uint32_t t) {
        for (vlen_dataset& d : datasets) {
            const range r = proportional_split(d.num_collections(), t, T);
            for (uint64_t j = r.begin; j < r.end; ++j) {
                const uint64_t address = d.collection_addresses[j];
                if (address == 0) continue;
                unsigned char field[8];
                if (!read(field, length_size, address + 8)) return;
                d.collection_sizes[j] = read_le(field, length_size);
            }
        }
    });

    // ---- collection sizes checked; where each lands in its dataset's buffer ---------
    uint64_t total_collection_bytes = 0;
    for (size_t i = 0; i < num_datasets; ++i) {
        vlen_dataset& d = datasets[i];
        const uint64_t C = d.num_collections();
        d.collection_offsets.resize(C);
        uint64_t total = 0;
        for (uint64_t j = 0; j < C; ++j) {
            const uint64_t address = d.collection_addresses[j], size = d.collection_sizes[j];
            if (address != 0) {
                if (size < header_size)
                    raise_value_error(describe_collection(i, address) +
                                      format(" has size %llu, less than its %llu-byte header", (unsigned long long)size,
                                             (unsigned long long)header_size));
                if (j + 1 < C && size > d.collection_addresses[j + 1] - address)
                    raise_value_error(describe_collection(i, address) +
                                      format(" has size %llu and overlaps the collection at file offset %llu",
                                             (unsigned long long)size, (unsigned long long)d.collection_addresses[j + 1]));
                // One that overlaps no collection after it yet runs past the
                // end is one the file was cut inside: the call ends before a
                // buffer is made for it.
                if (size > file_size - address) raise_read_error(end_of_file);
            }
            d.collection_offsets[j] = total;
            if (__builtin_add_overflow(total, size, &total))
                raise_value_error(format("string dataset %zu: its global heap collections total more than 2^64 bytes", i));
        }
        d.buffer_total = total;
        total_collection_bytes = saturating_add(total_collection_bytes, total);
    }

    // ---- the offsets arrays, collection buffers and object tables -----------------
    for (vlen_dataset& d : datasets) {
        d.offsets_array = new_array(numpy_zeros, d.n + 1, "int64", d.offsets);
        if (d.n == 0) continue;
        d.string_offsets = uninitialised<uint64_t>(d.n);
        d.collection_buffer = uninitialised<unsigned char>(d.buffer_total);
    }
    const uint64_t phase_c_threads = io_threads(total_collection_bytes, num_collections);
    const uint64_t tables = std::max<uint64_t>(1, std::min<uint64_t>({T, uint64_t(physical_thread_cap()), phase_c_threads}));
    std::vector<heap_object> object_tables(tables * stride);
    first_unresolved unresolved;

    // ---- phase C: collections read, walked and their strings resolved -------------
    run_phase(phase_c_threads, [&](uint32_t t) {
        heap_object* table = object_tables.data() + uint64_t(team_slot()) * stride;
        for (uint64_t i = 0; i < num_datasets; ++i) {
            vlen_dataset& d = datasets[i];
            const range r = proportional_split(d.num_collections(), t, T);
            for (uint64_t j = r.begin; j < r.end; ++j) {
                const uint64_t size = d.collection_sizes[j];
                if (size == 0) continue;  // address 0: its strings are empty
                const uint64_t start = d.collection_offsets[j];
                unsigned char* buffer = d.collection_buffer.get();
                if (!read(buffer + start, size, d.collection_addresses[j])) return;
                const uint64_t stamp = d.first_collection + j + 1;
                walk_collection(buffer, start, size, length_size, table, stride, stamp);
                const uint64_t k_unresolved = resolve_collection_strings(
                    d.sorted_order.get(), d.group_boundaries[j], d.group_boundaries[j + 1], d.object_indices.get(),
                    table, stride, stamp, d.offsets + 1, d.string_offsets.get());
                if (k_unresolved != UINT64_MAX) unresolved.offer(i, k_unresolved);
            }
        }
    });
    if (const uint64_t key = unresolved.key.load(); key != UINT64_MAX) {
        const size_t i = size_t(key >> 32);
        const uint64_t k = key & 0xFFFFFFFFu;
        const vlen_dataset& d = datasets[i];
        uint64_t address = 0;
        for (uint64_t j = 0; j < d.num_collections(); ++j)
            for (uint64_t s = d.group_boundaries[j]; s < d.group_boundaries[j + 1]; ++s)
                if (d.sorted_order[s] == k) address = d.collection_addresses[j];
        raise_value_error(format("string dataset %zu: string %llu names object %u of the global heap collection at "
                                 "file offset %llu, which holds no such object",
                                 i, (unsigned long long)k, d.object_indices[k], (unsigned long long)address));
    }

    // ---- offsets from lengths; data arrays sized to hold every string ----------------
    uint64_t total_string_bytes = 0;
    for (size_t i = 0; i < num_datasets; ++i) {
        vlen_dataset& d = datasets[i];
        int64_t* o = d.offsets;
        for (uint64_t k = 1; k <= d.n; ++k)
            if (__builtin_add_overflow(o[k], o[k - 1], &o[k]))
                raise_value_error(format("string dataset %zu: its strings total more than 2^63 bytes", i));
        d.data_array = new_array(numpy_empty, uint64_t(o[d.n]), "uint8", d.data);
        total_string_bytes = saturating_add(total_string_bytes, uint64_t(o[d.n]));
    }

    // ---- phase D: strings copied into the data arrays ----------------------------------
    if (num_datasets > 0) {
        nogil unlocked;
        run_team(
            T,
            [&](uint32_t t) {
                for (vlen_dataset& d : datasets) {
                    const range r = proportional_split(d.n, t, T);
                    for (uint64_t k = r.begin; k < r.end; ++k) {
                        const int64_t length = d.offsets[k + 1] - d.offsets[k];
                        if (length != 0)
                            std::memcpy(d.data + d.offsets[k], d.collection_buffer.get() + d.string_offsets[k],
                                        size_t(length));
                    }
                }
            },
            std::max(threads_for_work(total_string_bytes, uint64_t(1) << 20), threads_for_work(total_strings, 1 << 16)));
    }

    channel.close();
    ref output_offsets = check(PyList_New(Py_ssize_t(num_datasets)));
    ref output_data = check(PyList_New(Py_ssize_t(num_datasets)));
    for (size_t i = 0; i < num_datasets; ++i) {
        PyList_SET_ITEM(output_offsets.get(), Py_ssize_t(i), datasets[i].offsets_array.release());
        PyList_SET_ITEM(output_data.get(), Py_ssize_t(i), datasets[i].data_array.release());
    }
    return check(PyTuple_Pack(2, output_offsets.get(), output_data.get())).release();
}

void module_exec(PyObject* m) {
    interrupt_imports();
    ref numpy = import("numpy");
    ndarray_type = check(PyObject_GetAttrString(numpy.get(), "ndarray")).release();
    numpy_zeros = check(PyObject_GetAttrString(numpy.get(), "zeros")).release();
    numpy_empty = check(PyObject_GetAttrString(numpy.get(), "empty")).release();
    function_builder(m, "read_all_datasets",
                     {"fd", "large_fixed_arrays", "large_fixed_file_offsets", "chunk_file_offsets", "chunk_byte_sizes",
                      "chunk_destinations", "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings",
                      "length_size", "offset_size", "num_threads"})
        .impl(read_all_datasets)
        .done();
}

}  // namespace

VEXOR_DEFINE_MODULE("Parallel positioned reads of arrays, chunks and variable-length strings of a data file.")
