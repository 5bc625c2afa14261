"""Shared fixtures: the instruction-set level of the modules under test, and
independent references used by several test files."""

import importlib
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import vexor

LEVELS = ["x86_64_v3", "x86_64_v4"]


# Set by `make sanitize`: AddressSanitizer reserves terabytes of address space,
# so tests that limit the address space to provoke allocation failures skip.
SANITIZED = os.environ.get("VEXOR_SANITIZE") == "1"
needs_address_space_limit = pytest.mark.skipif(SANITIZED, reason="address-space limits do not work under ASan")

# The levels that the build under test has: both, unless VEXOR_TEST_LEVELS
# names fewer (`make sanitize` builds x86_64_v3 alone).
BUILT_LEVELS = os.environ.get("VEXOR_TEST_LEVELS", " ".join(LEVELS)).split()
if not BUILT_LEVELS or not set(BUILT_LEVELS) <= set(LEVELS):
    raise pytest.UsageError(f"VEXOR_TEST_LEVELS names levels of {LEVELS}, not {BUILT_LEVELS}")

# Whether this CPU runs the x86_64_v4 modules: the package's own answer, which
# agrees with the check the modules make when they are imported.
CPU_HAS_V4 = vexor.best_level() == "x86_64_v4"
# Whether this run tests the x86_64_v4 modules: the CPU runs them and the build has them.
HAS_V4 = CPU_HAS_V4 and "x86_64_v4" in BUILT_LEVELS


# Each level as a test parameter, skipped where the build under test lacks it.
EACH_BUILT_LEVEL = [pytest.param(lv, marks=pytest.mark.skipif(lv not in BUILT_LEVELS,
                                                              reason=f"the build under test has no {lv} level"))
                    for lv in LEVELS]


def skip_unless_v4():
    if not CPU_HAS_V4:
        pytest.skip("CPU lacks AVX-512 F/CD/VL/DQ/BW")
    if not HAS_V4:
        pytest.skip("the build under test has no x86_64_v4 level")


def pytest_configure(config):
    """Signal state a test run must not inherit from whatever started it: a
    blocked signal mask survives exec (the signals the tests send or arm,
    SIGINT, SIGALRM and SIGUSR1, would then never arrive), and with SIGCHLD
    ignored the kernel reaps children at once, so subprocess reports exit
    status 0 for an interpreter that failed. An ignored SIGINT stays as it
    is: the tests that send it take the `default_sigint` fixture."""
    import signal

    signal.pthread_sigmask(signal.SIG_UNBLOCK, signal.valid_signals())
    if signal.getsignal(signal.SIGCHLD) == signal.SIG_IGN:
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)


@pytest.fixture(params=EACH_BUILT_LEVEL)
def level(request):
    """Each test that takes `level` runs once per instruction-set level that
    the build under test has; the x86_64_v4 build is skipped on a CPU without
    AVX-512 F/CD/VL/DQ/BW."""
    if request.param == "x86_64_v4":
        skip_unless_v4()
    return request.param


def load(level, module):
    return importlib.import_module(f"vexor.{level}.{module}")


@pytest.fixture
def commons(level):
    return load(level, "commons")


@pytest.fixture
def default_sigint():
    """Python's own SIGINT handler (KeyboardInterrupt) for the duration of a
    test that sends SIGINT: an interpreter started with SIGINT ignored (a
    background job of a non-interactive shell, nohup) installs none, and the
    signal would then do nothing. The previous handler is put back after."""
    import signal

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


# Thread counts that must all give bit-identical results.
THREAD_COUNTS = [0, 1, 2, 3, 8, 1000]


