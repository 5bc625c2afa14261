"""The frame shared by the csrops kernels: interruption of polling kernels
(serial and parallel paths), the every-8192-items poll, and logical thread
teams under a thread limit.

INTERRUPT_CASES is the one table of polling kernel calls that the interrupt
test runs; each polling kernel adds its long serial and long parallel call
there. `_frame_probe` is the module's test hook that runs the frame's own
polling loops (static schedule and row ranges) on busy work.
"""

import importlib
import json
import mmap
import os
import signal
import subprocess
import sys
import time
import traceback

import numpy as np
import pytest

from conftest import load, run_python

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- polling kernel calls ------------------------------------------------------------------
# A factory takes (csrops, num_threads) and returns (call, progress, complete):
# `call()` runs the kernel for many seconds if nothing stops it, `progress` is
# an array the kernel writes as it goes, and complete(progress) tells whether
# the whole work was done.


def probe_static(csrops, num_threads):
    n = 8_000_000
    out = np.zeros(n, np.uint8)
    return (lambda: csrops._frame_probe(None, out, 2000, num_threads, False)), out, lambda p: bool(p.all())


def probe_row_ranges(csrops, num_threads):
    # The threads not interrupted finish their ranges, so the ranges are kept
    # as short as a safe margin over the interrupt's delay allows (on a busy
    # machine the signal can come a good second late).
    n = 4_800_000
    out = np.zeros(n, np.uint8)
    Ap = np.arange(n + 1, dtype=np.int64)
    return (lambda: csrops._frame_probe(Ap, out, 2000, num_threads, True)), out, lambda p: bool(p.all())


def _zero_pages(nbytes, dtype):
    """An array over `nbytes` of address space that is never written: reads
    map the kernel's shared zero page, so scanning it costs page faults (time)
    and page tables, not memory."""
    m = mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0x4000))
    if hasattr(mmap, "MADV_NOHUGEPAGE"):
        m.madvise(mmap.MADV_NOHUGEPAGE)  # one fault per 4 KiB page
    return np.frombuffer(m, dtype)


def _long_zero_rows(L=10_000, nbytes=1 << 33):
    """Rows of L entries of column 0 over 8 GiB of zero pages: seconds of
    serial scanning, with a poll every few tenths of a second, in tens of
    megabytes."""
    Aj = _zero_pages(nbytes, np.int64)
    n = len(Aj) // L
    return L, n, np.arange(n + 1, dtype=np.int64) * L, Aj


def submatrix_count_long(csrops, num_threads):
    L, n, Ap, Aj = _long_zero_rows()
    Bp = np.zeros(n + 1, np.int64)
    call = lambda: csrops.get_csr_submatrix1(n, L, Ap, Aj, 0, n, 0, 1, Bp, num_threads)  # noqa: E731
    return call, Bp, lambda p: int(p[-1]) == n * L


def submatrix_fill_long(csrops, num_threads):
    # A window of column 1, which the first entry of every 8192nd row holds.
    L, n, Ap, Aj = _long_zero_rows()
    picked = np.arange(0, n, 8192) * L
    Aj[picked] = 1  # a page of real memory each
    Ax = _zero_pages(len(Aj) * 8, np.uint64)
    Bp = np.zeros(n + 1, np.int64)  # not read by the serial path
    Bj, Bx = np.zeros(len(picked), np.int64), np.full(len(picked), 7, np.uint64)
    call = lambda: csrops.get_csr_submatrix2(n, L, Ap, Aj, Ax, 0, n, 1, 2, Bp, Bj, Bx, num_threads)  # noqa: E731
    return call, Bx, lambda p: bool((p == 0).all())


def outer_index2_long(csrops, num_threads):
    # Row 0 of 100,000 entries selected 200,000 times; only its last column
    # is selected, so each selected row is scanned whole and emits one entry.
    L, n = 100_000, 200_000
    Ap, Aj = np.array([0, L], np.int64), np.arange(L, dtype=np.int64)
    col_offsets = np.zeros(L, np.int64)
    col_offsets[-1] = 1
    Bp = np.arange(n + 1, dtype=np.int64)
    Bj, Bx = np.zeros(n, np.int64), np.zeros(n, np.uint64)
    rows, order = np.zeros(n, np.int32), np.zeros(1, np.int64)
    Ax = np.arange(1, L + 1, dtype=np.uint64)
    call = lambda: csrops.csr_outer_index2(rows, order, col_offsets, L, Ap, Aj, Ax, Bp, Bj, Bx, num_threads)  # noqa: E731
    return call, Bx, lambda p: bool((p == L).all())


def sample_values_long(csrops, num_threads):
    # Every sample scans one row of 200,000 entries.
    L, n = 200_000, 1_000_000
    Ap, Aj = np.array([0, L], np.int32), np.arange(L, dtype=np.int32)
    Bx = np.zeros(n, np.float32)
    rows, cols = np.zeros(n, np.int32), np.full(n, L - 1, np.int32)
    call = lambda: csrops.csr_sample_values(1, Ap, Aj, np.ones(L, np.float32), n, rows, cols, Bx, num_threads)
    return call, Bx, lambda p: bool(p.all())


