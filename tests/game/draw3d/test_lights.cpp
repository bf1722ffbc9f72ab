// The light routines against a model of their arithmetic written from the
// lighting rules with fmaf, bit for bit, and the per-pod light set-up
// through the real pod loop.
#include <algorithm>
#include <cmath>

#include "runtime/translated.h"
#include "support/fused_inputs.h"
#include "support/isolated_scenario.h"
#include "tests/game/draw3d/draw3d_fixture.h"

using namespace draw3dtest;
using tessel::testbed::each_step_shows;
using tessel::testbed::FusedModel;
using tessel::testbed::pick_inputs;
using tessel::testbed::FusedSteps;
using tessel::testbed::hidden_steps;
using tessel::testbed::pick_near;

namespace {

constexpr uint32_t kDir = 0x15180c, kDirSpec = 0x1518b0, kDirSpecTex = 0x151b54, kEnv = 0x151d6c, kFogL = 0x152080,
                   kFogTrans = 0x1520cc, kPoint = 0x152128, kSoftSpot = 0x1523a4;
constexpr uint32_t kCapture = 0x16fa00;

float fm(float a, float b, float c) { return std::fmaf(a, b, c); }
// The negated fused multiply-subtract: a NaN result keeps its sign.
float fnms(float a, float b, float c) {
    const float r = std::fmaf(a, b, -c);
    return r != r ? r : -r;
}
float sel(float x, float a, float b) { return x >= 0.0f ? a : b; }
float rsq(float x) { return ppc_rsqrte(x); }

struct V3 {
    float x, y, z;
};
float dot(V3 a, V3 b) { return fm(a.z, b.z, fm(a.y, b.y, a.x * b.x)); }
V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// One vertex of a pair as the light routines see it.
struct Vx {
    V3 p, n;
    float z;
    float acc[4];
    float u, v;  // environment u, v (f2/f3, f4/f5); u is also the fifth accumulator
};

// The context words the lights read.
struct Ks {
    float k32, k36, k40, k44, k48, k52, k56, k60, k76, k80, k84, k88, k208;
    V3 eye;
};

void add(Vx& v, float f, V3 c) {
    v.acc[0] = fm(f, c.x, v.acc[0]);
    v.acc[1] = fm(f, c.y, v.acc[1]);
    v.acc[2] = fm(f, c.z, v.acc[2]);
}

// ---- the model, per the lighting rules ----------------------------------------------
void m_dir(const Ks& k, Vx& v, V3 l, V3 d) {
    const float dd = dot(l, v.n);
    add(v, sel(-dd, -dd, k.k36), d);
}

void m_dirspec(const Ks& k, Vx& a, Vx& b, V3 l, V3 s, V3 d, bool tex) {
    struct H {
        float id, s;
        V3 v;
    } h[2];
    Vx* vs[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        const V3 n = vs[i]->n;
        const float nn = -dot(n, l);
        const float m = nn * k.k56;
        const V3 r{fm(n.x, m, l.x), fm(n.y, m, l.y), fm(n.z, m, l.z)};
        h[i].v = sub(vs[i]->p, k.eye);
        h[i].s = -fm(r.z, h[i].v.z, fm(h[i].v.y, r.y, r.x * h[i].v.x));
        h[i].id = sel(nn, nn, k.k36);
    }
    const bool skip = !(h[0].s > k.k36) && h[1].s < k.k36;
    for (int i = 0; i < 2; ++i) {
        if (!skip) {
            const float ss = sel(h[i].s, h[i].s, k.k36);
            const V3 w = h[i].v;
            const float q = fm(w.z, w.z, fm(w.y, w.y, fm(w.x, w.x, k.k32)));
            const float y = rsq(q);
            const float u = fnms(y * y, q, k.k60);
            const float c = ((u * y) * k.k44) * ss;
            const float hh = fm(c, k.k208, c);
            const float e = k.k208 - hh;
            const float r = rsq(fm(e, e, k.k32));
            if (tex) {
                float& f = vs[i]->acc[3];
                f = fm(r, c, f);
                f = sel(f - k.k52, k.k52, f);
            } else {
                add(*vs[i], r * c, s);
            }
        }
        add(*vs[i], h[i].id, d);
    }
}

// The positional lights' common start: d = Q - P and a = d . N per vertex;
// false when the pair's skip test skips the light.
bool m_reaches(const Ks& k, Vx* const vs[2], V3 q, V3 dv[2], float aa[2]) {
    for (int i = 0; i < 2; ++i) {
        dv[i] = sub(q, vs[i]->p);
        aa[i] = dot(dv[i], vs[i]->n);
    }
    return !(!(aa[0] > k.k36) && aa[1] < k.k36);
}

void m_point(const Ks& k, Vx& a, Vx& b, V3 q, float kk, V3 d) {
    Vx* const vs[2] = {&a, &b};
    V3 dv[2];
    float aa[2];
    if (!m_reaches(k, vs, q, dv, aa)) return;
    for (int i = 0; i < 2; ++i) {
        const V3 w = dv[i];
        const float qq = fm(w.z, w.z, fm(w.y, w.y, fm(w.x, w.x, k.k32)));
        const float y = rsq(qq), ww = rsq(qq * qq);
        const float inv = (y * fnms(y * y, qq, k.k60)) * k.k44;
        const float w2 = ww * fnms(qq, ww, k.k56);
        float cs = inv * aa[i];
        cs = sel(cs, cs, k.k36);
        float att = w2 * kk;
        att = sel(att - k.k52, k.k52, att);
        add(*vs[i], att * cs, d);
    }
}

void m_spot(const Ks& k, Vx& a, Vx& b, V3 q, V3 axis, float kk, float t, float g, V3 d) {
    Vx* const vs[2] = {&a, &b};
    V3 dv[2];
    float aa[2];
    if (!m_reaches(k, vs, q, dv, aa)) return;
    for (int i = 0; i < 2; ++i) {
        const V3 w = dv[i];
        const float gg = -dot(w, axis);
        const float qq = fm(w.z, w.z, fm(w.y, w.y, w.x * w.x));
        const float y = rsq(qq), ww = rsq(fm(qq, qq, k.k32));
        const float inv = (y * fnms(y * y, qq, k.k60)) * k.k44;
        const float w2 = ww * fnms(qq, ww, k.k56);
        float cs = aa[i] * inv;
        float cone = fm(gg, inv, -t);
        float att = w2 * kk;
        cone = sel(cone, cone, k.k36);
        cs = sel(cs, cs, k.k36);
        cone = cone * g;
        att = sel(att - k.k52, k.k52, att);
        cone = sel(cone - k.k52, k.k52, cone);
        add(*vs[i], (att * cs) * cone, d);
    }
}

void m_fog(const Ks& k, float z, float& acc, float fs, float fo) {
    float f = fm(z, fs, -fo);
    f = sel(f, f, k.k36);
    acc = acc - f;
    acc = sel(acc, acc, k.k36);
}

// The condition bits of a float compare: less, greater, equal, unordered.
uint32_t cmp_bits(float a, float b) {
    if (a != a || b != b) return 1;
    return a < b ? 8 : a > b ? 4 : 2;
}

// The three compares the environment light leaves in the condition register
// for one vertex: the polynomial against the floor, |x| against |z|, and
// the deciding component against the floor.
struct EnvCompares {
    uint32_t poly, xz, deciding;
};

EnvCompares m_env(const Ks& k, Vx& v, const float rows[9]) {
    const V3 w0 = sub(k.eye, v.p);
    const float q = fm(w0.z, w0.z, fm(w0.y, w0.y, fm(w0.x, w0.x, k.k32)));
    const float y = rsq(q);
    const float inv = (fnms(y * y, q, k.k60) * y) * k.k44;
    const V3 vn{w0.x * inv, w0.y * inv, w0.z * inv};
    const float m = dot(vn, v.n) * k.k56;
    const V3 r{fm(v.n.x, m, -vn.x), fm(v.n.y, m, -vn.y), fm(v.n.z, m, -vn.z)};
    const V3 w{fm(r.z, rows[6], fm(r.y, rows[3], r.x * rows[0])), fm(r.z, rows[7], fm(r.y, rows[4], r.x * rows[1])),
               fm(r.z, rows[8], fm(r.y, rows[5], r.x * rows[2]))};
    v.v = fnms(w.y, k.k44, k.k44);
    const float h = fm(w.z, w.z, fm(w.x, w.x, k.k32));
    const float yh = rsq(h);
    const float ih = (fnms(yh * yh, h, k.k60) * yh) * k.k44;
    const bool by_z = std::fabs(w.x) < std::fabs(w.z);
    const float s = by_z ? ih * w.x : ih * w.z;
    const float s2 = s * s, s3 = s * s2, s5 = s2 * s3, s7 = s2 * s5;
    const float p = fm(s7, k.k88, fm(s5, k.k84, fm(s3, k.k80, s * k.k76)));
    if (!by_z)
        v.u = w.x < k.k36 ? p + k.k48 : k.k40 - p;
    else if (w.z < k.k36)
        v.u = k.k44 - p;
    else
        v.u = p < k.k36 ? p + k.k52 : p;
    return {cmp_bits(p, k.k36), cmp_bits(std::fabs(w.x), std::fabs(w.z)), cmp_bits(by_z ? w.z : w.x, k.k36)};
}

// The condition register after the environment light of vertices A and B:
// A's compares in fields 0, 2, 4, B's in 1, 3, 5, fields 6 and 7 as given.
uint32_t env_cr(EnvCompares a, EnvCompares b, uint32_t low) {
    const uint32_t f[6] = {a.poly, b.poly, a.xz, b.xz, a.deciding, b.deciding};
    uint32_t cr = low & 0xff;
    for (uint32_t i = 0; i < 6; ++i) cr |= f[i] << (28 - 4 * i);
    return cr;
}

// ---- the bed --------------------------------------------------------------------------

class MercLights : public Draw3dBed {
protected:
    void SetUp() override {
        Draw3dBed::SetUp();
        for (uint32_t k = 0; k < 3; ++k) g().poke_f32(mc + 236 + 4 * k, eye[k]);
        g().poke_f32(mc + 208, 7.5f);
        bed.fake(kCapture, [this](PPCContext* c) {
            seen = *c;
            ++captures;
        });
    }

