"""commons array utilities: histograms (and the native bin_count_nogil entry),
parallel gathers, concatenation of dense arrays and CSR offsets, CSR
horizontal stacking, and the interrupt channel of the parallel dense copy."""

import ctypes
import os
import signal
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

from _interrupt_helpers import (  # noqa: F401 (wakeup is a fixture)
    act_inside_call, drain, send_when_channel_opens, under_handler_storm, wakeup)
from conftest import THREAD_COUNTS, run_python, needs_address_space_limit

SELECTORS = [np.int32, np.uint32, np.int64, np.uint64]
NUMERICS = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
POSITIONS = [np.uint32, np.uint64]


def thread_counts_for(n):
    return sorted(set(THREAD_COUNTS) | {n + 3})


# ---------------------------------------------------------------------------
# Histograms
# ---------------------------------------------------------------------------


def weighted_reference(arr, weights, num_bins, num_threads):
    """Block split over T = min(n, num_threads) threads, each block summed in
    element order; the last block's sums come first, then blocks 0, 1, ..."""
    n = len(arr)
    T = min(n, num_threads)
    dtype = weights.dtype
    if T <= 1:
        out = np.zeros(num_bins, dtype)
        np.add.at(out, arr.astype(np.int64), weights[:n])
        return out
    chunk = -(-n // T)
    partial = []
    for t in range(T):
        out = np.zeros(num_bins, dtype)
        lo, hi = min(n, t * chunk), min(n, (t + 1) * chunk)
        np.add.at(out, arr[lo:hi].astype(np.int64), weights[lo:hi])
        partial.append(out)
    out = partial[-1]
    with np.errstate(over="ignore"):
        for t in range(T - 1):
            out = (out + partial[t]).astype(dtype)
    return out


@pytest.mark.parametrize("dtype", SELECTORS)
@pytest.mark.parametrize("n,num_bins", [(0, 3), (1, 2), (5, 4), (1001, 7), (4099, 1024), (300, 5000)])
def test_bin_count_matches_bincount(commons, dtype, n, num_bins):
    rng = np.random.default_rng(n)
    arr = rng.integers(0, num_bins, n).astype(dtype)
    expected = np.bincount(arr.astype(np.int64), minlength=num_bins).astype(np.uint32)
    for num_threads in thread_counts_for(n):
        counts = np.full(num_bins, 0xDEADBEEF, np.uint32)  # stale contents never survive
        assert commons.bin_count(arr, counts, num_threads) is None
        np.testing.assert_array_equal(counts, expected, err_msg=f"num_threads={num_threads}")


@pytest.mark.parametrize("num_threads", [0, 1, 2, 4, 9])
def test_bin_count_worked_examples(commons, num_threads):
    counts = np.full(4, 9, np.uint32)
    commons.bin_count(np.array([2, 0, 2, 1, 2], np.int64), counts, num_threads)
    assert counts.tolist() == [1, 1, 3, 0]
    commons.bin_count(np.array([], np.uint32), counts, num_threads)
    assert counts.tolist() == [0, 0, 0, 0]
    commons.bin_count(np.array([], np.int32), np.zeros(0, np.uint32), num_threads)
    counts = np.zeros(2, np.float32)
    commons.weighted_bin_count(np.array([1, 1, 1], np.int32), np.array([0.5, 0.25, 0.25], np.float32), counts,
                               num_threads)
    assert counts.tolist() == [0.0, 1.0]


@pytest.mark.parametrize("wtype", NUMERICS)
@pytest.mark.parametrize("stype", SELECTORS)
def test_weighted_bin_count_every_type_pair(commons, stype, wtype):
    rng = np.random.default_rng(7)
    n, num_bins = 777, 13
    arr = rng.integers(0, num_bins, n).astype(stype)
    if np.issubdtype(wtype, np.integer):
        info = np.iinfo(wtype)  # large weights: the sums wrap in the counts' type
        weights = rng.integers(info.min, info.max, n, dtype=wtype, endpoint=True)
    else:
        weights = rng.standard_normal(n).astype(wtype) * 1e3
    for num_threads in thread_counts_for(n):
        counts = np.full(num_bins, 3, wtype)
        commons.weighted_bin_count(arr, weights, counts, num_threads)
        expected = weighted_reference(arr, weights, num_bins, num_threads)
        np.testing.assert_array_equal(counts, expected, err_msg=f"num_threads={num_threads}")
    assert len(commons.weighted_bin_count.__signatures__) == 24


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("arr,bins,message", [
    (np.array([0, 3, 4, 1], np.int64), 4, "arr[2] is 4, which is not a bin of counts (counts has 4 bins)"),
    (np.array([0, 1, -1], np.int32), 4, "arr[2] is -1, which is not a bin of counts (counts has 4 bins)"),
    (np.array([2**63], np.uint64), 1, "arr[0] is 9223372036854775808, which is not a bin of counts "
                                      "(counts has 1 bins)"),
    (np.array([0], np.uint32), 0, "arr[0] is 0, which is not a bin of counts (counts has 0 bins)"),
])
def test_bin_count_refuses_values_outside_counts(commons, arr, bins, message, num_threads):
    counts = np.arange(bins, dtype=np.uint32) + 5
    with pytest.raises(ValueError) as e:
        commons.bin_count(arr, counts, num_threads)
    assert str(e.value) == message
    assert counts.tolist() == list(range(5, 5 + bins))
    weighted = counts.astype(np.float64)
    with pytest.raises(ValueError):
        commons.weighted_bin_count(arr, np.ones(len(arr)), weighted, num_threads)
    assert weighted.tolist() == list(range(5, 5 + bins))


def test_weighted_bin_count_short_weights(commons):
    counts = np.zeros(3)
    with pytest.raises(ValueError, match="weights has 2 elements but arr has 3"):
        commons.weighted_bin_count(np.array([0, 1, 2], np.int32), np.ones(2), counts, 2)


# ---- bin_count_nogil through the C-level table -----------------------------------------


class CView(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_uint64)]


