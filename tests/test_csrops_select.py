"""csrops selection kernels: submatrix, row, slice, column and outer selection.

Oracles: scipy.sparse indexing (with data = positions + 1, so every position
word must land exactly) on canonical matrices, and short Python references of
the emission order for matrices with unsorted rows and duplicate columns.
"""

import os
import random
import subprocess
import threading
import time
import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import THREAD_COUNTS, load, run_python

INDEX = [np.int32, np.int64]
POS = [np.uint32, np.uint64]
SEL = [np.int32, np.uint32, np.int64, np.uint64]


@pytest.fixture
def csrops(level):
    return load(level, "csrops")


# ---- matrices -------------------------------------------------------------------------------


def messy_csr(rng, n_rows, n_cols, max_len=12, index=np.int32):
    """Rows with unsorted columns and duplicates, some empty rows."""
    lens = rng.integers(0, max_len + 1, size=n_rows)
    lens[rng.random(n_rows) < 0.2] = 0
    Ap = np.zeros(n_rows + 1, index)
    np.cumsum(lens, out=Ap[1:])
    Aj = rng.integers(0, n_cols, size=int(Ap[-1])).astype(index)
    return Ap, Aj


def canonical_csr(rng, n_rows, n_cols, density=0.1, index=np.int32):
    m = sp.random(n_rows, n_cols, density=density, format="csr", random_state=rng)
    m.sort_indices()
    return m.indptr.astype(index), m.indices.astype(index)


def positions(n, P):
    return np.arange(n, dtype=P)


def as_csr(Bp, Bj, Bx, shape, data):
    """The output as a SciPy matrix whose values are gathered by position."""
    return sp.csr_array((data[Bx.astype(np.int64)], Bj.astype(np.int64), Bp.astype(np.int64)), shape=shape)


# ---- Python references of the emission order ----------------------------------------------


def ref_submatrix(Ap, Aj, Ax, ir0, ir1, ic0, ic1):
    Bp, Bj, Bx = [0], [], []
    for r in range(ir0, ir1):
        for jj in range(Ap[r], Ap[r + 1]):
            if ic0 <= Aj[jj] < ic1:
                Bj.append(Aj[jj] - ic0)
                Bx.append(Ax[jj])
        Bp.append(len(Bj))
    return Bp, Bj, Bx


def ref_rows(Ap, Aj, Ax, rows):
    Bp, Bj, Bx = [0], [], []
    for r in rows:
        Bj += list(Aj[Ap[r] : Ap[r + 1]])
        Bx += list(Ax[Ap[r] : Ap[r + 1]])
        Bp.append(len(Bj))
    return Bp, Bj, Bx


def ref_columns(Ap, Aj, Ax, rows, cols):
    """For each stored entry in storage order, one output entry per selector
    position of its column, positions in ascending order (a stable argsort)."""
    where = {}
    for k, c in enumerate(cols):
        where.setdefault(int(c), []).append(k)
    Bp, Bj, Bx = [0], [], []
    for r in rows:
        for jj in range(Ap[r], Ap[r + 1]):
            for k in where.get(int(Aj[jj]), []):
                Bj.append(k)
                Bx.append(Ax[jj])
        Bp.append(len(Bj))
    return Bp, Bj, Bx


def ref_flags(Ap, Aj, rows):
    canonical = sorted_ = True
    for r in rows:
        d = np.diff(Aj[Ap[r] : Ap[r + 1]].astype(np.int64))
        canonical &= bool((d > 0).all())
        sorted_ &= bool((d >= 0).all())
    return canonical, sorted_


# ---- drivers: count + fill as the Python layer does them ------------------------------------


def submatrix(csrops, Ap, Aj, Ax, ir0, ir1, ic0, ic1, nt, count="scan", fill="scan", n_col=0):
    I = Ap.dtype.type
    Bp = np.full(ir1 - ir0 + 1, -7, I)
    name = {"scan": "get_csr_submatrix1", "check": "get_csr_submatrix1_check", "sorted": "get_csr_submatrix1_sorted"}
    flags = getattr(csrops, name[count])(len(Ap) - 1, n_col, Ap, Aj, I(ir0), I(ir1), I(ic0), I(ic1), Bp, nt)
    Bj = np.empty(Bp[-1], I)
    Bx = np.empty(Bp[-1], Ax.dtype)
    f = csrops.get_csr_submatrix2 if fill == "scan" else csrops.get_csr_submatrix2_sorted
    f(len(Ap) - 1, n_col, Ap, Aj, Ax, I(ir0), I(ir1), I(ic0), I(ic1), Bp, Bj, Bx, nt)
    return flags, Bp, Bj, Bx


def row_offsets(Ap, rows):
    lens = (Ap[1:] - Ap[:-1])[np.asarray(rows, dtype=np.int64)]
    Bp = np.zeros(len(lens) + 1, Ap.dtype)
    np.cumsum(lens, out=Bp[1:])
    return Bp


def row_index(csrops, Ap, Aj, Ax, rows, nt, check=False):
    Bp = row_offsets(Ap, rows)
    Bj = np.empty(Bp[-1], Ap.dtype)
    Bx = np.empty(Bp[-1], Ax.dtype)
    f = csrops.csr_row_index_check if check else csrops.csr_row_index
    flags = f(len(rows), rows, Ap, Aj, Ax, Bp, Bj, Bx, nt)
    return flags, Bp, Bj, Bx


