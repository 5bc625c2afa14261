"""Hostile calls to commons: each valid but for one breakage."""

from hostile import Case, auto_cases, run_sweep


def cases(mod, np):
    data = np.array([1, 2, 3, 4, 5], np.float32)
    indptr = np.array([0, 2, 3, 5], np.int64)
    yield from auto_cases(np, "get_count_at_least_threshold_csr", mod.get_count_at_least_threshold_csr,
                          dict(data=data, indptr=indptr, threshold=2, output=np.zeros(3, bool), num_threads=2))
    yield from auto_cases(np, "getnnz_csr", mod.getnnz_csr,
                          dict(indptr=indptr, output=np.zeros(3, np.uint32), num_threads=2))
    yield from auto_cases(np, "getnnz_at_least_threshold_csr", mod.getnnz_at_least_threshold_csr,
                          dict(indptr=indptr, threshold=1, output=np.zeros(3, bool), num_threads=2))
    yield from auto_cases(np, "greater_than_or_equal", mod.greater_than_or_equal,
                          dict(nnz=np.array([1, 5, 2], np.uint32), threshold=2, output=np.zeros(3, bool),
                               num_threads=2))
    yield from auto_cases(np, "has_all_zero_columns", mod.has_all_zero_columns,
                          dict(X=np.array([[0, 1.0], [0, 0]], np.float64)))
    yield from auto_cases(np, "bin_count", mod.bin_count,
                          dict(arr=np.array([0, 3, 1, 3], np.uint32), counts=np.zeros(4, np.uint32), num_threads=2))
    yield from auto_cases(np, "weighted_bin_count", mod.weighted_bin_count,
                          dict(arr=np.array([0, 3, 1, 3], np.uint32), weights=np.ones(4, np.float32),
                               counts=np.zeros(4, np.float32), num_threads=2))
    source = np.arange(10, 15, dtype=np.uint32)
    yield from auto_cases(np, "parallel_subset_1d", mod.parallel_subset_1d,
                          dict(input_arr=source, indices=np.array([4, 0, 2], np.int64),
                               output_arr=np.zeros(3, np.uint32), num_threads=2))
    yield from auto_cases(np, "parallel_subset_2d", mod.parallel_subset_2d,
                          dict(input_arr=np.arange(10, dtype=np.uint64).reshape(5, 2),
                               indices=np.array([4, 0, 2], np.int32), output_arr=np.zeros((3, 2), np.uint64),
                               num_threads=2))
    for fn, dtype in [(mod.concatenate_indptrs_int32, np.int32), (mod.concatenate_indptrs_int64, np.int64)]:
        for T in (1, 2, 2**32 - 1):
            yield Case(f"concatenate_indptrs: falling offsets, {T} threads",
                       lambda fn=fn, T=T: fn([np.array([0, 2, 1], dtype)], T))
            yield Case(f"concatenate_indptrs: not a list, {T} threads", lambda fn=fn, T=T: fn(None, T))
    for T in (0, 2**32 - 1):
        yield Case(f"concatenate_dense: valid, {T} threads",
                   lambda T=T: mod.concatenate_dense([data, data], T), check=lambda r: r.tolist() == [1, 2, 3, 4, 5] * 2)
        yield Case(f"concatenate_dense: mixed types, {T} threads",
                   lambda T=T: mod.concatenate_dense([data, data.astype(np.float64)], T))
    m = (np.array([1, 2, 3], np.uint32), np.array([0, 1, 0], np.int32), np.array([0, 2, 3], np.int32))

    class Matrix:
        def __init__(self, data, indices, indptr):
            self.data, self.indices, self.indptr = data, indices, indptr

    def hstack(matrix, T=2, num_major=2):
        return lambda: mod.csr_hstack([Matrix(*m), matrix], np.array([0, 2], np.int32), np.zeros(6, np.uint32),
                                      np.zeros(6, np.int32), np.zeros(3, np.int32), num_major, T)

    yield Case("csr_hstack: valid", hstack(Matrix(*m)), check=lambda r: r is None)
    yield Case("csr_hstack: valid, 2^32 - 1 threads", hstack(Matrix(*m), 2**32 - 1), check=lambda r: r is None)
    yield Case("csr_hstack: falling offsets", hstack(Matrix(m[0], m[1], np.array([0, 3, 2], np.int32))))
    yield Case("csr_hstack: offsets past the data", hstack(Matrix(m[0], m[1], np.array([0, 2, 9], np.int32))))
    yield Case("csr_hstack: num_major too large", hstack(Matrix(*m), num_major=5))
    yield Case("csr_hstack: attribute missing", hstack(object()), raises=(AttributeError,))


def test_hostile_commons(level):
    run_sweep(__file__, level, "commons")
