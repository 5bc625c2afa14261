"""Hostile calls to harmonize: each valid but for one breakage."""

from hostile import HOSTILE_THREADS, Case, readonly, run_sweep, unaligned


def normalize_rows_cases(mod, np):
    arr = np.arange(1, 13, dtype=np.float32).reshape(4, 3)
    expected = np.empty_like(arr)
    mod.normalize_rows(arr, expected, 1, False)

    def same(out):
        return lambda r: r is None and np.allclose(out, expected, rtol=1e-6)

    for label, out in [("fewer rows", np.zeros((3, 3), np.float32)), ("more rows", np.zeros((5, 3), np.float32)),
                       ("fewer columns", np.zeros((4, 2), np.float32)), ("transposed", np.zeros((3, 4), np.float32))]:
        yield Case(f"normalize_rows: out with {label}", lambda out=out: mod.normalize_rows(arr, out, 2, False),
                   untouched=(out,))
    out = np.zeros_like(arr)
    yield Case("normalize_rows: arr None", lambda: mod.normalize_rows(None, out, 1, False), untouched=(out,))
    yield Case("normalize_rows: out None", lambda: mod.normalize_rows(arr, None, 1, False))
    yield Case("normalize_rows: one-dimensional", lambda: mod.normalize_rows(arr.ravel(), out, 1, False),
               untouched=(out,))
    yield Case("normalize_rows: float64", lambda: mod.normalize_rows(arr.astype(np.float64), out, 1, False),
               untouched=(out,))
    yield Case("normalize_rows: read-only out", lambda: mod.normalize_rows(arr, readonly(np, out), 1, False))
    for T in (-1, 2**32, 2**64, float("inf"), "2"):
        yield Case(f"normalize_rows: num_threads={T!r}", lambda T=T: mod.normalize_rows(arr, out, T, False),
                   untouched=(out,))
    for T in HOSTILE_THREADS:
        for is_mac in (False, True):
            o = np.zeros_like(arr)
            yield Case(f"normalize_rows: num_threads={T} is_mac={is_mac}",
                       lambda T=T, o=o, is_mac=is_mac: mod.normalize_rows(arr, o, T, is_mac), check=same(o))
    # A value that is not finite stays in its row (each row is scaled on its
    # own); what `out` holds on entry changes nothing.
    for value in (np.nan, np.inf, -np.inf):
        broken = arr.copy()
        broken[1, 2] = value
        for T, is_mac in ((1, False), (2, False), (1, True)):
            o = np.zeros_like(arr)
            yield Case(f"normalize_rows: arr with {value}, num_threads={T} is_mac={is_mac}",
                       lambda b=broken, o=o, T=T, is_mac=is_mac: mod.normalize_rows(b, o, T, is_mac),
                       check=lambda r, o=o: r is None and np.allclose(np.delete(o, 1, 0), np.delete(expected, 1, 0),
                                                                      rtol=1e-6))
    for value in (np.nan, np.inf):
        o = np.full_like(arr, value)
        yield Case(f"normalize_rows: out full of {value}", lambda o=o: mod.normalize_rows(arr, o, 2, False),
                   check=same(o))
    o = unaligned(np, np.zeros_like(arr))
    yield Case("normalize_rows: unaligned arrays", lambda: mod.normalize_rows(unaligned(np, arr), o, 3, True),
               check=same(o))


