// The results screens on the translated-code test bed: fake art, fonts,
// table and result words, format strings that fit their slots in the
// image's string pool, and logged drawing callees. Every text drawn is
// kept with its font and position; the kernel's sprintf is the real one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/translated_bed.h"

namespace resultstest {

using namespace tessel::testbed;

// Callees.
constexpr uint32_t kGetTrack = 0x131718, kDrawBackground = 0x137870, kDrawUiSprite = 0x137db8,
                   kGetMinSecHund = 0x1149a8, kTextDestBlendInit = 0x12ebd4, kSetSrcToCurrentDest = 0x171d74,
                   kSetDblAttribute = 0x1718f0, kDrawText = 0x14e9f8, kDrawSprites = 0x14b798, kGsReserve = 0x11b4fc;
// Words read.
constexpr uint32_t kHighScores = 0x17c134, kResultTime = 0x17c5e4, kResultSpeed = 0x17c5e8, kResultPlace = 0x17c5ec,
                   kSpeedRank = 0x17c5f0, kTimeRank = 0x17c5f4, kViewTrack = 0x182ad8, kBoardWord = 0x182adc;
constexpr uint32_t kRecord = 0x182b48, kGs = 0x3a0000, kList = 0x3a1000;
constexpr uint32_t kArtBase = 0x3c0000, kBackgrounds = 0x3c1000, kNameFont = 0x3c2000, kNumberFont = 0x3c4000;
constexpr float kNoSlide = 0.0f;

// prefix followed by the decimal digits of v (two at least with width 2).
inline std::string join(const char* prefix, uint32_t v, int width = 1) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%0*u", width, v);
    std::string s = prefix;
    s.append(digits);
    return s;
}

struct Text {
    uint32_t font;
    std::string text;
    float x, y;
};

class ResultsBed : public ::testing::Test {
protected:
    void SetUp() override {
        g().poke32(0x184cf4, kRecord);
        g().poke32(kRecord, kGs);
        for (uint32_t w = 0x18aa38; w <= 0x18aa68; w += 4) g().poke32(w, kArtBase + (w - 0x18aa00) * 0x10);
        g().poke32(0x18aa6c, kBackgrounds);
        g().poke32(0x18aa70, kNameFont);
        g().poke32(0x18aa74, kNumberFont);
        g().poke_f32(0x13abf8, kNoSlide);
        g().poke_f32(0x13ac50, 4.0f);
        // Positions named by their address: x 0x13ac70 holds 112.0 and so on.
        for (uint32_t a = 0x13ac14; a <= 0x13ac98; a += 4)
            if (a != 0x13ac34 && a != 0x13ac50 && a != 0x13ac90 && a != 0x13ac94)
                g().poke_f32(a, static_cast<float>(a - 0x13ac00));
        const std::pair<uint32_t, const char*> formats[] = {
            {0x13b0ea, "V%d:%02d.%02d"}, {0x13b0f8, "S%d"}, {0x13b0fc, "%s"},      {0x13b0ff, "P%d:%02d.%02d"},
            {0x13b10d, "R%d:%d.%d"},     {0x13b11a, "-"},   {0x13b11c, "%d"},      {0x13b11f, "1s"},
            {0x13b122, "2n"},            {0x13b125, "3r"},  {0x13b128, "#%d"},
        };
        for (auto [addr, text] : formats) g().poke_string(addr, text);
        FakeGState(g(), kGs, kList);

        bed.fake(kGetTrack, [this](PPCContext* c) { c->r[3] = track; });
        bed.fake(kDrawBackground);
        bed.fake(kDrawUiSprite);
        bed.fake(kDrawSprites);
        bed.fake(kTextDestBlendInit);
        bed.fake(kSetDblAttribute);
        bed.fake(kGsReserve);
        bed.fake(kGetMinSecHund, [this](PPCContext* c) {
            const uint32_t t = c->r[3];
            g().poke32(c->r[4], t / 3600);
            g().poke32(c->r[5], (t / 60) % 60);
            g().poke32(c->r[6], t % 60 * 100 / 60);
        });
        // Appends ten words of its own, as the real routine does.
        bed.fake(kSetSrcToCurrentDest, [this](PPCContext* c) {
            uint32_t wp = g().peek32(c->r[3] + 8);
            for (uint32_t k = 0; k < 10; ++k, wp += 4) g().poke32(wp, 0xC0DE0000 + k);
            g().poke32(c->r[3] + 8, wp);
        });
        bed.fake(kDrawText, [this](PPCContext* c) {
            texts.push_back({c->r[4], g().peek_string(c->r[5], 100), c->f[1], c->f[2]});
        });
        bed.before_selector(1, 324, [this](PPCContext* c) {
            sprintf_float_flags.push_back((c->cr & 0x02000000u) != 0);
        });
    }

    TestGuest& g() { return bed.guest(); }

    void run(uint32_t fn, uint32_t r3 = 0, uint32_t r4 = 0) {
        bed.ctx()->r[3] = r3;
        bed.ctx()->r[4] = r4;
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }

    // Entry i of track t's list 0 (times) or 100 (speeds).
    static uint32_t entry(uint32_t t, uint32_t list, uint32_t i) { return kHighScores + 200 * t + list + 20 * i; }

    // A table whose track t rows hold time 3600 t + 60 i + 30 ("t:i.50"),
    // speed 100 t + i + 0.5 and the names "T<t><i>" and "S<t><i>".
    void plant_table() {
        for (uint32_t t = 0; t < 6; ++t)
            for (uint32_t i = 0; i < 5; ++i) {
                g().poke32(entry(t, 0, i), 3600 * t + 60 * i + 30);
                g().poke_string(entry(t, 0, i) + 4, join("T", 10 * t + i, 2));
                g().poke_f32(entry(t, 100, i), static_cast<float>(100 * t + i) + 0.5f);
                g().poke_string(entry(t, 100, i) + 4, join("S", 10 * t + i, 2));
            }
    }

    // The words appended to the GState's list so far.
    std::vector<uint32_t> list_words() {
        std::vector<uint32_t> out;
        for (uint32_t a = kList; a < g().peek32(kGs + 8); a += 4) out.push_back(g().peek32(a));
        return out;
    }

    // The elements drawn, as art word offsets from 0x18aa00 and sprite index.
    std::vector<std::pair<uint32_t, uint32_t>> elements() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& c : bed.calls_to(kDrawUiSprite)) out.push_back({(c.r(3) - kArtBase) / 0x10, c.r(4)});
        return out;
    }

    TranslatedBed bed;
    uint32_t track = 2;
    std::vector<Text> texts;
    std::vector<bool> sprintf_float_flags;
};

}  // namespace resultstest
