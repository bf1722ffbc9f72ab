// M_PreLight: lighting baked into a pod's vertex data equals what the
// dynamically lit pair stores for the same pod, and draws the same words;
// only the destination's colour words change.
#include <map>

#include "tests/game/draw_lit/lit_fixture.h"
#include "tests/game/draw_prelit/pass_model.h"
#include "support/isolated_scenario.h"
#include "tests/graphics/clt/test_diag_child.h"

using namespace draw3dtest;
using namespace littest;

namespace {

constexpr uint32_t kPreLight = 0x15e568, kSetupPreLit = 0x101034;
constexpr uint32_t kDir = 0x15180c, kDirSpecTex = 0x151b54, kPoint = 0x152128;

// A light of the chain that keeps the registers it is entered with (its
// set-up, the fixture's, appended its block word) and branches on to the
// next element as every light routine does.
std::vector<PPCContext> g_light_entries;
uint64_t capture_light(PPCContext* ctx) {
    g_light_entries.push_back(*ctx);
    ctx->r[13] += 8;
    ctx->r[21] = rd32(ctx, ctx->r[13]);
    ctx->lr = ctx->r[21];
    recomp_tail_call(ctx, ctx->r[21]);
    return 0;
}

class MercPreLight : public MercLitPod {
protected:
    void SetUp() override {
        MercLitPod::SetUp();
        dir = b.floats({0.6f, -0.8f, 0.0f, 400.0f, 120.0f, 40.0f, 0, 0});
        point = b.floats({1.1f, 0.4f, 2.9f, 50.0f, 4.5f, 0.9f, 0.8f, 0.7f});
    }

    // A lit pod of n vertices with varied normals and these lights.
    uint32_t pod(uint32_t n, const std::vector<std::pair<uint32_t, uint32_t>>& lights) {
        std::vector<std::array<float, 3>> v;
        for (uint32_t i = 0; i < n; ++i) v.push_back({100.0f * (i % 2), 100.0f * (i / 2), 10.0f + i});
        const uint32_t p = lit_pod(v, {0x0000, 0x0001, 0x0002, 0x0003, 0x3800, 0xffff}, false, 0x2000 | 0x8);
        const uint32_t va = vertices(p);
        for (uint32_t i = 0; i < n; ++i) {
            const float nx = 0.1f * static_cast<float>(i) - 0.3f, ny = 0.9f, nz = 0.2f;
            g().poke_f32(va + 24 * i + 12, nx);
            g().poke_f32(va + 24 * i + 16, ny);
            g().poke_f32(va + 24 * i + 20, nz);
        }
        g().poke32(p + 24, b.light_list(lights));
        return p;
    }
    uint32_t vertices(uint32_t p) { return g().peek32(g().peek32(p + 16) + 24); }

    void prelight(uint32_t a, uint32_t dest) {
        bed.call(kPreLight, {a, dest, mc});
        EXPECT_TRUE(bed.last().abi_kept) << bed.last().abi_diff;
    }

    // Every word from `from` for `words` words.
    std::vector<uint32_t> snapshot(uint32_t from, uint32_t words) {
        std::vector<uint32_t> r;
        for (uint32_t i = 0; i < words; ++i) r.push_back(g().peek32(from + 4 * i));
        return r;
    }

    uint32_t dir = 0, point = 0;
};

// No pod: the pass returns at once with the registers it saved, and
// condition field 0 holds the compare of pod A with 0 (SO from XER).
TEST_F(MercPreLight, NoPodReturnsAtOnce) {
    const auto before = snapshot(mc, 401);
    bed.ctx()->cr = 0xc0000000u;
    bed.ctx()->xer = 0x80000000u;
    bed.ctx()->r[0] = 0x5a5a5a5au;
    prelight(0, 0);
    // The pass leaves through its caller's return address (the bed's).
    EXPECT_EQ(bed.ctx()->lr, 0x0ffffff0u);
    EXPECT_EQ(snapshot(mc, 401), before) << "nothing of the context is touched";
    EXPECT_EQ(bed.ctx()->cr, 0x30000000u);
}

// Dir and Point lights: the baked colours equal, bit for bit, the colours
// the lit pair stores (limited to the ceiling), an odd last vertex keeps
// its normal, and the baked pod drawn pre-lit writes the lit pod's words.
TEST_F(MercPreLight, BakedColoursAreTheLiveOnes) {
    const uint32_t p = pod(5, {{kDir, dir}, {kPoint, point}});
    EXPECT_EQ(draw({p}), 2u);
    const W live = walk_words(false);
    std::vector<uint32_t> stored;
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t i = 0; i < 3; ++i) stored.push_back(g().peek32(kVertexBuffer + 44 * k + 12 + 4 * i));
    bool above = false;
    for (uint32_t w : stored) above |= tessel::f32_from_bits(w) == 255.0f;
    EXPECT_TRUE(above) << "some channel reaches the ceiling";
    const uint32_t va = vertices(p);
    const auto last_vertex = snapshot(va + 24 * 4, 6);

