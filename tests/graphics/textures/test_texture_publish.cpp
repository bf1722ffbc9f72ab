// Publishing, history, SSB masks, release, diagnostics, bad input and a
// textured draw through the interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "graphics/soft/soft_capture_backend.h"
#include "graphics/textures/texture_diag.h"
#include "support/guest_testbed.h"
#include "graphics/clt/bridge_diag.h"
#include "graphics/clt/clt_diag.h"
#include "test_texture_util.h"
#include "tests/graphics/clt/test_diag_child.h"

namespace tessel::test {
namespace {

using namespace te;

TEST(TexturePublish, HistoryKeepsSixteenAndFreesTheOldest) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    for (uint32_t i = 1; i <= 17; ++i) in.publish_texture(100 + i, 0x1000 * i, 0x1000, 8, 8, {}, 1);
    EXPECT_TRUE(be.freed().empty());
    EXPECT_EQ(in.textures().listed.size(), 16u);
    in.publish_texture(200, 0x40000, 0x1000, 8, 8, {}, 1);
    EXPECT_EQ(be.freed(), (std::vector<int64_t>{101}));
    EXPECT_EQ(in.textures().listed.size(), 16u);
    EXPECT_EQ(in.textures().listed.front().cel, 102u);
    EXPECT_EQ(in.textures().current.cel, 200u);
    // Newest first: an address of texture 17 finds it in the history.
    EXPECT_EQ(in.texture_for_draw(0x11000 + 4)->cel, 117u);
    EXPECT_EQ(in.texture_for_draw(0x41000), nullptr);  // base + size is outside
    EXPECT_EQ(in.texture_for_draw(0x1000), nullptr);   // freed
    // A texture with cel 0 never enters the history.
    in.publish_texture(0, 0x50000, 0x100, 4, 4, {}, 2);
    in.publish_texture(300, 0x60000, 0x100, 4, 4, {}, 1);
    EXPECT_EQ(in.textures().listed.back().cel, 200u);
    // Release frees every cel and empties everything.
    be.clear();
    in.release_texture();
    EXPECT_EQ(be.freed().size(), 17u);
    EXPECT_TRUE(in.textures().listed.empty());
    for (uint32_t a : {0x2000u, 0x40000u, 0x60000u}) EXPECT_EQ(in.texture_for_draw(a), nullptr);
    EXPECT_FALSE(in.textures().loaded);
}

// Releasing the interpreter's resources frees the cels of the current and
// listed textures, of every armed variant and of the destination-blender
// source, once each, and forgets them.
TEST(TexturePublish, ReleaseResourcesFreesEveryCelOnce) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    in.publish_texture(5, 0x1000, 16, 4, 4, {}, 1);
    in.publish_texture(6, 0x2000, 16, 4, 4, {}, 1);
    ArmedVariant v;
    v.cel = 11;
    v.ssb_mask_cel = 12;
    in.texture_state().armed_decodes.push_back(v);
    in.db_source_texture().cel = 21;
    in.db_source_texture().ssb_cel = 22;
    in.release_resources();
    std::vector<int64_t> freed = be.freed();
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, (std::vector<int64_t>{5, 6, 11, 12, 21, 22}));
    EXPECT_TRUE(in.texture_state().armed_decodes.empty());
    EXPECT_EQ(in.db_source_texture().cel, 0u);
    EXPECT_EQ(in.db_source_texture().ssb_cel, 0u);
    EXPECT_EQ(in.textures().current.cel, 0u);
    EXPECT_TRUE(in.textures().listed.empty());
    // Nothing is held any more: a second release frees nothing.
    be.clear();
    in.release_resources();
    EXPECT_TRUE(be.freed().empty());
}

