"""harmonize: row L2 normalisation and nearest-neighbour label transfer,
against NumPy references; the module's unsigned-scalar conversion."""

import numpy as np
import pytest

from conftest import THREAD_COUNTS, assert_none_refcount_kept, assert_same_bytes_under_thread_limit, load

F = np.float32


@pytest.fixture
def hm(level):
    return load(level, "harmonize")


# ---------------------------------------------------------------------------
# normalize_rows
# ---------------------------------------------------------------------------

def integer_rows(rng, n, d):
    """Rows of small integers: every sum of squares is exact in float32 in
    any order, so the serial path is predictable bit for bit."""
    return rng.integers(-8, 9, (n, d)).astype(F)


def exact_reference(arr):
    s = (arr.astype(np.float64) ** 2).sum(axis=1).astype(F)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = F(1) / np.sqrt(s)
        return arr * r[:, None]


@pytest.mark.parametrize("n,d", [(1, 1), (7, 3), (33, 50), (200, 17)])
def test_normalize_rows_serial_is_exact(hm, n, d):
    arr = integer_rows(np.random.default_rng(n * d), n, d)
    arr[0] = 0  # a zero row: NaN
    out = np.full_like(arr, 7)
    for threads in (0, 1):
        hm.normalize_rows(arr, out, threads, False)
        np.testing.assert_array_equal(out, exact_reference(arr))
    assert np.isnan(out[0]).all()


def test_normalize_rows_parallel_path(hm):
    rng = np.random.default_rng(1)
    arr = rng.normal(size=(301, 50)).astype(F) * F(100)
    arr[5] = 0
    with np.errstate(invalid="ignore"):
        expected = (arr / np.linalg.norm(arr.astype(np.float64), axis=1, keepdims=True)).astype(F)
    results = []
    for threads, is_mac in [(2, False), (3, False), (8, False), (1000, False), (1, True), (0, True), (2, 1.5)]:
        out = np.empty_like(arr)
        assert hm.normalize_rows(arr, out, threads, is_mac) is None
        results.append(out)
        # One reciprocal square-root estimate and one Newton step: a few ulp.
        np.testing.assert_allclose(np.delete(out, 5, 0), np.delete(expected, 5, 0), rtol=4e-7, atol=0)
        assert np.isnan(out[5]).all()
        np.testing.assert_allclose(np.linalg.norm(np.delete(out, 5, 0), axis=1), 1, rtol=1e-6)
    for r in results[1:]:
        assert r.tobytes() == results[0].tobytes()


@pytest.mark.parametrize("threads,is_mac", [(0, False), (4, False), (0, True)])
def test_normalize_rows_aliasing_and_empty(hm, threads, is_mac):
    rng = np.random.default_rng(2)
    arr = rng.normal(size=(40, 9)).astype(F)
    separate = np.empty_like(arr)
    hm.normalize_rows(arr, separate, threads, is_mac)
    same = arr.copy()
    hm.normalize_rows(same, same, threads, is_mac)
    assert same.tobytes() == separate.tobytes()
    # No rows, or no columns: nothing written.
    for shape in [(0, 9), (40, 0)]:
        a = np.ones(shape, F)
        o = np.full(shape, 3, F)
        assert hm.normalize_rows(a, o, threads, is_mac) is None
        assert (o == 3).all()


def test_normalize_rows_returns_none_with_the_lock_held(hm):
    arr = np.random.default_rng(2).random((20000, 16)).astype(F)
    out = np.empty_like(arr)
    assert_none_refcount_kept(lambda: hm.normalize_rows(arr, out, 2, False))


@pytest.mark.parametrize("out_shape", [(39, 9), (40, 8), (41, 9), (9, 40)])
def test_normalize_rows_out_shape_must_match(hm, out_shape):
    arr = np.ones((40, 9), F)
    out = np.full(out_shape, 5, F)
    with pytest.raises(ValueError, match="out has shape"):
        hm.normalize_rows(arr, out, 2, False)
    assert (out == 5).all()


