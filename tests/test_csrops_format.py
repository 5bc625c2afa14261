"""csrops format checks, index sorting and zero elimination:
csr_has_canonical_format, csr_has_sorted_indices, csr_sort_indices,
csr_eliminate_zeros. Oracle: scipy.sparse."""

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import THREAD_COUNTS, load, run_python

INDEX = [np.int32, np.int64]
POSITION = [np.uint32, np.uint64]
NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


@pytest.fixture
def csrops(level):
    return load(level, "csrops")


def matrix(seed, index_dtype, n_row=300, n_col=60, kind="canonical"):
    """(Ap, Aj) of a random CSR matrix: canonical, with rows shuffled, or with
    duplicate columns inside sorted rows; some rows empty, some long."""
    rng = np.random.default_rng(seed)
    counts = rng.integers(0, 12, size=n_row)
    counts[::17] = 0
    counts[5] = n_col
    rows = []
    for c in counts:
        cols = np.sort(rng.choice(n_col, size=c, replace=False))
        if kind == "duplicates" and c >= 2:
            cols[rng.integers(1, c)] = cols[0]
            cols.sort()
        if kind == "shuffled":
            rng.shuffle(cols)
        rows.append(cols)
    Ap = np.zeros(n_row + 1, index_dtype)
    Ap[1:] = np.cumsum(counts)
    Aj = np.concatenate(rows).astype(index_dtype)
    return Ap, Aj


def scipy_flags(Ap, Aj):
    n_row = len(Ap) - 1
    n_col = int(Aj.max()) + 1 if len(Aj) else 1
    m = sp.csr_matrix((np.ones(len(Aj)), Aj.copy(), Ap.copy()), shape=(n_row, n_col))
    return bool(m.has_canonical_format), bool(m.has_sorted_indices)


# ---- format checks -----------------------------------------------------------------------------


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("kind", ["canonical", "shuffled", "duplicates"])
def test_format_checks_against_scipy(csrops, index_dtype, kind):
    for seed in range(3):
        Ap, Aj = matrix(seed, index_dtype, kind=kind)
        canonical, sorted_ = scipy_flags(Ap, Aj)
        n_row = len(Ap) - 1
        for t in THREAD_COUNTS:
            assert csrops.csr_has_canonical_format(n_row, Ap, Aj, t) is canonical
            assert csrops.csr_has_sorted_indices(n_row, Ap, Aj, t) is sorted_


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("bad_row", [0, 150, 299])
def test_format_checks_find_one_bad_row(csrops, index_dtype, bad_row):
    Ap, Aj = matrix(7, index_dtype)
    Ap[:] = np.arange(len(Ap)) * 3  # three entries per row
    Aj = np.tile(np.array([1, 2, 3], index_dtype), len(Ap) - 1)
    Aj[3 * bad_row + 2] = 2  # duplicate: sorted, not canonical
    for t in THREAD_COUNTS:
        assert csrops.csr_has_canonical_format(len(Ap) - 1, Ap, Aj, t) is False
        assert csrops.csr_has_sorted_indices(len(Ap) - 1, Ap, Aj, t) is True
    Aj[3 * bad_row + 2] = 0  # descent
    for t in THREAD_COUNTS:
        assert csrops.csr_has_sorted_indices(len(Ap) - 1, Ap, Aj, t) is False


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize(
    "Ap, Aj, canonical, sorted_",
    [
        ([0], [], True, True),
        ([0, 0, 1], [5], True, True),
        ([0, 2], [1, 1], False, True),
        ([0, 2], [2, 1], False, False),
        ([0, 2, 1], [1, 2], False, True),  # reversed second row: not examined for sorting
        ([0, 2], [-3, 4], True, True),
        # rows reaching outside Aj or starting below 0 fail, and are not read
        ([0, 5], [1, 2], False, False),
        ([0, 1, 5], [1, 2], False, False),
        ([-1, 1], [1, 2], False, False),
        ([0, -1], [1, 2], False, False),
    ],
)
@pytest.mark.parametrize("num_threads", [0, 2])
def test_format_check_vectors(csrops, index_dtype, Ap, Aj, canonical, sorted_, num_threads):
    Ap = np.array(Ap, index_dtype)
    Aj = np.array(Aj, index_dtype)
    assert csrops.csr_has_canonical_format(len(Ap) - 1, Ap, Aj, num_threads) is canonical
    assert csrops.csr_has_sorted_indices(len(Ap) - 1, Ap, Aj, num_threads) is sorted_


