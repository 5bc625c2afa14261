"""embed.localmap: pacmap's layout with a scaled phase-3 neighbour term and
nearby further-pair resampling, checked against pacmap itself, a PCG32
reference of the resampling and a float32 reference of the serial path."""

import numpy as np
import pytest

import _embed_ref as ref
from conftest import THREAD_COUNTS, assert_same_bytes_under_thread_limit, load
from test_embed_pacmap import PARALLEL_CODE


@pytest.fixture
def embed(level):
    return load(level, "embed")


@pytest.fixture(scope="module")
def small():
    X = ref.blobs(60, dim=5, seed=3, integer=True)
    idx, d = ref.knn(X, 12)
    return X, idx, d


def problem(small, iterations, **kw):
    X, idx, d = small
    return ref.Problem(X, idx, d, 8, 4, 10, iterations=iterations, lr=0.5, **kw)


@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (3, False)])
def test_without_phase_three_equals_pacmap(embed, small, num_threads, match_parallel):
    a = ref.run_localmap(embed, problem(small, (6, 5, 0)), 2.5, num_threads, match_parallel)
    b = ref.run_pacmap(embed, problem(small, (6, 5, 0)), num_threads, match_parallel)
    for x, y in zip(a.outputs(), b.outputs()):
        assert x.tobytes() == y.tobytes()


@pytest.mark.parametrize("max_distance", [0.05, 1e15])
@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (2, False), (8, False)])
def test_resampling_from_the_final_layout(embed, small, max_distance, num_threads, match_parallel):
    """One phase-3 iteration: the resampling after its Adam step sees the
    returned layout, so the returned further pairs (and, on the parallel
    path, their partner lists) follow from it."""
    X, idx, d = small
    P = ref.run_localmap(embed, problem(small, (0, 0, 1), seed=99), max_distance, num_threads, match_parallel)
    _, nn = ref.neighbor_pairs(idx, d, 8)
    before = ref.further_pairs(len(X), nn, 10, ref.further_seed(99, 4, len(X)))
    bound = np.float32(max_distance) * np.float32(max_distance)
    want = ref.resample_nearby(P.embedding, nn, before.copy(), 99, 0, bound)
    np.testing.assert_array_equal(P.further_pairs, want)
    assert (want != before).any()
    if max_distance > 1:  # draws like plain further sampling, from another stream
        assert (want != before).mean() > 0.8
        for i in range(len(X)):
            assert len(set(want[i].tolist())) == 10 and i not in want[i] and not set(want[i]) & set(nn[i])
    if num_threads != 1 or match_parallel:
        indices, indptr = ref.partner_lists(want)
        np.testing.assert_array_equal(P.lists[2][1], indptr)
        np.testing.assert_array_equal(P.lists[2][0], indices)


def test_zero_max_distance_keeps_further_pairs(embed, small):
    X, idx, d = small
    P = ref.run_localmap(embed, problem(small, (2, 2, 25)), 0.0)
    Q = ref.run_pacmap(embed, problem(small, (2, 2, 0)))
    np.testing.assert_array_equal(P.further_pairs, Q.further_pairs)


@pytest.mark.parametrize("iterations, max_distance", [((2, 1, 12), 0.3), ((0, 0, 11), 1e6), ((1, 1, 4), 0.0)])
def test_serial_iterations_match_float32_reference(embed, small, iterations, max_distance):
    X, idx, d = small
    P = ref.run_localmap(embed, problem(small, iterations, seed=5), max_distance)
    _, nn = ref.neighbor_pairs(idx, d, 8)
    mn = ref.mid_near_pairs(X, 4, 5)
    fp = ref.further_pairs(len(X), nn, 10, ref.further_seed(5, 4, len(X)))
    Y, m, v, G, fp_after = ref.optimize(X, nn, mn, fp, *iterations, 0.5, max_distance=max_distance, seed=5)
    np.testing.assert_array_equal(P.further_pairs, fp_after)
    np.testing.assert_allclose(P.embedding, Y, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(P.gradients, G, rtol=1e-4, atol=1e-6)
    Q = ref.run_localmap(embed, problem(small, iterations, seed=5), max_distance, num_threads=3)
    np.testing.assert_allclose(Q.embedding, Y, rtol=1e-4, atol=1e-4)


def test_parallel_layout_independent_of_thread_count(level):
    code = PARALLEL_CODE.format(level=level, fn="localmap", extra="(3.0,)")
    ns = {}
    exec(code, ns)
    one = ns["run"](1)
    for T in THREAD_COUNTS:
        assert ns["run"](T) == one, T
    assert_same_bytes_under_thread_limit(code, thread_counts=(3, 8))


def test_messages(embed, small):
    a = problem(small, (1, 1, 1)).args(max_distance=1.0)
    with pytest.raises(TypeError) as e:
        embed.localmap(*a[:29])
    assert str(e.value) == "localmap() takes exactly 30 positional arguments (29 given)"
    X = ref.blobs(1001, dim=3, seed=2)
    idx = np.array([[(i + 1 + j) % 1001 for j in range(8)] for i in range(1001)], np.uint32)
    idx[500, 3] = 5000
    d = np.tile(np.arange(1, 9, dtype=np.float32), (1001, 1))
    with pytest.raises(ValueError) as e:
        ref.run_localmap(embed, ref.Problem(X, idx, d, 5, 2, 6, key="knn"), 1.0, num_threads=2)
    assert str(e.value) == (
        "some nearest-neighbor indices in obsm['knn'] are >= the total number of cells, 1,001. This may happen if "
        "you subset this VivuvaVeva dataset between neighbors() and localmap(); if so, make sure to run neighbors() "
        "after, not before, subsetting.")
    idx[500, 3] = 500
    with pytest.raises(ValueError, match=r"obsm\['knn'\] indicate that a cell is its own neighbor"):
        ref.run_localmap(embed, ref.Problem(X, idx, d, 5, 2, 6, key="knn"), 1.0)
    b = list(a)
    b[25] = "far"
    with pytest.raises(TypeError):
        embed.localmap(*b)


def test_layout_keeps_local_structure(embed):
    trustworthiness = pytest.importorskip("sklearn.manifold").trustworthiness

    X = ref.blobs(800, dim=10, centers=6, seed=11)
    idx, d = ref.knn(X, 20)
    P = ref.run_localmap(embed, ref.Problem(X, idx, d, 10, 5, 20, iterations=(100, 100, 250)), 10.0, num_threads=2)
    assert trustworthiness(X, P.embedding, n_neighbors=10) > 0.9
