// CPU-side parts of the OpenGL renderer: viewport fitting, LOD tails, the
// released-texture cache, the replacement manifest and the render-target
// pool's GL object bookkeeping.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graphics/gl/clean_renderer.h"
#include "graphics/gl/clean_renderer_targets.h"
#include "graphics/textures/texture_replacements.h"
#include "tests/graphics/clt/test_diag_child.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;
using tessel::CelLodTail;

TEST(CleanViewport, FullscreenKeepsFourThree) {
    struct Case { int w, h; bool fs; int x, y, vw, vh; } cases[] = {
        {1920, 1080, true, 240, 0, 1440, 1080},
        {1280, 1024, true, 0, 32, 1280, 960},
        {1920, 1080, false, 0, 0, 1920, 1080},
        {640, 480, true, 0, 0, 640, 480},
        {0, 480, true, 0, 0, 0, 480},  // an empty side is kept as it is
        {640, 0, true, 0, 0, 640, 0},
        {2, 1, true, 0, 0, 1, 1},  // one row: still pillarboxed
        {1, 480, true, 0, 240, 1, 0},  // one column: letterboxed to no rows
    };
    for (const Case& c : cases) {
        auto v = tessel::clean_fit_viewport(c.w, c.h, c.fs);
        EXPECT_EQ(v.x, c.x) << c.w << "x" << c.h;
        EXPECT_EQ(v.y, c.y);
        EXPECT_EQ(v.w, c.vw);
        EXPECT_EQ(v.h, c.vh);
    }
}

// A scan-out rectangle scales its clip to its view only where both lie
// whole inside the target (to its last row and column), each at least one
// pixel, and they differ.
TEST(CleanScanoutRect, ScalesOnlyWhereBothRectanglesFitAndDiffer) {
    struct Case {
        tessel::CltScanoutRect r;
        bool scales;
    } cases[] = {
        {{0, 0, 320, 240, 640, 480}, true},
        {{0, 0, 640, 480, 640, 480}, false},     // same size: nothing to scale
        {{0, 0, 1, 1, 640, 1}, true},            // one-pixel clip, one-row view
        {{0, 0, 1, 1, 1, 480}, true},            // one-column view
        {{0, 0, 0, 1, 640, 480}, false},         // empty clip
        {{0, 0, 1, 0, 640, 480}, false},
        {{0, 0, 640, 480, 0, 480}, false},       // empty view
        {{0, 0, 640, 480, 640, 0}, false},
        {{-1, 0, 320, 240, 640, 480}, false},    // before the plane
        {{0, -1, 320, 240, 640, 480}, false},
        {{1, 1, 639, 479, 320, 240}, true},      // clip to the last row and column
        {{1, 0, 640, 240, 320, 240}, false},     // clip a column past the edge
        {{0, 1, 320, 480, 320, 240}, false},     // clip a row past the edge
        {{2, 0, 320, 240, 638, 240}, true},      // view to the last column
        {{2, 0, 320, 240, 639, 240}, false},     // view a column past the edge
        {{0, 2, 320, 240, 320, 478}, true},
        {{0, 2, 320, 240, 320, 479}, false},
        {{0, 0, 640, 480, 640, 479}, true},      // one row differs
    };
    for (const auto& c : cases) {
        const auto& r = c.r;
        EXPECT_EQ(tessel::clt_scanout_scales(r, 640, 480), c.scales)
            << r.x << "," << r.y << " clip " << r.clip_width << "x" << r.clip_height << " view " << r.view_width
            << "x" << r.view_height;
    }
}

namespace {

// Framebuffer entry points that only hand out and take back names, with a
// settable framebuffer status: enough to follow what the pool makes and
// frees without a GL context.
struct FakeFramebuffers {
    static inline std::set<GLuint> framebuffers, renderbuffers;
    static inline GLuint next = 1;
    static inline GLenum status = GL_FRAMEBUFFER_COMPLETE;
    static inline GLsizei most_deleted = 0;  // the most names one delete took

