// `_frame_probe`: a test hook that runs the kernel frame's polling loops on
// busy work, so the interrupt and early-stop machinery can be exercised on
// its own. Not part of the module's public functions.
//
//   _frame_probe(Ap, out, spin, num_threads, row_ranges)
//   out (uint8, writable): one item per entry; item i spins `spin` rounds and
//     sets out[i] = 1.
//   Ap (int64 or None): the offsets that divide the rows in the row-range
//     region (row_ranges true; len(out) + 1 entries); ignored otherwise.
//   Serial for threads_for(num_threads, len(out)) <= 1, else a static-schedule
//   or row-range region; both poll every 8192 items.
#include "frame.hpp"

namespace {

using namespace vx;

inline void busy(uint32_t spin) {
    volatile uint32_t sink = 0;
    for (uint32_t k = 0; k < spin; ++k) sink = sink + k;
}

PyObject* frame_probe(args& a) {
    auto Ap = a.array_or_none<const int64_t>(0);
    auto out = a.array<uint8_t>(1);
    const uint32_t spin = a.u32(2);
    const uint32_t num_threads = a.u32(3);
    const bool row_ranges = a.flag(4);
    const uint64_t n = out.size();
    if (row_ranges && Ap.size() != n + 1)
        raise_value_error(format("Ap has %zu entries but out has %zu (need %zu)", Ap.size(), size_t(n), size_t(n + 1)));
    auto item = [&](uint64_t i) {
        busy(spin);
        out[i] = 1;
    };
    const uint32_t T = threads_for(num_threads, n);
    if (T <= 1) {
        for (uint64_t i = 0; i < n; ++i) {
            item(i);
            csrops::poll_serial(i);
        }
        return none();
    }
    csrops::region reg;
    {
        nogil unlocked;
        if (row_ranges)
            csrops::row_range_region<true>(T, Ap.data(), Ap.size(), reg, item);
        else
            csrops::static_region<true>(T, n, reg, item);
    }
    if (PyObject* r = reg.finish()) return r;
    return none();
}

void add_frame_probe(PyObject* m) {
    function_builder(m, "_frame_probe", {"Ap", "out", "spin", "num_threads", "row_ranges"}).impl(frame_probe).done();
}

VEXOR_MODULE_PART(900, add_frame_probe);

}  // namespace
