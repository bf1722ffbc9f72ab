// Restored best times: arming, the set-up (track entry, label font, the
// place font through the game's loader or the fallback), the labels, the
// end on a new press from the 30th pass, the background hook and the
// unfinished-race fill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/game_hooks.h"
#include "enhancements/switches.h"
#include "support/game_font.h"
#include "support/translated_bed.h"
#include "switch_env.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kGetTrack = 0x131718, kLoadFont = 0x14e8a0, kSetSrc = 0x171d74, kDrawBestTimes = 0x1379cc,
                   kDrawText = 0x14e9f8, kGetMinSecHund = 0x1149a8;
constexpr uint32_t kRecord = 0x300000, kGState = 0x310000, kTrackTable = 0x311000;
constexpr uint32_t kFontFirst = 0x320000, kFontSecond = 0x330000;
constexpr uint32_t kSlot1 = 0x187a98, kSlot2 = 0x1891b8, kLoaderIndex = 0x180be8, kLoaderSizes = 0x180bf1;

struct Label {
    std::string text;
    float x, y;
};

class BestTimes : public ::testing::Test {
protected:
    void SetUp() override {
        m2_best_times_state_reset();
        bed_.fake(kGetTrack, [this](PPCContext* c) { c->r[3] = track_; });
        bed_.fake(kLoadFont, [this](PPCContext* c) {
            load_path_ = bed_.guest().peek_string(c->r[4]);
            load_r1_ = c->r[1];
            c->r[3] = load_result_;
        });
        bed_.fake(kDrawText, [this](PPCContext* c) {
            labels_.push_back({bed_.guest().peek_string(c->r[5]), c->f[1], c->f[2]});
        });
        for (uint32_t a : {kSetSrc, kDrawBestTimes}) bed_.fake(a);
        bed_.sync();
        TestGuest& g = bed_.guest();
        g.poke32(0x184cf4, kRecord);
        g.poke32(kRecord, kGState);
        g.poke32(0x18aa6c, kTrackTable);
        for (uint32_t i = 0; i < 16 * 12; i += 4) g.poke32(kTrackTable + i, 0xa0000000u + i);
        plant_game_font(g, kFontFirst, digits_and_letters_font());
        plant_game_font(g, kFontSecond, digits_and_letters_font());
        g.poke32(0x18aa70, kFontFirst);
        g.poke32(0x18aa74, kFontSecond);
        for (uint32_t i = 0; i < 25; ++i) g.poke8(kLoaderIndex + i, uint8_t(0x40 + i));
    }
    void TearDown() override { m2_best_times_state_reset(); }

    void arm(uint32_t outcome) {
        bed_.ctx()->r[25] = outcome;
        bed_.ctx()->r[18] = 0x77;
        m2_best_times_arm(bed_.ctx());
    }
    uint32_t pass(uint32_t actions = 0) {
        PPCContext* c = bed_.ctx();
        c->r[1] = kStackTop - 0x200;
        bed_.guest().poke32(c->r[1] + 28, actions);
        return m2_best_times_state_step(c);
    }
    bool loader_bytes_untouched() {
        for (uint32_t i = 0; i < 25; ++i)
            if (bed_.guest().peek8(kLoaderIndex + i) != 0x40 + i) return false;
        return true;
    }

    ScopedEnv on_{"M2_RESTORE_BEST_TIMES", std::string("1")};
    TranslatedBed bed_;
    uint32_t track_ = 3;
    uint32_t load_result_ = 0;
    std::string load_path_;
    uint32_t load_r1_ = 0;
    std::vector<Label> labels_;
};

TEST_F(BestTimes, ArmingTakesOutcomesBelowThree) {
    arm(3);
    EXPECT_EQ(bed_.ctx()->r[18], 0x77u);
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(bed_.log().empty());
    // Setting the source leaves r3 as it will: the draw is still asked for
    // with 0 there and the outcome in r4.
    bed_.fake(kSetSrc, [](PPCContext* c) { c->r[3] = 0x5e7; });
    bed_.sync();
    arm(1);
    EXPECT_EQ(bed_.ctx()->r[18], 0u);
    EXPECT_EQ(pass(), 1u);
    ASSERT_EQ(bed_.calls_to(kDrawBestTimes).size(), 1u);
    EXPECT_EQ(bed_.calls_to(kDrawBestTimes)[0].r(3), 0u);
    EXPECT_EQ(bed_.calls_to(kDrawBestTimes)[0].r(4), 1u);
}

