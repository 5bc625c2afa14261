"""harmonize: harmony (parallel, chunked) and harmony_original (serial)
against a float64 NumPy reference, their messages, thread independence,
the guarded degenerate cases, and the batch mixing they achieve next to
harmonypy."""

import re

import numpy as np
import pytest

import _harmonize_ref as ref
from conftest import assert_same_bytes_under_thread_limit, load

F = np.float32


@pytest.fixture
def hm(level):
    return load(level, "harmonize")


def blobs(n=1200, d=12, types=4, batches=3, seed=0, shift=2.0):
    """Cell types as Gaussian blobs, each batch shifted as a whole."""
    rng = np.random.default_rng(seed)
    t = rng.integers(0, types, n)
    b = rng.integers(0, batches, n).astype(np.uint32)
    centres = rng.normal(0, 4, (types, d))
    shifts = rng.normal(0, shift, (batches, d))
    PCs = (centres[t] + shifts[b] + rng.normal(0, 1, (n, d))).astype(F)
    return PCs, t, b


def start(PCs, K, seed=1):
    """Unit rows of the components and K of them as starting centroids."""
    Z = (PCs / np.linalg.norm(PCs, axis=1, keepdims=True)).astype(F)
    Y = Z[np.random.default_rng(seed).choice(len(Z), K, replace=False)].copy()
    return Z, Y


DEFAULTS = dict(max_iterations=1, max_clustering_iterations=1, block_proportion=0.05, tolerance=1e30,
                early_stopping=False, clustering_tolerance=1e-5, theta=2.0, tau=0.0, alpha=0.2, sigma=0.1,
                chunk_size=64, seed=7, verbose=False)


def call(hm, PCs, Z, Y, labels, B, serial=False, num_threads=2, **kw):
    """Runs one twin on copies; returns (Z, Y, R)."""
    Z, Y = Z.copy(), Y.copy()
    R = np.full((len(Z), len(Y)), -1, F)
    args = dict(DEFAULTS, **kw)
    if serial:
        hm.harmony_original(PCs, Z, Y, R, labels, B, **args)
    else:
        hm.harmony(PCs, Z, Y, R, labels, B, **args, num_threads=num_threads)
    return Z, Y, R


# ---------------------------------------------------------------------------
# Worked values of the set-up
# ---------------------------------------------------------------------------

def test_reference_worked_values():
    tb = ref.theta_batch(2.0, 5.0, [100, 1000, 0], 100)
    np.testing.assert_allclose(tb, [0.6594, 1.9634, 0.0], atol=1e-4)
    assert [ref.block_size(1000, 0.05), ref.block_size(1001, 0.05), ref.block_size(7, 0.5)] == [50, 51, 4]
    assert [ref.chunks_per_block(50, 1000), ref.chunks_per_block(50, 16)] == [1, 4]
    # The arrowhead inverse: one batch, O = 4, E = 2, alpha = 1.
    inv = ref.closed_form_inverse(np.array([4.0]), np.array([2.0]), [10], 1.0)
    np.testing.assert_allclose(inv, [[0.5, -0.5], [-0.5, 0.75]])
    np.testing.assert_allclose(inv, np.linalg.inv([[6.0, 4.0], [4.0, 4.0]]))
    assert ref.cell_order(3, 1).tolist() == [0]


