"""Helpers of the tests of calls that watch the interrupt channel: the
wake-up descriptor in place around a test, the process's open descriptors,
a signal sent once a call has opened its socket pair, and a handler that
returns normally, called every few milliseconds while a call runs."""

import contextlib
import os
import signal
import socket
import sys
import threading
import time
from types import SimpleNamespace

import pytest


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def socket_links():
    """{descriptor: "socket:[inode]"} of the process's open sockets."""
    links = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        if link.startswith("socket:"):
            links[int(name)] = link
    return links


def sockets():
    return len(socket_links())


@pytest.fixture
def wakeup(request):
    """Installs the previous wake-up descriptor of a test: none (-1) or a
    custom non-blocking socket; yields it and checks it is back afterwards
    and that no descriptor leaked."""
    pair = None
    if request.param == "custom":
        pair = socket.socketpair()
        for s in pair:
            s.setblocking(False)
        fd = pair[1].fileno()
    else:
        fd = -1
    saved = signal.set_wakeup_fd(fd)
    fds = open_fds()
    yield fd, pair
    assert open_fds() == fds, "a descriptor leaked"
    assert signal.set_wakeup_fd(saved) == fd, "the previous wake-up descriptor was not restored"
    if pair:
        for s in pair:
            s.close()


def send_when_channel_opens(signum, started=None):
    """Sends `signum` to the main thread shortly after the call under test has
    opened its socket pair (the helper runs once the call has released the
    interpreter lock) and, if given, `started()` is true: a signal that comes
    while the call still sets up its channel runs its handler there."""
    main = threading.main_thread().ident
    baseline = sockets()
    ready = threading.Event()

    def run():
        ready.set()
        deadline = time.monotonic() + 10
        while (sockets() < baseline + 2 or (started and not started())) and time.monotonic() < deadline:
            pass
        time.sleep(0.002)
        signal.pthread_kill(main, signum)

    t = threading.Thread(target=run)
    t.start()
    ready.wait()
    return t


@contextlib.contextmanager
def handler_storm(bound, interval=0.002):
    """A SIGALRM handler that only counts its calls, fired every `interval`
    seconds for at most `bound` seconds (then it stops its own timer, so that
    a call that finishes only once signals stop still returns). Yields the
    count and the unraisable exceptions reported meanwhile (a write to the
    wake-up descriptor that fails, for a channel whose bytes are not taken,
    is reported as one)."""
    state = SimpleNamespace(calls=0, unraisable=[])
    deadline = time.monotonic() + bound

    def handler(signum, frame):
        state.calls += 1
        if time.monotonic() > deadline:
            signal.setitimer(signal.ITIMER_REAL, 0)

    previous = signal.signal(signal.SIGALRM, handler)
    previous_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: state.unraisable.append(f"{u.err_msg}: {u.exc_value!r}")
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    try:
        yield state
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        sys.unraisablehook = previous_hook


def under_handler_storm(call, interval=0.002):
    """Runs `call` undisturbed, then again under `handler_storm`; returns both
    results. A handler that returns normally must cost the call no more than
    its own time: the second run must finish within three times the first
    plus two seconds (generous, for a loaded machine: the check is that it
    finishes at all), with the handler run and no unraisable report."""
    start = time.monotonic()
    undisturbed = call()
    alone = time.monotonic() - start
    bound = 3 * alone + 2.0
    with handler_storm(bound, interval) as storm:
        start = time.monotonic()
        disturbed = call()
        elapsed = time.monotonic() - start
    assert storm.calls > 0
    assert not storm.unraisable, storm.unraisable
    assert elapsed < bound, f"{elapsed:.2f} s under the handler, {alone:.2f} s without"
    return undisturbed, disturbed
