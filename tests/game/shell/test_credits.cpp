#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/bump_allocator.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

// Routines under test.
constexpr uint32_t kFreeTextLine = 0x10ffe8, kFillLine = 0x110228, kInit = 0x1103a4, kIterate = 0x1103f8,
                   kTeardown = 0x11068c;
// Callees.
constexpr uint32_t kMsMyAlloc = 0x123a40, kMsMyFreeList = 0x124de8, kEfRandf = 0x112a30, kDrawText = 0x14e9f8,
                   kDrawSprites = 0x14b798, kTextDestBlendInit = 0x12ebd4, kSetDblAttribute = 0x1718f0;
// Words.
constexpr uint32_t kLineFree = 0x181a58, kCharFree = 0x181a5c, kLines = 0x181a60, kLineTimer = 0x181a64,
                   kNextEntry = 0x181a68, kAllocList = 0x181a6c, kSavedMsActive = 0x181a70, kModes = 0x17a720,
                   kParam = 0x17a724, kPhase = 0x17a728, kJitterY = 0x17a72c, kJitterX = 0x17a74c,
                   kText = 0x17a76c, kMsActive = 0x17cf04;
constexpr uint32_t kRecord = 0x182b48, kRecordPointer = 0x184cf4, kGState = 0x3a0000;
constexpr uint32_t kFont = kRecord + 1672, kGlyphs = kFont + 156;
constexpr uint32_t kStrings = 0x3b0000, kMsgNoLines = 0x110c0a;

// CreditChar fields.
constexpr uint32_t kCX = 52, kCY = 64, kCState = 148, kCRest = 149, kCParam = 150, kCHomeX = 152, kCHomeY = 156;

// Constants of the roll as planted here.
constexpr float kHalf = 0.5f, kBias = 1.0f, kStartHigh = 600.0f, kStartLow = -40.0f, kYBase = 200.0f;
constexpr float kLayoutDy = 3.0f, kHomeDy = 5.0f, kLineX = 100.0f, kLineY = 400.0f, kTop = 20.0f;
constexpr float kScroll = -2.0f;

// The credits routines on the test bed: a bump allocator for the records,
// a text layout that puts glyph i at (x + 10 i, y) with an 8 x 12 box,
// scripted random numbers, and logged drawing callees.
class Credits : public ::testing::Test {
protected:
    void SetUp() override {
        g().poke32(kRecordPointer, kRecord);
        g().poke32(kRecord, kGState);
        const std::pair<uint32_t, float> constants[] = {
            {0x1106c4, kHalf},   {0x1106c8, kBias},     {0x1106cc, kStartHigh}, {0x1106d0, kStartLow},
            {0x1106d4, 100.0f},  {0x1106d8, kYBase},    {0x1106dc, kLayoutDy},  {0x1106e0, kHomeDy},
            {0x1106e4, kLineX},  {0x1106e8, kLineY},    {0x1106ec, kTop},       {0x1106f4, kScroll},
            {0x1106f8, 0.25f},   {0x1106fc, 1.0f},
        };
        for (auto [addr, v] : constants) g().poke_f32(addr, v);
        g().poke8(kModes, 't');
        g().poke8(kModes + 1, 't');
        g().poke32(kParam, '0');
        g().poke_string(kMsgNoLines, "credits over\n");
        bed.fake(kMsMyAlloc, [this](PPCContext* c) { c->r[3] = heap.alloc(c->r[3]); });
        bed.fake(kDrawText, [this](PPCContext* c) {
            const std::string text = g().peek_string(c->r[5]);
            texts.push_back(text);
            text_targets.push_back({c->r[3], c->r[4]});
            for (uint32_t i = 0; i < text.size() && i < 40; ++i) {
                const uint32_t sprite = kGlyphs + 144 * i;
                const float x0 = c->f[1] + 10.0f * static_cast<float>(i), y0 = c->f[2];
                const float corners[8] = {x0, y0, x0, y0 + 12, x0 + 8, y0, x0 + 8, y0 + 12};
                for (uint32_t k = 0; k < 8; ++k) g().poke_f32(sprite + 8 + 4 * k, corners[k]);
                g().poke32(sprite + 76, 0x7000 + i);
            }
            // The argument registers are the callee's: the next call sets its own.
            for (uint32_t r = 3; r <= 10; ++r) c->r[r] = 0xdead0000u + r;
        });
        bed.fake(kEfRandf, [this](PPCContext* c) {
            randf_ranges.push_back(c->f[1]);
            c->f[1] = randoms.empty() ? 0.0f : randoms.front();
            if (!randoms.empty()) randoms.pop_front();
        });
        bed.fake(kDrawSprites);
        bed.fake(kTextDestBlendInit);
        bed.fake(kSetDblAttribute);
        bed.fake(kMsMyFreeList);
    }

