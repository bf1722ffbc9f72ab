// Triangle set-up of the software capture renderer in integers, so that
// every pixel loop that walks a triangle (the general pipeline, the
// specialised span loop) computes the same bits whatever order it visits the
// pixels in.
//
// Coverage: vertex positions snapped to 1/256 pixel are exact integers; the
// three edge functions are evaluated exactly at pixel centres, with a
// top-left rule for centres lying on an edge. Each row's covered pixels form
// one span, found exactly per row (no per-pixel edge test).
//
// Attributes: every interpolated value (colour, depth key, 1/w, q, u*q, v*q,
// ...) is a plane in fixed point, value(x, y) = c + (x - ox) * dx +
// (y - oy) * dy in 32-bit integers with a per-triangle binary scale. Integer
// addition is associative, so stepping along a span gives exactly the value
// evaluated directly at the pixel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tessel::soft {

// One attribute over a triangle: 32-bit fixed values (wrapping arithmetic;
// the values at covered pixels lie within the vertices' range, scaled to
// below 2^30) and a per-triangle binary scale.
struct Plane {
    uint32_t c = 0;  // value at the origin pixel
    uint32_t dx = 0, dy = 0;
    float scale = 1.0f;   // a power of two: value = fixed * scale
    float grad_x = 0.0f;  // the gradients per pixel (level of detail)
    float grad_y = 0.0f;

    bool constant() const { return dx == 0 && dy == 0; }
    // Fixed value at (ox + kx, oy + ky).
    int32_t at(int kx, int ky) const {
        return static_cast<int32_t>(c + static_cast<uint32_t>(kx) * dx + static_cast<uint32_t>(ky) * dy);
    }
    float value(int32_t fixed) const { return static_cast<float>(fixed) * scale; }
    float value_at(int kx, int ky) const { return value(at(kx, ky)); }
};

class TriangleSetup {
public:
    // Snaps the scaled positions and builds the edges; false when the
    // triangle has no area after snapping or a coordinate lies beyond
    // 2^32 pixels (nothing of it can be drawn sensibly).
    bool edges(float X0, float Y0, float X1, float Y1, float X2, float Y2);

    // Sets the origin pixel of the planes (the top-left of the clamped
    // bounding box) and the barycentric gradients; call after edges().
    void origin(int ox, int oy);

    // Plane of an attribute with vertex values a0, a1, a2.
    Plane plane(float a0, float a1, float a2) const {
        Plane p;
        set_plane(p, a0, a1, a2);
        return p;
    }
    Plane plane_d(double a0, double a1, double a2) const {
        Plane p;
        plane_into(p, a0, a1, a2);
        return p;
    }
    // The same written in place: a plane returned by value is copied with
    // loads wider than the stores that made it, which stalls each time.
    // An attribute the same at every vertex (flat colour, a depth key or q
    // of equal w) takes the short way: the same plane, its value alone.
    __attribute__((always_inline)) void set_plane(Plane& p, float a0, float a1, float a2) const {
        if (a0 == a1 && a0 == a2)
            p = constant_plane(a0);
        else
            plane_into(p, a0, a1, a2);
    }
    void plane_into(Plane& p, double a0, double a1, double a2) const;
    static Plane constant_plane(float a);

    // The covered columns of row y within [x0, x1]: false when none.
    bool row_span(int y, int x0, int x1, int& xs, int& xe) const {
        return m_wide ? span<__int128>(y, x0, x1, xs, xe) : span<int64_t>(y, x0, x1, xs, xe);
    }

    int ox() const { return m_ox; }
    int oy() const { return m_oy; }

private:
    friend class RowWalker;
    template <class T>
    bool span(int y, int x0, int x1, int& xs, int& xe) const;

    // Set by edges() and origin() (left unset before: a set-up is made for
    // every triangle drawn).
    int64_t m_ex[3], m_ey[3];
    // The edge constants: 128-bit where the coordinates are wide, else in
    // 64 bits (a 128-bit value stored as halves and read back whole stalls).
    __int128 m_ec[3];
    int64_t m_ec64[3];
    int64_t m_bias[3];
    double m_inv_area;  // 1 / twice the area in 1/65536 pixel units
    bool m_wide;        // coordinates need 128-bit edge values
    int m_ox, m_oy;
    // Barycentric weights of vertices 1 and 2 at the origin and per pixel.
    double m_b1o, m_b1x, m_b1y, m_b2o, m_b2x, m_b2y;
};

