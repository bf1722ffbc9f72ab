// The audio patch command builder over the real kernel heap and lists.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/os/gk_heap.h"
#include "runtime/translated.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

// Runs the guest routines that build a list of 28-byte commands, then checks the memory and kernel
// calls they leave behind. Commands sit in 904-byte heap blocks: an 8-byte head and 32 slots, the
// last kept for a terminator or a jump to the next block. The builder's word at +4 is the first
// block and the one at +16 the block being filled. The fixture plants the command templates and
// wraps the calls, and its list walker reads the commands back across blocks. The failure tests
// change allocation requests on their way to the kernel.
constexpr uint32_t kCreate = 0x17318c, kAddCmd = 0x173094, kAddTemplate = 0x172f1c, kDefinePort = 0x173b50,
                   kDefineKnob = 0x173aec, kExpose = 0x173d3c, kConnect = 0x1732f4, kSetConstant = 0x173fec,
                   kGetError = 0x173010, kGetList = 0x172ff0, kDelete = 0x172f78;
constexpr uint32_t kOut = 0x500000, kCmd = 0x500100;
// Kind word of a slot that holds no command: its second word is the address of the next command to
// read.
constexpr uint32_t kContinue = 0xFFFFFFFEu;

class PatchBuilder : public ::testing::Test {
protected:
    // Plants six templates 32 bytes apart, seven words each. Word 0 is the kind; the filler
    // 0xAA000000 + 16t + w names its own template and word, so an unwritten argument shows where
    // it came from: template 2, word 5 is 0xAA000025.
    void SetUp() override {
        const uint32_t kinds[6] = {256, 260, 258, 257, 259, 261};
        for (uint32_t t = 0; t < 6; ++t)
            for (uint32_t w = 0; w < 7; ++w)
                bed.guest().poke32(0x1810D0 + 32 * t + 4 * w, w == 0 ? kinds[t] : 0xAA000000u + 16 * t + w);
    }
    // Integer arguments go in from r3 upwards and the float in f1; the result is r3. Registers
    // beyond the given arguments keep what the previous call left.
    uint32_t call(uint32_t fn, std::vector<uint32_t> args, float f1 = 0) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        bed.ctx()->f[1] = f1;
        const RunResult r = bed.run(fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }
    // A failed create only records a failure here and still returns the out word, so callers that
    // go on to use the address assert that it is not 0.
    uint32_t create() {
        EXPECT_EQ(call(kCreate, {kOut}), 0u);
        return bed.guest().peek32(kOut);
    }
    // Words 1 to 6 hold tag * 10 + w, so dividing any of them by 10 gives the tag back: tag 32 has
    // 321 in word 1. The same guest buffer is rewritten for each command, so earlier ones read
    // back right only if the builder copied them.
    uint32_t add(uint32_t builder, uint32_t tag) {
        for (uint32_t w = 0; w < 7; ++w) bed.guest().poke32(kCmd + 4 * w, w == 0 ? 256 : tag * 10 + w);
        return call(kAddCmd, {builder, kCmd});
    }
    // The commands in list order, following continuations.
    std::vector<uint32_t> kinds_and_tags(uint32_t first) {
        std::vector<uint32_t> tags;
        for (uint32_t at = first; at != 0;) {
            const uint32_t kind = bed.guest().peek32(at);
            if (kind == 0) break;
            if (kind == kContinue) {
                // The continuation points at a command slot, past the next block's 8-byte head, so
                // the walk goes on without an offset.
                at = bed.guest().peek32(at + 4);
                continue;
            }
            tags.push_back(bed.guest().peek32(at + 4) / 10);
            at += 28;
        }
        return tags;
    }
    TranslatedBed bed;
};

}  // namespace

TEST_F(PatchBuilder, EmptyBuilderListsATerminator) {
    const uint32_t b = create();
    ASSERT_NE(b, 0u);
    const uint32_t list = call(kGetList, {b});
    EXPECT_EQ(list, bed.guest().peek32(b + 4) + 8);
    EXPECT_EQ(bed.guest().peek32(list), 0u);
    EXPECT_EQ(call(kGetError, {b}), 0u);
    // A null builder is accepted: the getters answer 0 and delete simply returns.
    EXPECT_EQ(call(kGetList, {0}), 0u);
    EXPECT_EQ(call(kGetError, {0}), 0u);
    call(kDelete, {0});
}

