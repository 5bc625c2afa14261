// labels: text labels placed beside the points of a scatter plot, each joined
// to its point by a leader line. The driver measures the labels on the
// Matplotlib axes it is given, runs the two native stages (a force simulation,
// then a deterministic clean-up) in display pixels, and adds one text and one
// line artist per label. Everything runs on the calling thread with the
// interpreter lock held.
#include "core/module.hpp"
#include "kernels/labels.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vx;
namespace lk = vx::labels;

// Set once by module_exec and used without a null check by the helpers below, so the import has to
// come before any of them runs.
PyObject* numpy = nullptr;  // strong reference for the life of the process

// ---- small Python-call helpers -----------------------------------------------------------

ref attr(PyObject* o, const char* name) { return check(PyObject_GetAttrString(o, name)); }

// Calls with positional arguments alone. The argument list given to Python ends at the first null
// pointer, so a null among the arguments would silently cut the call short instead of failing;
// pass objects that have already been checked.
template <class... A>
ref call(PyObject* callable, A... a) {
    return check(PyObject_CallFunctionObjArgs(callable, static_cast<PyObject*>(a)..., nullptr));
}

// Looks the method up first and keeps the bound method in `m` until the call returns. A failed
// lookup therefore surfaces as an attribute error before anything is called.
template <class... A>
ref call_method(PyObject* o, const char* name, A... a) {
    ref m = attr(o, name);
    return call(m.get(), a...);
}

ref py_float(double v) { return check(PyFloat_FromDouble(v)); }
ref py_size(size_t v) { return check(PyLong_FromSize_t(v)); }

// PyTuple_Pack takes its own reference to each item, so callers may pass `.get()` of a temporary,
// as in tuple(py_size(n).get(), ...): the temporary dies at the end of the statement while the
// tuple keeps the object.
template <class... A>
ref tuple(A... a) {
    return check(PyTuple_Pack(sizeof...(A), static_cast<PyObject*>(a)...));
}

// callable(*positional, **keywords) with keywords given as (name, value) pairs.
ref call_kw(PyObject* callable, PyObject* positional, std::initializer_list<std::pair<const char*, PyObject*>> keywords) {
    // The dictionary holds its own references to the values, so the caller's refs stay the
    // caller's to release.
    ref kw = check(PyDict_New());
    for (const auto& [name, value] : keywords)
        if (PyDict_SetItemString(kw.get(), name, value) < 0) raise_already_set();
    return check(PyObject_Call(callable, positional, kw.get()));
}

Py_ssize_t length(PyObject* o) {
    const Py_ssize_t n = PyObject_Length(o);
    // A negative length is the API's failure signal, with the exception already set, for instance
    // for an object without __len__.
    if (n < 0) raise_already_set();
    return n;
}

double as_double(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    // -1.0 is both a legal value and the failure signal, so the pending exception decides which of
    // the two it is.
    if (v == -1.0 && PyErr_Occurred()) raise_already_set();
    return v;
}

// Turns an exception raised by a signal handler into the C++ error path. The stages use
// `interrupted` below instead, which merely reports the condition, so that they can return false
// and let their caller raise.
void check_signals() {
    if (PyErr_CheckSignals() < 0) raise_already_set();
}

// What the native stages ask between portions of their work: true (ending
// the stage at once) when a signal handler has raised, its exception then
// being set.
const auto interrupted = [] { return PyErr_CheckSignals() < 0; };

// Python's text for a number, as messages show it: repr of the float, or
// format(v, spec) with a spec (".7g" for single-precision values).
std::string float_text(double v, const char* spec = nullptr) {
    ref f = py_float(v);
    ref text;
    if (spec) {
        ref format_spec = check(PyUnicode_FromString(spec));
        text = check(PyObject_Format(f.get(), format_spec.get()));
    } else {
        text = check(PyObject_Repr(f.get()));
    }
    // The characters belong to `text`; the return copies them into the std::string before `text`
    // is released.
    const char* t = PyUnicode_AsUTF8(text.get());
    if (!t) raise_already_set();
    return t;
}

// Meant for values already known not to be finite: NaN is the one value that differs from itself,
// and whatever is left is told apart by its sign alone.
const char* non_finite_name(double v) { return v != v ? "nan" : v > 0 ? "inf" : "-inf"; }

// A number that must be finite; with `single`, also once rounded to single
// precision, as the stages use it.
void check_finite_scalar(double v, const char* name, bool single) {
    // With `single`, a value such as 1e39 is refused: it is finite as a double but becomes
    // infinite as a float. The message still shows the double the caller passed.
    if (std::isfinite(single ? double(float(v)) : v)) return;
    raise_value_error(format("%s must be finite%s, got %s", name, single ? " in single precision" : "",
                             float_text(v).c_str()));
}

