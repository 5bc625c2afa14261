// _capi_probe: a test-only module. At import it binds the C-level table of the
// commons of its own level exactly as an importing module does, and offers
// thin Python wrappers around every bound entry, plus the binder itself run
// against any table, so tests reach the native entries and the binder's texts.
// The wrappers check array sizes against the sizes they pass on, so no call
// reaches outside the arrays it was given.
#include "commons.hpp"
#include "core/parallel.hpp"

#include <climits>
#include <cstdlib>

namespace {

using namespace vx;

// ---- the binder, against any table -------------------------------------------------------

struct entry_desc {
    const char* name;
    const char* sig;
    // Besides sizing the result, this count picks the branch in py_bind: 0 binds one pointer, 2
    // goes with capi::index_types, and whatever else is left goes with capi::bin_count_types and
    // four slots. A row with a new count therefore needs its own branch there.
    int specialisations;  // 0: plain; otherwise the number of element types
};
// One row per table entry, pairing its name with the signature text the binder is given. Heap pops
// and sorts share one signature, as do the two float generators, so a change to a shared constant
// affects several rows.
const entry_desc entries[] = {
    {"norm", capi::norm_sig, 0},
    {"random_normal", capi::random_float_sig, 0},
    {"random_uniform", capi::random_float_sig, 0},
    {"get_thread_offset", capi::get_thread_offset_sig, 2},
    {"srand", capi::srand_sig, 0},
    {"rand", capi::rand_sig, 0},
    {"randint", capi::randint_sig, 0},
    {"bin_count_nogil", capi::bin_count_nogil_sig, 4},
    {"get_thread_offsets", capi::get_thread_offsets_sig, 2},
    {"sgemm", capi::sgemm_sig, 0},
    {"sgemv", capi::sgemv_sig, 0},
    {"partial_distances", capi::partial_distances_sig, 0},
    {"max_heap_pop", capi::heap_pop_sig, 0},
    {"max_heap_sort", capi::heap_pop_sig, 0},
    {"min_heap_pop", capi::heap_pop_sig, 0},
    {"min_heap_sort", capi::heap_pop_sig, 0},
    {"max_heap_replace_top", capi::heap_replace_top_sig, 0},
    {"min_heap_replace_top", capi::heap_replace_top_sig, 0},
};

// Linear search that returns a reference into the static table, so the result stays valid after
// the caller's name string is gone. An unknown name ends in a ValueError and never in a fallback
// entry.
const entry_desc& find_entry(const char* name) {
    for (const entry_desc& e : entries)
        if (std::strcmp(e.name, name) == 0) return e;
    raise_value_error(format("unknown entry %s", name));
}

// The UTF-8 buffer belongs to the Python string, so its text is copied into a std::string that the
// caller owns. The copy is built from a plain char pointer and so ends at the first NUL character.
std::string text_arg(args& a, int i) {
    const char* s = PyUnicode_AsUTF8(a.obj(i));
    if (!s) raise_already_set();
    return s;
}

ref address_list(void* const* p, size_t n) {
    ref out = check(PyList_New(Py_ssize_t(n)));
    // PyList_SET_ITEM takes over the reference it is given, which is why each new integer is
    // released from its ref instead of being dropped at the end of the step.
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.get(), Py_ssize_t(i), check(PyLong_FromVoidPtr(p[i])).release());
    return out;
}

// bind(table, module_name, name) -> [address] for a plain entry, or the
// addresses of all specialisations in index order; raises what an importer
// would raise. Binds into local pointers: the module's own stay as bound.
PyObject* py_bind(args& a) {
    PyObject* table = a.obj(0);
    const std::string module_name = text_arg(a, 1);
    const std::string name = text_arg(a, 2);
    const entry_desc& e = find_entry(name.c_str());
    if (e.specialisations == 0) {
        // The pointer starts as null and is filled by the binder, and the result is a list even
        // for one address, so callers handle plain and specialised entries alike.
        void* p = nullptr;
        capi::bind(table, module_name, e.name, e.sig, p);
        return address_list(&p, 1).release();
    }
    // The slots of p, the type list and the length given to address_list must agree: two index
    // types fill two slots, and the four bin count types below fill four.
    if (e.specialisations == 2) {
        void* p[2];
        capi::bind_specialised(table, module_name, e.name, e.sig, capi::index_types, p);
        return address_list(p, 2).release();
    }
    void* p[4];
    capi::bind_specialised(table, module_name, e.name, e.sig, capi::bin_count_types, p);
    return address_list(p, 4).release();
}

