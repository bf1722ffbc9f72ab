// The crowd's texture swaps: records, frames from raw texture files,
// cycling, writing a texture out, and refused files.
#include <random>
#include <string>

#include "kernel/os/gk_state.h"
#include "scene_fixture.h"
#include "support/isolated_scenario.h"
#include "tests/graphics/clt/test_diag_child.h"

namespace {
using namespace scenetest;

constexpr uint32_t kInitSwapTex = 0x13b1ac, kAddTex = 0x13b258, kSetTex = 0x13b398, kNextTex = 0x13b3f4,
                   kWriteRawTex = 0x13b434;
constexpr uint32_t kPath = 0x3f2000;
constexpr uint32_t kFailed = 0xffffffff;

std::string be(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}
std::string raw_file(const std::string& texels, const std::string& pip) {
    return be(static_cast<uint32_t>(texels.size())) + be(static_cast<uint32_t>(pip.size())) + texels + pip;
}

class CrowdTextures : public SceneTest {
protected:
    void SetUp() override {
        kernel_ = new M2Kernel;
        m2k_init(kernel_);
        ASSERT_EQ(m2_guest_kernel_bind(kernel_, bed.ctx()), 0);
        // The crowd's texture record: texels "ABCDEFGH" and a 4-byte palette.
        tex = data_heap.alloc(28);
        const uint32_t texels = data_heap.alloc(8), pip = data_heap.alloc(4);
        g().poke_bytes(texels, "ABCDEFGH", 8);
        g().poke_bytes(pip, "pal0", 4);
        g().poke32(tex + 8, texels);
        g().poke32(tex + 16, 8);
        g().poke32(tex + 20, pip);
        g().poke32(tex + 24, 4);
    }
    void TearDown() override {
        reset_filesystem_state();
        m2_guest_kernel_unbind();
        m2k_destroy(kernel_);
        delete kernel_;
    }
    uint32_t path(const std::string& p) {
        g().poke_string(kPath, p);
        return kPath;
    }
    uint32_t add(uint32_t r, const std::string& name, const std::string& bytes) {
        folders.write_data(name, bytes);
        return call(kAddTex, {r, path("/" + name)});
    }
    std::string bytes_at(uint32_t a, uint32_t n) { return std::string(reinterpret_cast<char*>(g().mem() + a), n); }
    std::string texels_of(uint32_t t) { return bytes_at(g().peek32(t + 8), g().peek32(t + 16)); }
    std::string pip_of(uint32_t t) { return bytes_at(g().peek32(t + 20), g().peek32(t + 24)); }

