// embed: two-dimensional layouts of cells. Pair-based layouts optimised with
// Adam (`pacmap`, `localmap`) and fuzzy-graph stochastic layouts
// (`umap_fuzzy_weights`, `umap_optimize`). The functions live in embed/*.cpp
// and register themselves as module parts; this file binds the entries of the
// commons table that they call.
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

VEXOR_DEFINE_MODULE("Two-dimensional embeddings: pair-based layouts and fuzzy-graph layouts.")
