// Python-visible functions: argument tables, scalar converters, array
// arguments, element-type families with their `__signatures__` tables, and the
// function object type that calls them.
#pragma once
#include "buffers.hpp"

#include <structmember.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vx {

class args;
using impl_fn = PyObject* (*)(args&);

// One member of an element-type family: the element types of the family's
// deciding arrays, the key text in `__signatures__`, and the implementation.
struct member {
    std::vector<dtype> types;
    std::string key;
    impl_fn impl;
};

// A function's definition: its parameters, and either one implementation or a
// family of members chosen by the element types of the `deciding` parameters.
struct function_def {
    std::string name;
    std::string qualname;  // vexor.<level>.<module>.<name>
    std::vector<std::string> params;
    std::vector<int> deciding;  // parameter positions that choose the member
    std::vector<member> members;
    impl_fn single = nullptr;
    // Optional: chooses a member when the deciding arrays leave several
    // candidates (for example all passed as None). Returns the member index or
    // -1 for "ambiguous".
    int (*resolve)(PyObject* const* argv, const std::vector<int>& candidates) = nullptr;
    std::vector<PyObject*> defaults;  // per parameter, NULL = required (owned refs)
    // Parameters from this position on are keyword-only (all of them may be
    // given positionally when it equals the parameter count).
    size_t max_positional = SIZE_MAX;
};

// -------- scalar converters --------------------------------------------------

inline ref as_index(PyObject* o) { return check(PyNumber_Index(o)); }

inline uint32_t to_u32(PyObject* o) {
    ref v = as_index(o);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
    if (x == -1 && PyErr_Occurred()) raise_already_set();
    if (overflow < 0 || (overflow == 0 && x < 0)) raise(PyExc_OverflowError, "can't convert negative value to unsigned int");
    if (overflow > 0 || x > (long long)UINT32_MAX) raise(PyExc_OverflowError, "value too large to convert to unsigned int");
    return uint32_t(x);
}
inline int32_t to_i32(PyObject* o) {
    ref v = as_index(o);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
    if (x == -1 && PyErr_Occurred()) raise_already_set();
    if (overflow != 0 || x < INT32_MIN || x > INT32_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
    return int32_t(x);
}
inline int64_t to_i64(PyObject* o) {
    ref v = as_index(o);
    long long x = PyLong_AsLongLong(v.get());
    if (x == -1 && PyErr_Occurred()) raise_already_set();
    return int64_t(x);
}
inline uint64_t to_u64(PyObject* o) {
    ref v = as_index(o);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
    if (x == -1 && PyErr_Occurred()) raise_already_set();
    if (overflow < 0 || (overflow == 0 && x < 0)) raise(PyExc_OverflowError, "can't convert negative value to unsigned long long");
    unsigned long long u = PyLong_AsUnsignedLongLong(v.get());
    if (u == (unsigned long long)-1 && PyErr_Occurred()) raise_already_set();
    return uint64_t(u);
}
// Unsigned scalars that also take objects which are not ints: those go through
// their `__int__` first (a float is truncated toward zero), with the texts of
// the interpreter's own integer conversion for objects that have none or whose
// `__int__` returns something else. An int subclass returned by `__int__` is
// accepted as it is.
inline ref int_via_dunder_int(PyObject* o) {
    if (PyLong_Check(o)) return ref(Py_NewRef(o));
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) raise(PyExc_TypeError, "an integer is required");
    ref v = check(nb->nb_int(o));
    if (!PyLong_Check(v.get()))
        raise(PyExc_TypeError, format("__int__ returned non-int (type %.200s)", Py_TYPE(v.get())->tp_name));
    return v;
}
inline uint32_t to_u32_via_int(PyObject* o) {
    ref v = int_via_dunder_int(o);
    return to_u32(v.get());
}
// 64-bit: negative values keep our text, 2^64 and above the interpreter's own.
inline uint64_t to_u64_via_int(PyObject* o) {
    ref v = int_via_dunder_int(o);
    return to_u64(v.get());
}
inline double to_f64(PyObject* o) {
    double x = PyFloat_AsDouble(o);
    if (x == -1.0 && PyErr_Occurred()) raise_already_set();
    return x;
}
inline float to_f32(PyObject* o) { return float(to_f64(o)); }
inline bool to_bool(PyObject* o) {
    int r = PyObject_IsTrue(o);
    if (r < 0) raise_already_set();
    return r != 0;
}

