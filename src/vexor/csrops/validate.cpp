// Selector validation: check_bounds_only, check_bounds_and_negative_indices,
// check_bounds_and_wrap_around and wrap_around.
//
// The loops scan `x` in chunks: a chunk is first tested as a whole for an
// out-of-bounds entry (a branch-free, vectorisable reduction), and only a
// chunk that holds one is walked entry by entry to find the first. The
// serial path returns at that first entry exactly as an entry-by-entry loop
// would; a parallel thread reads the stop state before every chunk.
#include "frame.hpp"

#include <type_traits>

namespace {

using namespace vx;

constexpr uint64_t chunk = 1024;  // divides the 8192-item poll period

// In-bounds test of a signed selector against a positive `length`:
// -length <= x < length, i.e. (x + length) < 2 * length as unsigned words.
template <class I>
struct signed_bounds {
    using U = std::make_unsigned_t<I>;
    U len, span;
    explicit signed_bounds(I length) : len(U(length)), span(U(U(length) * 2u)) {}
    bool out(I x) const { return U(U(x) + len) >= span; }
};

// Index of the first entry of [b, e) for which out(x) holds, or e.
template <class X, class Out>
inline uint64_t first_out(const X* x, uint64_t b, uint64_t e, const Out& out) {
    bool any = false;
    for (uint64_t i = b; i < e; ++i) any |= out(x[i]);
    if (!any) return e;
    for (uint64_t i = b; i < e; ++i)
        if (out(x[i])) return i;
    return e;
}

template <class I>
inline bool any_negative(const I* x, uint64_t b, uint64_t e) {
    bool any = false;
    for (uint64_t i = b; i < e; ++i) any |= x[i] < 0;
    return any;
}

// x[i] += length for the negative entries of [b, e), in unsigned arithmetic
// (an entry below -length stays negative; nothing overflows).
template <class I>
inline void wrap_negative(I* x, uint64_t b, uint64_t e, I length) {
    using U = std::make_unsigned_t<I>;
    for (uint64_t i = b; i < e; ++i) x[i] = I(U(x[i]) + (x[i] < 0 ? U(length) : U(0)));
}

// ---- check_bounds_only -----------------------------------------------------------------

template <class X>
PyObject* check_bounds_only(args& a) {
    auto x = a.array_or_none<const X>(0);
    const uint32_t length = a.u32(1);
    const uint32_t num_threads = a.u32(2);
    const uint64_t n = x.size();
    const X limit = X(length);
    auto out = [limit](X v) { return v >= limit; };
    const uint32_t T = csrops::threads_for(num_threads, n);
    if (T <= 1) {
        for (uint64_t b = 0; b < n; b += chunk)
            if (first_out(x.data(), b, std::min(n, b + chunk), out) < std::min(n, b + chunk)) return boolean(true);
        return boolean(false);
    }
    csrops::flag out_of_bounds;
    csrops::region reg;
    {
        nogil unlocked;
        csrops::static_region_chunks<false>(T, n, chunk, reg, [&](uint32_t, uint64_t b, uint64_t e) {
            if (first_out(x.data(), b, e, out) < e) {
                out_of_bounds.set();
                reg.record([] { return boolean(true); });
            }
        });
    }
    if (PyObject* r = reg.finish()) return r;
    return boolean(out_of_bounds.get());
}

// ---- check_bounds_and_negative_indices ------------------------------------------------------

inline PyObject* bool_pair(bool a, bool b) { return PyTuple_Pack(2, a ? Py_True : Py_False, b ? Py_True : Py_False); }

template <class I>
PyObject* check_bounds_and_negative_indices(args& a) {
    auto x = a.array_or_none<const I>(0);
    const I length = a.scalar<I>(1);
    const uint32_t num_threads = a.u32(2);
    const uint64_t n = x.size();
    // A length of 0 or less puts every entry out of bounds: the first entry
    // examined decides, and no in-bounds negative entry precedes it.
    if (n > 0 && length <= 0) return check(bool_pair(true, false)).release();
    const signed_bounds<I> bounds(length);
    auto out = [&bounds](I v) { return bounds.out(v); };
    const uint32_t T = csrops::threads_for(num_threads, n);
    if (T <= 1) {
        bool negative = false;
        for (uint64_t b = 0; b < n; b += chunk) {
            const uint64_t e = std::min(n, b + chunk);
            const uint64_t stop = first_out(x.data(), b, e, out);
            negative = negative || any_negative(x.data(), b, stop);
            if (stop < e) return check(bool_pair(true, negative)).release();
        }
        return check(bool_pair(false, negative)).release();
    }
    csrops::flag out_of_bounds, negative_indices;
    csrops::region reg;
    {
        nogil unlocked;
        csrops::static_region_chunks<false>(T, n, chunk, reg, [&](uint32_t, uint64_t b, uint64_t e) {
            const uint64_t stop = first_out(x.data(), b, e, out);
            if (any_negative(x.data(), b, stop)) negative_indices.set();
            if (stop < e) {
                out_of_bounds.set();
                reg.record([&] { return bool_pair(out_of_bounds.get(), negative_indices.get()); });
            }
        });
    }
    if (PyObject* r = reg.finish()) return r;
    return check(bool_pair(false, negative_indices.get())).release();
}

// ---- check_bounds_and_wrap_around -----------------------------------------------------------

template <class I>
PyObject* check_bounds_and_wrap_around(args& a) {
    auto x = a.array_or_none<I>(0);
    const I length = a.scalar<I>(1);
    const uint32_t num_threads = a.u32(2);
    const uint64_t n = x.size();
    if (n > 0 && length <= 0) return boolean(true);  // the first entry is out of bounds
    const signed_bounds<I> bounds(length);
    auto out = [&bounds](I v) { return bounds.out(v); };
    const uint32_t T = csrops::threads_for(num_threads, n);
    if (T <= 1) {
        for (uint64_t b = 0; b < n; b += chunk) {
            const uint64_t e = std::min(n, b + chunk);
            const uint64_t stop = first_out(x.data(), b, e, out);
            wrap_negative(x.data(), b, stop, length);
            if (stop < e) return boolean(true);
        }
        return boolean(false);
    }
    csrops::flag out_of_bounds;
    csrops::region reg;
    {
        nogil unlocked;
        csrops::static_region_chunks<false>(T, n, chunk, reg, [&](uint32_t, uint64_t b, uint64_t e) {
            const uint64_t stop = first_out(x.data(), b, e, out);
            wrap_negative(x.data(), b, stop, length);
            if (stop < e) {
                out_of_bounds.set();
                reg.record([] { return boolean(true); });
            }
        });
    }
    if (PyObject* r = reg.finish()) return r;
    return boolean(out_of_bounds.get());
}

// ---- wrap_around -----------------------------------------------------------------------------

template <class I>
PyObject* wrap_around(args& a) {
    auto x = a.array_or_none<I>(0);
    const I length = a.scalar<I>(1);
    const uint32_t num_threads = a.u32(2);
    const uint64_t n = x.size();
    const uint32_t T = csrops::threads_for(num_threads, n);
    if (T <= 1) {
        wrap_negative(x.data(), 0, n, length);
        return none();
    }
    {
        nogil unlocked;
        csrops::for_static_blocks(T, n, [&](uint32_t, uint64_t b, uint64_t e) { wrap_negative(x.data(), b, e, length); });
    }
    return none();
}

void add_validators(PyObject* m) {
    const std::vector<std::string> params = {"x", "length", "num_threads"};
    {
        function_builder f(m, "check_bounds_only", params, {0});
        f.add({dtype::u32}, check_bounds_only<uint32_t>).add({dtype::u64}, check_bounds_only<uint64_t>);
        f.resolve(csrops::resolve_first).done();
    }
    {
        function_builder f(m, "check_bounds_and_negative_indices", params, {0});
        f.add({dtype::i32}, check_bounds_and_negative_indices<int32_t>)
            .add({dtype::i64}, check_bounds_and_negative_indices<int64_t>);
        f.resolve(csrops::resolve_index_scalar<1>).done();
    }
    {
        function_builder f(m, "check_bounds_and_wrap_around", params, {0});
        f.add({dtype::i32}, check_bounds_and_wrap_around<int32_t>).add({dtype::i64}, check_bounds_and_wrap_around<int64_t>);
        f.resolve(csrops::resolve_index_scalar<1>).done();
    }
    {
        function_builder f(m, "wrap_around", params, {0});
        f.add({dtype::i32}, wrap_around<int32_t>).add({dtype::i64}, wrap_around<int64_t>);
        f.resolve(csrops::resolve_index_scalar<1>).done();
    }
}

const module_part part(10, add_validators);

}  // namespace
