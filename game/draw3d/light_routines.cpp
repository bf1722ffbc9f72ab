// The per-pair light routines of the chain: each lights the two vertices A
// and B of a pair from its MercLight record (r13) and branches on to the
// next record's routine, the last of which is the light return. Running
// values stay in the float registers the draw routine loaded:
//
//            position     normal       depth  red green blue  fourth  env u, v / fifth
//   A        f12..f14     f15..f17     f18    f26 f27 f28     f29     f2, f3 / f2
//   B        f19..f21     f22..f24     f25    f30 f31 f0      f1      f4, f5 / f4
//
// Every fused step is one ppc_fma_single; sel is the guest's float select
// and rsqrte its reciprocal-square-root estimate.
#include <cmath>

#include "game/draw3d/merc.h"

namespace tessel::game::merc {
namespace {

struct Vertex {
    uint8_t p[3], n[3], depth, acc[4], u, v, fifth;
};
constexpr Vertex kA{{12, 13, 14}, {15, 16, 17}, 18, {26, 27, 28, 29}, 2, 3, 2};
constexpr Vertex kB{{19, 20, 21}, {22, 23, 24}, 25, {30, 31, 0, 1}, 4, 5, 4};

struct Vec {
    float x, y, z;
};

// Each routine reads its record and the context's constants once for both
// vertices of the pair, as the guest routine does: nothing a light routine
// writes (float registers, the save area +248..+300) overlaps them. The
// readers are always inlined: a Vec returned from a call goes through the
// stack and stalls the load that follows.
[[gnu::always_inline]] inline float k(PPCContext* ctx, uint32_t off) { return rd_f32(ctx, ctx->r[4] + off); }
[[gnu::always_inline]] inline Vec rec_vec(PPCContext* ctx, uint32_t off) {
    const uint32_t r = ctx->r[13];
    return {rd_f32(ctx, r + off), rd_f32(ctx, r + off + 4), rd_f32(ctx, r + off + 8)};
}
Vec pos(PPCContext* ctx, const Vertex& v) { return {ctx->f[v.p[0]], ctx->f[v.p[1]], ctx->f[v.p[2]]}; }
Vec normal(PPCContext* ctx, const Vertex& v) { return {ctx->f[v.n[0]], ctx->f[v.n[1]], ctx->f[v.n[2]]}; }
[[gnu::always_inline]] inline Vec eye(PPCContext* ctx) { return {k(ctx, kEyeModel), k(ctx, kEyeModel + 4), k(ctx, kEyeModel + 8)}; }

float fma(float a, float b, float c) { return ppc_fma_single(a, b, c); }
float dot(Vec a, Vec b) { return fma(a.z, b.z, fma(a.y, b.y, a.x * b.x)); }
// 1 / sqrt(q) refined once: rsqrte, then the guest's Newton step with the
// context words +60 and +44.
float inv_length(float q, float k60, float k44) {
    const float y = ppc_rsqrte(q);
    return (ppc_fnms_single(y * y, q, k60) * y) * k44;
}

// Adds f x colour to the red, green and blue accumulators.
void add_colour(PPCContext* ctx, const Vertex& v, float f, Vec colour) {
    ctx->f[v.acc[0]] = fma(f, colour.x, ctx->f[v.acc[0]]);
    ctx->f[v.acc[1]] = fma(f, colour.y, ctx->f[v.acc[1]]);
    ctx->f[v.acc[2]] = fma(f, colour.z, ctx->f[v.acc[2]]);
}

// The pair's skip test: A not above the floor and B below it.
bool pair_skips(float a, float b, float floor) { return !(a > floor) && b < floor; }

// The save area of f12..f25 at +248..+300, stored at entry.
void save_inputs(PPCContext* ctx) {
    for (uint32_t i = 12; i <= 25; ++i) wr_f32(ctx, ctx->r[4] + kLightSave + 4 * (i - 12), ctx->f[i]);
}

// Leaves the record: r13 to the next routine word, r21 = LR = that word,
// the address the routine branches to.
uint32_t next_light(PPCContext* ctx, uint32_t size) {
    ctx->r[13] += size;
    ctx->r[21] = rd32(ctx, ctx->r[13]);
    ctx->lr = ctx->r[21];
    return ctx->r[21];
}

// ---- directional lights -------------------------------------------------------------

// D x sel(-d, -d, floor) with d = L . N, added to one vertex.
void dir_vertex(PPCContext* ctx, const Vertex& v, Vec l, Vec colour, float floor) {
    const float d = dot(l, normal(ctx, v));
    const float i = fsel(-d, -d, floor);
    add_colour(ctx, v, i, colour);
}

// The words the specular lights read for both vertices: L, the eye in pod
// space and the context constants.
struct SpecWords {
    Vec l, e;
    float floor, k32, k44, k56, k60, k208;
};
SpecWords spec_words(PPCContext* ctx) {
    return {rec_vec(ctx, 4), eye(ctx),          k(ctx, kClipLow), k(ctx, 32),
            k(ctx, 44),      k(ctx, 56),        k(ctx, 60),       k(ctx, kSpecExp)};
}

// Steps shared by the two specular lights up to the highlight.
struct Highlight {
    float id, s, c, r;
    Vec v;
};
Highlight specular_terms(PPCContext* ctx, const Vertex& v, const SpecWords& w) {
    const Vec n = normal(ctx, v), l = w.l;
    Highlight h{};
    const float nd = -dot(n, l);
    const float m = nd * w.k56;
    const Vec r{fma(n.x, m, l.x), fma(n.y, m, l.y), fma(n.z, m, l.z)};
    const Vec p = pos(ctx, v), e = w.e;
    h.v = {p.x - e.x, p.y - e.y, p.z - e.z};
    h.s = -fma(r.z, h.v.z, fma(h.v.y, r.y, r.x * h.v.x));
    h.id = fsel(nd, nd, w.floor);
    return h;
}
// Steps 7..9: the shaped highlight c and its reciprocal r (spec = r x c).
void shape_highlight(Highlight& h, const SpecWords& w) {
    h.s = fsel(h.s, h.s, w.floor);
    const float q = fma(h.v.z, h.v.z, fma(h.v.y, h.v.y, fma(h.v.x, h.v.x, w.k32)));
    h.c = inv_length(q, w.k60, w.k44) * h.s;
    const float e = w.k208 - fma(h.c, w.k208, h.c);
    h.r = ppc_rsqrte(fma(e, e, w.k32));
}

uint32_t dir_spec(PPCContext* ctx, bool textured) {
    save_inputs(ctx);
    const SpecWords w = spec_words(ctx);
    Highlight ha = specular_terms(ctx, kA, w), hb = specular_terms(ctx, kB, w);
    const bool skip = pair_skips(ha.s, hb.s, w.floor);
    ctx->cr = with_cr_field(ctx->cr, 0, fcmp_bits(ha.s, w.floor));
    ctx->cr = with_cr_field(ctx->cr, 1, fcmp_bits(hb.s, w.floor));
    const Vec diffuse = rec_vec(ctx, textured ? 16 : 28);
    Vec specular{};
    float cap = 0;
    if (!skip) {
        if (textured)
            cap = k(ctx, kColourCeiling);
        else
            specular = rec_vec(ctx, 16);
    }
    for (const Vertex* v : {&kA, &kB}) {
        Highlight& h = v == &kA ? ha : hb;
        if (!skip) {
            shape_highlight(h, w);
            if (textured) {
                float& fourth = ctx->f[v->acc[3]];
                fourth = fma(h.r, h.c, fourth);
                fourth = fsel(fourth - cap, cap, fourth);
            } else {
                add_colour(ctx, *v, h.r * h.c, specular);
            }
        }
        add_colour(ctx, *v, h.id, diffuse);
    }
    return next_light(ctx, textured ? 28 : 40);
}

// ---- point and soft-spot lights -------------------------------------------------------

uint32_t positional(PPCContext* ctx, bool spot) {
    const uint32_t mc = ctx->r[4], rec = ctx->r[13];
    wr_f32(ctx, mc + 248, ctx->f[18]);
    wr_f32(ctx, mc + 252, ctx->f[25]);
    wr_f32(ctx, mc + 256, ctx->f[15]);
    const Vec q = rec_vec(ctx, 4);
    Vec d[2];
    float a[2];
    const Vertex* vs[2] = {&kA, &kB};
    for (int i = 0; i < 2; ++i) {
        const Vec p = pos(ctx, *vs[i]);
        d[i] = {q.x - p.x, q.y - p.y, q.z - p.z};
        a[i] = dot(d[i], normal(ctx, *vs[i]));
    }
    const float floor = k(ctx, kClipLow), cap = k(ctx, kColourCeiling);
    ctx->cr = with_cr_field(ctx->cr, 0, fcmp_bits(a[0], floor));
    ctx->cr = with_cr_field(ctx->cr, 1, fcmp_bits(a[1], floor));
    if (!pair_skips(a[0], a[1], floor)) {
        const float k32 = k(ctx, 32), k44 = k(ctx, 44), k56 = k(ctx, 56), k60 = k(ctx, 60);
        const float intensity = rd_f32(ctx, rec + (spot ? 28 : 16));
        const Vec colour = rec_vec(ctx, spot ? 40 : 20);
        Vec axis{};
        float threshold = 0, scale = 0;
        if (spot) {
            axis = rec_vec(ctx, 16);
            threshold = rd_f32(ctx, rec + 32);
            scale = rd_f32(ctx, rec + 36);
        }
        for (int i = 0; i < 2; ++i) {
            const Vec dv = d[i];
            float f;
            if (!spot) {
                const float qq = fma(dv.z, dv.z, fma(dv.y, dv.y, fma(dv.x, dv.x, k32)));
                const float y = ppc_rsqrte(qq), w = ppc_rsqrte(qq * qq);
                const float inv = (y * ppc_fnms_single(y * y, qq, k60)) * k44;
                const float w2 = w * ppc_fnms_single(qq, w, k56);
                float cosv = inv * a[i];
                cosv = fsel(cosv, cosv, floor);
                float att = w2 * intensity;
                att = fsel(att - cap, cap, att);
                f = att * cosv;
            } else {
                const float g = -dot(dv, axis);
                const float qq = fma(dv.z, dv.z, fma(dv.y, dv.y, dv.x * dv.x));
                const float y = ppc_rsqrte(qq), w = ppc_rsqrte(fma(qq, qq, k32));
                const float inv = (y * ppc_fnms_single(y * y, qq, k60)) * k44;
                const float w2 = w * ppc_fnms_single(qq, w, k56);
                float cosv = a[i] * inv;
                float cone = fma(g, inv, -threshold);
                float att = w2 * intensity;
                cone = fsel(cone, cone, floor);
                cosv = fsel(cosv, cosv, floor);
                cone = cone * scale;
                att = fsel(att - cap, cap, att);
                cone = fsel(cone - cap, cap, cone);
                f = (att * cosv) * cone;
            }
            add_colour(ctx, *vs[i], f, colour);
        }
    }
    return next_light(ctx, spot ? 52 : 32);
}

// ---- fog and environment-map lights ---------------------------------------------------

uint32_t fog(PPCContext* ctx, uint8_t acc_a, uint8_t acc_b) {
    const float fs = rd_f32(ctx, ctx->r[13] + 4), fo = rd_f32(ctx, ctx->r[13] + 8), floor = k(ctx, kClipLow);
    const uint8_t depth[2] = {kA.depth, kB.depth}, acc[2] = {acc_a, acc_b};
    for (int i = 0; i < 2; ++i) {
        float f = fma(ctx->f[depth[i]], fs, -fo);
        f = fsel(f, f, floor);
        float& a = ctx->f[acc[i]];
        a = a - f;
        a = fsel(a, a, floor);
    }
    return next_light(ctx, 12);
}

// The words the environment light reads for both vertices: the record's
// rows, the eye in pod space and the context constants.
struct EnvWords {
    float rows[9];
    Vec e;
    float floor, k32, k40, k44, k48, k52, k56, k60, k76, k80, k84, k88;
};
EnvWords env_words(PPCContext* ctx) {
    EnvWords w;
    for (uint32_t i = 0; i < 9; ++i) w.rows[i] = rd_f32(ctx, ctx->r[13] + 4 + 4 * i);
    w.e = eye(ctx);
    w.floor = k(ctx, kClipLow);
    w.k32 = k(ctx, 32), w.k40 = k(ctx, 40), w.k44 = k(ctx, 44), w.k48 = k(ctx, 48);
    w.k52 = k(ctx, kColourCeiling), w.k56 = k(ctx, 56), w.k60 = k(ctx, 60);
    w.k76 = k(ctx, 76), w.k80 = k(ctx, 80), w.k84 = k(ctx, 84), w.k88 = k(ctx, 88);
    return w;
}

void env_vertex(PPCContext* ctx, const Vertex& vx, uint32_t field, const EnvWords& c) {
    const Vec p = pos(ctx, vx), e = c.e, n = normal(ctx, vx);
    const Vec v{e.x - p.x, e.y - p.y, e.z - p.z};
    const float q = fma(v.z, v.z, fma(v.y, v.y, fma(v.x, v.x, c.k32)));
    const float inv = inv_length(q, c.k60, c.k44);
    const Vec vn{v.x * inv, v.y * inv, v.z * inv};
    const float m = dot(vn, n) * c.k56;
    const Vec r{fma(n.x, m, -vn.x), fma(n.y, m, -vn.y), fma(n.z, m, -vn.z)};
    const float* rows = c.rows;
    const Vec w{fma(r.z, rows[6], fma(r.y, rows[3], r.x * rows[0])), fma(r.z, rows[7], fma(r.y, rows[4], r.x * rows[1])),
                fma(r.z, rows[8], fma(r.y, rows[5], r.x * rows[2]))};
    const float k44 = c.k44, floor = c.floor;
    ctx->f[vx.v] = ppc_fnms_single(w.y, k44, k44);
    const float h = fma(w.z, w.z, fma(w.x, w.x, c.k32));
    const float ih = inv_length(h, c.k60, k44);
    const float ax = std::fabs(w.x), az = std::fabs(w.z);
    const bool by_z = ax < az;
    const float s = by_z ? ih * w.x : ih * w.z;
    const float deciding = by_z ? w.z : w.x;
    const float s2 = s * s, s3 = s * s2, s5 = s2 * s3, s7 = s2 * s5;
    const float poly = fma(s7, c.k88, fma(s5, c.k84, fma(s3, c.k80, s * c.k76)));
    float u;
    if (!by_z)
        u = deciding < floor ? poly + c.k48 : c.k40 - poly;
    else if (deciding < floor)
        u = k44 - poly;
    else
        u = poly < floor ? poly + c.k52 : poly;
    ctx->f[vx.u] = u;
    ctx->cr = with_cr_field(ctx->cr, field, fcmp_bits(poly, floor));
    ctx->cr = with_cr_field(ctx->cr, field + 2, fcmp_bits(ax, az));
    ctx->cr = with_cr_field(ctx->cr, field + 4, fcmp_bits(deciding, floor));
}

// ---- the routines' work, each ending on the branch to the next record ----------------

// M_LightDir: diffuse light along L, D x max-like(-L . N, floor).
uint32_t light_dir(PPCContext* ctx) {
    const Vec l = rec_vec(ctx, 4), colour = rec_vec(ctx, 16);
    const float floor = k(ctx, kClipLow);
    dir_vertex(ctx, kA, l, colour, floor);
    dir_vertex(ctx, kB, l, colour, floor);
    return next_light(ctx, 28);
}
// M_LightDirSpec: diffuse plus a coloured highlight.
uint32_t light_dir_spec(PPCContext* ctx) { return dir_spec(ctx, false); }
// M_LightDirSpecTex: diffuse plus a highlight intensity in the fourth
// accumulator, capped at the ceiling.
uint32_t light_dir_spec_tex(PPCContext* ctx) { return dir_spec(ctx, true); }
uint32_t light_point(PPCContext* ctx) { return positional(ctx, false); }
uint32_t light_soft_spot(PPCContext* ctx) { return positional(ctx, true); }
// M_LightFog: lowers the fourth accumulators by the depth's fog amount.
uint32_t light_fog(PPCContext* ctx) { return fog(ctx, kA.acc[3], kB.acc[3]); }
// M_LightFogTrans: the same on the transparent variant's fifth accumulators.
uint32_t light_fog_trans(PPCContext* ctx) { return fog(ctx, kA.fifth, kB.fifth); }
// M_LightEnv: environment-map u, v from the reflected view vector turned
// back into world orientation.
uint32_t light_env(PPCContext* ctx) {
    save_inputs(ctx);
    const EnvWords words = env_words(ctx);
    env_vertex(ctx, kA, 0, words);
    env_vertex(ctx, kB, 1, words);
    return next_light(ctx, 40);
}

}  // namespace
}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game::merc;

