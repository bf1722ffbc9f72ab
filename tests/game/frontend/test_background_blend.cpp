// The menu background's decode-on-change rule and the sprite blend
// attribute setters.
#include "frontend_fixture.h"
#include "game/display/display.h"
#include "game/gstate/gstate.h"
#include "game/twod/twod.h"

namespace {
using namespace fetest;

class Background : public FrontEndBed {
protected:
    void SetUp() override {
        FrontEndBed::SetUp();
        // The background draw is expected to hand this value over in both f1 and f2.
        g().poke_f32(kNoSlide, 0.5f);
        g().poke32(kBackgroundBitmap, 0x5151);
        bed.fake(tessel::game::display::kMpsDraw);
        // The draw's own answer is not the background's: it answers 0.
        bed.fake(tessel::game::twod::kDrawBitmap, [](PPCContext* c) { c->r[3] = 0xfffffff0u; });
        // Keys 7 and 9 differ from each other and from 0, the value kBackgroundKey has before the
        // first decode. The third still shares that 0.
        still(kA, 0x900000, 0x1234, 7);
        still(kB, 0x910000, 0x2000, 9);
        still(kZero, 0x920000, 0x10, 0);
    }
    // A still's record is three words: data address, length and key. The records stand 16 bytes
    // apart, so they do not overlap.
    void still(uint32_t rec, uint32_t data, uint32_t length, uint32_t key) {
        g().poke32(rec, data);
        g().poke32(rec + 4, length);
        g().poke32(rec + 8, key);
    }
    // The stills decoded by the calls, as the data addresses handed over.
    std::vector<uint32_t> decoded() const {
        std::vector<uint32_t> out;
        for (const auto& c : bed.calls_to(tessel::game::display::kMpsDraw)) out.push_back(c.r(5));
        return out;
    }
    static constexpr uint32_t kA = 0x8f0000, kB = 0x8f0010, kZero = 0x8f0020;
};

TEST_F(Background, DecodesOnlyWhenTheKeyChanges) {
    EXPECT_EQ(run(kDrawBackground, {kA}), 0u);
    // Key 7 is now the remembered one, so this second draw skips the decode but still draws the
    // bitmap: one decode and two draws in the log.
    run(kDrawBackground, {kA});
    EXPECT_EQ(decoded(), (std::vector<uint32_t>{0x900000}));
    const auto decode = bed.calls_to(tessel::game::display::kMpsDraw)[0];
    EXPECT_EQ(decode.r(3), kGs);
    EXPECT_EQ(decode.r(4), 0x5151u);
    EXPECT_EQ(decode.r(6), 0x1234u);
    EXPECT_EQ(g().peek32(kBackgroundKey), 7u);
    const auto draws = bed.calls_to(tessel::game::twod::kDrawBitmap);
    ASSERT_EQ(draws.size(), 2u);
    for (const auto& d : draws) {
        EXPECT_EQ(d.r(3), kGs);
        EXPECT_EQ(d.r(4), 0x5151u);
        EXPECT_EQ(d.r(5), 1u);
        EXPECT_EQ(d.f1, 0.5f);
        EXPECT_EQ(d.f2, 0.5f);
    }

    bed.clear_log();
    // Only the last key is remembered. After the 7 from above, the keys 9, 7, 9 change it at every
    // step, so the second still is decoded twice although it was seen before.
    for (uint32_t rec : {kB, kA, kB}) run(kDrawBackground, {rec});
    EXPECT_EQ(decoded(), (std::vector<uint32_t>{0x910000, 0x900000, 0x910000}));
}

TEST_F(Background, AClearedKeyAlwaysDecodes) {
    // Nothing decoded yet (key 0): a still whose own key is 0 is decoded.
    run(kDrawBackground, {kZero});
    // The remembered key and the still's key are both 0 here, and a plain comparison would skip
    // the decode. A remembered 0 has to count as nothing decoded.
    EXPECT_EQ(decoded(), (std::vector<uint32_t>{0x920000}));
    // A cleared key after a decode makes the same still decode again.
    run(kDrawBackground, {kA});
    g().poke32(kBackgroundKey, 0);
    run(kDrawBackground, {kA});
    EXPECT_EQ(decoded(), (std::vector<uint32_t>{0x920000, 0x900000, 0x900000}));
}

TEST_F(Background, RecordZeroDrawsNothing) {
    // A nonzero key shows that record 0 leaves the remembered value alone. The empty log means
    // that neither the decode nor the draw was reached.
    g().poke32(kBackgroundKey, 3);
    EXPECT_EQ(run(kDrawBackground, {0}), 0u);
    EXPECT_TRUE(bed.log().empty());
    EXPECT_EQ(g().peek32(kBackgroundKey), 3u);
}

// Attribute calls as "t<n>=<v>" (texture) and "d<n>=<v>" (blend).
class BlendAttrs : public FrontEndBed {
protected:
    static constexpr uint32_t kSprite = 0x750000;
    void SetUp() override {
        FrontEndBed::SetUp();
        g().poke_f32(kNoSlide, 0.5f);
        // The faked setters only leave their arguments in the log, which is where attrs() reads
        // them.
        bed.fake(kSetTxAttribute);
        bed.fake(kSetDblAttribute);
        // These two floats, 64 and 32, come back as the far corner coordinates in
        // ButtonAttributesByModeAndFlag.
        g().poke_f32(kSprite + 128, 64.0f);
        g().poke_f32(kSprite + 132, 32.0f);
    }
    std::vector<std::string> attrs() const {
        std::vector<std::string> out;
        // Both setters go into one list, so their order relative to each other is checked too. The
        // block each one is given is checked on the way, +88 for texture and +80 for blend, and
        // other calls are passed over.
        for (const CallRecord& c : bed.log()) {
            if (c.kind != CallRecord::Kind::Guest) continue;
            if (c.addr == kSetTxAttribute) {
                EXPECT_EQ(c.r(3), kSprite + 88);
                out.push_back(fmt("t%u=%u", c.r(4), c.r(5)));
            } else if (c.addr == kSetDblAttribute) {
                EXPECT_EQ(c.r(3), kSprite + 80);
                out.push_back(fmt("d%u=%u", c.r(4), c.r(5)));
            }
        }
        return out;
    }
};

TEST_F(BlendAttrs, ButtonAttributesByModeAndFlag) {
    using S = std::vector<std::string>;
    struct Case {
        uint32_t attr9, mode, flag;
        S want;
    };
    // The three texture calls come first in all four cases, whatever the arguments.
    const S tx = {"t15=1", "t16=1", "t3=1"};
    auto with = [&](S tail) {
        S s = tx;
        s.insert(s.end(), tail.begin(), tail.end());
        return s;
    };
    // The d0 value is built up from 0xf: mode 1 adds 0x60 and the flag adds 0x600. So 0xf + 0x60 =
    // 0x6f = 111, and 0x6f + 0x600 = 0x66f = 1647. d9 repeats the attr9 argument, and mode 1 sets
    // five more attributes.
    const Case cases[] = {
        {4, 0, 0, with({"d9=4", "d0=15"})},
        {4, 0, 1, with({"d9=4", "d0=1551"})},  // 0x60f
        {1, 1, 0, with({"d9=1", "d0=111", "d24=0", "d25=0", "d30=0", "d31=1", "d36=0"})},
        {1, 1, 1, with({"d9=1", "d0=1647", "d24=0", "d25=0", "d30=0", "d31=1", "d36=0"})},  // 0x66f
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.attr9 << " " << c.mode << " " << c.flag);
        bed.clear_log();
        run(kSetButtonAttr, {kSprite, c.attr9, c.mode, c.flag});
        EXPECT_EQ(attrs(), c.want);
    }
    // Four x, y pairs starting at +8. The near edges are at 0.5, the value planted at kNoSlide,
    // and the far ones at 64 and 32.
    const float corners[8] = {0.5f, 0.5f, 0.5f, 32.0f, 64.0f, 0.5f, 64.0f, 32.0f};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(g().peek_f32(kSprite + 8 + 4 * i), corners[i]) << i;
}

