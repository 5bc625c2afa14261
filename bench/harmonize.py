"""Benchmark: the harmonize module against what a user would otherwise run.

- normalize_rows vs NumPy (x / norm) and scikit-learn's normalize, 10^6 x 50;
- label_transfer vs a NumPy bincount implementation, 10^6 cells, k = 30, 50 types;
- harmony vs harmonypy (its compiled backend) on the same PCs, 10^5 and
  10^6 cells x 50 PCs, K = 100, 4 and 16 batches, at 1 and all threads:
  wall time, outer iterations and the peak memory each run adds.

harmony gets K random cells as starting centroids (the package's Python
layer seeds them by k-means, which is not timed here); harmonypy's time
includes its own k-means start. Both use theta 2, sigma 0.1, tau 0,
block 0.05, alpha 0.2, at most 10 outer and 4 clustering iterations and the
same two tolerances. Each harmony run happens in a fresh interpreter, so that
the peak resident memory it adds can be read.

On a machine busy with other work, OpenMP's default of spinning at every
join costs harmony (many short regions per iteration) far more than the work:
there, compare with OMP_WAIT_POLICY=passive as well.

    python bench/harmonize.py            # the sizes above
    python bench/harmonize.py --small    # 10^5 rows / cells, harmony at 2 x 10^4
"""

import argparse
import os
import re
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

import vexor
from _common import all_threads, best_of, report

F = np.float32


