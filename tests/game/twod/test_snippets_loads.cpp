// Snippet records across their states, snippet copies, the engine set-up
// words, the texture-state loads and the share-counted frees.
#include "twod_fixture.h"
#include "game/scene/scene.h"
#include "game/twod/twod.h"
#include "runtime/guest_dispatch.h"

namespace {
using namespace twodtest;

// Runs the snippet, set-up, load and free routines on records planted in guest memory, then checks
// the record fields, the words put on the command list and the calls in the bed's log. Ownership
// runs through it all: an allocated count other than 0 makes a record the owner of its words, and
// re-allocation and free act on that. For sprites, a shared count reached through the sprite
// decides which caller releases the pieces. The log accumulates, so a test clears it before a step
// whose frees it compares as a whole list.
constexpr uint32_t kSnippetFile = 0x14af04, kFreeFile = 0x14ca0c;
constexpr uint32_t kRec = 0x700000;

// A snippet record takes eight bytes: the data address at +0, then two 16-bit counts of 32-bit
// words, size at +4 and allocated at +6. Size says how much a copy moves; allocated says how much
// the record owns, with 0 for borrowed or no words.
class Snippets : public TwoDBed {
protected:
    // Writes only the record, never the words at data. The address may lie inside a larger record,
    // as with load + 28 or a sprite's + 80, because the routines find snippets embedded there.
    void plant(uint32_t rec, uint32_t data, uint16_t size, uint16_t allocated) {
        g().poke32(rec, data);
        g().poke16(rec + 4, size);
        g().poke16(rec + 6, allocated);
    }
    struct State {
        uint32_t data;
        uint16_t size, allocated;
    };
    State state(uint32_t rec) { return {g().peek32(rec), g().peek16(rec + 4), g().peek16(rec + 6)}; }
    // The kernel's debug frees so far: (block, size, file, line).
    std::vector<std::vector<uint32_t>> frees() {
        std::vector<std::vector<uint32_t>> out;
        // Only frees since the last clear_log() appear, in call order, so comparing the whole list
        // checks the release order as well as the blocks.
        for (const CallRecord& c : bed.selectors(1, kKFreeMemDebug)) out.push_back({c.r(3), c.r(4), c.r(5), c.r(6)});
        return out;
    }
};

TEST_F(Snippets, MoveBetweenEmptyOwningAndBorrowing) {
    // All three fields start out non-zero, so a field that initialisation missed would show.
    plant(kRec, 0x1234, 7, 3);
    call(kInitSnippet, {kRec});
    EXPECT_EQ(state(kRec).data, 0u);
    EXPECT_EQ(state(kRec).size, 0u);
    EXPECT_EQ(state(kRec).allocated, 0u);

    // Allocation owns the words and leaves size to the writer.
    g().poke16(kRec + 4, 5);
    ASSERT_EQ(call(kAllocSnippet, {kRec, 10}), 0u);
    const uint32_t first = state(kRec).data;
    EXPECT_NE(first, 0u);
    EXPECT_EQ(state(kRec).allocated, 10u);
    EXPECT_EQ(state(kRec).size, 5u);
    auto allocs = bed.selectors(1, kKAllocMemDebug);
    ASSERT_EQ(allocs.size(), 1u);
    // The count is in words and the allocator takes bytes: 10 words ask for 40.
    EXPECT_EQ(allocs[0].r(3), 40u);
    EXPECT_EQ(allocs[0].r(4), 0x200u);
    EXPECT_EQ(allocs[0].r(5), kSnippetFile);
    EXPECT_EQ(allocs[0].r(6), 59u);
    // Initialisation left allocated at 0, so there was no earlier block to release.
    EXPECT_TRUE(frees().empty());

    // Re-allocation releases the old words before asking for new ones.
    bed.clear_log();
    ASSERT_EQ(call(kAllocSnippet, {kRec, 12}), 0u);
    ASSERT_GE(bed.log().size(), 2u);
    // The release must be the first call logged. Asking first would need room for both blocks at
    // once and, if the new address were stored before the free, would release the wrong one.
    EXPECT_EQ(bed.log()[0].ordinal, kKFreeMemDebug);
    // A snippet's free passes 0xffffffff as the size instead of its byte count, so the release
    // does not depend on the record's counts being exact.
    EXPECT_EQ(frees(), (std::vector<std::vector<uint32_t>>{{first, 0xffffffffu, kSnippetFile, 79}}));
    EXPECT_EQ(state(kRec).allocated, 12u);

    // Free empties an owning record and keeps size.
    const uint32_t second = state(kRec).data;
    bed.clear_log();
    call(kFreeSnippet, {kRec});
    EXPECT_EQ(frees(), (std::vector<std::vector<uint32_t>>{{second, 0xffffffffu, kSnippetFile, 79}}));
    EXPECT_EQ(state(kRec).data, 0u);
    EXPECT_EQ(state(kRec).allocated, 0u);
    // The 5 poked in before the first allocation has survived two allocations and a free: none of
    // them touches size, so a reader must not take it as proof that words are present.
    EXPECT_EQ(state(kRec).size, 5u);

    // A borrowing record frees nothing and keeps its words.
    plant(kRec, 0x710000, 3, 0);
    bed.clear_log();
    call(kFreeSnippet, {kRec});
    EXPECT_TRUE(frees().empty());
    // Unlike an owning record, a borrowing one still points at its words after the free. The owner
    // of those words has to outlive it.
    EXPECT_EQ(state(kRec).data, 0x710000u);

    // A count of 0 asks for nothing the debug allocator gives.
    plant(kRec, 0, 9, 0);
    // A zero count gives the same error as a failed allocation, and the record ends up empty
    // rather than holding a zero-length block.
    EXPECT_EQ(call(kAllocSnippet, {kRec, 0}), 0xE13E1006u);
    EXPECT_EQ(state(kRec).data, 0u);
    EXPECT_EQ(state(kRec).allocated, 0u);
    EXPECT_EQ(state(kRec).size, 9u);
}

TEST_F(Snippets, MemcallAllocatesThroughTheCallersRoutine) {
    plant(kRec, 0, 0, 0);
    ASSERT_EQ(call(kAllocSnippetMemcall, {kRec, 24, tessel::game::scene::kMsMyAlloc}), 0u);
    auto c = bed.calls_to(tessel::game::scene::kMsMyAlloc);
    ASSERT_EQ(c.size(), 1u);
    // 24 words become 96 bytes, with the same second argument the debug allocator gets.
    EXPECT_EQ(c[0].r(3), 96u);
    EXPECT_EQ(c[0].r(4), 0x200u);
    EXPECT_EQ(state(kRec).data, 0x600000u);
    EXPECT_EQ(state(kRec).allocated, 24u);

    // A failing routine: the old words are released, the record is empty.
    fail_alloc = 2;
    bed.clear_log();
    EXPECT_EQ(call(kAllocSnippetMemcall, {kRec, 24, tessel::game::scene::kMsMyAlloc}), 0xE13E1006u);
    // The one free is the 24-word block from the first call. It goes before the outcome of the new
    // request is known, so a failed re-allocation loses the old contents.
    EXPECT_EQ(frees().size(), 1u);
    EXPECT_EQ(state(kRec).data, 0u);
    EXPECT_EQ(state(kRec).allocated, 0u);

    // An address where no routine lies allocates nothing either.
    EXPECT_EQ(call(kAllocSnippetMemcall, {kRec, 4, 0x3F1000}), 0xE13E1006u);
}

TEST_F(Snippets, CopiesMoveExactlyTheSourceWords) {
    const uint32_t src = 0x700100, words = 0x700200;
    for (uint32_t i = 0; i < 4; ++i) g().poke32(words + 4 * i, 0xC0DE0000u + i);
    plant(src, words, 3, 0);
    // A marker in the fourth word of the list. The source holds three words, so a copy that ran
    // one word too far would overwrite it.
    g().poke32(kList + 12, 0x5EA1u);

    // The copy takes the address of a cell holding the write pointer, not the pointer itself, so
    // that it can move the pointer on for the next writer.
    const uint32_t wp_word = 0x700300;
    g().poke32(wp_word, kList);
    // The answer is where the copy began, while the cell moves past it: 3 words x 4 bytes = 12.
    EXPECT_EQ(call(kCopySnippetData, {wp_word, src}), kList);
    EXPECT_EQ(g().peek32(wp_word), kList + 12);
    EXPECT_EQ(this->words(kList, 4), (std::vector<uint32_t>{0xC0DE0000u, 0xC0DE0001u, 0xC0DE0002u, 0x5EA1u}));

    g().poke16(src + 4, 0);
    call(kCopySnippetData, {wp_word, src});
    // A source of size 0 is valid and leaves the write pointer where it was.
    EXPECT_EQ(g().peek32(wp_word), kList + 12);

    // Into another snippet's buffer: its record is left alone.
    const uint32_t dest = 0x700400, buffer = 0x700500;
    plant(dest, buffer, 1, 2);
    g().poke16(src + 4, 2);
    EXPECT_EQ(call(kCopySnippet, {dest, src}), buffer);
    EXPECT_EQ(this->words(buffer, 2), (std::vector<uint32_t>{0xC0DE0000u, 0xC0DE0001u}));
    EXPECT_EQ(state(dest).data, buffer);
    // Two words were copied, yet size still reads 1. A caller that wants the destination's size to
    // match has to set it.
    EXPECT_EQ(state(dest).size, 1u);
    EXPECT_EQ(state(dest).allocated, 2u);

    // Called through the indirect path, the copy answers as a plain return.
    g().poke32(buffer, 0);
    // The indirect path takes its arguments straight from the registers. The macro's own 0 reports
    // the dispatch, and the copy's answer is read from r3.
    bed.ctx()->r[3] = dest;
    bed.ctx()->r[4] = src;
    EXPECT_EQ(RECOMP_INDIRECT_FROM(bed.ctx(), kCopySnippet), 0u);
    EXPECT_EQ(bed.ctx()->r[3], buffer);
    EXPECT_EQ(g().peek32(buffer), 0xC0DE0000u);
}

// Both copies answer the destination themselves, whatever the kernel's
// move leaves in r3.
TEST_F(Snippets, CopiesAnswerTheirDestination) {
    // This move copies the bytes but returns 0, so a copy routine that passed on the kernel's
    // result would answer 0 instead of kList or buffer.
    bed.kernel(kKMemMove, [this](PPCContext* c) {
        for (uint32_t i = 0; i < c->r[5]; ++i) g().poke8(c->r[3] + i, g().peek8(c->r[4] + i));
        return 0u;
    });
    const uint32_t src = 0x700100, words = 0x700200, wp_word = 0x700300, dest = 0x700400, buffer = 0x700500;
    g().poke32(words, 0xC0DE0000u);
    plant(src, words, 1, 0);
    g().poke32(wp_word, kList);
    EXPECT_EQ(call(kCopySnippetData, {wp_word, src}), kList);
    EXPECT_EQ(g().peek32(kList), 0xC0DE0000u);
    plant(dest, buffer, 0, 1);
    EXPECT_EQ(call(kCopySnippet, {dest, src}), buffer);
    EXPECT_EQ(g().peek32(buffer), 0xC0DE0000u);
}

TEST_F(Snippets, TEInitReservesThenWritesTheSetUpWords) {
    call(tessel::game::twod::kTEInit, {kGs});
    EXPECT_EQ(bed.ctx()->r[3], kGs);
    // One reservation covers the full set-up, so its length must change together with the table
    // below.
    EXPECT_EQ(reserves, std::vector<uint32_t>{52});
    // The engine's whole known state: every register the game relies on,
    // the ones it clears included.
    const std::vector<uint32_t> set_up = {
        0x10000014u, 0x20u,                                                               // synchronise
        0x10006408u, 0x29A4u, 0x1000640Cu, 0x4900u, 0x10006410u, 0xAADBu,
        0x10006440u, 0, 0x10006444u, 0, 0x10006448u, 0, 0x1000644Cu, 0,
        0x10008008u, 0xFu, 0x1000800Cu, 0, 0x1001801Cu, 640, 480,                         // 640 x 480
        0x10008040u, 0, 0x10008048u, 0, 0x10008050u, 0, 0x10008054u, 0,
        0x10008058u, 0, 0x1001805Cu, 0, 0, 0x10008064u, 2,
        0x10018068u, 0, 0, 0x10008070u, 0, 0x10008074u, 0,
        0x10008078u, 0, 0x1000807Cu, 0, 0x10018080u, 0, 0,
    };
    // In each header the low half is the register and the high half tells how many values follow:
    // 0x1000 for one, 0x1001 for two. So 0x1001801C is followed by both 640 and 480.
    EXPECT_EQ(appended(), set_up);
    EXPECT_EQ(words(kList, 52), set_up);

    // At the list's nominal end the list goes first and the words start the
    // next one.
    g().poke32(kGs + 8, kList + 4 * kListWords);
    call(tessel::game::twod::kTEInit, {kGs});
    EXPECT_EQ(sends, 1u);
    // The pointer restarts at kList and advances by 52 words x 4 = 208 bytes.
    EXPECT_EQ(g().peek32(kGs + 8), kList + 208);
    EXPECT_EQ(g().peek32(kList), 0x10000014u);
}

TEST_F(Snippets, LoadsCopyTheRecordsSnippets) {
    const uint32_t load = 0x700000, pipr = 0x700100, dbl = 0x700200, tx = 0x700300;
    // Each source has its own prefix, so the appended words show which snippet they came from and
    // in what order.
    for (uint32_t i = 0; i < 8; ++i) {
        g().poke32(0x710000 + 4 * i, 0xAA00u + i);
        g().poke32(0x720000 + 4 * i, 0xBB00u + i);
        g().poke32(0x730000 + 4 * i, 0xCC00u + i);
        g().poke32(0x740000 + 4 * i, 0xDD00u + i);
    }
    // The load and palette records carry their snippets at + 28 and + 8, while dbl and tx are
    // snippet records themselves.
    plant(load + 28, 0x710000, 3, 3);
    plant(pipr + 8, 0x720000, 2, 0);
    plant(dbl, 0x730000, 2, 0);
    plant(tx, 0x740000, 3, 0);

    // Address 0 writes and reserves nothing.
    call(kTRAMLoadTexture, {kGs, 0});
    call(kTRAMLoadPip, {kGs, 0});
    // The attribute load needs both addresses: with either one 0, it skips the other too.
    call(kTELoadTexAttr, {kGs, 0, tx});
    call(kTELoadTexAttr, {kGs, dbl, 0});
    EXPECT_TRUE(reserves.empty());
    EXPECT_TRUE(appended().empty());

    call(kTRAMLoadTexture, {kGs, load});
    call(kTRAMLoadPip, {kGs, pipr});
    call(kTELoadTexAttr, {kGs, dbl, tx});
    // The attribute load reserves its two snippets together, 3 + 2 = 5 words. It then writes tx
    // ahead of dbl, the reverse of their argument order.
    EXPECT_EQ(reserves, (std::vector<uint32_t>{3, 2, 5}));
    EXPECT_EQ(appended(), (std::vector<uint32_t>{0xAA00, 0xAA01, 0xAA02, 0xBB00, 0xBB01, 0xDD00, 0xDD01, 0xDD02,
                                                 0xCC00, 0xCC01}));
}

// A sprite whose texture, palette and attributes all have records.
struct SharedSprite {
    // Two sprites that will point at the same pieces. Each piece has its own address range, so an
    // address in a free identifies the piece.
    static constexpr uint32_t kSprite = 0x700000, kSprite2 = 0x700100;
    // kListWords is an address here, the load list's words; the set-up test uses the same name for
    // a count of words.
    static constexpr uint32_t kHeader = 0x701000, kLods = 0x702000, kComp = 0x703000, kLoad = 0x704000,
                              kListWords = 0x705000, kPip = 0x706000, kPipData = 0x707000, kPipList = 0x708000,
                              kTx = 0x709000, kDbl = 0x70a000, kTexCount = 0x70b000, kPipCount = 0x70b010,
                              kAttrCount = 0x70b020;
};

TEST_F(Snippets, LastSharerReleasesInOrder) {
    using S = SharedSprite;
    // Both sprites get the same pointers and the same owning snippet records at + 80 and + 88.
    // Either record alone would free the words, so only the shared counts at + 108, + 112 and +
    // 116 prevent a double release.
    auto plant_sprite = [&](uint32_t s) {
        g().poke32(s + 104, S::kHeader);
        g().poke32(s + 96, S::kLoad);
        g().poke32(s + 100, S::kPip);
        plant(s + 80, S::kDbl, 58, 58);
        plant(s + 88, S::kTx, 18, 18);
        g().poke32(s + 108, S::kTexCount);
        g().poke32(s + 112, S::kPipCount);
        g().poke32(s + 116, S::kAttrCount);
    };
    plant_sprite(S::kSprite);
    plant_sprite(S::kSprite2);
    g().poke32(S::kHeader + 24, S::kLods);
    g().poke32(S::kHeader + 28, S::kComp);
    plant(S::kLoad + 28, S::kListWords, 24, 24);
    g().poke32(S::kPip, S::kPipData);
    plant(S::kPip + 8, S::kPipList, 10, 10);
    // One share for each of the two sprites.
    for (uint32_t c : {S::kTexCount, S::kPipCount, S::kAttrCount}) g().poke32(c, 2);

    // The first of two sharers only counts down.
    for (uint32_t fn : {kFreePip, kFreeTexture, kFreeAttributes}) call(fn, {S::kSprite});
    EXPECT_TRUE(frees().empty());
    for (uint32_t c : {S::kTexCount, S::kPipCount, S::kAttrCount}) EXPECT_EQ(g().peek32(c), 1u);
    // The sprite that gave up its share keeps its pointers, although it no longer holds the
    // pieces.
    EXPECT_EQ(g().peek32(S::kSprite + 104), S::kHeader);

    // Where each release comes from, in order: a snippet's free leaves its
    // return address, a block's free its kernel call site.
    const auto free_sites = [this] {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.log()) {
            if (c.kind == CallRecord::Kind::Guest && c.addr == tessel::game::twod::kFreeSnippet) out.push_back(c.lr);
            // The range takes in kernel calls made by the free routines themselves. The kernel
            // call inside a snippet's free falls outside it, so a snippet release is listed once,
            // by its return address.
            if (c.kind == CallRecord::Kind::Selector && c.ordinal == kKFreeMemDebug && c.pc >= 0x4b000 &&
                c.pc < 0x4b300)
                out.push_back(c.pc);
        }
        return out;
    };
    bed.log_rows();
    bed.clear_log();
    const uint32_t all = 0xffffffffu;
    call(kFreePip, {S::kSprite2});
    // Contents go before their container: the list words, the palette data, the record that
    // pointed to both, and last the count. The count is the only one freed with its real size, 4
    // bytes.
    EXPECT_EQ(frees(), (std::vector<std::vector<uint32_t>>{{S::kPipList, all, kSnippetFile, 79},
                                                           {S::kPipData, all, kFreeFile, 106},
                                                           {S::kPip, all, kFreeFile, 109},
                                                           {S::kPipCount, 4, kFreeFile, 113}}));
    EXPECT_EQ(free_sites(), (std::vector<uint32_t>{0x4b07c, 0x4b09c, 0x4b0b8, 0x4b0dc}));
    EXPECT_EQ(g().peek32(S::kPip), 0u);
    EXPECT_EQ(g().peek32(S::kSprite2 + 100), 0u);
    EXPECT_EQ(g().peek32(S::kSprite2 + 112), 0u);