// The values of a two-dimensional float32 or float64 array (any strides) as a
// row-major vector of T; `what` names the array in the message when its shape
// is not rows x cols.
template <class T>
std::vector<T> read_matrix(PyObject* arr, size_t rows, size_t cols, const char* what) {
    buffer b;
    b.acquire(arr, 2, false);
    const Py_buffer& v = b.raw();
    // The loop below trusts `rows` and `cols` for its addressing, so the real shape has to match
    // them before any element is read.
    if (size_t(v.shape[0]) != rows || size_t(v.shape[1]) != cols)
        raise_value_error(format("%s: shape (%zd, %zd) where (%zu, %zu) was expected", what, v.shape[0],
                                 v.shape[1], rows, cols));
    const dtype t = b.element_type();
    // Both floating types are read directly by the loop; the check against double is reached just
    // for other element types.
    if (t != dtype::f32 && t != dtype::f64) b.check_type({dtype::f64}, "double");
    std::vector<T> out(rows * cols);
    const char* base = static_cast<const char*>(v.buf);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) {
            // Strides count bytes and may be negative or leave gaps, so slices and transposed
            // arrays read correctly. For a packed float64 array with two columns the strides are
            // 16 and 8, and element (3, 1) lies at byte 56.
            const char* p = base + Py_ssize_t(i) * v.strides[0] + Py_ssize_t(j) * v.strides[1];
            if (t == dtype::f32) {
                float x;
                // Copied bytewise because an array with arbitrary strides need not be aligned for
                // its element type.
                std::memcpy(&x, p, sizeof x);
                out[i * cols + j] = T(x);
            } else {
                double x;
                std::memcpy(&x, p, sizeof x);
                // With T = float this rounds, and a double beyond the float range becomes infinite
                // without a Python warning; label_impl relies on that and tests the result
                // afterwards.
                out[i * cols + j] = T(x);
            }
        }
    return out;
}

// Checks that np.c_ stacked two coordinate arrays into `rows` x 2 (it gives
// more columns when they are not one-dimensional).
void check_stacked(PyObject* stacked, Py_ssize_t rows, const char* names) {
    ref shape = attr(stacked, "shape");
    // Builds the tuple (rows, 2). Two arrays of shape (5, 2), for example, stack to (5, 4) and
    // fail the comparison with (5, 2).
    ref expected = check(Py_BuildValue("(ni)", rows, 2));
    const int same = PyObject_RichCompareBool(shape.get(), expected.get(), Py_EQ);
    // The comparison has three outcomes: -1 for an exception, 0 for different, 1 for equal.
    if (same < 0) raise_already_set();
    if (!same) {
        ref text = check(PyObject_Repr(shape.get()));
        const char* t = PyUnicode_AsUTF8(text.get());
        if (!t) raise_already_set();
        raise_value_error(format("%s must be one-dimensional: stacked they have shape %s, not (%zd, 2)", names, t,
                                 rows));
    }
}

// Refuses a NaN or infinite coordinate among `rows` stacked (x, y) pairs,
// naming the element of the argument it came from. Arrays of real numbers
// and object arrays that convert to them are checked; other element types
// (integers cannot fail, anything else is Matplotlib's to refuse) are not.
void check_finite_points(PyObject* stacked, size_t rows, const char* x_name, const char* y_name) {
    ref dtype = attr(stacked, "dtype");
    ref kind_obj = attr(dtype.get(), "kind");
    const char* kind = PyUnicode_AsUTF8(kind_obj.get());
    if (!kind) raise_already_set();
    ref values;
    // Kind 'f' covers the floating types of every width and 'c' the complex ones. Taking `.real`
    // first lets complex input convert to float64 without NumPy's warning about a discarded
    // imaginary part; that part is not examined.
    if (kind[0] == 'f' || kind[0] == 'c') {
        ref real = attr(stacked, "real");
        values = call_method(real.get(), "astype", attr(numpy, "float64").get());
    } else if (kind[0] == 'O') {
        // Called through the plain API rather than call_method because a failure has to be
        // inspected here, not thrown at once.
        PyObject* v = PyObject_CallMethod(stacked, "astype", "O", attr(numpy, "float64").get());
        if (!v) {
            // Not numbers: left to the transform, which refuses them as it did.
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
                !PyErr_ExceptionMatches(PyExc_OverflowError))
                raise_already_set();
            // Returning normally with an exception still set would make a later Python call fail
            // for an unrelated reason, so it is cleared first.
            PyErr_Clear();
            return;
        }
        values = ref(v);
    } else {
        return;
    }
    const std::vector<double> xy = read_matrix<double>(values.get(), rows, 2, x_name);
    // Goes point by point, x before y, so the smallest index is reported: with a NaN in x[3] and
    // an infinity in y[1], the message names y[1].
    for (size_t i = 0; i < rows; ++i)
        for (size_t c = 0; c < 2; ++c) {
            const double v = xy[2 * i + c];
            if (!std::isfinite(v))
                raise_value_error(format("%s[%zu] is %s; the values must be finite", c == 0 ? x_name : y_name, i,
                                         non_finite_name(v)));
        }
}

// A new float32 array of rows x 2 holding `values` (row-major).
ref new_f32_pairs(const float* values, size_t rows) {
    ref float32 = attr(numpy, "float32");
    ref empty = attr(numpy, "empty");
    ref shape = tuple(py_size(rows).get(), py_size(2).get());
    // np.empty takes the shape as one argument, hence the shape tuple wrapped in an argument
    // tuple; passing `shape` itself would make 2 the second positional argument.
    ref args_ = tuple(shape.get());
    ref arr = call_kw(empty.get(), args_.get(), {{"dtype", float32.get()}});
    buffer b;
    b.acquire(arr.get(), 2, true);
    b.check_type({dtype::f32}, "float");
    b.check_c_contiguous();
    // np.empty leaves its memory uninitialised and this copy fills all of it. One block copy is
    // enough because the array has just been checked to be contiguous float32; with no rows the
    // copy is skipped.
    if (rows) std::memcpy(b.raw().buf, values, rows * 2 * sizeof(float));
    return arr;
}

