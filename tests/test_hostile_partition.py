"""Hostile calls to partition and partition_multiresolution: each valid but
for one breakage."""

from hostile import HOSTILE_THREADS, Case, readonly, run_sweep


def graph(np, index_dtype):
    """Two triangles (0-2, 3-5) and a pair (6, 7), weakly tied together."""
    rows = [[1, 2, 6], [0, 2], [0, 1], [4, 5, 7], [3, 5], [3, 4], [7, 0], [6, 3]]
    weights = {(0, 6): 0.05, (6, 0): 0.05, (3, 7): 0.05, (7, 3): 0.05}
    indices = [c for r in rows for c in r]
    data = [weights.get((i, c), 1.0) for i, r in enumerate(rows) for c in r]
    indptr = np.cumsum([0] + [len(r) for r in rows])
    return np.array(data, np.float32), np.array(indices, index_dtype), indptr.astype(index_dtype)


def cases(mod, np):
    nb = np.array([[1, 2], [0, 2], [0, 1], [4, 5], [3, 5], [3, 4], [7, 0], [6, 3]], np.uint32)
    for dtype in (np.int32, np.int64):
        tag = np.dtype(dtype).name
        data, indices, indptr = graph(np, dtype)

        def single(d=data, i=indices, p=indptr, neighbors=nb, out=None, resolution=1.0, mcs=1, seed=0):
            out = np.full(8, 5, np.uint32) if out is None else out
            return (lambda: mod.partition(d, i, p, neighbors, out, resolution, mcs, seed, False)), out

        def bad(label, **kw):
            fn, out = single(**kw)
            return Case(f"partition {tag}: {label}", fn, untouched=(out,))

        def good(label, check, **kw):
            fn, _ = single(**kw)
            return Case(f"partition {tag}: {label}", fn, check=check)

        i2 = indices.copy(); i2[4] = 8
        yield bad("index = num_cells", i=i2)
        i2 = indices.copy(); i2[0] = -1
        yield bad("negative index", i=i2)
        i2 = indices.copy(); i2[1] = np.iinfo(dtype).max
        yield bad("largest index", i=i2)
        p2 = indptr.copy(); p2[4] = p2[3] - 1
        yield bad("falling indptr", p=p2)
        p2 = indptr.copy(); p2[-1] = np.iinfo(dtype).max
        yield bad("indptr past the entries", p=p2)
        p2 = indptr.copy(); p2[0] = -5
        yield bad("negative first offset", p=p2)
        yield bad("short indices", i=indices[:-2].copy())
        yield bad("short data", d=data[:-2].copy())
        yield bad("empty indptr", p=indptr[:0].copy())
        yield bad("one-entry indptr", d=data[:0].copy(), i=indices[:0].copy(), p=indptr[:1].copy())
        d2 = data.copy(); d2[3] = -1
        yield bad("negative weight", d=d2)
        for value in (np.nan, np.inf, -np.inf):
            d2 = data.copy(); d2[5] = value
            yield bad(f"{value} weight", d=d2)
        yield bad("short final_communities", out=np.full(7, 5, np.uint32))
        yield bad("final_communities int32", out=np.full(8, 5, np.int32))
        yield bad("read-only data", d=readonly(np, data))
        yield bad("short neighbours", neighbors=nb[:5].copy())
        yield bad("neighbours 1-D", neighbors=nb.ravel().copy())
        yield bad("indptr of the other type", p=indptr.astype(np.int64 if dtype == np.int32 else np.int32))
        for position, name in ((0, "data"), (1, "indices"), (2, "indptr"), (4, "final_communities")):
            args = [data, indices, indptr, nb, np.full(8, 5, np.uint32)]
            args[position] = None
            yield Case(f"partition {tag}: {name} None", lambda args=args: mod.partition(*args, 1.0, 1, 0, False))
        yield bad("min_cluster_size -1", mcs=-1)
        yield bad("min_cluster_size 2^32", mcs=2**32)
        yield bad("seed -1", seed=-1)
        yield bad("seed 2^64", seed=2**64)
        yield bad("resolution NaN", resolution=float("nan"))
        yield bad("resolution inf", resolution=float("inf"))
        yield bad("resolution -inf", resolution=-float("inf"))
        yield bad("resolution 1e300", resolution=1e300)
        yield bad("resolution text", resolution="1.0")
        # final_communities is working storage: these failures leave intermediate values in it
        yield Case(f"partition {tag}: min_cluster_size 2^32 - 1", single(mcs=2**32 - 1)[0])
        yield Case(f"partition {tag}: dissolved cells, no neighbours", single(neighbors=None, mcs=3)[0])
        ok = lambda r: r[0] >= 1  # noqa: E731
        yield good("seed 2^64 - 1", ok, seed=2**64 - 1)
        yield good("resolution -1", ok, resolution=-1.0)
        yield good("resolution 0", ok, resolution=0.0)
        yield good("zero weights", ok, d=np.where(np.arange(len(data)) % 3 == 0, 0, data).astype(np.float32))
        nb2 = nb.copy(); nb2[6, 0] = 2**32 - 1
        yield good("neighbour index too large", lambda r: r[1] and not r[2], neighbors=nb2, mcs=3)
        nb2 = nb.copy(); nb2[6, 0] = 6
        yield good("cell lists itself", lambda r: r[2] and not r[1], neighbors=nb2, mcs=3)
        # every cell listed as its own neighbour in the graph: self-loops first in each row
        loops_i = np.concatenate([[r] + list(indices[indptr[r]:indptr[r + 1]]) for r in range(8)]).astype(dtype)
        loops_d = np.concatenate([[0.5] + list(data[indptr[r]:indptr[r + 1]]) for r in range(8)]).astype(np.float32)
        loops_p = (indptr + np.arange(9)).astype(dtype)
        yield good("self-loops in the graph", ok, d=loops_d, i=loops_i, p=loops_p)

        res = np.array([0.5, 1.0, 2.0], np.float32)

        def multi(d=data, i=indices, p=indptr, neighbors=nb, out=None, counts=None, resolutions=res, mcs=1, seed=0,
                  threads=2):
            out = np.full((len(res), 8), 5, np.uint32) if out is None else out
            counts = np.full(len(res), 5, np.uint32) if counts is None else counts
            fn = lambda: mod.partition_multiresolution(d, i, p, neighbors, out, counts, resolutions, mcs, seed,  # noqa
                                                       threads)
            return fn, out, counts

        def mbad(label, **kw):
            fn, out, counts = multi(**kw)
            return Case(f"multiresolution {tag}: {label}", fn, untouched=(out, counts))

        yield mbad("index = num_cells", i=np.where(indices == 3, 8, indices).astype(dtype))
        yield mbad("falling indptr", p=indptr[::-1].copy())
        yield mbad("short data", d=data[:3].copy())
        yield mbad("negative weight", d=-data)
        yield mbad("labels with too few rows", out=np.full((2, 8), 5, np.uint32))
        yield mbad("labels with too few columns", out=np.full((3, 7), 5, np.uint32))
        yield mbad("labels 1-D", out=np.full(24, 5, np.uint32))
        yield mbad("short counts", counts=np.full(2, 5, np.uint32))
        yield mbad("resolutions float64", resolutions=res.astype(np.float64))
        yield mbad("short neighbours", neighbors=nb[:3].copy())
        yield mbad("empty indptr", p=indptr[:0].copy())
        yield mbad("threads -1", threads=-1)
        yield mbad("threads 2^32", threads=2**32)
        yield mbad("seed -1", seed=-1)
        for position, name in ((0, "data"), (1, "indices"), (2, "indptr"), (4, "labels"), (5, "counts")):
            args = [data, indices, indptr, nb, np.zeros((3, 8), np.uint32), np.zeros(3, np.uint32), res]
            args[position] = None
            yield Case(f"multiresolution {tag}: {name} None",
                       lambda args=args: mod.partition_multiresolution(*args, 1, 0, 2))
        for value in (np.nan, np.inf, -np.inf):
            d2 = data.copy(); d2[7] = value
            yield mbad(f"{value} weight", d=d2)
            yield mbad(f"{value} resolution", resolutions=np.array([1.0, value, 0.5], np.float32))
        fn, out, counts = multi(resolutions=np.array([-1.0, 0.0], np.float32))
        yield Case(f"multiresolution {tag}: resolutions -1 and 0", fn,
                   check=lambda r, out=out, counts=counts: r == (False, False) and bool((counts >= 1).all()))
        fn, _, _ = multi(neighbors=None, mcs=2**32 - 1)
        yield Case(f"multiresolution {tag}: dissolved cells, no neighbours", fn)
        for T in HOSTILE_THREADS:
            fn, out, counts = multi(threads=T)
            yield Case(f"multiresolution {tag}: num_threads={T}", fn,
                       check=lambda r, out=out, counts=counts: r == (False, False) and bool((counts >= 1).all())
                       and bool((out < 8).all()))


def test_hostile_partition(level):
    run_sweep(__file__, level, "partition")
