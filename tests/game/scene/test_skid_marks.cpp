// Skid marks: the pool, beginning, extending and continuing marks, reuse
// of the oldest mark, and the replay cull.
#include "scene_fixture.h"
#include "game/libs/libs.h"
#include "game/shell/shell.h"
#include "support/isolated_scenario.h"
#include "tests/graphics/clt/test_diag_child.h"

namespace {
using namespace scenetest;

constexpr uint32_t kInitSkids = 0x12d7f0, kDoSkid = 0x12e3cc, kBeginSkid = 0x12dec8, kCullSkids = 0x12e4c0;
constexpr uint32_t kAllocSnippet = 0x14ae18;
constexpr uint32_t kActive = 0x181b04, kFree = 0x181b08, kPool = 0x1877b0, kTexture = 0x1877b4;
constexpr uint32_t kWheel = 0x3f0000, kWheel2 = 0x3f0004;

class Skids : public SceneTest {
protected:
    Skids() {
        bed.fake(kAllocSnippet, [this](PPCContext* c) {
            g().poke32(c->r[3], zone.alloc(4 * c->r[4]));
            g().poke16(c->r[3] + 6, static_cast<uint16_t>(c->r[4]));
            c->r[3] = 0;
        });
        side = data_heap.alloc(12);
        point = data_heap.alloc(12);
        g().poke_f32(side, 1.0f);
    }
    // One frame of skidding for the wheel word at wheel: ground point (x, 0, z).
    void skid(uint32_t wheel, float x, float z, uint32_t tick, uint32_t type = 1, float scale = 1.0f) {
        g().poke_f32(point, x);
        g().poke_f32(point + 8, z);
        call(kDoSkid, {wheel, side, point, type, tick}, {scale});
    }
    std::vector<uint32_t> list(uint32_t head) {
        std::vector<uint32_t> out;
        for (uint32_t p = g().peek32(head); p != 0 && out.size() < 200; p = g().peek32(p + 4)) out.push_back(p);
        return out;
    }
    uint32_t geom(uint32_t mark) { return g().peek32(mark + 16); }
    uint32_t count(uint32_t mark) { return g().peek16(geom(mark) + 32); }
    std::vector<uint32_t> indices(uint32_t mark, uint32_t n) {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < n; ++i) out.push_back(g().peek16(g().peek32(geom(mark) + 36) + 2 * i));
        return out;
    }
    float vertex(uint32_t mark, uint32_t v, uint32_t k) {
        return g().peek_f32(g().peek32(geom(mark) + 24) + 24 * v + 4 * k);
    }
    uint32_t side = 0, point = 0;
};

