"""tmmscale: weighted trimmed-mean normalisation factors, checked against an
independent NumPy/SciPy implementation of the method."""

import numpy as np
import pytest
from scipy.stats import rankdata

from conftest import THREAD_COUNTS, load, run_python

X_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
LIB_TYPES = [np.int64, np.uint64, np.float32, np.float64]
F = np.float32


@pytest.fixture
def tm(level):
    return load(level, "tmmscale")


def ref_tmm(X, lib, ref, logratio_trim, sum_trim, A_cutoff=-1e10, method="average"):
    """Weighted trimmed mean of M values (TMM): every sample against `ref`,
    genes zero in either dropped, both tails of the log ratios (M) and of the
    average log expressions (A) trimmed by rank, the rest averaged with
    inverse-variance weights; factors rescaled to geometric mean 1 and
    multiplied by the library sizes.

    M and A are formed in float32 as the function promises: with small counts
    many genes share one ratio (2/4, 3/6, ...), and whether such values tie
    depends on the precision they are rounded to; ranks, weights and means
    are then computed independently (SciPy ranks, float64 sums)."""
    X32 = np.asarray(X).astype(F)
    lib32 = np.asarray(lib).astype(F)
    X64 = np.asarray(X).astype(np.float64)
    lib64 = np.asarray(lib).astype(np.float64)
    r = X32[ref]
    factors = []
    with np.errstate(all="ignore"):
        log_ref = np.log2(r * (F(1) / lib32[ref]))
        for i in range(X32.shape[0]):
            o = X32[i]
            A = (np.log2(o * (F(1) / lib32[i])) + log_ref) * F(0.5)
            M = np.log2(o * (lib32[ref] / lib32[i]) / r)
            keep = (o != 0) & (r != 0) & np.isfinite(M) & np.isfinite(A) & (A > F(A_cutoff))
            M, A = M[keep], A[keep]
            n = len(M)
            if not np.any(np.abs(M) >= F(1e-6)):
                factors.append(1.0)
                continue
            var = 1 / X64[i][keep] + 1 / X64[ref][keep] - 1 / lib64[i] - 1 / lib64[ref]
            tL = int(F(n) * F(logratio_trim))
            tS = int(F(n) * F(sum_trim))
            rM, rA = rankdata(M, method=method), rankdata(A, method=method)
            sel = (rM >= tL + 1) & (rM <= n - tL) & (rA >= tS + 1) & (rA <= n - tS)
            w = 1 / var[sel]
            factors.append(2 ** (np.sum(w * M[sel].astype(np.float64)) / np.sum(w)) if np.sum(w) != 0 else 1.0)
    f = np.array(factors)
    return f / np.exp(np.mean(np.log(f))) * lib64


def run(tm, X, lib, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref=0, threads=1):
    out = np.full(X.shape[0], -1.0, dtype=F)
    assert tm.calc_tmmscale(X, logratio_trim, sum_trim, A_cutoff, ref, out, lib, threads) is None
    return out


WORKED_X = [[10, 20, 30, 40], [12, 18, 45, 40]]
WORKED_LIB = [100, 115]


@pytest.mark.parametrize("lib_dtype", LIB_TYPES)
@pytest.mark.parametrize("x_dtype", X_TYPES)
def test_worked_example(tm, x_dtype, lib_dtype):
    X = np.array(WORKED_X, dtype=x_dtype)
    lib = np.array(WORKED_LIB, dtype=lib_dtype)
    for trims, want, decimals in [((0, 0), (99.8825, 115.1353), 4), ((0.25, 0), (105.688, 108.811), 3),
                                  ((0.25, 0.25), (100, 115), 4)]:
        out = run(tm, X, lib, *trims)
        assert np.array_equal(np.round(out.astype(np.float64), decimals), want), trims
        assert np.allclose(out, ref_tmm(X, lib, 0, *trims), rtol=1e-5)
    # with (0.25, 0.25) no gene is inside both windows: exactly the library sizes
    assert np.array_equal(run(tm, X, lib, 0.25, 0.25), lib.astype(F))


def test_signatures_and_dispatch(tm):
    sig = tm.calc_tmmscale.__signatures__
    assert len(sig) == 24
    for key in ["calc_tmmscale[const float[:, ::1],float[::1]]", "calc_tmmscale[const int[:, ::1],long long[::1]]",
                "calc_tmmscale[const unsigned long long[:, ::1],double[::1]]",
                "calc_tmmscale[const unsigned int[:, ::1],unsigned long long[::1]]"]:
        assert key in sig
    X = np.array(WORKED_X, dtype=np.float32)
    out = np.empty(2, F)
    sig["calc_tmmscale[const float[:, ::1],float[::1]]"](X, 0, 0, -1e10, 0, out, np.array(WORKED_LIB, F), 1)
    assert np.array_equal(np.round(out.astype(np.float64), 4), (99.8825, 115.1353))
    with pytest.raises(TypeError, match="No matching signature found"):
        tm.calc_tmmscale(X.astype(np.int16), 0, 0, -1e10, 0, out, np.array(WORKED_LIB, F), 1)
    with pytest.raises(TypeError, match="No matching signature found"):
        tm.calc_tmmscale(X, 0, 0, -1e10, 0, out, np.array(WORKED_LIB, np.int32), 1)
    lib = np.array(WORKED_LIB, np.int64)
    lib.flags.writeable = False
    with pytest.raises(ValueError):  # requested writable although only read
        tm.calc_tmmscale(X, 0, 0, -1e10, 0, out, lib, 1)
    with pytest.raises(ValueError, match="Buffer has wrong number of dimensions"):
        tm.calc_tmmscale(X.ravel(), 0, 0, -1e10, 0, out, np.array(WORKED_LIB, F), 1)


