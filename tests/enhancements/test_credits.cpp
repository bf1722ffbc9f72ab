// Restored credits: set-up once with the font copy, one frame per pass, the
// end on a new press from the 30th pass or when the credits finish, and
// the text-blend rearm.
#include <gtest/gtest.h>

#include "game/game_hooks.h"
#include "enhancements/switches.h"
#include "support/game_font.h"
#include "support/translated_bed.h"
#include "switch_env.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kInit = 0x1103a4, kIterate = 0x1103f8, kTeardown = 0x11068c;
constexpr uint32_t kDrawBackground = 0x137870, kSetSrc = 0x171d74;
constexpr uint32_t kRecord = 0x300000, kGState = 0x310000, kBackgroundWord = 0x18a8d8, kBackground = 0x312000;
constexpr uint32_t kSubstate = 0x1877dc;

class Credits : public ::testing::Test {
protected:
    void SetUp() override {
        m2_credits_state_reset();
        for (uint32_t a : {kInit, kTeardown, kDrawBackground, kSetSrc}) bed_.fake(a);
        bed_.fake(kIterate, [this](PPCContext* c) { c->r[3] = iterate_result_; });
        bed_.sync();
        TestGuest& g = bed_.guest();
        g.poke32(0x184cf4, kRecord);
        g.poke32(kRecord, kGState);
        g.poke32(kBackgroundWord, kBackground);
    }
    void TearDown() override { m2_credits_state_reset(); }

    // One state-driver pass with the given action word at r1 + 28.
    uint32_t pass(uint32_t actions) {
        PPCContext* c = bed_.ctx();
        c->r[1] = kStackTop - 0x200;
        bed_.guest().poke32(c->r[1] + 28, actions);
        return m2_credits_state_step(c);
    }
    bool ended() { return bed_.guest().peek32(kSubstate) == 27; }

    ScopedEnv on_{"M2_RESTORE_CREDITS", std::string("1")};
    TranslatedBed bed_;
    uint32_t iterate_result_ = 1;
};

TEST_F(Credits, OneFramePerPass) {
    ASSERT_EQ(pass(0), 1u);
    ASSERT_EQ(pass(0), 1u);
    EXPECT_EQ(bed_.guest().peek32(kSubstate), 13u);
    EXPECT_EQ(bed_.calls_to(kInit).size(), 1u);
    // Each pass: background, source bitmap, iterate, in that order.
    std::vector<uint32_t> order;
    for (const CallRecord& r : bed_.log())
        if (r.kind == CallRecord::Kind::Guest) order.push_back(r.addr);
    const std::vector<uint32_t> want = {kInit, kDrawBackground, kSetSrc, kIterate, kDrawBackground, kSetSrc, kIterate};
    EXPECT_EQ(order, want);
    EXPECT_EQ(bed_.calls_to(kDrawBackground)[0].r(3), kBackground);
    EXPECT_EQ(bed_.calls_to(kSetSrc)[0].r(3), kGState);
}

// Without a background or a graphics state their calls are left out; the
// credits still draw.
TEST_F(Credits, NoBackgroundOrGraphicsStateIsSkipped) {
    bed_.guest().poke32(kBackgroundWord, 0);
    bed_.guest().poke32(kRecord + 0, 0);
    ASSERT_EQ(pass(0), 1u);
    std::vector<uint32_t> order;
    for (const CallRecord& r : bed_.log())
        if (r.kind == CallRecord::Kind::Guest) order.push_back(r.addr);
    EXPECT_EQ(order, (std::vector<uint32_t>{kInit, kIterate}));
}

TEST_F(Credits, PressesCountFromThe30thPass) {
    struct Case {
        const char* what;
        std::vector<uint32_t> actions;  // one word per pass
        int end_pass;                   // 0: still running after the last
    };
    std::vector<uint32_t> held(40, 1), late(30, 0), early(30, 0), release_and_press(32, 1);
    late[29] = 2;
    early[28] = 2;
    release_and_press[30] = 0;
    release_and_press[31] = 1;
    const Case cases[] = {
        {"held from the start", held, 0},
        {"pressed in pass 30", late, 30},
        {"pressed in pass 29", early, 0},
        {"released and pressed again", release_and_press, 32},
    };
    for (const Case& c : cases) {
        m2_credits_state_reset();
        bed_.guest().poke32(kSubstate, 0);
        bed_.clear_log();
        int end = 0;
        for (size_t i = 0; i < c.actions.size() && end == 0; ++i) {
            ASSERT_EQ(pass(c.actions[i]), 1u);
            if (ended()) end = static_cast<int>(i) + 1;
        }
        EXPECT_EQ(end, c.end_pass) << c.what;
        EXPECT_EQ(bed_.calls_to(kTeardown).size(), c.end_pass ? 1u : 0u) << c.what;
    }
    TestGuest& g = bed_.guest();
    EXPECT_EQ(g.peek32(0x1877e4), 13u);
    EXPECT_EQ(g.peek32(0x1877ec), 1u);
    EXPECT_EQ(g.peek32(0x188af4), 1u);
    // A later entry sets the screen up afresh.
    bed_.clear_log();
    pass(0);
    EXPECT_EQ(bed_.calls_to(kInit).size(), 1u);
}

