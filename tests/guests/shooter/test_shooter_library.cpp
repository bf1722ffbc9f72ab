// The shooter's folio glue, heap wrappers, item-creation copies and random
// numbers.
#include <gtest/gtest.h>

#include <vector>

#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

// Runs the shooter's library routines at their guest addresses and checks what they hand to the
// kernel and what they answer. Arguments go into the bed's registers, run makes the call, and the
// result is read from r3 or guest memory. Kernel services are mostly replaced by lambdas that
// record their registers and return a recognisable number, so a test can see both the request and
// the result passed back. Tag lists built on the guest stack are read inside those lambdas, while
// the routine's frame is still in use.
constexpr uint32_t kSrand = 0x2d2394, kRand = 0x2d2310, kRandState = 0x2d24b0;
constexpr uint32_t kCreateInstrumentVA = 0x2d2124, kCreateSampleVA = 0x2d2170, kCreateKnob = 0x2d2130;
constexpr uint32_t kConvert = 0x2d208c, kMalloc = 0x2d22ec, kFree = 0x2d22c8, kFindAndOpen = 0x2d21a4;
constexpr uint32_t kJump = 0xfffffffeu;

class ShooterLibrary : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};

    // Every call must return instead of ending the task, and must keep the calling convention. The
    // registers stay as the routine left them, so the caller reads its result from r3 next.
    void run(uint32_t fn) {
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }
    // Reads a tag list as the kernel sees it, following jump tags.
    std::vector<uint32_t> tags_at(PPCContext* c, uint32_t list) {
        std::vector<uint32_t> out;
        // The limit ends the walk on a list that jumps in a circle. Jumps use up steps too, but
        // the longest list here, 31 pairs and the closing tag, needs only 32.
        for (int guard = 0; guard < 64; ++guard) {
            const uint32_t tag = rd32(c, list);
            if (tag == kJump) {
                list = rd32(c, list + 4);
                continue;
            }
            out.push_back(tag);
            // The closing 0 is recorded without a value, so a complete list has an odd number of
            // words.
            if (tag == 0) break;
            out.push_back(rd32(c, list + 4));
            list += 8;
        }
        return out;
    }
};

TEST_F(ShooterLibrary, SrandAndRandPinned) {
    bed.ctx()->r[3] = 1;
    run(kSrand);
    EXPECT_EQ(bed.guest().peek32(kRandState), 1u);
    EXPECT_EQ(bed.guest().peek32(kRandState + 4), 0x66d78e85u);
    EXPECT_EQ(bed.guest().peek32(kRandState + 8), 0xd5d38c09u);
    // The state is 55 words from 0x2d24b0, so the two indexes sit right behind it at 0x2d24b0 + 4
    // * 55 = 0x2d258c and 0x2d2590.
    EXPECT_EQ(bed.guest().peek32(0x2d258c), 23u);
    EXPECT_EQ(bed.guest().peek32(0x2d2590), 54u);
    std::vector<uint32_t> got;
    for (int i = 0; i < 56; ++i) {
        run(kRand);
        got.push_back(bed.ctx()->r[3]);
    }
    EXPECT_EQ(got[0], 0x5647a0b0u);
    EXPECT_EQ(got[1], 0x718021cbu);
    EXPECT_EQ(got[2], 0x5f947b49u);
    EXPECT_EQ(got[3], 0x7da0d868u);
    EXPECT_EQ(got[31], 0x0ee9da30u);  // after k wrapped
    EXPECT_EQ(got[55], 0x65317ae0u);  // after j wrapped
    // Both indexes step down by one per call and wrap within 55 entries: 56 calls are one full
    // round and one step more, taking 23 to 22 and 54 to 53.
    EXPECT_EQ(bed.guest().peek32(0x2d258c), 22u);
    EXPECT_EQ(bed.guest().peek32(0x2d2590), 53u);
}