    prelight(p, p);
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(g().peek32(va + 24 * k + 12 + 4 * i), stored[3 * k + i]) << k;
    EXPECT_EQ(snapshot(va + 24 * 4, 6), last_vertex) << "the odd vertex is in no pair";

    // Drawn as a pre-lit pod: the baked colours, no live lights.
    g().poke32(p + 8, kSetupPreLit);
    g().poke32(p + 24, no_lights);
    g().poke32(kGs + 8, kList);
    EXPECT_EQ(draw({p}), 2u);
    EXPECT_EQ(g().peek32(mc + 304), 0x159734u);
    EXPECT_EQ(walk_words(false), live);
}

// The chain is entered, pair by pair, with the pair's projected values in
// the registers the lights read them from: z' of both vertices, x' of both,
// y' and w of the second, w of the first and the snapped y of the second,
// and the rotation rows m10..m22 of the pod's model-to-projection words.
// Condition fields 1 to 7 hold pod A's flags and field 0 the list walk's
// last compare (SO from XER): a terminator of 4 ends the list as 0 does,
// on an equal compare and with XER's carry set; 3 and 0 on a lower one with the
// carry clear. The rest of XER is left alone. The light's set-up spoils
// the floating-point registers a set-up may change, so nothing reaches the
// chain from before it.
TEST_F(MercPreLight, ChainEntryHoldsThePairProjected) {
    bed.add_row(kLight1, capture_light);
    bed.fake(kLight1 - 4, [this](PPCContext* c) {
        c->r[14] += 4;
        g().poke32(c->r[14], c->r[16]);
        for (int i = 0; i < 32; ++i)
            if (i < 12 || i > 20) c->f[i] = 1234.5f;
    });
    Matrix m;
    m.m = {1.5f, 0.25f, 0.1f, -0.3f, 2.0f, 0.2f, 0.4f, -0.1f, 1.0f, 3.0f, -2.0f, 0.5f};
    const struct {
        uint32_t end, cr0, xer;
    } ends[] = {{4, 0x3, 0xa0000046u}, {3, 0x9, 0x80000046u}, {0, 0x9, 0x80000046u}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.end);
        g_light_entries.clear();
        const uint32_t p = pod(5, {{kLight1, 0xb10c1}, {kDir, dir}});
        g().poke32(g().peek32(p + 24) + 16, e.end);
        g().poke32(p + 20, b.matrix(m));
        const uint32_t va = vertices(p);
        bed.ctx()->xer = 0x80000046u;  // only the carry bit changes
        prelight(p, p);
        ASSERT_EQ(g_light_entries.size(), 2u);
        float mat[12];
        for (uint32_t i = 0; i < 12; ++i) mat[i] = g().peek_f32(mc + 324 + 4 * i);
        EXPECT_NE(mat[4], 1.0f) << "the pod's own rotation reaches the words";
        const float eps = g().peek_f32(mc + 32), k = g().peek_f32(mc + 56), snap = g().peek_f32(mc + 72);
        auto same = [](float got, float want) { return tessel::testbed::same_float(got, want); };
        for (uint32_t pair = 0; pair < 2; ++pair) {
            SCOPED_TRACE(pair);
            const PPCContext& c = g_light_entries[pair];
            prelittest::PassRef v[2];
            for (uint32_t i = 0; i < 2; ++i) {
                const uint32_t at = va + 48 * pair + 24 * i;
                v[i] = prelittest::pass_ref(mat, eps, k, snap,
                                            {g().peek_f32(at), g().peek_f32(at + 4), g().peek_f32(at + 8)});
            }
            const std::pair<int, float> want[] = {{18, v[0].z}, {25, v[1].z}, {2, v[0].x},  {11, v[1].x},
                                                  {9, v[1].y},  {1, v[0].w},  {10, v[1].w}, {29, v[1].sy}};
            for (auto [reg, value] : want)
                EXPECT_TRUE(same(c.f[reg], value)) << "f" << reg << " " << c.f[reg] << " vs " << value;
            for (int i = 0; i < 6; ++i) EXPECT_TRUE(same(c.f[3 + i], mat[3 + i])) << "f" << 3 + i;
            EXPECT_EQ(c.r[13], mc + 508);
            EXPECT_EQ(c.lr, kLight1) << "entered with LR at the light it branches to";
            EXPECT_EQ(g().peek32(c.r[13] + 4), 0xb10c1u) << "the set-up's block word";
            EXPECT_EQ(c.cr, (g().peek32(p) & 0x0fffffffu) | e.cr0 << 28) << std::hex << c.cr;
            EXPECT_EQ(c.xer, e.xer) << std::hex << c.xer;
            EXPECT_EQ(c.r[20], va + 48 * pair);
            EXPECT_EQ(c.ctr, 2u - pair);
        }
        // The Dir light after it still lit the pairs.
        EXPECT_NE(g().peek32(va + 12), tessel::bits_from_f32(-0.3f));
    }
}