    Ks ks() {
        auto k = [&](uint32_t off) { return g().peek_f32(mc + off); };
        return {k(32), k(36), k(40), k(44), k(48), k(52), k(56), k(60), k(76), k(80), k(84), k(88), k(208),
                {eye[0], eye[1], eye[2]}};
    }

    // Writes the chain (each record: routine, then its words) closed by the
    // capture stub, loads the pair and walks it; returns what reached the end.
    void walk(const std::vector<std::vector<float>>& recs, const std::vector<uint32_t>& routines, const Vx& a,
              const Vx& b) {
        uint32_t at = mc + 508;
        for (size_t i = 0; i < recs.size(); ++i) {
            g().poke32(at, routines[i]);
            at += 4;
            for (float f : recs[i]) {
                g().poke_f32(at, f);
                at += 4;
            }
        }
        g().poke32(at, kCapture);
        PPCContext& c = *bed.ctx();
        const float* pa = &a.p.x;
        const float* pb = &b.p.x;
        for (int i = 0; i < 3; ++i) {
            c.f[12 + i] = pa[i];
            c.f[15 + i] = (&a.n.x)[i];
            c.f[19 + i] = pb[i];
            c.f[22 + i] = (&b.n.x)[i];
        }
        c.f[18] = a.z;
        c.f[25] = b.z;
        c.f[26] = a.acc[0], c.f[27] = a.acc[1], c.f[28] = a.acc[2], c.f[29] = a.acc[3];
        c.f[30] = b.acc[0], c.f[31] = b.acc[1], c.f[0] = b.acc[2], c.f[1] = b.acc[3];
        c.f[2] = a.u, c.f[3] = a.v, c.f[4] = b.u, c.f[5] = b.v;
        c.r[4] = mc;
        c.r[13] = mc + 508;
        c.r[21] = g().peek32(mc + 508);
        c.lr = c.r[21];
        c.cr = 0x000000a5;
        entry = c;
        captures = 0;
        bed.run(c.r[21]);
        ASSERT_EQ(captures, 1);
        for (int i = 12; i <= 25; ++i) EXPECT_EQ(bits(seen.f[i]), bits(entry.f[i])) << "f" << i << " kept";
        EXPECT_EQ(seen.r[4], mc);
        EXPECT_EQ(seen.cr & 0xff, 0xa5u) << "cr6 and cr7 kept";
        EXPECT_EQ(seen.r[13], at);
        EXPECT_EQ(seen.r[21], kCapture);
    }

    static uint32_t bits(float f) { return tessel::bits_from_f32(f); }
    void expect_vertex(const Vx& m, int which, bool env = false) {
        const int acc[2][4] = {{26, 27, 28, 29}, {30, 31, 0, 1}};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(seen.f[acc[which][i]]), bits(m.acc[i])) << "vertex " << which << " acc " << i;
        if (env) {
            EXPECT_EQ(bits(seen.f[which ? 4 : 2]), bits(m.u)) << "vertex " << which << " u";
            EXPECT_EQ(bits(seen.f[which ? 5 : 3]), bits(m.v)) << "vertex " << which << " v";
        }
    }

    float eye[3] = {0.3f, 2.1f, -1.7f};
    PPCContext seen{}, entry{};
    int captures = 0;
};

Vx vx(V3 p, V3 n, float z) { return {p, n, z, {0.11f, 0.22f, 0.33f, 0.7f}, 0.125f, 0.375f}; }

// Every light kind in one chain over a table of pairs that reach each
// kind's edges; the model runs the same lights in the same order.
TEST_F(MercLights, ChainMatchesTheModel) {
    const V3 l{0.3f, -0.8f, 0.52f}, dcol{0.9f, 0.45f, 0.2f}, scol{0.6f, 0.7f, 0.8f};
    const V3 q{1.5f, 2.5f, -0.5f}, axis{-0.2f, -0.9f, 0.3f};
    const float kp = 3.7f, kspot = 2.2f, t = 0.4f, gain = 3.0f, fs = 0.01f, fo = 0.2f;
    const float rows[9] = {0.8f, 0.0f, -0.6f, 0.0f, 1.0f, 0.0f, 0.6f, 0.0f, 0.8f};
    struct Pair {
        const char* what;
        Vx a, b;
    };
    const Pair pairs[] = {
        {"general", vx({0.1f, 0.2f, 0.3f}, {0.1f, 0.99f, 0.05f}, 12.5f), vx({-0.4f, 0.1f, 0.7f}, {-0.3f, 0.9f, 0.3f}, 30.1f)},
        {"normal perpendicular to L (d = +0, -0)", vx({0, 0, 0}, {0.8f, 0.0f, -0.6f} /* .L = 0 */, 5),
         vx({0, 1, 0}, {-0.8f, -0.0f, 0.6f}, 5)},
        {"faces away from everything", vx({0, 0, 0}, {-0.3f, 0.8f, -0.52f}, 5), vx({1, 1, 1}, {-0.3f, 0.8f, -0.52f}, 500)},
        {"vertex at the point light", vx(q, {0, 1, 0}, 8), vx({0, 0, 0}, {0.6f, 0.8f, 0}, 8)},
        {"very near light, cap", vx({1.5f, 2.45f, -0.5f}, {0, 1, 0}, 2), vx({1.5f, 2.4f, -0.5f}, {0, 1, 0}, 2)},
        {"reflection straight up", vx({0.3f, 0.0f, -1.7f}, {0, 1, 0}, 4), vx({0.3f, 5.0f, -1.7f}, {0, -1, 0}, 4)},
        {"|x| = |z|", vx({-0.7f, 0.1f, -2.7f}, {0, 0, 1}, 3), vx({1.3f, 0.1f, -0.7f}, {1, 0, 0}, 3)},
    };
    for (float k32 : {draw_constants::kSpecFloor, 0.0f})
        for (const Pair& p : pairs) {
            SCOPED_TRACE(p.what);
            SCOPED_TRACE(k32);
            g().poke_f32(mc + 32, k32);
            walk({{l.x, l.y, l.z, dcol.x, dcol.y, dcol.z},
                  {l.x, l.y, l.z, scol.x, scol.y, scol.z, dcol.x, dcol.y, dcol.z},
                  {l.x, l.y, l.z, dcol.x, dcol.y, dcol.z},
                  {q.x, q.y, q.z, kp, dcol.x, dcol.y, dcol.z},
                  {q.x, q.y, q.z, axis.x, axis.y, axis.z, kspot, t, gain, scol.x, scol.y, scol.z},
                  {fs, fo},
                  {rows[0], rows[1], rows[2], rows[3], rows[4], rows[5], rows[6], rows[7], rows[8]}},
                 {kDir, kDirSpec, kDirSpecTex, kPoint, kSoftSpot, kFogL, kEnv}, p.a, p.b);
            const Ks k = ks();
            Vx a = p.a, b = p.b;
            m_dir(k, a, l, dcol);
            m_dir(k, b, l, dcol);
            m_dirspec(k, a, b, l, scol, dcol, false);
            m_dirspec(k, a, b, l, scol, dcol, true);
            m_point(k, a, b, q, kp, dcol);
            m_spot(k, a, b, q, axis, kspot, t, gain, scol);
            m_fog(k, a.z, a.acc[3], fs, fo);
            m_fog(k, b.z, b.acc[3], fs, fo);
            const EnvCompares ca = m_env(k, a, rows), cb = m_env(k, b, rows);
            expect_vertex(a, 0, true);
            expect_vertex(b, 1, true);
            EXPECT_EQ(seen.cr, env_cr(ca, cb, 0xa5)) << std::hex << seen.cr;
        }
}