// The temporary string lives until the end of the full expression, and sig points into the static
// table, so nothing dangles while the Python string is made.
PyObject* py_signature(args& a) { return PyUnicode_FromString(find_entry(text_arg(a, 0).c_str()).sig); }

PyObject* py_scipy_signatures(args&) {
    return Py_BuildValue("(ss)", capi::scipy_sgemm_sig, capi::scipy_sgemv_sig);
}

// capsule(address, name): a table value as an exporter makes it. The name
// must outlive the capsule: it is held as the capsule's context and freed by
// its destructor.
void free_capsule_name(PyObject* capsule) { std::free(PyCapsule_GetContext(capsule)); }

PyObject* py_capsule(args& a) {
    void* p = PyLong_AsVoidPtr(a.obj(0));
    // PyLong_AsVoidPtr returns null both for the integer 0 and for a failure, so only the error
    // indicator tells them apart. Address 0 passes this test and is then refused by PyCapsule_New,
    // which does not accept a null pointer.
    if (!p && PyErr_Occurred()) raise_already_set();
    const std::string name = text_arg(a, 1);
    // A capsule stores the pointer to its name, not a copy of the text, and the std::string dies
    // on return. The name is therefore duplicated on the C heap, to match the std::free in the
    // destructor.
    char* kept = strdup(name.c_str());
    if (!kept) throw std::bad_alloc();
    PyObject* capsule = PyCapsule_New(p, kept, free_capsule_name);
    if (!capsule || PyCapsule_SetContext(capsule, kept) < 0) {
        // With no capsule made, no destructor will run, so the duplicated name has to be released
        // by hand.
        if (!capsule) std::free(kept);
        Py_XDECREF(capsule);
        raise_already_set();
    }
    return capsule;
}

PyObject* py_capsule_name(args& a) {
    const char* name = PyCapsule_GetName(a.obj(0));
    // Null means either a capsule without a name or an object that is no valid capsule. Only the
    // second sets an exception, so the first can be reported as None.
    if (!name) {
        if (PyErr_Occurred()) raise_already_set();
        Py_RETURN_NONE;
    }
    return PyUnicode_FromString(name);
}

PyObject* py_capsule_address(args& a) {
    PyObject* cap = a.obj(0);
    const char* name = PyCapsule_GetName(cap);
    if (!name && PyErr_Occurred()) raise_already_set();
    // PyCapsule_GetPointer insists that the name it is given matches the capsule's own. Passing
    // back the name just read satisfies that for any capsule, including a nameless one, where null
    // matches null.
    void* p = PyCapsule_GetPointer(cap, name);
    if (!p) raise_already_set();
    return PyLong_FromVoidPtr(p);
}

// The addresses this module bound at import, by table key.
PyObject* py_bound(args&) {
    ref d = check(PyDict_New());
    // PyDict_SetItemString takes its own reference to the value, unlike the list macro in
    // address_list, so v keeps its reference and drops it when the lambda returns.
    auto put = [&](const std::string& key, void* p) {
        ref v = check(PyLong_FromVoidPtr(p));
        if (PyDict_SetItemString(d.get(), key.c_str(), v.get()) < 0) raise_already_set();
    };
    put("norm", (void*)capi::norm_fn);
    put("random_normal", (void*)capi::random_normal_fn);
    put("random_uniform", (void*)capi::random_uniform_fn);
    put("srand", (void*)capi::srand_fn);
    put("rand", (void*)capi::rand_fn);
    put("randint", (void*)capi::randint_fn);
    put("sgemm", (void*)capi::sgemm_fn);
    put("sgemv", (void*)capi::sgemv_fn);
    put("partial_distances", (void*)capi::partial_distances_fn);
    put("max_heap_pop", (void*)capi::max_heap_pop_fn);
    put("max_heap_sort", (void*)capi::max_heap_sort_fn);
    put("min_heap_pop", (void*)capi::min_heap_pop_fn);
    put("min_heap_sort", (void*)capi::min_heap_sort_fn);
    put("max_heap_replace_top", (void*)capi::max_heap_replace_top_fn);
    put("min_heap_replace_top", (void*)capi::min_heap_replace_top_fn);
    // Specialised entries have one key per element type, built by typed_key, and slot i of each
    // pointer array belongs to index_types[i]. There is no line for bin_count_nogil because
    // module_exec does not bind it; py_bind can still reach it.
    for (int i = 0; i < 2; ++i) {
        put(capi::typed_key("get_thread_offset", capi::index_types[i]), (void*)capi::get_thread_offset_fns[i]);
        put(capi::typed_key("get_thread_offsets", capi::index_types[i]), (void*)capi::get_thread_offsets_fns[i]);
    }
    return d.release();
}

