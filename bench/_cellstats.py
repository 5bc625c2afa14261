"""Synthetic count matrices and timing helpers for the statistics benchmarks."""

import os
import time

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
    data = (rng.geometric(0.3, total) ).astype(np.float32)
    return data, indices, indptr


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def all_threads():
    return len(os.sched_getaffinity(0))


def compare(name, ours_by_threads, rival, rival_name):
    """Prints our times at 1 and all threads, the rival's, and the ratios."""
    parts = [f"{name:<44s} {rival_name} {rival * 1e3:9.1f} ms"]
    for threads, t in ours_by_threads:
        parts.append(f"ours[{threads}] {t * 1e3:8.1f} ms (x{rival / t:6.2f})")
    print("  ".join(parts), flush=True)
