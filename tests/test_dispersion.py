"""dispersion: per-gene mean, variance, stored-entry counts and clipped sums.

Every result is compared bit for bit with a reference written here: exact
integer sums (NumPy's wrapping uint64 arithmetic) and the output formulas
evaluated with fractions, rounded once where the formulas round once.
"""

import functools
import textwrap
from fractions import Fraction

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import THREAD_COUNTS, assert_same_bytes_under_thread_limit, load

NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX = [np.int32, np.int64]
C_NAMES = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long",
           np.float32: "float", np.float64: "double"}
M64 = 2**64


@pytest.fixture
def disp(level):
    return load(level, "dispersion")


# ---- references ---------------------------------------------------------------------------


@functools.lru_cache(maxsize=None)
def round_f32(x):
    """The single-precision number nearest to the rational x (ties to even)."""
    x = Fraction(x)
    guess = np.float32(float(x))
    best = None
    for c in (np.nextafter(guess, np.float32(-np.inf)), guess, np.nextafter(guess, np.float32(np.inf))):
        if not np.isfinite(c):
            continue
        err = abs(Fraction(float(c)) - x)
        key = (err, int(np.array(c).view(np.uint32)) & 1)
        if best is None or key < best[0]:
            best = (key, c)
    return np.float32(best[1])


def as_u64(data):
    """The unsigned 64-bit value of each count: signed integers sign-extended
    and taken as unsigned, floats truncated toward zero."""
    data = np.asarray(data)
    if data.dtype.kind == "f":
        return np.array([int(v) % M64 for v in data], dtype=np.uint64)
    if data.dtype.kind == "i":
        return data.astype(np.int64).view(np.uint64)
    return data.astype(np.uint64)


def visited_entries(indices, indptr, cells, num_cells):
    """Positions of the entries visited: the rows of the first num_cells cells,
    or every stored entry without a selection."""
    if cells is None or len(cells) == 0:
        return np.arange(len(indices))
    parts = [np.arange(indptr[c], indptr[c + 1]) for c in np.asarray(cells)[:num_cells]]
    return np.concatenate(parts).astype(np.int64) if parts else np.zeros(0, np.int64)


def gene_sums(data, indices, entries, num_genes):
    v = as_u64(data)[entries]
    g = np.asarray(indices)[entries].astype(np.int64)
    s1 = np.zeros(num_genes, np.uint64)
    s2 = np.zeros(num_genes, np.uint64)
    cnt = np.zeros(num_genes, np.uint32)
    with np.errstate(over="ignore"):
        np.add.at(s1, g, v)
        np.add.at(s2, g, v * v)
    np.add.at(cnt, g, np.uint32(1))
    return s1, s2, cnt


def mean_var_reference(s1, s2, num_cells):
    """mean = f32(S1) * (1 / f32(n)); var = f32(fma(n, S2, -(S1 * S1)) / (n (n - 1)))."""
    with np.errstate(divide="ignore", invalid="ignore"):
        inv_n = np.float32(1) / round_f32(num_cells)
        inv_pairs = np.float64(1) / np.float64(float((num_cells * (num_cells - 1)) % M64))
        mean = np.array([round_f32(int(a)) * inv_n for a in s1], dtype=np.float32)
        var = []
        for a, b in zip(s1, s2):
            da, db = float(int(a)), float(int(b))
            diff = float(Fraction(float(num_cells)) * Fraction(db) - Fraction(da * da))
            var.append(np.float32(np.float64(diff) * inv_pairs))
    return mean, np.array(var, dtype=np.float32)


