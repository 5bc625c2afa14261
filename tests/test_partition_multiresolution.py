"""partition.partition_multiresolution: one run per resolution in parallel,
each row equal to `partition` at that resolution and seed; failures with the
resolution suffix; interruption through the wake-up socket pair."""

import os
import signal
import threading
import time

import numpy as np
import pytest

from conftest import assert_same_bytes_under_thread_limit, load
from _interrupt_helpers import handler_storm, sockets, under_handler_storm, wakeup  # noqa: F401 (wakeup is a fixture)
from test_partition import blobs, snn_graph, two_triangles_and_pair

RESOLUTIONS = np.array([0.3, 0.5, 1.0, 1.5, 2.5], np.float32)


@pytest.fixture
def partition(level):
    return load(level, "partition")


@pytest.fixture
def linkage(level):
    return load(level, "linkage")


def multi(partition, graph, nb, resolutions, min_cluster_size=1, seed=0, num_threads=2, fill=77):
    data, indices, indptr = graph
    n = len(indptr) - 1
    resolutions = np.asarray(resolutions, np.float32)
    out = np.full((len(resolutions), n), fill, np.uint32)
    counts = np.full(len(resolutions), fill, np.uint32)
    flags = partition.partition_multiresolution(data, indices, indptr, nb, out, counts, resolutions, min_cluster_size,
                                                seed, num_threads)
    return flags, out, counts


def single(partition, graph, nb, resolution, min_cluster_size=1, seed=0):
    out = np.zeros(len(graph[2]) - 1, np.uint32)
    result = partition.partition(*graph, nb, out, float(resolution), min_cluster_size, seed, False)
    return result, out


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_rows_equal_partition(partition, linkage, index_dtype):
    nb, _ = blobs(300, 5, 2)
    graph = snn_graph(linkage, nb, index_dtype)
    expected = [single(partition, graph, nb, r, 8, 5) for r in RESOLUTIONS]
    for T in (0, 1, 8):
        flags, out, counts = multi(partition, graph, nb, RESOLUTIONS, 8, 5, T)
        assert flags == (False, False)
        for row, count, ((n_exp, tl, sn), labels) in zip(out, counts, expected):
            assert count == n_exp and not tl and not sn
            assert row.tobytes() == labels.tobytes()


def test_thread_limit(level):
    code = f"""
import sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np
from vexor.{level} import linkage, partition
from test_partition import blobs, snn_graph
nb, _ = blobs(200, 4, 1)
graph = snn_graph(linkage, nb)
res = np.array([0.5, 1.0, 1.5, 2.0, 0.7], np.float32)
def run(T):
    out = np.zeros((5, 200), np.uint32); counts = np.zeros(5, np.uint32)
    partition.partition_multiresolution(*graph, nb, out, counts, res, 1, 3, T)
    return out.tobytes() + counts.tobytes()
"""
    assert_same_bytes_under_thread_limit(code, thread_counts=(3, 8))


@pytest.mark.parametrize("wakeup", ["none", "custom"], indirect=True)
def test_empty_resolutions(partition, wakeup):
    graph = two_triangles_and_pair()
    out = np.zeros((0, 8), np.uint32)
    counts = np.zeros(0, np.uint32)
    for resolutions in (np.empty(0, np.float32), None):
        assert partition.partition_multiresolution(*graph, None, out, counts, resolutions, 1, 0, 4) == (False, False)


EMPTY_GRAPH = (np.empty(0, np.float32), np.empty(0, np.int32), np.zeros(5, np.int32))


@pytest.mark.parametrize("graph,resolution,text", [
    (EMPTY_GRAPH, 0.1, "every cell ended up in a cluster by itself (resolution = 0.10000000149011612)"),
    (EMPTY_GRAPH, 0.5, "every cell ended up in a cluster by itself (resolution = 0.5)"),
    (EMPTY_GRAPH, 1.0, "every cell ended up in a cluster by itself (resolution = 1.0)"),
    (EMPTY_GRAPH, 50.0, "every cell ended up in a cluster by itself; consider decreasing resolution (resolution = 50.0)"),
    ((np.empty(0, np.float32), np.empty(0, np.int32), np.zeros(1, np.int32)), 2.0,
     "every cell ended up in a cluster by itself; consider decreasing resolution (resolution = 2.0)"),
])
def test_failure_suffix(partition, graph, resolution, text):
    with pytest.raises(ValueError) as info:
        multi(partition, graph, None, [resolution])
    assert str(info.value) == text


def test_unplaceable_suffix_and_none_neighbours(partition):
    graph = two_triangles_and_pair()
    nb = np.full((8, 2), 7, np.uint32)
    nb[7] = 6  # the dissolved pair {6, 7} only lists itself
    with pytest.raises(ValueError) as info:
        multi(partition, graph, nb, [1.25], min_cluster_size=3)
    assert str(info.value) == ("cell 6 and all of its 2 nearest neighbors are in clusters smaller than "
                               "min_cluster_size (3), so it cannot be assigned a cluster label; consider "
                               "decreasing min_cluster_size and/or resolution (resolution = 1.25)")
    with pytest.raises(TypeError, match=r"^'NoneType' is not iterable$"):
        multi(partition, graph, None, [1.0], min_cluster_size=3)