    bed.clear_log();
    call(kFreeTexture, {S::kSprite2});
    // The header's two blocks are freed before the header, and the list words before the load
    // record, since those addresses are read from the records. The count again goes last.
    EXPECT_EQ(frees(), (std::vector<std::vector<uint32_t>>{{S::kLods, all, kFreeFile, 137},
                                                           {S::kComp, all, kFreeFile, 142},
                                                           {S::kHeader, all, kFreeFile, 145},
                                                           {S::kListWords, all, kSnippetFile, 79},
                                                           {S::kLoad, all, kFreeFile, 152},
                                                           {S::kTexCount, 4, kFreeFile, 156}}));
    EXPECT_EQ(free_sites(), (std::vector<uint32_t>{0x4b14c, 0x4b178, 0x4b194, 0x4b1bc, 0x4b1d4, 0x4b1f8}));
    EXPECT_EQ(g().peek32(S::kHeader + 24), 0u);
    EXPECT_EQ(g().peek32(S::kHeader + 28), 0u);
    for (uint32_t off : {96u, 104u, 108u}) EXPECT_EQ(g().peek32(S::kSprite2 + off), 0u) << off;

    bed.clear_log();
    call(kFreeAttributes, {S::kSprite2});
    // The attribute snippets lie inside the sprite, so there is no record block to free: only
    // their words, tx first, and the count.
    EXPECT_EQ(frees(), (std::vector<std::vector<uint32_t>>{{S::kTx, all, kSnippetFile, 79},
                                                           {S::kDbl, all, kSnippetFile, 79},
                                                           {S::kAttrCount, 4, kFreeFile, 180}}));
    EXPECT_EQ(free_sites(), (std::vector<uint32_t>{0x4b260, 0x4b268, 0x4b27c}));
    EXPECT_EQ(g().peek32(S::kSprite2 + 116), 0u);

