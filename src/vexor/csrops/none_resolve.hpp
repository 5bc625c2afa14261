// Choice of a family member when None (an empty array) stands at a deciding
// position and so leaves several members as candidates: the first candidate
// whose element types agree with the other typed arrays of the call (an array
// that must carry the type of a deciding parameter) and whose index type
// accepts the call's index scalar. When none agrees, the first candidate is
// taken and its own argument checks report the mismatch.
#pragma once
#include "frame.hpp"

#include <array>
#include <vector>

namespace vx::csrops {

// A non-deciding array parameter that must have the element type of deciding
// slot `slot` (None accepted).
struct implied_array {
    int param;
    int slot;
};

// One registry per function (Tag): the deciding types of each member, in the
// order the members were added, and the rules above. Its lists are made when
// the module is imported, not when the library is loaded: loading a module
// runs none of its code (see core/registry.hpp).
template <class Tag>
struct none_resolver {
    static std::vector<std::array<dtype, 4>>& member_types() {
        static std::vector<std::array<dtype, 4>> types;
        return types;
    }
    static std::vector<implied_array>& implied() {
        static std::vector<implied_array> arrays;
        return arrays;
    }
    static inline int index_scalar = -1;  // parameter converted with the index type, or -1
    static inline int index_slot = 0;     // deciding slot of the index type

    static void add(const std::vector<dtype>& types) {
        std::array<dtype, 4> t{};
        for (size_t i = 0; i < types.size() && i < 4; ++i) t[i] = types[i];
        member_types().push_back(t);
    }

    static int resolve(PyObject* const* argv, const std::vector<int>& candidates) {
        for (int m : candidates) {
            const auto& t = member_types()[size_t(m)];
            bool ok = true;
            for (const implied_array& r : implied()) {
                const dtype got = element_type_of(argv[r.param]);
                if (got != dtype::none && got != t[size_t(r.slot)]) ok = false;
            }
            if (ok && index_scalar >= 0 && t[size_t(index_slot)] == dtype::i32) {
                try {
                    (void)to_i32(argv[index_scalar]);
                } catch (...) {
                    PyErr_Clear();
                    ok = false;
                }
            }
            if (ok) return m;
        }
        return candidates.front();
    }
};

}  // namespace vx::csrops
