"""csrops element sampling (csr_sample_values, _sorted, _canonical), CSR-to-CSC
conversion (csr_tocsc) and casting (cast).

Oracles: SciPy's X[rows, cols] (which sums duplicates) for the value sampling
kernels, a short lower-bound reference for the canonical kernel, SciPy's
X.tocsc() with data = positions for the conversion, ndarray.astype and exact
Python arithmetic for casting.
"""

import _thread
import bisect
import functools
import itertools
import operator
import signal
import threading
import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import THREAD_COUNTS, load, run_python, needs_address_space_limit
from hostile import unaligned

INDEX = [np.int32, np.int64]
NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
SELECTOR = [np.int32, np.uint32, np.int64, np.uint64]
POSITION = [np.uint32, np.uint64]


@pytest.fixture
def csrops(level):
    return load(level, "csrops")


def messy_csr(rng, n_row, n_col, nnz, index_dtype=np.int32, sort=False):
    """CSR arrays with unsorted rows, duplicates and empty rows."""
    rows = np.sort(rng.integers(0, n_row, nnz))
    rows[rows % 7 == 3] = 0  # some empty rows, and a long row 0
    rows.sort()
    cols = rng.integers(0, n_col, nnz)
    cols[: nnz // 5] = cols[nnz // 5 : 2 * (nnz // 5)]  # many duplicate (row, column) pairs once shuffled
    order = np.lexsort((rng.random(nnz), rows)) if not sort else np.lexsort((cols, rows))
    cols = cols[order]
    Ap = np.zeros(n_row + 1, np.int64)
    np.add.at(Ap, rows + 1, 1)
    Ap = np.cumsum(Ap).astype(index_dtype)
    return Ap, cols.astype(index_dtype)


def integer_values(rng, nnz, dtype):
    return rng.integers(1, 50, nnz).astype(dtype)  # exact in every type, sums included


def scipy_sample(Ap, Aj, Ax, n_row, n_col, rows, cols):
    """SciPy's X[rows, cols] (duplicates summed) for in-range pairs, 0 elsewhere."""
    X = sp.csr_matrix((Ax.astype(np.float64), Aj.astype(np.int64), Ap.astype(np.int64)), shape=(n_row, n_col))
    ok = (cols >= 0) & (cols < n_col)
    out = np.zeros(len(rows))
    out[ok] = np.asarray(X[rows[ok], cols[ok]]).ravel()
    return out


# ---- element sampling -----------------------------------------------------------------------


@pytest.mark.parametrize("I", INDEX)
@pytest.mark.parametrize("N", NUMERIC)
@pytest.mark.parametrize("sorted_rows", [False, True])
def test_sample_values_against_scipy(csrops, I, N, sorted_rows):
    rng = np.random.default_rng(7)
    n_row, n_col, nnz, n = 60, 25, 700, 3000
    Ap, Aj = messy_csr(rng, n_row, n_col, nnz, I, sort=sorted_rows)
    Ax = integer_values(rng, nnz, N)
    rows = rng.integers(0, n_row, n)
    cols = rng.integers(-3, n_col + 3, n)  # columns outside the matrix give 0
    expected = scipy_sample(Ap, Aj, Ax, n_row, n_col, rows, cols)
    fn = csrops.csr_sample_values_sorted if sorted_rows else csrops.csr_sample_values
    # Cycle the selector types with the value types.
    S, S2 = SELECTOR[NUMERIC.index(N) % 4], SELECTOR[(NUMERIC.index(N) + 1) % 4]
    Bi, Bj = rows.astype(S), cols.astype(S2)
    results = []
    for T in THREAD_COUNTS:
        Bx = np.full(n + 2, 99, N)
        fn(n_row, Ap, Aj, Ax, n, Bi, Bj, Bx, T)
        assert (Bx[n:] == 99).all()
        np.testing.assert_array_equal(Bx[:n], expected.astype(N))
        results.append(Bx)
    for r in results[1:]:
        assert r.tobytes() == results[0].tobytes()


@pytest.mark.parametrize("S,S2", list(itertools.product(SELECTOR, SELECTOR)))
@pytest.mark.parametrize("name", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
def test_sample_every_selector_pair(csrops, S, S2, name):
    rng = np.random.default_rng(3)
    n_row, n_col, nnz, n = 40, 30, 300, 500
    Ap, Aj = messy_csr(rng, n_row, n_col, nnz, np.int64, sort=True)
    canonical = name.endswith("canonical")
    Ax = rng.permutation(nnz).astype(np.uint64 if canonical else np.float64) + 1
    rows = rng.integers(0, n_row, n)
    cols = rng.integers(0, n_col, n)
    if canonical:
        expected = lower_bound_reference(Ap, Aj, Ax, rows, cols)
    else:
        expected = scipy_sample(Ap, Aj, Ax, n_row, n_col, rows, cols)
    Bx = np.zeros(n, Ax.dtype)
    getattr(csrops, name)(n_row, Ap, Aj, Ax, n, rows.astype(S), cols.astype(S2), Bx, 3)
    np.testing.assert_array_equal(Bx, expected.astype(Ax.dtype))


def lower_bound_reference(Ap, Aj, Ax, rows, cols):
    out = np.zeros(len(rows), Ax.dtype)
    for n, (i, j) in enumerate(zip(rows, cols)):
        lo, hi = int(Ap[i]), int(Ap[i + 1])
        k = bisect.bisect_left(Aj[lo:hi].tolist(), int(j)) + lo
        if k < hi and Aj[k] == j:
            out[n] = Ax[k]
    return out


@pytest.mark.parametrize("I", INDEX)
@pytest.mark.parametrize("P", POSITION)
def test_sample_canonical_against_lower_bound(csrops, I, P):
    rng = np.random.default_rng(11)
    n_row, n_col, nnz, n = 50, 20, 600, 2500
    Ap, Aj = messy_csr(rng, n_row, n_col, nnz, I, sort=True)  # sorted rows with duplicate runs
    Ax = rng.integers(0, np.iinfo(P).max, nnz, dtype=P, endpoint=True)
    rows = rng.integers(0, n_row, n)
    cols = rng.integers(-2, n_col + 2, n)
    expected = lower_bound_reference(Ap, Aj, Ax, rows, cols)
    results = []
    for T in THREAD_COUNTS:
        Bx = np.full(n, 5, P)
        csrops.csr_sample_values_canonical(n_row, Ap, Aj, Ax, n, rows.astype(np.uint64), cols.astype(np.int32), Bx, T)
        np.testing.assert_array_equal(Bx, expected)
        results.append(Bx)
    for r in results[1:]:
        assert r.tobytes() == results[0].tobytes()


def test_sample_duplicates(csrops):
    # Row 0 stores column 3 three times (1, 2, 4), apart; row 1 side by side.
    Ap = np.array([0, 6, 11], np.int32)
    Aj = np.array([3, 0, 3, 5, 3, 1, 0, 2, 3, 3, 3], np.int32)
    Ax = np.array([1, 9, 2, 9, 4, 9, 9, 9, 1, 2, 4], np.float64)
    P = np.arange(11, dtype=np.uint64) + 100
    rows, cols = np.array([0, 1, 1]), np.array([3, 3, 2])
    for T in (1, 3):
        Bx = np.zeros(3)
        csrops.csr_sample_values(2, Ap, Aj, Ax, 3, rows, cols, Bx, T)
        assert Bx.tolist() == [7, 7, 9]
        Bx = np.zeros(2)
        csrops.csr_sample_values_sorted(2, Ap, Aj, Ax, 2, rows[1:], cols[1:], Bx, T)
        assert Bx.tolist() == [7, 9]
        Bx = np.zeros(2, np.uint64)
        csrops.csr_sample_values_canonical(2, Ap, Aj, P, 2, rows[1:], cols[1:], Bx, T)
        assert Bx.tolist() == [108, 107]


@pytest.mark.parametrize("I", INDEX)
@pytest.mark.parametrize("length", [1000, 31, 47])
def test_sample_values_long_row_with_duplicates(csrops, I, length):
    # One row of many entries over few columns, every column stored many
    # times at scattered places: the sums equal NumPy's per-column sums.
    rng = np.random.default_rng(length)
    Aj = rng.integers(0, 50, length).astype(I)
    Ax = rng.integers(-1000, 1000, length).astype(np.int64)
    Ap = np.array([0, length], I)
    cols = np.arange(-5, 55)
    expected = np.bincount(Aj, weights=Ax, minlength=55)[np.clip(cols, 0, 54)]
    expected[(cols < 0) | (cols >= 50)] = 0
    for T in (1, 4):
        Bx = np.zeros(len(cols), np.int64)
        csrops.csr_sample_values(1, Ap, Aj, Ax, len(cols), np.zeros(len(cols), np.int32), cols, Bx, T)
        np.testing.assert_array_equal(Bx, expected)


@pytest.mark.parametrize("name", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
def test_sample_edge_cases(csrops, name):
    fn = getattr(csrops, name)
    Ax = np.array([7, 8], np.uint64)
    Ap = np.array([0, 0, 2, 2], np.int64)  # rows 0 and 2 empty
    Aj = np.array([1, 4], np.int64)
    for T in (0, 1, 2, 5):
        # n_samples of 0 or less: nothing written
        for n in (0, -1, -(2**40)):
            Bx = np.full(3, 9, np.uint64)
            fn(3, Ap, Aj, Ax, n, np.zeros(3, np.int64), np.zeros(3, np.int64), Bx, T)
            assert (Bx == 9).all()
        # empty rows, a column not stored, negative and too large columns
        rows = np.array([0, 2, 1, 1, 1, 1, 1], np.int32)
        cols = np.array([1, 4, 2, -1, 5, 1, 4], np.int64)
        Bx = np.full(7, 9, np.uint64)
        fn(0, Ap, Aj, Ax, 7, rows, cols, Bx, T)  # n_row is not used
        assert Bx.tolist() == [0, 0, 0, 0, 0, 7, 8]


def test_sample_selectors_convert_to_the_index_type(csrops):
    # Selectors are read modulo 2^w of the index width: with int32 indices the
    # column 2^32 + 4 is column 4; with int64 indices it is not stored.
    Ax = np.array([7.0, 8.0])
    rows = np.array([1], np.uint64)
    cols = np.array([2**32 + 4], np.uint64)
    for I, expected in ((np.int32, 8.0), (np.int64, 0.0)):
        Ap, Aj = np.array([0, 0, 2], I), np.array([1, 4], I)
        for name in ("csr_sample_values", "csr_sample_values_sorted"):
            Bx = np.zeros(1)
            getattr(csrops, name)(2, Ap, Aj, Ax, 1, rows, cols, Bx, 1)
            assert Bx[0] == expected


@pytest.mark.parametrize("name", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
def test_sample_none_arrays(csrops, name):
    # None is an empty array: with nothing to sample every array may be None;
    # a typed Bx decides the value type, and an n_samples beyond int32 the
    # index type, so the length check speaks.
    fn = getattr(csrops, name)
    fn(0, None, None, None, 0, None, None, None, 2)
    with pytest.raises(ValueError, match="^Bi has 0 elements but n_samples is 1099511627776$"):
        fn(0, None, None, None, 2**40, None, None, None, 2)
    P = np.uint64 if name.endswith("canonical") else np.float64
    Bx = np.full(2, 3, P)
    fn(0, None, None, None, -1, None, None, Bx, 2)
    assert (Bx == 3).all()


@pytest.mark.parametrize("short", ["Bi", "Bj", "Bx"])
@pytest.mark.parametrize("name", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
def test_sample_n_samples_beyond_arrays(csrops, name, short):
    Ap, Aj, Ax = np.array([0, 1], np.int32), np.array([0], np.int32), np.array([5], np.uint32)
    arrays = {k: np.zeros(4, np.int32) for k in ("Bi", "Bj")}
    arrays["Bx"] = np.full(4, 3, np.uint32)
    arrays[short] = arrays[short][:3]
    with pytest.raises(ValueError, match=f"^{short} has 3 elements but n_samples is 4$"):
        getattr(csrops, name)(1, Ap, Aj, Ax, 4, arrays["Bi"], arrays["Bj"], arrays["Bx"], 2)
    assert (arrays["Bx"] == 3).all()


@pytest.mark.parametrize("T", [1, 4])
@pytest.mark.parametrize("name", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
def test_sample_rows_outside_ap_raise(csrops, name, T):
    # A row that Ap does not cover, or whose offsets point outside Aj and Ax,
    # is refused instead of being read out of bounds.
    fn = getattr(csrops, name)
    Ax = np.array([1, 2, 3], np.uint64)
    Aj = np.array([0, 1, 2], np.int64)
    cases = [
        (np.array([0, 3], np.int64), 1, "Bi\\[5\\] is row 1 but Ap covers 1 rows"),
        (np.array([0, 3], np.int64), -1, "Bi\\[5\\] is row -1 but Ap covers 1 rows"),
        (np.array([0, 4], np.int64), 0, "row 0 of Ap spans \\[0, 4\\), outside the 3 entries of Aj and Ax"),
        (np.array([-1, 2], np.int64), 0, "row 0 of Ap spans \\[-1, 2\\), outside the 3 entries of Aj and Ax"),
    ]
    for Ap, bad_row, message in cases:
        rows = np.zeros(8, np.int64)
        rows[5] = bad_row
        with pytest.raises(ValueError, match=message):
            fn(1, Ap, Aj, Ax, 8, rows, np.zeros(8, np.int64), np.zeros(8, np.uint64), T)


@pytest.mark.parametrize("S", SELECTOR)
@pytest.mark.parametrize("name", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
def test_sample_unaligned_selectors_are_refused(csrops, name, S):
    # Selectors are read as whole elements: one that starts off its alignment
    # is refused like every other typed array, before anything is written.
    fn = getattr(csrops, name)
    Ap, Aj, Ax = np.array([0, 1, 2], np.int64), np.array([0, 1], np.int64), np.array([5, 6], np.uint64)
    rows, cols = np.array([0, 1, 1], S), np.array([0, 1, 0], S)
    size = np.dtype(S).itemsize
    for T in (1, 4):
        for arg, Bi, Bj in (("Bi", unaligned(np, rows), cols), ("Bj", rows, unaligned(np, cols))):
            Bx = np.full(3, 9, np.uint64)
            message = f"{arg} is not aligned: its data starts 1 bytes past a multiple of {size}"
            with pytest.raises(ValueError, match=f"^{message}, the alignment of its elements$"):
                fn(2, Ap, Aj, Ax, 3, Bi, Bj, Bx, T)
            assert (Bx == 9).all()
        Bx = np.full(3, 9, np.uint64)
        fn(2, Ap, Aj, Ax, 3, rows, cols, Bx, T)
        assert Bx.tolist() == [5, 6, 0]


# ---- csr_tocsc --------------------------------------------------------------------------------


def scipy_tocsc(Ap, Aj, n_row, n_col):
    nnz = int(Ap[-1])
    X = sp.csr_matrix((np.arange(nnz, dtype=np.int64), Aj.astype(np.int64), Ap.astype(np.int64)), shape=(n_row, n_col))
    Y = X.tocsc()
    return Y.indptr, Y.indices, Y.data


@pytest.mark.parametrize("I", INDEX)
@pytest.mark.parametrize("P", POSITION)
def test_tocsc_against_scipy(csrops, I, P):
    rng = np.random.default_rng(5)
    n_row, n_col, nnz = 300, 40, 5000
    Ap, Aj = messy_csr(rng, n_row, n_col, nnz, I)
    positions = rng.permutation(nnz).astype(P)
    Yp, Yi, Yd = scipy_tocsc(Ap, Aj, n_row, n_col)
    for T in THREAD_COUNTS:
        Bp = rng.integers(-99, 99, n_col + 1).astype(I)  # garbage on entry
        Bi = np.full(nnz + 1, -5, I)
        Bx = np.full(nnz + 1, 5, P)
        csrops.csr_tocsc(n_row, n_col, Ap, Aj, positions, Bp, Bi, Bx, T)
        np.testing.assert_array_equal(Bp, Yp)
        np.testing.assert_array_equal(Bi[:nnz], Yi)
        np.testing.assert_array_equal(Bx[:nnz], positions[Yd])
        assert Bi[nnz] == -5 and Bx[nnz] == 5


@pytest.mark.parametrize("I,P", [(np.int32, np.uint64), (np.int64, np.uint32)])
@pytest.mark.parametrize("n_col", [3000, 900_000])
def test_tocsc_many_columns_against_scipy(csrops, I, P, n_col):
    # Many columns and enough entries per column group that entries are
    # staged and written out several times per group; rows unsorted, with
    # duplicates, and one column group much fuller than the others.
    rng = np.random.default_rng(n_col)
    n_row, nnz = 2000, 300_000
    Ap = np.r_[0, np.sort(rng.integers(0, nnz, n_row - 1)), nnz].astype(I)
    Aj = rng.integers(0, n_col, nnz)
    Aj[::3] = rng.integers(0, 40, len(Aj[::3]))  # crowds the first group, duplicates within rows
    Aj = Aj.astype(I)
    positions = rng.permutation(nnz).astype(P)
    Yp, Yi, Yd = scipy_tocsc(Ap, Aj, n_row, n_col)
    for T in [0, 1, 2, 3, 8]:  # each thread holds 12 bytes per column
        Bp, Bi, Bx = np.full(n_col + 1, -1, I), np.full(nnz, -1, I), np.zeros(nnz, P)
        csrops.csr_tocsc(n_row, n_col, Ap, Aj, positions, Bp, Bi, Bx, T)
        np.testing.assert_array_equal(Bp, Yp)
        np.testing.assert_array_equal(Bi, Yi)
        np.testing.assert_array_equal(Bx, positions[Yd])


def test_tocsc_keeps_duplicates_in_storage_order(csrops):
    # Row 1 holds column 2 three times, unsorted among others.
    Ap = np.array([0, 2, 6, 7], np.int32)
    Aj = np.array([2, 0, 2, 1, 2, 2, 2], np.int32)
    Ax = np.array([10, 11, 12, 13, 14, 15, 16], np.uint32)
    for T in (1, 2, 3):
        Bp, Bi, Bx = np.zeros(4, np.int32), np.zeros(7, np.int32), np.zeros(7, np.uint32)
        csrops.csr_tocsc(3, 3, Ap, Aj, Ax, Bp, Bi, Bx, T)
        assert Bp.tolist() == [0, 1, 2, 7]
        assert Bi.tolist() == [0, 1, 0, 1, 1, 1, 2]
        assert Bx.tolist() == [11, 13, 10, 12, 14, 15, 16]


@pytest.mark.parametrize("T", [0, 1, 2, 8])
def test_tocsc_small_shapes(csrops, T):
    # nnz = 0: Bp all 0, Bi and Bx untouched
    Bp, Bi, Bx = np.full(6, 7, np.int64), np.full(2, 7, np.int64), np.full(2, 7, np.uint64)
    csrops.csr_tocsc(4, 5, np.zeros(5, np.int64), None, np.zeros(0, np.uint64), Bp, Bi, Bx, T)
    assert Bp.tolist() == [0] * 6 and Bi.tolist() == [7, 7] and Bx.tolist() == [7, 7]
    # n_col = 0 and no entries
    Bp = np.full(1, 7, np.int64)
    csrops.csr_tocsc(3, 0, np.zeros(4, np.int64), None, np.zeros(0, np.uint64), Bp, None, None, T)
    assert Bp.tolist() == [0]
    # n_row = 0 and 1
    Bp = np.full(3, 7, np.int32)
    csrops.csr_tocsc(0, 2, np.zeros(1, np.int32), None, np.zeros(0, np.uint32), Bp, None, None, T)
    assert Bp.tolist() == [0, 0, 0]
    Bp, Bi, Bx = np.zeros(3, np.int32), np.zeros(2, np.int32), np.zeros(2, np.uint32)
    csrops.csr_tocsc(1, 2, np.array([0, 2], np.int32), np.array([1, 0], np.int32), np.array([4, 5], np.uint32), Bp, Bi, Bx, T)
    assert Bp.tolist() == [0, 1, 2] and Bi.tolist() == [0, 0] and Bx.tolist() == [5, 4]


@pytest.mark.parametrize("T", [0, 2])
def test_tocsc_none_arrays(csrops, T):
    # No entries: Aj, Ax, Bi and Bx may be None; Bp decides the index type.
    for I in INDEX:
        Bp = np.full(4, 5, I)
        csrops.csr_tocsc(2, 3, np.zeros(3, I), None, None, Bp, None, None, T)
        assert Bp.tolist() == [0, 0, 0, 0]


@pytest.mark.parametrize("T", [1, 3])
@pytest.mark.parametrize("bad", [-1, 4, 2**31 - 1])
def test_tocsc_column_out_of_range_raises(csrops, T, bad):
    n_row, n_col = 6, 4
    Ap = np.array([0, 2, 3, 5, 6, 8, 9], np.int32)
    Aj = np.array([0, 1, 2, 3, 0, 1, 2, 3, 0], np.int32)
    Aj[6] = bad
    store = np.full(n_col + 1 + 16, -3, np.int32)  # Bp followed by a guard zone
    Bi, Bx = np.full(9 + 8, -3, np.int32), np.full(9 + 8, 3, np.uint32)
    with pytest.raises(ValueError, match=rf"^Aj\[6\] is {bad}, outside the columns \[0, 4\)$"):
        csrops.csr_tocsc(n_row, n_col, Ap, Aj, np.arange(9, dtype=np.uint32), store[: n_col + 1], Bi[:9], Bx[:9], T)
    assert (store[n_col + 1 :] == -3).all() and (Bi[9:] == -3).all() and (Bx[9:] == 3).all()


@pytest.mark.parametrize("T", [1, 2, 3])
@pytest.mark.parametrize(
    "Ap,message",
    [
        ([1, 2, 3, 4], r"^Ap\[0\] is 1, not 0$"),
        ([0, 3, 1, 4], r"^Ap must rise from 0 to Ap\[n_row\] = 4 without falling, but Ap\[1\] is 3 and Ap\[2\] is 1$"),
        ([0, 6, 2, 4], r"^Ap must rise from 0 to Ap\[n_row\] = 4 without falling, but (Ap\[0\] is 0 and Ap\[1\] is 6|Ap\[1\] is 6 and Ap\[2\] is 2)$"),
        ([0, -2, 2, 4], r"^Ap must rise .* but Ap\[0\] is 0 and Ap\[1\] is -2$"),
        ([0, 1, 2, -1], r"^Ap must rise from 0 to Ap\[n_row\] = -1 without falling"),
    ],
)
def test_tocsc_offsets_that_fall_raise(csrops, T, Ap, message):
    Aj = np.zeros(8, np.int64)
    with pytest.raises(ValueError, match=message):
        csrops.csr_tocsc(3, 2, np.array(Ap, np.int64), Aj, np.zeros(8, np.uint64), np.zeros(3, np.int64),
                         np.zeros(8, np.int64), np.zeros(8, np.uint64), T)


@pytest.mark.parametrize(
    "arg,length,message",
    [
        ("Ap", 3, r"^Ap has 3 entries but n_row \+ 1 is 4$"),
        ("Bp", 2, r"^Bp has 2 entries but n_col \+ 1 is 3$"),
        ("Aj", 4, r"^Aj has 4 entries but nnz = Ap\[n_row\] is 5$"),
        ("Ax", 4, r"^Ax has 4 entries but nnz = Ap\[n_row\] is 5$"),
        ("Bi", 0, r"^Bi has 0 entries but nnz = Ap\[n_row\] is 5$"),
        ("Bx", 4, r"^Bx has 4 entries but nnz = Ap\[n_row\] is 5$"),
    ],
)
def test_tocsc_length_checks(csrops, arg, length, message):
    arrays = dict(
        Ap=np.array([0, 2, 4, 5], np.int32),
        Aj=np.array([0, 1, 1, 0, 1], np.int32),
        Ax=np.arange(5, dtype=np.uint64),
        Bp=np.full(3, -9, np.int32),
        Bi=np.full(5, -9, np.int32),
        Bx=np.full(5, 9, np.uint64),
    )
    arrays[arg] = arrays[arg][:length]
    for T in (1, 2):
        with pytest.raises(ValueError, match=message):
            csrops.csr_tocsc(3, 2, arrays["Ap"], arrays["Aj"], arrays["Ax"], arrays["Bp"], arrays["Bi"], arrays["Bx"], T)
        assert (arrays["Bp"] == -9).all() and (arrays["Bi"] == -9).all() and (arrays["Bx"] == 9).all()


@needs_address_space_limit
def test_tocsc_per_thread_allocation_failure_raises_memory_error(level):
    # Each of 4 threads needs 12 * n_col bytes (1.5 GiB) of counters and
    # cursors; under an address-space limit far below that, sizing them fails
    # in the region. The limit leaves 1 GiB: a worker that ran no item before
    # it (on a busy machine the caller may run them all) makes its malloc
    # arena under the limit, which reserves up to 128 MiB of address space.
    code = f"""
import resource
import numpy as np
from vexor.{level} import csrops
n_col = 2**27
Ap = np.arange(5, dtype=np.int64)
Aj = np.zeros(4, np.int64)
Ax = np.zeros(4, np.uint64)
Bp = np.empty(n_col + 1, np.int64)  # address space only, never written
out = [np.zeros(4, np.int64), np.zeros(4, np.uint64)]
csrops.csr_tocsc(4, 4, Ap, Aj, Ax, np.zeros(5, np.int64), *out, 4)  # start the thread team
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 2**30, resource.RLIM_INFINITY))
try:
    csrops.csr_tocsc(4, n_col, Ap, Aj, Ax, Bp, *out, 4)
except MemoryError:
    print("MemoryError")
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "MemoryError"


def test_tocsc_under_thread_limit(level):
    code = f"""
import numpy as np, scipy.sparse as sp
from vexor.{level} import csrops
rng = np.random.default_rng(0)
X = sp.random(5000, 300, density=0.02, format="csr", random_state=1)
Bp, Bi, Bx = np.zeros(301, np.int32), np.zeros(X.nnz, np.int32), np.zeros(X.nnz, np.uint64)
csrops.csr_tocsc(5000, 300, X.indptr, X.indices, np.arange(X.nnz, dtype=np.uint64), Bp, Bi, Bx, 8)
Y = sp.csr_matrix((np.arange(X.nnz), X.indices, X.indptr), shape=X.shape).tocsc()
assert (Bp == Y.indptr).all() and (Bi == Y.indices).all() and (Bx == Y.data).all()
out = np.zeros(20000)
rows, cols = rng.integers(0, 5000, 20000), rng.integers(0, 300, 20000)
csrops.csr_sample_values(5000, X.indptr, X.indices, X.data, 20000, rows, cols, out, 8)
assert (out == np.asarray(X[rows, cols]).ravel()).all()
print("ok")
"""
    proc = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


# ---- cast -------------------------------------------------------------------------------------


def in_range_values(From, To, rng):
    """Values of type From that To represents after C truncation, exact for the comparison."""
    if np.dtype(From).kind == "f":
        vals = rng.uniform(-1e6, 1e6, 500)
        if np.dtype(To).kind == "u":
            vals = np.abs(vals)
        vals = np.r_[vals, 2.9, -2.9, -0.5, 0.5, 0.0, -0.0]
        if np.dtype(To).kind == "u":
            vals = vals[vals > -1]
        return vals.astype(From)
    info = np.iinfo(From)
    lo = max(info.min, -(2**24)) if np.dtype(To).kind == "f" else info.min
    hi = min(info.max, 2**24) if np.dtype(To).kind == "f" else info.max
    return np.r_[rng.integers(lo, hi, 500, dtype=From, endpoint=True), np.array([lo, hi, 0], From)].astype(From)


@pytest.mark.parametrize("From,To", list(itertools.product(NUMERIC, NUMERIC)))
def test_cast_against_astype(csrops, From, To):
    rng = np.random.default_rng(1)
    x = in_range_values(From, To, rng)
    with np.errstate(all="ignore"):
        expected = x.astype(To)
    for T in THREAD_COUNTS:
        out = np.full(len(x) + 3, 42, To)
        csrops.cast(x, out, T)
        np.testing.assert_array_equal(out[: len(x)], expected)
        assert (out[len(x) :] == 42).all()


@pytest.mark.parametrize("T", [1, 0, 4])
def test_cast_vectors(csrops, T):
    def cast(values, From, To):
        out = np.zeros(len(values), To)
        csrops.cast(np.array(values, From), out, T)
        return out.tolist()

    assert cast([2.9, -2.9, -0.5], np.float32, np.int32) == [2, -2, 0]
    assert cast([2**32 + 5], np.int64, np.int32) == [5]
    assert cast([4294967295], np.uint32, np.int32) == [-1]
    assert cast([-1], np.int32, np.uint64) == [2**64 - 1]
    assert cast([2**64 - 1], np.uint64, np.float32) == [2.0**64]
    assert cast([2**63 + 2**39 + 1], np.uint64, np.float32) == [float(2**63 + 2**40)]  # nearest, not double rounding
    assert cast([-(2**31) - 0.75], np.float64, np.int32) == [-(2**31)]
    assert cast([1e300, -1e300], np.float64, np.float32) == [np.inf, -np.inf]
    assert cast([2**53 + 1], np.int64, np.float64) == [2.0**53]  # ties to even
    # truncation at the ends of the integer ranges
    assert cast([2147483647.9, -2147483648.9], np.float64, np.int32) == [2**31 - 1, -(2**31)]
    assert cast([4294967295.5, -0.9], np.float64, np.uint32) == [2**32 - 1, 0]
    assert cast([2.0**63, 2.0**64 - 2048, 1.5], np.float64, np.uint64) == [2**63, 2**64 - 2048, 1]
    assert cast([2.0**63 * 1.5, 3.75], np.float32, np.uint64) == [3 * 2**62, 3]
    assert cast([-(2.0**63), 2.0**63 - 1024], np.float64, np.int64) == [-(2**63), 2**63 - 1024]


@pytest.mark.parametrize("To", [np.int32, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("From", [np.float32, np.float64])
def test_cast_float_outside_integer_range(csrops, From, To):
    # NaN, infinities and values beyond the target give some element, no
    # error; the in-range neighbours are converted exactly.
    info = np.iinfo(To)
    bad = [np.nan, np.inf, -np.inf, float(info.max) * 4, float(info.min) * 4 - 1e20, -(2.0**70)]
    x = np.array([val for b in bad for val in (b, 7.5)], From)
    for T in (1, 3):
        out = np.zeros(len(x), To)
        csrops.cast(x, out, T)
        assert (out[1::2] == 7).all()


@pytest.mark.parametrize("T", [0, 1, 2, 100])
def test_cast_empty_and_short_output(csrops, T):
    out = np.full(3, 5, np.float64)
    csrops.cast(np.zeros(0, np.int32), out, T)
    assert (out == 5).all()
    with pytest.raises(ValueError, match="^output has 3 elements but input has 4$"):
        csrops.cast(np.zeros(4, np.int32), out, T)
    assert (out == 5).all()
    csrops.cast(None, out, T)  # None is an empty input
    csrops.cast(None, None, T)
    assert (out == 5).all()


# ---- interruption -----------------------------------------------------------------------------


def call_with_pending_sigint(fn):
    """Calls fn with a SIGINT already pending: a helper thread raises it while
    the main thread waits in C (map and lock methods run no Python code), so
    the first check inside fn is the first to see it."""
    go, done = _thread.allocate_lock(), _thread.allocate_lock()
    go.acquire()
    done.acquire()

    def helper():
        go.acquire()
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)
        done.release()

    threading.Thread(target=helper, daemon=True).start()
    list(map(operator.methodcaller("__call__"), [go.release, done.acquire, fn]))


def long_sampling(csrops, name, n, T):
    Ap, Aj = np.array([0, 3], np.int32), np.array([1, 2, 2], np.int32)
    Bx = np.zeros(n, np.float32)
    call = functools.partial(getattr(csrops, name), 1, Ap, Aj, np.ones(3, np.float32), n, np.zeros(n, np.int64),
                             np.full(n, 2, np.int32), Bx, T)
    return call, lambda: Bx != 0


def long_tocsc(csrops, n, T):
    Ap = np.arange(n + 1, dtype=np.int64)
    Bi = np.full(n, -1, np.int64)
    call = functools.partial(csrops.csr_tocsc, n, n, Ap, np.arange(n, dtype=np.int64), np.arange(n, dtype=np.uint32),
                             np.zeros(n + 1, np.int64), Bi, np.zeros(n, np.uint32), T)
    return call, lambda: Bi >= 0


@pytest.mark.parametrize("T", [1, 2])
@pytest.mark.parametrize("kernel", ["csr_sample_values", "csr_sample_values_sorted", "csr_tocsc"])
def test_pending_interrupt_stops_at_item_8191(csrops, level, kernel, T, default_sigint):
    n = 40000
    call, written = long_tocsc(csrops, n, T) if kernel == "csr_tocsc" else long_sampling(csrops, kernel, n, T)
    with pytest.raises(KeyboardInterrupt) as info:
        call_with_pending_sigint(call)
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert f"vexor.{level}.csrops.{kernel}" in frames
    # The calling thread checked after its item 8191 and stopped there; the
    # other thread (items from 20000 on) stopped early as well.
    done = written()
    assert done[:8192].all() and not done[8192:20000].any()
    assert not done.all()


def test_pending_interrupt_does_not_stop_canonical_or_short_calls(csrops, default_sigint):
    n = 40000
    Ap, Aj = np.array([0, 3], np.int32), np.array([1, 2, 2], np.int32)
    Bx = np.zeros(n, np.uint32)
    call = functools.partial(csrops.csr_sample_values_canonical, 1, Ap, Aj, np.array([1, 2, 3], np.uint32), n,
                             np.zeros(n, np.int64), np.full(n, 2, np.int32), Bx, 2)
    with pytest.raises(KeyboardInterrupt):  # raised by Python after the call
        call_with_pending_sigint(call)
    assert (Bx == 2).all()
    call, written = long_sampling(csrops, "csr_sample_values", 8191, 1)
    with pytest.raises(KeyboardInterrupt):
        call_with_pending_sigint(call)
    assert written().all()


# ---- arguments ----------------------------------------------------------------------------------


def argument_sets():
    i32 = np.zeros(2, np.int32)
    return {
        "csr_sample_values": lambda nt: (1, i32, i32, np.zeros(2), 1, i32, i32, np.zeros(2), nt),
        "csr_sample_values_sorted": lambda nt: (1, i32, i32, np.zeros(2), 1, i32, i32, np.zeros(2), nt),
        "csr_sample_values_canonical": lambda nt: (1, i32, i32, np.zeros(2, np.uint32), 1, i32, i32,
                                                   np.zeros(2, np.uint32), nt),
        "csr_tocsc": lambda nt: (1, 1, i32, i32, np.zeros(2, np.uint32), i32, i32, np.zeros(2, np.uint32), nt),
        "cast": lambda nt: (np.zeros(2), np.zeros(2, np.int64), nt),
    }


@pytest.mark.parametrize("name", list(argument_sets()))
def test_num_threads_is_unsigned_32_bit(csrops, name):
    make = argument_sets()[name]
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        getattr(csrops, name)(*make(-1))
    with pytest.raises(OverflowError, match="^value too large to convert to unsigned int$"):
        getattr(csrops, name)(*make(2**32))
    with pytest.raises(TypeError, match="^No matching signature found$"):
        getattr(csrops, name)(*[np.zeros(2, np.int16) if isinstance(a, np.ndarray) else a for a in make(1)])