    static void install(tessel::GlCltTargets& t) {
        framebuffers.clear();
        renderbuffers.clear();
        status = GL_FRAMEBUFFER_COMPLETE;
        most_deleted = 0;
        auto& gl = t.gl;
        gl.GenFramebuffers = [](GLsizei n, GLuint* ids) {
            for (GLsizei i = 0; i < n; ++i) framebuffers.insert(ids[i] = next++);
        };
        gl.DeleteFramebuffers = [](GLsizei n, const GLuint* ids) {
            most_deleted = std::max(most_deleted, n);
            for (GLsizei i = 0; i < n; ++i) framebuffers.erase(ids[i]);
        };
        gl.GenRenderbuffers = [](GLsizei n, GLuint* ids) {
            for (GLsizei i = 0; i < n; ++i) renderbuffers.insert(ids[i] = next++);
        };
        gl.DeleteRenderbuffers = [](GLsizei n, const GLuint* ids) {
            most_deleted = std::max(most_deleted, n);
            for (GLsizei i = 0; i < n; ++i) renderbuffers.erase(ids[i]);
        };
        gl.CheckFramebufferStatus = [](GLenum) { return status; };
        gl.BindFramebuffer = [](GLenum, GLuint) {};
        gl.BindRenderbuffer = [](GLenum, GLuint) {};
        gl.FramebufferRenderbuffer = [](GLenum, GLenum, GLenum, GLuint) {};
        gl.RenderbufferStorage = [](GLenum, GLenum, GLsizei, GLsizei) {};
        gl.RenderbufferStorageMultisample = [](GLenum, GLsizei, GLenum, GLsizei, GLsizei) {};
        gl.DrawBuffers = [](GLsizei, const GLenum*) {};
    }
    // A 64 x 48 pool of two samples whose framebuffers are all incomplete.
    static void install_incomplete(tessel::GlCltTargets& t) {
        install(t);
        t.width = 64;
        t.height = 48;
        t.samples = 2;
        status = GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
    }
    static size_t live() { return framebuffers.size() + renderbuffers.size(); }
};

}  // namespace

// Rebinding the active target binds its framebuffer, the window's (0) once
// no target is active, and calls nothing while no functions are loaded. Key 1
// is a target like any other; key 0 is none, whatever the pool holds.
TEST(CleanTargets, BindActiveBindsTheActiveTargetOrTheWindow) {
    tessel::GlCltTargets unloaded;
    unloaded.bind_active();
    tessel::GlCltTargets t;
    static GLuint bound;
    t.gl.BindFramebuffer = [](GLenum, GLuint id) { bound = id; };
    t.targets[0x100000].framebuffer = 7;
    t.targets[1].framebuffer = 9;
    t.targets[0].framebuffer = 5;
    const struct { uint32_t active; GLuint bound; } cases[] = {
        {0x100000, 7}, {1, 9}, {0x200000, 0}, {0, 0}};
    for (const auto& c : cases) {
        bound = 99;
        t.active = c.active;
        t.bind_active();
        EXPECT_EQ(bound, c.bound) << std::hex << c.active;
    }
    t.targets.clear();
}

// Eighteen targets the driver calls incomplete, one after another.
TEST(CleanTargetsChild, DISABLED_IncompleteFramebuffers) {
    tessel::GlCltTargets t;
    FakeFramebuffers::install_incomplete(t);
    for (uint32_t i = 0; i < 18; ++i) t.select(0x100000u + i);
    std::fprintf(stderr, "incomplete=%u\n", static_cast<unsigned>(t.incomplete));
}

// Each incomplete framebuffer is counted and named with its key, size and
// samples, up to sixteen lines a process.
TEST(CleanTargets, IncompleteFramebufferLinesStopAtTheirCap) {
    const auto run = tessel::test::run_child_test("CleanTargetsChild.DISABLED_IncompleteFramebuffers", {});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> want;
    char line[96];
    for (unsigned i = 0; i < 16; ++i) {
        std::snprintf(line, sizeof line, "[clt-target] CLT framebuffer incomplete key=%#x 64x48 samples=2",
                      0x100000u + i);
        want.push_back(line);
    }
    EXPECT_EQ(tessel::test::lines_with(run.err, "[clt-target]"), want) << run.err;
    EXPECT_EQ(tessel::test::lines_with(run.err, "incomplete="), std::vector<std::string>{"incomplete=18"});
}