def clipped_reference(data, indices, entries, num_genes, clip_val):
    """Per gene: unclipped sums, clipped count and the two fused outputs."""
    v = as_u64(data)[entries]
    g = np.asarray(indices)[entries].astype(np.int64)
    s1 = [0] * num_genes
    s2 = [0] * num_genes
    out = [0] * num_genes
    for val, gene in zip(v.tolist(), g.tolist()):
        if round_f32(val) > clip_val[gene]:
            out[gene] += 1
        else:
            s1[gene] = (s1[gene] + val) % M64
            s2[gene] = (s2[gene] + val * val) % M64
    total = np.zeros(num_genes, np.float32)
    squared = np.zeros(num_genes, np.float32)
    for j in range(num_genes):
        c = clip_val[j]
        n, a, b = round_f32(out[j]), round_f32(s1[j]), round_f32(s2[j])
        c2 = np.float32(c * c)
        if np.isfinite(c) and np.isfinite(c2):
            total[j] = round_f32(Fraction(float(n)) * Fraction(float(c)) + Fraction(float(a)))
            squared[j] = round_f32(Fraction(float(c2)) * Fraction(float(n)) + Fraction(float(b)))
        else:
            with np.errstate(invalid="ignore"):
                total[j] = np.float32(np.float64(n) * np.float64(c) + np.float64(a))
                squared[j] = np.float32(np.float64(c2) * np.float64(n) + np.float64(b))
    return total, squared


def same(a, b):
    """Bit-identical float32 arrays (NaNs included)."""
    return np.array_equal(np.asarray(a).view(np.uint32), np.asarray(b).view(np.uint32))


# ---- test data ----------------------------------------------------------------------------------


def count_matrix(dtype, index_dtype, n_rows=48, n_cols=21, seed=3):
    """A CSR matrix with stored zeros, values below 1 (floats), values whose
    square wraps modulo 2^64 (64-bit types) and negative values (signed)."""
    rng = np.random.default_rng(seed)
    dense = rng.integers(0, 12, size=(n_rows, n_cols)).astype(np.float64)
    dense[rng.random((n_rows, n_cols)) < 0.55] = 0
    m = sp.csr_matrix(dense)
    m.data[::7] = 0  # stored zeros
    data = m.data.astype(np.float64)
    if np.dtype(dtype).kind == "f":
        data = data + rng.choice([0.0, 0.25, 0.7, 0.99], size=data.size)
        data[::11] = 0.7
        data = data.astype(dtype)
    else:
        data = data.astype(np.int64)
        if np.dtype(dtype).itemsize == 8:
            data[3] = 2**32 + 5
            data[9] = 2**40 + 1
        if np.dtype(dtype).kind == "i":
            data[5] = -3
        data = data.astype(dtype)
    return data, m.indices.astype(index_dtype), m.indptr.astype(index_dtype), (n_rows, n_cols)


def csc_of(data, indices, indptr, shape):
    m = sp.csr_matrix((data, indices, indptr), shape=shape).tocsc()
    return m.data.astype(data.dtype), m.indices.astype(indices.dtype), m.indptr.astype(indices.dtype)


SELECTIONS = {
    "none": None,
    "empty": np.zeros(0, np.int64),
    "list": np.array([5, 0, 7, 7, 30, 2, 47, 11, 3, 3, 19, 40, 1, 8, 8, 8, 22, 9], np.int64),
}


def run_mean_var_csr(disp, data, indices, indptr, cells, num_cells, num_genes, T, fill=np.nan, extra=0):
    mean = np.full(num_genes + extra, fill, np.float32)
    var = np.full(num_genes + extra, fill, np.float32)
    cnt = np.full(num_genes + extra, 77, np.uint32)
    assert disp.gene_mean_and_variance_csr(data, indices, indptr, cells, num_cells, num_genes, mean, var, cnt, T) is None
    return mean, var, cnt


