"""A short pure-Python reference of the community detection of the partition
module: local moving in PCG32 node orders, refinement, aggregation and final
labels, step by step, in double precision with the same fused multiply-adds
(computed exactly with fractions and rounded once).

reference_partition(...) returns (labels, num_final_communities, flag) with
flag in (None, "too_large", "self_neighbors"), or raises ReferenceError_ with
the kind of failure ("no_move", "no_neighbors", "unplaceable") and the cell.
"""

import math
from fractions import Fraction

import numpy as np

from conftest import pcg32_randint, pcg32_srand


class ReferenceError_(Exception):
    def __init__(self, kind, cell=None):
        super().__init__(kind)
        self.kind = kind
        self.cell = cell


def fma(a, b, c):
    if not (math.isfinite(a) and math.isfinite(b) and math.isfinite(c)):
        return a * b + c
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def f32(x):
    return float(np.float32(x))


def reference_partition(data, indices, indptr, neighbors, resolution, min_cluster_size, seed, trace=None):
    data = [float(x) for x in np.asarray(data, np.float32)]
    indices = [int(x) for x in indices]
    indptr = [int(x) for x in indptr]
    n = len(indptr) - 1
    state = pcg32_srand(seed)
    deg = []
    total = 0.0
    for i in range(n):
        s = 0.0
        for q in range(indptr[i], indptr[i + 1]):
            s += data[q]
        deg.append(s)
        total += s
    comm = list(range(n))
    cw = list(deg)
    res = f32(resolution)
    if total == 0:
        raise ReferenceError_("no_move")
    sres = res / total
    final = [0] * n
    refined_of_cell = None  # cell -> node of the current graph (after iteration 0)
    iteration = 0
    num_nodes = n
    scratch = [0.0] * n

    def row(v):
        start, end = indptr[v], indptr[v + 1]
        if iteration > 0 and start < end and indices[start] == v:
            start += 1
        return start, end

    while True:
        if trace is not None:
            trace.append(("move", iteration, num_nodes))
        # ---- local moving
        order = [0] * num_nodes
        for i in range(num_nodes):
            j, state = pcg32_randint(i + 1, state)
            order[i] = order[j]
            order[j] = i
        queue = []
        queued = set()

        def evaluate(v):
            community = comm[v]
            k = deg[v]
            community_weight = cw[community]
            start, end = row(v)
            for j in range(start, end):
                scratch[comm[indices[j]]] += data[j]
            s = k * sres
            base = fma(s, k - community_weight, scratch[community])
            scratch[community] = 0.0
            best, new = base, None
            for j in range(start, end):
                c = comm[indices[j]]
                w = scratch[c]
                if w > 0:
                    scratch[c] = 0.0
                    delta = fma(-s, cw[c], w)
                    if delta > best:
                        best, new = delta, c
            if not best > base:
                return False
            comm[v] = new
            cw[new] += k
            cw[community] -= k
            for j in range(start, end):
                u = indices[j]
                if comm[u] != new and u not in queued:
                    queued.add(u)
                    queue.append(u)
            return True

        any_moved = False
        for v in order:
            if evaluate(v):
                any_moved = True
        if not any_moved:
            break
        head = 0
        while head < len(queue):
            v = queue[head]
            queued.discard(v)
            evaluate(v)
            head += 1
        if trace is not None:
            trace.append(("refinement", iteration))
        # ---- refinement
        refined = list(range(num_nodes))
        rcw = list(deg[:num_nodes])
        joined = set()
        o2c, c2o = {}, []
        for i in range(num_nodes):
            if i in joined:
                o2c[i] = len(c2o)
                c2o.append(i)
                continue
            start, end = row(i)
            for q in range(start, end):
                scratch[refined[indices[q]]] += data[q]
            best, cand = 0.0, None
            s = deg[i] * sres
            for q in range(start, end):
                j = indices[q]
                c = refined[j]
                w = scratch[c]
                if w > 0:
                    scratch[c] = 0.0
                    if c != i and comm[j] == comm[i]:
                        gain = fma(-s, rcw[c], w)
                        if gain > best:
                            best, cand = gain, c
            if best > 0:
                refined[i] = cand
                rcw[cand] += deg[i]
                joined.add(cand)
            else:
                o2c[i] = len(c2o)
                c2o.append(i)
        R = len(c2o)
        # ---- aggregation
        refined = [o2c[r] for r in refined]
        new_comm = [comm[c2o[c]] for c in range(R)]
        new_deg = [rcw[c2o[c]] for c in range(R)]
        if trace is not None:
            trace.append(("aggregation", iteration))
        if refined_of_cell is None:
            refined_of_cell = list(refined)
        else:
            refined_of_cell = [refined[x] for x in refined_of_cell]
        members = [[] for _ in range(R)]
        for i in range(num_nodes):
            members[refined[i]].append(i)
        new_data, new_indices, new_indptr = [], [], [0]
        for c in range(R):
            acc = {}
            order_met = []

            def add(t, w):
                if t not in acc:
                    acc[t] = 0.0
                    order_met.append(t)
                acc[t] += w

            for v in members[c]:
                q, end = indptr[v], indptr[v + 1]
                if iteration > 0 and q < end and indices[q] == v:
                    if data[q] > 0:
                        add(c, 2.0 * data[q])
                    q += 1
                for q in range(q, end):
                    if data[q] > 0:
                        add(refined[indices[q]], data[q])
            half = acc.get(c, 0.0) * 0.5
            if half != 0:
                new_data.append(f32(half))
                new_indices.append(c)
            for t in order_met:
                if t != c:
                    new_data.append(f32(acc[t]))
                    new_indices.append(t)
            new_indptr.append(len(new_data))
        data, indices, indptr = new_data, new_indices, new_indptr
        comm[:R] = new_comm
        deg[:R] = new_deg
        num_nodes = R
        iteration += 1

    if iteration == 0:
        raise ReferenceError_("no_move")
    # ---- final labels
    labels = [comm[refined_of_cell[c]] for c in range(n)]
    sizes = [0] * n
    for x in labels:
        sizes[x] += 1
    min_size = max(1, min_cluster_size)
    o2c, csizes = {}, []
    for x in range(n):
        if sizes[x] >= min_size:
            o2c[x] = len(csizes)
            csizes.append(sizes[x])
    nf = len(csizes)
    for c in range(n):
        x = labels[c]
        if sizes[x] >= min_size:
            labels[c] = o2c[x]
            continue
        if neighbors is None:
            raise ReferenceError_("no_neighbors", c)
        for u in (int(u) for u in neighbors[c]):
            if u >= n:
                return labels, nf, "too_large"
            if u == c:
                return labels, nf, "self_neighbors"
            y = labels[u]
            if u < c:
                if csizes[y] >= min_size:
                    labels[c] = y
                    break
            elif sizes[y] >= min_size:
                labels[c] = o2c[y]
                break
        else:
            raise ReferenceError_("unplaceable", c)
    return labels, nf, None


def modularity(data, indices, indptr, labels, resolution):
    """Q = 1/(2m) sum_ij [A_ij - resolution k_i k_j / (2m)] delta(c_i, c_j), by scipy.sparse."""
    import scipy.sparse as sp

    n = len(indptr) - 1
    A = sp.csr_array((np.asarray(data, np.float64), indices, indptr), shape=(n, n))
    labels = np.asarray(labels)
    k = np.asarray(A.sum(axis=1)).ravel()
    two_m = k.sum()
    C = sp.csr_array((np.ones(n), (np.arange(n), labels)), shape=(n, labels.max() + 1))
    internal = (C.T @ A @ C).diagonal().sum()
    community_degree = C.T @ k
    return (internal - resolution * (community_degree**2).sum() / two_m) / two_m