def table_entry(commons, key, hold_gil):
    capsule = commons.c_function_table[key]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(capsule, get_name(capsule))
    make = ctypes.PYFUNCTYPE if hold_gil else ctypes.CFUNCTYPE
    return address, make(None, CView, CView, ctypes.c_uint32)(address)


NOGIL_TYPES = [("int32", 0, np.int32), ("uint32", 1, np.uint32), ("int64", 2, np.int64), ("uint64", 3, np.uint64)]


@pytest.mark.parametrize("hold_gil", [True, False])
@pytest.mark.parametrize("name,index,dtype", NOGIL_TYPES)
def test_bin_count_nogil_entry(commons, name, index, dtype, hold_gil):
    typed_address, fn = table_entry(commons, f"bin_count_nogil[{name}]", hold_gil)
    index_address, _ = table_entry(commons, f"__fuse_{index}__bin_count_nogil", hold_gil)
    assert typed_address == index_address
    rng = np.random.default_rng(index)
    arr = rng.integers(0, 37, 2000).astype(dtype)
    expected = np.bincount(arr.astype(np.int64), minlength=37).astype(np.uint32)
    for num_threads in thread_counts_for(len(arr)):
        counts = np.full(37, 11, np.uint32)
        fn(CView(arr.ctypes.data, arr.size), CView(counts.ctypes.data, counts.size), num_threads)
        np.testing.assert_array_equal(counts, expected)


ALLOCATION_FAILURE = """
import ctypes, resource, sys, traceback
import numpy as np
sys.path.insert(0, {tests!r})
from test_commons_utils import CView, table_entry
from vexor.{level} import commons

_, fn = table_entry(commons, "bin_count_nogil[int32]", True)
num_bins = 1 << 26                         # 256 MiB per private array
arr = (np.arange(3000) % 50).astype(np.int32)
counts = np.full(num_bins, 7, np.uint32)
small = np.zeros(50, np.uint32)
fn(CView(arr.ctypes.data, arr.size), CView(small.ctypes.data, small.size), 3)   # starts the team
commons.bin_count(arr, small, 3)
reports = []
sys.unraisablehook = lambda u: reports.append((u.exc_type.__name__, u.object))
def vm_size():
    with open("/proc/self/status") as fh:
        return [int(l.split()[1]) * 1024 for l in fh if l.startswith("VmSize")][0]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
expected = np.bincount(arr, minlength=num_bins).astype(np.uint32)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (96 << 20), hard))
fn(CView(arr.ctypes.data, arr.size), CView(counts.ctypes.data, counts.size), 3)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
complete = bool(np.array_equal(counts, expected))
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (96 << 20), hard))
try:
    commons.bin_count(arr, counts, 3)
    raised = None
except MemoryError:
    raised = traceback.extract_tb(sys.exc_info()[2])[-1].name
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print("REPORTS", reports)
print("RAISED", repr(raised))
print("COMPLETE", complete)
"""