// The environment light's u when z decides (|x| < |z|): z below the floor
// gives the far side's k44 - poly, z on the floor the near side. A vertex
// at the origin with no normal, seen from straight above, reflects to
// (0, 0, -1 / |E|) through a row set that keeps z alone.
TEST_F(MercLights, EnvironmentUOnTheFloorTakesTheNearSide) {
    const float rows[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    eye[0] = 0, eye[1] = 0, eye[2] = 1.0f;
    for (uint32_t k = 0; k < 3; ++k) g().poke_f32(mc + 236 + 4 * k, eye[k]);
    g().poke_f32(mc + 32, 0.0f);
    g().poke_f32(mc + 44, 1.0f);
    g().poke_f32(mc + 60, 2.0f);
    const Ks k0 = ks();
    const float q = eye[2] * eye[2], y = rsq(q);
    const float wz = -(eye[2] * ((fnms(y * y, q, k0.k60) * y) * k0.k44));
    ASSERT_LT(wz, 0.0f);
    const Vx a0 = vx({0, 0, 0}, {0, 0, 0}, 1);
    for (const float floor : {wz, std::nextafter(wz, 1.0f)}) {
        SCOPED_TRACE(floor);
        g().poke_f32(mc + 36, floor);
        walk({std::vector<float>(rows, rows + 9)}, {kEnv}, a0, a0);
        Vx a = a0, b = a0;
        const EnvCompares ca = m_env(ks(), a, rows), cb = m_env(ks(), b, rows);
        expect_vertex(a, 0, true);
        expect_vertex(b, 1, true);
        EXPECT_EQ(seen.f[2], floor == wz ? 0.0f : 1.0f) << "poly is 0 at s = 0";
        // z decides, and on the floor it compares equal.
        EXPECT_EQ(ca.xz, 8u);
        EXPECT_EQ(ca.deciding, floor == wz ? 2u : 8u);
        EXPECT_EQ(seen.cr, env_cr(ca, cb, 0xa5)) << std::hex << seen.cr;
    }
}

// Point and soft-spot attenuation stop at the colour ceiling: with the
// Newton constants of a true inverse length and reciprocal, a vertex right
// under the light gets the ceiling's worth, one just past the distance
// where intensity / d^2 meets the ceiling gets its own; a strong gain caps
// the cone factor the same way.
TEST_F(MercLights, PositionalAttenuationStopsAtTheCeiling) {
    g().poke_f32(mc + 32, 0.0f);
    g().poke_f32(mc + 44, 0.5f);
    g().poke_f32(mc + 56, 2.0f);
    g().poke_f32(mc + 60, 3.0f);
    const V3 q{1.0f, 4.0f, -2.0f}, axis{0, -1, 0}, dcol{0.5f, 0.25f, 1.0f};
    const float kp = 3.7f, t = 0.4f;
    auto under = [&](float r) { return vx({q.x, q.y - r, q.z}, {0, 1, 0}, 1); };
    const float ceiling = draw_constants::kColourCeiling;
    struct Case {
        float ra, rb, gain;
        bool capped_a;
    } cases[] = {{0.05f, 0.5f, 3.0f, true}, {0.119f, 0.122f, 3.0f, true}, {0.125f, 2.0f, 1000.0f, false}};
    for (const Case& c : cases)
        for (const bool spot : {false, true}) {
            SCOPED_TRACE(testing::Message() << (spot ? "spot " : "point ") << c.ra << " " << c.rb);
            const Vx a0 = under(c.ra), b0 = under(c.rb);
            if (spot)
                walk({{q.x, q.y, q.z, axis.x, axis.y, axis.z, kp, t, c.gain, dcol.x, dcol.y, dcol.z}}, {kSoftSpot}, a0, b0);
            else
                walk({{q.x, q.y, q.z, kp, dcol.x, dcol.y, dcol.z}}, {kPoint}, a0, b0);
            Vx a = a0, b = b0;
            if (spot)
                m_spot(ks(), a, b, q, axis, kp, t, c.gain, dcol);
            else
                m_point(ks(), a, b, q, kp, dcol);
            expect_vertex(a, 0);
            expect_vertex(b, 1);
            // The blue channel gains the light's factor itself (colour 1).
            const float fa = seen.f[28] - a0.acc[2], fb = seen.f[0] - b0.acc[2];
            const float cone = spot ? std::min((1.0f - t) * c.gain, ceiling) : 1.0f;
            EXPECT_GT(fb, 0.0f);
            if (c.capped_a)
                EXPECT_NEAR(fa, ceiling * cone, 0.02f * ceiling * cone);
            else
                EXPECT_NEAR(fa, kp / (c.ra * c.ra) * cone, 0.02f * kp / (c.ra * c.ra) * cone);
        }
}

// The specular pair skip test: A at exactly the floor with B below skips the
// highlight for both; A above the floor runs both. Diffuse runs either way.
TEST_F(MercLights, SpecularSkipAndFogOrder) {
    const V3 l{0.0f, -1.0f, 0.0f}, s{10, 20, 30}, d{1, 2, 3};
    // s = -(R . V): R = (0, 0.5, 0) for N = (0, 1, 0); V = P - E.
    const Vx at_floor = vx({eye[0] + 1, eye[1], eye[2]}, {0, 1, 0}, 1);  // s = 0
    const Vx below = vx({eye[0], eye[1] + 1, eye[2]}, {0, 1, 0}, 1);     // s < 0
    const Vx above = vx({eye[0], eye[1] - 1, eye[2]}, {0, 1, 0}, 1);     // s > 0
    for (auto [a0, b0, runs] : {std::tuple{at_floor, below, false}, {above, below, true}, {below, above, true}}) {
        walk({{l.x, l.y, l.z, s.x, s.y, s.z, d.x, d.y, d.z}}, {kDirSpec}, a0, b0);
        // The skip test's compares go to cr0 and cr1 only.
        EXPECT_EQ(seen.cr & 0x00ffffffu, 0xa5u) << "cr2..cr7 kept";
        Vx a = a0, b = b0;
        m_dirspec(ks(), a, b, l, s, d, false);
        expect_vertex(a, 0);
        expect_vertex(b, 1);
        // Both normals face against L (diffuse intensity 1): without the
        // highlight red is the diffuse term alone.
        const bool highlight = seen.f[26] != fm(1.0f, d.x, a0.acc[0]) || seen.f[30] != fm(1.0f, d.x, b0.acc[0]);
        EXPECT_EQ(highlight, runs);
    }
    // Fog before and after DirSpecTex: the later light's clamp acts last.
    const Vx fa = vx({0, 0, 0}, {0, 1, 0}, 90), fb = vx({0, 0, 0}, {0, 1, 0}, 90);
    const std::vector<float> fog{0.01f, 0.2f}, tex{0, -1, 0, 1, 1, 1};
    walk({fog, tex}, {kFogL, kDirSpecTex}, fa, fb);
    const float fog_first = seen.f[29];
    {
        Vx a = fa, b = fb;
        m_fog(ks(), a.z, a.acc[3], 0.01f, 0.2f);
        m_fog(ks(), b.z, b.acc[3], 0.01f, 0.2f);
        m_dirspec(ks(), a, b, {0, -1, 0}, {}, {1, 1, 1}, true);
        expect_vertex(a, 0);
    }
    walk({tex, fog}, {kDirSpecTex, kFogL}, fa, fb);
    EXPECT_NE(bits(fog_first), bits(seen.f[29]));
    Vx a = fa, b = fb;
    m_dirspec(ks(), a, b, {0, -1, 0}, {}, {1, 1, 1}, true);
    m_fog(ks(), a.z, a.acc[3], 0.01f, 0.2f);
    expect_vertex(a, 0);
    // FogTrans lowers the fifth accumulators only.
    walk({fog}, {kFogTrans}, fa, fb);
    float fifth = fa.u;
    m_fog(ks(), fa.z, fifth, 0.01f, 0.2f);
    EXPECT_EQ(bits(seen.f[2]), bits(fifth));
    EXPECT_EQ(bits(seen.f[29]), bits(fa.acc[3]));
}

// The textured highlight adds onto the fourth accumulator and clamps it at
// the colour ceiling: a vertex already past the ceiling ends on it, one
// below keeps its sum.
TEST_F(MercLights, TexturedHighlightStopsAtTheCeiling) {
    const V3 l{0.0f, -1.0f, 0.0f};
    Vx a = vx({eye[0], eye[1] - 1, eye[2]}, {0, 1, 0}, 1), b = a;  // s > 0: the highlight runs
    a.acc[3] = 300.0f;
    b.acc[3] = 100.0f;
    walk({{l.x, l.y, l.z, 1, 1, 1}}, {kDirSpecTex}, a, b);
    Vx ma = a, mb = b;
    m_dirspec(ks(), ma, mb, l, {}, {1, 1, 1}, true);
    expect_vertex(ma, 0);
    expect_vertex(mb, 1);
    EXPECT_EQ(seen.f[29], draw_constants::kColourCeiling);
    EXPECT_LT(seen.f[1], draw_constants::kColourCeiling);
}

// The directional light's colour accumulation and the fog are single fused
// steps: inputs for which each, rounded apart, changes the accumulators.
TEST_F(MercLights, ColourAndFogStepsAreFused) {
    const V3 l{0.3f, -0.8f, 0.52f}, dcol{0.9f, 0.45f, 0.2f};
    const float floor = ks().k36;
    // Vertex A's accumulators after the light with normal (nx, 0.99, 0.05):
    // steps 0 and 1 the dot product, 2..4 red, green and blue.
    auto lit = [&](float nx) {
        return [=](FusedSteps& fs) {
            const V3 n{nx, 0.99f, 0.05f};
            const float dd = fs.fma(n.z, l.z, fs.fma(n.y, l.y, n.x * l.x, 0), 1);
            const float i = sel(-dd, -dd, floor);
            return std::vector<float>{fs.fma(i, dcol.x, 0.11f, 2), fs.fma(i, dcol.y, 0.22f, 3),
                                      fs.fma(i, dcol.z, 0.33f, 4)};
        };
    };
    const auto nx = pick_near(0.1f, [&](float v) {
        const std::vector<int> hidden = hidden_steps(lit(v));
        return std::all_of(hidden.begin(), hidden.end(), [](int step) { return step < 2; });
    });
    ASSERT_TRUE(nx.has_value());
    const Vx a = vx({0.1f, 0.2f, 0.3f}, {*nx, 0.99f, 0.05f}, 12.5f);
    walk({{l.x, l.y, l.z, dcol.x, dcol.y, dcol.z}}, {kDir}, a, a);
    FusedSteps fused;
    const std::vector<float> rgb = lit(*nx)(fused);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(seen.f[26 + i]), bits(rgb[i])) << "channel " << i;

    // Fog: f = depth x scale - offset, then the fourth accumulator lowered.
    const float fs = 0.01f, fo = 0.2f;
    auto fogged = [&](float z) {
        return [=](FusedSteps& steps) {
            float f = steps.fma(z, fs, -fo);
            f = sel(f, f, floor);
            const float acc = 0.7f - f;
            return std::vector<float>{sel(acc, acc, floor)};
        };
    };
    const auto z = pick_near(37.3f, [&](float v) { return each_step_shows(fogged(v)); });
    ASSERT_TRUE(z.has_value());
    const Vx fa = vx({0, 0, 0}, {0, 1, 0}, *z);
    walk({{fs, fo}}, {kFogL}, fa, fa);
    FusedSteps fused_fog;
    const float want = fogged(*z)(fused_fog)[0];
    EXPECT_EQ(bits(seen.f[29]), bits(want));
    EXPECT_EQ(bits(seen.f[1]), bits(want));
}

