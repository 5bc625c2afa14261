"""Hostile calls to labels: each valid but for one breakage. label() must
leave the axes as they were when it raises; the two stages must leave their
outputs untouched when they refuse their arguments. Long calls are
interrupted by SIGINT and must end with KeyboardInterrupt."""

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

    # Non-finite numbers in every float array and scalar, and finite ones
    # that overflow single precision on the way: refused, nothing drawn.
    coords = dict(x=x, y=y, x_scatter=[1.0, 3.0, 7.0], y_scatter=[2.0, 4.0, 8.0])
    for name in coords:
        for value in (float("nan"), float("inf"), -float("inf")):
            for form in ("list", "float32"):
                broken = dict(coords)
                broken[name] = list(coords[name])
                broken[name][1] = value
                if form == "float32":
                    broken = {k: np.array(v, np.float32) for k, v in broken.items()}
                yield Case(f"label: {name} with {value} ({form})",
                           guarded(lambda b=broken: mod.label(ax, b["x"], b["y"], texts, b["x_scatter"],
                                                              b["y_scatter"])),
                           raises=(ValueError,))
    for name in ("attraction", "repulsion", "padding", "box_padding", "fontsize", "linewidth"):
        for value in (float("nan"), float("inf"), -float("inf")):
            yield Case(f"label: {name}={value}", guarded(lambda kw={name: value}: mod.label(ax, x, y, texts, **kw)),
                       raises=(ValueError,))
    for label, fn in [
        ("x 1e300", lambda: mod.label(ax, [1e300, 5.0], y, texts)),
        ("y -1e39", lambda: mod.label(ax, x, [2.0, -1e39], texts)),
        ("padding 1e39", lambda: mod.label(ax, x, y, texts, padding=1e39)),
        ("attraction -1e300", lambda: mod.label(ax, x, y, texts, attraction=-1e300)),
        ("fontsize 1e300", lambda: mod.label(ax, x, y, texts, fontsize=1e300)),
    ]:
        yield Case(f"label: {label}", guarded(fn), raises=(ValueError,))

    # ---- interrupted by SIGINT: scenes that would run for days or minutes ----
    import os
    import signal
    import subprocess
    import sys

    def sigint_later(delay):
        # From another process: while a stage runs, the call holds the
        # interpreter lock, so no thread of this one could send it.
        code = ("import os, signal, sys, time; time.sleep(float(sys.argv[1])); "
                "os.kill(int(sys.argv[2]), signal.SIGINT)")
        return subprocess.Popen([sys.executable, "-c", code, str(delay), str(os.getpid())])

    def under_sigint(fn):
        """fn(arm) runs with Python's own SIGINT handler (this interpreter
        may have started with SIGINT ignored); arm() has SIGINT sent 0.3 s
        later. A call that returns before the signal fails its case; the
        late signal is then swallowed. (The sweep wants a message with every
        exception: the KeyboardInterrupt is given one.)"""
        def call():
            previous = signal.signal(signal.SIGINT, signal.default_int_handler)
            senders = []
            try:
                return fn(lambda: senders.append(sigint_later(0.3)))
            except KeyboardInterrupt as exc:
                raise KeyboardInterrupt("stopped by SIGINT") from exc
            finally:
                signal.signal(signal.SIGINT, lambda *a: None)
                for sender in senders:
                    sender.wait()
                signal.signal(signal.SIGINT, previous)
        return call

    class ArmingTexts(list):
        """Label texts that arm the signal when the last one is measured."""
        def __init__(self, texts, arm):
            super().__init__(texts)
            self.arm, self.armed = arm, False

        def __getitem__(self, i):
            if i == len(self) - 1 and not self.armed:
                self.armed = True
                self.arm()
            return list.__getitem__(self, i)

    crowd_fig = plt.figure(figsize=(3, 3), dpi=72)  # axes 216 pixels wide
    crowd = crowd_fig.add_axes([0, 0, 1, 1])
    crowd.set_xlim(0, 10)
    crowd.set_ylim(0, 10)
    rng = np.random.default_rng(0)
    pts = rng.uniform(0, 10, (300, 2))
    crowd.scatter(pts[:, 0], pts[:, 1], s=2)

    def crowded(arm, n, max_iter):
        idx = rng.choice(300, n, replace=n > 300)
        words = ArmingTexts(["label"] * n if n > 300 else [f"label {i}" for i in range(n)], arm)
        before = list(crowd.get_children())
        try:
            return mod.label(crowd, pts[idx, 0], pts[idx, 1], words, pts[:, 0], pts[:, 1], max_iter=max_iter)
        finally:
            if list(crowd.get_children()) != before:
                raise RuntimeError("label() was interrupted after changing the axes")

    many = 1000
    P_many = rng.uniform(0, 216, (many, 2)).astype(F)
    for label, fn in [
        ("label: 60 crowded labels, max_iter 2**32-1", lambda arm: crowded(arm, 60, 2**32 - 1)),
        ("label: 1000 crowded labels (clean-up), max_iter 0", lambda arm: crowded(arm, many, 0)),
        ("_repel_boxes: 1000 crowded boxes, max_iter 2**32-1",
         lambda arm: (arm(), mod._repel_boxes(P_many.copy(), np.full(many, 20, F), np.full(many, 6, F), P_many,
                                              np.zeros((0, 2), F), 4.0, np.full(many, 0.5, F),
                                              np.zeros((many, 2), F), 0.0, 0.0, 216.0, 216.0, 0.05, 1e4, 18.0,
                                              2**32 - 1))),
        ("_declutter: 1000 crowded boxes",
         lambda arm: (arm(), mod._declutter(P_many.copy(), P_many, np.full(many, 20, F), np.full(many, 6, F), 0.0,
                                            0.0, 216.0, 216.0, np.zeros((0, 2), F), 4.0, np.zeros(many, F),
                                            np.zeros(many, F)))),
    ]:
        yield Case(label, under_sigint(fn), raises=(KeyboardInterrupt,))

    for label, fn in [
        ("no labels", lambda: mod.label(ax, [], [], [])),
        ("max_iter 0", lambda: mod.label(ax, x, y, texts, max_iter=0)),
        ("max_iter 3.9", lambda: mod.label(ax, x, y, texts, max_iter=3.9)),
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