def test_none_for_structure_arrays_is_ambiguous(csrops):
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        csrops.csr_has_canonical_format(0, None, None, 0)
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        csrops.csr_eliminate_zeros(0, 0, np.zeros(1, np.int32), None, None)


def test_format_check_short_ap(csrops):
    Ap = np.array([0, 1], np.int32)
    Aj = np.array([0], np.int32)
    for f in (csrops.csr_has_canonical_format, csrops.csr_has_sorted_indices):
        with pytest.raises(ValueError, match="Ap has 2 entries but n_row \\+ 1 is 3"):
            f(2, Ap, Aj, 0)
    # A longer Ap is fine: only the first n_row rows are judged.
    assert csrops.csr_has_canonical_format(0, Ap, Aj, 4) is True


# ---- csr_sort_indices ----------------------------------------------------------------------------


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("position_dtype", POSITION)
@pytest.mark.parametrize("kind", ["shuffled", "duplicates", "canonical"])
def test_sort_indices_against_scipy(csrops, index_dtype, position_dtype, kind):
    Ap, Aj0 = matrix(11, index_dtype, kind=kind)
    if kind == "duplicates":
        rng = np.random.default_rng(0)
        for i in range(len(Ap) - 1):
            rng.shuffle(Aj0[Ap[i] : Ap[i + 1]])
    Ax0 = np.arange(len(Aj0), dtype=position_dtype)
    n_row = len(Ap) - 1
    m = sp.csr_matrix((Ax0.astype(np.float64), Aj0.copy(), Ap.copy()), shape=(n_row, 60))
    m.has_sorted_indices = False
    m.sort_indices()
    results = []
    for t in THREAD_COUNTS:
        Aj, Ax = Aj0.copy(), Ax0.copy()
        assert csrops.csr_sort_indices(n_row, Ap, Aj, Ax, t) is None
        np.testing.assert_array_equal(Aj, m.indices)
        # every position moved with its column index
        np.testing.assert_array_equal(Aj0[Ax.astype(np.int64)], Aj)
        assert sorted(Ax.tolist()) == Ax0.tolist()
        row_of = np.repeat(np.arange(n_row), np.diff(Ap))
        np.testing.assert_array_equal(row_of[Ax.astype(np.int64)], row_of)
        if kind != "duplicates":
            np.testing.assert_array_equal(Ax, m.data.astype(position_dtype))
        results.append((Aj, Ax))
    for Aj, Ax in results[1:]:  # bit for bit whatever the thread count
        np.testing.assert_array_equal(Aj, results[0][0])
        np.testing.assert_array_equal(Ax, results[0][1])


@pytest.mark.parametrize("num_threads", [0, 3])
def test_sort_indices_vectors(csrops, num_threads):
    Ap = np.array([0, 3, 6, 6, 9], np.int64)
    Aj = np.array([3, 1, 2, 2, 1, 2, -4, 7, -9], np.int64)
    Ax = np.array([10, 11, 12, 7, 8, 9, 20, 21, 22], np.uint32)
    csrops.csr_sort_indices(4, Ap, Aj, Ax, num_threads)
    np.testing.assert_array_equal(Aj, [1, 2, 3, 1, 2, 2, -9, -4, 7])
    assert Ax[:4].tolist() == [11, 12, 10, 8]
    assert sorted(Ax[4:6].tolist()) == [7, 9]
    assert Ax[6:].tolist() == [22, 20, 21]


