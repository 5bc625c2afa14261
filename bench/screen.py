"""screen against the SciPy/NumPy expressions a user would write: per-row
sums and stored entries (X.sum(1), X.getnnz(1)), a column subset
(X[:, mt].sum(1)), np.bincount for CSC, and X[:, [idx]].getnnz(1) > 0.

Full size: 10^5 cells x 3*10^4 genes with 10^8 stored entries, and 10^6 cells
with 10^8 stored entries. --small divides cells by 10 and stored entries by
100; --fraction F scales both full sizes by F (for a busy machine).
"""

import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).parent))
from _cellstats import compare, count_matrix, run_sizes  # noqa: E402
from _common import all_threads, best_of  # noqa: E402


def bench_matrix(screen, n_cells, n_genes, nnz, repeat):
    data, indices, indptr = count_matrix(n_cells, n_genes, nnz, seed=2)
    indptr = indptr.astype(np.int32) if indptr[-1] < 2**31 else indptr
    indices = indices.astype(indptr.dtype)
    X = sp.csr_matrix((data, indices, indptr), shape=(n_cells, n_genes))
    Xc = X.tocsc()
    print(f"\n{n_cells:,} cells x {n_genes:,} genes, {X.nnz:,} stored entries")
    mt = np.zeros(n_genes, np.uint8)
    mt[np.random.default_rng(3).choice(n_genes, 13, replace=False)] = 1
    mt_cols = np.flatnonzero(mt)
    malat1 = 1234
    threads = [1, all_threads()]
    counts, genes = np.empty(n_cells, np.uint32), np.empty(n_cells, np.uint32)
    frac, keep = np.empty(n_cells, np.float32), np.empty(n_cells, np.uint8)

    def ours(fn):
        return [(T, best_of(lambda: fn(T), repeat)) for T in threads]

    def rival_metrics_csr():
        total = np.asarray(X.sum(axis=1)).ravel()
        X.getnnz(axis=1)
        mt_total = np.asarray(X[:, mt_cols].sum(axis=1)).ravel()
        with np.errstate(divide="ignore", invalid="ignore"):
            return mt_total / total

    compare("screen_metrics_csr",
            ours(lambda T: screen.screen_metrics_csr(X.data, X.indices, X.indptr, mt, counts, genes, frac, T)),
            best_of(rival_metrics_csr, repeat), "scipy")

    compare("mito_mask_csr",
            ours(lambda T: screen.mito_mask_csr(X.data, X.indices, X.indptr, mt, 0.05, keep, T)),
            best_of(lambda: rival_metrics_csr() <= 0.05, repeat), "scipy")

    gene_of_entry = np.repeat(np.arange(n_genes), np.diff(Xc.indptr))

    def rival_metrics_csc():
        total = np.bincount(Xc.indices, weights=Xc.data, minlength=n_cells)
        np.bincount(Xc.indices, minlength=n_cells)
        on_mt = mt[gene_of_entry].astype(bool)
        mt_total = np.bincount(Xc.indices[on_mt], weights=Xc.data[on_mt], minlength=n_cells)
        with np.errstate(divide="ignore", invalid="ignore"):
            return mt_total / total

    compare("screen_metrics_csc",
            ours(lambda T: screen.screen_metrics_csc(Xc.data, Xc.indices, Xc.indptr, mt, counts, genes, frac, T)),
            best_of(rival_metrics_csc, repeat), "numpy")

    compare("mito_mask_csc",
            ours(lambda T: screen.mito_mask_csc(Xc.data, Xc.indices, Xc.indptr, mt, 0.05, keep, T)),
            best_of(lambda: rival_metrics_csc() <= 0.05, repeat), "numpy")

    def rival_malat1():
        return X[:, [malat1]].getnnz(axis=1) > 0

    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        fn = getattr(screen, name)
        compare(name, ours(lambda T: fn(X.indices, X.indptr, malat1, keep, T)), best_of(rival_malat1, repeat),
                "scipy")


if __name__ == "__main__":
    run_sizes("screen", bench_matrix)
