// The command-list clear and source routines and the attribute snippets.
#include <gtest/gtest.h>

#include <vector>

#include "game/libs/libs.h"
#include "runtime/translated.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

// Runs translated guest routines by address in a test bed and compares what they leave in guest
// memory with hand-computed words. SetUp scripts the callees and plants the bitmap and constants;
// clear() and call() load the argument registers, run one routine and report a broken ABI. The
// clear and source tests read the list back through FakeGState, while the attribute tests read the
// snippet's words at kSnippetWords. Attribute table rows must be planted before the call that uses
// them, and a snippet allocated by one call stays in use for later calls of the same test.
constexpr uint32_t kClear = 0x17143c, kSetSrc = 0x171d74, kSetDbl = 0x1718f0, kGetDbl = 0x171a44,
                   kIgnoreDbl = 0x171ab8, kSetTx = 0x171ee0, kGetTx = 0x171ff4, kIgnoreTx = 0x172068;
constexpr uint32_t kGetDest = 0x11bb84, kReserve = 0x11b4fc, kCopySnippet = 0x14ad4c, kAllocSnippet = 0x14ae18;
constexpr uint32_t kGs = 0x500000, kList = 0x510000, kBitmap = 0x520000, kItem = 0x4321;
constexpr uint32_t kSnippet = 0x530000, kSnippetWords = 0x531000;
constexpr float kK = 0.5f;

class Clt : public ::testing::Test {
protected:
    void SetUp() override {
        // The destination is found in two steps: this fake hands out kItem, and selector 34 turns
        // exactly that item into kBitmap. A routine that passes on another item gets 0 and misses
        // the planted fields.
        bed.fake(kGetDest, [](PPCContext* c) { c->r[3] = kItem; });
        bed.kernel(34, [](PPCContext* c) { return c->r[3] == kItem ? kBitmap : 0u; });  // LookupItem
        // No behaviour is scripted, because the tests only read the requested word count from the
        // recorded r4.
        bed.fake(kReserve);
        // The copy puts the image's clear snippet (3 words here) into the list.
        bed.fake(kCopySnippet, [](PPCContext* c) {
            // r3 is the address of the write pointer, not the pointer itself, so the advanced
            // value has to be stored back. Without that store the clear's next words would land on
            // top of these three.
            const uint32_t wp_word = c->r[3];
            uint32_t wp = rd32(c, wp_word);
            for (uint32_t i = 0; i < 3; ++i, wp += 4) wr32(c, wp, 0xC0DE0000u + i);
            wr32(c, wp_word, wp);
        });
        // Stores the words' address at the snippet's start and the r4 count at offset 6, but
        // leaves the halfword at offset 4 alone, so a count found there later was written by the
        // routine under test. The failing path writes nothing to the snippet.
        bed.fake(kAllocSnippet, [this](PPCContext* c) {
            if (alloc_fails) {
                c->r[3] = 0xE13E1006u;
                return;
            }
            wr32(c, c->r[3], kSnippetWords);
            wr16(c, c->r[3] + 6, static_cast<uint16_t>(c->r[4]));
            c->r[3] = 0;
        });
        // This is the count halfword, at offset 4 of the clear snippet at 0x1721a4. It must agree
        // with the three words the copy fake writes, because the expected reservation is this
        // count plus 41.
        bed.guest().poke16(0x1721a8, 3);
        bed.guest().poke_f32(0x1718b4, kK);
        // Offsets 36 and 40 supply W and H of the cleared corners. The word at 76 appears
        // unchanged among the source words, and the one at 80 comes out one higher there, 2 giving
        // 3.
        bed.guest().poke32(kBitmap + 36, 640);
        bed.guest().poke32(kBitmap + 40, 480);
        bed.guest().poke32(kBitmap + 76, 0x200000);
        bed.guest().poke32(kBitmap + 80, 2);
    }
    // Builds a new FakeGState on each call, so the returned words belong to this clear alone and
    // start at index 0. The four floats differ from one another, which lets a swapped colour
    // component show up in the vertices.
    std::vector<uint32_t> clear(uint32_t r4, uint32_t r5) {
        FakeGState gs(bed.guest(), kGs, kList);
        PPCContext* c = bed.ctx();
        c->r[3] = kGs;
        c->r[4] = r4;
        c->r[5] = r5;
        c->f[1] = 0.25f;
        c->f[2] = 0.5f;
        c->f[3] = 0.75f;
        c->f[4] = 1.0f;
        const RunResult r = bed.run(kClear);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return gs.words();
    }
    // Writes row n of an attribute table: 12 bytes holding the field's mask, its shift and the
    // index of its mask word in the snippet. Row 1 of a table at 0x171b04 therefore starts at
    // 0x171b10.
    void plant_entry(uint32_t table, uint32_t n, uint32_t mask, uint32_t shift, uint32_t index) {
        bed.guest().poke32(table + 12 * n, mask);
        bed.guest().poke32(table + 12 * n + 4, shift);
        bed.guest().poke32(table + 12 * n + 8, index);
    }
    // Puts the arguments in r3 upward and hands back r3, the guest's result register. The ABI
    // check is an EXPECT, so the result is still returned and compared after a mismatch.
    uint32_t call(uint32_t fn, std::vector<uint32_t> args) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        const RunResult r = bed.run(fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }
    // Reads from the fixed address the allocator fake hands out, not through the snippet's own
    // pointer.
    uint32_t word(uint32_t k) { return bed.guest().peek32(kSnippetWords + 4 * k); }

