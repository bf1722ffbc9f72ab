#include <cstring>
#include "game/shell/high_scores_fixture.h"
#include "game/shell/microcard_files.h"
#include "support/filed_writes.h"
#include "support/isolated_scenario.h"

using namespace hstest;

namespace {

constexpr uint32_t kLoadPrefs = 0x12f778, kSavePrefs = 0x12f82c;
constexpr uint32_t kRace = 0x17d96f, kBank0 = 0x17d9a0, kBank1 = 0x17d9c8, kOptions = 0x17d915;
constexpr uint32_t kRaceCounts = 0x17d968, kRaceWraps = 0x17d976, kCarCounts = 0x17d9f0, kCarWraps = 0x17d9f8,
                   kOptionCounts = 0x17d90c, kOptionWraps = 0x17d91e;
constexpr const char* kPrefs = "prefs";

class Prefs : public HighScoreBed {
protected:
    void SetUp() override {
        HighScoreBed::SetUp();
        g().poke_string(0x131e34, kPrefs);
        // Race items: wrap, clamp, wrap, clamp, ...; every range up to 9.
        for (uint32_t i = 0; i < 7; ++i) {
            g().poke8(kRaceCounts + i, 9);
            g().poke8(kRaceWraps + i, i % 2 == 0);
        }
        for (uint32_t i = 0; i < 8; ++i) {
            g().poke8(kCarCounts + i, 9);
            g().poke8(kCarWraps + i, i % 2);
        }
        for (uint32_t i = 0; i < 9; ++i) {
            g().poke8(kOptionCounts + i, 9);
            g().poke8(kOptionWraps + i, 0);
        }
    }