# ---- gene_mean_and_variance_csr / _csc -------------------------------------------------------


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("dtype", NUMERIC)
def test_mean_var_every_variant_against_reference(disp, dtype, index_dtype):
    data, indices, indptr, (rows, genes) = count_matrix(dtype, index_dtype)
    for name, cells in SELECTIONS.items():
        num_cells = 15 if name == "list" else rows  # entries beyond num_cells are ignored
        entries = visited_entries(indices, indptr, cells, num_cells)
        s1, s2, cnt = gene_sums(data, indices, entries, genes)
        ref_mean, ref_var = mean_var_reference(s1, s2, num_cells)
        for T in THREAD_COUNTS:
            mean, var, got_cnt = run_mean_var_csr(disp, data, indices, indptr, cells, num_cells, genes, T)
            assert same(mean, ref_mean), (name, T)
            assert same(var, ref_var), (name, T)
            assert np.array_equal(got_cnt, cnt), (name, T)


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("dtype", NUMERIC)
def test_mean_var_csc_with_mask_equals_csr_with_cell_list(disp, dtype, index_dtype):
    data, indices, indptr, (rows, genes) = count_matrix(dtype, index_dtype, seed=11)
    cd, ci, cp = csc_of(data, indices, indptr, (rows, genes))
    rng = np.random.default_rng(1)
    mask = (rng.random(rows) < 0.6).astype(np.uint8) * rng.integers(1, 256, rows).astype(np.uint8)
    cells = np.flatnonzero(mask).astype(np.int64)
    for csc_mask, csr_cells, n in [(mask, cells, len(cells)), (None, None, rows), (np.zeros(0, np.int8), None, rows)]:
        want = run_mean_var_csr(disp, data, indices, indptr, csr_cells, n, genes, 1)
        entries = visited_entries(indices, indptr, csr_cells, n)
        s1, s2, cnt = gene_sums(data, indices, entries, genes)
        ref_mean, ref_var = mean_var_reference(s1, s2, n)
        assert same(want[0], ref_mean) and same(want[1], ref_var) and np.array_equal(want[2], cnt)
        for T in THREAD_COUNTS:
            mean = np.full(genes, np.nan, np.float32)
            var = np.full(genes, np.nan, np.float32)
            nz = np.full(genes, 77, np.uint32)
            disp.gene_mean_and_variance_csc(cd, ci, cp, csc_mask, n, genes, mean, var, nz, T)
            assert same(mean, want[0]) and same(var, want[1]) and np.array_equal(nz, want[2]), T


@pytest.mark.parametrize("stored_zero, count", [(False, 1), (True, 2)])
def test_mean_var_worked_example(disp, stored_zero, count):
    # one cell with 3 and one with 0 out of two cells: mean 1.5, var 4.5
    data = np.array([3.0, 0.0] if stored_zero else [3.0], np.float32)
    indices = np.zeros(len(data), np.int32)
    indptr = np.array([0, 1, len(data)], np.int32)
    for T in (1, 2):
        mean, var, cnt = run_mean_var_csr(disp, data, indices, indptr, None, 2, 1, T)
        assert (mean[0], var[0], cnt[0]) == (1.5, 4.5, count)
        m2, v2, c2 = np.zeros(1, np.float32), np.zeros(1, np.float32), np.zeros(1, np.uint32)
        disp.gene_mean_and_variance_csc(data, np.arange(len(data), dtype=np.int32),
                                        np.array([0, len(data)], np.int32), None, 2, 1, m2, v2, c2, T)
        assert (m2[0], v2[0], c2[0]) == (1.5, 4.5, count)


def test_mean_var_duplicates_and_untouched_genes(disp):
    # cell 0 holds gene 1 twice; cell 1 is selected twice; gene 2 has no entry
    data = np.array([2, 3, 4, 5], np.int64)
    indices = np.array([1, 1, 0, 3], np.int32)
    indptr = np.array([0, 2, 4], np.int32)
    cells = np.array([0, 1, 1, 0, 1], np.int64)
    for T in (1, 3):
        mean, var, cnt = run_mean_var_csr(disp, data, indices, indptr, cells, 4, 4, T)
        # gene 1: values 2, 3 twice (cell 0 twice) -> S1 = 10, S2 = 26 over four cells
        assert cnt.tolist() == [2, 4, 0, 2]
        assert mean[1] == np.float32(10) * (np.float32(1) / np.float32(4))
        assert var[1] == np.float32((4 * 26 - 100) / 12)
        assert (mean[2], var[2]) == (0, 0)


