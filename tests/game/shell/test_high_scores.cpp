/*
 * Runs the guest's high-score routines on planted tables and checks the ranks they return, the
 * table bytes, the card file and the printed lines. A test fills a track's time and speed lists
 * through the HighScoreBed fixture, calls one routine by its guest address, then reads guest
 * memory and the call log back. RaceResults adds a finished race in the player block, from which
 * the results routines derive a speed and a best lap. Table and card carry over from one call to
 * the next within a test, so looping cases plant again what they depend on.
 */
#include <cstring>

#include "high_scores_fixture.h"

using namespace hstest;

namespace {

// Entry addresses handed to call(). The call sites found in the log read 0x100000 lower: 0x1d738,
// expected further down, falls 0x80 bytes into kCheckTime at 0x11d6b8.
constexpr uint32_t kCheckTime = 0x11d6b8, kCheckMph = 0x11d750, kLoad = 0x11d814, kSave = 0x11d874,
                   kPrint = 0x11d8e4, kCalc = 0x11d984, kDoHighScores = 0x11dae4;
constexpr uint32_t kGetMinSecHund = 0x1149a8, kGetName = 0x11d68c;
constexpr uint32_t kPlayer = 0x184d00, kTrackLengths = 0x17c79c, kNumLaps = 0x17cddc;
constexpr uint32_t kDivisor = 0x11dc3c, kNoSpeed = 0x11dc40;

// Both lists run best first, times rising and speeds falling. The planted names T0 to T4 and S0 to
// S4 show where each old entry ends up.
const std::vector<uint32_t> kTimes = {100, 200, 300, 400, 500};
const std::vector<float> kSpeeds = {200, 150, 100, 50, 25};

// The return addresses of the GetName calls since the log was cleared: an
// insertion names its entry through its own call, none without one.
std::vector<uint32_t> name_calls(const TranslatedBed& bed) {
    std::vector<uint32_t> out;
    for (const CallRecord& r : bed.calls_to(kGetName)) out.push_back(r.lr);
    return out;
}

// The lap times and names of a track's list, best first.
std::vector<std::pair<uint32_t, std::string>> times_of(TestGuest& g, uint32_t track) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (uint32_t i = 0; i < 5; ++i) out.emplace_back(g.peek32(time_entry(track, i)), g.peek_string(time_entry(track, i) + 4));
    return out;
}
std::vector<std::pair<float, std::string>> speeds_of(TestGuest& g, uint32_t track) {
    std::vector<std::pair<float, std::string>> out;
    for (uint32_t i = 0; i < 5; ++i)
        out.emplace_back(g.peek_f32(speed_entry(track, i)), g.peek_string(speed_entry(track, i) + 4));
    return out;
}

