"""datasetio.read_all_datasets: variable-length strings from global heap
collections, in files written by h5py and in files written byte by byte."""

import os

import numpy as np
import pytest

from _datasetio_ref import (  # noqa: F401 (datasetio and opened are fixtures)
    HeapFile, datasetio, opened, read, split_strings, string_location)

h5py = pytest.importorskip("h5py")


def write_strings(path, datasets, sizes=(8, 8)):
    """Writes string datasets (name -> list of str) with h5py, with the given
    (offset size, length size) of the superblock."""
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(*sizes)
    fid = h5py.h5f.create(str(path).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
    with h5py.File(fid) as f:
        for name, strings in datasets.items():
            f.create_dataset(name, data=np.array(strings, dtype=object), shape=(len(strings),),
                             dtype=h5py.string_dtype())


def h5py_strings(path, names):
    """h5py's own reads (as UTF-8 bytes) and the location of each dataset."""
    with h5py.File(path, "r") as f:
        expected = [[s.encode() for s in f[name].asstr()[:]] for name in names]
        where = [string_location(f[name]) for name in names]
    return expected, where


def check_strings(result, expected):
    offsets, data = result
    assert len(offsets) == len(data) == len(expected)
    for o, d, e in zip(offsets, data, expected):
        assert o.dtype == np.int64 and d.dtype == np.uint8
        assert split_strings(o, d) == e


SMALL = {
    "empty": [],
    "mixed": ["", "a", "zürich", "x" * 9, "y" * 16, "", "tab\there", "ü" * 40],
    "more": [f"gene-{k}" for k in range(300)],  # shares its collection with the datasets before it
    "long": ["z" * 5000, "short", "w" * 70000],  # objects larger than a default collection
}


@pytest.mark.parametrize("sizes", [(8, 8), (4, 4), (2, 2), (2, 8), (8, 2), (4, 8)],
                         ids=lambda s: f"offsets{s[0]}-lengths{s[1]}")
@pytest.mark.parametrize("num_threads", [1, 8])
def test_h5py_strings_for_every_field_width(datasetio, tmp_path, opened, sizes, num_threads):
    datasets = dict(SMALL)
    if sizes[1] == 2:  # a collection holds at most 65,535 bytes
        datasets["long"] = ["z" * 5000, "short", "w" * 50000]
    if sizes[0] == 2:  # the whole file lies below 64 KiB
        del datasets["long"]
    path = tmp_path / "s.h5"
    write_strings(path, datasets, sizes)
    expected, where = h5py_strings(path, list(datasets))
    result = read(datasetio, opened(path), vlen=where, offset_size=sizes[0], length_size=sizes[1],
                  num_threads=num_threads)
    check_strings(result, expected)


@pytest.mark.parametrize("num_threads", [1, 8])
def test_small_and_large_datasets_agree(datasetio, tmp_path, opened, num_threads):
    """9,999 strings are read whole by one thread, 10,000 in shares by all;
    with a fixed-size array and a chunk in the same call."""
    rng = np.random.default_rng(0)
    words = ["".join(chr(c) for c in rng.integers(97, 123, rng.integers(0, 30))) for _ in range(10_000)]
    path = tmp_path / "big.h5"
    with h5py.File(path, "w") as f:
        f["values"] = np.arange(5000, dtype=np.int64)
        f.create_dataset("chunked", data=np.arange(3000, dtype=np.int16), chunks=(1000,))
    with h5py.File(path, "a") as f:
        for name, strings in [("n9999", words[:9999]), ("n10000", words), ("n10000b", words[::-1])]:
            f.create_dataset(name, data=np.array(strings, dtype=object), dtype=h5py.string_dtype())
    names = ["n9999", "n10000", "n10000b"]
    expected, where = h5py_strings(path, names)
    with h5py.File(path, "r") as f:
        values_at = f["values"].id.get_offset()
        info = f["chunked"].id.get_chunk_info(1)
    values, chunk = np.empty(5000, np.int64), np.empty(1000, np.int16)
    result = read(datasetio, opened(path), [values], [values_at], [(info.byte_offset, info.size, chunk.ctypes.data)],
                  vlen=where, num_threads=num_threads)
    check_strings(result, expected)
    assert expected[0] == expected[1][:9999]
    np.testing.assert_array_equal(values, np.arange(5000))
    np.testing.assert_array_equal(chunk, np.arange(1000, 2000))


# ---------------------------------------------------------------------------
# Files written byte by byte
# ---------------------------------------------------------------------------


def read_heap(mod, opened, tmp_path, heap, datasets, num_threads=1):
    path = heap.save(tmp_path / "heap.bin")
    return read(mod, opened(path), vlen=datasets, offset_size=heap.offset_size, length_size=heap.length_size,
                num_threads=num_threads)


@pytest.mark.parametrize("widths", [(8, 8), (4, 4), (2, 2), (8, 4)])
def test_string_length_rule_and_padding(datasetio, tmp_path, opened, widths):
    heap = HeapFile(*widths)
    objects = [(1, b"abcd\0"), (2, b"abcde"), (3, b""), (4, b"ab\0\0"), (5, b"\0"), (6, b"a\0b"),
               (7, b"ninebytes"), (8, b"sixteen bytes..."), (9, b"last")]
    # Object 9's data ends exactly at the collection's end.
    address = heap.collection(objects)
    location = heap.references([(address, k) for k in (1, 2, 3, 4, 5, 6, 7, 8, 9, 7)] + [(0, 0), (0, 12)])
    offsets, data = read_heap(datasetio, opened, tmp_path, heap, [location])
    assert split_strings(offsets[0], data[0]) == [b"abcd", b"abcde", b"", b"ab\0", b"", b"a\0b", b"ninebytes",
                                                  b"sixteen bytes...", b"last", b"ninebytes", b"", b""]


@pytest.mark.parametrize("num_threads", [1, 3, 8, 1000])
@pytest.mark.parametrize("n", [500, 12_000])
def test_strings_in_any_order_and_shared_objects(datasetio, tmp_path, opened, num_threads, n):
    """References in no particular order over several collections, several
    naming the same object: every string gets its own copy, so the data can
    be longer than the collections it came from."""
    heap = HeapFile()
    texts = {c: [(k + 1, f"c{c}-object{k}-".encode() * (k % 4 + 1)) for k in range(40)] for c in range(5)}
    addresses = [heap.collection(texts[c]) for c in range(5)]
    collection_bytes = len(heap.buf) - addresses[0]
    rng = np.random.default_rng(n)
    picks = [(int(rng.integers(0, 5)), int(rng.integers(1, 41))) for _ in range(n)]
    location = heap.references([(addresses[c], k) for c, k in picks])
    offsets, data = read_heap(datasetio, opened, tmp_path, heap, [location], num_threads)
    expected = [texts[c][k - 1][1] for c, k in picks]
    assert split_strings(offsets[0], data[0]) == expected
    assert data[0].size > collection_bytes


def test_address_zero_reads_no_collection(datasetio, tmp_path, opened):
    heap = HeapFile()
    # Every reference has address 0 (whatever its object index): nothing to
    # read but the references, which lie at the very end of the file.
    location = heap.references([(0, 0), (0, 7), (0, 1 << 31)])
    offsets, data = read_heap(datasetio, opened, tmp_path, heap, [location, (0, 0)])
    assert offsets[0].tolist() == [0, 0, 0, 0] and data[0].size == 0
    assert offsets[1].tolist() == [0] and data[1].size == 0


def test_free_space_object_ends_the_walk(datasetio, tmp_path, opened):
    heap = HeapFile()
    free = heap.object_bytes(0, b"\0" * 16)
    address = heap.collection([(1, b"one"), free, (2, b"two")])
    ok = heap.references([(address, 1)])
    lost = heap.references([(address, 1), (address, 2)])
    offsets, data = read_heap(datasetio, opened, tmp_path, heap, [ok])
    assert split_strings(offsets[0], data[0]) == [b"one"]
    with pytest.raises(ValueError, match=r"^string dataset 1: string 1 names object 2 of the global heap collection "
                                         rf"at file offset {address}, which holds no such object$"):
        read_heap(datasetio, opened, tmp_path, heap, [ok, lost])


# ---------------------------------------------------------------------------
# Corrupt and cut files: clean errors, nothing read or written out of bounds
# ---------------------------------------------------------------------------


def corrupt_cases():
    def past_end(heap):  # object 2's size runs one byte past the collection's end
        a = heap.collection([(1, b"ok"), heap.object_bytes(2, b"x" * 8, size=9)])
        return [heap.references([(a, 1), (a, 2)])], r"string 1 names object 2 .* which holds no such object$"

    def big_index(index):
        def build(heap):
            a = heap.collection([(1, b"ok")])
            return [heap.references([(a, 1), (a, index)])], rf"string 1 names object {index} "
        return build

    def other_collection(heap):  # object 3 exists, but in another collection (and another dataset)
        a = heap.collection([(1, b"a1"), (3, b"a3")])
        b = heap.collection([(1, b"b1")])
        return [heap.references([(a, 3)]), heap.references([(a, 1), (b, 1), (b, 3)])], \
            r"^string dataset 1: string 2 names object 3 of the global heap collection at file offset \d+, which"

    def small_size(heap):
        a = heap.collection([(1, b"ok")], size=15)
        return [heap.references([(a, 1)])], r"at file offset \d+ has size 15, less than its 16-byte header$"

    def overlapping(heap):
        a = heap.collection([(1, b"first"), (2, b"second")])
        b = a + 32  # inside the first collection: a valid-looking object header
        return [heap.references([(a, 1), (b, 1)])], rf"at file offset {a} has size \d+ and overlaps the collection " \
                                                   rf"at file offset {b}$"

    def huge_size_before_another(heap):  # corrupt, not cut: the next collection lies inside the file
        a = heap.collection([(1, b"ok")], size=(1 << 64) - 1)
        b = heap.collection([(1, b"next")])
        return [heap.references([(a, 1), (b, 1)])], \
            rf"at file offset {a} has size 18446744073709551615 and overlaps the collection at file offset {b}$"

    # A collection that the file does not hold whole is what a file cut short
    # gives: the error of a read that found the end of the file.
    def huge_size(heap):
        a = heap.collection([(1, b"ok")], size=(1 << 64) - 1)
        return [heap.references([(a, 1)])], None

    def past_file(heap):
        a = heap.collection([(1, b"ok")], size=4096)
        return [heap.references([(a, 1)])], None

    def beyond_file(heap):
        return [heap.references([(1 << 40, 1)])], None

    def header_beyond_file(heap):
        loc = heap.references([(0, 0)])
        # 8 bytes before the end of the file: no room for a 16-byte header
        heap.buf[loc[0] + 4:loc[0] + 12] = (len(heap.buf) - 8).to_bytes(8, "little")
        return [loc], None

    return [("object past its collection", past_end), ("index 65536", big_index(65536)),
            ("index 2^32-1", big_index(0xFFFFFFFF)), ("object of another collection", other_collection),
            ("size below the header", small_size), ("overlapping collections", overlapping),
            ("size 2^64-1 before another collection", huge_size_before_another),
            ("size 2^64-1", huge_size), ("size past the file", past_file),
            ("address beyond the file", beyond_file), ("header beyond the file", header_beyond_file)]


@pytest.mark.parametrize("num_threads", [1, 8])
@pytest.mark.parametrize("label,build", corrupt_cases(), ids=[c[0] for c in corrupt_cases()])
def test_corrupt_or_cut_heap_raises(datasetio, tmp_path, opened, label, build, num_threads):
    """A corrupt heap raises ValueError naming the fault; one that the file
    does not hold (pattern None) raises EOFError."""
    heap = HeapFile()
    datasets, pattern = build(heap)
    exc, pattern = (EOFError, r"^pread\(\) reached unexpected EOF$") if pattern is None else (ValueError, pattern)
    with pytest.raises(exc, match=pattern):
        read_heap(datasetio, opened, tmp_path, heap, datasets, num_threads)
