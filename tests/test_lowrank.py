"""lowrank.irlba: truncated SVD of the implicitly centred and scaled count
matrix, checked against a float64 NumPy SVD of the densified matrix and a
float64 Lanczos bidiagonalization written here."""

import math
import re
import signal

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import load, run_python

CLIP = 1e-8


def low_rank_counts(n_cells, n_genes, rank, seed):
    """Poisson counts around a non-negative rank-`rank` mean: a clear spectral
    gap after `rank` components, noise beyond it."""
    rng = np.random.default_rng(seed)
    W = rng.gamma(1.0, 1.0, (n_cells, rank))
    H = rng.gamma(1.0, 1.0, (rank, n_genes))
    X = sp.csr_array(rng.poisson(W @ H / rank * 0.8).astype(np.float32))
    X.eliminate_zeros()
    X.sort_indices()
    return X


def standardised(X):
    """Z = (X - mean) / clipped sample standard deviation, in float64."""
    D = X.toarray().astype(np.float64)
    sd = np.maximum(D.std(axis=0, ddof=1), CLIP)
    return (D - D.mean(axis=0)) / sd


class Problem:
    def __init__(self, n_cells, n_genes, rank, seed):
        self.X = low_rank_counts(n_cells, n_genes, rank, seed)
        self.C = self.X.tocsc()
        self.C.sort_indices()
        self.n, self.g = self.X.shape
        self.Z = standardised(self.X)
        # left singular vectors and values through the genes x genes Gram
        # matrix (few genes, so this is cheaper than a full SVD)
        w, V = np.linalg.eigh(self.Z.T @ self.Z)
        order = np.argsort(w)[::-1]
        self.S = np.sqrt(np.maximum(w[order], 0))
        self.U = (self.Z @ V[:, order]) / np.where(self.S > 0, self.S, 1)

    def triples(self, path, index_dtype=np.int32):
        """(matvec triple, rmatvec triple, is_csr) for a path: 'csr' and 'csc'
        are the serial forms, 'parallel' is CSR for products with Z and CSC
        for products with Z^T."""
        csr = (self.X.data, self.X.indices.astype(index_dtype), self.X.indptr.astype(index_dtype))
        csc = (self.C.data, self.C.indices.astype(index_dtype), self.C.indptr.astype(index_dtype))
        return {"csr": (csr, csr, True), "csc": (csc, csc, False), "parallel": (csr, csc, True)}[path]


@pytest.fixture(scope="module")
def big():
    return Problem(3000, 200, 10, seed=0)


@pytest.fixture(scope="module")
def small():
    return Problem(500, 60, 4, seed=1)


# (path, num_threads, match_parallel)
PATHS = {
    "serial-csr": ("csr", 1, False),
    "serial-csc": ("csc", 1, False),
    "parallel-1": ("parallel", 1, True),
    "parallel-3": ("parallel", 3, False),
}


def run(lowrank, P, path="csr", num_threads=1, match_parallel=False, k=10, subspace_size=30, tolerance=1e-5,
        max_iterations=200, seed=42, chunk_size=128, index_dtype=np.int32, is_csr=None, fill=np.nan):
    mv, rmv, csr = P.triples(path, index_dtype)
    PCs = np.full((P.n, k), fill, dtype=np.float32)
    ok = lowrank.irlba(*mv, *rmv, P.n, P.g, k, subspace_size, tolerance, max_iterations, seed, match_parallel,
                       csr if is_csr is None else is_csr, num_threads, chunk_size, PCs)
    return ok, PCs


def assert_matches_svd(PCs, U, S, rel=1e-4, cos=0.999):
    k = PCs.shape[1]
    norms = np.linalg.norm(PCs.astype(np.float64), axis=0)
    np.testing.assert_allclose(norms, S[:k], rtol=rel)
    cosines = np.abs(np.sum(PCs * U[:, :k], axis=0)) / norms
    assert cosines.min() > cos, cosines


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("name", list(PATHS))
def test_leading_components_match_dense_svd(level, big, name, index_dtype):
    lowrank = load(level, "lowrank")
    path, threads, mp = PATHS[name]
    ok, PCs = run(lowrank, big, path, threads, mp, index_dtype=index_dtype)
    assert ok is True
    assert_matches_svd(PCs, big.U, big.S)