TEST_F(Skids, TheDefaultPoolIsAHundredFreeMarks) {
    call(kInitSkids, {0});
    ASSERT_FALSE(allocations.empty());
    EXPECT_EQ(allocations[0], 3600u);
    const uint32_t pool = g().peek32(kPool);
    const auto free = list(kFree);
    ASSERT_EQ(free.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(free[i], pool + 36 * i);
    EXPECT_EQ(g().peek32(kActive), 0u);
    const uint32_t m = free[7];
    EXPECT_EQ(g().peek32(m + 0), 8u);
    EXPECT_EQ(g().peek32(m + 8), 0x102e38u);
    EXPECT_EQ(g().peek32(m + 12), 0u);
    EXPECT_EQ(g().peek32(m + 20), 0x17d7e0u);
    EXPECT_EQ(g().peek32(m + 24), 0x17d7b0u);
    EXPECT_EQ(g().peek32(m + 28), 0u);
    EXPECT_EQ(g().peek32(m + 32), 0x17d7b4u);
    EXPECT_NE(g().peek32(geom(m) + 24), 0u);
    EXPECT_NE(g().peek32(geom(m) + 36), 0u);

    // The marks' texture record, its loads and the texel-load snippet.
    const uint32_t tex = g().peek32(kTexture);
    EXPECT_EQ(g().peek32(tex + 0), 0x15fd94u);
    EXPECT_EQ(g().peek32(tex + 8), 0x17d790u);
    EXPECT_EQ(g().peek32(tex + 16), 0x4000u);
    const uint32_t loads = g().peek32(tex + 4), attributes = g().peek32(loads + 8);
    EXPECT_EQ(g().peek32(loads + 0), 0u);
    EXPECT_EQ(g().peek16(attributes + 4), 2u);
    EXPECT_EQ(g().peek_f32(attributes + 8), 32.0f);
    EXPECT_EQ(g().peek_f32(attributes + 12), 64.0f);
    const uint32_t snippets = g().peek32(loads + 4);
    EXPECT_EQ(g().peek16(snippets + 4), 36u);
    EXPECT_EQ(g().peek16(snippets + 6), 50u);
    EXPECT_EQ(g().peek32(g().peek32(snippets)), 0x10006414u);
    EXPECT_EQ(g().peek32(g().peek32(snippets) + 4 * 35), 5u);
    // The texel-load snippet's eighteen register writes, in order.
    const uint32_t texel_load[18][2] = {
        {0x6414, 0},    {0x643c, 0x1a70}, {0x6408, 0x2920}, {0x642c, 0x03ff03ff}, {0x640c, 0x4900},
        {0x6404, 0x100}, {0x6414, 0},     {0x6428, 0x20},   {0x6424, 0x17d790},   {0x0014, 1},
        {0x642c, 0x200000}, {0x6410, 0x28019}, {0x800c, 0}, {0x9008, 0x60},      {0x8058, 0},
        {0x8064, 2},    {0x8070, 0x10},   {0x8040, 5}};
    for (uint32_t i = 0; i < 18; ++i) {
        EXPECT_EQ(g().peek32(g().peek32(snippets) + 8 * i), 0x10000000u | texel_load[i][0]) << i;
        EXPECT_EQ(g().peek32(g().peek32(snippets) + 8 * i + 4), texel_load[i][1]) << i;
    }
    EXPECT_EQ(g().peek16(snippets + 12), 2u);
    EXPECT_EQ(g().peek16(snippets + 14), 5u) << "room for the texture registers' five words";
    EXPECT_EQ(g().peek32(g().peek32(snippets + 8)), 0x10006424u);

    // A pool below two marks is raised to two.
    allocations.clear();
    call(kInitSkids, {1});
    EXPECT_EQ(allocations[0], 72u);
    EXPECT_EQ(list(kFree).size(), 2u);
}

// Zone memory an earlier race used: the snippet records are cleared before
// their words are allocated, so no stale words are given back first.
TEST_F(Skids, SnippetRecordsFromAUsedZoneAreClearedFirst) {
    for (uint32_t a = 0x2000000; a < 0x2040000; a += 4) g().poke32(a, 0x01000100u);
    bed.fake(tessel::game::libs::kFreeDebug);
    call(kInitSkids, {3});
    EXPECT_TRUE(bed.calls_to(tessel::game::libs::kFreeDebug).empty());
    const uint32_t loads = g().peek32(g().peek32(kTexture) + 4);
    EXPECT_EQ(g().peek16(g().peek32(loads + 8) + 6), 6u);  // the attributes' six words
    EXPECT_EQ(g().peek16(g().peek32(loads + 4) + 6), 50u);
    EXPECT_EQ(g().peek32(loads + 0), 0u);  // the loads' first word, not the zone's stale one
}

TEST_F(Skids, AMarkGrowsByOneCrossSectionAFrame) {
    call(kInitSkids, {4});
    // Every free mark's index list holds stale words: a new mark writes
    // its whole first strip.
    for (uint32_t f : list(kFree))
        for (uint32_t i = 0; i < 5; ++i) g().poke16(g().peek32(geom(f) + 36) + 2 * i, 0x7777);
    skid(kWheel, 10, 5, 700, 1, 2.0f);
    const uint32_t m = g().peek32(kWheel);
    EXPECT_EQ(list(kActive), (std::vector<uint32_t>{m}));
    EXPECT_EQ(g().peek32(m + 28), 700u);
    EXPECT_EQ(count(m), 2u);
    EXPECT_EQ(indices(m, 5), (std::vector<uint32_t>{0, 1, 0, 0x3800, 0xffff}));
    // Side (1, 0, 0) at (10, 0, 5): left (10 - K, 0, 5), right (10 + K, 0, 5);
    // the colour the surface's entry times the scale.
    EXPECT_EQ(vertex(m, 0, 0), 9.75f);
    EXPECT_EQ(vertex(m, 1, 0), 10.25f);
    EXPECT_EQ(vertex(m, 1, 2), 5.0f);
    EXPECT_EQ(vertex(m, 0, 3), 2.0f * 0.2f);
    EXPECT_EQ(vertex(m, 1, 5), 2.0f * (0.1f * 3.0f * 2.0f));
    const float box[6] = {9.75f, 0, 5, 0.5f, 0, 0};
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek_f32(geom(m) + 4 * k), box[k]) << k;

    skid(kWheel, 10, 7, 701);
    EXPECT_EQ(count(m), 4u);
    EXPECT_EQ(indices(m, 6), (std::vector<uint32_t>{0, 1, 2, 3, 0xb800, 0xffff}));
    skid(kWheel, 8, 4, 702);
    EXPECT_EQ(indices(m, 8), (std::vector<uint32_t>{0, 1, 2, 3, 0x8004, 5, 0xb800, 0xffff}));
    EXPECT_EQ(g().peek32(m + 28), 700u);
    // The box covers every point: x 7.75..10.25, z 4..7.
    const float grown[6] = {7.75f, 0, 4, 2.5f, 0, 3};
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek_f32(geom(m) + 4 * k), grown[k]) << k;
}

