"""quantize.quantize: k-means driver, Lloyd passes, relocation and random
initialisation, against NumPy references, scikit-learn and the conftest PCG32."""

import re

import numpy as np
import pytest

from _quantize_ref import assign, blobs, kmeans, lloyd_pass, random_init_cells
from conftest import PCG32, THREAD_COUNTS, assert_same_bytes_under_thread_limit, load


@pytest.fixture
def quantize(level):
    return load(level, "quantize").quantize


class Run:
    """Output arrays of one call and its result."""

    def __init__(self, X, K, labels=None, norms=True):
        n, d = X.shape
        self.X = X
        self.labels = np.zeros(n, np.uint32) if labels is None else labels.astype(np.uint32)
        self.C = np.full((K, d), np.nan, np.float32)
        self.C_new = np.full((K, d), np.nan, np.float32)
        self.counts = np.full(K, 7, np.uint32)
        self.md = np.full(n, np.nan, np.float32)
        self.norms = np.full(n, np.nan, np.float32) if norms else None

    def __call__(self, quantize, passes=0, tolerance=0.0, chunk_size=64, seed=3, is_mac=False, num_threads=1,
                 barbar=False, init_iterations=5, oversampling=2.0):
        self.passes = quantize(self.X, self.labels, self.C, self.C_new, self.counts, self.md, self.norms, barbar,
                               init_iterations, passes, tolerance, oversampling, chunk_size, seed, is_mac,
                               num_threads)
        return self

    @property
    def final(self):
        return self.C if self.passes % 2 == 0 else self.C_new

    def inertia(self):
        return float(self.md.astype(np.float64).sum() + (self.X.astype(np.float64) ** 2).sum())

    def outputs(self):
        return b"".join(a.tobytes() for a in (self.labels, self.final, self.counts, self.md, self.norms)) + \
            bytes([self.passes % 256])


@pytest.fixture(scope="module")
def data():
    return blobs(1500, 12, 9, seed=5)[0]


def test_random_init_picks_the_cells_pcg32_predicts(quantize):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50, 3)).astype(np.float32)
    X[7] = X[8]  # equal rows are still distinct cells
    for K, seed in [(5, 0), (49, 12345), (1, 2**64 - 1)]:
        r = Run(X, K)(quantize, passes=1, seed=seed)
        # one pass reads `centroids` (the initial ones) and leaves the new ones in centroids_new
        assert r.passes == 1
        np.testing.assert_array_equal(r.C, X[random_init_cells(50, K, seed)])
    # K = n: a permutation of the rows
    chosen = random_init_cells(50, 50, 9)
    assert sorted(chosen) == list(range(50))


@pytest.mark.parametrize("chunk_size", [1, 7, 64, 100000, 300000])
def test_passes_match_numpy_reference(quantize, data, chunk_size):
    X, K = data, 9
    chosen = random_init_cells(len(X), K, 3)
    for cap in (1, 2, 3, 0):
        r = Run(X, K)(quantize, passes=cap, chunk_size=chunk_size, tolerance=-np.inf)
        passes, labels, counts, C = kmeans(X, X[chosen], cap)
        assert r.passes == passes
        np.testing.assert_array_equal(r.labels, labels)
        np.testing.assert_array_equal(r.counts, counts)
        np.testing.assert_allclose(r.final, C, rtol=1e-5, atol=1e-4)
        np.testing.assert_allclose(r.norms, (X.astype(np.float64) ** 2).sum(1), rtol=1e-5)
        # min_distances: squared distance to the final centroid minus the cell's squared norm
        ref = ((X.astype(np.float64) - r.final[r.labels]) ** 2).sum(1) - (X.astype(np.float64) ** 2).sum(1)
        np.testing.assert_allclose(r.md, ref, rtol=1e-4, atol=1e-2)


