"""screen: per-cell screening metrics, mitochondrial keep masks and MALAT1
presence flags, against NumPy references (uint32 sums that wrap, float32
fractions) and Python's bisect."""

import bisect
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import THREAD_COUNTS, assert_same_bytes_under_thread_limit, load

NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX = [np.int32, np.int64]
C_NAMES = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long",
           np.float32: "float", np.float64: "double"}


@pytest.fixture
def screen(level):
    return load(level, "screen")


# ---- references ----------------------------------------------------------------------------


def as_u32(data):
    """Each count as uint32: integers keep their low 32 bits, floats are
    truncated toward zero and taken modulo 2^32."""
    data = np.asarray(data)
    if data.dtype.kind == "f":
        return (np.trunc(data).astype(np.int64) & 0xFFFFFFFF).astype(np.uint32)
    return (data.astype(np.uint64) & np.uint64(0xFFFFFFFF)).astype(np.uint32)


def per_cell(data, cell_of_entry, gene_of_entry, mt_genes, num_cells):
    """Totals, flagged totals and stored entries per cell (uint32, wrapping)."""
    v = as_u32(data)
    flagged = np.asarray(mt_genes).view(np.uint8)[gene_of_entry] != 0
    row = np.zeros(num_cells, np.uint32)
    mt = np.zeros(num_cells, np.uint32)
    nnz = np.zeros(num_cells, np.uint32)
    np.add.at(row, cell_of_entry, v)
    np.add.at(mt, cell_of_entry[flagged], v[flagged])
    np.add.at(nnz, cell_of_entry, np.uint32(1))
    return row, mt, nnz


def fraction(mt, row):
    with np.errstate(divide="ignore", invalid="ignore"):
        return mt.astype(np.float32) / row.astype(np.float32)


def keep(row, mt, max_fraction):
    frac = fraction(mt, row)
    with np.errstate(invalid="ignore"):
        return ((row != 0) & ~(np.float32(max_fraction) < frac)).astype(np.uint8)


def csr_reference(data, indices, indptr, mt_genes):
    rows = len(indptr) - 1
    cell = np.repeat(np.arange(rows), np.diff(indptr))
    return per_cell(data, cell, np.asarray(indices), mt_genes, rows)


def same(a, b):
    return np.array_equal(np.asarray(a).view(np.uint32), np.asarray(b).view(np.uint32))


# ---- test data -----------------------------------------------------------------------------------


def count_matrix(dtype, index_dtype, n_rows=40, n_cols=17, seed=4):
    """CSR count matrix with stored zeros, empty cells, values below 1
    (floats), values that wrap modulo 2^32 and negative values (signed)."""
    rng = np.random.default_rng(seed)
    dense = rng.integers(0, 9, size=(n_rows, n_cols)).astype(np.float64)
    dense[rng.random((n_rows, n_cols)) < 0.5] = 0
    dense[[3, 17]] = 0  # cells without stored entries
    m = sp.csr_matrix(dense)
    m.data[::6] = 0
    if np.dtype(dtype).kind == "f":
        data = m.data + rng.choice([0.0, 0.4, 0.9], size=m.data.size)
        data[::9] = 0.4
        if dtype == np.float64:
            data[4] = 2.0**31
            data[5] = 2.0**32 - 1
        data = data.astype(dtype)
    else:
        data = m.data.astype(np.int64)
        if np.dtype(dtype).itemsize == 8:
            data[2] = 4294967297
            data[7] = 2**40 + 3
        else:
            data[2] = 2**31 if dtype == np.uint32 else 2**31 - 1
            data[3] = 2**31 if dtype == np.uint32 else 2**31 - 1
        if np.dtype(dtype).kind == "i":
            data[8] = -5
        data = data.astype(dtype)
    mt = np.zeros(n_cols, np.uint8)
    mt[[0, 5, 6]] = [1, 2, 255]
    return data, m.indices.astype(index_dtype), m.indptr.astype(index_dtype), mt, (n_rows, n_cols)


def csc_of(data, indices, indptr, shape):
    m = sp.csr_matrix((data, indices, indptr), shape=shape).tocsc()
    return m.data.astype(data.dtype), m.indices.astype(indices.dtype), m.indptr.astype(indices.dtype)


def metrics(fn, data, indices, indptr, mt, cells, T):
    out = (np.full(cells, 7, np.uint32), np.full(cells, 7, np.uint32), np.full(cells, 7, np.float32))
    assert fn(data, indices, indptr, mt, *out, T) is None
    return out


