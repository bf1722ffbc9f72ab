// Item wrappers, the variadic tag forms, the float carriers and GetTagArg.
#include <gtest/gtest.h>

#include <vector>

#include "game/libs/libs.h"
#include "runtime/translated.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kAttachmentVA = 0x1733d4, kDelayLine = 0x1733e0, kGetTagArg = 0x173d9c, kFpToTag = 0x17336c,
                   kTagToFp = 0x173380, kSampleVA = 0x173994;

// What CreateItemVA (or CreateItem) was called with: r3..r10 and the first
// stack-passed words.
struct Created {
    std::vector<uint32_t> regs, stack;
    std::vector<uint32_t> array;  // the caller's tag array, read during the call
    bool float_args = false;      // CR bit 6 as the create call saw it
};

void record(Created& seen, PPCContext* c, uint32_t array) {
    seen.regs.assign(c->r + 3, c->r + 11);
    seen.float_args = (c->cr & kCrFloatArgs) != 0;
    seen.stack.clear();
    for (uint32_t i = 0; i < 4; ++i) seen.stack.push_back(rd32(c, c->r[1] + 8 + 4 * i));
    // The array lives only while the tag call runs: read it now.
    seen.array.clear();
    for (uint32_t i = 0; i < 11 && array != 0; ++i) seen.array.push_back(rd32(c, array + 4 * i));
}

void script_create(TranslatedBed& bed, Created& seen) {
    bed.kernel(80, [&seen](PPCContext* c) {  // CreateItemVA: the jump pair's array
        uint32_t array = 0;
        for (int i = 4; i < 10 && array == 0; i += 2)
            if (c->r[i] == 0xFFFFFFFEu) array = c->r[i + 1];
        record(seen, c, array);
        return 0x4407u;
    });
    bed.kernel(119, [&seen](PPCContext* c) {  // CreateItem(type, tags)
        record(seen, c, c->r[4]);
        return 0x4407u;
    });
}

}  // namespace

extern "C" uint64_t FN_ModifyGraphicsItemVA__73ddc(PPCContext* ctx);
extern "C" uint64_t FN_SetAudioItemInfoVA__73fe0(PPCContext* ctx);

TEST(ItemTags, CreateAttachmentFromHostCodeReturnsTheItem) {
    TranslatedBed bed;
    Created seen;
    script_create(bed, seen);
    PPCContext c = *bed.ctx();
    c.r[3] = 0x1111;
    c.r[4] = 0x2222;
    c.r[5] = 0;
    c.lr = 0x0badf00d;
    const uint32_t r1 = c.r[1];
    FN_CreateAttachment__73394(&c);
    EXPECT_EQ(c.r[3], 0x4407u);
    EXPECT_EQ(c.r[1], r1);
    EXPECT_EQ(c.lr, 0x0badf00du);
    EXPECT_EQ(seen.regs, (std::vector<uint32_t>{0x407, 13, 0x1111, 18, 0x2222, 0xFFFFFFFEu, 0, c.r[10]}));
}

TEST(ItemTags, VariadicFormsSeeOneContiguousArray) {
    TranslatedBed bed;
    Created seen;
    script_create(bed, seen);
    PPCContext* c = bed.ctx();
    c->r[3] = 0x1111;
    c->r[4] = 0x2222;
    const uint32_t tags[10] = {100, 1, 101, 2, 102, 3, 103, 4, 104, 5};
    for (uint32_t i = 0; i < 6; ++i) c->r[5 + i] = tags[i];
    for (uint32_t i = 6; i < 10; ++i) bed.guest().poke32(c->r[1] + 8 + 4 * (i - 6), tags[i]);
    bed.guest().poke32(c->r[1] + 8 + 16, 0);
    const uint32_t r1 = c->r[1];
    bed.run(kAttachmentVA);
    EXPECT_EQ(c->r[3], 0x4407u);
    EXPECT_EQ(c->r[1], r1);
    ASSERT_EQ(seen.regs[5], 0xFFFFFFFEu);
    ASSERT_EQ(seen.array.size(), 11u);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(seen.array[i], tags[i]) << i;
    EXPECT_EQ(seen.array[10], 0u);

    // With only a tag 0 in r3 the sample sees an array whose first tag is 0.
    c->r[3] = 0;
    bed.run(kSampleVA);
    EXPECT_EQ(seen.regs[0], 0x404u);
    EXPECT_EQ(seen.array.at(0), 0u);
}

