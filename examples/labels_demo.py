"""Demo scene for labels.label: a two-dimensional layout of cells in clusters,
coloured by cell type, with one label per cell type at its cluster's centre
and a few labelled single cells, each joined to its point by a leader line.

    PYTHONPATH=src python examples/labels_demo.py [output.png]

Writes the PNG (by default into the system's temporary directory) and prints
its path.
"""

import os
import sys
import tempfile
import time

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import vexor  # noqa: E402

CELL_TYPES = ["CD4 T cells", "CD8 T cells", "NK cells", "B cells", "plasma cells", "CD14 monocytes",
              "FCGR3A monocytes", "dendritic cells", "platelets", "erythrocytes", "progenitors", "mast cells"]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(), "vexor_labels_demo.png")
    labels = vexor.load("labels")
    rng = np.random.default_rng(4)
    k = len(CELL_TYPES)
    centres = rng.uniform(-9, 9, (k, 2))
    sizes = rng.integers(300, 3000, k)
    types = np.repeat(np.arange(k), sizes)
    spread = rng.uniform(0.5, 1.3, k)
    xy = centres[types] + rng.normal(0, 1, (types.size, 2)) * spread[types, None]

    fig, ax = plt.subplots(figsize=(8, 6.5), dpi=110)
    ax.scatter(xy[:, 0], xy[:, 1], c=types, cmap="tab20", s=2, linewidths=0, rasterized=True)
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_title(f"{types.size:,} cells, {k} cell types: labels placed by vexor labels.label")

    # One label per cell type at the centre of its cells, and a few single
    # cells of interest; the other cells are the background the labels keep off.
    centre_of = np.array([np.median(xy[types == t], axis=0) for t in range(k)])
    picked = rng.choice(types.size, 6, replace=False)
    x = np.r_[centre_of[:, 0], xy[picked, 0]]
    y = np.r_[centre_of[:, 1], xy[picked, 1]]
    texts = CELL_TYPES + [f"cell {i}" for i in picked]
    ax.scatter(xy[picked, 0], xy[picked, 1], s=14, facecolors="none", edgecolors="k", linewidths=0.8)

    t0 = time.perf_counter()
    labels.label(ax, x, y, texts, xy[:, 0], xy[:, 1], fontsize=9, linewidth=0.7, linecolor="0.3")
    dt = time.perf_counter() - t0
    fig.savefig(out)
    plt.close(fig)
    print(f"placed {len(texts)} labels over {types.size:,} cells in {dt * 1e3:.0f} ms")
    print(out)


if __name__ == "__main__":
    main()