// A reset forgets an arming: the next pass shows nothing.
TEST_F(BestTimes, AResetDisarms) {
    arm(1);
    m2_best_times_state_reset();
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(bed_.log().empty());
}

// A reset also forgets the switch's cached reading: a switch turned off
// since is read afresh and the screen stays the game's.
TEST_F(BestTimes, AResetRereadsTheSwitch) {
    ASSERT_EQ(m2_restore_best_times_enabled(), 1);
    setenv("M2_RESTORE_BEST_TIMES", "0", 1);
    m2_best_times_state_reset();
    EXPECT_EQ(m2_restore_best_times_enabled(), 0);
    arm(1);
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(bed_.calls_to(kDrawBestTimes).empty());
    setenv("M2_RESTORE_BEST_TIMES", "1", 1);
}

// Without a game record (none yet, or a pointer past guest memory) the
// step leaves the state alone and stays armed for the frame that has one.
TEST_F(BestTimes, NoGameRecordWaitsArmed) {
    arm(1);
    for (const uint32_t record : {0u, 0xffffffdu}) {
        bed_.guest().poke32(0x184cf4, record);
        EXPECT_EQ(pass(), 0u) << std::hex << record;
    }
    EXPECT_TRUE(bed_.log().empty());
    // The last word of guest memory is a record like any other.
    bed_.guest().poke32(0xffffffcu, kGState);
    bed_.guest().poke32(0x184cf4, 0xffffffcu);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(), 1u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bed_.calls_to(kDrawBestTimes).size(), 1u);
    EXPECT_EQ(bed_.calls_to(kSetSrc).at(0).r(3), kGState);
    // A context without guest memory is refused.
    PPCContext bare = *bed_.ctx();
    bare.mem = nullptr;
    EXPECT_EQ(m2_best_times_state_step(&bare), 0u);
}

