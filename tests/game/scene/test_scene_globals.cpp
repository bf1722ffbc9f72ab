// The scene globals and the race's scene set-up: the record, the list
// heads, views, projections, IO requests and the mirror bitmap.
#include <map>

#include "scene_fixture.h"
#include "game/shell/shell.h"

namespace {
using namespace scenetest;

// Drives the routines that set up and close the scene record at kMsGlobals, 144 bytes whose fields
// are checked by offset. Several tests first fill it with a pattern, so fields that were cleared,
// set or left alone can be told apart. Kernel and library calls are faked: new items get rising
// ids and are tracked in live and deleted, and the projection routine only lays out its inputs.
// The draw context stored at + 28 by the game start is what the race set-up later works on, so
// that field must hold it before kInit runs.
constexpr uint32_t kGlobalInit = 0x124d48, kGlobalClose = 0x124da0, kPreInit = 0x1217e8, kInit = 0x121824;
constexpr uint32_t kMakeOffscreen = 0x12159c, kClose = 0x121738;
constexpr uint32_t kMInit = 0x15f5fc, kMEnd = 0x15f7d8, kMSetCamera = 0x15fe74, kMatrixPerspective = 0x16070c;
constexpr uint32_t kGsCreatIoReq = 0x11b700, kModifyItem = 0x173ddc, kMyFreeList = 0x124de8;
constexpr uint32_t kCurrentLists = 0x17cf04;
constexpr uint32_t kGState = 0x3e0000, kMerc = 0x3e1000;
constexpr uint32_t kPattern = 0x5a5a5a5a;

class SceneGlobals : public SceneTest {
protected:
    SceneGlobals() {
        g().poke32(kGameRecord, kGState);
        g().poke32(kMercWord, kMerc);
        // The projection stands in as the frustum record and the five
        // floats laid out in the matrix, so each input can be checked.
        bed.fake(kMatrixPerspective, [this](PPCContext* c) {
            const uint32_t dest = c->r[3], rec = c->r[4];
            // Five words from the record, five floats from f1 to f5, then the fixed 9 and 10 make
            // twelve words, which fill the 48 bytes each matrix is allocated.
            for (uint32_t k = 0; k < 5; ++k) g().poke32(dest + 4 * k, g().peek32(rec + 4 * k));
            for (uint32_t k = 0; k < 5; ++k) g().poke_f32(dest + 20 + 4 * k, c->f[1 + k]);
            g().poke_f32(dest + 40, 9.0f);
            g().poke_f32(dest + 44, 10.0f);
        });
        bed.kernel(80, [this](PPCContext*) { return make_item(); });
        bed.kernel(164, [this](PPCContext* c) {
            deleted.push_back(c->r[3]);
            live.erase(c->r[3]);
            return 0u;
        });
        bed.fake(kGsCreatIoReq, [this](PPCContext* c) { c->r[3] = make_item(); });
    }
    // Ids rise by one from 0x10001, so an id also tells the order in which items were made.
    uint32_t make_item() {
        const uint32_t item = next_item++;
        live[item] = true;
        return item;
    }
    void fill_record() {
        // Each word holds the pattern plus its own offset, so a value moved to the wrong field
        // shows up as well as one overwritten.
        for (uint32_t off = 0; off < 144; off += 4) g().poke32(kMsGlobals + off, kPattern + off);
    }
    uint32_t field(uint32_t off) { return g().peek32(kMsGlobals + off); }

