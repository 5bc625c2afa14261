// Selector validation: check_bounds_only, check_bounds_and_negative_indices,
// check_bounds_and_wrap_around and wrap_around.
//
// The loops scan `x` in chunks: a chunk is first tested as a whole for an
// out-of-bounds entry (a branch-free, vectorised max reduction), and only a
// chunk that holds one is walked entry by entry to find the first. The
// serial path returns at that first entry exactly as an entry-by-entry loop
// would; a parallel thread reads the stop state before every chunk.
#include "frame.hpp"

#include <type_traits>

namespace {

using namespace vx;

constexpr uint64_t chunk = 4096;  // divides the 8192-item poll period

// Bounds as one unsigned comparison: an entry x is out of bounds when
// key(x) >= limit. Unsigned selectors: key(x) = x, limit = length. Signed
// selectors against a positive `length` (in bounds: -length <= x < length):
// key(x) = x + length as an unsigned word, limit = 2 * length.
template <class X>
struct unsigned_bounds {
    using U = X;
    U limit;
    explicit unsigned_bounds(uint32_t length) : limit(U(length)) {}
    U key(X x) const { return x; }
    bool out(X x) const { return key(x) >= limit; }
};
template <class I>
struct signed_bounds {
    using U = std::make_unsigned_t<I>;
    U len, limit;
    explicit signed_bounds(I length) : len(U(length)), limit(U(U(length) * 2u)) {}
    U key(I x) const { return U(U(x) + len); }
    bool out(I x) const { return key(x) >= limit; }
};

// Index of the first out-of-bounds entry of [b, e), or e. The chunk's largest
// key is found first (a vectorised max reduction); only a chunk that holds an
// out-of-bounds entry is walked entry by entry.
template <class X, class Bounds>
inline uint64_t first_out(const X* x, uint64_t b, uint64_t e, const Bounds& bounds) {
    typename Bounds::U largest = 0;
    for (uint64_t i = b; i < e; ++i) largest = std::max(largest, bounds.key(x[i]));
    if (largest < bounds.limit) return e;
    for (uint64_t i = b; i < e; ++i)
        if (bounds.out(x[i])) return i;
    return e;
}

template <class I>
inline bool any_negative(const I* x, uint64_t b, uint64_t e) {
    unsigned any = 0;
    for (uint64_t i = b; i < e; ++i) any |= unsigned(x[i] < 0);
    return any != 0;
}

// x[i] += length for the negative entries of [b, e), in unsigned arithmetic
// (an entry below -length stays negative; nothing overflows).
template <class I>
inline void wrap_negative(I* x, uint64_t b, uint64_t e, I length) {
    using U = std::make_unsigned_t<I>;
    for (uint64_t i = b; i < e; ++i) x[i] = I(U(x[i]) + (x[i] < 0 ? U(length) : U(0)));
}

// The scan shared by the three checking kernels: finds the first entry for
// which out(x) holds, calling prefix(b, e) on every run [b, e) of entries
// examined before it (all in bounds).
// Serial: returns whether an out-of-bounds entry was found; entries after it
// are not examined.
template <class X, class Out, class Prefix>
inline bool scan_serial(const X* x, uint64_t n, const Out& out, Prefix&& prefix) {
    for (uint64_t b = 0; b < n; b += chunk) {
        const uint64_t e = std::min(n, b + chunk);
        const uint64_t stop = first_out(x, b, e, out);
        prefix(b, stop);
        if (stop < e) return true;
    }
    return false;
}
// Parallel: T threads share the entries by the static schedule; a thread that
// finds an out-of-bounds entry sets `out_of_bounds` and records the result
// that make() builds, which stops the region.
template <class X, class Out, class Prefix, class Make>
inline void scan_parallel(uint32_t T, const X* x, uint64_t n, const Out& out, csrops::flag& out_of_bounds,
                          csrops::region& reg, Prefix&& prefix, Make&& make) {
    nogil unlocked;
    csrops::static_region_chunks<false>(T, n, chunk, reg, [&](uint32_t, uint64_t b, uint64_t e) {
        const uint64_t stop = first_out(x, b, e, out);
        prefix(b, stop);
        if (stop < e) {
            out_of_bounds.set();
            reg.record(make);
        }
    });
}

// ---- check_bounds_only -----------------------------------------------------------------

template <class X>
PyObject* check_bounds_only(args& a) {
    auto x = a.array_or_none<const X>(0);
    const uint32_t length = a.u32(1);
    const uint32_t num_threads = a.u32(2);
    const uint64_t n = x.size();
    const unsigned_bounds<X> out(length);
    auto nothing = [](uint64_t, uint64_t) {};
    const uint32_t T = threads_for(num_threads, n);
    if (T <= 1) return boolean(scan_serial(x.data(), n, out, nothing));
    csrops::flag out_of_bounds;
    csrops::region reg;
    scan_parallel(T, x.data(), n, out, out_of_bounds, reg, nothing, [] { return boolean(true); });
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
    const signed_bounds<I> out(length);
    const uint32_t T = threads_for(num_threads, n);
    if (T <= 1) {
        bool negative = false;
        const bool found = scan_serial(x.data(), n, out, [&](uint64_t b, uint64_t e) {
            negative = negative || any_negative(x.data(), b, e);
        });
        return check(bool_pair(found, negative)).release();
    }
    csrops::flag out_of_bounds, negative_indices;
    csrops::region reg;
    scan_parallel(
        T, x.data(), n, out, out_of_bounds, reg,
        [&](uint64_t b, uint64_t e) {
            if (any_negative(x.data(), b, e)) negative_indices.set();
        },
        [&] { return bool_pair(out_of_bounds.get(), negative_indices.get()); });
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
    const signed_bounds<I> out(length);
    auto wrap = [&](uint64_t b, uint64_t e) { wrap_negative(x.data(), b, e, length); };
    const uint32_t T = threads_for(num_threads, n);
    if (T <= 1) return boolean(scan_serial(x.data(), n, out, wrap));
    csrops::flag out_of_bounds;
    csrops::region reg;
    scan_parallel(T, x.data(), n, out, out_of_bounds, reg, wrap, [] { return boolean(true); });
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
    const uint32_t T = threads_for(num_threads, n);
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

VEXOR_MODULE_PART(10, add_validators);

}  // namespace
