// Material binding and properties, texture sets and box growth.
#include <stdexcept>
#include <tuple>

#include "scene_fixture.h"

namespace {
using namespace scenetest;

constexpr uint32_t kAssignProperty = 0x1230f8, kBBoxExtend = 0x125750, kAssignTexture = 0x123a60;
constexpr uint32_t kUpdateGroups = 0x1258f8, kUpdateSpecial = 0x125a60, kUpdateSpecialUndo = 0x125bb8;
constexpr uint32_t kUpdateLoadedPod = 0x107118, kUpdateLoadedPodUndo = 0x1072e0, kMPreLight = 0x15e568;
constexpr uint32_t kMerc = 0x3e1000;
constexpr uint32_t kNoLights = 0x17ce40;

// Set-up routines.
constexpr uint32_t kDynLit = 0x100000, kDynLitTex = 0x100194, kDynLitFog = 0x10032c, kDynLitFogTex = 0x100588,
                   kDynLitSpecTex = 0x1007e8, kDynLitEnv = 0x100a2c, kDynLitFogEnv = 0x100b90,
                   kPreLit = 0x101034, kPreLitTex = 0x1011c8, kPreLitFog = 0x101360, kPreLitFogTex = 0x1015bc,
                   kPreLitFogTrans = 0x10181c, kDynLitTrans = 0x101d54, kDynLitTransTex = 0x10203c,
                   kDynLitTransEnv = 0x102328, kPreLitTransTex = 0x102614, kDynLitFogTrans = 0x102900,
                   kPreLitTrans = 0x102e38, kDynLitSpecEnv = 0x100df0;

class Materials : public SceneTest {
protected:
    Materials() { g().poke32(kMercWord, kMerc); }

