"""Benchmark: embed's pair-based layouts against the pacmap package.

pacmap: both sides get the same neighbour pairs (ours selects them from a
k-nearest-neighbour matrix computed once with faiss; the package is handed
those pairs) and run 450 iterations (100, 100, 250); each samples its own
mid-near and further pairs. localmap: the same against the package's
LocalMAP with its default distance threshold of 10. The package's numba
threads and ours are all the machine's threads. Times are best of --repeat
runs; ratios are rival / ours.

    python bench/embed.py            # 2e5 cells x 50 PCs
    python bench/embed.py --small    # 2e4 cells x 50 PCs, quick
"""

import argparse
import time

import numpy as np

import vexor
from _common import all_threads, best_of, report

N_NN, N_MN, N_FP = 10, 5, 20
EXTRA = 50  # candidates beyond the neighbour pairs, as the package uses
ITERATIONS = (100, 100, 250)


def principal_components(n, dim, seed=0, n_types=40):
    """Cell-type structure in PC space: cluster centres plus noise that
    shrinks along the later components."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 6, (n_types, dim)) / np.sqrt(1 + np.arange(dim))
    X = centres[rng.integers(0, n_types, n)] + rng.normal(0, 1, (n, dim)) / np.sqrt(1 + np.arange(dim))
    return X.astype(np.float32)


def neighbours(X, k):
    """k nearest neighbours (self excluded) with squared distances, from
    faiss's HNSW index (what the pacmap package itself uses)."""
    import faiss

    index = faiss.IndexHNSWFlat(X.shape[1], 32, faiss.METRIC_L2)
    index.add(X)
    D, I = index.search(X, k + 1)
    return I[:, 1:].astype(np.uint32), np.maximum(D[:, 1:], 0).astype(np.float32)


class Arrays:
    def __init__(self, X, idx, d):
        N = X.shape[0]
        self.X, self.idx, self.d = X, idx, d
        self.out = [np.empty((N, 2), np.float32) for _ in range(4)] + [np.empty(N, np.float32)]
        self.pairs = [np.empty((N, n), np.uint32) for n in (N_NN, N_MN, N_FP)]
        self.lists = []
        for n in (N_NN, N_MN, N_FP):
            self.lists += [np.empty(2 * N * n, np.uint32), np.empty(N + 1, np.uint32)]

    def args(self, threads, max_distance=None):
        a = [self.X, *self.out, *self.pairs, *self.lists, self.idx, self.d, N_NN, EXTRA, N_MN, N_FP,
             *ITERATIONS, 1.0]
        if max_distance is not None:
            a.append(max_distance)
        return a + [0, False, "knn", threads]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--cells", type=int)
    ap.add_argument("--dims", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--threads", type=int, default=all_threads())
    opts = ap.parse_args()
    n = opts.cells or (20_000 if opts.small else 200_000)
    level = vexor.best_level()
    embed = vexor.load("embed", level)
    import numba
    import pacmap
    from threadpoolctl import threadpool_limits

    numba.set_num_threads(min(opts.threads, numba.config.NUMBA_NUM_THREADS))
    iters = sum(ITERATIONS)
    print(f"embed: {n:,} cells x {opts.dims} PCs, {N_NN}/{N_MN}/{N_FP} pairs per cell, {iters} iterations, "
          f"{opts.threads} threads, level {level}")
    X = principal_components(n, opts.dims)
    t0 = time.perf_counter()
    idx, d = neighbours(X, N_NN + EXTRA)
    print(f"neighbours (faiss HNSW, k = {N_NN + EXTRA}): {time.perf_counter() - t0:.1f} s")
    A = Arrays(X, idx, d)
    embed.pacmap(*A.args(opts.threads))  # our neighbour pairs, handed to the package
    pairs = np.stack([np.repeat(np.arange(n), N_NN), A.pairs[0].ravel()], 1).astype(np.int32)

    def theirs(cls, **kw):
        return cls(n_components=2, n_neighbors=N_NN, MN_ratio=N_MN / N_NN, FP_ratio=N_FP / N_NN,
                   pair_neighbors=pairs.copy(), num_iters=ITERATIONS, apply_pca=False, **kw).fit_transform(
                       X, init="pca")

    with threadpool_limits(opts.threads):
        theirs(pacmap.PaCMAP)  # numba compilation
        rows = [
            ("pacmap", lambda: embed.pacmap(*A.args(opts.threads)), lambda: theirs(pacmap.PaCMAP), "pacmap.PaCMAP"),
            ("localmap", lambda: embed.localmap(*A.args(opts.threads, 10.0)),
             lambda: theirs(pacmap.LocalMAP, low_dist_thres=10), "pacmap.LocalMAP"),
        ]
        for name, ours_fn, rival_fn, rival_name in rows:
            rival_fn()  # compile the rival's own kernels before timing
            ours = best_of(ours_fn, opts.repeat)
            rival = best_of(rival_fn, opts.repeat)
            report(f"{name} {n:,} x {opts.dims}, {iters} iterations", ours, rival, rival_name)
            print(f"    per iteration: ours {ours / iters * 1e3:.3f} ms, {rival_name} {rival / iters * 1e3:.3f} ms")
    serial = best_of(lambda: embed.pacmap(*A.args(1)), 1)
    print(f"pacmap serial path (1 thread): {serial:.2f} s, {serial / iters * 1e3:.3f} ms per iteration")


if __name__ == "__main__":
    main()
