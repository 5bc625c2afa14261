"""embed.pacmap: pair selection against a NumPy + PCG32 reference (heap tie
rules included), partner lists, a float32 reference of the serial optimiser,
bit-identical parallel layouts for every thread count, the error table, and
layout quality against the pacmap package given the same neighbours."""

import signal

import numpy as np
import pytest

import _embed_ref as ref
from conftest import THREAD_COUNTS, assert_same_bytes_under_thread_limit, load


@pytest.fixture
def embed(level):
    return load(level, "embed")


@pytest.fixture(scope="module")
def small():
    """60 integer-valued cells in 4 blobs (exact distances, some ties)."""
    X = ref.blobs(60, dim=5, seed=3, integer=True)
    idx, d = ref.knn(X, 12)
    return X, idx, d


def problem(small, n_nn=8, n_mn=4, n_fp=10, **kw):
    X, idx, d = small
    return ref.Problem(X, idx, d, n_nn, n_mn, n_fp, **kw)


# ---- pair selection ------------------------------------------------------------------------


@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (3, False), (0, False)])
def test_pairs_and_initial_layout_match_reference(embed, small, num_threads, match_parallel):
    X, idx, d = small
    P = ref.run_pacmap(embed, problem(small, seed=2**64 - 3, num_mid_near_pairs=7, fill=np.nan),
                       num_threads, match_parallel)
    N = X.shape[0]
    s, nn = ref.neighbor_pairs(idx, d, 8)
    np.testing.assert_array_equal(P.total_distances, s)
    np.testing.assert_array_equal(P.neighbor_pairs, nn)
    np.testing.assert_array_equal(P.mid_near_pairs, ref.mid_near_pairs(X, 4, 2**64 - 3))
    fp = ref.further_pairs(N, nn, 10, ref.further_seed(2**64 - 3, 7, N))
    np.testing.assert_array_equal(P.further_pairs, fp)
    # zero iterations: the initial layout, zero moments, gradients untouched
    np.testing.assert_array_equal(P.embedding, np.float32(0.01) * X[:, :2])
    assert not P.momentum.any() and not P.velocity.any()
    assert np.isnan(P.gradients).all()
    parallel = num_threads != 1 or match_parallel
    for pairs, (indices, indptr) in zip([P.neighbor_pairs, P.mid_near_pairs, P.further_pairs], P.lists):
        if parallel:
            ri, rp = ref.partner_lists(pairs)
            np.testing.assert_array_equal(indptr, rp)
            np.testing.assert_array_equal(indices, ri)
        else:  # the serial path leaves the scratch arrays alone
            assert (indices == 0xBEEF).all() and (indptr == 0xBEEF).all()


def test_pair_invariants(embed):
    X = ref.blobs(300, dim=8, seed=5, integer=True)
    idx, d = ref.knn(X, 15)
    P = ref.run_pacmap(embed, ref.Problem(X, idx, d, 10, 5, 20), num_threads=4)
    N = len(X)
    for i in range(N):
        nn, mn, fp = (P.neighbor_pairs[i].tolist(), P.mid_near_pairs[i].tolist(), P.further_pairs[i].tolist())
        assert set(nn) <= set(idx[i].tolist())
        assert len(set(mn)) == len(mn) and i not in mn
        assert len(set(fp)) == len(fp) and i not in fp and not set(fp) & set(nn)
    for pairs, (indices, indptr) in zip([P.neighbor_pairs, P.mid_near_pairs, P.further_pairs], P.lists):
        n = pairs.shape[1]
        counts = np.bincount(pairs.ravel(), minlength=N)
        assert indptr[-1] == 2 * N * n
        np.testing.assert_array_equal(np.diff(indptr.astype(np.int64)), n + counts)
        # every list holds the cell's own row, and every cell that lists it
        for c in (0, 17, N - 1):
            got = sorted(indices[indptr[c]:indptr[c + 1]].tolist())
            want = sorted(pairs[c].tolist() + np.nonzero(pairs == c)[0].tolist())
            assert got == want