def test_paths_agree(level, big):
    """CSR and CSC serial inputs, and the parallel path, give the same
    components up to rounding (same starting vector, so the same signs)."""
    lowrank = load(level, "lowrank")
    results = [run(lowrank, big, *PATHS[name])[1] for name in PATHS]
    for other in results[1:]:
        np.testing.assert_allclose(other, results[0], atol=2e-3 * big.S[0])


def pcg32_normals(seed, count):
    """The starting vector's deviates: PCG32 on its default stream, cosine
    Box-Muller (float64 arithmetic, so equal to float32 rounding)."""
    mult, inc, mask = 6364136223846793005, 1442695040888963407, (1 << 64) - 1
    state = ((seed + inc) * mult + inc) & mask

    def draw():
        nonlocal state
        old = state
        state = (old * mult + inc) & mask
        x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        rot = old >> 59
        return ((x >> rot) | (x << ((32 - rot) & 31))) & 0xFFFFFFFF

    out = np.empty(count)
    for i in range(count):
        u1 = np.float32(draw()) * np.float32(2.0**-32)
        while u1 == 0:
            u1 = np.float32(draw()) * np.float32(2.0**-32)
        theta = float(np.float32(np.float32(draw()) * np.float32(1.4629181e-9)))
        out[i] = math.sqrt(-2.0 * math.log(float(u1))) * math.cos(theta)
    return out


def lanczos_reference(Z, v0, steps):
    """One pass of Golub-Kahan bidiagonalization in float64 with full
    reorthogonalization; returns the Ritz values and the scores U Ub S."""
    n, g = Z.shape
    U, V = np.zeros((n, steps)), np.zeros((g, steps))
    B = np.zeros((steps, steps))
    V[:, 0] = v0 / np.linalg.norm(v0)
    for j in range(steps):
        u = Z @ V[:, j]
        u -= U[:, :j] @ (U[:, :j].T @ u)
        B[j, j] = np.linalg.norm(u)
        U[:, j] = u / B[j, j]
        if j + 1 < steps:
            v = Z.T @ U[:, j] - B[j, j] * V[:, j]
            v -= V[:, : j + 1] @ (V[:, : j + 1].T @ v)
            B[j, j + 1] = np.linalg.norm(v)
            V[:, j + 1] = v / B[j, j + 1]
    Ub, Sb, _ = np.linalg.svd(B)
    return Sb, U @ Ub * Sb


@pytest.mark.parametrize("name", ["serial-csr", "serial-csc", "parallel-3"])
@pytest.mark.parametrize("k, subspace_size", [(4, 8), (8, 8), (1, 1)])
def test_first_pass_matches_reference_lanczos(level, big, name, k, subspace_size):
    """With a tolerance no residual can miss, the first pass converges: the
    scores are its Ritz vectors times its Ritz values (k = subspace_size and
    subspace_size = 1 included)."""
    lowrank = load(level, "lowrank")
    path, threads, mp = PATHS[name]
    seed = 7
    ok, PCs = run(lowrank, big, path, threads, mp, k=k, subspace_size=subspace_size, tolerance=1e30,
                  max_iterations=1, seed=seed)
    assert ok is True
    Sb, scores = lanczos_reference(big.Z, pcg32_normals(seed, big.g), subspace_size)
    assert_matches_svd(PCs, scores / Sb, Sb, rel=1e-3, cos=0.999)


def test_k_zero_converges_without_writing(level, small):
    lowrank = load(level, "lowrank")
    for name in PATHS:
        ok, PCs = run(lowrank, small, *PATHS[name], k=0, subspace_size=5)
        assert ok is True and PCs.shape == (small.n, 0)


