"""Hostile calls to linkage: each valid but for one breakage."""

from hostile import HOSTILE_THREADS, Case, readonly, run_sweep


def cases(mod, np):
    nb = np.array([[1, 2], [0, 2], [0, 1], [1, 0]], np.uint32)
    empty = np.empty(0, np.int64)

    def call(neighbors=nb, mapping=empty, indptr=None, min_shared=1, key="knn", threads=2):
        indptr = np.full(5, -9, np.int64) if indptr is None else indptr
        return lambda: mod.linkage(neighbors, mapping, indptr, min_shared, key, threads)

    def untouched_call(label, indptr=None, **kw):
        indptr = np.full(5, -9, np.int64) if indptr is None else indptr
        return Case(label, call(indptr=indptr, **kw), untouched=(indptr,))

    yield untouched_call("short indptr", indptr=np.full(4, -9, np.int64))
    yield untouched_call("long indptr", indptr=np.full(6, -9, np.int64))
    yield untouched_call("empty indptr", indptr=np.empty(0, np.int64))
    yield Case("indptr None", lambda: mod.linkage(nb, empty, None, 1, None, 1))
    yield untouched_call("indptr int32", indptr=np.full(5, -9, np.int32))
    yield untouched_call("read-only indptr", indptr=readonly(np, np.full(5, -9, np.int64)))
    bad = nb.copy(); bad[2, 1] = 4
    yield untouched_call("entry = num_cells", neighbors=bad)
    bad = nb.copy(); bad[3, 0] = 2**32 - 1
    yield untouched_call("entry = 2^32 - 1", neighbors=bad)
    yield untouched_call("neighbors int64", neighbors=nb.astype(np.int64))
    yield untouched_call("neighbors 1-D", neighbors=nb.ravel())
    yield untouched_call("neighbors Fortran order", neighbors=np.asfortranarray(np.array([[1, 0, 0, 1], [2, 2, 1, 0]], np.uint32).T))
    yield untouched_call("neighbors None", neighbors=None, indptr=np.full(1, -9, np.int64))
    yield untouched_call("no columns", neighbors=np.zeros((4, 0), np.uint32))
    full = np.full(9, -9, np.int64)
    yield untouched_call("map beyond indptr", mapping=np.array([0, 3, 8, 2], np.int64), indptr=full)
    yield untouched_call("negative map", mapping=np.array([0, -3, 5, 2], np.int64), indptr=np.full(9, -9, np.int64))
    yield untouched_call("map repeats", mapping=np.array([0, 3, 3, 2], np.int64), indptr=np.full(9, -9, np.int64))
    yield untouched_call("map longer than rows", mapping=np.arange(5, dtype=np.int64), indptr=np.full(9, -9, np.int64))
    yield untouched_call("map shorter than rows", mapping=np.arange(3, dtype=np.int64), indptr=np.full(9, -9, np.int64))
    yield untouched_call("map with None neighbours", neighbors=None, mapping=np.arange(3, dtype=np.int64),
                         indptr=np.full(9, -9, np.int64))
    yield untouched_call("map int32", mapping=np.arange(4, dtype=np.int32), indptr=np.full(9, -9, np.int64))
    yield untouched_call("map with empty indptr", mapping=np.arange(4, dtype=np.int64), indptr=np.empty(0, np.int64))
    yield untouched_call("negative threshold", min_shared=-1)
    yield untouched_call("threshold 2^32", min_shared=2**32)
    yield untouched_call("key bytes", key=b"knn")
    yield untouched_call("key int", key=3)
    yield untouched_call("threads -1", threads=-1)
    yield untouched_call("threads 2^32", threads=2**32)
    yield untouched_call("threads float", threads=2.0)
    yield Case("threshold 2^32 - 1", call(min_shared=2**32 - 1), check=lambda r: r[0].size == 0 and r[1].size == 0)
    # repeated neighbours: weights stay in (0, 1]
    rep = np.array([[1, 1, 1], [0, 0, 0], [0, 0, 0], [1, 1, 1]], np.uint32)
    yield Case("repeated neighbours", call(neighbors=rep, min_shared=0),
               check=lambda r: r[1].size > 0 and bool(((r[1] > 0) & (r[1] <= 1)).all()))
    for T in HOSTILE_THREADS:
        yield Case(f"num_threads={T}", call(threads=T), check=lambda r: r[0].size == r[1].size > 0)


def test_hostile_linkage(level):
    run_sweep(__file__, level, "linkage")