// The positional lights' pair skip test against a raised floor (k36 = 0.25):
// A must lie strictly above the floor or B not below it, else neither
// vertex receives anything; a floor of 0 would not tell the floor from 0.
TEST_F(MercLights, PositionalSkipAtARaisedFloor) {
    g().poke_f32(mc + 36, 0.25f);
    const V3 q{0.5f, 1.0f, -0.25f}, axis{0.0f, -1.0f, 0.0f}, d{0.9f, 0.45f, 0.2f};
    // With N = (0, 1, 0) the facing term a is Q.y - P.y exactly.
    auto at = [&](float a, float x) { return vx({x, q.y - a, 0.0f}, {0, 1, 0}, 4 + x); };
    struct Case {
        const char* what;
        float a, b;
        bool runs;
    } cases[] = {
        {"A exactly at the floor, B below", 0.25f, -0.5f, false},
        {"A between 0 and the floor, B below", 0.125f, -0.5f, false},
        {"A above the floor", 0.5f, -0.5f, true},
        {"B exactly at the floor", -0.5f, 0.25f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Vx a0 = at(c.a, 0.0f), b0 = at(c.b, 1.0f);
        for (uint32_t routine : {kPoint, kSoftSpot}) {
            SCOPED_TRACE(routine == kPoint ? "point" : "soft spot");
            Vx a = a0, b = b0;
            for (uint32_t w = 248; w <= 256; w += 4) g().poke32(mc + w, 0x77777777);
            if (routine == kPoint) {
                walk({{q.x, q.y, q.z, 3.7f, d.x, d.y, d.z}}, {kPoint}, a0, b0);
                m_point(ks(), a, b, q, 3.7f, d);
            } else {
                walk({{q.x, q.y, q.z, axis.x, axis.y, axis.z, 2.2f, 0.4f, 3.0f, d.x, d.y, d.z}}, {kSoftSpot}, a0, b0);
                m_spot(ks(), a, b, q, axis, 2.2f, 0.4f, 3.0f, d);
            }
            expect_vertex(a, 0);
            expect_vertex(b, 1);
            EXPECT_EQ(bits(seen.f[26]) != bits(a0.acc[0]), c.runs);
            EXPECT_EQ(bits(seen.f[30]) != bits(b0.acc[0]), c.runs);
            // The skip test's compares stay in cr0 (A) and cr1 (B); cr2..cr7 kept.
            EXPECT_EQ(seen.cr, (cmp_bits(c.a, 0.25f) << 28 | cmp_bits(c.b, 0.25f) << 24 | 0xa5u)) << std::hex << seen.cr;
            // The routine's scratch words: A's depth, B's depth, A's normal x.
            EXPECT_EQ(g().peek32(mc + 248), bits(a0.z));
            EXPECT_EQ(g().peek32(mc + 252), bits(b0.z));
            EXPECT_EQ(g().peek32(mc + 256), bits(a0.n.x));
        }
    }
}

// A soft spot so near that its attenuation passes the colour ceiling
// (without the squared-distance bias) lights with the ceiling, not with the
// attenuation; the vertex farther off stays under it.
TEST_F(MercLights, ANearSoftSpotCapsItsAttenuation) {
    g().poke_f32(mc + 32, 0.0f);
    g().poke_f32(mc + 60, 3.0f);  // Newton constants refining 1 / sqrt(q) and 1 / q
    g().poke_f32(mc + 56, 2.0f);
    const V3 q{1.5f, 2.5f, -0.5f}, axis{0, -1, 0}, col{0.6f, 0.7f, 0.8f};
    const Vx a0 = vx({1.5f, 2.45f, -0.5f}, {0, 1, 0}, 2), b0 = vx({1.5f, 2.4f, -0.5f}, {0, 1, 0}, 2);
    walk({{q.x, q.y, q.z, axis.x, axis.y, axis.z, 2.2f, 0.4f, 3.0f, col.x, col.y, col.z}}, {kSoftSpot}, a0, b0);
    Vx a = a0, b = b0;
    m_spot(ks(), a, b, q, axis, 2.2f, 0.4f, 3.0f, col);
    expect_vertex(a, 0);
    expect_vertex(b, 1);
    EXPECT_NEAR(a.acc[0] - a0.acc[0], 255.0f * 1.8f * col.x, 0.5f);
}

// The positional lights' own fused steps (the squared distance, the
// attenuation's Newton step and the spot's cone term), each on inputs that
// show it: the vertex and the light moved until rounding any one step apart
// changes the colour the pair receives. Three steps round alike either way
// on nearly all inputs and are left unnumbered: the tiny bias added to a
// square, and the inverse length's Newton step, whose product of a correctly
// rounded estimate is within an ulp of 1.
TEST_F(MercLights, PositionalStepsAreFused) {
    const V3 axis{-0.2f, -0.9f, 0.3f}, d{0.9f, 0.45f, 0.2f}, n{0.1f, 0.99f, 0.05f};
    const float kp = 3.7f, kspot = 2.2f, t = 0.4f, gain = 3.0f;
    // Newton constants that refine 1 / sqrt(q) and 1 / q: y (3 - y^2 q) / 2
    // and w (2 - q w), so the inverse length and the attenuation are positive.
    g().poke_f32(mc + 60, 3.0f);
    g().poke_f32(mc + 56, 2.0f);
    for (const bool spot : {false, true}) {
        SCOPED_TRACE(spot ? "soft spot" : "point");
        auto model_of = [&](const std::vector<float>& p) -> FusedModel {
            return [=, k = ks()](FusedSteps& fs) {
                const V3 w = sub({p[3], p[4], p[5]}, {p[0], p[1], p[2]});
                const float a = dot(w, n);
                float f;
                if (!spot) {
                    const float qq = fs.fma(w.z, w.z, fs.fma(w.y, w.y, fm(w.x, w.x, k.k32)));
                    const float y = rsq(qq), ww = rsq(qq * qq);
                    const float inv = (y * fnms(y * y, qq, k.k60)) * k.k44;
                    const float w2 = ww * fs.fnms(qq, ww, k.k56);
                    const float cs = sel(inv * a, inv * a, k.k36);
                    float att = w2 * kp;
                    att = sel(att - k.k52, k.k52, att);
                    f = att * cs;
                } else {
                    const float g = -dot(w, axis);
                    const float qq = fs.fma(w.z, w.z, fs.fma(w.y, w.y, w.x * w.x));
                    const float y = rsq(qq), ww = rsq(fm(qq, qq, k.k32));
                    const float inv = (y * fnms(y * y, qq, k.k60)) * k.k44;
                    const float w2 = ww * fs.fnms(qq, ww, k.k56);
                    float cone = fs.fma(g, inv, -t);
                    cone = sel(cone, cone, k.k36) * gain;
                    const float cs = sel(a * inv, a * inv, k.k36);
                    float att = w2 * kspot;
                    att = sel(att - k.k52, k.k52, att);
                    cone = sel(cone - k.k52, k.k52, cone);
                    f = (att * cs) * cone;
                }
                return std::vector<float>{fm(f, d.x, 0.11f), fm(f, d.y, 0.22f), fm(f, d.z, 0.33f)};
            };
        };
        // |Q - P|^2 near 5.8: 1 / q well above a power of two, where the
        // last bit of the Newton factor moves the attenuation.
        std::vector<float> p{0.1f, 0.7f, 0.3f, 1.5f, 2.5f, -0.5f};
        ASSERT_TRUE(pick_inputs(p, model_of)) << testing::PrintToString(hidden_steps(model_of(p)));
        const Vx a = vx({p[0], p[1], p[2]}, n, 12.5f);
        const V3 q{p[3], p[4], p[5]};
        if (!spot)
            walk({{q.x, q.y, q.z, kp, d.x, d.y, d.z}}, {kPoint}, a, a);
        else
            walk({{q.x, q.y, q.z, axis.x, axis.y, axis.z, kspot, t, gain, d.x, d.y, d.z}}, {kSoftSpot}, a, a);
        FusedSteps fused;
        const std::vector<float> want = model_of(p)(fused);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(bits(seen.f[26 + i]), bits(want[i])) << "A channel " << i;
            EXPECT_EQ(bits(seen.f[i < 2 ? 30 + i : 0]), bits(want[i])) << "B channel " << i;
        }
    }
}