@needs_address_space_limit
def test_bin_count_nogil_allocation_failure_is_reported_and_counted(level):
    # The address-space limit lets `counts` exist but not the private arrays
    # of the two workers: both fail, the calling thread counts their blocks.
    code = ALLOCATION_FAILURE.format(tests=os.path.dirname(__file__), level=level)
    proc = run_python(code, env={"OMP_NUM_THREADS": "3"})
    assert proc.returncode == 0, proc.stderr
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    context = f"vexor.{level}.commons.bin_count_nogil"
    assert lines["REPORTS"] == repr([("MemoryError", context)])
    assert f"in {context}" in proc.stderr and "MemoryError" in proc.stderr
    assert lines["COMPLETE"] == "True"
    assert lines["RAISED"] == repr(f"vexor.{level}.commons.bin_count")


# ---------------------------------------------------------------------------
# Parallel gathers
# ---------------------------------------------------------------------------


def words(rng, shape, ptype):
    return rng.integers(0, np.iinfo(ptype).max, shape, dtype=ptype, endpoint=True)


@pytest.mark.parametrize("stype", SELECTORS)
@pytest.mark.parametrize("ptype", POSITIONS)
def test_parallel_subset_1d(commons, ptype, stype):
    rng = np.random.default_rng(1)
    source = words(rng, 500, ptype)
    indices = rng.integers(0, 500, 233).astype(stype)
    for num_threads in thread_counts_for(len(indices)):
        output = np.full(240, 42, ptype)
        assert commons.parallel_subset_1d(source, indices, output, num_threads) is None
        np.testing.assert_array_equal(output[:233], np.take(source, indices.astype(np.int64)))
        assert (output[233:] == 42).all()


@pytest.mark.parametrize("stype", SELECTORS)
@pytest.mark.parametrize("ptype", POSITIONS)
def test_parallel_subset_2d(commons, ptype, stype):
    rng = np.random.default_rng(2)
    source = words(rng, (60, 3), ptype)
    indices = rng.integers(0, 60, 41).astype(stype)
    for num_threads in thread_counts_for(len(indices)):
        output = np.full((43, 5), 42, ptype)  # wider and longer than needed
        commons.parallel_subset_2d(source, indices, output, num_threads)
        np.testing.assert_array_equal(output[:41, :3], source[indices.astype(np.int64)])
        assert (output[41:] == 42).all() and (output[:, 3:] == 42).all()


@pytest.mark.parametrize("num_threads", [0, 1, 5])
def test_gather_edge_cases(commons, num_threads):
    source = np.array([10, 11, 12], np.uint32)
    output = np.zeros(4, np.uint32)
    commons.parallel_subset_1d(source, np.array([2, 2, 0], np.int64), output, num_threads)
    assert output.tolist() == [12, 12, 10, 0]
    commons.parallel_subset_1d(source, np.array([], np.int32), output, num_threads)
    assert output.tolist() == [12, 12, 10, 0]
    empty_cols = np.zeros((3, 0), np.uint64)
    out2 = np.full((2, 2), 9, np.uint64)
    commons.parallel_subset_2d(empty_cols, np.array([1, 0], np.uint32), out2, num_threads)
    assert (out2 == 9).all()
    # NaN payloads travel unchanged as words
    floats = np.array([np.nan, -0.0, np.inf], np.float32)
    floats.view(np.uint32)[0] |= 0x12345
    out = np.zeros(3, np.float32)
    commons.parallel_subset_1d(floats.view(np.uint32), np.array([0, 1, 2], np.int32), out.view(np.uint32),
                               num_threads)
    assert out.view(np.uint32).tolist() == floats.view(np.uint32).tolist()


@pytest.mark.parametrize("call,message", [
    (lambda c: c.parallel_subset_1d(np.zeros(5, np.uint32), np.zeros(4, np.int32), np.zeros(3, np.uint32), 2),
     "output_arr has 3 elements but indices has 4"),
    (lambda c: c.parallel_subset_2d(np.zeros((5, 2), np.uint64), np.zeros(4, np.int32),
                                    np.zeros((3, 2), np.uint64), 2),
     "output_arr has 3 rows but indices has 4"),
    (lambda c: c.parallel_subset_2d(np.zeros((5, 3), np.uint64), np.zeros(2, np.int32),
                                    np.zeros((3, 2), np.uint64), 2),
     "output_arr has 2 columns but input_arr has 3"),
])
def test_gather_sizes_are_checked(commons, call, message):
    with pytest.raises(ValueError) as e:
        call(commons)
    assert str(e.value) == message