// ---- thread work split ----------------------------------------------------------------------

template <class I>
void check_split_args(const view<const I>& indptr, uint32_t num_threads) {
    // A single entry is enough: it describes a matrix with no rows. An empty array is refused
    // because there is then not even a start offset to read.
    if (indptr.size() < 1) raise_value_error("indptr must hold at least one entry");
    if (num_threads < 1) raise_value_error("num_threads must be at least 1");
}

template <class I>
PyObject* py_get_thread_offset(args& a) {
    auto indptr = a.array<const I>(0);
    const uint32_t thread_index = a.u32(1), num_threads = a.u32(2);
    // This check comes first so that a num_threads of 0 gets its own message, and not the one
    // about thread_index, which no index could satisfy.
    check_split_args(indptr, num_threads);
    if (thread_index >= num_threads)
        raise_value_error(format("thread_index %u must be below num_threads %u", thread_index, num_threads));
    auto [start, end] = capi::get_thread_offset<I>(indptr.data(), indptr.size(), thread_index, num_threads);
    return Py_BuildValue("(II)", start, end);
}

template <class I>
PyObject* py_get_thread_offsets(args& a) {
    auto indptr = a.array<const I>(0);
    auto offsets = a.array<uint32_t>(1);
    const uint32_t num_threads = a.u32(2);
    check_split_args(indptr, num_threads);
    // The count is widened before 1 is added. In 32 bits, 4294967295 + 1 would wrap to 0 and even
    // an empty array would pass. For 4 threads the array needs 5 entries.
    if (offsets.size() < uint64_t(num_threads) + 1)
        raise_value_error(format("thread_offsets has %zu entries but num_threads + 1 is %llu", offsets.size(),
                                 (unsigned long long)num_threads + 1));
    capi::get_thread_offsets<I>(indptr.data(), indptr.size(), offsets.data(), num_threads);
    return none();
}

// Every logical thread of one region of num_threads threads calls
// get_thread_offset at once and writes its range to ranges[2t], ranges[2t+1].
template <class I>
PyObject* py_get_thread_offset_in_team(args& a) {
    auto indptr = a.array<const I>(0);
    auto ranges = a.array<uint32_t>(1);
    const uint32_t num_threads = a.u32(2);
    check_split_args(indptr, num_threads);
    // Widening comes before the doubling for the same reason: 2147483648 threads times 2 would be
    // 0 in 32 bits.
    if (ranges.size() < 2 * uint64_t(num_threads))
        raise_value_error(format("ranges has %zu entries but 2 * num_threads is %llu", ranges.size(),
                                 2ULL * num_threads));
    {
        // The interpreter lock is released only within this block, so the lambda must touch plain
        // memory and no Python objects. The block closes before none() is reached.
        nogil unlocked;
        run_team(num_threads, [&](uint32_t t) {
            auto [start, end] = capi::get_thread_offset<I>(indptr.data(), indptr.size(), t, num_threads);
            // Each logical thread writes only its own pair, for example thread 3 writes positions
            // 6 and 7, so the threads need no locking between them.
            ranges[2 * size_t(t)] = start;
            ranges[2 * size_t(t) + 1] = end;
        });
    }
    return none();
}

// ---- random numbers -----------------------------------------------------------------------