def test_neighbor_selection_rules(embed):
    """Scaled by the candidate's scale (not the cell's); equal scaled
    distances follow the heap rules; K = n_NN keeps all, sorted; a zero
    scale floors at 3e-10."""
    N, K = 12, 6
    X = ref.blobs(N, seed=1, integer=True)
    idx = np.array([[(i + 1 + j) % N for j in range(K)] for i in range(N)], np.uint32)
    d = np.tile(np.array([1, 1, 4, 4, 4, 9], np.float32), (N, 1))
    d[3, 3:6] = 0  # cell 3: scale floored to 3e-10
    d[5] = 0  # cell 5: every candidate at scaled distance 0 (ties)
    for n_nn in (1, 2, 3, 5, 6):
        P = ref.run_pacmap(embed, ref.Problem(X, idx, d, n_nn, 0, 0))
        s, nn = ref.neighbor_pairs(idx, d, n_nn)
        np.testing.assert_array_equal(P.total_distances, s)
        np.testing.assert_array_equal(P.neighbor_pairs, nn)
        if n_nn == 3:
            # cell 0 sees 3 and 4 at the same raw distance 4; 3's tiny scale
            # pushes it far away, so 4 is kept instead
            assert sorted(P.neighbor_pairs[0].tolist()) == [1, 2, 4]
    assert P.total_distances[3] == np.float32(3e-10) and P.total_distances[5] == np.float32(3e-10)
    assert P.total_distances[0] == np.float32(7)  # 2 + 2 + 3


def test_seed_and_counts_select_streams(embed, small):
    base = ref.run_pacmap(embed, problem(small))
    other_mn = ref.run_pacmap(embed, problem(small, num_mid_near_pairs=123456789))
    np.testing.assert_array_equal(base.mid_near_pairs, other_mn.mid_near_pairs)
    assert (base.further_pairs != other_mn.further_pairs).any()
    P = problem(small)
    a = P.args()
    a[17], a[18], a[20] = 2**32 - 1, 0, 2**32 - 1  # unused counts
    embed.pacmap(*a)
    for x, y in zip(base.outputs(), P.outputs()):
        np.testing.assert_array_equal(x, y)


def test_scratch_tail_cleared_only_with_threads(embed, small):
    for T, cleared in ((1, False), (2, True)):
        P = ref.run_pacmap(embed, problem(small, scratch_extra=5), num_threads=T, match_parallel=True)
        tail = P.lists[0][0][-5:]
        assert (tail == 0).all() if cleared else (tail == 0xBEEF).all()


# ---- the optimiser -----------------------------------------------------------------------------


