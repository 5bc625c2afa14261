"""The commons C-level function table: its keys and signature texts, the
importers' binder, SciPy BLAS binding at import, and every native entry (thread
work split, PCG32, heaps, norm, sgemm/sgemv wrappers, partial distances),
reached through the test-only `_capi_probe` module, which binds the table as an
importing module does."""

import heapq
import signal
import socket
import textwrap
import threading

import numpy as np
import pytest

from conftest import (
    LEVELS,
    PCG32,
    assert_none_refcount_kept,
    load,
    pcg32_rand,
    pcg32_random_normal,
    pcg32_random_uniform,
    pcg32_randint,
    pcg32_srand,
    run_python,
    skip_unless_v4,
)


@pytest.fixture
def probe(level):
    return load(level, "_capi_probe")


PLAIN = ["norm", "random_normal", "random_uniform", "srand", "rand", "randint", "sgemm", "sgemv",
         "partial_distances", "max_heap_pop", "max_heap_sort", "min_heap_pop", "min_heap_sort",
         "max_heap_replace_top", "min_heap_replace_top"]


def expected_keys(table):
    """The table's keys in insertion order; bin_count_nogil's slot is filled
    only in a build that has it."""
    split = lambda name: [f"__fuse_0__{name}", f"__fuse_1__{name}", f"{name}[int32]", f"{name}[int64]"]
    bin_count = ["__fuse_0__bin_count_nogil", "__fuse_1__bin_count_nogil", "__fuse_2__bin_count_nogil",
                 "__fuse_3__bin_count_nogil", "bin_count_nogil[int32]", "bin_count_nogil[int64]",
                 "bin_count_nogil[uint32]", "bin_count_nogil[uint64]"]
    keys = ["norm", "random_normal", "random_uniform", *split("get_thread_offset"), "srand", "rand", "randint"]
    if "bin_count_nogil[int32]" in table:
        keys += bin_count
    keys += [*split("get_thread_offsets"), "sgemm", "sgemv", "partial_distances", "max_heap_pop", "max_heap_sort",
             "min_heap_pop", "min_heap_sort", "max_heap_replace_top", "min_heap_replace_top"]
    return keys


def entry_name(key):
    return key.split("[")[0].split("__")[-1]


# ============================================================================
# The table and its binder
# ============================================================================


def test_table_keys_signatures_and_addresses(commons, probe):
    table = commons.c_function_table
    assert list(table) == expected_keys(table)
    for key, cap in table.items():
        assert probe.capsule_name(cap) == probe.signature(entry_name(key)), key
    for name in ("get_thread_offset", "get_thread_offsets"):
        addr = {k: probe.capsule_address(table[k]) for k in expected_keys(table) if entry_name(k) == name}
        assert addr[f"__fuse_0__{name}"] == addr[f"{name}[int32]"]
        assert addr[f"__fuse_1__{name}"] == addr[f"{name}[int64]"]
        # one text for both element types: only the key tells them apart
        assert addr[f"{name}[int32]"] != addr[f"{name}[int64]"]
    # entries with the same prototype share one text
    assert probe.signature("random_normal") == probe.signature("random_uniform")
    assert len({probe.signature(n) for n in ("max_heap_pop", "max_heap_sort", "min_heap_pop", "min_heap_sort")}) == 1
    assert probe.signature("max_heap_replace_top") == probe.signature("min_heap_replace_top")


def test_importer_binds_its_own_level(level, commons, probe):
    assert probe.commons_name == f"vexor.{level}.commons"
    table = commons.c_function_table
    bound = probe.bound()
    for key, address in bound.items():
        assert address == probe.capsule_address(table[key]), key


def test_python_level_imports(commons):
    assert commons.np is np
    assert commons.threading is threading
    assert commons.set_wakeup_fd is signal.set_wakeup_fd
    assert commons.socketpair is socket.socketpair


def test_scipy_signature_texts_match_scipy():
    import scipy.linalg.cython_blas as blas

    probe = load("x86_64_v3", "_capi_probe")
    assert probe.scipy_signatures() == (probe.capsule_name(blas.__pyx_capi__["sgemm"]),
                                         probe.capsule_name(blas.__pyx_capi__["sgemv"]))