def test_parity_of_the_pass_count(quantize, data):
    for cap in (1, 2, 3):
        r = Run(data, 9)(quantize, passes=cap, tolerance=-np.inf)
        other = r.C_new if cap % 2 == 0 else r.C
        _, _, _, C = kmeans(data, data[random_init_cells(len(data), 9, 3)], cap)
        np.testing.assert_allclose(r.final, C, rtol=1e-5, atol=1e-4)
        # the other array holds the centroids the last pass started from
        _, _, _, before = kmeans(data, data[random_init_cells(len(data), 9, 3)], cap - 1) if cap > 1 else \
            (0, 0, 0, data[random_init_cells(len(data), 9, 3)])
        np.testing.assert_allclose(other, before, rtol=1e-5, atol=1e-4)


def test_inertia_matches_scikit_learn(quantize):
    sklearn = pytest.importorskip("sklearn.cluster")
    X, _ = blobs(4000, 20, 15, seed=11, spread=6.0, scale=5.0)  # overlapping: labels move for many passes
    K = 15
    init = X[random_init_cells(len(X), K, 8)]
    for passes in (1, 3, 10):
        r = Run(X, K)(quantize, passes=passes, seed=8, tolerance=-np.inf, chunk_size=256, num_threads=3)
        km = sklearn.KMeans(K, init=init, n_init=1, max_iter=r.passes, tol=0, algorithm="lloyd").fit(X)
        assert abs(r.inertia() - km.inertia_) <= 1e-4 * km.inertia_


def test_tolerance_zero_without_cap_ends_at_convergence(quantize, data):
    r = Run(data, 9)(quantize, passes=0, tolerance=0.0)
    passes, labels, counts, C = kmeans(data, data[random_init_cells(len(data), 9, 3)], 0)
    assert r.passes == passes
    np.testing.assert_array_equal(r.labels, labels)


@pytest.mark.parametrize("tolerance", [1e30, np.inf])
def test_tolerance_test_ends_the_loop_at_the_second_pass(quantize, data, tolerance):
    # the improvement is never at least old inertia x 1e30 (or x inf)
    r = Run(data, 9)(quantize, passes=0, tolerance=tolerance)
    assert r.passes == 2
    passes, labels, counts, C = kmeans(data, data[random_init_cells(len(data), 9, 3)], 2)
    np.testing.assert_array_equal(r.labels, labels)


@pytest.mark.parametrize("norms", [True, False])
def test_cell_norms_none_or_empty_change_nothing_else(quantize, data, norms):
    a = Run(data, 9)(quantize, passes=3)
    b = Run(data, 9, norms=norms)
    if norms:
        b.norms = np.empty(0, np.float32)
    b(quantize, passes=3)
    assert b.passes == a.passes
    np.testing.assert_array_equal(b.labels, a.labels)
    np.testing.assert_array_equal(b.final, a.final)
    np.testing.assert_array_equal(b.md, a.md)


def test_same_bytes_for_every_thread_count_and_path(quantize, data):
    serial = Run(data, 9)(quantize, passes=0, chunk_size=50).outputs()
    for T in THREAD_COUNTS:
        for is_mac in (False, True):
            if is_mac and T == 0:
                continue
            assert Run(data, 9)(quantize, passes=0, chunk_size=50, num_threads=T, is_mac=is_mac).outputs() == serial


def test_same_bytes_under_thread_limit(level):
    code = f"""
import numpy as np
from vexor.{level}.quantize import quantize
rng = np.random.default_rng(2)
X = rng.normal(size=(3000, 10)).astype(np.float32)
def run(T):
    K = 40
    out = [np.zeros(3000, np.uint32), np.empty((K, 10), np.float32), np.empty((K, 10), np.float32),
           np.empty(K, np.uint32), np.empty(3000, np.float32), np.empty(3000, np.float32)]
    it = quantize(X, *out, False, 5, 6, 0.0, 2.0, 37, 1, True, T)
    return b"".join(a.tobytes() for a in out) + bytes([it])
"""
    assert_same_bytes_under_thread_limit(code)


