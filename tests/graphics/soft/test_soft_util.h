// Small helpers for the software capture renderer's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "graphics/soft/soft_capture_backend.h"

namespace soft_test {

inline unsigned fbits(float f) {
    unsigned u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline tessel::CltVertex vtx(float x, float y, float u = 0, float v = 0, float r = 1, float g = 1, float b = 1,
                             float a = 1, float ow = 1) {
    tessel::CltVertex p;
    p.x = x;
    p.y = y;
    p.u = u;
    p.v = v;
    p.r = r;
    p.g = g;
    p.b = b;
    p.a = a;
    p.w = ow;  // the tenth float: 1/w
    return p;
}

// Everything a draw needs besides its vertices; defaults draw an untextured,
// unblended, untested draw over a target the size of the capture.
struct Draw {
    bool textured = false;
    unsigned cel = 0;
    bool blend = false;
    float tw = 16, th = 16;
    tessel::CltDiscard discard{};
    tessel::CltDepth depth{};
    tessel::CltTextureSampling sampling{};
    tessel::CltBlendState bs{};
    Draw() {
        sampling.u_size = 0;
        sampling.v_size = 0;
    }
};

// Two triangles (list) covering the rectangle with the given corner uvs and colour.
inline std::vector<tessel::CltVertex> quad(float x0, float y0, float x1, float y1, float u0, float v0, float u1,
                                           float v1, float r = 1, float g = 1, float b = 1, float a = 1,
                                           float ow = 1) {
    auto A = vtx(x0, y0, u0, v0, r, g, b, a, ow), B = vtx(x1, y0, u1, v0, r, g, b, a, ow),
         C = vtx(x1, y1, u1, v1, r, g, b, a, ow), D = vtx(x0, y1, u0, v1, r, g, b, a, ow);
    return {A, B, C, A, C, D};
}

inline void draw(tessel::SoftCaptureBackend& be, const std::vector<tessel::CltVertex>& v, const Draw& d,
                 bool list = true) {
    be.clt_draw(v.data(), static_cast<unsigned>(v.size()), false, d.textured, d.cel, d.tw, d.th, d.blend, d.discard,
                d.depth, d.sampling, d.bs, list);
}

inline uint32_t px(const tessel::SoftCaptureBackend& be, int x, int y, int w = 16) {
    return be.active_plane()[static_cast<size_t>(y) * w + x];
}

inline uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) { return r | g << 8 | b << 16 | a << 24; }

// A 64x64 cel of four levels, red, green, blue and white, so a pixel's colour
// names the level it read: a textured draw of it taking up to `max_levels`
// levels, its u and v spanning the cel's size.
struct ColouredLevels {
    std::vector<uint32_t> l0 = std::vector<uint32_t>(64 * 64, rgba(255, 0, 0));
    std::vector<uint32_t> l1 = std::vector<uint32_t>(32 * 32, rgba(0, 255, 0));
    std::vector<uint32_t> l2 = std::vector<uint32_t>(16 * 16, rgba(0, 0, 255));
    std::vector<uint32_t> l3 = std::vector<uint32_t>(8 * 8, rgba(255, 255, 255));
    tessel::CelLodLevel levels[3] = {{32, 32, l1.data()}, {16, 16, l2.data()}, {8, 8, l3.data()}};

    ColouredLevels() = default;
    ColouredLevels(const ColouredLevels&) = delete;
    ColouredLevels& operator=(const ColouredLevels&) = delete;

    Draw draw_on(tessel::SoftCaptureBackend& be, uint32_t max_levels = 4) const {
        Draw d;
        d.textured = true;
        d.cel = be.cel_upload_rgba_lod_chain(64, 64, l0.data(), levels, 3, true, true, 0, 0);
        d.sampling.address_mode = max_levels;
        d.sampling.width_covers_u_size = d.sampling.height_covers_v_size = 1;
        return d;
    }
};

}  // namespace soft_test
