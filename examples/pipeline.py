"""End-to-end run of the vexor native core on a synthetic count matrix.

Each step prints what it took. Steps are added as modules land.
"""

import argparse
import os
import time

import numpy as np
import scipy.sparse as sp

import vexor


def synthetic_counts(n_cells, n_genes, density, n_types=8, n_batches=4, seed=0):
    """Counts of `n_types` cell types measured in `n_batches` batches.

    Each type raises the detection rate and the counts of its own block of
    marker genes; each batch scales a random tenth of the genes up or down,
    the shift that batch integration has to remove.
    Returns the CSR matrix, the cell types and the batches (int32 each).
    """
    rng = np.random.default_rng(seed)
    cell_types = rng.integers(0, n_types, n_cells).astype(np.int32)
    batches = rng.integers(0, n_batches, n_cells).astype(np.int32)
    markers = max(1, min(n_genes // (2 * n_types), 100))
    marker_gene = np.full(n_genes, -1, np.int64)
    for t in range(n_types):
        marker_gene[t * markers:(t + 1) * markers] = t
    batch_gain = np.ones((n_batches, n_genes))
    for b in range(n_batches):
        shifted = rng.choice(n_genes, n_genes // 10, replace=False)
        batch_gain[b, shifted] = rng.choice([0.4, 2.5], shifted.size)
    rows = []
    for t in range(n_types):
        p = np.full(n_genes, density)
        p[marker_gene == t] = min(0.9, 8 * density)
        cells = np.flatnonzero(cell_types == t)
        hit = rng.random((cells.size, n_genes)) < p
        rows.append((cells, hit))
    nnz_per_cell = np.zeros(n_cells, np.int64)
    for cells, hit in rows:
        nnz_per_cell[cells] = hit.sum(axis=1)
    indptr = np.zeros(n_cells + 1, dtype=np.int64)
    np.cumsum(nnz_per_cell, out=indptr[1:])
    indices = np.empty(indptr[-1], np.int32)
    for cells, hit in rows:
        r, c = np.nonzero(hit)
        order = np.argsort(r, kind="stable")
        starts = indptr[cells][r[order]] + (np.arange(r.size) - np.searchsorted(r[order], r[order]))
        indices[starts] = c[order]
    row_of = np.repeat(np.arange(n_cells), nnz_per_cell)
    mean = 3.0 * np.where(marker_gene[indices] == cell_types[row_of], 4.0, 1.0) * batch_gain[batches[row_of], indices]
    data = (rng.poisson(mean) + 1).astype(np.float32)
    X = sp.csr_array((data, indices, indptr.astype(np.int32)), shape=(n_cells, n_genes))
    return X, cell_types, batches


class Steps:
    """Runs and times the steps; prints each step's time unless quiet."""

    def __init__(self, quiet=False):
        self.total = 0.0
        self.quiet = quiet
        self.times = {}

    def __call__(self, name, fn, *args, **kwargs):
        t0 = time.perf_counter()
        out = fn(*args, **kwargs)
        dt = time.perf_counter() - t0
        self.total += dt
        self.times[name] = dt
        self.say(f"{name:<40s} {dt * 1e3:10.2f} ms")
        return out

    def say(self, line):
        if not self.quiet:
            print(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=20000)
    ap.add_argument("--genes", type=int, default=5000)
    ap.add_argument("--density", type=float, default=0.05)
    ap.add_argument("--threads", type=int, default=0, help="0: all cores")
    opts = ap.parse_args()
    run(opts.cells, opts.genes, opts.density, opts.threads or os.cpu_count())


def run(cells, genes, density, threads, step=None):
    """The whole workflow with `threads` threads; returns the step recorder
    and the arrays that the steps computed (for comparisons with other
    libraries)."""
    level = vexor.best_level()
    commons = vexor.load("commons", level)
    step = step or Steps()
    print = step.say
    print(f"vexor {vexor.__version__}, level {level}, {threads} threads")

    X, cell_types, batches = step("synthetic counts (NumPy/SciPy)", synthetic_counts, cells, genes, density)
    print(f"  {X.shape[0]:,} cells x {X.shape[1]:,} genes, {X.nnz:,} stored entries, "
          f"{cell_types.max() + 1} cell types in {batches.max() + 1} batches")

    # ---- datasetio: the count matrix and its names from a data file ----
    # The matrix is written with h5py as a CSR group, with the gene and cell
    # names as variable-length strings; what read_all_datasets reads back (at
    # the file positions h5py reports) is the input of every later step.
    try:
        import h5py
    except ImportError:
        h5py = None
        print("  h5py is not installed: the matrix stays in memory")
    if h5py is not None:
        import shutil
        import tempfile

        datasetio = vexor.load("datasetio", level)
        gene_names = np.array([f"GENE{g:05d}" for g in range(X.shape[1])], dtype=object)
        cell_names = np.array([f"cell-{c:07d}-b{batches[c]}" for c in range(X.shape[0])], dtype=object)
        workdir = tempfile.mkdtemp(prefix="vexor-demo-")
        path = os.path.join(workdir, "counts.h5")

        def write_file():
            with h5py.File(path, "w") as f:
                g = f.create_group("X")
                g.attrs["shape"] = X.shape
                for key in ("data", "indices", "indptr"):
                    g.create_dataset(key, data=getattr(X, key))
                f.create_dataset("var_names", data=gene_names, dtype=h5py.string_dtype())
                f.create_dataset("obs_names", data=cell_names, dtype=h5py.string_dtype())

        step("write CSR group and names (h5py)", write_file)
        with h5py.File(path, "r") as f:
            parts = {key: f["X"][key] for key in ("data", "indices", "indptr")}
            arrays = {key: np.empty(ds.shape, ds.dtype) for key, ds in parts.items()}
            stored = [key for key, ds in parts.items() if ds.id.get_offset() is not None]  # empty ones have none
            array_offsets = np.array([parts[key].id.get_offset() for key in stored], np.uint64)
            names = [f["var_names"], f["obs_names"]]
            vlen_offsets = np.array([ds.id.get_offset() or 0 for ds in names], np.uint64)
            vlen_counts = np.array([ds.size for ds in names], np.uint64)
        no_chunks = np.zeros(0, np.uint64)
        fd = os.open(path, os.O_RDONLY)
        try:
            (gene_offsets, cell_offsets), (gene_bytes, cell_bytes) = step(
                "datasetio.read_all_datasets", datasetio.read_all_datasets, fd, [arrays[key] for key in stored],
                array_offsets, no_chunks, no_chunks, no_chunks, np.zeros(threads + 1, np.uint64), vlen_offsets,
                vlen_counts, 8, 8, threads)
        finally:
            os.close(fd)
            shutil.rmtree(workdir)

        def decode(offsets, raw):
            raw = raw.tobytes()
            return [raw[offsets[k]:offsets[k + 1]].decode() for k in range(offsets.size - 1)]

        read_X = sp.csr_array((arrays["data"], arrays["indices"], arrays["indptr"]), shape=X.shape)
        same = (all(np.array_equal(arrays[key], getattr(X, key)) for key in arrays)
                and decode(gene_offsets, gene_bytes) == list(gene_names)
                and decode(cell_offsets, cell_bytes) == list(cell_names))
        print(f"  read back {read_X.nnz:,} stored entries, {gene_offsets.size - 1:,} gene and "
              f"{cell_offsets.size - 1:,} cell names; equal to the matrix in memory: {same}")
        X = read_X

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
    rows_canonical, _ = step("screen.malat1_mask_csr_check", screen.malat1_mask_csr_check, X.indices, X.indptr,
                             42, malat1, threads)
    keep &= mito_keep.astype(bool)
    print(f"  median counts {int(np.median(num_counts)):,}, median genes {int(np.median(num_genes_per_cell)):,}; "
          f"{int(keep.sum()):,} cells kept after the mitochondrial filter; "
          f"{int(malat1.sum()):,} cells hold gene 42; canonical rows: {rows_canonical}")

    # ---- dispersion: per-gene mean, variance, stored entries, clipped sums ----
    dispersion = vexor.load("dispersion", level)
    kept_idx = np.flatnonzero(keep).astype(np.int64)
    mean = np.empty(n_genes, dtype=np.float32)
    var = np.empty(n_genes, dtype=np.float32)
    nonzero_count = np.empty(n_genes, dtype=np.uint32)
    step("dispersion.gene_mean_and_variance_csr", dispersion.gene_mean_and_variance_csr, X.data, X.indices,
         X.indptr, kept_idx, len(kept_idx), n_genes, mean, var, nonzero_count, threads)
    clip_val = (mean + np.sqrt(np.maximum(var, 0)) * np.sqrt(np.float32(max(len(kept_idx), 1)))).astype(np.float32)
    batch_counts_sum = np.empty(n_genes, dtype=np.float32)
    squared_batch_counts_sum = np.empty(n_genes, dtype=np.float32)
    step("dispersion.clipped_sum_csr", dispersion.clipped_sum_csr, X.data, X.indices, X.indptr, len(kept_idx), n_genes,
         kept_idx, clip_val, batch_counts_sum, squared_batch_counts_sum, threads)
    dispersed = np.argsort(var / np.maximum(mean, 1e-12))[::-1][:5]
    print(f"  most dispersed genes: {dispersed.tolist()}")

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
    groupstats = vexor.load("groupstats", level)
    sample_cells = np.argsort(samples, kind="stable").astype(np.uint32)  # each sample's rows, one run per sample
    sample_ends = np.cumsum(np.bincount(samples, minlength=24)).astype(np.uint32)
    pseudobulk = np.empty((24, X.shape[1]), dtype=np.uint32)
    step("groupstats.groupby_sum_csr (pseudobulk)", groupstats.groupby_sum_csr, X.data, X.indices, X.indptr,
         sample_cells, sample_ends, pseudobulk, threads)
    library_size = pseudobulk.sum(axis=1, dtype=np.float64)
    factors = np.empty(24, dtype=np.float32)
    step("tmmscale.calc_tmmscale", tmmscale.calc_tmmscale, pseudobulk, 0.3, 0.05, -1e10, 0, factors,
         library_size, threads)
    print(f"  normalisation factors / library size in [{(factors / library_size).min():.4f}, "
          f"{(factors / library_size).max():.4f}]")

    # ---- lowrank: principal components ----
    # Truncated SVD of the normalised values of the kept cells and the 1,000
    # most dispersed genes, centred and scaled gene by gene on the fly; the
    # parallel path takes the matrix as CSR (for Z v) and as CSC (for Z^T u).
    lowrank = vexor.load("lowrank", level)
    hvg = np.sort(np.argsort(var / np.maximum(mean, 1e-12))[::-1][:1000])
    Xn = sp.csr_array((normalized, X.indices, X.indptr), shape=X.shape)[keep][:, hvg]
    Xn_csc = step("CSC copy for the PCA (SciPy)", Xn.tocsc)
    n_pcs = 30
    PCs = np.empty((Xn.shape[0], n_pcs), dtype=np.float32)
    # (one thread takes the serial path, which needs the CSR matrix alone)
    rmatvec = Xn if threads == 1 else Xn_csc
    converged = step("lowrank.irlba", lowrank.irlba, Xn.data, Xn.indices, Xn.indptr, rmatvec.data, rmatvec.indices,
                     rmatvec.indptr, Xn.shape[0], Xn.shape[1], n_pcs, 2 * n_pcs, 1e-5, 1000, 0, False, True, threads,
                     4096, PCs)
    print(f"  {n_pcs} principal components of {Xn.shape[0]:,} cells x {Xn.shape[1]:,} genes "
          f"({'converged' if converged else 'NOT converged'})")
    # What later steps know of the kept cells: their synthetic types and batches.
    kept_types, kept_batches = cell_types[keep], batches[keep]

    # ---- harmonize: batch-corrected principal components, label transfer ----
    # harmony starts from the unit-length PCs and K of them as centroids; the
    # batch mixing figure is the mean share of same-batch cells among each
    # cell's 15 nearest neighbours (perfect mixing: the sum of squared batch
    # shares). Then half of the cells get their types from the other half.
    from sklearn.neighbors import NearestNeighbors

    harmonize = vexor.load("harmonize", level)
    n_kept = PCs.shape[0]
    K = int(min(100, max(2, n_kept // 30)))
    Z = np.empty_like(PCs)
    step("harmonize.normalize_rows", harmonize.normalize_rows, PCs, Z, threads, False)
    Y = Z[np.random.default_rng(2).choice(n_kept, K, replace=False)].copy()
    R = np.empty((n_kept, K), dtype=np.float32)
    harmony_batches = kept_batches.astype(np.uint32)
    step("harmonize.harmony", harmonize.harmony, PCs, Z, Y, R, harmony_batches, int(harmony_batches.max()) + 1,
         10, 20, 0.05, 1e-4, True, 1e-5, 2.0, 0.0, 0.2, 0.1, 256, 0, False, threads)
    corrected = Z

    def same_batch_share(X):
        idx = NearestNeighbors(n_neighbors=16).fit(X).kneighbors(X, return_distance=False)[:, 1:]
        return (kept_batches[idx] == kept_batches[:, None]).mean()

    mixed = ((np.bincount(kept_batches) / n_kept) ** 2).sum()
    print(f"  same-batch share of 15 nearest neighbours: {same_batch_share(PCs):.3f} before, "
          f"{same_batch_share(corrected):.3f} after harmony (perfect mixing {mixed:.3f})")
    reference = np.arange(n_kept) % 2 == 0
    nn = NearestNeighbors(n_neighbors=15).fit(corrected[reference])
    neighbors = nn.kneighbors(corrected[~reference], return_distance=False).astype(np.uint32)
    n_query = neighbors.shape[0]
    transferred = np.empty(n_query, np.uint32)
    confidence = np.empty(n_query, np.float32)
    step("harmonize.label_transfer", harmonize.label_transfer, neighbors,
         kept_types[reference].astype(np.uint32), int(kept_types.max()) + 1, transferred, confidence, None, None,
         threads)
    print(f"  label transfer to {n_query:,} cells: {(transferred == kept_types[~reference]).mean():.1%} correct, "
          f"mean confidence {confidence.mean():.2f}")

    # ---- linkage/partition: shared-nearest-neighbour graph and communities ----
    # The k nearest neighbours of the (corrected) principal components, the
    # shared-nearest-neighbour graph, and its communities at one and at
    # several resolutions.
    from sklearn.metrics import adjusted_rand_score

    linkage = vexor.load("linkage", level)
    partition = vexor.load("partition", level)
    num_neighbors = 15
    # each cell's 15 nearest other cells (kneighbors() leaves the cell itself out)
    knn_distances, knn_indices = step("k nearest neighbours (scikit-learn)",
                                      lambda: NearestNeighbors(n_neighbors=num_neighbors).fit(corrected).kneighbors())
    knn_indices = knn_indices.astype(np.uint32)
    n_kept = knn_indices.shape[0]
    snn_indptr = np.empty(n_kept + 1, np.int64)
    snn_indices, snn_data = step("linkage.linkage", linkage.linkage, knn_indices, None, snn_indptr, 1, "X_pca",
                                 threads)
    print(f"  {snn_indptr[-1]:,} edges among {n_kept:,} cells ({num_neighbors} neighbours each)")
    # partition takes signed indices of one type
    index_type = np.int32 if snn_indptr[-1] < 2**31 else np.int64
    graph = (snn_data, snn_indices.astype(index_type), snn_indptr.astype(index_type))
    communities = np.empty(n_kept, np.uint32)
    num_communities, too_large, self_neighbors = step("partition.partition", partition.partition, *graph, knn_indices,
                                                      communities, 1.0, 5, 0, False)
    sizes = np.bincount(communities, minlength=num_communities)
    print(f"  {num_communities} communities of {', '.join(f'{s:,}' for s in sizes)} cells; "
          f"ARI vs synthetic cell types {adjusted_rand_score(kept_types, communities):.3f}")
    resolutions = np.array([0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0], np.float32)
    labels_by_resolution = np.empty((len(resolutions), n_kept), np.uint32)
    counts_by_resolution = np.empty(len(resolutions), np.uint32)
    step("partition.partition_multiresolution", partition.partition_multiresolution, *graph, knn_indices,
         labels_by_resolution, counts_by_resolution, resolutions, 5, 0, threads)
    print("  communities per resolution: " + ", ".join(f"{r:g}: {c}" for r, c in zip(resolutions, counts_by_resolution)))

    # ---- groupstats: marker genes and pseudobulk counts per community ----
    # Cells of each community as runs of rows of X; per community and gene the
    # cells in which the gene is stored and its summed counts; then detection
    # rates, fold changes over the other communities and the Pareto front of
    # the genes that reach both minimums.
    groupstats = vexor.load("groupstats", level)
    n_communities = int(num_communities)
    community_cells = np.flatnonzero(keep)[np.argsort(communities, kind="stable")].astype(np.uint32)
    cells_per_community = np.bincount(communities, minlength=n_communities).astype(np.uint32)
    community_ends = np.cumsum(cells_per_community).astype(np.uint32)
    detection = np.empty((n_communities, n_genes), dtype=np.uint32)
    step("groupstats.groupby_getnnz_csr", groupstats.groupby_getnnz_csr, X.indices, X.indptr, community_cells,
         community_ends, detection, threads)
    community_counts = np.empty((n_communities, n_genes), dtype=np.uint32)
    step("groupstats.groupby_sum_csr", groupstats.groupby_sum_csr, X.data, X.indices, X.indptr, community_cells,
         community_ends, community_counts, threads)
    detection_rate = np.empty((n_communities, n_genes), dtype=np.float32)
    fold_change = np.empty((n_communities, n_genes), dtype=np.float32)
    is_marker = np.empty((n_communities, n_genes), dtype=bool)
    step("groupstats.get_detection_rate_and_fold_change_and_pareto_candidates",
         groupstats.get_detection_rate_and_fold_change_and_pareto_candidates, detection,
         detection.sum(axis=0, dtype=np.uint32), cells_per_community, int(cells_per_community.sum()), 0.2, 1.5,
         detection_rate, fold_change, is_marker, threads)
    candidates = int(is_marker.sum())
    step("groupstats.pareto_front", groupstats.pareto_front, detection_rate, fold_change, is_marker, threads)
    top = []
    for c in range(n_communities):
        front = np.flatnonzero(is_marker[c])
        top.append(f"{c}: {front[np.argsort(-fold_change[c, front], kind='stable')][:3].tolist()}")
    print(f"  {n_communities} communities, {int(community_counts.sum()):,} counts of kept cells; "
          f"{candidates:,} marker candidates, {int(is_marker.sum())} on the Pareto fronts")
    print(f"  top markers by fold change: {'; '.join(top)}")

    # ---- quantize: k-means of the corrected principal components ----
    quantize = vexor.load("quantize", level)

    n_kept, num_clusters = corrected.shape[0], int(kept_types.max()) + 1
    cluster_labels = np.zeros(n_kept, np.uint32)
    centroids = np.empty((num_clusters, corrected.shape[1]), np.float32)
    centroids_new = np.empty_like(centroids)
    cluster_sizes = np.empty(num_clusters, np.uint32)
    min_distances = np.empty(n_kept, np.float32)
    passes = step("quantize.quantize (oversampling init)", quantize.quantize, np.ascontiguousarray(corrected),
                  cluster_labels, centroids, centroids_new, cluster_sizes, min_distances, None, True, 5, 300, 1e-4,
                  2.0, 4096, 0, False, threads)
    line = (f"  k-means: {num_clusters} clusters in {passes} passes, sizes {sorted(cluster_sizes.tolist())}; "
            f"ARI against the cell types {adjusted_rand_score(kept_types, cluster_labels):.3f}")
    line += f" (communities: {adjusted_rand_score(kept_types, communities):.3f})"
    print(line)

    # ---- embed: pacmap 2-D layout of the kept cells ----
    # Neighbour pairs are chosen among each cell's 15 nearest neighbours
    # (squared distances, self excluded), then 450 Adam iterations.
    embed = vexor.load("embed", level)
    n_kept = PCs.shape[0]
    knn_u32 = np.ascontiguousarray(knn_indices, dtype=np.uint32)
    knn_sq = np.ascontiguousarray(np.square(knn_distances), dtype=np.float32)
    layout, momentum, velocity, gradients = (np.empty((n_kept, 2), np.float32) for _ in range(4))
    pair_arrays = [np.empty((n_kept, n), np.uint32) for n in (10, 5, 20)]
    list_arrays = []
    for n in (10, 5, 20):
        list_arrays += [np.empty(2 * n_kept * n, np.uint32), np.empty(n_kept + 1, np.uint32)]
    step("embed.pacmap", embed.pacmap, corrected, layout, momentum, velocity, gradients, np.empty(n_kept, np.float32),
         *pair_arrays, *list_arrays, knn_u32, knn_sq, 10, knn_u32.shape[1] - 10, 5, 20, 100, 100, 250, 1.0, 0,
         False, "X_pca_knn", threads)
    centroids = np.stack([layout[kept_types == t].mean(axis=0) for t in np.unique(kept_types)])
    spread = np.mean([layout[kept_types == t].std(axis=0).mean() for t in np.unique(kept_types)])
    print(f"  pacmap layout of {n_kept:,} cells in [{layout.min():.1f}, {layout.max():.1f}]; cell types: mean "
          f"within-type spread {spread:.2f}, mean distance between type centres "
          f"{np.mean(np.linalg.norm(centroids[:, None] - centroids[None], axis=-1)):.2f}")

    # ---- embed: UMAP layout ----
    # Fuzzy membership weights of each cell's 15 nearest other cells (the
    # nearest one gets weight 1), joined into a symmetric graph by the fuzzy
    # union, then laid out from the first two components by 200 epochs of
    # UMAP's stochastic gradient descent.
    n_kept, k = knn_distances.shape
    memberships = np.empty(n_kept * k, np.float32)
    step("embed.umap_fuzzy_weights", embed.umap_fuzzy_weights, knn_distances.astype(np.float32), memberships,
         threads)
    W = sp.csr_array((memberships, knn_indices.ravel(), np.arange(0, n_kept * k + 1, k)), shape=(n_kept, n_kept))
    fuzzy = (W + W.T - W * W.T).tocoo()
    umap_layout = np.ascontiguousarray(corrected[:, :2], dtype=np.float32)
    step("embed.umap_optimize", embed.umap_optimize, umap_layout, fuzzy.row.astype(np.int32),
         fuzzy.col.astype(np.int32), fuzzy.data.astype(np.float32), 200, 1.5769434, 0.8950609, 1.0, 1.0, 5, 0,
         threads)
    centres = np.array([umap_layout[kept_types == t].mean(axis=0) for t in np.unique(kept_types)])
    spread = np.mean([umap_layout[kept_types == t].std(axis=0).mean() for t in np.unique(kept_types)])
    gaps = np.linalg.norm(centres[:, None] - centres[None], axis=-1)[np.triu_indices(len(centres), 1)]
    print(f"  {fuzzy.nnz:,} graph edges; UMAP layout: mean within-type spread {spread:.2f}, "
          f"closest two cell-type centres {gaps.min():.2f} apart")

    # ---- labels: the 2-D layout coloured by community, one label per community ----
    import tempfile

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = vexor.load("labels", level)
    groups = np.unique(communities)
    fig, ax = plt.subplots(figsize=(8, 6.5), dpi=110)
    ax.scatter(layout[:, 0], layout[:, 1], c=communities, cmap="tab20", s=2, linewidths=0, rasterized=True)
    ax.set_xticks([])
    ax.set_yticks([])
    centres = np.array([np.median(layout[communities == g], axis=0) for g in groups])
    step("labels.label", labels.label, ax, centres[:, 0], centres[:, 1], [f"community {g}" for g in groups],
         layout[:, 0], layout[:, 1])
    figure_path = tempfile.NamedTemporaryFile(prefix="vexor_layout_", suffix=".png", delete=False).name
    fig.savefig(figure_path)
    plt.close(fig)
    print(f"  {len(groups)} communities labelled on the layout of {layout.shape[0]:,} cells: {figure_path}")

    print(f"{'total':<40s} {step.total * 1e3:10.2f} ms")
    return step, dict(Xn=Xn, Xn_csc=Xn_csc, n_pcs=n_pcs, PCs=PCs, batches=kept_batches, cell_types=kept_types,
                      corrected=corrected, knn_indices=knn_indices, knn_distances=knn_distances,
                      num_clusters=num_clusters, pacmap_neighbor_pairs=pair_arrays[0])


if __name__ == "__main__":
    main()
