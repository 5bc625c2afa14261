"""Synthetic count matrices, the report line and the size driver of the
statistics benchmarks."""

import argparse

import numpy as np


def count_matrix(n_cells, n_genes, nnz, seed=0):
    """CSR arrays (float32 data, int32 indices, int64 indptr) of a count
    matrix with about `nnz` stored entries, rows sorted, counts >= 1."""
    rng = np.random.default_rng(seed)
    lengths = np.minimum(rng.poisson(nnz / n_cells, n_cells), n_genes)
    indptr = np.zeros(n_cells + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    total = int(indptr[-1])
    # sorted gene numbers per row: random numbers, sorted within their row by
    # sorting row * n_genes + gene
    keys = np.repeat(np.arange(n_cells, dtype=np.int64) * n_genes, lengths)
    keys += rng.integers(0, n_genes, total, dtype=np.int64)
    keys.sort()
    indices = (keys % n_genes).astype(np.int32)
    del keys
    data = rng.geometric(0.3, total).astype(np.float32)
    return data, indices, indptr


def compare(name, ours_by_threads, rival, rival_name):
    """Prints our times at 1 and all threads, the rival's, and the ratios."""
    parts = [f"{name:<44s} {rival_name} {rival * 1e3:9.1f} ms"]
    for threads, t in ours_by_threads:
        parts.append(f"ours[{threads}] {t * 1e3:8.1f} ms (x{rival / t:6.2f})")
    print("  ".join(parts), flush=True)


def run_sizes(module, bench_matrix):
    """Runs bench_matrix(module, cells, genes, stored entries, repeat) on the
    10^5-cell and the 10^6-cell matrix (both 3*10^4 genes, 10^8 stored
    entries), scaled by --small (cells / 10, entries / 100) and --fraction."""
    import vexor
    from threadpoolctl import threadpool_limits

    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--fraction", type=float, default=1.0)
    ap.add_argument("--level", default=None)
    ap.add_argument("--repeat", type=int, default=3)
    opts = ap.parse_args()
    mod = vexor.load(module, opts.level)
    f = opts.fraction
    cell_scale, nnz_scale = (f / 10, f / 100) if opts.small else (f, f)
    with threadpool_limits(1):
        for cells in (100_000, 1_000_000):
            bench_matrix(mod, max(10, int(cells * cell_scale)), 30_000, max(100, int(1e8 * nnz_scale)), opts.repeat)
