// The raw image and UTF texture loaders on small files of the data folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "guests/shooter/shooter.h"
#include "kernel/os/gk_state.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kReportError = 0x2c96d0, kLoadRaw = 0x2c9714, kLoadUtf = 0x2c9930;
constexpr uint32_t kName = 0x400000, kCount = 0x400100, kTexel = 0x400104, kPip = 0x400108;

std::string be(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}
std::string chunk(const std::string& id, const std::string& payload) { return id + be(payload.size()) + payload; }
std::string form(const std::string& chunks) { return "FORM" + be(4 + chunks.size()) + "TXTR" + chunks; }

// The selector calls of the log as "folio:ordinal@site", in order.
std::vector<std::string> selector_sites(const TranslatedBed& bed) {
    std::vector<std::string> out;
    char buf[32];
    for (const CallRecord& r : bed.log())
        if (r.kind == CallRecord::Kind::Selector) {
            std::snprintf(buf, sizeof buf, "%u:%u@%#x", r.folio, r.ordinal, r.pc);
            out.push_back(buf);
        }
    return out;
}

class ShooterLoaders : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    GameFolders folders;

    // The filesystem folio serves only a bound guest kernel.
    M2Kernel* kernel = nullptr;
    void TearDown() override {
        m2_guest_kernel_unbind();
        m2k_destroy(kernel);
        delete kernel;
    }
    void SetUp() override {
        kernel = new M2Kernel;
        m2k_init(kernel);
        ASSERT_EQ(m2_guest_kernel_bind(kernel, bed.ctx()), 0);
        bed.guest().poke_string(0x2c9870, "E:%s\n");
        bed.guest().poke_string(0x2c98b0, "alloc");
        bed.guest().poke_string(0x2c9b88, "utf alloc\n");
        bed.guest().poke_string(0x2c9bea, "utf framing\n");
    }
    RunResult raw(const std::string& name) {
        bed.guest().poke_string(kName, name);
        bed.ctx()->r[3] = kName;
        bed.ctx()->r[4] = kCount;
        return bed.run(kLoadRaw);
    }
    RunResult utf(const std::string& name, uint32_t flag) {
        bed.guest().poke_string(kName, name);
        bed.ctx()->r[3] = kName;
        bed.ctx()->r[4] = kTexel;
        bed.ctx()->r[5] = kPip;
        bed.ctx()->r[6] = flag;
        return bed.run(kLoadUtf);
    }
};