def relocation_data(n, K, seed, copies):
    """Blob data where the first `copies` initial centroids are one cell's row,
    so clusters 1 .. copies - 1 start empty (the lowest index wins ties)."""
    X, _ = blobs(n, 4, K, seed=seed, spread=2.0, scale=8.0)
    chosen = random_init_cells(n, K, seed)
    for c in chosen[1:copies]:
        X[c] = X[chosen[0]]
    return X, chosen


@pytest.mark.parametrize("copies", [2, 3])
@pytest.mark.parametrize("num_threads,is_mac", [(1, False), (1, True), (4, False)])
def test_relocation_moves_the_farthest_cells(quantize, copies, num_threads, is_mac):
    n, K = 400, 6
    X, chosen = relocation_data(n, K, 21, copies)
    C0 = X[chosen]
    labels = assign(X, C0)
    assert set(range(1, copies)).isdisjoint(labels)
    counts, C1, relocated = lloyd_pass(X, C0, labels)
    assert relocated
    r = Run(X, K)(quantize, passes=1, seed=21, chunk_size=32, num_threads=num_threads, is_mac=is_mac)
    np.testing.assert_allclose(r.C_new, C1, rtol=1e-5, atol=1e-4)
    # each refilled cluster's centroid is exactly its farthest cell
    dist = ((X.astype(np.float64) - C0[labels].astype(np.float64)) ** 2).sum(1)
    far = np.argsort(-dist, kind="stable")
    for j in range(copies - 1):
        np.testing.assert_array_equal(r.C_new[1 + j], X[far[j]])
    # further passes agree with the reference too
    for cap in (2, 0):
        r = Run(X, K)(quantize, passes=cap, seed=21, chunk_size=32, num_threads=num_threads, is_mac=is_mac)
        passes, labels, counts, C = kmeans(X, C0, cap)
        assert r.passes == passes
        np.testing.assert_array_equal(r.labels, labels)
        np.testing.assert_array_equal(r.counts, counts)


@pytest.mark.parametrize("num_threads,is_mac", [(1, False), (1, True), (3, False)])
def test_relocation_fails_when_no_cell_lies_off_its_centroid(quantize, num_threads, is_mac):
    # every cell a centroid (K = n), two of them equal: one cluster stays empty
    X = np.arange(6 * 2, dtype=np.float32).reshape(6, 2)
    X[4] = X[1]
    r = Run(X, 6)
    with pytest.raises(ValueError) as e:
        r(quantize, passes=0, chunk_size=1, num_threads=num_threads, is_mac=is_mac)
    assert str(e.value) == ("num_clusters (6) is greater than the number of cells with distinct principal "
                            "component loadings (5); decrease num_clusters")


def test_relocation_message_uses_thousands_separators(quantize):
    X = np.zeros((1200, 1), np.float32)
    X[:, 0] = np.arange(1200) % 1100  # 1,100 distinct rows, 100 of them twice
    with pytest.raises(ValueError, match=r"num_clusters \(1,200\) is greater .* loadings \(1,100\);"):
        Run(X, 1200)(quantize, passes=0, chunk_size=128)


def test_lower_cluster_index_wins_ties_across_tiles(quantize):
    # chunk_size 65536 gives tiles of 4 clusters: the equal centroids 2 and 6
    # lie in different tiles, and cluster 6 starts empty
    X, chosen = relocation_data(300, 10, 4, copies=1)
    X[chosen[6]] = X[chosen[2]]
    labels = assign(X, X[chosen])
    assert (labels == 2).any() and not (labels == 6).any()
    r = Run(X, 10)(quantize, passes=1, seed=4, chunk_size=65536)
    np.testing.assert_allclose(r.C_new, lloyd_pass(X, X[chosen], labels)[1], rtol=1e-5, atol=1e-4)


def test_one_dimension(quantize):
    X = np.concatenate([np.arange(50), 1000 + np.arange(50)]).astype(np.float32)[:, None]
    r = Run(X, 2)(quantize, passes=0, seed=1)
    assert sorted(r.counts.tolist()) == [50, 50]
    np.testing.assert_allclose(sorted(r.final[:, 0]), [24.5, 1024.5])


