// `csr_sample_values`: sums every stored entry of the column in the row (rows in any order).
#include "sample_binding.hpp"

namespace {

void add(PyObject* m) {
    vx::csrops::add_sampling_function<vx::csrops::sample_mode::values, vx::numeric_types>(m, "csr_sample_values");
}

VEXOR_MODULE_PART(80, add);

}  // namespace
