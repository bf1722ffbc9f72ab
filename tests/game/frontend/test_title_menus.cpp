#include <gtest/gtest.h>

#include <algorithm>

#include "driver_fixture.h"

using namespace drvtest;

namespace {

constexpr uint32_t kBitmap1 = 0x8001, kBitmap2 = 0x8002, kBitmap3 = 0x8003;

// The title and menus with settings accessors that read the planted
// records as the game's do.
class Menus : public DriverBed {
protected:
    void SetUp() override {
        DriverBed::SetUp();
        bed.fake(addr_of("TwoD_LoadBitmap"), [this](PPCContext* c) { c->r[3] = kBitmap1 + loaded++; });
        bed.fake(addr_of("UI_GetTrack"), [this](PPCContext* c) {
            const int8_t t = static_cast<int8_t>(g().peek8(kRaceConfig));
            c->r[3] = t >= 0 && t <= 4 ? static_cast<uint32_t>(t) : t == 5 ? 0u : 0xffffffffu;
        });
        bed.fake(addr_of("UI_IsArcadeMode"), [this](PPCContext* c) { c->r[3] = arcade; });
        bed.fake(addr_of("UI_GetOpponent"), [this](PPCContext* c) { c->r[3] = opponent; });
        bed.fake(addr_of("UI_GetMusicVolume"), [](PPCContext* c) { c->r[3] = 5; });
        bed.fake(addr_of("FindMicroCard"), [this](PPCContext* c) { c->r[3] = card; });
        g().poke32(kGState + 104, 3);
    }

    // Calls of name with r3 == value.
    size_t count(const std::string& name, uint32_t r3) const {
        size_t n = 0;
        for (const CallRecord& r : bed.calls_to(addr_of(name))) n += r.r(3) == r3;
        return n;
    }

    uint32_t loaded = 0, arcade = 1, opponent = 0, card = 1;
};

class TitleByDisplayMode : public Menus, public ::testing::WithParamInterface<std::pair<uint8_t, bool>> {};

}  // namespace

// Nothing pressed: the first picture 301 frames with the title music, the
// second 301 frames, the intro movie on the movie modes, then the menus.
TEST_P(TitleByDisplayMode, NoInputRunsThroughToTheMainMenu) {
    const auto [mode, movie] = GetParam();
    g().poke8(kRecord + 97, mode);
    // The state left last, as a stale word when the menus are set up.
    at_head = [this](uint32_t n) {
        if (n == 605) g().poke32(kTransitionState, 0x77);
    };
    run_frames(605);
    EXPECT_EQ(count("TwoD_LoadBitmap", 0x131ed1), 1u);
    EXPECT_EQ(bed.calls_to(addr_of("TwoD_LoadBitmap")).at(0).r(4), 576u);
    EXPECT_EQ(bed.calls_to(addr_of("TwoD_LoadBitmap")).at(0).r(5), 432u);
    EXPECT_EQ(frame_calls_to(2, "TwoD_DrawBitmap").at(0).r(4), kBitmap1);
    EXPECT_EQ(frame_calls_to(302, "TwoD_DrawBitmap").at(0).r(4), kBitmap1);
    EXPECT_EQ(frame_calls_to(303, "TwoD_DrawBitmap").at(0).r(4), kBitmap2);
    EXPECT_EQ(frame_calls_to(603, "TwoD_DrawBitmap").at(0).r(4), kBitmap2);
    EXPECT_EQ(frame_calls_to(604, "TwoD_DrawBitmap").at(0).r(4), kBitmap1);
    EXPECT_EQ(count("TwoD_DrawBitmap", kGState), 301u + 301u + 1u);
    const auto music = bed.calls_to(addr_of("sndStartMusic"));
    ASSERT_EQ(music.size(), 2u);
    EXPECT_EQ(music[0].r(3), 8u);
    EXPECT_EQ(frame_calls_to(2, "sndSetMusicVolume").at(0).f1, 0.75f);

    const auto movies = bed.calls_to(addr_of("VideoPlayer"));
    ASSERT_EQ(movies.size(), movie ? 1u : 0u);
    if (movie) {
        EXPECT_EQ(frame_calls_to(604, "VideoPlayer").size(), 1u);
        EXPECT_EQ(movies[0].r(3), kRecord + 4);
        EXPECT_EQ(movies[0].r(4), kIntroMovie);
        EXPECT_EQ(movies[0].r(5), 0u);
        EXPECT_EQ(movies[0].r(6), 80u);
    }
    EXPECT_EQ(g().peek32(kGState + 104), 2u);  // the begun-frame bit cleared

    const std::vector<std::string> last = frame_trace(605);
    ASSERT_GE(last.size(), 14u);
    const std::vector<std::string> finish(last.begin() + 2, last.begin() + 14);
    EXPECT_EQ(finish, (std::vector<std::string>{"TwoD_FreeBitmap", "TwoD_FreeBitmap", "mem_free_temp", "1:17",
                                                "mem_set_zone", "loadPrefs", "setconfigcarpointer", "UI_LoadArt",
                                                "UI_GetMusicVolume", "1:325", "sndSetMusicVolume", "sndStartMusic"}));
    EXPECT_EQ(count("TwoD_FreeBitmap", kBitmap3), 0u);
    EXPECT_EQ(frame_calls_to(605, "mem_free_temp").at(0).r(3), 1u);
    EXPECT_EQ(frame_calls_to(605, "sndSetMusicVolume").at(0).f1, 0.5f);
    EXPECT_EQ(music[1].r(3), 1u);
    EXPECT_EQ(g().peek32(kState), 1u);
    EXPECT_EQ(g().peek32(kSubstate), 27u);
    EXPECT_EQ(g().peek32(kReturnFlag), 1u);
    EXPECT_EQ(g().peek32(kTransitionActive), 1u);
    EXPECT_EQ(g().peek32(kTransitionState), 0u);  // the state left: the title
}