@pytest.mark.parametrize("num_threads", [1, 3, 2**32 - 1])
@pytest.mark.parametrize("stype", [np.int32, np.int64])
def test_gather_indices_outside_the_input_are_refused(commons, num_threads, stype):
    source = np.arange(10, 15, dtype=np.uint32)
    for bad, shown in [(5, 5), (-1, -1), (2**31 - 1, 2**31 - 1)]:
        indices = np.array([0, 4, 1, 3, bad, 2, bad], stype)
        output = np.full(7, 9, np.uint32)
        with pytest.raises(ValueError, match=rf"^indices\[4\] is {shown}, outside input_arr's 5 elements$"):
            commons.parallel_subset_1d(source, indices, output, num_threads)
        assert (output == 9).all()
        rows = np.full((7, 2), 9, np.uint64)
        with pytest.raises(ValueError, match=r"^indices\[4\] is .*, outside input_arr's 5 rows$"):
            commons.parallel_subset_2d(np.zeros((5, 2), np.uint64), indices, rows, num_threads)
        assert (rows == 9).all()
    # A huge thread count on a small call gives the same result as one thread.
    output = np.zeros(3, np.uint32)
    commons.parallel_subset_1d(source, np.array([4, 0, 2], stype), output, num_threads)
    assert output.tolist() == [14, 10, 12]


