// LoadRawImage's failing steps: each one ends the task through reporterror
// with its own message, and a step that succeeds before it has its result.
#include <gtest/gtest.h>

#include <string>

#include "shell_files_fixture.h"
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/scene/scene.h"

using namespace shellfiles;

namespace {

constexpr uint32_t kLoadRawImage = 0x11d31c, kCount = 0x3f2100;

struct Failure {
    const char* what;
    uint32_t ordinal;  // the file call that fails, 0 for the allocator
    const char* line;
};

class RawImageFailures : public ShellFiles, public ::testing::WithParamInterface<Failure> {};

TEST_P(RawImageFailures, EachFailingStepReportsItsOwnMessage) {
    using namespace tessel::game;
    const Failure& c = GetParam();
    g().poke_string(0x11dc44, "error: %s\n");
    g().poke_string(0x11dc50, "open");
    g().poke_string(0x11dc68, "info");
    g().poke_string(0x11dc84, "alloc");
    g().poke_string(0x11dcac, "read");
    g().poke_string(0x11dcd1, "close");
    folders.write_data("raw.bin", std::string(300, 'r'));
    if (c.ordinal) bed.selector(kFileFolio, c.ordinal, [](PPCContext*) { return 0xFFFFFFF1u; });
    if (!c.ordinal) bed.fake(scene::kMsMyAlloc, [](PPCContext* x) { x->r[3] = 0; });
    g().poke32(kCount, 0x77777777u);
    bed.ctx()->r[3] = path("/raw.bin");
    bed.ctx()->r[4] = kCount;
    const RunResult r = bed.run(kLoadRawImage);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(bed.printed(), c.line);
    // The read's result is in the count word before its failure ends the task.
    if (c.ordinal == libs::kReadRawFile) {
        EXPECT_EQ(g().peek32(kCount), 0xFFFFFFF1u);
    }
}

// reporterror on its own: the message through the image's format, then
// the task ends with -1.
using ReportError = ShellFiles;
TEST_F(ReportError, PrintsTheMessageAndEndsTheTask) {
    g().poke_string(0x11dc44, "error: %s\n");
    g().poke_string(0x3f2200, "no track");
    bed.ctx()->r[3] = 0x3f2200;
    const RunResult r = bed.run(0x11d2e4);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(bed.printed(), "error: no track\n");
    const auto printf_calls = bed.selectors(1, 309), exits = bed.selectors(1, 8);
    ASSERT_EQ(printf_calls.size(), 1u);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(printf_calls[0].pc, 0x1d2fcu);
    EXPECT_EQ(exits[0].pc, 0x1d304u);
}

// An exit that returns (no task to end) lets reporterror return to its
// caller with the stack pointer and return address it was called with.
TEST_F(ReportError, AnExitThatReturnsGivesTheCallerItsFrameBack) {
    g().poke_string(0x11dc44, "error: %s\n");
    g().poke_string(0x3f2200, "no track");
    bed.selector(1, 8, [](PPCContext*) { return 0u; });
    bed.ctx()->r[3] = 0x3f2200;
    const uint32_t sp = bed.ctx()->r[1];
    const RunResult r = bed.run(0x11d2e4);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[1], sp);
    EXPECT_EQ(bed.printed(), "error: no track\n");
    EXPECT_EQ(bed.selectors(1, 8).size(), 1u);
}

const Failure kFailures[] = {
    {"info", tessel::game::libs::kGetRawFileInfo, "error: info\n"},
    {"alloc", 0, "error: alloc\n"},
    {"read", tessel::game::libs::kReadRawFile, "error: read\n"},
    {"close", tessel::game::libs::kCloseRawFile, "error: close\n"},
};
INSTANTIATE_TEST_SUITE_P(Steps, RawImageFailures, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& i) { return std::string(i.param.what); });

}  // namespace
