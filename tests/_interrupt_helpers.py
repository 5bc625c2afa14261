"""Helpers of the tests of calls that watch the interrupt channel: the
wake-up descriptor in place around a test, the process's open descriptors,
and a signal sent once a call has opened its socket pair."""

import os
import signal
import socket
import threading
import time

import pytest


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def sockets():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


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
