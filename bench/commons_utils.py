"""Benchmark of the commons array utilities against what a user would
otherwise call: np.bincount, np.take / fancy indexing, np.concatenate, a NumPy
offset concatenation and scipy.sparse.hstack(format="csr").

Prints, per case, our time at one thread and at all threads, the rival's time
and the ratios rival / ours (above 1: we are faster). `--small` runs reduced
sizes; `--scale` shrinks the full sizes by a factor (the full run needs about
20 GB of memory).
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import vexor

sys.path.insert(0, str(Path(__file__).parent))
from _common import all_threads, best_of  # noqa: E402


class Words:
    """The three arrays of a CSR matrix, values as raw words."""

    def __init__(self, data, indices, indptr):
        self.data, self.indices, self.indptr = data, indices, indptr


def report(name, ours_one, ours_all, rival, rival_name):
    print(f"{name:<52s} ours 1 thr {ours_one * 1e3:9.1f} ms   ours all {ours_all * 1e3:9.1f} ms   "
          f"{rival_name} {rival * 1e3:9.1f} ms   ratio 1 thr {rival / ours_one:6.2f}   "
          f"ratio all {rival / ours_all:6.2f}")


def bench(name, ours, rival, rival_name, threads, repeat):
    one = best_of(lambda: ours(1), repeat)
    every = best_of(lambda: ours(threads), repeat)
    other = best_of(rival, repeat)
    report(name, one, every, other, rival_name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true", help="reduced sizes for a quick run")
    ap.add_argument("--scale", type=float, default=1.0, help="divide the full sizes by this factor")
    ap.add_argument("--threads", type=int, default=0, help="0: all cores")
    ap.add_argument("--repeat", type=int, default=3)
    opts = ap.parse_args()
    scale = 100.0 if opts.small else opts.scale
    threads = opts.threads or all_threads()
    commons = vexor.load("commons")
    rng = np.random.default_rng(0)
    size = lambda n: max(1, int(n / scale))  # noqa: E731
    print(f"vexor {vexor.__version__}, {threads} threads, sizes divided by {scale:g}")

    # Histograms
    labels = rng.integers(0, 64, size(1e9), dtype=np.int32)
    counts = np.empty(64, np.uint32)
    bench(f"bin_count {labels.size:,} labels, 64 bins", lambda t: commons.bin_count(labels, counts, t),
          lambda: np.bincount(labels, minlength=64), "np.bincount", threads, opts.repeat)
    del labels
    labels = rng.integers(0, 10**6, size(1e8), dtype=np.int32)
    counts = np.empty(10**6, np.uint32)
    bench(f"bin_count {labels.size:,} labels, 10^6 bins", lambda t: commons.bin_count(labels, counts, t),
          lambda: np.bincount(labels, minlength=10**6), "np.bincount", threads, opts.repeat)
    weights = rng.random(labels.size)
    wcounts = np.empty(10**6)
    bench(f"weighted_bin_count {labels.size:,} float64, 10^6 bins",
          lambda t: commons.weighted_bin_count(labels, weights, wcounts, t),
          lambda: np.bincount(labels, weights, minlength=10**6), "np.bincount", threads, opts.repeat)
    del labels, weights

    # Gathers
    words = rng.integers(0, 2**32, size(1e9), dtype=np.uint32)
    picks = rng.integers(0, words.size, words.size, dtype=np.int64)
    out = np.empty_like(words)
    bench(f"parallel_subset_1d {words.size:,} words", lambda t: commons.parallel_subset_1d(words, picks, out, t),
          lambda: np.take(words, picks, out=out), "np.take", threads, opts.repeat)
    del words, picks, out
    rows = rng.standard_normal((size(1e7), 50)).astype(np.float32).view(np.uint32)
    picks = rng.integers(0, rows.shape[0], rows.shape[0], dtype=np.int64)
    out = np.empty_like(rows)
    bench(f"parallel_subset_2d {rows.shape[0]:,} x 50 words", lambda t: commons.parallel_subset_2d(rows, picks, out, t),
          lambda: np.take(rows, picks, axis=0, out=out), "np.take", threads, opts.repeat)
    del rows, picks, out

    # Concatenation
    parts = [np.full(size(4e9 / 8 / 8), float(k)) for k in range(8)]
    bench(f"concatenate_dense 8 x {parts[0].nbytes / 2**20:,.0f} MiB", lambda t: commons.concatenate_dense(parts, t),
          lambda: np.concatenate(parts), "np.concatenate", threads, opts.repeat)
    del parts
    parts = [rng.standard_normal((size(1e6), 50)).astype(np.float32) for _ in range(8)]
    bench(f"concatenate_dense 8 x ({parts[0].shape[0]:,}, 50) float32",
          lambda t: commons.concatenate_dense(parts, t), lambda: np.concatenate(parts), "np.concatenate", threads,
          opts.repeat)
    del parts
    indptrs = [np.concatenate([[0], np.cumsum(rng.integers(0, 40, size(2.5e7)))]).astype(np.int64) for _ in range(8)]

    def numpy_indptrs():
        shifts = np.cumsum([0] + [a[-1] for a in indptrs[:-1]])
        return np.concatenate([[0]] + [a[1:] + s for a, s in zip(indptrs, shifts)])

    bench(f"concatenate_indptrs_int64 8 x {indptrs[0].size:,}",
          lambda t: commons.concatenate_indptrs_int64(indptrs, t), numpy_indptrs, "NumPy", threads, opts.repeat)
    del indptrs

    # CSR horizontal stacking: 2e8 stored entries in all
    cells, genes = size(1e6), 2000
    blocks = []
    for _ in range(4):
        per_row = rng.poisson(50, cells)
        indptr = np.concatenate([[0], np.cumsum(per_row)]).astype(np.int64)
        indices = rng.integers(0, genes, indptr[-1]).astype(np.int32)
        indices.sort()  # any order: stacking keeps it
        data = rng.random(indptr[-1], dtype=np.float32)
        blocks.append(sp.csr_matrix((data, indices, indptr), shape=(cells, genes)))
    nnz = sum(b.nnz for b in blocks)
    offsets = np.arange(4, dtype=np.int64) * genes
    views = [Words(b.data.view(np.uint32), b.indices.astype(np.int64), b.indptr.astype(np.int64)) for b in blocks]
    data = np.empty(nnz, np.uint32)
    indices = np.empty(nnz, np.int64)
    indptr = np.empty(cells + 1, np.int64)
    bench(f"csr_hstack 4 x {cells:,} rows, {nnz:,} entries",
          lambda t: commons.csr_hstack(views, offsets, data, indices, indptr, cells, t),
          lambda: sp.hstack(blocks, format="csr"), "sp.hstack", threads, opts.repeat)


if __name__ == "__main__":
    main()
