"""datasetio retry policies, exercised through a small LD_PRELOAD shim that
makes pread fail on one descriptor as a plan says and records the sleeps
instead of sleeping. All cases run in one fresh interpreter."""

import json
import os
import shutil
import subprocess
import sys

import pytest

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int target = -1;
static char plan[8192];
static size_t plan_length, plan_position;
static long long slept, sleeps, calls;

/* fd: the descriptor to act on; p: one action per pread call on it, then
   plain reads: I EINTR, A EAGAIN, E EIO, N ENOMEM, s a 1-byte read. */
void shim_configure(int fd, const char* p) {
    pthread_mutex_lock(&lock);
    target = fd;
    plan_length = strlen(p) < sizeof plan ? strlen(p) : sizeof plan;
    memcpy(plan, p, plan_length);
    plan_position = 0;
    slept = sleeps = calls = 0;
    pthread_mutex_unlock(&lock);
}
long long shim_slept(void) { return slept; }
long long shim_sleeps(void) { return sleeps; }
long long shim_calls(void) { return calls; }

static ssize_t act(int fd, void* buf, size_t n, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    if (fd == target) {
        pthread_mutex_lock(&lock);
        char a = plan_position < plan_length ? plan[plan_position++] : '.';
        ++calls;
        pthread_mutex_unlock(&lock);
        switch (a) {
            case 'I': errno = EINTR; return -1;
            case 'A': errno = EAGAIN; return -1;
            case 'E': errno = EIO; return -1;
            case 'N': errno = ENOMEM; return -1;
            case 's': if (n > 1) n = 1; break;
        }
    }
    return real(fd, buf, n, offset);
}
ssize_t pread(int fd, void* buf, size_t n, off_t offset) { return act(fd, buf, n, offset); }
ssize_t pread64(int fd, void* buf, size_t n, off_t offset) { return act(fd, buf, n, offset); }

int usleep(useconds_t us) {
    pthread_mutex_lock(&lock);
    slept += us;
    ++sleeps;
    pthread_mutex_unlock(&lock);
    return 0;
}
"""

RUNNER = r"""
import ctypes, errno, json, os, sys
import numpy as np
sys.path.insert(0, sys.argv[3])
from _datasetio_ref import read
import importlib
mod = importlib.import_module(f"vexor.{sys.argv[1]}.datasetio")
shim = ctypes.CDLL(None)
for name in ("shim_slept", "shim_sleeps", "shim_calls"):
    getattr(shim, name).restype = ctypes.c_longlong
results = {}
for path, plan in json.loads(sys.argv[4]):
    data = np.fromfile(path, np.uint8)
    fd = os.open(path, os.O_RDONLY)
    shim.shim_configure(fd, plan.encode())
    out = np.zeros(data.size, np.uint8)
    try:
        read(mod, fd, [out], [0], num_threads=1)
        outcome = "ok" if np.array_equal(out, data) else "wrong bytes"
    except OSError as exc:
        outcome = f"{type(exc).__name__}: {exc}"
    results[os.path.basename(path) + ":" + plan] = [outcome, shim.shim_calls(), shim.shim_sleeps(), shim.shim_slept()]
    os.close(fd)
print(json.dumps(results))
"""

EAGAIN_TOTAL = sum(2000 + 1000 * k for k in range(50))  # 1,325,000 us
EIO_TOTAL = sum(10000 * 2**k for k in range(1, 7))  # 1,260,000 us

# plan -> (outcome, pread calls, sleeps, microseconds slept), on a 1 KiB file
CASES = {
    "I" * 200: ("ok", 201, 0, 0),
    "A" * 50: ("ok", 51, 50, EAGAIN_TOTAL),
    "A" * 51: ("OSError: pread() failed: " + os.strerror(11), 51, 50, EAGAIN_TOTAL),
    "E" * 6: ("ok", 7, 6, EIO_TOTAL),
    "E" * 7: ("OSError: pread() failed: " + os.strerror(5), 7, 6, EIO_TOTAL),
    # Counters hold across portions (short reads) and are kept apart.
    "A" * 25 + "s" + "A" * 25 + "s" + "E" * 6 + "I" * 9: ("ok", 68, 56, EAGAIN_TOTAL + EIO_TOTAL),
    "A" * 25 + "s" + "A" * 26: ("OSError: pread() failed: " + os.strerror(11), 52, 50, EAGAIN_TOTAL),
    "EAEAEAEAEAEA" + "E": ("OSError: pread() failed: " + os.strerror(5), 13, 12,
                            sum(2000 + 1000 * k for k in range(6)) + EIO_TOTAL),
    "N": ("OSError: pread() failed: " + os.strerror(12), 1, 0, 0),
    "s" * 40: ("ok", 41, 0, 0),
}
PORTION = 1 << 25
# file size -> pread calls of a plain read: one per 32 MiB portion
PORTIONS = {PORTION: 1, PORTION + 1: 2}


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler")
def test_retry_policies(level, tmp_path):
    source = tmp_path / "shim.c"
    source.write_text(SHIM)
    library = tmp_path / "shim.so"
    subprocess.run(["cc", "-O1", "-shared", "-fPIC", "-o", str(library), str(source), "-ldl", "-lpthread"],
                   check=True)
    data = tmp_path / "data.bin"
    data.write_bytes(bytes(range(256)) * 4)
    runs = [(str(data), plan) for plan in CASES]
    for size in PORTIONS:
        big = tmp_path / f"{size}.bin"
        with open(big, "wb") as fh:
            fh.truncate(size)  # sparse: reads as zeros
        runs.append((str(big), ""))
    # After whatever is preloaded already (a sanitizer's runtime must come first).
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD", ""), str(library)) if p)
    env = dict(os.environ, LD_PRELOAD=preload, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", RUNNER, level, str(data), os.path.dirname(__file__),
                           json.dumps(runs)], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    results = json.loads(proc.stdout)
    for plan, expected in CASES.items():
        assert tuple(results["data.bin:" + plan]) == expected, plan
    for size, calls in PORTIONS.items():
        assert tuple(results[f"{size}.bin:"]) == ("ok", calls, 0, 0), size