def mito_mask(fn, data, indices, indptr, mt, max_fraction, cells, T):
    out = np.full(cells, 7, np.uint8)
    assert fn(data, indices, indptr, mt, max_fraction, out, T) is None
    return out


# ---- screen_metrics ------------------------------------------------------------------------------


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("dtype", NUMERIC)
def test_screen_metrics_every_variant(screen, dtype, index_dtype):
    data, indices, indptr, mt, (rows, cols) = count_matrix(dtype, index_dtype)
    row, mtsum, nnz = csr_reference(data, indices, indptr, mt)
    ref_fraction = fraction(mtsum, row)
    cd, ci, cp = csc_of(data, indices, indptr, (rows, cols))
    for T in THREAD_COUNTS:
        for fn, arrays, flags in [(screen.screen_metrics_csr, (data, indices, indptr), mt),
                                  (screen.screen_metrics_csc, (cd, ci, cp), mt.view(np.int8))]:
            counts, genes, frac = metrics(fn, *arrays, flags, rows, T)
            assert np.array_equal(counts, row), T
            assert np.array_equal(genes, nnz), T
            assert same(frac, ref_fraction), T


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("dtype", NUMERIC)
def test_mito_mask_every_variant(screen, dtype, index_dtype):
    data, indices, indptr, mt, (rows, cols) = count_matrix(dtype, index_dtype, seed=9)
    row, mtsum, _ = csr_reference(data, indices, indptr, mt)
    cd, ci, cp = csc_of(data, indices, indptr, (rows, cols))
    for max_fraction in [0.2, 0.0, -1.0, 0.5, np.nan, np.inf]:
        want = keep(row, mtsum, max_fraction)
        for T in THREAD_COUNTS if max_fraction == 0.2 else (1, 3):
            assert np.array_equal(mito_mask(screen.mito_mask_csr, data, indices, indptr, mt.astype(bool),
                                            max_fraction, rows, T), want), (max_fraction, T)
            assert np.array_equal(mito_mask(screen.mito_mask_csc, cd, ci, cp, mt, max_fraction, rows, T),
                                  want), (max_fraction, T)


