"""Benchmark: the UMAP functions of embed against umap-learn on the same data.

- Fuzzy weights of an N x 15 neighbour-distance matrix: embed.umap_fuzzy_weights
  against umap-learn's smooth_knn_dist + compute_membership_strengths (the
  same per-cell bandwidth bisection and edge weights).
- Layout optimisation, 200 epochs, from one fuzzy graph (our weights joined
  by the fuzzy union) and one initial layout: embed.umap_optimize against
  umap-learn's simplicial_set_embedding with its 0.5.x-compatible optimiser,
  seeded (single-threaded, reproducible; ours with one thread) and parallel
  (numba threads = all; ours with all threads). Trustworthiness of both
  layouts on a random subset shows that the speed is not bought with quality.

Numba functions are compiled by a warm-up call before timing. Times are best
of --repeat runs (--layout-repeat for the layouts); ratios are rival / ours.

    python bench/embed_umap.py           # weights 10^6 x 15, layout 2*10^5 points
    python bench/embed_umap.py --small   # weights 10^5 x 15, layout 2*10^4 points
"""

import argparse

import numpy as np
import scipy.sparse as sp
from sklearn.datasets import make_blobs
from sklearn.manifold import trustworthiness
from sklearn.neighbors import NearestNeighbors
from threadpoolctl import threadpool_limits

import vexor
from _common import all_threads, best_of, report

K = 15
EPOCHS = 200
A, B = 1.5769434, 0.8950609  # umap-learn's curve for min_dist 0.1, spread 1


def neighbour_graph(n_points, seed=0):
    """Clustered points in 30 dimensions and their 15 nearest other points."""
    X, _ = make_blobs(n_samples=n_points, n_features=30, centers=40, cluster_std=3.0, random_state=seed)
    X = X.astype(np.float32)
    dist, ind = NearestNeighbors(n_neighbors=K, n_jobs=all_threads()).fit(X).kneighbors()
    return X, dist.astype(np.float32), ind


def fuzzy_union(embed, dist, ind, threads):
    n = dist.shape[0]
    w = np.empty(dist.size, np.float32)
    embed.umap_fuzzy_weights(dist, w, threads)
    W = sp.csr_matrix((w, ind.ravel(), np.arange(0, n * K + 1, K)), shape=(n, n))
    return (W + W.T - W.multiply(W.T)).tocoo()


def bench_weights(embed, umap_, numba, n, repeat, threads):
    rng = np.random.default_rng(1)
    # Neighbour distances without the point itself, ascending, as a search gives them.
    dist = np.sort(rng.gamma(3.0, 1.0, (n, K)).astype(np.float32), axis=1)
    ind = rng.integers(0, n, (n, K)).astype(np.int64)
    out = np.empty(dist.size, np.float32)

    def theirs():
        sigmas, rhos = umap_.smooth_knn_dist(dist, float(K))
        return umap_.compute_membership_strengths(ind, dist, sigmas, rhos)

    umap_.smooth_knn_dist(dist[:100], float(K))  # compile
    umap_.compute_membership_strengths(ind[:100], dist[:100], *umap_.smooth_knn_dist(dist[:100], float(K))[:2])
    for T in sorted({1, threads}):
        numba.set_num_threads(T)
        ours = best_of(lambda: embed.umap_fuzzy_weights(dist, out, T), repeat)
        rival = best_of(theirs, repeat)
        report(f"fuzzy weights {n:,} x {K}, {T} thread(s)", ours, rival, "umap-learn")


def bench_layout(embed, umap_, numba, n, repeat, threads):
    X, dist, ind = neighbour_graph(n)
    G = fuzzy_union(embed, dist, ind, threads)
    head, tail, weights = G.row.astype(np.int32), G.col.astype(np.int32), G.data.astype(np.float32)
    graph = G.tocsr()
    init = np.ascontiguousarray(X[:, :2])
    print(f"layout: {n:,} points, {len(head):,} edges, {EPOCHS} epochs")

    def ours(T):
        y = init.copy()
        embed.umap_optimize(y, head, tail, weights, EPOCHS, A, B, 1.0, 1.0, 5, 42, T)
        return y

    def theirs(parallel, n_epochs=EPOCHS):
        emb, _ = umap_.simplicial_set_embedding(X, graph, 2, 1.0, A, B, 1.0, 5, n_epochs, init.astype(np.float64),
                                                np.random.RandomState(42), "euclidean", {}, False, {}, False, parallel=parallel,
                                                compatibility_layout=True)
        return emb

    theirs(False, 2)  # compile both variants
    theirs(True, 2)
    subset = np.random.default_rng(2).choice(n, min(n, 5000), replace=False)
    numba.set_num_threads(threads)
    for label, T, parallel in [("seeded / one thread", 1, False), ("parallel", threads, True)]:
        got = {}
        t_ours = best_of(lambda: got.__setitem__("ours", ours(T)), repeat)
        t_theirs = best_of(lambda: got.__setitem__("theirs", theirs(parallel)), repeat)
        report(f"layout {n:,} points, {label}", t_ours, t_theirs, "umap-learn")
        tw = {k: trustworthiness(X[subset], v[subset], n_neighbors=10) for k, v in got.items()}
        print(f"  trustworthiness (5,000-point subset): ours {tw['ours']:.4f}, umap-learn {tw['theirs']:.4f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--layout-repeat", type=int, default=1)
    ap.add_argument("--part", choices=["all", "weights", "layout"], default="all")
    ap.add_argument("--layout-points", type=int, default=0, help="0: 2*10^5 (2*10^4 with --small)")
    ap.add_argument("--threads", type=int, default=0, help="0: all cores")
    opts = ap.parse_args()
    import numba
    from umap import umap_

    threads = opts.threads or all_threads()
    level = vexor.best_level()
    embed = vexor.load("embed", level)
    n_weights, n_layout = (100_000, 20_000) if opts.small else (1_000_000, 200_000)
    n_layout = opts.layout_points or n_layout
    print(f"vexor level {level}, {threads} threads")
    with threadpool_limits(threads):
        if opts.part in ("all", "weights"):
            bench_weights(embed, umap_, numba, n_weights, opts.repeat, threads)
        if opts.part in ("all", "layout"):
            bench_layout(embed, umap_, numba, n_layout, opts.layout_repeat, threads)


if __name__ == "__main__":
    main()
