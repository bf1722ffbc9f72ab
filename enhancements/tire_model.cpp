/*
 * Computes a tire's force against slip angle from seven coefficients and searches that curve for
 * its peak, for the angle that reaches a wanted share, and for the best angle up to a limit.
 * tire_curve folds the coefficients into five doubles; slip_curve gives the shape that plain_force
 * and curve_force scale, the latter adding the (1 - c6) cos a factor. The C entry points check
 * coefficients and angles first, because the helpers divide by them unchecked. Bad input yields a
 * NaN force, or a return of 0. Nothing is kept between calls.
 */
#include "enhancements/tire_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessel::enhancements {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kPiSingle = 3.1415927410125732;    // pi as the nearest f32
constexpr double kHalfPiSingle = 1.5707963705062866;
constexpr double kTwoOverPi = 0.6366197723675814;
// Slightly above the true pi / 2, but usable_angle compares strictly, and the next f32 down lies
// below pi / 2, so tan keeps its sign.
constexpr float kRightAngle = 1.5707964f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// c0..c5 finite and above 0 (c6 checked by the caller).
bool positive_coefficients(const TireCoefficients& c) {
    return finite_positive(c.c0) && finite_positive(c.c1) && finite_positive(c.c2) && finite_positive(c.c3) &&
           finite_positive(c.c4) && finite_positive(c.c5);
}

bool usable_angle(float a) { return std::isfinite(a) && std::fabs(a) < kRightAngle; }

// A double too large for f32 becomes NaN here instead of infinity.
float narrow_or_nan(double v) {
    const float f = static_cast<float>(v);
    return std::isfinite(f) ? f : kNaN;
}

// D0 S(D1 h, m) tan a / h, the force without the (1 - c6) cos a factor; 0
// when h is 0. *h_out gets h.
double plain_force(double d0, double d1, double c6_abs, double m, double a, double* h_out = nullptr) {
    const double t = std::tan(a);
    const double h = std::hypot(t, c6_abs);
    if (h_out) *h_out = h;
    if (h == 0.0) return 0.0;
    return d0 * slip_curve(d1 * h, m) * t / h;
}

}  // namespace

bool valid_tire(const TireCoefficients* c) { return c != nullptr && positive_coefficients(*c) && std::isfinite(c->c6); }

// d1 turns the combined slip h into the curve's argument x = d1 h, and d3 is the ratio m. d2 drops
// the sign of c6 while d4 keeps it: c6 = -0.1 gives d2 = 0.1 and d4 = 1.1.
TireCurve tire_curve(const TireCoefficients& c) {
    TireCurve d;
    d.d0 = double(c.c0) * double(c.c2);
    d.d1 = double(c.c4) * kPi * double(c.c1) * double(c.c1) / (double(c.c5) * 2.0 * d.d0);
    d.d2 = std::fabs(double(c.c6));
    d.d3 = double(c.c3) / double(c.c2);
    d.d4 = 1.0 - double(c.c6);
    return d;
}

// Rises from 0 at x = 0 and tends to m for large x. Both branches are the same function and meet
// at x = 1 with 1 / pi + m / 2, about 0.718 for m = 0.8. The second works in 1 / x, so a huge x
// cannot overflow x * x and end as NaN.
double slip_curve(double x, double m) {
    if (x <= 1.0) {
        const double q = 1.0 + x * x;
        return ((m * x * x + 2.0 - m) * 2.0 * x / (q * q) + 2.0 * m * std::atan(x)) / kPi;
    }
    const double y = 1.0 / x;
    const double q = 1.0 + y * y;
    return (((2.0 - m) * y * y + m) * y / (q * q) - m * std::atan(y)) * kTwoOverPi + m;
}

// Has the sign of the derivative of plain_force by tan a, where q = d1 |c6| and x >= q. g is x
// times the derivative of slip_curve; it is zero at x = 1 / sqrt(k), and the r terms account for
// the t / h factor.
double slip_slope(double x, double q, double m) {
    const double r = q / x;
    const double k = 3.0 - 4.0 * m;
    double g;
    if (x <= 1.0) {
        const double s = 1.0 + x * x;
        g = 4.0 * x * (1.0 - k * x * x) / (kPi * s * s * s);
    } else {
        const double y = 1.0 / x;
        const double s = 1.0 + y * y;
        g = 4.0 * y * y * y * (y * y - k) / (kPi * s * s * s);
    }
    return slip_curve(x, m) * r * r + (1.0 - r * r) * g;
}

double curve_force(const TireCurve& d, double tan_a, double cos_a) {
    const double h = std::hypot(tan_a, d.d2);
    // With no slip and c6 = 0 the quotient tan_a / h would be 0 / 0.
    if (h == 0.0) return 0.0;
    return d.d0 * slip_curve(d.d1 * h, d.d3) * tan_a / h * d.d4 * cos_a;
}

double curve_force(const TireCurve& d, double a) { return curve_force(d, std::tan(a), std::cos(a)); }

