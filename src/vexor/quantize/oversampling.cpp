// Oversampling initialisation of the k-means driver (placeholder until it is
// built: the driver refuses quantize_barbar).
#include "../kernels/quantize.hpp"

namespace vx::quantize {

void barbar_init(const problem&) { raise(PyExc_NotImplementedError, "oversampling initialisation is not available yet"); }
void barbar_init_parallel(const problem& p) { barbar_init(p); }

}  // namespace vx::quantize
