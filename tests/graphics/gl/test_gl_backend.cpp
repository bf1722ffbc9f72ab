// The older OpenGL renderer on a real context (Mesa under SDL's offscreen
// driver): start-up, the same small scenes as the full renderer read back
// pixel for pixel, its stricter draws, 2D quads under the current depth
// state, cels without a mipmap generator, and its unlit mesh path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "graphics/gl/gl_backend.h"
#include "graphics/gl/gl_loader.h"
#include "tests/graphics/clt/test_diag_child.h"
#include "tests/graphics/gl/gl_test_window.h"

using tessel::CltBlendState;
using tessel::CltVertex;

namespace {

// Entry-point names the driver is made to lack while a test runs, and
// names answered with a stand-in; empty, every name goes to SDL as usual.
std::set<std::string> g_hidden_gl_names;
std::map<std::string, SDL_FunctionPointer> g_swapped_gl_names;
// A pixel size every window reports while a test runs, in place of its own;
// negative, windows report their own.
int g_window_pixels_w = -1, g_window_pixels_h = -1;

}  // namespace

extern "C" bool SDL_GetWindowSizeInPixels(SDL_Window* window, int* w, int* h) {
    using Query = bool (*)(SDL_Window*, int*, int*);
    static const Query sdl = reinterpret_cast<Query>(dlsym(RTLD_NEXT, "SDL_GetWindowSizeInPixels"));
    if (g_window_pixels_w < 0) return sdl(window, w, h);
    if (w) *w = g_window_pixels_w;
    if (h) *h = g_window_pixels_h;
    return true;
}

// The renderers fetch their entry points through here: a hidden name is
// answered as missing, any other is looked up by SDL.
extern "C" SDL_FunctionPointer SDL_GL_GetProcAddress(const char* proc) {
    using Lookup = SDL_FunctionPointer (*)(const char*);
    static const Lookup sdl = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "SDL_GL_GetProcAddress"));
    if (proc && g_hidden_gl_names.count(proc)) return nullptr;
    if (auto it = proc ? g_swapped_gl_names.find(proc) : g_swapped_gl_names.end(); it != g_swapped_gl_names.end())
        return it->second;
    return sdl(proc);
}

namespace {

constexpr uint32_t kKey = 0x00200000;

// Test access to the renderers' GL context and entry-point table.
template <class Base>
struct Probe : Base {
    void make_current() { SDL_GL_MakeCurrent(this->window, this->gl_context); }
    bool targets_crop() const { return this->targets.crop_overscan; }
    void set_generator(PFNGLGENERATEMIPMAPPROC fn) { this->gl.GenerateMipmap = fn; }
    PFNGLGENERATEMIPMAPPROC generator() const { return this->gl.GenerateMipmap; }
    // The float texture-parameter entry the renderer calls, to watch or restore.
    decltype(&::glTexParameterf)& tex_parameter_f() { return this->gl.TexParameterf; }
    // Reads M2_ANTIALIASING again against a device whose integer queries
    // go to `query`.
    void read_antialiasing_with(decltype(&::glGetIntegerv) query) {
        const auto kept = this->gl.GetIntegerv;
        this->gl.GetIntegerv = query;
        this->read_antialiasing();
        this->gl.GetIntegerv = kept;
    }
    // Reads M2_RENDER_SCALE again against a device whose integer queries go
    // to `query`; returns the scale taken.
    int read_render_scale_with(decltype(&::glGetIntegerv) query) {
        const auto kept = this->gl.GetIntegerv;
        const int was = this->render_scale;
        this->gl.GetIntegerv = query;
        this->read_render_scale();
        this->gl.GetIntegerv = kept;
        const int taken = this->render_scale;
        this->render_scale = was;
        return taken;
    }
    // Reads the texture options again against a device whose float queries
    // go to `query`; returns the anisotropy taken.
    int read_anisotropy_with(decltype(&::glGetFloatv) query) {
        const auto kept = this->gl.GetFloatv;
        const int was = this->anisotropy;
        this->gl.GetFloatv = query;
        this->read_texture_options();
        this->gl.GetFloatv = kept;
        const int taken = this->anisotropy;
        this->anisotropy = was;
        return taken;
    }
    // Presents the frame with the window's fitted viewport at (x, y, w, h),
    // as a letterboxed window has it.
    void present_in_viewport(int x, int y, int w, int h) {
        this->viewport_x = x;
        this->viewport_y = y;
        this->viewport_w = w;
        this->viewport_h = h;
        this->frame_present();
    }
};

// The older renderer's mesh program built again with a fragment stage the
// driver refuses (glCreateShader gives 0 for it), without the indexed draw
// entry point, with a link the driver refuses, or with a link status query
// that writes nothing (as GL does on an error).
struct OldProgramProbe : Probe<tessel::GlBackend> {
    static inline PFNGLCREATESHADERPROC real_create = nullptr;
    static GLuint APIENTRY no_fragment_shader(GLenum stage) {
        return stage == GL_FRAGMENT_SHADER ? 0 : real_create(stage);
    }
    static inline PFNGLGETPROGRAMIVPROC real_program_query = nullptr;
    static void APIENTRY unlinked(GLuint program, GLenum name, GLint* out) {
        real_program_query(program, name, out);
        if (name == GL_LINK_STATUS) *out = 0;
    }
    static void APIENTRY status_unwritten(GLuint program, GLenum name, GLint* out) {
        if (name != GL_LINK_STATUS) real_program_query(program, name, out);
    }
    enum class Lack { FragmentStage, DrawEntry, Link, LinkStatus };
    // The log lines of the rebuild and whether it left a program; the
    // renderer's own program is put back after.
    bool rebuild_lacking(std::string& log, Lack lack = Lack::FragmentStage) {
        const GLuint kept = mesh_prog.id;
        const auto create = gl.CreateShader;
        const auto draw = gl.DrawElements;
        const auto query = gl.GetProgramiv;
        real_create = create;
        real_program_query = query;
        mesh_prog.id = 0;
        if (lack == Lack::Link)
            gl.GetProgramiv = unlinked;
        else if (lack == Lack::LinkStatus)
            gl.GetProgramiv = status_unwritten;
        else if (lack == Lack::DrawEntry)
            gl.DrawElements = nullptr;
        else
            gl.CreateShader = no_fragment_shader;
        {
            tessel::test::SdlLogCapture capture;
            build_3d_program();
            log += capture.text;
        }
        gl.CreateShader = create;
        gl.DrawElements = draw;
        gl.GetProgramiv = query;
        const bool built = has_3d_program();
        if (built) gl.DeleteProgram(mesh_prog.id);
        mesh_prog.id = kept;
        return built;
    }
};
using OldProbe = OldProgramProbe;
using CleanProbe = Probe<tessel::CleanRenderer>;

std::vector<CltVertex> quad(float x, float y, float w, float h, float r, float g, float b, float a, float z = 0.5f) {
    return tessel::test::gl_test_quad(x, y, w, h, r, g, b, a, z);
}

// Small scenes drawn identically on both renderers.
void scene_fills_and_strips(tessel::ICelBlitterBackend& r) {
    r.fill_rect(10, 10, 100, 60, 0.2f, 0.6f, 0.9f, 1.0f);
    auto v = quad(50, 40, 200, 120, 1.0f, 0.5f, 0.0f, 1.0f);
    r.clt_draw(v.data(), 4, true, false, 0, 640, 480, false, {}, {}, {}, {}, false);
    // Half-transparent source-over quad on top.
    v = quad(100, 80, 200, 200, 0.0f, 0.0f, 1.0f, 0.5f);
    r.clt_draw(v.data(), 4, true, false, 0, 640, 480, true, {}, {}, {}, {}, false);
    // A triangle list at half the guest size scales up to the target.
    std::vector<CltVertex> tri(3);
    const float pts[3][2] = {{200, 10}, {300, 10}, {250, 100}};
    for (int i = 0; i < 3; ++i) {
        tri[i].x = pts[i][0];
        tri[i].y = pts[i][1];
        tri[i].r = 0.25f;
        tri[i].g = 1.0f;
        tri[i].b = 0.25f;
        tri[i].a = 1.0f;
        tri[i].q = 1.0f;
        tri[i].w = 0.5f;
    }
    r.clt_draw(tri.data(), 3, false, false, 0, 320, 240, false, {}, {}, {}, {}, true);
}

void scene_textured(tessel::ICelBlitterBackend& r) {
    std::vector<uint32_t> px(8 * 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) px[y * 8 + x] = ((x + y) & 1) ? 0xFF2040E0u : 0xFFE0C020u;
    const unsigned cel = r.cel_upload_rgba(8, 8, px.data());
    auto v = quad(300, 200, 160, 160, 1, 1, 1, 1);
    CltBlendState bs;
    bs.tab_enabled = 1;
    bs.tab_control = (1u << 9) | (1u << 15);  // texture colour, texture alpha
    r.clt_draw(v.data(), 4, true, true, cel, 640, 480, false, {}, {}, {}, bs, false);
    r.cel_blit(cel, 20, 300, 64, 64, 1, 1, 1, 1);
    r.cel_free(cel);
}

std::vector<uint32_t> read(tessel::ICelBlitterBackend& r) {
    std::vector<uint32_t> px(640 * 480);
    EXPECT_TRUE(r.grab_clt_target_rgba(kKey, px.data(), 640, 480));
    return px;
}

int differing_pixels(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int* max_step) {
    int n = 0;
    *max_step = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        ++n;
        for (int c = 0; c < 4; ++c) {
            const int d = std::abs(static_cast<int>((a[i] >> (8 * c)) & 0xFF) - static_cast<int>((b[i] >> (8 * c)) & 0xFF));
            if (d > *max_step) *max_step = d;
        }
    }
    return n;
}

}  // namespace

