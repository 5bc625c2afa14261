// `pacmap`: a two-dimensional layout of the cells by pair-based
// optimisation with Adam (neighbour, mid-near and further pairs).
#include "pair_layout.hpp"

namespace {

using namespace vx;

void add(PyObject* m) {
    function_builder(m, "pacmap", embed::pair_layout_params(false)).impl(embed::pair_layout<false>).done();
}

VEXOR_MODULE_PART(10, add);

}  // namespace
