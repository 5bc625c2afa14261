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

    # ---- Principal components (lowrank) ----
    # Truncated SVD of the kept cells' matrix, centred and scaled gene by gene
    # on the fly; the parallel path takes it as CSR (for Z v) and CSC (for Z^T u).
    lowrank = vexor.load("lowrank", level)
    Xk = X[keep]
    Xk_csc = step("CSC copy of the kept cells (SciPy)", Xk.tocsc)
    n_pcs = 30
    PCs = np.empty((Xk.shape[0], n_pcs), dtype=np.float32)
    converged = step("lowrank.irlba", lowrank.irlba, Xk.data, Xk.indices, Xk.indptr, Xk_csc.data, Xk_csc.indices,
                     Xk_csc.indptr, Xk.shape[0], Xk.shape[1], n_pcs, 2 * n_pcs, 1e-5, 1000, 0, False, True, threads,
                     4096, PCs)
    print(f"  {n_pcs} principal components of {Xk.shape[0]:,} cells ({'converged' if converged else 'NOT converged'})")

    print(f"{'total':<40s} {step.total * 1e3:10.2f} ms")


if __name__ == "__main__":
    main()