def _wrong_signature(level, key, expected, got):
    return (f"C function vexor.{level}.commons.{key} has wrong signature "
            f"(expected {expected}, got {got})")


def test_binder_one_character_difference(level, commons, probe):
    table = dict(commons.c_function_table)
    sig = probe.signature("randint")
    other = sig.replace("uint32_t,", "int32_t,", 1)
    assert len(other) == len(sig) - 1
    table["randint"] = probe.capsule(probe.capsule_address(table["randint"]), other)
    with pytest.raises(TypeError) as e:
        probe.bind(table, f"vexor.{level}.commons", "randint")
    assert str(e.value) == _wrong_signature(level, "randint", sig, other)
    # the other entries still bind
    assert probe.bind(table, f"vexor.{level}.commons", "rand") == [probe.bound()["rand"]]


@pytest.mark.parametrize("name", ["get_thread_offset", "get_thread_offsets"])
def test_binder_index_keys_only(level, commons, probe, name):
    full = commons.c_function_table
    table = {k: v for k, v in full.items() if k.startswith("__fuse_")}
    got = probe.bind(table, f"vexor.{level}.commons", name)
    assert got == [probe.bound()[f"{name}[int32]"], probe.bound()[f"{name}[int64]"]]


def test_binder_wrong_typed_key_beside_correct_index_key(level, commons, probe):
    table = dict(commons.c_function_table)
    sig = probe.signature("get_thread_offset")
    bad = probe.signature("get_thread_offsets")
    table["get_thread_offset[int64]"] = probe.capsule(probe.capsule_address(table["__fuse_1__get_thread_offset"]), bad)
    with pytest.raises(TypeError) as e:
        probe.bind(table, f"vexor.{level}.commons", "get_thread_offset")
    assert str(e.value) == _wrong_signature(level, "get_thread_offset[int64]", sig, bad)


def test_binder_missing_keys(level, commons, probe):
    name = f"vexor.{level}.commons"
    full = commons.c_function_table
    table = {k: v for k, v in full.items() if k != "partial_distances"}
    with pytest.raises(ImportError) as e:
        probe.bind(table, name, "partial_distances")
    assert str(e.value) == f"{name} does not export expected C function partial_distances"
    # a missing typed key falls back to the index key ...
    table = {k: v for k, v in full.items() if k != "get_thread_offsets[int32]"}
    assert probe.bind(table, name, "get_thread_offsets")[0] == probe.bound()["get_thread_offsets[int32]"]
    # ... and fails only when the index key is missing too
    del table["__fuse_0__get_thread_offsets"]
    with pytest.raises(ImportError) as e:
        probe.bind(table, name, "get_thread_offsets")
    assert str(e.value) == f"{name} does not export expected C function __fuse_0__get_thread_offsets"


def test_binder_typed_keys_select_specialisation(probe):
    # bin_count_nogil's typed keys come in the order int32, int64, uint32,
    # uint64 but name specialisations 0, 2, 1, 3; the binder must map each
    # typed key to its own element type.
    sig = probe.signature("bin_count_nogil")
    addresses = [0x1000, 0x2000, 0x3000, 0x4000]  # never called
    table = {f"bin_count_nogil[{t}]": probe.capsule(a, sig)
             for t, a in zip(["int32", "uint32", "int64", "uint64"], addresses)}
    assert probe.bind(table, "m", "bin_count_nogil") == addresses
    table = {f"__fuse_{i}__bin_count_nogil": probe.capsule(a, sig) for i, a in enumerate(addresses)}
    assert probe.bind(table, "m", "bin_count_nogil") == addresses


