"""Benchmarks of the commons C-level table entries (through the test-only
_capi_probe wrappers) against what a user would otherwise call:

- norm of a float32 vector vs np.linalg.norm;
- filling a buffer with PCG32 uniforms / normals vs NumPy's Generator (float32);
- partial_distances (y_sq_norms - 2 X Y^T, one sgemm) vs the same formula in NumPy.

The entries themselves run on one thread; the distance comparison pins BLAS
(both sides use it) to one thread and then to all cores.
Run: python bench/commons_table.py [--small]
"""

import argparse
import sys
from pathlib import Path

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(Path(__file__).parent))
from _common import all_threads, best_of, report  # noqa: E402

import vexor  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true", help="quick run at reduced sizes")
    ap.add_argument("--level", default=None)
    opts = ap.parse_args()
    probe = vexor.load("_capi_probe", opts.level)
    scale = 10 if opts.small else 1
    repeat = 5

    # norm: a gene vector of 10^7 values
    x = np.random.default_rng(0).standard_normal(10_000_000 // scale).astype(np.float32)
    report(f"norm n={x.size:,}", best_of(lambda: probe.norm(x), repeat),
           best_of(lambda: np.linalg.norm(x), repeat), "np.linalg.norm")

    # random fills
    n = 10_000_000 // scale
    out = np.empty(n, np.float32)
    state = np.array([probe.srand(1)], np.uint64)
    gen = np.random.default_rng(1)
    report(f"uniform fill n={n:,}", best_of(lambda: probe.draw_uniform(state, out), repeat),
           best_of(lambda: gen.random(n, dtype=np.float32, out=out), repeat), "Generator.random")
    report(f"normal fill n={n:,}", best_of(lambda: probe.draw_normal(state, out), repeat),
           best_of(lambda: gen.standard_normal(n, dtype=np.float32, out=out), repeat), "Generator.standard_normal")

    # partial distances: 10^5 cells x 50 PCs against 100 centroids (k-means step)
    rng = np.random.default_rng(2)
    cells, k, dims = 100_000 // scale, 100, 50
    X = rng.standard_normal((cells, dims)).astype(np.float32)
    C = rng.standard_normal((k, dims)).astype(np.float32)
    cn = (C * C).sum(1)
    D = np.empty((cells, k), np.float32)
    for threads in (1, all_threads()):
        with threadpool_limits(threads):
            ours = best_of(lambda: probe.partial_distances(X.ravel(), C.ravel(), cn, D.ravel(), cells, k, k, dims),
                           repeat)
            rival = best_of(lambda: np.subtract(cn[None, :], 2 * (X @ C.T), out=D), repeat)
        report(f"partial_distances {cells:,}x{k}x{dims} {threads} thr", ours, rival, "NumPy")


if __name__ == "__main__":
    main()
