"""normalize: library-size normalisation with log1p of CSR and CSC count
matrices, checked bit for bit against a NumPy float32 reference."""

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import THREAD_COUNTS, assert_none_refcount_kept, load, random_csr, run_python

NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX = [np.int32, np.int64]
F = np.float32


@pytest.fixture
def nm(level):
    return load(level, "normalize")


# ---------------------------------------------------------------------------
# Reference: the log1p of musl's log1pf without its branches, and the
# normalisation, in float32 operations and uint32 bit views.
# ---------------------------------------------------------------------------

def bits(b):
    return np.array([b], dtype=np.uint32).view(F)[0]


LG1, LG2, LG3, LG4 = bits(0x3F2AAAAA), bits(0x3ECCCE13), bits(0x3E91E9EE), bits(0x3E789E26)
LN2_HI, LN2_LO = bits(0x3F317180), bits(0x3717F7D1)


def ref_log1p(x):
    x = np.asarray(x, dtype=F)
    with np.errstate(all="ignore"):
        one = F(1)
        u = x + one
        cn = x + (one - u)
        iu = u.view(np.uint32) + np.uint32(0x004AFB0D)
        k = (iu >> np.uint32(23)).astype(np.int32) - np.int32(127)
        dk = k.astype(F)
        f = ((iu & np.uint32(0x007FFFFF)) + np.uint32(0x3F3504F3)).view(F) - one
        c = cn / u
        s = f / (F(2) + f)
        z = s * s
        w = z * z
        R = z * (LG1 + w * LG3) + w * (LG2 + w * LG4)
        hfsq = (f * f) * F(0.5)
        return dk * LN2_HI + (f + (((dk * LN2_LO + c) + s * (hfsq + R)) - hfsq))


def counts_of(data):
    if np.issubdtype(data.dtype, np.floating):
        return np.trunc(data).astype(np.uint64)
    return data.astype(np.uint64)


def seq_sum(v):
    """float32 sum, first element first (cumsum accumulates in order)."""
    return np.cumsum(v, dtype=F)[-1] if len(v) else F(0)


def ref_normalize(data, indptr, screen, method):
    """(normalized_data, row_sums) of a CSR matrix; a cell whose counts sum
    to 0 gets zeros and is not rescaled."""
    n = len(indptr) - 1
    cs = np.concatenate([[np.uint64(0)], np.cumsum(counts_of(data), dtype=np.uint64)])
    with np.errstate(over="ignore"):
        row_sums = cs[indptr[1:]] - cs[indptr[:-1]]
    counting = np.ones(n, bool) if screen is None or len(screen) == 0 else np.asarray(screen) != 0
    num_screened = F(np.uint64(counting.sum()))
    if method == 0:
        nf = F(10000)
    else:
        nf = F(row_sums[counting].sum(dtype=np.uint64)) / num_screened
    cell = np.repeat(np.arange(n), np.diff(indptr))
    with np.errstate(all="ignore"):
        isf = nf / row_sums.astype(F)
        out = ref_log1p(isf[cell] * data.astype(F))
    out[row_sums[cell] == 0] = F(0)
    if method == 2:
        nrs = np.array([seq_sum(out[indptr[i]:indptr[i + 1]]) for i in range(n)], dtype=F)
        nnf = seq_sum(nrs[counting]) / num_screened
        for i in range(n):
            if indptr[i + 1] > indptr[i] and nrs[i] != 0:
                out[indptr[i]:indptr[i + 1]] = (nnf / nrs[i]) * out[indptr[i]:indptr[i + 1]]
    return out, row_sums


def make_csr(rng, n_cells=157, n_genes=60, dtype=np.float32, index_dtype=np.int32):
    """Rows of 0 to ~40 entries in ascending gene order, with empty rows, a row
    of explicit zeros and a row of fractions below 1 (both summing to 0)."""
    lengths = rng.integers(0, 41, size=n_cells)
    lengths[[3, 40]] = 0
    rows = [np.sort(rng.choice(n_genes, k, replace=False)) for k in lengths]
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_dtype)
    indices = np.concatenate(rows).astype(index_dtype)
    values = rng.negative_binomial(2, 0.2, size=indptr[-1]).astype(np.float64)
    if np.issubdtype(dtype, np.floating):
        values += np.round(rng.random(indptr[-1]), 2) * (rng.random(indptr[-1]) < 0.3)
        values[indptr[7]:indptr[8]] = rng.random(lengths[7]) * 0.9
    values[indptr[11]:indptr[12]] = 0
    return values.astype(dtype), indices, indptr


