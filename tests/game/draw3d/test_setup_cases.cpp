/*
 * Checks guest routines that each append a fixed block of words to a list and store a pair of
 * addresses in the context at mc. A table gives each routine's address, stack frame size, expected
 * words and pair, the words being joined from shared heads and tails. The fixture puts known
 * values into the context fields that show up in those words, and its run helper sets the write
 * pointer and limit, calls one routine and reads back what was written. The tests then vary one
 * input at a time: the float at +1528, the fields behind the translucent tail, and the room left
 * in the list.
 */
#include <bit>
#include <cmath>

#include "tests/game/draw3d/draw3d_fixture.h"

using namespace draw3dtest;

namespace {


using Words = std::vector<uint32_t>;
// Heads kU and kT are eight words each, and the stride test finds its word by counting past that
// length, so a change in size must be carried over to its index.
const Words kU = {0x10000014, 0x20, 0x10007c08, 0x2000, 0x10006410, 0, 0x1000980c, 4};
const Words kT = {0x10000014, 0x20, 0x10006410, 0x00020459, 0x10004000, 0, 0x1000980c, 4};
const Words kP = {0x10009808, 0x60};
constexpr uint32_t kFog = 0x00abcdef;
const Words kF = {0x10078054, kFog, 0, 0xffffff, 0xffffff, 0x42, 0xffffff, 0xffffff, 0, 0x10009008, 0x40,
                  0x10009808, 0x20};
const Words kS = {0x10068058, 0x20, 0xffffff, 0xffffff, 0x40, 0xffffff, 0xffffff, 0, 0x10009008, 0x40, 0x10009808, 0x20};
constexpr uint32_t kBase = 0x00c00000;
// Tail R with +1500 = 16, +1496 = kBase and +100 = 320.
const Words kR = {0x10038030, 2, kBase, 320, 0, 0x10009008, 0x60, 0x10068058, 0, 0xffffff, 0xffffff, 2,
                  0xffffff, 0xffffff, 0};
// This head is 31 words long; the source control test counts past it to reach the second word of
// kR.
const Words kFT = {0x10000014, 0x20,       0x10016448, kFog,       kFog,       0x10006408, 0x2920, 0x10004000,
                   4,          0x1000643c, 0x1e78,     0x10006404, 0x100,      0x10006428, 0x44,   0x1000642c,
                   0x100000,   0x10006430, 0x03ff03ff, 0x10006414, 0,          0x1000640c, 0x4900, 0x10006424,
                   0x181070,   0x10000014, 1,          0x10006410, 0x4cd,      0x1000980c, 4};

Words join(const Words& a, const Words& b) {
    Words r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// An offset_draw of 0 marks a routine with a single pair, which the depth offset test skips.
struct Row {
    const char* name;
    uint32_t addr;
    uint32_t frame;  // bytes
    Words words;
    uint32_t draw, light_return;
    uint32_t offset_draw = 0, offset_return = 0;  // the pair when +1528 differs
};

// Blocks run from 10 words (kU and kP) to 46 (kFT and kR), and frames from 16 to 40 bytes; the
// areas cleared in the first test are sized to cover both.
std::vector<Row> rows() {
    return {
        {"DynLit", 0x100000, 16, join(kU, kP), 0x153568, 0x15374c, 0x158568, 0x15874c},
        {"DynLitTex", 0x100194, 16, join(kT, kP), 0x155568, 0x15574c, 0x156568, 0x15674c},
        {"DynLitFog", 0x10032c, 24, join(kU, kF), 0x153568, 0x15374c},
        {"DynLitFogTex", 0x100588, 24, join(kT, kF), 0x155568, 0x15574c},
        {"DynLitSpecTex", 0x1007e8, 32, join(kT, kS), 0x155568, 0x15574c},
        {"DynLitEnv", 0x100a2c, 16, join(kT, kP), 0x154568, 0x15474c},
        {"DynLitFogEnv", 0x100b90, 24, join(kT, kF), 0x154568, 0x15474c},
        {"DynLitSpecEnv", 0x100df0, 32, join(kT, kS), 0x154568, 0x15474c},
        {"PreLit", 0x101034, 16, join(kU, kP), 0x159568, 0x159734, 0x15d568, 0x15d734},
        {"PreLitTex", 0x1011c8, 16, join(kT, kP), 0x15a568, 0x15a734, 0x15b568, 0x15b734},
        {"PreLitFog", 0x101360, 24, join(kU, kF), 0x159568, 0x159734},
        {"PreLitFogTex", 0x1015bc, 24, join(kT, kF), 0x15a568, 0x15a734},
        {"PreLitFogTrans", 0x10181c, 40, join(kFT, kR), 0x15c568, 0x15c73c},
        {"DynLitTrans", 0x101d54, 40, join(kU, kR), 0x153568, 0x15374c},
        {"DynLitTransTex", 0x10203c, 40, join(kT, kR), 0x155568, 0x15574c},
        {"DynLitTransEnv", 0x102328, 40, join(kT, kR), 0x154568, 0x15474c},
        {"PreLitTransTex", 0x102614, 40, join(kT, kR), 0x15a568, 0x15a734},
        {"DynLitFogTrans", 0x102900, 40, join(kFT, kR), 0x157568, 0x157754},
        {"PreLitTrans", 0x102e38, 40, join(kU, kR), 0x15c568, 0x15c73c},
    };
}

class MercSetup : public Draw3dBed {
protected:
    // The values must agree with the constants above: kFog appears in kF and kFT, while kBase and
    // 320 appear in kR, whose second word is 2 because +1500 holds 16.
    void SetUp() override {
        Draw3dBed::SetUp();
        g().poke32(mc + 1492, kFog);
        g().poke32(mc + 1496, kBase);
        g().poke32(mc + 1500, 16);
        g().poke_f32(mc + 100, 320.0f);
    }
    // Runs the set-up routine at addr with +164 = p and +168 = limit; returns
    // the words from the write pointer it started at (or from the list's start
    // after a flush).
    Words run_setup(uint32_t addr, uint32_t p, uint32_t limit) {
        g().poke32(mc + 164, p);
        g().poke32(mc + 168, limit);
        bed.clear_log();
        bed.ctx()->r[3] = mc;
        // A recognisable value, so that the first test can find where the routine saved r31.
        bed.ctx()->r[31] = 0x31313131;
        last = bed.run(addr);
        EXPECT_TRUE(last.abi_kept) << last.abi_diff;
        // The sent lists pile up over calls, so a test that has caused a flush must clear them
        // before it expects a block at p again.
        const uint32_t from = sent.empty() ? p : kList;
        Words w;
        for (uint32_t a = from; a < g().peek32(mc + 164); a += 4) w.push_back(g().peek32(a));
        return w;
    }
};

TEST_F(MercSetup, EachRoutineWritesItsBlockAndPair) {
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.name);
        const uint32_t p = kList + 64;
        // Clears 64 words, more than the longest block of 46, so the word just past any block is
        // known to be 0 unless the routine writes there.
        for (uint32_t a = p; a < p + 4 * 64; a += 4) g().poke32(a, 0);
        const uint32_t sp = bed.ctx()->r[1];
        // The frame is inspected after the routine has returned, below the stack pointer. Clearing
        // 64 bytes first keeps an earlier row's back chain or saved r31 from passing for this
        // one's.
        for (uint32_t a = sp - 64; a < sp; a += 4) g().poke32(a, 0);
        EXPECT_EQ(run_setup(r.addr, p, kList + 4 * (kListWords - kReserve)), r.words);
        EXPECT_EQ(bed.ctx()->r[1], sp);
        EXPECT_EQ(g().peek32(sp - r.frame), sp) << "the frame's back chain";
        EXPECT_EQ(g().peek32(sp - 4), 0x31313131u) << "r31 in the frame's last word";
        EXPECT_EQ(g().peek32(mc + 164), p + 4 * static_cast<uint32_t>(r.words.size()));
        EXPECT_EQ(g().peek32(mc + 308), r.draw);
        EXPECT_EQ(g().peek32(mc + 304), r.light_return);
        EXPECT_TRUE(called().empty()) << "no flush with room to spare";
        EXPECT_EQ(g().peek32(p + 4 * static_cast<uint32_t>(r.words.size())), 0u) << "nothing past the block";
    }
}