    // A track whose five chain words are distinct markers.
    uint32_t marked_track(uint32_t flags = 0) {
        const Track t = use_track({.flags = flags});
        for (uint32_t off : {48u, 52u, 56u, 60u, 64u}) g().poke32(t.data + off, 0x700000 + off);
        return t.data;
    }
    uint32_t material(uint32_t pod) { return g().peek32(pod + 8); }
    uint32_t lights(uint32_t pod) { return g().peek32(pod + 24); }
    void property(uint32_t grp, uint32_t p, uint32_t v = kMerc) { call(kAssignProperty, {grp, p, v}); }
    uint32_t one_pod(uint32_t mat) { return scene.group(1, {{scene.pods(1, mat), 1, 0}}); }
};

TEST_F(Materials, BindsEveryPodOnceInLevelThenPodOrder) {
    std::vector<uint32_t> bound;
    bed.fake(kUpdateLoadedPod, [&](PPCContext* c) {
        bound.push_back(c->r[3]);
        g().poke32(c->r[3] + 8, kDynLit);
    });
    const uint32_t a = scene.simple_group(1, {2, 1}, 3);
    const uint32_t b = scene.simple_group(1, {1}, 0);
    g().poke32(a + 4, b);
    call(kUpdateGroups, {a, 0});  // no track: binding only
    const std::vector<uint32_t> want{scene.pod_of(a, 0, 0), scene.pod_of(a, 0, 1), scene.pod_of(a, 1, 0),
                                     scene.pod_of(b, 0, 0)};
    EXPECT_EQ(bound, want);

    // Bound pods stay bound.
    bound.clear();
    call(kUpdateGroups, {a, 8});
    EXPECT_TRUE(bound.empty());
    // The special form binds each group it walks as well.
    const uint32_t s = scene.simple_group(1, {1, 1});
    call(kUpdateSpecial, {s});
    EXPECT_EQ(bound, (std::vector<uint32_t>{scene.pod_of(s, 0, 0), scene.pod_of(s, 1, 0)}));
    bound.clear();
    // The undo hands every pod back to the pipeline's undo.
    bed.fake(kUpdateLoadedPodUndo, [&](PPCContext* c) { bound.push_back(c->r[3]); });
    call(kUpdateSpecialUndo, {a});
    EXPECT_EQ(bound, want);
}

// A negative pod count binds no pod of that level; the other levels bind.
// Levels past the group's level count are left alone.
TEST_F(Materials, BindingSkipsALevelWithANegativePodCount) {
    std::vector<uint32_t> bound;
    bed.fake(kUpdateLoadedPod, [&](PPCContext* c) {
        if (bound.size() > 8) throw std::runtime_error("binding ran past the pod counts");
        bound.push_back(c->r[3]);
        g().poke32(c->r[3] + 8, kDynLit);
    });
    const uint32_t a = scene.simple_group(1, {2, 1});
    g().poke32(a + 28 + 4, 0xffffffffu);  // level 0: pod count -1
    call(kUpdateGroups, {a, 0});
    EXPECT_EQ(bound, std::vector<uint32_t>{scene.pod_of(a, 1, 0)});

    // Only the levels the group counts are bound.
    bound.clear();
    const uint32_t b = scene.simple_group(1, {1, 1});
    g().poke32(b + 24, 1);
    call(kUpdateGroups, {b, 0});
    EXPECT_EQ(bound, std::vector<uint32_t>{scene.pod_of(b, 0, 0)});
}

// Which properties a group of each type gets, by flags and fog.
TEST_F(Materials, TypePropertiesAndFog) {
    bed.fake(kUpdateLoadedPod);
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> applied;
    bed.fake(kAssignProperty, [&](PPCContext* c) { applied.emplace_back(c->r[3], c->r[4], c->r[5]); });
    struct Case {
        uint32_t flags;
        bool fog;
        uint32_t type;
        std::vector<uint32_t> properties;
        bool message;
    } cases[] = {
        {8, true, 3, {10, 6, 5}, false}, {8, true, 0, {}, false},     {8, true, 9, {5}, true},
        {8, false, 9, {}, true},         {8, true, 2, {6, 5}, false}, {8, true, 6, {6, 5}, false},
        {8, true, 7, {5}, false},        {8, true, 12, {}, false},    {0, true, 9, {5}, true},
        {0, true, 3, {}, false},         {0, true, 1, {}, false},     {8, true, 0x4101, {5}, false},
    };
    for (const Case& k : cases) {
        marked_track(k.fog ? 1 : 0);
        const uint32_t grp = scene.simple_group(k.type, {1});
        applied.clear();
        bed.clear_printed();
        call(kUpdateGroups, {grp, k.flags});
        std::vector<uint32_t> got;
        for (auto [gg, p, v] : applied) {
            EXPECT_EQ(gg, grp);
            EXPECT_EQ(v, kMerc);
            got.push_back(p);
        }
        EXPECT_EQ(got, k.properties) << "type " << k.type << " flags " << k.flags;
        EXPECT_EQ(bed.printed() == "type 9\n", k.message) << k.type;
    }
    // Without a track only the binding is done: no property, no message.
    g().poke32(kTrackDataWord, 0);
    for (uint32_t type : {9u, 3u}) {
        applied.clear();
        bed.clear_printed();
        call(kUpdateGroups, {scene.simple_group(type, {1}), 8});
        EXPECT_TRUE(applied.empty()) << type;
        EXPECT_EQ(bed.printed(), "") << type;
    }

    // The special form: track lights, pre-light, 11 for plain types; lights
    // only for 3 and 9; a message with the type otherwise; never fog.
    marked_track(1);
    for (auto [type, want] : {std::pair<uint32_t, std::vector<uint32_t>>{4, {6, 4, 11}}, {3, {6}}, {9, {6}}, {2, {}}}) {
        applied.clear();
        bed.clear_printed();
        call(kUpdateSpecial, {scene.simple_group(type, {1})});
        std::vector<uint32_t> got;
        for (auto [gg, p, v] : applied) got.push_back(p);
        EXPECT_EQ(got, want) << type;
        EXPECT_EQ(bed.printed(), type == 2 ? "type 2?\n" : "");
    }
}

TEST_F(Materials, MatrixAndLightChainReachEveryPod) {
    const uint32_t grp = scene.simple_group(1, {2, 1});
    property(grp, 0, 0x3f1000);
    EXPECT_EQ(g().peek32(grp + 12), 0x3f1000u);
    EXPECT_EQ(g().peek32(grp + 16), 0x3f1000u);
    property(grp, 1, 0x3f2000);
    for (auto [l, k] : {std::pair{0u, 0u}, {0u, 1u}, {1u, 0u}}) {
        EXPECT_EQ(g().peek32(scene.pod_of(grp, l, k) + 20), 0x3f1000u);
        EXPECT_EQ(lights(scene.pod_of(grp, l, k)), 0x3f2000u);
    }
    // No group or a zero value: nothing.
    property(grp, 0, 0);
    property(0, 0, 0x3f3000);
    EXPECT_EQ(g().peek32(grp + 16), 0x3f1000u);
    EXPECT_EQ(g().peek32(12), 0u);  // no group: nothing written at its matrix words
    EXPECT_EQ(g().peek32(16), 0u);
    EXPECT_EQ(bed.log().size(), 0u);
}

TEST_F(Materials, FogAndTrackLights) {
    const uint32_t t = marked_track();
    struct Case {
        uint32_t from, fogged, fog_chain;  // fog_chain 0: the chain is left
    } cases[] = {
        {kDynLitTrans, kDynLitFogTrans, 64}, {kPreLit, kPreLitFog, 56},   {kPreLitTex, kPreLitFogTex, 56},
        {kPreLitTrans, kPreLitFogTrans, 56}, {kDynLit, kDynLitFog, 60},   {kDynLitTex, kDynLitFogTex, 60},
        {kDynLitEnv, kDynLitFogEnv, 60},     {kDynLitFog, kDynLitFog, 0}, {kDynLitSpecTex, kDynLitSpecTex, 0},
        {kDynLitTransTex, kDynLitTransTex, 0}, {kPreLitTransTex, kPreLitTransTex, 0},
    };
    for (const Case& k : cases) {
        const uint32_t grp = one_pod(k.from);
        const uint32_t pod = scene.pod_of(grp, 0, 0);
        g().poke32(pod + 24, 0x123);
        property(grp, 5);
        EXPECT_EQ(material(pod), k.fogged) << std::hex << k.from;
        EXPECT_EQ(lights(pod), k.fog_chain ? 0x700000 + k.fog_chain : 0x123u) << std::hex << k.from;
    }

    // Track lights by material; a zero track word leaves the chain.
    struct Lights {
        uint32_t mat, chain;
    } light_cases[] = {{kPreLit, kNoLights},        {kPreLitTransTex, kNoLights}, {kPreLitFog, 0x700038},
                       {kPreLitFogTex, 0x700038},   {kPreLitFogTrans, 0x700040},  {kDynLitFogTrans, 0x700034},
                       {kDynLit, 0x700030},         {kDynLitSpecEnv, 0x700030}};
    for (const Lights& k : light_cases) {
        const uint32_t grp = one_pod(k.mat);
        property(grp, 6);
        EXPECT_EQ(lights(scene.pod_of(grp, 0, 0)), k.chain) << std::hex << k.mat;
    }

    // The pair: fog on the lit transparent set-up takes +64, track
    // lights afterwards +52.
    const uint32_t grp = one_pod(kDynLitTrans);
    property(grp, 5);
    EXPECT_EQ(lights(scene.pod_of(grp, 0, 0)), 0x700040u);
    property(grp, 6);
    EXPECT_EQ(lights(scene.pod_of(grp, 0, 0)), 0x700034u);

    // Fog stores the pre-lit fog chain even when it is 0; track lights then keep it.
    g().poke32(t + 56, 0);
    const uint32_t pre = one_pod(kPreLitTex);
    g().poke32(scene.pod_of(pre, 0, 0) + 24, 0x123);
    property(pre, 5);
    EXPECT_EQ(material(scene.pod_of(pre, 0, 0)), kPreLitFogTex);
    EXPECT_EQ(lights(scene.pod_of(pre, 0, 0)), 0u);
    g().poke32(scene.pod_of(pre, 0, 0) + 24, 0x456);
    property(pre, 6);
    EXPECT_EQ(lights(scene.pod_of(pre, 0, 0)), 0x456u);
}

TEST_F(Materials, PreLightingTurnsLitPodsIntoPreLitOnes) {
    const uint32_t t = marked_track();
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> lit;  // r3, r4, r5, link while lit
    bed.fake(kMPreLight, [&](PPCContext* c) { lit.emplace_back(c->r[3], c->r[4], c->r[5], g().peek32(c->r[3] + 4)); });
    struct Case {
        uint32_t from, to, chain;
    } cases[] = {
        {kDynLit, kPreLit, kNoLights},           {kDynLitTex, kPreLitTex, kNoLights},
        {kDynLitTransTex, kPreLitTransTex, kNoLights}, {kDynLitTrans, kPreLitTrans, kNoLights},
        {kDynLitFog, kPreLitFog, 0x700038},      {kDynLitFogTex, kPreLitFogTex, 0x700038},
        {kDynLitFogTrans, kPreLitFogTrans, 0x700040},
    };
    for (const Case& k : cases) {
        const uint32_t grp = one_pod(k.from);
        const uint32_t pod = scene.pod_of(grp, 0, 0);
        g().poke32(pod + 4, 0x3f5000);
        lit.clear();
        property(grp, 4, 0x3e9000);
        ASSERT_EQ(lit.size(), 1u);
        EXPECT_EQ(lit[0], std::make_tuple(pod, pod, 0x3e9000u, 0u));
        EXPECT_EQ(material(pod), k.to) << std::hex << k.from;
        EXPECT_EQ(lights(pod), k.chain) << std::hex << k.from;
        EXPECT_EQ(g().peek32(pod + 4), 0x3f5000u);
    }
    // Without a pre-lit fog chain the fogged ones need no lights either.
    g().poke32(t + 56, 0);
    const uint32_t fogged = one_pod(kDynLitFogTrans);
    property(fogged, 4);
    EXPECT_EQ(lights(scene.pod_of(fogged, 0, 0)), kNoLights);

    // A pre-lit pod is not lit again and keeps everything.
    const uint32_t pre = one_pod(kPreLit);
    const uint32_t pod = scene.pod_of(pre, 0, 0);
    g().poke32(pod + 4, 0x3f6000);
    g().poke32(pod + 24, 0x777);
    lit.clear();
    property(pre, 4);
    EXPECT_TRUE(lit.empty());
    EXPECT_EQ(material(pod), kPreLit);
    EXPECT_EQ(lights(pod), 0x777u);
    EXPECT_EQ(g().peek32(pod + 4), 0x3f6000u);
}

TEST_F(Materials, TransparencyAndFixedNormals) {
    for (auto [from, to] : {std::pair{kDynLit, kDynLitTrans}, {kDynLitTex, kDynLitTransTex},
                            {kDynLitFog, kDynLitFogTrans}, {kDynLitEnv, kDynLitTransEnv}, {kPreLit, kPreLitTrans},
                            {kPreLitTex, kPreLitTransTex}, {kPreLitFog, kPreLitFogTrans},
                            {kDynLitTrans, kDynLitTrans}, {kDynLitSpecTex, kDynLitSpecTex}}) {
        const uint32_t grp = one_pod(from);
        const uint32_t pod = scene.pod_of(grp, 0, 0);
        property(grp, 7, grp);
        EXPECT_EQ(material(pod), to) << std::hex << from;
        EXPECT_EQ(g().peek_f32(g().peek32(pod + 32) + 12), scene_image::kTransparencyValue);
    }

    const uint32_t grp = scene.group(1, {{scene.pods(1, kDynLit, {}, 3), 1, 0}});
    const uint32_t geom = g().peek32(scene.pod_of(grp, 0, 0) + 16);
    const uint32_t vertices = g().peek32(geom + 24);
    for (uint32_t k = 0; k < 3 * 6; ++k) g().poke_f32(vertices + 4 * k, 5.0f);
    property(grp, 8);
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t v = vertices + 24 * k;
        EXPECT_EQ(g().peek_f32(v + 0), 5.0f);  // the position stays
        EXPECT_EQ(g().peek_f32(v + 12), 0.0f);
        EXPECT_EQ(g().peek_f32(v + 16), 1.0f);
        EXPECT_EQ(g().peek_f32(v + 20), 0.0f);
    }
    EXPECT_EQ(g().peek_f32(vertices + 72), 0.0f);  // the word after the last vertex
}