    TestGuest& g() { return bed.guest(); }

    uint32_t run(uint32_t fn) {
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }

    // credits_fill_line on entry text at line position (kLineX, kLineY).
    uint32_t fill(const std::string& entry) {
        const uint32_t at = kStrings + 0x100 * static_cast<uint32_t>(entries_made++);
        g().poke_string(at, entry);
        bed.ctx()->r[3] = at;
        bed.ctx()->f[1] = kLineX;
        bed.ctx()->f[2] = kLineY;
        return run(kFillLine);
    }

    std::vector<uint32_t> chars_of(uint32_t line) {
        std::vector<uint32_t> out;
        for (uint32_t c = g().peek32(line + 8); c != 0 && out.size() < 100; c = g().peek32(c)) out.push_back(c);
        return out;
    }

    // The credits text: the entries, then the empty one.
    void plant_text(const std::vector<std::string>& entries) {
        for (size_t i = 0; i <= entries.size(); ++i) {
            const uint32_t at = kStrings + 0x8000 + 0x100 * static_cast<uint32_t>(i);
            g().poke_string(at, i < entries.size() ? entries[i] : "");
            g().poke32(kText + 4 * static_cast<uint32_t>(i), at);
        }
    }

    // A one-character line at the head of the line list, built by hand.
    uint32_t plant_char(uint8_t state, uint8_t rest, float x, float y, float hx, float hy) {
        const uint32_t line = 0x3c0000 + 0x200 * planted, c = line + 0x20;
        ++planted;
        g().poke32(line, g().peek32(kLines));
        g().poke32(line + 8, c);
        g().poke32(kLines, line);
        g().poke8(c + kCState, state);
        g().poke8(c + kCRest, rest);
        g().poke_f32(c + kCX, x);
        g().poke_f32(c + kCY, y);
        g().poke_f32(c + kCHomeX, hx);
        g().poke_f32(c + kCHomeY, hy);
        g().poke32(kLineTimer, 10);  // no new line this frame
        return c;
    }

    TranslatedBed bed;
    BumpAllocator heap{bed.guest(), 0x600000};
    int entries_made = 0;
    uint32_t planted = 0;
    std::vector<std::string> texts;
    std::vector<std::pair<uint32_t, uint32_t>> text_targets;  // the draw's GState and font
    std::deque<float> randoms;
    std::vector<float> randf_ranges;
};

// ---- lines and characters ----------------------------------------------------------

TEST_F(Credits, CodesSetModesAndParameterForLaterEntries) {
    const uint32_t first = fill("#sjAB");
    ASSERT_NE(first, 0u);
    const auto a = chars_of(first);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(texts.back(), "AB");
    for (uint32_t c : a) {
        EXPECT_EQ(g().peek8(c + kCState), 'f');  // start mode 's' flies in
        EXPECT_EQ(g().peek8(c + kCRest), 'j');
    }
    EXPECT_EQ(randf_ranges.size(), 4u);  // side and height per character

    const auto b = chars_of(fill("cd"));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(texts.back(), "CD");
    EXPECT_EQ(g().peek8(b[0] + kCState), 'f');
    EXPECT_EQ(g().peek8(b[1] + kCRest), 'j');

    const struct {
        const char* entry;
        const char* drawn;
        uint8_t param;
    } params[] = {{"%3X", "X", 3}, {"%AX", "X", 17}, {"a1 b!", "A1 B!", 17}, {"%0q#ttz", "QZ", 0}};
    for (const auto& p : params) {
        const auto cs = chars_of(fill(p.entry));
        EXPECT_EQ(texts.back(), p.drawn) << p.entry;
        ASSERT_FALSE(cs.empty());
        EXPECT_EQ(g().peek8(cs.back() + kCParam), p.param) << p.entry;
    }
}