@pytest.mark.parametrize("index_dtype", INDEX)
def test_sort_indices_long_rows(csrops, index_dtype):
    # Rows long enough for every stage of the sort, with many equal keys.
    rng = np.random.default_rng(8)
    Ap = np.array([0, 100_000, 100_001, 250_000], index_dtype)
    Aj0 = rng.integers(-50, 50, size=250_000).astype(index_dtype)
    Aj0[100_001:] = np.arange(149_999, 0, -1)  # one row in descending order
    Ax0 = np.arange(250_000, dtype=np.uint64)
    for t in (0, 3):
        Aj, Ax = Aj0.copy(), Ax0.copy()
        csrops.csr_sort_indices(3, Ap, Aj, Ax, t)
        for b, e in ((0, 100_000), (100_001, 250_000)):
            np.testing.assert_array_equal(Aj[b:e], np.sort(Aj0[b:e]))
        np.testing.assert_array_equal(Aj0[Ax.astype(np.int64)], Aj)
        np.testing.assert_array_equal(np.sort(Ax[:100_000]), Ax0[:100_000])


def sort_cases(rng, I):
    """Rows for every path of the sort: short rows (insertion), long rows
    (radix passes on the bits the row's columns span), rows already in order,
    duplicates, negative columns and the extremes of the index type."""
    info = np.iinfo(I)
    rows = [[], [5], [2, 1], [1, 1], [3, 1, 2, 2, 1]]
    for n in (7, 24, 25, 26, 60, 400, 3000):
        rows.append(rng.permutation(n) * 3 - n)  # distinct, negative and positive
        rows.append(rng.integers(-4, 4, n))  # few distinct columns, many repeats
        rows.append(np.sort(rng.integers(0, 50, n)))  # already in order, with repeats
        rows.append(np.arange(n)[::-1])  # descending
    rows.append(rng.integers(0, 1 << 20, 20_000))  # buckets of several pairs after the first pass
    rows.append(rng.integers(-(1 << 13), 1 << 13, 20_000))  # the same, with repeats
    rows.append(rng.integers(info.min, info.max, 500, dtype=I, endpoint=True))  # every key bit in use
    rows.append(np.r_[[info.max, info.min] * 20, rng.integers(-9, 9, 40)])
    rows.append(np.full(100, 7))
    Ap = np.r_[0, np.cumsum([len(r) for r in rows])].astype(I)
    Aj = np.concatenate([np.asarray(r, np.int64) for r in rows]).astype(I)
    return Ap, Aj


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("position_dtype", POSITION)
def test_sort_indices_paths_against_lexsort(csrops, index_dtype, position_dtype):
    Ap, Aj0 = sort_cases(np.random.default_rng(21), index_dtype)
    Ax0 = np.arange(len(Aj0), dtype=position_dtype)
    results = []
    for nt in (0, 1, 3, 8):
        Aj, Ax = Aj0.copy(), Ax0.copy()
        csrops.csr_sort_indices(len(Ap) - 1, Ap, Aj, Ax, nt)
        for b, e in zip(Ap[:-1], Ap[1:]):
            row, pos = Aj0[b:e], Ax0[b:e]
            np.testing.assert_array_equal(Aj[b:e], np.sort(row))
            # Each position moved with its column: the (column, position)
            # pairs are those of the row, ordered by column.
            got, want = np.lexsort((Ax[b:e], Aj[b:e])), np.lexsort((pos, row))
            np.testing.assert_array_equal(Aj[b:e][got], row[want])
            np.testing.assert_array_equal(Ax[b:e][got], pos[want])
            if (np.diff(row) >= 0).all():
                np.testing.assert_array_equal(Ax[b:e], pos)  # a row in order is left untouched
        results.append((Aj, Ax))
    for Aj, Ax in results[1:]:  # the same whatever the thread count
        np.testing.assert_array_equal(Aj, results[0][0])
        np.testing.assert_array_equal(Ax, results[0][1])


@pytest.mark.parametrize("num_threads", [0, 2, 8])
def test_sort_indices_refuses_falling_offsets(csrops, num_threads):
    # Row 1 runs backwards, so rows 0 and 2 would share entries 1..2 and the
    # second sort would unsort the first row: refused before anything moves.
    for Ap, message in (([0, 3, 1, 4], "^Ap falls from 3 to 1 between entries 1 and 2$"),
                        ([0, 2, 0], "^Ap falls from 2 to 0 between entries 1 and 2$"),
                        ([-1, -1], "^Ap\\[0\\] is -1; offsets must not be negative$")):
        Aj = np.array([9, 5, 7, 1], np.int32)
        Ax = np.array([0, 1, 2, 3], np.uint64)
        with pytest.raises(ValueError, match=message):
            csrops.csr_sort_indices(len(Ap) - 1, np.array(Ap, np.int32), Aj, Ax, num_threads)
        np.testing.assert_array_equal(Aj, [9, 5, 7, 1])
        np.testing.assert_array_equal(Ax, [0, 1, 2, 3])


