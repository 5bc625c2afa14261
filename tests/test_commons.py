"""commons: the shared binding layer (argument parsing, scalar conversion,
buffer checks, element-type dispatch, start-up) exercised through the row
statistics, and the row statistics themselves against NumPy."""

import importlib.util
import json
import re
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import LEVELS, THREAD_COUNTS, run_python

NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX = [np.int32, np.int64]
SELECTOR = [np.int32, np.uint32, np.int64, np.uint64]
C_NAMES = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long",
           np.float32: "float", np.float64: "double"}


@pytest.fixture
def csr():
    """A small CSR matrix with empty rows, a heavy row and a negative value."""
    rng = np.random.default_rng(7)
    lengths = np.array([0, 3, 0, 40, 1, 2, 0, 5, 7, 0, 1])
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    data = rng.integers(0, 6, indptr[-1]).astype(np.float64)
    data[4] = -3
    return data, indptr


# ---------------------------------------------------------------------------
# binding layer
# ---------------------------------------------------------------------------

def test_argument_count_and_keywords(commons):
    ip = np.array([0, 1, 3], dtype=np.int64)
    out = np.zeros(2, np.uint32)
    f = commons.getnnz_csr
    with pytest.raises(TypeError, match=re.escape("getnnz_csr() takes exactly 3 positional arguments (2 given)")):
        f(ip, out)
    with pytest.raises(TypeError, match=re.escape("getnnz_csr() takes exactly 3 positional arguments (4 given)")):
        f(ip, out, 1, 2)
    with pytest.raises(TypeError, match=re.escape("getnnz_csr() got an unexpected keyword argument 'bogus'")):
        f(ip, out, 1, bogus=3)
    with pytest.raises(TypeError, match=re.escape("getnnz_csr() got multiple values for keyword argument 'indptr'")):
        f(ip, out, 1, indptr=ip)
    # every argument by keyword, in any order
    f(num_threads=2, output=out, indptr=ip)
    assert out.tolist() == [1, 2]


@pytest.mark.parametrize("value, text", [
    (-1, "can't convert negative value to unsigned int"),
    (2**32, "value too large to convert to unsigned int"),
    (-(2**70), "can't convert negative value to unsigned int"),
    (2**70, "value too large to convert to unsigned int"),
])
def test_unsigned_32_bit_scalar(commons, value, text):
    ip = np.array([0, 1], dtype=np.int32)
    with pytest.raises(OverflowError, match=re.escape(text)):
        commons.getnnz_csr(ip, np.zeros(1, np.uint32), value)


@pytest.mark.parametrize("value", [2**31, -(2**31) - 1, 2**80])
def test_signed_32_bit_scalar(commons, value):
    ip = np.array([0, 1], dtype=np.int32)
    with pytest.raises(OverflowError, match=re.escape("value too large to convert to int")):
        commons.getnnz_at_least_threshold_csr(ip, value, np.zeros(1, bool), 1)


def test_signed_64_bit_scalar_and_non_integers(commons):
    ip = np.array([0, 1], dtype=np.int64)
    with pytest.raises(OverflowError):
        commons.getnnz_at_least_threshold_csr(ip, 2**63, np.zeros(1, bool), 1)
    with pytest.raises(TypeError):
        commons.getnnz_csr(ip, np.zeros(1, np.uint32), 1.5)
    # NumPy integer scalars convert like Python ints
    out = np.zeros(1, bool)
    commons.getnnz_at_least_threshold_csr(ip, np.int64(1), out, np.uint32(1))
    assert out.tolist() == [True]


def test_buffer_errors(commons):
    ip = np.array([0, 1, 3], dtype=np.int64)
    out = np.zeros(2, np.uint32)
    with pytest.raises(ValueError, match=re.escape("Buffer has wrong number of dimensions (expected 1, got 2)")):
        commons.getnnz_csr(ip, out.reshape(1, 2), 1)
    with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'unsigned int' but got 'double'")):
        commons.getnnz_csr(ip, out.astype(np.float64), 1)
    with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'unsigned int' but got 'int'")):
        commons.getnnz_csr(ip, out.astype(np.int32), 1)
    with pytest.raises(ValueError, match=re.escape("Buffer not C contiguous.")):
        commons.getnnz_csr(np.zeros(6, np.int64)[::2], out, 1)
    with pytest.raises(ValueError, match=re.escape("Buffer not C contiguous.")):
        commons.has_all_zero_columns(np.zeros((3, 4)).T)
    readonly = out.copy()
    readonly.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        commons.getnnz_csr(ip, readonly, 1)
    # read-only inputs are fine
    ro_ip = ip.copy()
    ro_ip.setflags(write=False)
    commons.getnnz_csr(ro_ip, out, 1)
    assert out.tolist() == [1, 2]
    with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'unsigned char' but got 'int'")):
        commons.greater_than_or_equal(ip.astype(np.int32), 0, np.zeros(3, np.int32), 1)