// ---- the per-pod set-up through the pod loop -----------------------------------------

class MercLightSetup : public Draw3dBed {
protected:
    uint32_t lit_pod(const std::vector<std::pair<uint32_t, uint32_t>>& lights, uint32_t end = 0) {
        auto s = plain(0x2000);
        s.lights = b.light_list(lights, end);
        s.matrix = pod_matrix;
        return b.pod(s);
    }
    uint32_t pod_matrix = 0;
};

float rd(const std::vector<uint32_t>& chain, size_t i) { return tessel::f32_from_bits(chain.at(i)); }

TEST_F(MercLightSetup, RecordsInPodSpace) {
    Matrix m;
    // A rotation with no zero or unit in its middle column, so that each
    // step of the positions shows.
    m.m = {0.8f, 0.36f, -0.48f, -0.6f, 0.48f, -0.64f, 0.0f, 0.8f, 0.6f, 1.25f, -2.5f, 3.75f};
    pod_matrix = b.matrix(m);
    const uint32_t dir = b.floats({0.3f, -0.7f, 0.2f, 0.5f, 0.6f, 0.7f});
    // The point light's position in pod space: x times the row fused onto
    // the translation (step 0), then y and z fused on (steps 1, 2); an x
    // for which rounding any of them apart moves the position.
    float tr[3];
    for (int i = 0; i < 3; ++i) tr[i] = -fm(m.m[11], m.m[3 * i + 2], fm(m.m[10], m.m[3 * i + 1], m.m[9] * m.m[3 * i]));
    auto in_pod = [&](const std::vector<float>& p) -> FusedModel {
        return [=](FusedSteps& fs) {
            std::vector<float> out;
            for (int i = 0; i < 3; ++i)
                out.push_back(fs.fma(p[2], m.m[3 * i + 2], fs.fma(p[1], m.m[3 * i + 1], fs.fma(p[0], m.m[3 * i], tr[i], 0), 1), 2));
            return out;
        };
    };
    std::vector<float> pp{1.1f, 0.4f, 2.9f};
    ASSERT_TRUE(pick_inputs(pp, in_pod)) << testing::PrintToString(hidden_steps(in_pod(pp)));
    const uint32_t point = b.floats({pp[0], pp[1], pp[2], 50.0f, 4.5f, 0.9f, 0.8f, 0.7f});
    const uint32_t spot = b.floats({1.1f, 0.4f, 2.9f, 0.1f, -0.9f, 0.2f, 50.0f, 3.5f, 0.25f, 4.0f, 0.3f, 0.2f, 0.1f});
    const uint32_t fog = b.floats({0.02f, 0.5f}), fog_trans = b.floats({0.03f, 0.25f});
    g().poke_f32(material + 16, 0.5f);  // diffuse scale 0.5, 1, 1
    draw({lit_pod({{kDir, dir},
                   {kDirSpec, dir},
                   {kPoint, point},
                   {kSoftSpot, spot},
                   {kFogL, fog},
                   {kFogTrans, fog_trans},
                   {kEnv, 0}})});
    ASSERT_EQ(drawn.size(), 1u);
    const auto& c = drawn[0].chain;
    // The model: rows p (f12..f20 = the pod's rotation), t = -(row . T).
    auto rot = [&](float x, float y, float z, int i) { return fm(z, m.m[3 * i + 2], fm(y, m.m[3 * i + 1], x * m.m[3 * i])); };
    float t[3];
    for (int i = 0; i < 3; ++i) t[i] = -fm(m.m[11], m.m[3 * i + 2], fm(m.m[10], m.m[3 * i + 1], m.m[9] * m.m[3 * i]));
    auto pt = [&](float x, float y, float z, int i) {
        return fm(z, m.m[3 * i + 2], fm(y, m.m[3 * i + 1], fm(x, m.m[3 * i], t[i])));
    };
    const float diffuse[3] = {0.5f, 1, 1};
    size_t at = 0;
    EXPECT_EQ(c[at], kDir);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rd(c, at + 1 + i), rot(0.3f, -0.7f, 0.2f, i));
    const float dir_colour[3] = {0.5f, 0.6f, 0.7f};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rd(c, at + 4 + i), diffuse[i] * dir_colour[i]);
    at += 7;
    EXPECT_EQ(c[at], kDirSpec);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rd(c, at + 4 + i), dir_colour[i] * 1.0f) << "specular scale";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rd(c, at + 7 + i), diffuse[i] * dir_colour[i]);
    at += 10;
    EXPECT_EQ(c[at], kPoint);
    FusedSteps fused;
    const std::vector<float> point_in_pod = in_pod(pp)(fused);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rd(c, at + 1 + i), point_in_pod[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(point_in_pod[i], pt(pp[0], pp[1], pp[2], i)) << "the model's own chain";
    EXPECT_EQ(rd(c, at + 4), 4.5f);
    const float point_colour[3] = {0.9f, 0.8f, 0.7f};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rd(c, at + 5 + i), diffuse[i] * point_colour[i]);
    at += 8;
    EXPECT_EQ(c[at], kSoftSpot);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rd(c, at + 4 + i), rot(0.1f, -0.9f, 0.2f, i)) << "axis rotated only";
    EXPECT_EQ(rd(c, at + 7), 3.5f);
    EXPECT_EQ(rd(c, at + 8), 0.25f);
    EXPECT_EQ(rd(c, at + 9), 4.0f);
    const float spot_colour[3] = {0.3f, 0.2f, 0.1f};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rd(c, at + 10 + i), diffuse[i] * spot_colour[i]);
    at += 13;
    EXPECT_EQ(c[at], kFogL);
    EXPECT_EQ(rd(c, at + 1), 0.02f);
    EXPECT_EQ(rd(c, at + 2), 0.5f);
    at += 3;
    EXPECT_EQ(c[at], kFogTrans);
    EXPECT_EQ(rd(c, at + 1), 0.03f);
    EXPECT_EQ(rd(c, at + 2), 0.25f);
    at += 3;
    EXPECT_EQ(c[at], kEnv);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(rd(c, at + 1 + i), m.m[i]);
    at += 10;
    EXPECT_EQ(c[at], kReturnStub);
    EXPECT_EQ(c.size(), at + 1);
}

