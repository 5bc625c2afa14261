"""Hostile calls to commons: each valid but for one breakage."""

from hostile import HOSTILE_THREADS, Case, run_sweep, unaligned


def cases(mod, np):
    indptr = np.array([0, 2, 3, 5], np.int64)
    data = np.array([1, 2, 3, 4, 5], np.float32)
    out = np.zeros(3, bool)
    yield Case("get_count_at_least_threshold_csr: short indptr",
               lambda: mod.get_count_at_least_threshold_csr(data, indptr[:2], 1, out, 1), untouched=(out,))
    for T in HOSTILE_THREADS:
        yield Case(f"getnnz_csr: num_threads={T}", lambda T=T: mod.getnnz_csr(indptr, np.zeros(3, np.uint32), T),
                   check=lambda r: True)


def test_hostile_commons(level):
    run_sweep(__file__, level, "commons")