def row_slice(csrops, Ap, Aj, Ax, start, stop, step, nt, check=False):
    Bp = row_offsets(Ap, list(range(start, stop, step)))
    Bj = np.empty(Bp[-1], Ap.dtype)
    Bx = np.empty(Bp[-1], Ax.dtype)
    f = csrops.csr_row_slice_check if check else csrops.csr_row_slice
    flags = f(start, stop, step, Ap, Aj, Ax, Bp, Bj, Bx, nt)
    return flags, Bp, Bj, Bx


def column_index(csrops, Ap, Aj, Ax, n_col, cols, nt):
    I = Ap.dtype.type
    n_row = len(Ap) - 1
    col_offsets = np.full(n_col, 99, I)
    Bp = np.full(n_row + 1, -7, I)
    csrops.csr_column_index1(len(cols), cols, n_row, n_col, Ap, Aj, col_offsets, Bp, nt)
    offsets = col_offsets.copy()
    Bj = np.empty(Bp[-1], I)
    Bx = np.empty(Bp[-1], Ax.dtype)
    col_order = np.argsort(cols, kind="stable").astype(np.int64)
    csrops.csr_column_index2(col_order, col_offsets, I(Ap[-1]), Ap, Aj, Ax, Bp, Bj, Bx, nt)
    return offsets, Bp, Bj, Bx


def outer_index(csrops, Ap, Aj, Ax, n_col, rows, cols, nt):
    I = Ap.dtype.type
    col_offsets = np.full(n_col, 99, I)
    Bp = np.full(len(rows) + 1, -7, I)
    csrops.csr_outer_index1(rows, cols, n_col, Ap, Aj, col_offsets, Bp, nt)
    offsets = col_offsets.copy()
    Bj = np.empty(Bp[-1], I)
    Bx = np.empty(Bp[-1], Ax.dtype)
    col_order = np.argsort(cols, kind="stable").astype(np.int64)
    csrops.csr_outer_index2(rows, col_order, col_offsets, I(Ap[-1]), Ap, Aj, Ax, Bp, Bj, Bx, nt)
    return offsets, Bp, Bj, Bx


def assert_ref(out, ref):
    Bp, Bj, Bx = out
    np.testing.assert_array_equal(Bp, np.asarray(ref[0], dtype=np.int64))
    np.testing.assert_array_equal(Bj.astype(np.int64), np.asarray(ref[1], dtype=np.int64))
    np.testing.assert_array_equal(Bx.astype(np.uint64), np.asarray(ref[2], dtype=np.uint64))


# ---- worked examples --------------------------------------------------------------------------

EX_AP = [0, 2, 5, 8]
EX_AJ = [0, 2, 1, 3, 2, 0, 1, 1]


@pytest.mark.parametrize("I", INDEX)
@pytest.mark.parametrize("P", POS)
@pytest.mark.parametrize("nt", [0, 2])
def test_submatrix_worked_example(csrops, I, P, nt):
    Ap, Aj, Ax = np.array(EX_AP, I), np.array(EX_AJ, I), positions(8, P)
    flags, Bp, Bj, Bx = submatrix(csrops, Ap, Aj, Ax, 1, 3, 1, 3, nt, count="check")
    assert flags == (False, False)
    assert Bp.tolist() == [0, 2, 4] and Bj.tolist() == [0, 1, 0, 0] and Bx.tolist() == [2, 4, 6, 7]
    Bp = np.zeros(2, I)
    assert csrops.get_csr_submatrix1_check(3, 4, Ap, Aj, I(2), I(3), I(1), I(3), Bp, nt) == (False, True)


@pytest.mark.parametrize("I", INDEX)
@pytest.mark.parametrize("nt", [0, 1, 4])
def test_column_worked_example(csrops, I, nt):
    Ap, Aj, Ax = np.array([0, 3], I), np.array([0, 1, 2], I), np.array([10, 11, 12], np.uint32)
    cols = np.array([2, 0, 2], np.int32)
    col_offsets, Bp = np.full(3, 5, I), np.full(2, 5, I)
    csrops.csr_column_index1(3, cols, 1, 3, Ap, Aj, col_offsets, Bp, nt)
    assert col_offsets.tolist() == [1, 1, 3] and Bp.tolist() == [0, 3]
    Bj, Bx = np.empty(3, I), np.empty(3, np.uint32)
    csrops.csr_column_index2(np.array([1, 0, 2], np.int64), col_offsets, I(3), Ap, Aj, Ax, Bp, Bj, Bx, nt)
    assert Bj.tolist() == [1, 0, 2] and Bx.tolist() == [10, 12, 12]


# ---- scipy.sparse oracles (canonical matrices, data = positions + 1) -------------------------


@pytest.fixture(scope="module")
def canon():
    rng = np.random.default_rng(1)
    Ap, Aj = canonical_csr(rng, 300, 80, density=0.15)
    return Ap, Aj


def scipy_matrix(Ap, Aj, n_col):
    data = np.arange(1, len(Aj) + 1, dtype=np.float64)
    return sp.csr_array((data, Aj, Ap), shape=(len(Ap) - 1, n_col)), data


@pytest.mark.parametrize("I", INDEX)
@pytest.mark.parametrize("P", POS)
@pytest.mark.parametrize("count,fill", [("scan", "scan"), ("check", "sorted"), ("sorted", "scan"), ("sorted", "sorted")])
def test_submatrix_against_scipy(csrops, canon, I, P, count, fill):
    Ap, Aj = (a.astype(I) for a in canon)
    X, data = scipy_matrix(Ap, Aj, 80)
    for nt in (0, 3):
        for ir0, ir1, ic0, ic1 in [(10, 250, 5, 60), (0, 300, 0, 80), (150, 151, 0, 80), (7, 7, 0, 10), (3, 90, 40, 20)]:
            flags, Bp, Bj, Bx = submatrix(csrops, Ap, Aj, positions(len(Aj), P), ir0, ir1, ic0, ic1, nt, count, fill)
            shape = (ir1 - ir0, max(ic1 - ic0, 0))
            expect = X[ir0:ir1, ic0:ic1] if ic1 > ic0 else sp.csr_array(shape)
            got = as_csr(Bp, Bj, Bx, shape, data)
            np.testing.assert_array_equal(got.toarray(), expect.toarray())
            if count == "check":
                assert flags == (True, True)