def run(fn, data, indices, indptr, screen, num_cells, method, threads, out_len=None):
    out = np.full(len(data) if out_len is None else out_len, -7.0, dtype=F)
    row_sums = np.full(num_cells, 12345, dtype=np.uint64)
    fn(data, indices, indptr, screen, out, row_sums, num_cells, method, threads)
    return out, row_sums


def to_csc(data, indices, indptr, n_genes):
    """The CSC form of a CSR matrix and, for each CSC entry, its CSR position."""
    n_cells = len(indptr) - 1
    pos = sp.csr_array((np.arange(1, len(data) + 1, dtype=np.int64), indices, indptr), shape=(n_cells, n_genes)).tocsc()
    pos.sort_indices()
    order = pos.data - 1
    return data[order], pos.indices.astype(indices.dtype), pos.indptr.astype(indices.dtype), order


def same_bits(a, b):
    a, b = np.asarray(a, F), np.asarray(b, F)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


# ---------------------------------------------------------------------------
# fast_log1p
# ---------------------------------------------------------------------------

def test_worked_values(nm):
    # one cell holding 5: factor 2000, value fast_log1p(10000) = 9.2104406;
    # one holding 0.5 and 1.5: row sum 1, values fast_log1p(5000), fast_log1p(15000)
    data = np.array([5, 0.5, 1.5, 0, 3], dtype=np.float64)
    indptr = np.array([0, 1, 3, 5], dtype=np.int32)
    out, rs = run(nm.normalize_csr, data, np.zeros(5, np.int32), indptr, None, 3, 0, 1)
    assert rs.tolist() == [5, 1, 3]
    assert out[0] == F(9.2104406)
    assert same_bits(out[1:3], ref_log1p([5000, 15000]))
    assert out[3] == 0 and not np.signbit(out[3])
    assert same_bits(out, ref_normalize(data, indptr, None, 0)[0])
    # the stored zero became +0 and a stored -0 does too
    data[3] = -0.0
    out, _ = run(nm.normalize_csr, data, np.zeros(5, np.int32), indptr, None, 3, 0, 1)
    assert out[3] == 0 and not np.signbit(out[3])


def test_log1p_against_reference_and_error(nm):
    # cells of two entries (x, 10000 - trunc(x)) sum to 10000, so each x is
    # transformed with factor exactly 1: the output is fast_log1p(x) itself
    x = np.concatenate([[0.0, 1e-30, 1e-12], np.logspace(-9, np.log10(9999.0), 4000)]).astype(F)
    x = np.concatenate([x, np.nextafter(x[50:60], F(np.inf)), np.arange(1, 300, dtype=F)])
    filler = F(10000) - np.trunc(x)
    data = np.stack([x, filler], axis=1).ravel()
    indptr = np.arange(0, len(data) + 1, 2, dtype=np.int64)
    out, rs = run(nm.normalize_csr, data, np.zeros(len(data), np.int64), indptr, None, len(x), 0, 3)
    assert np.all(rs == 10000)
    assert same_bits(out, ref_log1p(data))
    got = out[0::2].astype(np.float64)
    exact = np.log1p(x.astype(np.float64))
    ulp = np.spacing(exact.astype(F)).astype(np.float64)
    # log1pf is within 1 ulp; dropping its branches moves a result by at most its last bit
    assert np.all(np.abs(got - exact) <= ulp)
    assert np.max(np.abs(got - exact) / np.maximum(exact, 1e-38)) < 3e-7


# ---------------------------------------------------------------------------
# Methods, element types, screen columns
# ---------------------------------------------------------------------------

