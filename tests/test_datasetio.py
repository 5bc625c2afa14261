"""datasetio.read_all_datasets: whole arrays and chunks of files written by
h5py, read errors, argument checks and the interrupt channel."""

import os
import signal
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

from _interrupt_helpers import send_when_channel_opens, under_handler_storm, wakeup  # noqa: F401 (wakeup is a fixture)
from _datasetio_ref import (  # noqa: F401 (datasetio and opened are fixtures)
    chunk_reads, datasetio, opened, padded_rows, read, read_csr_group, split_strings, u64, write_csr_group)
from conftest import THREAD_COUNTS, assert_same_bytes_under_thread_limit

h5py = pytest.importorskip("h5py")

EOF = r"^pread\(\) reached unexpected EOF$"


def random_matrix(seed=0, rows=300, cols=200, density=0.1):
    rng = np.random.default_rng(seed)
    X = sp.random(rows, cols, density=density, format="csr", random_state=rng, dtype=np.float32)
    X.data = np.ceil(X.data * 50).astype(np.float32)
    X.indptr = X.indptr.astype(np.int64)
    return X


# ---------------------------------------------------------------------------
# Files written by h5py read back equal to h5py's own reads
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("chunk_bytes", [None, 4096, 1000], ids=["contiguous", "4KiB-chunks", "uneven-chunks"])
@pytest.mark.parametrize("num_threads", [1, 8])
def test_csr_group_equals_h5py(datasetio, tmp_path, opened, chunk_bytes, num_threads):
    X = random_matrix()
    path = tmp_path / "m.h5"
    with h5py.File(path, "w") as f:
        write_csr_group(f, "X", X, chunk_bytes)
    with h5py.File(path, "r") as f:
        g = f["X"]
        expected = {key: g[key][:] for key in ("data", "indices", "indptr")}
        assert (g["data"].chunks is None) == (chunk_bytes is None)
        got = read_csr_group(datasetio, opened(path), g, num_threads)
    for key, value in expected.items():
        assert got[key].dtype == value.dtype
        np.testing.assert_array_equal(got[key], value)


def test_arrays_of_any_shape_and_row_chunks(datasetio, tmp_path, opened):
    rng = np.random.default_rng(1)
    dense = rng.standard_normal((37, 11))
    labels = rng.integers(0, 1 << 40, 1001, dtype=np.uint64)
    rows = rng.integers(0, 255, (50, 7), dtype=np.uint8)
    path = tmp_path / "a.h5"
    with h5py.File(path, "w") as f:
        f["dense"] = dense
        f["labels"] = labels
        f.create_dataset("rows", data=rows, chunks=(8, 7))  # 7 chunks, the last one partial
    with h5py.File(path, "r") as f:
        offsets = [f["dense"].id.get_offset(), f["labels"].id.get_offset()]
        out_rows = np.zeros((padded_rows(f["rows"]), 7), np.uint8)
        chunks = chunk_reads(f["rows"], out_rows)
    out_dense, out_labels = np.empty_like(dense), np.empty_like(labels)
    # Three threads: the 7 chunks split 2/2/3 by the caller's boundaries.
    result = read(datasetio, opened(path), [out_dense, out_labels], offsets, chunks, num_threads=3)
    assert result == ([], [])
    np.testing.assert_array_equal(out_dense, dense)
    np.testing.assert_array_equal(out_labels, labels)
    np.testing.assert_array_equal(out_rows[:50], rows)


def test_same_bytes_for_every_thread_count(datasetio, tmp_path, opened):
    data = np.random.default_rng(2).integers(0, 256, 5000, dtype=np.uint8)
    path = tmp_path / "raw.bin"
    path.write_bytes(data.tobytes())
    fd = opened(path)
    for num_threads in [t for t in THREAD_COUNTS if t > 0]:
        whole, tiny = np.zeros(5000, np.uint8), np.zeros(3, np.uint8)  # fewer bytes than threads
        chunk_out = np.zeros(4000, np.uint8)
        chunks = [(1000 * j, 1000, chunk_out.ctypes.data + 1000 * (3 - j)) for j in range(4)]
        read(datasetio, fd, [whole, tiny], [0, 4997], chunks, num_threads=num_threads)
        np.testing.assert_array_equal(whole, data)
        np.testing.assert_array_equal(tiny, data[-3:])
        np.testing.assert_array_equal(chunk_out, np.concatenate([data[3000:4000], data[2000:3000],
                                                                 data[1000:2000], data[:1000]]))


