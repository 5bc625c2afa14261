"""groupstats: per-group stored-entry counts, float64 totals and uint32 sums
over CSR and CSC matrices.

The references are scipy.sparse products with one-hot group indicators: a
groups x cells matrix P (an entry per listing of a cell in a group), the
count matrix X (with its stored zeros and duplicate entries) and, for gene
subsets, a genes x output-columns matrix M: counts are P @ ones(X) @ M,
totals P @ X @ M, sums P @ addend(X) modulo 2^32. All values are chosen so
that the float64 sums are exact.
"""

import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import assert_same_bytes_under_thread_limit, load, run_python

NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX = [np.int32, np.int64]
C_NAMES = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long",
           np.float32: "float", np.float64: "double"}
N_ROWS, N_COLS, N_GROUPS = 40, 17, 5
SENTINEL = 0xDEADBEEF


@pytest.fixture
def gs(level):
    return load(level, "groupstats")


def threads_for(groups):
    """Every path: serial (0 for most, 1), one team over the groups, more
    threads than groups (per-thread path for the CSR counts), far more."""
    return [0, 1, groups, groups + 1, 8, 1000]


# ---- data ---------------------------------------------------------------------------------------


def count_matrix(dtype, index_dtype, seed=0, n_rows=N_ROWS, n_cols=N_COLS):
    """CSR arrays with unsorted and duplicate column indices within rows,
    stored zeros, empty rows, and per type: fractions (floats), -1 (signed),
    values of 2^32 and more (64-bit)."""
    rng = np.random.default_rng(seed)
    indices, indptr = [], [0]
    for r in range(n_rows):
        k = 0 if r % 9 == 4 else int(rng.integers(1, 9))
        indices.extend(rng.integers(0, n_cols, k).tolist())  # duplicates happen
        indptr.append(len(indices))
    nnz = len(indices)
    values = rng.integers(0, 10, nnz).astype(np.float64)
    values[::6] = 0  # stored zeros
    kind = np.dtype(dtype).kind
    if kind == "f":
        values = values + rng.choice([0.0, 0.25, 0.5, 0.75], nnz)
        data = values.astype(dtype)
    else:
        data = values.astype(np.int64)
        if np.dtype(dtype).itemsize == 8:
            data[3] = 2**32 + 5
            data[10] = 2**40 + 3
        if kind == "i":
            data[5] = -1
            data[7] = -3
        data = data.astype(dtype)
    return data, np.array(indices, index_dtype), np.array(indptr, index_dtype)


def csr_groups(seed=1, n_rows=N_ROWS):
    """Runs of rows: a row listed twice in one group and in several groups,
    an empty group, rows listed nowhere."""
    rng = np.random.default_rng(seed)
    group_indices = rng.integers(0, n_rows - 5, 60).astype(np.uint32)  # the last rows never listed
    group_indices[1] = group_indices[0]
    group_ends = np.array([12, 12, 30, 41, 60], np.uint32)
    return group_indices, group_ends


def csc_group_map(seed=2, n_rows=N_ROWS, missing=True):
    rng = np.random.default_rng(seed)
    m = rng.integers(-1 if missing else 0, N_GROUPS - 1, n_rows).astype(np.int32)  # group 4 gets nothing
    return m


def csr_gene_map(n_cols=N_COLS):
    """Gene -> output column (6 of them) or -1."""
    m = np.full(n_cols, -1, np.int32)
    m[[3, 0, 9, 16, 7, 12]] = np.arange(6)
    return m


CSC_GENE_MAP = np.array([4, 0, 16, 4, 9, 11], np.uint32)  # a column listed twice


def matrix(values, indices, indptr, n_rows=N_ROWS, n_cols=N_COLS):
    return sp.csr_matrix((np.asarray(values, np.float64), indices, indptr), shape=(n_rows, n_cols))


def addends(data):
    """The unsigned 32-bit addend of each value: low 32 bits of integers,
    floats truncated toward zero."""
    if data.dtype.kind == "f":
        return np.trunc(data.astype(np.float64)) % 2**32
    return (data.astype(np.int64).view(np.uint64) & np.uint64(0xFFFFFFFF)).astype(np.float64)


def run_indicator(group_indices, group_ends, n_rows=N_ROWS):
    rows, cols, start = [], [], 0
    for g, end in enumerate(group_ends):
        for p in range(start, end):  # empty when the run ends before it starts
            rows.append(g)
            cols.append(int(group_indices[p]))
        start = end
    return sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(len(group_ends), n_rows))