TEST_F(BestTimes, TrackOutOfRangeShowsNothing) {
    // A track past the table, no table, a table whose sixteen entries would
    // run past guest memory.
    for (const auto& [bad_track, table] : {std::pair{16u, kTrackTable}, std::pair{2u, 0u}, std::pair{3u, 0xfffff41u}}) {
        track_ = bad_track;
        bed_.guest().poke32(0x18aa6c, table);
        arm(0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(pass(), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(pass(), 0u) << "disarmed";
        // Disarmed for good: a track that becomes valid shows nothing either.
        const uint32_t track = track_;
        track_ = 3;
        bed_.guest().poke32(0x18aa6c, kTrackTable);
        EXPECT_EQ(pass(), 0u);
        track_ = track;
        EXPECT_TRUE(bed_.calls_to(kDrawBestTimes).empty());
        EXPECT_TRUE(bed_.guest().all_zero(0x1879f8, 16));
    }
}

// The highest table the check allows: the last track's entry is the last
// twelve bytes of guest memory, copied whole and nothing read past them.
TEST_F(BestTimes, TheLastTrackOfATableAtTheTopOfMemory) {
    constexpr uint32_t kTable = 0xfffff40u, kEntry = kTable + 15 * 12;
    static_assert(kEntry + 12 == 0x10000000u);
    track_ = 15;
    bed_.guest().poke32(0x18aa6c, kTable);
    for (uint32_t i = 0; i < 12; ++i) bed_.guest().poke8(kEntry + i, uint8_t(0xc1 + i));
    bed_.guest().poke32(0x187a04, 0x5a5a5a5au);
    arm(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(), 1u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("OOB"), std::string::npos) << log;
    EXPECT_NE(log.find("track=15"), std::string::npos) << log;
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(bed_.guest().peek8(0x1879f8 + i), 0xc1u + i) << i;
    EXPECT_EQ(bed_.guest().peek32(0x187a04), 0u);
}

TEST_F(BestTimes, PlaceFontFromTheDiscThenRestored) {
    arm(0);
    bed_.guest().poke32(0x187a04, 0x5a5a5a5au);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pass(), 1u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[best-times] layout=0 track=3 place font=disc font\n"), std::string::npos) << log;
    // The track's entry, then a zero word.
    EXPECT_EQ(bed_.guest().peek32(0x1879f8), 0xa0000000u + 36);
    EXPECT_EQ(bed_.guest().peek32(0x187a00), 0xa0000000u + 44);
    EXPECT_EQ(bed_.guest().peek32(0x187a04), 0u);
    // The loader's call: slot 1, the path below the stack, the patched tables.
    ASSERT_EQ(bed_.calls_to(kLoadFont).size(), 1u);
    const CallRecord r = bed_.calls_to(kLoadFont)[0];
    EXPECT_EQ(load_path_, "data/font/helv42.font");
    EXPECT_EQ(load_r1_, kStackTop - 0x200 - 128);
    EXPECT_EQ(bed_.guest().peek32(load_r1_), kStackTop - 0x200);  // back chain
    const uint32_t want[] = {kSlot1, kStackTop - 0x200 - 64, 27, 32, 1, kLoaderIndex, kLoaderSizes, 0x123a40};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(r.regs[i], want[i]) << "r" << i + 3;
    EXPECT_EQ(bed_.ctx()->r[1], kStackTop - 0x200);
    const uint8_t index[] = {0x2f, 0x0a, 0x27, 0x04, 0xff, 0x45, 0x46, 0x47, 0x48};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(bed_.guest().peek8(kLoaderIndex + i), index[i]) << i;
    for (uint32_t i = 0; i < 14; ++i) EXPECT_EQ(bed_.guest().peek8(kLoaderSizes + i), i < 10 ? 0x1a : 0x1b) << i;
    // The label font went to slot 2; slot 1 is the loader's.
    EXPECT_EQ(bed_.guest().peek32(kSlot2 + 160), kSlot2 + 0x1000);
    EXPECT_TRUE(bed_.guest().all_zero(kSlot1, 5916));

    // Passes 2..29 ignore a press; a new press in pass 30 ends the screen.
    for (int p = 2; p <= 29; ++p) ASSERT_EQ(pass(p == 29 ? 1 : 0), 1u);
    for (uint32_t i = 0; i < 5916; i += 4) bed_.guest().poke32(kSlot1 + i, 0xF0F0F0F0);  // the loaded font
    bed_.clear_log();
    bed_.guest().poke8(kSlot2 + 5916, 0x5a);  // the bytes just past the slots and the track entry
    bed_.guest().poke8(0x1879f8 + 16, 0x5a);
    ASSERT_EQ(pass(4), 1u);
    EXPECT_EQ(bed_.guest().peek8(kSlot2 + 5916), 0x5au);
    EXPECT_EQ(bed_.guest().peek8(0x1879f8 + 16), 0x5au);
    EXPECT_TRUE(bed_.guest().all_zero(kSlot1, 5916)) << "the place font's slot is emptied";
    EXPECT_TRUE(bed_.calls_to(kDrawBestTimes).empty());
    EXPECT_TRUE(loader_bytes_untouched());
    EXPECT_TRUE(bed_.guest().all_zero(kSlot2, 5916));
    EXPECT_TRUE(bed_.guest().all_zero(0x1879f8, 16));
    EXPECT_EQ(bed_.guest().peek32(0x1877ec), 1u);
    EXPECT_EQ(pass(4), 0u) << "disarmed";
    // Ended, the screen's hooks are idle.
    bed_.clear_log();
    m2_best_times_background_done(bed_.ctx());
    EXPECT_TRUE(bed_.calls_to(kSetSrc).empty());
}

// A press held down across the first thirty passes is no new press: only
// a button pressed afresh ends the screen.
TEST_F(BestTimes, AHeldPressDoesNotEndTheScreen) {
    arm(0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pass(), 1u);
    for (int p = 2; p <= 29; ++p) ASSERT_EQ(pass(p >= 20 ? 1 : 0), 1u);
    testing::internal::GetCapturedStderr();
    bed_.clear_log();
    EXPECT_EQ(pass(1), 1u);
    EXPECT_EQ(bed_.calls_to(kDrawBestTimes).size(), 1u) << "still shown";
    bed_.clear_log();
    EXPECT_EQ(pass(1 | 4), 1u);
    EXPECT_TRUE(bed_.calls_to(kDrawBestTimes).empty()) << "ended";
}

// A pass whose stack cannot be read forgets the held controls: what is
// held in the next readable pass counts as newly pressed.
TEST_F(BestTimes, AnUnreadableStackForgetsTheHeldControls) {
    arm(0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pass(), 1u);
    for (int p = 2; p <= 30; ++p) ASSERT_EQ(pass(1), 1u);
    testing::internal::GetCapturedStderr();
    PPCContext* c = bed_.ctx();
    c->r[1] = 16;  // no actions slot to read
    bed_.guest().poke32(16 + 28, 1);  // were it read, the press would still be held
    ASSERT_EQ(m2_best_times_state_step(c), 1u);
    bed_.clear_log();
    EXPECT_EQ(pass(1), 1u);
    EXPECT_TRUE(bed_.calls_to(kDrawBestTimes).empty()) << "ended";
}

// Without a graphics state the screen is drawn but neither the source is
// set nor any label written.
TEST_F(BestTimes, NoGraphicsStateDrawsNoLabels) {
    bed_.guest().poke32(kRecord, 0);
    arm(1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pass(), 1u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bed_.calls_to(kDrawBestTimes).size(), 1u);
    EXPECT_TRUE(bed_.calls_to(kSetSrc).empty());
    EXPECT_TRUE(labels_.empty());
}

TEST_F(BestTimes, FailedPlaceFontFallsBack) {
    load_result_ = 0xffffffffu;
    arm(2);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pass(), 1u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("place font=lcd fallback\n"), std::string::npos) << log;
    EXPECT_TRUE(loader_bytes_untouched());
    // The label font (the second choice first) is in both slots.
    EXPECT_EQ(bed_.guest().peek32(kSlot1 + 160), kSlot1 + 0x1000);
    EXPECT_EQ(bed_.guest().peek32(kSlot1 + 148), bed_.guest().peek32(kFontSecond + 148));
}

// The label font is the second font when it lies in guest memory, else the
// first; with neither the screen shows nothing, its track entry is cleared
// and the state disarms.
TEST_F(BestTimes, LabelFontFallsBackToTheFirstThenToNothing) {
    constexpr uint32_t kOutside = 0xfffffff0u;
    const struct {
        uint32_t first, second, used;
    } cases[] = {{kFontFirst, kOutside, kFontFirst}, {kOutside, kOutside, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << " " << c.second);
        bed_.guest().poke32(0x18aa70, c.first);
        bed_.guest().poke32(0x18aa74, c.second);
        bed_.guest().poke32(kFontFirst + 148, 0x1f1f1f1fu);
        bed_.guest().poke32(kSlot2 + 148, 0);
        const size_t draws = bed_.calls_to(kDrawBestTimes).size();
        arm(0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(pass(), c.used != 0 ? 1u : 0u);
        testing::internal::GetCapturedStderr();
        if (c.used != 0) {
            EXPECT_EQ(bed_.guest().peek32(kSlot2 + 148), 0x1f1f1f1fu);
        } else {
            EXPECT_TRUE(bed_.guest().all_zero(0x1879f8, 16));
            bed_.guest().poke32(0x18aa74, kFontSecond);
            EXPECT_EQ(pass(), 0u) << "disarmed, even once a font fits";
            EXPECT_EQ(bed_.calls_to(kDrawBestTimes).size(), draws);
        }
        m2_best_times_state_reset();
    }
}

// A label font word of 0 is no font, even where the bytes at address 0
// would pass for one: the labels are drawn in the second font.
TEST_F(BestTimes, ANullLabelFontIsNoFont) {
    plant_game_font(bed_.guest(), 0, digits_and_letters_font());
    bed_.guest().poke32(0x18aa70, 0);
    arm(0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pass(), 1u);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(bed_.calls_to(kDrawText).empty());
    EXPECT_EQ(bed_.calls_to(kDrawText)[0].r(4), kFontSecond);
}

TEST_F(BestTimes, LabelsOfTheThreeLayouts) {
    // "RACE TIME" is 100 wide, "BEST LAP" 90, "AVG MPH" 80, "LAPS" 40,
    // "PLACE" 50; "00:00.00" 104, so the second layout's column is 153.
    struct Case {
        uint32_t outcome;
        std::vector<Label> want;
    };
    const Case cases[] = {
        {0, {{"RACE TIME", 257, 113}, {"BEST LAP", 267, 178}, {"AVG MPH", 287, 240}}},
        {1, {{"PLACE", 153, 96}, {"RACE TIME", 153, 156}, {"BEST LAP", 153, 222}, {"AVG MPH", 153, 283}}},
        {2, {{"LAPS", 290, 105}, {"BEST LAP", 240, 170}}},
    };
    for (const Case& c : cases) {
        m2_best_times_state_reset();
        labels_.clear();
        arm(c.outcome);
        testing::internal::CaptureStderr();
        ASSERT_EQ(pass(), 1u);
        pass();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[best-times] labels font=0x320000 texture=0x7e000 column=153\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("labels font", log.find("labels font") + 1), std::string::npos) << "logged once";
        ASSERT_EQ(labels_.size(), 2 * c.want.size()) << c.outcome;
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(labels_[i].text, c.want[i].text);
            EXPECT_EQ(labels_[i].x, c.want[i].x) << c.want[i].text;
            EXPECT_EQ(labels_[i].y, c.want[i].y) << c.want[i].text;
        }
        const CallRecord r = bed_.calls_to(kDrawText).at(0);
        EXPECT_EQ(r.r(3), kGState);
        EXPECT_EQ(r.r(4), kFontFirst);
        EXPECT_EQ(bed_.ctx()->r[1], kStackTop - 0x200);
    }
}