def sample_sorted_long(csrops, num_threads):
    # Every sample adds a run of 20,000 entries stored in its column.
    L, n = 20_000, 1_000_000
    Ap, Aj = np.array([0, L], np.int64), np.full(L, 3, np.int64)
    Bx = np.zeros(n)
    rows, cols = np.zeros(n, np.int64), np.full(n, 3, np.uint32)
    call = lambda: csrops.csr_sample_values_sorted(1, Ap, Aj, np.ones(L), n, rows, cols, Bx, num_threads)
    return call, Bx, lambda p: bool(p.all())


# (id, factory, num_threads, qualified-name suffix of the kernel)
INTERRUPT_CASES = [
    ("probe-serial", probe_static, 1, "_frame_probe"),
    ("probe-static-parallel", probe_static, 4, "_frame_probe"),
    ("probe-row-ranges-parallel", probe_row_ranges, 4, "_frame_probe"),
    ("submatrix-count-serial", submatrix_count_long, 1, "get_csr_submatrix1"),
    ("submatrix-fill-serial", submatrix_fill_long, 0, "get_csr_submatrix2"),
    ("outer-index2-parallel", outer_index2_long, 3, "csr_outer_index2"),
    ("sample-values-serial", sample_values_long, 1, "csr_sample_values"),
    ("sample-values-parallel", sample_values_long, 4, "csr_sample_values"),
    ("sample-sorted-serial", sample_sorted_long, 1, "csr_sample_values_sorted"),
    ("sample-sorted-parallel", sample_sorted_long, 3, "csr_sample_values_sorted"),
]
_CASES = {c[0]: c for c in INTERRUPT_CASES}


def _interrupt_child(level, case_id, delay):
    """Runs in a fresh interpreter: starts the call, has an outside process
    send SIGINT after `delay` seconds, and prints what happened as JSON."""
    # SIGINT ignored by whatever started the suite (a background job, nohup)
    # stays ignored across exec: this interpreter installs Python's handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    _, factory, num_threads, name = _CASES[case_id]
    csrops = importlib.import_module(f"vexor.{level}.csrops")
    call, progress, complete = factory(csrops, num_threads)
    report = {}
    subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -INT {os.getpid()}"])
    try:
        try:
            call()
            report["outcome"] = "returned"
        finally:
            report["complete"] = complete(progress)
            snapshot = progress.copy()
        time.sleep(delay + 1.0)  # a signal that arrives after the call lands here
    except KeyboardInterrupt as e:
        report.setdefault("outcome", "interrupted")
        tb = "".join(traceback.format_tb(e.__traceback__))
        report["raised_by_kernel"] = f"vexor.{level}.csrops.{name}" in tb
        time.sleep(0.3)
        report["unchanged_after_raise"] = bool((progress == snapshot).all())
    print(json.dumps(report))


def _run_child(level, case_id, delay=0.25):
    code = f"import sys; sys.path.insert(0, {HERE!r}); import test_csrops_frame as t; t._interrupt_child({level!r}, {case_id!r}, {delay})"
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case_id", [c[0] for c in INTERRUPT_CASES])
def test_interrupt_raises_keyboard_interrupt_after_join(level, case_id):
    load(level, "csrops")
    report = _run_child(level, case_id)
    assert report["outcome"] == "interrupted", report
    assert report["raised_by_kernel"], report  # raised from inside the call
    assert not report["complete"], report  # the interrupt cut the work short
    assert report["unchanged_after_raise"], report  # no thread writes after the raise


def small_probe(csrops, num_threads):
    # 8191 items with heavy work each: long enough to be signalled during the
    # call, too few ever to reach a poll.
    out = np.zeros(8191, np.uint8)
    return (lambda: csrops._frame_probe(None, out, 50_000, num_threads, False)), out, lambda p: bool(p.all())


_CASES["small-serial"] = ("small-serial", small_probe, 1, "_frame_probe")
_CASES["small-parallel"] = ("small-parallel", small_probe, 2, "_frame_probe")


@pytest.mark.parametrize("case_id", ["small-serial", "small-parallel"])
def test_no_poll_below_8192_items(level, case_id):
    load(level, "csrops")
    report = _run_child(level, case_id)
    # The call ran to its end; the interrupt surfaced afterwards in Python code.
    assert report["complete"], report
    assert not report["raised_by_kernel"], report


@pytest.mark.parametrize("row_ranges", [False, True])
@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 8, 1000])
def test_probe_covers_every_item(level, num_threads, row_ranges):
    csrops = load(level, "csrops")
    n = 777
    out = np.zeros(n, np.uint8)
    Ap = np.cumsum(np.r_[0, np.arange(n) % 5]).astype(np.int64)
    csrops._frame_probe(Ap, out, 0, num_threads, row_ranges)
    assert out.all()


def test_logical_threads_under_thread_limit(level):
    # Row ranges are computed for T logical threads; a runtime that grants
    # fewer must still cover every row.
    code = f"""
import numpy as np
from vexor.{level} import csrops
n = 5000
Ap = np.arange(n + 1, dtype=np.int64)
for rr in (False, True):
    out = np.zeros(n, np.uint8)
    csrops._frame_probe(Ap, out, 0, 8, rr)
    assert out.all(), rr
print("ok")
"""
    proc = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    assert proc.returncode == 0 and "ok" in proc.stdout, proc.stderr
