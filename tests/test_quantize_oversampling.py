"""quantize.quantize with the oversampling initialisation, against an exact
Python reference (integer data), scikit-learn's k-means++ and its error texts."""

import numpy as np
import pytest

from _quantize_ref import blobs, oversampling_init
from conftest import THREAD_COUNTS, assert_same_bytes_under_thread_limit, load
from test_quantize import Run


@pytest.fixture
def quantize(level):
    return load(level, "quantize").quantize


def integer_data(n, d, seed, low=-6, high=7):
    return np.random.default_rng(seed).integers(low, high, (n, d)).astype(np.float32)


def initial_centroids(quantize, X, K, **kw):
    """The centroids the initialisation wrote (one pass leaves them in `centroids`)."""
    r = Run(X, K)(quantize, passes=1, barbar=True, **kw)
    return r.C


# (num_threads, is_mac) -> variant
PATHS = {"serial": (1, False), "parallel-1": (1, True), "parallel-3": (3, False), "parallel-8": (8, False)}


@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("K,factor,iterations,seed", [(5, 2.0, 5, 0), (1, 2.0, 3, 7), (12, 0.5, 0, 11),
                                                       (8, 1.0, 1, 2**64 - 1), (20, 3.0, 4, 5)])
def test_centroids_match_the_reference(quantize, path, K, factor, iterations, seed):
    X = integer_data(300, 4, seed % 1000)
    num_threads, is_mac = PATHS[path]
    C = initial_centroids(quantize, X, K, oversampling=factor, init_iterations=iterations, seed=seed,
                          num_threads=num_threads, is_mac=is_mac, chunk_size=16)
    chosen = oversampling_init(X, K, factor, iterations, seed, parallel=path != "serial")
    np.testing.assert_array_equal(C, X[chosen])


def test_parallel_variant_does_not_depend_on_the_thread_count(quantize):
    X = blobs(2000, 10, 12, seed=3, spread=3.0)[0]
    ref = Run(X, 12)(quantize, passes=0, barbar=True, num_threads=1, is_mac=True, chunk_size=40).outputs()
    for T in THREAD_COUNTS:
        if T >= 1:
            assert Run(X, 12)(quantize, passes=0, barbar=True, num_threads=T, is_mac=True,
                              chunk_size=40).outputs() == ref
        if T >= 2:  # below two threads without is_mac the serial variant runs
            assert Run(X, 12)(quantize, passes=0, barbar=True, num_threads=T, chunk_size=40).outputs() == ref


def test_same_bytes_under_thread_limit(level):
    code = f"""
import numpy as np
from vexor.{level}.quantize import quantize
X = np.random.default_rng(4).normal(size=(2500, 8)).astype(np.float32)
def run(T):
    K = 30
    out = [np.zeros(2500, np.uint32), np.empty((K, 8), np.float32), np.empty((K, 8), np.float32),
           np.empty(K, np.uint32), np.empty(2500, np.float32), np.empty(2500, np.float32)]
    it = quantize(X, *out, True, 4, 5, 0.0, 2.0, 29, 9, True, T)
    return b"".join(a.tobytes() for a in out) + bytes([it])
"""
    assert_same_bytes_under_thread_limit(code)


def test_inertia_close_to_scikit_learn_kmeans_plus_plus(quantize):
    sklearn = pytest.importorskip("sklearn.cluster")
    X = blobs(5000, 16, 25, seed=9, spread=2.0, scale=6.0)[0]
    r = Run(X, 25)(quantize, passes=0, tolerance=1e-4, barbar=True, num_threads=4, chunk_size=256)
    km = sklearn.KMeans(25, init="k-means++", n_init=1, random_state=0, tol=1e-4).fit(X)
    assert r.inertia() <= 1.1 * km.inertia_


@pytest.mark.parametrize("num_threads,is_mac", [(1, False), (3, False)])
def test_equal_rows_are_refused_before_writing_centroids(quantize, num_threads, is_mac):
    r = Run(np.full((50, 3), 2.5, np.float32), 4)
    with pytest.raises(ValueError, match="^all cells have the same principal component loadings$"):
        r(quantize, barbar=True, num_threads=num_threads, is_mac=is_mac, chunk_size=8)
    assert np.isnan(r.C).all()


@pytest.mark.parametrize("num_threads", [1, 4])
def test_too_few_distinct_rows(quantize, num_threads):
    X = np.repeat(np.eye(3, dtype=np.float32), 700, axis=0)  # 3 distinct rows, 2,100 cells
    r = Run(X, 1000)
    with pytest.raises(ValueError) as e:
        r(quantize, barbar=True, init_iterations=50, num_threads=num_threads, chunk_size=64)
    assert str(e.value) == ("num_clusters (1,000) is greater than the number of cells with distinct principal "
                            "component loadings; decrease num_clusters")
    assert np.isnan(r.C).all()


@pytest.mark.parametrize("iterations", [0, 1])
def test_few_init_iterations_stop_after_two_sweeps(quantize, iterations):
    # with the sweep count compared for equality, 0 or 1 swept until every
    # cell was a candidate; now two sweeps with enough candidates end the phase
    X = integer_data(400, 3, 1, -20, 21)
    C = initial_centroids(quantize, X, 6, oversampling=2.0, init_iterations=iterations, seed=3, chunk_size=32)
    np.testing.assert_array_equal(C, X[oversampling_init(X, 6, 2.0, iterations, 3, parallel=False)])


@pytest.mark.parametrize("factor", [0.0, -1.0, float("nan")])
def test_oversampling_factor_must_be_positive(quantize, factor):
    with pytest.raises(ValueError, match="oversampling_factor .* must be positive"):
        Run(integer_data(30, 2, 0), 3)(quantize, barbar=True, oversampling=factor)


def test_every_cell_a_candidate_ends_the_phase(quantize):
    # a huge oversampling accepts every cell in the first sweep: the phase ends
    # (every cell is a candidate) instead of reporting no progress
    X = integer_data(40, 3, 2, -50, 51)
    C = initial_centroids(quantize, X, 5, oversampling=1e6, init_iterations=5, seed=1, chunk_size=8)
    np.testing.assert_array_equal(C, X[oversampling_init(X, 5, 1e6, 5, 1, parallel=False)])