// Scans 128 even steps up to limit, narrows around the best one, then compares the outcome with
// the force at limit itself. Returns 0 and leaves *result alone when a scanned force is not finite
// or none is above 0.
int32_t cornering_optimum(const TireCurve& d, float limit, const ScanTables* tables, CorneringOptimum* result) {
    // Coarse scan: the first strictly greatest force of 128 steps.
    uint32_t best = 0;
    float best_force = 0.0f;
    for (uint32_t k = 1; k <= 128; ++k) {
        // 0.0078125 is 1 / 128, so step 128 lands on limit. Table entry k - 1 belongs to step k,
        // so the tables must have been built for this same limit.
        const float a = static_cast<float>(k) * limit * 0.0078125f;
        const double f = tables ? curve_force(d, tables->tan_a[k - 1], tables->cos_a[k - 1]) : curve_force(d, a);
        const float fk = static_cast<float>(f);
        if (!std::isfinite(fk)) return 0;
        if (fk > best_force) {
            best = k;
            best_force = fk;
        }
    }
    if (best == 0) return 0;

    // Ternary refinement around the best step.
    float lo = static_cast<float>(best - 1) * limit / 128.0f;
    // The bracket spans one step on either side, held within 0..limit: with limit 0.64 and best 40
    // it runs from 0.195 to 0.205.
    float hi = static_cast<float>(std::min<uint32_t>(best + 1, 128)) * limit / 128.0f;
    // Each round keeps two thirds of the bracket, assuming a single peak inside it. A tie or a
    // non-finite f2 drops the upper part, favouring the smaller angle.
    for (int round = 0; round < 32; ++round) {
        const float t = (hi - lo) / 3.0f;
        const float m1 = lo + t, m2 = hi - t;
        const double f1 = curve_force(d, m1), f2 = curve_force(d, m2);
        if (std::isfinite(f2) && f2 > f1)
            lo = m1;
        else
            hi = m2;
    }
    const float a_star = (lo + hi) / 2.0f;
    const float f_star = narrow_or_nan(curve_force(d, a_star));
    const double f_limit = curve_force(d, limit);
    // The limit wins a tie, and the third field is 1 when it is the answer.
    if (std::isfinite(f_limit) && f_limit >= f_star)
        *result = {limit, static_cast<float>(f_limit), 1};
    else
        *result = {a_star, f_star, 0};
    return 1;
}

}  // namespace tessel::enhancements

using namespace tessel::enhancements;