TEST(TexturePublish, SsbMaskFlagAndUploads) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    in.publish_texture(5, 0x1000, 16, 4, 4, std::vector<uint8_t>(16, 0), 1);
    EXPECT_FALSE(in.textures().current.has_ssb_mask);
    std::vector<uint8_t> mask(16, 0);
    mask[3] = 1;
    in.publish_texture(6, 0x1000, 16, 4, 4, std::vector<uint8_t>(mask), 1);
    EXPECT_TRUE(in.textures().current.has_ssb_mask);
    EXPECT_EQ(in.upload_ssb_mask(4, 4, std::vector<uint8_t>(15, 1)), 0u);
    EXPECT_EQ(in.upload_ssb_mask(0, 4, {}), 0u);
    ASSERT_TRUE(in.ensure_ssb_mask());
    ASSERT_FALSE(be.uploads.empty());
    EXPECT_EQ(be.uploads.back().rgba[3], 0xFFFFFFFFu);
    EXPECT_EQ(be.uploads.back().rgba[0], 0u);
    const uint32_t mask_cel = in.textures().current.ssb_mask_cel;
    EXPECT_EQ(mask_cel, be.uploads.back().cel);
    // free_texture_entry releases the mask cel and then the texture cel.
    be.clear();
    in.free_texture_entry(in.textures().current);
    EXPECT_EQ(be.freed(), (std::vector<int64_t>{mask_cel, 6}));
    EXPECT_EQ(in.textures().current.cel, 0u);
    GuestCltInterpreter bare(nullptr);
    EXPECT_EQ(bare.upload_ssb_mask(4, 4, mask), 0u);
    // A texture one texel wide or high gets its mask like any other.
    for (const auto& [w, h] : {std::pair{1, 3}, std::pair{3, 1}}) {
        in.publish_texture(8, 0x2000, 3, w, h, std::vector<uint8_t>{1, 0, 1}, 1);
        ASSERT_TRUE(in.ensure_ssb_mask()) << w << "x" << h;
        EXPECT_EQ(be.uploads.back().w, w);
        EXPECT_EQ(be.uploads.back().rgba, (std::vector<uint32_t>{0xFFFFFFFFu, 0u, 0xFFFFFFFFu}));
    }
}

// The mask flag finds a set byte wherever it lies, in the 64-byte steps and
// in the tail after them.
TEST(TexturePublish, SsbMaskFlagSeesASetByteAnywhere) {
    GuestCltInterpreter in(nullptr);
    const struct {
        size_t size;
        long set;  // -1: none
    } cases[] = {{130, -1}, {130, 0},    {130, 63},   {130, 64},   {130, 127},  {130, 128}, {130, 129},
                 {64, 63},  {3, 2},      {4096, -1},  {4096, 4095}, {4103, -1}, {4103, 4102}, {4160, -1}};
    for (const auto& c : cases) {
        // The storage just past the mask's end holds set bytes, which must
        // not count.
        std::vector<uint8_t> mask(c.size + 8, 1);
        mask.resize(c.size);
        std::fill(mask.begin(), mask.end(), uint8_t{0});
        if (c.set >= 0) mask[static_cast<size_t>(c.set)] = 1;
        in.publish_texture(7, 0x1000, static_cast<uint32_t>(c.size), static_cast<int32_t>(c.size), 1,
                           std::move(mask), 1);
        EXPECT_EQ(in.textures().current.has_ssb_mask, c.set >= 0) << c.size << " " << c.set;
    }
}

// The software renderer, which keys no cel by its content, gets the mask
// image made in its cel's storage: the same pixels as the staged upload.
TEST(TexturePublish, SsbMaskMadeInTheSoftwareCelsStorage) {
    SoftCaptureBackend soft(8, 8, {});
    GuestCltInterpreter in(&soft);
    std::vector<uint8_t> mask(12, 0);
    mask[0] = mask[5] = mask[11] = 1;
    const uint32_t cel = in.upload_ssb_mask(4, 3, mask);
    const auto* c = soft.find_cel(cel);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->w, 4);
    EXPECT_EQ(c->h, 3);
    EXPECT_TRUE(c->mips.empty());
    for (size_t i = 0; i < mask.size(); ++i) EXPECT_EQ(c->pixels[i], mask[i] ? 0xFFFFFFFFu : 0u) << i;
}