// The four routines with an offset pair store it unless +1528 equals their
// literal as floats (-0 equals +0; NaN never equals), and leave the compare
// in cr1; the other condition fields but cr0 come back as they were.
TEST_F(MercSetup, DepthOffsetChoosesThePair) {
    struct Case {
        float depth, literal;
        bool plain;
    };
    // 255.00002f rounds to the next float above 255, so even the smallest difference must select
    // the offset pair.
    const Case cases[] = {{255.0f, 255.0f, true},   {-0.0f, 0.0f, true},  {0.0f, -0.0f, true},
                          {255.0f, 255.00002f, false}, {std::nanf(""), 255.0f, false},
                          {255.0f, std::nanf(""), false}, {2.0f, 1.0f, false}};
    for (const Row& r : rows()) {
        if (!r.offset_draw) continue;
        SCOPED_TRACE(r.name);
        // Each literal is the word just below the next routine in the table, such as 0x100190
        // before 0x100194.
        const uint32_t literal = r.addr == 0x100000 ? 0x100190 : r.addr == 0x100194 ? 0x100328
                                 : r.addr == 0x101034 ? 0x1011c4 : 0x10135c;
        for (const Case& c : cases) {
            g().poke_f32(mc + 1528, c.depth);
            g().poke_f32(literal, c.literal);
            // The seed leaves 0xa in cr1, which no compare result equals, so a routine that never
            // wrote the field would fail.
            bed.ctx()->cr = 0x9abcdef1;
            EXPECT_EQ(run_setup(r.addr, kList, kList + 4000), r.words);
            // Less is 8, greater 4, equal 2. With a NaN on either side both comparisons are false,
            // which leaves 1 for unordered.
            const uint32_t cr1 = c.plain ? 0x2 : c.depth < c.literal ? 0x8 : c.depth > c.literal ? 0x4 : 0x1;
            // The top four bits, cr0, are masked off; for 255 against 255 the rest must read
            // 0x02bcdef1.
            EXPECT_EQ(bed.ctx()->cr & 0x0fffffff, cr1 << 24 | 0x00bcdef1);
            EXPECT_EQ(g().peek32(mc + 308), c.plain ? r.draw : r.offset_draw) << c.depth << " " << c.literal;
            EXPECT_EQ(g().peek32(mc + 304), c.plain ? r.light_return : r.offset_return);
        }
    }
}

