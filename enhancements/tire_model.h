// The steering's model of one tire's lateral force: seven coefficients
// taken from the game's tire computation, a normalized force curve of the
// slip, the force at a slip angle, the slip angle of greatest cornering
// force and an analysis of the curve's peak. Pure double-precision
// arithmetic on host values; results are narrowed to f32.
#pragma once

#include <cstdint>

extern "C" {

struct TireCoefficients {
    float c0, c1, c2, c3, c4, c5, c6;
};

struct CorneringOptimum {
    float angle;  // radians
    float force;
    uint32_t at_limit;  // 1 when the best angle is the search limit itself
};

struct SlipAnalysis {
    uint32_t kind;  // 0 none, 1 interior peak found, 2 no interior peak
    float peak_angle;
    float peak_force;
    float target_angle;
    float limit_force;
};

// The force at slip angle a without the (1 - c6) cos a factor; c6 >= 1 is
// allowed. NaN for an unusable set or angle.
float m2_steering_lateral_force(const TireCoefficients* c, float a);
// The peak of the curve, the plateau force and the angle giving the
// fraction f of it, searched up to limit. 0 on failure.
int32_t m2_steering_analyze_slip(const TireCoefficients* c, float f, float limit, SlipAnalysis* out);
// The force at slip angle a with the (1 - c6) cos a factor; NaN for an
// invalid set, c6 >= 1 or an angle at or past a right angle.
float m2_steering_cornering_force(const TireCoefficients* c, float a);
// The slip angle of greatest cornering force in (0, limit]; 0 when none.
int32_t m2_steering_cornering_optimum(const TireCoefficients* c, float limit, CorneringOptimum* result);

}  // extern "C"

namespace tessel::enhancements {

// The curve a valid coefficient set describes.
struct TireCurve {
    double d0;  // force scale c0 c2
    double d1;  // stiffness of the slip
    double d2;  // |c6|
    double d3;  // sliding level m = c3 / c2
    double d4;  // 1 - c6
};

// Present, c0..c5 finite and above 0, c6 finite.
bool valid_tire(const TireCoefficients* c);
TireCurve tire_curve(const TireCoefficients& c);

// The normalized force curve S(x, m), x >= 0: 0 at 0, 1/pi + m/2 at 1,
// tending to m.
double slip_curve(double x, double m);
// The slope term of the peak search.
double slip_slope(double x, double q, double m);
// The force of curve d at slip angle a, from its tangent and cosine.
double curve_force(const TireCurve& d, double tan_a, double cos_a);
double curve_force(const TireCurve& d, double a);

// tan and cos of the 128 coarse-scan angles k/128 of a search limit.
struct ScanTables {
    double tan_a[128];
    double cos_a[128];
};

// Greatest cornering force of curve d in (0, limit]; the tables, when
// given, hold the scan angles of this limit. 0 when the search fails.
int32_t cornering_optimum(const TireCurve& d, float limit, const ScanTables* tables, CorneringOptimum* result);

}  // namespace tessel::enhancements