// The first box takes, on each axis, the lower of the two points as its
// origin: here left on x and y, right on z.
TEST_F(Skids, TheFirstBoxStartsAtTheLowerPointOnEachAxis) {
    call(kInitSkids, {4});
    g().poke_f32(side + 4, 2.0f);
    g().poke_f32(side + 8, -4.0f);
    skid(kWheel, 10, 5, 700);  // left (9.75, -0.5, 6), right (10.25, 0.5, 4)
    const uint32_t m = g().peek32(kWheel);
    const float box[6] = {9.75f, -0.5f, 4, 0.5f, 1, 2};
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek_f32(geom(m) + 4 * k), box[k]) << k;
}

// A point only equal to the box's origin or to its far edge leaves it as
// it is: a -0.0 origin is not turned into +0.0 by a point at +0.0, and an
// extent too small to move the edge off the origin's float is kept.
TEST_F(Skids, APointOnTheBoxEdgesLeavesTheBox) {
    call(kInitSkids, {4});
    skid(kWheel, 10, 5, 700);
    const uint32_t m = g().peek32(kWheel);
    g().poke32(geom(m) + 4, 0x80000000u);
    g().poke_f32(geom(m) + 20, 0x1p-24f);  // 5 + 2^-24 is 5 as a float
    skid(kWheel, 10, 5, 701);
    EXPECT_EQ(g().peek32(geom(m) + 4), 0x80000000u);
    EXPECT_EQ(g().peek32(geom(m) + 16), 0u);
    EXPECT_EQ(g().peek_f32(geom(m) + 20), 0x1p-24f);
    const float box[3] = {9.75f, 0, 5};
    for (uint32_t k : {0u, 2u}) EXPECT_EQ(g().peek_f32(geom(m) + 4 * k), box[k]) << k;
}