// A mask is made on demand only for a texture with a cel, a size and mask
// bytes of that size.
TEST(TexturePublish, SsbMaskOnDemandNeedsACelAndItsSize) {
    SoftCaptureBackend soft(8, 8, {});
    GuestCltInterpreter in(&soft);
    GuestCltInterpreter::Texture t;
    t.width = 2;
    t.height = 2;
    t.ssb_mask_bytes = {1, 0, 0, 1};
    EXPECT_FALSE(in.ensure_ssb_mask_for(t)) << "no cel";
    EXPECT_EQ(t.ssb_mask_cel, 0u);
    t.cel = 9;
    t.ssb_mask_bytes.pop_back();
    EXPECT_FALSE(in.ensure_ssb_mask_for(t)) << "mask bytes short of the size";
    t.ssb_mask_bytes.push_back(1);
    ASSERT_TRUE(in.ensure_ssb_mask_for(t));
    const auto* c = soft.find_cel(t.ssb_mask_cel);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->pixels, (std::vector<uint32_t>{0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu}));
    // Without a renderer, or without a width or a height, there is none.
    GuestCltInterpreter bare(nullptr);
    GuestCltInterpreter::Texture u;
    u.cel = 9;
    u.width = u.height = 2;
    u.ssb_mask_bytes = {1, 0, 0, 1};
    EXPECT_FALSE(bare.ensure_ssb_mask_for(u)) << "no renderer";
    // A renderer that would take an empty image is not asked for one.
    TexturePixelBackend rec;
    GuestCltInterpreter recorded(&rec);
    for (const auto& [w, h] : {std::pair{0, 2}, std::pair{2, 0}}) {
        u.width = w;
        u.height = h;
        u.ssb_mask_bytes.clear();
        EXPECT_FALSE(recorded.ensure_ssb_mask_for(u)) << w << "x" << h;
        EXPECT_EQ(u.ssb_mask_cel, 0u);
    }
    EXPECT_TRUE(rec.uploads.empty());
}

TEST(TexturePublish, OverlappingPublishCancelsPendingBlock) {
    GuestCltInterpreter in(nullptr);
    auto& ts = in.texture_state();
    auto stage = [&]() {
        ts.mmdma_pending = true;
        ts.mmdma_load_dst = 0x2000;
        ts.mmdma_blob.assign(0x100, 1);
        ts.linear_rows_valid = true;
        ts.linear_row_bits = 64;
        ts.linear_rows = 3;
        ts.mmdma_blob_hash = 7;
    };
    stage();
    in.publish_texture(1, 0x1F00, 0x100, 4, 4, {}, 1);  // touches, does not overlap
    EXPECT_TRUE(ts.mmdma_pending);
    in.publish_texture(1, 0x2100, 0x100, 4, 4, {}, 1);
    EXPECT_TRUE(ts.mmdma_pending);
    in.publish_texture(1, 0x20FF, 0x10, 4, 4, {}, 1);
    EXPECT_FALSE(ts.mmdma_pending);
    EXPECT_TRUE(ts.mmdma_blob.empty());
    EXPECT_FALSE(ts.linear_rows_valid);
    EXPECT_EQ(ts.linear_row_bits, 0u);
    EXPECT_EQ(ts.linear_rows, 0u);
    EXPECT_EQ(ts.mmdma_blob_hash, 0u);
    // The published texture is the current one, its mask the texture's size.
    EXPECT_TRUE(in.textures().loaded);
    EXPECT_EQ(in.textures().current.ssb_mask_width, 4);
    EXPECT_EQ(in.textures().current.ssb_mask_height, 4);
}

// Sets environment variables for one test and reloads the diagnostic switches.
struct EnvScope {
    std::vector<std::string> names;
    EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) { set(vars); }
    template <class Vars>
    explicit EnvScope(const Vars& vars) {
        set(vars);
    }
    template <class Vars>
    void set(const Vars& vars) {
        for (const auto& [n, v] : vars) {
            setenv(n, v, 1);
            names.emplace_back(n);
        }
        texture_diag_reload();
    }
    ~EnvScope() {
        for (const auto& n : names) unsetenv(n.c_str());
        texture_diag_reload();
    }
};

struct CwdScope {
    std::filesystem::path old = std::filesystem::current_path();
    explicit CwdScope(const std::filesystem::path& p) { std::filesystem::current_path(p); }
    ~CwdScope() { std::filesystem::current_path(old); }
};

