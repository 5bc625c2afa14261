"""A plain-Python single-precision reference of the label placement stages and
driver pipeline, written from the rules the module promises (every operation
on np.float32 scalars, so it rounds as the native code must).

Slow, so only for a handful of labels and points."""

import numpy as np

F = np.float32
ATTRACTION_DECAY = F(0.9999)
REPULSION_DECAY = F(0.99999)
MIN_SEP2 = F(0.0004)


def _clamp(v, lo, hi):
    if v < lo:
        return lo
    if v > hi:
        return hi
    return v


def _cross(ux, uy, vx, vy):
    return ux * vy - uy * vx


def _force(dx, dy, g, min_sep2):
    if dx == 0 and dy == 0:
        return F(0), F(0)
    s = max(dx * dx + dy * dy, min_sep2)
    f = g / (s * np.sqrt(s))
    if abs(dx) > abs(dy):
        return f * dx, F(2) * f * dy
    return F(2) * f * dx, f * dy


def _touches(dx, dy, hw, hh, pad):
    ax, ay = abs(dx), abs(dy)
    if not (ax <= hw + pad and ay <= hh + pad):
        return False
    ox = max(ax - hw, F(0))
    oy = max(ay - hh, F(0))
    return ox * ox + oy * oy <= pad * pad


def _first_at_least(xs, lo):
    """Binary search for the first x >= lo (on unsorted rows: where the
    standard halving lands)."""
    a, b = 0, len(xs)
    while a < b:
        mid = a + (b - a) // 2
        if xs[mid] < lo:
            a = mid + 1
        else:
            b = mid
    return a


def repel_boxes(C, hw, hh, P, S, pad, width, V, bx0, by0, bx1, by1, attraction, repulsion, min_sep2, max_iter):
    """In place on C and V (float32 arrays n x 2)."""
    n, m = C.shape[0], S.shape[0]
    if n == 0 or max_iter == 0:
        return
    a, r = F(attraction), F(repulsion)
    pad = F(pad)
    it = 0
    while True:
        a = a * ATTRACTION_DECAY
        r = r * REPULSION_DECAY
        rp = r * (pad * F(100))
        T = 0
        for j in range(n):
            cx, cy = C[j, 0], C[j, 1]
            fx = fy = F(0)
            k = 0
            for i in range(n):
                if i == j:
                    continue
                dx, dy = cx - C[i, 0], cy - C[i, 1]
                if abs(dx) < hw[i] + hw[j] and abs(dy) < hh[i] + hh[j]:
                    gx, gy = _force(dx, dy, r, min_sep2)
                    fx, fy, k = fx + gx, fy + gy, k + 1
            for i in range(n):
                dx, dy = cx - P[i, 0], cy - P[i, 1]
                if _touches(dx, dy, hw[j], hh[j], pad):
                    gx, gy = _force(dx, dy, rp, min_sep2)
                    fx, fy, k = fx + gx, fy + gy, k + 1
            if m:
                q = _first_at_least(S[:, 0], cx - (hw[j] + pad))
                while q < m and not (S[q, 0] > cx + hw[j] + pad):
                    dx, dy = cx - S[q, 0], cy - S[q, 1]
                    if _touches(dx, dy, hw[j], hh[j], pad):
                        gx, gy = _force(dx, dy, rp, min_sep2)
                        fx, fy, k = fx + gx, fy + gy, k + 1
                    q += 1
            if k == 0:
                fx, fy = a * (P[j, 0] - cx), a * (P[j, 1] - cy)
            damp = (F(1.05) if k > 10 else F(0.7) + F(0.035) * F(k)) * (F(1e-6) + width[j])
            vx, vy = damp * V[j, 0] + fx, damp * V[j, 1] + fy
            V[j] = vx, vy
            cx = _clamp(cx + vx, bx0 + hw[j], bx1 - hw[j])
            cy = _clamp(cy + vy, by0 + hh[j], by1 - hh[j])
            ux, uy = cx - P[j, 0], cy - P[j, 1]
            L = np.sqrt(ux * ux + uy * uy)
            if L > F(2) * hw[j]:
                s = F(2) * hw[j] / L
                cx, cy = P[j, 0] + ux * s, P[j, 1] + uy * s
            C[j] = cx, cy
            T += k
            if T == 0 or (it + 1) % 5 == 0:
                for q in range(n):
                    if q == j:
                        continue
                    cqx, cqy, pqx, pqy = C[q, 0], C[q, 1], P[q, 0], P[q, 1]
                    cjx, cjy, pjx, pjy = C[j, 0], C[j, 1], P[j, 0], P[j, 1]
                    c1 = _cross(pqx - cqx, pqy - cqy, pjx - cqx, pjy - cqy) * _cross(pqx - cqx, pqy - cqy,
                                                                                   cjx - cqx, cjy - cqy)
                    c2 = _cross(pjx - cjx, pjy - cjy, cqx - cjx, cqy - cjy) * _cross(pjx - cjx, pjy - cjy,
                                                                                   pqx - cjx, pqy - cjy)
                    if c1 < 0 and c2 < 0:
                        C[[j, q]] = C[[q, j]]
                        T += 1
        if T == 0:
            return
        if it + 1 >= max_iter:
            return
        it += 1