    TranslatedBed bed;
    bool alloc_fails = false;
};

}  // namespace

TEST_F(Clt, ClearWithoutZWords) {
    const std::vector<uint32_t> w = clear(1, 0);
    // Forty words in all: 3 copied, 7 of head, four vertices of 7 and a closing pair, or 3 + 7 +
    // 28 + 2.
    ASSERT_EQ(w.size(), 3u + 37u);
    EXPECT_EQ(w[0], 0xC0DE0000u);
    const std::vector<uint32_t> head(w.begin() + 3, w.begin() + 10);
    EXPECT_EQ(head, (std::vector<uint32_t>{0x10009008u, 0xF, 0x10009808u, 0x660, 0x1000800Cu, 0, 0x200D0003u}));
    EXPECT_EQ(w[38], 0x10000014u);
    EXPECT_EQ(w[39], 0x20u);
    const auto reserve = bed.calls_to(kReserve);
    ASSERT_EQ(reserve.size(), 1u);
    // The reservation covers the longer form, 44 words, though this clear writes 40: the four Z
    // words are counted even when they are not emitted.
    EXPECT_EQ(reserve[0].r(4), 3u + 41u);
    const auto copies = bed.calls_to(kCopySnippet);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].r(4), 0x1721a4u) << "the image's clear snippet";
    // The four vertices: (K, K), (K, H), (W, K), (W, H), colour and w = K.
    const float corners[4][2] = {{kK, kK}, {kK, 480}, {640, kK}, {640, 480}};
    for (uint32_t v = 0; v < 4; ++v) {
        // Offsets 0 and 1 of a vertex hold its position, 2 to 5 the colour and 6 the w value.
        // Vertex 2 starts at 10 + 14 = 24.
        const uint32_t at = 10 + 7 * v;
        EXPECT_EQ(f32_from_bits(w[at]), corners[v][0]) << v;
        EXPECT_EQ(f32_from_bits(w[at + 1]), corners[v][1]) << v;
        EXPECT_EQ(f32_from_bits(w[at + 2]), 0.25f);
        EXPECT_EQ(f32_from_bits(w[at + 5]), 1.0f);
        EXPECT_EQ(f32_from_bits(w[at + 6]), kK);
    }
    EXPECT_EQ(bed.selectors(1, 326).size(), 2u);  // W and H through __utof
}

TEST_F(Clt, ClearWithZWords) {
    for (uint32_t r4 : {1u, 0u}) {
        bed.clear_log();
        const std::vector<uint32_t> w = clear(r4, 0x101);
        ASSERT_EQ(w.size(), 3u + 41u);
        // The Z form adds two pairs ahead of the vertex header, which moves from index 9 to 13 and
        // brings the length from 40 to 44. r4 only selects the value in the first pair, 0x3F or
        // 0x2A.
        EXPECT_EQ(w[6], 0x60u);
        EXPECT_EQ(w[9], 0x10008040u);
        EXPECT_EQ(w[10], r4 ? 0x3Fu : 0x2Au);
        EXPECT_EQ(w[11], 0x10008048u);
        EXPECT_EQ(w[12], 0u);
        EXPECT_EQ(w[13], 0x200D0003u);
        EXPECT_EQ(w.back(), 0x20u);
    }
    EXPECT_EQ(bed.printed(), "");  // no overrun report
}