// Each translated routine is its work and the chain's computed branch.
extern "C" {
uint64_t FN_M_LightDir__5180c(PPCContext* ctx) { recomp_tail_call(ctx, light_dir(ctx)); return 0; }
uint64_t FN_M_LightDirSpec__518b0(PPCContext* ctx) { recomp_tail_call(ctx, light_dir_spec(ctx)); return 0; }
uint64_t FN_M_LightDirSpecTex__51b54(PPCContext* ctx) { recomp_tail_call(ctx, light_dir_spec_tex(ctx)); return 0; }
uint64_t FN_M_LightPoint__52128(PPCContext* ctx) { recomp_tail_call(ctx, light_point(ctx)); return 0; }
uint64_t FN_M_LightSoftSpot__523a4(PPCContext* ctx) { recomp_tail_call(ctx, light_soft_spot(ctx)); return 0; }
uint64_t FN_M_LightFog__52080(PPCContext* ctx) { recomp_tail_call(ctx, light_fog(ctx)); return 0; }
uint64_t FN_M_LightFogTrans__520cc(PPCContext* ctx) { recomp_tail_call(ctx, light_fog_trans(ctx)); return 0; }
uint64_t FN_M_LightEnv__51d6c(PPCContext* ctx) { recomp_tail_call(ctx, light_env(ctx)); return 0; }
}  // extern "C"

LightStep tessel::game::merc::light_step(RecompFn fn) {
    static constexpr struct {
        RecompFn fn;
        LightStep step;
    } kSteps[] = {
        {FN_M_LightDir__5180c, light_dir},       {FN_M_LightDirSpec__518b0, light_dir_spec},
        {FN_M_LightDirSpecTex__51b54, light_dir_spec_tex}, {FN_M_LightPoint__52128, light_point},
        {FN_M_LightSoftSpot__523a4, light_soft_spot}, {FN_M_LightFog__52080, light_fog},
        {FN_M_LightFogTrans__520cc, light_fog_trans}, {FN_M_LightEnv__51d6c, light_env},
    };
    for (const auto& s : kSteps)
        if (s.fn == fn) return s.step;
    return nullptr;
}

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_LightDir__5180c),   GAME_ROW(FN_M_LightDirSpec__518b0),    GAME_ROW(FN_M_LightDirSpecTex__51b54),
    GAME_ROW(FN_M_LightPoint__52128), GAME_ROW(FN_M_LightSoftSpot__523a4),   GAME_ROW(FN_M_LightFog__52080),
    GAME_ROW(FN_M_LightFogTrans__520cc), GAME_ROW(FN_M_LightEnv__51d6c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