TEST(TextureDiag, DumpsWrittenOnlyWithDrawDiag) {
    testbed::TempDir dir;
    CwdScope cwd(dir.path());
    std::vector<uint32_t> px = {RGBA(1, 2, 3, 4), RGBA(5, 6, 7, 8)};
    {
        EnvScope env({{"M2_TEXDUMP_MAX", "1000"}});
        dump_tex_pixels(2, 1, px, "uncomp", 0x1605);
        EXPECT_FALSE(std::filesystem::exists("build/texdump"));
    }
    {
        EnvScope env({{"M2_DRAW_DIAG", "1"}, {"M2_TEXDUMP_MAX", "4"}});
        EXPECT_EQ(texture_diag_switches().texdump_max, 16u);
        testing::internal::CaptureStderr();
        dump_tex_pixels(2, 2, px, "short", 0x1605);  // fewer pixels than its size: no dump
        dump_tex_pixels(1, 2, px, "uncomp", 0x1605);  // one texel wide is a texture too
        for (int i = 0; i < 17; ++i) dump_tex_pixels(2, 1, px, "uncomp", 0x1605);
        for (int i = 0; i < 6; ++i) dump_tex_pixels(2, 1, px, "comp", 0xE78);
        const std::string err = testing::internal::GetCapturedStderr();
        const auto path = std::filesystem::path("build/texdump/tex_00_f0_uncomp_1x2_exp0x1605.ppm");
        ASSERT_TRUE(std::filesystem::exists(path));
        std::ifstream f(path, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(f)), {});
        EXPECT_EQ(data, std::string("P6\n1 2\n255\n\x01\x02\x03\x05\x06\x07", 17));
        EXPECT_TRUE(std::filesystem::exists("build/texdump/tex_15_f0_uncomp_2x1_exp0x1605.ppm"));
        EXPECT_FALSE(std::filesystem::exists("build/texdump/tex_16_f0_uncomp_2x1_exp0x1605.ppm"));
        EXPECT_TRUE(std::filesystem::exists("build/texdump/tex_e78_03_f0_comp_2x1.ppm"));
        EXPECT_FALSE(std::filesystem::exists("build/texdump/tex_e78_04_f0_comp_2x1.ppm"));
        // One line per dump, and each cap line once.
        const auto lines = lines_with(err, "[texdump]");
        ASSERT_EQ(lines.size(), 22u) << err;
        EXPECT_EQ(lines[0], "[texdump] n=0 build/texdump/tex_00_f0_uncomp_1x2_exp0x1605.ppm frame=0");
        EXPECT_EQ(lines[15], "[texdump] n=15 build/texdump/tex_15_f0_uncomp_2x1_exp0x1605.ppm frame=0");
        EXPECT_EQ(lines[16], "[texdump] cap reached at frame 0 \xE2\x80\x94 further entries suppressed");
        EXPECT_EQ(lines[17], "[texdump] n=e78_0 build/texdump/tex_e78_00_f0_comp_2x1.ppm frame=0");
        EXPECT_EQ(lines[20], "[texdump] n=e78_3 build/texdump/tex_e78_03_f0_comp_2x1.ppm frame=0");
        EXPECT_EQ(lines[21], "[texdump] 0xe78 cap reached at frame 0 \xE2\x80\x94 further entries suppressed");
        // Reloading the switches starts both counts again.
        texture_diag_reload();
        testing::internal::CaptureStderr();
        dump_tex_pixels(2, 1, px, "uncomp", 0x1605);
        dump_tex_pixels(2, 1, px, "comp", 0xE78);
        EXPECT_EQ(lines_with(testing::internal::GetCapturedStderr(), "[texdump]"),
                  (std::vector<std::string>{"[texdump] n=0 build/texdump/tex_00_f0_uncomp_2x1_exp0x1605.ppm frame=0",
                                            "[texdump] n=e78_0 build/texdump/tex_e78_00_f0_comp_2x1.ppm frame=0"}));
    }
    {
        // Dumps start at the first frame of the draw diagnostics.
        EnvScope env({{"M2_DRAW_DIAG", "1"}, {"M2_DRAW_DIAG_FROM", "1"}});
        std::filesystem::remove_all("build");
        dump_tex_pixels(2, 1, px, "uncomp", 0x1605);
        EXPECT_FALSE(std::filesystem::exists("build/texdump"));
    }
    {
        EnvScope env({{"M2_DRAW_DIAG", "1"}, {"M2_TEXDUMP_MAX", "1000"}});
        EXPECT_EQ(texture_diag_switches().texdump_max, 256u);
    }
    EXPECT_FALSE(write_tex_ppm(nullptr, 1, 1, px.data()));
    EXPECT_FALSE(write_tex_ppm("x.ppm", 1, 2049, px.data()));
    EXPECT_FALSE(write_tex_ppm("x.ppm", 0, 1, px.data()));
    EXPECT_FALSE(write_tex_ppm("x.ppm", 1, 0, px.data()));
    EXPECT_FALSE(write_tex_ppm("x.ppm", 1, 1, nullptr));
    EXPECT_FALSE(std::filesystem::exists("x.ppm"));
    // 2048 rows are the most written.
    const std::vector<uint32_t> column(2048, RGBA(9, 8, 7, 0));
    ASSERT_TRUE(write_tex_ppm("tall/x.ppm", 1, 2048, column.data()));
    EXPECT_EQ(std::filesystem::file_size("tall/x.ppm"), std::string("P6\n1 2048\n255\n").size() + 3 * 2048);
    // A dump whose folder cannot be made is not written.
    std::ofstream("blocker") << "file";
    EXPECT_FALSE(write_tex_ppm("blocker/x.ppm", 1, 1, px.data()));
}