// A framebuffer the driver calls incomplete leaves none of the objects made
// for it behind: a target, a scale buffer, the multisample resolve buffer.
// Resolve and scale buffers made are kept while their size holds, remade
// when it changes, and freed with the pool.
TEST(CleanTargets, ObjectsAreFreedWhenIncompleteAndKeptWhileTheirSizeHolds) {
    tessel::GlCltTargets t;
    FakeFramebuffers::install_incomplete(t);
    EXPECT_FALSE(t.select(0x100000));
    EXPECT_EQ(t.incomplete, 1u);
    EXPECT_TRUE(t.targets.empty());
    EXPECT_EQ(t.depth_stencil_rb, 0u);
    EXPECT_EQ(FakeFramebuffers::live(), 0u);
    EXPECT_EQ(t.scale_buffer(0, 32, 24), nullptr);
    EXPECT_EQ(FakeFramebuffers::live(), 0u);
    EXPECT_FALSE(t.ensure_resolve());
    EXPECT_EQ(t.resolve_fbo, 0u);
    EXPECT_EQ(FakeFramebuffers::live(), 0u);

    FakeFramebuffers::status = GL_FRAMEBUFFER_COMPLETE;
    ASSERT_TRUE(t.ensure_resolve());
    EXPECT_EQ(FakeFramebuffers::live(), 2u);
    const GLuint fbo = t.resolve_fbo;
    ASSERT_TRUE(t.ensure_resolve());
    EXPECT_EQ(t.resolve_fbo, fbo);
    t.width = 128;
    ASSERT_TRUE(t.ensure_resolve());
    EXPECT_NE(t.resolve_fbo, fbo);
    EXPECT_EQ(FakeFramebuffers::live(), 2u);
    // A scale buffer is kept for its size and remade when either side changes.
    const struct { int w, h; bool same; } sizes[] = {{32, 24, false}, {32, 24, true}, {16, 24, false},
                                                       {16, 12, false}, {32, 12, false}};
    GLuint last = 0;
    for (const auto& z : sizes) {
        const auto* sb = t.scale_buffer(0, z.w, z.h);
        ASSERT_NE(sb, nullptr);
        EXPECT_EQ(sb->w, z.w);
        EXPECT_EQ(sb->h, z.h);
        EXPECT_EQ(sb->framebuffer == last, z.same) << z.w << "x" << z.h;
        last = sb->framebuffer;
    }
    // A side under 1 gets none and leaves the one made in place.
    for (const auto& [w, h] : {std::pair{0, 12}, {32, 0}, {0, 0}})
        EXPECT_EQ(t.scale_buffer(0, w, h), nullptr) << w << "x" << h;
    ASSERT_NE(t.scale_buffer(0, 32, 12), nullptr);
    EXPECT_EQ(t.scale_buffer(0, 32, 12)->framebuffer, last);
    EXPECT_EQ(FakeFramebuffers::live(), 4u);
    t.release_all();
    EXPECT_EQ(FakeFramebuffers::live(), 0u);
    EXPECT_EQ(FakeFramebuffers::most_deleted, 1) << "each object is deleted by its own name";
    // Nothing of the freed buffers is left on the pool: no names, and no size
    // for a resolve buffer it no longer has.
    EXPECT_EQ(t.resolve_fbo, 0u);
    EXPECT_EQ(t.resolve_rb, 0u);
    EXPECT_EQ(std::pair(t.resolve_w, t.resolve_h), std::pair(0, 0));
    EXPECT_TRUE(t.scale_buffers.empty());
    // A pool used again after its release makes a new scale buffer of the
    // same size rather than handing back the freed names.
    const auto* again = t.scale_buffer(0, 32, 12);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(FakeFramebuffers::framebuffers.count(again->framebuffer), 1u);
    EXPECT_EQ(FakeFramebuffers::live(), 2u);
    t.release_all();
    EXPECT_EQ(FakeFramebuffers::live(), 0u);
}

// A complete target is made with its framebuffer, both planes and the
// shared depth buffer, and the pool frees every one of them; key 0 names no
// target.
TEST(CleanTargets, ACompleteTargetIsFreedWholeAndKeyZeroIsNone) {
    tessel::GlCltTargets t;
    FakeFramebuffers::install(t);
    t.gl.ClearBufferfv = [](GLenum, GLint, const GLfloat*) {};
    t.width = 64;
    t.height = 48;
    ASSERT_TRUE(t.select(0x100000));
    EXPECT_FALSE(t.select(0));
    EXPECT_EQ(t.active, 0x100000u);
    EXPECT_EQ(FakeFramebuffers::framebuffers.size(), 1u);
    EXPECT_EQ(FakeFramebuffers::renderbuffers.size(), 3u);
    t.release_all();
    EXPECT_EQ(FakeFramebuffers::live(), 0u);
    EXPECT_EQ(FakeFramebuffers::most_deleted, 1) << "each object is deleted by its own name";
}

// A full pool makes room for a new key by releasing the target used longest
// ago that is neither the active nor the presented one, even when those two
// are the oldest.
TEST(CleanTargets, AFullPoolKeepsTheActiveAndPresentedTargets) {
    tessel::GlCltTargets t;
    FakeFramebuffers::install(t);
    t.gl.ClearBufferfv = [](GLenum, GLint, const GLfloat*) {};
    t.width = 64;
    t.height = 48;
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < tessel::GlCltTargets::kCapacity; ++i) {
        keys.push_back(0x100000u + i * 0x1000u);
        ASSERT_TRUE(t.select(keys.back()));
    }
    t.active = keys[0];
    t.present = keys[1];
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(t.select(0x7F0000u));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.releases, 1u);
    EXPECT_EQ(t.targets.size(), tessel::GlCltTargets::kCapacity);
    EXPECT_EQ(t.targets.count(keys[0]), 1u) << "the active target stays";
    EXPECT_EQ(t.targets.count(keys[1]), 1u) << "the presented target stays";
    EXPECT_EQ(t.targets.count(keys[2]), 0u) << "the oldest other target goes";
    t.release_all();
}

