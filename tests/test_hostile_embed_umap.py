"""Hostile calls to the UMAP functions of embed: each valid but for one
breakage."""

from hostile import HOSTILE_THREADS, Case, readonly, run_sweep

A, B = 1.5769434, 0.8950609


def cases(mod, np):
    F = np.float32
    rng = np.random.default_rng(0)

    # ---- umap_fuzzy_weights ----
    d = np.sort(rng.gamma(2.0, 1.0, (20, 6)).astype(F), axis=1)
    good = np.empty(d.size, F)
    mod.umap_fuzzy_weights(d, good, 1)

    def weights_call(dist, out, T=1):
        return lambda: mod.umap_fuzzy_weights(dist, out, T)

    out = np.full(d.size, -1, F)
    for label, dist, o in [
        ("short data", d, np.full(d.size - 1, -1, F)),
        ("empty data", d, np.full(0, -1, F)),
        ("NaN distance", np.where(np.arange(d.size).reshape(d.shape) == 57, np.nan, d).astype(F), out),
        ("inf distance", np.where(np.arange(d.size).reshape(d.shape) == 0, np.inf, d).astype(F), out),
        ("-inf distance", np.where(np.arange(d.size).reshape(d.shape) == 119, -np.inf, d).astype(F), out),
        ("negative distance", np.where(np.arange(d.size).reshape(d.shape) == 30, -1e-3, d).astype(F), out),
        ("1-D distances", d.ravel(), out),
        ("3-D distances", d.reshape(2, 10, 6), out),
        ("float64 distances", d.astype(np.float64), out),
        ("Fortran-order distances", np.asfortranarray(d), out),
        ("float64 data", d, np.full(d.size, -1, np.float64)),
        ("2-D data", d, np.full(d.shape, -1, F)),
        ("read-only data", d, readonly(np, out)),
    ]:
        yield Case(f"umap_fuzzy_weights: {label}", weights_call(dist, o), raises=(ValueError, TypeError, BufferError),
                   untouched=(o,))
    yield Case("umap_fuzzy_weights: None distances", weights_call(None, out), untouched=(out,))
    yield Case("umap_fuzzy_weights: None data", weights_call(d, None))
    for T in (-1, 2**32, 2**64, "2", 1.5):
        yield Case(f"umap_fuzzy_weights: num_threads={T!r}", weights_call(d, out, T), untouched=(out,))
    for T in (0, 4):
        for value in (np.nan, np.inf, -1.0):
            big = np.sort(rng.gamma(2.0, 1.0, (20000, 6)).astype(F), axis=1)
            big[15000, 2] = value
            o = np.full(big.size, -1, F)
            yield Case(f"umap_fuzzy_weights: long distances holding {value}, num_threads={T}",
                       weights_call(big, o, T), raises=ValueError, untouched=(o,))
    for T in HOSTILE_THREADS:
        o = np.empty(d.size, F)
        yield Case(f"umap_fuzzy_weights: num_threads={T}", weights_call(d, o, T),
                   check=lambda r, o=o: r is None and o.tobytes() == good.tobytes())

    # ---- umap_optimize ----
    N, E = 30, 90
    head = rng.integers(0, N, E).astype(np.int32)
    tail = rng.integers(0, N, E).astype(np.int32)
    w = rng.uniform(0, 1, E).astype(F)
    emb = rng.standard_normal((N, 2)).astype(F)

    def layout(embedding=None, h=head, t=tail, weights=w, n_epochs=3, a=A, b=B, gamma=1.0, alpha=1.0, neg=3,
               seed=1, T=1):
        y = emb.copy() if embedding is None else embedding
        return lambda: mod.umap_optimize(y, h, t, weights, n_epochs, a, b, gamma, alpha, neg, seed, T)

    def with_entry(arr, i, value, dtype=None):
        out = np.array(arr, dtype or arr.dtype)
        out[i] = value
        return out

    bad_embeddings = [
        ("3 columns", np.zeros((N, 3), F)),
        ("1 column", np.zeros((N, 1), F)),
        ("no rows", np.zeros((0, 2), F)),
        ("1-D", np.zeros(2 * N, F)),
        ("float64", emb.astype(np.float64)),
        ("Fortran order", np.asfortranarray(np.zeros((N, 2), F))),
        ("NaN coordinate", with_entry(emb, (4, 1), np.nan)),
        ("inf coordinate", with_entry(emb, (0, 0), -np.inf)),
        ("read-only", readonly(np, emb)),
    ]
    for label, y in bad_embeddings:
        yield Case(f"umap_optimize: embedding {label}", layout(y), raises=(ValueError, TypeError, BufferError),
                   untouched=(y,))
    for label, change in [
        ("short tail", dict(t=tail[:-1])),
        ("empty tail", dict(t=tail[:0])),
        ("short weights", dict(weights=w[:1])),
        ("head = N", dict(h=with_entry(head, 7, N))),
        ("head = -1", dict(h=with_entry(head, 0, -1))),
        ("head = int32 max", dict(h=with_entry(head, E - 1, 2**31 - 1))),
        ("tail = N", dict(t=with_entry(tail, 5, N))),
        ("tail = int32 min", dict(t=with_entry(tail, 5, -(2**31)))),
        ("int64 head = 2^32", dict(h=with_entry(head, 3, 2**32, np.int64), t=tail.astype(np.int64))),
        ("int64 tail = -2^40", dict(h=head.astype(np.int64), t=with_entry(tail, 3, -(2**40), np.int64))),
        ("int32 head, int64 tail", dict(t=tail.astype(np.int64))),
        ("uint32 head and tail", dict(h=head.astype(np.uint32), t=tail.astype(np.uint32))),
        ("float64 weights", dict(weights=w.astype(np.float64))),
        ("2-D weights", dict(weights=w.reshape(9, 10))),
        ("None head", dict(h=None)),
        ("None weights", dict(weights=None)),
        ("num_iterations -1", dict(n_epochs=-1)),
        ("num_iterations 2^32", dict(n_epochs=2**32)),
        ("negative_sample_rate -1", dict(neg=-1)),
        ("seed 2^32", dict(seed=2**32)),
        ("seed -1", dict(seed=-1)),
        ("num_threads -1", dict(T=-1)),
        ("num_threads 2^64", dict(T=2**64)),
        ("a as text", dict(a="1.5")),
        ("gamma None", dict(gamma=None)),
    ]:
        y = emb.copy()
        yield Case(f"umap_optimize: {label}", layout(y, **change), untouched=(y,))

    # Valid calls: thread counts beyond the vertices, scalar extremes.
    def finite_after(**change):
        y = emb.copy()
        call = layout(y, **change)
        return lambda: (call(), y)[1]

    for T in HOSTILE_THREADS:
        yield Case(f"umap_optimize: num_threads={T}", finite_after(T=T), check=lambda y: np.isfinite(y).all())
    for label, change in [("seed 2^32 - 1", dict(seed=2**32 - 1)), ("no edges", dict(h=head[:0], t=tail[:0])),
                          ("alpha 1e30", dict(alpha=1e30)), ("negative gamma", dict(gamma=-3.0)),
                          ("zero iterations", dict(n_epochs=0)), ("weights -1e30", dict(weights=np.full(E, -1e30, F))),
                          ("weights longer than head, NaN beyond", dict(weights=np.append(w, np.nan).astype(F)))]:
        yield Case(f"umap_optimize: {label}", finite_after(**change), check=lambda y: np.isfinite(y).all())
    yield Case("umap_optimize: b = -1e9", finite_after(b=-1e9), check=lambda y: y.shape == (N, 2))

    # NaN and infinities in every float scalar and in the embedding, on both
    # paths, are refused; in the weights they switch edges off (NaN, -inf)
    # or on (inf).
    for value in (np.nan, np.inf, -np.inf):
        for T in (1, 4):
            for label, change in [("weights", dict(weights=with_entry(w, E // 2, value))),
                                  ("weights (all)", dict(weights=np.full(E, value, F)))]:
                yield Case(f"umap_optimize: {label} holding {value}, {T} threads", finite_after(T=T, **change),
                           check=lambda y: np.isfinite(y).all())
            for label, change in [("a", dict(a=value)), ("b", dict(b=value)), ("gamma", dict(gamma=value)),
                                  ("initial_alpha", dict(alpha=value)),
                                  ("embedding", dict(embedding=with_entry(emb, (N - 1, 0), value)))]:
                y = change.pop("embedding", emb.copy())
                yield Case(f"umap_optimize: {label} holding {value}, {T} threads", layout(y, T=T, **change),
                           raises=ValueError, untouched=(y,))
    for label, change in [("a = 1e300", dict(a=1e300)), ("initial_alpha = -1e39", dict(alpha=-1e39))]:
        y = emb.copy()
        yield Case(f"umap_optimize: {label}", layout(y, **change), raises=ValueError, untouched=(y,))

    # One epoch that would run for hours (2^32 - 1 negative samples for each
    # of 20 edges) is stopped by a signal handler's exception within it.
    def interrupted(T):
        def call():
            import signal

            def handler(signum, frame):
                raise KeyboardInterrupt("the timer went off")

            previous = signal.signal(signal.SIGALRM, handler)
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            try:
                ends = np.arange(20, dtype=np.int32)
                mod.umap_optimize(emb.copy(), ends, ends[::-1].copy(), np.ones(20, F), 1, A, B, 1.0, 1.0,
                                  2**32 - 1, 1, T)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, previous)
        return call

    for T in (1, 0, 3, 2**32 - 1):
        yield Case(f"umap_optimize: negative_sample_rate 2^32 - 1 interrupted, num_threads={T}", interrupted(T),
                   raises=(KeyboardInterrupt,))


def test_hostile_embed_umap(level):
    run_sweep(__file__, level, "embed")