def map_indicator(group_map, out_rows):
    cells = np.flatnonzero(group_map >= 0)
    return sp.csr_matrix((np.ones(len(cells)), (group_map[cells], cells)), shape=(out_rows, len(group_map)))


def column_selector(out_cols, sources, n_cols=N_COLS):
    """n_cols x len(out_cols) matrix sending matrix column sources[i] to out_cols[i]."""
    return sp.csr_matrix((np.ones(len(sources)), (sources, out_cols)), shape=(n_cols, max(out_cols, default=-1) + 1))


def dense(m, dtype):
    return np.asarray(m.toarray()).astype(dtype)


def as_uint32(x):
    return (np.round(np.asarray(x)).astype(np.int64) % 2**32).astype(np.uint32)


# ---- CSR counts and totals -----------------------------------------------------------------------


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("dtype", NUMERIC)
def test_csr_counts_totals_and_sums_every_variant(gs, dtype, index_dtype):
    data, indices, indptr = count_matrix(dtype, index_dtype)
    gi, ge = csr_groups()
    P = run_indicator(gi, ge)
    ones = matrix(np.ones(len(indices)), indices, indptr)
    gene_map = csr_gene_map()
    sources = np.flatnonzero(gene_map >= 0)
    M = column_selector(gene_map[sources], sources)
    ref_nnz = dense(P @ ones, np.uint32)
    ref_sub = dense(P @ ones @ M, np.uint32)
    ref_total = dense(P @ matrix(data.astype(np.float64), indices, indptr) @ M, np.float64)
    ref_sum = as_uint32(dense(P @ matrix(addends(data), indices, indptr), np.float64))
    extra = 2  # rows beyond the groups keep their contents
    for T in threads_for(N_GROUPS):
        if dtype == np.int32:  # the count functions have no data: once per index type
            nnz = np.full((N_GROUPS + extra, N_COLS), SENTINEL, np.uint32)
            assert gs.groupby_getnnz_csr(indices, indptr, gi, ge, nnz, T) is None
            assert np.array_equal(nnz[:N_GROUPS], ref_nnz), T
            assert (nnz[N_GROUPS:] == SENTINEL).all()
            sub = np.full((N_GROUPS + extra, 6), SENTINEL, np.uint32)
            gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, gi, ge, gene_map, sub, T)
            assert np.array_equal(sub[:N_GROUPS], ref_sub), T
            assert (sub[N_GROUPS:] == SENTINEL).all()
        sub = np.full((N_GROUPS + extra, 6), SENTINEL, np.uint32)
        total = np.full((N_GROUPS + extra, 6), np.nan)
        gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, gi, ge, gene_map, sub, total, T)
        assert np.array_equal(sub[:N_GROUPS], ref_sub), T
        assert np.array_equal(total[:N_GROUPS], ref_total), T
        assert (sub[N_GROUPS:] == SENTINEL).all() and np.isnan(total[N_GROUPS:]).all()
        result = np.full((N_GROUPS + extra, N_COLS), SENTINEL, np.uint32)
        assert gs.groupby_sum_csr(data, indices, indptr, gi, ge, result, T) is None
        assert np.array_equal(result[:N_GROUPS], ref_sum), T
        assert (result[N_GROUPS:] == SENTINEL).all()
    assert not ref_nnz[1].any()  # the empty group


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("dtype", NUMERIC)
@pytest.mark.parametrize("missing", [True, False])
def test_csc_counts_totals_and_sums_every_variant(gs, dtype, index_dtype, missing):
    data, indices, indptr = count_matrix(dtype, index_dtype, seed=5)
    # the CSC form of the same entries (duplicates and stored zeros kept):
    # convert entry numbers, then gather the values of the given type
    csc = sp.csr_matrix((np.arange(1, len(data) + 1, dtype=np.float64), indices, indptr),
                        shape=(N_ROWS, N_COLS)).tocsc()
    order = csc.data.astype(np.int64) - 1  # the CSR position of each CSC entry
    cd, ci, cp = data[order], csc.indices.astype(index_dtype), csc.indptr.astype(index_dtype)
    group_map = csc_group_map(missing=missing)
    out_rows = N_GROUPS + 1  # group 4 and row 5 receive nothing and end as zeros
    P = map_indicator(group_map, out_rows)
    ones = matrix(np.ones(len(indices)), indices, indptr)
    M = column_selector(np.arange(len(CSC_GENE_MAP)), CSC_GENE_MAP)
    ref_nnz = dense(P @ ones, np.uint32)
    ref_sub = dense(P @ ones @ M, np.uint32)
    ref_total = dense(P @ matrix(data.astype(np.float64), indices, indptr) @ M, np.float64)
    ref_sum = as_uint32(dense(P @ matrix(addends(data), indices, indptr), np.float64))
    for T in threads_for(N_COLS)[:4] + [3, 8, 1000]:
        if dtype == np.int32:
            nnz = np.full((out_rows, N_COLS), SENTINEL, np.uint32)
            assert gs.groupby_getnnz_csc(ci, cp, group_map, missing, nnz, T) is None
            assert np.array_equal(nnz, ref_nnz), T
            sub = np.full((out_rows, 6), SENTINEL, np.uint32)
            gs.groupby_getnnz_csc_for_gene_subset(ci, cp, group_map, CSC_GENE_MAP, missing, sub, T)
            assert np.array_equal(sub, ref_sub), T
        sub = np.full((out_rows, 6), SENTINEL, np.uint32)
        total = np.full((out_rows, 6), np.nan)
        gs.groupby_getnnz_and_total_csc_for_gene_subset(cd, ci, cp, group_map, CSC_GENE_MAP, missing, sub, total, T)
        assert np.array_equal(sub, ref_sub) and np.array_equal(total, ref_total), T
        result = np.full((out_rows, N_COLS), SENTINEL, np.uint32)
        assert gs.groupby_sum_csc(cd, ci, cp, group_map, missing, result, T) is None
        assert np.array_equal(result, ref_sum), T
    assert not ref_nnz[N_GROUPS - 1:].any()


