"""Helpers of the tests of calls that watch the interrupt channel: the
wake-up descriptor in place around a test, the process's open descriptors,
a signal sent once a call has opened its socket pair, something done from
inside a call's parallel work while the call is held there, and a handler
that returns normally, called every few milliseconds while a call runs."""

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


def drain(sock):
    """Takes every byte queued on a non-blocking socket."""
    try:
        while sock.recv(4096):
            pass
    except BlockingIOError:
        pass


def act_inside_call(call, action, attempts=5, interval=0.002):
    """Runs `call()`, a function that makes one watched call itself, with a
    SIGALRM handler fired every `interval` seconds. The first time the
    handler runs from inside the call's parallel work (called from call's own
    frame while the two sockets of the call's channel are open: the call
    runs it at a poll), it stops the timer and calls action(channel) there,
    with {descriptor: link} of those sockets. The call's channel is then
    installed and its other threads at work, and the call cannot end before
    action returns; what action raises ends the call, as a handler's
    exception does. A call that ends before the handler has run inside it
    is made again, up to `attempts` times. Returns what call() returned."""
    baseline = set(socket_links().values())
    acted = False

    def handler(signum, frame):
        nonlocal acted
        if acted or frame is None or frame.f_code is not call.__code__:
            return
        channel = {fd: link for fd, link in socket_links().items() if link not in baseline}
        if len(channel) != 2:
            return
        signal.setitimer(signal.ITIMER_REAL, 0)
        acted = True
        action(channel)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(attempts):
            signal.setitimer(signal.ITIMER_REAL, interval, interval)
            try:
                result = call()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            if acted:
                return result
    finally:
        signal.signal(signal.SIGALRM, previous)
    raise AssertionError(f"the call ended {attempts} times before a signal handler ran inside it")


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