uint64_t* state_arg(args& a, int i) {
    auto s = a.array<uint64_t>(i);
    // The generator state is one 64-bit word. The caller gets a pointer to that element and no
    // length, so the size has to be settled before the pointer is handed out.
    if (s.size() != 1) raise_value_error(format("rng_state has %zu entries but must have 1", s.size()));
    return s.data();
}

PyObject* py_srand(args& a) { return PyLong_FromUnsignedLongLong(capi::srand_fn(a.u64(0))); }
PyObject* py_rand(args& a) { return PyLong_FromUnsignedLong(capi::rand_fn(state_arg(a, 0))); }
PyObject* py_randint(args& a) {
    // The bound comes before the state in the argument list, while the other generator wrappers
    // take the state first. The indices must follow the parameter names registered in module_exec.
    const uint32_t n = a.u32(0);
    return PyLong_FromUnsignedLong(capi::randint_fn(n, state_arg(a, 1)));
}
PyObject* py_random_uniform(args& a) { return PyFloat_FromDouble(capi::random_uniform_fn(state_arg(a, 0))); }
PyObject* py_random_normal(args& a) { return PyFloat_FromDouble(capi::random_normal_fn(state_arg(a, 0))); }

// Fill an output array with consecutive draws from one stream.
PyObject* py_draw_rand(args& a) {
    uint64_t* s = state_arg(a, 0);
    auto out = a.array<uint32_t>(1);
    // The same state pointer goes into each draw, so out[i] holds the draw that follows out[i -
    // 1]. An empty output array makes no draws and leaves the state as it was.
    for (auto& v : out) v = capi::rand_fn(s);
    return none();
}
PyObject* py_draw_randint(args& a) {
    const uint32_t n = a.u32(0);
    uint64_t* s = state_arg(a, 1);
    auto out = a.array<uint32_t>(2);
    // The bound n stays fixed for the whole array, so the result matches calling randint once per
    // entry with the same state.
    for (auto& v : out) v = capi::randint_fn(n, s);
    return none();
}
PyObject* py_draw_uniform(args& a) {
    uint64_t* s = state_arg(a, 0);
    auto out = a.array<float>(1);
    for (auto& v : out) v = capi::random_uniform_fn(s);
    return none();
}
PyObject* py_draw_normal(args& a) {
    uint64_t* s = state_arg(a, 0);
    auto out = a.array<float>(1);
    for (auto& v : out) v = capi::random_normal_fn(s);
    return none();
}

// ---- heaps ------------------------------------------------------------------------------------

struct heap_args {
    // Bare pointers without lengths: they are only made by heap_arrays, after it has compared both
    // arrays with the number of entries the call needs.
    uint32_t* indices;
    float* distances;
};
// Reads arguments 0 and 1, so each heap function must list indices and distances first. Longer
// arrays are accepted, and the heap then occupies the leading entries.
heap_args heap_arrays(args& a, uint64_t needed) {
    auto indices = a.array<uint32_t>(0);
    auto distances = a.array<float>(1);
    if (indices.size() < needed || distances.size() < needed)
        raise_value_error(format("indices has %zu and distances %zu entries but the heap needs %llu", indices.size(),
                                 distances.size(), (unsigned long long)needed));
    return {indices.data(), distances.data()};
}
uint32_t heap_size_arg(args& a, int i) {
    const uint32_t heap_size = a.u32(i);
    // The largest size let through is 2147483647. Twice a heap position plus 2 then still fits in
    // 32 bits: the last position is 2147483646, which gives 4294967294.
    if (heap_size >= (1u << 31)) raise_value_error(format("heap_size %u must be below 2^31", heap_size));
    return heap_size;
}

// Fn is the address of the pointer variable, not the function itself. The variable is filled at
// import, so its value cannot be a template argument, but its address can, and it is read again at
// each call.
template <capi::heap_pop_t* Fn, bool NeedsOne>
PyObject* py_heap_pop(args& a) {
    const uint32_t heap_size = heap_size_arg(a, 2);
    // The two pops are registered with NeedsOne true, since there is nothing to take from an empty
    // heap. The two sorts use false and accept a size of 0.
    if (NeedsOne && heap_size < 1) raise_value_error("heap_size must be at least 1");
    heap_args h = heap_arrays(a, heap_size);
    (*Fn)(h.indices, h.distances, heap_size);
    return none();
}
template <capi::heap_replace_top_t* Fn>
PyObject* py_heap_replace_top(args& a) {
    const uint32_t index = a.u32(2);
    const float distance = a.f32(3);
    const uint32_t heap_size = heap_size_arg(a, 4);
    // A heap_size of 0 still demands one entry in both arrays, so position 0 exists whatever the
    // size; a heap_size of 5 demands 5.
    heap_args h = heap_arrays(a, std::max<uint32_t>(heap_size, 1));
    (*Fn)(h.indices, h.distances, index, distance, heap_size);
    return none();
}