@pytest.mark.parametrize("dtype", NUMERIC)
def test_fused_operations_round_once(disp, dtype):
    # A constant gene with large counts: n S2 and S1^2 nearly cancel, so the
    # single rounding of n S2 - round(S1^2) shows in the variance.
    v = 2**26 + 1 if dtype != np.float32 else 2**24 - 1
    data = np.full(3, v, dtype)
    mean, var, _ = run_mean_var_csr(disp, data, np.zeros(3, np.int32), np.arange(4, dtype=np.int32), None, 3, 1, 1)
    s1, s2 = 3 * v, 3 * v * v
    ref_mean, ref_var = mean_var_reference(np.array([s1], np.uint64), np.array([s2], np.uint64), 3)
    assert same(mean, ref_mean) and same(var, ref_var)
    if dtype != np.float32:
        unfused = np.float32((3.0 * float(s2) - float(s1) * float(s1)) * (1.0 / 6))
        assert var[0] != unfused
    # Five clipped entries and unclipped 35, 20, 33 at clip value 39.579...:
    # both outputs differ from their unfused evaluations.
    clip = np.array([39.579036712646484], np.float32)
    data = np.array([35, 20, 33, 40, 41, 50, 60, 99], dtype)
    for T in (1, 4):
        total, squared = run_clipped_csr(disp, data, np.zeros(8, np.int64), np.arange(9, dtype=np.int64), 8, 1, None,
                                         clip, T)
        assert total[0] == round_f32(Fraction(5) * Fraction(float(clip[0])) + 88)
        assert squared[0] == round_f32(Fraction(float(clip[0] * clip[0])) * 5 + 35**2 + 20**2 + 33**2)
        assert total[0] != np.float32(np.float32(5) * clip[0]) + np.float32(88)
        assert squared[0] != np.float32(clip[0] * clip[0] * np.float32(5)) + np.float32(35**2 + 20**2 + 33**2)


@pytest.mark.parametrize("num_cells", [0, 1])
def test_mean_var_too_few_cells_give_non_finite(disp, num_cells):
    data = np.array([4.0], np.float64)
    indices = np.array([1], np.int32)
    mean, var, _ = run_mean_var_csr(disp, data, indices, np.array([0, 1], np.int32), None, num_cells, 2, 1)
    s1, s2, _ = gene_sums(data, indices, np.arange(1), 2)
    ref_mean, ref_var = mean_var_reference(s1, s2, num_cells)
    assert same(mean, ref_mean) and same(var, ref_var)
    assert np.isnan(var[0]) and not np.isfinite(var[1])


def test_mean_var_nonzero_count_tail_and_zero_genes(disp):
    data, indices, indptr = np.zeros(0, np.float32), np.zeros(0, np.int32), np.array([0, 0, 0, 0], np.int32)
    # the serial path zeroes the whole of nonzero_count, the parallel path only the genes
    _, _, cnt = run_mean_var_csr(disp, np.ones(2, np.float32), np.array([0, 1], np.int32), np.array([0, 2], np.int32),
                                 None, 1, 2, 1, extra=3)
    assert cnt.tolist() == [1, 1, 0, 0, 0]
    mean, var, cnt = run_mean_var_csr(disp, np.ones(2, np.float32), np.array([0, 1], np.int32),
                                      np.array([0, 2], np.int32), None, 2, 2, 2, fill=9, extra=3)
    assert cnt.tolist() == [1, 1, 77, 77, 77] and mean[2:].tolist() == [9, 9, 9]
    # no genes: serial path raises, parallel path returns and writes nothing
    cells = np.array([0, 1, 2], np.int64)
    with pytest.raises(ValueError, match="null pointer"):
        run_mean_var_csr(disp, data, indices, indptr, cells, 3, 0, 1)
    mean, var, cnt = run_mean_var_csr(disp, data, indices, indptr, cells, 3, 0, 4, extra=2)
    assert cnt.tolist() == [77, 77]
    with pytest.raises(ValueError, match="null pointer"):
        disp.gene_mean_and_variance_csc(data, indices, np.array([0], np.int32), None, 3, 0, mean, var, cnt, 4)


def test_mean_var_csc_extra_outputs_and_empty_genes(disp):
    # genes 1 and 2 are empty; offsets that fall would let genes share entries
    data = np.array([1, 2, 3], np.uint32)
    indices = np.array([0, 1, 2], np.int64)
    for T in (1, 3):
        mean, var, cnt = np.full(5, 9, np.float32), np.full(5, 9, np.float32), np.full(5, 9, np.uint32)
        disp.gene_mean_and_variance_csc(data, indices, np.array([0, 3, 3, 3], np.int64), None, 3, 3, mean, var,
                                        cnt, T)
        assert cnt.tolist() == [3, 0, 0, 9, 9]
        assert mean.tolist() == [2, 0, 0, 9, 9] and var.tolist() == [1, 0, 0, 9, 9]
        mean, var, cnt = np.full(5, 9, np.float32), np.full(5, 9, np.float32), np.full(5, 9, np.uint32)
        with pytest.raises(ValueError, match=r"^indptr falls from 3 to 1 between entries 1 and 2$"):
            disp.gene_mean_and_variance_csc(data, indices, np.array([0, 3, 1, 3], np.int64), None, 3, 3, mean, var,
                                            cnt, T)
        assert (cnt == 9).all() and (mean == 9).all()


