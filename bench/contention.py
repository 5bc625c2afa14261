"""Benchmark: speed on a busy machine.

Runs the workflow of examples/pipeline.py (the same synthetic count matrix
and inputs) with num_threads = cores, first on the machine as it is and then
beside one busy-looping process per core that this script starts and stops
itself, and prints each step's idle time, loaded time and their ratio, with
the same step at one thread under the same load. Then the same for the
libraries a user would otherwise take for the long steps: SciPy's svds on
the centred and scaled matrix, scikit-learn's KMeans, harmonypy, the pacmap
package and umap-learn, each with all cores. Times are medians of --repeat
runs; the rivals' numba code is compiled before anything is timed.

    python bench/contention.py            # 20,000 cells
    python bench/contention.py --small    # 5,000 cells, quick
"""

import argparse
import contextlib
import importlib.util
import io
import os
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np

from _common import all_threads

HERE = Path(__file__).resolve().parent


def load_pipeline():
    spec = importlib.util.spec_from_file_location("pipeline", HERE.parent / "examples" / "pipeline.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class busy_machine:
    """One busy-looping process per core for the duration of a with block."""

    def __init__(self, count):
        self.count = count
        self.procs = []

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(self.count)]
        time.sleep(1.0)  # let them reach their loops
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []


def pipeline_times(pipeline, cells, threads, repeat):
    """Median time of every step over `repeat` runs, and the arrays of the
    last run."""
    runs, context = [], None
    for _ in range(repeat):
        step = pipeline.Steps(quiet=True)
        with contextlib.redirect_stdout(io.StringIO()):
            step, context = pipeline.run(cells, 5000, 0.05, threads, step)
        runs.append(step.times)
    return {name: statistics.median(r[name] for r in runs) for name in runs[0]}, context


# ---- rivals ----------------------------------------------------------------------------


def rival_svds(ctx, threads):
    """Truncated SVD of the centred and scaled matrix without forming it, as
    SciPy users do (ARPACK on a LinearOperator)."""
    import scipy.sparse.linalg as sla

    X = ctx["Xn"].astype(np.float32)
    n, g = X.shape
    mean = np.asarray(X.mean(axis=0)).ravel().astype(np.float32)
    sq = np.asarray(X.multiply(X).mean(axis=0)).ravel().astype(np.float32)
    sd = np.sqrt(np.maximum(sq - mean * mean, 1e-12) * n / max(n - 1, 1)).astype(np.float32)
    XT = X.T.tocsr()

    def matvec(v):
        v = np.asarray(v, np.float32).ravel() / sd
        return X @ v - mean @ v

    def rmatvec(u):
        u = np.asarray(u, np.float32).ravel()
        return (XT @ u - mean * u.sum()) / sd

    op = sla.LinearOperator((n, g), matvec=matvec, rmatvec=rmatvec, dtype=np.float32)
    return lambda: sla.svds(op, k=ctx["n_pcs"], v0=np.ones(min(n, g), np.float32), tol=1e-5)


def rival_kmeans(ctx, threads):
    from sklearn.cluster import KMeans

    X = np.ascontiguousarray(ctx["corrected"])
    k = ctx["num_clusters"]
    return lambda: KMeans(k, init="k-means++", n_init=1, max_iter=300, tol=1e-4).fit(X)


def rival_harmonypy(ctx, threads):
    import harmonypy

    meta = {"batch": ctx["batches"].astype(np.int64)}
    PCs = ctx["PCs"].astype(np.float64)

    def run():
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            harmonypy.run_harmony(PCs, meta, ["batch"], max_iter_harmony=10, random_state=0, verbose=False,
                                  ncores=threads)

    return run


def rival_pacmap(ctx, threads):
    """The package with the same neighbour pairs as ours (its own mid-near
    and further pairs) and the same 100 + 100 + 250 iterations."""
    import pacmap

    X = np.ascontiguousarray(ctx["corrected"])
    near = ctx["pacmap_neighbor_pairs"]
    n, k = near.shape
    pairs = np.stack([np.repeat(np.arange(n), k), near.ravel()], 1).astype(np.int32)

    def run():
        with contextlib.redirect_stdout(io.StringIO()):
            pacmap.PaCMAP(n_components=2, n_neighbors=k, MN_ratio=0.5, FP_ratio=2.0, pair_neighbors=pairs.copy(),
                          num_iters=(100, 100, 250), apply_pca=False).fit_transform(X, init="pca")

    return run