TEST_F(ShooterLibrary, VariadicFormsBuildTheirListsOnTheStack) {
    std::vector<std::vector<uint32_t>> seen;
    bed.kernel(80, [&](PPCContext* c) {  // CreateItemVA
        std::vector<uint32_t> v{c->r[3]};
        for (unsigned r = 4; r <= 7; ++r) v.push_back(c->r[r]);
        v.push_back(c->r[8]);
        seen.push_back(v);
        seen.push_back(tags_at(c, c->r[7]));
        return 0x1234u;
    });
    bed.ctx()->r[3] = 0x5005;
    bed.ctx()->r[4] = 39;
    bed.ctx()->r[5] = 50;
    bed.ctx()->r[6] = 0;
    run(kCreateInstrumentVA);
    EXPECT_EQ(bed.ctx()->r[3], 0x1234u);
    ASSERT_EQ(seen.size(), 2u);
    // The list's stack address is not known in advance, so that element is compared with itself.
    // The next check proves it by the list found there.
    EXPECT_EQ(seen[0], (std::vector<uint32_t>{1026, 16, 0x5005, kJump, seen[0][4], 0}));
    EXPECT_EQ(seen[1], (std::vector<uint32_t>{39, 50, 0}));

    // Pairs running past r10 continue in the caller's parameter area.
    std::vector<uint32_t> sample;
    bed.kernel(119, [&](PPCContext* c) {  // CreateItem
        sample = {c->r[3]};
        const std::vector<uint32_t> t = tags_at(c, c->r[4]);
        sample.insert(sample.end(), t.begin(), t.end());
        return 0x777u;
    });
    // The eight argument registers hold the first four pairs, and the words from sp + 8 carry on
    // from there.
    const uint32_t sp = bed.ctx()->r[1];
    bed.guest().poke32(sp + 8, 0xa4);
    bed.guest().poke32(sp + 12, 5);
    bed.guest().poke32(sp + 16, 6);
    bed.guest().poke32(sp + 20, 0);
    // Each register holds its own number, so the recorded list shows directly which register a
    // word came from.
    for (unsigned r = 3; r <= 10; ++r) bed.ctx()->r[r] = r;
    run(kCreateSampleVA);
    EXPECT_EQ(bed.ctx()->r[3], 0x777u);
    // The 0 stored at sp + 20 is the value of tag 6 and does not end the list; the 0 after it
    // does.
    EXPECT_EQ(sample, (std::vector<uint32_t>{1028, 3, 4, 5, 6, 7, 8, 9, 10, 0xa4, 5, 6, 0, 0}));

    // Pairs without a closing tag are closed where the frame's list ends,
    // after 31 pairs.
    for (uint32_t i = 0; i < 64; ++i) bed.guest().poke32(sp + 8 + 4 * i, 0x100 + i);
    for (unsigned r = 3; r <= 10; ++r) bed.ctx()->r[r] = r;
    // With the area below sp filled, a closing tag that was not written would be read as
    // 0xa5a5a5a5 and the list would run on.
    for (uint32_t a = sp - 0x200; a < sp; a += 4) bed.guest().poke32(a, 0xa5a5a5a5u);  // a used stack
    run(kCreateSampleVA);
    std::vector<uint32_t> want = {1028, 3, 4, 5, 6, 7, 8, 9, 10};
    // 31 pairs are 62 words, 8 from registers and 54 from the stack, so the last one copied is
    // 0x135 although words up to 0x13f were stored.
    for (uint32_t i = 0; i < 62 - 8; ++i) want.push_back(0x100 + i);
    want.push_back(0);
    EXPECT_EQ(sample, want);
}