def test_all_cells_missing_and_no_columns(gs):
    data, indices, indptr = count_matrix(np.float32, np.int32)
    csc = sp.csr_matrix((data, indices, indptr), shape=(N_ROWS, N_COLS)).tocsc()
    none = np.full(N_ROWS, -1, np.int32)
    for T in (0, 1, 4):
        nnz = np.full((3, N_COLS), 9, np.uint32)
        total = np.full((3, 2), np.nan)
        sub = np.full((3, 2), 9, np.uint32)
        gs.groupby_getnnz_csc(csc.indices, csc.indptr, none, True, nnz, T)
        gs.groupby_getnnz_and_total_csc_for_gene_subset(csc.data, csc.indices, csc.indptr, none,
                                                        np.array([1, 2], np.uint32), 1, sub, total, T)
        assert not nnz.any() and not sub.any() and not total.any()
        # no columns: nothing written, nothing raised
        empty = np.zeros((3, 0), np.uint32)
        gs.groupby_getnnz_csc_for_gene_subset(csc.indices, csc.indptr, none, np.zeros(0, np.uint32), True, empty, T)
        gs.groupby_sum_csc(np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(1, np.int32), none, True, empty,
                           T)


# ---- conversions ----------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype, values, expect", [
    (np.float32, [0.5, 1.0, 2.9], [0, 1, 2]),
    (np.float64, [0.5, 1.0, 2.9], [0, 1, 2]),
    (np.int32, [1, -1], [1, 2**32 - 1]),
    (np.int64, [2**32 + 5], [5]),
    (np.uint64, [2**32 + 5, 2**64 - 1], [5, 2**32 - 1]),
    (np.uint32, [2**32 - 1, 2**32 - 1], [2**32 - 1, 2**32 - 1]),
    # floats outside (-1, 2^32): the low 32 bits of the truncated value; NaN
    # and magnitudes of 2^63 or more add 0
    (np.float64, [2**32 + 5, -1.5, np.nan, 1e30, -np.inf], [5, 2**32 - 1, 0, 0, 0]),
    (np.float32, [-0.5, -2.5, np.inf, 2**40 + 2**20], [0, 2**32 - 2, 0, 2**20]),
])
@pytest.mark.parametrize("T", [1, 3])
def test_sum_addends(gs, dtype, values, expect, T):
    """Each value in its own row of one group and one gene, and all of them in
    one row: the per-value addends and their wrapping sum."""
    n = len(values)
    data = np.array(values, dtype)
    indices = np.zeros(n, np.int32)
    indptr = np.arange(n + 1, dtype=np.int32)
    gi = np.arange(n, dtype=np.uint32)
    ge = np.arange(1, n + 1, dtype=np.uint32)
    result = np.zeros((n, 1), np.uint32)
    gs.groupby_sum_csr(data, indices, indptr, gi, ge, result, T)
    assert result[:, 0].tolist() == expect
    one = np.zeros((1, 1), np.uint32)
    gs.groupby_sum_csc(data, indices, np.array([0, n], np.int32), np.zeros(n, np.int32), False, one, T)
    assert int(one[0, 0]) == sum(expect) % 2**32


