// csrops: kernels on CSR matrices (selector validation, format checks,
// sorting, selection, sampling, conversion, casting). The kernels live in
// csrops/*.cpp and register their functions as module parts.
#include "commons.hpp"

namespace {

void module_exec(PyObject* m) {
    vx::ref table = vx::capi::import_table(vx::capi::commons_module_name());
    vx::capi::bind_get_thread_offset(table.get());
    vx::add_module_parts(m);
}

}  // namespace

VEXOR_DEFINE_MODULE("Kernels on CSR matrices.")
