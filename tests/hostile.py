"""Hostile-input sweep: calls that are valid but for one breakage.

A test module defines a generator `cases(mod, np)` yielding `Case`s for the
extension module `mod`, and a test that calls `run_sweep(__file__, level,
"<module>")` (`cases=` names another generator). `auto_cases` makes the
table for one valid call: every argument broken in turn. The cases run in a fresh interpreter, so a crash or a hang fails
the test (naming the call that was running) instead of taking pytest down.
Each case must raise one of the accepted exceptions (a clean ValueError,
TypeError or OverflowError by default) or, where `check` is given, return
normally with `check(result)` true (an unchanged valid result).
"""

import os
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

CLEAN = (ValueError, TypeError, OverflowError)

# num_threads values every sweep tries on a valid call.
HOSTILE_THREADS = (0, 2**31 - 1, 2**31, 2**32 - 1)


@dataclass
class Case:
    label: str
    call: Callable[[], Any]
    raises: tuple = CLEAN
    check: Optional[Callable[[Any], bool]] = None
    # Output arrays whose bytes must not change when the call raises.
    untouched: tuple = field(default_factory=tuple)


def unaligned(np, arr):
    """A C-contiguous copy of `arr` whose data starts one byte past an
    aligned address (as np.frombuffer(buf, offset=1) makes)."""
    arr = np.ascontiguousarray(arr)
    buf = np.zeros(arr.nbytes + 1, np.uint8)
    out = np.frombuffer(buf.data, dtype=arr.dtype, count=arr.size, offset=1).reshape(arr.shape)
    out[...] = arr
    return out


def readonly(np, arr):
    arr = np.array(arr, copy=True)
    arr.flags.writeable = False
    return arr


_RUNNER = r"""
import importlib, importlib.util, signal, sys, traceback
import numpy as np
# A case may stop a long call with SIGINT; if whatever started the suite
# ignored SIGINT (a background job, nohup), so would this interpreter.
signal.signal(signal.SIGINT, signal.default_int_handler)
spec = importlib.util.spec_from_file_location("_hostile_cases", sys.argv[1])
cases_module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cases_module)
mod = importlib.import_module(f"vexor.{sys.argv[2]}.{sys.argv[3]}")
for case in getattr(cases_module, sys.argv[4])(mod, np):
    print("START", case.label, flush=True)
    before = [bytes(np.ascontiguousarray(a).view(np.uint8)) for a in case.untouched]
    try:
        result = case.call()
    except case.raises as exc:
        text = str(exc)
        if not text:
            print("FAIL", case.label, f": {type(exc).__name__} without a message", flush=True)
        elif any(bytes(np.ascontiguousarray(a).view(np.uint8)) != b for a, b in zip(case.untouched, before)):
            print("FAIL", case.label, f": raised {type(exc).__name__} after writing an output", flush=True)
        else:
            print("OK", case.label, f"{type(exc).__name__}: {text[:200]}", flush=True)
        continue
    except BaseException as exc:
        print("FAIL", case.label, f": unexpected {type(exc).__name__}: {exc}", flush=True)
        continue
    if case.check is None:
        print("FAIL", case.label, f": returned {result!r} instead of raising", flush=True)
    elif not case.check(result):
        print("FAIL", case.label, f": returned {result!r}, which fails its check", flush=True)
    else:
        print("OK", case.label, "valid result", flush=True)
print("DONE", flush=True)
"""


def run_sweep(cases_file, level, module, timeout=300, env=None, cases="cases"):
    """Runs the cases that the function `cases` of `cases_file` yields
    against vexor.<level>.<module> in a
    fresh interpreter and fails with the offending case on a crash, a hang,
    a wrong exception or a changed output."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full_env.setdefault("OMP_NUM_THREADS", "4")
    if env:
        full_env.update(env)
    try:
        proc = subprocess.run([sys.executable, "-c", _RUNNER, os.path.abspath(cases_file), level, module, cases],
                              capture_output=True, text=True, env=full_env, timeout=timeout)
        out, err, code = proc.stdout, proc.stderr, proc.returncode
    except subprocess.TimeoutExpired as exc:
        out = exc.stdout.decode() if isinstance(exc.stdout, bytes) else (exc.stdout or "")
        started = [ln for ln in out.splitlines() if ln.startswith("START")]
        raise AssertionError(f"hang after {timeout} s in: {started[-1] if started else '(start-up)'}")
    lines = out.splitlines()
    fails = [ln for ln in lines if ln.startswith("FAIL")]
    if code != 0 or not lines or lines[-1] != "DONE":
        started = [ln for ln in lines if ln.startswith("START")]
        raise AssertionError(f"interpreter ended with code {code} in: {started[-1] if started else '(start-up)'}\n"
                             f"{err[-3000:]}")
    assert not fails, "\n".join(fails)
    assert any(ln.startswith("OK") for ln in lines), "the sweep ran no case"


def _array_variants(np, arr):
    """Broken forms of one array argument: (label, value)."""
    yield "None", None
    yield "empty", arr[:0]
    if arr.ndim >= 1 and arr.shape[0] > 1:
        yield "one short", arr[:-1]
    if arr.ndim == 1 and arr.size:
        yield "one long", np.concatenate([arr, arr[-1:]])
    if arr.size:
        yield "unaligned", unaligned(np, arr)
        yield "not contiguous", np.repeat(arr, 2, axis=0)[::2]
        yield "one more dimension", arr[np.newaxis]
    other = np.float64 if arr.dtype.kind in "iub" else np.int64
    if arr.dtype != other:
        yield "other element type", arr.astype(other)
    if arr.dtype.kind in "iu" and arr.size:
        for value, text in [(-1, "-1"), (np.iinfo(arr.dtype).max, "max")]:
            if arr.dtype.kind == "u" and value < 0:
                continue
            broken = arr.copy()
            broken.flat[arr.size // 2] = value
            yield f"an entry {text}", broken
    if arr.dtype.kind == "f" and arr.size:
        for value in (np.nan, np.inf, -1e38):
            broken = arr.copy()
            broken.flat[0] = value
            yield f"an entry {value}", broken


def auto_cases(np, name, fn, kwargs, threads_arg="num_threads"):
    """Every call that breaks one argument of the valid call fn(**kwargs):
    each must raise a clean error or return normally (a crash, a hang, or a
    sanitizer report fails the sweep). Arrays are copied for every call, so
    the cases do not share state."""

    def call_with(**changes):
        args = {k: (v.copy() if hasattr(v, "copy") and hasattr(v, "dtype") else v) for k, v in kwargs.items()}
        args.update(changes)
        return lambda: fn(**args)

    accept = lambda result: True  # noqa: E731
    yield Case(f"{name}: valid call", call_with(), check=accept)
    for key, value in kwargs.items():
        if isinstance(value, np.ndarray):
            for label, broken in _array_variants(np, value):
                yield Case(f"{name}: {key} {label}", call_with(**{key: broken}), check=accept)
        elif isinstance(value, (bool, np.bool_)):
            yield Case(f"{name}: {key} None", call_with(**{key: None}), check=accept)
        elif isinstance(value, (int, np.integer)):
            values = HOSTILE_THREADS if key == threads_arg else (-1, 2**31, 2**32 - 1, 2**63, -(2**63) - 1)
            for v in values:
                yield Case(f"{name}: {key}={v}", call_with(**{key: v}), check=accept)
        elif isinstance(value, (float, np.floating)):
            for v in (float("nan"), float("inf"), -float("inf"), -1e300):
                yield Case(f"{name}: {key}={v}", call_with(**{key: v}), check=accept)