    // The 56 settings bytes as the file holds them.
    std::string settings() {
        std::string s;
        for (uint32_t i = 0; i < 7; ++i) s += static_cast<char>(g().peek8(kRace + i));
        for (uint32_t i = 0; i < 40; ++i) s += static_cast<char>(g().peek8(kBank1 + i));
        for (uint32_t i = 0; i < 9; ++i) s += static_cast<char>(g().peek8(kOptions + i));
        return s;
    }
    void set_settings(const std::string& s) {
        for (uint32_t i = 0; i < 56; ++i) {
            const uint32_t at = i < 7 ? kRace + i : i < 47 ? kBank1 + (i - 7) : kOptions + (i - 47);
            g().poke8(at, static_cast<uint8_t>(s[i]));
        }
    }
    // The bytes around and between the records.
    std::string neighbours() {
        std::string s;
        const std::pair<uint32_t, size_t> ranges[] = {{kRaceCounts, 7}, {kRaceWraps, 7},    {kCarCounts, 8},
                                                      {kCarWraps, 8},   {kOptionCounts, 9}, {kOptionWraps, 9}};
        for (const auto& [a, n] : ranges) s.append(reinterpret_cast<const char*>(g().mem() + a), n);
        s.append(reinterpret_cast<const char*>(g().mem() + kBank0), 40);
        return s;
    }
    // Settings whose bytes are all in range (0 to 8).
    static std::string pattern(int seed) {
        std::string s;
        for (int i = 0; i < 56; ++i) s += static_cast<char>((i * 7 + seed) % 9);
        return s;
    }
};

TEST_F(Prefs, SaveThenLoadRestoresEveryByte) {
    set_settings(pattern(3));
    for (uint32_t i = 0; i < 40; ++i) g().poke8(kBank0 + i, 0x42);
    EXPECT_EQ(call(kSavePrefs, {}), 1u);
    EXPECT_EQ(card_file(kPrefs), pattern(3));

    set_settings(pattern(5));
    for (uint32_t i = 0; i < 40; ++i) g().poke8(kBank0 + i, 0x24);
    bed.clear_log();
    call(kLoadPrefs, {});
    EXPECT_EQ(settings(), pattern(3));
    // The three copies out of the file image, each from its own call site.
    std::vector<uint32_t> sites;
    for (const CallRecord& r : bed.selectors(1, 31)) sites.push_back(r.pc);
    EXPECT_EQ(sites, (std::vector<uint32_t>{0x2f7e0, 0x2f7f4, 0x2f808}));
    EXPECT_EQ(g().peek8(kBank0), 0x24);  // the first bank is not in the file
    EXPECT_EQ(g().peek8(kBank0 + 39), 0x24);
}

TEST_F(Prefs, NewFileNeedsSeventySixFreeBytes) {
    struct Case {
        uint32_t free;
        bool existing;
        uint32_t want;
    };
    for (const Case c : {Case{76, false, 1}, Case{75, false, 0xffffffffu}, Case{0xffffffffu, false, 1},
                         Case{0, true, 1}}) {
        SCOPED_TRACE(testing::Message() << c.free << (c.existing ? " existing" : ""));
        std::filesystem::remove_all(folders.card());
        if (c.existing) write_card(kPrefs, "old");
        free_space = c.free;
        set_settings(pattern(static_cast<int>(c.free % 7)));
        EXPECT_EQ(call(kSavePrefs, {}), c.want);
        if (c.want == 1) {
            EXPECT_EQ(card_file(kPrefs), settings());
        } else {
            EXPECT_FALSE(card_has(kPrefs));
        }
    }
}

// The write's answer is checked by its sign: 0 is a written file.
TEST_F(Prefs, SaveAnswersByTheSignOfTheWrite) {
    for (const auto& [wrote, want] : {std::pair{0u, 1u}, std::pair{76u, 1u}, std::pair{0xffffffffu, 0xffffffffu}}) {
        SCOPED_TRACE(wrote);
        bed.fake(0x11fce8, [w = wrote](PPCContext* c) { c->r[3] = w; });
        EXPECT_EQ(call(kSavePrefs, {}), want);
    }
}

// So is the read's: 0 is a read file, only a negative answer keeps the
// settings as they were.
TEST_F(Prefs, LoadAnswersByTheSignOfTheRead) {
    write_card(kPrefs, pattern(1));
    for (const auto& [read, loads] : {std::pair{0u, true}, std::pair{56u, true}, std::pair{0xffffffffu, false}}) {
        SCOPED_TRACE(read);
        set_settings(pattern(2));
        bed.fake(0x11fdb4, [this, r = read](PPCContext* c) {
            const std::string file = pattern(6);
            for (uint32_t i = 0; i < c->r[6]; ++i) g().poke8(c->r[5] + i, static_cast<uint8_t>(file[i]));
            c->r[3] = r;
        });
        call(kLoadPrefs, {});
        EXPECT_EQ(settings(), loads ? pattern(6) : pattern(2));
    }
}

TEST_F(Prefs, NoCardChangesNothing) {
    write_card(kPrefs, pattern(1));
    set_settings(pattern(2));
    bed.fake(kFindCard, [](PPCContext* c) { c->r[3] = 0; });
    EXPECT_EQ(call(kSavePrefs, {}), 0xffffffffu);
    EXPECT_EQ(card_file(kPrefs), pattern(1));
    call(kLoadPrefs, {});
    EXPECT_EQ(settings(), pattern(2));

    // A card without the file leaves the settings too.
    bed.fake(kFindCard, [this](PPCContext* c) {
        g().poke_string(c->r[3], "/card");
        c->r[3] = 1;
    });
    std::filesystem::remove_all(folders.card());
    call(kLoadPrefs, {});
    EXPECT_EQ(settings(), pattern(2));
}

// The file is outside input: whatever it holds, every loaded item ends in
// its menu's range and nothing around the records changes.
TEST_F(Prefs, BadFilesLoadWithinRange) {
    // Ranges as the menus keep them: up to the count, one less when the
    // item wraps; a count of 0 leaves only 0.
    const uint8_t race_counts[] = {5, 3, 2, 1, 0, 1, 1}, race_wraps[] = {1, 0, 1, 0, 1, 0, 1};
    const std::string race_max_for_7f = {4, 3, 1, 1, 0, 1, 0};
    for (uint32_t i = 0; i < 7; ++i) {
        g().poke8(kRaceCounts + i, race_counts[i]);
        g().poke8(kRaceWraps + i, race_wraps[i]);
    }
    struct Case {
        const char* name;
        std::string file;
        std::string want_race;
    };
    const Case cases[] = {
        {"20 bytes", std::string("\x01\x02\x01\x01\x00\x01\x00", 7) + std::string(13, '\x05'),
         std::string("\x01\x02\x01\x01\x00\x01\x00", 7)},
        {"all 0x7f", std::string(56, '\x7f'), race_max_for_7f},
        {"all 0xff", std::string(56, '\xff'), std::string(7, '\0')},
        {"100 bytes", std::string(100, '\x02'), std::string("\x02\x02\x01\x01\x00\x01\x00", 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_settings(pattern(4));
        const std::string around = neighbours();
        write_card(kPrefs, c.file);
        call(kLoadPrefs, {});
        const std::string got = settings();
        EXPECT_EQ(got.substr(0, 7), c.want_race);
        for (uint32_t i = 7; i < 56; ++i) {
            const uint8_t v = static_cast<uint8_t>(got[i]);
            const uint32_t item = i < 47 ? (i - 7) % 8 : i - 47;
            const uint8_t max = i < 47 ? (item % 2 ? 8 : 9) : 9;
            EXPECT_LE(v, max) << "byte " << i;
        }
        EXPECT_EQ(neighbours(), around);
    }
    // The short file loads its 20 bytes and zeros after them.
    write_card(kPrefs, cases[0].file);
    call(kLoadPrefs, {});
    EXPECT_EQ(settings().substr(7), std::string(13, '\x05') + std::string(36, '\0'));
}

// With provenance filing writes, the range check writes only the items it
// changes: an in-range byte, 0 included, is left unwritten. The copies out
// of the file image are done by a host copy here, so only the check's own
// writes are filed. Armed only in a process of its own.
TEST_F(Prefs, LoadWritesOnlyTheItemsItBringsIntoRange) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        std::string file = pattern(0);  // zeros at bytes 0, 9, 18, ...
        file[1] = '\x7f';                // a race item past its range: 9
        file[50] = '\x80';               // a negative option: 0
        write_card(kPrefs, file);
        bed.kernel(31, [this](PPCContext* c) {
            std::memmove(g().mem() + c->r[3], g().mem() + c->r[4], c->r[5]);
            return c->r[3];
        });
        const auto in_records = [](uint32_t ea) {
            return (ea >= kRace && ea < kRace + 7) || (ea >= kBank1 && ea < kBank1 + 40) ||
                   (ea >= kOptions && ea < kOptions + 9);
        };
        const auto writes = tessel::testbed::filed_writes(in_records, [this] { call(kLoadPrefs, {}); });
        const std::vector<tessel::testbed::FiledWrite> want = {{kRace + 1, 9}, {kOptions + 3, 0}};
        CHECK_THAT(chk, writes == want);
        std::string loaded = file;
        loaded[1] = 9;
        loaded[50] = 0;
        CHECK_THAT(chk, settings() == loaded);
    });
}

}  // namespace

