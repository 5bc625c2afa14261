"""groupstats: detection rates, fold changes, Pareto candidates and fronts.

The statistics are compared bit for bit with the same single-precision
formulas evaluated by NumPy (reciprocal of the cell count, then products and
one division); the Pareto front with brute-force references of its two rules
written here.
"""

import numpy as np
import pytest

from conftest import THREAD_COUNTS, assert_none_refcount_kept, load

F32 = np.float32


@pytest.fixture
def gs(level):
    return load(level, "groupstats")


# ---- references -------------------------------------------------------------------------------


def detection_reference(count, total, cells, total_cells, min_rate=None, min_fold=None):
    """Single-precision NumPy reference: rate = f32(count) * (1 / f32(n_c));
    fold = (rate * f32(N - n_c)) / f32(total - count), differences in uint32."""
    count = np.asarray(count, np.uint32)
    with np.errstate(all="ignore"):
        r = F32(1) / np.asarray(cells, np.uint32).astype(F32)
        rate = count.astype(F32) * r[:, None]
        background_cells = (np.uint32(total_cells) - np.asarray(cells, np.uint32)).astype(F32)
        background = (np.asarray(total, np.uint32)[None, :] - count).astype(F32)
        fold = (rate * background_cells[:, None]) / background
        if min_rate is None:
            return rate, fold
        flags = (rate >= F32(min_rate)) & (fold >= F32(min_fold))
    return rate, fold, flags


def same(a, b):
    """Bit-identical float32 arrays (NaNs included)."""
    return np.array_equal(np.asarray(a, F32).view(np.uint32), np.asarray(b, F32).view(np.uint32))


def front_serial_reference(rate, fold, flags):
    """Genes in order; a flagged gene is cleared by the first other gene that
    is flagged at that moment and at least as good on both statistics."""
    flags = np.array(flags, copy=True)
    C, G = rate.shape
    for c in range(C):
        for j in range(G):
            if not flags[c, j]:
                continue
            covers = ~(rate[c, j] > rate[c]) & ~(fold[c, j] > fold[c]) & (flags[c] != 0)
            covers[j] = False
            if covers.any():
                flags[c, j] = 0
    return flags


def front_parallel_reference(rate, fold, flags):
    """A flagged gene is cleared by any gene that covers it and comes later or
    differs in a statistic (a NaN pair counting as equal), flagged or not."""
    out = np.array(flags, copy=True)
    C, G = rate.shape
    k = np.arange(G)
    for c in range(C):
        for j in range(G):
            if not flags[c, j]:
                continue
            a, b, x, y = rate[c, j], fold[c, j], rate[c], fold[c]
            covers = ~(a > x) & ~(b > y)
            differ = (a < x) | (a > x) | (b < y) | (b > y)
            if (covers & ((k > j) | differ)).any():
                out[c, j] = 0
    return out


def front_definition(rate, fold, flags):
    """Flagged genes that no other gene beats (at least as good on both and
    better on one); of flagged genes with equal statistics the last stays."""
    out = np.zeros_like(flags)
    C, G = rate.shape
    for c in range(C):
        for j in np.flatnonzero(flags[c]):
            ge = (rate[c] >= rate[c, j]) & (fold[c] >= fold[c, j])
            better = ge & ((rate[c] > rate[c, j]) | (fold[c] > fold[c, j]))
            equal_later = ge & ~better & (np.arange(G) > j) & (flags[c] != 0)
            if not better.any() and not equal_later.any():
                out[c, j] = flags[c, j]
    return out


# ---- data -----------------------------------------------------------------------------------


def counts(C=7, G=60, seed=0, empty_type=True):
    """Per-type detection counts consistent with their totals; one cell type
    without cells, some genes detected in one type only or in none."""
    rng = np.random.default_rng(seed)
    cells = rng.integers(1, 400, C).astype(np.uint32)
    if empty_type:
        cells[2] = 0
    count = np.array([rng.integers(0, n + 1, G) for n in cells], np.uint32)
    count[:, 5] = 0  # detected nowhere
    count[:, 6] = 0
    count[C - 1, 6] = cells[C - 1]  # only in the last type, in all of its cells
    total = count.sum(axis=0).astype(np.uint32)
    return count, total, cells, int(cells.sum())