def screens(rng, n):
    mask = rng.random(n) < 0.6
    return [None, np.zeros(0, np.uint8), mask, mask.astype(np.int8), mask.astype(np.uint8)]


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("dtype", NUMERIC)
def test_methods_against_reference_csr_and_csc(nm, dtype, index_dtype):
    rng = np.random.default_rng(3)
    data, indices, indptr = make_csr(rng, dtype=dtype, index_dtype=index_dtype)
    n = len(indptr) - 1
    cdata, cindices, cindptr, order = to_csc(data, indices, indptr, 60)
    for screen in screens(rng, n)[::2] + [screens(rng, n)[3]]:
        for method in (0, 1, 2):
            want, want_rs = ref_normalize(data, indptr, screen, method)
            assert np.isfinite(want).all()
            for threads in (1, 4):
                out, rs = run(nm.normalize_csr, data, indices, indptr, screen, n, method, threads)
                assert np.array_equal(rs, want_rs)
                assert same_bits(out, want), (method, threads)
                cout, crs = run(nm.normalize_csc, cdata, cindices, cindptr, screen, n, method, threads)
                assert np.array_equal(crs, want_rs)
                assert same_bits(cout, want[order]), (method, threads)


def test_screen_column_chooses_counting_cells(nm):
    rng = np.random.default_rng(5)
    data, indices, indptr = make_csr(rng)
    n = len(indptr) - 1
    rs = ref_normalize(data, indptr, None, 0)[1]
    mask = rng.random(n) < 0.5
    # method 1's factor is the counting cells' mean total
    nf = F(rs[mask].sum()) / F(mask.sum())
    out, _ = run(nm.normalize_csr, data, indices, indptr, mask, n, 1, 2)
    i = 20
    b, e = indptr[i], indptr[i + 1]
    assert same_bits(out[b:e], ref_log1p((nf / F(rs[i])) * data[b:e].astype(F)))
    # None and an empty array are the same; method 0 ignores the column
    for method in (0, 1, 2):
        a, _ = run(nm.normalize_csr, data, indices, indptr, None, n, method, 2)
        b_, _ = run(nm.normalize_csr, data, indices, indptr, np.zeros(0, bool), n, method, 2)
        assert same_bits(a, b_)
    a, _ = run(nm.normalize_csr, data, indices, indptr, None, n, 0, 2)
    b_, _ = run(nm.normalize_csr, data, indices, indptr, mask, n, 0, 2)
    assert same_bits(a, b_)


def test_method2_rows_sum_to_the_mean(nm):
    rng = np.random.default_rng(8)
    data, indices, indptr = make_csr(rng)
    n = len(indptr) - 1
    out, rs = run(nm.normalize_csr, data, indices, indptr, None, n, 2, 3)
    sums = np.add.reduceat(out.astype(np.float64), indptr[:-1])[np.diff(indptr) > 0]
    keep = rs[np.diff(indptr) > 0] > 0
    assert np.allclose(sums[keep], sums[keep].mean(), rtol=1e-5)
    # one counting cell with entries: its values are method 1's
    screen = np.zeros(n, np.uint8)
    screen[20] = 1
    m1, _ = run(nm.normalize_csr, data, indices, indptr, screen, n, 1, 3)
    m2, _ = run(nm.normalize_csr, data, indices, indptr, screen, n, 2, 3)
    assert same_bits(m1[indptr[20]:indptr[21]], m2[indptr[20]:indptr[21]])


def test_integer_row_sums_wrap(nm):
    data = np.array([2**63, 2**63 + 5, 7, 1], dtype=np.uint64)
    indptr = np.array([0, 2, 4], dtype=np.int32)
    indices = np.array([0, 1, 0, 1], dtype=np.int32)
    out, rs = run(nm.normalize_csr, data, indices, indptr, None, 2, 1, 1)
    assert rs.tolist() == [5, 8]
    want, want_rs = ref_normalize(data, indptr, None, 1)
    assert np.array_equal(rs, want_rs) and same_bits(out, want)
    cd, ci, cp, order = to_csc(data, indices, indptr, 2)
    cout, crs = run(nm.normalize_csc, cd, ci, cp, None, 2, 1, 2)
    assert np.array_equal(crs, want_rs) and same_bits(cout, want[order])
    # floating-point counts beyond 2^63 truncate exactly, and sums wrap alike
    fdata = np.array([1.5e19, 2.75, 2.0**63, 2.0**63 + 4096.5], dtype=np.float64)
    for fn, idx in ((nm.normalize_csr, indices), (nm.normalize_csc, np.array([0, 0, 1, 1], np.int32))):
        _, rs = run(fn, fdata, idx, indptr, None, 2, 0, 1)
        assert rs.tolist() == [(15 * 10**18 + 2) % 2**64, (2**64 + 4096) % 2**64]


