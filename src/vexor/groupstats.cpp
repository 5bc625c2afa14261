// groupstats: per-group statistics of a cells-by-genes count matrix and the
// marker-gene statistics built on them: per-group stored-entry counts,
// float64 totals and unsigned 32-bit sums over CSR and CSC matrices,
// detection rates, fold changes, Pareto candidates and the Pareto front.
// The functions live in groupstats/*.cpp and register as module parts.
#include "commons.hpp"

namespace {

void module_exec(PyObject* m) {
    vx::ref table = vx::capi::import_table(vx::capi::commons_module_name());
    vx::capi::bind_get_thread_offset(table.get());
    vx::add_module_parts(m);
}

}  // namespace

VEXOR_DEFINE_MODULE("Per-group counts, totals and sums; detection rates, fold changes and Pareto fronts.")
