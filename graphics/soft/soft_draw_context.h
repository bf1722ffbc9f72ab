// Per-draw state of the software capture renderer's command-list draws and
// the set-up of a triangle for the span loop; private to graphics/soft.
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/soft/soft_capture_backend.h"
#include "graphics/soft/soft_texel.h"
#include "graphics/soft/soft_triangle_setup.h"

namespace tessel {

struct SoftCaptureBackend::DrawContext {
    const CltVertex* verts = nullptr;
    bool textured = false;
    unsigned cel_id = 0;
    bool blend_flag = false;
    CltDiscard discard{};
    CltDepth depth{};
    CltTextureSampling sampling{};
    CltBlendState bs{};
    float sx = 1, sy = 1;
    uint32_t mode = 5;  // depth mode
    uint32_t E = 0;     // effective blend mode
    bool marker = false;
    const Cel* tex = nullptr;
    const Cel* mask = nullptr;
    const Cel* secondary = nullptr;
    const Cel* src_ssb = nullptr;
    bool lod_on = false;
    bool linear_tex = false;  // destination-source linear, texture side
    bool color_perspective = false;
    bool livery = false;
    // Livery report of this draw: its kind (null: none), the depth fails, the
    // range of depth keys it tested and its first failing pixel.
    const char* livery_kind = nullptr;
    uint64_t depth_fail = 0;
    float key_min = 0, key_max = 0;
    bool have_fail = false;
    int fail_x = 0, fail_y = 0;
    float fail_key = 0;
    SoftCaptureBackend::DepthOwner fail_owner{};
    float lod_fix = -1.0f;
    uint32_t seq = 0;
    std::vector<uint32_t>* meta = nullptr;
    // counters
    uint32_t tris = 0, pos = 0, neg = 0;
    uint64_t candidates = 0, zclip_drop = 0, depth_pass = 0, depth_write = 0, ssb_drop = 0, alpha_drop = 0,
             rgb_drop = 0, color = 0;
    bool have_sample = false;
    float s_u = 0, s_v = 0, s_lod = 0;
    uint32_t s_texel = 0;
    int s_x = 0, s_y = 0;
    // The first textured sample of the draw, for the raster diagnostic.
    void note_sample(float u, float v, float lod, uint32_t texel, int x, int y) {
        have_sample = true;
        s_u = u;
        s_v = v;
        s_lod = lod;
        s_texel = texel;
        s_x = x;
        s_y = y;
    }
    // Span loop: eligible draw and its per-draw constants.
    bool fast = false;
    bool source_fast = false;  // a destination-blender source draw for source_triangle()
    bool count_candidates = false;  // the raster diagnostic reads the candidates
    bool ztest_func = false;        // a comparison decides pass and write
    bool fpass[3] = {}, fwrite[3] = {};  // by outcome: less, equal, greater
    uint32_t fast_meta = 0;         // metadata entry without its alpha byte
    bool fast_ssb_from_mask = false;  // the entry's SSB byte is the object mask's
    bool fast_blend = false;        // source-over by alpha (modes 1 and 3)
    bool fast_const_rgb = false;    // the colour written is fast_rgb (mode 3)
    uint32_t fast_rgb = 0;
    bool fast_linear = false;       // texel coordinates of a linear source (lanes only)
    bool fast_mask_own_uv = false;  // the object mask at its own coordinates (lanes only)
    // The sixteen-lane loop's queue of passed pixels left for the next
    // triangle (soft_lane_loop.inc): how many it holds and how their texels
    // are read. Drained by flush_lane_queue() before any other loop draws
    // and at the end of the draw.
    struct LaneCarry {
        int held = 0;
        soft::LevelRef L{nullptr, 0, 0}, L1{nullptr, 0, 0};
        int per_u = 1, per_v = 1, per_u1 = 1, per_v1 = 1;
        bool bilinear = false, mix = false, finite_uv = false;
        float mix_f = 0.0f;
    } lane_carry;
};

inline void SoftCaptureBackend::flush_lane_queue(DrawContext& dc) {
    if (dc.lane_carry.held > 0) drain_lane_queue(dc);
}

// Pixel writes of the general pipeline, inline in its pixel loop: within
// the capture and the scissor, dithered when the draw dithers; blend_px
// blends by alpha when the draw blends.
inline uint32_t* SoftCaptureBackend::writable_px(int x, int y) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height || !scissor_pass(x, y)) return nullptr;
    return &m_fb[static_cast<size_t>(y) * m_width + x];
}

inline void SoftCaptureBackend::copy_px(int x, int y, uint32_t c) {
    uint32_t* p = writable_px(x, y);
    if (!p) return;
    *p = m_dither.enable ? clt_dither_pixel(m_dither, c, x, y) : c;
}

inline void SoftCaptureBackend::blend_px(int x, int y, uint32_t c) {
    uint32_t* p = writable_px(x, y);
    if (!p) return;
    const uint32_t a = c >> 24;
    if (m_blend && a == 0) return;
    if (m_blend && a < 255) c = soft::blend_over(c, *p, a);
    *p = m_dither.enable ? clt_dither_pixel(m_dither, c, x, y) : c;
}

// One triangle ready for the span loop: its coverage, planes, texture level
// and the box it may write (bounding box clipped to the scissor).
struct SoftCaptureBackend::FastTri {
    soft::TriangleSetup ts;
    soft::Plane pr, pg, pb, pa, pn, pq, puq, pvq, pu, pv;
    soft::Plane pmu, pmv, pmuq, pmvq;  // mask and source coordinates
    float Rc = 0.0f;       // 1 / q where q is the same everywhere
    // The triangle's level of detail: tri_lod, or where lod_known is false
    // the footprint it comes from (lc was settled without it; see lod()).
    float tri_lod = 0.0f;
    bool lod_known = true;
    float lod_ax = 0.0f, lod_ay = 0.0f, lod_bx = 0.0f, lod_by = 0.0f;
    float lod() const { return lod_known ? tri_lod : soft::lod_of(lod_ax, lod_ay, lod_bx, lod_by); }
    bool persp_tex = false;  // coordinates are u q / q with that constant q
    bool mask_persp = false;  // the mask's own coordinates are u q / q (q above its floor)
    bool q_const = true;
    soft::LevelChoice lc;
    soft::LevelRef L0{nullptr, 0, 0};
    int bx0 = 0, bx1 = 0;  // columns of the bounding box (row spans are found within them)
    int cx0 = 0, cx1 = 0, cy0 = 0, cy1 = 0;
};

}  // namespace tessel