// The label font is logged once a screen: a second race's screen, with
// no reset between, logs it again.
TEST_F(BestTimes, EachScreenLogsItsLabelFontOnce) {
    for (int screen = 0; screen < 2; ++screen) {
        arm(1);
        testing::internal::CaptureStderr();
        for (int p = 1; p <= 29; ++p) ASSERT_EQ(pass(), 1u) << screen;
        ASSERT_EQ(pass(4), 1u) << screen;  // a new press ends the screen
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[best-times] labels font=0x320000 texture=0x7e000 column=153\n"), std::string::npos)
            << screen << log;
        EXPECT_EQ(log.find("labels font", log.find("labels font") + 1), std::string::npos) << screen;
        EXPECT_EQ(pass(), 0u) << "ended";
    }
}

TEST_F(BestTimes, UnmeasurableLabelsCountAsEighty) {
    // A label font whose letters are 0 wide with no default width; then
    // one whose "RACE TIME" measures 1 (its R), which is measurable.
    for (const uint8_t r_width : {0, 1}) {
        SCOPED_TRACE(int(r_width));
        GameFontSpec spec = digits_and_letters_font();
        spec.default_width = 0;
        for (int i = 10; i < 36; ++i) spec.widths[i] = 0;
        spec.widths[10 + 'R' - 'A'] = r_width;
        plant_game_font(bed_.guest(), kFontFirst, spec);
        m2_best_times_state_reset();
        labels_.clear();
        arm(0);
        ASSERT_EQ(pass(), 1u);
        ASSERT_FALSE(labels_.empty());
        EXPECT_EQ(labels_[0].x, 381 - 24 - (r_width == 0 ? 80 : 1));
    }
    // No usable label font: the screen draws without labels.
    bed_.guest().poke32(kFontFirst + 232, 0);
    bed_.guest().poke32(kFontSecond + 232, 0);
    labels_.clear();
    ASSERT_EQ(pass(), 1u);
    EXPECT_TRUE(labels_.empty());
    EXPECT_EQ(bed_.calls_to(kDrawBestTimes).size(), 3u);
}

