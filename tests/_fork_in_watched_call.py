"""A fork while the main thread is inside a call that watches the interrupt
channel (the write end of the call's socket pair installed as the signal
wake-up descriptor). Run in a fresh interpreter:

    main(level, which, previous, forker, directory)

`which` names the call (concatenate, partition, datasetio), or several joined
by "+": each later one is then made from a signal handler inside the work of
the one before (its channel replacing that one's), and the fork comes inside
the last. `previous` is the wake-up descriptor installed before the first
call: none (-1) or own (a socket pair of this script, whose read end the
script drains, as an event loop would). `forker` is the forking thread: other
(a thread of this script, while the main thread is inside the calls) or own
(the main thread itself, from a signal handler that the innermost call runs,
so that the child goes on with the calls). `directory` holds the file that
read_all_datasets reads.

Each call is made through act_inside_call: from a signal handler that the
call runs inside its parallel work, the next call is made, or, inside the
last, the fork (the main thread waits in the handler until the fork is done,
so the call is still in its work when it happens).

The child reports through a pipe, as JSON: the sockets of the calls still
open in it, how many of 1,000 SIGUSR1 signals its Python handler saw, and
what signal.set_wakeup_fd(-1) returned then (and, forked by the calls' own
thread, whether the calls it finished gave the undisturbed results). Signals
whose wake-up byte cannot be written are reported on the child's stderr
("Exception ignored ..."), which is the interpreter's stderr. main() prints
one JSON line with the child's and the parent's findings."""

import importlib
import json
import os
import signal
import socket
import threading
import warnings

import numpy as np

from _interrupt_helpers import act_inside_call, drain, socket_links
from test_pool import child_exit_code

SIGNALS = 1000


# ---- the three calls: call() and same(result), whether a result is the one
# an undisturbed call gives ---------------------------------------------------


def concatenate(level, _):
    commons = importlib.import_module(f"vexor.{level}.commons")
    n = 4 << 20  # 32 MiB of float64: a poll after every array
    arrays = [np.arange(k * n, (k + 1) * n, dtype=np.float64) for k in range(8)]

    def call():
        return commons.concatenate_dense(arrays, 2)

    def same(result):
        return result is not None and np.array_equal(result, np.arange(8 * n, dtype=np.float64))

    return call, same


def partition(level, _):
    mod = importlib.import_module(f"vexor.{level}.partition")
    n = 300_000  # a ring: polls every 2^17 nodes of each run
    cells = np.arange(n)
    indices = np.stack([(cells - 1) % n, (cells + 1) % n], 1).ravel().astype(np.int32)
    graph = (np.ones(2 * n, np.float32), indices, np.arange(0, 2 * n + 1, 2, dtype=np.int32))
    resolutions = np.array([0.5, 1.0, 1.5, 2.0], np.float32)

    def call():
        out = np.full((len(resolutions), n), 77, np.uint32)
        counts = np.full(len(resolutions), 77, np.uint32)
        flags = mod.partition_multiresolution(*graph, None, out, counts, resolutions, 1, 0, 2)
        return flags, out.tobytes(), counts.tobytes()

    expected = call()
    return call, lambda result: result == expected


def datasetio(level, directory):
    mod = importlib.import_module(f"vexor.{level}.datasetio")
    # One thread rereads the same 64 KiB many times, polling after each read,
    # then reads a last chunk that tells whether the work was completed.
    payload = np.random.default_rng(5).integers(0, 256, 1 << 16, dtype=np.uint8)
    path = os.path.join(directory, "payload.bin")
    with open(path, "wb") as f:
        f.write(payload.tobytes())
    fd = os.open(path, os.O_RDONLY)
    n = 60_000
    scratch, final = np.zeros(1 << 16, np.uint8), np.zeros(1 << 16, np.uint8)
    u64 = lambda values: np.array(values, np.uint64)  # noqa: E731
    empty = u64([])
    chunk_offsets, chunk_sizes = u64([0] * (n + 1)), u64([1 << 16] * (n + 1))
    destinations = u64([scratch.ctypes.data] * n + [final.ctypes.data])

    def call():
        scratch[:] = 0
        final[:] = 0
        result = mod.read_all_datasets(fd, [], empty, chunk_offsets, chunk_sizes, destinations,
                                       u64([0, n + 1, n + 1]), empty, empty, 8, 8, 2)
        return result, final.tobytes()

    call.reading = lambda: scratch[:64].any()  # the reads are under way
    call.finished = lambda: final.any()  # (the payload has no 64 zero bytes)
    return call, lambda result: result == (([], []), payload.tobytes())


CALLS = {"concatenate": concatenate, "partition": partition, "datasetio": datasetio}


# ---- the child --------------------------------------------------------------