def label_transfer_cases(mod, np):
    nb = np.array([[0, 1, 2], [2, 2, 1], [1, 0, 0]], np.uint32)
    codes = np.array([0, 1, 1], np.uint32)

    def outputs(n=3):
        return [np.full(n, 9, np.uint32), np.full(n, 9, np.float32), np.full(n, 9, np.uint32),
                np.full(n, 9, np.float32)]

    def case(label, *, neighbors=nb, column=codes, types=2, outs=None, threads=2, **kw):
        outs = outputs() if outs is None else outs
        return Case(f"label_transfer: {label}",
                    lambda: mod.label_transfer(neighbors, column, types, *outs, threads),
                    untouched=tuple(o for o in outs if o is not None), **kw)

    big = nb.copy()
    big[2, 1] = 3
    yield case("neighbour index = len(column)", neighbors=big)
    big = nb.copy()
    big[0, 0] = 2**32 - 1
    yield case("neighbour index 2^32 - 1", neighbors=big)
    yield case("code = num_cell_types", types=1, column=np.array([0, 1, 0], np.uint32))
    yield case("code 2^32 - 1", column=np.array([0, 2**32 - 1, 0], np.uint32))
    yield case("num_cell_types 0", types=0)
    yield case("num_cell_types -1", types=-1)
    yield case("num_cell_types 2^32", types=2**32)
    yield case("no neighbour columns", neighbors=np.empty((3, 0), np.uint32))
    yield case("empty column", column=np.empty(0, np.uint32))
    for i in range(4):
        outs = outputs()
        outs[i] = outs[i][:2]
        yield case(f"output {i} short", outs=outs)
        outs = outputs()
        outs[i] = None
        yield case(f"output {i} None", outs=outs)
    yield case("neighbors None", neighbors=None)
    yield case("column None", column=None)
    yield case("neighbors int64", neighbors=nb.astype(np.int64))
    yield case("neighbors one-dimensional", neighbors=nb.ravel())
    yield case("neighbors transposed", neighbors=nb.T)
    for T in HOSTILE_THREADS:
        outs = outputs()
        yield Case(f"label_transfer: num_threads={T}",
                   lambda T=T, outs=outs: mod.label_transfer(nb, codes, 2, *outs, T),
                   check=lambda r, outs=outs: r is None and outs[0].tolist() == [1, 1, 0])
    for value in (np.nan, np.inf):  # the confidences are only written
        outs = [np.full(3, 9, np.uint32), np.full(3, value, np.float32), np.full(3, 9, np.uint32),
                np.full(3, value, np.float32)]
        yield Case(f"label_transfer: confidences full of {value}",
                   lambda outs=outs: mod.label_transfer(nb, codes, 2, *outs, 2),
                   check=lambda r, outs=outs: r is None and outs[0].tolist() == [1, 1, 0]
                   and bool(np.isfinite(outs[1]).all() and np.isfinite(outs[3]).all()))
    outs = outputs()
    yield Case("label_transfer: unaligned neighbours",
               lambda: mod.label_transfer(unaligned(np, nb), codes, 2, *outs, 3),
               check=lambda r: outs[0].tolist() == [1, 1, 0])


