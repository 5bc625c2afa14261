"""Benchmark: library-size normalisation with log1p (normalize_csr,
normalize_csc) against the NumPy expression users write and scikit-learn's
normalize + log1p, and the bandwidth achieved against a plain memory copy of
the same bytes.

    python bench/normalize.py            # 10^5 cells x 3*10^4 genes, 10^8 entries
    python bench/normalize.py --small    # 2*10^4 cells, 10^7 entries

(with an in-place development build: PYTHONPATH=src python bench/normalize.py)
"""

import argparse
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp

import vexor


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def compressed(rng, major, minor, nnz):
    """Random compressed-matrix arrays with about nnz entries of count data;
    the minor indices of each major item ascend (as SciPy writes them), drawn
    as running sums of geometric gaps."""
    lengths = rng.poisson(nnz / major, size=major)
    index_type = np.int64 if lengths.sum() >= 2**31 else np.int32
    indptr = np.zeros(major + 1, dtype=np.int64)
    np.cumsum(lengths, out=indptr[1:])
    n = int(indptr[-1])
    density = np.repeat(np.maximum(lengths, 1) / minor, lengths)
    steps = np.cumsum(rng.geometric(np.minimum(density, 1.0)), dtype=np.int64)
    ends = indptr[1:-1]
    starts = np.repeat(np.concatenate([[0], np.where(ends > 0, steps[ends - 1], 0)]), lengths)
    indices = np.minimum(steps - starts - 1, minor - 1).astype(index_type)
    data = rng.geometric(0.3, size=n).astype(np.float32)
    return data, indices, indptr.astype(index_type)


def threaded_copy(dst, src, threads):
    """A plain memory copy of src into dst by `threads` threads (NumPy copies
    without the interpreter lock)."""
    if threads <= 1:
        np.copyto(dst, src)
        return
    bounds = np.linspace(0, len(src), threads + 1).astype(np.int64)
    with ThreadPoolExecutor(threads) as ex:
        list(ex.map(lambda t: np.copyto(dst[bounds[t]:bounds[t + 1]], src[bounds[t]:bounds[t + 1]]), range(threads)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--cells", type=int, default=None)
    ap.add_argument("--genes", type=int, default=30000)
    ap.add_argument("--nnz", type=float, default=None)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--repeat", type=int, default=3)
    opts = ap.parse_args()
    cells = opts.cells or (20000 if opts.small else 100000)
    nnz = int(opts.nnz or (1e7 if opts.small else 1e8))

    from sklearn.preprocessing import normalize as sk_normalize
    from threadpoolctl import threadpool_limits

    nm = vexor.load("normalize")
    rng = np.random.default_rng(0)
    data, indices, indptr = compressed(rng, cells, opts.genes, nnz)
    n = len(data)
    X = sp.csr_matrix((data, indices, indptr), shape=(cells, opts.genes))
    print(f"normalize: {cells:,} cells x {opts.genes:,} genes, {n:,} stored entries (float32), level "
          f"{vexor.best_level()}")
    out = np.empty(n, dtype=np.float32)
    row_sums = np.empty(cells, dtype=np.uint64)

    def numpy_expression(target=None):
        counts = np.asarray(X.sum(axis=1), dtype=np.float32).ravel()
        target = np.float32(10000) if target is None else np.float32(counts.mean())
        factors = target / counts
        return np.log1p(data * np.repeat(factors, np.diff(indptr)))

    def sklearn_expression():
        Y = sk_normalize(X, norm="l1", axis=1)
        Y.data *= np.float32(10000)
        np.log1p(Y.data, out=Y.data)
        return Y

    # the results agree (to float32 rounding: the rivals use another log1p and factors)
    nm.normalize_csr(data, indices, indptr, None, out, row_sums, cells, 0, opts.threads)
    assert np.allclose(out, numpy_expression(), rtol=1e-5, atol=1e-6)

    with threadpool_limits(1):
        t_np = best_time(numpy_expression, opts.repeat)
        t_np1 = best_time(lambda: numpy_expression("mean"), opts.repeat)
        t_sk = best_time(sklearn_expression, opts.repeat)
    copy_dst = np.empty_like(data)
    bytes_moved = 2 * data.nbytes  # read the values, write the results
    print(f"  rivals (one thread): NumPy expression {t_np * 1e3:.1f} ms, scikit-learn normalize + log1p "
          f"{t_sk * 1e3:.1f} ms")
    print(f"  {'':24s} {'threads':>7s} {'ours ms':>9s} {'vs NumPy':>9s} {'vs sklearn':>10s} {'GB/s':>7s} "
          f"{'copy GB/s':>9s} {'of copy':>7s}")
    for threads in sorted({1, opts.threads}):
        t_copy = best_time(lambda: threaded_copy(copy_dst, data, threads), opts.repeat)
        for method in (0, 1, 2):
            t = best_time(lambda: nm.normalize_csr(data, indices, indptr, None, out, row_sums, cells, method, threads),
                          opts.repeat)
            rival = t_np if method == 0 else t_np1
            sk = f"{t_sk / t:9.1f}x" if method == 0 else f"{'':10s}"
            print(f"  normalize_csr method {method}   {threads:7d} {t * 1e3:9.1f} {rival / t:8.1f}x {sk} "
                  f"{bytes_moved / t / 1e9:7.1f} {bytes_moved / t_copy / 1e9:9.1f} {t_copy / t:7.0%}")

    # CSC: the same count data with genes as the major axis
    cdata, cindices, cindptr = compressed(np.random.default_rng(1), opts.genes, cells, nnz)
    cindices = cindices.astype(cindptr.dtype)
    cout = np.empty(len(cdata), dtype=np.float32)

    def numpy_csc():
        counts = np.bincount(cindices, weights=cdata, minlength=cells).astype(np.float32)
        factors = np.float32(10000) / counts
        return np.log1p(cdata * factors[cindices])

    with threadpool_limits(1):
        t_npc = best_time(numpy_csc, opts.repeat)
    cbytes = 2 * cdata.nbytes + cindices.nbytes
    print(f"  rival (one thread): NumPy bincount expression {t_npc * 1e3:.1f} ms")
    copy_dst = np.empty_like(cdata)
    for threads in sorted({1, opts.threads}):
        t_copy = best_time(lambda: threaded_copy(copy_dst, cdata, threads), opts.repeat)
        for method in (0, 1, 2):
            t = best_time(lambda: nm.normalize_csc(cdata, cindices, cindptr, None, cout, row_sums, cells, method,
                                                   threads), opts.repeat)
            print(f"  normalize_csc method {method}   {threads:7d} {t * 1e3:9.1f} {t_npc / t:8.1f}x {'':10s} "
                  f"{cbytes / t / 1e9:7.1f} {2 * cdata.nbytes / t_copy / 1e9:9.1f} {'':7s}")


if __name__ == "__main__":
    main()