// The clear checks its own length: 41 words after the clear snippet pass;
// one word more (here a callee writing into the list) calls the assertion
// with the image's text, file and line 62.
TEST_F(Clt, ClearPastItsWordsAsserts) {
    constexpr uint32_t kAssert = 0x1740d0;
    bed.fake(kAssert);
    for (const uint32_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        bed.clear_log();
        bool once = true;
        bed.before_selector(1, 326, [&](PPCContext* c) {
            // A clear converts both W and H through this selector, so the flag keeps the hook from
            // moving the write pointer twice. The overrun is then exactly one word.
            if (!once) return;
            once = false;
            wr32(c, kGs + 8, rd32(c, kGs + 8) + 4 * extra);
        });
        clear(0, 0x101);
        const auto asserts = bed.calls_to(kAssert);
        ASSERT_EQ(asserts.size(), extra);
        if (extra) {
            EXPECT_EQ(asserts[0].r(3), 0x1718b8u);
            EXPECT_EQ(asserts[0].r(4), 0x1718e5u);
            EXPECT_EQ(asserts[0].r(5), 62u);
        }
    }
}

TEST_F(Clt, SetSrcToCurrentDest) {
    FakeGState gs(bed.guest(), kGs, kList);
    call(kSetSrc, {kGs});
    EXPECT_EQ(gs.words(), (std::vector<uint32_t>{0x10000014u, 0x20, 0x10008034u, 0x200000, 0x10008038u, 640,
                                                 0x1000803Cu, 0, 0x10008030u, 3}));
    EXPECT_EQ(bed.calls_to(kReserve).at(0).r(4), 9u);
    bed.guest().poke32(kBitmap + 80, 1);
    bed.guest().poke32(kBitmap + 36, 0x1234);
    // A separate list area makes the second call's words start again at index 0.
    FakeGState again(bed.guest(), kGs, kList + 0x100);
    call(kSetSrc, {kGs});
    // Bit 12 of the width is dropped: 0x1234 goes out as 0x234.
    EXPECT_EQ(again.words()[5], 0x234u);
    EXPECT_EQ(again.words()[9], 2u);
}