TEST_F(Materials, SquareBoundsAndBoxGrowth) {
    const uint32_t pods = scene.pods(1, kDynLit, {1, 0, -2, 3, 1, 5});
    const uint32_t grp = scene.group(1, {{pods, 1, 0}}, {0, 0, 0, 1, 1, 1});
    property(grp, 10);
    const uint32_t geom = g().peek32(pods + 16);
    const float want_pod[6] = {-2, 0, -2, 5, 1, 5};
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek_f32(geom + 4 * k), want_pod[k]) << k;
    // The group's box (0..1 each way) grown by the pod's (-2..3, 0..1, -2..3).
    const uint32_t gbox = g().peek32(grp + 8);
    const float want_group[6] = {-2, 0, -2, 5, 1, 5};
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek_f32(gbox + 4 * k), want_group[k]) << k;
    // The other way round: the larger origin and size in z move to x's.
    const uint32_t pods_z = scene.pods(1, kDynLit, {0, 0, 1, 4, 1, 2});
    property(scene.group(1, {{pods_z, 1, 0}}, {0, 0, 0, 1, 1, 1}), 10);
    const uint32_t geom_z = g().peek32(pods_z + 16);
    const float want_z[6] = {0, 0, 0, 4, 1, 4};
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek_f32(geom_z + 4 * k), want_z[k]) << k;

    // A fresh box from one pod, then grown by another.
    const uint32_t target = scene.box({9, 9, 9, 9, 9, 9});
    call(kBBoxExtend, {target, scene.pods(1, 0, {1, 2, 3, 4, 5, 6}), 1});
    const float first[6] = {1, 2, 3, 4, 5, 6};
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek_f32(target + 4 * k), first[k]) << k;
    call(kBBoxExtend, {target, scene.pods(1, 0, {-1, 0, 0, 1, 1, 1}), 0});
    const float grown[6] = {-1, 0, 0, 6, 7, 9};
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek_f32(target + 4 * k), grown[k]) << k;
    // Corners equal to the box's ends move neither end: a +0 box grown by a
    // pod at -0 with extent -0 keeps +0 in every word.
    const uint32_t zero = scene.box({0, 0, 0, 0, 0, 0});
    call(kBBoxExtend, {zero, scene.pods(1, 0, {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f}), 0});
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek32(zero + 4 * k), 0u) << k;
}

