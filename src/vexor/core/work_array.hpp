// Working arrays a call allocates for itself.
#pragma once
#include "python.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace vx {

// An uninitialised array owned by the call. A zero element count cannot be
// allocated and is refused, naming the array; a count no array can hold is
// an allocation failure.
template <class T>
std::unique_ptr<T[]> make_array(const char* name, uint64_t count) {
    if (count == 0)
        raise_value_error(
            format("Cannot create an array from a null pointer: working array '%s' would have 0 elements", name));
    if (count > uint64_t(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    return std::unique_ptr<T[]>(new T[count]);
}

}  // namespace vx