TEST_F(HighScoreBed, LapTimesInsertBehindEqualsAndCompareUnsigned) {
    struct Case {
        uint32_t time, rank;
        std::vector<std::pair<uint32_t, std::string>> want;
    };
    // Ranks count from 1, and 0 means no entry. A time of 200 goes behind the equal T1, ranks 3
    // and pushes T4 off the end; 500 only equals the last entry and is refused. Taken as signed,
    // 0x90000000 would be negative and rank first, so its 0 shows the unsigned compare.
    const Case cases[] = {
        {200, 3, {{100, "T0"}, {200, "T1"}, {200, "NOBODY"}, {300, "T2"}, {400, "T3"}}},
        {600, 0, {{100, "T0"}, {200, "T1"}, {300, "T2"}, {400, "T3"}, {500, "T4"}}},
        {500, 0, {{100, "T0"}, {200, "T1"}, {300, "T2"}, {400, "T3"}, {500, "T4"}}},
        {50, 1, {{50, "NOBODY"}, {100, "T0"}, {200, "T1"}, {300, "T2"}, {400, "T3"}}},
        {499, 5, {{100, "T0"}, {200, "T1"}, {300, "T2"}, {400, "T3"}, {499, "NOBODY"}}},
        {0x90000000u, 0, {{100, "T0"}, {200, "T1"}, {300, "T2"}, {400, "T3"}, {500, "T4"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        // An insertion shifts the list, so each case starts from fresh ones. Tracks 0 and 2 are
        // filled too, so that a write into a neighbour changes known bytes.
        for (uint32_t t = 0; t < 3; ++t) plant_track(t, kTimes, kSpeeds);
        const std::string before = table_bytes();
        bed.log_rows();
        bed.clear_log();
        EXPECT_EQ(call(kCheckTime, {c.time, 1}), c.rank);
        EXPECT_EQ(times_of(g(), 1), c.want);
        EXPECT_EQ(name_calls(bed), c.rank ? std::vector<uint32_t>{0x1d738} : std::vector<uint32_t>{});
        // The other tracks and the speed list stay as they were.
        const std::string after = table_bytes();
        // A track takes 200 bytes, 100 for the times and 100 for the speeds, so bytes 200 to 299
        // are track 1's time list, the one part that may change.
        EXPECT_EQ(after.substr(0, 200), before.substr(0, 200));
        EXPECT_EQ(after.substr(300), before.substr(300));
    }
}

TEST_F(HighScoreBed, SpeedsInsertBehindEquals) {
    struct Case {
        float speed;
        uint32_t rank;
        std::vector<std::pair<float, std::string>> want;
    };
    // Here the larger value wins: 150 ranks 3 behind the equal S1, 25 equals the last entry and
    // gets nothing, and 300 takes first place.
    const Case cases[] = {
        {150, 3, {{200, "S0"}, {150, "S1"}, {150, "NOBODY"}, {100, "S2"}, {50, "S3"}}},
        {25, 0, {{200, "S0"}, {150, "S1"}, {100, "S2"}, {50, "S3"}, {25, "S4"}}},
        {300, 1, {{300, "NOBODY"}, {200, "S0"}, {150, "S1"}, {100, "S2"}, {50, "S3"}}},
        {-1, 0, {{200, "S0"}, {150, "S1"}, {100, "S2"}, {50, "S3"}, {25, "S4"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        plant_track(2, kTimes, kSpeeds);
        bed.log_rows();
        bed.clear_log();
        EXPECT_EQ(call(kCheckMph, {2}, c.speed), c.rank);
        EXPECT_EQ(speeds_of(g(), 2), c.want);
        EXPECT_EQ(name_calls(bed), c.rank ? std::vector<uint32_t>{0x1d7d8} : std::vector<uint32_t>{});
        EXPECT_EQ(times_of(g(), 2)[0].second, "T0");
    }
}

// A track outside the tables (UI_GetTrack's -1) reaches no rank and
// writes nothing, before the table or in it.
TEST_F(HighScoreBed, TrackOutsideTheTablesReachesNoRank) {
    for (uint32_t t = 0; t < 6; ++t) plant_track(t, kTimes, kSpeeds);
    // At 200 bytes a track, track -1 would start 200 bytes before the table, so a time ranked
    // first there would overwrite this word.
    g().poke32(kTable - 200, 0x22222222);
    const std::string before = table_bytes();
    for (uint32_t track : {6u, 0xffffffffu}) {
        SCOPED_TRACE(track);
        // A time of 1 and a speed of 999 would come first on any planted track, so a rank of 0 can
        // only come from the track number.
        EXPECT_EQ(call(kCheckTime, {1, track}), 0u);
        EXPECT_EQ(call(kCheckMph, {track}, 999), 0u);
        EXPECT_EQ(table_bytes(), before);
        EXPECT_EQ(g().peek32(kTable - 200), 0x22222222u);
    }
}

class RaceResults : public HighScoreBed {
protected:
    // These numbers give a speed of 1234.567 * 1 / (1002 / 60), about 73.9, and a best lap of 250
    // that ranks third in kTimes, between 200 and 300.
    void SetUp() override {
        HighScoreBed::SetUp();
        g().poke_f32(kDivisor, 60.0f);
        g().poke_f32(kNoSpeed, 0.0f);
        g().poke_f32(kTrackLengths + 4 * 1, 1234.567f);
        g().poke32(kNumLaps, 1);
        g().poke32(kPlayer + 4, 3);      // laps completed
        g().poke32(kPlayer + 20, 2);     // position
        g().poke32(kPlayer + 52, 250);   // best lap
        g().poke32(kPlayer + 56, 1002);  // race time
        set_track(1);
        plant_track(1, kTimes, {200, 150, 100, 50, 25});
    }

    // The console step's report lines, with the table printer faked.
    void plant_console_texts() {
        g().poke_string(0x11dd53, "time %d\n");
        g().poke_string(0x11dd9b, "no time\n");
        g().poke_string(0x11ddee, "speed %d\n");
        g().poke_string(0x11de39, "no speed\n");
        g().poke_string(0x11de8a, "table\n");
        bed.fake(kGetMinSecHund);
        bed.fake(kPrint);
    }
};

TEST_F(RaceResults, OutcomesGiveSpeedPositionAndRanks) {
    // Multiplication first, in single precision: the other order differs.
    const volatile float len = 1234.567f, laps = 1.0f, q = 1002.0f / 60.0f;
    const float speed = len * laps / q;
    ASSERT_NE(speed, len * (laps / q));
    g().poke_f32(speed_entry(1, 0), speed + 1);  // the computed speed ranks second

    struct Case {
        uint32_t outcome;
        float want_speed;
        uint32_t want_position, want_speed_rank;
    };
    // Outcome 2 yields no speed and no position, hence no speed rank, yet its best lap is entered
    // just like that of outcomes 0 and 1.
    for (const Case c : {Case{0, speed, 2, 2}, Case{1, speed, 2, 2}, Case{2, 0.0f, 0, 0}}) {
        SCOPED_TRACE(c.outcome);
        // The computed speed lies between speed + 1 and 60, which makes it second. The lists are
        // planted again because the call before has already entered its results in them.
        plant_track(1, kTimes, {speed + 1, 60, 50, 40, 30});
        call(kCalc, {c.outcome});
        EXPECT_EQ(g().peek_f32(kSpeed), c.want_speed);
        EXPECT_EQ(g().peek32(kBestLap), 250u);
        EXPECT_EQ(g().peek32(kPosition), c.want_position);
        EXPECT_EQ(g().peek32(kTimeRank), 3u);
        EXPECT_EQ(g().peek32(kSpeedRank), c.want_speed_rank);
        EXPECT_EQ(g().peek32(time_entry(1, 2)), 250u);
    }
    // The integer-to-float conversions are the kernel's.
    EXPECT_EQ(bed.selectors(1, 326).size(), 2u);
    // The log is not cleared inside the loop, so these counts span three calls; two of each match
    // the two outcomes that compute a speed.
    EXPECT_EQ(bed.selectors(1, 325).size(), 2u);
    // The time list is entered from its own call site.
    bed.log_rows();
    plant_track(1, kTimes, {speed + 1, 60, 50, 40, 30});
    call(kCalc, {0});
    const auto checks = bed.calls_to(0x11d6b8u);  // hs_checknewtime
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].lr, 0x1da78u);  // the return address behind the call
}

TEST_F(RaceResults, NoLapSkipsTheTimeListButNotTheSpeedList) {
    g().poke32(kPlayer + 4, 0);
    g().poke32(kPlayer + 56, 1800);  // a time quotient equal to the no-speed constant
    // 1800 / 60 = 30 equals the no-speed value, and that value itself becomes the result. Going on
    // with the division would give 1234.567 / 30, about 41.2, which also ranks fifth, so the rank
    // alone proves nothing; the exact speed and the absent 325 call do.
    g().poke_f32(kNoSpeed, 30.0f);
    call(kCalc, {0});
    EXPECT_EQ(g().peek32(kBestLap), 0u);
    EXPECT_EQ(g().peek32(kTimeRank), 0u);
    EXPECT_EQ(times_of(g(), 1)[0].first, 100u);
    EXPECT_EQ(g().peek_f32(kSpeed), 30.0f);
    EXPECT_EQ(g().peek32(kSpeedRank), 5u);  // beats 25 only
    EXPECT_TRUE(bed.selectors(1, 325).empty());
}

TEST_F(RaceResults, CardTableWinsOverUnsavedEntries) {
    plant_track(1, {1, 2, 3, 4, 5}, {900, 800, 700, 600, 500});
    const std::string card = table_bytes();
    write_card(kFile, card);
    // These unsaved lists would take both results, 250 as third and about 73.9 as fourth. Against
    // the card's lists neither qualifies, so both ranks are 0 and the table ends up equal to the
    // card's bytes.
    plant_track(1, kTimes, kSpeeds);
    call(kCalc, {0});
    EXPECT_EQ(g().peek32(kTimeRank), 0u);
    EXPECT_EQ(g().peek32(kSpeedRank), 0u);
    EXPECT_EQ(table_bytes(), card);
}

TEST_F(HighScoreBed, SaveNeedsMoreThanTheTableFreeForANewFile) {
    struct Case {
        uint32_t free;
        bool existing, want_file;
    };
    // A new file needs strictly more than the table's 1200 bytes: 1200 free is refused, 1201 is
    // enough. 0xffffffff has to count as a large amount and not as -1, and a file already there is
    // rewritten even with nothing free.
    for (const Case c : {Case{1200, false, false}, Case{1201, false, true}, Case{0xffffffffu, false, true},
                         Case{0, true, true}}) {
        SCOPED_TRACE(c.free);
        std::filesystem::remove_all(folders.card());
        if (c.existing) write_card(kFile, "old");
        free_space = c.free;
        plant_track(0, kTimes, kSpeeds);
        call(kSave, {});
        EXPECT_EQ(card_has(kFile), c.want_file);
        if (c.want_file) {
            EXPECT_EQ(card_file(kFile), table_bytes());
        }
    }
}

// Card files are outside input: whatever they hold, the table's names end
// within their fields and the words around the table are left alone.
TEST_F(HighScoreBed, LoadedFilesStayInsideTheTable) {
    struct Case {
        const char* name;
        std::string file;
        size_t loaded;
    };
    const Case cases[] = {
        {"short", std::string(100, 'x'), 100},
        {"long", std::string(1300, 'y'), 1200},
        {"names without NUL", std::string(1200, 'A'), 1200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant_track(0, kTimes, kSpeeds);
        g().poke32(kTimer, 0x11223344);
        g().poke32(kResults, 0x55667788);
        const std::string before = table_bytes();
        write_card(kFile, c.file);
        call(kLoad, {});
        const std::string after = table_bytes();
        EXPECT_EQ(g().peek32(kTimer), 0x11223344u);
        EXPECT_EQ(g().peek32(kResults), 0x55667788u);
        for (uint32_t t = 0; t < 6; ++t)
            for (uint32_t i = 0; i < 5; ++i) {
                // A name fills offsets 4 to 19 of its 20-byte entry, so a zero at 19 limits it to
                // 15 characters.
                EXPECT_EQ(g().peek8(time_entry(t, i) + 19), 0);
                EXPECT_EQ(g().peek8(speed_entry(t, i) + 19), 0);
                EXPECT_LE(g().peek_string(speed_entry(t, i) + 4).size(), 15u);
            }
        // Bytes 0 to 14 are the first entry's value and the start of its name, short of the
        // terminator at 19, so they must match the file exactly.
        EXPECT_EQ(after.substr(0, 15), c.file.substr(0, 15));
        if (c.loaded < kTableSize) {
            EXPECT_EQ(after.substr(c.loaded + 4), before.substr(c.loaded + 4));
        }
    }
    // No file: the table keeps its contents.
    std::filesystem::remove_all(folders.card());
    plant_track(0, kTimes, kSpeeds);
    const std::string before = table_bytes();
    call(kLoad, {});
    EXPECT_EQ(table_bytes(), before);
}

TEST_F(HighScoreBed, PrintShowsBothLists) {
    g().poke_string(0x11dd07, "%d %d:%d.%d\n");
    g().poke_string(0x11dd2d, "%d\n");
    // r3 carries the time and r4 to r6 the addresses of the three parts. 3725 splits into 3725 /
    // 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5, printed as 1:2.5.
    bed.fake(kGetMinSecHund, [this](PPCContext* c) {
        const uint32_t t = c->r[3];
        g().poke32(c->r[4], t / 3600);
        g().poke32(c->r[5], t / 60 % 60);
        g().poke32(c->r[6], t % 60);
    });
    plant_track(4, {3725, 200, 300, 400, 500}, kSpeeds);
    // Only the speed's call says that floats travel in registers.
    std::vector<bool> float_args;
    bed.before_selector(1, 309, [&](PPCContext* c) { float_args.push_back((c->cr & tessel::kCrFloatArgs) != 0); });
    call(kPrint, {4});
    ASSERT_EQ(float_args.size(), 10u);
    // Each of the five ranks prints its time line first and its speed line second, so the odd
    // indexes are the speeds.
    for (size_t i = 0; i < float_args.size(); ++i) EXPECT_EQ(float_args[i], i % 2 == 1) << "print " << i;
    // The planted speed format takes the rank alone, so the speed shows up in f1 and not in this
    // text.
    EXPECT_EQ(bed.printed().substr(0, 21), "1 1:2.5\n1\n2 0:3.20\n2\n");
    // The speeds travel in f1 to the variadic printf.
    const auto prints = bed.selectors(1, 309);
    ASSERT_EQ(prints.size(), 10u);
    EXPECT_EQ(prints[1].f1, 200.0f);
    EXPECT_EQ(prints[9].f1, 25.0f);
}

TEST_F(RaceResults, ConsoleResultsStepSavesWhatItEntered) {
    plant_console_texts();
    // 250 ranks third while about 73.9 stays under the slowest speed of 500, so just one list
    // takes an entry, and that is enough for a save.
    plant_track(1, kTimes, {900, 800, 700, 600, 500});
    call(kDoHighScores, {});
    EXPECT_EQ(bed.printed(), "time 3\nno speed\ntable\n");
    EXPECT_EQ(card_file(kFile), table_bytes());
    ASSERT_EQ(bed.calls_to(kPrint).size(), 1u);
    EXPECT_EQ(bed.calls_to(kPrint)[0].r(3), 1u);
}

// The console step ranks against the card's table, not the unsaved one.
TEST_F(RaceResults, ConsoleResultsStepLoadsTheCardTableFirst) {
    plant_console_texts();
    plant_track(1, {1, 2, 3, 4, 5}, {900, 800, 700, 600, 500});
    write_card(kFile, table_bytes());
    // Only the times differ from the card's. Against these lists 250 would print "time 3", so "no
    // time" shows that the card was loaded first.
    plant_track(1, kTimes, {900, 800, 700, 600, 500});
    call(kDoHighScores, {});
    EXPECT_EQ(bed.printed(), "no time\nno speed\ntable\n");
}

// The console step writes the card file only when a list took an entry:
// a speed alone is enough, and with neither the card stays untouched.
TEST_F(RaceResults, ConsoleResultsStepSavesOnlyWhenAListTookAnEntry) {
    plant_console_texts();
    struct Case {
        float slowest;  // the speed list's last entry; the race's speed is about 73.9
        const char* want_printed;
        bool want_saved;
    };
    for (const Case c : {Case{500, "no time\nno speed\ntable\n", false}, Case{50, "no time\nspeed 5\ntable\n", true}}) {
        SCOPED_TRACE(c.slowest);
        // With no file to load, the planted lists stay in force, and a file found afterwards was
        // written by this call.
        std::filesystem::remove(folders.card() / kFile);
        bed.clear_printed();
        plant_track(1, {1, 2, 3, 4, 5}, {900, 800, 700, 600, c.slowest});
        call(kDoHighScores, {});
        EXPECT_EQ(bed.printed(), c.want_printed);
        EXPECT_EQ(card_has(kFile), c.want_saved);
        if (c.want_saved) {
            EXPECT_EQ(card_file(kFile), table_bytes());
        }
    }
    // Each line is printed from its own call site.
    std::vector<uint32_t> sites;
    for (const auto& p : bed.selectors(1, tessel::game::libs::kPrintf)) sites.push_back(p.pc);
    ASSERT_GE(sites.size(), 3u);
    // The last three prints belong to the second case. The size check before keeps end() - 3
    // inside the vector.
    EXPECT_EQ(std::vector<uint32_t>(sites.end() - 3, sites.end()),
              (std::vector<uint32_t>{0x1dbbc, 0x1dbd4, 0x1dc0c}));
}

}  // namespace