class GlBackendGl : public ::testing::Test {
protected:
    static SDL_Window* window;
    static OldProbe* r;
    static std::string startup_out;

    static void SetUpTestSuite() { r = tessel::test::open_gl_renderer<OldProbe>(window, &startup_out); }
    static void TearDownTestSuite() { tessel::test::close_gl_renderer(window, r); }
    void SetUp() override {
        if (!r) GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
        r->make_current();
        r->scissor_disable();
        r->frame_begin(0.05f, 0.07f, 0.10f);
        r->clt_target_select(kKey);
    }
    // Depth tested and written over the whole 640x480 window, passing and
    // writing ALWAYS until a test sets its own control.
    static tessel::CltDepth full_window_depth() {
        tessel::CltDepth d;
        d.z_test = 1;
        d.z_write = 1;
        d.z_window_x1 = 640;
        d.z_window_y1 = 480;
        d.z_control = 0x3F;
        return d;
    }
};

SDL_Window* GlBackendGl::window = nullptr;
OldProbe* GlBackendGl::r = nullptr;
std::string GlBackendGl::startup_out;

// A frame start clears the whole target, whatever scissor is enabled when
// it comes.
TEST_F(GlBackendGl, AFrameStartClearsPastAnEnabledScissor) {
    r->fill_rect(0, 0, 640, 480, 1, 0, 0, 1);
    r->scissor(0, 0, 8, 8);
    r->frame_begin(0, 0, 1);
    r->clt_target_select(kKey);
    const auto px = read(*r);
    for (size_t i : {size_t{4 * 640 + 4}, size_t{240 * 640 + 320}, px.size() - 1})
        EXPECT_EQ(px[i], 0xFFFF0000u) << "pixel " << i;
    r->scissor_disable();
}

TEST_F(GlBackendGl, StartsUpWithItsReadyLine) {
    EXPECT_NE(startup_out.find("[gfx] overscan crop on\n[gfx] opengl backend ready (640x480 px)\n"),
              std::string::npos)
        << startup_out;
    EXPECT_EQ(startup_out.find("stencil="), std::string::npos);
    EXPECT_STREQ(r->name(), "opengl");
    EXPECT_TRUE(r->clt_supports_triangle_batches());
    EXPECT_TRUE(r->clt_supports_authored_lod_chain());
    EXPECT_TRUE(r->has_3d_program());
    // Start-up leaves blending on and the depth test off.
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
}

TEST_F(GlBackendGl, DrawsTheSameScenesAsTheFullRenderer) {
    const std::vector<std::function<void(tessel::ICelBlitterBackend&)>> scenes = {scene_fills_and_strips,
                                                                                  scene_textured};
    std::vector<std::vector<uint32_t>> old_images;
    for (auto& scene : scenes) {
        r->frame_begin(0.05f, 0.07f, 0.10f);
        scene(*r);
        old_images.push_back(read(*r));
    }
    SDL_Window* w2 = tessel::test::make_gl_test_window(640, 480);
    ASSERT_NE(w2, nullptr);
    auto* full = new CleanProbe();
    ::testing::internal::CaptureStdout();
    const bool ok = full->init(w2);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    full->frame_begin(0.05f, 0.07f, 0.10f);
    full->clt_target_select(kKey);
    for (size_t i = 0; i < scenes.size(); ++i) {
        full->frame_begin(0.05f, 0.07f, 0.10f);
        scenes[i](*full);
        const auto img = read(*full);
        int step = 0;
        EXPECT_EQ(differing_pixels(img, old_images[i], &step), 0) << "scene " << i << " max step " << step;
        // The scene really drew something.
        int drawn = 0;
        for (uint32_t p : img) drawn += p != img[479 * 640 + 639];
        EXPECT_GT(drawn, 5000) << "scene " << i;
    }
    full->shutdown();
    delete full;
    SDL_DestroyWindow(w2);
    r->make_current();
}

TEST_F(GlBackendGl, RejectsNonFiniteTargetSizesAndDepths) {
    const auto before = read(*r);
    auto v = quad(0, 0, 640, 480, 1, 0, 0, 1);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    r->clt_draw(v.data(), 4, true, false, 0, nan, 480, false, {}, {}, {}, {}, false);
    r->clt_draw(v.data(), 4, true, false, 0, 640, inf, false, {}, {}, {}, {}, false);
    v[2].w = inf;
    r->clt_draw(v.data(), 4, true, false, 0, 640, 480, false, {}, {}, {}, {}, false);
    v[2].w = nan;
    r->clt_draw(v.data(), 4, true, false, 0, 640, 480, false, {}, {}, {}, {}, false);
    EXPECT_EQ(read(*r), before);
    // A finite depth outside 0..1 is clamped and drawn.
    v[2].w = 3.0f;
    r->clt_draw(v.data(), 4, true, false, 0, 640, 480, false, {}, {}, {}, {}, false);
    EXPECT_EQ(read(*r)[240 * 640 + 320], 0xFF0000FFu);
    // Only the draw's own vertices are checked: a bad depth just past the
    // last one does not drop it. The triangle covers the top-left half.
    v = quad(0, 0, 640, 480, 0, 1, 0, 1);
    v[3].w = nan;
    r->clt_draw(v.data(), 3, false, false, 0, 640, 480, false, {}, {}, {}, {}, false);
    const auto px = read(*r);
    EXPECT_EQ(px[100 * 640 + 100], 0xFF00FF00u);
    EXPECT_EQ(px[400 * 640 + 600], 0xFF0000FFu) << "the other half keeps the red";
}

// With persistent targets a frame start keeps the colour but still clears
// depth to its far value (0): a quad tested GEQUAL at depth 0.5 covers what
// the previous frame drew nearer, at 0.75.
TEST_F(GlBackendGl, PersistentFramesStillStartWithAFarDepth) {
    tessel::CltDepth d = full_window_depth();
    r->clt_target_persistence(true);
    auto near_quad = quad(0, 0, 64, 64, 1, 0, 0, 1, 0.75f);
    r->clt_draw(near_quad.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
    r->frame_present();
    r->frame_begin(0, 0, 1);
    r->clt_target_select(kKey);
    EXPECT_EQ(read(*r)[8 * 640 + 8], 0xFF0000FFu) << "the colour persists";
    d.z_control = 0x07;  // pass GEQUAL, write GREATER
    auto far_quad = quad(0, 0, 32, 32, 0, 1, 0, 1, 0.5f);
    r->clt_draw(far_quad.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
    const auto px = read(*r);
    r->clt_target_persistence(false);
    EXPECT_EQ(px[8 * 640 + 8], 0xFF00FF00u);
    EXPECT_EQ(px[48 * 640 + 48], 0xFF0000FFu);
}

TEST_F(GlBackendGl, FillsAreDrawnUnderTheCurrentDepthState) {
    // Depth cleared to 0 at the frame start; a less-than test rejects the
    // quad at depth 0. The full renderer would switch depth testing off.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    r->fill_rect(0, 0, 100, 100, 1, 1, 0, 1);
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    glDisable(GL_DEPTH_TEST);
    auto px = read(*r);
    EXPECT_NE(px[50 * 640 + 50], 0xFF00FFFFu);
    r->fill_rect(0, 0, 100, 100, 1, 1, 0, 1);
    px = read(*r);
    EXPECT_EQ(px[50 * 640 + 50], 0xFF00FFFFu);
}

// The depth-as-destination idiom runs on this renderer too, its stencil
// calls included: a draw of the idiom's colour that passes LESS against 0.75
// leaves the fixed depth 16383/16384 under it and 0.75 beside it.
TEST_F(GlBackendGl, DepthAsDestinationWritesTheFixedDepth) {
    tessel::CltDepth d = full_window_depth();
    const auto base = quad(0, 0, 32, 32, 0, 0, 1, 1, 0.75f);
    r->clt_draw(base.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
    ASSERT_NEAR(tessel::test::target_depth(*r, kKey, 8, 8), 0.75, 1e-6);
    d.z_control = 0x10;  // pass LESS, write NEVER
    d.z_aliases_destination = 1;
    const auto q = quad(0, 0, 16, 16, 0.484375f, 1, 1, 1, 0.25f);
    r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
    // Both triangles of the strip: either side of its diagonal.
    for (const auto& [x, y] : {std::pair{3, 3}, {8, 8}, {12, 12}})
        EXPECT_NEAR(tessel::test::target_depth(*r, kKey, x, y), 16383.0 / 16384.0, 1e-6) << x << "," << y;
    EXPECT_NEAR(tessel::test::target_depth(*r, kKey, 20, 20), 0.75, 1e-6) << "outside the draw";
}

TEST_F(GlBackendGl, CelsWithoutAMipmapGenerator) {
    const PFNGLGENERATEMIPMAPPROC saved = r->generator();
    r->set_generator(nullptr);
    EXPECT_FALSE(r->clt_supports_authored_lod_chain());
    std::vector<uint32_t> px(16 * 16, 0xFF336699u);
    px[5] = 0xFF000000u;
    const unsigned a = r->cel_upload_rgba_ex(16, 16, px.data(), true, true);
    ASSERT_NE(a, 0u);
    const auto* rec = r->cel_record(a);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->mipmapped, 0);
    // An upload of no size or no pixels gets no cel here either.
    EXPECT_EQ(r->cel_upload_rgba_ex(0, 16, px.data(), true, true), 0u);
    EXPECT_EQ(r->cel_upload_rgba_ex(16, 16, nullptr, true, false), 0u);
    GLint min_f = 0, mag_f = 0;
    glBindTexture(GL_TEXTURE_2D, rec->tex);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_f);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_f);
    EXPECT_EQ(min_f, GL_LINEAR);
    EXPECT_EQ(mag_f, GL_LINEAR);
    // A plain upload of the same pixels takes the parked texture: the key's
    // mip flag is 0 for both.
    const uint64_t hits = r->texture_cache_hits();
    r->cel_free(a);
    const unsigned b = r->cel_upload_rgba_ex(16, 16, px.data(), false, true);
    EXPECT_EQ(r->texture_cache_hits(), hits + 1);
    // A chain upload arriving anyway is a single level.
    std::vector<uint32_t> l1(8 * 8, 0xFF112233u);
    const tessel::CelLodLevel lvl{8, 8, l1.data()};
    const unsigned c = r->cel_upload_rgba_lod_chain(16, 16, px.data(), &lvl, 1, true, false, 0, 0);
    ASSERT_NE(r->cel_record(c), nullptr);
    EXPECT_EQ(r->cel_record(c)->mipmapped, 0);
    EXPECT_EQ(r->cel_record(c)->chain_hash, 0u);
    // A plain upload is untouched by the missing generator: nearest, as
    // on any renderer.
    std::vector<uint32_t> plain_px(4 * 4, 0xFF445566u);
    const unsigned d = r->cel_upload_rgba_ex(4, 4, plain_px.data(), false, false);
    ASSERT_NE(r->cel_record(d), nullptr);
    glBindTexture(GL_TEXTURE_2D, r->cel_record(d)->tex);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_f);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_f);
    EXPECT_EQ(min_f, GL_NEAREST);
    EXPECT_EQ(mag_f, GL_NEAREST);
    r->cel_free(b);
    r->cel_free(c);
    r->cel_free(d);
    r->set_generator(saved);
}

