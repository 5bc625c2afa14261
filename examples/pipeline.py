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

    # ---- screen: per-cell metrics, mitochondrial keep mask, MALAT1 presence ----
    screen = vexor.load("screen", level)
    n_cells, n_genes = X.shape
    mt_genes = np.zeros(n_genes, dtype=np.uint8)
    mt_genes[:13] = 1  # the synthetic matrix's "mitochondrial" genes
    num_counts = np.empty(n_cells, dtype=np.uint32)
    num_genes_per_cell = np.empty(n_cells, dtype=np.uint32)
    mito_fraction = np.empty(n_cells, dtype=np.float32)
    step("screen.screen_metrics_csr", screen.screen_metrics_csr, X.data, X.indices, X.indptr, mt_genes,
         num_counts, num_genes_per_cell, mito_fraction, threads)
    mito_keep = np.empty(n_cells, dtype=np.uint8)
    step("screen.mito_mask_csr", screen.mito_mask_csr, X.data, X.indices, X.indptr, mt_genes, 0.05, mito_keep,
         threads)
    malat1 = np.empty(n_cells, dtype=np.uint8)
    canonical, _ = step("screen.malat1_mask_csr_check", screen.malat1_mask_csr_check, X.indices, X.indptr, 42,
                        malat1, threads)
    keep &= mito_keep.astype(bool)
    print(f"  median counts {int(np.median(num_counts)):,}, median genes {int(np.median(num_genes_per_cell)):,}; "
          f"{int(keep.sum()):,} cells kept after the mitochondrial filter; "
          f"{int(malat1.sum()):,} cells hold gene 42; canonical rows: {canonical}")

    # ---- dispersion: per-gene mean, variance, stored entries, clipped sums ----
    dispersion = vexor.load("dispersion", level)
    cells = np.flatnonzero(keep).astype(np.int64)
    mean = np.empty(n_genes, dtype=np.float32)
    var = np.empty(n_genes, dtype=np.float32)
    nonzero_count = np.empty(n_genes, dtype=np.uint32)
    step("dispersion.gene_mean_and_variance_csr", dispersion.gene_mean_and_variance_csr, X.data, X.indices,
         X.indptr, cells, len(cells), n_genes, mean, var, nonzero_count, threads)
    clip_val = (mean + np.sqrt(np.maximum(var, 0)) * np.sqrt(np.float32(max(len(cells), 1)))).astype(np.float32)
    batch_counts_sum = np.empty(n_genes, dtype=np.float32)
    squared_batch_counts_sum = np.empty(n_genes, dtype=np.float32)
    step("dispersion.clipped_sum_csr", dispersion.clipped_sum_csr, X.data, X.indices, X.indptr, len(cells), n_genes,
         cells, clip_val, batch_counts_sum, squared_batch_counts_sum, threads)
    top = np.argsort(var / np.maximum(mean, 1e-12))[::-1][:5]
    print(f"  most dispersed genes: {top.tolist()}")

    print(f"{'total':<40s} {step.total * 1e3:10.2f} ms")


if __name__ == "__main__":
    main()