def outputs(C, G, fill=np.nan):
    return np.full((C, G), fill, F32), np.full((C, G), fill, F32), np.full((C, G), 7, np.uint8)


# ---- detection rates and fold changes -----------------------------------------------------------


@pytest.mark.parametrize("T", THREAD_COUNTS)
def test_statistics_against_numpy_reference(gs, T):
    count, total, cells, N = counts()
    ref_rate, ref_fold, ref_flags = detection_reference(count, total, cells, N, 0.05, 1.5)
    rate, fold, flags = outputs(*count.shape)
    assert gs.get_detection_rate(count, total, cells, N, rate, T) is None
    assert same(rate, ref_rate)
    rate, fold, flags = outputs(*count.shape)
    assert gs.get_detection_rate_and_fold_change(count, total, cells, N, rate, fold, T) is None
    assert same(rate, ref_rate) and same(fold, ref_fold)
    rate, fold, flags = outputs(*count.shape)
    assert gs.get_detection_rate_and_fold_change_and_pareto_candidates(
        count, total, cells, N, 0.05, 1.5, rate, fold, flags, T) is None
    assert same(rate, ref_rate) and same(fold, ref_fold)
    assert np.array_equal(flags, ref_flags.astype(np.uint8))


def test_special_cases(gs):
    """No cells in a type, zero background, every cell in one type, zero
    counts, counts above 2^24."""
    count = np.array([[0, 0, 0, 0, 0],      # type 0: no cells
                      [3, 0, 5, 2**25 + 1, 0],  # type 1
                      [0, 4, 0, 0, 0]], np.uint32)
    cells = np.array([0, 10, 6], np.uint32)
    total = np.array([3, 4, 5, 2**25 + 1, 0], np.uint32)
    rate, fold, flags = outputs(3, 5)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, 16, 0.0, 0.0, rate, fold,
                                                                flags, 2)
    assert np.isnan(rate[0]).all() and np.isnan(fold[0]).all() and not flags[0].any()
    # gene 0 only in type 1: infinite fold change, and a candidate
    assert rate[1, 0] == F32(3) * (F32(1) / F32(10)) and fold[1, 0] == np.inf and flags[1, 0] == 1
    # count 0 with background > 0: rate 0, fold 0; count 0 and background 0: NaN
    assert rate[1, 1] == 0 and fold[1, 1] == 0 and flags[1, 1] == 1
    assert rate[2, 0] == 0 and fold[2, 0] == 0
    assert np.isnan(fold[1, 4]) and flags[1, 4] == 0  # 0 * 6 / 0
    assert fold[1, 2] == np.inf and fold[1, 3] == np.inf
    ref_rate, ref_fold = detection_reference(count, total, cells, 16)
    assert same(rate, ref_rate) and same(fold, ref_fold)
    # every cell in one type: background cells 0 -> fold 0 or NaN
    count = np.array([[2, 0, 1]], np.uint32)
    rate, fold, flags = outputs(1, 3)
    gs.get_detection_rate_and_fold_change(count, np.array([2, 0, 3], np.uint32), np.array([5], np.uint32), 5,
                                          rate, fold, 0)
    assert np.isnan(fold[0, 0]) and np.isnan(fold[0, 1]) and fold[0, 2] == 0


@pytest.mark.parametrize("min_rate, min_fold, expect", [
    (np.nan, 0.0, 0), (0.0, np.nan, 0), (-1.0, -np.inf, None), (0.1 + 1e-12, 1.0, None)])
def test_thresholds(gs, min_rate, min_fold, expect):
    count, total, cells, N = counts(empty_type=False)
    rate, fold, flags = outputs(*count.shape)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, N, min_rate, min_fold, rate,
                                                                fold, flags, 3)
    if expect == 0:
        assert not flags.any()
    else:
        # compared after rounding to single precision, equality included
        ref = (rate >= F32(min_rate)) & (fold >= F32(min_fold))
        assert np.array_equal(flags, ref.astype(np.uint8))
    with pytest.raises(TypeError):
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, N, "x", 1.0, rate, fold,
                                                                    flags, 1)