@pytest.mark.parametrize("T", [1, 2, 4])
def test_total_conversions(gs, T):
    """Unsigned 64-bit values of 2^63 and more add large positive totals; NaN
    makes the total NaN; stored zeros count and add 0."""
    indptr = np.array([0, 2, 3, 4], np.int64)
    indices = np.array([0, 1, 0, 1], np.int64)
    gi = np.array([0, 1, 2], np.uint32)
    ge = np.array([3], np.uint32)
    gene_map = np.array([0, 1], np.int32)
    nnz = np.zeros((1, 2), np.uint32)
    total = np.zeros((1, 2))
    gs.groupby_getnnz_and_total_csr_for_gene_subset(np.array([2**63, 0, 2**63 + 2**12, 7], np.uint64), indices,
                                                    indptr, gi, ge, gene_map, nnz, total, T)
    assert nnz.tolist() == [[2, 2]] and total.tolist() == [[2.0**64 + 2**12, 7.0]]
    gs.groupby_getnnz_and_total_csr_for_gene_subset(np.array([np.nan, 1, 2, 3], np.float32), indices, indptr, gi,
                                                    ge, gene_map, nnz, total, T)
    assert np.isnan(total[0, 0]) and total[0, 1] == 4.0


def test_empty_groups_and_no_groups(gs):
    data, indices, indptr = count_matrix(np.uint32, np.int32)
    for T in (0, 1, 2, 8):
        nnz = np.full((3, N_COLS), 9, np.uint32)
        gs.groupby_getnnz_csr(indices, indptr, np.zeros(0, np.uint32), np.zeros(3, np.uint32), nnz, T)
        assert not nnz.any()
        nnz[:] = 9
        gs.groupby_getnnz_csr(indices, indptr, np.zeros(0, np.uint32), np.zeros(0, np.uint32), nnz, T)
        gs.groupby_sum_csr(data, indices, indptr, np.zeros(0, np.uint32), np.zeros(0, np.uint32), nnz, T)
        assert (nnz == 9).all()


def test_per_thread_path_buffers(gs):
    """The per-thread work array cannot be empty: no output columns with more
    threads than groups is an error (before any write), with fewer threads
    not. Its size is formed in 64 bits: 2^31 threads x 2 genes works."""
    data, indices, indptr = count_matrix(np.uint32, np.int32)
    gi, ge = csr_groups()
    sub = np.zeros((N_GROUPS, 0), np.uint32)
    no_genes = np.full(N_COLS, -1, np.int32)
    with pytest.raises(ValueError, match="per-thread work array"):
        gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, gi, ge, no_genes, sub, N_GROUPS + 1)
    with pytest.raises(ValueError, match="per-thread work array"):
        gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, gi[:0], ge[:0], no_genes, sub, 2)
    for T in (0, 1, N_GROUPS):
        gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, gi, ge, no_genes, sub, T)
    gene_map = np.full(N_COLS, -1, np.int32)
    gene_map[[2, 5]] = [0, 1]
    P = run_indicator(gi, ge)
    ones = matrix(np.ones(len(indices)), indices, indptr)
    ref = dense(P @ ones[:, [2, 5]], np.uint32)
    for T in (2**31, 2**32 - 1):
        nnz = np.zeros((N_GROUPS, 2), np.uint32)
        total = np.zeros((N_GROUPS, 2))
        gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, gi, ge, gene_map, nnz, total, T)
        assert np.array_equal(nnz, ref)


# ---- checked arguments ------------------------------------------------------------------------------