@pytest.mark.parametrize("I", INDEX)
@pytest.mark.parametrize("P", POS)
@pytest.mark.parametrize("S", SEL)
def test_row_index_against_scipy(csrops, canon, I, P, S):
    Ap, Aj = (a.astype(I) for a in canon)
    X, data = scipy_matrix(Ap, Aj, 80)
    rows = np.random.default_rng(2).integers(0, 300, size=500).astype(S)
    for nt in (0, 4):
        _, Bp, Bj, Bx = row_index(csrops, Ap, Aj, positions(len(Aj), P), rows, nt)
        got = as_csr(Bp, Bj, Bx, (len(rows), 80), data)
        np.testing.assert_array_equal(got.toarray(), X[rows.astype(np.int64)].toarray())


@pytest.mark.parametrize("I", INDEX)
@pytest.mark.parametrize("P", POS)
@pytest.mark.parametrize("start,stop,step", [(0, 300, 1), (1, 290, 2), (299, -1, -1), (250, 3, -7), (5, 5, 1), (9, 2, 1)])
def test_row_slice_against_scipy(csrops, canon, I, P, start, stop, step):
    Ap, Aj = (a.astype(I) for a in canon)
    X, data = scipy_matrix(Ap, Aj, 80)
    expect = X[np.arange(start, stop, step)].toarray() if step else None
    for check in (False, True):
        for nt in (0, 1, 3):
            flags, Bp, Bj, Bx = row_slice(csrops, Ap, Aj, positions(len(Aj), P), start, stop, step, nt, check)
            n = len(range(start, stop, step))
            got = as_csr(Bp, Bj, Bx, (n, 80), data)
            np.testing.assert_array_equal(got.toarray(), expect)
            assert flags == ((True, True) if check else None)


@pytest.mark.parametrize("I", INDEX)
@pytest.mark.parametrize("P", POS)
@pytest.mark.parametrize("S", SEL)
def test_column_and_outer_against_scipy(csrops, canon, I, P, S):
    Ap, Aj = (a.astype(I) for a in canon)
    X, data = scipy_matrix(Ap, Aj, 80)
    rng = np.random.default_rng(3)
    cols = rng.integers(0, 80, size=50).astype(S)  # repeats and any order
    rows = rng.integers(0, 300, size=120).astype(S)
    Ax = positions(len(Aj), P)
    for nt in (0, 3):
        _, Bp, Bj, Bx = column_index(csrops, Ap, Aj, Ax, 80, cols, nt)
        got = as_csr(Bp, Bj, Bx, (300, 50), data)
        np.testing.assert_array_equal(got.toarray(), X[:, cols.astype(np.int64)].toarray())
        _, Bp, Bj, Bx = outer_index(csrops, Ap, Aj, Ax, 80, rows, cols, nt)
        got = as_csr(Bp, Bj, Bx, (120, 50), data)
        np.testing.assert_array_equal(got.toarray(), X[rows.astype(np.int64)][:, cols.astype(np.int64)].toarray())


# ---- emission order on unsorted rows and duplicates; every thread count ------------------------


@pytest.fixture(scope="module")
def messy():
    rng = np.random.default_rng(4)
    Ap, Aj = messy_csr(rng, 2000, 40)
    return Ap, Aj


@pytest.mark.parametrize("I", INDEX)
def test_submatrix_order_and_threads(csrops, messy, I):
    Ap, Aj = (a.astype(I) for a in messy)
    Ax = positions(len(Aj), np.uint64)
    for ir0, ir1, ic0, ic1 in [(13, 1900, 5, 30), (0, 2000, -3, 100), (100, 1100, 20, 20)]:
        ref = ref_submatrix(Ap, Aj, Ax, ir0, ir1, ic0, ic1)
        flags_ref = ref_flags(Ap, Aj, range(ir0, ir1))
        for nt in THREAD_COUNTS:
            flags, *out = submatrix(csrops, Ap, Aj, Ax, ir0, ir1, ic0, ic1, nt, count="check")
            assert_ref(out, ref)
            assert flags == flags_ref
            _, *out = submatrix(csrops, Ap, Aj, Ax, ir0, ir1, ic0, ic1, nt, count="scan")
            assert_ref(out, ref)


@pytest.mark.parametrize("I", INDEX)
@pytest.mark.parametrize("selection", ["int64 rows", "uint32 rows", (0, 2000, 1), (1999, -1, -3), (5, 1990, 4)])
def test_row_selection_order_and_threads(csrops, messy, I, selection):
    Ap, Aj = (a.astype(I) for a in messy)
    if isinstance(selection, str):
        S = np.int64 if selection.startswith("int64") else np.uint32
        rows = np.random.default_rng(5).integers(0, 2000, size=3000).astype(S)
        Ax = positions(len(Aj), np.uint32)
        run = lambda nt, check: row_index(csrops, Ap, Aj, Ax, rows, nt, check)  # noqa: E731
    else:
        rows = list(range(*selection))
        Ax = positions(len(Aj), np.uint64)
        run = lambda nt, check: row_slice(csrops, Ap, Aj, Ax, *selection, nt, check)  # noqa: E731
    ref, flags_ref = ref_rows(Ap, Aj, Ax, rows), ref_flags(Ap, Aj, rows)
    for nt in THREAD_COUNTS:
        for check in (False, True):
            flags, *out = run(nt, check)
            assert_ref(out, ref)
            assert flags == (flags_ref if check else None)


