"""Benchmark: lowrank.irlba against scikit-learn's randomized_svd and SciPy's
svds (ARPACK) on the same implicitly centred and scaled operator.

The count matrix is never densified by anyone: the rivals get a SciPy
LinearOperator whose products subtract the gene means and divide by the
clipped standard deviations on the fly, the same Z that irlba decomposes.
BLAS threads of the rivals are pinned with threadpoolctl to the thread count
of the row. Times are best of --repeat runs; ratios are rival / ours.

    python bench/lowrank.py            # 10^5 x 2,000 (5e7 stored), 2e5 x 2,000, 1e6 x 2,000 (ours only)
    python bench/lowrank.py --small    # 2e4 x 2,000 (1e7 stored), quick
"""

import argparse
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator, svds
# The body of randomized_svd without its array validation: what PCA itself runs
# on its implicitly centred sparse operator.
from sklearn.utils.extmath import _randomized_svd as randomized_svd
from threadpoolctl import threadpool_limits

import vexor
from _common import all_threads, best_of

CLIP = 1e-8


def clustered_counts(n_cells, n_genes, nnz_target, n_clusters=100, seed=0, block=4096):
    """Counts with cluster structure (a low-rank signal plus Poisson noise),
    generated block by block so that no dense cells x genes array exists."""
    rng = np.random.default_rng(seed)
    density = min(1.0, nnz_target / (n_cells * n_genes))
    profiles = rng.gamma(0.6, 1.0, (n_clusters, n_genes))
    cluster = rng.integers(0, n_clusters, n_cells)
    depth = rng.lognormal(0.0, 0.3, n_cells)
    data, indices, counts = [], [], []
    for c0 in range(0, n_cells, block):
        c1 = min(n_cells, c0 + block)
        mask = rng.random((c1 - c0, n_genes)) < density
        rows, cols = np.nonzero(mask)
        lam = depth[c0 + rows] * profiles[cluster[c0 + rows], cols]
        data.append((1 + rng.poisson(lam)).astype(np.float32))
        indices.append(cols.astype(np.int32))
        counts.append(mask.sum(axis=1))
    indptr = np.zeros(n_cells + 1, np.int64)
    np.cumsum(np.concatenate(counts), out=indptr[1:])
    index_dtype = np.int32 if indptr[-1] < 2**31 else np.int64
    return sp.csr_array((np.concatenate(data), np.concatenate(indices).astype(index_dtype),
                         indptr.astype(index_dtype)), shape=(n_cells, n_genes))


def standardised_operator(X):
    """Z = (X - 1 m^T) diag(1 / sd) as a float32 LinearOperator."""
    n, g = X.shape
    mean = np.asarray(X.sum(axis=0), dtype=np.float64).ravel() / n
    sq = np.asarray(X.multiply(X).sum(axis=0), dtype=np.float64).ravel()
    sd = np.sqrt(np.maximum((sq - n * mean**2) / (n - 1), 0))
    sd = np.maximum(sd, CLIP).astype(np.float32)
    mean = mean.astype(np.float32)
    Xt = X.T.tocsr()

    def matmat(V):
        V = np.asarray(V, dtype=np.float32).reshape(g, -1)
        W = V / sd[:, None]
        return X @ W - (mean @ W)[None, :]

    def rmatmat(U):
        U = np.asarray(U, dtype=np.float32).reshape(n, -1)
        return (Xt @ U - np.outer(mean, U.sum(axis=0))) / sd[:, None]

    return LinearOperator((n, g), matvec=matmat, rmatvec=rmatmat, matmat=matmat, rmatmat=rmatmat, dtype=np.float32)


def timed(repeat, fn):
    """Best time of `repeat` calls and the last call's result."""
    out = []
    return best_of(lambda: out.append(fn()), repeat), out[-1]


def ours(lowrank, X, Xc, k, ss, tol, threads, chunk, match_parallel=True, max_iterations=1000):
    n, g = X.shape
    PCs = np.empty((n, k), np.float32)
    ok = lowrank.irlba(X.data, X.indices, X.indptr, Xc.data, Xc.indices, Xc.indptr, n, g, k, ss, tol,
                       max_iterations, 0, match_parallel, True, threads, chunk, PCs)
    return ok, PCs


