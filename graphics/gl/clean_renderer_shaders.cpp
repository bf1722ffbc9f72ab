/*
 * Supplies the GLSL source of four OpenGL programs and the fixed-function state that has to match
 * the command-list one. The programs are string constants reached through accessor functions. A
 * command-list blend mode is split between two places: the fragment shader does its share from
 * u_blend_mode, and clt_gl_blend_plan tells the caller which GL blending finishes the job, so the
 * two must change together. Each fragment program writes colour to output 0, and SSB in red and
 * alpha in green to output 1. Two process-wide counters at the end limit the blend diagnostics.
 */
#include "graphics/gl/clean_renderer_shaders.h"

#include <SDL3/SDL_opengl.h>

namespace tessel {

namespace {

// Positions arrive in pixels with y pointing down, so y is flipped on the way to clip space: with
// u_res 640 by 480, pixel (160, 120) becomes (-0.5, 0.5). Multiplying x, y and z by w cancels GL's
// divide, which leaves the vertex where it was but makes the plain outputs perspective-correct.
// The noperspective copies stay linear across the screen; dither needs that for its pixel
// position. w must not be 0.
const char kCltVertex[] = R"GLSL(#version 330 core
layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_col;
layout(location = 3) in vec2 a_mask_uv;
uniform vec2 u_res;
out vec2 v_uv;
out vec4 v_col;
out vec2 v_mask_uv;
noperspective out vec2 v_db_uv;
noperspective out vec2 v_db_mask_uv;
noperspective out vec2 v_guest_xy;
void main() {
    v_guest_xy = a_pos.xy;
    float nx = a_pos.x / u_res.x * 2.0 - 1.0;
    float ny = 1.0 - a_pos.y / u_res.y * 2.0;
    float w = a_pos.w;
    gl_Position = vec4(nx * w, ny * w, a_pos.z * w, w);
    v_uv = a_uv;
    v_db_uv = a_uv;
    v_mask_uv = a_mask_uv;
    v_db_mask_uv = a_mask_uv;
    v_col = a_col;
}
)GLSL";

// UV gradients are taken before the period wrap, so the jump that fract makes at a seam does not
// select a far too small mip level. The SSB discards run before the colour stage and the blend.
// Modes 12 and 13 test for zero alpha before dsb_apply, because it replaces alpha; the other modes
// test after their blend, so 8 and 11, which force alpha to 1, are not discarded there. Dither
// comes last and changes only the colour output: a channel of 100 with offset -4 becomes 96, is
// cut to 12 in five bits and is written as 99.
const char kCltFragment[] = R"GLSL(#version 330 core
in vec2 v_uv;
in vec4 v_col;
in vec2 v_mask_uv;
noperspective in vec2 v_db_uv;
noperspective in vec2 v_db_mask_uv;
noperspective in vec2 v_guest_xy;
layout(location = 0) out vec4 frag;
layout(location = 1) out vec4 frag_ssb;

uniform sampler2D u_tex;
uniform sampler2D u_ssb_mask;
uniform sampler2D u_secondary_source;
uniform sampler2D u_source_ssb;
uniform int u_has_source_ssb;
uniform int u_has_object_ssb;
uniform int u_separate_ssb_uv;
uniform vec2 u_uv_period;
uniform int u_sharp;
uniform int u_feedback_source;
uniform int u_tab_alpha_color;
uniform int u_tab_control;
uniform vec4 u_tab_constant0;
uniform vec4 u_tab_constant1;
uniform int u_discard_ssb;
uniform int u_discard_alpha;
uniform int u_discard_rgb;
uniform int u_ssb_keep;
uniform int u_blend_mode;
uniform vec3 u_blend_const;
uniform vec3 u_blend_weight;
uniform int u_db_source_linear;
uniform float u_db_source_height;
uniform int u_dsb_a;
uniform int u_dsb_b;
uniform int u_dsb_alu;
uniform int u_dsb_src_alpha;
uniform int u_dsb_dest_alpha;
uniform vec4 u_dsb_constant;
uniform vec4 u_dsb_a0;
uniform vec4 u_dsb_a1;
uniform vec4 u_dsb_b0;
uniform vec4 u_dsb_b1;
uniform vec4 u_dsb_alpha;
uniform int u_dsb_has_ssb;
uniform int u_dsb_select;
uniform int u_dither_enable;
uniform int u_dither_a;
uniform int u_dither_b;

bool is_db_mode(int m) { return m == 7 || m == 9 || m == 10 || m == 13; }

vec2 db_source_uv(vec2 c) {
    if (u_db_source_linear == 1 && u_db_source_height > 0.0) {
        float carry = floor(c.x);
        return vec2(c.x - carry, c.y + carry / u_db_source_height);
    }
    return c;
}

vec2 sharp_uv(vec2 uv, vec2 size, vec2 gx, vec2 gy) {
    vec2 texel = uv * size;
    vec2 footprint = max((abs(gx) + abs(gy)) * size, vec2(0.0001));
    vec2 scale = max(vec2(1.0) / footprint, vec2(1.0));
    vec2 region = vec2(0.5) - vec2(0.5) / scale;
    vec2 d = fract(texel) - vec2(0.5);
    vec2 f = (d - clamp(d, -region, region)) * scale + vec2(0.5);
    return (floor(texel) + f) / size;
}

vec4 tab_constant(float ssb) {
    if (((u_tab_control >> 20) & 1) != 0 && ssb >= 0.5) return u_tab_constant1;
    return u_tab_constant0;
}

vec3 tab_color(int sel, vec4 p, vec4 t, vec4 k) {
    if (sel == 0) return vec3(p.a);
    if (sel == 1) return p.rgb;
    if (sel == 2) return vec3(t.a);
    if (sel == 3) return t.rgb;
    if (sel == 4) return vec3(k.a);
    return k.rgb;
}

float tab_alpha(int sel, vec4 p, vec4 t, vec4 k) {
    if (sel == 0) return p.a;
    if (sel == 1) return t.a;
    return k.a;
}

vec4 tab_apply(vec4 p, vec4 t, float ssb) {
    int w = u_tab_control;
    vec4 k = tab_constant(ssb);
    vec3 ca = tab_color(w & 7, p, t, k);
    vec3 cb = tab_color((w >> 3) & 7, p, t, k);
    vec3 cf = tab_color((w >> 6) & 7, p, t, k);
    int co = (w >> 9) & 3;
    vec3 rgb;
    if (co == 0) rgb = p.rgb;
    else if (co == 1) rgb = t.rgb;
    else if (((w >> 17) & 1) != 0) rgb = ca * cb;
    else rgb = ca * (vec3(1.0) - cf) + cb * cf;
    float aa = tab_alpha((w >> 11) & 3, p, t, k);
    float ab = tab_alpha((w >> 13) & 3, p, t, k);
    int ao = (w >> 15) & 3;
    float a;
    if (ao == 0) a = p.a;
    else if (ao == 1) a = t.a;
    else a = aa * ab;
    return vec4(rgb, a);
}

float dsb_product(int ctl, bool a_side, float t, float s, float ta, float sa, float c, float k) {
    int isel = (ctl >> 6) & 3;
    float v;
    if (isel == 0) v = a_side ? t : s;
    else if (isel == 1) v = c;
    else if (isel == 2) v = a_side ? 1.0 - s : 1.0 - t;
    else v = ta;
    if ((ctl & 1) != 0) v = floor(v * 255.0 / 8.0) / 255.0;
    int wsel = (ctl >> 4) & 3;
    float wv;
    if (wsel == 0) wv = ta;
    else if (wsel == 1) wv = sa;
    else if (wsel == 2) wv = k;
    else wv = a_side ? s : t;
    if ((ctl & 2) != 0) wv = 1.0 - wv;
    return v * wv;
}

float dsb_alu(float a, float b) {
    int op = (u_dsb_alu >> 3) & 31;
    float divisor = float(1 << (u_dsb_alu & 7));
    if (op < 16) {
        float v;
        if (op < 8) v = a + b;
        else if (op < 12) v = a - b;
        else v = b - a;
        if ((op & 2) == 0) {
            v = clamp(v, 0.0, 1.0);
        } else {
            int n = int(floor(v * 255.0 + 0.5)) & 255;
            v = float(n) / 255.0;
        }
        return v / divisor;
    }
    int x = int(floor(clamp(a, 0.0, 1.0) * 255.0 + 0.5));
    int y = int(floor(clamp(b, 0.0, 1.0) * 255.0 + 0.5));
    int v = 0;
    if ((op & 1) != 0) v |= (~x) & (~y);
    if ((op & 2) != 0) v |= (~x) & y;
    if ((op & 4) != 0) v |= x & (~y);
    if ((op & 8) != 0) v |= x & y;
    return float(v & 255) / (255.0 * divisor);
}

vec4 dsb_apply(vec4 t, vec4 s, float t_ssb, float s_ssb) {
    int shift = s.a <= 0.0 ? 0 : (s.a >= 1.0 ? 4 : 2);
    int action = (u_dsb_src_alpha >> shift) & 3;
    if (action == 1) s.a = 1.0;
    else if (action == 2) s.a = 0.0;
    float a_ssb = ((u_dsb_a >> 2) & 1) != 0 ? s_ssb : t_ssb;
    float b_ssb = ((u_dsb_b >> 2) & 1) != 0 ? s_ssb : t_ssb;
    vec4 ka = a_ssb >= 0.5 ? u_dsb_a1 : u_dsb_a0;
    vec4 kb = b_ssb >= 0.5 ? u_dsb_b1 : u_dsb_b0;
    vec3 r;
    for (int i = 0; i < 3; ++i) {
        float pa = dsb_product(u_dsb_a, true, t[i], s[i], t.a, s.a, u_dsb_constant[i], ka[i]);
        float pb = dsb_product(u_dsb_b, false, t[i], s[i], t.a, s.a, u_dsb_constant[i], kb[i]);
        r[i] = dsb_alu(pa, pb);
    }
    float ra;
    int da = u_dsb_dest_alpha;
    if (da == 0) ra = t.a;
    else if (da == 2) ra = s.a;
    else if (da == 3) ra = r.r;
    else {
        float sel = da == 9 ? s_ssb : t_ssb;
        ra = sel >= 0.5 ? u_dsb_alpha.y : u_dsb_alpha.x;
    }
    return vec4(r, ra);
}

vec3 dither_rgb555(vec3 c) {
    int px = int(floor(v_guest_xy.x)) & 3;
    int py = int(floor(v_guest_xy.y)) & 3;
    int word = (py & 2) != 0 ? u_dither_b : u_dither_a;
    int idx = 7 ^ (((py & 1) << 2) | px);
    int n = (word >> (idx * 4)) & 15;
    if (n >= 8) n -= 16;
    vec3 r;
    for (int i = 0; i < 3; ++i) {
        int v = clamp(int(floor(c[i] * 255.0 + 0.5)) + n, 0, 255);
        int q = v / 8;
        r[i] = float(q * 8 + q / 4) / 255.0;
    }
    return r;
}

void main() {
    int mode = u_blend_mode;
    bool db_mode = is_db_mode(mode);
    vec2 uv = (u_db_source_linear == 1 && !db_mode) ? v_db_uv : v_uv;
    vec2 gx = dFdx(uv);
    vec2 gy = dFdy(uv);
    if (u_uv_period.x < 1.0) uv.x = fract(uv.x / u_uv_period.x) * u_uv_period.x;
    if (u_uv_period.y < 1.0) uv.y = fract(uv.y / u_uv_period.y) * u_uv_period.y;
    if (!db_mode) uv = db_source_uv(uv);

    // Every sample is taken before the first discard.
    vec2 tuv = u_sharp == 1 ? sharp_uv(uv, vec2(textureSize(u_tex, 0)), gx, gy) : uv;
    vec4 texel = textureGrad(u_tex, tuv, gx, gy);
    float ssb = textureLod(u_ssb_mask, u_separate_ssb_uv == 1 ? v_mask_uv : uv, 0.0).r;
    vec2 src_uv = db_source_uv(u_db_source_linear == 1 ? v_db_mask_uv : v_mask_uv);
    vec2 src_ssb_uv = (u_db_source_linear == 1 && !db_mode) ? uv : src_uv;
    vec4 secondary = textureLod(u_secondary_source, src_uv, 0.0);
    vec4 source_planes = textureLod(u_source_ssb, src_ssb_uv, 0.0);

    if (u_feedback_source == 1) texel.a = 1.0;
    if (u_tab_alpha_color == 1) texel = vec4(texel.a, texel.a, texel.a, 1.0);

    if (u_discard_ssb == 1 && ssb < 0.5) discard;
    if (u_ssb_keep == 1 && ssb >= 0.5) discard;
    if (u_ssb_keep == 2 && ssb < 0.5) discard;

    vec4 col = u_tab_control >= 0 ? tab_apply(v_col, texel, ssb) : texel * v_col;
    float pipeline_alpha = col.a;
    float stage_alpha = u_tab_control >= 0 ? col.a : v_col.a;
    if (mode == 11) col.a = 1.0;
    if (u_discard_rgb == 1 && col.r == 0.0 && col.g == 0.0 && col.b == 0.0) discard;

    if (mode == 2) {
        col.rgb = min(vec3(1.0), col.rgb + u_blend_const * stage_alpha);
        col.a = stage_alpha;
    } else if (mode == 8) {
        col.rgb = u_blend_const * (1.0 - stage_alpha) + col.rgb * stage_alpha;
        col.a = 1.0;
    } else if (mode == 3) {
        col.rgb = u_blend_const;
    } else if (mode == 6) {
        col.rgb = col.rgb * u_blend_weight;
    } else if (mode == 7 || mode == 9 || mode == 10) {
        if (mode == 10) col.rgb = u_blend_const;
        float weight = mode == 7 ? col.a : 1.0 - col.a;
        col.rgb = col.rgb * (1.0 - weight) + secondary.rgb * weight;
    } else if (mode == 12 || mode == 13) {
        if (u_discard_alpha == 1 && col.a == 0.0) discard;
        vec4 src = mode == 12 ? vec4(0.0) : secondary;
        if (u_has_source_ssb != 0) src.a = source_planes.g;
        col = dsb_apply(col, src, u_dsb_has_ssb != 0 ? ssb : 0.0,
                        u_has_source_ssb != 0 ? source_planes.r : 0.0);
    }
    if (mode != 12 && mode != 13 && u_discard_alpha == 1 && col.a == 0.0) discard;

    float source_ssb = (u_has_source_ssb != 0 && source_planes.r >= 0.5) ? 1.0 : 0.0;
    float object_ssb = u_has_object_ssb != 0 ? ssb : 0.0;
    int select = u_dsb_select & 3;
    float written_ssb = select == 1 ? float((u_dsb_select >> 2) & 1) : (select == 2 ? source_ssb : object_ssb);
    float written_alpha = (mode == 12 || mode == 13) ? col.a
                          : ((mode == 2 || mode == 8) ? stage_alpha : pipeline_alpha);
    frag_ssb = vec4(written_ssb, written_alpha, 0.0, 1.0);
    if (u_dither_enable == 1) col.rgb = dither_rgb555(col.rgb);
    frag = col;
}
)GLSL";

