"""The threads behind every parallel call: calls made at once from several
Python threads, from a forked child, and from a process limited to fewer
threads all compute what a serial reference computes."""

import os
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import run_python

TESTS = Path(__file__).resolve().parent
EXAMPLES = TESTS.parent / "examples"


def histograms(n_arrays, n, num_bins, seed=0):
    rng = np.random.default_rng(seed)
    arrays = [rng.integers(0, num_bins, n).astype(np.uint32) for _ in range(n_arrays)]
    return arrays, [np.bincount(a, minlength=num_bins).astype(np.uint32) for a in arrays]


def child_exit_code(pid, seconds=120):
    """The exit code of forked child `pid`, or None if it has not ended
    within `seconds` (it is then killed)."""
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.01)


def test_calls_from_many_python_threads_at_once(commons):
    # More callers than there are sets of workers: some calls run on workers
    # of their own, the rest in their calling thread; all must be right.
    arrays, expected = histograms(12, 300_000, 1000)
    failures = []
    start = threading.Barrier(len(arrays))

    def caller(i):
        counts = np.empty(1000, np.uint32)
        start.wait()
        for rep in range(15):
            commons.bin_count(arrays[i], counts, 2 + (i + rep) % 7)
            if not np.array_equal(counts, expected[i]):
                failures.append((i, rep))

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(len(arrays))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_parallel_calls_in_a_forked_child(commons):
    arrays, expected = histograms(2, 500_000, 300, seed=1)
    counts = np.empty(300, np.uint32)
    commons.bin_count(arrays[0], counts, 8)  # the parent's workers exist now
    pid = os.fork()
    if pid == 0:  # child: the parent's workers did not come along
        code = 1
        try:
            ok = True
            for a, e in zip(arrays, expected):
                for num_threads in (2, 8, 1000):
                    c = np.empty(300, np.uint32)
                    commons.bin_count(a, c, num_threads)
                    ok &= bool(np.array_equal(c, e))
            code = 0 if ok else 1
        finally:
            os._exit(code)
    code = child_exit_code(pid)
    assert code is not None, "the forked child's parallel call did not finish"
    assert code == 0
    commons.bin_count(arrays[1], counts, 8)  # and the parent's still work
    np.testing.assert_array_equal(counts, expected[1])


@pytest.mark.parametrize("limit", ["1", "3"])
def test_thread_limit_and_one_processor(level, limit):
    # OMP_THREAD_LIMIT and a one-processor affinity cap the threads that run,
    # never the work: every logical thread is still done.
    code = f"""
import os, numpy as np
from vexor.{level} import commons
os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
rng = np.random.default_rng(3)
a = rng.integers(0, 50, 100_000).astype(np.int64)
c = np.empty(50, np.uint32)
for t in (2, 7, 64, 2**32 - 1):
    commons.bin_count(a, c, t)
    assert np.array_equal(c, np.bincount(a, minlength=50)), t
print("ok")
"""
    proc = run_python(code, env={"OMP_THREAD_LIMIT": limit})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().endswith("ok")


# ---- one set of workers per process ---------------------------------------------------------

def test_one_set_of_workers_for_every_module(level):
    # The whole workflow at one thread per processor, then calls of both
    # levels' modules, then three Python threads calling at once: every module
    # of both levels shares the process's workers, so the workflow leaves at
    # most one worker per processor beside the calling thread (and no other
    # thread), and concurrent callers at most that many workers each. Other
    # libraries' thread pools are held at one thread and were started before
    # the count.
    pytest.importorskip("sklearn")
    pytest.importorskip("threadpoolctl")
    code = f"""
import os, sys, threading
sys.path.insert(0, {str(EXAMPLES)!r})
import numpy as np, scipy.sparse, sklearn.neighbors, sklearn.metrics
from threadpoolctl import threadpool_limits
import pipeline
import vexor
from conftest import CPU_HAS_V4, HAS_V4
if CPU_HAS_V4 and not HAS_V4:  # the pipeline runs the best level; the build under test lacks it
    vexor.best_level = lambda: "x86_64_v3"

def threads():
    names = []
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{{t}}/comm") as fh:
                names.append(fh.read().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return len(names), names.count("vexor-worker")

cores = len(os.sched_getaffinity(0))
levels = ["x86_64_v3"] + (["x86_64_v4"] if HAS_V4 else [])
for lvl in levels:  # every module of every level loaded before the count
    for m in ("commons", "csrops", "screen", "dispersion", "normalize", "tmmscale", "lowrank", "harmonize",
              "linkage", "partition", "embed", "groupstats", "quantize", "datasetio", "labels"):
        vexor.load(m, lvl)
before, _ = threads()
with threadpool_limits(1):
    pipeline.run(5000, 5000, 0.05, cores, step=pipeline.Steps(quiet=True))
    rng = np.random.default_rng(0)
    a = rng.integers(0, 100, 200_000).astype(np.uint32)
    counts = np.empty(100, np.uint32)
    for lvl in levels:
        vexor.load("commons", lvl).bin_count(a, counts, cores)
        vexor.load("normalize", lvl)
    total, workers = threads()
    print("sequential", total - before, workers, cores)

    start = threading.Barrier(3)
    def caller():
        c = np.empty(100, np.uint32)
        start.wait()
        for rep in range(200):
            vexor.load("commons", levels[rep % len(levels)]).bin_count(a, c, cores)
    callers = [threading.Thread(target=caller) for _ in range(3)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    total, workers = threads()
    print("concurrent", total - before, workers, cores)
"""
    proc = run_python(code, env={"PYTHONPATH": os.pathsep.join([str(TESTS)] + sys.path)})
    assert proc.returncode == 0, proc.stderr
    lines = {w[0]: [int(x) for x in w[1:]] for w in (l.split() for l in proc.stdout.splitlines()) if w}
    new, workers, cores = lines["sequential"]
    assert workers <= cores - 1 and new <= cores - 1, lines
    new, workers, cores = lines["concurrent"]
    assert workers <= 3 * (cores - 1), lines  # (a sanitizer runtime may start a thread of its own meanwhile)


