"""Benchmark: weighted trimmed-mean normalisation factors (calc_tmmscale)
against a vectorised NumPy/SciPy implementation of the same method.

    python bench/tmmscale.py            # 1,000 and 100 samples x 3*10^4 genes
    python bench/tmmscale.py --small    # 200 and 50 samples x 10^4 genes

(with an in-place development build: PYTHONPATH=src python bench/tmmscale.py)
"""

import argparse
import os
import time

import numpy as np
from scipy.stats import rankdata

import vexor


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def numpy_tmm(X, lib, ref, logratio_trim, sum_trim, A_cutoff, chunk=100):
    """TMM factors times library sizes, vectorised over genes and over blocks
    of `chunk` samples (NaN marks the genes a sample does not use)."""
    lib = lib.astype(np.float64)
    r = X[ref].astype(np.float64)
    nr = r / lib[ref]
    factors = np.empty(X.shape[0])
    with np.errstate(all="ignore"):
        log_nr = np.log2(nr)
        for s in range(0, X.shape[0], chunk):
            x = X[s:s + chunk].astype(np.float64)
            L = lib[s:s + chunk, None]
            nx = x / L
            M = np.log2(nx / nr)
            A = 0.5 * (np.log2(nx) + log_nr)
            valid = (x != 0) & (r != 0) & np.isfinite(M) & np.isfinite(A) & (A > A_cutoff)
            M[~valid] = np.nan
            A[~valid] = np.nan
            rM = rankdata(M, axis=1, nan_policy="omit")
            rA = rankdata(A, axis=1, nan_policy="omit")
            n = valid.sum(axis=1, keepdims=True).astype(np.float32)
            tL = np.floor(n * np.float32(logratio_trim))
            tS = np.floor(n * np.float32(sum_trim))
            sel = valid & (rM >= tL + 1) & (rM <= n - tL) & (rA >= tS + 1) & (rA <= n - tS)
            w = np.where(sel, 1 / (1 / x + 1 / r - 1 / L - 1 / lib[ref]), 0.0)
            wsum = w.sum(axis=1)
            f = 2 ** (np.where(sel, w * M, 0.0).sum(axis=1) / wsum)
            neutral = ~np.any(valid & (np.abs(M) >= 1e-6), axis=1) | (wsum == 0) | ~np.isfinite(f)
            factors[s:s + chunk] = np.where(neutral, 1.0, f)
    factors /= np.exp(np.mean(np.log(factors)))
    return factors * lib


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--genes", type=int, default=None)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--repeat", type=int, default=3)
    opts = ap.parse_args()
    genes = opts.genes or (10000 if opts.small else 30000)
    sizes = (200, 50) if opts.small else (1000, 100)

    from threadpoolctl import threadpool_limits

    tm = vexor.load("tmmscale")
    print(f"tmmscale: level {vexor.best_level()}, trims (0.3, 0.05), A_cutoff -1e10")
    rng = np.random.default_rng(0)
    for samples in sizes:
        base = rng.gamma(0.5, 40.0, size=genes)
        depth = rng.uniform(0.5, 2.0, size=samples)
        X = rng.poisson(base * depth[:, None]).astype(np.int32)
        lib = X.sum(axis=1).astype(np.int64)
        out = np.empty(samples, dtype=np.float32)
        with threadpool_limits(1):
            want = numpy_tmm(X, lib, 0, 0.3, 0.05, -1e10)
            t_np = best_time(lambda: numpy_tmm(X, lib, 0, 0.3, 0.05, -1e10), opts.repeat)
        tm.calc_tmmscale(X, 0.3, 0.05, -1e10, 0, out, lib, opts.threads)
        agree = np.max(np.abs(out / want - 1))
        print(f"  {samples:,} samples x {genes:,} genes (int32 counts): NumPy {t_np * 1e3:.1f} ms; "
              f"largest relative difference {agree:.1e}")
        for threads in sorted({1, opts.threads}):
            t = best_time(lambda: tm.calc_tmmscale(X, 0.3, 0.05, -1e10, 0, out, lib, threads), opts.repeat)
            print(f"    calc_tmmscale {threads:3d} threads {t * 1e3:9.1f} ms  {t_np / t:6.1f}x NumPy")


if __name__ == "__main__":
    main()