// Lighting and fog distance are worked out per vertex in world space, so u_sun and u_cam must be
// world-space too. u_sun has to be a unit vector pointing towards the sun, since the dot product
// is used as a cosine. The normal is normalised after u_nmat, which keeps a scaled model from
// changing brightness; a zero normal has no defined result.
const char kMeshVertex[] = R"GLSL(#version 330 core
layout(location = 0) in vec3 a_pos;
layout(location = 1) in vec3 a_nrm;
layout(location = 2) in vec2 a_uv;
layout(location = 3) in vec4 a_col;
uniform mat4 u_mvp;
uniform mat4 u_model;
uniform mat3 u_nmat;
uniform vec3 u_sun;
uniform vec3 u_cam;
out float v_ndl;
out vec2 v_uv;
out vec4 v_col;
out float v_dist;
void main() {
    gl_Position = u_mvp * vec4(a_pos, 1.0);
    vec3 wn = normalize(u_nmat * a_nrm);
    v_ndl = dot(wn, u_sun);
    v_uv = a_uv;
    v_col = a_col;
    v_dist = distance((u_model * vec4(a_pos, 1.0)).xyz, u_cam);
}
)GLSL";

// Faces turned away from the sun keep the ambient term alone. Fog is linear over the last 35
// percent of u_fogfar: with 1400 it starts at 910, is half strength at 1155 and hides the surface
// from 1400 on. A u_fogfar of 0 or less turns it off and avoids the division. Fog leaves alpha
// alone, so a transparent surface stays transparent at a distance.
const char kMeshFragment[] = R"GLSL(#version 330 core
in float v_ndl;
in vec2 v_uv;
in vec4 v_col;
in float v_dist;
layout(location = 0) out vec4 frag;
layout(location = 1) out vec4 frag_ssb;
uniform sampler2D u_tex;
uniform int u_has_tex;
uniform vec3 u_sunrgb;
uniform vec3 u_amb;
uniform vec3 u_fogrgb;
uniform float u_fogfar;
uniform float u_alpha;
void main() {
    vec4 tex = (u_has_tex == 1) ? texture(u_tex, v_uv) : vec4(1.0);
    float nl = max(v_ndl, 0.0);
    vec3 lit = tex.rgb * v_col.rgb * (u_amb + u_sunrgb * nl);
    float f = 1.0;
    if (u_fogfar > 0.0) f = clamp((u_fogfar - v_dist) / (u_fogfar * 0.35), 0.0, 1.0);
    float a = tex.a * v_col.a * u_alpha;
    frag = vec4(u_fogrgb * (1.0 - f) + lit * f, a);
    frag_ssb = vec4(0.0, a, 0.0, 1.0);
}
)GLSL";

