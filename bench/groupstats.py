"""groupstats against what a user runs today: NumPy expressions for the
marker statistics and the Pareto front, scipy.sparse products with one-hot
group indicators for per-group counts, totals and sums (pseudobulk).

Full size: detection statistics of 50 cell types x 3*10^4 genes; Pareto
fronts of 5,000 flagged genes per cell type (every one on the front, the
worst case: each is compared with every gene); per-group statistics of a
2.5*10^5 cells x 3*10^4 genes matrix with 5*10^8 stored entries, in 20 and
in 2,000 groups. --small divides cells by 10 and stored entries by 100;
--fraction F scales the matrix further.
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).parent))
from _cellstats import compare, count_matrix  # noqa: E402
from _common import all_threads, best_of  # noqa: E402


def ours_at(fn, threads, repeat):
    return [(T, best_of(lambda: fn(T), repeat)) for T in threads]


def bench_markers(gs, threads, repeat, C=50, G=30_000):
    rng = np.random.default_rng(0)
    cells = rng.integers(100, 5000, C).astype(np.uint32)
    count = (rng.random((C, G)) * cells[:, None]).astype(np.uint32)
    total = count.sum(axis=0).astype(np.uint32)
    N = int(cells.sum())
    rate = np.empty((C, G), np.float32)
    fold = np.empty((C, G), np.float32)
    flags = np.empty((C, G), np.uint8)
    print(f"\ndetection statistics: {C} cell types x {G:,} genes")

    def numpy_candidates():
        with np.errstate(all="ignore"):
            r = (np.float32(1) / cells.astype(np.float32))[:, None]
            x = count.astype(np.float32) * r
            f = (x * (np.uint32(N) - cells).astype(np.float32)[:, None]) / (total[None, :] - count).astype(np.float32)
            (x >= np.float32(0.1)) & (f >= np.float32(1.5))

    compare("candidates (rate, fold change, mask)",
            ours_at(lambda T: gs.get_detection_rate_and_fold_change_and_pareto_candidates(
                count, total, cells, N, 0.1, 1.5, rate, fold, flags, T), threads, repeat),
            best_of(numpy_candidates, repeat), "numpy")


def bench_front(gs, threads, repeat, C=4, G=30_000, F=5_000):
    """Every flagged gene on the front: rates rise while fold changes fall."""
    rng = np.random.default_rng(1)
    rate = (rng.random((C, G)) * 0.1).astype(np.float32)
    fold = (rng.random((C, G)) * 1.0).astype(np.float32)
    flags = np.zeros((C, G), np.uint8)
    for c in range(C):
        genes = np.sort(rng.choice(G, F, replace=False))
        rate[c, genes] = np.linspace(0.2, 0.9, F, dtype=np.float32)
        fold[c, genes] = np.linspace(9.0, 2.0, F, dtype=np.float32)
        flags[c, genes] = 1
    print(f"\nPareto front: {C} cell types x {G:,} genes, {F:,} flagged genes each, all on the front")

    def numpy_front():
        out = flags.copy()
        for c in range(C):
            x, y = rate[c], fold[c]
            f = np.flatnonzero(flags[c])
            for b in range(0, len(f), 256):
                j = f[b:b + 256]
                ge = (x[None, :] >= x[j, None]) & (y[None, :] >= y[j, None])
                better = ge & ((x[None, :] > x[j, None]) | (y[None, :] > y[j, None]) |
                               (np.arange(G)[None, :] > j[:, None]))
                out[c, j[better.any(axis=1)]] = 0
        return out

    expected = numpy_front()
    work = flags.copy()

    def ours(T):
        work[:] = flags
        gs.pareto_front(rate, fold, work, T)

    ours(0)
    assert np.array_equal(work, expected)
    compare("pareto_front", ours_at(ours, threads, repeat), best_of(numpy_front, 1), "numpy")


def bench_groups(gs, threads, repeat, n_cells, n_genes, nnz, num_groups):
    data, indices, indptr = count_matrix(n_cells, n_genes, nnz)
    indptr = indptr.astype(np.int32) if indptr[-1] < 2**31 else indptr
    indices = indices.astype(indptr.dtype)
    X = sp.csr_matrix((data, indices, indptr), shape=(n_cells, n_genes))
    Xc = X.tocsc()
    rng = np.random.default_rng(2)
    labels = rng.integers(0, num_groups, n_cells).astype(np.int32)
    group_indices = np.argsort(labels, kind="stable").astype(np.uint32)
    group_ends = np.cumsum(np.bincount(labels, minlength=num_groups)).astype(np.uint32)
    P = sp.csr_matrix((np.ones(n_cells, np.float32), (labels, np.arange(n_cells))), shape=(num_groups, n_cells))
    every_gene = np.arange(n_genes, dtype=np.int32)
    nnz_out = np.empty((num_groups, n_genes), np.uint32)
    total = np.empty((num_groups, n_genes))
    print(f"\n{n_cells:,} cells x {n_genes:,} genes, {X.nnz:,} stored entries, {num_groups:,} groups")

    def ones(m):
        return type(m)((np.ones(m.nnz, np.float32), m.indices, m.indptr), shape=m.shape)

    compare("groupby_getnnz_csr",
            ours_at(lambda T: gs.groupby_getnnz_csr(indices, indptr, group_indices, group_ends, nnz_out, T), threads,
                    repeat),
            best_of(lambda: (P @ ones(X)).toarray(), repeat), "scipy")
    compare("groupby_getnnz_and_total_csr (every gene)",
            ours_at(lambda T: gs.groupby_getnnz_and_total_csr_for_gene_subset(
                data, indices, indptr, group_indices, group_ends, every_gene, nnz_out, total, T), threads, repeat),
            best_of(lambda: ((P @ ones(X)).toarray(), (P.astype(np.float64) @ X.astype(np.float64)).toarray()),
                    repeat), "scipy")
    compare("groupby_sum_csr",
            ours_at(lambda T: gs.groupby_sum_csr(data, indices, indptr, group_indices, group_ends, nnz_out, T),
                    threads, repeat),
            best_of(lambda: (P @ X).toarray(), repeat), "scipy")
    compare("groupby_getnnz_csc",
            ours_at(lambda T: gs.groupby_getnnz_csc(Xc.indices, Xc.indptr, labels, False, nnz_out, T), threads,
                    repeat),
            best_of(lambda: (P @ ones(Xc)).toarray(), repeat), "scipy")
    compare("groupby_sum_csc",
            ours_at(lambda T: gs.groupby_sum_csc(Xc.data, Xc.indices, Xc.indptr, labels, False, nnz_out, T),
                    threads, repeat),
            best_of(lambda: (P @ Xc).toarray(), repeat), "scipy")


def main():
    import vexor
    from threadpoolctl import threadpool_limits

    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--fraction", type=float, default=1.0)
    ap.add_argument("--level", default=None)
    ap.add_argument("--repeat", type=int, default=3)
    opts = ap.parse_args()
    gs = vexor.load("groupstats", opts.level)
    threads = [1, all_threads()]
    f = opts.fraction
    cell_scale, nnz_scale = (f / 10, f / 100) if opts.small else (f, f)
    with threadpool_limits(1):
        bench_markers(gs, threads, opts.repeat)
        bench_front(gs, threads, opts.repeat)
        for groups in (20, 2000):
            bench_groups(gs, threads, opts.repeat, max(100, int(250_000 * cell_scale)), 30_000,
                         max(1000, int(5e8 * nnz_scale)), groups)


if __name__ == "__main__":
    main()
