"""commons row statistics against the NumPy expressions a user would write.

Full size: 10^5 cells, ~10^8 stored entries (only data and indptr are used).
--small divides the stored entries by 100.
"""

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _common import all_threads, best_of, report  # noqa: E402

import vexor  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--level", default=None)
    opts = ap.parse_args()
    commons = vexor.load("commons", opts.level)
    n_cells = 100_000
    per_cell = 10 if opts.small else 1000
    rng = np.random.default_rng(0)
    lengths = rng.poisson(per_cell, n_cells)
    indptr = np.zeros(n_cells + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    data = rng.random(indptr[-1], dtype=np.float32) * 4
    print(f"{n_cells:,} rows, {indptr[-1]:,} stored entries; threads: 1 and {all_threads()}")

    thr = float(per_cell) * 2

    def numpy_count():
        sums = np.add.reduceat(data, indptr[:-1]) if data.size else np.zeros(n_cells, np.float32)
        sums[lengths == 0] = 0
        return sums >= thr

    def numpy_getnnz():
        return np.diff(indptr).astype(np.uint32)

    nnz = numpy_getnnz()
    out_mask = np.empty(n_cells, bool)
    out_nnz = np.empty(n_cells, np.uint32)
    for nt in (1, all_threads()):
        report(f"get_count_at_least_threshold_csr [{nt} thr]",
               best_of(lambda: commons.get_count_at_least_threshold_csr(data, indptr, int(thr), out_mask, nt)),
               best_of(numpy_count), "np.add.reduceat >=")
        assert np.array_equal(out_mask, numpy_count())
        report(f"getnnz_csr [{nt} thr]", best_of(lambda: commons.getnnz_csr(indptr, out_nnz, nt)),
               best_of(numpy_getnnz), "np.diff")
        report(f"getnnz_at_least_threshold_csr [{nt} thr]",
               best_of(lambda: commons.getnnz_at_least_threshold_csr(indptr, per_cell, out_mask, nt)),
               best_of(lambda: np.diff(indptr) >= per_cell), "np.diff >=")
        report(f"greater_than_or_equal [{nt} thr]",
               best_of(lambda: commons.greater_than_or_equal(nnz, np.uint32(per_cell), out_mask, nt)),
               best_of(lambda: nnz >= per_cell), "ndarray >=")


if __name__ == "__main__":
    main()
