"""labels: placement of text labels with leader lines on Matplotlib axes.

The stages are checked bit for bit against a plain-Python float32 reference
(tests/_labels_ref.py) and on hand-made cases; the driver against the same
reference pipeline, and its result on geometric properties measured from the
artists it draws."""

import itertools
import signal

import numpy as np
import pytest

import _labels_ref as ref
from conftest import load

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

F = np.float32


@pytest.fixture
def lb(level):
    return load(level, "labels")


@pytest.fixture
def axes():
    fig, ax = plt.subplots(figsize=(5, 4), dpi=80)
    ax.set_xlim(0, 10)
    ax.set_ylim(0, 10)
    yield ax
    plt.close(fig)


# ---- the force simulation ---------------------------------------------------------------------

AXES = (F(0), F(0), F(400), F(300))


def random_problem(seed, n, m, spread=60):
    rng = np.random.default_rng(seed)
    P = rng.uniform(100, 100 + spread, (n, 2)).astype(F)
    P[:, 1] -= 40
    C = (P + rng.normal(0, 1, (n, 2))).astype(F)
    hw = rng.uniform(10, 30, n).astype(F)
    hh = rng.uniform(5, 9, n).astype(F)
    S = rng.uniform(80, 200, (m, 2)).astype(F)
    S = S[np.argsort(S[:, 0], kind="stable")]
    w = (hw - hw.min()) / (hw.max() - hw.min()) if n > 1 else np.full(n, 0.5)
    return C, hw, hh, P, S, w.astype(F)


@pytest.mark.parametrize("seed,n,m,max_iter,bad", [(0, 4, 0, 40, None), (1, 5, 25, 40, None), (2, 3, 40, 200, None),
                                                   (3, 1, 10, 60, None), (4, 5, 1500, 8, None),
                                                   (5, 4, 30, 40, "nan"), (6, 4, 30, 40, "unsorted")])
def test_repel_boxes_matches_reference(lb, seed, n, m, max_iter, bad):
    """Also with a dense background, and with background points that are not
    finite (NaN sorts last) or not sorted by x (answered as a plain scan of the
    rows would)."""
    C, hw, hh, P, S, w = random_problem(seed, n, m)
    if bad == "nan":
        S = np.r_[S, [[np.nan, 100], [np.nan, np.nan]]].astype(F)
    elif bad == "unsorted":
        S = S[::-1].copy()
    V = np.zeros_like(C)
    args = (F(4.0), w)
    tail = (*AXES, F(0.05), F(3e3), F(48.0), max_iter)
    C_ref, V_ref = C.copy(), V.copy()
    ref.repel_boxes(C_ref, hw, hh, P, S, F(4.0), w, V_ref, *tail)
    lb._repel_boxes(C, hw, hh, P, S, *args, V, *tail)
    np.testing.assert_array_equal(C, C_ref)
    np.testing.assert_array_equal(V, V_ref)


def one_iteration(lb, C, hw, hh, P, S=None, padding=4.0, attraction=0.5, repulsion=100.0, min_sep2=1.0, axes=AXES):
    C = np.array(C, F)
    V = np.zeros_like(C)
    S = np.zeros((0, 2), F) if S is None else np.array(S, F)
    w = np.full(len(C), 0.5, F)
    lb._repel_boxes(C, np.array(hw, F), np.array(hh, F), np.array(P, F), S, padding, w, V, *axes, attraction,
                    repulsion, min_sep2, 1)
    return C, V