// The covered spans of consecutive rows, from a first row downward: the
// spans row_span gives, found without a search. Each sloped edge keeps the
// column where it crosses the row and the edge value there; going down a
// row adds the edge's row step, which moves the crossing by a whole
// quotient and a remainder that carries at most one more column, all in
// exact integers. An edge without a column step (horizontal) only bounds
// the rows, found once.
// The covered columns of a row.
struct RowSpan {
    int y, xs, xe;
};

class RowWalker {
public:
    // Rows from y on, within columns [x0, x1].
    RowWalker(const TriangleSetup& ts, int y, int x0, int x1);
    // The covered columns of the current row (false when none); then moves
    // to the next row. Call once for every row in turn.
    bool next(int& xs, int& xe);
    // The next n rows at once: their covered columns clipped to [cx0, cx1]
    // into out (rows without any left out); returns how many.
    int walk(int n, int cx0, int cx1, RowSpan* out);

private:
    template <int NL, int NU>
    int walk_edges(const int* order, int n, int cx0, int cx1, RowSpan* out);

    static constexpr int64_t kFree = int64_t{1} << 62;  // no bound
    const TriangleSetup& m_ts;
    int m_y, m_x0, m_x1;
    // Rows (counted from the first) that the horizontal edges leave open.
    int64_t m_j = 0, m_jlo = 0, m_jhi = kFree;
    // Per edge: the crossing column k (first covered for a lower bound, last
    // covered for an upper one), the edge value r there (0 <= r < a, with a
    // the edge's column step), and what going down a row adds: rem to r,
    // q plus a carry of dir to k. k + lo_off bounds the first column and
    // k + hi_off the last (the other offset leaves that side free). A
    // horizontal edge never carries and bounds neither side.
    int64_t m_k[3] = {}, m_r[3] = {}, m_a[3] = {}, m_q[3] = {}, m_rem[3] = {}, m_dir[3] = {};
    int64_t m_lo_off[3] = {}, m_hi_off[3] = {};
};

// Rounds to a 64-bit fixed value, clamped well inside the range (NaN gives 0).
inline int64_t to_fixed(double v) {
    constexpr double kMax = 4611686018427387904.0;  // 2^62
    if (!(v > -kMax)) return v != v ? 0 : -static_cast<int64_t>(kMax);
    if (v > kMax) return static_cast<int64_t>(kMax);
    return static_cast<int64_t>(v < 0 ? v - 0.5 : v + 0.5);
}

// Rounds to the nearest integer, ties to even (as nearbyint in the default
// rounding mode), without a library call: adding and taking away 1.5 * 2^52
// leaves the rounded value (the compiler may not fold it without fast-math);
// from 2^51 on every double is an integer already.
inline double round_even(double v) {
    constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52
    if (!(v > -2251799813685248.0 && v < 2251799813685248.0)) return v;
    return (v + kMagic) - kMagic;
}