namespace {

// Each card call of the two routines returns to its own site, and each
// kernel copy comes from its own, on a new file as on a loaded one.
TEST_F(Prefs, EachCardCallReturnsToItsOwnSite) {
    namespace card = tessel::game::card;
    const auto lrs = [this] {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.log())
            if (c.kind == CallRecord::Kind::Guest &&
                (c.addr == card::kFindMicroCard || c.addr == card::kDoesFileExist ||
                 c.addr == card::kHowMuchFreeSpace || c.addr == card::kReadFile || c.addr == card::kWriteFile))
                out.push_back(c.lr);
        return out;
    };
    const auto pcs = [this] {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.selectors(1, 31)) out.push_back(c.pc);  // MemMove
        for (const CallRecord& c : bed.selectors(1, 33)) out.push_back(c.pc);  // MemSet
        return out;
    };
    using V = std::vector<uint32_t>;
    bed.log_rows();
    std::filesystem::remove_all(folders.card());
    set_settings(pattern(4));
    bed.clear_log();
    EXPECT_EQ(call(kSavePrefs, {}), 1u);
    EXPECT_EQ(lrs(), (V{0x2f848, 0x2f860, 0x2f870, 0x2f8d4}));
    EXPECT_EQ(pcs(), (V{0x2f890, 0x2f8a4, 0x2f8b8}));
    bed.clear_log();
    call(kLoadPrefs, {});
    EXPECT_EQ(lrs(), (V{0x2f794, 0x2f7ac, 0x2f7cc}));
    EXPECT_EQ(pcs(), (V{0x2f7e0, 0x2f7f4, 0x2f808, 0x2f7b4}));
}

}  // namespace