def test_repel_contacts(lb):
    """After one iteration a label that touched nothing has the velocity of
    the spring alone; one that touched something has not."""
    a1 = F(0.5) * F(0.9999)
    # Boxes exactly touching (|dx| = hw_i + hw_j) are no contact.
    C, V = one_iteration(lb, [[100, 100], [140, 100]], [20, 20], [5, 5], [[100, 150], [140, 150]])
    np.testing.assert_array_equal(V[0], [F(0), a1 * F(50)])
    # One pixel closer, they push each other apart along x.
    C, V = one_iteration(lb, [[100, 100], [139, 100]], [20, 20], [5, 5], [[100, 150], [140, 150]])
    assert V[0, 0] < 0 < V[1, 0]
    # A point exactly `padding` from the box edge touches it.
    C, V = one_iteration(lb, [[100, 100]], [20], [5], [[124, 100]])
    assert V[0, 0] < 0 and V[0, 1] == 0
    # Coincident centres count as a contact but exert no force.
    C, V = one_iteration(lb, [[100, 100], [100, 100]], [20, 20], [5, 5], [[100, 130], [300, 250]])
    np.testing.assert_array_equal(V, 0)
    # A background point within reach acts like a labelled point.
    C, V = one_iteration(lb, [[100, 100]], [20], [5], [[100, 160]], S=[[90, 20], [121, 103], [300, 0]])
    assert V[0, 0] < 0 and V[0, 1] < 0


def test_repel_stops_and_crossings(lb):
    C0 = np.array([[100, 100], [200, 100]], F)
    hw, hh = np.array([10, 10], F), np.array([5, 5], F)
    # Nothing to do: untouched when n = 0 or max_iter = 0.
    for CC, iters in ((C0[:0].copy(), 10), (C0.copy(), 0)):
        V = np.ones_like(CC)
        lb._repel_boxes(CC, hw, hh, C0 * 0, np.zeros((0, 2), F), 4.0, hw, V, *AXES, 0.05, 1.0, 1.0, iters)
        assert (V == 1).all()
    # Crossing leader lines are exchanged in the first iteration that touches nothing.
    # (no spring, and boxes wide enough that the leash does not act)
    C, V = one_iteration(lb, [[200, 100], [400, 130]], [120, 120], [5, 5], [[400, 140], [200, 140]], attraction=0,
                         axes=(0, 0, 1000, 1000))
    np.testing.assert_array_equal(C, [[400, 130], [200, 100]])
    np.testing.assert_array_equal(V, 0)


# ---- the clean-up -------------------------------------------------------------------------------


@pytest.mark.parametrize("seed,n,m,spread", [(10, 5, 0, 40), (11, 6, 30, 40), (12, 3, 60, 40), (13, 1, 12, 40),
                                             (15, 10, 20, 150)])
def test_declutter_matches_reference(lb, seed, n, m, spread):
    C, hw, hh, P, S, _ = random_problem(seed, n, m, spread=spread)
    C_ref = C.copy()
    ex_ref, ey_ref = ref.declutter(C_ref, P, hw, hh, *AXES, S, F(4.0))
    ex, ey = np.empty(n, F), np.empty(n, F)
    lb._declutter(C, P, hw, hh, *AXES, S, 4.0, ex, ey)
    np.testing.assert_array_equal(C, C_ref)
    np.testing.assert_array_equal(ex, ex_ref)
    np.testing.assert_array_equal(ey, ey_ref)


def declutter(lb, C, hw, hh, P, S=None, axes=AXES, padding=4.0):
    C = np.array(C, F)
    n = len(C)
    S = np.zeros((0, 2), F) if S is None else np.array(S, F)
    lb._declutter(C, np.array(P, F), np.array(hw, F), np.array(hh, F), *axes, S, padding, np.empty(n, F),
                  np.empty(n, F))
    return C