// ---- dense products and distances ----------------------------------------------------------

PyObject* py_norm(args& a) {
    auto x = a.array<const float>(0);
    return PyFloat_FromDouble(capi::norm(x.data(), x.size()));
}

// The length checked is in UTF-8 bytes, so a single character outside ASCII, which takes two bytes
// or more, is refused along with empty and longer strings. The one byte returned is therefore
// plain ASCII.
char char_arg(args& a, int i) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(a.obj(i), &n);
    if (!s) raise_already_set();
    if (n != 1) raise_value_error("expected a one-character string");
    return s[0];
}
// Everything except N and n counts as transposed, so T and C give the same shape. The answer only
// serves the size checks; the letter itself goes to BLAS unchanged.
bool transposed(char t) { return !(t == 'N' || t == 'n'); }

// Elements a column-major rows x cols matrix with leading dimension ld spans;
// BLAS touches nothing when a dimension is not positive or ld is illegal.
int64_t matrix_span(int64_t rows, int64_t cols, int64_t ld) {
    if (rows <= 0 || cols <= 0 || ld < rows) return 0;
    // The last column needs only its rows, not a full ld. For 3 rows, 4 columns and ld 5 this is 5
    // * 3 + 3 = 18, not 20. The 64-bit type matters, since the product of two int values can
    // exceed 32 bits.
    return ld * (cols - 1) + rows;
}
int64_t vector_span(int64_t len, int64_t inc) {
    if (len <= 0 || inc == 0) return 0;
    // A negative step walks the same elements from the far end, so only its size counts: 4
    // elements with step -2 span 1 + 3 * 2 = 7. A step of 0 is illegal in BLAS and gives 0 above.
    return 1 + (len - 1) * std::llabs(inc);
}
void require_span(const char* name, size_t have, int64_t need) {
    // The size is made signed so that both sides compare as int64_t. A need of 0, which the span
    // functions give for empty or illegal shapes, lets even an empty array through.
    if (int64_t(have) < need)
        raise_value_error(format("%s has %zu elements but the call reaches %lld", name, have, (long long)need));
}

PyObject* py_sgemm(args& a) {
    const char transa = char_arg(a, 0), transb = char_arg(a, 1);
    const int m = a.i32(2), n = a.i32(3), k = a.i32(4);
    const float alpha = a.f32(5);
    auto A = a.array<const float>(6);
    const int lda = a.i32(7);
    auto B = a.array<const float>(8);
    const int ldb = a.i32(9);
    const float beta = a.f32(10);
    auto C = a.array<float>(11);
    const int ldc = a.i32(12);
    // The product uses A as m x k, so a transposed A is stored as k x m and its leading dimension
    // is measured against k. With transa T, m = 2, k = 3 and lda = 3 the span is 3 * 1 + 3 = 6. B
    // follows the same rule with k x n.
    require_span("a", A.size(), transposed(transa) ? matrix_span(k, m, lda) : matrix_span(m, k, lda));
    require_span("b", B.size(), transposed(transb) ? matrix_span(n, k, ldb) : matrix_span(k, n, ldb));
    require_span("c", C.size(), matrix_span(m, n, ldc));
    capi::sgemm_fn(transa, transb, m, n, k, alpha, A.data(), lda, B.data(), ldb, beta, C.data(), ldc);
    return none();
}