def passes_needed(lowrank, X, Xc, k, ss, tol, threads, chunk):
    """The fewest passes after which irlba converges (doubling, then bisection)."""
    hi = 1
    while not ours(lowrank, X, Xc, k, ss, tol, threads, chunk, max_iterations=hi)[0]:
        hi *= 2
        if hi > 4096:
            return None
    lo = hi // 2
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if ours(lowrank, X, Xc, k, ss, tol, threads, chunk, max_iterations=mid)[0]:
            hi = mid
        else:
            lo = mid
    return hi


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true", help="2e4 cells, 1e7 stored entries, quick")
    ap.add_argument("--k", type=int, default=50)
    ap.add_argument("--subspace", type=int, default=0, help="Lanczos vectors per pass (0: 2 k, as ARPACK)")
    ap.add_argument("--tol", type=float, default=1e-5)
    ap.add_argument("--chunk", type=int, default=4096)
    ap.add_argument("--threads", type=str, default="", help="comma list (default 1,2,4,all)")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--scale", type=float, default=1.0, help="multiply every size by this")
    ap.add_argument("--no-rivals", action="store_true")
    ap.add_argument("--sizes", type=str, default="", help="comma list of size numbers to run (default all): "
                    "0 = 1e5 x 2e3, 1 = 2e5 x 2e3, 2 = 1e6 x 2e3 (ours only)")
    opts = ap.parse_args()

    n_all = all_threads()
    threads = [int(t) for t in opts.threads.split(",")] if opts.threads else sorted({1, 2, 4, n_all})
    k = opts.k
    ss = opts.subspace or 2 * k
    level = vexor.best_level()
    lowrank = vexor.load("lowrank", level)
    if opts.small:
        sizes = [(20_000, 2_000, 10_000_000, True)]
    else:
        sizes = [(100_000, 2_000, 50_000_000, True), (200_000, 2_000, 50_000_000, True),
                 (1_000_000, 2_000, 100_000_000, False)]
        if opts.sizes:
            sizes = [sizes[int(i)] for i in opts.sizes.split(",")]
    print(f"vexor lowrank.irlba, level {level}; k = {k}, subspace {ss}, tolerance {opts.tol:g}, "
          f"chunk_size {opts.chunk}; {n_all} cores")
    for n, g, nnz, rivals in sizes:
        n, nnz = int(n * opts.scale), int(nnz * opts.scale)
        t0 = time.perf_counter()
        X = clustered_counts(n, g, nnz)
        Xc = X.tocsc()
        print(f"\n{n:,} cells x {g:,} genes, {X.nnz:,} stored entries (made in {time.perf_counter() - t0:.1f} s)")
        op = standardised_operator(X)
        S_ours = None
        for T in threads:
            row = f"  {T:3d} threads:"
            with threadpool_limits(limits=T):
                t_ours, (ok, PCs) = timed(opts.repeat, lambda: ours(lowrank, X, Xc, k, ss, opts.tol, T, opts.chunk))
                S_ours = np.sort(np.linalg.norm(PCs.astype(np.float64), axis=0))[::-1]
                row += f" irlba {t_ours:8.2f} s ({'converged' if ok else 'NOT converged'})"
                if T == 1:
                    t_serial, (ok1, P1) = timed(
                        opts.repeat, lambda: ours(lowrank, X, X, k, ss, opts.tol, 1, opts.chunk, match_parallel=False))
                    row += f", serial path {t_serial:8.2f} s"
                if rivals and not opts.no_rivals:
                    t_rs, (_, S_rs, _) = timed(opts.repeat, lambda: randomized_svd(op, k, random_state=0))
                    t_svds, (_, S_svds, _) = timed(opts.repeat, lambda: svds(op, k=k, tol=opts.tol, random_state=0))
                    S_svds = np.sort(S_svds)[::-1]
                    row += (f" | randomized_svd {t_rs:8.2f} s ({t_rs / t_ours:5.2f}x)"
                            f" | svds {t_svds:8.2f} s ({t_svds / t_ours:5.2f}x)")
            print(row, flush=True)
        if rivals and not opts.no_rivals:
            print(f"  singular values, max relative difference to svds: irlba "
                  f"{np.max(np.abs(S_ours - S_svds) / S_svds):.2e}, randomized_svd "
                  f"{np.max(np.abs(S_rs - S_svds) / S_svds):.2e}")
        if opts.small or n <= 100_000:
            p = passes_needed(lowrank, X, Xc, k, ss, opts.tol, n_all, opts.chunk)
            print(f"  irlba passes to converge: {p} (each pass {ss} products with Z and Z^T, fewer after a restart)")


if __name__ == "__main__":
    main()