def _end(C, P, hw, hh, i):
    return (_clamp(P[i, 0], C[i, 0] - hw[i], C[i, 0] + hw[i]), _clamp(P[i, 1], C[i, 1] - hh[i], C[i, 1] + hh[i]))


def _push_off_point(dx, dy, hw, hh):
    """(move x, move y) of a box whose centre is (dx, dy) from a point inside it."""
    px, py = hw - abs(dx), hh - abs(dy)
    if px > py:
        return F(0), (-py if dy < 0 else py)
    return (-px if dx < 0 else px), F(0)


def _clip(a, d, lo, hi, t0, t1):
    """One axis of Liang-Barsky: (t0, t1) or None when rejected."""
    if abs(d) < F(1e-12):
        return (t0, t1) if lo <= a <= hi else None
    for p, q in ((-d, a - lo), (d, hi - a)):
        t = q / p
        if p < 0:
            if t > t1:
                return None
            t0 = max(t0, t)
        else:
            if t < t0:
                return None
            t1 = min(t1, t)
    return t0, t1


def declutter(C, P, hw, hh, bx0, by0, bx1, by1, S, pad):
    """In place on C; returns the line ends (ex, ey) of the last pass."""
    n, m = C.shape[0], S.shape[0]
    pad = F(pad)
    ex = np.zeros(n, F)
    ey = np.zeros(n, F)
    if n == 0:
        return ex, ey
    for _ in range(6 * (n + 1)):
        for i in range(n):
            ex[i], ey[i] = _end(C, P, hw, hh, i)
        changed = False
        for a in range(n - 1):
            for b in range(a + 1, n):
                eb = (ex[b] - P[b, 0], ey[b] - P[b, 1])
                ea = (ex[a] - P[a, 0], ey[a] - P[a, 1])
                c1 = _cross(*eb, P[a, 0] - P[b, 0], P[a, 1] - P[b, 1]) * _cross(*eb, ex[a] - P[b, 0], ey[a] - P[b, 1])
                c2 = _cross(*ea, P[b, 0] - P[a, 0], P[b, 1] - P[a, 1]) * _cross(*ea, ex[b] - P[a, 0], ey[b] - P[a, 1])
                if c1 < 0 and c2 < 0:
                    C[[a, b]] = C[[b, a]]
                    ex[a], ey[a] = _end(C, P, hw, hh, a)
                    ex[b], ey[b] = _end(C, P, hw, hh, b)
                    changed = True
        for k in range(n):
            dx, dy = ex[k] - P[k, 0], ey[k] - P[k, 1]
            L = np.sqrt(dx * dx + dy * dy)
            if L < F(1e-6):
                continue
            nx, ny = -dy / L, dx / L
            for q in range(n):
                if q == k:
                    continue
                X0, X1 = C[q, 0] - hw[q] - F(0.5), C[q, 0] + hw[q] + F(0.5)
                Y0, Y1 = C[q, 1] - hh[q] - F(0.5), C[q, 1] + hh[q] + F(0.5)
                if (max(P[k, 0], ex[k]) < X0 or min(P[k, 0], ex[k]) > X1 or max(P[k, 1], ey[k]) < Y0
                        or min(P[k, 1], ey[k]) > Y1):
                    continue
                t = _clip(P[k, 0], dx, X0, X1, F(0), F(1))
                t = t and _clip(P[k, 1], dy, Y0, Y1, *t)
                if not t or not t[0] < t[1]:
                    continue
                o = nx * (C[q, 0] - P[k, 0]) + ny * (C[q, 1] - P[k, 1])
                p = abs(hw[q] * nx) + F(1.5) + abs(hh[q] * ny) - abs(o)
                if p > 0:
                    if o < 0:
                        p = -p
                    C[q] = C[q, 0] + nx * p, C[q, 1] + ny * p
                    changed = True
        for e in range(n):
            for i in range(n):
                if i == e:
                    continue
                dx, dy = C[e, 0] - P[i, 0], C[e, 1] - P[i, 1]
                if abs(dx) < hw[e] and abs(dy) < hh[e]:
                    mx, my = _push_off_point(dx, dy, hw[e], hh[e])
                    C[e] = C[e, 0] + mx, C[e, 1] + my
                    changed = True
            if m:
                q = _first_at_least(S[:, 0], C[e, 0] - hw[e])
                while q < m and not (S[q, 0] > C[e, 0] + hw[e]):
                    dy = C[e, 1] - S[q, 1]
                    if abs(dy) < hh[e]:
                        mx, my = _push_off_point(C[e, 0] - S[q, 0], dy, hw[e], hh[e])
                        C[e] = C[e, 0] + mx, C[e, 1] + my
                        changed = True
                    q += 1
            cx, cy, px, py = C[e, 0], C[e, 1], P[e, 0], P[e, 1]
            if abs(cx - px) < hw[e] + pad and abs(cy - py) < hh[e] + pad:
                best = None
                for c, (x, y) in enumerate([(px + hw[e] + pad, cy), (px - hw[e] - pad, cy),
                                            (cx, py + hh[e] + pad), (cx, py - hh[e] - pad)]):
                    if not (bx0 <= x - hw[e] and x + hw[e] <= bx1 and by0 <= y - hh[e] and y + hh[e] <= by1):
                        continue
                    cost = abs(x - cx) if c < 2 else abs(y - cy)
                    if best is None or cost < best[0]:
                        best = (cost, x, y)
                if best is not None:
                    C[e] = best[1], best[2]
                    changed = True
        for sweep in range(200):
            found = False
            for a in range(n - 1):
                for b in range(a + 1, n):
                    dx, dy = C[a, 0] - C[b, 0], C[a, 1] - C[b, 1]
                    ox = (hw[a] - abs(dx)) + hw[b]
                    oy = (hh[a] - abs(dy)) + hh[b]
                    if ox > 0 and oy > 0:
                        found = True
                        if ox > oy:
                            h = F(0.5) * oy
                            h = -h if dy < 0 else h
                            C[a, 1] += h
                            C[b, 1] -= h
                        else:
                            h = F(0.5) * ox
                            h = -h if dx < 0 else h
                            C[a, 0] += h
                            C[b, 0] -= h
            for i in range(n):
                C[i] = (_clamp(C[i, 0], bx0 + hw[i], bx1 - hw[i]), _clamp(C[i, 1], by0 + hh[i], by1 - hh[i]))
            if not found:
                if sweep == 0 and not changed:
                    return ex, ey
                break
    return ex, ey


