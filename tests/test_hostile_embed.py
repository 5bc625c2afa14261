"""Hostile calls to the pair-based layouts of embed: each valid but for one
breakage."""

from hostile import HOSTILE_THREADS, Case, readonly, run_sweep

import _embed_ref as ref


def _problem(np, iterations=(2, 2, 2)):
    X = ref.blobs(40, dim=4, seed=1)
    idx, d = ref.knn(X, 10)
    return ref.Problem(X, idx, d, 6, 3, 8, iterations=iterations)


def _calls(mod, np):
    """(name, function, argument builder) for pacmap and localmap."""
    yield "pacmap", mod.pacmap, lambda P, T=3: P.args(T)
    yield "localmap", mod.localmap, lambda P, T=3: P.args(T, max_distance=2.0)


def cases(mod, np):
    for name, fn, build in _calls(mod, np):
        local = name == "localmap"
        shift = 1 if local else 0

        def case(label, change, T=3, raises=None, check=None, iterations=(2, 2, 2), selection_written=False):
            P = _problem(np, iterations)
            a = build(P, T)
            change(a)
            # Failures found by the neighbour selection itself come after it
            # has written the scales (and, for unrankable rows, the pairs).
            written = (P.total_distances, P.neighbor_pairs) if selection_written else ()
            outputs = tuple(x for x in P.outputs() if any(x is y for y in a) and not any(x is w for w in written))
            kw = {"raises": raises} if raises else {}
            if check:
                return Case(f"{name}: {label}", lambda: fn(*a), check=check, **kw)
            return Case(f"{name}: {label}", lambda: fn(*a), untouched=outputs, **kw)

        def put(i, value):
            def change(a):
                a[i] = value(a[i]) if callable(value) else value
            return change

        # arrays: short, wrong shape, wrong type, None, read-only, strided
        for i, label in [(0, "PCs"), (1, "embedding"), (2, "momentum"), (3, "velocity"), (4, "gradients"),
                         (6, "neighbor_pairs"), (7, "mid_near_pairs"), (8, "further_pairs"), (15, "neighbors"),
                         (16, "distances")]:
            yield case(f"{label} one row short", put(i, lambda x: np.ascontiguousarray(x[:-1])))
            yield case(f"{label} as None", put(i, None))
            yield case(f"{label} one-dimensional", put(i, lambda x: np.ascontiguousarray(x.ravel())))
            yield case(f"{label} float64", put(i, lambda x: x.astype(np.float64)))
            yield case(f"{label} strided", put(i, lambda x: np.concatenate([x, x], 1)[:, ::2]))
        for i, label in [(1, "embedding"), (4, "gradients"), (5, "total_distances"), (8, "further_pairs"),
                         (9, "neighbor_pair_indices"), (14, "further_pair_indptr")]:
            yield case(f"{label} read-only", put(i, lambda x: readonly(np, x)), raises=(ValueError, BufferError))
        yield case("total_distances short", put(5, lambda x: x[:-1].copy()))
        for i, label in [(9, "neighbor_pair_indices"), (10, "neighbor_pair_indptr"), (11, "mid_near_pair_indices"),
                         (12, "mid_near_pair_indptr"), (13, "further_pair_indices"), (14, "further_pair_indptr")]:
            yield case(f"{label} one entry short", put(i, lambda x: x[:-1].copy()))
            yield case(f"{label} empty", put(i, lambda x: x[:0].copy()))
            yield case(f"{label} one entry long", put(i, lambda x: np.zeros(len(x) + 1, np.uint32)),
                       check=lambda r: r is None)
        yield case("embedding with 3 columns", put(1, lambda x: np.zeros((40, 3), np.float32)))
        yield case("one PC column", put(0, lambda x: np.ascontiguousarray(x[:, :1])))
        yield case("5 distance columns", put(16, lambda x: np.ascontiguousarray(x[:, :5])))
        yield case("neighbors narrower than distances", put(15, lambda x: np.ascontiguousarray(x[:, :9])))
        yield case("more neighbor pairs than candidates", put(6, np.zeros((40, 11), np.uint32)))
        yield case("no neighbor pairs", put(6, np.zeros((40, 0), np.uint32)), selection_written=True)
        yield case("too many mid-near pairs", put(7, np.zeros((40, 35), np.uint32)))
        yield case("too many further pairs", put(8, np.zeros((40, 34), np.uint32)))
        yield case("no cells", put(0, np.zeros((0, 4), np.float32)), check=lambda r: r is None)
        # index values
        for value, label in [(40, "index = N"), (2**32 - 1, "index 2^32-1")]:
            def bad_index(a, value=value):
                a[15] = a[15].copy()
                a[15][17, 4] = value
            yield case(f"neighbor {label}", bad_index)
        def self_index(a):
            a[15] = a[15].copy()
            a[15][3, 0] = 3
        yield case("cell listed as its own neighbor", self_index)
        # values: NaN and infinities in every float array and scalar, and
        # negative squared distances, are refused before anything is written
        def entry(i, where, value):
            def change(a):
                a[i] = a[i].copy()
                a[i][where] = value
            return change
        for value in (np.nan, np.inf, -np.inf):
            for T in (1, 3):
                yield case(f"PCs holding {value}, {T} threads", entry(0, (39, 3), value), T=T)
                yield case(f"distances holding {value}, {T} threads", entry(16, (5, 1), value), T=T)
        yield case("NaN PCs", put(0, lambda x: np.full_like(x, np.nan)))
        yield case("NaN distances", entry(16, (5, slice(1, None)), np.nan))
        yield case("infinite distances", entry(16, (5, slice(None)), np.inf))
        yield case("negative distance", entry(16, (0, 0), -1e-30))
        yield case("negative zero distance", entry(16, (0, 0), -0.0), check=lambda r: r is None)
        for value in (float("nan"), float("inf"), -float("inf"), 1e300):
            yield case(f"learning_rate {value}", put(24, value))
            if local:
                yield case(f"max_distance {value}", put(25, value), iterations=(0, 0, 11))
        # scalars
        for i, label in [(17, "num_neighbors"), (19, "num_mid_near_pairs"), (21, "num_phase_1_iterations")]:
            yield case(f"{label} = -1", put(i, -1))
            yield case(f"{label} = 2^32", put(i, 2**32))
        yield case("num_mid_near_pairs = 2^32 - 1", put(19, 2**32 - 1), check=lambda r: r is None)
        yield case("seed = -1", put(25 + shift, -1))
        yield case("seed = 2^64", put(25 + shift, 2**64))
        yield case("seed = 2^64 - 1", put(25 + shift, 2**64 - 1), check=lambda r: r is None)
        yield case("learning_rate as str", put(24, "1"))
        yield case("learning_rate -1e30", put(24, -1e30), check=lambda r: r is None)
        if local:
            yield case("max_distance 1e30", put(25, 1e30), check=lambda r: r is None, iterations=(0, 0, 11))
        yield case("neighbors_key int", put(27 + shift, 5))
        yield case("num_threads = -1", put(28 + shift, -1))
        yield case("num_threads = 2^32", put(28 + shift, 2**32))
        for T in HOSTILE_THREADS:
            yield case(f"num_threads = {T}", lambda a: None, T=T, check=lambda r: r is None)
            yield case(f"num_threads = {T}, match_parallel", put(26 + shift, True), T=T, check=lambda r: r is None)


def test_hostile_embed(level):
    run_sweep(__file__, level, "embed")
