"""Hostile calls to csrops: each valid but for one breakage.

Every public function gets a valid call under each of HOSTILE_THREADS (the
result must equal that of one thread) and a table of breakages: arrays too
short, offsets that fall or start below zero, indices out of range or
negative, None, read-only and unaligned arrays, scalars at their extremes.
A breakage the kernel can see before it starts must leave the outputs as they
were; one it can only meet on the way (an index inside a row, a row of a
selector) must still end in a clean error.
"""

from hostile import HOSTILE_THREADS, Case, readonly, run_sweep, unaligned

U32_MAX = 2**32 - 1


def _same(np, a, b):
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and bytes(a.view(np.uint8)) == bytes(b.view(np.uint8))
    return a == b


class Fn:
    """One function: make() builds fresh valid arguments; `nt` is the place
    of num_threads (or None), `outs` the places of the arrays it writes."""

    def __init__(self, mod, np, name, make, nt, outs):
        self.mod, self.np, self.name, self.make, self.nt, self.outs = mod, np, name, make, nt, outs

    def run(self, args):
        return getattr(self.mod, self.name)(*args)

    def threads(self):
        np = self.np
        ref_args = self.make()
        if self.nt is not None:
            ref_args[self.nt] = 1
        ref = self.run(ref_args)
        ref_outs = [ref_args[i].copy() for i in self.outs]
        for T in HOSTILE_THREADS if self.nt is not None else ():
            args = self.make()
            args[self.nt] = T

            def check(result, args=args):
                return _same(np, result, ref) and all(_same(np, args[i], o) for i, o in zip(self.outs, ref_outs))

            yield Case(f"{self.name}: num_threads={T}", lambda args=args: self.run(args), check=check)

    def broken(self, label, change, clean_outputs=True, check=None):
        """`change(args)` breaks the arguments (in place, or returns new ones)."""
        args = self.make()
        args = change(args) or args
        outs = tuple(args[i] for i in self.outs if isinstance(args[i], self.np.ndarray)) if clean_outputs else ()
        return Case(f"{self.name}: {label}", lambda: self.run(args), untouched=outs, check=check)

    def common(self):
        """Breakages every function shares: num_threads out of range, an
        array argument replaced by an unaligned copy, the first output
        read-only, an array of an element type no variant takes."""
        np = self.np
        if self.nt is not None:
            for bad in (-1, 2**32):
                yield self.broken(f"num_threads={bad}", lambda a, bad=bad: a.__setitem__(self.nt, bad))
        arrays = [i for i, v in enumerate(self.make()) if isinstance(v, np.ndarray) and v.size and v.itemsize > 1]
        if arrays:
            i = arrays[0]
            yield self.broken(f"argument {i} unaligned", lambda a: a.__setitem__(i, unaligned(np, a[i])))
            yield self.broken(f"argument {i} as float16", lambda a: a.__setitem__(i, a[i].astype(np.float16)))
            yield self.broken(f"argument {i} two-dimensional", lambda a: a.__setitem__(i, a[i][None, :]))
        if self.outs:
            o = self.outs[0]
            yield self.broken(f"output {o} read-only", lambda a: a.__setitem__(o, readonly(np, a[o])))


def set_(i, v):
    return lambda a: a.__setitem__(i, v)


