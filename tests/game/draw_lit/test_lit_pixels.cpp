// Pods through M_Draw, the real command-list interpreter and the software
// renderer: pixels a pixel or more inside a front face's outline (projected
// by the test in double precision) have the face's colour; pixels a pixel
// or more outside every front face, and beyond the screen bounds, keep the
// background.
#include <cmath>

#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/soft/soft_capture_backend.h"
#include "tests/game/draw_lit/lit_fixture.h"

using namespace draw3dtest;
using namespace littest;

namespace {

using P3 = std::array<double, 3>;
using P2 = std::array<double, 2>;

constexpr uint32_t kBackground = 0xff000000u;
constexpr uint32_t kSetupPreLit = 0x101034;

// Screen position of a view-space point: X x w with w = (c - 1) / Z for
// the constants of the fixture (c = 1.5).
P2 project(const P3& p) { return {p[0] * 0.5 / p[2], p[1] * 0.5 / p[2]}; }

// Signed distances of q from the edges of the convex polygon, inward
// positive (the polygon in either winding).
double min_inside(const std::vector<P2>& poly, P2 q) {
    double area = 0;
    for (size_t i = 0; i < poly.size(); ++i) {
        const P2 &a = poly[i], &b = poly[(i + 1) % poly.size()];
        area += a[0] * b[1] - b[0] * a[1];
    }
    const double sign = area > 0 ? 1 : -1;
    double d = 1e30;
    for (size_t i = 0; i < poly.size(); ++i) {
        const P2 &a = poly[i], &b = poly[(i + 1) % poly.size()];
        const double ex = b[0] - a[0], ey = b[1] - a[1];
        const double cross = ex * (q[1] - a[1]) - ey * (q[0] - a[0]);
        d = std::min(d, sign * cross / std::hypot(ex, ey));
    }
    return d;
}

// The part of a convex view-space polygon in front of the plane Z = near.
std::vector<P3> clip_near(const std::vector<P3>& poly, double near) {
    std::vector<P3> out;
    for (size_t i = 0; i < poly.size(); ++i) {
        const P3 &a = poly[i], &b = poly[(i + 1) % poly.size()];
        if (a[2] >= near) out.push_back(a);
        if ((a[2] >= near) != (b[2] >= near)) {
            const double t = (near - a[2]) / (b[2] - a[2]);
            out.push_back({a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), near});
        }
    }
    return out;
}

uint32_t pixel(float r, float g, float b, float a) {
    auto byte = [](float c) { return static_cast<uint32_t>(std::lround(c * 255.0f)); };
    return byte(r) | (byte(g) << 8) | (byte(b) << 16) | (byte(a) << 24);
}

class MercLitPixels : public MercLitPod {
protected:
    struct Face {
        std::vector<P3> outline;  // view space
        uint32_t colour;
    };

    // The pending list through the interpreter into a 640 x 480 software
    // frame; then every pixel against the faces.
    void expect_frame(const std::vector<Face>& faces) {
        const W w = pending();
        tessel::SoftCaptureBackend be(640, 480, {});
        be.frame_begin(0, 0, 0);
        tessel::GuestCltInterpreter in(&be);
        in.execute(w.data(), w.size(), nullptr, kList);
        const auto& plane = be.active_plane();
        std::vector<std::vector<P2>> screen;
        for (const Face& f : faces) {
            std::vector<P2> s;
            for (const P3& p : clip_near(f.outline, 1.0)) s.push_back(project(p));
            screen.push_back(s);
        }
        const std::vector<P2> view = {{0, 0}, {320, 0}, {320, 240}, {0, 240}};
        uint32_t inside_seen = 0, outside_seen = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                const P2 q{x + 0.5, y + 0.5};
                const uint32_t got = plane[640 * static_cast<size_t>(y) + static_cast<size_t>(x)];
                const bool in_view = min_inside(view, q) >= 1.0;
                bool outside_all = true;
                for (size_t i = 0; i < faces.size(); ++i) {
                    const double d = min_inside(screen[i], q);
                    if (d >= 1.0 && in_view) {
                        ++inside_seen;
                        ASSERT_EQ(got, faces[i].colour) << "face " << i << " at " << x << "," << y;
                    }
                    if (d > -1.0) outside_all = false;
                }
                if (outside_all || min_inside(view, q) <= -1.0) {
                    ++outside_seen;
                    ASSERT_EQ(got, kBackground) << x << "," << y;
                }
            }
        EXPECT_GT(inside_seen, 200u);
        EXPECT_GT(outside_seen, 200u);
    }
};