def test_declutter_hand_cases(lb):
    # Own point inside the padded box: the cheapest side that fits (right
    # first of equal costs).
    np.testing.assert_array_equal(declutter(lb, [[100, 100]], [5], [5], [[100, 100]]), [[109, 100]])
    # ... the left when the right would leave the axes.
    np.testing.assert_array_equal(declutter(lb, [[395, 100]], [5], [5], [[395, 100]]), [[386, 100]])
    # ... above when that is cheaper.
    np.testing.assert_array_equal(declutter(lb, [[100, 102]], [20], [5], [[100, 100]]), [[100, 109]])
    # A box larger than the axes finds no side: it stays on its point, clamped
    # by the overlap sweep to its lower bound bx0 + hw (lower bound tested first).
    np.testing.assert_array_equal(declutter(lb, [[200, 150]], [250], [5], [[200, 150]]), [[250, 150]])
    # Two boxes on one spot end side by side, touching at most.
    C = declutter(lb, [[200, 150], [200, 150]], [20, 20], [5, 5], [[200, 100], [200, 100]])
    assert abs(C[0, 0] - C[1, 0]) >= 40 or abs(C[0, 1] - C[1, 1]) >= 10
    # Crossing leader lines are exchanged.
    C = declutter(lb, [[300, 200], [100, 200]], [10, 10], [5, 5], [[100, 100], [300, 100]])
    np.testing.assert_array_equal(C, [[100, 200], [300, 200]])
    # A background point under a box pushes it off along the shorter way.
    C = declutter(lb, [[100, 100]], [20], [5], [[100, 40]], S=[[90, 98], [300, 0]])
    np.testing.assert_array_equal(C, [[100, 103]])
    # Nothing to do: unchanged, even a box whose line is too short to push.
    np.testing.assert_array_equal(declutter(lb, [[100, 100]], [20], [5], [[100, 150]]), [[100, 100]])
    assert declutter(lb, np.zeros((0, 2)), [], [], np.zeros((0, 2))).shape == (0, 2)


# ---- the driver ---------------------------------------------------------------------------------


def scene(rng, n_points=150, n_labels=6):
    pts = rng.uniform(0.5, 9.5, (n_points, 2))
    idx = rng.choice(n_points, n_labels, replace=False)
    return pts, idx, [f"label {i}" if i % 2 else f"L{i}" for i in range(n_labels)]


def text_boxes(ax, texts):
    ax.figure.canvas.draw()
    r = ax.figure.canvas.get_renderer()
    return np.array([t.get_window_extent(r).extents for t in texts])  # x0, y0, x1, y1


@pytest.mark.parametrize("variant", ["mixed widths", "equal widths", "no simulation"])
def test_driver_matches_reference_pipeline(lb, axes, variant):
    """Measuring, weights (0.5 each when all widths are equal), jitter,
    background points, both stages and the final line ends, against the
    reference pipeline."""
    rng = np.random.default_rng(5)
    pts, idx, texts = scene(rng, 60, 5)
    if variant == "equal widths":
        texts = ["same"] * len(texts)
    kw = dict(max_iter=0 if variant == "no simulation" else 60, seed=3, padding=3.0, box_padding=2.5)
    axes.scatter(pts[:, 0], pts[:, 1], s=3)
    C, ends = ref.place(axes, pts[idx, 0], pts[idx, 1], texts, pts[:, 0], pts[:, 1], **kw)
    lb.label(axes, pts[idx, 0], pts[idx, 1], texts, pts[:, 0], pts[:, 1], **kw)
    to_data = axes.transData.inverted()
    got_text = np.array([t.get_position() for t in axes.texts])
    np.testing.assert_array_equal(got_text, to_data.transform(C))
    for i, line in enumerate(axes.lines):
        xs, ys = line.get_data()
        assert (xs[0], ys[0]) == (pts[idx[i], 0], pts[idx[i], 1])
        np.testing.assert_array_equal([xs[1], ys[1]], to_data.transform(ends[i:i + 1])[0])


def test_driver_calls_in_order(lb, axes):
    """The measuring text is made once and removed; then text i, line i."""
    calls = []
    real_text, real_plot = axes.text, axes.plot

    def text(*a, **k):
        calls.append(("text", a[2], k))
        return real_text(*a, **k)

    def plot(*a, **k):
        calls.append(("plot", len(a[0]), k))
        return real_plot(*a, **k)

    axes.text, axes.plot = text, plot
    before = len(axes.get_children())
    out = lb.label(axes, [2, 5, 8], [2, 5, 8], ["a", "bb", "ccc"], fontsize=12, linewidth=1.5, linecolor="red")
    assert out is None
    assert calls[0] == ("text", "", {"fontsize": 12.0})
    assert calls[1:] == [c for i, s in enumerate(["a", "bb", "ccc"]) for c in (
        ("text", s, {"fontsize": 12.0, "ha": "center", "va": "center"}),
        ("plot", 2, {"lw": 1.5, "color": "red"}))]
    assert len(axes.get_children()) == before + 6
    assert [t.get_text() for t in axes.texts] == ["a", "bb", "ccc"]
    assert all(line.get_color() == "red" and line.get_linewidth() == 1.5 for line in axes.lines)