TEST_F(Skids, AFullMarkIsContinuedFromItsLastCrossSection) {
    call(kInitSkids, {4});
    for (uint32_t f = 0; f < 20; ++f) skid(kWheel, 0, static_cast<float>(f), 500 + f);
    const uint32_t full = g().peek32(kWheel);
    ASSERT_EQ(count(full), 40u);
    const uint32_t index_list = g().peek32(geom(full) + 36);
    std::vector<uint8_t> before(g().mem() + g().peek32(geom(full) + 24), g().mem() + g().peek32(geom(full) + 24) + 960);
    skid(kWheel, 0, 20, 520, 2);
    const uint32_t next = g().peek32(kWheel);
    EXPECT_NE(next, full);
    EXPECT_EQ(count(full), 40u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), g().mem() + g().peek32(geom(full) + 24)));
    EXPECT_EQ(g().peek16(index_list + 2 * 41), 0xffffu);  // the full list's end stays put
    EXPECT_EQ(count(next), 4u);
    EXPECT_EQ(g().peek32(next + 28), 500u);  // the continued mark's tick
    EXPECT_EQ(vertex(next, 0, 2), 19.0f);    // vertices 38 and 39 of the full mark
    EXPECT_EQ(vertex(next, 1, 2), 19.0f);
    EXPECT_EQ(vertex(next, 2, 2), 20.0f);
    EXPECT_EQ(vertex(next, 0, 3), 0.3f);     // the current colour
    EXPECT_EQ(list(kActive), (std::vector<uint32_t>{next, full}));
}

TEST_F(Skids, AnEmptyPoolReusesTheOldestMark) {
    call(kInitSkids, {3});
    const uint32_t words[3] = {0x3f0010, 0x3f0014, 0x3f0018};
    for (uint32_t i = 0; i < 3; ++i) skid(words[i], 0, 0, 10 + i);
    const auto before = list(kActive);  // newest first: C, B, A
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(g().peek32(kFree), 0u);
    skid(kWheel2, 0, 0, 20);
    EXPECT_EQ(g().peek32(kWheel2), before[2]);
    EXPECT_EQ(list(kActive), (std::vector<uint32_t>{before[2], before[0], before[1]}));
    EXPECT_EQ(count(before[2]), 2u);
    EXPECT_EQ(g().peek32(before[2] + 28), 20u);
}

TEST_F(Skids, TheReplayCullReturnsTheNewestRun) {
    call(kInitSkids, {6});
    const uint32_t ticks[5] = {10, 30, 20, 40, 50};  // begun in this order; the list is newest first
    for (uint32_t i = 0; i < 5; ++i) skid(0x3f0020 + 4 * i, 0, 0, ticks[i]);
    const auto active = list(kActive);  // ticks 50, 40, 20, 30, 10
    const auto free_before = list(kFree);

    call(kCullSkids, {60});  // later than every mark: nothing moves
    EXPECT_EQ(list(kActive), active);

    call(kCullSkids, {50});  // the head (equal) and the next while larger: 50 only (40 is not)
    EXPECT_EQ(list(kActive), (std::vector<uint32_t>(active.begin() + 1, active.end())));
    call(kCullSkids, {15});  // 40 and 20 (larger), then 30 ... stops at the first that stays (none larger? 30 > 15)
    EXPECT_EQ(list(kActive), (std::vector<uint32_t>{active[4]}));
    std::vector<uint32_t> want{active[1], active[2], active[3], active[0]};
    want.insert(want.end(), free_before.begin(), free_before.end());
    EXPECT_EQ(list(kFree), want);
    // Free and active together always hold the pool.
    EXPECT_EQ(list(kFree).size() + list(kActive).size(), 6u);
}

