// Pre-lit pods drawn by M_Draw into a real graphics state and sent through
// the triangle-engine device and the bridge to the software renderer: a
// cube whose faces carry their own baked colours, a pod baked with its
// ambient colour against the same pod lit live without lights, and a pod
// baked by M_PreLight against the same pod lit live by its lights.
#include "tests/game/draw_lit/lit_pixels.h"

using namespace draw3dtest;
using namespace littest;

namespace {

constexpr uint32_t kPreLight = 0x15e568;
constexpr uint32_t kDir = 0x15180c, kPoint = 0x152128;

class MercPrelitPixels : public MercLitPixels {
protected:
    // The pixels that differ from the background.
    size_t drawn(const DrawPixelBed::Frame& f) const {
        return static_cast<size_t>(std::count_if(f.pixels.begin(), f.pixels.end(),
                                                 [this](uint32_t p) { return p != px->background(); }));
    }
};

// A pre-lit cube whose faces have their own vertices, one baked colour per
// face, untextured and textured: the front, left and top faces show, each
// in its colour (times the texel).
TEST_F(MercPrelitPixels, CubeFacesInTheirColours) {
    const std::vector<std::array<float, 3>> colours = {{0.875f, 0.25f, 0.125f}, {0.2f, 0.8f, 0.4f},
                                                       {0.3f, 0.5f, 0.95f},     {0.6f, 0.6f, 0.2f},
                                                       {0.125f, 0.75f, 0.625f}, {0.8f, 0.2f, 0.6f}};
    const auto faces = box_faces(200, 1200, 200, 1200, 8, 12);
    const uint32_t texel = DrawPixelBed::texel_rgba(232, 248, 160);
    for (bool textured : {false, true}) {
        SCOPED_TRACE(textured ? "textured" : "untextured");
        const uint32_t pod = faces_pod(faces, {0, -1, -1, -1, -1, -1}, textured ? kSetupPreLitTex : kSetupPreLit);
        paint(pod, colours);
        if (textured) {
            const auto t = px->solid_texture(16, 16, 232, 248, 160);
            use_textures(pod, t, {t});
        }
        EXPECT_EQ(draw({pod}), 6u);
        const float alpha = g().peek_f32(material + 12);
        std::vector<Face> front;
        for (int f : {0, 2, 4}) {
            const std::array<float, 4> c = {colours[f][0], colours[f][1], colours[f][2], alpha};
            front.push_back({outline(faces[f]), textured ? textured_pixel(texel, c) : untextured_pixel(c)});
        }
        expect_frame(front);
    }
}

// A textured cube and a pod clipped at the near plane, their baked colours
// all the ambient colour (below the ceiling): drawn pre-lit they give the
// frame the dynamically lit pair gives with no lights and that ambient
// colour.
TEST_F(MercPrelitPixels, AmbientBakedPodsDrawAsTheUnlitOnes) {
    const std::array<float, 4> amb = {0.75f, 0.5f, 0.875f, 0.4f};
    set_ambient(amb);
    const auto a = px->solid_texture(16, 16, 248, 128, 40), b_tex = px->solid_texture(16, 16, 40, 200, 248);
    const uint32_t cube = faces_pod(box_faces(200, 1200, 200, 1200, 8, 12), {0, 1, -1, -1, 0, -1}, kSetupDynLitTex,
                                    0x2000 | 0x2);
    const Quad near_quad = {{{400, 100, 0.5}, {600, 100, 0.5}, {400, 400, 10}, {600, 400, 10}}};
    const uint32_t clipped = faces_pod({near_quad}, {1}, kSetupDynLitTex, 0x2000 | 0x2);
    for (uint32_t pod : {cube, clipped}) use_textures(pod, a, {a, b_tex});
    const uint32_t count = draw({cube, clipped});
    EXPECT_GT(count, 6u + 65536u) << "the cube's faces and a clipped polygon";
    const DrawPixelBed::Frame lit = px->frame();
    EXPECT_GT(drawn(lit), 2000u);

    paint(cube, std::vector<std::array<float, 3>>(6, {amb[0], amb[1], amb[2]}));
    paint(clipped, {{amb[0], amb[1], amb[2]}});
    for (uint32_t pod : {cube, clipped}) g().poke32(pod + 8, kSetupPreLitTex);
    EXPECT_EQ(draw({cube, clipped}), count);
    EXPECT_EQ(g().peek32(mc + 304), 0x15a734u) << "the pre-lit textured pair drew";
    const DrawPixelBed::Frame baked = px->frame();
    EXPECT_TRUE(baked.pixels == lit.pixels);
}

// A pod lit by a Dir and a Point light, live and then baked by M_PreLight
// and drawn pre-lit, untextured and textured: the same frame, shaded (the
// lights make the vertices differ).
TEST_F(MercPrelitPixels, PreLitPodDrawsAsTheLiveOne) {
    const uint32_t dir = b.floats({0.6f, -0.8f, 0.0f, 0.4f, 0.3f, 0.2f, 0, 0});
    const uint32_t point = b.floats({1.1f, 0.4f, 2.9f, 50.0f, 4.5f, 0.9f, 0.8f, 0.7f});
    struct Case {
        bool textured;
        uint32_t live_setup, baked_setup;
    };
    for (const Case& c : {Case{false, kSetupDynLit, kSetupPreLit}, Case{true, kSetupDynLitTex, kSetupPreLitTex}}) {
        SCOPED_TRACE(c.textured ? "textured" : "untextured");
        // Two columns of six rows, one strip, both faces drawn.
        std::vector<std::array<float, 3>> v;
        std::vector<uint16_t> stream = {0x0800, 0x0000};
        for (uint16_t i = 0; i < 12; ++i) {
            v.push_back({i % 2 ? 1600.0f : 200.0f, 200.0f + 250.0f * (i / 2), 10.0f + 0.5f * (i / 2)});
            if (i > 0) stream.push_back(i);
        }
        stream.insert(stream.end(), {0x3800, 0xffff});
        const uint32_t pod = lit_pod(v, stream, false, 0x2000 | 0x8);
        g().poke32(pod + 8, c.live_setup);
        g().poke32(pod + 24, b.light_list({{kDir, dir}, {kPoint, point}}));
        const uint32_t va = g().peek32(g().peek32(pod + 16) + 24);
        for (uint32_t i = 0; i < 12; ++i) {
            g().poke_f32(va + 24 * i + 12, 0.1f * static_cast<float>(i) - 0.5f);
            g().poke_f32(va + 24 * i + 16, 0.8f);
            g().poke_f32(va + 24 * i + 20, 0.3f);
        }
        if (c.textured) {
            const auto t = px->solid_texture(16, 16, 216, 240, 184);
            use_textures(pod, t, {t});
        }
        EXPECT_EQ(draw({pod}), 10u);
        const DrawPixelBed::Frame live = px->frame();
        std::vector<uint32_t> shades(live.pixels);
        std::sort(shades.begin(), shades.end());
        EXPECT_GT(std::unique(shades.begin(), shades.end()) - shades.begin(), 20) << "a shaded pod";

        bed.call(kPreLight, {pod, pod, mc});
        g().poke32(pod + 8, c.baked_setup);
        g().poke32(pod + 24, no_lights);
        EXPECT_EQ(draw({pod}), 10u);
        EXPECT_TRUE(px->frame().pixels == live.pixels);
    }
}

}  // namespace