def poisson_matrix(seed, samples=50, genes=2000):
    rng = np.random.default_rng(seed)
    base = rng.gamma(0.6, 8.0, size=genes)
    depth = rng.uniform(0.5, 2.0, size=samples)
    effect = np.exp(rng.normal(0, 0.4, size=(samples, genes)) * (rng.random(genes) < 0.15))
    X = rng.poisson(base * depth[:, None] * effect)
    return X, X.sum(axis=1)


@pytest.mark.parametrize("trims, cutoff", [((0.3, 0.05), -1e10), ((0.0, 0.0), -1e10), ((0.1, 0.4), -12.0)])
def test_against_independent_implementation(tm, trims, cutoff):
    X, lib = poisson_matrix(1)
    want = ref_tmm(X, lib, 7, *trims, A_cutoff=cutoff)
    for x_dtype, lib_dtype in ((np.int32, np.int64), (np.float64, np.float64), (np.uint64, np.float32)):
        out = run(tm, X.astype(x_dtype), lib.astype(lib_dtype), *trims, A_cutoff=cutoff, ref=7, threads=4)
        assert np.allclose(out, want, rtol=1e-4, atol=0)
        # the rescaled factors have geometric mean 1
        assert abs(np.exp(np.mean(np.log(out / lib))) - 1) < 1e-5


def test_thread_count_invariance(tm):
    X, lib = poisson_matrix(2, samples=37, genes=500)
    first = run(tm, X, lib, ref=3, threads=1)
    for threads in THREAD_COUNTS:
        assert np.array_equal(run(tm, X, lib, ref=3, threads=threads).view(np.uint32), first.view(np.uint32))


def test_thread_limit_subprocess(level):
    code = f"""
import numpy as np
from vexor.{level} import tmmscale as tm
rng = np.random.default_rng(0)
X = rng.poisson(rng.gamma(0.6, 8.0, size=800), size=(40, 800)); lib = X.sum(axis=1)
outs = []
for t in (1, 8):
    o = np.empty(40, np.float32); tm.calc_tmmscale(X, 0.3, 0.05, -1e10, 0, o, lib, t); outs.append(o.view(np.uint32))
print(np.array_equal(*outs))
"""
    r = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("True")


# ---------------------------------------------------------------------------
# Ranks: tied values share the mean of their ranks
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("trims", [(0.3, 0.0), (0.0, 0.3), (0.2, 0.35), (0.45, 0.1)])
def test_tied_ranks_against_rankdata(tm, trims):
    # A constant reference row makes each gene's log ratio and average log
    # expression functions of its own count alone: small Poisson counts give
    # groups of exactly tied values in float32 and float64 alike, and a
    # window boundary cuts through such groups.
    rng = np.random.default_rng(4)
    genes = 701
    X = np.vstack([np.full(genes, 5), rng.poisson(2.5, size=(12, genes)) + 1, rng.poisson(9.0, size=(3, genes))])
    lib = np.full(X.shape[0], 5000)
    want = ref_tmm(X, lib, 0, *trims)
    out = run(tm, X, lib, *trims, threads=3)
    assert np.allclose(out, want, rtol=1e-5, atol=0)
    # ranks without averaging (ties in order of appearance) give other factors
    ordinal = ref_tmm(X, lib, 0, *trims, method="ordinal")
    assert np.max(np.abs(ordinal / want - 1)) > 1e-3


def test_median_window(tm):
    # logratio_trim 0.5: with an even number of genes no gene is inside the
    # window (factor 1); with an odd one only the middle rank takes part
    lib = np.array([1000, 1000])
    X_even = np.array([[10, 10, 10, 10], [5, 20, 30, 40]])
    assert np.array_equal(run(tm, X_even, lib, 0.5, 0.0), lib.astype(F))
    X_odd = np.array([[10, 10, 10], [5, 20, 40]])
    out = run(tm, X_odd, lib, 0.5, 0.0)
    assert np.allclose(out, ref_tmm(X_odd, lib, 0, 0.5, 0.0), rtol=1e-5)
    f = 2.0 ** 1  # only the gene 20 vs 10 (log ratio 1) takes part
    assert np.allclose(out, lib * np.array([1, f]) / np.sqrt(f), rtol=1e-5)


