// The C-level function table of `commons`: the prototypes and signature texts
// of its native entries, their keys, and the binder that every importing
// module runs at initialisation. Exporter and importers include this one file,
// so both sides use byte-for-byte the same texts.
#pragma once
#include "core/module.hpp"

#include <cstdint>
#include <type_traits>

namespace vx::capi {

// Generic one-dimensional array views used by the specialised entries: one
// signature text serves every element type; the key selects the type.
struct c_view {
    const void* data;
    uint64_t size;  // elements
};
struct c_mview {
    void* data;
    uint64_t size;  // elements
};
struct c_row_range {
    uint32_t start, end;
};

inline constexpr const char* table_attribute = "c_function_table";

// ---- prototypes and signature texts --------------------------------------------------
using norm_t = float (*)(c_view x);
inline constexpr const char* norm_sig = "float (vexor_view)";
using random_float_t = float (*)(uint64_t* rng_state);
inline constexpr const char* random_float_sig = "float (uint64_t *)";
using get_thread_offset_t = c_row_range (*)(c_view indptr, uint32_t thread_index, uint32_t num_threads);
inline constexpr const char* get_thread_offset_sig = "vexor_row_range (vexor_view, uint32_t, uint32_t)";
using srand_t = uint64_t (*)(uint64_t seed);
inline constexpr const char* srand_sig = "uint64_t (uint64_t)";
using rand_t = uint32_t (*)(uint64_t* rng_state);
inline constexpr const char* rand_sig = "uint32_t (uint64_t *)";
using randint_t = uint32_t (*)(uint32_t n, uint64_t* rng_state);
inline constexpr const char* randint_sig = "uint32_t (uint32_t, uint64_t *)";
using bin_count_nogil_t = void (*)(c_view arr, c_mview counts, uint32_t num_threads);
inline constexpr const char* bin_count_nogil_sig = "void (vexor_view, vexor_mview, uint32_t)";
using get_thread_offsets_t = void (*)(c_view indptr, uint32_t* thread_offsets, uint32_t num_threads);
inline constexpr const char* get_thread_offsets_sig = "void (vexor_view, uint32_t *, uint32_t)";
using sgemm_t = void (*)(char transa, char transb, int m, int n, int k, float alpha, const float* a, int lda,
                         const float* b, int ldb, float beta, float* c, int ldc);
inline constexpr const char* sgemm_sig =
    "void (char, char, int, int, int, float, float const *, int, float const *, int, float, float *, int)";
using sgemv_t = void (*)(char trans, int m, int n, float alpha, const float* a, int lda, const float* x, int incx,
                         float beta, float* y, int incy);
inline constexpr const char* sgemv_sig =
    "void (char, int, int, float, float const *, int, float const *, int, float, float *, int)";
using partial_distances_t = void (*)(const float* X, const float* Y, const float* y_sq_norms, float* D,
                                     uint32_t num_rows_x, uint32_t num_rows_y, uint32_t row_stride_d,
                                     uint32_t num_dimensions);
inline constexpr const char* partial_distances_sig =
    "void (float const *, float const *, float const *, float *, uint32_t, uint32_t, uint32_t, uint32_t)";
using heap_pop_t = void (*)(uint32_t* indices, float* distances, uint32_t heap_size);
inline constexpr const char* heap_pop_sig = "void (uint32_t *, float *, uint32_t)";
using heap_replace_top_t = void (*)(uint32_t* indices, float* distances, uint32_t index, float distance,
                                    uint32_t heap_size);
inline constexpr const char* heap_replace_top_sig = "void (uint32_t *, float *, uint32_t, float, uint32_t)";

// ---- keys ---------------------------------------------------------------------------------
// Plain entries: their name. Specialised entries: a typed key
// "<name>[<element type>]" and an index key "__fuse_<index>__<name>".
inline std::string typed_key(const char* name, const char* type) { return std::string(name) + "[" + type + "]"; }
inline std::string index_key(const char* name, int index) {
    return "__fuse_" + std::to_string(index) + "__" + name;
}

// Element types of the specialisations, in index order.
inline constexpr const char* index_types[] = {"int32", "int64"};              // get_thread_offset(s)
inline constexpr const char* bin_count_types[] = {"int32", "uint32", "int64", "uint64"};  // bin_count_nogil

// ---- binding (importers) ------------------------------------------------------------------

inline std::string commons_module_name() { return std::string("vexor.") + level + ".commons"; }

// Imports `module_name` and returns its table attribute (`attribute`).
inline ref import_table(const std::string& module_name, const char* attribute = table_attribute) {
    ref m = import(module_name.c_str());
    return check(PyObject_GetAttrString(m.get(), attribute));
}

// Looks up `key`; returns its address after comparing the signature text, or
// NULL if the key is missing and `missing_ok`.
inline void* lookup(PyObject* table, const std::string& module_name, const std::string& key, const char* sig,
                    bool missing_ok) {
    PyObject* cap = PyDict_Check(table) ? PyDict_GetItemString(table, key.c_str()) : nullptr;
    if (!cap) {
        if (PyErr_Occurred()) raise_already_set();
        if (missing_ok) return nullptr;
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_name.c_str(),
                     "function", key.c_str());
        raise_already_set();
    }
    const char* found = PyCapsule_IsValid(cap, PyCapsule_GetName(cap)) ? PyCapsule_GetName(cap) : nullptr;
    if (!found || std::strcmp(found, sig) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     "function", module_name.c_str(), key.c_str(), sig, found ? found : "(not a C function)");
        raise_already_set();
    }
    void* p = PyCapsule_GetPointer(cap, found);
    if (!p) raise_already_set();
    return p;
}