def test_unaligned_arrays_are_refused(commons):
    from hostile import unaligned

    ip = np.array([0, 1, 3], dtype=np.int64)
    out = np.zeros(2, np.uint32)
    with pytest.raises(ValueError, match=re.escape("indptr is not aligned: its data starts 1 bytes past a multiple of 8")):
        commons.getnnz_csr(unaligned(np, ip), out, 1)
    with pytest.raises(ValueError, match="output is not aligned"):
        commons.getnnz_csr(ip, unaligned(np, out), 1)
    assert not out.any()
    # Lists of arrays name the element.
    with pytest.raises(ValueError, match=re.escape("arrays[1] is not aligned")):
        commons.concatenate_indptrs_int64([ip, unaligned(np, ip)], 1)
    # One-byte elements are always aligned.
    flags = np.zeros(2, bool)
    commons.greater_than_or_equal(out, 0, unaligned(np, flags), 1)


@pytest.mark.parametrize("mask_dtype", [bool, np.int8, np.uint8])
def test_one_byte_masks(commons, mask_dtype):
    out = np.full(3, 7, dtype=mask_dtype) if mask_dtype is not bool else np.zeros(3, bool)
    commons.greater_than_or_equal(np.array([1, 5, 9], np.int64), 5, out, 2)
    assert out.astype(int).tolist() == [0, 1, 1]


def test_dispatch_and_signatures(commons):
    f = commons.get_count_at_least_threshold_csr
    keys = list(f.__signatures__)
    assert keys == [f"{C_NAMES[n]}|{C_NAMES[i]}" for n in NUMERIC for i in INDEX]
    assert list(commons.getnnz_csr.__signatures__) == ["int", "long long"]
    assert list(commons.greater_than_or_equal.__signatures__) == [C_NAMES[s] for s in SELECTOR]
    assert list(commons.has_all_zero_columns.__signatures__) == [C_NAMES[n] for n in NUMERIC]
    with pytest.raises(TypeError):
        f.__signatures__["int|int"] = None  # read-only mapping
    with pytest.raises(TypeError, match="No matching signature found"):
        commons.getnnz_csr(np.array([0, 1], np.int16), np.zeros(1, np.uint32), 1)
    with pytest.raises(TypeError, match="No matching signature found"):
        commons.getnnz_csr([0, 1], np.zeros(1, np.uint32), 1)
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        commons.getnnz_csr(None, np.zeros(1, np.uint32), 1)
    # a specialised member runs its own element type and checks the others
    out = np.zeros(1, np.uint32)
    commons.getnnz_csr.__signatures__["long long"](np.array([0, 4], np.int64), out, 1)
    assert out[0] == 4
    with pytest.raises(ValueError, match=re.escape("expected 'long long' but got 'int'")):
        commons.getnnz_csr.__signatures__["long long"](np.array([0, 4], np.int32), out, 1)


def test_qualified_names(commons, level):
    f = commons.getnnz_csr
    assert f.__name__ == "getnnz_csr"
    assert f.__module__ == f"vexor.{level}.commons"
    import traceback
    with pytest.raises(ValueError, match=r"^Buffer not C contiguous\.$") as info:
        f(np.zeros(4, np.int64)[::2], np.zeros(1, np.uint32), 1)
    # The native call adds one entry, as a Python function of that name in a
    # file named after the module would, with no line of its own.
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (last.filename, last.lineno, last.name) == (f"vexor.{level}.commons", 0, f"vexor.{level}.commons.getnnz_csr")
    text = "".join(traceback.format_tb(info.value.__traceback__))
    assert f'File "vexor.{level}.commons", line 0, in vexor.{level}.commons.getnnz_csr' in text


