"""Benchmark: label placement (labels.label) against adjustText and textalloc,
the libraries a user would otherwise call, on one scene: labels on points of
a clustered scatter of background points, on a Matplotlib Agg figure.

For each method it prints the time of the placement call and the quality of
the result, measured the same way for all three from the drawn texts: pairs
of overlapping label boxes, background points under a label, pairs of
crossing leader lines (from each point to the nearest point of its label's
box) and labels reaching outside the axes.

    python bench/labels.py            # 20, 100 and 300 labels over 10^5 points (adjustText skipped)
    python bench/labels.py --small    # 20 and 100 labels over 10^4 points
    python bench/labels.py --points 30000 --labels 20 100

(with an in-place development build: PYTHONPATH=src python bench/labels.py)
"""

import argparse
import itertools
import os
import sys
import time

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import vexor  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads  # noqa: E402,F401


def scene(n_points, n_labels, seed=0):
    """Gaussian clusters of points (like a 2-D layout of cells) and labelled
    points drawn from them."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, (12, 2))
    which = rng.integers(0, len(centres), n_points)
    pts = centres[which] + rng.normal(0, 1.2, (n_points, 2))
    idx = rng.choice(n_points, n_labels, replace=False)
    texts = [f"cell {i}" if i % 3 else f"type {i}" for i in range(n_labels)]
    return pts, idx, texts


def quality(ax, texts, points, pts):
    """(overlapping box pairs, covered background points, crossing lines,
    labels outside the axes), all in display pixels."""
    ax.figure.canvas.draw()
    r = ax.figure.canvas.get_renderer()
    boxes = np.array([t.get_window_extent(r).extents for t in texts])
    tol = 1e-2
    x0, y0, x1, y1 = boxes.T
    ox = np.minimum(x1[:, None], x1[None]) - np.maximum(x0[:, None], x0[None])
    oy = np.minimum(y1[:, None], y1[None]) - np.maximum(y0[:, None], y0[None])
    overlaps = int(np.triu((ox > tol) & (oy > tol), 1).sum())
    pix = ax.transData.transform(pts)
    covered = np.zeros(len(pix), bool)
    for b in boxes:
        covered |= (pix[:, 0] > b[0] + tol) & (pix[:, 0] < b[2] - tol) & (pix[:, 1] > b[1] + tol) & (pix[:, 1] < b[3] - tol)
    p = ax.transData.transform(points)
    e = np.column_stack([np.clip(p[:, 0], x0, x1), np.clip(p[:, 1], y0, y1)])

    def orient(a, b, c):
        return (b[..., 0] - a[..., 0]) * (c[..., 1] - a[..., 1]) - (b[..., 1] - a[..., 1]) * (c[..., 0] - a[..., 0])

    crossings = 0
    for i, j in itertools.combinations(range(len(p)), 2):
        if (orient(p[i], e[i], p[j]) * orient(p[i], e[i], e[j]) < -1e-6
                and orient(p[j], e[j], p[i]) * orient(p[j], e[j], e[i]) < -1e-6):
            crossings += 1
    bx0, by0, bw, bh = ax.bbox.bounds
    outside = int(((x0 < bx0 - tol) | (x1 > bx0 + bw + tol) | (y0 < by0 - tol) | (y1 > by0 + bh + tol)).sum())
    return overlaps, int(covered.sum()), crossings, outside


def run(method, pts, idx, texts):
    """Time of the placement call and the quality of its result (None when
    the method failed)."""
    fig, ax = plt.subplots(figsize=(8, 6), dpi=100)
    try:
        ax.scatter(pts[:, 0], pts[:, 1], s=1, c="0.7", rasterized=True)
        fig.canvas.draw()
        t0 = time.perf_counter()
        try:
            drawn = method(ax, pts, idx, texts)
        except MemoryError as exc:
            return time.perf_counter() - t0, f"failed: MemoryError {str(exc)[:60]}"
        dt = time.perf_counter() - t0
        return dt, quality(ax, drawn, pts[idx], pts)
    finally:
        plt.close(fig)


def ours(labels):
    def place(ax, pts, idx, texts):
        before = len(ax.texts)
        labels.label(ax, pts[idx, 0], pts[idx, 1], texts, pts[:, 0], pts[:, 1])
        return ax.texts[before:]
    return place


def adjusttext(ax, pts, idx, texts):
    from adjustText import adjust_text

    drawn = [ax.text(pts[i, 0], pts[i, 1], s, fontsize=10) for i, s in zip(idx, texts)]
    adjust_text(drawn, x=pts[:, 0], y=pts[:, 1], ax=ax, arrowprops=dict(arrowstyle="-", lw=0.6, color="0.45"))
    return drawn


def textalloc(ax, pts, idx, texts):
    import textalloc as ta

    before = len(ax.texts)
    ta.allocate(ax, pts[idx, 0], pts[idx, 1], texts, x_scatter=pts[:, 0], y_scatter=pts[:, 1], textsize=10,
                linecolor="0.45", linewidth=0.6)
    return ax.texts[before:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--points", type=int, default=None)
    ap.add_argument("--labels", type=int, nargs="+", default=None)
    ap.add_argument("--skip", nargs="*", default=[], help="rivals to leave out: adjustText textalloc")
    ap.add_argument("--adjusttext-max-points", type=int, default=20_000,
                    help="run adjustText only up to this many background points: its memory grows with points x "
                         "overlaps (at 10^5 points it asks for over 100 GiB and fails)")
    ap.add_argument("--memory-limit-gb", type=float, default=6.0,
                    help="address-space limit of this process, so that a rival that asks for too much memory "
                         "fails with MemoryError instead of exhausting the machine (0: none)")
    opts = ap.parse_args()
    if opts.memory_limit_gb > 0:
        import resource

        limit = int(opts.memory_limit_gb * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    n_points = opts.points or (10_000 if opts.small else 100_000)
    label_counts = opts.labels or ([20, 100] if opts.small else [20, 100, 300])
    labels = vexor.load("labels")
    methods = [("labels.label", ours(labels))]
    import importlib.util

    for rival in ("textalloc", "adjustText"):
        if rival not in opts.skip and importlib.util.find_spec(rival) is None:
            print(f"{rival} is not installed: left out")
            opts.skip.append(rival)
    if "textalloc" not in opts.skip:
        methods.append(("textalloc", textalloc))
    if "adjustText" not in opts.skip:
        if n_points <= opts.adjusttext_max_points:
            methods.append(("adjustText", adjusttext))
        else:
            print(f"adjustText skipped above {opts.adjusttext_max_points:,} background points (--adjusttext-max-points)")
    print(f"{n_points:,} background points; quality = overlapping box pairs / covered points / "
          f"crossing lines / labels outside the axes")
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # pragma: no cover
        threadpool_limits = None
    for n in label_counts:
        pts, idx, texts = scene(n_points, n)
        results = {}
        for name, method in methods:
            if threadpool_limits:
                with threadpool_limits(1):
                    results[name] = run(method, pts, idx, texts)
            else:
                results[name] = run(method, pts, idx, texts)
            dt, q = results[name]
            shown = q if isinstance(q, str) else "%d / %d / %d / %d" % q
            print(f"  {n:4d} labels  {name:<13s} {dt * 1e3:10.1f} ms   {shown}", flush=True)
        ours_dt = results["labels.label"][0]
        ratios = "   ".join(f"{name} / ours x{results[name][0] / ours_dt:.2f}" for name, _ in methods[1:]
                           if not isinstance(results[name][1], str))
        if ratios:
            print(f"  {n:4d} labels  time ratio: {ratios}")


if __name__ == "__main__":
    main()