// 2^f as a double and 2^-f as a float, for |f| <= 120.
inline double pow2d(int f) {
    const uint64_t bits = static_cast<uint64_t>(f + 1023) << 52;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
inline float pow2f_neg(int f) {
    const uint32_t bits = static_cast<uint32_t>(127 - f) << 23;
    float r;
    std::memcpy(&r, &bits, sizeof r);
    return r;
}

inline bool TriangleSetup::edges(float X0, float Y0, float X1, float Y1, float X2, float Y2) {
    constexpr double kLimit = 1099511627776.0;  // 2^40 in 1/256 pixel units
    const float p[6] = {X0, Y0, X1, Y1, X2, Y2};
    int64_t f[6];
    for (int i = 0; i < 6; ++i) {
        const double s = round_even(static_cast<double>(p[i]) * 256.0);
        if (!(s >= -kLimit && s <= kLimit)) return false;
        f[i] = static_cast<int64_t>(s);
    }
    const int64_t fx0 = f[0], fy0 = f[1], fx1 = f[2], fy1 = f[3], fx2 = f[4], fy2 = f[5];
    m_wide = false;
    for (int i = 0; i < 6; ++i)
        if (f[i] > (int64_t{1} << 28) || f[i] < -(int64_t{1} << 28)) m_wide = true;
    // The edge constants and twice the area: 64-bit products for coordinates
    // within 2^28 (each below 2^57, their sum below 2^59), 128-bit beyond.
    // Kept in registers until stored once: an array in memory read back
    // wider than it was written stalls.
    int flip = 0;  // 1: the vertices run the other way round
    auto constants = [&](auto zero) __attribute__((always_inline)) {
        using T = decltype(zero);
        T e0 = static_cast<T>(fx1) * fy2 - static_cast<T>(fy1) * fx2;
        T e1 = static_cast<T>(fx2) * fy0 - static_cast<T>(fx0) * fy2;
        T e2 = static_cast<T>(fx0) * fy1 - static_cast<T>(fx1) * fy0;
        T a = e0 + e1 + e2;
        if (a == 0) return false;
        if (a < 0) {
            flip = 1;
            a = -a;
            e0 = -e0;
            e1 = -e1;
            e2 = -e2;
        }
        if constexpr (std::is_same_v<T, int64_t>) {
            m_ec64[0] = e0;
            m_ec64[1] = e1;
            m_ec64[2] = e2;
        } else {
            m_ec[0] = e0;
            m_ec[1] = e1;
            m_ec[2] = e2;
        }
        m_inv_area = 1.0 / static_cast<double>(a);
        return true;
    };
    if (!(m_wide ? constants(__int128{0}) : constants(int64_t{0}))) return false;
    // Edges that are not top-left exclude the pixel centres lying on them.
    auto edge = [&](int i, int64_t ex, int64_t ey) __attribute__((always_inline)) {
        ex = flip ? -ex : ex;
        ey = flip ? -ey : ey;
        m_ex[i] = ex;
        m_ey[i] = ey;
        m_bias[i] = (ex > 0 || (ex == 0 && ey > 0)) ? 0 : -1;
    };
    edge(0, fy1 - fy2, fx2 - fx1);
    edge(1, fy2 - fy0, fx0 - fx2);
    edge(2, fy0 - fy1, fx1 - fx0);
    return true;
}

inline void TriangleSetup::origin(int ox, int oy) {
    m_ox = ox;
    m_oy = oy;
    const double inv = m_inv_area;
    if (m_wide) {
        const __int128 px = static_cast<__int128>(ox) * 256 + 128, py = static_cast<__int128>(oy) * 256 + 128;
        m_b1o = static_cast<double>(m_ex[1] * px + m_ey[1] * py + m_ec[1]) * inv;
        m_b2o = static_cast<double>(m_ex[2] * px + m_ey[2] * py + m_ec[2]) * inv;
    } else {
        const int64_t px = int64_t{ox} * 256 + 128, py = int64_t{oy} * 256 + 128;
        m_b1o = static_cast<double>(m_ex[1] * px + m_ey[1] * py + m_ec64[1]) * inv;
        m_b2o = static_cast<double>(m_ex[2] * px + m_ey[2] * py + m_ec64[2]) * inv;
    }
    m_b1x = static_cast<double>(m_ex[1]) * 256.0 * inv;
    m_b1y = static_cast<double>(m_ey[1]) * 256.0 * inv;
    m_b2x = static_cast<double>(m_ex[2]) * 256.0 * inv;
    m_b2y = static_cast<double>(m_ey[2]) * 256.0 * inv;
}

inline void TriangleSetup::plane_into(Plane& p, double a0, double a1, double a2) const {
    if (!std::isfinite(a0)) a0 = 0;
    if (!std::isfinite(a1)) a1 = 0;
    if (!std::isfinite(a2)) a2 = 0;
    // Scale: the largest vertex value just below 2^30.
    const double m0 = std::fabs(a0), m1 = std::fabs(a1), m2 = std::fabs(a2);
    const double big = m0 > m1 ? (m0 > m2 ? m0 : m2) : (m1 > m2 ? m1 : m2);
    int e = 0;
    if (big > 0) {
        uint64_t bits;
        std::memcpy(&bits, &big, sizeof bits);
        e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    }
    int f = 29 - e;
    f = f < -120 ? -120 : (f > 120 ? 120 : f);
    const double k = pow2d(f);
    p.scale = pow2f_neg(f);
    // Relative to vertex 0, so a constant attribute is exactly constant.
    const double d1 = a1 - a0, d2 = a2 - a0;
    if (d1 == 0 && d2 == 0) {
        p.c = static_cast<uint32_t>(to_fixed(a0 * k));
        p.dx = p.dy = 0;
        p.grad_x = p.grad_y = 0.0f;
        return;
    }
    const double gx = d1 * m_b1x + d2 * m_b2x, gy = d1 * m_b1y + d2 * m_b2y;
    p.c = static_cast<uint32_t>(to_fixed((a0 + d1 * m_b1o + d2 * m_b2o) * k));
    p.dx = static_cast<uint32_t>(to_fixed(gx * k));
    p.dy = static_cast<uint32_t>(to_fixed(gy * k));
    p.grad_x = static_cast<float>(gx);
    p.grad_y = static_cast<float>(gy);
}

// plane_d(a, a, a): the scale brings |a| just below 2^30, so the fixed
// value stays well within the clamps of to_fixed (which it rounds as).
__attribute__((always_inline)) inline Plane TriangleSetup::constant_plane(float a) {
    Plane p;
    const double v = std::isfinite(a) ? double{a} : 0.0;
    int e = 0;
    if (v != 0) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    }
    int f = 29 - e;
    f = f > 120 ? 120 : f;  // a float's exponent is at most 127
    p.scale = pow2f_neg(f);
    const double s = v * pow2d(f);
    p.c = static_cast<uint32_t>(static_cast<int64_t>(s < 0 ? s - 0.5 : s + 0.5));
    return p;
}