# ---------------------------------------------------------------------------
# Against the float64 reference
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("serial", [False, True])
@pytest.mark.parametrize("tau", [0.0, 5.0])
def test_initial_stage_matches_reference(hm, capsys, serial, tau):
    PCs, _, labels = blobs(n=700, seed=3)
    Z, Y = start(PCs, 9)
    Y *= F(1.5)  # the first assignment uses Y as passed
    st = ref.State(PCs, Z, Y, labels, 3, tau=tau)
    objective = st.initial()[0]
    Zo, Yo, Ro = call(hm, PCs, Z, Y, labels, 3, serial=serial, max_iterations=0, verbose=True, tau=tau)
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "Failed to converge after 0 iterations"
    m = re.fullmatch(r"Initialization is complete: objective = (-?\d+\.\d\d)", lines[0])
    assert m and abs(float(m.group(1)) - objective) < 0.01 + 1e-5 * abs(objective)
    np.testing.assert_allclose(Ro, st.R, rtol=2e-5, atol=1e-7)
    np.testing.assert_allclose(Ro.sum(axis=1), 1, rtol=1e-5)
    np.testing.assert_allclose(Yo, st.Y, rtol=1e-5, atol=1e-7)
    assert Zo.tobytes() == Z.tobytes()


@pytest.mark.parametrize("serial,chunk,n,bp", [
    (False, 16, 1001, 0.05),   # blocks of 51 cells in 4 chunks: chunk-local discount
    (False, 700, 700, 0.1),    # a single chunk per block
    (True, 16, 1001, 0.05),    # whole-block discount
    (True, 3, 7 * 40, 0.5),    # two blocks
])
def test_clustering_round_and_correction_match_reference(hm, capsys, serial, chunk, n, bp):
    PCs, _, labels = blobs(n=n, seed=n)
    Z, Y = start(PCs, 6)
    st = ref.State(PCs, Z, Y, labels, 3, alpha=0.2)
    st.initial()
    order = ref.cell_order(DEFAULTS["seed"], n)
    st.clustering_round(order, ref.block_size(n, bp), None if serial else chunk)
    objective = st.objective()
    expected_Z = st.correction()
    Zo, Yo, Ro = call(hm, PCs, Z, Y, labels, 3, serial=serial, chunk_size=chunk, block_proportion=bp,
                      verbose=True, num_threads=3)
    np.testing.assert_allclose(Yo, st.Y, rtol=1e-4, atol=2e-6)
    np.testing.assert_allclose(Ro, st.R, rtol=2e-4, atol=1e-6)
    np.testing.assert_allclose(Zo, expected_Z, rtol=1e-3, atol=2e-4 * np.abs(expected_Z).max())
    lines = capsys.readouterr().out.splitlines()
    m = re.fullmatch(r"Completed 1 of 1 iteration: objective = (-?\d+\.\d\d) \(k-means error = (-?\d+\.\d\d), "
                     r"entropy term = (-?\d+\.\d\d), diversity penalty = (-?\d+\.\d\d)\)", lines[1])
    assert m, lines
    got = [float(g) for g in m.groups()]
    np.testing.assert_allclose(got, objective, atol=0.011, rtol=1e-4)
    assert lines[2] == "Reached convergence after 1 iteration"


def test_discount_forms_differ_and_agree(hm):
    """Several chunks per block: harmony's chunk-local discount differs from
    the serial twin's whole-block discount; one chunk per block agrees."""
    PCs, _, labels = blobs(n=900, seed=4)
    Z, Y = start(PCs, 8)
    kw = dict(max_iterations=3, max_clustering_iterations=4, tolerance=-1.0, block_proportion=0.05)
    for chunk, same in [(45, True), (900, True), (8, False)]:
        p = call(hm, PCs, Z, Y, labels, 3, chunk_size=chunk, **kw)
        s = call(hm, PCs, Z, Y, labels, 3, serial=True, chunk_size=chunk, **kw)
        close = all(np.allclose(a, b, rtol=1e-3, atol=1e-4) for a, b in zip(p, s))
        assert close == same, chunk


def test_harmony_does_not_depend_on_thread_count(hm):
    PCs, _, labels = blobs(n=1500, seed=5)
    Z, Y = start(PCs, 10)
    kw = dict(max_iterations=3, max_clustering_iterations=3, tolerance=-1.0, early_stopping=True,
              chunk_size=50)
    first = b"".join(a.tobytes() for a in call(hm, PCs, Z, Y, labels, 3, num_threads=1, **kw))
    for T in (2, 3, 8, 1000, 2**32 - 1):
        assert b"".join(a.tobytes() for a in call(hm, PCs, Z, Y, labels, 3, num_threads=T, **kw)) == first