def test_csr_arguments_checked_before_any_write(gs):
    data, indices, indptr = count_matrix(np.float32, np.int32)
    gi, ge = csr_groups()
    gene_map = csr_gene_map()
    nnz = np.full((N_GROUPS, N_COLS), 9, np.uint32)
    sub = np.full((N_GROUPS, 6), 9, np.uint32)
    total = np.full((N_GROUPS, 6), 9.0)
    bad_indices = indices.copy()
    bad_indices[4] = N_COLS
    neg_indices = indices.copy()
    neg_indices[6] = -2
    falling = indptr.copy()
    falling[3] = falling[4] + 1
    bad_gi = gi.copy()
    bad_gi[40] = N_ROWS
    bad_map = gene_map.copy()
    bad_map[1] = 6
    neg_map = gene_map.copy()
    neg_map[2] = -2
    for T in (1, 2, 8):
        cases = [
            (lambda: gs.groupby_getnnz_csr(bad_indices, indptr, gi, ge, nnz, T), "indices\\[4\\] is 17, not below"),
            (lambda: gs.groupby_getnnz_csr(neg_indices, indptr, gi, ge, nnz, T), "indices\\[6\\] is -2"),
            (lambda: gs.groupby_getnnz_csr(indices, falling, gi, ge, nnz, T), "indptr\\[4\\] is"),
            (lambda: gs.groupby_getnnz_csr(indices[:-1], indptr, gi, ge, nnz, T), "but indices has"),
            (lambda: gs.groupby_getnnz_csr(indices, indptr, bad_gi, ge, nnz, T), "group_indices\\[40\\] is 40"),
            (lambda: gs.groupby_getnnz_csr(indices, indptr, gi, np.array([12, 10, 60], np.uint32), nnz, T),
             "group_ends\\[1\\] is 10, below group_ends\\[0\\] \\(12\\)"),
            (lambda: gs.groupby_getnnz_csr(indices, indptr, gi, np.array([12, 61], np.uint32), nnz, T),
             "group_ends\\[1\\] is 61 but group_indices has 60 entries"),
            (lambda: gs.groupby_getnnz_csr(indices, indptr, gi, ge, np.full((N_GROUPS, 5), 9, np.uint32), T),
             "not below the number of col"),
            (lambda: gs.groupby_getnnz_csr(indices, indptr, gi, np.append(ge, 60).astype(np.uint32), nnz, T),
             "nnz has 5 rows but group_ends has 6 entries"),
            (lambda: gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, gi, ge, bad_map, sub, T),
             "gene_map\\[1\\] is 6, neither -1 nor a column of nnz"),
            (lambda: gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, gi, ge, neg_map, sub, T),
             "gene_map\\[2\\] is -2"),
            (lambda: gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, gi, ge, gene_map[:10], sub, T),
             "not below the length of gene_map \\(10\\)"),
            (lambda: gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, gi, ge, gene_map, sub,
                                                                     np.full((N_GROUPS, 5), 9.0), T),
             "total has shape \\(5, 5\\) but nnz has shape \\(5, 6\\)"),
            (lambda: gs.groupby_getnnz_and_total_csr_for_gene_subset(data[:-1], indices, indptr, gi, ge, gene_map,
                                                                     sub, total, T), "data has"),
            (lambda: gs.groupby_sum_csr(data, bad_indices, indptr, gi, ge, nnz, T), "not below the number of col"),
            (lambda: gs.groupby_sum_csr(data, indices, indptr, bad_gi, ge, nnz, T), "group_indices\\[40\\]"),
            (lambda: gs.groupby_sum_csr(data, indices, indptr, gi, np.array([61], np.uint32), nnz, T),
             "group_ends\\[0\\] is 61"),
        ]
        for call, message in cases:
            with pytest.raises(ValueError, match=message):
                call()
    assert (nnz == 9).all() and (sub == 9).all() and (total == 9).all()


def test_sum_csr_runs_that_end_before_they_start_are_empty(gs):
    data, indices, indptr = count_matrix(np.int64, np.int64)
    gi, _ = csr_groups()
    ge = np.array([20, 8, 35, 35, 50], np.uint32)  # group 1 empty; group 2 is positions 8..34
    ref = as_uint32(dense(run_indicator(gi, ge) @ matrix(addends(data), indices, indptr), np.float64))
    for T in (1, 3, 8):
        result = np.full((5, N_COLS), 1, np.uint32)
        gs.groupby_sum_csr(data, indices, indptr, gi, ge, result, T)
        assert np.array_equal(result, ref)