    uint32_t next_item = 0x10001;
    std::map<uint32_t, bool> live;
    std::vector<uint32_t> deleted;
};

TEST_F(SceneGlobals, GameStartZeroesTheRecordAndMakesTheDrawContext) {
    fill_record();
    bed.fake(kMInit, [](PPCContext* c) {
        EXPECT_EQ(c->r[3], 2000u);
        EXPECT_EQ(c->r[4], 30u);
        EXPECT_EQ(c->r[5], kGState);
        c->r[3] = 0x3e2000;
    });
    call(kGlobalInit, {});
    for (uint32_t off = 0; off < 144; off += 4) EXPECT_EQ(field(off), off == 28 ? 0x3e2000u : 0u) << off;

    bed.fake(kMEnd);
    call(kGlobalClose, {});
    ASSERT_EQ(bed.calls_to(kMEnd).size(), 1u);
    EXPECT_EQ(bed.calls_to(kMEnd)[0].r(3), 0x3e2000u);
}

TEST_F(SceneGlobals, PreInitClearsOnlyTheListHeads) {
    fill_record();
    call(kPreInit, {});
    EXPECT_EQ(g().peek32(kCurrentLists), kMsGlobals);
    // The seven words at 0 to 24 are cleared; from + 28 on, the draw context included, the pattern
    // must survive.
    for (uint32_t off = 0; off < 144; off += 4) EXPECT_EQ(field(off), off <= 24 ? 0u : kPattern + off) << off;
}

TEST_F(SceneGlobals, RaceSetUpMakesViewsBitmapAndCamera) {
    fill_record();
    // These fields cannot keep the pattern: + 28 is used as an address, and a leftover item word
    // would be taken for an earlier race's item.
    g().poke32(kMsGlobals + 28, kMerc);
    g().poke32(kMsGlobals + 104, 0);  // no earlier race: nothing to delete
    g().poke32(kMsGlobals + 112, 0);
    g().poke32(kMsGlobals + 116, 0);
    bed.fake(kMSetCamera);
    bed.fake(kModifyItem);
    uint32_t name_at_alloc = 0;
    bed.fake(tessel::game::shell::kMemAlloc, [&](PPCContext* c) {
        allocations.push_back(c->r[3]);
        // The one size other than 48 is the bitmap's buffer, so this catches the name word as it
        // stands during that allocation; after the run it must be zero again.
        if (c->r[3] != 48) name_at_alloc = g().peek32(kAllocName);
        c->r[3] = zone.alloc(c->r[3]);
    });
    std::vector<uint32_t> stacked_tags;  // the tag words past the seventh, on the caller's stack
    // The tags are read while the call is being made, because the caller's stack area may be
    // reused before kInit returns. Registers r3 to r10 carry the first eight arguments, and the
    // rest start at r1 + 8.
    bed.before_selector(1, 80, [&](PPCContext* c) {
        for (uint32_t k = 0; k < 4; ++k) stacked_tags.push_back(g().peek32(c->r[1] + 8 + 4 * k));
    });
    call(kInit, {kGState});

    // The track lists loaded before survive; the rest is the race's.
    for (uint32_t off = 0; off <= 24; off += 4) EXPECT_EQ(field(off), kPattern + off) << off;
    EXPECT_EQ(field(28), kMerc);
    for (uint32_t off : {32u, 36u, 40u, 44u, 48u, 52u, 72u, 76u, 80u, 108u, 120u, 124u, 128u, 132u, 140u})
        EXPECT_EQ(field(off), 0u) << off;
    EXPECT_EQ(field(136), 0xffffffffu);
    EXPECT_EQ(g().peek_f32(kMsGlobals + 100), 1.0f);
    EXPECT_EQ(g().peek_f32(kMsGlobals + 84), 320.0f);
    EXPECT_EQ(g().peek_f32(kMsGlobals + 88), 240.0f);
    EXPECT_EQ(g().peek_f32(kMsGlobals + 92), 128.0f);
    EXPECT_EQ(g().peek_f32(kMsGlobals + 96), 40.0f);

    // Four matrices, then the mirror bitmap's buffer of 128 x 40 16-bit pixels.
    EXPECT_EQ(allocations, (std::vector<uint32_t>{48, 48, 48, 48, 10240}));
    EXPECT_EQ(name_at_alloc, 0x124eddu);
    EXPECT_EQ(g().peek32(kAllocName), 0u);
    const uint32_t matrices[] = {field(56), field(60), field(64), field(68)};
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t j = i + 1; j < 4; ++j) EXPECT_NE(matrices[i], matrices[j]);