def test_more_clusters_than_cells_is_refused_before_any_work(quantize):
    X = np.ones((3, 2), np.float32)
    r = Run(X, 4)
    with pytest.raises(ValueError, match=r"num_clusters \(4\) must not be greater than the number of cells \(3\)"):
        r(quantize, passes=0)
    assert np.isnan(r.C).all() and np.isnan(r.norms).all() and (r.counts == 7).all()


@pytest.mark.parametrize("change,message", [
    (dict(X=np.zeros((20, 3), np.float32)), "X has 3 columns but centroids has 2"),
    (dict(C_new=np.zeros((4, 3), np.float32)), r"centroids_new has shape \(4, 3\)"),
    (dict(labels=np.zeros(19, np.uint32)), "cluster_labels has 19 entries"),
    (dict(md=np.zeros(21, np.float32)), "min_distances has 21 entries"),
    (dict(norms=np.zeros(5, np.float32)), "cell_norms has 5 entries"),
    (dict(counts=np.zeros(3, np.uint32)), "num_cells_per_cluster has 3 entries"),
    (dict(chunk_size=0), "chunk_size must be at least 1"),
    (dict(C=np.zeros((0, 2), np.float32), C_new=np.zeros((0, 2), np.float32), counts=np.zeros(0, np.uint32)),
     "no clusters"),
    (dict(X=np.zeros((0, 2), np.float32), labels=np.zeros(0, np.uint32), md=np.zeros(0, np.float32),
          norms=None), "no cells"),
    (dict(X=np.zeros((20, 0), np.float32), C=np.zeros((4, 0), np.float32), C_new=np.zeros((4, 0), np.float32)),
     "no dimensions"),
    (dict(is_mac=True, num_threads=0), "num_threads must be at least 1 when is_mac is set"),
])
def test_bad_shapes_raise_before_writing(quantize, change, message):
    args = dict(X=np.random.default_rng(0).normal(size=(20, 2)).astype(np.float32),
                labels=np.full(20, 5, np.uint32), C=np.full((4, 2), 9, np.float32),
                C_new=np.full((4, 2), 9, np.float32), counts=np.full(4, 9, np.uint32),
                md=np.full(20, 9, np.float32), norms=np.full(20, 9, np.float32), chunk_size=8, is_mac=False,
                num_threads=2)
    args.update(change)
    before = [a.copy() for a in (args["labels"], args["C"], args["C_new"], args["counts"], args["md"])]
    with pytest.raises(ValueError, match=message):
        quantize(args["X"], args["labels"], args["C"], args["C_new"], args["counts"], args["md"], args["norms"],
                 False, 5, 0, 0.0, 2.0, args["chunk_size"], 0, args["is_mac"], args["num_threads"])
    for a, b in zip((args["labels"], args["C"], args["C_new"], args["counts"], args["md"]), before):
        np.testing.assert_array_equal(a, b)


def untouched(r, labels):
    """Nothing of the call's outputs was written (Run fills them with markers)."""
    return (np.isnan(r.C).all() and np.isnan(r.C_new).all() and (r.counts == 7).all() and np.isnan(r.md).all()
            and np.isnan(r.norms).all() and np.array_equal(r.labels, labels))


@pytest.mark.parametrize("barbar", [False, True])
def test_nan_tolerance_is_refused_before_writing(quantize, data, barbar):
    # NaN would end the passes after the second whatever the inertia did;
    # every number, infinities included, keeps its meaning
    r = Run(data, 9)
    with pytest.raises(ValueError, match="^tolerance is nan; it must be a number$"):
        r(quantize, tolerance=np.nan, barbar=barbar)
    assert untouched(r, np.zeros(len(data), np.uint32))