// Source and destination apart, two pods in each list, a hook on the first
// source and a DirSpecTex light (whose set-up writes list words): only the
// destinations' colour words change; the sources, the pod records and the
// geometry records keep every byte.
TEST_F(MercPreLight, OnlyTheDestinationColourWordsChange) {
    uint32_t hooks = 0;
    bed.fake(kCallbackStub, [&](PPCContext*) { ++hooks; });
    const uint32_t a1 = pod(4, {{kDirSpecTex, dir}, {kDir, dir}}), a2 = pod(2, {{kPoint, point}});
    const uint32_t b1 = pod(4, {}), b2 = pod(2, {});
    g().poke32(a1, g().peek32(a1) | 0x8000);
    b.link({a1, a2});
    b.link({b1, b2});
    std::map<uint32_t, std::vector<uint32_t>> before;
    for (uint32_t p : {a1, a2, b1, b2}) {
        before[p] = snapshot(p, 9);
        before[g().peek32(p + 16)] = snapshot(g().peek32(p + 16), 11);
        before[vertices(p)] = snapshot(vertices(p), 6 * 4 + 12);
    }
    prelight(a1, b1);
    EXPECT_EQ(hooks, 1u);
    for (const auto& [addr, words] : before) {
        const auto now = snapshot(addr, static_cast<uint32_t>(words.size()));
        const bool dest = addr == vertices(b1) || addr == vertices(b2);
        for (size_t i = 0; i < words.size(); ++i) {
            const bool colour = dest && i < 24 && (i % 6) >= 3 && (addr == vertices(b1) || i < 12);
            if (colour)
                EXPECT_NE(now[i], words[i]) << std::hex << addr << " " << i;
            else
                EXPECT_EQ(now[i], words[i]) << std::hex << addr << " " << i;
        }
    }
}

// A textured pod whose baked colours all equal the ambient colour draws,
// pre-lit, the words the lit pair writes for it with no lights: strips,
// the texture switch and a clipped polygon alike.
TEST_F(MercPreLight, AmbientBakedPodDrawsAsTheUnlitOne) {
    const std::vector<std::array<float, 3>> v = {{0, 0, 10},     {1000, 0, 10},   {0, 1000, 10},    {1000, 1000, 10},
                                                 {100, 100, 10}, {1000, 100, 10}, {100, 200, 0.5f}, {0, 0, 10}};
    const uint32_t p = lit_pod(v, {0x0800, 0x0000, 0x0001, 0x0002, 0x8003, 0x3804, 0x0000, 0x0005, 0x0006, 0xb800,
                                   0xffff},
                               true, 0x2000 | 0x2);
    EXPECT_EQ(draw({p}), 2u + 2 * 65536);
    const W lit = walk_words(true);
    const uint32_t va = vertices(p);
    for (uint32_t i = 0; i < v.size(); ++i)
        for (uint32_t k = 0; k < 3; ++k) g().poke32(va + 24 * i + 12 + 4 * k, g().peek32(material + 4 * k));
    g().poke32(p + 8, 0x1011c8);  // M_SetupPreLitTex
    g().poke32(kGs + 8, kList);
    EXPECT_EQ(draw({p}), 2u + 2 * 65536);
    EXPECT_EQ(g().peek32(mc + 304), 0x15a734u);
    EXPECT_EQ(walk_words(true), lit);
}

