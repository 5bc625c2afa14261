"""Hostile calls to lowrank: each valid but for one breakage."""

from hostile import auto_cases, run_sweep


def cases(mod, np):
    import scipy.sparse as sp

    D = np.array([[1, 0, 2, 0], [0, 3, 0, 1], [4, 0, 0, 2], [0, 1, 5, 0], [2, 2, 0, 0], [0, 0, 1, 3]], np.float32)
    X = sp.csr_array(D)
    C = X.tocsc()
    for parallel in (False, True):
        rmv = (C.data, C.indices, C.indptr) if parallel else (X.data, X.indices, X.indptr)
        yield from auto_cases(np, f"irlba {'parallel' if parallel else 'serial'}", mod.irlba,
                              dict(data_matvec=X.data, indices_matvec=X.indices, indptr_matvec=X.indptr,
                                   data_rmatvec=rmv[0], indices_rmatvec=rmv[1], indptr_rmatvec=rmv[2], num_cells=6,
                                   num_genes=4, k=2, subspace_size=3, tolerance=1e-5, max_iterations=20, seed=1,
                                   match_parallel=parallel, is_csr=True, num_threads=1 + parallel, chunk_size=4,
                                   PCs=np.zeros((6, 2), np.float32)))


def test_hostile_lowrank(level):
    run_sweep(__file__, level, "lowrank")