// An enemy type's frames: arrays of one texel and one PIP word per frame,
// then one texture file per frame named by the format and the frame number,
// or the name itself for a single frame.
TEST_F(ShooterLoaders, AnimationFramesLoadIntoTheTypesArrays) {
    constexpr uint32_t kLoadAnimations = 0x2c3340, kDescriptors = 0x2d25b8;
    bed.fake(kLoadUtf, [](PPCContext* c) { c->r[3] = 0; });
    const struct {
        uint32_t type, frames, flag;
    } cases[] = {{2, 3, 1}, {3, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const uint32_t d = kDescriptors + 100 * c.type;
        bed.guest().poke32(d + 20, c.frames);
        bed.clear_log();
        bed.ctx()->r[3] = c.type;
        bed.ctx()->r[4] = kName;
        bed.ctx()->r[5] = c.flag;
        bed.ctx()->r[6] = 0x77;
        // The frame saves the three arguments and not the word after them.
        const uint32_t after_args = bed.ctx()->r[1] - 144 + 112 + 12;
        bed.guest().poke32(after_args, 0x5a5a5a5au);
        ASSERT_FALSE(bed.run(kLoadAnimations).exited);
        EXPECT_EQ(bed.guest().peek32(after_args), 0x5a5a5a5au);
        const uint32_t texels = bed.guest().peek32(d + 28), pips = bed.guest().peek32(d + 32);
        const auto allocs = bed.selectors(1, 2);
        ASSERT_EQ(allocs.size(), 2u);
        EXPECT_EQ(allocs[0].r(3), 4 * c.frames);
        EXPECT_EQ(allocs[1].r(3), 4 * c.frames);
        EXPECT_NE(texels, 0u);
        EXPECT_NE(pips, 0u);
        EXPECT_NE(texels, pips);
        const auto loads = bed.calls_to(kLoadUtf);
        const auto names = bed.selectors(1, 324);  // sprintf of the frame's name
        ASSERT_EQ(loads.size(), c.frames);
        ASSERT_EQ(names.size(), c.frames == 1 ? 0u : c.frames);
        for (uint32_t i = 0; i < c.frames; ++i) {
            if (c.frames == 1) {
                EXPECT_EQ(loads[i].r(3), kName);
            } else {
                EXPECT_EQ(names[i].r(4), kName) << i;
                EXPECT_EQ(names[i].r(5), i) << i;
                EXPECT_EQ(loads[i].r(3), names[i].r(3)) << i;
            }
            EXPECT_EQ(loads[i].r(4), texels + 4 * i) << i;
            EXPECT_EQ(loads[i].r(5), pips + 4 * i) << i;
            EXPECT_EQ(loads[i].r(6), c.flag) << i;
        }
    }
}

// The two cloud images, one per field, each kept in its own word.
TEST_F(ShooterLoaders, CloudsLoadBothFieldImages) {
    constexpr uint32_t kLoadClouds = 0x2c6a7c, kEvenFile = 0x2c6f20, kOddFile = 0x2c6f57;
    constexpr uint32_t kEven = 0x2db158, kOdd = 0x2db15c;
    bed.fake(kLoadRaw, [](PPCContext* c) { c->r[3] = c->r[3] + 0x100000; });
    ASSERT_FALSE(bed.run(kLoadClouds).exited);
    const auto loads = bed.calls_to(kLoadRaw);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].r(3), kEvenFile);
    EXPECT_EQ(loads[1].r(3), kOddFile);
    EXPECT_EQ(bed.guest().peek32(kEven), kEvenFile + 0x100000);
    EXPECT_EQ(bed.guest().peek32(kOdd), kOddFile + 0x100000);
}

TEST_F(ShooterLoaders, RawFilesTrimToTheirSize) {
    folders.write_data("whole.raw", std::string(4096, 'a'));
    folders.write_data("odd.raw", std::string(2049, 'b'));
    folders.write_data("empty.raw", "");
    RunResult r = raw("/whole.raw");
    ASSERT_FALSE(r.exited) << bed.printed();
    EXPECT_EQ(bed.guest().peek32(kCount), 4096u);
    EXPECT_TRUE(bed.selectors(1, 5).empty());
    EXPECT_EQ(bed.guest().peek8(bed.ctx()->r[3] + 4095), 'a');
    r = raw("/odd.raw");
    ASSERT_FALSE(r.exited) << bed.printed();
    EXPECT_EQ(bed.guest().peek32(kCount), 2049u);
    const auto trims = bed.selectors(1, 5);
    ASSERT_EQ(trims.size(), 1u);
    EXPECT_EQ(trims[0].r(4), 4096u);
    EXPECT_EQ(trims[0].r(5), 2049u);
    r = raw("/empty.raw");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(bed.printed().find("E:alloc"), std::string::npos);
}

TEST_F(ShooterLoaders, LastFormWinsAndPipPassMakesColourZeroClear) {
    std::string forms;
    for (int f = 0; f < 3; ++f)
        forms += form(chunk("M2TD", std::string(8, 'h') + std::string(4, static_cast<char>('0' + f))) +
                      chunk("M2PI", std::string(8, 'p') + be(0) + be(0x00ffffff) + be(0x80000001) + be(0x12000000)));
    folders.write_data("three.utf", "CAT " + be(forms.size() + 8) + "TXTR" + forms.substr(0, 4) + forms.substr(4));
    RunResult r = utf("/three.utf", 1);
    ASSERT_FALSE(r.exited) << bed.printed();
    const uint32_t texel = bed.guest().peek32(kTexel), pip = bed.guest().peek32(kPip);
    ASSERT_NE(texel, 0u);
    EXPECT_EQ(bed.guest().peek8(texel), '2');
    const uint32_t want[4] = {0, 0x7fffffff, 0xff000001, 0};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(bed.guest().peek32(pip + 4 * i), want[i]) << i;
    // The texel chunk of the next FORM follows the PIP untouched.
}