TEST_F(Credits, PreparedCharacterSitsCentredOnItsHome) {
    const uint32_t line = fill("AB");
    const auto cs = chars_of(line);
    ASSERT_EQ(cs.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t c = cs[i];
        const float hx = kLineX + 10.0f * static_cast<float>(i), hy = kLineY + kLayoutDy + kHomeDy;
        EXPECT_EQ(g().peek_f32(c + kCHomeX), hx);
        EXPECT_EQ(g().peek_f32(c + kCHomeY), hy);
        EXPECT_EQ(g().peek_f32(c + kCX), hx);  // mode 't' rests at home
        EXPECT_EQ(g().peek_f32(c + kCY), hy);
        EXPECT_EQ(g().peek8(c + kCState), 't');
        const float box[8] = {-4, -6, -4, 6, 4, -6, 4, 6};
        for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(g().peek_f32(c + 12 + 4 * k), box[k]) << k;
        EXPECT_EQ(g().peek32(c + 4 + 76), 0x7000 + i);  // the glyph's sprite copied
    }
    EXPECT_EQ(g().peek32(cs[0] + 8), cs[1] + 4);
    EXPECT_EQ(g().peek32(cs[1] + 8), 0u);
    EXPECT_EQ(g().peek32(kLines), line);
    // Any start mode but 's' rests at home in state 't'.
    g().poke8(kModes, 'j');
    for (const uint32_t c : chars_of(fill("C"))) EXPECT_EQ(g().peek8(c + kCState), 't');
    EXPECT_TRUE(randf_ranges.empty());
}

TEST_F(Credits, FlyingStartSideAtTheThreshold) {
    g().poke8(kModes, 's');
    const struct {
        float side, height, x;
    } cases[] = {{kHalf, 7.0f, kStartLow}, {std::nextafter(kHalf, 1.0f), 0.0f, kStartHigh}, {NAN, 1.0f, kStartLow}};
    for (const auto& k : cases) {
        randoms = {k.side, k.height};
        const auto cs = chars_of(fill("Q"));
        ASSERT_EQ(cs.size(), 1u);
        EXPECT_EQ(g().peek_f32(cs[0] + kCX), k.x) << k.side;
        EXPECT_EQ(g().peek_f32(cs[0] + kCY), kYBase + k.height);
        EXPECT_EQ(g().peek8(cs[0] + kCState), 'f');
    }
    EXPECT_EQ(randf_ranges[0], kBias);
    EXPECT_EQ(randf_ranges[1], 100.0f);
}

TEST_F(Credits, FreedCharactersComeBackInReverse) {
    const uint32_t older = fill("Z");
    const uint32_t line = fill("ABC");
    const auto abc = chars_of(line);
    ASSERT_EQ(abc.size(), 3u);
    g().poke32(kCharFree, 0x3f0000);  // an earlier free record
    bed.ctx()->r[3] = line;
    run(kFreeTextLine);
    EXPECT_EQ(g().peek32(kCharFree), abc[2]);
    EXPECT_EQ(g().peek32(abc[2]), abc[1]);
    EXPECT_EQ(g().peek32(abc[1]), abc[0]);
    EXPECT_EQ(g().peek32(abc[0]), 0x3f0000u);
    // The newest line freed: its successor becomes the head.
    EXPECT_EQ(g().peek32(kLines), older);
    EXPECT_EQ(g().peek32(older + 4), 0u);
    EXPECT_EQ(g().peek32(kLineFree), line);

    const uint32_t again = fill("xyz");
    const auto reused = chars_of(again);
    EXPECT_EQ(reused, (std::vector<uint32_t>{abc[2], abc[1], abc[0]}));
    EXPECT_EQ(again, line);  // the line record too

    // The oldest line freed: its predecessor ends the list, and with no
    // successor no back link is written (not through address 0).
    g().poke32(4, 0x5EED);
    bed.ctx()->r[3] = older;
    run(kFreeTextLine);
    EXPECT_EQ(g().peek32(kLines), again);
    EXPECT_EQ(g().peek32(again), 0u);
    EXPECT_EQ(g().peek32(4), 0x5EEDu);
}