// A time that measures 1 (in the label slot's copy of the second font)
// sets the second layout's column: 1 + 49.
TEST_F(BestTimes, ATimeMeasuringOneSetsTheColumn) {
    GameFontSpec spec = digits_and_letters_font();
    spec.default_width = 1;
    for (uint8_t& w : spec.widths) w = 0;
    plant_game_font(bed_.guest(), kFontSecond, spec);
    arm(1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pass(), 1u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("column=50\n"), std::string::npos) << log;
    ASSERT_FALSE(labels_.empty());
    EXPECT_EQ(labels_[0].x, 50.0f);
}

// The widest time that still sets the column measures 160; one more and
// the column is the fixed 145. (Only the colon has no glyph here, so the
// time measures the fallback width.)
TEST_F(BestTimes, ATimeMeasuringUpTo160SetsTheColumn) {
    for (const auto& [width, column] : {std::pair{160, 209.0f}, {161, 145.0f}}) {
        SCOPED_TRACE(width);
        m2_best_times_state_reset();
        labels_.clear();
        GameFontSpec spec = digits_and_letters_font();
        spec.default_width = static_cast<uint8_t>(width);
        for (uint8_t& w : spec.widths) w = 0;
        plant_game_font(bed_.guest(), kFontSecond, spec);
        arm(1);
        ASSERT_EQ(pass(), 1u);
        ASSERT_FALSE(labels_.empty());
        EXPECT_EQ(labels_[0].x, column);
    }
}