// A window of a multisampled target is resolved; a key with no target has
// nothing to resolve, whatever buffers the pool could make for it.
TEST(CleanTargets, AWindowIsResolvedOnlyForATargetThatExists) {
    tessel::GlCltTargets t;
    FakeFramebuffers::install(t);
    t.gl.ClearBufferfv = [](GLenum, GLint, const GLfloat*) {};
    t.gl.BlitFramebuffer = [](GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum) {};
    t.width = 64;
    t.height = 48;
    t.samples = 2;
    ASSERT_TRUE(t.select(0x100000));
    EXPECT_TRUE(t.resolve_window(0x100000, 0, 0, 8, 8, false));
    EXPECT_FALSE(t.resolve_window(0x200000, 0, 0, 8, 8, false));
    t.release_all();
}

// A pool whose size has a side under 1 makes no target for a new key; one
// whose side is 1 does.
TEST(CleanTargets, APoolWithoutASizeMakesNoTarget) {
    for (const auto& [w, h] : {std::pair{0, 48}, {64, 0}, {0, 0}}) {
        tessel::GlCltTargets t;
        FakeFramebuffers::install(t);
        t.gl.ClearBufferfv = [](GLenum, GLint, const GLfloat*) {};
        t.width = w;
        t.height = h;
        EXPECT_FALSE(t.select(0x100000)) << w << "x" << h;
        EXPECT_TRUE(t.targets.empty());
        EXPECT_EQ(FakeFramebuffers::live(), 0u);
    }
    // One pixel across either way is a size.
    for (const auto& [w, h] : {std::pair{1, 48}, {64, 1}}) {
        tessel::GlCltTargets t;
        FakeFramebuffers::install(t);
        t.gl.ClearBufferfv = [](GLenum, GLint, const GLfloat*) {};
        t.width = w;
        t.height = h;
        EXPECT_TRUE(t.select(0x100000)) << w << "x" << h;
        EXPECT_EQ(t.targets.size(), 1u);
        t.release_all();
    }
}

// The start-up probe answers with the driver's status for its own
// framebuffer (the window's is always complete), frees what it made and
// leaves the window's framebuffer bound, complete or not.
TEST(CleanTargets, TheProbeFreesItsObjectsAndLeavesTheWindowBound) {
    tessel::GlCltTargets unloaded;
    EXPECT_FALSE(unloaded.probe_complete());
    tessel::GlCltTargets t;
    FakeFramebuffers::install(t);
    static GLuint bound;
    t.gl.BindFramebuffer = [](GLenum, GLuint id) { bound = id; };
    // Attachments made to the probe's framebuffer, each to a renderbuffer of
    // its own; a framebuffer short of one is incomplete, as a driver says.
    static std::map<GLenum, GLuint> attached;
    t.gl.FramebufferRenderbuffer = [](GLenum, GLenum attachment, GLenum, GLuint rb) {
        if (FakeFramebuffers::renderbuffers.count(rb)) attached[attachment] = rb;
    };
    t.gl.CheckFramebufferStatus = [](GLenum) {
        const bool own = FakeFramebuffers::framebuffers.count(bound) != 0;
        std::set<GLuint> distinct;
        for (const GLenum a : {GLenum{GL_COLOR_ATTACHMENT0}, GLenum{GL_COLOR_ATTACHMENT1},
                               GLenum{GL_DEPTH_STENCIL_ATTACHMENT}})
            if (attached.count(a)) distinct.insert(attached.at(a));
        if (own && distinct.size() != 3) return GLenum{GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT};
        return own ? FakeFramebuffers::status : GLenum{GL_FRAMEBUFFER_COMPLETE};
    };
    for (const GLenum status : {GLenum{GL_FRAMEBUFFER_COMPLETE}, GLenum{GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT}}) {
        FakeFramebuffers::status = status;
        bound = ~0u;  // no name the fake gives
        attached.clear();
        EXPECT_EQ(t.probe_complete(), status == GL_FRAMEBUFFER_COMPLETE) << std::hex << status;
        EXPECT_EQ(bound, 0u);
        EXPECT_EQ(FakeFramebuffers::live(), 0u);
    }
}