def place(ax, x, y, texts, x_scatter=None, y_scatter=None, attraction=0.05, repulsion=1e-6, max_iter=4000, seed=0,
          padding=4.0, box_padding=4.0, fontsize=10.0):
    """What label() computes before drawing: (box centres, line ends) in
    display pixels, float32 n x 2 each, measured on `ax` (which it leaves as it
    found it)."""
    n = len(texts)
    ax.figure.canvas.draw()
    renderer = ax.figure.canvas.get_renderer()
    xy = np.column_stack([np.asarray(x, float), np.asarray(y, float)])
    xy_px = ax.transData.transform(xy).astype(F)
    sizes = np.zeros((n, 2), F)
    for i, s in enumerate(texts):
        t = ax.text(0, 0, s, fontsize=fontsize)
        sizes[i] = t.get_window_extent(renderer).size
        t.remove()
    hw = sizes[:, 0] * F(0.5) + F(box_padding)
    hh = sizes[:, 1] * F(0.5) + F(box_padding)
    bx0, by0, bw, bh = (F(v) for v in ax.bbox.bounds)
    S = np.zeros((0, 2), F)
    if x_scatter is not None:
        sc = np.column_stack([np.asarray(x_scatter, float), np.asarray(y_scatter, float)])
        drop = np.array([any(sx == x[i] and sy == y[i] for i in range(n)) for sx, sy in sc], bool)
        sc = sc[~drop] if len(sc) else sc
        if len(sc):
            S = ax.transData.transform(sc).astype(F)
            S = S[np.argsort(S[:, 0])]
    width = F(2) * hw
    ptp = width.max() - width.min()
    width = (width - width.min()) / ptp if ptp > 0 else np.full(n, F(0.5))
    C = xy_px + np.random.default_rng(seed).normal(0, repulsion, (n, 2)).astype(F)
    V = np.zeros((n, 2), F)
    area = bw * bh
    r0 = F(repulsion * float(np.sqrt(area) * area))
    repel_boxes(C, hw, hh, xy_px, S, F(padding), width, V, bx0, by0, bx0 + bw, by0 + bh, F(attraction), r0,
                MIN_SEP2 * area, max_iter)
    declutter(C, xy_px, hw, hh, bx0, by0, bx0 + bw, by0 + bh, S, F(padding))
    ends = np.empty((n, 2), F)
    for i in range(n):
        ends[i] = _end(C, xy_px, hw - F(box_padding), hh - F(box_padding), i)
    return C, ends