TEST_F(BestTimes, BackgroundAndUnfinishedRaceFill) {
    bed_.fake(kGetMinSecHund, [this](PPCContext* c) {
        bed_.guest().poke32(c->r[4], 1);
        bed_.guest().poke32(c->r[5], 2);
        bed_.guest().poke32(c->r[6], 3);
    });
    // The print leaves r1 elsewhere: the fill hands the caller its own
    // stack pointer back whatever the call left.
    bed_.site(0x37b60, [](PPCContext* x) {
        x->r[1] -= 0x40;
        return 11u;
    });
    bed_.sync();
    PPCContext* c = bed_.ctx();
    // Inactive: neither hook acts.
    m2_best_times_background_done(c);
    m2_best_times_dnf_fill(c);
    EXPECT_TRUE(bed_.log().empty());

    bed_.guest().poke32(0x184d34, 98765);
    arm(2);
    ASSERT_EQ(pass(), 1u);
    bed_.clear_log();
    m2_best_times_background_done(c);
    ASSERT_EQ(bed_.calls_to(kSetSrc).size(), 1u);
    EXPECT_EQ(bed_.calls_to(kSetSrc)[0].r(3), kGState);
    // A record without a graphics state, or no record at all (whatever
    // word 0 holds): the frame is drawn without a source.
    bed_.guest().poke32(kRecord, 0);
    bed_.guest().poke32(0, kGState);
    bed_.clear_log();
    ASSERT_EQ(pass(), 1u);
    EXPECT_EQ(bed_.calls_to(kDrawBestTimes).size(), 1u);
    m2_best_times_background_done(c);
    bed_.guest().poke32(0x184cf4, 0);
    m2_best_times_background_done(c);
    EXPECT_TRUE(bed_.calls_to(kSetSrc).empty());
    bed_.guest().poke32(0, 0);
    // A record in the last word of guest memory is read; one past it is not.
    bed_.guest().poke32(0xffffffcu, kGState + 0x40);
    bed_.guest().poke32(0x184cf4, 0xffffffcu);
    m2_best_times_background_done(c);
    ASSERT_EQ(bed_.calls_to(kSetSrc).size(), 1u);
    EXPECT_EQ(bed_.calls_to(kSetSrc)[0].r(3), kGState + 0x40);
    bed_.clear_log();
    bed_.guest().poke32(0x184cf4, 0xffffffdu);
    m2_best_times_background_done(c);
    EXPECT_TRUE(bed_.calls_to(kSetSrc).empty());
    bed_.guest().poke32(0xffffffcu, 0);
    bed_.guest().poke32(0x184cf4, kRecord);
    bed_.guest().poke32(kRecord, kGState);

    const uint32_t sp = kStackTop - 0x300;
    c->r[1] = sp;
    c->r[12] = 0;
    bed_.clear_log();
    m2_best_times_dnf_fill(c);
    ASSERT_EQ(bed_.log().size(), 2u);
    const CallRecord& split = bed_.log()[0];
    EXPECT_EQ(split.addr, kGetMinSecHund);
    EXPECT_EQ(split.r(3), 98765u);
    EXPECT_EQ(split.r(4), sp - 112);
    EXPECT_EQ(split.r(6), sp - 104);
    const CallRecord& print = bed_.log()[1];
    EXPECT_EQ(print.kind, CallRecord::Kind::Selector);
    EXPECT_EQ(print.folio, 1u);
    EXPECT_EQ(print.ordinal, 324u);
    EXPECT_EQ(print.pc, 0x37b60u);
    const uint32_t want[] = {sp + 20, 0x13b0ad, 1, 2, 3};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(print.regs[i], want[i]) << "r" << i + 3;
    EXPECT_EQ(c->r[12], 1u);
    EXPECT_EQ(c->r[1], sp);
    EXPECT_EQ(bed_.guest().peek32(sp - 128), sp);
}

