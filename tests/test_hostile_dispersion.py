"""Hostile calls to dispersion: each valid but for one breakage."""

from hostile import auto_cases, run_sweep


def cases(mod, np):
    data = np.array([1, 2, 3, 4, 5, 6], np.float32)
    indices = np.array([0, 2, 1, 0, 1, 2], np.int32)
    indptr = np.array([0, 2, 4, 6], np.int32)
    cells = np.array([2, 0], np.int64)
    out = lambda dtype=np.float32: np.zeros(3, dtype)  # noqa: E731
    yield from auto_cases(np, "gene_mean_and_variance_csr", mod.gene_mean_and_variance_csr,
                          dict(data=data, indices=indices, indptr=indptr, cell_indices=cells, num_cells=2,
                               num_dataset_genes=3, mean=out(), var=out(), nonzero_count=out(np.uint32),
                               num_threads=2))
    yield from auto_cases(np, "gene_mean_and_variance_csc", mod.gene_mean_and_variance_csc,
                          dict(data=data, indices=indices, indptr=indptr, cell_mask=np.array([1, 0, 1], np.uint8),
                               num_cells=2, num_dataset_genes=3, mean=out(), var=out(), nonzero_count=out(np.uint32),
                               num_threads=2))
    yield from auto_cases(np, "clipped_sum_csr", mod.clipped_sum_csr,
                          dict(data=data, indices=indices, indptr=indptr, num_cells=2, num_dataset_genes=3,
                               cell_indices=cells, clip_val=np.full(3, 4, np.float32), batch_counts_sum=out(),
                               squared_batch_counts_sum=out(), num_threads=2))
    yield from auto_cases(np, "clipped_sum_csc", mod.clipped_sum_csc,
                          dict(data=data, indices=indices, indptr=indptr, cell_mask=np.array([1, 0, 1], np.uint8),
                               clip_val=np.full(3, 4, np.float32), batch_counts_sum=out(),
                               squared_batch_counts_sum=out(), num_threads=2))


def test_hostile_dispersion(level):
    run_sweep(__file__, level, "dispersion")
