// The full renderer's self-test scene: numbered frame dumps, and frame 0
// showing the car on the start line from the chasing camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "graphics/gl/clean_renderer.h"
#include "tests/graphics/gl/gl_test_window.h"

namespace fs = std::filesystem;

namespace {

struct Ppm {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

bool read_ppm(const fs::path& p, Ppm& out) {
    std::ifstream f(p, std::ios::binary);
    std::string magic;
    int maxv = 0;
    f >> magic >> out.w >> out.h >> maxv;
    if (magic != "P6" || out.w <= 0 || out.h <= 0 || maxv != 255) return false;
    f.get();
    out.rgb.resize(static_cast<size_t>(out.w) * out.h * 3);
    f.read(reinterpret_cast<char*>(out.rgb.data()), static_cast<std::streamsize>(out.rgb.size()));
    return static_cast<bool>(f);
}

// Mean colour of a small square around (x, y).
void mean(const Ppm& img, int x, int y, double out[3]) {
    out[0] = out[1] = out[2] = 0;
    int n = 0;
    for (int j = y - 2; j <= y + 2; ++j)
        for (int i = x - 2; i <= x + 2; ++i, ++n)
            for (int c = 0; c < 3; ++c) out[c] += img.at(i, j)[c];
    for (int c = 0; c < 3; ++c) out[c] /= n;
}

}  // namespace

TEST(SelfTest, WritesNumberedFramesShowingTheCarOnTheStartLine) {
    const fs::path dir = fs::temp_directory_path() / ("tessel_selftest_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    setenv("M2_CLEAN_SELFTEST", "1", 1);
    setenv("M2_CLEAN_SELFTEST_DIR", dir.c_str(), 1);
    SDL_Window* window = tessel::test::make_gl_test_window(640, 480);
    if (!window) GTEST_SKIP() << "no window: " << SDL_GetError();
    tessel::CleanRenderer r;
    ::testing::internal::CaptureStdout();
    const bool ok = r.init(window);
    unsetenv("M2_CLEAN_SELFTEST");
    if (!ok) {
        ::testing::internal::GetCapturedStdout();
        r.shutdown();
        SDL_DestroyWindow(window);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    for (int i = 0; i < 2; ++i) {
        r.frame_begin(0.45f, 0.65f, 0.85f);
        r.frame_present();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.mesh_count(), 5u);
    r.shutdown();
    SDL_DestroyWindow(window);

    const fs::path f0 = dir / "m2clean_selftest_0000.ppm", f1 = dir / "m2clean_selftest_0001.ppm";
    EXPECT_NE(out.find("[gfx] selftest frame -> " + f0.string() + "\n"), std::string::npos) << out;
    ASSERT_TRUE(fs::exists(f0));
    ASSERT_TRUE(fs::exists(f1));
    Ppm img;
    ASSERT_TRUE(read_ppm(f0, img));
    ASSERT_EQ(img.w, 640);
    ASSERT_EQ(img.h, 480);
    if (const char* keep = std::getenv("TESSEL_KEEP_SELFTEST")) fs::copy_file(f0, keep, fs::copy_options::overwrite_existing);

    double c[3];
    // Grass left and right of the road: green above red and blue.
    for (int x : {60, 600}) {
        mean(img, x, 250, c);
        EXPECT_GT(c[1], c[0] + 30) << "grass at x " << x;
        EXPECT_GT(c[1], c[2] + 30) << "grass at x " << x;
    }
    // Road behind the start line, where the ring closes, and in front of the
    // car on both sides: neutral grey asphalt.
    double road[3];
    for (const auto& [x, y] : {std::pair{200, 303}, std::pair{440, 303}, std::pair{200, 420}, std::pair{450, 420}}) {
        mean(img, x, y, road);
        EXPECT_NEAR(road[0], road[1], 6) << "road at " << x << "," << y;
        EXPECT_GT(road[0], 90) << "road at " << x << "," << y;
        EXPECT_LT(road[0], 150) << "road at " << x << "," << y;
    }
    // The start line crosses the road level with the car.
    mean(img, 200, 322, c);
    EXPECT_GT(c[0], 230);
    EXPECT_GT(c[2], 230);
    // Car body: red.
    mean(img, 300, 310, c);
    EXPECT_GT(c[0], c[1] + 100) << "car";
    EXPECT_GT(c[0], c[2] + 100) << "car";
    // The car's shadow beside it, on the road away from the sun: darker
    // than the road, still neutral.
    mean(img, 362, 343, c);
    EXPECT_LT(c[0], road[0] - 25) << "shadow";
    EXPECT_NEAR(c[0], c[1], 6) << "shadow";
    // Sky above the horizon is the frame's clear colour.
    mean(img, 320, 10, c);
    EXPECT_NEAR(c[0], 0.45 * 255, 3);
    EXPECT_NEAR(c[2], 0.85 * 255, 3);
    // The car's outline and its flat-lit faces: roof, cabin front, body top
    // (with its white stripe) and the shaded body side, each a pixel inside
    // its edges, and the neighbours two pixels outside them; the frame's top
    // corners are sky, its first row and last column included.
    const struct Probe {
        const char* what;
        int x, y;
        int r, g, b;
        bool is;
    } probes[] = {
        {"roof, top row", 320, 272, 50, 56, 75, true},      {"above the roof", 320, 269, 50, 56, 75, false},
        {"roof, left", 294, 280, 50, 56, 75, true},          {"left of the roof", 291, 280, 50, 56, 75, false},
        {"roof, right", 345, 280, 50, 56, 75, true},         {"right of the roof", 348, 280, 50, 56, 75, false},
        {"cabin front", 320, 289, 16, 20, 32, true},         {"cabin front, last row", 320, 299, 16, 20, 32, true},
        {"body top", 320, 302, 239, 32, 42, true},           {"body top, left", 287, 310, 239, 32, 42, true},
        {"left of the body", 284, 310, 239, 32, 42, false}, {"body top, right", 352, 310, 239, 32, 42, true},
        {"right of the body", 355, 310, 239, 32, 42, false}, {"stripe", 328, 310, 255, 255, 255, true},
        {"body side", 320, 323, 78, 11, 18, true},           {"body side, last row", 320, 345, 78, 11, 18, true},
        {"below the body", 320, 348, 78, 11, 18, false},     {"centre line", 320, 353, 153, 133, 37, true},
        {"far grass", 320, 165, 61, 111, 52, true},          {"near grass, left edge", 9, 380, 67, 124, 55, true},
        {"sky, top left corner", 0, 0, 115, 166, 217, true}, {"sky, top right corner", 639, 0, 115, 166, 217, true},
    };
    for (const Probe& p : probes) {
        const unsigned char* at = img.at(p.x, p.y);
        const int d = std::max({std::abs(at[0] - p.r), std::abs(at[1] - p.g), std::abs(at[2] - p.b)});
        if (p.is)
            EXPECT_LE(d, 4) << p.what << ": " << int(at[0]) << "," << int(at[1]) << "," << int(at[2]);
        else
            EXPECT_GT(d, 20) << p.what << ": " << int(at[0]) << "," << int(at[1]) << "," << int(at[2]);
    }
    fs::remove_all(dir);
}

// A window a single pixel wide still has a frame to dump: one column.
TEST(SelfTest, AOneColumnWindowWritesItsFrame) {
    const fs::path dir = fs::temp_directory_path() / ("tessel_selftest_column_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    setenv("M2_CLEAN_SELFTEST", "1", 1);
    setenv("M2_CLEAN_SELFTEST_DIR", dir.c_str(), 1);
    SDL_Window* window = tessel::test::make_gl_test_window(1, 8);
    if (!window) {
        unsetenv("M2_CLEAN_SELFTEST");
        GTEST_SKIP() << "no window: " << SDL_GetError();
    }
    tessel::CleanRenderer r;
    ::testing::internal::CaptureStdout();
    const bool ok = r.init(window);
    unsetenv("M2_CLEAN_SELFTEST");
    if (ok) {
        r.frame_begin(0.45f, 0.65f, 0.85f);
        r.frame_present();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    r.shutdown();
    SDL_DestroyWindow(window);
    if (!ok) GTEST_SKIP() << "no OpenGL 3.3 context";
    const fs::path f0 = dir / "m2clean_selftest_0000.ppm";
    EXPECT_NE(out.find("[gfx] selftest frame -> " + f0.string() + "\n"), std::string::npos) << out;
    Ppm img;
    ASSERT_TRUE(read_ppm(f0, img));
    EXPECT_EQ(img.w, 1);
    EXPECT_EQ(img.h, 8);
    fs::remove_all(dir);
}

// A full renderer with the self-test on, dumping into dir; null (and no
// window) when there is no OpenGL 3.3 context.
template <class R = tessel::CleanRenderer>
R* open_selftest_renderer(const fs::path& dir, SDL_Window*& window) {
    setenv("M2_CLEAN_SELFTEST", "1", 1);
    setenv("M2_CLEAN_SELFTEST_DIR", dir.c_str(), 1);
    R* r = tessel::test::open_gl_renderer<R>(window);
    unsetenv("M2_CLEAN_SELFTEST");
    if (!r) tessel::test::close_gl_renderer(window, r);
    return r;
}

namespace {

// Test access to whether the renderer keeps a stencil buffer.
struct SceneStencil : tessel::CleanRenderer {
    using CleanRenderer::stencil_available;
};

}  // namespace

// From the second frame on the scene is drawn into the guest's target; a
// depth-tested guest quad must still show over it, with or without a stencil
// buffer to clear alongside the depth.
TEST(SelfTest, SceneLeavesTheGuestsDepthAlone) {
    for (bool stencil : {true, false}) {
        SCOPED_TRACE(stencil ? "with stencil" : "without stencil");
        const fs::path dir = fs::temp_directory_path() / ("tessel_selftest_depth_" + std::to_string(::getpid()));
        SDL_Window* window = nullptr;
        SceneStencil* r = open_selftest_renderer<SceneStencil>(dir, window);
        if (!r) GTEST_SKIP() << "no OpenGL 3.3 context";
        if (!stencil) r->stencil_available = false;
        tessel::CltDepth d;  // pass GEQUAL, write GREATER
        d.z_test = d.z_write = 1;
        d.z_window_x1 = 640;
        d.z_window_y1 = 480;
        d.z_control = 0x07;
        const auto q = tessel::test::gl_test_quad(300, 300, 40, 40, 1, 0, 1, 1, 0.5f);
        std::vector<uint32_t> px(640 * 480);
        ::testing::internal::CaptureStdout();
        for (int frame = 0; frame < 3; ++frame) {
            r->frame_begin(0.45f, 0.65f, 0.85f);
            r->clt_target_select(0x00200000);
            r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
            ASSERT_TRUE(r->grab_clt_target_rgba(0x00200000, px.data(), 640, 480));
            const uint32_t p = px[320 * 640 + 320];
            EXPECT_EQ(p & 0xFFFFFFu, 0xFF00FFu) << "frame " << frame;
            r->frame_present();
        }
        ::testing::internal::GetCapturedStdout();
        tessel::test::close_gl_renderer(window, r);
        EXPECT_FALSE(fs::exists(dir / "m2clean_selftest_-001.ppm"));
        fs::remove_all(dir);
    }
}

namespace {

// Test access to the scene's cel ids.
struct SceneCels : tessel::CleanRenderer {
    using CleanRenderer::selftest_car_cel;
    using CleanRenderer::selftest_ground_cel;
    using CleanRenderer::selftest_road_cel;
};

uint32_t pack(uint32_t r, uint32_t g, uint32_t b) { return r | (g << 8) | (b << 16) | 0xFF000000u; }

// The scene's textures as they are defined, texel by texel.
std::vector<uint32_t> expected_grass() {
    std::vector<uint32_t> px;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const uint32_t k = (x * 73856093u) ^ (y * 19349663u) ^ 31u;
            uint32_t h = (k ^ (k >> 13)) * 1540483477u;
            h ^= h >> 15;
            const uint32_t v = 74 + (h % 256) % 30;
            px.push_back(pack(static_cast<uint32_t>(0.55 * v), v, static_cast<uint32_t>(0.45 * v)));
        }
    return px;
}

std::vector<uint32_t> expected_road() {
    std::vector<uint32_t> px;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            if (x <= 2 || x >= 61) {
                px.push_back(pack(225, 225, 225));
            } else if ((y & 8u) == 0 && (x == 31 || x == 32)) {
                px.push_back(pack(215, 180, 50));
            } else {
                const uint32_t k = (x * 73856093u) ^ (y * 19349663u);
                uint32_t h = (k ^ 7u ^ (k >> 13)) * 1540483477u;
                h ^= h >> 15;
                const uint32_t n = (h % 256) % 26;
                px.push_back(pack(88 + n, 88 + n, 94 + n));
            }
        }
    return px;
}

std::vector<uint32_t> expected_car() {
    std::vector<uint32_t> px;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) px.push_back(y >= 10 && y <= 13 ? pack(240, 240, 240) : pack(196, 26, 34));
    return px;
}

}  // namespace

// The scene's three textures hold their fixed texels (level 0 read back from
// GL) and are entered with their sampling flags and the content hash of
// those texels.
TEST(SelfTest, SceneTexturesHoldTheirFixedTexels) {
    const fs::path dir = fs::temp_directory_path() / ("tessel_selftest_cels_" + std::to_string(::getpid()));
    setenv("M2_CLEAN_SELFTEST", "1", 1);
    setenv("M2_CLEAN_SELFTEST_DIR", dir.c_str(), 1);
    SDL_Window* window = nullptr;
    SceneCels* r = tessel::test::open_gl_renderer<SceneCels>(window);
    unsetenv("M2_CLEAN_SELFTEST");
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    r->frame_begin(0.45f, 0.65f, 0.85f);
    struct Case {
        const char* name;
        unsigned cel;
        int size;
        std::vector<uint32_t> texels;
        bool mipmapped, repeat;
    };
    const Case cases[] = {
        {"grass", r->selftest_ground_cel, 64, expected_grass(), true, true},
        {"road", r->selftest_road_cel, 64, expected_road(), true, true},
        {"car", r->selftest_car_cel, 32, expected_car(), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* rec = r->cel_record(c.cel);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->w, c.size);
        EXPECT_EQ(rec->mipmapped, c.mipmapped ? 1 : 0);
        EXPECT_EQ(rec->repeat, c.repeat ? 1 : 0);
        EXPECT_EQ(rec->hash, tessel::cel_content_hash(c.texels.data(), c.texels.size() * 4));
        std::vector<uint32_t> got(c.texels.size());
        glBindTexture(GL_TEXTURE_2D, rec->tex);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        int wrong = 0, first = -1;
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i] != c.texels[i] && wrong++ == 0) first = static_cast<int>(i);
        EXPECT_EQ(wrong, 0) << "first wrong texel at (" << first % c.size << ", " << first / c.size << ")";
    }
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
    fs::remove_all(dir);
}

