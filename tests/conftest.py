"""Shared fixtures: the instruction-set level of the modules under test, and
independent references used by several test files."""

import importlib
import os
import subprocess
import sys

import numpy as np
import pytest

LEVELS = ["x86_64_v3", "x86_64_v4"]


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


HAS_V4 = {"avx512f", "avx512vl", "avx512dq", "avx512bw"} <= _cpu_flags()


@pytest.fixture(params=LEVELS)
def level(request):
    """Each test that takes `level` runs once per instruction-set level; the
    x86_64_v4 build is skipped on a CPU without AVX-512 F/VL/DQ/BW."""
    if request.param == "x86_64_v4" and not HAS_V4:
        pytest.skip("CPU lacks AVX-512 F/VL/DQ/BW")
    return request.param


def load(level, module):
    return importlib.import_module(f"vexor.{level}.{module}")


@pytest.fixture
def commons(level):
    return load(level, "commons")


# Thread counts that must all give bit-identical results.
THREAD_COUNTS = [0, 1, 2, 3, 8, 1000]


def run_python(code, env=None):
    """Runs `code` in a fresh interpreter (same sys.path) and returns the
    completed process; used for import-time behaviour and OMP_THREAD_LIMIT."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=600)


def random_csr(rng, n_rows, n_cols, density, dtype=np.float32, index_dtype=np.int32):
    """A random CSR matrix as (data, indices, indptr) with sorted indices."""
    import scipy.sparse as sp

    m = sp.random(n_rows, n_cols, density=density, format="csr", random_state=rng, dtype=np.float64)
    m.data = np.ceil(m.data * 10)
    return (m.data.astype(dtype), m.indices.astype(index_dtype), m.indptr.astype(index_dtype))
