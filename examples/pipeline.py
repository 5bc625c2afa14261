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

    # Array utilities: gather the kept cells' stored-entry counts, histogram
    # them, and rebuild the matrix from row halves and from gene halves.
    kept = np.flatnonzero(keep).astype(np.int64)
    kept_nnz = np.empty(kept.size, np.uint32)
    step("commons.parallel_subset_1d", commons.parallel_subset_1d, nnz, kept, kept_nnz, threads)
    bins = np.minimum(kept_nnz // 100, 49).astype(np.uint32)
    hist = np.empty(50, np.uint32)
    step("commons.bin_count", commons.bin_count, bins, hist, threads)
    print(f"  most common stored-entry count per kept cell: {100 * int(hist.argmax())}-{100 * int(hist.argmax()) + 99}")
    top, bottom = X[: X.shape[0] // 2], X[X.shape[0] // 2:]
    data = step("commons.concatenate_dense", commons.concatenate_dense, [top.data, bottom.data], threads)
    indptr = step("commons.concatenate_indptrs_int32", commons.concatenate_indptrs_int32,
                  [top.indptr, bottom.indptr], threads)
    left, right = X[:, : X.shape[1] // 2].tocsr(), X[:, X.shape[1] // 2:].tocsr()
    words = np.empty(X.nnz, np.uint32)
    indices = np.empty(X.nnz, np.int32)
    stacked_indptr = np.empty(X.shape[0] + 1, np.int32)
    parts = [sp.csr_array((m.data.view(np.uint32), m.indices, m.indptr), shape=m.shape) for m in (left, right)]
    step("commons.csr_hstack", commons.csr_hstack, parts, np.array([0, left.shape[1]], np.int32), words, indices,
         stacked_indptr, X.shape[0], threads)
    same = (np.array_equal(indptr, X.indptr) and np.array_equal(data, X.data)
            and np.array_equal(stacked_indptr, X.indptr) and np.array_equal(words.view(np.float32), X.data))
    print(f"  row and gene halves put back together give the matrix again: {same}")

    # Sparse-matrix kernels: check the layout of the matrix and the selectors of
    # the kept cells before indexing with them; drop stored zeros.
    csrops = vexor.load("csrops", level)
    canonical = step("csrops.csr_has_canonical_format", csrops.csr_has_canonical_format,
                     X.shape[0], X.indptr, X.indices, threads)
    if not canonical:
        positions = np.arange(X.nnz, dtype=np.uint32)
        step("csrops.csr_sort_indices", csrops.csr_sort_indices, X.shape[0], X.indptr, X.indices, positions, threads)
        X.data[:] = X.data[positions]
    kept_cells = np.flatnonzero(keep)
    out_of_bounds, negative = step("csrops.check_bounds_and_negative_indices",
                                   csrops.check_bounds_and_negative_indices, kept_cells, X.shape[0], threads)
    step("csrops.csr_eliminate_zeros", csrops.csr_eliminate_zeros, X.shape[0], X.shape[1], X.indptr, X.indices, X.data)
    print(f"  canonical format: {canonical}; kept-cell selectors out of bounds: {out_of_bounds}, "
          f"negative: {negative}; {int(X.indptr[-1]):,} stored entries after dropping zeros")

    # Selection: the kept cells (row selection), then a panel of every fifth
    # gene (column selection). The kernels return positions; the values are
    # gathered by them.
    Ap, Aj = X.indptr, X.indices
    Ax = np.arange(len(Aj), dtype=np.uint32)
    Bp = np.zeros(len(kept_cells) + 1, Ap.dtype)
    np.cumsum((Ap[1:] - Ap[:-1])[kept_cells], out=Bp[1:])
    Bj, Bx = np.empty(Bp[-1], Ap.dtype), np.empty(Bp[-1], np.uint32)
    step("csrops.csr_row_index", csrops.csr_row_index, len(kept_cells), kept_cells, Ap, Aj, Ax, Bp, Bj, Bx, threads)
    cells = sp.csr_array((X.data[Bx], Bj, Bp), shape=(len(kept_cells), X.shape[1]))
    panel = np.arange(0, X.shape[1], 5, dtype=np.int64)
    col_offsets, Cp = np.empty(X.shape[1], Ap.dtype), np.empty(cells.shape[0] + 1, Ap.dtype)
    step("csrops.csr_column_index1", csrops.csr_column_index1, len(panel), panel, cells.shape[0], X.shape[1],
         cells.indptr, cells.indices, col_offsets, Cp, threads)
    Cj, Cx = np.empty(Cp[-1], Ap.dtype), np.empty(Cp[-1], np.uint32)
    step("csrops.csr_column_index2", csrops.csr_column_index2, np.argsort(panel, kind="stable"), col_offsets,
         cells.indptr[-1], cells.indptr, cells.indices, np.arange(cells.nnz, dtype=np.uint32), Cp, Cj, Cx, threads)
    panel_counts = sp.csr_array((cells.data[Cx], Cj, Cp), shape=(cells.shape[0], len(panel)))
    print(f"  {cells.shape[0]:,} kept cells x {len(panel):,} panel genes, {panel_counts.nnz:,} stored entries")

    # CSC layout for gene-wise work, value casting and element lookup: the
    # conversion moves positions, and the values are gathered by them.
    n_cells, n_genes = X.shape
    Bp = np.empty(n_genes + 1, np.int32)
    Bi = np.empty(X.nnz, np.int32)
    Bx = np.empty(X.nnz, np.uint32)
    positions = np.arange(X.nnz, dtype=np.uint32)
    step("csrops.csr_tocsc (positions)", csrops.csr_tocsc, n_cells, n_genes, X.indptr, X.indices, positions,
         Bp, Bi, Bx, threads)
    counts64 = np.empty(X.nnz, np.float64)
    step("csrops.cast float32 -> float64", csrops.cast, X.data[: X.nnz], counts64, threads)
    csc_data = counts64[Bx]  # the caller gathers values by the moved positions
    print(f"  CSC: {n_genes:,} genes, gene 0 holds {int(Bp[1]):,} entries summing to {csc_data[: Bp[1]].sum():,.0f}")
    rng = np.random.default_rng(1)
    rows = rng.integers(0, n_cells, 100_000)
    cols = rng.integers(0, n_genes, 100_000)
    looked_up = np.empty(rows.size, np.float32)
    step("csrops.csr_sample_values_sorted", csrops.csr_sample_values_sorted, n_cells, X.indptr, X.indices,
         X.data, rows.size, rows, cols, looked_up, threads)
    print(f"  {int((looked_up != 0).sum()):,} of {rows.size:,} sampled elements are stored")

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