# ---------------------------------------------------------------------------
# Layouts and threads
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("method", [0, 1, 2])
def test_thread_count_invariance(nm, method):
    rng = np.random.default_rng(11)
    data, indices, indptr = make_csr(rng, n_cells=400, dtype=np.float32)
    n = len(indptr) - 1
    screen = rng.random(n) < 0.7
    cdata, cindices, cindptr, order = to_csc(data, indices, indptr, 60)
    want, want_rs = ref_normalize(data, indptr, screen, method)
    for threads in THREAD_COUNTS:
        out, rs = run(nm.normalize_csr, data, indices, indptr, screen, n, method, threads)
        assert np.array_equal(rs, want_rs) and same_bits(out, want), threads
        cout, crs = run(nm.normalize_csc, cdata, cindices, cindptr, screen, n, method, threads)
        assert np.array_equal(crs, want_rs) and same_bits(cout, want[order]), threads


@pytest.mark.parametrize("method", [0, 1, 2])
def test_csr_returns_none_with_the_lock_held(nm, method):
    data, indices, indptr = random_csr(np.random.default_rng(3), 20000, 500, 0.05)
    out = np.empty(len(data), F)
    row_sums = np.empty(20000, np.uint64)
    assert_none_refcount_kept(lambda: nm.normalize_csr(data, indices, indptr, None, out, row_sums, 20000, method, 2),
                              seconds=0.3)


def test_thread_limit_subprocess(level):
    code = f"""
import numpy as np, scipy.sparse as sp
from vexor.{level} import normalize as nm
m = sp.random(3000, 200, density=0.05, format="csr", random_state=1, dtype=np.float64)
m.data = np.ceil(m.data * 20).astype(np.float32)
d, i, p = m.data.astype(np.float32), m.indices, m.indptr
c = m.tocsc()
res = []
for fn, args in ((nm.normalize_csr, (d, i, p)), (nm.normalize_csc, (c.data.astype(np.float32), c.indices, c.indptr))):
    for method in (0, 1, 2):
        outs = []
        for t in (1, 8):
            o = np.empty(len(args[0]), np.float32); r = np.empty(3000, np.uint64)
            fn(*args, None, o, r, 3000, method, t)
            outs.append((o.view(np.uint32).copy(), r.copy()))
        res.append(np.array_equal(outs[0][0], outs[1][0]) and np.array_equal(outs[0][1], outs[1][1]))
print(all(res))
"""
    r = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("True")


# ---------------------------------------------------------------------------
# Edge cases
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("method", [0, 1, 2])
def test_zero_sum_cell_gets_zeros_and_spreads_nothing(nm, method):
    # cell 0 stores only zeros, cell 1 only fractions below 1: both sum to 0
    data = np.array([0, 0, 0.25, 0.75, 4, 6, 3], dtype=np.float32)
    indptr = np.array([0, 2, 4, 4, 7], dtype=np.int32)
    indices = np.array([0, 1, 0, 2, 0, 1, 2], dtype=np.int32)
    for threads in (1, 3):
        out, rs = run(nm.normalize_csr, data, indices, indptr, None, 4, method, threads)
        assert rs.tolist() == [0, 0, 0, 13]
        assert np.all(out[:4] == 0) and not np.signbit(out[:4]).any()
        assert np.isfinite(out).all() and (out[4:] > 0).all()
        want, _ = ref_normalize(data, indptr, None, method)
        assert same_bits(out, want)
        cd, ci, cp, order = to_csc(data, indices, indptr, 3)
        cout, crs = run(nm.normalize_csc, cd, ci, cp, None, 4, method, threads)
        assert crs.tolist() == [0, 0, 0, 13] and same_bits(cout, want[order])