TEST_F(Clt, BlenderAttributes) {
    // The snippet is two halves of 29 words: a row's index names the mask word, and the value word
    // lies 29 further on. Index 2 thus pairs words 2 and 31, index 40 would need word 69, and
    // index 29 needs word 58 when the last one is 57.
    plant_entry(0x171b04, 1, 0x0000FF00u, 8, 2);
    plant_entry(0x171b04, 2, 0x000000F0u, 4, 2);  // shares word 2
    plant_entry(0x171b04, 3, 0x00000001u, 0, 7);  // never set
    plant_entry(0x171b04, 4, 0x1u, 0, 40);        // out of the snippet
    plant_entry(0x171b04, 5, 0x1u, 0, 29);        // its value word one past the snippet
    EXPECT_EQ(call(kSetDbl, {0, 1, 5}), 0xE13E1009u);
    // A null snippet is refused whatever the words at 0 hold.
    bed.guest().poke32(0, kSnippetWords);
    // With a words address at 0 and the count 58 at 4, address 0 looks like a filled snippet, so
    // only a test of the pointer itself can refuse it.
    bed.guest().poke16(4, 58);
    EXPECT_EQ(call(kGetDbl, {0, 1, 0x540000}), 0xE13E1009u);
    EXPECT_EQ(call(kIgnoreDbl, {0, 1}), 0xE13E1009u);
    bed.guest().poke32(0, 0);
    bed.guest().poke32(4, 0);
    EXPECT_EQ(call(kGetDbl, {kSnippet, 1, 0x540000}), 0xE13E1009u);  // no words yet
    // The first set allocates the words. 0x1AB shifted by 8 is 0x1AB00, and the mask 0xFF00 keeps
    // 0xAB00, so the later get returns 0xAB and the excess bit is lost.
    EXPECT_EQ(call(kSetDbl, {kSnippet, 1, 0x1AB}), 0u);
    EXPECT_EQ(bed.guest().peek32(kSnippet), kSnippetWords);
    EXPECT_EQ(bed.guest().peek16(kSnippet + 4), 58u);
    // The fresh snippet: the two halves' headers, then the attribute set.
    std::vector<uint32_t> fresh(58, 0);
    // A header's bits from 16 up give its number of data words less one: 0x10019808 at 0 covers
    // words 1 and 2, so the next header stands at 3. The second half repeats the layout 29 words
    // on, with register numbers 0x800 lower.
    for (const auto& [at, header] : {std::pair{0u, 0x10019808u}, {3u, 0x1001981Cu}, {6u, 0x10049830u},
                                     {12u, 0x10009848u}, {14u, 0x100D9850u}, {29u, 0x10019008u}, {32u, 0x1001901Cu},
                                     {35u, 0x10049030u}, {41u, 0x10009048u}, {43u, 0x100D9050u}, {2u, 0x0000FF00u},
                                     {31u, 0x0000AB00u}})
        fresh[at] = header;
    std::vector<uint32_t> made;
    for (uint32_t k = 0; k < 58; ++k) made.push_back(word(k));
    EXPECT_EQ(made, fresh);
    EXPECT_EQ(word(0), 0x10019808u);
    EXPECT_EQ(word(14), 0x100D9850u);
    EXPECT_EQ(word(29), 0x10019008u);
    EXPECT_EQ(word(43), 0x100D9050u);
    EXPECT_EQ(word(2), 0x0000FF00u);
    EXPECT_EQ(word(31), 0x0000AB00u);
    EXPECT_EQ(bed.selectors(1, 33).at(0).r(5), 232u);
    EXPECT_EQ(call(kGetDbl, {kSnippet, 1, 0x540000}), 0u);
    EXPECT_EQ(bed.guest().peek32(0x540000), 0xABu);
    // Row 3 is in range, but its bit in mask word 7 is still clear, which gives the "not set"
    // result 0xE13E1005 instead of the refusal 0xE13E1009.
    EXPECT_EQ(call(kGetDbl, {kSnippet, 3, 0x540000}), 0xE13E1005u);
    EXPECT_EQ(call(kSetDbl, {kSnippet, 2, 0x7}), 0u);
    // 7 shifted by 4 fills only the 0xF0 field, so attribute 1's 0xAB00 survives in the shared
    // word.
    EXPECT_EQ(word(31), 0x0000AB70u);
    // An entry whose word lies outside the snippet is refused, nothing written.
    const std::vector<uint8_t> before(bed.guest().mem() + kSnippetWords, bed.guest().mem() + kSnippetWords + 512);
    EXPECT_EQ(call(kSetDbl, {kSnippet, 4, 1}), 0xE13E1009u);
    EXPECT_EQ(call(kIgnoreDbl, {kSnippet, 4}), 0xE13E1009u);
    EXPECT_EQ(call(kGetDbl, {kSnippet, 4, 0x540000}), 0xE13E1009u);
    EXPECT_EQ(call(kSetDbl, {kSnippet, 5, 1}), 0xE13E1009u);
    EXPECT_EQ(call(kGetDbl, {kSnippet, 5, 0x540000}), 0xE13E1009u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), bed.guest().mem() + kSnippetWords));
    // Ignore clears the shared word for both attributes.
    EXPECT_EQ(call(kIgnoreDbl, {kSnippet, 1}), 0u);
    EXPECT_EQ(word(2), 0u);
    EXPECT_EQ(word(31), 0u);
    EXPECT_EQ(call(kGetDbl, {kSnippet, 2, 0x540000}), 0xE13E1005u);
    // A snippet whose words went has none to read, whatever its count says.
    bed.guest().poke32(kSnippet, 0);
    bed.guest().poke32(0x540000, 0x5EED);
    EXPECT_EQ(call(kGetDbl, {kSnippet, 1, 0x540000}), 0xE13E1009u);
    EXPECT_EQ(bed.guest().peek32(0x540000), 0x5EEDu);
}