INSTANTIATE_TEST_SUITE_P(Modes, TitleByDisplayMode,
                         ::testing::Values(std::make_pair(uint8_t{1}, true), std::make_pair(uint8_t{4}, true),
                                           std::make_pair(uint8_t{5}, false), std::make_pair(uint8_t{0}, false)));

// 0x10 in the very first frame still loads the pictures, and 0x10 in the
// sub-state that sets up the menus does not skip it.
TEST_F(Menus, ConfirmCannotSkipTheLoadOrTheMenus) {
    std::vector<uint32_t> substates;
    at_head = [&](uint32_t n) {
        if (n > 1) substates.push_back(g().peek32(kSubstate));
    };
    pads = [](uint32_t) { return Pad{0x10, 0x10}; };
    run_frames(4);
    EXPECT_EQ(bed.calls_to(addr_of("TwoD_LoadBitmap")).size(), 3u);
    EXPECT_EQ(substates, (std::vector<uint32_t>{2, 3, 5, 27}));
    EXPECT_EQ(g().peek32(kState), 1u);
    EXPECT_EQ(bed.calls_to(addr_of("UI_LoadArt")).size(), 1u);
}

// 0x40 jumps to the menus' set-up with sound 2 at once; the freed pictures
// are never drawn again, not even by the credits.
TEST_F(Menus, ExtraJumpsToTheMenusAndFreedPicturesStayUndrawn) {
    g().poke8(kMainItem, 3);
    pads = [](uint32_t n) { return n == 2 ? Pad{0x40, 0x40} : n == 3 ? Pad{0, 0x10} : Pad{}; };
    run_frames(4);
    const auto trace = frame_trace(2);
    const auto sound = std::find(trace.begin(), trace.end(), "6:69");
    const auto freeing = std::find(trace.begin(), trace.end(), "TwoD_FreeBitmap");
    EXPECT_LT(sound, freeing);
    EXPECT_EQ(frame_calls(2)[static_cast<size_t>(sound - trace.begin())].r(3), sound_item(2));
    EXPECT_EQ(count("TwoD_FreeBitmap", kBitmap1), 1u);
    EXPECT_EQ(count("TwoD_FreeBitmap", kBitmap2), 1u);
    EXPECT_EQ(g().peek32(kReturnSubstate), 13u);  // the credits ran in frame 4
    EXPECT_EQ(g().peek32(kSubstate), 27u);
    EXPECT_TRUE(bed.calls_to(addr_of("TwoD_DrawBitmap")).empty());
}

