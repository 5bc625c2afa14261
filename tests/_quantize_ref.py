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


# ---- oversampling initialisation ----------------------------------------------------------
#
# Exact in float32 only for data whose squared distances, totals and costs are
# integers below 2^24 (small integer coordinates): then every distance, sum and
# product of the native code is exact whatever its summation order, and the
# threshold and walk arithmetic below reproduces it bit for bit.

def _fma32(a, b, c):
    """float32(a * b + c) with one rounding (a, b, c float32)."""
    from fractions import Fraction
    if not all(np.isfinite([a, b, c])):
        with np.errstate(all="ignore"):
            return np.float32(float(a) * float(b) + float(c))
    exact = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    return np.float32(float(exact))


def oversampling_init(X, K, oversampling_factor, num_init_iterations, seed, parallel):
    """Cells whose rows become the initial centroids, in centroid order; raises
    ValueError like the native code."""
    from conftest import pcg32_randint, pcg32_random_uniform, pcg32_srand

    f32 = np.float32
    mask = (1 << 64) - 1
    n = X.shape[0]
    Xi = X.astype(np.int64)
    sq = lambda a, b: int(((a - b) ** 2).sum())  # noqa: E731
    l = f32(K) * f32(oversampling_factor)
    first, _ = pcg32_randint(n, pcg32_srand((seed - 1) & mask))
    candidates = [first]
    md = np.array([sq(Xi[i], Xi[first]) for i in range(n)], np.float32)
    total = f32(md.sum(dtype=np.float64))
    if total == 0:
        raise ValueError("all cells have the same principal component loadings")

    @np.errstate(all="ignore")
    def sweep(r, total):
        accepted = []
        inv, l_over = f32(1) / total, l / total
        for i in range(n):
            u, _ = pcg32_random_uniform(pcg32_srand((seed + ((r * i) & 0xFFFFFFFF)) & mask))
            threshold = md[i] * l_over if parallel else (md[i] * l) * inv
            if f32(u) <= threshold:
                accepted.append(i)
                md[i] = 0
        return accepted

    candidates += sweep(1, total)
    nearest = np.zeros(n, np.int64)
    for c in range(1, len(candidates)):
        nearest[candidates[c]] = c
    start_new, r = 1, 1
    while True:
        if len(candidates) > start_new:
            for c in range(start_new, len(candidates)):
                dist = ((Xi - Xi[candidates[c]]) ** 2).sum(1)
                closer = dist < md
                md[closer] = dist[closer]
                nearest[closer] = c
            total = f32(md.sum(dtype=np.float64))
        before = len(candidates)
        candidates += sweep(r, total)
        start_new = before
        for c in range(start_new, len(candidates)):
            nearest[candidates[c]] = c
        if len(candidates) == start_new and total == 0 and len(candidates) < n:
            raise ValueError(f"num_clusters ({K:,}) is greater than the number of cells with distinct principal "
                             "component loadings; decrease num_clusters")
        r += 1
        if (r >= num_init_iterations and len(candidates) >= K) or len(candidates) >= n:
            break
    C = len(candidates)
    weights = np.bincount(nearest, minlength=C)
    state = pcg32_srand((seed - 2) & mask)
    j0, state = pcg32_randint(C, state)
    chosen = [candidates[j0]]
    costs = np.array([sq(Xi[candidates[c]], Xi[candidates[j0]]) * weights[c] for c in range(C)], np.float32)
    S = f32(costs.sum(dtype=np.float64))
    for k in range(1, K):
        u, state = pcg32_random_uniform(state)
        u = f32(u)
        with np.errstate(all="ignore"):
            inv = f32(1) / S
        pick = C - 1
        for c in range(C - 1):
            u = _fma32(-inv, costs[c], u)
            if u < 0 or np.isnan(u):
                pick = c
                break
        costs[pick] = 0
        chosen.append(candidates[pick])
        if k < K - 1:
            h = np.array([sq(Xi[candidates[c]], Xi[candidates[pick]]) * weights[c] for c in range(C)], np.float32)
            costs = np.where(h < costs, h, costs).astype(np.float32)
            S = f32(costs.sum(dtype=np.float64))
    return chosen