@pytest.mark.parametrize("T", [1, 3])
def test_falling_offsets_are_refused(disp, T):
    # Rows 0 and 2 would share entries 2 and 3, counted twice.
    data = np.arange(1, 7, dtype=np.uint32)
    indices = np.array([0, 1, 2, 0, 1, 2], np.int64)
    indptr = np.array([0, 4, 2, 6], np.int64)
    clip = np.full(3, 100, np.float32)
    message = r"^indptr falls from 4 to 2 between entries 1 and 2$"
    outputs = [np.full(3, 7, np.float32) for _ in range(2)]
    with pytest.raises(ValueError, match=message):
        disp.clipped_sum_csr(data, indices, indptr, 3, 3, None, clip, *outputs, T)
    with pytest.raises(ValueError, match=message):
        disp.clipped_sum_csr(data, indices, indptr, 3, 3, np.array([2, 1, 0], np.int64), clip, *outputs, T)
    with pytest.raises(ValueError, match=message):
        disp.clipped_sum_csc(data, indices, indptr, None, clip, *outputs, T)
    assert all((o == 7).all() for o in outputs)
    mean, var, cnt = np.full(3, 9, np.float32), np.full(3, 9, np.float32), np.full(3, 9, np.uint32)
    with pytest.raises(ValueError, match=message):
        disp.gene_mean_and_variance_csr(data, indices, indptr, np.array([0, 1, 2], np.int64), 3, 3, mean, var, cnt, T)
    assert (cnt == 9).all()


# ---- clipped sums ------------------------------------------------------------------------------------


def run_clipped_csr(disp, data, indices, indptr, num_cells, num_genes, cells, clip, T, extra=0):
    total = np.full(num_genes + extra, 7, np.float32)
    squared = np.full(num_genes + extra, 7, np.float32)
    assert disp.clipped_sum_csr(data, indices, indptr, num_cells, num_genes, cells, clip, total, squared, T) is None
    return total, squared


def run_clipped_csc(disp, data, indices, indptr, mask, clip, T, extra=0):
    genes = len(indptr) - 1
    total = np.full(genes + extra, 7, np.float32)
    squared = np.full(genes + extra, 7, np.float32)
    assert disp.clipped_sum_csc(data, indices, indptr, mask, clip, total, squared, T) is None
    return total, squared


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("dtype", NUMERIC)
def test_clipped_every_variant_against_reference(disp, dtype, index_dtype):
    data, indices, indptr, (rows, genes) = count_matrix(dtype, index_dtype, seed=5)
    clip = np.random.default_rng(2).choice([0.5, 2.0, 3.0, 5.5, 7.0, 10.0, 1e12], genes).astype(np.float32)
    clip[0] = -1.0  # every entry clipped, stored zeros included
    cd, ci, cp = csc_of(data, indices, indptr, (rows, genes))
    mask = np.zeros(rows, np.bool_)
    mask[SELECTIONS["list"][:15]] = True
    for name, cells in SELECTIONS.items():
        num_cells = 15 if name == "list" else rows
        entries = visited_entries(indices, indptr, cells, num_cells)
        ref = clipped_reference(data, indices, entries, genes, clip)
        for T in THREAD_COUNTS:
            got = run_clipped_csr(disp, data, indices, indptr, num_cells, genes, cells, clip, T)
            assert same(got[0], ref[0]) and same(got[1], ref[1]), (name, T)
    # CSC with a mask equals CSR with the same cells listed once each
    cells = np.flatnonzero(mask).astype(np.int64)
    want = run_clipped_csr(disp, data, indices, indptr, len(cells), genes, cells, clip, 1)
    want_all = run_clipped_csr(disp, data, indices, indptr, rows, genes, None, clip, 1)
    for T in THREAD_COUNTS:
        got = run_clipped_csc(disp, cd, ci, cp, mask.view(np.int8), clip, T)
        assert same(got[0], want[0]) and same(got[1], want[1]), T
        for empty in (None, np.zeros(0, np.uint8)):
            got = run_clipped_csc(disp, cd, ci, cp, empty, clip, T)
            assert same(got[0], want_all[0]) and same(got[1], want_all[1]), T


