"""Hostile calls to normalize and tmmscale: each valid but for one breakage."""

from hostile import auto_cases, run_sweep


def cases(mod, np):
    data = np.array([1, 2, 3, 4, 5, 6], np.float32)
    indices = np.array([0, 2, 1, 0, 1, 2], np.int32)
    indptr = np.array([0, 2, 4, 6], np.int32)
    for name in ["normalize_csr", "normalize_csc"]:
        for method in (0, 1, 2):
            yield from auto_cases(np, f"{name} method {method}", getattr(mod, name),
                                  dict(data=data, indices=indices, indptr=indptr,
                                       screen_column=np.array([1, 0, 1], np.uint8),
                                       normalized_data=np.zeros(6, np.float32), row_sums=np.zeros(3, np.uint64),
                                       num_cells=3, method_number=method, num_threads=2))


def tmm_cases(mod, np):
    X = np.array([[10, 20, 30, 40], [12, 18, 45, 40]], np.float64)
    yield from auto_cases(np, "calc_tmmscale", mod.calc_tmmscale,
                          dict(X=X, logratio_trim=0.25, sum_trim=0.05, A_cutoff=-1e10, ref_sample=0,
                               tmmscale=np.zeros(2, np.float32), library_size=np.array([100.0, 115.0]),
                               num_threads=2))


def test_hostile_normalize(level):
    run_sweep(__file__, level, "normalize")


def test_hostile_tmmscale(level):
    run_sweep(__file__, level, "tmmscale", cases="tmm_cases")