template <class T> T to_scalar(PyObject* o);
template <> inline uint32_t to_scalar<uint32_t>(PyObject* o) { return to_u32(o); }
template <> inline int32_t to_scalar<int32_t>(PyObject* o) { return to_i32(o); }
template <> inline int64_t to_scalar<int64_t>(PyObject* o) { return to_i64(o); }
template <> inline uint64_t to_scalar<uint64_t>(PyObject* o) { return to_u64(o); }
template <> inline float to_scalar<float>(PyObject* o) { return to_f32(o); }
template <> inline double to_scalar<double>(PyObject* o) { return to_f64(o); }
template <> inline bool to_scalar<bool>(PyObject* o) { return to_bool(o); }

// -------- the arguments of one call -----------------------------------------

inline constexpr int max_params = 32;

// Holds the parsed argument objects of one call and the buffers acquired from
// them; buffers are released when the call returns.
class args {
  public:
    args(const function_def& def, PyObject* const* argv) : def_(def), argv_(argv) {}
    args(const args&) = delete;

    PyObject* obj(int i) const { return argv_[i]; }
    bool is_none(int i) const { return argv_[i] == Py_None; }
    const function_def& def() const { return def_; }

    // A C-contiguous array of exactly element type T with `ndim` dimensions.
    // `const T` requests a read-only buffer, plain `T` a writable one.
    template <class T>
    view<T> array(int i, int ndim = 1) {
        buffer& b = bufs_[i];
        b.acquire(argv_[i], ndim, !std::is_const_v<T>);
        b.check_type({dtype_v<T>}, c_name<T>());
        b.check_c_contiguous();
        return b.as_view<T>(def_.params[i].c_str());
    }
    // As array(), but None stands for an empty array.
    template <class T>
    view<T> array_or_none(int i, int ndim = 1) {
        if (argv_[i] == Py_None) return view<T>{};
        return array<T>(i, ndim);
    }
    // A one-byte mask: bool, int8 or uint8 elements.
    template <class T = uint8_t>
    view<T> mask(int i, int ndim = 1) {
        static_assert(sizeof(T) == 1);
        buffer& b = bufs_[i];
        b.acquire(argv_[i], ndim, !std::is_const_v<T>);
        b.check_type({dtype::b1, dtype::i8, dtype::u8}, "unsigned char");
        b.check_c_contiguous();
        return b.as_view<T>(def_.params[i].c_str());
    }
    // An array of any element type of the given size (raw words), e.g. for
    // functions that move 4- or 8-byte words without reading them.
    template <class T>
    view<T> raw_array(int i, int ndim, std::initializer_list<dtype> accepted, const char* expected) {
        buffer& b = bufs_[i];
        b.acquire(argv_[i], ndim, !std::is_const_v<T>);
        b.check_type(accepted, expected);
        b.check_c_contiguous();
        return b.as_view<T>(def_.params[i].c_str());
    }
    buffer& buf(int i) { return bufs_[i]; }

    template <class T> T scalar(int i) const { return to_scalar<T>(argv_[i]); }
    uint32_t u32(int i) const { return to_u32(argv_[i]); }
    int32_t i32(int i) const { return to_i32(argv_[i]); }
    int64_t i64(int i) const { return to_i64(argv_[i]); }
    uint64_t u64(int i) const { return to_u64(argv_[i]); }
    float f32(int i) const { return to_f32(argv_[i]); }
    double f64(int i) const { return to_f64(argv_[i]); }
    bool flag(int i) const { return to_bool(argv_[i]); }
    uint32_t u32_via_int(int i) const { return to_u32_via_int(argv_[i]); }
    uint64_t u64_via_int(int i) const { return to_u64_via_int(argv_[i]); }