@pytest.mark.parametrize("I", INDEX)
def test_column_outer_order_and_threads(csrops, messy, I):
    Ap, Aj = (a.astype(I) for a in messy)
    Ax = positions(len(Aj), np.uint64)
    rng = np.random.default_rng(6)
    cols = np.concatenate([rng.integers(0, 40, size=30), [7, 7, 7]]).astype(np.int64)
    rng.shuffle(cols)
    rows = np.concatenate([rng.integers(0, 2000, size=900), [3, 3]]).astype(np.uint32)
    mult = np.bincount(cols, minlength=45)
    ref_c = ref_columns(Ap, Aj, Ax, range(2000), cols)
    ref_o = ref_columns(Ap, Aj, Ax, rows, cols)
    for nt in THREAD_COUNTS:
        offsets, *out = column_index(csrops, Ap, Aj, Ax, 45, cols, nt)
        assert_ref(out, ref_c)
        np.testing.assert_array_equal(offsets, np.cumsum(mult))
        offsets, *out = outer_index(csrops, Ap, Aj, Ax, 45, rows, cols, nt)
        assert_ref(out, ref_o)
        np.testing.assert_array_equal(offsets, np.cumsum(mult))


def test_thread_limit_gives_same_results(level):
    code = f"""
import numpy as np
from vexor.{level} import csrops as c
rng = np.random.default_rng(0)
n = 5000
Ap = np.zeros(n + 1, np.int64); np.cumsum(rng.integers(0, 9, n), out=Ap[1:])
Aj = rng.integers(0, 50, int(Ap[-1])).astype(np.int64); Ax = np.arange(len(Aj), dtype=np.uint64)
def sub(nt):
    Bp = np.empty(n - 9, np.int64); c.get_csr_submatrix1(n, 50, Ap, Aj, 4, n - 6, 3, 40, Bp, nt)
    Bj = np.empty(Bp[-1], np.int64); Bx = np.empty(Bp[-1], np.uint64)
    c.get_csr_submatrix2(n, 50, Ap, Aj, Ax, 4, n - 6, 3, 40, Bp, Bj, Bx, nt); return Bp, Bj, Bx
def cols(nt):
    sel = rng2.integers(0, 50, 20); co = np.empty(50, np.int64); Bp = np.empty(n + 1, np.int64)
    c.csr_column_index1(20, sel, n, 50, Ap, Aj, co, Bp, nt)
    Bj = np.empty(Bp[-1], np.int64); Bx = np.empty(Bp[-1], np.uint64)
    c.csr_column_index2(np.argsort(sel, kind='stable'), co, Ap[-1], Ap, Aj, Ax, Bp, Bj, Bx, nt); return Bp, Bj, Bx
def rows(nt):
    r = rng2.integers(0, n, 7000); lens = np.diff(Ap)[r]; Bp = np.zeros(len(r) + 1, np.int64); np.cumsum(lens, out=Bp[1:])
    Bj = np.empty(Bp[-1], np.int64); Bx = np.empty(Bp[-1], np.uint64)
    c.csr_row_index_check(len(r), r, Ap, Aj, Ax, Bp, Bj, Bx, nt); return Bp, Bj, Bx
for f in (sub, cols, rows):
    rng2 = np.random.default_rng(1); a = f(1)
    rng2 = np.random.default_rng(1); b = f(8)
    assert all((x == y).all() for x, y in zip(a, b)), f.__name__
print("ok")
"""
    proc = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().endswith("ok")


# ---- edge cases of the Parts ----------------------------------------------------------------


@pytest.mark.parametrize("nt", [0, 8])
def test_submatrix_edges(csrops, messy, nt):
    Ap, Aj = messy
    Ax = positions(len(Aj), np.uint32)
    # empty row selection: only Bp[0] is written, (True, True)
    Bp = np.full(3, -1, np.int32)
    assert csrops.get_csr_submatrix1_check(2000, 40, Ap, Aj, 5, 5, 0, 40, Bp, nt) == (True, True)
    assert Bp.tolist() == [0, -1, -1]
    # inverted window: all zeros for the scanning and the sorted count (on sorted rows)
    Aj_sorted = np.concatenate([np.sort(Aj[Ap[r] : Ap[r + 1]]) for r in range(2000)])
    for f in (csrops.get_csr_submatrix1, csrops.get_csr_submatrix1_sorted):
        Bp = np.full(101, -1, np.int32)
        f(2000, 40, Ap, Aj_sorted, 100, 200, 30, 10, Bp, nt)
        assert not Bp.any()
    # whole width: the rows' own entries
    _, Bp, Bj, Bx = submatrix(csrops, Ap, Aj, Ax, 50, 1000, 0, 1000, nt)
    np.testing.assert_array_equal(Bp, Ap[50:1001] - Ap[50])
    np.testing.assert_array_equal(Bj, Aj[Ap[50] : Ap[1000]])
    np.testing.assert_array_equal(Bx, Ax[Ap[50] : Ap[1000]])


