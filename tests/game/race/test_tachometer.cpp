/*
 * Draws single tachometer fill segments through four guest functions and compares the words they
 * append to a fake graphics list with values worked out by hand. The test plants the vertex tables
 * and float constants in guest memory, replaces the reservation call and the tangent, then passes
 * each needle value in f1. Every segment is a header and three vertices of four floats, 13 words
 * in all, and the list keeps growing from case to case.
 */
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

// Each fill segment: its 13 words after the reservation: the header, V0,
// the fixed vertex and the moving one from the tangent's offset.
TEST(Tachometer, SegmentWords) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    constexpr uint32_t kGState = 0x390000, kList = 0x391000;
    g.poke32(0x184cf4, rc::kGameRecord);
    g.poke32(rc::kGameRecord, kGState);
    FakeGState gs(g, kGState, kList);
    // Six x, y pairs are followed directly by six u, v pairs: 0x17bed4 + 48 = 0x17bf04. Each entry
    // has its own values, so a wrong index changes the output.
    for (uint32_t k = 0; k < 6; ++k) {
        g.poke_f32(0x17bed4 + 8 * k, 100.0f + k);
        g.poke_f32(0x17bed4 + 8 * k + 4, 200.0f + k);
        g.poke_f32(0x17bf04 + 8 * k, 0.1f * k);
        g.poke_f32(0x17bf04 + 8 * k + 4, 0.2f * k);
    }
    const std::pair<uint32_t, float> floats[] = {{0x11aaf0, 50.0f}, {0x11aafc, 100.0f}, {0x11ab00, 2.0f},
                                                  {0x11ab04, 3.0f},  {0x11ab08, 40.0f},  {0x11ab0c, 5.0f},
                                                  {0x11ab10, 60.0f}, {0x11ab14, 7.0f}};
    for (const auto& [a, v] : floats) g.poke_f32(a, v);
    uint32_t reserved_at = 0;
    // Notes the list's write position at the moment of the reservation, before the segment's words
    // are written.
    bed.fake(0x11b4fc, [&](PPCContext* c) {
        EXPECT_EQ(c->r[4], 13u);
        reserved_at = g.peek32(kGState + 8);
    });
    // A linear tangent keeps the offsets at round numbers, which the exact comparison below relies
    // on.
    bed.fake(0x172c7c, [](PPCContext* c) { c->f[1] = c->f[1] * 10.0f; });  // a stand-in tangent: 10 x
    // Compares floats by their bits, with no tolerance.
    auto f = [](float v) { return std::bit_cast<uint32_t>(v); };
    // The moving vertex slides along one axis and takes its other coordinate from table entry
    // fixed + 1. With fixed 1, x is 102 and y is 40 - 15 = 25; with fixed 2, y is 203 and x is 60
    // - 10 = 50. The same d shifts the texture coordinate on the sliding axis, so v is 5 - 15 =
    // -10 in the first case.
    struct Case {
        uint32_t fn;
        float value;
        uint32_t fixed;
        float mx, my, mu, mv;
    } cases[] = {
        // t = 0.25, angle 0.5, tan 5: d = 3 x 5 = 15
        {0x114a24, 25.0f, 1, 102.0f, 40.0f - 15.0f, 0.2f, 5.0f - 15.0f},
        // t = (50 - 40) / 100 = 0.1, angle 0.2, tan 2: d = 5 x 2 = 10
        {0x114c10, 40.0f, 2, 60.0f - 10.0f, 203.0f, 3.0f - 10.0f, 0.2f * 3},
        // t = (60 - 50) / 100 = 0.1: d = 10
        {0x114e08, 60.0f, 3, 60.0f + 10.0f, 204.0f, 3.0f + 10.0f, 0.2f * 4},
        // t = (100 - 100) / 100 = 0: d = 0
        {0x115000, 100.0f, 4, 105.0f, 40.0f, 0.5f, 5.0f},
        // t = (100 - 75) / 100 = 0.25, tan 5: d = 7 x 5 = 35
        {0x115000, 75.0f, 4, 105.0f, 40.0f - 35.0f, 0.5f, 5.0f - 35.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fn);
        const size_t before = gs.words().size();
        bed.ctx()->f[1] = c.value;
        const RunResult r = bed.run(c.fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        const std::vector<uint32_t> all = gs.words();
        ASSERT_EQ(all.size(), before + 13);
        // The reservation must come while the pointer is still at the segment's first word; each
        // case starts 52 bytes after the one before.
        EXPECT_EQ(reserved_at, kList + 4 * before);
        const std::vector<uint32_t> want = {0x200a0002u,
                                            f(100.0f), f(200.0f), f(0.0f), f(0.0f),
                                            f(100.0f + c.fixed), f(200.0f + c.fixed), f(0.1f * c.fixed), f(0.2f * c.fixed),
                                            f(c.mx), f(c.my), f(c.mu), f(c.mv)};
        EXPECT_EQ(std::vector<uint32_t>(all.begin() + static_cast<long>(before), all.end()), want);
    }
}