// Every draw sets its texture's sampling in GL again: a filter,
// wrap or level limit changed on the texture object behind the renderer's
// back is put right by the next use.
TEST_F(GlBackendGl, EveryUseSetsTheSamplerAgain) {
    std::vector<uint32_t> px(4 * 4, 0xFF808080u);
    const unsigned cel = r->cel_upload_rgba_ex(4, 4, px.data(), false, false);
    ASSERT_NE(r->cel_record(cel), nullptr);
    const GLuint tex = r->cel_record(cel)->tex;
    auto tamper = [&](GLint filter) {
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_MIRRORED_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 7);
    };
    auto param = [&](GLenum name) {
        GLint v = 0;
        glBindTexture(GL_TEXTURE_2D, tex);
        glGetTexParameteriv(GL_TEXTURE_2D, name, &v);
        return v;
    };
    const auto q = quad(0, 0, 8, 8, 1, 1, 1, 1);
    r->clt_draw(q.data(), 4, true, true, cel, 640, 480, false, {}, {}, {}, {}, false);
    tamper(GL_LINEAR);
    r->clt_draw(q.data(), 4, true, true, cel, 640, 480, false, {}, {}, {}, {}, false);
    EXPECT_EQ(param(GL_TEXTURE_MIN_FILTER), GL_NEAREST);
    EXPECT_EQ(param(GL_TEXTURE_MAG_FILTER), GL_NEAREST);
    EXPECT_EQ(param(GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
    EXPECT_EQ(param(GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
    EXPECT_EQ(param(GL_TEXTURE_MAX_LEVEL), 0);
    // The same for a cel read as the source's SSB and alpha planes.
    tamper(GL_LINEAR);
    tessel::CltBlendState planes{};
    planes.source_ssb_cel = cel;
    r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, {}, {}, planes, false);
    EXPECT_EQ(param(GL_TEXTURE_MIN_FILTER), GL_NEAREST);
    EXPECT_EQ(param(GL_TEXTURE_MAG_FILTER), GL_NEAREST);
    r->cel_free(cel);
}

TEST_F(GlBackendGl, UnlitMeshesDrawWithFogAndCountIds) {
    // The lit path of the full renderer is not offered.
    const float p3[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const uint16_t i3[3] = {0, 1, 2};
    EXPECT_EQ(r->mesh_upload_lit(3, p3, nullptr, nullptr, nullptr, 3, i3), 0u);
    // Full-screen quad in clip space (identity view-projection).
    const float pos[12] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    const float col[16] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
    // Each missing part on its own is refused, and makes no mesh.
    EXPECT_EQ(r->mesh_upload(4, pos, nullptr, 6, idx), 0u);
    EXPECT_EQ(r->mesh_upload(4, nullptr, col, 6, idx), 0u);
    EXPECT_EQ(r->mesh_upload(4, pos, col, 6, nullptr), 0u);
    EXPECT_EQ(r->mesh_upload(0, pos, col, 6, idx), 0u);
    EXPECT_EQ(r->mesh_upload(4, pos, col, 0, idx), 0u);
    EXPECT_EQ(r->mesh_count(), 0u);
    const unsigned small = r->mesh_upload(1, pos, col, 1, idx);  // the smallest mesh
    ASSERT_NE(small, 0u);
    r->mesh_free(small);
    const unsigned id = r->mesh_upload(4, pos, col, 6, idx);
    ASSERT_NE(id, 0u);
    const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float cam[3] = {0, 0, 0};
    glDepthFunc(GL_ALWAYS);
    r->mesh_draw(id, ident, cam, 1, 0, 0, 0);  // no fog
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    GLint vertex_array = -1;  // nor does the mesh's vertex array stay bound
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
    EXPECT_EQ(vertex_array, 0);
    auto px = read(*r);
    EXPECT_EQ(px[240 * 640 + 320], 0xFF00FF00u);
    // Fog grows with the square of the camera distance, taken per vertex:
    // every corner is sqrt 2 from the camera, so with fog far 2 the whole
    // quad is half fogged (f^2 = 0.5); with fog far 1 it is pure fog.
    r->mesh_draw(id, ident, cam, 1, 0, 0, 2.0f);
    px = read(*r);
    for (uint32_t p : {px[0], px[240 * 640 + 320]}) {
        EXPECT_NEAR(static_cast<int>(p & 0xFF), 128, 2);
        EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), 128, 2);
    }
    r->mesh_draw(id, ident, cam, 1, 0, 0, 1.0f);
    EXPECT_EQ(read(*r)[240 * 640 + 320], 0xFF0000FFu);
    // Without a camera or a view there is nothing to draw.
    r->fill_rect(0, 0, 640, 480, 1, 1, 1, 1);
    r->mesh_draw(id, ident, nullptr, 1, 0, 0, 0);
    r->mesh_draw(id, nullptr, cam, 1, 0, 0, 0);
    EXPECT_EQ(read(*r)[240 * 640 + 320], 0xFFFFFFFFu);
    // Ids are never reused and stop after 256.
    r->mesh_free(id);
    r->mesh_draw(id, ident, cam, 1, 0, 0, 0);  // freed: nothing
    unsigned last = id, got = 0;
    while ((got = r->mesh_upload(4, pos, col, 6, idx)) != 0) {
        EXPECT_EQ(got, last + 1);
        last = got;
        r->mesh_free(got);
    }
    EXPECT_EQ(last, tessel::GlBackend::kMaxMeshIds);
    EXPECT_EQ(r->mesh_count(), 0u);
}

// A fragment stage that does not compile, or a program that does not link,
// leaves no mesh program: the failure and "track rendering disabled" are
// logged.
TEST_F(GlBackendGl, AMeshProgramWithoutItsFragmentStageIsNotBuilt) {
    std::string log;
    EXPECT_FALSE(r->rebuild_lacking(log));
    EXPECT_EQ(log,
              "gl_backend: shader compile failed: glCreateShader returned 0\n"
              "gl_backend: 3D program unavailable \xE2\x80\x94 track rendering disabled\n");
    EXPECT_TRUE(r->has_3d_program()) << "the renderer's own program is back";
    // A driver without the indexed draw gets the same refusal, and no compile.
    log.clear();
    EXPECT_FALSE(r->rebuild_lacking(log, OldProbe::Lack::DrawEntry));
    EXPECT_EQ(log, "gl_backend: 3D program unavailable \xE2\x80\x94 track rendering disabled\n");
    EXPECT_TRUE(r->has_3d_program());
    // Stages that compile but do not link, and a status query that answers
    // nothing: neither counts as linked.
    for (const auto lack : {OldProbe::Lack::Link, OldProbe::Lack::LinkStatus}) {
        log.clear();
        EXPECT_FALSE(r->rebuild_lacking(log, lack));
        EXPECT_EQ(log,
                  "gl_backend: mesh program link failed\n"
                  "gl_backend: 3D program unavailable \xE2\x80\x94 track rendering disabled\n");
        EXPECT_TRUE(r->has_3d_program());
    }
}

// Start-up prints a line for each option chosen through the environment, on
// both renderers; an anisotropy of 1 asks the device nothing and prints
// nothing.
TEST(GlStartUp, OptionLinesFollowTheEnvironment) {
    const std::pair<const char*, const char*> vars[] = {
        {"M2_TEXTURE_FILTER", "sharp"}, {"M2_BITMAP_FILTER", "linear"}, {"M2_HIRES_EFFECTS", "1"}, {"M2_ANISOTROPY", "1"}};
    for (const auto& [name, value] : vars) setenv(name, value, 1);
    std::string clean_out, old_out;
    SDL_Window* window = nullptr;
    CleanProbe* clean = tessel::test::open_gl_renderer<CleanProbe>(window, &clean_out);
    const bool clean_ok = clean != nullptr;
    tessel::test::close_gl_renderer(window, clean);
    OldProbe* old = tessel::test::open_gl_renderer<OldProbe>(window, &old_out);
    const bool old_ok = old != nullptr;
    tessel::test::close_gl_renderer(window, old);
    for (const auto& var : vars) unsetenv(var.first);
    if (!clean_ok || !old_ok) GTEST_SKIP() << "no OpenGL 3.3 context";
    for (const std::string* out : {&clean_out, &old_out}) {
        EXPECT_NE(out->find("[gfx] texture filter sharp bilinear\n[gfx] bitmap filter linear\n"
                            "[gfx] high-resolution feedback effects\n"),
                  std::string::npos)
            << *out;
        EXPECT_EQ(out->find("anisotropic"), std::string::npos) << *out;
    }
}

// Options past their limits are clamped and the value taken is named: an
// anti-aliasing of 16 takes 8 samples or the device's most, a render scale of
// 12 takes 8 or the largest the renderbuffers allow, and the targets follow
// it; a sharp bitmap filter and the overscan crop turned off print theirs.
TEST(GlStartUp, OptionsPastTheirLimitsAreClampedAndNamed) {
    const std::pair<const char*, const char*> vars[] = {
        {"M2_ANTIALIASING", "16"}, {"M2_RENDER_SCALE", "12"}, {"M2_BITMAP_FILTER", "sharp"}, {"M2_CROP_OVERSCAN", "0"}};
    for (const auto& [name, value] : vars) setenv(name, value, 1);
    std::string out;
    SDL_Window* window = nullptr;
    CleanProbe* clean = tessel::test::open_gl_renderer<CleanProbe>(window, &out);
    for (const auto& var : vars) unsetenv(var.first);
    if (!clean) {
        tessel::test::close_gl_renderer(window, clean);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    GLint max_samples = 0, max_rb = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_rb);
    int w = 0, h = 0;
    clean->get_size(&w, &h);
    EXPECT_FALSE(clean->targets_crop());
    tessel::test::close_gl_renderer(window, clean);
    char line[160];
    if (max_samples > 1) {
        std::snprintf(line, sizeof line, "[gfx] clean_renderer anti-aliasing %dx MSAA (device max %dx)\n",
                      std::min(8, static_cast<int>(max_samples)), static_cast<int>(max_samples));
    } else {
        std::snprintf(line, sizeof line, "[gfx] clean_renderer anti-aliasing unavailable; keeping single-sample targets\n");
    }
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
    int scale = 1;
    for (int c = 8; c >= 2 && scale == 1; --c)
        if (640 * c <= max_rb) scale = c;
    if (scale != 8) {
        std::snprintf(line, sizeof line,
                      "[gfx] clean_renderer render scale 8x exceeds the renderbuffer limit (%d); using %dx\n",
                      static_cast<int>(max_rb), scale);
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    std::snprintf(line, sizeof line, "[gfx] render scale %dx (%dx%d targets)\n", scale, 640 * scale, 480 * scale);
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_EQ(w, 640 * scale);
    EXPECT_EQ(h, 480 * scale);
    EXPECT_NE(out.find("[gfx] bitmap filter sharp\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[gfx] overscan crop off (M2_CROP_OVERSCAN=0)\n"), std::string::npos) << out;
    // A scale of 1 is a scale too: the targets stay 640 x 480 whatever the
    // window.
    // The overscan crop is on by default, and the targets crop. The window
    // here is 800 x 600.
    setenv("M2_RENDER_SCALE", "1", 1);
    window = tessel::test::make_gl_test_window(800, 600);
    ASSERT_NE(window, nullptr);
    clean = new CleanProbe();
    ::testing::internal::CaptureStdout();
    const bool started = clean->init(window);
    out = ::testing::internal::GetCapturedStdout();
    unsetenv("M2_RENDER_SCALE");
    ASSERT_TRUE(started);
    EXPECT_TRUE(clean->targets_crop());
    clean->get_size(&w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    tessel::test::close_gl_renderer(window, clean);
    EXPECT_NE(out.find("[gfx] render scale 1x (640x480 targets)\n"), std::string::npos) << out;
    // A value with more after its number is no scale.
    setenv("M2_RENDER_SCALE", "2x", 1);
    out.clear();
    clean = tessel::test::open_gl_renderer<CleanProbe>(window, &out);
    unsetenv("M2_RENDER_SCALE");
    ASSERT_NE(clean, nullptr);
    clean->get_size(&w, &h);
    tessel::test::close_gl_renderer(window, clean);
    EXPECT_EQ(out.find("[gfx] render scale 2x"), std::string::npos) << out;
    EXPECT_EQ(w, 640);
}

// The older renderer takes the render scale too: its targets and its ready
// line follow M2_RENDER_SCALE.
TEST(GlStartUp, TheOlderRendererTakesTheRenderScale) {
    setenv("M2_RENDER_SCALE", "2", 1);
    std::string out;
    SDL_Window* window = nullptr;
    OldProbe* old = tessel::test::open_gl_renderer<OldProbe>(window, &out);
    unsetenv("M2_RENDER_SCALE");
    int w = 0, h = 0;
    const bool started = old != nullptr;
    if (old) old->get_size(&w, &h);
    tessel::test::close_gl_renderer(window, old);
    if (!started) GTEST_SKIP() << "no OpenGL 3.3 context";
    EXPECT_NE(out.find("[gfx] render scale 2x (1280x960 targets)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[gfx] opengl backend ready (1280x960 px)\n"), std::string::npos) << out;
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 960);
}

namespace {

// Opens a renderer of type R on a driver lacking the entry point `name`;
// `logged` receives what it logged. Null when it did not start; `window`
// null too when no context could be had at all.
template <class R>
R* open_lacking(const char* name, SDL_Window*& window, std::string& logged) {
    g_hidden_gl_names = {name};
    R* r = nullptr;
    {
        tessel::test::SdlLogCapture capture;
        r = tessel::test::open_gl_renderer<R>(window);
        logged = capture.text;
    }
    g_hidden_gl_names.clear();
    return r;
}

}  // namespace

// A window reporting no pixels in one dimension gives no image area: the
// frame keeps the last area, target size and pool size.
TEST(GlStartUp, AWindowWithoutPixelsInOneDimensionKeepsTheLastArea) {
    SDL_Window* window = nullptr;
    tessel::CleanRenderer* r = tessel::test::open_gl_renderer<tessel::CleanRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    for (const auto& [w, h] : {std::pair{640, 0}, {0, 480}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        g_window_pixels_w = 800;
        g_window_pixels_h = 600;
        r->frame_begin(0, 0, 0);
        r->frame_present();
        g_window_pixels_w = w;
        g_window_pixels_h = h;
        r->frame_begin(0, 0, 0);
        g_window_pixels_w = g_window_pixels_h = -1;
        EXPECT_EQ(r->viewport_w_px(), 800);
        EXPECT_EQ(r->viewport_h_px(), 600);
        int tw = 0, th = 0;
        r->get_size(&tw, &th);
        EXPECT_EQ(tw, 800);
        EXPECT_EQ(th, 600);
        EXPECT_EQ(r->target_pool().width, 800);
        EXPECT_EQ(r->target_pool().height, 600);
        r->frame_present();
    }
    tessel::test::close_gl_renderer(window, r);
}

// At start-up a window reporting no pixels in one dimension gives its own
// area, empty in that dimension, and the targets follow it, unless a render
// scale fixes their size.
TEST(GlStartUp, AWindowWithoutPixelsInOneDimensionStartsWithItsOwnArea) {
    const struct {
        int w, h;
        const char* scale;
        int target_w, target_h;
    } cases[] = {{800, 0, nullptr, 800, 0}, {0, 600, nullptr, 0, 600}, {800, 0, "2", 1280, 960}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " scale " << (c.scale ? c.scale : "none"));
        if (c.scale) setenv("M2_RENDER_SCALE", c.scale, 1);
        g_window_pixels_w = c.w;
        g_window_pixels_h = c.h;
        SDL_Window* window = nullptr;
        std::string out;
        CleanProbe* clean = tessel::test::open_gl_renderer<CleanProbe>(window, &out);
        g_window_pixels_w = g_window_pixels_h = -1;
        unsetenv("M2_RENDER_SCALE");
        if (!clean) {
            tessel::test::close_gl_renderer(window, clean);
            GTEST_SKIP() << "no OpenGL 3.3 context";
        }
        EXPECT_EQ(clean->viewport_w_px(), c.w);
        EXPECT_EQ(clean->viewport_h_px(), c.h);
        int tw = -1, th = -1;
        clean->get_size(&tw, &th);
        tessel::test::close_gl_renderer(window, clean);
        EXPECT_EQ(tw, c.target_w);
        EXPECT_EQ(th, c.target_h);
        char line[96];
        std::snprintf(line, sizeof line, "[gfx] cleangl backend ready (%dx%d px, ", c.target_w, c.target_h);
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
}

// The older renderer starts only with every entry point it calls: a driver
// lacking a required one, or the scissor or a float uniform setter the
// draws call unconditionally, is refused with a line; lacking the mipmap
// generator it starts without authored level chains.
TEST(GlStartUp, TheOlderRendererNeedsItsEntryPoints) {
    const struct {
        const char* name;
        bool starts;
    } cases[] = {{"glPixelStorei", false}, {"glGetFloatv", false},  {"glScissor", false},
                 {"glUniform1f", false},   {"glUniform3f", false},  {"glUniform4f", false},
                 {"glGenerateMipmap", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string logged;
        SDL_Window* window = nullptr;
        OldProbe* old = open_lacking<OldProbe>(c.name, window, logged);
        if (!window) GTEST_SKIP() << "no OpenGL 3.3 context";
        const bool started = old != nullptr;
        const bool lod_chains = old && old->clt_supports_authored_lod_chain();
        tessel::test::close_gl_renderer(window, old);
        EXPECT_EQ(started, c.starts);
        EXPECT_EQ(logged.find("gl_backend: required GL functions unavailable\n") != std::string::npos, !c.starts)
            << logged;
        if (c.starts) {
            EXPECT_FALSE(lod_chains);
        }
    }
}

// Without the indexed draw or the matrix uniform setter the older renderer
// starts without its 3D program and says so; without the pixel read it
// starts whole and silent; without a framebuffer entry point it does not
// start, and no entry point is called missing.
TEST(GlStartUp, TheOlderRendererStartsWithoutItsOptionalEntryPoints) {
    const std::string no_3d = "gl_backend: 3D program unavailable \xE2\x80\x94 track rendering disabled\n";
    const struct {
        const char* name;
        bool starts, with_3d;
        std::string line;
    } cases[] = {{"glDrawElements", true, false, no_3d},
                 {"glUniformMatrix4fv", true, false, no_3d},
                 {"glReadPixels", true, true, ""},
                 {"glGenFramebuffers", false, false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string logged;
        SDL_Window* window = nullptr;
        OldProbe* old = open_lacking<OldProbe>(c.name, window, logged);
        if (!window) GTEST_SKIP() << "no OpenGL 3.3 context";
        const bool started = old != nullptr;
        const bool with_3d = old && old->has_3d_program();
        tessel::test::close_gl_renderer(window, old);
        EXPECT_EQ(started, c.starts);
        EXPECT_EQ(with_3d, c.with_3d);
        EXPECT_EQ(logged, c.line);
    }
}

// The full renderer likewise refuses a driver lacking any of its core
// entry points, and says so. Refused, it holds none of the entry points it
// did find: a cel or mesh given to it after is not made, though its
// context is still current.
TEST(GlStartUp, TheFullRendererNeedsItsEntryPoints) {
    for (const char* name : {"glGenTextures", "glStencilOp", "glGetFloatv"}) {
        SCOPED_TRACE(name);
        std::string logged;
        SDL_Window* window = nullptr;
        CleanProbe* clean = open_lacking<CleanProbe>(name, window, logged);
        if (!window) GTEST_SKIP() << "no OpenGL 3.3 context";
        const bool started = clean != nullptr;
        tessel::test::close_gl_renderer(window, clean);
        EXPECT_FALSE(started);
        EXPECT_NE(logged.find("clean_renderer: required GL functions unavailable\n"), std::string::npos) << logged;
    }
    for (const char* name : {"glStencilOp", "glGetFloatv"}) {
        SCOPED_TRACE(name);
        SDL_Window* window = tessel::test::make_gl_test_window(640, 480);
        if (!window) GTEST_SKIP() << "no OpenGL 3.3 context";
        CleanProbe refused;
        g_hidden_gl_names = {name};
        bool started = false;
        {
            tessel::test::SdlLogCapture capture;
            started = refused.init(window);
        }
        g_hidden_gl_names.clear();
        const uint32_t px[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};
        const unsigned cel = refused.cel_upload_rgba(2, 2, px);
        refused.shutdown();
        SDL_DestroyWindow(window);
        EXPECT_FALSE(started);
        EXPECT_EQ(cel, 0u) << "a cel made by a renderer that did not start";
    }
}

namespace {

GLuint APIENTRY no_fragment_stage(GLenum stage) {
    using Lookup = SDL_FunctionPointer (*)(const char*);
    static const Lookup sdl = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "SDL_GL_GetProcAddress"));
    static const auto create = reinterpret_cast<PFNGLCREATESHADERPROC>(sdl("glCreateShader"));
    return stage == GL_FRAGMENT_SHADER ? 0 : create(stage);
}
GLenum APIENTRY never_complete(GLenum) { return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT; }
// A program query that leaves the link status unwritten, as GL does on an
// error; every other query is answered.
void APIENTRY link_status_unwritten(GLuint program, GLenum name, GLint* out) {
    using Lookup = SDL_FunctionPointer (*)(const char*);
    static const Lookup sdl = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "SDL_GL_GetProcAddress"));
    static const auto query = reinterpret_cast<PFNGLGETPROGRAMIVPROC>(sdl("glGetProgramiv"));
    if (name != GL_LINK_STATUS) query(program, name, out);
}

}  // namespace

// The full renderer refuses a driver that compiles no fragment stage, whose
// render targets never complete, or that never tells a program linked, with
// one line saying why.
TEST(GlStartUp, TheFullRendererRefusesADriverWithoutShadersOrTargets) {
    const struct {
        const char* name;
        SDL_FunctionPointer stand_in;
        const char* line;
    } cases[] = {
        {"glCreateShader", reinterpret_cast<SDL_FunctionPointer>(no_fragment_stage),
         "clean_renderer: shader compile failed: glCreateShader returned 0\n"},
        {"glCheckFramebufferStatus", reinterpret_cast<SDL_FunctionPointer>(never_complete),
         "clean_renderer: CLT framebuffer incomplete\n"},
        {"glGetProgramiv", reinterpret_cast<SDL_FunctionPointer>(link_status_unwritten),
         "clean_renderer: program link failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_swapped_gl_names = {{c.name, c.stand_in}};
        SDL_Window* window = nullptr;
        CleanProbe* clean = nullptr;
        std::string logged;
        {
            tessel::test::SdlLogCapture capture;
            clean = tessel::test::open_gl_renderer<CleanProbe>(window);
            logged = capture.text;
        }
        g_swapped_gl_names.clear();
        const bool window_made = window != nullptr;
        const bool started = clean != nullptr;
        tessel::test::close_gl_renderer(window, clean);
        if (!window_made) GTEST_SKIP() << "no OpenGL 3.3 context";
        EXPECT_FALSE(started);
        EXPECT_EQ(logged, c.line);
    }
}

namespace {

// Integer queries as the driver answers them, but the stencil size left
// unwritten; float and integer queries a device leaves unanswered.
void APIENTRY stencil_bits_unwritten(GLenum name, GLint* out) {
    using Lookup = SDL_FunctionPointer (*)(const char*);
    static const Lookup sdl = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "SDL_GL_GetProcAddress"));
    static const auto query = reinterpret_cast<void(APIENTRY*)(GLenum, GLint*)>(sdl("glGetIntegerv"));
    if (name != GL_STENCIL_BITS) query(name, out);
}
void APIENTRY integers_unanswered(GLenum, GLint*) {}
void APIENTRY floats_unanswered(GLenum, GLfloat*) {}

}  // namespace