  private:
    const function_def& def_;
    PyObject* const* argv_;
    std::array<buffer, max_params> bufs_;
};

// -------- argument parsing -----------------------------------------------------

// Fills `out` (one slot per parameter) from a vectorcall; raises TypeError
// with the texts Python users know for a wrong count or a bad keyword.
inline void parse_call(const function_def& def, PyObject* const* posargs, size_t nargs, PyObject* kwnames,
                       PyObject** out) {
    const size_t np = def.params.size();
    const size_t max_pos = std::min(np, def.max_positional);
    const char* name = def.name.c_str();
    size_t required = 0;
    for (size_t i = 0; i < np; ++i)
        if (!def.defaults.size() || !def.defaults[i]) required = i + 1;
    if (nargs > max_pos) {
        bool exact = required == max_pos;
        raise(PyExc_TypeError, format("%.200s() takes %s %zd positional argument%s (%zd given)", name,
                                      exact ? "exactly" : "at most", max_pos, max_pos == 1 ? "" : "s", nargs));
    }
    for (size_t i = 0; i < np; ++i) out[i] = i < nargs ? posargs[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) raise(PyExc_TypeError, format("%.200s() keywords must be strings", name));
            const char* ks = PyUnicode_AsUTF8(key);
            if (!ks) raise_already_set();
            size_t j = 0;
            while (j < np && def.params[j] != ks) ++j;
            if (j == np) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
                raise_already_set();
            }
            if (out[j]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name, key);
                raise_already_set();
            }
            out[j] = posargs[nargs + k];
        }
    }
    for (size_t i = 0; i < np; ++i) {
        if (out[i]) continue;
        if (def.defaults.size() && def.defaults[i]) {
            out[i] = def.defaults[i];
            continue;
        }
        bool exact = required == max_pos;
        raise(PyExc_TypeError, format("%.200s() takes %s %zd positional argument%s (%zd given)", name,
                                      exact ? "exactly" : "at least", required, required == 1 ? "" : "s", i));
    }
}

// Chooses the family member for the parsed arguments.
inline const member& choose_member(const function_def& def, PyObject* const* argv) {
    dtype got[max_params];
    for (size_t d = 0; d < def.deciding.size(); ++d) got[d] = element_type_of(argv[def.deciding[d]]);
    std::vector<int> candidates;
    for (size_t m = 0; m < def.members.size(); ++m) {
        const member& mb = def.members[m];
        bool ok = true;
        for (size_t d = 0; d < def.deciding.size() && ok; ++d)
            ok = got[d] == dtype::none || got[d] == mb.types[d];
        if (ok) candidates.push_back(int(m));
    }
    if (candidates.empty()) raise(PyExc_TypeError, "No matching signature found");
    if (candidates.size() > 1) {
        int chosen = def.resolve ? def.resolve(argv, candidates) : -1;
        if (chosen < 0) raise(PyExc_TypeError, "Function call with ambiguous argument types");
        return def.members[size_t(chosen)];
    }
    return def.members[size_t(candidates[0])];
}

// -------- the function object ------------------------------------------------------

struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const function_def* def;
    impl_fn fixed;         // a specialised member (NULL: dispatch by element type)
    PyObject* name;        // str
    PyObject* qualname;    // str
    PyObject* module;      // str
    PyObject* signatures;  // mappingproxy or NULL
    PyObject* doc;         // str or NULL
};

inline PyObject* function_vectorcall(PyObject* self_, PyObject* const* posargs, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<function_object*>(self_);
    const function_def& def = *self->def;
    return guarded(def.qualname.c_str(), [&]() -> PyObject* {
        PyObject* argv[max_params];
        parse_call(def, posargs, PyVectorcall_NARGS(nargsf), kwnames, argv);
        impl_fn impl = self->fixed ? self->fixed : def.single ? def.single : choose_member(def, argv).impl;
        args a(def, argv);
        return impl(a);
    });
}