// The labelled points in display pixels (single precision) must be finite:
// a point too far outside the axes (or one that the axes' scale cannot show)
// would leave its label nowhere.
void check_display_positions(PyObject* xy, const std::vector<float>& xy_px, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        // The index is widened before doubling: in 32 bits, 2 * i would wrap to 0 at i = 2^31. The
        // other loops over labels widen for the same reason.
        const float px = xy_px[2 * size_t(i)], py = xy_px[2 * size_t(i) + 1];
        if (std::isfinite(px) && std::isfinite(py)) continue;
        std::string data[2];
        for (int c = 0; c < 2; ++c) {
            // The message quotes the original data coordinates, read back from the stacked array,
            // because the caller does not know the pixel values. The first bad point ends the
            // call.
            ref index = check(Py_BuildValue("(Ii)", i, c));
            ref v = check(PyObject_GetItem(xy, index.get()));
            // Elements may be integers or arbitrary objects, depending on what was stacked, so
            // each is converted to a float before it is printed.
            ref f = check(PyNumber_Float(v.get()));
            data[c] = float_text(PyFloat_AS_DOUBLE(f.get()));
        }
        raise_value_error(format("x[%u], y[%u] = (%s, %s) has no finite position in display pixels: it maps to "
                                 "(%s, %s)",
                                 i, i, data[0].c_str(), data[1].c_str(), float_text(px, ".7g").c_str(),
                                 float_text(py, ".7g").c_str()));
    }
}

// Before anything is drawn: a layout that is not finite (the arguments,
// finite on their own, overflowed single precision on the way) is refused
// rather than drawn.
void check_layout_finite(const std::vector<float>& centers_px, const std::vector<double>& centers_data,
                         const std::vector<double>& ends_data, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const size_t k = 2 * size_t(i);
        // The test is made on the data coordinates that Matplotlib would receive, which also
        // catches a finite pixel position that the inverse transform cannot map. The message shows
        // the pixel centre, where an overflow is visible.
        if (std::isfinite(centers_data[k]) && std::isfinite(centers_data[k + 1]) && std::isfinite(ends_data[k]) &&
            std::isfinite(ends_data[k + 1]))
            continue;
        raise_value_error(format("label %u cannot be placed: its position is not finite (centre at (%s, %s) "
                                 "display pixels); the arguments overflow the single-precision placement",
                                 i, float_text(centers_px[k], ".7g").c_str(),
                                 float_text(centers_px[k + 1], ".7g").c_str()));
    }
}

// `max_iter` and `seed`: an int as it is, another number truncated to an
// int, anything else refused.
ref integer_argument(PyObject* o, const char* name) {
    if (PyLong_Check(o)) {
        // `o` is borrowed from the caller while the returned ref releases what it holds, so a
        // reference is added first. Python's bool is a subclass of int and takes this path too.
        Py_INCREF(o);
        return ref(o);
    }
    // PyNumber_Long would also parse strings such as "12"; this test keeps them out. A float
    // passes, so 3.7 becomes 3, while NaN and infinity pass here and are refused by the
    // conversion.
    if (!PyNumber_Check(o))
        raise(PyExc_TypeError, format("Argument '%.200s' has incorrect type (expected %.5s, got %.200s)", name, "int",
                                      Py_TYPE(o)->tp_name));
    return check(PyNumber_Long(o));
}