def status_kb(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def in_child(kind, n, B, K, T, chunk):
    """Runs one harmony run in a fresh interpreter (a fork would inherit the
    OpenMP and BLAS thread pools in a state the child cannot use); returns
    (seconds, iterations, peak KB the run added)."""
    import json
    import subprocess

    proc = subprocess.run([sys.executable, __file__, "--child", json.dumps([kind, n, B, K, T, chunk])],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    return tuple(json.loads(proc.stdout.strip().splitlines()[-1]))


def child_main(spec):
    """In the child: build the data, reset the peak-memory mark, run."""
    import json

    kind, n, B, K, T, chunk = json.loads(spec)
    PCs, labels = synthetic_pcs(n, 50, B)
    hm = vexor.load("harmonize", vexor.best_level())
    if kind != "ours":
        import harmonypy  # noqa: F401  (imported before the mark, as ours is)
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")  # resets the peak resident size to the current one
    except OSError:
        pass
    base = status_kb("VmRSS")
    if kind == "ours":
        seconds, iterations = run_ours(hm, PCs, labels, B, K, T, chunk)
    else:
        seconds, iterations = run_harmonypy(PCs, labels, K, T)
    print(json.dumps([seconds, iterations, max(0, status_kb("VmHWM") - base)]))


def bench_normalize_rows(hm, n, d, threads):
    from sklearn.preprocessing import normalize

    X = np.random.default_rng(0).normal(size=(n, d)).astype(F)
    out = np.empty_like(X)
    print(f"\nnormalize_rows, {n:,} x {d}")
    for T in threads:
        with threadpool_limits(T):
            ours = best_of(lambda: hm.normalize_rows(X, out, T, False))
            numpy_t = best_of(lambda: X / np.linalg.norm(X, axis=1, keepdims=True))
            sk = best_of(lambda: normalize(X, copy=True))
        report(f"  {T} threads vs NumPy x / norm", ours, numpy_t, "NumPy")
        report(f"  {T} threads vs sklearn normalize", ours, sk, "sklearn")
    expected = X / np.linalg.norm(X.astype(np.float64), axis=1, keepdims=True)
    print(f"  largest deviation from float64: {np.abs(out - expected).max():.2e}")


def numpy_label_transfer(neighbors, codes, num_types):
    n, k = neighbors.shape
    votes = codes[neighbors] + (np.arange(n, dtype=np.int64) * num_types)[:, None]
    counts = np.bincount(votes.ravel(), minlength=n * num_types).reshape(n, num_types)
    winner = counts.argmax(axis=1)
    best = counts[np.arange(n), winner]
    counts[np.arange(n), winner] = -1
    second = counts.argmax(axis=1)
    return winner, best / k, second, counts[np.arange(n), second] / k


def bench_label_transfer(hm, n, k, types, threads):
    rng = np.random.default_rng(1)
    m = n
    codes = rng.integers(0, types, m).astype(np.uint32)
    neighbors = rng.integers(0, m, (n, k)).astype(np.uint32)
    outs = [np.empty(n, np.uint32), np.empty(n, F), np.empty(n, np.uint32), np.empty(n, F)]
    print(f"\nlabel_transfer, {n:,} cells, k = {k}, {types} types")
    rival = best_of(lambda: numpy_label_transfer(neighbors, codes, types), repeat=3)
    for T in threads:
        ours = best_of(lambda: hm.label_transfer(neighbors, codes, types, *outs, T))
        report(f"  {T} threads vs NumPy bincount", ours, rival, "NumPy")
    w, c, s, c2 = numpy_label_transfer(neighbors, codes, types)
    print(f"  same winners and runners-up as NumPy: {np.array_equal(w, outs[0]) and np.array_equal(s, outs[2])}")


def synthetic_pcs(n, d, batches, seed=2):
    rng = np.random.default_rng(seed)
    types = rng.integers(0, 20, n)
    labels = rng.integers(0, batches, n).astype(np.uint32)
    PCs = (rng.normal(0, 3, (20, d))[types] + rng.normal(0, 1.5, (batches, d))[labels]
           + rng.normal(0, 1, (n, d))).astype(F)
    return PCs, labels


def run_ours(hm, PCs, labels, B, K, T, chunk):
    import contextlib
    import io

    Z = PCs / np.linalg.norm(PCs, axis=1, keepdims=True)
    Y = Z[np.random.default_rng(3).choice(len(Z), K, replace=False)].copy()
    R = np.empty((len(Z), K), F)
    text = io.StringIO()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(text):
        hm.harmony(PCs, Z, Y, R, labels, B, 10, 4, 0.05, 1e-2, True, 1e-3, 2.0, 0.0, 0.2, 0.1, chunk, 0, True, T)
    dt = time.perf_counter() - t0
    return dt, len(re.findall(r"^Completed", text.getvalue(), re.M))


def run_harmonypy(PCs, labels, K, T):
    import logging

    import harmonypy

    logging.getLogger("harmonypy").setLevel(logging.WARNING)
    t0 = time.perf_counter()
    with threadpool_limits(T):
        ho = harmonypy.run_harmony(PCs.astype(np.float64), {"batch": labels}, ["batch"], theta=2.0, sigma=0.1,
                                   nclust=K, tau=0, block_size=0.05, max_iter_harmony=10, max_iter_kmeans=4,
                                   epsilon_cluster=1e-3, epsilon_harmony=1e-2, alpha=0.2, verbose=False,
                                   random_state=0, ncores=T)
    return time.perf_counter() - t0, len(ho.objective_harmony) - 1


def bench_harmony(hm, sizes, batch_counts, K, threads, chunk, rival):
    for n in sizes:
        for B in batch_counts:
            print(f"\nharmony, {n:,} cells x 50 PCs, K = {K}, {B} batches, chunk_size {chunk}")
            for T in threads:
                ours, its, mem = in_child("ours", n, B, K, T, chunk)
                line = f"  {T:>2} threads: ours {ours:8.2f} s, {its} iterations, +{mem / 1024:7.0f} MB"
                if rival:
                    theirs, their_its, their_mem = in_child("harmonypy", n, B, K, T, chunk)
                    line += (f" | harmonypy {theirs:8.2f} s, {their_its} iterations, +{their_mem / 1024:7.0f} MB"
                             f" | speed-up x{theirs / ours:5.2f}")
                print(line, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--threads", type=str, default="", help="comma list (default 1,all)")
    ap.add_argument("--chunk", type=int, default=256)
    ap.add_argument("--only", choices=["normalize_rows", "label_transfer", "harmony"], default=None)
    ap.add_argument("--no-rivals", action="store_true")
    ap.add_argument("--cells", type=str, default="", help="harmony cell counts, comma list")
    ap.add_argument("--batches", type=str, default="4,16", help="harmony batch counts, comma list")
    ap.add_argument("--child", type=str, default=None, help=argparse.SUPPRESS)
    opts = ap.parse_args()
    if opts.child:
        return child_main(opts.child)
    hm = vexor.load("harmonize", vexor.best_level())
    threads = [int(t) for t in opts.threads.split(",")] if opts.threads else [1, all_threads()]
    n_rows = 10**5 if opts.small else 10**6
    print(f"vexor {vexor.__version__}, level {vexor.best_level()}, load {os.getloadavg()[0]:.1f}")
    if opts.only in (None, "normalize_rows"):
        bench_normalize_rows(hm, n_rows, 50, threads)
    if opts.only in (None, "label_transfer"):
        bench_label_transfer(hm, n_rows, 30, 50, threads)
    if opts.only in (None, "harmony"):
        sizes = [2 * 10**4] if opts.small else [10**5, 10**6]
        if opts.cells:
            sizes = [int(float(c)) for c in opts.cells.split(",")]
        batches = [int(b) for b in opts.batches.split(",")]
        bench_harmony(hm, sizes, batches, 100, threads, opts.chunk, not opts.no_rivals)


if __name__ == "__main__":
    sys.exit(main())
