"""Helpers of the datasetio tests: building the arguments of read_all_datasets
from what h5py reports about a file, splitting the results into strings, and
writing global heap collections byte by byte."""

import os
import struct

import numpy as np
import pytest

from conftest import load


@pytest.fixture
def datasetio(level):
    return load(level, "datasetio")


@pytest.fixture
def opened():
    """opened(path) -> a read-only descriptor, closed after the test."""
    fds = []

    def open_(path):
        fds.append(os.open(path, os.O_RDONLY))
        return fds[-1]

    yield open_
    for fd in fds:
        os.close(fd)


def u64(values):
    return np.array(list(values), dtype=np.uint64)


def even_boundaries(num_chunks, num_threads):
    """Thread t reads chunks [t * n / T, (t + 1) * n / T)."""
    return u64(t * num_chunks // num_threads for t in range(num_threads + 1))


def read(mod, fd, arrays=(), array_offsets=(), chunks=(), boundaries=None, vlen=(), length_size=8, offset_size=8,
         num_threads=1):
    """Calls read_all_datasets. `chunks` holds (file offset, byte count,
    destination address) triples; `vlen` (file offset, number of strings)
    pairs. Returns the two result lists."""
    chunks = list(chunks)
    if boundaries is None:
        boundaries = even_boundaries(len(chunks), num_threads)
    return mod.read_all_datasets(
        fd, list(arrays), u64(array_offsets), u64(c[0] for c in chunks), u64(c[1] for c in chunks),
        u64(c[2] for c in chunks), u64(boundaries), u64(v[0] for v in vlen), u64(v[1] for v in vlen), length_size,
        offset_size, num_threads)


def split_strings(offsets, data):
    """The strings of one dataset as a list of bytes."""
    assert offsets[0] == 0 and data.size == offsets[-1]
    raw = data.tobytes()
    return [raw[offsets[k]:offsets[k + 1]] for k in range(offsets.size - 1)]


def string_location(ds):
    """(file offset of the references, number of strings) of a contiguous
    h5py string dataset (a dataset without strings has no storage)."""
    offset = ds.id.get_offset()
    return (0 if offset is None else offset, ds.size)


def chunk_reads(ds, destination):
    """(file offset, byte count, address) of every chunk of a 1-D chunked
    dataset (or one chunked by whole rows), into `destination`, which must be
    sized from the chunk index: whole chunks, the last one included."""
    dsid = ds.id
    row_bytes = ds.dtype.itemsize * int(np.prod(ds.shape[1:], dtype=np.int64))
    out = []
    for i in range(dsid.get_num_chunks()):
        info = dsid.get_chunk_info(i)
        start = info.chunk_offset[0] * row_bytes
        assert start + info.size <= destination.nbytes
        out.append((info.byte_offset, info.size, destination.ctypes.data + start))
    return out


def padded_rows(ds):
    """Rows of a destination that holds every chunk of `ds` whole."""
    rows = ds.chunks[0]
    return -(-ds.shape[0] // rows) * rows


def write_csr_group(f, name, X, chunk_bytes=None):
    """A CSR matrix as a group of datasets data, indices, indptr (contiguous,
    or chunked with chunks of about `chunk_bytes` bytes)."""
    g = f.create_group(name)
    g.attrs["shape"] = X.shape
    for key in ("data", "indices", "indptr"):
        arr = getattr(X, key)
        chunks = None
        if chunk_bytes is not None and arr.size > 0:
            chunks = (max(1, min(arr.size, chunk_bytes // arr.itemsize)),)
        g.create_dataset(key, data=arr, chunks=chunks)
    return g


def read_csr_group(mod, fd, g, num_threads):
    """Reads a CSR group written by write_csr_group with one call: contiguous
    datasets into their arrays, chunked ones chunk by chunk."""
    arrays, offsets, chunks, keep = [], [], [], []
    out = {}
    for key in ("data", "indices", "indptr"):
        ds = g[key]
        if ds.chunks is None:
            arr = np.empty(ds.shape, ds.dtype)
            if arr.size:
                arrays.append(arr)
                offsets.append(ds.id.get_offset())
            out[key] = arr
        else:
            buf = np.empty(padded_rows(ds), ds.dtype)
            chunks += chunk_reads(ds, buf)
            keep.append(buf)
            out[key] = buf[:ds.shape[0]]
    read(mod, fd, arrays, offsets, chunks, num_threads=num_threads)
    return out


class HeapFile:
    """A file of string references and global heap collections, written field
    by field, with the given address and length widths. Collections and
    objects follow the padded layout: 16-byte headers, data padded to 8."""

    def __init__(self, offset_size=8, length_size=8):
        self.offset_size, self.length_size = offset_size, length_size
        self.buf = bytearray(b"\xee" * 40)  # no collection starts at address 0

    def _align(self):
        self.buf += b"\0" * (-len(self.buf) % 8)

    def _length(self, value):
        return value.to_bytes(8, "little")[:self.length_size]

    def object_bytes(self, index, data, size=None):
        header = struct.pack("<HHI", index, 1, 0) + self._length(len(data) if size is None else size)
        header += b"\0" * (16 - len(header))
        return header + data + b"\0" * (-len(data) % 8)

    def collection(self, objects, size=None, tail=b""):
        """Appends a collection of (index, data) objects (or raw object bytes)
        followed by `tail`; its size field is the true size unless given.
        Returns its address."""
        self._align()
        address = len(self.buf)
        body = b"".join(o if isinstance(o, (bytes, bytearray)) else self.object_bytes(*o) for o in objects) + tail
        true_size = 16 + len(body)
        header = b"GCOL\x01\0\0\0" + self._length(true_size if size is None else size)
        header += b"\0" * (16 - len(header))
        self.buf += header + body
        return address

    def references(self, refs):
        """Appends the references of one dataset, (address, object index)
        pairs. Returns (file offset, number of strings)."""
        offset = len(self.buf)
        for address, index in refs:
            self.buf += struct.pack("<I", 0) + address.to_bytes(8, "little")[:self.offset_size]
            self.buf += struct.pack("<I", index)
        return offset, len(refs)

    def save(self, path):
        with open(path, "wb") as fh:
            fh.write(self.buf)
        return path