// Source stride: the float-to-unsigned conversion through the 2^31 bias.
TEST_F(MercSetup, TranslucentStrideAndSourceControl) {
    struct Case {
        float x;
        uint32_t stride;
    };
    // Fractions are cut towards zero, so -1.5 gives -1, or 0xffffffff. 3e9 lies 0x32d05e00 above
    // 2^31 and comes out as that with the top bit set, while 5e9 exceeds 32 bits and clamps to the
    // maximum.
    const Case cases[] = {{640.0f, 0x280},          {-1.0f, 0xffffffff},       {-1.5f, 0xffffffff},
                          {2147483648.0f, 0x80000000}, {3e9f, 0xb2d05e00},     {5e9f, 0xffffffff},
                          {INFINITY, 0xffffffff},   {std::nanf(""), 0}};
    for (const Case& c : cases) {
        g().poke_f32(mc + 100, c.x);
        const Words w = run_setup(0x101d54, kList, kList + 4000);
        // Eight words of kU and fifteen of kR; stopping here keeps the index below in range.
        ASSERT_EQ(w.size(), 23u);
        EXPECT_EQ(w[8 + 3], c.stride) << c.x;
        // The width and the bias stay in f0 and f1, as the guest leaves them.
        EXPECT_EQ(std::bit_cast<uint32_t>(bed.ctx()->f[0]), std::bit_cast<uint32_t>(c.x)) << c.x;
        EXPECT_EQ(std::bit_cast<uint32_t>(bed.ctx()->f[1]), std::bit_cast<uint32_t>(g().peek_f32(0x102038))) << c.x;
    }
    // Only 32 gives 3; 16 and 24 share 2.
    for (auto [depth, cntl] : {std::pair{16u, 2u}, {24u, 2u}, {32u, 3u}}) {
        g().poke32(mc + 1500, depth);
        EXPECT_EQ(run_setup(0x102900, kList, kList + 4000)[31 + 1], cntl) << depth;
    }
}

// The space check: p + 4 x (n - 1) equal to the limit writes in place (the
// last word at the limit); one word more flushes first and writes the block
// at the new list's start.
TEST_F(MercSetup, SpaceCheck) {
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.name);
        const uint32_t n = static_cast<uint32_t>(r.words.size());
        // Undoes the previous row's flush, since run_setup picks its starting address by whether
        // anything was sent.
        sent.clear();
        g().poke32(kGs + 8, kList);
        const uint32_t p = kList + 400;
        EXPECT_EQ(run_setup(r.addr, p, p + 4 * (n - 1)), r.words);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(g().peek32(p + 4 * (n - 1)), r.words.back());

        g().poke32(kList, 0xfeedf00d);
        // The block would now end at kList + 4n, one word past the limit: with n = 10, at kList +
        // 40 against a limit of kList + 36.
        const Words moved = run_setup(r.addr, kList + 4, kList + 4 * (n - 1));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], Words{0xfeedf00d}) << "the words before the block were sent";
        EXPECT_EQ(moved, r.words);
        EXPECT_EQ(g().peek32(mc + 164), kList + 4 * n);
        // The flush also renews the limit, to the list's end less the reserve.
        EXPECT_EQ(g().peek32(mc + 168), kList + 4 * (kListWords - kReserve));
        // run_setup clears the log on entry, so this counts the second call alone.
        const auto flushes = bed.calls_to(kSend);
        ASSERT_EQ(flushes.size(), 1u);
    }
}

}  // namespace