def test_serial_fill_ignores_bp(csrops, messy):
    Ap, Aj = messy
    Ax = positions(len(Aj), np.uint64)
    ref = ref_submatrix(Ap, Aj, Ax, 10, 500, 3, 33)
    n = ref[0][-1]
    Bj, Bx = np.empty(n, np.int32), np.empty(n, np.uint64)
    garbage = np.full(491, 10**9, np.int32)
    csrops.get_csr_submatrix2(2000, 40, Ap, Aj, Ax, 10, 500, 3, 33, garbage, Bj, Bx, 1)
    assert Bj.tolist() == ref[1] and Bx.tolist() == ref[2]
    rows = np.array([9, 4, 9], np.int64)
    ref = ref_rows(Ap, Aj, Ax, rows)
    Bj, Bx = np.empty(ref[0][-1], np.int32), np.empty(ref[0][-1], np.uint64)
    csrops.csr_row_index(3, rows, Ap, Aj, Ax, np.full(4, -5, np.int32), Bj, Bx, 0)
    assert Bj.tolist() == ref[1] and Bx.tolist() == ref[2]


def test_row_selection_edges(csrops, messy):
    Ap, Aj = messy
    Ax = positions(len(Aj), np.uint32)
    empty = np.empty(0, np.int32)
    assert csrops.csr_row_index(0, empty, Ap, Aj, Ax, np.zeros(1, np.int32), empty, empty.astype(np.uint32), 4) is None
    assert csrops.csr_row_index_check(0, empty, Ap, Aj, Ax, np.zeros(1, np.int32), empty, Ax[:0], 4) == (True, True)
    # step 0: the slice raises the interpreter's range error, the _check variant returns (True, True)
    for nt in (0, 1, 8):
        with pytest.raises(ValueError, match="^range\\(\\) arg 3 must not be zero$"):
            csrops.csr_row_slice(0, 5, 0, Ap, Aj, Ax, np.zeros(1, np.int32), empty, Ax[:0], nt)
        assert csrops.csr_row_slice_check(0, 5, 0, Ap, Aj, Ax, np.zeros(1, np.int32), empty, Ax[:0], nt) == (True, True)


def test_row_slice_negative_row(csrops):
    Ap = np.array([0, 2, 3, 5], np.int32)
    Aj = np.array([1, 0, 2, 1, 1], np.int32)
    Ax = positions(5, np.uint32)
    Bj, Bx = np.full(5, -1, np.int32), np.full(5, 99, np.uint32)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        csrops.csr_row_slice(-1, -3, -1, Ap, Aj, Ax, np.zeros(3, np.int32), Bj, Bx, 1)
    assert (Bj == -1).all() and (Bx == 99).all()
    # rows 1 and 0 are copied before row -1 fails
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        csrops.csr_row_slice(1, -3, -1, Ap, Aj, Ax, np.zeros(4, np.int32), Bj, Bx, 0)
    assert Bj[:3].tolist() == [2, 1, 0] and Bx[:3].tolist() == [2, 0, 1]


def test_column_edges(csrops, messy):
    Ap, Aj = messy
    Ax = positions(len(Aj), np.uint32)
    # empty column selector: col_offsets and Bp all zero, nothing filled
    for nt in (0, 3):
        offsets, Bp, Bj, Bx = column_index(csrops, Ap, Aj, Ax, 40, np.empty(0, np.int32), nt)
        assert not offsets.any() and not Bp.any() and len(Bj) == 0
    # row_indices [1, 1] gives two identical rows; [] gives Bp = [0]
    _, Bp, Bj, Bx = outer_index(csrops, Ap, Aj, Ax, 40, np.array([1, 1], np.int32), np.arange(40, dtype=np.int32), 2)
    h = Bp[1]
    assert Bp[2] == 2 * h and (Bj[:h] == Bj[h:]).all() and (Bx[:h] == Bx[h:]).all()
    _, Bp, Bj, _ = outer_index(csrops, Ap, Aj, Ax, 40, np.empty(0, np.int64), np.arange(3, dtype=np.int32), 4)
    assert Bp.tolist() == [0] and len(Bj) == 0


# ---- mends ------------------------------------------------------------------------------------


@pytest.mark.parametrize("nt", [0, 2])
def test_repeated_selectors_overflow_int32(csrops, nt):
    # Two rows of 1,500 stored entries in column 0; column 0 selected 10^6 times:
    # each row has 1.5e9 output entries, 3e9 in all, beyond int32.
    Ap = np.array([0, 1500, 3000], np.int32)
    Aj = np.zeros(3000, np.int32)
    cols = np.zeros(1_000_000, np.int32)
    with pytest.raises(OverflowError, match="int32"):
        csrops.csr_column_index1(len(cols), cols, 2, 1, Ap, Aj, np.empty(1, np.int32), np.empty(3, np.int32), nt)
    with pytest.raises(OverflowError, match="int32"):
        csrops.csr_outer_index1(np.array([0, 1], np.int32), cols, 1, Ap, Aj, np.empty(1, np.int32),
                                np.empty(3, np.int32), nt)
    # One row alone overflows as well; int64 holds the total.
    Ap1 = np.array([0, 3000], np.int32)
    with pytest.raises(OverflowError, match="int32"):
        csrops.csr_outer_index1(np.array([0, 0], np.int32), cols, 1, Ap1, Aj, np.empty(1, np.int32),
                                np.empty(3, np.int32), nt)
    Bp = np.empty(3, np.int64)
    csrops.csr_column_index1(len(cols), cols, 2, 1, Ap.astype(np.int64), Aj.astype(np.int64),
                             np.empty(1, np.int64), Bp, nt)
    assert Bp.tolist() == [0, 1_500_000_000, 3_000_000_000]


