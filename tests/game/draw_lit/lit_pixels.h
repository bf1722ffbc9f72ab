// Pods through M_Draw into a real graphics state, sent through the
// triangle-engine device and the bridge to the software renderer: the
// frame checked against faces projected by the test in double precision.
// Pixels a pixel or more inside a front face's outline have the face's
// colour (times its texel); pixels a pixel or more outside every front
// face, and everything beyond the screen bounds, keep the background.
#pragma once

#include <cmath>
#include <memory>

#include "support/draw_pixel_bed.h"
#include "tests/game/draw_lit/lit_fixture.h"

namespace littest {

using tessel::testbed::DrawPixelBed;
using P3 = std::array<double, 3>;
using P2 = std::array<double, 2>;

constexpr uint32_t kSetupPreLit = 0x101034, kSetupPreLitTex = 0x1011c8;
// The screen bounds of the fixture's context (width and height words).
constexpr double kScreenW = 320, kScreenH = 240;

// Screen position of a view-space point: X x w with w = (c - 1) / Z for
// the constants of the fixture (c = 1.5).
inline P2 project(const P3& p) { return {p[0] * 0.5 / p[2], p[1] * 0.5 / p[2]}; }

// The smallest signed distance of q from the edges of the convex polygon,
// inward positive (the polygon in either winding).
inline double min_inside(const std::vector<P2>& poly, P2 q) {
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
inline std::vector<P3> clip_near(const std::vector<P3>& poly, double near) {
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

inline uint32_t quantise(float x) { return DrawPixelBed::byte_of(x); }
// An untextured draw's pixel for the vertex colour c: each channel q(c).
inline uint32_t untextured_pixel(const std::array<float, 4>& c) {
    return quantise(c[3]) << 24 | quantise(c[2]) << 16 | quantise(c[1]) << 8 | quantise(c[0]);
}
// A textured draw's pixel for the vertex colour c and a texel (RGBA bytes,
// red lowest), under the texture application the material set-up writes
// (0x20459: colour = vertex colour x texel, alpha = the vertex's; no
// shortcut form of the interpreter has it, so the renderer's documented
// stage draws it): each colour channel q(c x t / 255), alpha q(c.a) (the
// texels are opaque).
inline uint32_t textured_pixel(uint32_t texel, const std::array<float, 4>& c) {
    uint32_t out = quantise(c[3]) << 24;
    for (int i = 0; i < 3; ++i)
        out |= quantise(c[i] * (static_cast<float>((texel >> (8 * i)) & 0xff) / 255.0f)) << (8 * i);
    return out;
}

// One face of a cube: its corners p00, p10, p01, p11 in view space, with
// (p10 - p00) x (p01 - p00) pointing out of the cube.
using Quad = std::array<P3, 4>;

class MercLitPixels : public MercLitPod {
protected:
    // The pod builder's records start past the kernel's, which the bed's
    // kernel lays out where they would otherwise begin.
    void SetUp() override {
        b.alloc(DrawPixelBed::kFirstFree - b.alloc(16));
        make_bed();
        MercLitPod::SetUp();
        g().poke32(mc + 172, px->gstate());
    }

    // A new bed with lists of list_words words; the context draws into its
    // graphics state.
    void make_bed(uint32_t list_words = 4096) {
        px.reset();
        px = std::make_unique<DrawPixelBed>(bed, 640, 480, 0x1000000, list_words);
        ASSERT_TRUE(px->ok());
        if (mc != 0) g().poke32(mc + 172, px->gstate());
    }

    struct Face {
        std::vector<P3> outline;  // view space, convex
        uint32_t colour;
    };

    // The frame against the faces: every pixel at least a pixel inside a
    // face (and inside the screen bounds) has its colour; every pixel at
    // least a pixel outside all of them, or beyond the screen bounds, the
    // background. Returns the frame.
    DrawPixelBed::Frame expect_frame(const std::vector<Face>& faces) {
        const DrawPixelBed::Frame f = px->frame();
        EXPECT_EQ(px->stats().malformed, 0u);
        std::vector<std::vector<P2>> screen;
        for (const Face& face : faces) {
            std::vector<P2> s;
            for (const P3& p : clip_near(face.outline, 1.0)) s.push_back(project(p));
            screen.push_back(s);
        }
        const std::vector<P2> view = {{0, 0}, {kScreenW, 0}, {kScreenW, kScreenH}, {0, kScreenH}};
        std::vector<uint32_t> inside_seen(faces.size(), 0);
        uint32_t outside_seen = 0, wrong = 0;
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) {
                const P2 q{x + 0.5, y + 0.5};
                const uint32_t got = f.at(x, y);
                const double in_view = min_inside(view, q);
                bool outside_all = true;
                for (size_t i = 0; i < faces.size(); ++i) {
                    const double d = min_inside(screen[i], q);
                    if (d >= 1.0 && in_view >= 1.0) {
                        ++inside_seen[i];
                        if (got != faces[i].colour && wrong++ < 5)
                            ADD_FAILURE() << "face " << i << " at " << x << "," << y << ": " << std::hex << got
                                          << " for " << faces[i].colour;
                    }
                    if (d > -1.0) outside_all = false;
                }
                if (outside_all || in_view <= -1.0) {
                    ++outside_seen;
                    if (got != px->background() && wrong++ < 5)
                        ADD_FAILURE() << "background at " << x << "," << y << ": " << std::hex << got;
                }
            }
        for (size_t i = 0; i < faces.size(); ++i) EXPECT_GT(inside_seen[i], 100u) << "face " << i << " shows";
        EXPECT_GT(outside_seen, 1000u);
        return f;
    }

    // The pod's texture: a record that loads `first` and a switch table of
    // the given textures (entry k loads textures[k], u and v unscaled).
    void use_textures(uint32_t pod, const DrawPixelBed::Texture& first,
                      const std::vector<DrawPixelBed::Texture>& textures) {
        const uint32_t table = b.alloc(16 * static_cast<uint32_t>(textures.size()));
        for (uint32_t k = 0; k < textures.size(); ++k) {
            const std::vector<uint32_t> words = textures[k].words();
            const uint32_t block = b.alloc(4 * static_cast<uint32_t>(words.size()));
            for (uint32_t i = 0; i < words.size(); ++i) g().poke32(block + 4 * i, words[i]);
            g().poke32(table + 16 * k, block);
            g().poke16(table + 16 * k + 4, static_cast<uint16_t>(words.size()));
            g().poke_f32(table + 16 * k + 8, 1.0f);
            g().poke_f32(table + 16 * k + 12, 1.0f);
        }
        // The pod's own words patched into the snippets are the ones they
        // already hold.
        const std::array<uint32_t, 4> patch = {first.load[3], first.load[5], first.attr[1], first.attr[3]};
        g().poke32(pod + 12, b.texture(kLoadTexture, first.load, first.attr, patch, table).record);
    }

    // The colour of the context's material (the lit pair's ambient colour
    // when no light reaches a pod).
    std::array<float, 4> ambient() {
        return {g().peek_f32(material), g().peek_f32(material + 4), g().peek_f32(material + 8),
                g().peek_f32(material + 12)};
    }
    void set_ambient(const std::array<float, 4>& c) {
        for (uint32_t i = 0; i < 4; ++i) g().poke_f32(material + 4 * i, c[i]);
    }

    // A pod of the given faces (each with its own four vertices, normals
    // up) drawn by the set-up routine `setup`, its stream switching
    // textures as faces_stream says.
    uint32_t faces_pod(const std::vector<Quad>& faces, const std::vector<int>& switches, uint32_t setup,
                       uint32_t flags = 0x2000);

    // Bakes one colour per face into a pod's vertices (the three words
    // after x, y, z).
    void paint(uint32_t pod, const std::vector<std::array<float, 3>>& colours) {
        const uint32_t va = g().peek32(g().peek32(pod + 16) + 24);
        for (uint32_t i = 0; i < 4 * colours.size(); ++i)
            for (uint32_t k = 0; k < 3; ++k) g().poke_f32(va + 24 * i + 12 + 4 * k, colours[i / 4][k]);
    }

    std::unique_ptr<DrawPixelBed> px;
};

// The six faces of the box [x0, x1] x [y0, y1] x [z0, z1] in view space,
// each with its own four vertices: front (-Z), back, left (-X), right, top
// (-Y), bottom. Faces 0, 2 and 4 face a viewer at the origin in front of
// the box's corner.
inline std::vector<Quad> box_faces(double x0, double x1, double y0, double y1, double z0, double z1) {
    return {
        {{{x0, y0, z0}, {x0, y1, z0}, {x1, y0, z0}, {x1, y1, z0}}},
        {{{x0, y0, z1}, {x1, y0, z1}, {x0, y1, z1}, {x1, y1, z1}}},
        {{{x0, y0, z0}, {x0, y0, z1}, {x0, y1, z0}, {x0, y1, z1}}},
        {{{x1, y0, z0}, {x1, y1, z0}, {x1, y0, z1}, {x1, y1, z1}}},
        {{{x0, y0, z0}, {x1, y0, z0}, {x0, y0, z1}, {x1, y0, z1}}},
        {{{x0, y1, z0}, {x0, y1, z1}, {x1, y1, z0}, {x1, y1, z1}}},
    };
}

// The reference stream of faces with their own four vertices each, a
// strip p00, p01, p10, p11 per face (the data's winding for a face towards
// the eye): face f starts with a texture switch to switches[f] when it has
// one (-1: none), and the stream ends with a restart word and a negative
// command word.
inline std::vector<uint16_t> faces_stream(const std::vector<int>& switches) {
    std::vector<uint16_t> s;
    for (uint16_t f = 0; f < switches.size(); ++f) {
        const uint16_t b = static_cast<uint16_t>(4 * f);
        const bool sw = switches[f] >= 0;
        // A restart on every face but the first; bit 11 for a switch.
        uint16_t head = static_cast<uint16_t>((f == 0 ? 0 : 0x3000) | (sw ? 0x0800 : 0) | b);
        s.push_back(head);
        if (sw) s.push_back(static_cast<uint16_t>(switches[f]));
        s.insert(s.end(), {static_cast<uint16_t>(b + 2), static_cast<uint16_t>(b + 1),
                           static_cast<uint16_t>(0x8000 | (b + 3))});
    }
    s.insert(s.end(), {0x3800, 0xffff});
    return s;
}

// The outline of a face in drawing order.
inline std::vector<P3> outline(const Quad& q) { return {q[0], q[1], q[3], q[2]}; }

inline uint32_t MercLitPixels::faces_pod(const std::vector<Quad>& faces, const std::vector<int>& switches,
                                         uint32_t setup, uint32_t flags) {
    std::vector<std::array<float, 3>> verts;
    for (const Quad& q : faces)
        for (const P3& p : q) verts.push_back({float(p[0]), float(p[1]), float(p[2])});
    const uint32_t pod = lit_pod(verts, faces_stream(switches), false, flags);
    g().poke32(pod + 8, setup);
    return pod;
}

}  // namespace littest
