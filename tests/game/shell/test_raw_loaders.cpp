#include <gtest/gtest.h>

#include <random>
#include <string>

#include "shell_files_fixture.h"
#include "game/scene/scene.h"

using namespace shellfiles;

namespace {

constexpr uint32_t kLoadRawImage = 0x11d31c, kLoadUtfData = 0x11e51c;
constexpr uint32_t kAllocator = 0x130000;  // a guest allocator the caller passes
constexpr uint32_t kCount = 0x3f2100, kDataWord = 0x3f2104, kPaletteWord = 0x3f2108;

std::string chunk(const std::string& code, const std::string& payload) {
    return code + be(static_cast<uint32_t>(payload.size())) + payload;
}
std::string form(const std::string& chunks) { return "FORM" + be(static_cast<uint32_t>(4 + chunks.size())) + "TXTR" + chunks; }

class RawLoaders : public ShellFiles {
protected:
    void SetUp() override {
        ShellFiles::SetUp();
        g().poke_string(0x11dc44, "error: %s\n");
        g().poke_string(0x11dc50, "open");
        g().poke_string(0x11dc84, "alloc");
        g().poke_string(0x11e6f4, "utf open %s\n");
        g().poke_string(0x11e718, "utf alloc\n");
        g().poke_string(0x11e758, "utf read\n");
        g().poke_string(0x11e77a, "utf bad\n");
        // The caller's allocator: the stand-in zone, with a guard word after each block.
        bed.fake(kAllocator, [this](PPCContext* c) {
            const uint32_t size = c->r[3];
            allocator_ctr = static_cast<uint32_t>(c->ctr);
            allocator_asked = {size, c->r[4]};
            c->r[3] = zone_alloc(size + 8);
            if (c->r[3]) {
                g().poke32(c->r[3] + size, 0xabababab);
                g().poke32(c->r[3] + size + 4, 0xabababab);
            }
        });
    }

    // The load printed its one line and ended the task with status 1: the
    // print (selector 309) and the exit (selector 8) each from its own site.
    void expect_error_exit(const RunResult& r, const std::string& line, uint32_t print_pc, uint32_t exit_pc) {
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(bed.printed(), line);
        ASSERT_EQ(bed.selectors(1, 309).size(), 1u);
        EXPECT_EQ(bed.selectors(1, 309)[0].pc, print_pc);
        ASSERT_EQ(bed.selectors(1, 8).size(), 1u);
        EXPECT_EQ(bed.selectors(1, 8)[0].pc, exit_pc);
    }
    // The texture loader over file, both result words planted first.
    RunResult run_utf(const std::string& file) {
        bed.clear_printed();
        folders.write_data("t.utf", file);
        g().poke32(kDataWord, 0x11111111);
        g().poke32(kPaletteWord, 0x22222222);
        bed.ctx()->r[3] = path("/t.utf");
        bed.ctx()->r[4] = kDataWord;
        bed.ctx()->r[5] = kPaletteWord;
        bed.ctx()->r[6] = kAllocator;
        const uint32_t sp = bed.ctx()->r[1];
        const RunResult r = bed.run(kLoadUtfData);
        if (r.exited)
            bed.ctx()->r[1] = sp;
        else
            EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return r;
    }
    // The same over a fresh zone, its guard words checked after.
    RunResult utf(const std::string& file) {
        reset_zone();
        const RunResult r = run_utf(file);
        // The buffer's guard words are untouched whatever the file held.
        const auto alloc = bed.calls_to(kAllocator);
        if (!alloc.empty()) {
            const uint32_t end = kZoneBase + alloc.back().r(3);
            EXPECT_EQ(g().peek32(end), 0xababababu);
            EXPECT_EQ(g().peek32(end + 4), 0xababababu);
        }
        bed.clear_log();
        return r;
    }

    uint32_t allocator_ctr = 0;  // CTR as the allocator saw it
    std::pair<uint32_t, uint32_t> allocator_asked;  // its r3 and r4
    // Offset of a pointer word from the start of the loaded file.
    uint32_t in_file(uint32_t word) { return g().peek32(word) - kZoneBase; }
};

}  // namespace