@pytest.mark.parametrize("bad", [-1, 5, 2**32 + 1])
@pytest.mark.parametrize("nt", [0, 3])
def test_selector_outside_col_offsets(csrops, bad, nt):
    Ap = np.array([0, 2, 3, 3], np.int64)
    Aj = np.array([0, 4, 2], np.int64)
    cols = np.array([1, bad, 0], np.int64)
    with pytest.raises(ValueError, match=r"^col_idxs\[1\] is %d, outside \[0, 5\) of col_offsets$" % bad):
        csrops.csr_column_index1(3, cols, 3, 5, Ap, Aj, np.empty(5, np.int64), np.empty(4, np.int64), nt)
    with pytest.raises(ValueError, match=r"^col_indices\[1\] is %d" % bad):
        csrops.csr_outer_index1(np.array([0, 1], np.int64), cols, 5, Ap, Aj, np.empty(5, np.int64),
                                np.empty(3, np.int64), nt)


def test_o1_checks_before_writes(csrops, messy):
    Ap, Aj = messy
    Ax = positions(len(Aj), np.uint32)
    Bp = np.full(20, -3, np.int32)
    for ir0, ir1 in [(5, 4), (-1, 3), (1990, 2001)]:
        with pytest.raises(ValueError):
            csrops.get_csr_submatrix1(2000, 40, Ap, Aj, ir0, ir1, 0, 40, Bp, 0)
    with pytest.raises(ValueError, match="^Bp has 20 entries but a selection of 20 rows needs 21$"):
        csrops.get_csr_submatrix1(2000, 40, Ap, Aj, 0, 20, 0, 40, Bp, 4)
    assert (Bp == -3).all()
    # fill: Bj shorter than Bp[n] (parallel), and than the serial cursor needs
    _, Bp, Bj, Bx = submatrix(csrops, Ap, Aj, Ax, 0, 300, 0, 40, 0)
    short_j, short_x = np.full(len(Bj) - 1, -1, np.int32), np.zeros(len(Bx), np.uint32)
    with pytest.raises(ValueError, match="^Bj has %d entries but Bp\\[300\\] is %d$" % (len(Bj) - 1, len(Bj))):
        csrops.get_csr_submatrix2(2000, 40, Ap, Aj, Ax, 0, 300, 0, 40, Bp, short_j, short_x, 4)
    assert (short_j == -1).all()
    with pytest.raises(ValueError, match="room for %d entries" % (len(Bj) - 1)):
        csrops.get_csr_submatrix2(2000, 40, Ap, Aj, Ax, 0, 300, 0, 40, Bp, short_j, short_x, 1)
    for f in (csrops.csr_row_slice, csrops.csr_row_slice_check):
        with pytest.raises(ValueError, match="^the slice reaches row 2000 but Ap has 2000 rows$"):
            f(0, 2001, 1, Ap, Aj, Ax, np.zeros(2002, np.int32), Bj, Bx, 0)
    with pytest.raises(ValueError, match="^rows has 2 entries but n_row_idx = 3 needs 3$"):
        csrops.csr_row_index(3, np.array([1, 2], np.int32), Ap, Aj, Ax, Bp, Bj, Bx, 0)
    with pytest.raises(ValueError, match=r"^rows\[1\] is 2000, not a row of A"):
        csrops.csr_row_index(2, np.array([1, 2000], np.int32), Ap, Aj, Ax, Bp, Bj, Bx, 0)


@pytest.mark.parametrize("nt", [0, 1, 3])
@pytest.mark.parametrize("fill", ["scan", "sorted"])
def test_submatrix_fill_writes_only_its_slots(csrops, nt, fill):
    # Rows whose last selected entry is followed by unselected ones, a row
    # wholly inside the window and one with none in it; the output arrays are
    # longer than Bp[n] and their tail must keep its contents.
    rng = np.random.default_rng(11)
    d = (rng.random((300, 60)) < 0.3).astype(np.int8)
    d[7] = 0
    d[7, 10:45] = 1  # row 7: wholly inside the window
    d[8, 10:45] = 0  # row 8: nothing in it
    A = sp.csr_array(d)
    Ap, Aj = A.indptr.astype(np.int32), A.indices.astype(np.int32)
    Ax = positions(len(Aj), np.uint64)
    _, Bp, Bj, Bx = submatrix(csrops, Ap, Aj, Ax, 5, 290, 10, 45, nt, fill=fill)
    m = sp.csr_array((np.arange(len(Aj)) + 1, Aj, Ap), shape=(300, 60))[5:290, 10:45]
    n = int(Bp[-1])
    big_j, big_x = np.full(n + 9, -5, np.int32), np.full(n + 9, 77, np.uint64)
    f = csrops.get_csr_submatrix2 if fill == "scan" else csrops.get_csr_submatrix2_sorted
    f(300, 60, Ap, Aj, Ax, 5, 290, 10, 45, Bp, big_j, big_x, nt)
    assert np.array_equal(big_j[:n], m.indices) and np.array_equal(big_x[:n] + 1, m.data)
    assert (big_j[n:] == -5).all() and (big_x[n:] == 77).all()
    if nt >= 2:
        # A Bp that moves one slot from row 1 to row 0: row 1 no longer fits its
        # slots, row 0 is left one short. Nothing lands past Bp[n].
        assert Bp[1] > 0 and Bp[2] - Bp[1] > 1
        bad = Bp.copy()
        bad[1] += 1
        big_j[:] = -5
        with pytest.raises(ValueError, match="^Bp does not match the selection: output row [01] has"):
            f(300, 60, Ap, Aj, Ax, 5, 290, 10, 45, bad, big_j, big_x, nt)
        assert (big_j[n:] == -5).all() and (big_x[n:] == 77).all()