// The fill builds a frame below r1: a stack pointer in the first page
// leaves the buffer alone, one at 4096 fills it.
TEST_F(BestTimes, FillNeedsAStackAboveTheFirstPage) {
    uint32_t frame = 0;  // the split's stack pointer
    bed_.fake(kGetMinSecHund, [&](PPCContext* x) { frame = x->r[1]; });
    bed_.sync();
    arm(2);
    ASSERT_EQ(pass(), 1u);
    PPCContext* c = bed_.ctx();
    for (const uint32_t sp : {4095u, 4096u}) {
        bed_.clear_log();
        c->r[1] = sp;
        c->r[12] = 0;
        m2_best_times_dnf_fill(c);
        const bool fills = sp == 4096u;
        EXPECT_EQ(bed_.calls_to(kGetMinSecHund).size(), fills ? 1u : 0u) << sp;
        EXPECT_EQ(c->r[12], fills ? 1u : 0u) << sp;
        EXPECT_EQ(c->r[1], sp);
        if (fills) {
            EXPECT_EQ(frame, sp - 128);
            EXPECT_EQ(bed_.guest().peek32(sp - 128), sp) << "back chain";
        }
    }
}

// The place font's loader builds its path below r1 too: a stack in the
// first page keeps the loader uncalled and its tables untouched; one at
// 4096 loads the disc font.
TEST_F(BestTimes, PlaceFontNeedsAStackAboveTheFirstPage) {
    arm(0);
    PPCContext* c = bed_.ctx();
    c->r[1] = 4095;
    bed_.guest().poke32(c->r[1] + 28, 0);
    testing::internal::CaptureStderr();
    m2_best_times_state_step(c);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bed_.calls_to(kLoadFont).empty());
    EXPECT_TRUE(loader_bytes_untouched());
    EXPECT_NE(log.find("place font=lcd fallback\n"), std::string::npos) << log;

    // One at 4096 is above it: the loader runs.
    m2_best_times_state_reset();
    arm(0);
    c->r[1] = 4096;
    bed_.guest().poke32(c->r[1] + 28, 0);
    testing::internal::CaptureStderr();
    m2_best_times_state_step(c);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("place font=disc font\n"), std::string::npos);
    EXPECT_EQ(bed_.calls_to(kLoadFont).size(), 1u);
    EXPECT_FALSE(labels_.empty()) << "and the labels are drawn";
}

TEST_F(BestTimes, FillOnlyForTheUnfinishedLayout) {
    bed_.fake(kGetMinSecHund);
    bed_.sync();
    arm(0);
    ASSERT_EQ(pass(), 1u);
    bed_.clear_log();
    bed_.ctx()->r[12] = 0;
    m2_best_times_dnf_fill(bed_.ctx());
    EXPECT_TRUE(bed_.log().empty());
    EXPECT_EQ(bed_.ctx()->r[12], 0u);
}

}  // namespace
