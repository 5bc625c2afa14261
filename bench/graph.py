"""Neighbour graph and communities: linkage vs the scipy.sparse M M^T
construction, partition vs leidenalg and igraph's Leiden, and
partition_multiresolution vs a loop over the resolutions.

The neighbour matrices are synthetic but shaped like k-nearest-neighbour
matrices of clustered cells: the cells of each cluster lie along a line, a
cell's neighbours are drawn from the cells near it on that line, and a few
are random cells of any cluster.

    python bench/graph.py            # 10^6 x 20 and 2*10^5 x 30 graphs, 2*10^5 and 10^6 cell partitions
    python bench/graph.py --small    # the same at reduced sizes

It runs against the vexor the interpreter finds: the installed package, or an
in-place development build with PYTHONPATH=src.
"""

import argparse

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

import vexor
from _common import all_threads, best_of, report


def knn_like(n, k, clusters=20, noise=0.05, seed=0):
    """An n x k uint32 neighbour matrix of `clusters` planted groups, and the groups."""
    rng = np.random.default_rng(seed)
    groups = np.sort(rng.integers(0, clusters, n))
    start = np.searchsorted(groups, np.arange(clusters))
    size = np.bincount(groups, minlength=clusters)
    neighbors = np.empty((n, k), np.uint32)
    offsets = np.concatenate([np.arange(-2 * k, 0), np.arange(1, 2 * k + 1)])
    for b in range(0, n, 100_000):
        rows = np.arange(b, min(n, b + 100_000))
        pick = np.argsort(rng.random((rows.size, offsets.size), dtype=np.float32), axis=1)[:, :k]
        g = groups[rows]
        local = (rows - start[g])[:, None] + offsets[pick]
        chosen = start[g][:, None] + local % size[g][:, None]
        far = rng.random(chosen.shape) < noise
        chosen[far] = rng.integers(0, n, far.sum())
        own = chosen == rows[:, None]
        chosen[own] = (np.broadcast_to(rows[:, None], chosen.shape)[own] + 1) % n
        neighbors[rows] = chosen
    return neighbors, groups


def scipy_snn(neighbors, min_shared):
    """The same graph by sparse products: S = M M^T without the diagonal, pruned, weighted."""
    n, k = neighbors.shape
    cols = np.concatenate([np.arange(n, dtype=np.int64)[:, None], neighbors.astype(np.int64)], axis=1).ravel()
    M = sp.csr_array((np.ones(cols.size, np.float32), cols, np.arange(0, cols.size + 1, k + 1)), shape=(n, n))
    S = (M @ M.T).tocsr()
    S.setdiag(0)
    if min_shared > 1:
        S.data[S.data < min_shared] = 0
    S.eliminate_zeros()
    S.data = S.data / (2 * k + 2 - S.data)
    return S


def modularity(data, indices, indptr, labels, resolution):
    n = len(indptr) - 1
    A = sp.csr_array((data.astype(np.float64), indices, indptr), shape=(n, n))
    k = np.asarray(A.sum(axis=1)).ravel()
    two_m = k.sum()
    labels = np.asarray(labels)
    C = sp.csr_array((np.ones(n), (np.arange(n), labels)), shape=(n, labels.max() + 1))
    internal = (C.T @ A @ C).diagonal().sum()
    return (internal - resolution * ((C.T @ k) ** 2).sum() / two_m) / two_m


def build_graph(linkage, neighbors, threads):
    indptr = np.empty(len(neighbors) + 1, np.int64)
    indices, data = linkage.linkage(neighbors, None, indptr, 1, None, threads)
    index_type = np.int32 if indptr[-1] < 2**31 else np.int64
    return data, indices.astype(index_type), indptr.astype(index_type)


def igraph_of(graph):
    import igraph as ig

    data, indices, indptr = graph
    n = len(indptr) - 1
    rows = np.repeat(np.arange(n), np.diff(indptr))
    upper = rows < indices
    g = ig.Graph(n=n, edges=np.stack([rows[upper], indices[upper]], 1))
    return g, data[upper].astype(np.float64)


def bench_linkage(linkage, sizes, threads, repeat):
    print(f"-- linkage ({threads} threads) vs scipy.sparse M M^T (1 thread)")
    for n, k in sizes:
        neighbors, _ = knn_like(n, k)
        indptr = np.empty(n + 1, np.int64)
        ours = best_of(lambda: linkage.linkage(neighbors, None, indptr, 1, None, threads), repeat)
        nnz = indptr[-1]
        rival = best_of(lambda: scipy_snn(neighbors, 1), 1)
        report(f"linkage {n:,} x {k} ({nnz:,} edges)", ours, rival, "scipy")


