"""The threads behind every parallel call: calls made at once from several
Python threads, from a forked child, and from a process limited to fewer
threads all compute what a serial reference computes."""

import os
import threading
import time

import numpy as np
import pytest

from conftest import run_python


def histograms(n_arrays, n, num_bins, seed=0):
    rng = np.random.default_rng(seed)
    arrays = [rng.integers(0, num_bins, n).astype(np.uint32) for _ in range(n_arrays)]
    return arrays, [np.bincount(a, minlength=num_bins).astype(np.uint32) for a in arrays]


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
    deadline = time.monotonic() + 120
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child's parallel call did not finish")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0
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