@pytest.mark.parametrize("name", ["serial-csr", "parallel-3"])
@pytest.mark.parametrize(
    "k, subspace_size, tolerance, max_iterations",
    [
        (3, 10, 0.0, 5),  # tolerance <= 0: no pass converges
        (3, 10, -1.0, 3),
        (3, 10, 1e-5, 0),  # no pass at all
        (1, 1, 1e-5, 50),  # one vector per pass: restarts from the remainder alone
        (5, 5, 1e-5, 50),  # k = subspace_size: one step per later pass
    ],
)
def test_not_converged_leaves_pcs_untouched(level, small, name, k, subspace_size, tolerance, max_iterations):
    lowrank = load(level, "lowrank")
    ok, PCs = run(lowrank, small, *PATHS[name], k=k, subspace_size=subspace_size, tolerance=tolerance,
                  max_iterations=max_iterations, fill=7.0)
    assert ok is False
    assert (PCs == 7.0).all()


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_parallel_path_does_not_depend_on_thread_count(level, small, index_dtype):
    lowrank = load(level, "lowrank")
    reference = run(lowrank, small, "parallel", 1, True, k=4, subspace_size=12, index_dtype=index_dtype)
    assert reference[0] is True
    for threads in [0, 2, 3, 8, 64]:
        ok, PCs = run(lowrank, small, "parallel", threads, False, k=4, subspace_size=12, index_dtype=index_dtype)
        assert ok is True
        assert PCs.tobytes() == reference[1].tobytes(), threads
    # is_csr has no effect on this path
    ok, PCs = run(lowrank, small, "parallel", 3, False, k=4, subspace_size=12, index_dtype=index_dtype, is_csr=False)
    assert PCs.tobytes() == reference[1].tobytes()


def test_parallel_path_many_physical_threads(level, big):
    """Large enough that every step starts several threads: still bit for bit
    the one-thread result."""
    lowrank = load(level, "lowrank")
    reference = run(lowrank, big, "parallel", 1, True, chunk_size=64)
    assert reference[0] is True
    for threads in [3, 8]:
        ok, PCs = run(lowrank, big, "parallel", threads, False, chunk_size=64)
        assert ok is True and PCs.tobytes() == reference[1].tobytes(), threads


@pytest.mark.parametrize("chunk_size", [1, 7, 499, 500, 10**9])
def test_parallel_path_any_chunk_size(level, small, chunk_size):
    """Blocks of one cell, a ragged last block, a single block: the result
    depends on chunk_size only through rounding."""
    lowrank = load(level, "lowrank")
    ok, PCs = run(lowrank, small, "parallel", 3, False, k=4, subspace_size=12, chunk_size=chunk_size)
    assert ok is True
    assert_matches_svd(PCs, small.U, small.S)
    again = run(lowrank, small, "parallel", 1, True, k=4, subspace_size=12, chunk_size=chunk_size)[1]
    assert again.tobytes() == PCs.tobytes()


def test_parallel_path_under_thread_limit(level, big, tmp_path):
    """Fewer threads granted than asked for (OMP_THREAD_LIMIT=2): every
    thread range and cell block is still processed, bit for bit the same."""
    lowrank = load(level, "lowrank")
    expected = run(lowrank, big, "parallel", 8, False, chunk_size=64)[1]
    mv, rmv, _ = big.triples("parallel")
    np.savez(tmp_path / "m.npz", *mv, *rmv)
    code = f"""
import numpy as np
from vexor.{level} import lowrank
a = np.load({str(tmp_path / "m.npz")!r})
arrays = [a[f"arr_{{i}}"] for i in range(6)]
PCs = np.zeros(({big.n}, 10), np.float32)
ok = lowrank.irlba(*arrays, {big.n}, {big.g}, 10, 30, 1e-5, 200, 42, False, True, 8, 64, PCs)
assert ok is True
np.save({str(tmp_path / "pcs.npy")!r}, PCs)
"""
    proc = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    assert proc.returncode == 0, proc.stderr
    assert np.load(tmp_path / "pcs.npy").tobytes() == expected.tobytes()