namespace {

// Test access to the scene's mesh ids and the uploaded meshes.
struct SceneMeshes : tessel::CleanRenderer {
    using CleanRenderer::meshes;
    using CleanRenderer::selftest_car_body;
    using CleanRenderer::selftest_car_parts;
    using CleanRenderer::selftest_ground;
    using CleanRenderer::selftest_road;
    using CleanRenderer::selftest_start_line;
};

// A run of a mesh's vertices: the box their positions span, the largest
// texture coordinates, and the one colour they all carry.
struct Block {
    int first, count;
    float lo[3], hi[3];
    float uv_max[2];
    float rgb[3];
};

// Surface of an axis-aligned box.
float box_area(float a, float b, float c) { return 2 * (a * b + b * c + c * a); }

}  // namespace

// The scene's meshes as read back from their GL buffers (position, normal,
// texture coordinate, colour per vertex): their extents, texture repeats and
// colours, and, through the index buffer, the surface their triangles cover,
// which a wrong index or a missing segment changes.
TEST(SelfTest, SceneMeshesSpanTheirPlacesAndSurfaces) {
    const fs::path dir = fs::temp_directory_path() / ("tessel_selftest_meshes_" + std::to_string(::getpid()));
    setenv("M2_CLEAN_SELFTEST", "1", 1);
    setenv("M2_CLEAN_SELFTEST_DIR", dir.c_str(), 1);
    SDL_Window* window = nullptr;
    SceneMeshes* r = tessel::test::open_gl_renderer<SceneMeshes>(window);
    unsetenv("M2_CLEAN_SELFTEST");
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    const auto get_buffer = reinterpret_cast<PFNGLGETBUFFERSUBDATAPROC>(SDL_GL_GetProcAddress("glGetBufferSubData"));
    const auto bind_buffer = reinterpret_cast<PFNGLBINDBUFFERPROC>(SDL_GL_GetProcAddress("glBindBuffer"));
    ASSERT_NE(get_buffer, nullptr);
    ASSERT_NE(bind_buffer, nullptr);
    ::testing::internal::CaptureStdout();
    r->frame_begin(0.45f, 0.65f, 0.85f);
    const float pi = 3.14159265f;
    const struct Case {
        const char* name;
        unsigned id;
        int vertices, indices;
        float area;
        std::vector<Block> blocks;
    } cases[] = {
        {"ground", r->selftest_ground, 4, 6, 800 * 800,
         {{0, 4, {-400, 0, -400}, {400, 0, 400}, {200, 200}, {1, 1, 1}}}},
        {"road", r->selftest_road, 322, 960, 160 * 840 * std::sin(pi / 80),
         {{0, 322, {-67, 0.06f, -67}, {67, 0.06f, 67}, {1, 48}, {1, 1, 1}}}},
        {"start line", r->selftest_start_line, 4, 6, 14 * 2,
         {{0, 4, {53, 0.075f, -1}, {67, 0.075f, 1}, {1, 1}, {0.95f, 0.95f, 0.95f}}}},
        {"body", r->selftest_car_body, 24, 36, box_area(4.4f, 0.72f, 1.9f),
         {{0, 24, {-2.2f, 0.19f, -0.95f}, {2.2f, 0.91f, 0.95f}, {1, 1}, {1, 1, 1}}}},
        {"parts", r->selftest_car_parts, 144, 216,
         box_area(1.9f, 0.55f, 1.7f) + box_area(0.28f, 0.1f, 1.75f) + 4 * box_area(0.66f, 0.66f, 0.36f),
         {{0, 24, {-1.3f, 0.775f, -0.85f}, {0.6f, 1.325f, 0.85f}, {1, 1}, {0.16f, 0.18f, 0.24f}},
          {24, 24, {-2.19f, 0.95f, -0.875f}, {-1.91f, 1.05f, 0.875f}, {1, 1}, {0.75f, 0.1f, 0.12f}},
          {48, 24, {-1.78f, 0, -1.06f}, {-1.12f, 0.66f, -0.7f}, {1, 1}, {0.07f, 0.07f, 0.08f}},
          {72, 24, {1.12f, 0, -1.06f}, {1.78f, 0.66f, -0.7f}, {1, 1}, {0.07f, 0.07f, 0.08f}},
          {96, 24, {-1.78f, 0, 0.7f}, {-1.12f, 0.66f, 1.06f}, {1, 1}, {0.07f, 0.07f, 0.08f}},
          {120, 24, {1.12f, 0, 0.7f}, {1.78f, 0.66f, 1.06f}, {1, 1}, {0.07f, 0.07f, 0.08f}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = r->meshes.find(c.id);
        ASSERT_NE(it, r->meshes.end());
        const tessel::GlMesh& m = it->second;
        ASSERT_EQ(m.vertex_count, static_cast<uint32_t>(c.vertices));
        ASSERT_EQ(m.index_count, static_cast<uint32_t>(c.indices));
        std::vector<float> v(static_cast<size_t>(c.vertices) * 12);
        std::vector<uint16_t> idx(static_cast<size_t>(c.indices));
        bind_buffer(GL_ARRAY_BUFFER, m.vbo);
        get_buffer(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(v.size() * 4), v.data());
        bind_buffer(GL_ARRAY_BUFFER, m.ibo);
        get_buffer(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(idx.size() * 2), idx.data());
        bind_buffer(GL_ARRAY_BUFFER, 0);
        for (const Block& b : c.blocks) {
            float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f}, uv[2] = {-1e9f, -1e9f};
            int off_colour = 0;
            for (int i = b.first; i < b.first + b.count; ++i) {
                const float* o = &v[static_cast<size_t>(i) * 12];
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], o[k]);
                    hi[k] = std::max(hi[k], o[k]);
                }
                for (int k = 0; k < 2; ++k) uv[k] = std::max(uv[k], o[6 + k]);
                if (std::fabs(o[8] - b.rgb[0]) > 1e-5f || std::fabs(o[9] - b.rgb[1]) > 1e-5f ||
                    std::fabs(o[10] - b.rgb[2]) > 1e-5f || o[11] != 1.0f)
                    ++off_colour;
            }
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(lo[k], b.lo[k], 1e-4f) << "block at " << b.first << ", low " << k;
                EXPECT_NEAR(hi[k], b.hi[k], 1e-4f) << "block at " << b.first << ", high " << k;
            }
            EXPECT_FLOAT_EQ(uv[0], b.uv_max[0]) << "block at " << b.first;
            EXPECT_FLOAT_EQ(uv[1], b.uv_max[1]) << "block at " << b.first;
            EXPECT_EQ(off_colour, 0) << "block at " << b.first;
        }
        double area = 0;
        for (size_t t = 0; t + 2 < idx.size(); t += 3) {
            ASSERT_LT(std::max({idx[t], idx[t + 1], idx[t + 2]}), c.vertices);
            const float* p[3] = {&v[idx[t] * 12u], &v[idx[t + 1] * 12u], &v[idx[t + 2] * 12u]};
            const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
            const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
            const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                 e1[0] * e2[1] - e1[1] * e2[0]};
            area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        }
        EXPECT_NEAR(area, c.area, 1e-4 * c.area + 1e-4);
    }
    // The road's vertices alternate outer and inner edge, 14 units apart,
    // the texture's u across the road.
    const auto& road = r->meshes.find(r->selftest_road)->second;
    std::vector<float> v(static_cast<size_t>(road.vertex_count) * 12);
    bind_buffer(GL_ARRAY_BUFFER, road.vbo);
    get_buffer(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(v.size() * 4), v.data());
    bind_buffer(GL_ARRAY_BUFFER, 0);
    for (uint32_t i = 0; i < road.vertex_count; ++i) {
        const float* o = &v[i * 12u];
        const bool outer = i % 2 == 0;
        EXPECT_NEAR(std::hypot(o[0], o[2]), outer ? 67.0f : 53.0f, 1e-3f) << "vertex " << i;
        EXPECT_EQ(o[6], outer ? 0.0f : 1.0f) << "vertex " << i;
        EXPECT_NEAR(o[7], 48.0f * static_cast<float>(i / 2) / 160.0f, 1e-4f) << "vertex " << i;
    }
    r->frame_present();
    ::testing::internal::GetCapturedStdout();
    tessel::test::close_gl_renderer(window, r);
    fs::remove_all(dir);
}