def bench_partition(linkage, partition, sizes, threads, repeat):
    import leidenalg

    print("-- partition (1 thread) vs leidenalg and igraph community_leiden (1 thread each), resolution 1")
    for n in sizes:
        neighbors, _ = knn_like(n, 15)
        graph = build_graph(linkage, neighbors, threads)
        out = np.empty(n, np.uint32)
        result = {}

        def ours():
            result["ours"] = partition.partition(*graph, neighbors, out, 1.0, 1, 0, False)

        t_ours = best_of(ours, repeat)
        q_ours = modularity(*graph, out, 1.0)
        g, w = igraph_of(graph)
        part = {}
        t_la = best_of(lambda: part.__setitem__("la", leidenalg.find_partition(
            g, leidenalg.RBConfigurationVertexPartition, weights=w, resolution_parameter=1.0, seed=0)), 1)
        t_ig = best_of(lambda: part.__setitem__("ig", g.community_leiden(
            objective_function="modularity", weights=w, resolution=1.0, n_iterations=-1)), 1)
        q_la = modularity(*graph, np.array(part["la"].membership), 1.0)
        q_ig = modularity(*graph, np.array(part["ig"].membership), 1.0)
        print(f"  {n:,} cells, {len(graph[0]):,} entries: modularity ours {q_ours:.5f} ({result['ours'][0]} communities), "
              f"leidenalg {q_la:.5f} ({len(set(part['la'].membership))}), igraph {q_ig:.5f} "
              f"({len(set(part['ig'].membership))})")
        report(f"partition {n:,} cells vs leidenalg", t_ours, t_la, "leidenalg")
        report(f"partition {n:,} cells vs igraph", t_ours, t_ig, "igraph")


def bench_multiresolution(linkage, partition, n, counts, threads):
    import leidenalg

    print(f"-- partition_multiresolution ({threads} threads) vs loops over the resolutions")
    neighbors, _ = knn_like(n, 15)
    graph = build_graph(linkage, neighbors, threads)
    g, w = igraph_of(graph)
    for count in counts:
        resolutions = np.geomspace(0.1, 4.0, count).astype(np.float32)
        out = np.empty((count, n), np.uint32)
        found = np.empty(count, np.uint32)
        t_ours = best_of(lambda: partition.partition_multiresolution(*graph, neighbors, out, found, resolutions, 1, 0,
                                                                     threads), 1)
        single = np.empty(n, np.uint32)
        t_loop = best_of(lambda: [partition.partition(*graph, neighbors, single, float(r), 1, 0, False)
                                  for r in resolutions], 1)
        t_la = best_of(lambda: [leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition, weights=w,
                                                         resolution_parameter=float(r), seed=0)
                                for r in resolutions], 1)
        t_ig = best_of(lambda: [g.community_leiden(objective_function="modularity", weights=w, resolution=float(r),
                                                   n_iterations=-1) for r in resolutions], 1)
        report(f"{count} resolutions, {n:,} cells vs partition loop", t_ours, t_loop, "loop")
        report(f"{count} resolutions, {n:,} cells vs leidenalg loop", t_ours, t_la, "leidenalg")
        report(f"{count} resolutions, {n:,} cells vs igraph loop", t_ours, t_ig, "igraph")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--only", choices=["linkage", "partition", "multiresolution"])
    opts = ap.parse_args()
    threads = opts.threads or all_threads()
    level = vexor.best_level()
    linkage = vexor.load("linkage", level)
    partition = vexor.load("partition", level)
    if opts.small:
        link_sizes, part_sizes, multi_cells, repeat = [(100_000, 20), (20_000, 30)], [20_000, 50_000], 20_000, 2
    else:
        link_sizes, part_sizes, multi_cells, repeat = [(1_000_000, 20), (200_000, 30)], [200_000, 1_000_000], 200_000, 3
    with threadpool_limits(1):
        if opts.only in (None, "linkage"):
            bench_linkage(linkage, link_sizes, threads, repeat)
        if opts.only in (None, "partition"):
            bench_partition(linkage, partition, part_sizes, threads, repeat)
        if opts.only in (None, "multiresolution"):
            bench_multiresolution(linkage, partition, multi_cells, [8, 16], threads)


if __name__ == "__main__":
    main()
