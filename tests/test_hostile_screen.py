"""Hostile calls to screen: each valid but for one breakage."""

from hostile import auto_cases, run_sweep


def cases(mod, np):
    data = np.array([1, 2, 3, 4, 5, 6], np.float32)
    indices = np.array([0, 2, 1, 0, 1, 2], np.int32)
    indptr = np.array([0, 2, 4, 6], np.int32)
    for name in ["screen_metrics_csr", "screen_metrics_csc"]:
        yield from auto_cases(np, name, getattr(mod, name),
                              dict(data=data, indices=indices, indptr=indptr, mt_genes=np.array([1, 0, 0], np.uint8),
                                   num_counts=np.zeros(3, np.uint32), num_genes_per_cell=np.zeros(3, np.uint32),
                                   mito_fraction=np.zeros(3, np.float32), num_threads=2))
    for name in ["mito_mask_csr", "mito_mask_csc"]:
        yield from auto_cases(np, name, getattr(mod, name),
                              dict(data=data, indices=indices, indptr=indptr, mt_genes=np.array([1, 0, 0], np.uint8),
                                   max_mito_fraction=0.2, mito_mask=np.zeros(3, np.uint8), num_threads=2))
    for name in ["malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"]:
        yield from auto_cases(np, name, getattr(mod, name),
                              dict(indices=np.array([0, 2, 0, 1, 1, 2], np.int32), indptr=indptr, MALAT1_index=1,
                                   MALAT1_mask=np.zeros(3, np.uint8), num_threads=2))


def test_hostile_screen(level):
    run_sweep(__file__, level, "screen")