    GameFolders folders;
    M2Kernel* kernel_ = nullptr;
    uint32_t tex = 0;
};

TEST_F(CrowdTextures, FramesFromFilesCycleThroughTheTexture) {
    EXPECT_EQ(call(kInitSwapTex, {tex, 1}), 0u);
    EXPECT_TRUE(allocations.empty());
    const uint32_t r = call(kInitSwapTex, {tex, 4});
    EXPECT_EQ(allocations, (std::vector<uint32_t>{12, 64}));
    EXPECT_EQ(g().peek32(r), tex);
    EXPECT_EQ(g().peek8(r + 4), 4u);
    EXPECT_EQ(g().peek8(r + 5), 1u);
    EXPECT_EQ(g().peek8(r + 6), 0u);

    // With one frame the step keeps frame 0.
    EXPECT_EQ(call(kNextTex, {r}), 0u);
    EXPECT_EQ(texels_of(tex), "ABCDEFGH");

    EXPECT_EQ(add(r, "c1.raw", raw_file("1111", "p1")), 0u);
    EXPECT_EQ(add(r, "c2.raw", raw_file("222222", "pp2")), 0u);
    EXPECT_EQ(add(r, "c3.raw", raw_file("", "")), 0u);  // both counts 0: empty blocks
    EXPECT_EQ(g().peek8(r + 5), 4u);
    bed.clear_log();
    EXPECT_EQ(add(r, "c4.raw", raw_file("4", "4")), kFailed);  // full: not even opened
    EXPECT_TRUE(bed.selectors(4, 35).empty());

    const std::vector<std::pair<std::string, std::string>> frames{
        {"1111", "p1"}, {"222222", "pp2"}, {"", ""}, {"ABCDEFGH", "pal0"}, {"1111", "p1"}};
    for (const auto& [texels, pip] : frames) {
        EXPECT_EQ(call(kNextTex, {r}), 0u);
        EXPECT_EQ(texels_of(tex), texels);
        EXPECT_EQ(pip_of(tex), pip);
    }
    EXPECT_EQ(g().peek8(r + 6), 1u);

    // Frame numbers outside the loaded ones change nothing.
    for (uint32_t k : {4u, kFailed}) {
        EXPECT_EQ(call(kSetTex, {r, k}), kFailed);
        EXPECT_EQ(g().peek8(r + 6), 1u);
        EXPECT_EQ(texels_of(tex), "1111");
    }
    EXPECT_EQ(call(kSetTex, {r, 0}), 0u);
    EXPECT_EQ(texels_of(tex), "ABCDEFGH");
}

TEST_F(CrowdTextures, AWrittenTextureReadsBackEqual) {
    EXPECT_EQ(call(kWriteRawTex, {tex, path("/card/out.raw")}), 0u);
    // Four writes (two counts, the texels, the palette), then the close, each from its own site.
    std::vector<uint32_t> write_sites, close_sites;
    for (const CallRecord& c : bed.selectors(4, 38)) write_sites.push_back(c.pc);
    for (const CallRecord& c : bed.selectors(4, 36)) close_sites.push_back(c.pc);
    EXPECT_EQ(write_sites, (std::vector<uint32_t>{0x3b48c, 0x3b49c, 0x3b4ac, 0x3b4bc}));
    EXPECT_EQ(close_sites, (std::vector<uint32_t>{0x3b4c4}));
    const uint32_t r = call(kInitSwapTex, {tex, 2});
    EXPECT_EQ(call(kAddTex, {r, path("/card/out.raw")}), 0u);
    g().poke32(tex + 8, 0);
    EXPECT_EQ(call(kSetTex, {r, 1}), 0u);
    EXPECT_EQ(texels_of(tex), "ABCDEFGH");
    EXPECT_EQ(pip_of(tex), "pal0");
    EXPECT_NE(g().peek32(tex + 8), g().peek32(g().peek32(r + 8)));  // its own copy
}

TEST_F(CrowdTextures, FilesThatCannotBeUsedAreRefused) {
    const uint32_t r = call(kInitSwapTex, {tex, 8});
    const uint32_t used = zone.used();
    EXPECT_EQ(add(r, "short.raw", raw_file("1234", "56").substr(0, 11)), kFailed);
    EXPECT_EQ(add(r, "long.raw", raw_file("1234", "56") + "x"), kFailed);
    EXPECT_EQ(add(r, "tiny.raw", std::string(3, '\0')), kFailed);
    EXPECT_EQ(add(r, "huge.raw", be(0xfffffffc) + be(12)), kFailed);  // counts that wrap
    EXPECT_EQ(zone.used(), used);
    EXPECT_EQ(g().peek8(r + 5), 1u);
    EXPECT_TRUE(g().all_zero(g().peek32(r + 8) + 16, 16 * 7));

    // A file that cannot be opened is reported, not the end of the game.
    bed.clear_printed();
    EXPECT_EQ(call(kAddTex, {r, path("/missing.raw")}), kFailed);
    EXPECT_FALSE(last.exited);
    EXPECT_EQ(bed.printed(), "cannot read raw file\n");
    EXPECT_EQ(call(kWriteRawTex, {tex, path("/no/such/folder/x.raw")}), kFailed);
    EXPECT_FALSE(last.exited);
}

// Each refused file is named by why, with its numbers; the sixteenth line
// says further refusals are suppressed and a seventeenth never comes. The
// lines are counted per process, so the files are added in a fresh one.
TEST_F(CrowdTextures, RefusalLinesSayWhyUpToTheCap) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        const uint32_t r = call(kInitSwapTex, {tex, 8});
        testing::internal::CaptureStderr();
        add(r, "short.raw", raw_file("1234", "56").substr(0, 11));
        add(r, "tiny.raw", std::string(3, '\0'));
        bed.site(0x3b2d8, [](PPCContext*) { return 0xe0010003u; });  // GetRawFileInfo fails
        for (int i = 0; i < 15; ++i) call(kAddTex, {r, path("/short.raw")});
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[scene]");
        const std::string unknown = "[scene] raw texture file refused: its length is not known (error 0xe0010003)";
        std::vector<std::string> want = {"[scene] raw texture file refused: counts 4 and 2 do not match its length",
                                         "[scene] raw texture file refused: 3 bytes, shorter than its two counts"};
        for (int i = 0; i < 13; ++i) want.push_back(unknown);
        want.push_back(unknown + " (further refusals suppressed)");
        CHECK_THAT(c, lines == want);
    });
}

// A file whose length the filesystem cannot give is refused, whatever
// stale words the length check would find on the stack: nothing is
// allocated or written outside the stack.
TEST_F(CrowdTextures, AFileOfUnknownLengthIsRefused) {
    const uint32_t r = call(kInitSwapTex, {tex, 4});
    folders.write_data("short.raw", raw_file("1234", "56").substr(0, 11));
    const uint32_t claimed = 4 + 2 + 8;  // what the file's counts say
    for (uint32_t a = kStackRange.end - 0x400; a < kStackRange.end; a += 4) g().poke32(a, claimed);
    bed.site(0x3b2d8, [](PPCContext*) { return 0xe0010003u; });  // GetRawFileInfo fails
    const uint32_t file = path("/short.raw");
    GuestSnapshot before(g(), {0, 0x4000000});
    EXPECT_EQ(call(kAddTex, {r, file}), kFailed);
    EXPECT_EQ(before.changed_outside({kStackRange}), "");
    EXPECT_EQ(g().peek8(r + 5), 1u);
}

TEST_F(CrowdTextures, RandomFilesNeverReadPastTheirEnd) {
    std::mt19937 rng(1234);
    const uint32_t r = call(kInitSwapTex, {tex, 200});
    uint32_t loaded = 1;
    for (int i = 0; i < 150; ++i) {
        std::string bytes(rng() % 40, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        if (i % 3 == 0 && bytes.size() >= 8) {  // counts that fit, now and then
            const uint32_t t = rng() % (static_cast<uint32_t>(bytes.size()) - 7);
            bytes.replace(0, 8, be(t) + be(static_cast<uint32_t>(bytes.size()) - 8 - t));
        }
        const uint32_t used = zone.used();
        const uint32_t result = add(r, "rand.raw", bytes);
        if (result == 0) {
            ++loaded;
            EXPECT_EQ(zone.used() - used, ((used + 7) & ~7u) - used + bytes.size() - 8) << i;
        } else {
            EXPECT_EQ(zone.used(), used) << i;
        }
        EXPECT_EQ(g().peek8(r + 5), loaded);
    }
}

}  // namespace