// The range test: exactly at the limit is dropped, just inside kept; a
// dropped light leaves no trace before the next one; list terminators.
TEST_F(MercLightSetup, RangeAndTerminators) {
    pod_matrix = identity;
    const uint32_t dir = b.floats({0, -1, 0, 1, 1, 1});
    // Position (3, 4, 0): d = 25; extents (1, 1, 1): limit = range + 3.
    const uint32_t at_limit = b.floats({3, 4, 0, 22.0f, 1, 1, 1, 1});
    const uint32_t inside = b.floats({3, 4, 0, 22.000002f, 1, 1, 1, 1});
    const uint32_t spot_out = b.floats({3, 4, 0, 0, 1, 0, 22.0f, 1, 0, 1, 1, 1, 1});
    const uint32_t spot_in = b.floats({3, 4, 0, 0, 1, 0, 22.000002f, 1, 0, 1, 1, 1, 1});
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> lights;
        uint32_t end;
        std::vector<uint32_t> routines;
    };
    const Case cases[] = {
        {{{kPoint, at_limit}, {kDir, dir}}, 0, {kDir}},
        {{{kPoint, inside}}, 0, {kPoint}},
        {{{kSoftSpot, spot_out}, {kDir, dir}}, 0, {kDir}},
        {{{kSoftSpot, spot_in}}, 0, {kSoftSpot}},
        {{{kDir, dir}}, 3, {kDir}},
        {{{kDir, dir}}, 0x80000004u, {kDir}},
        {{{kDir, dir}}, 0xfffffffcu, {kDir}},
    };
    for (const Case& c : cases) {
        drawn.clear();
        draw({lit_pod(c.lights, c.end)});
        ASSERT_EQ(drawn.size(), 1u);
        std::vector<uint32_t> heads;
        const auto& ch = drawn[0].chain;
        for (size_t i = 0; i + 1 < ch.size();) {
            heads.push_back(ch[i]);
            i += ch[i] == kDir ? 7 : ch[i] == kPoint ? 8 : 13;
        }
        EXPECT_EQ(heads, c.routines);
        EXPECT_EQ(ch.back(), kReturnStub);
    }
}

// The range limit fuses each squared extent onto the range in turn, x
// first. For each step, that step's extent and a range word for which the
// light at (3, 4, 0) (d = 25 exactly) is kept with every step fused and
// dropped with that one rounded apart, or the other way round.
TEST_F(MercLightSetup, TheRangeLimitIsFused) {
    pod_matrix = identity;
    float e[3] = {1.1f, 1.3f, 0.7f};
    auto limit = [&](float range, int unfused) {
        FusedSteps fs(unfused);
        return fs.fma(e[2], e[2], fs.fma(e[1], e[1], fs.fma(e[0], e[0], range)));
    };
    auto range_for = [&](int step) {
        const float near = 25.0f - (e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        return pick_near(
            near, [&](float r) { return (25.0f < limit(r, -1)) != (25.0f < limit(r, step)); }, 32);
    };
    const uint32_t dir = b.floats({0, -1, 0, 1, 1, 1});
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        const auto extent = pick_near(e[step], [&](float x) {
            e[step] = x;
            return range_for(step).has_value();
        });
        ASSERT_TRUE(extent.has_value());
        e[step] = *extent;
        const auto range = range_for(step);
        ASSERT_TRUE(range.has_value());
        auto s = plain(0x2000);
        s.geometry = b.geometry({0, 0, 5}, {e[0], e[1], e[2]});
        s.lights = b.light_list({{kPoint, b.floats({3, 4, 0, *range, 1, 1, 1, 1})}, {kDir, dir}});
        s.matrix = pod_matrix;
        drawn.clear();
        draw({b.pod(s)});
        ASSERT_EQ(drawn.size(), 1u);
        const bool kept = 25.0f < limit(*range, -1);
        EXPECT_EQ(drawn[0].chain.front(), kept ? kPoint : kDir) << *range;
    }
}