TEST(CelLodTail, SizesAndBoxFilter) {
    std::vector<CelLodTail> out;
    std::vector<uint32_t> px(16, 0x10203040u);
    tessel::cel_generate_lod_tail(px.data(), 8, 2, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].w, 4); EXPECT_EQ(out[0].h, 1);
    EXPECT_EQ(out[1].w, 2); EXPECT_EQ(out[1].h, 1);
    EXPECT_EQ(out[2].w, 1); EXPECT_EQ(out[2].h, 1);
    EXPECT_EQ(out[2].rgba[0], 0x10203040u);
    // A 1 x 1 cel has no tail; an empty size or no pixels make none.
    const struct {
        const uint32_t* src;
        int w, h;
    } none[] = {{px.data(), 1, 1}, {px.data(), 0, 2}, {px.data(), 8, 0}, {px.data(), -1, 2}, {nullptr, 8, 2}};
    for (const auto& c : none) {
        out.clear();
        tessel::cel_generate_lod_tail(c.src, c.w, c.h, out);
        EXPECT_TRUE(out.empty()) << c.w << "x" << c.h << (c.src ? "" : " without pixels");
    }
    // 3 x 3 averages only the top-left 2 x 2 block, rounding (sum + 2) >> 2.
    std::vector<uint32_t> p3 = {1, 2, 100, 3, 5, 100, 100, 100, 100};
    out.clear();
    tessel::cel_generate_lod_tail(p3.data(), 3, 3, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].w, 1);
    EXPECT_EQ(out[0].rgba[0], (1u + 2 + 3 + 5 + 2) >> 2);
    // Each level filters the one before it: 4 x 4 quadrants of 0, 40, 80
    // and 120 give those four at 2 x 2 and their average at 1 x 1.
    const std::vector<uint32_t> p4 = {0, 0, 40, 40, 0, 0, 40, 40, 80, 80, 120, 120, 80, 80, 120, 120};
    out.clear();
    tessel::cel_generate_lod_tail(p4.data(), 4, 4, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rgba, (std::vector<uint32_t>{0, 40, 80, 120}));
    EXPECT_EQ(out[1].rgba, (std::vector<uint32_t>{60}));
    // A one-texel-wide column halves to one texel, each byte the rounded
    // average of the two.
    const uint32_t col[] = {0x00000001u, 0x02020202u};
    out.clear();
    tessel::cel_generate_lod_tail(col, 1, 2, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].w, 1);
    EXPECT_EQ(out[0].h, 1);
    EXPECT_EQ(out[0].rgba, (std::vector<uint32_t>{0x01010102u}));
    // Every byte is filtered on its own, rounding up from .5 and never
    // carrying into its neighbour: byte 0 (10, 20, 30, 41 -> 25) differs
    // from byte 3 (255s and a 254 -> 255) and from the bytes between.
    const uint32_t quad[] = {0xFF80000Au, 0xFF7F0114u, 0xFE80FF1Eu, 0xFF81FF29u};
    out.clear();
    tessel::cel_generate_lod_tail(quad, 2, 2, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rgba, (std::vector<uint32_t>{0xFF808019u})) << std::hex << out[0].rgba[0];
}

namespace {
struct FakeTex { uint32_t tex = 0; };
}  // namespace

TEST(CelTextureCache, DuplicateKeysAndEviction) {
    tessel::CelTextureCache<FakeTex> cache;
    std::vector<uint32_t> doomed;
    tessel::CelCacheKey k{4, 4, 77, 0, 0, 0};
    cache.park(k, FakeTex{1}, doomed);
    cache.park(k, FakeTex{2}, doomed);  // same content parked twice: the second is deleted
    ASSERT_EQ(doomed, std::vector<uint32_t>{2});
    EXPECT_EQ(cache.resident_bytes, 64u);
    for (uint32_t i = 0; i < 512; ++i) cache.park(tessel::CelCacheKey{1, 1, 1000 + i, 0, 0, 0}, FakeTex{10 + i}, doomed);
    EXPECT_EQ(cache.size(), 512u);
    EXPECT_EQ(doomed.back(), 1u);  // the oldest went first
    EXPECT_FALSE(cache.take(k).has_value());
    // A single texture above the byte limit empties the cache, itself included.
    doomed.clear();
    cache.park(tessel::CelCacheKey{8192, 8192, 5, 0, 0, 0}, FakeTex{99}, doomed);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.resident_bytes, 0u);
    EXPECT_EQ(doomed.back(), 99u);
}

// ---- replacement manifests --------------------------------------------------

class ReplacementPack : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("tessel_pack_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "tex");
        fs::create_directories(dir / "my dir");
    }
    void TearDown() override { fs::remove_all(dir); }
    void png(const fs::path& p, int w, int h) {
        std::vector<uint32_t> px(static_cast<size_t>(w) * h);
        for (int i = 0; i < w * h; ++i) px[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
        ASSERT_TRUE(stbi_write_png(p.string().c_str(), w, h, 4, px.data(), w * 4));
    }
    std::string manifest(const std::string& text) {
        fs::path m = dir / "manifest.txt";
        std::ofstream(m) << text;
        return m.string();
    }
    fs::path dir;
};

