// Lists that the translation units of one library add entries to, without
// running any code when the library is loaded.
//
// A module is built for its instruction-set level, and the dynamic
// initialisers of a shared library run when it is loaded, before its entry
// point can check that the CPU has that level (core/startup.cpp). So no
// object of a module may need code to be initialised. An entry is a constant
// object (constinit: the compiler refuses one it cannot build at compile
// time) that the compiler places in a section named after its list; the
// linker gathers the sections of every translation unit of the library and
// defines __start_<list> and __stop_<list> around them. A library that adds
// nothing to a list has no such section, and its bounds are then null (weak
// symbols), an empty list.
//
//   struct part { int order; void (*add)(PyObject*); };  // alignas: see ordered_list
//   VEXOR_LIST_ENTRY(vexor_parts, part, 10, add_things);  // in any translation unit
//   VEXOR_LIST_BOUNDS(vexor_parts, part);                 // declares vexor_parts_begin/_end
//   for (const part& p : vx::ordered_list(vexor_parts_begin, vexor_parts_end)) ...
#pragma once
#include <algorithm>
#include <vector>

#define VEXOR_CAT_(a, b) a##b
#define VEXOR_CAT(a, b) VEXOR_CAT_(a, b)

#define VEXOR_LIST_ENTRY(LIST, TYPE, ...)                 \
    [[gnu::used, gnu::section(#LIST)]] constinit const TYPE \
    VEXOR_CAT(vexor_list_entry_, __COUNTER__) { __VA_ARGS__ }

#define VEXOR_LIST_BOUNDS(LIST, TYPE)                                                                  \
    extern const TYPE VEXOR_CAT(LIST, _begin)[] __asm__("__start_" #LIST)                              \
        __attribute__((weak, visibility("hidden")));                                                   \
    extern const TYPE VEXOR_CAT(LIST, _end)[] __asm__("__stop_" #LIST) __attribute__((weak, visibility("hidden")))

namespace vx {

// The entries of a list sorted by their `order`. Entries of equal order keep
// the linker's order of their translation units; inside one translation unit
// the compiler may place them in any order, so give those distinct orders.
template <class Entry>
std::vector<Entry> ordered_list(const Entry* begin, const Entry* end) {
    // The section is read as an array, so the entries must lie one after the
    // other. The compiler may align an object more strictly than its type
    // (x86-64 aligns aggregates of 16 bytes or more to 16), which leaves no
    // gap only when the type's size equals its alignment.
    static_assert(sizeof(Entry) == alignof(Entry) && sizeof(Entry) <= 16);
    std::vector<Entry> entries(begin, end);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.order < b.order; });
    return entries;
}

}  // namespace vx