def segments_cross(p, q, r, s, tol=1e-6):
    def orient(a, b, c):
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    return (orient(p, q, r) * orient(p, q, s) < -tol) and (orient(r, s, p) * orient(r, s, q) < -tol)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_driver_geometry(lb, seed):
    """Measured on the drawn artists, on a scene that leaves room: no two
    label boxes overlap, no box covers a point, leader lines do not cross,
    everything inside the axes, and every line runs from its point to the
    edge of its text."""
    fig, ax = plt.subplots(figsize=(6, 5), dpi=100)
    try:
        rng = np.random.default_rng(seed)
        pts, idx, texts = scene(rng, 30, 8)
        ax.scatter(pts[:, 0], pts[:, 1], s=2)
        ax.set_xlim(0, 10)
        ax.set_ylim(0, 10)
        lb.label(ax, pts[idx, 0], pts[idx, 1], texts, pts[:, 0], pts[:, 1], seed=seed)
        boxes = text_boxes(ax, ax.texts)
        tol = 1e-3
        for a, b in itertools.combinations(range(len(boxes)), 2):
            A, B = boxes[a], boxes[b]
            assert min(A[2], B[2]) - max(A[0], B[0]) <= tol or min(A[3], B[3]) - max(A[1], B[1]) <= tol
        pix = ax.transData.transform(pts)
        inside = ((pix[:, None, 0] > boxes[None, :, 0] + tol) & (pix[:, None, 0] < boxes[None, :, 2] - tol)
                  & (pix[:, None, 1] > boxes[None, :, 1] + tol) & (pix[:, None, 1] < boxes[None, :, 3] - tol))
        assert not inside.any()
        bx0, by0, bw, bh = ax.bbox.bounds
        assert (boxes[:, 0] >= bx0 - tol).all() and (boxes[:, 2] <= bx0 + bw + tol).all()
        assert (boxes[:, 1] >= by0 - tol).all() and (boxes[:, 3] <= by0 + bh + tol).all()
        segs = [ax.transData.transform(np.column_stack(line.get_data())) for line in ax.lines]
        for a, b in itertools.combinations(range(len(segs)), 2):
            assert not segments_cross(*segs[a], *segs[b])
        for i, (p, e) in enumerate(segs):
            np.testing.assert_allclose(p, pix[idx[i]], atol=1e-6)
            x0, y0, x1, y1 = boxes[i]
            on_edge = min(abs(e[0] - x0), abs(e[0] - x1), abs(e[1] - y0), abs(e[1] - y1)) < 0.05
            assert on_edge and x0 - 0.05 <= e[0] <= x1 + 0.05 and y0 - 0.05 <= e[1] <= y1 + 0.05
    finally:
        plt.close(fig)


def layout(lb, seed=0, **kw):
    fig, ax = plt.subplots(figsize=(4, 3), dpi=80)
    try:
        ax.set_xlim(0, 10)
        ax.set_ylim(0, 10)
        x, y = kw.pop("x", [3, 3, 6]), kw.pop("y", [5, 5, 2])
        texts = kw.pop("texts", ["one", "two", "three"])
        lb.label(ax, x, y, texts, seed=seed, **kw)
        return (np.array([t.get_position() for t in ax.texts]),
                np.array([line.get_xydata() for line in ax.lines]))
    finally:
        plt.close(fig)