TEST(SelfTest, PresentWithoutAFrameStartWritesNothing) {
    const fs::path dir = fs::temp_directory_path() / ("tessel_selftest_nostart_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    SDL_Window* window = nullptr;
    tessel::CleanRenderer* r = open_selftest_renderer(dir, window);
    if (!r) GTEST_SKIP() << "no OpenGL 3.3 context";
    ::testing::internal::CaptureStdout();
    r->frame_present();
    const std::string out = ::testing::internal::GetCapturedStdout();
    tessel::test::close_gl_renderer(window, r);
    EXPECT_EQ(out.find("selftest frame"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / "m2clean_selftest_-001.ppm"));
    fs::remove_all(dir);
}

// A presentation repeated without a new frame start keeps the file already
// written for that frame: one line, one file.
TEST(SelfTest, ARepeatedPresentWritesTheFrameOnce) {
    const fs::path dir = fs::temp_directory_path() / ("tessel_selftest_repeat_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    SDL_Window* window = nullptr;
    tessel::CleanRenderer* r = open_selftest_renderer(dir, window);
    if (!r) GTEST_SKIP() << "no OpenGL 3.3 context";
    r->frame_begin(0, 0, 0);
    ::testing::internal::CaptureStdout();
    r->frame_present();
    const std::string first = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    r->frame_present();
    const std::string again = ::testing::internal::GetCapturedStdout();
    tessel::test::close_gl_renderer(window, r);
    EXPECT_NE(first.find("selftest frame"), std::string::npos) << first;
    EXPECT_EQ(again.find("selftest frame"), std::string::npos) << again;
    EXPECT_TRUE(fs::exists(dir / "m2clean_selftest_0000.ppm"));
    fs::remove_all(dir);
}

namespace {

// Test access to the scene's frame counter, to start it at any frame.
struct SceneAt : tessel::CleanRenderer {
    using CleanRenderer::selftest_frame;
};

}  // namespace

// Half a second in, the camera passes the parked car side on: its rear wing's
// dark side face covers the body top behind it.
TEST(SelfTest, ParkedCarShowsItsRearWing) {
    const fs::path dir = fs::temp_directory_path() / ("tessel_selftest_wing_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    setenv("M2_CLEAN_SELFTEST", "1", 1);
    setenv("M2_CLEAN_SELFTEST_DIR", dir.c_str(), 1);
    SDL_Window* window = nullptr;
    SceneAt* r = tessel::test::open_gl_renderer<SceneAt>(window);
    unsetenv("M2_CLEAN_SELFTEST");
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    r->selftest_frame = 32;
    ::testing::internal::CaptureStdout();
    r->frame_begin(0.45f, 0.65f, 0.85f);
    r->frame_present();
    ::testing::internal::GetCapturedStdout();
    tessel::test::close_gl_renderer(window, r);
    Ppm img;
    ASSERT_TRUE(read_ppm(dir / "m2clean_selftest_0032.ppm", img));
    ASSERT_EQ(img.w, 640);
    const struct {
        int x, y;
        int r, g, b;
    } probes[] = {
        {180, 383, 77, 11, 16}, {230, 388, 77, 11, 16}, {250, 390, 77, 11, 16},
    };
    for (const auto& p : probes) {
        const unsigned char* at = img.at(p.x, p.y);
        const int d = std::max({std::abs(at[0] - p.r), std::abs(at[1] - p.g), std::abs(at[2] - p.b)});
        EXPECT_LE(d, 4) << p.x << "," << p.y << ": " << int(at[0]) << "," << int(at[1]) << "," << int(at[2]);
    }
    fs::remove_all(dir);
}

// A wider window sees more of the scene at the same scale, not the same view
// stretched: the middle 640 columns of frame 1 at 960 x 480 are frame 1 at
// 640 x 480. The scene leaves no vertex array of its own bound.
TEST(SelfTest, AWiderWindowWidensTheViewAtTheSameScale) {
    const fs::path dir = fs::temp_directory_path() / ("tessel_selftest_wide_" + std::to_string(::getpid()));
    Ppm frames[2];
    for (int i = 0; i < 2; ++i) {
        const int w = i == 0 ? 640 : 960;
        SCOPED_TRACE(w);
        fs::remove_all(dir);
        SDL_Window* window = nullptr;
        tessel::CleanRenderer* r = open_selftest_renderer(dir, window);
        if (!r) GTEST_SKIP() << "no OpenGL 3.3 context";
        SDL_SetWindowSize(window, w, 480);
        SDL_SyncWindow(window);
        // From the second frame on the scene is drawn into the target, of
        // the window's size.
        ::testing::internal::CaptureStdout();
        for (int frame = 0; frame < 2; ++frame) {
            r->frame_begin(0.45f, 0.65f, 0.85f);
            GLint vertex_array = -1;
            glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
            EXPECT_EQ(vertex_array, 0);
            r->clt_target_select(0x00200000);
            r->frame_present();
        }
        ::testing::internal::GetCapturedStdout();
        tessel::test::close_gl_renderer(window, r);
        ASSERT_TRUE(read_ppm(dir / "m2clean_selftest_0001.ppm", frames[i]));
        ASSERT_EQ(frames[i].w, w);
        ASSERT_EQ(frames[i].h, 480);
    }
    fs::remove_all(dir);
    int differing = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const unsigned char* a = frames[0].at(x, y);
            const unsigned char* b = frames[1].at(x + 160, y);
            if (std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])}) > 24) ++differing;
        }
    EXPECT_LT(differing, 640 * 480 / 100) << differing << " pixels differ";
}
