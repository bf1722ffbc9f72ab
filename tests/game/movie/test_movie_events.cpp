// The movie's event routine on a synthetic display: the window copy's and
// overlay images' command words, the full-screen view switch, the pad and
// the results.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

// Calls the event routine on hand-built guest structures and checks the command words it emits,
// the guest and kernel calls it makes, and the value it returns. SetUp fills the globals and
// replaces the routine's callees with fakes; run() then sets the context's flags and status,
// clears the log and makes the call, so log checks concern the latest run alone. The display
// structure is not reset between runs, and the bitmap index at kDisplay + 72 carries over. The
// word at 0x18aa7c selects the path: a window record, or zero for full screen.
constexpr uint32_t kEvent = 0x13b63c;
constexpr uint32_t kUnBegin = 0x11b344, kReserve = 0x11b4fc, kSendLast = 0x11c6c0, kWaitIO = 0x11bb94,
                   kSetDest = 0x11b668, kModify = 0x173ddc, kGetCPort = 0x10f9a8, kTranslate = 0x10fc64;
constexpr uint32_t kDisplay = 0x400000, kGs = 0x410000, kList = 0x420000, kBitmapRecs = 0x430000,
                   kControls = 0x440000, kGame = 0x450000, kContext = 0x460000, kTask = 0x470000,
                   kWindow = 0x480000, kImages = 0x490000;
constexpr uint32_t kSignal = 0x1000, kView = 0x5555;
constexpr float kK = 0.5f;

uint32_t fbits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

class MovieEvents : public ::testing::Test {
public:
    void SetUp() override {
        bed.expect_plain_returns();
        g().poke32(0x18aa80, kDisplay);
        g().poke32(0x18aa88, kControls);
        g().poke32(0x184cf4, kGame);
        g().poke32(kGame + 104, 0x77);
        g().poke8(kGame + 93, 3);
        g().poke32(0x13c3e0, fbits(kK));
        // This is N: indices 0 and 1 are the display bitmaps that alternate, and the record at
        // index 2 holds the pixels that the window copy reads.
        g().poke32(kDisplay + 0, 2);
        g().poke32(kDisplay + 16, kSignal);
        g().poke32(kDisplay + 20, kView);
        g().poke32(kDisplay + 24, kGs);
        for (uint32_t i = 0; i < 4; ++i) {
            g().poke32(kDisplay + 28 + 4 * i, 0xb0 + i);
            g().poke32(kDisplay + 52 + 4 * i, kBitmapRecs + 0x100 * i);
            g().poke32(kBitmapRecs + 0x100 * i + 76, 0x600000 + 0x100000 * i);
        }
        bed.kernel(163, [](PPCContext*) { return 0x7001u; });
        bed.kernel(34, [](PPCContext* c) { return c->r[3] == 0x7001 ? kTask : 0u; });
        // Waits return at once with the signals asked for. The task's pending word is not touched,
        // so a test that wants a signal gone must clear it itself.
        bed.kernel(166, [](PPCContext* c) { return c->r[3]; });
        // The fakes read modify_result and pad at call time, so a test can change either between
        // runs without installing them again.
        bed.fake(kModify, [this](PPCContext* c) { c->r[3] = modify_result; });
        bed.fake(kTranslate, [this](PPCContext* c) { g().poke32(c->r[3] + 28, pad); });
        for (uint32_t f : {kUnBegin, kReserve, kSendLast, kWaitIO, kSetDest, kGetCPort}) bed.fake(f);
    }
    TestGuest& g() { return bed.guest(); }
    uint32_t run(uint32_t flags, uint32_t status = 0) {
        g().poke32(kContext + 8, flags);
        g().poke32(kContext + 12, status);
        bed.clear_log();
        return bed.call(kEvent, {kContext});
    }
    // Guest calls of the run in order, by address.
    std::vector<uint32_t> calls() const {
        // Kernel selectors share the log and are left out here; tests look at those through
        // selectors().
        std::vector<uint32_t> out;
        for (const auto& c : bed.log())
            if (c.kind == CallRecord::Kind::Guest) out.push_back(c.addr);
        return out;
    }

    TranslatedBed bed;
    uint32_t modify_result = 0, pad = 0;
};