template <class Fn>
inline void bind(PyObject* table, const std::string& module_name, const char* name, const char* sig, Fn& dest) {
    dest = reinterpret_cast<Fn>(lookup(table, module_name, name, sig, false));
}

// Binds every specialisation of `name`: typed keys first (a missing one is
// tolerated), then index keys for those still unset (a missing one fails).
template <class Fn, size_t N>
inline void bind_specialised(PyObject* table, const std::string& module_name, const char* name, const char* sig,
                             const char* const (&types)[N], Fn (&dest)[N]) {
    for (size_t i = 0; i < N; ++i) dest[i] = nullptr;
    for (size_t i = 0; i < N; ++i)
        dest[i] = reinterpret_cast<Fn>(lookup(table, module_name, typed_key(name, types[i]), sig, true));
    for (size_t i = 0; i < N; ++i)
        if (!dest[i]) dest[i] = reinterpret_cast<Fn>(lookup(table, module_name, index_key(name, int(i)), sig, false));
}

// ---- the entries an importer holds ----------------------------------------------------------
// Each module has its own copy of these pointers (hidden visibility); it binds
// the ones it uses with the bind_* helpers below, once, at import.
inline get_thread_offset_t get_thread_offset_fns[2] = {nullptr, nullptr};
inline get_thread_offsets_t get_thread_offsets_fns[2] = {nullptr, nullptr};

inline void bind_get_thread_offset(PyObject* table) {
    bind_specialised(table, commons_module_name(), "get_thread_offset", get_thread_offset_sig, index_types,
                     get_thread_offset_fns);
}
inline void bind_get_thread_offsets(PyObject* table) {
    bind_specialised(table, commons_module_name(), "get_thread_offsets", get_thread_offsets_sig, index_types,
                     get_thread_offsets_fns);
}

// bin_count_nogil, in index order: int32, uint32, int64, uint64 `arr`.
inline bin_count_nogil_t bin_count_nogil_fns[4] = {nullptr, nullptr, nullptr, nullptr};

inline void bind_bin_count_nogil(PyObject* table) {
    bind_specialised(table, commons_module_name(), "bin_count_nogil", bin_count_nogil_sig, bin_count_types,
                     bin_count_nogil_fns);
}