def harmony_cases(mod, np):
    rng = np.random.default_rng(0)
    N, d, K = 60, 4, 3
    PCs = rng.normal(size=(N, d)).astype(np.float32)
    PCs[: N // 2] += 3
    labels = (np.arange(N) % 2).astype(np.uint32)
    Z0 = (PCs / np.linalg.norm(PCs, axis=1, keepdims=True)).astype(np.float32)
    Y0 = Z0[:K].copy()
    scalars = dict(num_batches=2, max_iterations=2, max_clustering_iterations=2, block_proportion=0.1,
                   tolerance=1e-4, early_stopping=False, clustering_tolerance=1e-5, theta=2.0, tau=0.0, alpha=0.2,
                   sigma=0.1, chunk_size=16, seed=1, verbose=False)

    def run(fn, arrays, kw, threads):
        Z, Y, R = arrays["Z"], arrays["Y"], arrays["R"]
        extra = {} if fn == "harmony_original" else {"num_threads": threads}
        return getattr(mod, fn)(arrays["PCs"], Z, Y, R, arrays["batch_labels"], **kw, **extra)

    def arrays_with(**over):
        a = dict(PCs=PCs, Z=Z0.copy(), Y=Y0.copy(), R=np.zeros((N, K), np.float32), batch_labels=labels)
        a.update(over)
        return a

    reference = arrays_with()
    run("harmony", reference, scalars, 1)

    def same_as_reference(a):
        return lambda r: r is None and all(np.array_equal(a[k], reference[k]) for k in ("Z", "Y", "R"))

    for fn in ("harmony", "harmony_original"):
        bad_labels = labels.copy()
        bad_labels[5] = 2
        breakages = [
            ("label = num_batches", dict(batch_labels=bad_labels), {}),
            ("label 2^32 - 1", dict(batch_labels=np.full(N, 2**32 - 1, np.uint32)), {}),
            ("short labels", dict(batch_labels=labels[:-1]), {}),
            ("long labels", dict(batch_labels=np.append(labels, 0).astype(np.uint32)), {}),
            ("short PCs", dict(PCs=PCs[:-1]), {}),
            ("PCs with fewer columns", dict(PCs=np.ascontiguousarray(PCs[:, :-1])), {}),
            ("Y with more columns", dict(Y=np.ones((K, d + 1), np.float32)), {}),
            ("R with fewer rows", dict(R=np.zeros((N - 1, K), np.float32)), {}),
            ("R with more columns", dict(R=np.zeros((N, K + 1), np.float32)), {}),
            ("Z empty", dict(Z=np.zeros((0, d), np.float32)), {}),
            ("Y empty", dict(Y=np.zeros((0, d), np.float32)), {}),
            ("Z without columns", dict(Z=np.zeros((N, 0), np.float32)), {}),
            ("labels None", dict(batch_labels=None), {}),
            ("PCs None", dict(PCs=None), {}),
            ("labels int32", dict(batch_labels=labels.astype(np.int32)), {}),
            ("read-only Z", dict(Z=readonly(np, Z0)), {}),
            ("num_batches 0", {}, dict(num_batches=0)),
            ("num_batches 2^32 - 1", {}, dict(num_batches=2**32 - 1)),
            ("num_batches -1", {}, dict(num_batches=-1)),
            ("chunk_size 0", {}, dict(chunk_size=0)),
            ("chunk_size 2^32", {}, dict(chunk_size=2**32)),
            ("block_proportion 0", {}, dict(block_proportion=0.0)),
            ("block_proportion 1.5", {}, dict(block_proportion=1.5)),
            ("block_proportion nan", {}, dict(block_proportion=float("nan"))),
            ("block_proportion inf", {}, dict(block_proportion=float("inf"))),
            ("sigma 0", {}, dict(sigma=0.0)),
            ("sigma -0.1", {}, dict(sigma=-0.1)),
            ("sigma nan", {}, dict(sigma=float("nan"))),
            ("sigma 1e-45", {}, dict(sigma=1e-45)),
            ("seed -1", {}, dict(seed=-1)),
            ("seed 2^64", {}, dict(seed=2**64)),
            ("max_iterations 2^32", {}, dict(max_iterations=2**32)),
        ]
        # numbers that are not finite in every float scalar and input matrix
        for value in (np.nan, np.inf, -np.inf):
            for key in ("block_proportion", "tolerance", "clustering_tolerance", "theta", "tau", "alpha", "sigma"):
                breakages.append((f"{key}={value}", {}, {key: value}))
            for key, rows in (("PCs", N), ("Z", N), ("Y", K)):
                broken = dict(PCs=PCs, Z=Z0, Y=Y0)[key].copy()
                broken[rows // 2, 1] = value
                breakages.append((f"{key} with {value}", {key: broken}, {}))
        for label, over, kw in breakages:
            a = arrays_with(**over)
            outs = tuple(a[k] for k in ("Z", "Y", "R") if a[k] is not None)
            yield Case(f"{fn}: {label}", lambda fn=fn, a=a, kw=kw: run(fn, a, dict(scalars, **kw), 2),
                       untouched=outs)
        # R is only written: what it holds on entry changes nothing.
        own = arrays_with()
        run(fn, own, scalars, 1)
        for value in (np.nan, np.inf):
            a = arrays_with(R=np.full((N, K), value, np.float32))
            yield Case(f"{fn}: R full of {value}", lambda fn=fn, a=a: run(fn, a, scalars, 1),
                       check=lambda r, a=a, own=own: r is None and all(np.array_equal(a[k], own[k])
                                                                       for k in ("Z", "Y", "R")))
        # Valid extremes.
        for label, kw in [("chunk_size 2^32 - 1", dict(chunk_size=2**32 - 1)),
                          ("block_proportion tiny", dict(block_proportion=1e-30)),
                          ("seed 2^64 - 1", dict(seed=2**64 - 1)),
                          ("more batches than labels", dict(num_batches=5))]:
            a = arrays_with()
            yield Case(f"{fn}: {label}", lambda fn=fn, a=a, kw=kw: run(fn, a, dict(scalars, **kw), 2),
                       check=lambda r, a=a: r is None and np.isfinite(a["Z"]).all())
    yield Case("harmony: num_threads=0", lambda: run("harmony", arrays_with(), scalars, 0))
    for T in HOSTILE_THREADS[1:]:
        a = arrays_with()
        yield Case(f"harmony: num_threads={T}", lambda T=T, a=a: run("harmony", a, scalars, T),
                   check=same_as_reference(a))


def cases(mod, np):
    yield from normalize_rows_cases(mod, np)
    yield from label_transfer_cases(mod, np)
    yield from harmony_cases(mod, np)


def test_hostile_harmonize(level):
    run_sweep(__file__, level, "harmonize")
