// embed: two-dimensional layouts of cells. The layouts live in embed/*.cpp
// and register their functions as module parts; this file binds the commons
// entries they call (random numbers and heaps) once, at import.
#include "commons.hpp"

namespace {

void module_exec(PyObject* m) {
    vx::ref table = vx::capi::import_table(vx::capi::commons_module_name());
    vx::capi::bind_srand(table.get());
    vx::capi::bind_randint(table.get());
    vx::capi::bind_random_uniform(table.get());
    vx::capi::bind_random_normal(table.get());
    vx::capi::bind_max_heap_replace_top(table.get());
    vx::capi::bind_max_heap_sort(table.get());
    vx::add_module_parts(m);
}

}  // namespace

VEXOR_DEFINE_MODULE("Two-dimensional embeddings of cells.")