def test_screen_metrics_worked_examples(screen):
    # cells: [2.9, 3.9] -> 5; [2^31, 2^31] (one flagged) -> 0 and +inf; [0.4] -> 0 and NaN;
    # [] -> 0 and NaN; [1, 1] both flagged -> 1.0; [2, 3] none flagged -> 0.0
    data = np.array([2.9, 3.9, 2.0**31, 2.0**31, 0.4, 1, 1, 2, 3], np.float32)
    indices = np.array([1, 2, 0, 1, 2, 0, 3, 1, 2], np.int32)
    indptr = np.array([0, 2, 4, 5, 5, 7, 9], np.int32)
    mt = np.array([1, 0, 0, 1], np.uint8)
    cd, ci, cp = csc_of(data, indices, indptr, (6, 4))
    for T in (1, 2, 3, 8):
        for fn, arrays in [(screen.screen_metrics_csr, (data, indices, indptr)), (screen.screen_metrics_csc, (cd, ci, cp))]:
            counts, genes, frac = metrics(fn, *arrays, mt, 6, T)
            assert counts.tolist() == [5, 0, 0, 0, 2, 5]
            assert genes.tolist() == [2, 2, 1, 0, 2, 2]
            assert frac[0] == 0 and np.isposinf(frac[1]) and np.isnan(frac[2]) and np.isnan(frac[3])
            assert frac[4] == 1 and frac[5] == 0
    # int64 value 4294967297 contributes 1
    counts, _, _ = metrics(screen.screen_metrics_csr, np.array([4294967297], np.int64), np.zeros(1, np.int64),
                           np.array([0, 1], np.int64), np.zeros(1, np.uint8), 1, 1)
    assert counts.tolist() == [1]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_conversion_in_long_rows(screen, dtype):
    # rows long enough for vector loops: truncation, negative values that
    # wrap (-1.5 -> 2^32 - 1, -0.5 -> 0), values at 2^31 and just below 2^32
    rng = np.random.default_rng(6)
    pool = np.array([0.4, 0.99, 1.0, 2.9, 3.9, 7.5, -1.5, -0.5, -3.0, -2.0**31, 2.0**31, 2.0**31 + 512,
                     2.0**32 - 256, 65535.75, 1e6 + 0.5], dtype)
    data = rng.choice(pool, 37 * 5).astype(dtype)
    indices = np.tile(np.arange(37, dtype=np.int32), 5)
    indptr = np.arange(0, 37 * 6, 37, dtype=np.int32)
    mt = (np.arange(37) % 3 == 0).astype(np.uint8)
    row, mtsum, _ = csr_reference(data, indices, indptr, mt)
    cd, ci, cp = csc_of(data, indices, indptr, (5, 37))
    for T in (1, 3):
        for fn, arrays in [(screen.screen_metrics_csr, (data, indices, indptr)), (screen.screen_metrics_csc, (cd, ci, cp))]:
            counts, _, frac = metrics(fn, *arrays, mt, 5, T)
            assert np.array_equal(counts, row) and same(frac, fraction(mtsum, row))
    # outside [-2^31, 2^32), NaN and infinities: whatever they give, both layouts agree
    odd = np.array([np.nan, np.inf, -np.inf, 2.0**32, 2.0**40, -2.0**31 - 4096, 1e30, 5.0], dtype)
    data = np.tile(odd, 5 * 37 // len(odd) + 1)[:37 * 5].astype(dtype)
    cd, ci, cp = csc_of(data, indices, indptr, (5, 37))
    want = metrics(screen.screen_metrics_csr, data, indices, indptr, mt, 5, 1)
    got = metrics(screen.screen_metrics_csc, cd, ci, cp, mt, 5, 1)
    assert all(same(a, b) for a, b in zip(want, got))


def test_screen_metrics_no_cells_and_no_genes(screen):
    f32, i32 = np.float32, np.int32
    empty = (np.zeros(0, f32), np.zeros(0, i32))
    # CSR with no cells writes nothing
    for T in (1, 4):
        counts, genes, frac = metrics(screen.screen_metrics_csr, *empty, np.zeros(1, i32), np.zeros(3, np.uint8), 2, T)
        assert counts.tolist() == [7, 7] and frac.tolist() == [7, 7]
        assert mito_mask(screen.mito_mask_csr, *empty, np.zeros(1, i32), np.zeros(3, np.uint8), 0.5, 2, T).tolist() \
            == [7, 7]
    # CSC with no genes runs serially: every cell 0, 0, NaN
    counts, genes, frac = metrics(screen.screen_metrics_csc, *empty, np.zeros(1, i32), np.zeros(0, np.uint8), 3, 8)
    assert counts.tolist() == [0, 0, 0] and genes.tolist() == [0, 0, 0] and np.isnan(frac).all()
    # CSC with no cells: the serial path raises, the parallel path writes nothing
    indptr = np.zeros(4, i32)
    for fn, call in [(screen.screen_metrics_csc, lambda fn, T: metrics(fn, *empty, indptr, np.zeros(3, np.uint8), 0, T)),
                     (screen.mito_mask_csc, lambda fn, T: mito_mask(fn, *empty, indptr, np.zeros(3, np.uint8), 0.5, 0, T))]:
        with pytest.raises(ValueError, match="null pointer"):
            call(fn, 1)
        call(fn, 3)


def test_csc_thread_count_is_the_gene_count(screen):
    # three genes, ten cells: T = 3 for num_threads 8; one gene runs serially
    rng = np.random.default_rng(0)
    dense = rng.integers(0, 4, size=(10, 3))
    m = sp.csc_matrix(dense.astype(np.uint32))
    mt = np.array([0, 1, 0], np.uint8)
    want = metrics(screen.screen_metrics_csc, m.data, m.indices, m.indptr, mt, 10, 1)
    got = metrics(screen.screen_metrics_csc, m.data, m.indices, m.indptr, mt, 10, 8)
    assert all(same(a, b) for a, b in zip(want, got))
    assert np.array_equal(want[0], dense.sum(1).astype(np.uint32))
    one = sp.csc_matrix(dense[:, 1:2].astype(np.uint32))
    # a single gene never takes the parallel path, so no cells raises whatever num_threads is
    with pytest.raises(ValueError, match="null pointer"):
        metrics(screen.screen_metrics_csc, one.data[:0], one.indices[:0], np.zeros(2, np.int32), mt, 0, 8)
    # many genes with num_threads >= 2 run in parallel even for a single cell
    counts, _, _ = metrics(screen.screen_metrics_csc, m.data[m.indices == 0], m.indices[m.indices == 0],
                           np.cumsum([0] + [int((m.indices[m.indptr[g]:m.indptr[g + 1]] == 0).sum()) for g in range(3)],
                                     dtype=np.int32), mt, 1, 4)
    assert counts.tolist() == [int(dense[0].sum())]


def test_mito_mask_worked_examples(screen):
    # one of five counts flagged with max 0.2 -> kept; all-below-1 cell -> 0;
    # sum that wraps to 0 -> 0; flag values 2 or -1 count
    data = np.array([1, 4, 0.5, 2.0**31, 2.0**31, 1, 1], np.float64)
    indices = np.array([0, 1, 1, 0, 1, 2, 1], np.int64)
    indptr = np.array([0, 2, 3, 5, 7], np.int64)
    mt = np.array([2, 0, -1], np.int8)
    cd, ci, cp = csc_of(data, indices, indptr, (4, 3))
    for T in (1, 2, 4):
        assert mito_mask(screen.mito_mask_csr, data, indices, indptr, mt, 0.2, 4, T).tolist() == [1, 0, 0, 0]
        assert mito_mask(screen.mito_mask_csc, cd, ci, cp, mt, 0.2, 4, T).tolist() == [1, 0, 0, 0]
        assert mito_mask(screen.mito_mask_csr, data, indices, indptr, mt, 0.5, 4, T).tolist() == [1, 0, 0, 1]


# ---- MALAT1 flags -------------------------------------------------------------------------------------


def malat1_reference(indices, indptr, target, sorted_search):
    flags = []
    for r in range(len(indptr) - 1):
        row = [int(x) for x in indices[indptr[r]:indptr[r + 1]]]
        if sorted_search:
            i = bisect.bisect_left(row, target)
            flags.append(int(i != len(row) and row[i] == target))
        else:
            flags.append(int(target in row))
    return flags


def check_reference(indices, indptr):
    rows = [indices[indptr[r]:indptr[r + 1]].astype(np.int64) for r in range(len(indptr) - 1)]
    canonical = all(np.all(np.diff(row) > 0) for row in rows)
    ordered = all(np.all(np.diff(row) >= 0) for row in rows)
    return canonical, ordered


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("layout", ["canonical", "duplicates", "unsorted"])
def test_malat1_every_variant(screen, index_dtype, layout):
    rng = np.random.default_rng(8)
    rows = []
    for r in range(60):
        row = np.sort(rng.choice(30, rng.integers(0, 12), replace=False))
        if layout == "duplicates" and r % 5 == 0 and len(row):
            row = np.sort(np.append(row, row[0]))
        if layout == "unsorted" and r % 3 == 0:
            row = rng.permutation(row)
        rows.append(row)
    indices = np.concatenate(rows).astype(index_dtype)
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(index_dtype)
    for target in [4, 0, 29, -1, 30]:
        for T in THREAD_COUNTS if target == 4 else (1, 3):
            for fn, sorted_search in [(screen.malat1_mask_csr, True), (screen.malat1_mask_csr_scan, False),
                                      (screen.malat1_mask_csr_check, False)]:
                out = np.full(60, 7, np.uint8)
                result = fn(indices, indptr, target, out, T)
                assert out.tolist() == malat1_reference(indices, indptr, target, sorted_search), (fn, target, T)
                if fn is screen.malat1_mask_csr_check:
                    assert result == check_reference(indices, indptr)
                    assert all(type(x) is bool for x in result)
                else:
                    assert result is None


@pytest.mark.parametrize(
    "rows, target, want_bisect, want_scan, want_check",
    [
        ([[7, 1]], 1, [0], [1], (False, False)),
        ([[1, 5], [2, 3]], 3, [0, 1], [0, 1], (True, True)),
        ([[2, 4, 4, 9], []], 4, [1, 0], [1, 0], (False, True)),
        ([], 4, [], [], (True, True)),
    ],
)
def test_malat1_worked_examples(screen, rows, target, want_bisect, want_scan, want_check):
    indices = np.array([x for row in rows for x in row], np.int32)
    indptr = np.cumsum([0] + [len(row) for row in rows]).astype(np.int32)
    for T in (1, 2, 8):
        out = np.full(len(rows), 7, np.bool_)
        screen.malat1_mask_csr(indices, indptr, target, out, T)
        assert out.astype(int).tolist() == want_bisect
        screen.malat1_mask_csr_scan(indices, indptr, target, out.view(np.int8), T)
        assert out.astype(int).tolist() == want_scan
        out[:] = False
        assert screen.malat1_mask_csr_check(indices, indptr, target, out, T) == want_check
        assert out.astype(int).tolist() == want_scan


# ---- checks of sizes and index values ----------------------------------------------------------------


def test_length_checks(screen):
    u32, f32, i32, u8 = np.uint32, np.float32, np.int32, np.uint8
    data, indices, indptr = np.ones(3, f32), np.array([0, 1, 2], i32), np.array([0, 1, 3], i32)
    z = np.zeros
    cases = [
        (lambda: screen.screen_metrics_csr(data, indices, indptr, z(3, u8), z(1, u32), z(2, u32), z(2, f32), 1),
         "num_counts has 1 entries but the number of cells"),
        (lambda: screen.screen_metrics_csr(data, indices, indptr, z(3, u8), z(2, u32), z(2, u32), z(1, f32), 2),
         "mito_fraction has 1 entries"),
        (lambda: screen.screen_metrics_csr(data[:2], indices, indptr, z(3, u8), z(2, u32), z(2, u32), z(2, f32), 1),
         "data has 2 entries but indices has 3"),
        (lambda: screen.screen_metrics_csr(data, indices, z(0, i32), z(3, u8), z(2, u32), z(2, u32), z(2, f32), 1),
         "indptr has 0 entries"),
        (lambda: screen.screen_metrics_csc(data, indices, indptr, z(2, u8), z(3, u32), z(2, u32), z(3, f32), 1),
         "must have one length \\(got 3, 2 and 3\\)"),
        (lambda: screen.screen_metrics_csc(data, indices, indptr, z(1, u8), z(3, u32), z(3, u32), z(3, f32), 1),
         "mt_genes has 1 entries but the number of genes \\(len\\(indptr\\) - 1\\) is 2"),
        (lambda: screen.mito_mask_csr(data, indices, indptr, z(3, u8), 0.5, z(1, u8), 1), "mito_mask has 1 entries"),
        (lambda: screen.mito_mask_csc(data, indices, indptr, z(1, u8), 0.5, z(3, u8), 1), "mt_genes has 1 entries"),
        (lambda: screen.malat1_mask_csr_check(indices, indptr, 1, z(1, u8), 1), "MALAT1_mask has 1 entries"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


@pytest.mark.parametrize("T", [1, 2, 8])
def test_index_values_outside_the_arrays_raise(screen, T):
    u32, f32, i64, u8 = np.uint32, np.float32, np.int64, np.uint8
    data = np.ones(6, f32)
    indices = np.array([0, 1, 2, 0, 1, 3], i64)
    indptr = np.array([0, 2, 4, 6], i64)
    out = lambda n: (np.zeros(n, u32), np.zeros(n, u32), np.zeros(n, f32))  # noqa: E731
    # CSR: column 3 is beyond mt_genes
    with pytest.raises(ValueError, match=r"indices\[5\] is 3, not below the length of mt_genes \(3\)"):
        screen.screen_metrics_csr(data, indices, indptr, np.zeros(3, u8), *out(3), T)
    with pytest.raises(ValueError, match=r"indices\[5\] is 3, not below the length of mt_genes \(3\)"):
        screen.mito_mask_csr(data, indices, indptr, np.zeros(3, u8), 0.5, np.zeros(3, u8), T)
    # CSC: cell 3 is beyond the per-cell outputs
    counts = out(3)
    with pytest.raises(ValueError, match=r"indices\[5\] is 3, not below the number of cells \(3"):
        screen.screen_metrics_csc(data, indices, indptr, np.zeros(3, u8), *counts, T)
    assert counts[0].tolist() == [0, 0, 0]
    with pytest.raises(ValueError, match=r"indices\[5\] is 3, not below the number of cells \(3"):
        screen.mito_mask_csc(data, indices, indptr, np.zeros(3, u8), 0.5, np.zeros(3, u8), T)
    # offsets beyond the stored entries
    bad = np.array([0, 2, 4, 8], i64)
    with pytest.raises(ValueError, match="row 2 spans entries 4 to 8"):
        screen.screen_metrics_csr(data, indices, bad, np.zeros(4, u8), *out(3), T)
    with pytest.raises(ValueError, match="gene 2 spans entries 4 to 8"):
        screen.mito_mask_csc(data, indices, bad, np.zeros(4, u8), 0.5, np.zeros(4, u8), T)
    for fn in (screen.malat1_mask_csr, screen.malat1_mask_csr_scan, screen.malat1_mask_csr_check):
        with pytest.raises(ValueError, match="row 2 spans entries 4 to 8"):
            fn(indices, bad, 1, np.zeros(3, u8), T)
        # offsets that fall are refused whichever way the rows are searched
        flags = np.full(2, 7, u8)
        with pytest.raises(ValueError, match=r"^indptr falls from 2 to 1 between entries 1 and 2$"):
            fn(indices, np.array([0, 2, 1], i64), 1, flags, T)
    # ... and by the metrics, which would report a cell with 2^32 - 1 genes
    falling = np.array([0, 4, 2, 6], i64)
    counts = out(3)
    with pytest.raises(ValueError, match=r"^indptr falls from 4 to 2 between entries 1 and 2$"):
        screen.screen_metrics_csr(data, indices, falling, np.zeros(4, u8), *counts, T)
    with pytest.raises(ValueError, match=r"^indptr falls from 4 to 2 between entries 1 and 2$"):
        screen.mito_mask_csr(data, indices, falling, np.zeros(4, u8), 0.5, np.zeros(3, u8), T)
    counts = out(3)
    with pytest.raises(ValueError, match=r"^indptr falls from 4 to 2 between entries 1 and 2$"):
        screen.screen_metrics_csc(data, indices, falling, np.zeros(3, u8), *counts, T)
    assert counts[1].tolist() == [0, 0, 0]


def test_family_keys(screen):
    keys = {f"{C_NAMES[d]}|{C_NAMES[i]}" for d in NUMERIC for i in INDEX}
    for name in ["screen_metrics_csr", "screen_metrics_csc", "mito_mask_csr", "mito_mask_csc"]:
        assert set(getattr(screen, name).__signatures__) == keys
    for name in ["malat1_mask_csr", "malat1_mask_csr_check", "malat1_mask_csr_scan"]:
        assert set(getattr(screen, name).__signatures__) == {"int", "long long"}
    mt = np.zeros(1, np.uint8)
    mt.flags.writeable = False
    with pytest.raises(ValueError):
        screen.mito_mask_csr(np.ones(1, np.float32), np.zeros(1, np.int32), np.array([0, 1], np.int32), mt, 0.5,
                             np.zeros(1, np.uint8), 1)
    with pytest.raises(OverflowError):
        screen.malat1_mask_csr(np.zeros(1, np.int32), np.array([0, 1], np.int32), 2**31, np.zeros(1, np.uint8), 1)


SUBPROCESS = textwrap.dedent(
    """
    import numpy as np, scipy.sparse as sp
    from vexor.{level} import screen as s
    rng = np.random.default_rng(3)
    m = sp.random(4000, 300, density=0.05, format="csr", random_state=rng)
    m.data = np.ceil(m.data * 30)
    data = m.data.astype(np.float32)
    c = m.tocsc()
    cdata = c.data.astype(np.float32)
    mt = (rng.random(300) < 0.1).astype(np.uint8)
    def run(T):
        out = []
        for fn, arrays in [(s.screen_metrics_csr, (data, m.indices, m.indptr)),
                           (s.screen_metrics_csc, (cdata, c.indices, c.indptr))]:
            o = [np.empty(4000, np.uint32), np.empty(4000, np.uint32), np.empty(4000, np.float32)]
            fn(*arrays, mt, *o, T)
            out += o
        for fn, arrays in [(s.mito_mask_csr, (data, m.indices, m.indptr)), (s.mito_mask_csc, (cdata, c.indices, c.indptr))]:
            o = np.empty(4000, np.uint8)
            fn(*arrays, mt, 0.1, o, T)
            out.append(o)
        for fn in (s.malat1_mask_csr, s.malat1_mask_csr_scan, s.malat1_mask_csr_check):
            o = np.empty(4000, np.uint8)
            r = fn(m.indices, m.indptr, 17, o, T)
            out += [o, np.array(r is None or r, dtype=np.uint8)]
        return b"".join(a.tobytes() for a in out)
    """
)


def test_thread_count_invariance_under_thread_limit(level):
    code = SUBPROCESS.format(level=level)
    assert_same_bytes_under_thread_limit(code)