// The shared steps called on their own: a direction through the pod
// matrix rows (f12..f20) appends its three terms, the colour return the
// material's diffuse scales times the light's own components (f21..f23),
// and neither touches f30, which a positional light holds its range in.
TEST_F(MercLightSetup, SharedStepsLeaveTheRangeRegister) {
    constexpr uint32_t kSetupVector = 0x152284, kRgbReturn3 = 0x152314;
    PPCContext* c = bed.ctx();
    const float rows[9] = {0, 1, 0, 0, 0, 1, 1, 0, 0};  // x' = y, y' = z, z' = x
    for (uint32_t i = 0; i < 9; ++i) c->f[12 + i] = rows[i];
    for (uint32_t k = 0; k < 4; ++k) g().poke_f32(mc + 196 + 4 * k, 0.5f * static_cast<float>(k + 1));
    const uint32_t chain = mc + 400;
    c->r[4] = mc;
    c->r[14] = chain;
    c->r[28] = b.floats({2, 3, 5});
    c->f[30] = -7.0f;
    bed.run(kSetupVector);
    EXPECT_EQ(c->f[30], -7.0f);
    c->r[30] = 0x151230;  // the fragment's return, which the step returns through
    c->r[31] = 0x151240;
    bed.run(kRgbReturn3);
    EXPECT_EQ(c->lr, 0x151230u);
    EXPECT_EQ(c->f[30], -7.0f);
    EXPECT_EQ(c->r[14], chain + 24);
    const float want[6] = {3, 5, 2, 0.5f * 2, 1.0f * 3, 1.5f * 5};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(g().peek_f32(chain + 4 + 4 * i), want[i]) << i;
}

// The range check called on its own: a light on the limit is dropped, r14
// set back before its routine word and LR on the fragment's return (r30),
// so the check returns past the rest of the fragment; a light just inside
// it is kept with r14 as it was and LR left alone.
TEST_F(MercLightSetup, ADroppedLightReturnsThroughTheFragmentsReturn) {
    constexpr uint32_t kCheckDist = 0x152340;
    PPCContext* c = bed.ctx();
    // Position (3, 4, 0): d = 25; extents (1, 1, 1): limit = range + 3.
    const struct {
        float range;
        bool kept;
    } cases[] = {{22.0f, false}, {22.000002f, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.range);
        c->r[8] = b.geometry({0, 0, 5}, {1, 1, 1});
        c->f[27] = 3;
        c->f[28] = 4;
        c->f[29] = 0;
        c->f[30] = k.range;
        c->r[14] = 0x151260;
        c->r[30] = 0x151230;
        c->r[31] = 0x151240;
        bed.run(kCheckDist);
        EXPECT_EQ((c->cr >> 28) & 8u, k.kept ? 8u : 0u) << "cr0 less-than";
        EXPECT_EQ(c->r[14], k.kept ? 0x151260u : 0x15123cu);
        EXPECT_EQ(c->lr == 0x151230u, !k.kept);
    }
}

extern "C" uint64_t FN_gap_52104__52104(PPCContext* ctx);

// The point fragment called straight from host code, with no tail call in
// flight: it runs the colour return itself, appends the whole record and
// returns 0 to its caller like any other routine.
TEST_F(MercLightSetup, ThePointFragmentCalledDirectlyFinishesItsRecord) {
    PPCContext* c = bed.ctx();
    const float rows[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (uint32_t i = 0; i < 9; ++i) c->f[12 + i] = rows[i];
    for (uint32_t i = 24; i <= 26; ++i) c->f[i] = 0;
    for (uint32_t k = 0; k < 4; ++k) g().poke_f32(mc + 196 + 4 * k, 0.5f);
    const uint32_t chain = mc + 508;
    c->r[4] = mc;
    c->r[8] = b.geometry({0, 0, 5}, {1, 1, 1});
    c->r[14] = chain;
    c->r[16] = b.floats({3, 4, 0, 22.000002f, 4.5f, 0.9f, 0.8f, 0.7f});  // just inside the range
    // Called from a host handler of the bed's own, as a host routine would.
    uint64_t returned = 0xdead;
    bed.fake(0x151ff0, [&](PPCContext* x) { returned = FN_gap_52104__52104(x); });
    bed.run(0x151ff0);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(c->r[14], chain + 28);
    const float want[7] = {3, 4, 0, 4.5f, 0.5f * 0.9f, 0.5f * 0.8f, 0.5f * 0.7f};
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(g().peek_f32(chain + 4 + 4 * i), want[i]) << i;
}

// The second entries and labels called on their own: the point set-up's
// second entry takes its parameters from r16 and appends what the first
// entry does from r28; the join appends f27..f29 plus f22, f23 times the
// rows' second and third columns; both fog labels copy the two block words
// after r16 into the chain.
TEST_F(MercLightSetup, SecondEntriesAndLabelsAppendTheirTerms) {
    constexpr uint32_t kSetupPoint = 0x1522c8, kSetupPointEntry2 = 0x1522c4, kSetupJoin = 0x152298;
    PPCContext* c = bed.ctx();
    const uint32_t chain = mc + 400, params = b.floats({2, 3, 5, 7, 11, 13});
    auto reset = [&] {
        const float rows[9] = {0, 1, 0, 0, 0, 1, 1, 0, 0};
        for (uint32_t i = 0; i < 9; ++i) c->f[12 + i] = rows[i];
        for (uint32_t a = chain; a < chain + 64; a += 4) g().poke32(a, 0);
        c->r[4] = mc;
        c->r[14] = chain;
    };
    auto words = [&](uint32_t n) {
        std::vector<uint32_t> w;
        for (uint32_t i = 1; i <= n; ++i) w.push_back(g().peek32(chain + 4 * i));
        return w;
    };
    reset();
    c->r[28] = params;
    c->r[16] = 0;
    bed.run(kSetupPoint);
    const std::vector<uint32_t> first = words(6);
    const uint32_t end = c->r[14];
    reset();
    c->r[28] = 0x5000;
    c->r[16] = params;
    bed.run(kSetupPointEntry2);
    EXPECT_EQ(words(6), first);
    EXPECT_EQ(c->r[14], end);
    EXPECT_NE(first, std::vector<uint32_t>(6, 0u));

    reset();
    c->f[22] = 2;
    c->f[23] = 3;
    c->f[27] = 10;
    c->f[28] = 20;
    c->f[29] = 40;
    bed.run(kSetupJoin);
    // Rows (0,1,0), (0,0,1), (1,0,0): + f22 * (1, 0, 0) + f23 * (0, 1, 0).
    const float joined[3] = {12, 23, 40};
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(g().peek_f32(chain + 4 + 4 * i), joined[i]) << i;
    EXPECT_EQ(c->r[14], chain + 12);

    const uint32_t block = b.floats({0, 0});
    g().poke32(block, 0x00abcdef);
    g().poke32(block + 4, 0x12345678);
    for (const uint32_t label : {0x15206cu, 0x1520b8u}) {
        SCOPED_TRACE(label);
        reset();
        c->r[16] = block;
        bed.run(label);
        EXPECT_EQ(words(2), (std::vector<uint32_t>{0x00abcdef, 0x12345678}));
    }
}

// A 40-light list stops at the chain's area: nothing is written from +904;
// each kind keeps as many of its whole records as fit. After a first light
// of another size the last record that would start inside the area does
// not fit whole, and is dropped.
TEST_F(MercLightSetup, LongListStaysInTheChainArea) {
    pod_matrix = identity;
    const uint32_t dir = b.floats({0, -1, 0, 1, 1, 1});
    const uint32_t point = b.floats({0, 0, 0, 50.0f, 4.5f, 0.9f, 0.8f, 0.7f});  // in range of every pod
    struct Case {
        uint32_t kind, words, first_kind, first_words;
    } const cases[] = {{kDir, 7, 0, 0},          {kDirSpec, 10, 0, 0},       {kDirSpecTex, 7, 0, 0},
                       {kDir, 7, kDirSpec, 10}, {kDirSpecTex, 7, kDirSpec, 10}, {kDirSpec, 10, kDir, 7},
                       // Point records of 8 words after one of 10: the last one fills the area exactly.
                       {kPoint, 8, kDirSpec, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " after " << c.first_kind);
        std::vector<std::pair<uint32_t, uint32_t>> lights(40, {c.kind, c.kind == kPoint ? point : dir});
        if (c.first_kind != 0) lights.front() = {c.first_kind, dir};
        for (uint32_t a = 904; a < 1100; a += 4) g().poke32(mc + a, 0x77777777);
        drawn.clear();
        draw({lit_pod(lights)});
        ASSERT_EQ(drawn.size(), 1u);
        for (uint32_t a = 904; a < 1100; a += 4) EXPECT_EQ(g().peek32(mc + a), 0x77777777u) << a;
        EXPECT_EQ(drawn[0].chain.size(), c.first_words + (98 - c.first_words) / c.words * c.words + 1)
            << "as many whole records as fit";
        EXPECT_LT(drawn[0].r14, mc + 904);
    }
}

// A set-up fragment whose record would reach the work areas drops the light
// with a line naming the pod, where the chain stood and the light's routine;
// the lights before it stay. The lines are capped per process, so the draw
// runs in a fresh one.
TEST_F(MercLightSetup, AFullChainDropsTheLightWithALine) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        pod_matrix = identity;
        // Environment records of ten words: nine fit from +508 before +904.
        const uint32_t pod = lit_pod(std::vector<std::pair<uint32_t, uint32_t>>(12, {kEnv, 0}));
        testing::internal::CaptureStderr();
        draw({pod});
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, drawn.size() == 1u);
        if (drawn.empty()) return;
        CHECK_THAT(c, drawn[0].chain.size() == 9u * 10 + 1);
        CHECK_THAT(c, drawn[0].r14 == mc + 508 + 4 * 90);
        char line[128];
        // Each of the three lights left over meets the full chain where the
        // closing word now stands.
        std::snprintf(line, sizeof line, "[merc] pod %#x: light chain full at %#x, light %#x dropped\n", pod, drawn[0].r14, kEnv);
        std::string want;
        for (int k = 0; k < 3; ++k) want += line;
        CHECK_THAT(c, err == want);
    });
}