// Confirm skips sub-state 1 too, the lowest it skips.
TEST_F(Menus, ConfirmSkipsSubstateOne) {
    resume_in(0, 1);
    pads = [](uint32_t n) { return n == 1 ? Pad{0x10, 0x10} : Pad{}; };
    run_frames(1);
    EXPECT_EQ(g().peek32(kSubstate), 2u);
}

// Until then sub-state 1 shows the third picture every frame, from its own
// call site.
TEST_F(Menus, SubstateOneHoldsTheThirdPicture) {
    resume_in(0, 1);
    ctx()->r[17] = kBitmap3;
    run_frames(2);
    for (uint32_t n = 1; n <= 2; ++n) {
        const auto draws = frame_calls_to(n, "TwoD_DrawBitmap");
        ASSERT_EQ(draws.size(), 1u) << n;
        EXPECT_EQ(draws[0].r(4), kBitmap3);
        EXPECT_EQ(draws[0].lr, 0x2fcb4u);
    }
    EXPECT_EQ(g().peek32(kSubstate), 1u);
}

// A picture's first frame clears the entry flag (r29); the jump to the
// menus sets it again, as a skip does.
TEST_F(Menus, TheJumpToTheMenusSetsTheEntryFlag) {
    resume_in(0, 2);
    std::vector<uint32_t> flags;
    at_head = [&](uint32_t n) {
        if (n > 1) flags.push_back(ctx()->r[29]);
    };
    pads = [](uint32_t n) { return n == 2 ? Pad{0x40, 0x40} : Pad{}; };
    run_frames(2);
    EXPECT_EQ(flags, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(g().peek32(kSubstate), 27u);
}

// Only a positive picture register is freed: a failed load (0 or a
// negative code) is skipped, and the smallest positive handle is freed.
TEST_F(Menus, OnlyPositivePictureHandlesAreFreed) {
    const uint32_t handles[] = {1, 0xFFFFFFFFu, 0};
    bed.fake(addr_of("TwoD_LoadBitmap"), [&](PPCContext* c) { c->r[3] = handles[std::min(loaded++, 2u)]; });
    pads = [](uint32_t n) { return n == 2 ? Pad{0x40, 0x40} : Pad{}; };
    run_frames(3);
    const auto frees = bed.calls_to(addr_of("TwoD_FreeBitmap"));
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].r(3), 1u);
}

// The smallest positive handle is drawn like any other: the first title
// picture, handle 1, shows from the first frame of sub-state 2.
TEST_F(Menus, TheSmallestPositivePictureHandleIsDrawn) {
    const uint32_t handles[] = {1, 2, 3};
    bed.fake(addr_of("TwoD_LoadBitmap"), [&](PPCContext* c) { c->r[3] = handles[std::min(loaded++, 2u)]; });
    g().poke_f32(0x131d34, 12.5f);  // where title pictures are drawn
    run_frames(2);
    ASSERT_EQ(frame_calls_to(1, "TwoD_DrawBitmap").size(), 0u);
    const auto draws = frame_calls_to(2, "TwoD_DrawBitmap");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].r(4), 1u);
    EXPECT_EQ(draws[0].r(5), 1u);
    EXPECT_EQ(draws[0].f1, 12.5f);
    EXPECT_EQ(draws[0].f2, 12.5f);
}