def test_csc_arguments_checked_before_any_write(gs):
    data, indices, indptr = count_matrix(np.float64, np.int64)
    csc = sp.csr_matrix((data, indices, indptr), shape=(N_ROWS, N_COLS)).tocsc()
    cd, ci, cp = csc.data, csc.indices.astype(np.int64), csc.indptr.astype(np.int64)
    gm = csc_group_map()
    nnz = np.full((N_GROUPS, N_COLS), 9, np.uint32)
    sub = np.full((N_GROUPS, 6), 9, np.uint32)
    total = np.full((N_GROUPS, 6), 9.0)
    bad_gm = gm.copy()
    bad_gm[7] = N_GROUPS
    neg_gm = gm.copy()
    neg_gm[8] = -3
    bad_ci = ci.copy()
    bad_ci[2] = N_ROWS
    bad_gene = CSC_GENE_MAP.copy()
    bad_gene[3] = N_COLS
    for T in (1, 4):
        cases = [
            (lambda: gs.groupby_getnnz_csc(ci, cp, bad_gm, True, nnz, T),
             "group_map\\[7\\] is 5, not a row of nnz \\(which has 5 rows\\)"),
            (lambda: gs.groupby_getnnz_csc(ci, cp, neg_gm, True, nnz, T), "group_map\\[8\\] is -3"),
            (lambda: gs.groupby_getnnz_csc(ci, cp, gm, False, nnz, T), "is -1 but has_missing is false"),
            (lambda: gs.groupby_getnnz_csc(bad_ci, cp, gm, True, nnz, T),
             "indices\\[2\\] is 40, not below the length of group_map \\(40\\)"),
            (lambda: gs.groupby_getnnz_csc(ci, cp, gm[:30], True, nnz, T), "the length of group_map \\(30\\)"),
            (lambda: gs.groupby_getnnz_csc(ci, cp, gm, True, np.full((N_GROUPS, 16), 9, np.uint32), T),
             "nnz has 16 columns but indptr has 18 entries"),
            (lambda: gs.groupby_getnnz_csc(ci, cp[::-1].copy(), gm, True, nnz, T), "indptr"),
            (lambda: gs.groupby_getnnz_csc_for_gene_subset(ci, cp, gm, bad_gene, True, sub, T),
             "gene_map\\[3\\] is 17, not a column of the matrix"),
            (lambda: gs.groupby_getnnz_csc_for_gene_subset(ci, cp, gm, CSC_GENE_MAP[:5], True, sub, T),
             "gene_map has 5 entries but nnz has 6 columns"),
            (lambda: gs.groupby_getnnz_and_total_csc_for_gene_subset(cd, ci, cp, gm, CSC_GENE_MAP, True, sub,
                                                                     total[:4], T), "total has shape"),
            (lambda: gs.groupby_getnnz_and_total_csc_for_gene_subset(cd, ci, cp, bad_gm, CSC_GENE_MAP, True, sub,
                                                                     total, T), "group_map\\[7\\]"),
            (lambda: gs.groupby_sum_csc(cd, ci, cp, gm, True, np.full((N_GROUPS, 16), 9, np.uint32), T),
             "indptr has 18 entries but result has 16 columns"),
            (lambda: gs.groupby_sum_csc(cd[:-1], ci, cp, gm, True, nnz, T), "data has"),
            (lambda: gs.groupby_sum_csc(cd, ci, cp, bad_gm, True, nnz, T), "not a row of result"),
        ]
        for call, message in cases:
            with pytest.raises(ValueError, match=message):
                call()
    assert (nnz == 9).all() and (sub == 9).all() and (total == 9).all()

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        gs.groupby_sum_csc(cd, ci, cp, gm, Bad(), nnz, 1)
    assert (nnz == 9).all()


