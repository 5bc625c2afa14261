"""Hostile calls to datasetio: each valid but for one breakage."""

import os
import tempfile

from hostile import CLEAN, HOSTILE_THREADS, Case, readonly, run_sweep, unaligned

READ_ERRORS = (EOFError, OSError)


def cases(mod, np):
    from _datasetio_ref import HeapFile

    heap = HeapFile()
    address = heap.collection([(1, b"alpha"), (2, b"beta")])
    refs_at, _ = heap.references([(address, 2), (address, 1), (0, 0)])
    heap.buf += bytes(range(256))  # the fixed-size bytes
    fixed_at = len(heap.buf) - 256
    path = heap.save(os.path.join(tempfile.mkdtemp(), "hostile.bin"))
    fd = os.open(path, os.O_RDONLY)
    size = len(heap.buf)
    expected_fixed = np.arange(256, dtype=np.uint8)
    u64 = lambda *v: np.array(v, dtype=np.uint64)  # noqa: E731

    def make(**changes):
        """A valid call (an array, two chunks, one string dataset), changed."""
        out = np.zeros(256, np.uint8)
        chunk_out = np.zeros(64, np.uint8)
        args = dict(fd=fd, large_fixed_arrays=[out], large_fixed_file_offsets=u64(fixed_at),
                    chunk_file_offsets=u64(fixed_at, fixed_at + 32), chunk_byte_sizes=u64(32, 32),
                    chunk_destinations=u64(chunk_out.ctypes.data, chunk_out.ctypes.data + 32),
                    chunk_thread_boundaries=u64(0, 1, 2), vlen_file_offsets=u64(refs_at), vlen_num_strings=u64(3),
                    length_size=8, offset_size=8, num_threads=2)
        args.update(changes)
        return (lambda: mod.read_all_datasets(**args)), out, chunk_out

    def valid(out, chunk_out):
        def check(result):
            offsets, data = result
            return (np.array_equal(out, expected_fixed) and np.array_equal(chunk_out, expected_fixed[:64])
                    and offsets[0].tolist() == [0, 4, 9, 9] and bytes(data[0]) == b"betaalpha")
        return check

    def case(label, raises=None, check=False, before_reading=None, **changes):
        """`before_reading`: the error comes before any read (so by default
        for the argument errors of CLEAN)."""
        call, out, chunk_out = make(**changes)
        if check:
            return Case(label, call, check=valid(out, chunk_out))
        if before_reading is None:
            before_reading = raises is None
        return Case(label, call, raises=raises or CLEAN, untouched=(out, chunk_out) if before_reading else ())

    yield case("valid call", check=True)
    for T in HOSTILE_THREADS:
        yield case(f"num_threads={T}", num_threads=T)
    yield case("num_threads=2^32", num_threads=1 << 32)
    yield case("num_threads=-1", num_threads=-1)
    # Short, long, falling and out-of-range arrays.
    yield case("boundaries short", chunk_thread_boundaries=u64(0, 2))
    yield case("boundaries long", check=True, chunk_thread_boundaries=u64(0, 1, 2, 2, 2))
    yield case("boundaries falling", chunk_thread_boundaries=u64(0, 2, 1))
    yield case("boundary past the chunks", chunk_thread_boundaries=u64(0, 1, 3))
    yield case("boundary 2^64-1", chunk_thread_boundaries=u64(0, 1, 2**64 - 1))
    yield case("chunk sizes short", chunk_byte_sizes=u64(32))
    yield case("chunk destinations short", chunk_destinations=u64())
    yield case("arrays short", large_fixed_file_offsets=u64(fixed_at, fixed_at))
    yield case("vlen counts short", vlen_num_strings=u64())
    yield case("vlen counts long", check=True, vlen_num_strings=u64(3, 7))
    yield case("2^32 strings", vlen_num_strings=u64(1 << 32))
    yield case("more strings than the file holds", raises=READ_ERRORS, vlen_num_strings=u64(10_000))
    # None, wrong types and layouts.
    for name in ("large_fixed_file_offsets", "chunk_file_offsets", "chunk_byte_sizes", "chunk_destinations",
                 "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings"):
        yield case(f"{name} None", **{name: None})
        yield case(f"{name} int64", **{name: np.zeros(3, np.int64)})
        yield case(f"{name} read-only", **{name: readonly(np, np.zeros(3, np.uint64))})
    yield case("offsets unaligned", check=True, large_fixed_file_offsets=unaligned(np, u64(fixed_at)))
    yield case("arrays None", large_fixed_arrays=None)
    yield case("arrays a tuple", large_fixed_arrays=(np.zeros(256, np.uint8),))
    yield case("array not an array", large_fixed_arrays=[bytearray(256)])
    yield case("array read-only", large_fixed_arrays=[readonly(np, np.zeros(256, np.uint8))])
    yield case("array of objects", large_fixed_arrays=[np.zeros(256, object)])
    yield case("array strided", large_fixed_arrays=[np.zeros(512, np.uint8)[::2]])
    # Scalar extremes.
    yield case("fd -1", raises=READ_ERRORS, fd=-1)
    yield case("fd 2^31", fd=1 << 31)
    yield case("fd -2^31-1", fd=-(1 << 31) - 1)
    for name in ("length_size", "offset_size"):
        for value in (0, 1, 3, 16, 1 << 31, 2**32 - 1):
            yield case(f"{name}={value}", **{name: value})
        yield case(f"{name}=2^32", **{name: 1 << 32})
        yield case(f"{name}=-1", **{name: -1})
    # Positions outside the file.
    yield case("array past the end", raises=READ_ERRORS, large_fixed_file_offsets=u64(size - 10))
    yield case("array at 2^64-1", raises=READ_ERRORS, large_fixed_file_offsets=u64(2**64 - 1))
    yield case("chunk at 2^63", raises=(EOFError,), before_reading=True, chunk_file_offsets=u64(fixed_at, 1 << 63))
    yield case("chunk past the end", raises=(EOFError,), before_reading=True, chunk_byte_sizes=u64(32, 2**64 - 1))
    yield case("references at 2^64-16", raises=READ_ERRORS, vlen_file_offsets=u64(2**64 - 16))
    # The header read as references: addresses past the end of the file.
    yield case("references in the collection", raises=(EOFError,), vlen_file_offsets=u64(address))
    yield case("4-byte fields over 8-byte data", raises=(ValueError, EOFError, OSError), offset_size=4, length_size=4)


def test_hostile_datasetio(level):
    run_sweep(__file__, level, "datasetio")
