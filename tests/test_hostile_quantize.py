"""Hostile calls to quantize: each valid but for one breakage."""

from hostile import HOSTILE_THREADS, Case, readonly, run_sweep, unaligned


def cases(mod, np):
    n, d, K = 40, 3, 4
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d)).astype(np.float32)

    def outs():
        return dict(cluster_labels=np.zeros(n, np.uint32), centroids=np.zeros((K, d), np.float32),
                    centroids_new=np.zeros((K, d), np.float32), num_cells_per_cluster=np.zeros(K, np.uint32),
                    min_distances=np.zeros(n, np.float32), cell_norms=np.zeros(n, np.float32))

    scalars = dict(quantize_barbar=False, num_init_iterations=5, num_quantize_iterations=0, tolerance=1e-4,
                   oversampling_factor=2.0, chunk_size=8, seed=1, is_mac=False, num_threads=2)

    def case(label, check=None, X=X, written=False, **change):
        o = outs()
        o.update({k: v for k, v in change.items() if k in o})
        s = dict(scalars)
        s.update({k: v for k, v in change.items() if k in s})
        untouched = tuple(v for k, v in o.items() if v is not None and k not in change)
        return Case(label, lambda: mod.quantize(X, **o, **s), check=check,
                    untouched=() if check or written else untouched)

    valid = lambda r: isinstance(r, int) and r >= 1  # noqa: E731
    for barbar in (False, True):
        b = dict(quantize_barbar=barbar)
        tag = "barbar" if barbar else "random"
        # short and long arrays
        yield case(f"{tag}: short cluster_labels", cluster_labels=np.zeros(n - 1, np.uint32), **b)
        yield case(f"{tag}: long min_distances", min_distances=np.zeros(n + 1, np.float32), **b)
        yield case(f"{tag}: short cell_norms", cell_norms=np.zeros(n - 1, np.float32), **b)
        yield case(f"{tag}: long num_cells_per_cluster", num_cells_per_cluster=np.zeros(K + 1, np.uint32), **b)
        yield case(f"{tag}: narrow X", X=X[:, :2].copy(), **b)
        yield case(f"{tag}: wide X", X=np.ones((n, d + 5), np.float32), **b)
        yield case(f"{tag}: centroids_new of another shape", centroids_new=np.zeros((K + 1, d), np.float32), **b)
        yield case(f"{tag}: centroids_new narrower", centroids_new=np.zeros((K, d - 1), np.float32), **b)
        yield case(f"{tag}: chunk_size 0", chunk_size=0, **b)
        yield case(f"{tag}: no clusters", centroids=np.zeros((0, d), np.float32),
                   centroids_new=np.zeros((0, d), np.float32), num_cells_per_cluster=np.zeros(0, np.uint32), **b)
        yield case(f"{tag}: no cells", X=np.zeros((0, d), np.float32), cluster_labels=np.zeros(0, np.uint32),
                   min_distances=np.zeros(0, np.float32), cell_norms=None, **b)
        yield case(f"{tag}: no dimensions", X=np.zeros((n, 0), np.float32), centroids=np.zeros((K, 0), np.float32),
                   centroids_new=np.zeros((K, 0), np.float32), **b)
        yield case(f"{tag}: is_mac with 0 threads", is_mac=True, num_threads=0, **b)
        # scalar extremes
        yield case(f"{tag}: negative seed", seed=-1, **b)
        yield case(f"{tag}: seed 2^64", seed=2**64, **b)
        yield case(f"{tag}: chunk_size 2^32", chunk_size=2**32, **b)
        yield case(f"{tag}: negative num_quantize_iterations", num_quantize_iterations=-1, **b)
        yield case(f"{tag}: num_init_iterations 2^32", num_init_iterations=2**32, **b)
        yield case(f"{tag}: tolerance of text", tolerance="x", **b)
        yield case(f"{tag}: huge chunk_size", check=valid, chunk_size=2**32 - 1, **b)
        yield case(f"{tag}: NaN tolerance", tolerance=float("nan"), **b)
        for t in (float("inf"), -float("inf")):
            yield case(f"{tag}: tolerance {t}", check=valid, tolerance=t, **b)
        # a coordinate that is not finite, or a cell so far out that its
        # squared distances (or their sums over the 40 cells) would overflow
        big = float(np.finfo(np.float32).max)
        for v in (np.nan, np.inf, -np.inf, 1e19, 1e20, 2.0**64, big, -big):
            for T, mac in ((2, False), (1, False), (1, True)):
                Xv = X.copy()
                Xv[5, 1] = v
                yield case(f"{tag}: X[5, 1] = {v}, num_threads={T}, is_mac={mac}", X=Xv, num_threads=T,
                           is_mac=mac, **b)
        # the oversampling factor is read by the oversampling initialisation only
        yield case(f"{tag}: oversampling_factor nan", check=None if barbar else valid,
                   oversampling_factor=float("nan"), **b)
        yield case(f"{tag}: oversampling_factor inf", check=valid, oversampling_factor=float("inf"), **b)
        # far out but inside the limit: a valid result
        Xv = X.copy()
        Xv[5, 1] = 1e17
        yield case(f"{tag}: X[5, 1] = 1e17", check=valid, X=Xv, **b)
        yield case(f"{tag}: None cell_norms", check=valid, cell_norms=None, **b)
        yield case(f"{tag}: seed 2^64 - 1", check=valid, seed=2**64 - 1, **b)
        for T in HOSTILE_THREADS:
            yield case(f"{tag}: num_threads={T}", check=valid, num_threads=T, chunk_size=3, **b)
            if T:
                yield case(f"{tag}: is_mac num_threads={T}", check=valid, num_threads=T, is_mac=True, **b)
        # None, types, layouts
        for name in ("cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster", "min_distances"):
            yield case(f"{tag}: None {name}", **{name: None}, **b)
        yield case(f"{tag}: None X", X=None, **b)
        yield case(f"{tag}: float64 X", X=X.astype(np.float64), **b)
        yield case(f"{tag}: int32 labels", cluster_labels=np.zeros(n, np.int32), **b)
        yield case(f"{tag}: 1-D X", X=X.ravel(), **b)
        yield case(f"{tag}: 2-D labels", cluster_labels=np.zeros((n, 1), np.uint32), **b)
        yield case(f"{tag}: Fortran X", X=np.asfortranarray(X), **b)
        yield case(f"{tag}: read-only centroids", centroids=readonly(np, np.zeros((K, d), np.float32)), **b)
        yield case(f"{tag}: strided min_distances", min_distances=np.zeros(2 * n, np.float32)[::2], **b)
        yield case(f"{tag}: unaligned X", check=valid, X=unaligned(np, X), **b)
        yield case(f"{tag}: centroids_new is centroids", **b,
                   **{"centroids_new": (c := np.zeros((K, d), np.float32)), "centroids": c})
    # random initialisation: more clusters than cells
    yield case("random: more clusters than cells", X=X[:3].copy(), cluster_labels=np.zeros(3, np.uint32),
               min_distances=np.zeros(3, np.float32), cell_norms=None)
    # oversampling initialisation: more clusters than cells ends with a clean error or a valid result
    yield Case("barbar: more clusters than cells",
               lambda: mod.quantize(X[:3].copy(), np.zeros(3, np.uint32), np.zeros((K, d), np.float32),
                                    np.zeros((K, d), np.float32), np.zeros(K, np.uint32), np.zeros(3, np.float32),
                                    None, True, 5, 0, 1e-4, 2.0, 8, 1, False, 2),
               check=lambda r: isinstance(r, int))
    # every row equal: the oversampling initialisation refuses them before
    # writing; random initialisation's first pass finds no cell to refill the
    # empty clusters with (the passes have written by then)
    yield case("barbar: equal rows", X=np.ones((n, d), np.float32), quantize_barbar=True)
    yield case("random: equal rows", X=np.ones((n, d), np.float32), written=True)
    # non-finite coordinates are refused before anything is written
    Xn = X.copy()
    Xn[5] = np.nan
    Xn[6] = np.inf
    yield case("random: NaN and inf rows", X=Xn, seed=7)
    yield Case("random: NaN row with an invalid fallback label",
               lambda: mod.quantize(Xn, np.full(n, 2**32 - 1, np.uint32), np.zeros((K, d), np.float32),
                                    np.zeros((K, d), np.float32), np.zeros(K, np.uint32), np.zeros(n, np.float32),
                                    None, False, 5, 0, 1e-4, 2.0, 8, 7, False, 2))


def test_hostile_quantize(level):
    run_sweep(__file__, level, "quantize")