def test_driver_deterministic_and_arguments(lb):
    a = layout(lb, seed=7)
    b = layout(lb, seed=7)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    # max_iter and seed: other numbers are truncated to integers.
    np.testing.assert_array_equal(layout(lb, seed=7.9, max_iter=10.7)[0], layout(lb, seed=7, max_iter=10)[0])
    # Background points that coincide with labelled points are dropped.
    np.testing.assert_array_equal(layout(lb, x_scatter=[3, 6], y_scatter=[5, 2])[0], layout(lb)[0])
    np.testing.assert_array_equal(layout(lb, x_scatter=[], y_scatter=[])[0], layout(lb)[0])
    # ... but not one equal in x only.
    assert not np.array_equal(layout(lb, x_scatter=[6, 6.2], y_scatter=[2.3, 2.6])[0], layout(lb)[0])


def test_driver_hand_cases(lb):
    # One label: its box clear of its point, line from the point to the text edge.
    pos, lines = layout(lb, x=[5], y=[5], texts=["alone"])
    assert pos.shape == (1, 2) and lines.shape == (1, 2, 2) and not np.array_equal(pos[0], [5, 5])
    # Two labels on one point start apart by the jitter only and end apart.
    pos, _ = layout(lb, x=[5, 5], y=[5, 5], texts=["same", "same"])
    assert not np.array_equal(pos[0], pos[1])
    # A point on an edge of the axes (here a corner): the label stays inside.
    fig, ax = plt.subplots(figsize=(4, 3), dpi=80)
    try:
        ax.set_xlim(0, 10)
        ax.set_ylim(0, 10)
        lb.label(ax, [10, 0], [10, 5], ["corner", "edge"])
        boxes = text_boxes(ax, ax.texts)
        bx0, by0, bw, bh = ax.bbox.bounds
        assert (boxes[:, 0] >= bx0 - 1e-3).all() and (boxes[:, 2] <= bx0 + bw + 1e-3).all()
        assert (boxes[:, 1] >= by0 - 1e-3).all() and (boxes[:, 3] <= by0 + bh + 1e-3).all()
    finally:
        plt.close(fig)
    # A label wider than the axes ends centred where the clamps put it (the
    # lower bound, as its point lies below it), and its line ends at its point, which lies inside the text.
    fig, ax = plt.subplots(figsize=(2, 2), dpi=80)
    try:
        ax.set_xlim(0, 10)
        ax.set_ylim(0, 10)
        long = "a label much wider than these small axes"
        lb.label(ax, [5], [5], [long], max_iter=50)
        ax.figure.canvas.draw()
        w = ax.texts[0].get_window_extent(ax.figure.canvas.get_renderer()).width
        hw = F(F(w) * F(0.5) + F(4))
        bx0, _, bw, _ = (F(v) for v in ax.bbox.bounds)
        cx = ax.transData.transform([ax.texts[0].get_position()])[0, 0]
        assert abs(cx - float(bx0 + hw)) < 1e-3
        np.testing.assert_allclose(ax.lines[0].get_xydata()[1], [5, 5], atol=1e-9)
    finally:
        plt.close(fig)
    # max_iter 0: no simulation, the clean-up alone still separates the boxes.
    pos, _ = layout(lb, x=[5, 5], y=[5, 5], texts=["x", "y"], max_iter=0)
    assert not np.array_equal(pos[0], pos[1])


def test_driver_no_labels(lb, axes):
    """Mended: no texts draw nothing and return None (not an empty-reduction error)."""
    before = len(axes.get_children())
    assert lb.label(axes, [], [], []) is None
    assert lb.label(axes, np.array([]), np.array([]), [], [1.0], [2.0]) is None
    assert len(axes.get_children()) == before


