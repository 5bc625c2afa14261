// Label placement kernels: a force simulation that moves label boxes off each
// other and off points, and a deterministic clean-up of what it leaves. All
// coordinates are display pixels and all arithmetic is single precision.
//
// A label j is a box [cx - hw, cx + hw] x [cy - hh, cy + hh] around its centre
// C_j = centers[2j .. 2j+1], joined by a leader line to its point P_j. Points
// arrays are row-major (x, y) pairs; background points are sorted by x.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace vx::labels {

// Per-iteration decay of the two strengths of the simulation.
inline constexpr float ATTRACTION_DECAY = 0.9999f;
inline constexpr float REPULSION_DECAY = 0.99999f;
// Squared-distance floor of every repulsion, per square pixel of axes area.
inline constexpr float MIN_SEP2 = 0.0004f;

// The axes rectangle: left, bottom, right, top.
struct rect {
    float x0, y0, x1, y1;
};

// lo if v < lo, otherwise hi if v > hi, otherwise v. The lower bound is tested
// first, so when lo > hi (a box larger than the axes) a value below lo goes to
// lo and any other value to hi.
inline float clamp_lo_first(float v, float lo, float hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

inline float cross(float ux, float uy, float vx, float vy) { return ux * vy - uy * vx; }

// Segments AB and CD cross at one interior point: C and D lie strictly on
// opposite sides of line AB and A and B strictly on opposite sides of line CD.
// Touching or collinear segments do not cross.
inline bool segments_cross(float ax, float ay, float bx, float by, float cx, float cy, float dx, float dy) {
    const float ux = bx - ax, uy = by - ay;
    const float vx = dx - cx, vy = dy - cy;
    return cross(vx, vy, ax - cx, ay - cy) * cross(vx, vy, bx - cx, by - cy) < 0.0f &&
           cross(ux, uy, cx - ax, cy - ay) * cross(ux, uy, dx - ax, dy - ay) < 0.0f;
}

// First row q of the x-sorted points (x at points[2q]) with x_q >= lo (m when
// there is none).
inline uint32_t first_at_least(const float* points, uint32_t m, float lo) {
    uint32_t a = 0, b = m;
    while (a < b) {
        const uint32_t mid = a + (b - a) / 2;
        if (points[2 * size_t(mid)] < lo)
            a = mid + 1;
        else
            b = mid;
    }
    return a;
}

// First row q in [from, m) of the x-sorted points with x_q > hi (m when there
// is none).
inline uint32_t first_above(const float* points, uint32_t from, uint32_t m, float hi) {
    uint32_t a = from, b = m;
    while (a < b) {
        const uint32_t mid = a + (b - a) / 2;
        if (points[2 * size_t(mid)] > hi)
            b = mid;
        else
            a = mid + 1;
    }
    return a;
}

// Adds the repulsion of strength g from an object at separation (dx, dy)
// (object to box centre): g / s^1.5 with s = max(dx^2 + dy^2, min_sep2), the
// component along the axis of smaller separation doubled (x on a tie).
// Coincident centres exert no force.
inline void add_repulsion(float dx, float dy, float g, float min_sep2, float& fx, float& fy) {
    if (dx == 0.0f && dy == 0.0f) return;
    const float d2 = dx * dx + dy * dy;
    const float s = d2 > min_sep2 ? d2 : min_sep2;
    const float f = g / (s * std::sqrt(s));
    // Selected factors rather than branches: the larger axis varies from point
    // to point without pattern. 1 * f and 2 * f are exact, so these are the
    // products f * dx and (2 * f) * dy (or the other way round).
    const bool wide = std::fabs(dx) > std::fabs(dy);
    const float gx = (wide ? 1.0f : 2.0f) * f, gy = (wide ? 2.0f : 1.0f) * f;
    fx += gx * dx;
    fy += gy * dy;
}

// A point at separation (dx, dy) from a box centre touches the box when it lies
// within `padding` of it (edges included).
inline bool point_touches(float dx, float dy, float hw, float hh, float padding) {
    const float ax = std::fabs(dx), ay = std::fabs(dy);
    if (!(ax <= hw + padding) || !(ay <= hh + padding)) return false;
    const float ox = ax - hw > 0.0f ? ax - hw : 0.0f;
    const float oy = ay - hh > 0.0f ? ay - hh : 0.0f;
    return ox * ox + oy * oy <= padding * padding;
}

// The background points grouped into horizontal bands, each band listing its
// points in row order (so also in x order, the rows being sorted by x). The
// points near a box are then found in the few bands its height spans instead
// of the whole x window, and marked in a bitset over the window's rows, which
// gives them back in row order. Band numbers come
// from one monotone double-precision formula, so a point whose y lies in
// [y_lo, y_hi] is always in a band between those of y_lo and y_hi.
class point_bands {
  public:
    // Usable only when every x is finite and the rows are sorted by x (what
    // makes a band's slice of an x window contiguous), and the band height is
    // positive and finite. Points with a non-finite y are left out: no box at
    // a finite place touches them.
    point_bands(const float* points, uint32_t m, double band_height) {
        if (m == 0 || !(band_height > 0.0) || !std::isfinite(band_height)) return;
        double y_min = INFINITY, y_max = -INFINITY;
        for (uint32_t q = 0; q < m; ++q) {
            const float x = points[2 * size_t(q)];
            if (!std::isfinite(x) || (q > 0 && x < points[2 * size_t(q) - 2])) return;
            const double y = points[2 * size_t(q) + 1];
            if (!std::isfinite(y)) continue;
            y_min = std::min(y_min, y);
            y_max = std::max(y_max, y);
        }
        if (!(y_min <= y_max)) return;
        if ((y_max - y_min) / band_height >= double(m)) band_height = (y_max - y_min) / double(m) * 1.01;
        y0_ = y_min;
        inv_h_ = 1.0 / band_height;
        nb_ = uint32_t(std::floor((y_max - y_min) * inv_h_)) + 1;
        start_.assign(size_t(nb_) + 1, 0);
        for (uint32_t q = 0; q < m; ++q) {
            const double y = points[2 * size_t(q) + 1];
            if (std::isfinite(y)) ++start_[band(y) + 1];
        }
        for (uint32_t b = 0; b < nb_; ++b) start_[b + 1] += start_[b];
        const uint32_t total = start_[nb_];
        x_.resize(total);
        y_.resize(total);
        row_.resize(total);
        std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
        for (uint32_t q = 0; q < m; ++q) {
            const double y = points[2 * size_t(q) + 1];
            if (!std::isfinite(y)) continue;
            const uint32_t k = fill[band(y)]++;
            x_[k] = points[2 * size_t(q)];
            y_[k] = points[2 * size_t(q) + 1];
            row_[k] = q;
        }
        usable_ = true;
    }
    bool usable() const { return usable_; }

    // Marks, in `marks` (one bit per row of [first, first + 64 * words)),
    // the rows of the points with lo <= x <= hi and y_lo <= y <= y_hi (and
    // some with y just outside) that pass keep(x, y). The caller has cleared
    // the bits; every marked row lies in the x window.
    template <class Keep>
    void mark(float lo, float hi, double y_lo, double y_hi, Keep&& keep, uint32_t first, uint64_t* marks) const {
        if (!(y_lo <= y_hi)) return;
        const uint32_t b0 = band(y_lo), b1 = band(y_hi);
        for (uint32_t b = b0; b <= b1; ++b) {
            const float* xb = x_.data() + start_[b];
            const float* xe = x_.data() + start_[b + 1];
            for (const float* px = std::lower_bound(xb, xe, lo); px < xe && !(*px > hi); ++px) {
                const size_t k = size_t(px - x_.data());
                if (keep(*px, y_[k])) {
                    const uint32_t bit = row_[k] - first;
                    marks[bit >> 6] |= uint64_t(1) << (bit & 63);
                }
            }
        }
    }

  private:
    uint32_t band(double y) const {
        const double b = std::floor((y - y0_) * inv_h_);
        return b < 0.0 ? 0 : b >= double(nb_ - 1) ? nb_ - 1 : uint32_t(b);
    }
    bool usable_ = false;
    double y0_ = 0, inv_h_ = 0;
    uint32_t nb_ = 0;
    std::vector<uint32_t> start_;
    std::vector<float> x_, y_;
    std::vector<uint32_t> row_;
};

// Asks `stop` whether to end a long loop about once every 2^16 units of
// work (a unit being about one box or point test), so that the call answers
// an interruption within a fraction of a millisecond whatever the number of
// labels, at a cost too small to measure. Polling changes no result.
template <class Stop>
class work_poll {
  public:
    explicit work_poll(Stop& stop) : stop_(stop) {}
    // Counts `work` more units; true when `stop` says to end.
    [[gnu::always_inline]] bool operator()(uint64_t work) {
        done_ += work;
        return done_ >= budget && ask();
    }

  private:
    [[gnu::noinline]] bool ask() {
        done_ = 0;
        return stop_();
    }

    static constexpr uint64_t budget = uint64_t(1) << 16;
    Stop& stop_;
    uint64_t done_ = 0;
};

// For callers that never stop early.
struct never_stop {
    bool operator()() const { return false; }
};

struct repel_problem {
    float* centers;              // n x 2, moved in place
    const float* half_width;     // n
    const float* half_height;    // n
    const float* points;         // n x 2: each label's own point
    const float* scatter;        // m x 2, sorted by x
    uint32_t n, m;
    float padding;
    const float* width;          // n: momentum weight in [0, 1]
    float* velocity;             // n x 2, updated in place
    rect axes;
    float attraction, repulsion, min_sep2;
    uint32_t max_iter;
};

// Force simulation. Every iteration visits the labels in index order (those
// before j already at their new places): label j is pushed by the boxes it
// overlaps, by the labelled and background points within `padding` of it, and
// pulled toward its own point when nothing touches it; its velocity is damped
// by the number of contacts and its weight, the box is kept inside the axes and
// on a leash of twice its half width around its point. Crossing leader lines
// are untangled by exchanging box positions every fifth iteration and while
// nothing has touched yet in an iteration. Stops after an iteration without
// contact or exchange, or after max_iter iterations.
//
// `stop()` is asked every so often (between labels) whether to end at once;
// then the function returns false, leaving the centres and velocities part
// way through an iteration. Otherwise it returns true.
template <class Stop = never_stop>
inline bool repel_boxes(const repel_problem& p, Stop&& stop = Stop()) {
    const uint32_t n = p.n, m = p.m;
    if (n == 0 || p.max_iter == 0) return true;
    work_poll<Stop> poll(stop);
    float* C = p.centers;
    float* V = p.velocity;
    const float* P = p.points;
    const float* S = p.scatter;
    const float pad = p.padding;
    float a = p.attraction, r = p.repulsion;
    // Bands about as tall as an average box's reach.
    double mean_h = 0.0;
    for (uint32_t j = 0; j < n; ++j) mean_h += double(p.half_height[j]);
    const point_bands bands(S, m, std::max(1.0, mean_h / n + double(pad)));
    std::vector<uint64_t> marks;
    for (uint64_t it = 0;; ++it) {
        a *= ATTRACTION_DECAY;
        r *= REPULSION_DECAY;
        const float rp = r * (pad * 100.0f);
        // contacts and exchanges so far in this iteration (wide enough never to wrap)
        uint64_t touched = 0;
        const bool swap_round = (it + 1) % 5 == 0;
        for (uint32_t j = 0; j < n; ++j) {
            const float hw = p.half_width[j], hh = p.half_height[j];
            float cx = C[2 * size_t(j)], cy = C[2 * size_t(j) + 1];
            float fx = 0.0f, fy = 0.0f;
            uint32_t k = 0;
            uint64_t work = 2 * uint64_t(n);  // box and point tests of label j
            for (uint32_t i = 0; i < n; ++i) {
                if (i == j) continue;
                const float dx = cx - C[2 * size_t(i)], dy = cy - C[2 * size_t(i) + 1];
                if (std::fabs(dx) < p.half_width[i] + hw && std::fabs(dy) < p.half_height[i] + hh) {
                    add_repulsion(dx, dy, r, p.min_sep2, fx, fy);
                    ++k;
                }
            }
            for (uint32_t i = 0; i < n; ++i) {
                const float dx = cx - P[2 * size_t(i)], dy = cy - P[2 * size_t(i) + 1];
                if (point_touches(dx, dy, hw, hh, pad)) {
                    add_repulsion(dx, dy, rp, p.min_sep2, fx, fy);
                    ++k;
                }
            }
            const float reach_y = hh + pad;
            const double y_margin = std::fabs(double(reach_y)) * (1.0 + 1e-6);
            if (m > 0 && bands.usable() && std::isfinite(cx) && std::isfinite(cy) && std::isfinite(hw + pad) &&
                std::isfinite(y_margin)) {
                // The touching points of the x window [lo, hi], in row order.
                // A point passes the y test only when |cy - y| rounds to at
                // most reach_y, so only when it lies within y_margin of cy.
                const float lo = cx - (hw + pad), hi = cx + hw + pad;
                const uint32_t first = first_at_least(S, m, lo);
                const uint32_t last = first_above(S, first, m, hi);
                const size_t words = (size_t(last - first) + 63) / 64;
                marks.assign(words, 0);
                work += last - first;  // at most; most of the window is never looked at
                bands.mark(lo, hi, double(cy) - y_margin, double(cy) + y_margin,
                           [&](float x, float y) { return point_touches(cx - x, cy - y, hw, hh, pad); }, first,
                           marks.data());
                for (size_t w = 0; w < words; ++w) {
                    for (uint64_t bits = marks[w]; bits; bits &= bits - 1) {
                        const size_t q = first + 64 * w + size_t(__builtin_ctzll(bits));
                        add_repulsion(cx - S[2 * q], cy - S[2 * q + 1], rp, p.min_sep2, fx, fy);
                        ++k;
                    }
                }
            } else if (m > 0) {
                const float hi = cx + hw + pad;
                for (uint32_t q = first_at_least(S, m, cx - (hw + pad)); q < m; ++q) {
                    const float sx = S[2 * size_t(q)];
                    if (sx > hi) break;
                    ++work;
                    const float dx = cx - sx, dy = cy - S[2 * size_t(q) + 1];
                    if (point_touches(dx, dy, hw, hh, pad)) {
                        add_repulsion(dx, dy, rp, p.min_sep2, fx, fy);
                        ++k;
                    }
                }
            }
            const float px = P[2 * size_t(j)], py = P[2 * size_t(j) + 1];
            if (k == 0) {
                fx = a * (px - cx);
                fy = a * (py - cy);
            }
            const float damping = (k > 10 ? 1.05f : 0.7f + 0.035f * float(k)) * (1e-6f + p.width[j]);
            const float vx = damping * V[2 * size_t(j)] + fx;
            const float vy = damping * V[2 * size_t(j) + 1] + fy;
            V[2 * size_t(j)] = vx;
            V[2 * size_t(j) + 1] = vy;
            cx = clamp_lo_first(cx + vx, p.axes.x0 + hw, p.axes.x1 - hw);
            cy = clamp_lo_first(cy + vy, p.axes.y0 + hh, p.axes.y1 - hh);
            const float ux = cx - px, uy = cy - py;
            const float len = std::sqrt(ux * ux + uy * uy);
            const float leash = 2.0f * hw;
            if (len > leash) {
                const float scale = leash / len;
                cx = px + ux * scale;
                cy = py + uy * scale;
            }
            C[2 * size_t(j)] = cx;
            C[2 * size_t(j) + 1] = cy;
            touched += k;
            if (touched == 0 || swap_round) {
                work += n;
                for (uint32_t q = 0; q < n; ++q) {
                    if (q == j) continue;
                    float* cj = C + 2 * size_t(j);
                    float* cq = C + 2 * size_t(q);
                    if (segments_cross(cq[0], cq[1], P[2 * size_t(q)], P[2 * size_t(q) + 1], cj[0], cj[1], px, py)) {
                        std::swap(cj[0], cq[0]);
                        std::swap(cj[1], cq[1]);
                        ++touched;
                    }
                }
            }
            if (poll(work)) return false;
        }
        if (touched == 0) return true;
        if (it + 1 >= p.max_iter) return true;
    }
}

// The first b in [from, n) whose box overlaps box a (both overlaps strictly
// positive: boxes that only touch do not), or n. The same single-precision
// operations as the scalar test, eight boxes at a time.
inline uint32_t first_overlap(const float* cx, const float* cy, const float* hw, const float* hh, uint32_t a,
                              uint32_t from, uint32_t n) {
    const float ca = cx[a], cya = cy[a], hwa = hw[a], hha = hh[a];
    uint32_t b = from;
#ifdef __AVX2__
    const __m256 va = _mm256_set1_ps(ca), vya = _mm256_set1_ps(cya);
    const __m256 vhw = _mm256_set1_ps(hwa), vhh = _mm256_set1_ps(hha);
    const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
    for (; b + 8 <= n; b += 8) {
        const __m256 dx = _mm256_sub_ps(va, _mm256_loadu_ps(cx + b));
        const __m256 dy = _mm256_sub_ps(vya, _mm256_loadu_ps(cy + b));
        const __m256 ox = _mm256_add_ps(_mm256_sub_ps(vhw, _mm256_andnot_ps(sign, dx)), _mm256_loadu_ps(hw + b));
        const __m256 oy = _mm256_add_ps(_mm256_sub_ps(vhh, _mm256_andnot_ps(sign, dy)), _mm256_loadu_ps(hh + b));
        const __m256 hit = _mm256_and_ps(_mm256_cmp_ps(ox, zero, _CMP_GT_OQ), _mm256_cmp_ps(oy, zero, _CMP_GT_OQ));
        const int mask = _mm256_movemask_ps(hit);
        if (mask) return b + uint32_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    for (; b < n; ++b) {
        const float ox = (hwa - std::fabs(ca - cx[b])) + hw[b];
        const float oy = (hha - std::fabs(cya - cy[b])) + hh[b];
        if (ox > 0.0f && oy > 0.0f) return b;
    }
    return n;
}

struct declutter_problem {
    float* centers;            // n x 2, moved in place
    const float* points;       // n x 2
    const float* half_width;   // n
    const float* half_height;  // n
    rect axes;
    const float* scatter;      // m x 2, sorted by x
    uint32_t n, m;
    float padding;
    float* ex;                 // n: leader-line ends (working storage)
    float* ey;                 // n
};

// The end of label i's leader line: its point clamped into its box.
inline void line_end(const declutter_problem& p, uint32_t i) {
    const float cx = p.centers[2 * size_t(i)], cy = p.centers[2 * size_t(i) + 1];
    const float hw = p.half_width[i], hh = p.half_height[i];
    p.ex[i] = clamp_lo_first(p.points[2 * size_t(i)], cx - hw, cx + hw);
    p.ey[i] = clamp_lo_first(p.points[2 * size_t(i) + 1], cy - hh, cy + hh);
}

// Moves the centre (cx, cy) of a box with half extents (hw, hh) off a point at
// separation (dx, dy) from it, along the axis of lesser penetration (x on a
// tie), away from the point.
inline void resolve_point(float dx, float dy, float hw, float hh, float& cx, float& cy) {
    const float px = hw - std::fabs(dx), py = hh - std::fabs(dy);
    if (px > py)
        cy += dy < 0.0f ? -py : py;
    else
        cx += dx < 0.0f ? -px : px;
}

// Liang-Barsky: does the segment A + t (dx, dy), t in [0, 1], enter the box
// [X0, X1] x [Y0, Y1] over a parameter interval of positive length?
inline bool segment_enters_box(float ax, float ay, float dx, float dy, float X0, float X1, float Y0, float Y1) {
    float t0 = 0.0f, t1 = 1.0f;
    // One axis: start a, direction d, slab [lo, hi]; false rejects the box.
    auto clip = [&](float a, float d, float lo, float hi) {
        if (std::fabs(d) < 1e-12f) return lo <= a && a <= hi;
        float enter = (lo - a) / d, leave = (hi - a) / d;
        if (d < 0.0f) std::swap(enter, leave);
        if (enter > t1 || leave < t0) return false;
        if (enter > t0) t0 = enter;
        if (leave < t1) t1 = leave;
        return true;
    };
    if (!clip(ax, dx, X0, X1)) return false;
    if (!clip(ay, dy, Y0, Y1)) return false;
    return t0 < t1;
}

// Deterministic clean-up, in passes of fixed rules on the current centres:
// untangle crossing leader lines by exchanging box positions, push boxes off
// other labels' leader lines, off other labels' points and off background
// points, move a box off its own point to the cheapest side that fits in the
// axes, then separate overlapping boxes pair by pair (up to 200 sweeps, each
// followed by clamping the boxes into the axes). Returns once a pass changes
// nothing and its first sweep finds no overlap, or after 6 (n + 1) passes.
//
// `stop()` is asked every so often (within the passes and their sweeps)
// whether to end at once; then the function returns false, leaving the
// centres part way through a pass. Otherwise it returns true.
template <class Stop = never_stop>
inline bool declutter(const declutter_problem& p, Stop&& stop = Stop()) {
    const uint32_t n = p.n, m = p.m;
    if (n == 0) return true;
    work_poll<Stop> poll(stop);
    float* C = p.centers;
    const float* P = p.points;
    const float* hwv = p.half_width;
    const float* hhv = p.half_height;
    float* ex = p.ex;
    float* ey = p.ey;
    const float pad = p.padding;
    const rect ax = p.axes;
    const uint32_t passes = 6u * (n + 1u);
    std::vector<float> sx(n), sy(n);
    for (uint32_t pass = 0; pass < passes; ++pass) {
        for (uint32_t i = 0; i < n; ++i) line_end(p, i);
        if (poll(n)) return false;

        // Crossing leader lines exchange their boxes.
        bool changed = false;
        for (uint32_t a = 0; a + 1 < n; ++a) {
            if (poll(n - a)) return false;
            for (uint32_t b = a + 1; b < n; ++b) {
                const float pax = P[2 * size_t(a)], pay = P[2 * size_t(a) + 1];
                const float pbx = P[2 * size_t(b)], pby = P[2 * size_t(b) + 1];
                if (segments_cross(pbx, pby, ex[b], ey[b], pax, pay, ex[a], ey[a])) {
                    std::swap(C[2 * size_t(a)], C[2 * size_t(b)]);
                    std::swap(C[2 * size_t(a) + 1], C[2 * size_t(b) + 1]);
                    line_end(p, a);
                    line_end(p, b);
                    changed = true;
                }
            }
        }

        // Boxes lying on another label's leader line move 1.5 px clear of it.
        for (uint32_t k = 0; k < n; ++k) {
            if (poll(n)) return false;
            const float pkx = P[2 * size_t(k)], pky = P[2 * size_t(k) + 1];
            const float dx = ex[k] - pkx, dy = ey[k] - pky;
            const float len = std::sqrt(dx * dx + dy * dy);
            if (len < 1e-6f) continue;
            const float nx = -dy / len, ny = dx / len;
            const float sx0 = std::fmin(pkx, ex[k]), sx1 = std::fmax(pkx, ex[k]);
            const float sy0 = std::fmin(pky, ey[k]), sy1 = std::fmax(pky, ey[k]);
            for (uint32_t q = 0; q < n; ++q) {
                if (q == k) continue;
                float& cx = C[2 * size_t(q)];
                float& cy = C[2 * size_t(q) + 1];
                const float hw = hwv[q], hh = hhv[q];
                const float X0 = cx - hw - 0.5f, X1 = cx + hw + 0.5f;
                const float Y0 = cy - hh - 0.5f, Y1 = cy + hh + 0.5f;
                if (sx1 < X0 || sx0 > X1 || sy1 < Y0 || sy0 > Y1) continue;
                if (!segment_enters_box(pkx, pky, dx, dy, X0, X1, Y0, Y1)) continue;
                const float o = nx * (cx - pkx) + ny * (cy - pky);
                float push = std::fabs(hw * nx) + 1.5f + std::fabs(hh * ny) - std::fabs(o);
                if (push > 0.0f) {
                    if (o < 0.0f) push = -push;
                    cx += nx * push;
                    cy += ny * push;
                    changed = true;
                }
            }
        }

        for (uint32_t e = 0; e < n; ++e) {
            uint64_t work = n;  // point tests of label e
            float& cx = C[2 * size_t(e)];
            float& cy = C[2 * size_t(e) + 1];
            const float hw = hwv[e], hh = hhv[e];
            // Other labels' points inside the box.
            for (uint32_t i = 0; i < n; ++i) {
                if (i == e) continue;
                const float dx = cx - P[2 * size_t(i)], dy = cy - P[2 * size_t(i) + 1];
                if (std::fabs(dx) < hw && std::fabs(dy) < hh) {
                    resolve_point(dx, dy, hw, hh, cx, cy);
                    changed = true;
                }
            }
            // Background points in the box's x window (edges included),
            // following the centre as it moves.
            if (m > 0) {
                const float* S = p.scatter;
                for (uint32_t q = first_at_least(S, m, cx - hw); q < m; ++q) {
                    const float sx = S[2 * size_t(q)];
                    if (sx > cx + hw) break;
                    ++work;
                    const float dy = cy - S[2 * size_t(q) + 1];
                    if (std::fabs(dy) < hh) {
                        resolve_point(cx - sx, dy, hw, hh, cx, cy);
                        changed = true;
                    }
                }
            }
            // Own point within the padded box: the cheapest of right, left,
            // above and below that keeps the box inside the axes.
            const float pex = P[2 * size_t(e)], pey = P[2 * size_t(e) + 1];
            if (std::fabs(cx - pex) < hw + pad && std::fabs(cy - pey) < hh + pad) {
                const float cand[4][2] = {{pex + hw + pad, cy}, {pex - hw - pad, cy},
                                          {cx, pey + hh + pad}, {cx, pey - hh - pad}};
                int best = -1;
                float best_cost = 0.0f;
                for (int c = 0; c < 4; ++c) {
                    const float x = cand[c][0], y = cand[c][1];
                    if (!(ax.x0 <= x - hw && x + hw <= ax.x1 && ax.y0 <= y - hh && y + hh <= ax.y1)) continue;
                    const float cost = c < 2 ? std::fabs(x - cx) : std::fabs(y - cy);
                    if (best < 0 || cost < best_cost) {
                        best = c;
                        best_cost = cost;
                    }
                }
                if (best >= 0) {
                    cx = cand[best][0];
                    cy = cand[best][1];
                    changed = true;
                }
            }
            if (poll(work)) return false;
        }

        // Pairwise overlap removal, on the centres as two coordinate arrays.
        for (uint32_t i = 0; i < n; ++i) {
            sx[i] = C[2 * size_t(i)];
            sy[i] = C[2 * size_t(i) + 1];
        }
        bool done = false;
        for (uint32_t sweep = 0; sweep < 200; ++sweep) {
            bool overlap = false;
            for (uint32_t a = 0; a + 1 < n; ++a) {
                // Every 64th row, for the rows before it (a poll per row
                // would cost a few percent of a sweep of few boxes).
                if ((a & 63) == 63 && poll(64 * uint64_t(n))) return false;
                for (uint32_t b = first_overlap(sx.data(), sy.data(), hwv, hhv, a, a + 1, n); b < n;
                     b = first_overlap(sx.data(), sy.data(), hwv, hhv, a, b + 1, n)) {
                    const float dx = sx[a] - sx[b];
                    const float dy = sy[a] - sy[b];
                    const float ox = (hwv[a] - std::fabs(dx)) + hwv[b];
                    const float oy = (hhv[a] - std::fabs(dy)) + hhv[b];
                    overlap = true;
                    if (ox > oy) {
                        const float h = dy < 0.0f ? -0.5f * oy : 0.5f * oy;
                        sy[a] += h;
                        sy[b] -= h;
                    } else {
                        const float h = dx < 0.0f ? -0.5f * ox : 0.5f * ox;
                        sx[a] += h;
                        sx[b] -= h;
                    }
                }
            }
            for (uint32_t i = 0; i < n; ++i) {
                sx[i] = clamp_lo_first(sx[i], ax.x0 + hwv[i], ax.x1 - hwv[i]);
                sy[i] = clamp_lo_first(sy[i], ax.y0 + hhv[i], ax.y1 - hhv[i]);
            }
            if (poll(uint64_t(n) * ((n - 1) % 64 + 1))) return false;  // the rows since the last poll, the clamp
            if (!overlap) {
                done = sweep == 0 && !changed;
                break;
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            C[2 * size_t(i)] = sx[i];
            C[2 * size_t(i) + 1] = sy[i];
        }
        if (done) return true;
    }
    return true;
}

}  // namespace vx::labels