def test_sort_indices_argument_checks(csrops):
    Aj = np.array([2, 1, 0], np.int32)
    Ax = np.array([0, 1, 2], np.uint32)
    with pytest.raises(ValueError, match="Ap has 3 entries but n_row \\+ 1 is 2"):
        csrops.csr_sort_indices(1, np.array([0, 3, 3], np.int32), Aj, Ax, 0)
    with pytest.raises(ValueError, match="Ap has 2 entries but n_row \\+ 1 is 3"):
        csrops.csr_sort_indices(2, np.array([0, 3], np.int32), Aj, Ax, 0)
    for Ap in ([0, 1, 4], [-1, 2, 3]):
        with pytest.raises(ValueError, match="outside Aj and Ax of 3 entries"):
            csrops.csr_sort_indices(2, np.array(Ap, np.int32), Aj, Ax, 2)
    with pytest.raises(ValueError, match="outside Aj and Ax of 2 entries"):
        csrops.csr_sort_indices(1, np.array([0, 3], np.int32), Aj, Ax[:2], 0)
    np.testing.assert_array_equal(Aj, [2, 1, 0])  # nothing written
    csrops.csr_sort_indices(0, np.array([0], np.int32), Aj, Ax, 4)
    np.testing.assert_array_equal(Aj, [2, 1, 0])
    with pytest.raises(TypeError, match="No matching signature found"):
        csrops.csr_sort_indices(1, np.array([0, 3], np.int32), Aj, Ax.astype(np.int32), 0)
    assert list(csrops.csr_sort_indices.__signatures__) == [
        "int|unsigned int",
        "int|unsigned long long",
        "long long|unsigned int",
        "long long|unsigned long long",
    ]


def test_sort_indices_under_thread_limit(level):
    code = f"""
import numpy as np
from vexor.{level} import csrops
rng = np.random.default_rng(5)
counts = rng.integers(0, 30, size=4000)
Ap = np.r_[0, np.cumsum(counts)].astype(np.int64)
Aj = rng.integers(0, 1000, size=Ap[-1]).astype(np.int64)
Ax = np.arange(Ap[-1], dtype=np.uint64)
csrops.csr_sort_indices(4000, Ap, Aj, Ax, 8)
for i in range(4000):
    assert (np.diff(Aj[Ap[i]:Ap[i+1]]) >= 0).all(), i
assert csrops.csr_has_sorted_indices(4000, Ap, Aj, 8) is True
print("ok")
"""
    proc = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    assert proc.returncode == 0 and "ok" in proc.stdout, proc.stderr


# ---- csr_eliminate_zeros -----------------------------------------------------------------------


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("value_dtype", NUMERIC)
def test_eliminate_zeros_against_scipy(csrops, index_dtype, value_dtype):
    Ap0, Aj0 = matrix(21, index_dtype)
    rng = np.random.default_rng(3)
    Ax0 = rng.integers(0, 3, size=len(Aj0)).astype(value_dtype)
    if np.dtype(value_dtype).kind == "f":
        Ax0[::7] = -0.0
        Ax0[1::9] = -np.inf
    n_row = len(Ap0) - 1
    m = sp.csr_matrix((Ax0.copy(), Aj0.copy(), Ap0.copy()), shape=(n_row, 60))
    m.eliminate_zeros()
    Ap, Aj, Ax = Ap0.copy(), Aj0.copy(), Ax0.copy()
    assert csrops.csr_eliminate_zeros(n_row, 60, Ap, Aj, Ax) is None
    nnz = int(Ap[-1])
    np.testing.assert_array_equal(Ap, m.indptr)
    np.testing.assert_array_equal(Aj[:nnz], m.indices)
    np.testing.assert_array_equal(Ax[:nnz], m.data)
    np.testing.assert_array_equal(Aj[nnz:], Aj0[nnz:])  # tail keeps old contents
    np.testing.assert_array_equal(Ax[nnz:], Ax0[nnz:])