def rival_umap(ctx, threads):
    import umap

    X = np.ascontiguousarray(ctx["corrected"])
    # the same neighbours as ours, with each cell itself first as umap-learn has it
    n = X.shape[0]
    knn_i = np.hstack([np.arange(n)[:, None], ctx["knn_indices"].astype(np.int64)])
    knn_d = np.hstack([np.zeros((n, 1)), ctx["knn_distances"]]).astype(np.float32)
    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            umap.UMAP(n_neighbors=knn_i.shape[1], n_epochs=200, init="random", random_state=None,
                      compatibility_layout=True, precomputed_knn=(knn_i, knn_d, None)).fit(X)

    return run


RIVALS = [
    ("svds (SciPy, centred and scaled)", "lowrank.irlba", rival_svds),
    ("KMeans (scikit-learn)", "quantize.quantize (oversampling init)", rival_kmeans),
    ("harmonypy", "harmonize.harmony", rival_harmonypy),
    ("PaCMAP (pacmap)", "embed.pacmap", rival_pacmap),
    ("UMAP (umap-learn)", "embed.umap_optimize", rival_umap),
]


def prepare_rivals(ctx, threads):
    ready = []
    for name, ours, make in RIVALS:
        try:
            fn = make(ctx, threads)
        except ImportError as e:
            print(f"  {name}: not installed ({e.name}), skipped")
            continue
        ready.append((name, ours, fn))
    return ready


def time_median(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--small", action="store_true", help="5,000 cells instead of 20,000")
    ap.add_argument("--cells", type=int, default=None)
    ap.add_argument("--repeat", type=int, default=3, help="runs per condition (median)")
    ap.add_argument("--no-rivals", action="store_true")
    opts = ap.parse_args()
    cells = opts.cells or (5000 if opts.small else 20000)
    cores = all_threads()
    repeat = 1 if opts.small else opts.repeat
    pipeline = load_pipeline()

    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        threadpool_limits = None
    limits = threadpool_limits(cores) if threadpool_limits else contextlib.nullcontext()

    print(f"{cells:,} cells, {cores} cores, {repeat} runs per condition; load average before: "
          f"{', '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with limits:
        pipeline_times(pipeline, min(cells, 5000), cores, 1)  # warm-up: first-use costs
        idle, ctx = pipeline_times(pipeline, cells, cores, repeat)
        rivals = [] if opts.no_rivals else prepare_rivals(ctx, cores)
        for _, _, fn in rivals:  # compiles numba code, warms caches
            fn()
        rival_idle = {name: time_median(fn, repeat) for name, _, fn in rivals}
        with busy_machine(cores):
            loaded, _ = pipeline_times(pipeline, cells, cores, repeat)
            single, _ = pipeline_times(pipeline, cells, 1, repeat)
            rival_loaded = {name: time_median(fn, repeat) for name, _, fn in rivals}

    print(f"\nWorkflow steps at {cores} threads: idle, beside {cores} busy processes, and at 1 thread under the same "
          f"load (ms)")
    print(f"{'step':<46s} {'idle':>9s} {'loaded':>9s} {'ratio':>6s} {'1 thread':>9s} {'1t/loaded':>9s}")
    ours_idle = ours_loaded = 0.0
    for name in idle:
        i, l, s = idle[name], loaded[name], single[name]
        mark = "  *" if i >= 0.2 else ""
        print(f"{name[:46]:<46s} {i * 1e3:9.2f} {l * 1e3:9.2f} {l / i:6.2f} {s * 1e3:9.2f} {s / l:9.2f}{mark}")
        if name.split(".")[0] in ("commons", "csrops", "screen", "dispersion", "normalize", "tmmscale", "lowrank",
                                   "harmonize", "linkage", "partition", "embed", "groupstats", "quantize",
                                   "datasetio", "labels"):
            ours_idle += i
            ours_loaded += l
    total_idle, total_loaded = sum(idle.values()), sum(loaded.values())
    print(f"{'vexor steps together':<46s} {ours_idle * 1e3:9.2f} {ours_loaded * 1e3:9.2f} "
          f"{ours_loaded / ours_idle:6.2f}")
    print(f"{'whole workflow':<46s} {total_idle * 1e3:9.2f} {total_loaded * 1e3:9.2f} "
          f"{total_loaded / total_idle:6.2f} {sum(single.values()) * 1e3:9.2f}")
    print("  * steps of at least 200 ms idle")
    if rivals:
        print(f"\nRivals at {cores} threads (ms); 'vs ours' is the rival's time over ours in the same condition")
        print(f"{'rival':<36s} {'idle':>9s} {'loaded':>9s} {'ratio':>6s} {'vs ours idle':>13s} "
              f"{'vs ours loaded':>15s}")
        for name, ours, _ in rivals:
            i, l = rival_idle[name], rival_loaded[name]
            print(f"{name:<36s} {i * 1e3:9.2f} {l * 1e3:9.2f} {l / i:6.2f} {i / idle[ours]:13.2f} "
                  f"{l / loaded[ours]:15.2f}")
    print(f"\nload average after: {', '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
