"""Benchmark of csrops element sampling, CSR-to-CSC conversion and casting
against what a user would otherwise call: SciPy's X[rows, cols] and X.tocsc(),
and ndarray.astype.

Full size: a 10^6 x 2*10^4 matrix with 2*10^8 stored entries, 10^8 sampled
pairs. --small: 100 times fewer entries and pairs. --scale s: s times fewer.
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).parent))
from _common import all_threads, best_of  # noqa: E402

import vexor  # noqa: E402


def report(name, threads, ours, rival, rival_name):
    print(f"{name:<44s} T={threads:<3d} ours {ours * 1e3:9.1f} ms   {rival_name:<16s} {rival * 1e3:9.1f} ms   "
          f"ratio {rival / ours:6.2f}x")


def random_csr(n_rows, n_cols, nnz, rng):
    """Canonical CSR (sorted, no duplicates) with float32 counts, built row by row in bulk."""
    per_row = rng.multinomial(nnz, np.full(n_rows, 1.0 / n_rows)).clip(max=n_cols)
    indptr = np.zeros(n_rows + 1, np.int64)
    np.cumsum(per_row, out=indptr[1:])
    total = int(indptr[-1])
    # Columns: random, then made unique and sorted within each row by offsetting
    # sorted random draws (stride keeps them distinct).
    row_of = np.repeat(np.arange(n_rows), per_row)
    pos_in_row = np.arange(total) - indptr[row_of]
    stride = np.maximum(n_cols // np.maximum(per_row, 1), 1)[row_of]
    indices = (pos_in_row * stride + rng.integers(0, stride)).astype(np.int32)
    data = rng.integers(1, 20, total).astype(np.float32)
    assert indptr[-1] < 2**31
    return sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=(n_rows, n_cols))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--scale", type=float, default=1.0, help="divide entries and pairs by this")
    ap.add_argument("--repeat", type=int, default=3)
    opts = ap.parse_args()
    scale = 100.0 if opts.small else opts.scale
    level = vexor.best_level()
    csrops = vexor.load("csrops", level)
    threads = all_threads()
    rng = np.random.default_rng(0)

    n_rows, n_cols = int(1_000_000 / scale**0.5), 20_000
    nnz, n_pairs = int(2e8 / scale), int(1e8 / scale)
    X = random_csr(n_rows, n_cols, nnz, rng)
    print(f"vexor {level}: {X.shape[0]:,} x {X.shape[1]:,}, {X.nnz:,} entries; {n_pairs:,} pairs; "
          f"threads 1 and {threads}")

    # ---- csr_tocsc vs X.tocsc() (positions of the same 4-byte width as float32 data)
    positions = np.arange(X.nnz, dtype=np.uint32)
    rival = best_of(lambda: X.tocsc(), opts.repeat)

    def ours_tocsc(T):
        Bp = np.empty(n_cols + 1, np.int32)
        Bi = np.empty(X.nnz, np.int32)
        Bx = np.empty(X.nnz, np.uint32)
        csrops.csr_tocsc(n_rows, n_cols, X.indptr, X.indices, positions, Bp, Bi, Bx, T)

    for T in (1, threads):
        report("csr_tocsc (uint32 positions)", T, best_of(lambda: ours_tocsc(T), opts.repeat), rival, "X.tocsc()")
    del positions

    # ---- cast vs astype
    for src, dst in ((np.float32, np.float64), (np.float64, np.int32), (np.int64, np.float32)):
        x = X.data.astype(src)
        rival = best_of(lambda: x.astype(dst), opts.repeat)
        for T in (1, threads):
            ours = best_of(lambda: csrops.cast(x, np.empty(len(x), dst), T), opts.repeat)
            report(f"cast {np.dtype(src).name} -> {np.dtype(dst).name}", T, ours, rival, "astype")
        del x

    # ---- sampling vs X[rows, cols] (SciPy checks the format, then binary-searches)
    rows = rng.integers(0, n_rows, n_pairs).astype(np.int32)
    cols = rng.integers(0, n_cols, n_pairs).astype(np.int32)
    rival = best_of(lambda: X[rows, cols], 1)
    for name in ("csr_sample_values", "csr_sample_values_sorted"):
        fn = getattr(csrops, name)
        for T in (1, threads):
            ours = best_of(lambda: fn(n_rows, X.indptr, X.indices, X.data, n_pairs, rows, cols,
                                      np.empty(n_pairs, np.float32), T), 1)
            report(name, T, ours, rival, "X[rows, cols]")


if __name__ == "__main__":
    main()