def test_other_level_never_satisfies_an_importer(level):
    # With its own level's commons unavailable, an importer fails even when a
    # complete commons is loaded under the other level's name.
    other = [lv for lv in LEVELS if lv != level][0]
    code = textwrap.dedent(f"""
        import importlib.util, sys
        import vexor.{level}
        path = importlib.util.find_spec("vexor.{level}.commons").origin
        spec = importlib.util.spec_from_file_location("vexor.{other}.commons", path)
        mod = importlib.util.module_from_spec(spec)
        sys.modules["vexor.{other}.commons"] = mod
        spec.loader.exec_module(mod)
        assert "get_thread_offset[int32]" in mod.c_function_table
        sys.modules["vexor.{level}.commons"] = None
        try:
            import vexor.{level}._capi_probe
        except ImportError as e:
            print("ImportError:", e)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert f"ImportError: import of vexor.{level}.commons halted; None in sys.modules" in r.stdout
    # and a normal import loads only its own level
    r = run_python(f"import sys, vexor.{level}._capi_probe as p; print(p.commons_name, "
                   f"'vexor.{other}.commons' in sys.modules)")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [f"vexor.{level}.commons", "False"]


FAKE_BLAS = """
import sys, types, ctypes
import scipy.linalg.cython_blas as real
new = ctypes.pythonapi.PyCapsule_New
new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
get = ctypes.pythonapi.PyCapsule_GetPointer
get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
name = ctypes.pythonapi.PyCapsule_GetName
name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]
fake = types.ModuleType("scipy.linalg.cython_blas")
fake.__pyx_capi__ = dict(real.__pyx_capi__)
sys.modules["scipy.linalg.cython_blas"] = fake
"""


@pytest.mark.parametrize("change, error", [
    ("del fake.__pyx_capi__['sgemm'], fake.__pyx_capi__['sgemv']",
     "ImportError: scipy.linalg.cython_blas does not export expected C function sgemm"),
    ("del fake.__pyx_capi__['sgemv']",
     "ImportError: scipy.linalg.cython_blas does not export expected C function sgemv"),
    ("cap = fake.__pyx_capi__['dgemv']; KEEP = name(cap)\n"
     "fake.__pyx_capi__['sgemv'] = new(get(cap, KEEP), KEEP, None)",
     "TypeError: C function scipy.linalg.cython_blas.sgemv has wrong signature (expected {sgemv}, got {dgemv})"),
])
def test_blas_binding_failures(level, change, error):
    import scipy.linalg.cython_blas as blas

    probe = load("x86_64_v3", "_capi_probe")
    error = error.format(sgemv=probe.capsule_name(blas.__pyx_capi__["sgemv"]),
                         dgemv=probe.capsule_name(blas.__pyx_capi__["dgemv"]))
    # socket is blocked too: the BLAS binding runs before the Python-level imports
    code = FAKE_BLAS + change + f"\nsys.modules['socket'] = None\nimport vexor.{level}.commons\n"
    r = run_python(code)
    assert r.returncode != 0
    assert r.stderr.strip().splitlines()[-1] == error
    assert f"init vexor.{level}.commons" in r.stderr


# ============================================================================
# Thread work split
# ============================================================================

INDEX_TYPES = [np.int32, np.int64]


def split_reference(indptr, T):
    """Boundaries by np.searchsorted: the first position with indptr >= t * share, capped at rows."""
    indptr = np.asarray(indptr, dtype=np.int64)
    rows = len(indptr) - 1
    share = int(indptr[-1]) // T
    inner = [min(int(np.searchsorted(indptr, t * share, side="left")), rows) for t in range(1, T)]
    return [0, *inner, rows]


def all_ranges(probe, indptr, T):
    return [probe.get_thread_offset(indptr, t, T) for t in range(T)]


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("indptr, T, ranges", [
    ([0, 5, 7, 9], 1, [(0, 3)]),
    ([0, 0, 0, 0], 3, [(0, 0), (0, 0), (0, 3)]),
    ([0, 1, 1, 2], 3, [(0, 0), (0, 0), (0, 3)]),
    ([0, 1, 2, 3, 4], 2, [(0, 2), (2, 4)]),
    ([0, 10, 10, 10, 11], 2, [(0, 1), (1, 4)]),
    ([0, 0, 0, 6], 3, [(0, 3), (3, 3), (3, 3)]),
    ([100, 110, 120, 130], 2, [(0, 0), (0, 3)]),
    ([7], 4, [(0, 0)] * 4),
])
def test_thread_split_worked_vectors(probe, itype, indptr, T, ranges):
    a = np.array(indptr, dtype=itype)
    assert all_ranges(probe, a, T) == ranges
    offsets = np.full(T + 3, 99, dtype=np.uint32)
    probe.get_thread_offsets(a, offsets, T)
    assert offsets[: T + 1].tolist() == [r[0] for r in ranges] + [ranges[-1][1]]
    assert offsets[T + 1:].tolist() == [99, 99]


@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_thread_split_matches_searchsorted(probe, itype):
    rng = np.random.default_rng(3)
    cases = []
    for rows in (1, 2, 7, 50, 333):
        counts = rng.integers(0, 20, size=rows)
        counts[rng.random(rows) < 0.3] = 0
        if rows > 3:
            counts[rows // 2] = 5000  # one heavy item
        cases.append(np.concatenate([[0], np.cumsum(counts)]))
        cases.append(cases[-1][3:] if rows > 4 else cases[-1])  # a slice not starting at 0
    if itype is np.int64:
        cases.append(np.array([0, 3 << 33, 5 << 33, 9 << 33, 9 << 33, 12 << 33]))
    else:
        cases.append(np.array([0, 1 << 30, (1 << 31) - 2, (1 << 31) - 1]))
    for indptr in cases:
        a = indptr.astype(itype)
        for T in (1, 2, 3, 8, 1000):
            ref = split_reference(indptr, T)
            expected = list(zip(ref[:-1], ref[1:]))
            offsets = np.zeros(T + 1, dtype=np.uint32)
            probe.get_thread_offsets(a, offsets, T)
            assert offsets.tolist() == ref
            if T <= 8:
                assert all_ranges(probe, a, T) == expected
            team = np.zeros(2 * T, dtype=np.uint32)
            probe.get_thread_offset_in_team(a, team, T)
            assert team.reshape(-1, 2).tolist() == [list(r) for r in expected]


def test_split_in_team_returns_none_with_the_lock_held(probe):
    indptr = np.arange(0, 2_000_001, 2, dtype=np.int64)
    team = np.zeros(16, dtype=np.uint32)
    assert_none_refcount_kept(lambda: probe.get_thread_offset_in_team(indptr, team, 8))


def test_thread_split_under_thread_limit(level):
    code = textwrap.dedent(f"""
        import numpy as np
        import vexor.{level}._capi_probe as p
        indptr = np.cumsum(np.r_[0, np.arange(40) % 7]).astype(np.int64)
        team = np.zeros(16, dtype=np.uint32)
        p.get_thread_offset_in_team(indptr, team, 8)
        offsets = np.zeros(9, dtype=np.uint32)
        p.get_thread_offsets(indptr, offsets, 8)
        assert team.reshape(-1, 2)[:, 0].tolist() == offsets[:-1].tolist()
        assert team.reshape(-1, 2)[:, 1].tolist() == offsets[1:].tolist()
        print("ok")
    """)
    r = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


# ============================================================================
# PCG32
# ============================================================================


def state(value):
    return np.array([value], dtype=np.uint64)


def state_with_output(x):
    """A state whose next rand() is x: rotation 0 (top five bits clear), the
    xorshift solved bit by bit from the top."""
    s = 0
    for i in range(58, 26, -1):
        bit = (x >> (i - 27)) & 1
        if i + 18 <= 58:
            bit ^= (s >> (i + 18)) & 1
        s |= bit << i
    assert pcg32_rand(s)[0] == x
    return s


def test_pcg32_worked_values(probe):
    assert probe.srand(0) == 0x1A08EE1184BA6D32 == pcg32_srand(0)
    s = state(probe.srand(0))
    assert [probe.rand(s) for _ in range(3)] == [3894649422, 2055130073, 2315086854]


@pytest.mark.parametrize("seed", [1, 42, 2**32 + 7, 2**64 - 1])
def test_srand(probe, seed):
    assert probe.srand(seed) == pcg32_srand(seed) == (seed * 0x5851F42D4C957F2D + 0x1A08EE1184BA6D32) % 2**64


def test_randint_small_bounds(probe):
    for n in (0, 1):
        s = state(probe.srand(5))
        start = int(s[0])
        assert probe.randint(n, s) == 0
        assert int(s[0]) == pcg32_rand(start)[1]  # exactly one step


def draw_reference(fn, seed, count, *args):
    st = pcg32_srand(seed)
    out = []
    for _ in range(count):
        v, st = fn(*args, st)
        out.append(v)
    return out, st


@pytest.mark.parametrize("seed", [0, 123456789, 2**63 + 11])
@pytest.mark.parametrize("kind, args, dtype", [
    ("rand", (), np.uint32),
    ("randint", (10,), np.uint32),
    ("randint", (2**31 + 1,), np.uint32),  # rejection threshold 2^31 - 1: about a quarter of draws redrawn
    ("randint", (2**32 - 1,), np.uint32),
    ("uniform", (), np.float32),
    ("normal", (), np.float32),
])
def test_streams_match_reference(probe, seed, kind, args, dtype):
    count = 3000
    fn = {"rand": pcg32_rand, "randint": pcg32_randint, "uniform": pcg32_random_uniform,
          "normal": pcg32_random_normal}[kind]
    expected, end_state = draw_reference(fn, seed, count, *args)
    s = state(probe.srand(seed))
    out = np.zeros(count, dtype=dtype)
    getattr(probe, f"draw_{kind}")(*args, s, out)
    assert out.tolist() == expected
    assert int(s[0]) == end_state
    # the single-draw wrappers continue the same stream
    single = {"rand": probe.rand, "randint": probe.randint, "uniform": probe.random_uniform,
              "normal": probe.random_normal}[kind]
    assert single(*args, s) == fn(*args, end_state)[0]


def test_randint_rejects_and_redraws(probe):
    n = 2**31 + 1
    threshold = (2**32 - n) % n
    seed = next(sd for sd in range(1000) if (pcg32_rand(pcg32_srand(sd))[0] * n) % 2**32 < threshold)
    s = state(probe.srand(seed))
    value = probe.randint(n, s)
    ref_value, ref_state = pcg32_randint(n, pcg32_srand(seed))
    assert value == ref_value < n
    assert int(s[0]) != pcg32_rand(pcg32_srand(seed))[1]  # more than one step
    assert int(s[0]) == ref_state


@pytest.mark.parametrize("x, expected", [(0, 0.0), (1, 2.0**-32), (2**32 - 129, (2**32 - 256) * 2.0**-32),
                                         (2**32 - 128, 1.0), (2**32 - 1, 1.0)])
def test_random_uniform_ends(probe, x, expected):
    s = state(state_with_output(x))
    assert probe.random_uniform(s) == expected


def test_random_normal_redraws_zero(probe):
    start = state_with_output(0)
    s = state(start)
    value = probe.random_normal(s)
    expected, end = pcg32_random_normal(start)
    assert value == expected and np.isfinite(value)
    st = start
    for _ in range(3):  # the zero draw, its replacement, the angle
        st = pcg32_rand(st)[1]
    assert int(s[0]) == st == end


def test_random_distribution(probe):
    s = state(probe.srand(2024))
    u = np.zeros(40000, dtype=np.float32)
    probe.draw_uniform(s, u)
    assert u.min() >= 0 and u.max() <= 1 and abs(u.mean() - 0.5) < 0.01
    z = np.zeros(40000, dtype=np.float32)
    probe.draw_normal(s, z)
    assert np.isfinite(z).all() and np.abs(z).max() <= 6.67
    assert abs(z.mean()) < 0.03 and abs(z.std() - 1) < 0.03
    r = np.zeros(40000, dtype=np.uint32)
    probe.draw_randint(7, s, r)
    assert np.bincount(r, minlength=7).min() > 5000 and r.max() == 6


def test_same_stream_in_both_levels():
    skip_unless_v4()
    outs = []
    for lv in LEVELS:
        p = load(lv, "_capi_probe")
        s = state(p.srand(77))
        a, b = np.zeros(500, np.uint32), np.zeros(500, np.float32)
        p.draw_randint(1000, s, a)
        p.draw_normal(s, b)
        outs.append((a.tolist(), b.tolist(), int(s[0])))
    assert outs[0] == outs[1]


# ============================================================================
# Heaps
# ============================================================================


def sift_down_ref(idx, dist, size, i, d, is_max):
    """The placement rule written out: right child on equal child distances;
    the placed pair descends past an equal distance."""
    p = 0
    while True:
        l = 2 * p + 1
        if l >= size:
            break
        if is_max:
            c = l + 1 if l + 1 < size and not (dist[l] > dist[l + 1]) else l
            if d > dist[c]:
                break
        else:
            c = l + 1 if l + 1 < size and dist[l] >= dist[l + 1] else l
            if not (d >= dist[c]):
                break
        dist[p], idx[p] = dist[c], idx[c]
        p = c
    dist[p], idx[p] = d, i


def pop_ref(idx, dist, size, is_max):
    sift_down_ref(idx, dist, size, idx[size - 1], dist[size - 1], is_max)


def sort_ref(idx, dist, size, is_max):
    for m in range(size, 0, -1):
        d0, i0 = dist[0], idx[0]
        pop_ref(idx, dist, m, is_max)
        dist[m - 1], idx[m - 1] = d0, i0


def heap_arrays(distances, indices=None):
    d = np.array(distances, dtype=np.float32)
    i = np.arange(len(d), dtype=np.uint32) if indices is None else np.array(indices, dtype=np.uint32)
    return i, d


@pytest.mark.parametrize("fn, distances, indices, exp_d, exp_i", [
    ("max_heap_sort", [5, 3, 4], [0, 1, 2], [3, 4, 5], [1, 2, 0]),
    ("min_heap_sort", [1, 3, 2], [0, 1, 2], [3, 2, 1], [1, 2, 0]),
    ("max_heap_sort", [2, 2, 2], [7, 8, 9], [2, 2, 2], [8, 9, 7]),
    ("min_heap_sort", [2, 2, 2], [7, 8, 9], [2, 2, 2], [8, 9, 7]),
    ("max_heap_pop", [9, 5, 5], [0, 1, 2], [5, 5, 5], [2, 1, 2]),
    ("max_heap_pop", [4], [3], [4], [3]),
    ("min_heap_pop", [4], [3], [4], [3]),
    ("max_heap_sort", [4], [3], [4], [3]),
    ("min_heap_sort", [4], [3], [4], [3]),
])
def test_heap_worked_vectors(probe, fn, distances, indices, exp_d, exp_i):
    i, d = heap_arrays(distances, indices)
    getattr(probe, fn)(i, d, len(d))
    assert d.tolist() == exp_d and i.tolist() == exp_i


@pytest.mark.parametrize("fn", ["max_heap_replace_top", "min_heap_replace_top"])
@pytest.mark.parametrize("size", [0, 1])
def test_heap_replace_top_tiny(probe, fn, size):
    i, d = heap_arrays([8.0, 9.0], [1, 2])
    getattr(probe, fn)(i, d, 5, 3.5, size)
    assert d.tolist() == [3.5, 9.0] and i.tolist() == [5, 2]


def test_k_nearest_selection(probe):
    big = float(np.finfo(np.float32).max)
    i, d = heap_arrays([big] * 3, [0, 0, 0])
    for cand, dist in enumerate([5, 1, 4, 2, 3]):
        if dist < d[0]:
            probe.max_heap_replace_top(i, d, cand, dist, 3)
    assert d.tolist() == [3, 1, 2] and i.tolist() == [4, 1, 3]
    probe.max_heap_sort(i, d, 3)
    assert d.tolist() == [1, 2, 3] and i.tolist() == [1, 3, 4]


@pytest.mark.parametrize("is_max", [True, False])
def test_heaps_follow_tie_rules_and_heapq(probe, is_max):
    rng = np.random.default_rng(11 + is_max)
    kind = "max" if is_max else "min"
    sentinel = float(np.finfo(np.float32).max) * (1 if is_max else -1)
    for k in (1, 2, 3, 5, 8, 17):
        values = rng.integers(0, 6, size=200).astype(np.float32)  # many ties
        i, d = heap_arrays([sentinel] * k, [0] * k)
        ri, rd = i.tolist(), d.tolist()
        for cand, v in enumerate(values.tolist()):
            if (v < d[0]) if is_max else (v > d[0]):
                getattr(probe, f"{kind}_heap_replace_top")(i, d, cand, v, k)
                sift_down_ref(ri, rd, k, cand, v, is_max)
            assert i.tolist() == ri and d.tolist() == rd
        # heapq: the k smallest (largest) distances, each with its own index
        best = heapq.nsmallest(k, values.tolist()) if is_max else heapq.nlargest(k, values.tolist())
        assert sorted(d.tolist()) == sorted(best)
        assert all(values[c] == v for c, v in zip(i.tolist(), d.tolist()))
        getattr(probe, f"{kind}_heap_sort")(i, d, k)
        sort_ref(ri, rd, k, is_max)
        assert i.tolist() == ri and d.tolist() == rd
        assert d.tolist() == (sorted(best) if is_max else sorted(best, reverse=True))
        # pops from a heap built by heapq (negated for a max-heap): the root
        # leaves, positions 0 .. size - 2 stay a heap
        raw = rng.integers(0, 4, size=k).astype(float).tolist()
        keys = [-v for v in raw] if is_max else list(raw)
        heapq.heapify(keys)
        hd = [-v for v in keys] if is_max else keys
        hi = rng.permutation(k).tolist()
        heap_i, heap_d = heap_arrays(hd, hi)
        for size in range(k, 0, -1):
            getattr(probe, f"{kind}_heap_pop")(heap_i, heap_d, size)
            pop_ref(hi, hd, size, is_max)
            assert heap_i.tolist() == hi and heap_d.tolist() == hd
            for p in range(1, size - 1):
                parent = heap_d[(p - 1) // 2]
                assert parent >= heap_d[p] if is_max else parent <= heap_d[p]


# ============================================================================
# Dense products and distances
# ============================================================================


@pytest.mark.parametrize("n", [0, 1, 2, 31, 32, 33, 100, 1000, 100003])
def test_norm(probe, n):
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    expected = np.sqrt(np.sum(x.astype(np.float64) ** 2))
    assert probe.norm(x) == pytest.approx(expected, rel=2e-6, abs=0)


def test_norm_worked_values(probe):
    assert probe.norm(np.array([3, 4], np.float32)) == 5.0
    assert probe.norm(np.zeros(0, np.float32)) == 0.0
    assert probe.norm(np.array([1e20, 1.0], np.float32)) == np.inf  # no scaling


def test_partial_distances_worked(probe):
    X = np.array([[1, 0]], np.float32)
    Y = np.array([[1, 0], [0, 2]], np.float32)
    D = np.full(3, 7, np.float32)
    probe.partial_distances(X.ravel(), Y.ravel(), np.array([1, 4], np.float32), D, 1, 2, 3, 2)
    assert D.tolist() == [-1, 4, 7]


@pytest.mark.parametrize("rx, ry", [(0, 3), (3, 0), (0, 0)])
def test_partial_distances_empty_writes_nothing(probe, rx, ry):
    X = np.ones(max(rx, 1) * 4, np.float32)
    Y = np.ones(max(ry, 1) * 4, np.float32)
    D = np.full(16, 7, np.float32)
    probe.partial_distances(X, Y, np.ones(max(ry, 1), np.float32), D, rx, ry, 4, 4)
    assert (D == 7).all()


@pytest.mark.parametrize("rx, ry, dims, stride", [(1, 1, 1, 1), (5, 7, 3, 7), (40, 13, 50, 16), (200, 64, 32, 64)])
def test_partial_distances_random(probe, rx, ry, dims, stride):
    rng = np.random.default_rng(rx * ry)
    X = rng.standard_normal((rx, dims)).astype(np.float32)
    Y = rng.standard_normal((ry, dims)).astype(np.float32)
    yn = (Y.astype(np.float64) ** 2).sum(1).astype(np.float32)
    D = np.full((rx, stride), 7, np.float32)
    probe.partial_distances(X.ravel(), Y.ravel(), yn, D.ravel(), rx, ry, stride, dims)
    expected = yn.astype(np.float64)[None, :] - 2 * X.astype(np.float64) @ Y.astype(np.float64).T
    np.testing.assert_allclose(D[:, :ry], expected, rtol=1e-5, atol=1e-4 * dims)
    assert (D[:, ry:] == 7).all()
    # for each row the order of the Y rows is the one of true squared distances
    true = ((X[:, None, :].astype(np.float64) - Y[None].astype(np.float64)) ** 2).sum(-1)
    np.testing.assert_allclose(D[:, :ry] + (X.astype(np.float64) ** 2).sum(1)[:, None], true, rtol=1e-4,
                               atol=1e-4 * dims)


def test_partial_distances_illegal_stride_keeps_prefill(probe, capfd):
    X = np.ones(4, np.float32)
    Y = np.ones(6, np.float32)
    D = np.full(8, 7, np.float32)
    probe.partial_distances(X, Y, np.array([1, 4, 5], np.float32), D, 2, 3, 2, 2)
    # rows overlap (stride 2 < 3 columns) and BLAS refuses ldc < m
    assert D.tolist() == [1, 4, 1, 4, 5, 7, 7, 7]
    # BLAS's own error routine names the offending parameter (ldc, the 13th)
    captured = capfd.readouterr()
    assert "parameter number 13" in captured.out + captured.err


def col_major(a):
    """A column-major buffer (flat, F order) of a 2-D array."""
    return np.asfortranarray(a).ravel(order="F")


@pytest.mark.parametrize("transa", ["N", "T"])
@pytest.mark.parametrize("transb", ["N", "t"])
def test_sgemm(probe, transa, transb):
    rng = np.random.default_rng(ord(transa) + ord(transb))
    m, n, k, pad = 7, 5, 9, 3
    A = rng.standard_normal((m, k) if transa == "N" else (k, m)).astype(np.float32)
    B = rng.standard_normal((k, n) if transb == "N" else (n, k)).astype(np.float32)
    C = rng.standard_normal((m, n)).astype(np.float32)
    # leading dimensions larger than the row counts: pad each column
    a = col_major(np.vstack([A, np.full((pad, A.shape[1]), np.nan, np.float32)]))
    b = col_major(np.vstack([B, np.full((pad, B.shape[1]), np.nan, np.float32)]))
    c = col_major(np.vstack([C, np.full((pad, n), -5, np.float32)]))
    probe.sgemm(transa, transb, m, n, k, 1.5, a, A.shape[0] + pad, b, B.shape[0] + pad, -0.5, c, m + pad)
    opA = A if transa == "N" else A.T
    opB = B if transb == "N" else B.T
    expected = 1.5 * opA.astype(np.float64) @ opB.astype(np.float64) - 0.5 * C
    got = c.reshape(n, m + pad).T
    np.testing.assert_allclose(got[:m], expected, rtol=1e-5, atol=1e-5)
    assert (got[m:] == -5).all()


def test_sgemm_row_major_product(probe):
    # C = A B with row-major A (r x k), B (k x c): operands B, A with 'N', 'N'.
    rng = np.random.default_rng(5)
    r, k, c = 6, 4, 3
    A = rng.standard_normal((r, k)).astype(np.float32)
    B = rng.standard_normal((k, c)).astype(np.float32)
    C = np.zeros((r, c), np.float32)
    probe.sgemm("N", "N", c, r, k, 1.0, B.ravel(), c, A.ravel(), k, 0.0, C.ravel(), c)
    np.testing.assert_allclose(C, A.astype(np.float64) @ B, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("trans, incx, incy", [("N", 1, 1), ("T", 1, 1), ("N", 2, 3), ("T", -1, 2)])
def test_sgemv(probe, trans, incx, incy):
    rng = np.random.default_rng(abs(incx) * 7 + incy)
    m, n = 8, 5
    A = rng.standard_normal((m, n)).astype(np.float32)
    lx, ly = (n, m) if trans == "N" else (m, n)
    x = rng.standard_normal(1 + (lx - 1) * abs(incx)).astype(np.float32)
    y = rng.standard_normal(1 + (ly - 1) * abs(incy)).astype(np.float32)
    xv = x[::incx]  # a negative increment walks x from its end, as BLAS does
    yv = y[::incy].astype(np.float64)
    op = A if trans == "N" else A.T
    expected = 2.0 * op.astype(np.float64) @ xv + 0.25 * yv
    y_before = y.copy()
    probe.sgemv(trans, m, n, 2.0, col_major(A), m, x, incx, 0.25, y, incy)
    np.testing.assert_allclose(y[::incy], expected, rtol=1e-5, atol=1e-5)
    untouched = np.ones(len(y), bool)
    untouched[::incy] = False
    assert (y[untouched] == y_before[untouched]).all()