def test_flag_at_one_resolution_only(partition):
    graph = two_triangles_and_pair()
    nb = np.array([[1, 2], [0, 2], [0, 1], [4, 5], [3, 5], [3, 4], [6, 0], [6, 3]], np.uint32)  # 6 lists itself
    # at 1.0 the pair {6, 7} is its own community (dissolved with size 3), at 0.05 it is not
    resolutions = [1.0, 0.05]
    flags, out, counts = multi(partition, graph, nb, resolutions, min_cluster_size=3)
    assert flags == (False, True)
    (count, _, sn), labels = single(partition, graph, nb, 0.05, 3)
    assert not sn and counts[1] == count and out[1].tobytes() == labels.tobytes()
    (count, _, sn), _ = single(partition, graph, nb, 1.0, 3)
    assert sn and counts[0] == count


def test_first_error_skips_nothing_already_done(partition, linkage):
    nb, _ = blobs(100, 3, 0)
    graph = snn_graph(linkage, nb)
    with pytest.raises(ValueError, match=r"\(resolution = 500.0\)$"):
        multi(partition, graph, nb, [1.0, 500.0, 1.0, 1.0], num_threads=1)


def test_checks(partition):
    data, indices, indptr = two_triangles_and_pair()
    res = np.array([1.0, 2.0], np.float32)

    def fails(exc, pattern, out_shape=(2, 8), counts_len=2, d=data, i=indices, nb=None):
        out = np.full(out_shape, 3, np.uint32)
        counts = np.full(counts_len, 3, np.uint32)
        with pytest.raises(exc, match=pattern):
            partition.partition_multiresolution(d, i, indptr, nb, out, counts, res, 1, 0, 2)
        assert (out == 3).all() and (counts == 3).all()

    fails(ValueError, r"^final_communities has shape \(1, 8\) but must be", out_shape=(1, 8))
    fails(ValueError, r"^final_communities has shape \(2, 7\)", out_shape=(2, 7))
    fails(ValueError, "^num_final_communities has 1 entries", counts_len=1)
    bad = indices.copy(); bad[0] = 9
    fails(ValueError, r"^indices\[0\] is 9", i=bad)
    neg = data.copy(); neg[0] = -1
    fails(ValueError, "must be non-negative", d=neg)
    inf = data.copy(); inf[3] = np.inf
    fails(ValueError, r"^data\[3\] is inf: edge weights must be finite$", d=inf)
    fails(ValueError, "^neighbors has 3 rows", nb=np.zeros((3, 1), np.uint32))
    fails(ValueError, "Buffer has wrong number of dimensions", out_shape=(16,))
    out, counts = np.zeros((2, 8), np.uint32), np.zeros(2, np.uint32)
    for position in (0, 1, 2, 4, 5):
        arrays = [data, indices, indptr, None, out, counts, res]
        arrays[position] = None
        with pytest.raises(TypeError):
            partition.partition_multiresolution(*arrays, 1, 0, 2)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        partition.partition_multiresolution(data, indices, indptr, None, out, counts, res, 1, 0, -1)


