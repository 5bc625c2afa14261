"""Benchmark: quantize.quantize (k-means) against scikit-learn's KMeans (lloyd
and elkan) and faiss's Kmeans.

Lloyd passes: every library starts from the same initial centroids (the cells
our random initialisation picks) and runs the same number of passes over all
cells; faiss is told to use every cell (no subsampling). Full run: our
oversampling initialisation plus passes until the inertia improves by less
than 1e-4, against KMeans(init="k-means++", n_init=1, tol=1e-4); inertias are
printed beside the times. Threads: all cores for everyone (OpenMP pinned with
threadpoolctl for scikit-learn, faiss.omp_set_num_threads for faiss, BLAS at
one thread). Times are best of --repeat runs; ratios are rival / ours.

    python bench/quantize.py            # 10^6 cells x 50 dimensions, K in {30, 500}
    python bench/quantize.py --small    # 10^5 cells x 50 dimensions
"""

import argparse

import numpy as np
from sklearn.cluster import KMeans
from threadpoolctl import threadpool_limits

import vexor
from _common import all_threads, best_of, report

try:
    import faiss
except ImportError:  # optional rival
    faiss = None


def blobs(n, d, k, seed=0):
    """Cells around k centres with overlapping spreads: labels keep moving for
    many passes, as they do on principal components."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 4, (k, d)).astype(np.float32)
    X = np.empty((n, d), np.float32)
    block = 1 << 16
    for s in range(0, n, block):
        e = min(n, s + block)
        X[s:e] = centres[rng.integers(0, k, e - s)] + rng.normal(0, 2, (e - s, d)).astype(np.float32)
    return X


class Ours:
    def __init__(self, quantize, X, K, threads, chunk_size):
        n, d = X.shape
        self.q, self.X, self.threads, self.chunk_size = quantize, X, threads, chunk_size
        self.labels = np.zeros(n, np.uint32)
        self.C = np.empty((K, d), np.float32)
        self.C_new = np.empty((K, d), np.float32)
        self.counts = np.empty(K, np.uint32)
        self.md = np.empty(n, np.float32)
        self.norms = np.empty(n, np.float32)

    def __call__(self, passes, tolerance=-np.inf, barbar=False, seed=0):
        self.passes = self.q(self.X, self.labels, self.C, self.C_new, self.counts, self.md, self.norms, barbar, 5,
                             passes, tolerance, 2.0, self.chunk_size, seed, False, self.threads)
        return self.passes

    def inertia(self):
        return float(self.md.sum(dtype=np.float64) + self.norms.sum(dtype=np.float64))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--cells", type=int, default=None)
    ap.add_argument("--dims", type=int, default=50)
    ap.add_argument("--clusters", type=int, nargs="+", default=[30, 500])
    ap.add_argument("--passes", type=int, default=10)
    ap.add_argument("--chunk-size", type=int, default=4096)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=0, help="0: all cores")
    opts = ap.parse_args()
    n = opts.cells or (100_000 if opts.small else 1_000_000)
    threads = opts.threads or all_threads()
    level = vexor.best_level()
    quantize = vexor.load("quantize", level).quantize
    X = blobs(n, opts.dims, 40)
    print(f"quantize ({level}) on {n:,} x {opts.dims}, {threads} threads, chunk_size {opts.chunk_size}")
    if faiss is not None:
        faiss.omp_set_num_threads(threads)
    for K in opts.clusters:
        ours = Ours(quantize, X, K, threads, opts.chunk_size)
        # the initial centroids of a run with seed 0 (one pass leaves them in `centroids`)
        ours(1)
        init = ours.C.copy()
        t_ours = best_of(lambda: ours(opts.passes), opts.repeat)
        passes = ours.passes
        ours_inertia = ours.inertia()
        name = f"K={K}: {passes} Lloyd passes"
        with threadpool_limits(threads, user_api="openmp"), threadpool_limits(1, user_api="blas"):
            for algorithm in ("lloyd", "elkan"):
                km = KMeans(K, init=init, n_init=1, max_iter=passes, tol=0, algorithm=algorithm)
                t = best_of(lambda: km.fit(X), opts.repeat)
                report(f"{name} vs scikit-learn {algorithm}", t_ours, t, "sklearn")
                print(f"    inertia ours {ours_inertia:.6e}   sklearn {km.inertia_:.6e}   "
                      f"passes {km.n_iter_}")
        if faiss is not None:
            def run_faiss():
                km = faiss.Kmeans(X.shape[1], K, niter=passes, max_points_per_centroid=n, seed=0, verbose=False)
                km.train(X, init_centroids=init)
                return km
            with threadpool_limits(1, user_api="blas"):  # faiss's own OpenBLAS inside its OpenMP team
                t = best_of(run_faiss, opts.repeat)
            report(f"{name} vs faiss", t_ours, t, "faiss")
        # full run: initialisation and passes to convergence
        t_full = best_of(lambda: ours(0, tolerance=1e-4, barbar=True), opts.repeat)
        full_passes, full_inertia = ours.passes, ours.inertia()
        with threadpool_limits(threads, user_api="openmp"), threadpool_limits(1, user_api="blas"):
            km = KMeans(K, init="k-means++", n_init=1, tol=1e-4, random_state=0)
            t = best_of(lambda: km.fit(X), opts.repeat)
        report(f"K={K}: oversampling init + passes vs k-means++", t_full, t, "sklearn")
        print(f"    inertia ours {full_inertia:.6e} ({full_passes} passes)   sklearn {km.inertia_:.6e} "
              f"({km.n_iter_} passes)")


if __name__ == "__main__":
    main()