def test_harmony_under_thread_limit():
    assert_same_bytes_under_thread_limit("""
import importlib
import numpy as np
hm = importlib.import_module("vexor.x86_64_v3.harmonize")
rng = np.random.default_rng(0)
PCs = rng.normal(size=(3000, 10)).astype(np.float32)
PCs[:1500] += 2
labels = (np.arange(3000) % 3).astype(np.uint32)
Z0 = (PCs / np.linalg.norm(PCs, axis=1, keepdims=True)).astype(np.float32)
Y0 = Z0[:12].copy()
def run(T):
    Z, Y, R = Z0.copy(), Y0.copy(), np.empty((3000, 12), np.float32)
    hm.harmony(PCs, Z, Y, R, labels, 3, 2, 3, 0.05, -1.0, False, 1e-5, 2.0, 0.0, 0.1, 0.1, 40, 3, False, T)
    return Z.tobytes() + Y.tobytes() + R.tobytes()
""", thread_counts=(2, 8))


# ---------------------------------------------------------------------------
# Messages and the outer loop
# ---------------------------------------------------------------------------

def lines_of(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("serial", [False, True])
def test_progress_lines(hm, capsys, serial):
    PCs, _, labels = blobs(n=300, seed=6)
    Z, Y = start(PCs, 5)
    metrics = (r"objective = -?\d+\.\d\d \(k-means error = -?\d+\.\d\d, entropy term = -?\d+\.\d\d, "
               r"diversity penalty = -?\d+\.\d\d\)")
    call(hm, PCs, Z, Y, labels, 3, serial=serial, verbose=True, max_iterations=2, tolerance=-1.0,
         early_stopping=True, max_clustering_iterations=2)
    out = lines_of(capsys)
    patterns = [r"Initialization is complete: objective = -?\d+\.\d\d",
                "Clustering iteration 1: " + metrics, "Clustering iteration 2: " + metrics,
                "Completed 1 of 2 iterations: " + metrics,
                "Clustering iteration 1: " + metrics, "Clustering iteration 2: " + metrics,
                "Completed 2 of 2 iterations: " + metrics, "Failed to converge after 2 iterations"]
    assert len(out) == len(patterns)
    for line, pat in zip(out, patterns):
        assert re.fullmatch(pat, line), (line, pat)
    # An unbounded run counts without "of"; convergence ends it unnormalised.
    Zc, _, _ = call(hm, PCs, Z, Y, labels, 3, serial=serial, verbose=True, max_iterations=2147483647,
                    tolerance=1e30)
    out = lines_of(capsys)
    assert re.fullmatch("Completed 1 iteration: " + metrics, out[1])
    assert out[2] == "Reached convergence after 1 iteration"
    assert not np.allclose(np.linalg.norm(Zc, axis=1), 1, rtol=1e-3)
    # max_iterations = 1 without convergence: rows normalised.
    Zn, _, _ = call(hm, PCs, Z, Y, labels, 3, serial=serial, verbose=True, max_iterations=1, tolerance=-1.0)
    out = lines_of(capsys)
    assert re.fullmatch("Completed 1 of 1 iteration: " + metrics, out[1])
    assert out[2] == "Failed to converge after 1 iteration"
    np.testing.assert_allclose(np.linalg.norm(Zn, axis=1), 1, rtol=1e-5)
    np.testing.assert_allclose(Zn, Zc / np.linalg.norm(Zc, axis=1, keepdims=True), rtol=1e-5, atol=1e-6)
    # Quiet runs print nothing.
    call(hm, PCs, Z, Y, labels, 3, serial=serial, max_iterations=2, tolerance=-1.0, early_stopping=True)
    assert capsys.readouterr().out == ""


def test_early_stopping_window(hm, capsys):
    """Early stopping ends the clustering loop once the objective settles,
    never before the fourth iteration."""
    PCs, _, labels = blobs(n=600, seed=8)
    Z, Y = start(PCs, 6)
    call(hm, PCs, Z, Y, labels, 3, verbose=True, early_stopping=True, max_clustering_iterations=50,
         clustering_tolerance=1e-3)
    clustering = [ln for ln in lines_of(capsys) if ln.startswith("Clustering iteration")]
    assert 4 <= len(clustering) < 50
    objectives = [float(re.search(r"objective = (-?\d+\.\d\d)", ln).group(1)) for ln in clustering]
    # It went on while the objective fell by at least the tolerance (within printing precision).
    for i in range(3, len(objectives) - 1):
        assert objectives[i - 3] - objectives[i] >= 1e-3 * abs(sum(objectives[i - 3:i])) - 0.05


# ---------------------------------------------------------------------------
# Degenerate cases that are guarded
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("serial", [False, True])
def test_batches_without_cells_take_no_part(hm, serial):
    PCs, _, labels = blobs(n=600, seed=9)
    labels = np.where(labels == 1, 3, labels).astype(np.uint32)  # batch 1 unused, batch 4 beyond the labels
    Z, Y = start(PCs, 6)
    st = ref.State(PCs, Z, Y, labels, 5)
    st.initial()
    st.clustering_round(ref.cell_order(7, 600), ref.block_size(600, 0.05), None if serial else 64)
    expected = st.correction()
    Zo, _, _ = call(hm, PCs, Z, Y, labels, 5, serial=serial, num_threads=4)
    assert np.isfinite(Zo).all()
    np.testing.assert_allclose(Zo, expected, rtol=1e-3, atol=2e-4 * np.abs(expected).max())


@pytest.mark.parametrize("serial", [False, True])
def test_cluster_without_mass_gives_no_correction(hm, capsys, serial):
    """A centroid opposite every cell: with no clustering iteration its
    cluster keeps no mass, every batch is excluded there, and the cluster
    adds nothing. The loop then tests the initial objective against itself."""
    PCs, _, labels = blobs(n=400, seed=10)
    PCs[:, 0] = np.abs(PCs[:, 0]) + 20
    Z, Y = start(PCs, 4)
    Y[3] = -Z.mean(axis=0)
    st = ref.State(PCs, Z, Y, labels, 3, sigma=0.05)
    initial = st.initial()
    expected = st.correction()
    assert np.all(st.O[:, 3] < 1e-5)
    Zo, _, Ro = call(hm, PCs, Z, Y, labels, 3, serial=serial, sigma=0.05, max_clustering_iterations=0,
                     max_iterations=3, tolerance=1e-4, verbose=True)
    assert np.isfinite(Zo).all()
    np.testing.assert_allclose(Zo, expected, rtol=1e-3, atol=2e-4 * np.abs(expected).max())
    out = lines_of(capsys)
    init = float(out[0].rsplit(" ", 1)[1])
    assert abs(init - initial[0]) < 0.02
    assert out[1].startswith(f"Completed 1 of 3 iterations: objective = {out[0].rsplit(' ', 1)[1]} ")
    assert out[2] == "Reached convergence after 1 iteration"


@pytest.mark.parametrize("serial", [False, True])
def test_zero_assignments_add_nothing_to_the_entropy(hm, capsys, serial):
    """With a small sigma some assignments underflow to exactly 0: the
    objective stays finite (0 log 0 = 0)."""
    rng = np.random.default_rng(11)
    side = rng.choice([-1.0, 1.0], 400)
    PCs = (rng.normal(0, 0.05, (400, 5)) + np.outer(side, [1, 0, 0, 0, 0])).astype(F)
    labels = rng.integers(0, 3, 400).astype(np.uint32)
    Z, _ = start(PCs, 2)
    Y = np.array([[1, 0, 0, 0, 0], [-1, 0, 0, 0, 0], [0, 1, 0, 0, 0]], F)
    st = ref.State(PCs, Z, Y, labels, 3, sigma=0.01)
    objective = st.initial()[0]
    _, _, Ro = call(hm, PCs, Z, Y, labels, 3, serial=serial, sigma=0.01, max_iterations=0, verbose=True)
    assert (Ro == 0).any()
    printed = float(lines_of(capsys)[0].rsplit(" ", 1)[1])
    assert np.isfinite(printed) and abs(printed - objective) < 0.02 + 1e-5 * abs(objective)


@pytest.mark.parametrize("serial", [False, True])
def test_non_finite_objective_is_an_error(hm, capsys, serial):
    PCs, _, labels = blobs(n=300, seed=12)
    Z, Y = start(PCs, 5)
    with pytest.raises(ValueError, match="objective is no longer finite.*larger sigma"):
        call(hm, PCs, Z, Y, labels, 3, serial=serial, sigma=1e-3, max_iterations=5, verbose=True)
    out = lines_of(capsys)
    assert not any(ln.startswith("Reached convergence") for ln in out)


def invalid_calls():
    PCs, _, labels = blobs(n=50, d=4, seed=13)
    Z, Y = start(PCs, 3)
    R = np.empty((50, 3), F)
    good = dict(PCs=PCs, Z=Z, Y=Y, R=R, batch_labels=labels, num_batches=3)
    yield "num_threads must be at least 1", dict(good, num_threads=0)
    yield "num_batches must be at least 1", dict(good, num_batches=0)
    yield "Z has no rows", dict(good, Z=np.empty((0, 4), F), PCs=np.empty((0, 4), F), R=np.empty((0, 3), F),
                                batch_labels=np.empty(0, np.uint32))
    yield "Z has no columns", dict(good, Z=np.empty((50, 0), F))
    yield "Y has no rows", dict(good, Y=np.empty((0, 4), F))
    yield "chunk_size must be at least 1", dict(good, chunk_size=0)
    for bp in (0.0, -0.1, 1.5, float("nan")):
        yield "block_proportion must be in", dict(good, block_proportion=bp)
    for sigma in (0.0, -0.1, float("nan"), float("inf"), 1e-45):
        yield "sigma must be positive and finite", dict(good, sigma=sigma)
    yield "Y has 5 columns but Z has 4", dict(good, Y=np.ones((3, 5), F))
    yield r"PCs has shape \(49, 4\)", dict(good, PCs=PCs[:49])
    yield r"PCs has shape \(50, 5\)", dict(good, PCs=np.ones((50, 5), F))
    yield r"R has shape \(50, 4\)", dict(good, R=np.empty((50, 4), F))
    yield r"R has shape \(49, 3\)", dict(good, R=np.empty((49, 3), F))
    yield "batch_labels has 49 elements", dict(good, batch_labels=labels[:49])
    bad = labels.copy()
    bad[17] = 3
    yield r"batch_labels\[17\] is 3 but num_batches is 3", dict(good, batch_labels=bad)
    # numbers that are not finite, in every float scalar and input matrix
    for value, name in ((np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")):
        for scalar in ("tolerance", "clustering_tolerance", "theta", "tau", "alpha"):
            yield f"^{scalar} must be finite, got {name}$", dict(good, **{scalar: value})
        for matrix, row, col in (("PCs", 31, 2), ("Z", 0, 3), ("Y", 2, 0)):
            broken = good[matrix].copy()
            broken[row, col] = value
            broken[-1, -1] = np.nan  # a later one: the first is named
            yield rf"^{matrix}\[{row}, {col}\] is {name}: its values must be finite$", dict(good, **{matrix: broken})
    yield "^tolerance must be finite, got inf$", dict(good, tolerance=1e300)  # inf in single precision


@pytest.mark.parametrize("serial", [False, True])
@pytest.mark.parametrize("text,kwargs", list(invalid_calls()))
def test_invalid_calls_write_nothing(hm, serial, text, kwargs):
    if serial and "num_threads" in text:
        return
    kwargs = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in kwargs.items()}
    before = [kwargs[k].tobytes() for k in ("Z", "Y", "R")]
    args = dict(DEFAULTS, **{k: v for k, v in kwargs.items() if k in DEFAULTS})
    arrays = {k: v for k, v in kwargs.items() if k not in DEFAULTS}
    fn = hm.harmony_original if serial else hm.harmony
    if not serial:
        arrays.setdefault("num_threads", 2)
    else:
        arrays.pop("num_threads", None)
    with pytest.raises(ValueError, match=text):
        fn(**arrays, **args)
    assert [kwargs[k].tobytes() for k in ("Z", "Y", "R")] == before


@pytest.mark.parametrize("matrix", ["PCs", "Z", "Y"])
def test_non_finite_values_of_a_long_matrix_are_found_by_every_thread_count(hm, matrix):
    # 160,000 values (40,000 cells, or 40,000 clusters, of 4 components):
    # the search is split over the threads; the first value that is not
    # finite is named whichever thread finds it
    n, K = (10, 40000) if matrix == "Y" else (40000, 3)
    PCs, _, labels = blobs(n=n, d=4, seed=15)
    Z, _ = start(PCs, 1)
    Y = np.tile(Z[:1], (K, 1))
    arrays = dict(PCs=PCs, Z=Z, Y=Y)
    first = 31000
    arrays[matrix][first, 1] = np.inf
    arrays[matrix][first + 3000, 0] = np.nan
    R = np.full((n, K), -1, F)
    before = [a.tobytes() for a in (Z, Y, R)]
    message = rf"^{matrix}\[{first}, 1\] is inf: its values must be finite$"
    for T in (1, 3, 8):
        with pytest.raises(ValueError, match=message):
            hm.harmony(PCs, Z, Y, R, labels, 3, **DEFAULTS, num_threads=T)
    with pytest.raises(ValueError, match=message):
        hm.harmony_original(PCs, Z, Y, R, labels, 3, **DEFAULTS)
    assert [a.tobytes() for a in (Z, Y, R)] == before


@pytest.mark.parametrize("serial", [False, True])
def test_r_is_only_written(hm, serial):
    # R is an output: whatever it holds on entry, NaN included, changes nothing
    PCs, _, labels = blobs(n=300, seed=16)
    Z, Y = start(PCs, 4)
    results = []
    for fill in (0.0, np.nan, np.inf):
        Zc, Yc, R = Z.copy(), Y.copy(), np.full((300, 4), fill, F)
        args = dict(DEFAULTS, max_iterations=2, tolerance=-1.0)
        if serial:
            hm.harmony_original(PCs, Zc, Yc, R, labels, 3, **args)
        else:
            hm.harmony(PCs, Zc, Yc, R, labels, 3, **args, num_threads=3)
        results.append(Zc.tobytes() + Yc.tobytes() + R.tobytes())
    assert results[0] == results[1] == results[2]


def test_argument_conversion(hm):
    PCs, _, labels = blobs(n=40, d=3, seed=14)
    Z, Y = start(PCs, 2)
    R = np.empty((40, 2), F)
    pos = [PCs, Z, Y, R, labels, 3, 1, 1, 0.5, 1e-4, False, 1e-5, 2.0, 0.0, 0.1, 0.1, 16, 0, False]
    with pytest.raises(TypeError, match=r"harmony\(\) takes exactly 20 positional arguments \(19 given\)"):
        hm.harmony(*pos)
    with pytest.raises(TypeError, match=r"harmony_original\(\) takes exactly 19 positional arguments \(20 given\)"):
        hm.harmony_original(*pos, 1)
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'threads'"):
        hm.harmony(*pos, threads=1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'unsigned int' but got 'int'"):
        hm.harmony(*pos[:4], labels.astype(np.int32), *pos[5:], 1)
    bad_seed = list(pos)
    bad_seed[17] = -1
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned long long"):
        hm.harmony(*bad_seed, 1)
    bad_seed[17] = 2**64
    with pytest.raises(OverflowError):
        hm.harmony(*bad_seed, 1)
    bad_seed[17] = 2**64 - 1.0 - 2**20  # a float goes through __int__
    hm.harmony(*bad_seed, 1)
    with pytest.raises(TypeError):
        hm.harmony(*pos[:8], "x", *pos[9:], 1)
    # A read-only PCs and labels are fine; a read-only Z is not.
    ro = PCs.copy()
    ro.flags.writeable = False
    hm.harmony(ro, *pos[1:], 1)
    zr = Z.copy()
    zr.flags.writeable = False
    with pytest.raises(ValueError):
        hm.harmony(PCs, zr, *pos[2:], 1)


# ---------------------------------------------------------------------------
# Quality: batch mixing next to harmonypy
# ---------------------------------------------------------------------------

def test_mixing_next_to_harmonypy(hm):
    pytest.importorskip("sklearn")
    harmonypy = pytest.importorskip("harmonypy")
    PCs, types, labels = blobs(n=1500, d=10, types=4, batches=3, seed=15, shift=3.0)
    Z, Y = start(PCs, 20, seed=2)
    R = np.empty((1500, 20), F)
    hm.harmony(PCs, Z, Y, R, labels, 3, 10, 20, 0.05, 1e-4, True, 1e-5, 2.0, 0.0, 0.1, 0.1, 128, 0, False, 2)
    before, expected = ref.mixing_score(PCs, labels)
    ours, _ = ref.mixing_score(Z, labels)
    meta = {"batch": labels.astype(str)}
    theirs_Z = harmonypy.run_harmony(PCs.astype(np.float64), meta, ["batch"], nclust=20, random_state=0,
                                     max_iter_harmony=10, verbose=False).Z_corr
    theirs_Z = np.asarray(theirs_Z)
    theirs_Z = theirs_Z.T if theirs_Z.shape[0] != 1500 else theirs_Z
    theirs, _ = ref.mixing_score(theirs_Z, labels)
    # Before, cells see only their own batch; after, far more of the others
    # (perfect mixing would give `expected`), at least as many as harmonypy's.
    assert before > 0.95 and expected < 0.35
    assert ours < before - 0.3
    assert ours < theirs + 0.05
    # Cell types stay apart.
    assert ref.type_purity(Z, types) > 0.95
    assert ref.type_purity(Z, types) > ref.type_purity(theirs_Z, types) - 0.03


@pytest.mark.parametrize("serial", [False, True])
def test_theta_discount_for_small_batches(hm, serial):
    """tau = 5, theta = 2, K = 100: a batch of 100 cells weighs its penalty
    0.6594, one of 1,000 cells 1.9634; the round's assignments follow."""
    PCs, _, _ = blobs(n=1100, d=8, seed=16)
    labels = np.repeat([0, 1], [100, 1000]).astype(np.uint32)
    Z, Y = start(PCs, 100)
    st = ref.State(PCs, Z, Y, labels, 2, tau=5.0)
    np.testing.assert_allclose(st.theta_b, [0.6594, 1.9634], atol=1e-4)
    undiscounted = ref.State(PCs, Z, Y, labels, 2, tau=0.0)
    for s in (st, undiscounted):
        s.initial()
        s.clustering_round(ref.cell_order(7, 1100), ref.block_size(1100, 0.05), None if serial else 64)
    _, _, Ro = call(hm, PCs, Z, Y, labels, 2, serial=serial, tau=5.0)
    np.testing.assert_allclose(Ro, st.R, rtol=2e-4, atol=1e-6)
    assert np.abs(Ro - undiscounted.R).max() > 1e-3