// The main menu's card items follow the card on entry and on a card event.
TEST_F(Menus, CardItemsFollowTheCard) {
    struct Case {
        uint32_t card, return_flag, card_changed;
        uint8_t item;
        uint32_t mask;  // after; 0x1234 is the planted value
        uint8_t item_after;
    } const cases[] = {
        {0, 1, 0, 5, 0xffffff9f, 4}, {0, 1, 0, 6, 0xffffff9f, 4}, {0, 0, 1, 3, 0xffffff9f, 3},
        {1, 0, 1, 6, 0xffffffff, 6}, {1, 0, 0, 6, 0x1234, 6},
    };
    resume_in(1, 27);
    at_head = [&](uint32_t n) {
        if (n > 1) {
            const Case& k = cases[n - 2];
            SCOPED_TRACE(n - 1);
            EXPECT_EQ(g().peek32(kMainMask), k.mask);
            EXPECT_EQ(g().peek8(kMainItem), k.item_after);
            EXPECT_EQ(g().peek32(kCardChanged), 0u);
            EXPECT_EQ(g().peek32(kReturnFlag), 0u);
            EXPECT_EQ(frame_calls_to(n - 1, "FindMicroCard").size(), k.return_flag | k.card_changed);
        }
        if (n <= std::size(cases)) {
            const Case& k = cases[n - 1];
            card = k.card;
            g().poke32(kReturnFlag, k.return_flag);
            g().poke32(kCardChanged, k.card_changed);
            g().poke8(kMainItem, k.item);
            g().poke32(kMainMask, 0x1234);
        }
    };
    run_frames(std::size(cases));
    EXPECT_EQ(bed.calls_to(addr_of("FindMicroCard")).at(0).r(3), kFrame + 60);
}

// The card items: 5 saves the preferences, 6 loads them and then points the
// settings at the loaded car; the menu stays where it is.
TEST_F(Menus, CardItemsSaveAndLoadThePreferences) {
    const uint8_t items[] = {5, 6, 7};
    resume_in(1, 27);
    at_head = [&](uint32_t n) {
        if (n > 1) {
            EXPECT_EQ(g().peek32(kState), 1u);
            EXPECT_EQ(g().peek32(kSubstate), 27u);
        }
        if (n <= std::size(items)) g().poke8(kMainItem, items[n - 1]);
    };
    pads = [](uint32_t) { return Pad{0, 0x10}; };
    run_frames(std::size(items));
    auto prefs_calls = [&](uint32_t n) {
        std::vector<std::string> out;
        for (const std::string& name : frame_trace(n))
            if (name == "savePrefs" || name == "loadPrefs" || name == "setconfigcarpointer") out.push_back(name);
        return out;
    };
    EXPECT_EQ(prefs_calls(1), std::vector<std::string>{"savePrefs"});
    EXPECT_EQ(prefs_calls(2), (std::vector<std::string>{"loadPrefs", "setconfigcarpointer"}));
    EXPECT_TRUE(prefs_calls(3).empty());
}

// Confirming the race item with 0x40 held sets the quick-start flag, which
// then stays set.
TEST_F(Menus, RaceItemWithExtraHeldIsAQuickStart) {
    resume_in(1, 27);
    uint32_t quick_after_first = 9;
    at_head = [&](uint32_t n) {
        if (n == 2) {
            quick_after_first = ctx()->r[19];
            EXPECT_EQ(g().peek32(kState), 2u);
            EXPECT_EQ(g().peek32(kSubstate), 25u);
            EXPECT_EQ(g().peek32(kReturnSubstate), 27u);
            EXPECT_EQ(g().peek32(kTransitionState), 1u);
            EXPECT_EQ(g().peek32(kTransitionActive), 1u);
            EXPECT_EQ(g().peek32(kSwapTransition), 2u);
            g().poke32(kState, 1);
            g().poke32(kSubstate, 27);
        }
    };
    pads = [](uint32_t n) { return Pad{n == 2 ? 0x40u : 0u, 0x10}; };
    run_frames(2);
    EXPECT_EQ(quick_after_first, 0u);
    EXPECT_TRUE(sounds_of(1).empty());
    EXPECT_EQ(ctx()->r[19], 1u);
    EXPECT_EQ(sounds_of(2), std::vector<uint32_t>{2});
}