TEST_F(ShooterLoaders, TexelsWithoutAPipLeaveThePipWordZero) {
    folders.write_data("plain.utf", form(chunk("M2TD", std::string(8, 'h') + "tttt")));
    bed.guest().poke32(kTexel, 0xdeadbeef);
    bed.guest().poke32(kPip, 0xdeadbeef);
    const RunResult r = utf("/plain.utf", 1);
    ASSERT_FALSE(r.exited) << bed.printed();
    EXPECT_EQ(bed.guest().peek32(kPip), 0u);
    const uint32_t texel = bed.guest().peek32(kTexel);
    ASSERT_NE(texel, 0xdeadbeefu);
    EXPECT_EQ(bed.guest().peek32(texel), 0x74747474u);
}

TEST_F(ShooterLoaders, ThePipPassRunsOnlyWithTheFlagAndOnlyOverTheEntries) {
    // Three entries, then the identifier of the chunk that follows.
    folders.write_data("pip.utf", form(chunk("M2PI", std::string(8, 'p') + be(0x05000000) + be(0x00000001) +
                                             be(0x80123456)) + chunk("ZZZZ", "")));
    const struct {
        uint32_t flag;
        uint32_t want[4];
    } cases[] = {
        {0, {0x05000000, 0x00000001, 0x80123456, 0x5A5A5A5A}},
        {0x80000000, {0, 0x7F000001, 0xFF123456, 0x5A5A5A5A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        const RunResult r = utf("/pip.utf", c.flag);
        ASSERT_FALSE(r.exited) << bed.printed();
        const uint32_t pip = bed.guest().peek32(kPip);
        ASSERT_NE(pip, 0u);
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(bed.guest().peek32(pip + 4 * i), c.want[i]) << i;
    }
}

// The walk counts each chunk's eight header bytes with its payload: a
// texel chunk after twelve empty ones is still inside the FORM and found.
TEST_F(ShooterLoaders, ATexelChunkAfterManyEmptyOnesIsFound) {
    std::string chunks;
    for (int i = 0; i < 12; ++i) chunks += chunk("ZZZZ", "");
    folders.write_data("late.utf", form(chunks + chunk("M2TD", std::string(8, 'h'))));
    bed.guest().poke32(kTexel, 0);
    const RunResult r = utf("/late.utf", 0);
    ASSERT_FALSE(r.exited) << bed.printed();
    const uint32_t word = bed.guest().peek32(kTexel);
    ASSERT_NE(word, 0u);
    EXPECT_EQ(bed.guest().peek32(word - 8), 0x68686868u);
    EXPECT_EQ(bed.guest().peek32(word - 16), 0x4d325444u) << "just past the M2TD chunk's header";
}

// A texel or PIP chunk needs its eight header bytes: eight bytes of payload
// are taken, seven end the task.
TEST_F(ShooterLoaders, TexelAndPipChunksOfEightBytesAreTheShortestTaken) {
    const struct {
        const char* id;
        size_t bytes;
        bool loads;
    } cases[] = {{"M2TD", 8, true}, {"M2TD", 7, false}, {"M2PI", 8, true}, {"M2PI", 7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " of " << c.bytes);
        folders.write_data("short.utf", form(chunk(c.id, std::string(c.bytes, 'q'))));
        bed.guest().poke32(kTexel, 0);
        bed.guest().poke32(kPip, 0);
        const RunResult r = utf("/short.utf", 0);
        if (!c.loads) {
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.status, 1);
            continue;
        }
        ASSERT_FALSE(r.exited) << bed.printed();
        const uint32_t word = bed.guest().peek32(std::string(c.id) == "M2TD" ? kTexel : kPip);
        ASSERT_NE(word, 0u);
        EXPECT_EQ(bed.guest().peek32(word - 8), 0x71717171u) << "the word names the payload past its header";
    }
}

// Every step of a raw load that fails ends the task through the error
// report with that step's message: the open of a missing file, and the
// information, read and close calls made on a handle that names no file.
TEST_F(ShooterLoaders, EachFailedRawStepIsReportedWithItsMessage) {
    folders.write_data("whole.raw", std::string(64, 'a'));
    bed.log_rows();
    uint32_t broken = 0;
    for (uint32_t ordinal : {40u, 37u, 36u})
        bed.before_selector(4, ordinal, [&broken, ordinal](PPCContext* c) {
            if (broken == ordinal) c->r[3] = 0x7ffffff0u;
        });
    const struct {
        const char* what;
        const char* name;
        uint32_t ordinal, message;
    } cases[] = {
        {"open", "/missing.raw", 0, 0x2c987c},
        {"information", "/whole.raw", 40, 0x2c9894},
        {"read", "/whole.raw", 37, 0x2c98d8},
        {"close", "/whole.raw", 36, 0x2c98fd},
        {"none", "/whole.raw", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        broken = c.ordinal;
        bed.clear_log();
        const RunResult r = raw(c.name);
        const auto reports = bed.calls_to(kReportError);
        if (c.message == 0) {
            EXPECT_FALSE(r.exited) << bed.printed();
            EXPECT_TRUE(reports.empty());
            EXPECT_EQ(bed.guest().peek32(kCount), 64u);
            const auto info = bed.selectors(4, 40);
            ASSERT_EQ(info.size(), 1u);
            EXPECT_EQ(info[0].r(5), 40u) << "the information block's size";
            continue;
        }
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, -1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].r(3), c.message);
    }
    // A read that brings nothing is no failed read.
    broken = 0;
    bed.before_selector(4, 37, [](PPCContext* c) { c->r[5] = 0; });
    bed.clear_log();
    raw("/whole.raw");
    EXPECT_EQ(bed.guest().peek32(kCount), 0u);
    for (const auto& report : bed.calls_to(kReportError)) EXPECT_NE(report.r(3), 0x2c98d8u);
}

