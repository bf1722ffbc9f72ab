/*
 * Runs the controller-input translators as translated guest code in a test bed and checks how raw
 * button words become action words. The helpers plant a pad table and a stick table in guest
 * memory, plus a control record that points at both. The tests move from single translators, to
 * the record function that picks one by device byte and converts three words, to a hook that takes
 * that work over. The last test calls the translators directly on a copied context and compares
 * registers and stack.
 */
#include <gtest/gtest.h>

#include <vector>

#include "game/libs/kernel_contract.h"
#include "runtime/guest_memory.h"
#include "game/shell/ctrl_input.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kCtrlTranslate = 0x10fc64, kCpadTranslate = 0x10fe8c, kJoyTranslate = 0x11e438;
constexpr uint32_t kPadMap = 0x17c718, kStickMap = 0x17c750, kRecord = 0x181bd0;

// Map word k = 1 << k, so each action bit names the word it came from.
void plant_maps(TestGuest& g) {
    // The pad table gets fifteen words, but an all-ones raw word yields 0x3fff, the first
    // fourteen. Word 14 answers to no button; its bit, 0x4000, would show if a translator used it.
    for (uint32_t k = 0; k < 15; ++k) g.poke32(kPadMap + 4 * k, 1u << k);
    for (uint32_t k = 0; k < 12; ++k) g.poke32(kStickMap + 4 * k, 1u << k);
}

// The words at +20, +24 and +28 are the outputs. They start with distinct nonzero patterns, so a
// stored zero can be told from a word that was left alone.
void plant_record(TestGuest& g, uint8_t device, uint32_t current, uint32_t released, uint32_t pressed) {
    g.poke32(kRecord + 0, current);
    g.poke32(kRecord + 4, released);
    g.poke32(kRecord + 8, pressed);
    g.poke32(kRecord + 20, 0xdead0001);
    g.poke32(kRecord + 24, 0xdead0002);
    g.poke32(kRecord + 28, 0xdead0003);
    g.poke32(kRecord + 32, kPadMap);
    g.poke32(kRecord + 36, kStickMap);
    g.poke8(kRecord + 41, device);
}

// The raw word goes in through r3 and the map address through r4; the action word comes back in
// r3. The ABI check sits here so that it covers each table row.
uint32_t translate(TranslatedBed& bed, uint32_t fn, uint32_t raw, uint32_t map) {
    bed.ctx()->r[3] = raw;
    bed.ctx()->r[4] = map;
    const RunResult r = bed.run(fn);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    return bed.ctx()->r[3];
}

}  // namespace

TEST(CtrlInput, ButtonMapsTranslateBitPositions) {
    TranslatedBed bed;
    plant_maps(bed.guest());
    // Raw bits do not follow the table in straight order: 0x01000000 gives 0x400, word 10, while
    // the lower bit 0x00100000 gives 0x80, word 7.
    struct Case {
        uint32_t fn, map, raw, actions;
    } cases[] = {
        {kCpadTranslate, kPadMap, 0x80000000, 0x1},    {kCpadTranslate, kPadMap, 0x02000000, 0x40},
        {kCpadTranslate, kPadMap, 0x00100000, 0x80},   {kCpadTranslate, kPadMap, 0x00040000, 0x200},
        {kCpadTranslate, kPadMap, 0x01000000, 0x400},  {kCpadTranslate, kPadMap, 0x00200000, 0x2000},
        {kCpadTranslate, kPadMap, 0x00020000, 0},      {kCpadTranslate, kPadMap, 0xffffffff, 0x3fff},
        {kJoyTranslate, kStickMap, 0x00200000, 0x800}, {kJoyTranslate, kStickMap, 0x00100000, 0x400},
        {kJoyTranslate, kStickMap, 0x00400000, 0x200}, {kJoyTranslate, kStickMap, 0x80000000, 0x1},
        {kJoyTranslate, kStickMap, 0x00080000, 0},     {kJoyTranslate, kStickMap, 0xffffffff, 0xfff},
        {kCpadTranslate, kPadMap, 0x0001ffff, 0},      {kJoyTranslate, kStickMap, 0x000fffff, 0},
        {kCpadTranslate, 0, 0, 0},  // no bits: the map is not read
    };
    for (const Case& c : cases)
        EXPECT_EQ(translate(bed, c.fn, c.raw, c.map), c.actions) << std::hex << c.fn << " raw " << c.raw;
}

