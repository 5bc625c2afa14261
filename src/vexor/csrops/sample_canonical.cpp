// `csr_sample_values_canonical`: binary search in rows sorted by column; moves the position word of the first match.
#include "sample_binding.hpp"

namespace {

void add(PyObject* m) {
    vx::csrops::add_sampling_function<vx::csrops::sample_mode::canonical, vx::position_types>(m, "csr_sample_values_canonical");
}

VEXOR_MODULE_PART(82, add);

}  // namespace