@pytest.mark.parametrize("call,exc,text", [
    (lambda lb, ax: lb.label(ax, [1], [1]), TypeError, "label() takes at least 4 positional arguments (3 given)"),
    (lambda lb, ax: lb.label(ax, [1], [1], ["a"], None, None, 0.1), TypeError,
     "label() takes at most 6 positional arguments (7 given)"),
    (lambda lb, ax: lb.label(ax, [1], [1], ["a"], max_iter="10"), TypeError,
     "Argument 'max_iter' has incorrect type (expected int, got str)"),
    (lambda lb, ax: lb.label(ax, [1], [1], ["a"], seed=None), TypeError,
     "Argument 'seed' has incorrect type (expected int, got NoneType)"),
    (lambda lb, ax: lb.label(ax, [1], [1], ["a"], max_iter=-1), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda lb, ax: lb.label(ax, [1], [1], ["a"], max_iter=2**32), OverflowError,
     "value too large to convert to unsigned int"),
    (lambda lb, ax: lb.label(ax, [1], [1], ["a"], padding="wide"), TypeError, "must be real number, not str"),
    (lambda lb, ax: lb.label(ax, [1, 2], [1], ["a", "b"]), ValueError, "y has 1 entries but texts has 2"),
    (lambda lb, ax: lb.label(ax, [1], [1], ["a", "b"]), ValueError, "x has 1 entries but texts has 2"),
    (lambda lb, ax: lb.label(ax, [1], [1], ["a"], [1, 2]), ValueError, "y_scatter is None but x_scatter is given"),
    (lambda lb, ax: lb.label(ax, [1], [1], ["a"], [1, 2], [1]), ValueError,
     "y_scatter has 1 entries but x_scatter has 2"),
])
def test_driver_argument_errors(lb, axes, call, exc, text):
    before = len(axes.get_children())
    with pytest.raises(exc) as info:
        call(lb, axes)
    assert str(info.value) == text
    assert len(axes.get_children()) == before


def test_module_constants(lb):
    assert (lb.MIN_SEP2, lb.REPULSION_DECAY, lb.ATTRACTION_DECAY) == (F(0.0004), F(0.99999), F(0.9999))
    assert "leader line" in lb.__doc__ and "max_iter" in lb.label.__doc__


def test_driver_interrupted_by_a_signal(lb, axes):
    """A signal arriving while a stage runs raises its handler's exception
    from the stage, with nothing added to the axes."""
    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted

    senders = []

    class Texts(list):
        # The signal is sent shortly after the last label has been measured,
        # while the simulation runs.
        def __getitem__(self, i):
            if i == len(self) - 1 and not senders:
                senders.append(signal_later(0.2, signal.SIGUSR1))
            return list.__getitem__(self, i)

    bg = np.random.default_rng(0).uniform(4, 6, (20000, 2))
    before = list(axes.get_children())
    old = signal.signal(signal.SIGUSR1, handler)
    try:
        with pytest.raises(Interrupted):
            lb.label(axes, [5.0] * 10, [5.0] * 10, Texts(["label"] * 10), bg[:, 0], bg[:, 1], max_iter=6000)
    finally:
        signal.signal(signal.SIGUSR1, lambda *a: None)  # should the call have returned first
        senders[0].wait()
        signal.signal(signal.SIGUSR1, old)
    assert list(axes.get_children()) == before


# ---- interruption -------------------------------------------------------------------------------


def signal_later(delay, signum):
    """A process that sends signal `signum` to this one after `delay`
    seconds. (A thread of this process could not send it while a native stage
    runs: the stages hold the interpreter lock throughout, so no other Python
    thread runs until they return; a terminal's Ctrl-C comes from outside
    too.)"""
    import os
    import subprocess
    import sys

    code = "import os, sys, time; time.sleep(float(sys.argv[1])); os.kill(int(sys.argv[2]), int(sys.argv[3]))"
    return subprocess.Popen([sys.executable, "-c", code, str(delay), str(os.getpid()), str(int(signum))])