def test_empty_cells_and_no_cells(nm):
    data = np.array([3.0, 1.0], dtype=np.float32)
    indptr = np.array([0, 0, 2, 2], dtype=np.int64)
    indices = np.array([1, 4], dtype=np.int64)
    for method in (0, 1, 2):
        out, rs = run(nm.normalize_csr, data, indices, indptr, None, 3, method, 3, out_len=3)
        assert rs.tolist() == [0, 4, 0]
        assert out[2] == -7.0  # beyond indptr[num_cells]: untouched
        # no cells: nothing is written (a CSC matrix without cells has no entries)
        for fn, d, i in ((nm.normalize_csr, data, indices), (nm.normalize_csc, data[:0], indices[:0])):
            out = np.full(2, -7.0, F)
            rs = np.zeros(0, np.uint64)
            assert fn(d, i, np.zeros(1, np.int64), None, out, rs, 0, method, 4) is None
            assert np.all(out == -7.0)


def test_csc_overwrites_row_sums_and_handles_no_entries(nm):
    rng = np.random.default_rng(2)
    data, indices, indptr = make_csr(rng, dtype=np.int32)
    n = len(indptr) - 1
    cd, ci, cp, order = to_csc(data, indices, indptr, 60)
    for threads in (1, 5):
        out, rs = run(nm.normalize_csc, cd, ci, cp, None, n, 0, threads)  # row_sums start at 12345
        assert np.array_equal(rs, ref_normalize(data, indptr, None, 0)[1])
    out = np.full(3, -7.0, F)
    rs = np.full(4, 99, np.uint64)
    nm.normalize_csc(np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0, np.int32), None, out, rs, 4, 1, 8)
    assert rs.tolist() == [0, 0, 0, 0] and np.all(out == -7.0)


# ---------------------------------------------------------------------------
# Argument checks (before anything is written)
# ---------------------------------------------------------------------------

def small():
    data = np.array([1, 2, 3, 4], dtype=np.float32)
    indices = np.array([0, 1, 1, 2], dtype=np.int32)
    indptr = np.array([0, 2, 4], dtype=np.int32)
    return data, indices, indptr


@pytest.mark.parametrize("name", ["normalize_csr", "normalize_csc"])
def test_bad_method_and_no_counting_cell(nm, name):
    fn = getattr(nm, name)
    data, indices, indptr = small()
    if name == "normalize_csc":
        indices = np.array([0, 1, 1, 0], dtype=np.int32)
    out = np.full(4, -7.0, F)
    rs = np.full(2, 9, np.uint64)
    for threads in (1, 2):
        with pytest.raises(ValueError, match="method_number must be 0, 1 or 2, got 3"):
            fn(data, indices, indptr, None, out, rs, 2, 3, threads)
        for method in (1, 2):
            with pytest.raises(ValueError, match="screen_column selects none of the 2 cells"):
                fn(data, indices, indptr, np.zeros(2, bool), out, rs, 2, method, threads)
        assert np.all(out == -7.0) and np.all(rs == 9)
        fn(data, indices, indptr, np.zeros(2, bool), out, rs, 2, 0, threads)  # method 0 does not need one
        assert np.isfinite(out).all()
        out[:] = -7.0
        rs[:] = 9


@pytest.mark.parametrize("case, message", [
    ("indptr", "indptr has 2 entries but num_cells \\+ 1 is 3"),
    ("row_sums", "row_sums has 1 entries but num_cells is 2"),
    ("screen", "screen_column has 3 entries but num_cells is 2"),
    ("data", "data has 3 entries but indptr\\[num_cells\\] is 4"),
    ("out", "normalized_data has 3 entries but indptr\\[num_cells\\] is 4"),
])
def test_length_checks_csr(nm, case, message):
    data, indices, indptr = small()
    out = np.full(4, -7.0, F)
    rs = np.full(2, 9, np.uint64)
    screen = None
    if case == "indptr":
        indptr = indptr[:2]
    elif case == "row_sums":
        rs = rs[:1]
    elif case == "screen":
        screen = np.ones(3, np.uint8)
    elif case == "data":
        data = data[:3]
    elif case == "out":
        out = out[:3]
    with pytest.raises(ValueError, match=message):
        nm.normalize_csr(data, indices, indptr, screen, out, rs, 2, 1, 2)
    assert np.all(out == -7.0) and np.all(rs == 9)