def test_chunk_boundaries_are_the_callers_split(datasetio, tmp_path, opened):
    data = np.arange(64, dtype=np.uint8)
    path = tmp_path / "raw.bin"
    path.write_bytes(data.tobytes())
    out = np.zeros(64, np.uint8)
    chunks = [(8 * j, 8, out.ctypes.data + 8 * j) for j in range(8)]
    # Thread 1 reads nothing; chunk 0 and chunk 7 lie outside every range.
    read(datasetio, opened(path), chunks=chunks, boundaries=[1, 4, 4, 7], num_threads=3)
    expected = data.copy()
    expected[:8] = 0
    expected[56:] = 0
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("arrays", [None, []])
def test_no_work_returns_two_empty_lists(datasetio, tmp_path, opened, arrays):
    path = tmp_path / "empty.bin"
    path.write_bytes(b"")
    empty = u64([])
    assert datasetio.read_all_datasets(opened(path), arrays, empty, empty, empty, empty, u64([0, 0, 0]), empty,
                                       empty, 8, 8, 2) == ([], [])


def test_thread_limit_keeps_results(datasetio, level, tmp_path):
    path = tmp_path / "mixed.h5"
    X = random_matrix(seed=3, rows=400)
    with h5py.File(path, "w") as f:
        write_csr_group(f, "A", X)
        write_csr_group(f, "B", X, 2048)
        f.create_dataset("names", data=np.array([f"cell{k}" for k in range(12000)], dtype=object),
                         dtype=h5py.string_dtype())
    code = f"""
import os, sys, h5py, numpy as np
sys.path.insert(0, {os.path.dirname(__file__)!r})
from _datasetio_ref import read, read_csr_group
from vexor.{level} import datasetio
def run(T):
    with h5py.File({str(path)!r}, "r") as f:
        fd = os.open({str(path)!r}, os.O_RDONLY)
        a = read_csr_group(datasetio, fd, f["A"], T)
        b = read_csr_group(datasetio, fd, f["B"], T)
        names = f["names"]
        offsets, data = read(datasetio, fd, vlen=[(names.id.get_offset(), names.size)], num_threads=T)
        os.close(fd)
    return b"".join(v.tobytes() for v in [*a.values(), *b.values(), offsets[0], data[0]])
"""
    assert_same_bytes_under_thread_limit(code, thread_counts=(3, 8))


# ---------------------------------------------------------------------------
# Read errors
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("what", ["array", "references"])  # chunks and collections: test_cut_h5py_file_raises_eoferror
@pytest.mark.parametrize("num_threads", [1, 8])
def test_truncated_file_raises_eoferror(datasetio, tmp_path, opened, what, num_threads):
    path = tmp_path / "t.bin"
    path.write_bytes(bytes(range(200)))
    out = np.zeros(300, np.uint8)
    kwargs = {"array": dict(arrays=[out], array_offsets=[0]),
              "references": dict(vlen=[(50, 10)])}[what]  # 10 references of 16 bytes reach byte 210
    with pytest.raises(EOFError, match=EOF):
        read(datasetio, opened(path), num_threads=num_threads, **kwargs)


def h5py_file_to_cut(path):
    """Writes a contiguous array, a gzip-chunked dataset and a string dataset
    with h5py, in that order, and returns what h5py tells of them: the chunk
    index with each chunk's stored bytes, the array with its offset, the
    strings with the location of their references, and the address and size
    of every global heap collection that those references name."""
    rng = np.random.default_rng(8)
    with h5py.File(path, "w") as f:
        f["array"] = rng.standard_normal(300)
        f.create_dataset("chunked", data=rng.integers(0, 1000, 5000, dtype=np.int32), chunks=(500,),
                         compression="gzip")
        f.create_dataset("names", data=np.array([f"cell-{k}" for k in range(50)], dtype=object),
                         dtype=h5py.string_dtype())
    raw = path.read_bytes()
    with h5py.File(path, "r") as f:
        assert f.id.get_create_plist().get_sizes() == (8, 8)  # offset and length sizes
        dsid = f["chunked"].id
        assert dsid.get_create_plist().get_filter(0)[0] == h5py.h5z.FILTER_DEFLATE
        infos = [dsid.get_chunk_info(i) for i in range(dsid.get_num_chunks())]
        chunks = [(c.byte_offset, c.size, dsid.read_direct_chunk(c.chunk_offset)[1]) for c in infos]
        array = (f["array"].id.get_offset(), f["array"][:])
        names = f["names"]
        strings = (names.id.get_offset(), names.size, [s.encode() for s in names.asstr()[:]])
    # Each 16-byte reference holds the collection address at byte 4; a
    # collection's size is the 8 bytes at its address + 8.
    refs_at, n, _ = strings
    addresses = {int.from_bytes(raw[refs_at + 16 * k + 4:refs_at + 16 * k + 12], "little") for k in range(n)}
    collections = [(a, int.from_bytes(raw[a + 8:a + 16], "little")) for a in sorted(addresses)]
    return raw, chunks, array, strings, collections


