// The pre-lit vertex pass of one vertex as the rules give it, each fused
// step through FusedSteps (numbered as the pass computes them: 0..2 the z
// chain, 3..5 x, 6..8 y, 9 the squared depth, 10 w, 11 and 12 the snapped
// x and y), for the draw entries' records and the pre-light's chain entry.
#pragma once

#include <array>

#include "runtime/translated.h"
#include "support/fused_inputs.h"

namespace prelittest {

struct PassRef {
    float x, y, z, w, sx, sy;
};

// m: the model-to-projection words (+324..+368 of the context); eps, k and
// snap: the context's +32, +56 and +72.
inline PassRef pass_ref(tessel::testbed::FusedSteps& s, const float m[12], float eps, float k, float snap,
                        std::array<float, 3> p) {
    PassRef r{};
    r.z = s.fma(p[2], m[8], s.fma(p[1], m[5], s.fma(p[0], m[2], m[11], 0), 1), 2);
    r.x = s.fma(p[2], m[6], s.fma(p[1], m[3], s.fma(p[0], m[0], m[9], 3), 4), 5);
    r.y = s.fma(p[2], m[7], s.fma(p[1], m[4], s.fma(p[0], m[1], m[10], 6), 7), 8);
    const float e = ppc_rsqrte(s.fma(r.z, r.z, eps, 9));
    r.w = s.fnms(r.z, e, k, 10) * e;
    r.sx = s.fma(r.x, r.w, snap, 11) - snap;
    r.sy = s.fma(r.y, r.w, snap, 12) - snap;
    return r;
}

inline PassRef pass_ref(const float m[12], float eps, float k, float snap, std::array<float, 3> p) {
    tessel::testbed::FusedSteps fused;
    return pass_ref(fused, m, eps, k, snap, p);
}

}  // namespace prelittest