TEST_F(MovieEvents, AWindowFrameIsCopiedWithItsImagesAndTheDrawingMovesOn) {
    FakeGState gs(g(), kGs, kList);
    // Read with the expected words below: source offset 3, 5, target corner 10, 20, size 100 by
    // 50, then the image count and the image table.
    const int32_t window[] = {3, 5, 10, 20, 100, 50, 0, static_cast<int32_t>(kImages)};
    for (uint32_t i = 0; i < 8; ++i) g().poke32(kWindow + 4 * i, static_cast<uint32_t>(window[i]));
    g().poke32(0x18aa7c, kWindow);
    g().poke32(kDisplay + 72, 1);
    // The base is moved back so that an access at column 3, row 5 lands on the bitmap's first
    // pixel: 0x800000 - 5766 = 0x7fe97a, with 576 pixels of two bytes to a row.
    const uint32_t source = 0x800000 - 5 * 1152 - 3 * 2;  // bitmap N = 2's pixels
    const std::vector<uint32_t> copy = {
        0x10008008, 0x6f, 0x1000800c, 0, 0x10008030, 0, 0x1000803c, 0, 0x10008068, 0x00ffffff, 0x1000806c,
        0x00ffffff, 0x10008070, 0xd0, 0x10006408, 0, 0x10008034, source, 0x10008038, 576, 0x10008064, 0x20,
        0x20080003, fbits(10), fbits(20), fbits(110), fbits(20), fbits(10), fbits(70), fbits(110), fbits(70)};
    EXPECT_EQ(run(2), 0u);
    EXPECT_EQ(gs.words(), copy);
    EXPECT_EQ(calls(), (std::vector<uint32_t>{kUnBegin, kReserve, kSendLast, kWaitIO, kModify, kSetDest, kGetCPort,
                                              kTranslate}));
    const auto modify = bed.calls_to(kModify);
    EXPECT_EQ(modify[0].r(3), kView);
    EXPECT_EQ(modify[0].r(4), 17u);
    // The index was 1, which picks handle 0xb0 + 1; it then wraps to 0, so the destination becomes
    // 0xb0.
    EXPECT_EQ(modify[0].r(5), 0xb1u) << "the bitmap drawn into is shown";
    EXPECT_EQ(modify[0].r(6), 24u);
    EXPECT_EQ(modify[0].r(7), 0u);
    EXPECT_EQ(modify[0].r(8), 0u) << "the tag list ends there";
    EXPECT_EQ(bed.calls_to(kSetDest)[0].r(4), 0xb0u) << "drawing moves to the next display bitmap";
    EXPECT_EQ(g().peek32(kDisplay + 72), 0u);

    // Two overlay images.
    const uint32_t entries[2][6] = {{0, 0, 16, 8, 0x700000, 0x710000}, {100, 200, 132, 264, 0x720000, 0x730000}};
    for (uint32_t i = 0; i < 2; ++i)
        for (uint32_t w = 0; w < 6; ++w) g().poke32(kImages + 24 * i + 4 * w, entries[i][w]);
    g().poke32(kWindow + 24, 2);
    FakeGState again(g(), kGs, kList);
    EXPECT_EQ(run(2), 0u);
    // The copy's words are the same as before although the index is now 0, because the source is
    // bitmap N and not the display bitmap. The image setup follows once, then one block per image.
    std::vector<uint32_t> expected = copy;
    expected.insert(expected.end(), {0x10000014, 0x20, 0x10008058, 2, 0x10008064, 0, 0x10008070, 0x10, 0x10005000,
                                     4, 0x10006410, 0x28219, 0x10006408, 0x2000, 0x1000643c, 0xe78, 0x10006430,
                                     0x03ff03ff, 0x1000640c, 0x8a00});
    for (const auto& e : entries) {
        // An entry holds left, top, right and bottom, then two addresses. The second entry gives w
        // = 32 and h = 64, so its pixel load is 4096 bytes and its size word 0x001f003f. The four
        // vertices pair the screen corners with texture coordinates running from kK to w and h.
        const uint32_t w = e[2] - e[0], h = e[3] - e[1];
        expected.insert(expected.end(),
                        {0x10006414, 0x46000, 0x10006404, 0x200, 0x10006424, e[5], 0x10006428, 0x400, 0x10000014, 1,
                         0x10006414, 0, 0x10006404, 0x100, 0x10006424, e[4], 0x10006428, (w * h * 2) & 0x00fffffe,
                         0x10000014, 1, 0x1000642c, ((w - 1) << 16 & 0x03ff0000) | ((h - 1) & 0x3ff), 0x200a0003,
                         fbits(float(e[0])), fbits(float(e[1])), fbits(kK), fbits(kK), fbits(float(e[2])),
                         fbits(float(e[1])), fbits(float(w)), fbits(kK), fbits(float(e[0])), fbits(float(e[3])),
                         fbits(kK), fbits(float(h)), fbits(float(e[2])), fbits(float(e[3])), fbits(float(w)),
                         fbits(float(h)), 0x10000014, 0x20});
    }
    EXPECT_EQ(again.words().size(), 31u + 20u + 2u * 41u);
    EXPECT_EQ(again.words(), expected);
    std::vector<uint32_t> reserved;
    for (const auto& c : bed.calls_to(kReserve)) reserved.push_back(c.r(4));
    EXPECT_EQ(reserved, (std::vector<uint32_t>{40, 24, 40, 40}));
}