def run_python(code, env=None, timeout=600):
    """Runs `code` in a fresh interpreter (same sys.path) and returns the
    completed process; used for import-time behaviour and OMP_THREAD_LIMIT."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=timeout)


def assert_same_bytes_under_thread_limit(code, thread_counts=(2, 8), limit="2"):
    """`code` defines run(T) returning the bytes of every output for T
    threads. They must equal run(1) for each T in `thread_counts`, here and
    in a fresh interpreter whose runtime grants at most `limit` threads."""
    import hashlib

    namespace = {}
    exec(code, namespace)
    serial = namespace["run"](1)
    for T in thread_counts:
        assert namespace["run"](T) == serial
    proc = run_python(code + f"\nimport hashlib\nprint(hashlib.sha256(run({max(thread_counts)})).hexdigest())",
                      env={"OMP_THREAD_LIMIT": limit})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == hashlib.sha256(serial).hexdigest()


def random_csr(rng, n_rows, n_cols, density, dtype=np.float32, index_dtype=np.int32):
    """A random CSR matrix as (data, indices, indptr) with sorted indices."""
    import scipy.sparse as sp

    m = sp.random(n_rows, n_cols, density=density, format="csr", random_state=rng, dtype=np.float64)
    m.data = np.ceil(m.data * 10)
    return (m.data.astype(dtype), m.indices.astype(index_dtype), m.indptr.astype(index_dtype))


def assert_none_refcount_kept(call, seconds=0.5):
    """Calls `call` over and over for `seconds` while another thread changes
    None's reference count as fast as Python code can (holding the
    interpreter lock, as Python code does). A call that touches the count
    with the lock released (building its None result before it takes the
    lock back) races with that thread, and increments or decrements of
    either thread are lost: the count is then not what it was before. Both
    counts are read with the other thread waiting at the same depth and the
    cycle collector off, so nothing else changes the count between them."""
    import gc
    import threading
    import time

    if sys.version_info >= (3, 12):
        pytest.skip("None's reference count is fixed from Python 3.12 on")
    go, stop, stopped, finish = (threading.Event() for _ in range(4))

    def churn():
        go.wait()
        while not stop.is_set():
            x = [None] * 100_000
            del x
        stopped.set()
        finish.wait()

    thread = threading.Thread(target=churn)
    thread.start()
    call()
    gc.collect()
    gc.disable()
    try:
        before = sys.getrefcount(None)
        go.set()
        deadline = time.monotonic() + seconds
        calls = 0
        while time.monotonic() < deadline:
            call()
            calls += 1
        stop.set()
        stopped.wait()
        after = sys.getrefcount(None)
    finally:
        stop.set()
        go.set()
        finish.set()
        thread.join()
        gc.enable()
    assert after == before, f"None's reference count went from {before} to {after} over {calls} calls"


# ---- PCG32: an independent pure-Python reference of the commons generator ----
#
# Every function takes the 64-bit state and returns (value, new_state), so a
# test can follow any number of streams. Float results are Python floats that
# hold float32 values exactly. logf and cosf come from the C math library,
# which the native generator calls too; sqrt and products are IEEE-exact.

PCG32_MULTIPLIER = 6364136223846793005
PCG32_INCREMENT = 1442695040888963407
_MASK64 = (1 << 64) - 1
_TWO_TO_MINUS_32 = 2.0**-32  # exactly the float32 constant 0x2F800000
_TWO_PI_OVER_2_32 = float(np.frombuffer(np.uint32(0x30C90FDB).tobytes(), dtype=np.float32)[0])


def _f32(x):
    """Rounds a Python float (or int) to the nearest float32, as a Python float."""
    return float(np.float32(x))


def _libm_f32(name, fallback):
    import ctypes
    import ctypes.util

    try:
        fn = getattr(ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6"), name)
    except (OSError, AttributeError):  # no C math library: correctly rounded instead
        return lambda x: _f32(fallback(x))
    fn.restype = ctypes.c_float
    fn.argtypes = [ctypes.c_float]
    return lambda x: float(fn(x))


_logf = _libm_f32("logf", math.log)
_cosf = _libm_f32("cosf", math.cos)


def pcg32_srand(seed):
    """The state that srand(seed) gives: start at 0, step, add the seed, step."""
    return ((seed + PCG32_INCREMENT) * PCG32_MULTIPLIER + PCG32_INCREMENT) & _MASK64


def pcg32_rand(state):
    """One step: (32-bit XSH-RR output of the old state, new state)."""
    new_state = (state * PCG32_MULTIPLIER + PCG32_INCREMENT) & _MASK64
    xorshifted = (((state >> 18) ^ state) >> 27) & 0xFFFFFFFF
    rot = state >> 59
    value = ((xorshifted >> rot) | (xorshifted << ((-rot) & 31))) & 0xFFFFFFFF
    return value, new_state


def pcg32_randint(n, state):
    """Lemire's unbiased draw in [0, n) (0 for n = 0): (value, new state)."""
    x, state = pcg32_rand(state)
    m = x * n
    low = m & 0xFFFFFFFF
    if low < n:
        threshold = ((1 << 32) - n) % n
        while low < threshold:
            x, state = pcg32_rand(state)
            m = x * n
            low = m & 0xFFFFFFFF
    return m >> 32, state


def pcg32_random_uniform(state):
    """float32(x) * 2^-32 in [0, 1]: (value, new state)."""
    x, state = pcg32_rand(state)
    return _f32(x) * _TWO_TO_MINUS_32, state


def pcg32_random_normal(state):
    """Cosine half of Box-Muller in float32, redrawing a zero u1: (value, new state)."""
    u1 = 0.0
    while u1 == 0.0:
        u1, state = pcg32_random_uniform(state)
    x2, state = pcg32_rand(state)
    r = _f32(math.sqrt(_f32(-2.0 * _logf(u1))))
    theta = _f32(_f32(x2) * _TWO_PI_OVER_2_32)
    return _f32(_cosf(theta) * r), state


class PCG32:
    """A stream with its own state: PCG32(seed).rand(), .randint(n), .uniform(), .normal()."""

    def __init__(self, seed=None, state=None):
        self.state = pcg32_srand(seed) if state is None else state

    def _take(self, fn, *args):
        value, self.state = fn(*args, self.state)
        return value

    def rand(self):
        return self._take(pcg32_rand)

    def randint(self, n):
        return self._take(pcg32_randint, n)

    def uniform(self):
        return self._take(pcg32_random_uniform)

    def normal(self):
        return self._take(pcg32_random_normal)