FLT_MAX = float(np.finfo(np.float32).max)
# (num_threads, is_mac): the serial path, and the parallel path with one and
# with several threads (20,000 cells of 10 coordinates split the check)
PATHS = [(1, False), (1, True), (4, False)]


@pytest.mark.parametrize("barbar", [False, True])
@pytest.mark.parametrize("num_threads,is_mac", PATHS)
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf, 1e20, -(2.0**64), FLT_MAX, 1e18])
def test_coordinates_that_would_overflow_are_refused_before_writing(quantize, barbar, num_threads, is_mac, value):
    # A coordinate whose square overflows single precision (1e20, 2^64, the
    # float maximum) once made every distance of that cell infinite; with the
    # oversampling initialisation the call computed for seconds and then
    # claimed there were too few distinct cells. The limit on squared norms
    # shrinks with the number of cells, because sums over the cells overflow
    # too: one cell at 1e18 (squared norm 1e36) among 20,000 is refused.
    n, d = 20000, 10
    X = blobs(n, d, 8, seed=1)[0]
    X[13001, 3] = value
    X[19999, 0] = value  # a later bad cell: the first one is named
    labels = (np.arange(n) % 8).astype(np.uint32)
    r = Run(X, 8, labels=labels)
    with pytest.raises(ValueError) as e:
        r(quantize, barbar=barbar, num_threads=num_threads, is_mac=is_mac, chunk_size=64)
    text = str(e.value)
    if np.isfinite(value):
        m = re.fullmatch(r"cell 13001 has squared norm (\S+), above (\S+) = the largest float32 / \(8 x 20,000 "
                         r"cells\): its squared distances and their sums over the cells would overflow single "
                         r"precision; scale X down", text)
        assert m, text
        norm = (X[13001].astype(np.float64) ** 2).sum()
        assert float(m.group(1)) == pytest.approx(norm, rel=1e-3)
        assert float(m.group(2)) == pytest.approx(FLT_MAX / (8 * n), rel=1e-3)
    else:
        name = {np.inf: "inf", -np.inf: "-inf"}.get(value, "nan")
        assert text == f"cell 13001 has a coordinate that is not finite: X[13001, 3] is {name}"
    assert untouched(r, labels)


@pytest.mark.parametrize("barbar", [False, True])
@pytest.mark.parametrize("num_threads,is_mac", PATHS)
def test_a_cell_just_inside_the_norm_limit_computes_finite_results(quantize, barbar, num_threads, is_mac):
    # The largest accepted cell, made the first candidate of the oversampling
    # initialisation, so that every distance of the first total is about its
    # squared norm: all distances and sums stay finite and the assignment is
    # that of a float64 reference.
    n, d, K, seed = 20000, 10, 8, 5
    X = blobs(n, d, K, seed=2)[0]
    first = PCG32((seed - 1) % 2**64).randint(n)
    X[first] = 0
    X[first, 0] = np.float32(np.sqrt(0.99 * FLT_MAX / (8 * n)))
    r = Run(X, K)(quantize, barbar=barbar, num_threads=num_threads, is_mac=is_mac, seed=seed, chunk_size=256)
    assert np.isfinite(r.final).all() and np.isfinite(r.md).all() and np.isfinite(r.norms).all()
    assert r.counts.sum() == n and (r.labels < K).all()
    np.testing.assert_array_equal(r.labels, assign(X, r.final))
    assert r.counts[r.labels[first]] == 1  # the far cell is a cluster of its own


class Alarm(Exception):
    pass


@pytest.mark.parametrize("num_threads,barbar", [(1, False), (3, False), (3, True)])
def test_a_signal_ends_a_long_run(quantize, num_threads, barbar):
    import signal

    X = np.random.default_rng(6).random((60000, 8)).astype(np.float32)  # uniform: labels keep moving
    def handler(signum, frame):
        raise Alarm

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Alarm):
            Run(X, 300)(quantize, passes=0, tolerance=-np.inf, chunk_size=128, num_threads=num_threads,
                        barbar=barbar, init_iterations=1000, oversampling=0.01)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