TEST_F(MovieEvents, FullScreenShowsTheFrameBitmapAndAlternatesTheIndex) {
    g().poke32(0x18aa7c, 0);
    g().poke32(kContext + 16, 0xb7);
    std::vector<uint32_t> indices;
    // Three runs are needed to see the index go up, wrap at N = 2 and go up again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run(2), 0u);
        indices.push_back(g().peek32(kDisplay + 72));
        const auto modify = bed.calls_to(kModify);
        ASSERT_EQ(modify.size(), 1u);
        EXPECT_EQ(modify[0].r(3), kView);
        EXPECT_EQ(modify[0].r(5), 0xb7u);
        const auto waits = bed.selectors(1, 166);
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_EQ(waits[0].pc, 0x3c250u) << "the display's next signal";
        EXPECT_EQ(waits[0].r(3), kSignal);
    }
    EXPECT_EQ(indices, (std::vector<uint32_t>{1, 0, 1}));
    // A refused view change ends the movie with the error, the pad unread.
    modify_result = 0xD52BF001;
    // The display wait is skipped as well: without a view change there is no signal to wait for.
    EXPECT_EQ(run(2), 0xD52BF001u);
    EXPECT_TRUE(bed.calls_to(kGetCPort).empty());
    EXPECT_TRUE(bed.selectors(1, 166).empty());
}

TEST_F(MovieEvents, ResultsFromTheEndOfTheStreamAndThePad) {
    g().poke32(0x18aa7c, 0);
    struct Case {
        const char* name;
        uint32_t flags, status, pad, mask, result;
        bool pad_read;
    } cases[] = {
        {"nothing: the pad is still read", 0, 0, 0, 80, 0, true},
        {"end", 1, 0, 0, 80, 1, true},
        {"end and skip", 1, 0, 0x40, 80, 2, true},
        {"skip alone", 0, 0, 0x10, 80, 2, true},
        {"end with an error", 1, 0xE146F00A, 0x40, 80, 0xE146F00A, false},
        {"mask 0 never skips", 0, 0, 0xffffffff, 0, 0, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        pad = k.pad;
        g().poke32(0x18aa84, k.mask);
        EXPECT_EQ(run(k.flags, k.status), k.result);
        const auto reads = bed.calls_to(kGetCPort);
        ASSERT_EQ(reads.size(), k.pad_read ? 1u : 0u);
        if (k.pad_read) {
            EXPECT_EQ(reads[0].r(3), 0x77u);
            EXPECT_EQ(reads[0].r(4), 3u);
            EXPECT_EQ(reads[0].r(5), kControls);
            EXPECT_EQ(bed.calls_to(kTranslate)[0].r(3), kControls);
        }
        EXPECT_TRUE(bed.selectors(1, 166).empty()) << "no new frame: no display wait";
    }
}

TEST_F(MovieEvents, AStaleDisplaySignalIsTakenFirst) {
    g().poke32(0x18aa7c, 0);
    // Bit 0x20 stands for an unrelated pending signal, which must not appear in the wait's mask.
    // Flags are 0, so the wait cannot be the one that follows a new frame.
    g().poke32(kTask + 44, kSignal | 0x20);
    run(0);
    auto waits = bed.selectors(1, 166);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].pc, 0x3b6b4u);
    EXPECT_EQ(waits[0].r(3), kSignal);
    // With the display's signal no longer pending, a wait here would block the player, so none may
    // be made.
    g().poke32(kTask + 44, 0x20);
    run(0);
    EXPECT_TRUE(bed.selectors(1, 166).empty());
}

}  // namespace