@pytest.mark.parametrize("name", ["serial-csr", "parallel-3"])
def test_interrupt_raises_and_leaves_pcs_untouched(level, big, name):
    lowrank = load(level, "lowrank")

    def handler(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            run(lowrank, big, *PATHS[name], tolerance=0.0, max_iterations=10**6, fill=7.0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # a fresh call with the same arguments but a sentinel shows PCs untouched
    PCs = np.full((big.n, 10), 7.0, np.float32)
    mv, rmv, csr = big.triples(PATHS[name][0])
    signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            lowrank.irlba(*mv, *rmv, big.n, big.g, 10, 30, 0.0, 10**6, 42, PATHS[name][2], csr, PATHS[name][1], 128,
                          PCs)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert (PCs == 7.0).all()


def test_empty_gene_is_clipped(level):
    """A gene with no stored entries has standard deviation 0, floored: its
    column of Z is 0 and it adds nothing to the components."""
    lowrank = load(level, "lowrank")
    P = Problem(400, 30, 3, seed=3)
    base = run(lowrank, P, "csr", k=3, subspace_size=10)[1]
    D = P.X.toarray()
    D = np.hstack([D[:, :10], np.zeros((P.n, 1), np.float32), D[:, 10:]])
    Q = Problem.__new__(Problem)
    Q.X = sp.csr_array(D)
    Q.C = Q.X.tocsc()
    Q.n, Q.g = D.shape
    for path in ["csr", "csc", "parallel"]:
        ok, PCs = run(lowrank, Q, path, 1, path == "parallel", k=3, subspace_size=10)
        assert ok is True
        assert_matches_svd(PCs, P.U, P.S)
        # same components as without the two genes, up to sign
        signs = np.sign(np.sum(PCs * base, axis=0))
        np.testing.assert_allclose(PCs * signs, base, atol=1e-3 * P.S[0])


# ---- argument checks ---------------------------------------------------------------


def call_args(P, path="csr", **overrides):
    mv, rmv, csr = P.triples(path)
    kw = dict(data_matvec=mv[0], indices_matvec=mv[1], indptr_matvec=mv[2], data_rmatvec=rmv[0],
              indices_rmatvec=rmv[1], indptr_rmatvec=rmv[2], num_cells=P.n, num_genes=P.g, k=3, subspace_size=8,
              tolerance=1e-5, max_iterations=100, seed=1, match_parallel=path == "parallel", is_csr=csr,
              num_threads=1, chunk_size=64, PCs=None)
    kw.update(overrides)
    if kw["PCs"] is None:
        kw["PCs"] = np.full((kw["num_cells"], kw["k"]), 7.0, np.float32)
    return kw


@pytest.mark.parametrize(
    "path, overrides, message",
    [
        ("csr", dict(chunk_size=0), "chunk_size must be at least 1"),
        ("parallel", dict(chunk_size=0), "chunk_size must be at least 1"),
        ("csr", dict(k=9), "k (9) must not be greater than subspace_size (8)"),
        ("csr", dict(PCs=np.full((500, 4), 7.0, np.float32)), "PCs has shape (500, 4) but must be (num_cells, k) = (500, 3)"),
        ("csr", dict(num_cells=2**31, PCs=np.full((5, 3), 7.0, np.float32)), "num_cells (2147483648) must be below 2^31"),
        ("csr", dict(num_genes=2**31), "num_genes (2147483648) must be below 2^31"),
        ("csr", dict(num_cells=499), "indptr_matvec has 501 entries but must have num_cells + 1 = 500"),
        ("csc", dict(is_csr=True), "indptr_matvec has 61 entries but must have num_cells + 1 = 501"),
        ("csr", dict(is_csr=False), "indptr_matvec has 501 entries but must have num_genes + 1 = 61"),
        ("parallel", dict(num_genes=59), "indptr_rmatvec has 61 entries but must have num_genes + 1 = 60"),
    ],
)
def test_invalid_arguments_raise_before_writing(level, small, path, overrides, message):
    lowrank = load(level, "lowrank")
    kw = call_args(small, path, **overrides)
    with pytest.raises(ValueError) as info:
        lowrank.irlba(**kw)
    assert message in str(info.value)
    assert (kw["PCs"] == 7.0).all()


def test_swapped_triples_on_parallel_path(level, small):
    lowrank = load(level, "lowrank")
    mv, rmv, _ = small.triples("parallel")
    kw = call_args(small, "parallel", data_matvec=rmv[0], indices_matvec=rmv[1], indptr_matvec=rmv[2],
                   data_rmatvec=mv[0], indices_rmatvec=mv[1], indptr_rmatvec=mv[2], num_threads=4)
    with pytest.raises(ValueError, match=r"indptr_matvec has 61 entries but must have num_cells \+ 1 = 501"):
        lowrank.irlba(**kw)


def test_inconsistent_lengths(level, small):
    lowrank = load(level, "lowrank")
    mv, _, _ = small.triples("csr")
    kw = call_args(small, "csr", data_matvec=mv[0][:-1])
    with pytest.raises(ValueError, match="data_matvec has .* entries but indices_matvec has"):
        lowrank.irlba(**kw)
    kw = call_args(small, "parallel", data_rmatvec=np.zeros(5, np.float32), indices_rmatvec=np.zeros(5, np.int32))
    with pytest.raises(ValueError, match="indptr_rmatvec runs from 0 to .* but data_rmatvec has 5 entries"):
        lowrank.irlba(**kw)


@pytest.mark.parametrize("path", ["csr", "parallel"])
@pytest.mark.parametrize("zero", ["num_genes", "num_cells", "subspace_size"])
def test_zero_dimension_refused(level, path, zero):
    lowrank = load(level, "lowrank")
    n = 0 if zero == "num_cells" else 5
    g = 0 if zero == "num_genes" else 4
    ss = 0 if zero == "subspace_size" else 3
    k = min(2, ss)
    empty = np.zeros(0, np.float32), np.zeros(0, np.int32)
    cells_indptr = np.zeros(n + 1, np.int32)
    genes_indptr = np.zeros(g + 1, np.int32)
    rmv_indptr = genes_indptr if path == "parallel" else cells_indptr
    PCs = np.full((n, k), 7.0, np.float32)
    with pytest.raises(ValueError, match="Cannot create an array from a null pointer"):
        lowrank.irlba(*empty, cells_indptr, *empty, rmv_indptr, n, g, k, ss, 1e-5, 10, 1, path == "parallel", True,
                      1, 4, PCs)
    assert (PCs == 7.0).all()


@pytest.mark.parametrize("bad, text", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_non_finite_data_is_refused(level, small, bad, text):
    lowrank = load(level, "lowrank")
    for path in ["csr", "parallel"]:
        mv, rmv, _ = small.triples(path)
        data = mv[0].copy()
        data[3] = bad
        kw = call_args(small, path, data_matvec=data, data_rmatvec=data if path == "csr" else rmv[0],
                       num_threads=1 if path == "csr" else 2)
        with pytest.raises(ValueError, match=rf"data_matvec\[3\] is {re.escape(text)}; the values must be finite"):
            lowrank.irlba(**kw)
        assert (kw["PCs"] == 7.0).all()


def tiny_matrix(value=1.0):
    """A 6 x 4 count matrix as CSR and CSC triples."""
    D = np.array([[1, 0, 2, 0], [0, 3, 0, 1], [4, 0, 0, 2], [0, 1, 5, 0], [2, 2, 0, 0], [0, 0, 1, 3]], np.float32)
    D[0, 0] = value
    X = sp.csr_array(D)
    C = X.tocsc()
    return (X.data, X.indices, X.indptr), (C.data, C.indices, C.indptr)


@pytest.mark.parametrize("path", ["csr", "parallel"])
def test_indices_outside_the_matrix_and_falling_offsets_are_refused(level, path):
    lowrank = load(level, "lowrank")
    csr, csc = tiny_matrix()
    rmv = csr if path == "csr" else csc
    PCs = np.full((6, 2), 7.0, np.float32)

    def call(mv, rmv):
        return lowrank.irlba(*mv, *rmv, 6, 4, 2, 3, 1e-5, 50, 1, path == "parallel", True, 1, 4, PCs)

    bad = csr[1].copy()
    bad[4] = 4  # one column index equal to num_genes
    with pytest.raises(ValueError, match=r"indices_matvec\[4\] is 4, outside \[0, num_genes = 4\)"):
        call((csr[0], bad, csr[2]), rmv if path == "parallel" else (csr[0], bad, csr[2]))
    bad[4] = -1
    with pytest.raises(ValueError, match=r"indices_matvec\[4\] is -1, outside"):
        call((csr[0], bad, csr[2]), rmv if path == "parallel" else (csr[0], bad, csr[2]))
    falling = csr[2].copy()
    falling[2], falling[3] = falling[3], falling[2]
    with pytest.raises(ValueError, match=r"indptr_matvec falls from \d+ to \d+ between entries 2 and 3"):
        call((csr[0], csr[1], falling), rmv if path == "parallel" else (csr[0], csr[1], falling))
    if path == "parallel":
        bad_rows = csc[1].copy()
        bad_rows[0] = 6
        with pytest.raises(ValueError, match=r"indices_rmatvec\[0\] is 6, outside \[0, num_cells = 6\)"):
            call(csr, (csc[0], bad_rows, csc[2]))
    assert (PCs == 7.0).all()


@pytest.mark.parametrize("path", ["csr", "csc", "parallel"])
@pytest.mark.parametrize("where", ["one", "column", "row"])
def test_huge_finite_values_finish_cleanly(level, path, where):
    # Stored values of 1e38 are finite, but products of them overflow single
    # precision. The call must end: either with finite components or with a
    # ValueError and PCs untouched, never inside the small decomposition.
    code = f"""
import numpy as np, scipy.sparse as sp
from conftest import load
lowrank = load({level!r}, "lowrank")
D = np.array([[1, 0, 2, 0], [0, 3, 0, 1], [4, 0, 0, 2], [0, 1, 5, 0], [2, 2, 0, 0], [0, 0, 1, 3]], np.float32)
D[{dict(one="1, 1", column=":4, 1", row="1, :")[where]}] = 1e38
X = sp.csr_array(D)
C = X.tocsc()
csr, csc = (X.data, X.indices, X.indptr), (C.data, C.indices, C.indptr)
mv = csc if {path!r} == "csc" else csr
rmv = csr if {path!r} == "csr" else csc
PCs = np.full((6, 2), 7.0, np.float32)
try:
    ok = lowrank.irlba(*mv, *rmv, 6, 4, 2, 3, 1e-5, 50, 1, {path!r} == "parallel", {path!r} != "csc", 1, 4, PCs)
    print("RETURNED", ok, bool(np.isfinite(PCs).all()))
except ValueError as e:
    print("VALUE", e, bool((PCs == 7.0).all()))
"""
    proc = run_python(code, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.strip()
    assert out.startswith("VALUE the projected matrix is no longer finite") or out.startswith("RETURNED True"), out
    assert out.endswith("True"), out


@pytest.mark.parametrize("path", ["csr", "parallel"])
def test_signals_are_polled_once_per_restart(level, path):
    # A subspace of one vector never converges with tolerance 0, and each
    # restart runs a single step; with 2^32 - 1 restarts allowed the call
    # would run for hours, so it must see the alarm on its own.
    code = f"""
import signal
import numpy as np
from conftest import load
from test_lowrank import tiny_matrix
lowrank = load({level!r}, "lowrank")
csr, csc = tiny_matrix()
def handler(signum, frame):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    lowrank.irlba(*csr, *(csr if {path!r} == "csr" else csc), 6, 4, 1, 1, 0.0, 2**32 - 1, 1, {path!r} == "parallel",
                  True, 1, 4, np.zeros((6, 1), np.float32))
except KeyboardInterrupt:
    print("INTERRUPTED")
"""
    proc = run_python(code, timeout=90)
    assert proc.returncode == 0 and proc.stdout.strip() == "INTERRUPTED", proc.stderr


def test_signatures_and_dispatch(level, small):
    lowrank = load(level, "lowrank")
    assert set(lowrank.irlba.__signatures__) == {
        "irlba[const int[::1],const int[::1],const int[::1],const int[::1]]",
        "irlba[const long long[::1],const long long[::1],const long long[::1],const long long[::1]]",
    }
    kw = call_args(small)
    kw["indptr_matvec"] = kw["indptr_matvec"].astype(np.int64)
    with pytest.raises(TypeError, match="No matching signature found"):
        lowrank.irlba(**kw)
    kw = call_args(small)
    kw["data_matvec"] = kw["data_matvec"].astype(np.float64)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'float' but got 'double'"):
        lowrank.irlba(**kw)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned"):
        lowrank.irlba(**call_args(small, num_threads=-1))
