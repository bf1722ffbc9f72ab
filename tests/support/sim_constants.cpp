#include "support/sim_constants.h"

#include <string>

#include "kernel/os/gk_state.h"

namespace tessel::testbed::sim {
namespace {

struct FloatConstant {
    uint32_t addr;
    float value;
};

struct StringConstant {
    uint32_t addr;
    const char* text;
};

// Sine and cosine table of the scalar kernels (2/pi, the rounding constant
// 1.5 * 2^23 that makes the quadrant count whole, pi/2, then the even and
// odd polynomials' coefficients) and the square-root constants.
constexpr uint32_t kSinTable = 0x180fb8u;
constexpr float kSinValues[11] = {0.63661975f, 12582912.0f, 1.5707964f, 2.48e-5f, -1.3889e-3f, 4.1667e-2f,
                                  -0.5f,       1.0f,        -1.98e-4f,  8.333e-3f, -0.16666667f};

constexpr FloatConstant kFloats[] = {
    {0x13fd48u, kThreshold},
    {0x13fd4cu, kUnit},
    {0x145b78u, kRpmFactor},
    {0x14aa68u, 1.0e-10f},  // normalize's smallest squared length
    {0x14ad00u, 3.0f},      // square-root kernels: K0, Z, K8, K12
    {0x14ad04u, 0.0f},
    {0x14ad08u, 0.5f},
    {0x14ad0cu, 1.0f},
    {0x1451b8u, kZeroValue},
    {0x1451bcu, kCenterWeight},
    {0x1451c0u, kMinHeading},
    {0x1451c4u, kAngleUnit},
    {0x1451c8u, kNoiseFactor},
    {0x1451ccu, kStartLateralValue},
    {0x1451d0u, kHeightMinValue},
    {0x1451d4u, kHeightEdgeValue},
    {0x1451d8u, kDist2EdgeValue},
    // Bumpers, rolling resistance and the car checks.
    {0x13ebacu, 0.0f},    // zero of the sign tests, reset value
    {0x13eba8u, -0.5f},   // deepest depth still a contact
    {0x13ebb0u, -0.125f},  // clamp depth of the spring
    {0x13ebb4u, 0.1f},    // offset of the deep-contact lift
    {0x13eba4u, 1.0f},    // slow sliding speed; upper clamp of the rolling factor
    {0x13ebb8u, 0.5f},    // force scale while moving away from the surface
    {0x13ebbcu, -0.1f},   // rolling-resistance gain per unit of forward speed
    {0x13ebc0u, -1.0f},   // lower clamp of the rolling factor
    {0x13eb9cu, 0.5f},    // bumper contact distance (accept)
    {0x13eba0u, 2.0f},    // bumper largest distance
    {0x13ebc4u, 0.0f},    // up-axis threshold of the upright check
    // Car-to-car collisions.
    {0x148128u, 0.0f},    // footprint height, zero of the tests
    {0x14812cu, 4.0f},    // range factor on the squared radius
    {0x148130u, 0.9f},    // footprint scale of the box
    {0x148134u, 1.0f},    // cache staleness; report force numerator
    {0x148138u, 0.5f},    // half
    // Simple car.
    {0x146be0u, 0.5f},    // half (two wheels to one axle)
    {0x146be4u, 0.5f},    // roll gain
    {0x146be8u, 1.0f},    // K1
    {0x146becu, 0.0f},    // K0
    {0x146bf0u, 4.0f},    // lateral damping factor
    {0x146bf4u, 0.5f},    // contact accept distance per unit of radius
    {0x146bf8u, 4.0f},    // contact largest distance per unit of radius
    {0x146bfcu, -1.0f},   // lowest height of an axle in contact
    {0x146c00u, -1.0f},   // lower clamp of the brake speed factor
};

constexpr StringConstant kStrings[] = {
    {0x13fd50u, "newton.c"},
    {0x13fd5au, "init_newton: no root\n"},
    {0x13fd79u, "universe"},
    {0x145b7cu, "simworld.c"},
    {0x145b87u, "init_simworld: no memory\n"},
    {0x145babu, "init_simcomm: no memory\n"},
    {0x145bcfu, "INIT: no car\n"},
    {0x145be1u, "no mailbox\n"},
    {0x14abb4u, "FATAL: "},
    {0x1451dcu, "%d %d %d %f %f %f %f %f %f"},
    {0x1451f7u, "qmf.c"},
    {0x145202u, "%f %f %f %d %d %d %d %d %d %d"},
    {0x13ec1du, "save.c"},
    {0x13ec24u, "init_bumpers: no memory\n"},
    {0x146c04u, "simple.c"},
    {0x146c0fu, "create_simple_car: no car\n"},
    {0x146c2eu, "no chassis\n"},
    {0x146c44u, "no simple car\n"},
};

// Surface entries of the default table: grip, slide, stiffness, bumper
// friction, surface stiffness, rolling resistance, roughness scale and
// amplitude. Entry 0 is a smooth road, entry 1 the walls.
// Stiffnesses are negative, as the bumper spring's series combination and
// the penalty force along the normal expect.
constexpr float kEntries[2][8] = {{1.0f, 0.9f, 1.0f, 0.6f, -2.0e5f, 0.015f, 0.5f, 0.0f},
                                  {0.5f, 0.4f, 1.0f, 0.3f, -5.0e5f, 0.0f, 0.5f, 0.0f}};

}  // namespace

uint8_t noise_byte(uint32_t i) { return static_cast<uint8_t>((i * 73u + 41u) ^ (i >> 3)); }

// The C library's scanf tables: the float parser's constants and powers of
// ten, the conversion handlers by character and the float-state table.
void plant_scanf_tables(TestGuest& g) {
    gk_ctype_table_layout(g.ctx());
    g.poke_f32(0x175ce0u, 0.0f);
    g.poke_f32(0x175ce4u, 10.0f);
    g.poke_f32(0x175cdcu, 1.0f);
    const float factors[6] = {1e1f, 1e2f, 1e4f, 1e8f, 1e16f, 1e32f};
    for (uint32_t i = 0; i < 6; ++i) g.poke_f32(0x181280u + 4 * i, factors[i]);
    for (uint32_t c = 0; c <= 120; ++c) g.poke32(0x174f2cu + 4 * c, 0x17575cu);
    auto handler = [&](const char* chars, uint32_t at) {
        for (const char* p = chars; *p; ++p) g.poke32(0x174f2cu + 4 * static_cast<uint32_t>(*p), at);
    };
    g.poke32(0x174f2cu, 0x175778u);
    handler("c", 0x175110u);
    handler("diopuxX", 0x1752e8u);
    handler("efgEG", 0x175160u);
    handler("n", 0x1752acu);
    handler("s", 0x1754d4u);
    handler("[", 0x175554u);
    const uint32_t states[7] = {0x1751c4u, 0x1751dcu, 0x1751f8u, 0x1751dcu, 0x175208u, 0x1751c4u, 0x1751dcu};
    for (uint32_t i = 0; i < 7; ++i) g.poke32(0x1751a8u + 4 * i, states[i]);
}

void plant_sim_constants(TestGuest& g) {
    plant_scanf_tables(g);
    for (const FloatConstant& c : kFloats) g.poke_f32(c.addr, c.value);
    for (const StringConstant& s : kStrings) g.poke_string(s.addr, s.text);
    for (uint32_t i = 0; i < 11; ++i) g.poke_f32(kSinTable + 4 * i, kSinValues[i]);
    // The identity matrix of new objects (and of the default start pose).
    for (uint32_t i = 0; i < 9; ++i) g.poke_f32(0x180e38u + 4 * i, i % 4 == 0 ? 1.0f : 0.0f);
    // The simple car's default ground: the origin and the up axis.
    for (uint32_t i = 0; i < 6; ++i) g.poke_f32(0x180e68u + 4 * i, i == 4 ? 1.0f : 0.0f);
    // The default surface table: two entries, the second one the walls.
    g.poke32(kSurfaceTableAddr, 2);
    g.poke32(kSurfaceTableAddr + 4, kSurfaceEntriesAddr);
    g.poke32(kSurfaceTableAddr + 8, 1);
    for (uint32_t e = 0; e < 2; ++e)
        for (uint32_t k = 0; k < 8; ++k) g.poke_f32(kSurfaceEntriesAddr + 32 * e + 4 * k, kEntries[e][k]);
    for (uint32_t k = 0; k < 10; ++k) g.poke_f32(0x145190u + 4 * k, kCoefficients[k]);
    for (uint32_t i = 0; i < 259; ++i) g.poke8(kNoiseTableAddr + i, noise_byte(i));
    // The edge table, indexed by the side bits 0 .. 10.
    const uint32_t edges[11] = {kEdgeNone, kEdgeMinusDu, kEdgePlusDu, kEdgeNone, kEdgeMinusDv, kEdgeNone,
                                kEdgeNone,  kEdgeNone,    kEdgePlusDv, kEdgeNone, kEdgeNone};
    for (uint32_t i = 0; i < 11; ++i) g.poke32(0x144b3cu + 4 * i, edges[i]);
}

void plant_world_values(TestGuest& g) {
    g.poke32(kSubstepsAddr, static_cast<uint32_t>(kImageSubsteps));
    const float gravity[3] = {0.0f, -9.8f, 0.0f};
    for (uint32_t i = 0; i < 3; ++i) g.poke_f32(kWorldVectorAddr + 4 * i, gravity[i]);
    g.poke32(kHeadwindSurfacesAddr, 0xffffffffu);
    g.poke32(kPlayerInputParamAddr, 0);
    g.poke32(kDroneInputParamAddr, 0);
}

}  // namespace tessel::testbed::sim