TEST(CtrlInput, RecordsTranslateByTheirDevice) {
    TranslatedBed bed;
    plant_maps(bed.guest());
    TestGuest& g = bed.guest();
    // The return addresses of the translator's calls, one per raw word.
    bed.log_rows();
    // Empties the log after reading it, so the next record's calls are compared without those of
    // the one before.
    const auto returns_into = [&](uint32_t translator) {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.calls_to(translator)) out.push_back(c.lr);
        bed.clear_log();
        return out;
    };

    // One bit per input shows the pairing: current 0x80000000 becomes 0x1 at +20, released
    // 0x00100000 becomes 0x80 at +24, pressed 0x01000000 becomes 0x400 at +28.
    plant_record(g, 0, 0x80000000, 0x00100000, 0x01000000);
    bed.ctx()->r[3] = kRecord;
    EXPECT_TRUE(bed.run(kCtrlTranslate).abi_kept);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_EQ(g.peek32(kRecord + 20), 0x1u);
    EXPECT_EQ(g.peek32(kRecord + 24), 0x80u);
    EXPECT_EQ(g.peek32(kRecord + 28), 0x400u);
    EXPECT_EQ(returns_into(kCpadTranslate), (std::vector<uint32_t>{0xfc98, 0xfcac, 0xfcc0}));

    // Device 7 goes through the stick table, where 0x00100000 means 0x400 instead of 0x80. The
    // pressed word is 0, so the 0 at +28 has to be stored over 0xdead0003.
    plant_record(g, 7, 0x00200000, 0x00100000, 0);
    bed.ctx()->r[3] = kRecord;
    EXPECT_TRUE(bed.run(kCtrlTranslate).abi_kept);
    EXPECT_EQ(g.peek32(kRecord + 20), 0x800u);
    EXPECT_EQ(g.peek32(kRecord + 24), 0x400u);
    EXPECT_EQ(g.peek32(kRecord + 28), 0u);
    EXPECT_EQ(returns_into(kJoyTranslate), (std::vector<uint32_t>{0xfcfc, 0xfd10, 0xfd24}));

    // Any other device keeps the stale words.
    plant_record(g, 3, 0x80000000, 0x80000000, 0x80000000);
    bed.ctx()->r[3] = kRecord;
    bed.ctx()->r[3] = kRecord;
    EXPECT_TRUE(bed.run(kCtrlTranslate).abi_kept);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_EQ(g.peek32(kRecord + 20), 0xdead0001u);
    EXPECT_EQ(g.peek32(kRecord + 24), 0xdead0002u);
    EXPECT_EQ(g.peek32(kRecord + 28), 0xdead0003u);
}

namespace {
uint32_t g_hook_sp = 0;
// Does the whole translation itself: it finds the record in r3, fills the three outputs and leaves
// 0 in r3 as the guest function's result. Returning 1 reports the call as handled, which keeps the
// game's own path from running.
uint32_t writing_hook(PPCContext* ctx) {
    g_hook_sp = ctx->r[1];
    wr32(ctx, ctx->r[3] + 20, 0x11);
    wr32(ctx, ctx->r[3] + 24, 0x22);
    wr32(ctx, ctx->r[3] + 28, 0x33);
    ctx->r[3] = 0;
    return 1;
}
}  // namespace

TEST(CtrlInput, AHookThatTranslatesSkipsTheGameTranslation) {
    TranslatedBed bed;
    ScopedHooks hooks;
    hooks.hooks().controls_translate = writing_hook;
    plant_maps(bed.guest());
    bed.fake(kCpadTranslate, [](PPCContext* c) { c->r[3] = 0xbad; });
    plant_record(bed.guest(), 0, 0x80000000, 0, 0);
    const uint32_t sp = bed.ctx()->r[1];
    bed.ctx()->r[3] = kRecord;
    EXPECT_TRUE(bed.run(kCtrlTranslate).abi_kept);
    EXPECT_EQ(g_hook_sp, sp);  // before the frame is made
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_TRUE(bed.calls_to(kCpadTranslate).empty());
    EXPECT_EQ(bed.guest().peek32(kRecord + 20), 0x11u);
    EXPECT_EQ(bed.guest().peek32(kRecord + 24), 0x22u);
    EXPECT_EQ(bed.guest().peek32(kRecord + 28), 0x33u);
}

TEST(CtrlInput, TranslatorsOnAContextCopyTouchOnlyTheirResult) {
    TranslatedBed bed;
    plant_maps(bed.guest());
    bed.sync();
    kernel_test::Values values(64);
    // The first row sets three bits, 0x80000000, 0x01000000 and 0x00100000, which give 0x1 + 0x400
    // + 0x80 = 0x481.
    struct Case {
        uint64_t (*fn)(PPCContext*);
        uint32_t map, raw, actions;
    } cases[] = {
        {FN_Cpad_TranslateInput__0fe8c, kPadMap, 0x81100000, 0x481},
        {FN_Joy_TranslateInput__1e438, kStickMap, 0x80300000, 0xc01},
    };
    const uint32_t sp = bed.ctx()->r[1];
    // Covers 512 bytes on both sides of the stack pointer, so a translator that saved a register
    // to the stack would show in the final comparison.
    std::vector<uint8_t> before(bed.guest().mem() + sp - 512, bed.guest().mem() + sp + 512);
    for (const Case& c : cases) {
        PPCContext copy = *bed.ctx();
        kernel_test::scramble(copy, values);
        copy.r[3] = c.raw;
        copy.r[4] = c.map;
        // Taken after the arguments are set but before the call. The registers a callee may change
        // are then copied over from the result, so a remaining difference is a changed preserved
        // register or a wrong r3.
        PPCContext want = copy;
        c.fn(&copy);
        want.r[3] = c.actions;
        // r4, r5 and the volatile registers may change; nothing else.
        want.r[0] = copy.r[0];
        for (int i = 4; i <= 12; ++i) want.r[i] = copy.r[i];
        for (int i = 0; i <= 13; ++i) want.f[i] = copy.f[i];
        want.cr = copy.cr;
        want.ctr = copy.ctr;
        want.xer = copy.xer;
        EXPECT_EQ(kernel_test::contract_diff(want, copy), "");
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), bed.guest().mem() + sp - 512));
}