inline void function_dealloc(PyObject* self_) {
    auto* self = reinterpret_cast<function_object*>(self_);
    PyTypeObject* tp = Py_TYPE(self_);
    PyObject_GC_UnTrack(self_);
    Py_XDECREF(self->name);
    Py_XDECREF(self->qualname);
    Py_XDECREF(self->module);
    Py_XDECREF(self->signatures);
    Py_XDECREF(self->doc);
    PyObject_GC_Del(self_);
    Py_DECREF(tp);
}
inline int function_traverse(PyObject* self_, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<function_object*>(self_);
    Py_VISIT(self->signatures);
    Py_VISIT(Py_TYPE(self_));
    return 0;
}
inline PyObject* function_repr(PyObject* self_) {
    auto* self = reinterpret_cast<function_object*>(self_);
    return PyUnicode_FromFormat("<built-in function %U.%U>", self->module, self->name);
}
inline PyObject* function_get_signatures(PyObject* self_, void*) {
    auto* self = reinterpret_cast<function_object*>(self_);
    if (!self->signatures) {
        PyErr_SetString(PyExc_AttributeError, "'function' object has no attribute '__signatures__'");
        return nullptr;
    }
    Py_INCREF(self->signatures);
    return self->signatures;
}
inline PyObject* function_get_doc(PyObject* self_, void*) {
    auto* self = reinterpret_cast<function_object*>(self_);
    PyObject* d = self->doc ? self->doc : Py_None;
    Py_INCREF(d);
    return d;
}
inline PyObject* function_get_text_signature(PyObject*, void*) { Py_RETURN_NONE; }
inline PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) {
    Py_INCREF(self);  // behaves like a built-in function: no binding as a method
    return self;
}

inline PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;
    if (type) return type;
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(function_object, vectorcall), READONLY, nullptr},
        {"__name__", T_OBJECT, offsetof(function_object, name), READONLY, nullptr},
        {"__qualname__", T_OBJECT, offsetof(function_object, qualname), READONLY, nullptr},
        {"__module__", T_OBJECT, offsetof(function_object, module), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__signatures__", function_get_signatures, nullptr, nullptr, nullptr},
        {"__doc__", function_get_doc, nullptr, nullptr, nullptr},
        {"__text_signature__", function_get_text_signature, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_dealloc, (void*)function_dealloc},
                                  {Py_tp_traverse, (void*)function_traverse},
                                  {Py_tp_repr, (void*)function_repr},
                                  {Py_tp_call, (void*)PyVectorcall_Call},
                                  {Py_tp_members, members},
                                  {Py_tp_getset, getset},
                                  {Py_tp_descr_get, (void*)function_descr_get},
                                  {0, nullptr}};
    static PyType_Spec spec = {"vexor.function", sizeof(function_object), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return type;
}

inline ref new_function_object(const function_def* def, impl_fn fixed, const char* doc) {
    PyTypeObject* tp = function_type();
    if (!tp) raise_already_set();
    auto* f = PyObject_GC_New(function_object, tp);
    if (!f) raise_already_set();
    f->vectorcall = function_vectorcall;
    f->def = def;
    f->fixed = fixed;
    f->name = PyUnicode_FromString(def->name.c_str());
    f->qualname = PyUnicode_FromString(def->name.c_str());
    f->module = PyUnicode_FromString(module_full_name);
    f->signatures = nullptr;
    f->doc = doc ? PyUnicode_FromString(doc) : nullptr;
    PyObject_GC_Track(f);
    ref r(reinterpret_cast<PyObject*>(f));
    if (!f->name || !f->qualname || !f->module || (doc && !f->doc)) raise_already_set();
    return r;
}