// A track's music starts after 101 frames without a change of track; a
// change stops it; after the preview movie none starts.
TEST_F(Menus, RaceSetUpMusicFollowsTheStillTrack) {
    resume_in(1, 28);
    g().poke8(kRaceConfig, 2);
    for (uint32_t i = 0; i < 6; ++i) g().poke32(kTrackMovies + 4 * i, 0x9000 + i);
    g().poke32(kTrackMovies + 24, 0x9100);  // the first result movie, just past them
    g().poke32(kFrame + 128, 0x5150);        // the frame's result-movie words
    g().poke32(kPreviewParam, 0x77);
    uint32_t frame = 0;
    at_head = [&](uint32_t n) { frame = n; };
    bed.fake(addr_of("doButtonMenu"), [&](PPCContext*) {
        if (frame == 120) g().poke8(kRaceConfig, 3);
    });
    pads = [](uint32_t n) { return Pad{0, n == 230 ? 0x10u : 0u}; };
    run_frames(400);
    std::vector<std::pair<uint32_t, uint32_t>> starts, stops;
    for (uint32_t n = 1; n <= 400; ++n) {
        for (const CallRecord& r : frame_calls_to(n, "sndStartMusic")) starts.push_back({n, r.r(3)});
        if (!frame_calls_to(n, "sndStopMusic").empty()) stops.push_back({n, 0});
    }
    EXPECT_EQ(starts, (std::vector<std::pair<uint32_t, uint32_t>>{{101, 4}, {221, 5}}));
    EXPECT_EQ(stops, (std::vector<std::pair<uint32_t, uint32_t>>{{120, 0}, {230, 0}}));
    const auto movie = frame_calls_to(230, "VideoPlayer");
    ASSERT_EQ(movie.size(), 1u);
    EXPECT_EQ(movie[0].r(4), 0x9003u);
    EXPECT_EQ(movie[0].r(5), 0x77u);
    EXPECT_EQ(movie[0].r(6), 63u);
    EXPECT_EQ(movie[0].r(7), kPad);
    // The six track movies are copied into the frame, and nothing more.
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(g().peek32(kFrame + 104 + 4 * i), 0x9000 + i) << i;
    EXPECT_EQ(g().peek32(kFrame + 128), 0x5150u);
    // Zone 2 is freed for the movie, the car loaded into it, then zone 1 is current again.
    std::vector<std::string> after_movie;
    for (const CallRecord& r : frame_calls(230)) {
        const std::string s = describe(r);
        if (s == "mem_free_zone" || s == "mem_set_zone")
            after_movie.push_back(s + " " + std::to_string(r.r(3)));
        else if (s == "VideoPlayer" || s == "LoadConfigCar3D")
            after_movie.push_back(s);
    }
    EXPECT_EQ(after_movie, (std::vector<std::string>{"mem_free_zone 2", "VideoPlayer", "mem_set_zone 2",
                                                     "LoadConfigCar3D", "mem_set_zone 1"}));
    EXPECT_EQ(static_cast<int32_t>(ctx()->r[30]), -1000);
}

TEST_F(Menus, RaceSetUpMaskFollowsTrackModeAndOpponents) {
    struct Case {
        uint8_t track;
        uint32_t arcade, opponent, mask;
    } const cases[] = {
        {2, 1, 0, 0xff22}, {0, 1, 0, 0xff03}, {4, 1, 0, 0xff03}, {5, 1, 0, 0xff03},  // 5 counts as track 0
        {3, 0, 0, 0xff03}, {3, 1, 2, 0xff21}, {3, 1, 1, 0xff23},
    };
    // Bits other than the laps and opponent items (0x01 among them) stay.
    resume_in(1, 28);
    at_head = [&](uint32_t n) {
        if (n > 1) {
            EXPECT_EQ(g().peek32(kRaceMask), cases[n - 2].mask) << "case " << n - 2;
        }
        if (n <= std::size(cases)) {
            g().poke8(kRaceConfig, cases[n - 1].track);
            arcade = cases[n - 1].arcade;
            opponent = cases[n - 1].opponent;
            g().poke32(kRaceMask, (n == 1 ? 0xff00 : 0xff01) | (n % 2 ? 0x22u : 0u));  // 0x01 clear once
        }
    };
    run_frames(std::size(cases));
}