// 10,000 pairs through four lights, two pods, on a 64 KB host stack: the
// continuation moves on by tail transfers.
TEST_F(MercPreLight, LongPodsOnASmallStack) {
    const uint32_t n = 20000;
    const uint32_t va = b.alloc(24 * n);
    for (uint32_t i = 0; i < n; ++i) {
        const float v[6] = {float(i % 100), float(i / 100), 10, 0, 1, 0};
        for (uint32_t k = 0; k < 6; ++k) g().poke_f32(va + 24 * i + 4 * k, v[k]);
    }
    const uint32_t first = pod(2, std::vector<std::pair<uint32_t, uint32_t>>(4, {kDir, dir}));
    const uint32_t second = pod(2, {{kDir, dir}});
    g().poke32(g().peek32(first + 16) + 24, va);
    g().poke16(g().peek32(first + 16) + 32, static_cast<uint16_t>(n & 0xfffe));
    b.link({first, second});
    bed.sync();
    bed.ctx()->r[3] = first;
    bed.ctx()->r[4] = first;
    bed.ctx()->r[5] = mc;
    RunResult r;
    ASSERT_TRUE(run_on_small_stack([&] { r = bed.run(kPreLight); }));
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(g().peek32(va + 24 * (n - 1) + 12), g().peek32(va + 12)) << "the last pair was lit like the first";
    EXPECT_NE(g().peek_f32(va + 12), 0.0f);
    EXPECT_NE(g().peek_f32(vertices(second) + 12), -0.3f) << "the second pod was lit";
}

// A pod of one vertex is left as it is; the next pod is still lit, and a
// short last pod ends the pass.
TEST_F(MercPreLight, ShortPodLeftUnlit) {
    const uint32_t one = pod(1, {{kDir, dir}}), two = pod(2, {{kDir, dir}});
    b.link({one, two});
    const auto one_words = snapshot(vertices(one), 12), two_words = snapshot(vertices(two), 12);
    prelight(one, one);
    EXPECT_EQ(snapshot(vertices(one), 12), one_words);
    EXPECT_NE(snapshot(vertices(two), 12), two_words);

    const uint32_t lit = pod(2, {{kDir, dir}}), last = pod(1, {{kDir, dir}});
    b.link({lit, last});
    const auto lit_words = snapshot(vertices(lit), 12), last_words = snapshot(vertices(last), 12);
    prelight(lit, lit);
    EXPECT_NE(snapshot(vertices(lit), 12), lit_words);
    EXPECT_EQ(snapshot(vertices(last), 12), last_words);
}

// A light list that never ends: after the most lights a list may hold the
// chain is closed, with a line saying so, and the pass still returns; a
// list of the most lights allowed and its end says nothing of the kind. The
// lines are capped per process, so the pass runs in a fresh one.
TEST_F(MercPreLight, AnEndlessLightListIsClosedWithALine) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        const std::vector<std::pair<uint32_t, uint32_t>> endless(tessel::game::merc::kMaxLights + 4, {kDir, dir});
        const uint32_t p = pod(2, endless);
        b.link({p});
        testing::internal::CaptureStderr();
        prelight(p, p);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, err.find("light list has no end, chain closed") != std::string::npos);
        // The first light past the room.
        CHECK_THAT(c, err.find("light chain full, light 0x15180c dropped") != std::string::npos);

        // Exactly the most lights a list may hold, then its end: a list with an end.
        const std::vector<std::pair<uint32_t, uint32_t>> longest(tessel::game::merc::kMaxLights, {kDir, dir});
        const uint32_t q = pod(2, longest);
        b.link({q});
        testing::internal::CaptureStderr();
        prelight(q, q);
        CHECK_THAT(c, testing::internal::GetCapturedStderr().find("has no end") == std::string::npos);
    });
}

// Each pod left unlit says so in one line; after sixteen lines the last
// says further ones are suppressed, and none follow. The lines are counted
// per process, so the passes run in a fresh one.
TEST_F(MercPreLight, ShortPodLinesStopAtTheCap) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        const uint32_t one = pod(1, {{kDir, dir}});
        b.link({one});
        testing::internal::CaptureStderr();
        for (int i = 0; i < 17; ++i) prelight(one, one);
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[merc]");
        char line[96];
        std::snprintf(line, sizeof line, "[merc] pre-light pod %#x: 1 vertices, pod left unlit", one);
        std::vector<std::string> want(15, line);
        want.push_back(std::string(line) + " (further reports suppressed)");
        CHECK_THAT(c, lines == want);
    });
}

}  // namespace
