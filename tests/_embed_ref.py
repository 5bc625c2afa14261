"""Independent references for the pair-based layouts of `embed`: pair
selection with the commons heap rules and the PCG32 of conftest, partner
lists, and a float32 serial optimiser written out term by term. Also the
argument plumbing shared by the pacmap and localmap tests."""

import numpy as np

from conftest import PCG32

F32_MAX = float(np.finfo(np.float32).max)
f32 = np.float32


# ---- inputs -----------------------------------------------------------------------------


def knn(X, k):
    """Brute-force k nearest neighbours (self excluded) with squared
    distances, as the layouts take them."""
    X64 = X.astype(np.float64)
    D = ((X64[:, None, :] - X64[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(D, np.inf)
    idx = np.argsort(D, axis=1, kind="stable")[:, :k]
    return idx.astype(np.uint32), np.take_along_axis(D, idx, 1).astype(np.float32)


def blobs(n, dim=6, centers=4, seed=0, integer=False):
    rng = np.random.default_rng(seed)
    c = rng.normal(0, 8, (centers, dim))
    X = c[rng.integers(0, centers, n)] + rng.normal(0, 1, (n, dim))
    if integer:
        X = np.round(X)
    return X.astype(np.float32)


class Problem:
    """All arrays of one call, freshly allocated (outputs filled with a marker
    so that untouched entries are visible)."""

    def __init__(self, PCs, neighbors, distances, n_nn, n_mn, n_fp, iterations=(0, 0, 0), lr=1.0, seed=7,
                 num_mid_near_pairs=None, key="X_knn", scratch_extra=0, fill=0):
        N = PCs.shape[0]
        self.PCs, self.neighbors, self.distances = PCs, neighbors, distances
        self.embedding = np.full((N, 2), fill, np.float32)
        self.momentum = np.full((N, 2), fill, np.float32)
        self.velocity = np.full((N, 2), fill, np.float32)
        self.gradients = np.full((N, 2), fill, np.float32)
        self.total_distances = np.full(N, fill, np.float32)
        self.neighbor_pairs = np.full((N, n_nn), 0xDEAD, np.uint32)
        self.mid_near_pairs = np.full((N, n_mn), 0xDEAD, np.uint32)
        self.further_pairs = np.full((N, n_fp), 0xDEAD, np.uint32)
        self.lists = [(np.full(2 * N * n + scratch_extra, 0xBEEF, np.uint32), np.full(N + 1, 0xBEEF, np.uint32))
                      for n in (n_nn, n_mn, n_fp)]
        self.iterations = iterations
        self.lr = lr
        self.seed = seed
        self.num_mid_near_pairs = n_mn if num_mid_near_pairs is None else num_mid_near_pairs
        self.key = key

    def args(self, num_threads=1, match_parallel=False, max_distance=None):
        a = [self.PCs, self.embedding, self.momentum, self.velocity, self.gradients, self.total_distances,
             self.neighbor_pairs, self.mid_near_pairs, self.further_pairs,
             self.lists[0][0], self.lists[0][1], self.lists[1][0], self.lists[1][1], self.lists[2][0],
             self.lists[2][1], self.neighbors, self.distances, 10, 50, self.num_mid_near_pairs, 20,
             *self.iterations, self.lr]
        if max_distance is not None:
            a.append(max_distance)
        a += [self.seed, match_parallel, self.key, num_threads]
        return a

    def outputs(self):
        return [self.embedding, self.momentum, self.velocity, self.gradients, self.total_distances,
                self.neighbor_pairs, self.mid_near_pairs, self.further_pairs] + [a for pair in self.lists for a in pair]


def run_pacmap(embed, P, num_threads=1, match_parallel=False):
    embed.pacmap(*P.args(num_threads, match_parallel))
    return P


def run_localmap(embed, P, max_distance, num_threads=1, match_parallel=False):
    embed.localmap(*P.args(num_threads, match_parallel, max_distance))
    return P


# ---- heaps (the commons contract: right child on ties, equal entries sink) -----------------


def sift_down(idx, dist, size, i, d):
    p = 0
    while True:
        l = 2 * p + 1
        if l >= size:
            break
        c = l + 1 if l + 1 < size and not (dist[l] > dist[l + 1]) else l
        if d > dist[c]:
            break
        dist[p], idx[p] = dist[c], idx[c]
        p = c
    dist[p], idx[p] = d, i


def heap_sort(idx, dist, size):
    for m in range(size, 0, -1):
        rd, ri = dist[0], idx[0]
        sift_down(idx, dist, m, idx[m - 1], dist[m - 1])
        dist[m - 1], idx[m - 1] = rd, ri


# ---- pair selection ---------------------------------------------------------------------


def scales(distances):
    d = distances.astype(np.float32)
    s = np.sqrt(d[:, 3]) + np.sqrt(d[:, 4]) + np.sqrt(d[:, 5])
    return np.maximum(s, f32(3e-10)).astype(np.float32)


def neighbor_pairs(neighbors, distances, n_nn):
    N, K = distances.shape
    s = scales(distances)
    out = np.zeros((N, n_nn), np.uint32)
    for i in range(N):
        idx, dist = [0] * n_nn, [F32_MAX] * n_nn
        top = F32_MAX
        for j in range(K):
            c = int(neighbors[i, j])
            assert c < N and c != i
            e = float(f32(distances[i, j]) / s[c])
            if e < top:
                sift_down(idx, dist, n_nn, c, e)
                top = dist[0]
        heap_sort(idx, dist, n_nn)
        out[i] = idx
    return s, out


def mid_near_pairs(PCs, n_mn, seed):
    N = PCs.shape[0]
    X = PCs.astype(np.float64)  # integer-valued inputs: every distance is exact
    out = np.zeros((N, n_mn), np.uint32)
    for i in range(N):
        g = PCG32((seed + i) % 2**64)
        for j in range(n_mn):
            cands = []
            for _ in range(6):
                while True:
                    c = g.randint(N)
                    if c != i and c not in cands and c not in out[i, :j].tolist():
                        break
                cands.append(c)
            best = second = F32_MAX
            bc = sc = None
            for c in cands:
                d = float(((X[i] - X[c]) ** 2).sum())
                if d < best:
                    second, sc, best, bc = best, bc, d, c
                elif d < second:
                    second, sc = d, c
            out[i, j] = sc
    return out


def further_pairs(N, nn, n_fp, seed):
    out = np.zeros((N, n_fp), np.uint32)
    for i in range(N):
        g = PCG32((seed + i) % 2**64)
        for j in range(n_fp):
            while True:
                c = g.randint(N)
                if c != i and c not in nn[i].tolist() and c not in out[i, :j].tolist():
                    break
            out[i, j] = c
    return out


def further_seed(seed, num_mid_near_pairs, N):
    return (seed + ((num_mid_near_pairs * N) % 2**32)) % 2**64


def partner_lists(P):
    N, n = P.shape
    lists = [[] for _ in range(N)]
    for k in range(N):
        for j in range(n):
            p = int(P[k, j])
            lists[k].append(p)
            lists[p].append(k)
    indptr = np.zeros(N + 1, np.uint32)
    indptr[1:] = np.cumsum([len(l) for l in lists])
    return np.array([x for l in lists for x in l], np.uint32), indptr


# ---- the serial optimiser in float32 ------------------------------------------------------


def weights(t, P1, P2):
    if t < P1:
        return f32(2), f32(1000) + (f32(-997) * f32(t)) * (f32(1) / f32(P1)), False
    if t < P1 + P2:
        return f32(3), f32(3), False
    return f32(1), f32(0), True


def optimize(PCs, nn, mn, fp, P1, P2, P3, lr, max_distance=None, seed=0):
    """The serial path written out: every pair's term applied to both cells.
    With max_distance set, the localmap changes of phase 3 (scaled neighbour
    term, nearby further-pair resampling every tenth iteration)."""
    N = PCs.shape[0]
    Y = (f32(0.01) * PCs[:, :2]).astype(np.float32)
    m = np.zeros_like(Y)
    v = np.zeros_like(Y)
    G = np.zeros_like(Y)
    fp = fp.copy()
    b1, b2 = f32(0.9), f32(0.999)
    for t in range(P1 + P2 + P3):
        w_nn, w_mn, phase3 = weights(t, P1, P2)
        local = max_distance is not None and phase3
        half = f32(max_distance) * f32(0.5) if local else None
        G[:] = 0
        for i in range(N):
            acc = np.zeros(2, np.float32)
            for kind, row in ((0, nn[i]), (1, mn[i]), (2, fp[i])):
                for j in row:
                    d = (Y[i] - Y[j]).astype(np.float32)
                    q = d[0] * d[0] + d[1] * d[1]
                    if kind == 0:
                        if local:
                            s1 = f32(1) + q
                            s = s1 + f32(10)
                            c = (f32(20) * w_nn * half) / (np.sqrt(s1) * (s * s))
                        else:
                            s = f32(11) + q
                            c = (f32(20) * w_nn) / (s * s)
                    elif kind == 1:
                        s = f32(10001) + q
                        c = (f32(20000) * w_mn) / (s * s)
                    else:
                        s = f32(2) + q
                        c = f32(-2) / (s * s)
                    term = (c * d).astype(np.float32)
                    G[j] -= term
                    acc += term
            G[i] += acc
        e = f32(t + 1)
        lr_t = f32(lr) * np.sqrt(f32(1) - b2**e) / (f32(1) - b1**e)
        m += (f32(1) - b1) * (G - m)
        v += (f32(1) - b2) * (G * G - v)
        Y -= lr_t * m / (np.sqrt(v) + f32(1e-7))
        if max_distance is not None and t >= P1 + P2 and t % 10 == 0:
            resample_nearby(Y, nn, fp, seed, t, f32(max_distance) * f32(max_distance))
    return Y, m, v, G, fp


def resample_nearby(Y, nn, fp, seed, t, bound):
    N, n_fp = fp.shape
    for i in range(N):
        g = PCG32((seed + t + i) % 2**64)
        for j in range(n_fp):
            for _ in range(100):
                c = g.randint(N)
                if c == i or c in nn[i].tolist() or c in fp[i, :j].tolist():
                    continue
                d = (Y[i] - Y[c]).astype(np.float32)
                if d[0] * d[0] + d[1] * d[1] > bound:
                    continue
                fp[i, j] = c
                break
    return fp
