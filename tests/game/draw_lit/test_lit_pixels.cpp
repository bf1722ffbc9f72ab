// Dynamically lit pods drawn by M_Draw into a real graphics state and sent
// through the triangle-engine device and the bridge to the software
// renderer: a textured cube whose stream switches between two textures,
// and pods clipped at the near plane and at the right edge.
#include "tests/game/draw_lit/lit_pixels.h"

using namespace draw3dtest;
using namespace littest;

namespace {

// A textured cube lit by its ambient colour alone, its stream switching to
// texture A, then B (on a face turned away), then A again: the front face
// shows A, the left face B, the top face A, each times the ambient colour;
// the pod's own texture (B) is overridden by the first switch. Lists small
// enough to be sent several times on the way give the same frame.
TEST_F(MercLitPixels, TexturedCubeSwitchesTextures) {
    const std::array<float, 4> amb = {0.75f, 0.5f, 0.875f, 0.4f};
    for (uint32_t list_words : {4096u, 300u}) {
        SCOPED_TRACE(list_words);
        make_bed(list_words);
        set_ambient(amb);
        const auto a = px->solid_texture(16, 16, 248, 128, 40), b_tex = px->solid_texture(16, 16, 40, 200, 248);
        const auto faces = box_faces(200, 1200, 200, 1200, 8, 12);
        const uint32_t pod = faces_pod(faces, {0, 1, -1, -1, 0, -1}, kSetupDynLitTex);
        use_textures(pod, b_tex, {a, b_tex});
        EXPECT_EQ(draw({pod}), 6u);
        const uint32_t ta = textured_pixel(DrawPixelBed::texel_rgba(248, 128, 40), amb);
        const uint32_t tb = textured_pixel(DrawPixelBed::texel_rgba(40, 200, 248), amb);
        ASSERT_NE(ta, tb);
        expect_frame({{outline(faces[0]), ta}, {outline(faces[2]), tb}, {outline(faces[4]), ta}});
        if (list_words == 300u) {
            // The frame's Z clear and last list, and more than one list of
            // the pod's.
            EXPECT_GT(px->stats().submitted, 3u) << "the pod went in several lists";
        }
    }
}

// Lit pods (no lights: the ambient colour) crossing the near plane and the
// right edge, clipped by the light return's clipper, untextured and
// textured: the visible part of each has its colour, nothing shows beyond
// the screen bounds or behind the near plane.
TEST_F(MercLitPixels, ClippedPods) {
    struct Case {
        const char* what;
        Quad quad;
    };
    const Case cases[] = {
        {"behind the near plane", {{{400, 100, 0.5}, {600, 100, 0.5}, {400, 400, 10}, {600, 400, 10}}}},
        {"beyond the right edge", {{{1000, 400, 10}, {1000, 3000, 10}, {9000, 400, 10}, {9000, 3000, 10}}}},
    };
    const auto amb = ambient();
    const uint32_t texel = DrawPixelBed::texel_rgba(200, 255, 96);
    for (bool textured : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (textured ? ", textured" : ""));
            const uint32_t pod = faces_pod({c.quad}, {0}, textured ? kSetupDynLitTex : kSetupDynLit, 0x2000 | 0x2);
            if (textured) {
                const auto t = px->solid_texture(16, 16, 200, 255, 96);
                use_textures(pod, t, {t});
            }
            EXPECT_GT(draw({pod}), 65536u) << "clipped";
            expect_frame({{outline(c.quad), textured ? textured_pixel(texel, amb) : untextured_pixel(amb)}});
        }
}

}  // namespace