// Unlit fogged 3D program of the older renderer: world-space positions with
// vertex colours, fog growing with the square of the camera distance.
const char kTrackVertex[] = R"GLSL(#version 330 core
layout(location = 0) in vec3 a_pos;
layout(location = 1) in vec4 a_col;
uniform mat4 u_vp;
uniform vec3 u_cam;
out vec4 v_col;
out float v_dist;
void main() {
    gl_Position = u_vp * vec4(a_pos, 1.0);
    v_col = a_col;
    v_dist = length(a_pos - u_cam);
}
)GLSL";

// Squaring the distance ratio keeps near geometry clearer than a linear ramp would: at half of
// u_fog_far only a quarter of the fog colour is mixed in, and from u_fog_far on it is all fog. A
// value of 0 or less skips the division and leaves the vertex colour as it is.
const char kTrackFragment[] = R"GLSL(#version 330 core
in vec4 v_col;
in float v_dist;
layout(location = 0) out vec4 frag;
layout(location = 1) out vec4 frag_ssb;
uniform vec3 u_fog_color;
uniform float u_fog_far;
void main() {
    vec3 c = v_col.rgb;
    if (u_fog_far > 0.0) {
        float f = clamp(v_dist / u_fog_far, 0.0, 1.0);
        c = c * (1.0 - f * f) + u_fog_color * (f * f);
    }
    frag = vec4(c, v_col.a);
    frag_ssb = vec4(0.0, v_col.a, 0.0, 1.0);
}
)GLSL";