template <class T>
inline bool TriangleSetup::span(int y, int x0, int x1, int& xs, int& xe) const {
    // Column k = x - x0 is covered by edge i when v_i + k * s_i >= 0.
    int lo = 0, hi = x1 - x0;
    const T px = static_cast<T>(x0) * 256 + 128, py = static_cast<T>(y) * 256 + 128;
    for (int i = 0; i < 3; ++i) {
        const T ec = std::is_same_v<T, int64_t> ? static_cast<T>(m_ec64[i]) : static_cast<T>(m_ec[i]);
        const T v = static_cast<T>(m_ex[i]) * px + static_cast<T>(m_ey[i]) * py + ec + static_cast<T>(m_bias[i]);
        const T s = static_cast<T>(m_ex[i]) * 256;
        auto covered = [&](int k) { return v + s * static_cast<T>(k) >= 0; };
        if (s == 0) {
            if (v < 0) return false;
            continue;
        }
        // Estimate where the edge crosses the row, then settle it exactly.
        const double t = -static_cast<double>(v) / static_cast<double>(s);
        if (s > 0) {
            // Covered from the first k with v + k s >= 0.
            int k;
            if (!(t > lo)) k = lo;
            else if (t > hi + 1) k = hi + 1;
            else k = static_cast<int>(t);  // within a step; settled below
            while (k > lo && covered(k - 1)) --k;
            while (k <= hi && !covered(k)) ++k;
            lo = k;
        } else {
            // Covered up to the last k with v + k s >= 0.
            int k;
            if (!(t < hi)) k = hi;
            else if (t < lo - 1) k = lo - 1;
            else k = static_cast<int>(t);
            while (k < hi && covered(k + 1)) ++k;
            while (k >= lo && !covered(k)) --k;
            hi = k;
        }
        if (lo > hi) return false;
    }
    xs = x0 + lo;
    xe = x0 + hi;
    return true;
}

// floor(a / b) for b > 0.
inline int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b) < 0 ? q - 1 : q;
}

inline RowWalker::RowWalker(const TriangleSetup& ts, int y, int x0, int x1) : m_ts(ts), m_y(y), m_x0(x0), m_x1(x1) {
    if (ts.m_wide) return;  // each row is found by row_span
    const int64_t px = int64_t{x0} * 256 + 128, py = int64_t{y} * 256 + 128;
    for (int i = 0; i < 3; ++i) {
        const int64_t v = ts.m_ex[i] * px + ts.m_ey[i] * py + ts.m_ec64[i] + ts.m_bias[i];
        const int64_t s = ts.m_ex[i] * 256, d = ts.m_ey[i] * 256;
        if (s == 0) {
            // Row j is covered while v + j d >= 0.
            m_a[i] = INT64_MAX;
            m_lo_off[i] = -kFree;
            m_hi_off[i] = kFree;
            if (d == 0) {
                if (v < 0) m_jhi = -1;
            } else if (d > 0) {
                if (v < 0) m_jlo = std::max(m_jlo, -floor_div(v, d));
            } else {
                m_jhi = std::min(m_jhi, floor_div(v, -d));
            }
            continue;
        }
        const int64_t a = s > 0 ? s : -s;
        m_a[i] = a;
        m_q[i] = floor_div(d, a);
        m_rem[i] = d - m_q[i] * a;
        if (s > 0) {
            // v + k s >= 0 from k = ceil(-v / s) on; going down a row the
            // crossing moves back by q plus the carry.
            m_k[i] = -floor_div(v, a);
            m_r[i] = v + m_k[i] * a;
            m_q[i] = -m_q[i];
            m_dir[i] = -1;
            m_hi_off[i] = kFree;
        } else {
            // v - k a >= 0 up to k = floor(v / a).
            m_k[i] = floor_div(v, a);
            m_r[i] = v - m_k[i] * a;
            m_dir[i] = 1;
            m_lo_off[i] = -kFree;
        }
    }
}