TEST_F(RawLoaders, RawImagesFillWholeBlocks) {
    std::string bytes(5000, 0);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(1 + i % 200);
    folders.write_data("raw.bin", bytes);
    // Dirty memory where the zone will hand out the buffer.
    for (uint32_t a = kZoneBase; a < kZoneBase + 8192; ++a) g().poke8(a, 0xee);
    bed.fake(tessel::game::scene::kMsMyAlloc, [this](PPCContext* c) {
        const uint32_t at = zone_alloc(c->r[3]);
        for (uint32_t i = 0; i < c->r[3]; ++i) g().poke8(at + i, 0);  // the zone's blocks are zero-filled
        c->r[3] = at;
    });
    bed.ctx()->r[3] = path("/raw.bin");
    bed.ctx()->r[4] = kCount;
    const RunResult r = bed.run(kLoadRawImage);
    ASSERT_FALSE(r.exited) << bed.printed();
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    const uint32_t buffer = bed.ctx()->r[3];
    EXPECT_EQ(bed.calls_to(tessel::game::scene::kMsMyAlloc)[0].r(3), 6144u);
    EXPECT_EQ(g().peek32(kCount), 5000u);
    EXPECT_EQ(g().peek8(buffer + 4999), static_cast<uint8_t>(bytes[4999]));
    EXPECT_TRUE(g().all_zero(buffer + 5000, 1144));
    EXPECT_EQ(g().peek8(buffer + 6144), 0xeeu);

    // A missing file ends the task through reporterror.
    bed.ctx()->r[3] = path("/missing.bin");
    const RunResult missing = bed.run(kLoadRawImage);
    EXPECT_TRUE(missing.exited);
    EXPECT_EQ(missing.status, -1);
    EXPECT_EQ(bed.printed(), "error: open\n");

    // So does a zone without the blocks.
    bed.fake(tessel::game::scene::kMsMyAlloc, [](PPCContext* c) { c->r[3] = 0; });
    bed.clear_printed();
    bed.ctx()->r[3] = path("/raw.bin");
    EXPECT_TRUE(bed.run(kLoadRawImage).exited);
    EXPECT_EQ(bed.printed(), "error: alloc\n");
}

// A refused file-info or close is reported through reporterror, each
// from its own site with its own message.
TEST_F(RawLoaders, RawImageInfoAndCloseFailuresReportFromTheirSites) {
    namespace info = tessel::game::libs::raw_info;
    folders.write_data("raw.bin", std::string(100, 'r'));
    bed.fake(0x11d2e4);  // counted, not run
    const struct {
        uint32_t ordinal, message, return_to;
    } cases[] = {{tessel::game::libs::kGetRawFileInfo, 0x11dc68, 0x1d37c},
                 {tessel::game::libs::kCloseRawFile, 0x11dcd1, 0x1d3f4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ordinal);
        bed.clear_log();
        // The info a refusing call still leaves: one block holding the file.
        bed.selector(tessel::game::kFileFolio, c.ordinal, [this](PPCContext* ctx) {
            g().poke32(ctx->r[4] + info::kBytes, 100);
            g().poke32(ctx->r[4] + info::kBlocks, 1);
            g().poke32(ctx->r[4] + info::kBlockSize, 2048);
            return 0xffffff00u;
        });
        bed.ctx()->r[3] = path("/raw.bin");
        bed.ctx()->r[4] = kCount;
        const RunResult r = bed.run(kLoadRawImage);
        ASSERT_FALSE(r.exited);
        const auto reports = bed.calls_to(0x11d2e4);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].r(3), c.message);
        EXPECT_EQ(reports[0].lr, c.return_to);
        bed.selector(tessel::game::kFileFolio, c.ordinal, nullptr);
    }
}

