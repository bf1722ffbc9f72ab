// The front end's screens on the translated-code bed: a game record whose
// GState appends into a readable list, fixture art (each element word given
// an element with its own sprite array, so a drawn sprite names its word
// and index), and fakes for the 2D layer's placing and drawing.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/translated_bed.h"

namespace fetest {

using namespace tessel::testbed;

// Routines under test and their callees.
constexpr uint32_t kDrawUiSprite = 0x137db8, kDrawMain = 0x13811c, kDrawConfigRace = 0x1382ec,
                   kDrawOptions = 0x1386ac, kDrawPause = 0x137f3c, kDrawBackground = 0x137870,
                   kSetButtonAttr = 0x137054, kSetSsbBlendAttr = 0x1371a0;
constexpr uint32_t kPositionSprite = 0x14c0c4, kDrawSprites = 0x14b798, kDrawBitmap = 0x14dc54,
                   kDrawMpegStill = 0x120590, kSetSrcToCurrentDest = 0x171d74, kSetDblAttribute = 0x1718f0,
                   kSetTxAttribute = 0x171ee0, kGetTrack = 0x131718, kIsArcadeMode = 0x131ba0,
                   kGsReserve = 0x11b4fc, kTEInit = 0x14b29c;
constexpr uint32_t kLookupItem = 34, kPrintf = 309;

// Guest data.
constexpr uint32_t kGameRecordWord = 0x184cf4, kGameRecord = 0x182b48;
constexpr uint32_t kGs = 0x600000, kList = 0x610000;
constexpr uint32_t kNoSlide = 0x13abf8, kSlideDivisor = 0x13ac50;
constexpr uint32_t kBackgroundKey = 0x180ba4, kBackgroundBitmap = 0x1878cc;

// Where the fixture art lies.
constexpr uint32_t kElements = 0x700000, kSprites = 0x800000, kSpriteStride = 0x1000;

// printf-style text for names and log lines.
template <typename... A>
std::string fmt(const char* f, A... a) {
    char b[96];
    std::snprintf(b, sizeof b, f, a...);
    return b;
}

class FrontEndBed : public ::testing::Test {
protected:
    void SetUp() override {
        g().poke32(kGameRecordWord, kGameRecord);
        g().poke32(kGameRecord, kGs);
        g().poke_f32(kNoSlide, 0.0f);
        g().poke_f32(kSlideDivisor, 20.0f);
        bed.fake(kPositionSprite);
        bed.fake(kDrawSprites);
        bed.fake(kSetSrcToCurrentDest);
    }

    TestGuest& g() { return bed.guest(); }

    // Runs fn with r3, r4, ... := args (f1 := f1); returns r3.
    uint32_t run(uint32_t fn, std::vector<uint32_t> args = {}, float f1 = 0.0f) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        bed.ctx()->f[1] = f1;
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }

    // Gives the element word `word` a fresh element at (x, y) with its own
    // sprite array; returns the element's address.
    uint32_t element(uint32_t word, int32_t x = 0, int32_t y = 0, uint8_t direction = 0, int32_t distance = 0) {
        const uint32_t e = kElements + 20 * static_cast<uint32_t>(names_.size());
        place(e, x, y, direction, distance, word_name(word));
        g().poke32(word, e);
        return e;
    }
    // An element record at e (not held by a word), named `name`.
    void place(uint32_t e, int32_t x, int32_t y, uint8_t direction, int32_t distance, const std::string& name) {
        const uint32_t sprites = kSprites + kSpriteStride * static_cast<uint32_t>(names_.size());
        names_[sprites] = name;
        g().poke32(e, sprites);
        g().poke8(e + 5, direction);
        g().poke32(e + 8, static_cast<uint32_t>(x));
        g().poke32(e + 12, static_cast<uint32_t>(y));
        g().poke32(e + 16, static_cast<uint32_t>(distance));
    }
    static std::string word_name(uint32_t word) {
        char b[16];
        std::snprintf(b, sizeof b, "%x", word);
        return b;
    }

    // The screen as drawn: "bg <record>", "src", and "<element>:<index>" per
    // sprite placed, in call order.
    std::vector<std::string> drawn() const {
        std::vector<std::string> out;
        for (const CallRecord& c : bed.log()) {
            if (c.kind != CallRecord::Kind::Guest) continue;
            if (c.addr == kDrawBackground) {
                out.push_back("bg " + word_name(c.r(3)));
            } else if (c.addr == kSetSrcToCurrentDest) {
                out.push_back(c.r(3) == kGs ? "src" : "src?");
            } else if (c.addr == kPositionSprite) {
                out.push_back(sprite_name(c.r(3)));
            }
        }
        return out;
    }
    std::string sprite_name(uint32_t sprite) const {
        auto it = names_.upper_bound(sprite);
        if (it == names_.begin()) return "?";
        --it;
        const uint32_t off = sprite - it->first;
        if (off % 144 != 0) return "?";
        return it->second + ":" + std::to_string(off / 144);
    }

    TranslatedBed bed;
    FakeGState gs{g(), kGs, kList};

private:
    std::map<uint32_t, std::string> names_;
};

}  // namespace fetest