TEST_F(ReplacementPack, RelativeAndQuotedRowsLoadLazily) {
    png(dir / "tex" / "a.png", 128, 64);
    png(dir / "my dir" / "b \"q\".png", 64, 64);
    const std::string m = manifest(
        "# pack\n\n  \t\r\n"
        "64 32 0x1f00 tex/a.png\n"
        "32\t32 255 \"my dir/b \\\"q\\\".png\"\r\n"
        "16 16 7 \"tex/a.png\"\n"      // a quote closed at the line's end
        "16 16 8 \"tex/a.png\"x\n");   // a quote with a word run on after it
    tessel::TextureReplacements t;
    ::testing::internal::CaptureStderr();
    t.load(m.c_str());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[texture-replacement] mappings=3 manifest=" + m), std::string::npos) << err;
    EXPECT_NE(err.find("[texture-replacement] " + m + ":7: invalid row\n"), std::string::npos) << err;
    ASSERT_NE(t.entry(16, 16, 7), nullptr);
    EXPECT_EQ(t.entry(16, 16, 7)->path, fs::weakly_canonical(dir / "tex" / "a.png"));
    EXPECT_EQ(t.entry(16, 16, 8), nullptr);
    const auto* e = t.entry(64, 32, 0x1f00);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, fs::weakly_canonical(dir / "tex" / "a.png"));
    EXPECT_FALSE(e->attempted);  // nothing decoded yet
    ASSERT_NE(t.entry(32, 32, 255), nullptr);

    ::testing::internal::CaptureStderr();
    const auto* img = t.find(64, 32, 0x1f00);
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->w, 128);
    EXPECT_EQ(img->h, 64);
    EXPECT_EQ(img->rgba.size(), 128u * 64u);
    EXPECT_NE(err.find("[texture-replacement] loaded source=64x32/0x1f00 replacement=128x64 path="),
              std::string::npos) << err;
    EXPECT_NE(t.find(32, 32, 255), nullptr);
}