class _SigintOnIndex(list):
    """Label texts that have SIGINT sent to this process on their
    `trigger`-th indexing (counting from 1; label() indexes every text once
    while measuring and once more while drawing), `delay` seconds later.
    With `wait`, the indexing itself waits for the signal, so that it is
    acted on right there."""

    def __init__(self, texts, trigger, delay=0.0, wait=False):
        super().__init__(texts)
        self.trigger, self.delay, self.wait = trigger, delay, wait
        self.calls = 0
        self.sender = None

    def __getitem__(self, i):
        self.calls += 1
        if self.calls == self.trigger:
            self.sender = signal_later(self.delay, signal.SIGINT)
            if self.wait:
                self.sender.wait()  # interrupted by the signal
        return list.__getitem__(self, i)


def crowded_scene(n_labels):
    """60 labels (or more) among 300 points on axes 216 pixels wide: the labels
    keep touching, so the simulation runs to max_iter, and with many labels
    the clean-up cannot separate the boxes and runs all its passes."""
    fig = plt.figure(figsize=(3, 3), dpi=72)
    ax = fig.add_axes([0, 0, 1, 1])
    rng = np.random.default_rng(0)
    pts = rng.uniform(0, 10, (300, 2))
    ax.scatter(pts[:, 0], pts[:, 1], s=2)
    ax.set_xlim(0, 10)
    ax.set_ylim(0, 10)
    idx = rng.choice(300, n_labels, replace=n_labels > 300)
    return fig, ax, pts, idx


@pytest.mark.parametrize("stage", ["measuring", "simulation", "clean-up", "drawing"])
def test_driver_stops_on_sigint(lb, default_sigint, stage):
    """SIGINT stops the call in whichever stage it arrives, the two native
    stages included (the simulation here would run for days, the clean-up
    for many minutes). The axes are left as an error at that point leaves
    them: nothing added (the measuring text taken off again) before the
    drawing starts, the labels already drawn once it has."""
    n = 1000 if stage == "clean-up" else 60
    fig, ax, pts, idx = crowded_scene(n)
    try:
        trigger = {"measuring": 2, "simulation": n, "clean-up": n, "drawing": n + 3}[stage]
        synchronous = stage in ("measuring", "drawing")
        # (equal texts are measured fastest; the drawing case tells its labels apart)
        words = [f"label {i}" for i in range(n)] if stage == "drawing" else ["label"] * n
        texts = _SigintOnIndex(words, trigger, delay=0.0 if synchronous else 0.1, wait=synchronous)
        before = list(ax.get_children())
        max_iter = {"clean-up": 0, "drawing": 10}.get(stage, 2**32 - 1)
        try:
            with pytest.raises(KeyboardInterrupt):
                lb.label(ax, pts[idx, 0], pts[idx, 1], texts, pts[:, 0], pts[:, 1], max_iter=max_iter)
        finally:
            if texts.sender is not None:
                signal.signal(signal.SIGINT, lambda *a: None)  # should the call have returned first
                texts.sender.wait()
        added = [c for c in ax.get_children() if c not in before]
        assert all(c in ax.get_children() for c in before)
        if stage == "drawing":
            # texts 0 and 1 and their lines; the third text was being fetched
            assert [type(c).__name__ for c in added] == ["Text", "Line2D", "Text", "Line2D"]
            assert [t.get_text() for t in added[::2]] == ["label 0", "label 1"]
        else:
            assert added == []
    finally:
        plt.close(fig)


# ---- non-finite input ---------------------------------------------------------------------------