def test_gather_rejects_other_word_types(commons):
    with pytest.raises(TypeError, match="No matching signature found"):
        commons.parallel_subset_1d(np.zeros(3, np.float32), np.zeros(1, np.int32), np.zeros(1, np.float32), 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        commons.parallel_subset_1d(np.zeros(3, np.uint32), np.zeros(1, np.int32), np.zeros(1, np.uint64), 1)


# ---------------------------------------------------------------------------
# Concatenation
# ---------------------------------------------------------------------------

CONCAT_THREADS = [0, 1, 2, 3, 8, 1000]


@pytest.mark.parametrize("dtype", [np.float32, np.int8, np.complex128, "U3", "M8[s]", [("a", "i2"), ("b", "f8")]])
def test_concatenate_dense_1d(commons, dtype):
    rng = np.random.default_rng(3)
    lengths = [100, 0, 17, 1000, 3, 0, 64]  # byte sizes off the 64-byte grid, empty arrays between
    arrays = [rng.integers(0, 100, k).astype(dtype) for k in lengths]
    expected = np.concatenate(arrays)
    for num_threads in CONCAT_THREADS:
        result = commons.concatenate_dense(arrays, num_threads)
        assert result.dtype == expected.dtype and result.shape == expected.shape
        assert result.tobytes() == expected.tobytes()


@pytest.mark.parametrize("num_threads", CONCAT_THREADS)
def test_concatenate_dense_2d_and_edges(commons, num_threads):
    a = np.arange(6, dtype=np.float64).reshape(2, 3)
    b = np.arange(15, dtype=np.float64).reshape(5, 3) + 100
    result = commons.concatenate_dense([a, np.zeros((0, 3)), b], num_threads)
    assert result.shape == (7, 3)
    np.testing.assert_array_equal(result, np.vstack([a, b]))
    single = np.arange(10, dtype=np.uint16)
    out = commons.concatenate_dense([single], num_threads)
    assert out.dtype == single.dtype and out.tolist() == single.tolist() and out is not single
    empty = commons.concatenate_dense([np.zeros((0, 4), np.int32)] * 3, num_threads)
    assert empty.shape == (0, 4) and empty.dtype == np.int32
    one_chunk = commons.concatenate_dense([np.ones(3, np.int8), np.ones(2, np.int8)], num_threads)
    assert one_chunk.tolist() == [1] * 5


@pytest.mark.parametrize("arrays,error,message", [
    (None, TypeError, "'NoneType' object is not subscriptable"),
    ((np.zeros(2),), TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    ([], ValueError, "arrays is empty: there is nothing to concatenate"),
    ([np.zeros(2), [1.0]], TypeError, "Cannot convert list to numpy.ndarray"),
    ([np.zeros(2), None], TypeError, "Cannot convert NoneType to numpy.ndarray"),
    ([3], AttributeError, "'int' object has no attribute 'itemsize'"),
    ([np.array([1, "a"], object)], TypeError,
     "arrays[0] has element type object, which holds object references; only arrays of plain data can be "
     "concatenated"),
    ([np.zeros(2), np.zeros(2, np.float32)], ValueError, "arrays[1] has element type float32 but arrays[0] has "
                                                         "float64"),
    ([np.zeros(2), np.zeros((1, 2))], ValueError, "arrays[1] has 2 dimensions but arrays[0] has 1"),
    ([np.zeros((2, 3)), np.zeros((1, 2))], ValueError, "arrays[1] has 2 columns but arrays[0] has 3"),
    ([np.zeros(2), np.zeros(6)[::2]], ValueError, "arrays[1] is not C contiguous"),
    ([np.zeros((2, 2, 2))], ValueError, "arrays[0] has 3 dimensions (expected 1 or 2)"),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_concatenate_dense_refuses(commons, arrays, error, message, num_threads):
    with pytest.raises(error) as e:
        commons.concatenate_dense(arrays, num_threads)
    assert str(e.value) == message


def indptr_reference(arrays, dtype):
    out, shift = [np.zeros(1, dtype)], 0
    for a in arrays:
        out.append(a[1:].astype(np.int64) + shift)
        shift += int(a[-1])
    return np.concatenate(out).astype(dtype)


@pytest.mark.parametrize("member,dtype", [("concatenate_indptrs_int32", np.int32),
                                          ("concatenate_indptrs_int64", np.int64)])
def test_concatenate_indptrs(commons, member, dtype):
    fn = getattr(commons, member)
    rng = np.random.default_rng(4)
    random_indptrs = [np.concatenate([[0], np.cumsum(rng.integers(0, 5, k))]).astype(dtype)
                      for k in (40, 0, 7, 16, 100, 0)]
    cases = [
        ([[0, 2, 5], [0, 1, 1, 4]], [0, 2, 5, 6, 6, 9]),
        ([[0], [0, 3]], [0, 3]),
        ([[0, 2], [0], [0, 3]], [0, 2, 5]),
        ([[0], [0]], [0]),
        ([[0, 4, 4]], [0, 4, 4]),
    ]
    for num_threads in list(range(0, 9)) + [1000]:
        for arrays, expected in cases:
            result = fn([np.array(a, dtype) for a in arrays], num_threads)
            assert result.dtype == dtype and result.tolist() == expected
        result = fn(random_indptrs, num_threads)
        np.testing.assert_array_equal(result, indptr_reference(random_indptrs, dtype))


@pytest.mark.parametrize("member,dtype,arrays,error,message", [
    ("concatenate_indptrs_int32", np.int32, [[0, 2**31 - 1], [0, 1]], OverflowError,
     "value too large to convert to int"),
    ("concatenate_indptrs_int64", np.int64, [[0, 2**63 - 1], [0, 1]], OverflowError,
     "value too large to convert to long long"),
    ("concatenate_indptrs_int32", np.int32, [[0, -3]], OverflowError,
     "can't convert negative value to unsigned int"),
    ("concatenate_indptrs_int32", np.int32, [[0, 1], []], IndexError,
     "index -1 is out of bounds for axis 0 with size 0"),
])
def test_concatenate_indptrs_totals(commons, member, dtype, arrays, error, message):
    with pytest.raises(error) as e:
        getattr(commons, member)([np.array(a, dtype) for a in arrays], 2)
    assert str(e.value) == message


@pytest.mark.parametrize("member,dtype", [("concatenate_indptrs_int32", np.int32), ("concatenate_indptrs_int64", np.int64)])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_concatenate_indptrs_refuses_falling_offsets(commons, member, dtype, num_threads):
    fn = getattr(commons, member)
    for arrays, message in [
        ([[0, 2, 5], [0, 4, 3, 6]], r"^arrays\[1\] falls from 4 to 3 between entries 1 and 2$"),
        ([[-2, 1, 5]], r"^arrays\[0\]\[0\] is -2; offsets must not be negative$"),
    ]:
        with pytest.raises(ValueError, match=message):
            fn([np.array(a, dtype) for a in arrays], num_threads)


def test_concatenate_indptrs_largest_total_is_exact(commons):
    # Shifted entries up to 2^31 - 1 are formed without signed overflow.
    a = np.array([0, 2**30], np.int32)
    b = np.array([0, 2**30 - 5, 2**30 - 1], np.int32)
    result = commons.concatenate_indptrs_int32([a, b], 4)
    assert result.tolist() == [0, 2**30, 2**31 - 5, 2**31 - 1]


@pytest.mark.parametrize("arrays,error,message", [
    (None, TypeError, "object of type 'NoneType' has no len()"),
    ((np.zeros(2, np.int32),), TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    ([], ValueError, "arrays is empty: there is nothing to concatenate"),
    ([[0, 1]], TypeError, "Cannot convert list to numpy.ndarray"),
    ([np.array([0, 1], np.int64)], ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
    ([np.zeros((1, 2), np.int32)], ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ([np.zeros(4, np.int32)[::2]], ValueError, "Buffer not C contiguous."),
])
def test_concatenate_indptrs_refuses(commons, arrays, error, message):
    with pytest.raises(error) as e:
        commons.concatenate_indptrs_int32(arrays, 2)
    assert str(e.value) == message


# ---------------------------------------------------------------------------
# CSR horizontal stacking
# ---------------------------------------------------------------------------


class Matrix:
    """A stand-in for a CSR matrix: only its three arrays."""

    def __init__(self, data, indices, indptr):
        self.data, self.indices, self.indptr = data, indices, indptr


def word_view(m, itype, ptype):
    data = m.data.astype(np.float32 if ptype == np.uint32 else np.float64).view(ptype)
    return Matrix(data, m.indices.astype(itype), m.indptr.astype(itype))


@pytest.mark.parametrize("ptype", POSITIONS)
@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_csr_hstack_matches_scipy(commons, itype, ptype):
    rng = np.random.default_rng(5)
    rows = 37
    blocks = [sp.random(rows, k, density=d, format="csr", random_state=rng)
              for k, d in ((4, 0.3), (9, 0.0), (0, 0.0), (25, 0.5), (1, 1.0))]
    blocks = [b.astype(np.float32 if ptype == np.uint32 else np.float64) for b in blocks]
    expected = sp.hstack(blocks, format="csr")
    matrices = [word_view(b, itype, ptype) for b in blocks]
    offsets = np.cumsum([7] + [b.shape[1] for b in blocks[:-1]]).astype(itype)  # offsets[0] is never read
    offsets[1:] -= 7
    nnz = expected.nnz
    for num_threads in [0, 1, 2, 3, 8, 64, 2**32 - 1]:
        data = np.full(nnz + 3, 99, ptype)
        indices = np.full(nnz + 3, -1, itype)
        indptr = np.full(rows + 3, -1, itype)
        assert commons.csr_hstack(matrices, offsets, data, indices, indptr, rows, num_threads) is None
        np.testing.assert_array_equal(indptr[:rows + 1], expected.indptr)
        np.testing.assert_array_equal(indices[:nnz], expected.indices)
        np.testing.assert_array_equal(data[:nnz], expected.data.view(ptype))
        assert (indptr[rows + 1:] == -1).all() and (indices[nnz:] == -1).all() and (data[nnz:] == 99).all()


@pytest.mark.parametrize("num_threads", [0, 1, 64])
def test_csr_hstack_worked_examples(commons, num_threads):
    first = Matrix(np.array([10, 20], np.uint32), np.array([0, 2], np.int32), np.array([0, 2], np.int32))
    second = Matrix(np.array([30], np.uint32), np.array([1], np.int32), np.array([0, 1], np.int32))
    data, indices, indptr = np.zeros(3, np.uint32), np.zeros(3, np.int32), np.full(2, 5, np.int32)
    commons.csr_hstack([first, second], np.array([123, 3], np.int32), data, indices, indptr, 1, num_threads)
    assert indptr.tolist() == [0, 3] and indices.tolist() == [0, 2, 4] and data.tolist() == [10, 20, 30]
    indptr = np.full(3, 5, np.int32)
    commons.csr_hstack([], np.zeros(0, np.int32), data, indices, indptr, 0, num_threads)
    assert indptr.tolist() == [0, 5, 5]


def hstack_args(**change):
    m = Matrix(np.zeros(3, np.uint32), np.zeros(3, np.int32), np.array([0, 1, 3], np.int32))
    args = dict(arrays=[m, m], offsets=np.zeros(2, np.int32), data=np.full(6, 7, np.uint32),
                indices=np.full(6, 7, np.int32), indptr=np.full(3, 7, np.int32), num_major=2, num_threads=2)
    args.update(change)
    return args


def bad_matrix(**change):
    fields = dict(data=np.zeros(3, np.uint32), indices=np.zeros(3, np.int32), indptr=np.array([0, 1, 3], np.int32))
    fields.update(change)
    return Matrix(**fields)


@pytest.mark.parametrize("change,error,message", [
    (dict(arrays=(bad_matrix(),)), TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    (dict(arrays=None), TypeError, "object of type 'NoneType' has no len()"),
    (dict(arrays=[]), ValueError, "arrays is empty but num_major is 2"),
    (dict(arrays=[object()]), AttributeError, "'object' object has no attribute 'data'"),
    (dict(arrays=[bad_matrix(indices=[0, 0, 0])]), TypeError, "Cannot convert list to numpy.ndarray"),
    (dict(arrays=[bad_matrix(data=np.zeros(3, np.float64))]), ValueError,
     "arrays[0].data: elements of 8 bytes, expected 4-byte words"),
    (dict(arrays=[bad_matrix(), bad_matrix(indices=np.zeros(3, np.int64))]), ValueError,
     "arrays[1].indices: Buffer dtype mismatch, expected 'int' but got 'long'"),
    (dict(arrays=[bad_matrix(indptr=np.array([0, 1], np.int32))]), ValueError,
     "arrays[0].indptr has 2 entries but num_major is 2 (need at least 3)"),
    (dict(arrays=[bad_matrix(indptr=np.array([0, 1, 4], np.int32))]), ValueError,
     "arrays[0] has 3 data and 3 indices entries but its indptr[2] is 4"),
    (dict(arrays=[bad_matrix(indptr=np.array([2, 1, 1], np.int32))]), ValueError,
     "arrays[0].indptr runs from 2 to 1"),
    (dict(arrays=[bad_matrix(data=np.zeros(6, np.uint32)[::2])]), ValueError,
     "arrays[0].data: Buffer not C contiguous."),
    (dict(offsets=np.zeros(1, np.int32)), ValueError, "offsets has 1 entries but arrays holds 2 matrices"),
    (dict(indptr=np.zeros(2, np.int32)), ValueError, "indptr has 2 entries but num_major is 2 (need at least 3)"),
    (dict(data=np.zeros(5, np.uint32)), ValueError,
     "the result holds 6 stored entries but data has 5 and indices 6 elements"),
    (dict(num_major=-1), OverflowError, "can't convert negative value to unsigned int"),
])
def test_csr_hstack_checks_before_writing(commons, change, error, message):
    args = hstack_args(**change)
    before = [np.array(args[k], copy=True) for k in ("data", "indices", "indptr")]
    with pytest.raises(error) as e:
        commons.csr_hstack(**args)
    assert str(e.value) == message
    for k, old in zip(("data", "indices", "indptr"), before):
        np.testing.assert_array_equal(args[k], old)


@pytest.mark.parametrize("num_threads", [1, 3])
def test_csr_hstack_decreasing_indptr(commons, num_threads):
    args = hstack_args(arrays=[bad_matrix(), bad_matrix(indptr=np.array([0, 3, 2], np.int32))],
                       num_threads=num_threads)
    args["data"] = np.full(6, 7, np.uint32)
    with pytest.raises(ValueError, match=r"^arrays\[1\]\.indptr decreases at row 1$"):
        commons.csr_hstack(**args)
    assert (args["data"] == 7).all() and (args["indices"] == 7).all()


# ---------------------------------------------------------------------------
# Interrupt channel (parallel concatenate_dense)
# ---------------------------------------------------------------------------


def big_arrays(count, megabytes):
    n = megabytes * (1 << 20) // 8
    return [np.full(n, float(k)) for k in range(count)]


@pytest.mark.parametrize("wakeup", ["none", "custom"], indirect=True)
def test_channel_restores_descriptor_and_closes_sockets(commons, wakeup):
    arrays = [np.arange(1000.0), np.arange(5.0)]
    for num_threads in (2, 8):
        np.testing.assert_array_equal(commons.concatenate_dense(arrays, num_threads), np.concatenate(arrays))


@pytest.mark.parametrize("wakeup", ["none", "custom"], indirect=True)
def test_sigint_during_parallel_copy_raises_keyboard_interrupt(commons, wakeup, default_sigint):
    fd, pair = wakeup
    arrays = big_arrays(6, 32)  # a poll after each 32 MiB array

    def sigint(channel):
        # Inside the copy, with its channel installed: the bytes of the timer
        # signals that came before it are taken from the previous
        # descriptor, and SIGINT comes while the copy is held open here.
        if pair:
            drain(pair[0])
        os.kill(os.getpid(), signal.SIGINT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            time.sleep(0.001)  # its handler raises KeyboardInterrupt here
        raise AssertionError("SIGINT did not arrive")

    with pytest.raises(KeyboardInterrupt) as info:
        act_inside_call(lambda: commons.concatenate_dense(arrays, 2), sigint)
    # Raised by the call (its traceback entry), not after it returned.
    assert any("concatenate_dense" in entry.name for entry in info.traceback)
    if pair:  # the signal's byte went to the channel, not to the previous descriptor
        with pytest.raises(BlockingIOError):
            pair[0].recv(1)


@pytest.mark.parametrize("wakeup", ["none"], indirect=True)
def test_non_raising_handler_gets_the_full_array(commons, wakeup):
    calls = []
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
    try:
        arrays = big_arrays(6, 32)  # a poll after every array: the threads stop with work left
        sender = send_when_channel_opens(signal.SIGUSR1)
        result = commons.concatenate_dense(arrays, 2)
        sender.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert calls == [signal.SIGUSR1]
    assert result is not None
    np.testing.assert_array_equal(result, np.concatenate(arrays))


@pytest.mark.parametrize("wakeup", ["none"], indirect=True)
def test_frequent_non_raising_handler_lets_the_copy_go_on(commons, wakeup):
    arrays = big_arrays(12, 32)
    undisturbed, disturbed = under_handler_storm(lambda: commons.concatenate_dense(arrays, 2))
    assert disturbed.tobytes() == undisturbed.tobytes()


def test_serial_copy_checks_signals(commons):
    def alarm(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, alarm)
    try:
        arrays = big_arrays(4, 64)
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(KeyboardInterrupt):
            commons.concatenate_dense(arrays, 1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("wakeup", ["custom"], indirect=True)
def test_call_from_other_thread_completes(commons, wakeup):
    calls = []
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
    arrays = big_arrays(6, 32)
    out = {}

    def worker():
        out["result"] = commons.concatenate_dense(arrays, 2)

    try:
        t = threading.Thread(target=worker)
        t.start()
        time.sleep(0.005)
        os.kill(os.getpid(), signal.SIGUSR1)
        t.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    np.testing.assert_array_equal(out["result"], np.concatenate(arrays))


# ---------------------------------------------------------------------------
# Thread limit: the logical split is kept when the runtime grants fewer threads
# ---------------------------------------------------------------------------

THREAD_LIMIT = """
import sys
import numpy as np
sys.path.insert(0, {tests!r})
from test_commons_utils import weighted_reference, indptr_reference
from vexor.{level} import commons
rng = np.random.default_rng(0)
arr = rng.integers(0, 50, 10001).astype(np.int64)
w = rng.standard_normal(10001).astype(np.float32)
counts = np.zeros(50, np.float32)
commons.weighted_bin_count(arr, w, counts, 8)
assert np.array_equal(counts, weighted_reference(arr, w, 50, 8))
c = np.zeros(50, np.uint32)
commons.bin_count(arr, c, 8)
assert np.array_equal(c, np.bincount(arr, minlength=50))
arrays = [rng.standard_normal(k) for k in (1000, 3, 5000)]
assert np.array_equal(commons.concatenate_dense(arrays, 8), np.concatenate(arrays))
ip = [np.concatenate([[0], np.cumsum(rng.integers(0, 4, k))]).astype(np.int32) for k in (300, 40)]
assert np.array_equal(commons.concatenate_indptrs_int32(ip, 8), indptr_reference(ip, np.int32))
src = rng.integers(0, 2**32, 700).astype(np.uint32)
idx = rng.integers(0, 700, 500).astype(np.uint32)
out = np.zeros(500, np.uint32)
commons.parallel_subset_1d(src, idx, out, 8)
assert np.array_equal(out, src[idx])
import scipy.sparse as sp
from test_commons_utils import Matrix
blocks = [sp.random(50, k, density=0.3, format="csr", random_state=k, dtype=np.float32) for k in (4, 6)]
expected = sp.hstack(blocks, format="csr")
parts = [Matrix(b.data.view(np.uint32), b.indices, b.indptr) for b in blocks]
data, indices, indptr = np.empty(expected.nnz, np.uint32), np.empty(expected.nnz, np.int32), np.empty(51, np.int32)
commons.csr_hstack(parts, np.array([0, 4], np.int32), data, indices, indptr, 50, 8)
assert np.array_equal(indptr, expected.indptr) and np.array_equal(indices, expected.indices)
assert np.array_equal(data.view(np.float32), expected.data)
print("ok")
"""


def test_thread_limit_keeps_results(level):
    code = THREAD_LIMIT.format(tests=os.path.dirname(__file__), level=level)
    proc = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