@pytest.mark.parametrize("case, message", [
    ("indices", "indices has 3 entries but the number of entries of data is 4"),
    ("out", "normalized_data has 3 entries but the number of entries of data is 4"),
    ("row_sums", "row_sums has 1 entries but num_cells is 2"),
    ("screen", "screen_column has 1 entries but num_cells is 2"),
])
def test_length_checks_csc(nm, case, message):
    data, _, indptr = small()
    indices = np.array([0, 1, 1, 0], dtype=np.int32)
    out = np.full(4, -7.0, F)
    rs = np.full(2, 9, np.uint64)
    screen = None
    if case == "indices":
        indices = indices[:3]
    elif case == "out":
        out = out[:3]
    elif case == "row_sums":
        rs = rs[:1]
    elif case == "screen":
        screen = np.ones(1, np.uint8)
    with pytest.raises(ValueError, match=message):
        nm.normalize_csc(data, indices, indptr, screen, out, rs, 2, 0, 2)
    assert np.all(out == -7.0) and np.all(rs == 9)


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
@pytest.mark.parametrize("bad", [2, 100, -1])
def test_csc_index_outside_the_cells(nm, threads, bad):
    data = np.arange(1, 13, dtype=np.float64)
    indices = np.array([0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1], dtype=np.int64)
    indices[9] = bad
    indices[11] = bad
    out = np.full(12, -7.0, F)
    rs = np.zeros(2, np.uint64)
    with pytest.raises(ValueError, match=f"indices\\[9\\] is {bad} but num_cells is 2"):
        nm.normalize_csc(data, indices, np.zeros(3, np.int64), None, out, rs, 2, 2, threads)
    assert np.all(out == -7.0)


def test_dispatch_and_signatures(nm):
    for name in ("normalize_csr", "normalize_csc"):
        fn = getattr(nm, name)
        assert len(fn.__signatures__) == 12
        assert "float|int" in fn.__signatures__ and "unsigned long long|long long" in fn.__signatures__
        data, indices, indptr = small()
        with pytest.raises(TypeError, match="No matching signature found"):
            fn(data.astype(np.int16), indices, indptr, None, np.empty(4, F), np.empty(2, np.uint64), 2, 0, 1)
        with pytest.raises(ValueError, match="Buffer dtype mismatch"):
            fn(data, indices, indptr.astype(np.int64), None, np.empty(4, F), np.empty(2, np.uint64), 2, 0, 1)
        with pytest.raises(ValueError):  # screen_column is requested writable
            ro = np.ones(2, np.uint8)
            ro.flags.writeable = False
            fn(data, indices, indptr, ro, np.empty(4, F), np.empty(2, np.uint64), 2, 0, 1)
        with pytest.raises(OverflowError):
            fn(data, indices, indptr, None, np.empty(4, F), np.empty(2, np.uint64), -1, 0, 1)


@pytest.mark.parametrize("threads", [1, 3])
def test_offsets_out_of_order_are_refused(nm, threads):
    # offsets that fall would make cells share entries, normalised twice
    data = np.arange(1, 7, dtype=np.float32)
    out = np.full(8, -7.0, F)
    rs = np.zeros(4, np.uint64)
    for indptr, message in [([0, 50, 2, -9, 6], r"^indptr falls from 50 to 2 between entries 1 and 2$"),
                            ([0, 4, 2, 5, 6], r"^indptr falls from 4 to 2 between entries 1 and 2$"),
                            ([-2, 1, 2, 5, 6], r"^indptr\[0\] is -2; offsets must not be negative$")]:
        with pytest.raises(ValueError, match=message):
            nm.normalize_csr(data, np.zeros(6, np.int64), np.array(indptr, np.int64), None, out, rs, 4, 2, threads)
        assert np.all(out == -7.0) and np.all(rs == 0)