// A field shifted by 32 or more lies past the word: a set stores none of
// the value (the field's bits cleared) and a get reads 0; 31 is the last
// shift that keeps its bit.
TEST_F(Clt, AShiftPastTheWordKeepsNoField) {
    plant_entry(0x171b04, 1, 0x80000000u, 31, 2);
    plant_entry(0x171b04, 2, 0x80000000u, 32, 2);
    plant_entry(0x171b04, 3, 0x80000000u, 33, 2);
    ASSERT_EQ(call(kSetDbl, {kSnippet, 1, 1}), 0u);
    EXPECT_EQ(word(2), 0x80000000u);
    EXPECT_EQ(word(31), 0x80000000u);
    EXPECT_EQ(call(kGetDbl, {kSnippet, 1, 0x540000}), 0u);
    EXPECT_EQ(bed.guest().peek32(0x540000), 1u);
    for (uint32_t n : {2u, 3u}) {
        SCOPED_TRACE(n);
        // The marker proves that the get really stores a 0 and does not just leave the output
        // alone.
        bed.guest().poke32(0x540000, 0x5EED);
        EXPECT_EQ(call(kGetDbl, {kSnippet, n, 0x540000}), 0u);
        EXPECT_EQ(bed.guest().peek32(0x540000), 0u);
    }
    for (uint32_t n : {2u, 3u}) {
        SCOPED_TRACE(n);
        // The bit is set again through row 1 in each round, because the set under test clears it.
        ASSERT_EQ(call(kSetDbl, {kSnippet, 1, 1}), 0u);
        ASSERT_EQ(word(31), 0x80000000u);
        // A host that used only the low five bits of the shift would treat 32 as 0 and leave
        // 0x80000000 in the value word.
        EXPECT_EQ(call(kSetDbl, {kSnippet, n, 0xFFFFFFFFu}), 0u);
        EXPECT_EQ(word(2), 0x80000000u);
        EXPECT_EQ(word(31), 0u);
    }
}

TEST_F(Clt, TextureAttributes) {
    plant_entry(0x1720b4, 0, 0x00000F00u, 8, 1);
    EXPECT_EQ(call(kSetTx, {0, 0, 5}), 0xFFFFFFFFu);
    EXPECT_EQ(call(kIgnoreTx, {0, 0}), 0xE13E1009u);
    // The failure has to be tried first: once the snippet has words, a set no longer needs the
    // allocator.
    alloc_fails = true;
    EXPECT_EQ(call(kSetTx, {kSnippet, 0, 5}), 0xE13E1006u);
    EXPECT_EQ(bed.guest().peek32(kSnippet), 0u);
    alloc_fails = false;
    EXPECT_EQ(call(kSetTx, {kSnippet, 0, 0x25}), 0u);
    EXPECT_EQ(bed.guest().peek16(kSnippet + 4), 18u);
    EXPECT_EQ(word(0), 0x10027C08u);
    EXPECT_EQ(word(4), 0x10037C40u);
    EXPECT_EQ(word(9), 0x10027408u);
    EXPECT_EQ(word(10), 0x00002500u);  // the preset bit 13 kept beside the field
    EXPECT_EQ(word(13), 0x10037440u);
    EXPECT_EQ(word(1), 0x00000F00u);
    // The get masks before it shifts: 0x2500 & 0xF00 is 0x500, which gives 5 without the bit
    // outside the field.
    EXPECT_EQ(call(kGetTx, {kSnippet, 0, 0x540000}), 0u);
    EXPECT_EQ(bed.guest().peek32(0x540000), 0x5u);
}

// Both words of an attribute must lie below the snippet's count: an entry
// at the count is refused even when its partner word, behind it, is inside.
TEST_F(Clt, AListAttributeAtTheCountIsRefused) {
    // The snippet has 4 words, and the partner offset 0xFFFFFFFF wraps to minus one, putting the
    // value word just before the mask word. The routine is called directly so that this backward
    // layout can be tried.
    const tessel::game::AttributeListKind kind = {4, 0xFFFFFFFFu, nullptr, 0};
    constexpr uint32_t kTable = 0x540100;
    plant_entry(kTable, 0, 0x00F0u, 4, 4);  // at the count
    plant_entry(kTable, 1, 0x00F0u, 4, 3);  // the last word, its partner word 2
    bed.guest().poke32(kSnippet, kSnippetWords);
    bed.guest().poke16(kSnippet + 4, 4);
    // Five words are filled for a count of 4, so a write at the count would show in word 4.
    for (uint32_t k = 0; k < 5; ++k) bed.guest().poke32(kSnippetWords + 4 * k, 0x11111111u * (k + 1));
    struct Case {
        uint32_t n, result, w2, w3, w4;
    } cases[] = {
        {0, 0xBADu, 0x33333333u, 0x44444444u, 0x55555555u},
        {1, 0u, 0x333333A3u, 0x444444F4u, 0x55555555u},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.n);
        PPCContext* c = bed.ctx();
        c->r[3] = kSnippet;
        c->r[4] = tc.n;
        c->r[5] = 0xA;
        EXPECT_EQ(tessel::game::set_list_attribute(c, kind, kTable, kAllocSnippet, 0, 0xBADu, 0x171900u), tc.result);
        EXPECT_EQ(word(2), tc.w2);
        EXPECT_EQ(word(3), tc.w3);
        EXPECT_EQ(word(4), tc.w4);
    }
}