@pytest.mark.parametrize("nt", [2, 5])
def test_row_paths_reject_disagreeing_bp(csrops, nt):
    # Rows of lengths 3, 1, 2; Bp claims 1, 3, 2: copying by Ap would run past
    # each row's slots into the next one's.
    Ap = np.array([0, 3, 4, 6], np.int32)
    Aj = np.arange(6, dtype=np.int32)
    Ax = positions(6, np.uint64)
    Bp = np.array([0, 1, 4, 6], np.int32)
    Bj, Bx = np.full(6, -1, np.int32), np.zeros(6, np.uint64)
    # (threads fail on several rows at once; the first recorded error is raised)
    with pytest.raises(ValueError, match="^Bp does not match the selection: output row [01] has [13] entries but Bp"):
        csrops.csr_row_index(3, np.array([0, 1, 2], np.int32), Ap, Aj, Ax, Bp, Bj, Bx, nt)
    with pytest.raises(ValueError, match="^Bp does not match the selection"):
        csrops.csr_row_slice(0, 3, 1, Ap, Aj, Ax, Bp, Bj, Bx, nt)
    # the column fill: a Bp row too short for its entries
    col_offsets = np.array([1, 2, 3, 4, 5, 6], np.int32)
    with pytest.raises(ValueError, match="^Bp does not match the selection: output row [01] has"):
        csrops.csr_column_index2(np.arange(6, dtype=np.int64), col_offsets, 6, Ap, Aj, Ax, Bp, Bj, Bx, nt)
    with pytest.raises(ValueError, match="^Bp does not match the selection: output row [01] has"):
        csrops.csr_outer_index2(np.array([0, 1, 2], np.int32), np.arange(6, dtype=np.int64), col_offsets, 6, Ap, Aj,
                                Ax, Bp, Bj, Bx, nt)


def test_scalar_and_family_errors(csrops, messy):
    Ap, Aj = messy
    Bp = np.zeros(5, np.int32)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        csrops.get_csr_submatrix1(2000, 40, Ap, Aj, 0, 4, 0, 4, Bp, -1)
    with pytest.raises(OverflowError, match="^value too large to convert to unsigned int$"):
        csrops.get_csr_submatrix1(2000, 40, Ap, Aj, 0, 4, 0, 4, Bp, 2**32)
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        csrops.csr_row_slice(0, 2**31, 1, Ap, Aj, Aj.view(np.uint32), Bp, Aj, Aj.view(np.uint32), 0)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        csrops.get_csr_submatrix1(2000, 40, Ap.astype(np.float64), Aj, 0, 4, 0, 4, Bp, 0)
    assert len(csrops.csr_outer_index1.__signatures__) == 32
    assert len(csrops.csr_row_index.__signatures__) == 16
    assert len(csrops.get_csr_submatrix2.__signatures__) == 4


# ---- interruption ------------------------------------------------------------------------------


def _long_inputs():
    rng = np.random.default_rng(7)
    n = 300_000
    Ap = np.zeros(n + 1, np.int64)
    np.cumsum(rng.integers(2, 8, n), out=Ap[1:])
    Aj = rng.integers(0, 64, int(Ap[-1])).astype(np.int64)
    return n, Ap, Aj, np.arange(len(Aj), dtype=np.uint64)


def _calls(csrops, nt):
    n, Ap, Aj, Ax = _long_inputs()
    nnz = int(Ap[-1])
    Bj, Bx = np.empty(4 * nnz, np.int64), np.empty(4 * nnz, np.uint64)
    Bp_all = Ap.copy()
    rows = np.arange(n, dtype=np.int64)
    sub_bp = np.empty(n + 1, np.int64)
    cols = np.arange(64, dtype=np.int64)
    col_offsets = np.arange(1, 65, dtype=np.int64)
    order = np.arange(64, dtype=np.int64)
    return {
        "get_csr_submatrix1": lambda: csrops.get_csr_submatrix1(n, 64, Ap, Aj, 0, n, 0, 64, sub_bp, nt),
        "get_csr_submatrix1_check": lambda: csrops.get_csr_submatrix1_check(n, 64, Ap, Aj, 0, n, 0, 64, sub_bp, nt),
        "get_csr_submatrix2": lambda: csrops.get_csr_submatrix2(n, 64, Ap, Aj, Ax, 0, n, 0, 64, Bp_all, Bj, Bx, nt),
        "csr_row_index": lambda: csrops.csr_row_index(n, rows, Ap, Aj, Ax, Bp_all, Bj, Bx, nt),
        "csr_row_index_check": lambda: csrops.csr_row_index_check(n, rows, Ap, Aj, Ax, Bp_all, Bj, Bx, nt),
        "csr_row_slice": lambda: csrops.csr_row_slice(0, n, 1, Ap, Aj, Ax, Bp_all, Bj, Bx, nt),
        "csr_row_slice_check": lambda: csrops.csr_row_slice_check(0, n, 1, Ap, Aj, Ax, Bp_all, Bj, Bx, nt),
        "csr_column_index2": lambda: csrops.csr_column_index2(order, col_offsets, nnz, Ap, Aj, Ax, Bp_all, Bj, Bx, nt),
        "csr_outer_index2": lambda: csrops.csr_outer_index2(rows, order, col_offsets, nnz, Ap, Aj, Ax, Bp_all, Bj, Bx, nt),
    }


POLLING = ["get_csr_submatrix1", "get_csr_submatrix1_check", "get_csr_submatrix2", "csr_row_index",
           "csr_row_index_check", "csr_row_slice", "csr_row_slice_check", "csr_column_index2", "csr_outer_index2"]