// Back from the race set-up stops a track's music while its countdown
// still runs, down to its last frame, then returns to the main menu with
// the countdown idle.
TEST_F(Menus, BackFromTheRaceSetUpStopsARunningCountdownsMusic) {
    resume_in(1, 28);
    at_head = [&](uint32_t n) {
        if (n == 1) ctx()->r[30] = 1;
    };
    pads = [](uint32_t n) { return Pad{0, n == 1 ? 0x20u : 0u}; };
    run_frames(1);
    const auto stop = frame_calls_to(1, "sndStopMusic");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].lr, 0x300b4u);
    EXPECT_EQ(frame_calls_to(1, "sndStartMusic").size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(ctx()->r[30]), -100);
}

// One frame of a menu: what the confirm and back buttons start.
TEST_F(Menus, ScreenChangesAndJumpsOfTheMenus) {
    constexpr uint32_t kMain = 0x13811c, kRace = 0x1382ec, kOptions = 0x1386ac, kCar = 0x138d84,
                       kModel = 0x1390b0, kScores = 0x1392b4;
    struct Case {
        const char* name;
        uint32_t substate, item_byte;
        uint8_t item;
        uint32_t pressed;
        uint32_t state, next;  // after: state, and the change's next sub-state (or the sub-state)
        uint32_t old_draw, new_draw;
    } const cases[] = {
        {"main race set-up", 27, kMainItem, 1, 0x10, 7, 28, kMain, kRace},
        {"main options", 27, kMainItem, 2, 0x10, 7, 6, kMain, kOptions},
        {"main scores", 27, kMainItem, 4, 0x10, 7, 30, kMain, kScores},
        {"main credits", 27, kMainItem, 3, 0x10, 1, 13, 0, 0},
        {"race back", 28, kRaceItem, 2, 0x20, 7, 27, kRace, kMain},
        {"race car, bank 1", 28, kRaceItem, 6, 0x10, 7, 8, kRace, kCar},
        {"car model view", 8, kCarSetupItem, 4, 0x10, 7, 9, kCar, kModel},
        {"car item 5", 8, kCarSetupItem, 5, 0x10, 1, 8, 0, 0},
        {"car back", 8, kCarSetupItem, 0, 0x20, 7, 28, kCar, kRace},
        {"model back", 9, kCarSetupItem, 0, 0x20, 7, 8, kModel, kCar},
        {"options back", 6, kMainItem, 0, 0x20, 7, 27, kOptions, kMain},
        {"scores back", 30, kMainItem, 0, 0x20, 7, 27, kScores, kMain},
    };
    g().poke8(kRaceConfig, 4);  // the skidpad: the viewer shows track 0
    g().poke8(kRaceConfig + 6, 1);
    resume_in(1, 27);
    at_head = [&](uint32_t n) {
        if (n > 1) {
            const Case& k = cases[n - 2];
            SCOPED_TRACE(k.name);
            EXPECT_EQ(g().peek32(kState), k.state);
            if (k.state == 7) {
                EXPECT_EQ(g().peek32(kTransitionSubstate), k.next);
                EXPECT_EQ(g().peek32(kOldDraw), k.old_draw);
                EXPECT_EQ(g().peek32(kNewDraw), k.new_draw);
                EXPECT_EQ(g().peek32(kTransitionState), 1u);
                EXPECT_EQ(g().peek32(kTransitionFrame), 0u);
                EXPECT_EQ(sounds_of(n - 1), std::vector<uint32_t>{3});
            } else {
                EXPECT_EQ(g().peek32(kSubstate), k.next);
            }
            const uint32_t mask = k.substate == 8 && k.item == 4 ? 31u : k.substate == 9 ? 0xffffffffu : 0x1234u;
            EXPECT_EQ(g().peek32(kCarSetupMask), mask);
            EXPECT_EQ(g().peek32(kHiscoreViewTrack), k.new_draw == kScores ? 0u : 9u);
        }
        if (n <= std::size(cases)) {
            const Case& k = cases[n - 1];
            g().poke32(kState, 1);
            g().poke32(kSubstate, k.substate);
            g().poke8(k.item_byte, k.item);
            g().poke32(kCarSetupMask, 0x1234);
            g().poke32(kHiscoreViewTrack, 9);
            g().poke32(kTransitionFrame, 140);  // a stale slide offset: each change starts at 0
        }
    };
    pads = [&](uint32_t n) { return Pad{0, cases[n - 1].pressed}; };
    run_frames(std::size(cases));
    EXPECT_EQ(frame_calls_to(1, "sndStopMusic").size(), 1u);  // leaving for the race set-up
    ASSERT_EQ(frame_calls_to(5, "sndStartMusic").size(), 1u);  // and back: the menu music again
    EXPECT_EQ(frame_calls_to(5, "sndStartMusic")[0].r(3), 1u);
    EXPECT_EQ(sounds_of(8), std::vector<uint32_t>{4});        // car item 5: only the reject
}