// A line freed from behind the head comes back as the new head with no
// predecessor, so freeing it again hands the list to its successor.
TEST_F(Credits, ARecycledLineHasNoPredecessor) {
    const uint32_t older = fill("A");
    const uint32_t newer = fill("B");
    ASSERT_EQ(g().peek32(older + 4), newer);
    bed.ctx()->r[3] = older;
    run(kFreeTextLine);
    const uint32_t again = fill("C");
    ASSERT_EQ(again, older);
    EXPECT_EQ(g().peek32(again + 4), 0u);
    EXPECT_EQ(g().peek32(newer + 4), again);
    bed.ctx()->r[3] = again;
    run(kFreeTextLine);
    EXPECT_EQ(g().peek32(kLines), newer);
    EXPECT_EQ(g().peek32(newer), 0u);
    EXPECT_EQ(g().peek32(newer + 4), 0u);
}

TEST_F(Credits, LongEntryKeepsFortyCharactersInItsBuffer) {
    const uint32_t r1 = bed.ctx()->r[1];
    const uint32_t buffer = r1 - 96 + 8;
    for (uint32_t a = buffer + 41; a < r1; ++a) g().poke8(a, 0xAA);
    std::string entry;
    for (int i = 0; i < 60; ++i) entry += static_cast<char>('A' + i % 26);
    entry.insert(50, "%7");  // codes beyond the limit still count
    const auto cs = chars_of(fill(entry));
    EXPECT_EQ(cs.size(), 40u);
    EXPECT_EQ(texts.back(), entry.substr(0, 40));
    ASSERT_EQ(text_targets.size(), 1u);
    EXPECT_EQ(text_targets[0], std::make_pair(kGState, kRecord + 1672)) << "the record's GState and its font";
    for (uint32_t a = buffer + 41; a < r1; ++a) ASSERT_EQ(g().peek8(a), 0xAA) << a - buffer;
    EXPECT_EQ(g().peek32(kParam), uint32_t{'7'});
    std::vector<CallRecord> moves = bed.selectors(1, 31);
    ASSERT_EQ(moves.size(), 40u);
    EXPECT_EQ(moves.back().r(4), kGlyphs + 39 * 144);
}

TEST_F(Credits, AModeCodeTakesItsTwoBytesUpToTheNul) {
    // A mode code cut short by the NUL ends the entry: the bytes behind it
    // are neither modes nor characters.
    const uint8_t mode = g().peek8(kModes);
    g().poke_string(kStrings + 0x100 * entries_made + 3, "jQ");
    EXPECT_NE(fill("Z#"), 0u);
    EXPECT_EQ(texts.back(), "Z");
    EXPECT_EQ(g().peek8(kModes), mode);
    // Mode bytes are taken as they are, whatever their value.
    const auto low = chars_of(fill(std::string("#\x01\x02Y")));
    ASSERT_EQ(low.size(), 1u);
    EXPECT_EQ(g().peek8(kModes), 1u);
    EXPECT_EQ(g().peek8(low[0] + kCRest), 2u);
}

TEST_F(Credits, EntriesThatMakeNoLine) {
    EXPECT_EQ(fill("#sj"), 0u);
    EXPECT_EQ(g().peek8(kModes), 's');
    EXPECT_EQ(fill("%"), 0u);  // a code cut short by the NUL
    EXPECT_TRUE(texts.empty());

    heap.fail_at = heap.count + 3;  // the third character's record
    EXPECT_EQ(fill("ABCD"), 0u);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(g().peek32(kLines), 0u);
    // The two records made wait on the free list for the next line.
    const uint32_t top = g().peek32(kCharFree);
    ASSERT_NE(top, 0u);
    EXPECT_NE(g().peek32(top), 0u);
    const auto cs = chars_of(fill("AB"));
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0], top);
}