// The temporary text artist used for measuring; taken off the axes again when
// measuring fails, so that an error leaves the axes as they were.
struct temporary_artist {
    ref artist;
    bool removed = false;
    void remove() {
        // `removed` is set after the call succeeds, so if removal raises, the destructor tries
        // once more.
        call_method(artist.get(), "remove");
        removed = true;
    }
    // Usually does its work while an error is propagating. The pending Python exception is put
    // aside during the removal, since Python code must not be run with one set, and is restored
    // afterwards so that the caller sees the original failure.
    ~temporary_artist() {
        if (!artist || removed) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // The plain API is used because call_method could throw, and a throw from a destructor
        // ends the process. A second failure is dropped in favour of the first.
        PyObject* r = PyObject_CallMethod(artist.get(), "remove", nullptr);
        Py_XDECREF(r);
        if (!r) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
};

// ---- label ------------------------------------------------------------------------------------

const char* const label_doc =
    "label(ax, x, y, texts, x_scatter=None, y_scatter=None, *, attraction=0.05, repulsion=1e-06,\n"
    "      max_iter=4000, seed=0, padding=4.0, box_padding=4.0, fontsize=10.0, linewidth=0.6,\n"
    "      linecolor='0.45')\n"
    "--\n\n"
    "Places a text label beside each of n points of a scatter plot, joined to its point by a leader line.\n\n"
    "Call it after the scatter has been drawn on `ax`, so that the axes limits and pixel size are final;\n"
    "the layout does not follow later rescaling or resizing. It draws the figure's canvas once, adds n\n"
    "text artists and n line artists to `ax` (text 0, line 0, text 1, line 1, ...) and returns None.\n"
    "With no texts it returns None and adds nothing. Coordinates and the six floating-point numbers must\n"
    "be finite (a ValueError otherwise, raised before anything is drawn). The call can be interrupted\n"
    "(Ctrl-C) in any stage; until it starts adding the labels, the axes are then left as they were.\n\n"
    "ax          Matplotlib axes holding the scatter plot.\n"
    "x, y        data coordinates of the n labelled points, in the order of `texts` (n entries each).\n"
    "texts       the label strings (a sequence with a length and integer indexing); n = len(texts).\n"
    "x_scatter   data x of background points that the labels keep off, or None for none.\n"
    "y_scatter   data y of the background points (same length as x_scatter); needed when x_scatter is\n"
    "            given. Background points equal to a labelled point in both coordinates are ignored.\n"
    "attraction  initial strength of the spring that pulls a label toward its point while it touches\n"
    "            nothing.\n"
    "repulsion   repulsion factor (scaled by the axes area in square pixels to the power 1.5), and the\n"
    "            standard deviation in pixels of the initial jitter of the labels.\n"
    "max_iter    cap on simulation iterations (an int; other numbers are truncated); the simulation\n"
    "            also stops after an iteration in which no label touches anything.\n"
    "seed        seed of the jitter generator (an int; other numbers are truncated); equal inputs and\n"
    "            seed give the same layout.\n"
    "padding     clearance in pixels between a label box and the points it keeps off.\n"
    "box_padding padding in pixels added around each text box; boxes are kept apart including it.\n"
    "fontsize    font size of the labels, in points.\n"
    "linewidth   width of the leader lines, in points.\n"
    "linecolor   colour of the leader lines, passed to Matplotlib unchanged.\n";

// The order of the steps carries the guarantees: validate every argument, draw the canvas, measure
// the texts, gather the inputs in display pixels, run repel_boxes and then declutter, convert
// back, check the result, and last of all add artists. Anything that can fail because of the input
// belongs before the final loop, which has no way to take back artists it has added.
PyObject* label_impl(args& a) {
    // The indices here and below are positions in the parameter list that module_exec gives to the
    // builder; the two have to change together.
    PyObject* ax = a.obj(0);
    PyObject* x = a.obj(1);
    PyObject* y = a.obj(2);
    PyObject* texts = a.obj(3);
    PyObject* x_scatter = a.obj(4);
    PyObject* y_scatter = a.obj(5);
    const double attraction = a.f64(6);
    const double repulsion = a.f64(7);
    ref max_iter_obj = integer_argument(a.obj(8), "max_iter");
    ref seed = integer_argument(a.obj(9), "seed");
    const double padding = a.f64(10);
    const double box_padding = a.f64(11);
    const double fontsize = a.f64(12);
    const double linewidth = a.f64(13);
    PyObject* linecolor = a.obj(14);
    // The stages compute in single precision; Matplotlib takes the other two.
    check_finite_scalar(attraction, "attraction", true);
    check_finite_scalar(repulsion, "repulsion", true);
    check_finite_scalar(padding, "padding", true);
    check_finite_scalar(box_padding, "box_padding", true);
    check_finite_scalar(fontsize, "fontsize", false);
    check_finite_scalar(linewidth, "linewidth", false);

    const Py_ssize_t num_texts = length(texts);
    if (size_t(num_texts) > UINT32_MAX)
        raise_value_error(format("texts has %zd labels but at most %u are supported", num_texts, UINT32_MAX));
    const uint32_t n = uint32_t(num_texts);
    // The stages read n points; x and y must give exactly that many.
    if (const Py_ssize_t lx = length(x); lx != num_texts)
        raise_value_error(format("x has %zd entries but texts has %zd", lx, num_texts));
    if (const Py_ssize_t ly = length(y); ly != num_texts)
        raise_value_error(format("y has %zd entries but texts has %zd", ly, num_texts));
    // `x_scatter` alone decides whether there is a background; a `y_scatter` given without it is
    // not looked at.
    const bool has_scatter = x_scatter != Py_None;
    if (has_scatter) {
        if (y_scatter == Py_None) raise_value_error("y_scatter is None but x_scatter is given");
        const Py_ssize_t lx = length(x_scatter), ly = length(y_scatter);
        if (lx != ly) raise_value_error(format("y_scatter has %zd entries but x_scatter has %zd", ly, lx));
    }

    // Every coordinate is checked before anything is drawn.
    ref float32 = attr(numpy, "float32");
    // np.c_ is indexed rather than called: this is np.c_[x, y], which puts the two sequences side
    // by side as columns, one point per row.
    ref c_ = attr(numpy, "c_");
    ref xy_pair = tuple(x, y);
    ref xy = check(PyObject_GetItem(c_.get(), xy_pair.get()));
    check_stacked(xy.get(), num_texts, "x and y");
    check_finite_points(xy.get(), size_t(num_texts), "x", "y");
    ref scatter;
    if (has_scatter) {
        ref pair = tuple(x_scatter, y_scatter);
        scatter = check(PyObject_GetItem(c_.get(), pair.get()));
        const Py_ssize_t m0 = length(x_scatter);
        check_stacked(scatter.get(), m0, "x_scatter and y_scatter");
        check_finite_points(scatter.get(), size_t(m0), "x_scatter", "y_scatter");
    }
    // Placed after the validation, so bad background arrays raise even when there are no texts,
    // and before the drawing, so an empty call leaves the canvas alone. From here on n is at least
    // 1.
    if (n == 0) return none();

    std::vector<float> ex(n), ey(n);

    // Final limits and transforms, and a renderer to measure text with.
    ref figure = attr(ax, "figure");
    ref canvas = attr(figure.get(), "canvas");
    // Drawing applies pending autoscaling and layout. The transforms and pixel bounds have to be
    // read after it, or the labels would be placed for limits that still change.
    call_method(canvas.get(), "draw");
    ref renderer = call_method(canvas.get(), "get_renderer");
    ref trans_data = attr(ax, "transData");
    ref to_pixels = attr(trans_data.get(), "transform");
    // Taken together with the forward transform, so that the way back to data coordinates uses the
    // same axes limits as the way to pixels.
    ref inverse = call_method(trans_data.get(), "inverted");
    ref to_data = attr(inverse.get(), "transform");

    // Rounded to single precision here rather than by astype, which would
    // warn about the overflow that the check below reports.
    ref xy_px_obj = call(to_pixels.get(), xy.get());
    const std::vector<float> xy_px = read_matrix<float>(xy_px_obj.get(), n, 2, "the labelled points");
    check_display_positions(xy.get(), xy_px, n);

    // Text extents, measured with one reused temporary artist.
    std::vector<float> sizes(2 * size_t(n));
    {
        ref zero = check(PyLong_FromLong(0));
        ref empty_text = check(PyUnicode_FromString(""));
        ref text_args = tuple(zero.get(), zero.get(), empty_text.get());
        ref text_fn = attr(ax, "text");
        ref fs = py_float(fontsize);
        // Declared empty before the artist is created, so the guard covers the artist from the
        // moment it exists; if creation fails, there is nothing to remove.
        temporary_artist probe;
        probe.artist = call_kw(text_fn.get(), text_args.get(), {{"fontsize", fs.get()}});
        for (uint32_t i = 0; i < n; ++i) {
            ref index = py_size(i);
            ref s = check(PyObject_GetItem(texts, index.get()));
            // Changing the text of one artist avoids adding and removing n of them. Only the size
            // of the extent is used, so it does not matter where the artist stands.
            call_method(probe.artist.get(), "set_text", s.get());
            ref extent = call_method(probe.artist.get(), "get_window_extent", renderer.get());
            ref size = attr(extent.get(), "size");
            ref w = check(PySequence_GetItem(size.get(), 0));
            ref h = check(PySequence_GetItem(size.get(), 1));
            sizes[2 * size_t(i)] = float(as_double(w.get()));
            sizes[2 * size_t(i) + 1] = float(as_double(h.get()));
        }
        // Removed explicitly so that a failure here is raised; the destructor would swallow it.
        probe.remove();
    }
    const float box_pad = float(box_padding);
    std::vector<float> half_width(n), half_height(n);
    for (uint32_t i = 0; i < n; ++i) {
        // The stages describe a box by its centre and half extents. A text 40 pixels wide with a
        // box padding of 4 gives 40 * 0.5 + 4 = 24.
        half_width[i] = sizes[2 * size_t(i)] * 0.5f + box_pad;
        half_height[i] = sizes[2 * size_t(i) + 1] * 0.5f + box_pad;
    }

    ref bbox = attr(ax, "bbox");
    ref bounds = attr(bbox.get(), "bounds");
    float b[4];
    // The bounds come as (x0, y0, width, height), not as two corners; the corners are formed below
    // where `axes` is built.
    for (Py_ssize_t k = 0; k < 4; ++k) b[k] = float(as_double(check(PySequence_GetItem(bounds.get(), k)).get()));
    const float bx0 = b[0], by0 = b[1], bw = b[2], bh = b[3];

    // Background points, without those that coincide with a labelled point,
    // in display pixels sorted by x.
    std::vector<float> scatter_px;
    // Stays 0 without a background, or when every background point coincides with a label. The
    // stages then receive an empty array with a count of 0.
    uint32_t m = 0;
    if (has_scatter) {
        ref all = check(PySlice_New(nullptr, nullptr, nullptr));
        ref col0 = py_size(0), col1 = py_size(1);
        ref i0 = tuple(all.get(), col0.get()), i1 = tuple(all.get(), col1.get());
        // The index [:, None] turns a column of m values into shape (m, 1), so that comparing it
        // with the n label coordinates broadcasts to an m x n table.
        ref new_axis = tuple(all.get(), Py_None);
        ref sx = check(PyObject_GetItem(check(PyObject_GetItem(scatter.get(), i0.get())).get(), new_axis.get()));
        ref sy = check(PyObject_GetItem(check(PyObject_GetItem(scatter.get(), i1.get())).get(), new_axis.get()));
        // The comparison is exact and in data coordinates. The table takes one byte per pair: a
        // million background points and 100 labels need about 100 million bytes for each of these
        // arrays.
        ref same_x = check(PyObject_RichCompare(sx.get(), x, Py_EQ));
        ref same_y = check(PyObject_RichCompare(sy.get(), y, Py_EQ));
        // Both coordinates must match the same label. With labels (1, 5) and (3, 2), the
        // background point (1, 2) matches one in x and the other in y, so its row of the table has
        // no hit and the point is kept.
        ref labeled = check(PyNumber_And(same_x.get(), same_y.get()));
        ref any_fn = attr(labeled.get(), "any");
        ref no_args = check(PyTuple_New(0));
        ref one = py_size(1);
        // Reducing along axis 1 leaves one flag per background point: whether it equals any label.
        ref hit = call_kw(any_fn.get(), no_args.get(), {{"axis", one.get()}});
        ref keep = check(PyNumber_Invert(hit.get()));
        ref kept = check(PyObject_GetItem(scatter.get(), keep.get()));
        const Py_ssize_t m0 = length(kept.get());
        // The limit applies to the points that are left, since those are what the 32-bit count
        // describes.
        if (size_t(m0) > UINT32_MAX)
            raise_value_error(format("x_scatter has %zd points but at most %u are supported", m0, UINT32_MAX));
        if (m0 > 0) {
            ref px = call_method(call(to_pixels.get(), kept.get()).get(), "astype", float32.get());
            ref px_x = check(PyObject_GetItem(px.get(), i0.get()));
            ref argsort = attr(numpy, "argsort");
            // Sorting yields row numbers rather than values, so the next line can move each x
            // together with its y.
            ref order = call(argsort.get(), px_x.get());
            ref sorted = check(PyObject_GetItem(px.get(), order.get()));
            m = uint32_t(m0);
            scatter_px = read_matrix<float>(sorted.get(), m, 2, "the background points");
        }
    }

    // Momentum weights: box widths scaled to [0, 1], or 0.5 when they are all
    // equal.
    std::vector<float> width(n);
    float wmin = 0.0f, wmax = 0.0f;
    bool nan_width = false;
    for (uint32_t i = 0; i < n; ++i) {
        // The full width includes the padding, which cancels in the scaling below: widths 28, 48
        // and 68 become 0, 0.5 and 1.
        const float w = 2.0f * half_width[i];
        width[i] = w;
        // A NaN fails both comparisons below and could leave the minimum and maximum looking
        // normal, so it is remembered separately.
        if (w != w) nan_width = true;
        if (i == 0 || w < wmin) wmin = w;
        if (i == 0 || w > wmax) wmax = w;
    }
    const float ptp = nan_width ? NAN : wmax - wmin;
    // False for a zero range, which would divide by zero, and for a NaN range; both give every
    // label the neutral 0.5.
    if (ptp > 0.0f)
        for (uint32_t i = 0; i < n; ++i) width[i] = (width[i] - wmin) / ptp;
    else
        for (uint32_t i = 0; i < n; ++i) width[i] = 0.5f;

    // Start from the points, jittered.
    std::vector<float> centers_px(2 * size_t(n));
    {
        ref default_rng = attr(attr(numpy, "random").get(), "default_rng");
        // A fresh generator for each call, so the jitter depends on the seed and n and not on
        // NumPy's global random state.
        ref rng = call(default_rng.get(), seed.get());
        ref loc = check(PyLong_FromLong(0));
        // The repulsion factor doubles as the standard deviation. Zero gives no jitter, so each
        // label starts exactly on its point.
        ref scale = py_float(repulsion);
        ref shape = tuple(py_size(n).get(), py_size(2).get());
        ref jitter = call_method(call_method(rng.get(), "normal", loc.get(), scale.get(), shape.get()).get(), "astype",
                                 float32.get());
        const std::vector<float> j = read_matrix<float>(jitter.get(), n, 2, "the jitter");
        // The jitter is added in single precision, the form in which the stages hold the
        // positions.
        for (size_t k = 0; k < 2 * size_t(n); ++k) centers_px[k] = xy_px[k] + j[k];
    }
    std::vector<float> velocity(2 * size_t(n), 0.0f);

    const float S = bw * bh;
    const float min_sep2 = lk::MIN_SEP2 * S;
    // Scales the repulsion with the axes area to the power 1.5. For axes of 400 x 225 pixels, S =
    // 90000, sqrt(S) * S = 300 * 90000 = 27000000, and the default 1e-6 gives 27.
    const float r0 = float(repulsion * double(std::sqrt(S) * S));
    const uint32_t max_iter = to_u32(max_iter_obj.get());
    const lk::rect axes{bx0, by0, bx0 + bw, by0 + bh};

    // Both stages poll for signals as they go; nothing has been added to the
    // axes yet, so an interruption leaves them as they were.
    if (!lk::repel_boxes({centers_px.data(), half_width.data(), half_height.data(), xy_px.data(), scatter_px.data(),
                          n, m, float(padding), width.data(), velocity.data(), axes, float(attraction), r0, min_sep2,
                          max_iter},
                         interrupted))
        raise_already_set();
    // Catches a signal that arrived after the stage's last poll, before the next stage starts.
    check_signals();
    if (!lk::declutter({centers_px.data(), xy_px.data(), half_width.data(), half_height.data(), axes,
                        scatter_px.data(), n, m, float(padding), ex.data(), ey.data()},
                       interrupted))
        raise_already_set();
    check_signals();

    // Leader lines end on the text box without its padding (or at the point
    // when the point lies inside that box).
    std::vector<float> ends(2 * size_t(n));
    for (uint32_t i = 0; i < n; ++i) {
        const float px = xy_px[2 * size_t(i)], py = xy_px[2 * size_t(i) + 1];
        const float cx = centers_px[2 * size_t(i)], cy = centers_px[2 * size_t(i) + 1];
        // Takes the box padding off again, giving back half the measured text size, so the line
        // reaches the text rather than the invisible margin.
        const float hw = half_width[i] - box_pad, hh = half_height[i] - box_pad;
        // Clamping the point to the box's range gives the nearest position on it. With px = 100,
        // cx = 130 and hw = 20 the range is 110 to 150 and the line ends at 110; a point at 120
        // lies within the range and stays 120.
        ends[2 * size_t(i)] = ex[i] = lk::clamp_lo_first(px, cx - hw, cx + hw);
        ends[2 * size_t(i) + 1] = ey[i] = lk::clamp_lo_first(py, cy - hh, cy + hh);
    }
    ref centers_obj = new_f32_pairs(centers_px.data(), n);
    ref ends_obj = new_f32_pairs(ends.data(), n);
    // The pixel positions are single precision, but the transform's results are kept as doubles,
    // since data coordinates may need the extra digits.
    const std::vector<double> centers_data =
        read_matrix<double>(call(to_data.get(), centers_obj.get()).get(), n, 2, "the label centres");
    const std::vector<double> ends_data =
        read_matrix<double>(call(to_data.get(), ends_obj.get()).get(), n, 2, "the line ends");
    // The last refusal before the axes change.
    check_layout_finite(centers_px, centers_data, ends_data, n);

    ref text_fn = attr(ax, "text");
    ref plot_fn = attr(ax, "plot");
    ref fs = py_float(fontsize);
    ref lw = py_float(linewidth);
    ref center = check(PyUnicode_FromString("center"));
    for (uint32_t i = 0; i < n; ++i) {
        ref index = py_size(i);
        ref s = check(PyObject_GetItem(texts, index.get()));
        ref cx = py_float(centers_data[2 * size_t(i)]), cy = py_float(centers_data[2 * size_t(i) + 1]);
        ref text_args = tuple(cx.get(), cy.get(), s.get());
        // Both alignments are "center" because the stages compute box centres; Matplotlib's
        // default would anchor the text at its lower left.
        call_kw(text_fn.get(), text_args.get(), {{"fontsize", fs.get()}, {"ha", center.get()}, {"va", center.get()}});
        ref k0 = py_size(0), k1 = py_size(1);
        ref i0 = tuple(index.get(), k0.get()), i1 = tuple(index.get(), k1.get());
        // The line starts at the caller's own coordinate, not at one sent through single-precision
        // pixels and back, so it meets the plotted marker exactly.
        ref px = check(PyObject_GetItem(xy.get(), i0.get()));
        ref py = check(PyObject_GetItem(xy.get(), i1.get()));
        ref ex_data = py_float(ends_data[2 * size_t(i)]), ey_data = py_float(ends_data[2 * size_t(i) + 1]);
        ref xs = check(PyList_New(2)), ys = check(PyList_New(2));
        // PyList_SET_ITEM takes over the reference it is given, hence release(); with get() the
        // object would be released twice. Both slots of each new list have to be filled before the
        // list is used.
        PyList_SET_ITEM(xs.get(), 0, px.release());
        PyList_SET_ITEM(xs.get(), 1, ex_data.release());
        PyList_SET_ITEM(ys.get(), 0, py.release());
        PyList_SET_ITEM(ys.get(), 1, ey_data.release());
        ref plot_args = tuple(xs.get(), ys.get());
        call_kw(plot_fn.get(), plot_args.get(), {{"lw", lw.get()}, {"color", linecolor}});
    }
    return none();
}

// ---- the two stages on their own -------------------------------------------------------------

// Shapes the stages rely on: every per-label array has at least n rows and
// point arrays have two columns.
template <class T>
void check_pairs(const view<T>& v, const char* name, size_t n_rows_at_least, const char* against) {
    // The stages receive bare pointers and counts, so these checks are what keeps their indexing
    // inside the arrays. Extra rows are accepted and ignored, while the column count must be exact
    // because row i is found at 2 * i.
    if (v.cols() != 2) raise_value_error(format("%s has %zu columns but 2 are expected", name, v.cols()));
    if (v.rows() < n_rows_at_least)
        raise_value_error(format("%s has %zu rows but %s has %zu", name, v.rows(), against, n_rows_at_least));
}
void check_entries(const view<const float>& v, const char* name, size_t n) {
    if (v.size() < n) raise_value_error(format("%s has %zu entries but centers_px has %zu rows", name, v.size(), n));
}
// The row count of centers_px is the n of the whole call; the other per-label arrays are measured
// against it.
uint32_t label_count(const view<float>& centers) {
    if (centers.cols() != 2) raise_value_error(format("centers_px has %zu columns but 2 are expected", centers.cols()));
    if (centers.rows() > UINT32_MAX)
        raise_value_error(format("centers_px has %zu rows but at most %u are supported", centers.rows(), UINT32_MAX));
    return uint32_t(centers.rows());
}
// The background count is independent of n and may be 0, but the array still needs two columns.
uint32_t point_count(const view<const float>& scatter) {
    if (scatter.cols() != 2) raise_value_error(format("scatter_px has %zu columns but 2 are expected", scatter.cols()));
    if (scatter.rows() > UINT32_MAX)
        raise_value_error(format("scatter_px has %zu rows but at most %u are supported", scatter.rows(), UINT32_MAX));
    return uint32_t(scatter.rows());
}

// Unlike label(), this takes `repulsion` and `min_sep2` as the stage uses them, already scaled by
// the axes area, and the axes as two corners instead of an origin and a size.
PyObject* repel_boxes_impl(args& a) {
    auto centers = a.array<float>(0, 2);
    auto half_width = a.array<const float>(1);
    auto half_height = a.array<const float>(2);
    auto xy = a.array<const float>(3, 2);
    auto scatter = a.array<const float>(4, 2);
    const float padding = a.f32(5);
    auto width = a.array<const float>(6);
    auto velocity = a.array<float>(7, 2);
    const float bx0 = a.f32(8), by0 = a.f32(9), bx1 = a.f32(10), by1 = a.f32(11);
    const float attraction = a.f32(12), repulsion = a.f32(13), min_sep2 = a.f32(14);
    const uint32_t max_iter = a.u32(15);

    const uint32_t n = label_count(centers);
    check_entries(half_width, "half_width", n);
    check_entries(half_height, "half_height", n);
    check_entries(width, "width", n);
    check_pairs(xy, "xy_px", n, "centers_px");
    check_pairs(velocity, "velocity", n, "centers_px");
    const uint32_t m = point_count(scatter);
    // The braces fill the stage's parameters by position, and several neighbours are pointers of
    // the same type, so a swapped pair would compile. repel_boxes takes the half sizes before the
    // points; declutter takes the points first. A false result means a Python exception is already
    // set.
    if (!lk::repel_boxes({centers.data(), half_width.data(), half_height.data(), xy.data(), scatter.data(), n, m,
                          padding, width.data(), velocity.data(), {bx0, by0, bx1, by1}, attraction, repulsion,
                          min_sep2, max_iter},
                         interrupted))
        raise_already_set();
    return none();
}

// Runs on positions the caller supplies, such as those left by _repel_boxes. The argument order
// follows the Python signature, which is not the order in which the stage takes them.
PyObject* declutter_impl(args& a) {
    auto centers = a.array<float>(0, 2);
    auto xy = a.array<const float>(1, 2);
    auto half_width = a.array<const float>(2);
    auto half_height = a.array<const float>(3);
    const float bx0 = a.f32(4), by0 = a.f32(5), bx1 = a.f32(6), by1 = a.f32(7);
    auto scatter = a.array<const float>(8, 2);
    const float padding = a.f32(9);
    auto ex = a.array<float>(10);
    auto ey = a.array<float>(11);

    const uint32_t n = label_count(centers);
    check_pairs(xy, "xy_px", n, "centers_px");
    check_entries(half_width, "half_width", n);
    check_entries(half_height, "half_height", n);
    const uint32_t m = point_count(scatter);
    // ex_px and ey_px are written through plain pointers for n labels, so arrays that are too
    // short have to be refused before the stage starts.
    if (ex.size() < n) raise_value_error(format("ex_px has %zu entries but centers_px has %u rows", ex.size(), n));
    if (ey.size() < n) raise_value_error(format("ey_px has %zu entries but centers_px has %u rows", ey.size(), n));
    if (!lk::declutter({centers.data(), xy.data(), half_width.data(), half_height.data(), {bx0, by0, bx1, by1},
                        scatter.data(), n, m, padding, ex.data(), ey.data()},
                       interrupted))
        raise_already_set();
    return none();
}

void add_constant(PyObject* m, const char* name, float value) {
    ref v = py_float(double(value));
    // PyModule_AddObjectRef adds its own reference and leaves `v` to release the original, unlike
    // the older PyModule_AddObject, which takes the reference over on success.
    if (PyModule_AddObjectRef(m, name, v.get()) < 0) raise_already_set();
}

void module_exec(PyObject* m) {
    // release() hands the reference to the global, which never gives it up. This comes first
    // because the functions registered below depend on it.
    numpy = import("numpy").release();
    if (PyModule_AddObjectRef(m, "np", numpy) < 0) raise_already_set();
    add_constant(m, "MIN_SEP2", lk::MIN_SEP2);
    add_constant(m, "REPULSION_DECAY", lk::REPULSION_DECAY);
    add_constant(m, "ATTRACTION_DECAY", lk::ATTRACTION_DECAY);

    function_builder label(m, "label",
                           {"ax", "x", "y", "texts", "x_scatter", "y_scatter", "attraction", "repulsion", "max_iter",
                            "seed", "padding", "box_padding", "fontsize", "linewidth", "linecolor"});
    // The six leading parameters may be given by position; from index 6, `attraction`, onward they
    // have to be named, so those can be reordered without breaking callers, provided the indices
    // in label_impl follow.
    label.impl(label_impl).keyword_only_from(6);
    // Each default is passed as a new reference, which is why the borrowed None goes through
    // Py_NewRef. The values repeat those in the signature line of label_doc and have to be kept
    // equal to them by hand.
    label.default_value(4, Py_NewRef(Py_None)).default_value(5, Py_NewRef(Py_None));
    label.default_value(6, PyFloat_FromDouble(0.05)).default_value(7, PyFloat_FromDouble(1e-6));
    label.default_value(8, PyLong_FromLong(4000)).default_value(9, PyLong_FromLong(0));
    label.default_value(10, PyFloat_FromDouble(4.0)).default_value(11, PyFloat_FromDouble(4.0));
    label.default_value(12, PyFloat_FromDouble(10.0)).default_value(13, PyFloat_FromDouble(0.6));
    label.default_value(14, PyUnicode_FromString("0.45"));
    label.doc(label_doc).done();

    function_builder repel(m, "_repel_boxes",
                           {"centers_px", "half_width", "half_height", "xy_px", "scatter_px", "padding", "width",
                            "velocity", "bx0", "by0", "bx1", "by1", "attraction", "repulsion", "min_sep2",
                            "max_iter"});
    // No defaults are set for either stage function, so their callers supply every argument.
    repel.impl(repel_boxes_impl)
        .doc("The force simulation stage of label() on its own: moves centers_px (n x 2) and velocity in place. "
             "An exception raised by a signal handler (KeyboardInterrupt) ends it early, leaving them part way.")
        .done();
    function_builder declutter(m, "_declutter",
                               {"centers_px", "xy_px", "half_width", "half_height", "bx0", "by0", "bx1", "by1",
                                "scatter_px", "padding", "ex_px", "ey_px"});
    declutter.impl(declutter_impl)
        .doc("The clean-up stage of label() on its own: moves centers_px (n x 2) in place; ex_px and ey_px are "
             "working storage for the leader-line ends. An exception raised by a signal handler "
             "(KeyboardInterrupt) ends it early, leaving centers_px part way.")
        .done();
}

}  // namespace

VEXOR_DEFINE_MODULE(
    "Text labels for scatter plots, each joined to its point by a leader line.\n\n"
    "label() places them in display pixels, where the axes are isotropic, in two stages. A force simulation\n"
    "lets the label boxes repel one another, their own points and the background scatter, and pulls a\n"
    "label back toward its point by a spring while it touches nothing; crossing leader lines are untangled\n"
    "by exchanging label positions. A deterministic clean-up then removes the remaining line crossings,\n"
    "boxes lying on lines or points, and box overlaps by fixed geometric rules. The only randomness is a\n"
    "small initial jitter from a generator with a fixed seed, so equal inputs give equal layouts. Only the\n"
    "final text positions and line ends are converted back to data coordinates.")
