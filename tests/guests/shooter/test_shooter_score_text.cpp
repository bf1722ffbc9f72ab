// The score line through the real font folio with a synthetic font file:
// the two text states rebuilt in turn, the formatted string and its length.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "devices/fonts/test_font_fixture.h"
#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

// Runs the guest's score text set-up once, then its draw for three frames, with a font built in
// memory and written out as a file for the font folio to open. The set-up fills a layout block at
// 0x2dee08 and leaves two text state pointers side by side at 0x2d2488. Each draw formats three
// numbers, rebuilds one of the two states and draws that same one, which the test follows through
// the logged calls. The set-up has to run first, as the draws work on the states and layout it
// leaves.
constexpr uint32_t kInitText = 0x2cfb78, kDrawScoreText = 0x2cfcac;
constexpr uint32_t kGs = 0x500000, kList = 0x510000, kBitmap = 0x520000;

class ShooterScoreText : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    GameFolders folders;
    M2Kernel* kernel = nullptr;

    void SetUp() override {
        kernel = new M2Kernel;
        m2k_init(kernel);
        ASSERT_EQ(m2_guest_kernel_bind(kernel, bed.ctx()), 0);
        const font_test::Bytes font = font_test::font_file(font_test::FontSpec{48, 20});
        folders.write_data("System.m2/Fonts/Score.font", std::string(font.begin(), font.end()));
        bed.guest().poke_string(0x2cfdc0, "Score");
        // "0" and its ending zero fill 0x2cfdcf and 0x2cfdd0, so the format starts on the very
        // next byte; a longer string here would be cut into by it.
        bed.guest().poke_string(0x2cfdcf, "0");
        bed.guest().poke_string(0x2cfdd1, "%d:%d:%d");
        const float layout[6] = {10, 20, 1, 0, 576, 216};
        const uint32_t at[6] = {0x2cfda8, 0x2cfdac, 0x2cfdb0, 0x2cfdb4, 0x2cfdb8, 0x2cfdbc};
        for (int i = 0; i < 6; ++i) bed.guest().poke_f32(at[i], layout[i]);
        bed.guest().poke32(0x2d2490, 0);
    }
    void TearDown() override {
        // The font slots are not part of the fixture, so items still in use are released here,
        // while the kernel is bound, and do not carry over into the next test.
        for (auto& s : g_font_slots)
            if (s.used) m2_font_release_item(s.item);
        m2_guest_kernel_unbind();
        m2k_destroy(kernel);
        delete kernel;
    }
};

TEST_F(ShooterScoreText, StatesAreRebuiltInTurn) {
    // The layout is written whole over whatever lay there, but for the four
    // words the font folio ignores here.
    constexpr uint32_t kLayout = 0x2dee08;
    for (uint32_t i = 0; i < 68; i += 4) bed.guest().poke32(kLayout + i, i >= 28 && i <= 40 ? 0 : 0xa5a5a5a5u);
    ASSERT_FALSE(bed.run(kInitText).exited);
    ASSERT_GT(static_cast<int32_t>(bed.guest().peek32(0x2dee00)), 0) << bed.printed();
    const uint32_t state0 = bed.guest().peek32(0x2d2488), state1 = bed.guest().peek32(0x2d248c);
    ASSERT_NE(state0, 0u);
    ASSERT_NE(state1, 0u);
    auto bits = [](float f) { return std::bit_cast<uint32_t>(f); };
    std::vector<uint32_t> layout;
    for (uint32_t i = 0; i < 68; i += 4) layout.push_back(bed.guest().peek32(kLayout + i));
    // The last two words are the text pointer and length: the one-character "0" until a draw puts
    // the formatted score there.
    EXPECT_EQ(layout, (std::vector<uint32_t>{68, bits(10), bits(20), 0xe00000u, 0, bits(1), bits(1), 0, 0, 0, 0,
                                             bits(0), bits(0), bits(576), bits(216), 0x2cfdcfu, 1}));

    FakeGState gs{bed.guest(), kGs, kList, kBitmap};
    bed.guest().poke32(kGs + 4, kList + 40000);
    bed.guest().poke32(0x2d2460, 0);
    bed.guest().poke32(0x2d240c, 3);
    bed.guest().poke32(0x2dc8c8, 12345);
    std::vector<uint32_t> rebuilt;
    for (int frame = 0; frame < 3; ++frame) {
        bed.clear_log();
        bed.ctx()->r[3] = kGs;
        bed.guest().poke32(bed.ctx()->r[1] - 24, 0);  // the frame word that keeps the GState: nothing left over
        const RunResult r = bed.run(kDrawScoreText);
        ASSERT_FALSE(r.exited);
        ASSERT_TRUE(r.abi_kept) << r.abi_diff;
        const auto created = bed.selectors(9, 0);
        ASSERT_EQ(created.size(), 1u);
        // Turns the address of the state pointer into its index: 0x2d248c - 0x2d2488 is 4, which
        // makes state 1.
        rebuilt.push_back((created[0].r(3) - 0x2d2488) / 4);
        const auto drawn = bed.selectors(9, 2);
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_EQ(drawn[0].r(3), kGs) << "drawn into the GState it was given";
        // The pointer is read back from the slot just rebuilt, so drawing the other, older state
        // would fail here.
        EXPECT_EQ(drawn[0].r(4), bed.guest().peek32(created[0].r(3)));
        EXPECT_EQ(bed.selectors(9, 1).size(), 1u);
    }
    EXPECT_EQ(rebuilt, (std::vector<uint32_t>{1, 0, 1}));
    EXPECT_EQ(bed.guest().peek_string(0x2dee50), "0:3:12345");
    EXPECT_EQ(bed.guest().peek32(0x2dee08 + 60), 0x2dee50u);
    EXPECT_EQ(bed.guest().peek32(0x2dee08 + 64), 9u);
    // The text's own command list (on the heap) draws in the layout's
    // colour, on no background.
    bool coloured = false;
    // Looks for five words in a row at any word address and stops at the first match, so the test
    // need not know where the list was allocated.
    for (uint32_t a = 0x100000; a < 0x1000000 && !coloured; a += 4)
        coloured = bed.guest().peek32(a) == 0x10016440u && bed.guest().peek32(a + 4) == 0xe00000u &&
                   bed.guest().peek32(a + 8) == 0xe00000u && bed.guest().peek32(a + 12) == 0x10008054u &&
                   bed.guest().peek32(a + 16) == 0u;
    EXPECT_TRUE(coloured) << "no colour block of 0xe00000 on no background in the list";
}

}  // namespace
