"""Benchmark: csrops selection kernels against scipy.sparse indexing.

Each selection is timed end to end as a user would run it: for vexor the
caller's offset arithmetic, the count call, the allocations, the fill call and
the value gather by the returned positions; for SciPy the indexing expression.
Run by hand:  python bench/csrops_select.py [--small | --full] [--threads N]

Sizes: --full is the 2*10^8-entry matrix (10^6 cells x 20,000 genes, 200 stored
entries per cell); the default is a tenth of it and --small a hundredth.
"""

import argparse

import numpy as np
import scipy.sparse as sp

import vexor
from _common import all_threads, best_of


def synthetic(n_cells, n_genes, per_cell, seed=0):
    rng = np.random.default_rng(seed)
    nnz = n_cells * per_cell
    rows = np.repeat(np.arange(n_cells, dtype=np.int64), per_cell)
    keys = np.unique(rows * n_genes + rng.integers(0, n_genes, nnz))
    indptr = np.zeros(n_cells + 1, np.int64)
    np.cumsum(np.bincount(keys // n_genes, minlength=n_cells), out=indptr[1:])
    indices = (keys % n_genes).astype(np.int32)
    data = rng.integers(1, 20, len(indices)).astype(np.float32)
    # int32 offsets and columns, as SciPy keeps them while they fit
    return sp.csr_array((data, indices, indptr.astype(np.int32)), shape=(n_cells, n_genes))


class Ours:
    def __init__(self, csrops, commons, X):
        self.c = csrops
        self.X = X
        # The value gather by position: commons' parallel gather where the
        # build has it, NumPy's take otherwise.
        subset = getattr(commons, "parallel_subset_1d", None)
        if subset is not None:
            words = X.data.view(np.uint32)

            def gather(Bx, nt):
                out = np.empty(len(Bx), np.float32)
                subset(words, Bx, out.view(np.uint32), nt)
                return out
        else:

            def gather(Bx, nt):
                return np.take(X.data, Bx)

        self.gather = gather
        self.gather_name = "commons.parallel_subset_1d" if subset is not None else "numpy.take"
        # The matrix's own int32 arrays; positions as uint32 words (fewer than 2^32 entries).
        self.Ap, self.Aj, self.data = X.indptr, X.indices, X.data
        self.Ax = np.arange(X.nnz, dtype=np.uint32)

    def submatrix(self, r0, r1, c0, c1, nt):
        c, Ap, Aj = self.c, self.Ap, self.Aj
        Bp = np.empty(r1 - r0 + 1, np.int32)
        c.get_csr_submatrix1_sorted(Ap.size - 1, self.X.shape[1], Ap, Aj, r0, r1, c0, c1, Bp, nt)
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        c.get_csr_submatrix2_sorted(Ap.size - 1, self.X.shape[1], Ap, Aj, self.Ax, r0, r1, c0, c1, Bp, Bj, Bx, nt)
        return self.gather(Bx, nt), Bj, Bp

    def rows(self, rows, nt):
        Ap = self.Ap
        Bp = np.zeros(len(rows) + 1, np.int32)
        np.cumsum((Ap[1:] - Ap[:-1])[rows], out=Bp[1:])
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        self.c.csr_row_index(len(rows), rows, Ap, self.Aj, self.Ax, Bp, Bj, Bx, nt)
        return self.gather(Bx, nt), Bj, Bp

    def slice(self, start, stop, step, nt):
        Ap = self.Ap
        Bp = np.zeros(len(range(start, stop, step)) + 1, np.int32)
        np.cumsum((Ap[1:] - Ap[:-1])[start:stop:step], out=Bp[1:])
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        self.c.csr_row_slice(start, stop, step, Ap, self.Aj, self.Ax, Bp, Bj, Bx, nt)
        return self.gather(Bx, nt), Bj, Bp

    def columns(self, cols, nt):
        c, Ap, Aj = self.c, self.Ap, self.Aj
        n_row, n_col = Ap.size - 1, self.X.shape[1]
        col_offsets, Bp = np.empty(n_col, np.int32), np.empty(n_row + 1, np.int32)
        c.csr_column_index1(len(cols), cols, n_row, n_col, Ap, Aj, col_offsets, Bp, nt)
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        order = np.argsort(cols, kind="stable")
        c.csr_column_index2(order, col_offsets, Ap[-1], Ap, Aj, self.Ax, Bp, Bj, Bx, nt)
        return self.gather(Bx, nt), Bj, Bp

    def outer(self, rows, cols, nt):
        c, Ap, Aj = self.c, self.Ap, self.Aj
        n_col = self.X.shape[1]
        col_offsets, Bp = np.empty(n_col, np.int32), np.empty(len(rows) + 1, np.int32)
        c.csr_outer_index1(rows, cols, n_col, Ap, Aj, col_offsets, Bp, nt)
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        order = np.argsort(cols, kind="stable")
        c.csr_outer_index2(rows, order, col_offsets, Ap[-1], Ap, Aj, self.Ax, Bp, Bj, Bx, nt)
        return self.gather(Bx, nt), Bj, Bp


def main():
    ap = argparse.ArgumentParser()
    size = ap.add_mutually_exclusive_group()
    size.add_argument("--small", action="store_true", help="10^4 cells x 20,000 genes")
    size.add_argument("--full", action="store_true", help="10^6 cells x 20,000 genes (2*10^8 entries)")
    ap.add_argument("--threads", type=int, default=all_threads())
    ap.add_argument("--repeat", type=int, default=3)
    opts = ap.parse_args()
    n_cells = 10_000 if opts.small else 1_000_000 if opts.full else 100_000
    n_genes, per_cell = 20_000, 200
    scale = n_cells / 1_000_000

    csrops, commons = vexor.load("csrops"), vexor.load("commons")
    X = synthetic(n_cells, n_genes, per_cell)
    print(f"vexor {vexor.__version__} ({vexor.best_level()}): {n_cells:,} cells x {n_genes:,} genes, "
          f"{X.nnz:,} stored entries; all threads = {opts.threads}")
    ours = Ours(csrops, commons, X)
    print(f"value gather: {ours.gather_name}")
    rng = np.random.default_rng(1)
    n_rand = max(1, int(250_000 * scale))
    rand_rows = rng.integers(0, n_cells, n_rand).astype(np.int64)
    cols = rng.choice(n_genes, 2_000, replace=False).astype(np.int64)
    n_outer = max(1, int(100_000 * scale))
    outer_rows = rng.integers(0, n_cells, n_outer).astype(np.int64)
    half_r, half_c = n_cells // 2, n_genes // 2

    cases = [
        ("half rows x half genes", lambda: X[:half_r, :half_c],
         lambda nt: ours.submatrix(0, half_r, 0, half_c, nt)),
        (f"{n_rand:,} random rows", lambda: X[rand_rows], lambda nt: ours.rows(rand_rows, nt)),
        ("every second row", lambda: X[::2], lambda nt: ours.slice(0, n_cells, 2, nt)),
        ("2,000 columns", lambda: X[:, cols], lambda nt: ours.columns(cols, nt)),
        (f"{n_outer:,} rows x 2,000 columns", lambda: X[outer_rows][:, cols],
         lambda nt: ours.outer(outer_rows, cols, nt)),
    ]
    print(f"{'selection':<32s} {'scipy ms':>10s} {'1 thr ms':>10s} {'ratio':>7s} "
          f"{f'{opts.threads} thr ms':>10s} {'ratio':>7s}")
    for name, rival, mine in cases:
        # Same result first: values, columns and offsets.
        want = rival()
        got_data, got_j, got_p = mine(opts.threads)
        assert np.array_equal(got_p, want.indptr) and np.array_equal(got_j, want.indices)
        assert np.array_equal(got_data, want.data)
        t_rival = best_of(rival, opts.repeat)
        t1 = best_of(lambda: mine(1), opts.repeat)
        tn = best_of(lambda: mine(opts.threads), opts.repeat)
        print(f"{name:<32s} {t_rival * 1e3:10.1f} {t1 * 1e3:10.1f} {t_rival / t1:6.1f}x "
              f"{tn * 1e3:10.1f} {t_rival / tn:6.1f}x")


if __name__ == "__main__":
    main()
