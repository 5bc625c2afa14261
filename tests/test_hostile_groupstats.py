"""Hostile calls to groupstats: each valid but for one breakage."""

from hostile import HOSTILE_THREADS, Case, readonly, run_sweep


def _replace(args, i, value):
    args = list(args)
    args[i] = value
    return args


def _sweep(name, fn, args, outputs, breakages, threads_at):
    """Cases for `fn`: every breakage (position, label, value) in place of the
    valid argument, and every hostile thread count on the valid call."""
    outs = tuple(args[i] for i in outputs)
    for i, label, value in breakages:
        yield Case(f"{name}: {label}", lambda a=_replace(args, i, value): fn(*a), untouched=outs)
    for T in HOSTILE_THREADS:
        yield Case(f"{name}: num_threads={T}", lambda a=_replace(args, threads_at, T): fn(*a),
                   check=lambda r: r is None)


def cases(mod, np):
    u32, i32, i64, f32 = np.uint32, np.int32, np.int64, np.float32

    # ---- detection rates, fold changes, candidates, Pareto front ----
    C, G = 3, 5
    count = np.array([[1, 0, 2, 3, 0], [0, 1, 1, 0, 2], [2, 2, 0, 1, 1]], u32)
    total = count.sum(axis=0).astype(u32)
    cells = np.array([4, 3, 5], u32)
    rate = np.zeros((C, G), f32)
    fold = np.zeros((C, G), f32)
    flags = np.zeros((C, G), np.uint8)
    common = [
        (0, "detection_count 1-D", count.ravel()),
        (0, "detection_count int32", count.astype(i32)),
        (0, "detection_count None", None),
        (0, "detection_count not contiguous", np.asfortranarray(count)),
        (1, "total_detection_count short", total[:-1]),
        (1, "total_detection_count long", np.append(total, 1).astype(u32)),
        (2, "num_cells_per_cell_type short", cells[:-1]),
        (2, "num_cells_per_cell_type long", np.append(cells, 1).astype(u32)),
        (3, "total_num_cells negative", -1),
        (3, "total_num_cells 2^32", 2**32),
        (3, "total_num_cells None", None),
    ]
    out_breaks = lambda i: [(i, "output one row short", np.zeros((C - 1, G), f32)),
                            (i, "output one column long", np.zeros((C, G + 1), f32)),
                            (i, "output read-only", readonly(np, rate)),
                            (i, "output float64", np.zeros((C, G), np.float64))]
    yield from _sweep("get_detection_rate", mod.get_detection_rate, [count, total, cells, 12, rate, 2], (4,),
                      common + out_breaks(4), 5)
    yield from _sweep("get_detection_rate_and_fold_change", mod.get_detection_rate_and_fold_change,
                      [count, total, cells, 12, rate, fold, 2], (4, 5), common + out_breaks(4) + out_breaks(5), 6)
    yield from _sweep("candidates", mod.get_detection_rate_and_fold_change_and_pareto_candidates,
                      [count, total, cells, 12, 0.1, 1.0, rate, fold, flags, 2], (6, 7, 8),
                      common + out_breaks(6) + out_breaks(7) + [
                          (4, "min_detection_rate a string", "x"), (5, "min_fold_change None", None),
                          (8, "is_pareto int16", np.zeros((C, G), np.int16)),
                          (8, "is_pareto short", np.zeros((C, G - 1), np.uint8))], 9)
    # a threshold beyond single precision rounds to infinity: no candidates
    yield Case("candidates: min_detection_rate 1e300",
               lambda: mod.get_detection_rate_and_fold_change_and_pareto_candidates(
                   count, total, cells, 12, 1e300, 1.0, rate, fold, flags, 2),
               check=lambda r: r is None and not flags.any())
    rate[:] = [[0.1, 0.2, 0.3, 0.4, 0.5]] * C
    fold[:] = [[5, 4, 3, 2, 1]] * C
    flags[:] = 1
    yield from _sweep("pareto_front", mod.pareto_front, [rate, fold, flags, 2], (2,), [
        (0, "detection_rate read-only", readonly(np, rate)),
        (1, "fold_change short", np.zeros((C, G - 1), f32)),
        (1, "fold_change None", None),
        (2, "is_pareto one row short", np.zeros((C - 1, G), np.uint8)),
        (2, "is_pareto 1-D", flags.ravel()),
        (3, "num_threads negative", -1),
        (3, "num_threads 2^32", 2**32),
    ], 3)

    # ---- per-group counts, totals, sums ----
    # CSR: 6 rows x 4 genes
    data = np.array([1, 2, 3, 4, 5, 6, 7, 8], f32)
    indices = np.array([0, 3, 1, 2, 0, 1, 3, 2], i32)
    indptr = np.array([0, 2, 3, 5, 5, 7, 8], i32)
    gi = np.array([0, 2, 2, 5, 1, 3, 4], u32)
    ge = np.array([3, 3, 7], u32)
    gene_map = np.array([0, -1, 1, 2], i32)
    nnz = np.zeros((3, 4), u32)
    sub = np.zeros((3, 3), u32)
    total = np.zeros((3, 3))
    falling = np.array([0, 2, 3, 1, 5, 7, 8], i32)
    past_end = np.array([0, 2, 3, 5, 5, 7, 9], i32)
    negative_start = np.array([-1, 2, 3, 5, 5, 7, 8], i32)
    big_index = np.array([0, 3, 1, 2, 0, 1, 4, 2], i32)
    neg_index = np.array([0, 3, 1, -1, 0, 1, 3, 2], i32)
    csr_breaks = lambda o: [  # positions of indices, indptr, group_indices, group_ends from offset o
        (o, "indices short", indices[:-1]), (o, "index past the genes", big_index),
        (o, "negative index", neg_index), (o, "indices int64", indices.astype(i64)), (o, "indices None", None),
        (o + 1, "indptr falling", falling), (o + 1, "indptr past the entries", past_end),
        (o + 1, "indptr negative start", negative_start), (o + 1, "indptr empty", indptr[:0]),
        (o + 2, "group row out of range", np.array([0, 2, 2, 6, 1, 3, 4], u32)),
        (o + 2, "group_indices short", gi[:5]), (o + 2, "group_indices None", None),
        (o + 3, "group_ends past group_indices", np.array([3, 3, 8], u32)),
        (o + 3, "more groups than output rows", np.array([1, 2, 3, 7], u32)),
        (o + 3, "group_ends 2^32 - 1", np.array([3, 2**32 - 1], u32)),
    ]
    yield from _sweep("groupby_getnnz_csr", mod.groupby_getnnz_csr, [indices, indptr, gi, ge, nnz, 2], (4,),
                      csr_breaks(0) + [
                          (3, "group_ends falling", np.array([3, 1, 7], u32)),
                          (4, "nnz too few columns", np.zeros((3, 3), u32)),
                          (4, "nnz 1-D", np.zeros(12, u32)), (4, "nnz read-only", readonly(np, nnz)),
                          (5, "num_threads -1", -1)], 5)
    subset_breaks = lambda i, o: [
        (i, "gene_map short", gene_map[:3]), (i, "gene_map value past nnz", np.array([0, -1, 3, 2], i32)),
        (i, "gene_map value -2", np.array([0, -2, 1, 2], i32)), (i, "gene_map uint32", gene_map.astype(u32)),
        (o, "nnz with no columns, more threads than groups", np.zeros((3, 0), u32)),
    ]
    yield from _sweep("groupby_getnnz_csr_for_gene_subset", mod.groupby_getnnz_csr_for_gene_subset,
                      [indices, indptr, gi, ge, gene_map, sub, 4], (5,), csr_breaks(0) + subset_breaks(4, 5), 6)
    yield from _sweep("groupby_getnnz_and_total_csr_for_gene_subset",
                      mod.groupby_getnnz_and_total_csr_for_gene_subset,
                      [data, indices, indptr, gi, ge, gene_map, sub, total, 4], (6, 7),
                      csr_breaks(1) + subset_breaks(5, 6) + [
                          (0, "data short", data[:-1]), (0, "data float16", data.astype(np.float16)),
                          (7, "total one row short", np.zeros((2, 3))), (7, "total float32", np.zeros((3, 3), f32))],
                      8)
    yield from _sweep("groupby_sum_csr", mod.groupby_sum_csr, [data, indices, indptr, gi, ge, nnz, 2], (5,),
                      csr_breaks(1) + [(0, "data short", data[:-1]), (0, "data None", None),
                                       (5, "result too few columns", np.zeros((3, 3), u32)),
                                       (5, "result too few rows", np.zeros((2, 4), u32))], 6)

    # CSC: the same matrix by columns (4 genes x 6 cells)
    cdata = np.array([1, 5, 3, 6, 4, 8, 2, 7], f32)
    cindices = np.array([0, 2, 1, 4, 2, 5, 0, 4], i64)
    cindptr = np.array([0, 2, 4, 6, 8], i64)
    group_map = np.array([0, 1, -1, 2, 1, 0], i32)
    cgene_map = np.array([3, 0, 3], u32)
    csc_breaks = lambda o, has_missing_at: [  # indices, indptr, group_map from offset o
        (o, "indices short", cindices[:-1]), (o, "cell past group_map", np.array([0, 2, 1, 4, 2, 6, 0, 4], i64)),
        (o, "negative cell", np.array([0, 2, 1, 4, -2, 5, 0, 4], i64)),
        (o + 1, "indptr falling", np.array([0, 2, 1, 6, 8], i64)),
        (o + 1, "indptr past the entries", np.array([0, 2, 4, 6, 9], i64)),
        (o + 1, "indptr int32", cindptr.astype(i32)),
        (o + 2, "group_map short", group_map[:5]), (o + 2, "group past the output", np.array([0, 1, -1, 3, 1, 0], i32)),
        (o + 2, "group -5", np.array([0, 1, -5, 2, 1, 0], i32)), (o + 2, "group_map None", None),
        (has_missing_at, "-1 without has_missing", False),
    ]
    cnnz = np.zeros((3, 4), u32)
    csub = np.zeros((3, 3), u32)
    ctotal = np.zeros((3, 3))
    yield from _sweep("groupby_getnnz_csc", mod.groupby_getnnz_csc, [cindices, cindptr, group_map, True, cnnz, 3],
                      (4,), csc_breaks(0, 3) + [(4, "nnz one column short", np.zeros((3, 3), u32)),
                                                (4, "nnz one column long", np.zeros((3, 5), u32))], 5)
    csc_subset = lambda i, o: [(i, "gene_map short", cgene_map[:2]), (i, "gene_map past the matrix",
                                                                       np.array([3, 4, 0], u32)),
                               (i, "gene_map int32", cgene_map.astype(i32)),
                               (o, "nnz one row short", np.zeros((2, 3), u32))]
    yield from _sweep("groupby_getnnz_csc_for_gene_subset", mod.groupby_getnnz_csc_for_gene_subset,
                      [cindices, cindptr, group_map, cgene_map, True, csub, 2], (5,),
                      csc_breaks(0, 4) + csc_subset(3, 5), 6)
    yield from _sweep("groupby_getnnz_and_total_csc_for_gene_subset",
                      mod.groupby_getnnz_and_total_csc_for_gene_subset,
                      [cdata, cindices, cindptr, group_map, cgene_map, True, csub, ctotal, 2], (6, 7),
                      csc_breaks(1, 5) + csc_subset(4, 6) + [(0, "data short", cdata[:-1]),
                                                             (7, "total other shape", np.zeros((3, 4)))], 8)
    yield from _sweep("groupby_sum_csc", mod.groupby_sum_csc, [cdata, cindices, cindptr, group_map, True, cnnz, 2],
                      (5,), csc_breaks(1, 4) + [(0, "data short", cdata[:-1]),
                                                (5, "result one column short", np.zeros((3, 3), u32)),
                                                (5, "result None", None)], 6)


def test_hostile_groupstats(level):
    run_sweep(__file__, level, "groupstats")