TEST_F(RawLoaders, TextureFilesFindTheirChunks) {
    const std::string pi = chunk("M2PI", std::string(16, 'p'));
    const std::string td = chunk("M2TD", std::string(24, 't'));
    const std::string other = chunk("XXXX", std::string(12, 'x'));

    // A lone form: both chunks, 8 bytes into their data.
    RunResult r = utf(form(pi + other + td));
    ASSERT_FALSE(r.exited) << bed.printed();
    EXPECT_EQ(in_file(kPaletteWord), 12u + 16u);
    EXPECT_EQ(in_file(kDataWord), 12u + pi.size() + other.size() + 16u);

    // A last chunk of no bytes ends the form exactly at the file's end.
    r = utf(form(pi + chunk("XXXX", "")));
    ASSERT_FALSE(r.exited) << bed.printed();
    EXPECT_EQ(in_file(kPaletteWord), 12u + 16u);

    // Every chunk's eight header bytes count against the form's size, also
    // with many chunks before an empty last one.
    r = utf(form(other + other + other + pi + chunk("M2TD", "")));
    ASSERT_FALSE(r.exited) << bed.printed();
    EXPECT_EQ(in_file(kDataWord), 12u + 3 * other.size() + pi.size() + 16u);

    // A four-byte tag after the last form, with no size behind it, ends
    // the file as well.
    r = utf(form(pi + td) + "FORM");
    ASSERT_FALSE(r.exited) << bed.printed();
    EXPECT_EQ(in_file(kDataWord), 12u + pi.size() + 16u);

    // Without the chunks both words are 0.
    r = utf(form(other));
    ASSERT_FALSE(r.exited);
    EXPECT_EQ(g().peek32(kDataWord), 0u);
    EXPECT_EQ(g().peek32(kPaletteWord), 0u);

    // A concatenation: the second form's M2TD wins.
    const std::string first = form(td + pi), second = form(other + td);
    r = utf("CAT " + be(static_cast<uint32_t>(4 + first.size() + second.size())) + "TXTR" + first + second);
    ASSERT_FALSE(r.exited) << bed.printed();
    EXPECT_EQ(in_file(kDataWord), 12u + first.size() + 12u + other.size() + 16u);
    EXPECT_EQ(in_file(kPaletteWord), 12u + 12u + td.size() + 16u);

    // Neither FORM nor CAT: the line and exit 1.
    r = utf("JUNK" + std::string(12, '\0'));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(bed.printed(), "utf bad\n");

    // A file that does not open: its line from the open's own site, then exit 1.
    bed.clear_printed();
    bed.ctx()->r[3] = path("/none.utf");
    bed.ctx()->r[4] = kDataWord;
    bed.ctx()->r[5] = kPaletteWord;
    bed.ctx()->r[6] = kAllocator;
    const uint32_t sp = bed.ctx()->r[1];
    r = bed.run(kLoadUtfData);
    bed.ctx()->r[1] = sp;
    expect_error_exit(r, "utf open /none.utf\n", 0x1e554, 0x1e55c);
}

// The caller's allocator is reached by a register call: it runs with CTR
// holding its own address, and CTR still holds it when the load returns.
// It is asked for the file's length with 0 flags.
TEST_F(RawLoaders, TheAllocatorRunsWithItsAddressInCtr) {
    bed.ctx()->ctr = 0xdead0000u;
    const std::string file = form(chunk("M2TD", std::string(24, 't')));
    const RunResult r = utf(file);
    ASSERT_FALSE(r.exited) << bed.printed();
    EXPECT_EQ(allocator_ctr, kAllocator);
    EXPECT_EQ(allocator_asked, (std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(file.size()), 0}));
    EXPECT_EQ(static_cast<uint32_t>(bed.ctx()->ctr), kAllocator);
}

// An allocator that gives nothing: the alloc line and exit 1, each from its
// own call site, before any read.
TEST_F(RawLoaders, ATextureBufferNotHadEndsTheTask) {
    bed.fake(kAllocator, [](PPCContext* c) { c->r[3] = 0; });
    const RunResult r = run_utf(form(chunk("M2TD", std::string(24, 't'))));
    expect_error_exit(r, "utf alloc\n", 0x1e590, 0x1e598);
    EXPECT_TRUE(bed.selectors(tessel::game::kFileFolio, tessel::game::libs::kReadRawFile).empty());
    EXPECT_EQ(g().peek32(kDataWord), 0x11111111u);
}

