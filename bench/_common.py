"""Timing helpers shared by the benchmark scripts."""

import os
import time


def best_of(fn, repeat=5):
    """Best wall time of `repeat` calls, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def all_threads():
    return len(os.sched_getaffinity(0))


def report(name, ours, rival, rival_name):
    print(f"{name:<52s} ours {ours * 1e3:9.2f} ms   {rival_name} {rival * 1e3:9.2f} ms   "
          f"speed-up x{rival / ours:6.2f}")