    // Two IO requests for the GState, then the bitmap with its buffer.
    EXPECT_EQ(field(112), 0x10001u);
    EXPECT_EQ(field(116), 0x10002u);
    EXPECT_EQ(field(104), 0x10003u);
    const auto create = bed.selectors(1, 80);
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].r(3), 0x201u);
    EXPECT_EQ(std::vector<uint32_t>(create[0].regs + 1, create[0].regs + 8),
              (std::vector<uint32_t>{10, 128, 11, 40, 12, 1, 0x400}));
    // The list runs on from the registers: 0x400 was the last word there, its value 1 comes first
    // on the stack, then 0x401 with 1, then the closing 0.
    EXPECT_EQ(stacked_tags, (std::vector<uint32_t>{1, 0x401, 1, 0}));
    const auto modify = bed.calls_to(kModifyItem);
    ASSERT_EQ(modify.size(), 1u);
    EXPECT_EQ(modify[0].r(3), 0x10003u);
    EXPECT_EQ(modify[0].r(4), 17u);
    // The buffer is the fifth allocation and lies straight after the four matrices, 192 bytes into
    // the zone.
    EXPECT_EQ(modify[0].r(5), zone.base() + 4 * 48);
    EXPECT_EQ(modify[0].r(6), 0u);

    // The projections: frustum (-1, 1, t, -t, near) with t = scale x h / w,
    // viewport (0..w, 0..h), depth 2; the mirror's first row negated.
    const uint32_t main = field(56), mirror = field(60);
    // With a scale of 1, t is 240 / 320 = 0.75 here and 40 / 128 = 0.3125 for the mirror. In the
    // mirror the first three words change sign, while the fourth stays at -0.3125.
    const float want_main[12] = {-1, 1, 0.75f, -0.75f, 1.5f, 0, 320, 0, 240, 2, 9, 10};
    const float want_mirror[12] = {1, -1, -0.3125f, -0.3125f, 2.5f, 0, 128, 0, 40, 2, 9, 10};
    for (uint32_t k = 0; k < 12; ++k) {
        EXPECT_EQ(g().peek_f32(main + 4 * k), want_main[k]) << k;
        EXPECT_EQ(g().peek_f32(mirror + 4 * k), want_mirror[k]) << k;
    }

    // The draw context and the first camera.
    EXPECT_EQ(g().peek_f32(kMerc + 92), 3.0f);
    EXPECT_EQ(g().peek_f32(kMerc + 96), 0.5f);
    EXPECT_EQ(g().peek_f32(kMerc + 100), 320.0f);
    EXPECT_EQ(g().peek_f32(kMerc + 104), 240.0f);
    for (uint32_t off : {180u, 184u, 188u}) EXPECT_EQ(g().peek_f32(kMerc + off), 0.25f);
    EXPECT_EQ(g().peek_f32(kMerc + 192), 1.0f);
    EXPECT_EQ(g().peek32(kMerc + 1492), 0x7f7f7fu);
    const auto cam = bed.calls_to(kMSetCamera);
    ASSERT_EQ(cam.size(), 1u);
    EXPECT_EQ(cam[0].r(3), kMerc);
    EXPECT_EQ(cam[0].r(4), field(64));
    EXPECT_EQ(cam[0].r(5), main);
}

TEST_F(SceneGlobals, RacesDoNotPileUpItems) {
    bed.fake(kMSetCamera);
    bed.fake(kModifyItem);
    g().poke32(kMsGlobals + 28, kMerc);
    for (int race = 0; race < 3; ++race) {
        call(kInit, {kGState});
        EXPECT_EQ(live.size(), 3u) << race;
    }
    // The first race finds zero in the item fields and deletes nothing; the next two each delete
    // the three items before them, 2 x 3 = 6.
    EXPECT_EQ(deleted.size(), 6u);
    // A count of three alone could hide a stale id, so the record's own items must be the live
    // ones.
    EXPECT_TRUE(live.count(field(104)) && live.count(field(112)) && live.count(field(116)));
}

// A refused item (a negative code, or the kernel's 0 for no item left).
TEST_F(SceneGlobals, AMirrorBitmapThatCannotBeMadeEndsTheSetUp) {
    // The first value is negative as a signed word, so only a result above zero counts as an item.
    for (const uint32_t refused : {0xd55ef206u, 0u}) {
        SCOPED_TRACE(refused);
        // Without this the second case could pass on the message printed by the first.
        bed.clear_printed();
        bed.kernel(80, [refused](PPCContext*) { return refused; });
        const RunResult r = [&] {
            bed.ctx()->r[3] = 128;
            bed.ctx()->r[4] = 40;
            // The routine ends the program instead of returning, so the outcome is read from the
            // run's exit flag and status.
            return bed.run(kMakeOffscreen);
        }();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(bed.printed().find("no mirror bitmap"), std::string::npos);
        // The item is asked for before its buffer, so a refusal leaves no memory allocated.
        EXPECT_TRUE(allocations.empty());
    }
}

TEST_F(SceneGlobals, CloseDropsTheCameraMatrix) {
    g().poke32(kMsGlobals + 64, 0x3e3000);
    bed.fake(kMyFreeList);
    call(kClose, {});
    // The pointer is planted by hand and must be zero after closing, so that no stale matrix
    // address stays in the record.
    EXPECT_EQ(field(64), 0u);
    ASSERT_EQ(bed.calls_to(kMyFreeList).size(), 1u);
    EXPECT_EQ(bed.calls_to(kMyFreeList)[0].r(3), kMsGlobals);
}

}  // namespace