def test_reimport_raises(level):
    proc = run_python(f"""
import sys, importlib
import vexor.{level}.commons as c
table = c.c_function_table
del sys.modules["vexor.{level}.commons"]
try:
    importlib.import_module("vexor.{level}.commons")
except RuntimeError as e:
    print("RuntimeError:", e)
""")
    assert proc.returncode == 0, proc.stderr
    assert ("RuntimeError: Module 'commons' has already been imported. "
            "Re-initialisation is not supported.") in proc.stdout


def test_import_emits_no_warning_on_the_build_interpreter(level):
    proc = run_python(f"import warnings; warnings.simplefilter('error'); import vexor.{level}.commons")
    assert proc.returncode == 0, proc.stderr


LEVEL_NEEDS = {"x86_64_v3": "AVX2, FMA, BMI1/BMI2, F16C, LZCNT and MOVBE", "x86_64_v4": "AVX-512 F/CD/VL/DQ/BW"}


def built_modules(level):
    spec = importlib.util.find_spec(f"vexor.{level}")
    if spec is None:
        return []
    return sorted(path.name.split(".")[0] for path in Path(spec.submodule_search_locations[0]).glob("*.so"))


# Runs in a fresh interpreter: imports every module of a level the CPU lacks,
# twice, with the libraries loaded into the global namespace (a refused
# library stays loaded, and must not lend its code to the modules loaded
# after it); then loads the supported level and gathers rows with it.
REFUSED_IMPORTS = """
import importlib, json, os, sys, traceback
import numpy as np
import vexor

results = []
default_flags = sys.getdlopenflags()
sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
for name in MODULES:
    for attempt in range(2):
        try:
            importlib.import_module(f"vexor.{LEVEL}.{name}")
            results.append([name, "imported"])
        except ImportError as e:
            results.append([name, str(e), e.name, f"in init vexor.{LEVEL}.{name}" in traceback.format_exc(),
                            f"vexor.{LEVEL}.{name}" in sys.modules])
sys.setdlopenflags(default_flags)
print(json.dumps(results))
if vexor.best_level() != LEVEL:
    commons = vexor.load("commons")
    rows = np.arange(3000, dtype=np.uint32).reshape(1000, 3)
    out = np.zeros((500, 3), np.uint32)
    commons.parallel_subset_2d(rows, np.arange(1000, 0, -2, dtype=np.int32) - 1, out, 8)
    print(commons.__name__, np.array_equal(out, rows[999::-2]))
"""


@pytest.mark.parametrize("target", LEVELS)
def test_import_checks_that_the_cpu_has_the_level(target):
    """A module of a level whose features the CPU lacks refuses the import
    with ImportError before any code built for the level runs (else SIGILL);
    the interpreter goes on and loads the supported level. A level the CPU
    has imports. The features come from /proc/cpuinfo, the modules read
    cpuid: vexor.best_level() picks the level the modules accept."""
    import vexor

    modules = built_modules(target)
    if not modules:
        pytest.skip(f"the {target} level is not built")
    missing = vexor._missing_features(target)
    supported = [lv for lv in LEVELS if not vexor._missing_features(lv)]
    assert vexor.best_level() == (supported[-1] if supported else LEVELS[0])
    if not missing:
        proc = run_python(f"import vexor.{target}.commons")
        assert proc.returncode == 0, proc.stderr
        return
    proc = run_python(f"MODULES = {modules!r}\nLEVEL = {target!r}\n" + REFUSED_IMPORTS)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    advice = ("import the x86_64_v3 modules or use vexor.load()" if target == "x86_64_v4" and supported
              else "no level of vexor runs on this CPU")
    expected = []
    for name in modules:
        message = (f"vexor.{target}.{name} needs a CPU with {LEVEL_NEEDS[target]} "
                   f"(missing: {' '.join(missing)}); {advice}")
        expected += [[name, message, f"vexor.{target}.{name}", True, False]] * 2
    assert json.loads(lines[0]) == expected
    if supported:
        assert lines[1:] == [f"vexor.{supported[-1]}.commons True"]


# ---------------------------------------------------------------------------
# row statistics
# ---------------------------------------------------------------------------

def row_sums_oracle(data, indptr, dtype):
    """Row sums in the data's own type: integers wrap, floats from exact
    float64 sums of small integers."""
    rows = len(indptr) - 1
    out = []
    for i in range(rows):
        seg = data[indptr[i]:indptr[i + 1]]
        if np.dtype(dtype).kind in "iu":
            bits = np.dtype(dtype).itemsize * 8
            s = int(sum(int(v) for v in seg)) % (1 << bits)
            if np.dtype(dtype).kind == "i" and s >= 1 << (bits - 1):
                s -= 1 << bits
            out.append(s)
        else:
            out.append(float(np.sum(seg.astype(np.float64))))
    return out