# ---------------------------------------------------------------------------
# Edge cases and mends
# ---------------------------------------------------------------------------

def test_neutral_cases(tm):
    # a single sample
    assert np.array_equal(run(tm, np.array([[3, 4, 5]]), np.array([12.3], np.float64)), np.array([12.3], F))
    # no gene nonzero in both, or none above A_cutoff: factor 1, library sizes as they are
    X = np.array([[0, 4, 0, 7], [3, 0, 6, 0], [1, 2, 3, 4]])
    lib = np.array([11, 9, 10])
    out = run(tm, X, lib, 0, 0)
    assert np.allclose(out, ref_tmm(X, lib, 0, 0, 0), rtol=1e-5)
    assert out[1] / lib[1] == pytest.approx(out[0] / lib[0], rel=1e-6)
    assert np.array_equal(run(tm, X, lib, 0, 0, A_cutoff=100.0), lib.astype(F))
    # a negative count gives a NaN average log expression: that gene is dropped
    Xn = np.array([[10, 20, 30, 40], [12, -18, 45, 40]])
    assert np.allclose(run(tm, Xn, np.array([100, 115]), 0, 0),
                       ref_tmm(np.array([[10, 30, 40], [12, 45, 40]]), [100, 115], 0, 0, 0), rtol=1e-5)


@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan, 1e300])
def test_non_finite_counts_are_dropped(tm, bad):
    X, lib = poisson_matrix(5, samples=8, genes=300)
    Xf = X.astype(np.float64)
    Xf[2, 10] = bad
    Xf[0, 11] = bad  # in the reference sample
    Xf[5, 12:20] = bad
    clean = Xf.copy()
    clean[2, 10] = clean[0, 11] = 0
    clean[5, 12:20] = 0
    want = ref_tmm(clean, lib, 0, 0.3, 0.05)
    for threads in (1, 3):
        out = run(tm, Xf, lib, threads=threads)
        assert np.isfinite(out).all()
        assert np.allclose(out, want, rtol=1e-4)


def test_degenerate_weights_keep_factor_one(tm):
    # library sizes of 1: the variance of the first gene is 1 + 1 - 2 = 0, its
    # weight infinite; the weighted mean is NaN and the sample keeps factor 1
    X = np.array([[1, 1], [1, 2]])
    out = run(tm, X, np.array([1, 1]), 0, 0)
    assert np.array_equal(out, np.array([1, 1], F))


@pytest.mark.parametrize("threads", [1, 4])
def test_checks(tm, threads):
    X = np.array(WORKED_X, dtype=np.float64)
    lib = np.array(WORKED_LIB, dtype=np.float64)
    out = np.full(2, -1.0, F)
    with pytest.raises(ValueError, match="ref_sample is 2 but X has 2 samples"):
        tm.calc_tmmscale(X, 0, 0, -1e10, 2, out, lib, threads)
    with pytest.raises(ValueError, match="tmmscale has 1 entries but X has 2 samples"):
        tm.calc_tmmscale(X, 0, 0, -1e10, 0, out[:1], lib, threads)
    with pytest.raises(ValueError, match="library_size has 1 entries but X has 2 samples"):
        tm.calc_tmmscale(X, 0, 0, -1e10, 0, out, lib[:1], threads)
    assert np.all(out == -1.0)
    for shape, what in (((0, 4), "samples"), ((2, 0), "genes")):
        with pytest.raises(ValueError, match=f"cannot create a work array from a null pointer: X has 0 {what}"):
            tm.calc_tmmscale(np.zeros(shape), 0, 0, -1e10, 0, out, lib, threads)
    with pytest.raises(OverflowError):
        tm.calc_tmmscale(X, 0, 0, -1e10, -1, out, lib, threads)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("which", ["logratio_trim", "sum_trim"])
@pytest.mark.parametrize("trim, shown", [(float("nan"), "nan"), (-0.25, "-0.25"), (0.75, "0.75"), (float("inf"), "inf")])
def test_trims_outside_zero_to_one_half_are_refused(tm, threads, which, trim, shown):
    X = np.array(WORKED_X, dtype=np.float64)
    lib = np.array(WORKED_LIB, dtype=np.float64)
    out = np.full(2, -1.0, F)
    trims = {"logratio_trim": 0.25, "sum_trim": 0.0, which: trim}
    with pytest.raises(ValueError, match=rf"^{which} is {shown} but must lie in \[0, 0\.5\]$"):
        tm.calc_tmmscale(X, trims["logratio_trim"], trims["sum_trim"], -1e10, 0, out, lib, threads)
    assert np.all(out == -1.0)
    # 0.5 cuts every gene: both factors stay 1
    tm.calc_tmmscale(X, 0.5, 0.5, -1e10, 0, out, lib, threads)
    np.testing.assert_allclose(out, lib.astype(F), rtol=1e-6)