// Does no flattening itself, so the projection onto the shadow plane must already be part of
// u_mvp. Position sits at location 0 as in the lit mesh program, which lets both read the same
// vertex layout.
const char kShadowVertex[] = R"GLSL(#version 330 core
layout(location = 0) in vec3 a_pos;
uniform mat4 u_mvp;
void main() { gl_Position = u_mvp * vec4(a_pos, 1.0); }
)GLSL";

// The colour is plain black, so the darkening comes entirely from blending. Under source-over an
// u_alpha of 0.4 keeps 60 percent of what is below; with blending off the shadow would be solid
// black.
const char kShadowFragment[] = R"GLSL(#version 330 core
layout(location = 0) out vec4 frag;
layout(location = 1) out vec4 frag_ssb;
uniform float u_alpha;
void main() {
    frag = vec4(0.0, 0.0, 0.0, u_alpha);
    frag_ssb = vec4(0.0, u_alpha, 0.0, 1.0);
}
)GLSL";

}  // namespace

// These accessors return pointers to static text that lives as long as the program; callers must
// not free it.
const char* clt_vertex_shader_source() { return kCltVertex; }
// Uniforms read 0 until the caller sets them, and 0 is not neutral for two of them. u_tab_control
// 0 runs tab_apply, which then returns the vertex colour without the texel; a negative value
// selects texel times vertex colour. u_uv_period switches wrapping off at 1.0 or above, while 0
// would divide by zero; a period of 0.25 turns a coordinate of 0.6 into 0.1.
const char* clt_fragment_shader_source() { return kCltFragment; }
const char* mesh_vertex_shader_source() { return kMeshVertex; }
const char* mesh_fragment_shader_source() { return kMeshFragment; }
const char* shadow_vertex_shader_source() { return kShadowVertex; }
const char* shadow_fragment_shader_source() { return kShadowFragment; }
const char* track_vertex_shader_source() { return kTrackVertex; }
const char* track_fragment_shader_source() { return kTrackFragment; }