TEST_F(PatchBuilder, BlocksChainAtTheThirtySecondAndSixtyThirdCommands) {
    const uint32_t b = create();
    const uint32_t block1 = bed.guest().peek32(b + 4);
    for (uint32_t i = 1; i <= 31; ++i) ASSERT_EQ(add(b, i), 0u);
    // Command 31 is in slot 30, the last one open to commands; slot 31, at 8 + 28 * 31 = 876,
    // still ends the list.
    EXPECT_EQ(bed.guest().peek32(block1 + 8 + 28 * 30 + 4) / 10, 31u);
    EXPECT_EQ(bed.guest().peek32(block1 + 876), 0u);  // slot 31 terminates
    ASSERT_EQ(add(b, 32), 0u);
    // The 32nd command needs a second block: slot 31 of the first turns from terminator into
    // continuation, and the command takes slot 0 of the new block.
    const uint32_t block2 = bed.guest().peek32(b + 16);
    EXPECT_NE(block2, block1);
    EXPECT_EQ(bed.guest().peek32(block1 + 876), kContinue);
    EXPECT_EQ(bed.guest().peek32(block1 + 880), block2 + 8);
    EXPECT_EQ(bed.guest().peek32(block2 + 8 + 4) / 10, 32u);
    EXPECT_EQ(bed.guest().peek32(block2 + 8 + 28), 0u);
    // Commands 32 to 62 are 31 again, so the second block fills exactly as the first did and only
    // the 63rd asks for a third.
    for (uint32_t i = 33; i <= 62; ++i) ASSERT_EQ(add(b, i), 0u);
    EXPECT_EQ(bed.guest().peek32(b + 16), block2);  // no third block yet
    EXPECT_EQ(bed.guest().peek32(block2 + 876), 0u);
    ASSERT_EQ(add(b, 63), 0u);
    EXPECT_NE(bed.guest().peek32(b + 16), block2);
    EXPECT_EQ(bed.guest().peek32(block2 + 876), kContinue);
}

// A block added by hand becomes the current one, empty: the next command
// takes its first slot.
TEST_F(PatchBuilder, AnAddedBlockStartsEmpty) {
    constexpr uint32_t kAddBlock = 0x173018;
    const uint32_t b = create();
    ASSERT_NE(b, 0u);
    for (uint32_t t = 1; t <= 3; ++t) ASSERT_EQ(add(b, t), 0u);
    const uint32_t before = bed.guest().peek32(b + 16);
    EXPECT_EQ(call(kAddBlock, {b}), 0u);
    const uint32_t block = bed.guest().peek32(b + 16);
    EXPECT_NE(block, before);
    // The word at +20 is 0 while the current block has no commands, although three were added to
    // the block before it.
    EXPECT_EQ(bed.guest().peek32(b + 20), 0u);
    ASSERT_EQ(add(b, 4), 0u);
    EXPECT_EQ(bed.guest().peek32(block + 8 + 4), 41u);
    call(kDelete, {b});
}

// Each command writes the terminator after itself, whatever the block held
// there: the list ends after the last command added.
TEST_F(PatchBuilder, EachCommandTerminatesTheListAfterIt) {
    const uint32_t b = create();
    ASSERT_NE(b, 0u);
    const uint32_t block = bed.guest().peek32(b + 16);
    // Fills the first four slots with a nonzero pattern that is not a continuation either, so a
    // zero found after a command must have been written by the add.
    for (uint32_t at = block + 8; at < block + 8 + 28 * 4; at += 4) bed.guest().poke32(at, 0xFFFFFFFF);
    ASSERT_EQ(add(b, 1), 0u);
    EXPECT_EQ(bed.guest().peek32(block + 8 + 28), 0u);
    EXPECT_EQ(kinds_and_tags(call(kGetList, {b})), std::vector<uint32_t>{1});
    ASSERT_EQ(add(b, 2), 0u);
    EXPECT_EQ(kinds_and_tags(call(kGetList, {b})), (std::vector<uint32_t>{1, 2}));
    call(kDelete, {b});
}