# ---- fork from a signal handler inside a parallel call -------------------------------------

FORK_IN_HANDLER = """
import os, signal, sys, time
import numpy as np
import _embed_ref as ref
from test_pool import child_exit_code
from vexor.{level} import embed

def knn(X, k):
    X = X.astype(np.float64)
    sq = (X ** 2).sum(1)
    idx = np.empty((len(X), k), np.uint32)
    dist = np.empty((len(X), k), np.float32)
    for b in range(0, len(X), 500):
        D = sq[b:b + 500, None] + sq[None, :] - 2.0 * (X[b:b + 500] @ X.T)
        D[np.arange(D.shape[0]), np.arange(b, b + D.shape[0])] = np.inf
        i = np.argsort(D, axis=1, kind="stable")[:, :k]
        idx[b:b + 500] = i
        dist[b:b + 500] = np.maximum(np.take_along_axis(D, i, 1), 0)
    return idx, dist

def pacmap_call():
    X = ref.blobs(8000, dim=8, seed=4)  # enough cells for several threads
    idx, d = knn(X, 12)
    def run(T):
        P = ref.Problem(X, idx, d, 10, 5, 20, iterations=(100, 100, 250))
        ref.run_pacmap(embed, P, num_threads=T)
        return P.embedding
    return run

def umap_call():
    # Edges with no vertex in common, always applied, no negative samples:
    # the layout is the same on every path, so the child's can be checked.
    E = 1_000_000
    rng = np.random.default_rng(5)
    start = rng.standard_normal((2 * E, 2)).astype(np.float32)
    head = np.arange(E, dtype=np.int32)
    tail = head + E
    weights = np.ones(E, np.float32)
    def run(T):
        y = start.copy()
        embed.umap_optimize(y, head, tail, weights, 12, 1.577, 0.895, 1.0, 1.0, 0, 7, T)
        return y
    return run

call = {{"pacmap": pacmap_call, "umap": umap_call}}["{which}"]()
expected = call(1 if "{which}" == "umap" else 2)
t0 = time.perf_counter()
call({threads})
took = time.perf_counter() - t0

child = None
def handler(signum, frame):
    global child
    # one fork: the timer is off before it, so that no later signal runs
    # this handler again inside the fork (whose own hooks may run Python)
    signal.setitimer(signal.ITIMER_REAL, 0)
    if child is None:
        child = os.fork()
signal.signal(signal.SIGALRM, handler)
# The first signal comes a tenth of the way into the call (if it comes
# before, the child runs the whole call itself, which proves less).
signal.setitimer(signal.ITIMER_REAL, took / 10, 0.002)
try:
    got = call({threads})
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
if child == 0:  # the forked child finished the call on its own
    os._exit(0 if np.array_equal(got, expected) else 3)
assert child is not None, "no signal arrived during the call"
code = child_exit_code(child)
assert code is not None, "the forked child did not finish the call"
assert code == 0, f"the child's call ended with {{code}} (3: its result differs)"
assert np.array_equal(got, expected), "the parent's result differs"
print("ok", took)
"""


@pytest.mark.parametrize("which", ["pacmap", "umap"])
@pytest.mark.parametrize("threads", [3, 8])
def test_fork_from_a_signal_handler_inside_a_parallel_call(level, which, threads):
    # The handler runs while the call's caller polls for signals: between two
    # rounds (pacmap's iterations) or inside its own part of a round, with the
    # other threads' parts still running (UMAP's epochs). The child goes on
    # with the call without the parent's workers and must get the same layout.
    code = FORK_IN_HANDLER.format(level=level, which=which, threads=threads)
    proc = run_python(code, env={"PYTHONPATH": os.pathsep.join([str(TESTS)] + sys.path)})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("ok")
