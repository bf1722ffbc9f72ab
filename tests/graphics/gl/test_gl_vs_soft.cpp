// Each OpenGL renderer against the software renderer, the reference, on
// seeded random scenes of textured, blended and depth-tested primitives:
// the share of differing pixels and the largest difference per channel stay
// within small bounds, and are printed for the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "graphics/gl/clean_renderer.h"
#include "graphics/gl/gl_backend.h"
#include "graphics/soft/soft_capture_backend.h"
#include "support/image_compare.h"
#include "tests/graphics/gl/gl_test_window.h"

using tessel::CltBlendState;
using tessel::CltDepth;
using tessel::CltVertex;

namespace {

constexpr uint32_t kKey = 0x00200000;

template <class Base>
struct Current : Base {
    void make_current() { SDL_GL_MakeCurrent(this->window, this->gl_context); }
};

// One seeded scene: a texture and a dozen primitives (quads as strips and
// triangles), each randomly textured, blended and depth-tested.
// Depth settings of a scene: the test and write enables and the function
// word; kGameDepth is the one the game's lists use most.
struct DepthSetting {
    uint8_t test, write;
    uint32_t control;
};
constexpr DepthSetting kGameDepth{1, 1, 0x07};

void draw_scene(tessel::ICelBlitterBackend& r, uint32_t seed, DepthSetting setting = kGameDepth) {
    std::mt19937 rng(seed);
    auto unit = [&] { return static_cast<float>(rng() % 256) / 255.0f; };
    std::vector<uint32_t> texels(8 * 8);
    for (uint32_t& t : texels) t = 0xFF000000u | (rng() & 0xFFFFFFu);
    const unsigned cel = r.cel_upload_rgba(8, 8, texels.data());
    for (int i = 0; i < 12; ++i) {
        const bool strip = rng() % 2 == 0, textured = rng() % 3 == 0, blend = rng() % 2 == 0;
        const bool depth = rng() % 2 == 0;
        const float z = 0.1f + 0.8f * unit();
        const float cr = unit(), cg = unit(), cb = unit(), ca = blend ? 0.25f + 0.5f * unit() : 1.0f;
        std::vector<CltVertex> v;
        if (strip) {
            const float x = static_cast<float>(rng() % 560), y = static_cast<float>(rng() % 400);
            v = tessel::test::gl_test_quad(x, y, 20.0f + static_cast<float>(rng() % 200),
                                           20.0f + static_cast<float>(rng() % 160), cr, cg, cb, ca, z);
        } else {
            v.resize(3);
            for (int k = 0; k < 3; ++k) {
                v[k].x = static_cast<float>(rng() % 640);
                v[k].y = static_cast<float>(rng() % 480);
                v[k].u = unit();
                v[k].v = unit();
                v[k].r = cr;
                v[k].g = cg;
                v[k].b = cb;
                v[k].a = ca;
                v[k].q = 1.0f;
                v[k].w = z;
            }
        }
        CltDepth d;
        if (depth) {
            d.z_test = setting.test;
            d.z_write = setting.write;
            d.z_window_x1 = 640;
            d.z_window_y1 = 480;
            d.z_control = setting.control;
        }
        CltBlendState bs;
        if (textured) {
            bs.tab_enabled = 1;
            bs.tab_control = (1u << 9) | (1u << 15);  // texture colour, texture alpha
        }
        r.clt_draw(v.data(), static_cast<unsigned>(v.size()), strip, textured, textured ? cel : 0, 640, 480, blend,
                   {}, d, {}, bs, false);
    }
    r.cel_free(cel);
}

std::vector<uint32_t> render(tessel::ICelBlitterBackend& r, uint32_t seed, DepthSetting setting = kGameDepth) {
    r.frame_begin(0.05f, 0.07f, 0.10f);
    r.clt_target_select(kKey);
    draw_scene(r, seed, setting);
    std::vector<uint32_t> px(640 * 480);
    EXPECT_TRUE(r.grab_clt_target_rgba(kKey, px.data(), 640, 480));
    return px;
}

constexpr uint32_t kSeeds[] = {11, 23, 37, 41, 59, 67, 83, 97};

std::vector<std::vector<uint32_t>> soft_images() {
    tessel::SoftCaptureBackend soft(640, 480, {});
    std::vector<std::vector<uint32_t>> out;
    for (uint32_t seed : kSeeds) out.push_back(render(soft, seed));
    return out;
}

// Runs body on an OpenGL renderer of type R, made current; skips without an
// OpenGL 3.3 context.
template <class R, class Body>
void on_gl_renderer(Body body) {
    SDL_Window* window = nullptr;
    R* r = tessel::test::open_gl_renderer<R>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    r->make_current();
    body(*r);
    tessel::test::close_gl_renderer(window, r);
}

template <class R>
void check_against_soft(const char* name) {
    const std::vector<std::vector<uint32_t>> reference = soft_images();
    tessel::testbed::PixelDifference d;
    bool ran = false;
    on_gl_renderer<R>([&](R& r) {
        ran = true;
        for (size_t i = 0; i < std::size(kSeeds); ++i) tessel::testbed::compare_rgba(render(r, kSeeds[i]), reference[i], d);
    });
    if (!ran) return;
    std::printf("[gl-vs-soft] %s: %.3f%% of pixels differ, %.3f%% by more than 2 levels; largest difference "
                "r=%d g=%d b=%d\n",
                name, d.share(), d.beyond_share(), d.max_channel[0], d.max_channel[1], d.max_channel[2]);
    EXPECT_TRUE(tessel::testbed::within_renderer_tolerance(d)) << name;
}

}  // namespace