// Typed access for kernels: get_thread_offset<I>(indptr, len, t, T).
template <class I>
inline std::pair<uint32_t, uint32_t> get_thread_offset(const I* indptr, uint64_t len, uint32_t t, uint32_t T) {
    c_row_range r = get_thread_offset_fns[sizeof(I) == 8](c_view{indptr, len}, t, T);
    return {r.start, r.end};
}
template <class S>
inline void bin_count_nogil(const S* arr, uint64_t n, uint32_t* counts, uint64_t num_bins, uint32_t num_threads) {
    constexpr int index = (sizeof(S) == 8 ? 2 : 0) + (std::is_unsigned_v<S> ? 1 : 0);
    bin_count_nogil_fns[index](c_view{arr, n}, c_mview{counts, num_bins}, num_threads);
}
template <class I>
inline void get_thread_offsets(const I* indptr, uint64_t len, uint32_t* offsets, uint32_t T) {
    get_thread_offsets_fns[sizeof(I) == 8](c_view{indptr, len}, offsets, T);
}

// Plain entries: one pointer each, bound by bind_<entry>(table).
inline norm_t norm_fn = nullptr;
inline random_float_t random_normal_fn = nullptr;
inline random_float_t random_uniform_fn = nullptr;
inline srand_t srand_fn = nullptr;
inline rand_t rand_fn = nullptr;
inline randint_t randint_fn = nullptr;
inline sgemm_t sgemm_fn = nullptr;
inline sgemv_t sgemv_fn = nullptr;
inline partial_distances_t partial_distances_fn = nullptr;
inline heap_pop_t max_heap_pop_fn = nullptr;
inline heap_pop_t max_heap_sort_fn = nullptr;
inline heap_pop_t min_heap_pop_fn = nullptr;
inline heap_pop_t min_heap_sort_fn = nullptr;
inline heap_replace_top_t max_heap_replace_top_fn = nullptr;
inline heap_replace_top_t min_heap_replace_top_fn = nullptr;

inline void bind_norm(PyObject* table) { bind(table, commons_module_name(), "norm", norm_sig, norm_fn); }
inline void bind_random_normal(PyObject* table) {
    bind(table, commons_module_name(), "random_normal", random_float_sig, random_normal_fn);
}
inline void bind_random_uniform(PyObject* table) {
    bind(table, commons_module_name(), "random_uniform", random_float_sig, random_uniform_fn);
}
inline void bind_srand(PyObject* table) { bind(table, commons_module_name(), "srand", srand_sig, srand_fn); }
inline void bind_rand(PyObject* table) { bind(table, commons_module_name(), "rand", rand_sig, rand_fn); }
inline void bind_randint(PyObject* table) { bind(table, commons_module_name(), "randint", randint_sig, randint_fn); }
inline void bind_sgemm(PyObject* table) { bind(table, commons_module_name(), "sgemm", sgemm_sig, sgemm_fn); }
inline void bind_sgemv(PyObject* table) { bind(table, commons_module_name(), "sgemv", sgemv_sig, sgemv_fn); }
inline void bind_partial_distances(PyObject* table) {
    bind(table, commons_module_name(), "partial_distances", partial_distances_sig, partial_distances_fn);
}
inline void bind_max_heap_pop(PyObject* table) {
    bind(table, commons_module_name(), "max_heap_pop", heap_pop_sig, max_heap_pop_fn);
}
inline void bind_max_heap_sort(PyObject* table) {
    bind(table, commons_module_name(), "max_heap_sort", heap_pop_sig, max_heap_sort_fn);
}
inline void bind_min_heap_pop(PyObject* table) {
    bind(table, commons_module_name(), "min_heap_pop", heap_pop_sig, min_heap_pop_fn);
}
inline void bind_min_heap_sort(PyObject* table) {
    bind(table, commons_module_name(), "min_heap_sort", heap_pop_sig, min_heap_sort_fn);
}
inline void bind_max_heap_replace_top(PyObject* table) {
    bind(table, commons_module_name(), "max_heap_replace_top", heap_replace_top_sig, max_heap_replace_top_fn);
}
inline void bind_min_heap_replace_top(PyObject* table) {
    bind(table, commons_module_name(), "min_heap_replace_top", heap_replace_top_sig, min_heap_replace_top_fn);
}

// Typed access to `norm` for kernels: norm(x, n) of n float32 values.
inline float norm(const float* x, uint64_t n) { return norm_fn(c_view{x, n}); }