// Each selector call is made from its own site; the host tells the calls of
// a routine apart by site.
TEST_F(ShooterLoaders, CallSites) {
    folders.write_data("odd.raw", std::string(2049, 'b'));
    ASSERT_FALSE(raw("/odd.raw").exited) << bed.printed();
    EXPECT_EQ(selector_sites(bed), (std::vector<std::string>{"4:35@0x9740", "4:40@0x9760", "1:2@0x9788",
                                                             "4:37@0x97b0", "4:36@0x97d8", "1:5@0x9814"}));
    folders.write_data("plain.utf", form(chunk("M2TD", std::string(12, 'h'))));
    bed.clear_log();
    ASSERT_FALSE(utf("/plain.utf", 0).exited) << bed.printed();
    EXPECT_EQ(selector_sites(bed),
              (std::vector<std::string>{"4:35@0x9960", "4:40@0x9980", "1:2@0x9994", "4:37@0x99bc", "4:36@0x99dc"}));

    // A failed trim reports from its own branch; the report prints its
    // message through the format, then exits with -1.
    bed.log_rows();
    bed.kernel(5, [](PPCContext*) { return 0u; });
    bed.clear_log();
    RunResult r = raw("/odd.raw");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, -1);
    const auto reports = bed.calls_to(kReportError);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].lr, 0x9824u);
    EXPECT_EQ(reports[0].r(3), 0x2c991bu);
    std::vector<std::string> sites = selector_sites(bed);
    ASSERT_GE(sites.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(sites.end() - 2, sites.end()),
              (std::vector<std::string>{"1:309@0x96ec", "1:8@0x96f4"}));
    const auto exits = bed.selectors(1, 8);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].r(3), 0xffffffffu);

    // Framing failure: its message and exit from their own sites.
    folders.write_data("bad.utf", "JUNK" + std::string(12, '\0'));
    bed.clear_log();
    r = utf("/bad.utf", 0);
    EXPECT_TRUE(r.exited);
    sites = selector_sites(bed);
    ASSERT_GE(sites.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(sites.end() - 2, sites.end()),
              (std::vector<std::string>{"1:309@0x9a10", "1:8@0x9a18"}));
    EXPECT_EQ(bed.selectors(1, 309).back().r(3), 0x2c9beau);
}

