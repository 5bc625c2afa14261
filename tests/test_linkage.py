"""linkage.linkage: the shared-nearest-neighbour graph, checked against a
scipy.sparse construction (M = indicator of each cell and its neighbours,
S = M M^T without the diagonal) and the hand-worked small cases."""

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import THREAD_COUNTS, assert_same_bytes_under_thread_limit, load


@pytest.fixture
def linkage(level):
    return load(level, "linkage")


def knn_matrix(n, k, seed, dims=5):
    """The k nearest neighbours (self excluded) of n random points: clean rows."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, dims))
    d = ((X[:, None, :] - X[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    return np.argsort(d, axis=1, kind="stable")[:, :k].astype(np.uint32)


def snn_reference(neighbors, min_shared):
    """(indptr, indices, data) of the graph by sparse products, for clean rows."""
    n, k = neighbors.shape
    rows = np.repeat(np.arange(n), k + 1)
    cols = np.concatenate([np.arange(n)[:, None], neighbors.astype(np.int64)], axis=1).ravel()
    M = sp.csr_array((np.ones(len(rows), np.int64), (rows, cols)), shape=(n, n))
    S = (M @ M.T).tocsr()
    S.setdiag(0)
    S.eliminate_zeros()
    S.data[S.data < min_shared] = 0
    S.eliminate_zeros()
    S.sort_indices()
    data = S.data.astype(np.float32) / (2 * k + 2 - S.data).astype(np.float32)
    return S.indptr.astype(np.int64), S.indices.astype(np.uint32), data.astype(np.float32)


def run(linkage, neighbors, min_shared=1, num_threads=1, mapping=None, full=None, key="knn"):
    n = len(neighbors) if mapping is None else full
    indptr = np.full(n + 1, -7, np.int64)
    mapping = np.empty(0, np.int64) if mapping is None else np.asarray(mapping, np.int64)
    indices, data = linkage.linkage(neighbors, mapping, indptr, min_shared, key, num_threads)
    return indptr, indices, data


@pytest.mark.parametrize("n,k", [(60, 5), (300, 12)])
@pytest.mark.parametrize("min_shared", [0, 1, 3, 7])
def test_matches_sparse_product(linkage, n, k, min_shared):
    nb = knn_matrix(n, k, seed=n + k)
    ref_indptr, ref_indices, ref_data = snn_reference(nb, min_shared)
    for T in (1, 3):
        indptr, indices, data = run(linkage, nb, min_shared, T)
        np.testing.assert_array_equal(indptr, ref_indptr)
        np.testing.assert_array_equal(indices, ref_indices)
        assert data.dtype == np.float32 and indices.dtype == np.uint32
        np.testing.assert_array_equal(data, ref_data)
    # symmetric with identical weights, no self-loops, weights in (0, 1]
    G = sp.csr_array((data, indices, indptr), shape=(n, n))
    assert (G != G.T).nnz == 0
    assert G.diagonal().sum() == 0
    assert data.size == 0 or (data.min() > 0 and data.max() <= 1)


def test_hand_cases(linkage):
    nb = np.array([[1], [0], [0]], np.uint32)
    indptr, indices, data = run(linkage, nb, 1)
    third = np.float32(1) / np.float32(3)
    assert indptr.tolist() == [0, 2, 4, 6]
    assert indices.tolist() == [1, 2, 0, 2, 0, 1]
    assert data.tolist() == [1, third, 1, third, third, third]
    indptr, indices, data = run(linkage, nb, 2)
    assert indptr.tolist() == [0, 1, 2, 2] and indices.tolist() == [1, 0] and data.tolist() == [1, 1]
    # the same graph in a full numbering of 6 cells
    indptr, indices, data = run(linkage, nb, 1, mapping=[0, 2, 5], full=6)
    assert indptr.tolist() == [0, 2, 2, 4, 4, 4, 6]
    assert indices.tolist() == [2, 5, 0, 5, 0, 2]
    assert data.tolist() == [1, third, 1, third, third, third]
    # a threshold above k + 1 leaves no edge
    indptr, indices, data = run(linkage, nb, 3)
    assert indptr.tolist() == [0, 0, 0, 0] and indices.size == 0 and data.size == 0


def test_map_in_any_order_and_threads(linkage):
    nb = knn_matrix(80, 6, seed=3)
    ref_indptr, ref_indices, ref_data = snn_reference(nb, 2)
    full = 200
    mapping = np.random.default_rng(1).permutation(full)[:80]
    for T in (1, 4):
        indptr, indices, data = run(linkage, nb, 2, T, mapping=mapping, full=full)
        got = sp.csr_array((data, indices, indptr), shape=(full, full))
        expect = sp.csr_array((ref_data, mapping[ref_indices], ref_indptr), shape=(80, full))
        # row i of the screened graph is row mapping[i] of the full one
        np.testing.assert_array_equal(got[mapping].toarray(), expect.toarray())
        assert got.nnz == expect.nnz


def test_self_listing_row_gets_self_loop(linkage):
    nb = np.array([[0, 1], [0, 2], [1, 0]], np.uint32)  # cell 0 lists itself
    indptr, indices, data = run(linkage, nb, 2)
    row0 = dict(zip(indices[indptr[0]:indptr[1]].tolist(), data[indptr[0]:indptr[1]].tolist()))
    assert 0 in row0
    assert row0[0] == np.float32(2) / np.float32(6 - 2)
    indptr3, indices3, _ = run(linkage, nb, 3)
    assert 0 not in indices3[indptr3[0]:indptr3[1]].tolist()


def test_repeated_neighbours_keep_weights_in_range(linkage):
    # rows that repeat a neighbour give shared counts above k + 1
    nb = np.array([[1, 1, 1], [0, 0, 0], [0, 0, 0], [1, 1, 1]], np.uint32)
    for T in (1, 2):
        indptr, indices, data = run(linkage, nb, 0, T)
        assert data.size > 0
        assert np.all(data > 0) and np.all(data <= 1), data
        assert np.all(np.isfinite(data))


def test_threads_identical(linkage, level):
    nb = knn_matrix(400, 10, seed=9)
    base = run(linkage, nb, 2, 1)
    for T in THREAD_COUNTS:
        got = run(linkage, nb, 2, T)
        for x, y in zip(got, base):
            assert x.tobytes() == y.tobytes()
    code = f"""