PyObject* py_sgemv(args& a) {
    const char trans = char_arg(a, 0);
    const int m = a.i32(1), n = a.i32(2);
    const float alpha = a.f32(3);
    auto A = a.array<const float>(4);
    const int lda = a.i32(5);
    auto x = a.array<const float>(6);
    const int incx = a.i32(7);
    const float beta = a.f32(8);
    auto y = a.array<float>(9);
    const int incy = a.i32(10);
    // Unlike in sgemm, m and n describe A as stored, so its span does not depend on trans. Only
    // the vectors swap lengths: for m = 2 and n = 3, N reads 3 elements of x and updates 2 of y,
    // and T does the reverse.
    require_span("a", A.size(), matrix_span(m, n, lda));
    require_span("x", x.size(), vector_span(transposed(trans) ? m : n, incx));
    require_span("y", y.size(), vector_span(transposed(trans) ? n : m, incy));
    capi::sgemv_fn(trans, m, n, alpha, A.data(), lda, x.data(), incx, beta, y.data(), incy);
    return none();
}

PyObject* py_partial_distances(args& a) {
    auto X = a.array<const float>(0);
    auto Y = a.array<const float>(1);
    auto y_sq_norms = a.array<const float>(2);
    auto D = a.array<float>(3);
    const uint32_t rx = a.u32(4), ry = a.u32(5), stride = a.u32(6), dims = a.u32(7);
    require_span("X", X.size(), int64_t(rx) * dims);
    require_span("Y", Y.size(), int64_t(ry) * dims);
    require_span("y_sq_norms", y_sq_norms.size(), ry);
    // The product is formed in 64 bits so that it cannot wrap before the comparison. 65536 rows
    // with a stride of 65536 give exactly 2^32 and are refused.
    if (uint64_t(rx) * stride >= (uint64_t(1) << 32))
        raise_value_error("num_rows_x * row_stride_d must stay below 2^32");
    // The prefill and the product both reach (num_rows_x - 1) * row_stride_d + num_rows_y.
    if (rx && ry) {
        // Both counts are nonzero at this point, so rx - 1 cannot wrap. For 3 rows, stride 10 and
        // 4 columns the need is 2 * 10 + 4 = 24, because the last row stops after its columns.
        const int64_t need = int64_t(rx - 1) * stride + ry;
        // The need is a count, so its last position is one less. A need of exactly 2^32 ends at
        // position 2^32 - 1 and is allowed, hence the strict comparison.
        if (need > (int64_t(1) << 32)) raise_value_error("D positions must stay below 2^32");
        require_span("D", D.size(), need);
    }
    capi::partial_distances_fn(X.data(), Y.data(), y_sq_norms.data(), D.data(), rx, ry, stride, dims);
    return none();
}

// ---- module ---------------------------------------------------------------------------------

void add(PyObject* m, const char* name, std::vector<std::string> params, impl_fn f) {
    function_builder(m, name, std::move(params)).impl(f).done();
}
template <template <class> class Impl>
void add_index_family(PyObject* m, const char* name, std::vector<std::string> params) {
    // The three index families all take indptr as argument 0, and its element type chooses between
    // the int32 and int64 instances, so indptr has to stay first.
    function_builder f(m, name, std::move(params), {0});
    f.add({dtype::i32}, Impl<int32_t>::fn).add({dtype::i64}, Impl<int64_t>::fn).done();
}
// A function template cannot be passed as a template template argument, so each family is wrapped
// in a class template whose fn member names the instance.
template <class I> struct thread_offset_impl { static constexpr impl_fn fn = py_get_thread_offset<I>; };
template <class I> struct thread_offsets_impl { static constexpr impl_fn fn = py_get_thread_offsets<I>; };
template <class I> struct thread_offset_team_impl { static constexpr impl_fn fn = py_get_thread_offset_in_team<I>; };