# Where the file is cut, from the (file offset, size, bytes) of the chunks and
# the (address, size) of the collections in address order, and whether that
# cut refuses the chunks before anything is read (a collection is found
# missing only after phase A).
CUTS = {
    "inside the last chunk": (lambda chunks, heap: max(chunks)[0] + max(chunks)[1] // 2, True),
    "at a chunk's first byte": (lambda chunks, heap: sorted(chunks)[len(chunks) // 2][0], True),
    "inside a heap collection": (lambda chunks, heap: heap[-1][0] + heap[-1][1] // 2, False),
    "before a collection's size field": (lambda chunks, heap: heap[-1][0] + 8, False),
}


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("cut", [None, *CUTS])
def test_cut_h5py_file_raises_eoferror(datasetio, tmp_path, opened, cut, num_threads):
    """A file cut short raises EOFError for its chunks and heap collections as
    for its arrays; chunks are checked against the file's size before any
    read, so a chunk past the cut leaves every destination as it was."""
    raw, chunks, (array_at, array), (refs_at, n, strings), collections = h5py_file_to_cut(tmp_path / "whole.h5")
    # The array comes first, so that every cut leaves it whole (a read of the
    # chunks would not stop at its failure), and the last collection follows
    # everything that phase A reads.
    assert array_at + array.nbytes <= min(chunks)[0]
    assert collections[-1][0] >= max(refs_at + 16 * n, *(o + s for o, s, _ in chunks))
    sentinel = 0xA5
    chunk_out = np.full(sum(s for _, s, _ in chunks), sentinel, np.uint8)
    starts = np.cumsum([0] + [s for _, s, _ in chunks])
    array_out = np.full(array.nbytes, sentinel, np.uint8)

    def call(path):
        return read(datasetio, opened(path), [array_out], [array_at],
                    [(o, s, chunk_out.ctypes.data + int(start)) for (o, s, _), start in zip(chunks, starts)],
                    vlen=[(refs_at, n)], num_threads=num_threads)

    def holds_the_file():
        return (array_out.view(np.float64).tolist() == array.tolist() and
                all(chunk_out[a:a + s].tobytes() == b for (_, s, b), a in zip(chunks, starts)))

    if cut is None:
        offsets, data = call(tmp_path / "whole.h5")
        assert split_strings(offsets[0], data[0]) == strings
        assert holds_the_file()
        return
    where, before_reading = CUTS[cut]
    position = where(chunks, collections)
    assert before_reading == any(o + s > position for o, s, _ in chunks)
    path = tmp_path / "cut.h5"
    path.write_bytes(raw[:position])
    with pytest.raises(EOFError, match=EOF):
        call(path)
    if before_reading:
        assert (chunk_out == sentinel).all() and (array_out == sentinel).all()
    else:  # phase A read everything; the collection was found missing after it
        assert holds_the_file()


@pytest.mark.parametrize("num_threads", [1, 3])
def test_chunks_inside_the_file_are_read(datasetio, tmp_path, opened, num_threads):
    # A chunk ending at the last byte, an empty one after the end (nothing to
    # read) and one past the end outside every thread's range (never read).
    path = tmp_path / "raw.bin"
    data = np.random.default_rng(7).integers(1, 256, 100, dtype=np.uint8)
    path.write_bytes(data.tobytes())
    out = np.zeros(40, np.uint8)
    chunks = [(0, 2**64 - 1, out.ctypes.data), (60, 40, out.ctypes.data), (500, 0, out.ctypes.data)]
    read(datasetio, opened(path), chunks=chunks, boundaries=[1] + [3] * num_threads, num_threads=num_threads)
    np.testing.assert_array_equal(out, data[60:])


def test_directory_descriptor_raises_oserror(datasetio, tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        out = np.zeros(10, np.uint8)
        with pytest.raises(OSError) as info:
            read(datasetio, fd, [out], [0], num_threads=2)
    finally:
        os.close(fd)
    assert type(info.value) is OSError
    assert str(info.value) == "pread() failed: " + os.strerror(21) == "pread() failed: Is a directory"


def test_bad_descriptor_raises_oserror(datasetio):
    with pytest.raises(OSError, match=r"^pread\(\) failed: Bad file descriptor$"):
        read(datasetio, 1_000_000, [np.zeros(4)], [0])


# ---------------------------------------------------------------------------
# Arguments: checked before anything is read
# ---------------------------------------------------------------------------


def argument_cases():
    empty = u64([])

    def call(**changes):
        def run(mod, fd, target, underneath=None):
            args = dict(fd=fd, large_fixed_arrays=[target], large_fixed_file_offsets=u64([0]),
                        chunk_file_offsets=empty, chunk_byte_sizes=empty, chunk_destinations=empty,
                        chunk_thread_boundaries=u64([0, 0, 0]), vlen_file_offsets=empty, vlen_num_strings=empty,
                        length_size=8, offset_size=8, num_threads=2)
            for key, value in {**(underneath or {}), **changes}.items():
                args[key] = value(target) if callable(value) else value
            return mod.read_all_datasets(**args)
        return run

    chunk = dict(chunk_file_offsets=u64([0, 8]), chunk_byte_sizes=u64([8, 8]),
                 chunk_destinations=lambda t: u64([t.ctypes.data, t.ctypes.data + 8]))

    def chunks(offsets, sizes, boundaries):
        # destinations with room for all that the file holds past each offset
        # (the target's 16 bytes), so that a read is seen rather than harmful
        return dict(chunk_file_offsets=u64(offsets), chunk_byte_sizes=u64(sizes), chunk_thread_boundaries=u64(boundaries),
                    chunk_destinations=lambda t: u64([t.ctypes.data + 8 * j for j in range(len(sizes))]))
    ro = u64([0])
    ro.flags.writeable = False
    strided = np.zeros(32, np.uint8)[::2]
    return [
        ("num_threads 0", ValueError, r"^num_threads is 0 but at least 1 thread is needed$",
         call(num_threads=0, chunk_thread_boundaries=u64([0]))),
        ("boundaries short", ValueError,
         r"^chunk_thread_boundaries has 2 entries but num_threads \+ 1 = 3 are needed$",
         call(chunk_thread_boundaries=u64([0, 0]))),
        ("boundaries fall", ValueError, r"^chunk_thread_boundaries falls from 2 to 1 at entry 2$",
         call(**chunk, chunk_thread_boundaries=u64([0, 2, 1]))),
        ("boundary past the chunks", ValueError, r"^chunk_thread_boundaries\[2\] is 3 but there are 2 chunks$",
         call(**chunk, chunk_thread_boundaries=u64([0, 1, 3]))),
        ("chunk sizes short", ValueError, r"^chunk_byte_sizes has 1 entries but chunk_file_offsets has 2$",
         call(**{**chunk, "chunk_byte_sizes": u64([8])})),
        ("chunk destinations short", ValueError, r"^chunk_destinations has 0 entries but chunk_file_offsets has 2$",
         call(**{**chunk, "chunk_destinations": empty})),
        # A chunk that the file does not hold whole: refused before any read.
        ("chunk one byte past the end", EOFError, EOF, call(**chunks([0, 57], [8, 8], (0, 1, 2)))),
        ("chunk of 2^64 - 1 bytes", EOFError, EOF, call(**chunks([56], [2**64 - 1], (0, 1, 1)))),
        ("chunk after the end", EOFError, EOF, call(**chunks([0, 1 << 63], [8, 8], (0, 2, 2)))),
        ("arrays shorter than offsets", ValueError,
         r"^large_fixed_arrays has 1 arrays but large_fixed_file_offsets has 2 entries$",
         call(large_fixed_file_offsets=u64([0, 0]))),
        ("vlen counts short", ValueError, r"^vlen_num_strings has 0 entries but vlen_file_offsets has 1$",
         call(vlen_file_offsets=u64([0]))),
        ("2^32 strings", ValueError, r"^vlen_num_strings\[0\] is 4294967296 but a dataset holds at most",
         call(vlen_file_offsets=u64([0]), vlen_num_strings=u64([1 << 32]))),
        ("length_size 3", ValueError, r"^length_size is 3 but a data file's sizes are 2, 4 or 8 bytes$",
         call(length_size=3)),
        ("offset_size 16", ValueError, r"^offset_size is 16 but a data file's sizes are 2, 4 or 8 bytes$",
         call(offset_size=16)),
        ("offset_size 0", ValueError, r"^offset_size is 0 but", call(offset_size=0)),
        ("arrays a tuple", TypeError,
         r"^Argument 'large_fixed_arrays' has incorrect type \(expected list, got tuple\)$",
         call(large_fixed_arrays=lambda t: (t,))),
        ("arrays a list subclass", TypeError, r"expected list, got MyList\)$",
         call(large_fixed_arrays=lambda t: type("MyList", (list,), {})([t]))),
        ("arrays None", TypeError, r"^'NoneType' object is not subscriptable$", call(large_fixed_arrays=None)),
        ("element not an array", TypeError, r"^Cannot convert list to numpy.ndarray$",
         call(large_fixed_arrays=[[0] * 8])),
        ("element read-only", ValueError, r"read-only",
         call(large_fixed_arrays=lambda t: [np.frombuffer(bytes(16), np.uint8)])),
        ("element not contiguous", ValueError, r"^large_fixed_arrays\[0\] is not contiguous$",
         call(large_fixed_arrays=[strided])),
        ("element of objects", TypeError, r"^large_fixed_arrays\[0\] holds object references",
         call(large_fixed_arrays=[np.array([None, None], dtype=object)])),
        ("offsets read-only", ValueError, r"read-only", call(large_fixed_file_offsets=ro)),
        ("offsets int64", ValueError, r"^Buffer dtype mismatch, expected 'unsigned long long' but got 'long'$",
         call(large_fixed_file_offsets=np.zeros(1, np.int64))),
        ("offsets 2-D", ValueError, r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$",
         call(large_fixed_file_offsets=np.zeros((1, 1), np.uint64))),
        ("offsets None", TypeError, r"NoneType", call(large_fixed_file_offsets=None)),
        ("fd too large", OverflowError, r"^value too large to convert to int$", call(fd=1 << 31)),
        ("num_threads negative", OverflowError, r"^can't convert negative value to unsigned int$",
         call(num_threads=-1)),
        ("num_threads 2^32", OverflowError, r"^value too large to convert to unsigned int$", call(num_threads=1 << 32)),
    ]


# A chunk that runs past the end of the 64-byte file of the argument table.
CHUNK_PAST_THE_END = dict(chunk_file_offsets=u64([60]), chunk_byte_sizes=u64([8]),
                          chunk_destinations=lambda t: u64([t.ctypes.data]), chunk_thread_boundaries=u64([0, 1, 1]))


def argument_cases_with_a_chunk_past_the_end():
    """Every case of the table as it is, and each of the others once more
    with a chunk past the end underneath its own change."""
    return ([pytest.param(*c, False, id=c[0]) for c in argument_cases()] +
            [pytest.param(*c, True, id=c[0] + ", chunk past the end") for c in argument_cases() if c[1] is not EOFError])


@pytest.mark.parametrize("label,exc,pattern,call,past_the_end", argument_cases_with_a_chunk_past_the_end())
def test_bad_arguments_raise_before_reading(datasetio, tmp_path, opened, label, exc, pattern, call, past_the_end):
    """Every argument error comes before the chunks are checked against the
    file's size: with a chunk past the end added, each raises as before."""
    path = tmp_path / "raw.bin"
    path.write_bytes(bytes(range(1, 65)))
    target = np.zeros(16, np.uint8)
    with pytest.raises(exc, match=pattern):
        call(datasetio, opened(path), target, CHUNK_PAST_THE_END if past_the_end else None)
    assert not target.any(), "a read was made before the error"


def test_twelve_arguments(datasetio):
    with pytest.raises(TypeError, match=r"^read_all_datasets\(\) takes exactly 12 positional arguments \(11 given\)$"):
        datasetio.read_all_datasets(*([0] * 11))


# ---------------------------------------------------------------------------
# The interrupt channel
# ---------------------------------------------------------------------------


@pytest.fixture
def long_read(tmp_path, opened):
    """Arguments of a call that takes seconds: thread 0 rereads the same
    64 KiB 300,000 times, then reads a final chunk and a string dataset, which
    tell whether the work was completed."""
    return rereads(tmp_path, opened, 300_000)


def rereads(tmp_path, opened, n):
    rng = np.random.default_rng(5)
    payload = rng.integers(0, 256, 1 << 16, dtype=np.uint8)
    path = tmp_path / "long.h5"
    with h5py.File(path, "w") as f:
        f["payload"] = payload
        f.create_dataset("s", data=np.array(["alpha", "beta"], dtype=object), dtype=h5py.string_dtype())
    with h5py.File(path, "r") as f:
        payload_at = f["payload"].id.get_offset()
        strings_at = f["s"].id.get_offset()
    scratch, final = np.zeros(1 << 16, np.uint8), np.zeros(1 << 16, np.uint8)
    chunks = [(payload_at, 1 << 16, scratch.ctypes.data)] * n + [(payload_at, 1 << 16, final.ctypes.data)]
    fd = opened(path)

    def call(mod, keep=scratch):  # the destinations live as long as the call
        return read(mod, fd, chunks=chunks, boundaries=[0, n + 1, n + 1], vlen=[(strings_at, 2)], num_threads=2)

    def reading():  # the first chunk has arrived: the call is in its parallel reads
        return scratch[:64].any()

    return call, final, payload, reading


@pytest.mark.parametrize("wakeup", ["none", "custom"], indirect=True)
def test_sigint_during_long_read_raises_keyboard_interrupt(datasetio, wakeup, long_read, default_sigint):
    call, final, _, reading = long_read
    sender = send_when_channel_opens(signal.SIGINT, reading)
    with pytest.raises(KeyboardInterrupt) as info:
        call(datasetio)
    sender.join()
    # Raised inside the call (its traceback entry), not after it returned.
    assert any("read_all_datasets" in entry.name for entry in info.traceback)
    assert not final.any()
    fd, pair = wakeup
    if pair:  # the signal's byte went to the call's channel, not to the previous descriptor
        with pytest.raises(BlockingIOError):
            pair[0].recv(1)


@pytest.mark.parametrize("wakeup", ["none"], indirect=True)
def test_non_raising_handler_lets_the_reads_complete(datasetio, wakeup, long_read):
    call, final, payload, reading = long_read
    calls = []
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
    try:
        sender = send_when_channel_opens(signal.SIGUSR1, reading)
        offsets, data = call(datasetio)
        sender.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert calls == [signal.SIGUSR1]
    np.testing.assert_array_equal(final, payload)
    assert bytes(data[0]) == b"alphabeta" and offsets[0].tolist() == [0, 5, 9]


@pytest.mark.parametrize("wakeup", ["none"], indirect=True)
def test_frequent_non_raising_handler_lets_the_reads_go_on(datasetio, wakeup, tmp_path, opened):
    call, final, payload, _ = rereads(tmp_path, opened, 20_000)

    def run():
        final[:] = 0
        (offsets,), (data,) = call(datasetio)
        return final.tobytes(), offsets.tobytes(), data.tobytes()

    undisturbed, disturbed = under_handler_storm(run)
    assert disturbed == undisturbed and undisturbed[0] == payload.tobytes()


@pytest.mark.parametrize("wakeup", ["custom"], indirect=True)
def test_call_from_another_thread_ignores_signals(datasetio, wakeup, tmp_path, opened):
    data = np.random.default_rng(6).integers(0, 256, 1 << 20, dtype=np.uint8)
    path = tmp_path / "raw.bin"
    path.write_bytes(data.tobytes())
    fd = opened(path)
    calls, out = [], {}
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))

    def worker():
        arrays = [np.empty(1 << 20, np.uint8) for _ in range(40)]
        read(datasetio, fd, arrays, [0] * 40, num_threads=2)
        out["arrays"] = arrays

    try:
        t = threading.Thread(target=worker)
        t.start()
        time.sleep(0.002)
        os.kill(os.getpid(), signal.SIGUSR1)
        t.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert all(np.array_equal(a, data) for a in out["arrays"])