// ---- the roll ------------------------------------------------------------------------

TEST_F(Credits, InitAndTeardownSwapTheActiveRecord) {
    g().poke32(kMsActive, 0x1878d0);
    g().poke32(kLines, 0x123);
    g().poke32(kNextEntry, 9);
    g().poke32(kAllocList, 5);
    g().poke32(kLineFree, 0x3e0000);
    g().poke32(kCharFree, 0x3f0000);
    g().poke32(kLineTimer, 7);
    run(kInit);
    EXPECT_EQ(g().peek32(kMsActive), kAllocList);
    EXPECT_EQ(g().peek32(kSavedMsActive), 0x1878d0u);
    // Every list, the timer and the entry index start at exactly zero.
    for (const uint32_t word : {kAllocList, kLineFree, kCharFree, kLines, kLineTimer, kNextEntry})
        EXPECT_EQ(g().peek32(word), 0u) << std::hex << word;
    run(kTeardown);
    EXPECT_EQ(g().peek32(kMsActive), 0x1878d0u);
    ASSERT_EQ(bed.calls_to(kMsMyFreeList).size(), 1u);
    EXPECT_EQ(bed.calls_to(kMsMyFreeList)[0].r(3), kAllocList);
}

TEST_F(Credits, RollStartsLinesEveryThirtyFramesAndEnds) {
    plant_text({"A", "B", "C"});
    run(kInit);
    std::vector<int> made_at;
    int last_with_lines = 0, ended_at = 0;
    for (int call = 1; call <= 400 && ended_at == 0; ++call) {
        const size_t before = texts.size();
        const uint32_t r = run(kIterate);
        if (texts.size() != before) made_at.push_back(call);
        if (r == 1) last_with_lines = call;
        if (r == 0) ended_at = call;
    }
    EXPECT_EQ(made_at, (std::vector<int>{1, 31, 61}));
    EXPECT_EQ(g().peek32(kNextEntry), 3u);
    // Each line's home y starts at 408 and rises 2 a frame: the last line,
    // made at call 61, passes below 20 at its 195th frame.
    EXPECT_EQ(last_with_lines, 61 + 194);
    EXPECT_EQ(ended_at, last_with_lines + 1);
    EXPECT_NE(bed.printed().find("credits over"), std::string::npos);
    EXPECT_EQ(bed.calls_to(kTextDestBlendInit).size(), static_cast<size_t>(last_with_lines));

    bed.clear_log();
    EXPECT_EQ(run(kIterate), 0u);
    EXPECT_TRUE(bed.calls_to(kTextDestBlendInit).empty());
    EXPECT_TRUE(bed.calls_to(kDrawSprites).empty());
}

TEST_F(Credits, LinesAreDrawnNewestFirstUntilDropped) {
    plant_text({"A", "B"});
    run(kInit);
    for (int i = 0; i < 31; ++i) run(kIterate);
    const uint32_t newest = g().peek32(kLines), oldest = g().peek32(newest);
    ASSERT_NE(oldest, 0u);
    bed.clear_log();
    run(kIterate);
    const auto draws = bed.calls_to(kDrawSprites);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].r(3), kGState);
    EXPECT_EQ(draws[0].r(4), g().peek32(newest + 8) + 4);
    EXPECT_EQ(draws[1].r(4), g().peek32(oldest + 8) + 4);

    // The oldest line's home y sits 2 above the limit: the next frame puts
    // it on the limit and draws it, the one after drops it undrawn.
    const uint32_t c = g().peek32(oldest + 8);
    g().poke_f32(c + kCHomeY, kTop + 2.0f);
    bed.clear_log();
    run(kIterate);
    EXPECT_EQ(bed.calls_to(kDrawSprites).size(), 2u);
    bed.clear_log();
    run(kIterate);
    ASSERT_EQ(bed.calls_to(kDrawSprites).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDrawSprites)[0].r(4), g().peek32(newest + 8) + 4);
    EXPECT_EQ(g().peek32(newest), 0u);
    EXPECT_EQ(g().peek32(kLineFree), oldest);
}