TEST_F(PatchBuilder, AHundredCommandsReadBackInOrderAndDeleteFreesAll) {
    const int32_t live = m2_guest_heap_live_blocks();
    const uint32_t b = create();
    for (uint32_t i = 1; i <= 100; ++i) ASSERT_EQ(add(b, i), 0u);
    const std::vector<uint32_t> tags = kinds_and_tags(call(kGetList, {b}));
    ASSERT_EQ(tags.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(tags[i], i + 1);
    // Each full block gives 31 commands: three blocks hold 93 and a fourth the last 7.
    EXPECT_EQ(m2_guest_heap_live_blocks(), live + 5);  // builder and four blocks
    call(kDelete, {b});
    EXPECT_EQ(m2_guest_heap_live_blocks(), live);
    // Selector 1, 3 is the free call, with the address in r3 and the size in r4. The builder goes
    // last, after its blocks.
    const auto frees = bed.selectors(1, 3);
    ASSERT_EQ(frees.size(), 5u);
    EXPECT_EQ(frees[0].r(4), 904u);
    EXPECT_EQ(frees[4].r(3), b);
    EXPECT_EQ(frees[4].r(4), 28u);
}

TEST_F(PatchBuilder, AFailedBlockLeavesTheListTerminatedAndTheErrorSticky) {
    const uint32_t b = create();
    const uint32_t block1 = bed.guest().peek32(b + 4);
    // Fills the first block up to its terminator, so the next add has to allocate.
    for (uint32_t i = 1; i <= 31; ++i) add(b, i);
    bool refuse = true;  // one block refused, the heap fine again after it
    bed.before_selector(1, 2, [&refuse](PPCContext* c) {
        if (refuse && c->r[3] == 904) c->r[3] = 0x7fffffff;  // more than the heap holds
        refuse = false;
    });
    EXPECT_EQ(add(b, 32), 0xD52E9006u);
    EXPECT_EQ(bed.guest().peek32(block1 + 876), 0u);
    EXPECT_EQ(call(kGetError, {b}), 0xD52E9006u);
    EXPECT_EQ(call(kGetList, {b}), 0u);
    // The error stays: later commands are refused without a new block.
    const std::vector<uint8_t> before(bed.guest().mem() + block1, bed.guest().mem() + block1 + 904);
    bed.clear_log();
    EXPECT_EQ(call(kAddTemplate, {b, 1, 2}), 0xD52E9006u);
    EXPECT_EQ(add(b, 33), 0xD52E9006u);
    EXPECT_TRUE(bed.selectors(1, 2).empty());
    EXPECT_EQ(bed.guest().peek32(b + 4), block1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), bed.guest().mem() + block1));
    bed.kernel(2, [](PPCContext*) { return 0u; });  // no heap at all
    // A builder that cannot be made leaves the out word 0, and nothing is
    // done with the address 0: the one kernel call is the allocation.
    bed.guest().poke32(kOut, 0x1234);
    bed.clear_log();
    EXPECT_EQ(call(kCreate, {kOut}), 0xD52E9006u);
    EXPECT_EQ(bed.guest().peek32(kOut), 0u);
    std::vector<uint32_t> kernel_calls;
    for (const CallRecord& r : bed.log())
        if (r.kind == CallRecord::Kind::Selector) kernel_calls.push_back(r.folio * 1000 + r.ordinal);
    // Folio 1, ordinal 2 is the allocation, logged here as 1 * 1000 + 2.
    EXPECT_EQ(kernel_calls, std::vector<uint32_t>{1002});
}

// A builder made whose first block cannot be: the builder goes again, the
// out word stays 0.
TEST_F(PatchBuilder, AFailedFirstBlockFreesTheBuilder) {
    const int32_t live = m2_guest_heap_live_blocks();
    // Only the 904-byte request is spoiled; the builder's own 28 bytes are granted first and then
    // have to be given back.
    bed.before_selector(1, 2, [](PPCContext* c) {
        if (c->r[3] == 904) c->r[3] = 0x7fffffff;  // more than the heap holds
    });
    bed.guest().poke32(kOut, 0x1234);
    EXPECT_EQ(call(kCreate, {kOut}), 0xD52E9006u);
    EXPECT_EQ(bed.guest().peek32(kOut), 0u);
    EXPECT_EQ(m2_guest_heap_live_blocks(), live);
    const auto frees = bed.selectors(1, 3);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].r(4), 28u);
}

TEST_F(PatchBuilder, CommandRoutinesStartFromTheirTemplates) {
    const uint32_t b = create();
    // The first slot's address is taken while the list is empty and stays valid: six commands fit
    // in one block, so they can be read at a fixed 28-byte stride.
    const uint32_t first = call(kGetList, {b});
    call(kAddTemplate, {b, 0x11, 0x22});
    call(kConnect, {b, 1, 2, 3, 4, 5, 6});
    call(kDefineKnob, {b, 7, 8, 9}, -0.0f);
    call(kDefinePort, {b, 10, 11, 12, 13});
    call(kExpose, {b, 14, 15, 16});
    // The float has to arrive bit for bit: this is a signalling NaN, and the knob above takes a
    // negative zero, which a comparison by value would not tell from 0.
    call(kSetConstant, {b, 17, 18, 19}, f32_from_bits(0x7fa00001u));
    const std::vector<std::vector<uint32_t>> want = {
        {256, 0x11, 0x22, 0xAA000003u, 0xAA000004u, 0xAA000005u, 0xAA000006u},
        {260, 1, 2, 3, 4, 5, 6},
        {258, 7, 8, 9, 0x80000000u, 0xAA000025u, 0xAA000026u},
        {257, 10, 11, 12, 13, 0xAA000035u, 0xAA000036u},
        {259, 14, 15, 16, 0xAA000044u, 0xAA000045u, 0xAA000046u},
        {261, 17, 18, 19, 0x7fa00001u, 0xAA000055u, 0xAA000056u},
    };
    for (uint32_t c = 0; c < want.size(); ++c)
        for (uint32_t w = 0; w < 7; ++w)
            EXPECT_EQ(bed.guest().peek32(first + 28 * c + 4 * w), want[c][w]) << c << "," << w;
    EXPECT_EQ(bed.guest().peek32(first + 28 * 6), 0u);
}