// DirSpecTex: the specular colour goes to register 0x8054 through the list,
// clamped per channel; at the limit the list is flushed with the words in it.
TEST_F(MercLightSetup, SpecularColourWords) {
    pod_matrix = identity;
    // Specular scale 1 and the colour scale 128: 1.0 -> 128, 2.5 -> 320 (255), -0.5 -> 0.
    const uint32_t first = b.floats({0, -1, 0, 1.0f, 2.5f, -0.5f});
    const uint32_t second = b.floats({0, -1, 0, 0.25f, 0.5f, 1.5f});
    const uint32_t limit = kList + 4 * (kListWords - kReserve);
    g().poke32(kGs + 8, limit - 20);
    draw({lit_pod({{kDirSpecTex, first}, {kDirSpecTex, second}})});
    ASSERT_EQ(sent.size(), 1u);
    const auto& s = sent[0];
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(s.end() - 4, s.end()), (std::vector<uint32_t>{0x10000014, 0x20, 0x10008054, 0x80ff00}));
    EXPECT_EQ(pending(), (std::vector<uint32_t>{0x10000014, 0x20, 0x10008054, 0x2040c0})) << "the later colour wins";
    EXPECT_EQ(g().peek32(mc + 192), g().peek32(mc + 36)) << "the fourth accumulator starts at the floor";
    // Each record holds the direction, then the block's colour times the
    // material's diffuse scale (1, 1, 1).
    ASSERT_EQ(drawn.size(), 1u);
    const auto& c = drawn[0].chain;
    ASSERT_EQ(c.size(), 15u);
    const float colours[2][3] = {{1.0f, 2.5f, -0.5f}, {0.25f, 0.5f, 1.5f}};
    for (size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(c[7 * r], kDirSpecTex);
        EXPECT_EQ(rd(c, 7 * r + 2), -1.0f);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rd(c, 7 * r + 4 + i), colours[r][i]) << r << " " << i;
    }
}

// DirSpecTex called on its own with room left in the list: cr0 ends on the
// list check (the list below its limit: less-than), not on what it was.
TEST_F(MercLightSetup, SpecularColourLeavesTheListCheckInCr0) {
    PPCContext* c = bed.ctx();
    const float rows[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (uint32_t i = 0; i < 9; ++i) c->f[12 + i] = rows[i];
    c->r[4] = mc;
    c->r[14] = mc + 400;
    c->r[16] = b.floats({0, -1, 0, 1, 1, 1});
    c->r[6] = kList - 4;
    c->r[7] = kList + 64;
    c->cr = 0x40000000;  // cr0 greater-than
    bed.run(0x151aa0);
    EXPECT_EQ(c->r[6], kList + 12) << "the four colour words";
    EXPECT_EQ(c->cr >> 28 & 0xe, 8u) << "cr0 less-than";
}

// Each fragment ends on its shared colour step (or the block copy) with LR
// back at the loop's return after the light, whatever its own calls left.
TEST_F(MercLightSetup, ColourStepsAreEnteredWithTheLoopReturn) {
    pod_matrix = identity;
    const uint32_t dir = b.floats({0, -1, 0, 1, 1, 1});
    const uint32_t point = b.floats({3, 4, 0, 50.0f, 1, 1, 1, 1});
    const uint32_t spot = b.floats({3, 4, 0, 0, 1, 0, 50.0f, 1, 0, 1, 1, 1, 1});
    constexpr uint32_t kStandardReturn = 0x1522e0, kRgbReturn = 0x1522f8, kRgbReturn2 = 0x152308,
                       kRgbReturn3 = 0x152314;
    const struct {
        uint32_t kind, block, step;
    } cases[] = {{kDir, dir, kRgbReturn2},       {kDirSpec, dir, kRgbReturn3}, {kDirSpecTex, dir, kRgbReturn2},
                 {kPoint, point, kRgbReturn},   {kSoftSpot, spot, kRgbReturn}, {kFogL, dir, kStandardReturn}};
    std::vector<uint32_t> entry_lr;
    for (const auto& k : cases) bed.fake(k.step, [&](PPCContext* c) { entry_lr.push_back(c->lr); });
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.kind);
        entry_lr.clear();
        drawn.clear();
        draw({lit_pod({{k.kind, k.block}})});
        EXPECT_EQ(entry_lr, std::vector<uint32_t>{0x517b0});
    }
}

// The flush inside DirSpecTex saves the fragment's registers in the bridge
// frame (16 bytes above the manager's r1; r30 at +8 + 4 * 26): r30 there is
// the loop's return point after the light, not what the textured pod's
// load left in the register.
TEST_F(MercLightSetup, SpecularFlushSavesTheLoopReturn) {
    pod_matrix = identity;
    std::vector<uint32_t> saved_r30;
    bed.fake(kClistManager, [&](PPCContext* c) { saved_r30.push_back(g().peek32(c->r[1] + 16 + 112)); });
    g().poke32(kGs + 8, kList + 4 * (kListWords - kReserve) - 20);
    auto s = plain(0x2000);
    s.texture = b.texture(kLoadTexture, {0xc1}, {0xc2}, {0, 0, 0, 0}, 0x333000).record;
    s.lights = b.light_list({{kDirSpecTex, b.floats({0, -1, 0, 1, 1, 1})}});
    s.matrix = pod_matrix;
    draw({b.pod(s)});
    EXPECT_EQ(saved_r30, std::vector<uint32_t>{0x517b0});
}

}  // namespace