// A pre-lit cube whose faces have their own vertices, one colour per face:
// the front, left and top faces show, each in its colour.
TEST_F(MercLitPixels, PrelitCubeFaces) {
    const double x0 = 200, x1 = 1200, y0 = 200, y1 = 1200, z0 = 8, z1 = 12;
    // Each face's corners p00, p10, p01, p11 with (p10 - p00) x (p01 - p00)
    // pointing out of the cube.
    const std::array<P3, 4> faces[6] = {
        {{{x0, y0, z0}, {x0, y1, z0}, {x1, y0, z0}, {x1, y1, z0}}},  // front (-Z)
        {{{x0, y0, z1}, {x1, y0, z1}, {x0, y1, z1}, {x1, y1, z1}}},  // back (+Z)
        {{{x0, y0, z0}, {x0, y0, z1}, {x0, y1, z0}, {x0, y1, z1}}},  // left (-X)
        {{{x1, y0, z0}, {x1, y1, z0}, {x1, y0, z1}, {x1, y1, z1}}},  // right (+X)
        {{{x0, y0, z0}, {x1, y0, z0}, {x0, y0, z1}, {x1, y0, z1}}},  // top (-Y)
        {{{x0, y1, z0}, {x0, y1, z1}, {x1, y1, z0}, {x1, y1, z1}}},  // bottom (+Y)
    };
    const float colours[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
    std::vector<std::array<float, 3>> verts;
    std::vector<uint16_t> stream;
    for (uint16_t f = 0; f < 6; ++f) {
        for (const P3& p : faces[f]) verts.push_back({float(p[0]), float(p[1]), float(p[2])});
        const uint16_t b = static_cast<uint16_t>(4 * f);
        // p00, p01, p10, p11: the data's winding for a face towards the eye.
        const std::vector<uint16_t> quad = {static_cast<uint16_t>(0x3000 | b), static_cast<uint16_t>(b + 2),
                                            static_cast<uint16_t>(b + 1), static_cast<uint16_t>(0x8000 | (b + 3))};
        stream.insert(stream.end(), quad.begin(), quad.end());
    }
    stream.insert(stream.end(), {0x3800, 0xffff});
    stream[0] &= 0x0fff;
    const uint32_t pod = lit_pod(verts, stream, false, 0x2000);
    g().poke32(pod + 8, kSetupPreLit);
    const uint32_t va = g().peek32(g().peek32(pod + 16) + 24);
    for (uint32_t i = 0; i < verts.size(); ++i)
        for (uint32_t k = 0; k < 3; ++k) g().poke_f32(va + 24 * i + 12 + 4 * k, colours[i / 4][k]);
    EXPECT_EQ(draw({pod}), 6u);
    const float alpha = g().peek_f32(material + 12);
    std::vector<Face> front;
    for (int f : {0, 2, 4})
        front.push_back({{faces[f][0], faces[f][1], faces[f][3], faces[f][2]},
                         pixel(colours[f][0], colours[f][1], colours[f][2], alpha)});
    expect_frame(front);
}

// Lit pods (no lights: the ambient colour) crossing the near plane and the
// right edge, clipped by the light return's clipper.
TEST_F(MercLitPixels, ClippedLitPods) {
    struct Case {
        const char* what;
        std::array<P3, 4> quad;  // p00, p10, p01, p11 facing the viewer
    };
    const Case cases[] = {
        {"behind the near plane", {{{400, 100, 0.5}, {400, 400, 10}, {600, 100, 0.5}, {600, 400, 10}}}},
        {"beyond the right edge", {{{1000, 400, 10}, {9000, 400, 10}, {1000, 3000, 10}, {9000, 3000, 10}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::array<float, 3>> verts;
        for (const P3& p : c.quad) verts.push_back({float(p[0]), float(p[1]), float(p[2])});
        g().poke32(kGs + 8, kList);
        const uint32_t pod = lit_pod(verts, {0x0000, 0x0001, 0x0002, 0x8003, 0x3800, 0xffff}, false, 0x2000 | 0x2);
        EXPECT_GT(draw({pod}), 65536u) << "clipped";
        expect_frame({{{c.quad[0], c.quad[1], c.quad[3], c.quad[2]},
                       pixel(g().peek_f32(material), g().peek_f32(material + 4), g().peek_f32(material + 8),
                             g().peek_f32(material + 12))}});
    }
}

}  // namespace