// Textured draws noted for the livery tally: on the screen (its edges
// included) or off it on each side, and the texture sizes seen, at most 16;
// then textures published at 192 x 112 and next to it.
TEST(TextureDiagChild, DISABLED_LiveryTally) {
    GuestCltInterpreter in(nullptr);
    clt_livery_tally() = CltLiveryTally{};
    auto triangle = [](float x0, float y0, float x1, float y1) {
        // The first vertex in the middle: each edge comes from a later one.
        std::vector<CltVertex> v(3);
        v[0].x = (x0 + x1) / 2, v[0].y = (y0 + y1) / 2;
        v[1].x = x0, v[1].y = y0;
        v[2].x = x1, v[2].y = y1;
        return v;
    };
    const struct {
        float x0, y0, x1, y1;
    } boxes[] = {
        {10, 10, 20, 20},        // inside
        {640, 480, 700, 500},    // at the right and bottom edges
        {-50, -40, 0, 0},        // at the left and top edges
        {640.5f, 10, 700, 20},   // right of the screen
        {-50, 10, -0.5f, 20},    // left of it
        {10, 480.5f, 20, 500},   // below it
        {10, -50, 20, -0.5f},    // above it
    };
    for (const auto& b : boxes) {
        const auto v = triangle(b.x0, b.y0, b.x1, b.y1);
        in.livery_tally_note_textured(7, 64, 32, v.data(), 3);
    }
    const auto inside = triangle(10, 10, 20, 20);
    in.livery_tally_note_textured(8, 64, 32, inside.data(), 2);  // not a draw
    in.livery_tally_note_textured(8, 64, 32, inside.data(), 3);  // the same size from another cel
    for (int i = 0; i < 15; ++i) in.livery_tally_note_textured(9, 8 + i, 8, inside.data(), 3);
    // Published textures of exactly 192 x 112 are counted on their own.
    const std::pair<int32_t, int32_t> published[] = {{192, 112}, {192, 113}, {191, 112}, {192, 112}};
    for (const auto& [w, h] : published) in.publish_texture(5, 0x1000, 0x100, w, h, {}, 1);
    bridge_livery_frame(stderr, 1, clt_livery_tally());
}