TEST(ItemTags, DelayLineBounds) {
    TranslatedBed bed;
    Created seen;
    script_create(bed, seen);
    struct Case {
        uint32_t size, channels, loop;
        uint32_t start, end;
    } cases[] = {{4096, 2, 1, 0, 1024},
                 {4096, 1, 1, 0, 2048},
                 {4096, 2, 0x100, 0xFFFFFFFFu, 0xFFFFFFFFu},
                 {4096, 0x80000000u, 1, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const Case& k : cases) {
        bed.ctx()->r[3] = k.size;
        bed.ctx()->r[4] = k.channels;
        bed.ctx()->r[5] = k.loop;
        // The frame's words start out dirty: the second tag word is stored.
        for (uint32_t a = bed.ctx()->r[1] - 64; a < bed.ctx()->r[1]; a += 4) bed.guest().poke32(a, 0xEEEEEEEEu);
        const RunResult r = bed.run(kDelayLine);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(seen.regs, (std::vector<uint32_t>{0x404, 57, k.size, 23, k.channels, 33, k.start, 34}));
        EXPECT_EQ(seen.stack[0], k.end);
        EXPECT_EQ(seen.stack[1], 0u);
    }
}

TEST(ItemTags, GetTagArgAndFloatCarriers) {
    TranslatedBed bed;
    const uint32_t list[8] = {7, 70, 9, 90, 7, 71, 0, 0};
    for (uint32_t i = 0; i < 8; ++i) bed.guest().poke32(0x500000 + 4 * i, list[i]);
    PPCContext* c = bed.ctx();
    c->r[3] = 0x500000;
    c->r[4] = 7;
    c->r[5] = 5;
    EXPECT_TRUE(bed.run(kGetTagArg).abi_kept);
    EXPECT_EQ(c->r[3], 71u);  // the last pair wins
    c->r[3] = 0;
    c->r[4] = 7;
    c->r[5] = 5;
    bed.run(kGetTagArg);
    EXPECT_EQ(c->r[3], 5u);

    c->f[1] = -0.0f;
    EXPECT_TRUE(bed.run(kFpToTag).abi_kept);
    EXPECT_EQ(c->r[3], 0x80000000u);
    c->r[3] = 0x7fa12345u;
    EXPECT_TRUE(bed.run(kTagToFp).abi_kept);
    EXPECT_EQ(bits_from_f32(c->f[1]), 0x7fa12345u);
}

// Each wrapper names its item type and its own tags ahead of the caller's
// tag array; each variadic form takes its fixed words from r3 (and r4) and
// the caller's tags after them into the array its wrapper passes on.
TEST(ItemTags, WrappersAndVariadicFormsNameTheirTypeAndTags) {
    constexpr uint32_t kJump = 0xFFFFFFFEu, kTags = 0x500000;
    struct Case {
        const char* what;
        uint32_t fn;
        std::vector<uint32_t> args;
        std::vector<uint32_t> regs;  // r3.. of the create call
        bool va;                     // the array then holds {100, 1, 0}
    } cases[] = {
        {"instrument", 0x173734, {0x1111, kTags}, {0x402, 16, 0x1111, kJump, kTags}, false},
        {"knob", 0x173778, {0x1111, 0x2222, kTags}, {0x403, 17, 0x1111, 12, 0x2222, kJump, kTags}, false},
        {"probe", 0x17392c, {0x1111, 0x2222, kTags}, {0x409, 17, 0x1111, 12, 0x2222, kJump, kTags}, false},
        {"attachment", 0x173394, {0x1111, 0x2222, kTags}, {0x407, 13, 0x1111, 18, 0x2222, kJump, kTags}, false},
        {"sample", 0x17396c, {kTags}, {0x404, kTags}, false},
        {"sample VA", 0x173994, {100, 1, 0}, {0x404}, true},
        {"instrument VA", 0x17376c, {0x1111, 100, 1, 0}, {0x402, 16, 0x1111, kJump}, true},
        {"probe VA", 0x173920, {0x1111, 0x2222, 100, 1, 0}, {0x409, 17, 0x1111, 12, 0x2222, kJump}, true},
        {"attachment VA", 0x1733d4, {0x1111, 0x2222, 100, 1, 0}, {0x407, 13, 0x1111, 18, 0x2222, kJump}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TranslatedBed bed;
        Created seen;
        script_create(bed, seen);
        for (size_t i = 0; i < k.args.size(); ++i) bed.ctx()->r[3 + i] = k.args[i];
        bed.ctx()->cr = 0xffffffffu;
        const RunResult r = bed.run(k.fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(bed.ctx()->r[3], 0x4407u);
        // The wrappers call the variadic CreateItemVA without float
        // arguments (the sample's wrapper calls the plain CreateItem).
        if (!k.va && k.fn != 0x17396c) {
            EXPECT_FALSE(seen.float_args);
        }
        ASSERT_GE(seen.regs.size(), k.regs.size());
        EXPECT_EQ(std::vector<uint32_t>(seen.regs.begin(), seen.regs.begin() + k.regs.size()), k.regs);
        if (k.va) {
            ASSERT_GE(seen.array.size(), 3u);
            EXPECT_EQ(std::vector<uint32_t>(seen.array.begin(), seen.array.begin() + 3), (std::vector<uint32_t>{100, 1, 0}));
        }
    }
}

// The two import forms: one fixed argument (the item) in r3, the tags
// behind it as an array in r4, to their own folio's call; its answer is
// theirs.
TEST(ItemTags, ImportFormsPassTheItemAndItsTagArray) {
    const struct {
        const char* what;
        uint32_t fn, folio, ordinal;
        uint64_t (*host)(PPCContext*);
        uint32_t site;
    } cases[] = {{"ModifyGraphicsItemVA", 0x173ddc, 3, 1, FN_ModifyGraphicsItemVA__73ddc, 0x73de0},
                 {"SetAudioItemInfoVA", 0x173fe0, 6, 46, FN_SetAudioItemInfoVA__73fe0, 0x73fe4}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TranslatedBed bed;
        std::vector<uint32_t> seen;
        bed.selector(k.folio, k.ordinal, [&seen](PPCContext* c) {
            seen = {c->r[3]};
            for (uint32_t i = 0; i < 5; ++i) seen.push_back(rd32(c, c->r[4] + 4 * i));
            return 0x77u;
        });
        const uint32_t args[] = {0x4409, 17, 0x1234, 18, 0x5678, 0};
        for (uint32_t i = 0; i < 6; ++i) bed.ctx()->r[3 + i] = args[i];
        const RunResult r = bed.run(k.fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(bed.ctx()->r[3], 0x77u);
        EXPECT_EQ(seen, (std::vector<uint32_t>{0x4409, 17, 0x1234, 18, 0x5678, 0}));
        ASSERT_EQ(bed.selectors(k.folio, k.ordinal).size(), 1u);
        EXPECT_EQ(bed.selectors(k.folio, k.ordinal)[0].pc, k.site) << "made from its call site";

        // A stack with no room below r1 for the tag frame: 0, nothing
        // written, no call, and the pc names the call site.
        seen.clear();
        PPCContext c = *bed.ctx();
        c.r[1] = 0x10;
        bed.guest().poke32(0x0, 0x5a5a5a5au);
        k.host(&c);
        EXPECT_EQ(c.r[3], 0u);
        EXPECT_EQ(c.r[1], 0x10u);
        EXPECT_EQ(c.pc, k.site);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(bed.guest().peek32(0x0), 0x5a5a5a5au);
    }
}