// Starts from source-over factors, so each case states its differences and the factors are valid
// even when blending is disabled. Colour and alpha have separate factors and must be applied
// separately.
CltGlBlendPlan clt_gl_blend_plan(int mode) {
    CltGlBlendPlan p;
    p.src_rgb = GL_SRC_ALPHA;
    p.dst_rgb = GL_ONE_MINUS_SRC_ALPHA;
    p.src_alpha = GL_SRC_ALPHA;
    p.dst_alpha = GL_ONE_MINUS_SRC_ALPHA;
    switch (mode) {
        // The shader's colour is final for these modes; source-over on top would weight it by
        // alpha again. Modes 12 and 13 send two products through dsb_alu, where arithmetic either
        // clamps or wraps at 8 bits: 0.8 plus 0.4 gives 1.0 clamped, but 306 wrapped to 50 of 255.
        case 0: case 2: case 7: case 8: case 9: case 10: case 11: case 12: case 13:
            p.enable = false;
            break;
        // The source colour only dims the destination and is not added: a destination of 0.8 under
        // a source of 0.25 becomes 0.6.
        case 4:
            p.enable = true;
            p.src_rgb = GL_ZERO;
            p.dst_rgb = GL_ONE_MINUS_SRC_COLOR;
            p.src_alpha = GL_ZERO;
            p.dst_alpha = GL_ONE_MINUS_SRC_ALPHA;
            p.reset_after = true;
            break;
        // The source replaces the destination whatever its alpha, the same result as blending off
        // although blending stays enabled.
        case 5:
            p.enable = true;
            p.src_rgb = GL_ONE;
            p.dst_rgb = GL_ZERO;
            p.src_alpha = GL_ONE;
            p.dst_alpha = GL_ZERO;
            p.reset_after = true;
            break;
        // The shader has already scaled the source by u_blend_weight, and GL adds the destination
        // times the blend colour. With weights 0.5 and 0.25, source 0.8 and destination 0.4 give
        // 0.4 + 0.1 = 0.5. The caller must set the blend colour before drawing, or a stale one
        // scales the destination.
        case 6:
            p.enable = true;
            p.src_rgb = GL_ONE;
            p.dst_rgb = GL_CONSTANT_COLOR;
            p.src_alpha = GL_ONE;
            p.dst_alpha = GL_ZERO;
            p.set_blend_color = true;
            p.reset_after = true;
            break;
        // For mode 3 the shader swaps in a constant colour but keeps alpha, so source-over draws
        // the texture's shape in one colour. The factors are already the defaults, so no reset is
        // needed.
        default:  // 1, 3 and anything above 13
            p.enable = true;
            break;
    }
    return p;
}