// ---- SciPy's low-level BLAS table ---------------------------------------------------------
// scipy.linalg.cython_blas exports its functions in `__pyx_capi__`, a table of
// the same kind as ours, every parameter passed by address. The texts are the
// ones SciPy's table gives `sgemm` and `sgemv`.
inline constexpr const char* scipy_blas_module = "scipy.linalg.cython_blas";
inline constexpr const char* scipy_table_attribute = "__pyx_capi__";
using scipy_sgemm_t = void (*)(char* transa, char* transb, int* m, int* n, int* k, float* alpha, float* a, int* lda,
                               float* b, int* ldb, float* beta, float* c, int* ldc);
inline constexpr const char* scipy_sgemm_sig =
    "void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
using scipy_sgemv_t = void (*)(char* trans, int* m, int* n, float* alpha, float* a, int* lda, float* x, int* incx,
                               float* beta, float* y, int* incy);
inline constexpr const char* scipy_sgemv_sig =
    "void (char *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";

// A module that calls BLAS itself binds these (sgemm, then sgemv) at import.
inline scipy_sgemm_t scipy_sgemm = nullptr;
inline scipy_sgemv_t scipy_sgemv = nullptr;
inline void bind_scipy_blas() {
    ref table = import_table(scipy_blas_module, scipy_table_attribute);
    bind(table.get(), scipy_blas_module, "sgemm", scipy_sgemm_sig, scipy_sgemm);
    bind(table.get(), scipy_blas_module, "sgemv", scipy_sgemv_sig, scipy_sgemv);
}

// ---- export (commons itself) -------------------------------------------------------------

// Position of each entry in the table's insertion order.
enum class entry_order : int {
    norm = 1,
    random_normal,
    random_uniform,
    get_thread_offset,
    srand,
    rand,
    randint,
    bin_count_nogil,
    get_thread_offsets,
    sgemm,
    sgemv,
    partial_distances,
    max_heap_pop,
    max_heap_sort,
    min_heap_pop,
    min_heap_sort,
    max_heap_replace_top,
    min_heap_replace_top,
};

// Inserts capsules named by their signature text into the module's table.
class table_writer {
  public:
    explicit table_writer(PyObject* module) {
        PyObject* t = PyObject_GetAttrString(module, table_attribute);
        if (!t) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_already_set();
            PyErr_Clear();
            t = PyDict_New();
            if (!t) raise_already_set();
            if (PyObject_SetAttrString(module, table_attribute, t) < 0) {
                Py_DECREF(t);
                raise_already_set();
            }
        }
        table_ = ref(t);
    }
    void put(const std::string& key, void* fn, const char* sig) {
        ref cap = check(PyCapsule_New(fn, sig, nullptr));
        if (PyDict_SetItemString(table_.get(), key.c_str(), cap.get()) < 0) raise_already_set();
    }
    template <class Fn>
    void plain(const char* name, Fn fn, const char* sig) {
        put(name, reinterpret_cast<void*>(fn), sig);
    }
    // Index keys 0..N-1, then typed keys in `typed_order` (indices into fns).
    template <class Fn, size_t N>
    void specialised(const char* name, const Fn (&fns)[N], const char* sig, const char* const (&types)[N],
                     std::initializer_list<int> typed_order) {
        for (size_t i = 0; i < N; ++i) put(index_key(name, int(i)), reinterpret_cast<void*>(fns[i]), sig);
        for (int i : typed_order) put(typed_key(name, types[i]), reinterpret_cast<void*>(fns[i]), sig);
    }

  private:
    ref table_;
};

// Translation units of commons add the entries they define with
// VEXOR_TABLE_PART(order, write) (a list, see core/registry.hpp); the table
// is written in entry_order at import.
struct alignas(16) table_part_entry {
    entry_order order;
    void (*write)(table_writer&);
};
VEXOR_LIST_BOUNDS(vexor_table_parts, table_part_entry);
inline void export_table(PyObject* module) {
    table_writer w(module);
    for (const table_part_entry& p : ordered_list(vexor_table_parts_begin, vexor_table_parts_end)) p.write(w);
}

}  // namespace vx::capi

#define VEXOR_TABLE_PART(ORDER, ...) VEXOR_LIST_ENTRY(vexor_table_parts, vx::capi::table_part_entry, ORDER, __VA_ARGS__)
