// Every list check of every light return: a list that is full after each
// write flushes at each check point; the flush resumes at the check's own
// return point with the registers kept, and the lists joined hold the
// words of one unflushed list.
#include <random>
#include <set>

#include "runtime/guest_dispatch.h"
#include "tests/game/draw_lit/lit_fixture.h"

using namespace draw3dtest;
using namespace littest;

namespace {

struct Member {
    DrawPair pair;
    std::vector<uint32_t> resume;  // text offsets; empty: only their number is known
    size_t count;
};

class MercFlushSites : public PairBed {
protected:
    // A long walk over 30 vertices inside the view and two beyond its right
    // edge: strip and fan steps, fan-header and flip bits, restarts with a
    // texture command, triangles that go to the clipper.
    uint32_t walk_geometry() {
        std::mt19937 rng(7);
        auto any = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        std::vector<std::array<float, 6>> v;
        for (uint32_t i = 0; i < 32; ++i)
            v.push_back({i < 30 ? 100.0f + static_cast<float>(any(2000)) : 8000.0f, static_cast<float>(any(2000)), 10.0f,
                         1.0f, 2.0f, 3.0f});
        auto index = [&]() { return static_cast<uint16_t>(any(10) == 0 ? 30 + any(2) : any(30)); };
        std::vector<uint16_t> s = {static_cast<uint16_t>(0x0800 | index()), 0x0000, index(), index()};
        for (int i = 0; i < 160; ++i) {
            if (any(25) == 0) {
                s.push_back(static_cast<uint16_t>(0x3800 | index()));
                s.push_back(0x0000);
                s.push_back(index());
                s.push_back(index());
                continue;
            }
            s.push_back(static_cast<uint16_t>(index() | (any(2) ? 0x2000 : 0) | (any(2) ? 0x4000 : 0) |
                                              (any(2) ? 0x8000 : 0)));
        }
        s.push_back(0x3800);
        s.push_back(0xffff);
        return pair_geometry(v, s);
    }
};

TEST_F(MercFlushSites, EachCheckResumesAtItsOwnPoint) {
    const Member members[] = {
        {{"DynLit", 0x153568, 0x15374c, 0x1540e8, 44, false},
         {0x538fc, 0x53920, 0x53960, 0x53984, 0x539c4, 0x539e8, 0x53a28, 0x53a4c, 0x53a8c, 0x53ab0, 0x53af0, 0x53b14,
          0x53be0},
         13},
        {{"DynLitTex", 0x155568, 0x15574c, 0x156268, 44, true}, {}, 14},
        {{"DynLitTex_offset", 0x156568, 0x15674c, 0x157288, 44, true}, {}, 14},
        {{"DynLitTrans", 0x157568, 0x157754, 0x1581c4, 48, true},
         {0x5792c, 0x57950, 0x57990, 0x579b4, 0x579f4, 0x57a18, 0x57a58, 0x57a7c, 0x57abc, 0x57ae0, 0x57b20, 0x57b44,
          0x57c28},
         13},
        {{"DynLit_offset", 0x158568, 0x15874c, 0x159108, 44, false},
         {0x588fc, 0x58920, 0x58960, 0x58984, 0x589c4, 0x589e8, 0x58a28, 0x58a4c, 0x58a8c, 0x58ab0, 0x58af0, 0x58b14,
          0x58be0},
         13},
        {{"PreLit", 0x159568, 0x159734, 0x15a09c, 44, false},
         {0x598b0, 0x598d4, 0x59914, 0x59938, 0x59978, 0x5999c, 0x599dc, 0x59a00, 0x59a40, 0x59a64, 0x59aa4, 0x59ac8,
          0x59b94},
         13},
        {{"PreLitTex", 0x15a568, 0x15a734, 0x15b21c, 44, true},
         {0x5a880, 0x5a910, 0x5a934, 0x5a974, 0x5a998, 0x5a9d8, 0x5a9fc, 0x5aa3c, 0x5aa60, 0x5aaa0, 0x5aac4, 0x5ab04,
          0x5ab28, 0x5ac24},
         14},
        {{"PreLitTex_offset", 0x15b568, 0x15b734, 0x15c23c, 44, true},
         {0x5b880, 0x5b910, 0x5b934, 0x5b974, 0x5b998, 0x5b9d8, 0x5b9fc, 0x5ba3c, 0x5ba60, 0x5baa0, 0x5bac4, 0x5bb04,
          0x5bb28, 0x5bc24},
         14},
        {{"PreLitTrans", 0x15c568, 0x15c73c, 0x15d178, 48, true},
         {0x5c8e0, 0x5c904, 0x5c944, 0x5c968, 0x5c9a8, 0x5c9cc, 0x5ca0c, 0x5ca30, 0x5ca70, 0x5ca94, 0x5cad4, 0x5caf8,
          0x5cbdc},
         13},
        {{"PreLit_offset", 0x15d568, 0x15d734, 0x15e0bc, 44, false},
         {0x5d8b0, 0x5d8d4, 0x5d914, 0x5d938, 0x5d978, 0x5d99c, 0x5d9dc, 0x5da00, 0x5da40, 0x5da64, 0x5daa4, 0x5dac8,
          0x5db94},
         13},
    };
    g().poke_f32(mc + 1528, 2.0f);
    const uint32_t geo = walk_geometry();
    for (const Member& m : members) {
        SCOPED_TRACE(m.pair.name);
        // The flush tail seen from outside: its resume point, and the
        // registers the bridge keeps.
        std::set<uint32_t> resumed;
        bed.fake(m.pair.flush_tail, [&](PPCContext* c) {
            resumed.insert(c->lr);
            const PPCContext before = *c;
            c->r[3] = 0x15f568;
            recomp_lookup(0x15fe14)(c);
            EXPECT_EQ(c->lr, before.lr);
            EXPECT_EQ(c->cr, before.cr);
            for (uint32_t r : {4u, 5u})
                EXPECT_EQ(c->r[r], before.r[r]) << r;
            for (uint32_t r = 8; r < 32; ++r) EXPECT_EQ(c->r[r], before.r[r]) << r;
            for (uint32_t f = 0; f < 32; ++f) EXPECT_EQ(c->f[f], before.f[f]) << f;
            EXPECT_EQ(c->r[6] + 4, kList);
        });
        const W whole = run_pair(m.pair, geo, 0x8 | 0x2);
        const uint32_t count = bed.ctx()->r[15];
        ASSERT_TRUE(resumed.empty());
        ASSERT_GT(whole.size(), 600u);
        const W joined = run_pair(m.pair, geo, 0x8 | 0x2, {}, 0);
        EXPECT_EQ(joined, whole);
        EXPECT_EQ(bed.ctx()->r[15], count);
        EXPECT_EQ(resumed.size(), m.count);
        if (!m.resume.empty()) {
            EXPECT_EQ(resumed, std::set<uint32_t>(m.resume.begin(), m.resume.end()));
        }
        EXPECT_GT(count >> 16, 0u) << "polygons were clipped";
    }
}

}  // namespace
