"""End-to-end run of the vexor native core on a synthetic count matrix.

Each step prints what it took. Steps are added as modules land.
"""

import argparse
import time

import numpy as np
import scipy.sparse as sp

import vexor


def synthetic_counts(n_cells, n_genes, density, seed=0):
    rng = np.random.default_rng(seed)
    nnz_per_cell = rng.binomial(n_genes, density, size=n_cells)
    indptr = np.zeros(n_cells + 1, dtype=np.int64)
    np.cumsum(nnz_per_cell, out=indptr[1:])
    indices = np.concatenate([np.sort(rng.choice(n_genes, k, replace=False)) for k in nnz_per_cell]).astype(np.int32)
    data = rng.negative_binomial(2, 0.3, size=indptr[-1]).astype(np.float32) + 1
    return sp.csr_array((data, indices, indptr.astype(np.int32)), shape=(n_cells, n_genes))


class Steps:
    def __init__(self):
        self.total = 0.0

    def __call__(self, name, fn, *args, **kwargs):
        t0 = time.perf_counter()
        out = fn(*args, **kwargs)
        dt = time.perf_counter() - t0
        self.total += dt
        print(f"{name:<40s} {dt * 1e3:10.2f} ms")
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=20000)
    ap.add_argument("--genes", type=int, default=5000)
    ap.add_argument("--density", type=float, default=0.05)
    ap.add_argument("--threads", type=int, default=0, help="0: all cores")
    opts = ap.parse_args()
    import os

    threads = opts.threads or os.cpu_count()
    level = vexor.best_level()
    commons = vexor.load("commons", level)
    print(f"vexor {vexor.__version__}, level {level}, {threads} threads")

    step = Steps()
    X = step("synthetic counts (NumPy/SciPy)", synthetic_counts, opts.cells, opts.genes, opts.density)
    print(f"  {X.shape[0]:,} cells x {X.shape[1]:,} genes, {X.nnz:,} stored entries")

    # Quality control: stored entries per cell, and cells with enough counts.
    nnz = np.empty(X.shape[0], dtype=np.uint32)
    step("commons.getnnz_csr", commons.getnnz_csr, X.indptr, nnz, threads)
    enough_genes = np.empty(X.shape[0], dtype=bool)
    step("commons.greater_than_or_equal", commons.greater_than_or_equal, nnz, np.uint32(200), enough_genes, threads)
    enough_counts = np.empty(X.shape[0], dtype=bool)
    step("commons.get_count_at_least_threshold_csr", commons.get_count_at_least_threshold_csr,
         X.data, X.indptr, 500, enough_counts, threads)
    keep = enough_genes & enough_counts
    print(f"  {int(keep.sum()):,} of {keep.size:,} cells pass quality control")

    # Normalisation: library size (to the mean total of the cells passing
    # quality control) and log1p, on the same CSR structure.
    normalize = vexor.load("normalize", level)
    normalized = np.empty(X.nnz, dtype=np.float32)
    row_sums = np.empty(X.shape[0], dtype=np.uint64)
    step("normalize.normalize_csr", normalize.normalize_csr, X.data, X.indices, X.indptr, keep, normalized,
         row_sums, X.shape[0], 1, threads)
    print(f"  mean total {row_sums[keep].mean():,.0f} counts; normalized values in "
          f"[{normalized.min():.3f}, {normalized.max():.3f}]")

    # Trimmed-mean normalisation factors of pseudobulk samples (cells pooled
    # into 24 random samples).
    tmmscale = vexor.load("tmmscale", level)
    samples = np.random.default_rng(1).integers(0, 24, size=X.shape[0])
    pool = sp.csr_array((np.ones(X.shape[0], dtype=np.float32), (samples, np.arange(X.shape[0]))),
                        shape=(24, X.shape[0]))
    pseudobulk = step("pseudobulk sums (SciPy)", lambda: np.ascontiguousarray((pool @ X).toarray()))
    library_size = pseudobulk.sum(axis=1, dtype=np.float64)
    factors = np.empty(24, dtype=np.float32)
    step("tmmscale.calc_tmmscale", tmmscale.calc_tmmscale, pseudobulk, 0.3, 0.05, -1e10, 0, factors,
         library_size, threads)
    print(f"  normalisation factors / library size in [{(factors / library_size).min():.4f}, "
          f"{(factors / library_size).max():.4f}]")

    print(f"{'total':<40s} {step.total * 1e3:10.2f} ms")


if __name__ == "__main__":
    main()
