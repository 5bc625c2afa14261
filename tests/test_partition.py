"""partition.partition: communities at one resolution, checked label for label
against the pure-Python reference in _partition_ref.py (same PCG32 node
orders), and for quality against leidenalg / igraph's Leiden by modularity
computed with scipy.sparse."""

import signal

import numpy as np
import pytest

from _partition_ref import ReferenceError_, modularity, reference_partition
from conftest import load

INDEX_TYPES = [np.int32, np.int64]


@pytest.fixture
def partition(level):
    return load(level, "partition")


@pytest.fixture
def linkage(level):
    return load(level, "linkage")


def knn(X, k):
    d = ((X[:, None, :] - X[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    return np.argsort(d, axis=1, kind="stable")[:, :k].astype(np.uint32)


def blobs(n, centers, seed, k=10, spread=4.0):
    """Gaussian blobs, their k-nearest-neighbour matrix and labels."""
    rng = np.random.default_rng(seed)
    C = rng.standard_normal((centers, 5)) * spread
    labels = rng.integers(0, centers, n)
    X = C[labels] + rng.standard_normal((n, 5))
    return knn(X, k), labels


def snn_graph(linkage, nb, index_dtype=np.int32):
    indptr = np.zeros(len(nb) + 1, np.int64)
    indices, data = linkage.linkage(nb, None, indptr, 1, None, 1)
    return data, indices.astype(index_dtype), indptr.astype(index_dtype)


def planted(n, groups, p_in, p_out, seed, index_dtype=np.int32):
    """A symmetric planted-partition graph with random weights in (0.5, 1]."""
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    labels = rng.integers(0, groups, n)
    same = labels[:, None] == labels[None, :]
    A = np.triu(rng.random((n, n)) < np.where(same, p_in, p_out), 1)
    W = np.triu(rng.uniform(0.5, 1.0, (n, n)), 1) * A
    G = sp.csr_array(W + W.T)
    G.sort_indices()
    return G.data.astype(np.float32), G.indices.astype(index_dtype), G.indptr.astype(index_dtype), labels


def call(partition, graph, nb, resolution=1.0, min_cluster_size=1, seed=0, verbose=False, out=None):
    data, indices, indptr = graph
    out = np.full(len(indptr) - 1, 99, np.uint32) if out is None else out
    result = partition.partition(data, indices, indptr, nb, out, resolution, min_cluster_size, seed, verbose)
    return result, out


def expect_reference(partition, graph, nb, resolution, min_cluster_size, seed):
    """Runs both and compares labels, counts, flags and failures."""
    try:
        labels, count, flag = reference_partition(*graph, nb, resolution, min_cluster_size, seed)
    except ReferenceError_ as exc:
        error = {"no_move": ValueError, "unplaceable": ValueError, "no_neighbors": TypeError}[exc.kind]
        with pytest.raises(error):
            call(partition, graph, nb, resolution, min_cluster_size, seed)
        return None
    (got_count, too_large, self_neighbors), out = call(partition, graph, nb, resolution, min_cluster_size, seed)
    assert got_count == count
    assert (too_large, self_neighbors) == (flag == "too_large", flag == "self_neighbors")
    if flag is None:
        assert out.tolist() == labels
    return out


@pytest.mark.parametrize("seed", range(6))
def test_labels_match_reference_on_blob_graphs(partition, linkage, seed):
    nb, _ = blobs(120, 4, seed)
    graph = snn_graph(linkage, nb)
    for resolution in (0.3, 1.0, 2.5):
        for min_cluster_size in (0, 1, 12, 40):
            expect_reference(partition, graph, nb, resolution, min_cluster_size, seed)


@pytest.mark.parametrize("seed", range(4))
def test_labels_match_reference_on_planted_graphs(partition, seed):
    data, indices, indptr, _ = planted(90, 3, 0.3, 0.03, seed)
    for resolution in (0.5, 1.0, 1.7):
        expect_reference(partition, (data, indices, indptr), None, resolution, 1, seed + 10)


def test_int32_and_int64_agree_and_inputs_unchanged(partition, linkage):
    nb, _ = blobs(200, 5, 3)
    results = []
    for dtype in INDEX_TYPES:
        graph = snn_graph(linkage, nb, dtype)
        before = [g.copy() for g in graph]
        results.append(call(partition, graph, nb, 1.0, 5, 7))
        for g, b in zip(graph, before):
            assert g.tobytes() == b.tobytes()
    (r32, out32), (r64, out64) = results
    assert r32 == r64 and out32.tobytes() == out64.tobytes()
    # repeatable, and another seed is a separate stream
    assert call(partition, snn_graph(linkage, nb), nb, 1.0, 5, 7)[1].tobytes() == out32.tobytes()


@pytest.mark.parametrize("resolution", [0.5, 1.0, 2.0])
def test_modularity_as_good_as_leiden(partition, resolution):
    leidenalg = pytest.importorskip("leidenalg")
    ig = pytest.importorskip("igraph")
    adjusted_rand_score = pytest.importorskip("sklearn.metrics").adjusted_rand_score

    data, indices, indptr, planted_labels = planted(600, 6, 0.3, 0.01, 1)
    (count, _, _), labels = call(partition, (data, indices, indptr), None, resolution, 1, 0)
    ours = modularity(data, indices, indptr, labels, resolution)
    n = len(indptr) - 1
    rows = np.repeat(np.arange(n), np.diff(indptr))
    upper = rows < indices
    g = ig.Graph(n=n, edges=np.stack([rows[upper], indices[upper]], 1).tolist())
    w = data[upper].astype(float).tolist()
    la = leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition, weights=w,
                                  resolution_parameter=resolution, seed=0)
    ig_part = g.community_leiden(objective_function="modularity", weights=w, resolution=resolution, n_iterations=-1)
    for rival in (la.membership, ig_part.membership):
        q = modularity(data, indices, indptr, np.array(rival), resolution)
        assert ours >= q - 0.01 * abs(q)
    if resolution == 1.0:
        assert adjusted_rand_score(planted_labels, labels) > 0.9


def test_blob_graph_modularity_and_ari(partition, linkage):
    leidenalg = pytest.importorskip("leidenalg")
    ig = pytest.importorskip("igraph")
    adjusted_rand_score = pytest.importorskip("sklearn.metrics").adjusted_rand_score

    nb, truth = blobs(800, 6, 11, k=12, spread=5.0)
    data, indices, indptr = snn_graph(linkage, nb)
    (count, _, _), labels = call(partition, (data, indices, indptr), nb, 1.0, 1, 0)
    n = len(indptr) - 1
    rows = np.repeat(np.arange(n), np.diff(indptr))
    upper = rows < indices
    g = ig.Graph(n=n, edges=np.stack([rows[upper], indices[upper]], 1).tolist())
    la = leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition, weights=data[upper].astype(float).tolist(),
                                  resolution_parameter=1.0, seed=0)
    q, q_la = (modularity(data, indices, indptr, m, 1.0) for m in (labels, np.array(la.membership)))
    assert q >= q_la - 0.01 * abs(q_la)
    assert adjusted_rand_score(truth, labels) > 0.9


# ---- edge cases -------------------------------------------------------------------------------


@pytest.mark.parametrize("resolution,hint", [(1.0, False), (1.5, True), (0.5, False)])
def test_no_move_message(partition, resolution, hint):
    graph = (np.empty(0, np.float32), np.empty(0, np.int32), np.zeros(5, np.int32))
    out = np.full(4, 7, np.uint32)
    expected = "every cell ended up in a cluster by itself" + ("; consider decreasing resolution" if hint else "")
    with pytest.raises(ValueError) as info:
        call(partition, graph, None, resolution, out=out)
    assert str(info.value) == expected
    assert (out == 7).all()
    # all weights zero: nothing moves either
    zero = (np.zeros(2, np.float32), np.array([1, 0], np.int32), np.array([0, 1, 2], np.int32))
    with pytest.raises(ValueError, match="^every cell ended up in a cluster by itself"):
        call(partition, zero, None, resolution)


@pytest.mark.parametrize("resolution,together", [(1.0, True), (1.99, True), (2.5, False)])
def test_two_nodes(partition, resolution, together):
    graph = (np.array([0.5, 0.5], np.float32), np.array([1, 0], np.int32), np.array([0, 1, 2], np.int32))
    if not together:
        with pytest.raises(ValueError, match="^every cell ended up in a cluster by itself; consider"):
            call(partition, graph, None, resolution)
        return
    (count, too_large, self_neighbors), out = call(partition, graph, None, resolution)
    assert (count, too_large, self_neighbors) == (1, False, False)
    assert out.tolist() == [0, 0]


def two_triangles_and_pair():
    """Two triangles (cells 0-2, 3-5) and a loose pair (6, 7) tied weakly to them."""
    import scipy.sparse as sp

    edges = [(0, 1, 1), (1, 2, 1), (0, 2, 1), (3, 4, 1), (4, 5, 1), (3, 5, 1), (6, 7, 1), (6, 0, 0.05), (7, 3, 0.05)]
    r, c, w = zip(*edges)
    A = sp.coo_array((w, (r, c)), shape=(8, 8)).tocsr()
    A = (A + A.T).tocsr()
    A.sort_indices()
    return A.data.astype(np.float32), A.indices.astype(np.int32), A.indptr.astype(np.int32)


@pytest.mark.parametrize("resolution,name", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_resolution_must_be_finite(partition, resolution, name):
    out = np.full(8, 5, np.uint32)
    with pytest.raises(ValueError, match=f"^resolution is {name}; it must be a finite number$"):
        partition.partition(*two_triangles_and_pair(), None, out, resolution, 1, 0, False)
    assert (out == 5).all()


@pytest.mark.parametrize("seed", range(3))
def test_negative_resolution_keeps_its_meaning(partition, linkage, seed):
    # a negative resolution rewards merging: the reference and the native
    # run agree on it as on any other resolution
    nb, _ = blobs(120, 4, seed)
    for resolution in (-0.5, -1.0):
        expect_reference(partition, snn_graph(linkage, nb), nb, resolution, 1, seed)


def test_reassignment_and_flags(partition):
    graph = two_triangles_and_pair()
    (count, _, _), out = call(partition, graph, None, 1.0, 1)
    assert count == 3
    pair = out[6]
    assert out[7] == pair and len(set(out[:6].tolist()) - {pair}) == 2
    # the pair is dissolved: 6 takes its first acceptable neighbour's label
    nb = np.array([[1, 2], [0, 2], [0, 1], [4, 5], [3, 5], [3, 4], [7, 0], [6, 3]], np.uint32)
    (count, tl, sn), out = call(partition, graph, nb, 1.0, 3)
    assert (count, tl, sn) == (2, False, False)
    # 6 skips 7 (later cell of a dissolved community) and takes 0's label; 7
    # takes the new label of the earlier, reassigned cell 6
    assert out[6] == out[0] and out[7] == out[6]
    expect_reference(partition, graph, nb, 1.0, 3, 0)
    # flags, from scanned entries only
    for bad, flag in ((8, (True, False)), (6, (False, True))):
        nb_bad = nb.copy()
        nb_bad[6, 0] = bad
        (count, tl, sn), _ = call(partition, graph, nb_bad, 1.0, 3)
        assert (count, tl, sn) == (2,) + flag
        nb_bad = nb.copy()
        nb_bad[0, 0] = bad  # a retained community's cell: never scanned
        assert call(partition, graph, nb_bad, 1.0, 3)[0] == (2, False, False)
    # neighbors None with a dissolved community; no acceptable neighbour
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$"):
        call(partition, graph, None, 1.0, 3)
    nb_pair = nb.copy()
    nb_pair[6] = [7, 7]
    with pytest.raises(ValueError) as info:
        call(partition, graph, nb_pair, 1.0, 3)
    assert str(info.value) == ("cell 6 and all of its 2 nearest neighbors are in clusters smaller than "
                               "min_cluster_size (3), so it cannot be assigned a cluster label; consider "
                               "decreasing min_cluster_size")


def test_unplaceable_message_separators(partition):
    graph = two_triangles_and_pair()
    nb = np.full((8, 1000), 7, np.uint32)
    nb[7] = 6
    with pytest.raises(ValueError) as info:
        call(partition, graph, nb, 1.2, 5000)
    assert str(info.value) == ("cell 0 and all of its 1,000 nearest neighbors are in clusters smaller than "
                               "min_cluster_size (5,000), so it cannot be assigned a cluster label; consider "
                               "decreasing min_cluster_size and/or resolution")


def test_min_cluster_size_zero_numbers_only_communities(partition):
    graph = two_triangles_and_pair()
    for m in (0, 1):
        (count, _, _), out = call(partition, graph, None, 1.0, m)
        assert count == 3 and sorted(set(out.tolist())) == [0, 1, 2]


def test_verbose_lines(partition, linkage, capsys):
    nb, _ = blobs(1200, 8, 5, k=6)
    graph = snn_graph(linkage, nb)
    trace = []
    reference_partition(*graph, nb, 1.0, 1, 0, trace=trace)
    call(partition, graph, nb, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    expected = []
    for entry in trace:
        if entry[0] == "move":
            expected.append(f"Partition iteration {entry[1]:,}, move phase: {entry[2]:,} nodes")
        else:
            expected.append(f"Partition iteration {entry[1]:,}, {entry[0]}")
    assert lines == expected
    assert lines[0] == "Partition iteration 0, move phase: 1,200 nodes"
    assert len(lines) >= 7


def test_self_listed_cells_never_join_themselves(partition, linkage):
    # cells that list themselves get self-loops in the graph
    nb, _ = blobs(150, 3, 8)
    nb[::7, 0] = np.arange(150, dtype=np.uint32)[::7]
    graph = snn_graph(linkage, nb)
    rows = np.repeat(np.arange(150), np.diff(graph[2]))
    assert (graph[1] == rows).any()
    for resolution in (0.5, 1.0, 3.0):
        out = expect_reference(partition, graph, None, resolution, 1, 2)
        if out is not None:
            assert out.max() < 150


def test_zero_weight_entries(partition):
    data, indices, indptr, _ = planted(80, 3, 0.3, 0.05, 4)
    data = data.copy()
    data[::3] = 0  # (asymmetrically) zero entries
    expect_reference(partition, (data, indices, indptr), None, 1.0, 1, 3)


# ---- argument and graph checks ----------------------------------------------------------------


def test_graph_checks(partition):
    data, indices, indptr = two_triangles_and_pair()
    out = np.full(8, 5, np.uint32)

    def fails(exc, pattern, d=data, i=indices, p=indptr, nb=None, o=out):
        with pytest.raises(exc, match=pattern):
            partition.partition(d, i, p, nb, o, 1.0, 1, 0, False)
        assert (out == 5).all()

    bad = indices.copy(); bad[3] = 8
    fails(ValueError, r"^indices\[3\] is 8, outside \[0, num_cells = 8\)$", i=bad)
    bad = indices.copy(); bad[0] = -1
    fails(ValueError, r"^indices\[0\] is -1", i=bad)
    bad = indptr.copy(); bad[3] = bad[2] - 1
    fails(ValueError, "^indptr decreases at row", p=bad)
    bad = indptr.copy(); bad[0] = -2
    fails(ValueError, r"^indptr\[0\] is -2", p=bad)
    fails(ValueError, "but indices has", i=indices[:-1].copy())
    fails(ValueError, "but data has", d=data[:-1].copy())
    neg = data.copy(); neg[4] = -0.5
    fails(ValueError, r"^data\[4\] is -0.5: edge weights must be non-negative$", d=neg)
    nan = data.copy(); nan[2] = np.nan
    fails(ValueError, r"^data\[2\] is nan", d=nan)
    inf = data.copy(); inf[5] = np.inf; inf[9] = np.nan
    fails(ValueError, r"^data\[5\] is inf: edge weights must be finite$", d=inf)
    fails(ValueError, "^final_communities has 7 entries", o=np.zeros(7, np.uint32))
    fails(ValueError, "^neighbors has 7 rows", nb=np.zeros((7, 2), np.uint32))
    fails(ValueError, "^indptr has 0 entries", i=np.empty(0, np.int32), p=np.empty(0, np.int32))
    fails(ValueError, "no cells", d=np.empty(0, np.float32), i=np.empty(0, np.int32), p=np.zeros(1, np.int32))
    for position in (0, 1, 2, 4):
        arrays = [data, indices, indptr, None, out]
        arrays[position] = None
        with pytest.raises(TypeError):
            partition.partition(*arrays, 1.0, 1, 0, False)
    with pytest.raises(TypeError):
        partition.partition(None, None, None, None, None, 1.0, 1, 0, False)


def test_argument_conversions(partition):
    data, indices, indptr = two_triangles_and_pair()
    out = np.zeros(8, np.uint32)
    ro = data.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        partition.partition(ro, indices, indptr, None, out, 1.0, 1, 0, False)
    nb = np.zeros((8, 2), np.uint32)
    nb.flags.writeable = False
    partition.partition(data, indices, indptr, nb, out, 1.0, 1, 0, False)  # read-only neighbours are fine
    with pytest.raises(ValueError, match="^Buffer dtype mismatch"):
        partition.partition(data, indices, indptr.astype(np.int64), None, out, 1.0, 1, 0, False)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        partition.partition(data, indices.astype(np.uint32), indptr, None, out, 1.0, 1, 0, False)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        partition.partition(data, indices, indptr, None, out, 1.0, -1, 0, False)
    with pytest.raises(OverflowError):
        partition.partition(data, indices, indptr, None, out, 1.0, 1, -1, False)
    assert list(partition.partition.__signatures__) == ["int", "long long"]


def test_signal_interrupts_long_call(partition):
    # a ring of 300,000 cells: the node loops poll every 131,072 nodes
    n = 300_000
    cells = np.arange(n)
    indices = np.stack([(cells - 1) % n, (cells + 1) % n], 1).ravel().astype(np.int32)
    indptr = np.arange(0, 2 * n + 1, 2, dtype=np.int32)
    data = np.ones(2 * n, np.float32)
    out = np.zeros(n, np.uint32)

    def alarm(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, alarm)
    result = None
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(KeyboardInterrupt):
            result = partition.partition(data, indices, indptr, None, out, 1.0, 1, 0, False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert result is None  # raised inside the call, not after it returned


# An asymmetric graph (the graph is expected to be symmetric) on which the
# iterations never end: the call must stay interruptible.
ENDLESS = dict(
    data=[1e-40, 1, 3, 0.25, 0, 1e-40, 1, 1, 1, 0.25, 3, 0.25, 0, 1e-40, 3, 1e-40, 1e-40, 3, 1e-40, 0.25, 0, 3, 3,
          0.25, 1e-40, 0.25, 1e-40, 1, 0, 1, 0, 0.25, 1, 1e-40, 1e-40, 0, 3, 3, 0.25, 0, 1, 0, 1e-40, 0.25, 3, 1e-40,
          1, 3, 1, 1e-40, 3, 0, 0.25, 3, 1, 1, 1, 1, 1, 3, 0.25],
    indices=[17, 3, 19, 3, 13, 9, 3, 7, 9, 4, 9, 2, 13, 20, 8, 9, 14, 19, 4, 3, 7, 20, 11, 1, 8, 20, 2, 4, 20, 1, 14,
             11, 17, 19, 7, 6, 19, 12, 17, 0, 20, 9, 4, 13, 10, 15, 8, 6, 12, 19, 5, 13, 2, 3, 10, 1, 13, 12, 8, 15,
             20],
    indptr=[0, 5, 7, 8, 9, 12, 15, 20, 23, 26, 30, 35, 38, 39, 39, 43, 49, 53, 53, 53, 59, 61])

ENDLESS_RUN = """
import signal, sys
import numpy as np
sys.path.insert(0, {tests!r})
from test_partition import ENDLESS
from vexor.{level} import partition
g = ENDLESS
def alarm(signum, frame):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, alarm)
signal.setitimer(signal.ITIMER_REAL, 0.2)
out = np.zeros(21, np.uint32)
counts = np.zeros(1, np.uint32)
args = (np.array(g["data"], np.float32), np.array(g["indices"], np.int32), np.array(g["indptr"], np.int32), None)
try:
    if {multi}:
        partition.partition_multiresolution(*args, out.reshape(1, 21), counts, np.array([5.0], np.float32), 0, 197, 2)
    else:
        partition.partition(*args, out, 5.0, 0, 197, False)
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("multi", [False, True])
def test_endless_iterations_stay_interruptible(level, multi):
    import os
    import subprocess
    import sys

    code = ENDLESS_RUN.format(tests=os.path.dirname(__file__), level=level, multi=multi)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "interrupted"
