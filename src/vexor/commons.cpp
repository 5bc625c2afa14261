// commons: shared utilities. Exports the C-level function table that the
// other modules bind at import, and array utilities callable from Python.
// The entries and functions live in commons/*.cpp and register themselves.
#include "commons.hpp"
#include "commons/python_imports.hpp"
#include "core/parallel.hpp"

namespace {

using namespace vx;

template <class I>
capi::c_row_range get_thread_offset_entry(capi::c_view indptr, uint32_t thread_index, uint32_t num_threads) {
    auto r = nnz_balanced_range(static_cast<const I*>(indptr.data), indptr.size, thread_index, num_threads);
    return {r.first, r.second};
}

template <class I>
void get_thread_offsets_entry(capi::c_view indptr, uint32_t* thread_offsets, uint32_t num_threads) {
    nnz_balanced_offsets(static_cast<const I*>(indptr.data), indptr.size, thread_offsets, num_threads);
}

VEXOR_TABLE_PART(capi::entry_order::get_thread_offset, [](capi::table_writer& w) {
    static const capi::get_thread_offset_t fns[2] = {get_thread_offset_entry<int32_t>, get_thread_offset_entry<int64_t>};
    w.specialised("get_thread_offset", fns, capi::get_thread_offset_sig, capi::index_types, {0, 1});
});
VEXOR_TABLE_PART(capi::entry_order::get_thread_offsets, [](capi::table_writer& w) {
    static const capi::get_thread_offsets_t fns[2] = {get_thread_offsets_entry<int32_t>,
                                                      get_thread_offsets_entry<int64_t>};
    w.specialised("get_thread_offsets", fns, capi::get_thread_offsets_sig, capi::index_types, {0, 1});
});

// Initialisation order: the C-level table, NumPy's type objects, SciPy's BLAS
// (called by the sgemm and sgemv entries), the Python-level imports, and last
// the Python-level functions.
void module_exec(PyObject* m) {
    capi::export_table(m);
    commons_py::import_numpy_types();
    capi::bind_scipy_blas();
    commons_py::import_python_modules(m);
    add_module_parts(m);
}

}  // namespace

VEXOR_DEFINE_MODULE("Shared utilities: the C-level function table and array utilities.")