@pytest.mark.parametrize("ntype", NUMERIC)
@pytest.mark.parametrize("itype", INDEX)
def test_get_count_at_least_threshold(commons, csr, ntype, itype):
    data, indptr = csr
    data = data.astype(ntype) if np.dtype(ntype).kind != "u" else np.abs(data).astype(ntype)
    indptr = indptr.astype(itype)
    sums = row_sums_oracle(data, indptr, ntype)
    for threshold in [0, 1, 7, 12, 3_000_000_000]:
        expected = np.array([s >= threshold for s in sums], dtype=bool)
        for nt in THREAD_COUNTS:
            out = np.full(len(indptr) - 1, 5, np.uint8)
            commons.get_count_at_least_threshold_csr(data, indptr, threshold, out, nt)
            np.testing.assert_array_equal(out, expected.astype(np.uint8), err_msg=f"threshold={threshold} nt={nt}")


def test_get_count_edge_cases(commons):
    # NaN sums never reach the threshold; -0.0 and negative sums handled by value
    data = np.array([np.nan, 1.0, -1.0, 2.0], np.float32)
    indptr = np.array([0, 2, 3, 4], np.int32)
    for nt in (1, 3):
        out = np.zeros(3, bool)
        commons.get_count_at_least_threshold_csr(data, indptr, 0, out, nt)
        assert out.tolist() == [False, False, True]
    # uint32 sums wrap modulo 2**32
    data = np.array([2**31, 2**31, 5], np.uint32)
    out = np.zeros(2, bool)
    commons.get_count_at_least_threshold_csr(data, np.array([0, 2, 3], np.int64), 1, out, 1)
    assert out.tolist() == [False, True]
    # every entry in one row, parallel = serial
    data = np.ones(1000, np.float64)
    indptr = np.array([0, 0, 1000, 1000, 1000], np.int64)
    for nt in THREAD_COUNTS:
        out = np.zeros(4, bool)
        commons.get_count_at_least_threshold_csr(data, indptr, 1000, out, nt)
        assert out.tolist() == [False, True, False, False]
    # empty output writes nothing
    commons.get_count_at_least_threshold_csr(data, indptr, 1, np.zeros(0, bool), 8)


def test_get_count_checks_lengths(commons):
    data = np.ones(4, np.float32)
    with pytest.raises(ValueError, match="indptr has 3 entries but output has 3 rows"):
        commons.get_count_at_least_threshold_csr(data, np.array([0, 2, 4], np.int32), 1, np.zeros(3, bool), 4)
    with pytest.raises(ValueError, match="data has 4 entries"):
        commons.get_count_at_least_threshold_csr(data, np.array([0, 2, 9], np.int32), 1, np.zeros(2, bool), 4)
    # a longer indptr is fine: only the rows of output are written, on both paths
    for nt in (1, 4):
        out = np.zeros(2, bool)
        commons.get_count_at_least_threshold_csr(data, np.array([0, 2, 3, 4], np.int32), 2, out, nt)
        assert out.tolist() == [True, False]


@pytest.mark.parametrize("itype", INDEX)
def test_getnnz(commons, csr, itype):
    _, indptr = csr
    indptr = indptr.astype(itype)
    expected = np.diff(indptr).astype(np.uint32)
    for nt in THREAD_COUNTS:
        out = np.zeros(len(indptr) - 1, np.uint32)
        commons.getnnz_csr(indptr, out, nt)
        np.testing.assert_array_equal(out, expected)
        for threshold in (-1, 0, 1, 3, 41):
            mask = np.zeros(len(indptr) - 1, bool)
            commons.getnnz_at_least_threshold_csr(indptr, threshold, mask, nt)
            np.testing.assert_array_equal(mask, np.diff(indptr) >= threshold)
    with pytest.raises(ValueError, match="indptr has"):
        commons.getnnz_csr(indptr[:3], np.zeros(3, np.uint32), 1)
    with pytest.raises(ValueError, match="indptr has"):
        commons.getnnz_at_least_threshold_csr(indptr[:3], 0, np.zeros(3, bool), 1)