// A stencil size the driver leaves unwritten counts as no stencil: the full
// renderer starts without one and says so, where the test window's own
// 8 bits give it one.
TEST(GlStartUp, AStencilSizeLeftUnwrittenIsNoStencil) {
    for (const bool unwritten : {false, true}) {
        SCOPED_TRACE(unwritten);
        if (unwritten)
            g_swapped_gl_names = {{"glGetIntegerv", reinterpret_cast<SDL_FunctionPointer>(stencil_bits_unwritten)}};
        SDL_Window* window = nullptr;
        std::string out;
        CleanProbe* clean = tessel::test::open_gl_renderer<CleanProbe>(window, &out);
        g_swapped_gl_names.clear();
        const bool started = clean != nullptr;
        const bool stencil = clean && clean->has_stencil();
        tessel::test::close_gl_renderer(window, clean);
        if (!started) GTEST_SKIP() << "no OpenGL 3.3 context";
        EXPECT_EQ(stencil, !unwritten);
        EXPECT_NE(out.find(unwritten ? "backend ready (640x480 px, stencil=0)\n" : "backend ready (640x480 px, stencil=1)\n"),
                  std::string::npos)
            << out;
    }
}

// A device that answers none of the limit queries gives no samples and no
// anisotropy, and leaves the render scale asked for as it is.
TEST(GlStartUp, LimitsADeviceLeavesUnansweredTakeNothingOrTheAskedScale) {
    SDL_Window* window = nullptr;
    CleanProbe* clean = tessel::test::open_gl_renderer<CleanProbe>(window);
    if (!clean) {
        tessel::test::close_gl_renderer(window, clean);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    clean->target_pool().samples = 1;
    setenv("M2_ANTIALIASING", "4", 1);
    ::testing::internal::CaptureStdout();
    clean->read_antialiasing_with(integers_unanswered);
    std::string out = ::testing::internal::GetCapturedStdout();
    unsetenv("M2_ANTIALIASING");
    EXPECT_EQ(clean->target_pool().samples, 1);
    EXPECT_EQ(out, "[gfx] clean_renderer anti-aliasing unavailable; keeping single-sample targets\n");

    setenv("M2_RENDER_SCALE", "4", 1);
    ::testing::internal::CaptureStdout();
    const int scale = clean->read_render_scale_with(integers_unanswered);
    out = ::testing::internal::GetCapturedStdout();
    unsetenv("M2_RENDER_SCALE");
    EXPECT_EQ(scale, 4);
    EXPECT_EQ(out, "");

    if (SDL_GL_ExtensionSupported("GL_EXT_texture_filter_anisotropic") ||
        SDL_GL_ExtensionSupported("GL_ARB_texture_filter_anisotropic")) {
        setenv("M2_ANISOTROPY", "4", 1);
        ::testing::internal::CaptureStdout();
        const int anisotropy = clean->read_anisotropy_with(floats_unanswered);
        out = ::testing::internal::GetCapturedStdout();
        unsetenv("M2_ANISOTROPY");
        EXPECT_EQ(anisotropy, 1);
        EXPECT_EQ(out, "[gfx] clean_renderer anisotropic filtering unavailable; keeping guest texture sampling\n");
    }
    tessel::test::close_gl_renderer(window, clean);
}

// A driver lacking a framebuffer entry point, the first or the last the
// targets load, is refused, and its targets keep none of the entry points
// found before the missing one.
TEST(GlStartUp, TheFullRendererNeedsItsFramebufferEntryPoints) {
    for (const char* name : {"glGenFramebuffers", "glDisablei"}) {
        SCOPED_TRACE(name);
        SDL_Window* window = tessel::test::make_gl_test_window(640, 480);
        if (!window) GTEST_SKIP() << "no OpenGL 3.3 context";
        CleanProbe refused;
        g_hidden_gl_names = {name};
        bool started = false;
        ::testing::internal::CaptureStdout();
        {
            tessel::test::SdlLogCapture capture;
            started = refused.init(window);
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        g_hidden_gl_names.clear();
        const bool loaded = refused.target_pool().loaded();
        const bool made = refused.target_pool().select(kKey);
        refused.shutdown();
        SDL_DestroyWindow(window);
        EXPECT_FALSE(started);
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(made);
        EXPECT_EQ(out.find("backend ready"), std::string::npos) << out;
    }
}

namespace {

GLint g_device_samples = 0;

void APIENTRY device_with_samples(GLenum name, GLint* out) {
    *out = name == GL_MAX_SAMPLES ? g_device_samples : 0;
}

GLint g_device_renderbuffer = 0;

void APIENTRY device_with_renderbuffer(GLenum name, GLint* out) {
    *out = name == GL_MAX_RENDERBUFFER_SIZE ? g_device_renderbuffer : 0;
}

GLfloat g_device_anisotropy = 0;

void APIENTRY device_with_anisotropy(GLenum name, GLfloat* out) {
    *out = name == GL_MAX_TEXTURE_MAX_ANISOTROPY ? g_device_anisotropy : 0;
}

}  // namespace

// Anti-aliasing takes the samples asked for up to 8, and never more than
// the device has; 1 asks for none and prints nothing.
TEST(GlStartUp, AntiAliasingSamplesStopAtEightAndTheDevice) {
    SDL_Window* window = nullptr;
    CleanProbe* clean = tessel::test::open_gl_renderer<CleanProbe>(window);
    if (!clean) {
        tessel::test::close_gl_renderer(window, clean);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    const struct {
        const char* asked;
        GLint device;
        int samples;
        const char* line;
    } cases[] = {
        {"8", 16, 8, "[gfx] clean_renderer anti-aliasing 8x MSAA (device max 16x)\n"},
        {"9", 16, 8, "[gfx] clean_renderer anti-aliasing 8x MSAA (device max 16x)\n"},
        {"7", 16, 7, "[gfx] clean_renderer anti-aliasing 7x MSAA (device max 16x)\n"},
        {"6", 4, 4, "[gfx] clean_renderer anti-aliasing 4x MSAA (device max 4x)\n"},
        {"2", 2, 2, "[gfx] clean_renderer anti-aliasing 2x MSAA (device max 2x)\n"},
        {"4", 1, 1, "[gfx] clean_renderer anti-aliasing unavailable; keeping single-sample targets\n"},
        {"1", 16, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        clean->target_pool().samples = 1;
        g_device_samples = c.device;
        setenv("M2_ANTIALIASING", c.asked, 1);
        ::testing::internal::CaptureStdout();
        clean->read_antialiasing_with(device_with_samples);
        const std::string out = ::testing::internal::GetCapturedStdout();
        unsetenv("M2_ANTIALIASING");
        EXPECT_EQ(clean->target_pool().samples, c.samples);
        EXPECT_EQ(out, c.line);
    }
    clean->target_pool().samples = 1;
    tessel::test::close_gl_renderer(window, clean);
}

// The render scale is the largest, up to the one asked for, whose 640-pixel
// rows fit the device's renderbuffers, and the cut is named; a device that
// tells no limit takes the scale asked for.
TEST(GlStartUp, RenderScaleFitsTheRenderbufferLimit) {
    SDL_Window* window = nullptr;
    CleanProbe* clean = tessel::test::open_gl_renderer<CleanProbe>(window);
    if (!clean) {
        tessel::test::close_gl_renderer(window, clean);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    const struct {
        const char* asked;
        GLint device;
        int scale;
        const char* line;
    } cases[] = {
        {"8", 4096, 6, "[gfx] clean_renderer render scale 8x exceeds the renderbuffer limit (4096); using 6x\n"},
        {"8", 5120, 8, ""},
        {"3", 1919, 2, "[gfx] clean_renderer render scale 3x exceeds the renderbuffer limit (1919); using 2x\n"},
        {"2", 1279, 1, "[gfx] clean_renderer render scale 2x exceeds the renderbuffer limit (1279); using 1x\n"},
        {"4", 0, 4, ""},
        {"1", 100, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        g_device_renderbuffer = c.device;
        setenv("M2_RENDER_SCALE", c.asked, 1);
        ::testing::internal::CaptureStdout();
        const int scale = clean->read_render_scale_with(device_with_renderbuffer);
        const std::string out = ::testing::internal::GetCapturedStdout();
        unsetenv("M2_RENDER_SCALE");
        EXPECT_EQ(scale, c.scale);
        EXPECT_EQ(out, c.line);
    }
    tessel::test::close_gl_renderer(window, clean);
}

// Anisotropy takes the amount asked for up to 16, and never more than the
// device has; 1 or less asks for none and prints nothing.
TEST(GlStartUp, AnisotropyStopsAtSixteenAndTheDevice) {
    SDL_Window* window = nullptr;
    CleanProbe* clean = tessel::test::open_gl_renderer<CleanProbe>(window);
    if (!clean) {
        tessel::test::close_gl_renderer(window, clean);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    if (!SDL_GL_ExtensionSupported("GL_EXT_texture_filter_anisotropic") &&
        !SDL_GL_ExtensionSupported("GL_ARB_texture_filter_anisotropic")) {
        tessel::test::close_gl_renderer(window, clean);
        GTEST_SKIP() << "the driver has no anisotropic filtering";
    }
    const struct {
        const char* asked;
        GLfloat device;
        int anisotropy;
        const char* line;
    } cases[] = {
        {"16", 32, 16, "[gfx] clean_renderer anisotropic filtering 16x (device max 32x)\n"},
        {"17", 32, 16, "[gfx] clean_renderer anisotropic filtering 16x (device max 32x)\n"},
        {"15", 32, 15, "[gfx] clean_renderer anisotropic filtering 15x (device max 32x)\n"},
        {"12", 8, 8, "[gfx] clean_renderer anisotropic filtering 8x (device max 8x)\n"},
        {"2", 2, 2, "[gfx] clean_renderer anisotropic filtering 2x (device max 2x)\n"},
        {"4", 1.5f, 1, "[gfx] clean_renderer anisotropic filtering unavailable; keeping guest texture sampling\n"},
        {"1", 32, 1, ""},
        {"0", 32, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        g_device_anisotropy = c.device;
        setenv("M2_ANISOTROPY", c.asked, 1);
        ::testing::internal::CaptureStdout();
        const int anisotropy = clean->read_anisotropy_with(device_with_anisotropy);
        const std::string out = ::testing::internal::GetCapturedStdout();
        unsetenv("M2_ANISOTROPY");
        EXPECT_EQ(anisotropy, c.anisotropy);
        EXPECT_EQ(out, c.line);
    }
    tessel::test::close_gl_renderer(window, clean);
}

// A display image is drawn into the window's fitted viewport, not over the
// whole window.
TEST(GlStartUp, TheDisplayImageFillsTheViewportOnly) {
    SDL_Window* window = nullptr;
    CleanProbe* clean = tessel::test::open_gl_renderer<CleanProbe>(window);
    if (!clean) {
        tessel::test::close_gl_renderer(window, clean);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    const std::vector<uint32_t> img(640 * 480, 0xFF0000FFu);  // opaque red
    clean->frame_begin(0, 0, 0);
    clean->clt_target_select(kKey);
    clean->direct_display_rgba = img.data();
    clean->direct_display_width = 640;
    clean->direct_display_height = 480;
    clean->direct_display_hash = 0x51;
    clean->present_in_viewport(320, 0, 320, 240);
    uint32_t inside = 0, outside = 0;
    glReadPixels(480, 120, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &inside);
    glReadPixels(100, 400, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &outside);
    EXPECT_EQ(inside, 0xFF0000FFu);
    EXPECT_NE(outside, 0xFF0000FFu);
    clean->direct_display_rgba = nullptr;
    tessel::test::close_gl_renderer(window, clean);
}

// A window made without OpenGL gives no context: both renderers refuse to
// start and log why.
TEST(GlStartUp, AWindowWithoutOpenGlIsRefused) {
    if (!SDL_WasInit(SDL_INIT_VIDEO) && !SDL_InitSubSystem(SDL_INIT_VIDEO)) GTEST_SKIP() << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("tessel-gl-test", 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    std::string logged;
    tessel::GlBackend old;
    tessel::CleanRenderer clean;
    bool old_ok = true, clean_ok = true;
    {
        tessel::test::SdlLogCapture capture;
        old_ok = old.init(window);
        clean_ok = clean.init(window);
        logged = capture.text;
    }
    // The renderer that did not start draws nothing, takes no picture and
    // restores none, before its shutdown and after it.
    auto draws_nothing = [&clean] {
        tessel::CltVertex v[3];
        v[1].x = 8;
        v[2].y = 8;
        clean.clt_draw(v, 3, false, false, 0, 640, 480, false, {}, {}, {}, {}, false);
        clean.fill_rect(0, 0, 8, 8, 1, 1, 1, 1);
        int w = 0, h = 0;
        clean.get_size(&w, &h);
        const std::vector<uint32_t> picture(static_cast<size_t>(std::max(w, 1)) * static_cast<size_t>(std::max(h, 1)));
        clean.clt_target_upload_rgba(0x100000, picture.data(), w, h);
        EXPECT_FALSE(clean.restore_target_picture(0x100000, picture.data(), std::max(w, 1), std::max(h, 1)));
        EXPECT_EQ(clean.draw_calls(), 0u);
        // Nor does it take a texture with its level chain.
        const uint32_t texels[4] = {}, level_texel = 0;
        const tessel::CelLodLevel level{1, 1, &level_texel};
        EXPECT_EQ(clean.cel_upload_rgba_lod_chain(2, 2, texels, &level, 1, true, false, 0, 0), 0u);
        // Nor a snapshot of a target.
        EXPECT_EQ(clean.clt_snapshot_target_cel(0x100000, 0, 0, 8, 8, 8, 8, false), 0u);
        // Nor does it clear depth or colour.
        clean.clt_clear_z(0x3F800000u);
        clean.clt_clear_color(0, 0, 0, 0);
    };
    draws_nothing();
    old.shutdown();
    clean.shutdown();
    draws_nothing();
    SDL_DestroyWindow(window);
    EXPECT_FALSE(old_ok);
    EXPECT_FALSE(clean_ok);
    EXPECT_NE(logged.find("gl_backend: context creation failed: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("clean_renderer: context creation failed: "), std::string::npos) << logged;
}

// Starts the full renderer with the environment the parent gives and prints
// its start-up lines to standard error.
TEST(GlStartUpChild, DISABLED_StartFullRenderer) {
    std::string out;
    SDL_Window* window = nullptr;
    CleanProbe* clean = tessel::test::open_gl_renderer<CleanProbe>(window, &out);
    const bool ok = clean != nullptr;
    tessel::test::close_gl_renderer(window, clean);
    std::fprintf(stderr, "%s%s", ok ? "" : "no context\n", out.c_str());
}

// Draws flagged for the RGB-equation note in modes 1, 7, 11, 12 and 13 (the
// selector names the mode) on the full renderer, then one flagged for the
// source-over note.
TEST(GlStartUpChild, DISABLED_RgbEquationNotes) {
    SDL_Window* window = nullptr;
    CleanProbe* clean = tessel::test::open_gl_renderer<CleanProbe>(window);
    if (!clean) {
        std::fprintf(stderr, "no context\n");
        tessel::test::close_gl_renderer(window, clean);
        return;
    }
    clean->frame_begin(0, 0, 0);
    clean->clt_target_select(kKey);
    const auto q = quad(10, 10, 20, 20, 1, 0, 0, 1);
    for (const uint8_t mode : {1, 7, 11, 12, 13}) {
        CltBlendState bs;
        bs.mode = mode;
        bs.rgb_equation_note = 1;
        bs.dest_alpha_raw = 0x20u + mode;
        clean->clt_draw(q.data(), 4, true, false, 0, 640, 480, true, {}, {}, {}, bs, false);
    }
    CltBlendState over;
    over.source_over_note = 1;
    over.a_decoded.raw = 0x11;
    over.b_decoded.raw = 0x22;
    over.alu_raw = 0x33;
    clean->clt_draw(q.data(), 4, true, false, 0, 640, 480, true, {}, {}, {}, over, false);
    // Enough more of each to pass both notes' caps.
    for (uint32_t i = 0; i < 20; ++i) {
        CltBlendState bs;
        bs.mode = 13;
        bs.rgb_equation_note = 1;
        bs.dest_alpha_raw = 0x40u + i;
        clean->clt_draw(q.data(), 4, true, false, 0, 640, 480, true, {}, {}, {}, bs, false);
    }
    for (uint32_t i = 0; i < 20; ++i) {
        over.a_decoded.raw = 0x40u + i;
        clean->clt_draw(q.data(), 4, true, false, 0, 640, 480, true, {}, {}, {}, over, false);
    }
    tessel::test::close_gl_renderer(window, clean);
}

// The OpenGL renderer notes the RGB equation's missing frame-buffer alpha
// for modes 12 and 13 only, and the source-over approximation only for the
// draw flagged for it, each up to its cap a process.
TEST(GlStartUp, RgbEquationNoteOnlyForModesTwelveAndThirteen) {
    auto run = tessel::test::run_child_test("GlStartUpChild.DISABLED_RgbEquationNotes", {});
    ASSERT_EQ(run.status, 0) << run.err;
    if (run.err.find("no context") != std::string::npos) GTEST_SKIP() << "no OpenGL 3.3 context";
    const std::string head = "[clt-blend] RGB equation evaluated; unavailable framebuffer alpha/SSB, written alpha uses "
                             "TEXALPHA (selector=";
    std::vector<std::string> notes;
    for (size_t at = run.err.find("[clt-blend]"); at != std::string::npos; at = run.err.find("[clt-blend]", at + 1))
        notes.push_back(run.err.substr(at, run.err.find('\n', at) - at));
    // Eight notes of the RGB equation and sixteen of the source-over
    // approximation a process, the rest unsaid.
    std::vector<std::string> want = {head + "0x2c)", head + "0x2d)",
                                     "[clt-blend] source-over approximation draw a=0x11 b=0x22 alu=0x33"};
    char hex[8];
    for (int i = 0; i < 6; ++i) {
        std::snprintf(hex, sizeof hex, "%#x", 0x40 + i);
        want.push_back(head + hex + ")");
    }
    for (int i = 0; i < 15; ++i) {
        std::snprintf(hex, sizeof hex, "%#x", 0x40 + i);
        want.push_back(std::string("[clt-blend] source-over approximation draw a=") + hex + " b=0x22 alu=0x33");
    }
    EXPECT_EQ(notes, want) << run.err;
}

// An anisotropy above 1 is kept within the device's limit, and refused with
// a line when the driver offers no anisotropic filtering.
TEST(GlStartUp, AnisotropyFollowsTheDevice) {
    const char* off = "-GL_EXT_texture_filter_anisotropic -GL_ARB_texture_filter_anisotropic";
    auto base = tessel::test::run_child_test("GlStartUpChild.DISABLED_StartFullRenderer", {{"M2_ANISOTROPY", "4"}});
    ASSERT_EQ(base.status, 0) << base.err;
    if (base.err.find("no context") != std::string::npos) GTEST_SKIP() << "no OpenGL 3.3 context";
    if (base.err.find("unavailable") != std::string::npos) GTEST_SKIP() << "the driver has no anisotropic filtering";
    EXPECT_NE(base.err.find("[gfx] clean_renderer anisotropic filtering 4x (device max "), std::string::npos) << base.err;
    auto most = tessel::test::run_child_test("GlStartUpChild.DISABLED_StartFullRenderer", {{"M2_ANISOTROPY", "99"}});
    const size_t at = most.err.find("(device max ");
    ASSERT_NE(at, std::string::npos) << most.err;
    const int max = std::atoi(most.err.c_str() + at + 12);
    EXPECT_NE(most.err.find("anisotropic filtering " + std::to_string(std::min(max, 16)) + "x "), std::string::npos)
        << most.err;
    auto none = tessel::test::run_child_test("GlStartUpChild.DISABLED_StartFullRenderer",
                                             {{"M2_ANISOTROPY", "4"}, {"MESA_EXTENSION_OVERRIDE", off}});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.err.find("[gfx] clean_renderer anisotropic filtering unavailable; keeping guest texture sampling\n"),
              std::string::npos)
        << none.err;
}

namespace {

// One draw's sampling and what the texture object holds after it: the
// guest's own filters, and those of the linear texture option.
struct SamplerCase {
    bool mip;
    uint8_t f0, f1, f2, lod, rep_u, rep_v;
    GLint min_guest, mag_guest, min_linear;
};

struct SamplerSeen {
    GLint min = 0, mag = 0, ws = 0, wt = 0, max_level = 0;
    GLfloat aniso = 0;
};

// Draws each case textured with a mipmapped or a plain 4x4 cel on a fresh
// full renderer (the environment chooses its options) and reads back the
// texture object's sampler state after each draw; empty without a context.
std::vector<SamplerSeen> sampler_after_draws(const SamplerCase* cases, size_t n, std::string* startup = nullptr) {
    SDL_Window* window = nullptr;
    CleanProbe* r = tessel::test::open_gl_renderer<CleanProbe>(window, startup);
    std::vector<SamplerSeen> seen;
    if (r) {
        r->frame_begin(0, 0, 0);
        r->clt_target_select(kKey);
        std::vector<uint32_t> px(16, 0xFF808080u);
        const unsigned mip = r->cel_upload_rgba_ex(4, 4, px.data(), true, false);
        const unsigned plain = r->cel_upload_rgba_ex(4, 4, px.data(), false, false);
        const auto q = quad(0, 0, 8, 8, 1, 1, 1, 1);
        for (size_t i = 0; i < n; ++i) {
            const SamplerCase& c = cases[i];
            tessel::CltTextureSampling s;
            s.filter0 = c.f0;
            s.filter1 = c.f1;
            s.filter2 = c.f2;
            s.address_mode = c.lod;
            s.width_covers_u_size = c.rep_u;
            s.height_covers_v_size = c.rep_v;
            const unsigned cel = c.mip ? mip : plain;
            r->clt_draw(q.data(), 4, true, true, cel, 640, 480, false, {}, {}, s, {}, false);
            SamplerSeen got;
            glBindTexture(GL_TEXTURE_2D, r->cel_record(cel)->tex);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &got.min);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &got.mag);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &got.ws);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &got.wt);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &got.max_level);
            glGetTexParameterfv(GL_TEXTURE_2D, 0x84FE /* GL_TEXTURE_MAX_ANISOTROPY */, &got.aniso);
            while (glGetError() != GL_NO_ERROR) {}
            seen.push_back(got);
        }
    }
    tessel::test::close_gl_renderer(window, r);
    return seen;
}

}  // namespace

// A draw's texture samples with the draw's own filters: the minifying
// filter from its first bit, mip levels (nearest or blended by its second
// bit) only for a mipmapped cel with a level count, as many levels as the
// count gives, the magnifying filter from its third bit and repeat or clamp
// per axis. The linear texture option filters every draw linearly, blending
// levels only where the guest asked for levels, and sets the anisotropy; an
// anisotropy asked below 1 changes nothing.
// Each case follows the one before on the same texture, so a state the
// renderer failed to change shows.
TEST(GlStartUp, DrawSamplingFollowsTheFilterBitsAndTheOptions) {
    constexpr GLint N = GL_NEAREST, L = GL_LINEAR, NMN = GL_NEAREST_MIPMAP_NEAREST, LMN = GL_LINEAR_MIPMAP_NEAREST,
                    NML = GL_NEAREST_MIPMAP_LINEAR, LML = GL_LINEAR_MIPMAP_LINEAR;
    const SamplerCase cases[] = {
        {false, 0, 0, 0, 0, 0, 0, N, N, L},     {false, 1, 1, 1, 5, 1, 0, L, L, L},
        {true, 1, 0, 0, 0, 0, 1, L, N, L},      {true, 0, 0, 1, 3, 0, 0, NMN, L, LMN},
        {true, 1, 0, 0, 3, 1, 1, LMN, N, LMN},  {true, 0, 1, 0, 2, 0, 0, NML, N, LML},
        {true, 1, 1, 1, 4, 0, 0, LML, L, LML},  {true, 0, 0, 0, 1, 1, 0, NMN, N, LMN},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    const std::vector<SamplerSeen> guest = sampler_after_draws(cases, n);
    if (guest.empty()) GTEST_SKIP() << "no OpenGL 3.3 context";
    setenv("M2_TEXTURE_FILTER", "linear", 1);
    setenv("M2_ANISOTROPY", "4", 1);
    std::string startup;
    const std::vector<SamplerSeen> linear = sampler_after_draws(cases, n, &startup);
    unsetenv("M2_TEXTURE_FILTER");
    setenv("M2_ANISOTROPY", "0", 1);
    const std::vector<SamplerSeen> below_one = sampler_after_draws(cases, n);
    unsetenv("M2_ANISOTROPY");
    ASSERT_EQ(guest.size(), n);
    ASSERT_EQ(linear.size(), n);
    ASSERT_EQ(below_one.size(), n);
    const bool aniso = startup.find("anisotropic filtering 4x") != std::string::npos;
    for (size_t i = 0; i < n; ++i) {
        const SamplerCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        const GLint ws = c.rep_u ? GL_REPEAT : GL_CLAMP_TO_EDGE, wt = c.rep_v ? GL_REPEAT : GL_CLAMP_TO_EDGE;
        const GLint levels = c.mip ? c.lod : 0;
        EXPECT_EQ(guest[i].min, c.min_guest);
        EXPECT_EQ(guest[i].mag, c.mag_guest);
        EXPECT_EQ(linear[i].min, c.min_linear);
        EXPECT_EQ(linear[i].mag, L);
        EXPECT_EQ(below_one[i].min, c.min_guest) << "an anisotropy below 1 keeps the guest's filters";
        EXPECT_EQ(below_one[i].mag, c.mag_guest);
        for (const SamplerSeen* s : {&guest[i], &linear[i]}) {
            EXPECT_EQ(s->ws, ws);
            EXPECT_EQ(s->wt, wt);
            EXPECT_EQ(s->max_level, levels);
        }
        if (aniso) {
            EXPECT_EQ(linear[i].aniso, 4.0f);
        }
    }
}

// A texture's anisotropy is set by its first draw only: later draws find it
// already set and leave the texture object alone. The least anisotropy, 2x,
// is set as any other.
TEST(GlStartUp, AnisotropyIsSetOnceATexture) {
    for (const char* asked : {"2", "4"}) {
        SCOPED_TRACE(asked);
        setenv("M2_ANISOTROPY", asked, 1);
        SDL_Window* window = nullptr;
        std::string startup;
        CleanProbe* r = tessel::test::open_gl_renderer<CleanProbe>(window, &startup);
        unsetenv("M2_ANISOTROPY");
        if (!r || startup.find(std::string("anisotropic filtering ") + asked + "x") == std::string::npos) {
            tessel::test::close_gl_renderer(window, r);
            GTEST_SKIP() << "no OpenGL 3.3 context with anisotropic filtering";
        }
        static decltype(&::glTexParameterf) real;
        static int anisotropy_sets;
        static GLfloat last_set;
        anisotropy_sets = 0;
        last_set = 0;
        real = r->tex_parameter_f();
        r->tex_parameter_f() = [](GLenum target, GLenum name, GLfloat value) {
            if (name == 0x84FE /* GL_TEXTURE_MAX_ANISOTROPY */) {
                ++anisotropy_sets;
                last_set = value;
            }
            real(target, name, value);
        };
        r->frame_begin(0, 0, 0);
        r->clt_target_select(kKey);
        std::vector<uint32_t> px(16, 0xFF808080u);
        const unsigned a = r->cel_upload_rgba_ex(4, 4, px.data(), false, false);
        const unsigned b = r->cel_upload_rgba_ex(4, 4, px.data(), false, false);
        const auto q = quad(0, 0, 8, 8, 1, 1, 1, 1);
        for (unsigned cel : {a, a, a, b, b})
            r->clt_draw(q.data(), 4, true, true, cel, 640, 480, false, {}, {}, {}, {}, false);
        EXPECT_EQ(anisotropy_sets, 2);
        EXPECT_EQ(last_set, std::stof(asked));
        GLfloat aniso = 0;
        glBindTexture(GL_TEXTURE_2D, r->cel_record(b)->tex);
        glGetTexParameterfv(GL_TEXTURE_2D, 0x84FE /* GL_TEXTURE_MAX_ANISOTROPY */, &aniso);
        EXPECT_EQ(aniso, std::stof(asked));
        r->tex_parameter_f() = real;
        tessel::test::close_gl_renderer(window, r);
    }
}

// One nearest-filtered draw on a full renderer started with the environment
// the parent gives; prints the texture's filters after it.
TEST(GlStartUpChild, DISABLED_NearestDrawFilters) {
    const SamplerCase nearest = {false, 0, 0, 0, 0, 0, 0, GL_NEAREST, GL_NEAREST, GL_LINEAR};
    const std::vector<SamplerSeen> seen = sampler_after_draws(&nearest, 1);
    if (seen.empty()) std::fprintf(stderr, "no context\n");
    else std::fprintf(stderr, "min=%#x mag=%#x\n", seen[0].min, seen[0].mag);
}

// An anisotropy the driver cannot give leaves the guest's own filters.
TEST(GlStartUp, RefusedAnisotropyKeepsTheGuestFilters) {
    auto run = tessel::test::run_child_test(
        "GlStartUpChild.DISABLED_NearestDrawFilters",
        {{"M2_ANISOTROPY", "4"},
         {"MESA_EXTENSION_OVERRIDE", "-GL_EXT_texture_filter_anisotropic -GL_ARB_texture_filter_anisotropic"}});
    ASSERT_EQ(run.status, 0) << run.err;
    if (run.err.find("no context") != std::string::npos) GTEST_SKIP() << "no OpenGL 3.3 context";
    EXPECT_NE(run.err.find("min=0x2600 mag=0x2600\n"), std::string::npos) << run.err;
}

// The sharp texture option keeps a magnified texel flat inside and blends
// only in a narrow band at its edge, where the linear option blends across
// the whole texel: a black and a white texel drawn 64 times their size,
// read a sixth of a texel past the black one's centre.
TEST(GlStartUp, SharpTextureFilterKeepsMagnifiedTexelsFlat) {
    auto red_at = [](const char* filter, int x) {
        setenv("M2_TEXTURE_FILTER", filter, 1);
        SDL_Window* window = nullptr;
        CleanProbe* r = tessel::test::open_gl_renderer<CleanProbe>(window);
        unsetenv("M2_TEXTURE_FILTER");
        int red = -1;
        if (r) {
            r->frame_begin(0, 0, 0);
            r->clt_target_select(kKey);
            const uint32_t texels[2] = {0xFF000000u, 0xFFFFFFFFu};
            const unsigned cel = r->cel_upload_rgba_ex(2, 1, texels, false, false);
            const auto q = quad(0, 0, 128, 8, 1, 1, 1, 1);
            tessel::CltTextureSampling s;
            s.filter0 = s.filter2 = 1;
            r->clt_draw(q.data(), 4, true, true, cel, 640, 480, false, {}, {}, s, {}, false);
            uint32_t px = 0;
            if (r->grab_clt_target_window_rgba(kKey, &px, x, 4, 1, 1)) red = static_cast<int>(px & 0xFF);
        }
        tessel::test::close_gl_renderer(window, r);
        return red;
    };
    const int linear = red_at("linear", 40);
    if (linear < 0) GTEST_SKIP() << "no OpenGL 3.3 context";
    EXPECT_NEAR(linear, 34, 4);
    EXPECT_LE(red_at("sharp", 40), 1);
    EXPECT_EQ(red_at("sharp", 100), 255);
}

// The entry-point loader fills the slots in table order and stops at the
// first name the driver lacks, naming it and leaving the later slots alone.
TEST_F(GlBackendGl, EntryPointLoaderStopsAtTheFirstMissingName) {
    static int marker;
    void* sentinel = &marker;
    void *clear = sentinel, *missing = sentinel, *flush = sentinel;
    const tessel::GlProcRow rows[] = {
        {"glClear", &clear}, {"tesselNoSuchEntryPoint", &missing}, {"glFlush", &flush}};
    if (SDL_GL_GetProcAddress("tesselNoSuchEntryPoint") != nullptr)
        GTEST_SKIP() << "the driver answers for any name";
    EXPECT_STREQ(tessel::gl_load_procs(rows), "tesselNoSuchEntryPoint");
    EXPECT_EQ(clear, reinterpret_cast<void*>(SDL_GL_GetProcAddress("glClear")));
    EXPECT_NE(clear, nullptr);
    EXPECT_EQ(missing, sentinel);
    EXPECT_EQ(flush, sentinel);
    void* found = sentinel;
    const tessel::GlProcRow present[] = {{"glFlush", &found}};
    EXPECT_EQ(tessel::gl_load_procs(present), nullptr);
    EXPECT_EQ(found, reinterpret_cast<void*>(SDL_GL_GetProcAddress("glFlush")));
}
