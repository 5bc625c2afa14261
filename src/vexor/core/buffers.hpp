// Element types and buffer acquisition: arrays arrive through the buffer
// protocol, are matched by kind, size and native byte order, and are checked
// for dimensions, element type, C-contiguity and (for outputs) writability.
#pragma once
#include "python.hpp"

#include <cstdint>
#include <type_traits>

namespace vx {

enum class dtype : uint8_t { none, b1, i8, u8, i16, u16, i32, u32, i64, u64, f16, f32, f64, other };

template <class T> struct dtype_of;
template <> struct dtype_of<int32_t> { static constexpr dtype value = dtype::i32; };
template <> struct dtype_of<uint32_t> { static constexpr dtype value = dtype::u32; };
template <> struct dtype_of<int64_t> { static constexpr dtype value = dtype::i64; };
template <> struct dtype_of<uint64_t> { static constexpr dtype value = dtype::u64; };
template <> struct dtype_of<float> { static constexpr dtype value = dtype::f32; };
template <> struct dtype_of<double> { static constexpr dtype value = dtype::f64; };
template <> struct dtype_of<int8_t> { static constexpr dtype value = dtype::i8; };
template <> struct dtype_of<uint8_t> { static constexpr dtype value = dtype::u8; };
template <> struct dtype_of<int16_t> { static constexpr dtype value = dtype::i16; };
template <> struct dtype_of<uint16_t> { static constexpr dtype value = dtype::u16; };
template <> struct dtype_of<bool> { static constexpr dtype value = dtype::b1; };
template <class T> inline constexpr dtype dtype_v = dtype_of<std::remove_const_t<T>>::value;

// The C type names used in messages and in the keys of element-type families.
inline const char* c_name(dtype t) {
    switch (t) {
        case dtype::b1: return "bool";
        case dtype::i8: return "signed char";
        case dtype::u8: return "unsigned char";
        case dtype::i16: return "short";
        case dtype::u16: return "unsigned short";
        case dtype::i32: return "int";
        case dtype::u32: return "unsigned int";
        case dtype::i64: return "long long";
        case dtype::u64: return "unsigned long long";
        case dtype::f16: return "half";
        case dtype::f32: return "float";
        case dtype::f64: return "double";
        default: return "?";
    }
}
template <class T> inline const char* c_name() { return c_name(dtype_v<T>); }

inline bool native_little_endian() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

// Element type of a buffer from its struct-module format and item size.
// A byte-order prefix that is not the native one gives dtype::other.
inline dtype dtype_from_format(const char* fmt, Py_ssize_t itemsize) {
    if (!fmt) return dtype::u8;  // no format means unsigned bytes
    if (*fmt == '@' || *fmt == '=') ++fmt;
    else if (*fmt == '<') { if (!native_little_endian()) return dtype::other; ++fmt; }
    else if (*fmt == '>' || *fmt == '!') { if (native_little_endian()) return dtype::other; ++fmt; }
    if (fmt[0] == '\0' || fmt[1] != '\0') return dtype::other;
    const char c = fmt[0];
    switch (c) {
        case '?': return itemsize == 1 ? dtype::b1 : dtype::other;
        case 'b': case 'c': return dtype::i8;
        case 'B': return dtype::u8;
        case 'h': case 'i': case 'l': case 'q': case 'n':
            switch (itemsize) {
                case 2: return dtype::i16;
                case 4: return dtype::i32;
                case 8: return dtype::i64;
                default: return dtype::other;
            }
        case 'H': case 'I': case 'L': case 'Q': case 'N':
            switch (itemsize) {
                case 2: return dtype::u16;
                case 4: return dtype::u32;
                case 8: return dtype::u64;
                default: return dtype::other;
            }
        case 'e': return dtype::f16;
        case 'f': return dtype::f32;
        case 'd': return itemsize == 8 ? dtype::f64 : dtype::other;
        default: return dtype::other;
    }
}

// How a buffer's own element type is described in a mismatch message, by its
// format character (e.g. NumPy's int64 on Linux is 'long').
inline std::string describe_format(const char* fmt) {
    if (!fmt) return "'unsigned char'";
    std::string prefix;
    if (*fmt == '@' || *fmt == '=') ++fmt;
    else if (*fmt == '<' || *fmt == '>' || *fmt == '!') {
        bool little = *fmt == '<';
        if (little != native_little_endian()) prefix = little ? "little-endian " : "big-endian ";
        ++fmt;
    }
    if (fmt[0] == '\0') return "end";
    if (fmt[1] != '\0') return "a struct";
    const char* name;
    switch (fmt[0]) {
        case 'c': name = "'char'"; break;
        case '?': name = "'bool'"; break;
        case 'b': name = "'signed char'"; break;
        case 'B': name = "'unsigned char'"; break;
        case 'h': name = "'short'"; break;
        case 'H': name = "'unsigned short'"; break;
        case 'i': name = "'int'"; break;
        case 'I': name = "'unsigned int'"; break;
        case 'l': name = "'long'"; break;
        case 'L': name = "'unsigned long'"; break;
        case 'q': name = "'long long'"; break;
        case 'Q': name = "'unsigned long long'"; break;
        case 'n': name = "'Py_ssize_t'"; break;
        case 'N': name = "'size_t'"; break;
        case 'e': name = "'half'"; break;
        case 'f': name = "'float'"; break;
        case 'd': name = "'double'"; break;
        case 'g': name = "'long double'"; break;
        case 'O': name = "Python object"; break;
        case 'P': name = "a pointer"; break;
        case 's': case 'p': name = "a string"; break;
        default: name = "unparseable format string"; break;
    }
    return prefix + name;
}

// A C-contiguous view of a caller's array (one or two dimensions).
template <class T>
struct view {
    T* ptr = nullptr;
    size_t n = 0;            // total elements
    size_t shape[2] = {0, 0};  // shape[0] = n for one dimension
    T* data() const { return ptr; }
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    T& operator[](size_t i) const { return ptr[i]; }
    T* begin() const { return ptr; }
    T* end() const { return ptr + n; }
    size_t rows() const { return shape[0]; }
    size_t cols() const { return shape[1]; }
};

// One acquired buffer, released on destruction (interpreter lock held).
class buffer {
  public:
    buffer() { std::memset(&view_, 0, sizeof(view_)); }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    ~buffer() { release(); }
    void release() {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
    }
    // Acquires `obj` with `ndim` dimensions; `writable` requests a writable
    // buffer (the exporter raises for a read-only array).
    void acquire(PyObject* obj, int ndim, bool writable) {
        release();
        int flags = PyBUF_FORMAT | PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) != 0) raise_already_set();
        held_ = true;
        if (view_.ndim != ndim)
            raise(PyExc_ValueError, format("Buffer has wrong number of dimensions (expected %d, got %d)", ndim, view_.ndim));
    }
    dtype element_type() const { return dtype_from_format(view_.format, view_.itemsize); }
    void check_type(std::initializer_list<dtype> accepted, const char* expected_name) const {
        dtype t = element_type();
        for (dtype a : accepted)
            if (a == t) return;
        raise(PyExc_ValueError, format("Buffer dtype mismatch, expected '%s' but got %s", expected_name,
                                       describe_format(view_.format).c_str()));
    }
    void check_c_contiguous() const {
        if (!PyBuffer_IsContiguous(&view_, 'C')) raise(PyExc_ValueError, "Buffer not C contiguous.");
    }
    // Typed access needs the data to start at a multiple of the element's
    // alignment; NumPy can make C-contiguous arrays that do not (a view at an
    // odd byte offset into a buffer). Empty arrays are never read.
    void check_aligned(size_t alignment, const char* name) const {
        uintptr_t misalignment = reinterpret_cast<uintptr_t>(view_.buf) % alignment;
        if (view_.len == 0 || misalignment == 0) return;
        raise(PyExc_ValueError, format("%s is not aligned: its data starts %zu bytes past a multiple of %zu, the "
                                       "alignment of its elements",
                                       name, size_t(misalignment), alignment));
    }
    // `name` is the argument's name in the error raised for unaligned data.
    template <class T>
    view<T> as_view(const char* name = "Buffer") const {
        check_aligned(alignof(T), name);
        view<T> v;
        v.ptr = static_cast<T*>(view_.buf);
        v.n = size_t(view_.len / (view_.itemsize ? view_.itemsize : 1));
        if (view_.ndim >= 1) v.shape[0] = size_t(view_.shape[0]);
        if (view_.ndim >= 2) v.shape[1] = size_t(view_.shape[1]);
        if (view_.ndim == 0) v.shape[0] = 1;
        return v;
    }
    const Py_buffer& raw() const { return view_; }

  private:
    Py_buffer view_;
    bool held_ = false;
};

// Element type of an object that exports a buffer, without keeping it;
// dtype::none for None and dtype::other for anything that is not an array.
inline dtype element_type_of(PyObject* obj) {
    if (obj == Py_None) return dtype::none;
    if (!PyObject_CheckBuffer(obj)) return dtype::other;
    Py_buffer v;
    if (PyObject_GetBuffer(obj, &v, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
        PyErr_Clear();
        return dtype::other;
    }
    dtype t = dtype_from_format(v.format, v.itemsize);
    PyBuffer_Release(&v);
    return t;
}

}  // namespace vx
