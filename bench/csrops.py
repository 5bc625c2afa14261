"""csrops validation, format checks, index sorting and zero elimination against
what a user would otherwise run: NumPy expressions for the selector checks,
scipy.sparse for has_canonical_format, has_sorted_indices, sort_indices and
eliminate_zeros.

Full size: 5*10^5 x 2.5*10^4 with 2*10^8 stored entries (about 400 per row);
the sort is also timed on 2*10^8 entries in rows of 10 and of 20,000.
--scale S keeps the columns and the entries per row and takes S times the rows;
--small is --scale 0.01; --sort-only times the sorts alone (peak memory about
7 GB at full size).
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).parent))
from _common import all_threads, best_of, report  # noqa: E402

import vexor  # noqa: E402


def timed(setup, fn, repeat=3):
    """Best wall time of fn() over `repeat` runs, each after an untimed setup()."""
    best = float("inf")
    for _ in range(repeat):
        setup()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def canonical_csr(rng, n_row, n_col, per_row):
    """Ap (int32), Aj (int32): rows of about per_row strictly increasing columns."""
    counts = rng.poisson(per_row, n_row).astype(np.int64)
    counts = np.minimum(counts, n_col)
    Ap = np.zeros(n_row + 1, np.int64)
    np.cumsum(counts, out=Ap[1:])
    nnz = int(Ap[-1])
    gap = max(1, int(0.9 * n_col / per_row))
    gaps = rng.integers(1, 2 * gap, size=nnz, dtype=np.int32)
    row = np.repeat(np.arange(n_row, dtype=np.int32), counts)
    total = np.add.reduceat(gaps.astype(np.int64), Ap[:-1]) if nnz else np.zeros(n_row, np.int64)
    total[counts == 0] = 0
    gaps[(total > n_col)[row]] = 1  # the rare rows that would run past the last column
    cols = np.cumsum(gaps, dtype=np.int64)
    starts = np.r_[0, cols][Ap[:-1]]
    cols -= starts[row] + 1
    return Ap.astype(np.int32), cols.astype(np.int32), row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--level", default=None)
    ap.add_argument("--sort-only", action="store_true", help="only the csr_sort_indices comparisons")
    opts = ap.parse_args()
    scale = 0.01 if opts.small else opts.scale
    csrops = vexor.load("csrops", opts.level)
    if opts.sort_only:
        rng = np.random.default_rng(0)
        threads = sorted({1, all_threads()})
        n_row, n_col, per_row = int(500_000 * scale), 25_000, 400
        Ap, Aj, row = canonical_csr(rng, n_row, n_col, per_row)
        order = np.lexsort((rng.random(len(Aj), dtype=np.float32), row))
        del row
        print(f"{n_row:,} x {n_col:,}, {len(Aj):,} stored entries; threads: {threads}")
        bench_sort(csrops, f"rows of ~{per_row}", Ap, Aj[order], n_col, threads, rng)
        del order, Aj, Ap
        bench_sort_shapes(csrops, scale, threads, rng)
        return
    n_row, n_col, per_row = int(500_000 * scale), 25_000, 400
    rng = np.random.default_rng(0)
    Ap, Aj, row = canonical_csr(rng, n_row, n_col, per_row)
    nnz = len(Aj)
    print(f"{n_row:,} x {n_col:,}, {nnz:,} stored entries; threads: 1 and {all_threads()}")

    # ---- selector validation (the column indices as selectors) -----------------------
    xu = Aj.view(np.uint32)
    xs = Aj.astype(np.int64) - n_col // 2  # signed, half negative, all in bounds
    length = n_col
    xw = xs.copy()

    def np_bounds_only():
        return bool(xu.max() >= length)

    def np_negative():
        return (bool(xs.min() < -length or xs.max() >= length), bool(xs.min() < 0))

    def np_wrap_check():
        oob = bool(xw.min() < -length or xw.max() >= length)
        np.add(xw, length, out=xw, where=xw < 0)
        return oob

    def np_wrap():
        np.add(xw, length, out=xw, where=xw < 0)

    def reset_xw():
        np.copyto(xw, xs)

    threads = sorted({1, all_threads()})
    for nt in threads:
        report(f"check_bounds_only uint32 [{nt} thr]", best_of(lambda: csrops.check_bounds_only(xu, length, nt)),
               best_of(np_bounds_only), "x.max() >= n")
        assert csrops.check_bounds_only(xu, length, nt) == np_bounds_only()
        report(f"check_bounds_and_negative_indices int64 [{nt} thr]",
               best_of(lambda: csrops.check_bounds_and_negative_indices(xs, length, nt)), best_of(np_negative),
               "min/max")
        assert csrops.check_bounds_and_negative_indices(xs, length, nt) == np_negative()
        report(f"check_bounds_and_wrap_around int64 [{nt} thr]",
               timed(reset_xw, lambda: csrops.check_bounds_and_wrap_around(xw, length, nt)),
               timed(reset_xw, np_wrap_check), "min/max + np.add(where)")
        report(f"wrap_around int64 [{nt} thr]", timed(reset_xw, lambda: csrops.wrap_around(xw, length, nt)),
               timed(reset_xw, np_wrap), "np.add(where=x<0)")

    # ---- format checks ---------------------------------------------------------------------
    m = sp.csr_matrix((np.ones(nnz, np.float32), Aj, Ap), shape=(n_row, n_col))

    def scipy_flag(name):
        def run():
            m.__dict__.pop("_has_canonical_format", None)
            m.__dict__.pop("_has_sorted_indices", None)
            return getattr(m, name)

        return run

    for nt in threads:
        report(f"csr_has_canonical_format [{nt} thr]",
               best_of(lambda: csrops.csr_has_canonical_format(n_row, Ap, Aj, nt), 3),
               best_of(scipy_flag("has_canonical_format"), 3), "scipy has_canonical_format")
        assert csrops.csr_has_canonical_format(n_row, Ap, Aj, nt) is True
        report(f"csr_has_sorted_indices [{nt} thr]",
               best_of(lambda: csrops.csr_has_sorted_indices(n_row, Ap, Aj, nt), 3),
               best_of(scipy_flag("has_sorted_indices"), 3), "scipy has_sorted_indices")

    # ---- sorting: rows shuffled ----------------------------------------------------------------
    order = np.lexsort((rng.random(nnz, dtype=np.float32), row))
    bench_sort(csrops, f"rows of ~{per_row}", Ap, Aj[order], n_col, threads, rng, gather=True)
    del order

    # ---- eliminate_zeros (always serial) ------------------------------------------------------
    values = rng.integers(0, 10, size=nnz).astype(np.float32)  # about 10 % zeros
    e_p, e_j, e_x = Ap.copy(), Aj.copy(), values.copy()
    me = sp.csr_matrix((values.copy(), Aj.copy(), Ap.copy()), shape=(n_row, n_col))

    def ours_e_setup():
        np.copyto(e_p, Ap)
        np.copyto(e_j, Aj)
        np.copyto(e_x, values)

    def scipy_e_setup():
        me.indptr, me.indices, me.data = Ap.copy(), Aj.copy(), values.copy()

    report("csr_eliminate_zeros int32|float [serial]",
           timed(ours_e_setup, lambda: csrops.csr_eliminate_zeros(n_row, n_col, e_p, e_j, e_x)),
           timed(scipy_e_setup, me.eliminate_zeros), "scipy eliminate_zeros")
    assert np.array_equal(e_p, me.indptr) and np.array_equal(e_x[: me.nnz], me.data)
    del e_p, e_j, e_x, me, m, values

    # ---- sorting: short and long rows --------------------------------------------------------
    bench_sort_shapes(csrops, scale, threads, rng)


def bench_sort(csrops, shape, Ap, Aj_shuffled, n_col, threads, rng, gather=False):
    """csr_sort_indices against scipy's sort_indices on rows shuffled in place."""
    n_row, nnz = len(Ap) - 1, len(Aj_shuffled)
    data = rng.random(nnz, dtype=np.float32)
    work_j = np.empty_like(Aj_shuffled)
    work_x = np.empty(nnz, np.uint32)
    positions = np.arange(nnz, dtype=np.uint32)
    ms = sp.csr_matrix((data.copy(), Aj_shuffled.copy(), Ap), shape=(n_row, n_col))

    def ours_setup():
        np.copyto(work_j, Aj_shuffled)
        np.copyto(work_x, positions)

    def scipy_setup():
        np.copyto(ms.indices, Aj_shuffled)
        np.copyto(ms.data, data)
        ms.has_sorted_indices = False

    rival = timed(scipy_setup, ms.sort_indices, repeat=2)  # single-threaded whatever we use
    for nt in threads:
        ours = timed(ours_setup, lambda: csrops.csr_sort_indices(n_row, Ap, work_j, work_x, nt))
        report(f"csr_sort_indices {shape} [{nt} thr]", ours, rival, "scipy sort_indices")
        if gather:
            gathered = timed(ours_setup, lambda: (csrops.csr_sort_indices(n_row, Ap, work_j, work_x, nt),
                                                  np.take(data, work_x)))
            report(f"  same + np.take of the values [{nt} thr]", gathered, rival, "scipy sort_indices")
        assert np.array_equal(work_j, ms.indices) and np.array_equal(data[work_x], ms.data)


def bench_sort_shapes(csrops, scale, threads, rng):
    """Rows of 10 entries (a cell of few genes) and of 20,000 (a gene stored
    in most cells of a cell-major matrix), 2*10^8 entries each at full size,
    distinct columns shuffled within each row."""
    for length, n_col in ((10, 25_000), (20_000, 1_000_000)):
        n_row = max(1, int(2 * 10**8 * scale) // length)
        stride = n_col // length  # entry k of a row lies in [k * stride, (k + 1) * stride)
        cols = rng.integers(0, stride, size=(n_row, length), dtype=np.int32)
        cols += np.arange(length, dtype=np.int32) * np.int32(stride)
        cols = rng.permuted(cols, axis=1).ravel()
        Ap = np.arange(n_row + 1, dtype=np.int64) * length
        Ap = Ap.astype(np.int32) if Ap[-1] < 2**31 else Ap
        print(f"{n_row:,} rows of {length:,} entries, {len(cols):,} stored entries")
        bench_sort(csrops, f"rows of {length:,}", Ap, cols if Ap.dtype == np.int32 else cols.astype(np.int64),
                   n_col, threads, rng)
        del cols


if __name__ == "__main__":
    main()