def test_clipped_worked_example(disp):
    # values 3.9, 6.2, 5.5 truncate to 3, 6, 5; only 6 exceeds 5.5
    data = np.array([3.9, 6.2, 5.5], np.float32)
    clip = np.array([5.5], np.float32)
    for T in (1, 3):
        total, squared = run_clipped_csr(disp, data, np.zeros(3, np.int32), np.arange(4, dtype=np.int32), 3, 1, None,
                                         clip, T)
        assert (total[0], squared[0]) == (13.5, 64.25)
        total, squared = run_clipped_csc(disp, data, np.arange(3, dtype=np.int32), np.array([0, 3], np.int32), None,
                                         clip, T)
        assert (total[0], squared[0]) == (13.5, 64.25)


def test_clipped_equal_negative_and_infinite_clip_values(disp):
    # gene 0: 7 with clip 7 is kept; gene 1: -2 (int32) becomes 2^64 - 2 and is
    # clipped; gene 2: no entries, finite clip -> 0; gene 3: none, inf -> NaN
    data = np.array([7, -2], np.int32)
    indices = np.array([0, 1], np.int32)
    indptr = np.array([0, 1, 2], np.int32)
    clip = np.array([7.0, 3.0, 1.0, np.inf], np.float32)
    for T in (1, 2):
        total, squared = run_clipped_csr(disp, data, indices, indptr, 2, 4, None, clip, T, extra=2)
        assert total[:3].tolist() == [7, 3, 0] and squared[:3].tolist() == [49, 9, 0]
        assert np.isnan(total[3]) and np.isnan(squared[3])
        assert total[4:].tolist() == [7, 7]  # entries beyond the genes are left alone


def test_clipped_selection_duplicates_and_mask_bytes(disp):
    data = np.array([1, 2, 3], np.uint64)
    indices = np.array([0, 0, 1], np.int64)
    indptr = np.array([0, 1, 2, 3], np.int64)
    clip = np.full(2, 100, np.float32)
    cells = np.array([1, 1, 0, 2, 2], np.int64)
    for T in (1, 4):
        total, squared = run_clipped_csr(disp, data, indices, indptr, 4, 2, cells, clip, T)
        assert total.tolist() == [5, 3] and squared.tolist() == [9, 9]  # cell 1 twice, cell 2 once
    # CSC: cells with a zero mask byte contribute nothing, not even to the clipped count
    cd, ci, cp = csc_of(data, indices, indptr, (3, 2))
    small = np.full(2, 0.5, np.float32)
    total, squared = run_clipped_csc(disp, cd, ci, cp, np.array([0, 255, 0], np.uint8), small, 2)
    assert total.tolist() == [0.5, 0] and squared.tolist() == [0.25, 0]


def test_clipped_no_genes(disp):
    empty_f, empty_i = np.zeros(0, np.float32), np.zeros(0, np.int32)
    indptr = np.zeros(4, np.int32)
    with pytest.raises(ValueError, match="null pointer"):
        run_clipped_csr(disp, empty_f, empty_i, indptr, 3, 0, None, empty_f, 1)
    total, _ = run_clipped_csr(disp, empty_f, empty_i, indptr, 3, 0, None, empty_f, 2, extra=1)
    assert total.tolist() == [7]
    for T in (0, 1, 5):
        with pytest.raises(ValueError, match="null pointer"):
            run_clipped_csc(disp, empty_f, empty_i, np.zeros(1, np.int32), None, empty_f, T)


# ---- checks of sizes and index values ------------------------------------------------------------