def test_getnnz_low_32_bits(commons):
    out = np.zeros(1, np.uint32)
    commons.getnnz_csr(np.array([0, 2**32 + 3], np.int64), out, 1)
    assert out[0] == 3


@pytest.mark.parametrize("stype", SELECTOR)
def test_greater_than_or_equal(commons, stype):
    rng = np.random.default_rng(3)
    info = np.iinfo(stype)
    nnz = rng.integers(info.min, info.max, 1000, dtype=stype, endpoint=True)
    nnz[:3] = [info.min, info.max, 0]
    for threshold in (info.min, 0, 5, info.max):
        expected = nnz >= stype(threshold)
        for nt in THREAD_COUNTS:
            out = np.zeros(1000, bool)
            commons.greater_than_or_equal(nnz, threshold, out, nt)
            np.testing.assert_array_equal(out, expected)
    with pytest.raises(ValueError, match="nnz has 2 elements but output has 3"):
        commons.greater_than_or_equal(nnz[:2], 0, np.zeros(3, bool), 1)


def test_greater_than_or_equal_examples(commons):
    out = np.zeros(3, bool)
    commons.greater_than_or_equal(np.array([0, 5, 4294967295], np.uint32), 5, out, 1)
    assert out.tolist() == [False, True, True]
    out = np.zeros(2, bool)
    commons.greater_than_or_equal(np.array([-1, 5], np.int32), 0, out, 2)
    assert out.tolist() == [False, True]


@pytest.mark.parametrize("ntype", NUMERIC)
def test_has_all_zero_columns(commons, ntype):
    f = commons.has_all_zero_columns
    assert f(np.zeros((0, 0), ntype)) is False
    assert f(np.zeros((0, 3), ntype)) is True
    assert f(np.zeros((4, 0), ntype)) is False
    assert f(np.eye(3, dtype=ntype)) is False
    rng = np.random.default_rng(1)
    for _ in range(20):
        X = (rng.random((rng.integers(1, 9), rng.integers(1, 9))) < 0.3).astype(ntype)
        assert f(X) is bool((X == 0).all(axis=0).any())


def test_has_all_zero_columns_negative_zero(commons):
    X = np.array([[0, 0], [0, -0.0], [1, 0]], np.float64)
    assert commons.has_all_zero_columns(X) is True
    assert commons.has_all_zero_columns(X.astype(np.float32)) is True


def test_thread_limit_invariance(level):
    """A runtime that grants fewer threads than asked must not change results."""
    code = f"""
import numpy as np
import vexor.{level}.commons as c
rng = np.random.default_rng(5)
lengths = rng.integers(0, 50, 5000)
indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
data = rng.random(indptr[-1]).astype(np.float32) * 3
outs = []
for nt in (1, 2, 7, 64):
    o = np.zeros(5000, bool)
    c.get_count_at_least_threshold_csr(data, indptr, 40, o, nt)
    n = np.zeros(5000, np.uint32)
    c.getnnz_csr(indptr, n, nt)
    outs.append((o.tobytes(), n.tobytes()))
assert all(x == outs[0] for x in outs)
print("ok")
"""
    for env in ({"OMP_THREAD_LIMIT": "2"}, {"OMP_DYNAMIC": "true", "OMP_THREAD_LIMIT": "3"}):
        proc = run_python(code, env)
        assert proc.returncode == 0 and "ok" in proc.stdout, proc.stderr


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_row_statistics_refuse_falling_and_negative_offsets(commons, num_threads, itype):
    data = np.arange(1, 7, dtype=np.float32)
    for indptr, message in [
        ([0, 3, 2, 6], r"^indptr falls from 3 to 2 between entries 1 and 2$"),
        ([-1, 2, 4, 6], r"^indptr\[0\] is -1; offsets must not be negative$"),
    ]:
        indptr = np.array(indptr, itype)
        calls = [
            lambda out: commons.get_count_at_least_threshold_csr(data, indptr, 1, out, num_threads),
            lambda out: commons.getnnz_at_least_threshold_csr(indptr, 1, out, num_threads),
        ]
        for call in calls:
            out = np.full(3, 7, np.uint8)
            with pytest.raises(ValueError, match=message):
                call(out)
            assert (out == 7).all()
        counts = np.full(3, 7, np.uint32)
        with pytest.raises(ValueError, match=message):
            commons.getnnz_csr(indptr, counts, num_threads)
        assert (counts == 7).all()