void module_exec(PyObject* m) {
    // What an importer does: import its own level's commons by full name and
    // bind the entries it uses.
    ref table = capi::import_table(capi::commons_module_name());
    // Binding comes before any function is registered, since most wrappers call straight through
    // these pointers. A wrapper for a further entry needs its bind call added to this group.
    capi::bind_norm(table.get());
    capi::bind_random_normal(table.get());
    capi::bind_random_uniform(table.get());
    capi::bind_get_thread_offset(table.get());
    capi::bind_srand(table.get());
    capi::bind_rand(table.get());
    capi::bind_randint(table.get());
    capi::bind_get_thread_offsets(table.get());
    capi::bind_sgemm(table.get());
    capi::bind_sgemv(table.get());
    capi::bind_partial_distances(table.get());
    capi::bind_max_heap_pop(table.get());
    capi::bind_max_heap_sort(table.get());
    capi::bind_min_heap_pop(table.get());
    capi::bind_min_heap_sort(table.get());
    capi::bind_max_heap_replace_top(table.get());
    capi::bind_min_heap_replace_top(table.get());
    // Publishes the name of the module that was bound, so that Python code can import the same
    // table and compare it with the addresses from bound().
    if (PyModule_AddStringConstant(m, "commons_name", capi::commons_module_name().c_str()) < 0) raise_already_set();

    // The position of each name in the list is the index its wrapper reads, so table is a.obj(0)
    // and name is text_arg(a, 2). Reordering a list without its wrapper would hand over the wrong
    // arguments.
    add(m, "bind", {"table", "module_name", "name"}, py_bind);
    add(m, "signature", {"name"}, py_signature);
    add(m, "scipy_signatures", {}, py_scipy_signatures);
    add(m, "capsule", {"address", "name"}, py_capsule);
    add(m, "capsule_name", {"capsule"}, py_capsule_name);
    add(m, "capsule_address", {"capsule"}, py_capsule_address);
    add(m, "bound", {}, py_bound);

    add_index_family<thread_offset_impl>(m, "get_thread_offset", {"indptr", "thread_index", "num_threads"});
    add_index_family<thread_offsets_impl>(m, "get_thread_offsets", {"indptr", "thread_offsets", "num_threads"});
    add_index_family<thread_offset_team_impl>(m, "get_thread_offset_in_team", {"indptr", "ranges", "num_threads"});

    add(m, "srand", {"seed"}, py_srand);
    add(m, "rand", {"rng_state"}, py_rand);
    add(m, "randint", {"n", "rng_state"}, py_randint);
    add(m, "random_uniform", {"rng_state"}, py_random_uniform);
    add(m, "random_normal", {"rng_state"}, py_random_normal);
    add(m, "draw_rand", {"rng_state", "out"}, py_draw_rand);
    add(m, "draw_randint", {"n", "rng_state", "out"}, py_draw_randint);
    add(m, "draw_uniform", {"rng_state", "out"}, py_draw_uniform);
    add(m, "draw_normal", {"rng_state", "out"}, py_draw_normal);

    add(m, "max_heap_pop", {"indices", "distances", "heap_size"}, py_heap_pop<&capi::max_heap_pop_fn, true>);
    add(m, "max_heap_sort", {"indices", "distances", "heap_size"}, py_heap_pop<&capi::max_heap_sort_fn, false>);
    add(m, "min_heap_pop", {"indices", "distances", "heap_size"}, py_heap_pop<&capi::min_heap_pop_fn, true>);
    add(m, "min_heap_sort", {"indices", "distances", "heap_size"}, py_heap_pop<&capi::min_heap_sort_fn, false>);
    // The replacement pair stands before heap_size, so the size is argument 4 in these calls, but
    // argument 2 in the pops and sorts above.
    add(m, "max_heap_replace_top", {"indices", "distances", "index", "distance", "heap_size"},
        py_heap_replace_top<&capi::max_heap_replace_top_fn>);
    add(m, "min_heap_replace_top", {"indices", "distances", "index", "distance", "heap_size"},
        py_heap_replace_top<&capi::min_heap_replace_top_fn>);

    add(m, "norm", {"x"}, py_norm);
    add(m, "sgemm", {"transa", "transb", "m", "n", "k", "alpha", "a", "lda", "b", "ldb", "beta", "c", "ldc"}, py_sgemm);
    add(m, "sgemv", {"trans", "m", "n", "alpha", "a", "lda", "x", "incx", "beta", "y", "incy"}, py_sgemv);
    add(m, "partial_distances",
        {"X", "Y", "y_sq_norms", "D", "num_rows_x", "num_rows_y", "row_stride_d", "num_dimensions"},
        py_partial_distances);
}

}  // namespace

VEXOR_DEFINE_MODULE("Test-only: binds the commons C-level table as an importer does and wraps its entries.")