// Every function definition of the process. A module is initialised once and
// never unloaded, so its definitions live as long as the process; holding them
// here keeps them reachable (leak checkers see no leak at exit).
inline std::vector<std::unique_ptr<function_def>>& function_definitions() {
    static auto* all = new std::vector<std::unique_ptr<function_def>>;
    return *all;
}

// Builder for the functions of a module.
class function_builder {
  public:
    function_builder(PyObject* module, const char* name, std::vector<std::string> params,
                     std::vector<int> deciding = {})
        : module_(module), def_(function_definitions().emplace_back(std::make_unique<function_def>()).get()) {
        def_->name = name;
        def_->qualname = std::string(module_full_name) + "." + name;
        def_->params = std::move(params);
        def_->deciding = std::move(deciding);
    }
    function_builder& impl(impl_fn f) {
        def_->single = f;
        return *this;
    }
    // Adds a family member; `types` are the element types of the deciding
    // parameters, in order. The key is their C names joined by "|" unless given.
    function_builder& add(std::vector<dtype> types, impl_fn f, std::string key = {}) {
        if (key.empty())
            for (size_t i = 0; i < types.size(); ++i) {
                if (i) key += '|';
                key += c_name(types[i]);
            }
        def_->members.push_back({std::move(types), std::move(key), f});
        return *this;
    }
    function_builder& resolve(int (*r)(PyObject* const*, const std::vector<int>&)) {
        def_->resolve = r;
        return *this;
    }
    // Default value (a new reference is stolen) for parameter `i`.
    function_builder& default_value(int i, PyObject* value) {
        if (!value) raise_already_set();
        def_->defaults.resize(def_->params.size(), nullptr);
        def_->defaults[size_t(i)] = value;
        return *this;
    }
    // Parameters from position `i` on can only be passed by keyword.
    function_builder& keyword_only_from(size_t i) {
        def_->max_positional = i;
        return *this;
    }
    function_builder& doc(const char* d) {
        doc_ = d;
        return *this;
    }
    // Creates the function object and stores it in the module.
    void done() {
        ref f = new_function_object(def_, nullptr, doc_);
        if (!def_->members.empty()) {
            ref table = check(PyDict_New());
            for (const member& m : def_->members) {
                ref spec = new_function_object(def_, m.impl, doc_);
                if (PyDict_SetItemString(table.get(), m.key.c_str(), spec.get()) < 0) raise_already_set();
            }
            reinterpret_cast<function_object*>(f.get())->signatures = check(PyDictProxy_New(table.get())).release();
        }
        if (PyModule_AddObjectRef(module_, def_->name.c_str(), f.get()) < 0) raise_already_set();
    }

  private:
    PyObject* module_;
    function_def* def_;
    const char* doc_ = nullptr;
};

}  // namespace vx

namespace vx {

// ---- compile-time type lists for families -------------------------------------------
template <class... Ts>
struct type_list {};
using numeric_types = type_list<int32_t, uint32_t, int64_t, uint64_t, float, double>;
using index_types = type_list<int32_t, int64_t>;
using selector_types = type_list<int32_t, uint32_t, int64_t, uint64_t>;
using position_types = type_list<uint32_t, uint64_t>;

// Calls f.template operator()<T>() for every T of the list, in order.
template <class... Ts, class F>
inline void for_each_type(type_list<Ts...>, F&& f) {
    (f.template operator()<Ts>(), ...);
}

// A family over the element types of `data` (parameter 0: any numeric type)
// and `indices` (parameter 1: an index type), whose members are
// Impl<N, I>::call; the shape of most functions on compressed matrices.
template <template <class, class> class Impl>
void add_data_index_family(PyObject* m, const char* name, std::vector<std::string> params) {
    function_builder f(m, name, std::move(params), {0, 1});
    for_each_type(numeric_types{}, [&]<class N>() {
        for_each_type(index_types{}, [&]<class I>() { f.add({dtype_v<N>, dtype_v<I>}, Impl<N, I>::call); });
    });
    f.done();
}

}  // namespace vx