TEST_F(BlendAttrs, SsbBlendsWithTheDestinationBitmap) {
    constexpr uint32_t kDest = 0x4321, kRecord = 0x740000;
    // The destination handle is taken from this word of kGs, and the lookup below finds the record
    // only under that handle.
    g().poke32(kGs + 52, kDest);
    g().poke32(kRecord + 36, 576);
    bed.kernel(kLookupItem, [](PPCContext* c) { return c->r[3] == kDest ? kRecord : 0u; });
    // Without this fake the button setter's own attribute calls would be mixed into attrs().
    bed.fake(kSetButtonAttr);
    for (uint32_t depth : {2u, 3u}) {
        SCOPED_TRACE(depth);
        bed.clear_log();
        g().poke32(kRecord + 80, depth);
        run(kSetSsbBlendAttr, {kSprite, 0x99});
        const auto button = bed.calls_to(kSetButtonAttr);
        ASSERT_EQ(button.size(), 1u);
        EXPECT_EQ(button[0].r(3), kSprite);
        EXPECT_EQ(button[0].r(4), 0u);
        EXPECT_EQ(button[0].r(5), 0u);
        EXPECT_EQ(button[0].r(6), 1u);
        // 153 is the argument 0x99 and appears twice, as d28 and d34; 16777215 is 0xffffff. d49 is
        // the word at +36 of the record, and the depth at +80 decides d47: 2 gives 1, 3 gives 0.
        const std::vector<std::string> want = {
            "d0=111",  "d9=0",      "d14=0",  "d15=320", "d16=0",  "d17=240", "d19=0",
            "d20=0",   "d21=0",     "d22=0",  "d23=0",   "d24=0",  "d25=16",  "d26=0",
            "d27=0",   "d28=153",   "d29=16777215", "d30=0", "d31=17", "d32=0", "d33=0",
            "d34=153", "d35=16777215", "d36=0", "d37=0", "d38=0", "d39=0",  "d40=0",
            "d42=0",   "d43=0",     "d45=0",  "d46=0",   depth == 2 ? "d47=1" : "d47=0",
            "d49=576", "d50=0",     "d51=0",
        };
        EXPECT_EQ(attrs(), want);
    }
}

}  // namespace