TEST_F(Credits, FlyingStepIsFusedAsTheGuestDoes) {
    // Positions for which the fused and the separately rounded forms of the
    // step and of the squared distance all differ.
    const float k = 0.3f, b = 0.7f;
    g().poke_f32(0x1106f8, k);
    g().poke_f32(0x1106c8, b);
    const float x0 = 669.226562f, y0 = 103.113823f, hx = 107.537468f, hy = 358.600067f;
    const float h2 = hy + kScroll;
    const float x1 = std::fmaf(hx - x0, k, x0);
    const float y1 = y0 + std::fmaf(h2 - y0, k, -b);
    const float ey = h2 - y1, ex = hx - x1;
    const float ey2 = ey * ey;
    const float d = std::fmaf(ex, ex, ey2);
    const float unfused = ex * ex + ey2;
    ASSERT_LT(d, unfused);
    for (const float threshold : {d, unfused}) {
        g().poke32(kLines, 0);
        g().poke_f32(0x1106fc, threshold);
        const uint32_t c = plant_char('f', 'j', x0, y0, hx, hy);
        run(kIterate);
        EXPECT_EQ(g().peek_f32(c + kCHomeY), h2);
        EXPECT_EQ(g().peek_f32(c + kCX), x1);
        EXPECT_EQ(g().peek_f32(c + kCY), y1);
        // Arrival needs the threshold above the fused distance.
        EXPECT_EQ(g().peek8(c + kCState), threshold == d ? 'f' : 'j') << threshold;
    }
}

TEST_F(Credits, ArrivalAndRestModes) {
    // No approach and no bias: a character stays put; its squared distance
    // to home is exactly 25 in the first frame and 13 in the second.
    g().poke_f32(0x1106f8, 0.0f);
    g().poke_f32(0x1106c8, 0.0f);
    for (int i = 0; i < 8; ++i) {
        g().poke_f32(kJitterX + 4 * i, 1.0f + static_cast<float>(i));
        g().poke_f32(kJitterY + 4 * i, -10.0f - static_cast<float>(i));
    }
    g().poke32(kPhase, 7);
    const struct {
        float threshold;
        uint8_t rest, after_first, after_second;
    } cases[] = {
        {25.0f, 'j', 'f', 'j'},                          // equal keeps flying
        {std::nextafter(25.0f, 30.0f), 'j', 'j', 'j'},  // below arrives
        {NAN, 'j', 'f', 'f'},                            // unordered keeps flying
        {26.0f, 'f', 'f', 'f'},                          // rest mode 'f' flies on
        {26.0f, 'q', 'q', 'q'},                          // any other rests
    };
    for (const auto& k : cases) {
        g().poke32(kLines, 0);
        g().poke_f32(0x1106fc, k.threshold);
        const uint32_t c = plant_char('f', k.rest, 103.0f, 496.0f, 100.0f, 500.0f - kScroll);
        run(kIterate);
        EXPECT_EQ(g().peek8(c + kCState), k.after_first) << k.threshold;
        EXPECT_EQ(g().peek_f32(c + kCX), 103.0f);
        run(kIterate);
        EXPECT_EQ(g().peek8(c + kCState), k.after_second) << k.threshold;
    }

    // Resting with rest mode 'j': at home this frame, shaking from the next.
    g().poke32(kLines, 0);
    g().poke32(kPhase, 7);
    const uint32_t c = plant_char('t', 'j', 0.0f, 0.0f, 50.0f, 300.0f);
    run(kIterate);
    EXPECT_EQ(g().peek_f32(c + kCX), 50.0f);
    EXPECT_EQ(g().peek_f32(c + kCY), 298.0f);
    EXPECT_EQ(g().peek8(c + kCState), 'j');
    run(kIterate);
    EXPECT_EQ(g().peek32(kPhase), 1u);
    EXPECT_EQ(g().peek_f32(c + kCX), 52.0f);
    EXPECT_EQ(g().peek_f32(c + kCY), 296.0f - 11.0f);
}

uint32_t g_rearm_pc = 0;
size_t g_rearm_log_at = 0;