def cases(mod, np):
    i32, i64, u32, u64 = np.int32, np.int64, np.uint32, np.uint64
    # A 3 x 5 matrix: rows of 2, 1 and 2 entries, unsorted in row 0 and 2.
    Ap0 = np.array([0, 2, 3, 5], i32)
    Aj0 = np.array([3, 0, 1, 4, 2], i32)
    falling = np.array([0, 3, 2, 5], i32)
    negative = np.array([-1, 2, 3, 5], i32)
    beyond = np.array([0, 2, 3, 9], i32)
    fns = []

    def fn(name, make, nt, outs, breakages):
        f = Fn(mod, np, name, make, nt, outs)
        fns.append(f)
        yield from f.threads()
        yield from f.common()
        for b in breakages:
            yield f.broken(*b)

    # ---- selector validation -----------------------------------------------------------------
    x_u = lambda: np.array([0, 4, 2], u32)  # noqa: E731
    yield from fn("check_bounds_only", lambda: [x_u(), 5, 2], 2, [], [
        ("length -1", set_(1, -1)), ("length 2^32", set_(1, 2**32)),
        ("x None", set_(0, None), True, lambda r: r is False),
        ("length 0", set_(1, 0), True, lambda r: r is True),
        ("x uint64 extremes", set_(0, np.array([0, 2**64 - 1], u64)), True, lambda r: r is True),
    ])
    x_s = lambda: np.array([-5, 4, -1], i32)  # noqa: E731
    for name in ("check_bounds_and_negative_indices", "check_bounds_and_wrap_around", "wrap_around"):
        writes = [] if name == "check_bounds_and_negative_indices" else [0]
        yield from fn(name, lambda: [x_s(), 5, 2], 2, writes, [
            ("length 2^31 for int32", set_(1, 2**31)), ("length -2^31 - 1 for int32", set_(1, -(2**31) - 1)),
            ("length 2^63 for int64", lambda a: [a[0].astype(i64), 2**63, a[2]]),
            ("length as a string", set_(1, "5")),
            ("x None", set_(0, None), True, lambda r: r in (None, False, (False, False))),
            ("length -2^31", set_(1, -(2**31)), True, lambda r: True),
            ("x of int32 extremes", set_(0, np.array([-(2**31), 2**31 - 1], i32)), True, lambda r: True),
        ])

    # ---- format checks, sorting, zero elimination -------------------------------------------------
    for name in ("csr_has_canonical_format", "csr_has_sorted_indices"):
        yield from fn(name, lambda: [3, Ap0.copy(), Aj0.copy(), 2], 3, [], [
            ("n_row past Ap", set_(0, 4)), ("n_row 2^32 - 1", set_(0, U32_MAX)), ("Ap None", set_(1, None)),
            ("Ap falls", set_(1, falling.copy()), True, lambda r: r is False or name.endswith("sorted")),
            ("Ap negative", set_(1, negative.copy()), True, lambda r: r is False),
            ("rows past Aj", set_(1, beyond.copy()), True, lambda r: r is False),
            ("Aj None", set_(2, None), True, lambda r: r is False),
        ])
    pos = lambda n=5: np.arange(n, dtype=u64)  # noqa: E731
    yield from fn("csr_sort_indices", lambda: [3, Ap0.copy(), Aj0.copy(), pos(), 2], 4, [2, 3], [
        ("Ap longer than n_row + 1", set_(0, 2)), ("n_row past Ap", set_(0, 4)), ("Ap falls", set_(1, falling.copy())),
        ("Ap negative", set_(1, negative.copy())), ("rows past Aj", set_(1, beyond.copy())),
        ("Aj short", lambda a: a.__setitem__(2, a[2][:4].copy())), ("Ax short", set_(3, pos(4))),
        ("Ax None", set_(3, None)), ("Ax of int64", set_(3, pos().astype(i64))),
        ("Ap[0] = -1 before an empty row", set_(1, np.array([-1, -1, 3, 5], i32))),
    ])
    vals = lambda: np.array([1.0, 0.0, 2.0, 0.0, 3.0])  # noqa: E731
    yield from fn("csr_eliminate_zeros", lambda: [3, 5, Ap0.copy(), Aj0.copy(), vals()], None, [2, 3, 4], [
        ("n_row past Ap", set_(0, 4)), ("n_col -1", set_(1, -1)), ("rows past Aj", set_(2, beyond.copy())),
        ("Aj short", lambda a: a.__setitem__(3, a[3][:4].copy())), ("Ax None", set_(4, None)),
        ("rows reading entries again past the end", set_(2, np.array([0, 5, 1, 5], i32))),
        ("Ax float16", set_(4, vals().astype(np.float16))),
    ])

    # ---- submatrix selection --------------------------------------------------------------------
    for name in ("get_csr_submatrix1", "get_csr_submatrix1_check", "get_csr_submatrix1_sorted"):
        yield from fn(name, lambda: [3, 5, Ap0.copy(), Aj0.copy(), 0, 3, 1, 4, np.full(4, -7, i32), 2], 9, [8], [
            ("ir0 > ir1", lambda a: [*a[:4], 2, 1, *a[6:]]), ("ir0 negative", set_(4, -1)), ("ir1 past Ap", set_(5, 4)),
            ("ir1 2^31 for int32", set_(5, 2**31)), ("Ap falls", set_(2, falling.copy())),
            ("Ap negative", set_(2, negative.copy())), ("rows past Aj", set_(2, beyond.copy())),
            ("Aj None", set_(3, None)), ("Bp short", set_(8, np.zeros(3, i32))), ("Ap None", set_(2, None)),
            ("window inverted", set_(7, -(2**31)), True, lambda r: True),
            ("window of int32 extremes", lambda a: [*a[:6], -(2**31), 2**31 - 1, *a[8:]], True, lambda r: True),
        ])
    for name in ("get_csr_submatrix2", "get_csr_submatrix2_sorted"):
        def make_fill():
            return [3, 5, Ap0.copy(), Aj0.copy(), pos(), 0, 3, 0, 5, Ap0.copy(), np.full(5, -7, i32),
                    np.full(5, 9, u64), 2]
        yield from fn(name, make_fill, 12, [10, 11], [
            ("ir0 > ir1", lambda a: [*a[:5], 2, 1, *a[7:]]), ("ir1 past Ap", set_(6, 4)), ("Ap falls", set_(2, falling.copy())),
            ("Ap negative", set_(2, negative.copy())), ("rows past Aj", set_(2, beyond.copy())),
            ("Ax short", set_(4, pos(4))), ("Bp short", set_(9, np.zeros(3, i32))),
            ("Bp falls", set_(9, falling.copy())), ("Bp past Bj", set_(9, beyond.copy())),
            ("Bj short", set_(10, np.zeros(4, i32))), ("Bx None", set_(11, None)),
            ("Bp not the selection's", set_(9, np.array([0, 1, 3, 5], i32)), False),
        ])

    # ---- row selection ----------------------------------------------------------------------------
    def make_rows(check=False):
        return [3, np.array([2, 0, 2], i64), Ap0.copy(), Aj0.copy(), pos(), np.array([0, 2, 4, 6], i32),
                np.full(6, -7, i32), np.full(6, 9, u64), 2]
    for name in ("csr_row_index", "csr_row_index_check"):
        yield from fn(name, make_rows, 8, [6, 7], [
            ("n_row_idx past rows", set_(0, 4)), ("rows None", set_(1, None)),
            ("a row past Ap", set_(1, np.array([2, 3, 0], i64)), False),
            ("a negative row", set_(1, np.array([2, -1, 0], i64)), False),
            ("a row of int64 extremes", set_(1, np.array([-(2**63), 0, 1], i64)), False),
            ("a selected row falling", lambda a: [3, np.array([0, 1, 2], i64), falling.copy(), *a[3:]], False),
            ("rows past Aj", set_(2, beyond.copy()), False), ("Bp short", set_(5, np.zeros(3, i32))),
            ("Bp falls", set_(5, np.array([0, 2, 1, 6], i32))), ("Bj short", set_(6, np.zeros(5, i32))),
            ("Bp not the selection's", set_(5, np.array([0, 1, 3, 5], i32)), False),
        ])

    def make_slice():
        return [0, 3, 1, Ap0.copy(), Aj0.copy(), pos(), Ap0.copy(), np.full(5, -7, i32), np.full(5, 9, u64), 2]
    for name in ("csr_row_slice", "csr_row_slice_check"):
        yield from fn(name, make_slice, 9, [7, 8], [
            ("stop past Ap", set_(1, 4)), ("start 2^31", set_(0, 2**31)), ("step 0 serial",
             lambda a: a.__setitem__(2, 0) or a.__setitem__(9, 1), True, lambda r: r == (True, True)),
            ("a negative start, serial", lambda a: [-1, -3, -1, *a[3:9], 1], True, lambda r: r == (True, True)),
            ("rows past Aj", set_(3, beyond.copy()), False), ("a row falling", set_(3, falling.copy()), False),
            ("Bj short", set_(7, np.zeros(4, i32))), ("Bp falls", set_(6, falling.copy())),
        ])

    # ---- column and outer selection --------------------------------------------------------------
    cols = lambda: np.array([4, 1, 4], i64)  # noqa: E731

    def make_col1():
        return [3, cols(), 3, 5, Ap0.copy(), Aj0.copy(), np.full(5, -7, i32), np.full(4, -7, i32), 2]
    yield from fn("csr_column_index1", make_col1, 8, [6, 7], [
        ("n_idx past col_idxs", set_(0, 4)), ("n_col other than col_offsets", set_(3, 4)),
        ("col_offsets longer than n_col", set_(6, np.full(6, -7, i32))), ("n_row past Ap", set_(2, 4)),
        ("Bp short", set_(7, np.zeros(3, i32))), ("Ap falls", set_(4, falling.copy())),
        ("Ap negative", set_(4, negative.copy())), ("rows past Aj", set_(4, beyond.copy())),
        ("a selector past n_col", set_(1, np.array([4, 5, 0], i64)), False),
        ("a negative selector", set_(1, np.array([4, -1, 0], i64)), False),
        ("a column of A past n_col", set_(5, np.array([3, 0, 9, 4, 2], i32)), False),
    ])
    order = lambda: np.array([1, 0, 2], i64)  # noqa: E731
    offsets = lambda: np.array([0, 1, 1, 1, 3], i32)  # noqa: E731

    def make_col2():
        return [order(), offsets(), 5, Ap0.copy(), Aj0.copy(), pos(), np.array([0, 0, 1, 3], i32),
                np.full(3, -7, i32), np.full(3, 9, u64), 2]
    yield from fn("csr_column_index2", make_col2, 9, [7, 8], [
        ("nnz below Ap[-1]", set_(2, 4)), ("nnz above Ap[-1]", set_(2, 6)), ("nnz 2^31", set_(2, 2**31)),
        ("Ap[0] not 0", set_(3, np.array([1, 2, 3, 5], i32))), ("Ap falls", set_(3, falling.copy())),
        ("Ap None", set_(3, None)), ("rows past Aj", lambda a: [*a[:2], 9, beyond.copy(), *a[4:]]),
        ("col_offsets fall", set_(1, np.array([0, 1, 0, 1, 3], i32))),
        ("col_offsets past col_order", set_(1, np.array([0, 1, 1, 1, 4], i32))),
        ("col_offsets negative", set_(1, np.array([-1, 1, 1, 1, 3], i32))),
        ("Bp falls", set_(6, falling.copy())), ("Bp short", set_(6, np.zeros(3, i32))),
        ("Bj short", set_(7, np.zeros(2, i32))),
        ("a column of A past col_offsets", set_(4, np.array([3, 0, 9, 4, 2], i32)), False),
        ("col_order entry of int64 extremes", set_(0, np.array([2**63 - 1, 0, 2], i64)), True, lambda r: True),
    ])
    rows = lambda: np.array([2, 0], i64)  # noqa: E731

    def make_outer1():
        return [rows(), cols(), 5, Ap0.copy(), Aj0.copy(), np.full(5, -7, i32), np.full(3, -7, i32), 2]
    yield from fn("csr_outer_index1", make_outer1, 7, [5, 6], [
        ("col_offsets longer than num_columns", set_(2, 3)), ("num_columns 2^32", set_(2, 2**32)),
        ("Bp short", set_(6, np.zeros(2, i32))),
        ("a column selector past num_columns", set_(1, np.array([4, 5], i64)), False),
        ("a negative column selector", set_(1, np.array([-1], i64)), False),
        ("a row past Ap", set_(0, np.array([2, 3], i64)), False),
        ("a negative row", set_(0, np.array([-1], i64)), False),
        ("a selected row falling", lambda a: [np.array([1], i64), a[1], 5, falling.copy(), *a[4:]], False),
        ("rows past Aj", set_(3, beyond.copy()), False),
    ])

    def make_outer2():
        return [rows(), order(), offsets(), 5, Ap0.copy(), Aj0.copy(), pos(), np.array([0, 2, 2], i32),
                np.full(3, -7, i32), np.full(3, 9, u64), 2]
    yield from fn("csr_outer_index2", make_outer2, 10, [8, 9], [
        ("Bp short", set_(7, np.zeros(2, i32))), ("Bp falls", set_(7, np.array([0, 2, 1], i32))),
        ("Bp past Bj", set_(7, np.array([0, 2, 9], i32))),
        ("col_offsets fall", set_(2, np.array([0, 1, 0, 1, 3], i32))),
        ("col_offsets past col_order", set_(2, np.array([0, 1, 1, 1, 4], i32))),
        ("a row past Ap", set_(0, np.array([2, 3], i64)), False),
        ("a negative row", set_(0, np.array([2, -1], i64)), False),
        ("a selected row falling", lambda a: [np.array([1, 1], i64), *a[1:4], falling.copy(), *a[5:]], False),
        ("Ap None", set_(4, None)),
        ("Bp not the selection's", set_(7, np.array([0, 1, 2], i32)), False),
    ])

    # ---- sampling -------------------------------------------------------------------------------------
    for name in ("csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"):
        def make_sample():
            return [3, Ap0.copy(), Aj0.copy(), pos(), 3, np.array([0, 2, 1], i64), np.array([3, 4, 1], u32),
                    np.full(3, 9, u64), 2]
        yield from fn(name, make_sample, 8, [7], [
            ("n_samples past Bi", set_(4, 4)), ("n_samples 2^31 for int32", set_(4, 2**31)),
            ("Bx short", set_(7, np.zeros(2, u64))), ("Bj None", set_(6, None)),
            ("a row past Ap", set_(5, np.array([0, 3, 1], i64)), False),
            ("a negative row", set_(5, np.array([0, -1, 1], i64)), False),
            ("a sampled row falling", lambda a: [3, falling.copy(), *a[2:5], np.array([1, 1, 1], i64), *a[6:]], False),
            ("a sampled row past Aj", set_(1, beyond.copy()), False),
            ("columns of int64 extremes", set_(6, np.array([-(2**63), 2**63 - 1, 1], i64)), True, lambda r: True),
            ("n_samples -2^31", set_(4, -(2**31)), True, lambda r: r is None),
            ("Bi unaligned", lambda a: a.__setitem__(5, unaligned(np, a[5]))),
            ("Bj unaligned", lambda a: a.__setitem__(6, unaligned(np, a[6]))),
        ])

    # ---- conversion and casting ---------------------------------------------------------------------------
    def make_tocsc():
        return [3, 5, Ap0.copy(), Aj0.copy(), pos(), np.full(6, -7, i32), np.full(5, -7, i32), np.full(5, 9, u64), 2]
    yield from fn("csr_tocsc", make_tocsc, 8, [5, 6, 7], [
        ("n_row past Ap", set_(0, 4)), ("n_col past Bp", set_(1, 6)), ("Ap falls", set_(2, falling.copy())),
        ("Ap[0] not 0", set_(2, negative.copy())), ("rows past Aj", set_(2, beyond.copy())),
        ("Bi short", set_(6, np.zeros(4, i32))), ("Bx None", set_(7, None)),
        ("a column past n_col", set_(3, np.array([3, 0, 7, 4, 2], i32)), False),
        ("a negative column", set_(3, np.array([3, 0, -1, 4, 2], i32)), False),
    ])
    yield from fn("cast", lambda: [np.array([1.5, -2.5, np.nan, 1e300]), np.zeros(4, i32), 2], 2, [1], [
        ("output short", set_(1, np.zeros(3, i32))), ("output None", set_(1, None)),
        ("both None", lambda a: [None, None, a[2]], True, lambda r: r is None),
        ("input float16", set_(0, np.zeros(4, np.float16))),
    ])

    public = {n for n in dir(mod) if not n.startswith("_") and callable(getattr(mod, n))}
    swept = {f.name for f in fns}
    assert public == swept, f"functions without hostile cases: {sorted(public - swept)}"


def test_hostile_csrops(level):
    run_sweep(__file__, level, "csrops")
