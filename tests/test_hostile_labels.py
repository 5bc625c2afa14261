"""Hostile calls to labels: each valid but for one breakage. label() must
leave the axes as they were when it raises; the two stages must leave their
outputs untouched."""

import pytest

from hostile import Case, readonly, run_sweep, unaligned


def cases(mod, np):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    F = np.float32

    # ---- the force simulation on its own ----
    C = np.array([[100, 100], [150, 120], [300, 200]], F)
    hw = np.array([20, 25, 30], F)
    hh = np.array([6, 6, 6], F)
    P = C.copy()
    S = np.array([[90, 95], [140, 130], [310, 210]], F)
    w = np.array([0, 0.5, 1], F)
    box = (0.0, 0.0, 400.0, 300.0)

    def repel(centers=None, half_width=hw, half_height=hh, xy=P, scatter=S, width=w, velocity=None,
              max_iter=50, padding=4.0, repulsion=1e4, bounds=box):
        centers = C.copy() if centers is None else centers
        velocity = np.zeros((3, 2), F) if velocity is None else velocity
        return mod._repel_boxes(centers, half_width, half_height, xy, scatter, padding, width, velocity, *bounds,
                                0.05, repulsion, 40.0, max_iter)

    out_c, out_v = C.copy(), np.zeros((3, 2), F)
    for label, kw in [
        ("centers 1-D", dict(centers=C.ravel().copy())),
        ("centers 3 columns", dict(centers=np.zeros((3, 3), F))),
        ("centers float64", dict(centers=C.astype(np.float64))),
        ("centers read-only", dict(centers=readonly(np, C))),
        ("short half_width", dict(centers=out_c, velocity=out_v, half_width=hw[:2])),
        ("short half_height", dict(centers=out_c, velocity=out_v, half_height=hh[:1])),
        ("short width", dict(centers=out_c, velocity=out_v, width=w[:0])),
        ("short xy_px", dict(centers=out_c, velocity=out_v, xy=P[:2])),
        ("xy_px 1 column", dict(centers=out_c, velocity=out_v, xy=np.zeros((3, 1), F))),
        ("short velocity", dict(centers=out_c, velocity=np.zeros((2, 2), F))),
        ("velocity read-only", dict(centers=out_c, velocity=readonly(np, out_v))),
        ("scatter 1-D", dict(centers=out_c, velocity=out_v, scatter=S.ravel())),
        ("scatter 3 columns", dict(centers=out_c, velocity=out_v, scatter=np.zeros((2, 3), F))),
        ("scatter None", dict(centers=out_c, velocity=out_v, scatter=None)),
        ("half_width int32", dict(centers=out_c, velocity=out_v, half_width=hw.astype(np.int32))),
        ("max_iter -1", dict(centers=out_c, velocity=out_v, max_iter=-1)),
        ("max_iter 2**32", dict(centers=out_c, velocity=out_v, max_iter=2**32)),
        ("max_iter 'x'", dict(centers=out_c, velocity=out_v, max_iter="x")),
    ]:
        yield Case(f"_repel_boxes: {label}", lambda kw=kw: repel(**kw), untouched=(out_c, out_v))
    yield Case("_repel_boxes: centers None",
               lambda: mod._repel_boxes(None, hw, hh, P, S, 4.0, w, out_v, *box, 0.05, 1e4, 40.0, 10),
               untouched=(out_v,))

    finite = lambda r: r is None  # noqa: E731
    for label, kw in [
        ("no labels", dict(centers=np.zeros((0, 2), F), velocity=np.zeros((0, 2), F))),
        ("no background points", dict(scatter=np.zeros((0, 2), F))),
        ("unsorted background points", dict(scatter=S[::-1].copy())),
        ("longer per-label arrays", dict(half_width=np.r_[hw, 1], width=np.r_[w, 1], xy=np.r_[P, P])),
        ("max_iter 2**32-1, nothing touches", dict(centers=C + 80, xy=C, scatter=S[:0], max_iter=2**32 - 1)),
        ("padding NaN", dict(padding=float("nan"))),
        ("padding inf", dict(padding=float("inf"))),
        ("repulsion 1e38", dict(repulsion=1e38)),
        ("NaN centres", dict(centers=np.full((3, 2), np.nan, F))),
        ("axes smaller than every box", dict(bounds=(0.0, 0.0, 10.0, 10.0))),
        ("inverted axes", dict(bounds=(400.0, 300.0, 0.0, 0.0))),
        ("unaligned centres", dict(centers=unaligned(np, C))),
    ]:
        yield Case(f"_repel_boxes: {label}", lambda kw=kw: repel(**kw), check=finite)

    # ---- the clean-up on its own ----
    def declutter(centers=None, xy=P, half_width=hw, half_height=hh, scatter=S, ex=None, ey=None, padding=4.0,
                  bounds=box):
        centers = C.copy() if centers is None else centers
        ex = np.zeros(3, F) if ex is None else ex
        ey = np.zeros(3, F) if ey is None else ey
        return mod._declutter(centers, xy, half_width, half_height, *bounds, scatter, padding, ex, ey)

    out_c, out_ex, out_ey = C.copy(), np.zeros(3, F), np.zeros(3, F)
    keep = dict(centers=out_c, ex=out_ex, ey=out_ey)
    for label, kw in [
        ("centers 3 columns", dict(centers=np.zeros((3, 3), F))),
        ("centers read-only", dict(centers=readonly(np, C))),
        ("short xy_px", dict(keep, xy=P[:1])),
        ("short half_width", dict(keep, half_width=hw[:2])),
        ("short half_height", dict(keep, half_height=hh[:0])),
        ("short ex_px", dict(centers=out_c, ey=out_ey, ex=np.zeros(2, F))),
        ("short ey_px", dict(centers=out_c, ex=out_ex, ey=np.zeros(1, F))),
        ("ex_px read-only", dict(centers=out_c, ey=out_ey, ex=readonly(np, out_ex))),
        ("ey_px float64", dict(centers=out_c, ex=out_ex, ey=np.zeros(3))),
        ("scatter 3 columns", dict(keep, scatter=np.zeros((4, 3), F))),
        ("scatter None", dict(keep, scatter=None)),
        ("xy_px None", dict(keep, xy=None)),
    ]:
        yield Case(f"_declutter: {label}", lambda kw=kw: declutter(**kw), untouched=(out_c, out_ex, out_ey))
    for label, kw in [
        ("no labels", dict(centers=np.zeros((0, 2), F), ex=np.zeros(0, F), ey=np.zeros(0, F))),
        ("no background points", dict(scatter=np.zeros((0, 2), F))),
        ("unsorted background points", dict(scatter=S[::-1].copy())),
        ("padding NaN", dict(padding=float("nan"))),
        ("NaN centres", dict(centers=np.full((3, 2), np.nan, F))),
        ("inf half widths", dict(half_width=np.full(3, np.inf, F))),
        ("axes smaller than every box", dict(bounds=(0.0, 0.0, 10.0, 10.0))),
        ("every label on one point", dict(centers=np.full((3, 2), 150, F), xy=np.full((3, 2), 150, F))),
    ]:
        yield Case(f"_declutter: {label}", lambda kw=kw: declutter(**kw), check=finite)

    # ---- label: argument checks leave the axes as they were ----
    fig, ax = plt.subplots(figsize=(3, 2), dpi=60)
    ax.set_xlim(0, 10)
    ax.set_ylim(0, 10)
    x, y, texts = [1.0, 5.0], [2.0, 6.0], ["a", "b"]

    def guarded(fn):
        def call():
            before = list(ax.get_children())
            try:
                return fn()
            except BaseException:
                if list(ax.get_children()) != before:
                    raise RuntimeError("label() raised after changing the axes")
                raise
        return call

    for label, fn in [
        ("3 positional", lambda: mod.label(ax, x, y)),
        ("7 positional", lambda: mod.label(ax, x, y, texts, None, None, 0.05)),
        ("unknown keyword", lambda: mod.label(ax, x, y, texts, spacing=1)),
        ("repeated keyword", lambda: mod.label(ax, x, y, texts=texts, y=y)),
        ("max_iter str", lambda: mod.label(ax, x, y, texts, max_iter="10")),
        ("max_iter NaN", lambda: mod.label(ax, x, y, texts, max_iter=float("nan"))),
        ("max_iter -1", lambda: mod.label(ax, x, y, texts, max_iter=-1)),
        ("max_iter 2**32", lambda: mod.label(ax, x, y, texts, max_iter=2**32)),
        ("max_iter 2**64", lambda: mod.label(ax, x, y, texts, max_iter=2**64)),
        ("seed None", lambda: mod.label(ax, x, y, texts, seed=None)),
        ("seed -1", lambda: mod.label(ax, x, y, texts, seed=-1)),
        ("repulsion -1", lambda: mod.label(ax, x, y, texts, repulsion=-1.0)),
        ("padding str", lambda: mod.label(ax, x, y, texts, padding="4")),
        ("fontsize None", lambda: mod.label(ax, x, y, texts, fontsize=None)),
        ("short x", lambda: mod.label(ax, x[:1], y, texts)),
        ("long y", lambda: mod.label(ax, x, y + [1.0], texts)),
        ("long texts", lambda: mod.label(ax, x, y, texts + ["c"])),
        ("x scalar", lambda: mod.label(ax, 1.0, y, texts)),
        ("texts None", lambda: mod.label(ax, x, y, None)),
        ("texts a set", lambda: mod.label(ax, x, y, {"a", "b"})),
        ("x 2 x 3", lambda: mod.label(ax, np.zeros((2, 3)), y, texts)),
        ("x_scatter 2 x 2", lambda: mod.label(ax, x, y, texts, np.zeros((2, 2)), [1.0, 2.0])),
        ("x_scatter without y_scatter", lambda: mod.label(ax, x, y, texts, [1.0, 2.0])),
        ("scatter lengths differ", lambda: mod.label(ax, x, y, texts, [1.0, 2.0], [1.0])),
        ("x_scatter scalar", lambda: mod.label(ax, x, y, texts, 1.0, 2.0)),
        ("ax None", lambda: mod.label(None, x, y, texts)),
    ]:
        yield Case(f"label: {label}", guarded(fn), raises=(ValueError, TypeError, OverflowError, AttributeError))

    for label, fn in [
        ("no labels", lambda: mod.label(ax, [], [], [])),
        ("max_iter 0", lambda: mod.label(ax, x, y, texts, max_iter=0)),
        ("max_iter 3.9", lambda: mod.label(ax, x, y, texts, max_iter=3.9)),
        ("NaN coordinate", lambda: mod.label(ax, [float("nan"), 5.0], y, texts)),
        ("all labels on one point", lambda: mod.label(ax, [5.0] * 4, [5.0] * 4, list("abcd"))),
        ("scatter all on the labelled points", lambda: mod.label(ax, x, y, texts, x, y)),
        ("empty scatter", lambda: mod.label(ax, x, y, texts, [], [])),
        ("labels that do not fit", lambda: mod.label(ax, [5.0] * 12, [5.0] * 12, ["wide label"] * 12,
                                                     max_iter=200)),
    ]:
        yield Case(f"label: {label}", guarded(fn), check=finite)


def test_hostile_labels(level):
    pytest.importorskip("matplotlib")
    run_sweep(__file__, level, "labels")