// A menu frame with nothing pressed runs its screen's button menu; the race
// set-up then points the settings at the chosen car. Each draws its own
// screen, once.
TEST_F(Menus, IdleMenuFramesRunTheirButtonMenu) {
    struct Case {
        uint32_t substate, record;
        bool car_pointer;
        uint32_t draw, draw_site;  // the screen's draw routine, called once from its site
    } const cases[] = {
        {27, 0x17d948, false, 0x13811c, 0x2ff70},
        {28, 0x17d980, true, 0x1382ec, 0x30158},
        {8, 0x17da00, false, 0x138d84, 0x301e0},
        {9, 0x17da00, false, 0x1390b0, 0x30240},
        {6, 0x17d928, false, 0x1386ac, 0x302a0},
    };
    resume_in(1, 27);
    at_head = [&](uint32_t n) {
        if (n <= std::size(cases)) {
            g().poke32(kState, 1);
            g().poke32(kSubstate, cases[n - 1].substate);
        }
    };
    run_frames(std::size(cases));
    for (uint32_t n = 1; n <= std::size(cases); ++n) {
        const Case& k = cases[n - 1];
        SCOPED_TRACE(testing::Message() << "sub-state " << k.substate);
        const auto menus = frame_calls_to(n, "doButtonMenu");
        ASSERT_EQ(menus.size(), 1u);
        EXPECT_EQ(menus[0].r(3), k.record);
        const auto trace = frame_trace(n);
        const auto menu = std::find(trace.begin(), trace.end(), "doButtonMenu");
        EXPECT_EQ(std::find(menu, trace.end(), "setconfigcarpointer") != trace.end(), k.car_pointer);
        std::vector<uint32_t> draw_lrs;
        for (const CallRecord& r : frame_calls(n))
            if (r.addr == k.draw) draw_lrs.push_back(r.lr);
        EXPECT_EQ(draw_lrs, std::vector<uint32_t>{k.draw_site + 4});
    }
}

// Left and right both step the viewer's track forward.
TEST_F(Menus, ViewerLeftAndRightBothStepForward) {
    resume_in(1, 30);
    std::vector<uint32_t> tracks;
    at_head = [&](uint32_t n) {
        if (n > 1) tracks.push_back(g().peek32(kHiscoreViewTrack));
    };
    pads = [](uint32_t n) { return Pad{0, n % 2 ? 0x4u : 0x8u}; };
    run_frames(4);
    EXPECT_EQ(tracks, (std::vector<uint32_t>{1, 2, 3, 0}));
    for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(sounds_of(n), std::vector<uint32_t>{0});
    // Each frame draws the viewer's table once, with argument 0.
    for (uint32_t n = 1; n <= 4; ++n) {
        std::vector<std::pair<uint32_t, uint32_t>> draws;
        for (const CallRecord& r : frame_calls(n))
            if (r.addr == 0x1392b4) draws.push_back({r.lr, r.r(3)});
        EXPECT_EQ(draws, (std::vector<std::pair<uint32_t, uint32_t>>{{0x3036c, 0}})) << "frame " << n;
    }
}