def test_length_checks(disp):
    f32, i32, i64, u32 = np.float32, np.int32, np.int64, np.uint32
    data, indices, indptr = np.ones(4, f32), np.array([0, 1, 2, 0], i32), np.array([0, 2, 4], i32)
    z = lambda n, t=f32: np.zeros(n, t)  # noqa: E731
    mv = disp.gene_mean_and_variance_csr
    cases = [
        (lambda: mv(data[:3], indices, indptr, None, 2, 3, z(3), z(3), z(3, u32), 1), "data has 3 entries"),
        (lambda: mv(data, indices, indptr, None, 2, 3, z(2), z(3), z(3, u32), 2), "mean has 2 entries"),
        (lambda: mv(data, indices, indptr, None, 2, 3, z(3), z(2), z(3, u32), 1), "var has 2 entries"),
        (lambda: mv(data, indices, indptr, None, 2, 3, z(3), z(3), z(2, u32), 1), "nonzero_count has 2 entries"),
        (lambda: mv(data, indices, indptr, np.array([0], i64), 2, 3, z(3), z(3), z(3, u32), 1),
         "cell_indices has 1 entries but num_cells is 2"),
        (lambda: disp.gene_mean_and_variance_csc(data, indices, indptr, None, 2, 3, z(3), z(3), z(3, u32), 2),
         "indptr has 3 entries but num_dataset_genes \\+ 1 is 4"),
        (lambda: disp.clipped_sum_csr(data, indices, indptr, 2, 3, None, z(2), z(3), z(3), 1),
         "clip_val has 2 entries"),
        (lambda: disp.clipped_sum_csr(data, indices, indptr, 3, 3, None, z(3), z(3), z(3), 1),
         "num_cells is 3 but indptr has 3 entries \\(2 rows\\)"),
        (lambda: disp.clipped_sum_csr(data, indices, indptr, 2, 3, None, z(3), z(3), z(2), 2),
         "squared_batch_counts_sum has 2 entries"),
        (lambda: disp.clipped_sum_csc(data, indices, np.array([0, 2, 4], i32), None, z(1), z(2), z(2), 1),
         "clip_val has 1 entries"),
        (lambda: disp.clipped_sum_csc(data, indices, z(0, i32), None, z(1), z(2), z(2), 1), "indptr has 0 entries"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


@pytest.mark.parametrize("T", [1, 2, 8])
def test_index_values_outside_the_arrays_raise(disp, T):
    f32, i32, i64, u32 = np.float32, np.int32, np.int64, np.uint32
    data = np.ones(6, f32)
    indices = np.array([0, 1, 2, 0, 1, 3], i32)  # gene 3 of three
    indptr = np.array([0, 2, 4, 6], i32)
    mean, var, cnt = np.full(3, 5, f32), np.full(3, 5, f32), np.full(3, 5, u32)
    out = lambda: (mean.copy(), var.copy(), cnt.copy())  # noqa: E731
    with pytest.raises(ValueError, match=r"indices\[5\] is 3, not below num_dataset_genes \(3\)"):
        disp.gene_mean_and_variance_csr(data, indices, indptr, None, 3, 3, *out(), T)
    with pytest.raises(ValueError, match=r"indices\[5\] is 3, not below num_dataset_genes \(3\)"):
        disp.gene_mean_and_variance_csr(data, indices, indptr, np.array([1, 2, 0], i64), 3, 3, *out(), T)
    with pytest.raises(ValueError, match=r"cell_indices\[1\] is 3, not a row"):
        disp.gene_mean_and_variance_csr(data, indices, indptr, np.array([0, 3, -1], i64), 3, 3, *out(), T)
    with pytest.raises(ValueError, match="row 1 spans entries 2 to 9"):
        disp.gene_mean_and_variance_csr(data, indices, np.array([0, 2, 9, 9], i32), np.array([0, 1], i64), 2, 3,
                                        *out(), T)
    with pytest.raises(ValueError, match=r"indices\[5\] is 3, not below num_dataset_genes"):
        disp.clipped_sum_csr(data, indices, indptr, 3, 3, None, np.ones(3, f32), mean.copy(), var.copy(), T)
    with pytest.raises(ValueError, match=r"cell_indices\[0\] is -5"):
        disp.clipped_sum_csr(data, indices, indptr, 2, 4, np.array([-5, 0], i64), np.ones(4, f32), np.ones(4, f32),
                             np.ones(4, f32), T)
    # the outputs were not touched
    assert mean.tolist() == [5, 5, 5] and cnt.tolist() == [5, 5, 5]
    # CSC: cell numbers index the mask
    csc_indptr = np.array([0, 2, 4, 6], i32)
    cells = np.array([0, 1, 0, 2, 1, 4], i32)
    with pytest.raises(ValueError, match=r"indices\[5\] is 4, not below the length of cell_mask \(3\)"):
        disp.gene_mean_and_variance_csc(data, cells, csc_indptr, np.ones(3, np.uint8), 3, 3, *out(), T)
    with pytest.raises(ValueError, match=r"indices\[5\] is 4, not below the length of cell_mask \(3\)"):
        disp.clipped_sum_csc(data, cells, csc_indptr, np.ones(3, np.bool_), np.ones(3, f32), np.ones(3, f32),
                             np.ones(3, f32), T)
    with pytest.raises(ValueError, match="gene 2 spans entries 4 to 7"):
        disp.clipped_sum_csc(data, cells, np.array([0, 2, 4, 7], i32), None, np.ones(3, f32), np.ones(3, f32),
                             np.ones(3, f32), T)
    # without a mask the cell numbers are not read at all
    disp.gene_mean_and_variance_csc(data, cells, csc_indptr, None, 3, 3, *out(), T)


def test_family_keys_and_dispatch(disp):
    keys = {f"{C_NAMES[d]}|{C_NAMES[i]}" for d in NUMERIC for i in INDEX}
    for name in ["gene_mean_and_variance_csr", "gene_mean_and_variance_csc", "clipped_sum_csr", "clipped_sum_csc"]:
        assert set(getattr(disp, name).__signatures__) == keys
    with pytest.raises(TypeError, match="No matching signature found"):
        disp.clipped_sum_csc(np.ones(1, np.int16), np.zeros(1, np.int32), np.array([0, 1], np.int32), None,
                             np.ones(1, np.float32), np.ones(1, np.float32), np.ones(1, np.float32), 1)
    mask = np.ones(1, np.uint8)
    mask.flags.writeable = False
    with pytest.raises(ValueError):
        disp.gene_mean_and_variance_csc(np.ones(1, np.float32), np.zeros(1, np.int32), np.array([0, 1], np.int32),
                                        mask, 1, 1, np.ones(1, np.float32), np.ones(1, np.float32),
                                        np.ones(1, np.uint32), 1)


SUBPROCESS = textwrap.dedent(
    """
    import numpy as np, scipy.sparse as sp
    from vexor.{level} import dispersion as d
    rng = np.random.default_rng(7)
    m = sp.random(3000, 400, density=0.05, format="csr", random_state=rng)
    m.data = np.ceil(m.data * 50).astype(np.float32)
    data, indices, indptr = m.data.astype(np.float32), m.indices, m.indptr
    c = m.tocsc()
    cells = rng.choice(3000, 1700).astype(np.int64)
    mask = (rng.random(3000) < 0.5).astype(np.uint8)
    clip = rng.uniform(1, 40, 400).astype(np.float32)
    def run(T):
        out = []
        for sel in (None, cells):
            mv = [np.empty(400, np.float32), np.empty(400, np.float32), np.empty(400, np.uint32)]
            d.gene_mean_and_variance_csr(data, indices, indptr, sel, 3000 if sel is None else 1700, 400, *mv, T)
            cs = [np.empty(400, np.float32), np.empty(400, np.float32)]
            d.clipped_sum_csr(data, indices, indptr, 3000 if sel is None else 1700, 400, sel, clip, *cs, T)
            out += mv + cs
        mv = [np.empty(400, np.float32), np.empty(400, np.float32), np.empty(400, np.uint32)]
        d.gene_mean_and_variance_csc(c.data, c.indices, c.indptr, mask, int(mask.sum()), 400, *mv, T)
        cs = [np.empty(400, np.float32), np.empty(400, np.float32)]
        d.clipped_sum_csc(c.data, c.indices, c.indptr, mask, clip, *cs, T)
        return b"".join(a.tobytes() for a in out + mv + cs)
    """
)


def test_thread_count_invariance_under_thread_limit(level):
    code = SUBPROCESS.format(level=level)
    assert_same_bytes_under_thread_limit(code)