@pytest.mark.parametrize("iterations", [(3, 2, 3), (0, 2, 6), (5, 0, 0)])
def test_serial_iterations_match_float32_reference(embed, small, iterations):
    X = small[0]
    P = ref.run_pacmap(embed, problem(small, iterations=iterations, lr=0.5))
    Y, m, v, G, _ = ref.optimize(X, P.neighbor_pairs, P.mid_near_pairs, P.further_pairs, *iterations, 0.5)
    np.testing.assert_allclose(P.embedding, Y, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(P.momentum, m, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(P.velocity, v, rtol=1e-4, atol=1e-9)
    np.testing.assert_allclose(P.gradients, G, rtol=1e-4, atol=1e-6)
    # the parallel path sums the same terms in another order
    Q = ref.run_pacmap(embed, problem(small, iterations=iterations, lr=0.5), num_threads=3)
    np.testing.assert_allclose(Q.embedding, Y, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(Q.gradients, G, rtol=1e-4, atol=1e-5)


def test_phase_one_weight_schedule():
    # 1000 + (-997 * 50) / 100 in float32
    assert ref.weights(50, 100, 0)[1] == np.float32(501.5)
    assert ref.weights(100, 100, 5)[:2] == (3, 3)
    assert ref.weights(105, 100, 5)[:2] == (1, 0)


def test_cells_at_one_position_do_not_interact(embed):
    """Cells 0 and 1 share a position far from the rest and are only each
    other's neighbour pair: their gradients are exactly 0."""
    X = ref.blobs(20, seed=9, integer=True)
    X[0] = X[1] = 1000
    idx, d = ref.knn(X, 8)
    for T in (1, 2):
        P = ref.run_pacmap(embed, ref.Problem(X, idx, d, 1, 0, 0, iterations=(0, 1, 0)), num_threads=T)
        assert P.neighbor_pairs[:2, 0].tolist() == [1, 0] and (P.neighbor_pairs[2:] > 1).all()
        assert not P.gradients[:2].any() and P.gradients[2:].any()


PARALLEL_CODE = """
import numpy as np
from vexor.{level} import embed
rng = np.random.default_rng(4)
N = 3000  # enough work per iteration for more than one thread
X = (rng.normal(size=(N, 6)) + rng.integers(0, 3, (N, 1)) * 5).astype(np.float32)
D = ((X[:, None, :].astype(np.float64) - X[None, :, :]) ** 2).sum(-1)
np.fill_diagonal(D, np.inf)
idx = np.argsort(D, axis=1)[:, :15].astype(np.uint32)
d = np.take_along_axis(D, idx.astype(np.int64), 1).astype(np.float32)
def run(T, fn="{fn}", extra={extra}):
    n = (10, 5, 20)
    out = [np.zeros((N, 2), np.float32) for _ in range(4)] + [np.zeros(N, np.float32)]
    pairs = [np.zeros((N, k), np.uint32) for k in n]
    lists = []
    for k in n:
        lists += [np.zeros(2 * N * k, np.uint32), np.zeros(N + 1, np.uint32)]
    args = [X, *out, *pairs, *lists, idx, d, 10, 50, 5, 20, 6, 5, 21, 1.0, *extra, 5, True, None, T]
    getattr(embed, fn)(*args)
    return b"".join(a.tobytes() for a in out + pairs + lists)
"""


def test_parallel_layout_independent_of_thread_count(level):
    code = PARALLEL_CODE.format(level=level, fn="pacmap", extra="()")
    ns = {}
    exec(code, ns)
    one = ns["run"](1)
    for T in THREAD_COUNTS:
        assert ns["run"](T) == one, T
    assert_same_bytes_under_thread_limit(code, thread_counts=(3, 8))


# ---- errors -----------------------------------------------------------------------------------


TOO_LARGE = ("some nearest-neighbor indices in obsm[{key}] are >= the total number of cells, {rows}. This may happen "
             "if you subset this VivuvaVeva dataset between neighbors() and pacmap(); if so, make sure to run "
             "neighbors() after, not before, subsetting.")
SELF = ("some nearest-neighbor indices in obsm[{k}] indicate that a cell is its own neighbor, i.e. obsm[{k}][i, j] "
        "== i for some i and j. This may happen if you created obsm[{k}] manually rather than following the "
        "recommended approach of running neighbors().")


def big_index_problem(n=1234, self_row=None, large_row=None, key="X_knn"):
    X = ref.blobs(n, dim=3, seed=2)
    idx = np.array([[(i + 1 + j) % n for j in range(8)] for i in range(n)], np.uint32)
    d = np.tile(np.arange(1, 9, dtype=np.float32), (n, 1))
    if self_row is not None:
        idx[self_row, 2] = self_row
    if large_row is not None:
        idx[large_row, 4] = n
    return ref.Problem(X, idx, d, 5, 2, 6, key=key)


@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (4, False)])
def test_invalid_neighbor_messages(embed, num_threads, match_parallel):
    P = big_index_problem(large_row=7)
    with pytest.raises(ValueError) as e:
        ref.run_pacmap(embed, P, num_threads, match_parallel)
    assert str(e.value) == TOO_LARGE.format(key="'X_knn'", rows="1,234")
    P = big_index_problem(self_row=9, key=None)
    with pytest.raises(ValueError) as e:
        ref.run_pacmap(embed, P, num_threads, match_parallel)
    assert str(e.value) == SELF.format(k="None")


def test_first_invalid_entry_decides_serially_both_flags_in_parallel(embed):
    # row 0: the cell itself early, an index >= N later
    P = big_index_problem(self_row=0, large_row=0)
    with pytest.raises(ValueError, match="own neighbor"):
        ref.run_pacmap(embed, P)
    # different threads meet the two faults: the too-large error wins
    P = big_index_problem(self_row=0, large_row=1200)
    with pytest.raises(ValueError, match="total number of cells"):
        ref.run_pacmap(embed, P, num_threads=4)


def test_neighbors_key_must_be_str_or_none(embed, small):
    P = problem(small, key=b"X_knn")
    with pytest.raises(TypeError) as e:
        ref.run_pacmap(embed, P)
    assert str(e.value) == "Argument 'neighbors_key' has incorrect type (expected str, got bytes)"


def _set(i, value):
    def change(a):
        a[i] = value(a[i]) if callable(value) else value
    return change


X60 = ref.blobs(60, dim=5, seed=3, integer=True)
IDX60, D60 = ref.knn(X60, 12)

# (label, change to the argument list, message fragment)
BAD = [
    ("5 distance columns", _set(16, lambda d: np.ascontiguousarray(d[:, :5])), "distances has 5 columns"),
    ("fewer candidates than pairs", _set(6, np.zeros((60, 13), np.uint32)), "distances has 12 columns but neighbor_pairs has 13"),
    ("neighbors narrower than distances", _set(15, lambda a: np.ascontiguousarray(a[:, :10])), "neighbors has 10 columns"),
    ("short embedding", _set(1, np.zeros((59, 2), np.float32)), "embedding has 59 rows but PCs has 60"),
    ("embedding with 3 columns", _set(1, np.zeros((60, 3), np.float32)), "embedding has 3 columns but must have 2"),
    ("short momentum", _set(2, np.zeros((10, 2), np.float32)), "momentum has 10 rows"),
    ("short velocity", _set(3, np.zeros((10, 2), np.float32)), "velocity has 10 rows"),
    ("short gradients", _set(4, np.zeros((10, 2), np.float32)), "gradients has 10 rows"),
    ("short total_distances", _set(5, np.zeros(59, np.float32)), "total_distances has 59 rows"),
    ("short mid_near_pairs", _set(7, np.zeros((3, 4), np.uint32)), "mid_near_pairs has 3 rows"),
    ("short further_pairs", _set(8, np.zeros((3, 10), np.uint32)), "further_pairs has 3 rows"),
    ("short neighbors", _set(15, lambda a: np.ascontiguousarray(a[:59])), "neighbors has 59 rows"),
    ("short distances", _set(16, lambda a: np.ascontiguousarray(a[:59])), "distances has 59 rows"),
    ("one PC", _set(0, lambda a: np.ascontiguousarray(a[:, :1])), "PCs has 1 columns"),
    ("too few cells for mid-near", _set(7, np.zeros((60, 55), np.uint32)), "need at least 55 + 6 = 61"),
    ("too few cells for further", _set(8, np.zeros((60, 52), np.uint32)), "need at least 8 + 52 + 1 = 61"),
    ("short neighbor_pair_indices", _set(9, np.zeros(959, np.uint32)), "neighbor_pair_indices has 959 entries"),
    ("short further_pair_indptr", _set(14, np.zeros(60, np.uint32)), "further_pair_indptr has 60 entries"),
    ("short mid_near_pair_indices", _set(11, np.zeros(3, np.uint32)), "mid_near_pair_indices has 3 entries"),
    ("no neighbor pairs", _set(6, np.zeros((60, 0), np.uint32)), "heap of neighbor pairs would have 0 entries"),
]


@pytest.mark.parametrize("label, change, fragment", BAD, ids=[b[0] for b in BAD])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_bad_sizes_are_value_errors_before_any_write(embed, label, change, fragment, num_threads):
    if "indices" in label or "indptr" in label:
        num_threads = 3  # the scratch arrays belong to the parallel path
    P = ref.Problem(X60, IDX60, D60, 8, 4, 10, iterations=(1, 1, 1))
    a = P.args(num_threads)
    change(a)
    before = [x.copy() for x in a if isinstance(x, np.ndarray)]
    with pytest.raises(ValueError, match=fragment.replace("+", r"\+").replace("(", r"\(")):
        embed.pacmap(*a)
    after = [x for x in a if isinstance(x, np.ndarray)]
    if label != "no neighbor pairs":  # that one writes the scales first
        for x, y in zip(before, after):
            np.testing.assert_array_equal(x, y)


def test_serial_path_ignores_short_scratch(embed, small):
    P = problem(small, iterations=(1, 1, 1))
    a = P.args(1)
    a[9] = np.zeros(0, np.uint32)
    embed.pacmap(*a)


def test_unrankable_distances_are_refused(embed, small):
    X, idx, d = small
    d = d.copy()
    # Only two candidates of row 4 rank for eight slots: the others are at
    # 1e30 from it and have scales of 3e-10 (zero distances of their own),
    # so their scaled distances overflow.
    for c in idx[4, 2:]:
        if c not in idx[4, :2]:
            d[c] = 0
    d[4, 2:] = 1e30
    with pytest.raises(ValueError, match="row 4 of distances has fewer than 8 scaled distances"):
        ref.run_pacmap(embed, ref.Problem(X, idx, d, 8, 4, 10))


def _put(i, j, value):
    def change(a):
        a[i] = a[i].copy()
        a[i][j] = value
    return change


# (label, change to pacmap's argument list, message); localmap's arguments
# from max_distance on are one place further.
BAD_VALUES = [
    ("NaN PC", _put(0, (17, 3), np.nan), "PCs holds NaN at row 17, column 3"),
    ("inf PC", _put(0, (0, 0), np.inf), "PCs holds inf at row 0, column 0"),
    ("-inf PC", _put(0, (59, 4), -np.inf), "PCs holds -inf at row 59, column 4"),
    ("NaN distance", _put(16, (5, 1), np.nan), "distances holds NaN at row 5, column 1"),
    ("inf distance", _put(16, (40, 11), np.inf), "distances holds inf at row 40, column 11"),
    ("negative distance", _put(16, (8, 0), -0.25),
     "distances holds -0.25 at row 8, column 0; squared distances cannot be negative"),
    ("NaN learning_rate", _set(24, float("nan")), "learning_rate must be a finite single-precision number, not nan"),
    ("learning_rate beyond float32", _set(24, 1e39),
     "learning_rate must be a finite single-precision number, not 1e+39"),
]


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
@pytest.mark.parametrize("label, change, message", BAD_VALUES + [
    ("NaN max_distance", None, "max_distance must be a finite single-precision number, not nan"),
    ("inf max_distance", None, "max_distance must be a finite single-precision number, not inf")],
    ids=[b[0] for b in BAD_VALUES] + ["NaN max_distance", "inf max_distance"])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_non_finite_values_are_value_errors_before_any_write(embed, fn, label, change, message, num_threads):
    """One NaN or infinity in the components or the distances, a negative
    squared distance, or a non-finite rate would spread NaN over the layout;
    each is refused before any output is written."""
    local = fn == "localmap"
    if "max_distance" in label and not local:
        pytest.skip("pacmap has no max_distance")
    P = ref.Problem(X60, IDX60, D60, 8, 4, 10, iterations=(1, 1, 12))
    a = P.args(num_threads, max_distance=1.0 if local else None)
    if change is not None:
        change(a)
    else:
        a[25] = float(label.split()[0].lower())
    before = [x.copy() for x in a if isinstance(x, np.ndarray)]
    with pytest.raises(ValueError) as e:
        getattr(embed, fn)(*a)
    assert str(e.value) == message
    for x, y in zip(before, [x for x in a if isinstance(x, np.ndarray)]):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_long_arrays_name_their_first_bad_value(embed, num_threads):
    """The value checks of long arrays are split over the threads on the
    parallel path; the entry named is the first bad one all the same."""
    n = 40000
    X = ref.blobs(n, dim=4, seed=4)
    idx = ((np.arange(n)[:, None] + np.arange(1, 7)) % n).astype(np.uint32)
    d = np.tile(np.arange(1, 7, dtype=np.float32), (n, 1))
    X[30000, 2], X[35000, 0] = np.inf, np.nan
    d[20000, 5], d[39999, 0] = np.nan, -1
    P = ref.Problem(X, idx, d, 5, 2, 6)
    with pytest.raises(ValueError, match="^PCs holds inf at row 30000, column 2$"):
        ref.run_pacmap(embed, P, num_threads)
    X[30000, 2], X[35000, 0] = 0, 0
    with pytest.raises(ValueError, match="^distances holds NaN at row 20000, column 5$"):
        ref.run_pacmap(embed, P, num_threads)
    d[20000, 5] = 0
    with pytest.raises(ValueError, match="^distances holds -1 at row 39999, column 0; squared"):
        ref.run_pacmap(embed, P, num_threads)
    for x in P.outputs():
        assert not np.isin(x, (0, 0xDEAD, 0xBEEF), invert=True).any()


def test_argument_count_and_unsigned_ranges(embed, small):
    a = problem(small).args()
    with pytest.raises(TypeError, match=r"pacmap\(\) takes exactly 29 positional arguments \(28 given\)"):
        embed.pacmap(*a[:-1])
    for pos, value, exc in [(28, -1, OverflowError), (21, 2**32, OverflowError), (25, -1, OverflowError)]:
        b = list(a)
        b[pos] = value
        with pytest.raises(exc):
            embed.pacmap(*b)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_interrupt_raises_and_keeps_the_last_iteration(embed, num_threads):
    X = ref.blobs(40, seed=8)
    idx, d = ref.knn(X, 8)
    P = ref.Problem(X, idx, d, 5, 2, 5, iterations=(0, 0, 2**31))

    def handler(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            ref.run_pacmap(embed, P, num_threads=num_threads)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert np.isfinite(P.embedding).all() and P.velocity.any()


# ---- quality against the pacmap package ------------------------------------------------------


def knn_preservation(X, Y, k=10):
    from sklearn.neighbors import NearestNeighbors

    a = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X, return_distance=False)[:, 1:]
    b = NearestNeighbors(n_neighbors=k + 1).fit(Y).kneighbors(Y, return_distance=False)[:, 1:]
    return np.mean([len(set(x) & set(y)) / k for x, y in zip(a, b)])


def test_layout_quality_comparable_to_pacmap_package(embed):
    trustworthiness = pytest.importorskip("sklearn.manifold").trustworthiness
    pacmap = pytest.importorskip("pacmap")
    import numba

    numba.set_num_threads(1)  # its parallel loops only slow down a small input

    X = ref.blobs(1200, dim=10, centers=6, seed=11)
    idx, d = ref.knn(X, 20)
    P = ref.run_pacmap(embed, ref.Problem(X, idx, d, 10, 5, 20, iterations=(100, 100, 250)), num_threads=2)
    pairs = np.stack([np.repeat(np.arange(len(X)), 10), P.neighbor_pairs.ravel()], 1).astype(np.int32)
    theirs = pacmap.PaCMAP(n_components=2, n_neighbors=10, MN_ratio=0.5, FP_ratio=2.0, pair_neighbors=pairs,
                           apply_pca=False, random_state=0).fit_transform(X, init="pca")
    ours_t, theirs_t = trustworthiness(X, P.embedding, n_neighbors=10), trustworthiness(X, theirs, n_neighbors=10)
    ours_k, theirs_k = knn_preservation(X, P.embedding), knn_preservation(X, theirs)
    assert ours_t > theirs_t - 0.02 and ours_t > 0.85
    assert ours_k > theirs_k - 0.05