def test_threshold_rounded_to_single_precision(gs):
    # 0.1 rounds up in float32; the rate 0.1f equals the rounded threshold
    count = np.array([[1, 1]], np.uint32)
    rate, fold, flags = outputs(1, 2)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, np.array([1, 2], np.uint32),
                                                                np.array([10], np.uint32), 20, 0.1, 0.0, rate, fold,
                                                                flags, 1)
    assert rate[0, 0] == F32(0.1) and flags[0, 0] == 1


@pytest.mark.parametrize("dtype", [bool, np.int8, np.uint8])
def test_one_byte_flag_types_and_empty_blocks(gs, dtype):
    count, total, cells, N = counts(C=3, G=9)
    rate, fold, _ = outputs(3, 9)
    flags = np.zeros((3, 9), dtype)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, N, 0.0, 0.0, rate, fold,
                                                                flags, 2)
    assert flags.dtype == dtype
    for T in (0, 1, 4):
        empty = np.zeros((0, 9), F32)
        gs.get_detection_rate(np.zeros((0, 9), np.uint32), total, np.zeros(0, np.uint32), N, empty, T)
        e2 = np.zeros((3, 0), F32)
        gs.get_detection_rate_and_fold_change(np.zeros((3, 0), np.uint32), np.zeros(0, np.uint32), cells, N, e2,
                                              e2.copy(), T)


def test_shapes_checked_before_any_write(gs):
    count, total, cells, N = counts(C=4, G=10)
    rate, fold, flags = outputs(4, 10, fill=5.0)
    bad = [
        dict(rate=np.zeros((4, 9), F32)),
        dict(fold=np.zeros((3, 10), F32)),
        dict(flags=np.zeros((4, 11), np.uint8)),
        dict(total=total[:9]),
        dict(total=np.append(total, 1).astype(np.uint32)),
        dict(cells=cells[:3]),
    ]
    for change in bad:
        kw = dict(rate=rate, fold=fold, flags=flags, total=total, cells=cells)
        kw.update(change)
        with pytest.raises(ValueError, match="has"):
            gs.get_detection_rate_and_fold_change_and_pareto_candidates(
                count, kw["total"], kw["cells"], N, 0.1, 1.0, kw["rate"], kw["fold"], kw["flags"], 2)
    assert (rate == 5).all() and (fold == 5).all() and (flags == 7).all()
    with pytest.raises(ValueError, match="total_detection_count has 9 entries"):
        gs.get_detection_rate(count, total[:9], cells, N, rate, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        gs.get_detection_rate(count, total, cells, -1, rate, 1)
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        gs.get_detection_rate_and_fold_change(count, total, cells, N, rate, fold, 2**32)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        gs.get_detection_rate(count.astype(np.int32), total, cells, N, rate, 1)
    with pytest.raises(ValueError, match="Buffer has wrong number of dimensions"):
        gs.get_detection_rate(count.ravel(), total, cells, N, rate, 1)
    assert (rate == 5).all()


def test_wrapping_differences(gs):
    """Counts above their totals wrap modulo 2^32: a huge background."""
    count = np.array([[5, 1]], np.uint32)
    rate, fold, _ = outputs(1, 2)
    gs.get_detection_rate_and_fold_change(count, np.array([3, 1], np.uint32), np.array([10], np.uint32), 4, rate,
                                          fold, 1)
    ref_rate, ref_fold = detection_reference(count, [3, 1], [10], 4)
    assert same(fold, ref_fold) and fold[0, 0] > 0


# ---- Pareto front ---------------------------------------------------------------------------------


def candidate_problem(seed, C=5, G=80, duplicates=True):
    count, total, cells, N = counts(C=C, G=G, seed=seed, empty_type=False)
    if duplicates:
        count[:, 10] = count[:, 11]
        total[10] = total[11]
        count[:, 20:23] = count[:, 30:33]
        total[20:23] = total[30:33]
    rate, fold, flags = outputs(C, G)
    return count, total, cells, N, rate, fold, flags


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("T", THREAD_COUNTS)
def test_front_of_candidates_against_brute_force(gs, seed, T):
    count, total, cells, N, rate, fold, flags = candidate_problem(seed)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, N, 0.05, 1.0, rate, fold,
                                                                flags, 2)
    candidates = flags.copy()
    assert candidates.any()
    gs.pareto_front(rate, fold, flags, T)
    assert np.array_equal(flags, front_definition(rate, fold, candidates))
    assert np.array_equal(flags, front_serial_reference(rate, fold, candidates))