TEST_F(Materials, TextureSetsMoveByRecordIndex) {
    const uint32_t old_set = scene.texture_set(), new_set = scene.texture_set(), other = scene.texture_set();
    const uint32_t l0 = scene.pods(2, kDynLitTex, {}, 0, old_set, true);
    const uint32_t l1 = scene.pods(2, kDynLitTex, {}, 0, other, true);
    const uint32_t grp = scene.group(1, {{l0, 2, old_set}, {l1, 2, other}});
    g().poke32(l0 + 36 + 12, old_set + 28 * 40);  // pod 1: not among the first 32 records
    const uint32_t sets = data_heap.alloc(48);
    g().poke32(sets, old_set);
    g().poke32(sets + 24, new_set);

    // The set level 0 already uses: nothing changes, other levels included.
    call(kAssignTexture, {grp, sets});
    EXPECT_EQ(g().peek32(grp + 40), other);
    EXPECT_EQ(bed.log().size(), 0u);

    g().poke32(sets, new_set);
    g().poke32(sets + 24, 0);  // level 1 to no set: record 0 maps to 0
    g().poke32(0, 0x5a5a5a5a);
    call(kAssignTexture, {grp, sets});
    EXPECT_EQ(g().peek32(0), 0x5a5a5a5au);  // no loader is written for record 0 of no set
    EXPECT_EQ(g().peek32(l0 + 12), new_set);
    EXPECT_EQ(g().peek32(new_set), 0x15fd04u);  // its loader
    EXPECT_EQ(g().peek32(l0 + 36 + 12), old_set + 28 * 40);
    EXPECT_EQ(bed.printed(), "texture not in set\n");
    EXPECT_EQ(g().peek32(grp + 28), new_set);
    EXPECT_EQ(g().peek32(l1 + 12), 0u);          // record 0 of no set
    EXPECT_EQ(g().peek32(l1 + 36 + 12), 28u);    // record 1 of no set
    EXPECT_EQ(g().peek32(grp + 40), 0u);
}

}  // namespace