def test_normalize_rows_argument_errors(hm):
    arr = np.ones((3, 2), F)
    out = np.empty_like(arr)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'float' but got 'double'"):
        hm.normalize_rows(arr.astype(np.float64), out, 1, False)
    with pytest.raises(ValueError, match=r"Buffer has wrong number of dimensions \(expected 2, got 1\)"):
        hm.normalize_rows(arr.ravel(), out, 1, False)
    with pytest.raises(ValueError, match="Buffer not C contiguous."):
        hm.normalize_rows(np.ones((2, 3), F).T, out, 1, False)
    with pytest.raises(ValueError):  # read-only output
        ro = np.empty_like(arr)
        ro.flags.writeable = False
        hm.normalize_rows(arr, ro, 1, False)

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError, match="no truth"):
        hm.normalize_rows(arr, out, 1, Bad())
    with pytest.raises(TypeError, match=r"takes exactly 4 positional arguments \(3 given\)"):
        hm.normalize_rows(arr, out, 1)
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'threads'"):
        hm.normalize_rows(arr, out, 1, False, threads=2)
    hm.normalize_rows(arr=arr, out=out, num_threads=1, is_mac=False)


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("value,error,text", [
    (-1, OverflowError, "can't convert negative value to unsigned int"),
    (2**32, OverflowError, "value too large to convert to unsigned int"),
    (-0.5 - 1, OverflowError, "can't convert negative value to unsigned int"),
    (4294967296.0, OverflowError, "value too large to convert to unsigned int"),
    ("3", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (IntLike("x"), TypeError, r"__int__ returned non-int \(type str\)"),
    (IntLike(-3), OverflowError, "can't convert negative value to unsigned int"),
])
def test_unsigned_scalars_go_through_int(hm, value, error, text):
    arr = np.ones((3, 2), F)
    out = np.zeros_like(arr)
    with pytest.raises(error, match=text):
        hm.normalize_rows(arr, out, value, False)
    assert (out == 0).all()


@pytest.mark.parametrize("value", [2, 2.9, np.uint32(2), np.int64(2), True, IntLike(2), 2**32 - 1])
def test_unsigned_scalars_accepted(hm, value):
    arr = np.arange(6, dtype=F).reshape(3, 2) + 1
    out = np.zeros_like(arr)
    hm.normalize_rows(arr, out, value, False)
    np.testing.assert_allclose(out, arr / np.linalg.norm(arr, axis=1, keepdims=True), rtol=1e-6)


# ---------------------------------------------------------------------------
# label_transfer
# ---------------------------------------------------------------------------

def vote_reference(neighbors, codes, num_cell_types):
    """Winner = first maximum of the bincount; runner-up = first maximum of
    the other types (type 0 with no votes when there is only one type)."""
    n, k = neighbors.shape
    inv = F(1) / F(k)
    winner = np.empty(n, np.uint32)
    second = np.empty(n, np.uint32)
    conf = np.empty(n, F)
    conf2 = np.empty(n, F)
    for i in range(n):
        counts = np.bincount(codes[neighbors[i]], minlength=num_cell_types).astype(np.int64)
        w = int(np.argmax(counts))
        winner[i], conf[i] = w, F(counts[w]) * inv
        if num_cell_types == 1:
            second[i], conf2[i] = 0, 0
            continue
        rest = counts.copy()
        rest[w] = -1
        s = int(np.argmax(rest))
        second[i], conf2[i] = s, F(counts[s]) * inv
    return winner, conf, second, conf2


def transfer(hm, neighbors, codes, num_cell_types, threads, runner_up=True):
    n = neighbors.shape[0]
    out = [np.full(n, 99, np.uint32), np.full(n, -1, F)]
    if runner_up:
        out += [np.full(n, 99, np.uint32), np.full(n, -1, F)]
    else:
        out += [None, None]
    assert hm.label_transfer(neighbors, codes, num_cell_types, out[0], out[1], out[2], out[3], threads) is None
    return out


@pytest.mark.parametrize("n,m,k,types", [(500, 300, 30, 50), (257, 40, 7, 2), (64, 64, 41, 3), (33, 10, 5, 1)])
def test_label_transfer_matches_bincount_reference(hm, n, m, k, types):
    rng = np.random.default_rng(n + k)
    # Few distinct codes per neighbourhood so that ties are common.
    codes = rng.integers(0, min(types, 4), m).astype(np.uint32)
    if types > 4:
        codes[::7] = rng.integers(0, types, codes[::7].size)
    neighbors = rng.integers(0, m, (n, k)).astype(np.uint32)
    expected = vote_reference(neighbors, codes, types)
    first = None
    for threads in THREAD_COUNTS:
        got = transfer(hm, neighbors, codes, types, threads)
        for g, e in zip(got, expected):
            np.testing.assert_array_equal(g, e)
        got_bytes = b"".join(g.tobytes() for g in got)
        assert first is None or got_bytes == first
        first = got_bytes
        # Without the runner-up, the same winners.
        plain = transfer(hm, neighbors, codes, types, threads, runner_up=False)
        np.testing.assert_array_equal(plain[0], expected[0])
        np.testing.assert_array_equal(plain[1], expected[1])


@pytest.mark.parametrize("counts,winner,second", [
    ([2, 2, 1], 0, 1), ([1, 3, 3], 1, 2), ([1, 2, 3], 2, 1), ([0, 0, 5], 2, 0), ([3, 3, 3], 0, 1),
    ([2, 1, 3, 3], 2, 3),
])
def test_label_transfer_tie_rules(hm, counts, winner, second):
    codes = np.repeat(np.arange(len(counts)), counts).astype(np.uint32)
    neighbors = np.arange(codes.size, dtype=np.uint32)[None, :]
    k = codes.size
    got = transfer(hm, neighbors, codes, len(counts), 1)
    assert (got[0][0], got[2][0]) == (winner, second)
    assert got[1][0] == F(counts[winner]) * (F(1) / F(k))
    assert got[3][0] == F(counts[second]) * (F(1) / F(k))


def test_label_transfer_confidence_values(hm):
    codes = np.array([0, 1, 2, 3], np.uint32)
    for k, c, conf in [(41, 3, 0.99999994), (30, 0, 1.0)]:
        neighbors = np.full((2, k), c, np.uint32)
        got = transfer(hm, neighbors, codes, 4, 2)
        assert got[1].tolist() == [F(conf)] * 2
        assert got[2].tolist() == [1 if c == 0 else 0] * 2 and got[3].tolist() == [0.0, 0.0]
    got = transfer(hm, np.array([[0, 1, 2]], np.uint32), codes, 4, 1)
    assert got[1][0] == F(0.33333334)
    # A neighbour listed twice votes twice.
    got = transfer(hm, np.array([[2, 2, 1]], np.uint32), codes, 4, 1)
    assert (got[0][0], got[1][0]) == (2, F(2) * (F(1) / F(3)))


@pytest.mark.parametrize("threads", [1, 4])
def test_label_transfer_runner_up_not_requested(hm, threads):
    neighbors = np.array([[0, 1, 1], [2, 2, 0]], np.uint32)
    codes = np.array([0, 1, 2], np.uint32)
    for nb_types, nb_conf in [(None, None), (np.empty(0, np.uint32), np.empty(0, F))]:
        ct, cf = np.zeros(2, np.uint32), np.zeros(2, F)
        hm.label_transfer(neighbors, codes, 3, ct, cf, nb_types, nb_conf, threads)
        assert ct.tolist() == [1, 2]
    # n = 0 writes nothing.
    hm.label_transfer(np.empty((0, 3), np.uint32), codes, 3, np.empty(0, np.uint32), np.empty(0, F), None, None,
                      threads)


def test_label_transfer_longer_outputs_keep_their_tail(hm):
    neighbors = np.array([[0, 1, 1]], np.uint32)
    codes = np.array([0, 1], np.uint32)
    ct, cf = np.full(3, 7, np.uint32), np.full(3, 7, F)
    nt, nc = np.full(3, 7, np.uint32), np.full(3, 7, F)
    hm.label_transfer(neighbors, codes, 2, ct, cf, nt, nc, 1)
    assert ct.tolist() == [1, 7, 7] and nt.tolist() == [0, 7, 7] and cf[1:].tolist() == [7, 7]


@pytest.mark.parametrize("threads", [2, 4])
def test_label_transfer_returns_none_with_the_lock_held(hm, threads):
    rng = np.random.default_rng(6)
    neighbors = rng.integers(0, 2000, (20000, 15)).astype(np.uint32)
    codes = rng.integers(0, 6, 2000).astype(np.uint32)
    outs = [np.empty(20000, np.uint32), np.empty(20000, F), np.empty(20000, np.uint32), np.empty(20000, F)]
    assert_none_refcount_kept(lambda: hm.label_transfer(neighbors, codes, 6, *outs, threads))


def label_transfer_errors():
    nb = np.array([[0, 1], [1, 2]], np.uint32)
    codes = np.array([0, 1, 1], np.uint32)
    ok = dict(neighbors=nb, original_cell_type_column=codes, num_cell_types=2)
    yield "num_cell_types must be at least 1", dict(ok, num_cell_types=0)
    yield "neighbors has no columns", dict(ok, neighbors=np.empty((2, 0), np.uint32))
    yield r"original_cell_type_column\[1\] is 1 but num_cell_types is 1", dict(ok, num_cell_types=1)
    yield r"neighbors\[1, 1\] is 3 but original_cell_type_column has 3", dict(
        ok, neighbors=np.array([[0, 1], [1, 3]], np.uint32))
    yield "cell_types has 1 elements", dict(ok, cell_types=np.full(1, 9, np.uint32))
    yield "confidences has 1 elements", dict(ok, confidences=np.full(1, 9, F))
    yield "next_best_cell_types has 1 elements", dict(ok, next_best_cell_types=np.full(1, 9, np.uint32))
    yield "next_best_confidences has 1 elements", dict(ok, next_best_confidences=np.full(1, 9, F))
    yield "next_best_confidences is not", dict(ok, next_best_confidences=None)
    yield "next_best_cell_types is not", dict(ok, next_best_cell_types=None)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("text,kwargs", list(label_transfer_errors()))
def test_label_transfer_errors_write_nothing(hm, text, kwargs, threads):
    outs = dict(cell_types=np.full(2, 9, np.uint32), confidences=np.full(2, 9, F),
                next_best_cell_types=np.full(2, 9, np.uint32), next_best_confidences=np.full(2, 9, F))
    outs.update({k: v for k, v in kwargs.items() if k in outs})
    call = dict(outs, **{k: v for k, v in kwargs.items() if k not in outs}, num_threads=threads)
    with pytest.raises(ValueError, match=text):
        hm.label_transfer(**call)
    for v in outs.values():
        if v is not None:
            assert (v == 9).all()


def test_label_transfer_argument_errors(hm):
    nb = np.zeros((2, 2), np.uint32)
    codes = np.zeros(2, np.uint32)
    ct, cf = np.zeros(2, np.uint32), np.zeros(2, F)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'unsigned int' but got 'int'"):
        hm.label_transfer(nb.astype(np.int32), codes, 2, ct, cf, None, None, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        hm.label_transfer(nb, codes, -2, ct, cf, None, None, 1)
    with pytest.raises(TypeError, match=r"takes exactly 8 positional arguments \(7 given\)"):
        hm.label_transfer(nb, codes, 2, ct, cf, None, None)


def test_parallel_paths_under_thread_limit():
    assert_same_bytes_under_thread_limit("""
import numpy as np
import importlib
hm = importlib.import_module("vexor.x86_64_v3.harmonize")
rng = np.random.default_rng(5)
arr = rng.normal(size=(3000, 50)).astype(np.float32)
nb = rng.integers(0, 2000, (20000, 15)).astype(np.uint32)
codes = rng.integers(0, 6, 2000).astype(np.uint32)
def run(T):
    out = np.empty_like(arr)
    hm.normalize_rows(arr, out, T, True)
    outs = [np.empty(20000, np.uint32), np.empty(20000, np.float32), np.empty(20000, np.uint32),
            np.empty(20000, np.float32)]
    hm.label_transfer(nb, codes, 6, *outs, T)
    return out.tobytes() + b"".join(o.tobytes() for o in outs)
""", thread_counts=(2, 8))