@pytest.fixture
def counted_axes(axes):
    """The axes, with the number of times their canvas has been drawn."""
    canvas = axes.figure.canvas
    real_draw = canvas.draw
    draws = []

    def draw(*a, **k):
        draws.append(1)
        return real_draw(*a, **k)

    canvas.draw = draw
    axes.draws = draws
    return axes


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("arg,value,text", [
    ("x", NAN, "nan"), ("x", -INF, "-inf"), ("y", INF, "inf"), ("y", NAN, "nan"),
    ("x_scatter", INF, "inf"), ("x_scatter", NAN, "nan"), ("y_scatter", -INF, "-inf"), ("y_scatter", NAN, "nan"),
])
@pytest.mark.parametrize("container", ["list", "float32", "float64", "object"])
def test_driver_refuses_non_finite_coordinates(lb, counted_axes, arg, value, text, container):
    """A NaN or infinite coordinate of a labelled or a background point is a
    ValueError naming the argument and the element, before the canvas is
    drawn or anything is added to the axes."""
    args = dict(x=[2.0, 5.0, 8.0], y=[2.0, 5.0, 8.0], x_scatter=[1.0, 3.0, 4.0, 6.0], y_scatter=[1.0, 3.0, 4.0, 6.0])
    k = 1 if arg in ("x", "y") else 2
    args[arg][k] = value
    convert = {"list": list, "float32": lambda v: np.array(v, np.float32), "float64": np.array,
               "object": lambda v: np.array(v, object)}[container]
    args = {key: convert(v) for key, v in args.items()}
    before = list(counted_axes.get_children())
    with pytest.raises(ValueError) as info:
        lb.label(counted_axes, args["x"], args["y"], ["a", "b", "c"], args["x_scatter"], args["y_scatter"])
    assert str(info.value) == f"{arg}[{k}] is {text}; the values must be finite"
    assert counted_axes.draws == []
    assert list(counted_axes.get_children()) == before


_NON_FINITE = [(NAN, "nan"), (INF, "inf"), (-INF, "-inf")]
_BEYOND_SINGLE = [(1e39, "1e+39"), (-1e300, "-1e+300")]


@pytest.mark.parametrize("name,value,text", [
    *[(name, v, t) for name in ("attraction", "repulsion", "padding", "box_padding")
      for v, t in _NON_FINITE + _BEYOND_SINGLE],
    *[(name, v, t) for name in ("fontsize", "linewidth") for v, t in _NON_FINITE],
])
def test_driver_refuses_non_finite_scalars(lb, counted_axes, name, value, text):
    """The four numbers the stages take in single precision must be finite
    there; font size and line width (given to Matplotlib) must be finite."""
    before = list(counted_axes.get_children())
    with pytest.raises(ValueError) as info:
        lb.label(counted_axes, [2.0, 5.0], [2.0, 5.0], ["a", "b"], **{name: value})
    where = "" if name in ("fontsize", "linewidth") else " in single precision"
    assert str(info.value) == f"{name} must be finite{where}, got {text}"
    assert counted_axes.draws == []
    assert list(counted_axes.get_children()) == before


@pytest.mark.parametrize("x,y,text", [
    ([1e300, 5.0], [2.0, 5.0], "x[0], y[0] = (1e+300, 2.0) has no finite position in display pixels: it maps to "
                               "(inf, {py})"),
    ([2.0, 5.0], [2.0, -1e39], "x[1], y[1] = (5.0, -1e+39) has no finite position in display pixels: it maps to "
                               "({px}, -inf)"),
])
def test_driver_refuses_points_beyond_single_precision_pixels(lb, axes, x, y, text):
    """A finite labelled point so far outside the axes that its display
    position overflows single precision is refused before anything is added
    (its label would otherwise be placed at NaN)."""
    before = list(axes.get_children())
    with pytest.raises(ValueError) as info:
        lb.label(axes, x, y, ["a", "b"])
    k = 0 if x[0] == 1e300 else 1
    px, py = (format(float(F(v)), ".7g") for v in axes.transData.transform([[2.0, 2.0], [5.0, 5.0]])[k])
    assert str(info.value) == text.format(px=px, py=py)
    assert list(axes.get_children()) == before


def test_driver_refuses_a_layout_that_overflows(lb, axes):
    """Finite arguments whose placement overflows single precision (text
    boxes measured beyond its range) are refused, not drawn at NaN."""
    before = list(axes.get_children())
    with pytest.raises(ValueError, match=r"^label 0 cannot be placed: its position is not finite \(centre at \("):
        lb.label(axes, [2.0, 5.0], [2.0, 5.0], ["a", "b"], fontsize=1e300)
    assert list(axes.get_children()) == before