    // Freed fields read 0, so a second free does nothing: no count is read
    // through the word 0 (the word at address 0 would make this the last user).
    g().poke32(0, 1);
    bed.clear_log();
    for (uint32_t fn : {kFreePip, kFreeTexture, kFreeAttributes}) call(fn, {S::kSprite2});
    EXPECT_TRUE(frees().empty());
    EXPECT_EQ(g().peek32(0), 1u);
}

// The last sharer of a sprite whose pieces are partly missing frees only
// what is there: no free of a 0 address.
TEST_F(Snippets, LastSharerSkipsMissingPieces) {
    using S = SharedSprite;
    const uint32_t all = 0xffffffffu;
    using Frees = std::vector<std::vector<uint32_t>>;
    struct Case {
        const char* name;
        uint32_t pip, header, load;
        Frees pip_frees, texture_frees;
    };
    // A 0 stands for a piece the sprite lacks. Even with nothing held, the count block is still
    // released.
    const Case cases[] = {
        {"nothing held", 0, 0, 0, {{S::kPipCount, 4, kFreeFile, 113}}, {{S::kTexCount, 4, kFreeFile, 156}}},
        // A palette without words, a header without levels or compression.
        {"bare records",
         S::kPip,
         S::kHeader,
         0,
         {{S::kPip, all, kFreeFile, 109}, {S::kPipCount, 4, kFreeFile, 113}},
         {{S::kHeader, all, kFreeFile, 145}, {S::kTexCount, 4, kFreeFile, 156}}},
    };
    for (const Case& c : cases) {
        g().poke32(S::kSprite + 100, c.pip);
        g().poke32(S::kSprite + 104, c.header);
        g().poke32(S::kSprite + 96, c.load);
        g().poke32(S::kSprite + 108, S::kTexCount);
        g().poke32(S::kSprite + 112, S::kPipCount);
        // A count of 1 makes this sprite the last sharer on the first call.
        for (uint32_t w : {S::kTexCount, S::kPipCount}) g().poke32(w, 1);
        // Both cases reuse the same guest memory, so the inner addresses are cleared each time
        // round.
        for (uint32_t w : {S::kPip, S::kPip + 8, S::kHeader + 24, S::kHeader + 28}) g().poke32(w, 0);
        plant(S::kPip + 8, 0, 0, 0);
        bed.clear_log();
        call(kFreePip, {S::kSprite});
        EXPECT_EQ(frees(), c.pip_frees) << c.name;
        bed.clear_log();
        call(kFreeTexture, {S::kSprite});
        EXPECT_EQ(frees(), c.texture_frees) << c.name;
        for (uint32_t off : {96u, 100u, 104u, 108u, 112u}) EXPECT_EQ(g().peek32(S::kSprite + off), 0u) << c.name << off;
    }
}

TEST_F(Snippets, ExhaustedCountIsStoredAndNothingReleased) {
    const uint32_t s = 0x700000, count = 0x701000;
    g().poke32(s + 108, count);
    g().poke32(s + 104, 0x702000);
    g().poke32(count, 0);
    call(kFreeTexture, {s});
    // Pieces are released only when the decrement lands on 0. A count already at 0 wraps to
    // 0xffffffff, which is stored, and the sprite keeps its header pointer.
    EXPECT_EQ(g().peek32(count), 0xffffffffu);
    EXPECT_TRUE(frees().empty());
    EXPECT_EQ(g().peek32(s + 104), 0x702000u);
}

}  // namespace