// A read that gives a byte less than the file's length: the read line and
// exit 1, each from its own call site, the result words untouched.
TEST_F(RawLoaders, AShortTextureReadEndsTheTask) {
    const std::string file = form(chunk("M2TD", std::string(24, 't')));
    bed.selector(tessel::game::kFileFolio, tessel::game::libs::kReadRawFile,
                 [&file](PPCContext*) { return static_cast<uint32_t>(file.size() - 1); });
    const RunResult r = run_utf(file);
    expect_error_exit(r, "utf read\n", 0x1e5b4, 0x1e5bc);
    EXPECT_EQ(g().peek32(kDataWord), 0x11111111u);
}

// A loaded texture file is closed once, from the close's own site, with the
// handle the open gave.
TEST_F(RawLoaders, ALoadedTextureFileIsClosed) {
    namespace libs = tessel::game::libs;
    reset_zone();
    const RunResult r = run_utf(form(chunk("M2TD", std::string(24, 't'))));
    ASSERT_FALSE(r.exited) << bed.printed();
    const auto opens = bed.selectors(tessel::game::kFileFolio, libs::kOpenRawFile);
    const auto closes = bed.selectors(tessel::game::kFileFolio, libs::kCloseRawFile);
    ASSERT_EQ(opens.size(), 1u);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].pc, 0x1e5c4u);
    const uint32_t handle = g().peek32(opens[0].r(3));
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(closes[0].r(3), handle);
    bed.clear_log();
}

TEST_F(RawLoaders, ChunkSizesPastTheFileEndItLikeABadFile) {
    const std::string td = chunk("M2TD", std::string(24, 't'));
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"chunk past the end", "FORM" + be(40) + "TXTR" + "M2TD" + be(1000) + std::string(24, 't')},
        // Forms that fit the file around a chunk that does not.
        {"chunk a byte past the end", "FORM" + be(36) + "TXTR" + "M2TD" + be(25) + std::string(24, 't')},
        {"chunk far past the end", "FORM" + be(20) + "TXTR" + "M2TD" + be(1000) + std::string(24, 't')},
        {"form past the end", "FORM" + be(4000) + "TXTR" + td},
        // Its chunks end at the file's end, but its size word asks a byte more.
        {"form a byte past the end", "FORM" + be(static_cast<uint32_t>(4 + td.size() + 1)) + "TXTR" + td},
        {"huge chunk size", "FORM" + be(40) + "TXTR" + "M2TD" + be(0xfffffff8u) + std::string(24, 't')},
        {"a partial form after the last", form(td) + "ABCDEF"},
        {"too short for a word", "FO"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const RunResult r = utf(tc.file);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(bed.printed(), "utf bad\n");
    }
}

TEST_F(RawLoaders, FuzzedTextureFilesLoadOrExit) {
    std::mt19937 rng(1108);
    const std::string pi = chunk("M2PI", std::string(16, 'p'));
    const std::string td = chunk("M2TD", std::string(24, 't'));
    const std::string first = form(td + pi), second = form(td);
    const std::string good = "CAT " + be(static_cast<uint32_t>(4 + first.size() + second.size())) + "TXTR" + first + second;
    for (int round = 0; round < 200; ++round) {
        std::string file = good;
        for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
            if (rng() % 3 == 0) {
                file.resize(1 + rng() % file.size());
            } else {
                const size_t at = 4 * (rng() % (file.size() / 4 + 1));
                if (at + 4 <= file.size()) file.replace(at, 4, be(rng() % 2 ? rng() : rng() % 64));
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        const RunResult r = utf(file);
        if (r.exited) {
            EXPECT_EQ(r.status, 1);
            continue;
        }
        // Found chunks lie inside the file.
        for (uint32_t w : {kDataWord, kPaletteWord}) {
            if (g().peek32(w) == 0) continue;
            EXPECT_LE(in_file(w), file.size());
        }
    }
}