TEST(GlAgainstSoft, FullRendererOnSeededScenes) { check_against_soft<Current<tessel::CleanRenderer>>("cleangl"); }

TEST(GlAgainstSoft, OlderRendererOnSeededScenes) { check_against_soft<Current<tessel::GlBackend>>("opengl"); }

// A depth scene: overlapping opaque untextured primitives (quads as strips
// and triangle lists), every one depth-tested under one setting, at depths
// that cross.
std::vector<uint32_t> render_depth_scene(tessel::ICelBlitterBackend& r, uint32_t seed, DepthSetting setting) {
    r.frame_begin(0.05f, 0.07f, 0.10f);
    r.clt_target_select(kKey);
    std::mt19937 rng(seed);
    auto unit = [&] { return static_cast<float>(rng() % 256) / 255.0f; };
    for (int i = 0; i < 24; ++i) {
        const bool strip = i % 2 == 0;
        const float cr = unit(), cg = unit(), cb = unit();
        std::vector<CltVertex> v;
        if (strip) {
            const float x = 100.0f + static_cast<float>(rng() % 300), y = 80.0f + static_cast<float>(rng() % 200);
            v = tessel::test::gl_test_quad(x, y, 80.0f + static_cast<float>(rng() % 120),
                                           60.0f + static_cast<float>(rng() % 100), cr, cg, cb, 1.0f,
                                           0.1f + 0.8f * unit());
        } else {
            v.resize(6);
            for (int k = 0; k < 6; ++k) {
                v[k].x = 80.0f + static_cast<float>(rng() % 480);
                v[k].y = 60.0f + static_cast<float>(rng() % 360);
                v[k].r = cr;
                v[k].g = cg;
                v[k].b = cb;
                v[k].a = 1.0f;
                v[k].q = 1.0f;
                v[k].w = 0.1f + 0.8f * unit();
            }
        }
        // Every third primitive under the game's usual setting, so the
        // depth that the others leave behind is read.
        const DepthSetting use = i % 3 == 2 ? kGameDepth : setting;
        CltDepth d;
        d.z_test = use.test;
        d.z_write = use.write;
        d.z_window_x1 = 640;
        d.z_window_y1 = 480;
        d.z_control = use.control;
        r.clt_draw(v.data(), static_cast<unsigned>(v.size()), strip, false, 0, 640, 480, false, {}, d, {}, CltBlendState{},
                   !strip);
    }
    std::vector<uint32_t> px(640 * 480);
    EXPECT_TRUE(r.grab_clt_target_rgba(kKey, px.data(), 640, 480));
    return px;
}

template <class R>
void compare_depth_settings(const char* name, const std::vector<DepthSetting>& settings,
                            const std::vector<std::vector<uint32_t>>& reference) {
    on_gl_renderer<R>([&](R& r) {
        size_t disagreeing = 0;
        for (size_t i = 0; i < settings.size(); ++i) {
            tessel::testbed::PixelDifference d;
            tessel::testbed::compare_rgba(render_depth_scene(r, 23, settings[i]), reference[i], d);
            disagreeing += d.differing != 0;
            EXPECT_EQ(d.differing, 0u) << name << " test=" << int{settings[i].test}
                                       << " write=" << int{settings[i].write} << " control=" << settings[i].control;
        }
        std::printf("[gl-vs-soft-depth] %s: %zu of %zu depth settings disagree\n", name, disagreeing,
                    settings.size());
    });
}

// Every depth setting the guest can write: the two renderers agree on what
// passes and what is written for each.
TEST(GlAgainstSoft, EveryDepthSetting) {
    std::vector<DepthSetting> settings;
    for (uint8_t test = 0; test < 2; ++test)
        for (uint8_t write = 0; write < 2; ++write)
            for (uint32_t control = 0; control < 64; ++control) settings.push_back({test, write, control});
    std::vector<std::vector<uint32_t>> reference;
    {
        tessel::SoftCaptureBackend soft(640, 480, {});
        for (const DepthSetting& s : settings) reference.push_back(render_depth_scene(soft, 23, s));
    }
    // The settings matter to the scene: pass and write sets give many
    // different pictures.
    std::vector<std::vector<uint32_t>> distinct;
    for (const auto& img : reference)
        if (std::find(distinct.begin(), distinct.end(), img) == distinct.end()) distinct.push_back(img);
    EXPECT_GE(distinct.size(), 12u);
    compare_depth_settings<Current<tessel::CleanRenderer>>("cleangl", settings, reference);
    compare_depth_settings<Current<tessel::GlBackend>>("opengl", settings, reference);
}