// Pool sizes the zone cannot hold: a size whose bytes wrap takes the
// default pool, a pool the zone refuses makes no marks, and a zone that runs
// out midway ends the pool at the last whole mark. Nothing is written
// outside the zone and the pool's words, the pool's set-up makes a bounded
// number of allocations, and two skidding wheels take the marks there are.
TEST_F(Skids, PoolsTheZoneCannotHoldWriteNothingElse) {
    // The allocations of a three-mark pool; its last six are the second
    // and third marks' blocks.
    call(kInitSkids, {3});
    const uint32_t three_marks = zone.count;
    struct Case {
        const char* what;
        uint32_t size, fail_at, marks;
    } cases[] = {{"a size whose bytes wrap", 0x071c71c8, 0, 100},
                 {"a pool beyond the zone", 0x07000000, 0, 0},
                 {"no geometry for the second mark", 3, three_marks - 5, 1},
                 {"no room for the second mark", 3, three_marks - 4, 1},
                 {"no indices for the second mark", 3, three_marks - 3, 1},
                 {"three marks", 3, 0, 3}};
    constexpr uint32_t kZoneBase = 0x2000000, kZoneEnd = 0x2400000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zone.restart(kZoneBase);
        zone.count = 0;
        zone.fail_at = c.fail_at;
        allocations.clear();
        bed.fake(scenetest::kMemAlloc, bounded_steps(400, [this](PPCContext* p) {
                     allocations.push_back(p->r[3]);
                     p->r[3] = zone.alloc(p->r[3]);
                 }));
        g().poke32(kWheel, 0);
        g().poke32(kWheel2, 0);
        // Low memory holding a word of its own: an empty active list is
        // told by its own word, never through a link read from 0.
        g().poke32(4, point);
        GuestSnapshot before(g(), {0, 0x4000000});
        bed.ctx()->r[3] = c.size;
        last = bed.run(kInitSkids);
        ASSERT_FALSE(last.exited) << "more than 400 allocations";
        EXPECT_EQ(list(kFree).size(), c.marks);
        EXPECT_EQ(allocations[0], 36 * (c.marks == 100 ? 100 : c.size));
        skid(kWheel, 0, 0, 10);
        skid(kWheel2, 0, 0, 11);
        EXPECT_EQ(g().peek32(kWheel) != 0, c.marks >= 1);
        EXPECT_EQ(g().peek32(kWheel2) != 0, c.marks >= 2);
        EXPECT_EQ(before.changed_outside({{kZoneBase, kZoneEnd},
                                          {kActive, kFree + 4},
                                          {kPool, kPool + 16},
                                          {kWheel, kWheel2 + 4},
                                          {side, point + 12},  // the ground points poked for the wheels
                                          kStackRange}),
                  "");
    }
}

// Each pool the zone cannot hold is reported with its size, why and the
// marks made; the eighth line says further reports are suppressed and a
// ninth never comes. The lines are counted per process, so the calls run in
// a fresh one.
TEST_F(Skids, PoolLinesSayWhyUpToTheCap) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        call(kInitSkids, {3});
        const uint32_t three_marks = zone.count;
        auto pool = [this](uint32_t size, uint32_t fail_at) {
            zone.restart(0x2000000);
            zone.count = 0;
            zone.fail_at = fail_at;
            call(kInitSkids, {size});
        };
        testing::internal::CaptureStderr();
        pool(0x071c71c8, 0);
        pool(0x071c71c7, 0);  // the most the size word holds: the zone refuses it
        pool(3, three_marks - 4);
        pool(3, 0);
        for (int i = 0; i < 6; ++i) pool(0x071c71c8, 0);
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[scene]");
        const std::string wrap = "[scene] skid pool of 119304648 marks: too many for the zone, the default size taken, 100 marks made";
        const std::vector<std::string> want = {wrap,
                                               "[scene] skid pool of 119304647 marks: no memory, 0 marks made",
                                               "[scene] skid pool of 3 marks: no memory, 1 marks made",
                                               wrap,
                                               wrap,
                                               wrap,
                                               wrap,
                                               wrap + " (further reports suppressed)"};
        CHECK_THAT(c, lines == want);
    });
}

}  // namespace