namespace {
uint32_t g_credits_result = 0;
uint32_t credits_hook(PPCContext*) { return g_credits_result; }
}  // namespace

// The restored credits screen handles its frames; without it the credits
// movie plays once and the main menu returns.
TEST_F(Menus, CreditsHookDecidesWhoHandlesTheFrame) {
    ScopedHooks hooks;
    hooks.hooks().credits_state_step = credits_hook;
    g().poke8(kRecord + 97, 1);
    resume_in(1, 13);
    at_head = [&](uint32_t n) {
        if (n == 2) {
            EXPECT_EQ(g().peek32(kSubstate), 13u);
            g_credits_result = 0;
        }
    };
    g_credits_result = 1;
    ctx()->r[26] = kBitmap1;  // the first title picture, still held
    run_frames(2);
    EXPECT_TRUE(frame_calls_to(1, "VideoPlayer").empty());
    // The picture is drawn once after the movie, from its own call site.
    const auto draws = frame_calls_to(2, "TwoD_DrawBitmap");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].r(4), kBitmap1);
    EXPECT_EQ(draws[0].lr, 0x302f4u);
    ASSERT_EQ(frame_calls_to(2, "VideoPlayer").size(), 1u);
    EXPECT_EQ(frame_calls_to(2, "VideoPlayer")[0].r(4), kCreditsMovie);
    EXPECT_EQ(frame_calls_to(2, "VideoPlayer")[0].r(5), 0u);
    EXPECT_EQ(frame_calls_to(2, "VideoPlayer")[0].r(6), 80u);
    EXPECT_EQ(g().peek32(kSubstate), 27u);
    EXPECT_EQ(g().peek32(kReturnSubstate), 13u);
    EXPECT_EQ(g().peek32(kReturnFlag), 1u);
    EXPECT_EQ(g().peek32(kGState + 104), 2u);
}

// Each screen asks for the reject sound for a pressed bit outside its set.
TEST_F(Menus, RejectSoundPerScreen) {
    struct Case {
        uint32_t substate, pressed;
        bool reject;
    } const cases[] = {
        {27, 0x4, true},  {27, 0x800, false}, {27, 0x2, false}, {28, 0x40, true}, {28, 0x4, false},
        {8, 0x40, true},  {8, 0x8, false},    {9, 0x10, true},  {9, 0x1, false},  {6, 0x10, true},
        {6, 0x2, false},  {30, 0x1, true},    {30, 0x8, false},
    };
    resume_in(1, 27);
    at_head = [&](uint32_t n) {
        if (n <= std::size(cases)) {
            g().poke32(kState, 1);
            g().poke32(kSubstate, cases[n - 1].substate);
        }
    };
    pads = [&](uint32_t n) { return Pad{0, cases[n - 1].pressed}; };
    run_frames(std::size(cases));
    for (uint32_t n = 1; n <= std::size(cases); ++n) {
        const auto s = sounds_of(n);
        EXPECT_EQ(std::find(s.begin(), s.end(), 4u) != s.end(), cases[n - 1].reject) << "case " << n - 1;
    }
}

// The options screen sets the music volume from the option every frame.
TEST_F(Menus, OptionsVolumeFollowsEveryFrame) {
    resume_in(1, 6);
    pads = [](uint32_t n) { return Pad{n == 2 ? 0x2u : 0u, 0}; };
    run_frames(2);
    for (uint32_t n = 1; n <= 2; ++n) {
        const auto v = frame_calls_to(n, "sndSetMusicVolume");
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].f1, 0.5f);
    }
}
