"""csrops selector validation: check_bounds_only, check_bounds_and_negative_indices,
check_bounds_and_wrap_around, wrap_around. Oracles: NumPy expressions and a
short serial reference."""

import numpy as np
import pytest

from conftest import THREAD_COUNTS, load, run_python

SIGNED = [np.int32, np.int64]
UNSIGNED = [np.uint32, np.uint64]


@pytest.fixture
def csrops(level):
    return load(level, "csrops")


def serial_negative_reference(x, length):
    """(out_of_bounds, negative seen before the first out-of-bounds entry)."""
    negative = False
    for v in x.tolist():
        if v < -length or v >= length:
            return True, negative
        negative = negative or v < 0
    return False, negative


def serial_wrap_reference(x, length):
    x = x.copy()
    for i, v in enumerate(x.tolist()):
        if v < -length or v >= length:
            return True, x
        if v < 0:
            x[i] = v + length
    return False, x


def selectors(rng, dtype, n, length, bad_at=None, bad_value=None):
    lo = 0 if np.dtype(dtype).kind == "u" else -length
    x = rng.integers(lo, length, size=n).astype(dtype)
    if bad_at is not None:
        x[bad_at] = bad_value
    return x


# ---- worked vectors -------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", UNSIGNED)
@pytest.mark.parametrize("x, length, expected", [([0, 4, 5], 5, True), ([0, 4, 5], 6, False), ([0], 0, True), ([], 0, False)])
def test_check_bounds_only_vectors(csrops, dtype, x, length, expected):
    assert csrops.check_bounds_only(np.array(x, dtype), length, 0) is expected


@pytest.mark.parametrize("dtype", SIGNED)
@pytest.mark.parametrize(
    "x, expected",
    [([-5, 4], (False, True)), ([-6], (True, False)), ([-1, 7], (True, True)), ([7, -1], (True, False)), ([], (False, False))],
)
def test_check_bounds_and_negative_indices_vectors(csrops, dtype, x, expected):
    assert csrops.check_bounds_and_negative_indices(np.array(x, dtype), 5, 0) == expected


@pytest.mark.parametrize("dtype", SIGNED)
@pytest.mark.parametrize(
    "x, expected, after", [([-1, 2, -5], False, [4, 2, 0]), ([-1, 9, -2], True, [4, 9, -2]), ([], False, [])]
)
def test_check_bounds_and_wrap_around_vectors(csrops, dtype, x, expected, after):
    arr = np.array(x, dtype)
    assert csrops.check_bounds_and_wrap_around(arr, 5, 0) is expected
    np.testing.assert_array_equal(arr, np.array(after, dtype))


@pytest.mark.parametrize("dtype", SIGNED)
def test_wrap_around_vector(csrops, dtype):
    x = np.array([-7, -1, 3], dtype)
    assert csrops.wrap_around(x, 5, 0) is None
    np.testing.assert_array_equal(x, np.array([-2, 4, 3], dtype))


@pytest.mark.parametrize("dtype", SIGNED)
@pytest.mark.parametrize("length", [0, -3, np.iinfo(np.int32).min])
@pytest.mark.parametrize("num_threads", [0, 4])
def test_non_positive_length_puts_everything_out_of_bounds(csrops, dtype, length, num_threads):
    x = np.array([-1, 0, 1, 2], dtype)
    assert csrops.check_bounds_and_negative_indices(x, length, num_threads) == (True, False)
    before = x.copy()
    assert csrops.check_bounds_and_wrap_around(x, length, num_threads) is True
    np.testing.assert_array_equal(x, before)


def test_none_counts_as_empty(csrops):
    assert csrops.check_bounds_only(None, 5, 3) is False
    assert csrops.check_bounds_and_negative_indices(None, 5, 3) == (False, False)
    assert csrops.check_bounds_and_wrap_around(None, 5, 3) is False
    assert csrops.wrap_around(None, 5, 3) is None
    # A length that only the int64 member accepts chooses that member.
    assert csrops.check_bounds_and_negative_indices(None, 2**40, 0) == (False, False)
    assert csrops.wrap_around(None, -(2**40), 0) is None
    # A length that no member accepts raises the conversion error.
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        csrops.check_bounds_only(None, -1, 0)
    with pytest.raises(OverflowError):
        csrops.check_bounds_and_wrap_around(None, 2**70, 0)


# ---- against NumPy, every variant, serial and parallel ---------------------------------------


@pytest.mark.parametrize("dtype", UNSIGNED)
@pytest.mark.parametrize("bad_at", [None, 0, 4999, 15_000, 29_999])
def test_check_bounds_only_against_numpy(csrops, dtype, bad_at):
    rng = np.random.default_rng(1)
    length = 1000
    x = selectors(rng, dtype, 30_000, length, bad_at, length)
    expected = bool((x >= length).any())
    for t in THREAD_COUNTS:
        assert csrops.check_bounds_only(x, length, t) is expected
    # uint64 entries above 2^32 are compared in 64 bits
    if dtype == np.uint64:
        y = np.array([2**32 + 3], np.uint64)
        assert csrops.check_bounds_only(y, 5, 0) is True