import numpy as np
from vexor.{level} import linkage
rng = np.random.default_rng(4)
nb = np.stack([rng.permutation(3000)[:15] for _ in range(3000)]).astype(np.uint32)
nb[nb == np.arange(3000)[:, None]] = 0
def run(T):
    indptr = np.zeros(3001, np.int64)
    i, d = linkage.linkage(nb, None, indptr, 1, None, T)
    return indptr.tobytes() + i.tobytes() + d.tobytes()
"""
    assert_same_bytes_under_thread_limit(code, thread_counts=(2, 8))


@pytest.mark.parametrize("key,shown", [("knn", "'knn'"), (None, "None")])
def test_out_of_range_message(linkage, key, shown):
    n = 12345
    nb = np.zeros((n, 2), np.uint32)
    nb[:, 0] = (np.arange(n) + 1) % n
    nb[700, 1] = n
    indptr = np.full(n + 1, -3, np.int64)
    expected = (f"some nearest-neighbor indices in obsm[{shown}] are >= the total number of cells, 12,345. "
                "This may happen if you subset this VivuvaVeva dataset between neighbors() and shared_neighbors(); "
                "if so, make sure to run neighbors() after, not before, subsetting.")
    with pytest.raises(ValueError) as info:
        linkage.linkage(nb, None, indptr, 1, key, 2)
    assert str(info.value) == expected
    assert (indptr == -3).all()


def test_argument_errors(linkage):
    nb = np.array([[1], [0], [0]], np.uint32)
    empty = np.empty(0, np.int64)

    class Key(str):
        pass

    indptr = np.full(4, -1, np.int64)
    with pytest.raises(TypeError, match=r"^Argument 'neighbors_key' has incorrect type \(expected str, got Key\)$"):
        linkage.linkage(nb, empty, indptr, 1, Key("x"), 1)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        linkage.linkage(nb, empty, indptr, -1, None, 1)
    with pytest.raises(OverflowError, match="^value too large to convert to unsigned int$"):
        linkage.linkage(nb, empty, indptr, 1, None, 2**32)
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$"):
        linkage.linkage(None, np.array([0, 1, 2], np.int64), indptr, 1, None, 1)
    # no cells, no columns
    with pytest.raises(ValueError):
        linkage.linkage(None, None, np.zeros(1, np.int64), 1, None, 1)
    with pytest.raises(ValueError):
        linkage.linkage(np.zeros((3, 0), np.uint32), None, indptr, 1, None, 1)
    assert (indptr == -1).all()


@pytest.mark.parametrize("case", ["short indptr", "long indptr", "map beyond indptr", "negative map",
                                  "repeated map", "rows differ from map"])
def test_size_preconditions_are_checked(linkage, case):
    nb = np.array([[1], [0], [0]], np.uint32)
    mapping, indptr = np.empty(0, np.int64), np.full(4, -1, np.int64)
    if case == "short indptr":
        indptr = np.full(3, -1, np.int64)
    elif case == "long indptr":
        indptr = np.full(5, -1, np.int64)
    elif case == "map beyond indptr":
        mapping, indptr = np.array([0, 2, 6], np.int64), np.full(7, -1, np.int64)
    elif case == "negative map":
        mapping, indptr = np.array([0, -1, 5], np.int64), np.full(7, -1, np.int64)
    elif case == "repeated map":
        mapping, indptr = np.array([0, 2, 2], np.int64), np.full(7, -1, np.int64)
    else:
        mapping, indptr = np.array([0, 2, 3, 5], np.int64), np.full(7, -1, np.int64)
    with pytest.raises(ValueError) as info:
        linkage.linkage(nb, mapping, indptr, 1, None, 2)
    text = str(info.value)
    assert ("indptr" in text or "screened_to_full_map" in text or "neighbors" in text), text
    assert (indptr == -1).all()


def test_readonly_inputs_and_indptr_writable(linkage):
    nb = knn_matrix(30, 4, seed=2)
    nb.flags.writeable = False
    indptr, indices, data = run(linkage, nb, 1)
    ref = snn_reference(nb, 1)
    np.testing.assert_array_equal(indices, ref[1])
    ro = np.zeros(31, np.int64)
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        linkage.linkage(nb, None, ro, 1, None, 1)
