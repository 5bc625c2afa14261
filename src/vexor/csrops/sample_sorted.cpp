// `csr_sample_values_sorted`: binary search in rows sorted by column; sums the run of equal columns.
#include "sample_binding.hpp"

namespace {

void add(PyObject* m) {
    vx::csrops::add_sampling_function<vx::csrops::sample_mode::sorted, vx::numeric_types>(m, "csr_sample_values_sorted");
}

VEXOR_MODULE_PART(81, add);

}  // namespace