@pytest.mark.parametrize("value,name", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_resolutions_must_be_finite(partition, value, name):
    # refused before any run: the rows of the good resolutions stay unwritten
    graph = two_triangles_and_pair()
    res = np.array([1.0, 0.5, value, 2.0, value], np.float32)
    out, counts = np.full((5, 8), 3, np.uint32), np.full(5, 3, np.uint32)
    message = rf"^resolutions\[2\] is {name}; every resolution must be a finite number$"
    for T in (1, 4):
        with pytest.raises(ValueError, match=message):
            partition.partition_multiresolution(*graph, None, out, counts, res, 1, 0, T)
        assert (out == 3).all() and (counts == 3).all()


def test_negative_resolutions_keep_their_meaning(partition, linkage):
    nb, _ = blobs(150, 4, 1)
    graph = snn_graph(linkage, nb)
    resolutions = [-1.0, -0.25, 0.5]
    flags, out, counts = multi(partition, graph, nb, resolutions, num_threads=3)
    for r, row, count in zip(resolutions, out, counts):
        (n_exp, _, _), labels = single(partition, graph, nb, r)
        assert count == n_exp and row.tobytes() == labels.tobytes()


@pytest.mark.parametrize("num_threads", [1, 4])
def test_weight_check_on_a_long_graph_names_the_first_bad_entry(partition, num_threads):
    # 200,000 stored entries: the check of the entries is split over the
    # threads; the first bad entry is named whichever thread finds it
    n, k = 20000, 10
    rows = np.repeat(np.arange(n), k)
    cols = (rows + np.tile(np.arange(1, k + 1), n)) % n
    indptr = np.arange(0, n * k + 1, k, dtype=np.int64)
    indices = cols.astype(np.int64)
    for bad, value, pattern in [(150001, np.inf, r"^data\[150001\] is inf: edge weights must be finite$"),
                                (120000, -np.inf, r"^data\[120000\] is -inf: edge weights must be non-negative$"),
                                (70001, np.nan, r"^data\[70001\] is nan: edge weights must be non-negative$")]:
        data = np.ones(n * k, np.float32)
        data[bad] = value
        data[190000] = np.inf
        out, counts = np.full((2, n), 3, np.uint32), np.full(2, 3, np.uint32)
        with pytest.raises(ValueError, match=pattern):
            partition.partition_multiresolution(data, indices, indptr, None, out, counts,
                                                np.array([1.0, 0.5], np.float32), 1, 0, num_threads)
        assert (out == 3).all() and (counts == 3).all()


# ---- interruption -------------------------------------------------------------------------------


def send_when_channel_opens(signum, delay=0.03):
    """Sends `signum` to the main thread `delay` seconds after the call under
    test has opened its socket pair, when its wake-up descriptor is surely
    installed (the runs take far longer)."""
    main = threading.main_thread().ident
    baseline = sockets()
    ready = threading.Event()

    def run():
        ready.set()
        deadline = time.monotonic() + 10
        while sockets() < baseline + 2 and time.monotonic() < deadline:
            pass
        time.sleep(delay)
        signal.pthread_kill(main, signum)

    t = threading.Thread(target=run)
    t.start()
    ready.wait()
    return t


def ring(n=300_000):
    cells = np.arange(n)
    indices = np.stack([(cells - 1) % n, (cells + 1) % n], 1).ravel().astype(np.int32)
    return np.ones(2 * n, np.float32), indices, np.arange(0, 2 * n + 1, 2, dtype=np.int32)


LONG_RESOLUTIONS = np.array([0.5, 1.0, 1.5, 2.0, 0.7, 1.2], np.float32)


@pytest.mark.parametrize("wakeup", ["none", "custom"], indirect=True)
def test_sigint_raises_keyboard_interrupt(partition, wakeup, default_sigint):
    graph = ring()
    sender = send_when_channel_opens(signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        multi(partition, graph, None, LONG_RESOLUTIONS, num_threads=2)
    sender.join()
    fd, pair = wakeup
    if pair:  # the byte went to the call's own channel
        with pytest.raises(BlockingIOError):
            pair[0].recv(1)


@pytest.mark.parametrize("wakeup", ["none"], indirect=True)
def test_non_raising_handler_gives_complete_results(partition, wakeup):
    graph = ring()
    calls = []
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
    try:
        sender = send_when_channel_opens(signal.SIGUSR1)
        flags, out, counts = multi(partition, graph, None, LONG_RESOLUTIONS, num_threads=2)
        sender.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert calls == [signal.SIGUSR1]
    assert flags == (False, False)
    for r, row, count in zip(LONG_RESOLUTIONS, out, counts):
        (n_exp, _, _), labels = single(partition, graph, None, r)
        assert count == n_exp and row.tobytes() == labels.tobytes()


@pytest.mark.parametrize("wakeup", ["none"], indirect=True)
def test_frequent_non_raising_handler_costs_no_runs(partition, wakeup):
    # A handler every 2 ms, far more often than one run takes: every run goes
    # on while the handler runs, and the rows are those of an undisturbed call.
    graph = ring(150_000)

    def call():
        return multi(partition, graph, None, LONG_RESOLUTIONS[:4], num_threads=2)

    (flags, out, counts), (flags_h, out_h, counts_h) = under_handler_storm(call)
    assert flags_h == flags
    assert out_h.tobytes() == out.tobytes() and counts_h.tobytes() == counts.tobytes()


@pytest.mark.parametrize("wakeup", ["none"], indirect=True)
def test_sigint_ends_the_call_among_frequent_handlers(partition, wakeup, default_sigint):
    graph = ring()
    with handler_storm(bound=60) as storm:
        sender = send_when_channel_opens(signal.SIGINT)
        with pytest.raises(KeyboardInterrupt):
            multi(partition, graph, None, LONG_RESOLUTIONS, num_threads=2)
        sender.join()
    assert storm.calls > 0 and not storm.unraisable


@pytest.mark.parametrize("wakeup", ["custom"], indirect=True)
def test_call_from_other_thread_completes(partition, wakeup):
    graph = ring(140_000)
    calls, result = [], {}
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))

    def worker():
        result["value"] = multi(partition, graph, None, LONG_RESOLUTIONS[:3], num_threads=2)

    try:
        t = threading.Thread(target=worker)
        t.start()
        os.kill(os.getpid(), signal.SIGUSR1)
        t.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    flags, out, counts = result["value"]
    assert flags == (False, False)
    (n_exp, _, _), labels = single(partition, graph, None, LONG_RESOLUTIONS[0])
    assert counts[0] == n_exp and out[0].tobytes() == labels.tobytes()