extern "C" {

// The same curve as plain_force written through u = (x * x - 1) / (x * x + 1), again without the
// (1 - c6) cos a factor. For x = 3, u is 0.8 and the square root 0.6.
float m2_steering_lateral_force(const TireCoefficients* c, float a) {
    if (c == nullptr || !positive_coefficients(*c) || !std::isfinite(c->c6) || !usable_angle(a)) return kNaN;
    const double t = std::tan(double(a));
    const double h = std::hypot(t, double(c->c6));
    if (h == 0.0) return 0.0f;
    const double c0 = c->c0, c1 = c->c1, c2 = c->c2, c3 = c->c3, c4 = c->c4, c5 = c->c5;
    const double x = h / c5 * c4 * kPiSingle * c1 * c1 / (2.0 * c2 * c0);
    // The clamp keeps rounding from pushing u outside the domain of the square root and asin.
    const double u = std::clamp(1.0 - 2.0 / (x * x + 1.0), -1.0, 1.0);
    const double s = std::sqrt(std::max(1.0 - u * u, 0.0)) * u + std::asin(u) + kHalfPiSingle;
    return static_cast<float>((s * c3 / c2 + x * (1.0 - u) * (1.0 - u)) * c0 * c2 / kPiSingle * t / h);
}

// Finds the curve's peak or plateau, the force at limit, and the smallest angle reaching the share
// f of that peak or plateau. The first field of *out is 1 for a peak and 2 for a plateau. A return
// of 1 can still leave target_angle NaN, when no angle up to limit reaches the target.
int32_t m2_steering_analyze_slip(const TireCoefficients* c, float f, float limit, SlipAnalysis* out) {
    if (out == nullptr) return 0;
    *out = {0, kNaN, kNaN, kNaN, kNaN};
    if (c == nullptr || !positive_coefficients(*c) || !std::isfinite(c->c6) || !(c->c6 < 1.0f)) return 0;
    if (!std::isfinite(f) || !(f > 0.0f) || f > 1.0f) return 0;
    if (!std::isfinite(limit) || !(limit > 0.0f) || !(double(limit) < kPi / 2.0)) return 0;

    const double c6_abs = std::fabs(double(c->c6));
    const TireCurve d = tire_curve(*c);
    if (!std::isfinite(d.d1) || !(d.d1 > 0.0)) return 0;
    const double q = d.d1 * c6_abs;
    if (!std::isfinite(q * q)) return 0;
    if (!std::isfinite(c->c0 * c->c3)) return 0;
    const double m = double(c->c3) / double(c->c2);
    const double d0 = double(c->c2) * double(c->c0);
    // The force's value for very large slip, d0 * m = c0 * c3; a peak at least this high replaces
    // it below.
    double plateau = double(c->c3) * double(c->c0);

    // The stationary point of the force along the slip, when the curve has one.
    const double k = 3.0 - 4.0 * m;
    double x_p = std::numeric_limits<double>::quiet_NaN();
    // Only m below 0.75 lets the curve turn down. With c6 = 0 the turning point is exact: m = 0.5
    // gives k = 1 and x_p = 1.
    if (k > 0.0) {
        x_p = 1.0 / std::sqrt(k);
        if (q > 0.0) {
            const double b = 5.0 * k + 3.0 + 4.0 * k * q * q;
            const double disc = b * b - ((3.0 + k) * 2.0 * q * q + 3.0) * 4.0 * k;
            if (!std::isfinite(disc)) return 0;
            const double z = (std::sqrt(std::max(disc, 0.0)) + b) / (2.0 * k);
            x_p = std::numeric_limits<double>::quiet_NaN();
            if (z >= 0.0) {
                // At lo the slope is not negative: at 1 / sqrt(k) its g term vanishes, and at q
                // the ratio r is 1. Bisection therefore needs only a falling slope at hi; without
                // one x_p stays NaN and no peak is reported.
                double hi = std::sqrt(z), lo = std::max(q, 1.0 / std::sqrt(k));
                if (hi > lo && slip_slope(hi, q, m) < 0.0) {
                    for (int i = 0; i < 60; ++i) {
                        const double mid = (hi + lo) * 0.5;
                        if (slip_slope(mid, q, m) > 0.0)
                            lo = mid;
                        else
                            hi = mid;
                    }
                    x_p = (hi + lo) * 0.5;
                }
            }
        }
    }

    bool peak = false, have_a_p = false;
    double a_p = 0.0, f_a_p = 0.0;
    if (std::isfinite(x_p)) {
        const double r = q / x_p;
        // Undoes x = d1 * hypot(tan a, c6): q = 1.2 and x_p = 2 give r = 0.6, a root of 0.8 and
        // tan a = 1.6 / d1.
        a_p = std::atan(std::sqrt(std::max(1.0 - r * r, 0.0)) * x_p / d.d1);
        double h = 0.0;
        f_a_p = plain_force(d0, d.d1, c6_abs, m, a_p, &h);
        if (h != 0.0) {
            have_a_p = true;
            // A stationary point lower than the plateau is not reported as a peak, but a_p still
            // bounds the search below.
            if (f_a_p >= plateau) {
                peak = true;
                plateau = f_a_p;
            }
        }
    }

    const double limit_force = plain_force(d0, d.d1, c6_abs, m, limit);
    const float p32 = static_cast<float>(plateau), l32 = static_cast<float>(limit_force);
    if (!std::isfinite(p32) || !(p32 > 0.0f) || !std::isfinite(l32)) return 0;

    if (peak) {
        *out = {1, static_cast<float>(a_p), p32, kNaN, l32};
        if (f == 1.0f) {
            if (double(limit) >= a_p) out->target_angle = static_cast<float>(a_p);
            return 1;
        }
    } else {
        *out = {2, kNaN, p32, kNaN, l32};
        if (f == 1.0f) return 1;
    }

    // The smallest angle up to the limit whose force reaches the fraction f
    // of the plateau: below a stationary point that reaches it, the force
    // rises all the way there, so the search stops at whichever comes first.
    const double target = double(f) * plateau;
    double x = limit;
    if (have_a_p && f_a_p >= target && a_p < x) x = a_p;
    double h = 0.0;
    const double fx = plain_force(d0, d.d1, c6_abs, m, x, &h);
    if (h == 0.0 || fx < target) return 1;
    double lo = 0.0;
    // The force at lo stays below the target and the force at x reaches it, so x is the end to
    // return. 48 halvings shrink a range under pi / 2 to less than 1e-14.
    for (int i = 0; i < 48; ++i) {
        const double mid = (x + lo) * 0.5;
        double hm = 0.0;
        const double fm = plain_force(d0, d.d1, c6_abs, m, mid, &hm);
        if (hm == 0.0 || fm < target)
            lo = mid;
        else
            x = mid;
    }
    out->target_angle = static_cast<float>(x);
    return 1;
}

float m2_steering_cornering_force(const TireCoefficients* c, float a) {
    // valid_tire rejects a null c before c->c6 is read. From c6 = 1 upward the factor 1 - c6 is no
    // longer positive.
    if (!usable_angle(a) || !valid_tire(c) || c->c6 >= 1.0f) return kNaN;
    return narrow_or_nan(curve_force(tire_curve(*c), double(a)));
}

// *result is set to NaN before the other checks, so a failed call leaves no old numbers in it.
int32_t m2_steering_cornering_optimum(const TireCoefficients* c, float limit, CorneringOptimum* result) {
    if (result == nullptr) return 0;
    *result = {kNaN, kNaN, 0};
    if (!std::isfinite(limit) || !(limit > 0.0f) || limit >= kRightAngle) return 0;
    if (!valid_tire(c) || c->c6 >= 1.0f) return 0;
    return cornering_optimum(tire_curve(*c), limit, nullptr, result);
}

}  // extern "C"