def child_findings(channel, own):
    """In the child, once the call is out of the way (abandoned with the
    parent's main thread, or finished on the forking thread): the call's
    sockets still open, then 1,000 signals with a Python handler (the script's
    own wake-up socket drained after each), then the wake-up descriptor."""
    still_open = sorted(set(channel.values()) & set(socket_links().values()))
    handled = 0

    def count(signum, frame):
        nonlocal handled
        handled += 1

    signal.signal(signal.SIGUSR1, count)
    for _ in range(SIGNALS):
        signal.raise_signal(signal.SIGUSR1)
        if own:
            drain(own[0])
    return {"still_open": still_open, "handled": handled, "wakeup_fd": signal.set_wakeup_fd(-1)}


def report_and_exit(pipe, findings):
    try:
        os.write(pipe, json.dumps(findings).encode())
    finally:
        os._exit(0)


def read_child_report(pid, pipe):
    """The child's exit code and findings (None if there was no child)."""
    if pid is None:
        return None
    code = child_exit_code(pid)
    os.set_blocking(pipe, False)
    try:
        text = os.read(pipe, 1 << 16).decode()
    except BlockingIOError:
        text = ""
    return {"exit_code": code, **(json.loads(text) if text else {})}


def main(level, which, previous, forker, directory):
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    own = None
    if previous == "own":
        own = socket.socketpair()
        for s in own:
            s.setblocking(False)
    previous_fd = own[1].fileno() if own else -1
    signal.set_wakeup_fd(previous_fd)

    # calls[0] is made by the script; each later one from a signal handler
    # inside the work of the one before (its channel then replaces that
    # one's), and the fork is made inside the last.
    calls = [CALLS[name](level, directory) for name in which.split("+")]
    report_r, report_w = os.pipe()
    state = {"channels": {}, "pid": None, "child": False, "in_call": None, "forked_at": None}
    results_same = []  # of every call finished, in order
    go, forked = threading.Event(), threading.Event()

    def fork():
        try:
            pid = os.fork()
        except BaseException:
            forked.set()
            raise
        if pid == 0:
            state["child"] = True
            return
        state["pid"] = pid
        forked.set()

    def forking_thread():  # forks while the main thread waits inside the calls
        go.wait()
        if state["forked_at"] is None:
            return
        fork()
        if state["child"]:
            report_and_exit(report_w, child_findings(state["channels"], own))

    def fork_inside(channel):
        state["channels"].update(channel)
        state["forked_at"] = len(results_same)
        if forker == "other":
            go.set()
            assert forked.wait(60), "the other thread did not fork"
            return
        fork()
        if state["child"]:
            # The child goes on with the calls: the innermost channel must
            # still be installed here, and every channel open.
            current = signal.set_wakeup_fd(-1)
            signal.set_wakeup_fd(current)
            state["in_call"] = {"wakeup_is_channel": current in channel,
                                "channel_open": set(state["channels"].values()) <= set(socket_links().values())}

    def run(depth):
        call, same = calls[depth]

        def nest(channel):
            state["channels"].update(channel)
            run(depth + 1)

        result = act_inside_call(call, fork_inside if depth + 1 == len(calls) else nest)
        results_same.append(bool(same(result)))

    thread = threading.Thread(target=forking_thread) if forker == "other" else None
    if thread:
        thread.start()
    try:
        run(0)
    finally:
        if thread:
            go.set()
            thread.join()
    if state["child"]:  # forked by the handler: the calls have finished here too
        findings = child_findings(state["channels"], own)
        findings.update(state["in_call"], results_same=results_same[state["forked_at"]:])
        report_and_exit(report_w, findings)

    channels = set(state["channels"].values())
    parent = {"forked": state["pid"] is not None, "results_same": results_same,
              "wakeup_fd_restored": signal.set_wakeup_fd(-1) == previous_fd,
              "channel_closed": not (channels & set(socket_links().values()))}
    print(json.dumps({"parent": parent, "child": read_child_report(state["pid"], report_r), "previous_fd": previous_fd}))


def main_call_on_another_thread(level, directory):
    """read_all_datasets runs on a thread of its own (its channel is not
    installed: only the main thread changes the wake-up descriptor), and the
    main thread forks while the reads are under way. Prints the same JSON as
    main() (previous descriptor: none)."""
    call, same = datasetio(level, directory)
    report_r, report_w = os.pipe()
    baseline = set(socket_links().values())
    results_same, channel, pid = [], {}, None
    for _ in range(5):
        worker = threading.Thread(target=lambda: results_same.append(bool(same(call()))))
        worker.start()
        while worker.is_alive() and not call.reading():
            pass
        # The call holds its channel until its last step, which needs the
        # interpreter lock that this thread holds from here to the fork.
        channel = {fd: link for fd, link in socket_links().items() if link not in baseline}
        if len(channel) == 2 and not call.finished():
            pid = os.fork()
            if pid == 0:
                report_and_exit(report_w, child_findings(channel, None))
        worker.join()
        if pid is not None:
            break
    parent = {"forked": pid is not None, "results_same": results_same,
              "wakeup_fd_restored": signal.set_wakeup_fd(-1) == -1,
              "channel_closed": not (set(channel.values()) & set(socket_links().values()))}
    print(json.dumps({"parent": parent, "child": read_child_report(pid, report_r), "previous_fd": -1}))
