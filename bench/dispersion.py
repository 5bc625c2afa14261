"""dispersion against what a user runs today: scikit-learn's mean_variance_axis
(plus a stored-entry count) and NumPy bincount-based clipped sums.

Full size: 10^5 cells x 3*10^4 genes with 10^8 stored entries, and 10^6 cells
with 10^8 stored entries. --small divides cells by 10 and stored entries by
100; --fraction F scales both full sizes by F (for a busy machine).
"""

import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from sklearn.utils.sparsefuncs import mean_variance_axis

sys.path.insert(0, str(Path(__file__).parent))
from _cellstats import compare, count_matrix, run_sizes  # noqa: E402
from _common import all_threads, best_of  # noqa: E402


def bench_matrix(disp, n_cells, n_genes, nnz, repeat):
    data, indices, indptr = count_matrix(n_cells, n_genes, nnz)
    indptr32 = indptr.astype(np.int32) if indptr[-1] < 2**31 else indptr
    indices = indices.astype(indptr32.dtype)
    X = sp.csr_matrix((data, indices, indptr32), shape=(n_cells, n_genes))
    Xc = X.tocsc()
    print(f"\n{n_cells:,} cells x {n_genes:,} genes, {X.nnz:,} stored entries")
    rng = np.random.default_rng(1)
    cells = np.sort(rng.choice(n_cells, n_cells // 2, replace=False)).astype(np.int64)
    mask = np.zeros(n_cells, np.uint8)
    mask[cells] = 1
    clip = rng.uniform(2, 10, n_genes).astype(np.float32)
    G = n_genes
    threads = [1, all_threads()]
    mean, var = np.empty(G, np.float32), np.empty(G, np.float32)
    cnt = np.empty(G, np.uint32)
    total, squared = np.empty(G, np.float32), np.empty(G, np.float32)

    def ours(fn):
        return [(T, best_of(lambda: fn(T), repeat)) for T in threads]

    # mean, variance and stored entries per gene
    def rival_all():
        mean_variance_axis(X, axis=0)
        np.bincount(X.indices, minlength=G)

    compare("gene_mean_and_variance_csr, all cells",
            ours(lambda T: disp.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, None, n_cells, G, mean, var,
                                                           cnt, T)),
            best_of(rival_all, repeat), "sklearn")

    def rival_subset():
        Y = X[cells]
        mean_variance_axis(Y, axis=0)
        Y.getnnz(axis=0)

    compare("gene_mean_and_variance_csr, half the cells",
            ours(lambda T: disp.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, cells, len(cells), G, mean,
                                                           var, cnt, T)),
            best_of(rival_subset, repeat), "sklearn")

    def rival_csc():
        Y = Xc[cells]
        mean_variance_axis(Y, axis=0)
        Y.getnnz(axis=0)

    compare("gene_mean_and_variance_csc, half the cells",
            ours(lambda T: disp.gene_mean_and_variance_csc(Xc.data, Xc.indices, Xc.indptr, mask, len(cells), G, mean,
                                                           var, cnt, T)),
            best_of(rival_csc, repeat), "sklearn")

    # clipped sums: NumPy expressions over the stored entries
    def clipped_numpy(values, genes):
        v = np.minimum(np.trunc(values), clip[genes])
        np.bincount(genes, weights=v, minlength=G)
        np.bincount(genes, weights=v * v, minlength=G)

    compare("clipped_sum_csr, all cells",
            ours(lambda T: disp.clipped_sum_csr(X.data, X.indices, X.indptr, n_cells, G, None, clip, total, squared,
                                                T)),
            best_of(lambda: clipped_numpy(X.data, X.indices), repeat), "numpy")

    def rival_clipped_subset():
        Y = X[cells]
        clipped_numpy(Y.data, Y.indices)

    compare("clipped_sum_csr, half the cells",
            ours(lambda T: disp.clipped_sum_csr(X.data, X.indices, X.indptr, len(cells), G, cells, clip, total,
                                                squared, T)),
            best_of(rival_clipped_subset, repeat), "numpy")

    gene_of_entry = np.repeat(np.arange(G, dtype=np.int32), np.diff(Xc.indptr))

    def rival_clipped_csc():
        keep = mask[Xc.indices].astype(bool)
        clipped_numpy(Xc.data[keep], gene_of_entry[keep])

    compare("clipped_sum_csc, half the cells",
            ours(lambda T: disp.clipped_sum_csc(Xc.data, Xc.indices, Xc.indptr, mask, clip, total, squared, T)),
            best_of(rival_clipped_csc, repeat), "numpy")


if __name__ == "__main__":
    run_sizes("dispersion", bench_matrix)