TEST_F(ShooterLoaders, MalformedFilesEndWithStatusOne) {
    folders.write_data("bad.utf", "JUNK" + std::string(12, '\0'));
    folders.write_data("long.utf", form(chunk("M2TD", std::string(8, 'x')).substr(0, 4) + be(4000) + "xxxx"));
    for (const char* name : {"/bad.utf", "/long.utf"}) {
        const RunResult r = utf(name, 1);
        EXPECT_TRUE(r.exited) << name;
        EXPECT_EQ(r.status, 1) << name;
    }
    EXPECT_NE(bed.printed().find("utf framing"), std::string::npos);
}

// A file that will not open, or no memory for its block, ends the loader
// with status 1 and its own message from its own sites.
TEST_F(ShooterLoaders, UtfOpenAndMemoryFailuresEndWithStatusOne) {
    folders.write_data("plain.utf", form(chunk("M2TD", std::string(12, 'h'))));
    const struct {
        const char* name;
        bool no_memory;
        uint32_t message, site;
    } cases[] = {{"/missing.utf", false, 0x2c9b64, 0x996c}, {"/plain.utf", true, 0x2c9b88, 0x99a0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.no_memory) bed.kernel(2, [](PPCContext*) { return 0u; });  // AllocMem
        bed.clear_log();
        const RunResult r = utf(c.name, 1);
        bed.default_kernel(2);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        ASSERT_FALSE(bed.selectors(1, 309).empty());
        EXPECT_EQ(bed.selectors(1, 309).back().r(3), c.message);
        const std::vector<std::string> sites = selector_sites(bed);
        ASSERT_GE(sites.size(), 2u);
        char print[32], exit[32];
        std::snprintf(print, sizeof print, "1:309@%#x", c.site);
        std::snprintf(exit, sizeof exit, "1:8@%#x", c.site + 8);
        EXPECT_EQ(std::vector<std::string>(sites.end() - 2, sites.end()), (std::vector<std::string>{print, exit}));
    }
}

// Seeded damage to a good file: the loader either loads it or ends with
// status 1, and the guard words around its block stay as they were.
TEST_F(ShooterLoaders, FuzzedFilesLoadOrExitCleanly) {
    const std::string good = form(chunk("M2TD", std::string(12, 't')) + chunk("M2PI", std::string(8, 'p') + be(5)));
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        std::string f = good;
        const int kind = round % 3;
        if (kind == 0) f.resize(rng() % f.size() + 1);
        if (kind == 1) f[rng() % f.size()] = static_cast<char>(rng());
        if (kind == 2) {
            const size_t at = 4 * (rng() % (f.size() / 4));
            const std::string w = be(static_cast<uint32_t>(rng()));
            f.replace(at, 4, w);
        }
        folders.write_data("fuzz.utf", f);
        bed.kernel(2, [](PPCContext* c) {  // AllocMem: a block between guard words
            const uint32_t size = c->r[3];
            if (size == 0) return 0u;
            for (uint32_t i = 0; i < 16; ++i) {
                wr32(c, 0x600000 + 4 * i, 0xA5A5A5A5u);
                wr32(c, 0x600040 + ((size + 3) & ~3u) + 4 * i, 0x5A5A5A5Au);
            }
            return 0x600040u;
        });
        const RunResult r = utf("/fuzz.utf", 1);
        if (r.exited) {
            EXPECT_EQ(r.status, 1) << round;
        }
        const uint32_t end = 0x600040 + ((static_cast<uint32_t>(f.size()) + 3) & ~3u);
        for (uint32_t i = 0; i < 16; ++i) {
            EXPECT_EQ(bed.guest().peek32(0x600000 + 4 * i), 0xA5A5A5A5u) << round;
            EXPECT_EQ(bed.guest().peek32(end + 4 * i), 0x5A5A5A5Au) << round;
        }
    }
}

}  // namespace