// The item-tag wrappers hand the item in r3 and their pairs as a list to
// their service, and answer its result; the attachment form puts its two
// items before the list.
TEST_F(ShooterLibrary, TagWrappersHandTheirPairsOn) {
    const struct {
        const char* what;
        uint32_t fn, folio, ordinal;
    } cases[] = {
        {"SetAudioItemInfoVA", 0x2d22b8, 6, 46},
        {"ModifyGraphicsItemVA", 0x2d21dc, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> seen;
        bed.selector(c.folio, c.ordinal, [&](PPCContext* ctx) {
            seen = tags_at(ctx, ctx->r[4]);
            // The item is put in front of its tags, so the record can be compared with the
            // arguments in their original order.
            seen.insert(seen.begin(), ctx->r[3]);
            return 0x5a5u;
        });
        // Eight arguments fill r3 to r10 exactly, so the closing 0 arrives in the last register
        // and nothing is taken from the stack.
        const uint32_t args[] = {0x601, 7, 70, 8, 80, 9, 90, 0};
        for (unsigned r = 0; r < 8; ++r) bed.ctx()->r[3 + r] = args[r];
        run(c.fn);
        EXPECT_EQ(bed.ctx()->r[3], 0x5a5u);
        EXPECT_EQ(seen, (std::vector<uint32_t>{0x601, 7, 70, 8, 80, 9, 90, 0}));
    }

    std::vector<uint32_t> regs, list;
    bed.kernel(80, [&](PPCContext* ctx) {  // CreateItemVA
        for (unsigned r = 3; r <= 10; ++r) regs.push_back(ctx->r[r]);
        list = tags_at(ctx, ctx->r[9]);
        return 0x4321u;
    });
    const uint32_t args[] = {0x11, 0x22, 5, 50, 6, 60, 0};
    for (unsigned r = 0; r < 7; ++r) bed.ctx()->r[3 + r] = args[r];
    run(0x2d20a0);  // CreateAttachmentVA
    EXPECT_EQ(bed.ctx()->r[3], 0x4321u);
    ASSERT_EQ(regs.size(), 8u);
    // The two items become the values of tags 13 and 18, and the jump in r8 leads to the remaining
    // pairs through the address in r9.
    EXPECT_EQ(regs, (std::vector<uint32_t>{1031, 13, 0x11, 18, 0x22, kJump, regs[6], 0}));
    EXPECT_EQ(list, (std::vector<uint32_t>{5, 50, 6, 60, 0}));
}

TEST_F(ShooterLibrary, KnobNamesInstrumentAndName) {
    std::vector<uint32_t> regs;
    bed.kernel(80, [&](PPCContext* c) {
        for (unsigned r = 3; r <= 10; ++r) regs.push_back(c->r[r]);
        return 0u;
    });
    bed.ctx()->r[3] = 0x11;
    bed.ctx()->r[4] = 0x400000;
    bed.ctx()->r[5] = 0x410000;
    run(kCreateKnob);
    // No list is built here: both pairs fit in registers, and the third argument goes on unchanged
    // as the jump's target.
    EXPECT_EQ(regs, (std::vector<uint32_t>{1027, 17, 0x11, 12, 0x400000, kJump, 0x410000, 0}));
}

TEST_F(ShooterLibrary, FolioGlueAndHeap) {
    // Each folio wrapper names its folio by the image's string for it, in
    // the current module, and answers the kernel's result.
    bed.kernel(262, [](PPCContext*) { return 0x4455u; });  // FindCurrentModule
    bed.kernel(103, [](PPCContext*) { return 0x9999u; });  // ImportByName
    bed.kernel(100, [](PPCContext*) { return 0x8888u; });  // UnimportByName
    const struct {
        const char* what;
        uint32_t fn, ordinal, name, result;
    } folios[] = {
        {"OpenAudioFolio", 0x2d21e8, 103, 0x2d2214, 0x9999},    {"OpenFontFolio", 0x2d221c, 103, 0x2d2248, 0x9999},
        {"OpenGraphicsFolio", 0x2d2250, 103, 0x2d227c, 0x9999}, {"OpenIFFFolio", 0x2d2288, 103, 0x2d22b4, 0x9999},
        {"CloseAudioFolio", 0x2d2028, 100, 0x2d2054, 0x8888},   {"CloseIFFFolio", 0x2d205c, 100, 0x2d2088, 0x8888},
    };
    for (const auto& f : folios) {
        SCOPED_TRACE(f.what);
        // The log is emptied for each wrapper, so the single call counted below is its own.
        bed.clear_log();
        run(f.fn);
        EXPECT_EQ(bed.ctx()->r[3], f.result);
        const auto calls = bed.selectors(1, f.ordinal);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].r(3), 0x4455u);
        // Each name lies in the text 44 bytes after its wrapper's start, for example 0x2d21e8 +
        // 0x2c = 0x2d2214.
        EXPECT_EQ(calls[0].r(4), f.name);
    }

    std::vector<uint32_t> list;
    bed.kernel(133, [&](PPCContext* c) {  // FindAndOpenItem
        list = {c->r[3], rd32(c, c->r[4]), rd32(c, c->r[4] + 4), rd32(c, c->r[4] + 8)};
        return 0x601u;
    });
    // The list is built on a stack that still holds an earlier frame's
    // words: its end is written, not found there.
    for (uint32_t a = bed.ctx()->r[1] - 64; a < bed.ctx()->r[1]; a += 4) bed.guest().poke32(a, 0xa5a5a5a5u);
    bed.ctx()->r[3] = 0x601;
    bed.ctx()->r[4] = 0x400100;
    run(kFindAndOpen);
    // The item type passes through in r3, while the name's address becomes the value of tag 1.
    EXPECT_EQ(list, (std::vector<uint32_t>{0x601, 1, 0x400100, 0}));

    bed.ctx()->f[1] = 1.0f;
    run(kConvert);
    // The float's bits are returned unchanged in an integer register: 1.0 is 0x3f800000, not 1.
    EXPECT_EQ(bed.ctx()->r[3], 0x3f800000u);

    // A request for 0 bytes answers null.
    bed.ctx()->r[3] = 0;
    run(kMalloc);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    bed.ctx()->r[3] = 64;
    run(kMalloc);
    const uint32_t block = bed.ctx()->r[3];
    EXPECT_NE(block, 0u);
    EXPECT_EQ(bed.selectors(1, 2).back().r(4), 0x200u);
    bed.ctx()->r[3] = block;
    run(kFree);
    // The size argument is all ones, not the 64 bytes that were asked for.
    EXPECT_EQ(bed.selectors(1, 3).back().r(4), 0xffffffffu);
    bed.ctx()->r[3] = 0;
    run(kFree);  // a null block is ignored
}

}  // namespace
