// Binary heaps of (distance, index) pairs in two caller-owned parallel arrays,
// for k-nearest (max-heap) and k-farthest (min-heap) selection. The functions
// never allocate and never change the caller's heap size.
//
// Ties are part of the contract (callers' results depend on them): on equal
// child distances the right child is taken, and a pair being placed descends
// past a child with an equal distance.
#include "../commons.hpp"

namespace {

using namespace vx;

// Places (d, i) from the root downwards within the first `size` positions.
// Child positions are computed in 32-bit arithmetic (size < 2^31).
template <bool Max>
inline void sift_down(uint32_t* indices, float* distances, uint32_t size, uint32_t i, float d) {
    uint32_t p = 0;
    for (;;) {
        const uint32_t l = 2 * p + 1;
        if (l >= size) break;
        uint32_t c;
        if constexpr (Max) {
            c = (l + 1 < size && !(distances[l] > distances[l + 1])) ? l + 1 : l;
            if (d > distances[c]) break;
        } else {
            c = (l + 1 < size && distances[l] >= distances[l + 1]) ? l + 1 : l;
            if (!(d >= distances[c])) break;
        }
        distances[p] = distances[c];
        indices[p] = indices[c];
        p = c;
    }
    distances[p] = d;
    indices[p] = i;
}

template <bool Max>
void heap_replace_top(uint32_t* indices, float* distances, uint32_t index, float distance, uint32_t heap_size) {
    sift_down<Max>(indices, distances, heap_size, index, distance);
}

// Moves the last pair to the root and sifts it down over all heap_size
// positions: its own old slot takes part as a child, which decides where
// equal distances end up. Position heap_size - 1 keeps a leftover copy.
template <bool Max>
void heap_pop(uint32_t* indices, float* distances, uint32_t heap_size) {
    sift_down<Max>(indices, distances, heap_size, indices[heap_size - 1], distances[heap_size - 1]);
}

// Pops the root into the freed last position, m = heap_size ... 1: a max-heap
// ends ascending, a min-heap descending. Not stable.
template <bool Max>
void heap_sort(uint32_t* indices, float* distances, uint32_t heap_size) {
    for (uint32_t m = heap_size; m >= 1; --m) {
        const float root_distance = distances[0];
        const uint32_t root_index = indices[0];
        heap_pop<Max>(indices, distances, m);
        distances[m - 1] = root_distance;
        indices[m - 1] = root_index;
    }
}

VEXOR_TABLE_PART(capi::entry_order::max_heap_pop, [](capi::table_writer& w) {
    w.plain("max_heap_pop", capi::heap_pop_t{heap_pop<true>}, capi::heap_pop_sig);
});
VEXOR_TABLE_PART(capi::entry_order::max_heap_sort, [](capi::table_writer& w) {
    w.plain("max_heap_sort", capi::heap_pop_t{heap_sort<true>}, capi::heap_pop_sig);
});
VEXOR_TABLE_PART(capi::entry_order::min_heap_pop, [](capi::table_writer& w) {
    w.plain("min_heap_pop", capi::heap_pop_t{heap_pop<false>}, capi::heap_pop_sig);
});
VEXOR_TABLE_PART(capi::entry_order::min_heap_sort, [](capi::table_writer& w) {
    w.plain("min_heap_sort", capi::heap_pop_t{heap_sort<false>}, capi::heap_pop_sig);
});
VEXOR_TABLE_PART(capi::entry_order::max_heap_replace_top, [](capi::table_writer& w) {
    w.plain("max_heap_replace_top", capi::heap_replace_top_t{heap_replace_top<true>}, capi::heap_replace_top_sig);
});
VEXOR_TABLE_PART(capi::entry_order::min_heap_replace_top, [](capi::table_writer& w) {
    w.plain("min_heap_replace_top", capi::heap_replace_top_t{heap_replace_top<false>}, capi::heap_replace_top_sig);
});

}  // namespace
