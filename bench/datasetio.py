"""Benchmark: datasetio.read_all_datasets against h5py reading the same
datasets: a CSR group (data, indices, indptr) stored contiguously and in
1 MiB chunks, and variable-length strings.

    python bench/datasetio.py            # 10^8 stored entries, 10^6 strings
    python bench/datasetio.py --small    # 10^7 stored entries, 10^5 strings

(with an in-place development build: PYTHONPATH=src python bench/datasetio.py)
The files go to a temporary directory under /tmp (--dir to change it) and
are deleted at the end; both readers run with the file in the page cache.
Our times include what a user does around the call: taking the positions
from h5py's metadata and allocating the destinations.
"""

import argparse
import os
import shutil
import sys
import tempfile

import h5py
import numpy as np

import vexor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, best_of, report  # noqa: E402


def u64(values):
    return np.array(list(values), dtype=np.uint64)


def write_file(path, nnz, n_strings, rng):
    cells = max(1, nnz // 100)
    indptr = np.linspace(0, nnz, cells + 1).astype(np.int64)
    indices = rng.integers(0, 30_000, nnz, dtype=np.int32)
    data = rng.integers(1, 50, nnz).astype(np.float32)
    names = np.array([f"cell-{k:08d}-{'ACGT'[k % 4] * (k % 13)}" for k in range(n_strings)], dtype=object)
    with h5py.File(path, "w") as f:
        for layout, chunk_bytes in (("contiguous", None), ("chunked", 1 << 20)):
            g = f.create_group(layout)
            for key, arr in (("data", data), ("indices", indices), ("indptr", indptr)):
                chunks = None if chunk_bytes is None else (min(arr.size, chunk_bytes // arr.itemsize),)
                g.create_dataset(key, data=arr, chunks=chunks)
        f.create_dataset("names", data=names, dtype=h5py.string_dtype())


def plan_group(g, threads):
    """Destinations and the read_all_datasets arguments of one CSR group."""
    arrays, offsets, chunks, out = [], [], [], {}
    for key in ("data", "indices", "indptr"):
        ds = g[key]
        if ds.chunks is None:
            arr = np.empty(ds.shape, ds.dtype)
            arrays.append(arr)
            offsets.append(ds.id.get_offset())
            out[key] = arr
        else:
            rows = ds.chunks[0]
            buf = np.empty(-(-ds.shape[0] // rows) * rows, ds.dtype)
            for i in range(ds.id.get_num_chunks()):
                info = ds.id.get_chunk_info(i)
                chunks.append((info.byte_offset, info.size, buf.ctypes.data + info.chunk_offset[0] * ds.dtype.itemsize))
            out[key] = buf
    # Chunk boundaries balancing bytes per thread.
    sizes = np.array([c[1] for c in chunks], np.uint64)
    cum = np.concatenate([[0], np.cumsum(sizes)])
    bounds = np.searchsorted(cum, [cum[-1] * t / threads for t in range(threads + 1)]).astype(np.uint64)
    bounds[0], bounds[-1] = 0, len(chunks)
    args = (arrays, u64(offsets), u64(c[0] for c in chunks), sizes, u64(c[2] for c in chunks), bounds)
    return args, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--nnz", type=int, default=None)
    ap.add_argument("--strings", type=int, default=None)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--dir", default="/tmp")
    opts = ap.parse_args()
    nnz = opts.nnz or (10**7 if opts.small else 10**8)
    n_strings = opts.strings or (10**5 if opts.small else 10**6)
    threads = opts.threads or all_threads()
    level = vexor.best_level()
    datasetio = vexor.load("datasetio", level)
    print(f"datasetio ({level}), {threads} threads, {nnz:,} stored entries, {n_strings:,} strings")

    workdir = tempfile.mkdtemp(prefix="vexor-bench-", dir=opts.dir)
    try:
        path = os.path.join(workdir, "bench.h5")
        write_file(path, nnz, n_strings, np.random.default_rng(0))
        print(f"file: {os.path.getsize(path) / 2**20:,.0f} MiB")
        fd = os.open(path, os.O_RDONLY)
        empty = u64([])
        with h5py.File(path, "r") as f:
            for layout in ("contiguous", "chunked"):
                g = f[layout]

                # As a user would: positions from the file's metadata, fresh
                # destinations, then the read.
                def ours():
                    args, out = plan_group(g, threads)
                    datasetio.read_all_datasets(fd, *args, empty, empty, 8, 8, threads)
                    return out

                def theirs():
                    return [g[key][:] for key in ("data", "indices", "indptr")]

                expected = theirs()
                out = ours()
                assert all(np.array_equal(out[k][:e.size], e) for k, e in zip(("data", "indices", "indptr"),
                                                                                   expected))
                del expected
                report(f"CSR group, {layout}", best_of(ours, 3), best_of(theirs, 3), "h5py")

            names = f["names"]
            no_chunks = ([], empty, empty, empty, empty, np.zeros(threads + 1, np.uint64))

            def ours_strings():
                where = (u64([names.id.get_offset()]), u64([names.size]))
                return datasetio.read_all_datasets(fd, *no_chunks, *where, 8, 8, threads)

            def theirs_strings():
                return names[:]

            (offsets,), (data,) = ours_strings()
            raw = data.tobytes()
            assert [raw[offsets[k]:offsets[k + 1]] for k in range(0, n_strings, 997)] == list(names[::997])
            report(f"{n_strings:,} variable-length strings (bytes)", best_of(ours_strings, 3),
                   best_of(theirs_strings, 3), "h5py")
        os.close(fd)
    finally:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
