"""embed, UMAP side: fuzzy edge weights (against a float32 NumPy reference of
the bisection) and the layout optimiser (set-up against the PCG32 normals,
epochs against a float32 Python reference of the edge update, trustworthiness
against umap-learn's layout of the same graph)."""

import ctypes
import os
import ctypes.util
import textwrap

import numpy as np
import pytest

from conftest import (THREAD_COUNTS, assert_same_bytes_under_thread_limit, load, pcg32_randint,
                      pcg32_random_normal, pcg32_random_uniform, pcg32_srand)

F = np.float32
FLT_MAX = F(3.4028235e38)
A, B = 1.5769434, 0.8950609  # umap-learn's curve for min_dist 0.1, spread 1


@pytest.fixture
def embed(level):
    return load(level, "embed")


# ---------------------------------------------------------------------------
# Fuzzy weights: the bisection of every row at once, in float32.
# ---------------------------------------------------------------------------

def seq_row_sum(m):
    """float32 row sums, column 0 first, as one thread adds them."""
    s = np.zeros(m.shape[0], F)
    for j in range(m.shape[1]):
        s += m[:, j]
    return s


def _libm(name, nargs):
    fn = getattr(ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6"), name)
    fn.restype = ctypes.c_float
    fn.argtypes = [ctypes.c_float] * nargs
    return fn


_expf, _log2f, _powf = _libm("expf", 1), _libm("log2f", 1), _libm("powf", 2)


def expf(x):
    """The C library's single-precision exp, element by element: the
    bisection stops on a sum within 1e-5 of its target, so a reference must
    round every exponential as the native code does."""
    x = np.asarray(x, F)
    return np.array([_expf(float(v)) for v in x.ravel()], F).reshape(x.shape)


def powf(x, y):
    return F(_powf(float(x), float(y)))


def ref_fuzzy_weights(d):
    d = np.asarray(d, F)
    N, K = d.shape
    if K == 0:
        return np.empty((N, 0), F)
    target = F(_log2f(float(K)))
    mean = seq_row_sum(d) / F(K)
    rho = d[:, 0]
    diff = d - rho[:, None]
    lo, mid, hi = np.zeros(N, F), np.ones(N, F), np.full(N, FLT_MAX)
    active = np.ones(N, bool)
    with np.errstate(all="ignore"):
        for _ in range(64):
            psum = seq_row_sum(np.where(diff <= 0, F(1), expf(-diff / mid[:, None])))
            active &= ~(np.abs(psum - target) < F(1e-5))
            down = active & (psum > target)
            up = active & ~(psum > target)
            hi = np.where(down, mid, hi)
            new_mid = np.where(down, (lo + mid) / F(2), mid)
            lo = np.where(up, mid, lo)
            new_mid = np.where(up, np.where(hi == FLT_MAX, mid * F(2), (mid + hi) / F(2)), new_mid)
            mid = new_mid.astype(F)
        sigma = np.maximum(F(0.001) * mean, mid)
        w = expf(-diff / sigma[:, None])
    return np.where((diff <= 0) | (sigma[:, None] == 0), F(1), w).astype(F)


def knn_distances(rng, N, K):
    """Sorted distances of N cells to K neighbours, the first one at 0 like a
    k-nearest-neighbour search that counts the cell itself."""
    d = np.sort(rng.gamma(2.0, 1.0, (N, K)).astype(F), axis=1)
    d[:, 0] = 0
    return d


def edge_rows():
    """Rows that exercise the special cases of the calibration (K = 6)."""
    return np.array([
        [0.5, 0.5, 0.5, 0.5, 0.5, 0.5],  # all equal: all weights 1
        [0, 0, 0, 0, 0, 0],              # all zero: the floor is 0, all weights 1
        [3, 1, 2, 4, 5, 6],              # first larger than later ones: those count 1
        [1, 1, 1, 1, 2, 9],              # more than log2 K at rho: mid halves to 2^-64
        [0, 1e-6, 2e-6, 3e-6, 4e-6, 5e-6],  # tiny spread: the 0.001 x mean floor decides
        [0, 1e3, 2e3, 5e3, 1e4, 3e4],    # wide spread: mid doubles many times
        [2, 2.5, 3, 3.5, 4, 4.5],        # a positive rho
    ], F)


@pytest.mark.parametrize("N,K", [(1, 1), (40, 2), (57, 5), (64, 15), (33, 30)])
def test_fuzzy_weights_match_reference(embed, N, K):
    d = knn_distances(np.random.default_rng(K), N, K)
    for T in (1, 3):
        out = np.full(N * K + 3, -7, F)
        assert embed.umap_fuzzy_weights(d, out, T) is None
        np.testing.assert_allclose(out[: N * K].reshape(N, K), ref_fuzzy_weights(d), rtol=1e-6, atol=0)
        assert (out[N * K:] == -7).all()  # only the N x K leading entries are written


def test_fuzzy_weights_edge_rows(embed):
    d = edge_rows()
    out = np.empty(d.size, F)
    embed.umap_fuzzy_weights(d, out, 1)
    w = out.reshape(d.shape)
    np.testing.assert_allclose(w, ref_fuzzy_weights(d), rtol=1e-6, atol=0)
    assert (w[0] == 1).all() and (w[1] == 1).all() and (w[3, :4] == 1).all()
    assert w[2, 1] == 1 and w[2, 2] == 1 and w[2, 0] == 1 and w[2, 3] < 1
    # Rows whose weights can reach log2 K sum to it within the tolerance.
    for i in (4, 5, 6):
        assert abs(float(w[i].sum(dtype=np.float64)) - np.log2(6)) < 1e-4


def test_fuzzy_weights_single_neighbour_and_empty(embed):
    out = np.full(3, -1, F)
    embed.umap_fuzzy_weights(np.array([[3.0], [0.0], [7.5]], F), out, 2)
    assert (out == 1).all()
    for shape in [(0, 5), (5, 0), (0, 0)]:
        out = np.full(3, -1, F)
        embed.umap_fuzzy_weights(np.zeros(shape, F), out, 0)
        assert (out == -1).all()


def test_fuzzy_weights_refuse_bad_input_before_writing(embed):
    d = knn_distances(np.random.default_rng(1), 10, 4)
    out = np.full(39, -1, F)
    with pytest.raises(ValueError, match="data has 39 entries but distances has 10 x 4 = 40"):
        embed.umap_fuzzy_weights(d, out, 1)
    d[7, 2] = np.nan
    out = np.full(40, -1, F)
    with pytest.raises(ValueError, match="distances holds NaN at row 7, column 2"):
        embed.umap_fuzzy_weights(d, out, 4)
    d[7, 2] = 1
    d[9, 0] = -np.inf
    with pytest.raises(ValueError, match="distances holds -inf at row 9, column 0"):
        embed.umap_fuzzy_weights(d, out, 1)
    d[9, 0] = 0
    d[3, 1] = -0.25
    for T in (1, 4):
        with pytest.raises(ValueError, match="distances holds -0.25 at row 3, column 1; distances cannot be negative"):
            embed.umap_fuzzy_weights(d, out, T)
    assert (out == -1).all()
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        embed.umap_fuzzy_weights(d, out, -1)
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        embed.umap_fuzzy_weights(d, out, 2**32)
    with pytest.raises(ValueError, match=r"Buffer has wrong number of dimensions \(expected 2, got 1\)"):
        embed.umap_fuzzy_weights(d.ravel(), out, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        embed.umap_fuzzy_weights(d.astype(np.float64), out, 1)


@pytest.mark.parametrize("T", [1, 0, 4])
def test_fuzzy_weights_name_the_first_bad_distance_of_a_long_array(embed, T):
    """The value check of a long array is split over the threads; the entry
    named is still the first bad one, and a negative zero is a distance."""
    d = knn_distances(np.random.default_rng(6), 30000, 5)
    d[0, 0] = -0.0
    out = np.full(d.size, -1, F)
    d[25000, 3], d[27000, 1], d[29999, 4] = np.inf, -1.0, np.nan
    with pytest.raises(ValueError, match="distances holds inf at row 25000, column 3$"):
        embed.umap_fuzzy_weights(d, out, T)
    d[25000, 3] = 1.0
    with pytest.raises(ValueError, match="distances holds -1 at row 27000, column 1; distances cannot be negative"):
        embed.umap_fuzzy_weights(d, out, T)
    assert (out == -1).all()
    d[27000, 1], d[29999, 4] = 1.0, 2.0
    embed.umap_fuzzy_weights(d, out, T)
    np.testing.assert_array_equal(out[:5], ref_fuzzy_weights(d[:1])[0])


def test_fuzzy_weights_same_for_every_thread_count(embed):
    d = knn_distances(np.random.default_rng(5), 301, 15)
    outs = []
    for T in THREAD_COUNTS:
        out = np.empty(d.size, F)
        embed.umap_fuzzy_weights(d, out, T)
        outs.append(out)
    for out in outs[1:]:
        assert out.tobytes() == outs[0].tobytes()


def test_fuzzy_weights_under_thread_limit(level):
    code = textwrap.dedent(f"""
        import numpy as np
        from vexor.{level} import embed
        rng = np.random.default_rng(3)
        d = np.sort(rng.gamma(2.0, 1.0, (517, 12)).astype(np.float32), axis=1)
        def run(T):
            out = np.empty(d.size, np.float32)
            embed.umap_fuzzy_weights(d, out, T)
            return out.tobytes()
        """)
    assert_same_bytes_under_thread_limit(code)


# ---------------------------------------------------------------------------
# Layout optimiser: a float32 reference of the set-up and the edge update.
# ---------------------------------------------------------------------------

def ref_setup(embedding, seed):
    """Rescale, jitter and per-column map onto [0, 10]; returns the layout
    and the per-vertex generator states."""
    y = np.array(embedding, F)
    N = y.shape[0]
    states = [pcg32_srand((seed + v) & 0xFFFFFFFF) for v in range(N)]
    m = np.abs(y).max()
    s = F(1) if m == 0 else F(10) / m
    for v in range(N):
        for c in range(2):
            noise, states[v] = pcg32_random_normal(states[v])
            y[v, c] = y[v, c] * s + F(0.0001) * F(noise)
    for c in range(2):
        lo, hi = y[:, c].min(), y[:, c].max()
        y[:, c] = (y[:, c] - lo) * (F(10) / (hi - lo) if lo < hi else F(0))
    return y, states


def clip(x):
    return F(4) if x > 4 else (F(-4) if x < -4 else x)


def ref_edge(y, u, v, weight, a, b, gamma, alpha, neg, state):
    r, state = pcg32_random_uniform(state)
    if not r <= weight:
        return state
    ux, uy = y[u]
    vx, vy = y[v]
    dx, dy = ux - vx, uy - vy
    d2 = dx * dx + dy * dy
    if d2 != 0:
        p = powf(d2, b - F(1))
        c = F(-2) * a * b * alpha * p / (F(1) + a * d2 * p)
        mx, my = clip(c * dx), clip(c * dy)
        ux, uy, vx, vy = ux + mx, uy + my, vx - mx, vy - my
    y[v] = vx, vy
    for _ in range(neg):
        k, state = pcg32_randint(y.shape[0], state)
        if k == u:
            continue
        dx, dy = ux - y[k, 0], uy - y[k, 1]
        d2 = dx * dx + dy * dy
        if d2 == 0:
            continue
        q = powf(d2, b)
        c = F(2) * gamma * b * alpha / ((d2 + F(0.001)) * (F(1) + a * q))
        ux, uy = ux + clip(c * dx), uy + clip(c * dy)
    y[u] = ux, uy
    return state


def ref_optimize(embedding, head, tail, weights, n_epochs, a, b, gamma, initial_alpha, neg, seed, T=1, reseed=True):
    """T = 1: the serial path (per-vertex states). T > 1: the parallel path
    with its logical threads run one after the other (per-thread states
    re-seeded from seed + t unless `reseed` is false, contiguous static
    blocks of edges)."""
    y, states = ref_setup(embedding, seed)
    a, b, gamma, initial_alpha = F(a), F(b), F(gamma), F(initial_alpha)
    E = len(head)
    if T > 1 and reseed:
        for t in range(T):
            states[t] = pcg32_srand((seed + t) & 0xFFFFFFFF)
    modifier = F(1) / F(n_epochs) if n_epochs else F(np.inf)
    with np.errstate(all="ignore"):
        for e in range(n_epochs):
            alpha = initial_alpha - initial_alpha * (F(e) * modifier)
            if T == 1:
                for i in range(E):
                    u = int(head[i])
                    states[u] = ref_edge(y, u, int(tail[i]), weights[i], a, b, gamma, alpha, neg, states[u])
            else:
                q, r = divmod(E, T)
                for t in range(T):
                    begin = t * (q + 1) if t < r else t * q + r
                    for i in range(begin, begin + q + (t < r)):
                        states[t] = ref_edge(y, int(head[i]), int(tail[i]), weights[i], a, b, gamma, alpha, neg,
                                             states[t])
    return y


def small_graph(rng, N, E, index_dtype=np.int32):
    head = rng.integers(0, N, E).astype(index_dtype)
    tail = rng.integers(0, N, E).astype(index_dtype)
    tail[3] = head[3]  # a self-loop: no attraction, its negative samples still repel
    weights = rng.uniform(0, 1.3, E).astype(F)
    weights[5], weights[6], weights[7] = -3.0, -0.5, 0.0  # never applied (0: only if the draw is 0)
    embedding = rng.standard_normal((N, 2)).astype(F)
    return embedding, head, tail, weights


def run_umap(embed, embedding, head, tail, weights, n_epochs=3, a=A, b=B, gamma=1.0, alpha=1.0, neg=3, seed=7,
             T=1):
    y = np.array(embedding, F)
    assert embed.umap_optimize(y, head, tail, weights, n_epochs, a, b, gamma, alpha, neg, seed, T) is None
    return y


@pytest.mark.parametrize("case", ["random", "zeros", "one vertex", "constant column", "seed wraps"])
def test_umap_setup_matches_pcg32_normals(embed, case):
    rng = np.random.default_rng(0)
    seed = 11
    embedding = rng.standard_normal((9, 2)).astype(F) * F(3)
    if case == "zeros":  # no scale can be derived: the layout is scaled by 1
        embedding[:] = 0
    elif case == "one vertex":
        embedding = embedding[:1]
    elif case == "constant column":
        embedding = embedding[:1].repeat(3, axis=0)
    elif case == "seed wraps":
        seed = 2**32 - 4
    expected, _ = ref_setup(embedding, seed)
    head = np.zeros(0, np.int64)
    for T in (1, 0, 4):
        y = run_umap(embed, embedding, head, head, np.zeros(0, F), n_epochs=0, seed=seed, T=T)
        np.testing.assert_array_equal(y, expected)
    assert np.isfinite(expected).all() and expected.min() == 0
    if case == "one vertex":
        assert (expected == 0).all()
    elif case != "constant column":
        assert (expected.max(axis=0) == 10).all()


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("alpha,neg", [(1.0, 3), (40.0, 2), (0.5, 0)])
def test_umap_serial_epochs_match_reference(embed, index_dtype, alpha, neg):
    """alpha 40 makes most movements exceed 4 and be clipped; neg 0 leaves
    attraction alone."""
    rng = np.random.default_rng(int(alpha) + neg)
    embedding, head, tail, weights = small_graph(rng, 12, 40, index_dtype)
    expected = ref_optimize(embedding, head, tail, weights, 3, A, B, 1.0, alpha, neg, seed=5)
    y = run_umap(embed, embedding, head, tail, weights, n_epochs=3, alpha=alpha, neg=neg, seed=5)
    np.testing.assert_array_equal(y, expected)
    # The serial path is reproducible run after run.
    np.testing.assert_array_equal(run_umap(embed, embedding, head, tail, weights, alpha=alpha, neg=neg, seed=5), y)


def test_umap_one_epoch_single_vertex_and_no_edges(embed):
    # N = 1: the vertex sits at (0, 0) and every negative sample is itself.
    one = np.array([[2.0, -1.0]], F)
    h = np.zeros(3, np.int32)
    y = run_umap(embed, one, h, h, np.ones(3, F), n_epochs=1, neg=5)
    np.testing.assert_array_equal(y, [[0, 0]])
    # E = 0: only the set-up changes the layout, on both paths.
    rng = np.random.default_rng(2)
    emb = rng.standard_normal((6, 2)).astype(F)
    e = np.zeros(0, np.int32)
    for T in (1, 3):
        np.testing.assert_array_equal(run_umap(embed, emb, e, e, np.zeros(0, F), n_epochs=4, T=T),
                                      ref_setup(emb, 7)[0])


@pytest.mark.parametrize("T", [2, 5])
def test_umap_parallel_path_small_graph(embed, T):
    """A graph this small is processed by one physical thread taking the
    logical threads in turn, so the parallel path is reproducible here and
    shows its re-seeded per-thread states and static blocks."""
    rng = np.random.default_rng(T)
    embedding, head, tail, weights = small_graph(rng, 10, 30)
    expected = ref_optimize(embedding, head, tail, weights, 2, A, B, 1.0, 1.0, 2, 9, T=T)
    y = run_umap(embed, embedding, head, tail, weights, n_epochs=2, neg=2, seed=9, T=T)
    np.testing.assert_array_equal(y, expected)


def test_umap_default_team_is_capped_at_the_vertices(embed):
    """num_threads 0: the runtime's default team (more threads than the two
    vertices here), capped at N, drawing from the states the jitter left."""
    if (os.environ.get("OMP_NUM_THREADS", "2").split(",")[0] or "2") == "1" or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("the default team has a single thread")
    rng = np.random.default_rng(12)
    embedding, head, tail, weights = small_graph(rng, 2, 24)
    expected = ref_optimize(embedding, head, tail, weights, 3, A, B, 1.0, 1.0, 4, 3, T=2, reseed=False)
    y = run_umap(embed, embedding, head, tail, weights, n_epochs=3, neg=4, seed=3, T=0)
    np.testing.assert_array_equal(y, expected)


def test_umap_parallel_layout_is_finite_and_moves(embed):
    rng = np.random.default_rng(4)
    N, E = 2000, 20000
    head = rng.integers(0, N, E)
    tail = (head + rng.integers(1, 20, E)) % N
    weights = rng.uniform(0.2, 1, E).astype(F)
    embedding = rng.standard_normal((N, 2)).astype(F)
    for T in (0, 4):
        y = run_umap(embed, embedding, head, tail, weights, n_epochs=10, neg=5, T=T)
        assert np.isfinite(y).all()
        assert not np.array_equal(y, ref_setup(embedding, 7)[0])


@pytest.mark.parametrize("T", [1, 2])
@pytest.mark.parametrize("E", [0, 4000])
def test_umap_signal_handler_stops_after_an_epoch(embed, T, E):
    """A raising signal handler ends the call at the poll after an epoch; the
    layout keeps what was done (here: the set-up, as the edges never apply),
    with and without edges to process."""
    import signal

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    emb = np.random.default_rng(3).standard_normal((5, 2)).astype(F)
    y = emb.copy()
    ends = np.arange(E, dtype=np.int32) % 5
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Stop):
            embed.umap_optimize(y, ends, ends[::-1].copy(), np.full(E, -1, F), 2**32 - 1, A, B, 1.0, 1.0, 5, 7, T)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    np.testing.assert_array_equal(y, ref_setup(emb, 7)[0])


@pytest.mark.parametrize("T", [1, 2, 3])
@pytest.mark.parametrize("first_block_idle", [False, True])
def test_umap_interrupt_within_an_epoch(embed, default_sigint, T, first_block_idle):
    """One epoch of 20 edges with 2*10^7 negative samples each (seconds per
    edge): SIGINT stops the call inside the epoch, on the serial path and on
    the parallel one, also when the calling thread has no work of its own
    left and waits for another thread's block. Edge i moves only vertex i
    as head (its tail is vertex 20 + i, never a head), so the head of the
    last edge still sits where the set-up put it."""
    import subprocess

    N, E = 40, 20
    head = np.arange(E, dtype=np.int32)
    tail = head + 20
    weights = np.ones(E, F)
    if first_block_idle and T > 1:
        weights[: (E + T - 1) // T] = -1  # the first logical thread's block has nothing to do
    emb = np.random.default_rng(9).standard_normal((N, 2)).astype(F)
    y = emb.copy()
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt):
            embed.umap_optimize(y, head, tail, weights, 1, A, B, 1.0, 1.0, 2 * 10**7, 7, T)
    finally:
        sender.wait()
    start = ref_setup(emb, 7)[0]
    assert np.isfinite(y).all()
    np.testing.assert_array_equal(y[E - 1], start[E - 1])
    assert (y[:E] == start[:E]).all(axis=1).sum() > 1  # heads never reached


BAD_SCALARS = [(5, "a", float("nan"), "nan"), (5, "a", 1e300, "1e+300"), (6, "b", float("-inf"), "-inf"),
               (6, "b", float("nan"), "nan"), (7, "gamma", float("inf"), "inf"), (7, "gamma", float("nan"), "nan"),
               (8, "initial_alpha", float("nan"), "nan"), (8, "initial_alpha", 1e39, "1e+39")]


@pytest.mark.parametrize("T", [1, 4])
@pytest.mark.parametrize("position, name, value, shown", BAD_SCALARS)
def test_umap_refuses_non_finite_scalars(embed, T, position, name, value, shown):
    rng = np.random.default_rng(8)
    embedding, head, tail, weights = small_graph(rng, 6, 10)
    args = [embedding.copy(), head, tail, weights, 2, A, B, 1.0, 1.0, 2, 3, T]
    args[position] = value
    with pytest.raises(ValueError) as e:
        embed.umap_optimize(*args)
    assert str(e.value) == f"{name} must be a finite single-precision number, not {shown}"
    np.testing.assert_array_equal(args[0], embedding)


# A weight that is not a probability in [0, 1] is compared with the edge's
# draw all the same: NaN and -inf never apply the edge, +inf always does.
SPECIAL_WEIGHTS = [(np.nan, -1.0), (-np.inf, -1.0), (np.inf, 1.0)]


@pytest.mark.parametrize("value, same_as", SPECIAL_WEIGHTS)
def test_umap_serial_special_weights_act_as_minus_one_or_one(embed, value, same_as):
    """Shared vertices and negative samples on the serial path: the layout is
    bit for bit that of the same call with -1 or 1 there, so the edge's draw
    is still made. The entries changed hold 0.5 in a third call, whose
    different layout shows that they matter."""
    rng = np.random.default_rng(13)
    embedding, head, tail, weights = small_graph(rng, 12, 40)
    at = [2, 9, 17, 30, 39]
    layouts = []
    for w in (value, same_as, 0.5):
        weights[at] = w
        layouts.append(run_umap(embed, embedding, head, tail, weights, n_epochs=3, neg=3, seed=5))
    assert layouts[0].tobytes() == layouts[1].tobytes()
    assert not np.array_equal(layouts[1], layouts[2])


@pytest.mark.parametrize("T", [1, 0, 4])
@pytest.mark.parametrize("value, same_as", SPECIAL_WEIGHTS)
def test_umap_special_weights_on_every_path(embed, T, value, same_as):
    """Disjoint edges (vertices 2i and 2i + 1) without negative samples: no
    two edges share a row, so even the parallel path is free of races and
    gives one layout, and an edge's endpoints move exactly when it is applied.
    The edges with the special weight never move or all move, and the layout
    is bit for bit that of the same call with -1 or 1 there."""
    rng = np.random.default_rng(14)
    E = 30000
    head = np.arange(0, 2 * E, 2, dtype=np.int32)
    tail = head + 1
    weights = rng.uniform(0, 1, E).astype(F)
    special = rng.random(E) < 0.1
    embedding = rng.standard_normal((2 * E, 2)).astype(F)
    start = run_umap(embed, embedding, head, tail, weights, n_epochs=0, T=T)  # the set-up alone
    layouts = []
    for w in (value, same_as):
        weights[special] = w
        y = run_umap(embed, embedding, head, tail, weights, n_epochs=2, neg=0, T=T)
        assert np.isfinite(y).all()
        layouts.append(y)
    assert layouts[0].tobytes() == layouts[1].tobytes()
    moved = (layouts[0] != start).any(axis=1)
    assert (moved[head] == moved[tail]).all()
    assert (moved[head[special]] == (same_as == 1.0)).all()
    assert 0.4 < moved[head[~special]].mean() < 0.9  # weights uniform on [0, 1], two epochs: 2/3 expected


def test_umap_refuses_bad_input_before_writing(embed):
    rng = np.random.default_rng(8)
    embedding, head, tail, weights = small_graph(rng, 6, 10)
    cases = [
        (dict(tail=tail[:9]), ValueError, "tail has 9 entries but head has 10"),
        (dict(weights=weights[:2]), ValueError, "weights has 2 entries but head has 10"),
        (dict(head=np.where(np.arange(10) == 4, 6, head).astype(np.int32)), ValueError,
         r"head\[4\] is 6, outside \[0, 6\)"),
        (dict(tail=np.where(np.arange(10) == 9, -1, tail).astype(np.int32)), ValueError,
         r"tail\[9\] is -1, outside \[0, 6\)"),
        (dict(embedding=np.zeros((6, 3), F)), ValueError, "embedding has 3 columns but must have 2"),
        (dict(embedding=np.zeros((0, 2), F)), ValueError, "cannot be created empty"),
        (dict(embedding=np.where(np.arange(12).reshape(6, 2) == 5, np.inf, embedding).astype(F)), ValueError,
         "non-finite coordinate at row 2, column 1"),
        (dict(tail=tail.astype(np.int64)), TypeError, "No matching signature found"),
    ]
    for change, exc, text in cases:
        call = dict(embedding=embedding.copy(), head=head, tail=tail, weights=weights)
        call.update(change)
        before = call["embedding"].copy()
        with pytest.raises(exc, match=text):
            embed.umap_optimize(call["embedding"], call["head"], call["tail"], call["weights"], 2, A, B, 1.0, 1.0,
                                2, 3, 1)
        np.testing.assert_array_equal(call["embedding"], before)
    for arg, value, text in [(4, -1, "can't convert negative"), (9, 2**32, "value too large"),
                             (10, -5, "can't convert negative"), (11, 2**32, "value too large")]:
        args = [embedding.copy(), head, tail, weights, 2, A, B, 1.0, 1.0, 2, 3, 1]
        args[arg] = value
        with pytest.raises(OverflowError, match=text):
            embed.umap_optimize(*args)


def test_umap_signatures(embed):
    sigs = embed.umap_optimize.__signatures__
    assert sorted(sigs) == ["umap_optimize[const int[::1],const int[::1]]",
                            "umap_optimize[const long long[::1],const long long[::1]]"]
    rng = np.random.default_rng(1)
    embedding, head, tail, weights = small_graph(rng, 8, 12, np.int64)
    y = np.array(embedding)
    sigs["umap_optimize[const long long[::1],const long long[::1]]"](y, head, tail, weights, 1, A, B, 1.0, 1.0, 1,
                                                                     2, 1)
    np.testing.assert_array_equal(y, ref_optimize(embedding, head, tail, weights, 1, A, B, 1.0, 1.0, 1, 2))
    with pytest.raises(TypeError, match="takes exactly 12 positional arguments"):
        embed.umap_optimize(y, head, tail, weights, 1, A, B, 1.0, 1.0, 1, 2)


# ---------------------------------------------------------------------------
# Quality: the same fuzzy graph laid out by us and by umap-learn.
# ---------------------------------------------------------------------------

def fuzzy_graph(embed, X, k):
    """Our directed weights of the k nearest other points, joined by the
    fuzzy union w + w^T - w * w^T."""
    import scipy.sparse as sp
    from sklearn.neighbors import NearestNeighbors

    dist, ind = NearestNeighbors(n_neighbors=k).fit(X).kneighbors()  # each point itself excluded
    w = np.empty(dist.size, F)
    embed.umap_fuzzy_weights(dist.astype(F), w, 0)
    N = X.shape[0]
    W = sp.csr_matrix((w, ind.ravel(), np.arange(0, N * k + 1, k)), shape=(N, N))
    G = (W + W.T - W.multiply(W.T)).tocoo()
    return G


def test_umap_trustworthiness_comparable_to_umap_learn(embed):
    umap_ = pytest.importorskip("umap.umap_")
    pytest.importorskip("sklearn")
    from sklearn.datasets import make_blobs
    from sklearn.manifold import trustworthiness

    X, _ = make_blobs(n_samples=800, n_features=12, centers=6, cluster_std=2.0, random_state=0)
    X = X.astype(F)
    G = fuzzy_graph(embed, X, 15)
    init = np.ascontiguousarray(X[:, :2])
    y = run_umap(embed, init, G.row.astype(np.int32), G.col.astype(np.int32), G.data.astype(F), n_epochs=200,
                 neg=5, seed=42, T=1)
    theirs, _ = umap_.simplicial_set_embedding(
        X, G.tocsr(), 2, 1.0, A, B, 1.0, 5, 200, init.astype(np.float64), np.random.RandomState(42), "euclidean",
        {}, False, {}, False, compatibility_layout=True)
    ours_tw = trustworthiness(X, y, n_neighbors=10)
    theirs_tw = trustworthiness(X, theirs, n_neighbors=10)
    print(f"trustworthiness: ours {ours_tw:.4f}, umap-learn {theirs_tw:.4f}")
    assert ours_tw > 0.9
    assert ours_tw > theirs_tw - 0.02, (ours_tw, theirs_tw)