@pytest.mark.parametrize("nt", [1, 3])
@pytest.mark.parametrize("name", POLLING)
def test_interrupt_raises_keyboard_interrupt(level, name, nt, default_sigint):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    csrops = load(level, "csrops")
    call = _calls(csrops, nt)[name]
    call()  # the uninterrupted call succeeds
    qualname = f"vexor.{level}.csrops.{name}"
    # The signal comes from another process: a thread of ours could not run
    # while a serial call holds the interpreter lock. It is seen inside the
    # call unless it lands after the calling thread's last check (in its
    # share's tail, while it waits for the other threads, or between two
    # calls). Its delay varies from attempt to attempt: calls of a steady
    # length would otherwise bring a fixed delay into that window every time.
    delays = random.Random(len(name) * 10 + nt)
    for _attempt in range(20):
        delay = delays.uniform(0.02, 0.15)
        killer = subprocess.Popen(["sh", "-c", f"sleep {delay:.4f}; kill -INT {os.getpid()}"])
        deadline = time.monotonic() + 10
        try:
            while time.monotonic() < deadline:
                call()
        except KeyboardInterrupt as e:
            if qualname in "".join(traceback.format_tb(e.__traceback__)):
                return  # raised from inside the kernel
        finally:
            killer.wait()
    pytest.fail(f"{name} never raised KeyboardInterrupt from inside the call")


def test_none_stands_for_an_empty_array(csrops, messy):
    Ap, Aj = messy
    Ax = positions(len(Aj), np.uint32)
    assert csrops.csr_row_index(0, None, Ap, Aj, Ax, np.zeros(1, np.int32), None, None, 4) is None
    assert csrops.csr_row_slice_check(5, 5, 1, Ap, Aj, Ax, None, None, None, 0) == (True, True)
    col_offsets, Bp = np.full(40, 3, np.int32), np.full(2001, 3, np.int32)
    csrops.csr_column_index1(0, None, 2000, 40, Ap, Aj, col_offsets, Bp, 2)
    assert not col_offsets.any() and not Bp.any()
    csrops.csr_column_index2(None, col_offsets, Ap[-1], Ap, Aj, Ax, Bp, None, None, 2)
    csrops.csr_outer_index2(None, None, col_offsets, 0, Ap, Aj, Ax, None, None, None, 0)
    # a serial fill does not read Bp
    Bp = np.zeros(3, np.int32)
    csrops.get_csr_submatrix1(2000, 40, Ap, Aj, 4, 6, 0, 40, Bp, 0)
    Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
    csrops.get_csr_submatrix2(2000, 40, Ap, Aj, Ax, 4, 6, 0, 40, None, Bj, Bx, 0)
    assert Bj.tolist() == Aj[Ap[4] : Ap[6]].tolist()


@pytest.mark.parametrize("rows,expect", [([0], (False, True)), ([1], (False, False)), ([2, 2], (True, True)),
                                         ([2, 0], (False, True)), ([], (True, True))])
@pytest.mark.parametrize("nt", [0, 2])
def test_row_form_flags(csrops, rows, expect, nt):
    # row 0 repeats column 3; row 1 decreases; row 2 is canonical
    Ap = np.array([0, 3, 5, 8], np.int64)
    Aj = np.array([1, 3, 3, 4, 2, 0, 5, 9], np.int64)
    Ax = positions(8, np.uint64)
    rows = np.array(rows, np.int32)
    assert row_index(csrops, Ap, Aj, Ax, rows, nt, check=True)[0] == expect
    if len(rows):
        start, stop = int(rows[0]), int(rows[0]) + 1
        assert row_slice(csrops, Ap, Aj, Ax, start, stop, 1, nt, check=True)[0] == ref_flags(Ap, Aj, [start])


def test_column_count_sizes_n_row_rows_on_every_path(csrops, messy):
    # Ap longer than n_row + 1: the parallel sizing divides the n_row rows
    # that are sized, as the serial path does, and writes no more of Bp.
    Ap, Aj = messy
    cols = np.array([3, 3, 17, 0], np.int32)
    results = []
    for nt in (0, 4):
        Bp, col_offsets = np.full(601, -9, np.int32), np.empty(40, np.int32)
        csrops.csr_column_index1(4, cols, 600, 40, Ap, Aj, col_offsets, Bp, nt)
        results.append(Bp)
    np.testing.assert_array_equal(results[0], results[1])
    mult = np.bincount(cols, minlength=40)
    np.testing.assert_array_equal(np.diff(results[0]), [mult[Aj[Ap[r] : Ap[r + 1]]].sum() for r in range(600)])


@pytest.mark.parametrize("nt", [0, 3])
def test_rows_beyond_aj_are_refused(csrops, nt):
    # Ap claims 9 stored entries, Aj and Ax hold 6: no call reads past them.
    Ap = np.array([0, 2, 4, 9], np.int32)
    Aj, Ax = np.arange(6, dtype=np.int32), positions(6, np.uint32)
    msg = r"^row 2 of A spans entries \[4, 9\) but A has 6 stored entries$"
    Bj, Bx = np.empty(20, np.int32), np.empty(20, np.uint32)
    with pytest.raises(ValueError, match=msg):
        csrops.get_csr_submatrix1(3, 9, Ap, Aj, 0, 3, 0, 9, np.empty(4, np.int32), nt)
    with pytest.raises(ValueError, match=msg):
        csrops.csr_row_index(3, np.array([0, 1, 2], np.int64), Ap, Aj, Ax, np.array([0, 2, 4, 9], np.int32), Bj, Bx, nt)
    with pytest.raises(ValueError, match=msg):
        csrops.csr_column_index1(1, np.array([1], np.int32), 3, 9, Ap, Aj, np.empty(9, np.int32), np.empty(4, np.int32), nt)