TEST_F(ReplacementPack, BadRowsAreReportedWithTheirReason) {
    png(dir / "tex" / "a.png", 64, 32);
    png(dir.parent_path() / "tessel_outside.png", 64, 32);
    const std::string m = manifest(
        "0 32 1 tex/a.png\n"          // 1 width 0
        "64 8193 1 tex/a.png\n"       // 2 height too large
        "64 32 1\n"                   // 3 missing path
        "64 32 1 tex/a.png extra\n"   // 4 fifth token
        "64 32 0 tex/a.png\n"         // 5 hash 0
        "64 32 0x tex/a.png\n"        // 6 0x alone
        "64 32 12ab tex/a.png\n"      // 7 digits then letters
        "64 32 255 tex/a.png\n"       // 8 fine
        "64 32 0xff tex/a.png\n"      // 9 duplicate
        "64 32 7 ../tessel_outside.png\n"  // 10 escapes the pack
        "64 32 8 /etc/passwd\n"       // 11 absolute
        "64 32 9 tex/missing.png\n"   // 12 unreadable
        "64 32 10 \"tex/a.png\n"     // 13 unclosed quote
        "64 32 -1 tex/a.png\n"        // 14 signed hashes
        "64 32 +2 tex/a.png\n"        // 15
        "64 32 11 tex\n"              // 16 a folder, not an image
        "64x 32 12 tex/a.png\n"       // 17 a side of digits then letters
        "64 32x 13 tex/a.png\n");     // 18
    tessel::TextureReplacements t;
    ::testing::internal::CaptureStderr();
    t.load(m.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    fs::remove(dir.parent_path() / "tessel_outside.png");
    const std::pair<int, const char*> want[] = {
        {1, "invalid row"}, {2, "invalid row"}, {3, "invalid row"}, {4, "invalid row"},
        {5, "invalid RGBA hash"}, {6, "invalid RGBA hash"}, {7, "invalid RGBA hash"},
        {9, "duplicate source key"}, {10, "path outside the pack folder"},
        {11, "path outside the pack folder"}, {12, "unreadable image"}, {13, "invalid row"},
        {14, "invalid RGBA hash"}, {15, "invalid RGBA hash"}, {16, "unreadable image"},
        {17, "invalid row"}, {18, "invalid row"}};
    for (auto& [row, reason] : want) {
        const std::string line = "[texture-replacement] " + m + ":" + std::to_string(row) + ": " + reason + "\n";
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
    }
    EXPECT_EQ(t.size(), 1u);
    EXPECT_NE(err.find("mappings=1 "), std::string::npos);
}

// A named pipe in the pack is no image: reported without being opened, as
// opening one for reading would wait for a writer. Bounded: a load still
// waiting after ten seconds is let go by opening the pipe's other end.
TEST_F(ReplacementPack, NamedPipeIsRejectedWithoutWaitingOnIt) {
    const fs::path pipe = dir / "tex" / "pipe.png";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string m = manifest("64 32 1 tex/pipe.png\n");
    tessel::TextureReplacements t;
    ::testing::internal::CaptureStderr();
    auto done = std::async(std::launch::async, [&] { t.load(m.c_str()); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the load waits on the pipe";
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        done.wait();
        if (fd >= 0) ::close(fd);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[texture-replacement] " + m + ":1: unreadable image\n"), std::string::npos) << err;
    EXPECT_EQ(t.size(), 0u);
}

TEST_F(ReplacementPack, SizeRuleRejectsOnceAndBudgetEvicts) {
    png(dir / "tex" / "ok.png", 100, 50);
    png(dir / "tex" / "wide.png", 96, 64);
    png(dir / "tex" / "small.png", 32, 16);
    const std::string m = manifest("64 32 1 tex/ok.png\n64 32 2 tex/wide.png\n64 32 3 tex/small.png\n"
                                   "64 32 4 tex/ok.png\n");
    tessel::TextureReplacements t;
    ::testing::internal::CaptureStderr();
    t.load(m.c_str());
    EXPECT_NE(t.find(64, 32, 1), nullptr);
    EXPECT_EQ(t.find(64, 32, 2), nullptr);
    EXPECT_EQ(t.find(64, 32, 3), nullptr);
    EXPECT_EQ(t.find(64, 32, 2), nullptr);  // not retried
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string aspect = "must keep aspect ratio and be at least 64x32";
    size_t n = 0;
    for (size_t p = err.find(aspect); p != std::string::npos; p = err.find(aspect, p + 1)) ++n;
    EXPECT_EQ(n, 2u) << err;
    // Only one decoded image fits in this budget: the older one is dropped
    // and decoded again when asked for.
    t.set_budget_bytes(100 * 50 * 4);
    ASSERT_NE(t.find(64, 32, 4), nullptr);
    EXPECT_EQ(t.resident_bytes(), 100u * 50u * 4u);
    EXPECT_TRUE(t.entry(64, 32, 1)->image.rgba.empty());
    EXPECT_NE(t.find(64, 32, 1), nullptr);
    EXPECT_EQ(t.resident_bytes(), 100u * 50u * 4u);
    // Two images filling the budget exactly both stay decoded.
    t.set_budget_bytes(2 * 100 * 50 * 4);
    ASSERT_NE(t.find(64, 32, 4), nullptr);
    EXPECT_EQ(t.resident_bytes(), 2u * 100u * 50u * 4u);
    EXPECT_FALSE(t.entry(64, 32, 1)->image.rgba.empty());
}

// A decoded image found again becomes the most recently used: the budget
// drops the image that has waited longest since it was last found.
TEST_F(ReplacementPack, ImageFoundAgainOutlivesAnOlderOne) {
    for (const char* name : {"a", "b", "c"}) png(dir / "tex" / (std::string(name) + ".png"), 64, 32);
    const std::string m = manifest("64 32 1 tex/a.png\n64 32 2 tex/b.png\n64 32 3 tex/c.png\n");
    tessel::TextureReplacements t;
    ::testing::internal::CaptureStderr();
    t.load(m.c_str());
    t.set_budget_bytes(2 * 64 * 32 * 4);
    ASSERT_NE(t.find(64, 32, 1), nullptr);
    ASSERT_NE(t.find(64, 32, 2), nullptr);
    ASSERT_NE(t.find(64, 32, 1), nullptr);
    ASSERT_NE(t.find(64, 32, 3), nullptr);
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.entry(64, 32, 1)->image.rgba.empty());
    EXPECT_TRUE(t.entry(64, 32, 2)->image.rgba.empty());
    EXPECT_FALSE(t.entry(64, 32, 3)->image.rgba.empty());
    EXPECT_EQ(t.resident_bytes(), 2u * 64u * 32u * 4u);
}

// An image dropped from the budget is decoded again when asked for; if its
// file is gone by then, it fails once with the reason and is not tried
// again, even when the file comes back.
TEST_F(ReplacementPack, EvictedImageWhoseFileIsGoneFailsForGood) {
    png(dir / "tex" / "a.png", 64, 32);
    png(dir / "tex" / "b.png", 64, 32);
    const std::string m = manifest("64 32 1 tex/a.png\n64 32 2 tex/b.png\n");
    tessel::TextureReplacements t;
    ::testing::internal::CaptureStderr();
    t.load(m.c_str());
    t.set_budget_bytes(64 * 32 * 4);
    ASSERT_NE(t.find(64, 32, 1), nullptr);
    ASSERT_NE(t.find(64, 32, 2), nullptr);
    ASSERT_TRUE(t.entry(64, 32, 1)->image.rgba.empty());
    fs::rename(dir / "tex" / "a.png", dir / "tex" / "kept.png");
    EXPECT_EQ(t.find(64, 32, 1), nullptr);
    fs::rename(dir / "tex" / "kept.png", dir / "tex" / "a.png");
    EXPECT_EQ(t.find(64, 32, 1), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string failure = "[texture-replacement] cannot load " + (dir / "tex" / "a.png").string() + ": ";
    size_t n = 0;
    for (size_t p = err.find(failure); p != std::string::npos; p = err.find(failure, p + 1)) ++n;
    EXPECT_EQ(n, 1u) << err;
    EXPECT_NE(t.find(64, 32, 2), nullptr);
}

// An empty image file, and one over 512 MiB (sparse here, so nothing is
// written), are refused before any byte is read.
TEST_F(ReplacementPack, EmptyAndOversizedFilesAreNotRead) {
    std::ofstream(dir / "tex" / "empty.png", std::ios::binary).close();
    std::ofstream(dir / "tex" / "vast.png", std::ios::binary).close();
    fs::resize_file(dir / "tex" / "vast.png", (std::uintmax_t{512} << 20) + 1);
    const std::string m = manifest("64 32 1 tex/empty.png\n64 32 2 tex/vast.png\n");
    tessel::TextureReplacements t;
    ::testing::internal::CaptureStderr();
    t.load(m.c_str());
    EXPECT_EQ(t.find(64, 32, 1), nullptr);
    EXPECT_EQ(t.find(64, 32, 2), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    fs::remove(dir / "tex" / "vast.png");
    for (const char* name : {"empty.png", "vast.png"}) {
        const std::string line = "[texture-replacement] cannot load " + (dir / "tex" / name).string() +
                                 ": file unreadable or too large\n";
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
    }
}

TEST_F(ReplacementPack, ImageOverTheSideLimitGetsTheSizeRefusal) {
    // Only the header is read before the size rule: signature and IHDR of a
    // 8200 x 8200 image (above the 8192 limit) in the key's aspect ratio.
    const unsigned char header[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                    0, 0, 0x20, 0x08, 0, 0, 0x20, 0x08, 8, 6, 0, 0, 0, 0, 0, 0, 0};
    std::ofstream(dir / "tex" / "huge.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(header), sizeof header);
    png(dir / "tex" / "edge.png", 8192, 1);
    const std::string m = manifest("4100 4100 1 tex/huge.png\n8192 1 2 tex/edge.png\n");
    tessel::TextureReplacements t;
    ::testing::internal::CaptureStderr();
    t.load(m.c_str());
    EXPECT_EQ(t.find(4100, 4100, 1), nullptr);
    const auto* edge = t.find(8192, 1, 2);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("huge.png must keep aspect ratio and be at least 4100x4100\n"), std::string::npos) << err;
    ASSERT_NE(edge, nullptr) << "8192 on a side is allowed: " << err;
    EXPECT_EQ(edge->w, 8192);
}

// A file whose header passes but whose pixels cannot be decoded fails with
// the reason, holds no pixels and is not tried again.
TEST_F(ReplacementPack, HeaderWithoutPixelDataFailsToConvert) {
    const unsigned char header[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                    0, 0, 0, 64, 0, 0, 0, 32, 8, 6, 0, 0, 0, 0, 0, 0, 0};
    std::ofstream(dir / "tex" / "bare.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(header), sizeof header);
    const std::string m = manifest("64 32 1 tex/bare.png\n");
    tessel::TextureReplacements t;
    ::testing::internal::CaptureStderr();
    t.load(m.c_str());
    EXPECT_EQ(t.find(64, 32, 1), nullptr);
    EXPECT_EQ(t.find(64, 32, 1), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "[texture-replacement] cannot convert " + (dir / "tex" / "bare.png").string() + ": ";
    const size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
    EXPECT_TRUE(t.entry(64, 32, 1)->failed);
    EXPECT_TRUE(t.entry(64, 32, 1)->image.rgba.empty());
    EXPECT_EQ(t.resident_bytes(), 0u);
}

TEST(TextureReplacementsLoad, MissingManifestAndCommentsOnly) {
    tessel::TextureReplacements t;
    ::testing::internal::CaptureStderr();
    t.load(nullptr);
    t.load("");
    t.load("/nonexistent/tessel/manifest.txt");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[texture-replacement] cannot open manifest /nonexistent/tessel/manifest.txt\n");
}