def test_family_keys_and_dispatch(gs):
    data_keys = [f"{C_NAMES[n]}|{C_NAMES[i]}" for n in NUMERIC for i in INDEX]
    for name in ("groupby_getnnz_csc", "groupby_getnnz_csc_for_gene_subset", "groupby_getnnz_csr",
                 "groupby_getnnz_csr_for_gene_subset"):
        assert list(getattr(gs, name).__signatures__) == ["int", "long long"]
    for name in ("groupby_getnnz_and_total_csc_for_gene_subset", "groupby_getnnz_and_total_csr_for_gene_subset",
                 "groupby_sum_csr", "groupby_sum_csc"):
        assert list(getattr(gs, name).__signatures__) == data_keys
    data, indices, indptr = count_matrix(np.float32, np.int32)
    gi, ge = csr_groups()
    result = np.zeros((N_GROUPS, N_COLS), np.uint32)
    with pytest.raises(TypeError, match="No matching signature found"):
        gs.groupby_sum_csr(data.astype(np.float16), indices, indptr, gi, ge, result, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        gs.groupby_sum_csr(data, indices, indptr.astype(np.int64), gi, ge, result, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        gs.groupby_sum_csr(data, indices, indptr, gi.astype(np.int32), ge, result, 1)
    specialised = gs.groupby_sum_csr.__signatures__["float|int"]
    specialised(data, indices, indptr, gi, ge, result, 2)
    ref = as_uint32(dense(run_indicator(gi, ge) @ matrix(addends(data), indices, indptr), np.float64))
    assert np.array_equal(result, ref)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        gs.groupby_getnnz_csr(indices, indptr, gi, ge, result, -1)


def test_thread_count_invariance_under_thread_limit(level):
    """Counts and exact sums equal the serial ones for every thread count; the
    per-thread path's float64 totals (inexact here) depend on num_threads
    alone, not on the team the runtime grants."""
    code = textwrap.dedent(f"""
        import numpy as np
        import scipy.sparse as sp
        import importlib
        gs = importlib.import_module("vexor.{level}.groupstats")
        m = sp.random(300, 50, density=0.2, format="csr", random_state=4, dtype=np.float64)
        data = (m.data * 7).astype(np.float32)
        indices, indptr = m.indices.astype(np.int32), m.indptr.astype(np.int32)
        csc = m.tocsc()
        gi = np.random.default_rng(5).integers(0, 300, 400).astype(np.uint32)
        ge = np.array([50, 120, 400], np.uint32)
        gm = np.random.default_rng(6).integers(-1, 3, 300).astype(np.int32)
        gene_map = np.arange(50, dtype=np.int32)
        def run(T):
            out = []
            nnz = np.zeros((3, 50), np.uint32); total = np.zeros((3, 50))
            gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, gi, ge, gene_map, nnz, total, 8)
            out += [nnz, total]
            for f, args in [(gs.groupby_getnnz_csr, (indices, indptr, gi, ge)),
                            (gs.groupby_sum_csr, (data, indices, indptr, gi, ge))]:
                r = np.zeros((3, 50), np.uint32); f(*args, r, T); out.append(r)
            cd = (csc.data * 7).astype(np.float32)
            r = np.zeros((3, 50), np.uint32)
            gs.groupby_sum_csc(cd, csc.indices, csc.indptr, gm, True, r, T); out.append(r)
            r = np.zeros((3, 50), np.uint32)
            gs.groupby_getnnz_csc(csc.indices, csc.indptr, gm, True, r, T); out.append(r)
            many = np.random.default_rng(7).integers(-1, 100, 300).astype(np.int32)  # cache-blocked outputs
            r = np.zeros((100, 50), np.uint32); total = np.zeros((100, 50))
            gs.groupby_getnnz_and_total_csc_for_gene_subset(csc.data, csc.indices, csc.indptr, many,
                                                            np.arange(50, dtype=np.uint32), True, r, total, T)
            out += [r, total]
            return b"".join(a.tobytes() for a in out)
    """)
    assert_same_bytes_under_thread_limit(code, thread_counts=(2, 3, 8))


@pytest.mark.parametrize("T", [1, 2, 3, 4, 7, 50])
def test_csr_totals_in_the_order_of_each_path(gs, T):
    """float64 totals of inexact values: one running sum per group in listing
    and storage order (serial and per-group paths), or, with more threads
    than groups, partial sums over block_split blocks of the group's cells
    added in thread order."""
    rng = np.random.default_rng(9)
    m = sp.random(30, 4, density=0.6, format="csr", random_state=rng)
    data = rng.random(m.nnz) * 10.0 ** rng.integers(-8, 8, m.nnz)
    gi = rng.integers(0, 30, 45).astype(np.uint32)
    ge = np.array([20, 45, 45], np.uint32)
    gene_map = np.arange(4, dtype=np.int32)
    nnz = np.zeros((3, 4), np.uint32)
    total = np.zeros((3, 4))
    gs.groupby_getnnz_and_total_csr_for_gene_subset(data, m.indices, m.indptr, gi, ge, gene_map, nnz, total, T)

    def running(cells):
        acc = [0.0] * 4
        for r in cells:
            for k in range(m.indptr[r], m.indptr[r + 1]):
                acc[m.indices[k]] += data[k]
        return acc

    ref = np.zeros((3, 4))
    for g in range(3):
        cells = gi[(ge[g - 1] if g else 0):ge[g]]
        if T == 1 or T <= 3:
            ref[g] = running(cells)
        else:
            chunk = -(-len(cells) // T)
            acc = [0.0] * 4
            for t in range(T):
                part = running(cells[t * chunk:(t + 1) * chunk])
                acc = [a + p for a, p in zip(acc, part)]
            ref[g] = acc
    assert np.array_equal(total, ref)


def test_csc_column_holding_nearly_all_entries(gs):
    """The nnz-balanced split gives some threads empty ranges; nothing changes."""
    rng = np.random.default_rng(3)
    counts = np.array([2, 0, 400, 1, 0, 3], np.int64)
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)
    indices = rng.integers(0, 30, indptr[-1]).astype(np.int32)
    data = rng.integers(1, 5, indptr[-1]).astype(np.int32)
    gm = rng.integers(-1, 4, 30).astype(np.int32)
    X = sp.csc_matrix((data.astype(np.float64), indices, indptr), shape=(30, 6))
    P = map_indicator(gm, 4)
    ref_nnz = dense(P @ sp.csc_matrix((np.ones(len(data)), indices, indptr), shape=(30, 6)), np.uint32)
    ref_sum = dense(P @ X, np.uint32)
    for T in (1, 2, 5, 6, 100):
        nnz = np.zeros((4, 6), np.uint32)
        gs.groupby_getnnz_csc(indices, indptr, gm, True, nnz, T)
        result = np.zeros((4, 6), np.uint32)
        gs.groupby_sum_csc(data, indices, indptr, gm, True, result, T)
        assert np.array_equal(nnz, ref_nnz) and np.array_equal(result, ref_sum), T


@pytest.mark.parametrize("index_dtype", INDEX)
def test_csc_many_groups(gs, index_dtype):
    """Many groups (outputs written through cache blocks of columns): every
    element, groups without cells included, is overwritten."""
    rng = np.random.default_rng(8)
    n_cells, n_cols, out_rows = 500, 150, 110
    m = sp.random(n_cells, n_cols, density=0.1, format="csc", random_state=rng)
    m.data = rng.integers(0, 7, m.nnz).astype(np.float64) + 0.5
    ci, cp = m.indices.astype(index_dtype), m.indptr.astype(index_dtype)
    gm = rng.integers(-1, 100, n_cells).astype(np.int32)
    gene_map = rng.integers(0, n_cols, 140).astype(np.uint32)
    P = map_indicator(gm, out_rows)
    ones = m.copy()
    ones.data[:] = 1
    M = column_selector(np.arange(len(gene_map)), gene_map, n_cols)
    ref_nnz = dense(P @ ones, np.uint32)
    ref_total = dense(P @ m @ M, np.float64)
    ref_sum = as_uint32(dense(P @ sp.csc_matrix((np.trunc(m.data), m.indices, m.indptr), shape=m.shape), np.float64))
    for T in (0, 1, 3, 8, 200):
        nnz = np.full((out_rows, n_cols), SENTINEL, np.uint32)
        gs.groupby_getnnz_csc(ci, cp, gm, True, nnz, T)
        assert np.array_equal(nnz, ref_nnz), T
        sub = np.full((out_rows, len(gene_map)), SENTINEL, np.uint32)
        gs.groupby_getnnz_csc_for_gene_subset(ci, cp, gm, gene_map, True, sub, T)
        assert np.array_equal(sub, dense(P @ ones @ M, np.uint32)), T
        total = np.full(sub.shape, np.nan)
        gs.groupby_getnnz_and_total_csc_for_gene_subset(m.data, ci, cp, gm, gene_map, True, sub, total, T)
        assert np.array_equal(total, ref_total), T
        result = np.full((out_rows, n_cols), SENTINEL, np.uint32)
        gs.groupby_sum_csc(m.data, ci, cp, gm, True, result, T)
        assert np.array_equal(result, ref_sum), T