__attribute__((always_inline)) inline bool RowWalker::next(int& xs, int& xe) {
    if (m_ts.m_wide) return m_ts.row_span(m_y++, m_x0, m_x1, xs, xe);
    ++m_y;
    const int64_t j = m_j++;
    int64_t lo = 0, hi = m_x1 - m_x0;
    for (int i = 0; i < 3; ++i) {
        lo = std::max(lo, m_k[i] + m_lo_off[i]);
        hi = std::min(hi, m_k[i] + m_hi_off[i]);
        // Down a row: r + rem < 2 a carries at most one column.
        const int64_t r = m_r[i] + m_rem[i];
        const bool carry = r >= m_a[i];
        m_r[i] = carry ? r - m_a[i] : r;
        m_k[i] += m_q[i] + (carry ? m_dir[i] : 0);
    }
    if (j < m_jlo || j > m_jhi || lo > hi) return false;
    xs = m_x0 + static_cast<int>(lo);
    xe = m_x0 + static_cast<int>(hi);
    return true;
}

// The edges of one walk in locals: NL bounding the first column, NU the
// last, each stepped down a row as next() steps it.
template <int NL, int NU>
struct EdgeRun {
    int64_t k[NL + NU], r[NL + NU], a[NL + NU], rem[NL + NU], q[NL + NU], qc[NL + NU];
};

template <int NL, int NU>
inline int RowWalker::walk_edges(const int* order, int n, int cx0, int cx1, RowSpan* out) {
    constexpr int kN = NL + NU;
    EdgeRun<NL, NU> e;
    for (int m = 0; m < kN; ++m) {
        const int i = order[m];
        e.k[m] = m_k[i];
        e.r[m] = m_r[i];
        e.a[m] = m_a[i];
        e.rem[m] = m_rem[i];
        e.q[m] = m_q[i];
        e.qc[m] = m_q[i] + m_dir[i];  // with a carry
    }
    const int64_t jlo = m_jlo - m_j, jhi = m_jhi - m_j;
    const int64_t clo = std::max(int64_t{0}, int64_t{cx0} - m_x0);
    const int64_t chi = std::min(int64_t{m_x1} - m_x0, int64_t{cx1} - m_x0);
    int count = 0;
    for (int j = 0; j < n; ++j) {
        int64_t lo = clo, hi = chi;
        for (int m = 0; m < NL; ++m) lo = std::max(lo, e.k[m]);
        for (int m = NL; m < kN; ++m) hi = std::min(hi, e.k[m]);
        for (int m = 0; m < kN; ++m) {
            const int64_t t = e.r[m] + e.rem[m];
            const bool carry = t >= e.a[m];
            e.r[m] = carry ? t - e.a[m] : t;
            e.k[m] += carry ? e.qc[m] : e.q[m];
        }
        const bool keep = j >= jlo && j <= jhi && lo <= hi;
        out[count] = RowSpan{m_y + j, m_x0 + static_cast<int>(keep ? lo : 0), m_x0 + static_cast<int>(keep ? hi : 0)};
        count += keep;
    }
    for (int m = 0; m < kN; ++m) {
        m_k[order[m]] = e.k[m];
        m_r[order[m]] = e.r[m];
    }
    m_y += n;
    m_j += n;
    return count;
}

inline int RowWalker::walk(int n, int cx0, int cx1, RowSpan* out) {
    // A triangle's sloped edges are one or two bounding the first column
    // and one or two the last (a horizontal one only bounds the rows).
    int order[3], nl = 0, nu = 0;
    if (!m_ts.m_wide) {
        for (int i = 0; i < 3; ++i)
            if (m_dir[i] < 0) order[nl++] = i;
        for (int i = 0; i < 3; ++i)
            if (m_dir[i] > 0) order[nl + nu++] = i;
    }
    if (nl == 1 && nu == 1) return walk_edges<1, 1>(order, n, cx0, cx1, out);
    if (nl == 1 && nu == 2) return walk_edges<1, 2>(order, n, cx0, cx1, out);
    if (nl == 2 && nu == 1) return walk_edges<2, 1>(order, n, cx0, cx1, out);
    int count = 0;
    for (int j = 0; j < n; ++j) {
        const int y = m_y;
        int xs, xe;
        if (!next(xs, xe)) continue;
        xs = std::max(xs, cx0);
        xe = std::min(xe, cx1);
        if (xs <= xe) out[count++] = RowSpan{y, xs, xe};
    }
    return count;
}

}  // namespace tessel::soft