@pytest.mark.parametrize("index_dtype", INDEX)
def test_eliminate_zeros_vectors(csrops, index_dtype):
    Ap = np.array([0, 3, 5], index_dtype)
    Aj = np.array([0, 1, 2, 0, 1], index_dtype)
    Ax = np.array([1, 0, 2, 0, 0], np.int64)
    csrops.csr_eliminate_zeros(2, 3, Ap, Aj, Ax)
    np.testing.assert_array_equal(Ap, [0, 2, 2])
    np.testing.assert_array_equal(Aj, [0, 2, 2, 0, 1])
    np.testing.assert_array_equal(Ax, [1, 2, 2, 0, 0])

    Ap = np.array([0, 4], index_dtype)
    Aj = np.array([0, 1, 2, 3], index_dtype)
    Ax = np.array([-0.0, 0.0, 3.5, -2.0], np.float32)
    csrops.csr_eliminate_zeros(1, 4, Ap, Aj, Ax)
    np.testing.assert_array_equal(Ap, [0, 2])
    np.testing.assert_array_equal(Ax[:2], [3.5, -2.0])
    np.testing.assert_array_equal(Aj[:2], [2, 3])

    # Ap[0] is neither read nor written: row 0 starts at position 0.
    Ap = np.array([2, 3, 4], index_dtype)
    Aj = np.array([5, 6, 7, 8], index_dtype)
    Ax = np.array([0, 1, 2, 0], np.uint32)
    csrops.csr_eliminate_zeros(2, 9, Ap, Aj, Ax)
    np.testing.assert_array_equal(Ap, [2, 2, 2])
    np.testing.assert_array_equal(Aj[:2], [6, 7])

    # A row whose end lies below its start copies nothing; the next row starts there.
    Ap = np.array([0, 3, 1, 2], index_dtype)
    Aj = np.array([0, 1, 2, 3], index_dtype)
    Ax = np.array([1, 2, 3, 4], np.float64)
    csrops.csr_eliminate_zeros(3, 4, Ap, Aj, Ax)
    np.testing.assert_array_equal(Ap, [0, 3, 3, 4])
    np.testing.assert_array_equal(Aj, [0, 1, 2, 1])  # row 2 is entry 1 again
    np.testing.assert_array_equal(Ax, [1, 2, 3, 2])

    # n_row = 0 changes nothing
    Ap = np.array([0, 1], index_dtype)
    csrops.csr_eliminate_zeros(0, 0, Ap, Aj, Ax)
    np.testing.assert_array_equal(Ap, [0, 1])


def test_eliminate_zeros_argument_checks(csrops):
    Aj = np.array([0, 1, 2], np.int32)
    Ax = np.array([0.0, 1.0, 0.0])
    with pytest.raises(ValueError, match="Ap has 2 entries but n_row \\+ 1 is 3"):
        csrops.csr_eliminate_zeros(2, 3, np.array([0, 3], np.int32), Aj, Ax)
    for Ap in ([0, 4], [0, -1, 2]):
        with pytest.raises(ValueError, match="outside Aj and Ax of 3 entries"):
            csrops.csr_eliminate_zeros(len(Ap) - 1, 3, np.array(Ap, np.int32), Aj, Ax)
    # Rows that read entries again would write past the end of Aj and Ax.
    with pytest.raises(ValueError, match="the rows of Ap hold 5 entries in all, more than Aj and Ax hold \\(3\\)"):
        csrops.csr_eliminate_zeros(3, 3, np.array([0, 3, 1, 3], np.int32), Aj, Ax)
    np.testing.assert_array_equal(Ax, [0.0, 1.0, 0.0])  # nothing written
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        csrops.csr_eliminate_zeros(1, -1, np.array([0, 3], np.int32), Aj, Ax)
    with pytest.raises(TypeError, match="No matching signature found"):
        csrops.csr_eliminate_zeros(1, 3, np.array([0, 3], np.int32), Aj, Ax.astype(np.float16))
    assert len(csrops.csr_eliminate_zeros.__signatures__) == 12