def test_front_returns_none_with_the_lock_held(gs):
    rng = np.random.default_rng(4)
    rate, fold = rng.random((8, 3000), np.float32), rng.random((8, 3000), np.float32)
    candidates = (rng.random((8, 3000)) < 0.05).astype(np.uint8)
    assert_none_refcount_kept(lambda: gs.pareto_front(rate, fold, candidates.copy(), 2))


@pytest.mark.parametrize("seed", range(4))
def test_both_rules_on_arbitrary_masks(gs, seed):
    """Masks not closed under the statistics, with NaN, infinities and ties."""
    rng = np.random.default_rng(seed)
    C, G = 4, 70
    rate = rng.choice([0.1, 0.2, 0.3, 0.5, np.nan], size=(C, G)).astype(F32)
    fold = rng.choice([0.5, 1.0, 2.0, 4.0, np.inf, np.nan], size=(C, G)).astype(F32)
    flags = rng.choice(np.array([0, 1, 2], np.uint8), size=(C, G), p=[0.5, 0.3, 0.2])
    for T, ref in [(1, front_serial_reference), (0, front_parallel_reference), (2, front_parallel_reference),
                   (7, front_parallel_reference)]:
        got = flags.copy()
        gs.pareto_front(rate, fold, got, T)
        assert np.array_equal(got, ref(rate, fold, flags)), T


def test_front_edge_cases(gs):
    rate = np.array([[0.5, 0.5, 0.9, 0.1, 0.2, 0.2, 0.3]], F32)
    fold = np.array([[2.0, 2.0, 1.0, 9.0, 3.0, 3.0, 3.0]], F32)
    for T in (1, 3):
        # duplicates 0 and 1: the higher index stays, its byte value 2 kept;
        # 2 has the best rate, 3 the best fold change; 4 < 5 < 6 form a chain
        flags = np.array([[1, 2, 1, 1, 1, 1, 1]], np.uint8)
        gs.pareto_front(rate, fold, flags, T)
        assert flags.tolist() == [[0, 2, 1, 1, 0, 0, 1]]
    # a single flagged gene: kept on the serial path, dropped on the parallel
    # path when an unflagged gene covers it
    flags = np.array([[0, 0, 0, 0, 1, 0, 0]], np.uint8)
    one = flags.copy()
    gs.pareto_front(rate, fold, one, 1)
    assert one.tolist() == flags.tolist()
    gs.pareto_front(rate, fold, flags, 2)
    assert not flags.any()
    # +inf fold change with the highest rate covers every other gene
    rate2 = np.array([[0.9, 0.5, 0.8]], F32)
    fold2 = np.array([[np.inf, 3.0, 1e30]], F32)
    flags = np.ones((1, 3), bool)
    gs.pareto_front(rate2, fold2, flags, 0)
    assert flags.tolist() == [[True, False, False]]
    # empty blocks and a row without flags
    for T in (0, 1, 5):
        gs.pareto_front(np.zeros((0, 3), F32), np.zeros((0, 3), F32), np.zeros((0, 3), bool), T)
        gs.pareto_front(np.zeros((2, 0), F32), np.zeros((2, 0), F32), np.zeros((2, 0), bool), T)
        z = np.zeros((1, 7), np.uint8)
        gs.pareto_front(rate, fold, z, T)
        assert not z.any()


def test_front_argument_errors(gs):
    rate = np.ones((2, 3), F32)
    fold = np.ones((2, 3), F32)
    flags = np.ones((2, 3), np.uint8)
    ro = rate.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        gs.pareto_front(ro, fold, flags, 1)
    with pytest.raises(ValueError, match=r"fold_change has shape \(2, 2\) but detection_rate has shape \(2, 3\)"):
        gs.pareto_front(rate, fold[:, :2].copy(), flags, 1)
    with pytest.raises(ValueError, match="is_pareto has shape"):
        gs.pareto_front(rate, fold, np.ones((3, 3), np.uint8), 2)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        gs.pareto_front(rate, fold, np.ones((2, 3), np.int16), 2)
    with pytest.raises(TypeError):
        gs.pareto_front(rate, fold, flags)
    assert (flags == 1).all()
