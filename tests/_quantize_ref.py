"""Independent references for quantize: the random initialisation through the
conftest PCG32, and NumPy Lloyd passes with empty-cluster relocation."""

import numpy as np

from conftest import PCG32


def random_init_cells(n, K, seed):
    """The distinct cells random initialisation copies, in centroid order."""
    g = PCG32(seed)
    chosen, seen = [], set()
    while len(chosen) < K:
        c = g.randint(n)
        if c not in seen:
            seen.add(c)
            chosen.append(c)
    return chosen


def assign(X, C):
    """Nearest centroid of every cell (lowest index among ties), float64."""
    X64, C64 = X.astype(np.float64), C.astype(np.float64)
    d = (C64 ** 2).sum(1)[None, :] - 2 * X64 @ C64.T
    return d.argmin(axis=1)


def lloyd_pass(X, C, labels):
    """One pass: labels, then means with the farthest cells moved into empty
    clusters (the j-th empty cluster takes the j-th farthest cell). Returns
    (labels, counts, new centroids, relocated)."""
    K, d = C.shape
    counts = np.bincount(labels, minlength=K).astype(np.int64)
    sums = np.zeros((K, d))
    np.add.at(sums, labels, X.astype(np.float64))
    empty = np.flatnonzero(counts == 0)
    if empty.size:
        dist = ((X.astype(np.float64) - C[labels].astype(np.float64)) ** 2).sum(1)
        order = np.argsort(-dist, kind="stable")
        for j, e in enumerate(empty):
            cell = order[j]
            sums[labels[cell]] -= X[cell]
            sums[e] = X[cell]
            counts[labels[cell]] -= 1
            counts[e] += 1
    new = sums.copy()
    nz = counts > 0
    new[nz] /= counts[nz, None]
    return counts, new.astype(np.float32), bool(empty.size)


def kmeans(X, C0, max_passes):
    """The driver with a pass cap and no tolerance test: stops at the cap or
    after a pass (from the second on) that changed no label, between passes
    without relocation. Returns (passes, labels, counts, final centroids)."""
    C = C0.astype(np.float32)
    prev, relocated_before = None, True
    passes = 0
    while True:
        labels = assign(X, C)
        counts, C_new, relocated = lloyd_pass(X, C, labels)
        passes += 1
        C = C_new
        if passes == max_passes:
            break
        if passes >= 2 and np.array_equal(labels, prev) and not relocated and not relocated_before:
            break
        prev, relocated_before = labels, relocated
    labels = assign(X, C)
    return passes, labels, np.bincount(labels, minlength=C.shape[0]), C


def blobs(n, d, K, seed, spread=1.0, scale=20.0):
    """Well separated Gaussian blobs (float32) and their true labels."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(0, scale, (K, d))
    truth = rng.integers(0, K, n)
    X = (centers[truth] + rng.normal(0, spread, (n, d))).astype(np.float32)
    return X, truth