TEST(TextureDiagProcess, LiveryTallyCountsScreenDrawsAndSizes) {
    auto run = run_child_test("TextureDiagChild.DISABLED_LiveryTally", {{"M2_LIVERY_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string want =
        "[livery-frame] host=1 markers=0 mmdma192=2 draws=0 onscreen=0 texreject=0 pairs=0 texdraws=23 "
        "texscreen=19 texdims=16 dbdraws=0 dim=64x32/cel=7 dim=64x32/cel=8";
    for (int w = 8; w < 22; ++w) want += " dim=" + std::to_string(w) + "x8/cel=9";
    EXPECT_EQ(lines_with(run.err, "[livery-frame]"), std::vector<std::string>{want}) << run.err;
    // Without the switch nothing is counted.
    auto off = run_child_test("TextureDiagChild.DISABLED_LiveryTally", {});
    EXPECT_EQ(lines_with(off.err, "[livery-frame]"),
              std::vector<std::string>{"[livery-frame] host=1 markers=0 mmdma192=0 draws=0 onscreen=0 texreject=0 "
                                       "pairs=0 texdraws=0 texscreen=0 texdims=0 dbdraws=0"});
}

// With the draw diagnostics each publish prints a line, 32 at most with the
// cap line after the last; a selected draw list lifts the cap to 4096 and
// keeps to that list's publishes, whatever the first frame.
TEST(TextureDiag, PublishLinesFollowTheirFilters) {
    const std::string first =
        "[publish] cel=5 base=0x1000 size=0x40 w=4 h=4 exp=0 lod0=0 lod1=0 lod2=0 lod3=0 pub=2 frame=0 exec=0";
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> env;
        size_t lines;  // of 34 publishes, the cap line included
        bool capped;
    } cases[] = {
        {"draw diagnostics", {{"M2_DRAW_DIAG", "1"}}, 33, true},
        {"its list selected", {{"M2_DRAW_DIAG", "1"}, {"M2_CLT_DRAW_LIST", "0"}}, 34, false},
        {"another list selected", {{"M2_DRAW_DIAG", "1"}, {"M2_CLT_DRAW_LIST", "1"}}, 0, false},
        {"before the first frame", {{"M2_DRAW_DIAG", "1"}, {"M2_DRAW_DIAG_FROM", "1"}}, 0, false},
        {"its list selected before the first frame",
         {{"M2_DRAW_DIAG", "1"}, {"M2_DRAW_DIAG_FROM", "1"}, {"M2_CLT_DRAW_LIST", "0"}},
         34,
         false},
    };
    for (const auto& c : cases) {
        EnvScope env(c.env);
        GuestCltInterpreter in(nullptr);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 34; ++i) in.publish_texture(5, 0x1000, 0x40, 4, 4, {}, 2);
        const auto lines = lines_with(testing::internal::GetCapturedStderr(), "[publish]");
        ASSERT_EQ(lines.size(), c.lines) << c.what;
        if (c.lines == 0) continue;
        EXPECT_EQ(lines[0], first) << c.what;
        EXPECT_EQ(lines.back(), c.capped ? "[publish] cap reached at frame 0 \xE2\x80\x94 further entries suppressed"
                                         : first)
            << c.what;
    }
}

// A publish with load registers and a palette load on record.
TEST(TextureDiagChild, DISABLED_PublishWithLoadState) {
    GuestCltInterpreter in(nullptr);
    set_registers(in, {{TXTLDCNTL, 0x0500}, {TXTEXPTYPE, 0x1605}});
    in.texture_state().pip_src = 0x300000;
    in.texture_state().pip_bytes = 64;
    in.publish_texture(5, 0x1000, 0x40, 4, 2, {}, 2);
}

// The bridge trace prints each publish with the load state it came from.
TEST(TextureDiagProcess, BridgeTracePublishLine) {
    auto run = run_child_test("TextureDiagChild.DISABLED_PublishWithLoadState", {{"M2_CLT_BRIDGE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[publish]"),
              std::vector<std::string>{"[publish] cel=5 base=0x1000 size=0x40 w=4 h=2 ld_cntl=0x500 exp=0x1605 "
                                       "pip_src=0x300000 pip_bytes=64"})
        << run.err;
    EXPECT_TRUE(lines_with(run_child_test("TextureDiagChild.DISABLED_PublishWithLoadState", {}).err, "[publish]")
                    .empty());
}

TEST(TextureDiag, FailLinesNameTheReason) {
    EnvScope env({{"M2_DRAW_DIAG", "1"}});
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    testing::internal::CaptureStderr();
    set_registers(in, {{TXTLDCNTL, 0x0500}});
    EXPECT_FALSE(in.load_texture(nullptr));
    set_registers(in, {{TXTLDCNTL, 0x0400}, {TXTCOUNT, 0}});
    EXPECT_FALSE(in.load_texture(nullptr));
    set_registers(in, {{TXTLDCNTL, 0x0200}});
    EXPECT_FALSE(in.load_texture(nullptr));
    for (int i = 0; i < 40; ++i) in.load_texture(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[clt-tex-fail] mode=1 ld_cntl=0x500 "), std::string::npos) << err;
    EXPECT_NE(err.find("reason=txtldcntl-undocumented-form\n"), std::string::npos);
    EXPECT_NE(err.find("mode=0 ld_cntl=0x400 src=0 dst=0 count=0 ld_width=0 exp_type=0 src01=0 src23=0 pip=0 "
                       "reason=shape\n"),
              std::string::npos);
    EXPECT_NE(err.find("mode=2 ld_cntl=0x200 src=0 dst=0 count=0 ld_width=0 exp_type=0 src01=0 src23=0 pip=0 "
                       "reason=-\n"),
              std::string::npos);
    size_t lines = 0;
    for (size_t p = err.find("[clt-tex-fail] mode="); p != std::string::npos; p = err.find("[clt-tex-fail] mode=", p + 1))
        ++lines;
    EXPECT_EQ(lines, 32u);
    // One notice, after the last line.
    const size_t notice = err.find("[clt-tex-fail] cap reached at frame 0");
    ASSERT_NE(notice, std::string::npos);
    EXPECT_GT(notice, err.rfind("[clt-tex-fail] mode="));
    EXPECT_EQ(err.find("[clt-tex-fail] cap reached", notice + 1), std::string::npos);
}

TEST(TextureFuzz, RandomRegistersAndTexelsStayInsideTheSnapshot) {
    std::mt19937 rng(1234);
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    for (int round = 0; round < 3000; ++round) {
        CltMemorySnapshot snap;
        const uint32_t src = 0x100000 + (rng() & 0xFF);
        std::vector<uint8_t> bytes(1 + rng() % 600);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        add_bytes(snap, src, std::move(bytes));
        const uint32_t ld = (rng() % 4 == 0) ? rng() : (rng() & 0x607);
        const uint32_t exp = (rng() % 3 == 0) ? rng() : (rng() & 0x1FFF);
        auto small = [&](uint32_t cap) { return rng() % 4 == 0 ? rng() : rng() % cap; };
        set_registers(in, {{TXTLDCNTL, ld},
                           {TXTEXPTYPE, exp},
                           {TXTPIPCNTL, rng() % 2 ? rng() & 0xBFFF : rng()},
                           {TXTLODBASE0, rng() % 2 ? 0x46000 + (rng() & 0x3FC) : rng()},
                           {TXTLDSRCADDR, src + (rng() % 8 == 0 ? rng() % 700 : 0)},
                           {TXTCOUNT, small(300)},
                           {TXTUVMAX, rng() % 3 == 0 ? 0 : ((small(200) << 16) | small(300))},
                           {TXTREG6434, rng()},
                           {TXTREG6438, rng() % 2 ? rng() & 0x18881888 : rng()},
                           {TXTCONST0, rng()},
                           {TXTCONST1, rng()}});
        (void)in.load_texture(rng() % 16 == 0 ? nullptr : &snap);
        const auto& cur = in.textures().current;
        if (cur.cel) {
            ASSERT_EQ(cur.ssb_mask_bytes.size(), static_cast<size_t>(cur.width) * static_cast<size_t>(cur.height));
        }
    }
    // Every upload had the size it announced.
    for (const auto& u : be.uploads) ASSERT_EQ(u.rgba.size(), static_cast<size_t>(u.w) * static_cast<size_t>(u.h));
}

TEST(TextureDraw, TexturedDrawUploadsAndBindsTheDecodedTexels) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    // 2 x 2 RGB555 with SSB: red, green / blue, white.
    add_bytes(snap, 0x300000, be16({0xFC00, 0x83E0, 0x801F, 0xFFFF}));
    ListBuilder b;
    b.reg(TXTLDCNTL, {0})
        .reg1(TXTEXPTYPE, 0x1605)
        .reg1(TXTLODBASE0, 0x2000)
        .reg1(TXTLDSRCADDR, 0x300000)
        .reg1(TXTCOUNT, 2)
        .reg1(TXTUVMAX, (32u << 16) | 32)
        .reg1(TEINSTRCNTL, 0x01)
        .reg1(TXTADDRCNTL, 0x2000)
        .reg1(TXTTABCNTL, 0x2842B)
        .reg1(TXTCONST2, 0x00FFFFFF)
        .reg1(TXTCONST3, 0x00FFFFFF);
    b.vtx(kVtxNew | kVtxShaded | kVtxTextured,
          {{0, 0, 1, 1, 1, 1, 0, 0}, {10, 0, 1, 1, 1, 1, 2, 0}, {0, 10, 1, 1, 1, 1, 0, 2}});
    const CltExecResult r = run(in, b, &snap);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(be.uploads.size(), 1u);
    EXPECT_EQ(be.uploads[0].rgba, (std::vector<uint32_t>{RGBA(255, 0, 0, 255), RGBA(0, 255, 0, 255),
                                                         RGBA(0, 0, 255, 255), RGBA(255, 255, 255, 255)}));
    const auto d = be.named("clt_draw");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0]->textured);
    EXPECT_EQ(d[0]->cel, be.uploads[0].cel);
    EXPECT_FLOAT_EQ(d[0]->vertices[1].u, 1.0f);
}

}  // namespace
}  // namespace tessel::test