uint32_t clt_depth_function(unsigned m) {
    // The index is a set of bits, 1 for greater, 2 for equal and 4 for less, so the order of
    // entries matters: 3 is greater or equal, 5 is not equal, and the empty set 0 passes nothing.
    static const uint32_t kFn[8] = {GL_NEVER, GL_GREATER, GL_EQUAL, GL_GEQUAL,
                                    GL_LESS,  GL_NOTEQUAL, GL_LEQUAL, GL_ALWAYS};
    // The mask keeps the read inside the table; 9 acts as 1.
    return kFn[m & 7];
}

}  // namespace tessel

#include <atomic>

namespace tessel {
namespace {
// Separate counters, so one diagnostic cannot use up the other's budget.
std::atomic<uint64_t> g_source_over_notes{0};
std::atomic<uint64_t> g_rgb_equation_notes{0};
}  // namespace
// fetch_add returns the count before this call, so calls 1 to 16 see 0 to 15 and get true, and the
// 17th sees 16 and gets false. Being atomic, it grants exactly 16 even across threads. Asking
// spends the budget, so call it once per flagged draw.
bool clt_blend_note_source_over() { return g_source_over_notes.fetch_add(1) < 16; }
bool clt_blend_note_rgb_equation() { return g_rgb_equation_notes.fetch_add(1) < 8; }
}  // namespace tessel
