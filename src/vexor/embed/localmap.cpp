// `localmap`: the layout of `pacmap` with a phase 3 that weakens the pull of
// distant neighbour pairs and redraws the further pairs among nearby cells.
#include "pair_layout.hpp"

namespace {

using namespace vx;

void add(PyObject* m) {
    function_builder(m, "localmap", embed::pair_layout_params(true)).impl(embed::pair_layout<true>).done();
}

VEXOR_MODULE_PART(11, add);

}  // namespace