namespace {

// The return addresses each call of the background draw and of the blend
// setters leaves: per site, in call order.
TEST_F(BlendAttrs, EachAttributeCallReturnsToItsOwnSite) {
    const auto lrs = [this] {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.log())
            if (c.kind == CallRecord::Kind::Guest && (c.addr == kSetTxAttribute || c.addr == kSetDblAttribute))
                out.push_back(c.lr);
        return out;
    };
    using V = std::vector<uint32_t>;
    // The real button setter is measured here, so both of its runs must come before it is faked
    // further down.
    run(kSetButtonAttr, {kSprite, 4, 0, 0});
    EXPECT_EQ(lrs(), (V{0x37094, 0x37094, 0x37094, 0x370d4, 0x370f0}));
    bed.clear_log();
    run(kSetButtonAttr, {kSprite, 4, 1, 0});
    // Mode 1 sets d0 from 0x37104 where mode 0 uses 0x370f0, and its five extra attributes share
    // one site.
    EXPECT_EQ(lrs(), (V{0x37094, 0x37094, 0x37094, 0x370d4, 0x37104, 0x37118, 0x37118, 0x37118, 0x37118, 0x37118}));

    constexpr uint32_t kRecord = 0x740000;
    bed.kernel(kLookupItem, [](PPCContext*) { return kRecord; });
    bed.fake(kSetButtonAttr);
    // kGsGetDestBuffer is not faked, so its call is looked up with row logging on.
    bed.log_rows();
    bed.clear_log();
    run(kSetSsbBlendAttr, {kSprite, 0x99});
    ASSERT_EQ(bed.calls_to(tessel::game::gs::kGsGetDestBuffer).size(), 1u);
    EXPECT_EQ(bed.calls_to(tessel::game::gs::kGsGetDestBuffer)[0].lr, 0x371ccu);
    ASSERT_EQ(bed.selectors(1, kLookupItem).size(), 1u);
    EXPECT_EQ(bed.selectors(1, kLookupItem)[0].pc, 0x371d0u);
    ASSERT_EQ(bed.calls_to(kSetButtonAttr).size(), 1u);
    EXPECT_EQ(bed.calls_to(kSetButtonAttr)[0].lr, 0x371e8u);
    // Parentheses make 36 copies of one address, where braces would make a list of two numbers. 36
    // is the length of the list in SsbBlendsWithTheDestinationBitmap, so the whole list goes
    // through a single call site.
    EXPECT_EQ(lrs(), V(36, 0x371fc));
}

TEST_F(Background, EachCallReturnsToItsOwnSite) {
    run(kDrawBackground, {kA});
    const auto decode = bed.calls_to(tessel::game::display::kMpsDraw);
    ASSERT_EQ(decode.size(), 1u);
    // The decode returns at a lower address than the draw, 0x378dc, which shows the bitmap filled.
    EXPECT_EQ(decode[0].lr, 0x378acu);
    const auto draw = bed.calls_to(tessel::game::twod::kDrawBitmap);
    ASSERT_EQ(draw.size(), 1u);
    EXPECT_EQ(draw[0].lr, 0x378dcu);
}

}  // namespace