TEST_F(Credits, TextBlendSetUpAndItsHook) {
    ScopedHooks hooks;
    hooks.hooks().credits_text_blend_rearm = [](PPCContext* c) {
        g_rearm_pc = c->pc;
        g_rearm_log_at = TranslatedBed::active()->log().size();
    };
    plant_char('t', 't', 0, 0, 10, 300);
    run(kIterate);
    EXPECT_EQ(g_rearm_pc, 0x104d8u);
    const auto& log = bed.log();
    ASSERT_GE(g_rearm_log_at, 1u);
    EXPECT_EQ(log[g_rearm_log_at - 1].addr, kTextDestBlendInit);
    EXPECT_EQ(log[g_rearm_log_at - 1].r(3), kGState);
    ASSERT_LT(g_rearm_log_at, log.size());
    EXPECT_EQ(log[g_rearm_log_at].addr, kSetDblAttribute);
    EXPECT_EQ(log[g_rearm_log_at].r(3), kRecord + 1752);
    EXPECT_EQ(log[g_rearm_log_at].r(4), 23u);
    EXPECT_EQ(log[g_rearm_log_at].r(5), 0xC0C060u);
}

}  // namespace

namespace {

// Each call of the roll leaves its own return address (a call's site + 4),
// and the end message its own site.
TEST_F(Credits, EachCallOfTheRollReturnsToItsOwnSite) {
    const auto lrs = [this](uint32_t addr) {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.calls_to(addr)) out.push_back(c.lr);
        return out;
    };
    using V = std::vector<uint32_t>;
    plant_text({"A"});
    run(kInit);
    bed.log_rows();
    run(kIterate);
    EXPECT_EQ(lrs(kFillLine), V{0x1045c});
    EXPECT_EQ(lrs(kTextDestBlendInit), V{0x104d8});
    EXPECT_EQ(lrs(kSetDblAttribute), V{0x104f0});
    EXPECT_EQ(lrs(kDrawSprites), V{0x10664});
    EXPECT_TRUE(lrs(kFreeTextLine).empty());

    // The line passes the top limit: dropped from its own site, and the
    // roll's end printed from its own.
    const uint32_t c = g().peek32(g().peek32(kLines) + 8);
    g().poke_f32(c + kCHomeY, kTop + 1.0f);
    bed.clear_log();
    EXPECT_EQ(run(kIterate), 1u);
    EXPECT_EQ(lrs(kFreeTextLine), V{0x10644});
    EXPECT_TRUE(lrs(kDrawSprites).empty());
    bed.clear_log();
    EXPECT_EQ(run(kIterate), 0u);
    ASSERT_EQ(bed.selectors(1, 309).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 309)[0].pc, 0x104b4u);
    EXPECT_EQ(bed.selectors(1, 309)[0].r(3), kMsgNoLines);

    bed.clear_log();
    run(kTeardown);
    EXPECT_EQ(lrs(kMsMyFreeList), V{0x106a0});
}

}  // namespace

namespace {

// The call-site words of a line's filling: each call of the fill, of the
// character and line makers it calls and of the string correction leaves
// its own return address (or kernel site), flying characters included.
TEST_F(Credits, FillingALineCallsFromItsOwnSites) {
    bed.log_rows();
    bed.clear_log();
    ASSERT_NE(fill("#sjAB"), 0u);
    std::map<uint32_t, std::set<uint32_t>> by_callee;
    bed.add_call_sites(by_callee, [](const CallRecord& c) { return c.addr != kFillLine; });
    // By callee (kernel calls by ordinal): MemMove, ToUpper, the line and
    // character makers, the correction, the random numbers, the zone
    // allocator (from the line maker and the character maker), the text draw.
    const std::map<uint32_t, std::set<uint32_t>> want = {
        {31, {0x100f4}},           {322, {0x102c8}},       {0x10ff74, {0x10340}},
        {0x110068, {0x1026c}},     {0x1100bc, {0x10338}},  {kEfRandf, {0x10180, 0x101b4}},
        {kMsMyAlloc, {0xffa4, 0x10098}}, {kDrawText, {0x10320}},
    };
    EXPECT_EQ(by_callee, want);
}

}  // namespace