// The action word is read from the driver's frame only while r1 lies in
// 32..0xfffffe0; outside that a press does not count.
TEST_F(Credits, ThePressIsReadOnlyFromAStackInRange) {
    const struct {
        uint32_t sp;
        bool ends;
    } cases[] = {{31, false}, {32, true}, {0xfffffe0, true}, {0xfffffe1, false}};
    for (const auto& k : cases) {
        m2_credits_state_reset();
        bed_.guest().poke32(kSubstate, 0);
        for (int i = 0; i < 29; ++i) ASSERT_EQ(pass(0), 1u);
        if (k.sp + 32 <= 0x10000000u) bed_.guest().poke32(k.sp + 28, 2);
        bed_.ctx()->r[1] = k.sp;
        ASSERT_EQ(m2_credits_state_step(bed_.ctx()), 1u);
        EXPECT_EQ(ended(), k.ends) << std::hex << k.sp;
    }
}

TEST_F(Credits, FinishedCreditsEndAtOnce) {
    iterate_result_ = 0;
    ASSERT_EQ(pass(0), 1u);
    EXPECT_TRUE(ended());
    EXPECT_EQ(bed_.calls_to(kTeardown).size(), 1u);
}

TEST_F(Credits, FontCopiedOnlyWithoutOne) {
    TestGuest& g = bed_.guest();
    const GameFont second = plant_game_font(g, 0x330000, digits_and_letters_font());
    g.poke32(0x18aa70, 0x10000000u - 100);  // too close to the end: the second choice
    g.poke32(0x18aa74, second.record);
    pass(0);
    EXPECT_EQ(g.peek32(kRecord + 1672 + 148), second.map);
    EXPECT_EQ(g.peek32(kRecord + 1672 + 160), kRecord + 1672 + 0x1000);  // relocated
    EXPECT_EQ(g.peek32(kRecord + 1672 + 76), digits_and_letters_font().texture);

    // With the record's font present (+1820 nonzero) nothing is copied.
    m2_credits_state_reset();
    g.poke32(kRecord + 1672 + 160, 0x1234);
    pass(0);
    EXPECT_EQ(g.peek32(kRecord + 1672 + 160), 0x1234u);

    // With no usable font the credits run without a copy.
    m2_credits_state_reset();
    for (uint32_t i = 0; i < 5916; i += 4) g.poke32(kRecord + 1672 + i, 0);
    g.poke32(0x18aa70, 0);
    g.poke32(0x18aa74, 0);
    bed_.clear_log();
    EXPECT_EQ(pass(0), 1u);
    EXPECT_TRUE(g.all_zero(kRecord + 1672, 5916));
    EXPECT_EQ(bed_.calls_to(kInit).size(), 1u);
}

// The switch is read once and holds until a state reset, which reads it
// again: turned off, the next pass leaves the credits to the game.
TEST_F(Credits, AStateResetReadsTheSwitchAgain) {
    EXPECT_EQ(pass(0), 1u);
    setenv("M2_RESTORE_CREDITS", "0", 1);
    EXPECT_EQ(pass(0), 1u);
    m2_credits_state_reset();
    bed_.clear_log();
    EXPECT_EQ(pass(0), 0u);
    EXPECT_TRUE(bed_.log().empty());
    setenv("M2_RESTORE_CREDITS", "1", 1);
    m2_credits_state_reset();
    EXPECT_EQ(pass(0), 1u);
    EXPECT_EQ(bed_.calls_to(kInit).size(), 1u);
}

TEST_F(Credits, TextBlendRearm) {
    bed_.guest().poke32(0x18ab78, 7);
    m2_credits_text_blend_rearm(bed_.ctx());
    EXPECT_EQ(bed_.guest().peek32(0x18ab78), 0xffffffffu);
}

TEST_F(Credits, RecordOutOfRangeLeavesTheGame) {
    bed_.guest().poke32(0x184cf4, 0x10000000u - 7587);
    EXPECT_EQ(pass(0), 0u);
    EXPECT_TRUE(bed_.log().empty());
}

}  // namespace
