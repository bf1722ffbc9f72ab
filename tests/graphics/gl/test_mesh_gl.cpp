// The full renderer's meshes on a real context: ids, lit uploads with
// defaults, lighting and fog of the lit program, and planar shadows.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "graphics/gl/clean_renderer.h"
#include "tests/graphics/gl/gl_test_window.h"

namespace {

constexpr uint32_t kKey = 0x00300000;
const float kIdent[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// World x -> screen x, world z -> screen y, world y -> a little depth.
const float kTopDown[16] = {0.1f, 0, 0, 0, 0, 0, 0.01f, 0, 0, 0.1f, 0, 0, 0, 0, 0, 1};

int ch(uint32_t p, int i) { return static_cast<int>((p >> (8 * i)) & 0xFF); }

}  // namespace

class MeshGl : public ::testing::Test {
protected:
    static SDL_Window* window;
    static tessel::CleanRenderer* r;

    static void SetUpTestSuite() { r = tessel::test::open_gl_renderer<tessel::CleanRenderer>(window); }
    static void TearDownTestSuite() { tessel::test::close_gl_renderer(window, r); }
    void SetUp() override {
        if (!r) GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
        r->frame_begin(0, 0, 0);
        r->clt_target_select(kKey);
        r->frame_begin(0, 0, 0);
        glDisable(GL_DEPTH_TEST);
    }
    uint32_t pixel(int x, int y) {
        uint32_t p = 0;
        EXPECT_TRUE(r->grab_clt_target_window_rgba(kKey, &p, x, y, 1, 1));
        return p;
    }
    static unsigned upload(const tessel::MeshData& m) {
        return r->mesh_upload_lit(m.vertex_count(), m.pos.data(), m.nrm.data(), m.uv.data(), m.col.data(),
                                  m.index_count(), m.idx.data());
    }
    // Full-screen quad in the z = 0 plane facing +z (clip space under an
    // identity view-projection).
    unsigned screen_quad(const float* col) {
        const float pos[12] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
        const float nrm[12] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
        std::vector<float> cols;
        for (int i = 0; i < 4; ++i) cols.insert(cols.end(), col, col + 4);
        const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
        return r->mesh_upload_lit(4, pos, nrm, nullptr, cols.data(), 6, idx);
    }
};

SDL_Window* MeshGl::window = nullptr;
tessel::CleanRenderer* MeshGl::r = nullptr;

TEST_F(MeshGl, IdsAreNeverReusedAndBadUploadsFail) {
    const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const float col[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const uint16_t idx[3] = {0, 1, 2};
    EXPECT_EQ(r->mesh_upload_lit(3, nullptr, nullptr, nullptr, nullptr, 3, idx), 0u);
    EXPECT_EQ(r->mesh_upload_lit(3, pos, nullptr, nullptr, nullptr, 0, idx), 0u);
    const size_t meshes_before = r->mesh_count();
    EXPECT_EQ(r->mesh_upload(3, pos, nullptr, 3, idx), 0u);
    EXPECT_EQ(r->mesh_upload(3, nullptr, col, 3, idx), 0u) << "no positions to take normals from";
    // An index past the last vertex is refused wherever it stands in the list.
    const uint16_t past_last[][3] = {{3, 1, 2}, {0, 3, 2}, {0, 1, 3}, {0xFFFF, 0, 1}};
    for (const auto& bad : past_last) {
        EXPECT_EQ(r->mesh_upload_lit(3, pos, nullptr, nullptr, nullptr, 3, bad), 0u)
            << "index past the last vertex: " << bad[0] << "," << bad[1] << "," << bad[2];
        EXPECT_EQ(r->mesh_upload(3, pos, col, 3, bad), 0u) << bad[0] << "," << bad[1] << "," << bad[2];
    }
    EXPECT_EQ(r->mesh_count(), meshes_before);
    const unsigned a = r->mesh_upload(3, pos, col, 3, idx);
    ASSERT_NE(a, 0u);
    r->mesh_free(a);
    const unsigned b = r->mesh_upload(3, pos, col, 3, idx);
    EXPECT_EQ(b, a + 1);
    r->mesh_free(b);
    r->mesh_free(b);  // unknown now: nothing
    r->mesh_draw_state(b, {});
    // One vertex is a mesh too (a triangle of one point).
    const uint16_t same[3] = {0, 0, 0};
    const unsigned one = r->mesh_upload(1, pos, col, 3, same);
    EXPECT_EQ(one, b + 1);
    r->mesh_free(one);
    // So is a list of a single index, lit or not.
    const unsigned single_lit = r->mesh_upload_lit(1, pos, nullptr, nullptr, nullptr, 1, same);
    EXPECT_EQ(single_lit, one + 1);
    r->mesh_free(single_lit);
    const unsigned single = r->mesh_upload(1, pos, col, 1, same);
    EXPECT_EQ(single, one + 2);
    r->mesh_free(single);
}

// A fresh renderer depth-tests nearer-or-equal: a mesh lying on the frame's
// far depth (0, the near plane here) draws over it.
TEST(MeshGlStartUp, AMeshOnTheClearedDepthDraws) {
    SDL_Window* window = nullptr;
    auto* r = tessel::test::open_gl_renderer<tessel::CleanRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    const float pos[12] = {-1, -1, -1, 1, -1, -1, 1, 1, -1, -1, 1, -1};
    const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
    const unsigned id = r->mesh_upload_lit(4, pos, nullptr, nullptr, nullptr, 6, idx);
    ASSERT_NE(id, 0u);
    r->mesh_draw_state(id, {});
    uint32_t p = 0;
    EXPECT_TRUE(r->grab_clt_target_window_rgba(kKey, &p, 320, 240, 1, 1));
    EXPECT_EQ(p, 0xFFFFFFFFu);
    r->mesh_free(id);
    tessel::test::close_gl_renderer(window, r);
}

TEST_F(MeshGl, LitUploadDefaultsAndSunLighting) {
    // Null normals, coordinates and colours: normal +y, white. With the sun
    // straight up, the lit colour is ambient + sun colour.
    const float pos[12] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
    const unsigned id = r->mesh_upload_lit(4, pos, nullptr, nullptr, nullptr, 6, idx);
    ASSERT_NE(id, 0u);
    tessel::ICelBlitterBackend::MeshDrawState s;
    const float sunrgb[3] = {0.5f, 0.25f, 0.125f}, amb[3] = {0.25f, 0.25f, 0.25f};
    for (int c = 0; c < 3; ++c) {
        s.sunrgb[c] = sunrgb[c];
        s.amb[c] = amb[c];
    }
    r->mesh_draw_state(id, s);
    uint32_t p = pixel(320, 240);
    EXPECT_NEAR(ch(p, 0), 191, 1);
    EXPECT_NEAR(ch(p, 1), 128, 1);
    EXPECT_NEAR(ch(p, 2), 96, 1);
    // Sun below the surface: ambient only.
    s.sun[1] = -1;
    r->mesh_draw_state(id, s);
    p = pixel(320, 240);
    EXPECT_NEAR(ch(p, 0), 64, 1);
    EXPECT_NEAR(ch(p, 2), 64, 1);
    r->mesh_free(id);
}

// The plain mesh draw lights with the default sun: direction
// (0.3607, 0.8964, 0.2576), colour (0.98, 0.95, 0.88), ambient
// (0.42, 0.45, 0.52). A grey quad facing +z takes 0.2576 of the sun. Its
// fog colour and far distance are honoured: every corner is sqrt 2 from the
// camera, so with fog far 2 the quad keeps (2 - 1.414) / 0.7 = 0.837 of its
// lit colour and takes the rest from the fog.
TEST_F(MeshGl, PlainDrawLightsWithTheDefaultSunAndFogs) {
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    const unsigned id = screen_quad(grey);
    ASSERT_NE(id, 0u);
    const float cam[3] = {0, 0, 0};
    const float sunrgb[3] = {0.98f, 0.95f, 0.88f}, amb[3] = {0.42f, 0.45f, 0.52f};
    const float fog[3] = {1, 0, 0};
    const float kept = (2.0f - 1.41421f) / 0.7f;
    for (float fog_far : {0.0f, 2.0f}) {
        r->mesh_draw(id, kIdent, cam, fog[0], fog[1], fog[2], fog_far);
        const uint32_t p = pixel(320, 240);
        const float f = fog_far > 0 ? kept : 1.0f;
        for (int c = 0; c < 3; ++c) {
            const float lit = 0.5f * (amb[c] + sunrgb[c] * 0.2576f);
            EXPECT_NEAR(ch(p, c), 255.0f * (fog[c] * (1 - f) + lit * f), 1.5f)
                << "fog far " << fog_far << " channel " << c;
        }
        EXPECT_EQ(ch(p, 3), 255);
    }
    r->mesh_free(id);
}

// The plain draw takes the camera's three coordinates and nothing more: a
// quad facing +x takes 0.3607 of the default sun whatever follows the
// camera in the caller's array, and a camera 10 away fogs it fully at fog
// far 2 (from the origin it would be 1.414 away and mostly lit).
TEST_F(MeshGl, PlainDrawTakesTheCallersCameraPosition) {
    const float pos[12] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    const float nrm[12] = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
    const float grey[16] = {0.5f, 0.5f, 0.5f, 1, 0.5f, 0.5f, 0.5f, 1, 0.5f, 0.5f, 0.5f, 1, 0.5f, 0.5f, 0.5f, 1};
    const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
    const unsigned id = r->mesh_upload_lit(4, pos, nrm, nullptr, grey, 6, idx);
    ASSERT_NE(id, 0u);
    const float cam[4] = {0, 0, 10, 0};  // a position with a fourth, unused value
    const float sunrgb[3] = {0.98f, 0.95f, 0.88f}, amb[3] = {0.42f, 0.45f, 0.52f};
    r->mesh_draw(id, kIdent, cam, 1, 0, 0, 0);
    uint32_t p = pixel(320, 240);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(ch(p, c), 255.0f * 0.5f * (amb[c] + sunrgb[c] * 0.3607f), 1.5f) << "channel " << c;
    r->mesh_draw(id, kIdent, cam, 1, 0, 0, 2.0f);
    p = pixel(320, 240);
    EXPECT_EQ(ch(p, 0), 255);
    EXPECT_EQ(ch(p, 1), 0);
    EXPECT_EQ(ch(p, 2), 0);
    r->mesh_free(id);
}

// The plain draw reads exactly 16 matrix values and 3 camera values: with
// each array ending where an unreadable page begins, one value more would
// fault.
TEST_F(MeshGl, PlainDrawReadsNoFurtherThanTheCallersArrays) {
    const long page = sysconf(_SC_PAGESIZE);
    void* mem = mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    char* guard = static_cast<char*>(mem) + page;
    ASSERT_EQ(mprotect(guard, static_cast<size_t>(page), PROT_NONE), 0);
    float* view_proj = reinterpret_cast<float*>(guard) - 16;
    std::memcpy(view_proj, kIdent, sizeof kIdent);
    float* cam = view_proj - 3;
    cam[0] = cam[1] = cam[2] = 0;
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    const unsigned id = screen_quad(grey);
    ASSERT_NE(id, 0u);
    r->mesh_draw(id, view_proj, cam, 1, 0, 0, 0);
    float* cam_at_end = reinterpret_cast<float*>(guard) - 3;
    std::memcpy(view_proj - 16, kIdent, sizeof kIdent);
    cam_at_end[0] = cam_at_end[1] = cam_at_end[2] = 0;
    r->mesh_draw(id, view_proj - 16, cam_at_end, 1, 0, 0, 0);
    EXPECT_EQ(ch(pixel(320, 240), 3), 255) << "the quad is drawn";
    r->mesh_free(id);
    munmap(mem, static_cast<size_t>(page) * 2);
}

TEST_F(MeshGl, FogStartsAtSixtyFivePercentOfTheFarDistance) {
    const float white[4] = {1, 1, 1, 1};
    const unsigned id = screen_quad(white);
    ASSERT_NE(id, 0u);
    tessel::ICelBlitterBackend::MeshDrawState s;
    s.sun[1] = 0;
    s.sun[2] = 1;
    s.fogrgb[0] = 1;
    s.fogrgb[1] = s.fogrgb[2] = 0;
    // Every vertex is sqrt(1 + 1 + d^2) from a camera at z = d.
    struct Case {
        float cam_z, fogfar;
        int green;
    } cases[] = {
        {10.0f, 0.0f, 255},    // no fog
        {10.0f, 15.6f, 255},   // distance 10.1 < 0.65 x 15.6
        {10.0f, 10.0f, 0},     // beyond the far distance: pure fog
        {10.0f, 12.0f, 115},   // (12 - 10.1) / (0.35 x 12) = 0.453
    };
    for (const Case& c : cases) {
        s.cam[2] = c.cam_z;
        s.fogfar = c.fogfar;
        r->mesh_draw_state(id, s);
        const uint32_t p = pixel(320, 240);
        EXPECT_NEAR(ch(p, 1), c.green, 3) << "fog far " << c.fogfar;
        EXPECT_EQ(ch(p, 0), 255);
    }
    r->mesh_free(id);
}

TEST_F(MeshGl, ShadowsNeedSteepLightAndDarkenOnce) {
    r->fill_rect(0, 0, 640, 480, 1, 1, 1, 1);
    glDisable(GL_DEPTH_TEST);
    tessel::MeshData a, b;
    a.box(-3, 1, 0, 8, 2, 8, 1, 1, 1);
    b.box(3, 1, 0, 8, 2, 8, 1, 1, 1);
    const unsigned ia = upload(a), ib = upload(b);
    ASSERT_NE(ia, 0u);
    ASSERT_NE(ib, 0u);
    const float shallow[3] = {0, -0.079f, 1}, upward[3] = {0, 0.5f, 0};
    r->mesh_draw_shadow(ia, kIdent, kTopDown, shallow, 0.1f, 0.5f);
    r->mesh_draw_shadow(ia, kIdent, kTopDown, upward, 0.1f, 0.5f);
    EXPECT_EQ(pixel(320, 240), 0xFFFFFFFFu);
    // Straight down: each box's footprint; the two overlap for |x| < 1.
    const float down[3] = {0, -1, 0};
    r->mesh_draw_shadow(ia, kIdent, kTopDown, down, 0.1f, 0.5f);
    r->mesh_draw_shadow(ib, kIdent, kTopDown, down, 0.1f, 0.5f);
    const int once = ch(pixel(320 - 160, 240), 0);
    EXPECT_NEAR(once, 128, 2);
    const int overlap = ch(pixel(320, 240), 0);
    if (r->has_stencil())
        EXPECT_EQ(overlap, once);
    else
        EXPECT_NEAR(overlap, 64, 2);
    EXPECT_EQ(pixel(20, 20), 0xFFFFFFFFu);
    r->mesh_free(ia);
    r->mesh_free(ib);
}

// The depth-as-destination idiom marks its pixels in the stencil and hands
// the stencil back writable: a box's shadow drawn after it, and after the
// next frame start, still darkens once where the box's faces overlap.
TEST_F(MeshGl, ShadowsAfterTheDepthAsDestinationIdiomDarkenOnce) {
    if (!r->has_stencil()) GTEST_SKIP() << "no stencil";
    tessel::MeshData box;
    box.box(0, 1, 0, 8, 2, 8, 1, 1, 1);
    const unsigned id = upload(box);
    ASSERT_NE(id, 0u);
    const float down[3] = {0, -1, 0};
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame ? "next frame" : "same frame");
        if (frame) r->frame_begin(0, 0, 0);
        r->fill_rect(0, 0, 640, 480, 1, 1, 1, 1);
        tessel::CltDepth d;
        d.z_test = d.z_write = 1;
        d.z_window_x1 = 640;
        d.z_window_y1 = 480;
        d.z_control = 0x3F;  // pass and write ALWAYS
        const auto base = tessel::test::gl_test_quad(0, 0, 32, 32, 1, 1, 1, 1, 0.75f);
        r->clt_draw(base.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
        d.z_control = 0x10;  // pass LESS, write NEVER
        d.z_aliases_destination = 1;
        const auto mark = tessel::test::gl_test_quad(0, 0, 16, 16, 0.484375f, 1, 1, 1, 0.25f);
        r->clt_draw(mark.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
        ASSERT_NEAR(tessel::test::target_depth(*r, kKey, 8, 8), 16383.0 / 16384.0, 1e-6) << "the idiom ran";
        glDisable(GL_DEPTH_TEST);
        r->mesh_draw_shadow(id, kIdent, kTopDown, down, 0.1f, 0.5f);
        EXPECT_NEAR(ch(pixel(320, 240), 0), 128, 2);
        EXPECT_EQ(pixel(20, 20), 0xFFFFFFFFu);
    }
    r->mesh_free(id);
}

// A shadow darkens what is there and writes no depth: under a depth test
// that lets it through, the depth the frame start cleared stays.
TEST_F(MeshGl, ShadowsWriteNoDepth) {
    r->fill_rect(0, 0, 640, 480, 1, 1, 1, 1);
    tessel::MeshData box;
    box.box(0, 1, 0, 8, 2, 8, 1, 1, 1);
    const unsigned id = upload(box);
    ASSERT_NE(id, 0u);
    const float cleared = tessel::test::target_depth(*r, kKey, 320, 240);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_ALWAYS);
    const float down[3] = {0, -1, 0};
    r->mesh_draw_shadow(id, kIdent, kTopDown, down, 0.1f, 0.5f);
    glDisable(GL_DEPTH_TEST);
    EXPECT_NEAR(ch(pixel(320, 240), 0), 128, 2) << "the shadow is drawn";
    EXPECT_EQ(tessel::test::target_depth(*r, kKey, 320, 240), cleared);
    uint32_t plane = 0;
    ASSERT_TRUE(r->grab_clt_target_window_metadata(kKey, &plane, 320, 240, 1, 1));
    EXPECT_EQ(plane, 0xFF008000u) << std::hex << plane << ": the SSB plane holds the shadow's alpha, unblended";
    r->mesh_free(id);
}

// A shadow on the ground it falls on lies just in front of it, so a depth
// test that lets only nearer pixels through still shows it; and the nudge
// ends with the shadow: a ground quad drawn at the same depth afterwards
// does not pass.
TEST_F(MeshGl, ShadowsPassAStrictDepthTestOnTheirGround) {
    tessel::MeshData ground, box;
    ground.quad_xz(0, 0.1f, 0, 40, 40, 1, 1, 1, 1, 1);
    box.box(0, 1, 0, 8, 2, 8, 1, 1, 1);
    const unsigned ig = upload(ground), ib = upload(box);
    ASSERT_NE(ig, 0u);
    ASSERT_NE(ib, 0u);
    tessel::ICelBlitterBackend::MeshDrawState s;
    for (int i = 0; i < 16; ++i) s.view_proj[i] = kTopDown[i];
    for (int c = 0; c < 3; ++c) {
        s.amb[c] = 1;
        s.sunrgb[c] = 0;
    }
    // The nearer-passes convention, from a depth cleared to the far end.
    GLfloat clear_depth = 0;
    glGetFloatv(GL_DEPTH_CLEAR_VALUE, &clear_depth);
    glClearDepth(1.0);
    glClear(GL_DEPTH_BUFFER_BIT);
    glClearDepth(clear_depth);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    r->mesh_draw_state(ig, s);
    EXPECT_EQ(pixel(320, 240), 0xFFFFFFFFu) << "the ground is drawn";
    const float down[3] = {0, -1, 0};
    r->mesh_draw_shadow(ib, kIdent, kTopDown, down, 0.1f, 0.5f);
    EXPECT_NEAR(ch(pixel(320, 240), 0), 128, 2) << "the shadow shows on the ground";
    // Grey ground again at the same depth: the strict test keeps the shadow.
    for (int c = 0; c < 3; ++c) s.amb[c] = 0.25f;
    r->mesh_draw_state(ig, s);
    EXPECT_NEAR(ch(pixel(320, 240), 0), 128, 2);
    glDisable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    r->mesh_free(ig);
    r->mesh_free(ib);
}

// Missing arrays or a mesh id naming no mesh: nothing is drawn.
TEST_F(MeshGl, DrawsWithoutTheirArraysOrMeshDrawNothing) {
    r->fill_rect(0, 0, 640, 480, 1, 1, 1, 1);
    glDisable(GL_DEPTH_TEST);
    const float black[4] = {0, 0, 0, 1};
    const unsigned id = screen_quad(black);
    ASSERT_NE(id, 0u);
    const float cam[3] = {0, 0, 0}, down[3] = {0, -1, 0};
    r->mesh_draw(id, nullptr, cam, 0, 0, 0, 0);
    r->mesh_draw(id, kIdent, nullptr, 0, 0, 0, 0);
    r->mesh_draw_shadow(id, nullptr, kIdent, down, 0, 1);
    r->mesh_draw_shadow(id, kIdent, nullptr, down, 0, 1);
    r->mesh_draw_shadow(id, kIdent, kIdent, nullptr, 0, 1);
    r->mesh_draw_shadow(id + 1000, kIdent, kIdent, down, 0, 1);
    EXPECT_EQ(pixel(320, 240), 0xFFFFFFFFu);
    r->mesh_free(id);
}

// The lit program's colour is texel x vertex colour x light and its alpha
// texel x vertex x draw alpha, blended over what is there (alpha too); the
// SSB plane takes no SSB and that alpha. A cel id naming no cel draws
// untextured.
TEST_F(MeshGl, TextureVertexColourAndDrawAlphaMultiply) {
    const uint8_t texel[4] = {255, 128, 0, 128};  // r g b a
    const unsigned cel = r->cel_upload_rgba(1, 1, texel);
    ASSERT_NE(cel, 0u);
    struct Case {
        const char* what;
        float col[4];
        bool textured;
        unsigned tex;
        float alpha;
        int want[4], want_meta_alpha;
    } cases[] = {
        {"vertex colour", {1, 0.5f, 0.25f, 1}, false, 0, 1, {255, 128, 64, 255}, 255},
        {"texel times vertex", {0.5f, 1, 1, 1}, true, cel, 1, {64, 64, 0, 191}, 128},
        {"all three alphas", {1, 1, 1, 0.5f}, true, cel, 0.5f, {32, 16, 0, 227}, 32},
        {"no such cel", {1, 1, 1, 1}, true, cel + 100, 1, {255, 255, 255, 255}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r->fill_rect(0, 0, 640, 480, 0, 0, 0, 1);
        glDisable(GL_DEPTH_TEST);  // the fill leaves it on; the quad's depth is not what is tested
        const unsigned id = screen_quad(c.col);
        ASSERT_NE(id, 0u);
        tessel::ICelBlitterBackend::MeshDrawState s;
        for (int k = 0; k < 3; ++k) {
            s.amb[k] = 1;
            s.sunrgb[k] = 0;
        }
        s.tex = c.textured ? c.tex : 0;
        s.alpha = c.alpha;
        r->mesh_draw_state(id, s);
        const uint32_t p = pixel(320, 240);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(ch(p, k), c.want[k], 1) << "channel " << k;
        uint32_t meta = 0;
        ASSERT_TRUE(r->grab_clt_target_window_metadata(kKey, &meta, 320, 240, 1, 1));
        EXPECT_EQ(ch(meta, 0), 0);
        EXPECT_NEAR(ch(meta, 1), c.want_meta_alpha, 1);
        r->mesh_free(id);
    }
    r->cel_free(cel);
}

// A snapshot of the target drawn as a mesh texture is clamped at its edges:
// a quad whose u runs 0..2 over a snapshot of a red and a blue pixel shows
// red on its first half and blue past u = 1, not the snapshot again.
TEST_F(MeshGl, SnapshotTextureIsClampedAtItsEdges) {
    r->fill_rect(0, 0, 1, 1, 1, 0, 0, 1);
    r->fill_rect(1, 0, 1, 1, 0, 0, 1, 1);
    const unsigned snap = r->clt_snapshot_target_cel(kKey, 0, 0, 2, 1, 2, 1, false);
    ASSERT_NE(snap, 0u);
    r->fill_rect(0, 0, 640, 480, 0, 0, 0, 1);
    glDisable(GL_DEPTH_TEST);
    const float pos[12] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    const float nrm[12] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    const float uv[8] = {0, 0, 2, 0, 2, 1, 0, 1};
    const float col[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
    const unsigned id = r->mesh_upload_lit(4, pos, nrm, uv, col, 6, idx);
    ASSERT_NE(id, 0u);
    tessel::ICelBlitterBackend::MeshDrawState s;
    for (int k = 0; k < 3; ++k) {
        s.amb[k] = 1;
        s.sunrgb[k] = 0;
    }
    s.tex = snap;
    r->mesh_draw_state(id, s);
    EXPECT_EQ(pixel(100, 240) & 0xFFFFFFu, 0x0000FFu) << "u 0.31: red";
    EXPECT_EQ(pixel(400, 240) & 0xFFFFFFu, 0xFF0000u) << "u 1.25: blue";
    r->mesh_free(id);
    r->cel_free(snap);
}