@pytest.mark.parametrize("dtype", SIGNED)
@pytest.mark.parametrize("bad_at, bad_value", [(None, 0), (0, 1000), (12_345, -1001), (29_999, 5000)])
def test_check_bounds_and_negative_indices_against_reference(csrops, dtype, bad_at, bad_value):
    rng = np.random.default_rng(2)
    length = 1000
    x = selectors(rng, dtype, 30_000, length, bad_at, bad_value)
    expected = serial_negative_reference(x, length)
    assert csrops.check_bounds_and_negative_indices(x, length, 0) == expected
    assert csrops.check_bounds_and_negative_indices(x, length, 1) == expected
    for t in THREAD_COUNTS[2:]:
        got = csrops.check_bounds_and_negative_indices(x, length, t)
        if bad_at is None:
            assert got == (False, bool((x < 0).any()))
        else:
            assert got[0] is True


@pytest.mark.parametrize("dtype", SIGNED)
def test_negative_flag_ignores_out_of_bounds_negatives(csrops, dtype):
    x = np.array([3, 2, -9, -1], dtype)  # -9 is out of bounds, -1 follows it
    assert csrops.check_bounds_and_negative_indices(x, 5, 0) == (True, False)
    y = np.zeros(20_000, dtype)
    y[7] = -9
    for t in THREAD_COUNTS[2:]:
        assert csrops.check_bounds_and_negative_indices(y, 5, t) == (True, False)


@pytest.mark.parametrize("dtype", SIGNED)
@pytest.mark.parametrize("bad_at, bad_value", [(None, 0), (0, 1000), (12_345, -1001), (29_999, 5000)])
def test_check_bounds_and_wrap_around_against_reference(csrops, dtype, bad_at, bad_value):
    rng = np.random.default_rng(3)
    length = 1000
    x0 = selectors(rng, dtype, 30_000, length, bad_at, bad_value)
    expected, after = serial_wrap_reference(x0, length)
    for t in (0, 1):
        x = x0.copy()
        assert csrops.check_bounds_and_wrap_around(x, length, t) is expected
        np.testing.assert_array_equal(x, after)
    wrapped = np.where(x0 < 0, x0 + length, x0).astype(dtype)
    if bad_at is not None:
        wrapped[bad_at] = bad_value
    for t in THREAD_COUNTS[2:]:
        x = x0.copy()
        assert csrops.check_bounds_and_wrap_around(x, length, t) is expected
        if bad_at is None:
            np.testing.assert_array_equal(x, wrapped)
        else:
            # each entry either unchanged or wrapped, nothing else
            assert ((x == x0) | (x == wrapped)).all()


@pytest.mark.parametrize("dtype", SIGNED)
def test_wrap_around_against_numpy(csrops, dtype):
    rng = np.random.default_rng(4)
    info = np.iinfo(dtype)
    x0 = rng.integers(-3000, 3000, size=50_001).astype(dtype)
    x0[:4] = [info.min, info.max, -1, 0]
    length = 1000
    expected = np.where(x0 < 0, x0.astype(np.int64) + length, x0).astype(dtype)
    for t in THREAD_COUNTS:
        x = x0.copy()
        csrops.wrap_around(x, length, t)
        np.testing.assert_array_equal(x, expected)


# ---- arguments ------------------------------------------------------------------------------


def test_argument_errors(csrops):
    x = np.array([1, 2], np.int32)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        csrops.check_bounds_and_negative_indices(x, 2**31, 0)
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        csrops.check_bounds_only(x.astype(np.uint32), 2**32, 0)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        csrops.wrap_around(x, 5, -1)
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        csrops.wrap_around(x, 5, 2**32)
    with pytest.raises(TypeError, match="No matching signature found"):
        csrops.check_bounds_only(x, 5, 0)
    with pytest.raises(ValueError, match="read-only"):
        x.setflags(write=False)
        csrops.wrap_around(x, 5, 0)
    assert set(csrops.check_bounds_and_wrap_around.__signatures__) == {"int", "long long"}
    assert set(csrops.check_bounds_only.__signatures__) == {"unsigned int", "unsigned long long"}


def test_thread_limit(level):
    code = f"""
import numpy as np
from vexor.{level} import csrops
x = np.arange(-5000, 5000, dtype=np.int64)
y = x.copy()
csrops.wrap_around(y, 5000, 8)
assert (y == np.where(x < 0, x + 5000, x)).all()
assert csrops.check_bounds_and_negative_indices(x, 5000, 8) == (False, True)
x[-1] = 5000
assert csrops.check_bounds_and_negative_indices(x, 5000, 8)[0] is True
print("ok")
"""
    proc = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    assert proc.returncode == 0 and "ok" in proc.stdout, proc.stderr
